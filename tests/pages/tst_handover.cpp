// The update page handing the bundles of a -download-only run to a separate
// applier (a stand-in script that keeps to the contract) and following it.
#include "envskip.h"
#include "qtx_messagehandler.h"
#include "seriesbuilder.h"
#include "smallfs.h"
#include "setup_updatepage.h"
#include "testchild.h"
#include "testfiles.h"
#include "update_data.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <unistd.h>

namespace {

const QString standIn = QStringLiteral(APPLIER_STANDIN);

bool present(const QString &path)
{
    const QFileInfo entry(path);
    return entry.exists() || entry.isSymLink();
}

const QStringList signalNames = {"U_DONE", "restores.xml", "U_TERM", "A_TERM"};

void setStates(CUpdateData &series, const QString &states)
{
    const QStringList list = states.split(' ', Qt::SkipEmptyParts);
    for (int i = 0; i < list.size() && i < series.n_updates(); ++i)
        series.items[i]->state = list[i].toInt();
}

} // namespace

// A -download-only run with a window: the page on its frame, the series with
// their states, and the bundle and restore directories.
struct HandOver
{
    QTemporaryDir tmp;
    QString restoreDir;
    QString bundleDir;
    int mode = MODE_CHECK_ACTIVE;
    QWidget stack;
    QLabel status;
    CUpdateData offered;
    CUpdateData restore;
    CSetupUpdatePage page;
    QProcess applier;
    int finished = 0;

    HandOver() : page(&mode, nullptr)
    {
        const QString setupDir = tmp.path() + "/client/tesk-9/";
        restoreDir = setupDir + "restore/";
        bundleDir = restoreDir + "tmp/";
        QDir().mkpath(bundleDir);
        restore.xmlName = "restores.xml";
        restore.bundleExt = ".rst";
        page.makePageFrame(&stack);
        page.setupPage();
        page.setSetupDirectory(setupDir);
        page.setRestoreDirectory(restoreDir);
        page.setTmpDirectory(bundleDir);
        page.setDownloadOnly(true);
        page.setSeries(&offered, &restore, false);
        QObject::connect(&page, &CSetupUpdatePage::updateHasFinished, [this] { ++finished; });
    }
    ~HandOver()
    {
        applier.kill();
        applier.waitForFinished(2000);
    }
    void schedule(const QString &offeredWords, const QString &offeredStates,
                  const QString &restoreWords = QString(), const QString &restoreStates = QString())
    {
        addUpdates(offered, offeredWords);
        setStates(offered, offeredStates);
        addUpdates(restore, restoreWords);
        setStates(restore, restoreStates);
    }
    bool startApplier(const QString &outcome, const QString &pause)
    {
        applier.start("sh", {standIn, bundleDir, restoreDir, outcome, pause});
        return applier.waitForStarted(5000);
    }
    void start() { page.startUpdate(&status); }
    bool waitFinished(int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (finished == 0 && t.elapsed() < ms)
            QTest::qWait(5);
        return finished == 1;
    }
    QString shown() const { return page.display->toPlainText(); }
    QString advice(const QString &text) const
    {
        return "\n\n" + text + "\n\nTry to apply update from Terminal:\n"
               + QDir::cleanPath(restoreDir + "../bin/dezive") + " -m 99\n\n";
    }
};

class TstHandOver : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void success();
    void failure();
    void stop();
    void stopSlowsPolling();
    void stopLeavesChangesUndone_data();
    void stopLeavesChangesUndone();
    void targetCount_data();
    void targetCount();
    void startFailures_data();
    void startFailures();
    void fullDiskAtTheCount();
    void refusedWhileHeld();
    void staleEntries_data();
    void staleEntries();
    void unremovableEntry();
    void countsFromRestores_data();
    void countsFromRestores();
    void closeStopsAndWaits();
    void closeGivenUp_data();
    void closeGivenUp();
    void longLineInPieces();
    void bigLog();
};

void TstHandOver::success()
{
    HandOver h;
    QVERIFY(writeFile(h.restoreDir + "update.log", "an earlier record\n"));
    h.schedule("1 2 3", "0 1 1", "1", "0");
    QVERIFY(h.startApplier("ok", "0.15"));
    h.start();
    QVERIFY(h.waitFinished());
    QTRY_COMPARE_WITH_TIMEOUT(h.applier.state(), QProcess::NotRunning, 5000);
    QCOMPARE(h.applier.exitCode(), 0);

    const QString shown = h.shown();
    QVERIFY2(shown.contains("applier: target 3\n"), qPrintable(shown));
    for (const QString &line : {"installing update 1", "installing update 2", "installing update 3"})
        QCOMPARE(shown.count(line), 1);
    QVERIFY(!shown.contains("installing upd\n"));
    QVERIFY(!shown.contains("an earlier record"));
    // Lines read in one poll come as one piece.
    QVERIFY(shown.contains("applier: done\napplier: bundle directory removed"));

    QVERIFY(!h.page.errors);
    QCOMPARE(h.status.text(), "Update finished successfully");
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
    QCOMPARE(h.page.showStopInstButton(), int(BTN_HIDDEN));
    // The applier keeps the log: the page adds no record of its own.
    QCOMPARE(readFile(h.restoreDir + "update.log"),
             QByteArray("an earlier record\napplier: target 3\ninstalling update 1\ninstalling update 2\n"
                        "installing update 3\napplier: done\napplier: bundle directory removed\n"));
    CUpdateData given;
    QCOMPARE(given.readUpdates(h.restoreDir + "standin-series.xml", false), QString());
    QCOMPARE(idsOf(given), "1 2 3");
    QCOMPARE(readFile(h.restoreDir + "standin-marker"), QByteArray("3\n"));
    QTest::qWait(50);
    QCOMPARE(h.finished, 1);
}

void TstHandOver::failure()
{
    HandOver h;
    h.schedule("1 2", "1 1");
    QVERIFY(h.startApplier("fail", "0.05"));
    h.start();
    QVERIFY(h.waitFinished());
    QVERIFY(h.shown().contains("applier: failed"));
    QVERIFY(h.shown().endsWith(h.advice("Update failed")
                               + "If the problem persists, please also write to the TESK help desk:\n"
                               + TESK_HELPDESK + "\n\n"));
    QVERIFY(h.page.errors);
    QCOMPARE(h.status.text(), "Update failed");
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
    QVERIFY(QFileInfo(h.bundleDir).isDir());
    // Nothing left that a wrapper could start an applier on; the failure
    // and the bundles stay.
    QVERIFY(!present(h.bundleDir + "U_DONE"));
    QVERIFY(!present(h.bundleDir + "restores.xml"));
    QVERIFY(QFileInfo(h.bundleDir + "A_TERM").isDir());
}

void TstHandOver::stop()
{
    HandOver h;
    h.schedule("1 2 3", "1 1 1");
    QVERIFY(h.startApplier("ok", "0.4"));
    h.start();
    QTRY_VERIFY_WITH_TIMEOUT(h.shown().contains("applier: target 3"), 10000);
    h.page.stopUpdate();
    // The user waits for the applier: no button until it is done.
    for (int state : {h.page.showStopInstButton(), h.page.showStartUpdateButton(),
                      h.page.showBackButton(), h.page.showCancelButton(), h.page.showFinishButton()})
        QCOMPARE(state, int(BTN_HIDDEN));
    QVERIFY(h.page.buttonFlags & BTN_FINISH_DISABLED);
    QTRY_COMPARE_WITH_TIMEOUT(h.status.text(), QString("Stopping after the current update is installed"), 5000);
    QVERIFY(QFileInfo(h.bundleDir + "U_TERM").isDir());
    QVERIFY(h.waitFinished());
    QVERIFY(h.shown().contains("applier: stopped after update 1"));
    QVERIFY(!h.shown().contains("installing update 2"));
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
    // The stand-in records nothing in "restores.xml": all three are left.
    QCOMPARE(h.status.text(), "Update interrupted.");
    QVERIFY(h.shown().endsWith("\n --- Stopped by the user: 3 of 3 scheduled updates were not applied."));
}

void TstHandOver::stopLeavesChangesUndone_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("offeredStates");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<QString>("restoreStates");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("stoppedLine");
    QTest::newRow("installs, stopped after one")
        << "1 2 3" << "1 1 1" << "" << "" << "1"
        << " --- Stopped by the user: 2 of 3 scheduled updates were not applied.";
    QTest::newRow("installs, stopped after the last") << "1 2 3" << "1 1 1" << "" << "" << "1 2 3" << "";
    QTest::newRow("removals, stopped after one")
        << "1 2 3" << "0 -1 -1" << "1 2 3" << "0 -1 -1" << "1 2"
        << " --- Stopped by the user: 1 of 2 scheduled removals was not made.";
    QTest::newRow("removals, stopped after the last") << "1 2 3" << "0 -1 -1" << "1 2 3" << "0 -1 -1" << "1" << "";
    QTest::newRow("removals and an install, stopped before any")
        << "1 4" << "0 1" << "1 2 3" << "0 -1 -1" << "1 2 3"
        << " --- Stopped by the user: 2 of 2 scheduled removals were not made, 1 of 1 scheduled update was not "
           "applied.";
    QTest::newRow("removals and an install, stopped after the removals")
        << "1 4" << "0 1" << "1 2 3" << "0 -1 -1" << "1"
        << " --- Stopped by the user: 1 of 1 scheduled update was not applied.";
}

// A stopped hand-over that the applier ended with scheduled changes undone
// (what "restores.xml" then lists, against what it was given) ends as an
// interrupted run; one stopped after the last change ends as it always did.
void TstHandOver::stopLeavesChangesUndone()
{
    QFETCH(QString, offered);
    QFETCH(QString, offeredStates);
    QFETCH(QString, restore);
    QFETCH(QString, restoreStates);
    QFETCH(QString, left);
    QFETCH(QString, stoppedLine);
    HandOver h;
    h.schedule(offered, offeredStates, restore, restoreStates);
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    h.page.stopUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(h.bundleDir + "U_TERM").isDir(), 2000);
    // The test plays the applier, stopping where the row says.
    CUpdateData series;
    addUpdates(series, left);
    QCOMPARE(series.writeUpdates(h.restoreDir + "restores.xml"), QString());
    QVERIFY(QDir(h.bundleDir).removeRecursively());
    QVERIFY(h.waitFinished());
    QVERIFY(!h.page.errors);
    QCOMPARE(h.status.text(), stoppedLine.isEmpty() ? QString("Update finished successfully")
                                                    : QString("Update interrupted."));
    QCOMPARE(h.shown().count("Stopped by the user"), stoppedLine.isEmpty() ? 0 : 1);
    if (!stoppedLine.isEmpty())
        QVERIFY2(h.shown().endsWith("\n" + stoppedLine), qPrintable(h.shown()));
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
}

// Once the stop is passed on, the page polls every 800 ms and does not pass
// it again; without a stop, the end is seen within a few milliseconds.
void TstHandOver::stopSlowsPolling()
{
    for (bool stopping : {false, true}) {
        HandOver h;
        h.schedule("1", "1");
        h.start();
        QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
        QTest::qWait(400);
        if (stopping) {
            h.page.stopUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(h.bundleDir + "U_TERM"), 2000);
            QTest::qWait(100);
            QVERIFY(QDir().rmdir(h.bundleDir + "U_TERM"));
            QTest::qWait(1800);
            QVERIFY(!QFileInfo::exists(h.bundleDir + "U_TERM"));
            QTest::qWait(50);
        }
        QVERIFY(QDir(h.bundleDir).removeRecursively());
        QElapsedTimer t;
        t.start();
        QVERIFY(h.waitFinished());
        // The removal falls about 450 ms before the next slow poll, less
        // however late this process saw "U_TERM" appear (a loaded or
        // instrumented run sees it late): well above the fast polling's
        // bound is all that can be relied on.
        if (stopping)
            QVERIFY2(t.elapsed() > 200, qPrintable(QString::number(t.elapsed())));
        else
            QVERIFY2(t.elapsed() < 200, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!h.page.errors);
    }
}

void TstHandOver::targetCount_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("offeredStates");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<QString>("restoreStates");
    QTest::addColumn<int>("target");
    QTest::newRow("installs") << "1 2 3 4" << "0 0 1 1" << "1 2" << "0 0" << 4;
    QTest::newRow("install the first new") << "1 2 3 4" << "0 0 1 0" << "1 2" << "0 0" << 3;
    QTest::newRow("removals") << "1 2 3" << "0 -1 -1" << "1 2 3" << "0 -1 -2" << 1;
    QTest::newRow("remove all") << "1 2" << "-1 -1" << "1 2" << "-1 -1" << 0;
    QTest::newRow("set aside and installs") << "1 2 3" << "0 1 1" << "1 2" << "0 -1" << 3;
    QTest::newRow("nothing") << "1 2" << "0 0" << "1 2" << "0 0" << 0;
}

// Also: the first hand-over of an installation without "update.log", and
// signals left from an earlier hand-over.
void TstHandOver::targetCount()
{
    QFETCH(QString, offered);
    QFETCH(QString, offeredStates);
    QFETCH(QString, restore);
    QFETCH(QString, restoreStates);
    QFETCH(int, target);
    HandOver h;
    QVERIFY(QDir().mkpath(h.bundleDir + "A_TERM"));
    QVERIFY(QDir().mkpath(h.bundleDir + "U_TERM"));
    h.schedule(offered, offeredStates, restore, restoreStates);
    QCOMPARE(CSetupUpdatePage::handOverTarget(&h.offered, &h.restore), target);
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    QCOMPARE(readFile(h.bundleDir + "U_DONE"), QByteArray::number(target) + "\n");
    CUpdateData copy;
    QCOMPARE(copy.readUpdates(h.bundleDir + "restores.xml", false), QString());
    QCOMPARE(idsOf(copy), offered);
    QVERIFY(!QFileInfo::exists(h.bundleDir + "U_TERM"));
    QTest::qWait(400);
    QCOMPARE(h.finished, 0);
    QVERIFY(QDir().mkdir(h.bundleDir + "A_TERM"));
    QVERIFY(h.waitFinished());
    QVERIFY(h.page.errors);
}

void TstHandOver::startFailures_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("error");
    QTest::newRow("series copy") << "tmp"
                                 << "Cannot write signal file %2restores.xml: Cannot open folder '%2': Not a directory";
    QTest::newRow("log") << "update.log"
                         << "Cannot open %1update.log for reading: '%1update.log' is a folder, where a plain file "
                            "belongs";
    // Another account's link to a file it may not write: the hand-over
    // neither makes nor reads that file.
    QTest::newRow("log a link") << "update.log link"
                                << "Cannot open %1update.log for reading: '%1update.log' is a symbolic link, where "
                                   "a plain file belongs; it was not followed";
}

void TstHandOver::startFailures()
{
    QFETCH(QString, blocked);
    QFETCH(QString, error);
    HandOver h;
    error.replace("%1", h.restoreDir).replace("%2", h.bundleDir);
    const QString elsewhere = h.tmp.filePath("elsewhere/log");
    // A file where a directory is needed, or a directory or a link where a
    // file is.
    if (blocked == "tmp") {
        QVERIFY(QDir(h.bundleDir).removeRecursively());
        QVERIFY(writeFile(h.restoreDir + "tmp", "x"));
    } else if (blocked == "update.log link") {
        QVERIFY(QDir().mkpath(QFileInfo(elsewhere).path()));
        QVERIFY(QFile::link(elsewhere, h.restoreDir + "update.log"));
    } else {
        QVERIFY(QDir().mkpath(h.restoreDir + blocked));
    }
    h.schedule("1", "1");
    h.start();
    QVERIFY(h.waitFinished(2000));
    QVERIFY2(h.shown().contains(h.advice(error)), qPrintable(h.shown()));
    QVERIFY(h.page.errors);
    QCOMPARE(h.status.text(), "Update failed");
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
    QTest::qWait(400);
    QCOMPARE(h.finished, 1);
    QVERIFY(!present(h.bundleDir + "restores.xml"));
    QVERIFY(!present(h.bundleDir + "U_DONE"));
    QVERIFY(!present(elsewhere));
}

// The series copy fits on the disk, the count does not: the start fails and
// says which file and why, and nothing is left that an applier could start
// on (an empty count would have it install nothing and vanish, which the
// page would take for success).
void TstHandOver::fullDiskAtTheCount()
{
    HandOver h;
    SmallFs fs;
    if (!fs.start(h.bundleDir, 64 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    h.schedule("1 2", "1 1");
    // One page for the series copy, none for the count.
    QVERIFY2(fs.leaveFree(4096), qPrintable(fs.error));
    h.start();
    QVERIFY(h.waitFinished(3000));
    const QString error = "Cannot write signal file " + h.bundleDir + "U_DONE: No space left on device";
    QVERIFY2(h.shown().contains(h.advice(error)), qPrintable(h.shown()));
    QVERIFY(h.page.errors);
    QCOMPARE(h.status.text(), "Update failed");
    QVERIFY(!present(h.bundleDir + "U_DONE"));
    QVERIFY(!present(h.bundleDir + "restores.xml"));
}

// Another run holds the installation (taken after the list was shown, or
// by an account whose lock this run may not open): nothing is handed over,
// and its signals, the stop request above all, are not touched. Once it has
// ended, the hand-over goes ahead.
void TstHandOver::refusedWhileHeld()
{
    HandOver h;
    QStringList boxes;
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *) { boxes << id; });
    qtx::MessageHandler::instance().setAutomaticAnswer("Update in progress", QMessageBox::Ok);
    QVERIFY(QDir().mkpath(h.bundleDir + "U_TERM"));
    QVERIFY(writeFile(h.bundleDir + "U_DONE", "5\n"));
    QProcess holder;
    QVERIFY(holdWithFlock(holder, h.restoreDir + "update.lock"));
    h.schedule("1 2", "1 1");
    h.start();
    QVERIFY(h.waitFinished(3000));
    const qint64 holderPid = holder.processId();
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QCOMPARE(boxes, QStringList({"Update in progress"}));
    const QString text = QString("Another update of this TESK setup is in progress (process %1).").arg(holderPid);
    QVERIFY2(h.shown().contains(text), qPrintable(h.shown()));
    QCOMPARE(h.page.getErrorText(), text);
    QVERIFY(h.page.errors);
    QCOMPARE(h.status.text(), "Update failed");
    QCOMPARE(h.page.showFinishButton(), int(BTN_ENABLED));
    QVERIFY(QFileInfo(h.bundleDir + "U_TERM").isDir());
    QCOMPARE(readFile(h.bundleDir + "U_DONE"), QByteArray("5\n"));
    QVERIFY(!present(h.bundleDir + "restores.xml"));

    h.finished = 0;
    h.start();
    QTRY_COMPARE(readFile(h.bundleDir + "U_DONE"), QByteArray("2\n"));
    QVERIFY(!present(h.bundleDir + "U_TERM"));
    QCOMPARE(h.page.getErrorText(), QString());
    QVERIFY(h.page.followingApplier());
}

void TstHandOver::staleEntries_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("files") << "file";
    QTest::newRow("directories") << "dir";
    QTest::newRow("links to a directory") << "link";
}

// Signals and a series copy left by an earlier hand-over, whatever they are,
// are cleared as entries before anything is written: a link is removed as
// a link, and the directory it leads to keeps what it holds. Then the
// hand-over runs.
void TstHandOver::staleEntries()
{
    QFETCH(QString, kind);
    HandOver h;
    const QString outside = h.tmp.filePath("outside");
    QVERIFY(QDir().mkpath(outside + "/sub"));
    QVERIFY(writeFile(outside + "/mine", "mine") && writeFile(outside + "/sub/deeper", "deeper"));
    for (const QString &name : signalNames) {
        const QString path = h.bundleDir + name;
        if (kind == "file")
            QVERIFY(writeFile(path, "7\n"));
        else if (kind == "dir")
            QVERIFY(QDir().mkpath(path + "/inner") && writeFile(path + "/inner/f", "x"));
        else
            QVERIFY(QFile::link(outside, path));
    }
    h.schedule("1 2", "1 1");
    h.start();
    QTRY_COMPARE(readFile(h.bundleDir + "U_DONE"), QByteArray("2\n"));
    QVERIFY(!QFileInfo(h.bundleDir + "U_DONE").isSymLink());
    QVERIFY(!present(h.bundleDir + "U_TERM"));
    QVERIFY(!present(h.bundleDir + "A_TERM"));
    QVERIFY(QFileInfo(h.bundleDir + "restores.xml").isFile());
    QVERIFY(!QFileInfo(h.bundleDir + "restores.xml").isSymLink());
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"mine", "sub"}));
    QCOMPARE(readFile(outside + "/mine"), QByteArray("mine"));
    QCOMPARE(readFile(outside + "/sub/deeper"), QByteArray("deeper"));

    QVERIFY(h.startApplier("ok", "0.02"));
    QVERIFY(h.waitFinished());
    QVERIFY(!h.page.errors);
    QCOMPARE(h.status.text(), "Update finished successfully");
    QVERIFY(h.shown().contains("applier: target 2\n"));
    QVERIFY(!QFileInfo::exists(h.bundleDir));
    QCOMPARE(readFile(outside + "/mine"), QByteArray("mine"));
}

// An entry that cannot be removed ends the start with the reason, and
// nothing is written: no series copy, no start signal. Root removes
// anything, so root runs this as nobody.
void TstHandOver::unremovableEntry()
{
    if (::geteuid() == 0) {
        const QString failure = runTestFunctionAsNobody("unremovableEntry");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    HandOver h;
    QVERIFY(QDir().mkpath(h.bundleDir + "U_TERM/locked"));
    QVERIFY(writeFile(h.bundleDir + "U_TERM/locked/f", "x"));
    QVERIFY(writeFile(h.bundleDir + "U_DONE", "3\n"));
    QVERIFY(QFile::setPermissions(h.bundleDir + "U_TERM/locked", QFile::ReadOwner | QFile::ExeOwner));
    h.schedule("1", "1");
    h.start();
    const bool finished = h.waitFinished(3000);
    QVERIFY(QFile::setPermissions(h.bundleDir + "U_TERM/locked",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(finished);
    QVERIFY2(h.shown().contains(h.advice("Cannot remove '" + h.bundleDir + "U_TERM': Permission denied")),
             qPrintable(h.shown()));
    QVERIFY(h.page.errors);
    QCOMPARE(h.status.text(), "Update failed");
    QVERIFY(!present(h.bundleDir + "U_DONE"));
    QVERIFY(!present(h.bundleDir + "restores.xml"));
}

void TstHandOver::countsFromRestores_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("installed");
    QTest::newRow("all installed") << "1 2 3" << true << "1 2 3";
    QTest::newRow("stopped after one") << "1" << true << "1";
    QTest::newRow("failed after two") << "1 2" << false << "1 2";
    QTest::newRow("unreadable") << "<broken" << true << "";
}

// The applier changes the installation: when it has ended, the restore
// series that the run's counts (and so the exit status) come from is what
// it left in "restores.xml". One the page cannot read fails the run.
void TstHandOver::countsFromRestores()
{
    QFETCH(QString, left);
    QFETCH(bool, succeeds);
    QFETCH(QString, installed);
    HandOver h;
    h.schedule("1 2 3", "1 1 1");
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    // The test plays the applier.
    if (left.startsWith("<")) {
        QVERIFY(writeFile(h.restoreDir + "restores.xml", left.toLatin1()));
    } else {
        CUpdateData series;
        addUpdates(series, left);
        QCOMPARE(series.writeUpdates(h.restoreDir + "restores.xml"), QString());
    }
    if (succeeds)
        QVERIFY(QDir(h.bundleDir).removeRecursively());
    else
        QVERIFY(QDir().mkdir(h.bundleDir + "A_TERM"));
    QVERIFY(h.waitFinished());
    QCOMPARE(idsOf(h.restore), installed);
    const bool readable = !left.startsWith("<");
    QCOMPARE(h.page.errors, !(succeeds && readable));
    QCOMPARE(h.status.text(), succeeds && readable ? "Update finished successfully" : "Update failed");
    if (!readable)
        QVERIFY2(h.shown().contains("\n\nWrong XML format\n\n"), qPrintable(h.shown()));
    // Without the series the outcome is not known: an error of the run.
    QCOMPARE(h.page.getErrorText(), readable ? QString() : QString("Wrong XML format"));
}

// Closing the window stops the applier as Stop does, and the page goes on
// following it until it has ended, saying that the window waits.
void TstHandOver::closeStopsAndWaits()
{
    HandOver h;
    h.schedule("1 2", "1 1");
    QVERIFY(!h.page.followingApplier());
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    QVERIFY(h.page.followingApplier());
    h.page.stopForClose();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(h.bundleDir + "U_TERM").isDir(), 2000);
    QCOMPARE(h.status.text(), "Waiting for the update applier to end, then the window closes");
    QVERIFY(h.shown().contains("\nStop requested: the update applier installs no further update after the one it "
                               "is installing. Waiting for it to end.\n"));
    for (int state : {h.page.showStopInstButton(), h.page.showStartUpdateButton(), h.page.showBackButton(),
                      h.page.showCancelButton(), h.page.showFinishButton()})
        QCOMPARE(state, int(BTN_HIDDEN));
    QTest::qWait(300);
    QCOMPARE(h.finished, 0);
    QVERIFY(h.page.followingApplier());
    QVERIFY(QDir(h.bundleDir).removeRecursively());
    QVERIFY(h.waitFinished());
    QVERIFY(!h.page.followingApplier());
    QVERIFY(!h.page.errors);
}

void TstHandOver::closeGivenUp_data()
{
    QTest::addColumn<bool>("stoppedFirst");
    QTest::newRow("after a stop") << true;
    // A signal, or the display lost, ends the program at once.
    QTest::newRow("at once") << false;
}

// The program ends without waiting for an applier that may still work:
// nothing is left to start one on, the stop request is made where it was
// not yet and stays for it, the counts come from what it has done so far,
// and the page follows no more.
void TstHandOver::closeGivenUp()
{
    QFETCH(bool, stoppedFirst);
    HandOver h;
    h.schedule("1 2", "1 1");
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    if (stoppedFirst) {
        h.page.stopForClose();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(h.bundleDir + "U_TERM").isDir(), 2000);
    }
    CUpdateData series;
    addUpdates(series, "1");
    QCOMPARE(series.writeUpdates(h.restoreDir + "restores.xml"), QString());
    h.page.abandonApplier();
    QVERIFY(!h.page.followingApplier());
    QVERIFY(!present(h.bundleDir + "U_DONE"));
    QVERIFY(!present(h.bundleDir + "restores.xml"));
    QVERIFY(QFileInfo(h.bundleDir + "U_TERM").isDir());
    QCOMPARE(idsOf(h.restore), "1");
    QVERIFY(QDir(h.bundleDir).removeRecursively());
    QTest::qWait(1000);
    QCOMPARE(h.finished, 0);
}

// A line that does not end is shown in pieces of bounded length as it
// comes, each piece once.
void TstHandOver::longLineInPieces()
{
    HandOver h;
    h.schedule("1", "1");
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    QTest::qWait(400);
    QFile log(h.restoreDir + "update.log");
    QVERIFY(log.open(QIODevice::Append | QIODevice::Unbuffered));
    log.write(QByteArray(10000, 'x'));
    QTRY_VERIFY(h.shown().count('x') >= 4096);
    log.write("y\nend\n");
    QTRY_VERIFY(h.shown().contains("end"));
    QVERIFY(QDir(h.bundleDir).removeRecursively());
    QVERIFY(h.waitFinished());
    const QString shown = h.shown();
    QCOMPARE(shown.count('x'), 10000);
    QVERIFY(shown.contains(QString(4096, 'x') + "\n" + QString(4096, 'x')));
    QVERIFY(shown.contains("y\nend"));
    for (const QString &line : shown.split('\n'))
        QVERIFY(line.size() <= 4096);
}

// A log of hundreds of megabytes written as fast as the disk takes it: the
// page reads it in bounded pieces and keeps a bounded tail in the display,
// so its memory stays flat and the window answers; the end is reached.
// Peak memory is measured from outside, with this function run again as a
// child of /usr/bin/time.
void TstHandOver::bigLog()
{
    if (qEnvironmentVariableIsEmpty("TST_HANDOVER_BIGLOG")) {
        if (!QFileInfo("/usr/bin/time").isExecutable())
            ENV_SKIP("/usr/bin/time is needed to measure peak memory");
        QTemporaryDir dir;
        const QString peak = dir.filePath("peak");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TST_HANDOVER_BIGLOG", "1");
        // Under AddressSanitizer freed memory is held back to catch late
        // uses; held back less, what stays is the program's own.
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=8");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("/usr/bin/time", {"-f", "%M", "-o", peak, QCoreApplication::applicationFilePath(), "bigLog"});
        QVERIFY(child.waitForFinished(170000));
        const QByteArray out = child.readAll();
        QVERIFY2(child.exitCode() == 0 && out.contains("PASS   : TstHandOver::bigLog()"), out.constData());
        bool ok = false;
        const int kib = readFile(peak).trimmed().toInt(&ok);
        QVERIFY2(ok && kib > 0, readFile(peak).constData());
        QVERIFY2(kib < 160 * 1024, qPrintable(QString::number(kib) + " KiB"));
        return;
    }
    HandOver h;
    h.schedule("1", "1");
    h.start();
    QTRY_VERIFY(QFileInfo::exists(h.bundleDir + "U_DONE"));
    QTest::qWait(400);

    // First 300 MB between two polls, then 100 MB more while the page
    // follows.
    QFile log(h.restoreDir + "update.log");
    QVERIFY(log.open(QIODevice::Append));
    const QByteArray line = "applier: a line written between two polls, as a busy applier writes it\n";
    QByteArray block;
    while (block.size() < (1 << 20))
        block += line;
    for (qint64 written = 0; written < 300000000; written += block.size())
        QCOMPARE(log.write(block), qint64(block.size()));
    log.close();

    // The longest the event loop went without serving a timer.
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.restart());
    });
    sinceTick.start();
    ticker.start(10);

    // The 300 MB are passed over at the next poll with a note of where they
    // are. Whether a later note follows depends on how far the page falls
    // behind the writer, and enough lines afterwards push this one out of
    // the display's tail, so it is looked for now.
    const QString note = " bytes of the log not shown here; the whole log is in " + h.restoreDir + "update.log]";
    QTRY_VERIFY(h.shown().contains(note));
    const QRegularExpression skipped("\\[\\.\\.\\. (\\d+) bytes of the log not shown here");
    const qint64 passedOver = skipped.match(h.shown()).captured(1).toLongLong();
    QVERIFY2(passedOver > 299000000 && passedOver < 300000000 + 2 * block.size(), qPrintable(QString::number(passedOver)));

    QProcess writer;
    writer.start("sh", {"-c",
                        "yes 'applier: a line of the log as a busy applier writes it, over and over again' "
                        "| head -c 100000000 >> \"$1/update.log\" && printf '\\napplier: the last line\\n' >> \"$1/update.log\" "
                        "&& rm -rf \"$2\"",
                        "sh", h.restoreDir, h.bundleDir});
    QVERIFY(writer.waitForStarted());
    QVERIFY(h.waitFinished(150000));
    ticker.stop();
    QTRY_COMPARE(writer.state(), QProcess::NotRunning);
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(QFileInfo(h.restoreDir + "update.log").size() > 400000000);
    QVERIFY(h.shown().contains("applier: a line of the log as a busy applier writes it, over and over again"));

    QVERIFY(!h.page.errors);
    QCOMPARE(h.status.text(), "Update finished successfully");
    QVERIFY(h.page.display->document()->blockCount() <= 2000);
    const QString shown = h.shown();
    QVERIFY(shown.endsWith("\napplier: the last line"));
    QVERIFY2(longest < 2000, qPrintable(QString::number(longest) + " ms"));
}

QTEST_MAIN(TstHandOver)
#include "tst_handover.moc"
