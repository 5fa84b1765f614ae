/*
 * Tests FloatToStrF's general format and RoundToDecimal18 against fixed rows and against a slow
 * reference built from the exact decimal value of each double. expand writes out every decimal
 * digit of a double, round18 rounds those digits to 18 significant digits with ties to even, and
 * referenceFormat applies the general-format rule to that string. Every table row in general
 * checks both the library and the reference, so the random sweeps can compare the library against
 * the reference over sampleValues, a fixed-seed mix of doubles. init and cleanup save and restore
 * the default locale, which defaultSeparator changes.
 */
#include "FloatFormat.h"

#include <QLocale>
#include <QRandomGenerator>
#include <QTest>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The exact decimal expansion of a double, the slow way: base-10^9 limbs that
// are only ever multiplied by small factors, so every limb prints as nine digits.
struct Expansion
{
    std::string digits; // significant digits, no leading or trailing zeros
    // Worked example: 12.5 gives digits "125" and pointShift 2, because 0.125 × 10^2 = 12.5.
    int pointShift = 0; // |value| = 0.digits × 10^pointShift
};

// The sign is ignored. The value is taken as m × 2^e with m an integer, then turned into a decimal
// integer and a count of fraction digits: for e < 0 it uses m × 2^e = m × 5^-e / 10^-e, and for e
// ≥ 0 it multiplies by 2^e.
Expansion expand(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // The 11 exponent bits. A subnormal (biased 0) has no hidden bit and a fixed e of -1074; a
    // normal one adds 2^52 to m and uses e = biased - 1075, the bias of 1023 plus the 52 fraction
    // bits. For example, 1.0 gives m = 2^52 and e = -52.
    const int biased = int((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t(1) << 52) - 1);
    int e = biased ? biased - 1075 : -1074;
    if (biased)
        m |= std::uint64_t(1) << 52;

    // m < 2^53 < 10^18, so two base-10^9 limbs hold it. Limbs are kept least significant first.
    std::vector<std::uint32_t> limbs { std::uint32_t(m % 1000000000),
        std::uint32_t(m / 1000000000) };
    // Each limb is below 10^9 and each factor below 2^31, so limb × factor + carry fits in 64
    // bits. A carry left past the top limb becomes new high limbs.
    const auto multiply = [&limbs](std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t &limb : limbs) {
            const std::uint64_t product = std::uint64_t(limb) * factor + carry;
            limb = std::uint32_t(product % 1000000000);
            carry = product / 1000000000;
        }
        while (carry) {
            limbs.push_back(std::uint32_t(carry % 1000000000));
            carry /= 1000000000;
        }
    };
    // m / 2^n = m × 5^n / 10^n; factors stay below 2^31 so no product overflows.
    const int fractionDigits = e < 0 ? -e : 0;
    // fractionDigits was taken above, before these loops use up e. Large steps (2^29, 5^13) come
    // first so that big exponents need few passes.
    for (; e >= 29; e -= 29)
        multiply(1u << 29);
    for (; e > 0; --e)
        multiply(2);
    for (; e <= -13; e += 13)
        multiply(1220703125u); // 5^13
    for (; e < 0; ++e)
        multiply(5);

    std::string text;
    // Limbs are printed most significant first, each padded to nine digits, so text is the whole
    // integer with possible leading zeros.
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        std::string chunk = std::to_string(*it);
        text += std::string(9 - chunk.size(), '0') + chunk;
    }
    const std::size_t first = text.find_first_not_of('0');
    Expansion result;
    // A zero mantissa leaves empty digits and pointShift 0.
    if (first == std::string::npos)
        return result;
    // The integer's significant-digit count minus its fraction digits. For 12.5 (m × 2^-49) the
    // integer is 125 followed by 48 zeros: 51 digits, 49 of them fraction digits, which gives
    // pointShift 2.
    result.pointShift = int(text.size() - first) - fractionDigits;
    result.digits = text.substr(first);
    // Trailing zeros go, so digits keeps the invariant in the field comment.
    result.digits.erase(result.digits.find_last_not_of('0') + 1);
    return result;
}

// Adds one unit in the last place of a digit string; returns true when a
// carry made it longer.
bool increment(std::string &digits)
{
    // Carries from the right: "199" becomes "200" and returns false; "999" becomes "1000" and
    // returns true.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return false;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
    return true;
}

// 18 significant digits, to nearest, an exact tie to the even digit.
Expansion round18(Expansion x)
{
    // A value with 18 or fewer digits is already exact. Padding it to 18 lets callers index any
    // digit below 18, and toText reads 18 digits as the significand. An empty string (zero) also
    // turns into 18 zeros.
    if (x.digits.size() <= 18) {
        x.digits.resize(18, '0');
        return x;
    }
    // Digit 19 and whatever follows decide. For 100000000000000.0625 the 19 digits end "0625": the
    // next digit is '5', nothing follows, and the kept '2' is even, so it stays "…062". For .1875
    // the kept '7' is odd, so it becomes "…188".
    const char next = x.digits[18];
    const bool restNonZero = x.digits.find_first_not_of('0', 19) != std::string::npos;
    x.digits.resize(18);
    const bool odd = (x.digits.back() - '0') % 2 == 1;
    if (next > '5' || (next == '5' && (restNonZero || odd))) {
        // Only a run of nines carries into a new digit ("999…9" becomes "1000…0", 19 long). The
        // extra zero is dropped and the point moves up one, as in the 1e153 row.
        if (increment(x.digits)) {
            x.digits.pop_back();
            ++x.pointShift;
        }
    }
    return x;
}

// The general format written straight from its rule, on strings.
QString referenceFormat(double value, int precision, int exponentDigits, QChar separator)
{
    // -0.0 compares equal to 0, so both zeros print as "0" with no sign.
    if (value == 0)
        return QStringLiteral("0");
    // Rounds twice: to 18 digits exactly, then to precision half-up by looking only at the
    // 18-digit string. This is why the "18 digits decide" rows round up although the doubles lie
    // below the tie.
    Expansion x = round18(expand(value));
    std::string d = x.digits.substr(0, precision);
    int E = x.pointShift;
    // Half-up: for 12.5 at precision 2, d = "12" and digit 2 is '5', so d becomes "13". For 99.5,
    // "99" carries to "100", which is cut back to "10" with E going from 2 to 3.
    if (precision < 18 && x.digits[precision] >= '5' && increment(d)) {
        d.pop_back();
        ++E;
    }
    // Trailing zeros never print: after that carry, "10" becomes "1".
    d.erase(d.find_last_not_of('0') + 1);
    const QString digits = QString::fromStdString(d);

    QString text = value < 0 ? QStringLiteral("-") : QString();
    // Fixed notation when the integer part has 1 to precision digits. A short digit string is
    // padded with zeros on the right to E places, so "5" with E = 2 gives "50". 99.5 at precision
    // 2 reaches E = 3 and falls through to scientific.
    if (E >= 1 && E <= precision) {
        text += digits.left(E).leftJustified(E, u'0');
        if (digits.size() > E)
            text += separator + digits.mid(E);
    } else if (E >= -3 && E <= 0) {
        text += QStringLiteral("0") + separator + QString(-E, u'0') + digits;
    } else {
        text += digits.left(1);
        if (digits.size() > 1)
            text += separator + digits.mid(1);
        // The printed exponent is E - 1, because pointShift counts from 0.digits. The minus sign
        // comes before the zero padding, and exponentDigits is only a minimum width: 1e100 with 2
        // gives "1E100".
        text += u'E';
        if (E - 1 < 0)
            text += u'-';
        text += QString::number(std::abs(E - 1)).rightJustified(exponentDigits, u'0');
    }
    return text;
}

QString toText(const TDecimal18 &d)
{
    return QStringLiteral("%1e%2").arg(d.Significand).arg(d.Exponent);
}

// The exponent is pointShift - 18, so that the 18 digits read as an integer, in the form
// RoundToDecimal18 gives. For 1.0, digits "100000000000000000" and pointShift 1 give "…e-17", as
// in the "one" row.
QString toText(const Expansion &x)
{
    if (x.digits.empty())
        return QStringLiteral("0e0");
    return QStringLiteral("%1e%2").arg(QString::fromStdString(x.digits)).arg(x.pointShift - 18);
}

double fromBits(std::uint64_t bits)
{
    return std::bit_cast<double>(bits);
}

// Doubles of every kind: any bit pattern, short significands, integers, values
// next to powers of ten, and the beam widths' usual range.
std::vector<double> sampleValues(int count)
{
    // A fixed seed gives the same sample on every run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    std::vector<double> values;
    values.reserve(count);
    while (int(values.size()) < count) {
        double v = 0;
        // The kind is chosen by how many values have been kept, so a non-finite draw retries the
        // same kind. Only cases 0 and 2, random bits and shifted 64-bit integers, can overflow or
        // give NaN.
        switch (values.size() % 6) {
        case 0:
            v = fromBits(random.generate64());
            break;
        case 1: // few significant bits: exact ties are possible
            v = std::ldexp(double(random.bounded(1u << 20) | 1), random.bounded(-1100, 1000));
            break;
        case 2:
            v = double(random.generate64() >> random.bounded(64));
            break;
        case 3: {
            // Exact powers of ten stepped up to three units in the last place either way, where
            // rounding to 18 digits is most likely to carry.
            const double power = std::pow(10.0, random.bounded(-330, 310));
            const int steps = random.bounded(-3, 4);
            v = power;
            for (int i = 0; i < std::abs(steps); ++i)
                v = std::nextafter(v, steps < 0 ? 0.0 : HUGE_VAL);
            break;
        }
        case 4:
            v = std::pow(10.0, random.bounded(-7.0) + 2.0) * (random.bounded(2) ? 1 : -1);
            break;
        case 5:
            // A zero exponent field with any fraction below 2^52 is a subnormal, or zero when the
            // draw is 0.
            v = fromBits(random.bounded(quint64(1) << 52)); // subnormals
            break;
        }
        if (std::isfinite(v))
            values.push_back(v);
    }
    return values;
}

} // namespace

class tst_FloatFormat : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void general_data();
    void general();
    void nonFinite_data();
    void nonFinite();
    void outOfRangeArguments_data();
    void outOfRangeArguments();
    void defaultSeparator();
    void roundToDecimal18_data();
    void roundToDecimal18();
    void roundToDecimal18MatchesExactExpansion();
    void generalMatchesRule();

private:
    // Saved by init before each test function and restored by cleanup, so a locale set in one test
    // function does not leak into the next.
    QLocale FSavedLocale;
};

void tst_FloatFormat::init()
{
    FSavedLocale = QLocale();
}

void tst_FloatFormat::cleanup()
{
    QLocale::setDefault(FSavedLocale);
}

void tst_FloatFormat::general_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("expected");

    const QChar dot(u'.');
    // The beam-width label: precision 2, two exponent digits.
    QTest::newRow("zero") << 0.0 << 2 << 2 << dot << "0";
    QTest::newRow("negative zero") << -0.0 << 2 << 2 << dot << "0";
    // An exact tie rounds away from zero here, not to even: 12.5 prints "13".
    QTest::newRow("half up 12.5") << 12.5 << 2 << 2 << dot << "13";
    QTest::newRow("half up 0.125") << 0.125 << 2 << 2 << dot << "0.13";
    QTest::newRow("half up 2.25") << 2.25 << 2 << 2 << dot << "2.3";
    // 9.96 carries to "10", where E = 2 is still within precision 2, so it stays fixed rather than
    // becoming "1E01".
    QTest::newRow("carry 9.96") << 9.96 << 2 << 2 << dot << "10";
    QTest::newRow("below half 99.49") << 99.49 << 2 << 2 << dot << "99";
    QTest::newRow("carry to scientific 99.5") << 99.5 << 2 << 2 << dot << "1E02";
    QTest::newRow("99.64") << 99.64 << 2 << 2 << dot << "1E02";
    QTest::newRow("50") << 50.0 << 2 << 2 << dot << "50";
    QTest::newRow("10") << 10.0 << 2 << 2 << dot << "10";
    QTest::newRow("24.4") << 24.4 << 2 << 2 << dot << "24";
    QTest::newRow("3.78") << 3.7801150029165913 << 2 << 2 << dot << "3.8";
    QTest::newRow("1") << 1.0 << 2 << 2 << dot << "1";
    QTest::newRow("0.54") << 0.5366 << 2 << 2 << dot << "0.54";
    QTest::newRow("0.1") << 0.1 << 2 << 2 << dot << "0.1";
    QTest::newRow("0.017") << 0.0171 << 2 << 2 << dot << "0.017";
    QTest::newRow("0.00017") << 0.000172 << 2 << 2 << dot << "0.00017";
    QTest::newRow("0.0001") << 0.0001 << 2 << 2 << dot << "0.0001";
    // Rounding raises E from -4 to -3, moving the value back into fixed notation.
    QTest::newRow("0.0001 from below") << 0.0000996 << 2 << 2 << dot << "0.0001";
    QTest::newRow("9E-05") << 0.00009 << 2 << 2 << dot << "9E-05";
    QTest::newRow("1.7E-05") << 0.0000172 << 2 << 2 << dot << "1.7E-05";
    QTest::newRow("1E02") << 100.0 << 2 << 2 << dot << "1E02";
    QTest::newRow("2.4E02") << 243.6 << 2 << 2 << dot << "2.4E02";
    QTest::newRow("5.4E04") << 53765.7 << 2 << 2 << dot << "5.4E04";
    QTest::newRow("1.2E19") << 1.2e19 << 2 << 2 << dot << "1.2E19";
    QTest::newRow("1E100") << 1e100 << 2 << 2 << dot << "1E100";
    QTest::newRow("largest double")
        << std::numeric_limits<double>::max() << 2 << 2 << dot << "1.8E308";
    QTest::newRow("smallest subnormal")
        << std::numeric_limits<double>::denorm_min() << 2 << 2 << dot << "4.9E-324";
    // These doubles lie a little below the decimal in the source, but within
    // the 18th digit: the 18 digits read 125…, 995…, 105… and round up.
    QTest::newRow("18 digits decide 1.25e152") << 1.25e152 << 2 << 2 << dot << "1.3E152";
    QTest::newRow("18 digits decide 9.95e-227") << 9.95e-227 << 2 << 2 << dot << "1E-226";
    QTest::newRow("18 digits decide -1.05e-303") << -1.05e-303 << 2 << 2 << dot << "-1.1E-303";

    // Negative values: a sign and otherwise the same text.
    QTest::newRow("-3.8") << -3.7801150029165913 << 2 << 2 << dot << "-3.8";
    QTest::newRow("-12.5") << -12.5 << 2 << 2 << dot << "-13";
    QTest::newRow("-0.017") << -0.0171 << 2 << 2 << dot << "-0.017";
    QTest::newRow("-1.7E-05") << -0.0000172 << 2 << 2 << dot << "-1.7E-05";
    QTest::newRow("-1E02") << -99.5 << 2 << 2 << dot << "-1E02";

    // Another decimal separator, in fixed and scientific notation.
    const QChar comma(u',');
    QTest::newRow("comma fixed") << 3.7801150029165913 << 2 << 2 << comma << "3,8";
    QTest::newRow("comma small") << 0.0171 << 2 << 2 << comma << "0,017";
    QTest::newRow("comma scientific") << 243.6 << 2 << 2 << comma << "2,4E02";
    QTest::newRow("comma unused") << 24.0 << 2 << 2 << comma << "24";

    // Other precisions: the fixed range grows with the precision.
    QTest::newRow("p1 3.8") << 3.8 << 1 << 2 << dot << "4";
    QTest::newRow("p1 9.5") << 9.5 << 1 << 2 << dot << "1E01";
    QTest::newRow("p1 0.25") << 0.25 << 1 << 2 << dot << "0.3";
    QTest::newRow("p3 99.5") << 99.5 << 3 << 2 << dot << "99.5";
    QTest::newRow("p3 999.5") << 999.5 << 3 << 2 << dot << "1E03";
    QTest::newRow("p3 100") << 100.0 << 3 << 2 << dot << "100";
    QTest::newRow("p4 1234.5") << 1234.5 << 4 << 2 << dot << "1235";
    QTest::newRow("p4 12345") << 12345.0 << 4 << 2 << dot << "1.235E04";
    QTest::newRow("p7 pi") << 3.14159265358979 << 7 << 2 << dot << "3.141593";
    QTest::newRow("p15 0.1") << 0.1 << 15 << 2 << dot << "0.1";
    // At precision 17 and 18 the binary error of 0.1 shows, taken from the exact expansion.
    QTest::newRow("p17 0.1") << 0.1 << 17 << 2 << dot << "0.10000000000000001";
    QTest::newRow("p18 0.1") << 0.1 << 18 << 2 << dot << "0.100000000000000006";
    QTest::newRow("p18 1/3") << 1.0 / 3 << 18 << 2 << dot << "0.333333333333333315";
    QTest::newRow("p18 2^60") << 1152921504606846976.0 << 18 << 2 << dot
                              << "1.15292150460684698E18";
    QTest::newRow("p18 1e17") << 1e17 << 18 << 2 << dot << "100000000000000000";
    // At precision 18 the only rounding is round18's, so exact ties go to the even digit, unlike
    // the half-up ties at lower precisions.
    QTest::newRow("p18 tie to even")
        << 100000000000000.0625 << 18 << 2 << dot << "100000000000000.062";
    QTest::newRow("p18 tie to even, up")
        << 100000000000000.1875 << 18 << 2 << dot << "100000000000000.188";
    // E = 16 is beyond precision 15, so the value is scientific. At precision 16 the same value is
    // fixed.
    QTest::newRow("p15 2^53") << 9007199254740992.0 << 15 << 2 << dot << "9.00719925474099E15";
    QTest::newRow("p16 2^53") << 9007199254740992.0 << 16 << 2 << dot << "9007199254740992";

    // Exponent digits: a minimum, never a maximum.
    QTest::newRow("d0 1E2") << 100.0 << 2 << 0 << dot << "1E2";
    QTest::newRow("d0 1.7E-5") << 0.0000172 << 2 << 0 << dot << "1.7E-5";
    QTest::newRow("d1 1E100") << 1e100 << 2 << 1 << dot << "1E100";
    QTest::newRow("d3 2.4E002") << 243.6 << 2 << 3 << dot << "2.4E002";
    QTest::newRow("d4 1.7E-0005") << 0.0000172 << 2 << 4 << dot << "1.7E-0005";
    QTest::newRow("d4 4.9E-0324") << std::numeric_limits<double>::denorm_min() << 2 << 4 << dot
                                  << "4.9E-0324";
    QTest::newRow("d4 fixed unaffected") << 0.0171 << 2 << 4 << dot << "0.017";
}

void tst_FloatFormat::general()
{
    QFETCH(double, value);
    QFETCH(int, precision);
    QFETCH(int, digits);
    QFETCH(QChar, separator);
    QFETCH(QString, expected);

    QCOMPARE(FloatToStrF(value, ffGeneral, precision, digits, separator), expected);
    // The slow rule on strings agrees, so each row also checks the reference.
    QCOMPARE(referenceFormat(value, precision, digits, separator), expected);
}

void tst_FloatFormat::nonFinite_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("nan") << nan << "NAN";
    // Only infinity keeps its sign: a NaN prints "NAN" whatever its sign bit.
    QTest::newRow("negative nan") << -nan << "NAN";
    QTest::newRow("infinity") << inf << "INF";
    QTest::newRow("negative infinity") << -inf << "-INF";
}

void tst_FloatFormat::nonFinite()
{
    QFETCH(double, value);
    QFETCH(QString, expected);

    // Precision, exponent digits and separator make no difference to these texts.
    QCOMPARE(FloatToStrF(value, ffGeneral, 2, 2, u','), expected);
    QCOMPARE(FloatToStrF(value, ffGeneral, 15, 0, u'.'), expected);
}

void tst_FloatFormat::outOfRangeArguments_data()
{
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("clampedPrecision");
    QTest::addColumn<int>("clampedDigits");

    // Precision is clamped to 1..18 and exponent digits to 0..4. Each row is checked against the
    // clamped call, not against fixed text.
    QTest::newRow("precision 0") << 0 << 2 << 1 << 2;
    QTest::newRow("precision negative") << -5 << 2 << 1 << 2;
    QTest::newRow("precision 19") << 19 << 2 << 18 << 2;
    QTest::newRow("precision huge") << 1000 << 2 << 18 << 2;
    QTest::newRow("digits negative") << 2 << -1 << 2 << 0;
    QTest::newRow("digits 5") << 2 << 5 << 2 << 4;
}

void tst_FloatFormat::outOfRangeArguments()
{
    QFETCH(int, precision);
    QFETCH(int, digits);
    QFETCH(int, clampedPrecision);
    QFETCH(int, clampedDigits);

    // Each value is compared with the clamped call's output, so the test holds whatever each value
    // prints as.
    for (const double value : { 0.1, 1.0 / 3, 243.6, 0.0000172, 1e100, -2.5 }) {
        QCOMPARE(FloatToStrF(value, ffGeneral, precision, digits, u'.'),
            FloatToStrF(value, ffGeneral, clampedPrecision, clampedDigits, u'.'));
    }
}

void tst_FloatFormat::defaultSeparator()
{
    // With no separator argument, FloatToStrF takes the separator of the current default QLocale.
    QLocale::setDefault(QLocale::c());
    QCOMPARE(DecimalSeparator(), QChar(u'.'));
    QCOMPARE(FloatToStrF(3.7801150029165913, ffGeneral, 2, 2), QStringLiteral("3.8"));

    // Read at the time of each call, not once.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(DecimalSeparator(), QChar(u','));
    QCOMPARE(FloatToStrF(3.7801150029165913, ffGeneral, 2, 2), QStringLiteral("3,8"));
    QCOMPARE(FloatToStrF(243.6, ffGeneral, 2, 2), QStringLiteral("2,4E02"));
    // A thousands separator never appears.
    QCOMPARE(FloatToStrF(1234567.0, ffGeneral, 7, 2), QStringLiteral("1234567"));

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(FloatToStrF(3.7801150029165913, ffGeneral, 2, 2), QStringLiteral("3.8"));
    QCOMPARE(FloatToStrF(1234567.0, ffGeneral, 7, 2), QStringLiteral("1234567"));
}

void tst_FloatFormat::roundToDecimal18_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<quint64>("significand");
    QTest::addColumn<int>("exponent");

    QTest::newRow("zero") << 0.0 << Q_UINT64_C(0) << 0;
    QTest::newRow("negative zero") << -0.0 << Q_UINT64_C(0) << 0;
    // The value is Significand × 10^Exponent, with Significand always 18 digits except for zero,
    // which is (0, 0). The sign is dropped, so -0.1 gives the same result as 0.1.
    QTest::newRow("one") << 1.0 << Q_UINT64_C(100000000000000000) << -17;
    QTest::newRow("0.125 exact") << 0.125 << Q_UINT64_C(125000000000000000) << -18;
    // 0.1000000000000000055511151231257827…
    QTest::newRow("0.1") << 0.1 << Q_UINT64_C(100000000000000006) << -18;
    QTest::newRow("-0.1") << -0.1 << Q_UINT64_C(100000000000000006) << -18;
    // 99.4899999999999948840923025272786617279052734375
    QTest::newRow("99.49") << 99.49 << Q_UINT64_C(994899999999999949) << -16;
    // 100000000000000.0625 and .1875: exact ties at the 19th digit go to even.
    QTest::newRow("tie stays even") << 100000000000000.0625 << Q_UINT64_C(100000000000000062) << -3;
    QTest::newRow("tie goes up to even")
        << 100000000000000.1875 << Q_UINT64_C(100000000000000188) << -3;
    QTest::newRow("integer 19 digits")
        << 1152921504606846976.0 << Q_UINT64_C(115292150460684698) << 1;
    // 9999999999999999997334…e135: eighteen nines, then a carry.
    QTest::newRow("carry to a new digit") << 1e153 << Q_UINT64_C(100000000000000000) << 136;
    // 1.7976931348623157081452742373170435679807…e308
    QTest::newRow("largest double")
        << std::numeric_limits<double>::max() << Q_UINT64_C(179769313486231571) << 291;
    // 4.9406564584124654417656879286822137236505…e-324
    QTest::newRow("smallest subnormal")
        << std::numeric_limits<double>::denorm_min() << Q_UINT64_C(494065645841246544) << -341;
    // 2.2250738585072013830902327173324040642192…e-308
    QTest::newRow("smallest normal")
        << std::numeric_limits<double>::min() << Q_UINT64_C(222507385850720138) << -325;
}

void tst_FloatFormat::roundToDecimal18()
{
    QFETCH(double, value);
    QFETCH(quint64, significand);
    QFETCH(int, exponent);

    const TDecimal18 d = RoundToDecimal18(value);
    QCOMPARE(d.Significand, significand);
    QCOMPARE(d.Exponent, exponent);
}

void tst_FloatFormat::roundToDecimal18MatchesExactExpansion()
{
    // Zero is special-cased because round18 would pad its empty digits to eighteen zeros and print
    // "000000000000000000e-18" rather than "0e0".
    for (const double value : sampleValues(100000)) {
        const QString actual = toText(RoundToDecimal18(value));
        const QString expected
            = value == 0 ? QStringLiteral("0e0") : toText(round18(expand(value)));
        // The failure prints the value to 17 digits and its bits as 16 hex digits, so the exact
        // double can be rebuilt.
        if (actual != expected)
            QFAIL(qPrintable(QStringLiteral("%1 (bits %2): %3, exact %4")
                                 .arg(value, 0, 'g', 17)
                                 .arg(std::bit_cast<quint64>(value), 16, 16, QChar(u'0'))
                                 .arg(actual, expected)));
    }
}

void tst_FloatFormat::generalMatchesRule()
{
    // A second fixed seed picks precision 1..18 and exponent digits 0..4 (upper bounds exclusive),
    // both inside the clamped ranges, so the reference needs no clamping of its own.
    QRandomGenerator random(7);
    for (const double value : sampleValues(30000)) {
        const int precision = random.bounded(1, 19);
        const int digits = random.bounded(0, 5);
        const QString actual = FloatToStrF(value, ffGeneral, precision, digits, u',');
        const QString expected = referenceFormat(value, precision, digits, u',');
        if (actual != expected)
            QFAIL(qPrintable(QStringLiteral("%1 precision %2 digits %3: \"%4\", rule \"%5\"")
                                 .arg(value, 0, 'g', 17)
                                 .arg(precision)
                                 .arg(digits)
                                 .arg(actual, expected)));
    }
}

QTEST_GUILESS_MAIN(tst_FloatFormat)
#include "tst_FloatFormat.moc"
