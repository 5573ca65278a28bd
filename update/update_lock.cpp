#include "update_lock.h"

#include "qtx_guardedfile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString systemError(const QString &what, int cause)
{
    return what + ": " + QString::fromLocal8Bit(std::strerror(cause));
}

// The umask, read without changing it where the system tells it.
int currentUmask()
{
    QFile status("/proc/self/status");
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const int mask = line.mid(6).trimmed().toInt(&ok, 8);
                if (ok)
                    return mask;
            }
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return int(mask);
}

// Whether a line of the system's lock table ("1: FLOCK  ADVISORY  WRITE 42
// fe:00:1234 0 EOF") is a whole-file lock on the file dev and ino name; its
// process in pid.
bool isFileLock(const QByteArray &line, dev_t dev, ino_t ino, qint64 &pid)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    // Waiters are listed as "1: -> FLOCK ...": they hold nothing.
    if (fields.size() < 6 || fields.at(1) != "FLOCK")
        return false;
    const QList<QByteArray> id = fields.at(5).split(':');
    bool ok[4] = {};
    if (id.size() != 3 || id.at(0).toUInt(&ok[0], 16) != major(dev)
        || id.at(1).toUInt(&ok[1], 16) != minor(dev) || id.at(2).toULongLong(&ok[2]) != ino)
        return false;
    pid = fields.at(4).toLongLong(&ok[3]);
    return ok[0] && ok[1] && ok[2] && ok[3];
}

// Whether process pid has the file open where its lock is held: the system
// lists the lock with each open file that holds it. False also when this
// account may not look.
bool holdsLock(qint64 pid, dev_t dev, ino_t ino)
{
    const QDir fdinfo(QString("/proc/%1/fdinfo").arg(pid));
    const QStringList entries = fdinfo.entryList(QDir::Files);
    for (const QString &entry : entries) {
        QFile info(fdinfo.filePath(entry));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            qint64 locker = 0;
            if (line.startsWith("lock:") && isFileLock(line.mid(5), dev, ino, locker))
                return true;
        }
    }
    return false;
}

// Whether any process holds a lock on the file. The table is there for every
// account to read, also where the file may not be opened.
bool isHeld(dev_t dev, ino_t ino)
{
    QFile table("/proc/locks");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : table.readAll().split('\n')) {
        qint64 pid = 0;
        if (isFileLock(line, dev, ino, pid))
            return true;
    }
    return false;
}

// The process that holds the lock on the file, or 0 when it cannot be told.
// The lock table names the process that took the lock, which may have ended
// and left it to a process that inherited the file; a number is only
// trusted once that process is seen holding the lock.
qint64 findHolder(dev_t dev, ino_t ino)
{
    QFile table("/proc/locks");
    if (table.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : table.readAll().split('\n')) {
            qint64 pid = 0;
            if (isFileLock(line, dev, ino, pid) && pid > 0 && holdsLock(pid, dev, ino))
                return pid;
        }
    }
    const QStringList processes = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : processes) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (number && holdsLock(pid, dev, ino))
            return pid;
    }
    return 0;
}

// " (owner NAME, mode 0NNN)" of the file, for a refusal that an
// administrator mends.
QString ownerAndMode(const struct stat &file)
{
    return QString(" (owner %1, mode %2)").arg(qtx::accountName(file.st_uid)).arg(int(file.st_mode & 07777), 4, 8, QChar('0'));
}

} // namespace

CUpdateLock::CUpdateLock(const QString &path, bool ownerOnly) : path(path), ownerOnly(ownerOnly) {}

CUpdateLock::~CUpdateLock()
{
    unlock();
}

qint64 CUpdateLock::holderOf(const QString &path)
{
    struct stat file = {};
    if (::stat(QFile::encodeName(path).constData(), &file) != 0)
        return 0;
    return findHolder(file.st_dev, file.st_ino);
}

int CUpdateLock::fileMode(int umask, bool sharedFolder)
{
    // Every member of a group that shares the release takes the lock in
    // turn, whatever the umask of the run that met it last.
    if (sharedFolder)
        return 0660;
    // The group gets the file only where it may write it: a group that may
    // only read could lock it all the same.
    const int mode = 0660 & ~umask;
    return mode & 0020 ? mode : mode & 0600;
}

QString CUpdateLock::inProgressText(qint64 holder)
{
    return "Another update of this TESK setup is in progress" + holderText(holder) + ".";
}

QString CUpdateLock::holderText(qint64 holder)
{
    return holder > 0 ? QString(" (process %1)").arg(holder) : QString();
}

bool CUpdateLock::tryLock()
{
    if (fd >= 0)
        return true;
    holderPid = 0;
    failure.clear();
    refused = false;
    const QFileInfo where(path);
    const qtx::GuardedFolder folder(where.path());
    // A lock file deleted and made anew between this run's open and its lock
    // would leave it holding a file without a name, beside a run that holds
    // the new one: the lock counts only on the file that has the name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Taken taken = takeOnce(folder);
        if (taken != Renamed)
            return taken == Locked;
    }
    failure = "Cannot lock '" + path + "': the lock file was replaced over and over";
    return false;
}

CUpdateLock::Taken CUpdateLock::takeOnce(const qtx::GuardedFolder &folder)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const int mode = ownerOnly ? 0600 : fileMode(currentUmask(), folder.sharedWithGroup());
    QString error;
    // Only a plain file of its own, never through a link, by which an account
    // that may write the restore folder could have root make or change a
    // file elsewhere; a named pipe would block, and a second name could be
    // any file on the disk. Not inherited by child processes, which would
    // hold the lock on after this run has ended.
    const int opened = folder.openDescriptor(QFile::decodeName(name), O_RDWR | O_CREAT, &error, mode);
    if (opened < 0) {
        const int cause = errno;
        refused = cause == EACCES || cause == EPERM || cause == EROFS;
        // Refused for what stands there: the refusal names it.
        const bool wrongKind = cause == ELOOP || cause == EISDIR || cause == ENXIO || cause == EMLINK;
        struct stat file = {};
        const bool standing =
            folder.isOpen() && ::fstatat(folder.handle(), name.constData(), &file, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(file.st_mode);
        failure = wrongKind ? error
                            : systemError("Cannot open the lock file '" + path + "'"
                                              + (standing ? ownerAndMode(file) : QString()),
                                          cause);
        // Whoever may not open the file still sees in the system's lock
        // table that another run holds it, and must keep out as well.
        if (refused && standing && isHeld(file.st_dev, file.st_ino)) {
            failure.clear();
            refused = false;
            holderPid = findHolder(file.st_dev, file.st_ino);
        }
        return Failed;
    }
    struct stat file = {};
    ::fstat(opened, &file);
    // A file left with another mode, by an earlier version or another umask,
    // gets the mode of this run: from its owner, and from root, whoever
    // owns it, so that an account that may only read is kept out at once.
    // In a folder that a group shares that mode always lets the group write.
    if (int(file.st_mode & 07777) != mode && ::fchmod(opened, mode_t(mode)) != 0) {
        // Not its owner: the owner's next run mends it.
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        if (cause == EWOULDBLOCK)
            holderPid = findHolder(file.st_dev, file.st_ino);
        else
            failure = systemError("Cannot lock '" + path + "'", cause);
        ::close(opened);
        return Failed;
    }
    struct stat named = {};
    if (::fstatat(folder.handle(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
        ::close(opened);
        return Renamed;
    }
    fd = opened;
    // Earlier versions wrote the holder's number into the file; left there,
    // it would name a run long ended.
    if (file.st_size > 0) {
        const int emptied = ::ftruncate(fd, 0);
        Q_UNUSED(emptied); // the lock is held all the same
    }
    return Locked;
}

bool CUpdateLock::heldByAnother(const QString &path)
{
    struct stat file = {};
    if (::lstat(QFile::encodeName(path).constData(), &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    return isHeld(file.st_dev, file.st_ino)
           && !holdsLock(QCoreApplication::applicationPid(), file.st_dev, file.st_ino);
}

void CUpdateLock::unlock()
{
    if (fd < 0)
        return;
    // The file stays: removing it would let a run that opened it just before
    // lock a file that no longer has a name, beside one that locks a new one.
    ::close(fd);
    fd = -1;
}
