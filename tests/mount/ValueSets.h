#pragma once

// The ten values a close stores, as whole sets that the crash tests save and
// tell apart: how a set goes into the window, what the window holds, and what
// the key holds straight from the store.

#include "MountFixture.h"
#include "TAbNumSpin.h"
#include "TRegistry.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <limits>

namespace ValueSets {

inline const QString Key = TfrmMount::SettingsKey();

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
inline const Settings SetA { 0, 610.5, 40.5, -4.5, 123.4, 45.5, 80.0, 7.5, 200.5, 170.25 };
inline const Settings SetB { 1, 2695.5, -33.5, 116.5, 287.6, -12.5, 72.25, 12.75, 95.5, 110.25 };
// What the key holds before two instances close, so that a close that
// stored nothing cannot pass for one that stored its set.
inline const Settings SetC { 1, 1200.5, 12.5, 45.5, 33.3, 60.25, 85.5, 3.25, 320.5, 300.25 };
inline const Settings *const Sets[] = { &SetA, &SetB };

inline QString Describe(const Settings &s)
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
inline char *toString(const Settings &s)
{
    return qstrdup(qPrintable(Describe(s)));
}

// 0 for set A, 1 for set B, -1 for anything else.
inline int WhichSet(const Settings &s)
{
    return s == SetA ? 0 : s == SetB ? 1 : -1;
}

// Puts a set into the window through the ways a user or host changes it.
inline void Apply(TfrmMount &form, const Settings &s)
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
inline Settings StateOf(const TfrmMount &form)
{
    return { int(form.MountType), form.nsOpFreq->Value(), form.Latitude(), form.Longitude(),
        form.Azimuth(), form.Elevation(), form.ElevationMaximum(), form.ElevationMinimum(),
        form.NoFlyStop(), form.NoFlyStart() };
}

// The close's save, with the action a close request passes.
inline void Save(TfrmMount &form)
{
    TCloseAction action = caHide;
    form.FormClose(&form, action);
}

inline constexpr double Unreadable = std::numeric_limits<double>::quiet_NaN();

inline double StoredFloat(TRegistry &reg, const char *name)
{
    try {
        return reg.ReadFloat(QString::fromLatin1(name));
    } catch (const Exception &) {
        return Unreadable;
    }
}

// The ten values straight from the key; what cannot be read is NaN (and -1
// for the mount type).
inline Settings StoredSettings()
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

// What a start of this window brings back: the nine values its load set,
// and "OpFreq", which the load never reads, straight from the key.
inline Settings LoadedBy(const TfrmMount &started)
{
    Settings s = StateOf(started);
    s.opFreq = StoredSettings().opFreq;
    return s;
}

// What the next start brings back.
inline Settings NextStart()
{
    return LoadedBy(*MountFixture::Created());
}

inline QString JournalPath()
{
    return TRegistry::HiveRoot() + QLatin1Char('/') + QLatin1String(TRegistry::JournalName);
}

// The value lines of the key's file: exactly ten when it holds one save; -1
// when there is no file.
inline int StoredValueCount()
{
    QFile f(MountFixture::KeyDirectory() + QStringLiteral("/values.reg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith('"'))
            ++count;
    }
    return count;
}

// Everything in the hive, for the message of a failure.
inline QString HiveListing()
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

} // namespace ValueSets
