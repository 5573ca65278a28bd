#include "update_data.h"

#include <QCoreApplication>
#include <QTextEdit>

#include "update_applier.h"
#include "update_author.h"
#include "update_bundle.h"
#include "update_bundlewriter.h"
#include "update_files.h"
#include "update_maintenance.h"
#include "update_restore.h"
#include "update_series.h"
#include "update_suggest.h"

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

// ---------------------------------------------------------------- series and updates files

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
    return CUpdateSeries(*this).readText(text);
}

QString CUpdateData::readUpdates(QString path, bool allowMissing)
{
    return CUpdateSeries(*this).read(path, allowMissing);
}

QString CUpdateData::processXML(const QDomDocument &doc)
{
    return CUpdateSeries(*this).parse(doc);
}

QString CUpdateData::getXML()
{
    return CUpdateSeries(*this).xml();
}

QString CUpdateData::writeUpdates(QString path)
{
    return CUpdateSeries(*this).write(path);
}

QString CUpdateData::initUpdateDir(QString newVersion, QString dir, bool verbose)
{
    return CUpdateSeries(*this).init(newVersion, dir, verbose);
}

QString CUpdateData::removeUpdate(QString id, QString dir, bool verbose)
{
    return CUpdateSeries(*this).remove(id, dir, verbose);
}

void CUpdateData::process_finished(int, QProcess::ExitStatus)
{
    procDone = true;
}

void CUpdateData::printProcMessage(QString msg)
{
    printConsoleLine(msg);
}

// ---------------------------------------------------------------- permission codes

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

QFile::Permissions CUpdateData::normalisedPermissions(QFile::Permissions perms)
{
    if (perms & datPerms)
        perms |= datPerms;
    if (perms & exeMask)
        perms = exePerms;
    return perms;
}

// ---------------------------------------------------------------- writing bundles

QString CUpdateData::makeUpdateBundle(QString dir, QString id, bool onhold, bool blocking,
                                      QString date, QString description, QStringList copyDst,
                                      QStringList copySrc, QStringList replaceDst,
                                      QStringList replaceSrc, QStringList remove,
                                      QStringList backup, QStringList permissions,
                                      QStringList linkNames, QStringList linkTargets,
                                      QStringList commands, QString message, bool force,
                                      bool verbose)
{
    CUpdateDescription update;
    CBundleHeader &h = update.header;
    h.id = id;
    h.date = date;
    h.description = description;
    h.message = message;
    h.remove = remove;
    h.backup = backup;
    h.permissions = permissions;
    h.linkNames = linkNames;
    h.linkTargets = linkTargets;
    h.commands = commands;
    h.copy = copyDst;
    h.replace = replaceDst;
    update.copySrc = copySrc;
    update.replaceSrc = replaceSrc;
    update.onhold = onhold;
    update.blocking = blocking;
    return CBundleWriter(*this, verbose).addUpdate(dir, update, force);
}

void CUpdateData::makeFileList(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                               QStringList &outDst, bool verbose, QString &err)
{
    if (err.isEmpty())
        err = CBundleWriter(*this, verbose).makeFileList(dst, src, outSrc, outDst);
}

void CUpdateData::packFiles(const QStringList &files, quint32 &fullsize, QDataStream &out,
                            bool verbose, QString &err)
{
    if (err.isEmpty())
        err = CBundleWriter(*this, verbose).packFiles(files, fullsize, out);
}

// ---------------------------------------------------------------- applying bundles

QString CUpdateData::applyUpdate(QString id, QString checksum, QString fromDir, QString clientRoot,
                                 CUpdateData *restoreData, QString restoreDir, bool toStdout,
                                 bool removing)
{
    return CBundleApplier(*this, toStdout)
        .apply(id, checksum, fromDir, clientRoot, restoreData, restoreDir, removing);
}

void CUpdateData::removePaths(QString base, QStringList paths, bool verbose)
{
    CBundleApplier(*this, verbose).removePaths(base, paths);
}

void CUpdateData::removeContents(QString dir, bool verbose)
{
    CBundleApplier(*this, verbose).removeContents(dir);
}

QFile::Permissions CUpdateData::getPermissions(QFile &file, QString &relPath, QDir &root,
                                               QStringList &parts, bool verbose)
{
    return CBundleApplier(*this, verbose).permissionsFor(file, relPath, root, parts);
}

bool CUpdateData::isAllowed(QString &path)
{
    return CBundleApplier(*this, false).isAllowed(path);
}

bool CUpdateData::isAllowedAbs(QString &path)
{
    return CBundleApplier(*this, false).isAllowedAbs(path);
}

// ---------------------------------------------------------------- restore bundles

QString CUpdateData::makeRestoreBundle(QString id, QString restoreDir, QString clientRoot,
                                       QString date, QString description, QStringList copy,
                                       QStringList replace, QStringList remove,
                                       QStringList backup, QStringList permissions,
                                       QStringList linkNames, QStringList commands,
                                       QString message, bool force, bool verbose)
{
    CBundleHeader update;
    update.id = id;
    update.date = date;
    update.description = description;
    update.message = message;
    update.copy = copy;
    update.replace = replace;
    update.remove = remove;
    update.backup = backup;
    update.permissions = permissions;
    update.linkNames = linkNames;
    update.commands = commands;
    return CRestoreBundleMaker(*this, verbose).make(restoreDir, clientRoot, update, force);
}

// ---------------------------------------------------------------- authoring

QString CUpdateData::makeUpdateBundle(QString dir, QString descFile, bool force, bool verbose)
{
    return makeBundleFromDescFile(*this, dir, descFile, force, verbose);
}

QString CUpdateData::makeUpdateDescription(QString id, QString onhold, QString blocking,
                                           QString description, QString sourceBase,
                                           QStringList copyDst, QStringList copySrc,
                                           QStringList replaceDst, QStringList replaceSrc,
                                           QStringList linkNames, QStringList linkTargets,
                                           QStringList remove, QStringList backup,
                                           QStringList permissions, QStringList commands,
                                           QString message)
{
    CUpdateDescription update;
    CBundleHeader &h = update.header;
    h.id = id;
    h.description = description;
    h.message = message;
    h.copy = copyDst;
    h.replace = replaceDst;
    h.linkNames = linkNames;
    h.linkTargets = linkTargets;
    h.remove = remove;
    h.backup = backup;
    h.permissions = permissions;
    h.commands = commands;
    update.sourceBase = sourceBase;
    update.copySrc = copySrc;
    update.replaceSrc = replaceSrc;
    return descriptionText(update, onhold, blocking);
}

void CUpdateData::printDescTemplate()
{
    printConsoleLine(descriptionTemplate());
}

QString CUpdateData::make_suggestion(QString source, QString reference, QString descriptionFile,
                                     bool verbose)
{
    return CUpdateSuggester(*this, verbose).suggest(source, reference, descriptionFile);
}

QString CUpdateData::suggestDescFileTR(QString seriesDir, QString source, QString reference,
                                       QString descriptionFile, bool verbose)
{
    return CUpdateSuggester(*this, verbose)
        .suggestFromSeries(seriesDir, source, reference, descriptionFile);
}

QString CUpdateData::suggestDescFile(QString seriesDir, QString source, QString workDir,
                                     QString descriptionFile, bool verbose)
{
    return CUpdateSuggester(*this, verbose)
        .suggestFromScratch(seriesDir, source, workDir, descriptionFile);
}

QString CUpdateData::get_suggested_update_id()
{
    return lastRemovedId;
}

void CUpdateData::getUpdateItems(QString dir, QStringList &copyTargets, QStringList &copySources,
                                 bool verbose)
{
    CUpdateSuggester(*this, verbose).listFiles(dir, copyTargets, copySources);
}

void CUpdateData::getDiff(QString reference, QString source, QStringList &copyTargets,
                          QStringList &copySources, QStringList &removePaths,
                          QStringList &permissionEntries, bool verbose)
{
    CUpdateSuggester(*this, verbose)
        .diff(reference, source, copyTargets, copySources, removePaths, permissionEntries);
}

// ---------------------------------------------------------------- series maintenance

void CUpdateData::Inspect(QString bundlePath)
{
    CSeriesMaintenance::inspect(bundlePath);
}

QString CUpdateData::outputSummary(QString seriesDir, QString outFile)
{
    return CSeriesMaintenance(*this, false).summary(seriesDir, outFile);
}

QString CUpdateData::removeLastUpdate(QString seriesDir, bool force, bool verbose)
{
    return CSeriesMaintenance(*this, verbose).removeLast(seriesDir, force);
}

QString CUpdateData::release(QString seriesDir, bool verbose)
{
    return CSeriesMaintenance(*this, verbose).release(seriesDir);
}

QString CUpdateData::applyAllUpdates(QString seriesDir, QString clientRoot,
                                     CUpdateData *restoreData, QString restoreDir, bool verbose,
                                     bool removing)
{
    return CSeriesMaintenance(*this, verbose)
        .applyAll(seriesDir, clientRoot, restoreData, restoreDir, removing);
}
