#include "envskip.h"
#include "instfixture.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray Header = "# Added by TESK package manager:\n";

// The home directory of a test, put back when it ends.
class HomeGuard
{
public:
    explicit HomeGuard(const QString &home) : saved(qgetenv("HOME")) { qputenv("HOME", home.toLocal8Bit()); }
    ~HomeGuard() { qputenv("HOME", saved); }

private:
    QByteArray saved;
};

} // namespace

class TstInstRc : public QObject
{
    Q_OBJECT

private slots:
    void editRcFile_data();
    void editRcFile();
    void modeOwnerAndLink_data();
    void modeOwnerAndLink();
    void linkToNothing();
    void noFiles();
    void allFilesAfterSuccess();
    void verboseReport();
    void writeErrorLeavesFile();
    void backupFails();
    void corePathRead_data();
    void corePathRead();
};

// "@" in a file is the core directory's bin folder. before is absent when
// null; back is the expected ".back" (absent when null).
void TstInstRc::editRcFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("changed");

    const QByteArray sh = ". '@/tesk.setup-sh'\n";
    const QByteArray csh = "source '@/tesk.setup-csh'\n";
    QTest::newRow("older release in .cshrc")
        << ".cshrc" << QByteArray("set x=1\nsource /opt/tesk-8.0/bin/tesk.setup-csh\n")
        << QByteArray("set x=1\n#source /opt/tesk-8.0/bin/tesk.setup-csh\n") + Header + csh << true;
    QTest::newRow("indented with a trailing comment")
        << ".bashrc" << QByteArray("  . /home/u/tesk-7.1/bin/tesk.setup-sh # old\n")
        << QByteArray("#  . /home/u/tesk-7.1/bin/tesk.setup-sh # old\n") + Header + sh << true;
    QTest::newRow("colon point command")
        << ".zshrc" << QByteArray(":. /x/tesk-10/bin/tesk.setup-sh\n")
        << QByteArray("#:. /x/tesk-10/bin/tesk.setup-sh\n") + Header + sh << true;
    QTest::newRow("comment left alone")
        << ".bashrc" << QByteArray("# . /opt/tesk-8.0/bin/tesk.setup-sh\n")
        << QByteArray("# . /opt/tesk-8.0/bin/tesk.setup-sh\n") + Header + sh << true;
    QTest::newRow("other tesk-9 kept")
        << ".bashrc" << QByteArray(". /elsewhere/tesk-9/bin/tesk.setup-sh\n")
        << QByteArray(". /elsewhere/tesk-9/bin/tesk.setup-sh\n") + Header + sh << true;
    QTest::newRow("line already there") << ".bash_profile" << QByteArray("x=1\n") + sh + "y=2\n"
                                        << QByteArray("x=1\n") + sh + "y=2\n" << false;
    QTest::newRow("line there, older release after it")
        << ".zprofile" << sh + ". /o/tesk-8.2/bin/tesk.setup-sh\n"
        << sh + "#. /o/tesk-8.2/bin/tesk.setup-sh\n" << true;
    QTest::newRow("second occurrence") << ".bashrc" << sh + sh << sh + sh << false;
    QTest::newRow("last line without line end") << ".tcshrc" << QByteArray("set y=2")
                                                << QByteArray("set y=2\n") + Header + csh << true;
    QTest::newRow("empty file") << ".bashrc" << QByteArray("") << Header + sh << true;
    QTest::newRow("missing file") << ".bashrc" << QByteArray() << QByteArray() << false;
}

void TstInstRc::editRcFile()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, changed);

    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString core = fx.dest + "/tesk-9";
    const QString path = fx.root.path() + "/" + file;
    const QByteArray bin = QFile::encodeName(core + "/bin");
    before.replace("@", bin);
    after.replace("@", bin);
    if (!before.isNull())
        QVERIFY(writeFile(path, before));
    QVERIFY(writeFile(path + ".back", "older back"));
    const bool csh = file.contains("csh");
    fx.page.editRcFile(core, file, csh ? "source" : ".", csh ? "csh" : "sh", false);

    QCOMPARE(fx.log(), QString("%1  %2").arg(changed ? "m" : "e", path));
    QCOMPARE(QFile::exists(path), !before.isNull());
    if (!before.isNull())
        QCOMPARE(readFile(path), after);
    QCOMPARE(readFile(path + ".back"), changed ? before : QByteArray("older back"));
    QVERIFY(!QFile::exists(path + ".temp"));
}

// The mode and owner of a start-up file survive its edit, in the new
// version and in ".back"; a start-up file that is a link stays that link,
// and the file it leads to is edited, its ".back" beside it. As root the file
// belongs to an ordinary account, whose it must stay.
void TstInstRc::modeOwnerAndLink_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("link");

    QTest::newRow("private") << 0600 << false;
    QTest::newRow("group may read") << 0640 << false;
    QTest::newRow("read-only") << 0444 << false;
    QTest::newRow("link to a private file") << 0600 << true;
}

void TstInstRc::modeOwnerAndLink()
{
    QFETCH(int, mode);
    QFETCH(bool, link);

    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString rc = fx.root.path() + "/.bashrc";
    const QString file = link ? fx.root.path() + "/dotfiles/bashrc" : rc;
    QVERIFY(QDir().mkpath(fx.root.path() + "/dotfiles"));
    QVERIFY(writeFile(file, ". /opt/tesk-8.0/bin/tesk.setup-sh\n"));
    if (link)
        QVERIFY(QFile::link("dotfiles/bashrc", rc));
    const QByteArray path = QFile::encodeName(file);
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    uid_t owner = ::geteuid();
    if (owner == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(path.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        owner = nobody->pw_uid;
    }

    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", false);
    QCOMPARE(fx.log(), "m  " + rc);
    QCOMPARE(readFile(rc), "#. /opt/tesk-8.0/bin/tesk.setup-sh\n" + Header + ". '" + QFile::encodeName(fx.dest)
                               + "/bin/tesk.setup-sh'\n");
    QCOMPARE(readFile(file + ".back"), QByteArray(". /opt/tesk-8.0/bin/tesk.setup-sh\n"));
    for (const QString &edited : {file, file + ".back"}) {
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(edited).constData(), &info), 0);
        QVERIFY2(S_ISREG(info.st_mode), qPrintable(edited));
        QCOMPARE(int(info.st_mode & 07777), mode);
        QCOMPARE(info.st_uid, owner);
    }
    QVERIFY(!QFile::exists(file + ".temp"));
    if (link) {
        QCOMPARE(QFileInfo(rc).symLinkTarget(), file);
        QVERIFY(!QFileInfo::exists(rc + ".back") && !QFileInfo::exists(rc + ".temp"));
    }
}

// A start-up file that leads nowhere is a missing one: never created.
void TstInstRc::linkToNothing()
{
    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString rc = fx.root.path() + "/.bashrc";
    QVERIFY(QFile::link("dotfiles/bashrc", rc));
    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", false);
    QCOMPARE(fx.log(), "e  " + rc);
    QCOMPARE(QFileInfo(rc).symLinkTarget(), fx.root.path() + "/dotfiles/bashrc");
    QVERIFY(!QFileInfo::exists(rc));
    QCOMPARE(QDir(fx.root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             QStringList({".bashrc", "dest", "tmp"}));
}

void TstInstRc::noFiles()
{
    InstFixture fx;
    HomeGuard home(fx.root.path());
    fx.page.scanRcFiles();
    QStringList expected{"# rc-files: (e) examining and (m) modifying if necessary"};
    for (const char *file : {".zprofile", ".zshrc", ".bashrc", ".bash_profile", ".cshrc", ".tcshrc"})
        expected << "e  " + fx.root.path() + "/" + file;
    QCOMPARE(fx.log(), expected.join('\n') + "\n");
    QCOMPARE(QDir(fx.root.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Through the end of a successful run: the core folder is "tesk-9" in the
// destination when no installation was there.
void TstInstRc::allFilesAfterSuccess()
{
    InstFixture fx;
    HomeGuard home(fx.root.path());
    QVERIFY(writeFile(fx.root.path() + "/.bashrc", "a\n"));
    QVERIFY(writeFile(fx.root.path() + "/.cshrc", "b\n"));
    fx.page.setModGlobEnv(true);
    fx.page.finishInstallation();
    const QByteArray bin = QFile::encodeName(fx.dest + "/tesk-9/bin");
    QCOMPARE(readFile(fx.root.path() + "/.bashrc"), "a\n" + Header + ". '" + bin + "/tesk.setup-sh'\n");
    QCOMPARE(readFile(fx.root.path() + "/.cshrc"), "b\n" + Header + "source '" + bin + "/tesk.setup-csh'\n");
    QVERIFY(fx.log().contains("m  " + fx.root.path() + "/.bashrc\ne  " + fx.root.path() + "/.bash_profile"));

    // Without the choice the files are left alone.
    InstFixture other;
    HomeGuard home2(other.root.path());
    QVERIFY(writeFile(other.root.path() + "/.bashrc", "a\n"));
    other.page.finishInstallation();
    QCOMPARE(readFile(other.root.path() + "/.bashrc"), QByteArray("a\n"));
    QVERIFY(!other.log().contains("rc-files"));
}

void TstInstRc::verboseReport()
{
    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString rc = fx.root.path() + "/.bashrc";
    QVERIFY(writeFile(rc, "a\n") && writeFile(rc + ".back", "old"));
    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", true);
    QCOMPARE(fx.log(), QString("rm %1.back\nmv %1 %1.back\nmv %1.temp %1\n").arg(rc));
    fx.page.logView->clear();
    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", true);
    QCOMPARE(fx.log(), QString("rm %1.temp\n").arg(rc));
}

// The new version cannot be written in full (its name leads to a device
// that is always full): the start-up file stays as it was.
void TstInstRc::writeErrorLeavesFile()
{
    if (!QFileInfo::exists("/dev/full"))
        ENV_SKIP("needs /dev/full");
    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString rc = fx.root.path() + "/.bashrc";
    QVERIFY(writeFile(rc, ". /opt/tesk-8.0/bin/tesk.setup-sh\n") && writeFile(rc + ".back", "older back"));
    QVERIFY(QFile::link("/dev/full", rc + ".temp"));
    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", false);
    QCOMPARE(readFile(rc), QByteArray(". /opt/tesk-8.0/bin/tesk.setup-sh\n"));
    QCOMPARE(readFile(rc + ".back"), QByteArray("older back"));
    QVERIFY(!QFileInfo(rc + ".temp").isSymLink());
    QVERIFY(QFileInfo::exists("/dev/full"));
    QCOMPARE(fx.log(), "e  " + rc);
}

// The previous version cannot take the ".back" name (a folder with contents
// holds it): the start-up file stays, the new version is left beside it.
void TstInstRc::backupFails()
{
    InstFixture fx;
    HomeGuard home(fx.root.path());
    const QString rc = fx.root.path() + "/.bashrc";
    QVERIFY(writeFile(rc, "a\n"));
    QVERIFY(QDir().mkpath(rc + ".back/inside"));
    fx.page.editRcFile(fx.dest, ".bashrc", ".", "sh", false);
    QCOMPARE(readFile(rc), QByteArray("a\n"));
    QVERIFY(readFile(rc + ".temp").endsWith("tesk.setup-sh'\n"));
    QCOMPARE(fx.log(), "m  " + rc);
}

// The line names the environment script of the core folder as the file
// system holds its name, whatever characters it has: a quote cannot end
// the quoted path, a "!" is no C-shell history event, and letters beyond
// Latin-1 keep their bytes. After the demo's installer has installed the
// demo's core there, each shell starting up reads the demo's environment
// script through the line in its own start-up file: it names the release in
// TESK and puts its programs first on PATH, and says nothing.
void TstInstRc::corePathRead_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("sh");
    QTest::addColumn<QByteArray>("csh");

    QTest::newRow("quote and a command") << "it's $(touch pwned)" << QByteArray("it'\\''s $(touch pwned)")
                                         << QByteArray("it'\\''s $(touch pwned)");
    QTest::newRow("a \"!\" and a blank") << "tools!new x" << QByteArray("tools!new x")
                                         << QByteArray("tools\\!new x");
    QTest::newRow("double quotes and a variable") << "\"q\" $HOME `id`" << QByteArray("\"q\" $HOME `id`")
                                                  << QByteArray("\"q\" $HOME `id`");
    QTest::newRow("Cyrillic letters and the euro sign")
        << QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac")
        << QByteArray("\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac")
        << QByteArray("\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac");
}

void TstInstRc::corePathRead()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, sh);
    QFETCH(QByteArray, csh);

    for (const char *shell : {"bash", "tcsh", "csh"}) {
        if (QStandardPaths::findExecutable(shell).isEmpty())
            ENV_SKIP(QString("%1 is not installed (scripts/install-deps.sh installs it)").arg(shell));
    }
    // A question would wait for a user; answered No, the run fails.
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
    const auto answers = qScopeGuard(resetMessageHandler);
    InstFixture fx;
    const QString home = fx.root.path();
    HomeGuard guard(home);
    // The demo's core as the demo server serves it, installed by its own
    // installer.
    const QString served = DEMO_INSTALLER_DIR;
    QStringList chunks;
    for (const QByteArray &line : readFile(served + "/directory.lst").split('\n')) {
        const QString name = QString::fromLatin1(line).section(' ', -1);
        if (name.startsWith("tesk9-core.tgz"))
            chunks << name;
    }
    QVERIFY(!chunks.isEmpty());
    QVERIFY(QDir().mkpath(fx.tmp));
    for (const QString &chunk : chunks)
        QVERIFY(QFile::copy(served + "/" + chunk, fx.tmp + "/" + chunk));
    fx.add("TESK core", "tesk-9", 1, false, chunks, "core");
    fx.setScript(readFile(served + "/tesk-install.sh"), "tesk-install.sh");
    for (const char *rc : {".bashrc", ".cshrc", ".tcshrc"})
        QVERIFY(writeFile(home + "/" + rc, ""));
    // The account's own destination: no administrative rights asked for.
    QVERIFY(giveToUser(fx.dest));
    fx.page.setDestDirectory(fx.dest + "/" + folder);
    fx.page.setModGlobEnv(true);
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString("(Un)installation finished successfully"), 30000);

    const QByteArray dest = QFile::encodeName(fx.dest) + "/";
    QCOMPARE(readFile(home + "/.bashrc"), Header + ". '" + dest + sh + "/tesk-9/bin/tesk.setup-sh'\n");
    for (const char *rc : {".cshrc", ".tcshrc"})
        QCOMPARE(readFile(home + "/" + rc), Header + "source '" + dest + csh + "/tesk-9/bin/tesk.setup-csh'\n");

    // Each shell as it starts for a user: bash interactive (it reads
    // .bashrc), tcsh (.tcshrc) and csh (.cshrc) for a command, none of
    // them told the script's path by an inherited "_" or TESK.
    const QByteArray release = QFile::encodeName(fx.dest + "/" + folder + "/tesk-9");
    const QByteArray path = "/usr/bin:/bin";
    const struct {
        QStringList command;
    } shells[] = {
        {{"bash", "-i", "-c", "printf '%s\\n%s\\n' \"$TESK\" \"$PATH\""}},
        {{"tcsh", "-c", "printenv TESK; printenv PATH"}},
        {{"csh", "-c", "printenv TESK; printenv PATH"}},
    };
    for (const auto &shell : shells) {
        QProcess run;
        run.setWorkingDirectory(home);
        QProcessEnvironment env;
        env.insert("HOME", home);
        env.insert("PATH", QString::fromLatin1(path));
        env.insert("LANG", qEnvironmentVariable("LANG", "C.UTF-8"));
        run.setProcessEnvironment(env);
        run.setStandardInputFile(QProcess::nullDevice());
        run.start(QStandardPaths::findExecutable(shell.command.first()), shell.command.mid(1));
        QVERIFY(run.waitForFinished(10000));
        const QByteArray errors = run.readAllStandardError();
        QVERIFY2(run.exitCode() == 0, errors.constData());
        QCOMPARE(run.readAllStandardOutput(), release + "\n" + release + "/bin:" + path + "\n");
        // (An interactive bash without a terminal says so; nothing else.)
        if (shell.command.first() == "bash")
            QVERIFY2(!errors.contains("tesk") && !errors.contains("not found"), errors.constData());
        else
            QCOMPARE(errors, QByteArray());
    }
    QVERIFY(!QFile::exists(home + "/pwned"));
}

QTEST_MAIN(TstInstRc)
#include "tst_instrc.moc"
