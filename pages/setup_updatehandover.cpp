// The hand-over of a -download-only run with a window: a separate applier,
// started by a wrapper script beside this program, installs the downloaded
// bundles. The two sides meet only through files in the bundle directory
// and through "update.log" in the restore directory:
//   "restores.xml"  the offered series, written here
//   "U_DONE"        the number of updates installed when the applier is done
//   "U_TERM"        (directory) stop after the update being installed
//   "A_TERM"        made by the applier when it failed
// The applier removes the bundle directory when it has succeeded. The lock
// on the installation that the update list took stays with this program,
// which follows the applier until it has ended: no other run can start
// while the applier works.

#include "setup_updatepage.h"

#include "update_data.h"
#include "update_restoredir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

const char *const doneFile = "U_DONE";
const char *const stopDir = "U_TERM";
const char *const failedEntry = "A_TERM";

void removeEntry(const QString &path)
{
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

} // namespace

int CSetupUpdatePage::handOverTarget(CUpdateData *series, CUpdateData *restore)
{
    for (int i = series->n_updates() - 1; i >= 0; --i) {
        if (series->items.at(i)->state > 0)
            return i + 1;
    }
    for (int i = 0; i < restore->n_updates(); ++i) {
        if (restore->items.at(i)->state < 0)
            return i;
    }
    return 0;
}

void CSetupUpdatePage::handOver()
{
    stopSignalled = false;
    logWritten = true;
    const QString error = writeHandOverFiles();
    if (!error.isEmpty()) {
        endHandOver(true, error);
        return;
    }
    QTimer::singleShot(300, this, &CSetupUpdatePage::waitForUpdateApplied);
}

QString CSetupUpdatePage::writeHandOverFiles()
{
    // Signals left by an earlier hand-over would stop the applier at once or
    // be taken for its failure in this one.
    removeEntry(tmpDir + stopDir);
    removeEntry(tmpDir + failedEntry);

    QString error = seriesData->writeUpdates(tmpDir + CRestoreDir::seriesName);
    if (!error.isEmpty())
        return error;

    // The applier appends to the log; on a first update there is none yet.
    const QString logName = CRestoreDir(restoreDir).logFile();
    if (!QFileInfo::exists(logName)) {
        QFile create(logName);
        create.open(QIODevice::Append);
    }
    delete logTail;
    logTail = new QFile(logName, this);
    logBuffer.clear();
    if (!logTail->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return "Cannot open " + logName + " for reading";
    logTail->seek(logTail->size());

    QFile done(tmpDir + doneFile);
    if (!done.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return "Cannot write signal file " + done.fileName();
    done.write(QString::number(handOverTarget(seriesData, restoreData)).toLatin1() + "\n");
    done.close();
    return QString();
}

void CSetupUpdatePage::waitForUpdateApplied()
{
    QCoreApplication::processEvents();
    if (logTail && logTail->isOpen()) {
        QByteArray added = logTail->readAll();
        const int zero = added.indexOf('\0');
        if (zero >= 0)
            added.truncate(zero);
        logBuffer += QString::fromLatin1(added);
        const int end = logBuffer.lastIndexOf('\n');
        if (end >= 0) {
            appendParagraph(logBuffer.left(end));
            logBuffer.remove(0, end + 1);
            QTimer::singleShot(1, this, &CSetupUpdatePage::waitForUpdateApplied);
            return;
        }
    }
    // Only while the bundle directory exists can the applier report failure.
    if (!QFileInfo::exists(tmpDir)) {
        endHandOver(false, QString());
        return;
    }
    if (QFileInfo::exists(tmpDir + failedEntry)) {
        endHandOver(true, "Update failed");
        return;
    }
    if (stopSignalled) {
        QTimer::singleShot(800, this, &CSetupUpdatePage::waitForUpdateApplied);
        return;
    }
    if (stopRequested) {
        if (QDir().mkdir(tmpDir + stopDir)) {
            setStatusLine("Stopping after the current update is installed");
            stopSignalled = true;
            QTimer::singleShot(0, this, &CSetupUpdatePage::waitForUpdateApplied);
        } else {
            setStatusLine("Failed to create signal directory; continuing");
            QTimer::singleShot(8, this, &CSetupUpdatePage::waitForUpdateApplied);
        }
        return;
    }
    QTimer::singleShot(8, this, &CSetupUpdatePage::waitForUpdateApplied);
}

void CSetupUpdatePage::endHandOver(bool failed, const QString &text)
{
    // A failed hand-over is a failed run for whoever asks afterwards.
    if (failed) {
        errors = true;
        displayHelpMessage(text);
    }
    finishUpdate();
    if (failed)
        setStatusLine("Update failed");
    if (logTail)
        logTail->close();
}

void CSetupUpdatePage::displayHelpMessage(const QString &text)
{
    appendParagraph("\n\n" + text + "\n\n" + "Try to apply update from " + "Terminal" + ":\n"
                    + QDir::cleanPath(restoreDir + "../bin/dezive") + " -m 99\n\n"
                    + "If the problem persists, please also write to the TESK help desk:\n"
                    + TESK_HELPDESK + "\n\n");
}
