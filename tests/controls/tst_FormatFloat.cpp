/*
 * Checks FormatFloat against a table of pictures and values, running each row twice: once with a
 * point as separator and once with a comma, where the expected text differs only in that
 * character. Other slots cover the largest double, pictures with no placeholder (compared with
 * FloatToStrF), and the overload without a separator, which takes it from the default QLocale.
 * cleanup puts the default locale back to C after every slot, so the German locale one slot sets
 * cannot reach the next.
 */
#include "FloatFormat.h"
#include "FormatFloat.h"

#include <QLocale>
#include <QtTest>

#include <cmath>
#include <limits>

class tst_FormatFloat : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void pictures_data();
    void pictures();
    void largestDouble();
    void pictureWithoutPlaceholders();
    void defaultSeparatorFollowsLocale();
};

// Runs after every slot, because defaultSeparatorFollowsLocale changes the process-wide default
// locale, which the two-argument overload reads.
void tst_FormatFloat::cleanup()
{
    QLocale::setDefault(QLocale::c());
}

void tst_FormatFloat::pictures_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    const double inf = std::numeric_limits<double>::infinity();

    // The pictures the window uses.
    QTest::newRow("#0.0# whole") << "#0.0#" << 180.0 << "180.0";
    // 180.001 rounds to 180.00 at two places. The trailing "#" drops its zero, which leaves the
    // one decimal that the "0" forces.
    QTest::newRow("#0.0# hidden third decimal") << "#0.0#" << 180.001 << "180.0";
    QTest::newRow("#0.0# second decimal") << "#0.0#" << 180.01 << "180.01";
    QTest::newRow("#0.0# zero") << "#0.0#" << 0.0 << "0.0";
    QTest::newRow("#0.0# negative") << "#0.0#" << -90.0 << "-90.0";
    // 45.678 rounds to 45.68 at two places, and both decimals stay because the second one is not
    // zero.
    QTest::newRow("#0.0# rounds to two") << "#0.0#" << 45.678 << "45.68";
    QTest::newRow("#0.# rounds to one") << "#0.#" << 32.57 << "32.6";
    QTest::newRow("#0.# whole") << "#0.#" << 1420.0 << "1420";
    QTest::newRow("#0.# one decimal") << "#0.#" << 3.2 << "3.2";
    QTest::newRow("#0.00# zero") << "#0.00#" << 0.0 << "0.00";
    // 12.3456 rounds to 12.346 at three places, because the 5 in the fourth place carries up.
    QTest::newRow("#0.00# three decimals") << "#0.00#" << 12.3456 << "12.346";
    QTest::newRow("#0.00# keeps two decimals") << "#0.00#" << 1.5 << "1.50";

    // Halves go away from zero, judged on the decimal the value stands for.
    QTest::newRow("exact binary half up") << "#0.0#" << 0.125 << "0.13";
    QTest::newRow("exact binary half negative") << "#0.0#" << -0.125 << "-0.13";
    QTest::newRow("exact binary half at one decimal") << "#0.#" << 0.25 << "0.3";
    // 2.675 is held in binary slightly below 2.675, so rounding the raw double would give 2.67.
    // The expected 2.68 means rounding is judged on the decimal the value stands for.
    QTest::newRow("decimal half stored below") << "#0.0#" << 2.675 << "2.68";
    QTest::newRow("decimal half stored below, one decimal") << "#0.#" << 0.35 << "0.4";
    QTest::newRow("decimal half stored below, three") << "#0.00#" << 45.6785 << "45.679";
    // 2.67499 checks the other side: a value truly below the half must round down.
    QTest::newRow("just below half") << "#0.0#" << 2.67499 << "2.67";
    QTest::newRow("whole half") << "#0" << 2.5 << "3";
    QTest::newRow("whole half negative") << "#0" << -2.5 << "-3";
    QTest::newRow("half to one") << "#0" << 0.5 << "1";
    QTest::newRow("below half to zero") << "#0" << 0.49 << "0";

    // Carries.
    QTest::newRow("carry into decimals") << "#0.0#" << 9.995 << "10.0";
    // 99.999 rounds to 100.00. The carry adds an integer digit, and the optional second decimal
    // then drops, giving 100.0.
    QTest::newRow("carry into a new digit") << "#0.0#" << 99.999 << "100.0";
    // 0.005 rounds up to 0.01 even though its integer part and first decimal are zero.
    QTest::newRow("carry from nothing") << "#0.0#" << 0.005 << "0.01";

    // A value that rounds to zero shows no sign.
    QTest::newRow("negative zero") << "#0.0#" << -0.0 << "0.0";
    // -0.001 rounds to 0.00, so it must show as 0.0, not -0.0.
    QTest::newRow("small negative") << "#0.0#" << -0.001 << "0.0";
    QTest::newRow("small negative, no decimals") << "#0.#" << -0.04 << "0";
    QTest::newRow("tiny") << "#0.0#" << 1e-300 << "0.0";
    // The smallest positive subnormal double must still give plain 0.0, with no exponent form and
    // no sign.
    QTest::newRow("smallest subnormal") << "#0.0#" << 4.9e-324 << "0.0";

    // Size and digits.
    QTest::newRow("large") << "#0.#" << 1e20 << "100000000000000000000";
    // Three "0" placeholders force at least three integer digits, so 5 is padded to 005.
    QTest::newRow("integer digits") << "000.0" << 5.0 << "005.0";
    // With only "#" before the separator, a zero integer part is left out entirely.
    QTest::newRow("no integer digit") << "#.#" << 0.5 << ".5";
    // A lone "#" still gives one digit for zero rather than an empty string.
    QTest::newRow("all optional zero") << "#" << 0.0 << "0";
    QTest::newRow("many decimals") << "#0.000000" << 0.1 << "0.100000";
    QTest::newRow("literal text around") << "#0.0# MHz" << 1420.0 << "1420.0 MHz";

    QTest::newRow("nan") << "#0.0#" << std::nan("") << "NAN";
    QTest::newRow("infinity") << "#0.0#" << inf << "INF";
    QTest::newRow("negative infinity") << "#0.0#" << -inf << "-INF";
}

void tst_FormatFloat::pictures()
{
    QFETCH(QString, picture);
    QFETCH(double, value);
    QFETCH(QString, expected);

    // The comma run below builds its expectation by replacing every point. This works only because
    // no expected text here has a point other than the separator; the NAN and INF rows have none
    // and stay unchanged.
    QCOMPARE(FormatFloat(picture, value, u'.'), expected);
    // Another separator only replaces the decimal point.
    QString withComma = expected;
    withComma.replace(u'.', u',');
    QCOMPARE(FormatFloat(picture, value, u','), withComma);
}

void tst_FormatFloat::largestDouble()
{
    const QString text
        = FormatFloat(QStringLiteral("#0.0#"), std::numeric_limits<double>::max(), u'.');
    // The largest double has 309 integer digits starting with these 17. The test expects its tail
    // to read as zeros followed by ".0".
    QVERIFY2(text.startsWith(QStringLiteral("17976931348623157")), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("000.0")), qPrintable(text));
    // 309 integer digits, plus the separator, plus the one decimal the "0" forces.
    QCOMPARE(text.size(), 309 + 2);
}

void tst_FormatFloat::pictureWithoutPlaceholders()
{
    // No digit placeholder at all: the value still shows, in the general format.
    QCOMPARE(FormatFloat(QString(), 1.5, u'.'), FloatToStrF(1.5, ffGeneral, 15, 0, u'.'));
    // For a picture made only of literal text, the test checks just that something is produced.
    QVERIFY(!FormatFloat(QStringLiteral("abc"), 1.5, u'.').isEmpty());
}

void tst_FormatFloat::defaultSeparatorFollowsLocale()
{
    // Runs under the C default locale that cleanup leaves, so the separator is a point.
    QCOMPARE(FormatFloat(QStringLiteral("#0.0#"), 1.5), QStringLiteral("1.5"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(FormatFloat(QStringLiteral("#0.0#"), 1.5), QStringLiteral("1,5"));
    // -12.3456 gives -12,346: the locale changes only the separator, not the rounding or the sign.
    QCOMPARE(FormatFloat(QStringLiteral("#0.00#"), -12.3456), QStringLiteral("-12,346"));
}

QTEST_GUILESS_MAIN(tst_FormatFloat)
#include "tst_FormatFloat.moc"
