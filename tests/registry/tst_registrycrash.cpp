// A writer killed at any moment leaves every values file whole: the old one or
// the new one, never a torn one.

#include "TRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <random>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString SettingsKey = QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna\\Mount");

const QStringList Names = {
    QStringLiteral("MountType"),
    QStringLiteral("OpFreq"),
    QStringLiteral("Latitude"),
    QStringLiteral("Longitude"),
    QStringLiteral("Azimuth"),
    QStringLiteral("Elevation"),
    QStringLiteral("ElevationMaximum"),
    QStringLiteral("ElevationMinimum"),
    QStringLiteral("NoFlyStop"),
    QStringLiteral("NoFlyStart"),
};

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

// The file that a save of each round leaves, line by line.
QList<QList<QByteArray>> SavedLines()
{
    QList<QList<QByteArray>> rounds;
    for (int round = 0; round < Rounds; ++round) {
        QByteArray data(4, '\0');
        data[0] = char(round);
        QList<QByteArray> lines { FormatValueLine(TRegValue { Names[0], REG_DWORD, data }) };
        for (int i = 1; i < Names.size(); ++i) {
            const double value = FloatOf(round, i);
            lines.append(FormatValueLine(TRegValue {
                Names[i], REG_BINARY, QByteArray(reinterpret_cast<const char *>(&value), 8) }));
        }
        rounds.append(lines);
    }
    return rounds;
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
    const auto saved = SavedLines();

    // Kill points spread over about two whole saves, whatever this disk's speed.
    QElapsedTimer timer;
    timer.start();
    Save(0);
    const qint64 saveMicros = qMax<qint64>(timer.nsecsElapsed() / 1000, 200);

    const unsigned seed = std::random_device()();
    qInfo("seed %u, one save takes %lld us", seed, static_cast<long long>(saveMicros));
    std::mt19937 random(seed);
    std::uniform_int_distribution<qint64> delay(0, 2 * saveMicros + 500);

    int kills = 0, partial = 0, withTemp = 0;
    QElapsedTimer budget;
    budget.start();
    while (kills < 200 && budget.elapsed() < 12000) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            try {
                for (int n = 0;; ++n)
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

        // Every values file in the hive is one that a save left complete
        // after one of its writes: the first lines of one round, in the order
        // of the save. No write leaves an empty file, so an empty one is torn.
        QDirIterator it(
            hive, { QStringLiteral("values.reg") }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(bytes.endsWith('\n'), qPrintable(QStringLiteral("torn: ") + path));
            const TRegValueFile parsed = TRegValueFile::Parse(bytes);
            QVERIFY(parsed.Lines().size() <= Names.size());
            const int round = parsed.Lines()[0].Value ? parsed.Lines()[0].Value->Data[0] : -1;
            QVERIFY2(round >= 0 && round < Rounds, parsed.Lines()[0].Text.constData());
            for (qsizetype i = 0; i < parsed.Lines().size(); ++i) {
                const TRegValueFile::Line &line = parsed.Lines()[i];
                QVERIFY2(line.Value.has_value(), line.Text.constData());
                QCOMPARE(line.Text, saved[round][i]);
            }
            if (parsed.Lines().size() < Names.size())
                ++partial;
        }
        // At most the one temporary file of the key: a killed writer's leftover
        // is taken over, never added to.
        QStringList extra = QDir(keyDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        extra.removeAll(QStringLiteral("values.reg"));
        QVERIFY2(extra.size() <= 1, qPrintable(extra.join(u' ')));
        if (!extra.isEmpty())
            ++withTemp;
        QVERIFY(QDir(hive).exists(QStringLiteral("SOFTWARE/Talpix Net/Antenna")));
    }
    qInfo(
        "%d kills, %d left a key part-written, %d left a temporary file", kills, partial, withTemp);
    QVERIFY2(kills >= 50, "too few kills within the time budget");
    // Proof that the kills did land inside saves, not only between them.
    QVERIFY(partial > 0);

    // The next save completes over whatever the last kill left.
    Save(1);
    QCOMPARE(QDir(keyDir).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("values.reg") });
    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, false));
    QCOMPARE(reg.ReadInteger(QStringLiteral("MountType")), 1);
    QCOMPARE(reg.ReadFloat(QStringLiteral("NoFlyStart")), FloatOf(1, 9));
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
