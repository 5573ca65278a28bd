#include "envskip.h"
#include "instfixture.h"
#include "pkexecstandin.h"
#include "setup_sudodialog.h"
#include "testchild.h"

#include "smallfs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QScrollBar>
#include <QLineEdit>
#include <QSignalSpy>
#include <QUrl>
#include <QUuid>

#include <sys/stat.h>

namespace {

const char *const Finished = "(Un)installation finished successfully";
const char *const Failed = "<font color=\"red\"><b>(Un)installation was unsuccessful</b></font>";
const char *const Interrupted = "(Un)installation interrupted.";
const char *const InProgress = "(Un)installation in progress ...";

class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QStringList urls;

public slots:
    void open(const QUrl &url) { urls << url.toString(); }
};

// The button states of the end states, in the order Stop installation,
// Install, Back, Cancel, Finish.
QList<int> buttons(const CSetupInstPage &page)
{
    return {page.showStopInstButton(), page.showStartInstButton(), page.showBackButton(), page.showCancelButton(),
            page.showFinishButton()};
}

// Back and Cancel as the window shows them on this page before a run.
void showWindowButtons(InstFixture &fx)
{
    fx.page.activateBackButton(true);
    fx.page.activateCancelButton(true);
}

const char *const Stopping = "Stopping the (un)installation ...";

// Whether the process lives: not gone, and not one that has ended and waits
// to be reaped.
bool processLives(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const QByteArray state = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ').value(0);
    return state != "Z" && state != "X";
}

// An installer that starts a child which goes on by itself, and neither
// heeds the signals a terminal or a polite stop would send: the two write
// ticks into the temporary folder until they are ended.
const QByteArray StubbornInstaller = "#!/bin/sh\n"
                                     "trap '' TERM HUP INT\n"
                                     "( while :; do date +%s%N >> child.ticks; sleep 0.02; done ) &\n"
                                     "echo $! > child.pid\n"
                                     "echo $$ > installer.pid\n"
                                     "echo working >> install.log\n"
                                     "while :; do date +%s%N >> installer.ticks; sleep 0.02; done\n";

// Starts the stubborn installer on the page (by whatever route the page
// takes), stops it once it works and checks that the page says
// "interrupted" only when nothing of it runs, and that nothing is written
// after that.
void stopStubbornInstaller(InstFixture &fx)
{
    fx.setScript(StubbornInstaller);
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_VERIFY_WITH_TIMEOUT(fx.log().contains("\nworking"), 20000);
    QTRY_VERIFY(QFile::exists(fx.page.tmpDir + "child.pid"));
    const qint64 child = readFile(fx.page.tmpDir + "child.pid").trimmed().toLongLong();
    const qint64 installer = readFile(fx.page.tmpDir + "installer.pid").trimmed().toLongLong();
    QVERIFY(processLives(child) && processLives(installer));

    QSignalSpy vb(&fx.page, &CSetupInstPage::activateVbCheckBox);
    fx.page.stopInstallation();
    QCOMPARE(fx.status.text(), QString(Stopping));
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_DISABLED, BTN_DISABLED, BTN_DISABLED, BTN_DISABLED, BTN_HIDDEN}));
    QVERIFY(fx.page.installerRunning());
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Interrupted), 10000);
    // Said once nothing of it runs.
    QVERIFY(!processLives(child));
    QVERIFY(!processLives(installer));
    QVERIFY(!fx.page.installerRunning());
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_HIDDEN, BTN_ENABLED, BTN_ENABLED, BTN_ENABLED, BTN_HIDDEN}));
    QCOMPARE(vb.size(), 1);
    QCOMPARE(vb.at(0).at(0).toBool(), true);
    const QByteArray childTicks = readFile(fx.page.tmpDir + "child.ticks");
    const QByteArray installerTicks = readFile(fx.page.tmpDir + "installer.ticks");
    QTest::qWait(300);
    QCOMPARE(readFile(fx.page.tmpDir + "child.ticks"), childTicks);
    QCOMPARE(readFile(fx.page.tmpDir + "installer.ticks"), installerTicks);
    QCOMPARE(fx.status.text(), QString(Interrupted));
}

// Answers the password dialog with password once, as a user would.
void answerSudoDialog(const QString &password)
{
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
    qtx::MessageHandler::instance().setObserver([password](const QString &id, QWidget *widget) {
        auto *dialog = qobject_cast<SudoDialog *>(widget);
        if (id != SudoPasswordDialog || !dialog)
            return;
        dialog->passwordEdit->setText(password);
        dialog->accepted();
    });
}

// A throw-away account with a sudoers rule that lets it run the shell
// around the installer in root + "/tmp" as the page starts it; removed
// when the object goes.
struct SudoAccount
{
    QString account;
    QString password = QUuid::createUuid().toString(QUuid::Id128);
    QString helper = TESK_SOURCE_DIR "/scripts/test-sudo-account.sh";
    QString failure;

    SudoAccount(const QString &name, const QString &root) : account(name)
    {
        QProcess add;
        add.setProcessChannelMode(QProcess::MergedChannels);
        add.start(helper, {"add", account, password, "/bin/sh", "-c", RunInstaller, "sh", root + "/tmp/",
                           root + "/tmp/inst.sh", "sm_parameters.sh", "__STARTED__"});
        if (!add.waitForFinished(30000) || add.exitCode() != 0)
            failure = QString::fromLocal8Bit(add.readAll());
    }
    ~SudoAccount() { QProcess::execute(helper, {"remove", account}); }
};

class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value) : name(name), saved(qgetenv(name)), set(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~EnvGuard()
    {
        if (set)
            qputenv(name, saved);
        else
            qunsetenv(name);
    }

private:
    const char *name;
    QByteArray saved;
    bool set;
};

} // namespace

class TstInstRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void directInstall_data();
    void directInstall();
    void installerEnd_data();
    void installerEnd();
    void stopWhileRunning_data();
    void stopWhileRunning();
    void stopAsOrdinaryAccount();
    void finishWhileRunning_data();
    void finishWhileRunning();
    void processFinished_data();
    void processFinished();
    void neverStarts();
    void installerOnNoexecFolder_data();
    void installerOnNoexecFolder();
    void startFails();
    void logFollowsTheEnd_data();
    void logFollowsTheEnd();
    void removeMarkers_data();
    void removeMarkers();
    void pkexec_data();
    void pkexec();
    void sudoMissing();
    void sudoRejected();
    void sudoAsRoot_data();
    void sudoAsRoot();
    void sudoAsAccount();
};

void TstInstRun::init()
{
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
}

void TstInstRun::cleanup()
{
    resetMessageHandler();
}

void TstInstRun::directInstall_data()
{
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QStringList>("opened");

    QTest::newRow("web pages of new components") << false
                                                 << QStringList{"https://a.example/x", "http://d.example/"};
    QTest::newRow("-expert opens none") << true << QStringList{};
}

void TstInstRun::directInstall()
{
    QFETCH(bool, expert);
    QFETCH(QStringList, opened);

    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false, {"a_1.tgz"})->open_url = "https://a.example/x";
    fx.add("B", "tesk-9/b", 1, true)->open_url = "https://b.example/";
    fx.add("C", "tesk-9/c", 0, false)->open_url = "https://c.example/";
    fx.add("D", "tesk-9/d", 2, false)->open_url = "http://d.example/";
    fx.setScript("#!/bin/sh\n"
                 "[ $# -eq 1 ] || exit 9\n"
                 ". ./\"$1\"\n"
                 "echo \"args: $# $1\" >> install.log\n"
                 "mkdir -p \"$teskDir/bin\" && echo ok > \"$teskDir/bin/tesk.setup-sh\"\n"
                 "sleep 0.3\n"
                 "echo \"unpacked $teskDir\" >> install.log\n"
                 "exit 0\n");
    QSignalSpy vb(&fx.page, &CSetupInstPage::activateVbCheckBox);
    fx.page.startInstallation(&fx.status, expert, false);
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_ENABLED, BTN_DISABLED, BTN_DISABLED, BTN_DISABLED, BTN_HIDDEN}));
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Finished), 10000);

    QCOMPARE(readFile(fx.dest + "/tesk-9/bin/tesk.setup-sh"), QByteArray("ok\n"));
    QCOMPARE(readFile(fx.page.tmpDir + "install.log"),
             "args: 1 sm_parameters.sh\nunpacked " + QFile::encodeName(fx.dest) + "/tesk-9\n");
    QVERIFY2(fx.log().contains("\n./inst.sh sm_parameters.sh\nProcess starting\nargs: 1 sm_parameters.sh"), qPrintable(fx.log()));
    QVERIFY(fx.log().contains("unpacked " + fx.dest + "/tesk-9"));
    QVERIFY(!fx.log().contains("ERRORS:"));
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_HIDDEN, BTN_HIDDEN, BTN_HIDDEN, BTN_HIDDEN, BTN_ENABLED}));
    QCOMPARE(vb.size(), 2);
    QCOMPARE(vb.at(1).at(0).toBool(), false);

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    fx.page.openComponentUrl();
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    QCOMPARE(catcher.urls, opened);
}

// Rows: the installer's standard error and exit status; the status line,
// what follows "ERRORS:" (nothing when empty) and the buttons at the end.
void TstInstRun::installerEnd_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QList<int>>("end");

    const QList<int> failed{BTN_HIDDEN, BTN_HIDDEN, BTN_DISABLED, BTN_ENABLED, BTN_HIDDEN};
    const QList<int> finished{BTN_HIDDEN, BTN_HIDDEN, BTN_HIDDEN, BTN_HIDDEN, BTN_ENABLED};
    QTest::newRow("failure") << QByteArray("echo 'bad thing' >&2; sleep 0.2; printf 'no end' >&2; exit 3")
                             << Failed << "bad thing\nno end" << failed;
    QTest::newRow("failure without words") << QByteArray("exit 1") << Failed << "" << failed;
    QTest::newRow("standard error, then success") << QByteArray("echo 'a warning' >&2; exit 0") << Finished
                                                  << "a warning\n" << finished;
}

void TstInstRun::installerEnd()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, status);
    QFETCH(QString, errors);
    QFETCH(QList<int>, end);

    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n" + script + "\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), status, 10000);
    QCOMPARE(buttons(fx.page), end);
    if (errors.isEmpty())
        QVERIFY(!fx.log().contains("ERRORS:"));
    else
        QVERIFY2(fx.log().endsWith("\nERRORS:\n" + errors), qPrintable(fx.log()));
}

// Stop ends the installer and whatever it started, by every route: the
// direct one, and as root through pkexec and through sudo (the unprivileged
// wizard's case is stopAsOrdinaryAccount and sudoAsAccount).
void TstInstRun::stopWhileRunning_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("direct") << "direct";
    QTest::newRow("pkexec") << "pkexec";
    QTest::newRow("sudo") << "sudo";
}

void TstInstRun::stopWhileRunning()
{
    QFETCH(QString, route);

    InstFixture fx;
    PathGuard path({"which", "sudo", "date"});
    if (route == "direct") {
        QVERIFY(giveToUser(fx.dest));
    } else {
        QVERIFY(giveToRoot(fx.dest));
        if (route == "pkexec") {
            const QString failure = installPkexecStandIn(path.folder());
            if (!failure.isEmpty())
                ENV_SKIP(failure);
        } else {
            if (::geteuid() != 0)
                ENV_SKIP("needs root, for whom sudo asks no password");
            if (!path.has("sudo"))
                ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
            answerSudoDialog("unused");
        }
    }
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    stopStubbornInstaller(fx);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!fx.log().contains("__STARTED__"));

    // A new run starts from the beginning.
    fx.setScript("#!/bin/sh\nexit 0\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Finished), 10000);
}

// An ordinary account's wizard ends an installer that pkexec runs as root:
// the account may not signal it, and Stop ends it all the same.
void TstInstRun::stopAsOrdinaryAccount()
{
    const QString base = qEnvironmentVariable("TST_STOP_BASE");
    if (base.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, to run the wizard as an ordinary account beside a setuid pkexec stand-in");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_stop-XXXXXX");
        const QString root = tmp.path();
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(root, open));
        QVERIFY(QDir().mkpath(root + "/bin") && QDir().mkpath(root + "/tmp") && QDir().mkpath(root + "/dest"));
        QVERIFY(QFile::setPermissions(root + "/bin", open) && QFile::setPermissions(root + "/dest", open));
        QVERIFY(giveToUser(root + "/tmp"));
        const QString failure = installPkexecStandIn(root + "/bin");
        if (!failure.isEmpty())
            ENV_SKIP(failure);
        const QString child = runTestFunction(root + "/test/tst_instrun", "stopAsOrdinaryAccount",
                                              {"TST_STOP_BASE=" + root}, true);
        if (child.startsWith("skip:"))
            ENV_SKIP(child);
        QVERIFY2(child.isEmpty(), qPrintable(child));
        return;
    }

    InstFixture fx;
    fx.page.setTmpDirectory(base + "/tmp");
    fx.page.setDestDirectory(base + "/dest");
    PathGuard path({"which", "date"});
    QVERIFY(QFile::link(base + "/bin/pkexec", path.folder() + "/pkexec"));
    QVERIFY(::geteuid() != 0);
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    stopStubbornInstaller(fx);
    if (QTest::currentTestFailed())
        return;
    // The installer ran as root, which the account could not have ended.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(fx.page.tmpDir + "child.ticks").constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(0));
}

// A task may show Finish on this page: while the installer runs it cannot
// be pressed, and the end of the run gives it back.
void TstInstRun::finishWhileRunning_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("finish");

    QTest::newRow("success") << QByteArray("sleep 0.5; exit 0") << false << Finished << int(BTN_ENABLED);
    QTest::newRow("failure") << QByteArray("sleep 0.5; exit 3") << false << Failed << int(BTN_ENABLED);
    QTest::newRow("stopped") << QByteArray("sleep 5") << true << Interrupted << int(BTN_HIDDEN);
}

void TstInstRun::finishWhileRunning()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, stop);
    QFETCH(QString, status);
    QFETCH(int, finish);

    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    showWindowButtons(fx);
    fx.page.activateFinishButton(true);
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\necho started >> install.log\n" + script + "\n");
    fx.page.startInstallation(&fx.status, false, false);
    QCOMPARE(fx.page.showFinishButton(), int(BTN_DISABLED));
    QTRY_VERIFY_WITH_TIMEOUT(fx.log().contains("\nstarted"), 10000);
    QVERIFY(fx.page.installerRunning());
    QCOMPARE(fx.page.showFinishButton(), int(BTN_DISABLED));
    if (stop)
        fx.page.stopInstallation();
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), status, 10000);
    QCOMPARE(fx.page.showFinishButton(), finish);
    QTRY_VERIFY(!fx.page.installerRunning());
    // Shown again, Finish is usable.
    fx.page.activateFinishButton(true);
    QCOMPARE(fx.page.showFinishButton(), int(BTN_ENABLED));
}

// The end of the process as the page takes it, for a run that was stopped
// or not: the state reached and the error block.
void TstInstRun::processFinished_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("errors");

    QTest::newRow("stopped, status 0") << true << 0 << false << "late words" << InProgress << false;
    QTest::newRow("stopped, failed") << true << 2 << false << "late words" << InProgress << true;
    QTest::newRow("stopped, failed, nothing said") << true << 2 << false << "" << InProgress << false;
    QTest::newRow("failed") << false << 2 << false << "" << Failed << false;
    QTest::newRow("success with words") << false << 0 << false << "words" << Finished << true;
    // A process ended by a signal has no status of its own to report.
    QTest::newRow("ended by a signal") << false << 0 << true << "" << Failed << false;
}

void TstInstRun::processFinished()
{
    QFETCH(bool, stopped);
    QFETCH(int, exitCode);
    QFETCH(bool, crashed);
    QFETCH(QString, stderrText);
    QFETCH(QString, status);
    QFETCH(bool, errors);

    InstFixture fx;
    fx.page.setStatusLine(InProgress);
    fx.page.stopped = stopped;
    fx.page.stderrText = stderrText;
    fx.page.processFinished(exitCode, crashed ? QProcess::CrashExit : QProcess::NormalExit);
    QTest::qWait(700);
    QCOMPARE(fx.status.text(), status);
    QCOMPARE(fx.log().contains("ERRORS:\n" + stderrText), errors);
    // Collected text stays for a later run.
    QCOMPARE(fx.page.stderrText, stderrText);
}

// No installer came with the setup data: the run fails with the shell's
// reason, never stays "in progress".
void TstInstRun::neverStarts()
{
    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Failed), 10000);
    QVERIFY2(fx.log().contains("\nERRORS:\n"), qPrintable(fx.log()));
    QVERIFY(!fx.page.installerRunning());
}

// An installer in a temporary folder on a noexec mount (as a noexec home
// gives) cannot start: a failed run with the system's reason, by the
// direct route and through sudo.
void TstInstRun::installerOnNoexecFolder_data()
{
    QTest::addColumn<bool>("sudo");
    QTest::newRow("direct") << false;
    QTest::newRow("sudo") << true;
}

void TstInstRun::installerOnNoexecFolder()
{
    QFETCH(bool, sudo);

    InstFixture fx;
    SmallFs fs;
    if (!fs.start(fx.root.path() + "/noexec", 1024 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    QCOMPARE(QProcess::execute("mount", {"-o", "remount,noexec", fs.path()}), 0);
    PathGuard path({"which", "sudo"});
    if (sudo) {
        if (!path.has("sudo"))
            ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
        QVERIFY(giveToRoot(fx.dest));
        answerSudoDialog("unused");
    } else {
        QVERIFY(giveToUser(fx.dest));
        QVERIFY(giveToUser(fs.path()));
    }
    fx.page.setTmpDirectory(fs.path());
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\necho ran > ran\nexit 0\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Failed), 10000);
    QVERIFY2(fx.log().contains("\nERRORS:\n"), qPrintable(fx.log()));
    QVERIFY2(fx.log().contains("inst.sh: Permission denied"), qPrintable(fx.log()));
    QVERIFY(!fx.page.sudoDialog);
    QVERIFY(!QFile::exists(fs.path() + "/ran"));
    QTRY_VERIFY(!fx.page.installerRunning());
}

// A program that cannot be started at all (here a pkexec whose interpreter
// is missing) ends the run as failed with the reason, and no dialog or
// "in progress" is left behind.
void TstInstRun::startFails()
{
    InstFixture fx;
    PathGuard path({"which"}, {{"pkexec", "#!/nonexistent/interpreter\n"}});
    QVERIFY(giveToRoot(fx.dest));
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\nexit 0\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Failed), 10000);
    QVERIFY2(fx.log().contains("\nERRORS:\n"), qPrintable(fx.log()));
    QVERIFY2(fx.log().endsWith(fx.page.process->errorString()), qPrintable(fx.log()));
    QVERIFY(!fx.page.process->errorString().isEmpty());
    QCOMPARE(fx.page.showCancelButton(), int(BTN_ENABLED));
}

// The log view keeps its end in sight after the run, by the direct route
// and through sudo, once the text is longer than the view.
void TstInstRun::logFollowsTheEnd_data()
{
    QTest::addColumn<bool>("sudo");
    QTest::newRow("direct") << false;
    QTest::newRow("sudo") << true;
}

void TstInstRun::logFollowsTheEnd()
{
    QFETCH(bool, sudo);

    InstFixture fx;
    PathGuard path({"which", "sudo", "seq"});
    if (sudo) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, for whom sudo asks no password");
        if (!path.has("sudo"))
            ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
        QVERIFY(giveToRoot(fx.dest));
        answerSudoDialog("unused");
    } else {
        QVERIFY(giveToUser(fx.dest));
    }
    fx.window.resize(400, 200);
    fx.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fx.window));
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n"
                 "for i in $(seq 1 40); do echo \"line $i\" >> install.log; done\n"
                 "sleep 0.3\n"
                 "for i in $(seq 41 80); do echo \"line $i\" >> install.log; done\n"
                 "echo 'last words' >&2\n"
                 "exit 0\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Finished), 10000);
    // (The follower's last lines and the error block come in either order.)
    QVERIFY2(fx.log().contains("\nERRORS:\nlast words") && fx.log().contains("\nline 80"),
             qPrintable(fx.log().right(80)));
    const QScrollBar *bar = fx.page.logView->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

// Both the shell around the installer and the installer say that they have
// started; neither marker is the installer's output, and one on a line of
// its own goes with its line end.
void TstInstRun::removeMarkers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("found");

    QTest::newRow("none") << "a\nb" << "a\nb" << false;
    QTest::newRow("shell and installer") << "__STARTED__\n__STARTED__" << "" << true;
    QTest::newRow("after a prompt") << "[sudo] password for u: __STARTED__\nnext\n"
                                    << "[sudo] password for u: \nnext\n" << true;
    QTest::newRow("between lines") << "a\n__STARTED__\nb" << "a\nb" << true;
    QTest::newRow("within a line") << "a__STARTED__b\n" << "ab\n" << true;
    QTest::newRow("a part only") << "__STAR" << "__STAR" << false;
}

void TstInstRun::removeMarkers()
{
    QFETCH(QString, text);
    QFETCH(QString, left);
    QFETCH(bool, found);
    QCOMPARE(CSetupInstRun::removeMarkers(text), found);
    QCOMPARE(text, left);
}

// pkexec cannot run here without an authentication agent; its stand-in does
// what the real one does once the user is authorized: the installer runs as
// root in root's home folder, with an environment reduced to PATH, HOME,
// USER, LOGNAME and SHELL. It still finds its parameter file in the
// temporary folder. A refusal ends the run as interrupted.
void TstInstRun::pkexec_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("status");

    QTest::newRow("runs") << false << 0 << Finished;
    QTest::newRow("refused") << true << 0 << Interrupted;
    QTest::newRow("installer fails after the marker") << false << 4 << Failed;
}

void TstInstRun::pkexec()
{
    QFETCH(bool, refuse);
    QFETCH(int, exitCode);
    QFETCH(QString, status);

    InstFixture fx;
    PathGuard path({"which", "sudo"});
    const QString failure = installPkexecStandIn(path.folder());
    if (!failure.isEmpty())
        ENV_SKIP(failure);
    EnvGuard refusal("TST_PKEXEC_REFUSE", refuse ? "1" : "");
    EnvGuard leak("TST_LEAK", "from the wizard");
    QVERIFY(giveToRoot(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n"
                 "printf '__STAR' >&2; sleep 0.3; printf 'TED__\\n' >&2\n"
                 "echo 'first line' >&2\n"
                 ". ./\"$1\"\n"
                 "echo \"$0 $# $(pwd) $teskDir $(id -u) $HOME ${TST_LEAK:-no leak}\" >> install.log\n"
                 "sleep 0.2\n"
                 "printf 'tail' >&2\n"
                 "exit " + QByteArray::number(exitCode) + "\n");
    QStringList dialogs;
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *) { dialogs << id; });
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), status, 10000);
    QVERIFY(dialogs.isEmpty());
    QVERIFY2(!fx.log().contains("__STAR"), qPrintable(fx.log()));
    if (refuse) {
        QVERIFY2(fx.log().contains(": Not authorized\n"), qPrintable(fx.log()));
        QCOMPARE(fx.page.showStartInstButton(), int(BTN_ENABLED));
        QVERIFY(readFile(fx.page.tmpDir + "install.log").isEmpty());
        return;
    }
    // Shown while it ran, line by line; the unfinished last piece at the end.
    QVERIFY2(fx.log().contains("\nfirst line\n"), qPrintable(fx.log()));
    QVERIFY2(fx.log().endsWith("\nERRORS:\ntail"), qPrintable(fx.log()));
    QVERIFY(!fx.log().contains("ERRORS:\nfirst line"));
    const QString tmp = QDir::cleanPath(fx.page.tmpDir);
    QCOMPARE(QString::fromLocal8Bit(readFile(fx.page.tmpDir + "install.log")),
             tmp + "/inst.sh 1 " + tmp + " " + fx.dest + "/tesk-9 0 /root no leak\n");
}

void TstInstRun::sudoMissing()
{
    InstFixture fx;
    PathGuard path({"which"});
    QVERIFY(giveToRoot(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\nexit 0\n");
    QStringList seen;
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoMissingBox, QMessageBox::Ok);
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        seen << id << (box ? box->text() : QString()) << (widget->parentWidget() ? "parent" : "no parent");
    });
    QSignalSpy close(&fx.page, &CSetupInstPage::finishAsClose);
    fx.page.go();
    QCOMPARE(seen, (QStringList{SudoMissingBox, SudoMissingBox, "no parent"}));
    QCOMPARE(fx.status.text(), QString(Failed));
    QCOMPARE(close.size(), 1);
    QCOMPARE(close.at(0).at(0).toBool(), true);
    QCOMPARE(fx.page.showFinishButton(), int(BTN_ENABLED));
    QCOMPARE(fx.page.process->state(), QProcess::NotRunning);
}

void TstInstRun::sudoRejected()
{
    InstFixture fx;
    PathGuard path({"which", "sudo"});
    if (!path.has("sudo"))
        ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(giveToRoot(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\ntouch ran\nexit 0\n");
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoPasswordDialog, QDialog::Rejected);
    fx.page.go();
    QVERIFY(!fx.page.sudoDialog);
    QCOMPARE(fx.status.text(), QString(Interrupted));
    QCOMPARE(fx.page.showStartInstButton(), int(BTN_ENABLED));
    QTest::qWait(200);
    QCOMPARE(fx.page.process->state(), QProcess::NotRunning);
    QVERIFY(!QFile::exists(fx.page.tmpDir + "ran"));
}

// Root's sudo asks for no password, so the installer starts on the first
// Continue; the shell around it says that it has started, which closes the
// dialog, and what the installer then does decides the end.
void TstInstRun::sudoAsRoot_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("status");

    QTest::newRow("marker closes the dialog") << QByteArray("echo __STARTED__ >&2\nsleep 0.2\nexit 0") << Finished;
    // The shell around it says so first: a failure of the installer.
    QTest::newRow("installer fails before its marker") << QByteArray("exit 1") << Failed;
}

void TstInstRun::sudoAsRoot()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, status);

    if (::geteuid() != 0)
        ENV_SKIP("needs root, for whom sudo asks no password");
    InstFixture fx;
    PathGuard path({"which", "sudo"});
    if (!path.has("sudo"))
        ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(giveToRoot(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n" + script + "\n");
    int shown = 0;
    // The dialog runs for real, until the page closes it.
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *dialog = qobject_cast<SudoDialog *>(widget);
        if (id != SudoPasswordDialog || !dialog)
            return;
        ++shown;
        dialog->passwordEdit->setText("unused");
        dialog->accepted();
    });
    fx.page.go();
    QCOMPARE(shown, 1);
    QVERIFY(!fx.page.sudoDialog);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), status, 10000);
    QVERIFY(!fx.log().contains("__STARTED__"));
}

// The real thing: an ordinary account with a password and a sudoers rule for
// the shell around the test installer only. Three wrong passwords, then, on
// the second try, a wrong one and the right one. A further run, stopped while
// it works, ends whole although it runs as root.
void TstInstRun::sudoAsAccount()
{
    const QString account = "tesksudotst";
    const QString base = qEnvironmentVariable("TST_SUDO_BASE");
    if (base.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("making a throw-away account with a sudoers rule needs root");
        if (QStandardPaths::findExecutable("sudo").isEmpty())
            ENV_SKIP("sudo is not installed (scripts/install-deps.sh installs it)");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_sudo-XXXXXX");
        const QString root = tmp.path();
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(root, open));
        QVERIFY(QDir().mkpath(root + "/tmp") && QDir().mkpath(root + "/dest"));
        // The account and its rule go whatever the outcome.
        SudoAccount sudo(account, root);
        QVERIFY2(sudo.failure.isEmpty(), qPrintable(sudo.failure));
        const passwd *pw = ::getpwnam(account.toLocal8Bit().constData());
        QVERIFY(pw);
        QCOMPARE(::chown(QFile::encodeName(root + "/tmp").constData(), pw->pw_uid, pw->pw_gid), 0);
        const QString failure = runTestFunctionAs(root + "/bin/tst_instrun", "sudoAsAccount",
                                                  {"TST_SUDO_BASE=" + root, "TST_SUDO_PASSWORD=" + sudo.password,
                                                   "LANG=C", "LC_ALL=C"},
                                                  account);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(readFile(root + "/dest/tesk-9/by-root"), QByteArray("0\n"));
        return;
    }

    InstFixture fx;
    fx.page.setTmpDirectory(base + "/tmp");
    fx.page.setDestDirectory(base + "/dest");
    PathGuard path({"which", "sudo", "date"});
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n"
                 "echo __STARTED__ >&2\n"
                 ". ./\"$1\"\n"
                 "mkdir -p \"$teskDir\" && id -u > \"$teskDir/by-root\"\n"
                 "echo done >> install.log\n"
                 "exit 0\n");
    const QString password = qEnvironmentVariable("TST_SUDO_PASSWORD");
    showWindowButtons(fx);
    // The user types into the dialog each time sudo asks (again): the
    // passwords in order, as long as there are any.
    QStringList typed;
    int shown = 0;
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *dialog = qobject_cast<SudoDialog *>(widget);
        if (id != SudoPasswordDialog || !dialog)
            return;
        ++shown;
        const int before = fx.log().count("try again");
        const int total = typed.size();
        auto type = [dialog, &typed] {
            dialog->passwordEdit->setText(typed.takeFirst());
            dialog->accepted();
        };
        type();
        connect(fx.page.logView, &QTextEdit::textChanged, dialog, [&, before, total, type] {
            if (!typed.isEmpty() && fx.log().count("try again") - before == total - typed.size())
                type();
        });
    });

    // Three wrong passwords: sudo gives up before the installer starts. The
    // run is interrupted, and Install can be pressed again.
    typed = QStringList{"wrong 1", "wrong 2", "wrong 3"};
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_VERIFY2_WITH_TIMEOUT(fx.status.text() == Interrupted, qPrintable(fx.status.text() + "\n" + fx.log()), 30000);
    QCOMPARE(shown, 1);
    QVERIFY(typed.isEmpty());
    QVERIFY(!fx.page.sudoDialog);
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_HIDDEN, BTN_ENABLED, BTN_ENABLED, BTN_ENABLED, BTN_HIDDEN}));
    QVERIFY2(fx.log().count("Sorry, try again.") == 2 && fx.log().contains("3 incorrect password attempts"),
             qPrintable(fx.log()));
    // sudo's words are its own, not the installer's.
    QVERIFY2(!fx.log().contains("ERRORS:"), qPrintable(fx.log()));
    QVERIFY(!QFile::exists(base + "/dest/tesk-9/by-root"));

    // The second try: one wrong password, then the right one.
    typed = QStringList{"wrong again", password};
    const int logBefore = fx.log().size();
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_VERIFY2_WITH_TIMEOUT(fx.status.text() == Finished, qPrintable(fx.log()), 30000);
    QCOMPARE(shown, 2);
    QVERIFY(typed.isEmpty());
    QVERIFY(!fx.page.sudoDialog);
    const QString second = fx.log().mid(logBefore);
    QVERIFY2(second.contains("Sorry, try again."), qPrintable(second));
    QVERIFY2(!second.contains("__STARTED__"), qPrintable(second));
    QVERIFY(second.contains("\ndone"));
    // A run that took a password and succeeded shows no error block: sudo's
    // prompt before the start marker is not the installer's.
    QVERIFY2(!second.contains("ERRORS:"), qPrintable(second));
    QVERIFY(!fx.log().contains(password));

    InstFixture again;
    again.page.setTmpDirectory(base + "/tmp");
    again.page.setDestDirectory(base + "/dest");
    showWindowButtons(again);
    again.add("A", "tesk-9", 1, false);
    answerSudoDialog(password);
    stopStubbornInstaller(again);
}

QTEST_MAIN(TstInstRun)
#include "tst_instrun.moc"
