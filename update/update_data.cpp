#include "update_data.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QSaveFile>
#include <QSet>
#include <QTextEdit>

#include <cstdio>
#include <functional>

#include "qtx_xmlutils.h"
#include "update_bundle.h"
#include "update_files.h"

CUpdateData::CUpdateData(QObject *parent)
    : QObject(parent), version("v1.02"), xmlName("updates.xml"), bundleExt(".pck"),
      display(nullptr), exePerms(QFile::Permissions::fromInt(0x7775)),
      datPerms(QFile::Permissions::fromInt(0x6664)), exeMask(QFile::Permissions::fromInt(0x1111)),
      procDone(false)
{
}

CUpdateData::~CUpdateData()
{
    clear();
}

void CUpdateData::clear()
{
    qDeleteAll(items);
    items.clear();
}

void CUpdateData::Copy(CUpdateData *other)
{
    clear();
    version = other->version;
    xmlName = other->xmlName;
    bundleExt = other->bundleExt;
    for (CUpdateItem *from : other->items) {
        auto *item = new CUpdateItem;
        item->Copy(from);
        items.append(item);
    }
}

CUpdateItem *CUpdateData::findUpdate(QString id)
{
    for (CUpdateItem *item : items)
        if (item->id == id)
            return item;
    return nullptr;
}

int CUpdateData::n_updates()
{
    return int(items.size());
}

void CUpdateData::setDisplay(QTextEdit *d)
{
    display = d;
}

void CUpdateData::printMessage(QString text, bool toStdout)
{
    if (toStdout)
        printConsoleLine(text);
    if (display) {
        display->append(text);
        QCoreApplication::processEvents();
    }
}

QString CUpdateData::getUpdates(QString text)
{
    if (text.isEmpty()) {
        clear();
        return QString();
    }
    QDomDocument doc;
    if (!doc.setContent(text, false))
        return "Wrong XML format";
    return processXML(doc);
}

QString CUpdateData::readUpdates(QString path, bool allowMissing)
{
    QDomDocument doc;
    switch (qtx::readXMLFile(path, doc)) {
    case 0:
        return processXML(doc);
    case 1:
        if (allowMissing) {
            clear();
            return QString();
        }
        return "Cannot open file\n     " + path
               + "\n     to read. For first update in series, use '-f' option.";
    case 2:
        return "Wrong XML format";
    default:
        return "Unrecognized return code from XML file read.";
    }
}

QString CUpdateData::processXML(const QDomDocument &doc)
{
    clear();
    const QDomElement root = doc.documentElement();
    if (root.tagName() == "updates") {
        bool versionOk = true;
        version = qtx::readXMLString(root, "version", version, versionOk);
    }
    const QDomNodeList nodes = doc.elementsByTagName("update");
    bool ok = true;
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomNode node = nodes.at(i);
        auto *item = new CUpdateItem;
        bool optional = true;
        item->id = qtx::readXMLString(node, "id", QString(), ok);
        item->onhold = qtx::readXMLBoolean(node, "onhold", false, optional);
        item->blocking = qtx::readXMLBoolean(node, "blocking", false, optional);
        item->date = qtx::readXMLString(node, "date", QString(), ok);
        item->description = qtx::readXMLString(node, "description", QString(), ok);
        item->message = qtx::readXMLString(node, "message", QString(), optional);
        item->checksum = qtx::readXMLString(node, "checksum", QString(), optional);
        item->size = qtx::readXMLInteger(node, "size", 0, ok);
        item->fullsize = qtx::readXMLInteger(node, "fullsize", 0, ok);
        item->rchecksum = qtx::readXMLString(node, "rchecksum", QString(), optional);
        item->rsize = qtx::readXMLInteger(node, "rsize", 0, optional);
        item->rfullsize = qtx::readXMLInteger(node, "rfullsize", 0, optional);
        QString err;
        if (!ok)
            err = "Corrupt XML";
        else if (item->id.isEmpty())
            err = "Empty update ID";
        else if (item->date.isEmpty())
            err = "Empty update date";
        if (!err.isEmpty()) {
            delete item;
            return err;
        }
        items.append(item);
    }
    return QString();
}

QString CUpdateData::getXML()
{
    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, "updates");
    qtx::addXMLString(doc, root, "version", version);
    for (CUpdateItem *item : items) {
        QDomElement e = qtx::addXMLElement(doc, root, "update");
        qtx::addXMLString(doc, e, "id", item->id);
        qtx::addXMLBoolean(doc, e, "onhold", item->onhold);
        qtx::addXMLBoolean(doc, e, "blocking", item->blocking);
        qtx::addXMLString(doc, e, "date", item->date);
        qtx::addXMLString(doc, e, "description", item->description);
        qtx::addXMLString(doc, e, "message", item->message);
        qtx::addXMLString(doc, e, "checksum", item->checksum);
        qtx::addXMLInteger(doc, e, "size", item->size);
        qtx::addXMLInteger(doc, e, "fullsize", item->fullsize);
        qtx::addXMLString(doc, e, "rchecksum", item->rchecksum);
        qtx::addXMLInteger(doc, e, "rsize", item->rsize);
        qtx::addXMLInteger(doc, e, "rfullsize", item->rfullsize);
    }
    return doc.toString(1);
}

QString CUpdateData::writeUpdates(QString path)
{
    // UTF-8, which the reader takes without a declaration: every letter comes
    // back as written, and ASCII files are the same bytes as ever.
    return saveWholeFile(path, getXML().toUtf8(), "Cannot open file to write");
}

QString CUpdateData::initUpdateDir(QString newVersion, QString dir, bool verbose)
{
    clear();
    version = newVersion;
    if (!QDir().mkpath(dir))
        return "Cannot create directory '" + dir + "'";
    if (verbose)
        printConsoleLine(" --- created update directory '" + QDir(dir).absolutePath() + "'");
    return writeUpdates(QDir(dir).filePath(xmlName));
}

void CUpdateData::process_finished(int, QProcess::ExitStatus)
{
    procDone = true;
}

void CUpdateData::printProcMessage(QString msg)
{
    printConsoleLine(msg);
}

// ---------------------------------------------------------------- writing bundles

QString getSrcFileName(QString &path, QString src)
{
    path = src.replace('\\', '/');
    if (!path.startsWith('$'))
        return QString();
    const QStringList parts = path.split('/');
    const QByteArray name = parts.first().mid(1).toLocal8Bit();
    if (!qEnvironmentVariableIsSet(name.constData()))
        return "Environmental variable " + parts.first() + " not found";
    path = qEnvironmentVariable(name.constData()).replace('\\', '/');
    for (int i = 1; i < parts.size(); ++i)
        path += "/" + parts[i];
    return QString();
}

QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose)
{
    QByteArray contents;
    if (!readWholeFile(path, contents))
        return "Cannot open source file " + path + " for reading";
    fullsize += quint32(contents.size());
    if (!writeDataBlock(out, contents))
        return "Cannot pack source file " + path;
    if (verbose)
        printConsoleLine("   ... file '" + path + "' packed up");
    return QString();
}

QString CUpdateData::permissions_line(QFile::Permissions perms)
{
    if (perms == exePerms)
        return ":exe";
    if (perms == datPerms)
        return ":dat";
    return ":" + QString::number(perms.toInt(), 16);
}

QString CUpdateData::permissions_line(const QFileInfo &info)
{
    return permissions_line(info.permissions());
}

void CUpdateData::makeFileList(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                               QStringList &outDst, bool verbose, QString &err)
{
    for (int i = 0; i < dst.size() && err.isEmpty(); ++i) {
        QString path;
        err = getSrcFileName(path, src.value(i));
        if (!err.isEmpty())
            return;
        if (!QFileInfo(path).isDir()) {
            outSrc << src.value(i);
            outDst << dst[i];
            continue;
        }
        const QStringList parts = dst[i].split(':');
        QString prefix = parts.first();
        if (!prefix.endsWith('/'))
            prefix += '/';
        if (prefix == "/")
            prefix.clear();
        const QDir base(path);
        const QStringList files = filesBelow(path, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &rel : files) {
            const QString file = base.filePath(rel);
            const QString code =
                parts.size() < 2 ? permissions_line(QFileInfo(file)) : ":" + parts[1];
            const QString entry = prefix + rel + code;
            outSrc << file;
            outDst << entry;
            printMessage("   ... added '" + entry + "'", verbose);
        }
    }
}

void CUpdateData::packFiles(const QStringList &files, quint32 &fullsize, QDataStream &out,
                            bool verbose, QString &err)
{
    for (const QString &entry : files) {
        if (!err.isEmpty())
            return;
        QCoreApplication::processEvents();
        QString path;
        err = getSrcFileName(path, entry);
        if (!err.isEmpty())
            return;
        if (QFileInfo(path).isDir()) {
            for (const QString &rel : filesBelow(path, QDir::Files)) {
                err = packFile(QDir(path).filePath(rel), out, fullsize, verbose);
                if (!err.isEmpty())
                    return;
            }
        } else {
            err = packFile(path, out, fullsize, verbose);
        }
    }
}

QString CUpdateData::makeUpdateBundle(QString dir, QString id, bool onhold, bool blocking,
                                      QString date, QString description, QStringList copyDst,
                                      QStringList copySrc, QStringList replaceDst,
                                      QStringList replaceSrc, QStringList remove,
                                      QStringList backup, QStringList permissions,
                                      QStringList linkNames, QStringList linkTargets,
                                      QStringList commands, QString message, bool force,
                                      bool verbose)
{
    QString err;
    CUpdateItem *item = nullptr;
    for (CUpdateItem *existing : items) {
        if (existing->id > id) {
            err = "Non-sequential update id (found in existing range)";
        } else if (existing->id == id) {
            item = existing;
            if (!force)
                err = "Repeat update id (consider running with '-f' option)";
        }
    }
    if (!err.isEmpty())
        return err;
    if (verbose)
        printConsoleLine(" --- making update package");

    const QString path = QDir(dir).filePath(id + bundleExt);
    // Written aside and renamed into place only when complete, so that a
    // failure leaves an earlier bundle of the same id (the one its item in
    // the series describes) as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return "Cannot open file '" + path + "' for writing";
    QDataStream out(&file);
    setBundleStream(out);

    CBundleHeader header;
    header.id = id;
    header.date = date;
    header.description = description;
    header.message = message;
    header.remove = remove;
    header.backup = backup;
    header.permissions = permissions;
    header.linkNames = linkNames;
    header.linkTargets = linkTargets;
    header.commands = commands;
    QStringList copyFiles, replaceFiles;
    makeFileList(copyDst, copySrc, copyFiles, header.copy, verbose, err);
    makeFileList(replaceDst, replaceSrc, replaceFiles, header.replace, verbose, err);
    quint32 fullsize = 0;
    if (err.isEmpty()) {
        writeBundleHeader(out, header);
        if (verbose)
            printConsoleLine(" --- update package header written");
        packFiles(copyFiles, fullsize, out, verbose, err);
        packFiles(replaceFiles, fullsize, out, verbose, err);
    }
    if (err.isEmpty() && (out.status() != QDataStream::Ok || !file.commit()))
        err = "Cannot write file '" + path + "'";
    if (!err.isEmpty())
        file.cancelWriting();
    QCoreApplication::processEvents();
    if (!err.isEmpty())
        return err;

    QFile written(path);
    if (!written.open(QIODevice::ReadOnly))
        return "Cannot open update package file '" + path + "' for reading";
    const QString checksum = md5Hex(&written);
    const qint64 bundleSize = written.size();
    written.close();
    if (checksum.isEmpty())
        return "Cannot open update package file '" + path + "' for reading";

    if (!item) {
        item = new CUpdateItem;
        items.append(item);
    }
    item->id = id;
    item->onhold = onhold;
    item->blocking = blocking;
    item->date = date;
    item->description = description;
    item->message = message;
    item->checksum = checksum;
    item->size = int(bundleSize);
    item->fullsize = int(fullsize);
    item->rchecksum.clear();
    item->rsize = 0;
    item->rfullsize = 0;

    err = writeUpdates(QDir(dir).filePath(xmlName));
    if (err.isEmpty() && verbose)
        printConsoleLine(" --- xml updates file written, total "
                         + QString::number(items.size()) + " updates");
    QCoreApplication::processEvents();
    return err;
}

// ---------------------------------------------------------------- applying bundles

bool CUpdateData::isAllowed(QString &path)
{
    for (const QString &excluded : excludedRel)
        if (path.startsWith(excluded))
            return false;
    return true;
}

bool CUpdateData::isAllowedAbs(QString &path)
{
    for (const QString &excluded : excludedAbs)
        if (path.startsWith(excluded))
            return false;
    return true;
}

bool CUpdateData::codedPermissions(const QStringList &parts, QFile::Permissions &perms,
                                   bool toStdout)
{
    const QString &code = parts[1];
    if (code.startsWith("exe", Qt::CaseInsensitive)) {
        perms = exePerms;
        return true;
    }
    if (code.startsWith("dat", Qt::CaseInsensitive)) {
        perms = datPerms;
        return true;
    }
    bool ok = false;
    const uint value = code.toUInt(&ok, 16);
    if (!ok || value > 0xFFFF) {
        printMessage(" *** permissions format error: '" + parts[0] + ":" + code + "'", toStdout);
        return false;
    }
    perms = QFile::Permissions::fromInt(int(value));
    return true;
}

QFile::Permissions CUpdateData::getPermissions(QFile &file, QString &relPath, QDir &root,
                                               QStringList &parts, bool verbose)
{
    QFile::Permissions perms;
    const QFileInfo info(file.fileName());
    if (info.exists()) {
        perms = (info.permissions() & ~QFile::WriteOther) | datPerms;
        if (perms & exeMask)
            perms = exePerms;
    } else {
        const int slash = relPath.lastIndexOf('/');
        const QString dirPart = slash > 0 ? relPath.left(slash) : QString();
        if (!dirPart.isEmpty())
            root.mkpath(dirPart);
        perms = dirPart.contains("/bin/") ? exePerms : datPerms;
    }
    if (parts.size() > 1)
        codedPermissions(parts, perms, verbose);
    return perms;
}

void CUpdateData::removePaths(QString base, QStringList paths, bool verbose)
{
    for (const QString &entry : paths) {
        if (entry.isEmpty())
            continue;
        QString path = QDir::isAbsolutePath(entry) ? entry : base + "/" + entry;
        // With a trailing "/" the file system would follow a link to a
        // directory and its target's contents would go instead of the link.
        const QString target = withoutTrailingSlash(path);
        const QFileInfo info(target);
        if (info.isDir() && !info.isSymLink()) {
            removeContents(target, verbose);
            if (QDir().rmdir(target))
                printMessage("   ... directory '" + path + "' removed", verbose);
            else
                printMessage("   !!! cannot remove directory '" + path + "'", verbose);
        } else if (QFile::remove(target)) {
            printMessage("   ... file '" + path + "' removed", verbose);
        } else if (isAllowedAbs(path)) {
            printMessage("   !!! cannot remove file '" + path + "'", verbose);
        }
    }
}

void CUpdateData::removeContents(QString dir, bool verbose)
{
    const QStringList names = QDir(dir).entryList(everyEntry, QDir::Name | QDir::DirsFirst);
    removePaths(dir, names, verbose);
}

void CUpdateData::scanExclusions(const QStringList &backup, const QString &clientRoot)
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
            excludedRel << target;
            excludedAbs << root.absoluteFilePath(target);
        }
    }
    if (inTargets)
        excludedRel.clear();
}

QString CUpdateData::writeBlocks(CBundleReader &reader, const QStringList &entries,
                                 bool replacing, const QString &clientRoot,
                                 const QString &bundlePath, const QString &kind, bool toStdout)
{
    QDir root(clientRoot);
    QByteArray packed, contents;
    for (const QString &entry : entries) {
        // Every block is read, also for entries passed over, so that blocks
        // stay aligned with entries.
        if (!reader.readBlock(packed))
            return "Data for '" + entry + "' missing in " + kind + " package '" + bundlePath
                   + "'";
        QString allowed = entry;
        if (!isAllowed(allowed))
            continue;
        QStringList parts = entry.split(':', Qt::SkipEmptyParts);
        QString relPath = parts.value(0);
        const QString path = root.absoluteFilePath(relPath);
        if (replacing && !QFileInfo::exists(path))
            continue;
        // Unpacked before the file is touched: a damaged block must not cost
        // the installation its current version of the file.
        if (!unpackDataBlock(packed, contents))
            return "Data for '" + entry + "' in " + kind + " package '" + bundlePath
                   + "' cannot be unpacked";
        QFile file(path);
        const QFile::Permissions perms = getPermissions(file, relPath, root, parts, toStdout);
        const QFileInfo old(path);
        if (old.isSymLink()) {
            // The link goes, its target is none of ours to change.
            QFile::remove(path);
        } else if (old.isFile()) {
            file.setPermissions(QFile::ReadUser | QFile::WriteUser);
            file.remove();
        }
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return "Cannot open file '" + path + "' for writing";
        const bool written = file.write(contents) == contents.size() && file.flush();
        file.close();
        if (!written)
            return "Cannot write file '" + path + "' completely";
        file.setPermissions(perms);
        printMessage("   ... file '" + path + permissions_line(perms) + "' written", toStdout);
    }
    return QString();
}

void CUpdateData::applyLinks(const CBundleHeader &header, const QString &clientRoot,
                             bool toStdout)
{
    const QDir root(clientRoot);
    for (int i = 0; i < header.linkNames.size(); ++i) {
        QString name = header.linkNames[i];
        if (!isAllowed(name))
            continue;
        const QString path = root.absoluteFilePath(name.section(':', 0, 0));
        const QString linkDir = QFileInfo(path).absolutePath();
        QDir().mkpath(linkDir);
        QFile::remove(path);
        QString target = header.linkTargets.value(i);
        if (QDir::isAbsolutePath(target))
            target = QDir(linkDir).relativeFilePath(target);
        if (!target.isEmpty() && QFile::link(target, path))
            printMessage("    ... link '" + path + "' to '" + target + "' created", toStdout);
        else
            printMessage(" Cannot create link '" + path + "' to '" + target + "'", toStdout);
    }
}

void CUpdateData::setTreePermissions(const QString &path, QFile::Permissions perms,
                                     bool toStdout)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        const QFileInfoList entries = QDir(path).entryInfoList(everyEntry, QDir::Name);
        for (const QFileInfo &entry : entries)
            if (!entry.isSymLink())
                setTreePermissions(entry.filePath(), perms, toStdout);
    }
    QFile::setPermissions(path, perms);
    printMessage("   ... permissions set: '" + path + ":" + QString::number(perms.toInt(), 16) + "'",
                 toStdout);
}

void CUpdateData::applyPermissions(const QStringList &entries, const QString &clientRoot,
                                   bool toStdout)
{
    const QDir root(clientRoot);
    for (const QString &entry : entries) {
        QString allowed = entry;
        if (!isAllowed(allowed) || !entry.contains(':'))
            continue;
        const QStringList parts = entry.split(':', Qt::SkipEmptyParts);
        if (parts.size() < 2)
            continue;
        const QString path = root.absoluteFilePath(parts[0]);
        if (!QFileInfo::exists(path))
            continue;
        QFile::Permissions perms;
        if (codedPermissions(parts, perms, toStdout))
            setTreePermissions(path, perms, toStdout);
    }
}

QString CUpdateData::applyUpdate(QString id, QString checksum, QString fromDir, QString clientRoot,
                                 CUpdateData *restoreData, QString restoreDir, bool toStdout,
                                 bool removing)
{
    const QString kind = removing ? "restore" : "update";
    const QString path = QDir(fromDir).filePath(id + bundleExt);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "Cannot open " + kind + " package '" + path + "' for reading (wrong update id?)";
    if (checksum.isEmpty()) {
        printMessage(" --- MD5 check not performed", toStdout);
    } else {
        const QString actual = md5Hex(&file);
        file.close();
        if (!file.open(QIODevice::ReadOnly))
            return "Cannot open " + kind + " package '" + path + "' for reading after checking MD5";
        if (actual.isEmpty() || checksum.toUpper() != actual)
            return "MD5 sum mismatch for " + kind + " package '" + path + "'";
        printMessage(" --- MD5 check passed", toStdout);
    }
    printMessage((removing ? " --- removing update " : " --- applying update ") + id, toStdout);

    CBundleHeader header;
    CBundleReader reader(&file);
    if (!reader.readHeader(header))
        return "Corrupt " + kind + " package '" + path
               + "': its header is cut short or damaged; nothing was changed";
    printMessage(" --- update header read", toStdout);
    // Checked as a whole before the restore bundle is made or anything changes.
    QString escaping;
    if (findEscapingEntry(header, clientRoot, escaping))
        return "Entry '" + escaping + "' of " + kind + " package '" + path
               + "' lies outside the installation root '" + clientRoot
               + "'; nothing was changed";

    // A bundle cut short (an interrupted download) is refused while the tree
    // is still as it was.
    qint64 missing = 0;
    if (!reader.checkBlocks(header.copy.size() + header.replace.size(), missing)) {
        const QString entry = missing < header.copy.size()
                                  ? header.copy[missing]
                                  : header.replace[missing - header.copy.size()];
        return "Data for '" + entry + "' missing in " + kind + " package '" + path
               + "'; nothing was changed";
    }

    scanExclusions(header.backup, clientRoot);

    if (restoreData) {
        printMessage(" --- creating restore package, please wait ...", toStdout);
        const QString err = restoreData->makeRestoreBundle(
            id, restoreDir, clientRoot, header.date, header.description, header.copy,
            header.replace, header.remove, header.backup, header.permissions, header.linkNames,
            header.commands, header.message, true, toStdout);
        if (!err.isEmpty())
            return err;
        printMessage(" --- done", toStdout);
    }

    removePaths(QDir(clientRoot).absolutePath(), header.remove, toStdout);
    QString err = writeBlocks(reader, header.copy, false, clientRoot, path, kind, toStdout);
    if (err.isEmpty())
        err = writeBlocks(reader, header.replace, true, clientRoot, path, kind, toStdout);
    file.close();
    if (err.isEmpty())
        applyLinks(header, clientRoot, toStdout);
    applyPermissions(header.permissions, clientRoot, toStdout);
    return err;
}

QString CUpdateData::removeUpdate(QString id, QString dir, bool verbose)
{
    lastRemovedId.clear();
    QString err;
    for (int i = 0; i < items.size(); ++i) {
        if (items[i]->id != id)
            continue;
        delete items.takeAt(i);
        lastRemovedId = id;
        QFile::remove(QDir(dir).filePath(id + bundleExt));
        err = writeUpdates(QDir(dir).filePath(xmlName));
        if (err.isEmpty() && verbose)
            printConsoleLine(" --- update " + id + " removed");
        break;
    }
    QCoreApplication::processEvents();
    return err;
}

// ---------------------------------------------------------------- restore bundles

QString CUpdateData::makeRestoreBundle(QString id, QString restoreDir, QString clientRoot,
                                       QString date, QString description, QStringList copy,
                                       QStringList replace, QStringList remove,
                                       QStringList backup, QStringList permissions,
                                       QStringList linkNames, QStringList commands,
                                       QString message, bool force, bool verbose)
{
    QStringList copyDst, copySrc, removeList, permList, linkList, targetList;

    auto skipped = [this](const QString &entry) {
        QString text = entry;
        return entry.isEmpty() || entry == ":" || !isAllowed(text);
    };
    // Paths as the applier forms them: relative parts below the client root,
    // absolute ones as they are. A trailing "/" must not make a link to a
    // directory look like the directory it points to.
    auto pathOf = [&](const QString &part) {
        return withoutTrailingSlash(QDir::isAbsolutePath(part) ? part : clientRoot + part);
    };
    // A PERMISSIONS entry on a directory gives its one code to everything
    // below it. The directory's own code alone would, on restore, hand that
    // code to every file below; so each entry below whose mode differs from
    // what the entries before it give it follows, parents before children.
    std::function<void(const QString &, QFile::Permissions)> savePermsBelow =
        [&](const QString &dir, QFile::Permissions given) {
            const QFileInfoList entries = QDir(dir).entryInfoList(everyEntry, QDir::Name);
            for (const QFileInfo &fi : entries) {
                if (fi.isSymLink())
                    continue;
                if (fi.permissions() != given)
                    permList << fi.absoluteFilePath() + permissions_line(fi);
                if (fi.isDir())
                    savePermsBelow(fi.absoluteFilePath(), fi.permissions());
            }
        };
    auto savePerms = [&](const QFileInfo &info) {
        permList << info.absoluteFilePath() + permissions_line(info);
        if (info.isDir())
            savePermsBelow(info.absoluteFilePath(), info.permissions());
    };
    QSet<QString> listed, savedDirs;
    auto saveLink = [&](const QFileInfo &info) {
        if (!linkList.contains(info.absoluteFilePath())) {
            linkList << info.absoluteFilePath();
            targetList << info.symLinkTarget();
        }
    };
    auto saveFile = [&](const QString &entry, const QString &source) {
        if (!listed.contains(entry)) {
            listed.insert(entry);
            copyDst << entry;
            copySrc << source;
        }
    };
    // A directory is saved file by file, each file with its own code (one
    // code for the whole directory would, on restore, make data files
    // executable and private files readable to all). Links below it are
    // saved as links: packed by content they would come back as copies, a
    // broken one would stop the update, and one to a large tree would copy
    // all of it. Other special files (pipes, sockets, devices) are not
    // saved; reading a pipe would never end.
    std::function<void(const QString &, const QString &)> saveDir = [&](const QString &part,
                                                                          const QString &dir) {
        const QFileInfoList entries = QDir(dir).entryInfoList(everyEntry, QDir::Name);
        for (const QFileInfo &fi : entries) {
            const QString rel = part + "/" + fi.fileName();
            if (fi.isSymLink())
                saveLink(fi);
            else if (fi.isDir())
                saveDir(rel, fi.absoluteFilePath());
            else if (fi.isFile()) {
                const QString entry = rel + permissions_line(fi);
                saveFile(entry, fi.absoluteFilePath());
                printMessage("   ... added '" + entry + "'", verbose);
            }
        }
    };
    auto save = [&](const QString &part) {
        const QFileInfo info(pathOf(part));
        if (info.isSymLink())
            saveLink(info);
        else if (info.isDir() && !savedDirs.contains(info.absoluteFilePath())) {
            // The restore makes its directories anew; their modes come back
            // as permissions.
            savedDirs.insert(info.absoluteFilePath());
            saveDir(withoutTrailingSlash(part), info.absoluteFilePath());
            savePerms(info);
        } else if (info.isFile())
            saveFile(withoutTrailingSlash(part) + permissions_line(info), info.absoluteFilePath());
    };

    for (const QString &entry : permissions) {
        if (skipped(entry))
            continue;
        const QString part = entry.split(':', Qt::SkipEmptyParts).value(0);
        const QFileInfo info(pathOf(part));
        if (info.exists())
            savePerms(info);
    }
    // A broken link counts as present here: the update removes or overwrites
    // it, and undoing the update must bring it back.
    auto present = [&](const QString &part) {
        const QFileInfo info(pathOf(part));
        return info.exists() || info.isSymLink();
    };
    // Whether the update's REMOVE list takes path away before links are made.
    auto removedByUpdate = [&](const QString &path) {
        const QString clean = QDir::cleanPath(path);
        for (const QString &entry : remove) {
            if (entry.isEmpty())
                continue;
            const QString gone = QDir::cleanPath(pathOf(entry));
            if (clean == gone || clean.startsWith(gone + "/"))
                return true;
        }
        return false;
    };
    for (const QString &entry : remove + backup) {
        if (skipped(entry))
            continue;
        const QString part = entry.section(':', 0, 0);
        if (present(part))
            save(part);
    }
    for (const QString &entry : copy) {
        if (skipped(entry))
            continue;
        const QString part = entry.section(':', 0, 0);
        if (present(part))
            save(part);
        else
            removeList << part;
    }
    for (const QString &entry : replace) {
        if (skipped(entry))
            continue;
        const QString part = entry.section(':', 0, 0);
        if (QFileInfo::exists(pathOf(part)))
            save(part);
    }
    for (const QString &entry : linkNames) {
        if (skipped(entry))
            continue;
        const QString part = entry.section(':', 0, 0);
        const QFileInfo info(pathOf(part));
        if (info.isSymLink()) {
            save(part);
        } else if (info.isFile()) {
            // The link replaces the file: keep the file to put it back.
            removeList << part;
            save(part);
        } else if (!info.exists() || removedByUpdate(info.filePath())) {
            // Nothing there, or a directory that the update removes (saved
            // above with the removals): the link goes again on restore.
            removeList << part;
        }
        // A directory that stays cannot be replaced by the link, so there is
        // nothing to undo, and nothing below it may be removed.
    }

    QCoreApplication::processEvents();
    return makeUpdateBundle(restoreDir, id, false, false, date, description, copyDst, copySrc,
                            QStringList(), QStringList(), removeList, QStringList(), permList,
                            linkList, targetList, commands, message, force, verbose);
}
