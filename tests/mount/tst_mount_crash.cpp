// The settings saved at close, judged as a storage engineer would, through
// the window's own save and load: a save killed at any moment, two instances
// closing at once, and a save that the disk refuses half-way must each leave
// one whole set of values, never a mixture and never nothing.

#include "../support/SettingsKey.h"
#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString Key = TfrmMount::SettingsKey();

// The ten values a close stores.
struct Settings
{
    int mountType = 0;
    double opFreq = 0, latitude = 0, longitude = 0, azimuth = 0, elevation = 0;
    double elevationMaximum = 0, elevationMinimum = 0, noFlyStop = 0, noFlyStart = 0;

    // NaN, which stands for a value that could not be read, equals nothing.
    bool operator==(const Settings &) const = default;
};

// Every value differs between the sets and from the first-start values, lies
// well inside its field's limits, shows a text other than the one the field
// shows before the load (so that the load takes it as stored), and reads back
// the same from the text shown (so that a field taking its shown value when
// the window first appears keeps it).
const Settings SetA { 0, 610.5, 40.5, -4.5, 123.4, 45.5, 80.0, 7.5, 200.5, 170.25 };
const Settings SetB { 1, 2695.5, -33.5, 116.5, 287.6, -12.5, 72.25, 12.75, 95.5, 110.25 };
// What the key holds before two instances close, so that a close that
// stored nothing cannot pass for one that stored its set.
const Settings SetC { 1, 1200.5, 12.5, 45.5, 33.3, 60.25, 85.5, 3.25, 320.5, 300.25 };
const Settings *const Sets[] = { &SetA, &SetB };

QString Describe(const Settings &s)
{
    return QStringLiteral("MountType=%1 OpFreq=%2 Latitude=%3 Longitude=%4 Azimuth=%5 "
                          "Elevation=%6 ElevationMaximum=%7 ElevationMinimum=%8 NoFlyStop=%9 "
                          "NoFlyStart=%10")
        .arg(s.mountType)
        .arg(s.opFreq, 0, 'g', 17)
        .arg(s.latitude, 0, 'g', 17)
        .arg(s.longitude, 0, 'g', 17)
        .arg(s.azimuth, 0, 'g', 17)
        .arg(s.elevation, 0, 'g', 17)
        .arg(s.elevationMaximum, 0, 'g', 17)
        .arg(s.elevationMinimum, 0, 'g', 17)
        .arg(s.noFlyStop, 0, 'g', 17)
        .arg(s.noFlyStart, 0, 'g', 17);
}

// For QCOMPARE's message.
char *toString(const Settings &s)
{
    return qstrdup(qPrintable(Describe(s)));
}

// 0 for set A, 1 for set B, -1 for anything else.
int WhichSet(const Settings &s)
{
    return s == SetA ? 0 : s == SetB ? 1 : -1;
}

// Whether the nine values a load sets are those of a set.
bool SameLoadedValues(Settings loaded, const Settings &set)
{
    loaded.opFreq = set.opFreq;
    return loaded == set;
}

// Puts a set into the window through the ways a user or host changes it.
void Apply(TfrmMount &form, const Settings &s)
{
    form.MountType = static_cast<TMountType>(s.mountType);
    form.nsOpFreq->SetValue(s.opFreq);
    form.SetLatitude(s.latitude);
    form.SetLongitude(s.longitude);
    form.SetAzimuth(s.azimuth);
    form.SetElevation(s.elevation);
    form.SetElevationMaximum(s.elevationMaximum);
    form.SetElevationMinimum(s.elevationMinimum);
    form.SetNoFlyStop(s.noFlyStop);
    form.SetNoFlyStart(s.noFlyStart);
}

// What the window holds of the ten values, as its close would store them.
Settings StateOf(const TfrmMount &form)
{
    return { int(form.MountType), form.nsOpFreq->Value(), form.Latitude(), form.Longitude(),
        form.Azimuth(), form.Elevation(), form.ElevationMaximum(), form.ElevationMinimum(),
        form.NoFlyStop(), form.NoFlyStart() };
}

// The close's save, with the action a close request passes.
void Save(TfrmMount &form)
{
    TCloseAction action = caHide;
    form.FormClose(&form, action);
}

constexpr double Unreadable = std::numeric_limits<double>::quiet_NaN();

double StoredFloat(TRegistry &reg, const char *name)
{
    try {
        return reg.ReadFloat(QString::fromLatin1(name));
    } catch (const Exception &) {
        return Unreadable;
    }
}

// The ten values straight from the key; what cannot be read is NaN (and -1
// for the mount type).
Settings StoredSettings()
{
    TRegistry reg;
    Settings s { -1, Unreadable, Unreadable, Unreadable, Unreadable, Unreadable, Unreadable,
        Unreadable, Unreadable, Unreadable };
    if (!reg.OpenKey(Key, false))
        return s;
    try {
        s.mountType = reg.ReadInteger(QStringLiteral("MountType"));
    } catch (const Exception &) { }
    s.opFreq = StoredFloat(reg, "OpFreq");
    s.latitude = StoredFloat(reg, "Latitude");
    s.longitude = StoredFloat(reg, "Longitude");
    s.azimuth = StoredFloat(reg, "Azimuth");
    s.elevation = StoredFloat(reg, "Elevation");
    s.elevationMaximum = StoredFloat(reg, "ElevationMaximum");
    s.elevationMinimum = StoredFloat(reg, "ElevationMinimum");
    s.noFlyStop = StoredFloat(reg, "NoFlyStop");
    s.noFlyStart = StoredFloat(reg, "NoFlyStart");
    return s;
}

// What the next start brings back: the nine values its load sets, and
// "OpFreq", which the load never reads, straight from the key.
Settings NextStart()
{
    const auto form = MountFixture::Created();
    Settings s = StateOf(*form);
    s.opFreq = StoredSettings().opFreq;
    return s;
}

QString JournalPath()
{
    return TRegistry::HiveRoot() + QLatin1Char('/') + QLatin1String(TRegistry::JournalName);
}

// The value lines of the key's file: exactly ten when it holds one save.
int StoredValueCount()
{
    QFile f(MountFixture::KeyDirectory() + QStringLiteral("/values.reg"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith('"'))
            ++count;
    }
    return count;
}

// Everything in the hive, for the message of a failure.
QString HiveListing()
{
    QStringList entries;
    QDirIterator it(TRegistry::HiveRoot(),
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries.append(QDir(TRegistry::HiveRoot()).relativeFilePath(it.filePath()));
    }
    entries.sort();
    return entries.join(QStringLiteral(", "));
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

using TestSupport::ReadAllAndClose;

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

private:
    std::vector<pid_t> FRunning;
};

QByteArray DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit " + QByteArray::number(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + QByteArray::number(WTERMSIG(status));
    return "status " + QByteArray::number(status);
}

// Holds the children until all of them are ready, then lets them go at once:
// each says it is ready on one pipe and waits for the end of another, which
// the parent closes.
class Barrier
{
public:
    Barrier()
    {
        FValid = ::pipe(FReady) == 0;
        FValid = ::pipe(FGo) == 0 && FValid;
    }
    ~Barrier()
    {
        for (int fd : { FReady[0], FReady[1], FGo[0], FGo[1] }) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    Barrier(const Barrier &) = delete;
    Barrier &operator=(const Barrier &) = delete;

    bool Valid() const { return FValid; }

    // In a child: the go pipe ends only when every copy of its writing end is
    // closed, so each child drops its own copy before it says it is ready.
    void Wait()
    {
        ::close(FReady[0]);
        ::close(FGo[1]);
        const char ready = 'r';
        while (::write(FReady[1], &ready, 1) < 0 && errno == EINTR) { }
        ::close(FReady[1]);
        char c;
        while (::read(FGo[0], &c, 1) < 0 && errno == EINTR) { }
        ::close(FGo[0]);
    }

    // In the parent, once the children are forked: false when fewer than
    // count of them became ready.
    bool Release(int count)
    {
        ::close(FReady[1]);
        FReady[1] = -1;
        ::close(FGo[0]);
        FGo[0] = -1;
        int ready = 0;
        char c;
        while (ready < count) {
            const ssize_t n = ::read(FReady[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            ++ready;
        }
        ::close(FGo[1]);
        FGo[1] = -1;
        return ready == count;
    }

private:
    bool FValid = false;
    int FReady[2] = { -1, -1 };
    int FGo[2] = { -1, -1 };
};

// A child that waits at the barrier, then closes its window once, writing
// "begin" before the save and "times <start> <end>" after it on stderr.
std::function<void()> CloseAtBarrier(Barrier &barrier, TfrmMount &form)
{
    return [&barrier, &form] {
        barrier.Wait();
        std::fprintf(stderr, "begin\n");
        std::fflush(stderr);
        const qint64 start = MonotonicNanos();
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

unsigned ChooseSeed()
{
    bool given = false;
    const unsigned seed = qEnvironmentVariable("MOUNT_CRASH_SEED").toUInt(&given);
    return given ? seed : std::random_device()();
}

// The median time of a few saves, in microseconds; the window is left
// holding set A, and so is the key.
qint64 MeasureSave(TfrmMount &form)
{
    std::vector<qint64> micros;
    for (int i = 0; i < 7; ++i) {
        Apply(form, *Sets[i % 2]);
        QElapsedTimer timer;
        timer.start();
        Save(form);
        micros.push_back(timer.nsecsElapsed() / 1000);
    }
    std::sort(micros.begin(), micros.end());
    return std::max<qint64>(micros[micros.size() / 2], 100);
}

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
    void killedSaveLeavesOneWholeSet();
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

void tst_MountCrash::killedSaveLeavesOneWholeSet()
{
    auto form = MountFixture::Created();
    Apply(*form, SetA);
    Save(*form);
    const qint64 saveMicros = MeasureSave(*form);
    QCOMPARE(NextStart(), SetA);
    QVERIFY(!QFileInfo::exists(JournalPath()));

    const unsigned seed = ChooseSeed();
    qInfo("seed %u (MOUNT_CRASH_SEED repeats it), one save takes %lld us", seed,
        static_cast<long long>(saveMicros));
    std::mt19937 random(seed);
    // Kill points spread over about two saves, wherever the child is.
    std::uniform_int_distribution<qint64> delay(0, 2 * saveMicros);

    Children children;
    int kills = 0, inside = 0, holding = 0; // holding: the set the key holds
    QElapsedTimer budget;
    budget.start();
    while (kills < 300 && budget.elapsed() < 20000) {
        // The child saves the other set first, so that every save changes the key.
        const int first = 1 - holding;
        TfrmMount *saver = form.get();
        const pid_t pid = children.Fork([saver, first] {
            for (int n = first;; n = 1 - n) {
                Apply(*saver, *Sets[n]);
                Save(*saver);
            }
        });
        QVERIFY(pid > 0);
        ::usleep(useconds_t(delay(random)));
        ::kill(pid, SIGKILL);
        const int status = children.Wait(pid);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
            ("the saving instance ended before it was killed: " + DescribeStatus(status))
                .constData());
        ++kills;
        // Before anything touches the hive: a journal means the kill cut a save short.
        const bool cut = QFileInfo::exists(JournalPath());
        if (cut)
            ++inside;
        const QString before = HiveListing();

        const Settings loaded = NextStart();
        holding = WhichSet(loaded);
        QVERIFY2(holding >= 0,
            qPrintable(QStringLiteral("kill %1 (%2 a save), hive before the start: [%3]; the "
                                      "start loaded %4")
                           .arg(kills)
                           .arg(cut ? "inside" : "outside")
                           .arg(before, Describe(loaded))));
        QVERIFY2(!QFileInfo::exists(JournalPath()), "the start left the cut save's journal");
        QCOMPARE(StoredValueCount(), 10);
        QVERIFY(fixture.Reports.isEmpty());
    }
    qInfo("%d kills in %lld ms, %d of them inside a save", kills,
        static_cast<long long>(budget.elapsed()), inside);
    QVERIFY2(kills >= 50, "too few kills within the time budget");
    // A floor with room for a loaded machine, where forks start late.
    QVERIFY2(inside * 4 >= kills, "fewer than a quarter of the kills landed inside a save");
}

void tst_MountCrash::twoInstancesClosingAtOnce()
{
    auto a = MountFixture::Created();
    Apply(*a, SetA);
    auto b = MountFixture::Created();
    Apply(*b, SetB);
    auto c = MountFixture::Created();
    Apply(*c, SetC);

    Children children;
    int trials = 0, overlapping = 0, endedA = 0;
    QElapsedTimer budget;
    budget.start();
    while (trials < 200 && budget.elapsed() < 15000) {
        Save(*c);
        Barrier barrier;
        QVERIFY(barrier.Valid());
        int outA = -1, outB = -1;
        const pid_t pidA = children.Fork(CloseAtBarrier(barrier, *a), &outA);
        QVERIFY(pidA > 0);
        const pid_t pidB = children.Fork(CloseAtBarrier(barrier, *b), &outB);
        QVERIFY(pidB > 0);
        QVERIFY2(barrier.Release(2), "an instance never reached the barrier");
        const QByteArray outputA = ReadAllAndClose(outA);
        const QByteArray outputB = ReadAllAndClose(outB);
        const int statusA = children.Wait(pidA);
        const int statusB = children.Wait(pidB);
        ++trials;
        QVERIFY2(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0,
            ("instance A: " + DescribeStatus(statusA) + "\n" + outputA).constData());
        QVERIFY2(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0,
            ("instance B: " + DescribeStatus(statusB) + "\n" + outputB).constData());

        const Settings loaded = NextStart();
        const int set = WhichSet(loaded);
        QVERIFY2(set >= 0,
            qPrintable(QStringLiteral("trial %1: the start loaded %2; instance A: %3; instance "
                                      "B: %4")
                           .arg(trials)
                           .arg(Describe(loaded), QString::fromLatin1(outputA),
                               QString::fromLatin1(outputB))));
        QCOMPARE(StoredValueCount(), 10);
        QVERIFY(!QFileInfo::exists(JournalPath()));
        QVERIFY(fixture.Reports.isEmpty());
        if (set == 0)
            ++endedA;

        qint64 startA = 0, endA = 0, startB = 0, endB = 0;
        QVERIFY(SaveTimes(outputA, &startA, &endA));
        QVERIFY(SaveTimes(outputB, &startB, &endB));
        if (std::max(startA, startB) < std::min(endA, endB))
            ++overlapping;
    }
    qInfo("%d trials in %lld ms: both closes ran at the same time in %d, set A was left in %d",
        trials, static_cast<long long>(budget.elapsed()), overlapping, endedA);
    QVERIFY2(trials >= 50, "too few trials within the time budget");
    // Otherwise the barrier let them go one after the other, and nothing was tried.
    QVERIFY2(overlapping * 4 >= trials, "the two closes seldom ran at the same time");
}

void tst_MountCrash::oneInstanceKilledWhileAnotherCloses()
{
    auto killed = MountFixture::Created();
    Apply(*killed, SetA);
    auto survivor = MountFixture::Created();
    Apply(*survivor, SetB);
    auto c = MountFixture::Created();
    Apply(*c, SetC);
    Save(*c);
    const qint64 saveMicros = MeasureSave(*c);

    const unsigned seed = ChooseSeed();
    qInfo("seed %u (MOUNT_CRASH_SEED repeats it), one save takes %lld us", seed,
        static_cast<long long>(saveMicros));
    std::mt19937 random(seed);
    std::uniform_int_distribution<qint64> delay(0, 2 * saveMicros);

    Children children;
    int trials = 0, killedInside = 0, leftJournal = 0;
    QElapsedTimer budget;
    budget.start();
    while (trials < 200 && budget.elapsed() < 15000) {
        Apply(*c, SetC);
        Save(*c);
        Barrier barrier;
        QVERIFY(barrier.Valid());
        int outK = -1, outS = -1;
        const pid_t pidK = children.Fork(CloseAtBarrier(barrier, *killed), &outK);
        QVERIFY(pidK > 0);
        const pid_t pidS = children.Fork(CloseAtBarrier(barrier, *survivor), &outS);
        QVERIFY(pidS > 0);
        QVERIFY2(barrier.Release(2), "an instance never reached the barrier");
        ::usleep(useconds_t(delay(random)));
        ::kill(pidK, SIGKILL);
        const QByteArray outputK = ReadAllAndClose(outK);
        const QByteArray outputS = ReadAllAndClose(outS);
        const int statusK = children.Wait(pidK);
        const int statusS = children.Wait(pidS);
        ++trials;
        QVERIFY2(WIFEXITED(statusS) && WEXITSTATUS(statusS) == 0,
            ("the instance that was not killed: " + DescribeStatus(statusS) + "\n" + outputS)
                .constData());
        const bool wasKilled = WIFSIGNALED(statusK) && WTERMSIG(statusK) == SIGKILL;
        QVERIFY2(wasKilled || (WIFEXITED(statusK) && WEXITSTATUS(statusK) == 0),
            ("the killed instance: " + DescribeStatus(statusK) + "\n" + outputK).constData());
        qint64 start = 0, end = 0;
        if (wasKilled && outputK.contains("begin\n") && !SaveTimes(outputK, &start, &end))
            ++killedInside;
        if (QFileInfo::exists(JournalPath()))
            ++leftJournal;
        const QString before = HiveListing();

        const Settings loaded = NextStart();
        QVERIFY2(WhichSet(loaded) >= 0,
            qPrintable(QStringLiteral("trial %1 (%2), hive before the start: [%3]; the start "
                                      "loaded %4")
                           .arg(trials)
                           .arg(wasKilled ? "killed" : "not killed")
                           .arg(before, Describe(loaded))));
        QCOMPARE(StoredValueCount(), 10);
        QVERIFY(!QFileInfo::exists(JournalPath()));
        QVERIFY(fixture.Reports.isEmpty());
    }
    qInfo("%d trials in %lld ms: killed inside its close in %d, a journal left for the next "
          "start in %d",
        trials, static_cast<long long>(budget.elapsed()), killedInside, leftJournal);
    QVERIFY2(trials >= 50, "too few trials within the time budget");
    QVERIFY2(killedInside * 8 >= trials, "the kills seldom landed inside a close");
}

// A start while another instance keeps closing loads the key from before a
// save or from after it: never a key half replaced, never none.
void tst_MountCrash::startWhileAnotherInstanceCloses()
{
    auto form = MountFixture::Created();
    Apply(*form, SetA);
    Save(*form);

    Children children;
    TfrmMount *saver = form.get();
    const pid_t pid = children.Fork([saver] {
        for (int n = 1;; n = 1 - n) {
            Apply(*saver, *Sets[n]);
            Save(*saver);
        }
    });
    QVERIFY(pid > 0);
    int starts = 0, loadedA = 0, loadedB = 0;
    QElapsedTimer budget;
    budget.start();
    while (starts < 300 && budget.elapsed() < 5000) {
        auto started = MountFixture::Created();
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
    ::kill(pid, SIGKILL);
    const int status = children.Wait(pid);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
        ("the saving instance ended by itself: " + DescribeStatus(status)).constData());
    qInfo("%d starts in %lld ms: %d loaded set A, %d set B", starts,
        static_cast<long long>(budget.elapsed()), loadedA, loadedB);
    QVERIFY2(starts >= 50, "too few starts within the time budget");
    // Both sets seen: the starts ran while the key kept changing.
    QVERIFY(loadedA > 0 && loadedB > 0);
    // And the start after the saver was killed finds one whole set too.
    QVERIFY(WhichSet(NextStart()) >= 0);
    QCOMPARE(StoredValueCount(), 10);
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
