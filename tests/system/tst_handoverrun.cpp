// The update wizard of a -download-only run (-check-active) handing the
// bundles to a separate applier, from end to end: a copy of this program in
// the bin folder of a release (so that it is the wizard of that release),
// run as an ordinary account, drives the real window with its real pages
// against the demo series served by nginx, beside a stand-in applier that
// installs with the update engine and keeps to the contract. The exit
// status is worked out as the program does it, and compared with the
// silent check of the release's own program.

#include "envskip.h"
#include "qtx_messagehandler.h"
#include "qtx_table.h"
#include "releaserig.h"
#include "setup_cmdline.h"
#include "setup_ulistpage.h"
#include "setup_updatepage.h"
#include "setup_window.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_lock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTextEdit>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

const char *const account = "nobody";
const QStringList signalNames = {"U_DONE", "restores.xml", "U_TERM", "A_TERM"};

bool present(const QString &path)
{
    const QFileInfo entry(path);
    return entry.exists() || entry.isSymLink();
}

// What the child (the wizard of the release) is given.
struct Given
{
    QString root;    // the client root, ending with "/"
    QString url;     // the server
    QString applier; // the stand-in's copy
    QString outside; // a folder of the account's that links lead to
    bool valid() const { return !root.isEmpty(); }
    QString restoreDir() const { return root + "tesk-9/restore/"; }
    QString bundleDir() const { return restoreDir() + "tmp/"; }
};

Given given()
{
    Given g;
    g.root = qEnvironmentVariable("TST_HANDOVER_ROOT");
    g.url = qEnvironmentVariable("TST_HANDOVER_URL");
    g.applier = qEnvironmentVariable("TST_HANDOVER_APPLIER");
    g.outside = qEnvironmentVariable("TST_HANDOVER_OUTSIDE");
    return g;
}

} // namespace

class TstHandOverRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void success() { handOverEnds("success", "ok", false, "9.0-001 9.0-002 9.0-003", "0 3"); }
    void stop() { handOverEnds("stop", "ok", true, "9.0-001", "2 3"); }
    void failure() { handOverEnds("failure", "fail:1", false, "9.0-001", "2 3"); }
    void failedThenNewRun();
    void closeWaitsForApplier();
    void secondCloseEnds();
    void endedBySignal();
    void lostDisplay();
    void unreadableRestores();
    void withoutRightsWhileHeld();

private:
    // Stale signals of an earlier hand-over (a file, a folder, links to a
    // folder of the user's) are cleared when the wizard takes the
    // installation, without following the links; then the hand-over runs
    // with the applier's outcome (and a stop after the first update), and
    // the exit status tells what the applier left, as the silent check does.
    void handOverEnds(const char *function, const QString &outcome, bool stop, const QString &installed,
                      const QString &counts);

    // In the parent (root): a release of the demo installation given to the
    // account, with a copy of this program and of the stand-in in it, and
    // the test function run there as the account.
    void runAsAccount(const char *function);
    // The release alone; ready when it could be made.
    void prepareRelease(Given &g, bool &ready);
    // The test function run as the account in the release of g, with the
    // extra environment env: empty when it passed, else its output.
    QString runInRelease(const Given &g, const char *function, const QStringList &env = {});
    // The child's own lines, for one that failed.
    static void showChildLines(const QString &failure);

    // In the child: the wizard of the release, on its update list.
    std::unique_ptr<CSetupWindow> openWizard(const Given &g);
    CSetupUListPage *listOf(CSetupWindow &w) { return dynamic_cast<CSetupUListPage *>(w.ulistPage); }
    CSetupUpdatePage *updateOf(CSetupWindow &w) { return dynamic_cast<CSetupUpdatePage *>(w.updatePage); }
    // Ticks the update id (and by the list's rules every older one), moves
    // on through the download and presses Apply.
    bool chooseAndApply(CSetupWindow &w, const QString &id);
    bool startApplier(QProcess &applier, const Given &g, const QString &outcome, int pauseMs, int waitS = 120);
    // The process that holds the release's lock; 0 for none.
    static qint64 lockHolder(const Given &g);
    // The exit status of the run as the program works it out.
    int exitStatus(CSetupWindow &w);
    // The silent check of the release's program: "new total", and its status.
    QString silentCheck(const Given &g, int &status);
    QString shown(CSetupWindow &w) { return updateOf(w)->display->toPlainText(); }
    QStringList questions() const { return boxes.filter(QRegularExpression("^Cancel Update\\|")); }

    QScopedPointer<ReleaseRig> rig;
    QStringList boxes;
};

void TstHandOverRun::initTestCase()
{
    CSetupWindow::setPageMakers(setupPageMakers());
    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setObserver([this](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << id + "|" + (box ? box->informativeText() : QString());
    });
}

void TstHandOverRun::cleanup()
{
    boxes.clear();
    qtx::MessageHandler::instance().clearAutomaticAnswers();
}

void TstHandOverRun::runAsAccount(const char *function)
{
    Given g;
    bool ready = false;
    prepareRelease(g, ready);
    if (!ready)
        return;
    const QString failure = runInRelease(g, function);
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    showChildLines(failure);
    QVERIFY2(failure.isEmpty(), "the wizard's run failed (its lines above)");
}

void TstHandOverRun::prepareRelease(Given &g, bool &ready)
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to run the wizard of a release as an ordinary account");
    rig.reset(new ReleaseRig);
    if (!rig->start()) {
        if (rig->error.startsWith("skip:"))
            ENV_SKIP(rig->error.mid(6));
        QFAIL(qPrintable(rig->error));
    }
    const QString root = rig->makeRelease("client", QStringLiteral(DEMO_SERIES_DIR) + "/client");
    QVERIFY(!root.isEmpty());
    // Leftovers of demo runs by hand in the build's copy do not count.
    for (const QString &name : {"update.lock", "update.log", "tmp"})
        QProcess::execute("rm", {"-rf", root + "tesk-9/restore/" + name});
    const QString outside = rig->workDir() + "/outside";
    QVERIFY(QDir().mkpath(outside + "/sub"));
    QVERIFY(writeFile(outside + "/mine", "mine") && writeFile(outside + "/sub/deeper", "deeper"));
    const QString applier = root + "standin/applier_standin";
    QVERIFY(QDir().mkpath(root + "standin"));
    QVERIFY(QFile::copy(QStringLiteral(APPLIER_STANDIN), applier));
    QVERIFY2(rig->handOver(root, account), qPrintable(rig->error));
    QVERIFY(QProcess::execute("chown", {"-R", account, outside}) == 0);
    g.root = root;
    g.url = rig->url().toString();
    g.applier = applier;
    g.outside = outside;
    ready = true;
}

QString TstHandOverRun::runInRelease(const Given &g, const char *function, const QStringList &env)
{
    return runTestFunctionAs(g.root + "tesk-9/bin/tst_handoverrun", function,
                             QStringList{"TST_HANDOVER_ROOT=" + g.root, "TST_HANDOVER_URL=" + g.url,
                                         "TST_HANDOVER_APPLIER=" + g.applier, "TST_HANDOVER_OUTSIDE=" + g.outside,
                                         "HOME=" + rig->workDir() + "/home-" + account,
                                         "QT_QPA_PLATFORM=offscreen"}
                                 + env,
                             account);
}

void TstHandOverRun::showChildLines(const QString &failure)
{
    if (failure.isEmpty())
        return;
    for (const QString &line : failure.split('\n'))
        if (!line.startsWith("QWARN") && !line.startsWith("PASS"))
            qInfo("child: %s", qPrintable(line));
}

qint64 TstHandOverRun::lockHolder(const Given &g)
{
    return CUpdateLock::holderOf(g.restoreDir() + "update.lock");
}

std::unique_ptr<CSetupWindow> TstHandOverRun::openWizard(const Given &g)
{
    std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_CHECK_ACTIVE, true, QString(), nullptr));
    w->setBaseURL(QUrl(g.url));
    QElapsedTimer t;
    t.start();
    while (!(w->mainWindow->isVisible() && listOf(*w) && w->currentPage() == listOf(*w))
           && t.elapsed() < 30000)
        QTest::qWait(20);
    return w;
}

bool TstHandOverRun::chooseAndApply(CSetupWindow &w, const QString &id)
{
    CSetupUListPage *list = listOf(w);
    for (int row = 0; row < list->table->rowCount(); ++row) {
        if (list->table->item(row, 0)->text() == id)
            list->table->item(row, 0)->setCheckState(Qt::Checked);
    }
    if (!w.nextButton->isVisible() || w.nextButton->text() != "Apply")
        return false;
    qtx::MessageHandler::instance().setAutomaticAnswer("Information", QMessageBox::Ok);
    w.nextButton->click();
    QElapsedTimer t;
    t.start();
    while (!(w.currentPage() == updateOf(w) && w.applyButton->isVisible()) && t.elapsed() < 30000)
        QTest::qWait(20);
    if (!w.applyButton->isVisible())
        return false;
    w.applyButton->click();
    return true;
}

bool TstHandOverRun::startApplier(QProcess &applier, const Given &g, const QString &outcome, int pauseMs, int waitS)
{
    applier.setProcessChannelMode(QProcess::ForwardedChannels);
    applier.start(g.applier,
                  {g.bundleDir(), g.restoreDir(), outcome, QString::number(pauseMs), QString::number(waitS)});
    return applier.waitForStarted(10000);
}

int TstHandOverRun::exitStatus(CSetupWindow &w)
{
    int status = 0;
    post_process(w, MODE_CHECK_ACTIVE, nullptr, status);
    return status;
}

QString TstHandOverRun::silentCheck(const Given &g, int &status)
{
    const QString file = g.outside + "/check.txt";
    QFile::remove(file);
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(g.root + "tesk-9/bin/raduda", {"-uri", g.url, "-check-silent", file});
    if (!p.waitForFinished(60000))
        return "<timed out>";
    status = p.exitCode();
    return QString::fromLatin1(readFile(file));
}

void TstHandOverRun::handOverEnds(const char *function, const QString &outcome, bool stop,
                                  const QString &installed, const QString &counts)
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount(function);
        return;
    }
    QVERIFY(QDir().mkpath(g.bundleDir()));
    QVERIFY(QFile::link(g.outside, g.bundleDir() + "U_TERM"));
    QVERIFY(QFile::link(g.outside, g.bundleDir() + "A_TERM"));
    QVERIFY(QDir().mkpath(g.bundleDir() + "U_DONE/inner"));
    QVERIFY(writeFile(g.bundleDir() + "restores.xml", "<old/>"));
    const QMap<QString, QString> outsideBefore = tt::snapshot(g.outside);

    std::unique_ptr<CSetupWindow> w = openWizard(g);
    QVERIFY(listOf(*w));
    for (const QString &name : signalNames)
        QVERIFY2(!present(g.bundleDir() + name), qPrintable(name));
    QCOMPARE(tt::diff(outsideBefore, tt::snapshot(g.outside)), QString());

    QProcess applier;
    QVERIFY(startApplier(applier, g, outcome, stop ? 1500 : 100));
    QVERIFY(chooseAndApply(*w, "9.0-003"));
    CSetupUpdatePage *page = updateOf(*w);
    if (stop) {
        QTRY_VERIFY_WITH_TIMEOUT(shown(*w).contains("applier: installed 9.0-001"), 30000);
        QVERIFY(w->stopInstButton->isVisible());
        w->stopInstButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(present(g.bundleDir() + "U_TERM"), 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isRunning(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(applier.state(), QProcess::NotRunning, 10000);
    const QString ending = outcome != "ok" ? QString("Update failed")
                           : stop          ? QString("Update interrupted.")
                                           : QString("Update finished successfully");
    QCOMPARE(w->statusLabel->text(), ending);
    // A stop that left updates undone says how many, once.
    QCOMPARE(shown(*w).count(" --- Stopped by the user: "), stop ? 1 : 0);
    if (stop)
        QVERIFY2(shown(*w).endsWith("\n --- Stopped by the user: 2 of 3 scheduled updates were not applied."),
                 qPrintable(shown(*w)));
    QVERIFY(w->finishButton->isVisible() && w->finishButton->isEnabled());
    QCOMPARE(ReleaseRig::installed(g.root), installed);
    // Nothing is left to start an applier on.
    QVERIFY(!present(g.bundleDir() + "U_DONE"));
    QVERIFY(!present(g.bundleDir() + "restores.xml"));
    QCOMPARE(tt::diff(outsideBefore, tt::snapshot(g.outside)), QString());

    int checkStatus = -1;
    QCOMPARE(silentCheck(g, checkStatus), counts);
    QCOMPARE(exitStatus(*w), counts.section(' ', 0, 0).toInt());
    QCOMPARE(checkStatus, counts.section(' ', 0, 0).toInt());
    w->finishButton->click();
    QVERIFY(!w->mainWindow->isVisible());
}

// A hand-over that failed leaves nothing that starts an applier: in the next
// run the applier, started beside the wizard, waits until the user has
// chosen and pressed Apply, and installs what the user chose.
void TstHandOverRun::failedThenNewRun()
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount("failedThenNewRun");
        return;
    }
    {
        std::unique_ptr<CSetupWindow> w = openWizard(g);
        QVERIFY(listOf(*w));
        QProcess applier;
        QVERIFY(startApplier(applier, g, "fail:1", 100));
        QVERIFY(chooseAndApply(*w, "9.0-003"));
        QTRY_VERIFY_WITH_TIMEOUT(!updateOf(*w)->isRunning(), 60000);
        QCOMPARE(w->statusLabel->text(), "Update failed");
        QTRY_COMPARE_WITH_TIMEOUT(applier.state(), QProcess::NotRunning, 10000);
        QCOMPARE(applier.exitCode(), 1);
        QVERIFY(present(g.bundleDir() + "A_TERM"));
        QVERIFY(QFileInfo::exists(g.bundleDir() + "9.0-002.pck"));
        w->finishButton->click();
    }
    QCOMPARE(ReleaseRig::installed(g.root), "9.0-001");
    QFile::remove(g.restoreDir() + "standin-started");

    // The wrapper starts the applier beside the wizard.
    QProcess applier;
    QVERIFY(startApplier(applier, g, "ok", 100));
    std::unique_ptr<CSetupWindow> w = openWizard(g);
    QVERIFY(listOf(*w));
    QVERIFY(!present(g.bundleDir() + "A_TERM"));
    QTest::qWait(1500);
    QVERIFY(!QFileInfo::exists(g.restoreDir() + "standin-started"));
    QCOMPARE(applier.state(), QProcess::Running);
    QCOMPARE(ReleaseRig::installed(g.root), "9.0-001");

    QVERIFY(chooseAndApply(*w, "9.0-002"));
    QTRY_VERIFY_WITH_TIMEOUT(!updateOf(*w)->isRunning(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(applier.state(), QProcess::NotRunning, 10000);
    QCOMPARE(applier.exitCode(), 0);
    QCOMPARE(w->statusLabel->text(), "Update finished successfully");
    QCOMPARE(ReleaseRig::installed(g.root), "9.0-001 9.0-002");
    QVERIFY2(shown(*w).contains("applier: target 2\n"), qPrintable(shown(*w)));
    int checkStatus = -1;
    QCOMPARE(silentCheck(g, checkStatus), "1 3");
    QCOMPARE(exitStatus(*w), 1);
}

// Closing the window while the applier works stops it as Stop does, and the
// program, with its hold on the installation, stays until the applier has
// ended: an automatic run meanwhile is refused. Then the window closes.
void TstHandOverRun::closeWaitsForApplier()
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount("closeWaitsForApplier");
        return;
    }
    std::unique_ptr<CSetupWindow> w = openWizard(g);
    QVERIFY(listOf(*w));
    QProcess applier;
    QVERIFY(startApplier(applier, g, "ok", 4000));
    QVERIFY(chooseAndApply(*w, "9.0-003"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(*w).contains("applier: installed 9.0-001"), 30000);

    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Update", QMessageBox::Yes);
    QVERIFY(!w->mainWindow->close());
    QCOMPARE(questions().size(), 1);
    QCOMPARE(questions().last(), "Cancel Update|The Update is about to be stopped: the update applier finishes the "
                           "update it is installing and installs no further ones. The window stays open until "
                           "the applier has ended, then closes. Stop Update?");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(g.bundleDir() + "U_TERM").isDir(), 5000);
    QVERIFY(w->mainWindow->isVisible());
    QCOMPARE(w->statusLabel->text(), "Waiting for the update applier to end, then the window closes");

    QProcess autoRun;
    autoRun.start(g.root + "tesk-9/bin/raduda", {"-uri", g.url, "-auto"});
    QVERIFY(autoRun.waitForFinished(60000));
    QCOMPARE(autoRun.exitCode(), 255);
    QVERIFY(autoRun.readAllStandardOutput().contains("Another update of this TESK setup is in progress"));
    // Refused while the window still waited, not by a lock left behind.
    QVERIFY(w->mainWindow->isVisible());
    QCOMPARE(applier.state(), QProcess::Running);

    QTRY_VERIFY_WITH_TIMEOUT(!w->mainWindow->isVisible(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(applier.state(), QProcess::NotRunning, 10000);
    QCOMPARE(ReleaseRig::installed(g.root), "9.0-001");
    QVERIFY(shown(*w).contains("applier: stopped after 1"));
    QCOMPARE(questions().size(), 1);
    QCOMPARE(exitStatus(*w), 2);
    int checkStatus = -1;
    QCOMPARE(silentCheck(g, checkStatus), "2 3");
}

// An applier that never comes: a second close may end the program, after a
// question that says the applier is still working; what would start an
// applier goes with it, the stop request stays.
void TstHandOverRun::secondCloseEnds()
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount("secondCloseEnds");
        return;
    }
    std::unique_ptr<CSetupWindow> w = openWizard(g);
    QVERIFY(listOf(*w));
    QVERIFY(chooseAndApply(*w, "9.0-001"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(g.bundleDir() + "U_DONE"), 10000);
    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Update", QMessageBox::Yes);
    QVERIFY(!w->mainWindow->close());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(g.bundleDir() + "U_TERM").isDir(), 5000);
    QTest::qWait(1000);
    QVERIFY(w->mainWindow->isVisible());
    QVERIFY(updateOf(*w)->isRunning());

    // Said no: the wait goes on.
    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Update", QMessageBox::No);
    QVERIFY(!w->mainWindow->close());
    QVERIFY(w->mainWindow->isVisible());
    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Update", QMessageBox::Yes);
    QVERIFY(w->mainWindow->close());
    QCOMPARE(questions().size(), 3);
    const QString second = "Cancel Update|The update applier is still working. If you say yes, the window closes now "
                           "without waiting for it, and another update of this TESK setup could be started while "
                           "the applier is still changing it. Close anyway?";
    QCOMPARE(questions()[1], second);
    QCOMPARE(questions()[2], second);
    QVERIFY(!w->mainWindow->isVisible());
    QVERIFY(!present(g.bundleDir() + "U_DONE"));
    QVERIFY(!present(g.bundleDir() + "restores.xml"));
    QVERIFY(QFileInfo(g.bundleDir() + "U_TERM").isDir());
    QCOMPARE(exitStatus(*w), 3);
}

// A logout (SIGTERM) or a closed terminal (SIGHUP) during the hand-over
// ends it as a second close does, without a question: the applier is asked
// to stop, nothing is left to start one on, and the lock goes with the
// program, last. An applier that a wrapper starts afterwards finds nothing
// to do.
void TstHandOverRun::endedBySignal()
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount("endedBySignal");
        return;
    }
    for (int number : {SIGTERM, SIGHUP}) {
        // As in a session started without nohup.
        ::signal(number, SIG_DFL);
        std::unique_ptr<CSetupWindow> w = openWizard(g);
        QVERIFY(listOf(*w));
        QVERIFY(chooseAndApply(*w, "9.0-003"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(g.bundleDir() + "U_DONE"), 10000);
        QVERIFY(updateOf(*w)->followingApplier());
        QCOMPARE(::kill(::getpid(), number), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!w->mainWindow->isVisible(), 5000);
        QCOMPARE(questions(), QStringList());
        QVERIFY(!present(g.bundleDir() + "U_DONE"));
        QVERIFY(!present(g.bundleDir() + "restores.xml"));
        QVERIFY(QFileInfo(g.bundleDir() + "U_TERM").isDir());
        QCOMPARE(exitStatus(*w), 3);
        QCOMPARE(lockHolder(g), QCoreApplication::applicationPid());
        w.reset();
        QCOMPARE(lockHolder(g), 0);

        QProcess applier;
        QVERIFY(startApplier(applier, g, "ok", 0, 1));
        QVERIFY(applier.waitForFinished(10000));
        QCOMPARE(applier.exitCode(), 2);
        QCOMPARE(ReleaseRig::installed(g.root), QString());
    }
}

// The display is lost during the hand-over: the toolkit ends the program
// from inside the event loop, and the hand-over ends with it as a second
// close does. The test kills the X server that the wizard's window is on
// once the start signal is there.
void TstHandOverRun::lostDisplay()
{
    const Given given = ::given();
    if (given.valid()) {
        std::unique_ptr<CSetupWindow> w = openWizard(given);
        QVERIFY(listOf(*w));
        QVERIFY(chooseAndApply(*w, "9.0-003"));
        QTest::qWait(30000);
        QFAIL("the display was not lost");
    }
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        ENV_SKIP("Xvfb is needed to lose a display");
    Given g;
    bool ready = false;
    prepareRelease(g, ready);
    if (!ready)
        return;
    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
    QVERIFY(server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000);
    const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();
    const qint64 serverPid = server.processId();
    std::atomic<bool> childDone{false};
    std::thread killer([&] {
        QElapsedTimer t;
        t.start();
        while (!childDone.load() && !QFileInfo::exists(g.bundleDir() + "U_DONE") && t.elapsed() < 60000)
            QThread::msleep(10);
        ::kill(pid_t(serverPid), SIGKILL);
    });
    QStringList env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"};
    // The toolkit ends the program from deep inside its event loop, where
    // the libraries below it (fontconfig) still hold what they would free at
    // an ordinary end: no leak of ours to look for there.
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        env << "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0";
    const QString output = runInRelease(g, "lostDisplay", env);
    childDone = true;
    killer.join();
    server.waitForFinished();
    QVERIFY2(output.contains("The X11 connection broke") && !output.contains("FAIL!"), qPrintable(output));
    QVERIFY(!present(g.bundleDir() + "U_DONE"));
    QVERIFY(!present(g.bundleDir() + "restores.xml"));
    QVERIFY(QFileInfo(g.bundleDir() + "U_TERM").isDir());
    QCOMPARE(lockHolder(g), 0);
    QCOMPARE(ReleaseRig::installed(g.root), QString());
}

// The applier leaves "restores.xml" unreadable to the wizard's account: what
// is installed is not known, which is the error that status 255 reports.
void TstHandOverRun::unreadableRestores()
{
    const Given g = given();
    if (!g.valid()) {
        runAsAccount("unreadableRestores");
        return;
    }
    std::unique_ptr<CSetupWindow> w = openWizard(g);
    QVERIFY(listOf(*w));
    QProcess applier;
    QVERIFY(startApplier(applier, g, "unreadable", 0));
    QVERIFY(chooseAndApply(*w, "9.0-003"));
    QTRY_VERIFY_WITH_TIMEOUT(!updateOf(*w)->isRunning(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(applier.state(), QProcess::NotRunning, 10000);
    QCOMPARE(applier.exitCode(), 0);
    QCOMPARE(w->statusLabel->text(), "Update failed");
    QVERIFY2(shown(*w).contains("Cannot open file"), qPrintable(shown(*w)));
    QCOMPARE(exitStatus(*w), 255);
    int checkStatus = -1;
    QCOMPARE(silentCheck(g, checkStatus), "-1");
    QCOMPARE(checkStatus, 255);
}

// The release is root's, the bundle folder alone the account's, as a wrapper
// arranges it for a -download-only wizard. While root's run holds the lock,
// in a file the account may not open, with its hand-over's signals in the
// bundle folder, the wizard refuses as any run does and touches none of
// them. Once the lock is free, the wizard clears the start signals that a
// killed hand-over left before the list appears, and leaves the stop
// request to the hand-over it may start.
void TstHandOverRun::withoutRightsWhileHeld()
{
    const Given given = ::given();
    if (given.valid()) {
        const Given &g = given;
        qtx::MessageHandler::instance().setAutomaticAnswer("Update in progress", QMessageBox::Ok);
        {
            std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_CHECK_ACTIVE, true, QString(), nullptr));
            w->setBaseURL(QUrl(g.url));
            QTRY_VERIFY_WITH_TIMEOUT(!boxes.filter(QRegularExpression("^Update in progress\\|")).isEmpty(), 30000);
            QCOMPARE(exitStatus(*w), 255);
            QVERIFY(!w->mainWindow->isVisible());
        }
        QCOMPARE(readFile(g.bundleDir() + "U_DONE"), QByteArray("4\n"));
        QCOMPARE(readFile(g.bundleDir() + "restores.xml"), QByteArray("<series/>"));
        QVERIFY(QFileInfo(g.bundleDir() + "U_TERM").isDir());
        QCOMPARE(QDir(g.bundleDir()).entryList(QDir::Files).filter(".pck"), QStringList());

        QVERIFY(writeFile(g.outside + "/release-lock", ""));
        QTRY_VERIFY_WITH_TIMEOUT(!CUpdateLock::heldByAnother(g.restoreDir() + "update.lock"), 10000);
        std::unique_ptr<CSetupWindow> w = openWizard(g);
        QVERIFY(listOf(*w));
        QVERIFY(!present(g.bundleDir() + "U_DONE"));
        QVERIFY(!present(g.bundleDir() + "restores.xml"));
        QVERIFY(QFileInfo(g.bundleDir() + "U_TERM").isDir());
        return;
    }
    Given g;
    bool ready = false;
    prepareRelease(g, ready);
    if (!ready)
        return;
    QCOMPARE(QProcess::execute("chown", {"-R", "root", g.root + "tesk-9"}), 0);
    QVERIFY(QDir().mkpath(g.bundleDir() + "U_TERM"));
    QVERIFY(writeFile(g.bundleDir() + "U_DONE", "4\n") && writeFile(g.bundleDir() + "restores.xml", "<series/>"));
    QCOMPARE(QProcess::execute("chown", {account, g.bundleDir()}), 0);
    const QString lock = g.restoreDir() + "update.lock";
    QVERIFY(writeFile(lock, ""));
    QVERIFY(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
    QMap<QString, QString> before = ReleaseRig::files(g.root);
    before.remove("tesk-9/bin/tst_handoverrun");
    const QByteArray restores = readFile(g.restoreDir() + "restores.xml");

    QProcess holder;
    holder.start("sh", {"-c",
                        "exec 9<>\"$1\" && flock --exclusive 9 && echo locked && "
                        "while [ ! -e \"$2\" ]; do sleep 0.02; done",
                        "sh", lock, g.outside + "/release-lock"});
    QVERIFY(holder.waitForReadyRead(10000));
    const QString failure = runInRelease(g, "withoutRightsWhileHeld");
    holder.kill();
    holder.waitForFinished();
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    showChildLines(failure);
    QVERIFY2(failure.isEmpty(), "the wizard's run failed (its lines above)");
    // The copy of this program that ran there aside, nothing changed.
    QMap<QString, QString> after = ReleaseRig::files(g.root);
    after.remove("tesk-9/bin/tst_handoverrun");
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
    QCOMPARE(readFile(g.restoreDir() + "restores.xml"), restores);
}

QTEST_MAIN(TstHandOverRun)
#include "tst_handoverrun.moc"
