// The wizard on the demo installer server that the build makes, with the
// real pages, driven through the window's own slots: title, components and
// locations and back, and the checks made on leaving a page.

#include "envskip.h"
#include "pkexecstandin.h"
#include "qtx_messagehandler.h"
#include "setup_dirpage.h"
#include "setup_instpage.h"
#include "setup_selpage.h"
#include "setup_window.h"
#include "testchild.h"
#include "testfiles.h"
#include "wizardhome.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A copy of the demo server whose task has every "from" replaced by "to".
QString editedDemo(QTemporaryDir &dir, const QList<QPair<QString, QString>> &edits)
{
    for (const QString &name : QDir(DEMO_INSTALLER_DIR).entryList(QDir::Files))
        QFile::copy(QString(DEMO_INSTALLER_DIR) + "/" + name, dir.filePath(name));
    QString task = QString::fromUtf8(readFile(dir.filePath("sm_task.xml")));
    for (const auto &edit : edits) {
        if (!task.contains(edit.first))
            return QString();
        task.replace(edit.first, edit.second);
    }
    QFile::remove(dir.filePath("sm_task.xml"));
    return writeFile(dir.filePath("sm_task.xml"), task.toUtf8()) ? dir.path() : QString();
}

} // namespace

class TstWizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void walkForwardAndBack();
    void downloadsTheChosenComponents();
    void installsIntoTheHomeFolder();
    void installsAsAdministrator();
    void closingDuringTheInstallation();
    void oneWizardPerTemporaryFolder();
    void tmpFolderClosedToTheGroup();
    void taskWithoutLocationsPage();
    void missingDependencyKeepsThePage();
    void componentWithTwoPackagesKeepsThePage();
    void pathCharacters_data();
    void pathCharacters();

private:
    // A shown installer window on the server in dir, its pages made.
    std::unique_ptr<CSetupWindow> openWizard(const QString &dir);
    QString currentTemplate(CSetupWindow &w);
    // The wizard moved forward from the title page to the page of a template.
    std::unique_ptr<CSetupWindow> onPage(const QString &dir, const QString &pageTemplate);
    // From the download page: downloads, moves on and presses Install.
    void downloadAndInstall(CSetupWindow &w);

    QTemporaryDir home;
    QStringList boxes; // "identifier|text" of each box shown
};

void TstWizard::initTestCase()
{
    QVERIFY(home.isValid());
    useAsHome(home);
}

void TstWizard::init()
{
    QFile::remove(QSettings("TESK", "raduda").fileName());
    // Each case starts without the demo installed at the default destination.
    QDir(home.filePath("tesk-demo")).removeRecursively();
    recordBoxes(boxes);
}

void TstWizard::cleanup()
{
    resetMessageHandler();
}

std::unique_ptr<CSetupWindow> TstWizard::openWizard(const QString &dir)
{
    std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
    w->show();
    w->setBaseURL(QUrl(dir));
    return w;
}

QString TstWizard::currentTemplate(CSetupWindow &w)
{
    switch (w.currentPage() ? w.currentPage()->pageID() : PAGE_NONE) {
    case PAGE_TITLE: return "title";
    case PAGE_COMPOSITION: return "composition";
    case PAGE_DIRECTORIES: return "directories";
    case PAGE_DOWNLOADS: return "downloads";
    case PAGE_INSTALL: return "install";
    default: return "other";
    }
}

std::unique_ptr<CSetupWindow> TstWizard::onPage(const QString &dir, const QString &pageTemplate)
{
    std::unique_ptr<CSetupWindow> w = openWizard(dir);
    if (!QTest::qWaitFor([&] { return w->pages.size() > 1; }, 10000))
        return nullptr;
    for (int step = 0; step < 5 && currentTemplate(*w) != pageTemplate; ++step)
        w->moveForward();
    return currentTemplate(*w) == pageTemplate ? std::move(w) : nullptr;
}

void TstWizard::downloadAndInstall(CSetupWindow &w)
{
    QCOMPARE(currentTemplate(w), QString("downloads"));
    w.downloadButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.dnlPage->success(), 20000);
    w.moveForward();
    QCOMPARE(currentTemplate(w), QString("install"));
    QVERIFY(!w.installButton->isHidden());
    w.installButton->click();
}

void TstWizard::walkForwardAndBack()
{
    std::unique_ptr<CSetupWindow> w = openWizard(DEMO_INSTALLER_DIR);
    QTRY_VERIFY_WITH_TIMEOUT(w->pages.size() > 1, 10000);
    QCOMPARE(currentTemplate(*w), QString("title"));
    QVERIFY(w->selPage && w->dirPage);

    w->moveForward();
    QCOMPARE(currentTemplate(*w), QString("directories"));
    QCOMPARE(w->dirPage->getDestDirectory(), home.filePath("tesk-demo"));

    w->moveForward();
    QCOMPARE(currentTemplate(*w), QString("composition"));
    auto *sel = dynamic_cast<CSetupSelPage *>(w->selPage);
    QStringList names;
    for (CCompData *c : sel->components)
        names << c->name + (c->select ? "+" : "-");
    QCOMPARE(names, QStringList({"TESK core+", "Quick reference+", "Examples+", "Tutorial-"}));
    // Every selected component that is downloaded found its chunks on the server.
    for (CCompData *c : sel->components) {
        const bool phony = c->packageList.first()->phony;
        QVERIFY2(phony || c->packageList.first()->chunks.size() >= 2, qPrintable(c->name));
    }
    QVERIFY(w->nextButton->isEnabled());
    QVERIFY(boxes.isEmpty());

    w->moveBack();
    QCOMPARE(currentTemplate(*w), QString("directories"));
    w->moveBack();
    QCOMPARE(currentTemplate(*w), QString("title"));
    QVERIFY(w->backButton->isHidden());
}

void TstWizard::downloadsTheChosenComponents()
{
    std::unique_ptr<CSetupWindow> w = onPage(DEMO_INSTALLER_DIR, "composition");
    QVERIFY(w);
    w->moveForward();
    QCOMPARE(currentTemplate(*w), QString("downloads"));
    QVERIFY(!w->downloadButton->isHidden());
    w->downloadButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->dnlPage->success(), 20000);
    QVERIFY(boxes.isEmpty());

    const QString tmp = home.filePath(".cache/tesksm/");
    QStringList fetched = QDir(tmp).entryList(QDir::Files, QDir::Name);
    QStringList expected;
    for (const QString &line : QString::fromLatin1(readFile(QString(DEMO_INSTALLER_DIR) + "/directory.lst")).split('\n')) {
        const QString name = line.split(' ', Qt::SkipEmptyParts).value(8, line.section(' ', 2, 2));
        if (name.startsWith("tesk9-core") || name.startsWith("tesk9-examples"))
            expected << name;
    }
    expected.sort();
    QVERIFY(expected.size() >= 4); // several chunks each
    QCOMPARE(fetched, expected);
    for (const QString &name : fetched)
        QCOMPARE(readFile(tmp + name), readFile(QString(DEMO_INSTALLER_DIR) + "/" + name));
}

// The whole road: the demo's own installer unpacks the chosen components
// into ~/tesk-demo, the result is recognised as an installation, and Finish
// clears the temporary files.
void TstWizard::installsIntoTheHomeFolder()
{
    // An installation into a folder of one's own needs no administrative
    // rights; as root the test home is given to an ordinary account for that.
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // The destination typed relative to the working folder, the home: it
    // leaves the page as the folder it names, which the user may write.
    const QString savedCwd = QDir::currentPath();
    QDir::setCurrent(home.path());
    std::unique_ptr<CSetupWindow> w = onPage(DEMO_INSTALLER_DIR, "directories");
    QVERIFY(w);
    auto *dir = dynamic_cast<CSetupDirPage *>(w->dirPage);
    dir->pathEdit->selectAll();
    QTest::keyClicks(dir->pathEdit, "tesk-demo");
    w->moveForward();
    QDir::setCurrent(savedCwd);
    QCOMPARE(dir->pathEdit->text(), home.filePath("tesk-demo"));
    w->moveForward();
    downloadAndInstall(*w);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY(!dynamic_cast<CSetupInstPage *>(w->instPage)->logView->toPlainText().contains("No full permissions"));

    const QString tesk9 = home.filePath("tesk-demo/tesk-9");
    for (const QString &file : {"restore/restores.xml", "bin/tesk.setup-sh", "bin/tesk.setup-csh", "bin/rivad",
                                "share/doc/README.txt", "examples/rivad/lysozyme.inp", "../install.log"})
        QVERIFY2(QFileInfo(tesk9 + "/" + file).isFile(), qPrintable(file));
    QVERIFY(!QFileInfo::exists(tesk9 + "/tutorial")); // not chosen
    QVERIFY(readFile(home.filePath("tesk-demo/install.log")).contains("Examples"));

    QVERIFY(!w->finishButton->isHidden());
    QVERIFY(w->clearTmpCheckBox->isChecked());
    w->finishButton->click();
    QVERIFY(QDir(home.filePath(".cache/tesksm")).entryList(QDir::Files).isEmpty());
    w.reset();

    // A second run on the same folder: the components page knows what is
    // installed, and an unticked installed component is removed, after the
    // deletion is confirmed.
    // (As root, what the installer made belongs to root; a user's own
    // installation belongs to the user.)
    if (::geteuid() == 0)
        QCOMPARE(QProcess::execute("chown", {"-R", "nobody", home.path()}), 0);
    qtx::MessageHandler::instance().setAutomaticAnswer("Delete Directories and Files", QDialog::Accepted);
    // Any other dialog would wait for a user who is not there.
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
    w = onPage(DEMO_INSTALLER_DIR, "composition");
    QVERIFY(w);
    auto *sel = dynamic_cast<CSetupSelPage *>(w->selPage);
    CCompData *examples = sel->components.at(2);
    QCOMPARE(examples->name, QString("Examples"));
    QVERIFY(examples->present && examples->select);
    examples->selItem->setCheckState(CSetupSelPage::COL_COMPONENT, Qt::Unchecked);
    QCOMPARE(examples->select, 0);
    w->moveForward(); // nothing to download: on to the installation
    QCOMPARE(currentTemplate(*w), QString("install"));
    w->installButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    QVERIFY2(boxes.contains("Delete Directories and Files|"), qPrintable(boxes.join('\n')));
    QVERIFY(!QFileInfo::exists(tesk9 + "/examples"));
    QVERIFY(QFileInfo(tesk9 + "/bin/rivad").isFile());
}

// An ordinary user installs into a folder of root's: the wizard finds
// pkexec (the stand-in, which does what the real one does: root, root's
// home folder, a reduced environment) and the demo's own installer, run as
// root, puts the suite in place.
void TstWizard::installsAsAdministrator()
{
    const QString given = qEnvironmentVariable("TST_ADMIN_ROOT");
    if (given.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, to run the wizard as an ordinary account beside a setuid pkexec stand-in");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_admin-XXXXXX");
        const QString root = tmp.path();
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(root, open));
        QVERIFY(QDir().mkpath(root + "/bin") && QDir().mkpath(root + "/server") && QDir().mkpath(root + "/opt"));
        QVERIFY(QFile::setPermissions(root + "/bin", open) && QFile::setPermissions(root + "/server", open)
                && QFile::setPermissions(root + "/opt", open));
        for (const QString &name : QDir(DEMO_INSTALLER_DIR).entryList(QDir::Files))
            QVERIFY(QFile::copy(QString(DEMO_INSTALLER_DIR) + "/" + name, root + "/server/" + name));
        const QString failure = installPkexecStandIn(root + "/bin");
        if (!failure.isEmpty())
            ENV_SKIP(failure);
        QVERIFY(QFile::link(QStandardPaths::findExecutable("which"), root + "/bin/which"));
        const QString child = runTestFunction(root + "/test/tst_wizard", "installsAsAdministrator",
                                              {"TST_ADMIN_ROOT=" + root}, true);
        if (child.startsWith("skip:"))
            ENV_SKIP(child);
        QVERIFY2(child.isEmpty(), qPrintable(child));
        // The installer ran as root: what it made is root's.
        for (const QString &file : {"tesk-9/bin/rivad", "tesk-9/restore/restores.xml", "install.log"}) {
            struct stat info;
            QVERIFY2(::stat(QFile::encodeName(root + "/opt/" + file).constData(), &info) == 0, qPrintable(file));
            QCOMPARE(info.st_uid, uid_t(0));
        }
        return;
    }

    // As the ordinary account, with pkexec and which on the PATH.
    qputenv("PATH", QFile::encodeName(given + "/bin"));
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
    std::unique_ptr<CSetupWindow> w = onPage(given + "/server", "directories");
    QVERIFY(w);
    auto *dir = dynamic_cast<CSetupDirPage *>(w->dirPage);
    dir->pathEdit->selectAll();
    QTest::keyClicks(dir->pathEdit, given + "/opt");
    w->moveForward();
    w->moveForward();
    downloadAndInstall(*w);
    if (QTest::currentTestFailed())
        return;
    auto *inst = dynamic_cast<CSetupInstPage *>(w->instPage);
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    const QString log = inst->logView->toPlainText();
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY2(log.contains("# No full permissions for the following directories:\n" + given + "/opt"), qPrintable(log));
    QVERIFY2(log.contains("TESK installer started"), qPrintable(log));
    QVERIFY2(!log.contains("ERRORS:"), qPrintable(log));
    for (const QString &file : {"restore/restores.xml", "bin/tesk.setup-sh", "bin/rivad", "share/doc/README.txt",
                                "examples/rivad/lysozyme.inp"})
        QVERIFY2(QFileInfo(given + "/opt/tesk-9/" + file).isFile(), qPrintable(file));
    QVERIFY(readFile(given + "/opt/install.log").contains("Installation finished successfully."));
}

// Closing the window while the installer runs asks as Cancel does; Yes
// stops the installer. Finish, which this task shows, cannot be pressed
// meanwhile.
void TstWizard::closingDuringTheInstallation()
{
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    QTemporaryDir server;
    const QString dir = editedDemo(server, {{"<page template=\"install\" ignore=\"no\">",
                                             "<page template=\"install\" ignore=\"no\"><finish>1</finish>"}});
    QVERIFY(!dir.isEmpty());
    QFile::remove(dir + "/tesk-install.sh");
    QVERIFY(writeFile(dir + "/tesk-install.sh", "#!/bin/sh\n"
                                                "echo started >> install.log\n"
                                                "while :; do date +%s%N > ticks; sleep 0.05; done\n"));
    std::unique_ptr<CSetupWindow> w = onPage(dir, "downloads");
    QVERIFY(w);
    downloadAndInstall(*w);
    if (QTest::currentTestFailed())
        return;
    auto *inst = dynamic_cast<CSetupInstPage *>(w->instPage);
    QTRY_VERIFY_WITH_TIMEOUT(inst->logView->toPlainText().contains("\nstarted"), 20000);
    QVERIFY(inst->installerRunning());
    QVERIFY(!w->finishButton->isHidden() && !w->finishButton->isEnabled());
    QVERIFY(w->clearTmpCheckBox->isHidden());

    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Setup", QMessageBox::No);
    QVERIFY(!w->mainWindow->close());
    QVERIFY(inst->installerRunning());
    qtx::MessageHandler::instance().setAutomaticAnswer("Cancel Setup", QMessageBox::Yes);
    QVERIFY(w->mainWindow->close());
    QCOMPARE(boxes.size(), 2);
    QVERIFY(boxes.at(0).startsWith("Cancel Setup|") && boxes.at(1).startsWith("Cancel Setup|"));
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation interrupted."), 5000);
    QVERIFY(!inst->installerRunning());
    // A last "date" the installer had started may still write.
    QTest::qWait(100);
    const QString ticks = inst->tmpDir + "ticks";
    const QByteArray last = readFile(ticks);
    QTest::qWait(300);
    QCOMPARE(readFile(ticks), last);
}

// Two wizards of one account share its temporary folder: the second is
// refused before it writes anything there, with a message naming the
// folder, while the first installs where it was asked. Once the first has
// gone, the second may go on.
void TstWizard::oneWizardPerTemporaryFolder()
{
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    qtx::MessageHandler::instance().setAutomaticAnswer("Temporary folder", QMessageBox::Ok);
    const QString destA = home.filePath("A");
    const QString destB = home.filePath("B");
    std::unique_ptr<CSetupWindow> first = onPage(DEMO_INSTALLER_DIR, "directories");
    std::unique_ptr<CSetupWindow> second = onPage(DEMO_INSTALLER_DIR, "directories");
    QVERIFY(first && second);
    for (auto pair : {std::make_pair(first.get(), destA), std::make_pair(second.get(), destB)}) {
        auto *dir = dynamic_cast<CSetupDirPage *>(pair.first->dirPage);
        dir->pathEdit->selectAll();
        QTest::keyClicks(dir->pathEdit, pair.second);
        pair.first->moveForward();
        QCOMPARE(currentTemplate(*pair.first), QString("composition"));
    }
    first->moveForward();
    QCOMPARE(currentTemplate(*first), QString("downloads"));

    const QString tmp = home.filePath(".cache/tesksm");
    second->moveForward();
    QCOMPARE(currentTemplate(*second), QString("composition"));
    QCOMPARE(boxes, QStringList{"Temporary folder|Another Setup uses the temporary folder " + tmp
                                + QString(" (process %1). ").arg(QCoreApplication::applicationPid())
                                + "Finish or cancel that Setup, then try again."});

    downloadAndInstall(*first);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(first->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    QVERIFY(readFile(destA + "/install.log").contains("Destination: " + QFile::encodeName(destA) + "\n"));
    QVERIFY(QFileInfo(destA + "/tesk-9/bin/rivad").isFile());
    QVERIFY(!QFileInfo::exists(destB));
    second->moveForward();
    QCOMPARE(currentTemplate(*second), QString("composition"));

    // (Finish would close every window of this process, the second's too.)
    first.reset();
    boxes.clear();
    second->moveForward();
    QCOMPARE(currentTemplate(*second), QString("downloads"));
    QVERIFY(boxes.isEmpty());
}

// The user's cache base is a group's scratch folder (set-group-id, sticky,
// the group may write) and the umask lets the group write: the temporary
// folder, its lock, the chunks, the installer, its parameter file and its
// log are closed to the group and to others all the same, since sudo or
// pkexec run the installer there as root.
void TstWizard::tmpFolderClosedToTheGroup()
{
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const QString scratch = home.filePath("scratch");
    QVERIFY(QDir().mkpath(scratch));
    QCOMPARE(::chmod(QFile::encodeName(scratch).constData(), 03775), 0);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch));
    const mode_t savedMask = ::umask(002);
    std::unique_ptr<CSetupWindow> w = onPage(DEMO_INSTALLER_DIR, "composition");
    QVERIFY(w);
    w->moveForward();
    downloadAndInstall(*w);
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    ::umask(savedMask);
    qunsetenv("XDG_CACHE_HOME");

    const QString tmp = scratch + "/tesksm";
    // A set-group-id bit that the folder took from the one above may stay.
    QCOMPARE(modeOf(tmp) & 0777, 0755);
    QCOMPARE(modeOf(tmp + ".lock"), 0600);
    QStringList files = QDir(tmp).entryList({"tesk9-*", "tesk-install.sh", "sm_parameters.sh", "install.log"},
                                            QDir::Files);
    QVERIFY2(files.size() >= 7, qPrintable(files.join(' ')));
    for (const QString &file : files)
        QVERIFY2((modeOf(tmp + "/" + file) & 022) == 0, qPrintable(file));
    QVERIFY(w->clearTmpCheckBox->isChecked());
    w->finishButton->click();
    QVERIFY(!QFileInfo::exists(tmp));
}

// A task without a locations page, the wizard started in a folder the user
// may write: the chunks, the installer, its parameter file and its log all
// go into "tmp" beside the program, which this run holds, the installer
// runs there, and nothing is written into the folder the wizard was started
// in. Finish clears the folder beside the program. Run in a copy of the
// program, whose folder the test owns.
void TstWizard::taskWithoutLocationsPage()
{
    const QString given = qEnvironmentVariable("TST_NOLOCATIONS_ROOT");
    if (given.isEmpty()) {
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_noloc-XXXXXX");
        QTemporaryDir server;
        const QString served =
            editedDemo(server, {{"<page template=\"directories\" ignore=\"no\">",
                                 "<page template=\"directories\" ignore=\"yes\">"}});
        QVERIFY(!served.isEmpty());
        // The installer says where it runs and leaves the destination alone.
        QVERIFY(QFile::remove(server.filePath("tesk-install.sh")));
        QVERIFY(writeFile(server.filePath("tesk-install.sh"),
                          "#!/bin/sh\npwd > ran-in\necho \"args: $# $1\" >> install.log\nexit 0\n"));
        QVERIFY(QDir().mkpath(tmp.filePath("start")) && QDir().mkpath(tmp.filePath("path")));
        // Without a destination the installation needs administrative
        // rights: pkexec (the stand-in) runs the installer.
        const QString standIn = installPkexecStandIn(tmp.filePath("path"));
        if (!standIn.isEmpty())
            ENV_SKIP(standIn);
        QVERIFY(QFile::link(QStandardPaths::findExecutable("which"), tmp.filePath("path/which")));
        const QString failure = runTestFunction(tmp.filePath("bin/tst_wizard"), "taskWithoutLocationsPage",
                                                {"TST_NOLOCATIONS_ROOT=" + tmp.path(), "TST_SERVER=" + served,
                                                 "PATH=" + tmp.filePath("path")},
                                                false);
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    const QString start = given + "/start";
    const QString beside = QCoreApplication::applicationDirPath() + "/tmp";
    const QString savedCwd = QDir::currentPath();
    QDir::setCurrent(start);
    std::unique_ptr<CSetupWindow> w = onPage(qEnvironmentVariable("TST_SERVER"), "composition");
    QVERIFY(w);
    QVERIFY(!w->dirPage);
    w->moveForward();
    downloadAndInstall(*w);
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("(Un)installation finished successfully"), 30000);
    QDir::setCurrent(savedCwd);

    QCOMPARE(QDir(start).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(readFile(beside + "/ran-in"), QFile::encodeName(beside) + "\n");
    QVERIFY(readFile(beside + "/install.log").endsWith("args: 1 sm_parameters.sh\n"));
    for (const char *name : {"sm_parameters.sh", "tesk-install.sh"})
        QVERIFY2(QFileInfo(beside + "/" + name).isFile(), name);
    QVERIFY(!QDir(beside).entryList({"tesk9-core*"}, QDir::Files).isEmpty());
    QVERIFY(QFileInfo(beside + ".lock").isFile());

    QVERIFY(w->clearTmpCheckBox->isChecked());
    QVERIFY(QFile::remove(beside + "/ran-in"));
    w->finishButton->click();
    QVERIFY(!QFileInfo::exists(beside));
}

void TstWizard::missingDependencyKeepsThePage()
{
    QTemporaryDir server;
    const QString dir = editedDemo(server, {{"<item select=\"no\">", "<item select=\"yes\">"},
                                            {"<check_dependency>sh<", "<check_dependency>tesk-no-such-tool<"}});
    QVERIFY(!dir.isEmpty());
    qtx::MessageHandler::instance().setAutomaticAnswer("Missing dependencies", QMessageBox::Ok);
    std::unique_ptr<CSetupWindow> w = onPage(dir, "composition");
    QVERIFY(w);
    w->moveForward();
    QCOMPARE(currentTemplate(*w), QString("composition"));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith("Missing dependencies|"), qPrintable(boxes.first()));
    QVERIFY(boxes.first().contains("<b>tesk-no-such-tool </b>"));
}

void TstWizard::componentWithTwoPackagesKeepsThePage()
{
    QTemporaryDir server;
    const QString dir = editedDemo(
        server, {{"<name_pattern>tesk9-examples.tgz</name_pattern>",
                  "<name_pattern>tesk9-examples.tgz</name_pattern><name_pattern>tesk9-tutorial.tgz</name_pattern>"}});
    QVERIFY(!dir.isEmpty());
    qtx::MessageHandler::instance().setAutomaticAnswer("Setup Error", QMessageBox::Ok);
    std::unique_ptr<CSetupWindow> w = onPage(dir, "composition");
    QVERIFY(w);
    w->moveForward();
    QCOMPARE(currentTemplate(*w), QString("composition"));
    QCOMPARE(boxes, QStringList({"Setup Error|No download packages are found for 'Examples' (setup misconfiguration)."}));
}

void TstWizard::pathCharacters_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("answer"); // to "Revise the path?"
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("leaves");
    QTest::newRow("plain path") << "tesk-demo_1.0" << int(QMessageBox::Yes) << false << true;
    QTest::newRow("blank, revise") << "tesk demo" << int(QMessageBox::Yes) << true << false;
    QTest::newRow("blank, keep") << "tesk demo" << int(QMessageBox::No) << true << true;
}

// Leaving the locations page forward tells the selection page of the
// installation already at the destination: the core component counts as
// present.
void TstWizard::pathCharacters()
{
    QFETCH(QString, path);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, leaves);
    qtx::MessageHandler::instance().setAutomaticAnswer("Revise Installation Path", answer);
    std::unique_ptr<CSetupWindow> w = onPage(DEMO_INSTALLER_DIR, "directories");
    QVERIFY(w);
    QTemporaryDir parent;
    const QString destination = parent.filePath(path);
    QVERIFY(QDir().mkpath(destination + "/tesk-9/restore") && QDir().mkpath(destination + "/tesk-9/bin"));
    QVERIFY(writeFile(destination + "/tesk-9/restore/restores.xml", "<updates/>\n"));
    QVERIFY(writeFile(destination + "/tesk-9/bin/tesk.setup-sh", "\n"));
    auto *dir = dynamic_cast<CSetupDirPage *>(w->dirPage);
    // Typed, as a user would: the page looks at the folder as it is edited.
    dir->pathEdit->selectAll();
    QTest::keyClicks(dir->pathEdit, destination);
    QCOMPARE(dir->pathEdit->text(), destination);
    CCompData *core = dynamic_cast<CSetupSelPage *>(w->selPage)->components.first();
    QVERIFY(!core->present);
    boxes.clear();
    w->moveForward();
    QCOMPARE(boxes.size(), asked ? 1 : 0);
    QCOMPARE(currentTemplate(*w) != "directories", leaves);
    QCOMPARE(core->present, leaves);
}

QTEST_MAIN(TstWizard)
#include "tst_wizard.moc"
