#include "RegValueFile.h"

#include <QStringDecoder>

namespace {

constexpr QByteArrayView Utf8Bom("\xEF\xBB\xBF");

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

QByteArray EncodeUtf8(const QString &text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    return encoder.encode(text);
}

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
        QByteArray out;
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
        return std::nullopt;
    }

    // One to eight hexadecimal digits as a 32-bit number.
    std::optional<quint32> TakeHexNumber()
    {
        quint32 value = 0;
        int digits = 0;
        while (!AtEnd() && HexDigit(FText[FPos]) >= 0) {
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
        if (AtEnd())
            return out;
        for (;;) {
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
    const qsizetype units = data.size() / 2 - 1;
    if (data[units * 2] != '\0' || data[units * 2 + 1] != '\0')
        return std::nullopt;
    QString text;
    text.reserve(units);
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = char16_t(quint8(data[i * 2]) | (quint8(data[i * 2 + 1]) << 8));
        if (unit == 0 || unit == u'\n' || unit == u'\r')
            return std::nullopt;
        text.append(QChar(unit));
    }
    if (DecodeUtf8(EncodeUtf8(text)) != text)
        return std::nullopt; // an unpaired surrogate has no UTF-8 form
    return text;
}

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
    result.Value = ParseData(c, *result.Name);
    return result;
}

} // namespace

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

TRegValueFile TRegValueFile::Parse(QByteArrayView bytes)
{
    TRegValueFile file;
    if (bytes.startsWith(Utf8Bom))
        bytes = bytes.sliced(Utf8Bom.size());
    while (!bytes.isEmpty()) {
        qsizetype end = bytes.indexOf('\n');
        QByteArrayView line = end < 0 ? bytes : bytes.first(end);
        bytes = end < 0 ? QByteArrayView() : bytes.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        ParsedLine parsed = ParseLine(line);
        file.FLines.append(
            Line { line.toByteArray(), std::move(parsed.Name), std::move(parsed.Value) });
    }
    return file;
}

const TRegValue *TRegValueFile::Find(const QString &name) const
{
    for (qsizetype i = FLines.size() - 1; i >= 0; --i) {
        const Line &line = FLines[i];
        if (line.Name && *line.Name == name)
            return line.Value ? &*line.Value : nullptr;
    }
    return nullptr;
}

void TRegValueFile::Set(const TRegValue &value)
{
    Line replacement { FormatValueLine(value), value.Name, value };
    bool placed = false;
    for (qsizetype i = 0; i < FLines.size();) {
        if (FLines[i].Name && *FLines[i].Name == value.Name) {
            if (!placed) {
                FLines[i] = replacement;
                placed = true;
            } else {
                FLines.removeAt(i);
                continue;
            }
        }
        ++i;
    }
    if (!placed)
        FLines.append(std::move(replacement));
}

// Each line is written so that Parse gives back exactly its text: a line that
// begins with a byte order mark or ends in "\r" gets the one that Parse drops.
QByteArray TRegValueFile::Serialize() const
{
    QByteArray out;
    if (!FLines.isEmpty() && FLines.first().Text.startsWith(Utf8Bom))
        out.append(Utf8Bom);
    for (const Line &line : FLines) {
        out.append(line.Text);
        if (line.Text.endsWith('\r'))
            out.append('\r');
        out.append('\n');
    }
    return out;
}
