// Every state that the window's save and start leave on disk when they are
// cut short, one at a time and the same on any machine: the close (or the
// start) runs in a child that dies just before its k-th file-system call, for
// every k, and the next start must load one whole set, the one from before
// that run or the one it was writing, turning from the first to the second at
// most once along the steps. A recovery cut short is redone by the start
// after it, to the same end as a recovery that ran whole.

#include "ForkingUnderAsan.h"
#include "MountFixture.h"
#include "StepCut.h"
#include "TestReport.h"
#include "UnprivilegedChild.h"
#include "ValueSets.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

private:
    QString Lay(Ground ground, int before);
    ChildResult RunPath(int saved, long at, bool unprivileged);
    Observation NextStartWith(TfrmMount &fresh);
    QString Observe(bool unprivileged, Observation *o);
    QString CutRun(Ground ground, int before, int saved, long at, long steps, bool unprivileged);

    MountFixture fixture;
    // Windows holding set A and set B, whose close is the save.
    std::unique_ptr<TfrmMount> FSavers[2];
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

QTEST_MAIN(tst_MountStepCuts)
#include "tst_mount_stepcuts.moc"
