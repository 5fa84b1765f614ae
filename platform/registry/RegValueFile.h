#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// Registry value kinds this store gives names to; any other 32-bit kind is
// kept as it is through hex(K).
constexpr quint32 REG_NONE = 0;
constexpr quint32 REG_SZ = 1;
constexpr quint32 REG_BINARY = 3;
constexpr quint32 REG_DWORD = 4;

// One named value: its kind and its raw bytes. A REG_SZ holds its text as
// UTF-16 code units, least significant byte first, ending in a zero unit, so
// that its size is the size the registry would report.
struct TRegValue
{
    QString Name;
    quint32 Kind = REG_NONE;
    QByteArray Data;

    friend bool operator==(const TRegValue &, const TRegValue &) = default;
};

// The content of one values.reg: its lines in order. Reading never fails; a
// line that is not a value is kept as it stands, so that a rewrite leaves an
// operator's comments and mistakes where they were.
class TRegValueFile
{
public:
    // A bigger values file is refused whole: no key holds that much.
    static constexpr qsizetype MaxFileSize = 4 * 1024 * 1024;

    struct Line
    {
        QByteArray Text; // without the line end
        std::optional<QString> Name; // whenever the line starts with a quoted name
        std::optional<TRegValue> Value; // only when the whole line parses
    };

    // Splits at "\n"; a "\r" before it and a UTF-8 byte order mark at the start
    // are dropped.
    static TRegValueFile Parse(QByteArrayView bytes);

    const QList<Line> &Lines() const { return FLines; }

    // The value of that name, or nullptr. When several lines name it (a
    // hand-edited file), the last one counts, and when that one does not parse
    // the value is unreadable.
    const TRegValue *Find(const QString &name) const;

    // Creates or replaces the value at its first line; later lines of the same
    // name go, so the file holds it once.
    void Set(const TRegValue &value);

    QByteArray Serialize() const;

private:
    QList<Line> FLines;
};

// Whether a value name can be written on one line and read back as it was.
bool IsValidValueName(const QString &name);

// One value line without its line end; nullopt unless the whole line parses.
std::optional<TRegValue> ParseValueLine(QByteArrayView line);

// The line that ParseValueLine reads back as the same value. The name must
// satisfy IsValidValueName.
QByteArray FormatValueLine(const TRegValue &value);
