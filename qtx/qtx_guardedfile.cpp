#include "qtx_guardedfile.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qtx {

namespace {

// Folders an entry to remove may hold inside each other; deeper than any
// folder the program makes, and a bound for a hostile one.
const int maxDepth = 128;
// Rounds of removing an entry that another process keeps changing.
const int maxAttempts = 100;
// Bytes of a name kept in a private name beside it.
const int asideNameBytes = 200;

QString reason(int cause)
{
    return qt_error_string(cause);
}

QString cannotOpen(const QString &path, const QString &why)
{
    return "Cannot open file '" + path + "': " + why;
}

// Whether name is one entry of a folder, not a path or the folder itself.
bool isEntryName(const QString &name)
{
    return !name.isEmpty() && !name.contains('/') && name != "." && name != "..";
}

// A folder that a group shares: its group may write it, and not everyone.
bool sharedFolderMode(mode_t mode)
{
    return (mode & S_IWGRP) && !(mode & S_IWOTH);
}

} // namespace

GuardedFolder::Kind GuardedFolder::kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return GuardedFolder::PlainFile;
    if (S_ISLNK(mode))
        return GuardedFolder::Link;
    if (S_ISDIR(mode))
        return GuardedFolder::Folder;
    if (S_ISFIFO(mode))
        return GuardedFolder::Pipe;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return GuardedFolder::Device;
    if (S_ISSOCK(mode))
        return GuardedFolder::Socket;
    return GuardedFolder::Unknown;
}

namespace {

// The errno of an entry refused for its kind.
int refusalCause(GuardedFolder::Kind kind)
{
    switch (kind) {
    case GuardedFolder::Link:
        return ELOOP;
    case GuardedFolder::Folder:
        return EISDIR;
    default:
        return ENXIO;
    }
}

bool writes(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_APPEND | O_TRUNC)) != 0;
}

int toFlags(QIODevice::OpenMode mode)
{
    int flags = O_RDONLY;
    const bool append = mode & QIODevice::Append;
    if (mode & QIODevice::WriteOnly || append)
        flags = mode & QIODevice::ReadOnly ? O_RDWR : O_WRONLY;
    if (flags == O_RDONLY)
        return flags;
    if (append)
        flags |= O_APPEND;
    // As QFile: writing alone empties the file.
    if (mode & QIODevice::Truncate
        || (!(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly))))
        flags |= O_TRUNC;
    if (mode & QIODevice::NewOnly)
        flags |= O_CREAT | O_EXCL;
    else if (!(mode & QIODevice::ExistingOnly))
        flags |= O_CREAT;
    return flags;
}

const char asideLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const int asideRandomLetters = 6;
// Between the name and the random letters: a dot and six letters alone are
// also what a person calls a copy (".updates.xml.backup"), and what other
// tools name their own new files, so a clean-up could not tell them apart.
const char asideMark[] = ".unsaved-";

// Makes a new file of its own in the folder open as dirFd, named "." and
// base, ".unsaved-" and six random letters; its descriptor, or -1 with
// errno.
int createAside(int dirFd, const QByteArray &base, int flags, int createMode, QByteArray &made)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        QByteArray candidate = "." + base.left(asideNameBytes) + asideMark;
        for (int i = 0; i < asideRandomLetters; ++i)
            candidate += asideLetters[QRandomGenerator::global()->bounded(int(sizeof(asideLetters) - 1))];
        const int opened = ::openat(dirFd, candidate.constData(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    mode_t(createMode));
        if (opened >= 0) {
            made = candidate;
            return opened;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Whether an account other than this one may change the file open as fd:
// by owning it, by the mode it gives others, or through a second name that
// may lie where this account never looks.
bool othersMayChange(const struct stat &file)
{
    return file.st_uid != ::geteuid() || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0 || file.st_nlink != 1;
}

// A copy of what the file open as from holds, made in the folder open as
// dirFd without a name (or with a private one, removed at once, where the
// file system cannot do without), readable and writable by this account
// alone; its descriptor at the start, or -1 with errno.
int privateCopy(int dirFd, int from, const QByteArray &base)
{
    int copy = ::openat(dirFd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode_t(0600));
    if (copy < 0) {
        QByteArray made;
        copy = createAside(dirFd, base, O_RDWR, 0600, made);
        if (copy < 0)
            return -1;
        ::unlinkat(dirFd, made.constData(), 0);
    }
    if (copyAllTo(from, copy) && ::lseek(copy, 0, SEEK_SET) == 0)
        return copy;
    const int failed = errno;
    ::close(copy);
    errno = failed;
    return -1;
}

bool removeAt(int dirFd, const QByteArray &name, int depth, int &cause);

// Removes everything in the folder open as fd.
bool removeContents(int fd, int depth, int &cause)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        const int listed = ::dup(fd);
        DIR *dir = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!dir) {
            cause = errno;
            if (listed >= 0)
                ::close(listed);
            return false;
        }
        ::rewinddir(dir);
        QList<QByteArray> names;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray entryName(entry->d_name);
            if (entryName != "." && entryName != "..")
                names << entryName;
        }
        ::closedir(dir);
        if (names.isEmpty())
            return true;
        for (const QByteArray &entryName : names) {
            if (!removeAt(fd, entryName, depth, cause))
                return false;
        }
    }
    cause = EBUSY;
    return false;
}

bool removeAt(int dirFd, const QByteArray &name, int depth, int &cause)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT)
            return true;
        cause = errno;
        struct stat entry = {};
        if (::fstatat(dirFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return true;
            cause = errno;
            return false;
        }
        if (!S_ISDIR(entry.st_mode)) {
            if (cause == EISDIR)
                continue; // it was a folder a moment ago
            return false;
        }
        if (depth >= maxDepth) {
            cause = ELOOP;
            return false;
        }
        // Opened without following: should the folder have been swapped for
        // a link since, this fails and the link is removed as an entry.
        const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue;
            cause = errno;
            return false;
        }
        const bool emptied = removeContents(sub, depth + 1, cause);
        ::close(sub);
        if (!emptied)
            return false;
        if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        cause = errno;
        if (cause != ENOTEMPTY && cause != EEXIST && cause != ENOTDIR)
            return false;
    }
    cause = EBUSY;
    return false;
}

} // namespace

GuardedFolder::GuardedFolder(const QString &path) : folder(path)
{
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QString(".") : path);
    fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failureCause = errno;
        failure = "Cannot open folder '" + path + "': " + reason(failureCause);
    }
}

GuardedFolder::~GuardedFolder()
{
    if (fd >= 0)
        ::close(fd);
}

QString GuardedFolder::filePath(const QString &name) const
{
    if (folder.isEmpty())
        return name;
    return folder.endsWith('/') ? folder + name : folder + "/" + name;
}

GuardedFolder::Kind GuardedFolder::kind(const QString &name) const
{
    struct stat entry = {};
    if (::fstatat(fd, QFile::encodeName(name).constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Missing : Unknown;
    return kindOf(entry.st_mode);
}

bool GuardedFolder::sharedWithGroup() const
{
    struct stat self = {};
    return fd >= 0 && ::fstat(fd, &self) == 0 && sharedFolderMode(self.st_mode);
}

void GuardedFolder::shareEntry(const QString &name) const
{
    const Kind standing = kind(name);
    if (!isEntryName(name) || (standing != PlainFile && standing != Folder) || !sharedWithGroup())
        return;
    // Never blocking: a pipe swapped in meanwhile is opened and left alone.
    const int opened = ::openat(fd, QFile::encodeName(name).constData(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0)
        return;
    shareAsFolder(fd, opened);
    ::close(opened);
}

QString GuardedFolder::wrongKind(const QString &path, Kind kind)
{
    switch (kind) {
    case Link:
        return "'" + path + "' is a symbolic link, where a plain file belongs; it was not followed";
    case Folder:
        return "'" + path + "' is a folder, where a plain file belongs";
    case Pipe:
        return "'" + path + "' is a named pipe, where a plain file belongs";
    case Device:
        return "'" + path + "' is a device, where a plain file belongs";
    case Socket:
        return "'" + path + "' is a socket, where a plain file belongs";
    case Missing:
        return "'" + path + "' does not exist";
    default:
        return "'" + path + "' is not a plain file";
    }
}

int GuardedFolder::openDescriptor(const QString &name, int flags, QString *error, int createMode) const
{
    struct stat file = {};
    return openEntry(name, flags, error, createMode, file);
}

int GuardedFolder::openEntry(const QString &name, int flags, QString *error, int createMode,
                             struct stat &file) const
{
    const QString path = filePath(name);
    auto fail = [&](const QString &text, int cause) {
        if (error)
            *error = text;
        errno = cause;
        return -1;
    };
    if (fd < 0)
        return fail(failure, failureCause);
    if (!isEntryName(name))
        return fail("'" + path + "' is not a name of a file in '" + folder + "'", EINVAL);
    const QByteArray entry = QFile::encodeName(name);
    // Judged before it is opened, so that a device or a pipe is never
    // opened at all; judged again on what was opened, which counts.
    const Kind before = kind(name);
    if (before != Missing && before != PlainFile && before != Unknown)
        return fail(wrongKind(path, before), refusalCause(before));
    // The emptying waits until the file is known to be plain and its own.
    const int opened = ::openat(fd, entry.constData(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                mode_t(createMode));
    if (opened < 0) {
        const int cause = errno;
        if (cause == ELOOP)
            return fail(wrongKind(path, Link), cause);
        if (cause == EISDIR)
            return fail(wrongKind(path, Folder), cause);
        if (cause == ENXIO)
            return fail(wrongKind(path, Pipe), cause);
        return fail(cannotOpen(path, reason(cause)), cause);
    }
    QString refusal;
    int cause = 0;
    if (::fstat(opened, &file) != 0) {
        cause = errno;
        refusal = cannotOpen(path, reason(cause));
    } else if (!S_ISREG(file.st_mode)) {
        cause = refusalCause(kindOf(file.st_mode));
        refusal = wrongKind(path, kindOf(file.st_mode));
    } else if (writes(flags) && file.st_nlink != 1) {
        cause = EMLINK;
        refusal = "'" + path + "' has another name (a hard link), where a file of its own belongs";
    } else if ((flags & O_TRUNC) && ::ftruncate(opened, 0) != 0) {
        cause = errno;
        refusal = cannotOpen(path, reason(cause));
    }
    if (!refusal.isEmpty()) {
        ::close(opened);
        return fail(refusal, cause);
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return opened;
}

int GuardedFolder::openStream(const QString &name, bool follow, QString *error) const
{
    const QString path = filePath(name);
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return -1;
    };
    if (fd < 0)
        return fail(failure);
    if (!isEntryName(name))
        return fail("'" + path + "' is not a name of a file in '" + folder + "'");
    const QByteArray entry = QFile::encodeName(name);
    const int noFollow = follow ? 0 : O_NOFOLLOW;
    // Judged before it is opened for writing, which may mean something to a
    // device; judged again on what was opened, which counts.
    struct stat before = {};
    if (::fstatat(fd, entry.constData(), &before, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno == ENOENT ? wrongKind(path, Missing) : cannotOpen(path, reason(errno)));
    const Kind kind = kindOf(before.st_mode);
    if (kind != Pipe && kind != Device)
        return fail(wrongKind(path, kind));
    const int opened = ::openat(fd, entry.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow);
    if (opened < 0) {
        if (errno == ENXIO && kind == Pipe)
            return fail("'" + path + "' is a named pipe that nobody reads");
        return fail(cannotOpen(path, reason(errno)));
    }
    struct stat after = {};
    if (::fstat(opened, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        ::close(opened);
        return fail("'" + path + "' changed while it was opened");
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return opened;
}

bool GuardedFolder::mayFollow(const QString &name) const
{
    struct stat link = {};
    struct stat self = {};
    if (fd < 0 || ::fstatat(fd, QFile::encodeName(name).constData(), &link, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstat(fd, &self) != 0)
        return false;
    const bool shared = (self.st_mode & S_ISVTX) && (self.st_mode & S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == self.st_uid;
}

bool GuardedFolder::open(const QString &name, QFile &file, QIODevice::OpenMode mode, QString *error,
                         int createMode) const
{
    const int flags = toFlags(mode);
    const int opened = openDescriptor(name, flags, error, createMode);
    if (opened < 0)
        return false;
    const QString path = filePath(name);
    file.setFileName(path);
    QIODevice::OpenMode ioMode = mode & (QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text);
    if (flags != O_RDONLY)
        ioMode |= QIODevice::Unbuffered;
    if (!file.open(opened, ioMode, QFileDevice::AutoCloseHandle)) {
        ::close(opened);
        if (error)
            *error = cannotOpen(path, file.errorString());
        return false;
    }
    return true;
}

bool GuardedFolder::openSteady(const QString &name, QFile &file, QString *error) const
{
    struct stat st = {};
    int opened = openEntry(name, O_RDONLY, error, 0666, st);
    if (opened < 0)
        return false;
    const QString path = filePath(name);
    QString refusal;
    if (othersMayChange(st)) {
        const int copy = privateCopy(fd, opened, QFile::encodeName(name));
        if (copy < 0)
            refusal = "Cannot make a private copy of '" + path + "': " + reason(errno);
        ::close(opened);
        opened = copy;
    }
    if (refusal.isEmpty()) {
        file.setFileName(path);
        if (file.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return true;
        refusal = cannotOpen(path, file.errorString());
    }
    if (opened >= 0)
        ::close(opened);
    if (error)
        *error = refusal;
    return false;
}

bool GuardedFolder::remove(const QString &name, QString *error) const
{
    if (fd < 0) {
        if (error)
            *error = failure;
        return false;
    }
    if (!isEntryName(name)) {
        if (error)
            *error = "'" + filePath(name) + "' is not a name of an entry in '" + folder + "'";
        return false;
    }
    int cause = 0;
    if (removeAt(fd, QFile::encodeName(name), 0, cause))
        return true;
    if (error) {
        *error = "Cannot remove '" + filePath(name) + "': "
                 + (cause == EBUSY ? QString("it keeps changing") : reason(cause));
    }
    return false;
}

bool GuardedFolder::rename(const QString &from, const QString &to, QString *error) const
{
    if (fd >= 0
        && ::renameat(fd, QFile::encodeName(from).constData(), fd, QFile::encodeName(to).constData()) == 0)
        return true;
    if (error) {
        *error = fd < 0 ? failure
                        : "Cannot rename '" + filePath(from) + "' to '" + filePath(to) + "': " + reason(errno);
    }
    return false;
}

bool GuardedFolder::sync() const
{
    return fd >= 0 && ::fsync(fd) == 0;
}

GuardedSaveFile::GuardedSaveFile(const QString &path)
    : target(path), name(QFileInfo(path).fileName()), folder(QFileInfo(path).path())
{
}

GuardedSaveFile::~GuardedSaveFile()
{
    cancel();
}

bool GuardedSaveFile::open()
{
    cancel();
    failure.clear();
    cause.clear();
    if (!folder.isOpen()) {
        cause = qtx::reason(folder.failureCause);
        failure = "Cannot write file '" + target + "': " + folder.errorString();
        return false;
    }
    // A folder would only fail the rename, once everything is written.
    const GuardedFolder::Kind standing = folder.kind(name);
    int refused = standing == GuardedFolder::Folder ? EISDIR : 0;
    if (keepGroupAndMode && standing == GuardedFolder::PlainFile && !replacesAsMember()
        && ::faccessat(folder.handle(), QFile::encodeName(name).constData(), W_OK, AT_EACCESS) != 0
        && (errno == EACCES || errno == EROFS))
        refused = errno;
    if (refused) {
        fail(qtx::reason(refused));
        return false;
    }
    QByteArray made;
    const int opened = createAside(folder.handle(), QFile::encodeName(name), O_RDWR, createMode, made);
    if (opened < 0) {
        fail(qtx::reason(errno));
        return false;
    }
    aside = QFile::decodeName(made);
    file.setFileName(target);
    if (!file.open(opened, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(opened);
        folder.remove(aside, nullptr);
        aside.clear();
        fail(file.errorString());
        return false;
    }
    return true;
}

bool GuardedSaveFile::write(const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const qint64 n = file.write(p, left);
        if (n <= 0) {
            fail(file.errorString());
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

QString GuardedSaveFile::commit()
{
    if (aside.isEmpty() || !file.isOpen()) {
        if (failure.isEmpty())
            failure = "Cannot write file '" + target + "': it was not opened";
        return failure;
    }
    const int fd = file.handle();
    struct stat old = {};
    const bool plainOld = (keepAttributes || keepGroupAndMode)
                          && ::fstatat(folder.handle(), QFile::encodeName(name).constData(), &old,
                                       AT_SYMLINK_NOFOLLOW)
                                 == 0
                          && S_ISREG(old.st_mode);
    if (plainOld && keepAttributes) {
        // The owner where this account may give it, else the group alone;
        // the mode after them, which a change of owner may clear.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
            // Kept as far as this account may: the file is still right.
        }
        ::fchmod(fd, old.st_mode & 07777);
    } else if (plainOld && old.st_nlink == 1) {
        // What a second name or a set-id bit gives belongs to another file.
        if (::fchown(fd, uid_t(-1), old.st_gid) != 0) {
            // A group this account is not in: the file is still right.
        }
        ::fchmod(fd, old.st_mode & 0777);
    }
    if (sharesAsFolder)
        qtx::shareAsFolder(folder.handle(), fd);
    // A full disk may only show when the data reach it.
    int failed = 0;
    if (::fsync(fd) != 0)
        failed = errno;
    file.close();
    if (!failed && file.error() != QFileDevice::NoError)
        failed = EIO;
    if (!failed
        && ::renameat(folder.handle(), QFile::encodeName(aside).constData(), folder.handle(),
                      QFile::encodeName(name).constData())
               != 0)
        failed = errno;
    if (failed) {
        folder.remove(aside, nullptr);
        aside.clear();
        fail(qtx::reason(failed));
        return failure;
    }
    aside.clear();
    folder.sync();
    return QString();
}

namespace {

// The name whose new file entry would be: "." and the name, mark and six
// random letters; empty when entry has not that form.
QString privateBase(const QString &entry, QLatin1String mark)
{
    const qsizetype at = entry.size() - asideRandomLetters - mark.size();
    if (at < 2 || !entry.startsWith('.') || QStringView(entry).mid(at, mark.size()) != mark)
        return QString();
    for (qsizetype i = at + mark.size(); i < entry.size(); ++i) {
        const QChar c = entry[i];
        if (c.unicode() == 0 || c.unicode() > 0x7f || !std::strchr(asideLetters, c.toLatin1()))
            return QString();
    }
    return entry.mid(1, at - 1);
}

} // namespace

QString GuardedSaveFile::nameOfPrivate(const QString &entry)
{
    return privateBase(entry, QLatin1String(asideMark));
}

QString GuardedSaveFile::nameOfFormerPrivate(const QString &entry)
{
    return privateBase(entry, QLatin1String("."));
}

bool GuardedSaveFile::replacesAsMember() const
{
    struct stat old = {};
    return sharesAsFolder && folder.sharedWithGroup()
           && ::fstatat(folder.handle(), QFile::encodeName(name).constData(), &old, AT_SYMLINK_NOFOLLOW) == 0
           && (old.st_mode & S_IWUSR);
}

void GuardedSaveFile::fail(const QString &why)
{
    cause = why;
    failure = "Cannot write file '" + target + "': " + why;
}

void GuardedSaveFile::cancel()
{
    if (file.isOpen())
        file.close();
    if (!aside.isEmpty())
        folder.remove(aside, nullptr);
    aside.clear();
}

QString saveGuarded(const QString &path, const QByteArray &contents, const QString &openError, bool keepAttributes)
{
    GuardedSaveFile file(path);
    file.setKeepAttributes(keepAttributes);
    if (!file.open())
        return openError.isEmpty() ? file.errorString() : openError;
    if (!file.write(contents)) {
        const QString error = file.errorString();
        file.cancel();
        return error;
    }
    return file.commit();
}

void shareAsFolder(int dirFd, int fd)
{
    struct stat dir = {};
    struct stat file = {};
    if (::fstat(dirFd, &dir) != 0 || !sharedFolderMode(dir.st_mode)
        || ::fstat(fd, &file) != 0 || file.st_uid != ::geteuid()
        || !(S_ISREG(file.st_mode) || S_ISDIR(file.st_mode)))
        return;
    // The group that shares the folder, not the one the file had before
    // (root's, say, of a file that replaced one of root's).
    if (file.st_gid != dir.st_gid && ::fchown(fd, uid_t(-1), dir.st_gid) == 0)
        ::fstat(fd, &file);
    mode_t shared = S_IRGRP | S_IWGRP;
    if (S_ISDIR(file.st_mode))
        shared |= S_IXGRP;
    if ((file.st_mode & shared) != shared && ::fchmod(fd, (file.st_mode & 07777) | shared) != 0) {
        // Its own file: only a read-only file system refuses, and then
        // nobody changes anything there.
    }
}

QString accountName(uid_t uid)
{
    const passwd *user = ::getpwuid(uid);
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(uid);
}

bool writeAllTo(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool copyAllTo(int from, int to)
{
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(from, piece.data(), size_t(piece.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (!writeAllTo(to, piece.constData(), n))
            return false;
    }
}

} // namespace qtx
