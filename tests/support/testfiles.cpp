/*
 * File helpers shared by the tests: whole-file reading and writing, checksums, copying a tree, and
 * looking at owners and permission bits. Failures come back as values, such as false, -1 or a
 * marker text, and it is left to the caller to fail the test.
 */
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

bool copyTreeInto(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(source);
        // Links are tested first because isDir() follows them: a link to a folder would otherwise
        // become a real folder.
        if (it.fileInfo().isSymLink()) {
            if (!QFile::link(it.fileInfo().symLinkTarget(), target))
                return false;
        } else if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

int modeOf(const QString &path)
{
    struct stat entry = {};
    // The mask drops the file type: a regular file's 0100644 becomes 0644.
    return ::stat(QFile::encodeName(path).constData(), &entry) == 0 ? int(entry.st_mode & 07777) : -1;
}

FileIds idsOf(const QString &path)
{
    struct stat file = {};
    FileIds ids;
    if (::lstat(QFile::encodeName(path).constData(), &file) != 0)
        return ids;
    ids.mode = int(file.st_mode & 07777);
    // An id without an account entry leaves the name empty, while mode is still set.
    if (const passwd *user = ::getpwuid(file.st_uid))
        ids.owner = QString::fromLocal8Bit(user->pw_name);
    if (const struct group *g = ::getgrgid(file.st_gid))
        ids.group = QString::fromLocal8Bit(g->gr_name);
    return ids;
}

// umask() sets the new mask and returns the old one in the same call. The mask belongs to the
// whole process, so it affects other threads too.
UmaskGuard::UmaskGuard(int mask) : saved(::umask(mode_t(mask))) {}

UmaskGuard::~UmaskGuard()
{
    ::umask(saved);
}
