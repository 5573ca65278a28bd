/*
 * Drives the setup and update wizard from an XML task fetched from a server or a local folder.
 * downloadTaskXML() asks for the task, downloadProgress() receives each finished download, and
 * fetchSetupData() collects the data files one by one; stage and fetchIndex record whose answer is
 * awaited. configure() then builds the pages, moveForward() and moveBack() walk through them,
 * enterPage() hands one page's results to the next, and displayButtons() must follow whatever may
 * change the shown page's state. Page makers have to be registered before a window is constructed,
 * since its constructor already makes the start page.
 */
#include "setup_window.h"

#include "qtx_messagehandler.h"
#include "qtx_proxydialog.h"
#include "qtx_termination.h"
#include "setup_shared.h"
#include "setup_taskpreproc.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDomNodeList>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

typedef CSetupWindow::PageMakers MakerTable;

MakerTable &pageMakers()
{
    // Built on first use, so a maker may be registered at any time, even during the initialisation
    // of other static objects.
    static MakerTable table;
    return table;
}

// The start page is made with the window, never from a page element.
const char *startTemplate = "start";

const char *taskName = "sm_task";
const char *taskSuffix = "xml";

// The file name of a fetch element: its first child's text, trimmed; empty
// when that child is missing or is not text.
QString fetchFileName(QDomNode const &node)
{
    if (!node.isElement())
        return QString();
    QDomNode child = node.firstChild();
    if (child.isNull() || !child.isText())
        return QString();
    return child.toText().data().trimmed();
}

// The base location's text without its trailing slashes; unlike the
// engine's path helper this leaves nothing of a text that is all slashes.
QString baseWithoutSlashes(QString text)
{
    while (text.endsWith('/'))
        text.chop(1);
    return text;
}

} // namespace

void CSetupWindow::setPageMakers(PageMakers makers)
{
    // Replaces the whole table; makers registered one by one before this call are gone.
    pageMakers() = makers;
}

void CSetupWindow::setPageMaker(QString const &pageTemplate, PageMaker maker)
{
    // A null maker withdraws the page kind: makePage() then returns null for it and configure()
    // passes over its elements.
    if (maker)
        pageMakers()[pageTemplate] = maker;
    else
        pageMakers().remove(pageTemplate);
}

CSetupWindow::CSetupWindow(bool gui, QString osKey, int mode, bool downloadOnly, QString stamp, QWidget *parent)
    : CSetupBase(mode, downloadOnly, stamp, parent),
      osKey(osKey),
      statusLabel(nullptr),
      clearTmpCheckBox(nullptr),
      verboseCheckBox(nullptr),
      stopDnlButton(nullptr),
      stopInstButton(nullptr),
      backButton(nullptr),
      nextButton(nullptr),
      downloadButton(nullptr),
      installButton(nullptr),
      applyButton(nullptr),
      cancelButton(nullptr),
      finishButton(nullptr),
      stage(0),
      fetchIndex(0)
{
    // The button pointers start out null and stay so without a main window, which is why the slots
    // test mainWindow or the widget before they touch it.
    if (gui)
        makeWindow(parent);
    setupWindow();
}

CSetupWindow::~CSetupWindow()
{
}

QString CSetupWindow::builtInBase(int mode)
{
    return QString(TESK_SERVER_URL) + (mode == MODE_SETUP ? "download9/setup/" : "download9/update/linux-x86_64/");
}

QString CSetupWindow::taskLocation(QString const &base, int mode, QString const &stamp)
{
    // The stamp becomes part of the file name for a setup but a query for an update: base "b/" and
    // stamp "7" give "b/sm_task7.xml" and "b/sm_task.xml?7". The update form adds no slash, so its
    // base must already end in one.
    if (mode == MODE_SETUP)
        return baseWithoutSlashes(base) + "/" + taskName + stamp + "." + taskSuffix;
    return base + taskName + "." + taskSuffix + "?" + stamp;
}

void CSetupWindow::setBaseURL(QUrl const &url)
{
    baseURL = url;
    // No scheme means a plain path such as "/srv/files"; a one-letter scheme is taken for a drive
    // letter. Both are turned into local file locations, which insideServerFolder() later
    // recognises as such.
    if (baseURL.scheme().size() < 2)
        baseURL = QUrl::fromLocalFile(url.toString());
}

// ---------------------------------------------------------------------------
// Construction: start page, button row, first step.

void CSetupWindow::setupWindow()
{
    if (mainWindow)
        pageStack = new QStackedWidget(mainWindow);
    // A plain page stands in when no maker is registered for the start page, so startPage can be
    // used without a null test in the failure paths.
    startPage = makePage(startTemplate);
    if (!startPage)
        startPage = new CSetupPage(&runMode, nullptr);
    addPage(startPage);
    if (mainWindow) {
        stopDnlButton = new QPushButton("Stop download", mainWindow);
        stopInstButton = new QPushButton("Stop installation", mainWindow);
        statusLabel = new QLabel(mainWindow);
        clearTmpCheckBox = new QCheckBox("clear temporary files", mainWindow);
        verboseCheckBox = new QCheckBox("show installed dirs", mainWindow);
        backButton = new QPushButton("Back", mainWindow);
        nextButton = new QPushButton("Next", mainWindow);
        downloadButton = new QPushButton("Download", mainWindow);
        installButton = new QPushButton("Install", mainWindow);
        applyButton = new QPushButton("Apply", mainWindow);
        cancelButton = new QPushButton("Cancel", mainWindow);
        finishButton = new QPushButton("Finish", mainWindow);
        stopDnlButton->hide();
        stopInstButton->hide();
        clearTmpCheckBox->setChecked(true);
        clearTmpCheckBox->hide();
        verboseCheckBox->setChecked(true);
        verboseCheckBox->hide();
        downloadButton->hide();
        installButton->hide();
        applyButton->hide();

        QHBoxLayout *row = new QHBoxLayout;
        row->addWidget(stopDnlButton, 0);
        row->addWidget(stopInstButton, 0);
        row->addWidget(statusLabel, 0);
        row->addStretch(1000);
        row->addWidget(clearTmpCheckBox, 0);
        row->addWidget(verboseCheckBox, 0);
        row->addWidget(backButton, 0);
        row->addWidget(nextButton, 0);
        row->addWidget(downloadButton, 0);
        row->addWidget(installButton, 0);
        row->addWidget(applyButton, 0);
        row->addWidget(cancelButton, 0);
        row->addWidget(finishButton, 0);
        QVBoxLayout *layout = new QVBoxLayout(mainWindow);
        layout->addWidget(pageStack, 100);
        layout->addLayout(row, 0);

        // Has to wait until the buttons and both check boxes exist, because displayButtons() uses
        // several of them without a test.
        displayButtons();

        connect(backButton, SIGNAL(clicked()), this, SLOT(moveBack()));
        connect(nextButton, SIGNAL(clicked()), this, SLOT(moveForward()));
        connect(cancelButton, SIGNAL(clicked()), this, SLOT(cancelSetup()));
        connect(finishButton, SIGNAL(clicked()), this, SLOT(finishSetup()));
        connect(downloadButton, SIGNAL(clicked()), this, SLOT(startContentDownload()));
        connect(installButton, SIGNAL(clicked()), this, SLOT(startInstallation()));
        connect(applyButton, SIGNAL(clicked()), this, SLOT(startUpdate()));
        connect(stopDnlButton, SIGNAL(clicked()), this, SLOT(stopContentDownload()));
        connect(stopInstButton, SIGNAL(clicked()), this, SLOT(stopInstallation()));
    }
    if (!proxyNote.isEmpty())
        message(mainWindow, MSG_WARNING, "Proxy settings", proxyNote);
    // A fresh setup needs no existing installation, so the directory is looked up for the other
    // modes alone. Both outcomes are queued with a zero timer: the constructor returns first, and
    // a quit requested before the event loop runs would have no effect.
    if (runMode == MODE_SETUP || getSetupDirectory()) {
        QTimer::singleShot(0, this, &CSetupWindow::downloadTaskXML);
    } else {
        confirmClose = 0;
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    }
}

CSetupPage *CSetupWindow::makePage(QString const &pageTemplate)
{
    // value() yields a null maker for an unknown kind and adds no entry to the table.
    PageMaker make = pageMakers().value(pageTemplate);
    return make ? make(&runMode, osKey) : nullptr;
}

void CSetupWindow::addPage(CSetupPage *page)
{
    // The list and the page stack grow together, so one index is valid for both; moveForward()
    // relies on this when it picks a page from the list and shows it by the same number. The frame
    // is made before setupPage() runs.
    pages.append(page);
    if (mainWindow && pageStack)
        pageStack->addWidget(page->makePageFrame(mainWindow));
    page->setupPage();
}

// ---------------------------------------------------------------------------
// Setup task and setup data.

bool CSetupWindow::windowVisible() const
{
    return mainWindow && mainWindow->isVisible();
}

void CSetupWindow::quitLoop()
{
    // With confirmClose at 0 a close event that still arrives does not lead to a question, unless
    // an installer or applier is running.
    confirmClose = 0;
    QCoreApplication::exit(0);
}

void CSetupWindow::downloadTaskXML()
{
    connectDownloadManager(true);
    // Reset here because a changed proxy setting leads back to this method, and the next answer is
    // then the task again.
    stage = 0;
    downloadManager.setDestination(qtx::DownloadManager::DEST_BUFFER);
    // The base is stored back with exactly one slash at its end. A second call strips and adds
    // that slash again and so arrives at the same location.
    QString base = baseURL.isEmpty() ? builtInBase(runMode)
                                     : baseWithoutSlashes(baseURL.toString()) + "/";
    baseURL = QUrl(base);
    downloadManager.download(QUrl(taskLocation(baseURL.toString(), runMode, stamp)));
}

QString CSetupWindow::dataText(QString const &key) const
{
    // The text ends at the first zero byte, if there is one. A key that was never fetched gives an
    // empty string.
    QByteArray bytes = setupData.value(key);
    int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromLatin1(bytes);
}

void CSetupWindow::taskFailed(QString const &text)
{
    // The start page shows its failure line first. A visible window then stays open for the user
    // to read the message; any other run has nobody to wait for and ends.
    startPage->downloadFailed();
    if (!showFailure("Download error", text))
        quitLoop();
}

bool CSetupWindow::showFailure(QString const &title, QString const &text)
{
    // Kept whether or not anything is shown, so that getErrorText() can report it after the run.
    // The result tells the caller whether a visible window has shown the message; a window that
    // exists but is hidden gets neither message nor printout.
    errorText = text;
    if (windowVisible()) {
        message(mainWindow, MSG_ERROR, title, text);
        return true;
    }
    printCause(title, text);
    return false;
}

// A run without a window says why it ends, as a window would show it; the
// message routine keeps the silent check silent.
void CSetupWindow::printCause(QString const &title, QString const &text)
{
    if (!mainWindow)
        message(nullptr, MSG_ERROR, title, text);
}

void CSetupWindow::downloadProgress(qtx::DownloadData d)
{
    // Reports about single files or partial progress are ignored: the buffer is used once the
    // queue is done.
    if (d.status != qtx::DownloadData::DNL_QUEUE_DONE)
        return;
    // Collects whether the run ends up without usable server data; the advice at the end of this
    // method depends on it.
    bool offline = false;
    if (d.error != 0) {
        if (windowVisible() || runMode == MODE_AUTO) {
            CSetupPage *page = currentPage() ? currentPage() : startPage;
            if (d.proxyLoginRefused() && windowVisible()) {
                // A wrong stored password must never shut the user out of
                // the dialog that corrects it.
                if (reviseProxy(true)) {
                    QTimer::singleShot(0, this, &CSetupWindow::downloadTaskXML);
                } else {
                    page->downloadFailed();
                    offline = true;
                }
            } else if (!d.netProblem || stage == 1) {
                // The question about proxy settings makes sense for a network problem while the
                // task itself is being fetched. Other errors, and failures of a later data file,
                // are just reported.
                d.makeErrorMessage(mainWindow, programName);
                page->downloadFailed();
                offline = !d.netProblem;
            } else {
                int answer = message(mainWindow, MSG_QUESTION, "Connection error",
                                     programName
                                         + " has encountered a network problem that may relate to proxy settings:<h3><i>"
                                         + d.errorString
                                         + " </i></h3>Would you like to revise your network<br>proxy settings now?",
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
                // After a revision the whole sequence starts again from the task.
                if (answer == QMessageBox::Yes && reviseProxy(false)) {
                    QTimer::singleShot(0, this, &CSetupWindow::downloadTaskXML);
                } else {
                    page->downloadFailed();
                    offline = true;
                }
            }
            // Without a window nobody can act on the failed page, so the loop is ended here.
            if (!mainWindow) {
                errorText = d.makeErrorMessage(programName);
                quitLoop();
            }
        } else {
            errorText = d.makeErrorMessage(programName);
            quitLoop();
        }
    } else if (stage == 1) {
        // The buffer now holds the data file that fetchIndex points to; fetchSetupData() stores it
        // and asks for the next one.
        QTimer::singleShot(0, this, &CSetupWindow::fetchSetupData);
    } else if (!setupTask.setContent(downloadManager.dnlBuffer)) {
        // The parser refuses text that is not well-formed XML. The next test catches an answer
        // that parses but has no "page" element, such as a login page sent in place of the task.
        taskFailed("Download data is corrupt, try again.");
        offline = true;
    } else if (setupTask.elementsByTagName("page").isEmpty()) {
        taskFailed("Connection problems: apparent request redirection. Check your network/proxy settings.");
        offline = true;
    } else {
        // Done before the first data file is requested, so that "fetch" elements which do not
        // apply are already gone and are never downloaded.
        if (runMode == MODE_SETUP)
            taskPreProc(expert, osKey, setupTask);
        stage = 1;
        // Tells fetchSetupData() that the buffer still holds the task and there is no data file to
        // store yet.
        fetchIndex = -1;
        QTimer::singleShot(0, this, &CSetupWindow::fetchSetupData);
    }

    if (runMode > 0 && offline && windowVisible())
        qtx::MessageHandler::instance().show(
            mainWindow, "Offline updates", QMessageBox::Information, "Offline updates",
            "In order to install TESK updates without live connection to the Internet, "
            "follow instructions found at:<p><a href=\"" TESK_SITE_URL "\">" TESK_SITE_URL
            "</a><p> &gt; SOFTWARE &gt; UPDATES<p>Without Internet connection, you can continue to use "
                + programName + " for updates inspection and removal.");
}

bool CSetupWindow::reviseProxy(bool loginRefused)
{
    qtx::ProxyDialog dialog(nullptr);
    if (loginRefused)
        dialog.showLoginRefused();
    // The answer is true just after an accepted dialog, when the new settings have been written;
    // callers take it as the sign to download again.
    if (qtx::MessageHandler::instance().exec(dialog, qtx::ProxyDialogBox) != QDialog::Accepted)
        return false;
    writeProxyAuthentication();
    return true;
}

void CSetupWindow::fetchFailed(QString const &text)
{
    startPage->downloadFailed();
    errorText = text;
    // Modes above MODE_AUTO_INTERACTIVE end the run here; the others show the message and stay.
    if (runMode > MODE_AUTO_INTERACTIVE) {
        printCause("Setup error", errorText);
        quitLoop();
    } else {
        message(mainWindow, MSG_ERROR, "Setup error", errorText);
    }
}

void CSetupWindow::fetchSetupData()
{
    QDomNodeList fetches = setupTask.elementsByTagName("fetch");
    // Stores the answer to the previous request before a new one is made. With two named files the
    // index runs from -1 to 0 (first requested), to 1 (first stored, second requested), to 2
    // (second stored), and configure() follows.
    if (fetchIndex >= 0) {
        QDomNode node = fetches.item(fetchIndex);
        QString name = fetchFileName(node);
        if (name.isEmpty()) {
            fetchFailed("Error in data structure");
            return;
        }
        QDomElement element = node.toElement();
        QString type = element.attribute("type").trimmed();
        QString ref = element.attribute("ref").trimmed();
        // Type "a" with ref "b" is filed under "a,b", without ref under "a". Two elements with the
        // same key share one entry, and the later one replaces the earlier.
        QString key = ref.isEmpty() ? type : type + "," + ref;
        setupData[key] = downloadManager.dnlBuffer;
        setupFileNames[key] = name;
    }
    // Elements without a file name are passed over. One file is requested at a time: the method
    // returns at once and is called again when downloadProgress() reports the end.
    for (++fetchIndex; fetchIndex < fetches.size(); ++fetchIndex) {
        QString name = fetchFileName(fetches.item(fetchIndex));
        if (!name.isEmpty()) {
            const QUrl url(baseWithoutSlashes(baseURL.toString()) + "/" + name);
            if (!insideServerFolder(url)) {
                fetchFailed("Error in data structure: the setup data file " + name + " lies outside the server folder");
                return;
            }
            downloadManager.download(url);
            return;
        }
    }
    configure();
}

// A server that is a local folder is read as files: a name such as
// "../x" must not reach outside that folder. (A web server answers for
// its own names.)
bool CSetupWindow::insideServerFolder(QUrl const &url) const
{
    return !baseURL.isLocalFile() || pathInside(baseURL.toLocalFile(), url.toLocalFile());
}

// ---------------------------------------------------------------------------
// Page creation.

void CSetupWindow::configure()
{
    timeout = -1;
    bool updatesFailed = false;
    QDomNodeList pageNodes = setupTask.elementsByTagName("page");
    for (int i = 0; i < pageNodes.size(); ++i) {
        QDomElement element = pageNodes.item(i).toElement();
        // A missing "ignore" counts as "no"; any other value leaves the page out.
        if (element.attribute("ignore", "no") != "no")
            continue;
        QString pageTemplate = element.attribute("template");
        CSetupPage *page = pageTemplate == startTemplate ? nullptr : makePage(pageTemplate);
        if (!page)
            continue;
        if (pageTemplate == "title") {
            // The role pointers view the same object as page. The cast gives null when a
            // registered page does not implement the role, hence the tests wherever a role is
            // used.
            titlePage = dynamic_cast<CSetupTitlePageRole *>(page);
            addPage(page);
            page->readSetupTask(element);
        } else if (pageTemplate == "composition") {
            selPage = dynamic_cast<CSetupSelPageRole *>(page);
            addPage(page);
            if (selPage)
                selPage->readSetupTask2(element, dataText("directory"));
        } else if (pageTemplate == "update_list") {
            ulistPage = dynamic_cast<CSetupUListPageRole *>(page);
            page->expert = expert;
            addPage(page);
            if (ulistPage) {
                // The directories and the download-only choice are handed over before the page
                // reads its element and works out its updates.
                ulistPage->setClientDirs(setupDir, restoreDir);
                ulistPage->setDownloadOnly(downloadOnly);
            }
            page->readSetupTask(element);
            // quitLoop() does not leave this method: the remaining pages are still built, and
            // updatesFailed holds back the steps after the loop.
            if (ulistPage && ulistPage->setupUpdates(dataText("updates_list"), runMode > MODE_AUTO_INTERACTIVE) != 0) {
                updatesFailed = true;
                errorText = ulistPage->getErrorText();
                quitLoop();
            } else if (ulistPage) {
                // Unreadable server data leaves only removals to the user; a
                // check or the automatic run must not take it for no news.
                errorText = ulistPage->getErrorText();
            }
        } else {
            if (pageTemplate == "directories")
                dirPage = dynamic_cast<CSetupDirPageRole *>(page);
            else if (pageTemplate == "downloads")
                dnlPage = dynamic_cast<CSetupDnlPageRole *>(page);
            else if (pageTemplate == "install")
                instPage = dynamic_cast<CSetupInstPageRole *>(page);
            else if (pageTemplate == "update")
                updatePage = dynamic_cast<CSetupUpdatePageRole *>(page);
            addPage(page);
            page->readSetupTask(element);
            if (pageTemplate == "update" && updatePage) {
                updatePage->setRestoreDirectory(restoreDir);
                updatePage->setSetupDirectory(setupDir);
                updatePage->setDownloadOnly(downloadOnly);
            }
        }
        connect(page, &CSetupPage::buttonsChanged, this, &CSetupWindow::displayButtons);
        // Lets the download page pass on to the next page by itself, through the same checks as
        // the Next button.
        if (pageTemplate == "downloads")
            connect(page, &CSetupPage::moveForward, this, &CSetupWindow::moveForward);
        if (pageTemplate == "install") {
            connectPageSignal(page, SIGNAL(setInstBtnText(QString)), SLOT(setInstallButtonText(QString)));
            connectPageSignal(page, SIGNAL(finishAsClose(bool)), SLOT(useFinishAsClose(bool)));
            connectPageSignal(page, SIGNAL(activateVbCheckBox(bool)), SLOT(activateVerboseCheckBox(bool)));
        }
    }
    // The start page is always in the list, so fewer than two means that the task added none.
    if (pages.size() < 2) {
        noPagesFailed();
        return;
    }
    if (dnlPage)
        dnlPage->setServer(baseURL);
    if (mainWindow) {
        // Index 0 is the start page; the first page of the task is at 1.
        pageStack->setCurrentIndex(1);
        displayButtons();
    }
    readDataSettings();

    // The silent check is over once the pages have worked out their numbers, which the status
    // queries read afterwards.
    if (runMode == MODE_CHECK_SILENT) {
        quitLoop();
        return;
    }
    if (runMode == MODE_CHECK_ACTIVE) {
        // No update list at all counts the same as no new updates: the run ends without its window
        // having been shown.
        if ((ulistPage ? ulistPage->getNofNewUpdates() : 0) < 1) {
            confirmClose = 0;
            endRun();
            return;
        }
        if (!updatesFailed)
            show();
    }
    if (updatesFailed)
        return;
    // isHidden() tells whether a button was hidden explicitly, which holds even while the window
    // itself is not on screen yet; isVisible() would be false for all buttons then.
    if (runMode == MODE_AUTO || !mainWindow)
        QTimer::singleShot(0, this, &CSetupBase::startAutoDownload);
    else if (nextButton->isHidden() && finishButton->isHidden())
        // A first page without Next passes on by itself, unless it can end
        // the run: the update list with nothing ticked shows Finish, and
        // must wait for the user.
        QTimer::singleShot(1500, this, &CSetupWindow::moveForward);
}

// A task whose pages are all of kinds this program cannot make would leave
// the run on the start page for good. Every download worked: the start
// page's failure line would blame the server.
void CSetupWindow::noPagesFailed()
{
    showFailure("Setup error", "The setup task names no page that Setup can show.");
    confirmClose = 0;
    // Ends with status 255 where quitLoop() would give 0, so that a caller can tell this from a
    // normal end.
    QCoreApplication::exit(255);
}

// ---------------------------------------------------------------------------
// Status queries for the exit status.

bool CSetupWindow::isExpired()
{
    return titlePage && titlePage->isExpired();
}

int CSetupWindow::getNofNewUpdates()
{
    // -1 means that there is no update list page, as opposed to 0 for a list without new updates.
    return ulistPage ? ulistPage->getNofNewUpdates() : -1;
}

int CSetupWindow::getTotalNofUpdates()
{
    return ulistPage ? ulistPage->getTotalNofUpdates() : -1;
}

QString CSetupWindow::getErrorText() const
{
    // The window's own error comes first; the update page is asked when there is none.
    if (errorText.isEmpty() && updatePage)
        return updatePage->getErrorText();
    return errorText;
}

void CSetupWindow::getUpdateStatus(int &applied, int &removed, bool &failed)
{
    // -1 stays in both counts when the run has no update page to ask.
    applied = -1;
    removed = -1;
    failed = false;
    if (updatePage)
        updatePage->getUpdateStatus(applied, removed, failed);
}

// ---------------------------------------------------------------------------
// Button row and navigation.

void CSetupWindow::displayButton(QPushButton *button, int state)
{
    if (!mainWindow || !button)
        return;
    // Any state but BTN_HIDDEN shows the button, and BTN_DISABLED shows it greyed out.
    if (state == BTN_HIDDEN) {
        button->hide();
    } else {
        button->show();
        button->setEnabled(state != BTN_DISABLED);
    }
}

void CSetupWindow::displayButtons()
{
    if (!mainWindow)
        return;
    CSetupPage *page = currentPage();
    // Without a current page Cancel is the one button left.
    if (!page) {
        for (QPushButton *b : {backButton, nextButton, finishButton, stopDnlButton, downloadButton, stopInstButton,
                               installButton, applyButton})
            b->hide();
        cancelButton->show();
        clearTmpCheckBox->hide();
        verboseCheckBox->hide();
        return;
    }
    nextButton->setText(page->nextBtnName());
    displayButton(backButton, page->showBackButton());
    displayButton(nextButton, page->showNextButton());
    displayButton(cancelButton, page->showCancelButton());
    displayButton(finishButton, page->showFinishButton());
    displayButton(stopDnlButton, page->showStopDnlButton());
    displayButton(downloadButton, page->showStartDnlButton());
    displayButton(stopInstButton, page->showStopInstButton());
    displayButton(installButton, page->showStartInstButton());
    displayButton(applyButton, page->showStartUpdateButton());
    // Offered once the shown page has Finish enabled, in a run that has an install page.
    // clearTmpOnFinish() reads this visibility, so hiding the box also switches the clearing off.
    clearTmpCheckBox->setVisible(instPage && page->showFinishButton() == BTN_ENABLED);
    verboseCheckBox->setVisible(page == pageOf(instPage) && installButton->text() != "Uninstall"
                                && page->showFinishButton() != BTN_ENABLED);
}

void CSetupWindow::moveForward()
{
    if (!mainWindow)
        return;
    CSetupPage *page = currentPage();
    if (!page)
        return;
    // The page being left gets its say first: a missing dependency, a refused selection or path,
    // or an unfinished download returns here with the same page still shown.
    if (page == pageOf(selPage)) {
        if (!checkDependencies() || selPage->analyseSelections() != 0)
            return;
    } else if (page == pageOf(dirPage)) {
        if (!dirPage->checkPathChars())
            return;
        // The core directory chosen here is passed on at once, as the selection and install pages
        // both depend on it.
        QString coreDir = dirPage->getCoreDirectory();
        if (selPage)
            selPage->setInstMode(coreDir);
        if (instPage)
            instPage->setCoreDirectory(coreDir);
    } else if (page == pageOf(dnlPage)) {
        if (!dnlPage->success())
            return;
    }

    int last = pages.size() - 1;
    int index = pageStack->currentIndex();
    // Steps over the download page when the update list needs no data. With start, list, downloads
    // and update at 0 to 3, Next on the list goes from 1 to 3. The index never passes the last
    // page.
    do {
        index = qMin(index + 1, last);
    } while (index < last && pages.at(index) == pageOf(dnlPage) && ulistPage && !ulistPage->dataMissing());

    // The same shortcut for a setup whose selection has nothing to download.
    if (pages.at(index) == pageOf(dnlPage) && selPage && selPage->downloadCount() == 0)
        index = qMin(index + 1, last);

    // The pages that write into the temporary folder are entered only by
    // the run that holds it.
    if ((pages.at(index) == pageOf(dnlPage) || pages.at(index) == pageOf(instPage)) && !holdTmpDirectory())
        return;
    // The order matters: the page must be current before enterPage() hands it data, and
    // displayButtons() comes last because what the page was given can change the buttons it asks
    // for.
    pageStack->setCurrentIndex(index);
    enterPage(currentPage());
    displayButtons();
}

void CSetupWindow::enterPage(CSetupPage *page)
{
    if (!page)
        return;
    if (page == pageOf(dnlPage)) {
        if (selPage) {
            dnlPage->setComponents(selPage->getComponents());
        } else if (ulistPage) {
            dnlPage->setUpdateData(ulistPage->getDnloadData());
            dnlPage->setTmpDirectory(ulistPage->getUpdateTmpDir());
        }
        // Comes after the update list's folder and replaces it when there is a locations page.
        if (dirPage)
            dnlPage->setTmpDirectory(dirPage->tmpDirectory());
        // A page that offers no start button begins by itself. The timer lets moveForward() finish
        // and redraw the buttons first.
        if (page->showStartDnlButton() == BTN_HIDDEN)
            QTimer::singleShot(0, this, &CSetupWindow::startContentDownload);
    } else if (page == pageOf(instPage)) {
        if (dirPage)
            instPage->setModGlobEnv(dirPage->modifyGlobalEnv());
        if (selPage)
            instPage->setComponents(selPage->getComponents());
        // Without a locations page, the folder beside the program that the
        // download page fetched into: never the working directory.
        instPage->setTmpDirectory(dirPage ? dirPage->tmpDirectory() : QString());
        if (dirPage) {
            instPage->setDestDirectory(dirPage->getDestDirectory());
            instPage->setDirLists();
        }
        connectDownloadManager(true);
        instPage->setSetupData(setupData, setupFileNames);
    } else if (page == pageOf(updatePage)) {
        if (ulistPage) {
            // The update page gets the chosen series and restore data each time it is entered, so
            // a changed selection after Back takes effect.
            updatePage->setSeries(ulistPage->getSeriesData(), ulistPage->getRestoreData(),
                                  ulistPage->localRestore());
            updatePage->setTmpDirectory(ulistPage->getUpdateTmpDir());
        }
        connectDownloadManager(true);
        if (page->showStartUpdateButton() == BTN_HIDDEN)
            QTimer::singleShot(0, this, &CSetupWindow::startUpdate);
    }
}

void CSetupWindow::moveBack()
{
    if (!mainWindow)
        return;
    // The start page is no page of the task: once the task's pages exist,
    // Back never returns to it.
    const int first = pages.size() > 1 ? 1 : 0;
    int index = pageStack->currentIndex();
    // Passes backwards over the download page, but stops at the first page of the task whatever
    // its kind.
    do {
        index = qMax(index - 1, first);
        pageStack->setCurrentIndex(index);
    } while (index > first && currentPage() == pageOf(dnlPage));
    // The download page's last word is about the bundles of the set left
    // behind; the list is where a new set is chosen.
    if (ulistPage && currentPage() == pageOf(ulistPage))
        statusLabel->setText(" ");
    displayButtons();
}

bool CSetupWindow::checkDependencies()
{
    if (!selPage)
        return true;
    QStringList names = selPage->getDependencies();
    if (names.isEmpty())
        return true;
    QStringList missing;
    // Each lookup starts "which" and may wait up to a second, during which the window does not
    // respond.
    for (const QString &name : names) {
        if (!whichFinds(name))
            missing << name;
    }
    if (missing.isEmpty())
        return true;
    QString text = "The following component(s) are not found on your system:<p><b>";
    for (const QString &name : missing)
        text += name + " ";
    text += "</b><p>Setup cannot proceed further until these components are installed. "
            "Please cancel setup, install listed components and restart setup.";
    message(mainWindow, MSG_ERROR, "Missing dependencies", text);
    return false;
}

bool CSetupWindow::closeEvent(QEvent *event)
{
    // The result is true when the close was refused and the event ignored, false when it may go on
    // or there is no window.
    if (!mainWindow)
        return false;
    // A running installer, or a separate applier, is never left alone by a
    // silent close.
    const bool installing = (instPage && instPage->installerRunning())
                            || (updatePage && updatePage->followingApplier());
    // A cleared confirmClose closes without a question unless work is in progress; the automatic
    // run closes in either case.
    if ((confirmClose == 0 && !installing) || runMode == MODE_AUTO) {
        event->accept();
        return false;
    }
    // After a run that has ended (Finish on offer, Install or Apply no
    // longer), closing the window is pressing Finish: nothing is left to
    // abort.
    CSetupPage *shown = currentPage();
    if (!installing && shown && (shown == pageOf(instPage) || shown == pageOf(updatePage))
        && shown->showFinishButton() == BTN_ENABLED && shown->showStartInstButton() == BTN_HIDDEN
        && shown->showStartUpdateButton() == BTN_HIDDEN) {
        // Must come before the event is accepted, because it acts on the check box only while that
        // is visible.
        clearTmpOnFinish();
        confirmClose = 0;
        event->accept();
        return false;
    }
    QString title;
    QString text;
    if (runMode == MODE_SETUP) {
        title = "Cancel Setup";
        text = "The Setup is about to be aborted. If you say yes, the software will not be installed. Cancel Setup?";
    } else {
        title = "Cancel Update";
        CSetupPage *page = currentPage();
        int id = page ? page->pageID() : PAGE_NONE;
        if (id == PAGE_UPDATE_LIST && ulistPage) {
            // Below zero there are removals pending, above zero installations. At zero the
            // question is asked only if the list has new updates the user may be leaving behind.
            int pending = ulistPage->getPendingChanges();
            if (pending < 0)
                text = "The Update is about to be aborted. If you say yes, unselected updates will not be rolled back. Cancel Update?";
            else if (pending > 0)
                text = "The Update is about to be aborted. If you say yes, selected updates will not be installed. Cancel Update?";
            else if (ulistPage->getNofNewUpdates() != 0)
                text = "The Update is about to be aborted. If you say yes, no updates will be installed or removed. Cancel Update?";
        } else if (id == PAGE_DOWNLOADS) {
            text = "The Update is about to be aborted. If you say yes, selected updates will not be installed. Cancel Update?";
        } else if (id == PAGE_UPDATE && updatePage->followingApplier()) {
            return closeWhileApplying(event);
        } else if (id == PAGE_UPDATE) {
            text = "The Update is about to be aborted. If you say yes, requested changes will not be applied. Cancel Update?";
        }
        // No question was chosen, so the user has nothing to lose by closing.
        if (text.isEmpty()) {
            event->accept();
            return false;
        }
    }
    if (message(mainWindow, MSG_QUESTION, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes) {
        // The installer is stopped before the program ends, as the Stop
        // button would.
        if (instPage && instPage->installerRunning())
            instPage->stopInstallation();
        event->accept();
        return false;
    }
    event->ignore();
    return true;
}

// The applier goes on whatever this program does: the run ends only when
// the applier has, so that the lock keeps other runs away until then, unless
// the user insists.
bool CSetupWindow::closeWhileApplying(QEvent *event)
{
    // The first close request asks the applier to stop and keeps the window open. A further one,
    // while that wait goes on, offers to leave without it.
    if (!waitingForApplier) {
        const QString text = "The Update is about to be stopped: the update applier finishes the update it is "
                             "installing and installs no further ones. The window stays open until the applier "
                             "has ended, then closes. Stop Update?";
        if (message(mainWindow, MSG_QUESTION, "Cancel Update", text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No)
            == QMessageBox::Yes) {
            // The flag and the connection are in place before the stop is requested:
            // closeAfterApplier() ignores a signal without the flag, and an end reported during
            // stopForClose() would otherwise be missed.
            waitingForApplier = true;
            connectPageSignal(pageOf(updatePage), SIGNAL(updateHasFinished()), SLOT(closeAfterApplier()));
            updatePage->stopForClose();
            displayButtons();
        }
        event->ignore();
        return true;
    }
    const QString text = "The update applier is still working. If you say yes, the window closes now without "
                         "waiting for it, and another update of this TESK setup could be started while the "
                         "applier is still changing it. Close anyway?";
    if (message(mainWindow, MSG_QUESTION, "Cancel Update", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes) {
        updatePage->abandonApplier();
        event->accept();
        return false;
    }
    event->ignore();
    return true;
}

void CSetupWindow::closeAfterApplier()
{
    // The flag is cleared on the first call, so a repeated signal, or one after endOnSignal(),
    // does nothing.
    if (!waitingForApplier)
        return;
    waitingForApplier = false;
    confirmClose = 0;
    closeAll();
}

void CSetupWindow::closeAll()
{
    // Closing the windows sends them close events, so closeEvent() still decides. Without a window
    // the loop is ended directly.
    if (mainWindow)
        QApplication::closeAllWindows();
    else
        QCoreApplication::exit(0);
}

void CSetupWindow::cancelSetup()
{
    // confirmClose is left alone here, unlike in finishSetup(), so that the user can still be
    // asked.
    closeAll();
}

void CSetupWindow::finishSetup()
{
    // The files are cleared first, while the window and its check box are still visible.
    clearTmpOnFinish();
    confirmClose = 0;
    closeAll();
}

void CSetupWindow::clearTmpOnFinish()
{
    if (clearTmpCheckBox && clearTmpCheckBox->isVisible() && clearTmpCheckBox->isChecked() && instPage)
        instPage->clear_temporary_files(setupFileNames);
}

void CSetupWindow::setInstallButtonText(QString installButtonText)
{
    if (installButton)
        installButton->setText(installButtonText);
}

void CSetupWindow::activateVerboseCheckBox(bool activate)
{
    if (verboseCheckBox)
        verboseCheckBox->setEnabled(activate);
}

void CSetupWindow::useFinishAsClose(bool keep_tmp)
{
    if (!finishButton)
        return;
    finishButton->setText("Close");
    clearTmpCheckBox->setChecked(keep_tmp);
}

void CSetupWindow::startContentDownload()
{
    // The call may come from a timer set in enterPage(), by which time another page can be
    // current; it is then dropped.
    if (!mainWindow || !dnlPage || currentPage() != pageOf(dnlPage))
        return;
    // A download page that is the task's first page was shown, not entered.
    if (!holdTmpDirectory())
        return;
    connectDownloadManager(false);
    dnlPage->startDownload(statusLabel, &downloadManager);
    displayButtons();
}

void CSetupWindow::stopContentDownload()
{
    if (!mainWindow || !dnlPage || currentPage() != pageOf(dnlPage))
        return;
    dnlPage->stopDownload();
    displayButtons();
}

void CSetupWindow::startInstallation()
{
    if (!mainWindow || !instPage || currentPage() != pageOf(instPage))
        return;
    // A hidden check box counts as not ticked, even though it starts out ticked.
    instPage->startInstallation(statusLabel, expert, verboseCheckBox->isVisible() && verboseCheckBox->isChecked());
    displayButtons();
}

void CSetupWindow::startUpdate()
{
    if (!mainWindow || !updatePage || currentPage() != pageOf(updatePage))
        return;
    // The watch is set up before the update starts, so that a signal arriving during the start is
    // already handled.
    if (downloadOnly)
        watchForEnd();
    updatePage->startUpdate(statusLabel);
    displayButtons();
}

// A logout, a closed terminal or a lost display must not leave the start
// signal behind for an applier that a wrapper starts later, with no run
// holding the installation, nor an applier at work that nobody follows.
void CSetupWindow::watchForEnd()
{
    // One watch serves the whole run, however often the update is started.
    if (endWatch)
        return;
    endWatch = new qtx::TerminationWatch(this);
    connect(endWatch, &qtx::TerminationWatch::terminationRequested, this, &CSetupWindow::endOnSignal);
    // The display is lost: the toolkit exits from inside the event loop.
    endWatch->setExitHook([this] {
        if (updatePage)
            updatePage->abandonApplier();
    });
}

void CSetupWindow::endOnSignal()
{
    // The applier is let go first, because closeEvent() would still ask questions while one is
    // being followed; clearing confirmClose removes the ordinary question.
    if (updatePage)
        updatePage->abandonApplier();
    waitingForApplier = false;
    confirmClose = 0;
    closeAll();
}

void CSetupWindow::stopInstallation()
{
    if (!mainWindow)
        return;
    // One stop button serves installation and update; the shown page decides which of them is
    // stopped.
    CSetupPage *page = currentPage();
    if (instPage && page == pageOf(instPage)) {
        instPage->stopInstallation();
        displayButtons();
    } else if (updatePage && page == pageOf(updatePage)) {
        updatePage->stopUpdate();
        displayButtons();
    }
}
