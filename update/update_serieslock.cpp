/*
 * Locks a series directory with flock() on the directory itself and, under that lock, deletes the
 * private files of interrupted writes. take() has to come first: it keeps the locked descriptor in
 * fd, without which clearLeftovers() does nothing, and the destructor closes it, which frees the
 * lock.
 */
#include "update_serieslock.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "qtx_guardedfile.h"
#include "update_lock.h"
#include "update_series.h"
#include "update_seriesdata.h"

CSeriesLock::CSeriesLock(const QString &seriesDir) : dir(seriesDir) {}

CSeriesLock::~CSeriesLock()
{
    if (fd >= 0)
        ::close(fd);
}

QString CSeriesLock::take()
{
    // A second open would ask for a lock of its own and be refused by the one held here, so a
    // repeated call returns at once.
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
        // Saved first, as close() may change errno.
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

namespace {

// Whether name is one the maker writes in a series directory: the updates
// file, a bundle of an id it would make, or a bundle made again (written
// beside the old one first).
bool makersName(const CSeriesData &series, const QString &name)
{
    if (name == series.xmlName)
        return true;
    QString id = name;
    if (id.endsWith(".new"))
        id.chop(4);
    // An empty extension would match any name, so it is ruled out. With ".pck", "u-002.pck.new" is
    // cut to "u-002.pck" above and to the id "u-002" below.
    if (series.bundleExt.isEmpty() || !id.endsWith(series.bundleExt))
        return false;
    id.chop(series.bundleExt.size());
    return !id.isEmpty() && fetchableUpdateId(id);
}

} // namespace

QString CSeriesLock::clearLeftovers(const CSeriesData &series)
{
    // Without the lock, a private file may be one that a running maker is still writing.
    if (fd < 0)
        return QString();
    const qtx::GuardedFolder folder(dir);
    if (!folder.isOpen())
        return folder.errorString();
    const QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (folder.kind(entry) != qtx::GuardedFolder::PlainFile
            || !makersName(series, qtx::GuardedSaveFile::nameOfPrivate(entry)))
            continue;
        QString error;
        if (!folder.remove(entry, &error))
            return error + " (left by a maker that was interrupted)";
    }
    return QString();
}
