#pragma once

// Runs a piece of a test in a forked child as an ordinary user, for behaviour
// that depends on file permissions: root passes every permission check, and CI
// runs the tests as root. Header-only so that any test can include it.
//
//   TestSupport::ChildResult r = TestSupport::RunUnprivileged([&] {
//       return QByteArray(reg.KeyExists(path) ? "yes" : "no");
//   });
//   QVERIFY2(r.Ok(), r.Output.constData());
//   QCOMPARE(r.Output, QByteArray("no"));

#include "SettingsKey.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// The ids a child drops to when the tests run as root (the usual "nobody").
constexpr uid_t UnprivilegedUid = 65534;
constexpr gid_t UnprivilegedGid = 65534;

inline bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

// What a child left behind. Output is what the function returned, or a
// description of how the child failed.
struct ChildResult
{
    bool Exited = false; // ended through exit, not a signal
    int Status = -1; // exit status, or the number of the signal
    QByteArray Output;

    bool Ok() const { return Exited && Status == 0; }
};

// Forks, runs f in the child and hands its result back through a pipe; with
// dropPrivileges the child first drops to UnprivilegedUid/Gid when running as
// root (as any other user it stays who it is). The child never returns into
// the test framework: it ends with _exit, 0 after f returned, 1 when f threw,
// 2 when the drop failed. A child of its own also keeps process-wide changes
// that f makes (limits, signal dispositions) away from the test.
inline ChildResult RunInChild(const std::function<QByteArray()> &f, bool dropPrivileges)
{
    ChildResult result;
    int fds[2];
    if (::pipe(fds) != 0) {
        result.Output = "pipe failed";
        return result;
    }
    std::fflush(nullptr); // or the child's exit would print buffered test output twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.Output = "fork failed";
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        auto send = [&](const QByteArray &bytes) {
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t n
                    = ::write(fds[1], bytes.constData() + done, size_t(bytes.size() - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += n;
            }
        };
        if (dropPrivileges && RunningAsRoot()
            && (::setgroups(0, nullptr) != 0 || ::setgid(UnprivilegedGid) != 0
                || ::setuid(UnprivilegedUid) != 0 || ::geteuid() == 0)) {
            send("could not drop to the unprivileged user");
            ::_exit(2);
        }
        int code = 0;
        try {
            send(f());
        } catch (const std::exception &e) {
            send(QByteArray("exception: ") + e.what());
            code = 1;
        } catch (...) {
            send("unknown exception");
            code = 1;
        }
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    result.Output = ReadAllAndClose(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status)) {
        result.Exited = true;
        result.Status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.Status = WTERMSIG(status);
        result.Output += "\nkilled by signal " + QByteArray::number(result.Status);
    }
    return result;
}

// RunInChild as the unprivileged user.
inline ChildResult RunUnprivileged(const std::function<QByteArray()> &f)
{
    return RunInChild(f, true);
}

// Hands a directory tree to the unprivileged user, so that a child can create,
// change and remove what is in it. Answers an empty string on success, or why
// the child could not get there: every directory above it must be searchable
// by others (a QTemporaryDir under /tmp is; a build tree may not be). Changes
// nothing when not running as root.
inline QString MakeReachable(const QString &dir)
{
    if (!RunningAsRoot())
        return QString();
    for (QDir up(QFileInfo(dir).absoluteFilePath()); up.cdUp();) {
        struct stat st;
        if (::stat(QFile::encodeName(up.path()).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return QStringLiteral("%1 is not searchable by others").arg(up.path());
        if (up.isRoot())
            break;
    }
    auto give = [](const QString &path) {
        return ::lchown(QFile::encodeName(path).constData(), UnprivilegedUid, UnprivilegedGid) == 0;
    };
    if (!give(dir))
        return QStringLiteral("cannot hand %1 over").arg(dir);
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!give(path))
            return QStringLiteral("cannot hand %1 over").arg(path);
    }
    return QString();
}

} // namespace TestSupport
