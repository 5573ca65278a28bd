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

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QtTest>

#include <memory>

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

    // In the child: the wizard of the release, on its update list.
    std::unique_ptr<CSetupWindow> openWizard(const Given &g);
    CSetupUListPage *listOf(CSetupWindow &w) { return dynamic_cast<CSetupUListPage *>(w.ulistPage); }
    CSetupUpdatePage *updateOf(CSetupWindow &w) { return dynamic_cast<CSetupUpdatePage *>(w.updatePage); }
    // Ticks the update id (and by the list's rules every older one), moves
    // on through the download and presses Apply.
    bool chooseAndApply(CSetupWindow &w, const QString &id);
    bool startApplier(QProcess &applier, const Given &g, const QString &outcome, int pauseMs);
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

    const QString failure = runTestFunctionAs(root + "tesk-9/bin/tst_handoverrun", function,
                                              {"TST_HANDOVER_ROOT=" + root, "TST_HANDOVER_URL=" + rig->url().toString(),
                                               "TST_HANDOVER_APPLIER=" + applier, "TST_HANDOVER_OUTSIDE=" + outside,
                                               "HOME=" + rig->workDir() + "/home-" + account, "QT_QPA_PLATFORM=offscreen"},
                                              account);
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    // The child's own lines, for the one that failed.
    if (!failure.isEmpty())
        for (const QString &line : failure.split('\n'))
            if (!line.startsWith("QWARN") && !line.startsWith("PASS"))
                qInfo("child: %s", qPrintable(line));
    QVERIFY2(failure.isEmpty(), "the wizard's run failed (its lines above)");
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

bool TstHandOverRun::startApplier(QProcess &applier, const Given &g, const QString &outcome, int pauseMs)
{
    applier.setProcessChannelMode(QProcess::ForwardedChannels);
    applier.start(g.applier, {g.bundleDir(), g.restoreDir(), outcome, QString::number(pauseMs)});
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
    QCOMPARE(w->statusLabel->text(),
             outcome == "ok" ? QString("Update finished successfully") : QString("Update failed"));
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

QTEST_MAIN(TstHandOverRun)
#include "tst_handoverrun.moc"
