/*
 * Gives callers one object for a whole update series and hands the work to helpers for series
 * files, writing and applying bundles, restore data, authoring and maintenance. A helper is
 * typically built for a single call around *this, so what must outlast the call lives in this
 * object: the items, the version, the names and lastRemovedId. The long parameter lists are first
 * gathered into a CBundleHeader or CUpdateDescription, the form the helpers take. Errors mostly
 * travel as a QString that is empty on success; a few void methods pass them through an err
 * parameter or print them instead.
 */
#include "update_data.h"

#include "update_applier.h"
#include "update_author.h"
#include "update_bundle.h"
#include "update_bundlewriter.h"
#include "update_files.h"
#include "update_maintenance.h"
#include "update_offer.h"
#include "update_restore.h"
#include "update_series.h"
#include "update_suggest.h"

CUpdateData::CUpdateData(QObject *parent) : QObject(parent), display(nullptr), procDone(false) {}

CUpdateData::~CUpdateData() = default;

// ---------------------------------------------------------------- series and updates files

void CUpdateData::Copy(CUpdateData *other)
{
    // The old contents go before other is read, so the result replaces rather than merges, and
    // other must be a different object. The version, xmlName, bundleExt and the items are what is
    // taken over.
    clear();
    version = other->version;
    xmlName = other->xmlName;
    bundleExt = other->bundleExt;
    for (CUpdateItem *from : other->items) {
        // The list holds pointers, so an item of its own is made for each one in other; appending
        // from itself would leave two series sharing, and changing, the same item.
        auto *item = new CUpdateItem;
        item->Copy(from);
        items.append(item);
    }
}

// Overload picked for a literal nullptr. It drops the message sink together with the display, so
// that messages no longer go through a sink set earlier.
void CUpdateData::setDisplay(std::nullptr_t)
{
    display = nullptr;
    setMessageSink(CMessageSink());
}

QString CUpdateData::getUpdates(QString text)
{
    return CUpdateSeries(*this).readText(text);
}

QString CUpdateData::readUpdates(QString path, bool allowMissing)
{
    return CUpdateSeries(*this).load(path, allowMissing);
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
    return CUpdateSeries(*this).save(path);
}

QString CUpdateData::initUpdateDir(QString newVersion, QString dir, bool verbose)
{
    return CUpdateSeries(*this).init(newVersion, dir, verbose);
}

QString CUpdateData::removeUpdate(QString id, QString dir, bool verbose)
{
    // Emptied first, so that after a failure, or for an id the series does not list, no id from an
    // earlier call is taken for the one just removed.
    lastRemovedId.clear();
    // Must be looked up before dropUpdate, since afterwards a removed item can no longer be found.
    // Success alone is not enough to set lastRemovedId: the id must also have been listed.
    const bool listed = findUpdate(id) != nullptr;
    const QString err = CUpdateSeries(*this).dropUpdate(id, dir, verbose);
    if (listed && err.isEmpty())
        lastRemovedId = id;
    return err;
}

// Exit code and status are ignored: a process that crashed or failed sets procDone just like one
// that ended well.
void CUpdateData::process_finished(int, QProcess::ExitStatus)
{
    procDone = true;
}

void CUpdateData::printProcMessage(QString msg)
{
    printConsoleLine(msg);
}

// ---------------------------------------------------------------- offer rules

void CUpdateData::leaveToBlocking(QString newestInstalled, bool expert, const QSet<QString> &putBack)
{
    applyOfferRule(*this, newestInstalled, expert, putBack);
}

QString CUpdateData::getHighestID()
{
    return highestId(*this);
}

bool CUpdateData::haveNoR()
{
    return lacksRestoreData(*this);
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
    // Sources pair with targets by index: copySrc[i] belongs to copyDst[i]. When the writer
    // expands them, the target list sets the count; a missing source reads as an empty string and
    // surplus sources are ignored.
    update.copySrc = copySrc;
    update.replaceSrc = replaceSrc;
    // These two flags sit beside the header, not in it. The bundle file gets the header alone, so
    // they reach addBundle, which records the update in the series, but not the bundle's bytes.
    update.onhold = onhold;
    update.blocking = blocking;
    // The writer keeps its default settings here, so a source such as "$BASE/bin" has its variable
    // resolved and its backslashes turned into "/".
    return CBundleWriter(*this, verbose).addUpdate(dir, update, force);
}

// With err already set the call does nothing, so several calls can be chained and err checked once
// at the end. Results are appended to outSrc and outDst, which are not cleared; after a failure
// they keep the entries added before it.
void CUpdateData::makeFileList(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                               QStringList &outDst, bool verbose, QString &err)
{
    if (err.isEmpty())
        err = CBundleWriter(*this, verbose).makeFileList(dst, src, outSrc, outDst);
}

void CUpdateData::packFiles(const QStringList &files, quint32 &fullsize, QDataStream &out,
                            bool verbose, QString &err)
{
    if (err.isEmpty()) {
        // Summed in 64 bits, starting from the caller's value. Going back to 32 bits wraps:
        // 4294967000 plus 1000 packed bytes comes back as 704. The sum is written back after an
        // error too.
        qint64 total = fullsize;
        err = CBundleWriter(*this, verbose).packFiles(files, total, out);
        // The caller's sum is the format's 32-bit field.
        fullsize = quint32(total);
    }
}

// ---------------------------------------------------------------- applying bundles

QString CUpdateData::applyUpdate(QString id, QString checksum, QString fromDir, QString clientRoot,
                                 CUpdateData *restoreData, QString restoreDir, bool toStdout,
                                 bool removing)
{
    // The applier returns a result object; its error text is the part passed on, empty meaning
    // success.
    return CBundleApplier(*this, toStdout)
        .apply(id, checksum, fromDir, clientRoot, restoreData, restoreDir, removing)
        .error;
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

// ---------------------------------------------------------------- restore bundles

QString CUpdateData::makeRestoreBundle(QString id, QString restoreDir, QString clientRoot,
                                       QString date, QString description, QStringList copy,
                                       QStringList replace, QStringList remove,
                                       QStringList backup, QStringList permissions,
                                       QStringList linkNames, QStringList commands,
                                       QString message, bool force, bool verbose)
{
    // Names alone are handed over: copy and replace come without source lists, and linkTargets
    // keeps its default.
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

// Builds the text of a description and returns it; no bundle is written. Unlike in
// makeUpdateBundle, onhold and blocking are strings here and go to descriptionText as given, while
// the fields of the same name in update keep their defaults. No date is set either.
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
    CUpdateSuggester suggester(*this, verbose);
    const QString err = suggester.suggest(source, reference, descriptionFile);
    // lastRemovedId doubles as the place for a suggested id. Here it is overwritten even when
    // suggest failed or gave no id, so an id kept from an earlier call is lost.
    lastRemovedId = suggester.suggestedId();
    return err;
}

QString CUpdateData::suggestDescFileTR(QString seriesDir, QString source, QString reference,
                                       QString descriptionFile, bool verbose)
{
    CUpdateSuggester suggester(*this, verbose);
    const QString err = suggester.suggestFromSeries(seriesDir, source, reference, descriptionFile);
    // Unlike make_suggestion, this keeps the earlier id when there is no new one. A caller must
    // therefore look at the returned error before trusting get_suggested_update_id. An id found
    // before a failure is still stored.
    if (!suggester.suggestedId().isEmpty())
        lastRemovedId = suggester.suggestedId();
    return err;
}

QString CUpdateData::suggestDescFile(QString seriesDir, QString source, QString workDir,
                                     QString descriptionFile, bool verbose)
{
    CUpdateSuggester suggester(*this, verbose);
    const QString err = suggester.suggestFromScratch(seriesDir, source, workDir, descriptionFile);
    if (!suggester.suggestedId().isEmpty())
        lastRemovedId = suggester.suggestedId();
    return err;
}

// Gives whatever id was stored last, by a suggestion or by a removal, so it has to be read before
// another such call replaces it.
QString CUpdateData::get_suggested_update_id()
{
    return lastRemovedId;
}

void CUpdateData::getUpdateItems(QString dir, QStringList &copyTargets, QStringList &copySources,
                                 bool verbose)
{
    const QString err = CUpdateSuggester(*this, verbose).listFiles(dir, copyTargets, copySources);
    // There is no error result, so the message is the one sign of failure. It is passed with true
    // rather than verbose, so a quiet run does not hold it back.
    if (!err.isEmpty())
        printMessage(" *** " + err, true);
}

// Takes reference before source, the reverse of make_suggestion. Both are plain strings, so
// swapped arguments compile without complaint.
void CUpdateData::getDiff(QString reference, QString source, QStringList &copyTargets,
                          QStringList &copySources, QStringList &removePaths,
                          QStringList &permissionEntries, bool verbose)
{
    const QString err =
        CUpdateSuggester(*this, verbose)
            .diff(reference, source, copyTargets, copySources, removePaths, permissionEntries);
    if (!err.isEmpty())
        printMessage(" *** " + err, true);
}

// ---------------------------------------------------------------- series maintenance

void CUpdateData::Inspect(QString bundlePath)
{
    // Called on the class, without *this: it needs no series to be loaded and leaves this one
    // untouched.
    CSeriesMaintenance::inspect(bundlePath);
}

QString CUpdateData::outputSummary(QString seriesDir, QString outFile)
{
    return CSeriesMaintenance(*this, false).summary(seriesDir, outFile);
}

QString CUpdateData::removeLastUpdate(QString seriesDir, bool force, bool verbose)
{
    // lastRemovedId is handed to removeLast itself, and is not cleared beforehand as removeUpdate
    // does.
    return CSeriesMaintenance(*this, verbose).removeLast(seriesDir, force, lastRemovedId);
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
