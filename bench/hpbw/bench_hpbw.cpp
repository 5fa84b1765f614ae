// Cost of the host's beam-width read and of the general format that writes its
// label: ns per call, median of many batches.

#include "FloatFormat.h"
#include "uMount.h"

#include <QApplication>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kBatches = 101;
constexpr int kCallsPerBatch = 10000;

// Keeps the compiler from dropping the calls under measurement.
volatile qsizetype sink;

// Median over the batches of the time per call; fn(i) is one call.
void measure(const char *name, const std::function<qsizetype(int)> &fn)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> perCall;
    perCall.reserve(kBatches);
    for (int i = 0; i < 1000; ++i) // warm caches and the allocator
        sink = fn(i);
    for (int batch = 0; batch < kBatches; ++batch) {
        qsizetype total = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kCallsPerBatch; ++i)
            total += fn(i);
        const auto elapsed = Clock::now() - start;
        sink = total;
        perCall.push_back(
            std::chrono::duration<double, std::nano>(elapsed).count() / kCallsPerBatch);
    }
    std::nth_element(perCall.begin(), perCall.begin() + kBatches / 2, perCall.end());
    std::printf("%-48s %8.1f ns per call (median of %d batches of %d)\n", name,
        perCall[kBatches / 2], kBatches, kCallsPerBatch);
}

// Spread of values: beam widths from 1e-6 to 1e6 degrees with both signs.
std::vector<double> beamWidths(std::size_t count)
{
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(-6, 6);
    std::vector<double> values(count);
    for (double &v : values)
        v = std::pow(10.0, exponent(random)) * (random() & 1 ? -1 : 1);
    return values;
}

// Any finite double: the exact slow path for the extremes is included.
std::vector<double> anyDoubles(std::size_t count)
{
    std::mt19937_64 random(43);
    std::uniform_real_distribution<double> exponent(-320, 308);
    std::vector<double> values(count);
    for (double &v : values)
        v = std::pow(10.0, exponent(random));
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());

    // A window as a host embeds it; the beam width is read from its fields.
    TfrmMount window;
    window.show();
    measure("HPBW read (1420 MHz, 3.2 m; label written)",
        [&](int) { return static_cast<qsizetype>(window.HPBW()); });

    const std::vector<double> widths = beamWidths(kCallsPerBatch);
    const std::vector<double> extremes = anyDoubles(kCallsPerBatch);

    measure("FloatToStrF(ffGeneral, 2, 2), locale separator",
        [&](int i) { return FloatToStrF(widths[i % widths.size()], ffGeneral, 2, 2).size(); });
    measure("FloatToStrF(ffGeneral, 2, 2, '.')", [&](int i) {
        return FloatToStrF(widths[i % widths.size()], ffGeneral, 2, 2, u'.').size();
    });
    measure("FloatToStrF(ffGeneral, 15, 2, '.'), 1e-320..1e308", [&](int i) {
        return FloatToStrF(extremes[i % extremes.size()], ffGeneral, 15, 2, u'.').size();
    });
    return 0;
}
