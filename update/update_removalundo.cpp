#include "update_removalundo.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <functional>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "qtx_guardedfile.h"
#include "update_applier.h"
#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_files.h"
#include "update_restore.h"
#include "update_seriesdata.h"

namespace {

// The list of what is kept: a bundle header without data blocks, whose COPY
// entries are the kept files (each kept under its index), followed by the
// identity of each of those files.
const char *const listName = "list";
// Files and links are put back beside their places under this prefix first.
const char *const asidePrefix = ".undoing-";

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

QByteArray keptName(qsizetype index)
{
    return QByteArray::number(qlonglong(index));
}

// A file by its device and inode: the file itself, not a copy of its bytes.
QString identityOf(const struct stat &st)
{
    return QString("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino));
}

bool statEntry(const QString &path, struct stat &st)
{
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// The mode bits that permissions give, as QFile::setPermissions sets them.
mode_t modeOf(QFile::Permissions perms)
{
    mode_t mode = 0;
    if (perms & (QFile::ReadOwner | QFile::ReadUser))
        mode |= S_IRUSR;
    if (perms & (QFile::WriteOwner | QFile::WriteUser))
        mode |= S_IWUSR;
    if (perms & (QFile::ExeOwner | QFile::ExeUser))
        mode |= S_IXUSR;
    if (perms & QFile::ReadGroup)
        mode |= S_IRGRP;
    if (perms & QFile::WriteGroup)
        mode |= S_IWGRP;
    if (perms & QFile::ExeGroup)
        mode |= S_IXGRP;
    if (perms & QFile::ReadOther)
        mode |= S_IROTH;
    if (perms & QFile::WriteOther)
        mode |= S_IWOTH;
    if (perms & QFile::ExeOther)
        mode |= S_IXOTH;
    return mode;
}

// Gives path the mode of perms unless it has it already (bits that perms
// cannot name, set-user-ID say, are left alone then); path is not followed.
bool setMode(const QString &path, QFile::Permissions perms, bool &changed)
{
    struct stat st = {};
    changed = false;
    if (!statEntry(path, st) || S_ISLNK(st.st_mode))
        return false;
    if ((st.st_mode & 0777) == modeOf(perms))
        return true;
    changed = true;
    return QFile::setPermissions(path, perms);
}

// Copies what fd in holds into a new private file name in folder (shared
// with the group that shares folder where shared); false, with errno, when
// it cannot. Root's copy is given the owner and group of the file that in
// holds: the copy stands for that file.
bool copyInto(int in, int folder, const QByteArray &name, bool shared = false)
{
    struct stat source = {};
    if (::fstat(in, &source) != 0)
        return false;
    const int out = ::openat(folder, name.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    if (shared)
        qtx::shareAsFolder(folder, out);
    bool ok = ::geteuid() != 0 || ::fchown(out, source.st_uid, source.st_gid) == 0;
    ok = ok && qtx::copyAllTo(in, out) && ::fsync(out) == 0;
    const int cause = errno;
    ::close(out);
    if (!ok) {
        ::unlinkat(folder, name.constData(), 0);
        errno = cause;
    }
    return ok;
}

// The folder at path, opened without following a link that stands there.
int openFolder(const QString &path)
{
    const qtx::GuardedFolder parent(QFileInfo(path).path());
    if (!parent.isOpen())
        return -1;
    return ::openat(parent.handle(), encoded(QFileInfo(path).fileName()).constData(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the account uid is a member of the group gid.
bool isMember(uid_t uid, gid_t gid)
{
    const passwd *user = ::getpwuid(uid);
    if (!user)
        return false;
    if (user->pw_gid == gid)
        return true;
    const QByteArray name(user->pw_name);
    int count = 64;
    QList<gid_t> groups(count);
    if (::getgrouplist(name.constData(), user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(name.constData(), user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(count);
    return groups.contains(gid);
}

// Whether the account uid may change the installation whose restore folder
// is restore: this run's account, root, the folder's owner and, where the
// folder is shared with its group, a member of that group. Each of them
// could replace the kept folder as a whole.
bool mayChange(uid_t uid, const struct stat &restore, bool shared)
{
    return uid == ::geteuid() || uid == 0 || uid == restore.st_uid
           || (shared && isMember(uid, restore.st_gid));
}

// Why what is kept at path, as st tells, is not to be put into the
// installation: anything but a plain file (or the kept folder itself). The
// folder and its list decide what is put back where: they must be such
// that only accounts that may change the installation can write them. A
// kept file is the tree's own file under a second name, whoever owns it,
// and is judged by its kind alone. Empty when it may be used.
QString untrusted(const QString &path, const struct stat &st, const struct stat &restore, bool shared,
                  bool folder, bool decides)
{
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        if (folder)
            return "'" + path + "' is not a folder; it was not used";
        return qtx::GuardedFolder::wrongKind(path, qtx::GuardedFolder::kindOf(st.st_mode));
    }
    if (!decides)
        return QString();
    if (!mayChange(st.st_uid, restore, shared))
        return "'" + path + "' belongs to " + qtx::accountName(st.st_uid)
               + ", who may not change this installation; it was not used";
    const bool groupWrites = (st.st_mode & S_IWGRP) && !(shared && st.st_gid == restore.st_gid);
    if ((st.st_mode & S_IWOTH) || groupWrites)
        return "'" + path + "' may be written by accounts that may not change this installation;"
               " it was not used";
    return QString();
}

class CFolderHandle
{
public:
    explicit CFolderHandle(int fd) : fd(fd) {}
    ~CFolderHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    CFolderHandle(const CFolderHandle &) = delete;
    CFolderHandle &operator=(const CFolderHandle &) = delete;
    const int fd;
};

QString roomError(const QString &folder, qint64 needed, qint64 free)
{
    return QString("There is not enough room to keep the removal undoable: copies of the files it"
                   " replaces or deletes, where they cannot be linked, need %1 bytes in '%2',"
                   " where %3 bytes are free")
        .arg(needed)
        .arg(folder)
        .arg(free);
}

} // namespace

CRemovalUndo::CRemovalUndo(const QString &path, CSeriesData &restores, bool toStdout)
    : folderPath(path), restores(restores), toStdout(toStdout)
{
}

bool CRemovalUndo::isFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

void CRemovalUndo::discard(const QString &path)
{
    const qtx::GuardedFolder parent(QFileInfo(path).path());
    parent.remove(QFileInfo(path).fileName(), nullptr);
}

QString CRemovalUndo::keep(const QString &clientRoot, const CBundleHeader &removal)
{
    CUpdateDescription kept;
    QString err = CRestoreBundleMaker(restores, toStdout).describe(clientRoot, removal, kept);
    if (!err.isEmpty())
        return err;
    discard(folderPath);
    const QString restoreDir = QFileInfo(folderPath).path();
    const qtx::GuardedFolder parent(restoreDir);
    const QByteArray name = encoded(QFileInfo(folderPath).fileName());
    if (!parent.isOpen() || ::mkdirat(parent.handle(), name.constData(), 0700) != 0)
        return "Cannot create folder '" + folderPath + "': " + qt_error_string(errno);
    const CFolderHandle folder(
        ::openat(parent.handle(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The next administrator of a release that a group shares may have to
    // undo the removal.
    if (folder.fd >= 0)
        qtx::shareAsFolder(parent.handle(), folder.fd);
    QStringList identities;
    err = folder.fd < 0 ? "Cannot open folder '" + folderPath + "': " + qt_error_string(errno)
                        : keepFiles(folder.fd, kept.copySrc, identities);
    if (err.isEmpty()) {
        QByteArray list;
        QBuffer buffer(&list);
        buffer.open(QIODevice::WriteOnly);
        QDataStream out(&buffer);
        setBundleStream(out);
        writeBundleHeader(out, kept.header);
        out << identities;
        const int fd = ::openat(folder.fd, listName,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            qtx::shareAsFolder(folder.fd, fd);
        const bool written = fd >= 0 && qtx::writeAllTo(fd, list.constData(), list.size())
                             && ::fsync(fd) == 0;
        const int cause = errno;
        if (fd >= 0)
            ::close(fd);
        // What is kept must be on the disk before the removal begins.
        if (!written || ::fsync(folder.fd) != 0)
            err = "Cannot write file '" + QDir(folderPath).filePath(listName)
                  + "': " + qt_error_string(written ? errno : cause);
    }
    if (!err.isEmpty())
        discard(folderPath);
    return err;
}

QString CRemovalUndo::keepFiles(int folder, const QStringList &sources, QStringList &identities)
{
    QList<qsizetype> copies;
    qint64 needed = 0;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        struct stat st = {};
        if (!statEntry(sources[i], st))
            return "Cannot keep '" + sources[i] + "': " + qt_error_string(errno);
        identities << identityOf(st);
        if (::linkat(AT_FDCWD, encoded(sources[i]).constData(), folder, keptName(i).constData(), 0)
            == 0)
            continue;
        copies << i;
        needed += st.st_size;
    }
    if (copies.isEmpty())
        return QString();
    struct statvfs vfs = {};
    const qint64 free =
        ::fstatvfs(folder, &vfs) == 0 ? qint64(vfs.f_bavail) * qint64(vfs.f_frsize) : -1;
    if (free >= 0 && free < needed)
        return roomError(folderPath, needed, free);
    for (qsizetype i : copies) {
        const int in = ::open(encoded(sources[i]).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool copied = in >= 0 && copyInto(in, folder, keptName(i), true);
        const int cause = errno;
        if (in >= 0)
            ::close(in);
        if (copied)
            continue;
        if (cause == ENOSPC || cause == EDQUOT)
            return roomError(folderPath, needed, free);
        return "Cannot keep '" + sources[i] + "' in '" + folderPath + "': " + qt_error_string(cause);
    }
    return QString();
}

QString CRemovalUndo::putBack(const QString &clientRoot)
{
    root = clientRoot;
    error.clear();
    const CFolderHandle folder(openFolder(folderPath));
    if (folder.fd < 0)
        return "Cannot open folder '" + folderPath + "': " + qt_error_string(errno);
    const QString refusal = judge(folder.fd);
    if (!refusal.isEmpty())
        return refusal;
    const QString listPath = QDir(folderPath).filePath(listName);
    // Never waiting on what was swapped in since it was judged.
    const int fd = ::openat(folder.fd, listName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st = {};
    QFile file;
    if (fd < 0 || ::fstat(fd, &st) != 0 || identityOf(st) != judged.value(listName)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return "Cannot read file '" + listPath + "'";
    }
    CBundleHeader kept;
    QStringList identities;
    CBundleReader reader(&file);
    if (!reader.readHeader(kept) || !reader.readStringList(identities)
        || identities.size() != kept.copy.size())
        return "File '" + listPath + "' is damaged";
    // Whatever cannot be put back, the rest is: the next attempt has less
    // left to do.
    removeAsideFiles(root, kept, {asidePrefix});
    // In the order a bundle is applied: what the removal added goes first,
    // so that a file it replaced by a link has its place again.
    removeAdded(kept.remove);
    openFolders(kept.permissions);
    putBackFiles(folder.fd, kept.copy, identities);
    putBackLinks(kept.linkNames, kept.linkTargets);
    setModes(keptModes(kept.permissions));
    return error;
}

QString CRemovalUndo::judge(int folder)
{
    judged.clear();
    const qtx::GuardedFolder restoreDir(QFileInfo(folderPath).path());
    struct stat restore = {};
    struct stat self = {};
    if (!restoreDir.isOpen() || ::fstat(restoreDir.handle(), &restore) != 0 || ::fstat(folder, &self) != 0)
        return "Cannot open folder '" + folderPath + "': " + qt_error_string(errno);
    const bool shared = restoreDir.sharedWithGroup();
    QString why = untrusted(folderPath, self, restore, shared, true, true);
    const int listed = ::dup(folder);
    DIR *dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return "Cannot read folder '" + folderPath + "': " + qt_error_string(errno);
    }
    while (why.isEmpty()) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st = {};
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            why = "Cannot read '" + QDir(folderPath).filePath(QFile::decodeName(name))
                  + "': " + qt_error_string(errno);
        else
            why = untrusted(QDir(folderPath).filePath(QFile::decodeName(name)), st, restore, shared,
                            false, name == listName);
        judged.insert(name, identityOf(st));
    }
    ::closedir(dir);
    if (!why.isEmpty())
        judged.clear();
    return why;
}

void CRemovalUndo::fail(const QString &text)
{
    if (error.isEmpty())
        error = text;
}

QString CRemovalUndo::placeOf(const QString &entry)
{
    const QString path = QDir::cleanPath(QDir(root).absoluteFilePath(entry));
    const QString base = withoutTrailingSlash(QDir::cleanPath(root));
    if (path.startsWith(base == "/" ? base : base + "/") && path.size() > base.size() + 1
        && placeInside(root, path))
        return path;
    fail("Cannot put back '" + entry + "': its place lies outside the installation root '" + root
         + "'");
    return QString();
}

void CRemovalUndo::removeAdded(const QStringList &entries)
{
    for (const QString &entry : entries) {
        if (entry.isEmpty())
            continue;
        const QString path = placeOf(plainName(entry));
        struct stat st = {};
        // What the removal made there is a file or a link; a folder is not
        // its doing.
        if (path.isEmpty() || !statEntry(path, st) || S_ISDIR(st.st_mode))
            continue;
        if (QFile::remove(path))
            restores.printMessage("   ... file '" + path + "' removed", toStdout);
        else
            fail("Cannot remove file '" + path + "'");
    }
}

// A kept file is linked (else copied) beside its place and renamed over
// what stands there, so that the place never lacks a version. Empty, or why
// it cannot be put back.
QString CRemovalUndo::putFileBack(int folder, qsizetype index, const QString &path,
                                  QFile::Permissions perms)
{
    const QString dir = QFileInfo(path).path();
    const QString outside = "its place leads outside the installation root through a link";
    // Checked before the folders above are made, and again after.
    if (!placeInside(root, path))
        return outside;
    QDir().mkpath(dir);
    const QFileInfo now(path);
    if (!placeInside(root, path))
        return outside;
    if (now.isDir() && !now.isSymLink())
        return "a folder stands there";
    const QString aside = dir + "/" + asidePrefix + now.fileName();
    QFile::remove(aside);
    // Only the file that was judged, whatever has been swapped in since.
    const QString identity = judged.value(keptName(index));
    struct stat st = {};
    bool placed =
        ::linkat(folder, keptName(index).constData(), AT_FDCWD, encoded(aside).constData(), 0) == 0;
    if (placed && (!statEntry(aside, st) || identityOf(st) != identity)) {
        QFile::remove(aside);
        return "it is not the file that was kept";
    }
    // Another account's file, whose mode this account may not set, is put
    // back as a copy of its own; root's run puts back the file itself, which
    // keeps its owner and group.
    if (placed && ::geteuid() != 0 && st.st_uid != ::geteuid()
        && (st.st_mode & 0777) != modeOf(perms)) {
        QFile::remove(aside);
        placed = false;
    }
    if (!placed) {
        const int in = ::openat(folder, keptName(index).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (in >= 0 && (::fstat(in, &st) != 0 || identityOf(st) != identity)) {
            ::close(in);
            return "it is not the file that was kept";
        }
        const CFolderHandle target(::open(encoded(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        placed = in >= 0 && target.fd >= 0
                 && copyInto(in, target.fd, encoded(QFileInfo(aside).fileName()));
        if (in >= 0)
            ::close(in);
    }
    bool changed = false;
    if (placed && setMode(aside, perms, changed) && renameOver(aside, path))
        return QString();
    const QString reason = qt_error_string(errno);
    QFile::remove(aside);
    return reason;
}

void CRemovalUndo::putBackFiles(int folder, const QStringList &entries,
                                const QStringList &identities)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const CBundleEntry entry(entries[i]);
        const QString path = placeOf(entry.name);
        if (path.isEmpty())
            continue;
        QFile::Permissions perms;
        if (!restores.permissionsOf(entry.code(), perms)) {
            fail("Cannot put back '" + path + "': its kept mode cannot be read");
            continue;
        }
        struct stat st = {};
        bool changed = false;
        if (statEntry(path, st) && identityOf(st) == identities[i]) {
            // The file itself is still there; the removal may have set its mode.
            if (!setMode(path, perms, changed))
                fail("Cannot set the permissions of '" + path + "'");
            continue;
        }
        const QString why = putFileBack(folder, i, path, perms);
        if (why.isEmpty())
            restores.printMessage("   ... file '" + path + "' put back", toStdout);
        else
            fail("Cannot put back file '" + path + "': " + why);
    }
}

void CRemovalUndo::putBackLinks(const QStringList &names, const QStringList &targets)
{
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString path = placeOf(CBundleEntry(names[i]).name);
        if (path.isEmpty())
            continue;
        const QString dir = QFileInfo(path).path();
        QString target = targets.value(i);
        if (QDir::isAbsolutePath(target))
            target = QDir(dir).relativeFilePath(target);
        const QFileInfo now(path);
        if (now.isSymLink() && linkText(path) == target)
            continue;
        QDir().mkpath(dir);
        const QString aside = dir + "/" + asidePrefix + now.fileName();
        QFile::remove(aside);
        const bool made = !target.isEmpty() && placeInside(root, path)
                          && !(now.isDir() && !now.isSymLink()) && QFile::link(target, aside)
                          && renameOver(aside, path);
        if (made) {
            restores.printMessage("    ... link '" + path + "' to '" + target + "' put back",
                                  toStdout);
        } else {
            QFile::remove(aside);
            fail("Cannot put back link '" + path + "' to '" + target + "'");
        }
    }
}

QMap<QString, QFile::Permissions> CRemovalUndo::keptModes(const QStringList &entries)
{
    // A mode on a folder goes to everything below it, and the entries after
    // it give some of those their own again: the mode each path ends with is
    // worked out first, so that none is changed on the way.
    QMap<QString, QFile::Permissions> wanted;
    std::function<void(const QString &, QFile::Permissions)> assign =
        [&](const QString &path, QFile::Permissions perms) {
            const QFileInfo info(path);
            if (info.isDir() && !info.isSymLink()) {
                for (const QFileInfo &below : QDir(path).entryInfoList(everyEntry, QDir::Name))
                    if (!below.isSymLink())
                        assign(below.filePath(), perms);
            }
            wanted[path] = perms;
        };
    for (const QString &text : entries) {
        const CBundleEntry entry(text);
        if (entry.code().isEmpty())
            continue;
        QString path = placeOf(entry.name);
        const QFileInfo info(path);
        if (path.isEmpty() || !(info.exists() || info.isSymLink()))
            continue;
        if (info.isSymLink()) {
            path = info.canonicalFilePath();
            if (path.isEmpty() || !placeInside(root, path))
                continue;
        }
        QFile::Permissions perms;
        if (restores.permissionsOf(entry.code(), perms))
            assign(path, perms);
        else
            fail("Cannot set the permissions of '" + path + "': its kept mode cannot be read");
    }
    return wanted;
}

void CRemovalUndo::setModes(const QMap<QString, QFile::Permissions> &wanted)
{
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        bool changed = false;
        if (!setMode(it.key(), it.value(), changed))
            fail("Cannot set the permissions of '" + it.key() + "'");
        else if (changed)
            printModeSet(it.key(), it.value());
    }
}

void CRemovalUndo::printModeSet(const QString &path, QFile::Permissions perms)
{
    restores.printMessage("   ... permissions set: '" + path + ":" + QString::number(perms.toInt(), 16) + "'",
                          toStdout);
}

// A removal that meets a folder where a file goes back gives the folder, and
// everything below it, the file's mode. Root passes such a folder anyway;
// its owner cannot, so a folder this account cannot enter or write gets its
// kept mode before anything is put into it. What lies below a folder shows
// only once it is opened: the modes are worked out again until none more
// opens. Failures are left to the last pass, which reports them in their
// order.
void CRemovalUndo::openFolders(const QStringList &entries)
{
    const QString before = error;
    QSet<QString> tried;
    bool opened = true;
    while (opened) {
        opened = false;
        const QMap<QString, QFile::Permissions> wanted = keptModes(entries);
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
            if (tried.contains(it.key()) || !isFolder(it.key())
                || ::faccessat(AT_FDCWD, encoded(it.key()).constData(), W_OK | X_OK, AT_EACCESS) == 0)
                continue;
            tried.insert(it.key());
            bool changed = false;
            if (setMode(it.key(), it.value(), changed) && changed) {
                printModeSet(it.key(), it.value());
                opened = true;
            }
        }
    }
    error = before;
}
