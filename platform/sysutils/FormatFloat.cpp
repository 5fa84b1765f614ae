/*
 * Formats a double through a picture string. ReadPicture finds the run of placeholders and counts
 * required and optional digits, ScaledDigits rounds the magnitude to the picture's decimals as a
 * digit string, and FormatFloat splits that string, trims or pads it, and adds the sign, prefix
 * and suffix. NaN, infinities and pictures without any placeholder bypass the picture.
 */
#include "FormatFloat.h"

#include "FloatFormat.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace {

struct TPicture
{
    bool hasPlaceholder = false;
    QString prefix;
    QString suffix;
    // Counts integer placeholders from the first '0' onward: "#0#.##" gives 2.
    int minIntDigits = 0;
    int minDecimals = 0;
    int maxDecimals = 0;
};

bool IsPlaceholder(QChar c)
{
    return c == u'0' || c == u'#' || c == u'.';
}

// Characters between the first and last placeholder that are not placeholders, such as ',' in
// "#,##0", count for nothing and never reach the output.
TPicture ReadPicture(const QString &picture)
{
    TPicture p;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < picture.size(); ++i) {
        if (IsPlaceholder(picture[i])) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0)
        return p;
    p.hasPlaceholder = true;
    p.prefix = picture.left(first);
    p.suffix = picture.mid(last + 1);

    bool inFraction = false;
    bool seenIntZero = false;
    int place = 0;
    for (qsizetype i = first; i <= last; ++i) {
        const QChar c = picture[i];
        if (c == u'.') {
            inFraction = true;
        } else if (c == u'0' || c == u'#') {
            if (inFraction) {
                // minDecimals is the position of the last '0', so in "0.#0" both places are
                // required.
                p.maxDecimals = ++place;
                if (c == u'0')
                    p.minDecimals = place;
            } else {
                seenIntZero = seenIntZero || c == u'0';
                if (seenIntZero)
                    ++p.minIntDigits;
            }
        }
    }
    return p;
}

// The decimal digits of |value| times 10^decimals, rounded to an integer with
// halves away from zero. The rounding works on the shortest decimal that reads
// back as the same double, so a value typed as 2.675 rounds to 2.68 although
// its binary neighbour lies a hair below the half.
std::string ScaledDigits(double magnitude, int decimals)
{
    char buffer[64];
    const auto result
        = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    // Scientific to_chars gives the shortest digits that read back as the same double, such as
    // "2.675e+00".
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');

    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    std::string_view expText = text.substr(e + 1);
    // The exponent always carries a sign, and from_chars rejects a leading '+', so the sign is
    // read here and skipped.
    const bool negativeExp = expText.front() == '-';
    expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    if (negativeExp)
        exponent = -exponent;

    // digits[0] stands at 10^exponent; keep those at 10^-decimals and above.
    const long long keep = static_cast<long long>(exponent) + decimals + 1;
    std::string scaled;
    bool roundUp = false;
    // When keep is 0 the first digit is the one just past the cut: 0.006 with 2 decimals gives
    // keep 0 and then "1", meaning 0.01.
    if (keep <= 0) {
        scaled = "0";
        roundUp = keep == 0 && digits.front() >= '5';
    } else if (keep >= static_cast<long long>(digits.size())) {
        scaled = digits + std::string(static_cast<std::size_t>(keep) - digits.size(), '0');
    } else {
        scaled = digits.substr(0, static_cast<std::size_t>(keep));
        roundUp = digits[static_cast<std::size_t>(keep)] >= '5';
    }
    // The carry runs through trailing nines: "99" becomes "100".
    if (roundUp) {
        std::size_t i = scaled.size();
        while (i > 0 && scaled[i - 1] == '9')
            scaled[--i] = '0';
        if (i == 0)
            scaled.insert(scaled.begin(), '1');
        else
            ++scaled[i - 1];
    }
    return scaled;
}

} // namespace

QString FormatFloat(const QString &picture, double value)
{
    return FormatFloat(picture, value, DecimalSeparator());
}

QString FormatFloat(const QString &picture, double value, QChar decimalSeparator)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");

    const TPicture p = ReadPicture(picture);
    if (!p.hasPlaceholder)
        return FloatToStrF(value, ffGeneral, 15, 0, decimalSeparator);

    std::string scaled = ScaledDigits(std::fabs(value), p.maxDecimals);
    // Pads to at least maxDecimals+1 digits: "1" with 2 decimals becomes "001", so the split
    // yields "0" and "01".
    if (scaled.size() < static_cast<std::size_t>(p.maxDecimals) + 1)
        scaled.insert(0, static_cast<std::size_t>(p.maxDecimals) + 1 - scaled.size(), '0');
    // Checked after rounding, so -0.001 through "0.00" prints without a '-'.
    const bool isZero = scaled.find_first_not_of('0') == std::string::npos;

    std::string intPart = scaled.substr(0, scaled.size() - static_cast<std::size_t>(p.maxDecimals));
    std::string fraction = scaled.substr(intPart.size());
    while (fraction.size() > static_cast<std::size_t>(p.minDecimals) && fraction.back() == '0')
        fraction.pop_back();
    // With no required integer digit, 0.5 through "#.#" prints ".5".
    intPart.erase(0, intPart.find_first_not_of('0'));
    if (intPart.size() < static_cast<std::size_t>(p.minIntDigits))
        intPart.insert(0, static_cast<std::size_t>(p.minIntDigits) - intPart.size(), '0');
    // A picture of "#" placeholders alone would show nothing for zero; a number field
    // should never go blank.
    if (intPart.empty() && fraction.empty())
        intPart = "0";

    QString text;
    // The sign goes before the prefix.
    if (std::signbit(value) && !isZero)
        text += u'-';
    text += p.prefix;
    text += QString::fromLatin1(intPart);
    if (!fraction.empty()) {
        text += decimalSeparator;
        text += QString::fromLatin1(fraction);
    }
    text += p.suffix;
    return text;
}
