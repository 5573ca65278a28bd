// The wizard window in-process on the offscreen platform: page creation from
// a setup task, the moves between pages, the close question by page, the
// watchdog, the proxy question and the automatic sequence. The pages the
// window drives by role are played by stand-ins (fakepages.h) that record
// what the window asks of them; the pages themselves have their own tests.

#include "fakepages.h"
#include "qtx_messagehandler.h"
#include "setup_startpage.h"
#include "setup_titlepage.h"
#include "setup_window.h"
#include "stdoutcapture.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QtTest>

QStringList pageLog;

namespace {

// Values the stand-ins take when the window makes them.
struct FakeSetup
{
    // With 0 the update list's set-up succeeds; updateListFailure and runModeTails use other
    // values to make it fail.
    int setupResult = 0;
    QString ulistError;
    QStringList newIds;
    int total = 0;
    // While this is false the download page does not count as successful, and the wizard will not
    // move on from it.
    bool dnlOk = true;
    bool dnlFinishAtOnce = false;
    // An empty refusal means that the page gets hold of its temporary folder. Any other text is a
    // refusal, and the window has to show that very text. The two values below work in the same
    // way for the other pages.
    QString dirRefusal;
    QString dnlRefusal;
    QString instRefusal;
} fakeSetup;

void installFakes()
{
    // The real start and title pages, as the program's entry installs them;
    // stand-ins for the pages the window drives by role.
    CSetupWindow::setPageMakers(setupPageMakers());
    CSetupWindow::setPageMaker("composition", [](int *m, QString const &) -> CSetupPage * { return new FakeSelPage(m); });
    CSetupWindow::setPageMaker("directories", [](int *m, QString const &) -> CSetupPage * {
        FakeDirPage *p = new FakeDirPage(m);
        p->refusal = fakeSetup.dirRefusal;
        return p;
    });
    CSetupWindow::setPageMaker("downloads", [](int *m, QString const &) -> CSetupPage * {
        FakeDnlPage *p = new FakeDnlPage(m);
        p->ok = fakeSetup.dnlOk;
        p->finishAtOnce = fakeSetup.dnlFinishAtOnce;
        p->refusal = fakeSetup.dnlRefusal;
        return p;
    });
    CSetupWindow::setPageMaker("install", [](int *m, QString const &) -> CSetupPage * {
        FakeInstPage *p = new FakeInstPage(m);
        p->refusal = fakeSetup.instRefusal;
        return p;
    });
    CSetupWindow::setPageMaker("update_list", [](int *m, QString const &) -> CSetupPage * {
        FakeUListPage *p = new FakeUListPage(m);
        p->setupResult = fakeSetup.setupResult;
        p->errorText = fakeSetup.ulistError;
        p->newIds = fakeSetup.newIds;
        p->total = fakeSetup.total;
        return p;
    });
    CSetupWindow::setPageMaker("update", [](int *m, QString const &) -> CSetupPage * { return new FakeUpdatePage(m); });
    // A template that only the tests know, for plain pages.
    CSetupWindow::setPageMaker("plain", [](int *m, QString const &) -> CSetupPage * {
        // PAGE_NONE gives these pages the id 0, which preprocessing expects in its lists of ids.
        return new FakePage(m, PAGE_NONE, "plain");
    });
}

// Answers every message box and dialog through the message handler: boxes
// with the queued buttons in turn (Ok when none is left), dialogs by
// acceptDialogs; records what was asked.
class BoxAnswerer
{
public:
    QStringList seen; // "title|informative text" of each box answered
    QList<QMessageBox::StandardButton> answers;
    bool acceptDialogs = false;

    void start()
    {
        // The answer is set from inside the observer for the very id being asked, so it can differ
        // from one question to the next and no box waits for a user. A message box is recorded
        // with its texts, another dialog only with its class name, and only message boxes use up
        // queued answers.
        qtx::MessageHandler::instance().setObserver([this](const QString &id, QWidget *widget) {
            int answer;
            if (QMessageBox *box = qobject_cast<QMessageBox *>(widget)) {
                seen << box->text() + "|" + box->informativeText();
                answer = answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
            } else {
                seen << QString("dialog|") + widget->metaObject()->className();
                answer = acceptDialogs ? QDialog::Accepted : QDialog::Rejected;
            }
            qtx::MessageHandler::instance().setAutomaticAnswer(id, answer);
        });
    }
    ~BoxAnswerer()
    {
        // The observer holds the address of this object, while the message handler is one instance
        // shared by the whole program. Both the observer and the answers left behind have to go
        // here, or a later test would call into an object that no longer exists.
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
};

// Runs the application's event loop until the run ends or maxMs passed;
// returns the loop's result (99 when it had to be stopped).
int runLoop(int maxMs)
{
    // The guard lives on the stack and is destroyed with this call, so it cannot stop a later
    // loop. Its value 99 differs from the results 0 and 255 that the tests expect of a run that
    // ends by itself, and runModeTails uses it to recognise a run that goes on.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(maxMs);
    return QCoreApplication::exec();
}

QString writeTask(QTemporaryDir &dir, const QByteArray &task)
{
    // The name has to be sm_task.xml, the one the window asks for in setup mode when it has no
    // stamp; taskLocation checks how that name is built. The folder is returned so that it can
    // serve directly as the base address.
    writeFile(dir.path() + "/sm_task.xml", task);
    return dir.path();
}

QStringList idsOf(const QList<CSetupPage *> &pages)
{
    QStringList out;
    for (CSetupPage *p : pages)
        out << QString::number(p->pageID());
    return out;
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir configDir;

    // A shown installer window on the task in dir, with its pages created.
    CSetupWindow *openWizard(const QString &dir, int mode = MODE_SETUP)
    {
        // The caller owns the window, and the tests put it into a unique_ptr. setBaseURL only
        // starts the loading of the task; the pages appear while the event loop runs. Callers
        // therefore wait with QTRY_COMPARE on pages.size() before they use selPage, dnlPage and
        // the other role pointers.
        CSetupWindow *w = new CSetupWindow(true, "lin64", mode, false, QString(), nullptr);
        w->show();
        w->setBaseURL(QUrl(dir));
        return w;
    }

private slots:
    void initTestCase();
    void pageWithoutSignalStops();
    void init();
    void cleanup();

    void setBaseUrl_data();
    void setBaseUrl();
    void taskLocation_data();
    void taskLocation();
    void startPageAndButtonRow();
    void installationCheckFails_data();
    void installationCheckFails();
    void pageCreation();
    void fetchElements();
    void fetchOutsideServerFolder_data();
    void fetchOutsideServerFolder();
    void preprocessing_data();
    void preprocessing();
    void navigation();
    void downloadPageSkipped();
    void leavingChecks();
    void updateRunNavigation_data();
    void updateRunNavigation();
    void backToTheUpdateList();
    void missingDependencies();
    void autoStepPastFirstPage();
    void closeQuestion_data();
    void closeQuestion();
    void closeDuringInstallation_data();
    void closeDuringInstallation();
    void finishClosesWithoutQuestion();
    void closeAfterTheRun_data();
    void closeAfterTheRun();
    void taskWithoutKnownPages_data();
    void taskWithoutKnownPages();
    void tmpFolderHeldElsewhere();
    void tmpFolderBesideProgramHeldElsewhere();
    void tmpFolderHeldForFirstPageDownload();
    void tmpFolderWithoutLocationsOrDownloads();
    void installButtonRow();
    void watchdogBeforePages();
    void watchdogAfterPages();
    void taskFailureShown_data();
    void taskFailureShown();
    void proxyQuestion();
    void updateListFailure();
    void runModeTails_data();
    void runModeTails();
    void offlineHint();
    void automaticSequence_data();
    void automaticSequence();
    void failuresPrintedWithoutWindow_data();
    void failuresPrintedWithoutWindow();
};

void TestWindow::initTestCase()
{
    QVERIFY(configDir.isValid());
    // On Linux this leads the user's settings into the temporary folder, so the proxy that
    // proxyQuestion stores does not reach the settings of whoever runs the tests. It has to come
    // before the first window is made.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir.path());
    installFakes();
}

void TestWindow::init()
{
    pageLog.clear();
    // Back to the defaults for each test and data row, so that a refusal or a failing result set
    // by one cannot reach the pages of the next.
    fakeSetup = FakeSetup();
}

void TestWindow::cleanup()
{
    // Nothing may be left open for the next test.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w) || qobject_cast<QDialog *>(w))
            w->close();
}

void TestWindow::setBaseUrl_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("scheme");
    // A bare path has no scheme as a QUrl; setBaseURL has to turn it into a file address, for a
    // relative path as well, and leave addresses with a scheme alone.
    QTest::newRow("plain path") << "/srv/tesk/demo" << "file";
    QTest::newRow("relative path") << "demo/dir" << "file";
    QTest::newRow("http") << "http://127.0.0.1:8080/x" << "http";
    QTest::newRow("https") << "https://server.example/download9/setup/" << "https";
    QTest::newRow("file url") << "file:///srv/x" << "file";
}

void TestWindow::setBaseUrl()
{
    QFETCH(QString, given);
    QFETCH(QString, scheme);
    CSetupWindow w(false, "lin64", MODE_SETUP, false, QString(), nullptr);
    w.setBaseURL(QUrl(given));
    QCOMPARE(w.baseURL.scheme(), scheme);
    // Only the end is compared, because a relative path such as "demo/dir" may have been made
    // absolute. The path still ends as given here, without the closing slash that pageCreation
    // finds in baseURL once the task has been loaded.
    if (scheme == "file" && !given.startsWith("file:"))
        QVERIFY(w.baseURL.toLocalFile().endsWith(given));
}

void TestWindow::taskLocation_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("location");
    // In setup mode the stamp becomes part of the file name, S1 giving sm_taskS1.xml. In the other
    // modes of this table the name stays sm_task.xml and the stamp follows as a query, where the ?
    // remains even when the stamp is empty.
    QTest::newRow("setup, stamp") << "http://h/d/" << int(MODE_SETUP) << "S1" << "http://h/d/sm_taskS1.xml";
    QTest::newRow("setup, no stamp") << "http://h/d/" << int(MODE_SETUP) << "" << "http://h/d/sm_task.xml";
    QTest::newRow("check, stamp") << "http://h/d/" << int(MODE_CHECK_SILENT) << "S1" << "http://h/d/sm_task.xml?S1";
    QTest::newRow("auto, no stamp") << "http://h/d/" << int(MODE_AUTO) << "" << "http://h/d/sm_task.xml?";
    QTest::newRow("active") << "file:///srv/u/" << int(MODE_CHECK_ACTIVE) << "7" << "file:///srv/u/sm_task.xml?7";
}

void TestWindow::taskLocation()
{
    QFETCH(QString, base);
    QFETCH(int, mode);
    QFETCH(QString, stamp);
    QFETCH(QString, location);
    QCOMPARE(CSetupWindow::taskLocation(base, mode, stamp), location);
    QVERIFY(CSetupWindow::builtInBase(MODE_SETUP).startsWith("https://"));
    // The closing slash matters, because taskLocation puts base and file name together without
    // adding one.
    QVERIFY(CSetupWindow::builtInBase(MODE_SETUP).endsWith("/download9/setup/"));
    QVERIFY(CSetupWindow::builtInBase(MODE_AUTO).endsWith("/download9/update/linux-x86_64/"));
    QCOMPARE(CSetupWindow::builtInBase(MODE_CHECK_ACTIVE), CSetupWindow::builtInBase(MODE_AUTO));
}

void TestWindow::startPageAndButtonRow()
{
    CSetupWindow w(true, "lin64", MODE_SETUP, false, QString(), nullptr);
    QVERIFY(w.mainWindow);
    QCOMPARE(w.pages.size(), 1);
    QCOMPARE(w.pages.first(), static_cast<CSetupPage *>(w.startPage));
    QCOMPARE(w.currentPage(), static_cast<CSetupPage *>(w.startPage));
    QCOMPARE(w.mainWindow->windowTitle(), QString("TESK 9 Zizid Azoduza (v319)"));
    // The start page shows Cancel only.
    QVERIFY(!w.cancelButton->isHidden());
    // isHidden reads the button's own state, so it works although this window is never shown.
    // isVisible would be false here for each button, the Cancel button included.
    for (QPushButton *b : {w.backButton, w.nextButton, w.finishButton, w.downloadButton, w.installButton,
                           w.applyButton, w.stopDnlButton, w.stopInstButton})
        QVERIFY2(b->isHidden(), qPrintable(b->text()));
    QVERIFY(w.clearTmpCheckBox->isHidden());
    QVERIFY(w.verboseCheckBox->isHidden());
    QVERIFY(w.clearTmpCheckBox->isChecked());
    QVERIFY(w.verboseCheckBox->isChecked());

    // Without a window there are no widgets, only the start page.
    CSetupWindow console(false, "lin64", MODE_SETUP, false, QString(), nullptr);
    QVERIFY(!console.mainWindow);
    QVERIFY(!console.pageStack);
    QVERIFY(!console.nextButton);
    QCOMPARE(console.pages.size(), 1);
    QVERIFY(!console.currentPage());
    // Without a window there is no page stack and no button, so these calls must return without
    // touching a widget. The start page is still in pages, but currentPage stays null, as no page
    // is on show.
    console.displayButtons();
    console.moveForward();
    console.moveBack();
    QCOMPARE(console.pages.size(), 1);
    QVERIFY(!console.currentPage());
}

void TestWindow::installationCheckFails_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("gui");
    QTest::addColumn<QStringList>("boxes");
    // The test program does not lie in a "tesk-9" tree.
    QTest::newRow("active check") << int(MODE_CHECK_ACTIVE) << true
                                  << QStringList{"No TESK setup|Path to TESK installation cannot be identified."
                                                 "<br><br>Make sure that Setup is started from within TESK "
                                                 "directory named 'tesk-9'."};
    QTest::newRow("silent check") << int(MODE_CHECK_SILENT) << false << QStringList{};
}

void TestWindow::installationCheckFails()
{
    QFETCH(int, mode);
    QFETCH(bool, gui);
    QFETCH(QStringList, boxes);
    TestHttpServer server;
    // The server holds a task that would load. An empty list of requests at the end therefore
    // shows that the run stopped before fetching, and not that the fetch failed.
    server.addData("/srv/sm_task.xml", "<setup><page template=\"title\"/></setup>");
    QVERIFY(server.start());
    BoxAnswerer answerer;
    answerer.start();
    // The mode is passed to the constructor here, so that the check of the installation takes
    // place. Tests that want an update mode without this check construct with MODE_SETUP and set
    // runMode afterwards.
    CSetupWindow w(gui, "lin64", mode, false, QString(), nullptr);
    w.setBaseURL(server.url("/srv"));
    // The run ends by itself, before anything is fetched.
    QCOMPARE(runLoop(5000), 0);
    QCOMPARE(answerer.seen, boxes);
    QCOMPARE(w.confirmClose, 0);
    QCOMPARE(w.pages.size(), 1);
    QVERIFY(w.setupDir.isEmpty());
    QVERIFY(server.requests().isEmpty());
    QVERIFY(!w.mainWindow || !w.mainWindow->isVisible());
}

// The window connects an installation page's own signals by name; a page
// class without them must stop the program when the page is made, not leave
// a dead button. Run in a child process, which is expected to abort.
void TestWindow::pageWithoutSignalStops()
{
    // Parent and child run this same function, and the variable tells the child which part it
    // plays. Without it the child would start a child of its own, and so on.
    if (qEnvironmentVariableIsSet("TESK_CHILD_PAGE_WITHOUT_SIGNAL")) {
        // The replacement maker is registered in the child process only, so the tests that follow
        // in the parent still get FakeInstPage.
        CSetupWindow::setPageMaker("install", [](int *m, QString const &) -> CSetupPage * {
            return new FakePage(m, PAGE_INSTALL, "inst");
        });
        QTemporaryDir dir;
        writeTask(dir, "<setup><page template=\"install\"/></setup>");
        std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
        runLoop(5000);
        return; // not reached when the check works
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESK_CHILD_PAGE_WITHOUT_SIGNAL", "1");
    // The child ends by aborting, so its temporary folders go with this one.
    QTemporaryDir scratch;
    env.insert("TMPDIR", scratch.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Naming the function on the command line makes Qt Test run this test alone in the child, not
    // the whole class.
    child.start(QCoreApplication::applicationFilePath(), {"pageWithoutSignalStops"});
    QVERIFY(child.waitForFinished(30000));
    const QByteArray err = child.readAll();
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // An abort for any other reason would be a CrashExit as well. The message proves that the
    // check of the signal ended the child; both output channels are merged, so it is found on
    // either.
    QVERIFY2(err.contains("Page class FakePage lacks the signal setInstBtnText(QString)"), err.constData());
}

void TestWindow::pageCreation()
{
    QTemporaryDir dir;
    // Eight page elements lead to four pages after the start page. ignore="yes" and ignore="NO"
    // both drop a page, while ignore="no" keeps one, so the value is compared with its exact
    // spelling. An unknown template and "start" make no page. The download page is found although
    // it lies inside a group element.
    writeTask(dir, "<setup>"
                   "<page template=\"title\"><next>1</next><cancel>1</cancel><expired>yes</expired></page>"
                   "<page template=\"composition\"><next>1</next></page>"
                   "<page template=\"title\" ignore=\"yes\"/>"
                   "<page template=\"title\" ignore=\"NO\"/>"
                   "<page template=\"no-such-template\"/>"
                   "<page template=\"start\"/>"
                   "<group><page template=\"downloads\" ignore=\"no\"><download>1</download></page></group>"
                   "<page template=\"install\"/>"
                   "</setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 5);
    // The ids tell the kind of a page and not its position: 1 is the start page, 2 title, 5
    // composition, 8 downloads and 9 install.
    QCOMPARE(idsOf(w->pages), QStringList({"1", "2", "5", "8", "9"}));
    QVERIFY(w->titlePage);
    // The role pointers have types of their own, so dynamic_cast leads back to the common page
    // class before two pointers are compared.
    QCOMPARE(dynamic_cast<CSetupPage *>(w->titlePage), w->pages.at(1));
    QVERIFY(w->isExpired());
    QCOMPARE(dynamic_cast<CSetupPage *>(w->selPage), w->pages.at(2));
    QCOMPARE(dynamic_cast<CSetupPage *>(w->dnlPage), w->pages.at(3));
    QCOMPARE(dynamic_cast<CSetupPage *>(w->instPage), w->pages.at(4));
    QVERIFY(!w->dirPage && !w->ulistPage && !w->updatePage);
    // -1 stands for "no such page": the task has neither an update list nor an update page to ask.
    // getUpdateStatus answers in the same way for both counts and reports no failure.
    QCOMPARE(w->getNofNewUpdates(), -1);
    QCOMPARE(w->getTotalNofUpdates(), -1);
    int applied = 0, removed = 0;
    bool failed = true;
    w->getUpdateStatus(applied, removed, failed);
    QCOMPARE(applied, -1);
    QCOMPARE(removed, -1);
    QCOMPARE(failed, false);
    QCOMPARE(w->pageStack->count(), 5);
    // Index 0 is the start page. Once the task's pages exist the window shows the first of them,
    // and it switches the watchdog off, which the timeout of -1 below shows.
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QCOMPARE(w->timeout, -1);
    // Every page read its task element, then its settings, in creation order.
    QCOMPARE(pageLog, QStringList({"sel.readSetupTask2", "dnl.readSetupTask", "inst.readSetupTask",
                                   "sel.readSettings", "dnl.readSettings", "inst.readSettings"}));
    QCOMPARE(dynamic_cast<FakeDnlPage *>(w->dnlPage)->server, w->baseURL);
    QCOMPARE(w->baseURL.toString(), QUrl::fromLocalFile(dir.path()).toString() + "/");
    // The row shows the title page's buttons.
    QVERIFY(!w->nextButton->isHidden());
    QVERIFY(!w->cancelButton->isHidden());
    QVERIFY(w->backButton->isHidden());
    QVERIFY(w->finishButton->isHidden());
    // A page's buttonsChanged redraws the row.
    CSetupPage *titlePage = w->pages.at(1);
    titlePage->activateFinishButton(true);
    QVERIFY(!w->finishButton->isHidden());
    titlePage->enableFinishButton(false);
    QVERIFY(!w->finishButton->isEnabled());
}

void TestWindow::fetchElements()
{
    QTemporaryDir dir;
    // The key is the type with blanks trimmed, followed by a comma and the ref if there is one. An
    // element without text of its own is skipped, and "skip2" has to be, since x.lst does not
    // exist and fetching it would fail. The second "directory", found at another depth, takes the
    // place of the first.
    writeTask(dir, "<setup>"
                   "<fetch type=\" directory \">  first.lst </fetch>"
                   "<fetch type=\"unpack_script\" ref=\" a \">inst.sh</fetch>"
                   "<fetch type=\"skip\"></fetch>"
                   "<fetch type=\"skip2\"><b>x.lst</b></fetch>"
                   "<more><fetch type=\"directory\">second.lst</fetch></more>"
                   "<page template=\"composition\"><next>1</next></page>"
                   "</setup>");
    QVERIFY(writeFile(dir.path() + "/first.lst", "one"));
    QVERIFY(writeFile(dir.path() + "/inst.sh", "#!/bin/sh\n"));
    // The length is given because the text holds a zero byte, at which the plain constructor would
    // stop. setupData must keep all seven bytes, while the selection page gets "abc".
    QVERIFY(writeFile(dir.path() + "/second.lst", QByteArray("abc\0def", 7)));
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    QCOMPARE(QStringList(w->setupData.keys()), QStringList({"directory", "unpack_script,a"}));
    QCOMPARE(w->setupData.value("directory"), QByteArray("abc\0def", 7));
    QCOMPARE(w->setupFileNames.value("directory"), QString("second.lst"));
    QCOMPARE(w->setupData.value("unpack_script,a"), QByteArray("#!/bin/sh\n"));
    QCOMPARE(w->setupFileNames.value("unpack_script,a"), QString("inst.sh"));
    // The listing reaches the selection page as Latin-1 up to the first zero byte.
    QCOMPARE(dynamic_cast<FakeSelPage *>(w->selPage)->listing, QString("abc"));
}

// With a local folder as the server, a name that leads out of the folder
// is read from nowhere: the run stops as for a broken task. Rows: the name
// and whether it stays inside.
void TestWindow::fetchOutsideServerFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("inside");

    QTest::newRow("parent folder") << "../secret.lst" << false;
    QTest::newRow("down and further up") << "sub/../../secret.lst" << false;
    // The dots are written as escapes, so a check on the raw text would see nothing unusual. The
    // name has to be judged by the path that is left after decoding.
    QTest::newRow("escaped dots") << "%2e%2e/secret.lst" << false;
    // The paths ".../server-2" and ".../server" begin with the same letters, so comparing the
    // start of the path without a separator would take this folder for part of the server folder.
    QTest::newRow("sibling with the folder's name as prefix") << "../server-2/secret.lst" << false;
    QTest::newRow("dots that stay inside") << "sub/../inside.lst" << true;
}

void TestWindow::fetchOutsideServerFolder()
{
    QFETCH(QString, name);
    QFETCH(bool, inside);

    QTemporaryDir parent;
    const QString server = parent.filePath("server");
    QVERIFY(QDir().mkpath(server + "/sub") && QDir().mkpath(parent.filePath("server-2")));
    // The files outside the folder really exist. A name that leads to one of them is therefore
    // refused for its place, and not because nothing could be read there.
    QVERIFY(writeFile(parent.filePath("secret.lst"), "secret"));
    QVERIFY(writeFile(parent.filePath("server-2/secret.lst"), "secret"));
    QVERIFY(writeFile(server + "/inside.lst", "inside"));
    QVERIFY(writeFile(server + "/sm_task.xml", "<setup><fetch type=\"directory\">" + name.toUtf8()
                                                   + "</fetch><page template=\"title\"/></setup>"));
    BoxAnswerer answerer;
    answerer.start();
    std::unique_ptr<CSetupWindow> w(openWizard(server));
    if (inside) {
        QTRY_COMPARE(w->pages.size(), 2);
        QCOMPARE(w->setupData.value("directory"), QByteArray("inside"));
        QVERIFY(answerer.seen.isEmpty());
        return;
    }
    const QString error = "Error in data structure: the setup data file " + name + " lies outside the server folder";
    // The same text has to appear in the box and in getErrorText. No page beyond the start page is
    // made, and nothing is kept in setupData.
    QTRY_COMPARE(answerer.seen, QStringList{"Setup error|" + error});
    QCOMPARE(w->getErrorText(), error);
    QCOMPARE(w->pages.size(), 1);
    QVERIFY(w->setupData.isEmpty());
}

void TestWindow::preprocessing_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QStringList>("ids");
    // The plain page has the id 0 and a title page the id 2. The installer drops the legacy
    // element, and without expert also the page with ifset="?expert", which leaves 1 and 0. With
    // expert that title page stays, which gives 1, 2, 0.
    QTest::newRow("installer") << int(MODE_SETUP) << false << QStringList{"1", "0"};
    QTest::newRow("installer, expert") << int(MODE_SETUP) << true << QStringList{"1", "2", "0"};
    // The update modes use the task as fetched.
    QTest::newRow("silent check") << int(MODE_CHECK_SILENT) << false << QStringList{"1", "2", "0"};
}

void TestWindow::preprocessing()
{
    QFETCH(int, mode);
    QFETCH(bool, expert);
    QFETCH(QStringList, ids);
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"title\" ifset=\"?expert\"/><legacy><page template=\"title\"/></legacy>"
                   "<page template=\"plain\"/></setup>");
    // An update mode keeps both title pages, the conditional one and the one inside legacy, so the
    // list becomes 1, 2, 2, 0.
    if (mode != MODE_SETUP)
        ids.insert(2, "2"); // the legacy element stays too
    CSetupWindow w(false, "lin64", MODE_SETUP, false, QString(), nullptr);
    // The mode is changed before the task arrives, which is early enough, since the window decides
    // about the rewriting only once it has the task.
    w.runMode = mode;
    w.expert = expert;
    w.setBaseURL(QUrl(dir.path()));
    runLoop(5000);
    QCOMPARE(idsOf(w.pages), ids);
}

void TestWindow::navigation()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup>"
                   "<page template=\"title\"><next>1</next><cancel>1</cancel></page>"
                   "<page template=\"plain\"><back>1</back></page>"
                   "<page template=\"downloads\"><back>1</back><next>1</next></page>"
                   "<page template=\"install\"><back>1</back><finish>1</finish></page>"
                   "</setup>");
    // The download page is made to hold the wizard at first, so that both refusing and allowing
    // the next step can be seen in one run.
    fakeSetup.dnlOk = false;
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 5);
    FakeDnlPage *dnl = dynamic_cast<FakeDnlPage *>(w->dnlPage);
    QCOMPARE(w->pageStack->currentIndex(), 1);

    // A page without a Next button is left by the window's own Next all the same.
    w->nextButton->click();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    QVERIFY(w->nextButton->isHidden());
    QVERIFY(!w->backButton->isHidden());
    pageLog.clear();
    // The plain page shows no Next button to click, so the move is called directly. The download
    // it leads to starts a little later from the event loop, which is why the check below waits
    // for the log entry.
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 3);
    // Entering the download page without a Download button starts the download.
    QTRY_VERIFY(pageLog.contains("dnl.startDownload:label:manager"));
    // The download page keeps the wizard until it reports success.
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 3);
    dnl->ok = true;
    pageLog.clear();
    emit dnl->moveForward(); // the page asks to go on
    QCOMPARE(w->pageStack->currentIndex(), 4);
    // The task has neither a selection nor a directories page, so there are no components or
    // directories to hand on. The installation page gets just these two calls, both with an empty
    // value.
    QCOMPARE(pageLog, QStringList({"inst.setTmpDirectory:", "inst.setSetupData:"}));
    // The finish check box shows on the installation page's enabled Finish.
    QVERIFY(!w->clearTmpCheckBox->isHidden());
    QVERIFY(w->verboseCheckBox->isHidden());

    // Next on the last page stays and enters it again.
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 4);
    QCOMPARE(pageLog, QStringList({"inst.setTmpDirectory:", "inst.setSetupData:"}));

    // Back passes over the download page, and stops at the first page of
    // the task: the start page is no page to return to.
    w->backButton->click();
    // One click leads from index 4 to index 2. The download page at 3 is left out on the way back,
    // since returning to it would offer nothing to choose.
    QCOMPARE(w->pageStack->currentIndex(), 2);
    w->moveBack();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    w->moveBack();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QVERIFY(!w->nextButton->isHidden());
    QVERIFY(!w->cancelButton->isHidden());
}

void TestWindow::downloadPageSkipped()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup>"
                   "<page template=\"composition\"><next>1</next></page>"
                   "<page template=\"directories\"><next>1</next></page>"
                   "<page template=\"downloads\"><download>1</download></page>"
                   "<page template=\"install\"/>"
                   "</setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 5);
    FakeSelPage *sel = dynamic_cast<FakeSelPage *>(w->selPage);

    // count is what the selection page reports as still to be fetched. With 1 the way leads over
    // the download page at index 3; with 0, further down, it leads straight to the installation
    // page at index 4.
    sel->count = 1;
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 3);
    // The first two calls belong to leaving the directories page and come out the same whichever
    // page follows. The other two prepare the download page that is about to be shown.
    QCOMPARE(pageLog, QStringList({"sel.setInstMode:/opt/tesk-9/core", "inst.setCoreDirectory:/opt/tesk-9/core",
                                   "dnl.setComponents", "dnl.setTmpDirectory:/tmp/fake-dir-tmp"}));
    // With a Download button the download waits for it.
    QVERIFY(!w->downloadButton->isHidden());
    // A download started by mistake would come from the event loop, so the loop has to run for a
    // while before its absence means anything.
    QTest::qWait(50);
    QVERIFY(!pageLog.contains("dnl.startDownload:label:manager"));
    w->downloadButton->click();
    QVERIFY(pageLog.contains("dnl.startDownload:label:manager"));

    // Every chosen component present: the download page is passed over.
    w->moveBack();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    sel->count = 0;
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 4);
    // With the download page passed over, nothing is recorded for it. The installation page gets
    // the components, the temporary folder and the destination directly, and the setup data last.
    QCOMPARE(pageLog, QStringList({"sel.setInstMode:/opt/tesk-9/core", "inst.setCoreDirectory:/opt/tesk-9/core",
                                   "inst.setModGlobEnv:1", "inst.setComponents",
                                   "inst.setTmpDirectory:/tmp/fake-dir-tmp", "inst.setDestDirectory:/opt",
                                   "inst.setDirLists", "inst.setSetupData:"}));
}

void TestWindow::leavingChecks()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup>"
                   "<page template=\"composition\"><next>1</next></page>"
                   "<page template=\"directories\"><next>1</next></page>"
                   "<page template=\"plain\"/>"
                   "</setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 4);
    FakeSelPage *sel = dynamic_cast<FakeSelPage *>(w->selPage);
    FakeDirPage *dirPage = dynamic_cast<FakeDirPage *>(w->dirPage);

    // The selection page can hold the wizard through its own analysis, where -1 means stay. With 0
    // the dependencies are looked at next; sh is found on a Unix system, so the second move
    // succeeds.
    sel->analyseResult = -1;
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    sel->analyseResult = 0;
    sel->dependencies = QStringList{"sh"};
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);

    // The directories page is asked whether its paths are acceptable before anything is handed on.
    // An empty log shows that no other page has been told of a directory that was refused.
    dirPage->pathOk = false;
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    QVERIFY(pageLog.isEmpty()); // nothing handed on when the check fails
    dirPage->pathOk = true;
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 3);
}

void TestWindow::updateRunNavigation_data()
{
    QTest::addColumn<bool>("missing");
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("calls");
    // Index 2 is the download page and index 3 the update page. In both rows the list page is
    // asked first whether data is missing, and its answer decides which of the two is prepared and
    // started.
    QTest::newRow("bundles to fetch") << true << 2
                                      << QStringList{"ulist.dataMissing", "dnl.setUpdateData",
                                                     "dnl.setTmpDirectory:/restore/tmp",
                                                     "dnl.startDownload:label:manager"};
    QTest::newRow("all bundles present") << false << 3
                                         << QStringList{"ulist.dataMissing", "update.setSeries",
                                                        "update.setTmpDirectory:/restore/tmp", "update.startUpdate"};
}

void TestWindow::updateRunNavigation()
{
    QFETCH(bool, missing);
    QFETCH(int, index);
    QFETCH(QStringList, calls);
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"update_list\"><next>1</next></page>"
                   "<page template=\"downloads\"/><page template=\"update\"/></setup>");
    fakeSetup.newIds = QStringList{"U1"};
    // An update run's folder lies under the lock on its installation, never
    // beside the program.
    fakeSetup.dnlRefusal = "held elsewhere";
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 4);
    FakeUListPage *list = dynamic_cast<FakeUListPage *>(w->ulistPage);
    list->missing = missing;
    // The Next button carries the page's own name for it.
    list->pending = 1;
    w->displayButtons();
    QCOMPARE(w->nextButton->text(), QString("Apply"));
    list->pending = 0;
    w->displayButtons();
    QCOMPARE(w->nextButton->text(), QString("Next"));

    BoxAnswerer answerer;
    answerer.start();
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), index);
    // The download page would have refused its folder. That no box came up shows that the window
    // did not ask it to hold one in this run.
    QCOMPARE(answerer.seen, QStringList());
    // Pages without their start button start at once.
    QTRY_COMPARE(pageLog, calls);
}

// Back from the update page, before Apply, leads to the list, where a new
// set is chosen: the download page's word on the bundles of the set left
// behind does not stay under it.
void TestWindow::backToTheUpdateList()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"update_list\"><next>1</next></page>"
                   "<page template=\"downloads\"/><page template=\"update\"><back>1</back><update>1</update>"
                   "</page></setup>");
    fakeSetup.newIds = QStringList{"U1"};
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 4);
    FakeUListPage *list = dynamic_cast<FakeUListPage *>(w->ulistPage);
    list->missing = true;
    list->pending = 1;
    w->displayButtons();
    w->nextButton->click();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    QTRY_VERIFY(pageLog.contains("dnl.startDownload:label:manager"));
    // The download page's last word, in the label it was lent.
    w->statusLabel->setText(" Download finished successfully");
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 3);
    QVERIFY(w->applyButton->isVisible());
    QVERIFY(w->backButton->isVisible());
    // Moving forward leaves the message in place, because it still concerns the chosen set. Only
    // the way back to the list clears it.
    QCOMPARE(w->statusLabel->text(), QString(" Download finished successfully"));
    w->backButton->click();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    // A label that holds nothing but blanks counts as cleared.
    QCOMPARE(w->statusLabel->text().trimmed(), QString());
}

void TestWindow::missingDependencies()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"composition\"><next>1</next></page><page template=\"plain\"/></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 3);
    FakeSelPage *sel = dynamic_cast<FakeSelPage *>(w->selPage);
    // Two names that exist on a Unix system are mixed with two made-up ones. The message must list
    // only the latter, in the given order and with a blank after each.
    sel->dependencies = QStringList{"sh", "no-such-program-tesk-1", "ls", "no-such-program-tesk-2"};
    BoxAnswerer answerer;
    answerer.start();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first(),
             QString("Missing dependencies|The following component(s) are not found on your system:<p><b>"
                     "no-such-program-tesk-1 no-such-program-tesk-2 </b><p>Setup cannot proceed further until "
                     "these components are installed. Please cancel setup, install listed components and restart "
                     "setup."));
    // Called directly, the check gives the same verdict as it did for the move. With the two names
    // that are found it passes.
    QVERIFY(w->checkDependencies() == false);
    sel->dependencies = QStringList{"sh", "ls"};
    QVERIFY(w->checkDependencies());
}

void TestWindow::autoStepPastFirstPage()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"title\"><cancel>1</cancel></page>"
                   "<page template=\"title\"><next>1</next></page></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 3);
    // The clock starts when the pages have been seen, slightly after the window began its own
    // wait. The page must still be there after 700 ms and gone within the next 3000 ms, and the
    // total may not be under 1000 ms.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QTest::qWait(700);
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(w->pageStack->currentIndex(), 2, 3000);
    QVERIFY(clock.elapsed() >= 1000);

    // A first page with Next stays put.
    QTemporaryDir dir2;
    writeTask(dir2, "<setup><page template=\"title\"><next>1</next></page><page template=\"plain\"/></setup>");
    std::unique_ptr<CSetupWindow> w2(openWizard(dir2.path()));
    QTRY_COMPARE(w2->pages.size(), 3);
    // The step takes at least the 1000 ms checked above. Waiting 1800 ms goes well past that, so a
    // step started by mistake would have time to show.
    QTest::qWait(1800);
    QCOMPARE(w2->pageStack->currentIndex(), 1);

    // So does a first page that shows Finish instead of Next, as the update
    // list does while nothing is ticked.
    QTemporaryDir dir3;
    writeTask(dir3, "<setup><page template=\"title\"><finish>1</finish></page><page template=\"plain\"/></setup>");
    std::unique_ptr<CSetupWindow> w3(openWizard(dir3.path()));
    QTRY_COMPARE(w3->pages.size(), 3);
    // The earlier pages tell only that Next decides about the step. This one has no Next button on
    // show either, yet it offers Finish, and that is enough to keep the wizard there.
    QVERIFY(w3->nextButton->isHidden() && !w3->finishButton->isHidden());
    QTest::qWait(1800);
    QCOMPARE(w3->pageStack->currentIndex(), 1);
}

void TestWindow::closeQuestion_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("pageIndex"); // 1 title, 2 update list, 3 download, 4 update
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("nofNew");
    QTest::addColumn<int>("confirm");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("question"); // empty: no question
    QTest::addColumn<bool>("closed");

    const int yes = QMessageBox::Yes, no = QMessageBox::No;
    const QString setupQ = "Cancel Setup|The Setup is about to be aborted. If you say yes, the software will not be "
                           "installed. Cancel Setup?";
    const QString lead = "Cancel Update|The Update is about to be aborted. If you say yes, ";
    QTest::newRow("setup, yes") << 0 << 1 << 0 << 0 << 1 << yes << setupQ << true;
    QTest::newRow("setup, no") << 0 << 1 << 0 << 0 << 1 << no << setupQ << false;
    QTest::newRow("setup, run ended") << 0 << 1 << 0 << 0 << 0 << no << "" << true;
    // The sign of pending chooses the words: -1 speaks of updates that will not be rolled back, 2
    // of updates that will not be installed. With 0 it depends on the new updates: none means no
    // question, while 3 leads to the text about nothing being installed or removed.
    QTest::newRow("list, removals") << 3 << 2 << -1 << 2 << 1 << no
                                    << lead + "unselected updates will not be rolled back. Cancel Update?" << false;
    QTest::newRow("list, installs") << 3 << 2 << 2 << 2 << 1 << yes
                                    << lead + "selected updates will not be installed. Cancel Update?" << true;
    QTest::newRow("list, nothing new") << 3 << 2 << 0 << 0 << 1 << no << "" << true;
    QTest::newRow("list, nothing pending") << 3 << 2 << 0 << 3 << 1 << no
                                           << lead + "no updates will be installed or removed. Cancel Update?"
                                           << false;
    QTest::newRow("download") << 3 << 3 << 0 << 3 << 1 << no
                              << lead + "selected updates will not be installed. Cancel Update?" << false;
    QTest::newRow("update") << 1 << 4 << 0 << 3 << 1 << yes
                            << lead + "requested changes will not be applied. Cancel Update?" << true;
    // In an update the question belongs to the list, download and update pages. From any other
    // page, here the title page, the window closes without asking even though confirmClose is 1.
    QTest::newRow("other page in an update") << 3 << 1 << 0 << 3 << 1 << no << "" << true;
    QTest::newRow("automatic mode") << 4 << 4 << 0 << 3 << 1 << no << "" << true;
}

void TestWindow::closeQuestion()
{
    QFETCH(int, mode);
    QFETCH(int, pageIndex);
    QFETCH(int, pending);
    QFETCH(int, nofNew);
    QFETCH(int, confirm);
    QFETCH(int, answer);
    QFETCH(QString, question);
    QFETCH(bool, closed);

    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"title\"><next>1</next></page>"
                   "<page template=\"update_list\"><next>1</next></page>"
                   "<page template=\"downloads\"><download>1</download></page>"
                   "<page template=\"update\"><update>1</update></page></setup>");
    // This makes a list with nofNew entries that are all "U". Only their number matters for the
    // question.
    fakeSetup.newIds = QStringList(QVector<QString>(nofNew, "U").toList());
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 5);
    dynamic_cast<FakeUListPage *>(w->ulistPage)->pending = pending;
    // The page is set directly on the stack. moveForward would run the checks and hand-overs
    // between the pages, which have no part in this test.
    w->pageStack->setCurrentIndex(pageIndex);
    w->runMode = mode;
    w->confirmClose = confirm;

    BoxAnswerer answerer;
    answerer.answers << QMessageBox::StandardButton(answer);
    answerer.start();
    // QWidget::close returns false when the close event was refused, and the window then has to be
    // still on show. With no question the queued answer is simply not used.
    bool result = w->mainWindow->close();
    QCOMPARE(result, closed);
    QCOMPARE(w->mainWindow->isVisible(), !closed);
    QCOMPARE(answerer.seen, question.isEmpty() ? QStringList() : QStringList{question});
}

// Closing the window while the installer runs asks as Cancel does, and a
// Yes stops the installer before the window goes; also when the program
// had already ended the run.
void TestWindow::closeDuringInstallation_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("confirm");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("stopped");

    const int yes = QMessageBox::Yes, no = QMessageBox::No;
    // A running installer leads to the question even when confirmClose is 0. Without one the value
    // decides, so the last row closes unasked. stopInstallation is expected only where the
    // installer runs and the answer is Yes.
    QTest::newRow("running, yes") << true << 1 << yes << true << true;
    QTest::newRow("running, no") << true << 1 << no << true << false;
    QTest::newRow("running, run ended by the program") << true << 0 << yes << true << true;
    QTest::newRow("not running") << false << 1 << yes << true << false;
    QTest::newRow("not running, run ended") << false << 0 << no << false << false;
}

void TestWindow::closeDuringInstallation()
{
    QFETCH(bool, running);
    QFETCH(int, confirm);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, stopped);

    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"install\"><finish>1</finish></page></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    auto *inst = dynamic_cast<FakeInstPage *>(w->instPage);
    QVERIFY(inst);
    // Install is on offer until a run has ended.
    inst->activateStartInstButton(true);
    inst->running = running;
    w->confirmClose = confirm;
    pageLog.clear();

    BoxAnswerer answerer;
    answerer.answers << QMessageBox::StandardButton(answer);
    answerer.start();
    const bool closed = w->mainWindow->close();
    // The window goes if nothing was asked or if the answer was Yes. A No has to leave the window
    // open and the installer running.
    QCOMPARE(closed, !asked || answer == QMessageBox::Yes);
    QCOMPARE(answerer.seen.size(), asked ? 1 : 0);
    if (asked)
        QVERIFY(answerer.seen.first().startsWith("Cancel Setup|"));
    QCOMPARE(pageLog.contains("inst.stopInstallation"), stopped);
    QCOMPARE(inst->running, running && !stopped);
}

void TestWindow::finishClosesWithoutQuestion()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"install\"><finish>1</finish></page></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    QVERIFY(!w->clearTmpCheckBox->isHidden());
    BoxAnswerer answerer;
    answerer.start();
    // The click is queued so that it happens inside the loop. QCoreApplication::exit has no effect
    // before exec, so a click made now would leave the loop running until the guard ends it with
    // 99.
    QTimer::singleShot(0, w->finishButton, &QPushButton::click);
    QCOMPARE(runLoop(5000), 0);
    QVERIFY(!w->mainWindow->isVisible());
    QVERIFY(answerer.seen.isEmpty());
    QCOMPARE(w->confirmClose, 0);
    // The check box for clearing was on from the start, so Finish also has the installation page
    // remove its temporary files.
    QVERIFY(pageLog.contains("inst.clear_temporary_files"));
}

// Closing the window after a run that ended, with Finish on offer and no
// Install or Apply any more, is pressing Finish: no question, and the
// temporary files go when "clear temporary files" is ticked. Before a run
// the question stays.
void TestWindow::closeAfterTheRun_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("pageTemplate");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<QString>("question"); // empty: none
    QTest::addColumn<bool>("cleared");

    const QString setupQ = "Cancel Setup|The Setup is about to be aborted. If you say yes, the software will not be "
                           "installed. Cancel Setup?";
    QTest::newRow("installed, clear ticked") << 0 << "install" << true << true << "" << true;
    QTest::newRow("installed, clear unticked") << 0 << "install" << true << false << "" << false;
    QTest::newRow("before the installation") << 0 << "install" << false << true << setupQ << false;
    // The box is ticked, but the task has no installation page to do the clearing, so nothing is
    // recorded.
    QTest::newRow("update applied") << 3 << "update" << true << true << "" << false;
    QTest::newRow("before the update")
        << 3 << "update" << false << true
        << "Cancel Update|The Update is about to be aborted. If you say yes, requested changes will not be applied. "
           "Cancel Update?"
        << false;
}

void TestWindow::closeAfterTheRun()
{
    QFETCH(int, mode);
    QFETCH(QString, pageTemplate);
    QFETCH(bool, ended);
    QFETCH(bool, tick);
    QFETCH(QString, question);
    QFETCH(bool, cleared);

    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"" + pageTemplate.toLatin1() + "\"><finish>1</finish></page></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    w->runMode = mode;
    // Finish is on offer in each row. Whether Install or Apply is offered beside it makes the
    // difference between a run still to come and one that has ended.
    CSetupPage *page = w->currentPage();
    // What the pages offer before their run and once it has ended.
    if (pageTemplate == "install")
        page->activateStartInstButton(!ended);
    else
        page->activateStartUpdateButton(!ended);
    w->displayButtons();
    w->clearTmpCheckBox->setChecked(tick);
    pageLog.clear();

    BoxAnswerer answerer;
    // No is queued on purpose: a question that should not come would keep the window open, and the
    // comparison of closed would fail as well.
    answerer.answers << QMessageBox::No;
    answerer.start();
    const bool closed = w->mainWindow->close();
    QCOMPARE(closed, question.isEmpty());
    QCOMPARE(answerer.seen, question.isEmpty() ? QStringList() : QStringList{question});
    QCOMPARE(pageLog.contains("inst.clear_temporary_files"), cleared);
}

// A task whose pages are all of kinds the program cannot make ends the run
// with an error, shown in the window or printed without one, and status 255.
void TestWindow::taskWithoutKnownPages_data()
{
    QTest::addColumn<bool>("gui");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("console");
    const QByteArray said = "\n *** The setup task names no page that Setup can show.\n";
    QTest::newRow("installer window") << true << int(MODE_SETUP) << QByteArray();
    QTest::newRow("without a window") << false << int(MODE_SETUP) << said;
    // Every download worked: no line says that one failed.
    QTest::newRow("automatic mode") << false << int(MODE_AUTO) << said;
    // The silent check prints nothing here, but the status 255 and the recorded error are the same
    // as in the other rows.
    QTest::newRow("silent check") << false << int(MODE_CHECK_SILENT) << QByteArray();
}

void TestWindow::taskWithoutKnownPages()
{
    QFETCH(bool, gui);
    QFETCH(int, mode);
    QFETCH(QByteArray, console);

    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"mystery\"><next>1</next></page><page template=\"start\"/></setup>");
    const QString text = "The setup task names no page that Setup can show.";
    BoxAnswerer answerer;
    answerer.start();
    int result = 0;
    QString error;
    const QByteArray printed = captureStdout([&] {
        // The window is made and destroyed inside the capture, so all it prints in its lifetime is
        // caught. The error text has to be copied out before the window goes. A QCOMPARE that
        // fails in here leaves only the lambda; the checks after it still run.
        CSetupWindow w(gui, "lin64", MODE_SETUP, false, QString(), nullptr);
        w.runMode = mode;
        if (gui)
            w.show();
        w.setBaseURL(QUrl(dir.path()));
        result = runLoop(10000);
        error = w.getErrorText();
        QCOMPARE(w.pages.size(), 1);
        QCOMPARE(w.confirmClose, 0);
        if (gui)
            QVERIFY(!static_cast<CSetupStartPage *>(w.startPage)->statusLine->text().contains("cannot download"));
    });
    QCOMPARE(result, 255);
    QCOMPARE(error, text);
    QCOMPARE(answerer.seen, gui ? QStringList{"Setup error|" + text} : QStringList());
    // The test's own warnings (a window on the offscreen platform) aside.
    QString own = QString::fromLatin1(printed);
    // Qt Test writes its warnings to standard output too, each on a line that begins with QWARN.
    // The multiline option lets ^ match at the start of each such line and not just at the start
    // of the whole text.
    own.remove(QRegularExpression("^QWARN  : [^\n]*\n", QRegularExpression::MultilineOption));
    QCOMPARE(own, QString::fromLatin1(console));
}

// Moving onto a page that writes into the temporary folder needs the
// folder: while another run holds it, the wizard says so and stays.
void TestWindow::tmpFolderHeldElsewhere()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"directories\"><next>1</next></page>"
                   "<page template=\"downloads\"><download>1</download></page>"
                   "<page template=\"install\"/></setup>");
    fakeSetup.dirRefusal = "Another Setup uses the temporary folder /x/tesksm (process 7).";
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 4);
    BoxAnswerer answerer;
    answerer.start();
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QCOMPARE(answerer.seen, QStringList{"Temporary folder|" + fakeSetup.dirRefusal});
    // Nothing was handed to the page that would have written there.
    QCOMPARE(pageLog, QStringList({"inst.setCoreDirectory:/opt/tesk-9/core"}));

    // Once the other run has let go, the wizard goes on.
    dynamic_cast<FakeDirPage *>(w->dirPage)->refusal.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    // The count is still 1: the second move got the folder and raised no further box.
    QCOMPARE(answerer.seen.size(), 1);
}

// Without a locations page the download page falls back to the folder
// beside the program; the wizard holds that one in the same way.
void TestWindow::tmpFolderBesideProgramHeldElsewhere()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"plain\"><next>1</next></page>"
                   "<page template=\"downloads\"><download>1</download></page>"
                   "<page template=\"install\"/></setup>");
    // The task has no directories page, so the refusal has to come from the download page. It is
    // set before the window opens, because the maker copies it into the page.
    fakeSetup.dnlRefusal = "Another Setup uses the temporary folder /x/tmp (process 7).";
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 4);
    BoxAnswerer answerer;
    answerer.start();
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QCOMPARE(answerer.seen, QStringList{"Temporary folder|" + fakeSetup.dnlRefusal});
    QCOMPARE(pageLog, QStringList());

    FakeDnlPage *dnl = dynamic_cast<FakeDnlPage *>(w->dnlPage);
    dnl->refusal.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    QCOMPARE(answerer.seen.size(), 1);
    // The page was asked once for each move, first refusing and then agreeing.
    QCOMPARE(dnl->holds, 2);
}

// A download page that is the task's first page is shown without being
// entered; its Download button needs the folder all the same.
void TestWindow::tmpFolderHeldForFirstPageDownload()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"downloads\"><download>1</download></page></setup>");
    fakeSetup.dnlRefusal = "Another Setup uses the temporary folder /x/tmp (process 7).";
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    BoxAnswerer answerer;
    answerer.start();
    pageLog.clear();
    // The window asks for the folder before it starts the download, so after a refusal the log is
    // empty. The second click gets the folder and starts at once.
    w->downloadButton->click();
    QCOMPARE(answerer.seen, QStringList{"Temporary folder|" + fakeSetup.dnlRefusal});
    QCOMPARE(pageLog, QStringList());

    dynamic_cast<FakeDnlPage *>(w->dnlPage)->refusal.clear();
    w->downloadButton->click();
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(pageLog, QStringList{"dnl.startDownload:label:manager"});
}

// A task with neither a locations nor a download page: the installation
// page is given the folder beside the program (an empty name), never left to
// write into the working directory, and holds that folder itself. Where a
// download page exists, that page holds it for both.
void TestWindow::tmpFolderWithoutLocationsOrDownloads()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"plain\"><next>1</next></page><page template=\"install\"/></setup>");
    // There is neither a directories nor a download page in this task, which leaves the
    // installation page to hold the folder and to give the reason when it cannot.
    fakeSetup.instRefusal = "Another Setup uses the temporary folder /x/tmp (process 7).";
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 3);
    BoxAnswerer answerer;
    answerer.start();
    pageLog.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 1);
    QCOMPARE(answerer.seen, QStringList{"Temporary folder|" + fakeSetup.instRefusal});
    QCOMPARE(pageLog, QStringList());

    FakeInstPage *inst = dynamic_cast<FakeInstPage *>(w->instPage);
    inst->refusal.clear();
    w->moveForward();
    QCOMPARE(w->pageStack->currentIndex(), 2);
    // One refused and one granted attempt. The calls that prepare the page follow only after the
    // second, as the empty log above shows.
    QCOMPARE(inst->holds, 2);
    QCOMPARE(pageLog, QStringList({"inst.setTmpDirectory:", "inst.setSetupData:"}));

    QTemporaryDir both;
    writeTask(both, "<setup><page template=\"plain\"><next>1</next></page>"
                    "<page template=\"downloads\"><download>1</download></page>"
                    "<page template=\"install\"/></setup>");
    fakeSetup.dnlOk = true;
    std::unique_ptr<CSetupWindow> second(openWizard(both.path()));
    QTRY_COMPARE(second->pages.size(), 4);
    second->moveForward();
    second->moveForward();
    QCOMPARE(second->pageStack->currentIndex(), 3);
    // Two moves forward led to two requests for the folder, and both went to the download page. If
    // the installation page had asked as well, two pages of one run would compete for the same
    // folder.
    QCOMPARE(dynamic_cast<FakeInstPage *>(second->instPage)->holds, 0);
    QCOMPARE(dynamic_cast<FakeDnlPage *>(second->dnlPage)->holds, 2);
}

void TestWindow::installButtonRow()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"install\"><back>1</back></page></setup>");
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(w->pages.size(), 2);
    CSetupPage *inst = w->pages.at(1);
    FakeInstPage *fake = dynamic_cast<FakeInstPage *>(w->instPage);
    // The verbose check box goes with Install and the one for clearing goes with Finish. The last
    // lines of this test show that Finish decides when both buttons are on offer.
    inst->activateStartInstButton(true);
    QVERIFY(!w->installButton->isHidden());
    QVERIFY(!w->verboseCheckBox->isHidden());
    QVERIFY(w->clearTmpCheckBox->isHidden());

    // The text of the button also decides about the verbose check box, which has no place beside
    // "Uninstall". The signal changes the text at once, but the check box follows only when the
    // row is drawn again.
    emit fake->setInstBtnText("Uninstall");
    QCOMPARE(w->installButton->text(), QString("Uninstall"));
    w->displayButtons();
    QVERIFY(w->verboseCheckBox->isHidden());
    emit fake->setInstBtnText("Install");
    w->displayButtons();
    QVERIFY(!w->verboseCheckBox->isHidden());

    emit fake->activateVbCheckBox(false);
    QVERIFY(!w->verboseCheckBox->isEnabled());
    emit fake->activateVbCheckBox(true);
    QVERIFY(w->verboseCheckBox->isEnabled());

    w->expert = true;
    w->installButton->click();
    // The first number is the window's expert setting and the second the state of the verbose
    // check box. Unticking it turns the second to 0 for the next click.
    QCOMPARE(pageLog.last(), QString("inst.startInstallation:1:1"));
    w->verboseCheckBox->setChecked(false);
    w->installButton->click();
    QCOMPARE(pageLog.last(), QString("inst.startInstallation:1:0"));
    inst->activateStopInstButton(true);
    w->stopInstButton->click();
    QCOMPARE(pageLog.last(), QString("inst.stopInstallation"));

    // Besides naming the button "Close", the signal carries the new state of the check box for
    // clearing, so false unticks it and true ticks it again.
    emit fake->finishAsClose(false);
    QCOMPARE(w->finishButton->text(), QString("Close"));
    QVERIFY(!w->clearTmpCheckBox->isChecked());
    emit fake->finishAsClose(true);
    QVERIFY(w->clearTmpCheckBox->isChecked());
    inst->activateFinishButton(true);
    QVERIFY(!w->clearTmpCheckBox->isHidden());
    QVERIFY(w->verboseCheckBox->isHidden());
}

void TestWindow::watchdogBeforePages()
{
    TestHttpServer server;
    // The reply begins a task and then stalls, so neither a complete task nor an error arrives
    // before the watchdog's time is up.
    server.addStall("/srv/sm_task.xml", "<setup>", 3);
    QVERIFY(server.start());
    CSetupWindow w(true, "lin64", MODE_SETUP, false, QString(), nullptr);
    w.show();
    w.setTimeout(300);
    w.setBaseURL(server.url("/srv"));
    BoxAnswerer answerer;
    answerer.start();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runLoop(10000), 0);
    // The limit lies below the 300 ms that were set, because a Qt timer may by default fire
    // slightly early.
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(!w.mainWindow->isVisible());
    QVERIFY(answerer.seen.isEmpty()); // ended without a question
    QCOMPARE(w.pages.size(), 1);
    QCOMPARE(w.confirmClose, 0);
}

void TestWindow::watchdogAfterPages()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"title\"><next>1</next></page></setup>");
    CSetupWindow w(true, "lin64", MODE_SETUP, false, QString(), nullptr);
    w.show();
    w.setTimeout(600);
    w.setBaseURL(QUrl(dir.path()));
    QTRY_COMPARE(w.pages.size(), 2);
    // The watchdog guards only the loading. With the pages in place it is switched off, so the
    // wait below, which goes past the 600 ms, must leave the window open and confirmClose at 1.
    QCOMPARE(w.timeout, -1);
    QTest::qWait(900);
    QVERIFY(w.mainWindow->isVisible());
    QCOMPARE(w.confirmClose, 1);

    // Without a window the watchdog ends the event loop with 0.
    TestHttpServer server;
    server.addStall("/srv/sm_task.xml", "<setup>", 3);
    QVERIFY(server.start());
    CSetupWindow console(false, "lin64", MODE_SETUP, false, QString(), nullptr);
    console.setTimeout(200);
    console.setBaseURL(server.url("/srv"));
    // 0 comes from the watchdog, as the guard of runLoop would give 99. The empty error text below
    // shows that running out of time is not recorded as a failure.
    QCOMPARE(runLoop(10000), 0);
    QCOMPARE(console.pages.size(), 1);
    QVERIFY(console.getErrorText().isEmpty());
}

void TestWindow::taskFailureShown_data()
{
    QTest::addColumn<QByteArray>("task");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("error"); // the recorded error text
    const QString corrupt = "Download data is corrupt, try again.";
    const QString redirect = "Connection problems: apparent request redirection. Check your network/proxy settings.";
    QTest::newRow("does not parse") << QByteArray("<setup><page") << "Download error|" + corrupt << corrupt;
    // A document that parses but names no page is taken for the answer of something between
    // program and server, which is why the text speaks of redirection.
    QTest::newRow("no page") << QByteArray("<setup/>") << "Download error|" + redirect << redirect;
    // A network error with a window on show is told, not recorded.
    QTest::newRow("fetch missing") << QByteArray("<setup><fetch type=\"a\">gone.lst</fetch><page/></setup>")
                                   << "Setup has encountered a network problem:<h3><i>" << QString();
}

void TestWindow::taskFailureShown()
{
    QFETCH(QByteArray, task);
    QFETCH(QString, box);
    QFETCH(QString, error);
    QTemporaryDir dir;
    writeTask(dir, task);
    BoxAnswerer answerer;
    answerer.start();
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    QTRY_COMPARE(answerer.seen.size(), 1);
    // Only a part is compared, because the text of a network error goes on with details that
    // depend on the system.
    QVERIFY2(answerer.seen.first().contains(box), qPrintable(answerer.seen.first()));
    // The run stays on the start page, which can only be cancelled; no
    // offline hint in the installer.
    QTest::qWait(100);
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(w->mainWindow->isVisible());
    QCOMPARE(w->pages.size(), 1);
    QCOMPARE(w->currentPage(), static_cast<CSetupPage *>(w->startPage));
    QCOMPARE(w->getErrorText(), error);
    QVERIFY(static_cast<CSetupStartPage *>(w->startPage)->statusLine->text().contains("Error: cannot download data from server"));
}

void TestWindow::proxyQuestion()
{
    // Nothing accepts connections on this port, so the request fails quickly and without any
    // outside network.
    const quint16 port = refusedPort();
    QVERIFY(port != 0);
    QUrl unreachable(QString("http://127.0.0.1:%1/srv").arg(port));

    BoxAnswerer answerer;
    // The two answers are for the two questions. The proxy dialog between them takes none from the
    // queue and is accepted through acceptDialogs. Without the final No the window would go on
    // fetching and asking.
    answerer.answers << QMessageBox::Yes << QMessageBox::No;
    answerer.acceptDialogs = true;
    answerer.start();
    std::unique_ptr<CSetupWindow> w(openWizard(unreachable.toString()));
    // Question, proxy dialog accepted, the task fetched again: a second question.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, 10000);
    QVERIFY(answerer.seen.at(0).startsWith("Connection error|Setup has encountered a network problem that may "
                                           "relate to proxy settings:<h3><i>"));
    QVERIFY(answerer.seen.at(0).endsWith(" </i></h3>Would you like to revise your network<br>proxy settings now?"));
    QVERIFY(answerer.seen.at(1).startsWith("dialog|"));
    QVERIFY(answerer.seen.at(2).startsWith("Connection error|"));
    // The accepted dialog's proxy was stored.
    QVERIFY(w->settings->contains("ptype"));
    QTest::qWait(100);
    QCOMPARE(answerer.seen.size(), 3);
    QVERIFY(w->mainWindow->isVisible());
    // The retry went to the same address, to which only the closing slash was added.
    QCOMPARE(w->baseURL.toString(), unreachable.toString() + "/");
}

void TestWindow::updateListFailure()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><fetch type=\"updates_list\">u.xml</fetch>"
                   "<page template=\"update_list\"/><page template=\"update\"/></setup>");
    QVERIFY(writeFile(dir.path() + "/u.xml", "<updates/>"));
    // Any value but 0 makes the set-up of the list fail. The text below is then what the window
    // has to take over as its own error.
    fakeSetup.setupResult = 5;
    fakeSetup.ulistError = "Restore data in your TESK setup appears to be corrupt.";
    CSetupWindow w(false, "lin64", MODE_SETUP, false, QString(), nullptr);
    w.setBaseURL(QUrl(dir.path()));
    QCOMPARE(runLoop(10000), 0);
    QCOMPARE(w.getErrorText(), fakeSetup.ulistError);
    // The content of u.xml, fetched under the type "updates_list", has reached the list page, so
    // the run failed in that page's set-up and not on the way there.
    QVERIFY(pageLog.contains("ulist.setupUpdates:<updates/>:0"));
    QCOMPARE(w.confirmClose, 0);
    // The run ended at page creation: the automatic sequence never started.
    QVERIFY(!pageLog.contains("ulist.selectAll"));
}

void TestWindow::runModeTails_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("gui");
    QTest::addColumn<int>("nofNew");
    QTest::addColumn<int>("setupResult");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QString>("listError");
    QTest::addColumn<QString>("error");
    // The active check shows its window only when there are new updates and the list reported no
    // error; then the run goes on and is not ended. In the other active rows it ends unseen.
    QTest::newRow("active, new updates") << int(MODE_CHECK_ACTIVE) << true << 2 << 0 << true << false << "" << "";
    QTest::newRow("active, nothing new") << int(MODE_CHECK_ACTIVE) << true << 0 << 0 << false << true << "" << "";
    QTest::newRow("active, list fails")
        << int(MODE_CHECK_ACTIVE) << true << 2 << 4 << false << true << "broken" << "broken";
    // Unreadable server data: the list goes on with what is installed, and
    // the run ends as a failure.
    QTest::newRow("active, server data unreadable")
        << int(MODE_CHECK_ACTIVE) << true << 0 << 0 << false << true << "broken" << "broken";
    // The silent check ends in either case. A list error is still recorded for the caller to read.
    QTest::newRow("silent, new updates") << int(MODE_CHECK_SILENT) << false << 2 << 0 << false << true << "" << "";
    QTest::newRow("silent keeps list error")
        << int(MODE_CHECK_SILENT) << false << 2 << 5 << false << true << "broken" << "broken";
}

void TestWindow::runModeTails()
{
    QFETCH(int, mode);
    QFETCH(bool, gui);
    QFETCH(int, nofNew);
    QFETCH(int, setupResult);
    QFETCH(bool, shown);
    QFETCH(bool, ended);
    QFETCH(QString, listError);
    QFETCH(QString, error);
    QTemporaryDir dir;
    writeTask(dir, "<setup><page template=\"update_list\"><next>1</next></page><page template=\"update\"/></setup>");
    fakeSetup.newIds = QStringList(QVector<QString>(nofNew, "U").toList());
    fakeSetup.setupResult = setupResult;
    fakeSetup.ulistError = listError;
    // The update-family checks of the installation need a "tesk-9" tree;
    // here the mode is set once the window stands.
    CSetupWindow w(gui, "lin64", MODE_SETUP, false, QString(), nullptr);
    w.runMode = mode;
    w.setBaseURL(QUrl(dir.path()));
    // A run that should go on is given one second and then stopped by the guard, which accounts
    // for the 99 expected below.
    int result = runLoop(ended ? 10000 : 1000);
    QCOMPARE(result, ended ? 0 : 99);
    // The pages are made in each row, also where the run ends. The decision comes from what the
    // update list reports after that.
    QCOMPARE(w.pages.size(), 3);
    QCOMPARE(w.mainWindow && w.mainWindow->isVisible(), shown);
    QCOMPARE(w.getErrorText(), error);
    QCOMPARE(w.confirmClose, ended ? 0 : 1);
    QVERIFY(pageLog.contains(QString("ulist.setupUpdates::1")));
    // The check modes never start the automatic sequence.
    QVERIFY(!pageLog.contains("ulist.selectAll"));
}

void TestWindow::offlineHint()
{
    QTemporaryDir dir;
    writeTask(dir, "<setup><page</setup>");
    BoxAnswerer answerer;
    answerer.start();
    std::unique_ptr<CSetupWindow> w(openWizard(dir.path()));
    // The task is handled only when the event loop runs, so the mode set here is in force before
    // the failure is noticed. In this mode a second box with the hint about working offline
    // follows the error.
    w->runMode = MODE_CHECK_ACTIVE; // a shown window in the update family
    QTRY_COMPARE(answerer.seen.size(), 2);
    QCOMPARE(answerer.seen.at(0), QString("Download error|Download data is corrupt, try again."));
    QVERIFY(answerer.seen.at(1).contains("In order to install TESK updates without live connection to the Internet"));
    QVERIFY(answerer.seen.at(1).contains("&gt; SOFTWARE &gt; UPDATES<p>Without Internet connection, you can "
                                         "continue to use Setup for updates inspection and removal."));
}

void TestWindow::automaticSequence_data()
{
    QTest::addColumn<QByteArray>("pages");
    QTest::addColumn<QStringList>("newIds");
    QTest::addColumn<bool>("dnlOk");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("console");
    QTest::addColumn<int>("confirm");

    const QByteArray all = "<page template=\"update_list\"/><page template=\"downloads\"/><page template=\"update\"/>";
    // Each id is underlined with as many ~ as it has characters, the colon included: five for
    // "U001:" and six for "U0002:".
    const QByteArray listing = "\n TESK 9 RoveDozavi 319\n\n ... Checking for updates\n ... 2 new update(s) "
                               "detected:\n     \n     U001:\n     ~~~~~\n     about U001\n     U0002:\n     ~~~~~~\n"
                               "     about U0002\n\n";
    // The calls go from the list over the download to the update, each stage prepared before it is
    // started. startDownload is given "none" where a shown window would lend its label.
    QTest::newRow("complete run")
        << all << QStringList{"U001", "U0002"} << true
        << QStringList{"ulist.selectAll", "ulist.dataMissing", "dnl.setUpdateData", "dnl.setTmpDirectory:/restore/tmp",
                       "dnl.startDownload:none:manager", "update.setSeries", "update.setTmpDirectory:/restore/tmp",
                       "update.startUpdate"}
        << listing + " ... Downloading updates\n\n ... Installing\n\n ... Finished\n" << 1;
    // With nothing new the sequence ends after the list, and confirmClose is 0 at the end, while
    // the other rows leave it at 1.
    QTest::newRow("nothing new") << all << QStringList{} << true << QStringList{"ulist.selectAll"}
                                 << QByteArray("\n TESK 9 RoveDozavi 319\n\n ... Checking for updates\n ... No new "
                                               "updates detected. Your system is up-to-date.\n     Nothing to do.\n")
                                 << 0;
    // Without a download page the sequence stops after the listing, and the update page is not
    // started either.
    QTest::newRow("no download page")
        << QByteArray("<page template=\"update_list\"/><page template=\"update\"/>") << QStringList{"U001", "U0002"}
        << true << QStringList{"ulist.selectAll"} << listing << 1;
    // After a failed download nothing is recorded for the update page, so no update begins on
    // incomplete data.
    QTest::newRow("download failed") << all << QStringList{"U001", "U0002"} << false
                                     << QStringList{"ulist.selectAll", "ulist.dataMissing", "dnl.setUpdateData",
                                                    "dnl.setTmpDirectory:/restore/tmp", "dnl.startDownload:none:manager"}
                                     << listing + " ... Downloading updates\n\n" << 1;
    // The folder is held before anything is fetched into it.
    QTest::newRow("temporary folder held elsewhere")
        << QByteArray("<page template=\"update_list\"/><page template=\"directories\"/>"
                      "<page template=\"downloads\"/><page template=\"update\"/>")
        << QStringList{"U001", "U0002"} << true
        << QStringList{"ulist.selectAll", "ulist.dataMissing", "dnl.setUpdateData", "dnl.setTmpDirectory:/restore/tmp"}
        << listing + " ... Downloading updates\n\n\n *** held elsewhere\n" << 1;
    QTest::newRow("no update list page") << QByteArray("<page template=\"title\"/>") << QStringList{} << true
                                         << QStringList{} << QByteArray() << 1;
}

void TestWindow::automaticSequence()
{
    QFETCH(QByteArray, pages);
    QFETCH(QStringList, newIds);
    QFETCH(bool, dnlOk);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, console);
    QFETCH(int, confirm);

    QTemporaryDir dir;
    writeTask(dir, "<setup>" + pages + "</setup>");
    // The refusal is set in each row but works only where the task has a directories page. In that
    // row the folder is refused after the download page has been prepared, startDownload is
    // absent, and the text is printed instead.
    fakeSetup.dirRefusal = "held elsewhere";
    fakeSetup.newIds = newIds;
    fakeSetup.dnlOk = dnlOk;
    fakeSetup.dnlFinishAtOnce = true;

    int result;
    QStringList seenCalls;
    int confirmClose;
    const QByteArray text = captureStdout([&] {
        // No window: the sequence runs as in the automatic mode.
        CSetupWindow w(false, "lin64", MODE_SETUP, false, QString(), nullptr);
        w.setBaseURL(QUrl(dir.path()));
        result = runLoop(10000);
        confirmClose = w.confirmClose;
    });

    QCOMPARE(result, 0);
    // Calls that come from creating and filling the pages are left out, so that the comparison
    // covers just what the automatic sequence does.
    for (const QString &entry : pageLog)
        if (!entry.endsWith(".readSetupTask") && !entry.endsWith(".readSettings") && !entry.startsWith("ulist.setup")
            && !entry.startsWith("update.setDownloadOnly") && entry != "ulist.setClientDirs")
            seenCalls << entry;
    QCOMPARE(seenCalls, calls);
    QCOMPARE(text, console);
    QCOMPARE(confirmClose, confirm);
}

void TestWindow::failuresPrintedWithoutWindow_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("task");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("console");

    const QByteArray broken = "<setup><page</setup>";
    const QByteArray outside = "<setup><fetch type=\"directory\">../secret.lst</fetch><page template=\"title\"/></setup>";
    const QString corrupt = "Download data is corrupt, try again.";
    const QString structure =
        "Error in data structure: the setup data file ../secret.lst lies outside the server folder";
    const QByteArray failed = " +++ Error: cannot download data from server\n";
    QTest::newRow("automatic mode, broken task")
        << int(MODE_AUTO) << broken << corrupt << failed + "\n *** " + corrupt.toLatin1() + "\n";
    // A long message is broken on the console and continues after five blanks, while the recorded
    // text stays in one piece.
    QTest::newRow("automatic mode, data outside the server")
        << int(MODE_AUTO) << outside << structure
        << failed + "\n *** Error in data structure: the setup data file ../secret.lst lies outside\n"
                    "     the server folder\n";
    // The silent check prints the start page's line alone, never the cause.
    QTest::newRow("silent check, broken task") << int(MODE_CHECK_SILENT) << broken << corrupt << failed;
    // The empty fetch element is skipped, so the task fails for having no page. The cause is
    // recorded, but the console shows just the general line.
    QTest::newRow("silent check, task without pages")
        << int(MODE_CHECK_SILENT) << QByteArray("<setup><fetch/></setup>")
        << QString("Connection problems: apparent request redirection. Check your network/proxy settings.") << failed;
    QTest::newRow("silent check, data outside the server")
        << int(MODE_CHECK_SILENT) << outside << structure << failed;
}

// A run without a window prints why it fails, as a window would show it;
// the silent check prints only the start page's line.
void TestWindow::failuresPrintedWithoutWindow()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, task);
    QFETCH(QString, error);
    QFETCH(QByteArray, console);

    QTemporaryDir dir;
    writeTask(dir, task);
    int result = -1;
    QString recorded;
    const QByteArray text = captureStdout([&] {
        CSetupWindow w(false, "lin64", MODE_SETUP, false, QString(), nullptr);
        w.runMode = mode;
        w.setBaseURL(QUrl(dir.path()));
        result = runLoop(10000);
        recorded = w.getErrorText();
    });
    // These failures still end the loop with 0, unlike the 255 in taskWithoutKnownPages. What went
    // wrong can be told from the recorded text alone.
    QCOMPARE(result, 0);
    QCOMPARE(recorded, error);
    QCOMPARE(text, console);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
