// A save killed at any step leaves the key it was replacing or the key it
// was writing, whole: never a mixture, never a loss.

#include "SettingsKey.h"
#include "StepCut.h"
#include "TRegistry.h"
#include "TestReport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TestSupport::SettingsKey;
const QStringList &Names = TestSupport::SettingsNames;

constexpr int Rounds = 3; // distinct sets of values the writer cycles through

double FloatOf(int round, int index)
{
    return 1000.0 * round + 10.5 * index + 0.125;
}

// The close's save: delete the key, create it, write the ten values.
void Save(int round)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    reg.DeleteKey(SettingsKey);
    reg.OpenKey(SettingsKey, true);
    reg.WriteInteger(Names[0], round);
    for (int i = 1; i < Names.size(); ++i)
        reg.WriteFloat(Names[i], FloatOf(round, i));
    reg.CloseKey();
}

// The round whose ten values the key holds, all of them and nothing else;
// -1 when it holds no key, -2 when it holds anything but one whole round.
int StoredRound(QString *detail)
{
    TRegistry reg;
    if (!reg.KeyExists(SettingsKey))
        return -1;
    if (!reg.OpenKey(SettingsKey, false))
        return -2;
    try {
        const int round = reg.ReadInteger(Names[0]);
        if (round < 0 || round >= Rounds)
            return -2;
        for (int i = 1; i < Names.size(); ++i) {
            const double value = reg.ReadFloat(Names[i]);
            if (value != FloatOf(round, i)) {
                *detail
                    = QStringLiteral("%1 of round %2 holds %3").arg(Names[i]).arg(round).arg(value);
                return -2;
            }
        }
        return round;
    } catch (const Exception &e) {
        *detail = e.Message();
        return -2;
    }
}

} // namespace

class tst_RegistryCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedWriterLeavesWholeFiles();
    void concurrentWritersLoseNothing();
};

// The writer kills itself just before one step of its save, at each step in
// turn, over whatever the kill before left: every kill lands inside a save.
void tst_RegistryCrash::killedWriterLeavesWholeFiles()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    const QString hive = TRegistry::HiveRoot();
    const QString keyDir = hive + QStringLiteral("/SOFTWARE/Talpix Net/Antenna/Mount");

    Save(0);
    long steps = 0;
    {
        // Counted here, where no cut is armed.
        Cut::Begin();
        Save(1);
        Cut::End();
        steps = long(Cut::Steps().size());
    }
    QVERIFY(steps > 0);

    constexpr int Wanted = 200; // kills inside a save
    constexpr qint64 CapMs = 60000; // room for a sanitizer build on two busy cores
    int kills = 0, leftOpen = 0, ranToEnd = 0;
    int previous = 1;
    QElapsedTimer clock;
    clock.start();
    for (long trial = 0; kills < Wanted && clock.elapsed() < CapMs; ++trial) {
        const long at = trial % steps + 1;
        const int round = (previous + 1) % Rounds;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            try {
                Cut::Plan plan;
                plan.At = at;
                plan.How = Cut::Action::Kill;
                Cut::Arm(plan);
                Cut::Begin();
                Save(round);
                Cut::End();
            } catch (...) {
                ::_exit(3); // a save that raises is a failure of its own
            }
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        // A save over what an earlier kill left may make fewer steps, and end.
        const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        QVERIFY2(ended || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL),
            qPrintable(QStringLiteral("the writer cut at step %1 ended with status %2")
                           .arg(at)
                           .arg(status)));
        if (ended) {
            ++ranToEnd;
        } else {
            ++kills;
            // A journal left behind: the kill cut the change short.
            if (QFileInfo::exists(hive + QStringLiteral("/%journal")))
                ++leftOpen;
        }

        // The next access finds one whole round: the one before the cut
        // save or the one it was writing, never a mixture, never nothing.
        QString detail;
        const int stored = StoredRound(&detail);
        QVERIFY2(stored == previous || stored == round,
            qPrintable(QStringLiteral("cut at step %1 of a save of round %2 over round %3: %4 "
                                      "(%5)")
                           .arg(at)
                           .arg(round)
                           .arg(previous)
                           .arg(stored)
                           .arg(detail)));
        QVERIFY2(!ended || stored == round, "a save that ran to its end was lost");
        previous = stored;
        QVERIFY(!QFileInfo::exists(hive + QStringLiteral("/%journal")));
        QVERIFY(QDir(hive).exists(QStringLiteral("SOFTWARE/Talpix Net/Antenna")));
    }
    TestSupport::Report(
        QStringLiteral("tst_registrycrash killedWriterLeavesWholeFiles: %1 kills inside a save "
                       "in %2 ms, at each of its %3 steps in turn over what the kill before "
                       "left; %4 left a change open; %5 saves ran to their end")
            .arg(kills)
            .arg(clock.elapsed())
            .arg(steps)
            .arg(leftOpen)
            .arg(ranToEnd));
    QVERIFY2(kills >= Wanted,
        qPrintable(QStringLiteral("%1 kills inside a save of the %2 wanted: the time cap of %3 "
                                  "s ended the test")
                       .arg(kills)
                       .arg(Wanted)
                       .arg(CapMs / 1000)));

    // The next save completes over whatever the last kill left.
    Save(1);
    QCOMPARE(QDir(keyDir).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("values.reg") });
    QString detail;
    QCOMPARE(StoredRound(&detail), 1);
}

// Two processes writing into one key at once: each rewrite happens under the
// temporary file's lock, so neither undoes the other's values.
void tst_RegistryCrash::concurrentWritersLoseNothing()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    {
        TRegistry reg;
        QVERIFY(reg.OpenKey(SettingsKey, true));
    }

    constexpr int PerWriter = 60;
    std::fflush(nullptr);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        QVERIFY(writers[w] >= 0);
        if (writers[w] == 0) {
            try {
                TRegistry reg;
                if (!reg.OpenKey(SettingsKey, false))
                    ::_exit(2);
                for (int i = 0; i < PerWriter; ++i)
                    reg.WriteInteger(QStringLiteral("W%1_%2").arg(w).arg(i), i);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
    }
    for (const pid_t pid : writers) {
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, false));
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < PerWriter; ++i)
            QCOMPARE(reg.ReadInteger(QStringLiteral("W%1_%2").arg(w).arg(i)), i);
    }
    const QString keyDir
        = TRegistry::HiveRoot() + QStringLiteral("/SOFTWARE/Talpix Net/Antenna/Mount");
    QCOMPARE(QDir(keyDir).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("values.reg") });
}

QTEST_GUILESS_MAIN(tst_RegistryCrash)
#include "tst_registrycrash.moc"
