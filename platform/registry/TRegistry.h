#pragma once

#include "Exceptions.h"
#include "RegValueFile.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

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

// The registry accessor over the per-user hive on disk. A key is a directory
// below HiveRoot(), its values the file values.reg in it. A key path is split
// at "\"; a leading "\" starts at the root, otherwise at the current key (or
// the root when none is open). The key operations answer success or failure
// and raise nothing; a failed read or write raises ERegistryException.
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
    bool LazyWrite() const { return FLazyWrite; }
    unsigned Access() const { return FAccess; }
    // The current key's path from the root, segments joined by "\", no leading "\".
    QString CurrentPath() const { return FCurrentPath; }
    bool HasCurrentKey() const { return FCurrentKey >= 0; }

    // Whether the key opens for reading: its directory can be listed and
    // entered and its values file, if any, read. The current key stays.
    bool KeyExists(const QString &Key);
    // Opens the key with full access (also writable) and makes it current;
    // with CanCreate, missing keys on the way are created.
    bool OpenKey(const QString &Key, bool CanCreate);
    // Removes the key's subkeys, deepest first, then its values and itself.
    // Whatever cannot be removed stays, with the values of the keys above it.
    bool DeleteKey(const QString &Key);
    void CloseKey();

    double ReadFloat(const QString &Name);
    int ReadInteger(const QString &Name);
    void WriteFloat(const QString &Name, double Value);
    void WriteInteger(const QString &Name, int Value);

    // The read rules on a parsed values file, apart from the disk. ReadFloat
    // and ReadInteger apply exactly these to the current key's file.
    static double FloatFromFile(const TRegValueFile &File, const QString &Name);
    static int IntegerFromFile(const TRegValueFile &File, const QString &Name);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/registry/HKEY_CURRENT_USER
    static QString HiveRoot();
    // The directory of any of the predefined roots, or an empty string.
    static QString HivePath(HKEY Root);

    static constexpr const char *ValuesFileName = "values.reg";
    // The name that a rewrite of values.reg is prepared under. A "%" that is
    // not part of %25 or %2F never occurs in a key's directory name, so no key
    // can collide with it.
    static constexpr const char *ValuesTempName = "values.reg%new";

private:
    int OpenBase(bool Absolute, bool CanCreate) const;
    void WriteValue(const TRegValue &Value);

    HKEY FRootKey = HKEY_CURRENT_USER;
    unsigned FAccess = KEY_ALL_ACCESS;
    bool FLazyWrite = true;
    int FCurrentKey = -1; // the current key's directory, opened as a path
    QString FCurrentPath;
};
