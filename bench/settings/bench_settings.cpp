// Cost of the settings store, measured through the window: the save when it
// closes and the load when it is created.
//
//   bench_settings [--saves N] [--dir DIR] [--timeout SECONDS]
//
// Everything happens in a temporary directory below DIR, else
// $BENCH_SETTINGS_DIR, else the current directory: this process and each child
// get a private HOME and XDG_CONFIG_HOME inside it. A sync costs what the disk
// under that directory makes it cost (nothing on tmpfs), so the file system's
// type is printed beside the figures.
//
// Save: FormClose over a complete key, N times (100 by default): median, min
// and max, and the sync calls one save makes when strace is at hand.
//
// Load: the window's create handler (FormCreate, through DoCreate) in a fresh
// process for each of a set of values files as big as the store accepts, each
// expensive in its own way yet ending with the values the load reads. Per file:
// the wall time of the load and the peak memory it adds. A load that did not
// take the stored values is reported as LOAD FAILED and the program ends
// non-zero; a load slower than SECONDS (30 by default) is stopped and shown as
// a timeout.

#include "RegValueFile.h"
#include "TApplication.h"
#include "uMount.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double TargetLoadMs = 500;
constexpr double TargetAddedPeakMb = 64;

// Loads that take less than this are run three times and the median is shown;
// slower ones once, to keep the whole run short.
constexpr double RepeatBelowMs = 1000;
constexpr int MaxRunsPerFile = 3;

// The nine values that the load reads.
struct Settings
{
    double NoFlyStop, NoFlyStart, Azimuth, Elevation;
    TMountType MountType;
    double ElevationMaximum, ElevationMinimum, Longitude, Latitude;
};

// What the files hold and what the save stores. None of it is a first-start
// value, so a load that fell back to those cannot pass for one that worked.
constexpr Settings Stored { 200, 170, 123.4, 45.5, mtDrift, 80, 7.5, -4.25, 40.5 };
// Earlier lines of the same names, which the last ones override.
constexpr Settings Decoy { 190, 175, 300.5, 12.25, mtAllSky, 85, 2.5, 11.75, -33.5 };

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The resident size of this process image and its high-water mark, in KiB.
// Taken from /proc rather than ru_maxrss, which carries the parent's peak
// across fork and exec and so hides any load that stays below the parent's
// size.
struct Memory
{
    long Rss = -1;
    long Peak = -1;
};

Memory ReadMemory()
{
    Memory memory;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "VmRSS:")
            memory.Rss = fields[1].toLong();
        else if (fields.size() >= 2 && fields[0] == "VmHWM:")
            memory.Peak = fields[1].toLong();
    }
    return memory;
}

// Lowers the high-water mark to the present resident size, so that the next
// peak is the work that follows.
bool ResetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// Puts the settings into the window's state, as a user would have left it.
void Apply(TfrmMount &form, const Settings &s)
{
    form.SetNoFlyStop(s.NoFlyStop);
    form.SetNoFlyStart(s.NoFlyStart);
    form.SetAzimuth(s.Azimuth);
    form.SetElevation(s.Elevation);
    form.MountType = s.MountType;
    form.SetElevationMaximum(s.ElevationMaximum);
    form.SetElevationMinimum(s.ElevationMinimum);
    form.SetLongitude(s.Longitude);
    form.SetLatitude(s.Latitude);
}

// How the window's state differs from the settings; empty when it holds them.
QStringList Differences(const TfrmMount &form, const Settings &s)
{
    QStringList out;
    const auto check = [&out](const char *name, double got, double want) {
        if (got != want)
            out.append(QStringLiteral("%1 is %2 where %3 was stored")
                           .arg(QLatin1String(name))
                           .arg(got, 0, 'g', 17)
                           .arg(want, 0, 'g', 17));
    };
    check("NoFlyStop", form.NoFlyStop(), s.NoFlyStop);
    check("NoFlyStart", form.NoFlyStart(), s.NoFlyStart);
    check("Azimuth", form.Azimuth(), s.Azimuth);
    check("Elevation", form.Elevation(), s.Elevation);
    check("MountType", form.MountType, s.MountType);
    check("ElevationMaximum", form.ElevationMaximum(), s.ElevationMaximum);
    check("ElevationMinimum", form.ElevationMinimum(), s.ElevationMinimum);
    check("Longitude", form.Longitude(), s.Longitude);
    check("Latitude", form.Latitude(), s.Latitude);
    return out;
}

// --- Values files -------------------------------------------------------------

QByteArray FloatLine(const char *name, double value)
{
    uchar bytes[8];
    qToLittleEndian(std::bit_cast<quint64>(value), bytes);
    QByteArray line = QByteArray("\"") + name + "\"=hex:";
    for (int i = 0; i < 8; ++i) {
        if (i > 0)
            line += ',';
        line += QByteArray::number(bytes[i], 16).rightJustified(2, '0');
    }
    return line;
}

QByteArray DwordLine(const char *name, quint32 value)
{
    return QByteArray("\"") + name
        + "\"=dword:" + QByteArray::number(value, 16).rightJustified(8, '0');
}

// The ten values in the order a save writes them.
QByteArray KeyText(const Settings &s, const QByteArray &lineEnd = "\n")
{
    const QList<QByteArray> lines {
        DwordLine("MountType", quint32(s.MountType)),
        FloatLine("OpFreq", 610),
        FloatLine("Latitude", s.Latitude),
        FloatLine("Longitude", s.Longitude),
        FloatLine("Azimuth", s.Azimuth),
        FloatLine("Elevation", s.Elevation),
        FloatLine("ElevationMaximum", s.ElevationMaximum),
        FloatLine("ElevationMinimum", s.ElevationMinimum),
        FloatLine("NoFlyStop", s.NoFlyStop),
        FloatLine("NoFlyStart", s.NoFlyStart),
    };
    return lines.join(lineEnd) + lineEnd;
}

// `prefix`, then as many copies of `unit` as fit, then `suffix`, padded with
// blank lines to exactly `size` bytes.
QByteArray Fill(
    const QByteArray &prefix, const QByteArray &unit, const QByteArray &suffix, qsizetype size)
{
    QByteArray out;
    out.reserve(size);
    out += prefix;
    while (out.size() + unit.size() + suffix.size() <= size)
        out += unit;
    out += suffix;
    out.append(size - out.size(), '\n');
    return out;
}

// Short value lines under names that never repeat, `size` bytes in all.
QByteArray DistinctValues(const QByteArray &namePrefix, const QByteArray &data, qsizetype size)
{
    QByteArray out;
    out.reserve(size);
    for (qint64 i = 0;; ++i) {
        const QByteArray line = '"' + namePrefix
            + QByteArray::number(i, namePrefix.isEmpty() ? 36 : 10) + "\"=" + data + '\n';
        if (out.size() + line.size() > size)
            break;
        out += line;
    }
    out.append(size - out.size(), '\n');
    return out;
}

struct ValuesFile
{
    const char *Name;
    QByteArray Bytes;
};

// Files of the largest size the store loads, each ending with the ten values.
QList<ValuesFile> ValuesFiles()
{
    constexpr qsizetype cap = TRegValueFile::MaxFileSize;
    const QByteArray key = KeyText(Stored);
    const qsizetype room = cap - key.size();
    const QByteArray crlfKey = KeyText(Stored, "\r\n");
    return {
        { "ten values, as a save leaves them", key },
        { "blank lines", Fill({}, "\n", {}, room) + key },
        { "comment lines", Fill({}, ";\n", {}, room) + key },
        { "short binary values, distinct names", DistinctValues({}, "hex:", room) + key },
        { "short dword values, distinct names", DistinctValues("k", "dword:00000001", room) + key },
        { "quoted names that do not parse", Fill({}, "\"x\"\n", {}, room) + key },
        { "default-value lines (@)", Fill({}, "@\n", {}, room) + key },
        { "non-ASCII distinct names", DistinctValues("\xc3\x84\xc3\x96", "hex:", room) + key },
        { "the ten names over and over", Fill({}, KeyText(Decoy), {}, room) + key },
        { "one huge binary value", Fill("\"Blob\"=hex:00", ",00", "\n", room) + key },
        { "one huge text value", Fill("\"Note\"=\"", "x", "\"\n", room) + key },
        { "one huge unclosed quoted name", Fill("\"", "x", "\n", room) + key },
        { "blank lines, CRLF", Fill({}, "\r\n", {}, cap - crlfKey.size()) + crlfKey },
    };
}

QString KeyDirectory(const QString &configHome)
{
    return configHome
        + QStringLiteral("/registry/HKEY_CURRENT_USER/SOFTWARE/Talpix Net/Antenna/Mount");
}

// Writes the key as the store would have made it: directories 0700 from the
// hive's root down, values file 0600.
bool WriteValuesFile(const QString &configHome, const QByteArray &bytes)
{
    const QString dir = KeyDirectory(configHome);
    if (!QDir().mkpath(dir))
        return false;
    const QString registry = configHome + QStringLiteral("/registry");
    for (QString level = dir; level.startsWith(registry); level = QFileInfo(level).path()) {
        if (!QFile::setPermissions(level, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
    }
    QFile file(dir + QStringLiteral("/values.reg"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        && file.write(bytes) == bytes.size();
}

// --- Where the hive is --------------------------------------------------------

// The file system type as the mount table names it, found by the directory's
// device; the statfs magic number when the table does not say.
QString FileSystemType(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct statfs fs
    {
    };
    struct stat st
    {
    };
    if (::statfs(native.constData(), &fs) != 0 || ::stat(native.constData(), &st) != 0)
        return QStringLiteral("unknown");
    const QString magic
        = QStringLiteral("f_type 0x%1").arg(static_cast<qulonglong>(fs.f_type), 0, 16);

    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (mountInfo.open(QIODevice::ReadOnly)) {
        const QByteArray device
            = QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev));
        for (const QByteArray &line : mountInfo.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            const qsizetype dash = fields.indexOf("-");
            if (fields.size() > 2 && fields[2] == device && dash > 0 && dash + 1 < fields.size())
                return QString::fromUtf8(fields[dash + 1]) + QStringLiteral(", ") + magic;
        }
    }
    switch (static_cast<qulonglong>(fs.f_type)) {
    case 0xEF53:
        return QStringLiteral("ext2/3/4, ") + magic;
    case 0x01021994:
        return QStringLiteral("tmpfs, ") + magic;
    case 0x794C7630:
        return QStringLiteral("overlay, ") + magic;
    case 0x58465342:
        return QStringLiteral("xfs, ") + magic;
    case 0x9123683E:
        return QStringLiteral("btrfs, ") + magic;
    default:
        return magic;
    }
}

// Makes a private home below the temporary directory; the environment that
// points a process at it.
QProcessEnvironment PrivateHome(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    // Qt wants a runtime directory of the user's own, mode 0700.
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

// This process takes a private home like its children.
void UseHome(const QString &home)
{
    const QProcessEnvironment env = PrivateHome(home);
    for (const char *name : { "QT_QPA_PLATFORM", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
             "XDG_DATA_HOME", "XDG_RUNTIME_DIR" })
        qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
}

// --- Children -----------------------------------------------------------------

// One load from the hive in XDG_CONFIG_HOME. Prints "ok <ms> <added KiB>", or
// "failed <why>" and ends with 2.
int RunLoadChild(int argc, char **argv)
{
    TApplication application(argc, argv);
    QStringList reports;
    Application->OnException
        = [&reports](QObject *, const Exception &e) { reports.append(e.Message()); };
    auto form = std::make_unique<TfrmMount>(); // the layout is not part of the load

    const bool reset = ResetPeak();
    const Memory before = ReadMemory();
    const auto start = Clock::now();
    form->DoCreate();
    const auto elapsed = Clock::now() - start;
    const Memory after = ReadMemory();
    if (after.Peak < 0 || before.Rss < 0) {
        std::printf("failed no memory figures in /proc/self/status\n");
        return 2;
    }

    const QStringList problems = reports + Differences(*form, Stored);
    if (!problems.isEmpty()) {
        std::printf("failed %s\n", qPrintable(problems.join(QStringLiteral("; "))));
        return 2;
    }
    std::printf("ok %.3f %ld\n", Ms(elapsed), after.Peak - (reset ? before.Rss : before.Peak));
    return 0;
}

// A first start and `saves` closes: what strace watches.
int RunSaveChild(int argc, char **argv, int saves)
{
    TApplication application(argc, argv);
    auto form = std::make_unique<TfrmMount>();
    form->DoCreate();
    Apply(*form, Stored);
    TCloseAction action = caHide;
    try {
        for (int i = 0; i < saves; ++i)
            form->FormClose(nullptr, action);
    } catch (const Exception &e) {
        std::fprintf(stderr, "save failed: %s\n", qPrintable(e.Message()));
        return 2;
    }
    return 0;
}

// --- The save -----------------------------------------------------------------

// FormClose over a complete key, `count` times. False when a save raised or
// a new window does not load what the saves stored.
bool MeasureSaves(int count)
{
    std::vector<double> ms;
    try {
        auto form = std::make_unique<TfrmMount>();
        form->DoCreate();
        Apply(*form, Stored);
        TCloseAction action = caHide;
        form->FormClose(nullptr, action); // from here on the key is complete
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            form->FormClose(nullptr, action);
            ms.push_back(Ms(Clock::now() - start));
        }
    } catch (const Exception &e) {
        std::printf("  SAVE FAILED: %s\n", qPrintable(e.Message()));
        return false;
    }
    auto check = std::make_unique<TfrmMount>();
    check->DoCreate();
    const QStringList differences = Differences(*check, Stored);
    if (!differences.isEmpty()) {
        std::printf("  SAVE FAILED: the next start loads other values: %s\n",
            qPrintable(differences.join(QStringLiteral("; "))));
        return false;
    }
    std::printf("  median %.2f ms   min %.2f ms   max %.2f ms   (%d saves)\n", Median(ms),
        *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), count);
    return true;
}

// Sync calls in a run of the save child under strace; nullopt when strace is
// missing or fails.
std::optional<int> SyncCalls(const QString &strace, const QString &home, int saves)
{
    const QString counts = home + QStringLiteral("/strace-counts");
    QProcess child;
    child.setProcessEnvironment(PrivateHome(home));
    child.start(strace,
        { QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"), counts,
            QStringLiteral("-e"),
            QStringLiteral("trace=fsync,fdatasync,syncfs,sync_file_range,sync"),
            QStringLiteral("--"), QCoreApplication::applicationFilePath(),
            QStringLiteral("--save-child"), QString::number(saves) });
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0) {
        child.kill();
        child.waitForFinished();
        return std::nullopt;
    }
    QFile file(counts);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "% time  seconds  usecs/call  calls  [errors]  syscall": calls is the
    // fourth column whether or not there were errors.
    int calls = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.last() != "total" && fields.last() != "syscall")
            calls += fields[3].toInt();
    }
    return calls;
}

// One save's sync calls: a run with three saves less a run with one, so that
// the first save (which creates the key) and the rest of the process cancel.
void PrintSyncCallsPerSave(const QString &base)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        std::printf("  sync calls per save: not counted (no strace)\n");
        return;
    }
    const auto one = SyncCalls(strace, base + QStringLiteral("/strace-1"), 1);
    const auto three = SyncCalls(strace, base + QStringLiteral("/strace-3"), 3);
    if (!one || !three) {
        std::printf("  sync calls per save: not counted (strace failed)\n");
        return;
    }
    std::printf("  sync calls per save (fsync, fdatasync, syncfs, sync_file_range, sync; by "
                "strace): %g\n",
        (*three - *one) / 2.0);
}

// --- The load -----------------------------------------------------------------

struct LoadRun
{
    enum Status { Ok, Failed, TimedOut, Crashed } Kind = Crashed;
    double LoadMs = 0;
    double AddedMb = 0;
    QString Message;
};

LoadRun LoadOnce(const QString &home, int timeoutMs)
{
    LoadRun run;
    QProcess child;
    child.setProcessEnvironment(PrivateHome(home));
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--load-child") });
    if (!child.waitForStarted()) {
        run.Message = child.errorString();
        return run;
    }
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished();
        run.Kind = LoadRun::TimedOut;
        return run;
    }
    const QByteArray out = child.readAllStandardOutput().trimmed();
    const QList<QByteArray> fields = out.split(' ');
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && fields.size() == 3
        && fields[0] == "ok") {
        run.Kind = LoadRun::Ok;
        run.LoadMs = fields[1].toDouble();
        run.AddedMb = fields[2].toDouble() / 1024;
    } else if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 2
        && out.startsWith("failed ")) {
        run.Kind = LoadRun::Failed;
        run.Message = QString::fromUtf8(out.mid(7));
    } else {
        run.Message = child.exitStatus() == QProcess::NormalExit
            ? QStringLiteral("ended with %1").arg(child.exitCode())
            : QStringLiteral("killed by a signal");
        const QByteArray err = child.readAllStandardError().trimmed();
        if (!err.isEmpty())
            run.Message += QStringLiteral(": ") + QString::fromUtf8(err.right(400));
    }
    return run;
}

const char *Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Prints one row per file and the worst; false when a load failed or crashed.
bool MeasureLoads(const QString &base, int timeoutMs)
{
    std::printf("  %-38s %8s %10s %14s %5s  %s\n", "values file", "bytes", "load ms",
        "added peak MB", "runs", "target");
    std::fflush(stdout);
    bool allLoaded = true;
    bool anyTimedOut = false;
    double worstMs = 0, worstMb = 0;
    QString slowest, biggest;
    int index = 0;
    for (const ValuesFile &file : ValuesFiles()) {
        const QString home = base + QStringLiteral("/load-%1").arg(index++);
        if (!WriteValuesFile(home + QStringLiteral("/config"), file.Bytes)) {
            std::printf("  %-38s cannot be written below %s\n", file.Name, qPrintable(home));
            return false;
        }
        std::vector<double> ms;
        double mb = 0;
        LoadRun run;
        do {
            run = LoadOnce(home, timeoutMs);
            if (run.Kind != LoadRun::Ok)
                break;
            ms.push_back(run.LoadMs);
            mb = std::max(mb, run.AddedMb);
        } while (int(ms.size()) < MaxRunsPerFile && run.LoadMs < RepeatBelowMs);

        const int runs = int(ms.size()) + (run.Kind == LoadRun::Ok ? 0 : 1);
        if (run.Kind == LoadRun::Ok) {
            const double loadMs = Median(ms);
            std::printf("  %-38s %8lld %10.1f %14.1f %5d  %s\n", file.Name,
                static_cast<long long>(file.Bytes.size()), loadMs, mb, runs,
                Verdict(loadMs < TargetLoadMs && mb < TargetAddedPeakMb));
            if (loadMs > worstMs) {
                worstMs = loadMs;
                slowest = QString::fromUtf8(file.Name);
            }
            if (mb > worstMb) {
                worstMb = mb;
                biggest = QString::fromUtf8(file.Name);
            }
        } else if (run.Kind == LoadRun::TimedOut) {
            anyTimedOut = true;
            std::printf("  %-38s %8lld %10s %14s %5d  %s\n", file.Name,
                static_cast<long long>(file.Bytes.size()),
                qPrintable(QStringLiteral("> %1 s").arg(timeoutMs / 1000)), "timeout", runs,
                Verdict(false));
        } else {
            allLoaded = false;
            std::printf("  %-38s %8lld   LOAD %s: %s\n", file.Name,
                static_cast<long long>(file.Bytes.size()),
                run.Kind == LoadRun::Failed ? "FAILED" : "CRASHED", qPrintable(run.Message));
        }
        QDir(home).removeRecursively(); // at most one 4 MiB file on the disk at a time
        std::fflush(stdout);
    }
    const QString worstLoad = anyTimedOut ? QStringLiteral("> %1 s").arg(timeoutMs / 1000)
                                          : QString::number(worstMs, 'f', 1);
    std::printf("  %-38s %8s %10s %14.1f %5s  %s\n", "worst", "", qPrintable(worstLoad), worstMb,
        "", Verdict(!anyTimedOut && worstMs < TargetLoadMs && worstMb < TargetAddedPeakMb));
    if (!slowest.isEmpty())
        std::printf("    slowest: %s; most memory: %s%s\n", qPrintable(slowest),
            qPrintable(biggest.isEmpty() ? QStringLiteral("none") : biggest),
            anyTimedOut ? " (not counting the timeouts)" : "");
    return allLoaded;
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: bench_settings [--saves N] [--dir DIR] [--timeout SECONDS]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--load-child") == 0)
        return RunLoadChild(argc, argv);
    if (argc >= 3 && qstrcmp(argv[1], "--save-child") == 0)
        return RunSaveChild(argc, argv, std::atoi(argv[2]));

    int saves = 100;
    int timeoutSeconds = 30;
    QString dir = qEnvironmentVariable("BENCH_SETTINGS_DIR");
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc)
            Usage();
        if (qstrcmp(argv[i], "--saves") == 0)
            saves = std::max(1, std::atoi(argv[++i]));
        else if (qstrcmp(argv[i], "--timeout") == 0)
            timeoutSeconds = std::max(1, std::atoi(argv[++i]));
        else if (qstrcmp(argv[i], "--dir") == 0)
            dir = QFile::decodeName(argv[++i]);
        else
            Usage();
    }
    if (dir.isEmpty())
        dir = QDir::currentPath();

    QTemporaryDir temp(QDir(dir).absoluteFilePath(QStringLiteral("bench_settings-XXXXXX")));
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot make a temporary directory below %s: %s\n", qPrintable(dir),
            qPrintable(temp.errorString()));
        return 1;
    }
    const QString base = temp.path();
    UseHome(base + QStringLiteral("/save"));
    TApplication application(argc, argv);

    const QString fileSystem = FileSystemType(base);
    std::printf("settings store through the window (offscreen)\n");
    std::printf("  hive below %s (%s)\n", qPrintable(base), qPrintable(fileSystem));
    if (fileSystem.startsWith(QLatin1String("tmpfs"))
        || fileSystem.startsWith(QLatin1String("ramfs")))
        std::printf("  note: syncs cost nothing here; set BENCH_SETTINGS_DIR to a directory on a "
                    "disk\n");

    std::printf("\nsave: FormClose over a complete key\n");
    std::fflush(stdout);
    bool ok = MeasureSaves(saves);
    PrintSyncCallsPerSave(base);

    std::printf("\nload: FormCreate (DoCreate) in a fresh process per values file; target under "
                "%.0f ms and under %.0f MB added peak\n",
        TargetLoadMs, TargetAddedPeakMb);
    ok = MeasureLoads(base, timeoutSeconds * 1000) && ok;
    return ok ? 0 : 1;
}
