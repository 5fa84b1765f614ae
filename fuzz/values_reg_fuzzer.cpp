// Arbitrary bytes as a values.reg, parsed in memory: the parser must take
// anything, and what it answers must agree with a plain reading of its own
// lines.
//  - Every value line is written back by FormatValueLine as a line that reads
//    as the same value, and a whole file written back reads as the same lines.
//  - Find of a name is the last line of that name, compared without regard to
//    case, as a slow scan over Lines() finds it.
//  - The typed reads of the names the window loads follow the read rules.
//  - Set of a value makes it read back, leaves every other name as it was and
//    leaves one line of its name.
//
// The last bytes of an input choose the value to set and whether to pad the
// file to the size cap (FuzzedDataProvider takes numbers from the end); the
// bytes before them are the file. A padded input is a values file of the cap
// give or take a byte or two, so that files at and past the cap occur in
// every run without a corpus of 4 MiB files. Only inputs that big touch the
// disk: the cap is a rule of the store's reading and writing, which the
// parser in memory does not know, so each one is written once as a key's
// values file and read and written through TRegistry.

#include "RegValueFile.h"
#include "TRegistry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace {

// What the window loads, and the one value it saves without loading.
const QStringList WindowNames = {
    QStringLiteral("NoFlyStop"),
    QStringLiteral("NoFlyStart"),
    QStringLiteral("Azimuth"),
    QStringLiteral("Elevation"),
    QStringLiteral("MountType"),
    QStringLiteral("ElevationMaximum"),
    QStringLiteral("ElevationMinimum"),
    QStringLiteral("Longitude"),
    QStringLiteral("Latitude"),
    QStringLiteral("OpFreq"),
};

// Above this many lines the checks that walk every line for every name would
// take seconds under the sanitizers; such inputs get the checks that do not.
constexpr qsizetype MaxLinesForScans = 1 << 16;

using Line = TRegValueFile::Line;
using Value = std::optional<TRegValue>;

std::string HomeDir;
std::string ValuesPath; // of the key that padded inputs are written to
unsigned long AtCap = 0; // inputs of MaxFileSize - 1 or MaxFileSize bytes
unsigned long PastCap = 0;

void Require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "values.reg fuzzer: %s\n", what);
        std::abort();
    }
}

bool SameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The plain reading: the last line whose name matches, whatever it holds.
const Line *LastNamed(const QList<Line> &lines, const QString &name)
{
    const Line *last = nullptr;
    for (const Line &line : lines) {
        if (line.Name && SameName(*line.Name, name))
            last = &line;
    }
    return last;
}

// The name as the first line that has it writes it, or the name itself.
QString FirstNamed(const QList<Line> &lines, const QString &name)
{
    for (const Line &line : lines) {
        if (line.Name && SameName(*line.Name, name))
            return *line.Name;
    }
    return name;
}

Value ReferenceFind(const QList<Line> &lines, const QString &name)
{
    const Line *last = LastNamed(lines, name);
    return last ? last->Value : std::nullopt;
}

QString Failed(const QString &name)
{
    return QStringLiteral("Failed to get data for '%1'").arg(name);
}

QString Invalid(const QString &name)
{
    return QStringLiteral("Invalid data type for '%1'").arg(name);
}

QString Number(quint64 bits)
{
    return QStringLiteral("value %1").arg(bits, 16, 16, QLatin1Char('0'));
}

quint64 LittleEndian(const QByteArray &bytes)
{
    quint64 n = 0;
    for (qsizetype i = bytes.size() - 1; i >= 0; --i)
        n = (n << 8) | quint8(bytes[i]);
    return n;
}

// The read rules as the store documents them, on the value a name finds.
QString ExpectedFloat(const Value &v, const QString &name)
{
    if (!v || v->Data.size() > 8)
        return Failed(name);
    if (v->Kind != REG_BINARY || v->Data.size() != 8)
        return Invalid(name);
    return Number(LittleEndian(v->Data));
}

QString ExpectedInteger(const Value &v, const QString &name)
{
    if (!v || v->Data.size() > 4)
        return Failed(name);
    if (v->Kind != REG_DWORD)
        return Invalid(name);
    return Number(LittleEndian(v->Data)); // fewer than four bytes are the low ones
}

template<typename F> QString Outcome(F &&read)
{
    try {
        return Number(read());
    } catch (const ERegistryException &e) {
        return e.Message();
    }
}

QString FloatOutcome(const TRegValueFile &file, const QString &name)
{
    return Outcome([&] { return std::bit_cast<quint64>(TRegistry::FloatFromFile(file, name)); });
}

QString IntegerOutcome(const TRegValueFile &file, const QString &name)
{
    return Outcome([&] { return quint64(quint32(TRegistry::IntegerFromFile(file, name))); });
}

QList<QByteArray> Texts(const QList<Line> &lines)
{
    QList<QByteArray> texts;
    texts.reserve(lines.size());
    for (const Line &line : lines)
        texts.append(line.Text);
    return texts;
}

// The names to look up: those the window loads, and the names of the file's
// lines (up to most of them), each as written and upper- or lower-cased.
QStringList ProbeNames(const QList<Line> &lines, qsizetype most)
{
    QStringList names = WindowNames;
    QStringList seen;
    for (const Line &line : lines) {
        if (!line.Name || seen.contains(*line.Name))
            continue;
        seen.append(*line.Name);
        const QString other = seen.size() % 2 ? line.Name->toUpper() : line.Name->toLower();
        for (const QString &name : { *line.Name, other }) {
            if (!names.contains(name))
                names.append(name);
        }
        if (seen.size() >= most)
            break;
    }
    return names;
}

// What the last bytes of an input choose, read before the file so that the
// file is all the bytes before them.
struct Choices
{
    quint8 Shape = 0; // 0xF0 and above: pad to the cap (see Padded)
    quint8 NamePick = 0;
    quint8 KindPick = 0;
    QByteArray Data;
    quint32 Kind = 0;
};

Choices ReadChoices(FuzzedDataProvider &in)
{
    Choices c;
    c.Shape = in.ConsumeIntegral<quint8>();
    c.NamePick = in.ConsumeIntegral<quint8>();
    c.KindPick = in.ConsumeIntegral<quint8>();
    const int size = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < size; ++i)
        c.Data.append(char(in.ConsumeIntegral<quint8>()));
    if (c.KindPick % 5 == 4)
        c.Kind = in.ConsumeIntegral<quint32>();
    return c;
}

// A value of the kind and size chosen, under a name of the file or one the
// window loads, as written or in another case.
TRegValue PickValue(const Choices &c, const QList<Line> &lines)
{
    TRegValue value;
    QStringList fileNames;
    for (const Line &line : lines) {
        if (line.Name && fileNames.size() < 64)
            fileNames.append(*line.Name);
    }
    if ((c.NamePick & 1) && !fileNames.isEmpty())
        value.Name = fileNames[(c.NamePick >> 1) % fileNames.size()];
    else
        value.Name = WindowNames[(c.NamePick >> 1) % WindowNames.size()];
    if (c.NamePick & 0x80)
        value.Name = (c.NamePick & 0x40) ? value.Name.toUpper() : value.Name.toLower();
    if (!IsValidValueName(value.Name))
        value.Name = WindowNames.first();

    value.Data = c.Data;
    switch (c.KindPick % 5) {
    case 0:
        value.Kind = REG_DWORD;
        value.Data = value.Data.leftJustified(4, '\0', true);
        break;
    case 1:
        value.Kind = REG_BINARY;
        break;
    case 2: // a text: UTF-16 units ending in a zero unit
        value.Kind = REG_SZ;
        value.Data = value.Data.left(value.Data.size() & ~1) + QByteArray(2, '\0');
        break;
    case 3: // bytes that are no text of their own
        value.Kind = REG_SZ;
        break;
    default:
        value.Kind = c.Kind;
        break;
    }
    return value;
}

// Whether the input asks for its file to be padded to the cap. One in 1024
// of the inputs that ask get it, picked by a checksum of the whole input: a
// padded input costs tens of milliseconds and reaches code that the
// scheduler then favours, so a mutant of one should seldom be padded again.
// A reproducer still pads as it did, and the corpus inputs that pad make
// every run read files at and past the cap. Those inputs end their file part
// with a comment line ("; 668") chosen so that the checksum fits: an edited
// one must get such a line again, or run-fuzzers.sh reports that no file at or
// past the cap was read.
bool Padded(quint8 shape, QByteArrayView input)
{
    return shape >= 0xF0 && qChecksum(input) % 1024 == 0;
}

// The file padded with one long comment line to MaxFileSize - 1, MaxFileSize,
// + 1 or + 2 bytes; the input's own lines stay at the start or at the end.
QByteArray PadToTheCap(const QByteArray &bytes, quint8 shape)
{
    const qsizetype size = TRegValueFile::MaxFileSize - 1 + (shape & 0x03);
    if (bytes.size() + 2 > size)
        return bytes;
    QByteArray padded(size, 'x');
    if (shape & 0x08) {
        padded[0] = ';';
        padded[size - bytes.size() - 1] = '\n';
        std::copy(bytes.cbegin(), bytes.cend(), padded.end() - bytes.size());
    } else {
        std::copy(bytes.cbegin(), bytes.cend(), padded.begin());
        padded[bytes.size()] = '\n';
        padded[bytes.size() + 1] = ';';
    }
    return padded;
}

bool WriteWhole(const std::string &path, const QByteArray &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    return ::close(fd) == 0 && done == bytes.size();
}

// The store reads a values file of at most MaxFileSize bytes as the parser
// does and refuses a bigger one whole; it refuses a write that would make
// the file bigger than that, and makes any other.
void CheckTheCapOnDisk(const QByteArray &bytes, const TRegValueFile &file, const QString &name)
{
    const bool fits = bytes.size() <= TRegValueFile::MaxFileSize;
    ++(fits ? AtCap : PastCap);
    const QString key = QStringLiteral("\\Fuzz");
    Require(WriteWhole(ValuesPath, bytes), "cannot write the values file");

    TRegistry reg;
    Require(reg.OpenKey(key, false), "a key with a values file of any size opens");
    for (const QString &n : WindowNames) {
        const QString f = Outcome([&] { return std::bit_cast<quint64>(reg.ReadFloat(n)); });
        const QString i = Outcome([&] { return quint64(quint32(reg.ReadInteger(n))); });
        if (fits)
            Require(f == FloatOutcome(file, n) && i == IntegerOutcome(file, n),
                "the store reads a file within the cap differently from the parser");
        else
            Require(f == Failed(n) && i == Failed(n), "the store reads a file past the cap");
    }

    TRegValueFile expected = file;
    expected.Set(TRegValue { name, REG_DWORD, QByteArray("\x07\0\0\0", 4) });
    const bool fitsAfter = fits && expected.Serialize().size() <= TRegValueFile::MaxFileSize;
    bool written = true;
    try {
        reg.WriteInteger(name, 7);
    } catch (const ERegistryException &) {
        written = false;
    }
    Require(written == fitsAfter, "a write past the cap is made, or one within it refused");
    if (written)
        Require(reg.ReadInteger(name) == 7, "a written dword does not read back");
}

// Set on the parsed file: the value reads back under the name of the first
// line that had it, every other name reads as before, and the lines are the
// file's with that first line replaced and the later ones of its name gone.
// Without lines (a file of very many), what Find answers is checked alone.
void CheckSet(const TRegValueFile &file, const QList<Line> *lines, const QStringList &probes,
    const QList<Value> &before, const TRegValue &value)
{
    TRegValueFile after = file;
    after.Set(value);
    const TRegValueFile reread = TRegValueFile::Parse(after.Serialize());

    // Under the case of the first line of its name, which only the lines
    // tell; without them, in some case.
    for (const TRegValueFile *f : { &std::as_const(after), &reread }) {
        const Value found = f->Find(value.Name);
        Require(found && found->Kind == value.Kind && found->Data == value.Data
                && SameName(found->Name, value.Name),
            "a set value does not read back");
        Require(!lines || found->Name == FirstNamed(*lines, value.Name),
            "a set value reads back under another name");
    }
    // The names that have a line, each in one case: a name without one
    // cannot change but by the set's own line, which the lines below show,
    // and the file's answers do not depend on case, as checked before.
    QStringList checked;
    for (qsizetype i = 0; i < probes.size(); ++i) {
        const QString &name = probes[i];
        if (SameName(name, value.Name) || (lines && !LastNamed(*lines, name))
            || std::any_of(checked.cbegin(), checked.cend(),
                [&](const QString &c) { return SameName(c, name); }))
            continue;
        checked.append(name);
        Require(after.Find(name) == before[i], "a set changes another name");
    }
    if (!lines)
        return;

    QList<QByteArray> expected;
    bool placed = false;
    for (const Line &line : *lines) {
        if (!line.Name || !SameName(*line.Name, value.Name)) {
            expected.append(line.Text);
        } else if (!placed) {
            TRegValue kept = value;
            kept.Name = *line.Name; // the case it was first written with
            expected.append(FormatValueLine(kept));
            placed = true;
        }
    }
    if (!placed)
        expected.append(FormatValueLine(value));

    const QList<Line> now = reread.Lines();
    Require(Texts(now) == expected, "a set leaves other lines than the file's with its own");
    qsizetype named = 0;
    for (const Line &line : now)
        named += line.Name && SameName(*line.Name, value.Name) ? 1 : 0;
    Require(named == 1, "a set leaves more or less than one line of its name");
}

void RemoveHome()
{
    if (!HomeDir.empty())
        ::nftw(
            HomeDir.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
}

void Report()
{
    std::fprintf(stderr,
        "values.reg fuzzer: %lu inputs at the size cap or a byte under, %lu past it\n", AtCap,
        PastCap);
    RemoveHome();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A private home whose hive only padded inputs ever use, in memory where
    // there is memory to have.
    const char *tmp = std::getenv("TMPDIR");
    const std::string base
        = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = base + "/values-reg-fuzz-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot create a temporary home");
    HomeDir = pattern;
    std::atexit(Report);
    ::setenv("HOME", HomeDir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (HomeDir + "/config").c_str(), 1);
    TRegistry reg;
    Require(reg.OpenKey(QStringLiteral("\\Fuzz"), true), "cannot create the key");
    ValuesPath = (TRegistry::HiveRoot() + QStringLiteral("/Fuzz/values.reg")).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const Choices choices = ReadChoices(in);
    const QByteArray bytes = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    // Its lines are those of the file unpadded, which other inputs check.
    if (Padded(choices.Shape, QByteArrayView(data, qsizetype(size)))) {
        const QByteArray padded = PadToTheCap(bytes, choices.Shape);
        CheckTheCapOnDisk(
            padded, TRegValueFile::Parse(padded), PickValue(choices, QList<Line>()).Name);
        return 0;
    }

    const TRegValueFile file = TRegValueFile::Parse(bytes);
    std::optional<QList<Line>> lines;
    QStringList probes = WindowNames;
    QList<Value> found; // what Find answers for each of the probes
    if (bytes.count('\n') < MaxLinesForScans) {
        lines = file.Lines();
        for (const Line &line : *lines) {
            if (!line.Value)
                continue;
            Require(line.Name && *line.Name == line.Value->Name, "a value line without its name");
            Require(IsValidValueName(line.Value->Name), "a value read under a name it cannot have");
            const auto back = ParseValueLine(FormatValueLine(*line.Value));
            Require(back && *back == *line.Value, "a value does not read back as written");
        }
        Require(Texts(TRegValueFile::Parse(file.Serialize()).Lines()) == Texts(*lines),
            "a rewrite changes the lines");

        probes = ProbeNames(*lines, lines->size() > 4096 ? 4 : 32);
        for (const QString &name : probes) {
            found.append(file.Find(name));
            Require(found.last() == ReferenceFind(*lines, name),
                "Find disagrees with the last line of that name");
        }
        // Each loaded name that has a line, read as the window reads it, and
        // one that has none: a read of a name without a line fails the same
        // way for each, and a read that fails costs an exception, which is
        // slow under the sanitizers.
        bool absentRead = false;
        for (const QString &name : WindowNames) {
            const Line *last = LastNamed(*lines, name);
            if (!last && absentRead)
                continue;
            absentRead = absentRead || !last;
            const Value v = last ? last->Value : std::nullopt;
            if (name == u"MountType")
                Require(IntegerOutcome(file, name) == ExpectedInteger(v, name),
                    "an integer read breaks the read rules");
            else
                Require(FloatOutcome(file, name) == ExpectedFloat(v, name),
                    "a float read breaks the read rules");
        }
    } else {
        const QByteArray written = file.Serialize();
        const TRegValueFile reread = TRegValueFile::Parse(written);
        Require(reread.Serialize() == written, "a rewrite changes the file");
        for (const QString &name : WindowNames) {
            found.append(file.Find(name));
            Require(reread.Find(name) == found.last(), "a rewrite changes a value");
        }
    }

    const TRegValue value = PickValue(choices, lines ? *lines : QList<Line>());
    CheckSet(file, lines ? &*lines : nullptr, probes, found, value);
    if (bytes.size() >= TRegValueFile::MaxFileSize - 1)
        CheckTheCapOnDisk(bytes, file, value.Name);
    return 0;
}
