#include "update_serieslock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "update_lock.h"

CSeriesLock::CSeriesLock(const QString &seriesDir) : dir(seriesDir) {}

CSeriesLock::~CSeriesLock()
{
    if (fd >= 0)
        ::close(fd);
}

QString CSeriesLock::take()
{
    if (fd >= 0)
        return QString();
    const int opened =
        ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        const int cause = errno;
        if (cause == ENOENT)
            return QString();
        return "Cannot open the series directory '" + dir + "': " + qt_error_string(cause);
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        ::close(opened);
        if (cause != EWOULDBLOCK)
            return "Cannot lock the series directory '" + dir + "': " + qt_error_string(cause);
        const qint64 holder = CUpdateLock::holderOf(dir);
        return "The series in '" + dir + "' is being changed by another maker" + CUpdateLock::holderText(holder)
               + "; nothing was changed. Try again once it has finished.";
    }
    fd = opened;
    return QString();
}
