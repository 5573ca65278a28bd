#include "update_offer.h"

#include "update_files.h"
#include "update_restoredir.h"
#include "update_seriesdata.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// A download list entry is named by the bundle it fetches; the restore
// bundle's entry carries that bundle's checksum and sizes.
void appendEntry(CSeriesData *download, CUpdateItem *from, bool restoreBundle)
{
    auto *entry = new CUpdateItem;
    entry->Copy(from);
    if (restoreBundle) {
        entry->Inverse();
        entry->id = CRestoreDir::restoreBundleName(entry->id);
    } else {
        entry->id = CRestoreDir::updateBundleName(entry->id);
    }
    if (download->findUpdate(entry->id)) {
        delete entry;
        return;
    }
    download->items.append(entry);
}

bool hasRestoreBundleData(const CUpdateItem *item)
{
    return !item->rchecksum.isEmpty() && item->rsize > 0 && item->rfullsize > 0;
}

void resetStates(CSeriesData *series)
{
    for (CUpdateItem *item : series->items)
        item->state = ITEM_NONE;
}

// In the local-restore regime an installed update beyond the offered series
// is newer than every offered one: it goes when any offered update goes, as
// the list's own rule unchecks every newer row.
void joinLocal(CSeriesData *offered, CSeriesData *restore)
{
    const int common = std::min(offered->n_updates(), restore->n_updates());
    for (int i = 0; i < common; ++i)
        restore->items.at(i)->state = offered->items.at(i)->state;
    const bool removing = !offered->items.isEmpty() && offered->items.last()->state < 0;
    for (int i = common; i < restore->n_updates(); ++i)
        restore->items.at(i)->state = removing ? ITEM_REMOVE_LOCAL : ITEM_NONE;
}

// Whether installed is removed with the restore bundle kept for it: one that
// is intact, or one that the server has no copy of (its removal then says
// why it is refused).
bool removedWithKept(const CUpdateItem *installed, const QString &restoreDir)
{
    if (!QFileInfo(CRestoreDir(restoreDir).restoreBundle(installed->id)).isFile())
        return false;
    return !hasRestoreBundleData(installed) || keptRestoreIntact(*installed, restoreDir);
}

// Whether the server's restore bundle may stand in for the one made on the
// spot for installed, which is damaged or missing: the server ships one for
// the update, and the update installed is the server's, by the update
// bundle's MD5 sum recorded when it was installed.
bool serverRestoreFits(const CUpdateItem *installed, const CUpdateItem *server)
{
    return server && !hasRestoreBundleData(installed) && hasRestoreBundleData(server)
           && !installed->uchecksum.isEmpty()
           && installed->uchecksum.compare(server->checksum, Qt::CaseInsensitive) == 0;
}

QString sizeText(const QString &checksum, qint64 size)
{
    return "MD5 sum " + checksum.toUpper() + " and " + QString::number(size) + " bytes";
}

// An installed update that the offered series does not carry in the same
// form: its restore bundle is either kept in the restore directory or
// fetched from the server by the item's own restore-bundle data, which the
// server's restore bundle of that name (the offered item server, if any)
// must still match. Empty, or why it cannot be removed.
QString scheduleUnofferedRemoval(CUpdateItem *item, const CUpdateItem *server,
                                 const QString &restoreDir)
{
    if (serverRestoreFits(item, server) && !keptRestoreIntact(*item, restoreDir)) {
        // Recorded as the server lists the update, it is removed by the
        // server's restore bundle, fetched for the run.
        item->Copy(const_cast<CUpdateItem *>(server));
        item->onhold = false;
        item->state = ITEM_REMOVE_FETCH;
        return QString();
    }
    if (removedWithKept(item, restoreDir)) {
        // In this regime the flag says that the restore bundle is kept.
        item->onhold = true;
        item->state = ITEM_REMOVE_LOCAL;
        return QString();
    }
    if (!hasRestoreBundleData(item)) {
        const QString kept = CRestoreDir(restoreDir).restoreBundle(item->id);
        return "The restore package of update " + item->id + ", '" + kept + "', is missing, and "
               + (server ? QString("the server has none for the update as installed (its restore"
                                   " package was made on the spot)")
                         : QString("the server no longer offers the update"))
               + "; it cannot be removed.";
    }
    // The server rebuilt the update with a new restore bundle under the old
    // name: fetching it could only fail, and every run the same way.
    if (server && (server->rchecksum.compare(item->rchecksum, Qt::CaseInsensitive) != 0
                   || server->rsize != item->rsize))
        return "The server's restore package of update " + item->id
               + " is not the one recorded for the update as installed: the updates file lists "
               + sizeText(server->rchecksum, server->rsize) + ", where \"restores.xml\" records "
               + sizeText(item->rchecksum, item->rsize) + " for it; update " + item->id
               + " as installed cannot be removed.";
    item->onhold = false;
    item->state = ITEM_REMOVE_FETCH;
    return QString();
}

QString joinServer(CSeriesData *offered, CSeriesData *restore, CSeriesData *splitOff,
                   const QString &restoreDir)
{
    // Unchecking an installed update removes it and every newer one: the
    // user asked for the removals from there on.
    int asked = restore->n_updates() + splitOff->n_updates();
    for (int i = 0; i < offered->n_updates(); ++i) {
        CUpdateItem *item = offered->items.at(i);
        if (item->state < 0 && i < restore->n_updates()) {
            asked = std::min(asked, i);
            CUpdateItem *installed = restore->items.at(i);
            // A kept restore bundle that is missing or damaged gives way to
            // the server's copy.
            if (installed->onhold && !removedWithKept(installed, restoreDir))
                installed->onhold = false;
            item->state = installed->onhold ? ITEM_REMOVE_LOCAL : ITEM_REMOVE_FETCH;
            installed->state = item->state;
        } else if (item->state > 0) {
            item->state = item->onhold ? ITEM_INSTALL_ONHOLD : ITEM_INSTALL;
        }
    }
    const int from = std::min(offered->n_updates(), restore->n_updates());
    restore->items.append(splitOff->items);
    splitOff->items.clear();
    for (int i = from; i < restore->n_updates(); ++i) {
        CUpdateItem *item = restore->items.at(i);
        const CUpdateItem *server = offered->findUpdate(item->id);
        // Removed unasked, to make way for the updates before it, an update
        // must be offered again, or the run would lose it.
        if (i < asked && !server)
            return "Update " + item->id + " is installed, but this run would not install it again"
                   " (the server holds it back, or no longer lists it): making way for the updates"
                   " before it would remove it for good.";
        const QString error = scheduleUnofferedRemoval(item, server, restoreDir);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

} // namespace

CUpdateItem restoreBundleOf(const CUpdateItem &installed)
{
    CUpdateItem bundle;
    bundle.Copy(const_cast<CUpdateItem *>(&installed));
    if (hasRestoreBundleData(&installed))
        bundle.Inverse();
    return bundle;
}

bool keptRestoreIntact(const CUpdateItem &installed, const QString &restoreDir)
{
    QFile file(CRestoreDir(restoreDir).restoreBundle(installed.id));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    const QString recorded = restoreBundleOf(installed).checksum.toUpper();
    return !recorded.isEmpty() && md5Hex(&file) == recorded;
}

void applyOfferRule(CSeriesData &series, const QString &newestInstalled, bool expert,
                    const QSet<QString> &putBack)
{
    const int n = series.n_updates();
    int limit = n;
    if (!expert) {
        for (int i = 0; i < n; ++i) {
            if (series.items.at(i)->onhold) {
                limit = i;
                break;
            }
        }
        while (limit < n && putBack.contains(series.items.at(limit)->id))
            ++limit;
    }
    int cut = limit + 1;
    for (int i = 0; i < limit; ++i) {
        const CUpdateItem *item = series.items.at(i);
        // Identifiers compare as text, code unit by code unit.
        if (item->blocking && (newestInstalled.isEmpty() || newestInstalled < item->id)) {
            cut = i + 1;
            break;
        }
    }
    const int keep = std::min(limit, cut);
    while (series.n_updates() > keep)
        delete series.items.takeLast();
}

QString highestId(const CSeriesData &series)
{
    return series.items.isEmpty() ? QString() : series.items.last()->id;
}

QString newestInstalled(const CSeriesData &restore, const CSeriesData &setAside)
{
    return std::max(highestId(restore), highestId(setAside));
}

QSet<QString> putBackAtSwitch(const CSeriesData &setAside)
{
    QSet<QString> ids;
    for (const CUpdateItem *item : setAside.items) {
        if (!hasRestoreBundleData(item))
            ids.insert(item->id);
    }
    return ids;
}

bool lacksRestoreData(const CSeriesData &series)
{
    for (const CUpdateItem *item : series.items) {
        if (!hasRestoreBundleData(item))
            return true;
    }
    return false;
}

void splitRestoreSeries(CSeriesData *offered, CSeriesData *restore, CSeriesData *splitOff)
{
    const int m = std::min(restore->n_updates(), offered->n_updates());
    int common = 0;
    while (common < m && restore->items.at(common)->checksum == offered->items.at(common)->checksum)
        ++common;
    for (int i = 0; i < common; ++i) {
        if (!restore->items.at(i)->onhold)
            offered->items.at(i)->onhold = false;
    }
    const QList<CUpdateItem *> setAside = restore->items.mid(common);
    restore->items.erase(restore->items.begin() + common, restore->items.end());
    splitOff->items = setAside + splitOff->items;
}

void markInstalledUpdates(CSeriesData *offered, CSeriesData *restore)
{
    for (CUpdateItem *item : offered->items)
        item->checked = restore->findUpdate(item->id) != nullptr;
}

QString joinRestoreSeries(CSeriesData *offered, CSeriesData *restore, CSeriesData *splitOff,
                          int keptLength, const QString &restoreDir, bool localRestore)
{
    // Whatever an earlier join appended goes back to the set-aside series.
    if (restore->n_updates() > keptLength) {
        splitOff->items = restore->items.mid(keptLength) + splitOff->items;
        restore->items.erase(restore->items.begin() + keptLength, restore->items.end());
    }
    resetStates(restore);
    if (localRestore) {
        joinLocal(offered, restore);
        return QString();
    }
    const QString error = joinServer(offered, restore, splitOff, restoreDir);
    if (!error.isEmpty()) {
        // A half-scheduled run could remove newer updates and then stop at
        // this one, or install over it: nothing is done instead.
        resetStates(offered);
        resetStates(restore);
    }
    return error;
}

void fillDownloadList(CSeriesData *offered, CSeriesData *restore, CSeriesData *download,
                      int keptLength, bool localRestore)
{
    download->clear();
    if (localRestore) {
        for (CUpdateItem *item : offered->items)
            appendEntry(download, item, false);
        return;
    }
    for (CUpdateItem *item : offered->items) {
        if (item->state == ITEM_REMOVE_FETCH || item->state == ITEM_INSTALL_ONHOLD)
            appendEntry(download, item, true);
    }
    const int unoffered = std::min(offered->n_updates(), keptLength);
    for (int i = unoffered; i < restore->n_updates(); ++i) {
        if (restore->items.at(i)->state == ITEM_REMOVE_FETCH)
            appendEntry(download, restore->items.at(i), true);
    }
    for (CUpdateItem *item : offered->items) {
        if (item->state > 0)
            appendEntry(download, item, false);
    }
    for (CUpdateItem *entry : download->items)
        entry->state = ITEM_INSTALL;
}
