/*
 * Turns the restore directory's path into the paths of the entries in it by joining strings, so a
 * returned path says nothing about whether the entry exists. Only the installation's name is
 * looked up in the file system. The fixed names go through file(), and names made from an update
 * id share their extension with the restore series.
 */
#include "update_restoredir.h"

#include <QDir>
#include <QFileInfo>

#include "update_seriesdata.h"

namespace {

// Used by both restoreBundleName() and nameRestoreSeries(), so that the two agree on a restore
// bundle's name.
const char *const restoreBundleExt = ".rst";

} // namespace

const char *const CRestoreDir::seriesName = "restores.xml";
const char *const CRestoreDir::doneSignal = "U_DONE";
const char *const CRestoreDir::stopSignal = "U_TERM";
const char *const CRestoreDir::failedSignal = "A_TERM";

QString CRestoreDir::updateBundleName(const QString &id)
{
    return id + ".pck";
}

QString CRestoreDir::restoreBundleName(const QString &id)
{
    return id + QString::fromLatin1(restoreBundleExt);
}

void CRestoreDir::nameRestoreSeries(CSeriesData &series)
{
    series.xmlName = QString::fromLatin1(seriesName);
    series.bundleExt = QString::fromLatin1(restoreBundleExt);
}

CRestoreDir::CRestoreDir(const QString &path) : dir(path) {}

QString CRestoreDir::file(const char *name) const
{
    return QDir(dir).filePath(QString::fromLatin1(name));
}

QString CRestoreDir::installationName() const
{
    // With the directory at "/opt/tesk-9/restore" this gives "tesk-9". Links are resolved first; a
    // path that does not exist gives an empty name, for which placeMovedRelease() leaves the
    // header alone.
    return QFileInfo(QFileInfo(dir).absoluteFilePath() + "/..").canonicalFilePath().section('/', -1);
}

QString CRestoreDir::seriesFile() const
{
    return file(seriesName);
}

QString CRestoreDir::restoreBundle(const QString &id) const
{
    return QDir(dir).filePath(restoreBundleName(id));
}

QString CRestoreDir::bundleDir() const
{
    return file("tmp");
}

QStringList CRestoreDir::handOverEntries(const QString &bundleDir)
{
    QStringList entries;
    // seriesName means the copy in bundleDir here, not seriesFile().
    for (const char *name : {doneSignal, seriesName, stopSignal, failedSignal})
        entries << QDir(bundleDir).filePath(QString::fromLatin1(name));
    return entries;
}

QString CRestoreDir::logFile() const
{
    return file("update.log");
}

QString CRestoreDir::changeRecord() const
{
    return file("pending.xml");
}

QString CRestoreDir::changeBundle() const
{
    return file("pending.bundle");
}

QString CRestoreDir::changeUndo() const
{
    return file("pending.undo");
}

QString CRestoreDir::lockFile() const
{
    return file("update.lock");
}
