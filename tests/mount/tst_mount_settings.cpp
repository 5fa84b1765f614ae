// The settings key: the save when the window closes and the load at start.

#include "../support/UnprivilegedChild.h"
#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TILAngularGauge.h"
#include "TILLinearGauge.h"
#include "TRadioGroup.h"
#include "TRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The settings key path, fetched once and used by every test that opens the key through TRegistry.
const QString Key = TfrmMount::SettingsKey();

// Joins size bytes as two-digit lowercase hex separated by commas, the form the values file uses
// for binary data; a byte 0x5 gives "05".
QByteArray hexBytes(const void *data, int size)
{
    QByteArray out;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (int i = 0; i < size; ++i) {
        if (i)
            out += ',';
        out += QByteArray::number(bytes[i], 16).rightJustified(2, '0');
    }
    return out;
}

// The line a double is stored as: its 8 bytes, least significant first.
QByteArray floatLine(const char *name, double value)
{
    // The bytes are taken straight from memory, so they come out least significant first only on a
    // little-endian machine; on any other machine the build stops. 180.0 is 0x4066800000000000 and
    // gives 00,00,00,00,00,80,66,40.
    static_assert(std::endian::native == std::endian::little);
    return QByteArray("\"") + name + "\"=hex:" + hexBytes(&value, 8);
}

// Eight hex digits, so 1 gives dword:00000001.
QByteArray dwordLine(const char *name, quint32 value)
{
    return QByteArray("\"") + name
        + "\"=dword:" + QByteArray::number(value, 16).rightJustified(8, '0');
}

// The field order is the order in which the load reads the values. Azimuth, elevation, mount type
// and the elevation limits differ from the first-start values, so a loaded value can be told from
// a default. Mount type 0 loads as mtDrift.
struct Stored
{
    double noFlyStop = 185, noFlyStart = 180, azimuth = 123.4, elevation = 45.5;
    quint32 mountType = 0;
    double elevationMaximum = 80, elevationMinimum = 7.5, longitude = -4.25, latitude = 40.5;
};

// A complete key as a previous run leaves it, with lines that a test may
// replace (a missing, damaged or wrongly kinded value).
QList<QByteArray> keyLines(const Stored &s = {})
{
    // The lines follow the order a close writes them. OpFreq is fixed at 610 because the load
    // never reads it.
    return {
        dwordLine("MountType", s.mountType),
        floatLine("OpFreq", 610),
        floatLine("Latitude", s.latitude),
        floatLine("Longitude", s.longitude),
        floatLine("Azimuth", s.azimuth),
        floatLine("Elevation", s.elevation),
        floatLine("ElevationMaximum", s.elevationMaximum),
        floatLine("ElevationMinimum", s.elevationMinimum),
        floatLine("NoFlyStop", s.noFlyStop),
        floatLine("NoFlyStart", s.noFlyStart),
    };
}

// Creates the key folders and writes the values file, replacing any earlier content.
void writeKey(const QList<QByteArray> &lines)
{
    QVERIFY(QDir().mkpath(MountFixture::KeyDirectory()));
    QFile f(MountFixture::KeyDirectory() + QStringLiteral("/values.reg"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(lines.join('\n') + '\n');
}

// Only lines starting with a quote are value lines, so header and comment lines are left out; a
// missing file gives an empty list.
QList<QByteArray> keyValueLines()
{
    QFile f(MountFixture::KeyDirectory() + QStringLiteral("/values.reg"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith('"'))
            lines.append(line);
    }
    return lines;
}

bool keyExists()
{
    TRegistry reg;
    return reg.KeyExists(Key);
}

// Replaces each line whose name matches exactly; the closing quote keeps Elevation from matching
// ElevationMaximum. An empty replacement is then removed, which leaves the value missing.
QList<QByteArray> replaced(QList<QByteArray> lines, const QByteArray &name, const QByteArray &by)
{
    for (QByteArray &line : lines) {
        if (line.startsWith('"' + name + '"'))
            line = by;
    }
    lines.removeAll(QByteArray());
    return lines;
}

// Checks the state and controls that a first start gives.
void verifyFirstStart(TfrmMount &form, double elevationMinimum)
{
    QCOMPARE(form.Longitude(), TfrmMount::DefaultLongitude);
    QCOMPARE(form.Latitude(), TfrmMount::DefaultLatitude);
    QCOMPARE(form.NoFlyStop(), 185.0);
    QCOMPARE(form.NoFlyStart(), 180.0);
    QCOMPARE(form.Azimuth(), 180.0);
    QCOMPARE(form.Elevation(), 19.7);
    QCOMPARE(form.ElevationMaximum(), 90.0);
    // The minimum is a parameter because the first-start values leave it alone. It keeps what a
    // read before a failure set, or else the built 0.
    QCOMPARE(form.ElevationMinimum(), elevationMinimum);
    QCOMPARE(form.MountType, mtAllSky);
    QCOMPARE(form.nsAzimuth->Text(), QStringLiteral("180.0"));
    QCOMPARE(form.nsElevation->Text(), QStringLiteral("19.7"));
    QCOMPARE(form.gNoFlyZone->Value(), 180.0);
    QCOMPARE(form.gElMinMax->Value(), 19.7);
    QVERIFY(!form.InNoFly(0));
}

} // namespace

class tst_MountSettings : public QObject
{
    Q_OBJECT

private slots:
    // Empties the hive and the collected error reports before each test, because the fixture lives
    // as long as the test object.
    void init()
    {
        MountFixture::ClearHive();
        fixture.Reports.clear();
    }

    void firstStartSetsDefaultsAndStoresNothing();
    void firstCloseWritesTenValuesInOrder();
    void byteLayouts();
    void saveLeavesOnlyTheTenValues();
    void saveTakesStateNotFields();
    void editSurvivesRestart();
    void fieldsNotStoredComeBackFromTheLayout();
    void completeKeyLoads();
    void readFailures_data();
    void readFailures();
    void damagedFile_data();
    void damagedFile();
    void travelRules_data();
    void travelRules();
    void mountTypeOrdinals_data();
    void mountTypeOrdinals();
    void siteTextMatchingTheFieldIsKept();
    void keyThatCannotBeDeleted();
    void keyReadableWithoutFullAccess();
    void keyRefusingReadingCountsAsAbsent();
    void readOnlyKeyIsNeverReplaced_data();
    void readOnlyKeyIsNeverReplaced();
    void failedSaveKeepsWindowOpen();

private:
    MountFixture fixture;
};

// Creating the form only loads, so no key exists until the close.
void tst_MountSettings::firstStartSetsDefaultsAndStoresNothing()
{
    auto form = MountFixture::Created();
    verifyFirstStart(*form, 0.0);
    QVERIFY(!keyExists()); // nothing is written before the close
    QVERIFY(fixture.Reports.isEmpty());
}

// The ten values in the order the close writes them, which differs from the order the load reads
// them.
void tst_MountSettings::firstCloseWritesTenValuesInOrder()
{
    auto form = MountFixture::Created();
    QVERIFY(form->close());
    QCOMPARE(keyValueLines(),
        (QList<QByteArray> {
            dwordLine("MountType", 1),
            floatLine("OpFreq", 1420),
            floatLine("Latitude", TfrmMount::DefaultLatitude),
            floatLine("Longitude", TfrmMount::DefaultLongitude),
            floatLine("Azimuth", 180),
            floatLine("Elevation", 19.7),
            floatLine("ElevationMaximum", 90),
            floatLine("ElevationMinimum", 0),
            floatLine("NoFlyStop", 185),
            floatLine("NoFlyStart", 180),
        }));
    QVERIFY(fixture.Reports.isEmpty());
}

// The raw bytes pin the stored types: each double as 8 binary bytes, with 1420 as
// 0x4096300000000000, and the mount type as a dword.
void tst_MountSettings::byteLayouts()
{
    auto form = MountFixture::Created();
    QVERIFY(form->close());
    const QList<QByteArray> lines = keyValueLines();
    QVERIFY(lines.contains("\"Azimuth\"=hex:00,00,00,00,00,80,66,40"));
    QVERIFY(lines.contains("\"OpFreq\"=hex:00,00,00,00,00,30,96,40"));
    QVERIFY(lines.contains("\"MountType\"=dword:00000001"));
    TRegistry reg;
    QVERIFY(reg.OpenKey(Key, false));
    QCOMPARE(reg.ReadFloat("Azimuth"), 180.0);
    QCOMPARE(reg.ReadInteger("MountType"), 1);
}

// The save replaces the key rather than updating it: a foreign value, a comment line and nested
// subkeys are all gone after the close.
void tst_MountSettings::saveLeavesOnlyTheTenValues()
{
    writeKey(keyLines() + QList<QByteArray> { "\"Extra\"=dword:00000005", "; an operator's note" });
    QVERIFY(QDir().mkpath(MountFixture::KeyDirectory() + "/Sub/Deeper"));
    auto form = MountFixture::Created();
    QVERIFY(form->close());
    QCOMPARE(keyValueLines().size(), 10);
    QVERIFY(!QFileInfo::exists(MountFixture::KeyDirectory() + "/Sub"));
    QFile f(MountFixture::KeyDirectory() + "/values.reg");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.readAll().contains("Extra"));
}

// The close writes the state, not what the fields show: latitude 12.345 though the field shows
// 12.3, azimuth 400 past the field's limit, and ordinal 2. OpFreq, by contrast, comes from the
// frequency field.
void tst_MountSettings::saveTakesStateNotFields()
{
    auto form = MountFixture::Created();
    form->SetLatitude(12.345); // the field shows 12.3
    form->SetAzimuth(400); // the field limits to 360...
    form->SetAzimuth(400); // ...and the state keeps 400 the second time
    form->nsOpFreq->SetValue(610);
    form->MountType = static_cast<TMountType>(2);
    QVERIFY(form->close());
    TRegistry reg;
    QVERIFY(reg.OpenKey(Key, false));
    QCOMPARE(reg.ReadFloat("Latitude"), 12.345);
    QCOMPARE(reg.ReadFloat("Azimuth"), 400.0);
    QCOMPARE(reg.ReadFloat("OpFreq"), 610.0);
    QCOMPARE(reg.ReadInteger("MountType"), 2);
}

// Edited values come back on the next start. The dial follows the loaded azimuth, but the group
// stays on its layout index.
void tst_MountSettings::editSurvivesRestart()
{
    {
        auto form = MountFixture::Created();
        form->SetAzimuth(123.4);
        form->SetElevation(-12.5);
        form->rgMountType->SetItemIndex(0);
        QVERIFY(form->close());
    }
    auto form = MountFixture::Created();
    QCOMPARE(form->Azimuth(), 123.4);
    QCOMPARE(form->Elevation(), -12.5);
    QCOMPARE(form->MountType, mtDrift);
    QCOMPARE(form->rgMountType->ItemIndex(), 1); // the group is not set from the state
    QCOMPARE(form->gNoFlyZone->Value(), 123.4);
}

// Frequency, dish and Diameter are not stored. After a restart the fields show the layout values
// and Diameter is 0.
void tst_MountSettings::fieldsNotStoredComeBackFromTheLayout()
{
    {
        auto form = MountFixture::Created();
        form->nsOpFreq->SetValue(610);
        form->nsDishDia->SetValue(25);
        form->SetDiameter(9);
        QVERIFY(form->close());
    }
    auto form = MountFixture::Created();
    QCOMPARE(form->nsOpFreq->Text(), QStringLiteral("1420"));
    QCOMPARE(form->nsDishDia->Text(), QStringLiteral("3.2"));
    QCOMPARE(form->Diameter(), 0.0);
}

// Every stored value loads, and the field texts round to one decimal, so -4.25 shows as -4.3. The
// load leaves the file exactly as it was and reports nothing.
void tst_MountSettings::completeKeyLoads()
{
    writeKey(keyLines());
    const QList<QByteArray> before = keyValueLines();
    auto form = MountFixture::Created();
    QCOMPARE(form->NoFlyStop(), 185.0);
    QCOMPARE(form->NoFlyStart(), 180.0);
    QCOMPARE(form->Azimuth(), 123.4);
    QCOMPARE(form->Elevation(), 45.5);
    QCOMPARE(form->MountType, mtDrift);
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
    QCOMPARE(form->ElevationMaximum(), 80.0);
    QCOMPARE(form->ElevationMinimum(), 7.5);
    QCOMPARE(form->Longitude(), -4.25);
    QCOMPARE(form->Latitude(), 40.5);
    QCOMPARE(form->nsLongitude->Text(), QStringLiteral("-4.3"));
    QCOMPARE(form->nsLatitude->Text(), QStringLiteral("40.5"));
    QCOMPARE(form->nsOpFreq->Text(), QStringLiteral("1420")); // "OpFreq" is never read
    QCOMPARE(form->gNoFlyZone->Value(), 123.4);
    QCOMPARE(form->gElMinMax->Value(), 45.5);
    QCOMPARE(keyValueLines(), before);
    QVERIFY(fixture.Reports.isEmpty());
}

// Each row damages one value. The load reads NoFlyStop, NoFlyStart, Azimuth, Elevation, MountType,
// ElevationMaximum, ElevationMinimum, Longitude and Latitude in that order. Only a failure after
// ElevationMinimum, the seventh read, leaves its stored 7.5 behind.
void tst_MountSettings::readFailures_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("line"); // empty: the value is missing
    QTest::addColumn<double>("elevationMinimum");

    QTest::newRow("first read as dword")
        << QByteArray("NoFlyStop") << dwordLine("NoFlyStop", 185) << 0.0;
    QTest::newRow("first read missing") << QByteArray("NoFlyStop") << QByteArray() << 0.0;
    QTest::newRow("third read of 4 bytes")
        << QByteArray("Azimuth") << QByteArray("\"Azimuth\"=hex:00,00,80,66") << 0.0;
    QTest::newRow("third read of 16 bytes")
        << QByteArray("Azimuth")
        << QByteArray("\"Azimuth\"=hex:00,00,00,00,00,80,66,40,00,00,00,00,00,80,66,40") << 0.0;
    QTest::newRow("third read as text")
        << QByteArray("Azimuth") << QByteArray("\"Azimuth\"=\"180\"") << 0.0;
    QTest::newRow("third read unparseable")
        << QByteArray("Azimuth") << QByteArray("\"Azimuth\"=hex:zz") << 0.0;
    QTest::newRow("fifth read as binary")
        << QByteArray("MountType") << QByteArray("\"MountType\"=hex:01,00,00,00") << 0.0;
    QTest::newRow("fifth read of 8 dword bytes")
        << QByteArray("MountType") << QByteArray("\"MountType\"=hex(4):01,00,00,00,00,00,00,00")
        << 0.0;
    QTest::newRow("eighth read missing keeps the minimum")
        << QByteArray("Longitude") << QByteArray() << 7.5;
    QTest::newRow("last read missing keeps the minimum")
        << QByteArray("Latitude") << QByteArray() << 7.5;
    QTest::newRow("last read as dword keeps the minimum")
        << QByteArray("Latitude") << dwordLine("Latitude", 40) << 7.5;
    // NaN and infinity are well-formed doubles, yet they also count as failed reads.
    QTest::newRow("not a number") << QByteArray("Elevation") << floatLine("Elevation", std::nan(""))
                                  << 0.0;
    QTest::newRow("infinity") << QByteArray("ElevationMaximum")
                              << floatLine(
                                     "ElevationMaximum", std::numeric_limits<double>::infinity())
                              << 0.0;
}

void tst_MountSettings::readFailures()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, line);
    QFETCH(double, elevationMinimum);

    writeKey(replaced(keyLines(), name, line));
    // The extra subkey must be removed as well, or the folder check below would fail.
    QVERIFY(QDir().mkpath(MountFixture::KeyDirectory() + "/Sub"));
    auto form = MountFixture::Created();
    // The key is gone with its subkeys, and the first-start values apply.
    QVERIFY(!keyExists());
    QVERIFY(!QFileInfo::exists(MountFixture::KeyDirectory()));
    verifyFirstStart(*form, elevationMinimum);
    QVERIFY(fixture.Reports.isEmpty()); // handled, never shown
}

// File contents that cannot be read as a key. Each must act like an absent key: first-start
// values, no key left and no report.
void tst_MountSettings::damagedFile_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("garbage") << QByteArray("\x01\x02 not a registry file \xff\xfe");
    QTest::newRow("truncated line") << keyLines().join('\n').left(200);
    QTest::newRow("NUL bytes") << keyLines().join('\n').replace("hex:", QByteArray("hex:\0", 5));
    QTest::newRow("invalid UTF-8 names")
        << keyLines().join('\n').replace("Azimuth", "Azi\xc3\x28muth");
    // The lines after the filler are sound, so only the filler can make the load fail.
    QTest::newRow("too big to be a key")
        << QByteArray(5 * 1024 * 1024, 'x') + '\n' + keyLines().join('\n');
    QTest::newRow("empty") << QByteArray();
}

void tst_MountSettings::damagedFile()
{
    QFETCH(QByteArray, content);
    QVERIFY(QDir().mkpath(MountFixture::KeyDirectory()));
    QFile f(MountFixture::KeyDirectory() + "/values.reg");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    auto form = MountFixture::Created();
    verifyFirstStart(*form, 0.0);
    QVERIFY(!keyExists());
    QVERIFY(fixture.Reports.isEmpty());
    // The next close writes a sound key again.
    QVERIFY(form->close());
    QCOMPARE(keyValueLines().size(), 10);
}

void tst_MountSettings::travelRules_data()
{
    QTest::addColumn<double>("azimuth");
    QTest::addColumn<double>("elevation");
    QTest::addColumn<double>("stateAzimuth");
    QTest::addColumn<QString>("azimuthText");
    QTest::addColumn<double>("dial");
    QTest::addColumn<double>("stateElevation");
    QTest::addColumn<QString>("elevationText");
    QTest::addColumn<double>("gauge");

    QTest::newRow("azimuth 400") << 400.0 << 45.5 << 360.0 << "360.0" << 360.0 << 45.5 << "45.5"
                                 << 45.5;
    QTest::newRow("azimuth -10 stays unlimited")
        << -10.0 << 45.5 << -10.0 << "0.0" << 0.0 << 45.5 << "45.5" << 45.5;
    QTest::newRow("elevation 95") << 10.0 << 95.0 << 10.0 << "10.0" << 10.0 << 90.0 << "90.0"
                                  << 90.0;
    QTest::newRow("elevation -95")
        << 10.0 << -95.0 << 10.0 << "10.0" << 10.0 << -90.0 << "-90.0" << 0.0;
    QTest::newRow("elevation 0: gauge keeps 33")
        << 10.0 << 0.0 << 10.0 << "10.0" << 10.0 << 0.0 << "0.0" << 33.0;
    QTest::newRow("elevation 0.004: gauge keeps 33")
        << 10.0 << 0.004 << 10.0 << "10.0" << 10.0 << 0.004 << "0.0" << 33.0;
    QTest::newRow("azimuth 99: the dial stays")
        << 99.0 << 45.5 << 99.0 << "99.0" << 99.0 << 45.5 << "45.5" << 45.5;
}

void tst_MountSettings::travelRules()
{
    QFETCH(double, azimuth);
    QFETCH(double, elevation);
    QFETCH(double, stateAzimuth);
    QFETCH(QString, azimuthText);
    QFETCH(double, dial);
    QFETCH(double, stateElevation);
    QFETCH(QString, elevationText);
    QFETCH(double, gauge);

    // Only azimuth and elevation change; every other stored value keeps its Stored default.
    Stored stored;
    stored.azimuth = azimuth;
    stored.elevation = elevation;
    writeKey(keyLines(stored));
    auto form = MountFixture::Created();
    QCOMPARE(form->Azimuth(), stateAzimuth);
    QCOMPARE(form->nsAzimuth->Text(), azimuthText);
    QCOMPARE(form->gNoFlyZone->Value(), dial);
    QCOMPARE(form->Elevation(), stateElevation);
    QCOMPARE(form->nsElevation->Text(), elevationText);
    QCOMPARE(form->gElMinMax->Value(), gauge);
    // What the state holds is what the no-fly test uses and the next close saves.
    QVERIFY(form->close());
    TRegistry reg;
    QVERIFY(reg.OpenKey(Key, false));
    QCOMPARE(reg.ReadFloat("Azimuth"), stateAzimuth);
    QCOMPARE(reg.ReadFloat("Elevation"), stateElevation);
}

// The stored dword is cut to its low byte: 256 = 0x100 gives 0 and 257 = 0x101 gives 1, while 2
// stays 2. A dword of only two bytes is still accepted.
void tst_MountSettings::mountTypeOrdinals_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("ordinal");

    QTest::newRow("0") << dwordLine("MountType", 0) << 0;
    QTest::newRow("1") << dwordLine("MountType", 1) << 1;
    QTest::newRow("256 keeps the low byte") << dwordLine("MountType", 256) << 0;
    QTest::newRow("257") << dwordLine("MountType", 257) << 1;
    QTest::newRow("2 is kept") << dwordLine("MountType", 2) << 2;
    QTest::newRow("dword of two bytes") << QByteArray("\"MountType\"=hex(4):01,00") << 1;
}

// The group keeps its layout index 1 whatever loads, and the close writes the cut ordinal back.
void tst_MountSettings::mountTypeOrdinals()
{
    QFETCH(QByteArray, line);
    QFETCH(int, ordinal);

    writeKey(replaced(keyLines(), "MountType", line));
    auto form = MountFixture::Created();
    QCOMPARE(int(form->MountType), ordinal);
    QCOMPARE(form->rgMountType->ItemIndex(), 1);
    QVERIFY(form->close());
    TRegistry reg;
    QVERIFY(reg.OpenKey(Key, false));
    QCOMPARE(reg.ReadInteger("MountType"), ordinal);
}

// A loaded value is kept exactly even when its field rounds it: latitude 12.34 shows 12.3, and
// longitude 0.03 shows 0.
void tst_MountSettings::siteTextMatchingTheFieldIsKept()
{
    Stored stored;
    stored.latitude = 12.34;
    stored.longitude = 0.03; // shows "0", the text the field shows before the load
    writeKey(keyLines(stored));
    auto form = MountFixture::Created();
    QCOMPARE(form->nsLatitude->Text(), QStringLiteral("12.3"));
    QCOMPARE(form->Latitude(), 12.34);
    QCOMPARE(form->nsLongitude->Text(), QStringLiteral("0"));
    QCOMPARE(form->Longitude(), 0.03);
    QVERIFY(form->close());
    TRegistry reg;
    QVERIFY(reg.OpenKey(Key, false));
    QCOMPARE(reg.ReadFloat("Longitude"), 0.03);
}

namespace {
// Runs a start in an unprivileged child and reports what it left, one
// "name=value" per line.
QByteArray startAsOrdinaryUser()
{
    auto form = MountFixture::Created();
    QByteArray out;
    // 17 significant digits let the parent parse each double back to the same value.
    auto put = [&](const char *name, double value) {
        out += QByteArray(name) + '=' + QByteArray::number(value, 'g', 17) + '\n';
    };
    put("NoFlyStop", form->NoFlyStop());
    put("NoFlyStart", form->NoFlyStart());
    put("Azimuth", form->Azimuth());
    put("Elevation", form->Elevation());
    // MountType passes through the double parameter as its ordinal.
    put("MountType", form->MountType);
    put("ElevationMaximum", form->ElevationMaximum());
    put("ElevationMinimum", form->ElevationMinimum());
    put("Longitude", form->Longitude());
    put("Latitude", form->Latitude());
    put("dial", form->gNoFlyZone->Value());
    put("gauge", form->gElMinMax->Value());
    TRegistry reg;
    out += QByteArray("exists=") + (reg.KeyExists(TfrmMount::SettingsKey()) ? "yes" : "no") + '\n';
    return out;
}

// Splits each line at its first '='. Lines without one, or starting with it, are skipped, and a
// repeated name keeps its last value.
QMap<QByteArray, QByteArray> parse(const QByteArray &output)
{
    QMap<QByteArray, QByteArray> values;
    for (const QByteArray &line : output.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

// A hive of its own in /tmp for a test that runs a start as an ordinary
// user, who may not pass through the folders of the build tree.
class ChildHive
{
public:
    // Saves the old XDG_CONFIG_HOME, opens the folder to others for reading and passing through
    // (0755), and points XDG_CONFIG_HOME at it. The hive of the test and of its child then lies in
    // this folder.
    ChildHive()
        : FSaved(qgetenv("XDG_CONFIG_HOME"))
    {
        QFile::setPermissions(FDir.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(FDir.path()));
    }
    // Restores the saved variable; the temporary folder is removed with the member.
    ~ChildHive() { qputenv("XDG_CONFIG_HOME", FSaved); }

    // Gives the hive to the ordinary user, as it owns its own settings.
    void HandOver() const
    {
        if (!TestSupport::RunningAsRoot())
            return;
        const QString root = FDir.path() + "/registry";
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        // The list starts with the registry folder itself, because the iterator yields only what
        // lies below it. HandOver must therefore run after every file and folder of the key has
        // been written.
        QStringList paths { root };
        while (it.hasNext())
            paths.append(it.next());
        for (const QString &path : paths) {
            QVERIFY(::chown(QFile::encodeName(path).constData(), TestSupport::UnprivilegedUid,
                        TestSupport::UnprivilegedGid)
                == 0);
        }
    }

private:
    // The XXXXXX part gives each test its own folder name.
    QTemporaryDir FDir { QDir::tempPath() + "/mount-settings-XXXXXX" };
    QByteArray FSaved;
};
} // namespace

// Latitude, the last read, is missing, so the load tries to delete the key. The locked subkey with
// its inner folder makes that deletion fail.
void tst_MountSettings::keyThatCannotBeDeleted()
{
    ChildHive hive;
    writeKey(replaced(keyLines(), "Latitude", QByteArray()));
    const QString locked = MountFixture::KeyDirectory() + "/Locked";
    QVERIFY(QDir().mkpath(locked + "/Inner"));
    hive.HandOver();
    // A subkey whose contents cannot be removed keeps the key in place.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));

    const TestSupport::ChildResult r = TestSupport::RunUnprivileged(startAsOrdinaryUser);
    // Permissions are restored before any check, so a failing check still leaves a folder that the
    // temporary directory can remove.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(r.Ok(), r.Output.constData());
    const auto v = parse(r.Output);
    // The reads before the failing one stand; no first-start values follow.
    QCOMPARE(v["exists"], QByteArray("yes"));
    QCOMPARE(v["NoFlyStop"].toDouble(), 185.0);
    QCOMPARE(v["Azimuth"].toDouble(), 123.4);
    QCOMPARE(v["ElevationMaximum"].toDouble(), 80.0);
    QCOMPARE(v["ElevationMinimum"].toDouble(), 7.5);
    QCOMPARE(v["Longitude"].toDouble(), -4.25);
    // 0 is the built latitude, and MountType 0 is the stored drift-scan ordinal.
    QCOMPARE(v["Latitude"].toDouble(), 0.0);
    QCOMPARE(v["MountType"].toInt(), 0);
}

// With the key folder readable but not writable, the start neither loads nor deletes the key nor
// applies first-start values. The dial at 99 and the gauge at 33 are their built positions.
void tst_MountSettings::keyReadableWithoutFullAccess()
{
    ChildHive hive;
    writeKey(keyLines());
    hive.HandOver();
    // Readable, not writable by its user.
    QVERIFY(
        QFile::setPermissions(MountFixture::KeyDirectory(), QFile::ReadOwner | QFile::ExeOwner));
    const TestSupport::ChildResult r = TestSupport::RunUnprivileged(startAsOrdinaryUser);
    QFile::setPermissions(
        MountFixture::KeyDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(r.Ok(), r.Output.constData());
    const auto v = parse(r.Output);
    // Neither the stored nor the first-start values: everything as built.
    QCOMPARE(v["exists"], QByteArray("yes"));
    for (const char *name : { "NoFlyStop", "NoFlyStart", "Azimuth", "Elevation", "MountType",
             "ElevationMaximum", "ElevationMinimum", "Longitude", "Latitude" })
        QCOMPARE(v[name].toDouble(), 0.0);
    QCOMPARE(v["dial"].toDouble(), 99.0);
    QCOMPARE(v["gauge"].toDouble(), 33.0);
}

// A key folder that cannot be read counts as absent, so the first-start values apply.
void tst_MountSettings::keyRefusingReadingCountsAsAbsent()
{
    ChildHive hive;
    writeKey(keyLines());
    hive.HandOver();
    QVERIFY(QFile::setPermissions(MountFixture::KeyDirectory(), QFile::WriteOwner));
    const TestSupport::ChildResult r = TestSupport::RunUnprivileged(startAsOrdinaryUser);
    QFile::setPermissions(
        MountFixture::KeyDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(r.Ok(), r.Output.constData());
    const auto v = parse(r.Output);
    QCOMPARE(v["Azimuth"].toDouble(), 180.0);
    QCOMPARE(v["Elevation"].toDouble(), 19.7);
    QCOMPARE(v["MountType"].toInt(), 1);
    QCOMPARE(v["ElevationMinimum"].toDouble(), 0.0);
}

void tst_MountSettings::readOnlyKeyIsNeverReplaced_data()
{
    QTest::addColumn<bool>("lockDirectory"); // else the values file

    QTest::newRow("values file read-only") << false;
    QTest::newRow("key folder read-only") << true;
}

// A key its user may not change is neither loaded nor deleted nor rewritten:
// the start leaves everything as built, and every close fails at the first
// value with the stored file untouched.
void tst_MountSettings::readOnlyKeyIsNeverReplaced()
{
    QFETCH(bool, lockDirectory);

    ChildHive hive;
    writeKey(keyLines());
    const QString values = MountFixture::KeyDirectory() + QStringLiteral("/values.reg");
    QFile stored(values);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray before = stored.readAll();
    stored.close();
    hive.HandOver();
    // Either the folder loses its write right, or the values file keeps only its read right.
    const QString locked = lockDirectory ? MountFixture::KeyDirectory() : values;
    QVERIFY(QFile::setPermissions(locked,
        lockDirectory ? QFile::ReadOwner | QFile::ExeOwner
                      : QFileDevice::Permissions(QFile::ReadOwner)));

    // The child calls FormClose twice directly and collects each outcome as text, showing that
    // each attempt fails at MountType, the first value written.
    const TestSupport::ChildResult r = TestSupport::RunUnprivileged([] {
        auto form = MountFixture::Created();
        QByteArray out = "Azimuth=" + QByteArray::number(form->Azimuth()) + '\n';
        for (int attempt = 0; attempt < 2; ++attempt) {
            TCloseAction action = caFree;
            try {
                form->FormClose(nullptr, action);
                out += "closed\n";
            } catch (const Exception &e) {
                out += e.Message().toUtf8() + '\n';
            }
        }
        return out;
    });
    // Both rights are given back, whichever was taken, before the checks.
    QFile::setPermissions(
        MountFixture::KeyDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(values, QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY2(r.Ok(), r.Output.constData());
    QCOMPARE(r.Output,
        QByteArray("Azimuth=0\n"
                   "Failed to set data for 'MountType'\n"
                   "Failed to set data for 'MountType'\n"));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), before);
    // Besides the unchanged bytes, no other file appears in the folder and no journal appears at
    // the hive root, so the failed saves left no partial writes.
    QCOMPARE(QDir(MountFixture::KeyDirectory())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("values.reg") });
    QVERIFY(!QFileInfo::exists(TRegistry::HiveRoot() + QStringLiteral("/%journal")));
}

void tst_MountSettings::failedSaveKeepsWindowOpen()
{
    // A file where a key should be: the key can be neither deleted nor created.
    QVERIFY(QDir().mkpath(TRegistry::HiveRoot()));
    QFile blocker(TRegistry::HiveRoot() + "/SOFTWARE");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto form = MountFixture::Created();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // A failed save makes close return false and keeps the window shown, with the error reported
    // once. ReportText gives the message back unchanged.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QCOMPARE(fixture.Reports, QList<QString> { "Failed to set data for 'MountType'" });
    QCOMPARE(TApplication::ReportText(fixture.Reports.first()), fixture.Reports.first());
    // The next close runs the whole save again.
    QVERIFY(!form->close());
    QCOMPARE(fixture.Reports.size(), 2);
    QFile::remove(TRegistry::HiveRoot() + "/SOFTWARE");
    // Once the blocker is gone, the close succeeds without a new report and writes all ten values.
    QVERIFY(form->close());
    QCOMPARE(fixture.Reports.size(), 2);
    QCOMPARE(keyValueLines().size(), 10);
}

QTEST_MAIN(tst_MountSettings)
#include "tst_mount_settings.moc"
