// Every state that the window's save and start leave on disk when they are
// cut short, one at a time and the same on any machine: the close (or the
// start) runs in a child that dies just before its k-th file-system call, for
// every k, and the next start must load one whole set, the one from before
// that run or the one it was writing, turning from the first to the second at
// most once along the steps. A recovery cut short is redone by the start
// after it, to the same end as a recovery that ran whole. A close or a start
// stopped while it holds the hive's lock holds up another start or close no
// longer than the wait for the lock allows.

#include "ForkingUnderAsan.h"
#include "HiveJournal.h"
#include "MountFixture.h"
#include "StepCut.h"
#include "TestReport.h"
#include "UnprivilegedChild.h"
#include "ValueSets.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ValueSets;
using TestSupport::ChildResult;

// What lies on disk before the run that is cut.
enum class Ground {
    Key, // a complete key holding the set before
    Nothing, // a new account: no hive at all, so no key and no level above it
    LockedSubkey, // a complete key holding a subkey that the user may not remove
    UnreadableKey, // a complete key whose "NoFlyStop" is a dword, which the start drops
};

// The doubles of a set, for going through them in turn.
constexpr double Settings::*Floats[] = { &Settings::opFreq, &Settings::latitude,
    &Settings::longitude, &Settings::azimuth, &Settings::elevation, &Settings::elevationMaximum,
    &Settings::elevationMinimum, &Settings::noFlyStop, &Settings::noFlyStart };

// Equal to the bit, so that two values that could not be read (NaN) are the same.
bool SameBits(const Settings &a, const Settings &b)
{
    if (a.mountType != b.mountType)
        return false;
    for (const auto member : Floats) {
        if (std::bit_cast<quint64>(a.*member) != std::bit_cast<quint64>(b.*member))
            return false;
    }
    return true;
}

// What a start found and what it loaded.
struct Observation
{
    bool Found = false; // the key existed as the start began
    QByteArray FoundFile; // its values file then
    Settings Loaded; // the nine values the load set, and "OpFreq" straight from the key after it
    int ValueLines = -1; // value lines in the key's file after the start; -1: no file

    bool operator==(const Observation &o) const
    {
        return Found == o.Found && FoundFile == o.FoundFile && SameBits(Loaded, o.Loaded)
            && ValueLines == o.ValueLines;
    }
};

QString Describe(const Observation &o)
{
    QString found = QStringLiteral("found no key");
    if (o.Found) {
        found = QStringLiteral("found a key whose values file held [%1]")
                    .arg(QString::fromUtf8(o.FoundFile.trimmed()).replace(u'\n', u'|'));
    }
    return QStringLiteral("%1, loaded %2, and left %3")
        .arg(found, Describe(o.Loaded),
            o.ValueLines < 0 ? QStringLiteral("no values file")
                             : QStringLiteral("%1 value lines").arg(o.ValueLines));
}

// An observation travels from the child that made it as lines of text; the
// doubles as their bits, so that nothing is rounded on the way.
QByteArray Serialize(const Observation &o)
{
    QByteArray floats;
    for (const auto member : Floats)
        floats += ' ' + QByteArray::number(std::bit_cast<quint64>(o.Loaded.*member), 16);
    return "found " + QByteArray::number(int(o.Found)) + "\nfile " + o.FoundFile.toBase64()
        + "\nmount " + QByteArray::number(o.Loaded.mountType) + "\nfloats" + floats + "\nlines "
        + QByteArray::number(o.ValueLines);
}

bool Parse(const QByteArray &text, Observation *o)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() != 5 || !lines[0].startsWith("found ") || !lines[1].startsWith("file")
        || !lines[2].startsWith("mount ") || !lines[3].startsWith("floats")
        || !lines[4].startsWith("lines "))
        return false;
    const QList<QByteArray> floats = lines[3].mid(7).split(' ');
    if (floats.size() != qsizetype(std::size(Floats)))
        return false;
    bool ok = true;
    o->Found = lines[0].mid(6) == "1";
    o->FoundFile = QByteArray::fromBase64(lines[1].mid(5));
    o->Loaded.mountType = lines[2].mid(6).toInt(&ok);
    for (size_t i = 0; i < std::size(Floats) && ok; ++i)
        o->Loaded.*Floats[i] = std::bit_cast<double>(floats[qsizetype(i)].toULongLong(&ok, 16));
    o->ValueLines = ok ? lines[4].mid(6).toInt(&ok) : -1;
    return ok;
}

// Empty when the child died by SIGKILL, as a cut at a step ends it; otherwise
// what happened instead. steps is the count of the uncut run.
QString KilledAtStep(const ChildResult &r, long step, long steps)
{
    if (r.Exited && r.Status == 0) {
        return QStringLiteral("step %1 was asked for, but the run ended by itself after %2 "
                              "steps: the number of steps changed between runs (the uncut "
                              "run made %3)")
            .arg(step)
            .arg(QString::fromUtf8(r.Output.split('\n').first()))
            .arg(steps);
    }
    if (r.Exited)
        return QStringLiteral("the run cut at step %1 failed: %2").arg(step).arg(r.Output);
    if (r.Status != SIGKILL) {
        return QStringLiteral("the run cut at step %1 died of signal %2: %3")
            .arg(step)
            .arg(r.Status)
            .arg(r.Output);
    }
    return QString();
}

enum class Verdict { Previous, New, Other };

// "previous at 1-37, new at 38-45": each stretch of one verdict, in order.
QString Stretches(const std::vector<Verdict> &verdicts)
{
    QStringList parts;
    for (size_t i = 0; i < verdicts.size();) {
        size_t end = i;
        while (end + 1 < verdicts.size() && verdicts[end + 1] == verdicts[i])
            ++end;
        const char *name = verdicts[i] == Verdict::Previous ? "previous"
            : verdicts[i] == Verdict::New                   ? "new"
                                                            : "OTHER";
        parts.append(i == end ? QStringLiteral("%1 at %2").arg(name).arg(i + 1)
                              : QStringLiteral("%1 at %2-%3").arg(name).arg(i + 1).arg(end + 1));
        i = end + 1;
    }
    return parts.join(QStringLiteral(", "));
}

// The first few of many failures, and how many more there were.
QString FirstFew(const QStringList &failures)
{
    constexpr qsizetype Shown = 8;
    QString text = failures.first(std::min(Shown, failures.size())).join(u'\n');
    if (failures.size() > Shown)
        text += QStringLiteral("\n... and %1 more").arg(failures.size() - Shown);
    return text;
}

// "3-41" or "2, 5-7": ascending numbers, runs joined.
QString Ranges(const QList<long> &numbers)
{
    QStringList parts;
    for (qsizetype i = 0; i < numbers.size();) {
        qsizetype end = i;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1)
            ++end;
        parts.append(i == end ? QString::number(numbers[i])
                              : QStringLiteral("%1-%2").arg(numbers[i]).arg(numbers[end]));
        i = end + 1;
    }
    return parts.join(QStringLiteral(", "));
}

// Whether the verdicts switch from previous to new at most once and end on new.
bool SwitchOnceToNew(const std::vector<Verdict> &verdicts)
{
    int switches = 0;
    for (size_t i = 1; i < verdicts.size(); ++i) {
        if (verdicts[i] != verdicts[i - 1])
            ++switches;
    }
    return switches <= 1 && !verdicts.empty() && verdicts.back() == Verdict::New;
}

// The step a cut came just before, as the uncut run listed it.
QString StepName(const QStringList &steps, long k)
{
    return k <= steps.size() ? QStringLiteral("just before %1").arg(steps[k - 1])
                             : QStringLiteral("after the last step");
}

// Everything below dir writable again, so that it can be cleared and removed
// also by a user whom permissions bind.
void Unlock(const QString &dir)
{
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    QDirIterator it(dir, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        ::chmod(QFile::encodeName(it.next()).constData(), 0700);
}

// A RAM disk mounted in a mount namespace of this process's own, so that it
// goes away with the process whatever happens.
class RamDisk
{
public:
    RamDisk() = default;
    RamDisk(const RamDisk &) = delete;
    RamDisk &operator=(const RamDisk &) = delete;
    ~RamDisk()
    {
        if (!FPath.isEmpty())
            ::umount2(FPath.constData(), MNT_DETACH);
    }

    // Empty when mounted at dir, else why not.
    QString Mount(const QString &dir)
    {
        if (::geteuid() != 0)
            return QStringLiteral("mounting needs root");
        if (::unshare(CLONE_NEWNS) != 0)
            return QStringLiteral("no mount namespace: %1").arg(std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("mounts cannot be made private: %1").arg(std::strerror(errno));
        const QByteArray path = QFile::encodeName(dir);
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755")
            != 0)
            return QStringLiteral("tmpfs cannot be mounted: %1").arg(std::strerror(errno));
        FPath = path;
        return QString();
    }

private:
    QByteArray FPath;
};

// A guard against a child that never answers, so that a store that waits for
// ever fails the row instead of hanging the test; far beyond any slow machine.
constexpr int AnswerCapMs = 120000;

QString DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return QStringLiteral("exit %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1").arg(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return QStringLiteral("stopped by signal %1").arg(WSTOPSIG(status));
    return QStringLiteral("status %1").arg(status);
}

// A child that runs on beside the test: a holder of the hive's lock that
// stops inside its close or its start, or a start or close made while it is
// stopped. What its function returns comes back through a pipe. A child
// still there when the test leaves the row is killed and reaped, and none
// outlives the test, not even one that is stopped.
class Child
{
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { Kill(); }

    // With traced, the child first stops and waits for this process to
    // trace it (StopAtOpenOf).
    bool Fork(const std::function<QByteArray()> &f, bool traced = false)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        std::fflush(nullptr); // or the child's exit would print buffered test output twice
        FPid = ::fork();
        if (FPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            QByteArray out;
            int code = 0;
            if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                out = QByteArray("cannot be traced: ") + std::strerror(errno);
                code = 4;
            } else {
                if (traced)
                    ::raise(SIGSTOP);
                try {
                    out = f();
                } catch (const std::exception &e) {
                    out = QByteArray("exception: ") + e.what();
                    code = 1;
                } catch (...) {
                    out = "unknown exception";
                    code = 1;
                }
            }
            Hive::WriteAll(fds[1], out);
            ::_exit(code);
        }
        ::close(fds[1]);
        if (FPid < 0) {
            ::close(fds[0]);
            return false;
        }
        FOutput = fds[0];
        return true;
    }

    pid_t Pid() const { return FPid; }

    // Waits until the child stops (true) or ends (false, and how in *why).
    bool WaitStopped(QString *why)
    {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(FPid, &status, WUNTRACED)) < 0 && errno == EINTR) { }
        if (got == FPid && WIFSTOPPED(status))
            return true;
        if (got == FPid)
            Reaped(status);
        *why = DescribeStatus(status) + QStringLiteral(": ") + QString::fromUtf8(ReadOutput());
        return false;
    }

    void Signal(int signal) const { ::kill(FPid, signal); }

    QString StopAtOpenOf(const QByteArray &name);

    // What its function returned, read until the child's end of the pipe
    // closes, and how it ended. A child that gives no end within the guard is
    // killed and said to be silent.
    ChildResult Finish()
    {
        ChildResult r;
        bool silent = false;
        r.Output = ReadOutput(&silent);
        if (silent) {
            ::kill(FPid, SIGKILL);
            r.Output += QStringLiteral("(no answer within %1 s)").arg(AnswerCapMs / 1000).toUtf8();
        }
        const int status = Reap();
        if (WIFEXITED(status)) {
            r.Exited = true;
            r.Status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.Status = WTERMSIG(status);
        }
        return r;
    }

    void Kill()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Reap();
        }
        if (FOutput >= 0)
            ::close(FOutput);
        FOutput = -1;
    }

private:
    QByteArray ReadOutput(bool *silent = nullptr)
    {
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        char buffer[4096];
        while (FOutput >= 0) {
            const qint64 left = AnswerCapMs - waited.elapsed();
            if (left <= 0) {
                if (silent)
                    *silent = true;
                break;
            }
            pollfd ready { FOutput, POLLIN, 0 };
            if (::poll(&ready, 1, int(left)) <= 0)
                continue;
            const ssize_t n = ::read(FOutput, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out.append(buffer, n);
        }
        if (FOutput >= 0)
            ::close(FOutput);
        FOutput = -1;
        return out;
    }

    // The child's end, waited for unless it was seen already.
    int Reap()
    {
        int status = 0;
        if (FPid > 0) {
            while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) { }
            Reaped(status);
        }
        return FStatus;
    }

    void Reaped(int status)
    {
        FPid = -1;
        FStatus = status;
    }

    pid_t FPid = -1;
    int FOutput = -1;
    int FStatus = 0; // its wait status once it has ended
};

// A string of the traced child's memory.
QByteArray PeekString(pid_t pid, quint64 address)
{
    QByteArray text;
    while (text.size() < 4096) {
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKDATA, pid,
            reinterpret_cast<void *>(address + quint64(text.size())), nullptr);
        if (errno != 0)
            break;
        const char *bytes = reinterpret_cast<const char *>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0')
                return text;
            text.append(bytes[i]);
        }
    }
    return text;
}

// A start makes no step of its own while it reads, so it cannot be cut like
// a close: it is let run, one system call at a time, up to its first open
// of an entry called `name`, and there given a SIGSTOP and let go, so that
// it makes that open and stops, no longer traced, as a stopped program
// would. The child must have been forked traced. Empty, or what went wrong.
QString Child::StopAtOpenOf(const QByteArray &name)
{
    const pid_t pid = FPid;
    const auto wait = [this, pid](int *status) {
        pid_t got;
        while ((got = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) { }
        if (got == pid && !WIFSTOPPED(*status))
            Reaped(*status);
        return got == pid;
    };
    int status = 0;
    if (!wait(&status) || !WIFSTOPPED(status))
        return QStringLiteral("the child did not wait to be traced: ") + DescribeStatus(status);
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD))
        != 0)
        return QStringLiteral("ptrace options: ") + QString::fromUtf8(std::strerror(errno));
    long deliver = 0; // a signal the child was given meanwhile goes on to it
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(deliver)) != 0)
            return QStringLiteral("ptrace: ") + QString::fromUtf8(std::strerror(errno));
        deliver = 0;
        if (!wait(&status))
            return QStringLiteral("the traced child was lost");
        if (!WIFSTOPPED(status)) {
            return QStringLiteral("the child ended before it opened %1: %2")
                .arg(QString::fromUtf8(name), DescribeStatus(status));
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info)
            <= 0)
            return QStringLiteral("no system call info: ")
                + QString::fromUtf8(std::strerror(errno));
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        quint64 path = 0;
        if (info.entry.nr == SYS_openat)
            path = info.entry.args[1];
#ifdef SYS_open
        else if (info.entry.nr == SYS_open)
            path = info.entry.args[0];
#endif
        else
            continue;
        const QByteArray opened = PeekString(pid, path);
        if (opened.mid(opened.lastIndexOf('/') + 1) != name)
            continue;
        ::kill(pid, SIGSTOP);
        if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
            return QStringLiteral("ptrace detach: ") + QString::fromUtf8(std::strerror(errno));
        return QString();
    }
}

// The lock that another process holds on the hive: F_WRLCK, F_RDLCK, or
// F_UNLCK for none; -1 when it cannot be told.
int LockHeldElsewhere()
{
    const QByteArray path = QFile::encodeName(
        TRegistry::HiveRoot() + QLatin1Char('/') + QLatin1String(TRegistry::LockFileName));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock probe
    {
    };
    probe.l_type = F_WRLCK; // meets any lock
    probe.l_whence = SEEK_SET;
    const int result = ::fcntl(fd, F_OFD_GETLK, &probe);
    ::close(fd);
    return result == 0 ? probe.l_type : -1;
}

const char *LockName(int type)
{
    return type == F_WRLCK ? "an exclusive lock"
        : type == F_RDLCK  ? "a shared lock"
        : type == F_UNLCK  ? "no lock"
                           : "(cannot tell)";
}

// Everything in the hive with what it holds, so that what must change
// nothing can be held to it.
QMap<QString, QByteArray> HiveContents()
{
    QMap<QString, QByteArray> contents;
    const QDir root(TRegistry::HiveRoot());
    QDirIterator it(root.path(),
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray what;
        if (info.isSymLink()) {
            what = "link to " + QFile::encodeName(info.symLinkTarget());
        } else if (info.isDir()) {
            what = "folder";
        } else {
            QFile file(info.filePath());
            what = file.open(QIODevice::ReadOnly) ? "file " + file.readAll() : "unreadable";
        }
        contents.insert(root.relativeFilePath(info.filePath()), what);
    }
    return contents;
}

// What differs between two looks at the hive; empty when nothing.
QString Changes(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after)
{
    QStringList changes;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            changes.append(it.key() + QStringLiteral(" went"));
        else if (after.value(it.key()) != it.value())
            changes.append(it.key() + QStringLiteral(" changed"));
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            changes.append(it.key() + QStringLiteral(" came"));
    }
    return changes.join(QStringLiteral(", "));
}

// The entries of a change in progress or left over (a "%" in a name, which
// no key or value file has), all but the lock file at the top.
QStringList Leftovers()
{
    QStringList found;
    const QString lockFile = QLatin1String(TRegistry::LockFileName);
    for (const QString &entry : HiveContents().keys()) {
        if (entry != lockFile && entry.contains(u'%'))
            found.append(entry);
    }
    return found;
}

// Which of the steps that match a row's pattern it stops by.
enum class Which { First, Middle, Last };

// The nine values a start loads ("OpFreq" is never loaded) against a set.
bool LoadedAll(Settings loaded, const Settings &set)
{
    loaded.opFreq = set.opFreq;
    return SameBits(loaded, set);
}

} // namespace

class tst_MountStepCuts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sweep_data();
    void sweep();
    void cutRecovery_data();
    void cutRecovery();
    void stoppedLockHolder_data();
    void stoppedLockHolder();

private:
    QString Lay(Ground ground, int before);
    ChildResult RunPath(int saved, long at, bool unprivileged);
    Observation NextStartWith(TfrmMount &fresh);
    QString Observe(bool unprivileged, Observation *o);
    QString CutRun(Ground ground, int before, int saved, long at, long steps, bool unprivileged);
    std::function<QByteArray()> StartIn(int limitMs);
    std::function<QByteArray()> CloseIn(
        TfrmMount &form, int limitMs, long stopAt = 0, const std::string &marker = std::string());
    QString StartBeside(int limitMs, Settings *loaded, double *waitedMs);
    QString CloseBeside(int limitMs, QString *answer, double *waitedMs);
    QString NameOf(const Settings &loaded) const;

    MountFixture fixture;
    // Windows holding set A and set B, whose close is the save.
    std::unique_ptr<TfrmMount> FSavers[2];
    // A window holding set C, whose close is tried beside a stopped holder.
    std::unique_ptr<TfrmMount> FSaverC;
    // A window whose create handler has not run: each child runs it, as a start.
    std::unique_ptr<TfrmMount> FStarter;
    Observation FFirstStart; // a start on a new account
    // Where the rows' settings locations are made: a RAM disk when one can
    // be mounted. A kill leaves what the calls before it made, whatever the
    // file system; on a RAM disk the thousands of saves and starts never
    // wait for a disk.
    QTemporaryDir FBase;
    RamDisk FRamDisk; // unmounted before FBase goes
    std::unique_ptr<QTemporaryDir> FHome;
    QByteArray FSavedHome = qgetenv("HOME");
    QByteArray FSavedConfig = qgetenv("XDG_CONFIG_HOME");
};

void tst_MountStepCuts::initTestCase()
{
    QVERIFY(FBase.isValid());
    const QString noRamDisk = FRamDisk.Mount(FBase.path());
    qInfo("settings locations in %s%s", qPrintable(FBase.path()),
        noRamDisk.isEmpty() ? ", a RAM disk"
                            : qPrintable(QStringLiteral(" (no RAM disk: ") + noRamDisk + u')'));
    MountFixture::ClearHive();
    for (int i = 0; i < 2; ++i) {
        FSavers[i] = MountFixture::Created();
        Apply(*FSavers[i], *Sets[i]);
        QCOMPARE(StateOf(*FSavers[i]), *Sets[i]);
    }
    FSaverC = MountFixture::Created();
    Apply(*FSaverC, SetC);
    QCOMPARE(StateOf(*FSaverC), SetC);
    FStarter = MountFixture::Built();
    MountFixture::ClearHive();
    const QString problem = Observe(false, &FFirstStart);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(!FFirstStart.Found && FFirstStart.ValueLines == -1
            && FFirstStart.Loaded.latitude == TfrmMount::DefaultLatitude
            && FFirstStart.Loaded.longitude == TfrmMount::DefaultLongitude,
        qPrintable(Describe(FFirstStart)));
}

// Each row has a settings location of its own, in a fresh folder that the
// unprivileged user can be given.
void tst_MountStepCuts::init()
{
    FHome = std::make_unique<QTemporaryDir>(FBase.filePath(QStringLiteral("home-XXXXXX")));
    QVERIFY(FHome->isValid());
    QVERIFY(QDir(FHome->path()).mkdir(QStringLiteral("config")));
    qputenv("HOME", QFile::encodeName(FHome->path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FHome->path() + QStringLiteral("/config")));
    fixture.Reports.clear();
}

void tst_MountStepCuts::cleanup()
{
    Unlock(FHome->path());
    FHome.reset();
    qputenv("HOME", FSavedHome);
    qputenv("XDG_CONFIG_HOME", FSavedConfig);
}

// Lays the ground afresh, the same every time; empty, or what went wrong.
QString tst_MountStepCuts::Lay(Ground ground, int before)
{
    Unlock(FHome->path());
    // The hive's own folder goes too: a first save then makes every level.
    QDir registry(QFileInfo(TRegistry::HiveRoot()).path());
    if (registry.dirName() != u"registry" || !registry.removeRecursively())
        return QStringLiteral("the registry folder cannot be cleared");
    if (ground == Ground::Nothing)
        return QString();

    Save(*FSavers[before]);
    if (StoredSettings() != *Sets[before])
        return QStringLiteral("the set before does not read back: ") + Describe(StoredSettings());
    if (ground == Ground::UnreadableKey) {
        TRegistry reg;
        if (!reg.OpenKey(Key, false))
            return QStringLiteral("the key does not open");
        reg.WriteInteger(QStringLiteral("NoFlyStop"), 200);
        reg.CloseKey();
    } else if (ground == Ground::LockedSubkey) {
        const QString locked = MountFixture::KeyDirectory() + QStringLiteral("/Locked");
        if (!QDir().mkpath(locked + QStringLiteral("/Inner")))
            return QStringLiteral("the subkey cannot be made");
        const QString handOver = TestSupport::MakeReachable(FHome->path());
        if (!handOver.isEmpty())
            return handOver;
        if (::chmod(QFile::encodeName(locked).constData(), 0500) != 0)
            return QStringLiteral("the subkey cannot be locked");
    }
    return QString();
}

// The path in a child: the close of the window holding set `saved`, or with
// saved < 0 a start, cut at step `at` (0: never). A run that ends answers
// its step count and then its steps, one a line.
ChildResult tst_MountStepCuts::RunPath(int saved, long at, bool unprivileged)
{
    TfrmMount *form = saved < 0 ? FStarter.get() : FSavers[saved].get();
    const std::string hive = QFile::encodeName(TRegistry::HiveRoot()).toStdString();
    return TestSupport::RunInChild(
        [&]() -> QByteArray {
            Cut::SetHiveRoot(hive);
            Cut::Plan plan;
            plan.At = at;
            plan.How = Cut::Action::Kill;
            Cut::Arm(plan);
            Cut::Begin();
            if (saved < 0)
                form->DoCreate();
            else
                Save(*form);
            Cut::End();
            Cut::AtEnd();
            if (!fixture.Reports.isEmpty()) {
                throw std::runtime_error("the window reported: "
                    + fixture.Reports.join(QStringLiteral("; ")).toStdString());
            }
            QByteArray out = QByteArray::number(qsizetype(Cut::Steps().size()));
            for (const std::string &step : Cut::Steps())
                out += '\n' + QByteArray::fromStdString(step);
            return out;
        },
        unprivileged);
}

// The next start, with a window whose create handler has not run: what it
// found and what it loaded. Throws what went wrong.
Observation tst_MountStepCuts::NextStartWith(TfrmMount &fresh)
{
    Observation seen;
    {
        // Recovers an open change first, as the start's own first look would.
        TRegistry reg;
        seen.Found = reg.KeyExists(Key);
    }
    if (seen.Found) {
        QFile file(MountFixture::KeyDirectory() + QStringLiteral("/values.reg"));
        if (file.open(QIODevice::ReadOnly))
            seen.FoundFile = file.readAll();
    }
    fresh.DoCreate();
    if (!fixture.Reports.isEmpty()) {
        const QString reports = fixture.Reports.join(QStringLiteral("; "));
        fixture.Reports.clear();
        throw std::runtime_error("the start reported: " + reports.toStdString());
    }
    seen.Loaded = LoadedBy(fresh);
    seen.ValueLines = StoredValueCount();
    if (QFileInfo::exists(JournalPath()))
        throw std::runtime_error("the start left a journal: " + HiveListing().toStdString());
    return seen;
}

// The next start as the user of the row: here, or in a child that drops to
// the unprivileged user. Empty, or what went wrong.
QString tst_MountStepCuts::Observe(bool unprivileged, Observation *o)
{
    if (!unprivileged) {
        try {
            *o = NextStartWith(*MountFixture::Built());
        } catch (const std::exception &e) {
            return QStringLiteral("the next start failed: ") + QString::fromUtf8(e.what());
        }
        return QString();
    }
    const ChildResult r = TestSupport::RunInChild(
        [&]() -> QByteArray { return Serialize(NextStartWith(*FStarter)); }, true);
    if (!r.Ok())
        return QStringLiteral("the next start failed: ") + QString::fromUtf8(r.Output);
    if (!Parse(r.Output, o))
        return QStringLiteral("the next start answered [%1]").arg(QString::fromUtf8(r.Output));
    return QString();
}

// Lays the ground and runs the path cut at step `at`; empty when the child
// died there.
QString tst_MountStepCuts::CutRun(
    Ground ground, int before, int saved, long at, long steps, bool unprivileged)
{
    const QString laid = Lay(ground, before);
    if (!laid.isEmpty())
        return laid;
    return KilledAtStep(RunPath(saved, at, unprivileged), at, steps);
}

void tst_MountStepCuts::sweep_data()
{
    QTest::addColumn<int>("ground");
    QTest::addColumn<int>("before"); // the set on disk before: 0 A, 1 B
    QTest::addColumn<int>("saved"); // the set the close saves; -1: the start is cut

    QTest::newRow("B over A") << int(Ground::Key) << 0 << 1;
    QTest::newRow("A over B") << int(Ground::Key) << 1 << 0;
    QTest::newRow("first save") << int(Ground::Nothing) << -1 << 1;
    QTest::newRow("B over a key that cannot go whole") << int(Ground::LockedSubkey) << 0 << 1;
    QTest::newRow("start dropping an unreadable key") << int(Ground::UnreadableKey) << 0 << -1;
}

// For every k from 1 to N + 1 (N the steps of one uncut run): the run dies
// just before its k-th step (after its last, for N + 1), then the next start
// loads what is there. It must load exactly what it loads before the run
// ("previous") or after an uncut run ("new"), turn from previous to new at
// most once, and load new after the last step. For the start that drops an
// unreadable key, previous is that key found again and dropped again, new is
// no key; both show the first-start values, and never values nobody saved.
void tst_MountStepCuts::sweep()
{
    QFETCH(int, ground);
    QFETCH(int, before);
    QFETCH(int, saved);
    const Ground g = Ground(ground);
    // Root passes every permission check, so a subkey would go all the same.
    const bool unprivileged = g == Ground::LockedSubkey;

    // The two ends: what a start loads before the run, and after it ran whole.
    Observation previous, next;
    QString problem = Lay(g, before);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = Observe(unprivileged, &previous);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = Lay(g, before);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const ChildResult uncut = RunPath(saved, 0, unprivileged);
    QVERIFY2(uncut.Ok(), uncut.Output.constData());
    QStringList steps = QString::fromUtf8(uncut.Output).split(u'\n');
    const long n = steps.takeFirst().toLong();
    QCOMPARE(steps.size(), qsizetype(n));
    if (g == Ground::LockedSubkey) {
        QVERIFY2(QFileInfo::exists(MountFixture::KeyDirectory() + QStringLiteral("/Locked/Inner")),
            "the locked subkey went with the key: the key went whole");
    }
    problem = Observe(unprivileged, &next);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    switch (g) {
    case Ground::Key:
    case Ground::LockedSubkey:
        QVERIFY2(previous.Found && previous.Loaded == *Sets[before] && previous.ValueLines == 10,
            qPrintable(Describe(previous)));
        QVERIFY2(next.Found && next.Loaded == *Sets[saved] && next.ValueLines == 10,
            qPrintable(Describe(next)));
        break;
    case Ground::Nothing:
        QVERIFY2(previous == FFirstStart, qPrintable(Describe(previous)));
        QVERIFY2(next.Found && next.Loaded == *Sets[saved] && next.ValueLines == 10,
            qPrintable(Describe(next)));
        break;
    case Ground::UnreadableKey:
        QVERIFY2(previous.Found && SameBits(previous.Loaded, FFirstStart.Loaded)
                && previous.ValueLines == -1,
            qPrintable(Describe(previous)));
        QVERIFY2(next == FFirstStart, qPrintable(Describe(next)));
        break;
    }

    std::vector<Verdict> verdicts;
    QStringList others;
    for (long k = 1; k <= n + 1; ++k) {
        problem = CutRun(g, before, saved, k, n, unprivileged);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString left = HiveListing();
        Observation seen;
        problem = Observe(unprivileged, &seen);
        QVERIFY2(problem.isEmpty(),
            qPrintable(QStringLiteral("cut %1 (%2), hive [%3]: %4")
                           .arg(k)
                           .arg(StepName(steps, k), left, problem)));
        const Verdict verdict = seen == previous ? Verdict::Previous
            : seen == next                       ? Verdict::New
                                                 : Verdict::Other;
        verdicts.push_back(verdict);
        if (verdict == Verdict::Other) {
            others.append(QStringLiteral("cut %1 (%2), hive [%3]: the next start %4")
                              .arg(k)
                              .arg(StepName(steps, k), left, Describe(seen)));
        }
    }

    const QString summary = QStringLiteral("%1: %2 steps; %3")
                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                .arg(n)
                                .arg(Stretches(verdicts));
    TestSupport::Report(QStringLiteral("tst_mount_stepcuts sweep, ") + summary);
    QVERIFY2(others.isEmpty(),
        qPrintable(summary + QStringLiteral("\nprevious: the next start ") + Describe(previous)
            + QStringLiteral("\nnew: the next start ") + Describe(next) + QLatin1Char('\n')
            + FirstFew(others)));
    QVERIFY2(SwitchOnceToNew(verdicts),
        qPrintable(summary + QStringLiteral(": not previous, then new from one step to the end")));
}

void tst_MountStepCuts::cutRecovery_data()
{
    QTest::addColumn<int>("ground");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("saved");

    QTest::newRow("after B over A") << int(Ground::Key) << 0 << 1;
    QTest::newRow("after a first save") << int(Ground::Nothing) << -1 << 1;
    QTest::newRow("after B over a key that cannot go whole") << int(Ground::LockedSubkey) << 0 << 1;
}

// For every step k of the save whose cut leaves its change open (a journal),
// the next start recovers it: that recovery is cut in turn at each of its
// steps j, and the start after it must load exactly what it loads after an
// uncut recovery of the same state. Every state is laid afresh by the same
// cut save, never copied.
void tst_MountStepCuts::cutRecovery()
{
    QFETCH(int, ground);
    QFETCH(int, before);
    QFETCH(int, saved);
    const Ground g = Ground(ground);
    const bool unprivileged = g == Ground::LockedSubkey;

    QString problem = Lay(g, before);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const ChildResult uncut = RunPath(saved, 0, unprivileged);
    QVERIFY2(uncut.Ok(), uncut.Output.constData());
    QStringList steps = QString::fromUtf8(uncut.Output).split(u'\n');
    const long n = steps.takeFirst().toLong();

    Observation next;
    problem = Observe(unprivileged, &next);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    Observation previous;
    problem = Lay(g, before);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = Observe(unprivileged, &previous);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QList<long> open; // the cuts of the save that left a journal
    long fewest = -1, most = -1, cutRecoveries = 0, endedPrevious = 0, endedNew = 0;
    QStringList others;

    for (long k = 1; k <= n + 1; ++k) {
        problem = CutRun(g, before, saved, k, n, unprivileged);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        if (!QFileInfo::exists(JournalPath()))
            continue;
        open.append(k);
        const QString left = HiveListing();

        // The uncut recovery of this state: its steps, then what the start after it loads.
        const ChildResult recovery = RunPath(-1, 0, unprivileged);
        QVERIFY2(recovery.Ok(), recovery.Output.constData());
        QStringList recoverySteps = QString::fromUtf8(recovery.Output).split(u'\n');
        const long m = recoverySteps.takeFirst().toLong();
        fewest = fewest < 0 ? m : std::min(fewest, m);
        most = std::max(most, m);
        Observation whole;
        problem = Observe(unprivileged, &whole);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        ++(whole == previous ? endedPrevious : endedNew);
        QVERIFY2(whole == previous || whole == next,
            qPrintable(QStringLiteral("cut %1 of the save (%2), hive [%3]: after an uncut "
                                      "recovery the next start %4")
                           .arg(k)
                           .arg(StepName(steps, k), left, Describe(whole))));

        for (long j = 1; j <= m + 1; ++j) {
            problem = CutRun(g, before, saved, k, n, unprivileged);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QVERIFY2(QFileInfo::exists(JournalPath()),
                qPrintable(
                    QStringLiteral("cut %1 of the save left a journal once, not again").arg(k)));
            problem = KilledAtStep(RunPath(-1, j, unprivileged), j, m);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            const QString cutLeft = HiveListing();
            Observation seen;
            problem = Observe(unprivileged, &seen);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            ++cutRecoveries;
            if (!(seen == whole)) {
                others.append(
                    QStringLiteral("save cut %1 (%2), its recovery cut %3 (%4), hive [%5]: the "
                                   "next start %6, where after an uncut recovery it %7")
                        .arg(k)
                        .arg(StepName(steps, k))
                        .arg(j)
                        .arg(StepName(recoverySteps, j), cutLeft, Describe(seen), Describe(whole)));
            }
        }
    }

    const QString summary = QStringLiteral(
        "%1: %2 steps of the save; %3 cuts left a change open (at %4); "
        "their recoveries %5-%6 steps, cut %7 times; uncut they led to the previous "
        "set %8 times, to the new %9")
                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                .arg(n)
                                .arg(open.size())
                                .arg(Ranges(open))
                                .arg(fewest)
                                .arg(most)
                                .arg(cutRecoveries)
                                .arg(endedPrevious)
                                .arg(endedNew);
    TestSupport::Report(QStringLiteral("tst_mount_stepcuts recovery, ") + summary);
    QVERIFY2(!open.isEmpty(), "no cut of the save left a change open: nothing was recovered");
    QVERIFY2(others.isEmpty(), qPrintable(summary + QLatin1Char('\n') + FirstFew(others)));
}

// A start, in a child: it waits at most limitMs for the hive's lock (-1: as
// long as the store waits unless told), and answers the nanoseconds it took,
// then what it loaded. Throws what the window reported.
std::function<QByteArray()> tst_MountStepCuts::StartIn(int limitMs)
{
    return [this, limitMs]() -> QByteArray {
        if (limitMs >= 0)
            Hive::SetLockWaitLimit(limitMs);
        QElapsedTimer took;
        took.start();
        FStarter->DoCreate();
        const qint64 ns = took.nsecsElapsed();
        if (!fixture.Reports.isEmpty()) {
            throw std::runtime_error(
                "the start reported: " + fixture.Reports.join(QStringLiteral("; ")).toStdString());
        }
        Observation o;
        o.Loaded = StateOf(*FStarter);
        return QByteArray::number(ns) + '\n' + Serialize(o);
    };
}

// The window's close, in a child, as a user closes it: it waits at most
// limitMs for the lock, and with stopAt it stops itself just before that
// step (see Cut::Plan). Answers the nanoseconds it took, then "saved" when
// the window closed without a report, else what the window reported.
std::function<QByteArray()> tst_MountStepCuts::CloseIn(
    TfrmMount &form, int limitMs, long stopAt, const std::string &marker)
{
    const std::string hive = QFile::encodeName(TRegistry::HiveRoot()).toStdString();
    return [this, &form, limitMs, stopAt, marker, hive]() -> QByteArray {
        if (limitMs >= 0)
            Hive::SetLockWaitLimit(limitMs);
        Cut::SetHiveRoot(hive);
        Cut::Plan plan;
        plan.At = stopAt;
        plan.How = Cut::Action::Stop;
        plan.Marker = marker;
        Cut::Arm(plan);
        QElapsedTimer took;
        took.start();
        Cut::Begin();
        const bool closed = form.close();
        Cut::End();
        Cut::AtEnd();
        const qint64 ns = took.nsecsElapsed();
        QByteArray answer = fixture.Reports.join(QStringLiteral(" | ")).toUtf8();
        if (closed)
            answer = answer.isEmpty() ? "saved" : "closed, yet reported: " + answer;
        else if (answer.isEmpty())
            answer = "kept open without a report";
        return QByteArray::number(ns) + '\n' + answer;
    };
}

// A start beside a stopped holder: empty, or what went wrong.
QString tst_MountStepCuts::StartBeside(int limitMs, Settings *loaded, double *waitedMs)
{
    Child start;
    if (!start.Fork(StartIn(limitMs)))
        return QStringLiteral("cannot fork");
    const ChildResult r = start.Finish();
    if (!r.Ok())
        return QStringLiteral("the start failed: ") + QString::fromUtf8(r.Output);
    const qsizetype cut = r.Output.indexOf('\n');
    Observation o;
    if (cut < 0 || !Parse(r.Output.mid(cut + 1), &o))
        return QStringLiteral("the start answered [%1]").arg(QString::fromUtf8(r.Output));
    *waitedMs = r.Output.left(cut).toDouble() / 1e6;
    *loaded = o.Loaded;
    return QString();
}

// A close of set C beside a stopped holder: empty, or what went wrong.
QString tst_MountStepCuts::CloseBeside(int limitMs, QString *answer, double *waitedMs)
{
    Child close;
    if (!close.Fork(CloseIn(*FSaverC, limitMs)))
        return QStringLiteral("cannot fork");
    const ChildResult r = close.Finish();
    const qsizetype cut = r.Output.indexOf('\n');
    if (!r.Ok() || cut < 0)
        return QStringLiteral("the close failed: ") + QString::fromUtf8(r.Output);
    *waitedMs = r.Output.left(cut).toDouble() / 1e6;
    *answer = QString::fromUtf8(r.Output.mid(cut + 1));
    return QString();
}

QString tst_MountStepCuts::NameOf(const Settings &loaded) const
{
    if (LoadedAll(loaded, SetA))
        return QStringLiteral("A");
    if (LoadedAll(loaded, SetB))
        return QStringLiteral("B");
    if (LoadedAll(loaded, SetC))
        return QStringLiteral("C");
    if (LoadedAll(loaded, FFirstStart.Loaded))
        return QStringLiteral("the first-start values");
    return QStringLiteral("[%1]").arg(Describe(loaded));
}

void tst_MountStepCuts::stoppedLockHolder_data()
{
    QTest::addColumn<bool>("startHolds"); // the holder is a start of A, else the close of B over A
    QTest::addColumn<QString>("anchor"); // a step of the uncut close, as a pattern
    QTest::addColumn<int>("which"); // of the steps it matches
    QTest::addColumn<int>("offset"); // stopped just before the step this far from it
    QTest::addColumn<int>("whileStopped"); // the set a start loads beside it: 0 A, 1 B
    QTest::addColumn<int>("afterKill"); // the set the next start loads once it is killed
    QTest::addColumn<bool>("ownWait"); // the store's own wait for the lock, not a short one

    const auto row = [](const char *name, const char *anchor, Which which, int offset,
                         int whileStopped, int afterKill, bool ownWait = false) {
        QTest::newRow(name) << false << QString::fromLatin1(anchor) << int(which) << offset
                            << whileStopped << afterKill << ownWait;
    };
    // The lock is taken before the first step, the journal's nameless file.
    row("close, lock taken, no journal yet", "^openat \\(hive root\\)$", Which::First, 0, 0, 0);
    // The key is still where it was, with the journal naming the change.
    row("close, journal linked", " -> %journal$", Which::First, 1, 0, 0);
    // The old key is aside, the new one holds some values.
    row("close, half-way through its writes", "values\\.reg%new -> values\\.reg$", Which::Middle, 1,
        0, 0);
    // The new key is whole and durable all but the last sync; the mark is
    // written just before the journal's sync, with no step between.
    row("close, just before the commit mark", "^fdatasync %journal$", Which::Last, -1, 0, 0);
    // The mark is in the journal, not yet made durable: readers and a
    // recovery after a kill go by it all the same.
    row("close, commit mark written", "^fdatasync %journal$", Which::Last, 0, 1, 1);
    row("close, committed, journal not yet removed", "^unlinkat %journal$", Which::Last, 0, 1, 1);
    row("close, journal linked, the store's own wait", " -> %journal$", Which::First, 1, 0, 0,
        true);
    // A start holds the shared lock while it opens the values file.
    QTest::newRow("start, inside its read") << true << QString() << 0 << 0 << 0 << 0 << false;
}

// A close or a start stopped while it holds the hive's lock (a debugger, a
// frozen session): another start beside it waits no longer than the limit
// and loads the settings as they were before the holder's change (as they
// are once it committed); a close beside it fails as a close that meets an
// open change does and changes nothing. Continued, the holder ends as if it
// had never stopped; killed, its change is undone (finished once committed).
// Either way a close after it saves, and nothing of either change is left.
void tst_MountStepCuts::stoppedLockHolder()
{
    QFETCH(bool, startHolds);
    QFETCH(QString, anchor);
    QFETCH(int, which);
    QFETCH(int, offset);
    QFETCH(int, whileStopped);
    QFETCH(int, afterKill);
    QFETCH(bool, ownWait);
    constexpr int ShortLimitMs = 300;
    const int limitMs = ownWait ? -1 : ShortLimitMs;
    // This process never sets a limit: what it reads is the store's own.
    QCOMPARE(Hive::LockWaitLimit(), 10000);
    const int waitMs = ownWait ? Hive::LockWaitLimit() : ShortLimitMs;
    // A wait that ran out took the limit: the store counts whole
    // milliseconds, so it may end up to one short of it.
    const double leastWaitMs = waitMs - 2;
    const QString refusal = QStringLiteral("Failed to set data for 'MountType'");
    const QString marker = FHome->filePath(QStringLiteral("stopped"));

    // The uncut close's steps name the step the holder stops just before.
    QStringList steps;
    long stopAt = 0;
    QString where = QStringLiteral("a start, just after it opened values.reg, holding %1")
                        .arg(QLatin1String(LockName(F_RDLCK)));
    if (!startHolds) {
        QString problem = Lay(Ground::Key, 0);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const ChildResult uncut = RunPath(1, 0, false);
        QVERIFY2(uncut.Ok(), uncut.Output.constData());
        steps = QString::fromUtf8(uncut.Output).split(u'\n');
        steps.removeFirst();
        QList<long> matches;
        const QRegularExpression pattern(anchor);
        for (qsizetype i = 0; i < steps.size(); ++i) {
            if (pattern.match(steps[i]).hasMatch())
                matches.append(long(i) + 1);
        }
        QVERIFY2(!matches.isEmpty(),
            qPrintable(
                QStringLiteral("no step matches %1 among\n%2").arg(anchor, steps.join(u'\n'))));
        const long at = Which(which) == Which::First ? matches.first()
            : Which(which) == Which::Last            ? matches.last()
                                                     : matches[matches.size() / 2];
        stopAt = at + offset;
        QVERIFY2(stopAt >= 1 && stopAt <= steps.size(),
            qPrintable(QStringLiteral("step %1 lies outside the close's %2 steps")
                           .arg(stopAt)
                           .arg(steps.size())));
        where = QStringLiteral("its close of B over A stopped at step %1 of %2, %3")
                    .arg(stopAt)
                    .arg(steps.size())
                    .arg(StepName(steps, stopAt));
    }

    QStringList figures;
    for (const bool kill : { false, true }) {
        if (kill && ownWait)
            break; // the wait itself is what this row shows
        QString problem = Lay(Ground::Key, 0);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QFile::remove(marker);

        // The holder, stopped where the row says, holding the lock.
        Child holder;
        if (startHolds) {
            QVERIFY(holder.Fork(StartIn(-1), true));
            problem = holder.StopAtOpenOf(QByteArrayLiteral("values.reg"));
            if (!problem.isEmpty()) {
                const ChildResult r = holder.Finish();
                if (r.Output.startsWith("cannot be traced"))
                    QSKIP(qPrintable(QStringLiteral("a start cannot be stopped inside its read "
                                                    "here: ")
                        + QString::fromUtf8(r.Output)));
                QFAIL(qPrintable(problem + QStringLiteral(": ") + QString::fromUtf8(r.Output)));
            }
        } else {
            QVERIFY(holder.Fork(
                CloseIn(*FSavers[1], -1, stopAt, QFile::encodeName(marker).toStdString())));
        }
        QString ended;
        if (!holder.WaitStopped(&ended))
            QFAIL(qPrintable(QStringLiteral("the holder did not stop (%1): %2").arg(where, ended)));
        if (!startHolds) {
            QFile stopped(marker);
            QVERIFY(stopped.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(stopped.readAll().trimmed()),
                QStringLiteral("%1 %2").arg(stopAt).arg(steps[stopAt - 1]));
        }
        const int held = LockHeldElsewhere();
        QVERIFY2(held == (startHolds ? F_RDLCK : F_WRLCK),
            qPrintable(QStringLiteral("the holder (%1) holds %2")
                           .arg(where, QLatin1String(LockName(held)))));
        const QMap<QString, QByteArray> before = HiveContents();
        const QString beforeListing = HiveListing();

        if (!kill) {
            Settings loaded;
            double startMs = 0;
            problem = StartBeside(limitMs, &loaded, &startMs);
            QVERIFY2(problem.isEmpty(), qPrintable(where + QStringLiteral(": ") + problem));
            QVERIFY2(LoadedAll(loaded, *Sets[whileStopped]),
                qPrintable(QStringLiteral("%1, hive [%2]: a start beside it loaded %3, not %4")
                               .arg(where, beforeListing, NameOf(loaded),
                                   whileStopped ? QStringLiteral("B") : QStringLiteral("A"))));
            // Readers share the lock; beside a change the start waits it out.
            if (!startHolds) {
                QVERIFY2(startMs >= leastWaitMs,
                    qPrintable(QStringLiteral("%1: a start beside it ended after %2 ms, before "
                                              "the %3 ms it waits for the lock")
                                   .arg(where)
                                   .arg(startMs)
                                   .arg(waitMs)));
            }
            QString changes = Changes(before, HiveContents());
            QVERIFY2(changes.isEmpty(),
                qPrintable(
                    where + QStringLiteral(": the start beside it changed the hive: ") + changes));

            QString answer;
            double closeMs = 0;
            problem = CloseBeside(limitMs, &answer, &closeMs);
            QVERIFY2(problem.isEmpty(), qPrintable(where + QStringLiteral(": ") + problem));
            QVERIFY2(answer == refusal,
                qPrintable(QStringLiteral("%1, hive [%2]: a close of C beside it answered "
                                          "[%3]")
                               .arg(where, beforeListing, answer)));
            QVERIFY2(closeMs >= leastWaitMs,
                qPrintable(QStringLiteral("%1: a close beside it failed after %2 ms, before "
                                          "the %3 ms it waits for the lock")
                               .arg(where)
                               .arg(closeMs)
                               .arg(waitMs)));
            changes = Changes(before, HiveContents());
            QVERIFY2(changes.isEmpty(),
                qPrintable(
                    where + QStringLiteral(": the close beside it changed the hive: ") + changes));
            figures.append(
                QStringLiteral("a start beside it loaded %1 after %2 ms, a close of C answered "
                               "\"%3\" after %4 ms (limit %5 ms)")
                    .arg(NameOf(loaded))
                    .arg(startMs, 0, 'f', 0)
                    .arg(answer)
                    .arg(closeMs, 0, 'f', 0)
                    .arg(waitMs));
        }

        // The two ways a stopped holder ends.
        holder.Signal(kill ? SIGKILL : SIGCONT);
        const ChildResult end = holder.Finish();
        int expected = afterKill;
        QString how;
        if (kill) {
            QVERIFY2(!end.Exited && end.Status == SIGKILL, end.Output.constData());
            how = QStringLiteral("killed");
        } else if (startHolds) {
            QVERIFY2(end.Ok(), end.Output.constData());
            Observation o;
            QVERIFY2(
                Parse(end.Output.mid(end.Output.indexOf('\n') + 1), &o), end.Output.constData());
            QVERIFY2(LoadedAll(o.Loaded, SetA),
                qPrintable(
                    QStringLiteral("continued, the stopped start loaded ") + NameOf(o.Loaded)));
            expected = 0;
            how = QStringLiteral("continued, it loaded A");
        } else {
            QVERIFY2(end.Ok(), end.Output.constData());
            const QByteArray answer = end.Output.mid(end.Output.indexOf('\n') + 1);
            QVERIFY2(answer == "saved",
                qPrintable(where + QStringLiteral(": continued, its close answered ")
                    + QString::fromUtf8(answer)));
            expected = 1;
            how = QStringLiteral("continued, its close saved");
        }

        Observation next;
        problem = Observe(false, &next);
        QVERIFY2(
            problem.isEmpty(), qPrintable(where + QStringLiteral(", ") + how + u' ' + problem));
        QVERIFY2(next.Found && SameBits(next.Loaded, *Sets[expected]) && next.ValueLines == 10,
            qPrintable(QStringLiteral("%1, %2: the next start %3, not set %4")
                           .arg(where, how, Describe(next))
                           .arg(expected ? u'B' : u'A')));

        QString answer;
        double closeMs = 0;
        problem = CloseBeside(ShortLimitMs, &answer, &closeMs);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY2(answer == QStringLiteral("saved"),
            qPrintable(QStringLiteral("%1, %2: a close of C then answered [%3]; hive [%4]")
                           .arg(where, how, answer, HiveListing())));
        Observation last;
        problem = Observe(false, &last);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY2(last.Found && SameBits(last.Loaded, SetC) && last.ValueLines == 10,
            qPrintable(QStringLiteral("%1, %2, C saved: the next start %3")
                           .arg(where, how, Describe(last))));
        const QStringList left = Leftovers();
        QVERIFY2(left.isEmpty(),
            qPrintable(QStringLiteral("%1, %2, C saved: left %3")
                           .arg(where, how, left.join(QStringLiteral(", ")))));
        figures.append(QStringLiteral("%1: the next start loaded %2, then C was saved")
                           .arg(how, NameOf(next.Loaded)));
    }

    TestSupport::Report(QStringLiteral("tst_mount_stepcuts stoppedLockHolder, %1: %2; %3")
                            .arg(QString::fromLatin1(QTest::currentDataTag()), where,
                                figures.join(QStringLiteral("; "))));
}

QTEST_MAIN(tst_MountStepCuts)
#include "tst_mount_stepcuts.moc"
