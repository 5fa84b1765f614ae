#include "TRegistry.h"

#include <QDir>
#include <QtEndian>

#include <bit>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The right to read a key, as the key-exists test asks for it.
constexpr unsigned KeyReadRights = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// Deeper trees than this are left alone by DeleteKey rather than risk the
// stack and the descriptor table on a hand-made hive.
constexpr int MaxDeleteDepth = 512;

[[noreturn]] void Fail(const char *format, const QString &name)
{
    throw ERegistryException(QString::fromLatin1(format).arg(name));
}

class Fd
{
public:
    explicit Fd(int fd = -1)
        : FFd(fd)
    { }
    ~Fd() { Reset(); }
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
    void Reset(int fd = -1)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

struct KeyPath
{
    bool Absolute = false;
    QStringList Segments; // as given, for CurrentPath
    QList<QByteArray> Names; // as directory names
};

// A key name as a directory name: "%" and "/" escaped so that any name maps
// to exactly one directory and no name can form a path of its own.
QByteArray DirectoryName(const QString &segment)
{
    QString escaped = segment;
    escaped.replace(u'%', QStringLiteral("%25"));
    escaped.replace(u'/', QStringLiteral("%2F"));
    return escaped.toUtf8();
}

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
        if (segment.isEmpty() || segment == u"." || segment == u".."
            || segment == QLatin1String(TRegistry::ValuesFileName) || segment.contains(u'\0'))
            return std::nullopt;
        const QString name = segment.toString();
        if (QString::fromUtf8(name.toUtf8()) != name)
            return std::nullopt; // an unpaired surrogate has no file name of its own
        path.Segments.append(name);
        path.Names.append(DirectoryName(name));
    }
    return path;
}

// Creates the missing directories of an absolute path, each 0700.
bool MakePath(const QByteArray &path)
{
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const QByteArray prefix = path.left(i);
        struct stat st;
        if (::stat(prefix.constData(), &st) == 0)
            continue;
        if (::mkdir(prefix.constData(), 0700) == 0)
            ::chmod(prefix.constData(), 0700); // whatever the umask took away
        else if (errno != EEXIST)
            return false;
    }
    return true;
}

// The subdirectory of a key, created 0700 when missing and wanted.
int OpenSubkey(int parent, const QByteArray &name, bool canCreate)
{
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && canCreate) {
        if (::mkdirat(parent, name.constData(), 0700) == 0)
            ::fchmodat(parent, name.constData(), 0700, 0); // whatever the umask took away
        else if (errno != EEXIST)
            return -1;
        fd = ::openat(parent, name.constData(), flags);
    }
    return fd;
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

// The values file of a key; nullopt when it exists and cannot be read whole.
std::optional<TRegValueFile> LoadValues(int keyFd)
{
    Fd fd(::openat(keyFd, TRegistry::ValuesFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid())
        return errno == ENOENT ? std::optional(TRegValueFile()) : std::nullopt;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > TRegValueFile::MaxFileSize)
        return std::nullopt;
    // Sized by fstat, but read to the end, up to one byte past the cap: the
    // file may have grown since.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > TRegValueFile::MaxFileSize)
                return std::nullopt;
            bytes.resize(qMin(total * 2, TRegValueFile::MaxFileSize + 1));
        }
        const ssize_t n = ::read(fd.Get(), bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        total += n;
    }
    if (total > TRegValueFile::MaxFileSize)
        return std::nullopt;
    return TRegValueFile::Parse(QByteArrayView(bytes.constData(), total));
}

bool WriteAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Locks the key's directory for one rewrite of its values file, so that two
// writers never mix their rewrites or lose each other's values. Readers take
// no lock: they only ever see a whole values file.
int LockKey(int keyFd)
{
    Fd fd(::openat(keyFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid())
        return -1;
    while (::flock(fd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return fd.Release();
}

// The one temporary file of a key, empty. A writer that was killed leaves it
// behind; the next one, holding the lock, takes it over, so there is never
// more than one.
int OpenTempFile(int keyFd)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::openat(keyFd, TRegistry::ValuesTempName, flags, 0600);
    // Another user's leftover, or a link: cleared once.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ELOOP)
        && ::unlinkat(keyFd, TRegistry::ValuesTempName, 0) == 0)
        fd = ::openat(keyFd, TRegistry::ValuesTempName, flags, 0600);
    return fd;
}

bool DeleteTree(int parent, const QByteArray &name, int depth)
{
    struct stat st;
    if (depth > MaxDeleteDepth || ::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(st.st_mode))
        return false;
    const int dirFd
        = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) // cannot be listed: it goes only if it is empty
        return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    QList<QByteArray> subkeys, files;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray entryName(entry->d_name);
        if (entryName == "." || entryName == "..")
            continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat entrySt;
            isDir = ::fstatat(dirFd, entry->d_name, &entrySt, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(entrySt.st_mode);
        }
        (isDir ? subkeys : files).append(entryName);
    }
    bool ok = true;
    for (const QByteArray &subkey : subkeys)
        ok = DeleteTree(dirFd, subkey, depth + 1) && ok;
    // A key that cannot go keeps its values, like one whose subkeys stay.
    if (ok && ::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0)
        ok = false;
    if (ok) {
        for (const QByteArray &file : files)
            ok = ::unlinkat(dirFd, file.constData(), 0) == 0 && ok;
    }
    ::closedir(dir);
    return ok && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry()
{
    CloseKey();
}

void TRegistry::SetRootKey(HKEY Value)
{
    if (Value == FRootKey)
        return;
    CloseKey();
    FRootKey = Value;
}

QString TRegistry::HiveRoot()
{
    return HivePath(HKEY_CURRENT_USER);
}

QString TRegistry::HivePath(HKEY Root)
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
        return QString();
    }
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/registry/") + QLatin1String(name);
}

int TRegistry::OpenBase(bool Absolute, bool CanCreate) const
{
    if (!Absolute && HasCurrentKey())
        return ::fcntl(FCurrentKey, F_DUPFD_CLOEXEC, 0);
    const QByteArray root = HivePath(FRootKey).toUtf8();
    if (root.isEmpty())
        return -1;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(root.constData(), flags);
    if (fd < 0 && errno == ENOENT && CanCreate && MakePath(root))
        fd = ::open(root.constData(), flags);
    return fd;
}

bool TRegistry::KeyExists(const QString &Key)
{
    const auto path = ParseKeyPath(Key);
    if (!path)
        return false;
    Fd fd(OpenBase(path->Absolute, false));
    for (const QByteArray &name : path->Names) {
        if (!fd.Valid())
            break;
        fd.Reset(OpenSubkey(fd.Get(), name, false));
    }
    return fd.Valid() && HasAccess(fd.Get(), KeyReadRights);
}

bool TRegistry::OpenKey(const QString &Key, bool CanCreate)
{
    const auto path = ParseKeyPath(Key);
    if (!path)
        return false;
    Fd fd(OpenBase(path->Absolute, CanCreate));
    for (const QByteArray &name : path->Names) {
        if (!fd.Valid())
            break;
        fd.Reset(OpenSubkey(fd.Get(), name, CanCreate));
    }
    if (!fd.Valid() || !HasAccess(fd.Get(), FAccess))
        return false;

    QString newPath = path->Segments.join(u'\\');
    if (!path->Absolute && HasCurrentKey() && !FCurrentPath.isEmpty())
        newPath = newPath.isEmpty() ? FCurrentPath : FCurrentPath + u'\\' + newPath;
    CloseKey();
    FCurrentKey = fd.Release();
    FCurrentPath = newPath;
    return true;
}

bool TRegistry::DeleteKey(const QString &Key)
{
    const auto path = ParseKeyPath(Key);
    if (!path || path->Names.isEmpty())
        return false; // never the root itself
    Fd parent(OpenBase(path->Absolute, false));
    for (qsizetype i = 0; i + 1 < path->Names.size(); ++i) {
        if (!parent.Valid())
            break;
        parent.Reset(OpenSubkey(parent.Get(), path->Names[i], false));
    }
    return parent.Valid() && DeleteTree(parent.Get(), path->Names.last(), 0);
}

void TRegistry::CloseKey()
{
    // Every write is on disk when it returns, so closing has nothing to flush.
    if (FCurrentKey >= 0)
        ::close(FCurrentKey);
    FCurrentKey = -1;
    FCurrentPath.clear();
}

double TRegistry::FloatFromFile(const TRegValueFile &File, const QString &Name)
{
    const TRegValue *value = File.Find(Name);
    if (!value || value->Data.size() > 8)
        Fail("Failed to get data for '%1'", Name);
    if (value->Kind != REG_BINARY || value->Data.size() != 8)
        Fail("Invalid data type for '%1'", Name);
    return std::bit_cast<double>(qFromLittleEndian<quint64>(value->Data.constData()));
}

int TRegistry::IntegerFromFile(const TRegValueFile &File, const QString &Name)
{
    const TRegValue *value = File.Find(Name);
    if (!value || value->Data.size() > 4)
        Fail("Failed to get data for '%1'", Name);
    if (value->Kind != REG_DWORD)
        Fail("Invalid data type for '%1'", Name);
    quint32 number = 0; // fewer than four bytes are taken as the low ones
    for (qsizetype i = value->Data.size() - 1; i >= 0; --i)
        number = (number << 8) | quint8(value->Data[i]);
    return std::bit_cast<int>(number);
}

double TRegistry::ReadFloat(const QString &Name)
{
    const auto file = HasCurrentKey() ? LoadValues(FCurrentKey) : std::nullopt;
    if (!file)
        Fail("Failed to get data for '%1'", Name);
    return FloatFromFile(*file, Name);
}

int TRegistry::ReadInteger(const QString &Name)
{
    const auto file = HasCurrentKey() ? LoadValues(FCurrentKey) : std::nullopt;
    if (!file)
        Fail("Failed to get data for '%1'", Name);
    return IntegerFromFile(*file, Name);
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

// Rewrites the values file whole under a temporary name, on disk before it
// takes the real name, so that a crash leaves the old file or the new one.
void TRegistry::WriteValue(const TRegValue &Value)
{
    if (!HasCurrentKey() || !IsValidValueName(Value.Name))
        Fail("Failed to set data for '%1'", Value.Name);
    Fd lock(LockKey(FCurrentKey));
    Fd temp(lock.Valid() ? OpenTempFile(FCurrentKey) : -1);
    if (!temp.Valid())
        Fail("Failed to set data for '%1'", Value.Name);

    bool ok = false;
    // A values file the user may not write is not replaced behind its back.
    if (::faccessat(FCurrentKey, ValuesFileName, W_OK, AT_EACCESS) == 0 || errno == ENOENT) {
        if (auto file = LoadValues(FCurrentKey)) {
            file->Set(Value);
            const QByteArray bytes = file->Serialize();
            ok = bytes.size() <= TRegValueFile::MaxFileSize && ::fchmod(temp.Get(), 0600) == 0
                && WriteAll(temp.Get(), bytes) && ::fsync(temp.Get()) == 0
                && ::renameat(FCurrentKey, ValuesTempName, FCurrentKey, ValuesFileName) == 0;
        }
    }
    if (!ok) {
        ::unlinkat(FCurrentKey, ValuesTempName, 0); // still ours: we hold the key's lock
        Fail("Failed to set data for '%1'", Value.Name);
    }
}
