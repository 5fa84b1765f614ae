#pragma once

#include "Exceptions.h"
#include "HiveFiles.h"
#include "HiveJournal.h"
#include "RegValueFile.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <utility>

using HKEY = quintptr;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;

constexpr unsigned KEY_QUERY_VALUE = 0x0001;
constexpr unsigned KEY_SET_VALUE = 0x0002;
constexpr unsigned KEY_CREATE_SUB_KEY = 0x0004;
constexpr unsigned KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr unsigned KEY_NOTIFY = 0x0010;
constexpr unsigned KEY_CREATE_LINK = 0x0020;
constexpr unsigned STANDARD_RIGHTS_READ = 0x20000;
constexpr unsigned KEY_READ = 0x20019;
constexpr unsigned KEY_WRITE = 0x20006;
constexpr unsigned KEY_ALL_ACCESS = 0xF003F;

// A read or write of a value that the store refuses.
class ERegistryException : public Exception
{
public:
    using Exception::Exception;
};

namespace Hive {
class Transaction;
}

// The registry accessor over the per-user hive on disk. A key is a directory
// below HiveRoot(), its values the file values.reg in it. A key path is split
// at "\"; a leading "\" starts at the root, otherwise at the current key (or
// the root when none is open). Key and value names match without regard to
// case and keep the case they were created with. The key operations answer
// success or failure and raise nothing; a failed read or write raises
// ERegistryException.
//
// Everything an accessor does to a key after deleting it is one change: it
// commits at the CloseKey that ends the rewrite, or when the accessor is
// freed normally, and it is rolled back when the accessor is freed while an
// exception passes, or, if the process died first, at the next access to the
// hive. A committed change is on disk.
class TRegistry
{
public:
    TRegistry();
    ~TRegistry();
    TRegistry(const TRegistry &) = delete;
    TRegistry &operator=(const TRegistry &) = delete;

    HKEY RootKey() const { return FRootKey; }
    // Changing the root closes the current key; setting the same root does nothing.
    void SetRootKey(HKEY Value);
    // False: a close makes the key's changes durable before it returns, so
    // that a close reported as done survives a power cut.
    bool LazyWrite() const { return FLazyWrite; }
    unsigned Access() const { return FAccess; }
    // The current key's path from the root, segments joined by "\", no leading "\".
    QString CurrentPath() const { return FCurrentPath; }
    bool HasCurrentKey() const { return FCurrentKey >= 0; }

    // Whether the key opens for reading: its directory can be listed and
    // entered and its values file, if any, read. The current key stays.
    bool KeyExists(const QString &Key);
    // Opens the key with full access (also writable) and makes it current;
    // with CanCreate, missing keys on the way are created. The key's values
    // are read once, here.
    bool OpenKey(const QString &Key, bool CanCreate);
    // Removes the key with everything below it. A key that cannot go whole
    // (a subkey that cannot be removed, or the key or its values file not
    // writable) stays with what cannot go and its own values; the answer is
    // then False.
    bool DeleteKey(const QString &Key);
    // Closes the current key. Its changes are made durable first, and the
    // change that a delete began commits; when the disk refuses, the change is
    // rolled back and ERegistryException raised.
    void CloseKey();

    double ReadFloat(const QString &Name);
    int ReadInteger(const QString &Name);
    void WriteFloat(const QString &Name, double Value);
    void WriteInteger(const QString &Name, int Value);

    // The read rules on a parsed values file, apart from the disk. ReadFloat
    // and ReadInteger apply exactly these to the current key's values.
    static double FloatFromFile(const TRegValueFile &File, const QString &Name);
    static int IntegerFromFile(const TRegValueFile &File, const QString &Name);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/registry/HKEY_CURRENT_USER, for display.
    static QString HiveRoot();
    // The directory of any of the predefined roots, or an empty string.
    static QString HivePath(HKEY Root);
    // The same as the bytes the file system sees: the environment's bytes as
    // they are, whatever their encoding.
    static QByteArray HiveDirectory(HKEY Root);

    static constexpr const char *ValuesFileName = "values.reg";
    // The name that a rewrite of values.reg is prepared under, the hive's
    // journal of a change in progress and its lock file. A "%" that is not
    // part of %25 or %2F never occurs in a key's directory name, so no key can
    // collide with them.
    static constexpr const char *ValuesTempName = "values.reg%new";
    static constexpr const char *JournalName = "%journal";
    static constexpr const char *LockFileName = "%lock";

private:
    std::optional<QStringList> AbsoluteSegments(const QString &Key) const;
    int OpenForReading(int hive, const QStringList &Segments, bool *asBefore) const;
    int OpenKeyAt(const QStringList &Segments, bool CanCreate) const;
    void WriteValue(const TRegValue &Value);
    const TRegValueFile *CurrentValues(const QString &Name);
    bool InsideChange(const QStringList &Segments) const;
    bool CurrentKeyStillThere() const;
    bool EndChange(bool commit);
    void ReleaseCurrentKey();

    HKEY FRootKey = HKEY_CURRENT_USER;
    unsigned FAccess = KEY_ALL_ACCESS;
    bool FLazyWrite = false;
    int FCurrentKey = -1; // the current key's directory, opened as a path
    QString FCurrentPath;
    QStringList FCurrentSegments;
    std::optional<TRegValueFile> FValues; // the current key's values, as read or last written
    Hive::Stamp FStamp; // of the values file FValues came from
    bool FValuesStale = false; // a failed write left FValues ahead of the disk
    bool FCurrentGone = false; // deleted while open
    // Opened as it was before a change that is open elsewhere: read-only.
    bool FCurrentAsBefore = false;
    bool FDirty = false; // written since opened, not yet made durable
    QString FLastWritten;
    std::unique_ptr<Hive::Transaction> FChange;
    // A delete whose change could not begin: that key is not written until
    // the accessor ends, since no write to it could be undone.
    std::optional<std::pair<QByteArray, QStringList>> FRefusedKey;
    int FUncaughtAtCreate = 0;
    // How long this accessor may still wait for the hive's lock, in all.
    Hive::WaitBudget FLockWait;
};
