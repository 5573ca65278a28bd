// The update page running updates in this process, on a generated
// installation, with the update list page scheduling the run as in the
// wizard: what the page shows, logs and signals around the engine's run
// (the run itself is tested in tests/update/tst_run.cpp).
#include "qtx_messagehandler.h"
#include "setup_msgdialog.h"
#include "stdoutcapture.h"
#include "testfiles.h"
#include "updatefixture.h"

#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QRegularExpression>
#include "qtx_table.h"
#include <QTest>
#include <QTextEdit>
#include <QTimer>

namespace {

const QString all = "9.0-001 9.0-002 9.0-003";

// File names sorted by name and joined with blanks, so a test compares the whole folder with one
// string. A folder that is empty or gone gives an empty string.
QString pendingBundles(const UpdateInstallation &inst)
{
    return QDir(inst.bundleDir).entryList(QDir::Files, QDir::Name).join(' ');
}

// Installs the three updates that xml offers, as the active check's wizard
// does.
void installAll(UpdateInstallation &inst, const QString &xml)
{
    // The QVERIFY and QCOMPARE macros return from this helper only, so a failure here doesn't end
    // the test that called it; a caller that must not go on asks QTest::currentTestFailed().
    UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
    QVERIFY(run.list(xml));
    QCOMPARE(run.ulist.selectAll(), 3);
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());
    QVERIFY2(!run.page.errors, qPrintable(run.shown()));
}

// A kept restore bundle spoiled as a row says: a byte changed, or cut short.
QByteArray spoiled(QByteArray bytes, const QString &damage)
{
    // Flipping one bit keeps the size and surely changes the byte: 0x41 becomes 0x61, and 0x61
    // becomes 0x41. Any other damage name takes the second branch, where 300 bytes shrink to 200.
    // The byte case indexes the middle, so the array must not be empty.
    if (damage == "byte")
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    else
        bytes.chop(bytes.size() / 3);
    return bytes;
}

} // namespace

// Each test builds its own UpdateInstallation and drives it through one or more UpdateRun objects.
// What carries over between tests is the message handler's state and the two lists below:
// cleanup() resets the former, watchBoxes() the latter.
class TstUpdatePage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row, also a failed one. The
    // message handler outlives the test, while an observer set in a test may hold references to
    // that test's local variables, so it must not stay registered.
    void cleanup()
    {
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void localRegime();
    void removalErrorStopsBeforeInstall();
    void damagedKeptRestore_data();
    void damagedKeptRestore();
    void severalRemovalsCheckedFirst_data();
    void severalRemovalsCheckedFirst();
    void movedRelease();
    void installErrorKeepsEarlier_data();
    void installErrorKeepsEarlier();
    void logNotWritable();
    void stopBetweenUpdates();
    void stopLeavesChangesUndone_data();
    void stopLeavesChangesUndone();
    void logRecord_data();
    void logRecord();
    void consoleRun();

private:
    // Titles and texts of the boxes shown from now on, each answered Ok.
    QStringList boxes;
    // Filled only for a QMessageBox, while boxes gets each id. The two lists share their indexes
    // only as long as no other kind of window is reported; texts[0] is the first message box's
    // informative text.
    QStringList texts;
    void watchBoxes()
    {
        boxes.clear();
        texts.clear();
        // The answer is registered from within the observer, for the id just reported, so no test
        // has to list its boxes beforehand. An unexpected box is answered too and ends up in the
        // list for the test to compare, instead of waiting for a click.
        qtx::MessageHandler::instance().setObserver([this](const QString &id, QWidget *w) {
            boxes << id;
            if (auto *box = qobject_cast<QMessageBox *>(w))
                texts << box->informativeText();
            qtx::MessageHandler::instance().setAutomaticAnswer(id, QMessageBox::Ok);
        });
    }
};

// Installs three updates, then unticks the middle one in a second run. 9.0-003 came after 9.0-002,
// so both go: 3 installed less 2 removed leaves 9.0-001, and its restore bundle must come through
// unchanged.
void TstUpdatePage::localRegime()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    const QString xml = inst.serverXml(false);
    {
        UpdateRun run(inst, true);
        QVERIFY(run.list(xml));
        QCOMPARE(run.ulist.selectAll(), 3);
        QVERIFY(run.fetchMissing());
        QCOMPARE(pendingBundles(inst), "9.0-001.pck 9.0-002.pck 9.0-003.pck");
        QVERIFY(run.apply());
        QCOMPARE(run.page.installedCount, 3);
        QCOMPARE(run.page.removedCount, 0);
        QVERIFY(!run.page.errors);
        QVERIFY(run.shown().endsWith("\n --- DONE.\n"));
        QCOMPARE(run.status.text(), "Update finished successfully");
        QCOMPARE(run.page.showFinishButton(), int(BTN_ENABLED));
        QCOMPARE(run.page.showStartUpdateButton(), int(BTN_HIDDEN));
        QCOMPARE(run.page.showStopInstButton(), int(BTN_HIDDEN));
        QVERIFY(run.page.notices);
        const QString notices = run.page.notices->getMessage();
        QVERIFY(notices.contains("Update 9.0-001 notice:\nRestart rivad after this update."));
        QVERIFY(notices.contains("Update 9.0-003 notice:\nThird notice"));
        QVERIFY(!notices.contains("9.0-002"));
    }
    // diffFrom(n) is empty when the installation matches the state after the first n updates;
    // otherwise its text becomes the failure message.
    QVERIFY2(inst.diffFrom(3).isEmpty(), qPrintable(inst.diffFrom(3)));
    QCOMPARE(inst.installed(), all);
    QCOMPARE(inst.restoreBundles(), "9.0-001.rst 9.0-002.rst 9.0-003.rst");
    QVERIFY(!QFileInfo::exists(inst.bundleDir));
    const QByteArray firstRestore = readFile(inst.restoreDir + "9.0-001.rst");

    {
        UpdateRun run(inst, true);
        QVERIFY(run.list(xml));
        run.uncheck("9.0-002");
        QVERIFY(run.fetchMissing());
        QVERIFY(run.apply());
        QCOMPARE(run.page.removedCount, 2);
        QCOMPARE(run.page.installedCount, 0);
        QVERIFY(!run.page.errors);
    }
    QVERIFY2(inst.diffFrom(1).isEmpty(), qPrintable(inst.diffFrom(1)));
    QCOMPARE(inst.installed(), "9.0-001");
    QCOMPARE(inst.restoreBundles(), "9.0-001.rst");
    QCOMPARE(readFile(inst.restoreDir + "9.0-001.rst"), firstRestore);
    // The index file has to agree with the bundle left on disk: its first entry must carry the MD5
    // sum of the very bytes read after the installation. An empty string from readUpdates() means
    // that the file was read without an error.
    CUpdateData restore;
    QCOMPARE(restore.readUpdates(inst.restoreDir + "restores.xml", false), QString());
    QCOMPARE(restore.items[0]->checksum, md5Of(firstRestore));
    QCOMPARE(boxes, QStringList());
}

void TstUpdatePage::removalErrorStopsBeforeInstall()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    const QString xml = inst.serverXml(false);
    {
        UpdateRun run(inst, true);
        QVERIFY(run.list(xml));
        run.ulist.table->item(1, 0)->setCheckState(Qt::Checked); // 9.0-002 and older
        QVERIFY(run.fetchMissing());
        QVERIFY(run.apply());
    }
    QCOMPARE(inst.installed(), "9.0-001 9.0-002");
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    // A run that removes 9.0-002 and installs 9.0-003 (as for an installed
    // update that the server rebuilt), with the restore bundle gone.
    UpdateRun run(inst, true);
    QVERIFY(run.list(xml));
    // The states are set straight in the lists, counted from 0: index 1 is 9.0-002 in the restore
    // data and index 2 is 9.0-003 in the series. This puts a removal and an installation into one
    // run, and the removal comes first.
    run.ulist.getRestoreData()->items[1]->state = ITEM_REMOVE_LOCAL;
    run.ulist.getSeriesData()->items[2]->state = ITEM_INSTALL;
    QVERIFY(inst.fetch("9.0-003.pck"));
    QVERIFY(QFile::remove(inst.restoreDir + "9.0-002.rst"));
    QVERIFY(run.apply());

    QCOMPARE(boxes, QStringList{"Errors"});
    QVERIFY(texts[0].startsWith("Update encountered the following error:<br><br><i>The restore"
                                " package of update 9.0-002, '" + inst.restoreDir
                                + "9.0-002.rst', is missing; no update was removed"));
    QVERIFY(texts[0].endsWith("</i><br><br>and cannot complete normally."));
    QVERIFY(run.page.errors);
    QCOMPARE(run.page.removedCount, 0);
    QCOMPARE(run.page.installedCount, 0);
    QCOMPARE(run.status.text(), "Update failed");
    QVERIFY(run.shown().endsWith("  3. Try to repeat updating; if problem persists, report this to TESK.\n"));
    QVERIFY(run.shown().contains("\n === THERE WERE ERRORS.\n"));
    QVERIFY(!run.shown().contains("applying update 9.0-003"));
    QCOMPARE(pendingBundles(inst), "9.0-003.pck");
    QVERIFY(inst.diffFrom(2).isEmpty());
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    QCOMPARE(run.page.showFinishButton(), int(BTN_ENABLED));
}

void TstUpdatePage::damagedKeptRestore_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<QString>("damage");
    for (bool server : {false, true}) {
        const char *regime = server ? "the server's, kept" : "made on the spot";
        QTest::addRow("%s, a byte changed", regime) << server << "byte";
        QTest::addRow("%s, truncated", regime) << server << "truncated";
    }
}

// The user unticks 9.0-003, whose kept restore bundle has gone bad: one
// made on the spot is refused before anything changes, and the removal
// completes once it is good again; the server's kept one gives way to the
// server's copy.
void TstUpdatePage::damagedKeptRestore()
{
    QFETCH(bool, serverRestores);
    QFETCH(QString, damage);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    const QString xml = inst.serverXml(serverRestores, {"9.0-003"});
    installAll(inst, xml);
    // A failed check in installAll() has only left that helper, and going on with a half-installed
    // release would bury the first cause under later failures.
    if (QTest::currentTestFailed())
        return;
    const QString kept = inst.restoreDir + "9.0-003.rst";
    const QByteArray good = readFile(kept);
    const QByteArray bad = spoiled(good, damage);
    // Only the bundle is spoiled: restores.xml keeps the sum of the good bytes, which is how the
    // damage can be noticed, and why writing the good bytes back later is enough to repair it.
    QVERIFY(writeFile(kept, bad));
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    {
        UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
        QVERIFY(run.list(xml));
        run.uncheck("9.0-003");
        QVERIFY(run.fetchMissing());
        QVERIFY(run.apply());
        QVERIFY(!run.shown().contains("MD5 check not performed"));
        // The server's regime is done at this point: the removal went through with a copy from the
        // server, which leaves two updates. What follows the return holds for bundles made on the
        // spot.
        if (serverRestores) {
            QVERIFY2(!run.page.errors, qPrintable(run.shown()));
            QCOMPARE(run.page.removedCount, 1);
            QVERIFY(inst.diffFrom(2).isEmpty());
            QCOMPARE(inst.installed(), "9.0-001 9.0-002");
            return;
        }
        QCOMPARE(boxes, QStringList{"Errors"});
        // Nothing stands in for it: the administrator learns what to do.
        QVERIFY2(texts[0].startsWith("Update encountered the following error:<br><br><i>MD5 sum"
                                     " mismatch for restore package '" + kept + "'; no update was"
                                     " removed and nothing was changed. Update 9.0-003 cannot be"
                                     " removed with that file"),
                 qPrintable(texts[0]));
        QVERIFY2(texts[0].contains("Put back a good copy of '" + kept + "'"), qPrintable(texts[0]));
        QVERIFY(texts[0].endsWith("</i><br><br>and cannot complete normally."));
        QVERIFY(run.page.errors);
        QCOMPARE(run.page.removedCount, 0);
    }
    QVERIFY(inst.diffFrom(3).isEmpty());
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    QVERIFY(QDir(inst.restoreDir).entryList({"pending.*"}).isEmpty());

    QVERIFY(writeFile(kept, good));
    UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
    QVERIFY(run.list(xml));
    run.uncheck("9.0-003");
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());
    QVERIFY2(!run.page.errors, qPrintable(run.shown()));
    QVERIFY(inst.diffFrom(2).isEmpty());
    QCOMPARE(inst.installed(), "9.0-001 9.0-002");
}

void TstUpdatePage::severalRemovalsCheckedFirst_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a byte changed") << "byte";
    QTest::newRow("truncated") << "truncated";
    QTest::newRow("missing") << "missing";
}

// The user unticks 9.0-002, which removes 9.0-003 and 9.0-002; 9.0-002's
// restore bundle made on the spot has gone bad. Every restore bundle is
// checked before the first removal: nothing is removed, the box names the
// bundle, and the removals complete once it is good again.
void TstUpdatePage::severalRemovalsCheckedFirst()
{
    QFETCH(QString, damage);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    const QString xml = inst.serverXml(false);
    installAll(inst, xml);
    if (QTest::currentTestFailed())
        return;
    const QString kept = inst.restoreDir + "9.0-002.rst";
    const QByteArray good = readFile(kept);
    const QByteArray bad = spoiled(good, damage);
    // The file goes away in every row; the damaged rows write it anew, and "missing" leaves the
    // gap.
    QVERIFY(QFile::remove(kept));
    if (damage != "missing")
        QVERIFY(writeFile(kept, bad));
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    {
        UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
        QVERIFY(run.list(xml));
        run.uncheck("9.0-002");
        QVERIFY(run.fetchMissing());
        QVERIFY(run.apply());
        QCOMPARE(boxes, QStringList{"Errors"});
        const QString cause = damage == "missing"
                                  ? "The restore package of update 9.0-002, '" + kept + "', is missing"
                                  : "MD5 sum mismatch for restore package '" + kept + "'";
        // A damaged one, unlike a missing one, comes with what to do about it.
        const QString advice = damage == "missing"
                                   ? QString()
                                   : ". Update 9.0-002 cannot be removed with that file, and no"
                                     " restore package of the server's can stand in for it. Put"
                                     " back a good copy of '" + kept + "' (from a backup of this"
                                     " TESK setup) and re-attempt the update; or, to keep the"
                                     " updates installed as they are, remove everything in the"
                                     " directory '" + QDir(inst.restoreDir).absolutePath()
                                     + "' but the file 'update.lock', keeping the directory"
                                       " itself with its mode and its group, and re-attempt the"
                                       " update, which then installs the updates that the server"
                                       " offers over them";
        QCOMPARE(texts[0], "Update encountered the following error:<br><br><i>" + cause
                               + "; no update was removed and nothing was changed" + advice
                               + "</i><br><br>and cannot complete normally.");
        QVERIFY(run.page.errors);
        QCOMPARE(run.page.removedCount, 0);
        QCOMPARE(run.status.text(), "Update failed");
    }
    // Removal goes from the newest update down, and 9.0-003's own bundle is good. Were each bundle
    // checked just before its use, 9.0-003 would be gone here and the state would be that of two
    // updates, not three.
    QVERIFY(inst.diffFrom(3).isEmpty());
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    QVERIFY(QDir(inst.restoreDir).entryList({"pending.*"}).isEmpty());

    // In the missing row there is nothing to remove and the call returns false, so its result is
    // not checked.
    QFile::remove(kept);
    QVERIFY(writeFile(kept, good));
    UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
    QVERIFY(run.list(xml));
    run.uncheck("9.0-002");
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());
    QVERIFY2(!run.page.errors, qPrintable(run.shown()));
    QCOMPARE(run.page.removedCount, 2);
    QVERIFY(inst.diffFrom(1).isEmpty());
    QCOMPARE(inst.installed(), "9.0-001");
}

// Installed with restore bundles made on the spot, which set a mode and
// make a link, the release is moved to another folder; unticking 9.0-001
// there removes the three.
void TstUpdatePage::movedRelease()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    const QString xml = inst.serverXml(false);
    installAll(inst, xml);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(inst.moveTo("moved"));
    // A match here shows that the move itself changed nothing, so a difference after the removals
    // comes from them. The restore bundles were made at the old place; anything in them tied to
    // that path would show up then.
    QVERIFY(inst.diffFrom(3).isEmpty());
    UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
    QVERIFY(run.list(xml));
    run.uncheck("9.0-001");
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());
    QVERIFY2(!run.page.errors, qPrintable(run.shown()));
    QVERIFY(boxes.isEmpty());
    QCOMPARE(run.page.removedCount, 3);
    QVERIFY2(inst.diffFrom(0).isEmpty(), qPrintable(inst.diffFrom(0)));
    QCOMPARE(inst.installed(), QString());
}

void TstUpdatePage::installErrorKeepsEarlier_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::newRow("local restore bundles") << false;
    QTest::newRow("server restore bundles") << true;
}

// The bundle of the third update is held back, so the run fails after two successes. Those two
// stay installed and counted; the failure neither undoes them nor discards the folder of bundles.
void TstUpdatePage::installErrorKeepsEarlier()
{
    QFETCH(bool, serverRestores);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    UpdateRun run(inst, true);
    QVERIFY(run.list(inst.serverXml(serverRestores)));
    run.ulist.selectAll();
    QVERIFY(run.fetchMissing({"9.0-003.pck"}));
    QVERIFY(run.apply());

    QCOMPARE(boxes, QStringList{"Errors"});
    QVERIFY(texts[0].contains("Cannot open update package '" + inst.bundleDir + "9.0-003.pck'"));
    QVERIFY(run.page.errors);
    QCOMPARE(run.page.installedCount, 2);
    QVERIFY(inst.diffFrom(2).isEmpty());
    QCOMPARE(inst.installed(), "9.0-001 9.0-002");
    // With the server's restore bundles nothing is kept locally; with local ones there is a bundle
    // for each update that went in, and none for the one that failed.
    QCOMPARE(inst.restoreBundles(), serverRestores ? QString() : QString("9.0-001.rst 9.0-002.rst"));
    // The failed update still shows its notice.
    QVERIFY(run.page.notices->getMessage().contains("Update 9.0-003 notice:"));
    QVERIFY(QFileInfo(inst.bundleDir).isDir());
    QCOMPARE(run.status.text(), "Update failed");
}

void TstUpdatePage::logNotWritable()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    // A folder under the log's name makes opening the file fail whatever rights the test runs
    // with; taking away write permission would not stop a privileged user.
    QVERIFY(QDir().mkpath(inst.restoreDir + "update.log"));
    watchBoxes();
    UpdateRun run(inst, true);
    QVERIFY(run.list(inst.serverXml(false)));
    run.ulist.selectAll();
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());
    QCOMPARE(boxes, QStringList{"I/O error"});
    QCOMPARE(texts[0], "Cannot write log file into restore directory\nDisk full?\n'" + inst.restoreDir
                           + "update.log' is a folder, where a plain file belongs");
    // A log that can't be written is reported in its own box and is not an error of the run: the
    // updates go in and the status line tells of success.
    QVERIFY(!run.page.errors);
    QCOMPARE(run.page.installedCount, 3);
    QCOMPARE(run.status.text(), "Update finished successfully");
}

void TstUpdatePage::stopBetweenUpdates()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    UpdateRun run(inst, true);
    QVERIFY(run.list(inst.serverXml(false)));
    run.ulist.selectAll();
    QVERIFY(run.fetchMissing());

    // Stop while the first update is being applied, and try a second run
    // and a second stop from there.
    bool stopped = false;
    int applyState = -1, backState = -1, stopState = -1;
    QString statusAfterStop;
    // The slot runs inside the page's own write to the display, and so in the midst of applying
    // the first update.
    QObject::connect(run.page.display, &QTextEdit::textChanged, [&] {
        // The text looked for stays in the display, so later changes match again; the flag keeps
        // this to one pass. It is set before the calls below, since they may change the display
        // and come back into this slot.
        if (stopped || !run.page.display->toPlainText().contains("applying update 9.0-001"))
            return;
        stopped = true;
        run.page.stopUpdate();
        applyState = run.page.showStartUpdateButton();
        backState = run.page.showBackButton();
        stopState = run.page.showStopInstButton();
        statusAfterStop = run.status.text();
        // A start while a run is under way must be ignored; were it not, there would be a second
        // end to count or more updates installed.
        run.page.startUpdate(&run.status);
    });
    QVERIFY(run.apply());
    QVERIFY(stopped);
    QCOMPARE(statusAfterStop, "Update interrupted.");
    QCOMPARE(stopState, int(BTN_HIDDEN));
    QCOMPARE(applyState, int(BTN_DISABLED));
    QCOMPARE(backState, int(BTN_DISABLED));

    // The stop takes effect between updates: the one begun is finished, hence 1 installed, and the
    // bundles of the other two stay.
    QCOMPARE(run.page.installedCount, 1);
    QVERIFY(!run.page.errors);
    QVERIFY(inst.diffFrom(1).isEmpty());
    QCOMPARE(pendingBundles(inst), "9.0-002.pck 9.0-003.pck");
    QVERIFY(run.shown().endsWith(" --- DONE.\n"));
    QCOMPARE(run.page.showFinishButton(), int(BTN_ENABLED));
    QCOMPARE(run.page.showStartUpdateButton(), int(BTN_HIDDEN));
    QCOMPARE(run.page.showBackButton(), int(BTN_HIDDEN));
    // The second start did not run: one end only, and nothing more applied.
    QTest::qWait(100);
    QCOMPARE(run.finished, 1);
    QCOMPARE(run.page.installedCount, 1);
    QCOMPARE(boxes, QStringList());
}

void TstUpdatePage::stopLeavesChangesUndone_data()
{
    // stopAt is the display text that triggers the stop, or the title "Information" for the
    // message box, or empty for no stop. stoppedLine is empty where the ending must be the
    // ordinary one.
    QTest::addColumn<bool>("removing");
    QTest::addColumn<QString>("stopAt");
    QTest::addColumn<QString>("stoppedLine");
    QTest::addColumn<QString>("installed");
    QTest::newRow("just after the task's message")
        << false << "Information" << " --- Stopped by the user: 3 of 3 scheduled updates were not applied.\n"
        << "";
    // The update being applied is completed and so not counted as left out: 3 scheduled less 1
    // done gives 2 of 3.
    QTest::newRow("while the first of three is applied")
        << false << " --- applying update 9.0-001"
        << " --- Stopped by the user: 2 of 3 scheduled updates were not applied.\n" << "9.0-001";
    // At this point nothing is left to cut short, so the stop must not show: no extra line, and
    // all three installed.
    QTest::newRow("while the last is applied") << false << " --- applying update 9.0-003" << "" << all;
    QTest::newRow("during the first of three removals")
        << true << " --- removing update 9.0-003"
        << " --- Stopped by the user: 2 of 3 scheduled removals were not made.\n" << "9.0-001 9.0-002";
    // Two removals are done by the end, 9.0-003 and 9.0-002, which leaves one: the line changes to
    // the singular, "was".
    QTest::newRow("during the second of three removals")
        << true << " --- removing update 9.0-002"
        << " --- Stopped by the user: 1 of 3 scheduled removals was not made.\n" << "9.0-001";
    QTest::newRow("not stopped") << false << "" << "" << all;
}

// Stop installation, as the window's button calls it, at a point of the run:
// a run it cut short says so in the status line, and just before its end in
// the display and in the log; a stop after the last change, or none, leaves
// the ending as it was.
void TstUpdatePage::stopLeavesChangesUndone()
{
    QFETCH(bool, removing);
    QFETCH(QString, stopAt);
    QFETCH(QString, stoppedLine);
    QFETCH(QString, installed);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    if (removing)
        installAll(inst, xml);
    watchBoxes();
    UpdateRun run(inst, true, MODE_CHECK_ACTIVE);
    QDomDocument doc;
    // A message in the task makes the page show a box before it starts the run; its title is what
    // the first row waits for.
    doc.setContent(QString("<page><title>Apply</title><message>Close every TESK program</message></page>"));
    QVERIFY(run.page.readSetupTask(doc.documentElement()));
    QVERIFY(run.list(xml));
    if (removing)
        run.uncheck("9.0-001");
    else
        QCOMPARE(run.ulist.selectAll(), 3);
    QVERIFY(run.fetchMissing());

    bool stopped = false;
    const auto stopOnce = [&] {
        if (!stopped) {
            stopped = true;
            run.page.stopUpdate();
        }
    };
    if (stopAt == "Information") {
        // Pressed once the box is answered, before the run has begun.
        qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *) {
            // This observer takes the place of the one set by watchBoxes(), so it has to answer
            // the boxes itself.
            qtx::MessageHandler::instance().setAutomaticAnswer(id, QMessageBox::Ok);
            // A timer of zero defers the stop until control is back in the event loop; a direct
            // call would press the button while the box is still to be answered.
            if (id == "Information")
                QTimer::singleShot(0, stopOnce);
        });
    } else if (!stopAt.isEmpty()) {
        QObject::connect(run.page.display, &QTextEdit::textChanged, [&] {
            if (run.page.display->toPlainText().contains(stopAt))
                stopOnce();
        });
    }
    QVERIFY(run.apply());
    // Catches a row whose trigger never turned up: without this a stop that was never made could
    // pass for one without effect, as in the row for the last update.
    QCOMPARE(stopped, !stopAt.isEmpty());

    QVERIFY(!run.page.errors);
    QCOMPARE(inst.installed(), installed);
    QCOMPARE(run.status.text(), stoppedLine.isEmpty() ? QString("Update finished successfully")
                                                      : QString("Update interrupted."));
    QVERIFY2(run.shown().endsWith("\n" + stoppedLine + " --- DONE.\n"), qPrintable(run.shown()));
    QCOMPARE(run.shown().count("Stopped by the user"), stoppedLine.isEmpty() ? 0 : 1);
    QCOMPARE(run.page.showFinishButton(), int(BTN_ENABLED));
    const QByteArray log = readFile(inst.restoreDir + "update.log");
    QVERIFY2(log.endsWith("\n" + stoppedLine.toLatin1() + " --- DONE.\n\n"), log.constData());
    // The display's full text has to be the tail of the log, not just its last line.
    QVERIFY(log.endsWith(run.shown().toLatin1() + "\n"));
}

// The rows sit on both sides of a limit: a log of 10 bytes (nine digits and a newline) is followed
// by the record directly, one of 11 bytes gets an empty line in between.
void TstUpdatePage::logRecord_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("separator");
    QTest::newRow("no log") << QByteArray() << QByteArray();
    QTest::newRow("ten bytes") << QByteArray("012345678\n") << QByteArray();
    QTest::newRow("eleven bytes") << QByteArray("0123456789\n") << QByteArray("\n");
}

// A run with nothing to do: the task's message first, then the record.
void TstUpdatePage::logRecord()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, separator);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    if (!before.isEmpty())
        QVERIFY(writeFile(inst.restoreDir + "update.log", before));
    QVERIFY(writeFile(inst.restoreDir + "task.bean", "x"));
    watchBoxes();
    UpdateRun run(inst, true);
    QDomDocument doc;
    // The blanks and newlines around the message must be trimmed, and the marks in braces must
    // reach the box as bold tags.
    doc.setContent(QString("<page><title> Apply </title><message>\n Read {b}this{/b} \n</message></page>"));
    QVERIFY(run.page.readSetupTask(doc.documentElement()));
    QVERIFY(run.list(inst.serverXml(false)));
    QVERIFY(run.fetchMissing());
    QVERIFY(run.apply());

    QCOMPARE(boxes, QStringList{"Information"});
    QCOMPARE(texts[0], "Read <b>this</b>");
    QVERIFY(!QFileInfo::exists(inst.restoreDir + "task.bean"));
    const QByteArray log = readFile(inst.restoreDir + "update.log");
    QVERIFY(log.startsWith(before + separator + "["));
    // Skips what was there before and the separator, 11 + 1 = 12 bytes in the last row, so that
    // the checks below see the new record alone.
    const QByteArray record = log.mid(before.size() + separator.size());
    const QRegularExpression dateLine("^\\[\\w{3} \\w{3} \\d{1,2} \\d{4} \\d\\d:\\d\\d:\\d\\d\\]\n");
    QVERIFY2(dateLine.match(QString::fromLatin1(record)).hasMatch(), record.constData());
    // The display's text follows right after the bracket that closes the date line, and one more
    // newline ends the record.
    QVERIFY(record.endsWith("]\n" + run.shown().toLatin1() + "\n"));
    QVERIFY(run.shown().startsWith("Ready to make changes\n \n"));
    // White on black, also while the window is in the background.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        QCOMPARE(run.page.display->palette().color(group, QPalette::Base), QColor(Qt::black));
        QCOMPARE(run.page.display->palette().color(group, QPalette::Text), QColor(245, 245, 245));
    }
}

// Without a window: progress and the end on standard output, no notices,
// and a log record of the date line and the end as printed, with the cause
// of any error ahead of the advice.
void TstUpdatePage::consoleRun()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    watchBoxes();
    UpdateRun run(inst, false, MODE_AUTO);
    QVERIFY(run.list(inst.serverXml(false)));
    QCOMPARE(run.ulist.selectAll(), 3);
    QVERIFY(run.fetchMissing());
    bool done = false;
    // The result is carried out in a variable and checked after the call, since QVERIFY inside the
    // lambda would return from the lambda alone.
    const QByteArray out = captureStdout([&] { done = run.apply(); });
    QVERIFY(done);
    QCOMPARE(run.page.installedCount, 3);
    QVERIFY(inst.diffFrom(3).isEmpty());
    QVERIFY(out.contains(" --- applying update 9.0-001"));
    QVERIFY(out.contains(" --- applying update 9.0-003"));
    QVERIFY(out.endsWith("\n --- DONE.\n\n"));
    QVERIFY(!run.page.notices);
    const QByteArray log = readFile(inst.restoreDir + "update.log");
    // The pattern is anchored at both ends: the progress lines that went to standard output must
    // not be in the log.
    QVERIFY2(QRegularExpression("^\\[[^\n]*\\]\n\n --- DONE\\.\n\n$").match(QString::fromLatin1(log)).hasMatch(),
             log.constData());
    QCOMPARE(boxes, QStringList());

    // A damaged bundle: the errors on the console, with the advice.
    UpdateInstallation second;
    QVERIFY2(second.build(), qPrintable(second.error));
    UpdateRun failing(second, false, MODE_AUTO);
    QVERIFY(failing.list(second.serverXml(false)));
    failing.ulist.selectAll();
    QVERIFY(failing.fetchMissing());
    // An intact bundle under the wrong name: 9.0-001.pck gets the bytes of 9.0-002.pck, so the
    // file can be read but its sum doesn't match the one in the offer.
    QVERIFY(writeFile(second.bundleDir + "9.0-001.pck", readFile(second.bundleDir + "9.0-002.pck")));
    const QByteArray failed = captureStdout([&] { done = failing.apply(); });
    QVERIFY(done);
    QVERIFY(failing.page.errors);
    QVERIFY(failed.contains("\n *** Update encountered the following error:"));
    QVERIFY(failed.contains("\n === THERE WERE ERRORS.\n"));
    // The failure of the first update ends the run, so the two after it are not installed either.
    QCOMPARE(failing.page.installedCount, 0);
    const QByteArray failedLog = readFile(second.restoreDir + "update.log");
    const qsizetype cause = failedLog.indexOf("\n *** MD5 sum mismatch for update package '");
    QVERIFY2(cause > 0, failedLog.constData());
    // This also fails when the banner is absent, as its index is then -1.
    QVERIFY(cause < failedLog.indexOf("\n === THERE WERE ERRORS.\n"));
}

QTEST_MAIN(TstUpdatePage)
#include "tst_updatepage.moc"
