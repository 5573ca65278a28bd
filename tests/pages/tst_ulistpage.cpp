/*
 * Tests the update list page against real files in temporary directories. A Page fixture turns
 * short word lists into a server series and an installed series, passes the first as XML to
 * setupUpdates and stores the second as "restores.xml", which the page reads itself. The tests
 * then compare the offered series, the table, the buttons, the texts and the download list with
 * expected strings. Message boxes are caught by an observer on the shared MessageHandler, which
 * answers them and which cleanup() removes after each test. A page must be set up before its
 * series or rows are examined, and dataMissing() must run before the download list is.
 */
#include "qtx_messagehandler.h"
#include "qtx_table.h"
#include "qtx_xmlutils.h"
#include "seriesbuilder.h"
#include "setup_shared.h"
#include "setup_ulistpage.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"
#include "update_lock.h"
#include "update_restoredir.h"

#include <QCheckBox>
#include <QDir>
#include <QDomDocument>
#include <QHeaderView>
#include <QIcon>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// One update list page over a restore directory of its own; the server's
// updates file and "restores.xml" are written by the engine's own writer.
struct Page
{
    // The page receives the address of this member, so it is declared before page and is therefore
    // initialised first.
    int mode;
    QWidget stack;
    CSetupUListPage page;
    QTemporaryDir tmp;
    // Ends with a slash, because file names are appended to it directly.
    QString restoreDir;

    // With frame false no widgets are built and no task is read, which is how the automatic and
    // silent modes are tested. The row helpers below read page.table, so they belong to framed
    // pages. The restore directory is only named here, not created: some tests need it to be
    // absent.
    Page(bool frame, int runMode = MODE_SETUP) : mode(runMode), page(&mode, nullptr)
    {
        if (frame) {
            page.makePageFrame(&stack);
            page.setupPage();
            QDomDocument doc;
            doc.setContent(QString("<page template=\"update_list\"><title>Updates</title></page>"));
            page.readSetupTask(doc.documentElement());
        }
        restoreDir = tmp.filePath("tesk-9/restore/");
        page.setClientDirs(tmp.filePath("tesk-9/"), restoreDir);
    }
    // Writes the installed series into the restore directory, creating the directory first. An
    // empty word list still writes a "restores.xml" without updates, which differs from not
    // calling install() at all. writeUpdates() returns an error text, so empty means success.
    bool install(const QString &words)
    {
        CUpdateData restore;
        addUpdates(restore, words);
        return QDir().mkpath(restoreDir)
            && restore.writeUpdates(restoreDir + "restores.xml").isEmpty();
    }
    // Returns the code of setupUpdates(): 0 when the page can be used, and 4, 5 or 7 in the
    // failure tests. An empty word list passes an empty text, not the XML of a series without
    // updates.
    int setup(const QString &serverWords, bool checkMode = false)
    {
        CUpdateData server;
        addUpdates(server, serverWords);
        return page.setupUpdates(serverWords.isEmpty() ? QString() : server.getXML(), checkMode);
    }
    int rowOf(const QString &id)
    {
        for (int row = 0; row < page.table->rowCount(); ++row)
            if (page.table->item(row, 0)->text() == id)
                return row;
        // Callers that use the result as a row must name an update that is currently shown; a
        // hidden or unknown one gives -1.
        return -1;
    }
    // As a click on the row's check box: the table reports the change.
    void click(const QString &id, Qt::CheckState state)
    {
        page.table->item(rowOf(id), 0)->setCheckState(state);
    }
    // Ids come in table order, newest first, so the expected strings read "3 2 1" where idsOf() on
    // the series gives "1 2 3".
    QString checkedRows()
    {
        QStringList ids;
        for (int row = 0; row < page.table->rowCount(); ++row)
            if (page.table->item(row, 0)->checkState() == Qt::Checked)
                ids << page.table->item(row, 0)->text();
        return ids.join(' ');
    }
    QString rows()
    {
        QStringList ids;
        for (int row = 0; row < page.table->rowCount(); ++row)
            ids << page.table->item(row, 0)->text();
        return ids.join(' ');
    }
    QString summary() { return page.summaryLabel->text(); }
    QString pane() { return page.descLabel->text(); }
};

// Shown when no row is selected and the installed updates are listed too. The hint texts are
// compared whole, so spacing and markup count.
static const QString hintAll =
    "<br><b>Check</b> updates to be <i>installed</i>.<br><br><b>Uncheck</b> updates to be"
    " <i>removed</i>.<br><br><b>Select</b> update to see <i>update description</i>.";
// Shown when installed updates are hidden but new ones remain in the table.
static const QString hintSome =
    "<br><b>Check</b> updates to be <i>installed</i>.<br><br><b>Uncheck</b> updates to be"
    " <i>removed</i> (uncheck the \"hide\" checkbox below in order to see all installed"
    " updates).<br><br><b>Select</b> update to see <i>update description</i>.";
// Shown when hiding the installed updates leaves the table empty. A page with no updates at all
// has a different text, tested in paneTexts().
static const QString hintNone =
    "<br><b>Uncheck</b> updates to be <i>removed</i> (uncheck the \"hide\" checkbox below in"
    " order to see all  installed updates).<br><br>";

// QtTest runs the private slots in the order declared here, and a slot ending in _data supplies
// the rows for the slot of the same name.
class TstUListPage : public QObject
{
    Q_OBJECT

private slots:
    // Qt needs this explicit call when a resource collection is linked in from a static library,
    // where its automatic registration may be dropped.
    void initTestCase() { Q_INIT_RESOURCE(setup); }
    // Runs after each test and each data row, also after a failed one. The observer set by
    // watchBoxes() may hold a pointer to a local string of the test, so it must not stay installed
    // once the test has returned.
    void cleanup()
    {
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void offerAndCounts_data();
    void offerAndCounts();
    void newRestoreDirectory();
    void setupFailures_data();
    void setupFailures();
    void installationLocked_data();
    void installationLocked();
    void silentCheckTakesNoLock();
    void corruptServerData();
    void bundlesAbove2GiB();
    void taskAndTable();
    void checkRules();
    void deemedRow();
    void hideInstalled();
    void paneTexts();
    void selectAll();
    void dataMissing();
    void regimeOfTheWholeSeries_data();
    void regimeOfTheWholeSeries();
    void tableWidthFixed();

private:
    // Titles of the boxes shown from now on, each answered with Ok.
    QStringList boxes;
    // Forgets earlier titles and replaces the previous observer. The answer is registered when a
    // box reports itself, so a test need not know the titles beforehand. If lastText is given it
    // receives the informative text of the latest message box and must live as long as boxes can
    // appear.
    void watchBoxes(QString *lastText = nullptr)
    {
        boxes.clear();
        qtx::MessageHandler::instance().setObserver([this, lastText](const QString &id, QWidget *w) {
            boxes << id;
            if (auto *box = qobject_cast<QMessageBox *>(w); box && lastText)
                *lastText = box->informativeText();
            qtx::MessageHandler::instance().setAutomaticAnswer(id, QMessageBox::Ok);
        });
    }
};

// Letters after an id set properties: h puts the update on hold, b makes it blocking, x gives it
// another checksum, n leaves out its restore data. offered and ticked are id lists in series
// order. In each row nofNew is the number of offered ids less the ticked ones: "plain" offers 3,
// ticks 1 and has 2 new.
void TstUListPage::offerAndCounts_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("ticked");
    QTest::addColumn<int>("nofNew");

    QTest::newRow("plain") << "1 2 3" << "1" << false << "1 2 3" << "1" << 2;
    // Without server data the installed updates themselves form the offer, so they can still be
    // removed.
    QTest::newRow("empty server text") << "" << "1 2" << false << "1 2" << "1 2" << 0;
    QTest::newRow("empty server text, nothing installed") << "" << "" << false << "" << "" << 0;
    // A hold ends the offer before the held update, and the later ones go with it although they
    // are not on hold themselves. Here that leaves nothing.
    QTest::newRow("first on hold") << "1h 2 3" << "" << false << "" << "" << 0;
    // Expert mode ignores the hold on 1 but not the blocking rule: 3 is the first blocking update,
    // so it is offered and 4 is not.
    QTest::newRow("first on hold, expert") << "1h 2 3b 4" << "" << true << "1 2 3" << "" << 3;
    QTest::newRow("later on hold") << "1 2 3h 4" << "1" << false << "1 2" << "1" << 1;
    QTest::newRow("expert lifts the hold") << "1 2 3h 4" << "1" << true << "1 2 3 4" << "1" << 3;
    // A blocking update is itself offered and ends the offer after it, unlike a hold, which ends
    // it before.
    QTest::newRow("nothing installed: first blocking cuts") << "1 2b 3" << "" << false << "1 2" << "" << 2;
    // 2 is blocking but older than the newest installed update, 3, so it is passed over. The next
    // one, 4, cuts, and 5 is dropped.
    QTest::newRow("blocking below the installed") << "1 2b 3 4b 5" << "1 2 3" << false << "1 2 3 4"
                                                  << "1 2 3" << 1;
    // A blocking update that is the newest installed one no longer cuts, so 3 is offered.
    QTest::newRow("blocking at the installed") << "1 2b 3" << "1 2" << false << "1 2 3" << "1 2" << 1;
    QTest::newRow("blocking before the hold") << "1 2b 3h" << "" << false << "1 2" << "" << 2;
    // Whichever limit comes first in the series decides: the hold at 2 ends the offer before the
    // blocking 3 is reached.
    QTest::newRow("hold before the blocking") << "1 2h 3b" << "" << false << "1" << "" << 1;
    // As text "10" comes before "9": installed 9 is not older than 10.
    QTest::newRow("ids as text, 10 before 9") << "8 9 10b 11" << "8 9" << false << "8 9 10 11"
                                              << "8 9" << 2;
    // "1" is older than "10" as text as well, so 10 is a blocking update above the installed one
    // and 11 is cut off.
    QTest::newRow("ids as text, 1 before 10") << "1 10b 11" << "1" << false << "1 10" << "1" << 1;
    // The hold on 1 does not withdraw it, because it is installed. The hold on 2 does end the
    // offer.
    QTest::newRow("installed while not on hold") << "1h 2h 3" << "1" << false << "1" << "1" << 0;
    // The installed 2 has another checksum than the server's, so it is offered unticked and counts
    // as new together with 3.
    QTest::newRow("rebuilt update is new again") << "1 2 3" << "1 2x" << false << "1 2 3" << "1" << 2;
    // The installed 3 is unknown to the server and therefore does not appear in the offer.
    QTest::newRow("server behind the installed") << "1 2" << "1 2 3" << false << "1 2" << "1 2" << 0;
    QTest::newRow("local regime, server behind") << "1n 2n" << "1 2 3" << false << "1 2" << "1 2" << 0;
    // An update installed on hold stays installed: held back by the server
    // as installed, or rebuilt (set aside, and left alone).
    QTest::newRow("installed on hold") << "1 2 3h" << "1 2 3h" << false << "1 2" << "1 2" << 0;
    QTest::newRow("installed on hold, rebuilt") << "1 2 3xh" << "1 2 3h" << false << "1 2" << "1 2" << 0;
    // At the switch to the server's restore bundles every update installed
    // with one made on the spot (its record another checksum) is set aside
    // and installed again: the offer holds those the server holds back, up
    // to the first it does not put back, and the blocking rule counts them
    // as installed.
    QTest::newRow("switch, installed on hold") << "1 2 3h 4h" << "1xn 2xn 3xn" << false << "1 2 3"
                                               << "" << 3;
    // 2 and 3 are installed and will be put back, so the hold on 2 does not stop the offer there.
    // 4 is not on hold, but it lies past the hold and is not installed, so the offer ends before
    // it.
    QTest::newRow("switch, installed past the hold") << "1 2h 3 4" << "1xn 2xn 3xn" << false
                                                     << "1 2 3" << "" << 3;
    // Although none of the three counts as installed in the offered form, the blocking 2 is still
    // judged as lying below the installed 3. Hence 4 is offered and all four are new.
    QTest::newRow("switch, blocking below the installed") << "1 2b 3 4" << "1xn 2xn 3xn" << false
                                                          << "1 2 3 4" << "" << 4;
    // Only 2 was rebuilt, yet 3 loses its tick too: everything above a set-aside update has to be
    // installed again. That leaves 1 ticked and 2, 3 and 4 new.
    QTest::newRow("rebuilt blocking below the installed") << "1 2xb 3 4" << "1 2 3" << false
                                                          << "1 2 3 4" << "1" << 3;
}

void TstUListPage::offerAndCounts()
{
    QFETCH(QString, server);
    QFETCH(QString, offered);
    QFETCH(int, nofNew);
    QFETCH(QString, installed);
    QFETCH(bool, expert);
    QFETCH(QString, ticked);
    Page p(false, MODE_AUTO);
    QVERIFY(p.install(installed));
    // Holds are applied while setup() builds the offer, so the flag has to be set before it.
    p.page.expert = expert;
    QCOMPARE(p.setup(server, true), 0);
    QCOMPARE(p.page.getErrorText(), QString());

    QCOMPARE(idsOf(*p.page.getSeriesData()), offered);
    QStringList checked;
    for (const CUpdateItem *item : p.page.getSeriesData()->items)
        if (item->checked)
            checked << item->id;
    QCOMPARE(checked.join(' '), ticked);
    QCOMPARE(p.page.getNofNewUpdates(), nofNew);
    // Empty parts are skipped because splitting an empty string would otherwise give one empty id
    // and a count of 1.
    QCOMPARE(p.page.getTotalNofUpdates(), offered.split(' ', Qt::SkipEmptyParts).size());
    const QStringList all = offered.split(' ', Qt::SkipEmptyParts);
    // New updates form the tail of the offer: with "1 2 3" and two new ones, mid(1) gives 2 and 3.
    QCOMPARE(p.page.getNewUpdateIDs(), nofNew ? all.mid(all.size() - nofNew) : QStringList());
    for (const QString &id : all)
        QCOMPARE(p.page.getUpdateDesc(id), "{b}Update " + id + "{/b}");
    QCOMPARE(p.page.getUpdateDesc("nope"), QString());
}

// No install() here, so the restore directory does not exist when setup starts. Setup has to
// create it with its "tmp" directory and a readable, empty "restores.xml", even in check mode.
void TstUListPage::newRestoreDirectory()
{
    Page p(false, MODE_AUTO);
    QCOMPARE(p.setup("1 2", true), 0);
    QVERIFY(QFileInfo(p.restoreDir + "tmp").isDir());
    CUpdateData restore;
    QCOMPARE(restore.readUpdates(p.restoreDir + "restores.xml", false), QString());
    QCOMPARE(restore.n_updates(), 0);
    QCOMPARE(p.page.getUpdateTmpDir(), QDir(p.restoreDir).absoluteFilePath("tmp"));
    QCOMPARE(p.page.getRestoreData()->xmlName, QString("restores.xml"));
    QCOMPARE(p.page.getRestoreData()->bundleExt, QString(".rst"));
    QCOMPARE(p.page.getDnloadData()->bundleExt, QString(""));
    QCOMPARE(p.page.getNofNewUpdates(), 2);

    // An existing directory without "restores.xml" gets an empty one.
    Page q(false, MODE_AUTO);
    QVERIFY(QDir().mkpath(q.restoreDir));
    // A bundle without any record. Creating the missing "restores.xml" must not remove it.
    QVERIFY(writeFile(q.restoreDir + "7.rst", "bundle"));
    QCOMPARE(q.setup("1", true), 0);
    QVERIFY(QFileInfo::exists(q.restoreDir + "restores.xml"));
    QVERIFY(QFileInfo::exists(q.restoreDir + "7.rst"));
}

// code is the result of setupUpdates(), title the box shown outside check mode; the error text
// must begin with start and contain reason.
void TstUListPage::setupFailures_data()
{
    QTest::addColumn<bool>("blockDir");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cannot initialise") << true << 4 << "Cannot initialise restore directory"
                                       << "Update cannot initialise restore directory in your TESK"
                                          " setup:<br><br>"
                                       << "Cannot create directory";
    QTest::newRow("corrupt restore data") << false << 5 << "Corrupt restore data"
                                          << "Restore data in your TESK setup appears to be"
                                             " corrupt.<br><br>Error message:<br>Corrupt XML<br><br>"
                                          << "and re-attempt the update.";
}

void TstUListPage::setupFailures()
{
    QFETCH(bool, blockDir);
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(QString, start);
    QFETCH(QString, reason);
    // Each failure runs with and without check mode. Code, error text and the disabled Next button
    // are the same in both; only the box is left out in check mode.
    for (bool checkMode : {false, true}) {
        Page p(true);
        if (blockDir) {
            // A file where the installation's directory should be.
            QVERIFY(writeFile(p.tmp.filePath("tesk-9"), "file"));
        } else {
            // The record written next is well-formed XML but holds no more than an id and a date.
            // The reader rejects it as "Corrupt XML", which setup reports with code 5.
            QVERIFY(QDir().mkpath(p.restoreDir));
            QVERIFY(writeFile(p.restoreDir + "restores.xml",
                              "<updates><update><id>1</id><date>d</date></update></updates>"));
        }
        QString shown;
        watchBoxes(&shown);
        QCOMPARE(p.setup("1 2", checkMode), code);
        const QString error = p.page.getErrorText();
        QVERIFY2(error.startsWith(start), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(error.contains(p.restoreDir));
        QCOMPARE(boxes, checkMode ? QStringList() : QStringList{title});
        if (!checkMode)
            QCOMPARE(shown, error);
        QVERIFY(p.page.buttonFlags & BTN_NEXT_DISABLED);
        // The table is not built.
        QCOMPARE(p.page.table->rowCount(), 0);
    }
}

// The check mode flag is not a column: the test derives it from mode, and only MODE_SETUP runs
// without it.
void TstUListPage::installationLocked_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("frame");
    QTest::addColumn<bool>("downloadOnly");
    QTest::newRow("update wizard") << int(MODE_SETUP) << true << false;
    QTest::newRow("active check") << int(MODE_CHECK_ACTIVE) << true << false;
    QTest::newRow("automatic mode") << int(MODE_AUTO) << false << false;
    // One that may take the lock refuses like any other run.
    QTest::newRow("download for a hand-over") << int(MODE_CHECK_ACTIVE) << true << true;
}

// Another run holds the installation: this one reads, settles and writes
// nothing, and says why it ends. Once it may, it holds the installation
// itself until the page goes.
void TstUListPage::installationLocked()
{
    QFETCH(int, mode);
    QFETCH(bool, frame);
    QFETCH(bool, downloadOnly);
    // A directory outside the Page objects, which outlives them. It lets the test compare the
    // files and try the lock again after a page has been destroyed.
    QTemporaryDir base;
    const QString restoreDir = base.filePath("tesk-9/restore/");
    QVERIFY(QDir().mkpath(restoreDir));
    // A record that could not be settled would end the setup otherwise.
    QVERIFY(writeFile(restoreDir + "pending.xml", "unreadable"));
    CUpdateLock other(CRestoreDir(restoreDir).lockFile());
    QVERIFY(other.tryLock());
    // Taken after the other lock is held, so the lock file belongs to both snapshots and does not
    // show up as a difference.
    const QMap<QString, QString> before = tt::snapshot(base.path());
    {
        Page p(frame, mode);
        // Replaces the directories set by the constructor, so that the page works on base instead
        // of its own temporary directory.
        p.page.setClientDirs(base.filePath("tesk-9/"), restoreDir);
        p.page.setDownloadOnly(downloadOnly);
        watchBoxes();
        QCOMPARE(p.setup("1 2", mode != MODE_SETUP), 7);
        // The message names the process holding the lock. Both locks live in this test process, so
        // its own id is expected.
        QCOMPARE(p.page.getErrorText(),
                 QString("Another update of this TESK setup is in progress (process %1).<br><br>"
                         "Nothing was changed. Please try again when it has finished.")
                     .arg(QCoreApplication::applicationPid()));
        // Here the frame decides about the box, not check mode: the active check runs in check
        // mode and still shows it, whereas setupFailures() expects none.
        QCOMPARE(boxes, frame ? QStringList{"Update in progress"} : QStringList());
    }
    // Compared after the page is gone, so anything written on its destruction would be noticed as
    // well.
    QCOMPARE(tt::diff(before, tt::snapshot(base.path())), QString());

    // The second run is allowed to settle pending work, and this unreadable record would make it
    // fail.
    QVERIFY(QFile::remove(restoreDir + "pending.xml"));
    other.unlock();
    {
        Page p(frame, mode);
        p.page.setClientDirs(base.filePath("tesk-9/"), restoreDir);
        p.page.setDownloadOnly(downloadOnly);
        QCOMPARE(p.setup("1 2", mode != MODE_SETUP), 0);
        // The page keeps the lock after setup() has returned; it is released only when p goes out
        // of scope.
        QVERIFY(!other.tryLock());
    }
    QVERIFY(other.tryLock());
}

// The silent check changes nothing, so it neither takes the lock nor waits
// for it.
void TstUListPage::silentCheckTakesNoLock()
{
    Page p(false, MODE_CHECK_SILENT);
    QVERIFY(p.install("1"));
    CUpdateLock other(CRestoreDir(p.restoreDir).lockFile());
    QVERIFY(other.tryLock());
    QCOMPARE(p.setup("1 2", true), 0);
    QCOMPARE(p.page.getNofNewUpdates(), 1);
    other.unlock();
    // The removal must succeed, so unlocking leaves the file in place. The existence of a lock
    // file therefore does not mean that the lock is held.
    QVERIFY(QFile::remove(CRestoreDir(p.restoreDir).lockFile()));
    Page q(false, MODE_CHECK_SILENT);
    QVERIFY(q.install("1"));
    QCOMPARE(q.setup("1 2", true), 0);
    // q works in a fresh directory of its own, where nobody else has created a lock file, so its
    // absence shows that the page did not touch the lock.
    QVERIFY(!QFileInfo::exists(CRestoreDir(q.restoreDir).lockFile()));
}

void TstUListPage::corruptServerData()
{
    Page p(true);
    QVERIFY(p.install("1 2"));
    QString shown;
    watchBoxes(&shown);
    // Unreadable server data is no failure of the setup: it returns 0 so that the user can still
    // remove installed updates.
    QCOMPARE(p.page.setupUpdates("x", false), 0);
    QCOMPARE(boxes, QStringList{"Corrupt update data"});
    const QString error = p.page.getErrorText();
    QCOMPARE(shown, error);
    QVERIFY(error.startsWith("Update data on server appears to be corrupt.<br><br>Error message:<br>"
                             "Wrong XML format<br><br>"));
    QVERIFY(error.endsWith("report this to <a href=\"mailto://" TESK_HELPDESK "\">TESK</a>.<br><br>"
                           "In this session, you may inly uninstall existing updates."));
    // Only removals are possible: the offered series is the installed one.
    QCOMPARE(idsOf(*p.page.getSeriesData()), QString("1 2"));
    // The ids come from the installed series, but the names are those of the server's series, not
    // "restores.xml" and ".rst".
    QCOMPARE(p.page.getSeriesData()->xmlName, QString("updates.xml"));
    QCOMPARE(p.page.getSeriesData()->bundleExt, QString(".pck"));
    QCOMPARE(p.checkedRows(), QString("2 1"));
    QCOMPARE(p.page.getNofNewUpdates(), 0);

    // In a check mode the text is kept without a box.
    Page q(true);
    watchBoxes();
    // This text is well-formed but its record is incomplete, which gives "Corrupt XML", while the
    // "x" above was not XML at all. With nothing installed the offered series is empty.
    QCOMPARE(q.page.setupUpdates("<updates><update><id>1</id></update></updates>", true), 0);
    QVERIFY(boxes.isEmpty());
    QVERIFY(q.page.getErrorText().contains("Corrupt XML"));
    QCOMPARE(q.page.getSeriesData()->n_updates(), 0);
}

// A series that announces bundles of several GiB is no corrupt one: its
// updates are offered and counted, shown with their sizes, and fetched by
// entries that carry those sizes in full.
void TstUListPage::bundlesAbove2GiB()
{
    Page p(true);
    QVERIFY(p.install("1"));
    CUpdateData server;
    addUpdates(server, "1 2 3");
    // The sizes surround the 32-bit limits. 3,000,000,000 exceeds the signed maximum of
    // 2,147,483,647 but fits an unsigned value; 5,000,000,000 fits neither and would shrink to
    // 705,032,704. The 2,147,483,648 below is exactly one past the signed maximum.
    server.items[1]->size = 3'000'000'000;
    server.items[1]->rsize = 3'000'000'001;
    server.items[2]->size = 5'000'000'000;
    server.items[2]->rsize = 2'147'483'648;
    watchBoxes();
    QCOMPARE(p.page.setupUpdates(server.getXML(), false), 0);
    QCOMPARE(p.page.getErrorText(), QString());
    QVERIFY(boxes.isEmpty());
    QCOMPARE(idsOf(*p.page.getSeriesData()), QString("1 2 3"));
    QCOMPARE(p.page.getNofNewUpdates(), 2);
    QCOMPARE(p.page.getTotalNofUpdates(), 3);
    QCOMPARE(p.page.getNewUpdateIDs(), (QStringList{"2", "3"}));
    // Every update has its restore bundle on the server.
    QVERIFY(!p.page.getSeriesData()->haveNoR());
    // The units are decimal: 3,000,000,000 bytes is 3.0 GB, where dividing by 1024 three times
    // would give about 2.8.
    QCOMPARE(p.page.table->item(p.rowOf("2"), 3)->text(), QString("3.0 GB"));
    QCOMPARE(p.page.table->item(p.rowOf("3"), 3)->text(), QString("5.0 GB"));

    // Ticking 3 also ticks the older 2, which is why two bundles are to be downloaded.
    p.click("3", Qt::Checked);
    QVERIFY(p.page.dataMissing());
    // Download entries are named after the bundle file, not the update id. The installed 1 has no
    // entry, so index 0 below is update 2.
    QCOMPARE(idsOf(*p.page.getDnloadData()), QString("2.pck 3.pck"));
    QCOMPARE(p.page.getDnloadData()->items.at(0)->size, qint64(3'000'000'000));
    QCOMPARE(p.page.getDnloadData()->items.at(1)->size, qint64(5'000'000'000));
}

void TstUListPage::taskAndTable()
{
    Page p(true);
    QDomDocument doc;
    doc.setContent(QString("<page><title>  Pick {b}updates{/b}\n now </title><list>"
                           "<package key=\"a\">First</package><package/></list></page>"));
    // Spaces and line breaks in the title are collapsed before the braces are turned into HTML. A
    // package without key or text gets "**" for both.
    QVERIFY(p.page.readSetupTask(doc.documentElement()));
    QCOMPARE(p.page.titleLabel->text(), qtx::getHTMLString("Pick {b}updates{/b} now"));
    QCOMPARE(p.page.components.size(), 2);
    QCOMPARE(p.page.components.at(0)->key, QString("a"));
    QCOMPARE(p.page.components.at(0)->text, QString("First"));
    QCOMPARE(p.page.components.at(1)->key, QString("**"));
    QCOMPARE(p.page.components.at(1)->text, QString("**"));
    // Without a title the task is refused, and the title label says so.
    doc.setContent(QString("<page/>"));
    QVERIFY(!p.page.readSetupTask(doc.documentElement()));
    QCOMPARE(p.page.titleLabel->text(), QString("XML error"));
    QCOMPARE(p.page.pageID(), int(PAGE_UPDATE_LIST));

    QVERIFY(p.install("1 2"));
    QCOMPARE(p.setup("1 2 3"), 0);
    qtx::Table *table = p.page.table;
    QCOMPARE(table->columnCount(), 4);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("Update"));
    QCOMPARE(table->horizontalHeaderItem(3)->text(), QString("Size"));
    QCOMPARE(p.rows(), QString("3 2 1"));
    QCOMPARE(p.checkedRows(), QString("2 1"));
    QCOMPARE(table->item(0, 2)->text(), QString("2024-05-3"));
    QCOMPARE(table->item(0, 3)->text(), getSizeString(3000));
    QCOMPARE(table->item(0, 0)->textAlignment(), 0x85);
    QCOMPARE(table->item(0, 3)->textAlignment(), 0x86);
    // Row 0 is the new update 3, row 1 the installed 2. Installed rows are told apart by the grey
    // background and the icon in the second column.
    QCOMPARE(table->item(0, 0)->background(), QBrush());
    QCOMPARE(table->item(1, 2)->background().color(), QColor(235, 235, 235));
    // The tick is drawn at the small-icon size: installed rows are no taller
    // than new ones.
    QCOMPARE(table->rowHeight(1), table->rowHeight(0));
    QVERIFY(table->item(0, 1)->data(Qt::DecorationRole).isNull());
    QVERIFY(!table->item(1, 1)->data(Qt::DecorationRole).value<QIcon>().isNull());
    QVERIFY(table->item(1, 0)->flags() & Qt::ItemIsUserCheckable);
}

// Updates build on each other. Ticking a row ticks all older ones and unticking it unticks all
// newer ones, so the ticks always form an unbroken run from the oldest update.
void TstUListPage::checkRules()
{
    Page p(true);
    QVERIFY(p.install("1 2 3"));
    QCOMPARE(p.setup("1 2 3 4 5"), 0);

    // Nothing chosen yet.
    QCOMPARE(p.summary(), QString("<i>Total 2 new update(s) available for installation</i>"));
    QCOMPARE(p.page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(p.page.showFinishButton(), int(BTN_ENABLED));
    QCOMPARE(p.page.showCancelButton(), int(BTN_HIDDEN));
    QCOMPARE(p.page.nextBtnName(), QString("Next"));

    // The button bits change here; the page itself adds no signal.
    p.click("5", Qt::Checked);
    QCOMPARE(p.checkedRows(), QString("5 4 3 2 1"));
    // State 0 means no change, 1 install and -1 remove. Ticking 5 brought 4 along; 1 to 3 were
    // installed already and stay at 0.
    QCOMPARE(statesOf(*p.page.getSeriesData()), QString("1:0 2:0 3:0 4:1 5:1"));
    QCOMPARE(p.summary(), QString("<i>Total 2 new updates, 2 scheduled for installation</i>"));
    QCOMPARE(p.page.getPendingChanges(), 2);
    QCOMPARE(p.page.nextBtnName(), QString("Apply"));
    QCOMPARE(p.page.showNextButton(), int(BTN_ENABLED));
    QCOMPARE(p.page.showFinishButton(), int(BTN_HIDDEN));
    QCOMPARE(p.page.showCancelButton(), int(BTN_ENABLED));

    // Straight from installs to removals: the buttons stay as they are, yet
    // the sign changes.
    QSignalSpy changed(&p.page, &CSetupPage::buttonsChanged);
    const int flags = p.page.buttonFlags;
    // Unticking 2 also clears 3, 4 and 5. The installed 2 and 3 become removals, while 4 and 5
    // were only planned and fall back to 0, so the pending count goes from 2 to -2.
    p.click("2", Qt::Unchecked);
    QCOMPARE(p.page.buttonFlags, flags);
    QCOMPARE(p.checkedRows(), QString("1"));
    QCOMPARE(statesOf(*p.page.getSeriesData()), QString("1:0 2:-1 3:-1 4:0 5:0"));
    QCOMPARE(p.summary(), QString("<i>Total 3 updates installed, 2 scheduled for removal</i>"));
    QCOMPARE(p.page.getPendingChanges(), -2);
    // The signal has to come although buttonFlags is unchanged, because listeners also depend on
    // whether changes install or remove.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(p.page.showNextButton(), int(BTN_ENABLED));

    // Back to nothing, then installing only 4.
    p.click("3", Qt::Checked);
    // Ticking 3 again restores 2 as well. Both were installed, so nothing is pending and Finish
    // returns.
    QCOMPARE(p.checkedRows(), QString("3 2 1"));
    QCOMPARE(p.page.getPendingChanges(), 0);
    QCOMPARE(p.page.showFinishButton(), int(BTN_ENABLED));
    p.click("4", Qt::Checked);
    QCOMPARE(p.checkedRows(), QString("4 3 2 1"));
    QCOMPARE(p.summary(), QString("<i>Total 2 new updates, 1 scheduled for installation</i>"));
    // A click on the check box also selects the row, which brings up its description.
    QCOMPARE(p.page.table->selectedItems().first()->row(), p.rowOf("4"));
    // From 1 to 2 the buttons and the sign stay.
    changed.clear();
    p.click("5", Qt::Checked);
    QCOMPARE(p.page.getPendingChanges(), 2);
    QCOMPARE(changed.count(), 0);
}

void TstUListPage::deemedRow()
{
    Page p(true);
    QVERIFY(p.install("1 2d 3"));
    QCOMPARE(p.setup("1 2 3 4"), 0);
    QTableWidgetItem *deemed = p.page.table->item(p.rowOf("2"), 0);
    // The exact flags are compared: without being enabled or checkable the row can be selected for
    // its description but not unticked directly.
    QCOMPARE(deemed->flags(), Qt::ItemFlags(Qt::ItemIsSelectable));

    p.page.table->selectRow(p.rowOf("2"));
    QCOMPARE(p.pane(), "<i>This update is pre-installed and cannot be removed.</i><p>"
                           + qtx::getHTMLString("{b}Update 2{/b}"));
    p.page.table->selectRow(p.rowOf("3"));
    QCOMPARE(p.pane(), qtx::getHTMLString("{b}Update 3{/b}"));

    // Unchecking an older row still takes the pre-installed one with it.
    p.click("1", Qt::Unchecked);
    QCOMPARE(p.checkedRows(), QString());
    QCOMPARE(statesOf(*p.page.getSeriesData()), QString("1:-1 2:-1 3:-1 4:0"));
}

void TstUListPage::hideInstalled()
{
    QTemporaryDir dir;
    const QString iniPath = dir.filePath("settings.ini");
    {
        // The inner scope matters: the destructor of QSettings writes the value to the file before
        // it is opened again below.
        QSettings settings(iniPath, QSettings::IniFormat);
        settings.setValue("hide_installed", true);
    }

    Page all(true);
    QVERIFY(all.install("1 2 3"));
    QCOMPARE(all.setup("1 2 3"), 0);
    QCOMPARE(all.rows(), QString("3 2 1"));
    QCOMPARE(all.pane(), hintAll);
    QCOMPARE(all.summary(), QString("<i>Your TESK setup is up to date</i>"));
    QSettings settings(iniPath, QSettings::IniFormat);
    // Settings are read after setup(), so a stored choice must take effect at once on a table that
    // is already filled.
    all.page.readSettings(&settings);
    QVERIFY(all.page.hideCheckBox->isChecked());
    QCOMPARE(all.page.table->rowCount(), 0);
    QCOMPARE(all.page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(all.pane(), hintNone);

    Page some(true);
    QVERIFY(some.install("1 2 3"));
    QCOMPARE(some.setup("1 2 3 4 5"), 0);
    some.click("4", Qt::Checked);
    some.page.readSettings(&settings);
    QCOMPARE(some.rows(), QString("5 4"));
    QCOMPARE(some.checkedRows(), QString("4"));
    QCOMPARE(some.pane(), hintSome);
    // Hiding rows only changes the view; the choice made for 4 before hiding is still pending.
    QCOMPARE(some.page.getPendingChanges(), 1);

    // Unticking an installed row and showing everything again keeps the choice.
    some.page.hideCheckBox->setChecked(false);
    // Showing everything again refills the table from the series, so the ticks reappear, including
    // those of the rows that were hidden.
    QCOMPARE(some.rows(), QString("5 4 3 2 1"));
    QCOMPARE(some.checkedRows(), QString("4 3 2 1"));

    QSettings out(dir.filePath("out.ini"), QSettings::IniFormat);
    some.page.writeSettings(&out);
    QCOMPARE(out.value("hide_installed").toBool(), false);
    some.page.hideCheckBox->setChecked(true);
    some.page.writeSettings(&out);
    QCOMPARE(out.value("hide_installed").toBool(), true);
}

void TstUListPage::paneTexts()
{
    Page none(true);
    QCOMPARE(none.setup(""), 0);
    QCOMPARE(none.page.table->rowCount(), 0);
    QCOMPARE(none.pane(), QString("<br><b>No updates</b> nothing to do.<br><br>"));
    QCOMPARE(none.page.showNextButton(), int(BTN_HIDDEN));

    Page p(true);
    QCOMPARE(p.setup("1 2"), 0);
    QCOMPARE(p.pane(), hintAll);
    // Any cell of a row shows that row's update.
    p.page.table->setCurrentCell(p.rowOf("1"), 3);
    QCOMPARE(p.pane(), qtx::getHTMLString("{b}Update 1{/b}"));
    p.page.table->clearSelection();
    QCOMPARE(p.pane(), hintAll);
}

void TstUListPage::selectAll()
{
    Page framed(true);
    QVERIFY(framed.install("1"));
    QCOMPARE(framed.setup("1 2 3"), 0);
    // Returns the number of new updates chosen, here 2 and 3. The table must follow the states
    // when there is one.
    QCOMPARE(framed.page.selectAll(), 2);
    QCOMPARE(framed.checkedRows(), QString("3 2 1"));
    QCOMPARE(statesOf(*framed.page.getSeriesData()), QString("1:0 2:1 3:1"));

    Page bare(false, MODE_AUTO);
    QVERIFY(bare.install("1"));
    QCOMPARE(bare.setup("1 2 3", true), 0);
    QCOMPARE(bare.page.selectAll(), 2);
    QCOMPARE(statesOf(*bare.page.getSeriesData()), QString("1:0 2:1 3:1"));

    Page nothing(false, MODE_AUTO);
    QVERIFY(nothing.install("1 2"));
    QCOMPARE(nothing.setup("1 2", true), 0);
    // With everything installed there is nothing to choose, and dataMissing() then reports false.
    QCOMPARE(nothing.page.selectAll(), 0);
    QCOMPARE(statesOf(*nothing.page.getSeriesData()), QString("1:0 2:0"));
    QVERIFY(!nothing.page.dataMissing());
}

// A row with an empty removed column chooses all new updates instead. states and restoreStates are
// expected after dataMissing() has run; downloads lists only the entries to be fetched.
void TstUListPage::regimeOfTheWholeSeries_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QString>("removed"); // unticked on the list; else every new update is chosen
    QTest::addColumn<int>("nofNew");
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("restoreStates");
    // The same installed series counts as new in the "switch" rows of offerAndCounts(). There the
    // server has restore data for every update; here 4 lacks it, so the differing checksums are no
    // reason to install again.
    QTest::newRow("the update without restore data held back")
        << "1xn 2xn 3xn" << false << "" << 0 << "1:0 2:0 3:0" << "" << "1:0 2:0 3:0";
    QTest::newRow("-expert") << "1xn 2xn 3xn" << true << "" << 1 << "1:0 2:0 3:0 4:1" << "4.pck"
                             << "1:0 2:0 3:0";
    // A new update that has restore data is offered, the newest, held back,
    // has none: the regime is still that of the whole series.
    QTest::newRow("a new update with restore data")
        << "1xn 2xn" << false << "" << 1 << "1:0 2:0 3:1" << "3.pck" << "1:0 2:0";
    // Removed with the restore bundle kept for it, nothing fetched.
    QTest::newRow("a new update with restore data, an installed one removed")
        << "1xn 2xn" << false << "2" << 1 << "1:0 2:-1 3:0" << "" << "1:0 2:-1";
}

// Installed with restore bundles made on the spot (their records describe
// those bundles, not the updates), the series then ships restore data for
// every update but 4, which is on hold. The regime is that of the whole
// series, whether the offer holds 4 back or not: the installed updates
// count as installed, none is fetched or applied again, the join takes the
// choices into the restore series as the regime does, and an installed
// update is removed with its kept restore bundle.
void TstUListPage::regimeOfTheWholeSeries()
{
    QFETCH(QString, installed);
    QFETCH(bool, expert);
    QFETCH(QString, removed);
    QFETCH(int, nofNew);
    QFETCH(QString, states);
    QFETCH(QString, downloads);
    QFETCH(QString, restoreStates);
    Page p(false, MODE_AUTO);
    QVERIFY(p.install(installed));
    p.page.expert = expert;
    // Update 4 is on hold and has no restore data. It is offered only in expert mode, yet it
    // decides the regime in every row.
    QCOMPARE(p.setup("1 2 3 4hn", true), 0);
    QVERIFY(p.page.localRestore());
    QCOMPARE(p.page.getNofNewUpdates(), nofNew);
    QCOMPARE(p.page.getTotalNofUpdates(), expert ? 4 : 3);
    // There is no table on this page, so a removal is entered directly in the series instead of by
    // a click.
    if (removed.isEmpty())
        QCOMPARE(p.page.selectAll(), nofNew);
    else
        p.page.getSeriesData()->findUpdate(removed)->state = ITEM_REMOVE_LOCAL;
    // One entry per offered update; only those to install are fetched.
    QVERIFY(p.page.dataMissing());
    QCOMPARE(statesOf(*p.page.getSeriesData()), states);
    // In this regime the installed updates have entries as well, so a true result from
    // dataMissing() does not mean that something is to be fetched: the first row expects no
    // downloads at all.
    QCOMPARE(p.page.getDnloadData()->n_updates(), p.page.getSeriesData()->n_updates());
    QStringList fetched;
    for (const CUpdateItem *entry : p.page.getDnloadData()->items)
        if (entry->state > 0)
            fetched << entry->id;
    QCOMPARE(fetched.join(' '), downloads);
    QCOMPARE(statesOf(*p.page.getRestoreData()), restoreStates);
}

void TstUListPage::dataMissing()
{
    Page p(false, MODE_AUTO);
    // The installed 2 differs from the server's, so its old form has to be removed before the new
    // one is installed.
    QVERIFY(p.install("1 2x"));
    // 2's kept restore bundle is the one its record describes.
    QVERIFY(writeFile(p.restoreDir + "2.rst", "kept"));
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(p.restoreDir + "restores.xml", false), QString());
    // Checksum and size must match the bundle just written, "kept" being 4 bytes. The file is
    // written back before setup() because the page reads it there.
    restores.findUpdate("2")->rchecksum = md5Of("kept");
    restores.findUpdate("2")->rsize = 4;
    QCOMPARE(restores.writeUpdates(p.restoreDir + "restores.xml"), QString());
    QCOMPARE(p.setup("1 2 3", true), 0);
    p.page.selectAll();
    // The second pass shows that the call can be repeated: the lists are built afresh and neither
    // entries nor removals pile up.
    for (int pass = 0; pass < 2; ++pass) {
        QVERIFY(p.page.dataMissing());
        QCOMPARE(idsOf(*p.page.getDnloadData()), QString("2.pck 3.pck"));
        // 2 appears on both sides: its old form is marked for removal here, and its new form is in
        // the download list as 2.pck.
        QCOMPARE(statesOf(*p.page.getRestoreData()), QString("1:0 2:-1"));
    }
    // The rebuilt 2 is not installed in the form offered: 2 and 3 are new.
    QCOMPARE(p.page.getNofNewUpdates(), 2);

    // A set-aside update that cannot be removed stops everything, with a box.
    Page q(true);
    // Only the record of 2 is written, without a restore bundle, so its old form cannot be
    // removed.
    QVERIFY(q.install("1 2xn"));
    QCOMPARE(q.setup("1 2 3"), 0);
    q.click("3", Qt::Checked);
    watchBoxes();
    QVERIFY(!q.page.dataMissing());
    QCOMPARE(boxes, QStringList{"Cannot remove update"});
    QCOMPARE(q.page.getDnloadData()->n_updates(), 0);
    // The failed call also withdraws the user's choice: 2 and 3, ticked by the click, are back at
    // 0.
    QCOMPARE(statesOf(*q.page.getSeriesData()), QString("1:0 2:0 3:0"));
}

void TstUListPage::tableWidthFixed()
{
    Page p(true);
    QVERIFY(p.install("1"));
    QCOMPARE(p.setup("1 2"), 0);
    // Equal minimum and maximum widths are what fixes the table's width.
    const int width = p.page.table->minimumWidth();
    QVERIFY(width > 0);
    QCOMPARE(p.page.table->maximumWidth(), width);
    // Room for the stretching last column's header and cells too.
    const QFontMetrics metrics(p.page.table->font());
    // The last column stretches, so its current width says nothing about what it needs. The larger
    // of its header and its widest cell is used instead, and the real widths of the other three
    // columns are added.
    int needed = p.page.table->horizontalHeader()->sectionSizeHint(3);
    for (int row = 0; row < p.page.table->rowCount(); ++row)
        needed = std::max(needed, metrics.horizontalAdvance(p.page.table->item(row, 3)->text()));
    for (int column = 0; column < 3; ++column)
        needed += p.page.table->columnWidth(column);
    QVERIFY2(width >= needed, qPrintable(QString("%1 < %2").arg(width).arg(needed)));
    // Changes the id in the series behind the table's back. Toggling the hide box then refills the
    // table from the series, leaving only this new update, and the long id must not widen the
    // table.
    p.page.getSeriesData()->items.last()->id = "a-much-longer-update-identifier";
    p.page.hideCheckBox->setChecked(true);
    QCOMPARE(p.rows(), QString("a-much-longer-update-identifier"));
    QCOMPARE(p.page.table->minimumWidth(), width);
    QCOMPARE(p.page.table->maximumWidth(), width);
}

// Provides the main function with an application object, which the widgets need. The class is
// declared in a source file, so the moc output is included after it.
QTEST_MAIN(TstUListPage)
#include "tst_ulistpage.moc"
