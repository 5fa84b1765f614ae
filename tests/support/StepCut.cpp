// The definitions of the file-system calls that change the disk, which reach
// the real ones through dlsym(RTLD_NEXT) and, during a run, count them and cut
// the run at the step its plan names; and the reads that tests make fail. See
// StepCut.h for what a step is.

// The checked inline wrappers of open(), openat() and read() would collide
// with the definitions below.
#undef _FORTIFY_SOURCE

#include "StepCut.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string HiveRoot;
std::string StepsFile;
Cut::Plan Armed;
std::vector<std::string> Taken; // "NAME WHAT", in the order made

// Set on the thread of the run, and only while it runs, so that a call of
// another thread (Qt's, say) is never a step.
thread_local bool Counting = false;
bool Lookups = false; // lookups below the hive root are steps too

// The faults: few, set by a test between its own calls of the store.
struct Fault
{
    Cut::Call Call;
    std::string Name;
    int Error;
};
std::mutex FaultsLock;
std::vector<Fault> Faults;
std::atomic<bool> FaultsArmed { false };
std::atomic<long> FaultsHitCount { 0 };
// The fault check's own calls (readlink) never look for faults.
thread_local bool InFaultCheck = false;

template<typename F> F Real(const char *name)
{
    void *symbol = ::dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "StepCut: no %s after the program's own\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}

// Where a descriptor (or the working folder) points, as the kernel says.
std::string PathOfFd(int fd)
{
    char buffer[PATH_MAX];
    if (fd == AT_FDCWD)
        return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("?");
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? "fd " + std::to_string(fd) : std::string(buffer, size_t(n));
}

std::string BelowHive(const std::string &path)
{
    if (!HiveRoot.empty() && path == HiveRoot)
        return "(hive root)";
    if (!HiveRoot.empty() && path.size() > HiveRoot.size()
        && path.compare(0, HiveRoot.size(), HiveRoot) == 0 && path[HiveRoot.size()] == '/')
        return path.substr(HiveRoot.size() + 1);
    return path;
}

std::string FullPath(int dir, const char *name)
{
    if (name && name[0] == '/')
        return name;
    std::string path = PathOfFd(dir);
    if (name && name[0] && std::strcmp(name, ".") != 0)
        path += '/' + std::string(name);
    return path;
}

std::string What(int dir, const char *name)
{
    return BelowHive(FullPath(dir, name));
}

// "from -> to", the second by its name alone when both share a folder.
std::string WhatMoved(int fromDir, const char *from, int toDir, const char *to)
{
    const std::string a = FullPath(fromDir, from), b = FullPath(toDir, to);
    const size_t slashA = a.rfind('/'), slashB = b.rfind('/');
    if (slashA != std::string::npos && slashB != std::string::npos
        && a.compare(0, slashA, b, 0, slashB) == 0 && slashA == slashB)
        return BelowHive(a) + " -> " + b.substr(slashB + 1);
    return BelowHive(a) + " -> " + BelowHive(b);
}

bool WriteFile(const std::string &path, const std::string &content)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

void StopHere(long step, const std::string &what)
{
    if (!WriteFile(Armed.Marker, std::to_string(step) + ' ' + what + '\n')) {
        // Never stop where the driver cannot know it: it would wait in vain.
        std::fprintf(stderr, "StepCut: cannot write %s\n", Armed.Marker.c_str());
        std::abort();
    }
    ::raise(SIGSTOP);
}

[[noreturn]] void KillHere()
{
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

// A step is about to be made: counted, and cut there if the plan says so.
// False when the call must not be made (errno tells what it answers).
bool Step(const char *name, const std::string &what)
{
    const int saved = errno;
    Counting = false; // the marker's own file calls are not steps
    Taken.push_back(std::string(name) + ' ' + what);
    const bool here = long(Taken.size()) == Armed.At;
    if (here && Armed.How == Cut::Action::Stop)
        StopHere(Armed.At, Taken.back());
    if (here && Armed.How == Cut::Action::Kill)
        KillHere();
    Counting = true;
    const bool fail = here && Armed.How == Cut::Action::Fail;
    errno = fail ? Armed.Error : saved;
    return !fail;
}

bool Creates(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

const char *LastComponent(const char *path)
{
    const char *slash = path ? std::strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : path ? path : "";
}

// Whether a call of this kind on this entry is to fail; errno is then set
// to the fault's error (0: a lock granted without being taken).
bool Faulty(Cut::Call call, const char *entry)
{
    if (!FaultsArmed.load(std::memory_order_acquire) || InFaultCheck)
        return false;
    std::lock_guard<std::mutex> guard(FaultsLock);
    for (const Fault &f : Faults) {
        if (f.Call == call && (f.Name.empty() || f.Name == LastComponent(entry))) {
            FaultsHitCount.fetch_add(1);
            errno = f.Error;
            return true;
        }
    }
    return false;
}

bool FaultyFd(Cut::Call call, int fd)
{
    if (!FaultsArmed.load(std::memory_order_acquire) || InFaultCheck)
        return false;
    InFaultCheck = true;
    const int saved = errno;
    const std::string path = PathOfFd(fd);
    errno = saved;
    InFaultCheck = false;
    return Faulty(call, path.c_str());
}

bool LockCommand(int cmd, void *arg)
{
    if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW)
        return false;
    return arg && static_cast<const struct flock *>(arg)->l_type != F_UNLCK;
}

mode_t ModeOf(int flags, va_list args)
{
    return Creates(flags) ? va_arg(args, mode_t) : 0;
}

// A lookup as a step, when lookups are and the entry lies below the hive
// root. False when the call must not be made.
bool LookupGoesOn(const char *call, int dir, const char *name)
{
    if (!Counting || !Lookups)
        return true;
    const std::string what = What(dir, name);
    return what.empty() || what[0] == '/' || Step(call, what);
}

// An open: a step when it may create, else a read that may be made to fail.
bool OpenGoesOn(const char *call, int dir, const char *name, int flags)
{
    if (Creates(flags))
        return !Counting || Step(call, What(dir, name));
    return LookupGoesOn(call, dir, name) && !Faulty(Cut::Call::Open, name);
}

// A lock call that a fault answers: -1 with its error, or 0 when it grants
// the lock without taking it.
bool LockFaulted(int fd, int *result)
{
    if (!FaultyFd(Cut::Call::Lock, fd))
        return false;
    *result = errno == 0 ? 0 : -1;
    return true;
}

} // namespace

namespace Cut {

void Arm(const Plan &plan)
{
    Armed = plan;
}

void SetHiveRoot(const std::string &hiveRoot)
{
    char resolved[PATH_MAX];
    // The kernel names descriptors by their real path.
    HiveRoot = ::realpath(hiveRoot.c_str(), resolved) ? std::string(resolved) : hiveRoot;
}

bool Configure(const std::string &hiveRoot, std::string *error)
{
    SetHiveRoot(hiveRoot);
    const char *steps = std::getenv("POWERCUT_STEPS");
    const char *stopAt = std::getenv("POWERCUT_STOP_AT");
    const char *marker = std::getenv("POWERCUT_STOP_MARKER");
    StepsFile = steps ? steps : "";
    Plan plan;
    plan.Marker = marker ? marker : "";
    if (stopAt && *stopAt) {
        char *end = nullptr;
        errno = 0;
        plan.At = std::strtol(stopAt, &end, 10);
        if (errno != 0 || *end != '\0' || plan.At < 1) {
            *error = std::string("POWERCUT_STOP_AT is not a step number: ") + stopAt;
            return false;
        }
        if (plan.Marker.empty()) {
            *error = "POWERCUT_STOP_AT needs POWERCUT_STOP_MARKER";
            return false;
        }
    }
    Arm(plan);
    return true;
}

void StepLookups(bool on)
{
    Lookups = on;
}

void Begin()
{
    Taken.clear();
    Counting = true;
}

void End()
{
    Counting = false;
}

const std::vector<std::string> &Steps()
{
    return Taken;
}

void AtEnd()
{
    if (Armed.At != long(Taken.size()) + 1)
        return;
    if (Armed.How == Action::Stop)
        StopHere(Armed.At, "return");
    else if (Armed.How == Action::Kill)
        KillHere();
}

bool Finish(std::string *error)
{
    const long n = long(Taken.size());
    bool ok = true;
    AtEnd();
    if (Armed.At > n + 1) {
        *error = "step " + std::to_string(Armed.At) + " was asked for, but the run made only "
            + std::to_string(n) + " calls";
        ok = false;
    }
    if (!StepsFile.empty()) {
        std::string content;
        for (long i = 0; i < n; ++i)
            content += std::to_string(i + 1) + ' ' + Taken[size_t(i)] + '\n';
        if (!WriteFile(StepsFile, content)) {
            *error = "cannot write " + StepsFile;
            ok = false;
        }
    }
    return ok;
}

void FailCalls(Call call, const std::string &name, int error)
{
    std::lock_guard<std::mutex> guard(FaultsLock);
    Faults.push_back(Fault { call, name, error });
    FaultsArmed.store(true, std::memory_order_release);
}

void ClearFaults()
{
    std::lock_guard<std::mutex> guard(FaultsLock);
    Faults.clear();
    FaultsArmed.store(false, std::memory_order_release);
    FaultsHitCount.store(0);
}

long FaultsHit()
{
    return FaultsHitCount.load();
}

} // namespace Cut

// The definitions themselves. Their exception specifications follow the C
// library's declarations, as C++ requires.

extern "C" {

int fsync(int fd)
{
    static const auto real = Real<int (*)(int)>("fsync");
    if (Counting && !Step("fsync", What(fd, nullptr)))
        return -1;
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = Real<int (*)(int)>("fdatasync");
    if (Counting && !Step("fdatasync", What(fd, nullptr)))
        return -1;
    return real(fd);
}

void sync() noexcept
{
    static const auto real = Real<void (*)()>("sync");
    if (Counting && !Step("sync", "(all)"))
        return;
    real();
}

int syncfs(int fd) noexcept
{
    static const auto real = Real<int (*)(int)>("syncfs");
    if (Counting && !Step("syncfs", What(fd, nullptr)))
        return -1;
    return real(fd);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = Real<int (*)(const char *, const char *)>("rename");
    if (Counting && !Step("rename", WhatMoved(AT_FDCWD, from, AT_FDCWD, to)))
        return -1;
    return real(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int, const char *)>("renameat");
    if (Counting && !Step("renameat", WhatMoved(fromDir, from, toDir, to)))
        return -1;
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) noexcept
{
    static const auto real
        = Real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    if (Counting && !Step("renameat2", WhatMoved(fromDir, from, toDir, to)))
        return -1;
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char *path) noexcept
{
    static const auto real = Real<int (*)(const char *)>("unlink");
    if (Counting && !Step("unlink", What(AT_FDCWD, path)))
        return -1;
    return real(path);
}

int unlinkat(int dir, const char *name, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int)>("unlinkat");
    if (Counting
        && !Step("unlinkat", What(dir, name) + ((flags & AT_REMOVEDIR) ? " (folder)" : "")))
        return -1;
    return real(dir, name, flags);
}

int rmdir(const char *path) noexcept
{
    static const auto real = Real<int (*)(const char *)>("rmdir");
    if (Counting && !Step("rmdir", What(AT_FDCWD, path)))
        return -1;
    return real(path);
}

int mkdir(const char *path, mode_t mode) noexcept
{
    static const auto real = Real<int (*)(const char *, mode_t)>("mkdir");
    if (Counting && !Step("mkdir", What(AT_FDCWD, path)))
        return -1;
    return real(path, mode);
}

int mkdirat(int dir, const char *name, mode_t mode) noexcept
{
    static const auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
    if (Counting && !Step("mkdirat", What(dir, name)))
        return -1;
    return real(dir, name, mode);
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = Real<int (*)(const char *, const char *)>("link");
    if (Counting && !Step("link", WhatMoved(AT_FDCWD, from, AT_FDCWD, to)))
        return -1;
    return real(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (Counting && !Step("linkat", WhatMoved(fromDir, from, toDir, to)))
        return -1;
    return real(fromDir, from, toDir, to, flags);
}

int open(const char *path, int flags, ...)
{
    static const auto real = Real<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if (!OpenGoesOn("open", AT_FDCWD, path, flags))
        return -1;
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static const auto real = Real<int (*)(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if (!OpenGoesOn("open64", AT_FDCWD, path, flags))
        return -1;
    return real(path, flags, mode);
}

int openat(int dir, const char *name, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if (!OpenGoesOn("openat", dir, name, flags))
        return -1;
    return real(dir, name, flags, mode);
}

int openat64(int dir, const char *name, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char *, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if (!OpenGoesOn("openat64", dir, name, flags))
        return -1;
    return real(dir, name, flags, mode);
}

int creat(const char *path, mode_t mode)
{
    static const auto real = Real<int (*)(const char *, mode_t)>("creat");
    if (Counting && !Step("creat", What(AT_FDCWD, path)))
        return -1;
    return real(path, mode);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real = Real<ssize_t (*)(int, void *, size_t)>("read");
    if (FaultyFd(Cut::Call::Read, fd))
        return -1;
    return real(fd, buffer, count);
}

int fstatat(int dir, const char *name, struct stat *st, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    if (!LookupGoesOn("fstatat", dir, name) || Faulty(Cut::Call::Stat, name))
        return -1;
    return real(dir, name, st, flags);
}

int fstatat64(int dir, const char *name, struct stat64 *st, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    if (!LookupGoesOn("fstatat64", dir, name) || Faulty(Cut::Call::Stat, name))
        return -1;
    return real(dir, name, st, flags);
}

int stat(const char *path, struct stat *st) noexcept
{
    static const auto real = Real<int (*)(const char *, struct stat *)>("stat");
    if (!LookupGoesOn("stat", AT_FDCWD, path) || Faulty(Cut::Call::Stat, path))
        return -1;
    return real(path, st);
}

int lstat(const char *path, struct stat *st) noexcept
{
    static const auto real = Real<int (*)(const char *, struct stat *)>("lstat");
    if (!LookupGoesOn("lstat", AT_FDCWD, path) || Faulty(Cut::Call::Stat, path))
        return -1;
    return real(path, st);
}

int fcntl(int fd, int cmd, ...)
{
    static const auto real = Real<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *); // every argument of fcntl fits a pointer's slot
    va_end(args);
    int result = 0;
    if (LockCommand(cmd, arg) && LockFaulted(fd, &result))
        return result;
    return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    static const auto real = Real<int (*)(int, int, ...)>("fcntl64");
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    int result = 0;
    if (LockCommand(cmd, arg) && LockFaulted(fd, &result))
        return result;
    return real(fd, cmd, arg);
}

int flock(int fd, int operation) noexcept
{
    static const auto real = Real<int (*)(int, int)>("flock");
    int result = 0;
    if ((operation & LOCK_UN) == 0 && LockFaulted(fd, &result))
        return result;
    return real(fd, operation);
}

} // extern "C"
