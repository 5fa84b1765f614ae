#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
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

// The content of one values.reg. Reading never fails; a line that is not a
// value is kept as it stands, so that a rewrite leaves an operator's comments
// and mistakes where they were. Names match without regard to letter case.
//
// The file is held as its bytes plus one small record for each line that
// names a value; lines are parsed only when looked up. So a file of millions
// of blank or odd lines costs little more memory than its own size.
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

    // Splits at "\n"; a "\r" before it and a UTF-8 byte order mark at the
    // start are dropped.
    static TRegValueFile Parse(QByteArray bytes);

    // Every line in order, parsed; for tests and tools, not for the store.
    QList<Line> Lines() const;

    // The value of that name, or nothing. When several lines name it (a
    // hand-edited file), the last one counts, and when that one does not
    // parse the value is unreadable.
    std::optional<TRegValue> Find(const QString &name) const;

    // Creates or replaces the value at the first line of its name, which keeps
    // the case it was written with; later lines of the same name go, so the
    // file holds it once.
    void Set(const TRegValue &value);

    QByteArray Serialize() const;

private:
    struct Named
    {
        quint32 Start; // offset of the line in FBytes; FBytes.size() for an added line
        quint32 Hash; // of the case-folded name
        qint32 Text; // -1: the line as read; -2: removed; else an index into FTexts
    };

    void Index();
    QByteArrayView LineAt(const Named &named) const;
    qsizetype FindIndex(const QByteArray &folded) const;
    void ForEachCurrentLine(const std::function<void(QByteArrayView)> &f) const;

    QByteArray FBytes; // without a leading byte order mark
    QList<Named> FNamed; // in file order, lines added at the end last
    QList<QByteArray> FTexts; // lines written by Set
};

// Whether a value name can be written on one line and read back as it was.
bool IsValidValueName(const QString &name);

// One value line without its line end; nullopt unless the whole line parses.
std::optional<TRegValue> ParseValueLine(QByteArrayView line);

// The line that ParseValueLine reads back as the same value. The name must
// satisfy IsValidValueName.
QByteArray FormatValueLine(const TRegValue &value);
