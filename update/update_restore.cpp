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
        const QString replaced = replacedPlace(pathOf(part), update.remove);
        if (!replaced.isEmpty()) {
            // The update turns a file, a link or a folder into another kind:
            // the new one goes whole, and what the removal saved comes back.
            const QString name = escapeName(placeOf(replaced));
            if (!restore.header.remove.contains(name))
                restore.header.remove << name;
        } else if (present(part)) {
            save(part);
        } else {
            restore.header.remove << escapeName(placeOf(pathOf(part)));
        }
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

QString CRestoreBundleMaker::placeOf(const QString &path) const
{
    const QString clean = QDir::cleanPath(path);
    for (const QString &base : {QDir::cleanPath(clientRoot), QFileInfo(clientRoot).canonicalFilePath()}) {
        const QString prefix = base == "/" ? base : base + "/";
        if (!base.isEmpty() && clean.startsWith(prefix) && clean.size() > prefix.size())
            return clean.mid(prefix.size());
    }
    return clean;
}

QString CRestoreBundleMaker::targetOf(const QFileInfo &link) const
{
    const QString text = linkText(link.absoluteFilePath());
    if (text.isEmpty())
        return link.symLinkTarget();
    if (QDir::isAbsolutePath(text) && !QDir::isAbsolutePath(placeOf(text))) {
        // A target inside, written relative to the link's folder, holds
        // wherever the release is moved; one outside stays as it was.
        const QString linkDir = clientRoot + placeOf(link.absolutePath());
        return QDir(linkDir).relativeFilePath(clientRoot + placeOf(text));
    }
    return text;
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

QString CRestoreBundleMaker::replacedPlace(const QString &path, const QStringList &remove) const
{
    const QString clean = QDir::cleanPath(path);
    for (const QString &entry : remove) {
        if (entry.isEmpty())
            continue;
        const QString gone = QDir::cleanPath(pathOf(plainName(entry)));
        const QFileInfo info(gone);
        const bool folder = info.isDir() && !info.isSymLink();
        if (present(plainName(entry))
            && (clean == gone || (!folder && clean.startsWith(gone + "/"))))
            return gone;
    }
    return QString();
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
        saveDir(placeOf(info.absoluteFilePath()), info.absoluteFilePath());
        savePerms(info);
    } else if (info.isFile()) {
        saveFile(escapeName(placeOf(info.absoluteFilePath())) + restores.permissions_line(info),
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
    const QString name = escapeName(placeOf(info.absoluteFilePath()));
    if (restore.header.linkNames.contains(name))
        return;
    restore.header.linkNames << name;
    restore.header.linkTargets << targetOf(info);
}

void CRestoreBundleMaker::savePerms(const QFileInfo &info)
{
    restore.header.permissions << escapeName(placeOf(info.absoluteFilePath()))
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
            restore.header.permissions << escapeName(placeOf(fi.absoluteFilePath()))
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
            restore.header.remove << escapeName(placeOf(info.filePath()));
            save(part);
        } else if (!info.exists() || removedByUpdate(info.filePath(), remove)) {
            // Nothing there, or a directory that the update removes (saved
            // above with the removals): the link goes again on restore.
            restore.header.remove << escapeName(placeOf(info.filePath()));
        }
        // A directory that stays cannot be replaced by the link, so there is
        // nothing to undo, and nothing below it may be removed.
    }
}

namespace {

// The roots under which entry could name a place in the installation's
// folder: every absolute path before a component that is the folder's name
// and ends the place (at "/", at the code's ":" or at the end).
QSet<QString> earlierRoots(const QString &entry, const QString &installation)
{
    QSet<QString> roots;
    const QString marker = "/" + escapeName(installation);
    for (qsizetype at = entry.indexOf(marker); at >= 0; at = entry.indexOf(marker, at + 1)) {
        const qsizetype end = at + marker.size();
        if (end == entry.size() || entry[end] == '/' || entry[end] == ':')
            roots.insert(entry.left(at + 1));
    }
    return roots;
}

} // namespace

QString placeMovedRelease(CBundleHeader &header, const QString &clientRoot,
                          const QString &installation, const QString &path)
{
    if (installation.isEmpty())
        return QString();
    // Entries hold names escaped; link targets are plain paths.
    const QString plainRoot = withoutTrailingSlash(QDir::cleanPath(clientRoot)) + "/";
    const QString root = escapeName(plainRoot);
    QStringList *const lists[] = {&header.remove, &header.backup, &header.permissions,
                                  &header.linkNames, &header.copy, &header.replace};
    QSet<QString> common;
    QString outside;
    for (const QStringList *list : lists) {
        for (const QString &entry : *list) {
            if (!QDir::isAbsolutePath(entry) || entry.startsWith(root))
                continue;
            const QSet<QString> roots = earlierRoots(entry, installation);
            // Not a place of the installation's folder at all: no move
            // explains it, and the applier refuses it as it is.
            if (roots.isEmpty())
                return QString();
            common = outside.isEmpty() ? roots : common.intersect(roots);
            if (outside.isEmpty())
                outside = entry;
        }
    }
    if (outside.isEmpty())
        return QString();
    common.remove(root);
    if (common.size() != 1)
        return "Restore package '" + path + "' names '" + outside
               + "', a place outside this installation: it was made before the installation was"
                 " moved or copied here from another folder, which cannot be told from it. To"
                 " remove the update, put the installation back in the folder it was installed in"
                 " and remove the update there; nothing was changed";
    const QString earlier = *common.constBegin();
    auto moved = [](const QString &text, const QString &folder) {
        return text.startsWith(folder)
               && (text.size() == folder.size() || text[folder.size()] == '/'
                   || text[folder.size()] == ':');
    };
    for (QStringList *list : lists) {
        for (QString &entry : *list) {
            if (moved(entry, earlier + escapeName(installation)))
                entry = entry.mid(earlier.size());
        }
    }
    const QString plainEarlier = plainName(earlier);
    for (QString &target : header.linkTargets) {
        if (moved(target, plainEarlier + installation))
            target = plainRoot + target.mid(plainEarlier.size());
    }
    return QString();
}
