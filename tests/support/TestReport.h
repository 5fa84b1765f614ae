#pragma once

// The figures a test reaches (steps swept, kills counted) are worth seeing
// also when it passes, and ctest shows nothing of a passing test: each line
// goes to the test's output and is appended to the file that
// MOUNT_TEST_REPORT names, which scripts/test prints after each ctest.
// Header-only so that any test can include it.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace TestSupport {

inline void Report(const QString &line)
{
    qInfo("%s", qPrintable(line));
    const QByteArray path = qgetenv("MOUNT_TEST_REPORT");
    if (path.isEmpty())
        return;
    // One write of an appending descriptor, so that lines of tests running
    // at the same time never mix.
    const QByteArray bytes = line.toUtf8() + '\n';
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        qWarning("cannot append to %s", path.constData());
        return;
    }
    ssize_t written;
    while ((written = ::write(fd, bytes.constData(), size_t(bytes.size()))) < 0 && errno == EINTR) {
    }
    if (written != bytes.size())
        qWarning("cannot append to %s", path.constData());
    ::close(fd);
}

} // namespace TestSupport
