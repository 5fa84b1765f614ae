#pragma once

// The file-system side of the hive: keys as directories, names as directory
// entries, and the few careful file operations the accessor is built from.
// Internal to the registry library.

#include "RegValueFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

#include <sys/stat.h>

namespace Hive {

constexpr const char *ValuesFileName = "values.reg";
// Names that no key can take: a "%" that is not part of %25 or %2F never
// occurs in a key's directory name.
constexpr const char *ValuesTempName = "values.reg%new";
constexpr const char *ValuesSnapshotName = "values.reg%old";
constexpr const char *JournalName = "%journal";
constexpr const char *LockFileName = "%lock";
constexpr QByteArrayView DeletedSuffix = "%deleted";

// A file descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : FFd(fd)
    { }
    ~Fd() { Reset(); }
    Fd(Fd &&other) noexcept
        : FFd(other.Release())
    { }
    Fd &operator=(Fd &&other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int FFd;
};

// A key name as a directory name: "%" and "/" escaped so that any name maps
// to exactly one directory and no name can form a path of its own.
QByteArray DirectoryName(const QString &name);
// The key name a directory entry stands for, or nothing when the entry cannot
// be a key (the values file, our own temporary and journal names, bytes that
// are not UTF-8).
std::optional<QString> KeyNameOf(QByteArrayView entry);
bool SameName(const QString &a, const QString &b);
// Whether a key may bear this name: not empty, "." or "..", not the values
// file's name in any case, no NUL, and a UTF-8 form of its own.
bool IsKeyName(const QString &name);

// Opens one level below parent as an O_PATH descriptor: the entry of exactly
// that name, else the one whose key name matches without regard to case
// (the first in byte order when several do). A symbolic link is followed only
// with follow. With create, a missing key is made 0700, and its creation made
// durable. The on-disk name found or made goes to onDisk.
enum class Create { No, Durable };
int OpenLevel(int parent, const QString &name, bool follow, Create create, QByteArray *onDisk);

// The entry of a key below parent, found as OpenLevel finds it, without
// opening it; nothing when there is none, or when parent could not be
// searched, which failed then tells.
std::optional<QByteArray> FindLevel(int parent, const QString &name, bool *failed = nullptr);

// The hive directory, created 0700 level by level when missing and wanted.
int OpenHive(const QByteArray &path, bool create);

bool SyncAt(int dir, const char *name); // fsync of an entry; true when absent
bool SyncDir(int fd); // fsync of a directory given by any descriptor

// Whether dir/name and everything below it can be removed by this user: real
// directories that can be listed and changed, values files that can be
// written. Links and other files inside count as removable entries.
bool Removable(int dir, const QByteArray &name);
// Removes dir/name and everything below it without following any link;
// whatever cannot go stays. True when nothing is left.
bool RemoveTree(int dir, const QByteArray &name);
// Every directory and values file below and including dir/name made durable.
bool SyncTree(int dir, const QByteArray &name);

bool WriteAll(int fd, QByteArrayView bytes);

// The identity of a values file as last read or written, so that a rewrite
// notices another writer's change.
struct Stamp
{
    bool Exists = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    timespec MTime {};
    timespec CTime {};

    friend bool operator==(const Stamp &a, const Stamp &b);
};
Stamp StampOf(int keyFd);

// A regular file read whole, or nothing when it cannot be, is not a regular
// file, or holds more than cap bytes; errno tells ENOENT from the rest.
std::optional<QByteArray> ReadWhole(
    int dir, const char *name, qsizetype cap, int flags, struct stat *st);
// The same for a file already open for reading, from where it stands.
std::optional<QByteArray> ReadOpen(int fd, qsizetype cap, struct stat *st);

// The values file of a key; nothing when it exists and cannot be read whole.
std::optional<TRegValueFile> LoadValues(int keyFd, Stamp *stamp = nullptr);

} // namespace Hive
