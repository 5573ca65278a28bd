#include "update_session.h"

#include "qtx_guardedfile.h"
#include "update_handover.h"
#include "update_pending.h"
#include "update_series.h"
#include "update_seriesdata.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool missing(const QString &path)
{
    const QFileInfo file(path);
    return !file.exists() && !file.isSymLink();
}

// A download writes its bundle under a private name and renames it into
// place once it is complete; a run killed meanwhile leaves the private file,
// which no later download would reuse. Only plain files whose names are the
// private names of bundles go; whatever else stands there is left alone.
void removeCutShortDownloads(const QString &bundleDir)
{
    const qtx::GuardedFolder folder(bundleDir);
    if (!folder.isOpen())
        return;
    const QStringList entries =
        QDir(bundleDir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &entry : entries) {
        // The bundle folder is the program's own: a private file of an older
        // build's form is a killed download of that build's.
        QString bundle = qtx::GuardedSaveFile::nameOfPrivate(entry);
        if (bundle.isEmpty())
            bundle = qtx::GuardedSaveFile::nameOfFormerPrivate(entry);
        if ((bundle.endsWith(".pck") || bundle.endsWith(".rst"))
            && folder.kind(entry) == qtx::GuardedFolder::PlainFile)
            folder.remove(entry, nullptr);
    }
}

} // namespace

CUpdateSession::CUpdateSession(const QString &restoreDir)
    : dir(restoreDir), lock(dir.lockFile())
{
}

CUpdateSession::Outcome CUpdateSession::fail(Outcome outcome, const QString &error)
{
    failure = error;
    return outcome;
}

CUpdateSession::Outcome CUpdateSession::open(CSeriesData &restores, Access access,
                                             const QString &clientRoot, bool toStdout)
{
    failure.clear();
    if (access != LookOnly) {
        QString error = makeRestoreDir();
        if (error.isEmpty() && !lock.tryLock()) {
            // Held by another run, also where this account may not open
            // the lock file: nothing is read or touched, not even a signal.
            if (lock.error().isEmpty())
                return InProgress;
            // Without the rights to the lock, such a run cannot change the
            // installation either; it goes on looking only.
            if (!(access == ChangeWherePermitted && lock.denied()))
                error = lock.error();
        }
        // What a hand-over left would set an applier going, or stop one,
        // before this run has chosen anything. A run without the lock, which
        // no other run holds, leaves the stop request and the failure to the
        // hand-over it may start, but an applier must not start on an old
        // series before the user has chosen.
        if (error.isEmpty() && lock.isLocked())
            error = clearHandOverSignals(dir.bundleDir());
        else if (error.isEmpty())
            error = clearHandOverStart(dir.bundleDir());
        if (error.isEmpty() && lock.isLocked()) {
            // A bundle folder that an earlier version made under its umask
            // is shared again by the run of its owner.
            qtx::GuardedFolder(dir.path()).shareEntry(QFileInfo(dir.bundleDir()).fileName());
            removeCutShortDownloads(dir.bundleDir());
            error = initRestores(restores);
        }
        if (!error.isEmpty())
            return fail(CannotInitialise, error);
    }
    QString error = readRestores(restores, dir.path());
    if (!error.isEmpty())
        return fail(CorruptRestores, error);
    error = settle(restores, clientRoot, toStdout);
    if (!error.isEmpty())
        return fail(Unsettled, error);
    return Opened;
}

// A new restore folder comes with the bundle folder below it. Each is
// shared with the group that shares the folder above it.
QString CUpdateSession::makeRestoreDir() const
{
    if (QDir(dir.path()).exists())
        return QString();
    if (!QDir().mkpath(dir.path()))
        return "Cannot create directory '" + dir.path() + "'";
    const QFileInfo restore(QFileInfo(dir.path()).absoluteFilePath());
    qtx::GuardedFolder(restore.path()).shareEntry(restore.fileName());
    if (!QDir().mkdir(dir.bundleDir()))
        return "Cannot create '" + QFileInfo(dir.bundleDir()).fileName() + "' directory in '"
               + dir.path() + "'";
    qtx::GuardedFolder(dir.path()).shareEntry(QFileInfo(dir.bundleDir()).fileName());
    return QString();
}

QString CUpdateSession::initRestores(CSeriesData &restores) const
{
    if (!missing(dir.seriesFile()))
        return QString();
    restores.clear();
    restores.version.clear();
    return CUpdateSeries(restores).save(dir.seriesFile(), true);
}

QString CUpdateSession::readRestores(CSeriesData &restores, const QString &restoreDir)
{
    const QString path = CRestoreDir(restoreDir).seriesFile();
    // Only a file that is not there is an empty series; one that is there
    // but cannot be read (a folder, no permission) must not pass for one.
    const bool none = missing(path);
    if (!none && !QFileInfo(path).isFile())
        return "Cannot open file\n     " + path + "\n     to read.";
    return CUpdateSeries(restores).load(path, none);
}

// A run that holds the installation rolls back what an earlier one left
// half done; one that only looks counts that update as not installed.
QString CUpdateSession::settle(CSeriesData &restores, const QString &clientRoot,
                               bool toStdout) const
{
    CPendingChange pending(dir.path());
    if (lock.isLocked())
        return pending.rollBack(restores, clientRoot, toStdout);
    CUpdateItem change;
    QString error;
    if (!pending.recorded(change, error))
        return error;
    if (CUpdateItem *listed = restores.findUpdate(change.id)) {
        restores.items.removeOne(listed);
        delete listed;
    }
    return QString();
}
