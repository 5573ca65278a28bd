// The built program's window-less runs against a server on 127.0.0.1 that
// misbehaves: it sends more than the updates file announces, accepts and
// never answers, stops halfway, or trickles a few bytes now and then; it
// redirects the task, sends a broken or an endless one, or answers a bundle
// with an error page longer than the bundle. Each run must end by itself,
// say why (the silent check only by its status and file), leave no partial
// bundle and exit with a status that is not 0. A task's title page that
// names a picture outside "data", or a pipe, must not hold the active check.

#include "testfiles.h"
#include "testhttpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

const QString program = QStringLiteral(RADUDA_PATH);
const QString demoTask = QStringLiteral(DEMO_TASK);
// The window-less runs' stall limit, as the README states it.
const int stallLimitMs = 30000;

const QStringList ids = {"9.0-001", "9.0-002", "9.0-003"};

// A series of three updates whose bundles are announced at 1000 bytes each
// and have no restore bundles on the server.
QByteArray updatesFile()
{
    QByteArray xml = "<updates><version>v1.02</version>";
    for (const QString &id : ids) {
        xml += "<update><id>" + id.toLatin1()
               + "</id><onhold>no</onhold><blocking>no</blocking><date>2024-01-01</date>"
                 "<description>an update</description><message></message>"
                 "<checksum>0123456789ABCDEF0123456789ABCDEF</checksum><size>1000</size>"
                 "<fullsize>2000</fullsize><rchecksum></rchecksum><rsize>0</rsize>"
                 "<rfullsize>0</rfullsize></update>";
    }
    return xml + "</updates>";
}

// One run of the program, started and waited for alongside others.
struct Run
{
    QString name;
    std::unique_ptr<TestHttpServer> server;
    QString root; // the release tree's parent
    QString checkFile;
    std::unique_ptr<QProcess> process;
    QElapsedTimer clock;
    qint64 elapsed = -1;
    int status = -1000; // -1000: did not end in time; -2: crashed
    QByteArray out;

    QString tmpDir() const { return root + "/tesk-9/restore/tmp"; }
};

} // namespace

class TestHostileServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void moreThanAnnounced();
    void stalledServersEndTheRun();
    void taskFailuresSaySo_data();
    void taskFailuresSaySo();
    void errorPageLongerThanBundle();
    void titlePictureNeverBlocks_data();
    void titlePictureNeverBlocks();

private:
    // A release tree with the program in its bin directory and an empty
    // restore directory, served by a test server that answers the demo task
    // and the series above.
    std::unique_ptr<Run> prepare(const QString &name);
    void start(Run &run, const QStringList &modeArgs);
    // Waits for every run, with the event loop going for the servers.
    void waitForAll(const QList<Run *> &runs, int timeoutMs);

    QTemporaryDir tmp;
};

void TestHostileServer::initTestCase()
{
    QVERIFY(tmp.isValid());
    QVERIFY(QFileInfo(demoTask).isFile());
}

std::unique_ptr<Run> TestHostileServer::prepare(const QString &name)
{
    auto run = std::make_unique<Run>();
    run->name = name;
    run->root = tmp.filePath(name);
    const QString bin = run->root + "/tesk-9/bin";
    if (!QDir().mkpath(bin) || !QDir().mkpath(run->root + "/tesk-9/restore")
        || !QFile::copy(program, bin + "/raduda"))
        return nullptr;
    run->checkFile = run->root + "/result.txt";
    run->server = std::make_unique<TestHttpServer>();
    run->server->addFile("/srv/sm_task.xml", demoTask);
    run->server->addData("/srv/updates.xml", updatesFile());
    return run;
}

void TestHostileServer::start(Run &run, const QStringList &modeArgs)
{
    QVERIFY(run.server->start());
    run.process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", run.root);
    env.insert("XDG_CONFIG_HOME", run.root + "/config");
    env.remove("http_proxy");
    run.process->setProcessEnvironment(env);
    run.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{"-uri", run.server->url("/srv").toString()};
    for (const QString &a : modeArgs)
        args << (a == "@RESULT" ? run.checkFile : a);
    run.clock.start();
    run.process->start(run.root + "/tesk-9/bin/raduda", args);
    QVERIFY(run.process->waitForStarted());
}

void TestHostileServer::waitForAll(const QList<Run *> &runs, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool running = false;
        for (Run *run : runs) {
            if (run->elapsed >= 0)
                continue;
            if (run->process->state() == QProcess::NotRunning) {
                run->elapsed = run->clock.elapsed();
                run->status = run->process->exitStatus() == QProcess::NormalExit ? run->process->exitCode() : -2;
                run->out = run->process->readAllStandardOutput();
            } else {
                running = true;
            }
        }
        if (!running || clock.elapsed() > timeoutMs)
            break;
        QTest::qWait(50);
    }
    for (Run *run : runs) {
        if (run->elapsed < 0) {
            run->process->kill();
            run->process->waitForFinished();
            run->out = run->process->readAllStandardOutput();
        }
    }
}

// Three bundles announced at 1000 bytes, each answered with 4 GiB of zeros:
// the first transfer is stopped within a few megabytes, its partial file is
// gone and the run fails as a download error with all three not installed.
void TestHostileServer::moreThanAnnounced()
{
    std::unique_ptr<Run> run = prepare("flood");
    QVERIFY(run);
    for (const QString &id : ids)
        run->server->addFlood("/srv/" + id + ".pck", qint64(4) << 30, false);
    start(*run, {"-auto"});
    waitForAll({run.get()}, 60000);

    QVERIFY2(run->status == 3, run->out.constData());
    const QString out = QString::fromLatin1(run->out);
    QVERIFY2(out.contains(" +++ Connection error: Update has encountered a network problem:<h3><i>The server sent "
                          "more than the 1000 bytes announced for 9.0-001.pck; the download was stopped </i></h3>"),
             qPrintable(out));
    QVERIFY(out.contains(" Unsuccessful download"));
    QVERIFY(!out.contains("applying update"));
    QCOMPARE(QDir(run->tmpDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QVERIFY2(run->server->bytesSent("/srv/9.0-001.pck") < 64 * 1024 * 1024,
             qPrintable(QString::number(run->server->bytesSent("/srv/9.0-001.pck"))));
    for (const QString &id : {"9.0-002", "9.0-003"})
        QCOMPARE(run->server->bytesSent("/srv/" + id + ".pck"), qint64(0));
    QVERIFY2(run->elapsed < 20000, qPrintable(QString::number(run->elapsed)));
}

// Servers that hang the run in four ways, all run at once to keep the wall
// time near one stall limit. Each run ends by itself soon after the limit,
// as a failed download.
void TestHostileServer::stalledServersEndTheRun()
{
    std::unique_ptr<Run> silentTask = prepare("silent-task");
    std::unique_ptr<Run> silentCheck = prepare("silent-check");
    std::unique_ptr<Run> halfBundle = prepare("half-bundle");
    std::unique_ptr<Run> trickle = prepare("trickle");
    QList<Run *> runs = {silentTask.get(), silentCheck.get(), halfBundle.get(), trickle.get()};
    for (Run *run : runs)
        QVERIFY(run);

    // Accepts the connection for the task and never answers.
    silentTask->server->addSilent("/srv/sm_task.xml");
    silentCheck->server->addSilent("/srv/updates.xml");
    // The first bundle stops after its first 600 bytes.
    halfBundle->server->addStall("/srv/9.0-001.pck", QByteArray(1000, 'x'), 600);
    // Four bytes every half second: it would take four minutes.
    trickle->server->addTrickle("/srv/9.0-001.pck", QByteArray(1000, 'x'), 4, 500);
    for (Run *run : {silentTask.get(), halfBundle.get(), trickle.get()})
        start(*run, {"-auto"});
    start(*silentCheck, {"-check-silent", "@RESULT"});
    waitForAll(runs, 3 * stallLimitMs);

    for (Run *run : runs) {
        const QByteArray what = run->name.toLatin1() + ": " + run->out;
        QVERIFY2(run->elapsed >= stallLimitMs * 9 / 10 && run->elapsed < stallLimitMs + 15000,
                 qPrintable(run->name + QString(" ended after %1 ms").arg(run->elapsed)));
        QVERIFY2(run->status != 0 && run->status != -1000 && run->status != -2, what.constData());
    }

    // The task never came: no page, status 255.
    QCOMPARE(silentTask->status, 255);
    // The console wraps the text; a stall is a time-out, which may be the
    // proxy's doing, so the run asks about the proxy as for one.
    const QString taskOut = QString::fromLatin1(silentTask->out).simplified();
    QVERIFY2(taskOut.contains("network problem that may relate to proxy settings:The download of sm_task.xml "
                              "stalled: less than 1024 bytes arrived in 30 s"),
             silentTask->out.constData());
    QVERIFY(taskOut.contains("+++ Error: cannot download data from server"));
    QVERIFY(!silentTask->out.contains("RoveDozavi"));

    // The silent check says nothing and reports the failure in its file.
    QCOMPARE(silentCheck->status, 255);
    QCOMPARE(readFile(silentCheck->checkFile), QByteArray("-1"));
    QCOMPARE(silentCheck->out, QByteArray());

    // A bundle that stalls fails the download: nothing is installed, and no
    // partial bundle is left to pass the size test next time.
    for (Run *run : {halfBundle.get(), trickle.get()}) {
        const QByteArray what = run->name.toLatin1() + ": " + run->out;
        QVERIFY2(run->status == 3, what.constData());
        QVERIFY2(run->out.contains(" +++ Connection error: Update has encountered a network problem:<h3><i>The "
                                   "download of 9.0-001.pck stalled: less than 1024 bytes arrived in 30 s </i></h3>"),
                 what.constData());
        QVERIFY2(run->out.contains(" Unsuccessful download"), what.constData());
        QVERIFY(!run->out.contains("applying update"));
        QCOMPARE(QDir(run->tmpDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }
}

void TestHostileServer::taskFailuresSaySo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("output"); // what -auto prints, the console's line breaks taken out

    const QString redirection =
        "*** Connection problems: apparent request redirection. Check your network/proxy settings.";
    for (const char *mode : {"-auto", "-check-silent"}) {
        QTest::addRow("redirected, %s", mode) << "redirect" << mode << redirection;
        QTest::addRow("broken, %s", mode) << "junk" << mode << "*** Download data is corrupt, try again.";
        QTest::addRow("without pages, %s", mode) << "no page" << mode << redirection;
        QTest::addRow("endless, %s", mode)
            << "endless" << mode
            << "+++ Connection error: Setup has encountered a network problem:<h3><i>The server sent more than "
               "64 MiB for sm_task.xml, more than the program takes for it; the download was stopped </i></h3>";
    }
}

// The task could be fetched, but it is no task: -auto prints why, as the
// window would show it, and the silent check prints the start page's line
// alone. An endless task
// is cut off, so that the run ends at once and memory stays bounded.
void TestHostileServer::taskFailuresSaySo()
{
    QFETCH(QString, kind);
    QFETCH(QString, mode);
    QFETCH(QString, output);

    std::unique_ptr<Run> run = prepare("task-" + QString(kind).replace(' ', '-') + mode);
    QVERIFY(run);
    if (kind == "redirect")
        run->server->addRedirect("/srv/sm_task.xml", "http://elsewhere.example/sm_task.xml",
                                 "<html><body>Moved</body></html>");
    else if (kind == "junk")
        run->server->addData("/srv/sm_task.xml", "junk<");
    else if (kind == "no page")
        run->server->addData("/srv/sm_task.xml", "<setup><fetch type=\"updates_list\">updates.xml</fetch></setup>");
    else
        run->server->addFlood("/srv/sm_task.xml", qint64(4) << 30, false);
    start(*run, mode == "-auto" ? QStringList{"-auto"} : QStringList{"-check-silent", "@RESULT"});
    waitForAll({run.get()}, 30000);

    QVERIFY2(run->status == 255, run->out.constData());
    const QString out = QString::fromLatin1(run->out).simplified();
    if (mode == "-auto") {
        QVERIFY2(out.contains(output), qPrintable(out));
        QVERIFY2(out.contains("+++ Error: cannot download data from server"), qPrintable(out));
    } else {
        // Only where the task is no task; a download cut off is a network
        // failure, which the silent check does not print.
        QCOMPARE(run->out, kind == "endless" ? QByteArray()
                                             : QByteArray(" +++ Error: cannot download data from server\n"));
        QCOMPARE(readFile(run->checkFile), QByteArray("-1"));
    }
    if (kind == "endless") {
        QVERIFY2(run->server->bytesSent("/srv/sm_task.xml") < 128 * 1024 * 1024,
                 qPrintable(QString::number(run->server->bytesSent("/srv/sm_task.xml"))));
        QVERIFY2(run->elapsed < 20000, qPrintable(QString::number(run->elapsed)));
    }
}

// A bundle missing on the server, answered with an error page longer than
// the bundle's announced size: the run says what the server replied, not
// that it sent too much.
void TestHostileServer::errorPageLongerThanBundle()
{
    std::unique_ptr<Run> run = prepare("error-page");
    QVERIFY(run);
    for (const QString &id : ids)
        run->server->addErrorPage("/srv/" + id + ".pck", 404, "Not Found", QByteArray(2000, 'e'));
    start(*run, {"-auto"});
    waitForAll({run.get()}, 30000);

    QVERIFY2(run->status == 3, run->out.constData());
    const QString out = QString::fromLatin1(run->out);
    QVERIFY2(out.contains(QString(" +++ Connection error: Update has encountered a network problem:<h3><i>Error "
                                  "transferring %1 - server replied: Not Found </i></h3>")
                              .arg(run->server->url("/srv/9.0-001.pck").toString())),
             qPrintable(out));
    QVERIFY2(!out.contains("more than"), qPrintable(out));
    QCOMPARE(QDir(run->tmpDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestHostileServer::titlePictureNeverBlocks_data()
{
    QTest::addColumn<QString>("picture"); // as the task names it
    QTest::newRow("standard input, far up") << QString("../").repeated(30) + "proc/self/fd/0";
    QTest::newRow("pipe in data") << "title.png";
}

// The active check builds its pages in a hidden window: a title page whose
// picture leads to a pipe (the program's standard input, held open here, or
// a pipe in "data") shows an empty panel, and the check ends as usual.
void TestHostileServer::titlePictureNeverBlocks()
{
    QFETCH(QString, picture);
    std::unique_ptr<Run> run = prepare("title-" + QString::number(QTest::currentDataTag()[0]));
    QVERIFY(run);
    QByteArray task = readFile(demoTask);
    const int pages = task.indexOf("<page ");
    QVERIFY(pages > 0);
    task.insert(pages, "<page template=\"title\" ignore=\"no\"><lhs type=\"image\">" + picture.toLatin1()
                           + "</lhs><rhs>Welcome</rhs><next>1</next></page>\n");
    run->server->addData("/srv/sm_task.xml", task);
    // No update on offer: the check ends without showing the window.
    run->server->addData("/srv/updates.xml", "<updates><version>v1.02</version></updates>");
    const QString data = run->root + "/tesk-9/bin/data";
    QVERIFY(QDir().mkpath(data));
    QCOMPARE(::mkfifo(QFile::encodeName(data + "/title.png").constData(), 0644), 0);
    start(*run, {"-check-active"});
    // Its standard input stays open: a read of it would wait for ever.
    waitForAll({run.get()}, 15000);
    QVERIFY2(run->status == 0, qPrintable(QString("%1: %2").arg(run->status).arg(QString::fromLatin1(run->out))));
}

QTEST_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
