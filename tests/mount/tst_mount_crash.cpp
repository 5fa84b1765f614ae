// The settings saved at close, judged as a storage engineer would, through
// the window's own save and load, where two live processes meet: two
// instances closing at once, one killed inside its save while another
// closes, and starts while another instance keeps closing must each leave
// one whole set of values, never a mixture and never nothing; and so must a
// save that the disk refuses half-way. A single save or start cut at each of
// its steps in turn is tst_mount_stepcuts.

#include "../support/SettingsKey.h"
#include "ForkingUnderAsan.h"
#include "MountFixture.h"
#include "StepCut.h"
#include "TRegistry.h"
#include "TestReport.h"
#include "ValueSets.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ValueSets;
using TestSupport::ReadAllAndClose;

// How long a test may repeat its trials to reach the count it asks for: room
// for a sanitizer build on two busy cores. A test that reaches its count
// sooner ends sooner.
constexpr qint64 TrialCapMs = 60000;

// Whether the nine values a load sets are those of a set.
bool SameLoadedValues(Settings loaded, const Settings &set)
{
    loaded.opFreq = set.opFreq;
    return loaded == set;
}

qint64 MonotonicNanos()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A forked child never returns into the test framework: 0 when its work
// ended, 3 with the message on stderr when it raised.
[[noreturn]] void RunChild(const std::function<void()> &body)
{
    int code = 0;
    try {
        body();
    } catch (const Exception &e) {
        std::fprintf(stderr, "exception: %s\n", qPrintable(e.Message()));
        code = 3;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        code = 3;
    } catch (...) {
        std::fprintf(stderr, "unknown exception\n");
        code = 3;
    }
    std::fflush(stderr);
    ::_exit(code);
}

// The children a test forked: whatever is still running when the test
// leaves, early or not, is killed and reaped. A child runs the window's code
// on the copy of a window built here: the only other thread of this process
// is QTest's watchdog, which holds no lock a child could need, and a child
// never enters the event loop.
class Children
{
public:
    Children() = default;
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;
    ~Children()
    {
        for (const pid_t pid : FRunning) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }

    // Forks a child that runs body. With output, the child's stderr goes to a
    // pipe whose reading end is returned there.
    pid_t Fork(const std::function<void()> &body, int *output = nullptr)
    {
        int fds[2] = { -1, -1 };
        if (output && ::pipe(fds) != 0)
            return -1;
        std::fflush(nullptr); // or the child's stdio would print the test's output twice
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Never outlives the test, not even one that stopped itself.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (output) {
                ::close(fds[0]);
                ::dup2(fds[1], STDERR_FILENO);
                ::close(fds[1]);
            }
            RunChild(body);
        }
        if (output) {
            ::close(fds[1]);
            if (pid < 0)
                ::close(fds[0]);
            else
                *output = fds[0];
        }
        if (pid > 0)
            FRunning.push_back(pid);
        return pid;
    }

    // The child's wait status, once it has ended.
    int Wait(pid_t pid)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        FRunning.erase(std::remove(FRunning.begin(), FRunning.end(), pid), FRunning.end());
        return status;
    }

    // The child's wait status once it has stopped or ended; one that stopped
    // is still there to be let go or killed.
    int WaitStopped(pid_t pid)
    {
        int status = 0;
        while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) { }
        if (!WIFSTOPPED(status))
            FRunning.erase(std::remove(FRunning.begin(), FRunning.end(), pid), FRunning.end());
        return status;
    }

private:
    std::vector<pid_t> FRunning;
};

QByteArray DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit " + QByteArray::number(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + QByteArray::number(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return "stopped by signal " + QByteArray::number(WSTOPSIG(status));
    return "status " + QByteArray::number(status);
}

// Reads fd until what it gave ends with word, or the pipe ends.
QByteArray ReadUntil(int fd, const QByteArray &word)
{
    QByteArray out;
    char c;
    while (!out.endsWith(word)) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(c);
    }
    return out;
}

// The file-system steps of one save of this window as it runs here, counted
// in this process, which arms no cut.
long StepsOfSave(TfrmMount &form)
{
    struct Counting
    {
        Counting() { Cut::Begin(); }
        ~Counting() { Cut::End(); }
    } counting;
    Save(form);
    return long(Cut::Steps().size());
}

// A child's close that stops itself (SIGSTOP, the marker written first) just
// before step `at` of its save, and carries on once let go. It writes
// "times <start> <end>" on stderr when the close has returned.
std::function<void()> CloseStoppingAt(TfrmMount &form, long at, const std::string &marker)
{
    return [&form, at, marker] {
        Cut::Plan plan;
        plan.At = at;
        plan.How = Cut::Action::Stop;
        plan.Marker = marker;
        Cut::Arm(plan);
        const qint64 start = MonotonicNanos();
        Cut::Begin();
        Save(form);
        Cut::End();
        const qint64 end = MonotonicNanos();
        std::fprintf(stderr, "times %lld %lld\n", static_cast<long long>(start),
            static_cast<long long>(end));
    };
}

// A child's close that writes "begin" on stderr as its close handler begins,
// and "times <start> <end>" when it has returned.
std::function<void()> CloseSayingBegin(TfrmMount &form)
{
    return [&form] {
        const qint64 start = MonotonicNanos();
        std::fprintf(stderr, "begin\n");
        std::fflush(stderr);
        Save(form);
        const qint64 end = MonotonicNanos();
        std::fprintf(stderr, "times %lld %lld\n", static_cast<long long>(start),
            static_cast<long long>(end));
    };
}

// The start and end of a child's save as it reported them, if it did.
bool SaveTimes(const QByteArray &output, qint64 *start, qint64 *end)
{
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 3 && words[0] == "times") {
            *start = words[1].toLongLong();
            *end = words[2].toLongLong();
            return true;
        }
    }
    return false;
}

// The step a child stopped at, as its marker says.
QString StoppedAt(const std::string &marker)
{
    QFile f(QFile::decodeName(QByteArray::fromStdString(marker)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().trimmed())
                                       : QStringLiteral("(no marker)");
}

unsigned ChooseSeed()
{
    bool given = false;
    const unsigned seed = qEnvironmentVariable("MOUNT_CRASH_SEED").toUInt(&given);
    return given ? seed : std::random_device()();
}

// Counters that a saving child and this process share: saves begun and ended.
struct SaveGauge
{
    std::atomic<long> Begun { 0 };
    std::atomic<long> Ended { 0 };
};
static_assert(std::atomic<long>::is_always_lock_free, "shared between processes");

class SharedGauge
{
public:
    SharedGauge()
    {
        void *memory = ::mmap(
            nullptr, sizeof(SaveGauge), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED)
            FGauge = new (memory) SaveGauge;
    }
    ~SharedGauge()
    {
        if (FGauge)
            ::munmap(FGauge, sizeof(SaveGauge));
    }
    SharedGauge(const SharedGauge &) = delete;
    SharedGauge &operator=(const SharedGauge &) = delete;

    SaveGauge *Get() const { return FGauge; }

private:
    SaveGauge *FGauge = nullptr;
};

} // namespace

class tst_MountCrash : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        MountFixture::ClearHive();
        fixture.Reports.clear();
    }

    void setsGoThroughTheWindowWhole();
    void twoInstancesClosingAtOnce();
    void oneInstanceKilledWhileAnotherCloses();
    void startWhileAnotherInstanceCloses();
    void saveThatRunsOutOfRoomKeepsThePreviousKey_data();
    void saveThatRunsOutOfRoomKeepsThePreviousKey();

private:
    MountFixture fixture;
};

// The ground the other tests stand on: a window takes each set exactly, its
// close stores it, and the next start brings every value of it back.
void tst_MountCrash::setsGoThroughTheWindowWhole()
{
    auto form = MountFixture::Created();
    for (const Settings *set : { &SetA, &SetB, &SetC, &SetA }) {
        Apply(*form, *set);
        QCOMPARE(StateOf(*form), *set);
        Save(*form);
        QCOMPARE(StoredSettings(), *set);
        QCOMPARE(NextStart(), *set);
        QCOMPARE(StoredValueCount(), 10);
    }
    QVERIFY(fixture.Reports.isEmpty());
}

// Two instances close at the same moment: one stops inside its save, at
// each of its steps in turn, until the other's close has begun; then both go
// on. Each saves whole, one after the other, and the key holds one set
// whole. Every step is tried with each instance as the one that stops.
void tst_MountCrash::twoInstancesClosingAtOnce()
{
    std::unique_ptr<TfrmMount> instances[2];
    for (int i = 0; i < 2; ++i) {
        instances[i] = MountFixture::Created();
        Apply(*instances[i], *Sets[i]);
    }
    auto c = MountFixture::Created();
    Apply(*c, SetC);
    Save(*c);
    const long steps = StepsOfSave(*c);
    QVERIFY(steps > 0);
    QTemporaryDir markers;
    QVERIFY(markers.isValid());
    const std::string marker
        = QFile::encodeName(markers.filePath(QStringLiteral("stopped"))).toStdString();

    const long wanted = 2 * steps; // closes that ran at the same time
    Children children;
    long trials = 0, overlapping = 0, endedA = 0;
    QElapsedTimer clock;
    clock.start();
    while (overlapping < wanted && clock.elapsed() < TrialCapMs) {
        const long at = trials % steps + 1;
        const int first = int(trials / steps % 2); // the instance that stops
        const char *const names[] = { "A", "B" };
        Save(*c);
        int outFirst = -1, outSecond = -1;
        const pid_t pidFirst
            = children.Fork(CloseStoppingAt(*instances[first], at, marker), &outFirst);
        QVERIFY(pidFirst > 0);
        const int stopped = children.WaitStopped(pidFirst);
        // Not QVERIFY2, which builds its message also when the child stopped and
        // still holds its pipe open.
        if (!WIFSTOPPED(stopped)) {
            QFAIL(qPrintable(QStringLiteral("instance %1 did not stop at step %2 of its save "
                                            "(one save made %3 here): %4\n%5")
                                 .arg(QLatin1String(names[first]))
                                 .arg(at)
                                 .arg(steps)
                                 .arg(QString::fromLatin1(DescribeStatus(stopped)),
                                     QString::fromUtf8(ReadAllAndClose(outFirst)))));
        }
        const QString where = StoppedAt(marker);
        const pid_t pidSecond = children.Fork(CloseSayingBegin(*instances[1 - first]), &outSecond);
        QVERIFY(pidSecond > 0);
        QByteArray outputSecond = ReadUntil(outSecond, "begin\n");
        ::kill(pidFirst, SIGCONT);
        const QByteArray outputFirst = ReadAllAndClose(outFirst);
        outputSecond += ReadAllAndClose(outSecond);
        const int statusFirst = children.Wait(pidFirst);
        const int statusSecond = children.Wait(pidSecond);
        ++trials;
        QVERIFY2(WIFEXITED(statusFirst) && WEXITSTATUS(statusFirst) == 0,
            (QByteArray("instance ") + names[first] + ", stopped at " + where.toUtf8() + ": "
                + DescribeStatus(statusFirst) + "\n" + outputFirst)
                .constData());
        QVERIFY2(WIFEXITED(statusSecond) && WEXITSTATUS(statusSecond) == 0,
            (QByteArray("instance ") + names[1 - first] + ": " + DescribeStatus(statusSecond) + "\n"
                + outputSecond)
                .constData());

        const Settings loaded = NextStart();
        const int set = WhichSet(loaded);
        QVERIFY2(set >= 0,
            qPrintable(QStringLiteral("trial %1, instance %2 stopped at %3: the start loaded "
                                      "%4; instance A: %5; instance B: %6")
                           .arg(trials)
                           .arg(QLatin1String(names[first]), where, Describe(loaded),
                               QString::fromLatin1(first == 0 ? outputFirst : outputSecond),
                               QString::fromLatin1(first == 0 ? outputSecond : outputFirst))));
        QCOMPARE(StoredValueCount(), 10);
        QVERIFY(!QFileInfo::exists(JournalPath()));
        QVERIFY(fixture.Reports.isEmpty());
        if (set == 0)
            ++endedA;

        qint64 startFirst = 0, endFirst = 0, startSecond = 0, endSecond = 0;
        QVERIFY(SaveTimes(outputFirst, &startFirst, &endFirst));
        QVERIFY(SaveTimes(outputSecond, &startSecond, &endSecond));
        if (std::max(startFirst, startSecond) < std::min(endFirst, endSecond))
            ++overlapping;
    }
    TestSupport::Report(
        QStringLiteral("tst_mount_crash twoInstancesClosingAtOnce: %1 trials in %2 ms, one "
                       "instance stopped at each of its %3 steps in turn, each instance in "
                       "turn, until the other began: %4 overlapping closes; set A left in %5, "
                       "set B in %6")
            .arg(trials)
            .arg(clock.elapsed())
            .arg(steps)
            .arg(overlapping)
            .arg(endedA)
            .arg(trials - endedA));
    QVERIFY2(overlapping >= wanted,
        qPrintable(QStringLiteral("%1 overlapping closes of the %2 wanted, in %3 trials: the "
                                  "time cap of %4 s ended the test")
                       .arg(overlapping)
                       .arg(wanted)
                       .arg(trials)
                       .arg(TrialCapMs / 1000)));
}

// One instance is killed inside its save, at each of its steps in turn, once
// another instance's close has begun: the other undoes what the killed one
// left and saves whole after it, so the key holds the survivor's set.
void tst_MountCrash::oneInstanceKilledWhileAnotherCloses()
{
    auto killed = MountFixture::Created();
    Apply(*killed, SetA);
    auto survivor = MountFixture::Created();
    Apply(*survivor, SetB);
    auto c = MountFixture::Created();
    Apply(*c, SetC);
    Save(*c);
    const long steps = StepsOfSave(*c);
    QVERIFY(steps > 0);
    QTemporaryDir markers;
    QVERIFY(markers.isValid());
    const std::string marker
        = QFile::encodeName(markers.filePath(QStringLiteral("stopped"))).toStdString();

    const long wanted = 2 * steps; // kills inside a save: every step twice
    Children children;
    long kills = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < wanted && clock.elapsed() < TrialCapMs) {
        const long at = kills % steps + 1;
        Save(*c);
        int outK = -1, outS = -1;
        const pid_t pidK = children.Fork(CloseStoppingAt(*killed, at, marker), &outK);
        QVERIFY(pidK > 0);
        const int stopped = children.WaitStopped(pidK);
        // Not QVERIFY2, which builds its message also when the child stopped and
        // still holds its pipe open.
        if (!WIFSTOPPED(stopped)) {
            QFAIL(qPrintable(
                QStringLiteral("the instance to kill did not stop at step %1 of its save (one save "
                               "made %2 here): %3\n%4")
                    .arg(at)
                    .arg(steps)
                    .arg(QString::fromLatin1(DescribeStatus(stopped)),
                        QString::fromUtf8(ReadAllAndClose(outK)))));
        }
        const QString where = StoppedAt(marker);
        const pid_t pidS = children.Fork(CloseSayingBegin(*survivor), &outS);
        QVERIFY(pidS > 0);
        QByteArray outputS = ReadUntil(outS, "begin\n");
        ::kill(pidK, SIGKILL);
        const QByteArray outputK = ReadAllAndClose(outK);
        const int statusK = children.Wait(pidK);
        outputS += ReadAllAndClose(outS);
        const int statusS = children.Wait(pidS);
        QVERIFY2(WIFSIGNALED(statusK) && WTERMSIG(statusK) == SIGKILL,
            ("the killed instance: " + DescribeStatus(statusK) + "\n" + outputK).constData());
        ++kills;
        QVERIFY2(WIFEXITED(statusS) && WEXITSTATUS(statusS) == 0,
            ("the instance that was not killed: " + DescribeStatus(statusS) + "\n" + outputS)
                .constData());

        const Settings loaded = NextStart();
        QVERIFY2(loaded == SetB,
            qPrintable(QStringLiteral("kill %1, at %2: the start loaded %3, not the set of the "
                                      "instance whose close succeeded")
                           .arg(kills)
                           .arg(where, Describe(loaded))));
        QCOMPARE(StoredValueCount(), 10);
        QVERIFY(!QFileInfo::exists(JournalPath()));
        QVERIFY(fixture.Reports.isEmpty());
    }
    TestSupport::Report(
        QStringLiteral("tst_mount_crash oneInstanceKilledWhileAnotherCloses: %1 kills inside a "
                       "save in %2 ms, at each of its %3 steps in turn, each once the other "
                       "instance's close had begun; the survivor's set left every time")
            .arg(kills)
            .arg(clock.elapsed())
            .arg(steps));
    QVERIFY2(kills >= wanted,
        qPrintable(QStringLiteral("%1 kills inside a save of the %2 wanted: the time cap of %3 "
                                  "s ended the test")
                       .arg(kills)
                       .arg(wanted)
                       .arg(TrialCapMs / 1000)));
}

// Starts while another instance keeps closing load the key from before a
// save or from after it: never a key half replaced, never none. The closing
// instance saves once for every start, let go just before the start loads,
// so that neither waits long for the other's lock; it then dies inside a
// save, at a step chosen at random, and the start after that finds one whole
// set too.
void tst_MountCrash::startWhileAnotherInstanceCloses()
{
    auto form = MountFixture::Created();
    Apply(*form, SetA);
    Save(*form);
    const long steps = StepsOfSave(*form);
    QVERIFY(steps > 0);
    const unsigned seed = ChooseSeed();
    std::mt19937 random(seed);
    const long dieAt = std::uniform_int_distribution<long>(1, steps)(random);
    SharedGauge shared;
    SaveGauge *const gauge = shared.Get();
    QVERIFY(gauge);
    // Each word the saver reads lets it save once: 0 as it is, else dying
    // just before that step.
    int orders[2] = { -1, -1 };
    QCOMPARE(::pipe(orders), 0);

    Children children;
    TfrmMount *saver = form.get();
    const pid_t pid = children.Fork([saver, gauge, orders] {
        ::close(orders[1]);
        long at = 0;
        for (int n = 1; ::read(orders[0], &at, sizeof at) == ssize_t(sizeof at); n = 1 - n) {
            Apply(*saver, *Sets[n]);
            Cut::Plan plan;
            plan.At = at;
            plan.How = Cut::Action::Kill;
            Cut::Arm(plan);
            gauge->Begun.fetch_add(1);
            Cut::Begin();
            Save(*saver);
            Cut::End();
            gauge->Ended.fetch_add(1);
        }
    });
    ::close(orders[0]);
    const auto order
        = [&orders](long at) { return ::write(orders[1], &at, sizeof at) == ssize_t(sizeof at); };
    if (pid <= 0)
        ::close(orders[1]);
    QVERIFY(pid > 0);

    constexpr int Wanted = 200; // starts while a save ran
    int starts = 0, during = 0, loadedA = 0, loadedB = 0;
    QElapsedTimer clock;
    clock.start();
    while ((during < Wanted || loadedA == 0 || loadedB == 0) && clock.elapsed() < TrialCapMs) {
        auto started = MountFixture::Built();
        QVERIFY(order(0));
        const long begun = gauge->Begun.load(), ended = gauge->Ended.load();
        started->DoCreate();
        // A save was under way as the load began, or one began while it ran.
        if (begun != ended || gauge->Begun.load() != begun)
            ++during;
        // The load's nine values; "OpFreq" read apart could come from a later save.
        Settings loaded = StateOf(*started);
        loaded.opFreq = Unreadable;
        const bool isA = SameLoadedValues(loaded, SetA);
        const bool isB = SameLoadedValues(loaded, SetB);
        ++starts;
        QVERIFY2(isA || isB,
            qPrintable(QStringLiteral("start %1 loaded %2 (OpFreq aside)")
                           .arg(starts)
                           .arg(Describe(loaded))));
        ++(isA ? loadedA : loadedB);
        QVERIFY(fixture.Reports.isEmpty());
    }
    const qint64 elapsed = clock.elapsed();

    QVERIFY(order(dieAt));
    ::close(orders[1]);
    const int status = children.Wait(pid);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
        ("the saving instance did not die inside its last save: " + DescribeStatus(status))
            .constData());
    const long saves = gauge->Ended.load();
    const Settings last = NextStart();
    QVERIFY2(WhichSet(last) >= 0,
        qPrintable(QStringLiteral("after the saving instance died at step %1 of %2 (seed %3, "
                                  "MOUNT_CRASH_SEED repeats it), the start loaded %4")
                       .arg(dieAt)
                       .arg(steps)
                       .arg(seed)
                       .arg(Describe(last))));
    QCOMPARE(StoredValueCount(), 10);

    TestSupport::Report(
        QStringLiteral("tst_mount_crash startWhileAnotherInstanceCloses: %1 starts in %2 ms, "
                       "the other instance saving once for each; %3 of the starts while a save "
                       "ran; %4 loaded set A, %5 set B; then it died at step %6 of %7 of its "
                       "save after %8 whole ones (seed %9)")
            .arg(starts)
            .arg(elapsed)
            .arg(during)
            .arg(loadedA)
            .arg(loadedB)
            .arg(dieAt)
            .arg(steps)
            .arg(saves)
            .arg(seed));
    QVERIFY2(during >= Wanted,
        qPrintable(QStringLiteral("%1 starts while a save ran, of the %2 wanted, in %3 starts: "
                                  "the time cap of %4 s ended the test")
                       .arg(during)
                       .arg(Wanted)
                       .arg(starts)
                       .arg(TrialCapMs / 1000)));
    // Both sets seen: the starts ran while the key kept changing.
    QVERIFY2(loadedA > 0 && loadedB > 0,
        qPrintable(QStringLiteral("in %1 starts, %2 loaded set A and %3 set B")
                       .arg(starts)
                       .arg(loadedA)
                       .arg(loadedB)));
}

namespace {

// A small tmpfs mounted as the settings location in a mount namespace of this
// process's own, so that it goes away with the process whatever happens.
class SmallSettingsDisk
{
public:
    // Empty when mounted, else why not.
    QString Mount(const QByteArray &options)
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root to mount a small file system");
        if (!FDir.isValid())
            return QStringLiteral("no temporary directory");
        if (::unshare(CLONE_NEWNS) != 0)
            return QStringLiteral("no mount namespace: %1").arg(std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("mounts cannot be made private: %1").arg(std::strerror(errno));
        FPath = QFile::encodeName(FDir.path());
        if (::mount("tmpfs", FPath.constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                (options + ",mode=0700").constData())
            != 0)
            return QStringLiteral("tmpfs cannot be mounted: %1").arg(std::strerror(errno));
        FMounted = true;
        qputenv("XDG_CONFIG_HOME", FPath);
        return QString();
    }

    ~SmallSettingsDisk()
    {
        if (!FMounted)
            return;
        qputenv("XDG_CONFIG_HOME", FSaved);
        ::umount2(FPath.constData(), MNT_DETACH);
    }

    // Fills the disk with files of its own, leaving spare blocks free, or
    // spare inodes when inodes is set.
    bool LeaveSpare(bool inodes, unsigned long spare)
    {
        const QString filler = FDir.path() + QStringLiteral("/filler");
        QDir(filler).removeRecursively();
        if (!QDir().mkdir(filler))
            return false;
        struct statvfs st;
        if (::statvfs(FPath.constData(), &st) != 0)
            return false;
        if (inodes) {
            if (st.f_ffree < spare)
                return false;
            for (unsigned long i = 0; i < st.f_ffree - spare; ++i) {
                QFile f(filler + QLatin1Char('/') + QString::number(i));
                if (!f.open(QIODevice::WriteOnly))
                    return false;
            }
        } else {
            if (st.f_bavail < spare)
                return false;
            QFile f(filler + QStringLiteral("/blocks"));
            const QByteArray block(qsizetype(st.f_frsize), 'x');
            if (!f.open(QIODevice::WriteOnly))
                return false;
            for (unsigned long i = 0; i < st.f_bavail - spare; ++i) {
                if (f.write(block) != block.size())
                    return false;
            }
            if (!f.flush())
                return false;
        }
        return ::statvfs(FPath.constData(), &st) == 0
            && (inodes ? st.f_ffree : st.f_bavail) == spare;
    }

private:
    QTemporaryDir FDir;
    QByteArray FPath;
    QByteArray FSaved = qgetenv("XDG_CONFIG_HOME");
    bool FMounted = false;
};

} // namespace

void tst_MountCrash::saveThatRunsOutOfRoomKeepsThePreviousKey_data()
{
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<bool>("inodes");

    QTest::newRow("out of space") << QByteArray("size=256k") << false;
    QTest::newRow("out of inodes") << QByteArray("size=1m,nr_inodes=64") << true;
}

// The disk refuses the save at each point in turn, from the journal on, by
// having one more block or inode free each time, until the save fits: every
// refused save leaves the previous key at once, and the window open.
void tst_MountCrash::saveThatRunsOutOfRoomKeepsThePreviousKey()
{
    QFETCH(QByteArray, options);
    QFETCH(bool, inodes);

    SmallSettingsDisk disk;
    const QString why = disk.Mount(options);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));

    auto form = MountFixture::Created();
    Apply(*form, SetA);
    Save(*form);
    QCOMPARE(NextStart(), SetA);
    Apply(*form, SetB);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    QStringList refusals;
    bool saved = false;
    for (unsigned long spare = 0; spare <= 16 && !saved; ++spare) {
        QVERIFY(disk.LeaveSpare(inodes, spare));
        fixture.Reports.clear();
        saved = form->close();
        if (saved)
            break;
        QVERIFY(form->isVisible());
        QCOMPARE(fixture.Reports.size(), 1);
        const QString report = fixture.Reports.first();
        QVERIFY2(report.startsWith(QStringLiteral("Failed to set data for '")), qPrintable(report));
        refusals.append(QStringLiteral("%1 free: %2").arg(spare).arg(report));
        // At once, before any next start: no change is left open and the key
        // is the one before.
        QVERIFY2(!QFileInfo::exists(JournalPath()), qPrintable(HiveListing()));
        QCOMPARE(StoredSettings(), SetA);
        QCOMPARE(StoredValueCount(), 10);
        QCOMPARE(NextStart(), SetA);
        QCOMPARE(StateOf(*form), SetB); // the window still holds what it would save
    }
    qInfo("%s", qPrintable(refusals.join(QStringLiteral("; "))));
    QVERIFY2(saved, "the save never fitted");
    // Some save was refused after the new key held a value, so a rollback
    // undid a part-written key.
    QVERIFY2(std::any_of(refusals.begin(), refusals.end(),
                 [](const QString &r) { return !r.endsWith(QStringLiteral("'MountType'")); }),
        qPrintable(refusals.join(QStringLiteral("; "))));
    QVERIFY(fixture.Reports.isEmpty());
    QCOMPARE(StoredSettings(), SetB);
    QCOMPARE(NextStart(), SetB);
}

QTEST_MAIN(tst_MountCrash)
#include "tst_mount_crash.moc"
