/*
 * Checks ReadNumberText, which reads a double from text using a given decimal separator and
 * returns a TNumberText holding ok, value and errorStart. Each row gives the text and the
 * separator, then either the expected value or, on failure, the index of the first character the
 * reader rejects. read compares value only on success and errorStart only on failure.
 */
#include "NumberText.h"

#include <QtTest>

class tst_NumberText : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
};

void tst_NumberText::read_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    // errorStart is a zero-based index into the whole text, counted from before any leading
    // blanks, so "  x1" fails at 2.
    QTest::addColumn<int>("errorStart");

    const QChar point = u'.';
    const QChar comma = u',';

    // Empty text and text of blanks only both read as zero rather than failing.
    QTest::newRow("empty is zero") << "" << point << true << 0.0 << 0;
    QTest::newRow("blanks are zero") << "   " << point << true << 0.0 << 0;
    QTest::newRow("zero") << "0" << point << true << 0.0 << 0;
    QTest::newRow("decimal") << "12.5" << point << true << 12.5 << 0;
    QTest::newRow("locale separator") << "12,5" << comma << true << 12.5 << 0;
    // A point is still accepted as the separator when the given separator is a comma.
    QTest::newRow("point with another locale") << "12.5" << comma << true << 12.5 << 0;
    QTest::newRow("minus") << "-3" << point << true << -3.0 << 0;
    QTest::newRow("plus") << "+3" << point << true << 3.0 << 0;
    QTest::newRow("exponent") << "1e3" << point << true << 1000.0 << 0;
    QTest::newRow("signed exponent") << "1.5E-2" << point << true << 0.015 << 0;
    QTest::newRow("no integer digits") << ".5" << point << true << 0.5 << 0;
    QTest::newRow("no fraction digits") << "5." << point << true << 5.0 << 0;
    QTest::newRow("blanks around") << " 7 " << point << true << 7.0 << 0;
    // 1e-310 is below the smallest normal double but still fits as a subnormal, so it reads as a
    // value, not an error.
    QTest::newRow("tiny underflows to a double") << "1e-310" << point << true << 1e-310 << 0;

    QTest::newRow("letter inside") << "12a3" << point << false << 0.0 << 2;
    QTest::newRow("letters only") << "abc" << point << false << 0.0 << 0;
    QTest::newRow("sign only") << "-" << point << false << 0.0 << 0;
    QTest::newRow("separator only") << "." << point << false << 0.0 << 0;
    // With a point as separator, a comma is not read as one, and the error starts at it, index 2.
    QTest::newRow("comma without that locale") << "12,5" << point << false << 0.0 << 2;
    // An exponent mark with no digits after it puts the error at the mark itself, index 1, rather
    // than at the end of the text.
    QTest::newRow("exponent without digits") << "1e" << point << false << 0.0 << 1;
    QTest::newRow("exponent sign without digits") << "1e+" << point << false << 0.0 << 1;
    // The second separator, at index 3, is where reading stops.
    QTest::newRow("two separators") << "1.2.3" << point << false << 0.0 << 3;
    QTest::newRow("blank inside") << "1 2" << point << false << 0.0 << 2;
    QTest::newRow("two signs") << "--1" << point << false << 0.0 << 0;
    QTest::newRow("error after leading blanks") << "  x1" << point << false << 0.0 << 2;
    // Overflow fails with errorStart 0, the start of the whole number, not at the exponent.
    QTest::newRow("too large") << "1e999" << point << false << 0.0 << 0;
    // Digit characters outside ASCII are rejected at the first one, index 0.
    QTest::newRow("other digits") << QString::fromUtf8("\u0661\u0662") << point << false << 0.0
                                  << 0;
}

void tst_NumberText::read()
{
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QFETCH(bool, ok);
    QFETCH(double, value);
    QFETCH(int, errorStart);

    const TNumberText number = ReadNumberText(text, separator);
    QCOMPARE(number.ok, ok);
    // Value is meaningful only on success and errorStart only on failure; errorStart is compared
    // as qsizetype.
    if (ok)
        QCOMPARE(number.value, value);
    else
        QCOMPARE(number.errorStart, qsizetype(errorStart));
}

QTEST_GUILESS_MAIN(tst_NumberText)
#include "tst_NumberText.moc"
