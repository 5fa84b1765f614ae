// The program's own save and load of the window's settings, for
// scripts/powercut-check, which cuts the power (copies the disk image) while a
// save runs and after it has returned, and judges each copy with this probe.
//
//   powercut_probe save A|B CLOSED_MARKER [CLOSING_MARKER]
//       Builds the window as the program does, gives it value set A or B and
//       runs its close handler. CLOSING_MARKER is created just before the
//       handler runs; CLOSED_MARKER once it has returned without exception,
//       holding that moment in nanoseconds since the epoch. Exit 0, or 1 when
//       the save failed. The environment may ask it to list the file-system
//       steps of the save, or to stop itself at one of them, so that the
//       disk can be copied at exactly that point (see StepCut.h).
//   powercut_probe start
//       Builds the window as the program does, its create handler (the load,
//       and the recovery of a change that a dead process left) counted as one
//       run of steps, so that the environment can list them or stop the start
//       at any one as it can a save; then prints what "load" prints of the key
//       the start left. Exit 0, or 1 when the window reported an error.
//   powercut_probe load
//       Reads the settings key straight from the store, then builds the window
//       as the program does (which loads the key), and prints one line: "A" or
//       "B" when both the key and the window hold exactly that set, "NONE" when
//       there is no key and the window shows what it shows at a first start,
//       otherwise "OTHER: " and what was found. A key with subkeys adds them:
//       "A; subkeys Extra, Locked".
//
// The settings location is the one the environment gives (XDG_CONFIG_HOME).

#include "HiveFiles.h"
#include "RegValueFile.h"
#include "StepCut.h"
#include "TAbNumSpin.h"
#include "TApplication.h"
#include "TRegistry.h"
#include "uMount.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Set { A, B };

// One stored value: its name, how the window's state shows it, how the probe
// gives it to the window, and its value in each set. Every value differs
// between the sets, so a key mixed from both can never pass for either. The
// values are well inside the fields' limits and exact at their display
// precision, so that the window's load gives back what was stored.
struct Entry
{
    const char *Name;
    bool Integer; // a dword; the rest are doubles
    bool LoadedByWindow; // OpFreq is saved but never loaded back
    double (*Read)(const TfrmMount &);
    void (*Write)(TfrmMount &, double);
    double A, B;

    double In(Set s) const { return s == Set::A ? A : B; }
};

// In the order the save writes them.
const Entry Entries[] = {
    { "MountType", true, true, [](const TfrmMount &f) { return double(f.MountType); },
        [](TfrmMount &f, double v) { f.MountType = static_cast<TMountType>(int(v)); }, 0, 1 },
    { "OpFreq", false, false, [](const TfrmMount &f) { return f.nsOpFreq->Value(); },
        [](TfrmMount &f, double v) { f.nsOpFreq->SetValue(v); }, 610, 1420.5 },
    { "Latitude", false, true, [](const TfrmMount &f) { return f.Latitude(); },
        [](TfrmMount &f, double v) { f.SetLatitude(v); }, 40.5, -33.75 },
    { "Longitude", false, true, [](const TfrmMount &f) { return f.Longitude(); },
        [](TfrmMount &f, double v) { f.SetLongitude(v); }, -4.25, 151.25 },
    { "Azimuth", false, true, [](const TfrmMount &f) { return f.Azimuth(); },
        [](TfrmMount &f, double v) { f.SetAzimuth(v); }, 123.5, 250.25 },
    { "Elevation", false, true, [](const TfrmMount &f) { return f.Elevation(); },
        [](TfrmMount &f, double v) { f.SetElevation(v); }, 45.5, -12.5 },
    { "ElevationMaximum", false, true, [](const TfrmMount &f) { return f.ElevationMaximum(); },
        [](TfrmMount &f, double v) { f.SetElevationMaximum(v); }, 80, 85 },
    { "ElevationMinimum", false, true, [](const TfrmMount &f) { return f.ElevationMinimum(); },
        [](TfrmMount &f, double v) { f.SetElevationMinimum(v); }, 7.5, 5 },
    { "NoFlyStop", false, true, [](const TfrmMount &f) { return f.NoFlyStop(); },
        [](TfrmMount &f, double v) { f.SetNoFlyStop(v); }, 200, 95 },
    { "NoFlyStart", false, true, [](const TfrmMount &f) { return f.NoFlyStart(); },
        [](TfrmMount &f, double v) { f.SetNoFlyStart(v); }, 190, 75 },
};

QString Number(double v)
{
    return QString::number(v, 'g', 17);
}

// The exception reports of the window, which would otherwise be message boxes.
QStringList Reports;

// The window as the program creates it: layout, then the create handler,
// which loads the settings key.
std::unique_ptr<TfrmMount> CreateWindow()
{
    auto form = std::make_unique<TfrmMount>();
    form->DoCreate();
    return form;
}

bool CreateMarker(const char *path, const QByteArray &content)
{
    QFile marker(QFile::decodeName(path));
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && marker.write(content) == content.size();
}

bool ConfigureCut(const char *mode)
{
    std::string error;
    if (Cut::Configure(QFile::encodeName(TRegistry::HiveRoot()).toStdString(), &error))
        return true;
    std::fprintf(stderr, "%s: %s\n", mode, error.c_str());
    return false;
}

int Save(Set set, const char *closedMarker, const char *closingMarker)
{
    if (!ConfigureCut("save"))
        return 2;
    std::string cutError;
    auto form = CreateWindow();
    if (!Reports.isEmpty()) {
        std::fprintf(stderr, "save: the window reported at creation: %s\n",
            qPrintable(Reports.join(QStringLiteral("; "))));
        return 2;
    }
    for (const Entry &e : Entries)
        e.Write(*form, e.In(set));
    // The window's state must be the set exactly, or the load's verdicts
    // would compare against values that were never saved.
    for (const Entry &e : Entries) {
        if (e.Read(*form) != e.In(set)) {
            std::fprintf(stderr, "save: %s is %s after writing %s\n", e.Name,
                qPrintable(Number(e.Read(*form))), qPrintable(Number(e.In(set))));
            return 2;
        }
    }

    if (closingMarker && !CreateMarker(closingMarker, QByteArray())) {
        std::fprintf(stderr, "save: cannot create %s\n", closingMarker);
        return 2;
    }
    TCloseAction action = caHide;
    const char *failure = nullptr;
    std::string what;
    Cut::Begin();
    try {
        form->FormClose(nullptr, action);
    } catch (const std::exception &e) {
        failure = "the close failed: ";
        what = e.what();
    } catch (...) {
        failure = "the close failed with an unknown exception";
    }
    Cut::End();
    if (failure) {
        std::fprintf(stderr, "save: %s%s\n", failure, what.c_str());
        Cut::Finish(&cutError); // the steps made so far, for the record
        return 1;
    }
    if (!Cut::Finish(&cutError)) {
        std::fprintf(stderr, "save: %s\n", cutError.c_str());
        return 2;
    }
    // Self-check of the harness, never the default: with everything flushed
    // here, every copy taken after the close returned must hold the new set,
    // whatever the store does; if not, the copying or mounting is at fault.
    if (qEnvironmentVariable("POWERCUT_SYNC_AFTER_SAVE") == QLatin1String("1"))
        ::sync();

    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (!CreateMarker(closedMarker, QByteArray::number(qint64(now.count())) + '\n')) {
        std::fprintf(stderr, "save: cannot create %s\n", closedMarker);
        return 2;
    }
    return 0;
}

// What the store holds for one value: its number, or why it cannot be read.
struct RawValue
{
    std::optional<double> Value;
    QString Error;
};

// What a key that is neither set holds, value by value, in a few words:
// "set B's MountType, OpFreq; missing: NoFlyStart".
QString Describe(const QList<RawValue> &raw, const QStringList &extra)
{
    QStringList ofA, ofB, missing, others;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const Entry &e = Entries[i];
        const QString name = QLatin1String(e.Name);
        if (!raw[i].Value && raw[i].Error.startsWith(QLatin1String("Failed to get data")))
            missing.append(name);
        else if (!raw[i].Value)
            others.append(QStringLiteral("%1 unreadable (%2)").arg(name, raw[i].Error));
        else if (*raw[i].Value == e.A)
            ofA.append(name);
        else if (*raw[i].Value == e.B)
            ofB.append(name);
        else
            others.append(QStringLiteral("%1=%2").arg(name, Number(*raw[i].Value)));
    }
    QStringList parts;
    const QString comma = QStringLiteral(", ");
    if (!ofA.isEmpty())
        parts.append(QStringLiteral("set A's ") + ofA.join(comma));
    if (!ofB.isEmpty())
        parts.append(QStringLiteral("set B's ") + ofB.join(comma));
    if (!missing.isEmpty())
        parts.append(QStringLiteral("missing: ") + missing.join(comma));
    parts += others;
    for (const QString &name : extra)
        parts.append(QStringLiteral("extra value ") + name);
    return parts.join(QStringLiteral("; "));
}

QString SettingsFolder()
{
    return TRegistry::HiveRoot() + QStringLiteral("/SOFTWARE/Talpix Net/Antenna/Mount");
}

// The subkeys of the settings key as the store sees them: folders, never
// links, whose names are key names (not a key moved aside, say), sorted.
QStringList Subkeys()
{
    QStringList names;
    const QDir folder(SettingsFolder());
    const auto entries
        = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QByteArray name = QFile::encodeName(entry);
        struct stat st;
        if (::lstat(QFile::encodeName(folder.filePath(entry)).constData(), &st) != 0
            || !S_ISDIR(st.st_mode))
            continue;
        if (const auto key = Hive::KeyNameOf(name))
            names.append(*key);
    }
    names.sort();
    return names;
}

// With no key, the start must show exactly what it shows with no hive at all.
QString FirstStartVerdict()
{
    const auto form = CreateWindow();
    if (!Reports.isEmpty())
        return QStringLiteral("OTHER: no key, and the window reported: ")
            + Reports.join(QStringLiteral("; "));

    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("no temporary folder for the first-start window");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("absent"))));
    const auto fresh = CreateWindow();
    qputenv("XDG_CONFIG_HOME", config);
    if (!Reports.isEmpty())
        throw std::runtime_error("the first-start window reported an error");

    QStringList wrong;
    for (const Entry &e : Entries) {
        if (e.Read(*form) != e.Read(*fresh))
            wrong.append(
                QStringLiteral("%1=%2 (a first start: %3)")
                    .arg(QLatin1String(e.Name), Number(e.Read(*form)), Number(e.Read(*fresh))));
    }
    if (!wrong.isEmpty())
        return QStringLiteral("OTHER: no key, but the window loaded ")
            + wrong.join(QStringLiteral(", "));
    return QStringLiteral("NONE");
}

// The verdict on the key as it is on disk now; prints nothing.
QString Classify()
{
    QList<RawValue> raw;
    {
        TRegistry reg;
        if (!reg.KeyExists(TfrmMount::SettingsKey()))
            return FirstStartVerdict();
        if (!reg.OpenKey(TfrmMount::SettingsKey(), false))
            return QStringLiteral("OTHER: the key does not open");
        for (const Entry &e : Entries) {
            RawValue v;
            try {
                v.Value = e.Integer ? double(reg.ReadInteger(QLatin1String(e.Name)))
                                    : reg.ReadFloat(QLatin1String(e.Name));
            } catch (const std::exception &x) {
                v.Error = QString::fromLocal8Bit(x.what());
            }
            raw.append(v);
        }
    }

    // A value the save never writes would make the key neither set.
    QStringList extra;
    {
        QFile file(SettingsFolder() + u'/' + QLatin1String(TRegistry::ValuesFileName));
        // No values file is a key without values, as the store reads it.
        if (file.exists() && !file.open(QIODevice::ReadOnly))
            return QStringLiteral("OTHER: the values file does not open");
        QSet<QString> known;
        for (const Entry &e : Entries)
            known.insert(QString::fromLatin1(e.Name).toLower());
        const TRegValueFile values = TRegValueFile::Parse(file.readAll());
        for (const auto &line : values.Lines()) {
            if (line.Name && !known.contains(line.Name->toLower()))
                extra.append(*line.Name);
        }
    }

    std::optional<Set> held;
    for (const Set s : { Set::A, Set::B }) {
        bool all = extra.isEmpty();
        for (qsizetype i = 0; i < raw.size(); ++i)
            all = all && raw[i].Value && *raw[i].Value == Entries[i].In(s);
        if (all)
            held = s;
    }
    if (!held)
        return QStringLiteral("OTHER: ") + Describe(raw, extra);

    // The program's own load must give the same set back.
    const auto form = CreateWindow();
    if (!Reports.isEmpty())
        return QStringLiteral("OTHER: the window reported: ") + Reports.join(QStringLiteral("; "));
    QStringList wrong;
    for (const Entry &e : Entries) {
        if (e.LoadedByWindow && e.Read(*form) != e.In(*held))
            wrong.append(QStringLiteral("%1=%2").arg(QLatin1String(e.Name), Number(e.Read(*form))));
    }
    const QString name = *held == Set::A ? QStringLiteral("A") : QStringLiteral("B");
    if (!wrong.isEmpty())
        return QStringLiteral("OTHER: the key holds %1 but the window loaded ").arg(name)
            + wrong.join(QStringLiteral(", "));
    // A subkey that a save removes belongs to the set it was saved with.
    const QStringList subkeys = Subkeys();
    if (!subkeys.isEmpty())
        return name + QStringLiteral("; subkeys ") + subkeys.join(QStringLiteral(", "));
    return name;
}

int Start()
{
    if (!ConfigureCut("start"))
        return 2;
    auto form = std::make_unique<TfrmMount>();
    Cut::Begin();
    form->DoCreate(); // reports what it raises instead of passing it on
    Cut::End();
    std::string cutError;
    if (!Cut::Finish(&cutError)) {
        std::fprintf(stderr, "start: %s\n", cutError.c_str());
        return 2;
    }
    if (!Reports.isEmpty()) {
        std::fprintf(stderr, "start: the window reported: %s\n",
            qPrintable(Reports.join(QStringLiteral("; "))));
        return 1;
    }
    form.reset();
    std::printf("%s\n", qPrintable(Classify()));
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
        "usage: powercut_probe save A|B CLOSED_MARKER [CLOSING_MARKER]\n"
        "       powercut_probe start\n"
        "       powercut_probe load\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    std::optional<Set> set;
    if (std::strcmp(mode, "save") == 0 && (argc == 4 || argc == 5)) {
        if (std::strcmp(argv[2], "A") == 0)
            set = Set::A;
        else if (std::strcmp(argv[2], "B") == 0)
            set = Set::B;
        else
            return Usage();
    } else if ((std::strcmp(mode, "load") != 0 && std::strcmp(mode, "start") != 0) || argc != 2) {
        return Usage();
    }

    int appArgc = 1;
    TApplication application(appArgc, argv);
    Application->OnException = [](QObject *, const Exception &e) { Reports.append(e.Message()); };
    try {
        if (set)
            return Save(*set, argv[3], argc == 5 ? argv[4] : nullptr);
        if (std::strcmp(mode, "start") == 0)
            return Start();
        const QString verdict = Classify();
        std::printf("%s\n", qPrintable(verdict));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", mode, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", mode);
    }
    return 2;
}
