#include "HiveJournal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Hive {

struct JournalOwner
{
    QByteArray Host;
    QByteArray Boot; // the kernel's id of this boot
    qint64 Pid = 0;
    quint64 Start = 0; // the process's start, in clock ticks since boot

    friend bool operator==(const JournalOwner &, const JournalOwner &) = default;
};

// What a journal records: enough to undo the change from the disk alone, and
// who made it.
struct JournalRecord
{
    std::optional<JournalOwner> By; // none in journals of the earlier form
    QStringList Key; // key names from the hive root
    QByteArray KeyOnDisk; // the key's exact entry, as moved or made
    Transaction::Mode Mode = Transaction::Mode::Absent;
    bool HadValues = false;
    QList<QByteArray> MovedAside; // Partial: paths below the key, "/"-joined on-disk names
    bool Committed = false;
};

namespace {

constexpr QByteArrayView JournalMagic = "registry-journal 2";
// Written by the store before journals named their owner.
constexpr QByteArrayView OldJournalMagic = "registry-journal 1";
constexpr QByteArrayView CommitLine = "commit";
constexpr qsizetype MaxJournalSize = 16 * 1024 * 1024;

// The process's hold on each hive's lock. The operating system's lock belongs
// to one open file, so every accessor of this process shares that file rather
// than wait for itself.
struct LockState
{
    int Fd = -1;
    int Holders = 0;
    bool Writable = false; // the lock file is open for writing
    bool Exclusive = false;
    bool Locked = false; // the operating system granted the lock
    bool Busy = false; // another process held it past the wait
    const void *Owner = nullptr; // the accessor whose change is open
};

std::map<QByteArray, LockState> &Locks()
{
    static std::map<QByteArray, LockState> locks;
    return locks;
}

std::atomic<int> WaitLimitMs { 10000 };

qint64 NowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The release of the lock file's lock.
void Unlock(int fd)
{
    struct flock request
    {
    };
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &request) != 0 && errno == EINTR) { }
}

// A lock on the whole lock file: 0, or the error. While another process
// holds it, asked again and again, ever less often, until the budget is
// spent (EAGAIN then). Never a blocking wait: a holder that is stopped would
// hold this process up for ever.
int SetLock(int fd, short type, WaitBudget *budget)
{
    struct flock request
    {
    };
    request.l_type = type;
    request.l_whence = SEEK_SET;
    qint64 pauseMs = 1;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &request) == 0)
            return 0;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EACCES)
            return error;
        const qint64 left = budget ? budget->Left() : 0;
        if (left <= 0)
            return EAGAIN;
        const qint64 pause = qMin(pauseMs, left);
        timespec wait { time_t(pause / 1000), long(pause % 1000) * 1000000 };
        while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) { }
        pauseMs = qMin<qint64>(pauseMs * 2, 50);
    }
}

// The lock file, made when missing and create is set (reads leave a hive as
// they find it); read-only where it cannot be written, which a shared lock
// needs no more than.
int OpenLockFile(int hive, bool create, bool *writable)
{
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    *writable = true;
    int fd = ::openat(hive, LockFileName, O_RDWR | flags);
    if (fd < 0 && errno == ENOENT && create)
        fd = ::openat(hive, LockFileName, O_RDWR | O_CREAT | flags, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        *writable = false;
        fd = ::openat(hive, LockFileName, O_RDONLY | flags);
    }
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Takes the operating system's lock as state asks for it; where it cannot be
// had, the hive goes on unlocked, and Busy tells when that is because
// another process held it past the wait.
void TakeLock(int hive, LockState &state, WaitBudget *budget)
{
    if (state.Locked)
        Unlock(state.Fd);
    if (state.Fd < 0 || (state.Exclusive && !state.Writable)) {
        if (state.Fd >= 0)
            ::close(state.Fd);
        state.Fd = OpenLockFile(hive, state.Exclusive, &state.Writable);
    }
    const int error = state.Fd >= 0 && (state.Writable || !state.Exclusive)
        ? SetLock(state.Fd, state.Exclusive ? F_WRLCK : F_RDLCK, budget)
        : ENOLCK;
    state.Locked = error == 0;
    state.Busy = error == EAGAIN;
}

QByteArray Aside(const QByteArray &name)
{
    return name + DeletedSuffix.toByteArray();
}

// Whether a lookup failed because there is no such entry: none of that name,
// or a name longer than any entry can have.
bool NotThere(int error)
{
    return error == ENOENT || error == ENAMETOOLONG;
}

// Whether an entry exists: 1, 0 (not there, in a directory that was
// reached), or -1 when it cannot be told.
int EntryExists(int dir, const char *name, struct stat *st)
{
    if (::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0)
        return 1;
    return NotThere(errno) ? 0 : -1;
}

// --- Who owns a journal ----------------------------------------------------

QByteArray HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QByteArray();
    return QByteArray(name);
}

QByteArray BootId()
{
    struct stat st;
    const auto bytes = ReadWhole(AT_FDCWD, "/proc/sys/kernel/random/boot_id", 4096, 0, &st);
    return bytes ? bytes->trimmed() : QByteArray();
}

enum class Life { Alive, Gone, Unknown };

// The fields of a /proc stat file after the process's name, which may hold
// anything: so they are counted from the last parenthesis. [0] is the state,
// [6] the flags, [19] the start time.
std::optional<QList<QByteArray>> StatFields(const QByteArray &path)
{
    struct stat st;
    const auto bytes = ReadWhole(AT_FDCWD, path.constData(), 4096, 0, &st);
    if (!bytes)
        return std::nullopt;
    const qsizetype close = bytes->lastIndexOf(')');
    const QList<QByteArray> fields
        = close < 0 ? QList<QByteArray>() : bytes->mid(close + 2).split(' ');
    if (fields.size() < 20) {
        errno = EINVAL;
        return std::nullopt;
    }
    return fields;
}

// Whether a thread can still make a call: not ended, and not on its way out
// (a killed process lets go of its files, and so of its lock, only once every
// thread of it is past its last call).
bool ThreadActs(const QList<QByteArray> &fields)
{
    constexpr quint64 Exiting = 0x4; // the kernel's PF_EXITING
    return fields[0] != "Z" && fields[0] != "X" && (fields[6].toULongLong() & Exiting) == 0;
}

// Whether a process of this machine, known by its number and start time, can
// still act.
Life ProcessLife(qint64 pid, quint64 start)
{
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    const auto leader = StatFields(dir + "/stat");
    if (!leader)
        return errno == ENOENT || errno == ESRCH ? Life::Gone : Life::Unknown;
    bool ok = false;
    if ((*leader)[19].toULongLong(&ok) != start || !ok)
        return ok ? Life::Gone : Life::Unknown; // the number went to another process
    if (ThreadActs(*leader))
        return Life::Alive;
    Fd tasks(::open((dir + "/task").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *stream = tasks.Valid() ? ::fdopendir(tasks.Release()) : nullptr;
    if (!stream)
        return Life::Unknown;
    Life life = Life::Gone;
    while (const dirent *entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.')
            continue;
        const auto fields = StatFields(dir + "/task/" + entry->d_name + "/stat");
        if (fields ? ThreadActs(*fields) : errno != ENOENT && errno != ESRCH)
            life = Life::Alive;
    }
    ::closedir(stream);
    return life;
}

quint64 OwnStart()
{
    const auto fields = StatFields("/proc/self/stat");
    return fields ? (*fields)[19].toULongLong() : 0;
}

// This process; asked anew after a fork.
const JournalOwner &Self()
{
    static JournalOwner self;
    static qint64 pid = -1;
    if (pid != ::getpid()) {
        pid = ::getpid();
        self = JournalOwner { HostName(), BootId(), pid, OwnStart() };
    }
    return self;
}

// Whether the owner of a journal is gone for certain: of this machine, and
// either booted since or no longer running.
Life LifeOf(const JournalOwner &owner)
{
    const JournalOwner &self = Self();
    if (owner.Host.isEmpty() || owner.Host != self.Host || owner.Boot.isEmpty()
        || self.Boot.isEmpty())
        return Life::Unknown;
    if (owner.Boot != self.Boot)
        return Life::Gone;
    return ProcessLife(owner.Pid, owner.Start);
}

// --- The journal --------------------------------------------------------------

QByteArray Serialize(const JournalRecord &record)
{
    QByteArray out = JournalMagic.toByteArray() + '\n';
    const JournalOwner &by = record.By ? *record.By : Self();
    out += "owner " + by.Host.toPercentEncoding() + ' ' + by.Boot.toPercentEncoding() + ' '
        + QByteArray::number(by.Pid) + ' ' + QByteArray::number(by.Start) + '\n';
    out += "key";
    for (const QString &segment : record.Key)
        out += ' ' + segment.toUtf8().toPercentEncoding();
    out += "\ndisk " + record.KeyOnDisk.toPercentEncoding() + '\n';
    out += "mode ";
    out += record.Mode == Transaction::Mode::Absent ? "absent"
        : record.Mode == Transaction::Mode::Moved   ? "moved"
                                                    : "partial";
    out += record.HadValues ? "\nvalues 1\n" : "\nvalues 0\n";
    for (const QByteArray &path : record.MovedAside)
        out += "aside " + path.toPercentEncoding("/") + '\n';
    out += "end\n";
    return out;
}

// An on-disk name of a key, as a directory entry: the key name it stands for.
std::optional<QString> DiskKeyName(const QByteArray &entry)
{
    if (entry.contains('/') || entry.contains('\0'))
        return std::nullopt;
    return KeyNameOf(entry);
}

// Whether the names of a record are those this store writes: every step of
// the undo then stays inside the key it names. A damaged journal could
// otherwise name "..", a NUL-cut name, or another key's directory, and the
// undo would remove what it finds there.
bool Fits(const JournalRecord &record)
{
    for (const QString &segment : record.Key) {
        if (!IsKeyName(segment))
            return false;
    }
    const auto disk = DiskKeyName(record.KeyOnDisk);
    if (!disk || !SameName(*disk, record.Key.last()))
        return false;
    for (const QByteArray &path : record.MovedAside) {
        for (const QByteArray &part : path.split('/')) {
            if (!DiskKeyName(part))
                return false;
        }
    }
    return true;
}

bool ParseNumber(const QByteArray &text, quint64 *out)
{
    bool ok = false;
    *out = text.toULongLong(&ok);
    return ok;
}

// Nothing unless the journal is whole and of a form this store writes.
std::optional<JournalRecord> Parse(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 6 || lines.last() != "")
        return std::nullopt;
    lines.removeLast();
    const bool old = lines[0] == OldJournalMagic;
    if (!old && lines[0] != JournalMagic)
        return std::nullopt;
    JournalRecord record;
    // A whole journal ends with "end", or with the commit mark after it.
    if (!old && lines.last() == CommitLine) {
        record.Committed = true;
        lines.removeLast();
    }
    if (lines.last() != "end")
        return std::nullopt;
    bool haveKey = false, haveDisk = false, haveMode = false, haveValues = false;
    bool haveOwner = false;
    for (qsizetype i = 1; i < lines.size() - 1; ++i) {
        const QByteArray &line = lines[i];
        const qsizetype space = line.indexOf(' ');
        const QByteArray word = space < 0 ? line : line.left(space);
        const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
        const QList<QByteArray> parts = rest.split(' ');
        if (word == "key") {
            for (const QByteArray &segment : parts) {
                if (!segment.isEmpty())
                    record.Key.append(QString::fromUtf8(QByteArray::fromPercentEncoding(segment)));
            }
            haveKey = !record.Key.isEmpty();
        } else if (word == "disk") {
            record.KeyOnDisk = QByteArray::fromPercentEncoding(rest);
            haveDisk = !record.KeyOnDisk.isEmpty() && !record.KeyOnDisk.contains('/');
        } else if (word == "mode") {
            haveMode = true;
            if (rest == "absent")
                record.Mode = Transaction::Mode::Absent;
            else if (rest == "moved")
                record.Mode = Transaction::Mode::Moved;
            else if (rest == "partial")
                record.Mode = Transaction::Mode::Partial;
            else
                return std::nullopt;
        } else if (word == "values") {
            haveValues = true;
            record.HadValues = rest == "1";
        } else if (word == "owner" && !old && parts.size() == 4) {
            JournalOwner by;
            quint64 pid = 0, start = 0;
            by.Host = QByteArray::fromPercentEncoding(parts[0]);
            by.Boot = QByteArray::fromPercentEncoding(parts[1]);
            if (!ParseNumber(parts[2], &pid) || !ParseNumber(parts[3], &start))
                return std::nullopt;
            by.Pid = qint64(pid);
            by.Start = start;
            record.By = by;
            haveOwner = true;
        } else if (word == "aside") {
            record.MovedAside.append(QByteArray::fromPercentEncoding(rest));
        } else {
            return std::nullopt;
        }
    }
    if (!haveKey || !haveDisk || !haveMode || !haveValues || (!old && !haveOwner) || !Fits(record))
        return std::nullopt;
    return record;
}

// What is found at the journal's name.
struct JournalRead
{
    enum { None, Whole, Foreign, Unreadable } State = None;
    JournalRecord Change;
};

JournalRead ReadJournal(int hive)
{
    struct stat st;
    const auto bytes = ReadWhole(hive, JournalName, MaxJournalSize, O_NOFOLLOW, &st);
    if (!bytes) {
        if (errno == ENOENT)
            return {};
        // A link, a folder or anything else this store never writes there.
        if (errno == ELOOP || errno == EINVAL || errno == EFBIG)
            return { JournalRead::Foreign, {} };
        return { JournalRead::Unreadable, {} };
    }
    // Journals are made whole before they take the name, so one that does
    // not parse was never the record of a change of this store's.
    auto record = Parse(*bytes);
    if (!record)
        return { JournalRead::Foreign, {} };
    return { JournalRead::Whole, std::move(*record) };
}

// --- Reaching what a journal names ------------------------------------------

enum class Reach { Found, Missing, Failed };

// One level of a key below dir, found as a lookup of the key finds it.
Reach LookLevel(int dir, const QString &name, QByteArray *entry)
{
    bool failed = false;
    const auto found = FindLevel(dir, name, &failed);
    if (failed)
        return Reach::Failed;
    if (!found)
        return Reach::Missing;
    *entry = *found;
    return Reach::Found;
}

// The key's parent, through links as any open of a key goes. Missing only
// when a level is not there below a parent that was searched: a link whose
// target cannot be reached is not "not there".
Reach OpenParent(int hive, const QStringList &key, Fd *parent)
{
    Fd fd(::fcntl(hive, F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid())
        return Reach::Failed;
    for (qsizetype i = 0; i + 1 < key.size(); ++i) {
        QByteArray entry;
        const Reach reach = LookLevel(fd.Get(), key[i], &entry);
        if (reach != Reach::Found)
            return reach;
        fd.Reset(::openat(fd.Get(), entry.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd.Valid())
            return Reach::Failed;
    }
    *parent = std::move(fd);
    return Reach::Found;
}

// One level below dir by its exact on-disk name, never through a link.
Fd OpenExact(int dir, const QByteArray &name)
{
    return Fd(::openat(dir, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory that holds a path below the key, and the entry's name.
Reach OpenAsideParent(int key, const QByteArray &path, Fd *dir, QByteArray *name)
{
    const QList<QByteArray> parts = path.split('/');
    Fd fd(::fcntl(key, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i + 1 < parts.size() && fd.Valid(); ++i)
        fd = OpenExact(fd.Get(), parts[i]);
    if (!fd.Valid())
        return NotThere(errno) ? Reach::Missing : Reach::Failed;
    *dir = std::move(fd);
    *name = parts.last();
    return Reach::Found;
}

// Puts the copy of the values file back. A rename between two links of one
// file does nothing at all, so where nothing was written the copy just goes.
bool RestoreValues(int key)
{
    struct stat copy, current;
    const int copied = EntryExists(key, ValuesSnapshotName, &copy);
    if (copied <= 0)
        return copied == 0;
    if (::fstatat(key, ValuesFileName, &current, AT_SYMLINK_NOFOLLOW) == 0
        && current.st_dev == copy.st_dev && current.st_ino == copy.st_ino)
        return ::unlinkat(key, ValuesSnapshotName, 0) == 0;
    return ::renameat(key, ValuesSnapshotName, key, ValuesFileName) == 0;
}

// Acts on each subkey that the change moved aside and that is still there
// (given the folder that holds it, its name and its name aside), in the
// order recorded or backwards. False when any could not be reached, told
// about, or acted on.
template<typename Act>
bool ForEachAside(int key, const QList<QByteArray> &paths, bool backwards, Act act)
{
    bool ok = true;
    for (qsizetype n = 0; n < paths.size(); ++n) {
        Fd dir;
        QByteArray entry;
        const Reach at
            = OpenAsideParent(key, paths[backwards ? paths.size() - 1 - n : n], &dir, &entry);
        if (at != Reach::Found) {
            ok = at == Reach::Missing && ok;
            continue;
        }
        const QByteArray aside = Aside(entry);
        struct stat st;
        const int exists = EntryExists(dir.Get(), aside.constData(), &st);
        if (exists < 0)
            ok = false;
        else if (exists > 0)
            ok = act(dir.Get(), entry, aside) && ok;
    }
    return ok;
}

// Puts back what the change moved aside and removes what it made, by the
// exact names it recorded. Every step can be repeated, so a recovery that is
// itself cut short is simply redone. False when any of it could not be done
// or told, and the journal must stay.
bool Undo(int hive, const JournalRecord &record)
{
    Fd parent;
    const Reach reach = OpenParent(hive, record.Key, &parent);
    if (reach != Reach::Found)
        return reach == Reach::Missing; // nothing of it exists, so nothing is left to undo
    const char *disk = record.KeyOnDisk.constData();
    // What the change made for the key: exactly the entry it recorded. A
    // journal of the earlier form named none, and the store that wrote it
    // made the key under whatever name a lookup of the key then found.
    auto removeMade = [&] {
        if (record.By)
            return RemoveTree(parent.Get(), record.KeyOnDisk);
        QByteArray made;
        const Reach found = LookLevel(parent.Get(), record.Key.last(), &made);
        return found == Reach::Missing || (found == Reach::Found && RemoveTree(parent.Get(), made));
    };
    switch (record.Mode) {
    case Transaction::Mode::Absent:
        return removeMade() && SyncDir(parent.Get());
    case Transaction::Mode::Moved: {
        const QByteArray aside = Aside(record.KeyOnDisk);
        struct stat st;
        const int moved = EntryExists(parent.Get(), aside.constData(), &st);
        if (moved <= 0)
            return moved == 0; // never moved: the key is where it was
        return removeMade() && ::renameat(parent.Get(), aside.constData(), parent.Get(), disk) == 0
            && SyncDir(parent.Get());
    }
    case Transaction::Mode::Partial:
        break;
    }
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    if (!key.Valid())
        return NotThere(errno);
    // Deepest first: a subkey moved aside inside another goes back before it.
    bool ok = ForEachAside(key.Get(), record.MovedAside, true,
        [](int dir, const QByteArray &entry, const QByteArray &aside) {
            return RemoveTree(dir, entry)
                && ::renameat(dir, aside.constData(), dir, entry.constData()) == 0 && SyncDir(dir);
        });
    if (record.HadValues)
        ok = RestoreValues(key.Get()) && ok;
    else if (::unlinkat(key.Get(), ValuesFileName, 0) != 0 && errno != ENOENT)
        ok = false;
    ::unlinkat(key.Get(), ValuesTempName, 0);
    return SyncDir(key.Get()) && ok;
}

// Finishes a committed change: removes the old key it moved aside. Only
// entries that are the change's own go.
bool RollForward(int hive, const JournalRecord &record)
{
    Fd parent;
    const Reach reach = OpenParent(hive, record.Key, &parent);
    if (reach != Reach::Found)
        return reach == Reach::Missing;
    switch (record.Mode) {
    case Transaction::Mode::Absent:
        return true;
    case Transaction::Mode::Moved: {
        const QByteArray aside = Aside(record.KeyOnDisk);
        struct stat st;
        const int moved = EntryExists(parent.Get(), aside.constData(), &st);
        return moved >= 0 && RemoveTree(parent.Get(), aside);
    }
    case Transaction::Mode::Partial:
        break;
    }
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    if (!key.Valid())
        return NotThere(errno);
    bool ok = ForEachAside(key.Get(), record.MovedAside, false,
        [](int dir, const QByteArray &, const QByteArray &aside) {
            return RemoveTree(dir, aside);
        });
    if (::unlinkat(key.Get(), ValuesSnapshotName, 0) != 0 && !NotThere(errno))
        ok = false;
    return ok;
}

bool DropJournal(int hive)
{
    if (::unlinkat(hive, JournalName, 0) != 0 && errno != ENOENT)
        return false;
    return SyncDir(hive);
}

// The subkeys that can go as a whole, below a key that cannot: deepest
// first where a subkey stays itself.
void PlanPartial(int dir, const QByteArray &prefix, int depth, QList<QByteArray> *out)
{
    if (depth > 64)
        return;
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid())
        return;
    const bool writable = ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
    DIR *stream = ::fdopendir(listing.Release());
    if (!stream)
        return;
    QList<QByteArray> subkeys;
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        struct stat st;
        if (!KeyNameOf(name) || ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode))
            continue;
        subkeys.append(name);
    }
    ::closedir(stream);
    std::sort(subkeys.begin(), subkeys.end());
    for (const QByteArray &name : subkeys) {
        if (writable && Removable(dir, name)) {
            out->append(prefix + name);
            continue;
        }
        Fd sub = OpenExact(dir, name);
        if (sub.Valid())
            PlanPartial(sub.Get(), prefix + name + '/', depth + 1, out);
    }
}

// Recovers the unfinished change in the hive, if there is one that may be
// recovered. locked: this process holds the hive's lock exclusively. False
// when a journal stays.
bool Recover(int hive, const QByteArray &hivePath, bool locked)
{
    const JournalRead found = ReadJournal(hive);
    switch (found.State) {
    case JournalRead::None:
        return true;
    case JournalRead::Foreign:
        return DropJournal(hive);
    case JournalRead::Unreadable:
        return false;
    case JournalRead::Whole:
        break;
    }
    const JournalRecord &record = found.Change;
    if (record.By && *record.By == Self()) {
        // This process's own, left by a rollback that could not finish.
        if (OpenChangeOwner(hivePath))
            return false;
    } else {
        // A lock can lie (some network mounts keep it to one machine), so a
        // live owner is never overruled; one that cannot be told about is
        // gone only when the lock says so.
        const Life life = record.By ? LifeOf(*record.By) : Life::Unknown;
        if (life == Life::Alive || (life == Life::Unknown && !locked))
            return false;
    }
    if (!(record.Committed ? RollForward(hive, record) : Undo(hive, record)))
        return false;
    return DropJournal(hive);
}

bool IsWithin(const QStringList &path, const QStringList &base)
{
    if (path.size() < base.size())
        return false;
    for (qsizetype i = 0; i < base.size(); ++i) {
        if (!SameName(path[i], base[i]))
            return false;
    }
    return true;
}

} // namespace

void SetLockWaitLimit(int milliseconds)
{
    WaitLimitMs.store(qMax(0, milliseconds));
}

int LockWaitLimit()
{
    return WaitLimitMs.load();
}

qint64 WaitBudget::Left()
{
    const qint64 now = NowMs();
    if (!FStarted) {
        FStarted = true;
        FDeadline = now + LockWaitLimit();
    }
    return qMax<qint64>(0, FDeadline - now);
}

bool Lock::Acquire(int hive, const QByteArray &path, bool exclusive, WaitBudget *budget)
{
    Release();
    auto it = Locks().find(path);
    if (it == Locks().end()) {
        LockState state;
        state.Exclusive = exclusive;
        TakeLock(hive, state, budget);
        it = Locks().emplace(path, state).first;
    } else if (exclusive && !it->second.Exclusive) {
        // Released and taken anew: two readers turning writers at once would
        // otherwise wait for each other.
        it->second.Exclusive = true;
        TakeLock(hive, it->second, budget);
    }
    LockState &state = it->second;
    ++state.Holders;
    FPath = path;
    struct stat st;
    if (!state.Owner && EntryExists(hive, JournalName, &st) != 0) {
        if (!state.Exclusive) {
            state.Exclusive = true;
            TakeLock(hive, state, budget);
        }
        Recover(hive, path, state.Locked);
    }
    return true;
}

void Lock::Release()
{
    if (FPath.isNull())
        return;
    auto it = Locks().find(FPath);
    if (it != Locks().end() && --it->second.Holders == 0) {
        if (it->second.Fd >= 0)
            ::close(it->second.Fd);
        Locks().erase(it);
    }
    FPath = QByteArray();
}

bool Lock::Locked() const
{
    const auto it = Locks().find(FPath);
    return it != Locks().end() && it->second.Locked;
}

bool Lock::Busy() const
{
    const auto it = Locks().find(FPath);
    return it != Locks().end() && it->second.Busy;
}

const void *OpenChangeOwner(const QByteArray &hivePath)
{
    const auto it = Locks().find(hivePath);
    return it == Locks().end() ? nullptr : it->second.Owner;
}

Pending KeyBeforeChange(int hive, const QByteArray &hivePath, const QStringList &segments, int *fd)
{
    *fd = -1;
    if (OpenChangeOwner(hivePath))
        return Pending::None; // this process reads what its own change wrote
    const JournalRead found = ReadJournal(hive);
    if (found.State == JournalRead::None || found.State == JournalRead::Foreign)
        return Pending::None;
    if (found.State == JournalRead::Unreadable)
        return Pending::Absent; // which key it changes cannot be told
    const JournalRecord &record = found.Change;
    if (record.Committed || !IsWithin(segments, record.Key))
        return Pending::None;
    if (record.Mode != Transaction::Mode::Moved)
        return Pending::Absent;
    Fd parent;
    if (OpenParent(hive, record.Key, &parent) != Reach::Found)
        return Pending::Absent;
    // The key itself is opened first: if it is moved aside meanwhile, the
    // aside is then found.
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    struct stat st;
    const QByteArray aside = Aside(record.KeyOnDisk);
    const int moved = EntryExists(parent.Get(), aside.constData(), &st);
    Fd before;
    if (moved > 0)
        before = OpenExact(parent.Get(), aside);
    else if (moved == 0)
        before = std::move(key); // not moved yet: the key is still the one before

    if (!before.Valid())
        return Pending::Absent;
    for (qsizetype i = record.Key.size(); i < segments.size() && before.Valid(); ++i)
        before.Reset(OpenLevel(before.Get(), segments[i], false, Create::No, nullptr));
    if (!before.Valid())
        return Pending::Absent;
    *fd = before.Release();
    return Pending::AsBefore;
}

Transaction *Transaction::Begin(const QByteArray &hivePath, const QStringList &segments,
    const void *owner, WaitBudget *budget, bool *removed, bool *ok)
{
    *removed = false;
    *ok = true;
    if (segments.isEmpty())
        return nullptr; // never the root itself
    *ok = false;
    std::unique_ptr<Transaction> t(new Transaction);
    t->FHivePath = hivePath;
    t->FOwner = owner;
    t->FKey = segments;
    t->FHive = Fd(OpenHive(hivePath, true));
    // A change never goes on beside a holder of the lock that did not let go
    // in time: it may be in the middle of its own change.
    if (!t->FHive.Valid() || !t->FLock.Acquire(t->FHive.Get(), hivePath, true, budget)
        || t->FLock.Busy())
        return nullptr;
    const int hive = t->FHive.Get();
    struct stat st;
    if (EntryExists(hive, JournalName, &st) != 0)
        return nullptr; // a change that could not be undone, or is still open elsewhere

    Fd parent;
    const Reach reach = OpenParent(hive, segments, &parent);
    if (reach == Reach::Failed)
        return nullptr;
    QByteArray found;
    const Reach key
        = reach == Reach::Found ? LookLevel(parent.Get(), segments.last(), &found) : Reach::Missing;
    if (key == Reach::Failed)
        return nullptr;
    if (key == Reach::Found
        && (::fstatat(parent.Get(), found.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode))) {
        *ok = true;
        return nullptr; // a file or a link: not a key, and nothing to delete
    }
    Locks()[hivePath].Owner = owner;

    if (key == Reach::Missing) {
        // Logged only once something is made: until then there is nothing to undo.
        t->FMode = Mode::Absent;
        t->FKeyOnDisk = DirectoryName(segments.last());
        *ok = true;
        return t.release();
    }

    t->FKeyOnDisk = found;
    const QByteArray aside = Aside(found);
    if (::faccessat(parent.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0
        && Removable(parent.Get(), found)) {
        t->FMode = Mode::Moved;
        // A leftover of a change long finished: no journal names it. Gone
        // before the journal is written, so that an undo never takes it for
        // the key this change moves aside.
        if (!RemoveTree(parent.Get(), aside) || !t->WriteJournal())
            return nullptr;
        if (::renameat(parent.Get(), found.constData(), parent.Get(), aside.constData()) != 0
            || !SyncDir(parent.Get())) {
            t->Rollback();
            return nullptr;
        }
        *removed = true;
        *ok = true;
        return t.release();
    }

    t->FMode = Mode::Partial;
    Fd keyDir = OpenExact(parent.Get(), found);
    if (!keyDir.Valid())
        return nullptr;
    PlanPartial(keyDir.Get(), QByteArray(), 0, &t->FMovedAside);
    const int hadValues = EntryExists(keyDir.Get(), ValuesFileName, &st);
    if (hadValues < 0)
        return nullptr;
    t->FHadValues = hadValues > 0;
    // The values stay where they are; a copy of their file under another name
    // is what a rollback puts back. A key that cannot be written needs none.
    const bool keyWritable = ::faccessat(keyDir.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
    t->FKeyWritable = keyWritable;
    // Leftovers of a change long finished go first, as above.
    if (keyWritable && ::unlinkat(keyDir.Get(), ValuesSnapshotName, 0) != 0 && errno != ENOENT)
        return nullptr;
    for (const QByteArray &path : std::as_const(t->FMovedAside)) {
        Fd dir;
        QByteArray name;
        if (OpenAsideParent(keyDir.Get(), path, &dir, &name) != Reach::Found
            || !RemoveTree(dir.Get(), Aside(name)))
            return nullptr;
    }
    if (!t->WriteJournal())
        return nullptr;
    bool ready = true;
    if (t->FHadValues && keyWritable)
        ready = ::linkat(keyDir.Get(), ValuesFileName, keyDir.Get(), ValuesSnapshotName, 0) == 0;
    for (const QByteArray &path : std::as_const(t->FMovedAside)) {
        Fd dir;
        QByteArray name;
        ready = ready && OpenAsideParent(keyDir.Get(), path, &dir, &name) == Reach::Found
            && ::renameat(dir.Get(), name.constData(), dir.Get(), Aside(name).constData()) == 0
            && SyncDir(dir.Get());
    }
    if (!ready || (keyWritable && !SyncDir(keyDir.Get()))) {
        t->Rollback();
        return nullptr;
    }
    *ok = true;
    return t.release();
}

Transaction::~Transaction()
{
    if (FLock.Held())
        Rollback();
}

JournalRecord Transaction::Recorded() const
{
    JournalRecord record;
    record.Key = FKey;
    record.KeyOnDisk = FKeyOnDisk;
    record.Mode = FMode;
    record.HadValues = FHadValues;
    record.MovedAside = FMovedAside;
    return record;
}

// Made whole under another name first, then given the journal's name by a
// link, which never replaces: of two changes begun at once only one gets it,
// even where the lock did not hold them apart.
bool Transaction::WriteJournal()
{
    JournalRecord record = Recorded();
    record.By = Self();
    const QByteArray bytes = Serialize(record);
    const int hive = FHive.Get();

    bool linked = false;
    Fd temp(::openat(hive, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (temp.Valid()) {
        if (!WriteAll(temp.Get(), bytes) || ::fsync(temp.Get()) != 0)
            return false;
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(temp.Get());
        if (::linkat(AT_FDCWD, self.constData(), hive, JournalName, AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                return false;
            temp.Reset(); // no /proc to link through: a named temporary instead
        } else {
            linked = true;
        }
    }
    if (!linked) {
        const QByteArray name = JournalName + ("%" + QByteArray::number(::getpid()));
        if (::unlinkat(hive, name.constData(), 0) != 0 && errno != ENOENT)
            return false;
        temp.Reset(::openat(
            hive, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temp.Valid())
            return false;
        linked = WriteAll(temp.Get(), bytes) && ::fsync(temp.Get()) == 0
            && ::linkat(hive, name.constData(), hive, JournalName, 0) == 0;
        ::unlinkat(hive, name.constData(), 0);
        if (!linked)
            return false;
    }
    if (!SyncDir(hive)) {
        DropJournal(hive);
        return false;
    }
    FJournalWritten = true;
    return true;
}

// The moment of commit: the journal says so, on disk.
bool Transaction::MarkCommitted()
{
    const int hive = FHive.Get();
    Fd fd(::openat(hive, JournalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
        return false;
    const QByteArray mark = CommitLine.toByteArray() + '\n';
    if (WriteAll(fd.Get(), mark) && ::fdatasync(fd.Get()) == 0)
        return true;
    // Whatever of the mark reached the file goes again, so that the undo
    // that follows is not finished the other way by a later recovery.
    if (::ftruncate(fd.Get(), st.st_size) == 0)
        ::fdatasync(fd.Get());
    return false;
}

bool Transaction::BeforeCreate()
{
    if (FMode != Mode::Absent || FJournalWritten || !FLock.Held())
        return true;
    return WriteJournal();
}

int Transaction::OpenKeyLevel(int parent, bool create)
{
    const char *name = FKeyOnDisk.constData();
    if (create && !FKeyMade && FMode != Mode::Partial) {
        // Never an entry someone else made: the undo would remove it.
        if (::mkdirat(parent, name, 0700) != 0)
            return -1;
        ::fchmodat(parent, name, 0700, 0); // whatever the umask took away
        FKeyMade = true;
    }
    return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool Transaction::Commit()
{
    if (!FLock.Held())
        return true;
    if (!FJournalWritten) {
        Locks()[FHivePath].Owner = nullptr;
        FLock.Release();
        return true;
    }
    const int hive = FHive.Get();
    Fd parent;
    bool durable = OpenParent(hive, FKey, &parent) == Reach::Found;
    if (durable && FMode == Mode::Partial) {
        // A key that could not be written holds nothing new to make durable.
        Fd key = OpenExact(parent.Get(), FKeyOnDisk);
        durable = key.Valid()
            && (!FKeyWritable || (SyncAt(key.Get(), ValuesFileName) && SyncDir(key.Get())));
    } else if (durable) {
        durable = (!FKeyMade || SyncTree(parent.Get(), FKeyOnDisk)) && SyncDir(parent.Get());
    }
    if (!durable || !MarkCommitted()) {
        Rollback();
        return false;
    }
    // Committed. The old key goes, then the journal; a cut here is finished
    // by the next access.
    if (RollForward(hive, Recorded()))
        ::unlinkat(hive, JournalName, 0);
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
    return true;
}

void Transaction::Rollback()
{
    if (!FLock.Held())
        return;
    if (FJournalWritten) {
        const int hive = FHive.Get();
        // When the undo fails the journal stays, and a later access retries.
        if (Undo(hive, Recorded()))
            DropJournal(hive);
    }
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
}

} // namespace Hive
