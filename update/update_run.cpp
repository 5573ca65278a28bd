#include "update_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "update_applier.h"
#include "update_bundle.h"
#include "update_files.h"
#include "update_offer.h"
#include "update_removalundo.h"
#include "update_restore.h"
#include "update_restoredir.h"
#include "qtx_guardedfile.h"
#include "update_series.h"
#include "update_seriesdata.h"

namespace {

QString removeFile(const QString &path)
{
    return QFile::remove(path) ? QString() : "cannot remove " + path;
}

// A file left at the target by an earlier run that stopped half-way would
// make every later move fail, so it gives way.
QString moveFile(const QString &from, const QString &to)
{
    if (QFileInfo(from).isFile() && QFileInfo(to).isFile())
        QFile::remove(to);
    return QFile::rename(from, to) ? QString() : "cannot rename " + from + " to " + to;
}

} // namespace

struct CUpdateRun::CRestore
{
    // The restore bundle as the restore series lists it.
    CUpdateItem item;
    // Made on the spot: what it holds, how it came out, and the item of the
    // same id that recording it replaces.
    CUpdateDescription description;
    CWrittenBundle written;
    CUpdateItem *existing = nullptr;
};

CUpdateRun::CUpdateRun(CSeriesData &offered, CSeriesData &restores, const QString &bundleDir,
                       const QString &restoreDir, const QString &clientRoot, bool localRestore,
                       bool toStdout)
    : offered(offered), restores(restores), bundleDir(bundleDir), restoreDir(restoreDir),
      clientRoot(clientRoot), toStdout(toStdout), local(localRestore),
      pending(restoreDir)
{
}

void CUpdateRun::setStopCheck(std::function<bool()> check)
{
    stopCheck = std::move(check);
}

void CUpdateRun::setInstallHook(std::function<void(CUpdateItem *)> hook)
{
    installHook = std::move(hook);
}

bool CUpdateRun::stopped() const
{
    return stopCheck && stopCheck();
}

void CUpdateRun::fail(const QString &id, const QString &error)
{
    done.failedId = id;
    done.error = error;
}

QString CUpdateRun::restorePath(const QString &id) const
{
    return CRestoreDir(restoreDir).restoreBundle(id);
}

QString CUpdateRun::fetchedRestorePath(const QString &id) const
{
    return QDir(bundleDir).filePath(CRestoreDir::restoreBundleName(id));
}

QString CUpdateRun::writeRestores()
{
    return CUpdateSeries(restores).save(CRestoreDir(restoreDir).seriesFile(), true);
}

// ---------------------------------------------------------------- removals

// A removal as the run carries it out: the restore bundle, opened and
// checked before the first removal of the run.
struct CUpdateRun::CRemoval
{
    CUpdateItem *item = nullptr;
    // Kept in the restore directory, or fetched into the bundle directory
    // for this run, where it is applied from.
    QString bundle;
    bool fetched = false;
    // The update's rebuilt successor on hold was fetched the same file, and
    // keeps it.
    bool shared = false;
    std::unique_ptr<CBundleApplier> applier;
};

QString CUpdateRun::removeScheduled()
{
    std::vector<CRemoval> removals;
    QString error = checkRemovals(removals);
    if (!error.isEmpty())
        return error;
    for (CRemoval &removal : removals) {
        if (stopped())
            break;
        const QString id = removal.item->id;
        error = removeOne(removal);
        if (!error.isEmpty()) {
            fail(id, error);
            return error;
        }
        done.removed << id;
    }
    return QString();
}

// Every restore bundle the run applies is there, is the one its record
// describes and names only places inside the installation before the
// first removal: one that is not would leave the run half done, the newer
// updates removed and this one still installed.
QString CUpdateRun::checkRemovals(std::vector<CRemoval> &removals)
{
    for (int i = restores.n_updates() - 1; i >= 0; --i) {
        CUpdateItem *item = restores.items.at(i);
        if (item->state >= 0)
            continue;
        CRemoval removal;
        removal.item = item;
        // In the server-restore regime a restore item on hold has its restore
        // bundle kept in the restore directory; the others were fetched for
        // this run.
        removal.fetched = !local && !item->onhold;
        removal.bundle = removal.fetched ? fetchedRestorePath(item->id) : restorePath(item->id);
        const CUpdateItem *successor = offered.findUpdate(item->id);
        removal.shared = removal.fetched && successor && successor->state == ITEM_INSTALL_ONHOLD;
        restores.printMessage(" --- checking the restore package of update " + item->id,
                              toStdout);
        removal.applier = std::make_unique<CBundleApplier>(restores, toStdout);
        removal.applier->setQuiet(true);
        removal.applier->setInstallation(CRestoreDir(restoreDir).installationName());
        const CUpdateItem restore = restoreBundleOf(*item);
        const CApplyResult result = removal.applier->openBundleAt(
            removal.bundle, item->id, restore.checksum, clientRoot, true, restore.fullsize);
        if (!result.ok()) {
            QString error = refusal(removal, result);
            error += error.endsWith("nothing was changed")
                         ? "; no update was removed"
                         : "; no update was removed and nothing was changed";
            if (result.outcome == CApplyResult::BundleDamaged && !removal.fetched)
                error += ". " + keptDamagedAdvice(*item);
            fail(item->id, error);
            return error;
        }
        removals.push_back(std::move(removal));
    }
    return QString();
}

QString CUpdateRun::refusal(const CRemoval &removal, const CApplyResult &result)
{
    const CUpdateItem &item = *removal.item;
    if (result.outcome == CApplyResult::BundleMissing && !QFileInfo::exists(removal.bundle))
        return "The restore package of update " + item.id + ", '" + removal.bundle
               + "', is missing";
    if (result.outcome != CApplyResult::BundleDamaged || !removal.fetched)
        return result.error;
    // The download page keeps a file of the right size as fetched, so a
    // refused bundle that stayed would fail every later run as well. It is
    // named by the bytes that were checked, not by what its name holds now.
    const QString sum = removal.applier->bundleSum();
    const qint64 size = removal.applier->bundleSize();
    QFile::remove(removal.bundle);
    const CUpdateItem restore = restoreBundleOf(item);
    if (sum.isEmpty() || sum == restore.checksum.toUpper())
        return result.error;
    return "MD5 sum mismatch for restore package '" + removal.bundle
           + "' as fetched from the server: it has MD5 sum " + sum + " and "
           + QString::number(size) + " bytes, where the updates file that update " + item.id
           + " was installed from gives " + restore.checksum.toUpper() + " and "
           + QString::number(restore.size) + " bytes";
}

// The restore folder stays, with its mode and group: without it the
// installation is no longer taken for a binary distribution, and a release
// that a group shares would lose its group's write. So does the lock, which
// a run started meanwhile may hold.
QString CUpdateRun::keptDamagedAdvice(const CUpdateItem &item) const
{
    return "Update " + item.id + " cannot be removed with that file, and no restore package"
           " of the server's can stand in for it. Put back a good copy of '"
           + restorePath(item.id) + "' (from a backup of this TESK setup) and re-attempt the"
           " update; or, to keep the updates installed as they are, remove everything in the"
           " directory '" + QDir(restoreDir).absolutePath() + "' but the file 'update.lock',"
           " keeping the directory itself with its mode and its group, and re-attempt the update,"
           " which then installs the updates that the server offers over them";
}

QString CUpdateRun::removeOne(CRemoval &removal)
{
    CUpdateItem *item = removal.item;
    const QString id = item->id;
    // The lines of the check, the MD5 sum's and the header's, as done.
    removal.applier->printHeldProgress();
    // The restore bundle as its record describes it, and as the record of
    // the change describes it.
    const CUpdateItem restore = restoreBundleOf(*item);
    QString error = keepTreeForRemoval(removal.applier->header());
    if (error.isEmpty())
        error = beginChange(removal.bundle, restore);
    if (!error.isEmpty()) {
        pending.drop();
        return error + "; update " + id + " was not removed and nothing was changed";
    }
    CApplyResult result = removal.applier->makeChanges();
    const int at = int(restores.items.indexOf(item));
    if (result.ok()) {
        restores.items.removeAt(at);
        error = writeRestores();
        if (!error.isEmpty())
            restores.items.insert(at, item);
    } else {
        error = result.error;
    }
    if (!error.isEmpty())
        return undoRemoval(id, error);
    delete item;
    // A kept restore bundle that the server's stood in for, a damaged one,
    // goes with the update it was kept for.
    if (removal.fetched)
        QFile::remove(restorePath(id));
    // The successor on hold keeps the restore bundle fetched for both.
    return endChange(removal.shared ? QString() : removal.bundle);
}

QString CUpdateRun::keepTreeForRemoval(const CBundleHeader &header)
{
    restores.printMessage(" --- saving what the removal changes, please wait ...", toStdout);
    const QString error =
        CRemovalUndo(pending.undoPath(), restores, toStdout).keep(clientRoot, header);
    if (error.isEmpty())
        restores.printMessage(" --- done", toStdout);
    return error;
}

QString CUpdateRun::undoRemoval(const QString &id, const QString &cause)
{
    const QString error = pending.undoRemoval(restores, clientRoot, toStdout);
    if (error.isEmpty())
        return cause + ". The removal of update " + id + " was undone; it stays installed.";
    return cause + ". " + error + ". The updater settles the removal of update " + id
           + " when it runs next.";
}

QString CUpdateRun::beginChange(const QString &settlingBundle, const CUpdateItem &restore)
{
    if (settlingBundle != pending.bundlePath()
        && !linkOrCopy(settlingBundle, pending.bundlePath()))
        return "Cannot write file '" + pending.bundlePath() + "'";
    return pending.record(restore);
}

// An update installed while on hold had its server restore bundle kept in
// the restore directory; once the server offers it normally, the kept copy
// is no longer needed.
QString CUpdateRun::dropKeptRestores()
{
    // With restore bundles made locally, the restore directory's bundles
    // are the only means of removal and are never dropped.
    if (local)
        return QString();
    QStringList dropped;
    const int common = qMin(restores.n_updates(), offered.n_updates());
    for (int i = 0; i < common; ++i) {
        CUpdateItem *installed = restores.items.at(i);
        const CUpdateItem *server = offered.items.at(i);
        // Past the updates installed in the form offered come the set-aside
        // ones, whose kept bundles are their only means of removal.
        if (installed->id != server->id || installed->checksum != server->checksum)
            break;
        if (!server->onhold && installed->onhold) {
            installed->onhold = false;
            dropped << restorePath(installed->id);
        }
    }
    if (dropped.isEmpty())
        return QString();
    // "restores.xml" must stop calling the bundle kept before it goes, or a
    // later removal would look for it.
    QString error = writeRestores();
    for (const QString &path : dropped) {
        if (error.isEmpty())
            error = removeFile(path);
    }
    return error;
}

// ---------------------------------------------------------------- installs

QString CUpdateRun::installScheduled()
{
    QString lastError;
    for (int i = 0; i < offered.n_updates() && !stopped(); ++i) {
        CUpdateItem *item = offered.items.at(i);
        if (item->state <= 0)
            continue;
        const QString error = installOne(item);
        if (error.isEmpty()) {
            done.installed << item->id;
        } else {
            fail(item->id, error);
            lastError = error;
        }
        if (installHook)
            installHook(item);
        if (!lastError.isEmpty())
            break;
    }
    return lastError;
}

QString CUpdateRun::installOne(CUpdateItem *item)
{
    const QString id = item->id;
    const QString bundle = QDir(bundleDir).filePath(CRestoreDir::updateBundleName(id));
    CBundleApplier applier(offered, toStdout);
    CApplyResult result =
        applier.openBundleAt(bundle, id, item->checksum, clientRoot, false, item->fullsize);
    QCoreApplication::processEvents();
    if (!result.ok()) {
        if (result.outcome == CApplyResult::BundleDamaged)
            QFile::remove(bundle);
        return result.error;
    }

    // The means to undo the update, a restore bundle made from the tree as
    // it is, is in place and the change recorded before anything changes.
    CRestore undo;
    QString error = makeRestoreBundle(applier.header(), id, undo);
    if (error.isEmpty())
        error = beginChange(pending.bundlePath(), undo.item);
    if (!error.isEmpty()) {
        QFile::remove(pending.bundlePath());
        return error;
    }

    result = applier.makeChanges();
    QCoreApplication::processEvents();
    if (!result.ok())
        return undoInstall(id, result.error);
    error = keepRestoreBundle(item);
    if (error.isEmpty())
        error = record(item, undo);
    if (!error.isEmpty())
        return undoInstall(id, error);
    return endChange(bundle);
}

QString CUpdateRun::endChange(const QString &spentBundle)
{
    const QString error = pending.drop();
    if (!error.isEmpty() || spentBundle.isEmpty())
        return error;
    // A bundle of the server's that cannot go is reported; one made here is not.
    if (local) {
        QFile::remove(spentBundle);
        return QString();
    }
    return removeFile(spentBundle);
}

QString CUpdateRun::makeRestoreBundle(const CBundleHeader &header, const QString &id,
                                      CRestore &undo)
{
    restores.printMessage(" --- creating restore package, please wait ...", toStdout);
    CBundleHeader update = header;
    // The restore bundle takes the id the bundle was asked for by.
    update.id = id;
    QString error = local ? CUpdateSeries(restores).checkNewId(id, true, undo.existing) : QString();
    if (error.isEmpty())
        error = CRestoreBundleMaker(restores, toStdout)
                    .makeAt(pending.bundlePath(), clientRoot, update, undo.description, undo.written);
    if (!error.isEmpty())
        return error;
    undo.item.id = id;
    undo.item.date = update.date;
    undo.item.description = update.description;
    undo.item.message = update.message;
    undo.item.checksum = undo.written.checksum;
    undo.item.size = undo.written.size;
    undo.item.fullsize = undo.written.fullsize;
    restores.printMessage(" --- done", toStdout);
    return QString();
}

// The restore bundle by which the update is removed later: the one just made
// when restore bundles are made locally, the server's for an update
// installed on hold; the server's others are fetched when needed.
QString CUpdateRun::keepRestoreBundle(CUpdateItem *item)
{
    const QString kept = restorePath(item->id);
    if (local)
        return linkOrCopy(pending.bundlePath(), kept) ? QString()
                                                       : "Cannot write file '" + kept + "'";
    if (!item->onhold)
        return QString();
    const QString error = moveFile(fetchedRestorePath(item->id), kept);
    if (error.isEmpty())
        qtx::GuardedFolder(restoreDir).shareEntry(CRestoreDir::restoreBundleName(item->id));
    return error;
}

QString CUpdateRun::record(CUpdateItem *item, CRestore &undo)
{
    if (local) {
        return CUpdateSeries(restores).addBundle(restoreDir, undo.description, undo.written,
                                                 undo.existing, toStdout, item->checksum, true);
    }
    auto *installed = new CUpdateItem;
    installed->Copy(item);
    installed->state = ITEM_NONE;
    restores.items.append(installed);
    const QString error = writeRestores();
    if (!error.isEmpty())
        delete restores.items.takeLast();
    return error;
}

QString CUpdateRun::undoInstall(const QString &id, const QString &cause)
{
    const QString error = pending.rollBack(restores, clientRoot, toStdout);
    if (error.isEmpty())
        return cause + ". Update " + id + " was undone.";
    return cause + ". " + error + ". The updater tries again to undo it when it runs next.";
}
