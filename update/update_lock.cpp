#include "update_lock.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

qint64 readHolder(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

bool writeHolder(int fd)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + "\n";
    return ::ftruncate(fd, 0) == 0
           && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size();
}

QString systemError(const QString &what, int cause)
{
    return what + ": " + QString::fromLocal8Bit(std::strerror(cause));
}

} // namespace

CUpdateLock::CUpdateLock(const QString &path) : path(path) {}

CUpdateLock::~CUpdateLock()
{
    unlock();
}

bool CUpdateLock::tryLock()
{
    if (fd >= 0)
        return true;
    holderPid = 0;
    failure.clear();
    const QByteArray name = QFile::encodeName(path);
    // Not inherited by child processes, which would hold the lock on after
    // this run has ended.
    const int opened = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) {
        failure = systemError("Cannot open the lock file '" + path + "'", errno);
        return false;
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        if (cause == EWOULDBLOCK)
            holderPid = readHolder(opened);
        else
            failure = systemError("Cannot lock '" + path + "'", cause);
        ::close(opened);
        return false;
    }
    fd = opened;
    // A file that cannot take the number leaves the lock held all the same;
    // only the message of a second run cannot name this process then.
    writeHolder(fd);
    return true;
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
