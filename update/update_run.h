#ifndef UPDATE_RUN_H
#define UPDATE_RUN_H

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "update_pending.h"

class CSeriesData;
class CUpdateItem;
struct CApplyResult;
struct CBundleHeader;

// What an update run did.
struct CRunReport
{
    QStringList removed;
    QStringList installed;
    // The update whose removal or installation failed, and why; empty when
    // none did.
    QString failedId;
    QString error;
};

// Carries out on an installation what the update list scheduled in the
// states of the offered and the restore series: removes the installed
// updates marked for removal, newest first, then applies the new ones marked
// for installation, oldest first, keeping "restores.xml" and the restore
// bundles of the restore directory in step with the installation. The
// restore regime is the one the run decided (update_offer.h): restore
// bundles made on the spot (localRestore), else the server's.
//
// Each update is all or nothing: a restore bundle made from the tree as it
// is and the record of the change (CPendingChange) are in the restore
// directory before the tree changes; an update that fails is undone at once,
// and one cut short otherwise by the next run. It counts as installed once
// it is recorded in "restores.xml".
//
// So is each removal, and the removals of a run together: every restore
// bundle the run applies is checked (there, its MD5 sum against its record,
// its header and data, every place inside the installation) before the
// first removal, and one that fails refuses them all with nothing changed.
// Before each removal what it changes is kept (CRemovalUndo), which also
// shows that every place it changes lies inside the installation; a removal
// that fails is undone from it and the update stays installed. A removal
// cut short otherwise is completed by the next run, or undone when it
// cannot be completed.
class CUpdateRun
{
public:
    // bundleDir holds the downloaded bundles; clientRoot, the directory that
    // holds the installation root, ends with "/". Progress lines go to the
    // series' message sinks, and to standard output when toStdout.
    CUpdateRun(CSeriesData &offered, CSeriesData &restores, const QString &bundleDir,
               const QString &restoreDir, const QString &clientRoot, bool localRestore,
               bool toStdout);

    // Asked before each update; true ends the phase there.
    void setStopCheck(std::function<bool()> check);
    // Called after each attempt to install an update, whether it worked.
    void setInstallHook(std::function<void(CUpdateItem *item)> hook);

    bool localRestore() const { return local; }

    // The removal phase: empty, or the error that ended it.
    QString removeScheduled();
    // Drops the restore bundles kept for updates that the server no longer
    // holds back; their removal now fetches the server's. Empty, or the
    // error, which leaves the rest of the run to go on.
    QString dropKeptRestores();
    // The install phase: empty, or the error that ended it.
    QString installScheduled();

    const CRunReport &report() const { return done; }

private:
    // The means to undo an update being installed.
    struct CRestore;

    struct CRemoval;
    QString checkRemovals(std::vector<CRemoval> &removals);
    // Why the removal's restore bundle is refused.
    QString refusal(const CRemoval &removal, const CApplyResult &result);
    // What the administrator can do about a kept restore bundle that is
    // damaged and that nothing stands in for.
    QString keptDamagedAdvice(const CUpdateItem &item) const;
    QString removeOne(CRemoval &removal);
    // Keeps what the removal by the opened restore bundle changes, to undo it.
    QString keepTreeForRemoval(const CBundleHeader &header);
    // Undoes the removal of id that failed for cause; the error of the run.
    QString undoRemoval(const QString &id, const QString &cause);
    QString installOne(CUpdateItem *item);
    QString makeRestoreBundle(const CBundleHeader &header, const QString &id, CRestore &undo);
    QString keepRestoreBundle(CUpdateItem *item);
    // Puts the bundle that settles the change in place and records the
    // change as begun.
    QString beginChange(const QString &settlingBundle, const CUpdateItem &restore);
    // Drops the record of the change, complete and recorded, and the bundle
    // it no longer needs.
    QString endChange(const QString &spentBundle);
    // Records the installed update in the restore series and its file.
    QString record(CUpdateItem *item, CRestore &undo);
    // Rolls back the update that failed for cause; the error of the run.
    QString undoInstall(const QString &id, const QString &cause);
    QString restorePath(const QString &id) const;
    // A restore bundle of the server's, fetched for this run.
    QString fetchedRestorePath(const QString &id) const;
    QString writeRestores();
    void fail(const QString &id, const QString &error);
    bool stopped() const;

    CSeriesData &offered;
    CSeriesData &restores;
    QString bundleDir;
    QString restoreDir;
    QString clientRoot;
    bool toStdout;
    bool local;
    std::function<bool()> stopCheck;
    std::function<void(CUpdateItem *)> installHook;
    CPendingChange pending;
    CRunReport done;
};

#endif
