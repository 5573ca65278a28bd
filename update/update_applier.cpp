#include "update_applier.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_files.h"
#include "update_restore.h"
#include "update_seriesdata.h"

namespace {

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
    // An entry names a path by its text before the first ":" (how restore
    // bundles save it), by its first non-empty part (how COPY, REPLACE and
    // PERMISSIONS apply it) or by its whole text (how REMOVE and the BACKUP
    // conditions use it): all must lie inside.
    auto escapes = [&](const QString &e) {
        const QStringList parts = e.split(':', Qt::SkipEmptyParts);
        return !insideRoot(root, e.section(':', 0, 0))
               || !insideRoot(root, parts.isEmpty() ? QString() : parts.first())
               || !insideRoot(root, e);
    };
    auto scan = [&](const QStringList &list, bool skipBlank, bool skipSeparators) {
        for (const QString &e : list) {
            if ((skipBlank && e.isEmpty()) || (skipSeparators && e == ":"))
                continue;
            if (escapes(e)) {
                entry = e;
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
    : series(series), toStdout(toStdout)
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
    const QString &code = parts[1];
    if (code.startsWith("exe", Qt::CaseInsensitive)) {
        perms = series.exePerms;
        return true;
    }
    if (code.startsWith("dat", Qt::CaseInsensitive)) {
        perms = series.datPerms;
        return true;
    }
    bool ok = false;
    const uint value = code.toUInt(&ok, 16);
    if (!ok || value > 0xFFFF) {
        series.printMessage(" *** permissions format error: '" + parts[0] + ":" + code + "'",
                            toStdout);
        return false;
    }
    perms = QFile::Permissions::fromInt(int(value));
    return true;
}

QFile::Permissions CBundleApplier::permissionsFor(const QFile &file, const QString &relPath,
                                                  QDir &root, const QStringList &parts)
{
    QFile::Permissions perms;
    const QFileInfo info(file.fileName());
    if (info.exists()) {
        perms = (info.permissions() & ~QFile::WriteOther) | series.datPerms;
        if (perms & series.exeMask)
            perms = series.exePerms;
    } else {
        const int slash = relPath.lastIndexOf('/');
        const QString dirPart = slash > 0 ? relPath.left(slash) : QString();
        if (!dirPart.isEmpty())
            root.mkpath(dirPart);
        perms = dirPart.contains("/bin/") ? series.exePerms : series.datPerms;
    }
    if (parts.size() > 1)
        codedPermissions(parts, perms);
    return perms;
}

void CBundleApplier::removePaths(const QString &base, const QStringList &paths)
{
    for (const QString &entry : paths) {
        if (entry.isEmpty())
            continue;
        const QString path = QDir::isAbsolutePath(entry) ? entry : base + "/" + entry;
        // With a trailing "/" the file system would follow a link to a
        // directory and its target's contents would go instead of the link.
        const QString target = withoutTrailingSlash(path);
        const QFileInfo info(target);
        if (info.isDir() && !info.isSymLink()) {
            removeContents(target);
            if (QDir().rmdir(target))
                series.printMessage("   ... directory '" + path + "' removed", toStdout);
            else
                series.printMessage("   !!! cannot remove directory '" + path + "'", toStdout);
        } else if (QFile::remove(target)) {
            series.printMessage("   ... file '" + path + "' removed", toStdout);
        } else if (series.isAllowedAbs(path)) {
            series.printMessage("   !!! cannot remove file '" + path + "'", toStdout);
        }
    }
}

void CBundleApplier::removeContents(const QString &dir)
{
    const QStringList names = QDir(dir).entryList(everyEntry, QDir::Name | QDir::DirsFirst);
    removePaths(dir, names);
}

void CBundleApplier::scanExclusions(const QStringList &backup, const QString &clientRoot)
{
    const QDir root(clientRoot);
    bool inTargets = false;
    bool allExist = true;
    for (const QString &entry : backup) {
        if (entry == ":") {
            if (inTargets)
                allExist = true;
            inTargets = !inTargets;
        } else if (!inTargets) {
            if (allExist)
                allExist = QFileInfo::exists(root.absoluteFilePath(entry));
        } else if (!allExist) {
            QString target = entry;
            if (target.endsWith('/'))
                target.chop(1);
            series.excludedRel << target;
            series.excludedAbs << root.absoluteFilePath(target);
        }
    }
    if (inTargets)
        series.excludedRel.clear();
}

QString CBundleApplier::writeBlocks(CBundleReader &reader, const QStringList &entries,
                                    bool replacing, const QString &clientRoot,
                                    const QString &bundlePath, const QString &kind)
{
    QDir root(clientRoot);
    for (const QString &entry : entries) {
        // Every block is read, also for entries passed over, so that blocks
        // stay aligned with entries.
        quint32 bytes = 0;
        if (!reader.nextBlock(bytes))
            return "Data for '" + entry + "' missing in " + kind + " package '" + bundlePath
                   + "'";
        const QStringList parts = entry.split(':', Qt::SkipEmptyParts);
        const QString relPath = parts.value(0);
        const QString path = root.absoluteFilePath(relPath);
        if (!series.isAllowed(entry) || (replacing && !QFileInfo::exists(path))) {
            reader.skipBlock(bytes);
            continue;
        }
        QFile file(path);
        const QFile::Permissions perms = permissionsFor(file, relPath, root, parts);
        // Unpacked beside the file and put in its place only when complete:
        // a damaged block must not cost the installation its current
        // version of the file, nor leave a part of the new one looking whole.
        QTemporaryFile unpacked(QFileInfo(path).absolutePath() + "/.unpacking-XXXXXX");
        if (!unpacked.open())
            return "Cannot open file '" + path + "' for writing";
        const bool complete = reader.unpackBlock(bytes, unpacked);
        if (unpacked.error() != QFileDevice::NoError || !unpacked.flush())
            return "Cannot write file '" + path + "' completely";
        if (!complete)
            return "Data for '" + entry + "' in " + kind + " package '" + bundlePath
                   + "' cannot be unpacked";
        const QFileInfo old(path);
        if (old.isSymLink()) {
            // The link goes, its target is none of ours to change.
            QFile::remove(path);
        } else if (old.isFile()) {
            file.setPermissions(QFile::ReadUser | QFile::WriteUser);
            file.remove();
        }
        if (!unpacked.rename(path))
            return "Cannot open file '" + path + "' for writing";
        unpacked.setAutoRemove(false);
        file.setPermissions(perms);
        series.printMessage("   ... file '" + path + series.permissions_line(perms) + "' written",
                            toStdout);
    }
    return QString();
}

void CBundleApplier::applyLinks(const CBundleHeader &header, const QString &clientRoot)
{
    const QDir root(clientRoot);
    for (int i = 0; i < header.linkNames.size(); ++i) {
        const QString &name = header.linkNames[i];
        if (!series.isAllowed(name))
            continue;
        const QString path = root.absoluteFilePath(name.section(':', 0, 0));
        const QString linkDir = QFileInfo(path).absolutePath();
        QDir().mkpath(linkDir);
        QFile::remove(path);
        QString target = header.linkTargets.value(i);
        if (QDir::isAbsolutePath(target))
            target = QDir(linkDir).relativeFilePath(target);
        if (!target.isEmpty() && QFile::link(target, path))
            series.printMessage("    ... link '" + path + "' to '" + target + "' created",
                                toStdout);
        else
            series.printMessage(" Cannot create link '" + path + "' to '" + target + "'",
                                toStdout);
    }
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

void CBundleApplier::applyPermissions(const QStringList &entries, const QString &clientRoot)
{
    const QDir root(clientRoot);
    for (const QString &entry : entries) {
        if (!series.isAllowed(entry) || !entry.contains(':'))
            continue;
        const QStringList parts = entry.split(':', Qt::SkipEmptyParts);
        if (parts.size() < 2)
            continue;
        const QString path = root.absoluteFilePath(parts[0]);
        if (!QFileInfo::exists(path))
            continue;
        QFile::Permissions perms;
        if (codedPermissions(parts, perms))
            setTreePermissions(path, perms);
    }
}

CApplyResult CBundleApplier::apply(const QString &id, const QString &checksum,
                                   const QString &fromDir, const QString &clientRoot,
                                   CSeriesData *restoreData, const QString &restoreDir,
                                   bool removing)
{
    const QString kind = removing ? "restore" : "update";
    const QString path = QDir(fromDir).filePath(id + series.bundleExt);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return CApplyResult::failure(CApplyResult::BundleMissing,
                                     "Cannot open " + kind + " package '" + path
                                         + "' for reading (wrong update id?)");
    if (checksum.isEmpty()) {
        series.printMessage(" --- MD5 check not performed", toStdout);
    } else {
        const QString actual = md5Hex(&file);
        file.close();
        if (!file.open(QIODevice::ReadOnly))
            return CApplyResult::failure(CApplyResult::BundleMissing,
                                         "Cannot open " + kind + " package '" + path
                                             + "' for reading after checking MD5");
        if (actual.isEmpty() || checksum.toUpper() != actual)
            return CApplyResult::failure(CApplyResult::BundleDamaged,
                                         "MD5 sum mismatch for " + kind + " package '" + path
                                             + "'");
        series.printMessage(" --- MD5 check passed", toStdout);
    }
    series.printMessage((removing ? " --- removing update " : " --- applying update ") + id,
                        toStdout);

    CBundleHeader header;
    CBundleReader reader(&file);
    if (!reader.readHeader(header))
        return CApplyResult::failure(CApplyResult::BundleDamaged,
                                     "Corrupt " + kind + " package '" + path
                                         + "': its header is cut short or damaged; nothing was"
                                           " changed");
    series.printMessage(" --- update header read", toStdout);
    // Checked as a whole before the restore bundle is made or anything changes.
    QString escaping;
    if (findEscapingEntry(header, clientRoot, escaping))
        return CApplyResult::failure(CApplyResult::EntryRefused,
                                     "Entry '" + escaping + "' of " + kind + " package '" + path
                                         + "' lies outside the installation root '" + clientRoot
                                         + "'; nothing was changed");

    // A bundle cut short (an interrupted download) is refused while the tree
    // is still as it was.
    qint64 missing = 0;
    if (!reader.checkBlocks(header.copy.size() + header.replace.size(), missing)) {
        const QString entry = missing < header.copy.size()
                                  ? header.copy[missing]
                                  : header.replace[missing - header.copy.size()];
        return CApplyResult::failure(CApplyResult::BundleDamaged,
                                     "Data for '" + entry + "' missing in " + kind + " package '"
                                         + path + "'; nothing was changed");
    }

    scanExclusions(header.backup, clientRoot);

    if (restoreData) {
        series.printMessage(" --- creating restore package, please wait ...", toStdout);
        // The restore bundle takes the id the bundle was asked for by.
        CBundleHeader undone = header;
        undone.id = id;
        const QString err =
            CRestoreBundleMaker(*restoreData, toStdout).make(restoreDir, clientRoot, undone, true);
        if (!err.isEmpty())
            return CApplyResult::failure(CApplyResult::Failed, err);
        series.printMessage(" --- done", toStdout);
    }

    removePaths(QDir(clientRoot).absolutePath(), header.remove);
    QString err = writeBlocks(reader, header.copy, false, clientRoot, path, kind);
    if (err.isEmpty())
        err = writeBlocks(reader, header.replace, true, clientRoot, path, kind);
    file.close();
    if (err.isEmpty())
        applyLinks(header, clientRoot);
    applyPermissions(header.permissions, clientRoot);
    return err.isEmpty() ? CApplyResult() : CApplyResult::failure(CApplyResult::Failed, err);
}
