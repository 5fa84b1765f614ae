#pragma once

// The hive's lock and transaction log: what makes the delete and rewrite of a
// key one change that either commits whole or rolls back whole, even when
// the process dies half-way. Internal to the registry library.
//
// One journal file per hive, at its root, records a change in progress and
// names its owner (host, boot, process). It is created whole and exclusively,
// so that at most one change is open in a hive even where locks do not work.
// The delete of a key moves it aside under a name no key can take; writes
// then go to a new key of exactly the key's name. The commit makes the new key
// durable and marks the journal committed (that is the moment of commit),
// then removes the old key and the journal. A rollback, or a later access
// that finds the journal of a process proven gone, puts the old key back, or
// finishes the removal when the journal says committed. The undo acts only on
// the entries the journal names, as they are on disk; whatever it cannot
// reach or read keeps the journal for a later access.
//
// Changes take an exclusive lock on the hive (an open-file-description lock
// on a lock file at its root, which network file systems carry to their
// server), reads a shared one. Where no lock can be had, the store goes on
// unlocked: a journal is then recovered only when its owner is proven gone,
// and reads of a key with a change open see the key as it was before.

#include "HiveFiles.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace Hive {

// How long the accessors of this process wait for a hive's lock in all, each
// accessor on its own: a process stopped while it holds the lock (a debugger,
// a frozen session) must not hold up every other start and close for ever.
// 10 s unless set.
void SetLockWaitLimit(int milliseconds);
int LockWaitLimit();

// What is left of one accessor's time to wait for the lock; the clock starts
// at its first wait.
class WaitBudget
{
public:
    // Milliseconds left, starting the clock when it has not started.
    qint64 Left();

private:
    bool FStarted = false;
    qint64 FDeadline = 0; // in ms of a monotonic clock
};

// A lock on a hive for one operation or one change: shared for reading,
// exclusive for changing. Locks of one process nest: a process holds the
// operating system's lock once and counts its holders. Taking the lock
// recovers the change of a process that is gone, unless this process's own
// change is still open.
class Lock
{
public:
    Lock() = default;
    ~Lock() { Release(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // hive: an open descriptor of the hive directory; path names it. False
    // only when the hive cannot be reached at all; Locked() tells whether
    // the operating system's lock is held, Busy() whether it was not had
    // because another process held it past the wait. Otherwise the
    // operation goes on unlocked, as on a file system without locks.
    bool Acquire(int hive, const QByteArray &path, bool exclusive, WaitBudget *budget);
    void Release();
    bool Held() const { return !FPath.isNull(); }
    bool Locked() const;
    bool Busy() const;

private:
    QByteArray FPath;
};

// How a key below a change that is still open elsewhere (or could not be
// undone) reads: as before the change.
enum class Pending {
    None, // no such change covers the key: read it as it is
    AsBefore, // fd holds the key as it was before the change
    Absent, // before the change the key did not exist, or it cannot be told
};
// For a read of the key at segments (absolute key names). With Pending::AsBefore
// *fd is an O_PATH descriptor of the key's directory as it was.
Pending KeyBeforeChange(int hive, const QByteArray &hivePath, const QStringList &segments, int *fd);

// Whether a change of another process, or one that waits to be undone or
// finished, covers the key at segments: nothing may be written there then.
bool ChangeWaits(int hive, const QByteArray &hivePath, const QStringList &segments);

struct JournalRecord;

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
        const void *owner, WaitBudget *budget, bool *removed, bool *ok);
    ~Transaction();

    const QByteArray &HivePath() const { return FHivePath; }
    const QStringList &KeySegments() const { return FKey; }
    // Called before a key at or below this one is created: an absent key's
    // change is logged only once there is something to undo.
    bool BeforeCreate();
    // The changed key's own directory below its parent, by exactly the name
    // the journal records; with create, made when the change has not made it
    // yet (never an entry that someone else made). -1 with errno on failure.
    int OpenKeyLevel(int parent, bool create);
    // Makes the new state durable, then final. On failure the change is
    // rolled back and false answered.
    bool Commit();
    void Rollback();

private:
    Transaction() = default;
    JournalRecord Recorded() const;
    bool WriteJournal();
    bool JournalStillOwn() const;
    bool DropOwnJournal();
    bool MarkCommitted();

    QByteArray FHivePath;
    Fd FHive;
    Lock FLock;
    const void *FOwner = nullptr;
    QStringList FKey;
    QByteArray FKeyOnDisk;
    Mode FMode = Mode::Absent;
    bool FJournalWritten = false;
    bool FKeyMade = false;
    bool FHadValues = false;
    bool FKeyWritable = true;
    QList<QByteArray> FMovedAside; // Partial: paths below the key, "/"-joined on-disk names
    // What the journal records to tell the change's own entries from any
    // other: its id, and the inodes of the key's parent, the key, its values
    // file and each subkey moved aside.
    QByteArray FId;
    quint64 FParentIno = 0;
    quint64 FKeyIno = 0;
    quint64 FValuesIno = 0;
    QList<quint64> FAsideInos;
    Fd FJournal; // the journal this change linked, open for the commit mark
    qsizetype FJournalSize = 0;
};

// The change of this process that is open in a hive, if any.
const void *OpenChangeOwner(const QByteArray &hivePath);

} // namespace Hive
