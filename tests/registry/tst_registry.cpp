// The registry accessor on a hive in a temporary directory of its own.

#include "TRegistry.h"
#include "UnprivilegedChild.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The settings key path that saveSequence, createRefused and several other tests act on. The
// leading backslash makes it absolute, so it resolves from the hive root whichever key is current,
// as absoluteAndRelativePaths shows for any path.
const QString SettingsKey = QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna\\Mount");

// Builds expected raw bytes from spaced hex text. It drops the spaces and then decodes, so "fe ff
// ff ff" becomes four bytes in that order. The rows can then list the bytes in the same
// least-significant-first order the values file uses.
QByteArray Hex(const char *spaced)
{
    return QByteArray::fromHex(QByteArray(spaced).replace(' ', ""));
}

// The message of the ERegistryException that f raises, or an empty string.
template<typename F> QString RaisedMessage(F &&f)
{
    // Runs f and catches only ERegistryException, so any other exception escapes and fails the
    // test. An empty result means f returned without raising. That is why the success rows compare
    // against QString() and the failure rows against the exact message.
    try {
        f();
    } catch (const ERegistryException &e) {
        return e.Message();
    }
    return QString();
}

// An unreadable or missing file yields an empty array, as an empty file does. A comparison against
// expected content then fails instead of the test crashing.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Truncates before writing. The result is true only when every byte was written, so a short write
// fails the QVERIFY around it.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// Uses lstat, so a link reports its own mode, not its target's. The mask keeps the permission bits
// plus setuid, setgid and sticky, and drops the file type, so a key directory compares as 0700. A
// missing path gives -1, which can never equal an expected mode.
int Mode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Plain chmod follows links. The result is only whether the call succeeded.
bool Chmod(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Every path below dir, relative to it, sorted.
QStringList Tree(const QString &dir)
{
    // Hidden and System are included so that dot-files, fifos and dangling links left behind by
    // the store would show up in the comparisons. Paths are made relative to dir and sorted, so
    // the expected lists do not depend on the order in which directories are read.
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // endsWith drops the lock file at any depth, and also any other path that happens to end
        // in that name.
        const QString path = QDir(dir).relativeFilePath(it.next());
        // The hive's lock file, made by the first change: the store's own.
        if (!path.endsWith(QLatin1String(TRegistry::LockFileName)))
            paths.append(path);
    }
    paths.sort();
    return paths;
}

// Everything writable again, so that an ordinary user can remove the tree.
void Unlock(const QString &dir)
{
    // The top directory is opened up first so the iterator can list it. Each entry is then reset
    // as the iterator returns it: directories 0700, files 0600. NoSymLinks keeps links from being
    // followed, so targets outside the tree, as in deleteKeyKeepsSymlinkTargets, are never
    // touched.
    Chmod(dir, 0700);
    QDirIterator it(dir,
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        Chmod(path, QFileInfo(path).isDir() ? 0700 : 0600);
    }
}

} // namespace

class tst_Registry : public QObject
{
    Q_OBJECT

private:
    // A fresh temporary home for each test, made in init and removed in cleanup, so no test sees
    // another test's hive.
    std::unique_ptr<QTemporaryDir> FHome;
    // HOME as it was when the run started. init points HOME into the temporary home, and cleanup
    // puts this value back after each test.
    QByteArray FSavedHome;

    // A key's directory, "A/B" below the hive root.
    QString KeyDir(const QString &relative) const
    {
        // relative uses '/' between levels and names the directory exactly as the test gives it,
        // with no key-name encoding. An empty relative yields the hive root with a trailing slash,
        // which readWithoutCurrentKey uses to reach the root key's own values file.
        return TRegistry::HiveRoot() + u'/' + relative;
    }
    QString ValuesPath(const QString &relative) const
    {
        // The values-file name is written out here and must match the store's. The Tree
        // comparisons and keyNameEncoding expect this same name.
        return KeyDir(relative) + QStringLiteral("/values.reg");
    }
    void PutValuesFile(const QString &relative, const QByteArray &bytes)
    {
        // Builds the key and its values file behind the store's back. mkpath gives umask modes,
        // not the store's. A failing QVERIFY here returns only from this helper: the test is
        // marked failed, but its body goes on.
        QVERIFY(QDir().mkpath(KeyDir(relative)));
        QVERIFY(WriteFile(ValuesPath(relative), bytes));
    }
    // Hands the whole temporary home to the unprivileged user.
    void HandOver()
    {
        // An empty string means the home was made reachable; otherwise it holds the reason. Tests
        // call this before their own chmod calls, so the modes they set last are the ones the
        // unprivileged child meets.
        const QString problem = TestSupport::MakeReachable(FHome->path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

private slots:
    // QTest runs init before and cleanup after every test function below. initTestCase and
    // cleanupTestCase run once around the whole run.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void createDefaults();
    void setRootKey();
    void hiveRoot_data();
    void hiveRoot();

    void byteLayouts_data();
    void byteLayouts();
    void saveSequence();
    void readRules_data();
    void readRules();
    void floatsComeBackBitExact_data();
    void floatsComeBackBitExact();
    void readWithoutCurrentKey();
    void writeWithoutCurrentKey_data();
    void writeWithoutCurrentKey();
    void writeUnwritableName();
    void writeReplacesInPlace();
    void writeKeepsHandEdits();
    void staleTempFile();
    void unusableValuesFile_data();
    void unusableValuesFile();
    void createdModes();

    void openKeyCreatesMissingParents();
    void openKeyWithoutCreate();
    void absoluteAndRelativePaths_data();
    void absoluteAndRelativePaths();
    void refusedPaths_data();
    void refusedPaths();
    void keyNameEncoding_data();
    void keyNameEncoding();
    void keyExistsLeavesCurrentKey();
    void deleteKeyRemovesEverything();
    void deleteKeyAbsentOrRoot_data();
    void deleteKeyAbsentOrRoot();
    void deleteKeyLeavesCurrentKey();
    void deleteCurrentKey();
    void deleteKeyKeepsSymlinkTargets();
    void damagedJournal_data();
    void damagedJournal();
    void journalOfAMoveUndone();

    void readableButNotWritable_data();
    void readableButNotWritable();
    void refusingReading_data();
    void refusingReading();
    void subkeyCannotBeDeleted();
    void writeRefused_data();
    void writeRefused();
    void createRefused();
};

void tst_Registry::initTestCase()
{
    // Only HOME is saved. XDG_CONFIG_HOME is not restored but unset once all tests have run.
    FSavedHome = qgetenv("HOME");
}

void tst_Registry::init()
{
    // XDG_CONFIG_HOME points into the fresh home, so HiveRoot() resolves to
    // <home>/config/registry/HKEY_CURRENT_USER, following the hiveRoot rows. The config folder
    // itself is not created, which lets createDefaults and openKeyWithoutCreate check that nothing
    // appears.
    FHome = std::make_unique<QTemporaryDir>();
    QVERIFY(FHome->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FHome->path() + QStringLiteral("/config")));
    // HOME is moved too, so the hiveRoot rows that fall back to HOME/.config also land inside the
    // temporary home.
    qputenv("HOME", QFile::encodeName(FHome->path()));
}

void tst_Registry::cleanup()
{
    // Tests leave directories at 0500, 0300 or 0000. Unlock must run before reset, or the
    // temporary home's removal could not enter or empty them.
    Unlock(FHome->path());
    FHome.reset();
    // XDG_CONFIG_HOME needs no restoring here, even after hiveRoot unset it, because the next init
    // sets it again.
    qputenv("HOME", FSavedHome);
}

void tst_Registry::cleanupTestCase()
{
    qunsetenv("XDG_CONFIG_HOME");
}

void tst_Registry::createDefaults()
{
    // A bare constructor must not create the hive or any folder on the way to it.
    TRegistry reg;
    QCOMPARE(reg.RootKey(), HKEY_CURRENT_USER);
    QCOMPARE(reg.Access(), 0xF003Fu);
    QCOMPARE(reg.LazyWrite(), false); // closes are durable
    QCOMPARE(reg.HasCurrentKey(), false);
    QCOMPARE(reg.CurrentPath(), QString());
    QVERIFY2(
        !QFileInfo::exists(FHome->path() + QStringLiteral("/config")), "creating touches nothing");
}

void tst_Registry::setRootKey()
{
    // Setting the root the registry already has keeps the open key. Switching to another root,
    // further down, drops it.
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\A"), true));
    reg.SetRootKey(HKEY_CURRENT_USER);
    QVERIFY(reg.HasCurrentKey());
    QCOMPARE(reg.CurrentPath(), QStringLiteral("A"));

    // HKEY_LOCAL_MACHINE has a hive of its own at HivePath(HKEY_LOCAL_MACHINE), so a key made
    // there must not appear in the current user's hive, and A must not be visible from it.
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    QCOMPARE(reg.RootKey(), HKEY_LOCAL_MACHINE);
    QVERIFY(!reg.HasCurrentKey());
    QVERIFY(!reg.KeyExists(QStringLiteral("\\A")));
    QVERIFY(reg.OpenKey(QStringLiteral("\\B"), true));
    QVERIFY(QFileInfo(TRegistry::HivePath(HKEY_LOCAL_MACHINE) + QStringLiteral("/B")).isDir());
    QVERIFY(!QFileInfo::exists(KeyDir(QStringLiteral("B"))));

    // A root handle that is neither of the two: opening fails even with creation, and B, which
    // exists in the machine hive, is not found.
    reg.SetRootKey(HKEY(0x1234));
    QVERIFY(!reg.OpenKey(QStringLiteral("\\C"), true));
    QVERIFY(!reg.KeyExists(QStringLiteral("\\B")));
}

void tst_Registry::hiveRoot_data()
{
    // A null array stands for an unset variable and an empty array for one set to the empty
    // string, so the "unset" and "empty" rows test different environments.
    QTest::addColumn<QByteArray>("xdg"); // null: unset
    QTest::addColumn<QString>("expected");

    QTest::newRow("XDG_CONFIG_HOME set")
        << QByteArray("/srv/cfg") << "/srv/cfg/registry/HKEY_CURRENT_USER";
    // @HOME@ is replaced in the test body with the temporary home, which is known only once init
    // has run.
    QTest::newRow("unset") << QByteArray() << "@HOME@/.config/registry/HKEY_CURRENT_USER";
    QTest::newRow("empty") << QByteArray("") << "@HOME@/.config/registry/HKEY_CURRENT_USER";
    QTest::newRow("relative, which the standard says to ignore")
        << QByteArray("cfg") << "@HOME@/.config/registry/HKEY_CURRENT_USER";
}

void tst_Registry::hiveRoot()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);

    if (xdg.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", xdg);
    // replace edits expected in place before the comparison.
    QCOMPARE(TRegistry::HiveRoot(), expected.replace(QStringLiteral("@HOME@"), FHome->path()));
}

void tst_Registry::byteLayouts_data()
{
    // isFloat picks WriteFloat, stored as a hex: line of 8 bytes, or WriteInteger, stored as a
    // dword: line of 4. The integer rows carry their value as a double and are cast back with
    // int().
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("Azimuth 180.0")
        << "Azimuth" << true << 180.0 << QByteArray(R"("Azimuth"=hex:00,00,00,00,00,80,66,40)")
        << Hex("00 00 00 00 00 80 66 40");
    QTest::newRow("OpFreq 1420.0")
        << "OpFreq" << true << 1420.0 << QByteArray(R"("OpFreq"=hex:00,00,00,00,00,30,96,40)")
        << Hex("00 00 00 00 00 30 96 40");
    QTest::newRow("Latitude -12.345")
        << "Latitude" << true << -12.345 << QByteArray(R"("Latitude"=hex:71,3d,0a,d7,a3,b0,28,c0)")
        << Hex("71 3d 0a d7 a3 b0 28 c0");
    QTest::newRow("MountType mtAllSky")
        << "MountType" << false << 1.0 << QByteArray(R"("MountType"=dword:00000001)")
        << Hex("01 00 00 00");
    QTest::newRow("MountType ordinal 2")
        << "MountType" << false << 2.0 << QByteArray(R"("MountType"=dword:00000002)")
        << Hex("02 00 00 00");
    // A negative integer is stored as its 32-bit two's complement: -2 is written as fffffffe, and
    // its bytes run least significant first, fe ff ff ff.
    QTest::newRow("integer -2") << "N" << false << -2.0 << QByteArray(R"("N"=dword:fffffffe)")
                                << Hex("fe ff ff ff");
}

// What lands in the file: the exact line, and the bytes least significant first.
void tst_Registry::byteLayouts()
{
    QFETCH(QString, name);
    QFETCH(bool, isFloat);
    QFETCH(double, value);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, bytes);

    // The first write on a newly created key must produce a file holding exactly that one line
    // plus a newline.
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), true));
    if (isFloat)
        reg.WriteFloat(name, value);
    else
        reg.WriteInteger(name, int(value));

    const QByteArray file = ReadFile(ValuesPath(QStringLiteral("K")));
    QCOMPARE(file, line + '\n');
    // The file is parsed again with TRegValueFile, apart from the store's reader, to check the
    // stored kind and bytes. toHex(' ') makes a mismatch print readably.
    const TRegValueFile parsed = TRegValueFile::Parse(file);
    const auto stored = parsed.Find(name);
    QVERIFY(stored);
    QCOMPARE(stored->Kind, isFloat ? REG_BINARY : REG_DWORD);
    QCOMPARE(stored->Data.toHex(' '), bytes.toHex(' '));
    // Finally the value is read back through the store's own reader.
    if (isFloat)
        QCOMPARE(reg.ReadFloat(name), value);
    else
        QCOMPARE(reg.ReadInteger(name), int(value));
}

// The close's sequence over a key that held other things: afterwards exactly
// the ten values, in the order written.
void tst_Registry::saveSequence()
{
    // Before the replay, the key holds a stray value and a subkey with its own values, and the
    // parent holds a sibling value. Only the parent's file may survive the delete and recreate.
    PutValuesFile(
        QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"), "\"Stray\"=dword:00000009\n");
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount/Sub"), "\"X\"=hex:01\n");
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net/Antenna"), "\"Sibling\"=hex:02\n");

    TRegistry reg;
    // Sets the root the registry already has, as the close does; with no key open, this changes
    // nothing.
    reg.SetRootKey(HKEY_CURRENT_USER);
    // True because the key existed. Its stray value and its subkey Sub go with it.
    QVERIFY(reg.DeleteKey(SettingsKey));
    QVERIFY(reg.OpenKey(SettingsKey, true));
    reg.WriteInteger(QStringLiteral("MountType"), 1);
    reg.WriteFloat(QStringLiteral("OpFreq"), 1420.0);
    reg.WriteFloat(QStringLiteral("Latitude"), 0.5);
    reg.WriteFloat(QStringLiteral("Longitude"), -0.5);
    reg.WriteFloat(QStringLiteral("Azimuth"), 180.0);
    reg.WriteFloat(QStringLiteral("Elevation"), 2.0);
    reg.WriteFloat(QStringLiteral("ElevationMaximum"), 90.0);
    reg.WriteFloat(QStringLiteral("ElevationMinimum"), 0.0);
    reg.WriteFloat(QStringLiteral("NoFlyStop"), 185.0);
    reg.WriteFloat(QStringLiteral("NoFlyStart"), 180.0);
    reg.CloseKey();

    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"))),
        QByteArray("\"MountType\"=dword:00000001\n"
                   "\"OpFreq\"=hex:00,00,00,00,00,30,96,40\n"
                   "\"Latitude\"=hex:00,00,00,00,00,00,e0,3f\n"
                   "\"Longitude\"=hex:00,00,00,00,00,00,e0,bf\n"
                   "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n"
                   "\"Elevation\"=hex:00,00,00,00,00,00,00,40\n"
                   "\"ElevationMaximum\"=hex:00,00,00,00,00,80,56,40\n"
                   "\"ElevationMinimum\"=hex:00,00,00,00,00,00,00,00\n"
                   "\"NoFlyStop\"=hex:00,00,00,00,00,20,67,40\n"
                   "\"NoFlyStart\"=hex:00,00,00,00,00,80,66,40\n"));
    // Only values.reg is left: no Sub, no temporary file and no other leftover inside the
    // recreated key.
    QCOMPARE(Tree(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"))),
        QStringList { "values.reg" });
    // The original directory came from mkpath with umask modes, so the 0700 here shows that the
    // store's own create made the new one.
    QCOMPARE(Mode(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"))), 0700);
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("SOFTWARE/Talpix Net/Antenna"))),
        QByteArray("\"Sibling\"=hex:02\n"));
}

void tst_Registry::readRules_data()
{
    // Each row's line is placed between an "Other" dword and a "Last" line, so V has to be picked
    // out from among other values.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("asFloat");
    QTest::addColumn<double>("expected");
    QTest::addColumn<QString>("error");

    // A float is read only from REG_BINARY data of exactly 8 bytes. Data longer than 8 bytes, of
    // any kind, gives this message: 9 bytes of hex(7), or the 18 bytes of "abcdefgh". So do a
    // missing value, no values file, and a line that does not parse.
    const QString failed = QStringLiteral("Failed to get data for 'V'");
    // Data of 8 bytes or fewer that is the wrong kind or size gives this message instead: a dword,
    // 4 binary bytes, 8 bytes of hex(4), or the 6 bytes of "ab".
    const QString invalid = QStringLiteral("Invalid data type for 'V'");

    QTest::newRow("float: binary of 8 bytes")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66,40)") << true << 180.0 << QString();
    QTest::newRow("float: binary of 16 bytes")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66,40,00,00,00,00,00,80,66,40)") << true << 0.0
        << failed;
    QTest::newRow("float: binary of 9 bytes")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66,40,00)") << true << 0.0 << failed;
    QTest::newRow("float: binary of 4 bytes")
        << QByteArray(R"("V"=hex:00,00,80,3f)") << true << 0.0 << invalid;
    QTest::newRow("float: binary of 7 bytes")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66)") << true << 0.0 << invalid;
    QTest::newRow("float: empty binary") << QByteArray(R"("V"=hex:)") << true << 0.0 << invalid;
    QTest::newRow("float: dword") << QByteArray(R"("V"=dword:00000001)") << true << 0.0 << invalid;
    QTest::newRow("float: 8 bytes of another kind")
        << QByteArray(R"("V"=hex(4):00,00,00,00,00,80,66,40)") << true << 0.0 << invalid;
    QTest::newRow("float: 9 bytes of another kind")
        << QByteArray(R"("V"=hex(7):00,00,00,00,00,80,66,40,00)") << true << 0.0 << failed;
    QTest::newRow("float: short string (6 bytes)")
        << QByteArray(R"("V"="ab")") << true << 0.0 << invalid;
    QTest::newRow("float: long string (18 bytes)")
        << QByteArray(R"("V"="abcdefgh")") << true << 0.0 << failed;
    QTest::newRow("float: missing")
        << QByteArray(R"("W"=hex:00,00,00,00,00,80,66,40)") << true << 0.0 << failed;
    QTest::newRow("float: no values file") << QByteArray() << true << 0.0 << failed;
    QTest::newRow("float: unparseable line")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66,4)") << true << 0.0 << failed;
    QTest::newRow("float: truncated line") << QByteArray(R"("V"=he)") << true << 0.0 << failed;

    QTest::newRow("integer: dword 1")
        << QByteArray(R"("V"=dword:00000001)") << false << 1.0 << QString();
    QTest::newRow("integer: dword -1")
        << QByteArray(R"("V"=dword:ffffffff)") << false << -1.0 << QString();
    // Dword data is reinterpreted as signed 32-bit, so 80000000 reads as INT_MIN.
    QTest::newRow("integer: dword lowest")
        << QByteArray(R"("V"=dword:80000000)") << false << double(INT_MIN) << QString();
    QTest::newRow("integer: dword 257")
        << QByteArray(R"("V"=dword:00000101)") << false << 257.0 << QString();
    // Integers take dword data of up to 4 bytes, zero-extended. For example, ff,ff,ff becomes
    // 0x00ffffff, which is 16777215. Five bytes, or binary data longer than 4 bytes, fail to get
    // data; binary or string data of 4 bytes or fewer is the wrong type.
    QTest::newRow("integer: dword of 2 bytes, zero-extended")
        << QByteArray(R"("V"=hex(4):01,00)") << false << 1.0 << QString();
    QTest::newRow("integer: dword of 3 bytes, zero-extended")
        << QByteArray(R"("V"=hex(4):ff,ff,ff)") << false << 16777215.0 << QString();
    QTest::newRow("integer: dword of 1 byte")
        << QByteArray(R"("V"=hex(4):80)") << false << 128.0 << QString();
    QTest::newRow("integer: dword of no bytes")
        << QByteArray(R"("V"=hex(4):)") << false << 0.0 << QString();
    QTest::newRow("integer: dword of 5 bytes")
        << QByteArray(R"("V"=hex(4):01,00,00,00,00)") << false << 0.0 << failed;
    QTest::newRow("integer: binary of 4 bytes")
        << QByteArray(R"("V"=hex:01,00,00,00)") << false << 0.0 << invalid;
    QTest::newRow("integer: binary of 8 bytes")
        << QByteArray(R"("V"=hex:00,00,00,00,00,80,66,40)") << false << 0.0 << failed;
    QTest::newRow("integer: empty string (2 bytes)")
        << QByteArray(R"("V"="")") << false << 0.0 << invalid;
    QTest::newRow("integer: missing")
        << QByteArray(R"("W"=dword:00000001)") << false << 0.0 << failed;
    QTest::newRow("integer: no values file") << QByteArray() << false << 0.0 << failed;
    QTest::newRow("integer: unparseable line")
        << QByteArray(R"("V"=dword:0000000x)") << false << 0.0 << failed;
}

void tst_Registry::readRules()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, asFloat);
    QFETCH(double, expected);
    QFETCH(QString, error);

    // An empty row means no values file at all. The key directory still exists, so the plain
    // OpenKey below succeeds.
    if (file.isEmpty())
        QVERIFY(QDir().mkpath(KeyDir(QStringLiteral("K"))));
    else
        PutValuesFile(
            QStringLiteral("K"), "\"Other\"=dword:00000005\n" + file + "\n\"Last\"=hex:01\n");
    const bool hasOthers = !file.isEmpty();
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), false));

    // Starts as NaN so a success row cannot pass on a value left from elsewhere.
    double got = std::numeric_limits<double>::quiet_NaN();
    const QString message = RaisedMessage([&] {
        got = asFloat ? reg.ReadFloat(QStringLiteral("V"))
                      : double(reg.ReadInteger(QStringLiteral("V")));
    });
    QCOMPARE(message, error);
    if (error.isEmpty())
        QCOMPARE(got, expected);
    // A failed read leaves the key open and the other values readable.
    QVERIFY(reg.HasCurrentKey());
    // Other exists only when a values file was written.
    if (hasOthers)
        QCOMPARE(reg.ReadInteger(QStringLiteral("Other")), 5);
}

void tst_Registry::floatsComeBackBitExact_data()
{
    // Values are given as raw bits because NaN never equals itself and -0 equals 0 as doubles.
    // Only a bit-for-bit comparison shows that payloads, signs and subnormals survive.
    QTest::addColumn<quint64>("bits");

    QTest::newRow("quiet NaN") << quint64(0x7FF8000000000000);
    QTest::newRow("NaN with payload") << quint64(0x7FF80000DEADBEEF);
    QTest::newRow("negative NaN") << quint64(0xFFF8000000000001);
    QTest::newRow("signalling NaN") << quint64(0x7FF0000000000001);
    QTest::newRow("+inf") << quint64(0x7FF0000000000000);
    QTest::newRow("-inf") << quint64(0xFFF0000000000000);
    QTest::newRow("-0") << quint64(0x8000000000000000);
    QTest::newRow("smallest subnormal") << quint64(1);
    QTest::newRow("largest finite") << quint64(0x7FEFFFFFFFFFFFFF);
    QTest::newRow("12.345") << std::bit_cast<quint64>(12.345);
}

// Written and read back, and also hand-edited into a file, every double keeps
// its bits: no conversion, no text form.
void tst_Registry::floatsComeBackBitExact()
{
    QFETCH(quint64, bits);

    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), true));
    reg.WriteFloat(QStringLiteral("Written"), std::bit_cast<double>(bits));
    QCOMPARE(std::bit_cast<quint64>(reg.ReadFloat(QStringLiteral("Written"))), bits);

    // Builds the line as a hand edit would, least significant byte first in two lowercase hex
    // digits. For bits 1 this gives "01,00,00,00,00,00,00,00". The "\r\n" ending also checks that
    // CRLF lines are accepted.
    QByteArray line = "\"Edited\"=hex:";
    for (int i = 0; i < 8; ++i)
        line += QByteArray::number(quint8(bits >> (8 * i)), 16).rightJustified(2, '0')
            + (i < 7 ? "," : "");
    PutValuesFile(QStringLiteral("Edited"), line + "\r\n");
    // The Edited key exists from PutValuesFile, so opening it without creation succeeds and makes
    // it current.
    QVERIFY(reg.OpenKey(QStringLiteral("\\Edited"), false));
    QCOMPARE(std::bit_cast<quint64>(reg.ReadFloat(QStringLiteral("Edited"))), bits);
}

void tst_Registry::readWithoutCurrentKey()
{
    // A values file sits at the hive root. With no key ever opened, reads still fail, so having no
    // current key is not the same as having the root key open.
    PutValuesFile(
        QString(), "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n\"MountType\"=dword:00000001\n");
    TRegistry reg;
    QCOMPARE(RaisedMessage([&] { reg.ReadFloat(QStringLiteral("Azimuth")); }),
        QStringLiteral("Failed to get data for 'Azimuth'"));
    QCOMPARE(RaisedMessage([&] { reg.ReadInteger(QStringLiteral("MountType")); }),
        QStringLiteral("Failed to get data for 'MountType'"));
}

void tst_Registry::writeWithoutCurrentKey_data()
{
    QTest::addColumn<QString>("before");

    // Four ways of ending up with no current key. Each must make a write raise rather than land
    // anywhere.
    QTest::newRow("never opened") << "none";
    QTest::newRow("after a failed open") << "failed open";
    QTest::newRow("after CloseKey") << "closed";
    QTest::newRow("after changing the root") << "root changed";
}

void tst_Registry::writeWithoutCurrentKey()
{
    QFETCH(QString, before);

    TRegistry reg;
    if (before == u"failed open") {
        // A failed open on a registry with nothing open leaves nothing current.
        QVERIFY(!reg.OpenKey(SettingsKey, false));
    } else if (before == u"closed") {
        QVERIFY(reg.OpenKey(SettingsKey, true));
        reg.CloseKey();
    } else if (before == u"root changed") {
        QVERIFY(reg.OpenKey(SettingsKey, true));
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
    }
    QVERIFY(!reg.HasCurrentKey());
    QCOMPARE(RaisedMessage([&] { reg.WriteInteger(QStringLiteral("MountType"), 1); }),
        QStringLiteral("Failed to set data for 'MountType'"));
    QCOMPARE(RaisedMessage([&] { reg.WriteFloat(QStringLiteral("X"), 1.0); }),
        QStringLiteral("Failed to set data for 'X'"));
    // No values.reg may exist anywhere in the home, not even in the key the "closed" row created
    // or in the machine hive.
    const QStringList values = Tree(FHome->path()).filter(QStringLiteral("values.reg"));
    QVERIFY2(values.isEmpty(), qPrintable(values.join(u' ')));
}

void tst_Registry::writeUnwritableName()
{
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), true));
    reg.WriteInteger(QStringLiteral("Good"), 1);
    // A name containing a newline cannot be stored as one line, so the write raises. The file
    // keeps only the earlier line, untouched.
    QCOMPARE(RaisedMessage([&] { reg.WriteInteger(QStringLiteral("Two\nLines"), 1); }),
        QStringLiteral("Failed to set data for 'Two\nLines'"));
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("K"))), QByteArray("\"Good\"=dword:00000001\n"));
}

void tst_Registry::writeReplacesInPlace()
{
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), true));
    reg.WriteInteger(QStringLiteral("A"), 1);
    reg.WriteFloat(QStringLiteral("B"), 1.0);
    reg.WriteInteger(QStringLiteral("C"), 3);
    // Rewriting a value, even with another kind, keeps its place: A stays first and B second, each
    // in its new form.
    reg.WriteFloat(QStringLiteral("A"), 180.0);
    reg.WriteInteger(QStringLiteral("B"), 2);

    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("K"))),
        QByteArray("\"A\"=hex:00,00,00,00,00,80,66,40\n"
                   "\"B\"=dword:00000002\n"
                   "\"C\"=dword:00000003\n"));
    QCOMPARE(reg.ReadFloat(QStringLiteral("A")), 180.0);
    QCOMPARE(reg.ReadInteger(QStringLiteral("B")), 2);
}

// An operator's comments, odd lines and values of other kinds outlive a write.
void tst_Registry::writeKeepsHandEdits()
{
    // The file starts with a byte order mark, uses CRLF lines, and holds a comment, a line that is
    // no value, a string value, two Azimuth lines of which the second is malformed, and a hex(7)
    // value.
    PutValuesFile(QStringLiteral("K"),
        "\xEF\xBB\xBF; edited by hand\r\n"
        "\"Name\"=\"Station 1\"\r\n"
        "not a value\r\n"
        "\"Azimuth\"=hex:00,00,00,00,00,00,00,00\r\n"
        "\"Azimuth\"=hex:zz\r\n"
        "\"Odd\"=hex(7):41,00,00,00\r\n");
    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), false));
    // Because of the second, malformed Azimuth line, the read fails rather than using the first.
    QCOMPARE(RaisedMessage([&] { reg.ReadFloat(QStringLiteral("Azimuth")); }),
        QStringLiteral("Failed to get data for 'Azimuth'"));
    reg.WriteFloat(QStringLiteral("Azimuth"), 180.0);
    reg.WriteInteger(QStringLiteral("MountType"), 0);

    // After the writes, the byte order mark is gone and line endings are LF. The first Azimuth
    // line is replaced in place and the malformed duplicate dropped. Everything else is kept in
    // order, and the new MountType is appended at the end.
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("K"))),
        QByteArray("; edited by hand\n"
                   "\"Name\"=\"Station 1\"\n"
                   "not a value\n"
                   "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n"
                   "\"Odd\"=hex(7):41,00,00,00\n"
                   "\"MountType\"=dword:00000000\n"));
    QCOMPARE(reg.ReadFloat(QStringLiteral("Azimuth")), 180.0);
}

// A writer killed half-way leaves its temporary file; readers never look at it
// and the next write takes it over, so none pile up.
void tst_Registry::staleTempFile()
{
    PutValuesFile(QStringLiteral("K"), "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n");
    // The name the store gives the temporary file in the key's directory.
    const QString temp = KeyDir(QStringLiteral("K")) + QStringLiteral("/values.reg%new");
    // A stale temporary file with a different Azimuth and a truncated line. Reads must ignore it,
    // so Azimuth still reads 180 and Elevation is missing.
    QVERIFY(WriteFile(temp, "\"Azimuth\"=hex:00,00,00,00,00,00,00,00\n\"Elevation\"=hex:00,0"));
    // 0644 on the stale file lets the 0600 check further down show that the store sets the mode
    // itself rather than keeping the leftover's.
    QVERIFY(Chmod(temp, 0644));

    TRegistry reg;
    QVERIFY(reg.KeyExists(QStringLiteral("\\K")));
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), false));
    QCOMPARE(reg.ReadFloat(QStringLiteral("Azimuth")), 180.0);
    QCOMPARE(RaisedMessage([&] { reg.ReadFloat(QStringLiteral("Elevation")); }),
        QStringLiteral("Failed to get data for 'Elevation'"));

    reg.WriteFloat(QStringLiteral("Elevation"), 2.0);
    // After the write only values.reg remains: the temporary file was used and renamed, not added
    // to.
    QCOMPARE(Tree(KeyDir(QStringLiteral("K"))), QStringList { "values.reg" });
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("K"))),
        QByteArray("\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n"
                   "\"Elevation\"=hex:00,00,00,00,00,00,00,40\n"));
    QCOMPARE(Mode(ValuesPath(QStringLiteral("K"))), 0600);
}

void tst_Registry::unusableValuesFile_data()
{
    QTest::addColumn<QString>("what");

    // Three ways for values.reg to exist but not be readable as a whole file.
    QTest::newRow("bigger than the cap") << "oversized";
    QTest::newRow("a named pipe") << "fifo";
    QTest::newRow("a directory") << "directory";
}

// A values file that cannot be read whole reads as if the values were missing,
// and a write does not replace what it could not read.
void tst_Registry::unusableValuesFile()
{
    QFETCH(QString, what);

    QVERIFY(QDir().mkpath(KeyDir(QStringLiteral("K"))));
    const QString path = ValuesPath(QStringLiteral("K"));
    QByteArray oversized;
    if (what == u"oversized") {
        // One valid Azimuth line followed by a comment of MaxFileSize bytes, so the total exceeds
        // the cap. The failure then comes from the size, not from the content.
        oversized = "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n; "
            + QByteArray(TRegValueFile::MaxFileSize, 'x') + '\n';
        QVERIFY(WriteFile(path, oversized));
    } else if (what == u"fifo") {
        // A fifo in the file's place. Opening a fifo for reading normally waits for a writer, so a
        // read that waited would stall the test.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(path));
    }

    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\K"), false));
    QCOMPARE(RaisedMessage([&] { reg.ReadFloat(QStringLiteral("Azimuth")); }),
        QStringLiteral("Failed to get data for 'Azimuth'"));
    QCOMPARE(RaisedMessage([&] { reg.WriteFloat(QStringLiteral("Azimuth"), 1.0); }),
        QStringLiteral("Failed to set data for 'Azimuth'"));
    // The oversized file must still hold exactly its original bytes.
    if (what == u"oversized")
        QVERIFY(ReadFile(path) == oversized);
    QVERIFY2(!QFileInfo::exists(path + QStringLiteral("%new")), "no temporary file left behind");
}

// Keys 0700 and values files 0600 whatever the umask lets through.
void tst_Registry::createdModes()
{
    // With umask 0, any mode tighter than the request must come from the store. The umask is
    // restored before the checks, because a failing QVERIFY returns early and would otherwise
    // leave it at 0.
    const mode_t saved = ::umask(0);
    TRegistry reg;
    const bool opened = reg.OpenKey(QStringLiteral("\\A\\B"), true);
    if (opened)
        reg.WriteInteger(QStringLiteral("N"), 1);
    ::umask(saved);
    QVERIFY(opened);
    // The hive root was created by this same call, so it gets 0700 as well.
    QCOMPARE(Mode(TRegistry::HiveRoot()), 0700);
    QCOMPARE(Mode(KeyDir(QStringLiteral("A"))), 0700);
    QCOMPARE(Mode(KeyDir(QStringLiteral("A/B"))), 0700);
    QCOMPARE(Mode(ValuesPath(QStringLiteral("A/B"))), 0600);
}

void tst_Registry::openKeyCreatesMissingParents()
{
    // A values file in an existing ancestor key. Creating the missing levels beneath it must keep
    // it.
    PutValuesFile(QStringLiteral("SOFTWARE"), "\"Kept\"=dword:00000001\n");
    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, true));
    QVERIFY(reg.HasCurrentKey());
    // CurrentPath joins levels with backslashes and has no leading one.
    QCOMPARE(reg.CurrentPath(), QStringLiteral("SOFTWARE\\Talpix Net\\Antenna\\Mount"));
    QVERIFY(QFileInfo(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"))).isDir());
    QCOMPARE(
        ReadFile(ValuesPath(QStringLiteral("SOFTWARE"))), QByteArray("\"Kept\"=dword:00000001\n"));
    // Creating a key writes no values file into it.
    QVERIFY(Tree(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"))).isEmpty());

    // Opening it again, with or without creation, finds the same key.
    reg.WriteInteger(QStringLiteral("N"), 7);
    // Opening again, with or without creation, reaches the same directory, so the value written
    // before is still there.
    QVERIFY(reg.OpenKey(SettingsKey, true));
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 7);
    QVERIFY(reg.OpenKey(SettingsKey, false));
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 7);
}

void tst_Registry::openKeyWithoutCreate()
{
    TRegistry reg;
    // Nothing exists yet, so the open fails and nothing is created on the way, not even the config
    // folder.
    QVERIFY(!reg.OpenKey(SettingsKey, false));
    QVERIFY(!reg.HasCurrentKey());
    QVERIFY2(!QFileInfo::exists(FHome->path() + QStringLiteral("/config")), "nothing created");

    QVERIFY(reg.OpenKey(QStringLiteral("\\A"), true));
    // Failed opens, whether absolute or relative to A, leave A current.
    QVERIFY(!reg.OpenKey(QStringLiteral("\\B"), false));
    QVERIFY(!reg.OpenKey(QStringLiteral("Missing"), false));
    QCOMPARE(reg.CurrentPath(), QStringLiteral("A"));
    reg.WriteInteger(QStringLiteral("N"), 1); // still goes to the key that stayed current
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("A"))), QByteArray("\"N\"=dword:00000001\n"));
    // Only A and its values file exist: the failed opens created no B or Missing directories.
    QCOMPARE(Tree(TRegistry::HiveRoot()), (QStringList { "A", "A/values.reg" }));
}

void tst_Registry::absoluteAndRelativePaths_data()
{
    QTest::addColumn<QString>("first"); // opened with creation first; empty: nothing
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("currentPath");
    QTest::addColumn<QString>("directory");

    // The columns are: the key opened first with creation, the path opened next with creation, the
    // expected CurrentPath, and the expected directory below the hive root. An empty directory
    // means the root key itself.
    QTest::newRow("relative, nothing open") << ""
                                            << "A\\B"
                                            << "A\\B"
                                            << "A/B";
    QTest::newRow("relative to the current key") << "\\A"
                                                 << "B\\C"
                                                 << "A\\B\\C"
                                                 << "A/B/C";
    QTest::newRow("absolute while a key is open") << "\\A"
                                                  << "\\B"
                                                  << "B"
                                                  << "B";
    // "\\" opens the root key, so the relative "B" then resolves to B at the top.
    QTest::newRow("relative to the root key") << "\\"
                                              << "B"
                                              << "B"
                                              << "B";
    QTest::newRow("the root itself") << "\\A"
                                     << "\\"
                                     << ""
                                     << "";
    QTest::newRow("empty: the current key again") << "\\A\\B"
                                                  << ""
                                                  << "A\\B"
                                                  << "A/B";
}

void tst_Registry::absoluteAndRelativePaths()
{
    QFETCH(QString, first);
    QFETCH(QString, path);
    QFETCH(QString, currentPath);
    QFETCH(QString, directory);

    TRegistry reg;
    if (!first.isEmpty())
        QVERIFY(reg.OpenKey(first, true));
    QVERIFY(reg.OpenKey(path, true));
    QCOMPARE(reg.CurrentPath(), currentPath);
    reg.WriteInteger(QStringLiteral("Here"), 1);
    // The root key's values file lives directly in the hive root.
    const QString values = directory.isEmpty()
        ? TRegistry::HiveRoot() + QStringLiteral("/values.reg")
        : ValuesPath(directory);
    QCOMPARE(ReadFile(values), QByteArray("\"Here\"=dword:00000001\n"));

    // The same key through its absolute path.
    TRegistry other;
    // A second registry reaches the same key by its absolute path. For the root row this is "\\".
    QVERIFY(other.KeyExists(u'\\' + currentPath));
    QVERIFY(other.OpenKey(u'\\' + currentPath, false));
    QCOMPARE(other.ReadInteger(QStringLiteral("Here")), 1);
}

void tst_Registry::refusedPaths_data()
{
    QTest::addColumn<QString>("path");

    // Paths that would climb out of the hive, contain empty or dot segments, name the values file,
    // or carry an embedded NUL.
    QTest::newRow("..") << "..";
    QTest::newRow("\\..") << "\\..";
    QTest::newRow("up and out") << "\\..\\..\\escape";
    QTest::newRow("up inside") << "\\A\\..\\B";
    QTest::newRow(".") << "\\A\\.\\B";
    QTest::newRow("empty segment") << "\\A\\\\B";
    QTest::newRow("double leading backslash") << "\\\\A";
    QTest::newRow("trailing backslash") << "\\A\\";
    QTest::newRow("values.reg at the top") << "\\values.reg";
    QTest::newRow("values.reg below") << "\\A\\values.reg";
    QTest::newRow("NUL") << QStringLiteral("\\A") + QChar(u'\0') + QStringLiteral("B");
}

// A key path can never leave the hive or name the values file.
void tst_Registry::refusedPaths()
{
    QFETCH(QString, path);

    PutValuesFile(QStringLiteral("A"), "\"N\"=dword:00000001\n");
    // A snapshot of the whole home. No refused call may change anything in it, even when asked to
    // create.
    const QStringList before = Tree(FHome->path());

    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\A"), false));
    QVERIFY(!reg.KeyExists(path));
    QVERIFY(!reg.OpenKey(path, true));
    QVERIFY(!reg.OpenKey(path, false));
    QVERIFY(!reg.DeleteKey(path));
    // Every refused call leaves A current and its value readable.
    QCOMPARE(reg.CurrentPath(), QStringLiteral("A"));
    QCOMPARE(Tree(FHome->path()), before);
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 1);
}

void tst_Registry::keyNameEncoding_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("directory");

    // In directory names, only '/' and '%' are escaped, as %2F and %25; spaces, dots and non-ASCII
    // characters stay as they are. So "%2F" becomes "%252F", and a key named like the temporary
    // file becomes values.reg%25new, which cannot be mistaken for one.
    QTest::newRow("slash") << "a/b"
                           << "a%2Fb";
    QTest::newRow("percent") << "50%"
                             << "50%25";
    QTest::newRow("an escape written out") << "%2F"
                                           << "%252F";
    QTest::newRow("blank") << "Talpix Net"
                           << "Talpix Net";
    QTest::newRow("the temporary file's name") << "values.reg%new"
                                               << "values.reg%25new";
    QTest::newRow("close to values.reg") << "values.reg.bak"
                                         << "values.reg.bak";
    QTest::newRow("dots inside") << "..a"
                                 << "..a";
    QTest::newRow("non-ASCII") << QStringLiteral("Höhe") << QStringLiteral("Höhe");
}

void tst_Registry::keyNameEncoding()
{
    QFETCH(QString, name);
    QFETCH(QString, directory);

    TRegistry reg;
    QVERIFY(reg.OpenKey(u'\\' + name, true));
    QCOMPARE(reg.CurrentPath(), name);
    reg.WriteInteger(QStringLiteral("N"), 3);
    // The key maps to exactly one directory under its encoded name, with its values file inside.
    QCOMPARE(Tree(TRegistry::HiveRoot()),
        (QStringList { directory, directory + QStringLiteral("/values.reg") }));

    QVERIFY(reg.KeyExists(u'\\' + name));
    reg.CloseKey();
    QVERIFY(reg.OpenKey(u'\\' + name, false));
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 3);
    QVERIFY(reg.DeleteKey(u'\\' + name));
    QVERIFY(!reg.KeyExists(u'\\' + name));
    reg.CloseKey(); // the open key was deleted: closing it ends the delete too
    QVERIFY(Tree(TRegistry::HiveRoot()).isEmpty());
}

void tst_Registry::keyExistsLeavesCurrentKey()
{
    PutValuesFile(QStringLiteral("A"), "\"N\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("A/Sub"), "\"N\"=dword:00000002\n");
    PutValuesFile(QStringLiteral("B"), "\"N\"=dword:00000003\n");

    TRegistry reg;
    // With nothing open, a relative path resolves from the hive root, so "A" is found. This leaves
    // nothing open.
    QVERIFY(reg.KeyExists(QStringLiteral("A")));
    QVERIFY(!reg.HasCurrentKey());
    QVERIFY(reg.OpenKey(QStringLiteral("\\A"), false));
    // With A open, relative paths resolve below A: "Sub" is A\Sub, "B" would be A\B, which does
    // not exist, and "\\B" is the top-level B.
    QVERIFY(reg.KeyExists(QStringLiteral("\\B")));
    QVERIFY(reg.KeyExists(QStringLiteral("Sub")));
    QVERIFY(!reg.KeyExists(QStringLiteral("B")));
    QVERIFY(!reg.KeyExists(QStringLiteral("\\Missing\\Deeper")));
    QCOMPARE(reg.CurrentPath(), QStringLiteral("A"));
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 1);
    // KeyExists must not change the access the registry holds.
    QCOMPARE(reg.Access(), KEY_ALL_ACCESS);
    QVERIFY2(!QFileInfo::exists(KeyDir(QStringLiteral("Missing"))), "KeyExists creates nothing");
}

void tst_Registry::deleteKeyRemovesEverything()
{
    // The tree under Top/A holds nested keys, an empty key, a stale temporary file and a file that
    // is none of the store's. DeleteKey must remove every one of them while Top's own values stay.
    PutValuesFile(QStringLiteral("Top"), "\"Kept\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("Top/A"), "\"N\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("Top/A/B"), "\"N\"=dword:00000002\n");
    PutValuesFile(QStringLiteral("Top/A/B/C/D"), "\"N\"=dword:00000003\n");
    QVERIFY(QDir().mkpath(KeyDir(QStringLiteral("Top/A/Empty"))));
    QVERIFY(
        WriteFile(KeyDir(QStringLiteral("Top/A/B")) + QStringLiteral("/values.reg%new"), "stale"));
    QVERIFY(
        WriteFile(KeyDir(QStringLiteral("Top/A")) + QStringLiteral("/notes.txt"), "an operator's"));

    {
        TRegistry reg;
        QVERIFY(reg.DeleteKey(QStringLiteral("\\Top\\A")));
        QVERIFY(!reg.KeyExists(QStringLiteral("\\Top\\A")));
        // A second delete of the same key fails, since it is already gone.
        QVERIFY(!reg.DeleteKey(QStringLiteral("\\Top\\A")));
    }
    QCOMPARE(Tree(KeyDir(QStringLiteral("Top"))), QStringList { "values.reg" });
}

void tst_Registry::deleteKeyAbsentOrRoot_data()
{
    QTest::addColumn<QString>("path");

    // Each of these paths must make DeleteKey return false without changing anything in the home.
    QTest::newRow("absent") << "\\Missing";
    QTest::newRow("absent below an absent key") << "\\Missing\\Deeper";
    QTest::newRow("absent below a key") << "\\A\\Missing";
    QTest::newRow("the root") << "\\";
    QTest::newRow("empty") << "";
    QTest::newRow("a file, not a key") << "\\A\\file";
}

void tst_Registry::deleteKeyAbsentOrRoot()
{
    QFETCH(QString, path);

    PutValuesFile(QStringLiteral("A"), "\"N\"=dword:00000001\n");
    // A plain file named like a key, to show that only directories count as keys.
    QVERIFY(WriteFile(KeyDir(QStringLiteral("A/file")), "x"));
    const QStringList before = Tree(FHome->path());
    TRegistry reg;
    QVERIFY(!reg.DeleteKey(path));
    QCOMPARE(Tree(FHome->path()), before);
}

void tst_Registry::deleteKeyLeavesCurrentKey()
{
    PutValuesFile(QStringLiteral("A/B"), "\"N\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("A/B/C"), "\"N\"=dword:00000002\n");
    PutValuesFile(QStringLiteral("X"), "\"N\"=dword:00000003\n");

    TRegistry reg;
    QVERIFY(reg.OpenKey(QStringLiteral("\\A\\B"), false));
    QVERIFY(reg.DeleteKey(QStringLiteral("\\X")));
    // A relative delete resolves from the current key A\B, and removes C without disturbing A\B
    // itself.
    QVERIFY(reg.DeleteKey(QStringLiteral("C"))); // relative to the current key
    QVERIFY(!QFileInfo::exists(KeyDir(QStringLiteral("X"))));
    QVERIFY(!QFileInfo::exists(KeyDir(QStringLiteral("A/B/C"))));
    QCOMPARE(reg.CurrentPath(), QStringLiteral("A\\B"));
    QCOMPARE(reg.ReadInteger(QStringLiteral("N")), 1);
}

// The open key goes with its directory; a write does not bring it back.
void tst_Registry::deleteCurrentKey()
{
    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, true));
    reg.WriteInteger(QStringLiteral("MountType"), 1);
    // Deleting the open key succeeds yet leaves it current. A write to it then raises instead of
    // recreating the directory, and only an explicit OpenKey with creation brings the key back.
    QVERIFY(reg.DeleteKey(SettingsKey));
    QVERIFY(reg.HasCurrentKey());
    QCOMPARE(RaisedMessage([&] { reg.WriteFloat(QStringLiteral("Azimuth"), 1.0); }),
        QStringLiteral("Failed to set data for 'Azimuth'"));
    QVERIFY(!reg.KeyExists(SettingsKey));
    QVERIFY(reg.OpenKey(SettingsKey, true));
    reg.WriteFloat(QStringLiteral("Azimuth"), 1.0);
    QCOMPARE(reg.ReadFloat(QStringLiteral("Azimuth")), 1.0);
}

// A link inside a key is removed as a link; what it points to stays.
void tst_Registry::deleteKeyKeepsSymlinkTargets()
{
    const QString outside = FHome->path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(WriteFile(outside + QStringLiteral("/precious"), "keep me"));
    PutValuesFile(QStringLiteral("A"), "\"N\"=dword:00000001\n");
    // A symbolic link inside key A that points to a folder outside the hive.
    QVERIFY(QFile::link(outside, KeyDir(QStringLiteral("A/Link"))));

    TRegistry reg;
    // A link is not treated as a key, so opening through it fails.
    QVERIFY(!reg.OpenKey(QStringLiteral("\\A\\Link"), false));
    QVERIFY(reg.DeleteKey(QStringLiteral("\\A")));
    QVERIFY(!QFileInfo::exists(KeyDir(QStringLiteral("A"))));
    QCOMPARE(ReadFile(outside + QStringLiteral("/precious")), QByteArray("keep me"));
}

void tst_Registry::damagedJournal_data()
{
    QTest::addColumn<QByteArray>("journal");

    // The journal's shape in these rows: a header line; "key" with the levels separated by spaces
    // and a space written as %20; "disk"; "mode"; a "values" count followed by that many "aside"
    // lines; and "end". Each row breaks one rule: a level that climbs out, an embedded NUL, a
    // level named like a values file, a disk name that is not the key's last level, a level longer
    // than a directory name allows, or an aside path that climbs out.
    const QByteArray key = "key SOFTWARE Talpix%20Net Antenna Mount\n";
    const QByteArray tail = "values 0\nend\n";
    QTest::newRow("key above the hive")
        << QByteArray("registry-journal 1\nkey .. ..\ndisk x\nmode absent\n" + tail);
    QTest::newRow("key of the hive's parent")
        << QByteArray("registry-journal 1\nkey ..\ndisk x\nmode absent\n" + tail);
    QTest::newRow("key with a NUL after a dot")
        << QByteArray("registry-journal 1\nkey SOFTWARE Talpix%20Net Antenna .%00x\ndisk "
                      "x\nmode absent\n"
               + tail);
    QTest::newRow("key named like a values file") << QByteArray(
        "registry-journal 1\nkey SOFTWARE Talpix%20Net values.reg\ndisk x\nmode absent\n" + tail);
    QTest::newRow("disk name of the parent")
        << QByteArray("registry-journal 1\n" + key + "disk ..\nmode partial\n" + tail);
    QTest::newRow("disk name of another key")
        << QByteArray("registry-journal 1\n" + key + "disk Other\nmode moved\n" + tail);
    QTest::newRow("disk name with a NUL")
        << QByteArray("registry-journal 1\n" + key + "disk Mount%00x\nmode moved\n" + tail);
    QTest::newRow("key level too long for a directory name")
        << QByteArray("registry-journal 1\nkey SOFTWARE Talpix%20Net " + QByteArray(300, 'A')
               + " Mount\ndisk Mount\nmode partial\nvalues 1\naside Sub\nend\n");
    QTest::newRow("last level too long for a directory name") << QByteArray(
        "registry-journal 1\nkey SOFTWARE Talpix%20Net Antenna " + QByteArray(300, 'A') + "\ndisk "
        + QByteArray(300, 'A') + "\nmode partial\n" + tail);
    QTest::newRow("moved aside above the key") << QByteArray("registry-journal 1\n" + key
        + "disk Mount\nmode partial\nvalues 1\naside ../../../../../../keep\nend\n");
}

// A journal that this store cannot have written (a name that leaves its key,
// or names that do not fit together) is dropped at the next access: nothing
// is undone after it, neither inside the hive nor outside it.
void tst_Registry::damagedJournal()
{
    QFETCH(QByteArray, journal);

    // The setup gives a damaged journal things to touch wrongly: the key, a neighbour with a
    // %deleted twin, the parent's values, folders outside the hive named like keys and their
    // twins, and the machine hive.
    const QString config = FHome->path() + QStringLiteral("/config");
    PutValuesFile(
        QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"), "\"MountType\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Other"), "\"N\"=dword:00000002\n");
    QVERIFY(QDir().mkpath(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Other%deleted"))));
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net"), "\"N\"=dword:00000003\n");
    QVERIFY(QDir().mkpath(config + QStringLiteral("/keep")));
    QVERIFY(QDir().mkpath(config + QStringLiteral("/keep%deleted")));
    QVERIFY(WriteFile(config + QStringLiteral("/keep/values.reg"), "outside the hive"));
    QVERIFY(QDir().mkpath(config + QStringLiteral("/registry/HKEY_LOCAL_MACHINE/K")));
    const QStringList before = Tree(config);

    // The journal goes in the hive root as %journal. Any access by a new registry, here KeyExists,
    // processes it.
    QVERIFY(WriteFile(TRegistry::HiveRoot() + QStringLiteral("/%journal"), journal));
    {
        TRegistry reg;
        QVERIFY(reg.KeyExists(SettingsKey));
    }
    // The snapshot was taken before the journal was written, so equality also shows that the
    // journal file itself was removed.
    QCOMPARE(Tree(config), before);
    QCOMPARE(ReadFile(config + QStringLiteral("/keep/values.reg")), QByteArray("outside the hive"));
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("SOFTWARE/Talpix Net"))),
        QByteArray("\"N\"=dword:00000003\n"));
}

// The whole journal of a delete cut short puts the key back as it was.
void tst_Registry::journalOfAMoveUndone()
{
    // The key's real values sit in Mount%deleted, and Mount holds a half-made key. The journal
    // records the move in "moved" mode.
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount%deleted"),
        "\"MountType\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"), "\"Half\"=dword:00000002\n");
    QVERIFY(WriteFile(TRegistry::HiveRoot() + QStringLiteral("/%journal"),
        "registry-journal 1\nkey SOFTWARE Talpix%20Net Antenna Mount\ndisk Mount\nmode "
        "moved\nvalues 0\nend\n"));

    TRegistry reg;
    QVERIFY(reg.OpenKey(SettingsKey, false));
    // Recovery put the moved-aside key back: Mount holds MountType 1 again, the half-made key and
    // the %deleted copy are gone, and so is the journal.
    QCOMPARE(reg.ReadInteger(QStringLiteral("MountType")), 1);
    QVERIFY(!QFileInfo::exists(TRegistry::HiveRoot() + QStringLiteral("/%journal")));
    QCOMPARE(Tree(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna"))),
        (QStringList { "Mount", "Mount/values.reg" }));
}

void tst_Registry::readableButNotWritable_data()
{
    // Either the key directory or its values file loses write permission while both stay readable.
    QTest::addColumn<int>("keyMode");
    QTest::addColumn<int>("valuesMode");

    QTest::newRow("key directory read-only") << 0500 << 0600;
    QTest::newRow("values file read-only") << 0700 << 0400;
}

// The key may be read but not opened with full access: it exists, yet opens
// neither plainly nor with creation, and the current key stays.
void tst_Registry::readableButNotWritable()
{
    QFETCH(int, keyMode);
    QFETCH(int, valuesMode);

    PutValuesFile(
        QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"), "\"MountType\"=dword:00000001\n");
    // A second key to open first, so the output can show that it stays current after the failed
    // opens.
    QVERIFY(QDir().mkpath(KeyDir(QStringLiteral("Other"))));
    HandOver();
    QVERIFY(Chmod(ValuesPath(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount")), valuesMode));
    QVERIFY(Chmod(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount")), keyMode));

    // The checks run in a child without privileges because root would ignore the permission bits.
    // The child returns its findings as text in Output.
    const auto result = TestSupport::RunUnprivileged([] {
        TRegistry reg;
        const bool other = reg.OpenKey(QStringLiteral("\\Other"), false);
        const bool exists = reg.KeyExists(SettingsKey);
        const bool open = reg.OpenKey(SettingsKey, false);
        const bool create = reg.OpenKey(SettingsKey, true);
        return QStringLiteral("other=%1 exists=%2 open=%3 create=%4 current=%5")
            .arg(int(other))
            .arg(int(exists))
            .arg(int(open))
            .arg(int(create))
            .arg(reg.CurrentPath())
            .toUtf8();
    });
    QVERIFY2(result.Ok(), result.Output.constData());
    // The key exists, yet neither a plain open nor an open with creation succeeds, and Other stays
    // current.
    QCOMPARE(result.Output, QByteArray("other=1 exists=1 open=0 create=0 current=Other"));
}

void tst_Registry::refusingReading_data()
{
    QTest::addColumn<int>("keyMode");
    QTest::addColumn<int>("valuesMode");

    // The modes are write and enter without listing (0300), read and write without entering
    // (0600), nothing at all (0000), and, for the values file, write-only (0200) or nothing
    // (0000).
    QTest::newRow("key cannot be listed") << 0300 << 0600;
    QTest::newRow("key cannot be entered") << 0600 << 0600;
    QTest::newRow("key closed entirely") << 0000 << 0600;
    QTest::newRow("values file write-only") << 0700 << 0200;
    QTest::newRow("values file closed") << 0700 << 0000;
}

// A key that refuses reading counts as absent.
void tst_Registry::refusingReading()
{
    QFETCH(int, keyMode);
    QFETCH(int, valuesMode);

    PutValuesFile(
        QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount"), "\"MountType\"=dword:00000001\n");
    HandOver();
    QVERIFY(Chmod(ValuesPath(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount")), valuesMode));
    QVERIFY(Chmod(KeyDir(QStringLiteral("SOFTWARE/Talpix Net/Antenna/Mount")), keyMode));

    const auto result = TestSupport::RunUnprivileged([] {
        TRegistry reg;
        const bool exists = reg.KeyExists(SettingsKey);
        const bool open = reg.OpenKey(SettingsKey, false);
        const bool parent = reg.KeyExists(QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna"));
        return QStringLiteral("exists=%1 open=%2 parent=%3")
            .arg(int(exists))
            .arg(int(open))
            .arg(int(parent))
            .toUtf8();
    });
    QVERIFY2(result.Ok(), result.Output.constData());
    // The key counts as absent in every case, while its parent is still found.
    QCOMPARE(result.Output, QByteArray("exists=0 open=0 parent=1"));
}

// Deepest first: a subkey that cannot go keeps itself, what is in it, and the
// values of every key above it; everything else goes.
void tst_Registry::subkeyCannotBeDeleted()
{
    // The Top tree has a subkey, Locked, whose directory is made 0500 after the handover, so the
    // entries inside it cannot be removed.
    const QByteArray topValues = "\"MountType\"=dword:00000001\n";
    PutValuesFile(QStringLiteral("Top"), topValues);
    PutValuesFile(QStringLiteral("Top/Locked/Inner"), "\"N\"=dword:00000001\n");
    PutValuesFile(QStringLiteral("Top/Free"), "\"N\"=dword:00000002\n");
    PutValuesFile(QStringLiteral("Top/Free/Deep"), "\"N\"=dword:00000003\n");
    PutValuesFile(QStringLiteral("Elsewhere"), "\"N\"=dword:00000004\n");
    HandOver();
    QVERIFY(Chmod(KeyDir(QStringLiteral("Top/Locked")), 0500));

    const auto result = TestSupport::RunUnprivileged([] {
        TRegistry reg;
        const bool open = reg.OpenKey(QStringLiteral("\\Elsewhere"), false);
        // Top cannot be deleted completely, so DeleteKey returns false. Free and Free/Deep still
        // go, as the tree check shows.
        const bool top = reg.DeleteKey(QStringLiteral("\\Top"));
        // A key that is current can itself be deleted; CurrentPath still names it afterwards.
        const bool elsewhere = reg.DeleteKey(QStringLiteral("\\Elsewhere"));
        return QStringLiteral("open=%1 top=%2 elsewhere=%3 current=%4")
            .arg(int(open))
            .arg(int(top))
            .arg(int(elsewhere))
            .arg(reg.CurrentPath())
            .toUtf8();
    });
    QVERIFY2(result.Ok(), result.Output.constData());
    QCOMPARE(result.Output, QByteArray("open=1 top=0 elsewhere=1 current=Elsewhere"));
    // What is left is Locked with Inner and its values, plus Top's own values file, which remains
    // because a subkey below it survives.
    QCOMPARE(Tree(KeyDir(QStringLiteral("Top"))),
        (QStringList { "Locked", "Locked/Inner", "Locked/Inner/values.reg", "values.reg" }));
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("Top"))), topValues);
    QVERIFY(!QFileInfo::exists(KeyDir(QStringLiteral("Elsewhere"))));
}

void tst_Registry::writeRefused_data()
{
    QTest::addColumn<bool>("lockKey"); // else the values file

    QTest::newRow("key directory made read-only") << true;
    QTest::newRow("values file made read-only") << false;
}

// Permissions taken away after the open: the write raises and the file stays.
void tst_Registry::writeRefused()
{
    QFETCH(bool, lockKey);

    const QByteArray values = "\"Azimuth\"=hex:00,00,00,00,00,80,66,40\n";
    PutValuesFile(QStringLiteral("K"), values);
    HandOver();
    const QString target = lockKey ? KeyDir(QStringLiteral("K")) : ValuesPath(QStringLiteral("K"));
    const int mode = lockKey ? 0500 : 0400;

    // Permissions are taken away only after OpenKey succeeded, so it is the write that gets
    // refused, not the open.
    const auto result = TestSupport::RunUnprivileged([&] {
        TRegistry reg;
        if (!reg.OpenKey(QStringLiteral("\\K"), false))
            return QByteArray("open failed");
        if (!Chmod(target, mode))
            return QByteArray("chmod failed");
        const QString message
            = RaisedMessage([&] { reg.WriteFloat(QStringLiteral("Azimuth"), 1.0); });
        const double still = reg.ReadFloat(QStringLiteral("Azimuth"));
        // arg on a double prints 180.0 as "180". The read after the failed write still sees the
        // old value.
        return (message + QStringLiteral(" / %1").arg(still)).toUtf8();
    });
    QVERIFY2(result.Ok(), result.Output.constData());
    QCOMPARE(result.Output, QByteArray("Failed to set data for 'Azimuth' / 180"));
    QCOMPARE(ReadFile(ValuesPath(QStringLiteral("K"))), values);
    // The refused write leaves no temporary file next to the values file.
    QCOMPARE(Tree(KeyDir(QStringLiteral("K"))), QStringList { "values.reg" });
}

// The close's sequence where the settings key cannot be created.
void tst_Registry::createRefused()
{
    // The hive root exists but becomes read-only, so no key can be created in it.
    QVERIFY(QDir().mkpath(TRegistry::HiveRoot()));
    HandOver();
    QVERIFY(Chmod(TRegistry::HiveRoot(), 0500));

    const auto result = TestSupport::RunUnprivileged([] {
        TRegistry reg;
        const bool deleted = reg.DeleteKey(SettingsKey);
        const bool open = reg.OpenKey(SettingsKey, true);
        const QString message
            = RaisedMessage([&] { reg.WriteInteger(QStringLiteral("MountType"), 1); });
        return QStringLiteral("delete=%1 open=%2 %3")
            .arg(int(deleted))
            .arg(int(open))
            .arg(message)
            .toUtf8();
    });
    QVERIFY2(result.Ok(), result.Output.constData());
    // The delete finds no key, the open with creation fails, and the write then has no current key
    // and raises.
    QCOMPARE(result.Output, QByteArray("delete=0 open=0 Failed to set data for 'MountType'"));
    // Nothing was created in the hive.
    QVERIFY(Tree(TRegistry::HiveRoot()).isEmpty());
}

// Runs the tests with a QCoreApplication and no GUI. The moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
