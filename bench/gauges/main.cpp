// Measures what the gauges cost a station computer:
//  (a) context switches over 5 s of idling, of a window with both gauges at rest
//      beside a bare window that holds only a focused line edit (whose caret
//      blinks), run side by side as two child processes;
//  (b) CPU used while a dial hand glides without ever coming to rest.
// Runs offscreen. `--show` opens the two gauges on their panels instead.

#include "TILAngularGauge.h"
#include "TILAnimationClock.h"
#include "TILExternalGaugeHandElement.h"
#include "TILLinearGauge.h"
#include "TILLinearGaugeMinMaxHandElement.h"
#include "TILTimeline.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

// Length of each measured span in both kinds of child; the parent waits up to six times this for a
// child and prints it in seconds.
constexpr int MeasureMs = 5000;

// Totals for this process since it started, so callers take one sample before a span and one
// after, and subtract.
struct Usage
{
    long voluntary = 0;
    long involuntary = 0;
    double cpuSeconds = 0;
};

Usage CurrentUsage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    Usage result;
    result.voluntary = usage.ru_nvcsw;
    result.involuntary = usage.ru_nivcsw;
    // User plus system CPU time in seconds, each built from whole seconds plus microseconds; for
    // example, 1 s 250000 us of user time and 0 s 500000 us of system time give 1.75.
    result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
    return result;
}

// A sunken, framed panel at the given place in the parent, which owns it, with a filled light
// green background; the gauges sit on two of these.
QFrame *MoneyGreenPanel(QWidget *parent, const QRect &geometry)
{
    auto *panel = new QFrame(parent);
    panel->setGeometry(geometry);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(3);
    // Without auto-fill, the Window colour set just below would not be painted behind the panel's
    // children.
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(192, 220, 192));
    panel->setPalette(palette);
    return panel;
}

// Non-owning pointers to the two gauges; the panels own the widgets, so the pointers stay valid
// only while the window passed to BuildGauges lives.
struct GaugeWindow
{
    TILAngularGauge *dial = nullptr;
    TILLinearGauge *linear = nullptr;
};

// The two gauges as the mount window lays them out, loaded and at rest.
GaugeWindow BuildGauges(QWidget *window)
{
    GaugeWindow gauges;
    QFrame *panel1 = MoneyGreenPanel(window, QRect(242, 15, 239, 202));
    QFrame *panel2 = MoneyGreenPanel(window, QRect(498, 15, 159, 257));

    gauges.dial = new TILAngularGauge(panel1);
    gauges.dial->setGeometry(16, 12, 201, 184);
    gauges.dial->SetMax(360);
    gauges.dial->SetValue(99);
    gauges.dial->SetMajorTicksCount(13);
    gauges.dial->SetMinAngle(90);
    gauges.dial->SetMaxAngle(90);
    gauges.dial->SetGlassVisible(false);
    gauges.dial->SetHandColor(Qt::black);
    // Two extra green hands on the dial, at 175 and 220 of its 0..360 range, each parented to the
    // dial.
    for (double value : { 175.0, 220.0 }) {
        auto *marker = new TILExternalGaugeHandElement(gauges.dial);
        marker->SetRangeMax(360);
        marker->SetValue(value);
        marker->SetHandColor(QColor(0, 255, 0));
    }

    gauges.linear = new TILLinearGauge(panel2);
    gauges.linear->setGeometry(30, 17, 107, 216);
    gauges.linear->SetMax(90);
    gauges.linear->SetValue(33);
    gauges.linear->SetMajorTicksCount(10);
    gauges.linear->SetCaptionText(QStringLiteral("gElMinMax"));
    gauges.linear->SetGlassVisible(false);
    gauges.linear->SetHandColor(Qt::black);
    // Two min/max hands on the 0..90 scale, at 15 and 70; only the first has its range enabled.
    auto *elMin = new TILLinearGaugeMinMaxHandElement(gauges.linear);
    elMin->SetRangeMax(90);
    elMin->SetRangeEnabled(true);
    elMin->SetValue(15);
    elMin->SetHandColor(QColor(0, 255, 0));
    auto *elMax = new TILLinearGaugeMinMaxHandElement(gauges.linear);
    elMax->SetRangeMax(90);
    elMax->SetValue(70);
    elMax->SetHandColor(QColor(0, 255, 0));

    // Loaded is called only after every element is attached; the idle child waits for the glides
    // it starts before it measures.
    gauges.dial->Loaded();
    gauges.linear->Loaded();
    return gauges;
}

// Returns after about ms milliseconds while still processing events, by running a nested event
// loop that a precise single-shot timer quits, so paints, timers and gauge animation carry on
// meanwhile.
void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Child: idles a window for MeasureMs and prints its context switches.
int RunIdle(const QString &kind)
{
    QWidget window;
    window.resize(670, 290);
    auto *edit = new QLineEdit(&window);
    edit->setGeometry(30, 30, 120, 22);
    // Any kind other than "gauges" gives the bare window; both windows share the focused line
    // edit, so its caret blinking cancels out in the difference.
    if (kind == QLatin1String("gauges"))
        BuildGauges(&window);
    window.show();
    window.activateWindow();
    edit->setFocus();

    // Let the window settle: first paints, and the glides that loading starts.
    Wait(300);
    // Polls until the animation clock stops and the edit really has focus; if the clock never
    // stops, this loop never ends.
    while (TILAnimationClock::Instance().Running() || !edit->hasFocus())
        Wait(100);
    // A further half second of margin after the last glide before the counters are sampled.
    Wait(500);

    // The change in the step count shows whether any gauge animation ran during the measured span.
    const quint64 stepsBefore = TILAnimationClock::Instance().StepCount();
    const Usage before = CurrentUsage();
    Wait(MeasureMs);
    const Usage after = CurrentUsage();
    // Four space-separated fields, which RunParent reads by position: voluntary and involuntary
    // switch deltas, animation steps during the span, and 1 when the timeline still has a timer
    // armed at the end.
    std::printf("%ld %ld %llu %d\n", after.voluntary - before.voluntary,
        after.involuntary - before.involuntary,
        static_cast<unsigned long long>(TILAnimationClock::Instance().StepCount() - stepsBefore),
        TILTimeline::Instance().Armed() ? 1 : 0);
    return 0;
}

// Child: keeps a dial hand gliding for MeasureMs and prints the CPU it used.
int RunGlide()
{
    QWidget window;
    window.resize(670, 290);
    const GaugeWindow gauges = BuildGauges(&window);
    window.show();
    Wait(300);

    // A new target well before each glide could end (about 650 ms at least),
    // checking on the way that the hand never came to rest.
    int restsSeen = 0;
    QTimer retarget;
    retarget.setInterval(250);
    // Every 250 ms this counts a rest if the dial is not gliding, then moves the target ahead by
    // 20 to just under 180, wrapping at 360; for example, from 350 a step of 30 gives 380, stored
    // as 20.
    QObject::connect(&retarget, &QTimer::timeout, [&] {
        if (!gauges.dial->Gliding())
            ++restsSeen;
        const double step = 20.0 + QRandomGenerator::global()->bounded(160.0);
        const double next = gauges.dial->Value() + step;
        gauges.dial->SetValue(next >= 360.0 ? next - 360.0 : next);
    });
    // Starts a first glide before the timer runs, so that the first check at 250 ms finds the hand
    // moving; on a fresh dial the target goes from 99 to 189.
    gauges.dial->SetValue(gauges.dial->Value() + 90);
    retarget.start();

    const quint64 stepsBefore = TILAnimationClock::Instance().StepCount();
    // Wall time is measured because Wait can overrun MeasureMs, and the parent divides the CPU
    // time by the real elapsed time.
    QElapsedTimer wall;
    wall.start();
    const Usage before = CurrentUsage();
    Wait(MeasureMs);
    const Usage after = CurrentUsage();
    const double seconds = wall.elapsed() / 1000.0;
    // The fields are CPU seconds, wall seconds, animation steps and rests seen, in that order.
    std::printf("%.6f %.6f %llu %d\n", after.cpuSeconds - before.cpuSeconds, seconds,
        static_cast<unsigned long long>(TILAnimationClock::Instance().StepCount() - stepsBefore),
        restsSeen);
    return 0;
}

int RunShow()
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Gauges"));
    window.resize(670, 290);
    const GaugeWindow gauges = BuildGauges(&window);
    window.show();
    // The lambdas capture `gauges` by reference; this holds because they fire inside exec() while
    // the local still exists.
    QTimer::singleShot(400, [&] { gauges.dial->SetValue(180); });
    QTimer::singleShot(400, [&] { gauges.linear->SetValue(45); });
    QTimer::singleShot(2500, [&] { gauges.linear->SetValue(19.7); });
    return QApplication::exec();
}

QStringList RunChild(const QString &self, const QStringList &arguments, QProcess &process)
{
    // Waits up to six times MeasureMs for a child that was already started, then takes all of its
    // stdout.
    process.waitForFinished(MeasureMs * 6);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    // A nonzero exit or empty output prints the child's stderr and returns an empty list, which
    // the callers' field-count checks turn into exit code 1.
    if (process.exitCode() != 0 || out.isEmpty()) {
        std::fprintf(stderr, "child %s %s failed: %s\n", qPrintable(self),
            qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
        return {};
    }
    return out.split(' ');
}

int RunParent(const QString &self)
{
    QTextStream out(stdout);
    // Children inherit the system environment but use the offscreen platform, so they need no
    // display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // (a) both idle windows at once, so that they share the same machine load.
    const QStringList gaugesArgs { QStringLiteral("--idle"), QStringLiteral("gauges") };
    const QStringList bareArgs { QStringLiteral("--idle"), QStringLiteral("bare") };
    QProcess gaugesChild;
    QProcess bareChild;
    gaugesChild.setProcessEnvironment(environment);
    bareChild.setProcessEnvironment(environment);
    // Both start before either is waited on; waiting for the gauges child first does not hold back
    // the bare one.
    gaugesChild.start(self, gaugesArgs);
    bareChild.start(self, bareArgs);
    const QStringList gauges = RunChild(self, gaugesArgs, gaugesChild);
    const QStringList bare = RunChild(self, bareArgs, bareChild);
    if (gauges.size() < 4 || bare.size() < 4)
        return 1;
    // Voluntary and involuntary switches are added into one figure for each window.
    const long gaugesSwitches = gauges[0].toLong() + gauges[1].toLong();
    const long bareSwitches = bare[0].toLong() + bare[1].toLong();
    out << "(a) idle context switches over " << MeasureMs / 1000 << " s (voluntary+involuntary):\n"
        << "    window with both gauges and a focused line edit: " << gaugesSwitches << " ("
        << gauges[0] << "+" << gauges[1] << "), gauge animation steps " << gauges[2]
        << ", gauge timer armed at the end " << (gauges[3] == QLatin1String("1") ? "yes" : "no")
        << "\n"
        << "    bare window with a focused line edit:            " << bareSwitches << " ("
        << bare[0] << "+" << bare[1] << ")\n"
        << "    difference: " << (gaugesSwitches - bareSwitches) << "\n";
    out.flush();

    // (b) a dial hand gliding without rest. A shared machine's load shows in
    // single runs, so three runs and their median.
    const QStringList glideArgs { QStringLiteral("--glide") };
    QList<double> percents;
    QStringList runs;
    for (int run = 0; run < 3; ++run) {
        QProcess glideChild;
        glideChild.setProcessEnvironment(environment);
        glideChild.start(self, glideArgs);
        const QStringList glide = RunChild(self, glideArgs, glideChild);
        if (glide.size() < 4)
            return 1;
        // Percent of one core, as CPU seconds over wall seconds; for example, 0.4 s of CPU over
        // 5.02 s gives about 7.97 %.
        const double percent = 100.0 * glide[0].toDouble() / glide[1].toDouble();
        percents << percent;
        runs << QStringLiteral("%1 % (%2 steps, at rest %3 times)")
                    .arg(percent, 0, 'f', 2)
                    .arg(glide[2], glide[3]);
    }
    // After sorting three values, index 1 is the median.
    std::sort(percents.begin(), percents.end());
    out << "(b) CPU while a dial hand glides continuously, " << MeasureMs / 1000
        << " s per run: " << runs.join(QStringLiteral("; ")) << "\n"
        << "    median: " << QString::number(percents[1], 'f', 2) << " % of one core\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    // With no arguments, value(0) matches none of the flags, so the parent branch runs.
    if (arguments.value(0) == QLatin1String("--idle")) {
        QApplication app(argc, argv);
        return RunIdle(arguments.value(1));
    }
    if (arguments.value(0) == QLatin1String("--glide")) {
        QApplication app(argc, argv);
        return RunGlide();
    }
    if (arguments.value(0) == QLatin1String("--show")) {
        QApplication app(argc, argv);
        return RunShow();
    }
    // The parent makes no widgets, so a QCoreApplication is enough; it reruns its own executable
    // as each child.
    QCoreApplication app(argc, argv);
    return RunParent(QCoreApplication::applicationFilePath());
}
