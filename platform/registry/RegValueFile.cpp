/*
 * Reads, edits and writes back a text file of registry values, one `"name"=data` or `@=data` line
 * per value. Parse strips a leading UTF-8 byte order mark and indexes every line that names a
 * value by its byte offset and a hash of its case-folded name, leaving the bytes as read. Find and
 * Set use that index, checking hash matches against the folded name. Set keeps new text in FTexts
 * and points index entries at it (Text -1 is the line as read, -2 a removed line).
 * ForEachCurrentLine merges both for Lines and Serialize.
 */
#include "RegValueFile.h"

#include <QStringDecoder>

#include <functional>

namespace {

// Parse strips this from the start of the bytes, and Serialize writes it back only when the first
// line's own text begins with it.
constexpr QByteArrayView Utf8Bom("\xEF\xBB\xBF");

// Name set with no Value is a line that names a value whose data did not parse; neither set is a
// line that names no value.
struct ParsedLine
{
    std::optional<QString> Name;
    std::optional<TRegValue> Value;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict UTF-8: a byte sequence that is not valid text is no name and no
// string, rather than a name with replacement characters in it. An initial
// U+FEFF is part of the text here, not a byte order mark.
std::optional<QString> DecodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Callers find text that has no UTF-8 form by decoding this result and comparing it with the
// input.
QByteArray EncodeUtf8(const QString &text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    return encoder.encode(text);
}

// Take and TakeKeyword leave the position as it was when they fail, so ParseData can try one
// keyword after another. The other readers may have moved on, and their failure ends the line.
class Cursor
{
public:
    explicit Cursor(QByteArrayView text)
        : FText(text)
    { }

    bool AtEnd() const { return FPos >= FText.size(); }
    char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(FText[FPos]))
            ++FPos;
    }
    bool Take(char c)
    {
        if (AtEnd() || FText[FPos] != c)
            return false;
        ++FPos;
        return true;
    }
    // Keywords are matched without regard to case, as hand edits vary.
    bool TakeKeyword(QByteArrayView word)
    {
        // Only the input is lowered, so word must be given in lower case: "DWORD:" and "Dword:"
        // both match "dword:".
        if (FText.size() - FPos < word.size())
            return false;
        for (qsizetype i = 0; i < word.size(); ++i) {
            char c = FText[FPos + i];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            if (c != word[i])
                return false;
        }
        FPos += word.size();
        return true;
    }

    // A quoted string with \\ and \" as its only escapes; the bytes between
    // the quotes, unescaped.
    std::optional<QByteArray> TakeQuoted()
    {
        if (!Take('"'))
            return std::nullopt;
        // Most quoted text has no escapes: one copy of it, not a byte at a time.
        const QByteArrayView rest = FText.sliced(FPos);
        const qsizetype close = rest.indexOf('"');
        // A backslash before the first quote may escape that quote. For `"a\"b"` the text before
        // the first quote is `a\`, so the loop below reads it.
        if (close >= 0 && !rest.first(close).contains('\\')) {
            FPos += close + 1;
            return rest.first(close).toByteArray();
        }
        QByteArray out;
        out.reserve(rest.size());
        while (!AtEnd()) {
            const char c = FText[FPos++];
            if (c == '"')
                return out;
            if (c == '\\') {
                if (AtEnd())
                    return std::nullopt;
                const char escaped = FText[FPos++];
                if (escaped != '\\' && escaped != '"')
                    return std::nullopt;
                out.append(escaped);
            } else {
                out.append(c);
            }
        }
        // The line ended before a closing quote.
        return std::nullopt;
    }

    // One to eight hexadecimal digits as a 32-bit number.
    std::optional<quint32> TakeHexNumber()
    {
        quint32 value = 0;
        int digits = 0;
        while (!AtEnd() && HexDigit(FText[FPos]) >= 0) {
            // A ninth digit fails rather than dropping high bits: "FFFFFFFF" gives 0xFFFFFFFF,
            // "100000000" gives nothing.
            if (++digits > 8)
                return std::nullopt;
            value = (value << 4) | quint32(HexDigit(FText[FPos++]));
        }
        if (digits == 0)
            return std::nullopt;
        return value;
    }

    // "00,80,66,40": two digits a byte, commas between, blanks allowed around
    // them; nothing at all is no bytes.
    std::optional<QByteArray> TakeHexBytes()
    {
        QByteArray out;
        SkipBlanks();
        // "hex:" followed only by blanks is an empty value, the form AppendHexBytes writes for no
        // data.
        if (AtEnd())
            return out;
        for (;;) {
            // An odd digit, or a comma with nothing after it, fails: "00,8" and "00," are both
            // rejected.
            if (FText.size() - FPos < 2)
                return std::nullopt;
            const int high = HexDigit(FText[FPos]);
            const int low = HexDigit(FText[FPos + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            FPos += 2;
            out.append(char((high << 4) | low));
            SkipBlanks();
            if (AtEnd())
                return out;
            if (!Take(','))
                return std::nullopt;
            SkipBlanks();
        }
    }

private:
    QByteArrayView FText;
    qsizetype FPos = 0;
};

// Little-endian UTF-16 code units plus a two-byte terminator: "Ab" becomes 41 00 62 00 00 00.
QByteArray Utf16Bytes(const QString &text)
{
    QByteArray out;
    out.reserve((text.size() + 1) * 2);
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    out.append('\0');
    out.append('\0');
    return out;
}

// The text a REG_SZ holds, when it can be written back between quotes and read
// as the same bytes.
std::optional<QString> TextOf(const QByteArray &data)
{
    if (data.size() < 2 || data.size() % 2 != 0)
        return std::nullopt;
    // Six bytes give two units, and bytes 4 and 5 must then be the zero terminator.
    const qsizetype units = data.size() / 2 - 1;
    if (data[units * 2] != '\0' || data[units * 2 + 1] != '\0')
        return std::nullopt;
    QString text;
    text.reserve(units);
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = char16_t(quint8(data[i * 2]) | (quint8(data[i * 2 + 1]) << 8));
        // A zero, newline or carriage return inside the text could not stay on one quoted line, so
        // such data is written in hex form.
        if (unit == 0 || unit == u'\n' || unit == u'\r')
            return std::nullopt;
        text.append(QChar(unit));
    }
    if (DecodeUtf8(EncodeUtf8(text)) != text)
        return std::nullopt; // an unpaired surrogate has no UTF-8 form
    return text;
}

// Escapes exactly the two bytes that TakeQuoted unescapes, so the quoted bytes read back
// unchanged.
void AppendQuoted(QByteArray &out, const QByteArray &raw)
{
    out.append('"');
    for (const char c : raw) {
        if (c == '\\' || c == '"')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
}

// Lower-case pairs joined by commas with no blanks. Empty data appends nothing, and TakeHexBytes
// reads that as empty.
void AppendHexBytes(QByteArray &out, const QByteArray &data)
{
    static const char digits[] = "0123456789abcdef";
    out.reserve(out.size() + data.size() * 3);
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (i > 0)
            out.append(',');
        const quint8 b = quint8(data[i]);
        out.append(digits[b >> 4]);
        out.append(digits[b & 0x0F]);
    }
}

// The first token picks the kind. A quote gives REG_SZ, stored as UTF-16 with its terminator.
// "dword:" gives four little-endian bytes, "hex:" gives REG_BINARY, and "hex(k):" gives kind k
// with the bytes as written. Anything but blanks after the data rejects the whole value.
std::optional<TRegValue> ParseData(Cursor &c, const QString &name)
{
    TRegValue value;
    value.Name = name;
    if (c.Peek() == '"') {
        const auto raw = c.TakeQuoted();
        if (!raw)
            return std::nullopt;
        const auto text = DecodeUtf8(*raw);
        if (!text)
            return std::nullopt;
        value.Kind = REG_SZ;
        value.Data = Utf16Bytes(*text);
    } else if (c.TakeKeyword("dword:")) {
        const auto number = c.TakeHexNumber();
        if (!number)
            return std::nullopt;
        value.Kind = REG_DWORD;
        // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; ++i)
            value.Data.append(char((*number >> (8 * i)) & 0xFF));
    } else if (c.TakeKeyword("hex")) {
        value.Kind = REG_BINARY;
        if (c.Take('(')) {
            const auto kind = c.TakeHexNumber();
            if (!kind || !c.Take(')'))
                return std::nullopt;
            value.Kind = *kind;
        }
        if (!c.Take(':'))
            return std::nullopt;
        const auto bytes = c.TakeHexBytes();
        if (!bytes)
            return std::nullopt;
        value.Data = *bytes;
    } else {
        return std::nullopt;
    }
    c.SkipBlanks();
    if (!c.AtEnd())
        return std::nullopt;
    return value;
}

ParsedLine ParseLine(QByteArrayView line)
{
    ParsedLine result;
    Cursor c(line);
    c.SkipBlanks();
    if (c.Take('@')) {
        // A null QString; a quoted empty name also decodes to an empty name and folds to the same
        // key as "@".
        result.Name = QString(); // the key's default value
    } else {
        const auto raw = c.TakeQuoted();
        if (!raw)
            return result;
        auto name = DecodeUtf8(*raw);
        if (!name || !IsValidValueName(*name))
            return result;
        result.Name = std::move(name);
    }
    c.SkipBlanks();
    if (!c.Take('='))
        return result;
    c.SkipBlanks();
    // The name stays set even when the data fails, so Set can still find and replace a line whose
    // data does not parse.
    result.Value = ParseData(c, *result.Name);
    return result;
}

} // namespace

// Rejects characters that would break the line and text that does not survive a UTF-8 round trip,
// such as an unpaired surrogate.
bool IsValidValueName(const QString &name)
{
    for (const QChar ch : name) {
        if (ch == u'\0' || ch == u'\n' || ch == u'\r')
            return false;
    }
    return DecodeUtf8(EncodeUtf8(name)) == name;
}

std::optional<TRegValue> ParseValueLine(QByteArrayView line)
{
    return ParseLine(line).Value;
}

QByteArray FormatValueLine(const TRegValue &value)
{
    QByteArray out;
    if (value.Name.isEmpty())
        out.append('@');
    else
        AppendQuoted(out, EncodeUtf8(value.Name));
    out.append('=');
    // Reassembles the little-endian bytes and pads to eight digits: 01 00 00 00 becomes
    // dword:00000001. A DWORD of any other size falls through to the hex(kind) form.
    if (value.Kind == REG_DWORD && value.Data.size() == 4) {
        quint32 number = 0;
        for (int i = 3; i >= 0; --i)
            number = (number << 8) | quint8(value.Data[i]);
        out.append("dword:");
        out.append(QByteArray::number(number, 16).rightJustified(8, '0'));
    } else if (value.Kind == REG_BINARY) {
        out.append("hex:");
        AppendHexBytes(out, value.Data);
    } else if (const auto text = value.Kind == REG_SZ ? TextOf(value.Data) : std::nullopt) {
        AppendQuoted(out, EncodeUtf8(*text));
    } else {
        out.append("hex(");
        out.append(QByteArray::number(value.Kind, 16));
        out.append("):");
        AppendHexBytes(out, value.Data);
    }
    return out;
}

namespace {

// The name a line starts with, folded for comparison, as UTF-8 bytes. Simple
// case folding of ASCII is its lower case, which spares the decoding for the
// names that files actually hold.
std::optional<QByteArray> FoldedNameOf(QByteArrayView line)
{
    Cursor c(line);
    c.SkipBlanks();
    if (c.Take('@'))
        return QByteArray();
    auto raw = c.TakeQuoted();
    if (!raw)
        return std::nullopt;
    bool ascii = true;
    for (char &ch : *raw) {
        if (quint8(ch) >= 0x80) {
            ascii = false;
            break;
        }
        // The same characters IsValidValueName rejects, so this path refuses what the decoding
        // path would. Bytes already lowered before a non-ASCII byte do not matter, as folding
        // lowers them again.
        if (ch == '\0' || ch == '\r' || ch == '\n')
            return std::nullopt;
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
    }
    if (ascii)
        return std::move(*raw);
    const auto name = DecodeUtf8(*raw);
    if (!name || !IsValidValueName(*name))
        return std::nullopt;
    return EncodeUtf8(name->toCaseFolded());
}

QByteArray FoldedName(const QString &name)
{
    return EncodeUtf8(name.toCaseFolded());
}

// A fixed seed keeps hashes comparable across calls. Equal hashes are only candidates, and callers
// compare the folded names as well.
quint32 NameHash(QByteArrayView folded)
{
    return quint32(qHash(folded, 0x5EEDu));
}

// Calls f(start, line) for every line of bytes, as Parse splits them.
template<typename F> void ForEachLine(QByteArrayView bytes, F &&f)
{
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        QByteArrayView line = bytes.sliced(start, (end < 0 ? bytes.size() : end) - start);
        if (line.endsWith('\r'))
            line.chop(1);
        f(start, line);
        if (end < 0)
            break;
        start = end + 1;
    }
}

// A cheap test on the first non-blank byte: a quote or "@". Blank lines and any line starting
// otherwise are passed over.
bool MayNameAValue(QByteArrayView line)
{
    for (const char c : line) {
        if (!IsBlank(c))
            return c == '"' || c == '@';
    }
    return false;
}

} // namespace

TRegValueFile TRegValueFile::Parse(QByteArray bytes)
{
    TRegValueFile file;
    file.FBytes = std::move(bytes);
    // The BOM is removed before indexing, so every Start counts from the first byte after it.
    if (QByteArrayView(file.FBytes).startsWith(Utf8Bom))
        file.FBytes.remove(0, Utf8Bom.size());
    file.Index();
    return file;
}

// One record for each line that names a value, sized exactly, so that a file
// full of such lines does not double its index while reading it.
void TRegValueFile::Index()
{
    qsizetype candidates = 0;
    ForEachLine(FBytes, [&](qsizetype, QByteArrayView line) {
        if (MayNameAValue(line))
            ++candidates;
    });
    FNamed.reserve(candidates);
    ForEachLine(FBytes, [&](qsizetype start, QByteArrayView line) {
        if (!MayNameAValue(line))
            return;
        if (const auto folded = FoldedNameOf(line))
            FNamed.append(Named { quint32(start), NameHash(*folded), -1 });
    });
    // Candidates whose names do not fold are not indexed, so the unused space is given back.
    FNamed.squeeze();
}

// Replacement text is stored whole. A line as read is found again by scanning from Start to the
// next newline, dropping a final "\r" as ForEachLine does.
QByteArrayView TRegValueFile::LineAt(const Named &named) const
{
    if (named.Text >= 0)
        return FTexts[named.Text];
    const QByteArrayView bytes(FBytes);
    const qsizetype end = bytes.indexOf('\n', named.Start);
    QByteArrayView line = bytes.sliced(named.Start, (end < 0 ? bytes.size() : end) - named.Start);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

qsizetype TRegValueFile::FindIndex(const QByteArray &folded) const
{
    const quint32 hash = NameHash(folded);
    // Searching from the end makes the last of several lines with one name the one Find sees.
    // Removed entries are skipped.
    for (qsizetype i = FNamed.size() - 1; i >= 0; --i) {
        const Named &named = FNamed[i];
        if (named.Text == -2 || named.Hash != hash)
            continue;
        if (FoldedNameOf(LineAt(named)) == folded)
            return i;
    }
    return -1;
}

std::optional<TRegValue> TRegValueFile::Find(const QString &name) const
{
    const qsizetype i = FindIndex(FoldedName(name));
    if (i < 0)
        return std::nullopt;
    return ParseLine(LineAt(FNamed[i])).Value;
}

// The first matching line in file order is rewritten with the new data and keeps its own spelling
// of the name. Later duplicates are marked removed, so afterwards one line holds the name.
void TRegValueFile::Set(const TRegValue &value)
{
    const QByteArray folded = FoldedName(value.Name);
    const quint32 hash = NameHash(folded);
    bool placed = false;
    for (Named &named : FNamed) {
        if (named.Text == -2 || named.Hash != hash)
            continue;
        const QByteArrayView line = LineAt(named);
        if (FoldedNameOf(line) != folded)
            continue;
        if (placed) {
            named.Text = -2;
            continue;
        }
        TRegValue kept = value;
        // Set whenever FoldedNameOf found a name: both read the same quoted text and reject the
        // same characters.
        kept.Name = *ParseLine(line).Name; // the case it was first written with
        FTexts.append(FormatValueLine(kept));
        named.Text = qint32(FTexts.size() - 1);
        placed = true;
    }
    if (!placed) {
        FTexts.append(FormatValueLine(value));
        // A new value's Start is FBytes.size(), beyond any line's start. ForEachCurrentLine
        // therefore writes it after every line that was read.
        FNamed.append(Named { quint32(FBytes.size()), hash, qint32(FTexts.size() - 1) });
    }
}

// Walks the lines as they now stand: those read, with their replacements and
// without the removed ones, then those added.
void TRegValueFile::ForEachCurrentLine(const std::function<void(QByteArrayView)> &f) const
{
    // FNamed is ordered by Start, read lines first in file order and then added ones. So one
    // index, next, walks it in step with the lines, and lines not indexed pass through as they
    // are.
    qsizetype next = 0;
    ForEachLine(FBytes, [&](qsizetype start, QByteArrayView line) {
        if (next < FNamed.size() && FNamed[next].Start == quint32(start)) {
            const Named &named = FNamed[next++];
            if (named.Text != -2)
                f(LineAt(named));
            return;
        }
        f(line);
    });
    // What remains are the values Set added, in the order they were added.
    for (; next < FNamed.size(); ++next) {
        if (FNamed[next].Text != -2)
            f(LineAt(FNamed[next]));
    }
}

QList<TRegValueFile::Line> TRegValueFile::Lines() const
{
    QList<Line> lines;
    ForEachCurrentLine([&](QByteArrayView text) {
        ParsedLine parsed = ParseLine(text);
        lines.append(Line { text.toByteArray(), std::move(parsed.Name), std::move(parsed.Value) });
    });
    return lines;
}

// Each line is written so that Parse gives back exactly its text: a line that
// begins with a byte order mark or ends in "\r" gets the one that Parse drops.
QByteArray TRegValueFile::Serialize() const
{
    QByteArray out;
    out.reserve(FBytes.size() + 64 * FTexts.size() + 8);
    bool first = true;
    auto add = [&](QByteArrayView text) {
        if (first && text.startsWith(Utf8Bom))
            out.append(Utf8Bom);
        first = false;
        out.append(text);
        // ForEachLine chops one "\r", so a second one keeps it: text "x\r" is written as "x\r\r\n"
        // and reads back as "x\r". Every line, the last included, ends in "\n".
        if (text.endsWith('\r'))
            out.append('\r');
        out.append('\n');
    };
    ForEachCurrentLine(add);
    return out;
}
