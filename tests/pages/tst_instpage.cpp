/*
 * Exercises the installation page of a setup program on real folders: reading its task, offering
 * old folders for deletion, checking permissions, writing the parameter file for the installer
 * script and clearing up afterwards. The tests of a run add components to a fixture, install
 * answers and observers in the shared message handler, call the page's go() and then read the log,
 * the status text, the button states and sm_parameters.sh. Answers have to be in place before
 * go(), because the page asks while it runs. Where an ordinary account is needed, the test
 * function prepares folders as root and runs itself again in a child process, told apart by an
 * environment variable.
 */
#include "envskip.h"
#include "instfixture.h"
#include "setup_dirdeldialog.h"
#include "setup_shared.h"
#include "setup_tmpfolder.h"
#include "setup_window.h"
#include "testchild.h"

#include <QApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>

#include <sys/stat.h>

namespace {

// The paths the deletion dialog offers, forced and optional, as the
// observer saw them; the dialog is then left with Continue (ticking the
// optional rows when tick is set) or with Cancel.
struct DialogWatch
{
    // Stays false when no deletion dialog comes up, which lets a test tell "nothing offered" from
    // "offered and cancelled".
    bool shown = false;
    QStringList forced;
    QStringList optional;

    // The observer keeps a pointer to this object inside the shared handler, so the watch has to
    // stay at its address for as long as a dialog can still come up. It must be installed before
    // go().
    void install(bool proceed, bool tick)
    {
        // The automatic answer is Rejected in either case; the choice between Continue and Cancel
        // is made by the observer, which calls the dialog's own slot.
        qtx::MessageHandler::instance().setAutomaticAnswer(DirDeleteDialog, QDialog::Rejected);
        qtx::MessageHandler::instance().setObserver([this, proceed, tick](const QString &id, QWidget *widget) {
            // The handler reports other boxes here as well, for example the one about missing
            // sudo; both the id and the type have to fit before anything is recorded.
            auto *dialog = qobject_cast<CSetupDirDelDialog *>(widget);
            if (id != DirDeleteDialog || !dialog)
                return;
            shown = true;
            auto *table = dialog->findChild<QTableWidget *>();
            for (int row = 0; table && row < table->rowCount(); ++row) {
                QTableWidgetItem *check = table->item(row, 0);
                const QString path = table->item(row, 1)->text();
                // A forced row is told by its check cell having no flags at all, so that the user
                // cannot change it. Any other row counts as optional.
                if (check->flags() == Qt::NoItemFlags) {
                    forced << path;
                } else {
                    optional << path;
                    if (tick)
                        check->setCheckState(Qt::Checked);
                }
            }
            // Called after the rows are read and ticked, since the dialog takes its decision from
            // the state of the check boxes at that moment.
            if (proceed)
                dialog->deleteClicked();
            else
                dialog->doNotDeleteClicked();
        });
    }
};

// Takes the list by value and returns the changed copy, so a data row can be written without
// knowing the temporary folder: "@/tesk-9/bin" with root "/t/dest" becomes "/t/dest/tesk-9/bin".
QStringList withRoot(QStringList paths, const QString &root)
{
    for (QString &path : paths)
        path.replace('@', root);
    return paths;
}

// Makes every folder below and including path the ordinary account's.
bool giveTreeToUser(const QString &path)
{
    bool ok = giveToUser(path);
    // Only real folders are visited. Files keep their owner, and links are left out so that the
    // recursion cannot wander out of the tree and change the owner of something elsewhere.
    for (const QFileInfo &entry : QDir(path).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        ok = giveTreeToUser(entry.filePath()) && ok;
    // The recursive call stands to the left of "&& ok", so the remaining folders are still handled
    // after one has failed, while the failure is kept in the result.
    return ok;
}

// Components written compactly: "select,present,subdir,erase|...,uninstall|...".
void addComponents(InstFixture &fx, const QStringList &described)
{
    // "0,1,tesk-9,,tesk-9/a|gone" becomes component C1: not selected, present, in tesk-9, without
    // erase patterns and with two uninstall entries. Fields left off at the end read as empty, so
    // "1,0" is enough for a selected new component. As "," and "|" separate the parts, no pattern
    // or path may contain them.
    int n = 0;
    for (const QString &description : described) {
        const QStringList f = description.split(',');
        CCompData *c = fx.add(QString("C%1").arg(++n), f.value(2), f.value(0).toInt(), f.value(1) == "1");
        c->erase = f.value(3).split('|', Qt::SkipEmptyParts);
        c->uninstall = f.value(4).split('|', Qt::SkipEmptyParts);
    }
}

} // namespace

// Qt Test runs the private slots as tests, feeds each one from the slot of the same name ending in
// _data, and calls init and cleanup around every data row. State kept in the message handler
// therefore lasts for one row only.
class TstInstPage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void construction();
    void registered();
    void readTask_data();
    void readTask();
    void tmpDirectory_data();
    void tmpDirectory();
    void dirLists_data();
    void dirLists();
    void startInstallation();
    void mergeDelPaths_data();
    void mergeDelPaths();
    void deletionCandidates_data();
    void deletionCandidates();
    void deletionCancelled();
    void permissionCheck_data();
    void permissionCheck();
    void permissionCheckAsUser();
    void parameterFile_data();
    void parameterFile();
    void parameterFileUnwritable();
    void componentOutsideDestination_data();
    void componentOutsideDestination();
    void setupDataFiles_data();
    void setupDataFiles();
    void clearTemporaryFiles_data();
    void clearTemporaryFiles();
    void clearTemporaryFilesLockInside();
    void cleanDirEmptiesTree();
};

// A box or dialog that a test did not expect is answered, not left waiting.
void TstInstPage::init()
{
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
}

// The handler instance outlives a test, while the observers set in it refer to local variables of
// that test. They have to be gone before the next row starts.
void TstInstPage::cleanup()
{
    resetMessageHandler();
}

void TstInstPage::construction()
{
    // The page is given the address of the mode and not its value, so the variable is declared
    // first and outlives the page. The same order is kept wherever a page is built by hand.
    int mode = MODE_SETUP;
    CSetupInstPage page(&mode, nullptr);
    QCOMPARE(page.pageID(), int(PAGE_INSTALL));
    QCOMPARE(page.modGlobEnv, QString("no"));
    QVERIFY(page.process);
    QVERIFY(page.logEcho);
    // The page has an expert member of its own that hides the one in CSetupPage; the qualified
    // name reaches the hidden one, and both have to start as false.
    QVERIFY(!page.stopped && !page.verbose && !page.expert && !page.CSetupPage::expert);
    QVERIFY(!page.sudoDialog && !page.logView && !page.statusLabel);
    QVERIFY(page.tmpDir.isEmpty() && page.scriptPath.isEmpty() && page.taskMessage.isEmpty());
    // Without a frame the page still works.
    page.setupPage();
    // The log view is made by setupPage only after makePageFrame. Without it, setDirLists and
    // setStatusLine below have nothing to write to and must cope with null pointers.
    QVERIFY(!page.logView);
    page.setDirLists();
    page.setStatusLine("nothing to show");
}

void TstInstPage::registered()
{
    int mode = MODE_SETUP;
    const CSetupWindow::PageMakers makers = setupPageMakers();
    QVERIFY(makers.contains("install"));
    // The window knows pages by name only, so the page is made through the registered maker and
    // held as its base class; the casts below check that the right type and the role interface are
    // behind it.
    QScopedPointer<CSetupPage> page(makers.value("install")(&mode, "lin64"));
    QVERIFY(qobject_cast<CSetupInstPage *>(page.data()));
    QVERIFY(dynamic_cast<CSetupInstPageRole *>(page.data()));
    QCOMPARE(page->runMode, &mode);
    // The window connects these by name and stops when one is missing.
    for (const char *signal : {"setInstBtnText(QString)", "finishAsClose(bool)", "activateVbCheckBox(bool)"})
        QVERIFY2(page->metaObject()->indexOfSignal(signal) >= 0, signal);
}

void TstInstPage::readTask_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("ok");

    // Title and message are treated differently: the title has its braces turned into tags while
    // it is read, the message is only trimmed and keeps them. They are turned into tags later,
    // when startInstallation shows the message.
    QTest::newRow("title and message")
        << "<page><title> {b}Install{/b} </title><message>\n Read {i}this{/i} \n</message></page>"
        << "<b>Install</b>" << "Read {i}this{/i}" << true;
    // A task lacking either element makes the reader return false, yet the part that is there is
    // still taken over. The missing title shows as "XML error".
    QTest::newRow("no message") << "<page><title>T</title></page>" << "T" << "" << false;
    QTest::newRow("no title") << "<page><message>m</message></page>" << "XML error" << "m" << false;
}

void TstInstPage::readTask()
{
    QFETCH(QString, xml);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(bool, ok);

    int mode = MODE_SETUP;
    QWidget window;
    CSetupInstPage page(&mode, nullptr);
    // The frame has to exist before setupPage, or the title label and the log view checked below
    // would not be made.
    page.makePageFrame(&window);
    page.setupPage();
    QDomDocument doc;
    QVERIFY(doc.setContent(xml));
    QCOMPARE(page.readSetupTask(doc.documentElement()), ok);
    QCOMPARE(page.titleLabel->text(), title);
    QCOMPARE(page.taskMessage, message);
    // The buttons do not depend on the result of reading: the same states are expected in the rows
    // where the task is incomplete.
    QCOMPARE(page.showNextButton(), int(BTN_HIDDEN));
    QCOMPARE(page.showStartInstButton(), int(BTN_ENABLED));
    QVERIFY(page.logView->isReadOnly());
    QCOMPARE(page.logView->lineWrapMode(), QTextEdit::NoWrap);
    // The inactive group is checked too, since a palette set for the active one alone would make
    // the log change its colours when the window loses the focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        QCOMPARE(page.logView->palette().color(group, QPalette::Base), QColor(Qt::black));
        QCOMPARE(page.logView->palette().color(group, QPalette::Text), QColor(245, 245, 245));
    }
}

void TstInstPage::tmpDirectory_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");

    // The expected path ends in exactly one slash whether or not the given one did. File names are
    // appended directly to tmpDir, as in tmpDir + "sm_parameters.sh", so a missing slash would put
    // files beside the folder.
    QTest::newRow("new folder") << "@/cache/tesksm" << "@/cache/tesksm/";
    QTest::newRow("with slash") << "@/cache/" << "@/cache/";
    QTest::newRow("empty") << "" << getAppFilePath("tmp") + "/";
}

void TstInstPage::tmpDirectory()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    // Only "cache" is made here; "cache/tesksm" does not exist yet, so the check for a folder
    // further down shows that setTmpDirectory creates it.
    QVERIFY(QDir().mkpath(dir.filePath("cache")));
    given.replace('@', dir.path());
    expected.replace('@', dir.path());
    int mode = MODE_SETUP;
    CSetupInstPage page(&mode, nullptr);
    page.setTmpDirectory(given);
    QCOMPARE(page.tmpDir, expected);
    QVERIFY(QFileInfo(expected).isDir());
    // The fallback folder is not part of the temporary directory and is not removed with it. rmdir
    // takes it away only when it is empty, so contents that others put there survive.
    if (given.isEmpty())
        QDir().rmdir(expected);
}

void TstInstPage::dirLists_data()
{
    QTest::addColumn<QStringList>("described");
    QTest::addColumn<QString>("text");

    // Each entry is "select,present". Selected but not present is new, present but not selected is
    // a removal, and equal states change nothing. A select value of 2 counts as selected just like
    // 1. With both kinds the button reads "Apply", and with none it gets an empty text.
    QTest::newRow("only new") << QStringList{"1,0", "0,0"} << "Install";
    QTest::newRow("only removals") << QStringList{"0,1", "1,1"} << "Uninstall";
    QTest::newRow("both") << QStringList{"2,0", "0,1"} << "Apply";
    QTest::newRow("nothing to change") << QStringList{"1,1", "0,0"} << "";
}

void TstInstPage::dirLists()
{
    QFETCH(QStringList, described);
    QFETCH(QString, text);
    InstFixture fx;
    addComponents(fx, described);
    // Text left in the log shows that setDirLists replaces the contents; if it appended, the exact
    // comparison at the end would fail.
    fx.page.logView->setPlainText("earlier run");
    QSignalSpy spy(&fx.page, &CSetupInstPage::setInstBtnText);
    fx.page.setDirLists();
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), text);
    QCOMPARE(fx.log(), QString("Ready to install. Press Install button to continue."));
}

void TstInstPage::startInstallation()
{
    InstFixture fx;
    // A destination of the ordinary account gives the permission check nothing to report, so the
    // run goes on past it, as in the "all the user's" row of permissionCheck.
    QVERIFY(giveToUser(fx.dest));
    fx.page.taskMessage = "Close {b}all{/b} programs";
    QStringList boxes;
    qtx::MessageHandler::instance().setAutomaticAnswer("Information", QMessageBox::Ok);
    // Every box is recorded with its id, so the comparison below also fails when a second,
    // unexpected box comes up or when the text still has its braces.
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << id + "|" + (box ? box->informativeText() : QString());
    });
    // Created just before the start, so that the count of one belongs to startInstallation and not
    // to the building of the fixture.
    QSignalSpy vb(&fx.page, &CSetupInstPage::activateVbCheckBox);
    QLabel label;
    fx.page.startInstallation(&label, true, true);
    QCOMPARE(boxes, QStringList{"Information|Close <b>all</b> programs"});
    QCOMPARE(fx.page.statusLabel, &label);
    QVERIFY(fx.page.expert && fx.page.verbose);
    QCOMPARE(fx.page.showStopInstButton(), int(BTN_ENABLED));
    QCOMPARE(fx.page.showStartInstButton(), int(BTN_DISABLED));
    QCOMPARE(vb.size(), 1);
    QCOMPARE(vb.at(0).at(0).toBool(), false);
    // The run itself starts from the timer; nothing is there to install, so
    // it stops at the missing installer and is stopped here.
    QTRY_VERIFY(QFile::exists(fx.page.tmpDir + "sm_parameters.sh"));
    fx.page.stopInstallation();

    // Without a message no box.
    InstFixture quiet;
    QVERIFY(giveToUser(quiet.dest));
    // The observer set above is still in place and still writes to this list, so it is emptied
    // before the second start.
    boxes.clear();
    quiet.page.startInstallation(&label, false, false);
    QVERIFY(boxes.isEmpty());
    QTRY_VERIFY(QFile::exists(quiet.page.tmpDir + "sm_parameters.sh"));
    quiet.page.stopInstallation();
}

void TstInstPage::mergeDelPaths_data()
{
    QTest::addColumn<QStringList>("forced");
    QTest::addColumn<QStringList>("optional");
    QTest::addColumn<QStringList>("forcedOut");
    QTest::addColumn<QStringList>("optionalOut");

    // Forced paths win: an optional path equal to a forced one, or below it, would be deleted
    // anyway and is dropped.
    QTest::newRow("optional equal to or below forced")
        << QStringList{"/d/x"} << QStringList{"/d/x", "/d/x/y"} << QStringList{"/d/x"} << QStringList{};
    // The other way round both stay. The forced path goes even if the user leaves the optional
    // parent unticked, so it may not be swallowed by the parent.
    QTest::newRow("forced below optional") << QStringList{"/d/x/y"} << QStringList{"/d/x"}
                                           << QStringList{"/d/x/y"} << QStringList{"/d/x"};
    // "/d/dir-2" starts with the text "/d/dir" but is not below it, so both are kept. The expected
    // order is that of the names with a slash added: "-" sorts before "/", which puts "/d/dir-2/"
    // ahead of "/d/dir/".
    QTest::newRow("sibling with a longer name")
        << QStringList{"/d/dir", "/d/dir-2"} << QStringList{} << QStringList{"/d/dir-2", "/d/dir"} << QStringList{};
    // "/d/a" takes in "/d/a/b" and "/d/a/b/c" although it comes after the first of them in the
    // input, so the result cannot depend on the order given.
    QTest::newRow("nested within one list")
        << QStringList{"/d/a/b", "/d/a", "/d/a/b/c", "/d/c"} << QStringList{"/e/z", "/e/z/q", "/e/y"}
        << QStringList{"/d/a", "/d/c"} << QStringList{"/e/y", "/e/z"};
    // Paths are cleaned before they are compared: "/d//x/" and "/d/x/." both become "/d/x" and
    // count once, "/d/./y/../z" becomes "/d/z", and the optional "/d/z/w/" then falls away as
    // lying below it.
    QTest::newRow("cleaned") << QStringList{"/d//x/", "/d/./y/../z", "/d/x/."} << QStringList{"/d/z/w/"}
                             << QStringList{"/d/x", "/d/z"} << QStringList{};
    // A relative path is taken from the working directory of the process and not from the
    // destination. Entries meant relative to the destination have to be made absolute before they
    // are passed in.
    QTest::newRow("relative against the working directory")
        << QStringList{"rel/x"} << QStringList{} << QStringList{QDir::cleanPath(QDir::currentPath() + "/rel/x")}
        << QStringList{};
    QTest::newRow("empty") << QStringList{} << QStringList{} << QStringList{} << QStringList{};
}

void TstInstPage::mergeDelPaths()
{
    QFETCH(QStringList, forced);
    QFETCH(QStringList, optional);
    QFETCH(QStringList, forcedOut);
    QFETCH(QStringList, optionalOut);
    // Both calls share this collection, which carries the forced paths over to the optional list.
    // The forced list must go first, or it could not displace anything. The lists themselves are
    // changed in place.
    QStringList merged;
    CSetupInstPage::mergeDelPaths(&forced, &merged, "a");
    CSetupInstPage::mergeDelPaths(&optional, &merged, "b");
    QCOMPARE(forced, forcedOut);
    QCOMPARE(optional, optionalOut);
}

// "@" is the destination. dirs and files are made there, links are
// "name>target" ("@@" is the folder above the destination).
void TstInstPage::deletionCandidates_data()
{
    QTest::addColumn<QStringList>("components");
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("forced");
    QTest::addColumn<QStringList>("optional");
    QTest::addColumn<QStringList>("refused");

    const QStringList none;
    // The pattern is matched against names in the destination. tesk-9 is also the folder of the
    // selected component and so is forced, while tesk-8.1 is merely optional. "tesk-7x" fails at
    // the x, the link tesk-7 is no real folder, and tesk-6, which every row gets, is a file.
    QTest::newRow("fresh: selected subdir forced, older release optional")
        << QStringList{"1,0,tesk-9/,tesk-[0-9.]+,"} << QStringList{"tesk-9", "tesk-8.1", "other", "tesk-7x"}
        << QStringList{"tesk-7>@@/outside"} << QStringList{"@/tesk-9"} << QStringList{"@/tesk-8.1"} << none;
    // "tesk" is found inside "tesk-9" and "tesk-8" but is not the whole of either name, so nothing
    // is offered and no dialog comes up.
    QTest::newRow("fresh: a pattern matches the whole name only")
        << QStringList{"1,0,tesk-9,tesk,"} << QStringList{"tesk-9", "tesk-8"} << none << none << none << none;
    // The pattern comes from the unselected component, yet it makes both folders candidates. old1
    // is forced as the folder of the selected one; old2 belongs to the unselected one and stays
    // optional.
    QTest::newRow("fresh: patterns of unselected components count")
        << QStringList{"0,0,old2,old.*,", "1,0,old1,,"} << QStringList{"old1", "old2", "new"} << none
        << QStringList{"@/old1"} << QStringList{"@/old2"} << none;
    // An existing folder of a selected component is not offered by itself; some erase pattern has
    // to match it first.
    QTest::newRow("fresh: no patterns") << QStringList{"1,0,tesk-9,,"} << QStringList{"tesk-9"} << none << none
                                        << none << none;
    // The parameter file lists the folders to delete one to a line, so a name holding a line end
    // would be read as two paths. Such a folder is refused with a line in the log, while old2 is
    // still offered.
    QTest::newRow("fresh: line end in a name")
        << QStringList{"1,0,tesk-9,old[\\s\\S]*,"} << QStringList{"old\nx", "old2"} << none << none
        << QStringList{"@/old2"} << QStringList{"line end in the name"};
    // Once a component is present, the candidates are the uninstall entries of components being
    // removed. The entry given twice counts once, "a/sub" is covered by "a", the missing path is
    // dropped, and a plain file is as good as a folder.
    QTest::newRow("existing: uninstall entries")
        << QStringList{"0,1,tesk-9,,tesk-9/a|tesk-9/a/sub|missing|tesk-9/f.txt|tesk-9/a", "1,1,tesk-9,,"}
        << QStringList{"tesk-9/a/sub"} << none << QStringList{"@/tesk-9/a", "@/tesk-9/f.txt"} << none << none;
    // "." and "tesk-9/.." both come out as the destination itself and are refused. The link may be
    // offered, since removing it touches only the link, but "link/x" is reached through it, lies
    // in the outside folder and is refused.
    QTest::newRow("existing: paths outside or the destination itself")
        << QStringList{"0,1,tesk-9,,../outside|/etc|.|tesk-9/..|tesk-9/link/x|tesk-9/link|tesk-9/a"}
        << QStringList{"tesk-9/a"} << QStringList{"tesk-9/link>@@/outside"}
        << QStringList{"@/tesk-9/a", "@/tesk-9/link"} << none
        << QStringList{"outside the destination directory): @@/outside",
                       "outside the destination directory): /etc",
                       "the destination directory itself): @",
                       "outside the destination directory): @/tesk-9/link/x"};
    // Paths that do not exist are dropped without a word: neither a dialog nor a "Not offered"
    // line is expected.
    QTest::newRow("existing: missing paths only")
        << QStringList{"0,1,tesk-9,,tesk-9/gone|gone", "1,1,tesk-9,,"} << QStringList{"tesk-9"} << none << none
        << none << none;
    // Folder x exists and fits the erase pattern of its component, yet it is not offered: with one
    // component already present, the installation is no longer a fresh one and erase patterns do
    // not count. The uninstall entry of a component that stays selected does not count either.
    QTest::newRow("existing: selected components are kept")
        << QStringList{"1,1,tesk-9,,tesk-9/a", "1,0,x,x,"} << QStringList{"tesk-9/a", "x"} << none << none << none
        << none;
}

void TstInstPage::deletionCandidates()
{
    QFETCH(QStringList, components);
    QFETCH(QStringList, dirs);
    QFETCH(QStringList, links);
    QFETCH(QStringList, forced);
    QFETCH(QStringList, optional);
    QFETCH(QStringList, refused);

    InstFixture fx;
    PathGuard path({"which"});
    const QString above = fx.root.path();
    // Stands outside the destination as the target of links and of "../outside" entries; the last
    // check of the test makes sure it is still there.
    QVERIFY(QDir().mkpath(above + "/outside/x"));
    for (const QString &dir : dirs)
        QVERIFY(QDir().mkpath(fx.dest + "/" + dir));
    // Made in every row, and likewise tesk-9 with f.txt just below, so the expected lists have to
    // allow for them even where a row does not name them.
    QVERIFY(writeFile(fx.dest + "/tesk-6", "a file, not a folder"));
    QVERIFY(QDir(fx.dest).mkpath("tesk-9") && writeFile(fx.dest + "/tesk-9/f.txt", "x"));
    // The links come after the folders because one of them lies inside tesk-9. The part before ">"
    // is the name of the link, the part after it the target.
    for (const QString &link : links) {
        const QString target = QString(link.section('>', 1)).replace("@@", above);
        QVERIFY(QFile::link(target, fx.dest + "/" + link.section('>', 0, 0)));
    }
    addComponents(fx, components);
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoMissingBox, QMessageBox::Ok);
    DialogWatch watch;
    // The dialog is cancelled, so the offers can be read without anything being deleted or
    // installed.
    watch.install(false, false);
    fx.page.go();

    // "@@" has to be replaced before "@"; otherwise "@@/outside" would turn into the destination
    // written twice.
    const auto expand = [&](QStringList paths) {
        for (QString &p : paths)
            p.replace("@@", above).replace('@', fx.dest);
        return paths;
    };
    // The dialog may come up only when there is something to offer. An empty dialog would leave
    // both lists empty too, and only this comparison would notice it.
    QCOMPARE(watch.shown, !forced.isEmpty() || !optional.isEmpty());
    QCOMPARE(watch.forced, expand(forced));
    QCOMPARE(watch.optional, expand(optional));
    // The texts of a row begin inside the bracket of the log line, so the reason and the path are
    // compared together.
    for (const QString &text : expand(refused))
        QVERIFY2(fx.log().contains("# Not offered for deletion (" + text), qPrintable(fx.log()));
    if (refused.isEmpty())
        QVERIFY(!fx.log().contains("Not offered"));
    QVERIFY(QFileInfo(above + "/outside/x").isDir());
}

void TstInstPage::deletionCancelled()
{
    InstFixture fx;
    QVERIFY(QDir().mkpath(fx.dest + "/tesk-8"));
    fx.add("A", "tesk-9", 1, false)->erase = QStringList{"tesk-8"};
    DialogWatch watch;
    // The optional folder is ticked and the dialog then cancelled, so a tick alone must not start
    // anything.
    watch.install(false, true);
    // Set beforehand, so that the true found afterwards can only come from the cancelled dialog.
    fx.page.stopped = false;
    fx.page.go();
    QVERIFY(watch.shown);
    QVERIFY(fx.page.stopped);
    QCOMPARE(fx.status.text(), QString("(Un)installation interrupted."));
    QCOMPARE(fx.page.showStartInstButton(), int(BTN_ENABLED));
    // The question about deletion comes first: after Cancel neither the permission check nor the
    // parameter file may have been reached, and the Start button is enabled for another try.
    QVERIFY(!QFile::exists(fx.page.tmpDir + "sm_parameters.sh"));
    QVERIFY(!fx.log().contains("Checking permissions"));
}

// Rows: what is the ordinary account's ("dest", "core" for the core
// folder's tree), where the core folder lies, and the folders then reported.
void TstInstPage::permissionCheck_data()
{
    QTest::addColumn<QStringList>("userOwned");
    QTest::addColumn<QString>("core");
    QTest::addColumn<QStringList>("reported");

    // When the core folder is root's, each of its checked folders is reported by itself, not just
    // the topmost one.
    const QStringList coreTree{"@/tesk-9",          "@/tesk-9/bin",         "@/tesk-9/lib",
                               "@/tesk-9/share",    "@/tesk-9/share/rivad", "@/tesk-9/share/rivad/scripts",
                               "@/tesk-9/share/rivad/tasks", "@/tesk-9/share/rivad/templates"};
    QTest::newRow("all the user's") << QStringList{"dest", "core"} << "@/tesk-9" << QStringList{};
    QTest::newRow("core folder root's") << QStringList{"dest"} << "@/tesk-9" << coreTree;
    // Only the destination is reported here; the core tree below it has been given to the user and
    // passes.
    QTest::newRow("destination root's") << QStringList{"core"} << "@/tesk-9" << QStringList{"@"};
    // "@/../tesk-9" lies beside the destination and not below it, so that folder is not checked at
    // all, and just the destination appears in the list. An empty core folder has the same effect.
    QTest::newRow("core folder elsewhere") << QStringList{"dest"} << "@/../tesk-9" << QStringList{};
    QTest::newRow("fresh installation") << QStringList{"dest"} << "" << QStringList{};
}

void TstInstPage::permissionCheck()
{
    QFETCH(QStringList, userOwned);
    QFETCH(QString, core);
    QFETCH(QStringList, reported);

    // The core folder's tree stays its maker's: root's only when root runs.
    if (core == "@/tesk-9" && !userOwned.contains("core") && ::geteuid() != 0)
        ENV_SKIP("needs root to make the core folder's tree root's");
    InstFixture fx;
    PathGuard path({"which"});
    for (const QString &dir : {"tesk-9/bin", "tesk-9/lib", "tesk-9/share/rivad/tasks"})
        QVERIFY(QDir(fx.dest).mkpath(dir));
    // A link inside the core folder must not turn up among the checked folders; the exact list
    // compared below would show it.
    QVERIFY(QFile::link(fx.root.path(), fx.dest + "/tesk-9/link"));
    if (userOwned.contains("dest"))
        QVERIFY(giveToUser(fx.dest));
    else
        QVERIFY(giveToRoot(fx.dest));
    if (userOwned.contains("core"))
        QVERIFY(giveTreeToUser(fx.dest + "/tesk-9"));
    // A copy is expanded, because the unexpanded text is still needed below to tell which case is
    // running.
    fx.page.setCoreDirectory(QString(core).replace('@', fx.dest));
    // An installer that ends at once with success, for the rows in which the run gets that far.
    fx.setScript("#!/bin/sh\nexit 0\n");
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoMissingBox, QMessageBox::Ok);
    fx.page.go();

    QStringList checked{fx.dest};
    if (core == "@/tesk-9") {
        checked << fx.dest + "/tesk-9" << fx.dest + "/tesk-9/bin" << fx.dest + "/tesk-9/lib"
                << fx.dest + "/tesk-9/share" << fx.dest + "/tesk-9/share/rivad"
                << fx.dest + "/tesk-9/share/rivad/scripts" << fx.dest + "/tesk-9/share/rivad/tasks"
                << fx.dest + "/tesk-9/share/rivad/templates";
    }
    // The order of the folders is part of the comparison: the destination, then the core folder,
    // then the folders below it. Only the beginning of the log is compared, since the output of a
    // started installer may follow.
    QString expected = "\n# Checking permissions for the following directories:\n" + checked.join('\n') + "\n";
    reported = withRoot(reported, fx.dest);
    if (reported.isEmpty())
        expected += "\n";
    else
        expected += "\n# No full permissions for the following directories:\n" + reported.join('\n')
                    + "\n\n# No write permissions for the directories listed above.\n\n"
                      "# Installation can be continued from an administrative account.\n";
    QVERIFY2(fx.log().startsWith(expected), qPrintable(fx.log() + "\n----\n" + expected));
    // go() returns while the installer is still at work, hence "in progress" in the good case.
    // With folders reported, the run has already ended as unsuccessful.
    QCOMPARE(fx.status.text(), QString(reported.isEmpty() ? "(Un)installation in progress ..."
                                                          : "<font color=\"red\"><b>(Un)installation was "
                                                            "unsuccessful</b></font>"));
    // The parameter file is written even when permissions are missing, so that the installation
    // can be continued from an administrative account. The startMsg line marks that case and must
    // not appear in a normal run.
    QCOMPARE(fx.parameters().contains("startMsg='__STARTED__'\n"), !reported.isEmpty());
}

// As an ordinary account a folder of root's cannot be written at all, and
// the destination is the account's own (class 3).
void TstInstPage::permissionCheckAsUser()
{
    // Set only for the child process. Without it the function is the preparing half, which needs
    // root; with it, the function is the checking half and finds its folders below this path.
    const QString given = qEnvironmentVariable("TST_INSTPAGE_ROOT");
    if (given.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("runs as root, which makes the folders of an ordinary account");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_instuser-XXXXXX");
        const QString root = tmp.path();
        // QTemporaryDir gives the folder to its owner alone. Other accounts need to read and enter
        // it, or the child could not reach anything inside.
        QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QDir().mkpath(root + "/dest/tesk-9/bin") && QDir().mkpath(root + "/tmp"));
        // Only the two folders named change hands. tesk-9 and its bin inside the destination
        // remain root's, and these are what the child is to find unwritable.
        QVERIFY(giveToUser(root + "/dest") && giveToUser(root + "/tmp"));
        // The outcome comes back as text: empty for success, starting with "skip:" when the child
        // was skipped, and otherwise the failure to show. A skip is passed on, so that it is not
        // mistaken for a pass.
        const QString failure = runTestFunction(root + "/bin/tst_instpage", "permissionCheckAsUser",
                                                {"TST_INSTPAGE_ROOT=" + root}, true);
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    QCOMPARE(writeAccess(given + "/dest"), 3);
    QCOMPARE(writeAccess(given + "/dest/tesk-9"), 0);
    int mode = MODE_SETUP;
    QWidget window;
    // The page is built by hand here, because its folders were made by the parent process and have
    // to be used as they are.
    CSetupInstPage page(&mode, nullptr);
    page.makePageFrame(&window);
    page.setupPage();
    page.setTmpDirectory(given + "/tmp");
    page.setDestDirectory(given + "/dest");
    page.setCoreDirectory(given + "/dest/tesk-9");
    PathGuard path({"which"});
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoMissingBox, QMessageBox::Ok);
    page.go();
    const QString d = given + "/dest";
    // The whole log is compared, so nothing may follow the advice about the administrative
    // account: the installer is not started. Of the core folders only those that exist, tesk-9 and
    // bin, are listed.
    QCOMPARE(page.logView->toPlainText(),
             "\n# Checking permissions for the following directories:\n" + d + "\n" + d + "/tesk-9\n" + d
                 + "/tesk-9/bin\n\n# No full permissions for the following directories:\n" + d + "/tesk-9\n" + d
                 + "/tesk-9/bin\n\n# No write permissions for the directories listed above.\n\n"
                   "# Installation can be continued from an administrative account.\n");
    QVERIFY(readFile(given + "/tmp/sm_parameters.sh").contains("startMsg='__STARTED__'\n"));
}

// The expected file with "@" for the destination; "N" is the time stamp.
// The sourced values are compared for teskDir, logPath, dirDelList and
// packages; a value "-" is not compared.
void TstInstPage::parameterFile_data()
{
    QTest::addColumn<QString>("destName");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("dirDelList");
    QTest::addColumn<QString>("packages");

    // Common to all rows. For the shell, ''' is an empty string followed by an opening quote, so
    // the lists further down are ordinary single-quoted values that begin and end with a line end.
    const QByteArray head = "\nsmVersion='319 2024-10-13'\nsep1='~'\nsep2='^'\nstdOut='no'\n";
    // Each record has the name, the folder between "^", one line for each chunk and "^" with the
    // reference name; a "~" line parts two records. Beta has no chunks, so its reference follows
    // the folder directly. Gamma is not selected and does not appear.
    QTest::newRow("fresh installation")
        << "dest" << "fresh"
        << head + "teskDir='@/dest/tesk-9'\nlogPath='@/dest/install.log'\nexpert='no'\nverbose='yes'\n\n"
                  "packages='''\nAlpha Suite\n^@/dest/tesk-9^\nalpha_1.tgz\nalpha_2.tgz\n^alpha\n~\n"
                  "Beta\n^@/dest/tesk-9/beta^\n^beta\n'''\n\n"
        << "-" << "\nAlpha Suite\n^@/dest/tesk-9^\nalpha_1.tgz\nalpha_2.tgz\n^alpha\n~\nBeta\n^@/dest/tesk-9/beta^\n^beta\n";
    // The path has to reach the file in the encoding of the file system, byte for byte. The kind
    // "admin" makes the destination root's, hence the startMsg line.
    QTest::newRow("Cyrillic letters and the euro sign in the destination")
        << QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac") << "admin"
        << head + "teskDir='@/\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac/tesk-9'\n"
                  "logPath='@/\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac/install.log'\n"
                  "expert='no'\nverbose='yes'\nstartMsg='__STARTED__'\n\n"
                  "packages='''\nBeta\n^@/\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac/tesk-9/beta^\n"
                  "^beta\n'''\n\n"
        << "-"
        << QString::fromUtf8("\nBeta\n^@/\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82 \xe2\x82\xac/tesk-9/beta^\n^beta\n");
    // Nothing new is selected, so the packages block is left out altogether and the shell sees an
    // empty value. Deleting adds dirDelTmp, a folder name inside the destination made from "sm"
    // and the time stamp.
    QTest::newRow("removals only")
        << "dest" << "removals"
        << head + "teskDir='@/dest/tesk-9'\nlogPath='@/dest/install.log'\nexpert='yes'\nverbose='no'\n"
                  "dirDelTmp='@/dest/smN'\n\ndirDelList='''\n@/dest/tesk-9/alpha\n'''\n\n"
        << "\n@/dest/tesk-9/alpha\n" << "";
    QTest::newRow("administrative run")
        << "dest" << "admin"
        << head + "teskDir='@/dest/tesk-9'\nlogPath='@/dest/install.log'\nexpert='no'\nverbose='yes'\n"
                  "startMsg='__STARTED__'\n\npackages='''\nBeta\n^@/dest/tesk-9/beta^\n^beta\n'''\n\n"
        << "-" << "\nBeta\n^@/dest/tesk-9/beta^\n^beta\n";
    // Each quote in a value is written as '\'' so that it cannot end the quoted text. Within the
    // name and the folder of a record, "~" and "^" become spaces, because the reader splits at
    // them: "A~B^C'D" gives "A B C'D", and " ~^ " in the folder gives four spaces. The chunk and
    // reference lines and the plain paths keep them.
    QTest::newRow("separators, quotes and commands in values")
        << "it's ~^ $(touch pwned1) `touch pwned2`" << "quotes"
        << head + "teskDir='@/it'\\''s ~^ $(touch pwned1) `touch pwned2`/tesk-9'\n"
                  "logPath='@/it'\\''s ~^ $(touch pwned1) `touch pwned2`/install.log'\nexpert='no'\nverbose='yes'\n"
                  "dirDelTmp='@/it'\\''s ~^ $(touch pwned1) `touch pwned2`/smN'\n\n"
                  "dirDelList='''\n@/it'\\''s ~^ $(touch pwned1) `touch pwned2`/old'\\''one; touch pwned3'\\''\n"
                  "'''\n\npackages='''\nA B C'\\''D $(touch pwned4)'\\''\n"
                  "^@/it'\\''s    $(touch pwned1) `touch pwned2`/s'\\''ub ^\n"
                  "ch'\\''unk;touch pwned5 ~^\n^r'\\''ef~^\n'''\n\n"
        << "\n@/it's ~^ $(touch pwned1) `touch pwned2`/old'one; touch pwned3'\n"
        << "\nA B C'D $(touch pwned4)'\n^@/it's    $(touch pwned1) `touch pwned2`/s'ub ^\n"
           "ch'unk;touch pwned5 ~^\n^r'ef~^\n";
}

void TstInstPage::parameterFile()
{
    QFETCH(QString, destName);
    QFETCH(QString, kind);
    QFETCH(QByteArray, expected);
    QFETCH(QString, dirDelList);
    QFETCH(QString, packages);

    InstFixture fx;
    PathGuard path({"which"});
    const QString dest = fx.root.path() + "/" + destName;
    QVERIFY(QDir().mkpath(dest));
    // Given with a trailing slash, while the expected paths have a single one, as in
    // "@/dest/install.log".
    fx.page.setDestDirectory(dest + "/");
    fx.setScript("#!/bin/sh\nexit 0\n");
    qtx::MessageHandler::instance().setAutomaticAnswer(SudoMissingBox, QMessageBox::Ok);
    DialogWatch watch;
    // Continue with the optional rows ticked: in the "quotes" case the old folder is only
    // optional, and the tick is what brings it into dirDelList.
    watch.install(true, true);
    fx.page.verbose = true;
    if (kind == "fresh") {
        fx.add("Alpha Suite", "tesk-9", 1, false, {"alpha_1.tgz", "alpha_2.tgz"}, "alpha");
        // The slash at the end of the folder must not show up in the record, which expects
        // "/tesk-9/beta^".
        fx.add("Beta", "tesk-9/beta/", 2, false, {}, "beta");
        fx.add("Gamma", "tesk-9/gamma", 0, false, {"gamma_1.tgz"}, "gamma");
    } else if (kind == "removals") {
        QVERIFY(QDir().mkpath(dest + "/tesk-9/alpha"));
        // Present but no longer selected, so its uninstall entry is offered; Beta is present and
        // stays selected, and adds neither a package nor a path to delete.
        fx.add("Alpha Suite", "tesk-9", 0, true, {"alpha_1.tgz"}, "alpha")->uninstall = QStringList{"tesk-9/alpha"};
        fx.add("Beta", "tesk-9/beta", 1, true, {}, "beta");
        fx.page.setCoreDirectory(dest + "/tesk-9");
        fx.page.verbose = false;
        fx.page.expert = true;
    } else if (kind == "admin") {
        fx.add("Beta", "tesk-9/beta", 1, false, {}, "beta");
    } else {
        QVERIFY(QDir().mkpath(dest + "/old'one; touch pwned3'"));
        CCompData *c = fx.add("A~B^C'D $(touch pwned4)'", "s'ub~", 1, false, {"ch'unk;touch pwned5 ~^"}, "r'ef~^");
        c->erase = QStringList{"old.*"};
    }
    // The owner decides about the startMsg line. The whole tree is handed over in the other cases,
    // so that the folders made above pass the permission check as well.
    if (kind == "admin")
        QVERIFY(giveToRoot(dest));
    else
        QVERIFY(giveTreeToUser(dest));
    // The time stamp in the file is taken somewhere inside go(), so it has to lie between these
    // two readings.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    fx.page.go();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QByteArray actual = fx.parameters();
    const QRegularExpression stamp("(dirDelTmp='.*/sm)(\\d+)'");
    const QRegularExpressionMatch m = stamp.match(QString::fromLocal8Bit(actual));
    // Only rows that delete something have a stamp. Once its value is checked, it is replaced by
    // "N" so that the file can be compared with a fixed text.
    if (m.hasMatch()) {
        const qint64 n = m.captured(2).toLongLong();
        QVERIFY(n >= before && n <= after);
        actual.replace(m.captured(2).toLatin1(), "N");
    }
    QCOMPARE(actual, expected.replace("@", QFile::encodeName(fx.root.path())));

    // What a shell makes of it, in a folder where a command that ran would
    // leave its file.
    QTemporaryDir work;
    QProcess sh;
    sh.setWorkingDirectory(work.path());
    // With -c, the argument after the command becomes $0, so the path of the file needs no quoting
    // inside the command. The values are ended by a zero byte, because they contain line ends
    // themselves.
    sh.start("/bin/sh", {"-c", ". \"$0\" && printf '%s\\0' \"$teskDir\" \"$logPath\" \"$dirDelList\" \"$packages\"",
                         fx.page.tmpDir + "sm_parameters.sh"});
    QVERIFY(sh.waitForFinished(5000));
    QCOMPARE(sh.readAllStandardError(), QByteArray());
    QCOMPARE(sh.exitCode(), 0);
    const QList<QByteArray> values = sh.readAllStandardOutput().split('\0');
    // Four values, each followed by a zero byte, split into five parts, the last of them empty.
    QCOMPARE(values.size(), 5);
    QCOMPARE(QString::fromLocal8Bit(values.at(0)), dest + "/tesk-9");
    QCOMPARE(QString::fromLocal8Bit(values.at(1)), dest + "/install.log");
    if (dirDelList != "-")
        QCOMPARE(QString::fromLocal8Bit(values.at(2)), dirDelList.replace('@', fx.root.path()));
    QCOMPARE(QString::fromLocal8Bit(values.at(3)), packages.replace('@', fx.root.path()));
    // The commands hidden in the values are of the form "touch pwned1" with a relative name, so
    // one that ran while the file was sourced would leave its file in this folder.
    QVERIFY2(QDir(work.path()).isEmpty(), "a command in a value was run");
    QVERIFY(QDir(fx.page.tmpDir).entryList({"pwned*"}).isEmpty());
}

void TstInstPage::parameterFileUnwritable()
{
    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    fx.add("A", "tesk-9", 1, false);
    // A folder in the file's place cannot be opened for writing, not even
    // by root.
    QVERIFY(QDir().mkpath(fx.page.tmpDir + "sm_parameters.sh/x"));
    // Watches for the signal with which the page asks for its Finish button to act as Close; it
    // has to come exactly once, with true.
    QSignalSpy close(&fx.page, &CSetupInstPage::finishAsClose);
    fx.page.go();
    QVERIFY2(fx.log().endsWith("\n# Failed to write installation script\n" + fx.page.tmpDir + "sm_parameters.sh\n"),
             qPrintable(fx.log()));
    QCOMPARE(close.size(), 1);
    QCOMPARE(close.at(0).at(0).toBool(), true);
    // The run cannot be repeated from here: Finish is offered and Start is hidden, unlike after a
    // cancelled deletion dialog, where Start is enabled again.
    QCOMPARE(fx.page.showFinishButton(), int(BTN_ENABLED));
    QCOMPARE(fx.page.showStartInstButton(), int(BTN_HIDDEN));
    QCOMPARE(fx.page.process->state(), QProcess::NotRunning);
    QVERIFY(!fx.log().contains("./"));
}

// The folder of a component to install must lie in the destination: one
// that leads out is left out of the packages, with a line in the log.
void TstInstPage::componentOutsideDestination_data()
{
    QTest::addColumn<QString>("subdir"); // "@" the destination
    QTest::addColumn<bool>("installed");

    QTest::newRow("below") << "tesk-9/extra/" << true;
    // An empty folder means the destination itself. It is allowed as a place to install to,
    // although the same path is refused as something to delete.
    QTest::newRow("the destination itself") << "" << true;
    QTest::newRow("dots that stay inside") << "tesk-9/../tesk-9/x/" << true;
    QTest::newRow("absolute, inside") << "@/tesk-9/x/" << true;
    QTest::newRow("parent folders") << "../../outside/" << false;
    // From the destination, "tesk-9/.." leads back to it and the second ".." out of it, so x ends
    // up beside the destination. The path has to be cleaned before it is judged, since its
    // beginning looks harmless.
    QTest::newRow("dots that lead out") << "tesk-9/../../x/" << false;
    QTest::newRow("absolute, elsewhere") << "/etc/tesk/" << false;
    // Comes out as ".../dest-2", which begins with the text ".../dest" but does not lie below it.
    // A comparison of the plain text without the slash would let it through.
    QTest::newRow("sibling with the destination's name as prefix") << "../dest-2/" << false;
}

void TstInstPage::componentOutsideDestination()
{
    QFETCH(QString, subdir);
    QFETCH(bool, installed);

    InstFixture fx;
    QVERIFY(giveToUser(fx.dest));
    fx.setScript("#!/bin/sh\nexit 0\n");
    subdir.replace("@", fx.dest);
    // This component is fine in every row and shows that leaving out the other one does not stop
    // the run or disturb the remaining records.
    fx.add("Core", "tesk-9/", 1, false, {"core_1.tgz"}, "core");
    fx.add("Extra", subdir, 1, false, {"extra_1.tgz"}, "extra");
    fx.page.go();
    QTRY_COMPARE(fx.page.process->state(), QProcess::NotRunning);
    // Builds the path the page is expected to arrive at: an absolute folder is kept as it is, a
    // relative one is taken from the destination, and then dots and the trailing slash are
    // removed.
    const QString folder = QDir::cleanPath(QDir(fx.dest).absoluteFilePath(subdir));
    const QByteArray parameters = fx.parameters();
    // The search is limited to the records, so the lines before them cannot influence what is
    // found.
    const QByteArray records = parameters.mid(parameters.indexOf("packages='''"));
    QVERIFY2(records.startsWith("packages='''\nCore\n^" + QFile::encodeName(fx.dest) + "/tesk-9^\ncore_1.tgz\n^core\n"),
             parameters.constData());
    QCOMPARE(records.contains("\nExtra\n^" + QFile::encodeName(folder) + "^\nextra_1.tgz\n^extra\n"), installed);
    // For a component left out, no part of its record may remain, neither chunk nor reference
    // name, which the comparison of the whole record alone would not show.
    QCOMPARE(records.contains("extra"), installed);
    const QString line = "# Not installed (folder outside the destination directory): Extra, " + folder;
    QCOMPARE(fx.log().contains(line), !installed);
}

// Names of the installer files from the server: only their last part is
// used below the temporary directory.
void TstInstPage::setupDataFiles_data()
{
    QTest::addColumn<QString>("scriptName");
    QTest::addColumn<QString>("scriptFile");
    QTest::addColumn<QString>("exeName");
    QTest::addColumn<QString>("exeFile");

    QTest::newRow("plain names") << "install.sh" << "install.sh" << "unpack" << "unpack";
    // "../x.sh" would land beside the temporary directory if it were appended as it stands; only
    // "x.sh" is used.
    QTest::newRow("parent folder") << "../x.sh" << "x.sh" << "../../y" << "y";
    QTest::newRow("absolute") << "/usr/bin/x" << "x" << "@/outside/y" << "y";
    // Neither name leaves a usable last part. ".." has to be refused expressly, since it is a
    // folder and not a file name, and then no path is set and nothing is written.
    QTest::newRow("no file name part") << "../" << "" << ".." << "";
    QTest::newRow("missing") << "" << "" << "" << "";
}

void TstInstPage::setupDataFiles()
{
    QFETCH(QString, scriptName);
    QFETCH(QString, scriptFile);
    QFETCH(QString, exeName);
    QFETCH(QString, exeFile);

    InstFixture fx;
    QVERIFY(QDir().mkpath(fx.root.path() + "/outside"));
    QMap<QString, QByteArray> data{{"unpack_script", "#!/bin/sh\n"}, {"unpack_exe", "ELF"}};
    QMap<QString, QString> names;
    // For an empty name the entry is left out of the map, so the page has the data but no name to
    // store it under.
    if (!scriptName.isEmpty())
        names["unpack_script"] = scriptName;
    if (!exeName.isEmpty())
        names["unpack_exe"] = QString(exeName).replace('@', fx.root.path());
    fx.page.setSetupData(data, names);

    QCOMPARE(fx.page.scriptPath, scriptFile.isEmpty() ? QString() : fx.page.tmpDir + scriptFile);
    QCOMPARE(fx.page.exePath, exeFile.isEmpty() ? QString() : fx.page.tmpDir + exeFile);
    // The folder is listed by name, while this list is always script first and program second. A
    // new row therefore needs a script name that sorts before the program name, as "install.sh"
    // does before "unpack".
    QStringList written;
    if (!scriptFile.isEmpty())
        written << scriptFile;
    if (!exeFile.isEmpty())
        written << exeFile;
    QCOMPARE(QDir(fx.page.tmpDir).entryList(QDir::Files, QDir::Name), QStringList(written).mid(0));
    if (!scriptFile.isEmpty()) {
        QCOMPARE(readFile(fx.page.scriptPath), QByteArray("#!/bin/sh\n"));
        // The script is going to be started, so writing its contents is not enough; the owner must
        // be allowed to execute it.
        QVERIFY(QFileInfo(fx.page.scriptPath).permission(QFile::ExeOwner));
    }
    QVERIFY(QDir(fx.root.path() + "/outside").isEmpty());
    QVERIFY(!QFile::exists(fx.root.path() + "/x.sh") && !QFile::exists(fx.root.path() + "/y"));
    QVERIFY(!QFile::exists(fx.root.path() + "/x.sh"));
}

void TstInstPage::clearTemporaryFiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("left");

    // Chunks are recognised by the reference name and an underscore, in any case of letters:
    // "Alpha_002.TGZ" goes although no component lists it, while "alphabet" lacks the underscore
    // and stays. phony_001 stays because its package is marked phony. Folders such as "sub" are
    // left alone.
    QTest::newRow("installer files, chunks, logs")
        << QStringList{"inst.sh", "listing.txt", "tmp.dmg", "TMP.TAR.GZ", "sm_parameters.sh", "install.log",
                       "alpha_001.tgz", "Alpha_002.TGZ", "phony_001", "keep.txt", "alphabet"}
        << QStringList{"alphabet", "keep.txt", "phony_001", "sub"};
    // When nothing foreign is left, the temporary folder itself goes too.
    QTest::newRow("everything ours") << QStringList{"inst.sh", "alpha_1"} << QStringList{};
}

void TstInstPage::clearTemporaryFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, left);

    InstFixture fx;
    fx.add("Alpha", "tesk-9", 1, false, {"alpha_001.tgz"}, "alpha");
    fx.add("Phony", "tesk-9/p", 1, false, {"phony_001"}, "phony")->mainPackage->phony = true;
    fx.add("Bare", "tesk-9/b", 1, false);
    for (const QString &file : files)
        QVERIFY(writeFile(fx.page.tmpDir + file, "x"));
    if (left.contains("sub"))
        QVERIFY(QDir().mkpath(fx.page.tmpDir + "sub/alpha_3"));
    // The script name still has its folder part, as it came with the task; just "inst.sh" inside
    // the temporary folder may be removed for it.
    QMap<QString, QString> names{{"unpack_script", "../inst.sh"}, {"directory", "listing.txt"}};
    fx.page.clear_temporary_files(names);
    // Echoing is on in a new page and has to be off from here on, since install.log has just been
    // removed and should not come back.
    QVERIFY(!fx.page.logEcho);
    if (left.isEmpty())
        QVERIFY(!QFileInfo::exists(fx.page.tmpDir));
    else
        QCOMPARE(QDir(fx.page.tmpDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), left);
}

// A temporary folder whose lock had to go inside it (the lock beside it is
// another account's): Finish removes the folder too, the lock last, where
// the folder above lets this account remove it (a sticky folder, the folder
// its own), and otherwise leaves it holding only its lock. Run as an
// ordinary account, whom the folders' modes bind.
void TstInstPage::clearTemporaryFilesLockInside()
{
    // Works in two halves like permissionCheckAsUser: root prepares the folders, the child process
    // finds the variable and does the checking.
    const QString given = qEnvironmentVariable("TST_INSTLOCK_ROOT");
    if (given.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("runs as root, which makes the folders and the lock of another account");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_instlock-XXXXXX");
        const QString root = tmp.path();
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(root, open));
        QVERIFY(QDir().mkpath(root + "/sticky") && QDir().mkpath(root + "/closed/tesksm"));
        // The sticky bit is not among the permissions QFile can set. It lets every account create
        // entries in the folder but remove only its own.
        QCOMPARE(::chmod(QFile::encodeName(root + "/sticky").constData(), 01777), 0);
        // Root's lock beside the later folder, readable by root alone. The ordinary account cannot
        // open it, which forces the lock into the folder.
        QVERIFY(writeFile(root + "/sticky/tesksm.lock", ""));
        QCOMPARE(::chmod(QFile::encodeName(root + "/sticky/tesksm.lock").constData(), 0600), 0);
        // Here the folder itself is open to all, but "closed" above it stays root's: the ordinary
        // account can neither put a lock beside the folder nor remove the folder in the end.
        QCOMPARE(::chmod(QFile::encodeName(root + "/closed/tesksm").constData(), 0777), 0);
        const QString failure = runTestFunction(root + "/bin/tst_instpage", "clearTemporaryFilesLockInside",
                                                {"TST_INSTLOCK_ROOT=" + root}, true);
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    // In the sticky case the folder does not exist yet, so the child creates it, owns it and may
    // remove it. In the closed case it is root's, and the lock has to remain in it.
    const struct {
        const char *folder;
        QStringList left; // empty: the folder is gone
    } cases[] = {{"/sticky/tesksm", {}}, {"/closed/tesksm", {"setup.lock"}}};
    for (const auto &c : cases) {
        const QString folder = given + c.folder;
        // Lives until the end of the round, so the lock is still held while the page clears the
        // folder.
        CSetupTmpFolder held;
        QString refusal;
        // Has to come before setTmpDirectory, which would otherwise create the folder before the
        // lock had been placed.
        QVERIFY2(held.hold(folder, refusal), qPrintable(refusal));
        QVERIFY2(QFileInfo(folder + "/setup.lock").isFile(), c.folder);
        int mode = MODE_SETUP;
        CSetupInstPage page(&mode, nullptr);
        page.setTmpDirectory(folder);
        for (const char *name : {"sm_parameters.sh", "install.log", "inst.sh"})
            QVERIFY(writeFile(folder + "/" + name, "x"));
        QMap<QString, QString> names{{"unpack_script", "inst.sh"}};
        page.clear_temporary_files(names);
        if (c.left.isEmpty())
            QVERIFY2(!QFileInfo::exists(folder), c.folder);
        else
            QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), c.left);
    }
}

void TstInstPage::cleanDirEmptiesTree()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("a/b/.hidden")));
    QVERIFY(writeFile(dir.filePath("a/b/f"), "x") && writeFile(dir.filePath(".dot"), "x"));
    // Lies beside the temporary directory and borrows its random name, so that tests running at
    // the same time do not meet in one folder.
    QVERIFY(QDir().mkpath(dir.filePath("../keep-me-") + QFileInfo(dir.path()).fileName()));
    const QString outside = dir.filePath("../keep-me-") + QFileInfo(dir.path()).fileName();
    QVERIFY(writeFile(outside + "/f", "x"));
    QVERIFY(QFile::link(outside, dir.filePath("link")));
    cleanDir(dir.path());
    QVERIFY(QFileInfo(dir.path()).isDir());
    // Hidden and System have to be named: without them a remaining dot file or a broken link would
    // be overlooked and the folder taken for empty.
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    // A link is removed, not followed.
    QVERIFY(QFile::exists(outside + "/f"));
    // The folder is outside the temporary directory and is not removed along with it.
    QDir(outside).removeRecursively();
}

// Makes the main function together with the QApplication that the widgets need. As the class with
// Q_OBJECT is declared in a source file, its generated code has to be included after it.
QTEST_MAIN(TstInstPage)
#include "tst_instpage.moc"
