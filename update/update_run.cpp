#include "update_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "update_applier.h"
#include "update_offer.h"
#include "update_series.h"
#include "update_seriesdata.h"

namespace {

const char *const restoresFile = "restores.xml";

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

CUpdateRun::CUpdateRun(CSeriesData &offered, CSeriesData &restores, const QString &bundleDir,
                       const QString &restoreDir, const QString &clientRoot, bool toStdout)
    : offered(offered), restores(restores), bundleDir(bundleDir), restoreDir(restoreDir),
      clientRoot(clientRoot), toStdout(toStdout), local(lacksRestoreData(offered))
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

QString CUpdateRun::writeRestores()
{
    return CUpdateSeries(restores).write(QDir(restoreDir).filePath(restoresFile));
}

QString CUpdateRun::removeScheduled()
{
    for (int i = restores.n_updates() - 1; i >= 0 && !stopped(); --i) {
        CUpdateItem *item = restores.items.at(i);
        if (item->state >= 0)
            continue;
        const QString id = item->id;
        const QString error = removeOne(item);
        if (!error.isEmpty()) {
            fail(id, error);
            return error;
        }
        done.removed << id;
    }
    return QString();
}

QString CUpdateRun::removeOne(CUpdateItem *item)
{
    const QString id = item->id;
    const QString bundle = QDir(restoreDir).filePath(id + ".rst");
    // In the server-restore regime a restore item on hold has its restore
    // bundle kept in the restore directory; the others were fetched for this
    // run.
    const bool fetched = !local && !item->onhold;
    if (fetched) {
        const QString error = moveFile(QDir(bundleDir).filePath(id + ".rst"), bundle);
        if (!error.isEmpty())
            return error;
    }
    const CApplyResult result = CBundleApplier(restores, toStdout)
                                    .apply(id, local ? QString() : item->rchecksum, restoreDir,
                                           clientRoot, nullptr, QString(), true);
    if (!result.ok()) {
        // The download page keeps a file of the right size as fetched, so a
        // refused bundle that stayed would fail every later run as well.
        if (fetched && result.outcome == CApplyResult::BundleDamaged)
            QFile::remove(bundle);
        return result.error;
    }
    if (local)
        return CUpdateSeries(restores).remove(id, restoreDir, toStdout);
    restores.items.removeOne(item);
    delete item;
    const QString error = writeRestores();
    return error.isEmpty() ? removeFile(bundle) : error;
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
        if (!offered.items.at(i)->onhold && installed->onhold) {
            installed->onhold = false;
            dropped << QDir(restoreDir).filePath(installed->id + ".rst");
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
    const QString bundle = QDir(bundleDir).filePath(id + ".pck");
    const CApplyResult result =
        CBundleApplier(offered, toStdout)
            .apply(id, item->checksum, bundleDir, clientRoot, local ? &restores : nullptr,
                   local ? restoreDir : QString(), false);
    QCoreApplication::processEvents();
    if (!result.ok()) {
        if (result.outcome == CApplyResult::BundleDamaged)
            QFile::remove(bundle);
        return result.error;
    }
    if (local) {
        QFile::remove(bundle);
        return QString();
    }
    // The kept restore bundle is in place before "restores.xml" says so.
    QString error;
    if (item->onhold) {
        error = moveFile(QDir(bundleDir).filePath(id + ".rst"),
                         QDir(restoreDir).filePath(id + ".rst"));
        if (!error.isEmpty())
            return error;
    }
    auto *installed = new CUpdateItem;
    installed->Copy(item);
    installed->state = ITEM_NONE;
    restores.items.append(installed);
    error = writeRestores();
    return error.isEmpty() ? removeFile(bundle) : error;
}
