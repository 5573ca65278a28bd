/*
 * Drives a download manager against servers that the tests start on the local machine and checks
 * what it reports, writes and sends. In most cases a server is given its answers, a manager is set
 * up, and a recorder connected to the manager's signals keeps a copy of each report; waiting on
 * the recorder runs the event loop in which server and manager both work. The order of reports,
 * their fields, the file or buffer and the server's request log are then compared with what is
 * expected. Application proxy and environment are shared by the whole process, so they are put
 * back between tests. Further cases call the manager's helpers and the report record directly,
 * without a transfer.
 */
#include "envskip.h"
#include "qtx_dnlmanager.h"
#include "qtx_messagehandler.h"
#include "nginxserver.h"
#include "smallfs.h"
#include "stdoutcapture.h"
#include "testca.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAuthenticator>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <unistd.h>

using qtx::DownloadData;
using qtx::DownloadManager;

namespace {

// Fills a body with a fixed pseudo-random sequence, so a mix-up, loss or repetition of chunks
// changes content and MD5, which a body of equal bytes would hide. The seed is constant: the same
// size gives the same bytes on each run, and a shorter body is the beginning of a longer one. Two
// bodies in one test therefore need different sizes to be told apart.
QByteArray makeBody(int size)
{
    // Left uninitialized because the loop below writes every byte; a size of 0 gives an empty
    // body.
    QByteArray body(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on. The
        // byte is taken from bits 16 to 23, since the low bits of such a generator repeat after
        // short periods. From the seed 12345 the first x is 3554416254; shifted by 16 that is
        // 54236, whose low byte is 220.
        x = x * 1103515245u + 12345u;
        body[i] = char(x >> 16);
    }
    return body;
}

// Turns a status into the word used in the expected sequences. A value without a case comes out as
// its number, so an unknown status shows up in a failed comparison instead of vanishing.
QString statusName(int status)
{
    switch (status) {
    case DownloadData::DNL_NONE: return "NONE";
    case DownloadData::DNL_STARTED: return "STARTED";
    case DownloadData::DNL_FILE_ERROR: return "FILE_ERROR";
    case DownloadData::DNL_PROGRESS: return "PROGRESS";
    case DownloadData::DNL_QUEUE_DONE: return "QUEUE_DONE";
    case DownloadData::DNL_FAILED: return "FAILED";
    case DownloadData::DNL_SUCCEEDED: return "SUCCEEDED";
    case DownloadData::DNL_CANCELLED: return "CANCELLED";
    case DownloadData::DNL_NO_REPLY: return "NO_REPLY";
    }
    return QString::number(status);
}

// The MD5 of no bytes at all, in upper-case hex as the manager's sums are compared here. A
// transfer that ends before any body arrived is expected to report this, not an empty text.
const QString EmptyMd5 = "D41D8CD98F00B204E9800998ECF8427E";

// Collects every report of a manager; `onRecord` lets a test act inside a
// report, as the program's receivers do.
class Recorder : public QObject
{
public:
    // Both connections use the recorder as context, so they end with it. Recorder and manager live
    // in the same thread, which makes the calls direct: the lambda runs inside the manager's emit,
    // and whatever onRecord does to the manager happens in the middle of its work.
    explicit Recorder(DownloadManager *manager)
    {
        connect(manager, &DownloadManager::progress, this, [this](const DownloadData &d) {
            // Stored before onRecord runs, so a callback already finds this report as
            // records.last(). If the callback makes the manager report again, as a cancellation
            // does, the nested report lands behind this one and the order stays true.
            records.append(d);
            if (onRecord)
                onRecord(d);
        });
        connect(manager, &DownloadManager::finished, this, [this] {
            // Notes which report came just before the finished signal, or -1 when there was none.
            // A normal queue gives DNL_QUEUE_DONE here; an empty list, which sends no report,
            // gives -1.
            finishedAfter.append(records.isEmpty() ? -1 : records.last().status);
        });
    }

    // Statuses in order, a run of progress reports shown once.
    QString sequence() const
    {
        // Progress reports vary in number with the timing of the network, so neighbouring ones are
        // folded into one. STARTED, PROGRESS, PROGRESS, SUCCEEDED reads "STARTED PROGRESS
        // SUCCEEDED". Other statuses are not folded: a second FAILED in a row would show and break
        // the comparison.
        QStringList names;
        for (const DownloadData &d : records) {
            const QString name = statusName(d.status);
            if (!(name == "PROGRESS" && !names.isEmpty() && names.last() == name))
                names << name;
        }
        return names.join(' ');
    }

    // Runs the event loop in steps of 5 ms until the status has been reported count times or the
    // timeout, in ms, is over. Reports are counted since construction or since records was last
    // cleared, not since the call: to wait for a second queue-done, pass 2 or clear records first,
    // or the old one ends the wait at once.
    bool waitForStatus(int status, int count = 1, int timeout = 15000)
    {
        QElapsedTimer t;
        t.start();
        while (this->count(status) < count && t.elapsed() < timeout)
            QTest::qWait(5);
        // Counted anew after the loop, so a report that came during the last wait still makes this
        // true. The explicit this-> is needed because the parameter count hides the method of the
        // same name.
        return this->count(status) >= count;
    }

    int count(int status) const
    {
        return int(std::count_if(records.cbegin(), records.cend(),
                                 [status](const DownloadData &d) { return d.status == status; }));
    }

    // Searches from the end, so after several transfers it gives the newest report of that status.
    // Without a match it returns a fresh record with status DNL_NONE, and the caller's comparison
    // fails instead of reading outside the list.
    DownloadData last(int status) const
    {
        for (int i = records.size() - 1; i >= 0; --i)
            if (records[i].status == status)
                return records[i];
        return DownloadData();
    }

    // Copies, in the order of arrival; later reports don't change them. Tests that go on with the
    // same manager may clear this list, but finishedAfter then keeps its older entries.
    QList<DownloadData> records;
    QList<int> finishedAfter;
    // May be left empty, in which case reports are only collected. Callbacks capture the test's
    // locals by reference, so it must not be called after the test function has returned.
    std::function<void(const DownloadData &)> onRecord;
};

// A reply whose error code a test sets, for the record's error bookkeeping.
class FakeReply : public QNetworkReply
{
public:
    // QNetworkReply::setError is protected, so a derived class is needed to set a code. Nothing is
    // sent and no signal is emitted; the object merely answers error(). The two overrides below
    // exist because the base classes declare them pure virtual.
    explicit FakeReply(int code) { setError(NetworkError(code), "fake"); }
    void abort() override {}
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot named before it, which then runs once per row; initTestCase
// runs once at the start and cleanup after every function and row. A new test has to be declared
// here among the slots, or it is never run.
class TestDownloadManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void fileDestination();
    void whatStandsAtTheName_data();
    void whatStandsAtTheName();
    void memoryDestination();
    void queuedUrlsRunOneAfterAnother();
    void urlQueuedWhileRunningWaits();
    void listOfUrlsAndRunningRecord();
    void emptyListFinishesFromEventLoop();
    void recordPassesQueuedConnections();
    void failures_data();
    void failures();
    void connectionDroppedMidBody();
    void fullDiskFails();
    void announcedSize_data();
    void announcedSize();
    void statusBeforeSize_data();
    void statusBeforeSize();
    void memoryLimit_data();
    void memoryLimit();
    void stallLimit_data();
    void stallLimit();
    void stallLimitOverQueueAndCancel();
    void cancel_data();
    void cancel();
    void cancelWhileIdleKeepsLastFile();
    void clearQueueIssuesNothing();
    void cancelInsideFinalReport_data();
    void cancelInsideFinalReport();
    void unwritableOutputDir_data();
    void unwritableOutputDir();
    void queueResumesAfterFileError();
    void redirectIsNotFollowed();
    void proxyGetsItsCredentials_data();
    void proxyGetsItsCredentials();
    void proxyWithoutCredentialsFails();
    void proxyCredentialsRevisedBetweenTransfers();
    void credentialAnswers();
    void proxyRefusesEveryLogin_data();
    void proxyRefusesEveryLogin();
    void cancelWhileAskingTheProxy();
    void proxyGivesNoAnswer_data();
    void proxyGivesNoAnswer();
    void webServerGetsNoCredentials_data();
    void webServerGetsNoCredentials();
    void errorTextsWithoutCredentials_data();
    void errorTextsWithoutCredentials();
    void withoutCredentials_data();
    void withoutCredentials();
    void httpsUntrustedFails();
    void httpsTrustedSucceeds();
    void realServer_data();
    void realServer();

    void saveFileName_data();
    void saveFileName();
    void progressString_data();
    void progressString();
    void detectProxy_data();
    void detectProxy();
    void environmentNotReadBelowManager_data();
    void environmentNotReadBelowManager();
    void setError_data();
    void setError();
    void errorMessage();
    void proxyRefusalMessage();
    void errorMessagePrinted();
    void errorMessageBox();
    void initKeepsMd5();

private:
    // Declared before ca and so destroyed after it: the directory handed to ca.create() is there
    // for as long as ca is.
    QTemporaryDir caDir;
    TestCa ca;
    // False when the certificates could not be made. The HTTPS tests check it first and fail with
    // ca.errorString; the other tests run regardless.
    bool caReady = false;
};

// Removes http_proxy from the environment so that the machine's own setting can't lead the
// requests to the local servers through a proxy. A failure to make the certificates is only a
// warning here, because a failure in initTestCase would keep all the tests from running, including
// the many that need no TLS.
void TestDownloadManager::initTestCase()
{
    qunsetenv("http_proxy");
    QVERIFY(caDir.isValid());
    caReady = ca.create(caDir.path());
    if (!caReady)
        qWarning("%s", qPrintable(ca.errorString));
}

// The application proxy belongs to the process, and several tests set it. It is reset here rather
// than at the end of those tests because a failed QCOMPARE or QVERIFY returns from the function at
// once and would skip a reset there. Setting a proxy also overrides an application proxy factory,
// such as the system one that environmentNotReadBelowManager turns on.
void TestDownloadManager::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestDownloadManager::fileDestination()
{
    // Large enough to arrive in many pieces, so that the progress reports and the running MD5 are
    // exercised and not just a single read.
    const QByteArray body = makeBody(1500 * 1000);
    TestHttpServer server;
    server.addData("/pkg/chunk.bin", body);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path()); // no closing slash: one is added
    Recorder rec(&manager);
    QStringList md5sSeenDuringTransfer;
    // The sum is asked for in the middle of the transfer. If the getter closed or reset the
    // running hash, the MD5 compared at the end would cover only part of the body.
    rec.onRecord = [&](const DownloadData &d) {
        if (d.status == DownloadData::DNL_PROGRESS)
            md5sSeenDuringTransfer << manager.getMD5(); // must not disturb the running sum
    };
    const QUrl url = server.url("/pkg/chunk.bin");
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    const DownloadData started = rec.records.first();
    // The report carries the URL in its encoded form, so the expected text is built from
    // toEncoded() and not from toString().
    QCOMPARE(started.url, QString::fromLatin1(url.toEncoded()));
    QCOMPARE(started.md5, QString());
    QCOMPARE(started.error, 0);

    // Starts below 0 so that a first progress report of 0 bytes is accepted. Byte counts may
    // repeat but not fall, and the last one must equal the body's size; were there no progress
    // report, previous would still be -1 and the check after the loop would fail.
    qint64 previous = -1;
    for (const DownloadData &d : rec.records) {
        if (d.status != DownloadData::DNL_PROGRESS)
            continue;
        QVERIFY(d.bytesReceived >= previous);
        previous = d.bytesReceived;
        QCOMPARE(d.bytesTotal, qint64(body.size()));
        QVERIFY(d.speed >= 0);
    }
    QCOMPARE(previous, qint64(body.size()));
    QVERIFY(!md5sSeenDuringTransfer.isEmpty());

    const DownloadData done = rec.last(DownloadData::DNL_SUCCEEDED);
    QCOMPARE(done.md5, md5Of(body));
    QCOMPARE(readFile(out.path() + "/chunk.bin"), body);

    // The queue-done report repeats the state of the last transfer, its MD5 and error code,
    // besides the counts, so a receiver that acts on this report alone has all it needs.
    const DownloadData queueDone = rec.records.last();
    QCOMPARE(queueDone.status, int(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(queueDone.downloadedCount, 1);
    QCOMPARE(queueDone.totalCount, 1);
    QCOMPARE(queueDone.md5, md5Of(body));
    QCOMPARE(queueDone.error, 0);
    // Exactly one finished signal, sent after the queue-done report and not before it.
    QCOMPARE(rec.finishedAfter, QList<int>{DownloadData::DNL_QUEUE_DONE});
}

void TestDownloadManager::whatStandsAtTheName_data()
{
    // Names what is put at the output's name before the download starts; the test turns each word
    // into a file, a link or nothing.
    QTest::addColumn<QString>("stand");
    QTest::newRow("nothing") << "missing";
    QTest::newRow("an older file") << "plain";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("link to nothing") << "dangling";
    QTest::newRow("second name of a file") << "hardlink";
    // Written through, this would fail as a full disk.
    QTest::newRow("link to a device") << "device";
}

// Another account that may write the output folder leaves a link or a
// second name of a file it may not write at the output's name: the
// download is made anew and renamed over the name; what the name led to
// stays as it was.
void TestDownloadManager::whatStandsAtTheName()
{
    QFETCH(QString, stand);
    const QByteArray body = makeBody(200 * 1000);
    TestHttpServer server;
    server.addData("/9.0-001.pck", body);
    QVERIFY(server.start());
    QTemporaryDir out;
    // The targets of the links lie in a directory of their own, so the listing of the output
    // directory at the end shows nothing but what the download left there.
    QTemporaryDir elsewhere;
    const QString name = out.path() + "/9.0-001.pck";
    const QString target = elsewhere.path() + "/target";
    QVERIFY(writeFile(target, "not to be written"));
    // QFile::link makes a symbolic link, hence the system's own link() for the second name of a
    // file. A hard link needs both names on one file system, which holds here since both temporary
    // directories are made in the same place.
    if (stand == "plain")
        QVERIFY(writeFile(name, "older"));
    else if (stand == "link")
        QVERIFY(QFile::link(target, name));
    else if (stand == "dangling")
        QVERIFY(QFile::link(elsewhere.path() + "/made", name));
    else if (stand == "hardlink")
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()), 0);
    else if (stand == "device")
        QVERIFY(QFile::link("/dev/full", name));

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/9.0-001.pck"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));

    // isFile() follows links and would also be true for a link to a file, so isSymLink() has to be
    // asked as well to prove that the name itself was replaced.
    const QFileInfo now(name);
    QVERIFY(!now.isSymLink() && now.isFile());
    QCOMPARE(readFile(name), body);
    QCOMPARE(readFile(target), QByteArray("not to be written"));
    // For the dangling link, a download written through it would have created this file.
    QVERIFY(!QFileInfo::exists(elsewhere.path() + "/made"));
    // Hidden and System are included so that a leftover working file with a leading dot, or a
    // broken link, would be listed too. The output must be the single entry.
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"9.0-001.pck"});
}

void TestDownloadManager::memoryDestination()
{
    const QByteArray body = makeBody(300 * 1000);
    TestHttpServer server;
    server.addData("/sm_task.xml", body);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    // With this destination the body ends up in dnlBuffer. The output directory is set all the
    // same, to show further down that nothing is written to it.
    manager.setDestination(DownloadManager::DEST_BUFFER);
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/sm_task.xml?stamp=7"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    QCOMPARE(manager.dnlBuffer, body);
    QCOMPARE(rec.records.last().md5, md5Of(body));
    QCOMPARE(QDir(out.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // The query has to reach the server unchanged, although it takes no part in naming a file.
    QCOMPARE(server.requests().value(0).target, QByteArray("/sm_task.xml?stamp=7"));
}

void TestDownloadManager::queuedUrlsRunOneAfterAnother()
{
    const QByteArray a = makeBody(200 * 1000), b = makeBody(70 * 1000);
    TestHttpServer server;
    server.addData("/a.bin", a);
    server.addData("/b.bin", b);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path() + "/");
    Recorder rec(&manager);
    // The third URL is queued from the first queue-done report, as the window does.
    rec.onRecord = [&](const DownloadData &d) {
        // The total of 2 lets this act once. The first queue-done report comes with 2 URLs queued
        // so far and adds the third; the second comes with 3 and adds nothing. Without the
        // condition each queue-done would queue another URL and the test would not settle.
        if (d.status == DownloadData::DNL_QUEUE_DONE && d.totalCount == 2)
            manager.download(server.url("/missing.bin"));
    };
    manager.download(server.url("/a.bin"));
    manager.download(server.url("/b.bin"));
    // Waits for two queue-done reports: one for the first two URLs and one for the URL added from
    // inside the first report.
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 2));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED STARTED PROGRESS SUCCEEDED QUEUE_DONE "
                                     "STARTED PROGRESS FAILED QUEUE_DONE"));
    QList<DownloadData> succeeded;
    for (const DownloadData &d : rec.records)
        if (d.status == DownloadData::DNL_SUCCEEDED)
            succeeded << d;
    QCOMPARE(succeeded.size(), 2);
    QCOMPARE(succeeded[0].md5, md5Of(a));
    QCOMPARE(succeeded[1].md5, md5Of(b));
    QCOMPARE(readFile(out.path() + "/a.bin"), a);
    QCOMPARE(readFile(out.path() + "/b.bin"), b);

    // Counts run from construction; failures count as queued, not downloaded.
    const DownloadData lastDone = rec.records.last();
    QCOMPARE(lastDone.totalCount, 3);
    QCOMPARE(lastDone.downloadedCount, 2);
    // The finished signal comes once for each time the queue runs empty, not once per URL.
    QCOMPARE(rec.finishedAfter.size(), 2);
}

void TestDownloadManager::urlQueuedWhileRunningWaits()
{
    const QByteArray a = makeBody(400 * 1000), b = makeBody(1000);
    TestHttpServer server;
    server.addData("/a.bin", a);
    server.addData("/b.bin", b);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    rec.onRecord = [&](const DownloadData &d) {
        // Queued while the first transfer has just been announced and is not over. The second must
        // neither start alongside it nor end the queue twice: the expected sequence has both
        // transfers one after the other and a single QUEUE_DONE.
        if (d.status == DownloadData::DNL_STARTED && d.url.endsWith("/a.bin"))
            manager.download(server.url("/b.bin"));
    };
    manager.download(server.url("/a.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    // Time for a surplus report to arrive; the count of queue-done reports below would prove
    // little if taken at once.
    QTest::qWait(50);

    QCOMPARE(rec.sequence(),
             QString("STARTED PROGRESS SUCCEEDED STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    QCOMPARE(rec.count(DownloadData::DNL_QUEUE_DONE), 1);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(readFile(out.path() + "/b.bin"), b);
}

void TestDownloadManager::listOfUrlsAndRunningRecord()
{
    TestHttpServer server;
    server.addData("/ok.bin", "fine");
    QVERIFY(server.start());

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    // The first URL has no data on the server and fails, the second succeeds: a failed transfer
    // doesn't stop the queue, and the queue-done report comes after both.
    manager.download(QStringList{QString::fromLatin1(server.url("/gone.bin").toEncoded()),
                                 QString::fromLatin1(server.url("/ok.bin").toEncoded())});
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS FAILED STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    const DownloadData failed = rec.last(DownloadData::DNL_FAILED);
    QCOMPARE(failed.error, int(QNetworkReply::ContentNotFoundError));

    // The next transfer starts with a fresh error code and MD5 ...
    int failedAt = 0;
    // The loop has no bound of its own. It ends because the comparison of the sequence above
    // returned from the test unless a FAILED report is in the list.
    while (rec.records[failedAt].status != DownloadData::DNL_FAILED)
        ++failedAt;
    const DownloadData secondStart = rec.records.value(failedAt + 1);
    QCOMPARE(secondStart.status, int(DownloadData::DNL_STARTED));
    QCOMPARE(secondStart.error, 0);
    QCOMPARE(secondStart.md5, QString());
    QVERIFY(secondStart.url.endsWith("/ok.bin"));

    // ... but the record is a running state: the old failure text stays.
    const DownloadData done = rec.records.last();
    QCOMPARE(done.error, 0);
    QCOMPARE(done.errorString, failed.errorString);
    QCOMPARE(done.md5, md5Of("fine"));
    QCOMPARE(done.downloadedCount, 1);
    QCOMPARE(done.totalCount, 2);
    QCOMPARE(manager.dnlBuffer, QByteArray("fine"));
}

void TestDownloadManager::emptyListFinishesFromEventLoop()
{
    DownloadManager manager;
    Recorder rec(&manager);
    // With nothing to fetch there is no report at all, only the finished signal, and that one not
    // before control is back in the event loop. A caller can therefore finish its own work after
    // download() before being told of the end.
    manager.download(QStringList());
    QVERIFY(rec.finishedAfter.isEmpty()); // not from inside the call
    QTRY_COMPARE(rec.finishedAfter.size(), 1);
    QVERIFY(rec.records.isEmpty());
}

void TestDownloadManager::recordPassesQueuedConnections()
{
    // A queued connection copies the record into an event, which works only for a type known to
    // Qt's meta-type system. QSignalSpy needs the same, as it keeps the arguments as variants.
    TestHttpServer server;
    server.addData("/ok.bin", "fine");
    QVERIFY(server.start());

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    QSignalSpy spy(&manager, &DownloadManager::progress);
    QList<DownloadData> queued;
    // Gives the lambda a context object, which the overload with a connection type requires. It is
    // declared after the list and so destroyed before it, which cuts the connection while the
    // captured list still exists.
    QObject receiver;
    connect(&manager, &DownloadManager::progress, &receiver,
            [&](const DownloadData &d) { queued << d; }, Qt::QueuedConnection);
    manager.download(server.url("/ok.bin"));
    // Events for one receiver are delivered in the order they were posted, so once the queue-done
    // report is here all earlier ones are too, and the two lists can be compared in size.
    QTRY_VERIFY(!queued.isEmpty() && queued.last().status == DownloadData::DNL_QUEUE_DONE);

    QCOMPARE(queued.size(), spy.size());
    const DownloadData viaSpy = spy.last().at(0).value<DownloadData>();
    QCOMPARE(viaSpy.status, int(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(viaSpy.md5, md5Of("fine"));
    QCOMPARE(queued.last().md5, md5Of("fine"));
}

void TestDownloadManager::failures_data()
{
    // A 404 has a body, and its bytes count for the MD5 as those of a file would. A refused
    // connection brings no bytes and gives the MD5 of nothing, yet a progress report is expected
    // there as well. Only the refused connection counts as a network problem: a 404 is an answer
    // from a server that was reached.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("netProblem");
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("md5");

    QTest::newRow("404") << false << int(QNetworkReply::ContentNotFoundError) << false
                         << "STARTED PROGRESS FAILED QUEUE_DONE" << md5Of("not found");
    QTest::newRow("connection refused") << true << int(QNetworkReply::ConnectionRefusedError) << true
                                        << "STARTED PROGRESS FAILED QUEUE_DONE" << EmptyMd5;
}

void TestDownloadManager::failures()
{
    QFETCH(bool, refused);
    QFETCH(int, error);
    QFETCH(bool, netProblem);
    QFETCH(QString, sequence);
    QFETCH(QString, md5);

    TestHttpServer server;
    QVERIFY(server.start());
    QUrl url = server.url("/nothing/here.bin");
    if (refused) {
        // A port on which nothing listens; 0 means that none was found, and the test can't go on
        // then.
        const quint16 port = refusedPort();
        QVERIFY(port != 0);
        url.setPort(port);
    }
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), sequence);
    const DownloadData failed = rec.last(DownloadData::DNL_FAILED);
    QCOMPARE(failed.error, error);
    QCOMPARE(failed.netProblem, netProblem);
    QVERIFY(!failed.errorString.isEmpty());
    QCOMPARE(failed.md5, md5);

    // The window acts on the queue-done report: it carries the failure.
    const DownloadData done = rec.records.last();
    // The counts separate the two outcomes: totalCount includes the failed URL, downloadedCount
    // does not.
    QCOMPARE(done.error, error);
    QCOMPARE(done.netProblem, netProblem);
    QCOMPARE(done.errorString, failed.errorString);
    QCOMPARE(done.md5, md5);
    QCOMPARE(done.downloadedCount, 0);
    QCOMPARE(done.totalCount, 1);
}

void TestDownloadManager::connectionDroppedMidBody()
{
    const QByteArray body = makeBody(200 * 1000);
    // The server breaks off after 50000 of 200000 bytes. The MD5 and the file must cover just
    // those 50000 bytes, so what had arrived before the break is neither lost nor padded to the
    // announced length.
    const int sent = 50 * 1000;
    TestHttpServer server;
    server.addDrop("/chunk.bin", body, sent);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/chunk.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS FAILED QUEUE_DONE"));
    const DownloadData failed = rec.last(DownloadData::DNL_FAILED);
    QCOMPARE(failed.error, int(QNetworkReply::RemoteHostClosedError));
    // A connection closed by the other side is not counted as a network problem, unlike one that
    // is refused; the setError table has the same pair.
    QVERIFY(!failed.netProblem);
    QCOMPARE(failed.md5, md5Of(body.left(sent)));
    // The partial file stays; only a cancellation removes it.
    QCOMPARE(readFile(out.path() + "/chunk.bin"), body.left(sent));
    QCOMPARE(rec.records.last().downloadedCount, 0);
}

// A disk that fills up ends the transfer as a file error naming the file and
// the system's reason, not as a network failure; the partial file goes, and
// the manager waits for its user, as after a file that cannot be opened. The
// file system takes part of a write, then refuses the rest: Qt reports that
// part as a success without a reason.
void TestDownloadManager::fullDiskFails()
{
    QTemporaryDir out;
    SmallFs fs;
    const QString dir = out.path() + "/fs";
    // The file system holds 256 KiB, 262144 bytes, against a body of 2000000, so the disk fills up
    // in the middle of the transfer and not when the file is opened.
    if (!fs.start(dir, 256 * 1024)) {
        // A message with this prefix means that the machine can't provide such a file system,
        // which skips the test; another message is a real failure. mid(6) drops the five
        // characters of the prefix and the one after it, leaving the reason.
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    const QByteArray body = makeBody(2000 * 1000);
    TestHttpServer server;
    server.addData("/full", body);
    server.addData("/small", "small");
    QVERIFY(server.start());

    DownloadManager manager;
    manager.setOutputDir(dir);
    Recorder rec(&manager);
    manager.download(server.url("/full"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_FILE_ERROR));
    // Leaves time for reports that must not come: after a file error the manager stays where it
    // is, without FAILED or QUEUE_DONE.
    QTest::qWait(200);

    const QString path = dir + "/full";
    const DownloadData failed = rec.records.last();
    QCOMPARE(statusName(failed.status), QString("FILE_ERROR"));
    QCOMPARE(rec.count(DownloadData::DNL_FILE_ERROR), 1);
    QVERIFY2(!rec.sequence().contains("SUCCEEDED") && !rec.sequence().contains("FAILED")
                 && !rec.sequence().contains("QUEUE_DONE"),
             qPrintable(rec.sequence()));
    QCOMPARE(failed.errorString, "Cannot write file '" + path + "': No space left on device");
    QCOMPARE(failed.fileName, path);
    QVERIFY(!failed.netProblem);
    // exists() follows a link and is false for one that leads nowhere, so the link itself is asked
    // for too.
    QVERIFY(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink());
    // Nor is the file it was written to left beside the name.
    QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // Taken off the list because it does not come from the download; whatever remains would be a
    // working file left behind.
    left.removeAll(".filler");
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));

    // Told to go on, it fetches the next file.
    manager.cancelDownload();
    manager.setOutputDir(out.path());
    manager.download(server.url("/small"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(readFile(out.path() + "/small"), QByteArray("small"));
    QCOMPARE(rec.records.last().downloadedCount, 1);
}

void TestDownloadManager::announcedSize_data()
{
    QTest::addColumn<QString>("kind"); // data, flood, flood-unannounced
    QTest::addColumn<qint64>("bodySize");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<bool>("succeeds");

    // In 64 bits, since four times this is 4294967296 and doesn't fit into 32. The casts in the
    // rows are needed as well: Qt Test checks that the type streamed into a row is exactly that of
    // its column, and a plain number would be an int.
    const qint64 GiB = qint64(1) << 30;
    // The announced size is an upper bound, not an exact one: 99999 bytes for 100000 pass and
    // 100001 fail. Both 0 and -1 switch the check off.
    QTest::newRow("exact size") << "data" << qint64(100000) << qint64(100000) << true;
    QTest::newRow("shorter") << "data" << qint64(99999) << qint64(100000) << true;
    QTest::newRow("one byte more") << "data" << qint64(100001) << qint64(100000) << false;
    QTest::newRow("nothing announced") << "data" << qint64(100001) << qint64(-1) << true;
    QTest::newRow("zero counts as nothing announced") << "data" << qint64(100001) << qint64(0) << true;
    // The length in the answer's head gives it away before the body.
    QTest::newRow("4 GiB for 1 kB, length in the head") << "flood" << 4 * GiB << qint64(1024) << false;
    // Only the count of delivered bytes can stop this one.
    QTest::newRow("4 GiB for 1 kB, no length") << "flood-unannounced" << 4 * GiB << qint64(1024) << false;
    QTest::newRow("4 GiB for 3 MB, no length") << "flood-unannounced" << 4 * GiB << qint64(3000000) << false;
}

// A transfer held to the size announced for it: it stops as soon as it is
// over, its partial file goes, and it fails with a text that says why.
void TestDownloadManager::announcedSize()
{
    QFETCH(QString, kind);
    QFETCH(qint64, bodySize);
    QFETCH(qint64, announced);
    QFETCH(bool, succeeds);

    TestHttpServer server;
    // Only the "data" rows build a body. makeBody takes an int, and the 4 GiB of a flood would
    // neither fit into it nor be worth keeping in memory; the server produces those bytes itself.
    const QByteArray body = kind == "data" ? makeBody(int(bodySize)) : QByteArray();
    if (kind == "data")
        server.addData("/b/u1.pck", body);
    else
        server.addFlood("/b/u1.pck", bodySize, kind == "flood");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    manager.download(server.url("/b/u1.pck"), announced);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 60000));

    const DownloadData done = rec.records.last();
    if (succeeds) {
        QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
        QCOMPARE(readFile(out.filePath("u1.pck")), body);
        QCOMPARE(done.error, 0);
        return;
    }
    // Only the end of the sequence is compared, because how many reports come before the stop
    // depends on whether the length in the head or the count of received bytes gave the excess
    // away.
    QVERIFY2(rec.sequence().endsWith("FAILED QUEUE_DONE"), qPrintable(rec.sequence()));
    QVERIFY(!rec.sequence().contains("SUCCEEDED"));
    // The manager ends the transfer itself, so no error of the network describes it; it is
    // reported with this code and is not a network problem.
    QCOMPARE(done.error, int(QNetworkReply::UnknownContentError));
    QVERIFY(!done.netProblem);
    QVERIFY2(done.errorString.contains(QString("more than the %1").arg(announced)), qPrintable(done.errorString));
    QVERIFY2(done.errorString.contains("u1.pck"), qPrintable(done.errorString));
    QVERIFY(!QFileInfo::exists(out.filePath("u1.pck")));
    for (const DownloadData &d : rec.records) {
        if (d.status == DownloadData::DNL_PROGRESS && kind != "flood-unannounced")
            QVERIFY(d.bytesReceived <= qMax(announced, bodySize));
    }
    // Stopped at once: what the server got out is a small part of its
    // flood, and the time that of a few megabytes.
    if (kind != "data") {
        QTest::qWait(100);
        // The bound is far above the announced size because the server may fill the socket buffers
        // before it notices the end. 64 MiB out of 4 GiB still proves that the transfer was cut
        // off and not drained.
        QVERIFY2(server.bytesSent("/b/u1.pck") < 64 * 1024 * 1024,
                 qPrintable(QString::number(server.bytesSent("/b/u1.pck"))));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    }
}

void TestDownloadManager::statusBeforeSize_data()
{
    QTest::addColumn<QString>("kind"); // page (with its length), flood (without)
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("destination");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    const int file = DownloadManager::DEST_FILE;
    const int memory = DownloadManager::DEST_BUFFER;
    const int notFound = QNetworkReply::ContentNotFoundError;
    // The test serves error pages of 2000 bytes. Against 256 or 100 announced bytes the page is
    // too long, against 4096 it is not, and for memory the limit of 1000 is exceeded. The expected
    // error is the one of the status in each case, so the result must not depend on which limit
    // the page would break.
    QTest::newRow("404 page longer than announced") << "page" << 404 << file << qint64(256) << notFound << "Not Found";
    QTest::newRow("404 page shorter than announced") << "page" << 404 << file << qint64(4096) << notFound
                                                     << "Not Found";
    QTest::newRow("500 page longer than announced") << "page" << 500 << file << qint64(100)
                                                    << int(QNetworkReply::InternalServerError)
                                                    << "Internal Server Error";
    QTest::newRow("endless 404, announced") << "flood" << 404 << file << qint64(1024) << notFound << "Not Found";
    QTest::newRow("404 page beyond the memory limit") << "page" << 404 << memory << qint64(-1) << notFound
                                                      << "Not Found";
    QTest::newRow("endless 404 into memory") << "flood" << 404 << memory << qint64(-1) << notFound << "Not Found";
}

// An error page is judged by its status, whatever its length: the failure
// says what the server replied, never that it sent too much.
void TestDownloadManager::statusBeforeSize()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(int, destination);
    QFETCH(qint64, announced);
    QFETCH(int, error);
    QFETCH(QString, reason);

    TestHttpServer server;
    // The flood is sent without a length and with the row's status, so nothing but its status line
    // tells the manager that it is an error page, and the transfer must end without waiting for
    // the body's end.
    if (kind == "page")
        server.addErrorPage("/b/tesk9-core.tgz-03", status, reason.toLatin1(), QByteArray(2000, 'e'));
    else
        server.addFlood("/b/tesk9-core.tgz-03", qint64(4) << 30, false, status);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    manager.setDestination(destination);
    // Set for the file rows too, where it has no effect: the limit applies to downloads into
    // memory, as the last row of the memoryLimit table shows.
    manager.setMemoryLimit(1000);
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    const QUrl url = server.url("/b/tesk9-core.tgz-03");
    manager.download(url, announced);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 30000));

    const DownloadData done = rec.records.last();
    QVERIFY2(rec.sequence().endsWith("FAILED QUEUE_DONE"), qPrintable(rec.sequence()));
    QCOMPARE(done.error, error);
    // This is the wording Qt gives to an HTTP error, with the server's reason phrase at its end.
    // An exact comparison excludes the manager's own text about too many bytes.
    QCOMPARE(done.errorString, "Error transferring " + url.toString() + " - server replied: " + reason);
    QVERIFY(!done.netProblem);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    if (kind == "flood") {
        QTest::qWait(100);
        QVERIFY2(server.bytesSent("/b/tesk9-core.tgz-03") < 64 * 1024 * 1024,
                 qPrintable(QString::number(server.bytesSent("/b/tesk9-core.tgz-03"))));
    }
}

void TestDownloadManager::memoryLimit_data()
{
    QTest::addColumn<QString>("kind"); // data, flood, flood-unannounced
    QTest::addColumn<qint64>("bodySize");
    QTest::addColumn<int>("destination");
    QTest::addColumn<bool>("succeeds");

    const qint64 GiB = qint64(1) << 30;
    const int file = DownloadManager::DEST_FILE;
    const int memory = DownloadManager::DEST_BUFFER;
    // The limit is set to 1000 bytes in the test: 1000 are accepted, 1001 are refused. The two
    // floods separate the ways an excess is found, from the length in the head or by counting what
    // arrives.
    QTest::newRow("at the limit") << "data" << qint64(1000) << memory << true;
    QTest::newRow("one byte more") << "data" << qint64(1001) << memory << false;
    QTest::newRow("endless, length in the head") << "flood" << 4 * GiB << memory << false;
    QTest::newRow("endless, no length") << "flood-unannounced" << 4 * GiB << memory << false;
    // Files have their announced sizes; the limit is memory's.
    QTest::newRow("into a file") << "data" << qint64(5000) << file << true;
}

// What a download into memory may bring is bounded: a server that keeps
// sending fails the transfer within a few megabytes, with a text that
// names the file and the limit.
void TestDownloadManager::memoryLimit()
{
    QFETCH(QString, kind);
    QFETCH(qint64, bodySize);
    QFETCH(int, destination);
    QFETCH(bool, succeeds);

    TestHttpServer server;
    const QByteArray body = kind == "data" ? makeBody(int(bodySize)) : QByteArray();
    if (kind == "data")
        server.addData("/setup/sm_task.xml", body);
    else
        server.addFlood("/setup/sm_task.xml", bodySize, kind == "flood");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    manager.setDestination(destination);
    manager.setMemoryLimit(1000);
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    // No size is passed, so the memory limit alone has to stop the transfer, unlike in
    // announcedSize.
    manager.download(server.url("/setup/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 60000));

    const DownloadData done = rec.records.last();
    if (succeeds) {
        QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
        QCOMPARE(destination == DownloadManager::DEST_FILE ? readFile(out.filePath("sm_task.xml")) : manager.dnlBuffer,
                 body);
        return;
    }
    QVERIFY2(rec.sequence().endsWith("FAILED QUEUE_DONE"), qPrintable(rec.sequence()));
    QCOMPARE(done.error, int(QNetworkReply::UnknownContentError));
    QCOMPARE(done.errorString, QString("The server sent more than 1000 bytes for sm_task.xml, more than the program "
                                       "takes for it; the download was stopped"));
    // The buffer may keep what came before the stop, but never grows past the limit, not even by
    // the chunk that broke it.
    QVERIFY(manager.dnlBuffer.size() <= 1000);
    QTest::qWait(100);
    QVERIFY2(server.bytesSent("/setup/sm_task.xml") < 64 * 1024 * 1024,
             qPrintable(QString::number(server.bytesSent("/setup/sm_task.xml"))));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

void TestDownloadManager::stallLimit_data()
{
    QTest::addColumn<QString>("kind"); // silent, stall, trickle
    QTest::addColumn<int>("step");     // trickle: bytes every 100 ms
    QTest::addColumn<int>("limit");    // ms; 0: none
    QTest::addColumn<bool>("succeeds");

    // In the trickle rows step bytes are sent every 100 ms: 4 make 40 bytes a second, 90 make 900
    // and 150 make 1500. The least progress is 1024 bytes per limit interval, here one second, so
    // 900 fail and 1500 pass. With a limit of 0 even 40 bytes a second are let through.
    QTest::newRow("never answers") << "silent" << 0 << 1000 << false;
    QTest::newRow("stops after a part") << "stall" << 0 << 1000 << false;
    QTest::newRow("a few bytes now and then") << "trickle" << 4 << 1000 << false;
    // 900 bytes in every second: just under the least progress.
    QTest::newRow("just too slow") << "trickle" << 90 << 1000 << false;
    // Slow but steady, as a poor link is: 1.5 kB in every second.
    QTest::newRow("slow but steady") << "trickle" << 150 << 1000 << true;
    QTest::newRow("a few bytes, no limit") << "trickle" << 4 << 0 << true;
}

void TestDownloadManager::stallLimit()
{
    QFETCH(QString, kind);
    QFETCH(int, step);
    QFETCH(int, limit);
    QFETCH(bool, succeeds);

    // A trickle that lasts about 3 s, long enough for the limit to judge it.
    const QByteArray body = makeBody(kind == "trickle" ? step * 30 : 100000);
    TestHttpServer server;
    if (kind == "silent")
        server.addSilent("/u1.pck");
    else if (kind == "stall")
        server.addStall("/u1.pck", body, 20000);
    else
        server.addTrickle("/u1.pck", body, step, 100);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    manager.setStallLimit(limit);
    QCOMPARE(manager.stallLimit(), limit);
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    manager.download(server.url("/u1.pck"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 20000));
    const qint64 elapsed = clock.elapsed();

    const DownloadData done = rec.records.last();
    if (succeeds) {
        QCOMPARE(done.error, 0);
        QCOMPARE(readFile(out.filePath("u1.pck")), body);
        return;
    }
    QVERIFY2(rec.sequence().endsWith("FAILED QUEUE_DONE"), qPrintable(rec.sequence()));
    QCOMPARE(done.error, int(QNetworkReply::TimeoutError));
    // A stall counts as a network problem and is reported as a timeout, whereas a transfer stopped
    // for its size is not one.
    QVERIFY(done.netProblem);
    QCOMPARE(done.errorString,
             QString("The download of u1.pck stalled: less than 1024 bytes arrived in 1 s"));
    // Ended by the limit (a timer may fire a few percent early), well
    // before the trickle's end.
    QVERIFY2(elapsed >= limit * 9 / 10 && elapsed < 2 * limit + 500, qPrintable(QString::number(elapsed)));
}

// The limit holds for each transfer of a queue on its own, and a cancelled
// transfer reports nothing more when its limit would have run out.
void TestDownloadManager::stallLimitOverQueueAndCancel()
{
    TestHttpServer server;
    server.addSilent("/silent.bin");
    server.addData("/good.bin", "good");
    QVERIFY(server.start());
    QTemporaryDir out;
    DownloadManager manager;
    manager.setOutputDir(out.path());
    manager.setStallLimit(500);
    Recorder rec(&manager);
    // The first transfer uses up its whole 500 ms and fails; the second must start with a limit of
    // its own and succeed. A limit counted over the whole queue would end it as well.
    manager.download(server.url("/silent.bin"));
    manager.download(server.url("/good.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 10000));
    QCOMPARE(rec.count(DownloadData::DNL_FAILED), 1);
    QCOMPARE(rec.count(DownloadData::DNL_SUCCEEDED), 1);
    QCOMPARE(readFile(out.filePath("good.bin")), QByteArray("good"));

    // Cleared so that the wait for DNL_STARTED below means the new transfer and not the reports of
    // the first queue.
    rec.records.clear();
    manager.download(server.url("/silent.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_STARTED));
    manager.cancelDownload();
    // Twice the limit of 500 ms: a timer that outlived the cancellation would have fired by now
    // and added a FAILED report.
    QTest::qWait(1000);
    QCOMPARE(rec.sequence(), QString("STARTED CANCELLED"));
}

void TestDownloadManager::clearQueueIssuesNothing()
{
    TestHttpServer server;
    server.addData("/a.bin", "a");
    server.addData("/b.bin", "b");
    QVERIFY(server.start());
    QTemporaryDir out;
    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/a.bin"));
    manager.download(server.url("/b.bin"));
    // download() only queues; the first request goes out from the event loop. Cleared before
    // control returns there, both URLs vanish without a request or a file. The start already asked
    // for still comes, finds the queue empty and reports QUEUE_DONE.
    manager.clearQueue();
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.sequence(), QString("QUEUE_DONE"));
    QVERIFY(server.requests().isEmpty());
    QVERIFY(QDir(out.path()).isEmpty());

    // The manager takes new URLs afterwards.
    manager.download(server.url("/b.bin"));
    // Two, because the queue-done report of the cleared queue is still in the list.
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 2));
    QCOMPARE(readFile(out.path() + "/b.bin"), QByteArray("b"));
}

void TestDownloadManager::cancel_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<bool>("afterData"); // false: cancel on the started report

    // Cancelling at the started report and cancelling after data are different states: in the
    // first no byte has arrived, in the second there is content to remove from the disk or the
    // buffer.
    QTest::newRow("file, part received") << int(DownloadManager::DEST_FILE) << true;
    QTest::newRow("file, nothing received") << int(DownloadManager::DEST_FILE) << false;
    QTest::newRow("memory, part received") << int(DownloadManager::DEST_BUFFER) << true;
}

void TestDownloadManager::cancel()
{
    QFETCH(int, destination);
    QFETCH(bool, afterData);

    const QByteArray body = makeBody(300 * 1000);
    TestHttpServer server;
    // The server announces 300000 bytes, sends 100000 and then holds the connection open. The
    // transfer can't end by itself, so the cancellation surely meets it while it is running.
    server.addStall("/big.bin", body, 100 * 1000);
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    manager.setDestination(destination);
    Recorder rec(&manager);
    QByteArray bufferBeforeCancel;
    bool fileBeforeCancel = false;
    qint64 receivedAtCancel = -1;
    // Cancelling from inside a report is what the download page does.
    rec.onRecord = [&](const DownloadData &d) {
        // cancelDownload() reports from inside this callback, which brings the recorder back here.
        // The byte count, set before the cancellation, doubles as the mark that it has been done;
        // without it the later download of the small file would be cancelled too.
        if (receivedAtCancel >= 0)
            return;
        const bool now = afterData ? d.status == DownloadData::DNL_PROGRESS && d.bytesReceived > 0
                                   : d.status == DownloadData::DNL_STARTED;
        if (now) {
            // Byte count and buffer are read before the call below, because the cancellation
            // empties the buffer and the checks need the state just before it.
            receivedAtCancel = afterData ? d.bytesReceived : 0;
            // Written beside its name, which it takes only when complete.
            fileBeforeCancel = !QFile::exists(out.path() + "/big.bin")
                               && !QDir(out.path()).isEmpty(QDir::Files | QDir::Hidden);
            bufferBeforeCancel = manager.dnlBuffer;
            manager.cancelDownload();
        }
    };
    manager.download(server.url("/big.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_CANCELLED));
    QTest::qWait(100); // nothing may follow a cancellation

    QVERIFY(receivedAtCancel < body.size());
    const DownloadData last = rec.records.last();
    QCOMPARE(last.status, int(DownloadData::DNL_CANCELLED));
    // The cancelled report carries the MD5 of what had been received. When cancelled at the start,
    // left(0) is empty and the sum is that of no bytes.
    QCOMPARE(last.md5, md5Of(body.left(receivedAtCancel)));
    QCOMPARE(rec.count(DownloadData::DNL_QUEUE_DONE), 0);
    // A cancelled queue is not a finished one: neither the queue-done report nor the finished
    // signal may come.
    QVERIFY(rec.finishedAfter.isEmpty());
    QVERIFY(manager.dnlBuffer.isEmpty());
    if (destination == DownloadManager::DEST_FILE) {
        QVERIFY(fileBeforeCancel);
        // Hidden files are looked for as well, since the partial data lies under another name than
        // the output's.
        QVERIFY(QDir(out.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    } else {
        QCOMPARE(bufferBeforeCancel, body.left(receivedAtCancel));
    }

    // The manager is idle again and takes the next URL.
    server.addData("/small.bin", "abc");
    manager.download(server.url("/small.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.last(DownloadData::DNL_SUCCEEDED).md5, md5Of("abc"));
}

void TestDownloadManager::cancelWhileIdleKeepsLastFile()
{
    TestHttpServer server;
    server.addData("/done.bin", "finished data");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/done.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    // No transfer is running, yet the call reports CANCELLED. It carries the MD5 of the last
    // transfer, and the complete file stays, so a cancellation removes the file of a running
    // transfer and not the last one written.
    manager.cancelDownload();
    QCOMPARE(rec.records.last().status, int(DownloadData::DNL_CANCELLED));
    QCOMPARE(rec.records.last().md5, md5Of("finished data"));
    QCOMPARE(readFile(out.path() + "/done.bin"), QByteArray("finished data"));
}

void TestDownloadManager::cancelInsideFinalReport_data()
{
    QTest::addColumn<QString>("firstPath");
    QTest::addColumn<int>("cancelOn");
    QTest::addColumn<QString>("sequence");

    // The last status is CANCELLED in both rows although the transfer itself had ended: the
    // cancellation takes the place of the next start and of QUEUE_DONE.
    QTest::newRow("on success") << "/a.bin" << int(DownloadData::DNL_SUCCEEDED)
                                << "STARTED PROGRESS SUCCEEDED CANCELLED";
    QTest::newRow("on failure") << "/missing.bin" << int(DownloadData::DNL_FAILED)
                                << "STARTED PROGRESS FAILED CANCELLED";
}

// A receiver that cancels from inside the report that ends a transfer stops
// the queue as any cancellation does: no next URL, no queue-done report.
void TestDownloadManager::cancelInsideFinalReport()
{
    QFETCH(QString, firstPath);
    QFETCH(int, cancelOn);
    QFETCH(QString, sequence);

    TestHttpServer server;
    server.addData("/a.bin", "first");
    server.addData("/b.bin", "second");
    server.addData("/c.bin", "third");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    // Allows one cancellation only. In the success row the two later downloads report the same
    // status and would otherwise be cancelled as well.
    bool cancelled = false;
    rec.onRecord = [&](const DownloadData &d) {
        if (!cancelled && d.status == cancelOn) {
            cancelled = true;
            manager.cancelDownload();
        }
    };
    manager.download(server.url(firstPath));
    manager.download(server.url("/b.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_CANCELLED));
    QTest::qWait(200);

    QCOMPARE(rec.sequence(), sequence);
    QVERIFY(rec.finishedAfter.isEmpty());
    // The second URL was queued, but no request for it may have gone out.
    QCOMPARE(server.requests().size(), 1);
    if (cancelOn == DownloadData::DNL_SUCCEEDED) // a finished file is no partial one
        QCOMPARE(readFile(out.path() + "/a.bin"), QByteArray("first"));

    // The URL left in the queue goes first once the manager is given another.
    rec.records.clear();
    manager.download(server.url("/c.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    QCOMPARE(readFile(out.path() + "/b.bin"), QByteArray("second"));
    QCOMPARE(readFile(out.path() + "/c.bin"), QByteArray("third"));
    QCOMPARE(rec.records.last().totalCount, 3);
}

void TestDownloadManager::unwritableOutputDir_data()
{
    QTest::addColumn<QString>("subPath");
    // Both rows make it impossible to create the file whatever the rights of the account are. A
    // directory without write permission would not do, since root may write there all the same.
    QTest::newRow("missing directory") << "no/such/dir";
    QTest::newRow("directory is a file") << "plain-file";
}

void TestDownloadManager::unwritableOutputDir()
{
    QFETCH(QString, subPath);
    QTemporaryDir out;
    // Made for both rows, though only the second uses it as if it were a directory.
    QFile plain(out.path() + "/plain-file");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    TestHttpServer server;
    server.addData("/chunk.bin", "data");
    QVERIFY(server.start());

    DownloadManager manager;
    const QString dir = out.path() + "/" + subPath;
    manager.setOutputDir(dir);
    Recorder rec(&manager);
    const QUrl url = server.url("/chunk.bin");
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_FILE_ERROR));
    QTest::qWait(100);

    // The output is opened before the request is sent, so the error comes without a STARTED in
    // front of it. No QUEUE_DONE follows either: the manager waits for its user.
    QCOMPARE(rec.sequence(), QString("FILE_ERROR"));
    const DownloadData d = rec.records.last();
    QCOMPARE(d.fileName, dir + "/chunk.bin");
    QCOMPARE(d.url, QString::fromLatin1(url.toEncoded()));
    QVERIFY(!d.errorString.isEmpty());
    QVERIFY(server.requests().isEmpty()); // no request is issued
}

void TestDownloadManager::queueResumesAfterFileError()
{
    TestHttpServer server;
    server.addData("/one.bin", "1");
    server.addData("/two.bin", "22");
    server.addData("/three.bin", "333");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    // This directory does not exist, so the first URL ends in a file error while the second is
    // still queued.
    manager.setOutputDir(out.path() + "/missing");
    Recorder rec(&manager);
    manager.download(server.url("/one.bin"));
    manager.download(server.url("/two.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_FILE_ERROR));
    manager.cancelDownload(); // what the download page does after a write error
    QTest::qWait(50);
    QCOMPARE(rec.sequence(), QString("FILE_ERROR CANCELLED"));

    // The URL left behind must not block the queue for good.
    manager.setOutputDir(out.path());
    manager.download(server.url("/three.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(readFile(out.path() + "/two.bin"), QByteArray("22"));
    QCOMPARE(readFile(out.path() + "/three.bin"), QByteArray("333"));
    // Two of three: the URL that met the file error is dropped and not tried again, while the one
    // behind it is fetched once a new URL sets the queue going.
    QCOMPARE(rec.records.last().downloadedCount, 2);
    QCOMPARE(rec.records.last().totalCount, 3);
}

void TestDownloadManager::redirectIsNotFollowed()
{
    TestHttpServer server;
    server.addRedirect("/old.bin", "/new.bin", "moved");
    server.addData("/new.bin", "the new content");
    QVERIFY(server.start());
    QTemporaryDir out;

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/old.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QTest::qWait(50);

    // The redirect counts as a success. Its own short body is saved under the name asked for, and
    // the MD5 is that of this body, so whoever compares sums will see that it is not the file.
    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    QCOMPARE(rec.records.last().md5, md5Of("moved"));
    QCOMPARE(readFile(out.path() + "/old.bin"), QByteArray("moved"));
    QVERIFY(!QFile::exists(out.path() + "/new.bin"));
    // One request in all, and for the old path: the new location was not asked for.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().path, QString("/old.bin"));
}

void TestDownloadManager::proxyGetsItsCredentials_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // The password contains a colon and an at sign, which separate the parts of a login in a URL.
    // It has to arrive unchanged, so it can't have been put together with the user name in a URL
    // and split again.
    QTest::newRow("user and password") << "alice" << "pa:ss@word";
    QTest::newRow("empty password") << "alice" << "";
}

void TestDownloadManager::proxyGetsItsCredentials()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    const QByteArray body = makeBody(20 * 1000);
    // The test server plays the proxy. It serves the path itself, so the host named in the URL is
    // never looked up or contacted.
    TestHttpServer proxy;
    proxy.setProxyCredentials(user, password);
    proxy.addData("/setup/sm_task.xml", body);
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), user, password));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    // A host name that is not loopback, so the proxy is not bypassed.
    manager.download(QUrl("http://downloads.example.org/setup/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.last(DownloadData::DNL_SUCCEEDED).md5, md5Of(body));
    QCOMPARE(manager.dnlBuffer, body);
    // The last request is the one that was answered; an attempt without the login may come before
    // it. A request to an HTTP proxy names the full URL as its target, which shows that the proxy
    // was really used.
    const TestHttpServer::Request last = proxy.requests().last();
    QCOMPARE(last.target, QByteArray("http://downloads.example.org/setup/sm_task.xml"));
    QCOMPARE(last.proxyAuthorization, "Basic " + (user + ':' + password).toUtf8().toBase64());
    // The login belongs to the proxy alone and must not appear in the header meant for the web
    // server.
    QCOMPARE(last.authorization, QByteArray());
}

void TestDownloadManager::proxyWithoutCredentialsFails()
{
    TestHttpServer proxy;
    proxy.setProxyCredentials("alice", "secret");
    proxy.addData("/setup/sm_task.xml", "data");
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort()));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    manager.download(QUrl("http://downloads.example.org/setup/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    const DownloadData done = rec.records.last();
    QCOMPARE(done.error, int(QNetworkReply::ProxyAuthenticationRequiredError));
    QCOMPARE(done.downloadedCount, 0);
    QVERIFY(!proxy.requests().isEmpty());
    // Each attempt is looked at, not just the last: without a login set, none may be made up or
    // sent empty.
    for (const TestHttpServer::Request &r : proxy.requests())
        QCOMPARE(r.proxyAuthorization, QByteArray());
}

// The window keeps one manager for the whole run: after a refusal the user
// revises the proxy in the dialog and the next transfer must use the new one.
void TestDownloadManager::proxyCredentialsRevisedBetweenTransfers()
{
    TestHttpServer proxy;
    proxy.setProxyCredentials("alice", "secret");
    proxy.addData("/setup/sm_task.xml", "task");
    QVERIFY(proxy.start());
    // The wrong password comes first, so that the manager and Qt have a chance to remember it. Had
    // either kept it, the second transfer would fail as well.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), "alice", "wrong"));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    const QUrl url("http://downloads.example.org/setup/sm_task.xml");
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.records.last().error, int(QNetworkReply::ProxyAuthenticationRequiredError));
    QVERIFY(rec.records.last().proxyLoginRefused());
    // The refusal names the proxy, never the credentials.
    QCOMPARE(rec.last(DownloadData::DNL_FAILED).errorString,
             QString("The proxy 127.0.0.1:%1 refused the login").arg(proxy.serverPort()));
    QCOMPARE(rec.records.last().errorString, rec.last(DownloadData::DNL_FAILED).errorString);

    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), "alice", "secret"));
    manager.download(url);
    // The second queue-done report is waited for; the first, from the refused transfer, is still
    // in the list.
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 2));
    QCOMPARE(rec.records.last().error, 0);
    QCOMPARE(rec.records.last().downloadedCount, 1);
    QCOMPARE(manager.dnlBuffer, QByteArray("task"));
    QCOMPARE(proxy.requests().last().proxyAuthorization, QByteArray("Basic " + QByteArray("alice:secret").toBase64()));
}

// A proxy that turns the login down, over HTTP (a GET) and over HTTPS (a
// CONNECT), however it says so: the refusal names the proxy, and the login
// is offered once per transfer, never again and again.
void TestDownloadManager::proxyRefusesEveryLogin_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("challenge");

    // Eight rows: two schemes, each with a 407 and a 401, with and without a challenge. A 401
    // normally comes from a web server, so the manager must find out that it was the proxy that
    // answered so.
    for (const char *scheme : {"http", "https"}) {
        QTest::addRow("%s, 407 with a challenge", scheme) << scheme << 407 << true;
        QTest::addRow("%s, 407 without a challenge", scheme) << scheme << 407 << false;
        // tinyproxy answers a wrong password so.
        QTest::addRow("%s, 401 with a challenge", scheme) << scheme << 401 << true;
        QTest::addRow("%s, 401 without a challenge", scheme) << scheme << 401 << false;
    }
}

void TestDownloadManager::proxyRefusesEveryLogin()
{
    QFETCH(QString, scheme);
    QFETCH(int, status);
    QFETCH(bool, challenge);
    TestHttpServer proxy;
    proxy.refuseProxyLogins(status, challenge);
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), "alice", "secret"));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    // For https the proxy is asked with CONNECT and refuses already there, so no TLS connection
    // comes about and no certificate is needed.
    manager.download(QUrl(scheme + "://downloads.example.org/setup/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    const DownloadData done = rec.records.last();
    QVERIFY2(done.proxyLoginRefused(), qPrintable(done.errorString));
    QCOMPARE(done.errorString, QString("The proxy 127.0.0.1:%1 refused the login").arg(proxy.serverPort()));
    QCOMPARE(done.downloadedCount, 0);
    // The first attempt without the login, the login at most twice (Qt
    // may send it once more before it asks again), and no more.
    QStringList seen;
    int withLogin = 0;
    for (const TestHttpServer::Request &r : proxy.requests()) {
        // The lines collected here serve as the message when the count is wrong. At most 3
        // requests are allowed: one without the login and two with it.
        seen << r.method + ' ' + r.target + ' ' + r.proxyAuthorization;
        if (!r.proxyAuthorization.isEmpty()) {
            QCOMPARE(r.proxyAuthorization, "Basic " + QByteArray("alice:secret").toBase64());
            ++withLogin;
        }
    }
    QVERIFY2(seen.size() <= 3 && withLogin <= 2, qPrintable(seen.join('\n')));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

// Qt answers a proxy from the proxy's own settings before it asks; the
// manager's answers are checked here directly.
void TestDownloadManager::credentialAnswers()
{
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "alice", "secret");
    QNetworkProxy::setApplicationProxy(proxy);
    DownloadManager manager;

    // The answer is asked for by calling the slot by its name through Qt's meta-object system.
    // Q_ARG types must match the slot's signature; if slot or signature is changed, the call
    // returns false and QVERIFY reports it. The direct connection makes sure the authenticator is
    // filled when the call returns.
    QAuthenticator forProxy;
    QVERIFY(QMetaObject::invokeMethod(&manager, "proxyAuthenticationRequired", Qt::DirectConnection,
                                      Q_ARG(QNetworkProxy, proxy), Q_ARG(QAuthenticator *, &forProxy)));
    QCOMPARE(forProxy.user(), QString("alice"));
    QCOMPARE(forProxy.password(), QString("secret"));

    QAuthenticator forServer;
    // Filled beforehand so that the test can tell clearing from doing nothing: the manager must
    // empty the values, because a web server gets no login from it.
    forServer.setUser("preset");
    forServer.setPassword("preset");
    QVERIFY(QMetaObject::invokeMethod(&manager, "authenticationRequired", Qt::DirectConnection,
                                      Q_ARG(QNetworkReply *, nullptr),
                                      Q_ARG(QAuthenticator *, &forServer)));
    QCOMPARE(forServer.user(), QString());
    QCOMPARE(forServer.password(), QString());
}

// A proxy's 401 leaves the manager asking the proxy what it meant; a
// cancellation meanwhile ends the transfer, and the proxy's late answer
// reports nothing more.
void TestDownloadManager::cancelWhileAskingTheProxy()
{
    TestHttpServer proxy;
    // The proxy answers the plain request with 401 at once but holds back its answer to CONNECT
    // for 300 ms. In that gap the transfer is over for the network and not yet reported.
    proxy.refuseProxyLogins(401, true, 300);
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), "alice", "secret"));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    manager.download(QUrl("http://downloads.example.org/setup/sm_task.xml"));
    const auto asked = [&proxy] {
        // The list is kept in a variable because both iterators must come from the same container;
        // two calls of requests() could return two different copies.
        const QList<TestHttpServer::Request> requests = proxy.requests();
        return std::any_of(requests.cbegin(), requests.cend(),
                           [](const TestHttpServer::Request &r) { return r.method == "CONNECT"; });
    };
    QTRY_VERIFY(asked());
    // The reply has ended, its end not yet reported.
    QCOMPARE(rec.count(DownloadData::DNL_FAILED), 0);
    manager.cancelDownload();
    // Twice the proxy's delay of 300 ms, so the late answer has come and would have been reported
    // by now.
    QTest::qWait(600);
    QCOMPARE(rec.records.last().status, int(DownloadData::DNL_CANCELLED));
    QCOMPARE(rec.count(DownloadData::DNL_CANCELLED), 1);
    QVERIFY2(!rec.sequence().contains("FAILED") && !rec.sequence().contains("QUEUE_DONE")
                 && !rec.sequence().contains("NO_REPLY"),
             qPrintable(rec.sequence()));
}

void TestDownloadManager::proxyGivesNoAnswer_data()
{
    QTest::addColumn<int>("connectDelay"); // negative: the CONNECT is closed unanswered
    // In ms and longer than the 15 s the test allows, so waiting for the answer would fail the
    // row; the manager has to give up by itself. The second row has the connection closed instead,
    // which needs no time limit to be noticed.
    QTest::newRow("CONNECT never answered") << 20000;
    QTest::newRow("CONNECT closed unanswered") << -1;
}

// A 401 to a plain request through a proxy that does not answer the
// probe: nobody knows whether the proxy or the server asked, and the text
// says only what is known.
void TestDownloadManager::proxyGivesNoAnswer()
{
    QFETCH(int, connectDelay);
    TestHttpServer proxy;
    proxy.refuseProxyLogins(401, true, connectDelay);
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort(), "alice", "secret"));

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    QElapsedTimer clock;
    clock.start();
    manager.download(QUrl("http://downloads.example.org/setup/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE, 1, 30000));

    const DownloadData &last = rec.records.last();
    // Left as a plain request for a login: without an answer to the probe the refusal can't be
    // laid on the proxy, so proxyLoginRefused() stays false and the text names both the file and
    // the proxy.
    QCOMPARE(last.error, int(QNetworkReply::AuthenticationRequiredError));
    QVERIFY(!last.proxyLoginRefused());
    QVERIFY(!last.netProblem);
    QCOMPARE(last.errorString,
             QString("A login was asked for sm_task.xml through the proxy 127.0.0.1:%1").arg(proxy.serverPort()));
    const QList<TestHttpServer::Request> requests = proxy.requests();
    // Makes sure that the probe was sent. Without it the same text could come from a manager that
    // never asked.
    QVERIFY(std::any_of(requests.cbegin(), requests.cend(),
                        [](const TestHttpServer::Request &r) { return r.method == "CONNECT"; }));
    // The unanswered probe was waited for no longer than its limit.
    if (connectDelay > 0)
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
}

void TestDownloadManager::webServerGetsNoCredentials_data()
{
    QTest::addColumn<bool>("throughProxy");
    QTest::newRow("direct") << false;
    // The proxy took its login and handed the request on: the 401 is the
    // server's, however much it looks like tinyproxy's refusal.
    QTest::newRow("through a proxy that took the login") << true;
}

void TestDownloadManager::webServerGetsNoCredentials()
{
    QFETCH(bool, throughProxy);
    TestHttpServer server;
    server.addAuthRequired("/private/file.bin");
    QVERIFY(server.start());
    QUrl url = server.url("/private/file.bin");
    QString named = QString("127.0.0.1:%1").arg(server.serverPort());
    // In this row one server plays both parts: it checks the proxy login first and then answers
    // 401 for the path itself. The URL names no port, so the text is expected with the default
    // port 80.
    if (throughProxy) {
        server.setProxyCredentials("alice", "secret");
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server.serverPort(), "alice", "secret"));
        url = QUrl("http://downloads.example.org/private/file.bin");
        named = "downloads.example.org:80";
    }

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.records.last().error, int(QNetworkReply::AuthenticationRequiredError));
    QVERIFY(!rec.records.last().proxyLoginRefused());
    QCOMPARE(rec.records.last().errorString, "The server " + named + " asks for a login for file.bin");
    QVERIFY(!server.requests().isEmpty());
    // The login for the proxy must not be offered to the web server, on the first request or on a
    // repetition after the 401.
    for (const TestHttpServer::Request &r : server.requests())
        QCOMPARE(r.authorization, QByteArray());
}

// A -uri may carry a user name and password: the texts that are printed and
// logged name the URL without them.
void TestDownloadManager::errorTextsWithoutCredentials_data()
{
    QTest::addColumn<QString>("userInfo"); // as written into the URL
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("secrets"); // none may appear in the text
    QTest::addColumn<QString>("text");        // @ stands for 127.0.0.1:<port>

    // The secrets are listed both as written in the URL and decoded, since either form in a text
    // would give them away: "p%40ss" is also looked for as "p@ss". The login of the last two kinds
    // of row, user only and refused by the server, must vanish as completely as a full one.
    QTest::newRow("not found") << "alice:uriSecret" << "/missing.xml" << QStringList{"alice", "uriSecret"}
                               << "Error transferring http://@/missing.xml - server replied: Not Found";
    QTest::newRow("not found, query") << "alice:uriSecret" << "/sm_task.xml?" << QStringList{"alice", "uriSecret"}
                                      << "Error transferring http://@/sm_task.xml? - server replied: Not Found";
    QTest::newRow("escaped characters") << "al%20ice:p%40ss%20w%2Frd" << "/missing.xml"
                                        << QStringList{"al ice", "al%20ice", "p@ss", "p%40ss", "w%2Frd", "w/rd"}
                                        << "Error transferring http://@/missing.xml - server replied: Not Found";
    QTest::newRow("user only") << "bob" << "/missing.xml" << QStringList{"bob"}
                               << "Error transferring http://@/missing.xml - server replied: Not Found";
    // The server refuses the URL's own login: no proxy is involved.
    QTest::newRow("login refused by the server") << "alice:uriSecret" << "/private.bin"
                                                 << QStringList{"alice", "uriSecret"}
                                                 << "The server @ asks for a login for private.bin";
}

void TestDownloadManager::errorTextsWithoutCredentials()
{
    QFETCH(QString, userInfo);
    QFETCH(QString, path);
    QFETCH(QStringList, secrets);
    QFETCH(QString, text);

    TestHttpServer server;
    server.addAuthRequired("/private.bin");
    QVERIFY(server.start());
    const QString hostPort = QString("127.0.0.1:%1").arg(server.serverPort());
    // All three values go into one call of arg(), which fills the places in a single pass. With
    // chained calls the percent signs of a login such as "al%20ice:p%40ss%20w%2Frd" would be taken
    // for places to fill. fromEncoded() then keeps the escapes as written.
    const QUrl url = QUrl::fromEncoded(QString("http://%1@%2%3").arg(userInfo, hostPort, path).toLatin1());
    QVERIFY(url.isValid());
    // If the login had been lost while the URL was built, the checks for the secrets would pass
    // without proving anything.
    QVERIFY(!url.userName().isEmpty());

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    manager.download(url);
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    const DownloadData done = rec.records.last();
    QVERIFY(done.error != 0);
    QVERIFY(!done.proxyLoginRefused());
    QCOMPARE(done.errorString, QString(text).replace("@", hostPort));
    // The message for the user is built from the error text and is checked as well, since both may
    // be shown or logged.
    const QString message = done.makeErrorMessage("Update");
    for (const QString &secret : secrets) {
        QVERIFY2(!done.errorString.contains(secret), qPrintable(done.errorString));
        QVERIFY2(!message.contains(secret), qPrintable(message));
    }
}

void TestDownloadManager::withoutCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no login") << "http://h/x" << "Error transferring http://h/x" << "Error transferring http://h/x";
    // The login is removed only where it stands in a URL: the "a:b" at the end of the text stays.
    // Otherwise a short user name would tear pieces out of ordinary words.
    QTest::newRow("login") << "http://a:b@h/x" << "Error transferring http://a:b@h/x - a:b"
                           << "Error transferring http://h/x - a:b";
    QTest::newRow("every occurrence") << "http://a:b@h/x" << "http://a:b@h/x and http://a:b@h/y"
                                      << "http://h/x and http://h/y";
    QTest::newRow("encoded form") << "http://a:p%40w@h/x" << "GET http://a:p%40w@h/x failed"
                                  << "GET http://h/x failed";
    // The URL holds the blanks as %20 while the text has them decoded, so both spellings of the
    // login must be found.
    QTest::newRow("decoded blank") << "http://a%20b:c%20d@h/x" << "Error transferring http://a b:c d@h/x"
                                   << "Error transferring http://h/x";
    // Only the login of the given URL is taken out; a different one in the text is left as it is.
    QTest::newRow("another login stays") << "http://a:b@h/x" << "http://c:d@h/x" << "http://c:d@h/x";
}

void TestDownloadManager::withoutCredentials()
{
    QFETCH(QString, url);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(DownloadManager::withoutCredentials(text, QUrl::fromEncoded(url.toLatin1())), expected);
}

void TestDownloadManager::httpsUntrustedFails()
{
    if (!caReady)
        QFAIL(qPrintable(ca.errorString));
    TestHttpServer server;
    server.enableTls(ca.serverCertificate, ca.serverKey);
    server.addData("/secure.bin", "secure data");
    QVERIFY(server.start());

    DownloadManager manager;
    manager.setDestination(DownloadManager::DEST_BUFFER);
    Recorder rec(&manager);
    // Nothing here makes the test's own authority known, so the handshake must fail before a
    // request is sent: the server has seen none and the buffer stays empty. The progress report in
    // the sequence comes although no byte of a body arrived.
    manager.download(server.url("/secure.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS FAILED QUEUE_DONE"));
    QCOMPARE(rec.records.last().error, int(QNetworkReply::SslHandshakeFailedError));
    // A certificate that is refused is not a network problem, so the report does not present it as
    // a passing one.
    QVERIFY(!rec.records.last().netProblem);
    QVERIFY(manager.dnlBuffer.isEmpty());
    QVERIFY(server.requests().isEmpty());
}

void TestDownloadManager::httpsTrustedSucceeds()
{
    if (!caReady)
        QFAIL(qPrintable(ca.errorString));
    const QByteArray body = makeBody(500 * 1000);
    TestHttpServer server;
    server.enableTls(ca.serverCertificate, ca.serverKey);
    server.addData("/secure.bin", body);
    QVERIFY(server.start());
    QCOMPARE(server.url("/x").scheme(), QString("https"));

    // A named object, because it has to live through the whole transfer; a temporary would be
    // destroyed at the end of its own statement, before the download starts.
    const TrustedCa trusted(ca.caCertificate);

    QTemporaryDir out;
    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    manager.download(server.url("/secure.bin"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));

    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED QUEUE_DONE"));
    QCOMPARE(rec.records.last().md5, md5Of(body));
    QCOMPARE(readFile(out.path() + "/secure.bin"), body);
}

// The system's nginx, as the download server users have: a queue of files
// into a directory and one into memory, over HTTP and HTTPS, and a 404.
void TestDownloadManager::realServer_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestDownloadManager::realServer()
{
    QFETCH(bool, tls);
    // A missing nginx is a matter of the machine and skips the test. Missing certificates fail it,
    // but only in the row that needs them.
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    if (tls && !caReady)
        QFAIL(qPrintable(ca.errorString));
    QTemporaryDir root, work, out;
    // The extra 7 bytes keep the size off a round number, so the last piece is a short one.
    const QByteArray big = makeBody(3 * 1000 * 1000 + 7);
    const QByteArray small = "<setup/>\n";
    QVERIFY(writeFile(root.path() + "/chunk.tgz_00", big));
    QVERIFY(writeFile(root.path() + "/sm_task.xml", small));

    NginxServer server;
    if (tls)
        server.enableTls(ca.serverCertificate, ca.serverKey);
    QVERIFY2(server.start(root.path(), work.path()), qPrintable(server.errorString));
    const TrustedCa trusted(ca.caCertificate);

    DownloadManager manager;
    manager.setOutputDir(out.path());
    Recorder rec(&manager);
    // The good file comes first and the missing one second, so the queue ends on a failure; last()
    // still finds the report of the success with its MD5.
    manager.download(QStringList{server.url("/chunk.tgz_00").toString(), server.url("/missing").toString()});
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(rec.last(DownloadData::DNL_SUCCEEDED).md5, md5Of(big));
    QCOMPARE(readFile(out.path() + "/chunk.tgz_00"), big);
    QCOMPARE(rec.last(DownloadData::DNL_FAILED).error, int(QNetworkReply::ContentNotFoundError));
    QCOMPARE(rec.sequence(), QString("STARTED PROGRESS SUCCEEDED STARTED PROGRESS FAILED QUEUE_DONE"));

    // Without this the wait below would be satisfied by the queue-done report of the first queue
    // and return before the next transfer has begun.
    rec.records.clear();
    manager.setDestination(DownloadManager::DEST_BUFFER);
    manager.download(server.url("/sm_task.xml"));
    QVERIFY(rec.waitForStatus(DownloadData::DNL_QUEUE_DONE));
    QCOMPARE(manager.dnlBuffer, small);
    // The 404 of the first queue must not stick to the record: a new transfer starts with error 0.
    QCOMPARE(rec.records.last().error, 0);
}

void TestDownloadManager::saveFileName_data()
{
    QTest::addColumn<QString>("outputDir");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // "@" stands for the temporary directory

    // The name is what follows the last slash of the path; when nothing follows, it is "download".
    // An output directory gets a closing slash, but an empty one gets none, so the name stays
    // relative instead of pointing to the root.
    QTest::newRow("name from path") << "@" << true << QStringList() << "http://h/a/b/c.pck" << "@/c.pck";
    QTest::newRow("path is slash") << "@" << true << QStringList() << "http://h/" << "@/download";
    QTest::newRow("no path") << "@" << true << QStringList() << "http://h" << "@/download";
    QTest::newRow("directory path") << "@" << true << QStringList() << "http://h/dir/" << "@/download";
    QTest::newRow("query not part of name") << "@" << true << QStringList() << "http://h/t.xml?s=1"
                                            << "@/t.xml";
    QTest::newRow("empty output dir") << "" << true << QStringList() << "http://h/c.pck" << "c.pck";
    QTest::newRow("overwrite keeps name") << "@" << true << QStringList{"c.pck"} << "http://h/c.pck"
                                          << "@/c.pck";
    // Without overwriting, numbers are tried from 0 upwards until a name is free: with c.pck and
    // c.pck.0 taken the result is c.pck.1. If the plain name is free it is used, even when a
    // numbered one exists.
    QTest::newRow("first free suffix") << "@" << false << QStringList{"c.pck"} << "http://h/c.pck"
                                       << "@/c.pck.0";
    QTest::newRow("skips taken suffixes") << "@" << false << QStringList{"c.pck", "c.pck.0"}
                                          << "http://h/c.pck" << "@/c.pck.1";
    QTest::newRow("no clash, no suffix") << "@" << false << QStringList{"c.pck.0"} << "http://h/c.pck"
                                         << "@/c.pck";
}

void TestDownloadManager::saveFileName()
{
    QFETCH(QString, outputDir);
    QFETCH(bool, overwrite);
    QFETCH(QStringList, existing);
    QFETCH(QString, url);
    QFETCH(QString, expected);

    QTemporaryDir tmp;
    // Each file is created empty; only its existence matters. It is closed when f leaves the
    // scope, before the manager looks for names.
    for (const QString &name : existing) {
        QFile f(tmp.path() + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    DownloadManager manager;
    manager.setOutputDir(outputDir.replace("@", tmp.path()));
    manager.setOverwrite(overwrite);
    QCOMPARE(manager.saveFileName(QUrl(url)), expected.replace("@", tmp.path()));
}

void TestDownloadManager::progressString_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<qint64>("bytesLeft");
    QTest::addColumn<QString>("expected");

    // A negative rest means that the size is unknown, and the time is left out; a rest of 0 is
    // known and shows 00:00:00. At speed 0 there is no time either, since it would take a division
    // by zero. The units change at 1024 and 1048576, not at 1000: 1023 is still bytes and 1024 is
    // "1.0 kB/s".
    QTest::newRow("bytes, no size") << 512.0 << qint64(-1) << "512.0 bytes/sec";
    QTest::newRow("kB with time") << 2048.0 << qint64(4096) << "time remaining: 00:00:02 at 2.0 kB/s";
    QTest::newRow("zero speed") << 0.0 << qint64(1000) << "0.0 bytes/sec";
    QTest::newRow("zero left") << 100.0 << qint64(0) << "time remaining: 00:00:00 at 100.0 bytes/sec";
    QTest::newRow("below 1024") << 1023.0 << qint64(-1) << "1023.0 bytes/sec";
    QTest::newRow("exactly 1024") << 1024.0 << qint64(-1) << "1.0 kB/s";
    QTest::newRow("exactly 1 MiB") << 1048576.0 << qint64(-1) << "1.0 MB/s";
    QTest::newRow("seconds truncated") << 1000.0 << qint64(2999) << "time remaining: 00:00:02 at 1000.0 bytes/sec";
    // 2.5 MiB a second for 3661 seconds is 9597091840 bytes, beyond 32 bits; 3661 s are 1 h, 1 min
    // and 1 s. Seconds are cut, not rounded: 2999 / 1000 gives 2.
    QTest::newRow("hours") << 2.5 * 1048576 << qint64(2.5 * 1048576 * 3661)
                           << "time remaining: 01:01:01 at 2.5 MB/s";
    // The time is that of a clock without days: 86405 s are 86400 + 5 and show as 5 seconds. In
    // the next row 2 * 10^18 s leave 12800 s after whole days, which is 03:33:20, so the seconds
    // must be counted in 64 bits.
    QTest::newRow("wraps after a day") << 1.0 << qint64(86405) << "time remaining: 00:00:05 at 1.0 bytes/sec";
    QTest::newRow("huge time") << 0.5 << qint64(1000000000000000000LL)
                               << "time remaining: 03:33:20 at 0.5 bytes/sec";
}

void TestDownloadManager::progressString()
{
    QFETCH(double, speed);
    QFETCH(qint64, bytesLeft);
    QFETCH(QString, expected);
    QCOMPARE(DownloadManager::getProgressString(speed, bytesLeft), expected);
}

void TestDownloadManager::detectProxy_data()
{
    QTest::addColumn<QString>("value"); // "<unset>" leaves http_proxy unset
    QTest::addColumn<bool>("changes");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("full") << "http://alice:pw@proxy.example.org:3128/" << true << "proxy.example.org"
                          << 3128 << "alice" << "pw";
    QTest::newRow("no scheme") << "alice:pw@proxy.example.org:3128" << true << "proxy.example.org" << 3128
                               << "alice" << "pw";
    QTest::newRow("user, no password") << "http://bob@proxy:8080" << true << "proxy" << 8080 << "bob"
                                       << "";
    QTest::newRow("host and port") << "http://proxy.example.org:3128" << true << "proxy.example.org"
                                   << 3128 << "" << "";
    QTest::newRow("last colon wins") << "http://proxy:3128:99" << true << "proxy:3128" << 99 << "" << "";
    QTest::newRow("scheme is lower case only") << "HTTP://proxy:80" << true << "HTTP://proxy" << 80 << ""
                                               << "";
    QTest::newRow("no digits after colon") << "http://proxy.example.org:" << false << "" << 0 << "" << "";
    QTest::newRow("no colon after scheme") << "http://proxy.example.org/" << false << "" << 0 << "" << "";
    // A name ending in .pac, in either case, points to a script and not to a proxy, and is refused
    // although a valid port follows.
    QTest::newRow("pac file") << "http://wpad.example.org/proxy.PAC:80" << false << "" << 0 << "" << "";
    // A port outside 1..65535 is refused, never wrapped to 16 bits.
    QTest::newRow("highest port") << "http://proxy:65535/" << true << "proxy" << 65535 << "" << "";
    QTest::newRow("port 1") << "http://proxy:1/" << true << "proxy" << 1 << "" << "";
    QTest::newRow("port 0") << "http://proxy:0/" << false << "" << 0 << "" << "";
    QTest::newRow("port 65536") << "http://proxy:65536/" << false << "" << 0 << "" << "";
    // Cut to 16 bits, 74429 would become 74429 - 65536 = 8893, a valid port of some other service;
    // 65536 would become 0. The number has to be checked before it is narrowed.
    QTest::newRow("port 74429") << "http://alice:pw@proxy:74429/" << false << "" << 0 << "" << "";
    QTest::newRow("port beyond 64 bits") << "http://proxy:99999999999999999999999/" << false << "" << 0 << ""
                                         << "";
    QTest::newRow("empty port, closing slash") << "http://127.0.0.1:/" << false << "" << 0 << "" << "";
    QTest::newRow("negative port") << "http://127.0.0.1:-5/" << false << "" << 0 << "" << "";
    QTest::newRow("port in letters") << "http://127.0.0.1:abc/" << false << "" << 0 << "" << "";
    QTest::newRow("empty") << "" << false << "" << 0 << "" << "";
    QTest::newRow("unset") << "<unset>" << false << "" << 0 << "" << "";
}

void TestDownloadManager::detectProxy()
{
    QFETCH(QString, value);
    QFETCH(bool, changes);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);

    // Differs from all the rows in type, host, port and login, so a value that is refused can be
    // told from one that is accepted, and a partial change would show.
    const QNetworkProxy before(QNetworkProxy::Socks5Proxy, "before.example", 1080, "u0", "p0");
    QNetworkProxy::setApplicationProxy(before);
    if (value == "<unset>")
        qunsetenv("http_proxy");
    else
        qputenv("http_proxy", value.toUtf8());
    // Runs on every way out of the function, also when a comparison fails or the early return is
    // taken. A leftover value could be picked up by later tests.
    auto unset = qScopeGuard([] { qunsetenv("http_proxy"); });

    DownloadManager::detectProxy();
    const QNetworkProxy now = QNetworkProxy::applicationProxy();
    if (!changes) {
        QCOMPARE(now, before);
        QCOMPARE(now.user(), before.user());
        return;
    }
    QCOMPARE(now.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(now.hostName(), host);
    QCOMPARE(int(now.port()), port);
    QCOMPARE(now.user(), user);
    QCOMPARE(now.password(), password);
}

// With no proxy set by the program, Qt would read http_proxy itself and,
// for a value the program refuses, route every request to port 0 (or the
// wrapped port) of that host. The manager leaves only the application
// proxy to count.
void TestDownloadManager::environmentNotReadBelowManager_data()
{
    QTest::addColumn<QString>("value");
    // These are values that detectProxy() refuses, so it leaves the application proxy alone. That
    // is the very case in which Qt's own reading of the environment could step in.
    QTest::newRow("port 0") << "http://127.0.0.1:0/";
    QTest::newRow("port 65536") << "http://127.0.0.1:65536/";
    QTest::newRow("port 74429") << "http://127.0.0.1:74429/";
    QTest::newRow("empty port") << "http://127.0.0.1:/";
    QTest::newRow("negative port") << "http://127.0.0.1:-5/";
    QTest::newRow("port in letters") << "http://127.0.0.1:abc/";
    QTest::newRow("pac file") << "http://wpad.example.org/proxy.pac:80";
}

void TestDownloadManager::environmentNotReadBelowManager()
{
    QFETCH(QString, value);
    qputenv("http_proxy", value.toUtf8());
    // Both spellings are set, so the result doesn't rest on which of them is read.
    qputenv("HTTP_PROXY", value.toUtf8());
    auto unset = qScopeGuard([] {
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
    });
    // As at the start of a program: nothing set, Qt's own reading on.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const QNetworkProxyQuery query(QUrl("http://downloads.example.org/download9/setup/sm_task.xml"));
    // Checks the premise: at this point Qt must really offer a proxy from the environment.
    // Otherwise the NoProxy found below would be no merit of the manager.
    QVERIFY2(QNetworkProxyFactory::proxyForQuery(query).first().type() != QNetworkProxy::NoProxy,
             "Qt reads http_proxy itself at the start; the case would prove nothing");

    // The order matters: the manager is made after Qt's own reading was turned on, and
    // detectProxy() follows as a program would call it. The query is then asked again, with the
    // same URL, so the difference comes from these two calls.
    DownloadManager manager;
    DownloadManager::detectProxy();
    const QList<QNetworkProxy> used = QNetworkProxyFactory::proxyForQuery(query);
    QCOMPARE(used.size(), 1);
    QCOMPARE(used.first().type(), QNetworkProxy::NoProxy);
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString());
}

void TestDownloadManager::setError_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("replyError"); // -1: no reply
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("netProblem");

    // Without force an error already recorded wins, so a later one that merely follows from it
    // doesn't hide the cause. With force the new code replaces it, 0 included, which clears the
    // record. Without a reply the code stays even when forced. The network-problem flag follows
    // the code that stands in the end, not the one passed in.
    QTest::newRow("first error recorded") << 0 << int(QNetworkReply::HostNotFoundError) << false
                                          << int(QNetworkReply::HostNotFoundError) << true;
    QTest::newRow("first error sticks") << int(QNetworkReply::ContentNotFoundError)
                                        << int(QNetworkReply::RemoteHostClosedError) << false
                                        << int(QNetworkReply::ContentNotFoundError) << false;
    QTest::newRow("forced replaces") << int(QNetworkReply::TimeoutError) << 0 << true << 0 << false;
    QTest::newRow("no reply keeps code") << int(QNetworkReply::TimeoutError) << -1 << true
                                         << int(QNetworkReply::TimeoutError) << true;
    QTest::newRow("refused is a net problem") << 0 << int(QNetworkReply::ConnectionRefusedError) << false
                                              << int(QNetworkReply::ConnectionRefusedError) << true;
    QTest::newRow("closed is not") << 0 << int(QNetworkReply::RemoteHostClosedError) << false
                                   << int(QNetworkReply::RemoteHostClosedError) << false;
}

void TestDownloadManager::setError()
{
    QFETCH(int, before);
    QFETCH(int, replyError);
    QFETCH(bool, force);
    QFETCH(int, after);
    QFETCH(bool, netProblem);

    DownloadData record;
    record.error = before;
    record.netProblem = !netProblem; // must be recomputed in every case
    // Built in each row; for -1 it gets code 0 and is not used, because a null pointer is passed
    // instead.
    FakeReply reply(qMax(replyError, 0));
    record.setError(replyError < 0 ? nullptr : &reply, force);
    QCOMPARE(record.error, after);
    QCOMPARE(record.netProblem, netProblem);
}

void TestDownloadManager::errorMessage()
{
    DownloadData record;
    // The error code is left at 0 here: the text is put into the message as it is, with the
    // general advice below it. The caption becomes the beginning of the sentence.
    record.errorString = "Connection refused";
    QCOMPARE(record.makeErrorMessage("Update"),
             QString("Update has encountered a network problem:<h3><i>Connection refused </i></h3>"
                     "This is likely to be due to an intermittent<br>unavailability of one of the "
                     "web-servers.<br><br><i>Please try again later on.</i>"));
}

// A refused login is no passing trouble of a server: the message says what
// to correct.
void TestDownloadManager::proxyRefusalMessage()
{
    DownloadData record;
    record.error = QNetworkReply::ProxyAuthenticationRequiredError;
    record.errorString = "The proxy 127.0.0.1:8893 refused the login";
    QVERIFY(record.proxyLoginRefused());
    QCOMPARE(record.makeErrorMessage("Setup"),
             QString("Setup has encountered a network problem:<h3><i>The proxy 127.0.0.1:8893 refused the login "
                     "</i></h3>The user name or password given for the proxy is wrong or missing.<br><br>"
                     "<i>Please revise the proxy settings.</i>"));
    // The error text stays the same and only the code changes, yet the message goes back to the
    // general advice. The choice is made by the code, not by the words of the text.
    record.error = QNetworkReply::AuthenticationRequiredError;
    QVERIFY(!record.proxyLoginRefused());
    QVERIFY(record.makeErrorMessage("Setup").contains("intermittent"));
}

// Without a parent the text goes to standard output, tags included, in Latin-1.
void TestDownloadManager::errorMessagePrinted()
{
    DownloadData record;
    record.errorString = QString::fromUtf8("Host caf\u00e9.example not found");
    // The letter that takes two bytes in the UTF-8 source is expected as the single byte E9. The
    // overload with a parent argument is called here; with a null parent it prints instead of
    // opening a box.
    QCOMPARE(captureStdout([&] { record.makeErrorMessage(nullptr, "Setup"); }),
             QByteArray(" +++ Connection error: Setup has encountered a network problem:<h3><i>Host caf\xe9"
                        ".example not found </i></h3>This is likely to be due to an intermittent<br>"
                        "unavailability of one of the web-servers.<br><br><i>Please try again later on."
                        "</i>\n"));
}

void TestDownloadManager::errorMessageBox()
{
    DownloadData record;
    record.errorString = "Connection refused";
    QWidget parent;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton *> buttons;
    QString id;
    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    // The box is modal and would wait for a click that nobody makes. The prepared answer closes
    // it, and the observer is called with the widget while it still exists.
    handler.setAutomaticAnswer(qtx::ConnectionErrorBox, QMessageBox::Ok);
    handler.setObserver([&](const QString &identifier, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        id = identifier;
        title = box->windowTitle();
        // Copied out here because the box is gone once makeErrorMessage() has returned. The button
        // pointers are kept too, but they may only be counted afterwards, not followed.
        text = box->text();
        icon = box->icon();
        buttons = box->buttons();
    });
    record.makeErrorMessage(&parent, "Update");
    // The handler is one object for the whole process. The observer captures locals of this test,
    // so it must be removed before they go out of scope, and the automatic answer would otherwise
    // reach later boxes.
    handler.setObserver(nullptr);
    handler.clearAutomaticAnswers();

    QCOMPARE(id, QString(qtx::ConnectionErrorBox));

    QCOMPARE(title, QString("Connection error"));
    QCOMPARE(text, record.makeErrorMessage("Update"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons.size(), 1);
}

void TestDownloadManager::initKeepsMd5()
{
    DownloadData record;
    QCOMPARE(record.status, int(DownloadData::DNL_NONE));
    QCOMPARE(record.md5, QString());
    record.status = DownloadData::DNL_FAILED;
    record.downloadedCount = 2;
    record.totalCount = 3;
    record.bytesReceived = 10;
    record.bytesTotal = 20;
    record.speed = 5.5;
    record.error = int(QNetworkReply::TimeoutError);
    record.netProblem = true;
    record.url = "http://h/x";
    record.fileName = "/tmp/x";
    record.errorString = "timed out";
    record.md5 = EmptyMd5;

    record.init();
    QCOMPARE(record.status, int(DownloadData::DNL_NONE));
    QCOMPARE(record.downloadedCount, 0);
    QCOMPARE(record.totalCount, 0);
    QCOMPARE(record.bytesReceived, qint64(0));
    QCOMPARE(record.bytesTotal, qint64(0));
    QCOMPARE(record.speed, 0.0);
    QCOMPARE(record.error, 0);
    QVERIFY(!record.netProblem);
    QVERIFY(record.url.isEmpty() && record.fileName.isEmpty() && record.errorString.isEmpty());
    QCOMPARE(record.md5, EmptyMd5);
}

// Because this program includes the widgets module, the macro creates a QApplication, which the
// QWidget and the message box above need. The include after it brings in the meta-object code for
// the test class, which moc generates from this source since the class with Q_OBJECT is declared
// here and not in a header.
QTEST_MAIN(TestDownloadManager)
#include "tst_dnlmanager.moc"
