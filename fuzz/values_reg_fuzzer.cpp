// Arbitrary bytes as a values.reg: the reader must take anything, and three
// ways to the same answer must agree.
//  - Every value it reads is written back by FormatValueLine as a line that
//    reads as the same value, and a whole file written back reads the same.
//  - The read rules on the file in memory give what TRegistry's ReadFloat and
//    ReadInteger give on the same bytes on disk.
//  - A write through TRegistry changes the value written and no other.

#include "RegValueFile.h"
#include "TRegistry.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace {

const QStringList Names = {
    QStringLiteral("NoFlyStop"),
    QStringLiteral("NoFlyStart"),
    QStringLiteral("Azimuth"),
    QStringLiteral("Elevation"),
    QStringLiteral("MountType"),
    QStringLiteral("ElevationMaximum"),
    QStringLiteral("ElevationMinimum"),
    QStringLiteral("Longitude"),
    QStringLiteral("Latitude"),
};
const QString Key = QStringLiteral("\\Fuzz");

std::string HiveDir;
std::string ValuesPath;

void Require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "values.reg fuzzer: %s\n", what);
        std::abort();
    }
}

// What a read gives, as text: the bits of the number, or the message raised.
template<typename F> QString Outcome(F &&read)
{
    try {
        return QStringLiteral("value %1").arg(read(), 16, 16, QLatin1Char('0'));
    } catch (const ERegistryException &e) {
        return e.Message();
    }
}

// ReadFloat and ReadInteger of every name, through the given reader.
template<typename FloatRead, typename IntegerRead>
QStringList Outcomes(FloatRead &&readFloat, IntegerRead &&readInteger)
{
    QStringList outcomes;
    for (const QString &name : Names) {
        outcomes.append(Outcome([&] { return std::bit_cast<quint64>(readFloat(name)); }));
        outcomes.append(Outcome([&] { return quint64(quint32(readInteger(name))); }));
    }
    return outcomes;
}

bool WriteWhole(const std::string &path, const uint8_t *data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    return done == size;
}

void RemoveHive()
{
    if (!HiveDir.empty())
        ::nftw(
            HiveDir.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A hive of its own in memory where there is one, so the disk path is cheap.
    const char *tmp = std::getenv("TMPDIR");
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = base + "/values-reg-fuzz-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot create a temporary hive");
    HiveDir = pattern;
    std::atexit(RemoveHive);
    ::setenv("XDG_CONFIG_HOME", HiveDir.c_str(), 1);

    TRegistry reg;
    Require(reg.OpenKey(Key, true), "cannot create the key");
    ValuesPath = (TRegistry::HiveRoot() + QStringLiteral("/Fuzz/values.reg")).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(data, qsizetype(size));
    const TRegValueFile file = TRegValueFile::Parse(bytes.toByteArray());

    for (const TRegValueFile::Line &line : file.Lines()) {
        if (!line.Value)
            continue;
        Require(line.Name && *line.Name == line.Value->Name, "a value line without its name");
        const auto back = ParseValueLine(FormatValueLine(*line.Value));
        Require(back && *back == *line.Value, "a value does not read back as written");
    }
    const TRegValueFile rewritten = TRegValueFile::Parse(file.Serialize());
    Require(rewritten.Lines().size() == file.Lines().size(), "a rewrite changes the lines");
    for (qsizetype i = 0; i < file.Lines().size(); ++i)
        Require(rewritten.Lines()[i].Text == file.Lines()[i].Text, "a rewrite changes a line");

    const QStringList inMemory
        = Outcomes([&](const QString &n) { return TRegistry::FloatFromFile(file, n); },
            [&](const QString &n) { return TRegistry::IntegerFromFile(file, n); });

    Require(WriteWhole(ValuesPath, data, size), "cannot write the values file");
    TRegistry reg;
    Require(reg.OpenKey(Key, false), "cannot open the key");
    const QStringList onDisk = Outcomes([&](const QString &n) { return reg.ReadFloat(n); },
        [&](const QString &n) { return reg.ReadInteger(n); });
    Require(onDisk == inMemory, "the accessor reads the file differently from memory");

    // One write, to a name picked by the input; every other read stays as it was.
    const qsizetype target = qsizetype(size % size_t(Names.size()));
    const bool asInteger = size % 2 == 0;
    const double number = double(size) + 0.5;
    try {
        if (asInteger)
            reg.WriteInteger(Names[target], int(size));
        else
            reg.WriteFloat(Names[target], number);
    } catch (const ERegistryException &) {
        Require(false, "a write to a readable key failed");
    }
    const QStringList afterWrite = Outcomes([&](const QString &n) { return reg.ReadFloat(n); },
        [&](const QString &n) { return reg.ReadInteger(n); });
    for (qsizetype i = 0; i < Names.size(); ++i) {
        if (i == target)
            continue;
        Require(afterWrite[2 * i] == onDisk[2 * i] && afterWrite[2 * i + 1] == onDisk[2 * i + 1],
            "a write changes another value");
    }
    if (asInteger)
        Require(
            reg.ReadInteger(Names[target]) == int(size), "the written integer does not read back");
    else
        Require(
            std::bit_cast<quint64>(reg.ReadFloat(Names[target])) == std::bit_cast<quint64>(number),
            "the written float does not read back");
    return 0;
}
