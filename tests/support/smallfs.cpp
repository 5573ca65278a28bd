/*
 * Mounts a tmpfs of a chosen size with the system's mount command and lets a test change its size
 * or its free room while it is in use. start() has to succeed first, since it records the mount
 * point that the other methods work on; while that is empty, stop() does nothing.
 */
#include "smallfs.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Runs a mount command; false, with its messages in error, when it fails.
bool mountCommand(const QStringList &args, QString &error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(args.first(), args.mid(1));
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()).trimmed();
        return false;
    }
    return true;
}

} // namespace

SmallFs::~SmallFs()
{
    stop();
}

bool SmallFs::start(const QString &dir, qint64 bytes)
{
    if (::geteuid() != 0) {
        error = "skip: mounting a tmpfs needs root";
        return false;
    }
    if (!QDir().mkpath(dir)) {
        error = "cannot make " + dir;
        return false;
    }
    const QString size = QString("size=%1").arg(bytes);
    if (!mountCommand({"mount", "-t", "tmpfs", "-o", size, "tmpfs", dir}, error)) {
        error = "skip: this machine does not let a tmpfs be mounted (" + error + ")";
        return false;
    }
    mountPoint = dir;
    return true;
}

void SmallFs::stop()
{
    if (mountPoint.isEmpty())
        return;
    QString ignored;
    // A program the test started may still hold a file open there.
    if (!mountCommand({"umount", mountPoint}, ignored))
        mountCommand({"umount", "-l", mountPoint}, ignored);
    // Cleared whatever umount said, so that the destructor does not try again after an explicit
    // stop().
    mountPoint.clear();
}

bool SmallFs::resize(qint64 bytes)
{
    return mountCommand({"mount", "-o", QString("remount,size=%1").arg(bytes), mountPoint}, error);
}

qint64 SmallFs::available() const
{
    struct statvfs s;
    if (::statvfs(QFile::encodeName(mountPoint).constData(), &s) != 0)
        return -1;
    // statvfs counts free blocks in units of f_frsize, not of f_bsize.
    return qint64(s.f_bavail) * qint64(s.f_frsize);
}

bool SmallFs::leaveFree(qint64 bytes)
{
    removeFiller();
    // Measured without the old filler: with 200 KiB available and 50 KiB to leave, the new one
    // takes 150 KiB.
    const qint64 take = available() - bytes;
    if (take <= 0)
        return true;
    const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_fallocate reserves real blocks, where a file merely extended to this length would take
    // no room.
    const bool filled = fd >= 0 && ::posix_fallocate(fd, 0, take) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!filled)
        error = "cannot fill " + mountPoint + " up to " + QString::number(bytes) + " bytes free";
    return filled;
}

void SmallFs::removeFiller()
{
    QFile::remove(fillerPath());
}
