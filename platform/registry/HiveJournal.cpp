#include "HiveJournal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace Hive {

struct JournalOwner
{
    QByteArray Host;
    QByteArray Boot; // the kernel's id of this boot
    // The process-id namespace the number below is counted in (a sandbox or
    // a container has its own); NotRecorded in journals of the second form.
    QByteArray PidNs;
    qint64 Pid = 0;
    quint64 Start = 0; // the process's start, in clock ticks since boot

    friend bool operator==(const JournalOwner &, const JournalOwner &) = default;
};

// What a journal records: enough to undo the change from the disk alone, to
// tell the folders it changed from any other, and who made it.
struct JournalRecord
{
    int Form = 3; // 1 and 2: written by earlier versions of the store
    std::optional<JournalOwner> By; // none in journals of the first form
    QByteArray Id; // unique to the change; its claims bear it
    QStringList Key; // key names from the hive root
    QByteArray KeyOnDisk; // the key's exact entry, as moved or made
    Transaction::Mode Mode = Transaction::Mode::Absent;
    bool HadValues = false;
    QList<QByteArray> MovedAside; // Partial: paths below the key, "/"-joined on-disk names
    // Inode numbers of what the change found (0: not recorded): the key's
    // parent folder, the key itself (Moved, Partial), its values file
    // (Partial) and each subkey it moved aside, in MovedAside's order.
    quint64 ParentIno = 0;
    quint64 KeyIno = 0;
    quint64 ValuesIno = 0;
    QList<quint64> AsideInos;
    bool Committed = false;
};

namespace {

constexpr QByteArrayView JournalMagic = "registry-journal 3";
// Written by earlier versions of the store: before journals named their
// owner's process-id namespace and the inodes of what they changed, and
// before they named their owner at all.
constexpr QByteArrayView SecondJournalMagic = "registry-journal 2";
constexpr QByteArrayView FirstJournalMagic = "registry-journal 1";
constexpr QByteArrayView CommitLine = "commit";
constexpr qsizetype MaxJournalSize = 16 * 1024 * 1024;
constexpr QByteArrayView NotRecorded = "?";

// A recovery claims a journal before it acts on it: a file at the hive's
// root, "%claim%" + the journal's id + "%" + a level from 1, linked whole so
// that of two processes only one gets a level, naming the claimant.
constexpr QByteArrayView ClaimPrefix = "%claim%";
constexpr QByteArrayView ClaimMagic = "registry-claim 1";
constexpr int MaxClaimLevels = 32;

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

// The process-id namespace this process counts in, as the kernel names it
// ("pid:[4026531836]"); empty where /proc does not tell, or is not this
// namespace's own (a sandbox that kept the outer /proc): other processes'
// numbers cannot be looked up in it then.
QByteArray OwnPidNamespace()
{
    char self[32] = {};
    const ssize_t own = ::readlink("/proc/self", self, sizeof self - 1);
    if (own <= 0 || QByteArray(self, int(own)) != QByteArray::number(::getpid()))
        return QByteArray();
    char name[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", name, sizeof name - 1);
    return n > 0 ? QByteArray(name, int(n)) : QByteArray();
}

// This process; asked anew after a fork.
const JournalOwner &Self()
{
    static JournalOwner self;
    static qint64 pid = -1;
    if (pid != ::getpid()) {
        pid = ::getpid();
        self = JournalOwner { HostName(), BootId(), OwnPidNamespace(), pid, OwnStart() };
    }
    return self;
}

// Whether the owner of a journal or a claim is gone for certain: of this
// machine, and either booted since or no longer running. Its number means
// something only in its own process-id namespace: one in a sandbox or a
// container cannot be told about from outside, nor the other way round.
Life LifeOf(const JournalOwner &owner)
{
    const JournalOwner &self = Self();
    if (owner.Host.isEmpty() || owner.Host != self.Host || owner.Boot.isEmpty()
        || self.Boot.isEmpty())
        return Life::Unknown;
    if (owner.Boot != self.Boot)
        return Life::Gone;
    if (owner.PidNs != NotRecorded && (owner.PidNs.isEmpty() || owner.PidNs != self.PidNs))
        return Life::Unknown;
    return ProcessLife(owner.Pid, owner.Start);
}

// --- The journal --------------------------------------------------------------

QByteArray OwnerLine(const JournalOwner &by)
{
    return "owner " + by.Host.toPercentEncoding() + ' ' + by.Boot.toPercentEncoding() + ' '
        + by.PidNs.toPercentEncoding() + ' ' + QByteArray::number(by.Pid) + ' '
        + QByteArray::number(by.Start) + '\n';
}

bool ParseNumber(const QByteArray &text, quint64 *out)
{
    bool ok = false;
    *out = text.toULongLong(&ok);
    return ok;
}

// The words after "owner": host, boot, namespace (not in the second form),
// number, start.
std::optional<JournalOwner> ParseOwner(const QList<QByteArray> &parts, bool withNamespace)
{
    if (parts.size() != (withNamespace ? 5 : 4))
        return std::nullopt;
    JournalOwner by;
    by.Host = QByteArray::fromPercentEncoding(parts[0]);
    by.Boot = QByteArray::fromPercentEncoding(parts[1]);
    by.PidNs
        = withNamespace ? QByteArray::fromPercentEncoding(parts[2]) : NotRecorded.toByteArray();
    quint64 pid = 0, start = 0;
    const qsizetype at = withNamespace ? 3 : 2;
    if (!ParseNumber(parts[at], &pid) || !ParseNumber(parts[at + 1], &start))
        return std::nullopt;
    by.Pid = qint64(pid);
    by.Start = start;
    return by;
}

// 16 hexadecimal digits no other change has had.
QByteArray NewId()
{
    quint64 bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
        static quint64 counter = 0;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = (quint64(::getpid()) << 40) ^ quint64(now.tv_nsec) ^ (quint64(now.tv_sec) << 20)
            ^ ++counter;
    }
    return QByteArray::number(bits, 16).rightJustified(16, '0');
}

QByteArray Serialize(const JournalRecord &record)
{
    QByteArray out = JournalMagic.toByteArray() + '\n';
    out += OwnerLine(record.By ? *record.By : Self());
    out += "id " + record.Id + '\n';
    out += "key";
    for (const QString &segment : record.Key)
        out += ' ' + segment.toUtf8().toPercentEncoding();
    out += "\ndisk " + record.KeyOnDisk.toPercentEncoding() + '\n';
    out += "mode ";
    out += record.Mode == Transaction::Mode::Absent ? "absent"
        : record.Mode == Transaction::Mode::Moved   ? "moved"
                                                    : "partial";
    out += record.HadValues ? "\nvalues 1\n" : "\nvalues 0\n";
    out += "inodes " + QByteArray::number(record.ParentIno) + ' '
        + QByteArray::number(record.KeyIno) + ' ' + QByteArray::number(record.ValuesIno) + '\n';
    for (qsizetype i = 0; i < record.MovedAside.size(); ++i)
        out += "aside " + QByteArray::number(record.AsideInos.value(i)) + ' '
            + record.MovedAside[i].toPercentEncoding("/") + '\n';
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
    return record.AsideInos.size() == record.MovedAside.size();
}

// Nothing unless the journal is whole and of a form this store writes.
std::optional<JournalRecord> Parse(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 6 || lines.last() != "")
        return std::nullopt;
    lines.removeLast();
    JournalRecord record;
    if (lines[0] == JournalMagic)
        record.Form = 3;
    else if (lines[0] == SecondJournalMagic)
        record.Form = 2;
    else if (lines[0] == FirstJournalMagic)
        record.Form = 1;
    else
        return std::nullopt;
    const int form = record.Form;
    // A whole journal ends with "end", or with the commit mark after it.
    if (form >= 2 && lines.last() == CommitLine) {
        record.Committed = true;
        lines.removeLast();
    }
    if (lines.last() != "end")
        return std::nullopt;
    bool haveKey = false, haveDisk = false, haveMode = false, haveValues = false;
    bool haveOwner = false, haveId = false, haveInodes = false;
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
        } else if (word == "owner" && form >= 2) {
            record.By = ParseOwner(parts, form >= 3);
            if (!record.By)
                return std::nullopt;
            haveOwner = true;
        } else if (word == "id" && form >= 3) {
            record.Id = rest;
            haveId = !rest.isEmpty() && rest.size() <= 64
                && std::all_of(
                    rest.cbegin(), rest.cend(), [](char c) { return std::isxdigit(uchar(c)); });
        } else if (word == "inodes" && form >= 3) {
            haveInodes = parts.size() == 3 && ParseNumber(parts[0], &record.ParentIno)
                && ParseNumber(parts[1], &record.KeyIno)
                && ParseNumber(parts[2], &record.ValuesIno);
        } else if (word == "aside") {
            quint64 ino = 0;
            if (form >= 3 && (parts.size() != 2 || !ParseNumber(parts[0], &ino)))
                return std::nullopt;
            record.MovedAside.append(QByteArray::fromPercentEncoding(form >= 3 ? parts[1] : rest));
            record.AsideInos.append(ino);
        } else {
            return std::nullopt;
        }
    }
    if (!haveKey || !haveDisk || !haveMode || !haveValues || (form >= 2 && !haveOwner)
        || (form >= 3 && (!haveId || !haveInodes)) || !Fits(record))
        return std::nullopt;
    return record;
}

// What is found at the journal's name, and the file itself, held open: while
// it is, no other file can take its inode, so comparing inodes tells whether
// the name still holds it.
struct JournalRead
{
    enum { None, Whole, Foreign, Unreadable } State = None;
    JournalRecord Change;
    Fd File;
    dev_t Dev = 0;
    ino_t Ino = 0;
};

JournalRead ReadJournal(int hive)
{
    JournalRead found;
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    found.File = Fd(::openat(hive, JournalName, flags));
    if (!found.File.Valid() && errno == ELOOP) // a link: held by itself
        found.File = Fd(::openat(hive, JournalName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.File.Valid()) {
        found.State = errno == ENOENT ? JournalRead::None : JournalRead::Unreadable;
        return found;
    }
    struct stat st;
    if (::fstat(found.File.Get(), &st) != 0) {
        found.State = JournalRead::Unreadable;
        return found;
    }
    found.Dev = st.st_dev;
    found.Ino = st.st_ino;
    // A link, a folder or anything else this store never writes there.
    found.State = JournalRead::Foreign;
    if (!S_ISREG(st.st_mode) || st.st_size > MaxJournalSize)
        return found;
    const auto bytes = ReadOpen(found.File.Get(), MaxJournalSize, &st);
    if (!bytes) {
        if (errno != EFBIG)
            found.State = JournalRead::Unreadable;
        return found;
    }
    // Journals are made whole before they take the name, so one that does
    // not parse was never the record of a change of this store's.
    auto record = Parse(*bytes);
    if (record) {
        found.State = JournalRead::Whole;
        found.Change = std::move(*record);
    }
    return found;
}

// Whether the journal's name holds the file of this device and inode.
bool JournalNameHolds(int hive, dev_t dev, ino_t ino)
{
    struct stat st;
    return ::fstatat(hive, JournalName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev
        && st.st_ino == ino;
}

// Whether the journal's name still holds the file read as found.
bool StillAtName(int hive, const JournalRead &found)
{
    return JournalNameHolds(hive, found.Dev, found.Ino);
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

// The key's parent, through links as any open of a key goes; with create,
// the levels that are missing are made, durably. Missing only when a level
// is not there below a parent that was searched: a link whose target cannot
// be reached is not "not there".
Reach OpenParent(int hive, const QStringList &key, Fd *parent, bool create = false)
{
    Fd fd(::fcntl(hive, F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid())
        return Reach::Failed;
    for (qsizetype i = 0; i + 1 < key.size(); ++i) {
        if (create) {
            fd.Reset(OpenLevel(fd.Get(), key[i], true, Create::Durable, nullptr));
            if (!fd.Valid())
                return Reach::Failed;
            continue;
        }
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

quint64 InoOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? quint64(st.st_ino) : 0;
}

// Whether a folder is the one a journal recorded (always, where it recorded
// none).
bool IsRecorded(int fd, quint64 ino)
{
    return ino == 0 || InoOf(fd) == ino;
}

// Whether dir/name is the entry a journal recorded: 1 when it is there and
// has the recorded inode (any entry, where none was recorded), 0 when it is
// not there or is another, -1 when that cannot be told.
int IsEntry(int dir, const QByteArray &name, quint64 ino)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return NotThere(errno) ? 0 : -1;
    return ino == 0 || quint64(st.st_ino) == ino ? 1 : 0;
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

// Puts the copy of the values file back, if it is the change's own. A rename
// between two links of one file does nothing at all, so where nothing was
// written the copy just goes. No copy: the values were never rewritten, or
// are back already.
bool RestoreValues(int key, quint64 ino)
{
    struct stat current;
    const int copied = IsEntry(key, ValuesSnapshotName, ino);
    if (copied <= 0)
        return copied == 0;
    struct stat copy;
    if (::fstatat(key, ValuesSnapshotName, &copy, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (::fstatat(key, ValuesFileName, &current, AT_SYMLINK_NOFOLLOW) == 0
        && current.st_dev == copy.st_dev && current.st_ino == copy.st_ino)
        return ::unlinkat(key, ValuesSnapshotName, 0) == 0;
    return ::renameat(key, ValuesSnapshotName, key, ValuesFileName) == 0;
}

// Acts on each subkey that the change moved aside (given the folder that
// holds it, its name, its name aside and the inode recorded for it), in the
// order recorded or backwards. False when any could not be reached or acted
// on.
template<typename Act>
bool ForEachAside(int key, const JournalRecord &record, bool backwards, Act act)
{
    const QList<QByteArray> &paths = record.MovedAside;
    bool ok = true;
    for (qsizetype n = 0; n < paths.size(); ++n) {
        const qsizetype i = backwards ? paths.size() - 1 - n : n;
        Fd dir;
        QByteArray entry;
        const Reach at = OpenAsideParent(key, paths[i], &dir, &entry);
        if (at != Reach::Found) {
            // The folders above a subkey moved aside stay where they are.
            ok = at == Reach::Missing && record.Form < 3 && ok;
            continue;
        }
        ok = act(dir.Get(), entry, Aside(entry), record.AsideInos[i]) && ok;
    }
    return ok;
}

// Puts back what the change moved aside and removes what it made, by the
// exact names and inodes it recorded. Every step can be repeated, so a
// recovery that is itself cut short is simply redone. False when any of it
// could not be done or told, and the journal must stay: above all where the
// change's own traces are not found (its key or the key aside, in the folder
// it recorded), since the folder reached is then not the one it wrote (a
// disk not mounted, a share away).
bool Undo(int hive, const JournalRecord &record)
{
    Fd parent;
    const Reach reach = OpenParent(hive, record.Key, &parent);
    if (reach != Reach::Found)
        return reach == Reach::Missing && record.Form < 3;
    if (!IsRecorded(parent.Get(), record.ParentIno))
        return false;
    const char *disk = record.KeyOnDisk.constData();
    // What the change made for the key: exactly the entry it recorded. A
    // journal of the first form named none, and the store that wrote it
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
        const int moved = IsEntry(parent.Get(), aside, record.KeyIno);
        if (moved < 0)
            return false;
        if (moved > 0)
            return removeMade()
                && ::renameat(parent.Get(), aside.constData(), parent.Get(), disk) == 0
                && SyncDir(parent.Get());
        // Never moved, or put back already; else neither is here.
        return IsEntry(parent.Get(), record.KeyOnDisk, record.KeyIno) > 0;
    }
    case Transaction::Mode::Partial:
        break;
    }
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    if (!key.Valid())
        return NotThere(errno) && record.Form < 3;
    if (!IsRecorded(key.Get(), record.KeyIno))
        return false;
    // Deepest first: a subkey moved aside inside another goes back before it.
    bool ok = ForEachAside(key.Get(), record, true,
        [&record](int dir, const QByteArray &entry, const QByteArray &aside, quint64 ino) {
            const int moved = IsEntry(dir, aside, ino);
            if (moved > 0)
                return RemoveTree(dir, entry)
                    && ::renameat(dir, aside.constData(), dir, entry.constData()) == 0
                    && SyncDir(dir);
            return moved == 0 && (record.Form < 3 || IsEntry(dir, entry, ino) > 0);
        });
    if (record.HadValues)
        ok = RestoreValues(key.Get(), record.ValuesIno) && ok;
    else if (::unlinkat(key.Get(), ValuesFileName, 0) != 0 && errno != ENOENT)
        ok = false;
    ::unlinkat(key.Get(), ValuesTempName, 0);
    return SyncDir(key.Get()) && ok;
}

// Finishes a committed change: removes the old key it moved aside. Only
// entries that are the change's own go, and only in the folder it recorded.
bool RollForward(int hive, const JournalRecord &record)
{
    Fd parent;
    const Reach reach = OpenParent(hive, record.Key, &parent);
    if (reach != Reach::Found)
        return reach == Reach::Missing && record.Form < 3;
    if (!IsRecorded(parent.Get(), record.ParentIno))
        return false;
    switch (record.Mode) {
    case Transaction::Mode::Absent:
        return true;
    case Transaction::Mode::Moved: {
        const QByteArray aside = Aside(record.KeyOnDisk);
        const int moved = IsEntry(parent.Get(), aside, record.KeyIno);
        return moved >= 0 && (moved == 0 || RemoveTree(parent.Get(), aside));
    }
    case Transaction::Mode::Partial:
        break;
    }
    Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
    if (!key.Valid())
        return NotThere(errno) && record.Form < 3;
    if (!IsRecorded(key.Get(), record.KeyIno))
        return false;
    bool ok = ForEachAside(key.Get(), record, false,
        [](int dir, const QByteArray &, const QByteArray &aside, quint64 ino) {
            const int moved = IsEntry(dir, aside, ino);
            return moved >= 0 && (moved == 0 || RemoveTree(dir, aside));
        });
    const int copied = IsEntry(key.Get(), ValuesSnapshotName, record.ValuesIno);
    if (copied < 0 || (copied > 0 && ::unlinkat(key.Get(), ValuesSnapshotName, 0) != 0))
        ok = false;
    return ok;
}

bool DropJournal(int hive)
{
    if (::unlinkat(hive, JournalName, 0) != 0 && errno != ENOENT)
        return false;
    return SyncDir(hive);
}

// Gives a file its name whole: written (and with sync, made durable) under
// no name or a temporary one, then linked, which never replaces. 0, EEXIST
// when the name is taken, or another error. The file stays open in kept.
int LinkWhole(int dir, const QByteArray &name, QByteArrayView bytes, bool sync, Fd *kept)
{
    Fd temp(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (temp.Valid()) {
        if (!WriteAll(temp.Get(), bytes) || (sync && ::fsync(temp.Get()) != 0))
            return errno ? errno : EIO;
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(temp.Get());
        if (::linkat(AT_FDCWD, self.constData(), dir, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
            if (kept)
                *kept = std::move(temp);
            return 0;
        }
        if (errno == EEXIST)
            return EEXIST;
        temp.Reset(); // no /proc to link through: a named temporary instead
    }
    const QByteArray tempName = name + '%' + QByteArray::number(::getpid());
    if (::unlinkat(dir, tempName.constData(), 0) != 0 && errno != ENOENT)
        return errno;
    temp.Reset(::openat(
        dir, tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp.Valid())
        return errno;
    int error = 0;
    if (!WriteAll(temp.Get(), bytes) || (sync && ::fsync(temp.Get()) != 0)
        || ::linkat(dir, tempName.constData(), dir, name.constData(), 0) != 0)
        error = errno ? errno : EIO;
    ::unlinkat(dir, tempName.constData(), 0);
    if (error == 0 && kept)
        *kept = std::move(temp);
    return error;
}

// Removes the claims at the hive's root on the change of this id (ofId), or
// on every other change. The holder of a journal removes those on others:
// their journals are gone, since a claim is only made on a journal read at
// the journal's name, and a journal never comes back once gone.
void RemoveClaims(int hive, const QByteArray &id, bool ofId)
{
    Fd listing(::openat(hive, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *stream = listing.Valid() ? ::fdopendir(listing.Release()) : nullptr;
    if (!stream)
        return;
    QList<QByteArray> names;
    const QByteArray own = ClaimPrefix.toByteArray() + id + '%';
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith(ClaimPrefix) && name.startsWith(own) == ofId)
            names.append(name);
    }
    ::closedir(stream);
    for (const QByteArray &name : std::as_const(names))
        ::unlinkat(hive, name.constData(), 0);
}

// A recovery's claim on a journal: of all the processes that find one
// journal, only the one whose claim is linked acts on it; the others read as
// while a recovery waits. A claimant that is gone leaves its claim, and the
// next takes the level above it; the levels of a journal's claims stay
// unbroken from 1 while the journal stays, so no two hold one at once.
class Claim
{
public:
    explicit Claim(const JournalRead &found)
        : FId(found.State == JournalRead::Whole && !found.Change.Id.isEmpty()
                ? found.Change.Id
                : "inode-" + QByteArray::number(quint64(found.Ino), 16))
    { }

    // Whether this process now holds the journal read as found.
    bool Take(int hive, const JournalRead &found, bool locked)
    {
        const QByteArray content = ClaimMagic.toByteArray() + '\n' + OwnerLine(Self());
        int tries = 0;
        for (int level = 1; level <= MaxClaimLevels && tries < 4 * MaxClaimLevels; ++tries) {
            const QByteArray name = Name(level);
            const int linked = LinkWhole(hive, name, content, false, nullptr);
            if (linked == 0) {
                FLevel = level;
                break;
            }
            if (linked != EEXIST)
                return false;
            struct stat st;
            const auto bytes = ReadWhole(hive, name.constData(), 4096, O_NOFOLLOW, &st);
            if (!bytes) {
                if (errno == ENOENT)
                    continue; // let go just now: that level again
                return false;
            }
            // Claims are linked whole: one that does not read as one was
            // never made by this store, and holds nothing up.
            const QList<QByteArray> lines = bytes->split('\n');
            const auto by = lines.size() == 3 && lines[0] == ClaimMagic
                    && lines[1].startsWith("owner ") && lines[2].isEmpty()
                ? ParseOwner(lines[1].mid(6).split(' '), true)
                : std::nullopt;
            if (by && !(*by == Self())) {
                const Life life = LifeOf(*by);
                if (life == Life::Alive || (life == Life::Unknown && !locked))
                    return false;
            }
            ++level;
        }
        if (FLevel == 0)
            return false;
        // The journal may have been finished and dropped since it was read.
        if (!StillAtName(hive, found)) {
            LetGo(hive);
            return false;
        }
        return true;
    }

    // While the journal stays: the claim goes, for a later access to retry.
    void LetGo(int hive)
    {
        if (FLevel > 0)
            ::unlinkat(hive, Name(FLevel).constData(), 0);
        FLevel = 0;
    }

    // Once the journal is gone: every claim on it.
    void Finish(int hive)
    {
        RemoveClaims(hive, FId, true);
        FLevel = 0;
    }

private:
    QByteArray Name(int level) const
    {
        return ClaimPrefix.toByteArray() + FId + '%' + QByteArray::number(level);
    }

    QByteArray FId;
    int FLevel = 0;
};

// The subkeys that can go as a whole, below a key that cannot: deepest
// first where a subkey stays itself; with the inode of each.
void PlanPartial(
    int dir, const QByteArray &prefix, int depth, QList<QByteArray> *out, QList<quint64> *inodes)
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
    QList<std::pair<QByteArray, quint64>> subkeys;
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        struct stat st;
        if (!KeyNameOf(name) || ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode))
            continue;
        subkeys.append({ name, quint64(st.st_ino) });
    }
    ::closedir(stream);
    std::sort(subkeys.begin(), subkeys.end());
    for (const auto &[name, ino] : subkeys) {
        if (writable && Removable(dir, name)) {
            out->append(prefix + name);
            inodes->append(ino);
            continue;
        }
        Fd sub = OpenExact(dir, name);
        if (sub.Valid())
            PlanPartial(sub.Get(), prefix + name + '/', depth + 1, out, inodes);
    }
}

// Recovers the unfinished change in the hive, if there is one that may be
// recovered. locked: this process holds the hive's lock exclusively. False
// when a journal stays.
bool Recover(int hive, const QByteArray &hivePath, bool locked)
{
    const JournalRead found = ReadJournal(hive);
    if (found.State == JournalRead::None)
        return true;
    if (found.State == JournalRead::Unreadable)
        return false;
    const JournalRecord &record = found.Change;
    const bool whole = found.State == JournalRead::Whole;
    const bool own = whole && record.By && *record.By == Self();
    if (own) {
        // This process's own, left by a rollback that could not finish: no
        // other process acts on the journal of one that runs.
        if (OpenChangeOwner(hivePath))
            return false;
    } else if (whole) {
        // A lock can lie (some network mounts keep it to one machine), so a
        // live owner is never overruled; one that cannot be told about is
        // gone only when the lock says so.
        const Life life = record.By ? LifeOf(*record.By) : Life::Unknown;
        if (life == Life::Alive || (life == Life::Unknown && !locked))
            return false;
    }
    Claim claim(found);
    if (!own && !claim.Take(hive, found, locked))
        return false;
    if (whole && !(record.Committed ? RollForward(hive, record) : Undo(hive, record))) {
        claim.LetGo(hive);
        return false;
    }
    if (!DropJournal(hive)) {
        claim.LetGo(hive);
        return false;
    }
    claim.Finish(hive);
    return true;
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
    if (OpenParent(hive, record.Key, &parent) != Reach::Found
        || !IsRecorded(parent.Get(), record.ParentIno))
        return Pending::Absent;
    const QByteArray aside = Aside(record.KeyOnDisk);
    Fd before;
    if (record.KeyIno != 0) {
        // The key as it was is the folder of the recorded inode, under its
        // name or aside. A change moves it aside once and an undo back once,
        // so looking alternately four times finds it wherever it went.
        for (int look = 0; look < 4 && !before.Valid(); ++look) {
            Fd candidate = OpenExact(parent.Get(), look % 2 == 0 ? aside : record.KeyOnDisk);
            if (candidate.Valid() && InoOf(candidate.Get()) == record.KeyIno)
                before = std::move(candidate);
        }
    } else {
        // The key itself is opened first: if it is moved aside meanwhile,
        // the aside is then found.
        Fd key = OpenExact(parent.Get(), record.KeyOnDisk);
        struct stat st;
        const int moved = EntryExists(parent.Get(), aside.constData(), &st);
        if (moved > 0)
            before = OpenExact(parent.Get(), aside);
        else if (moved == 0)
            before = std::move(key); // not moved yet: the key is still the one before
    }
    if (!before.Valid())
        return Pending::Absent;
    for (qsizetype i = record.Key.size(); i < segments.size() && before.Valid(); ++i)
        before.Reset(OpenLevel(before.Get(), segments[i], false, Create::No, nullptr));
    if (!before.Valid())
        return Pending::Absent;
    *fd = before.Release();
    return Pending::AsBefore;
}

bool ChangeWaits(int hive, const QByteArray &hivePath, const QStringList &segments)
{
    if (OpenChangeOwner(hivePath))
        return false;
    const JournalRead found = ReadJournal(hive);
    if (found.State == JournalRead::None || found.State == JournalRead::Foreign)
        return false;
    return found.State == JournalRead::Unreadable || IsWithin(segments, found.Change.Key);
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
    t->FParentIno = InoOf(parent.Get());
    t->FKeyIno = quint64(st.st_ino);
    const QByteArray aside = Aside(found);
    if (::faccessat(parent.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0
        && Removable(parent.Get(), found)) {
        t->FMode = Mode::Moved;
        if (!t->WriteJournal())
            return nullptr;
        // Under the journal, nothing changes but by this change: the key is
        // checked to be still the one looked at, and an entry aside is a
        // leftover of a change long finished (or given up), which only the
        // holder of the journal may clear. Its undo tells the two apart by
        // the key's inode.
        if (IsEntry(parent.Get(), found, t->FKeyIno) <= 0) {
            t->DropOwnJournal();
            return nullptr;
        }
        if (!RemoveTree(parent.Get(), aside)
            || ::renameat(parent.Get(), found.constData(), parent.Get(), aside.constData()) != 0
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
    PlanPartial(keyDir.Get(), QByteArray(), 0, &t->FMovedAside, &t->FAsideInos);
    const int hadValues = EntryExists(keyDir.Get(), ValuesFileName, &st);
    if (hadValues < 0)
        return nullptr;
    t->FHadValues = hadValues > 0;
    t->FValuesIno = t->FHadValues ? quint64(st.st_ino) : 0;
    // The values stay where they are; a copy of their file under another name
    // is what a rollback puts back. A key that cannot be written needs none.
    const bool keyWritable = ::faccessat(keyDir.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
    t->FKeyWritable = keyWritable;
    if (!t->WriteJournal())
        return nullptr;
    // Under the journal: everything still as planned, or this change drops
    // its journal and goes no further.
    bool asPlanned = IsRecorded(keyDir.Get(), t->FKeyIno)
        && (t->FHadValues ? IsEntry(keyDir.Get(), ValuesFileName, t->FValuesIno) > 0
                          : IsEntry(keyDir.Get(), ValuesFileName, 0) == 0);
    for (qsizetype i = 0; i < t->FMovedAside.size() && asPlanned; ++i) {
        Fd dir;
        QByteArray name;
        asPlanned = OpenAsideParent(keyDir.Get(), t->FMovedAside[i], &dir, &name) == Reach::Found
            && IsEntry(dir.Get(), name, t->FAsideInos[i]) > 0;
    }
    if (!asPlanned) {
        t->DropOwnJournal();
        return nullptr;
    }
    // Leftovers of changes long finished go first, as above; the undo tells
    // them from this change's own by their inodes.
    bool ready
        = !keyWritable || ::unlinkat(keyDir.Get(), ValuesSnapshotName, 0) == 0 || errno == ENOENT;
    if (ready && t->FHadValues && keyWritable)
        ready = ::linkat(keyDir.Get(), ValuesFileName, keyDir.Get(), ValuesSnapshotName, 0) == 0;
    for (const QByteArray &path : std::as_const(t->FMovedAside)) {
        Fd dir;
        QByteArray name;
        ready = ready && OpenAsideParent(keyDir.Get(), path, &dir, &name) == Reach::Found
            && RemoveTree(dir.Get(), Aside(name))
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
    record.Id = FId;
    record.Key = FKey;
    record.KeyOnDisk = FKeyOnDisk;
    record.Mode = FMode;
    record.HadValues = FHadValues;
    record.MovedAside = FMovedAside;
    record.ParentIno = FParentIno;
    record.KeyIno = FKeyIno;
    record.ValuesIno = FValuesIno;
    record.AsideInos = FAsideInos;
    return record;
}

// Made whole under another name first, then given the journal's name by a
// link, which never replaces: of two changes begun at once only one gets it,
// even where the lock did not hold them apart. Kept open, so that the commit
// mark goes into this change's own journal and no other.
bool Transaction::WriteJournal()
{
    FId = NewId();
    JournalRecord record = Recorded();
    record.By = Self();
    const QByteArray bytes = Serialize(record);
    const int hive = FHive.Get();
    Fd written;
    if (LinkWhole(hive, JournalName, bytes, true, &written) != 0)
        return false;
    // Opened again by its name, which no other change can take from it now.
    FJournal = Fd(::openat(hive, JournalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    FJournalSize = bytes.size();
    struct stat mine, named;
    FJournalWritten = true;
    if (!FJournal.Valid() || ::fstat(FJournal.Get(), &named) != 0
        || ::fstat(written.Get(), &mine) != 0 || mine.st_ino != named.st_ino
        || mine.st_dev != named.st_dev) {
        FJournal = std::move(written);
        DropOwnJournal();
        return false;
    }
    if (!SyncDir(hive)) {
        DropOwnJournal();
        return false;
    }
    // Claims left on journals that are gone: none can be on this one yet.
    RemoveClaims(hive, FId, false);
    return true;
}

// Whether the journal's name holds this change's own journal.
bool Transaction::JournalStillOwn() const
{
    struct stat mine;
    return FJournal.Valid() && ::fstat(FJournal.Get(), &mine) == 0
        && JournalNameHolds(FHive.Get(), mine.st_dev, mine.st_ino);
}

// The journal goes, if it is still this change's own. False when it stays.
bool Transaction::DropOwnJournal()
{
    if (FJournalWritten && JournalStillOwn() && !DropJournal(FHive.Get()))
        return false;
    FJournalWritten = false;
    FJournal.Reset();
    return true;
}

// The moment of commit: this change's own journal says so, on disk.
bool Transaction::MarkCommitted()
{
    if (!JournalStillOwn())
        return false;
    const int fd = FJournal.Get();
    const QByteArray mark = CommitLine.toByteArray() + '\n';
    if (WriteAll(fd, mark) && ::fdatasync(fd) == 0)
        return true;
    // Whatever of the mark reached the file goes again, so that the undo
    // that follows is not finished the other way by a later recovery.
    if (::ftruncate(fd, FJournalSize) == 0)
        ::fdatasync(fd);
    return false;
}

bool Transaction::BeforeCreate()
{
    if (FMode != Mode::Absent || FJournalWritten || !FLock.Held())
        return true;
    // The folder the key is made in exists before the journal names it, so
    // that a recovery can tell it from any other.
    Fd parent;
    if (OpenParent(FHive.Get(), FKey, &parent, true) != Reach::Found)
        return false;
    FParentIno = InoOf(parent.Get());
    const auto absent = [&] {
        QByteArray entry;
        return LookLevel(parent.Get(), FKey.last(), &entry) == Reach::Missing;
    };
    if (!absent() || !WriteJournal())
        return false;
    if (!absent()) { // made meanwhile by another: not this change's to undo
        DropOwnJournal();
        return false;
    }
    return true;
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
    bool durable
        = OpenParent(hive, FKey, &parent) == Reach::Found && IsRecorded(parent.Get(), FParentIno);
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
    if (RollForward(hive, Recorded()) && JournalStillOwn())
        ::unlinkat(hive, JournalName, 0);
    FJournal.Reset();
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
    return true;
}

void Transaction::Rollback()
{
    if (!FLock.Held())
        return;
    // When the undo fails the journal stays, and a later access retries.
    if (FJournalWritten && Undo(FHive.Get(), Recorded()))
        DropOwnJournal();
    FJournal.Reset();
    Locks()[FHivePath].Owner = nullptr;
    FLock.Release();
}

} // namespace Hive
