#pragma once

// What the store tests share: the window's settings key, the names of its ten
// values in the order the close writes them, and a plain read of a pipe or
// file to its end. Header-only so that any test can include it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cerrno>

#include <unistd.h>

namespace TestSupport {

inline const QString SettingsKey = QStringLiteral("\\SOFTWARE\\Talpix Net\\Antenna\\Mount");

// The first is an integer, the rest doubles.
inline const QStringList SettingsNames = {
    QStringLiteral("MountType"),
    QStringLiteral("OpFreq"),
    QStringLiteral("Latitude"),
    QStringLiteral("Longitude"),
    QStringLiteral("Azimuth"),
    QStringLiteral("Elevation"),
    QStringLiteral("ElevationMaximum"),
    QStringLiteral("ElevationMinimum"),
    QStringLiteral("NoFlyStop"),
    QStringLiteral("NoFlyStart"),
};

// Everything fd gives until its end; fd is closed afterwards.
inline QByteArray ReadAllAndClose(int fd)
{
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    ::close(fd);
    return out;
}

} // namespace TestSupport
