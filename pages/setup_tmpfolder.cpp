#include "setup_tmpfolder.h"

#include "update_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock of a temporary folder whose parent may not be written.
const char *const InnerLockName = "setup.lock";

const mode_t OthersWrite = S_IWGRP | S_IWOTH;

// Takes the group's and others' write from the entry open as fd where it is
// this account's.
void closeEntry(int fd)
{
    struct stat entry = {};
    if (::fstat(fd, &entry) == 0 && entry.st_uid == ::geteuid() && (entry.st_mode & OthersWrite)
        && ::fchmod(fd, entry.st_mode & 07777 & ~OthersWrite) != 0) {
        // Only a read-only file system refuses its owner, and nobody
        // writes there then.
    }
}

// Whether the folder above path lets this account remove the entry at path.
bool parentLetsRemove(const QString &path)
{
    const QByteArray parent = QFile::encodeName(QFileInfo(path).path());
    struct stat above = {};
    struct stat entry = {};
    if (::access(parent.constData(), W_OK | X_OK) != 0 || ::stat(parent.constData(), &above) != 0
        || ::lstat(QFile::encodeName(path).constData(), &entry) != 0)
        return false;
    // In a sticky folder only the owners of the entry or of the folder may.
    const uid_t self = ::geteuid();
    return !(above.st_mode & S_ISVTX) || self == 0 || entry.st_uid == self || above.st_uid == self;
}

} // namespace

CSetupTmpFolder::CSetupTmpFolder() = default;

CSetupTmpFolder::~CSetupTmpFolder() = default;

// The lock file lies beside the folder, so that nothing is written into the
// folder before the lock is held, and the folder can still be removed when
// it is empty. Where the folder's parent may not be written (a read-only
// cache base that holds a writable folder), it lies inside the folder: two
// runs of one account meet the same rights, so they look for it in the same
// place. The system releases the lock when its run ends in whatever way.
bool CSetupTmpFolder::hold(QString const &dir, QString &refusal)
{
    if (lock)
        return true;
    makeClosed(dir, true);
    const QString folder = QDir::cleanPath(dir);
    // Nobody else takes part in this folder: no other account's run needs
    // to open its lock, and none may hold it.
    auto taken = std::make_unique<CUpdateLock>(folder + ".lock", true);
    bool held = taken->tryLock();
    if (!held && taken->denied()) {
        taken = std::make_unique<CUpdateLock>(folder + "/" + InnerLockName, true);
        held = taken->tryLock();
    }
    if (held) {
        lock = std::move(taken);
        heldDir = dir;
        return true;
    }
    if (!taken->error().isEmpty()) {
        refusal = "Setup cannot take the temporary folder " + dir.toHtmlEscaped() + " for this run. "
                  + taken->error().toHtmlEscaped() + ".";
        return false;
    }
    refusal = "Another Setup uses the temporary folder " + dir.toHtmlEscaped()
              + CUpdateLock::holderText(taken->holder()) + ". Finish or cancel that Setup, then try again.";
    return false;
}

// The folder holds the installer and its parameter file, which sudo or
// pkexec run as root: whoever could write them could run anything as root.
// It is made without the group's write, as a folder of a group's scratch
// area (set-group-id, group-writable) or a umask of 002 would give it, and
// what earlier runs left there is closed as well.
bool CSetupTmpFolder::makeClosed(const QString &dir, bool withParents)
{
    const QString path = QDir::cleanPath(dir);
    if (withParents)
        QDir().mkpath(QFileInfo(path).path());
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST)
        return false;
    const int folder = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    closeEntry(folder);
    const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : files) {
        // Never blocking, never through a link: what is opened is judged.
        const int opened = ::openat(folder, QFile::encodeName(file).constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (opened < 0)
            continue;
        struct stat entry = {};
        if (::fstat(opened, &entry) == 0 && S_ISREG(entry.st_mode))
            closeEntry(opened);
        ::close(opened);
    }
    ::close(folder);
    return true;
}

bool CSetupTmpFolder::createFile(QFile &file, QIODevice::OpenMode mode)
{
    QFile::remove(file.fileName());
    return file.open(mode | QIODevice::WriteOnly | QIODevice::Truncate,
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

void CSetupTmpFolder::removeEmpty(const QString &dir)
{
    const QString path = QDir::cleanPath(dir);
    if (path.isEmpty() || QDir().rmdir(path))
        return;
    const QStringList left =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QString lock = path + "/" + InnerLockName;
    const QFileInfo lockFile(lock);
    if (left != QStringList{InnerLockName} || !lockFile.isFile() || lockFile.isSymLink()
        || CUpdateLock::heldByAnother(lock) || !parentLetsRemove(path))
        return;
    // The lock goes with its folder: a run that opened it just before finds
    // it held until this one ends, and then no longer under its name.
    if (QFile::remove(lock))
        QDir().rmdir(path);
}
