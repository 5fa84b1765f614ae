#pragma once

// The hive's lock and transaction log: what makes the delete and rewrite of a
// key one change that either commits whole or rolls back whole, even when
// the process dies half-way. Internal to the registry library.
//
// One journal file per hive, at its root, records a change in progress. The
// delete of a key moves it aside under a name no key can take; writes then go
// to a new key of that name. The commit makes the new key durable and removes
// the journal (that is the moment of commit), then the old key. A rollback,
// or any later access that finds the journal of a process that is gone, puts
// the old key back. All of it happens under an exclusive lock on the hive.

#include "HiveFiles.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace Hive {

// A lock on a hive for one operation or one change: shared for reading,
// exclusive for changing. Locks of one process nest: a process holds the
// operating system's lock once and counts its holders. Taking the lock
// recovers the change of a process that died, unless this process's own
// change is still open.
class Lock
{
public:
    Lock() = default;
    ~Lock() { Release(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // hive: an open descriptor of the hive directory; path names it.
    bool Acquire(int hive, const QByteArray &path, bool exclusive);
    void Release();
    bool Held() const { return !FPath.isNull(); }

private:
    QByteArray FPath;
};

// Recovers an unfinished change in the hive, if there is one and no live
// change of this process owns it. Needs the exclusive lock. False when a
// journal stays because it could not be undone.
bool Recover(int hive);

// One change to one key, from its delete to its commit or rollback.
class Transaction
{
public:
    enum class Mode {
        Absent, // the key did not exist: rolling back removes what was made
        Moved, // the whole key was moved aside: rolling back puts it back
        Partial, // the key could not go whole: removable subkeys were moved
                 // aside and its values file kept aside as well
    };

    // Begins with the delete of the key at segments (absolute key names).
    // Answers whether the key was removed, as a delete does; ok tells whether
    // the change could begin at all (when not, nothing was changed and the
    // key must not be written).
    static Transaction *Begin(const QByteArray &hivePath, const QStringList &segments,
        const void *owner, bool *removed, bool *ok);
    ~Transaction();

    const QByteArray &HivePath() const { return FHivePath; }
    const QStringList &KeySegments() const { return FKey; }
    // Called before a key at or below this one is created: an absent key's
    // change is logged only once there is something to undo.
    bool BeforeCreate();
    // Makes the new state durable, then final. On failure the change is
    // rolled back and false answered.
    bool Commit();
    void Rollback();

private:
    Transaction() = default;
    bool WriteJournal();
    bool RemoveJournal();

    QByteArray FHivePath;
    Fd FHive;
    Lock FLock;
    const void *FOwner = nullptr;
    QStringList FKey;
    QByteArray FKeyOnDisk;
    Mode FMode = Mode::Absent;
    bool FJournalWritten = false;
    bool FHadValues = false;
    bool FKeyWritable = true;
    QList<QByteArray> FMovedAside; // Partial: paths below the key, "/"-joined on-disk names
};

// The change of this process that is open in a hive, if any.
const void *OpenChangeOwner(const QByteArray &hivePath);

} // namespace Hive
