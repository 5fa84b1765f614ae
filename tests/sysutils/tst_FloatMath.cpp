/*
 * Tests the checked floating point helpers by running table rows and a beam width calculation
 * through them. In operations(), each row names an operation, operand texts, the expected
 * exception class and the expected result. The operands are parsed by operand(), run through
 * perform(), and the caught exception's class and message are compared, or else the exact hex text
 * of the result. The beam width tests run computeBeamWidth() and check the stored single
 * frequency, the result's bit pattern and its two-digit text from FloatToStrF. The failure tests
 * check that an error partway through leaves opFreq set and hpbw untouched.
 */
#include "Exceptions.h"
#include "FloatFormat.h"
#include "FloatMath.h"

#include <QTest>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Operand texts as strtold reads them (decimal, hex, "inf", "nan"), plus "snan".
long double operand(const QByteArray &text)
{
    // strtold does not read "snan" as a whole text, so it is handled first; otherwise the end
    // check below would abort the run.
    if (text == "snan")
        return std::numeric_limits<long double>::signaling_NaN();
    char *end = nullptr;
    const long double value = std::strtold(text.constData(), &end);
    // The end pointer must reach the last byte, so a typo such as a trailing letter stops the run
    // instead of quietly testing the part before it.
    if (end != text.constData() + text.size())
        qFatal("bad operand in the test table: %s", text.constData());
    return value;
}

// Exact text of a result, so that a failing comparison shows both values in full.
QString exact(long double value)
{
    char buffer[64];
    // %La prints every bit in hex, so results that differ only in the last bit or in the sign of
    // zero give different texts.
    std::snprintf(buffer, sizeof(buffer), "%La", value);
    return QString::fromLatin1(buffer);
}

// Conversions ignore b. less and comparable take doubles, so their operands are narrowed first.
// The bool from less becomes 1 or 0 to match the "1" and "0" result texts.
long double perform(const QString &op, long double a, long double b)
{
    if (op == u"divide")
        return CheckedDivide(a, b);
    if (op == u"multiply")
        return CheckedMultiply(a, b);
    if (op == u"toDouble")
        return CheckedToDouble(a);
    if (op == u"toSingle")
        return CheckedToSingle(a);
    if (op == u"less")
        return CheckedLess(double(a), double(b));
    if (op == u"comparable") {
        CheckComparable(double(a), double(b));
        return 0;
    }
    // qFatal ends the process, so an unknown name can never yield a value.
    qFatal("unknown operation in the test table: %s", qPrintable(op));
}

// The beam width exactly as the window works it out: frequency as a single,
// wavelength rounded to a double, the ratio kept in extended precision.
struct BeamWidth
{
    // Set by the first step, so it keeps its new value even when a later step throws.
    float opFreq = 0;
    // Assigned only by the last step, after every checked operation has passed.
    double hpbw = 0;
};

// Worked example for 1420 MHz and a 3.2 m dish: the frequency is 1.42e9, which a single holds
// exactly. The wavelength is 299792458/1.42e9 ≈ 0.21112. The ratio is ≈ 0.065975, and times
// 57.2957… gives ≈ 3.7801.
void computeBeamWidth(BeamWidth &result, double freqMHz, double dish)
{
    // CheckedToSingle rounds to nearest, so 1234.5678 MHz gives 1234567800 Hz, stored as
    // 1234567808.
    result.opFreq = CheckedToSingle(CheckedMultiply(freqMHz, 1000000.0f));
    // The divisor is the rounded single, so the wavelength carries the single's rounding, as the
    // 1234.5678 MHz row relies on.
    const double wavelength = CheckedToDouble(CheckedDivide(299792458.0L, result.opFreq));
    // A zero or negative-zero dish raises EZeroDivide here. A dish of 1e-320 gives a ratio near
    // 2.1e319, which still fits a long double.
    const long double ratio = CheckedDivide(wavelength, dish);
    // Rounding to double is where a huge ratio fails: 2.1e319 times 57.3 exceeds the double range
    // and raises EOverflow.
    result.hpbw = CheckedToDouble(CheckedMultiply(ratio, 57.295779513082320876654618L));
}

} // namespace

// QtTest runs the private slots in declaration order and feeds each test the rows from its slot of
// the same name with _data appended.
class tst_FloatMath : public QObject
{
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void errorsAreMathErrors();
    void beamWidthOfTheLayout();
    void beamWidth_data();
    void beamWidth();
    void beamWidthFailures_data();
    void beamWidthFailures();
};

void tst_FloatMath::operations_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    // Compared with the class name caught in operations(); an empty text means the call must
    // return normally.
    QTest::addColumn<QString>("error"); // the exception class, empty when none
    QTest::addColumn<QByteArray>("result"); // when no error

    // Empty text: as b it makes operations() pass 0 without parsing, and as result it marks rows
    // that expect an error.
    const QByteArray none;
    // Division.
    QTest::newRow("1/4") << "divide" << QByteArray("1") << QByteArray("4") << ""
                         << QByteArray("0.25");
    // The last hex digit b instead of a shows the repeating pattern rounded up to nearest.
    QTest::newRow("1/3 to nearest") << "divide" << QByteArray("1") << QByteArray("3") << ""
                                    << QByteArray("0xa.aaaaaaaaaaaaaabp-5");
    QTest::newRow("2/3 to nearest") << "divide" << QByteArray("2") << QByteArray("3") << ""
                                    << QByteArray("0xa.aaaaaaaaaaaaaabp-4");
    // Any nonzero finite dividend over either zero raises EZeroDivide, even a tiny one; 0/0 raises
    // EInvalidOp instead.
    QTest::newRow("1/0") << "divide" << QByteArray("1") << QByteArray("0") << "EZeroDivide" << none;
    QTest::newRow("1/-0") << "divide" << QByteArray("1") << QByteArray("-0") << "EZeroDivide"
                          << none;
    QTest::newRow("-5/0") << "divide" << QByteArray("-5") << QByteArray("0") << "EZeroDivide"
                          << none;
    QTest::newRow("tiny/0") << "divide" << QByteArray("1e-4940") << QByteArray("0") << "EZeroDivide"
                            << none;
    QTest::newRow("0/0") << "divide" << QByteArray("0") << QByteArray("0") << "EInvalidOp" << none;
    QTest::newRow("-0/0") << "divide" << QByteArray("-0") << QByteArray("0") << "EInvalidOp"
                          << none;
    QTest::newRow("inf/inf") << "divide" << QByteArray("inf") << QByteArray("inf") << "EInvalidOp"
                             << none;
    QTest::newRow("-inf/inf") << "divide" << QByteArray("-inf") << QByteArray("inf") << "EInvalidOp"
                              << none;
    // An infinite dividend over zero is exempt from the zero-division error and yields infinity.
    QTest::newRow("inf/0 is exact")
        << "divide" << QByteArray("inf") << QByteArray("0") << "" << QByteArray("inf");
    QTest::newRow("inf/-2") << "divide" << QByteArray("inf") << QByteArray("-2") << ""
                            << QByteArray("-inf");
    QTest::newRow("2/inf") << "divide" << QByteArray("2") << QByteArray("inf") << ""
                           << QByteArray("0");
    // The quotient of about 1e8000 exceeds even the long double range.
    QTest::newRow("overflow") << "divide" << QByteArray("1e4000") << QByteArray("1e-4000")
                              << "EOverflow" << none;
    QTest::newRow("negative overflow")
        << "divide" << QByteArray("-1e4932") << QByteArray("0.5") << "EOverflow" << none;
    // Underflow raises nothing; the result rounds to zero.
    QTest::newRow("underflow is silent")
        << "divide" << QByteArray("1e-4000") << QByteArray("1e4000") << "" << QByteArray("0");
    QTest::newRow("quiet nan passes")
        << "divide" << QByteArray("nan") << QByteArray("2") << "" << QByteArray("nan");
    QTest::newRow("quiet nan over zero")
        << "divide" << QByteArray("nan") << QByteArray("0") << "" << QByteArray("nan");
    // Only a signaling NaN raises EInvalidOp; the quiet rows above show a quiet NaN passing
    // through.
    QTest::newRow("signaling nan dividend")
        << "divide" << QByteArray("snan") << QByteArray("2") << "EInvalidOp" << none;
    QTest::newRow("signaling nan divisor")
        << "divide" << QByteArray("2") << QByteArray("snan") << "EInvalidOp" << none;

    // Multiplication.
    QTest::newRow("3*0.5") << "multiply" << QByteArray("3") << QByteArray("0.5") << ""
                           << QByteArray("1.5");
    QTest::newRow("0*inf") << "multiply" << QByteArray("0") << QByteArray("inf") << "EInvalidOp"
                           << none;
    QTest::newRow("inf*-0") << "multiply" << QByteArray("inf") << QByteArray("-0") << "EInvalidOp"
                            << none;
    QTest::newRow("inf*-2") << "multiply" << QByteArray("inf") << QByteArray("-2") << ""
                            << QByteArray("-inf");
    QTest::newRow("inf*inf") << "multiply" << QByteArray("inf") << QByteArray("inf") << ""
                             << QByteArray("inf");
    QTest::newRow("overflow") << "multiply" << QByteArray("1e3000") << QByteArray("1e3000")
                              << "EOverflow" << none;
    QTest::newRow("negative overflow")
        << "multiply" << QByteArray("-1e3000") << QByteArray("1e3000") << "EOverflow" << none;
    // The tiny negative product rounds to -0, and exact() tells its sign apart from 0.
    QTest::newRow("underflow is silent")
        << "multiply" << QByteArray("1e-3000") << QByteArray("-1e-3000") << "" << QByteArray("-0");
    QTest::newRow("quiet nan*0") << "multiply" << QByteArray("nan") << QByteArray("0") << ""
                                 << QByteArray("nan");
    QTest::newRow("inf*quiet nan")
        << "multiply" << QByteArray("inf") << QByteArray("nan") << "" << QByteArray("nan");
    QTest::newRow("signaling nan")
        << "multiply" << QByteArray("1") << QByteArray("snan") << "EInvalidOp" << none;

    // Rounding to a double.
    QTest::newRow("double exact") << "toDouble" << QByteArray("1420000000") << none << ""
                                  << QByteArray("1420000000");
    QTest::newRow("double to nearest")
        << "toDouble" << QByteArray("0.1") << none << "" << QByteArray("0x1.999999999999ap-4");
    QTest::newRow("double largest") << "toDouble" << QByteArray("0x1.fffffffffffffp+1023") << none
                                    << "" << QByteArray("0x1.fffffffffffffp+1023");
    // Below half a unit past the largest double: rounds back, no overflow.
    QTest::newRow("double rounds down to largest")
        << "toDouble" << QByteArray("0x1.fffffffffffff7fep+1023") << none << ""
        << QByteArray("0x1.fffffffffffffp+1023");
    // This value lies exactly halfway between the largest double and 2^1024. Ties-to-even picks
    // 2^1024, so it overflows.
    QTest::newRow("double half past largest")
        << "toDouble" << QByteArray("0x1.fffffffffffff8p+1023") << none << "EOverflow" << none;
    QTest::newRow("double overflow")
        << "toDouble" << QByteArray("1e309") << none << "EOverflow" << none;
    QTest::newRow("double negative overflow")
        << "toDouble" << QByteArray("-1e4000") << none << "EOverflow" << none;
    QTest::newRow("double infinity passes")
        << "toDouble" << QByteArray("-inf") << none << "" << QByteArray("-inf");
    // The value 1.5×2^-1075 is 0.75 of the smallest subnormal, so it rounds up to 2^-1074 without
    // error.
    QTest::newRow("double subnormal")
        << "toDouble" << QByteArray("0x1.8p-1075") << none << "" << QByteArray("0x1p-1074");
    QTest::newRow("double underflow is silent")
        << "toDouble" << QByteArray("-1e-400") << none << "" << QByteArray("-0");
    QTest::newRow("double quiet nan")
        << "toDouble" << QByteArray("nan") << none << "" << QByteArray("nan");
    QTest::newRow("double signaling nan")
        << "toDouble" << QByteArray("snan") << none << "EInvalidOp" << none;

    // Rounding to a single.
    QTest::newRow("single exact") << "toSingle" << QByteArray("1420000000") << none << ""
                                  << QByteArray("1420000000");
    // Singles at this size are 128 apart: 1234567800/128 ≈ 9645060.94, which rounds to 9645061×128
    // = 1234567808.
    QTest::newRow("single to nearest")
        << "toSingle" << QByteArray("1234567800") << none << "" << QByteArray("1234567808");
    // This value is still below halfway to the next step past the largest single, so it rounds
    // back down without overflow.
    QTest::newRow("single rounds down to largest") << "toSingle" << QByteArray("0x1.fffffefp+127")
                                                   << none << "" << QByteArray("0x1.fffffep+127");
    QTest::newRow("single overflow")
        << "toSingle" << QByteArray("1e39") << none << "EOverflow" << none;
    QTest::newRow("single underflow is silent")
        << "toSingle" << QByteArray("1e-50") << none << "" << QByteArray("0");
    QTest::newRow("single signaling nan")
        << "toSingle" << QByteArray("snan") << none << "EInvalidOp" << none;

    // Ordered comparison.
    QTest::newRow("1<2") << "less" << QByteArray("1") << QByteArray("2") << "" << QByteArray("1");
    QTest::newRow("2<1") << "less" << QByteArray("2") << QByteArray("1") << "" << QByteArray("0");
    QTest::newRow("1<1") << "less" << QByteArray("1") << QByteArray("1") << "" << QByteArray("0");
    // -0 and 0 compare equal, so neither is less.
    QTest::newRow("-0<0") << "less" << QByteArray("-0") << QByteArray("0") << "" << QByteArray("0");
    QTest::newRow("-inf<inf") << "less" << QByteArray("-inf") << QByteArray("inf") << ""
                              << QByteArray("1");
    // A NaN on either side raises EInvalidOp rather than giving false.
    QTest::newRow("nan<1") << "less" << QByteArray("nan") << QByteArray("1") << "EInvalidOp"
                           << none;
    QTest::newRow("1<nan") << "less" << QByteArray("1") << QByteArray("nan") << "EInvalidOp"
                           << none;
    QTest::newRow("comparable numbers")
        << "comparable" << QByteArray("inf") << QByteArray("-1e300") << "" << QByteArray("0");
    QTest::newRow("comparable nan first")
        << "comparable" << QByteArray("nan") << QByteArray("1") << "EInvalidOp" << none;
    QTest::newRow("comparable nan second")
        << "comparable" << QByteArray("1") << QByteArray("-nan") << "EInvalidOp" << none;
}

void tst_FloatMath::operations()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QString, error);
    QFETCH(QByteArray, result);

    QString raised;
    QString message;
    long double value = 0;
    try {
        // b is only parsed when given; unary rows pass 0 for it.
        value = perform(op, operand(a), b.isEmpty() ? 0.0L : operand(b));
    } catch (const EZeroDivide &e) {
        raised = QStringLiteral("EZeroDivide");
        message = e.Message();
    } catch (const EOverflow &e) {
        raised = QStringLiteral("EOverflow");
        message = e.Message();
    } catch (const EInvalidOp &e) {
        raised = QStringLiteral("EInvalidOp");
        message = e.Message();
    } catch (const Exception &e) {
        raised = QStringLiteral("Exception");
        message = e.Message();
    }
    QCOMPARE(raised, error);

    if (error == u"EZeroDivide")
        QCOMPARE(message, QStringLiteral("Floating point division by zero"));
    else if (error == u"EOverflow")
        QCOMPARE(message, QStringLiteral("Floating point overflow"));
    else if (error == u"EInvalidOp")
        QCOMPARE(message, QStringLiteral("Invalid floating point operation"));
    else if (result == "nan")
        QVERIFY2(std::isnan(value), qPrintable(exact(value)));
    else
        QCOMPARE(exact(value), exact(operand(result))); // also tells -0 from 0
}

// Each error is caught as EMathError. The 0/0 case is caught as std::exception, whose what() must
// give the same message text.
void tst_FloatMath::errorsAreMathErrors()
{
    // The report and any handler above catch them by their common base.
    QVERIFY_THROWS_EXCEPTION(EMathError, CheckedDivide(1, 0));
    QVERIFY_THROWS_EXCEPTION(EMathError, CheckedMultiply(1e3000L, 1e3000L));
    QVERIFY_THROWS_EXCEPTION(EMathError, CheckedLess(std::nan(""), 1));
    try {
        CheckedDivide(0, 0);
        QFAIL("0/0 raised nothing");
    } catch (const std::exception &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid floating point operation"));
    }
}

void tst_FloatMath::beamWidthOfTheLayout()
{
    BeamWidth b;
    computeBeamWidth(b, 1420, 3.2);
    // 1420000000 is exact in a single, so the double comparison sees the stored value unchanged.
    QCOMPARE(double(b.opFreq), 1420000000.0); // float comparisons are fuzzy to 1e-5
    QCOMPARE(b.hpbw, 3.7801150029165913);
    // QCOMPARE on doubles allows a relative error; the last bit matters here.
    QCOMPARE(std::bit_cast<quint64>(b.hpbw), std::bit_cast<quint64>(3.7801150029165913));
    // 3.7801… shown to two significant digits is "3.8".
    QCOMPARE(FloatToStrF(b.hpbw, ffGeneral, 2, 2, u'.'), QStringLiteral("3.8"));
}

void tst_FloatMath::beamWidth_data()
{
    QTest::addColumn<double>("freqMHz");
    QTest::addColumn<double>("dish");
    QTest::addColumn<float>("opFreq");
    QTest::addColumn<QString>("text");

    QTest::newRow("1420 MHz, 3.2 m") << 1420.0 << 3.2 << 1420000000.0f << "3.8";
    // At 0.1 MHz the width is 2997.92/3.2×57.2957… ≈ 53677, large enough that the text switches to
    // exponent form.
    QTest::newRow("0.1 MHz, 3.2 m") << 0.1 << 3.2 << 100000.0f << "5.4E04";
    QTest::newRow("10000 MHz, 3.2 m") << 10000.0 << 3.2 << 10000000000.0f << "0.54";
    QTest::newRow("1420 MHz, 0.5 m") << 1420.0 << 0.5 << 1420000000.0f << "24";
    QTest::newRow("1420 MHz, 0.05 m") << 1420.0 << 0.05 << 1420000000.0f << "2.4E02";
    QTest::newRow("1420 MHz, 100 m") << 1420.0 << 100.0 << 1420000000.0f << "0.12";
    // Here the width is ≈ 0.00017177 and keeps fixed form, while ten times less (next row, ≈
    // 1.7177e-5) switches to exponent form.
    QTest::newRow("10000 MHz, 10000 m") << 10000.0 << 10000.0 << 10000000000.0f << "0.00017";
    QTest::newRow("10000 MHz, 100000 m") << 10000.0 << 100000.0 << 10000000000.0f << "1.7E-05";
    // The width is ≈ 99.64. Rounded to two digits this is 100, shown as "1E02".
    QTest::newRow("1420 MHz, 0.1214 m") << 1420.0 << 0.1214 << 1420000000.0f << "1E02";
    QTest::newRow("1420 MHz, -3.2 m") << 1420.0 << -3.2 << 1420000000.0f << "-3.8";
    // A single keeps about seven digits of the frequency.
    QTest::newRow("1234.5678 MHz, 3.2 m") << 1234.5678 << 3.2 << 1234567808.0f << "4.3";
}

void tst_FloatMath::beamWidth()
{
    QFETCH(double, freqMHz);
    QFETCH(double, dish);
    QFETCH(float, opFreq);
    QFETCH(QString, text);

    BeamWidth b;
    computeBeamWidth(b, freqMHz, dish);
    QCOMPARE(double(b.opFreq), double(opFreq));
    QCOMPARE(FloatToStrF(b.hpbw, ffGeneral, 2, 2, u'.'), text);
}

void tst_FloatMath::beamWidthFailures_data()
{
    QTest::addColumn<double>("dish");
    QTest::addColumn<QString>("message");

    // A zero dish of either sign fails at the divide step. A subnormal dish passes that step and
    // overflows only when the product is rounded to double.
    QTest::newRow("dish 0") << 0.0 << "Floating point division by zero";
    QTest::newRow("dish -0") << -0.0 << "Floating point division by zero";
    QTest::newRow("dish 1e-320") << 1e-320 << "Floating point overflow";
    QTest::newRow("dish -1e-320") << -1e-320 << "Floating point overflow";
}

void tst_FloatMath::beamWidthFailures()
{
    QFETCH(double, dish);
    QFETCH(QString, message);

    BeamWidth b;
    // The preset value lets the test see whether the failed calculation overwrote the previous
    // result.
    b.hpbw = 1; // a previous read
    try {
        computeBeamWidth(b, 1420, dish);
        QFAIL("no error raised");
    } catch (const EMathError &e) {
        QCOMPARE(e.Message(), message);
    }
    // The frequency was already stored; the beam width was not touched.
    QCOMPARE(double(b.opFreq), 1420000000.0); // float comparisons are fuzzy to 1e-5
    // The exact preset value shows the failure stopped before the last step assigned hpbw.
    QCOMPARE(b.hpbw, 1.0);
}

// Builds a main that runs the slots without a GUI application. The moc include supplies the
// meta-object code for the Q_OBJECT class defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_FloatMath)
#include "tst_FloatMath.moc"
