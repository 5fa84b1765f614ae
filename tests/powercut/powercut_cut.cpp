// The probe's own definitions of the file-system calls that change the disk,
// which reach the real ones through dlsym(RTLD_NEXT) and, while the close
// handler runs, count them and stop the process at the step asked for. See
// powercut_cut.h for what a step is.

// The checked inline wrappers of open() and openat() would collide with the
// definitions below.
#undef _FORTIFY_SOURCE

#include "powercut_cut.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Interposes the C library calls that change the disk, so each one passes through here before
// reaching the next definition found by dlsym. While Counting is set on the calling thread, each
// call is first recorded as a numbered step, named by its path below the hive root. Configure
// reads the hive root and the POWERCUT_* environment. HandlerStarts clears the steps and turns
// counting on, HandlerEnds turns it off, and Finish handles a stop after the last call and writes
// the step list. When the count reaches StopAt, Stop writes the marker and suspends the process
// before the real call runs, so the disk holds only the earlier steps.
std::string HiveRoot;
std::string StepsFile;
std::string MarkerFile;
// A 1-based step number. Finish treats one past the last counted call as a stop at the handler's
// return.
long StopAt = 0; // 0: never
// Numbering comes from the size after each push_back, so the first recorded call is step 1.
std::vector<std::string> Steps; // "NAME WHAT", in the order made

// Set on the thread that runs the close handler, and only while it runs, so
// that a call of another thread (Qt's, say) is never a step.
thread_local bool Counting = false;

// Looks up the definition that follows this one in symbol lookup order. Without it no wrapper
// could do its work, so a missing symbol aborts at once. Each wrapper keeps the result in a
// function-local static, which is resolved on its first call.
template<typename F> F Real(const char *name)
{
    void *symbol = ::dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "powercut_probe: no %s after the probe's own\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}

// Where a descriptor (or the working folder) points, as the kernel says.
std::string PathOfFd(int fd)
{
    // Either fallback ("?" from getcwd, or "fd 7" from readlink) still names the step, so a failed
    // lookup never blocks the call.
    char buffer[PATH_MAX];
    if (fd == AT_FDCWD)
        return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("?");
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not add a terminator, so the string is built from the returned length n.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? "fd " + std::to_string(fd) : std::string(buffer, size_t(n));
}

// Strips the root and its slash: with root /tmp/h, /tmp/h/db/x gives "db/x". The '/' check keeps
// /tmp/h2/x from being taken as inside /tmp/h.
std::string BelowHive(const std::string &path)
{
    if (!HiveRoot.empty() && path == HiveRoot)
        return "(hive root)";
    if (!HiveRoot.empty() && path.size() > HiveRoot.size()
        && path.compare(0, HiveRoot.size(), HiveRoot) == 0 && path[HiveRoot.size()] == '/')
        return path.substr(HiveRoot.size() + 1);
    return path;
}

// An absolute name is used as is. A null, empty or "." name gives the path of dir itself, which is
// how fsync names its descriptor. Relative parts such as ".." are not resolved.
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
    // Example: /tmp/h/db/x.tmp and /tmp/h/db/x share the folder up to equal slash positions,
    // giving "db/x.tmp -> x".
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
    // Buffered data is written out at fclose, so both the fwrite and the fclose must succeed.
    return std::fclose(file) == 0 && written;
}

void Stop(long step, const std::string &what)
{
    // The marker goes out before SIGSTOP, so whoever watches the process can read which step it
    // halted at. The process stays suspended until continued or killed.
    if (!WriteFile(MarkerFile, std::to_string(step) + ' ' + what + '\n')) {
        // Never stop where the driver cannot know it: it would wait in vain.
        std::fprintf(stderr, "powercut_probe: cannot write %s\n", MarkerFile.c_str());
        std::abort();
    }
    ::raise(SIGSTOP);
}

// A step is about to be made: counted, and the process stops first if asked.
void Step(const char *name, const std::string &what)
{
    // errno is put back afterwards, so the marker's file calls and string work leave it as it was
    // on entry.
    const int saved = errno;
    Counting = false; // the marker's own file calls are not steps
    Steps.push_back(std::string(name) + ' ' + what);
    // Example: with StopAt 3, the third counted call stops before it runs, while calls 1 and 2
    // have already reached the disk.
    if (long(Steps.size()) == StopAt)
        Stop(StopAt, Steps.back());
    Counting = true;
    errno = saved;
}

bool Creates(int flags)
{
    // O_TMPFILE shares bits with O_DIRECTORY, so the full mask must match; a plain O_DIRECTORY
    // open does not count.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

namespace Cut {

bool Configure(const std::string &hiveRoot, std::string *error)
{
    char resolved[PATH_MAX];
    // The kernel names descriptors by their real path.
    HiveRoot = ::realpath(hiveRoot.c_str(), resolved) ? std::string(resolved) : hiveRoot;
    const char *steps = std::getenv("POWERCUT_STEPS");
    const char *stopAt = std::getenv("POWERCUT_STOP_AT");
    const char *marker = std::getenv("POWERCUT_STOP_MARKER");
    StepsFile = steps ? steps : "";
    MarkerFile = marker ? marker : "";
    StopAt = 0;
    // Unset or empty means never stop. Values such as "0", "-2", "3x" or an overflowing one are
    // rejected.
    if (stopAt && *stopAt) {
        char *end = nullptr;
        errno = 0;
        StopAt = std::strtol(stopAt, &end, 10);
        if (errno != 0 || *end != '\0' || StopAt < 1) {
            *error = std::string("POWERCUT_STOP_AT is not a step number: ") + stopAt;
            return false;
        }
        // Stop cannot work without a marker file; it would abort.
        if (MarkerFile.empty()) {
            *error = "POWERCUT_STOP_AT needs POWERCUT_STOP_MARKER";
            return false;
        }
    }
    return true;
}

void HandlerStarts()
{
    // Numbering restarts at 1 for each run of the handler.
    Steps.clear();
    Counting = true;
}

void HandlerEnds()
{
    Counting = false;
}

bool Finish(std::string *error)
{
    const long n = long(Steps.size());
    bool ok = true;
    // Example: after 4 calls, StopAt 5 stops at "return" and StopAt 6 is an error. StopAt 4 or
    // less has already stopped inside Step.
    if (StopAt == n + 1) {
        Stop(StopAt, "return");
    } else if (StopAt > n + 1) {
        *error = "step " + std::to_string(StopAt) + " was asked for, but the save made only "
            + std::to_string(n) + " calls";
        ok = false;
    }
    // The step list is written even when an error was found, one "N NAME WHAT" per line.
    if (!StepsFile.empty()) {
        std::string content;
        for (long i = 0; i < n; ++i)
            content += std::to_string(i + 1) + ' ' + Steps[size_t(i)] + '\n';
        if (!WriteFile(StepsFile, content)) {
            *error = "cannot write " + StepsFile;
            ok = false;
        }
    }
    return ok;
}

} // namespace Cut

// The definitions themselves. Their exception specifications follow the C
// library's declarations, as C++ requires.

extern "C" {

int fsync(int fd)
{
    // The step is recorded before the real call, so a stop leaves this call unmade.
    static const auto real = Real<int (*)(int)>("fsync");
    if (Counting)
        Step("fsync", What(fd, nullptr));
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = Real<int (*)(int)>("fdatasync");
    if (Counting)
        Step("fdatasync", What(fd, nullptr));
    return real(fd);
}

void sync() noexcept
{
    static const auto real = Real<void (*)()>("sync");
    // sync names no file, so it is recorded as "(all)".
    if (Counting)
        Step("sync", "(all)");
    real();
}

int syncfs(int fd) noexcept
{
    static const auto real = Real<int (*)(int)>("syncfs");
    if (Counting)
        Step("syncfs", What(fd, nullptr));
    return real(fd);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = Real<int (*)(const char *, const char *)>("rename");
    if (Counting)
        Step("rename", WhatMoved(AT_FDCWD, from, AT_FDCWD, to));
    return real(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int, const char *)>("renameat");
    if (Counting)
        Step("renameat", WhatMoved(fromDir, from, toDir, to));
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) noexcept
{
    static const auto real
        = Real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    // Only the paths are recorded; flags reach the real call unchanged.
    if (Counting)
        Step("renameat2", WhatMoved(fromDir, from, toDir, to));
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char *path) noexcept
{
    static const auto real = Real<int (*)(const char *)>("unlink");
    if (Counting)
        Step("unlink", What(AT_FDCWD, path));
    return real(path);
}

int unlinkat(int dir, const char *name, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int)>("unlinkat");
    if (Counting)
        Step("unlinkat", What(dir, name) + ((flags & AT_REMOVEDIR) ? " (folder)" : ""));
    return real(dir, name, flags);
}

int rmdir(const char *path) noexcept
{
    static const auto real = Real<int (*)(const char *)>("rmdir");
    if (Counting)
        Step("rmdir", What(AT_FDCWD, path));
    return real(path);
}

int mkdir(const char *path, mode_t mode) noexcept
{
    static const auto real = Real<int (*)(const char *, mode_t)>("mkdir");
    if (Counting)
        Step("mkdir", What(AT_FDCWD, path));
    return real(path, mode);
}

int mkdirat(int dir, const char *name, mode_t mode) noexcept
{
    static const auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
    if (Counting)
        Step("mkdirat", What(dir, name));
    return real(dir, name, mode);
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = Real<int (*)(const char *, const char *)>("link");
    if (Counting)
        Step("link", WhatMoved(AT_FDCWD, from, AT_FDCWD, to));
    return real(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) noexcept
{
    static const auto real = Real<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (Counting)
        Step("linkat", WhatMoved(fromDir, from, toDir, to));
    return real(fromDir, from, toDir, to, flags);
}

int open(const char *path, int flags, ...)
{
    static const auto real = Real<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    // The mode argument exists only when the call may create a file, so va_arg is read only then.
    // Only such opens count as steps.
    if (Creates(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (Counting && Creates(flags))
        Step("open", What(AT_FDCWD, path));
    // The mode is always passed on; the real open ignores it when nothing is created.
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static const auto real = Real<int (*)(const char *, int, ...)>("open64");
    mode_t mode = 0;
    if (Creates(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (Counting && Creates(flags))
        Step("open64", What(AT_FDCWD, path));
    return real(path, flags, mode);
}

int openat(int dir, const char *name, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if (Creates(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (Counting && Creates(flags))
        Step("openat", What(dir, name));
    return real(dir, name, flags, mode);
}

int openat64(int dir, const char *name, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char *, int, ...)>("openat64");
    mode_t mode = 0;
    if (Creates(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (Counting && Creates(flags))
        Step("openat64", What(dir, name));
    return real(dir, name, flags, mode);
}

int creat(const char *path, mode_t mode)
{
    static const auto real = Real<int (*)(const char *, mode_t)>("creat");
    // creat always creates or truncates, so every counted call is a step.
    if (Counting)
        Step("creat", What(AT_FDCWD, path));
    return real(path, mode);
}

} // extern "C"
