/*
 * Marks a change to the installation as under way with a one-item XML series on the disk, and
 * settles that change when a run finds the mark again. Control turns on the record: rollBack and
 * undoRemoval both read it back first, and both end in drop once their work has succeeded.
 * rollBack applies the settling bundle and turns to undoRemoval only when that fails and undo data
 * exists. Errors travel as strings, an empty one meaning success, and an early return on an error
 * leaves the record for another attempt.
 */
#include "update_pending.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "update_applier.h"
#include "update_files.h"
#include "update_removalundo.h"
#include "update_series.h"
#include "update_seriesdata.h"

CPendingChange::CPendingChange(const QString &restoreDir) : restoreDir(restoreDir) {}

QString CPendingChange::recordPath() const
{
    return restoreDir.changeRecord();
}

QString CPendingChange::bundlePath() const
{
    return restoreDir.changeBundle();
}

QString CPendingChange::undoPath() const
{
    return restoreDir.changeUndo();
}

QString CPendingChange::record(const CUpdateItem &restore)
{
    CSeriesData record;
    auto *item = new CUpdateItem;
    item->Copy(const_cast<CUpdateItem *>(&restore));
    // Exactly one item goes in, which recorded() insists on when it reads the file back.
    record.items.append(item);
    const QString err = saveWholeFile(recordPath(), CUpdateSeries(record).xml().toUtf8(),
                                      "Cannot write file '" + recordPath() + "'", true);
    if (!err.isEmpty())
        return err;
    // The record must be on the disk before the first change is.
    return syncDirectory(restoreDir.path()) ? QString() : "Cannot write file '" + recordPath() + "'";
}

QString CPendingChange::drop()
{
    // A record that is already gone counts as dropped, so this can be repeated after a partial
    // run.
    if (!QFile::remove(recordPath()) && QFileInfo(recordPath()).exists())
        return "Cannot remove file '" + recordPath() + "'";
    // The record goes before the bundles: in the other order, a power cut between the two could
    // leave a record whose settling bundle no longer exists.
    syncDirectory(restoreDir.path());
    QFile::remove(bundlePath());
    CRemovalUndo::discard(undoPath());
    return QString();
}

bool CPendingChange::recorded(CUpdateItem &restore, QString &error) const
{
    // Callers tell two kinds of false apart by this text: empty means nothing is recorded,
    // anything else that the record cannot be read.
    error.clear();
    const QFileInfo info(recordPath());
    // exists() follows links and is false for a dangling one; such a link still goes on to load()
    // instead of passing for no record.
    if (!info.exists() && !info.isSymLink())
        return false;
    CSeriesData record;
    error = CUpdateSeries(record).load(recordPath(), false);
    if (error.isEmpty() && record.n_updates() != 1)
        error = "Wrong XML format";
    if (!error.isEmpty()) {
        error = "The record of an interrupted update, '" + recordPath() + "', cannot be read: " + error;
        return false;
    }
    restore.Copy(record.items.first());
    return true;
}

QString CPendingChange::rollBack(CSeriesData &restores, const QString &clientRoot, bool toStdout)
{
    CUpdateItem restore;
    QString err;
    if (!recorded(restore, err)) {
        // Bundles without their record were never used.
        if (err.isEmpty()) {
            QFile::remove(bundlePath());
            CRemovalUndo::discard(undoPath());
        }
        return err;
    }
    const QString id = restore.id;
    restores.printMessage(" --- update " + id + " was not completed: rolling it back", toStdout);
    // A removal that is undone leaves no exclusions behind for the bundles
    // applied after it.
    const QStringList excludedRel = restores.excludedRel;
    const QStringList excludedAbs = restores.excludedAbs;
    CBundleApplier applier(restores, toStdout);
    applier.setRollingBack(true);
    applier.setInstallation(restoreDir.installationName());
    CApplyResult result = applier.openBundleAt(bundlePath(), id, restore.checksum, clientRoot, true,
                                               restore.fullsize);
    if (result.ok()) {
        applier.removeLeftovers();
        result = applier.makeChanges();
    }
    // A bundle that would not open and changes that failed half-way both arrive here.
    if (!result.ok()) {
        const QString cause = "Update " + id + " was not completed and cannot be rolled back: "
                              + result.error;
        // Without undo data there is no second way to settle the change, so the record stays.
        if (!QFileInfo::exists(undoPath()))
            return cause;
        restores.printMessage(" --- the removal of update " + id + " cannot be completed ("
                                  + result.error + "): undoing it",
                              toStdout);
        err = undoRemoval(restores, clientRoot, toStdout);
        // The failed attempt may have altered the exclusions; the update stays installed, so the
        // earlier ones apply again.
        restores.excludedRel = excludedRel;
        restores.excludedAbs = excludedAbs;
        return err.isEmpty() ? QString() : cause + "; " + err;
    }

    // An installation cut short before it was listed has no entry here, and the series file is
    // then left as it is. removeOne only takes the pointer out of the list, hence the delete.
    if (CUpdateItem *listed = restores.findUpdate(id)) {
        restores.items.removeOne(listed);
        delete listed;
        err = CUpdateSeries(restores).save(restoreDir.seriesFile(), true);
        if (!err.isEmpty())
            return err;
    }
    // Deleted only after the saved series has stopped naming the update, so that no listed update
    // loses its bundle if the save fails.
    QFile::remove(restoreDir.restoreBundle(id));
    err = drop();
    if (!err.isEmpty())
        return err;
    restores.printMessage(" --- update " + id + " rolled back", toStdout);
    return QString();
}

QString CPendingChange::undoRemoval(CSeriesData &restores, const QString &clientRoot,
                                    bool toStdout)
{
    CUpdateItem restore;
    QString err;
    if (!recorded(restore, err))
        return err.isEmpty() ? "No removal in progress is recorded in '" + recordPath() + "'" : err;
    const QString id = restore.id;
    // A real folder holds kept files; anything else, a link to a folder included, is opened as a
    // bundle.
    err = CRemovalUndo::isFolder(undoPath())
              ? CRemovalUndo(undoPath(), restores, toStdout).putBack(clientRoot)
              : undoWithBundle(restores, clientRoot, toStdout, id);
    if (!err.isEmpty())
        return "The removal of update " + id + " cannot be undone: " + err;
    // The series file is not touched: the update is still listed there, and dropping the record is
    // what makes it count as installed again.
    err = drop();
    if (!err.isEmpty())
        return err;
    restores.printMessage(" --- the removal of update " + id + " was undone", toStdout);
    return QString();
}

// An earlier version of the updater kept a bundle of the tree instead.
QString CPendingChange::undoWithBundle(CSeriesData &restores, const QString &clientRoot,
                                       bool toStdout, const QString &id)
{
    // The bundle holds what the tree held before the removal, also where the
    // removal's exclusions lie: none stands in its way.
    const QStringList excludedRel = restores.excludedRel;
    const QStringList excludedAbs = restores.excludedAbs;
    restores.excludedRel.clear();
    restores.excludedAbs.clear();
    CBundleApplier applier(restores, toStdout);
    applier.setRollingBack(true);
    // The recorded checksum and size belong to the settling bundle, not to this one, so neither is
    // passed.
    CApplyResult result = applier.openBundleAt(undoPath(), id, QString(), clientRoot, true);
    if (result.ok()) {
        applier.removeLeftovers();
        result = applier.makeChanges();
    }
    // Reached on success and failure alike, since nothing returns between the clearing and this
    // point.
    restores.excludedRel = excludedRel;
    restores.excludedAbs = excludedAbs;
    return result.error;
}
