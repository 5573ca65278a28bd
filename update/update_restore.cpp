#include "update_restore.h"

#include <QCoreApplication>
#include <QDir>

#include "update_bundlewriter.h"
#include "update_files.h"
#include "update_seriesdata.h"

CRestoreBundleMaker::CRestoreBundleMaker(CSeriesData &restores, bool verbose)
    : restores(restores), verbose(verbose)
{
}

QString CRestoreBundleMaker::make(const QString &restoreDir, const QString &root,
                                  const CBundleHeader &update, bool force)
{
    CUpdateDescription description;
    const QString err = describe(root, update, description);
    if (!err.isEmpty())
        return err;
    QCoreApplication::processEvents();
    return writer().addUpdate(restoreDir, description, force);
}

QString CRestoreBundleMaker::makeAt(const QString &path, const QString &root,
                                    const CBundleHeader &update, CUpdateDescription &description,
                                    CWrittenBundle &written)
{
    const QString err = describe(root, update, description);
    return err.isEmpty() ? writer().writeMeasured(path, description, written) : err;
}

CBundleWriter CRestoreBundleMaker::writer() const
{
    CBundleWriter writer(restores, verbose);
    // A restore bundle holds copies of files that may be private to their
    // owners.
    writer.setOwnerOnly(true);
    writer.setLiteralSources(true);
    return writer;
}

QString CRestoreBundleMaker::describe(const QString &root, const CBundleHeader &update,
                                      CUpdateDescription &description)
{
    clientRoot = root;
    restore = CUpdateDescription();
    listed.clear();
    savedDirs.clear();
    error.clear();
    restore.header.id = update.id;
    restore.header.date = update.date;
    restore.header.description = update.description;
    restore.header.commands = update.commands;
    restore.header.message = update.message;

    for (const QString &entry : update.permissions) {
        if (skipped(entry))
            continue;
        const QString part = CBundleEntry(entry).name;
        if (!reachable(part))
            continue;
        const QString place = modePlace(part, update);
        if (!place.isEmpty() && reachable(part, place))
            savePerms(QFileInfo(place));
    }
    for (const QString &entry : update.remove + update.backup) {
        if (skipped(entry))
            continue;
        const QString part = plainName(entry);
        if (reachable(part) && present(part))
            save(part);
    }
    for (const QString &entry : update.copy) {
        if (skipped(entry))
            continue;
        const QString part = CBundleEntry(entry).name;
        if (!reachable(part))
            continue;
        if (present(part))
            save(part);
        else
            restore.header.remove << escapeName(part);
    }
    for (const QString &entry : update.replace) {
        if (skipped(entry))
            continue;
        const QString part = CBundleEntry(entry).name;
        if (reachable(part) && QFileInfo::exists(pathOf(part)))
            save(part);
    }
    saveLinkPlaces(update.linkNames, update.remove);
    description = restore;
    return error;
}

bool CRestoreBundleMaker::entriesIn(const QString &dir, QFileInfoList &entries)
{
    // A folder left out would be lost to the restore, or never removed.
    const QString err = entriesOf(dir, entries);
    if (!err.isEmpty() && error.isEmpty())
        error = "Cannot save '" + dir + "' for the restore package of update "
                + restore.header.id + ": " + err;
    return err.isEmpty();
}

bool CRestoreBundleMaker::reachable(const QString &part, const QString &place)
{
    if (placeInside(clientRoot, place.isEmpty() ? pathOf(part) : place))
        return true;
    if (error.isEmpty())
        error = "Cannot save '" + part + "' for the restore package of update " + restore.header.id
                + ": it lies outside the installation root '" + clientRoot + "' through a link";
    return false;
}

QString CRestoreBundleMaker::modePlace(const QString &part, const CBundleHeader &update) const
{
    const QString path = pathOf(part);
    // The update's own links are made before its modes are set.
    for (int i = 0; i < update.linkNames.size(); ++i) {
        const QString name = QDir::cleanPath(pathOf(CBundleEntry(update.linkNames[i]).name));
        if (name == QDir::cleanPath(path)) {
            const QString target = QDir(QFileInfo(name).path()).filePath(update.linkTargets.value(i));
            return QFileInfo(target).canonicalFilePath();
        }
    }
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    return info.isSymLink() ? info.canonicalFilePath() : path;
}

bool CRestoreBundleMaker::skipped(const QString &entry) const
{
    return entry.isEmpty() || entry == ":" || !restores.isAllowed(entry) || !error.isEmpty();
}

QString CRestoreBundleMaker::pathOf(const QString &part) const
{
    // A trailing "/" must not make a link to a directory look like the
    // directory it points to.
    return withoutTrailingSlash(QDir::isAbsolutePath(part) ? part : clientRoot + part);
}

bool CRestoreBundleMaker::present(const QString &part) const
{
    // A broken link counts: the update removes or overwrites it, and undoing
    // the update must bring it back.
    const QFileInfo info(pathOf(part));
    return info.exists() || info.isSymLink();
}

bool CRestoreBundleMaker::removedByUpdate(const QString &path, const QStringList &remove) const
{
    const QString clean = QDir::cleanPath(path);
    for (const QString &entry : remove) {
        if (entry.isEmpty())
            continue;
        const QString gone = QDir::cleanPath(pathOf(plainName(entry)));
        if (clean == gone || clean.startsWith(gone + "/"))
            return true;
    }
    return false;
}

void CRestoreBundleMaker::save(const QString &part)
{
    const QFileInfo info(pathOf(part));
    if (info.isSymLink()) {
        saveLink(info);
    } else if (info.isDir() && !savedDirs.contains(info.absoluteFilePath())) {
        // The restore makes its directories anew; their modes come back as
        // permissions.
        savedDirs.insert(info.absoluteFilePath());
        saveDir(withoutTrailingSlash(part), info.absoluteFilePath());
        savePerms(info);
    } else if (info.isFile()) {
        saveFile(escapeName(withoutTrailingSlash(part)) + restores.permissions_line(info),
                 info.absoluteFilePath());
    }
}

// A directory is saved file by file, each file with its own code (one code
// for the whole directory would, on restore, make data files executable and
// private files readable to all). Links below it are saved as links: packed
// by content they would come back as copies, a broken one would stop the
// update, and one to a large tree would copy all of it. Other special files
// (pipes, sockets, devices) are not saved; reading a pipe would never end.
void CRestoreBundleMaker::saveDir(const QString &part, const QString &dir)
{
    QFileInfoList entries;
    if (!entriesIn(dir, entries))
        return;
    for (const QFileInfo &fi : std::as_const(entries)) {
        const QString rel = part + "/" + fi.fileName();
        if (fi.isSymLink()) {
            saveLink(fi);
        } else if (fi.isDir()) {
            saveDir(rel, fi.absoluteFilePath());
        } else if (fi.isFile()) {
            const QString entry = escapeName(rel) + restores.permissions_line(fi);
            saveFile(entry, fi.absoluteFilePath());
            restores.printMessage("   ... added '" + entry + "'", verbose);
        }
    }
}

void CRestoreBundleMaker::saveFile(const QString &entry, const QString &source)
{
    if (listed.contains(entry))
        return;
    listed.insert(entry);
    restore.header.copy << entry;
    restore.copySrc << source;
}

void CRestoreBundleMaker::saveLink(const QFileInfo &info)
{
    const QString name = escapeName(info.absoluteFilePath());
    if (restore.header.linkNames.contains(name))
        return;
    restore.header.linkNames << name;
    restore.header.linkTargets << info.symLinkTarget();
}

void CRestoreBundleMaker::savePerms(const QFileInfo &info)
{
    restore.header.permissions << escapeName(info.absoluteFilePath())
                                      + restores.permissions_line(info);
    if (info.isDir())
        savePermsBelow(info.absoluteFilePath(), info.permissions());
}

// A PERMISSIONS entry on a directory gives its one code to everything below
// it. The directory's own code alone would, on restore, hand that code to
// every file below; so each entry below whose mode differs from what the
// entries before it give it follows, parents before children.
void CRestoreBundleMaker::savePermsBelow(const QString &dir, QFile::Permissions given)
{
    QFileInfoList entries;
    if (!entriesIn(dir, entries))
        return;
    for (const QFileInfo &fi : std::as_const(entries)) {
        if (fi.isSymLink())
            continue;
        if (fi.permissions() != given)
            restore.header.permissions << escapeName(fi.absoluteFilePath())
                                              + restores.permissions_line(fi);
        if (fi.isDir())
            savePermsBelow(fi.absoluteFilePath(), fi.permissions());
    }
}

void CRestoreBundleMaker::saveLinkPlaces(const QStringList &linkNames, const QStringList &remove)
{
    for (const QString &entry : linkNames) {
        if (skipped(entry))
            continue;
        const QString part = CBundleEntry(entry).name;
        if (!reachable(part))
            continue;
        const QFileInfo info(pathOf(part));
        if (info.isSymLink()) {
            save(part);
        } else if (info.isFile()) {
            // The link replaces the file: keep the file to put it back.
            restore.header.remove << escapeName(part);
            save(part);
        } else if (!info.exists() || removedByUpdate(info.filePath(), remove)) {
            // Nothing there, or a directory that the update removes (saved
            // above with the removals): the link goes again on restore.
            restore.header.remove << escapeName(part);
        }
        // A directory that stays cannot be replaced by the link, so there is
        // nothing to undo, and nothing below it may be removed.
    }
}
