// The built program run as a child process in the check and automatic modes,
// against local directories and an HTTP server on 127.0.0.1: exit status and
// check result file for each way a run can end before the update pages.

#include "testfiles.h"
#include "testhttpserver.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Parses and has a page, but no update list page, so a silent check against it ends with 255 and
// "-1 -1". Tests that care about requests or timing rather than the task use it.
const QByteArray titleTask =
    "<setup><page template=\"title\"><next>1</next><cancel>1</cancel></page></setup>";
const QByteArray expiredTask =
    "<setup><page template=\"title\"><expired>yes</expired><next>1</next></page></setup>";
// Cut off inside the closing tag of next, so the XML is not well-formed.
const QByteArray brokenTask = "<setup><page template=\"title\"><next>1</ne";
const QByteArray pagelessTask = "<setup><fetch type=\"directory\">d.lst</fetch></setup>";
// Gives two outcomes depending on d.lst: if it is missing the run fails while fetching, and if it
// is there, even empty, the run gets as far as finding no update list page.
const QByteArray fetchTask =
    "<setup><fetch type=\"directory\">d.lst</fetch><page template=\"title\"><next>1</next></page></setup>";

// Outcome of one child process. The existence flag is kept apart from the content because an empty
// checkFile alone could mean a missing, an unreadable or an empty file.
struct Result
{
    // Stays at -1000 when the child had to be killed after the timeout, and becomes -2 when it
    // crashed. Neither can be mistaken for an exit code such as 254 or 255.
    int status = -1000;
    QByteArray out;
    QByteArray checkFile;
    bool checkFileExists = false;
};

} // namespace

class TestRuns : public QObject
{
    Q_OBJECT

private:
    // Holds the program copies, the server directories, the settings and the result file of every
    // test, and is deleted together with the test object.
    QTemporaryDir root;
    QString installedProgram; // <root>/tesk-9/bin/raduda
    QString outsideProgram;   // <root>/other/bin/raduda
    QString noRestoreProgram; // <root>/b/tesk-9/bin/raduda, no restore directory

    // Returns the path of the copy, or an empty string when copying fails; callers must check for
    // that. The program is copied because the tests depend on the folder it lies in.
    QString copyProgram(const QString &dir)
    {
        QDir().mkpath(dir);
        QString target = dir + "/raduda";
        // QFile::copy does not overwrite, so an existing target would make it fail.
        QFile::remove(target);
        if (!QFile::copy(RADUDA_PATH, target))
            return QString();
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return target;
    }

    // Runs the program to its end and collects exit status, standard output and result file. An
    // argument "@RESULT" is replaced by the path of the result file, since data rows are built
    // without knowing it. A child that never starts emits no finished signal, so it also uses up
    // the whole timeout and returns the default Result.
    Result run(const QString &program, const QStringList &args, int timeoutMs = 20000)
    {
        Result r;
        QString checkFile = root.path() + "/result.txt";
        // All runs share this path; a file left by an earlier run would otherwise count as written
        // by this one.
        QFile::remove(checkFile);
        QStringList full;
        for (const QString &a : args)
            full << (a == "@RESULT" ? checkFile : a);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps the settings of the account running the tests out of the result, and the program
        // from changing them.
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("http_proxy");
        p.setProcessEnvironment(env);
        // Created before the start, so that even a child that ends at once cannot finish
        // unnoticed.
        QSignalSpy done(&p, &QProcess::finished);
        p.start(program, full);
        // Wait with the event loop running: the test server lives in it.
        if (!done.wait(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // exitCode() means something only after a normal exit, so a crash gets a value of its own.
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.out = p.readAllStandardOutput();
        QFile f(checkFile);
        r.checkFileExists = f.exists();
        if (f.open(QIODevice::ReadOnly))
            r.checkFile = f.readAll();
        return r;
    }

    // Makes a fresh directory for each call, so a d.lst written for one data row cannot turn up in
    // a row that expects it to be missing.
    QString serverDir(const QByteArray &task, bool withListing)
    {
        static int n = 0;
        QString dir = root.path() + QString("/server%1").arg(++n);
        QDir().mkpath(dir);
        writeFile(dir + "/sm_task.xml", task);
        if (withListing)
            writeFile(dir + "/d.lst", "");
        return dir;
    }

private slots:
    void initTestCase();
    void localServer_data();
    void localServer();
    void httpServer_data();
    void httpServer();
    void unreachableServer_data();
    void unreachableServer();
    void installationChecks_data();
    void installationChecks();
    void unwritableResultFile();
    void autoAfterCheckWritesNoFile();
    void stampInUpdateFamily_data();
    void stampInUpdateFamily();
    void stampInInstaller();
    void watchdogEndsStalledFetch_data();
    void watchdogEndsStalledFetch();
    void consoleErrorInAutoMode_data();
    void consoleErrorInAutoMode();
};

// Sets up three places that differ in one respect each: tesk-9 with a restore folder, a path
// without tesk-9, and tesk-9 without a restore folder. Only the first gets past the checks in
// installationChecks.
void TestRuns::initTestCase()
{
    QVERIFY(root.isValid());
    installedProgram = copyProgram(root.path() + "/tesk-9/bin");
    QVERIFY(!installedProgram.isEmpty());
    QVERIFY(QDir().mkpath(root.path() + "/tesk-9/restore"));
    outsideProgram = copyProgram(root.path() + "/other/bin");
    QVERIFY(!outsideProgram.isEmpty());
    noRestoreProgram = copyProgram(root.path() + "/b/tesk-9/bin");
    QVERIFY(!noRestoreProgram.isEmpty());
}

// Columns shared by the local and HTTP tables.
static void addRunColumns()
{
    QTest::addColumn<QByteArray>("task");
    QTest::addColumn<bool>("withListing");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("line"); // check result file; "<none>" when not written
}

// Adds five cases for each of the two modes, ten rows in all. Exit status is the same in both
// modes, but only the silent one leaves a result file: "expired release" expects 254 and "254 -1"
// when silent, 254 and no file when active.
static void addRunRows()
{
    const QByteArray none = "<none>";
    for (const char *mode : {"-check-silent", "-check-active"}) {
        bool silent = QByteArray(mode) == "-check-silent";
        auto row = [&](const char *name, QByteArray task, bool listing, int status, QByteArray line) {
            QTest::newRow(QByteArray(name) + " " + mode)
                << task << listing << QString(mode) << status << (silent ? line : none);
        };
        // The first three rows fail while the task or its fetch file is loaded and expect a single
        // "-1"; the last two get past loading and expect two numbers.
        row("task does not parse", brokenTask, false, 255, "-1");
        row("task without page", pagelessTask, false, 255, "-1");
        row("fetch file missing", fetchTask, false, 255, "-1");
        row("expired release", expiredTask, false, 254, "254 -1");
        row("no update list page", fetchTask, true, 255, "-1 -1");
    }
}

void TestRuns::localServer_data()
{
    addRunColumns();
    addRunRows();
}

// Passes a plain directory path as the uri, so the task is read from disk with no server involved.
void TestRuns::localServer()
{
    QFETCH(QByteArray, task);
    QFETCH(bool, withListing);
    QFETCH(QString, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, line);
    QString dir = serverDir(task, withListing);
    QStringList args{"-uri", dir, mode};
    if (mode == "-check-silent")
        args << "@RESULT";
    Result r = run(installedProgram, args);
    QCOMPARE(r.status, status);
    if (line == "<none>")
        QVERIFY(!r.checkFileExists);
    else
        QCOMPARE(r.checkFile, line);
}

void TestRuns::httpServer_data()
{
    addRunColumns();
    addRunRows();
}

// Expects the same results over HTTP as localServer does from a directory, then checks the order
// of requests: the task first and, if it names one, the fetch file last. A d.lst that is not
// served is still requested.
void TestRuns::httpServer()
{
    QFETCH(QByteArray, task);
    QFETCH(bool, withListing);
    QFETCH(QString, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, line);
    TestHttpServer server;
    server.addData("/srv/sm_task.xml", task);
    if (withListing)
        server.addData("/srv/d.lst", "");
    QVERIFY(server.start());
    QStringList args{"-uri", server.url("/srv").toString(), mode};
    if (mode == "-check-silent")
        args << "@RESULT";
    Result r = run(installedProgram, args);
    QCOMPARE(r.status, status);
    if (line == "<none>")
        QVERIFY(!r.checkFileExists);
    else
        QCOMPARE(r.checkFile, line);
    QVERIFY(!server.requests().isEmpty());
    // This compares the path without its query; stampInUpdateFamily compares the target, which
    // includes it.
    QCOMPARE(server.requests().first().path, QString("/srv/sm_task.xml"));
    if (task == fetchTask)
        QCOMPARE(server.requests().last().path, QString("/srv/d.lst"));
}

void TestRuns::unreachableServer_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QStringList>("modeArgs");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("silent") << false << QStringList{"-check-silent", "@RESULT"} << QByteArray("-1");
    QTest::newRow("active") << false << QStringList{"-check-active"} << QByteArray("<none>");
    QTest::newRow("missing directory, silent") << true << QStringList{"-check-silent", "@RESULT"} << QByteArray("-1");
    QTest::newRow("missing directory, active") << true << QStringList{"-check-active"} << QByteArray("<none>");
}

// A refused connection and a missing directory must end alike: 255, with "-1" in the file of a
// silent check.
void TestRuns::unreachableServer()
{
    QFETCH(bool, local);
    QFETCH(QStringList, modeArgs);
    QFETCH(QByteArray, line);
    QString uri = root.path() + "/no/such/server";
    if (!local) {
        // A port of 0 means that none was found, and the test cannot go on.
        const quint16 port = refusedPort();
        QVERIFY(port != 0);
        uri = QString("http://127.0.0.1:%1/srv").arg(port);
    }
    Result r = run(installedProgram, QStringList{"-uri", uri} + modeArgs);
    QCOMPARE(r.status, 255);
    if (line == "<none>")
        QVERIFY(!r.checkFileExists);
    else
        QCOMPARE(r.checkFile, line);
}

void TestRuns::installationChecks_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("mode");
    QTest::newRow("outside tesk-9, silent") << 0 << "-check-silent";
    QTest::newRow("outside tesk-9, auto") << 0 << "-auto";
    QTest::newRow("no restore directory, silent") << 1 << "-check-silent";
    QTest::newRow("no restore directory, auto") << 1 << "-auto";
}

void TestRuns::installationChecks()
{
    QFETCH(int, which);
    QFETCH(QString, mode);
    TestHttpServer server;
    // The task is there to be fetched, so an empty request list shows that the run stopped by
    // itself and not for want of a server.
    server.addData("/srv/sm_task.xml", titleTask);
    QVERIFY(server.start());
    QString program = which == 0 ? outsideProgram : noRestoreProgram;
    QStringList args{"-uri", server.url("/srv").toString(), mode};
    if (mode == "-check-silent")
        args << "@RESULT";
    Result r = run(program, args);
    QCOMPARE(r.status, 255);
    // The run ends before anything is fetched.
    QVERIFY(server.requests().isEmpty());
    if (mode == "-check-silent") {
        // Two numbers here, although nothing was loaded; a failed fetch gives a single "-1"
        // instead.
        QCOMPARE(r.checkFile, QByteArray("-1 -1"));
        QCOMPARE(r.out, QByteArray()); // the silent check says nothing
    } else {
        QVERIFY(r.out.contains(which == 0 ? "Path to TESK installation cannot be identified"
                                          : "Updates can be applied only to binary"));
    }
}

// A result the run cannot put in place fails the run, for no script to
// trust an old file (the counts alone would say 254, expired).
void TestRuns::unwritableResultFile()
{
    QString dir = serverDir(expiredTask, false);
    // The path is given directly, not as "@RESULT", because its folder must not exist. run() looks
    // only at its own result file, so just status and output are compared.
    Result r = run(installedProgram, {"-uri", dir, "-check-silent", root.path() + "/no/such/dir/result.txt"});
    QCOMPARE(r.status, 255);
    QCOMPARE(r.out, QByteArray());
}

void TestRuns::autoAfterCheckWritesNoFile()
{
    QString dir = serverDir(expiredTask, false);
    // The later -auto takes over from -check-silent: the result path is still on the command line,
    // yet no file may appear, while the status remains 254.
    Result r = run(installedProgram, {"-uri", dir, "-check-silent", "@RESULT", "-auto"});
    QCOMPARE(r.status, 254);
    QVERIFY(!r.checkFileExists);
    // The automatic mode found no update list page: no banner either.
    QVERIFY(!r.out.contains("RoveDozavi"));
}

void TestRuns::stampInUpdateFamily_data()
{
    QTest::addColumn<QStringList>("stampArgs");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("stamp") << QStringList{"-stamp", "S2024x"} << QByteArray("/srv/sm_task.xml?S2024x");
    // Without a stamp the question mark is still sent, with nothing after it.
    QTest::newRow("no stamp") << QStringList{} << QByteArray("/srv/sm_task.xml?");
    QTest::newRow("uri with slash") << QStringList{"-stamp", "7"} << QByteArray("/srv/sm_task.xml?7");
}

void TestRuns::stampInUpdateFamily()
{
    QFETCH(QStringList, stampArgs);
    QFETCH(QByteArray, target);
    TestHttpServer server;
    server.addData("/srv/sm_task.xml", titleTask);
    QVERIFY(server.start());
    QString uri = server.url("/srv").toString();
    // The slash must not be doubled: the expected target has a single one before sm_task.xml.
    if (QByteArray(QTest::currentDataTag()) == "uri with slash")
        uri += "/";
    Result r = run(installedProgram, QStringList{"-uri", uri} + stampArgs + QStringList{"-check-silent", "@RESULT"});
    QCOMPARE(r.status, 255);
    QCOMPARE(r.checkFile, QByteArray("-1 -1"));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, target);
}

// Outside an installation and without a mode, the stamp becomes part of the file name, S9 giving
// sm_taskS9.xml, instead of a query. run() does not fit here, as it waits for the program to end;
// this test waits for the first request and then kills the child.
void TestRuns::stampInInstaller()
{
    TestHttpServer server;
    server.addData("/srv/sm_taskS9.xml", titleTask);
    QVERIFY(server.start());
    QSignalSpy requested(&server, &TestHttpServer::requestReceived);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", root.path() + "/config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("http_proxy");
    p.setProcessEnvironment(env);
    p.start(outsideProgram, {"-uri", server.url("/srv/").toString(), "-stamp", "S9"});
    QVERIFY(requested.wait(20000));
    QCOMPARE(server.requests().first().target, QByteArray("/srv/sm_taskS9.xml"));
    p.kill();
    p.waitForFinished();
}

void TestRuns::watchdogEndsStalledFetch_data()
{
    QTest::addColumn<QStringList>("modeArgs");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("silent") << QStringList{"-check-silent", "@RESULT", "-timeout", "400"} << QByteArray("-1 -1");
    // The hidden window of the active check is closed without ending the
    // event loop by itself.
    QTest::newRow("active") << QStringList{"-check-active", "-timeout", "400"} << QByteArray("<none>");
}

void TestRuns::watchdogEndsStalledFetch()
{
    QFETCH(QStringList, modeArgs);
    QFETCH(QByteArray, line);
    TestHttpServer server;
    server.addStall("/srv/sm_task.xml", titleTask, 5);
    QVERIFY(server.start());
    QElapsedTimer clock;
    clock.start();
    Result r = run(installedProgram, QStringList{"-uri", server.url("/srv").toString()} + modeArgs);
    // Checked before the status so that a hung run is reported as such: run() would kill it only
    // after 20000 ms, well past this limit.
    QVERIFY2(clock.elapsed() < 10000, "the watchdog did not end the run");
    // Ended before any page existed and without an error text.
    QCOMPARE(r.status, 255);
    if (line == "<none>")
        QVERIFY(!r.checkFileExists);
    else
        QCOMPARE(r.checkFile, line);
}

void TestRuns::consoleErrorInAutoMode_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("missing data file") << true
                                       << QByteArray(" +++ Connection error: Setup has encountered a network problem:");
    QTest::newRow("unreachable server")
        << false << QByteArray("\n ??? Setup has encountered a network problem that may relate to proxy\n");
}

// Both rows end with the same closing error line and differ in the message before it: a 404 for
// d.lst in one, a closed server in the other.
void TestRuns::consoleErrorInAutoMode()
{
    QFETCH(bool, reachable);
    QFETCH(QByteArray, printed);
    TestHttpServer server;
    server.addData("/srv/sm_task.xml", fetchTask); // d.lst is missing: 404
    QVERIFY(server.start());
    // Taken while the server is still listening, since the second row closes it and needs the
    // address it had.
    QString uri = server.url("/srv").toString();
    if (!reachable)
        server.close();
    Result r = run(installedProgram, {"-uri", uri, "-auto"});
    QCOMPARE(r.status, 255);
    QVERIFY2(r.out.contains(printed), r.out.constData());
    QVERIFY(r.out.contains(" +++ Error: cannot download data from server"));
    // The run ended before any page: the automatic sequence never started.
    QVERIFY(!r.out.contains("RoveDozavi"));
}

QTEST_MAIN(TestRuns)
#include "tst_setup.moc"
