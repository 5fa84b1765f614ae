#include "TRegistry.h"

#include "HiveJournal.h"

#include <QFile>
#include <QtEndian>

#include <bit>
#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using Hive::Fd;

namespace {

// The right to read a key, as the key-exists test asks for it.
constexpr unsigned KeyReadRights = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

[[noreturn]] void Fail(const char *format, const QString &name)
{
    throw ERegistryException(QString::fromLatin1(format).arg(name));
}

struct KeyPath
{
    bool Absolute = false;
    QStringList Segments;
};

// Empty, "." and ".." segments are refused so that no key path can leave the
// hive or alias another key; "values.reg" would collide with the values file.
std::optional<KeyPath> ParseKeyPath(const QString &key)
{
    KeyPath path;
    QStringView rest(key);
    if (rest.startsWith(u'\\')) {
        path.Absolute = true;
        rest = rest.sliced(1);
    }
    if (rest.isEmpty())
        return path;
    for (const QStringView segment : rest.split(u'\\')) {
        const QString name = segment.toString();
        if (!Hive::IsKeyName(name))
            return std::nullopt;
        path.Segments.append(name);
    }
    return path;
}

// Whether path is base or lies below it.
bool IsWithin(const QStringList &path, const QStringList &base)
{
    if (path.size() < base.size())
        return false;
    for (qsizetype i = 0; i < base.size(); ++i) {
        if (!Hive::SameName(path[i], base[i]))
            return false;
    }
    return true;
}

// Rights map onto the directory's and the values file's permission bits,
// checked for the effective ids, as opening them would be.
bool HasAccess(int keyFd, unsigned access)
{
    int mode = 0;
    if (access & (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY))
        mode |= R_OK;
    if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK))
        mode |= W_OK;
    if (::faccessat(keyFd, ".", mode | X_OK, AT_EACCESS) != 0)
        return false;
    if (mode == 0)
        return true;
    return ::faccessat(keyFd, TRegistry::ValuesFileName, mode, AT_EACCESS) == 0 || errno == ENOENT;
}

// Walks from the hive to a key: the levels above it through links, as the
// user's own directories may be; the key itself never. The key a change is
// rewriting is reached by exactly the name its journal records, and left for
// the commit to make durable.
int WalkKey(int hive, const QStringList &segments, bool create, Hive::Transaction *change = nullptr)
{
    const qsizetype changed = change ? change->KeySegments().size() - 1 : -1;
    Fd fd(::fcntl(hive, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i < segments.size() && fd.Valid(); ++i) {
        if (i == changed) {
            fd.Reset(change->OpenKeyLevel(fd.Get(), create));
            continue;
        }
        const Hive::Create how = create ? Hive::Create::Durable : Hive::Create::No;
        fd.Reset(Hive::OpenLevel(fd.Get(), segments[i], i + 1 < segments.size(), how, nullptr));
    }
    return fd.Release();
}

QByteArray HomeDirectory()
{
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = pw->pw_dir;
    }
    return home;
}

// The hive opened and locked for one operation. Without a hive there is
// nothing to lock; where the lock cannot be had the operation goes on
// unlocked, as a hive on a file system without locks would.
struct LockedHive
{
    Fd Dir;
    Hive::Lock Lock;

    bool Open(const QByteArray &path, bool create, bool exclusive, Hive::WaitBudget *budget)
    {
        Dir = Fd(Hive::OpenHive(path, create));
        if (!Dir.Valid())
            return false;
        Lock.Acquire(Dir.Get(), path, exclusive, budget);
        return true;
    }
};

} // namespace

TRegistry::TRegistry()
    : FUncaughtAtCreate(std::uncaught_exceptions())
{ }

TRegistry::~TRegistry()
{
    try {
        ReleaseCurrentKey();
        // Freed while an exception passes: whatever the change did is undone.
        EndChange(std::uncaught_exceptions() <= FUncaughtAtCreate);
    } catch (...) { }
}

void TRegistry::SetRootKey(HKEY Value)
{
    if (Value == FRootKey)
        return;
    ReleaseCurrentKey();
    FRootKey = Value;
}

QString TRegistry::HiveRoot()
{
    return HivePath(HKEY_CURRENT_USER);
}

QString TRegistry::HivePath(HKEY Root)
{
    return QFile::decodeName(HiveDirectory(Root));
}

QByteArray TRegistry::HiveDirectory(HKEY Root)
{
    const char *name = nullptr;
    switch (Root) {
    case HKEY_CLASSES_ROOT:
        name = "HKEY_CLASSES_ROOT";
        break;
    case HKEY_CURRENT_USER:
        name = "HKEY_CURRENT_USER";
        break;
    case HKEY_LOCAL_MACHINE:
        name = "HKEY_LOCAL_MACHINE";
        break;
    case HKEY_USERS:
        name = "HKEY_USERS";
        break;
    case HKEY_CURRENT_CONFIG:
        name = "HKEY_CURRENT_CONFIG";
        break;
    default:
        return QByteArray();
    }
    QByteArray config = qgetenv("XDG_CONFIG_HOME");
    if (!config.startsWith('/'))
        config = HomeDirectory() + "/.config";
    return config + "/registry/" + name;
}

std::optional<QStringList> TRegistry::AbsoluteSegments(const QString &Key) const
{
    const auto path = ParseKeyPath(Key);
    if (!path)
        return std::nullopt;
    if (path->Absolute || !HasCurrentKey())
        return path->Segments;
    return FCurrentSegments + path->Segments;
}

bool TRegistry::InsideChange(const QStringList &Segments) const
{
    return FChange && FChange->HivePath() == HiveDirectory(FRootKey)
        && IsWithin(Segments, FChange->KeySegments());
}

// The key for a read. A key that another process's change, or one that
// could not be undone, has open reads as it was before that change: its
// uncommitted values are never seen.
int TRegistry::OpenForReading(int hive, const QStringList &Segments, bool *asBefore) const
{
    *asBefore = false;
    if (InsideChange(Segments))
        return WalkKey(hive, Segments, false, FChange.get());
    int before = -1;
    switch (Hive::KeyBeforeChange(hive, HiveDirectory(FRootKey), Segments, &before)) {
    case Hive::Pending::None:
        return WalkKey(hive, Segments, false);
    case Hive::Pending::AsBefore:
        *asBefore = true;
        return before;
    case Hive::Pending::Absent:
        break;
    }
    errno = ENOENT;
    return -1;
}

bool TRegistry::KeyExists(const QString &Key)
{
    const auto segments = AbsoluteSegments(Key);
    LockedHive hive;
    if (!segments || !hive.Open(HiveDirectory(FRootKey), false, false, &FLockWait))
        return false;
    bool asBefore = false;
    Fd fd(OpenForReading(hive.Dir.Get(), *segments, &asBefore));
    return fd.Valid() && HasAccess(fd.Get(), KeyReadRights);
}

bool TRegistry::OpenKey(const QString &Key, bool CanCreate)
{
    const auto segments = AbsoluteSegments(Key);
    LockedHive hive;
    if (!segments || !hive.Open(HiveDirectory(FRootKey), CanCreate, CanCreate, &FLockWait))
        return false;
    // Nothing is made beside another process that held the lock past the wait.
    if (CanCreate && hive.Lock.Busy())
        return false;
    const bool inChange = InsideChange(*segments);
    if (CanCreate && inChange && !FChange->BeforeCreate())
        return false;
    bool asBefore = false;
    Fd fd;
    if (CanCreate) {
        // Never written over a change that is open elsewhere or waits to be
        // undone or finished.
        if (!inChange && Hive::ChangeWaits(hive.Dir.Get(), HiveDirectory(FRootKey), *segments))
            return false;
        fd = Fd(WalkKey(hive.Dir.Get(), *segments, true, inChange ? FChange.get() : nullptr));
    } else {
        fd = Fd(OpenForReading(hive.Dir.Get(), *segments, &asBefore));
    }
    // A key as it was before a change is only ever read, so only reading is asked of it.
    constexpr unsigned WriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
    if (!fd.Valid() || !HasAccess(fd.Get(), asBefore ? FAccess & ~WriteRights : FAccess))
        return false;

    Hive::Stamp stamp;
    auto values = Hive::LoadValues(fd.Get(), &stamp);
    ReleaseCurrentKey();
    FCurrentKey = fd.Release();
    FCurrentSegments = *segments;
    FCurrentPath = segments->join(u'\\');
    FValues = std::move(values);
    FStamp = stamp;
    FCurrentAsBefore = asBefore;
    return true;
}

bool TRegistry::DeleteKey(const QString &Key)
{
    const auto segments = AbsoluteSegments(Key);
    const QByteArray hivePath = HiveDirectory(FRootKey);
    if (!segments || segments->isEmpty() || hivePath.isEmpty())
        return false; // never the root itself
    // One change at a time: a new delete ends the one before normally.
    EndChange(true);

    bool removed = false;
    if (Hive::OpenChangeOwner(hivePath)) {
        // Another accessor of this process has a change open in this hive:
        // this delete becomes part of it, and is undone with it.
        LockedHive hive;
        if (!hive.Open(hivePath, false, true, &FLockWait))
            return false;
        Fd parent(WalkKey(hive.Dir.Get(), segments->first(segments->size() - 1), false));
        const auto found
            = parent.Valid() ? Hive::FindLevel(parent.Get(), segments->last()) : std::nullopt;
        removed = found && ::faccessat(parent.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0
            && Hive::Removable(parent.Get(), *found) && Hive::RemoveTree(parent.Get(), *found);
    } else {
        bool ok = false;
        FChange.reset(
            Hive::Transaction::Begin(hivePath, *segments, this, &FLockWait, &removed, &ok));
        if (!ok)
            FRefusedKey = std::make_pair(hivePath, *segments);
        else if (FRefusedKey && FRefusedKey->first == hivePath
            && IsWithin(FRefusedKey->second, *segments))
            FRefusedKey.reset();
    }
    if (HasCurrentKey() && IsWithin(FCurrentSegments, *segments) && !CurrentKeyStillThere())
        FCurrentGone = true;
    return removed;
}

bool TRegistry::CurrentKeyStillThere() const
{
    Fd hive(Hive::OpenHive(HiveDirectory(FRootKey), false));
    Fd fd(hive.Valid() ? WalkKey(hive.Get(), FCurrentSegments, false) : -1);
    struct stat now, current;
    return fd.Valid() && ::fstat(fd.Get(), &now) == 0 && ::fstat(FCurrentKey, &current) == 0
        && now.st_dev == current.st_dev && now.st_ino == current.st_ino;
}

void TRegistry::CloseKey()
{
    if (!HasCurrentKey())
        return;
    const bool endsChange = InsideChange(FCurrentSegments);
    const QString name = FLastWritten.isNull() ? FCurrentPath : FLastWritten;
    bool durable = true;
    if (FDirty && !endsChange)
        durable = Hive::SyncAt(FCurrentKey, ValuesFileName) && Hive::SyncDir(FCurrentKey);
    FDirty = false;
    ReleaseCurrentKey();
    if (!durable || (endsChange && !EndChange(true)))
        Fail("Failed to set data for '%1'", name);
}

void TRegistry::ReleaseCurrentKey()
{
    if (FCurrentKey >= 0) {
        // Left without CloseKey: made durable all the same, as far as it goes.
        if (FDirty && !InsideChange(FCurrentSegments) && Hive::SyncAt(FCurrentKey, ValuesFileName))
            Hive::SyncDir(FCurrentKey);
        ::close(FCurrentKey);
    }
    FCurrentKey = -1;
    FCurrentPath.clear();
    FCurrentSegments.clear();
    FValues.reset();
    FStamp = Hive::Stamp {};
    FValuesStale = false;
    FCurrentGone = false;
    FDirty = false;
    FCurrentAsBefore = false;
    FLastWritten = QString();
}

bool TRegistry::EndChange(bool commit)
{
    if (!FChange)
        return true;
    bool ok = true;
    if (commit)
        ok = FChange->Commit();
    else
        FChange->Rollback();
    FChange.reset();
    return ok;
}

double TRegistry::FloatFromFile(const TRegValueFile &File, const QString &Name)
{
    const auto value = File.Find(Name);
    if (!value || value->Data.size() > 8)
        Fail("Failed to get data for '%1'", Name);
    if (value->Kind != REG_BINARY || value->Data.size() != 8)
        Fail("Invalid data type for '%1'", Name);
    return std::bit_cast<double>(qFromLittleEndian<quint64>(value->Data.constData()));
}

int TRegistry::IntegerFromFile(const TRegValueFile &File, const QString &Name)
{
    const auto value = File.Find(Name);
    if (!value || value->Data.size() > 4)
        Fail("Failed to get data for '%1'", Name);
    if (value->Kind != REG_DWORD)
        Fail("Invalid data type for '%1'", Name);
    quint32 number = 0; // fewer than four bytes are taken as the low ones
    for (qsizetype i = value->Data.size() - 1; i >= 0; --i)
        number = (number << 8) | quint8(value->Data[i]);
    return std::bit_cast<int>(number);
}

const TRegValueFile *TRegistry::CurrentValues(const QString &Name)
{
    if (!HasCurrentKey() || FCurrentGone)
        Fail("Failed to get data for '%1'", Name);
    if (FValuesStale) {
        LockedHive hive;
        hive.Open(HiveDirectory(FRootKey), false, false, &FLockWait);
        FValues = Hive::LoadValues(FCurrentKey, &FStamp);
        FValuesStale = false;
    }
    if (!FValues)
        Fail("Failed to get data for '%1'", Name);
    return &*FValues;
}

double TRegistry::ReadFloat(const QString &Name)
{
    return FloatFromFile(*CurrentValues(Name), Name);
}

int TRegistry::ReadInteger(const QString &Name)
{
    return IntegerFromFile(*CurrentValues(Name), Name);
}

void TRegistry::WriteFloat(const QString &Name, double Value)
{
    QByteArray data(8, Qt::Uninitialized);
    qToLittleEndian(std::bit_cast<quint64>(Value), data.data());
    WriteValue(TRegValue { Name, REG_BINARY, data });
}

void TRegistry::WriteInteger(const QString &Name, int Value)
{
    QByteArray data(4, Qt::Uninitialized);
    qToLittleEndian(std::bit_cast<quint32>(Value), data.data());
    WriteValue(TRegValue { Name, REG_DWORD, data });
}

// Rewrites the values file whole under a temporary name, which then takes
// the real name, so that a crash leaves the old file or the new one. Inside a
// change the commit makes it durable; outside one it is on disk before it is
// renamed.
void TRegistry::WriteValue(const TRegValue &Value)
{
    const QByteArray hivePath = HiveDirectory(FRootKey);
    if (!HasCurrentKey() || FCurrentGone || FCurrentAsBefore || !IsValidValueName(Value.Name)
        || (FRefusedKey && FRefusedKey->first == hivePath
            && IsWithin(FCurrentSegments, FRefusedKey->second)))
        Fail("Failed to set data for '%1'", Value.Name);
    LockedHive hive;
    if (hive.Open(hivePath, false, true, &FLockWait) && hive.Lock.Busy())
        Fail("Failed to set data for '%1'", Value.Name);
    const bool inChange = InsideChange(FCurrentSegments);

    // Another writer may have replaced the file since it was read.
    if (FValuesStale || !FValues || !(Hive::StampOf(FCurrentKey) == FStamp)) {
        FValues = Hive::LoadValues(FCurrentKey, &FStamp);
        FValuesStale = false;
    }
    // A values file the user may not write is not replaced behind its back.
    if (!FValues
        || (::faccessat(FCurrentKey, ValuesFileName, W_OK, AT_EACCESS) != 0 && errno != ENOENT))
        Fail("Failed to set data for '%1'", Value.Name);

    FValues->Set(Value);
    FValuesStale = true; // until the file says the same
    const QByteArray bytes = FValues->Serialize();
    bool ok = bytes.size() <= TRegValueFile::MaxFileSize
        && (::unlinkat(FCurrentKey, ValuesTempName, 0) == 0 || errno == ENOENT);
    if (ok) {
        // Created afresh, never opened: whatever had the name, a link
        // included, was removed above under the lock.
        Fd temp(::openat(FCurrentKey, ValuesTempName,
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        ok = temp.Valid() && ::fchmod(temp.Get(), 0600) == 0 && Hive::WriteAll(temp.Get(), bytes)
            && (inChange || ::fsync(temp.Get()) == 0)
            && ::renameat(FCurrentKey, ValuesTempName, FCurrentKey, ValuesFileName) == 0;
        if (!ok && temp.Valid())
            ::unlinkat(FCurrentKey, ValuesTempName, 0);
    }
    if (!ok)
        Fail("Failed to set data for '%1'", Value.Name);
    FStamp = Hive::StampOf(FCurrentKey);
    FValuesStale = false;
    FDirty = true;
    FLastWritten = Value.Name;
}
