#include "envskip.h"
#include "instfixture.h"
#include "pkexecstandin.h"
#include "setup_sudodialog.h"
#include "testchild.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QSignalSpy>
#include <QUrl>
#include <QUuid>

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
    void stopWhileRunning();
    void finishWhileRunning_data();
    void finishWhileRunning();
    void processFinished_data();
    void processFinished();
    void neverStarts();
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

void TstInstRun::stopWhileRunning()
{
    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    showWindowButtons(fx);
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\necho working >> install.log\nwhile :; do sleep 0.05; done\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_VERIFY_WITH_TIMEOUT(fx.log().contains("\nworking"), 10000);
    QSignalSpy vb(&fx.page, &CSetupInstPage::activateVbCheckBox);
    fx.page.stopInstallation();
    QCOMPARE(fx.status.text(), QString(Interrupted));
    QCOMPARE(buttons(fx.page), (QList<int>{BTN_HIDDEN, BTN_ENABLED, BTN_ENABLED, BTN_ENABLED, BTN_HIDDEN}));
    QCOMPARE(vb.size(), 1);
    QCOMPARE(vb.at(0).at(0).toBool(), true);
    QTRY_COMPARE(fx.page.process->state(), QProcess::NotRunning);
    // The end of the killed process changes nothing, also not after the
    // delay of a success.
    QTest::qWait(700);
    QCOMPARE(fx.status.text(), QString(Interrupted));
    QVERIFY(!fx.log().contains("ERRORS:"));

    // A new run starts from the beginning.
    fx.setScript("#!/bin/sh\nexit 0\n");
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Finished), 10000);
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
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("errors");

    QTest::newRow("stopped, status 0") << true << 0 << "late words" << InProgress << false;
    QTest::newRow("stopped, failed") << true << 2 << "late words" << InProgress << true;
    QTest::newRow("stopped, failed, nothing said") << true << 2 << "" << InProgress << false;
    QTest::newRow("failed") << false << 2 << "" << Failed << false;
    QTest::newRow("success with words") << false << 0 << "words" << Finished << true;
}

void TstInstRun::processFinished()
{
    QFETCH(bool, stopped);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrText);
    QFETCH(QString, status);
    QFETCH(bool, errors);

    InstFixture fx;
    fx.page.setStatusLine(InProgress);
    fx.page.stopped = stopped;
    fx.page.stderrText = stderrText;
    fx.page.processFinished(exitCode, QProcess::NormalExit);
    QTest::qWait(700);
    QCOMPARE(fx.status.text(), status);
    QCOMPARE(fx.log().contains("ERRORS:\n" + stderrText), errors);
    // Collected text stays for a later run.
    QCOMPARE(fx.page.stderrText, stderrText);
}

void TstInstRun::neverStarts()
{
    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    // No installer came with the setup data.
    fx.page.startInstallation(&fx.status, false, false);
    QTRY_VERIFY(fx.log().contains("\nProcess starting"));
    QTest::qWait(300);
    QCOMPARE(fx.status.text(), QString(InProgress));
    QCOMPARE(fx.page.showStopInstButton(), int(BTN_ENABLED));
    fx.page.stopInstallation();
    QCOMPARE(fx.status.text(), QString(Interrupted));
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
// Continue: it either says it has started, which closes the dialog, or ends
// while the dialog is open.
void TstInstRun::sudoAsRoot_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("status");

    QTest::newRow("marker closes the dialog") << QByteArray("echo __STARTED__ >&2\nsleep 0.2\nexit 0") << Finished;
    QTest::newRow("installer ends before the marker") << QByteArray("exit 1") << Interrupted;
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
// the test installer only, a wrong password first, then the right one.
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
        const QString password = QUuid::createUuid().toString(QUuid::Id128);
        const QString helper = TESK_SOURCE_DIR "/scripts/test-sudo-account.sh";
        // The account and its rule go whatever the outcome.
        struct Remove
        {
            QString helper, account;
            ~Remove() { QProcess::execute(helper, {"remove", account}); }
        } remove{helper, account};
        QProcess add;
        add.setProcessChannelMode(QProcess::MergedChannels);
        add.start(helper, {"add", account, password, root + "/tmp/inst.sh", "sm_parameters.sh"});
        QVERIFY(add.waitForFinished(30000));
        QVERIFY2(add.exitCode() == 0, add.readAll().constData());
        const passwd *pw = ::getpwnam(account.toLocal8Bit().constData());
        QVERIFY(pw);
        QCOMPARE(::chown(QFile::encodeName(root + "/tmp").constData(), pw->pw_uid, pw->pw_gid), 0);
        const QString failure = runTestFunctionAs(root + "/bin/tst_instrun", "sudoAsAccount",
                                                  {"TST_SUDO_BASE=" + root, "TST_SUDO_PASSWORD=" + password,
                                                   "LANG=C", "LC_ALL=C"},
                                                  account);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(readFile(root + "/dest/tesk-9/by-root"), QByteArray("0\n"));
        return;
    }

    InstFixture fx;
    fx.page.setTmpDirectory(base + "/tmp");
    fx.page.setDestDirectory(base + "/dest");
    PathGuard path({"which", "sudo"});
    fx.add("A", "tesk-9", 1, false);
    fx.setScript("#!/bin/sh\n"
                 "echo __STARTED__ >&2\n"
                 ". ./\"$1\"\n"
                 "mkdir -p \"$teskDir\" && id -u > \"$teskDir/by-root\"\n"
                 "echo done >> install.log\n"
                 "exit 0\n");
    const QString password = qEnvironmentVariable("TST_SUDO_PASSWORD");
    int shown = 0;
    int answers = 0;
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *dialog = qobject_cast<SudoDialog *>(widget);
        if (id != SudoPasswordDialog || !dialog)
            return;
        ++shown;
        dialog->passwordEdit->setText("not the password");
        dialog->accepted();
        ++answers;
        // sudo's complaint reaches the log while the dialog is open; the
        // right password follows it.
        connect(fx.page.logView, &QTextEdit::textChanged, dialog, [&, dialog] {
            if (answers == 1 && fx.log().contains("try again")) {
                dialog->passwordEdit->setText(password);
                dialog->accepted();
                ++answers;
            }
        });
    });
    fx.page.go();
    QCOMPARE(shown, 1);
    QCOMPARE(answers, 2);
    QVERIFY(!fx.page.sudoDialog);
    QTRY_COMPARE_WITH_TIMEOUT(fx.status.text(), QString(Finished), 20000);
    QVERIFY2(fx.log().contains("Sorry, try again."), qPrintable(fx.log()));
    QVERIFY(!fx.log().contains("__STARTED__"));
    QVERIFY(fx.log().contains("\ndone"));
    QVERIFY(!fx.log().contains(password));
}

QTEST_MAIN(TstInstRun)
#include "tst_instrun.moc"
