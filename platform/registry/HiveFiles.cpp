/*
 * Maps registry keys onto directories and carries out the descriptor-relative file work on them.
 * Key names are escaped into entry names and looked up exactly first, then without regard to case.
 * Trees are checked, removed and synced recursively under a depth limit without following links.
 * Values files are read whole under a size cap and identified by a Stamp, so a later write can see
 * another writer's change. New directories are made durable by an fsync of their parent.
 */
#include "HiveFiles.h"

#include <QStringDecoder>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Hive {

namespace {

// Deeper trees than this are left alone rather than risk the stack and the
// descriptor table on a hand-made hive.
constexpr int MaxDepth = 512;

bool IsDotOrDotDot(QByteArrayView name)
{
    return name == "." || name == "..";
}

// The entries of a directory, "." and ".." left out; nothing when it cannot
// be listed.
struct Entry
{
    QByteArray Name;
    bool IsDir = false; // a real directory, never a link to one
};

// O_NOFOLLOW keeps a link from being listed as if it were the directory; after fdopendir succeeds
// the stream owns the descriptor and closedir closes it, so it is closed by hand only when
// fdopendir fails.
std::optional<QList<Entry>> ListDir(int dir, const QByteArray &name)
{
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    DIR *stream = ::fdopendir(fd);
    if (!stream) {
        ::close(fd);
        return std::nullopt;
    }
    QList<Entry> entries;
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray entryName(entry->d_name);
        if (IsDotOrDotDot(entryName))
            continue;
        bool isDir = entry->d_type == DT_DIR;
        // For file systems that report DT_UNKNOWN, fstatat without following settles the type, so
        // a link to a directory still counts as a plain entry.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(st.st_mode);
        }
        entries.append(Entry { entryName, isDir });
    }
    ::closedir(stream);
    return entries;
}

int OpenSubdir(int dir, const QByteArray &name)
{
    return ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks the tree read-only; unlike RemoveTree, it stops at the first entry that could not go.
bool RemovableAt(int dir, const QByteArray &name, int depth)
{
    struct stat st;
    // For the top name, a link or plain file answers false; entries below that are not directories
    // are never passed here.
    if (depth > MaxDepth || ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(st.st_mode))
        return false;
    Fd fd(OpenSubdir(dir, name));
    // Listing and unlinking entries needs read, write and search access to the directory;
    // AT_EACCESS checks with the effective IDs.
    if (!fd.Valid() || ::faccessat(fd.Get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if (::faccessat(fd.Get(), ValuesFileName, W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return false;
    const auto entries = ListDir(fd.Get(), ".");
    if (!entries)
        return false;
    for (const Entry &entry : *entries) {
        if (entry.IsDir && !RemovableAt(fd.Get(), entry.Name, depth + 1))
            return false;
    }
    return true;
}

bool RemoveTreeAt(int dir, const QByteArray &name, int depth)
{
    struct stat st;
    // An entry that is already gone counts as removed.
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir, name.constData(), 0) == 0;
    if (depth > MaxDepth)
        return false;
    Fd fd(OpenSubdir(dir, name));
    if (!fd.Valid()) // cannot be listed: it goes only if it is empty
        return ::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0;
    const auto entries = ListDir(fd.Get(), ".");
    if (!entries)
        return false;
    bool ok = true;
    for (const Entry &entry : *entries) {
        // ok comes last so every entry is still tried after a failure; anything left behind keeps
        // its directory from being removed.
        ok = (entry.IsDir ? RemoveTreeAt(fd.Get(), entry.Name, depth + 1)
                          : ::unlinkat(fd.Get(), entry.Name.constData(), 0) == 0)
            && ok;
    }
    return ok && ::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0;
}

bool SyncTreeAt(int dir, const QByteArray &name, int depth)
{
    if (depth > MaxDepth)
        return false;
    Fd fd(OpenSubdir(dir, name));
    // A missing directory has nothing to sync; any other open failure is reported.
    if (!fd.Valid())
        return errno == ENOENT;
    const auto entries = ListDir(fd.Get(), ".");
    if (!entries)
        return false;
    bool ok = true;
    for (const Entry &entry : *entries) {
        // Only subdirectories and values files are synced; other files in a key are left alone.
        if (entry.IsDir)
            ok = SyncTreeAt(fd.Get(), entry.Name, depth + 1) && ok;
        else if (entry.Name == ValuesFileName)
            ok = SyncAt(fd.Get(), ValuesFileName) && ok;
    }
    // The directory's own fsync runs even when a child failed, while the result still reports that
    // failure.
    return ::fsync(fd.Get()) == 0 && ok;
}

// Creates the missing directories of an absolute path, each 0700, each made
// durable in its parent.
bool MakePath(const QByteArray &path)
{
    // Each slash and the path's end mark a prefix: for /a/b the prefixes are /a and /a/b; starting
    // at 1 skips the root.
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const QByteArray prefix = path.left(i);
        struct stat st;
        // stat follows links, so a link to an existing directory counts as present.
        if (::stat(prefix.constData(), &st) == 0)
            continue;
        if (::mkdir(prefix.constData(), 0700) == 0) {
            ::chmod(prefix.constData(), 0700); // whatever the umask took away
            const qsizetype slash = prefix.lastIndexOf('/');
            // For /a the parent is /; for /a/b it is /a.
            const QByteArray parent = slash <= 0 ? QByteArray("/") : prefix.left(slash);
            Fd parentFd(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parentFd.Valid() || ::fsync(parentFd.Get()) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

} // namespace

void Fd::Reset(int fd)
{
    // Reset() with no argument is the close the destructor and move assignment rely on.
    if (FFd >= 0)
        ::close(FFd);
    FFd = fd;
}

QByteArray DirectoryName(const QString &name)
{
    QString escaped = name;
    // The % goes first, or the % of %2F would be escaped again: a/b% becomes a%2Fb%25.
    escaped.replace(u'%', QStringLiteral("%25"));
    escaped.replace(u'/', QStringLiteral("%2F"));
    return escaped.toUtf8();
}

std::optional<QString> KeyNameOf(QByteArrayView entry)
{
    if (entry.isEmpty() || IsDotOrDotDot(entry) || entry == ValuesFileName)
        return std::nullopt;
    QByteArray unescaped;
    unescaped.reserve(entry.size());
    for (qsizetype i = 0; i < entry.size(); ++i) {
        if (entry[i] != '%') {
            unescaped.append(entry[i]);
            continue;
        }
        // A % near the end gives a shorter code that matches neither escape; any other sequence,
        // lowercase %2f included, is rejected too, so each key has a single directory name.
        const QByteArrayView code = entry.sliced(i).first(qMin<qsizetype>(3, entry.size() - i));
        if (code == "%25")
            unescaped.append('%');
        else if (code == "%2F")
            unescaped.append('/');
        else
            return std::nullopt;
        // Skips the two code characters; the loop's ++i steps past the %.
        i += 2;
    }
    // A stateless decoder judges this entry alone; invalid UTF-8 sets hasError and the entry is
    // not a key.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString name = decoder.decode(unescaped);
    if (decoder.hasError())
        return std::nullopt;
    return name;
}

bool SameName(const QString &a, const QString &b)
{
    // Qt's case-insensitive compare folds case independent of the locale.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool IsKeyName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".."
        && name.compare(QLatin1String(ValuesFileName), Qt::CaseInsensitive) != 0
        && !name.contains(u'\0') && QString::fromUtf8(name.toUtf8()) == name;
}

std::optional<QByteArray> FindLevel(int parent, const QString &name, bool *failed)
{
    if (failed)
        *failed = false;
    const QByteArray exact = DirectoryName(name);
    struct stat st;
    // The exact escaped name wins over any case variant, whatever its type, since the stat does
    // not follow links.
    if (::fstatat(parent, exact.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return exact;
    // A name longer than any entry can have names none.
    if (errno != ENOENT) {
        // Any other error, such as EACCES or ENOTDIR, sets failed.
        if (failed)
            *failed = errno != ENAMETOOLONG;
        return std::nullopt;
    }
    const auto entries = ListDir(parent, ".");
    if (!entries) {
        if (failed)
            *failed = true;
        return std::nullopt;
    }
    std::optional<QByteArray> found;
    for (const Entry &entry : *entries) {
        const auto entryName = KeyNameOf(entry.Name);
        // The byte-smallest matching entry wins, so the choice does not depend on readdir order:
        // of Foo and FOO, FOO is chosen.
        if (entryName && SameName(*entryName, name) && (!found || entry.Name < *found))
            found = entry.Name;
    }
    return found;
}

int OpenLevel(int parent, const QString &name, bool follow, Create create, QByteArray *onDisk)
{
    // O_PATH gives a handle only for further *at calls; without follow, a link at this level is
    // not opened as a directory.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const auto found = FindLevel(parent, name);
    if (found) {
        const int fd = ::openat(parent, found->constData(), flags);
        if (fd >= 0 && onDisk)
            *onDisk = *found;
        return fd;
    }
    if (create == Create::No)
        return -1;
    const QByteArray made = DirectoryName(name);
    // EEXIST is accepted so a directory made concurrently under the same escaped name is opened
    // instead; the parent is synced only when this call made it.
    if (::mkdirat(parent, made.constData(), 0700) == 0) {
        ::fchmodat(parent, made.constData(), 0700, 0); // whatever the umask took away
        if (create == Create::Durable && !SyncDir(parent))
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    const int fd = ::openat(parent, made.constData(), flags);
    if (fd >= 0 && onDisk)
        *onDisk = made;
    return fd;
}

int OpenHive(const QByteArray &path, bool create)
{
    if (path.isEmpty())
        return -1;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(path.constData(), flags);
    // Creation happens only for ENOENT and only when create is set; the path is opened again after
    // MakePath.
    if (fd < 0 && errno == ENOENT && create && MakePath(path))
        fd = ::open(path.constData(), flags);
    return fd;
}

bool SyncAt(int dir, const char *name)
{
    // O_NONBLOCK keeps a FIFO from blocking the open; with O_NOFOLLOW a link fails to open rather
    // than syncing its target.
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid())
        return errno == ENOENT;
    return ::fsync(fd.Get()) == 0;
}

bool SyncDir(int fd)
{
    // An O_PATH descriptor cannot be synced; the directory itself can.
    Fd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Valid() && ::fsync(dir.Get()) == 0;
}

bool Removable(int dir, const QByteArray &name)
{
    return RemovableAt(dir, name, 0);
}

bool RemoveTree(int dir, const QByteArray &name)
{
    return RemoveTreeAt(dir, name, 0);
}

bool SyncTree(int dir, const QByteArray &name)
{
    return SyncTreeAt(dir, name, 0);
}

bool WriteAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A short write carries on from where it stopped; a zero return counts as failure, so the
        // loop cannot spin.
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool operator==(const Stamp &a, const Stamp &b)
{
    if (a.Exists != b.Exists)
        return false;
    // Two missing files are equal whatever their other fields; for existing files ctime is
    // compared too, since metadata and content changes update it even when mtime is set back.
    return !a.Exists
        || (a.Dev == b.Dev && a.Ino == b.Ino && a.Size == b.Size && a.MTime.tv_sec == b.MTime.tv_sec
            && a.MTime.tv_nsec == b.MTime.tv_nsec && a.CTime.tv_sec == b.CTime.tv_sec
            && a.CTime.tv_nsec == b.CTime.tv_nsec);
}

namespace {

Stamp StampOfStat(const struct stat &st)
{
    return Stamp { true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim };
}

} // namespace

Stamp StampOf(int keyFd)
{
    struct stat st;
    // A missing or unreadable entry gives the default Stamp with Exists false; a link is stamped
    // as itself.
    if (::fstatat(keyFd, ValuesFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Stamp {};
    return StampOfStat(st);
}

std::optional<QByteArray> ReadWhole(
    int dir, const char *name, qsizetype cap, int flags, struct stat *st)
{
    // O_NONBLOCK and O_NOCTTY keep a FIFO or terminal from blocking or becoming the controlling
    // terminal before ReadOpen rejects it; flags lets the caller add more, such as O_NOFOLLOW.
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (!fd.Valid())
        return std::nullopt;
    return ReadOpen(fd.Get(), cap, st);
}

std::optional<QByteArray> ReadOpen(int fd, qsizetype cap, struct stat *st)
{
    if (::fstat(fd, st) != 0)
        return std::nullopt;
    if (!S_ISREG(st->st_mode) || st->st_size > cap) {
        // A regular file over cap gives EFBIG and anything else EINVAL, so callers can tell too
        // large from the wrong kind.
        errno = S_ISREG(st->st_mode) ? EFBIG : EINVAL;
        return std::nullopt;
    }
    // Sized by fstat, but read to the end, up to one byte past the cap: the
    // file may have grown since.
    QByteArray bytes(qsizetype(st->st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > cap) {
                errno = EFBIG;
                return std::nullopt;
            }
            bytes.resize(qMin(total * 2, cap + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        total += n;
    }
    if (total > cap) {
        errno = EFBIG;
        return std::nullopt;
    }
    // Truncating drops the spare room beyond what was read, such as the extra byte kept to detect
    // growth.
    bytes.truncate(total);
    return bytes;
}

std::optional<TRegValueFile> LoadValues(int keyFd, Stamp *stamp)
{
    if (stamp)
        *stamp = Stamp {};
    struct stat st;
    auto bytes = ReadWhole(keyFd, ValuesFileName, TRegValueFile::MaxFileSize, 0, &st);
    if (!bytes)
        return errno == ENOENT ? std::optional(TRegValueFile()) : std::nullopt;
    if (stamp)
        *stamp = StampOfStat(st);
    return TRegValueFile::Parse(std::move(*bytes));
}

} // namespace Hive
