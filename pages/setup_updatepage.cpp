/*
 * Carries out the scheduled removals and installs of updates, in a setup page or on the console,
 * and reports and logs the outcome. setSeries() and the directory setters supply the data;
 * startUpdate(QLabel *) then switches the buttons and starts the parameterless slot from a timer,
 * and that slot drives a CUpdateRun. Meanwhile stopUpdate() only raises stopRequested, which the
 * run can query through a callback. A run in this process ends in finishUpdate(), which writes the
 * log, clears running and emits updateHasFinished().
 */
#include "setup_updatepage.h"

#include "qtx_guardedfile.h"
#include "qtx_xmlutils.h"
#include "setup_msgdialog.h"
#include "setup_shared.h"
#include "update_data.h"
#include "update_restoredir.h"
#include "update_run.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Written at the end of a failed run, below the cause that showErrors() has already put there.
const char *const adviceText =
    "\n === THERE WERE ERRORS.\n\n === WHAT TO DO:\n"
    "  1. Relaunch the updater and uninstall the last update module.\n"
    "  2. Check above messages (they may be found in update log in 'restore'\n"
    "     directory) and try to eliminate the cause for update failure.\n"
    "  3. Try to repeat updating; if problem persists, report this to TESK.\n";

// The paths are later joined by plain concatenation, as in restoreDir + "task.bean", so the slash
// has to be there.
QString withSlash(const QString &dir)
{
    return dir.endsWith('/') ? dir : dir + "/";
}

} // namespace

// The counts stay at -1 until a run sets them to 0, so getUpdateStatus() can tell "not run" from
// "nothing changed". logWritten starts as true because a page that never ran has nothing to log.
CSetupUpdatePage::CSetupUpdatePage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      notices(nullptr),
      seriesData(nullptr),
      restoreData(nullptr),
      localRestore(false),
      pageLayout(nullptr),
      titleLabel(nullptr),
      display(nullptr),
      statusLabel(nullptr),
      installedCount(-1),
      removedCount(-1),
      logTail(nullptr),
      logWritten(true),
      errors(false),
      stopRequested(false),
      stopSignalled(false),
      downloadOnly(false),
      running(false),
      handingOver(false),
      closeWhenEnded(false),
      removalsAsked(0),
      installsAsked(0),
      interrupted(false),
      handOverGoal(0),
      firstRemoval(0)
{
}

CSetupUpdatePage::~CSetupUpdatePage()
{
    // Catches a run whose record was not written, such as one cut off by closing the program.
    // restoreDir is empty if setRestoreDirectory() was never called.
    if (!logWritten && display && pageFrame && !restoreDir.isEmpty()
        && !display->toPlainText().isEmpty())
        appendLogFile();
}

int CSetupUpdatePage::pageID()
{
    return PAGE_UPDATE;
}

bool CSetupUpdatePage::readSetupTask(QDomElement const &page)
{
    readTaskButtons(page);
    bool ok = true;
    // A title that cannot be read is replaced by a visible error text and makes the result false.
    if (pageFrame && titleLabel) {
        bool titleOk = true;
        const QString title = qtx::readXMLString(page, "title", QString(), titleOk).trimmed();
        titleLabel->setText(titleOk ? qtx::getHTMLString(title) : QString("XML error"));
        activateNextButton(false);
        ok = titleOk;
    }
    taskMessage = qtx::readXMLString(page, "message", QString(), ok).trimmed();
    logWritten = true;
    return ok;
}

void CSetupUpdatePage::setupPage()
{
    CSetupPage::setupPage();
    statusLabel = nullptr;
    logWritten = true;
    // Without a frame no widgets exist and display stays null, so code that uses the display has
    // to test pageFrame first.
    if (!pageFrame)
        return;
    titleLabel = new QLabel(" ", pageFrame);
    display = new QTextEdit(pageFrame);
    display->setReadOnly(true);
    display->setLineWrapMode(QTextEdit::NoWrap);
    display->setHtml("<i>Ready to make changes</i>");
    appendParagraph(" \n");

    QPalette palette = pageFrame->palette();
    // Both groups: with only the active one the log turned grey on white
    // whenever the window lost the focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Base, Qt::black);
        palette.setColor(group, QPalette::Text, QColor(245, 245, 245));
    }
    // Set on the frame, the palette reaches the display by Qt's inheritance from parent to child.
    pageFrame->setPalette(palette);

    pageLayout = new QVBoxLayout(pageFrame);
    pageLayout->addWidget(titleLabel, 0);
    // With stretch 100 against 0 the display takes the spare height and the title keeps its own.
    pageLayout->addWidget(display, 100);
}

void CSetupUpdatePage::setSetupDirectory(const QString &dir)
{
    setupDir = withSlash(dir);
}

void CSetupUpdatePage::setRestoreDirectory(const QString &dir)
{
    restoreDir = withSlash(dir);
}

void CSetupUpdatePage::setTmpDirectory(const QString &dir)
{
    // Only the default directory is created here; one that the caller names is taken as it is.
    if (dir.isEmpty()) {
        tmpDir = withSlash(getAppFilePath("tmp"));
        QDir().mkpath(tmpDir);
    } else {
        tmpDir = withSlash(dir);
    }
}

// Only the pointers are stored and the destructor does not delete them, so both series must
// outlive the run.
void CSetupUpdatePage::setSeries(CUpdateData *series, CUpdateData *restore, bool local)
{
    seriesData = series;
    restoreData = restore;
    localRestore = local;
}

void CSetupUpdatePage::getUpdateStatus(int &applied, int &removed, bool &failed)
{
    applied = installedCount;
    removed = removedCount;
    failed = errors;
}

bool CSetupUpdatePage::consoleMode() const
{
    // Read through the pointer on each call, so a later change of the mode counts. This is not the
    // same as having no window: code here tests pageFrame separately.
    return *runMode == MODE_AUTO;
}

// ---------------------------------------------------------------------------
// Starting and stopping.

void CSetupUpdatePage::startUpdate(QLabel *label)
{
    // The window may call this again (Apply, or entering the page anew)
    // while a run is still going: runs never overlap.
    if (running)
        return;
    // Set before anything below can process events; otherwise a second click delivered by
    // processEvents() would schedule another run.
    running = true;
    if (!consoleMode() && pageFrame) {
        activateStopInstButton(true);
        activateStartUpdateButton(false);
        activateBackButton(false);
        activateCancelButton(false);
        activateFinishButton(false);
    }
    if (!taskMessage.isEmpty())
        message(pageFrame, MSG_INFO, "Information", qtx::getHTMLString(taskMessage));
    statusLabel = label;
    errors = false;
    stopRequested = false;
    interrupted = false;
    logWritten = false;
    consoleRecord.clear();
    QCoreApplication::processEvents();
    // The work starts from the event loop after this call has returned to the window.
    // qOverload<>() picks the slot without parameters.
    QTimer::singleShot(10, this, qOverload<>(&CSetupUpdatePage::startUpdate));
}

void CSetupUpdatePage::stopUpdate()
{
    if (!running)
        return;
    // For a run in this process this is only a request: the stop check set in startUpdate() reads
    // the flag.
    stopRequested = true;
    if (!pageFrame)
        return;
    if (downloadOnly) {
        // The applier finishes the update it is installing; the user waits.
        activateStopInstButton(false);
        activateStartUpdateButton(false);
        activateBackButton(false);
        activateCancelButton(false);
        activateFinishButton(false);
        enableStartUpdateButton(false);
        enableBackButton(false);
        enableCancelButton(false);
        enableFinishButton(false);
        return;
    }
    // The update being applied still completes; until the run has ended,
    // neither a second run nor leaving the page may start, so the buttons
    // come back disabled. The end of the run then shows Finish.
    activateStopInstButton(false);
    activateFinishButton(false);
    activateStartUpdateButton(true);
    activateBackButton(true);
    activateCancelButton(true);
    enableStartUpdateButton(false);
    enableBackButton(false);
    enableCancelButton(false);
    setStatusLine("Update interrupted.");
}

// ---------------------------------------------------------------------------
// The run.

void CSetupUpdatePage::startUpdate()
{
    // Even with nothing to work on, the end goes through finishUpdate(), or running would stay
    // true and block later runs. The counts keep their earlier values.
    if (!seriesData || !restoreData) {
        finishUpdate();
        return;
    }
    // A stop pressed before this step stays in force.
    errors = false;
    if (pageFrame)
        setStatusLine("Applying changes ...");

    const QString clientRoot = getClientRoot(setupDir);
    installedCount = 0;
    removedCount = 0;
    // Taken before the run, as the totals from which the changes left undone are worked out at the
    // end.
    countScheduled();
    QTextEdit *progress = pageFrame && !consoleMode() ? display : nullptr;
    restoreData->setDisplay(progress);

    // A separate applier does the work, so nothing below happens in this process.
    if (downloadOnly && pageFrame) {
        handOver();
        return;
    }

    CUpdateRun run(*seriesData, *restoreData, tmpDir, restoreDir, clientRoot, localRestore,
                   consoleMode());
    // The lambda reads the member at each call, so a stop pressed during the run is noticed.
    run.setStopCheck([this] { return stopRequested; });
    run.setInstallHook([this](CUpdateItem *item) { addNotice(item); });

    QString error = run.removeScheduled();
    // A failed removal also raises stopRequested, so the stop check already answers true when
    // installScheduled() is called.
    if (!error.isEmpty()) {
        errors = true;
        stopRequested = true;
    } else {
        // An error from this step is shown but sets neither errors nor stopRequested: the installs
        // go ahead and the run may still end as done.
        error = run.dropKeptRestores();
    }
    QString shownError;
    if (!error.isEmpty()) {
        showErrors(error);
        shownError = error;
    }
    // Taken from the report even after an error, so removals made before the failure count.
    removedCount = int(run.report().removed.size());

    seriesData->setDisplay(progress);
    const QString installError = run.installScheduled();
    installedCount = int(run.report().installed.size());
    if (!installError.isEmpty()) {
        errors = true;
        stopRequested = true;
        error = installError;
    }

    if (!error.isEmpty()) {
        // The error of the first half may still be held here; comparing it with shownError keeps
        // the same box from appearing twice.
        if (error != shownError)
            showErrors(error);
    } else {
        // rmdir() removes only an empty directory, so leftover files keep it in place. After any
        // error, both the directory and the task file stay.
        QDir().rmdir(tmpDir);
        QFile::remove(restoreDir + "task.bean");
    }

    if (consoleMode() && notices && !notices->getMessage().isEmpty()) {
        std::fputs("\n", stdout);
        message(pageFrame, MSG_INFO, "Update notice", notices->getMessage());
        std::fputs("\n", stdout);
    }
    // A stop that left scheduled changes undone says so just before the end.
    const int removalsLeft = removalsAsked - removedCount;
    const int installsLeft = installsAsked - installedCount;
    // Errors raise stopRequested too, hence the test for them. A stop that came after the last
    // change leaves nothing undone and is no interruption: with 3 installs asked, 1 applied gives
    // 2 left and true, 3 applied gives 0 left and false.
    interrupted = stopRequested && !errors && (removalsLeft > 0 || installsLeft > 0);
    if (errors)
        writeToDisplay(adviceText);
    else
        writeToDisplay("\n" + (interrupted ? stoppedLine(removalsLeft, installsLeft) : QString()) + " --- DONE.\n");
    if (consoleMode()) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    finishUpdate();
}

void CSetupUpdatePage::countScheduled()
{
    // A negative state in the restore series marks a removal, a positive one in the update series
    // an install; zero counts as neither.
    removalsAsked = 0;
    installsAsked = 0;
    for (const CUpdateItem *item : restoreData->items)
        removalsAsked += item->state < 0 ? 1 : 0;
    for (const CUpdateItem *item : seriesData->items)
        installsAsked += item->state > 0 ? 1 : 0;
}

QString CSetupUpdatePage::stoppedLine(int removalsLeft, int installsLeft) const
{
    // The noun follows the total and the verb the number left: 1 of 3 gives "1 of 3 scheduled
    // updates was not applied", 2 of 3 gives "2 of 3 scheduled updates were not applied".
    const auto left = [](int count, int of, const QString &what, const QString &notDone) {
        return QString::number(count) + " of " + QString::number(of) + " scheduled " + what
               + (of == 1 ? "" : "s") + (count == 1 ? " was not " : " were not ") + notDone;
    };
    QStringList parts;
    if (removalsLeft > 0)
        parts << left(removalsLeft, removalsAsked, "removal", "made");
    if (installsLeft > 0)
        parts << left(installsLeft, installsAsked, "update", "applied");
    return " --- Stopped by the user: " + parts.join(", ") + ".\n";
}

void CSetupUpdatePage::addNotice(CUpdateItem *item)
{
    if (item->message.isEmpty() || !pageFrame)
        return;
    // One dialog gathers the notices of successive updates. In console mode it is not shown here;
    // startUpdate() prints its collected text after the installs.
    if (!notices)
        notices = new CSetupMsgDialog(pageFrame);
    notices->addMessage("{font size=\"+1\"}{b}Update " + item->id + " notice:{/b}{/font}{br}"
                        + item->message);
    if (!consoleMode()) {
        notices->show();
        // Lets the window repaint, and a click on Stop arrive, between installs.
        QCoreApplication::processEvents();
    }
}

void CSetupUpdatePage::showErrors(const QString &error)
{
    // The cause goes into the log too, ahead of the advice that sends the
    // user there; without a window the box itself is printed.
    if (pageFrame)
        writeToDisplay("\n *** " + error + "\n");
    else
        consoleRecord += "\n *** " + error + "\n";
    message(pageFrame, MSG_ERROR, "Errors",
            "Update encountered the following error:<br><br><i>" + error
                + "</i><br><br>and cannot complete normally.");
    QCoreApplication::processEvents();
}

// ---------------------------------------------------------------------------
// The end of a run, the display and the log.

void CSetupUpdatePage::finishUpdate()
{
    // The log comes first, while the display or consoleRecord still holds this run's text.
    appendLogFile();
    if (!consoleMode()) {
        setStatusLine(errors        ? "Update failed"
                      : interrupted ? "Update interrupted."
                                    : "Update finished successfully");
        activateStopInstButton(false);
        activateStartUpdateButton(false);
        activateBackButton(false);
        activateCancelButton(false);
        activateFinishButton(true);
        // stopUpdate() disables Finish in a handed-over run, so showing the button is not enough.
        if (downloadOnly && pageFrame)
            enableFinishButton(true);
    }
    // Cleared before the signal, so that a receiver may start the next run at once.
    running = false;
    emit updateHasFinished();
}

void CSetupUpdatePage::appendLogFile()
{
    // A silent check leaves no record, and in a handed-over run the applier adds to the log
    // itself.
    if (*runMode == MODE_CHECK_SILENT || (downloadOnly && pageFrame))
        return;
    // Appended to the plain file of its own at the name, never through a
    // link or a second name that another account left there.
    const QFileInfo log(CRestoreDir(restoreDir).logFile());
    const qtx::GuardedFolder folder(log.path());
    QFile file;
    QString error;
    if (!folder.open(log.fileName(), file, QIODevice::Append | QIODevice::Text, &error)) {
        message(pageFrame, MSG_INFO, "I/O error",
                "Cannot write log file into restore directory\nDisk full?\n" + error);
        // logWritten stays false here, so with a window the destructor tries once more.
        return;
    }
    // The next administrator of a release that a group shares appends too.
    qtx::shareAsFolder(folder.handle(), file.handle());
    QString record;
    // A blank line sets this record apart from earlier ones; a new, empty file starts without it.
    if (file.size() > 10)
        record += "\n";
    record += "[" + QDate::currentDate().toString(Qt::TextDate) + " "
              + QTime::currentTime().toString(Qt::TextDate) + "]\n";
    if (display && pageFrame)
        record += display->toPlainText();
    else
        record += consoleRecord;
    record += "\n";
    file.write(record.toLatin1());
    file.close();
    // Keeps the destructor from appending the same record again.
    logWritten = true;
}

void CSetupUpdatePage::writeToDisplay(const QString &text)
{
    // Without a window the text is printed and also kept, since appendLogFile() then has no
    // display to read from.
    if (!pageFrame) {
        std::fputs(text.toLatin1().constData(), stdout);
        std::fflush(stdout);
        consoleRecord += text;
        return;
    }
    // A separate cursor at the end of the document appends there wherever the user has clicked or
    // selected; handing it to the display makes the view follow the new text.
    QTextCursor cursor(display->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    display->setTextCursor(cursor);
}

void CSetupUpdatePage::appendParagraph(const QString &text)
{
    QTextCursor cursor(display->document());
    cursor.movePosition(QTextCursor::End);
    // Unlike writeToDisplay(), this starts a new paragraph first, and it needs the display to
    // exist.
    cursor.insertBlock();
    cursor.insertText(text);
    display->setTextCursor(cursor);
}

void CSetupUpdatePage::setStatusLine(const QString &text)
{
    // The label belongs to the caller and may be null; startUpdate(QLabel *) sets it anew for each
    // run.
    if (statusLabel && pageFrame)
        statusLabel->setText(text);
}
