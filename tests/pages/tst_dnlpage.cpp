/*
 * Drives the setup program's download page through whole runs against real servers on this
 * machine, and checks the files left behind, the rows, the status line, the buttons and the
 * message boxes. A test lists what is to be fetched as components with chunks or as update items,
 * puts the matching files on an nginx or a scripted test server, hands the page a server address
 * and a folder, and starts it with a DownloadManager. The page works through its list one file at
 * a time and ends with downloadHasFinished, which the tests wait for; a stopped run sends no such
 * signal. The fixture renews its folders, frames and box records for each test function and data
 * row. Console runs use the same page without a frame and compare what it prints.
 */
#include "envskip.h"
#include "nginxserver.h"
#include "qtx_dnlmanager.h"
#include "qtx_messagehandler.h"
#include "setup_compdata.h"
#include "setup_dnlpage.h"
#include "setup_shared.h"
#include "setup_window.h"
#include "smallfs.h"
#include "stdoutcapture.h"
#include "testfiles.h"
#include "testchild.h"
#include "testhttpserver.h"
#include "update_data.h"
#include "update_item.h"

#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using qtx::DownloadData;
using qtx::DownloadManager;

namespace {

// The factor 31 is odd, so 256 neighbouring bytes take 256 different values, and two seeds that
// differ by less than 256 give bodies that differ at each position. With seed 1 the body starts 1,
// 32, 63. A chunk fetched under the wrong name, cut or shifted therefore does not compare equal by
// chance.
QByteArray makeBody(int size, char seed)
{
    // The bytes are left unset here because the loop writes each of them.
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char((i * 31 + seed) & 0xff);
    return body;
}

// A box the page showed: its identifier and its texts.
struct Box
{
    // The identifier tells the kinds of box apart independently of their wording, for instance
    // "Write Error" from a network problem.
    QString id;
    QString text;
    // Some messages are put here instead of in the main text, as the write error and the one about
    // a folder in use are.
    QString informative;
};

// Counts the requests the manager issues, whoever listens to its records.
struct StartCounter
{
    // The connection has no context object, so it lasts as long as the manager does. The counter
    // must stay alive, and at the same address, while the manager can still emit, since the lambda
    // holds its this pointer.
    explicit StartCounter(DownloadManager *manager)
    {
        QObject::connect(manager, &DownloadManager::progress, [this](const DownloadData &d) {
            if (d.status == DownloadData::DNL_STARTED)
                urls << d.url;
        });
    }
    // The addresses in the order they were issued. A file that is taken from the folder without a
    // transfer adds nothing, which is how the tests tell a kept copy from one fetched again.
    QStringList urls;
};

// The size is what the listing claims, which may differ on purpose from what the server sends. It
// is 64 bits wide, as some tests announce several GB. The item is returned so that a test can look
// at the row and the bar the page gives it.
CUpdateItem *addItem(CUpdateData &data, const QString &id, qint64 size, int state = ITEM_INSTALL)
{
    auto *item = new CUpdateItem;
    item->id = id;
    item->state = state;
    item->size = size;
    data.items << item;
    return item;
}

} // namespace

// The test framework runs the private slots: those ending in _data fill the table of the slot they
// are named after, and that slot then runs once per row. Helpers stand in the plain private
// section, so they are not taken for tests. A QVERIFY that fails inside a helper or a lambda
// leaves only that helper or lambda, not the test around it.
class TstDnlPage : public QObject
{
    Q_OBJECT

private slots:
    // Called by the framework before each test function, and before each row of one with data.
    void init();
    // Called after each test function or row, also when a check has failed and the function
    // returned early. What must be put back in any case belongs here.
    void cleanup();

    void setupRunFetchesVerifiesAndSkips();
    void corruptChunkFailsAndIsFetchedAgain();
    void connectionFailure_data();
    void connectionFailure();
    void droppedTransferLeavesNoPartialFile();
    void chunkEndedEarly_data();
    void chunkEndedEarly();
    void unreadableListedSize_data();
    void unreadableListedSize();
    void moreThanAnnounced_data();
    void moreThanAnnounced();
    void announcedAbove2GiB_data();
    void announcedAbove2GiB();
    void progressAbove2GiB();
    void listEnablesBackAndCancel_data();
    void listEnablesBackAndCancel();
    void writeError_data();
    void writeError();
    void addressNamedChunk();
    void updateBundlesAndSizeTolerance();
    void unreadableBundleFetchedAgain();
    void updateConsoleOutput();
    void stopMidTransfer();
    void stopDropsPendingStepAndUrl();
    void statusLineOncePerSecond();
    void emptyListAndAutoForward_data();
    void emptyListAndAutoForward();
    void readTitle();
    void besideProgramHeldByOneWizard();
    void folderAndFileModes_data();
    void folderAndFileModes();

private:
    void makePage(CSetupDnlPage &page, const QUrl &server, const QString &tmpDir);
    bool run(CSetupDnlPage &page, DownloadManager &manager);
    CCompData *component(const QString &name);
    void addChunk(CCompData *c, const QString &name, const QByteArray &body, bool withMd5);
    // Valid only once the page has built its list with a frame, since the row does not exist
    // before. Column 0 holds the name, 1 the size and 2 the state, with the progress bar lying
    // over column 2 while one is shown.
    static QString rowText(CCompData *c, int column) { return c->dnlItem->text(column); }

    // The pages get a pointer to this field, not its value, so a change made after a page was
    // constructed reaches that page too.
    int mode = MODE_SETUP;
    // Stands in for the window's status line. The page writes to it during a run, so it is passed
    // to startDownload and outlives the pages, which are locals of the tests.
    QLabel status;
    // The message boxes shown since init or the last clear, in order, as the observer saw them.
    QList<Box> boxes;
    // Components made by component(). The pages and the tests hold plain pointers to them, so they
    // are deleted in cleanup, after the test's page is gone.
    QList<CCompData *> owned;
    // Holds the page frames of a test function, as the window's page stack
    // does; they go after the components whose rows they show.
    std::unique_ptr<QWidget> frames;
    // The folder the servers offer. A test may change, damage or remove files here between two
    // runs of the page.
    std::unique_ptr<QTemporaryDir> root;
    QString serverFile(const QString &name) const { return root->filePath(name); }
};

void TstDnlPage::init()
{
    // A test that ran in console mode leaves MODE_AUTO behind, so the mode is set anew each time.
    mode = MODE_SETUP;
    status.clear();
    boxes.clear();
    frames = std::make_unique<QWidget>();
    // Assigning a new folder object destroys the previous one, which removes the files of the test
    // before.
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // Boxes are answered automatically, so no test waits for a user. The observer still sees each
    // box and notes its texts.
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Accept);
    // Widgets that are not message boxes are passed over. The lambda stores into the fixture, and
    // cleanup removes it again.
    qtx::MessageHandler::instance().setObserver([this](const QString &id, QWidget *widget) {
        if (auto *box = qobject_cast<QMessageBox *>(widget))
            boxes << Box{id, box->text(), box->informativeText()};
    });
}

void TstDnlPage::cleanup()
{
    // Undone before the components and frames go, so that nothing is recorded or answered
    // automatically on behalf of a finished test.
    qtx::MessageHandler::instance().setObserver(nullptr);
    qtx::MessageHandler::instance().clearAutomaticAnswers();
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
    qDeleteAll(owned);
    owned.clear();
    frames.reset();
}

// Prepares a page for a run in a window. The task shows Next, Back and Cancel, so that a button
// found hidden was hidden by the page's state and not by the task. Console tests skip this helper
// and set only the server and the folder.
void TstDnlPage::makePage(CSetupDnlPage &page, const QUrl &server, const QString &tmpDir)
{
    page.makePageFrame(frames.get());
    page.setupPage();
    QDomDocument doc;
    doc.setContent(QString("<page><title>Downloads</title><next>1</next><back>1</back>"
                           "<cancel>1</cancel></page>"));
    QVERIFY(page.readSetupTask(doc.documentElement()));
    page.setServer(server);
    page.setTmpDirectory(tmpDir);
}

// Returns true if the page reports its end once within 20 seconds, whether the download succeeded
// or not; success() tells that apart. The spy's wait() counts only signals that arrive after it
// was called, so a run that ended inside startDownload would count as failed too. The end has to
// come through the event loop.
bool TstDnlPage::run(CSetupDnlPage &page, DownloadManager &manager)
{
    // Connected before the start, so that no signal can be missed.
    QSignalSpy finished(&page, &CSetupDnlPage::downloadHasFinished);
    page.startDownload(&status, &manager);
    return finished.wait(20000) && finished.size() == 1;
}

// Makes a selected component with a single, empty package. The reference is the name in lower
// case, so "Docs" can be named in another package's refs as "docs".
CCompData *TstDnlPage::component(const QString &name)
{
    auto *c = new CCompData;
    c->name = name;
    c->ref = name.toLower();
    c->select = 1;
    auto *p = new CPackage;
    p->namePattern = c->ref;
    c->packageList << p;
    c->mainPackage = p;
    owned << c;
    return c;
}

// Lists a chunk under the component's main package and puts its body on the server. Size and MD5
// are taken from the body given here, so a test that wants a damaged file overwrites the server's
// copy afterwards.
void TstDnlPage::addChunk(CCompData *c, const QString &name, const QByteArray &body, bool withMd5)
{
    auto *chunk = new CDataChunk;
    chunk->name = name;
    chunk->size = body.size();
    if (withMd5)
        chunk->md5 = md5Of(body).toLower(); // the listing may write it in lower case
    c->mainPackage->chunks << chunk;
    // The package total is kept equal to the sum of its chunk sizes, because the page's totals and
    // the component's bar are worked out from it.
    c->mainPackage->total += chunk->size;
    if (!name.startsWith("http", Qt::CaseInsensitive))
        QVERIFY(writeFile(serverFile(name), body));
}

// Runs a mixed selection twice: first into an empty folder, then over the complete files of the
// first run.
void TstDnlPage::setupRunFetchesVerifiesAndSkips()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    // Declared before the server, hence destroyed after it, so the folder handed to the server
    // lasts as long as the server object does.
    QTemporaryDir work, tmp;
    CCompData *a = component("Alpha");
    addChunk(a, "alpha.tgz_00", makeBody(700000, 1), true);
    addChunk(a, "alpha.tgz_01", makeBody(300001, 2), true);
    CCompData *b = component("Beta");
    addChunk(b, "beta.tgz_00", makeBody(5000, 3), false);
    CCompData *docs = component("Docs");
    // A phony package is not fetched by itself. Its row names the component that refers to it, and
    // the row is completed with the rest of the run.
    docs->mainPackage->phony = true;
    addChunk(docs, "docs.tgz_00", makeBody(999, 4), true);
    a->mainPackage->refs << "docs";
    CCompData *present = component("Present");
    // Neither this component nor the unselected one may enter the page's list.
    present->present = true;
    CCompData *unselected = component("Unselected");
    unselected->select = 0;

    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setComponents({a, b, docs, present, unselected});

    QCOMPARE(page.components, QList<CCompData *>({a, b, docs}));
    // The phony component's 999 bytes count in the total although it is not fetched: 1,006,000
    // bytes in all.
    QCOMPARE(page.grandTotal, qint64(700000 + 300001 + 5000 + 999));
    QCOMPARE(page.dnlTree->headerItem()->text(0), QString("Component"));
    QCOMPARE(rowText(docs, 1), QString("  "));
    QCOMPARE(rowText(docs, 2), QString("Included in Alpha"));
    // A component without a transfer of its own has no bar; its state column carries the text
    // about Alpha instead.
    QVERIFY(!docs->progressBar);
    QVERIFY(a->progressBar && b->progressBar);
    QVERIFY(!page.success());

    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    // Two chunks of Alpha and one of Beta; Docs causes no request.
    QCOMPARE(starts.urls.size(), 3);
    for (const QString &name : {"alpha.tgz_00", "alpha.tgz_01", "beta.tgz_00"})
        QCOMPARE(readFile(tmp.filePath(name)), readFile(serverFile(name)));
    QVERIFY(!QFile::exists(tmp.filePath("docs.tgz_00")));
    for (CCompData *c : {a, b, docs}) {
        QCOMPARE(rowText(c, 2), QString("Completed"));
        // The bar has to be taken out of the row, or it would cover the text "Completed".
        QVERIFY(!page.dnlTree->itemWidget(c->dnlItem, 2));
    }
    QCOMPARE(status.text(), QString(" Download finished successfully"));
    QCOMPARE(page.showNextButton(), int(BTN_ENABLED));
    QCOMPARE(page.showStopDnlButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    QVERIFY(boxes.isEmpty());

    // Everything is there and intact: nothing is fetched, every bar runs full.
    page.setComponents({a, b, docs});
    // Read after setComponents, which builds the rows anew; a pointer taken before would belong to
    // the old list.
    QProgressBar *bar = a->progressBar;
    QList<int> values;
    connect(bar, &QProgressBar::valueChanged, [&](int v) {
        // The reset to 0 is no progress and is left out of the comparison.
        if (v > 0)
            values << v;
    });
    QVERIFY(run(page, manager));
    // Still the three requests of the first run. Beta has no MD5, so its copy is accepted on its
    // size alone.
    QCOMPARE(starts.urls.size(), 3);
    QVERIFY(page.success());
    // The bar counts thousandths and cuts off the rest: 700000 * 1000 / 1000001 is 699.99, shown
    // as 699. The second chunk completes the component and brings 1000. Kept chunks thus move the
    // bar one by one, as fetched ones would.
    QCOMPARE(values, QList<int>({699, 1000})); // 700000 of 1000001 bytes
    for (CCompData *c : {a, b, docs})
        QCOMPARE(rowText(c, 2), QString("Completed"));
}

// Follows a chunk whose content is wrong but whose size is right, first in a window, then after
// the server has the good file again, and last on the console.
void TstDnlPage::corruptChunkFailsAndIsFetchedAgain()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    QTemporaryDir work, tmp;
    CCompData *a = component("Alpha");
    const QByteArray good = makeBody(200000, 7);
    addChunk(a, "alpha.tgz_00", good, true);
    QByteArray bad = good;
    // One flipped bit leaves the size as listed, so only the MD5 can tell the two bodies apart.
    // The listing keeps the MD5 of the good body.
    bad[100] = char(bad[100] ^ 1);
    QVERIFY(writeFile(serverFile("alpha.tgz_00"), bad));

    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url(""), tmp.path());
    page.setComponents({a});

    // The page has finished before the box appears.
    QSignalSpy finished(&page, &CSetupDnlPage::downloadHasFinished);
    // Starts at -1 so that a run without a box differs from one whose box came before the signal,
    // which would give 0.
    int finishedBeforeBox = -1;
    // Replaces the observer from init for this test, since the order of box and signal can only be
    // seen at the moment the box appears.
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        finishedBeforeBox = finished.size();
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << Box{id, box->text(), box->informativeText()};
    });
    QVERIFY(run(page, manager));
    QVERIFY(!page.success());
    QCOMPARE(finishedBeforeBox, 1);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].id, QString("Download error"));
    QCOMPARE(boxes[0].text, QString("Download data corrupt (MD5 sum mismatch)<p>Please go back or "
                                    "cancel and repeat installation"));
    QCOMPARE(status.text(), QString("<font color=\"red\">Download data is corrupt (MD5 sum mismatch); "
                                    "go back/cancel and retry</font>"));
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    QCOMPARE(page.showCancelButton(), int(BTN_ENABLED));
    // The damaged copy stays in the folder, so the next run has to check it again and not trust
    // its name and size.
    QCOMPARE(readFile(tmp.filePath("alpha.tgz_00")), bad);

    // The server is mended: the damaged copy is refused and fetched again.
    QVERIFY(writeFile(serverFile("alpha.tgz_00"), good));
    page.setComponents({a});
    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    // One request for each of the two runs: the kept copy was refused, and the new one accepted.
    QCOMPARE(starts.urls.size(), 2);
    QCOMPARE(readFile(tmp.filePath("alpha.tgz_00")), good);

    // Without a window the console gets the texts.
    mode = MODE_AUTO;
    // The server's file is damaged again and the intact local copy removed; otherwise the console
    // run would find a good chunk and have nothing to fetch.
    QVERIFY(writeFile(serverFile("alpha.tgz_00"), bad));
    QVERIFY(QFile::remove(tmp.filePath("alpha.tgz_00")));
    // A page without a frame or a task; in MODE_AUTO the server, the folder and the list are
    // enough for a run.
    CSetupDnlPage console(&mode, nullptr);
    console.setServer(server.url("/"));
    console.setTmpDirectory(tmp.path());
    console.setComponents({a});
    const QByteArray out = captureStdout([&] { QVERIFY(run(console, manager)); });
    // All 50 marks are printed because the transfer itself was complete; the MD5 is found wrong
    // only after it. The status text follows on the same line, then the text that would otherwise
    // stand in the box.
    QCOMPARE(out, QByteArray(50, '|') + QByteArray(" ... Download data is corrupt (MD5 sum mismatch); go back/cancel and retry\n"
                             " +++ Download error: download data corrupt (MD5 sum mismatch).\n"
                             "Please repeat installation"));
}

void TstDnlPage::connectionFailure_data()
{
    QTest::addColumn<bool>("missing");
    QTest::newRow("404") << true;
    QTest::newRow("server stopped") << false;
}

// In both rows the run ends with one connection error box, whether the server answers 404 or no
// longer answers at all.
void TstDnlPage::connectionFailure()
{
    QFETCH(bool, missing);
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    QTemporaryDir work, tmp;
    CCompData *a = component("Alpha");
    addChunk(a, "alpha.tgz_00", makeBody(1000, 1), true);
    // The second chunk is the one that goes missing, so the first has already been fetched when
    // the 404 arrives.
    addChunk(a, "alpha.tgz_01", makeBody(1000, 2), true);
    if (missing)
        QVERIFY(QFile::remove(serverFile("alpha.tgz_01")));

    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    // Taken while the server still runs. After stop() the same address has nobody listening behind
    // it.
    const QUrl base = server.url("/");
    if (!missing)
        server.stop();
    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, base, tmp.path());
    page.setComponents({a});
    QVERIFY(run(page, manager));

    QVERIFY(!page.success());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].id, QString(qtx::ConnectionErrorBox));
    QVERIFY2(boxes[0].text.startsWith("Setup has encountered a network problem:"),
             qPrintable(boxes[0].text));
    QCOMPARE(status.text(), QString(" Unsuccessful download"));
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    QCOMPARE(page.showStartDnlButton(), int(BTN_HIDDEN));
    // Not even a 404 page is left behind under the chunk's name.
    QVERIFY(!QFile::exists(tmp.filePath("alpha.tgz_01")));
    // With a 404 for the second chunk, the first is complete and stays for a later attempt. With
    // the server stopped, not even the first arrived. Both cases equal the value of the column.
    QCOMPARE(QFile::exists(tmp.filePath("alpha.tgz_00")), missing);
}

void TstDnlPage::droppedTransferLeavesNoPartialFile()
{
    // A bundle cut off 2 bytes short would pass the size test next time.
    const QByteArray body = makeBody(100000, 5);
    TestHttpServer server;
    // 99,998 of the 100,000 bytes are sent before the connection breaks. Unlike the early end in
    // chunkEndedEarly, this one has to reach the page as a network error.
    server.addDrop("/u1.pck", body, body.size() - 2);
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    CUpdateItem *item = addItem(data, "u1.pck", body.size());

    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    QVERIFY(run(page, manager));
    QVERIFY(!page.success());
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].text.startsWith("Update has encountered a network problem:"));
    // A file left here would be within 3 bytes of the listed size and would be taken as a finished
    // bundle by the next run.
    QVERIFY(!QFile::exists(tmp.filePath("u1.pck")));
}

// The rows at 252 and 253 bytes stand on either side of the limit: 4 bytes short of 256 fails, 3
// short passes. With an MD5 the tolerance does not count, so 254 bytes are refused although their
// size alone would do.
void TstDnlPage::chunkEndedEarly_data()
{
    QTest::addColumn<bool>("withMd5");
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("console");
    // Of 256 bytes listed. Without an MD5, up to 3 bytes off counts as the
    // same file, as for a kept copy.
    QTest::newRow("no MD5, 120 sent") << false << 120 << false << false;
    QTest::newRow("no MD5, 4 short") << false << 252 << false << false;
    QTest::newRow("no MD5, 3 short") << false << 253 << true << false;
    QTest::newRow("no MD5, 2 short") << false << 254 << true << false;
    QTest::newRow("no MD5, whole") << false << 256 << true << false;
    QTest::newRow("no MD5, 120 sent, console") << false << 120 << false << true;
    QTest::newRow("MD5, 120 sent") << true << 120 << false << false;
    QTest::newRow("MD5, 2 short") << true << 254 << false << false;
    QTest::newRow("MD5, whole") << true << 256 << true << false;
}

// A server that closes the connection early without having given a length:
// the transfer itself ends without an error.
void TstDnlPage::chunkEndedEarly()
{
    QFETCH(bool, withMd5);
    QFETCH(int, sent);
    QFETCH(bool, accepted);
    QFETCH(bool, console);
    const QByteArray body = makeBody(256, 3);
    CCompData *a = component("Alpha");
    addChunk(a, "alpha.tgz_00", body, withMd5);
    addChunk(a, "alpha.tgz_01", makeBody(100, 4), withMd5);
    TestHttpServer server;
    // Only the first chunk is cut. The second is offered whole, so a request for it shows whether
    // the page went on after the failure.
    server.addCut("/alpha.tgz_00", body, sent);
    server.addData("/alpha.tgz_01", makeBody(100, 4));
    QVERIFY(server.start());
    QTemporaryDir tmp;

    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    if (console) {
        // Set after the page was constructed, which is early enough because the page reads the
        // mode through its pointer. It has to be in place before the list is built.
        mode = MODE_AUTO;
        page.setServer(server.url("/"));
        page.setTmpDirectory(tmp.path());
    } else {
        makePage(page, server.url("/"), tmp.path());
    }
    page.setComponents({a});
    // Also wrapped around the window rows, where the captured text goes unused, so that one call
    // serves both kinds of run.
    const QString out = QString::fromLatin1(captureStdout([&] { QVERIFY(run(page, manager)); }));

    const QString local = tmp.filePath("alpha.tgz_00");
    if (accepted) {
        QVERIFY(page.success());
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0).text));
        QCOMPARE(starts.urls.size(), 2);
        // The short copy is kept as it came; the missing bytes are not filled up.
        QCOMPARE(readFile(local), body.left(sent));
        // Kept, and not fetched again.
        page.setComponents({a});
        QVERIFY(run(page, manager));
        QVERIFY(page.success());
        QCOMPARE(starts.urls.size(), 2);
        // The rest deals with the refused rows.
        return;
    }

    QVERIFY(!page.success());
    QCOMPARE(starts.urls.size(), 1); // the next chunk is not fetched
    QVERIFY(!QFile::exists(tmp.filePath("alpha.tgz_01")));
    if (withMd5) {
        // As before: the MD5 tells, and the copy that fails it stays.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].id, QString("Download error"));
        QCOMPARE(readFile(local), body.left(sent));
    } else {
        // For the row with 120 bytes this reads "ended after 120 bytes, but the server lists 256
        // bytes for it". The page has to supply the cause itself, since the transfer reported no
        // error.
        const QString cause = QString("The transfer of alpha.tgz_00 ended after %1 bytes, but the "
                                      "server lists 256 bytes for it")
                                  .arg(sent);
        if (console) {
            QVERIFY(boxes.isEmpty());
            QVERIFY2(out.contains(" +++ Connection error: Setup has encountered a network problem:<h3><i>"
                                  + cause + " </i></h3>"),
                     qPrintable(out));
            QVERIFY2(out.endsWith(" ... Unsuccessful download\n"), qPrintable(out));
        } else {
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].id, QString(qtx::ConnectionErrorBox));
            QVERIFY2(boxes[0].text.startsWith("Setup has encountered a network problem:<h3><i>" + cause + " </i></h3>"),
                     qPrintable(boxes[0].text));
            QCOMPARE(status.text(), QString(" Unsuccessful download"));
            QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
            QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
            QCOMPARE(page.showCancelButton(), int(BTN_ENABLED));
            // The row shows neither "Completed" nor a remainder of the failed attempt.
            QCOMPARE(rowText(a, 2), QString(" "));
        }
        // Without an MD5 nothing but the size speaks against the file, so it is removed. A copy
        // that failed its MD5 may stay, because the next run checks it again.
        QVERIFY(!QFile::exists(local));
    }

    // The next attempt, on a mended server, fetches the chunk again.
    server.addData("/alpha.tgz_00", body);
    boxes.clear();
    page.setComponents({a});
    captureStdout([&] { QVERIFY(run(page, manager)); });
    QVERIFY(page.success());
    QVERIFY(boxes.isEmpty());
    // One request from the failed run and two from this one. The entry at index 1 is the cut
    // chunk, fetched again before the next one.
    QCOMPARE(starts.urls.size(), 3);
    QCOMPARE(starts.urls[1], server.url("/alpha.tgz_00").toString());
    QCOMPARE(readFile(local), body);
    QCOMPARE(readFile(tmp.filePath("alpha.tgz_01")), makeBody(100, 4));
}

// A listed size that cannot be read (above 2147483647, or not a number)
// reads as 0, which tells nothing: the chunk, which has no MD5 either, is
// taken as it comes, never failed for its size.
void TstDnlPage::unreadableListedSize_data()
{
    QTest::addColumn<QString>("size");
    QTest::newRow("above 2147483647") << "3000000000";
    QTest::newRow("not a number") << "256x";
}

void TstDnlPage::unreadableListedSize()
{
    QFETCH(QString, size);
    const QByteArray body = makeBody(256, 5);
    CCompData *a = component("Alpha");
    // The chunk comes from a directory listing line here, not from addChunk, because the reading
    // of the size column is part of the test. 3000000000 is above the limit, and "256x" ends in a
    // letter.
    a->mainPackage->collectChunks({"-rw-rw-r-- 1 0 0 " + size + " Jan  1  2024 alpha.tgz_00"});
    QCOMPARE(a->mainPackage->chunks.size(), 1);
    QCOMPARE(a->mainPackage->chunks.first()->size, qint64(0));
    TestHttpServer server;
    server.addData("/alpha.tgz_00", body);
    QVERIFY(server.start());
    QTemporaryDir tmp;

    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setComponents({a});
    // 256 bytes arrive for a listed size of 0. That is far beyond the tolerance of 3 bytes, so the
    // run succeeds only if 0 is treated as unknown and not as a size to compare with.
    QVERIFY(run(page, manager));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0).text));
    QVERIFY(page.success());
    QCOMPARE(readFile(tmp.filePath("alpha.tgz_00")), body);
    // And again, as often as the user asks.
    page.setComponents({a});
    // Only the outcome is checked. Whether the second run fetches the chunk again or keeps the
    // copy is left open.
    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    QVERIFY(boxes.isEmpty());
}

void TstDnlPage::moreThanAnnounced_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("lengthInHead");
    QTest::newRow("setup chunk") << false << false;
    QTest::newRow("setup chunk, length in the head") << false << true;
    QTest::newRow("update bundle") << true << false;
    QTest::newRow("update bundle, length in the head") << true << true;
}

// A file announced at about 1 kB that the server makes 4 GiB of: the run
// fails as a download error, without the file and before the next one.
void TstDnlPage::moreThanAnnounced()
{
    QFETCH(bool, update);
    QFETCH(bool, lengthInHead);
    TestHttpServer server;
    // 4 shifted left by 30 is 4,294,967,296 bytes. With the length in the head the excess is known
    // before any data comes; without it the page can notice only while the bytes arrive.
    for (const char *name : {"/alpha.tgz_00", "/u1.pck"})
        server.addFlood(name, qint64(4) << 30, lengthInHead);
    server.addData("/alpha.tgz_01", makeBody(1000, 2));
    server.addData("/u2.pck", makeBody(1000, 2));
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CCompData *a = component("Alpha");
    // Built by hand, as addChunk would take the size from a body and write a server file. Here the
    // listed 1000 bytes and the flood have to disagree, and there is no MD5 to fall back on.
    for (const char *name : {"alpha.tgz_00", "alpha.tgz_01"}) {
        auto *chunk = new CDataChunk;
        chunk->name = name;
        chunk->size = 1000;
        a->mainPackage->chunks << chunk;
        a->mainPackage->total += 1000;
    }
    CUpdateData data;
    addItem(data, "u1.pck", 1000);
    addItem(data, "u2.pck", 1000);

    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    if (update)
        page.setUpdateData(&data);
    else
        page.setComponents({a});
    QVERIFY(run(page, manager));

    QVERIFY(!page.success());
    // The first request fails the run, so the second file, which is perfectly good, is not asked
    // for.
    QCOMPARE(starts.urls.size(), 1);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].id, QString(qtx::ConnectionErrorBox));
    const QString name = update ? "u1.pck" : "alpha.tgz_00";
    QVERIFY2(boxes[0].text.startsWith(QString(update ? "Update" : "Setup")
                                      + " has encountered a network problem:<h3><i>The server "),
             qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains("more than the 1000") && boxes[0].text.contains(name),
             qPrintable(boxes[0].text));
    QCOMPARE(status.text(), QString(" Unsuccessful download"));
    // Nothing may remain, neither the file under its own name nor one under a working name.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // 64 MiB leaves room for what the sockets buffer, yet is a small part of the 4 GiB. It shows
    // that the transfer was broken off and not merely thrown away at its end.
    QVERIFY(server.bytesSent("/" + name) < 64 * 1024 * 1024);
}

// 3,000,000,000 does not fit a signed 32-bit number, and 5,000,000,000 does not fit an unsigned
// one: cut to 32 bits it would be 705,032,704. In the refused rows the server offers one byte more
// than announced, which shows that the size is compared exactly.
void TstDnlPage::announcedAbove2GiB_data()
{
    QTest::addColumn<qint64>("served");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<bool>("refused");
    QTest::newRow("3,000,000,000 announced") << qint64(3'000'000'000) << qint64(3'000'000'000) << false;
    QTest::newRow("one byte less announced") << qint64(3'000'000'000) << qint64(2'999'999'999) << true;
    QTest::newRow("above 4 GiB announced") << qint64(5'000'000'000) << qint64(5'000'000'000) << false;
    QTest::newRow("above 4 GiB, one byte less") << qint64(5'000'000'000) << qint64(4'999'999'999)
                                               << true;
}

// The bundle's size reaches the manager in full: a server that offers no
// more than announced is let through, one that offers a byte more is
// refused at the head. A transfer let through is stopped once some
// megabytes are in; nobody needs gigabytes to see that it was not refused.
void TstDnlPage::announcedAbove2GiB()
{
    QFETCH(qint64, served);
    QFETCH(qint64, announced);
    QFETCH(bool, refused);
    TestHttpServer server;
    server.addFlood("/u1.pck", served, true);
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    CUpdateItem *item = addItem(data, "u1.pck", announced);

    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    // Checked before the start, so a size lost in the page is told apart from one lost on its way
    // to the manager.
    QCOMPARE(page.grandTotal, announced);
    QCOMPARE(item->dnlItem->text(1), getSizeString(announced));

    const qint64 enough = 4 * 1024 * 1024;
    // Stays 0 if the transfer is refused. It also serves as a latch, so that later records do not
    // stop the page a second time.
    qint64 arrived = 0;
    // The page is the context object, so the connection goes when the page does and the lambda
    // cannot call into a destroyed page.
    connect(&manager, &DownloadManager::progress, &page, [&](const DownloadData &d) {
        if (d.status == DownloadData::DNL_PROGRESS && d.bytesReceived >= enough && !arrived) {
            arrived = d.bytesReceived;
            page.stopDownload();
        }
    });
    QSignalSpy finished(&page, &CSetupDnlPage::downloadHasFinished);
    // run() would not do here: a stopped page sends no downloadHasFinished, so it would wait its
    // full 20 seconds and fail. The loop below ends on either outcome.
    page.startDownload(&status, &manager);
    QTRY_VERIFY_WITH_TIMEOUT(arrived || !finished.isEmpty(), 20000);

    QCOMPARE(starts.urls.size(), 1);
    QVERIFY(!page.success());
    if (refused) {
        // No data was let through in any amount worth stopping, since the head already gave the
        // length away.
        QCOMPARE(arrived, qint64(0));
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.contains("more than the " + QString::number(announced) + " announced"),
                 qPrintable(boxes[0].text));
        QCOMPARE(status.text(), QString(" Unsuccessful download"));
    } else {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0).text));
        // A stop is not an end of the run, and it brings no box either.
        QVERIFY(finished.isEmpty());
        QCOMPARE(status.text(), QString("Download interrupted."));
    }
    QVERIFY(!QFile::exists(tmp.filePath("u1.pck")));
    QVERIFY(server.bytesSent("/u1.pck") < 256 * 1024 * 1024);
}

// Bars and the status line work from totals beyond 32 bits: the bar stays
// within its range and the time left counts every byte still to come.
void TstDnlPage::progressAbove2GiB()
{
    TestHttpServer server;
    // The server must not send data of its own, because the records given to the page by hand
    // below are the ones under test.
    server.addSilent("/u1.pck");
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    CUpdateItem *item = addItem(data, "u1.pck", 3'000'000'000);
    addItem(data, "u2.pck", 2'000'000'000);
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    QCOMPARE(page.grandTotal, qint64(5'000'000'000));
    QCOMPARE(item->dnlItem->text(1), QString("3.0 GB"));
    page.startDownload(&status, &manager);
    // Waits for the request to be issued. By then the page has chosen the current bundle, and
    // itemTotal belongs to it.
    QTRY_COMPARE(starts.urls.size(), 1);
    // The bar is measured against the current bundle, the time left against the total of both.
    QCOMPARE(page.itemTotal, qint64(3'000'000'000));

    // Makes a record like the manager's. The speed is in bytes per second, here 104,857,600.
    auto record = [](qint64 received) {
        DownloadData d;
        d.status = DownloadData::DNL_PROGRESS;
        d.speed = 100.0 * 1024 * 1024;
        d.bytesReceived = received;
        d.bytesTotal = 3'000'000'000;
        return d;
    };
    // Thousandths of 3,000,000,000, cut and not rounded: 2,147,483,648 gives 715.8 and shows 715,
    // and one byte short of the end shows 999. Only the complete bundle reaches 1000. The product
    // with 1000 goes up to 3,000,000,000,000, far beyond 32 bits.
    const QList<QPair<qint64, int>> steps = {{1'500'000'000, 500},
                                             {2'147'483'648, 715},
                                             {2'999'999'999, 999},
                                             {3'000'000'000, 1000}};
    for (const auto &[received, value] : steps) {
        page.downloadProgress(record(received));
        QCOMPARE(item->progressBar->value(), value);
    }
    // Of the 5,000,000,000 bytes, 3,500,000,000 are left once 1,500,000,000
    // are in: 33 s at 100 MiB/s.
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    // The status line changes at most once per clock second, and the records above have used up
    // the current one. Without this wait the next record would move the bar but not the text.
    while (QDateTime::currentSecsSinceEpoch() == second)
        QTest::qWait(5);
    page.downloadProgress(record(1'500'000'000));
    // 3,500,000,000 / 104,857,600 is 33.4, cut to 33 seconds. The speed counts 1024 * 1024 bytes
    // as an MB, whereas the size column above shows 3,000,000,000 bytes as 3.0 GB in steps of
    // 1000.
    QCOMPARE(status.text(), QString("<font size=\"-1\">time remaining: 00:00:33 at 100.0 MB/s</font>"));
    page.stopDownload();
}

void TstDnlPage::listEnablesBackAndCancel_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("shownByTask");
    QTest::newRow("setup, task shows them") << false << true;
    QTest::newRow("setup, task hides them") << false << false;
    QTest::newRow("update, task shows them") << true << true;
    QTest::newRow("update, task hides them") << true << false;
}

// Building the list enables Back and Cancel; whether they show is the
// task's choice.
void TstDnlPage::listEnablesBackAndCancel()
{
    // The page is prepared by hand because makePage always shows Back and Cancel.
    QFETCH(bool, update);
    QFETCH(bool, shownByTask);
    QTemporaryDir tmp;
    CSetupDnlPage page(&mode, nullptr);
    page.makePageFrame(frames.get());
    page.setupPage();
    QDomDocument doc;
    doc.setContent(QString("<page><title>T</title><next>1</next>%1</page>")
                       .arg(shownByTask ? "<back>1</back><cancel>1</cancel>" : ""));
    QVERIFY(page.readSetupTask(doc.documentElement()));
    page.setTmpDirectory(tmp.path());
    // Both buttons are switched off first; otherwise their being enabled afterwards would prove
    // nothing about the list.
    page.enableBackButton(false);
    page.enableCancelButton(false);
    CCompData *a = component("Alpha");
    CUpdateData data;
    addItem(data, "u1.pck", 10);

    if (update)
        page.setUpdateData(&data);
    else
        page.setComponents({a});
    // A button counts as BTN_ENABLED only if it is both shown and enabled. One that the task hides
    // is reported as hidden whatever its other state.
    const int expected = shownByTask ? BTN_ENABLED : BTN_HIDDEN;
    QCOMPARE(page.showBackButton(), expected);
    QCOMPARE(page.showCancelButton(), expected);
    // There is nothing to go on to before a download, and nothing to stop.
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showStopDnlButton(), int(BTN_HIDDEN));
    // Hidden, yet enabled: shown later, they work.
    page.activateBackButton(true);
    page.activateCancelButton(true);
    QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    QCOMPARE(page.showCancelButton(), int(BTN_ENABLED));
}

// Two causes are covered: a folder that cannot exist fails when the file is opened, a full disk
// fails in the middle of writing.
void TstDnlPage::writeError_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<bool>("console");
    QTest::newRow("setup, no folder") << false << false << false;
    QTest::newRow("update, no folder") << true << false << false;
    QTest::newRow("update, full disk") << true << true << false;
    QTest::newRow("update, full disk, console") << true << true << true;
}

// A file that cannot be opened or written is a write error naming the file
// and the system's reason, never a network problem; the run fails without
// a partial file.
void TstDnlPage::writeError()
{
    QFETCH(bool, update);
    QFETCH(bool, fullDisk);
    QFETCH(bool, console);
    TestHttpServer server;
    server.addData("/alpha.tgz_00", "abc");
    const QByteArray bundle = makeBody(100000, 3);
    server.addData("/u1.pck", bundle);
    QVERIFY(server.start());
    QTemporaryDir dir;
    QString tmpDir = dir.filePath("tmp");
    QString cause;
    // Declared after the folder it is mounted in, hence destroyed before it.
    SmallFs fs;
    if (fullDisk) {
        // The file system holds 65,536 bytes and the bundle has 100,000, so writing begins and
        // then runs out of space.
        if (!fs.start(tmpDir, 64 * 1024)) {
            // A system that does not permit such a mount skips the test; another error fails it.
            // mid(6) removes "skip:" and the blank after it.
            if (fs.error.startsWith("skip:"))
                ENV_SKIP(fs.error.mid(6));
            QFAIL(qPrintable(fs.error));
        }
        cause = "Cannot write file '" + tmpDir + "/u1.pck': No space left on device";
    } else {
        // A directory below a plain file can be made by nobody, root included.
        QVERIFY(writeFile(dir.filePath("file"), "x"));
        tmpDir = dir.filePath("file/tmp");
        cause = "Cannot open file '" + tmpDir + (update ? "/u1.pck" : "/alpha.tgz_00")
                + "' for writing: Not a directory";
    }
    CCompData *a = component("Alpha");
    auto *chunk = new CDataChunk;
    chunk->name = "alpha.tgz_00";
    chunk->size = 3;
    a->mainPackage->chunks << chunk;
    a->mainPackage->total = 3;
    CUpdateData data;
    addItem(data, "u1.pck", bundle.size());

    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    if (console) {
        mode = MODE_AUTO;
        page.setServer(server.url("/"));
        // The console page gets the same folder through its setter, as it has no frame or task.
        page.setTmpDirectory(tmpDir);
    } else {
        makePage(page, server.url("/"), tmpDir);
    }
    if (update)
        page.setUpdateData(&data);
    else
        page.setComponents({a});
    const QString out = QString::fromLatin1(captureStdout([&] { QVERIFY(run(page, manager)); }));

    QVERIFY(!page.success());
    const QString text = QString(update ? "Update" : "Setup")
                         + " is unable to write download data to temporary directory. Check that "
                           "you have write permissions and that the disk is not full<br><br>"
                         + cause;
    if (console) {
        QVERIFY(boxes.isEmpty());
        // After the bundle's line; the console folds long lines.
        const QString expected = QString("*** " + text + " ... Check write permissions and disk space")
                                     .replace("<br><br>", " ");
        // The line breaks put in by folding are reduced to single blanks before comparing. Only
        // the end is compared, as the number of progress marks before it depends on how much was
        // written by the time the disk was full.
        QVERIFY2(out.simplified().endsWith(expected), qPrintable(out));
        QVERIFY(out.startsWith("     u1.pck: "));
    } else {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].id, QString("Write Error"));
        QCOMPARE(boxes[0].informative, text);
        QCOMPARE(status.text(), QString("Check write permissions and disk space"));
        QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    }
    // The file is opened before anything is asked of the server, so a folder that cannot be used
    // costs no request. On the full disk the transfer has to start for the error to appear.
    if (!fullDisk)
        QVERIFY(server.requests().isEmpty());
    // Hidden and system entries are included, so a partial file under a working name would show up
    // as well.
    QCOMPARE(QDir(tmpDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden),
             QStringList());
}

void TstDnlPage::addressNamedChunk()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    // The chunk lives on another server than the page's; the scheme is
    // written in capitals.
    QTemporaryDir work, tmp;
    const QByteArray body = makeBody(50000, 9);
    // The file lies two folders deep, so that the address has path parts which must not appear in
    // the local name.
    QVERIFY(QDir(root->path()).mkpath("mirror/sub"));
    QVERIFY(writeFile(serverFile("mirror/sub/far.tgz_00"), body));
    NginxServer mirror;
    QVERIFY2(mirror.start(root->path(), work.path()), qPrintable(mirror.errorString));
    TestHttpServer home; // answers 404 to everything
    QVERIFY(home.start());

    // Only the scheme is changed; host, port and path stay those of the running mirror.
    const QString address = mirror.url("/mirror/sub/far.tgz_00").toString().replace("http://", "HTTP://");
    CCompData *a = component("Alpha");
    // addChunk writes no server file for a name that is an address, which is why the mirror's copy
    // was written above.
    addChunk(a, address, body, true);

    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, home.url("/"), tmp.path());
    page.setComponents({a});
    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    // The local name is the last part of the address. The folder listing below confirms that
    // neither "mirror" nor "sub" was created.
    QCOMPARE(readFile(tmp.filePath("far.tgz_00")), body);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList({"far.tgz_00"}));
    // The page's own server was not asked first.
    QVERIFY(home.requests().isEmpty());

    // The copy under the address's last part is found next time.
    page.setComponents({a});
    QVERIFY(run(page, manager));
    QCOMPARE(starts.urls.size(), 1);

    // The secure scheme's prefix is no address: it goes after the server's.
    QCOMPARE(page.fileUrl("https://x/y"), QUrl(home.url("/").toString() + "https://x/y"));
}

// Bundles carry no MD5, so a copy already in the folder is judged by its size alone, with a
// tolerance of 3 bytes.
void TstDnlPage::updateBundlesAndSizeTolerance()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    QTemporaryDir work, tmp;
    const QByteArray b1 = makeBody(300000, 1), b2 = makeBody(2000, 2), b3 = makeBody(2000, 3),
                     b4 = makeBody(10, 4);
    QVERIFY(writeFile(serverFile("u1.pck"), b1));
    QVERIFY(writeFile(serverFile("u2.pck"), b2));
    QVERIFY(writeFile(serverFile("u3.rst"), b3));
    QVERIFY(writeFile(serverFile("u4.pck"), b4));
    // Present locally: 3 bytes short (taken as fetched) and 4 bytes long
    // (fetched again).
    QVERIFY(writeFile(tmp.filePath("u2.pck"), b2.left(b2.size() - 3)));
    // 2004 bytes against 2000 listed is one byte beyond the tolerance.
    QVERIFY(writeFile(tmp.filePath("u3.rst"), b3 + "XXXX"));

    CUpdateData data;
    const QList<QPair<QString, int>> list = {
        {"u1.pck", ITEM_INSTALL}, {"u2.pck", ITEM_INSTALL}, {"u3.rst", ITEM_INSTALL_ONHOLD},
        {"u4.pck", ITEM_NONE}};
    // The listed sizes are those of the server's files, not of the local copies prepared above.
    const QList<qsizetype> sizes = {b1.size(), b2.size(), b3.size(), b4.size()};
    for (int i = 0; i < list.size(); ++i) {
        addItem(data, list[i].first, sizes[i], list[i].second);
    }

    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    // The bundle with ITEM_NONE is left out, while the one on hold is fetched like those to be
    // installed.
    QCOMPARE(page.updateItems.size(), 3);
    QCOMPARE(page.dnlTree->headerItem()->text(0), QString("Update"));
    // The bundle that is already present counts in full, with its listed 2000 bytes and not the
    // 1997 on the disk.
    QCOMPARE(page.grandTotal, qint64(b1.size() + b2.size() + b3.size()));

    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    // Two requests in the order of the list; u2.pck is passed over between them.
    QCOMPARE(starts.urls, QStringList({server.url("/u1.pck").toString(), server.url("/u3.rst").toString()}));
    QCOMPARE(readFile(tmp.filePath("u1.pck")), b1);
    // The accepted copy is left untouched, still 3 bytes short.
    QCOMPARE(readFile(tmp.filePath("u2.pck")), b2.left(b2.size() - 3));
    QCOMPARE(readFile(tmp.filePath("u3.rst")), b3);
    QVERIFY(!QFile::exists(tmp.filePath("u4.pck")));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(data.items[i]->dnlItem->text(2), QString("Completed"));
    QVERIFY(!data.items[3]->dnlItem);
}

// A bundle of the listed size that another account's run left closed to
// this one (root's, of mode 0600) is not taken as fetched: it is fetched
// again in its place, and where that fails (the server has it no more) the
// run fails with the file left as it was. Runs as nobody in a copy of this
// program.
void TstDnlPage::unreadableBundleFetchedAgain()
{
    // Both bodies have 2000 bytes, so the size cannot tell the old file from the new one and only
    // the content shows which is there.
    const QByteArray left = makeBody(2000, 5);
    const QByteArray fresh = makeBody(2000, 6);
    // The variable is missing in the first process, which prepares the files as root, and set in
    // the copy that runs the page. The same function plays both parts.
    const QString given = qEnvironmentVariable("TST_DNLPAGE_BUNDLES");
    if (given.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, to leave a bundle that the account running the test cannot read");
        for (const bool served : {true, false}) {
            QTemporaryDir dir;
            // A QTemporaryDir is open to its owner only. The hexadecimal digits are owner, user,
            // group and other, so this is 0755 and lets the other account pass through.
            QVERIFY(QFile::setPermissions(dir.path(), QFile::Permissions::fromInt(0x7755)));
            const QString bundles = dir.filePath("bundles");
            QVERIFY(QDir().mkpath(bundles));
            // The account needs to write the folder, not the file: replacing an entry is a matter
            // of the folder's permissions.
            QVERIFY(QProcess::execute("chown", {"nobody", bundles}) == 0);
            const QString bundle = bundles + "/u1.pck";
            QVERIFY(writeFile(bundle, left));
            QVERIFY(QFile::setPermissions(bundle, QFile::ReadOwner | QFile::WriteOwner));
            const QString failure = runTestFunction(
                dir.filePath("bin/tst_dnlpage"), "unreadableBundleFetchedAgain",
                {"TST_DNLPAGE_BUNDLES=" + bundles, QString("TST_DNLPAGE_SERVED=%1").arg(served)}, true);
            if (failure.startsWith("skip:"))
                ENV_SKIP(failure);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            // Compared by root, because in the case without a served bundle the copy running as
            // nobody cannot read what was left.
            QCOMPARE(readFile(bundle), served ? fresh : left);
        }
        return;
    }
    const bool served = qEnvironmentVariable("TST_DNLPAGE_SERVED") == "1";
    const QString bundle = given + "/u1.pck";
    // Makes sure the premise holds. If this account could read the file, the page would rightly
    // keep it and the test would show nothing.
    QVERIFY(!QFile(bundle).open(QIODevice::ReadOnly));
    TestHttpServer server;
    if (served)
        server.addData("/u1.pck", fresh);
    QVERIFY(server.start());
    CUpdateData data;
    // The listed size equals that of the file left behind, so a check of the size alone would
    // count it as fetched.
    addItem(data, "u1.pck", left.size());
    mode = MODE_AUTO;
    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    page.setServer(server.url("/"));
    page.setTmpDirectory(given);
    page.setUpdateData(&data);
    captureStdout([&] { QVERIFY(run(page, manager)); });
    // One request in either case: the page tried to fetch the bundle, even where the server then
    // had nothing to give.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(page.success(), served);
    QVERIFY(QFileInfo(bundle).isFile());
    // In the failed case this shows that the old file was not emptied or removed ahead of the
    // download.
    QCOMPARE(QFileInfo(bundle).size(), qint64(left.size()));
    if (served)
        QCOMPARE(readFile(bundle), fresh);
    // Nothing of the failed download stays beside it.
    QCOMPARE(QDir(given).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"u1.pck"});
}

// Compares the console output byte for byte, for a list with one bundle to fetch and one present,
// and for an empty list.
void TstDnlPage::updateConsoleOutput()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    QTemporaryDir work, tmp;
    const QByteArray b1 = makeBody(2 * 1000 * 1000, 1), b2 = makeBody(777, 2);
    QVERIFY(writeFile(serverFile("u1.pck"), b1));
    QVERIFY(writeFile(tmp.filePath("u2.pck"), b2)); // present
    CUpdateData data;
    for (const auto &[id, size] : {std::pair<QString, int>{"u1.pck", int(b1.size())}, {"u2.pck", int(b2.size())}}) {
        addItem(data, id, size);
    }
    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    mode = MODE_AUTO;
    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    page.setServer(server.url("/"));
    page.setTmpDirectory(tmp.path());
    page.setUpdateData(&data);
    // In console mode the list is built without rows and bars, so the page must not count on
    // either during the run.
    QVERIFY(!data.items[0]->dnlItem && !data.items[0]->progressBar);

    const QByteArray out = captureStdout([&] { QVERIFY(run(page, manager)); });
    // The fetched bundle gets its name and all 50 marks, the present one its name with no marks.
    // An empty line then closes the list before the report.
    QCOMPARE(out, "     u1.pck: " + QByteArray(50, '|') + "\n     u2.pck: \n\n"
                      " ... Download finished successfully\n");
    QVERIFY(page.success());
    QCOMPARE(readFile(tmp.filePath("u1.pck")), b1);

    // An empty list: only the closing empty line, then the report.
    CUpdateData none;
    // No server is set, since an empty list asks for none.
    CSetupDnlPage empty(&mode, nullptr);
    empty.setTmpDirectory(tmp.path());
    empty.setUpdateData(&none);
    QCOMPARE(captureStdout([&] { QVERIFY(run(empty, manager)); }),
             QByteArray("\n ... Download finished successfully\n"));
    QVERIFY(empty.success());
}

// Stops a transfer that hangs halfway and checks that nothing goes on afterwards, neither the rest
// of the bundle nor the next one.
void TstDnlPage::stopMidTransfer()
{
    const QByteArray big = makeBody(8 * 1000 * 1000, 3);
    TestHttpServer server;
    // Of the 8,000,000 bytes only the first 1,000,000 come, so the transfer is certain to be still
    // open when the test stops it.
    server.addStall("/u1.pck", big, 1000 * 1000);
    server.addData("/u2.pck", "second");
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    for (const QString &id : {"u1.pck", "u2.pck"}) {
        // The second bundle's size is the length of "second".
        addItem(data, id, id == "u1.pck" ? big.size() : 6);
    }
    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    QSignalSpy finished(&page, &CSetupDnlPage::downloadHasFinished);
    bool arrived = false;
    connect(&manager, &DownloadManager::progress, [&](const DownloadData &d) {
        if (d.status == DownloadData::DNL_PROGRESS && d.bytesReceived > 0)
            arrived = true;
    });
    page.startDownload(&status, &manager);
    QTRY_VERIFY_WITH_TIMEOUT(arrived, 10000);
    // Written beside its name, which it takes only when complete.
    QVERIFY(!QFile::exists(tmp.filePath("u1.pck")));
    // One file is there under a working name, hidden names included. A run broken off here would
    // therefore not leave something that looks like a finished bundle.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QCOMPARE(page.showStopDnlButton(), int(BTN_ENABLED));
    // One step of the bar is 8000 bytes here, a thousandth of the bundle.
    QVERIFY(data.items[0]->progressBar->value() > 0);

    page.stopDownload();
    // Checked right after the call, before the event loop runs again: stopDownload has removed the
    // partial file by the time it returns.
    QVERIFY(QDir(tmp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    // Gives a wrongly scheduled next step half a second to show itself as a second request.
    QTest::qWait(500);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!QFile::exists(tmp.filePath("u2.pck")));
    QCOMPARE(finished.size(), 0);
    QVERIFY(!page.success());
    QCOMPARE(status.text(), QString("Download interrupted."));
    QCOMPARE(page.showStopDnlButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    // Back and Cancel are open again, so that the user is not stuck on the page after a stop.
    QCOMPARE(page.showBackButton(), int(BTN_ENABLED));
    QCOMPARE(page.showCancelButton(), int(BTN_ENABLED));
}

// Covers the two moments at which a run has begun but no request is out yet: a step waiting in the
// event loop, and an address waiting in the manager.
void TstDnlPage::stopDropsPendingStepAndUrl()
{
    TestHttpServer server;
    server.addData("/u1.pck", "first");
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    CUpdateItem *item = addItem(data, "u1.pck", 5);
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    QSignalSpy finished(&page, &CSetupDnlPage::downloadHasFinished);

    // A step scheduled by the start.
    page.startDownload(&status, &manager);
    // No event is processed between the start and the stop, so the first step is still pending and
    // has to be cancelled.
    page.stopDownload();
    QTest::qWait(300);
    QVERIFY(starts.urls.isEmpty());

    // The first step has run and queued its URL; the manager has not issued
    // it yet.
    page.startDownload(&status, &manager);
    // Called directly, so that the step runs now and the stop falls between the queueing of the
    // address and its request.
    page.startNextChunk();
    page.stopDownload();
    QTest::qWait(300);
    QVERIFY(starts.urls.isEmpty());
    // The counter sees what the manager issues, this list what reached the server; both have to
    // stay empty.
    QVERIFY(server.requests().isEmpty());
    QVERIFY(!QFile::exists(tmp.filePath("u1.pck")));
    QCOMPARE(finished.size(), 0);

    // A new run still works with the same manager.
    page.setUpdateData(&data);
    // The manager must not hold on to the stopped run: an address left in its queue or a flag not
    // reset would show here.
    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    QCOMPARE(readFile(tmp.filePath("u1.pck")), QByteArray("first"));
}

void TstDnlPage::statusLineOncePerSecond()
{
    TestHttpServer server;
    // No byte of the body is sent, so the request stays open and the real transfer does not
    // disturb the records made by hand.
    server.addStall("/u1.pck", makeBody(100000, 1), 0);
    QVERIFY(server.start());
    QTemporaryDir tmp;
    CUpdateData data;
    CUpdateItem *item = addItem(data, "u1.pck", 100000);
    DownloadManager manager;
    StartCounter starts(&manager);
    CSetupDnlPage page(&mode, nullptr);
    makePage(page, server.url("/"), tmp.path());
    page.setUpdateData(&data);
    page.startDownload(&status, &manager);
    QTRY_COMPARE(starts.urls.size(), 1);
    QTest::qWait(200); // lets the stalled reply's header report pass

    auto record = [](double speed, qint64 received) {
        DownloadData d;
        d.status = DownloadData::DNL_PROGRESS;
        d.speed = speed;
        d.bytesReceived = received;
        d.bytesTotal = 100000;
        return d;
    };
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    // Starts at the turn of a second, so that the first two records fall within the same one.
    while (QDateTime::currentSecsSinceEpoch() == second)
        QTest::qWait(5);
    page.downloadProgress(record(2048, 10000));
    // 90,000 bytes left at 2048 per second is 43.9, cut to 43 seconds.
    QCOMPARE(status.text(), QString("<font size=\"-1\">time remaining: 00:00:43 at 2.0 kB/s</font>"));
    QCOMPARE(item->progressBar->value(), 100);
    page.downloadProgress(record(4096, 20000));
    // The text still shows the first record although speed and amount have changed; it would
    // flicker if it followed each record.
    QCOMPARE(status.text(), QString("<font size=\"-1\">time remaining: 00:00:43 at 2.0 kB/s</font>"));
    QCOMPARE(item->progressBar->value(), 200); // the bar moves with every record

    const qint64 next = QDateTime::currentSecsSinceEpoch();
    while (QDateTime::currentSecsSinceEpoch() == next)
        QTest::qWait(5);
    page.downloadProgress(record(4096, 20000));
    // 80,000 bytes left at 4096 per second is 19.5, cut to 19. The same record now gets through
    // because a new second has begun.
    QCOMPARE(status.text(), QString("<font size=\"-1\">time remaining: 00:00:19 at 4.0 kB/s</font>"));

    // A record for a size of 0 moves nothing.
    page.itemTotal = 0;
    page.downloadProgress(record(4096, 90000));
    // With a size of 100,000 this record would have moved the bar to 900. A size of 0 has to be
    // caught before it is used as a divisor.
    QCOMPARE(item->progressBar->value(), 200);
    page.stopDownload();
}

void TstDnlPage::emptyListAndAutoForward_data()
{
    QTest::addColumn<bool>("nextInTask");
    QTest::newRow("next shown") << true;
    QTest::newRow("next hidden") << false;
}

// An empty list succeeds at once. Whether the page then waits for the user or moves on by itself
// depends on whether the task shows a Next button.
void TstDnlPage::emptyListAndAutoForward()
{
    QFETCH(bool, nextInTask);
    QTemporaryDir tmp;
    CSetupDnlPage page(&mode, nullptr);
    page.makePageFrame(frames.get());
    page.setupPage();
    QDomDocument doc;
    doc.setContent(QString("<page><title>T</title>%1<back>1</back></page>")
                       .arg(nextInTask ? "<next>1</next>" : ""));
    QVERIFY(page.readSetupTask(doc.documentElement()));
    // Without a Next button the user could not leave the page, so it has to go forward on its own.
    QCOMPARE(page.autoForward, !nextInTask);
    // Hidden in both rows at this point, as Next appears only after a successful run.
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    page.setTmpDirectory(tmp.path());
    page.setComponents({});

    DownloadManager manager;
    QSignalSpy forward(&page, &CSetupPage::moveForward);
    QElapsedTimer clock;
    // Started before the run, so the time measured below includes it and is never shorter than the
    // page's own delay.
    clock.start();
    QVERIFY(run(page, manager));
    QVERIFY(page.success());
    QCOMPARE(status.text(), QString(" Download finished successfully"));
    // Even with automatic forwarding the signal comes after a pause, not together with the end of
    // the run.
    QVERIFY(forward.isEmpty());
    if (nextInTask) {
        QCOMPARE(page.showNextButton(), int(BTN_ENABLED));
        // Longer than the pause of about a second, so a forward signal sent by mistake would have
        // arrived by now.
        QTest::qWait(1200);
        QVERIFY(forward.isEmpty());
    } else {
        QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
        QVERIFY(forward.wait(3000));
        // The pause is about one second; the limit of 990 ms leaves a little room for a timer that
        // fires early.
        QVERIFY(clock.elapsed() >= 990);
    }
}

void TstDnlPage::readTitle()
{
    CSetupDnlPage page(&mode, nullptr);
    page.makePageFrame(frames.get());
    page.setupPage();
    QDomDocument doc;
    // Braces stand for the angle brackets of markup, which the title may not contain directly.
    // Blanks at the ends are removed, and the two in the middle become one.
    doc.setContent(QString("<page><title>  Fetching  {b}files{/b} </title></page>"));
    QVERIFY(page.readSetupTask(doc.documentElement()));
    QCOMPARE(page.titleLabel->text(), QString("Fetching <b>files</b>"));
    doc.setContent(QString("<page><download>1</download></page>"));
    // A task without a title is refused, and the page says so in place of the title.
    QVERIFY(!page.readSetupTask(doc.documentElement()));
    QCOMPARE(page.titleLabel->text(), QString("XML error"));
    QCOMPARE(page.pageID(), int(PAGE_DOWNLOADS));
    // The refused task still leaves the Start button on offer.
    QCOMPARE(page.showStartDnlButton(), int(BTN_ENABLED));
}

// A task without a locations page: the download page falls back to the
// folder beside the program, and of two wizards of one account only one may
// enter it; the other is told which process holds it, and gets it once that
// one has gone. Runs in a copy of this program, so that the folder beside it
// is the test's own.
void TstDnlPage::besideProgramHeldByOneWizard()
{
    // Set only in the copy. The first process makes the copy, runs this function in it and passes
    // on its result.
    if (qEnvironmentVariableIsEmpty("TST_DNLPAGE_COPY")) {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // HOME points into the temporary folder as well, so the copy does not touch the settings
        // or files of the account running the test.
        const QString failure = runTestFunction(tmp.filePath("bin/tst_dnlpage"), "besideProgramHeldByOneWizard",
                                                {"TST_DNLPAGE_COPY=1", "HOME=" + tmp.filePath("home")}, false);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    // Where the download page goes if no other folder was chosen. In the copy this lies inside the
    // test's temporary folder.
    const QString beside = QCoreApplication::applicationDirPath() + "/tmp";
    QVERIFY(writeFile(root->filePath("sm_task.xml"), "<setup><page template=\"title\"><next>1</next></page>"
                                                     "<page template=\"downloads\"><download>1</download></page>"
                                                     "</setup>"));
    // Needed before a window is made, since the windows build their pages from these makers when
    // they read the task.
    CSetupWindow::setPageMakers(setupPageMakers());
    const auto openWizard = [this] {
        auto w = std::make_unique<CSetupWindow>(true, "lin64", MODE_SETUP, false, QString(), nullptr);
        w->show();
        // A local folder serves as the base, so the task is read from the file written above
        // without a server.
        w->setBaseURL(QUrl(root->path()));
        return w;
    };
    auto first = openWizard();
    // The task is loaded through the event loop. Its two pages follow the one the window starts
    // with, which makes three; index 1 is the title page and 2 the download page.
    QTRY_COMPARE(first->pages.size(), 3);
    auto second = openWizard();
    QTRY_COMPARE(second->pages.size(), 3);
    QCOMPARE(second->pageStack->currentIndex(), 1);

    first->moveForward();
    QCOMPARE(first->pageStack->currentIndex(), 2);
    // The lock lies beside the folder, not in it, and exists from the moment the first wizard
    // enters the page.
    QVERIFY(QFileInfo(beside + ".lock").isFile());
    QVERIFY(boxes.isEmpty());

    second->moveForward();
    // The refused wizard stays on the title page, from where the user can try again.
    QCOMPARE(second->pageStack->currentIndex(), 1);
    QCOMPARE(boxes.size(), 1);
    // Both wizards live in this process, so the process named as the holder is this one.
    QCOMPARE(boxes.at(0).informative, "Another Setup uses the temporary folder " + beside
                                          + QString(" (process %1). ").arg(QCoreApplication::applicationPid())
                                          + "Finish or cancel that Setup, then try again.");

    // Destroying the first wizard has to give up the lock; the second then enters without
    // restarting and without another box.
    first.reset();
    second->moveForward();
    QCOMPARE(second->pageStack->currentIndex(), 2);
    QCOMPARE(boxes.size(), 1);
}

// Plain creation gives a folder 0777 and a file 0666, less the umask. For the installation with
// 002 that would be 0775 and 0664, more than the row allows; for the update with 022 it would be
// 0755 and 0644, less than the group needs. In these two rows the page must therefore set the
// modes itself.
void TstDnlPage::folderAndFileModes_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");

    // An installation's folder in a group's scratch folder (set-group-id,
    // sticky, the group may write): nobody else may write the folder or the
    // chunks, whose installer runs as root.
    QTest::newRow("installation, umask 002") << false << 002 << 0755 << 0644;
    // The bundle folder of a restore folder that a group shares is the next
    // member's too, and so are the bundles, whatever the umask.
    QTest::newRow("update, umask 022") << true << 022 << 0775 << 0664;
    // Here plain creation would give the same modes, so the row shows that the page does not take
    // anything away from them.
    QTest::newRow("update, umask 002") << true << 002 << 0775 << 0664;
}

void TstDnlPage::folderAndFileModes()
{
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    QFETCH(bool, update);
    QFETCH(int, umask);
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    QTemporaryDir work, tmp;
    const QString parent = tmp.filePath(update ? "restore" : "scratch");
    QVERIFY(QDir().mkpath(parent));
    // 02775 is group-writable with the set-group-id bit, and 03775 adds the sticky bit. chmod is
    // called directly because the umask does not apply to it.
    QCOMPARE(::chmod(QFile::encodeName(parent).constData(), update ? 02775 : 03775), 0);
    if (update)
        QVERIFY(writeFile(parent + "/restores.xml", "<updates/>\n"));
    const QString folder = parent + (update ? "/tmp" : "/tesksm");
    const QByteArray body = makeBody(5000, 7);

    NginxServer server;
    QVERIFY2(server.start(root->path(), work.path()), qPrintable(server.errorString));
    DownloadManager manager;
    CSetupDnlPage page(&mode, nullptr);
    CUpdateData data;
    // The umask holds for the whole process, so it is set only after the server has started. It
    // has to precede makePage, which gives the page its folder, so that whatever the page creates
    // is subject to it.
    const mode_t saved = ::umask(mode_t(umask));
    makePage(page, server.url("/"), folder);
    if (update) {
        QVERIFY(writeFile(serverFile("f.pck"), body));
        addItem(data, "f.pck", body.size());
        page.setUpdateData(&data);
    } else {
        CCompData *c = component("F");
        addChunk(c, "f.pck", body, true);
        page.setComponents({c});
    }
    // The result is kept and checked only after the umask is back, because a failing QVERIFY would
    // leave the function at once and the tests that follow would run with the wrong umask.
    const bool ran = run(page, manager);
    ::umask(saved);
    QVERIFY(ran && page.success());
    const auto modeOf = [](const QString &path) {
        struct stat entry = {};
        // Only the nine permission bits are compared; a folder may inherit the set-group-id bit
        // from its parent. A path that does not exist gives -1, which equals no expected mode.
        return ::stat(QFile::encodeName(path).constData(), &entry) == 0 ? int(entry.st_mode & 0777) : -1;
    };
    QCOMPARE(modeOf(folder), folderMode);
    QCOMPARE(modeOf(folder + "/f.pck"), fileMode);
}

// Supplies main() with a full application object, which the widgets need. The class is declared in
// this source file, so its generated meta-object code is included below.
QTEST_MAIN(TstDnlPage)
#include "tst_dnlpage.moc"
