// The window's load at start (FormCreate, run through DoCreate on a window
// built as the program builds it) over a settings key that the input lays
// out in a private hive, with what an unfinished save can leave beside it: a
// journal, the old key moved aside, a values snapshot, moved-aside subkeys.
//
// Input: one byte of what exists, then up to four parts separated by
// "\n%%\n": the key's values.reg, the hive's %journal, the values of the
// moved-aside key (also the snapshot values.reg%old), the values of a subkey.
//   bit 0  the key exists (SOFTWARE\Talpix Net\Antenna\Mount)
//   bit 1  it has a values.reg
//   bit 2  the hive has a %journal
//   bit 3  Mount%deleted exists beside the key, with a values.reg
//   bit 4  the key has a subkey Sub with a values.reg
//   bit 5  the key has a values.reg%old, as a partial delete leaves it
//   bit 6  the key has Sub%deleted with a values.reg, as a partial delete leaves it
//   bit 7  the key's directory is "mount" on disk: names ignore case
//
// After the load:
//  - nothing was reported, no journal is left (unless the store keeps it,
//    as a read of the same hive does), and nothing outside the hive
//    changed; once the window is freed no widget is left;
//  - a key that was whole and readable (all nine values of the right kinds
//    and sizes, the floats finite) is still there and the window holds its
//    values; one that was not is gone and the window holds the first-start
//    values; without a key the window holds those too and no key appears.
// What "was" means is what the store shows after recovering whatever the
// journal describes: the same hive is laid out twice, once for a dry read
// through TRegistry (which recovers first, as any access does) and once for
// the load. Where no journal is laid out, that dry read must give what the
// read rules give on the key's values part parsed in memory.

#include "TApplication.h"
#include "TRegistry.h"
#include "uMount.h"

#include <QApplication>
#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QString>
#include <QStringList>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE // Landlock ABI 3, newer than some kernel headers
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

constexpr QByteArrayView Separator = "\n%%\n";

std::string HomeDir;
std::string HiveDir; // $XDG_CONFIG_HOME/registry/HKEY_CURRENT_USER
TApplication *App = nullptr;
QStringList Reports;

// Files beside the hive that no load may touch, with what they hold.
struct Sentinel
{
    std::string Path;
    QByteArray Bytes;
};
QList<Sentinel> Sentinels;

void Require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "mount load fuzzer: %s\n", what);
        std::abort();
    }
}

bool MakeDir(const std::string &path)
{
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool MakePath(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!MakeDir(path.substr(0, slash)))
            return false;
    }
    return MakeDir(path);
}

bool WriteFile(const std::string &path, QByteArrayView bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    return ::close(fd) == 0 && done == bytes.size();
}

QByteArray ReadFile(const std::string &path)
{
    QByteArray bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    ::close(fd);
    return bytes;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string &path)
{
    ::nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

struct Scenario
{
    quint8 Flags = 0;
    QByteArray Values, Journal, Aside, Sub;
};

Scenario Split(const uint8_t *data, size_t size)
{
    Scenario s;
    if (size == 0)
        return s;
    s.Flags = data[0];
    QByteArray *parts[] = { &s.Values, &s.Journal, &s.Aside, &s.Sub };
    QByteArrayView rest(data + 1, qsizetype(size - 1));
    for (QByteArray *part : parts) {
        const qsizetype end = rest.indexOf(Separator);
        *part = (end < 0 ? rest : rest.first(end)).toByteArray();
        if (end < 0)
            break;
        rest = rest.sliced(end + Separator.size());
    }
    return s;
}

// The hive as the scenario has it, and nothing else in it.
void Lay(const Scenario &s)
{
    RemoveTree(HiveDir);
    const std::string antenna = HiveDir + "/SOFTWARE/Talpix Net/Antenna";
    Require(MakePath(antenna), "cannot make the key's parent");
    const std::string key = antenna + ((s.Flags & 0x80) ? "/mount" : "/Mount");
    bool ok = true;
    if (s.Flags & 0x01) {
        ok = MakeDir(key);
        if (s.Flags & 0x02)
            ok = ok && WriteFile(key + "/values.reg", s.Values);
        if (s.Flags & 0x10)
            ok = ok && MakeDir(key + "/Sub") && WriteFile(key + "/Sub/values.reg", s.Sub);
        if (s.Flags & 0x20)
            ok = ok && WriteFile(key + "/values.reg%old", s.Aside);
        if (s.Flags & 0x40)
            ok = ok && MakeDir(key + "/Sub%deleted")
                && WriteFile(key + "/Sub%deleted/values.reg", s.Sub);
    }
    if (s.Flags & 0x04)
        ok = ok && WriteFile(HiveDir + "/%journal", s.Journal);
    if (s.Flags & 0x08)
        ok = ok && MakeDir(antenna + "/Mount%deleted")
            && WriteFile(antenna + "/Mount%deleted/values.reg", s.Aside);
    Require(ok, "cannot lay out the hive");
}

// What the window reads, in its order.
struct Stored
{
    bool Exists = false;
    bool Opened = false;
    bool Whole = false; // every value read, the floats finite
    double NoFlyStop = 0, NoFlyStart = 0, Azimuth = 0, Elevation = 0;
    int MountType = 0;
    double ElevationMaximum = 0, ElevationMinimum = 0, Longitude = 0, Latitude = 0;
};

// The nine values by the given reads, as the window takes them.
template<typename FloatRead, typename IntegerRead>
void ReadNine(Stored &s, FloatRead &&readFloat, IntegerRead &&readInteger)
{
    auto finite = [&](const char *name) {
        const double value = readFloat(QString::fromLatin1(name));
        if (!std::isfinite(value))
            throw ERegistryException(QStringLiteral("not finite"));
        return value;
    };
    try {
        s.NoFlyStop = finite("NoFlyStop");
        s.NoFlyStart = finite("NoFlyStart");
        s.Azimuth = finite("Azimuth");
        s.Elevation = finite("Elevation");
        s.MountType = readInteger(QStringLiteral("MountType"));
        s.ElevationMaximum = finite("ElevationMaximum");
        s.ElevationMinimum = finite("ElevationMinimum");
        s.Longitude = finite("Longitude");
        s.Latitude = finite("Latitude");
        s.Whole = true;
    } catch (const ERegistryException &) { }
}

Stored Read()
{
    Stored s;
    TRegistry reg;
    s.Exists = reg.KeyExists(TfrmMount::SettingsKey());
    s.Opened = s.Exists && reg.OpenKey(TfrmMount::SettingsKey(), false);
    if (s.Opened)
        ReadNine(
            s, [&](const QString &n) { return reg.ReadFloat(n); },
            [&](const QString &n) { return reg.ReadInteger(n); });
    return s;
}

// The same of a values file parsed in memory.
Stored Parsed(const QByteArray &values)
{
    Stored s;
    s.Exists = s.Opened = true;
    const TRegValueFile file = TRegValueFile::Parse(values);
    ReadNine(
        s, [&](const QString &n) { return TRegistry::FloatFromFile(file, n); },
        [&](const QString &n) { return TRegistry::IntegerFromFile(file, n); });
    return s;
}

bool SameRead(const Stored &a, const Stored &b)
{
    auto bits = [](double v) { return std::bit_cast<quint64>(v); };
    return a.Exists == b.Exists && a.Opened == b.Opened && a.Whole == b.Whole
        && (!a.Whole
            || (bits(a.NoFlyStop) == bits(b.NoFlyStop) && bits(a.NoFlyStart) == bits(b.NoFlyStart)
                && bits(a.Azimuth) == bits(b.Azimuth) && bits(a.Elevation) == bits(b.Elevation)
                && a.MountType == b.MountType
                && bits(a.ElevationMaximum) == bits(b.ElevationMaximum)
                && bits(a.ElevationMinimum) == bits(b.ElevationMinimum)
                && bits(a.Longitude) == bits(b.Longitude) && bits(a.Latitude) == bits(b.Latitude)));
}

bool SameBits(double a, double b)
{
    return std::bit_cast<quint64>(a) == std::bit_cast<quint64>(b);
}

// A field with limits shows a stored value inside them as it is; outside
// them the state holds the value or the limit, depending on whether the
// field's text changed.
bool WithinFieldRule(double held, double stored, double low, double high)
{
    if (stored >= low && stored <= high)
        return held == stored;
    return held == stored || held == (stored < low ? low : high);
}

void RequireFirstStart(const TfrmMount &form)
{
    Require(form.MountType == mtAllSky && form.NoFlyStop() == 185.0 && form.NoFlyStart() == 180.0
            && form.ElevationMaximum() == 90.0 && form.Azimuth() == 180.0
            && form.Elevation() == 19.7 && form.Longitude() == TfrmMount::DefaultLongitude
            && form.Latitude() == TfrmMount::DefaultLatitude,
        "the window does not hold the first-start values");
}

void RequireHeld(const TfrmMount &form, const Stored &s)
{
    Require(form.MountType == static_cast<TMountType>(s.MountType & 0xFF),
        "the window does not hold the stored mount type");
    Require(SameBits(form.ElevationMinimum(), s.ElevationMinimum)
            && SameBits(form.ElevationMaximum(), s.ElevationMaximum)
            && SameBits(form.NoFlyStart(), s.NoFlyStart) && SameBits(form.NoFlyStop(), s.NoFlyStop),
        "the window does not hold the stored limits");
    Require(form.Longitude() == s.Longitude && form.Latitude() == s.Latitude,
        "the window does not hold the stored site");
    Require(WithinFieldRule(form.Azimuth(), s.Azimuth, 0, 360)
            && WithinFieldRule(form.Elevation(), s.Elevation, -90, 90),
        "the window does not hold the stored pointing angles");
}

// Where this process may write from now on, even as root: the given paths
// and what is below them. Everything else stays readable. This target feeds
// the store journals that name "..": should the store ever follow one out
// of the hive again, it must not reach past the temporary home. False where
// the kernel has no Landlock.
bool ConfineWrites(const std::vector<std::string> &writable)
{
    const long abi
        = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    constexpr __u64 fileWrites = LANDLOCK_ACCESS_FS_WRITE_FILE;
    __u64 writes = fileWrites | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
        | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO
        | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    __u64 truncate = 0;
    if (abi >= 2)
        writes |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        truncate = LANDLOCK_ACCESS_FS_TRUNCATE;
    writes |= truncate;

    landlock_ruleset_attr attr {};
    attr.handled_access_fs = writes;
    const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return false;
    bool ok = true;
    for (const std::string &path : writable) {
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            ok = false;
        } else {
            landlock_path_beneath_attr beneath {};
            beneath.allowed_access = S_ISDIR(st.st_mode) ? writes : fileWrites | truncate;
            beneath.parent_fd = fd;
            ok = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0)
                    == 0
                && ok;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ok = ok && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return ok;
}

// What libFuzzer writes to, from its arguments: the first corpus directory
// (new inputs go there) and the directory of the crash artifacts. Modes that
// write elsewhere, such as -fork, are not for this target.
std::vector<std::string> FuzzerOutputs(int argc, char **argv)
{
    std::vector<std::string> out;
    std::string artifacts = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char *option : { "-artifact_prefix=", "-exact_artifact_path=" }) {
            const std::string o(option);
            if (arg.compare(0, o.size(), o) == 0) {
                const std::string value = arg.substr(o.size());
                const size_t slash = value.rfind('/');
                artifacts = slash == std::string::npos ? "." : value.substr(0, slash + 1);
            }
        }
        struct stat st;
        if (out.empty() && arg[0] != '-' && ::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back(arg);
    }
    out.push_back(artifacts);
    out.push_back("/dev/null");
    return out;
}

void RemoveHome()
{
    if (!HomeDir.empty())
        RemoveTree(HomeDir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // A private home in memory where there is memory to have: a load's
    // delete makes the disk sync, which tmpfs answers at once.
    const char *tmp = std::getenv("TMPDIR");
    const std::string base
        = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = base + "/mount-load-fuzz-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot create a temporary home");
    HomeDir = pattern;
    std::atexit(RemoveHome);
    const std::string config = HomeDir + "/config";
    HiveDir = config + "/registry/HKEY_CURRENT_USER";
    ::setenv("HOME", HomeDir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", HomeDir.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);

    // Beside the hive, where a journal naming ".." would lead.
    Sentinels = {
        { HomeDir + "/keep/values.reg", "home" },
        { config + "/keep/values.reg", "config" },
        { config + "/keep%deleted/values.reg", "config aside" },
        { config + "/registry/HKEY_LOCAL_MACHINE/keep/values.reg", "another hive" },
    };
    for (const Sentinel &s : Sentinels) {
        const std::string dir = s.Path.substr(0, s.Path.rfind('/'));
        Require(
            MakePath(dir) && WriteFile(s.Path, s.Bytes), "cannot lay the files beside the hive");
    }

    std::vector<std::string> writable = FuzzerOutputs(*argc, *argv);
    writable.push_back(HomeDir);
    if (!ConfineWrites(writable))
        std::fprintf(stderr, "mount load fuzzer: no Landlock here; writes are not confined to %s\n",
            HomeDir.c_str());

    static int qtArgc = 1;
    static char name[] = "mount-pointing";
    static char *qtArgv[] = { name, nullptr };
    App = new TApplication(qtArgc, qtArgv); // for the life of the process
    App->OnException = [](QObject *, const Exception &e) { Reports.append(e.Message()); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Scenario scenario = Split(data, size);
    Lay(scenario);
    const Stored stored = Read();
    // A journal whose change cannot be shown undone or finished (its key's
    // folder is not the one it recorded, its traces are not there) stays,
    // for the load as for the read.
    const bool journalStays = Exists(HiveDir + "/%journal");
    // Without a journal nothing is recovered: the store reads the key's own
    // file, as the parser reads its bytes.
    if ((scenario.Flags & 0x07) == 0x03)
        Require(SameRead(stored, Parsed(scenario.Values)),
            "the store reads the key differently from the parser");
    Lay(scenario);

    Reports.clear();
    {
        auto form = std::make_unique<TfrmMount>();
        form->DoCreate();
        Require(Reports.isEmpty(), "the load reported an exception");
        Require(Exists(HiveDir + "/%journal") == journalStays,
            journalStays ? "the load dropped a journal that a read keeps"
                         : "a journal is left in the hive");
        for (const Sentinel &s : Sentinels)
            Require(ReadFile(s.Path) == s.Bytes, "the load changed a file outside the hive");
        // While a journal stays, nothing of the key can be dropped: the
        // window holds what it could read of the key as it was.
        if (journalStays) {
            if (stored.Opened && stored.Whole)
                RequireHeld(*form, stored);
            else if (!stored.Exists)
                RequireFirstStart(*form);
        }

        const bool there = TRegistry().KeyExists(TfrmMount::SettingsKey());
        if (journalStays) {
            Require(there == stored.Exists, "a key's presence changed while a journal stays");
        } else if (stored.Opened && stored.Whole) {
            Require(there, "a whole key is gone after the load");
            RequireHeld(*form, stored);
        } else if (stored.Opened) {
            Require(!there, "a key that could not be read is still there");
            RequireFirstStart(*form);
        } else if (!stored.Exists) {
            Require(!there, "the load made a key");
            RequireFirstStart(*form);
        } else {
            Require(there, "a key that could not be opened is gone");
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Require(QApplication::allWidgets().isEmpty(), "the window left a widget behind");
    return 0;
}
