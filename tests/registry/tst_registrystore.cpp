// The close's save, run for real over a complete key while something goes
// wrong: the key refuses changes, the disk fills up, another process saves at
// the same time, names come in other letter cases, a level is a link, links
// are planted at the store's own file names, the home path is not UTF-8, the
// save is cut short in the process or the process dies, any one call of it
// fails, the hive's lock does not hold two instances apart, and the recovery
// after a cut cannot read its journal, reach the key or write the disk.
// Whatever happens, the next accessor reads the ten values the key held
// before or the ten the save wrote: never a mixture, and never a failure
// that looked like success.

#include "ForkingUnderAsan.h"
#include "HiveFiles.h"
#include "SettingsKey.h"
#include "StepCut.h"
#include "TRegistry.h"
#include "TestReport.h"
#include "UnprivilegedChild.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TestSupport::SettingsKey;
const QByteArray KeyBelowHive = "SOFTWARE/Talpix Net/Antenna/Mount";

// In the order the close writes them; the first is an integer, the rest doubles.
const QStringList &Names = TestSupport::SettingsNames;

struct ValueSet
{
    int MountType = 0;
    std::array<double, 9> Floats {}; // OpFreq .. NoFlyStart

    double At(int i) const { return i == 0 ? double(MountType) : Floats[size_t(i - 1)]; }
    friend bool operator==(const ValueSet &, const ValueSet &) = default;
};

// What the key holds before each save, and what the save writes: every one
// of the ten differs, so that any mixture of the two shows.
const ValueSet Previous { 1, { 1420.0, 52.8, 6.4, 180.0, 6.0, 88.0, 6.5, 185.0, 180.5 } };
const ValueSet New { 0, { 1665.4, -33.9, 18.4, 271.25, 42.5, 85.0, 12.0, 95.0, 80.0 } };

// Sets that differ from each other and from the two above in every value.
ValueSet SetNumber(int k)
{
    ValueSet set;
    set.MountType = 100 + k;
    for (size_t i = 0; i < set.Floats.size(); ++i)
        set.Floats[i] = 1000.0 * k + 10.0 * double(i) + 0.25;
    return set;
}

// A double as text that keeps every bit, for comparisons that show it.
QString Exact(double value)
{
    return QString::number(value, 'g', 17);
}

QString Describe(const ValueSet &set)
{
    QStringList parts;
    for (int i = 0; i < Names.size(); ++i)
        parts.append(Names[i] + u'=' + Exact(set.At(i)));
    return parts.join(u' ');
}

// The steps of a save, for cutting it short after one of them.
constexpr int AfterDelete = 0;
constexpr int AfterOpen = 1;
constexpr int AfterWrite(int n) // n = 1 .. 10
{
    return 1 + n;
}
constexpr int AfterClose = 12;

// The close's save, exactly: a fresh accessor, delete the key, create it,
// the ten writes in order, close. Exceptions pass through; after, when set,
// runs after each step and may throw or end the process.
void Save(const ValueSet &set, const std::function<void(int)> &after = {})
{
    auto step = [&](int done) {
        if (after)
            after(done);
    };
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    reg.DeleteKey(SettingsKey);
    step(AfterDelete);
    reg.OpenKey(SettingsKey, true);
    step(AfterOpen);
    reg.WriteInteger(Names[0], set.MountType);
    step(AfterWrite(1));
    for (int i = 1; i < Names.size(); ++i) {
        reg.WriteFloat(Names[i], set.Floats[size_t(i - 1)]);
        step(AfterWrite(i + 1));
    }
    reg.CloseKey();
    step(AfterClose);
}

// "saved", or the message of the ERegistryException the save raised.
QString SaveReporting(const ValueSet &set)
{
    try {
        Save(set);
    } catch (const ERegistryException &e) {
        return e.Message();
    }
    return QStringLiteral("saved");
}

// The message a save raises when a write fails: one of the ten names.
bool IsWriteFailure(const QString &message, int *index)
{
    static const QRegularExpression pattern(QStringLiteral("^Failed to set data for '(\\w+)'$"));
    const auto match = pattern.match(message);
    *index = match.hasMatch() ? int(Names.indexOf(match.captured(1))) : -1;
    return *index >= 0;
}

enum class Stored { Previous, New, Other };

struct Reading
{
    Stored Kind = Stored::Other;
    QString Detail;

    // For comparisons whose failure shows what was found.
    QString Text() const
    {
        switch (Kind) {
        case Stored::Previous:
            return QStringLiteral("previous");
        case Stored::New:
            return QStringLiteral("new");
        case Stored::Other:
            break;
        }
        return QStringLiteral("other: ") + Detail;
    }
};

// The ten values a fresh accessor reads at the settings key, or why it
// cannot read them all.
std::optional<ValueSet> ReadStored(QString *why)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.KeyExists(SettingsKey)) {
        *why = QStringLiteral("no key");
        return std::nullopt;
    }
    if (!reg.OpenKey(SettingsKey, false)) {
        *why = QStringLiteral("the key exists but does not open");
        return std::nullopt;
    }
    ValueSet found;
    try {
        found.MountType = reg.ReadInteger(Names[0]);
        for (int i = 1; i < Names.size(); ++i)
            found.Floats[size_t(i - 1)] = reg.ReadFloat(Names[i]);
    } catch (const Exception &e) {
        *why = e.Message();
        return std::nullopt;
    }
    return found;
}

// What the next fresh accessor finds at the settings key: exactly one of the
// two sets, or anything else, described.
Reading Classify(const ValueSet &previous, const ValueSet &next)
{
    QString why;
    const auto found = ReadStored(&why);
    if (!found)
        return { Stored::Other, why };
    if (*found == previous)
        return { Stored::Previous, QString() };
    if (*found == next)
        return { Stored::New, QString() };
    return { Stored::Other, Describe(*found) };
}

// The label of the one candidate set that the key holds exactly, or
// "other: " and what it holds.
QString StoredAmong(const QList<ValueSet> &sets, const QStringList &labels)
{
    QString why;
    const auto found = ReadStored(&why);
    if (!found)
        return QStringLiteral("other: ") + why;
    for (qsizetype i = 0; i < sets.size(); ++i) {
        if (*found == sets[i])
            return labels[i];
    }
    return QStringLiteral("other: ") + Describe(*found);
}

// The names in the order the window's start reads them; it never reads OpFreq.
const QStringList StartOrder = {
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

bool SameLoaded(const ValueSet &found, const ValueSet &set)
{
    for (const QString &name : StartOrder) {
        const int i = int(Names.indexOf(name));
        if (found.At(i) != set.At(i))
            return false;
    }
    return true;
}

// The window's start over the key, call for call: whether the key is there
// and opens, its values in the window's order, and after a failed read the
// delete of the whole key; a key gone by then means the first-start values.
// The label of the set it loaded ("previous", "new" unless other sets are
// named), "first-start values", or what else the window would show.
QString Start(const QList<ValueSet> &sets = { Previous, New },
    const QStringList &labels = { QStringLiteral("previous"), QStringLiteral("new") })
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    const bool opened = reg.KeyExists(SettingsKey) && reg.OpenKey(SettingsKey, false);
    ValueSet found;
    QStringList loaded;
    bool failed = false;
    QString failure;
    if (opened) {
        try {
            for (const QString &name : StartOrder) {
                const int i = int(Names.indexOf(name));
                if (i == 0)
                    found.MountType = reg.ReadInteger(name);
                else
                    found.Floats[size_t(i - 1)] = reg.ReadFloat(name);
                loaded.append(name + u'=' + Exact(found.At(i)));
            }
        } catch (const Exception &e) {
            failed = true;
            failure = e.Message();
            reg.DeleteKey(SettingsKey);
        }
    }
    const bool keyStays = reg.KeyExists(SettingsKey);
    if (opened && !failed) {
        for (qsizetype k = 0; k < sets.size(); ++k) {
            if (SameLoaded(found, sets[k]))
                return labels[k];
        }
    }
    if (loaded.isEmpty() && !keyStays)
        return QStringLiteral("first-start values");
    QString text = QStringLiteral("other: ");
    if (!opened)
        text += QStringLiteral("the key exists but does not open");
    else
        text += QStringLiteral("loaded ")
            + (loaded.isEmpty() ? QStringLiteral("nothing") : loaded.join(u' '));
    if (failed)
        text += QStringLiteral(", then \"%1\"").arg(failure);
    if (failed && keyStays)
        text += QStringLiteral(", and the delete left the key");
    return text;
}

// What a read of the named double gives: the value, or the message it raised.
QString ReadFloatText(TRegistry &reg, const QString &name)
{
    try {
        return Exact(reg.ReadFloat(name));
    } catch (const Exception &e) {
        return e.Message();
    }
}

TRegValue FloatValue(const QString &name, double value)
{
    QByteArray data(8, Qt::Uninitialized);
    qToLittleEndian(std::bit_cast<quint64>(value), data.data());
    return TRegValue { name, REG_BINARY, data };
}

TRegValue IntegerValue(const QString &name, int value)
{
    QByteArray data(4, Qt::Uninitialized);
    qToLittleEndian(std::bit_cast<quint32>(value), data.data());
    return TRegValue { name, REG_DWORD, data };
}

QByteArray FloatLine(const QString &name, double value)
{
    return FormatValueLine(FloatValue(name, value)) + '\n';
}

// The values file that holds set under the given names, in the close's order.
QByteArray FileOf(const ValueSet &set, const QStringList &names = Names)
{
    QByteArray bytes = FormatValueLine(IntegerValue(names[0], set.MountType)) + '\n';
    for (int i = 1; i < names.size(); ++i)
        bytes += FloatLine(names[i], set.Floats[size_t(i - 1)]);
    return bytes;
}

// Raw-byte file helpers: some paths here are not UTF-8, so none of them may
// pass through a QString.
QByteArray ReadRaw(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? QByteArray() : TestSupport::ReadAllAndClose(fd);
}

bool WriteRaw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

bool MakePath(const QByteArray &path)
{
    std::error_code error;
    std::filesystem::create_directories(path.toStdString(), error);
    return !error;
}

int Mode(const QByteArray &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

bool IsSymlink(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

// The names directly in dir, sorted; links are not followed.
QList<QByteArray> Listing(const QByteArray &dir)
{
    QList<QByteArray> names;
    DIR *stream = ::opendir(dir.constData());
    if (!stream)
        return names;
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        // The hive's lock file is the store's own, made by the first change.
        if (name != "." && name != ".." && name != TRegistry::LockFileName)
            names.append(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below dir, relative to it, sorted; links are not followed.
QList<QByteArray> Entries(const QByteArray &dir)
{
    QList<QByteArray> paths;
    for (const QByteArray &name : Listing(dir)) {
        paths.append(name);
        struct stat st;
        if (::lstat((dir + '/' + name).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const QByteArray &below : Entries(dir + '/' + name))
                paths.append(name + '/' + below);
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What a change in progress leaves behind: the journal, a key moved aside,
// a temporary or a kept copy of a values file, joined by blanks. The keys
// here have no "%" in their names, so any "%" is one of these.
QByteArray Leftovers(const QByteArray &dir)
{
    QList<QByteArray> found;
    for (const QByteArray &path : Entries(dir)) {
        if (path.contains('%') && path != TRegistry::LockFileName)
            found.append(path);
    }
    return found.join(' ');
}

QByteArray HiveDir()
{
    return TRegistry::HiveDirectory(HKEY_CURRENT_USER);
}

QByteArray KeyDir()
{
    return HiveDir() + '/' + KeyBelowHive;
}

QByteArray ValuesFile()
{
    return KeyDir() + "/values.reg";
}

QByteArray Encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Everything writable again, so that the temporary home can be removed.
void Unlock(const QString &dir)
{
    ::chmod(Encoded(dir).constData(), 0700);
    QDirIterator it(dir,
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ::chmod(Encoded(path).constData(), QFileInfo(path).isDir() ? 0700 : 0600);
    }
}

using Picture = QMap<QByteArray, QByteArray>;

// Everything below dir as it stands, links not followed: each entry's kind
// and mode, a file's bytes, a link's target. Without the key, the settings
// key and whatever a change leaves ("%" in a name) are left out, so that
// what remains is all a save must never touch.
Picture Snapshot(const QByteArray &dir, bool withKey, const QByteArray &prefix = QByteArray())
{
    Picture picture;
    for (const QByteArray &name : Listing(dir)) {
        if (!withKey && (name == "Mount" || name.contains('%')))
            continue;
        const QByteArray path = dir + '/' + name;
        const QByteArray relative = prefix + name;
        struct stat st;
        if (::lstat(path.constData(), &st) != 0) {
            picture.insert(relative, "cannot be looked at");
            continue;
        }
        const QByteArray mode = QByteArray::number(st.st_mode & 07777, 8);
        if (S_ISDIR(st.st_mode)) {
            picture.insert(relative, "folder " + mode);
            picture.insert(Snapshot(path, withKey, relative + '/'));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            picture.insert(relative, "link to " + QByteArray(target, int(qMax<ssize_t>(n, 0))));
        } else if (S_ISREG(st.st_mode)) {
            picture.insert(relative, "file " + mode + ' ' + ReadRaw(path));
        } else {
            picture.insert(relative, "special " + mode);
        }
    }
    return picture;
}

// What changed between two pictures, by path; empty when nothing did.
QByteArray Differences(const Picture &before, const Picture &after)
{
    QList<QByteArray> removed, added, changed;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto now = after.constFind(it.key());
        if (now == after.cend())
            removed.append(it.key());
        else if (*now != *it)
            changed.append(it.key());
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            added.append(it.key());
    }
    QList<QByteArray> parts;
    if (!removed.isEmpty())
        parts.append("removed " + removed.join(", "));
    if (!added.isEmpty())
        parts.append("added " + added.join(", "));
    if (!changed.isEmpty())
        parts.append("changed " + changed.join(", "));
    return parts.join("; ");
}

// The failing reads of a row, armed only while the store runs, so that the
// test's own looks at the disk see it as it is; counts the calls they failed.
struct Faults
{
    struct Fault
    {
        Cut::Call Call;
        std::string Entry;
        int Error;
    };
    QList<Fault> List;
    long Hits = 0;

    void Arm() const
    {
        for (const Fault &f : List)
            Cut::FailCalls(f.Call, f.Entry, f.Error);
    }
    void Disarm()
    {
        Hits += Cut::FaultsHit();
        Cut::ClearFaults();
    }
};

// A guard against a child that never answers, so that a store that waits
// forever fails the row instead of hanging it; far beyond any slow machine.
constexpr int AnswerCapMs = 120000;

bool WriteLine(int fd, const QByteArray &line)
{
    return Hive::WriteAll(fd, line + '\n');
}

// Wakes the test when a child stops or ends: SIGCHLD writes a byte to a pipe,
// so that waiting for the child is a poll of that pipe, and no signal is
// missed whichever thread it meets. Installed for one test function.
class ChildWatch
{
public:
    ChildWatch()
    {
        if (::pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        WakeFd = FPipe[1];
        struct sigaction action
        {
        };
        action.sa_handler = &Wake;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        FInstalled = ::sigaction(SIGCHLD, &action, &FOld) == 0;
    }
    ~ChildWatch()
    {
        if (FInstalled)
            ::sigaction(SIGCHLD, &FOld, nullptr);
        WakeFd = -1;
        for (const int fd : FPipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    ChildWatch(const ChildWatch &) = delete;
    ChildWatch &operator=(const ChildWatch &) = delete;

    bool Valid() const { return FInstalled; }

    // The child's next stop or end, as waitpid tells it; false when neither
    // came within the cap.
    bool Await(pid_t pid, int *status)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const pid_t got = ::waitpid(pid, status, WUNTRACED | WNOHANG);
            if (got == pid)
                return true;
            if (got < 0 && errno != EINTR)
                return false;
            const qint64 left = AnswerCapMs - waited.elapsed();
            if (left <= 0)
                return false;
            pollfd ready { FPipe[0], POLLIN, 0 };
            if (::poll(&ready, 1, int(left)) > 0) {
                char drain[64];
                while (::read(FPipe[0], drain, sizeof drain) > 0) { }
            }
        }
    }

private:
    static void Wake(int)
    {
        const int saved = errno;
        if (WakeFd >= 0) {
            const char byte = 'c';
            [[maybe_unused]] const ssize_t n = ::write(WakeFd, &byte, 1);
        }
        errno = saved;
    }

    static inline volatile sig_atomic_t WakeFd = -1;
    int FPipe[2] = { -1, -1 };
    struct sigaction FOld
    {
    };
    bool FInstalled = false;
};

// Where an instance's process lives.
enum class PidSpace {
    Shared, // the test's own pid namespace
    Own, // a new pid namespace, as pid 1 there; /proc is still the host's
    OwnWithProc, // the same with a /proc of its own, as a sandbox mounts it
};

// What an instance does once it begins, and how.
struct Task
{
    bool Starts = false; // the window's start (Start) rather than its close (Save)
    ValueSet Set; // what the close saves
    QList<int> Pauses; // the close waits after these steps of Save until told to go on
    bool LockRefused = false; // taking the hive's lock fails with ENOLCK, as without lockd
    long StopAt = 0; // SIGSTOP just before this step of the store (see StepCut.h); 0: none
    bool Lookups = false; // its lookups in the hive are steps too
    QByteArray Marker; // with StopAt: the file the stop writes first
    PidSpace Space = PidSpace::Shared;
};

// Which step of a run makes its change's commit mark durable: the first
// fdatasync of the journal; 0 when there is none. Steps are "NAME WHAT".
long CommitStep(const QList<QByteArray> &steps)
{
    for (qsizetype k = 0; k < steps.size(); ++k) {
        if (steps[k].startsWith("fdatasync ") && steps[k].contains(TRegistry::JournalName))
            return long(k + 1);
    }
    return 0;
}

// One instance of the program in a child process, running its task as the
// parent directs: it begins when its start descriptor gives a byte or ends,
// stops after each step named in its pauses until told to go on (reporting
// "paused"), stops itself just before the store's step StopAt (the parent
// sees it through waitpid and lets it go on with SIGCONT), and at its end
// reports the store's steps ("step NAME WHAT" each) and "end " with the
// answer: the close's ("saved", "raised " and the message), or the start's.
class Instance
{
public:
    Instance() = default;
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    ~Instance() { End(); }

    // start: a descriptor to wait on before the save begins, or -1 for the
    // first Resume. closeInChild: descriptors of the parent's that the child
    // must not hold (a barrier's write end, another instance's pipes).
    bool Fork(
        const ValueSet &set, const QList<int> &pauses, int start, const QList<int> &closeInChild)
    {
        Task task;
        task.Set = set;
        task.Pauses = pauses;
        return Fork(task, start, closeInChild);
    }

    // In a pid namespace of its own, the child forks again and the
    // grandchild, pid 1 there, runs the task; the child first reports the
    // grandchild's number as the test sees it, then waits for it.
    bool Fork(const Task &task, int start, const QList<int> &closeInChild)
    {
        int go[2], report[2];
        if (::pipe(go) != 0)
            return false;
        if (::pipe(report) != 0) {
            ::close(go[0]);
            ::close(go[1]);
            return false;
        }
        FOutcome = QByteArray();
        FSteps.clear();
        FPending.clear();
        FReaped = false;
        std::fflush(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            ::close(go[1]);
            ::close(report[0]);
            for (const int fd : closeInChild)
                ::close(fd);
            const int from = start < 0 ? go[0] : start;
            if (task.Space == PidSpace::Shared)
                Run(task, from, go[0], report[1]);
            RunApart(task, from, go[0], report[1]);
        }
        ::close(go[0]);
        ::close(report[1]);
        FGo = go[1];
        FReport = report[0];
        if (FPid > 0 && task.Space != PidSpace::Shared) {
            const QByteArray line = NextLine();
            bool number = false;
            FInner = line.startsWith("inner ") ? pid_t(line.mid(6).toInt(&number)) : -1;
            if (!number || FInner <= 0) {
                FApartFailure = line;
                End();
                return false;
            }
        }
        return FPid > 0;
    }

    QList<int> ParentFds() const { return { FGo, FReport }; }

    // Why a child in a namespace of its own could not be set up.
    const QByteArray &ApartFailure() const { return FApartFailure; }

    // Lets it begin, or go on from a pause.
    void Go()
    {
        const char byte = 'g';
        while (::write(FGo, &byte, 1) < 0 && errno == EINTR) { }
    }

    // Lets it run on to its next pause or its end, and answers its report.
    QByteArray Resume()
    {
        Go();
        return Await();
    }

    // Its next report, and at the end its answer; the steps it reports on
    // the way are kept.
    QByteArray Await()
    {
        for (;;) {
            const QByteArray line = NextLine();
            if (line.startsWith("step ")) {
                FSteps.append(line.mid(5));
                continue;
            }
            if (line.startsWith("end "))
                FOutcome = line.mid(4);
            return line;
        }
    }

    enum class Halt {
        Stopped, // at its StopAt, as waitpid saw it
        Ended, // its answer is in Outcome
        Lost, // neither within the cap, or it died without an answer
    };

    // Waits until it stops itself or ends. Only for an instance in the
    // test's own pid namespace.
    Halt AwaitHalt(ChildWatch &watch)
    {
        int status = 0;
        if (!watch.Await(FPid, &status))
            return Halt::Lost;
        if (WIFSTOPPED(status))
            return Halt::Stopped;
        FReaped = true;
        const QByteArray line = Await();
        if (!Ended()) {
            FOutcome = "died (" + line + ')';
            return Halt::Lost;
        }
        return Halt::Ended;
    }

    // Lets it go on from where it stopped itself.
    void Continue() { ::kill(FPid, SIGCONT); }

    // Ends it: killed where it waits unless it has ended by itself (then it
    // keeps its answer), and reaped, so that it is gone, not a zombie, when
    // the next accessor looks.
    void End()
    {
        if (FPid > 0) {
            if (FOutcome.isNull()) {
                // In a namespace of its own, its end ends the namespace, and
                // the child that waits for it ends once it is reaped.
                ::kill(FInner > 0 ? FInner : FPid, SIGKILL);
                FOutcome = "killed";
            }
            int status = 0;
            if (!FReaped)
                while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) { }
        }
        FPid = -1;
        FInner = -1;
        FReaped = true;
        for (int *fd : { &FGo, &FReport }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    bool Ended() const { return !FOutcome.isNull(); }
    const QByteArray &Outcome() const { return FOutcome; }
    // The store's steps it made, "NAME WHAT" each, once it has ended.
    const QList<QByteArray> &Steps() const { return FSteps; }

private:
    // One line of its report, or "(gone)" when it closed its end first, or
    // "(silent)" after the cap; read a buffer at a time, as a child reports
    // a line for each of its steps.
    QByteArray NextLine()
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const qsizetype end = FPending.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = FPending.left(end);
                FPending.remove(0, end + 1);
                return line;
            }
            const qint64 left = AnswerCapMs - waited.elapsed();
            if (left <= 0)
                return "(silent)";
            pollfd ready { FReport, POLLIN, 0 };
            const int n = ::poll(&ready, 1, int(left));
            if (n < 0 && errno != EINTR)
                return "(poll failed)";
            if (n <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(FReport, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return "(gone)";
            FPending.append(buffer, got);
        }
    }

    [[noreturn]] static void Run(const Task &task, int start, int go, int report)
    {
        char byte;
        while (::read(start, &byte, 1) < 0 && errno == EINTR) { }
        if (task.LockRefused)
            Cut::FailCalls(Cut::Call::Lock, std::string(), ENOLCK);
        Cut::SetHiveRoot(HiveDir().toStdString());
        Cut::Arm(Cut::Plan { task.StopAt, Cut::Action::Stop, EIO, task.Marker.toStdString() });
        Cut::StepLookups(task.Lookups);
        QByteArray outcome;
        Cut::Begin();
        try {
            if (task.Starts) {
                outcome = Start().toUtf8();
            } else {
                Save(task.Set, [&](int step) {
                    if (!task.Pauses.contains(step))
                        return;
                    WriteLine(report, "paused");
                    ssize_t n;
                    while ((n = ::read(go, &byte, 1)) < 0 && errno == EINTR) { }
                    if (n != 1)
                        ::_exit(5); // the parent is gone
                });
                outcome = "saved";
            }
        } catch (const ERegistryException &e) {
            outcome = "raised " + e.Message().toUtf8();
        } catch (const std::exception &e) {
            outcome = QByteArray("threw ") + e.what();
        }
        Cut::End();
        Cut::AtEnd();
        for (const std::string &step : Cut::Steps())
            WriteLine(report, "step " + QByteArray::fromStdString(step));
        WriteLine(report, "end " + outcome);
        ::_exit(0);
    }

    // The child's part for a task in a pid namespace of its own.
    [[noreturn]] static void RunApart(const Task &task, int start, int go, int report)
    {
        const auto fail = [report](const char *what) {
            WriteLine(report, QByteArray(what) + ": " + std::strerror(errno));
            ::_exit(6);
        };
        if (::unshare(CLONE_NEWPID) != 0)
            fail("no pid namespace of its own");
        const pid_t inner = ::fork();
        if (inner < 0)
            fail("fork failed");
        if (inner == 0) {
            // A sandbox sees the processes of its own namespace in /proc.
            if (task.Space == PidSpace::OwnWithProc
                && (::unshare(CLONE_NEWNS) != 0
                    || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr)
                        != 0))
                fail("no /proc of its own");
            Run(task, start, go, report);
        }
        ::close(go);
        if (start != go)
            ::close(start);
        WriteLine(report, "inner " + QByteArray::number(inner));
        ::close(report);
        int status = 0;
        while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) { }
        ::_exit(0);
    }

    pid_t FPid = -1;
    pid_t FInner = -1; // in a namespace of its own: the one that runs the task
    bool FReaped = false;
    int FGo = -1;
    int FReport = -1;
    QByteArray FOutcome;
    QByteArray FApartFailure;
    QList<QByteArray> FSteps;
    QByteArray FPending; // read from the report, not yet answered
};

// What stands around the key when a row of recoveryNeverGuesses begins.
enum class Plant {
    Nothing,
    CaseVariantSibling, // a hand-made "mount" with a subkey and values beside "Mount"
    LinkedSoftware, // SOFTWARE a link to a folder elsewhere
    // Antenna, the key's own parent, a link to a folder elsewhere, as to a
    // disk mounted there; beside that folder an empty one of its own to
    // stand in for it while the disk is away.
    LinkedAntenna,
    LinkedAntennaNoKey, // the same before a first save: no key at all
    // The same with a subkey the user may not remove, so that the key cannot
    // go whole; every access of the row runs as that ordinary user.
    LinkedAntennaLockedSubkey,
};

// How the row's save runs.
enum class SaveRun {
    Whole,
    Killed, // SIGKILL inside the change, after the step the row names
    EveryStepFailed, // once per step of a whole save, that call failing with EIO
    // SIGKILL just after the journal's commit mark is on disk, before the
    // old key is gone: a step found from an uncut save listed first.
    KilledAfterCommit,
};

// What stands in the way of the accesses after a killed save, until lifted.
enum class Hinder {
    Nothing,
    DanglingLink, // the target of the linked SOFTWARE moved away
    Faults, // the row's reads fail
    ReadOnly, // the settings' file system remounted read-only
    // The linked Antenna's disk away: the link's target is the empty
    // stand-in, as a mount point is while its disk is not mounted; then the
    // disk is back.
    StandIn,
    // The same, but the disk never comes back: the operator gives the wait
    // up by deleting the journal.
    StandInForGood,
};

// Whether an instance's answer is one a save may give: it saved, it failed
// with a write's message, or the test killed it.
bool LegalOutcome(const QByteArray &outcome)
{
    int index = -1;
    return outcome == "saved" || outcome == "killed"
        || (outcome.startsWith("raised ")
            && IsWriteFailure(QString::fromUtf8(outcome.mid(7)), &index));
}

} // namespace

class tst_RegistryStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> FHome;
    QByteArray FSavedHome;
    QByteArray FMount; // a tmpfs mounted for this test function, if any

    QByteArray Home() const { return Encoded(FHome->path()); }

    // The previous key, written by a save and read back whole.
    QString PutPrevious()
    {
        const QString outcome = SaveReporting(Previous);
        if (outcome != u"saved")
            return QStringLiteral("the previous key could not be saved: ") + outcome;
        const Reading reading = Classify(Previous, New);
        if (reading.Kind != Stored::Previous)
            return QStringLiteral("the previous key reads back as ") + reading.Text();
        if (ReadRaw(ValuesFile()) != FileOf(Previous))
            return QStringLiteral("the previous key's file is not the ten values in order");
        return QString();
    }

    // Hands the whole temporary home to the unprivileged user.
    QString HandOver() { return TestSupport::MakeReachable(FHome->path()); }

    // A small tmpfs as the settings location, in a mount namespace of this
    // process's own. Empty when mounted, else why not.
    QString MountSettingsDisk()
    {
        if (!TestSupport::RunningAsRoot())
            return QStringLiteral("mounting a tmpfs for the settings needs root (CI runs as root)");
        if (::unshare(CLONE_NEWNS) != 0)
            return QStringLiteral("no mount namespace of its own: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("mounts cannot be made private: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        const QByteArray mountPoint = Home() + "/tmpfs";
        if (::mkdir(mountPoint.constData(), 0700) != 0
            || ::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                   "size=4m,mode=0700")
                != 0)
            return QStringLiteral("cannot mount a tmpfs here: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        FMount = mountPoint;
        qputenv("XDG_CONFIG_HOME", mountPoint + "/config");
        return QString();
    }

    bool Remount(bool readOnly)
    {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return ::mount(nullptr, FMount.constData(), nullptr, flags, nullptr) == 0;
    }

    QStringList FailEveryStep(const ValueSet **last);
    QString LayGround(bool cutSave);

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void readOnlyKey_data();
    void readOnlyKey();
    void fullFileSystem_data();
    void fullFileSystem();
    void fileSizeLimit_data();
    void fileSizeLimit();
    void concurrentSaves();
    void otherLetterCases_data();
    void otherLetterCases();
    void firstWrittenCaseStays_data();
    void firstWrittenCaseStays();
    void symlinkedLevel_data();
    void symlinkedLevel();
    void plantedLinks_data();
    void plantedLinks();
    void nonUtf8Home_data();
    void nonUtf8Home();
    void cutShortInProcess_data();
    void cutShortInProcess();
    void deleteAloneStaysDeleted();
    void diedMidSave_data();
    void diedMidSave();
    void recoveryNeverGuesses_data();
    void recoveryNeverGuesses();
    void unlockedInstances_data();
    void unlockedInstances();
    void steppedInstances_data();
    void steppedInstances();
    void sandboxedInstances_data();
    void sandboxedInstances();
};

void tst_RegistryStore::initTestCase()
{
    FSavedHome = qgetenv("HOME");
    // A child that died before its report must fail a row, not end the test
    // at the parent's next write to it.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < Names.size(); ++i)
        QVERIFY2(Previous.At(i) != New.At(i), qPrintable(Names[i]));
}

void tst_RegistryStore::init()
{
    FHome = std::make_unique<QTemporaryDir>();
    QVERIFY(FHome->isValid());
    qputenv("XDG_CONFIG_HOME", Home() + "/config");
    qputenv("HOME", Home());
}

void tst_RegistryStore::cleanup()
{
    // A row that failed half-way may leave its faults or its cut armed.
    Cut::ClearFaults();
    Cut::End();
    Cut::Arm(Cut::Plan {});
    if (!FMount.isEmpty()) {
        if (::umount2(FMount.constData(), 0) != 0)
            ::umount2(FMount.constData(), MNT_DETACH);
        FMount.clear();
    }
    Unlock(FHome->path());
    // Some names below are not UTF-8, which QDir cannot remove.
    std::error_code error;
    std::filesystem::remove_all(Home().toStdString(), error);
    FHome.reset();
    qputenv("HOME", FSavedHome);
}

void tst_RegistryStore::readOnlyKey_data()
{
    QTest::addColumn<int>("keyMode");
    QTest::addColumn<int>("valuesMode");

    QTest::newRow("values file read-only") << 0700 << 0400;
    QTest::newRow("key directory read-only") << 0500 << 0600;
}

// A key the user may not change is neither deleted nor written: the save
// fails at its first write and leaves the file as it was, with nothing of the
// change behind.
void tst_RegistryStore::readOnlyKey()
{
    QFETCH(int, keyMode);
    QFETCH(int, valuesMode);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QByteArray before = ReadRaw(ValuesFile());
    const QString handOver = HandOver();
    QVERIFY2(handOver.isEmpty(), qPrintable(handOver));
    QCOMPARE(::chmod(ValuesFile().constData(), mode_t(valuesMode)), 0);
    QCOMPARE(::chmod(KeyDir().constData(), mode_t(keyMode)), 0);

    const auto result = TestSupport::RunUnprivileged([] { return SaveReporting(New).toUtf8(); });
    QVERIFY2(result.Ok(), result.Output.constData());
    QCOMPARE(result.Output, QByteArray("Failed to set data for 'MountType'"));

    // Looked at before any other accessor could tidy up after the save.
    QCOMPARE(ReadRaw(ValuesFile()), before);
    QCOMPARE(Mode(ValuesFile()), valuesMode);
    QCOMPARE(Mode(KeyDir()), keyMode);
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QCOMPARE(Entries(KeyDir()).join(' '), QByteArray("values.reg"));
    // Full access again, which the reading accessor asks for, as root has it.
    QCOMPARE(::chmod(KeyDir().constData(), 0700), 0);
    QCOMPARE(::chmod(ValuesFile().constData(), 0600), 0);
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("previous"));
}

void tst_RegistryStore::fullFileSystem_data()
{
    QTest::addColumn<bool>("inodes"); // else data blocks
    QTest::addColumn<int>("left"); // pages or inodes freed again after filling
    QTest::addColumn<QString>("expect"); // "fails", "succeeds" or "either"

    QTest::newRow("disk full") << false << 0 << "fails";
    for (int left = 1; left <= 4; ++left)
        QTest::addRow("disk full but %d page(s)", left) << false << left << "either";
    QTest::newRow("disk full but 32 pages") << false << 32 << "succeeds";
    QTest::newRow("no inodes") << true << 0 << "fails";
    for (int left = 1; left <= 5; ++left)
        QTest::addRow("no inodes but %d", left) << true << left << "either";
    QTest::newRow("no inodes but 32") << true << 32 << "succeeds";
}

// On a tiny file system filled to the brim, the save fails with a write's
// message and the previous key stays, or it succeeds and the new key is
// there; with a little room left the failure lands at later steps.
void tst_RegistryStore::fullFileSystem()
{
    QFETCH(bool, inodes);
    QFETCH(int, left);
    QFETCH(QString, expect);

    if (!TestSupport::RunningAsRoot())
        QSKIP("mounting the small tmpfs that these rows fill needs root (CI runs as root)");
    const QByteArray mountPoint = Home() + "/tmpfs";
    QCOMPARE(::mkdir(mountPoint.constData(), 0700), 0);
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
            "size=512k,nr_inodes=128,mode=0700")
        != 0) {
        const QByteArray why = std::strerror(errno);
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here (%1): these rows need the "
                                        "right to mount, which root has on CI")
                             .arg(QString::fromLocal8Bit(why))));
    }
    FMount = mountPoint;
    qputenv("XDG_CONFIG_HOME", mountPoint + "/config");
    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Fill it, then give back exactly what the row leaves.
    struct statvfs fs;
    if (inodes) {
        int made = 0;
        for (;; ++made) {
            const QByteArray name = mountPoint + "/i" + QByteArray::number(made);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                QCOMPARE(errno, ENOSPC);
                break;
            }
            ::close(fd);
        }
        QVERIFY(made >= left);
        for (int i = 0; i < left; ++i)
            QCOMPARE(::unlink((mountPoint + "/i" + QByteArray::number(i)).constData()), 0);
        QCOMPARE(::statvfs(mountPoint.constData(), &fs), 0);
        QCOMPARE(qint64(fs.f_favail), qint64(left));
    } else {
        const long page = ::sysconf(_SC_PAGESIZE);
        const int fd = ::open(
            (mountPoint + "/filler").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        const QByteArray chunk(page, 'x');
        off_t size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (n > 0) {
                size += n;
                continue;
            }
            QCOMPARE(errno, ENOSPC);
            break;
        }
        QVERIFY(size >= off_t(left) * page);
        QCOMPARE(::ftruncate(fd, size - off_t(left) * page), 0);
        ::close(fd);
        QCOMPARE(::statvfs(mountPoint.constData(), &fs), 0);
        QCOMPARE(qint64(fs.f_bavail), qint64(left));
    }

    const QString outcome = SaveReporting(New);
    qInfo("%s", qPrintable(outcome));
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    const Reading reading = Classify(Previous, New);
    if (outcome == u"saved") {
        // Never a failure reported as success.
        QCOMPARE(reading.Text(), QStringLiteral("new"));
    } else {
        int failedAt = -1;
        QVERIFY2(IsWriteFailure(outcome, &failedAt), qPrintable(outcome));
        QCOMPARE(reading.Text(), QStringLiteral("previous"));
    }
    if (expect == u"fails")
        QVERIFY2(outcome != u"saved", "a save on a full file system cannot have succeeded");
    else if (expect == u"succeeds")
        QCOMPARE(outcome, QStringLiteral("saved"));

    // With room again the next save goes through: nothing of the failed one
    // stands in its way.
    std::error_code error;
    for (const QByteArray &name : Listing(mountPoint)) {
        if (name != "config")
            std::filesystem::remove((mountPoint + '/' + name).toStdString(), error);
    }
    QCOMPARE(SaveReporting(New), QStringLiteral("saved"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));
    QCOMPARE(Entries(KeyDir()).join(' '), QByteArray("values.reg"));
}

void tst_RegistryStore::fileSizeLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("firstCut"); // the first write that cannot fit; -1: none

    // The sizes of the values file as the save's writes grow it.
    TRegValueFile file = TRegValueFile::Parse(QByteArray());
    QList<qint64> sizes;
    for (int i = 0; i < Names.size(); ++i) {
        file.Set(i == 0 ? IntegerValue(Names[i], New.MountType)
                        : FloatValue(Names[i], New.Floats[size_t(i - 1)]));
        sizes.append(file.Serialize().size());
    }
    for (int i = 0; i < Names.size(); ++i)
        QTest::addRow("limit cuts the write of %s", qPrintable(Names[i])) << sizes[i] - 1 << i;
    QTest::newRow("limit fits the whole key exactly") << sizes.last() << -1;
}

// A limit on the size of any file the process writes refuses one write of
// the save, at each step in turn: the save raises with that write's name (or
// an earlier one's) and the previous key stays whole.
void tst_RegistryStore::fileSizeLimit()
{
    QFETCH(qint64, limit);
    QFETCH(int, firstCut);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const auto result = TestSupport::RunInChild(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN); // a refused write, not a killed process
            const rlimit cap { rlim_t(limit), rlim_t(limit) };
            if (::setrlimit(RLIMIT_FSIZE, &cap) != 0)
                return QByteArray("setrlimit failed");
            return SaveReporting(New).toUtf8();
        },
        false);
    QVERIFY2(result.Ok(), result.Output.constData());
    const QString outcome = QString::fromUtf8(result.Output);
    qInfo("%s", qPrintable(outcome));

    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    if (firstCut < 0) {
        QCOMPARE(outcome, QStringLiteral("saved"));
        QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));
        return;
    }
    int failedAt = -1;
    QVERIFY2(IsWriteFailure(outcome, &failedAt), qPrintable(outcome));
    QVERIFY2(failedAt <= firstCut, qPrintable(outcome));
    QCOMPARE(ReadRaw(ValuesFile()), FileOf(Previous));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("previous"));
}

// Two processes released at once, each saving a set of its own, over and
// over: each time the key is exactly one of the two sets, and a save that did
// not land said so.
void tst_RegistryStore::concurrentSaves()
{
    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    constexpr int Trials = 150;
    int firstWon = 0, secondWon = 0;
    for (int trial = 0; trial < Trials; ++trial) {
        const ValueSet sets[2] = { SetNumber(2 * trial), SetNumber(2 * trial + 1) };
        int barrier[2];
        QCOMPARE(::pipe(barrier), 0);
        std::fflush(nullptr);
        pid_t children[2] = { -1, -1 };
        for (int c = 0; c < 2; ++c) {
            children[c] = ::fork();
            if (children[c] == 0) {
                ::close(barrier[1]);
                char byte;
                while (::read(barrier[0], &byte, 1) < 0 && errno == EINTR) { }
                try {
                    Save(sets[c]);
                } catch (const ERegistryException &) {
                    ::_exit(3);
                } catch (...) {
                    ::_exit(4);
                }
                ::_exit(0);
            }
        }
        // Both start as the write end closes.
        ::close(barrier[0]);
        ::close(barrier[1]);
        int codes[2] = { -1, -1 };
        for (int c = 0; c < 2; ++c) {
            int status = 0;
            if (children[c] > 0 && ::waitpid(children[c], &status, 0) == children[c]
                && WIFEXITED(status))
                codes[c] = WEXITSTATUS(status);
        }
        QVERIFY2(children[0] > 0 && children[1] > 0, "fork failed");
        for (int c = 0; c < 2; ++c) {
            QVERIFY2(codes[c] == 0 || codes[c] == 3,
                qPrintable(QStringLiteral("trial %1: child %2 ended with %3")
                               .arg(trial)
                               .arg(c)
                               .arg(codes[c])));
        }
        QVERIFY2(codes[0] == 0 || codes[1] == 0,
            qPrintable(QStringLiteral("trial %1: both saves raised").arg(trial)));

        QCOMPARE(Leftovers(HiveDir()), QByteArray());
        const Reading reading = Classify(sets[0], sets[1]);
        QVERIFY2(reading.Kind != Stored::Other,
            qPrintable(QStringLiteral("trial %1: %2").arg(trial).arg(reading.Text())));
        // A save that raised was undone: the key is the other one's.
        if (codes[0] != 0)
            QCOMPARE(reading.Text(), QStringLiteral("new"));
        if (codes[1] != 0)
            QCOMPARE(reading.Text(), QStringLiteral("previous"));
        ++(reading.Kind == Stored::Previous ? firstWon : secondWon);
    }
    qInfo("the first child's set stayed %d times, the second's %d times", firstWon, secondWon);
    QCOMPARE(Entries(KeyDir()).join(' '), QByteArray("values.reg"));
}

void tst_RegistryStore::otherLetterCases_data()
{
    QTest::addColumn<QByteArray>("keyOnDisk"); // below the hive
    QTest::addColumn<QStringList>("names"); // as the file on disk spells them

    QStringList lower, upper, mixed;
    for (const QString &name : Names) {
        lower.append(name.toLower());
        upper.append(name.toUpper());
        QString alternating = name;
        for (qsizetype i = 0; i < alternating.size(); ++i)
            alternating[i] = i % 2 ? alternating[i].toUpper() : alternating[i].toLower();
        mixed.append(alternating);
    }
    const QByteArray otherCases = "Software/talpix net/ANTENNA/mount";

    QTest::newRow("names in lower case") << KeyBelowHive << lower;
    QTest::newRow("names in upper case") << KeyBelowHive << upper;
    QTest::newRow("names in mixed case") << KeyBelowHive << mixed;
    QTest::newRow("key path in other cases") << otherCases << Names;
    QTest::newRow("key path and names in other cases") << otherCases << lower;
}

// A key and names stored in other letter cases are the same key and names:
// read through the usual spelling, and replaced by a save in place, one key
// directory and one line per name.
void tst_RegistryStore::otherLetterCases()
{
    QFETCH(QByteArray, keyOnDisk);
    QFETCH(QStringList, names);

    const QByteArray keyDir = HiveDir() + '/' + keyOnDisk;
    QVERIFY(MakePath(keyDir));
    QVERIFY(WriteRaw(keyDir + "/values.reg", FileOf(Previous, names)));

    {
        TRegistry reg;
        QVERIFY(reg.KeyExists(SettingsKey));
        QVERIFY(reg.OpenKey(SettingsKey, false));
        QCOMPARE(ReadFloatText(reg, QStringLiteral("Azimuth")), Exact(Previous.Floats[3]));
    }
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("previous"));
    QCOMPARE(SaveReporting(New), QStringLiteral("saved"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));

    // Each level still the one directory it was, and one key below them.
    const QList<QByteArray> levels = keyOnDisk.split('/');
    QByteArray dir = HiveDir();
    for (qsizetype i = 0; i + 1 < levels.size(); ++i) {
        QCOMPARE(Listing(dir).join(' '), levels[i]);
        dir += '/' + levels[i];
    }
    const QList<QByteArray> keys = Listing(dir);
    QCOMPARE(keys.size(), 1);
    QVERIFY2(keys[0].toLower() == "mount", keys[0].constData());
    QCOMPARE(Entries(dir + '/' + keys[0]).join(' '), QByteArray("values.reg"));

    // Ten lines, one for each name.
    const TRegValueFile file = TRegValueFile::Parse(ReadRaw(dir + '/' + keys[0] + "/values.reg"));
    QStringList written;
    for (const TRegValueFile::Line &line : file.Lines()) {
        QVERIFY2(line.Value, line.Text.constData());
        written.append(line.Value->Name.toLower());
    }
    QStringList expected;
    for (const QString &name : Names)
        expected.append(name.toLower());
    QCOMPARE(written, expected);
}

void tst_RegistryStore::firstWrittenCaseStays_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<double>("before"); // what "Azimuth" reads
    QTest::addColumn<QString>("written"); // the name written, with 271.25
    QTest::addColumn<QByteArray>("after");

    const QString azimuth = QStringLiteral("Azimuth");
    QTest::newRow("lower-case line, written as Azimuth") << FloatLine(QStringLiteral("azimuth"),
        180.0) << 180.0 << azimuth << FloatLine(QStringLiteral("azimuth"), 271.25);
    QTest::newRow("two lines of one name: the last stands, the first keeps its case")
        << FloatLine(azimuth, 1.0) + FloatLine(QStringLiteral("azimuth"), 2.0) << 2.0
        << QStringLiteral("AZIMUTH") << FloatLine(azimuth, 271.25);
    QTest::newRow("a value between two lines of one name stays")
        << FloatLine(QStringLiteral("AZIMUTH"), 1.0) + FloatLine(QStringLiteral("Elevation"), 6.0)
            + FloatLine(QStringLiteral("aZiMuTh"), 2.0)
        << 2.0 << azimuth
        << FloatLine(QStringLiteral("AZIMUTH"), 271.25)
            + FloatLine(QStringLiteral("Elevation"), 6.0);
}

// A write replaces every line of its name in any case: one line stays, at the
// first one's place and in the first one's case.
void tst_RegistryStore::firstWrittenCaseStays()
{
    QFETCH(QByteArray, file);
    QFETCH(double, before);
    QFETCH(QString, written);
    QFETCH(QByteArray, after);

    QVERIFY(MakePath(KeyDir()));
    QVERIFY(WriteRaw(ValuesFile(), file));
    {
        TRegistry reg;
        QVERIFY(reg.OpenKey(SettingsKey, false));
        QCOMPARE(ReadFloatText(reg, QStringLiteral("Azimuth")), Exact(before));
        QString failure;
        try {
            reg.WriteFloat(written, 271.25);
            reg.CloseKey();
        } catch (const Exception &e) {
            failure = e.Message();
        }
        QCOMPARE(failure, QString());
    }
    QCOMPARE(ReadRaw(ValuesFile()), after);
    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, false));
    QCOMPARE(ReadFloatText(reg, QStringLiteral("aZIMUTH")), Exact(271.25));
}

void tst_RegistryStore::symlinkedLevel_data()
{
    QTest::addColumn<int>("linked"); // the level that is a link: 0 SOFTWARE .. 2 Antenna
    QTest::addColumn<bool>("relative");

    QTest::newRow("SOFTWARE is a link") << 0 << false;
    QTest::newRow("Talpix Net is a link") << 1 << false;
    QTest::newRow("Antenna is a link") << 2 << false;
    QTest::newRow("Antenna is a relative link") << 2 << true;
}

// A level above the key that is a link to a directory elsewhere, as a user's
// own directories may be: the key behind it is read, and the save replaces it
// there, leaving the link a link.
void tst_RegistryStore::symlinkedLevel()
{
    QFETCH(int, linked);
    QFETCH(bool, relative);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QList<QByteArray> levels = KeyBelowHive.split('/');
    const QByteArray link = HiveDir() + '/' + levels.mid(0, linked + 1).join('/');
    const QByteArray target = Home() + "/elsewhere/level";
    QVERIFY(MakePath(Home() + "/elsewhere"));
    QCOMPARE(::rename(link.constData(), target.constData()), 0);
    const QByteArray pointsTo = relative
        ? Encoded(QDir(QFile::decodeName(link.left(link.lastIndexOf('/'))))
                      .relativeFilePath(QFile::decodeName(target)))
        : target;
    QCOMPARE(::symlink(pointsTo.constData(), link.constData()), 0);

    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("previous"));
    QCOMPARE(SaveReporting(New), QStringLiteral("saved"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));

    QVERIFY(IsSymlink(link));
    char buffer[4096];
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(n, 0))), pointsTo);
    const QByteArray keyBehind = target + '/' + levels.mid(linked + 1).join('/');
    QCOMPARE(Entries(keyBehind).join(' '), QByteArray("values.reg"));
    QCOMPARE(ReadRaw(keyBehind + "/values.reg"), FileOf(New));
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QCOMPARE(Leftovers(target), QByteArray());
}

void tst_RegistryStore::plantedLinks_data()
{
    QTest::addColumn<bool>("atJournal"); // else at the temporary name in the key
    QTest::addColumn<bool>("hard");

    QTest::newRow("values.reg%new a symlink, in a key that survives the delete") << false << false;
    QTest::newRow("values.reg%new a hard link, in a key that survives the delete") << false << true;
    QTest::newRow("%journal a symlink") << true << false;
    QTest::newRow("%journal a hard link") << true << true;
}

// A link planted at a name the store writes under is never written through:
// the file outside keeps its bytes and the save lands as if nothing was there.
void tst_RegistryStore::plantedLinks()
{
    QFETCH(bool, atJournal);
    QFETCH(bool, hard);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QByteArray outside = Home() + "/outside";
    const QByteArray outsideBytes = "an operator's own file\n";
    QVERIFY(WriteRaw(outside, outsideBytes));
    QCOMPARE(::chmod(outside.constData(), 0666), 0);

    // At the temporary name the key must outlive the delete, or the link
    // would go aside with it: a subkey that cannot be removed keeps it.
    if (!atJournal)
        QVERIFY(MakePath(KeyDir() + "/Locked/Inner"));
    const QByteArray planted
        = atJournal ? HiveDir() + '/' + TRegistry::JournalName : KeyDir() + "/values.reg%new";
    QCOMPARE(hard ? ::link(outside.constData(), planted.constData())
                  : ::symlink(outside.constData(), planted.constData()),
        0);

    QString outcome;
    if (atJournal) {
        outcome = SaveReporting(New);
    } else {
        const QString handOver = HandOver();
        QVERIFY2(handOver.isEmpty(), qPrintable(handOver));
        QCOMPARE(::chmod((KeyDir() + "/Locked").constData(), 0500), 0);
        const auto result
            = TestSupport::RunUnprivileged([] { return SaveReporting(New).toUtf8(); });
        QVERIFY2(result.Ok(), result.Output.constData());
        outcome = QString::fromUtf8(result.Output);
    }
    QCOMPARE(outcome, QStringLiteral("saved"));

    struct stat st;
    QCOMPARE(::lstat(outside.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(ReadRaw(outside), outsideBytes);
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QCOMPARE(Entries(KeyDir()).join(' '),
        QByteArray(atJournal ? "values.reg" : "Locked Locked/Inner values.reg"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));
}

void tst_RegistryStore::nonUtf8Home_data()
{
    QTest::addColumn<QByteArray>("component"); // a directory in the temporary home
    QTest::addColumn<bool>("viaHome"); // else XDG_CONFIG_HOME

    QTest::newRow("XDG_CONFIG_HOME with byte E9") << QByteArray("cfg-\xE9") << false;
    QTest::newRow("XDG_CONFIG_HOME with byte FF") << QByteArray("cfg-\xFF") << false;
    QTest::newRow("HOME with byte E9, no XDG_CONFIG_HOME") << QByteArray("home-\xE9") << true;
    QTest::newRow("HOME with byte FF, no XDG_CONFIG_HOME") << QByteArray("home-\xFF") << true;
}

// The hive lies below the environment's bytes as they are: a save and a load
// use exactly that directory, and nothing appears at the path that decoding
// the bytes as text would give.
void tst_RegistryStore::nonUtf8Home()
{
    QFETCH(QByteArray, component);
    QFETCH(bool, viaHome);

    const QByteArray raw = Home() + '/' + component;
    QCOMPARE(::mkdir(raw.constData(), 0700), 0);
    QByteArray expectedHive;
    if (viaHome) {
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", raw);
        expectedHive = raw + "/.config/registry/HKEY_CURRENT_USER";
    } else {
        qputenv("XDG_CONFIG_HOME", raw);
        expectedHive = raw + "/registry/HKEY_CURRENT_USER";
    }
    const QByteArray lossy = Encoded(QFile::decodeName(raw));
    QVERIFY2(lossy != raw, "the bytes decode without loss: the row tests nothing");
    QCOMPARE(TRegistry::HiveDirectory(HKEY_CURRENT_USER), expectedHive);

    QCOMPARE(SaveReporting(Previous), QStringLiteral("saved"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("previous"));
    QCOMPARE(SaveReporting(New), QStringLiteral("saved"));
    QCOMPARE(Classify(Previous, New).Text(), QStringLiteral("new"));

    const QByteArray values = expectedHive + "/SOFTWARE/Talpix Net/Antenna/Mount/values.reg";
    struct stat st;
    QCOMPARE(::stat(values.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(ReadRaw(values), FileOf(New));
    QVERIFY(!Exists(lossy));
    QCOMPARE(Listing(Home()).join(' '), component);
}

void tst_RegistryStore::cutShortInProcess_data()
{
    QTest::addColumn<int>("cutAfter");
    QTest::addColumn<bool>("survives"); // the key outlives its delete (a locked subkey)
    QTest::addColumn<QString>("expected");

    QTest::newRow("cut after DeleteKey") << AfterDelete << false << "previous";
    QTest::newRow("cut after OpenKey") << AfterOpen << false << "previous";
    QTest::newRow("cut after the first write") << AfterWrite(1) << false << "previous";
    QTest::newRow("cut after the fifth write") << AfterWrite(5) << false << "previous";
    QTest::newRow("cut after the last write") << AfterWrite(10) << false << "previous";
    QTest::newRow("cut after CloseKey") << AfterClose << false << "new";
    QTest::newRow("key that survives the delete, cut after DeleteKey")
        << AfterDelete << true << "previous";
    QTest::newRow("key that survives the delete, cut after the fifth write")
        << AfterWrite(5) << true << "previous";
    QTest::newRow("key that survives the delete, cut after CloseKey")
        << AfterClose << true << "new";
}

// An exception of the caller's own that ends the save early rolls it back as
// the accessor goes, before any other access: the previous file, whole, and
// no journal. After CloseKey the change had committed and stays. A key that
// could not go whole is rolled back to its own values file as well.
void tst_RegistryStore::cutShortInProcess()
{
    QFETCH(int, cutAfter);
    QFETCH(bool, survives);
    QFETCH(QString, expected);

    struct CutShort : std::exception
    {
    };

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const auto cutSave = [cutAfter] {
        try {
            Save(New, [&](int step) {
                if (step == cutAfter)
                    throw CutShort();
            });
        } catch (const CutShort &) {
            return QByteArray("cut");
        }
        return QByteArray("not cut");
    };
    if (survives) {
        QVERIFY(MakePath(KeyDir() + "/Locked/Inner"));
        const QString handOver = HandOver();
        QVERIFY2(handOver.isEmpty(), qPrintable(handOver));
        QCOMPARE(::chmod((KeyDir() + "/Locked").constData(), 0500), 0);
        const auto result = TestSupport::RunUnprivileged(cutSave);
        QVERIFY2(result.Ok(), result.Output.constData());
        QCOMPARE(result.Output, QByteArray("cut"));
    } else {
        QCOMPARE(cutSave(), QByteArray("cut"));
    }

    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QCOMPARE(Entries(KeyDir()).join(' '),
        QByteArray(survives ? "Locked Locked/Inner values.reg" : "values.reg"));
    QCOMPARE(ReadRaw(ValuesFile()), FileOf(expected == u"new" ? New : Previous));
    QCOMPARE(Classify(Previous, New).Text(), expected);
}

// A delete with nothing after it, and the accessor freed normally: the delete
// was the whole change, and it stays.
void tst_RegistryStore::deleteAloneStaysDeleted()
{
    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    {
        TRegistry reg;
        QVERIFY(reg.DeleteKey(SettingsKey));
    }
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QVERIFY(!Exists(KeyDir()));
    TRegistry reg;
    QVERIFY(!reg.KeyExists(SettingsKey));
    QVERIFY(reg.KeyExists(QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna")));
}

void tst_RegistryStore::diedMidSave_data()
{
    QTest::addColumn<int>("diedAfter");
    QTest::addColumn<bool>("survives"); // the key outlives its delete (a locked subkey)
    QTest::addColumn<bool>("firstOpens"); // the next access is OpenKey, else KeyExists
    QTest::addColumn<QString>("expected");

    QTest::newRow("died after DeleteKey") << AfterDelete << false << false << "previous";
    QTest::newRow("died after OpenKey") << AfterOpen << false << false << "previous";
    QTest::newRow("died after three writes, then KeyExists")
        << AfterWrite(3) << false << false << "previous";
    QTest::newRow("died after three writes, then OpenKey")
        << AfterWrite(3) << false << true << "previous";
    QTest::newRow("died after the last write") << AfterWrite(10) << false << false << "previous";
    QTest::newRow("died after CloseKey") << AfterClose << false << false << "new";
    QTest::newRow("key that survives the delete, died after DeleteKey")
        << AfterDelete << true << false << "previous";
    QTest::newRow("key that survives the delete, died after three writes")
        << AfterWrite(3) << true << true << "previous";
}

// A process that dies in the middle of a save (its accessor never freed)
// leaves its journal; the next access, in any process, puts the previous key
// back before it looks, and clears the journal and what was kept aside: the
// key moved aside, or the copy of the values of a key that could not go.
void tst_RegistryStore::diedMidSave()
{
    QFETCH(int, diedAfter);
    QFETCH(bool, survives);
    QFETCH(bool, firstOpens);
    QFETCH(QString, expected);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const auto dyingSave = [diedAfter] {
        try {
            Save(New, [&](int step) {
                if (step == diedAfter)
                    ::_exit(0); // no destructor runs
            });
        } catch (const std::exception &e) {
            return QByteArray("raised: ") + e.what();
        }
        return QByteArray("never died");
    };
    if (survives) {
        QVERIFY(MakePath(KeyDir() + "/Locked/Inner"));
        const QString handOver = HandOver();
        QVERIFY2(handOver.isEmpty(), qPrintable(handOver));
        QCOMPARE(::chmod((KeyDir() + "/Locked").constData(), 0500), 0);
    }
    const auto result = TestSupport::RunInChild(dyingSave, survives);
    QVERIFY2(result.Ok(), result.Output.constData());
    QCOMPARE(result.Output, QByteArray());

    const QByteArray journal = HiveDir() + '/' + TRegistry::JournalName;
    const QByteArray aside = survives ? ValuesFile() + "%old" : KeyDir() + "%deleted";
    if (expected == u"previous") {
        QVERIFY2(Exists(journal) && Exists(aside), "the save was not cut short mid-change");
    }

    const ValueSet &wanted = expected == u"new" ? New : Previous;
    {
        TRegistry reg;
        if (firstOpens) {
            QVERIFY(reg.OpenKey(SettingsKey, false));
            QCOMPARE(ReadFloatText(reg, QStringLiteral("Azimuth")), Exact(wanted.Floats[3]));
        } else {
            QVERIFY(reg.KeyExists(SettingsKey));
        }
    }
    QCOMPARE(Leftovers(HiveDir()), QByteArray());
    QCOMPARE(Entries(KeyDir()).join(' '),
        QByteArray(survives ? "Locked Locked/Inner values.reg" : "values.reg"));
    QCOMPARE(ReadRaw(ValuesFile()), FileOf(wanted));
    QCOMPARE(Classify(Previous, New).Text(), expected);
}

// A whole save listed step by step, then run once more for each of its
// steps with that call failing (EIO): whatever the close answers must be
// what the key holds at once and at the next start in a fresh process, with
// nothing of the change left. Answers the steps where it was not, one line
// each; last is set to the set the key should hold after the final run.
QStringList tst_RegistryStore::FailEveryStep(const ValueSet **last)
{
    Cut::SetHiveRoot(HiveDir().toStdString());
    Cut::Arm(Cut::Plan {});
    Cut::Begin();
    const QString uncut = SaveReporting(New);
    Cut::End();
    const std::vector<std::string> steps = Cut::Steps();
    if (uncut != u"saved" || steps.empty())
        return { QStringLiteral("the uncut save answered \"%1\" after %2 steps")
                     .arg(uncut)
                     .arg(steps.size()) };

    QStringList problems;
    for (size_t step = 1; step <= steps.size(); ++step) {
        const QString what = QString::number(step) + u' ' + QString::fromStdString(steps[step - 1]);
        const QString reset = PutPrevious();
        if (!reset.isEmpty()) {
            problems.append(QStringLiteral("before step %1: %2").arg(what, reset));
            break;
        }
        Cut::Arm(Cut::Plan { long(step), Cut::Action::Fail, EIO, std::string() });
        Cut::Begin();
        const QString answer = SaveReporting(New);
        Cut::End();
        const bool reached = Cut::Steps().size() >= step;
        Cut::Arm(Cut::Plan {});

        const bool saved = answer == u"saved";
        int failedAt = -1;
        const QString wanted = saved ? QStringLiteral("new") : QStringLiteral("previous");
        const QString atOnce = Classify(Previous, New).Text();
        const auto next = TestSupport::RunInChild(
            [] { return Classify(Previous, New).Text().toUtf8(); }, false);
        const QByteArray leftovers = Leftovers(Home());
        *last = saved ? &New : &Previous;
        if (!reached) {
            problems.append(QStringLiteral("step %1: the run never reached it").arg(what));
        } else if ((!saved && !IsWriteFailure(answer, &failedAt)) || atOnce != wanted || !next.Ok()
            || next.Output != wanted.toUtf8() || !leftovers.isEmpty()) {
            problems.append(
                QStringLiteral("step %1 failed: the close answered \"%2\"; the key reads %3 at "
                               "once and %4 at the next start; left behind: \"%5\"")
                    .arg(what, answer, atOnce, QString::fromUtf8(next.Output),
                        QString::fromUtf8(leftovers)));
        }
    }
    return problems;
}

void tst_RegistryStore::recoveryNeverGuesses_data()
{
    QTest::addColumn<int>("plant");
    QTest::addColumn<int>("run");
    QTest::addColumn<int>("cutAfter"); // with SaveRun::Killed: a step of Save
    QTest::addColumn<int>("hinder");
    QTest::addColumn<int>("call"); // with Hinder::Faults: what fails, on which entry, how
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<int>("error");

    const auto row = [](const QByteArray &name, Plant plant, SaveRun run, int cutAfter,
                         Hinder hinder, Cut::Call call = Cut::Call::Open,
                         const QByteArray &entry = QByteArray(), int error = 0) {
        QTest::newRow(name.constData())
            << int(plant) << int(run) << cutAfter << int(hinder) << int(call) << entry << error;
    };

    row("cut save, SOFTWARE a link that dangles at the next start, then is back",
        Plant::LinkedSoftware, SaveRun::Killed, AfterWrite(3), Hinder::DanglingLink);
    row("cut save beside a case-variant sibling", Plant::CaseVariantSibling, SaveRun::Killed,
        AfterWrite(3), Hinder::Nothing);
    row("whole save beside a case-variant sibling", Plant::CaseVariantSibling, SaveRun::Whole, -1,
        Hinder::Nothing);

    // Cut after nine writes, so that a read of the uncommitted key loads new values.
    const struct
    {
        const char *Name;
        int Error;
    } errors[] = { { "EIO", EIO }, { "EACCES", EACCES }, { "EMFILE", EMFILE } };
    for (const auto &e : errors) {
        row(QByteArray("cut save, opening the journal fails with ") + e.Name, Plant::Nothing,
            SaveRun::Killed, AfterWrite(9), Hinder::Faults, Cut::Call::Open, "%journal", e.Error);
        row(QByteArray("cut save, reading the journal fails with ") + e.Name, Plant::Nothing,
            SaveRun::Killed, AfterWrite(9), Hinder::Faults, Cut::Call::Read, "%journal", e.Error);
    }
    row("cut save, looking up Mount%deleted fails with EIO", Plant::Nothing, SaveRun::Killed,
        AfterWrite(9), Hinder::Faults, Cut::Call::Stat, "Mount%deleted", EIO);
    row("cut save, then the settings' file system read-only", Plant::Nothing, SaveRun::Killed,
        AfterWrite(9), Hinder::ReadOnly);
    row("every step of a whole save failed in turn with EIO", Plant::Nothing,
        SaveRun::EveryStepFailed, -1, Hinder::Nothing);

    // Antenna a link to a mounted disk that is away at the next start, its
    // mount point an empty folder, and back at the start after: a save over a
    // complete key, a first save, and a save over a key that cannot go whole,
    // each killed at points inside its change. Each also with the disk there
    // all along, which the recovery must not take for a disk away. A first
    // save begins its change only when it makes the key, so it is not cut
    // after DeleteKey.
    const struct
    {
        const char *Name;
        Plant Ground;
    } grounds[] = {
        { "over a complete key", Plant::LinkedAntenna },
        { "first save", Plant::LinkedAntennaNoKey },
        { "over a key that cannot go whole", Plant::LinkedAntennaLockedSubkey },
    };
    const struct
    {
        const char *Name;
        int Step;
    } cuts[] = { { "after DeleteKey", AfterDelete }, { "after OpenKey", AfterOpen },
        { "after three writes", AfterWrite(3) }, { "after nine writes", AfterWrite(9) },
        { "after the last write", AfterWrite(10) } };
    for (const auto &ground : grounds) {
        const struct
        {
            const char *Name;
            Hinder Disk;
        } disks[] = { { "Antenna's disk away at the next start, then back", Hinder::StandIn },
            { "Antenna's disk there all along", Hinder::Nothing } };
        for (const auto &disk : disks) {
            for (const auto &cut : cuts) {
                if (ground.Ground == Plant::LinkedAntennaNoKey && cut.Step == AfterDelete)
                    continue;
                row(QByteArray(ground.Name) + ", cut " + cut.Name + ", " + disk.Name, ground.Ground,
                    SaveRun::Killed, cut.Step, disk.Disk);
            }
            row(QByteArray(ground.Name) + ", cut just after the commit, " + disk.Name,
                ground.Ground, SaveRun::KilledAfterCommit, -1, disk.Disk);
        }
    }
    row("over a complete key, cut after three writes, Antenna's disk never back, the journal "
        "deleted by hand",
        Plant::LinkedAntenna, SaveRun::Killed, AfterWrite(3), Hinder::StandInForGood);
    row("first save, cut after three writes, Antenna's disk never back, the journal deleted by "
        "hand",
        Plant::LinkedAntennaNoKey, SaveRun::Killed, AfterWrite(3), Hinder::StandInForGood);
}

// Recovery never guesses. A change it cannot undo or prove committed keeps
// its journal, and until then the key reads as it was before or not at all
// (the first-start values), never the uncommitted values, and a close fails
// and changes nothing; a rollback removes only what its change made; and
// what a close answers is what the key holds. At the end the key holds the
// previous set (none before a first save), or the new one after a whole or
// committed save, with nothing left of the change and nothing outside the
// key touched; and a close after it all saves whole. Where the operator
// gives the wait for a disk up by deleting the journal, the key is what its
// folder as it now stands holds, and a close saves there.
void tst_RegistryStore::recoveryNeverGuesses()
{
    QFETCH(int, plant);
    QFETCH(int, run);
    QFETCH(int, cutAfter);
    QFETCH(int, hinder);
    QFETCH(int, call);
    QFETCH(QByteArray, entry);
    QFETCH(int, error);

    const Plant ground = Plant(plant);
    const SaveRun saveRun = SaveRun(run);
    const Hinder hindrance = Hinder(hinder);
    const bool linkedAntenna = ground == Plant::LinkedAntenna || ground == Plant::LinkedAntennaNoKey
        || ground == Plant::LinkedAntennaLockedSubkey;
    const bool firstSave = ground == Plant::LinkedAntennaNoKey;
    const bool unprivileged = ground == Plant::LinkedAntennaLockedSubkey;
    if (hindrance == Hinder::ReadOnly) {
        const QString why = MountSettingsDisk();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Every access of the store runs as the row's user: as root the locked
    // subkey would go like any other.
    const auto asUser = [unprivileged](const std::function<QString()> &f) {
        if (!unprivileged)
            return f();
        const auto result = TestSupport::RunUnprivileged([&] { return f().toUtf8(); });
        return result.Ok() ? QString::fromUtf8(result.Output)
                           : QStringLiteral("the ordinary user's child failed: ")
                + QString::fromUtf8(result.Output);
    };
    const QString before
        = firstSave ? QStringLiteral("first-start values") : QStringLiteral("previous");

    const QByteArray elsewhere = Home() + "/elsewhere";
    const QByteArray software = HiveDir() + "/SOFTWARE";
    const QByteArray diskFolder = elsewhere + "/Antenna"; // where the link points
    const QByteArray standIn = elsewhere + "/stand-in"; // the empty mount point, set by
    const QByteArray away = elsewhere + "/away"; // the disk's folder while it is away
    if (ground == Plant::LinkedSoftware) {
        QVERIFY(MakePath(elsewhere));
        QCOMPARE(::rename(software.constData(), (elsewhere + "/SOFTWARE").constData()), 0);
        QCOMPARE(::symlink((elsewhere + "/SOFTWARE").constData(), software.constData()), 0);
    } else if (ground == Plant::CaseVariantSibling) {
        const QByteArray sibling = KeyDir().left(KeyDir().lastIndexOf('/')) + "/mount";
        QVERIFY(MakePath(sibling + "/Sub"));
        QVERIFY(WriteRaw(sibling + "/values.reg", FileOf(SetNumber(7))));
        QVERIFY(WriteRaw(sibling + "/Sub/values.reg", FloatLine(QStringLiteral("Azimuth"), 12.5)));
    } else if (linkedAntenna) {
        const QByteArray antenna = software + "/Talpix Net/Antenna";
        QVERIFY(MakePath(elsewhere));
        QCOMPARE(::rename(antenna.constData(), diskFolder.constData()), 0);
        QCOMPARE(::symlink(diskFolder.constData(), antenna.constData()), 0);
        QCOMPARE(::mkdir(standIn.constData(), 0700), 0);
        if (firstSave) {
            std::error_code removed;
            std::filesystem::remove_all(KeyDir().toStdString(), removed);
            QVERIFY2(!removed && !Exists(KeyDir()), "the previous key cannot be removed");
        } else if (unprivileged) {
            QVERIFY(MakePath(KeyDir() + "/Locked/Inner"));
        }
        if (unprivileged) {
            const QString handOver = HandOver();
            QVERIFY2(handOver.isEmpty(), qPrintable(handOver));
            QCOMPARE(::chmod((KeyDir() + "/Locked").constData(), 0500), 0);
        }
    }

    // Just after the commit: after the last step that makes the journal
    // durable, in an uncut save listed as the row's user. That save is then
    // taken back by hand.
    long killAt = 0;
    if (saveRun == SaveRun::KilledAfterCommit) {
        Cut::SetHiveRoot(HiveDir().toStdString());
        const auto listed = TestSupport::RunInChild(
            [] {
                Cut::Arm(Cut::Plan {});
                Cut::Begin();
                const QString answer = SaveReporting(New);
                Cut::End();
                QByteArray out = answer.toUtf8();
                for (const std::string &step : Cut::Steps())
                    out += '\n' + QByteArray::fromStdString(step);
                return out;
            },
            unprivileged);
        QVERIFY2(listed.Ok(), listed.Output.constData());
        const QList<QByteArray> lines = listed.Output.split('\n');
        QCOMPARE(lines.first(), QByteArray("saved"));
        for (qsizetype k = 1; k < lines.size(); ++k) { // line k is step k
            if (lines[k] == "fsync %journal" || lines[k] == "fdatasync %journal")
                killAt = long(k) + 1;
        }
        QVERIFY2(killAt > 0,
            qPrintable("no step of the save makes its journal durable:\n" + listed.Output));
        if (firstSave) {
            std::error_code removed;
            std::filesystem::remove_all(KeyDir().toStdString(), removed);
            QVERIFY(!removed && !Exists(KeyDir()));
        } else {
            QVERIFY(WriteRaw(ValuesFile(), FileOf(Previous)));
        }
        QCOMPARE(asUser([] { return Start(); }), before);
        QCOMPARE(Leftovers(Home()), QByteArray());
    }

    const Picture outside = Snapshot(Home(), false);
    const QByteArray journal = HiveDir() + '/' + TRegistry::JournalName;

    const ValueSet *expected = &Previous;
    switch (saveRun) {
    case SaveRun::Whole:
        QCOMPARE(SaveReporting(New), QStringLiteral("saved"));
        expected = &New;
        break;
    case SaveRun::Killed:
    case SaveRun::KilledAfterCommit: {
        const bool atStep = saveRun == SaveRun::KilledAfterCommit;
        const auto result = TestSupport::RunInChild(
            [cutAfter, killAt, atStep] {
                if (atStep) {
                    Cut::Arm(Cut::Plan { killAt, Cut::Action::Kill, EIO, std::string() });
                    Cut::Begin();
                    Save(New);
                    Cut::End();
                    Cut::AtEnd();
                } else {
                    Save(New, [&](int step) {
                        if (step == cutAfter)
                            ::kill(::getpid(), SIGKILL);
                    });
                }
                return QByteArray("never killed");
            },
            unprivileged);
        QVERIFY2(!result.Exited && result.Status == SIGKILL, result.Output.constData());
        QVERIFY2(Exists(journal), "the save was not cut inside its change");
        if (atStep)
            expected = &New;
        break;
    }
    case SaveRun::EveryStepFailed: {
        const QStringList problems = FailEveryStep(&expected);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        break;
    }
    }

    // With the stand-in: what the disk's folder held when it went away, and
    // all outside the key as it then stood.
    Picture leftOnDisk, outsideWhileAway;
    bool standInPlaced = false;
    if (hindrance != Hinder::Nothing) {
        Faults faults;
        if (hindrance == Hinder::Faults)
            faults.List.append({ Cut::Call(call), entry.toStdString(), error });
        const auto apply = [&] {
            switch (hindrance) {
            case Hinder::DanglingLink:
                return ::rename(
                           (elsewhere + "/SOFTWARE").constData(), (elsewhere + "/away").constData())
                    == 0;
            case Hinder::Faults:
                faults.Arm();
                return true;
            case Hinder::ReadOnly:
                return Remount(true);
            case Hinder::StandIn:
            case Hinder::StandInForGood:
                if (standInPlaced)
                    return true;
                standInPlaced = ::rename(diskFolder.constData(), away.constData()) == 0
                    && ::rename(standIn.constData(), diskFolder.constData()) == 0;
                leftOnDisk = Snapshot(away, true);
                outsideWhileAway = Snapshot(Home(), false);
                return standInPlaced;
            case Hinder::Nothing:
                break;
            }
            return true;
        };
        const auto lift = [&] {
            switch (hindrance) {
            case Hinder::DanglingLink:
                return ::rename(
                           (elsewhere + "/away").constData(), (elsewhere + "/SOFTWARE").constData())
                    == 0;
            case Hinder::Faults:
                faults.Disarm();
                return true;
            case Hinder::ReadOnly:
                return Remount(false);
            case Hinder::StandIn:
                // Whatever the store put in the stand-in stays with it, as
                // under a mount point.
                standInPlaced = !(::rename(diskFolder.constData(), standIn.constData()) == 0
                    && ::rename(away.constData(), diskFolder.constData()) == 0);
                return !standInPlaced;
            case Hinder::StandInForGood:
            case Hinder::Nothing:
                break;
            }
            return true;
        };

        // Lifted between the store's turns: the test's own looks must see
        // the disk as it is.
        QVERIFY(apply());
        const QString start = asUser([] { return Start(); });
        QVERIFY(lift());
        QVERIFY2(start == before || start == u"first-start values", qPrintable(start));
        QVERIFY2(Exists(journal), "the start dropped the journal of a change it could not undo");

        const Picture beforeClose = Snapshot(Home(), true);
        QVERIFY(apply());
        const QString close = asUser([] { return SaveReporting(SetNumber(1)); });
        QVERIFY(lift());
        int failedAt = -1;
        QVERIFY2(IsWriteFailure(close, &failedAt), qPrintable(close));
        const QByteArray closeChanged = Differences(beforeClose, Snapshot(Home(), true));
        QVERIFY2(closeChanged.isEmpty(), closeChanged.constData());
        if (hindrance == Hinder::Faults)
            QVERIFY2(faults.Hits > 0, "the fault was never reached: the row tests nothing");
    }

    const QString closedLast = QStringLiteral("the set closed last");
    const auto startAfterClose = [closedLast] { return Start({ SetNumber(2) }, { closedLast }); };
    if (hindrance == Hinder::StandInForGood) {
        // The operator gives the wait up: the key is what the stand-in holds,
        // nothing, and a close saves there. The disk's folder, with what may
        // be the only copy of the settings, is as the dead save left it.
        QVERIFY(standInPlaced);
        QCOMPARE(::unlink(journal.constData()), 0);
        QCOMPARE(asUser([] { return Start(); }), QStringLiteral("first-start values"));
        QCOMPARE(asUser([] { return SaveReporting(SetNumber(2)); }), QStringLiteral("saved"));
        QCOMPARE(asUser(startAfterClose), closedLast);
        QCOMPARE(Entries(KeyDir()).join(' '), QByteArray("values.reg"));
        QCOMPARE(Leftovers(HiveDir()), QByteArray());
        QCOMPARE(Leftovers(diskFolder), QByteArray());
        const QByteArray diskChanged = Differences(leftOnDisk, Snapshot(away, true));
        QVERIFY2(diskChanged.isEmpty(), diskChanged.constData());
        const QByteArray touched = Differences(outsideWhileAway, Snapshot(Home(), false));
        QVERIFY2(touched.isEmpty(), touched.constData());
        return;
    }

    // Nothing in the way any more: the next start finds the change undone,
    // or finished when it had committed.
    const QString wanted = expected == &New ? QStringLiteral("new") : before;
    QCOMPARE(asUser([] { return Start(); }), wanted);
    QVERIFY2(!Exists(journal), "the journal outlived a start that could undo its change");
    QCOMPARE(Leftovers(Home()), QByteArray());
    if (wanted == u"first-start values") {
        QVERIFY2(!Exists(KeyDir()), "a key is there where no save ever committed one");
    } else {
        QCOMPARE(asUser([] { return Classify(Previous, New).Text(); }), wanted);
        QCOMPARE(Entries(KeyDir()).join(' '),
            QByteArray(unprivileged ? "Locked Locked/Inner values.reg" : "values.reg"));
    }
    const QByteArray touched = Differences(outside, Snapshot(Home(), false));
    QVERIFY2(touched.isEmpty(), touched.constData());
    if (linkedAntenna) {
        QVERIFY(!standInPlaced);
        QVERIFY2(Entries(standIn).isEmpty(),
            qPrintable("the store wrote into the stand-in: " + Entries(standIn).join(' ')));
    }

    // And the store is whole again: a close saves and the next start loads it.
    QCOMPARE(asUser([] { return SaveReporting(SetNumber(2)); }), QStringLiteral("saved"));
    QCOMPARE(asUser(startAfterClose), closedLast);
    QCOMPARE(Leftovers(Home()), QByteArray());
    const QByteArray touchedByClose = Differences(outside, Snapshot(Home(), false));
    QVERIFY2(touchedByClose.isEmpty(), touchedByClose.constData());
}

void tst_RegistryStore::unlockedInstances_data()
{
    QTest::addColumn<int>("lockError"); // what taking the hive's lock answers; 0: granted untaken
    QTest::addColumn<QByteArray>("script"); // empty: free-running trials

    const struct
    {
        const char *Name;
        int Error;
    } locks[] = {
        { "lock refused (ENOLCK)", ENOLCK },
        { "lock refused (EINVAL)", EINVAL },
        { "lock granted to both", 0 },
    };
    // Moves in order: "A3" lets instance A run on until it has made three
    // writes, "B*" lets B run on to its end, "B!" kills B where it waits.
    const struct
    {
        const char *Name;
        const char *Script;
    } schedules[] = {
        { "B saves whole while A's change is open", "A3 B* A*" },
        { "A closes while B's change is open", "A10 B3 A* B*" },
        { "A closes while B's change is open, then B is killed", "A10 B3 A* B!" },
        { "free-running trials", "" },
    };
    for (const auto &lock : locks) {
        for (const auto &schedule : schedules)
            QTest::addRow("%s, %s", lock.Name, schedule.Name)
                << lock.Error << QByteArray(schedule.Script);
    }
}

// Two instances where the hive's lock does not hold them apart (a file
// system without locks, or one whose locks each machine keeps to itself):
// no close that answered success is lost and the previous settings never
// are. The key holds the set of the last close that answered success, or
// the previous set when none did, with nothing left of either change and
// nothing outside the key touched.
void tst_RegistryStore::unlockedInstances()
{
    QFETCH(int, lockError);
    QFETCH(QByteArray, script);

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const Picture outside = Snapshot(Home(), false);
    Cut::FailCalls(Cut::Call::Lock, std::string(), lockError);

    ValueSet stored = Previous;
    if (script.isEmpty()) {
        // Both released at once, over and over, until the floor is reached.
        constexpr int Floor = 40;
        constexpr qint64 CapMs = 90000;
        int trials = 0;
        QElapsedTimer timer;
        timer.start();
        while (trials < Floor && timer.elapsed() < CapMs) {
            const ValueSet sets[2] = { SetNumber(2 * trials + 1), SetNumber(2 * trials + 2) };
            int barrier[2];
            QCOMPARE(::pipe(barrier), 0);
            Instance a, b;
            const bool forked = a.Fork(sets[0], {}, barrier[0], { barrier[1] })
                && b.Fork(sets[1], {}, barrier[0], QList<int> { barrier[1] } + a.ParentFds());
            ::close(barrier[0]);
            ::close(barrier[1]);
            QVERIFY2(forked, "fork failed");
            const QByteArray ends[2] = { a.Await(), b.Await() };
            a.End();
            b.End();
            const QString trace = QStringLiteral("trial %1: A %2, B %3")
                                      .arg(trials)
                                      .arg(QString::fromUtf8(ends[0]), QString::fromUtf8(ends[1]));
            QVERIFY2(LegalOutcome(a.Outcome()) && LegalOutcome(b.Outcome()), qPrintable(trace));
            const bool savedA = a.Outcome() == "saved", savedB = b.Outcome() == "saved";
            const QString read = StoredAmong({ stored, sets[0], sets[1] },
                { QStringLiteral("the set before"), QStringLiteral("A's"), QStringLiteral("B's") });
            // Which of two that both answered success committed last is not seen here.
            const bool fits = read == u"A's" ? savedA
                : read == u"B's"             ? savedB
                : read == u"the set before"  ? !savedA && !savedB
                                             : false;
            QVERIFY2(fits, qPrintable(trace + QStringLiteral("; the key holds ") + read));
            stored = read == u"A's" ? sets[0] : read == u"B's" ? sets[1] : stored;
            ++trials;
        }
        QVERIFY2(trials >= Floor,
            qPrintable(QStringLiteral("only %1 of %2 trials within %3 s")
                           .arg(trials)
                           .arg(Floor)
                           .arg(CapMs / 1000)));
    } else {
        const ValueSet sets[2] = { SetNumber(1), SetNumber(2) };
        const QList<QByteArray> moves = script.split(' ');
        QList<int> pauses[2];
        for (const QByteArray &move : moves) {
            bool counted = false;
            const int writes = move.mid(1).toInt(&counted);
            if (counted)
                pauses[move[0] - 'A'].append(AfterWrite(writes));
        }
        Instance instances[2];
        QVERIFY(instances[0].Fork(sets[0], pauses[0], -1, {}));
        QVERIFY(instances[1].Fork(sets[1], pauses[1], -1, instances[0].ParentFds()));
        QStringList trace;
        int lastSaved = -1; // the instance whose close answered success last
        for (const QByteArray &move : moves) {
            const int c = move[0] - 'A';
            Instance &instance = instances[c];
            if (move.endsWith('!')) {
                instance.End();
                trace.append(QString::fromUtf8(move + ": " + instance.Outcome()));
                continue;
            }
            if (instance.Ended())
                continue; // its save ended early
            const QByteArray line = instance.Resume();
            trace.append(QString::fromUtf8(move + ": " + line));
            if (instance.Ended()) {
                if (instance.Outcome() == "saved")
                    lastSaved = c;
                continue;
            }
            QVERIFY2(line == "paused" && !move.endsWith('*'), qPrintable(trace.join(u"; ")));
        }
        for (Instance &instance : instances)
            instance.End();
        for (const Instance &instance : instances)
            QVERIFY2(LegalOutcome(instance.Outcome()), qPrintable(trace.join(u"; ")));

        const QString wanted = lastSaved < 0 ? QStringLiteral("previous")
                                             : QStringLiteral("%1's").arg(QChar(u'A' + lastSaved));
        const QString read = StoredAmong({ Previous, sets[0], sets[1] },
            { QStringLiteral("previous"), QStringLiteral("A's"), QStringLiteral("B's") });
        QVERIFY2(read == wanted,
            qPrintable(trace.join(u"; ") + QStringLiteral(": the key holds ") + read
                + QStringLiteral(", not ") + wanted));
        stored = lastSaved < 0 ? Previous : sets[lastSaved];
    }

    // Once the lock works again, still the same, and nothing left behind.
    Cut::ClearFaults();
    QCOMPARE(StoredAmong({ stored }, { QStringLiteral("as before") }), QStringLiteral("as before"));
    QCOMPARE(Leftovers(Home()), QByteArray());
    const QByteArray touched = Differences(outside, Snapshot(Home(), false));
    QVERIFY2(touched.isEmpty(), touched.constData());
}

// Two instances stepped against each other where the hive's lock is refused
// (ENOLCK: NFSv3 without lockd, some FUSE and CIFS mounts), so that nothing
// but the order of their steps stands between them. Schedule (i, j): the
// first runs until just before its step i and stops; the second runs until
// just before its step j and stops (j "whole": it runs to its end while the
// first waits); the first runs to its end; the second runs to its end, or is
// killed where it stopped. Every i of the first's uncut run is swept against
// every j the second makes in that schedule, each on ground laid afresh.
//
// Two starts over a save killed inside its change: each shows the previous
// settings or the first-start values, and afterwards the key holds the
// previous set whole. Two closes over a complete key: each saves or fails
// with a write's message, and the key holds the set of the one that
// committed last among those that answered success (or was killed after its
// commit), the previous set when none did. Nothing of either change is left
// and nothing outside the key is touched.
void tst_RegistryStore::steppedInstances_data()
{
    QTest::addColumn<bool>("starts"); // two starts over a cut save, else two closes
    QTest::addColumn<bool>("secondKilled"); // killed where it stopped instead of going on
    QTest::addColumn<bool>("lookups"); // lookups in the hive are steps too

    for (const bool lookups : { false, true }) {
        const char *const steps = lookups ? "steps and lookups" : "steps";
        QTest::addRow("lock refused, two starts over a cut save, at %s", steps)
            << true << false << lookups;
        QTest::addRow("lock refused, two closes, at %s", steps) << false << false << lookups;
        QTest::addRow("lock refused, two closes, the second killed where it stopped, at %s", steps)
            << false << true << lookups;
    }
}

// The ground of one stepped schedule, laid afresh: no hive at all, the
// previous key saved whole, and with cutSave a save of New killed inside its
// change (after three writes, the lock refused), its journal left for a start.
QString tst_RegistryStore::LayGround(bool cutSave)
{
    std::error_code error;
    std::filesystem::remove_all(HiveDir().toStdString(), error);
    if (error)
        return QStringLiteral("the hive cannot be removed: ")
            + QString::fromStdString(error.message());
    const QString previous = PutPrevious();
    if (!previous.isEmpty() || !cutSave)
        return previous;
    const auto result = TestSupport::RunInChild(
        [] {
            Cut::FailCalls(Cut::Call::Lock, std::string(), ENOLCK);
            Save(New, [](int step) {
                if (step == AfterWrite(3))
                    ::kill(::getpid(), SIGKILL);
            });
            return QByteArray("never killed");
        },
        false);
    if (result.Exited || result.Status != SIGKILL)
        return QStringLiteral("the save to cut was not killed: ")
            + QString::fromUtf8(result.Output);
    if (!Exists(HiveDir() + '/' + TRegistry::JournalName))
        return QStringLiteral("the killed save left no journal: it was not cut inside its change");
    return QString();
}

namespace {

// One stepped schedule of two instances, and what came of it.
struct Stepped
{
    QByteArray Stops[2]; // the marker each one's stop wrote: "K NAME WHAT", or "K return"
    bool SecondStopped = false; // false: the second ran whole in its turn
    QByteArray Outcomes[2];
    QList<QByteArray> Steps[2]; // of an instance that ended by itself
};

// The marker a stop just before step k of a run with these steps writes.
QByteArray StopLine(const QList<QByteArray> &steps, long k)
{
    return QByteArray::number(k) + ' '
        + (k >= 1 && k <= steps.size() ? steps[k - 1] : QByteArrayLiteral("return"));
}

// A step or marker with its numbers blanked: an unnamed temporary file shows
// as its inode, names may hold a process's number, and a claim the id of the
// journal it claims, none of which is the same from one run to the next.
QByteArray WithoutNumbers(const QByteArray &line)
{
    static const QRegularExpression claim(QStringLiteral("%claim%[^%]+%"));
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    return QString::fromUtf8(line)
        .replace(claim, QStringLiteral("%claim%ID%"))
        .replace(digits, QStringLiteral("#"))
        .toUtf8();
}

// Runs the schedule the tasks' StopAt name (0 for the second: it runs whole).
// Empty when it went as scheduled, else what did not.
QString RunStepped(const Task tasks[2], ChildWatch &watch, bool killSecond, Stepped *run)
{
    for (int c = 0; c < 2; ++c)
        ::unlink(tasks[c].Marker.constData());
    Instance p[2];
    if (!p[0].Fork(tasks[0], -1, {}) || !p[1].Fork(tasks[1], -1, p[0].ParentFds()))
        return QStringLiteral("fork failed");
    const char *const names[2] = { "first", "second" };
    const auto stoppedWhere = [&](int c) {
        run->Stops[c] = ReadRaw(tasks[c].Marker).trimmed();
        if (run->Stops[c].startsWith(QByteArray::number(tasks[c].StopAt) + ' '))
            return QString();
        return QStringLiteral("the %1 stopped with the marker \"%2\", not at its step %3")
            .arg(QLatin1String(names[c]), QString::fromUtf8(run->Stops[c]))
            .arg(tasks[c].StopAt);
    };
    const auto lost = [&](int c, const char *when) {
        return QStringLiteral("the %1 %2: %3")
            .arg(QLatin1String(names[c]), QLatin1String(when), QString::fromUtf8(p[c].Outcome()));
    };

    p[0].Go();
    if (p[0].AwaitHalt(watch) != Instance::Halt::Stopped)
        return lost(0, "never stopped at its step");
    QString trouble = stoppedWhere(0);
    if (!trouble.isEmpty())
        return trouble;

    p[1].Go();
    const Instance::Halt second = p[1].AwaitHalt(watch);
    if (second == Instance::Halt::Lost)
        return lost(1, "was lost in its turn");
    run->SecondStopped = second == Instance::Halt::Stopped;
    if (run->SecondStopped != (tasks[1].StopAt > 0))
        return lost(1, run->SecondStopped ? "stopped though it was to run whole"
                                          : "ended before its step");
    if (run->SecondStopped && !(trouble = stoppedWhere(1)).isEmpty())
        return trouble;

    p[0].Continue();
    if (p[0].AwaitHalt(watch) != Instance::Halt::Ended)
        return lost(0, "did not run on to its end");

    if (run->SecondStopped && killSecond) {
        p[1].End();
    } else if (run->SecondStopped) {
        p[1].Continue();
        if (p[1].AwaitHalt(watch) != Instance::Halt::Ended)
            return lost(1, "did not run on to its end");
    }
    for (int c = 0; c < 2; ++c) {
        run->Outcomes[c] = p[c].Outcome();
        run->Steps[c] = p[c].Steps();
    }
    return QString();
}

QString Tally(const QMap<QString, int> &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
    return parts.join(QStringLiteral(", "));
}

} // namespace

void tst_RegistryStore::steppedInstances()
{
    QFETCH(bool, starts);
    QFETCH(bool, secondKilled);
    QFETCH(bool, lookups);
    // The same code runs at every lookup as at the steps around it, and the
    // normal build sweeps them all; here their thousands of forks would take
    // a quarter of an hour.
    if (lookups && TestSupport::UnderAddressSanitizer)
        QSKIP("the sweep at every lookup runs in the build without AddressSanitizer");

    QElapsedTimer clock;
    clock.start();
    ChildWatch watch;
    QVERIFY2(watch.Valid(), "no SIGCHLD watch");
    QTemporaryDir markers; // outside the home, which must stay as it was
    QVERIFY(markers.isValid());
    // Thousands of saves: on a tmpfs, where the disk's syncs cost nothing.
    const QString tmpfs = MountSettingsDisk();
    if (!tmpfs.isEmpty())
        qInfo("the hive stays on the disk: %s", qPrintable(tmpfs));

    QString problem = LayGround(starts);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const Picture outside = Snapshot(Home(), false);
    const QByteArray journal = HiveDir() + '/' + TRegistry::JournalName;

    const ValueSet sets[2] = { SetNumber(1), SetNumber(2) };
    const char *const names[2] = { "first", "second" };
    Task tasks[2];
    for (int c = 0; c < 2; ++c) {
        tasks[c].Starts = starts;
        tasks[c].Set = sets[c];
        tasks[c].LockRefused = true;
        tasks[c].Lookups = lookups;
        tasks[c].Marker = Encoded(markers.path()) + "/stopped-" + names[c];
    }

    // Each alone and uncut, for its steps.
    QList<QByteArray> uncut[2];
    for (int c = 0; c < 2; ++c) {
        problem = LayGround(starts);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        Instance alone;
        QVERIFY(alone.Fork(tasks[c], -1, {}));
        alone.Go();
        QCOMPARE(alone.AwaitHalt(watch), Instance::Halt::Ended);
        QCOMPARE(alone.Outcome(), QByteArray(starts ? "previous" : "saved"));
        uncut[c] = alone.Steps();
        QVERIFY2(!uncut[c].isEmpty(), "a run alone made no step: nothing to sweep");
        if (!starts)
            QVERIFY2(CommitStep(uncut[c]) > 0, "a close alone made no commit step");
    }

    QStringList problems;
    int schedules = 0;
    QMap<QString, int> answers, kept;
    for (long i = 1; i <= uncut[0].size() + 1; ++i) {
        // j = 0 first: the second whole, which shows how many steps it makes
        // in this schedule and where it commits.
        QList<QByteArray> whole;
        for (long j = 0; j == 0 || j <= whole.size() + 1; ++j) {
            problem = LayGround(starts);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            tasks[0].StopAt = i;
            tasks[1].StopAt = j;
            Stepped run;
            const QString trouble = RunStepped(tasks, watch, secondKilled, &run);
            ++schedules;
            if (j == 0)
                whole = run.Steps[1];
            // One pass of arg: a step's text may hold "%1" of its own.
            const QString label = QStringLiteral("(%1, %2): the first stopped before %3, the "
                                                 "second %4; answers \"%5\" and \"%6\"")
                                      .arg(QString::number(i),
                                          j == 0 ? QStringLiteral("whole") : QString::number(j),
                                          QString::fromUtf8(run.Stops[0]),
                                          j == 0 ? QStringLiteral("ran whole")
                                                 : QStringLiteral("stopped before ")
                                                  + QString::fromUtf8(run.Stops[1]),
                                          QString::fromUtf8(run.Outcomes[0]),
                                          QString::fromUtf8(run.Outcomes[1]));
            QStringList wrong;
            if (!trouble.isEmpty())
                wrong.append(trouble);
            // Both begin on the same ground: up to its stop, the first makes
            // the steps it made alone, and the second those it made whole.
            if (trouble.isEmpty()
                && WithoutNumbers(run.Stops[0]) != WithoutNumbers(StopLine(uncut[0], i)))
                wrong.append(QStringLiteral("the first's steps differ from its run alone"));
            if (trouble.isEmpty() && j > 0
                && WithoutNumbers(run.Stops[1]) != WithoutNumbers(StopLine(whole, j)))
                wrong.append(QStringLiteral("the second's steps differ from its run whole"));

            QString wanted;
            if (starts) {
                for (int c = 0; c < 2; ++c) {
                    const QByteArray &answer = run.Outcomes[c];
                    answers[QStringLiteral("%1 %2").arg(QLatin1String(names[c]),
                        QString::fromUtf8(answer))]
                        += 1;
                    if (trouble.isEmpty() && answer != "previous" && answer != "first-start values")
                        wrong.append(QStringLiteral("the %1 start showed %2")
                                         .arg(QLatin1String(names[c]), QString::fromUtf8(answer)));
                }
                wanted = QStringLiteral("previous");
            } else {
                // When each committed, in the schedule's turns: the first's
                // steps before i in turn 1, the rest in turn 3; the second's
                // before j in turn 2, the rest in turn 4. A commit is made at
                // the write of its mark, just before the step that syncs it.
                int turn[2] = { 0, 0 }; // 0: no commit
                for (int c = 0; c < 2; ++c) {
                    const QByteArray &answer = run.Outcomes[c];
                    int index = -1;
                    const QString kind = answer == "saved" ? QStringLiteral("saved")
                        : answer == "killed"               ? QStringLiteral("killed")
                        : answer.startsWith("raised ")
                            && IsWriteFailure(QString::fromUtf8(answer.mid(7)), &index)
                        ? QStringLiteral("failed")
                        : QStringLiteral("other");
                    answers[QStringLiteral("%1 %2").arg(QLatin1String(names[c]), kind)] += 1;
                    if (trouble.isEmpty() && !LegalOutcome(answer))
                        wrong.append(QStringLiteral("the %1 close answered \"%2\"")
                                         .arg(QLatin1String(names[c]), QString::fromUtf8(answer)));
                }
                if (run.Outcomes[0] == "saved") {
                    const long at = CommitStep(run.Steps[0]);
                    turn[0] = at == 0 ? -1 : at <= i ? 1 : 3;
                }
                if (run.Outcomes[1] == "saved") {
                    const long at = CommitStep(run.Steps[1]);
                    turn[1] = at == 0 ? -1 : (j == 0 || at <= j) ? 2 : 4;
                } else if (run.Outcomes[1] == "killed") {
                    const long at = CommitStep(whole);
                    turn[1] = at > 0 && at <= j ? 2 : 0;
                }
                for (int c = 0; c < 2; ++c) {
                    if (turn[c] < 0)
                        wrong.append(QStringLiteral("the %1 close answered success without a "
                                                    "commit step")
                                         .arg(QLatin1String(names[c])));
                }
                wanted = turn[0] <= 0 && turn[1] <= 0 ? QStringLiteral("previous")
                    : turn[0] > turn[1]               ? QStringLiteral("first's")
                                                      : QStringLiteral("second's");
                // Two closes that ran to their ends leave nothing behind.
                const QByteArray left = Leftovers(Home());
                if (run.Outcomes[1] != "killed" && !left.isEmpty())
                    wrong.append(QStringLiteral("once both ended, left behind: ")
                                     + QString::fromUtf8(left));
            }

            // The lock working again: the next start finds the change of a
            // killed close or a cut save recovered, and nothing left of it.
            const QString found = starts
                ? Start()
                : StoredAmong({ Previous, sets[0], sets[1] },
                    { QStringLiteral("previous"), QStringLiteral("first's"),
                        QStringLiteral("second's") });
            kept[QStringLiteral("key ") + found] += 1;
            if (found != wanted)
                wrong.append(QStringLiteral("the key then holds %1, not %2").arg(found, wanted));
            if (Exists(journal))
                wrong.append(QStringLiteral("the journal outlived the next start"));
            const QByteArray left = Leftovers(Home());
            if (!left.isEmpty())
                wrong.append(QStringLiteral("left behind after the next start: ")
                                 + QString::fromUtf8(left));
            const QByteArray touched = Differences(outside, Snapshot(Home(), false));
            if (!touched.isEmpty())
                wrong.append(QStringLiteral("outside the key: ") + QString::fromUtf8(touched));
            if (!wrong.isEmpty())
                problems.append(label + QStringLiteral(": ") + wrong.join(QStringLiteral("; ")));
        }
    }

    const QString summary
        = QStringLiteral("tst_registrystore steppedInstances %1: alone %2 and %3 steps; %4 "
                         "schedules in %5 ms on %6; answers: %7; %8; %9 schedules went wrong")
              .arg(QString::fromLatin1(QTest::currentDataTag()))
              .arg(uncut[0].size())
              .arg(uncut[1].size())
              .arg(schedules)
              .arg(clock.elapsed())
              .arg(tmpfs.isEmpty() ? QStringLiteral("a tmpfs") : QStringLiteral("the disk"))
              .arg(Tally(answers), Tally(kept))
              .arg(problems.size());
    TestSupport::Report(summary);
    // One line each, as a failure's message is cut short.
    for (const QString &line : problems.mid(0, 12))
        qWarning("%s", qPrintable(line));
    QVERIFY2(problems.isEmpty(),
        qPrintable(QStringLiteral("%1 of %2 schedules went wrong, the first: %3")
                       .arg(problems.size())
                       .arg(schedules)
                       .arg(problems.value(0))));
}

void tst_RegistryStore::sandboxedInstances_data()
{
    QTest::addColumn<bool>("saveApart"); // the save runs apart, else the start and close
    QTest::addColumn<int>("space");

    QTest::newRow("lock refused, the save in a pid namespace of its own")
        << true << int(PidSpace::Own);
    QTest::newRow("lock refused, the save in a pid namespace and /proc of its own")
        << true << int(PidSpace::OwnWithProc);
    QTest::newRow("lock refused, the start and close in a pid namespace of their own")
        << false << int(PidSpace::Own);
    QTest::newRow("lock refused, the start and close in a pid namespace and /proc of their own")
        << false << int(PidSpace::OwnWithProc);
}

// A sandbox (a pid namespace of its own, often with a /proc of its own) and
// the host share the settings where no lock can be had. Each side sees the
// other's processes under other numbers or not at all, so neither can tell
// whether the other's save is still running: a start on one side while a save
// on the other is inside its change shows the previous settings and changes
// nothing, a close there fails with a write's message and changes nothing,
// and the save then goes on to answer success, its set kept.
void tst_RegistryStore::sandboxedInstances()
{
    QFETCH(bool, saveApart);
    QFETCH(int, space);

    if (!TestSupport::RunningAsRoot())
        QSKIP("a pid namespace of its own needs root (CI runs as root)");
    // The same setting up as an instance apart, in a throwaway child.
    const auto probe = TestSupport::RunInChild(
        [space] {
            if (::unshare(CLONE_NEWPID) != 0)
                return QByteArray("no pid namespace of its own: ") + std::strerror(errno);
            const pid_t inner = ::fork();
            if (inner == 0) {
                const bool ok = PidSpace(space) != PidSpace::OwnWithProc
                    || (::unshare(CLONE_NEWNS) == 0
                        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                        && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                               nullptr)
                            == 0);
                ::_exit(ok && ::getpid() == 1 ? 0 : 1);
            }
            int status = 0;
            if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)
                || WEXITSTATUS(status) != 0)
                return QByteArray("no pid namespace (and /proc) of its own for a grandchild");
            return QByteArray();
        },
        false);
    if (!probe.Ok() || !probe.Output.isEmpty())
        QSKIP(qPrintable(QString::fromUtf8(probe.Output)));

    const QString problem = PutPrevious();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const Picture outside = Snapshot(Home(), false);
    const QByteArray journal = HiveDir() + '/' + TRegistry::JournalName;

    const PidSpace apart = PidSpace(space);
    Task saving;
    saving.Set = New;
    saving.Pauses = { AfterWrite(3) };
    saving.LockRefused = true;
    saving.Space = saveApart ? apart : PidSpace::Shared;
    Task starting;
    starting.Starts = true;
    starting.LockRefused = true;
    starting.Space = saveApart ? PidSpace::Shared : apart;
    Task closing = starting;
    closing.Starts = false;
    closing.Set = SetNumber(2);

    // Runs a task whole beside the paused save; its answer.
    Instance saver;
    const auto runBeside = [&](const Task &task) {
        Instance other;
        if (!other.Fork(task, -1, saver.ParentFds()))
            return QByteArray("not set up: ") + other.ApartFailure();
        other.Resume();
        other.End();
        return other.Outcome();
    };

    QVERIFY2(saver.Fork(saving, -1, {}), saver.ApartFailure().constData());
    QCOMPARE(saver.Resume(), QByteArray("paused"));
    QVERIFY2(Exists(journal), "the save did not pause inside its change");
    const Picture midSave = Snapshot(Home(), true);

    QStringList trace;
    const QByteArray started = runBeside(starting);
    const QByteArray startChanged = Differences(midSave, Snapshot(Home(), true));
    trace.append(QStringLiteral("the start beside the save showed %1%2")
                     .arg(QString::fromUtf8(started),
                         startChanged.isEmpty()
                             ? QString()
                             : QStringLiteral(" and ") + QString::fromUtf8(startChanged)));
    const QByteArray closed = runBeside(closing);
    const QByteArray closeChanged = Differences(midSave, Snapshot(Home(), true));
    trace.append(QStringLiteral("the close beside it answered \"%1\"%2")
                     .arg(QString::fromUtf8(closed),
                         closeChanged == startChanged
                             ? QString()
                             : QStringLiteral(" and then ") + QString::fromUtf8(closeChanged)));
    const QByteArray resumed = saver.Resume();
    saver.End();
    trace.append(QStringLiteral("the save went on: ") + QString::fromUtf8(resumed));
    Task next = starting;
    next.Space = PidSpace::Shared;
    const QByteArray nextStart = runBeside(next);
    trace.append(QStringLiteral("the next start, still unlocked, showed ")
        + QString::fromUtf8(nextStart));
    const QString why = trace.join(QStringLiteral("; "));

    int index = -1;
    QVERIFY2(started == "previous" && startChanged.isEmpty(), qPrintable(why));
    QVERIFY2(closed.startsWith("raised ") && IsWriteFailure(QString::fromUtf8(closed.mid(7)), &index)
            && closeChanged.isEmpty(),
        qPrintable(why));
    QVERIFY2(saver.Outcome() == "saved", qPrintable(why));
    QVERIFY2(nextStart == "new", qPrintable(why));

    // With the lock working, the same, and nothing left behind.
    QCOMPARE(Start(), QStringLiteral("new"));
    QCOMPARE(Leftovers(Home()), QByteArray());
    const QByteArray touched = Differences(outside, Snapshot(Home(), false));
    QVERIFY2(touched.isEmpty(), touched.constData());
}

QTEST_GUILESS_MAIN(tst_RegistryStore)
#include "tst_registrystore.moc"
