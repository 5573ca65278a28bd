// The update page handing the bundles of a -download-only run to a separate
// applier (a stand-in script that keeps to the contract) and following it.
#include "qtx_messagehandler.h"
#include "seriesbuilder.h"
#include "setup_updatepage.h"
#include "testfiles.h"
#include "update_data.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

namespace {

const QString standIn = QStringLiteral(APPLIER_STANDIN);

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
        page.setSeries(&offered, &restore);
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
    void targetCount_data();
    void targetCount();
    void startFailures_data();
    void startFailures();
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
    QCOMPARE(h.status.text(), "Update finished successfully");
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
    QTest::newRow("series copy") << "tmp" << "Cannot open file to write";
    QTest::newRow("log") << "update.log" << "Cannot open %1update.log for reading";
    QTest::newRow("signal file") << "tmp/U_DONE" << "Cannot write signal file %1tmp/U_DONE";
}

void TstHandOver::startFailures()
{
    QFETCH(QString, blocked);
    QFETCH(QString, error);
    HandOver h;
    error.replace("%1", h.restoreDir);
    // A file where a directory is needed, or a directory where a file is.
    if (blocked == "tmp") {
        QVERIFY(QDir(h.bundleDir).removeRecursively());
        QVERIFY(writeFile(h.restoreDir + "tmp", "x"));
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
}

QTEST_MAIN(TstHandOver)
#include "tst_handover.moc"
