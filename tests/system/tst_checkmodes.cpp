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
//
// The check result file, as root and as an ordinary account (nobody, when
// the tests run as root): a plain file is put in place by a rename and keeps
// its owner, group and mode; a device or a pipe is written as it stands; a
// link is followed as the system follows links in shared folders, and
// another account's link in a folder open to all is refused; a folder the
// run may not write to fails the run; the program's own descriptors
// (/dev/stdout, /dev/fd/N, a link to one) get the line where the caller
// left them, as a cron job's log appended to. The active check ends by
// itself when the server never answers, and at once, with one line, when
// there is no display, as the setup wizard does; a -uri with a login is never printed with it. What
// the runs print when the task is no task, or missing.

#include "envskip.h"
#include "nginxserver.h"
#include "testfiles.h"
#include "update_data.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

struct Result
{
    int status = -1000; // -1000: did not end in time; -2: crashed
    QByteArray checkFile;
    bool checkFileExists = false;
    QByteArray out;
    QByteArray err;
    qint64 elapsed = -1;
};

// How a run is made: as which account ("" the test's own), and how long it
// may take.
struct RunOptions
{
    QString account;
    int waitMs = 20000;
    QStringList environment; // "NAME=value" sets, "NAME" alone removes
};

// The ordinary account a test runs the program as: nobody when the tests
// run as root (as CI does), else the test's own account.
QString ordinaryAccount()
{
    return ::geteuid() == 0 ? QStringLiteral("nobody") : QString();
}

// Why the program cannot be run as account here; empty when it can.
QString cannotRunAs(const QString &account)
{
    if (account.isEmpty())
        return QString();
    if (!::getpwnam(account.toLocal8Bit().constData()))
        return "needs the account " + account;
    if (QStandardPaths::findExecutable("runuser", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}).isEmpty())
        return "runuser is needed to run the check as an ordinary account";
    return QString();
}

// Hands path (the link itself, not what it leads to) to account.
bool giveTo(const QString &path, const QString &account)
{
    if (account.isEmpty())
        return true;
    const passwd *pw = ::getpwnam(account.toLocal8Bit().constData());
    return pw && ::lchown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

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
    QString serverRoot; // below it: "junk", "nopage", "mystery" tasks; "notask" none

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
    Result run(const QString &clientRoot, const QStringList &args, const QString &workDir = QString(),
               const RunOptions &options = RunOptions())
    {
        Result r;
        const QString checkFile = clientRoot + "/result.txt";
        QStringList full;
        for (const QString &a : args)
            full << (a == "@RESULT" ? checkFile : a);
        QString program = clientRoot + "/tesk-9/bin/raduda";
        if (!options.account.isEmpty()) {
            full = QStringList{"-u", options.account, "--", program} + full;
            program = QStandardPaths::findExecutable("runuser", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        }
        QProcess p;
        p.setProcessEnvironment(environment(clientRoot, options));
        if (!workDir.isEmpty())
            p.setWorkingDirectory(workDir);
        QElapsedTimer clock;
        clock.start();
        p.start(program, full);
        const bool ended = p.waitForFinished(options.waitMs);
        r.elapsed = clock.elapsed();
        if (!ended) {
            p.kill();
            p.waitForFinished();
            r.out = p.readAllStandardOutput();
            r.err = p.readAllStandardError();
            return r;
        }
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        QFile f(checkFile);
        r.checkFileExists = f.exists();
        if (f.open(QIODevice::ReadOnly))
            r.checkFile = f.readAll();
        return r;
    }

    QProcessEnvironment environment(const QString &clientRoot, const RunOptions &options)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", clientRoot + "/config");
        env.insert("HOME", clientRoot);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            env.remove(name);
        for (const QString &entry : options.environment) {
            if (entry.contains('='))
                env.insert(entry.section('=', 0, 0), entry.section('=', 1));
            else
                env.remove(entry);
        }
        return env;
    }

    // Runs script with sh in workDir, as a cron job would: "$0" is the
    // installation's program and "$1" the good series. Returns the status
    // of the script.
    Result runShell(const QString &clientRoot, const QString &script, const QString &workDir)
    {
        Result r;
        QProcess p;
        p.setProcessEnvironment(environment(clientRoot, RunOptions()));
        p.setWorkingDirectory(workDir);
        p.start("/bin/sh", {"-c", script, clientRoot + "/tesk-9/bin/raduda", goodUri});
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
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
        if (server == "down")
            return downUri;
        return serverRoot + server + "/";
    }

    // A fresh installation (nothing installed) whose folder, settings and
    // home the account may use; empty on failure.
    QString makeInstallationFor(QTemporaryDir &dir, const QString &account)
    {
        const QString client = makeInstallation(dir, -1, false);
        if (client.isEmpty() || !QDir().mkpath(client + "/config") || !giveTo(client + "/config", account)
            || !giveTo(client, account)
            || !QFile::setPermissions(client, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther))
            return QString();
        return client;
    }

private slots:
    void initTestCase();
    void silentCheck_data();
    void silentCheck();
    void activeCheckEndsByItself_data();
    void activeCheckEndsByItself();
    void silentCheckWithoutFile_data();
    void silentCheckWithoutFile();
    void checkFileKinds_data();
    void checkFileKinds();
    void checkFileInUnwritableFolder();
    void activeCheckStalls();
    void credentialsNeverPrinted_data();
    void credentialsNeverPrinted();
    void checkFileDescriptors_data();
    void checkFileDescriptors();
    void whatRunsPrint_data();
    void whatRunsPrint();
    void activeCheckWithoutDisplay_data();
    void activeCheckWithoutDisplay();
    void setupWizardWithoutDisplay_data();
    void setupWizardWithoutDisplay();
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
    // The series without its second bundle, as a half-finished upload
    // leaves it.
    QVERIFY(copyTreeInto(DEMO_SERIES_DIR "/series", docs + "/nobundle"));
    QVERIFY(QFile::remove(docs + "/nobundle/9.0-002.pck"));
    // Tasks that are none: cut off, without pages, with pages of no kind
    // the program knows; and a folder without a task.
    const QList<QPair<QString, QByteArray>> tasks = {{"junk", "junk<"},
                                                     {"nopage", "<setup><fetch/></setup>"},
                                                     {"mystery", "<setup><page template=\"mystery\"/></setup>"},
                                                     {"notask", QByteArray()}};
    for (const auto &task : tasks) {
        QVERIFY(QDir().mkpath(docs + "/" + task.first));
        if (!task.second.isEmpty())
            QVERIFY(writeFile(docs + "/" + task.first + "/sm_task.xml", task.second));
    }
    serverRoot = server.url("/").toString();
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

void TestCheckModes::checkFileKinds_data()
{
    // What stands at the check file's name: "device" (a scratch node with
    // /dev/null's numbers), "pipe" (read by a consumer), "own link" (to
    // another file of the account), "another's link" (in a folder open to
    // all, as /tmp, to a file of root's), "file 0640" (with a group).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<int>("status");

    QTest::newRow("device, as root") << "device" << true << 3;
    QTest::newRow("device, as an account") << "device" << false << 3;
    QTest::newRow("pipe, as root") << "pipe" << true << 3;
    QTest::newRow("own link, as an account") << "own link" << false << 3;
    QTest::newRow("another's link in a shared folder, as root") << "another's link" << true << 255;
    QTest::newRow("file 0640 with a group, as root") << "file 0640" << true << 3;
    QTest::newRow("file 0640 with a group, as an account") << "file 0640" << false << 3;
}

// A cron job's check file: a device stays a device and a pipe a pipe, both
// written as they stand; a link is followed unless another account left it
// in a folder open to all; a plain file keeps its owner, group and mode,
// also under a strict umask.
void TestCheckModes::checkFileKinds()
{
    QFETCH(QString, kind);
    QFETCH(bool, asRoot);
    QFETCH(int, status);
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to make device nodes and hand files to another account");
    const QString account = asRoot ? QString() : ordinaryAccount();
    if (!cannotRunAs(asRoot ? "nobody" : account).isEmpty())
        ENV_SKIP(cannotRunAs(asRoot ? "nobody" : account));
    const passwd *nobody = ::getpwnam("nobody");

    QTemporaryDir dir;
    const QString client = makeInstallationFor(dir, account);
    QVERIFY(!client.isEmpty());
    QString folder = client;
    if (kind == "another's link") {
        folder = client + "/shared";
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    }
    // Not the name run() reads back: a pipe there would hold it.
    const QString name = folder + "/answer.txt";
    const QByteArray encoded = QFile::encodeName(name);
    const QString other = client + "/other.txt";
    QVERIFY(writeFile(other, "not the check's to write"));
    QVERIFY(giveTo(other, account));
    int reader = -1;
    if (kind == "device") {
        QCOMPARE(::mknod(encoded.constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        QCOMPARE(::chmod(encoded.constData(), 0666), 0);
    } else if (kind == "pipe") {
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        reader = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    } else if (kind == "own link") {
        QVERIFY(QFile::link(other, name));
        QVERIFY(giveTo(name, account));
    } else if (kind == "another's link") {
        QVERIFY(QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(QFile::link(other, name));
        QVERIFY(giveTo(name, "nobody"));
    } else {
        QVERIFY(writeFile(name, "7 9"));
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);
        QCOMPARE(::chown(encoded.constData(), asRoot ? 0 : nobody->pw_uid, nobody->pw_gid), 0);
    }
    struct stat before = {};
    QCOMPARE(::lstat(encoded.constData(), &before), 0);
    RunOptions options;
    options.account = account;

    const mode_t umask = ::umask(077);
    const Result r = run(client, {"-uri", goodUri, "-check-silent", name}, QString(), options);
    ::umask(umask);
    QVERIFY2(r.status == status, r.out + r.err);
    struct stat after = {};
    QCOMPARE(::lstat(encoded.constData(), &after), 0);
    if (kind == "device" || kind == "pipe") {
        // The same node, as it was.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_rdev, before.st_rdev);
        QCOMPARE(after.st_uid, before.st_uid);
    }
    if (reader >= 0) {
        char text[16] = {};
        QCOMPARE(::read(reader, text, sizeof text), ssize_t(3));
        ::close(reader);
        QCOMPARE(QByteArray(text), QByteArray("3 3"));
    }
    if (kind.endsWith("link")) {
        QVERIFY(S_ISLNK(after.st_mode));
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(readFile(other), QByteArray(status == 3 ? "3 3" : "not the check's to write"));
    }
    if (kind == "another's link")
        QCOMPARE(r.err, "Setup cannot write the check result file '" + encoded + "': '" + encoded
                            + "' is a symbolic link of another account in a folder that every account may write "
                              "to; it was not followed\n");
    else
        QCOMPARE(r.err, QByteArray());
    if (kind == "file 0640") {
        QCOMPARE(readFile(name), QByteArray("3 3"));
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
    }
    // Nothing is left beside the name.
    QCOMPARE(QDir(folder).entryList({".answer.txt*"}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());
}

// The result cannot be put in place: the run says so and fails, and the old
// result stays as it was, for no script to take for this run's.
void TestCheckModes::checkFileInUnwritableFolder()
{
    const QString account = ordinaryAccount();
    if (!cannotRunAs(account).isEmpty())
        ENV_SKIP(cannotRunAs(account));
    QTemporaryDir dir;
    const QString client = makeInstallationFor(dir, account);
    QVERIFY(!client.isEmpty());
    const QString folder = client + "/closed";
    const QString file = folder + "/result.txt";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(file, "7 9"));
    // The file itself may be written; only the folder is closed.
    QVERIFY(giveTo(file, account));
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther
                                              | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
    auto reopen = qScopeGuard(
        [&] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
    RunOptions options;
    options.account = account;

    const Result r = run(client, {"-uri", goodUri, "-check-silent", file}, QString(), options);
    QCOMPARE(r.status, 255);
    QCOMPARE(r.err, "Setup cannot write the check result file '" + file.toLocal8Bit() + "': Permission denied\n");
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(readFile(file), QByteArray("7 9"));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"result.txt"});
}

// The active check stays hidden until it finds updates: a server that takes
// the request and never answers must not keep it running unseen. It ends
// at the stall limit (30 s) as the silent check does, with status 255.
void TestCheckModes::activeCheckStalls()
{
    QTcpServer listener; // accepts through the system, never answers
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    const QString client = makeInstallation(dir, -1, false);
    QVERIFY(!client.isEmpty());
    RunOptions options;
    options.waitMs = 60000;
    const QString uri = QString("http://127.0.0.1:%1/series/").arg(listener.serverPort());

    const Result r = run(client, {"-uri", uri, "-check-active"}, QString(), options);
    QVERIFY2(r.status == 255, qPrintable(QString("status %1 after %2 ms").arg(r.status).arg(r.elapsed)));
    QVERIFY2(r.elapsed >= 27000 && r.elapsed < 45000, qPrintable(QString::number(r.elapsed)));
    QVERIFY(!r.checkFileExists);
    QCOMPARE(r.out, QByteArray());
}

void TestCheckModes::credentialsNeverPrinted_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // a piece of what the run prints

    QTest::newRow("-auto, task missing") << "nowhere" << QStringList{"-auto"} << 255
                                         << "Error transferring http://127.0.0.1:@PORT/nowhere/sm_task.xml?";
    // The second bundle is missing: the download fails, nothing is installed.
    QTest::newRow("-auto, bundle missing") << "nobundle" << QStringList{"-auto"} << 3
                                           << "Error transferring http://127.0.0.1:@PORT/nobundle/9.0-002.pck";
    QTest::newRow("-check-silent, task missing") << "nowhere" << QStringList{"-check-silent", "@RESULT"} << 255
                                                 << "";
}

// A -uri with a user name and password: the runs print and log the URL
// without them.
void TestCheckModes::credentialsNeverPrinted()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, mode);
    QFETCH(int, status);
    QFETCH(QString, said);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, -1, false);
    QVERIFY(!client.isEmpty());
    QUrl uri(goodUri);
    const QString port = QString::number(uri.port());
    uri.setPath("/" + folder + "/");
    uri.setUserName("alice");
    uri.setPassword("uriSecret");

    const Result r = run(client, QStringList{"-uri", uri.toString()} + mode);
    const QByteArray all = r.out + r.err;
    QVERIFY2(r.status == status, all.constData());
    QVERIFY2(all.contains(said.replace("@PORT", port).toLatin1()), all.constData());
    QVERIFY2(!all.contains("uriSecret") && !all.contains("alice"), all.constData());
    // Nor does anything the run wrote: the update log, the settings, the result.
    QDirIterator it(client, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith("/bin/raduda"))
            continue;
        const QByteArray content = readFile(path);
        QVERIFY2(!content.contains("uriSecret") && !content.contains("alice"), qPrintable(path));
    }
}

void TestCheckModes::checkFileDescriptors_data()
{
    // A script run in an empty folder; "log" is read back afterwards.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("err"); // what the script itself wrote on standard error

    const QByteArray once = "before\n3 3status 3\nafter\n";
    QTest::newRow("/dev/stdout, appended to a log twice")
        << "for i in 1 2; do { echo before; \"$0\" -uri \"$1\" -check-silent /dev/stdout; echo \"status $?\"; "
           "echo after; } >> log; done"
        << once + once << QByteArray();
    QTest::newRow("/dev/stderr") << "{ echo before >&2; \"$0\" -uri \"$1\" -check-silent /dev/stderr; "
                                    "echo \"status $?\" >&2; echo after >&2; } 2>> log"
                                 << once << QByteArray();
    QTest::newRow("link to /proc/self/fd/1")
        << "ln -s /proc/self/fd/1 result && { echo before; \"$0\" -uri \"$1\" -check-silent result; "
           "echo \"status $?\"; echo after; } >> log"
        << once << QByteArray();
    // The program's own descriptor table by the other names /proc gives
    // it: its thread's, and its process's by number (a shell that execs the
    // program knows the number beforehand).
    QTest::newRow("/proc/thread-self/fd/1, appended to a cron log")
        << "{ echo before; \"$0\" -uri \"$1\" -check-silent /proc/thread-self/fd/1; echo \"status $?\"; "
           "echo after; } >> log"
        << once << QByteArray();
    for (const char *form : {"/proc/$$/fd/1", "/proc/$$/task/$$/fd/1"})
        QTest::addRow("%s", form)
            << QString("{ echo before; sh -c 'exec \"$0\" -uri \"$1\" -check-silent %1' \"$0\" \"$1\"; "
                       "echo \"status $?\"; echo after; } >> log")
                   .arg(form)
            << once << QByteArray();
    QTest::newRow("link to /proc/thread-self/fd/1")
        << "ln -s /proc/thread-self/fd/1 result && { echo before; \"$0\" -uri \"$1\" -check-silent result; "
           "echo \"status $?\"; echo after; } >> log"
        << once << QByteArray();
    QTest::newRow("/dev/fd/N the caller opened") << "echo before > log; \"$0\" -uri \"$1\" -check-silent /dev/fd/3 "
                                                     "3>> log; { echo \"status $?\"; echo after; } >> log"
                                                  << once << QByteArray();
    // Descriptors the program opens for itself take the low numbers the
    // caller left free: none of them is the caller's.
    for (const char *n : {"3", "4", "9"})
        QTest::addRow("/dev/fd/%s not open", n)
            << QString("{ echo before; \"$0\" -uri \"$1\" -check-silent /dev/fd/%1 %1>&-; echo \"status $?\"; "
                       "echo after; } >> log")
                   .arg(n)
            << QByteArray("before\nstatus 255\nafter\n")
            << "Setup cannot write the check result file '/dev/fd/" + QByteArray(n) + "': Bad file descriptor\n";
}

// A cron job's result in its own log: the program's descriptor gets the
// line where the caller left it, and the log keeps every line around it.
void TestCheckModes::checkFileDescriptors()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, err);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, -1, false);
    QVERIFY(!client.isEmpty());
    QTemporaryDir work;
    const Result r = runShell(client, script, work.path());
    QVERIFY2(r.status == 0, r.out + r.err);
    QCOMPARE(readFile(work.filePath("log")), log);
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, QByteArray());
    if (script.contains("ln -s"))
        QVERIFY2(script.contains("ln -s " + QFileInfo(work.filePath("result")).symLinkTarget() + " result"),
                 qPrintable(QFileInfo(work.filePath("result")).symLinkTarget()));
}

void TestCheckModes::whatRunsPrint_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("mode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("checkFile"); // empty: none written

    const QByteArray failed = " +++ Error: cannot download data from server\n";
    const QByteArray noPage = "\n *** The setup task names no page that Setup can show.\n";
    const QStringList silent{"-check-silent", "@RESULT"};
    // The silent check prints the start page's line where the task is no
    // task, and nothing when the network failed.
    QTest::newRow("silent, task cannot be parsed") << "junk" << silent << failed << QByteArray("-1");
    QTest::newRow("silent, task without pages") << "nopage" << silent << failed << QByteArray("-1");
    QTest::newRow("silent, task missing") << "notask" << silent << QByteArray() << QByteArray("-1");
    QTest::newRow("silent, server down") << "down" << silent << QByteArray() << QByteArray("-1");
    // A task of pages no one knows: every download worked.
    QTest::newRow("silent, no known page") << "mystery" << silent << QByteArray() << QByteArray("-1");
    QTest::newRow("-auto, no known page") << "mystery" << QStringList{"-auto"} << noPage << QByteArray();
    QTest::newRow("-auto, task cannot be parsed")
        << "junk" << QStringList{"-auto"} << failed + "\n *** Download data is corrupt, try again.\n" << QByteArray();
}

void TestCheckModes::whatRunsPrint()
{
    QFETCH(QString, server);
    QFETCH(QStringList, mode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, checkFile);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, -1, false);
    QVERIFY(!client.isEmpty());
    const Result r = run(client, QStringList{"-uri", uriOf(server)} + mode);
    QVERIFY2(r.status == 255, r.out + r.err);
    QCOMPARE(r.out, out);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.checkFileExists, !checkFile.isEmpty());
    QCOMPARE(r.checkFile, checkFile);
}

void TestCheckModes::activeCheckWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("environment"); // besides no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
    QTest::addColumn<int>("status");

    QTest::newRow("no display") << QStringList() << 255;
    QTest::newRow("X platform named") << QStringList{"QT_QPA_PLATFORM=xcb"} << 255;
    QTest::newRow("display nobody serves") << QStringList{"DISPLAY=:947"} << 255;
    QTest::newRow("Wayland platform named") << QStringList{"QT_QPA_PLATFORM=wayland"} << 255;
    // A platform that needs no display is the caller's choice.
    QTest::newRow("offscreen platform named") << QStringList{"QT_QPA_PLATFORM=offscreen"} << 0;
    QTest::newRow("X, then offscreen") << QStringList{"QT_QPA_PLATFORM=xcb;offscreen"} << 0;
    // A display that answers: the check runs on it (nothing new, status 0).
    QTest::newRow("live X display") << QStringList{"DISPLAY=:@XVFB"} << 0;
}

// Over ssh or from cron the active check has no display: it ends at once
// with one line and 255, instead of the toolkit's abort.
void TestCheckModes::activeCheckWithoutDisplay()
{
    QFETCH(QStringList, environment);
    QFETCH(int, status);

    QProcess xvfb;
    if (environment.contains("DISPLAY=:@XVFB")) {
        const QString program = QStandardPaths::findExecutable("Xvfb");
        if (program.isEmpty())
            ENV_SKIP("Xvfb is needed for a live display");
        xvfb.start(program, {"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        QVERIFY(xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 10000);
        environment.replaceInStrings("@XVFB", QString::fromLatin1(xvfb.readLine()).trimmed());
    }
    auto stopXvfb = qScopeGuard([&xvfb] {
        xvfb.terminate();
        xvfb.waitForFinished();
    });

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, 3, false);
    QVERIFY(!client.isEmpty());
    RunOptions options;
    options.environment = QStringList{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"} + environment;
    const Result r = run(client, {"-uri", goodUri, "-check-active"}, QString(), options);
    QVERIFY2(r.status == status, r.out + r.err);
    QCOMPARE(r.out, QByteArray());
    if (status == 255) {
        QCOMPARE(r.err, QByteArray("Setup cannot open a display: the update wizard of -check-active needs one "
                                   "(-check-silent and -auto do not).\n"));
        QVERIFY2(r.elapsed < 5000, qPrintable(QString::number(r.elapsed)));
    }
}

void TestCheckModes::setupWizardWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("environment"); // besides no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM

    QTest::newRow("no option, no display") << QStringList() << QStringList();
    QTest::newRow("-uri, display nobody serves") << QStringList{"-uri", goodUri} << QStringList{"DISPLAY=:947"};
    QTest::newRow("-expert, X platform named") << QStringList{"-expert"} << QStringList{"QT_QPA_PLATFORM=xcb"};
    QTest::newRow("-download-only, Wayland platform named")
        << QStringList{"-download-only"} << QStringList{"QT_QPA_PLATFORM=wayland"};
    QTest::newRow("-stamp and -oskey, no display") << QStringList{"-stamp", "s1", "-oskey", "lin64"} << QStringList();
}

// The setup wizard shows its window at once: without a display it ends
// with one line and 255, as the active check does, instead of the
// toolkit's abort.
void TestCheckModes::setupWizardWithoutDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, environment);

    QTemporaryDir dir;
    const QString client = makeInstallation(dir, 3, false);
    QVERIFY(!client.isEmpty());
    RunOptions options;
    options.environment = QStringList{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"} + environment;
    const Result r = run(client, args, QString(), options);
    QVERIFY2(r.status == 255, qPrintable(QString::number(r.status) + ": " + r.out + r.err));
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray("Setup cannot open a display: the setup wizard needs one.\n"));
    QVERIFY2(r.elapsed < 5000, qPrintable(QString::number(r.elapsed)));
}

QTEST_GUILESS_MAIN(TestCheckModes)
#include "tst_checkmodes.moc"
