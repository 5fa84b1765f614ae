// The values.reg reader and writer on byte buffers, without the disk.

#include "RegValueFile.h"

#include <QTest>

#include <string_view>

using namespace std::literals;

namespace {

// QByteArray built from a plain char pointer stops at the first NUL, so rows that need embedded
// NULs pass a string_view literal (the sv suffix), whose size counts every byte.
QByteArray Bytes(std::string_view bytes)
{
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Turns a spaced hex listing into bytes by dropping the blanks before decoding, e.g. "01 00" gives
// the two bytes 0x01 0x00.
QByteArray Hex(const char *spaced)
{
    return QByteArray::fromHex(QByteArray(spaced).replace(' ', ""));
}

// Encodes text as little-endian UTF-16, low byte first, plus a two-byte zero terminator, e.g. "a"
// gives 61 00 00 00 and the empty string gives just 00 00. It works on UTF-16 code units, so a
// character outside the basic plane becomes its two surrogates.
QByteArray Utf16z(const QString &text)
{
    QByteArray out;
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out + QByteArray(2, '\0');
}

} // namespace

// QtTest runs each slot in turn; a slot with a _data twin runs once per row added there, fetching
// that row's columns by name.
class tst_RegValueFile : public QObject
{
    Q_OBJECT

private slots:
    void parseValueLine_data();
    void parseValueLine();
    void formatValueLine_data();
    void formatValueLine();
    void validNames_data();
    void validNames();
    void handEditedFile();
    void lastLineOfANameCounts_data();
    void lastLineOfANameCounts();
    void setKeepsPositionAndOtherLines();
    void setReplacesUnparseableLineOfTheName();
    void hostileBytes_data();
    void hostileBytes();
    void rewriteKeepsEveryLine_data();
    void rewriteKeepsEveryLine();
};

// The kind column holds the numbers the parser is expected to give: 1 for quoted strings, 3 for
// hex lists, 4 for dwords, or whatever hex(N) names.
void tst_RegValueFile::parseValueLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("kind");
    QTest::addColumn<QByteArray>("data");

    const QByteArray none;
    // Failing rows still fill every column, because QtTest needs a value per column;
    // parseValueLine returns before it fetches them.
    auto bad = [&](const char *tag, const QByteArray &line) {
        QTest::newRow(tag) << line << false << QString() << 0u << none;
    };

    // A dword is written most significant digit first but stored little-endian, so 00000001
    // becomes 01 00 00 00.
    QTest::newRow("dword") << QByteArray(R"("MountType"=dword:00000001)") << true << "MountType"
                           << 4u << Hex("01 00 00 00");
    QTest::newRow("dword all bits")
        << QByteArray(R"("X"=dword:fffffffe)") << true << "X" << 4u << Hex("fe ff ff ff");
    QTest::newRow("dword upper case")
        << QByteArray(R"("X"=DWORD:0000000A)") << true << "X" << 4u << Hex("0a 00 00 00");
    // Fewer than eight digits are zero-padded on the left; more than eight fail even when the
    // extras are leading zeros.
    QTest::newRow("dword short form")
        << QByteArray(R"("X"=dword:a)") << true << "X" << 4u << Hex("0a 00 00 00");
    bad("dword nine digits", R"("X"=dword:000000001)");
    bad("dword no digits", R"("X"=dword:)");
    bad("dword not hex", R"("X"=dword:0000000g)");
    bad("dword negative", R"("X"=dword:-1)");
    QTest::newRow("binary") << QByteArray(R"("Azimuth"=hex:00,00,00,00,00,80,66,40)") << true
                            << "Azimuth" << 3u << Hex("00 00 00 00 00 80 66 40");
    QTest::newRow("binary upper-case digits")
        << QByteArray(R"("A"=hex:AB,cD)") << true << "A" << 3u << Hex("ab cd");
    // An empty list is valid binary data, yet a trailing comma or a continuation backslash makes
    // the line fail.
    QTest::newRow("binary empty") << QByteArray(R"("A"=hex:)") << true << "A" << 3u << QByteArray();
    QTest::newRow("binary blanks around commas")
        << QByteArray("\"A\"=hex: 01 ,\t02, 03 ") << true << "A" << 3u << Hex("01 02 03");
    bad("binary trailing comma", R"("A"=hex:01,02,)");
    bad("binary continued on the next line", R"("A"=hex:01,02,\)");
    bad("binary one digit", R"("A"=hex:1,02)");
    bad("binary three digits", R"("A"=hex:012)");
    bad("binary missing comma", R"("A"=hex:01 02)");
    bad("binary not hex", R"("A"=hex:0x)");
    // hex(N) sets the kind to N and takes data of any length, even one that does not match the
    // kind's usual size.
    QTest::newRow("any kind, short dword")
        << QByteArray(R"("MountType"=hex(4):01,00)") << true << "MountType" << 4u << Hex("01 00");
    QTest::newRow("any kind, binary")
        << QByteArray(R"("A"=hex(3):01)") << true << "A" << 3u << Hex("01");
    QTest::newRow("any kind, none")
        << QByteArray(R"("A"=hex(0):)") << true << "A" << 0u << QByteArray();
    // The kind must fit 32 bits: ffffffff is accepted and one more is rejected.
    QTest::newRow("any kind, highest")
        << QByteArray(R"("A"=hex(ffffffff):00)") << true << "A" << 0xFFFFFFFFu << Hex("00");
    bad("any kind, too big", R"("A"=hex(100000000):00)");
    bad("any kind, no number", R"("A"=hex():00)");
    bad("any kind, unclosed", R"("A"=hex(4:00)");
    bad("any kind, no colon", R"("A"=hex(4)00)");
    QTest::newRow("string") << QByteArray(R"("S"="text")") << true << "S" << 1u << Utf16z("text");
    QTest::newRow("string empty") << QByteArray(R"("S"="")") << true << "S" << 1u << Utf16z("");
    // Only backslash and quote can be escaped; any other escape fails the line.
    QTest::newRow("string escapes")
        << QByteArray(R"("S"="a\\b\"c")") << true << "S" << 1u << Utf16z(R"(a\b"c)");
    // The literal is split so that the C is not read as a further digit of the \xB0 escape.
    QTest::newRow("string non-ASCII") << QByteArray("\"S\"=\"\xC2\xB0"
                                                    "C\"")
                                      << true << "S" << 1u << Utf16z(QStringLiteral("\u00B0C"));
    bad("string unknown escape", R"("S"="a\nb")");
    bad("string unterminated", R"("S"="abc)");
    bad("string ends in a backslash", R"("S"="abc\)");
    bad("string invalid UTF-8", "\"S\"=\"\xC3\x28\"");
    QTest::newRow("name escapes") << QByteArray(R"("Na\"me\\x"=dword:00000002)") << true
                                  << R"(Na"me\x)" << 4u << Hex("02 00 00 00");
    // The name runs to its closing quote, so blanks and '=' inside it belong to the name.
    QTest::newRow("name with blanks and '='")
        << QByteArray(R"("Talpix Net = 1"=dword:00000000)") << true << "Talpix Net = 1" << 4u
        << Hex("00 00 00 00");
    // @ stands for the value with the empty name.
    QTest::newRow("default value")
        << QByteArray(R"(@=dword:00000003)") << true << "" << 4u << Hex("03 00 00 00");
    QTest::newRow("blanks around the parts")
        << QByteArray("  \"A\"\t= dword:00000001 \t") << true << "A" << 4u << Hex("01 00 00 00");
    bad("name unterminated", R"("Azimuth=hex:00)");
    bad("name unknown escape", R"("A\zimuth"=hex:00)");
    bad("name invalid UTF-8", "\"\xFF\xFE\"=dword:00000001");
    bad("name holds NUL", Bytes("\"A\0B\"=dword:00000001"sv));
    bad("name unquoted", "Azimuth=hex:00");
    bad("no '='", R"("A" dword:00000001)");
    bad("no data", R"("A"=)");
    bad("unknown data kind", R"("A"=qword:0000000000000001)");
    bad("delete marker", R"("A"=-)");
    // Anything after the data fails the line, a trailing comment included.
    bad("trailing text", R"("A"=dword:00000001 ; one)");
    bad("comment", "; \"A\"=dword:00000001");
    bad("key header", "[HKEY_CURRENT_USER\\SOFTWARE]");
    bad("blank", "   ");
    bad("empty", "");
}

void tst_RegValueFile::parseValueLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, parses);

    const auto value = ParseValueLine(line);
    QCOMPARE(value.has_value(), parses);
    if (!parses)
        return;
    QFETCH(QString, name);
    QFETCH(uint, kind);
    QFETCH(QByteArray, data);
    QCOMPARE(value->Name, name);
    QCOMPARE(value->Kind, quint32(kind));
    // Comparing hex listings rather than raw bytes makes a failure print readable data.
    QCOMPARE(value->Data.toHex(' '), data.toHex(' '));
}

void tst_RegValueFile::formatValueLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("kind");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("double") << "Azimuth" << 3u << Hex("00 00 00 00 00 80 66 40")
                            << QByteArray(R"("Azimuth"=hex:00,00,00,00,00,80,66,40)");
    QTest::newRow("dword") << "MountType" << 4u << Hex("01 00 00 00")
                           << QByteArray(R"("MountType"=dword:00000001)");
    // The four little-endian bytes are printed most significant first: 0a 00 00 80 becomes
    // 8000000a.
    QTest::newRow("dword, high byte last")
        << "X" << 4u << Hex("0a 00 00 80") << QByteArray(R"("X"=dword:8000000a)");
    // A dword whose data is not four bytes cannot use the dword form, so it falls back to hex(4).
    QTest::newRow("dword of two bytes")
        << "X" << 4u << Hex("01 00") << QByteArray(R"("X"=hex(4):01,00)");
    QTest::newRow("dword of eight bytes") << "X" << 4u << Hex("01 00 00 00 00 00 00 00")
                                          << QByteArray(R"("X"=hex(4):01,00,00,00,00,00,00,00)");
    QTest::newRow("empty binary") << "X" << 3u << QByteArray() << QByteArray(R"("X"=hex:)");
    QTest::newRow("string") << "S" << 1u << Utf16z("a\\b\"c") << QByteArray(R"("S"="a\\b\"c")");
    // A string goes to hex(1) whenever the quoted form could not carry it exactly: an inner NUL,
    // an odd size, a missing terminator, a line break or a lone surrogate.
    QTest::newRow("string, inner NUL") << "S" << 1u << Hex("61 00 00 00 62 00 00 00")
                                       << QByteArray(R"("S"=hex(1):61,00,00,00,62,00,00,00)");
    QTest::newRow("string, odd size")
        << "S" << 1u << Hex("61 00 00") << QByteArray(R"("S"=hex(1):61,00,00)");
    QTest::newRow("string, no terminator")
        << "S" << 1u << Hex("61 00") << QByteArray(R"("S"=hex(1):61,00)");
    QTest::newRow("string, line break")
        << "S" << 1u << Hex("0a 00 00 00") << QByteArray(R"("S"=hex(1):0a,00,00,00)");
    QTest::newRow("string, lone surrogate")
        << "S" << 1u << Hex("00 d8 00 00") << QByteArray(R"("S"=hex(1):00,d8,00,00)");
    QTest::newRow("other kind") << "M" << 7u << Hex("41 00 00 00")
                                << QByteArray(R"("M"=hex(7):41,00,00,00)");
    QTest::newRow("escaped name") << R"(a"b\c)" << 4u << Hex("02 00 00 00")
                                  << QByteArray(R"("a\"b\\c"=dword:00000002)");
    // The empty name is written as @, the form the parser reads back as the default value.
    QTest::newRow("default value")
        << "" << 4u << Hex("02 00 00 00") << QByteArray("@=dword:00000002");
    QTest::newRow("non-ASCII name")
        << QStringLiteral("Höhe") << 3u << Hex("00") << QByteArray("\"H\xC3\xB6he\"=hex:00");
    // Inside the quotes these bytes are part of the name, not a byte order mark at the start of
    // the file.
    QTest::newRow("name starting with U+FEFF") << QStringLiteral("\uFEFFA") << 3u << Hex("00")
                                               << QByteArray("\"\xEF\xBB\xBF"
                                                             "A\"=hex:00");
}

// Each value is written in the one form that reads back as the same value.
void tst_RegValueFile::formatValueLine()
{
    QFETCH(QString, name);
    QFETCH(uint, kind);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, line);

    const TRegValue value { name, kind, data };
    QCOMPARE(FormatValueLine(value), line);
    // Each formatted line must parse back to the very name, kind and data it came from.
    const auto back = ParseValueLine(line);
    QVERIFY(back.has_value());
    QCOMPARE(back->Name, name);
    QCOMPARE(back->Kind, quint32(kind));
    QCOMPARE(back->Data.toHex(' '), data.toHex(' '));
}

void tst_RegValueFile::validNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << "ElevationMaximum" << true;
    QTest::newRow("empty: the default value") << "" << true;
    QTest::newRow("quote and backslash") << R"(a"b\c)" << true;
    // Line breaks are refused because they would split the value's line in two; quotes and
    // backslashes are allowed since the writer escapes them.
    QTest::newRow("line feed") << "a\nb" << false;
    QTest::newRow("carriage return") << "a\rb" << false;
    // Built from a QChar so the string holds one NUL character; a "" literal would give an empty
    // string.
    QTest::newRow("NUL") << QString(QChar(u'\0')) << false;
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << false;
}

void tst_RegValueFile::validNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(IsValidValueName(name), valid);
}

// The kind of file an operator leaves after editing it by hand on another system.
void tst_RegValueFile::handEditedFile()
{
    // Starts with a UTF-8 byte order mark and uses CRLF ends, and it mixes comments, a blank line,
    // garbage, a value of the wrong size and a line cut short inside its name.
    const QByteArray bytes = "\xEF\xBB\xBF; settings of the mount\r\n"
                             "\r\n"
                             "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\r\n"
                             "   ; indented comment\r\n"
                             "this line is garbage\r\n"
                             "\"Elevation\"=hex:00,00,00,00,00,00,34\r\n"
                             "\"Eleva\r\n"
                             "\"MountType\"=dword:00000001\r\n"
                             "\"Quote\\\"d\"=\"C:\\\\Stations\\\\Talpix\"\r\n"
                             "\"Latitude\"=hex:00,00,00,00,00,00,49,40"; // no line end at the end

    const TRegValueFile file = TRegValueFile::Parse(bytes);
    // Ten lines: the mark and the CRs are not lines of their own, and the last line counts though
    // it has no line end.
    QCOMPARE(file.Lines().size(), 10);
    // The stored text of the first line has neither the byte order mark nor the CR.
    QCOMPARE(file.Lines()[0].Text, QByteArray("; settings of the mount"));

    const auto azimuth = file.Find(QStringLiteral("Azimuth"));
    QVERIFY(azimuth);
    QCOMPARE(azimuth->Data, Hex("00 00 00 00 00 80 66 40"));
    const auto mountType = file.Find(QStringLiteral("MountType"));
    QVERIFY(mountType);
    QCOMPARE(mountType->Kind, REG_DWORD);
    QCOMPARE(mountType->Data, Hex("01 00 00 00"));
    const auto quoted = file.Find(QStringLiteral("Quote\"d"));
    QVERIFY(quoted);
    // Find returns the decoded value: escapes resolved and the text stored as UTF-16 with its
    // terminator.
    QCOMPARE(quoted->Data, Utf16z(R"(C:\Stations\Talpix)"));
    const auto latitude = file.Find(QStringLiteral("Latitude"));
    QVERIFY(latitude);
    QCOMPARE(latitude->Data, Hex("00 00 00 00 00 00 49 40"));

    // Seven bytes of hex is a value of its own, only the wrong size; the
    // truncated line names nothing.
    const auto elevation = file.Find(QStringLiteral("Elevation"));
    QVERIFY(elevation);
    QCOMPARE(elevation->Data.size(), 7);
    QVERIFY(!file.Find(QStringLiteral("Eleva")));
    QVERIFY(!file.Find(QStringLiteral("this line is garbage")));

    // Written back, every line stands as it was, with plain line ends.
    QCOMPARE(file.Serialize(), QByteArray(bytes).remove(0, 3).replace("\r\n", "\n") + '\n');
}

// When a name has several lines, the last one decides: a failing last line hides an earlier good
// one. An empty expected column means Find must give nothing, so no row can expect empty data.
void tst_RegValueFile::lastLineOfANameCounts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected"); // empty: unreadable

    QTest::newRow("good then good") << QByteArray("\"A\"=hex:01\n\"A\"=hex:02\n") << Hex("02");
    QTest::newRow("good then unparseable")
        << QByteArray("\"A\"=hex:01\n\"A\"=hex:zz\n") << QByteArray();
    QTest::newRow("unparseable then good")
        << QByteArray("\"A\"=hex:zz\n\"A\"=hex:02\n") << Hex("02");
    QTest::newRow("only unparseable") << QByteArray("\"A\"=dword:xyz\n") << QByteArray();
    QTest::newRow("unparseable of another name")
        << QByteArray("\"A\"=hex:01\n\"B\"=hex:zz\n") << Hex("01");
}

void tst_RegValueFile::lastLineOfANameCounts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);

    const TRegValueFile file = TRegValueFile::Parse(bytes);
    const auto value = file.Find(QStringLiteral("A"));
    if (expected.isEmpty()) {
        QVERIFY(!value);
    } else {
        QVERIFY(value);
        QCOMPARE(value->Data, expected);
    }
}

void tst_RegValueFile::setKeepsPositionAndOtherLines()
{
    TRegValueFile file = TRegValueFile::Parse("; kept\n"
                                              "\"A\"=dword:00000001\n"
                                              "junk\n"
                                              "\"B\"=hex:01\n"
                                              "\"A\"=dword:00000002\n"
                                              "\n"
                                              "\"C\"=\"text\"\n");
    // A had two lines and changes kind from dword to binary; D is new; B changes kind in place.
    file.Set(TRegValue { QStringLiteral("A"), REG_BINARY, Hex("00 00 00 00 00 80 66 40") });
    file.Set(TRegValue { QStringLiteral("D"), REG_DWORD, Hex("07 00 00 00") });
    file.Set(TRegValue { QStringLiteral("B"), REG_DWORD, Hex("08 00 00 00") });

    // One line of A remains, where its first line stood, and the other is gone. B is rewritten
    // where it was, D is appended at the end, and comments, junk and blank lines stay untouched.
    QCOMPARE(file.Serialize(),
        QByteArray("; kept\n"
                   "\"A\"=hex:00,00,00,00,00,80,66,40\n"
                   "junk\n"
                   "\"B\"=dword:00000008\n"
                   "\n"
                   "\"C\"=\"text\"\n"
                   "\"D\"=dword:00000007\n"));
    const auto a = file.Find(QStringLiteral("A"));
    QVERIFY(a);
    QCOMPARE(a->Kind, REG_BINARY);
}

void tst_RegValueFile::setReplacesUnparseableLineOfTheName()
{
    // The failing line still carries the name A, so Set rewrites that line in place rather than
    // adding a new one.
    TRegValueFile file = TRegValueFile::Parse("\"A\"=hex:zz\n\"B\"=hex:01\n");
    QVERIFY(!file.Find(QStringLiteral("A")));
    file.Set(TRegValue { QStringLiteral("A"), REG_DWORD, Hex("01 00 00 00") });
    QCOMPARE(file.Serialize(), QByteArray("\"A\"=dword:00000001\n\"B\"=hex:01\n"));
    QVERIFY(file.Find(QStringLiteral("A")));
}

void tst_RegValueFile::hostileBytes_data()
{
    QTest::addColumn<QByteArray>("junk");

    QTest::newRow("NUL bytes") << Bytes("\0\0\"A\0\"=\0hex:00\0"sv);
    QTest::newRow("invalid UTF-8")
        << QByteArray("\xC0\xAF\xED\xA0\x80\xF8\x88\x80\x80\x80\"\xFF\"=hex:01");
    // The large rows check that size alone does not disturb the neighbouring lines: a 2 MiB line,
    // a hex list of 500001 bytes and a name of 1 MiB of backslashes.
    QTest::newRow("huge line") << QByteArray(2 * 1024 * 1024, 'x');
    QTest::newRow("huge hex list") << "\"Huge\"=hex:" + QByteArray("ab,").repeated(500000) + "ab";
    QTest::newRow("huge quoted name") << '"' + QByteArray(1024 * 1024, '\\') + '"';
    QTest::newRow("lone carriage returns") << QByteArray("\r\r\"A\"=hex:01\r\r");
    QTest::newRow("only a byte order mark") << QByteArray("\xEF\xBB\xBF");
    QTest::newRow("truncated dword") << QByteArray("\"MountType\"=dwo");
}

// Whatever sits between them, the good lines around it still read.
void tst_RegValueFile::hostileBytes()
{
    QFETCH(QByteArray, junk);

    // The junk sits between two line ends, so it cannot join the lines of Before or After unless
    // it holds line breaks of its own.
    const QByteArray bytes = "\"Before\"=dword:00000001\n" + junk + "\n\"After\"=hex:02\n";
    const TRegValueFile file = TRegValueFile::Parse(bytes);
    const auto before = file.Find(QStringLiteral("Before"));
    const auto after = file.Find(QStringLiteral("After"));
    QVERIFY(before);
    QVERIFY(after);
    QCOMPARE(before->Data, Hex("01 00 00 00"));
    QCOMPARE(after->Data, Hex("02"));
    // A second round through Serialize and Parse must give the same number of lines, whatever the
    // junk held.
    QCOMPARE(TRegValueFile::Parse(file.Serialize()).Lines().size(), file.Lines().size());
}

void tst_RegValueFile::rewriteKeepsEveryLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Only one CR before the line end and only one byte order mark at the start are removed, so a
    // second CR or a second mark stays in the line and leaves A unreadable.
    QTest::addColumn<bool>("readable"); // the value "A"

    QTest::newRow("plain") << QByteArray("\"A\"=hex:01\n") << true;
    QTest::newRow("CRLF") << QByteArray("\"A\"=hex:01\r\n") << true;
    QTest::newRow("two CRs before the LF") << QByteArray("\"A\"=hex:01\r\r\n") << false;
    QTest::newRow("CR at the end of the file") << QByteArray("\"A\"=hex:01\r") << true;
    QTest::newRow("two CRs at the end of the file") << QByteArray("\"A\"=hex:01\r\r") << false;
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF\"A\"=hex:01\n") << true;
    QTest::newRow("two byte order marks")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF\"A\"=hex:01\n") << false;
    QTest::newRow("no line end") << QByteArray("\"A\"=hex:01") << true;
}

// Written back, a file reads exactly as before: the same lines, the same
// values, and a line that did not parse still does not.
void tst_RegValueFile::rewriteKeepsEveryLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);

    // Parsing the serialized output must give the same text on every line, so a line that failed
    // before must still fail after.
    const TRegValueFile before = TRegValueFile::Parse(bytes);
    const TRegValueFile after = TRegValueFile::Parse(before.Serialize());
    QCOMPARE(after.Lines().size(), before.Lines().size());
    for (qsizetype i = 0; i < before.Lines().size(); ++i)
        QCOMPARE(after.Lines()[i].Text, before.Lines()[i].Text);
    QCOMPARE(before.Find(QStringLiteral("A")).has_value(), readable);
    QCOMPARE(after.Find(QStringLiteral("A")).has_value(), readable);
}

// Builds a main that runs the test object under a non-GUI application; the moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_RegValueFile)
#include "tst_regvaluefile.moc"
