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
// which follows the applier until it has ended (a close of the window asks
// the applier to stop and waits too): no other run can start while the
// applier works. The start signal and the series copy go when the hand-over
// ends, so that no applier can start on them later.

#include "setup_updatepage.h"

#include "qtx_guardedfile.h"
#include "update_data.h"
#include "update_handover.h"
#include "update_lock.h"
#include "update_restoredir.h"
#include "update_series.h"
#include "update_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextEdit>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The log is read at most this much a poll, so that the window answers
// however fast the applier writes.
const qint64 logPiece = 256 * 1024;
// Unread log beyond logBacklog is passed over but for its last logResume
// bytes: the display keeps only a tail of it anyway, and "update.log" keeps
// it all.
const qint64 logBacklog = 4 * logPiece;
const qint64 logResume = 64 * 1024;
// The display's tail, in lines; a line longer than lineLimit is shown in
// pieces of that length.
const int tailLines = 2000;
const int lineLimit = 4096;

const char *const waitingToClose = "Waiting for the update applier to end, then the window closes";

// The text with every line longer than lineLimit broken into pieces.
QString inPieces(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / lineLimit);
    int lineStart = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lineStart = i + 1;
        } else if (i - lineStart == lineLimit) {
            out += '\n';
            lineStart = i;
        }
        out += text[i];
    }
    return out;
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
    closeWhenEnded = false;
    runError.clear();
    // The display is a window onto the log, which may grow without end.
    display->document()->setMaximumBlockCount(tailLines);
    // A run that may not hold the installation itself hands over only while
    // no other run holds it, and then touches none of the other run's
    // signals.
    const QString lockFile = CRestoreDir(restoreDir).lockFile();
    if (CUpdateLock::heldByAnother(lockFile)) {
        refuseHandOver(CUpdateLock::inProgressText(CUpdateLock::holderOf(lockFile)));
        return;
    }
    handingOver = true;
    handOverGoal = handOverTarget(seriesData, restoreData);
    idsBefore.clear();
    firstRemoval = restoreData->n_updates();
    for (int i = restoreData->n_updates() - 1; i >= 0; --i) {
        idsBefore.prepend(restoreData->items.at(i)->id);
        if (restoreData->items.at(i)->state < 0)
            firstRemoval = i;
    }
    const QString error = writeHandOverFiles();
    if (!error.isEmpty()) {
        endHandOver(true, error);
        return;
    }
    QTimer::singleShot(300, this, &CSetupUpdatePage::waitForUpdateApplied);
}

QString CSetupUpdatePage::writeHandOverFiles()
{
    // Signals left by an earlier hand-over would start the applier on an old
    // series, stop it at once or be taken for its failure; a link among
    // them would lead the writes below elsewhere. What cannot be removed
    // ends the hand-over here, before anything is written.
    QString error = clearHandOverSignals(tmpDir);
    if (!error.isEmpty())
        return error;

    // Made new, never through an entry that appeared since the clearing.
    error = writeHandOverFile(tmpDir, CRestoreDir::seriesName, CUpdateSeries(*seriesData).xml().toUtf8());
    if (!error.isEmpty())
        return error;

    error = openLogTail();
    if (!error.isEmpty())
        return error;

    // The start signal last: the applier starts on it.
    return writeHandOverFile(tmpDir, CRestoreDir::doneSignal,
                             QByteArray::number(handOverGoal) + "\n");
}

QString CSetupUpdatePage::openLogTail()
{
    // The applier appends to the log; on a first update there is none yet.
    // Neither made nor read through a link that another account may have
    // left in the restore directory.
    const QString logName = CRestoreDir(restoreDir).logFile();
    const QFileInfo where(logName);
    const qtx::GuardedFolder folder(where.path());
    if (folder.kind(where.fileName()) == qtx::GuardedFolder::Missing) {
        QFile create;
        if (folder.open(where.fileName(), create, QIODevice::Append, nullptr))
            qtx::shareAsFolder(folder.handle(), create.handle());
    }
    delete logTail;
    logTail = new QFile(this);
    logBuffer.clear();
    QString error;
    const int fd = folder.openDescriptor(where.fileName(), O_RDONLY, &error);
    if (fd < 0)
        return "Cannot open " + logName + " for reading: " + error;
    if (!logTail->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return "Cannot open " + logName + " for reading";
    }
    logTail->seek(logTail->size());
    return QString();
}

void CSetupUpdatePage::waitForUpdateApplied()
{
    // Given up (the program is ending): nothing more to follow.
    if (!handingOver)
        return;
    QCoreApplication::processEvents();
    if (followLog()) {
        QTimer::singleShot(1, this, &CSetupUpdatePage::waitForUpdateApplied);
        return;
    }
    // Only while the bundle directory exists can the applier report failure.
    if (!QFileInfo::exists(tmpDir)) {
        endHandOver(false, QString());
        return;
    }
    if (QFileInfo::exists(tmpDir + CRestoreDir::failedSignal)) {
        endHandOver(true, "Update failed");
        return;
    }
    if (stopSignalled) {
        QTimer::singleShot(800, this, &CSetupUpdatePage::waitForUpdateApplied);
        return;
    }
    if (stopRequested) {
        if (QDir().mkdir(tmpDir + CRestoreDir::stopSignal)) {
            setStatusLine(closeWhenEnded ? QString(waitingToClose)
                                         : QString("Stopping after the current update is installed"));
            appendParagraph("\nStop requested: the update applier installs no further update after the one "
                            "it is installing. Waiting for it to end.\n");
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

bool CSetupUpdatePage::followLog()
{
    if (!logTail || !logTail->isOpen())
        return false;
    const qint64 from = logTail->pos();
    const qint64 size = logTail->size();
    if (size - from > logBacklog) {
        // Only the last lines are worth showing; they start after a line end.
        logTail->seek(size - logResume);
        logTail->readLine(lineLimit);
        appendParagraph(QString("[... %1 bytes of the log not shown here; the whole log is in %2]")
                            .arg(logTail->pos() - from)
                            .arg(CRestoreDir(restoreDir).logFile()));
        logBuffer.clear();
    }
    QByteArray added = logTail->read(logPiece);
    const int zero = added.indexOf('\0');
    if (zero >= 0)
        added.truncate(zero);
    logBuffer += QString::fromLatin1(added);
    int end = logBuffer.lastIndexOf('\n');
    // A line without end for too long is shown as far as it has come.
    if (end < 0 && logBuffer.size() >= lineLimit)
        end = logBuffer.size();
    if (end < 0)
        return false;
    appendParagraph(inPieces(logBuffer.left(end)));
    logBuffer.remove(0, end + 1);
    return true;
}

void CSetupUpdatePage::endHandOver(bool failed, QString text)
{
    handingOver = false;
    // What a wrapper starts an applier on must not outlive the hand-over.
    QString error = clearHandOverStart(tmpDir);
    // The applier changed the installation: the counts that the exit status
    // is made of come from what it left; without them the outcome is not
    // known, which is an error of the run.
    if (error.isEmpty()) {
        error = rereadRestores();
        runError = error;
    }
    if (!failed && !error.isEmpty()) {
        failed = true;
        text = error;
    }
    // A failed hand-over is a failed run for whoever asks afterwards.
    if (failed) {
        errors = true;
        displayHelpMessage(text);
    } else if (stopRequested) {
        int removalsLeft = 0;
        int installsLeft = 0;
        handOverLeft(removalsLeft, installsLeft);
        interrupted = removalsLeft > 0 || installsLeft > 0;
        if (interrupted)
            appendParagraph(stoppedLine(removalsLeft, installsLeft).chopped(1));
    }
    finishUpdate();
    if (failed)
        setStatusLine("Update failed");
    if (logTail)
        logTail->close();
}

void CSetupUpdatePage::handOverLeft(int &removalsLeft, int &installsLeft) const
{
    QStringList idsAfter;
    for (const CUpdateItem *item : restoreData->items)
        idsAfter << item->id;
    const int left = idsAfter.size();
    // The applier removes before it installs: the series it was given, cut
    // short but above the first removal, has removals and every install left.
    if (removalsAsked > 0 && left > firstRemoval && idsAfter == idsBefore.mid(0, left)) {
        removalsLeft = left - firstRemoval;
        installsLeft = installsAsked;
    } else {
        removalsLeft = 0;
        installsLeft = qBound(0, handOverGoal - left, installsAsked);
    }
}

QString CSetupUpdatePage::rereadRestores()
{
    // An unreadable series counts every offered update as not installed.
    return CUpdateSession::readRestores(*restoreData, restoreDir);
}

bool CSetupUpdatePage::followingApplier() const
{
    return running && handingOver;
}

void CSetupUpdatePage::stopForClose()
{
    if (!followingApplier())
        return;
    closeWhenEnded = true;
    stopUpdate();
    setStatusLine(waitingToClose);
}

void CSetupUpdatePage::abandonApplier()
{
    if (!followingApplier())
        return;
    handingOver = false;
    // No run holds the installation once this one has ended: an applier at
    // work stops after its update, and the stop request stays for it.
    if (!stopSignalled)
        QDir().mkdir(tmpDir + CRestoreDir::stopSignal);
    clearHandOverStart(tmpDir);
    rereadRestores();
}

void CSetupUpdatePage::refuseHandOver(const QString &text)
{
    errors = true;
    runError = text;
    message(pageFrame, MSG_ERROR, "Update in progress",
            text + "<br><br>Nothing was handed over to the update applier. Please try again when the other "
                   "update has finished.");
    appendParagraph("\n\n" + text + "\n");
    finishUpdate();
}

void CSetupUpdatePage::displayHelpMessage(const QString &text)
{
    appendParagraph("\n\n" + text + "\n\n" + "Try to apply update from " + "Terminal" + ":\n"
                    + QDir::cleanPath(restoreDir + "../bin/dezive") + " -m 99\n\n"
                    + "If the problem persists, please also write to the TESK help desk:\n"
                    + TESK_HELPDESK + "\n\n");
}
