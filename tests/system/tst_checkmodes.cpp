// The silent and the active check of the demo installation that the build
// makes, run as the user runs them: the program at tesk-9/bin/raduda of a
// copy of the installation, the demo update series served over HTTP by
// nginx on 127.0.0.1, and the exit status and check result file read back.
//
// The demo series holds four updates, 9.0-001 to 9.0-004, none blocking and
// the last one on hold. So a run without -expert offers the first three and
// a run with -expert all four; "new" is the offered count minus the
// installed count, "total" the offered count, and the exit status of a
// check is "new" (255 for a run that recorded an error).

#include "envskip.h"
#include "nginxserver.h"
#include "testfiles.h"
#include "update_data.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>

namespace {

struct Result
{
    int status = -1000; // -1000: did not end in time; -2: crashed
    QByteArray checkFile;
    bool checkFileExists = false;
};

// Every path below dir, relative to it, with "/" after directories.
QStringList treeOf(const QString &dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        paths << QDir(dir).relativeFilePath(path) + (it.fileInfo().isDir() ? "/" : "");
    }
    paths.sort();
    return paths;
}

} // namespace

class TestCheckModes : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir root;
    NginxServer server;
    QString goodUri;    // the demo series as the build makes it
    QString badListUri; // the same with an unreadable "updates.xml"
    QString bigUri;     // the same announcing bundles of several GiB
    QString downUri;    // a port nobody listens on

    // A copy of the demo installation in its own folder, with the
    // first `installed` updates of the series recorded as installed and,
    // when corruptRestores, a "restores.xml" that cannot be read. Returns
    // the folder (the client root); empty on failure.
    QString makeInstallation(QTemporaryDir &dir, int installed, bool corruptRestores)
    {
        const QString setup = dir.path() + "/tesk-9";
        if (!copyTreeInto(DEMO_SERIES_DIR "/client/tesk-9", setup))
            return QString();
        // Runs of the demo by hand leave their traces in the build's copy:
        // start every case from the empty restore directory it was built with.
        if (!QDir(setup + "/restore").removeRecursively() || !QDir().mkpath(setup + "/restore"))
            return QString();
        const QString restores = setup + "/restore/restores.xml";
        if (corruptRestores)
            return writeFile(restores, "<updates><update><id>9.0-001</id><da") ? dir.path() : QString();
        if (installed < 0)
            return dir.path();
        CUpdateData series;
        if (!series.readUpdates(DEMO_SERIES_DIR "/series/updates.xml", false).isEmpty())
            return QString();
        while (series.items.size() > installed)
            delete series.items.takeLast();
        series.xmlName = "restores.xml";
        series.bundleExt = ".rst";
        return series.writeUpdates(restores).isEmpty() ? dir.path() : QString();
    }

    // Runs the installation's program with args; "@RESULT" stands for the
    // check result file, which is read back afterwards.
    Result run(const QString &clientRoot, const QStringList &args, const QString &workDir = QString())
    {
        Result r;
        const QString checkFile = clientRoot + "/result.txt";
        QStringList full;
        for (const QString &a : args)
            full << (a == "@RESULT" ? checkFile : a);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", clientRoot + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            env.remove(name);
        p.setProcessEnvironment(env);
        if (!workDir.isEmpty())
            p.setWorkingDirectory(workDir);
        p.start(clientRoot + "/tesk-9/bin/raduda", full);
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        QFile f(checkFile);
        r.checkFileExists = f.exists();
        if (f.open(QIODevice::ReadOnly))
            r.checkFile = f.readAll();
        return r;
    }

    QString uriOf(const QString &server)
    {
        if (server == "good")
            return goodUri;
        if (server == "bad list")
            return badListUri;
        if (server == "big bundles")
            return bigUri;
        return downUri;
    }

private slots:
    void initTestCase();
    void silentCheck_data();
    void silentCheck();
    void activeCheckEndsByItself_data();
    void activeCheckEndsByItself();
    void silentCheckWithoutFile_data();
    void silentCheckWithoutFile();
};

void TestCheckModes::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY2(QFileInfo(DEMO_SERIES_DIR "/client/tesk-9/bin/raduda").isExecutable(),
             "the build puts the program into the demo installation");
    QVERIFY(QFileInfo::exists(DEMO_SERIES_DIR "/series/sm_task.xml"));
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");

    const QString docs = root.path() + "/docs";
    QVERIFY(copyTreeInto(DEMO_SERIES_DIR "/series", docs + "/good"));
    QVERIFY(copyTreeInto(DEMO_SERIES_DIR "/series", docs + "/badlist"));
    const QByteArray list = readFile(docs + "/badlist/updates.xml");
    QVERIFY(list.size() > 40);
    // Cut off in the middle, as an interrupted upload to the server leaves it.
    QVERIFY(writeFile(docs + "/badlist/updates.xml", list.left(list.size() / 2)));

    // Bundles of 3,000,000,000 bytes and above 4 GiB, and a restore bundle
    // above 2 GiB: nothing that a check fetches.
    QVERIFY(copyTreeInto(DEMO_SERIES_DIR "/series", docs + "/big"));
    CUpdateData big;
    QCOMPARE(big.readUpdates(docs + "/big/updates.xml", false), QString());
    QVERIFY(big.n_updates() >= 3);
    big.items[1]->size = 3'000'000'000;
    big.items[1]->rsize = 3'000'000'001;
    big.items[2]->size = 5'000'000'000;
    QCOMPARE(big.writeUpdates(docs + "/big/updates.xml"), QString());
    QVERIFY(readFile(docs + "/big/updates.xml").contains("<size>3000000000</size>"));

    // A server started and stopped again leaves a port that refuses.
    {
        NginxServer gone;
        QVERIFY(QDir().mkpath(root.path() + "/gone"));
        QVERIFY2(gone.start(docs, root.path() + "/gone"), qPrintable(gone.errorString));
        downUri = gone.url("/").toString();
    }
    QVERIFY(QDir().mkpath(root.path() + "/nginx"));
    QVERIFY2(server.start(docs, root.path() + "/nginx"), qPrintable(server.errorString));
    goodUri = server.url("/good/").toString();
    badListUri = server.url("/badlist/").toString();
    bigUri = server.url("/big/").toString();
}

void TestCheckModes::silentCheck_data()
{
    QTest::addColumn<int>("installed"); // -1: the installation as built, no "restores.xml"
    QTest::addColumn<bool>("corruptRestores");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");

    // Offered: 9.0-001..003; the on-hold 9.0-004 only with -expert.
    QTest::newRow("fresh") << -1 << false << "good" << false << QByteArray("3 3") << 3;
    QTest::newRow("fresh, expert") << -1 << false << "good" << true << QByteArray("4 4") << 4;
    QTest::newRow("two installed") << 2 << false << "good" << false << QByteArray("1 3") << 1;
    QTest::newRow("two installed, expert") << 2 << false << "good" << true << QByteArray("2 4") << 2;
    QTest::newRow("up to date") << 3 << false << "good" << false << QByteArray("0 3") << 0;
    // Sizes beyond 32 bits are sizes, not corruption.
    QTest::newRow("big bundles, fresh") << -1 << false << "big bundles" << false << QByteArray("3 3") << 3;
    QTest::newRow("big bundles, one installed")
        << 1 << false << "big bundles" << false << QByteArray("2 3") << 2;
    QTest::newRow("big bundles, expert") << -1 << false << "big bundles" << true << QByteArray("4 4") << 4;
    // An unreadable server list is an error, never "nothing new".
    QTest::newRow("corrupt server list, fresh") << -1 << false << "bad list" << false << QByteArray("-1") << 255;
    QTest::newRow("corrupt server list, two installed")
        << 2 << false << "bad list" << false << QByteArray("-1") << 255;
    QTest::newRow("corrupt server list, expert")
        << 2 << false << "bad list" << true << QByteArray("-1") << 255;
    // So is unreadable restore data: the counts would be a guess.
    QTest::newRow("corrupt restores") << -1 << true << "good" << false << QByteArray("-1") << 255;
    QTest::newRow("corrupt restores, expert") << -1 << true << "good" << true << QByteArray("-1") << 255;
    QTest::newRow("server down") << -1 << false << "down" << false << QByteArray("-1") << 255;
    QTest::newRow("server down, two installed") << 2 << false << "down" << true << QByteArray("-1") << 255;
}

void TestCheckModes::silentCheck()
{
    QFETCH(int, installed);
    QFETCH(bool, corruptRestores);
    QFETCH(QString, server);
    QFETCH(bool, expert);
    QFETCH(QByteArray, line);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, installed, corruptRestores);
    QVERIFY(!client.isEmpty());
    const QByteArray restoresBefore = readFile(client + "/tesk-9/restore/restores.xml");
    QStringList args{"-uri", uriOf(server), "-check-silent", "@RESULT"};
    if (expert)
        args << "-expert";
    const Result r = run(client, args);
    QCOMPARE(r.status, status);
    QVERIFY(r.checkFileExists);
    QCOMPARE(r.checkFile, line);

    // A check never changes what is installed: a recorded series stays as
    // it was, a corrupt one is left for the user to deal with.
    if (installed >= 0 || corruptRestores)
        QCOMPARE(readFile(client + "/tesk-9/restore/restores.xml"), restoresBefore);
}

void TestCheckModes::activeCheckEndsByItself_data()
{
    QTest::addColumn<int>("installed");
    QTest::addColumn<bool>("corruptRestores");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("status");

    // With nothing new the window is never shown and the run ends at once.
    QTest::newRow("up to date") << 3 << false << "good" << 0;
    // Unreadable server data leaves nothing new to offer, and is an error.
    QTest::newRow("corrupt server list") << -1 << false << "bad list" << 255;
    QTest::newRow("corrupt restores") << -1 << true << "good" << 255;
    QTest::newRow("server down") << -1 << false << "down" << 255;
}

void TestCheckModes::activeCheckEndsByItself()
{
    QFETCH(int, installed);
    QFETCH(bool, corruptRestores);
    QFETCH(QString, server);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, installed, corruptRestores);
    QVERIFY(!client.isEmpty());
    // The watchdog only guards the fetches; every row here ends on its own
    // well before it would fire.
    const Result r = run(client, {"-uri", uriOf(server), "-check-active", "-timeout", "15000"});
    QCOMPARE(r.status, status);
    QVERIFY(!r.checkFileExists);
}

void TestCheckModes::silentCheckWithoutFile_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");

    QTest::newRow("last word") << QStringList{"-uri", "@URI", "-check-silent"} << 3;
    // A word starting with "-" is the next option, not the file name.
    QTest::newRow("option follows") << QStringList{"-uri", "@URI", "-check-silent", "-expert"} << 4;
}

void TestCheckModes::silentCheckWithoutFile()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, -1, false);
    QVERIFY(!client.isEmpty());
    args.replaceInStrings("@URI", goodUri);
    QTemporaryDir work;
    const QString setup = client + "/tesk-9";
    QStringList expected = treeOf(setup);
    const Result r = run(client, args, work.path());
    QCOMPARE(r.status, status);
    QCOMPARE(treeOf(work.path()), QStringList());
    // A check creates nothing in the installation, not even an empty
    // restore series.
    QCOMPARE(treeOf(setup), expected);
}

QTEST_GUILESS_MAIN(TestCheckModes)
#include "tst_checkmodes.moc"
