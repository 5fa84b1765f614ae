// A save killed at any moment leaves the key it was replacing or the key it
// was writing, whole: never a mixture, never a loss.

#include "SettingsKey.h"
#include "TRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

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

void tst_RegistryCrash::killedWriterLeavesWholeFiles()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    const QString hive = TRegistry::HiveRoot();
    const QString keyDir = hive + QStringLiteral("/SOFTWARE/Talpix Net/Antenna/Mount");

    // Kill points spread over about two whole saves, whatever this disk's speed.
    QElapsedTimer timer;
    timer.start();
    Save(0);
    const qint64 saveMicros = qMax<qint64>(timer.nsecsElapsed() / 1000, 200);

    const unsigned seed = std::random_device()();
    qInfo("seed %u, one save takes %lld us", seed, static_cast<long long>(saveMicros));
    std::mt19937 random(seed);
    std::uniform_int_distribution<qint64> delay(0, 2 * saveMicros + 500);

    int kills = 0, inside = 0;
    int previous = 0;
    QElapsedTimer budget;
    budget.start();
    while (kills < 200 && budget.elapsed() < 12000) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            try {
                for (int n = previous + 1;; ++n)
                    Save(n % Rounds);
            } catch (...) {
                ::_exit(3); // a save that raises is a failure of its own
            }
        }
        ::usleep(useconds_t(delay(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
            "the writer ended before it was killed");
        ++kills;
        // A journal left behind: the kill cut a save short.
        if (QFileInfo::exists(hive + QStringLiteral("/%journal")))
            ++inside;

        // The next access finds one whole round: the one before the cut
        // save or the one it was writing, never a mixture, never nothing.
        QString detail;
        const int round = StoredRound(&detail);
        QVERIFY2(round >= 0, qPrintable(QStringLiteral("kill %1: %2").arg(kills).arg(detail)));
        previous = round;
        QVERIFY(!QFileInfo::exists(hive + QStringLiteral("/%journal")));
        QVERIFY(QDir(hive).exists(QStringLiteral("SOFTWARE/Talpix Net/Antenna")));
    }
    qInfo("%d kills, %d of them inside a save", kills, inside);
    QVERIFY2(kills >= 50, "too few kills within the time budget");
    // A floor with room for a loaded machine, where forks start late.
    QVERIFY2(inside * 4 >= kills, "the kills seldom landed inside saves");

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
