#include "HiveJournal.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Hive {

namespace {

constexpr QByteArrayView JournalMagic = "registry-journal 1";
constexpr qsizetype MaxJournalSize = 16 * 1024 * 1024;

// The process's hold on each hive's lock. The operating system's lock belongs
// to one open file, so every accessor of this process shares that file rather
// than wait for itself.
struct LockState
{
    int Fd = -1;
    int Holders = 0;
    bool Exclusive = false;
    const void *Owner = nullptr; // the accessor whose change is open
};

std::map<QByteArray, LockState> &Locks()
{
    static std::map<QByteArray, LockState> locks;
    return locks;
}

// False only when the lock is refused; a file system that has no locks
// (some network ones) is let through unlocked rather than never saved to.
bool Flock(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR)
            continue;
        return errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL;
    }
    return true;
}

bool Exists(int dir, const char *name)
{
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

QByteArray Aside(const QByteArray &name)
{
    return name + DeletedSuffix.toByteArray();
}

// What a journal records: enough to undo the change from the disk alone.
struct Record
{
    QStringList Key; // key names from the hive root
    QByteArray KeyOnDisk;
    Transaction::Mode Mode = Transaction::Mode::Absent;
    bool HadValues = false;
    QList<QByteArray> MovedAside;
};

QByteArray Serialize(const Record &record)
{
    QByteArray out = JournalMagic.toByteArray() + '\n';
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
bool Fits(const Record &record)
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

// Nothing unless the journal is whole: one cut short was never acted on.
std::optional<Record> Parse(const QByteArray &bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 6 || lines[0] != JournalMagic || lines.last() != ""
        || lines[lines.size() - 2] != "end")
        return std::nullopt;
    Record record;
    bool haveKey = false, haveDisk = false, haveMode = false, haveValues = false;
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        const QByteArray &line = lines[i];
        const qsizetype space = line.indexOf(' ');
        const QByteArray word = space < 0 ? line : line.left(space);
        const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
        if (word == "key") {
            for (const QByteArray &segment : rest.split(' ')) {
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
        } else if (word == "aside") {
            record.MovedAside.append(QByteArray::fromPercentEncoding(rest));
        } else {
            return std::nullopt;
        }
    }
    if (!haveKey || !haveDisk || !haveMode || !haveValues || !Fits(record))
        return std::nullopt;
    return record;
}

// Whether a lookup failed because there is no such entry: none of that name,
// or a name longer than any entry can have.
bool NoSuchEntry(int error)
{
    return error == ENOENT || error == ENAMETOOLONG;
}

// The key's parent, through links as any open of a key goes.
Fd OpenParent(int hive, const QStringList &key, bool *missing)
{
    *missing = false;
    Fd fd(::fcntl(hive, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i + 1 < key.size() && fd.Valid(); ++i) {
        fd.Reset(OpenLevel(fd.Get(), key[i], true, Create::No, nullptr));
        if (!fd.Valid() && NoSuchEntry(errno))
            *missing = true;
    }
    if (!fd.Valid() && NoSuchEntry(errno))
        *missing = true;
    return fd;
}

// One level below dir by its exact on-disk name, never through a link.
Fd OpenExact(int dir, const QByteArray &name)
{
    return Fd(::openat(dir, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory that holds a path below the key, and the entry's name.
Fd OpenAsideParent(int key, const QByteArray &path, QByteArray *name)
{
    const QList<QByteArray> parts = path.split('/');
    Fd fd(::fcntl(key, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i + 1 < parts.size() && fd.Valid(); ++i)
        fd = OpenExact(fd.Get(), parts[i]);
    *name = parts.last();
    return fd;
}

// Puts the copy of the values file back. A rename between two links of one
// file does nothing at all, so where nothing was written the copy just goes.
bool RestoreValues(int key)
{
    struct stat copy, current;
    if (::fstatat(key, ValuesSnapshotName, &copy, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (::fstatat(key, ValuesFileName, &current, AT_SYMLINK_NOFOLLOW) == 0
        && current.st_dev == copy.st_dev && current.st_ino == copy.st_ino)
        return ::unlinkat(key, ValuesSnapshotName, 0) == 0;
    return ::renameat(key, ValuesSnapshotName, key, ValuesFileName) == 0;
}

// Puts back what the change moved aside and removes what it made. Every step
// can be repeated, so a recovery that is itself cut short is simply redone.
bool Undo(int hive, const Record &record)
{
    bool missing = false;
    Fd parent = OpenParent(hive, record.Key, &missing);
    if (!parent.Valid())
        return missing; // nothing of it exists, so nothing is left to undo
    const QString &name = record.Key.last();
    switch (record.Mode) {
    case Transaction::Mode::Absent:
        if (const auto made = FindLevel(parent.Get(), name)) {
            if (!RemoveTree(parent.Get(), *made))
                return false;
        }
        return SyncDir(parent.Get());
    case Transaction::Mode::Moved: {
        const QByteArray aside = Aside(record.KeyOnDisk);
        if (!Exists(parent.Get(), aside.constData()))
            return true; // never moved: the key is where it was
        if (const auto made = FindLevel(parent.Get(), name)) {
            if (!RemoveTree(parent.Get(), *made))
                return false;
        }
        return ::renameat(
                   parent.Get(), aside.constData(), parent.Get(), record.KeyOnDisk.constData())
            == 0
            && SyncDir(parent.Get());
    }
    case Transaction::Mode::Partial:
        break;
    }
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    if (!key.Valid())
        return NoSuchEntry(errno);
    bool ok = true;
    for (qsizetype i = record.MovedAside.size() - 1; i >= 0; --i) {
        QByteArray entry;
        Fd dir = OpenAsideParent(key.Get(), record.MovedAside[i], &entry);
        const QByteArray aside = Aside(entry);
        if (!dir.Valid() || !Exists(dir.Get(), aside.constData()))
            continue;
        ok = RemoveTree(dir.Get(), entry)
            && ::renameat(dir.Get(), aside.constData(), dir.Get(), entry.constData()) == 0
            && SyncDir(dir.Get()) && ok;
    }
    if (record.HadValues)
        ok = RestoreValues(key.Get()) && ok;
    else if (::unlinkat(key.Get(), ValuesFileName, 0) != 0 && errno != ENOENT)
        ok = false;
    ::unlinkat(key.Get(), ValuesTempName, 0);
    return SyncDir(key.Get()) && ok;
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

} // namespace

bool Lock::Acquire(int hive, const QByteArray &path, bool exclusive)
{
    Release();
    LockState &state = Locks()[path];
    if (state.Holders == 0) {
        state.Fd = ::openat(hive, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (state.Fd < 0 || !Flock(state.Fd, exclusive ? LOCK_EX : LOCK_SH)) {
            if (state.Fd >= 0)
                ::close(state.Fd);
            Locks().erase(path);
            return false;
        }
        state.Exclusive = exclusive;
    } else if (exclusive && !state.Exclusive) {
        if (!Flock(state.Fd, LOCK_EX))
            return false;
        state.Exclusive = true;
    }
    ++state.Holders;
    FPath = path;
    if (!state.Owner && Exists(hive, JournalName)) {
        if (!state.Exclusive && Flock(state.Fd, LOCK_EX))
            state.Exclusive = true;
        if (state.Exclusive)
            Recover(hive);
    }
    return true;
}

void Lock::Release()
{
    if (FPath.isNull())
        return;
    auto it = Locks().find(FPath);
    if (it != Locks().end() && --it->second.Holders == 0) {
        ::close(it->second.Fd);
        Locks().erase(it);
    }
    FPath = QByteArray();
}

bool Recover(int hive)
{
    if (!Exists(hive, JournalName))
        return true;
    struct stat st;
    const auto bytes = ReadWhole(hive, JournalName, MaxJournalSize, O_NOFOLLOW, &st);
    const auto record = bytes ? Parse(*bytes) : std::nullopt;
    if (record && !Undo(hive, *record))
        return false;
    return DropJournal(hive);
}

const void *OpenChangeOwner(const QByteArray &hivePath)
{
    const auto it = Locks().find(hivePath);
    return it == Locks().end() ? nullptr : it->second.Owner;
}

Transaction *Transaction::Begin(const QByteArray &hivePath, const QStringList &segments,
    const void *owner, bool *removed, bool *ok)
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
    if (!t->FHive.Valid() || !t->FLock.Acquire(t->FHive.Get(), hivePath, true)
        || Exists(t->FHive.Get(), JournalName))
        return nullptr; // an unfinished change that could not be undone
    const int hive = t->FHive.Get();

    bool missing = false;
    Fd parent = OpenParent(hive, segments, &missing);
    const auto found = parent.Valid() ? FindLevel(parent.Get(), segments.last()) : std::nullopt;
    if (!parent.Valid() && !missing)
        return nullptr;
    struct stat st;
    if (found
        && (::fstatat(parent.Get(), found->constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode))) {
        *ok = true;
        return nullptr; // a file or a link: not a key, and nothing to delete
    }
    Locks()[hivePath].Owner = owner;

    if (!found) {
        // Logged only once something is made: until then there is nothing to undo.
        t->FMode = Mode::Absent;
        t->FKeyOnDisk = DirectoryName(segments.last());
        *ok = true;
        return t.release();
    }

    t->FKeyOnDisk = *found;
    const QByteArray aside = Aside(*found);
    if (::faccessat(parent.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0
        && Removable(parent.Get(), *found)) {
        t->FMode = Mode::Moved;
        // A leftover of a change that committed: nobody's journal names it.
        if (!RemoveTree(parent.Get(), aside) || !t->WriteJournal())
            return nullptr;
        if (::renameat(parent.Get(), found->constData(), parent.Get(), aside.constData()) != 0
            || !SyncDir(parent.Get())) {
            t->Rollback();
            return nullptr;
        }
        *removed = true;
        *ok = true;
        return t.release();
    }

    t->FMode = Mode::Partial;
    Fd key = OpenExact(parent.Get(), *found);
    if (!key.Valid())
        return nullptr;
    PlanPartial(key.Get(), QByteArray(), 0, &t->FMovedAside);
    t->FHadValues = ::fstatat(key.Get(), ValuesFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::unlinkat(key.Get(), ValuesSnapshotName, 0) != 0 && errno != ENOENT && errno != EACCES
        && errno != EPERM && errno != EROFS)
        return nullptr;
    for (const QByteArray &path : t->FMovedAside) {
        QByteArray entry;
        Fd dir = OpenAsideParent(key.Get(), path, &entry);
        if (!dir.Valid() || !RemoveTree(dir.Get(), Aside(entry)))
            return nullptr;
    }
    if (!t->WriteJournal())
        return nullptr;
    // The values stay where they are; a copy of their file under another name
    // is what a rollback puts back. A key that cannot be written needs none.
    const bool keyWritable = ::faccessat(key.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
    t->FKeyWritable = keyWritable;
    if (t->FHadValues && keyWritable
        && ::linkat(key.Get(), ValuesFileName, key.Get(), ValuesSnapshotName, 0) != 0) {
        t->Rollback();
        return nullptr;
    }
    for (const QByteArray &path : t->FMovedAside) {
        QByteArray entry;
        Fd dir = OpenAsideParent(key.Get(), path, &entry);
        if (!dir.Valid()
            || ::renameat(dir.Get(), entry.constData(), dir.Get(), Aside(entry).constData()) != 0
            || !SyncDir(dir.Get())) {
            t->Rollback();
            return nullptr;
        }
    }
    if (keyWritable && !SyncDir(key.Get())) {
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

bool Transaction::WriteJournal()
{
    Record record { FKey, FKeyOnDisk, FMode, FHadValues, FMovedAside };
    const QByteArray bytes = Serialize(record);
    const int hive = FHive.Get();
    // Only a journal that could not be undone is ever found here, and Begin
    // stops at that; anything else under the name is not ours to open.
    if (::unlinkat(hive, JournalName, 0) != 0 && errno != ENOENT)
        return false;
    Fd fd(::openat(hive, JournalName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid())
        return false;
    if (!WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0 || !SyncDir(hive)) {
        fd.Reset();
        DropJournal(hive);
        return false;
    }
    FJournalWritten = true;
    return true;
}

bool Transaction::BeforeCreate()
{
    if (FMode != Mode::Absent || FJournalWritten || !FLock.Held())
        return true;
    return WriteJournal();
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
    bool missing = false;
    Fd parent = OpenParent(hive, FKey, &missing);
    bool durable = parent.Valid();
    Fd key;
    if (durable && FMode == Mode::Partial) {
        // A key that could not be written holds nothing new to make durable.
        key = OpenExact(parent.Get(), FKeyOnDisk);
        durable = key.Valid()
            && (!FKeyWritable || (SyncAt(key.Get(), ValuesFileName) && SyncDir(key.Get())));
    } else if (durable) {
        const auto made = FindLevel(parent.Get(), FKey.last());
        durable = (!made || SyncTree(parent.Get(), *made)) && SyncDir(parent.Get());
    }
    if (!durable) {
        Rollback();
        return false;
    }
    // The moment of commit: without the journal, nothing will be undone.
    if (::unlinkat(hive, JournalName, 0) != 0) {
        Rollback();
        return false;
    }
    const bool synced = SyncDir(hive);
    if (FMode == Mode::Moved) {
        RemoveTree(parent.Get(), Aside(FKeyOnDisk));
    } else if (FMode == Mode::Partial && key.Valid()) {
        for (const QByteArray &path : std::as_const(FMovedAside)) {
            QByteArray entry;
            Fd dir = OpenAsideParent(key.Get(), path, &entry);
            if (dir.Valid())
                RemoveTree(dir.Get(), Aside(entry));
        }
        ::unlinkat(key.Get(), ValuesSnapshotName, 0);
    }
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
    return synced;
}

void Transaction::Rollback()
{
    if (!FLock.Held())
        return;
    if (FJournalWritten) {
        const int hive = FHive.Get();
        Record record { FKey, FKeyOnDisk, FMode, FHadValues, FMovedAside };
        // When the undo fails the journal stays, and the next access retries.
        if (Undo(hive, record))
            DropJournal(hive);
    }
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
}

} // namespace Hive
