#include "update_applier.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qtx_guardedfile.h"
#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_files.h"
#include "update_restore.h"
#include "update_seriesdata.h"

namespace {

// Files and links are made beside their places under these names first.
const char *const unpackingPrefix = ".unpacking-";
const char *const linkingPrefix = ".linking-";

// Written unbuffered, so that a write that fails says why (writeAll).
class CUnpackFile : public QTemporaryFile
{
public:
    using QTemporaryFile::QTemporaryFile;
    bool openUnbuffered() { return open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};

// Reads the file open as fd at a position of its own: every worker reads
// its block from the one file whose bytes were checked, none by its name.
class CPositionalReader : public QIODevice
{
public:
    explicit CPositionalReader(int fd) : fd(fd) {}
    bool isSequential() const override { return false; }
    qint64 size() const override
    {
        struct stat st = {};
        return ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        for (;;) {
            const ssize_t n = ::pread(fd, data, size_t(maxSize), off_t(pos()));
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const int fd;
};

// Takes what is written as the content of the file open as fd, and tells
// whether it is all of that file.
class CSameContent : public QIODevice
{
public:
    explicit CSameContent(int fd) : fd(fd) {}
    bool isSequential() const override { return true; }
    bool isSame()
    {
        char more = 0;
        return same && readFully(&more, 1) == 0;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        QByteArray held(size, Qt::Uninitialized);
        same = same && readFully(held.data(), size) == size
               && memcmp(held.constData(), data, size_t(size)) == 0;
        return same ? size : -1;
    }

private:
    qint64 readFully(char *data, qint64 size)
    {
        qint64 got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, data + got, size_t(size - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += n;
        }
        return got;
    }

    const int fd;
    bool same = true;
};

// Whether the plain file at path holds what the block of bytes at offset in
// the bundle open as bundle unpacks to, and has perms, which it is given
// when it has other ones (modeSet tells).
bool holdsBlock(const QString &path, int bundle, qint64 offset, quint32 bytes,
                QFile::Permissions perms, bool &modeSet)
{
    modeSet = false;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st = {};
    CPositionalReader in(bundle);
    CSameContent content(fd);
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                && in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && in.seek(offset)
                && content.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
                && unpackDataBlock(in, bytes, content) && content.isSame();
    if (same) {
        // Set on the file that was compared, whatever stands at the name.
        QFile file;
        const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                            | QFile::ReadGroup | QFile::WriteGroup
                                            | QFile::ExeGroup | QFile::ReadOther
                                            | QFile::WriteOther | QFile::ExeOther;
        same = file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        if (same && (file.permissions() & modeBits) != (perms & modeBits))
            same = modeSet = file.setPermissions(perms);
    }
    ::close(fd);
    return same;
}

// A folder made in a folder that its group shares and passes on
// (set-group-id, as in a release that a group of administrators shares)
// lets the group write it and passes the group on too, whatever the umask
// of the run: root's cron run must not make a folder in which the other
// administrators cannot change what a later update brings. The folder open
// as fd is changed only when it is this account's own.
void shareAsParent(int parentFd, int fd)
{
    struct stat parent = {};
    struct stat folder = {};
    if (::fstat(parentFd, &parent) != 0 || ::fstat(fd, &folder) != 0)
        return;
    const bool shared = (parent.st_mode & S_IWGRP) && (parent.st_mode & S_ISGID)
                        && !(parent.st_mode & S_IWOTH);
    if (!shared || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid())
        return;
    const mode_t mode = (folder.st_mode & 07777) | S_IRWXG | S_ISGID;
    if (mode != (folder.st_mode & 07777) && ::fchmod(fd, mode) != 0) {
        // Its own folder: only a read-only file system refuses, and then
        // nothing is made there either.
    }
}

// Makes the folder at path and the folders above it that are missing, as
// QDir::mkpath does, each shared as the folder it is made in is; a folder
// that stood there already is left as it is.
void makeFolders(const QString &path)
{
    // Taken as written: "x/.." makes x, as the system's own walk needs it.
    QString at = withoutTrailingSlash(path);
    QStringList missing;
    struct stat st = {};
    while (::lstat(QFile::encodeName(at).constData(), &st) != 0 && errno == ENOENT) {
        const qsizetype slash = at.lastIndexOf('/');
        if (slash < 0)
            return;
        if (slash + 1 < at.size())
            missing.prepend(at.mid(slash + 1));
        at = slash > 0 ? at.left(slash) : QStringLiteral("/");
    }
    int parent = ::open(QFile::encodeName(at).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString &name : std::as_const(missing)) {
        if (parent < 0)
            return;
        const QByteArray entry = QFile::encodeName(name);
        const bool made = ::mkdirat(parent, entry.constData(), 0777) == 0;
        // Reached without following a link, whatever was put at the name.
        const int folder = ::openat(parent, entry.constData(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made && folder >= 0)
            shareAsParent(parent, folder);
        ::close(parent);
        parent = folder;
    }
    if (parent >= 0)
        ::close(parent);
}

bool insideRoot(const QString &root, const QString &path)
{
    const QString full = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : root + "/" + path);
    return full.startsWith(root + "/") && full.size() > root.size() + 1;
}

} // namespace

bool findEscapingEntry(const CBundleHeader &h, const QString &clientRoot, QString &entry)
{
    QString root = QDir::cleanPath(QDir(clientRoot).absolutePath());
    if (root == "/")
        root.clear();
    // Every user of an entry takes the same name from it: a REMOVE or BACKUP
    // entry is a name whole, the others end their name where a code begins.
    auto scan = [&](const QStringList &list, bool plain, bool skipSeparators) {
        for (const QString &e : list) {
            if ((plain && e.isEmpty()) || (skipSeparators && e == ":"))
                continue;
            const CBundleEntry coded(e);
            if (!insideRoot(root, plain ? plainName(e) : coded.name)) {
                // As the bundle's maker wrote it, names unescaped.
                entry = plain ? plainName(e) : coded.coded ? coded.name + ":" + coded.rest
                                                           : coded.name;
                return true;
            }
        }
        return false;
    };
    return scan(h.remove, true, false) || scan(h.backup, true, true)
           || scan(h.permissions, false, false) || scan(h.linkNames, false, false)
           || scan(h.copy, false, false) || scan(h.replace, false, false);
}

CBundleApplier::CBundleApplier(CSeriesData &series, bool toStdout)
    : series(series), toStdout(toStdout), reader(&file)
{
}

CApplyResult CApplyResult::failure(Outcome outcome, const QString &error)
{
    CApplyResult result;
    result.outcome = outcome;
    result.error = error;
    return result;
}

bool CBundleApplier::codedPermissions(const QStringList &parts, QFile::Permissions &perms)
{
    if (series.permissionsOf(parts[1], perms))
        return true;
    series.printMessage(" *** permissions format error: '" + parts[0] + ":" + parts[1] + "'",
                        toStdout);
    return false;
}

QFile::Permissions CBundleApplier::permissionsFor(const QFile &target, const QString &relPath,
                                                  QDir &rootDir, const QStringList &parts)
{
    QFile::Permissions perms;
    const QFileInfo info(target.fileName());
    if (info.exists()) {
        perms = (info.permissions() & ~QFile::WriteOther) | series.datPerms;
        if (perms & series.exeMask)
            perms = series.exePerms;
    } else {
        const int slash = relPath.lastIndexOf('/');
        const QString dirPart = slash > 0 ? relPath.left(slash) : QString();
        if (!dirPart.isEmpty())
            makeFolders(rootDir.absoluteFilePath(dirPart));
        perms = dirPart.contains("/bin/") ? series.exePerms : series.datPerms;
    }
    if (parts.size() > 1)
        codedPermissions(parts, perms);
    return perms;
}

bool CBundleApplier::inside(const QString &path) const
{
    return root.isEmpty() || placeInside(root, path);
}

QString CBundleApplier::refusal(const QString &entry)
{
    refused = true;
    return "Entry '" + entry + "' of " + kind + " package '" + bundlePath
           + "' leads outside the installation root '" + root + "' through a link";
}

QString CBundleApplier::removePaths(const QString &base, const QStringList &paths)
{
    for (const QString &entry : paths) {
        if (entry.isEmpty())
            continue;
        const QString path = QDir::isAbsolutePath(entry) ? entry : base + "/" + entry;
        // With a trailing "/" the file system would follow a link to a
        // directory and its target's contents would go instead of the link.
        if (!inside(withoutTrailingSlash(path)))
            return refusal(entry);
        removeEntry(path);
    }
    return QString();
}

void CBundleApplier::removeContents(const QString &dir)
{
    // Only real directories are entered, so what is below lies inside too.
    for (const QString &name : QDir(dir).entryList(everyEntry, QDir::Name | QDir::DirsFirst))
        removeEntry(dir + "/" + name);
}

void CBundleApplier::removeEntry(const QString &path)
{
    const QString target = withoutTrailingSlash(path);
    const QFileInfo info(target);
    const bool there = info.exists() || info.isSymLink();
    if (info.isDir() && !info.isSymLink()) {
        removeContents(target);
        if (QDir().rmdir(target))
            series.printMessage("   ... directory '" + path + "' removed", toStdout);
        else
            series.printMessage("   !!! cannot remove directory '" + path + "'", toStdout);
    } else if (QFile::remove(target)) {
        series.printMessage("   ... file '" + path + "' removed", toStdout);
    } else if (series.isAllowedAbs(path) && (there || !rollingBack)) {
        series.printMessage("   !!! cannot remove file '" + path + "'", toStdout);
    }
}

void CBundleApplier::scanExclusions(const QStringList &backup)
{
    const QDir rootDir(root);
    bool inTargets = false;
    bool allExist = true;
    for (const QString &entry : backup) {
        if (entry == ":") {
            if (inTargets)
                allExist = true;
            inTargets = !inTargets;
        } else if (!inTargets) {
            if (allExist)
                allExist = QFileInfo::exists(rootDir.absoluteFilePath(plainName(entry)));
        } else if (!allExist) {
            QString target = plainName(entry);
            if (target.endsWith('/'))
                target.chop(1);
            // Tested against entries as they are written, names escaped.
            series.excludedRel << escapeName(target);
            series.excludedAbs << rootDir.absoluteFilePath(target);
        }
    }
    if (inTargets)
        series.excludedRel.clear();
}

// A file of the bundle on its way to its place: planned on the main thread,
// unpacked by a worker into a temporary file beside the place, and put in
// the place on the main thread, in the bundle's order.
struct CBundleApplier::CUnpackJob
{
    QString entry;
    QString path;
    QFile::Permissions perms;
    qint64 offset = 0;
    quint32 bytes = 0;
    // A roll-back may find the file as the block holds it: one that the
    // update never changed, left as it is but for its mode.
    bool maybeUnchanged = false;
    bool unchanged = false;
    bool modeSet = false;
    QString unpacked;
    QString err;
    QSemaphore done;
};

QString CBundleApplier::writeBlocks(const QStringList &entries, bool replacing)
{
    const QDir rootDir(root);
    std::vector<std::unique_ptr<CUnpackJob>> jobs;
    QString planError;
    for (const QString &entry : entries) {
        // Every block is passed, also for entries passed over, so that blocks
        // stay aligned with entries.
        quint32 bytes = 0;
        if (!reader.nextBlock(bytes)) {
            planError = "Data for '" + entry + "' missing in " + kind + " package '" + bundlePath
                        + "'";
            break;
        }
        const qint64 offset = file.pos();
        reader.skipBlock(bytes);
        const QStringList parts = CBundleEntry(entry).parts();
        const QString path = rootDir.absoluteFilePath(parts.first());
        if (!series.isAllowed(entry) || (replacing && !QFileInfo::exists(path)))
            continue;
        auto job = std::make_unique<CUnpackJob>();
        planError = planFile(entry, path, parts, *job);
        if (!planError.isEmpty())
            break;
        job->offset = offset;
        job->bytes = bytes;
        jobs.push_back(std::move(job));
    }
    // The files before an entry that cannot be written still go in.
    const QString err = unpackInOrder(jobs);
    return err.isEmpty() ? planError : err;
}

QString CBundleApplier::planFile(const QString &entry, const QString &path,
                                 const QStringList &parts, CUnpackJob &job)
{
    if (!inside(path))
        return refusal(entry);
    QDir rootDir(root);
    job.perms = permissionsFor(QFile(path), parts.value(0), rootDir, parts);
    // Reporting a bad code lets the event loop run, and the folders above
    // may have changed meanwhile: checked again.
    if (!inside(path))
        return refusal(entry);
    const QFileInfo old(path);
    // Only a file or a link gives way; a directory in its place stays as it is.
    if (old.isDir() && !old.isSymLink())
        return "Cannot open file '" + path + "' for writing";
    job.maybeUnchanged = rollingBack && old.isFile() && !old.isSymLink();
    job.entry = entry;
    job.path = path;
    return QString();
}

// Unpacked beside the file and renamed over it only when complete: there is
// no moment without either version, a damaged block costs the installation
// nothing, and a link that stood there is replaced, never written through.
// Blocks are independent streams, so they are unpacked on every core.
QString CBundleApplier::unpackInOrder(std::vector<std::unique_ptr<CUnpackJob>> &jobs)
{
    QThreadPool pool;
    const size_t inFlight = size_t(4 * pool.maxThreadCount());
    const int source = file.handle();
    const QString name = bundlePath;
    const QString what = kind;
    size_t next = 0;
    size_t first = 0;
    QString err;
    while (err.isEmpty() && first < jobs.size()) {
        for (; next < jobs.size() && next - first < inFlight; ++next) {
            CUnpackJob *job = jobs[next].get();
            pool.start([job, source, name, what] {
                unpackJob(*job, source, name, what);
                job->done.release();
            });
        }
        CUnpackJob &job = *jobs[first++];
        // The window stays live while the workers run.
        while (!job.done.tryAcquire(1, 20))
            QCoreApplication::processEvents();
        err = job.err.isEmpty() ? placeFile(job) : job.err;
    }
    pool.clear();
    pool.waitForDone();
    // What was unpacked but not put in place goes.
    for (size_t i = first; i < next; ++i)
        if (!jobs[i]->unpacked.isEmpty())
            QFile::remove(jobs[i]->unpacked);
    return err;
}

void CBundleApplier::unpackJob(CUnpackJob &job, int bundle, const QString &bundlePath,
                               const QString &kind)
{
    // Nothing is made beside it: the folder may be one the run cannot write.
    if (job.maybeUnchanged
        && holdsBlock(job.path, bundle, job.offset, job.bytes, job.perms, job.modeSet)) {
        job.unchanged = true;
        return;
    }
    CPositionalReader in(bundle);
    CUnpackFile out(QFileInfo(job.path).absolutePath() + "/" + unpackingPrefix + "XXXXXX");
    out.setAutoRemove(false);
    if (!out.openUnbuffered()) {
        job.err = "Cannot open file '" + job.path + "' for writing: " + out.errorString();
        return;
    }
    const bool complete = in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && in.seek(job.offset)
                          && unpackDataBlock(in, job.bytes, out);
    // A disk without room is no fault of the bundle, which stays good for
    // a later run.
    if (out.error() != QFileDevice::NoError)
        job.err = cannotWrite(job.path, out);
    else if (!complete)
        job.err = "Data for '" + job.entry + "' in " + kind + " package '" + bundlePath
                  + "' cannot be unpacked";
    out.close();
    if (job.err.isEmpty())
        job.unpacked = out.fileName();
    else
        out.remove();
}

QString CBundleApplier::placeFile(CUnpackJob &job)
{
    if (job.unchanged) {
        if (job.modeSet)
            series.printMessage("   ... permissions set: '" + job.path + ":"
                                    + QString::number(job.perms.toInt(), 16) + "'",
                                toStdout);
        return QString();
    }
    if (!QFile::setPermissions(job.unpacked, job.perms) || !renameOver(job.unpacked, job.path)) {
        const QString reason = qt_error_string(errno);
        QFile::remove(job.unpacked);
        return "Cannot open file '" + job.path + "' for writing: " + reason;
    }
    job.unpacked.clear();
    series.printMessage("   ... file '" + job.path + series.permissions_line(job.perms)
                            + "' written",
                        toStdout);
    return QString();
}

QString CBundleApplier::applyLinks()
{
    const QDir rootDir(root);
    for (int i = 0; i < head.linkNames.size(); ++i) {
        const QString &name = head.linkNames[i];
        if (!series.isAllowed(name))
            continue;
        const QString path = QDir::cleanPath(rootDir.absoluteFilePath(CBundleEntry(name).name));
        // Checked before the folders above are made: what is made then lies
        // below a place inside, and nothing runs in between.
        if (!inside(path))
            return refusal(name);
        const QString linkDir = QFileInfo(path).absolutePath();
        QString target = head.linkTargets.value(i);
        if (QDir::isAbsolutePath(target))
            target = QDir(linkDir).relativeFilePath(target);
        // A roll-back leaves a link that the update never changed as it is.
        if (rollingBack && !target.isEmpty() && QFileInfo(path).isSymLink()
            && linkText(path) == target)
            continue;
        makeFolders(linkDir);
        // Made beside its place and renamed over what stands there, so that
        // the old file or link is there until the new link is.
        const QString aside = linkDir + "/" + linkingPrefix + QFileInfo(path).fileName();
        QFile::remove(aside);
        const QFileInfo old(path);
        const bool made = !target.isEmpty() && !(old.isDir() && !old.isSymLink())
                          && QFile::link(target, aside) && renameOver(aside, path);
        if (made) {
            series.printMessage("    ... link '" + path + "' to '" + target + "' created",
                                toStdout);
        } else {
            QFile::remove(aside);
            series.printMessage(" Cannot create link '" + path + "' to '" + target + "'",
                                toStdout);
        }
    }
    return QString();
}

void CBundleApplier::setTreePermissions(const QString &path, QFile::Permissions perms)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        const QFileInfoList entries = QDir(path).entryInfoList(everyEntry, QDir::Name);
        for (const QFileInfo &entry : entries)
            if (!entry.isSymLink())
                setTreePermissions(entry.filePath(), perms);
    }
    QFile::setPermissions(path, perms);
    series.printMessage("   ... permissions set: '" + path + ":"
                            + QString::number(perms.toInt(), 16) + "'",
                        toStdout);
}

QString CBundleApplier::applyPermissions()
{
    const QDir rootDir(root);
    for (const QString &entry : head.permissions) {
        const CBundleEntry coded(entry);
        if (!series.isAllowed(entry) || !coded.coded)
            continue;
        const QStringList parts = coded.parts();
        if (parts.size() < 2)
            continue;
        QString path = QDir::cleanPath(rootDir.absoluteFilePath(parts[0]));
        if (!inside(path))
            return refusal(entry);
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        // A mode is set on what a link leads to, which must lie inside too;
        // below it, links are never followed.
        if (info.isSymLink()) {
            path = info.canonicalFilePath();
            if (!inside(path))
                return refusal(entry);
        }
        QFile::Permissions perms;
        if (codedPermissions(parts, perms))
            setTreePermissions(path, perms);
    }
    return QString();
}

CApplyResult CBundleApplier::openBundle(const QString &id, const QString &checksum,
                                        const QString &fromDir, const QString &clientRoot,
                                        bool removing, qint64 maxUnpacked)
{
    return openBundleAt(QDir(fromDir).filePath(id + series.bundleExt), id, checksum, clientRoot,
                        removing, maxUnpacked);
}

CApplyResult CBundleApplier::openBundleAt(const QString &path, const QString &id,
                                          const QString &checksum, const QString &clientRoot,
                                          bool removing, qint64 maxUnpacked)
{
    kind = removing ? "restore" : "update";
    root = clientRoot;
    bundlePath = path;
    file.close();
    sum.clear();
    // Opened once: the MD5 sum, the header and every data block are read
    // from this file, or from a private copy of it when another account
    // could change it, never from whatever the name holds later.
    const QFileInfo place(bundlePath);
    const qtx::GuardedFolder folder(place.path());
    QString refusal;
    if (!folder.openSteady(place.fileName(), file, &refusal)) {
        if (!folder.isOpen() || folder.kind(place.fileName()) == qtx::GuardedFolder::Missing)
            return CApplyResult::failure(CApplyResult::BundleMissing,
                                         "Cannot open " + kind + " package '" + bundlePath
                                             + "' for reading (wrong update id?)");
        return CApplyResult::failure(CApplyResult::BundleMissing,
                                     "Cannot open " + kind + " package '" + bundlePath
                                         + "' for reading: " + refusal);
    }
    heldProgress.clear();
    auto progress = [this](const QString &text) {
        if (quiet)
            heldProgress << text;
        else
            series.printMessage(text, toStdout);
    };
    if (checksum.isEmpty()) {
        progress(" --- MD5 check not performed");
    } else {
        sum = md5Hex(&file);
        if (!file.seek(0))
            return CApplyResult::failure(CApplyResult::BundleMissing,
                                         "Cannot open " + kind + " package '" + bundlePath
                                             + "' for reading after checking MD5");
        if (sum.isEmpty() || checksum.toUpper() != sum)
            return CApplyResult::failure(CApplyResult::BundleDamaged,
                                         "MD5 sum mismatch for " + kind + " package '"
                                             + bundlePath + "'");
        progress(" --- MD5 check passed");
    }
    progress((removing ? " --- removing update " : " --- applying update ") + id);

    if (!reader.readHeader(head))
        return CApplyResult::failure(CApplyResult::BundleDamaged,
                                     "Corrupt " + kind + " package '" + bundlePath
                                         + "': its header is cut short or damaged; nothing was"
                                           " changed");
    progress(" --- update header read");
    if (removing) {
        const QString moved = placeMovedRelease(head, root, installation, bundlePath);
        if (!moved.isEmpty())
            return CApplyResult::failure(CApplyResult::EntryRefused, moved);
    }
    QString escaping;
    if (findEscapingEntry(head, root, escaping))
        return CApplyResult::failure(CApplyResult::EntryRefused,
                                     "Entry '" + escaping + "' of " + kind + " package '"
                                         + bundlePath + "' lies outside the installation root '"
                                         + root + "'; nothing was changed");

    // A bundle cut short (an interrupted download) is refused while the tree
    // is still as it was, and so is one that would unpack to more than it is
    // said to hold.
    qint64 missing = 0;
    qint64 unpacked = 0;
    if (!reader.checkBlocks(head.copy.size() + head.replace.size(), missing, unpacked)) {
        const QString entry = missing < head.copy.size() ? head.copy[missing]
                                                         : head.replace[missing - head.copy.size()];
        return CApplyResult::failure(CApplyResult::BundleDamaged,
                                     "Data for '" + entry + "' missing in " + kind + " package '"
                                         + bundlePath + "'; nothing was changed");
    }
    if (maxUnpacked >= 0 && unpacked > maxUnpacked)
        return CApplyResult::failure(CApplyResult::BundleDamaged,
                                     "The files of " + kind + " package '" + bundlePath
                                         + "' unpack to " + QString::number(unpacked)
                                         + " bytes, more than the " + QString::number(maxUnpacked)
                                         + " announced; nothing was changed");
    return CApplyResult();
}

void CBundleApplier::printHeldProgress()
{
    for (const QString &text : std::as_const(heldProgress))
        series.printMessage(text, toStdout);
    heldProgress.clear();
}

QString CBundleApplier::bundleSum()
{
    if (sum.isEmpty() && file.isOpen() && file.seek(0))
        sum = md5Hex(&file);
    return sum;
}

CApplyResult CBundleApplier::makeChanges()
{
    refused = false;
    scanExclusions(head.backup);
    QStringList removed;
    for (const QString &entry : std::as_const(head.remove))
        removed << plainName(entry);
    QString err = removePaths(QDir(root).absolutePath(), removed);
    if (err.isEmpty())
        err = writeBlocks(head.copy, false);
    if (err.isEmpty())
        err = writeBlocks(head.replace, true);
    file.close();
    if (err.isEmpty())
        err = applyLinks();
    // Permissions are set also after a file could not be written, though
    // never once an entry was refused.
    if (!refused) {
        const QString permissionsErr = applyPermissions();
        if (err.isEmpty())
            err = permissionsErr;
    }
    if (err.isEmpty())
        return CApplyResult();
    return CApplyResult::failure(refused ? CApplyResult::EntryRefused : CApplyResult::Failed, err);
}

void CBundleApplier::removeLeftovers()
{
    removeAsideFiles(root, head, {unpackingPrefix, linkingPrefix});
}

void removeAsideFiles(const QString &root, const CBundleHeader &header,
                      const QStringList &prefixes)
{
    const QDir rootDir(root);
    QSet<QString> dirs;
    QStringList names;
    for (const QStringList &list : {header.copy, header.replace, header.linkNames})
        for (const QString &entry : list)
            names << CBundleEntry(entry).name;
    for (const QString &entry : header.remove)
        names << plainName(entry);
    for (const QString &name : std::as_const(names))
        dirs.insert(QFileInfo(QDir::cleanPath(rootDir.absoluteFilePath(name))).path());
    QStringList patterns;
    for (const QString &prefix : prefixes)
        patterns << prefix + "*";
    for (const QString &dir : dirs) {
        if (!root.isEmpty() && !placeInside(root, dir + "/x"))
            continue;
        const QStringList aside =
            QDir(dir).entryList(patterns, QDir::Files | QDir::System | QDir::Hidden);
        for (const QString &name : aside)
            QFile::remove(dir + "/" + name);
    }
}

CApplyResult CBundleApplier::apply(const QString &id, const QString &checksum,
                                   const QString &fromDir, const QString &clientRoot,
                                   CSeriesData *restoreData, const QString &restoreDir,
                                   bool removing)
{
    CApplyResult result = openBundle(id, checksum, fromDir, clientRoot, removing);
    if (!result.ok())
        return result;
    if (restoreData) {
        series.printMessage(" --- creating restore package, please wait ...", toStdout);
        // The restore bundle takes the id the bundle was asked for by.
        CBundleHeader undone = head;
        undone.id = id;
        const QString err =
            CRestoreBundleMaker(*restoreData, toStdout).make(restoreDir, root, undone, true);
        if (!err.isEmpty())
            return CApplyResult::failure(CApplyResult::Failed, err);
        series.printMessage(" --- done", toStdout);
    }
    return makeChanges();
}
