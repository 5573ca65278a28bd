/*
 * Drives the destination page of a setup wizard through its widgets and checks what it tells the
 * user and the rest of the wizard. The nested Page fixture builds the page in an unshown parent
 * and feeds it a task as XML; a test then types, browses or calls a method and reads back the
 * verdict label, the Next button and installedHere. Environment and working directory belong to
 * the whole process, so guard objects put them back, and cleanup() resets the shared message
 * handler. Tests that depend on file permissions build a folder tree first and, when run as root,
 * start themselves again in a copy of the program under another account, which finds the tree
 * through an environment variable.
 */
#include "envskip.h"
#include "qtx_messagehandler.h"
#include "setup_dirpage.h"
#include "setup_window.h"
#include "testchild.h"
#include "testfiles.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared letter by letter with the page's status, so the line break and the double blank in the
// second line are part of the expectation. proposal() also uses it to decide whether installedHere
// must be true.
const char *const InstalledText = "TESK is already installed at this location.\n"
                                  "Press Next to install missing components  or uninstall present ones.";
// Serves twice: as the expected text of the message box and as the key under which its automatic
// answer is registered and reported to the observer. Both uses have to stay the same string.
const char *const ReviseBox = "Revise Installation Path";

// Makes dir/tesk-9/restore/restores.xml, the file by which an installation
// is known.
bool makeInstallation(const QString &dir)
{
    // mkpath() also succeeds for folders that are there already. The marker is written last
    // because opening a file does not make the folders above it; a failure of either step gives
    // false, which callers check with QVERIFY.
    return QDir().mkpath(dir + "/tesk-9/restore") && writeFile(dir + "/tesk-9/restore/restores.xml", "<updates/>");
}

// Environment variables changed by a test and put back when it ends.
class EnvGuard
{
public:
    // Takes down the values at construction, so the guard has to stand before the first qputenv()
    // or qunsetenv() of the names it is given. A variable changed but not named here keeps its
    // changed value after the test.
    explicit EnvGuard(std::initializer_list<const char *> names)
    {
        for (const char *name : names)
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    }
    ~EnvGuard()
    {
        for (const Saved &s : saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }

private:
    struct Saved
    {
        // Only the pointer is kept, so the name must outlive the guard. The string literals passed
        // by the tests do.
        const char *name;
        QByteArray value;
        // Needed beside value because qgetenv() gives an empty array both for an unset variable
        // and for an empty one. Without it an unset HOME or XDG_CACHE_HOME would come back as an
        // empty one.
        bool set;
    };
    QList<Saved> saved;
};

// The working directory, put back when the test ends.
class CwdGuard
{
public:
    // The initializer reads the old directory before the body changes it. Declare the guard after
    // the QTemporaryDir it enters: locals are destroyed in reverse order, so the process then
    // leaves the folder before the folder is removed.
    explicit CwdGuard(const QString &dir) : saved(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~CwdGuard() { QDir::setCurrent(saved); }

private:
    QString saved;
};

// Runs one test function of a copy of this program, placed at copyPath, with
// the extra variables env, as the account nobody when asNobody; fails unless
// it passed there.
void runChild(const QString &copyPath, const char *function, const QStringList &env, bool asNobody)
{
    // The result is a text: empty when the function passed in the copy, starting with "skip:" when
    // the test should be skipped, and otherwise the reason of the failure. The skip has to be
    // sorted out first, or it would be reported as a failure below.
    const QString failure = runTestFunction(copyPath, function, env, asNobody);
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    // A failing QVERIFY2 returns from this helper, not from the test that called it. The callers'
    // lines after it, such as those that put folder permissions back, therefore still run.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// Runs check on the fixture below root as an ordinary account: as nobody in a
// copy of this program when the tests run as root (which may enter and write
// every folder), in this process otherwise. The copy finds root in
// TST_DIRPAGE_ROOT and calls check itself.
void checkAsOrdinaryUser(const char *function, const QString &root, void (*check)(const QString &))
{
    // The effective user decides, since that is the account the system checks permissions for.
    // function must be the name of the calling slot: the copy runs that slot, which sees the
    // variable and goes straight to check instead of building a second tree. The copy lies below
    // root, so root has to let other accounts enter.
    if (::geteuid() == 0)
        runChild(root + "/bin/tst_dirpage", function, {"TST_DIRPAGE_ROOT=" + root}, true);
    else
        check(root);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and runs a slot once for each
// row of its namesake ending in _data. The class has no data members, so the tests hand nothing on
// to each other through it; each builds its own page.
class TstDirPage : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void construction();
    void readTask();
    void readTaskFailures_data();
    void readTaskFailures();
    void taskDefault_data();
    void taskDefault();
    void envCheckBox_data();
    void envCheckBox();
    void readTwice();
    void withoutFrame();
    void registered();
    void validatePath_data();
    void validatePath();
    void verdictsAsUser();
    void editsAreChecked();
    void existingInstallation();
    void browse();
    void browseCancelled();
    void checkPathChars_data();
    void checkPathChars();
    void backslashKey();
    void settingsWritten();
    void proposal_data();
    void proposal();
    void proposalFromInstalledProgram();
    void tmpDirectory_data();
    void tmpDirectory();
    void tmpDirectoryAsUser();
    void tmpDirectoryHeld();
    void tmpDirectoryHeldAsUser();
    void tmpDirectoryClosedToGroup_data();
    void tmpDirectoryClosedToGroup();

private:
    // The order of the members matters. They are built from top to bottom and destroyed from
    // bottom to top: mode has to exist before page receives its address and must outlive it, since
    // registered() shows that the page keeps the pointer, and stack, the parent of the page's
    // frame, goes after the page.
    struct Page
    {
        int mode = MODE_SETUP;
        QWidget stack;
        CSetupDirPage page;
        QDomDocument doc;
        Page() : page(&mode, nullptr)
        {
            // The frame has to come before setupPage(). Without it the page makes no widgets at
            // all, which is the situation withoutFrame() tests.
            page.makePageFrame(&stack);
            page.setupPage();
        }
        bool read(const QString &children)
        {
            // children is spliced in as raw XML and must be well formed. setContent() replaces the
            // former document, so read() may be called again on the same fixture, as readTwice()
            // does.
            doc.setContent("<page template=\"directories\">" + children + "</page>");
            return page.readSetupTask(doc.documentElement());
        }
        QString status() const { return page.pathStatus->text(); }
    };

    static void checkUserVerdicts(const QString &root);
    static void checkTmpDirectoryAsUser(const QString &root);
    static void checkTmpDirectoryHeldAsUser(const QString &root);
};

// Qt Test calls this after every test function and data row, failed ones included. The observers
// are lambdas that capture locals of a test by reference; one left installed would refer to
// variables that are gone. A leftover answer would likewise close a box in a later test.
void TstDirPage::cleanup()
{
    qtx::MessageHandler::instance().setObserver(nullptr);
    qtx::MessageHandler::instance().clearAutomaticAnswers();
}

void TstDirPage::construction()
{
    int mode = MODE_SETUP;
    CSetupDirPage page(&mode, nullptr);
    QCOMPARE(page.pageID(), int(PAGE_DIRECTORIES));
    QCOMPARE(page.coreName, QString("tesk-9"));
    QCOMPARE(page.markerPath, QString("tesk-9/restore/restores.xml"));
    QCOMPARE(page.installedHere, false);
    QCOMPARE(page.dirGroupKey(), QString("directories"));
    // The constructor makes no widgets. The layout and the title label come with the frame and
    // setupPage(), so readTask() can look at them before it reads a task.
    QVERIFY(!page.pageLayout && !page.gridLayout && !page.titleLabel && !page.pathEdit && !page.envCheckBox);
    QCOMPARE(page.tmpDirectory(), CSetupDirPage::getTmpDirectory());
}

void TstDirPage::readTask()
{
    Page p;
    QCOMPARE(p.page.pageFrame->layout(), p.page.pageLayout);
    QCOMPARE(p.page.pageLayout->itemAt(0)->widget(), p.page.titleLabel);
    QVERIFY(p.page.titleLabel->wordWrap());
    QVERIFY(p.page.titleLabel->openExternalLinks());

    // The title's white space is simplified and its braces become tags: the leading blanks and the
    // closing one go, the line break with its blank becomes one blank, and {b} becomes <b>. The
    // task gives no texts for the caption, the corner or the browse button, so the lines below pin
    // what they show by default.
    QVERIFY(p.read("<title>  Choose\n the {b}destination{/b} </title><next>1</next><back>1</back>"
                   "<modify_global_env>1</modify_global_env>"));
    QCOMPARE(p.page.buttonFlags, int(BTN_NEXT_SHOWN | BTN_BACK_SHOWN));
    QCOMPARE(p.page.titleLabel->text(), QString("Choose the <b>destination</b>"));
    QCOMPARE(p.page.captionLabel->text(), QString());
    QCOMPARE(p.page.cornerLabel->text(), QString());
    QCOMPARE(p.page.browseButton->text(), QString("browse"));
    QCOMPARE(p.page.envCheckBox->text(), QString("modify command line environment"));
    QCOMPARE(p.page.envCheckBox->toolTip(),
             QString("If this checkbox is checked, the installer will\ninclude TESK environment into your "
                     "shell's\nstart-up settings. Upon uninstallation of TESK,\nyou will have to revert "
                     "these settings manually."));

    QGridLayout *grid = p.page.gridLayout;
    QCOMPARE(p.page.pageLayout->itemAt(1)->layout(), grid);
    QCOMPARE(p.page.pageLayout->stretch(1), 1);
    QVERIFY(p.page.pageLayout->itemAt(2)->spacerItem());
    // The grid has stretch 1 and the spacer 1000, so of 1001 parts of spare height the spacer is
    // due 1000. That keeps the path field directly below the title and pushes the check box to the
    // bottom.
    QCOMPARE(p.page.pageLayout->stretch(2), 1000);
    QCOMPARE(p.page.pageLayout->itemAt(3)->widget(), p.page.envCheckBox);

    struct Cell
    {
        QWidget *widget;
        int row, column, rowSpan, columnSpan;
    };
    // Each entry is widget, row, column, row span, column span. The field in row 1 and the status
    // in row 2 cover columns 0 and 1, which leaves column 2 for the button and the corner label. A
    // changed span shows up here even where the widget's first cell stays the same.
    const QList<Cell> cells = {{p.page.captionLabel, 0, 0, 1, 1}, {p.page.browseButton, 1, 2, 1, 1},
                               {p.page.pathEdit, 1, 0, 1, 2},     {p.page.cornerLabel, 2, 2, 1, 1},
                               {p.page.pathStatus, 2, 0, 1, 2}};
    for (const Cell &cell : cells) {
        const int index = grid->indexOf(cell.widget);
        // indexOf() gives -1 for a widget that is not in the grid. getItemPosition() would then
        // leave the four numbers below unset, so the test has to stop here.
        QVERIFY(index >= 0);
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}),
                 QList<int>({cell.row, cell.column, cell.rowSpan, cell.columnSpan}));
        // isHidden() tells whether the widget itself was hidden. isVisible() would be false for
        // each of them, as the parent window is never shown. The check box tests rely on the same
        // difference.
        QVERIFY(!cell.widget->isHidden());
    }
    QCOMPARE(grid->itemAtPosition(2, 2)->alignment(), Qt::AlignCenter);
    auto *spacer = qobject_cast<QLabel *>(grid->itemAtPosition(3, 0)->widget());
    QVERIFY(spacer);
    QCOMPARE(spacer->text(), QString("<font size=\"-5\"> </font>"));
    int row, column, rowSpan, columnSpan;
    grid->getItemPosition(grid->indexOf(spacer), &row, &column, &rowSpan, &columnSpan);
    QCOMPARE(columnSpan, 3);
    QCOMPARE(grid->rowStretch(3), 1);
    // Columns 0 and 1, which the field spans, share the spare width equally; column 2 has stretch
    // 0, so the browse button does not grow with the window.
    QCOMPARE(QList<int>({grid->columnStretch(0), grid->columnStretch(1), grid->columnStretch(2)}),
             QList<int>({1, 1, 0}));
    QCOMPARE(grid->contentsMargins(), QMargins());
    QCOMPARE(p.page.pathStatus->margin(), 0);
}

// The title column tells how far reading got. Without a usable title the label shows "XML error";
// with a bad modify_global_env the result is false as well, but the title read before it stays in
// the label.
void TstDirPage::readTaskFailures_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("title");
    QTest::newRow("complete") << "<title>T</title><modify_global_env>0</modify_global_env>" << true << "T";
    QTest::newRow("no title") << "<modify_global_env>0</modify_global_env>" << false << "XML error";
    // The title's first child must be text. Markup inside a title is therefore written with
    // braces, as in readTask(), and a title that opens with a real element is refused.
    QTest::newRow("title starts with an element")
        << "<title><b>T</b></title><modify_global_env>0</modify_global_env>" << false << "XML error";
    QTest::newRow("no modify_global_env") << "<title>T</title>" << false << "T";
    QTest::newRow("modify_global_env not a number")
        << "<title>T</title><modify_global_env>yes</modify_global_env>" << false << "T";
}

void TstDirPage::readTaskFailures()
{
    QFETCH(QString, children);
    QFETCH(bool, result);
    QFETCH(QString, title);
    Page p;
    QCOMPARE(p.read(children), result);
    QCOMPARE(p.page.titleLabel->text(), title);
}

// The rows pin which directory element counts: its name must be "destination" in exactly this
// letter case, its depth does not matter, and the last one in the document wins. "/opt/ruve" is
// what the field holds when none matches.
void TstDirPage::taskDefault_data()
{
    QTest::addColumn<QString>("directories");
    QTest::addColumn<QString>("field");
    QTest::newRow("none") << "" << "/opt/ruve";
    QTest::newRow("other name") << "<directory name=\"target\" default=\"/srv\"/>" << "/opt/ruve";
    QTest::newRow("name compared exactly") << "<directory name=\"Destination\" default=\"/srv\"/>"
                                           << "/opt/ruve";
    QTest::newRow("one") << "<directory name=\"destination\" default=\"/srv/tesk\"/>" << "/srv/tesk";
    QTest::newRow("last wins") << "<directory name=\"destination\" default=\"/a\"/>"
                                  "<directory name=\"destination\" default=\"/b\"/>"
                               << "/b";
    // A missing attribute and an empty one differ. Without default the element is passed over and
    // "/a" from the first one stays, while default="" in the last row is a value and empties the
    // field.
    QTest::newRow("without default keeps the value before")
        << "<directory name=\"destination\" default=\"/a\"/><directory name=\"destination\"/>" << "/a";
    QTest::newRow("any depth") << "<group><x><directory name=\"destination\" default=\"/deep\"/></x></group>"
                               << "/deep";
    QTest::newRow("empty default") << "<directory name=\"destination\" default=\"\"/>" << "";
}

void TstDirPage::taskDefault()
{
    QFETCH(QString, directories);
    QFETCH(QString, field);
    Page p;
    // Set against its starting value of false, so that a path check started by readSetupTask()
    // would show: "/opt/ruve" and the like hold no installation in the test's eyes, and the check
    // would reset the flag. The spy is made before reading for the same reason, to catch a signal
    // sent during it.
    p.page.installedHere = true;
    QSignalSpy changes(&p.page, &CSetupPage::buttonsChanged);
    // There is no modify_global_env here, so readSetupTask() returns false, as readTaskFailures()
    // shows. The field is filled all the same, which is why the result is not checked.
    p.read("<title>T</title><next>1</next>" + directories);
    QCOMPARE(p.page.pathEdit->text(), field);
    QCOMPARE(p.page.getDestDirectory(), field);
    // Setting the default is no path check.
    QCOMPARE(p.status(), QString());
    QCOMPARE(p.page.installedHere, true);
    QCOMPARE(p.page.showNextButton(), int(BTN_ENABLED));
    QCOMPARE(changes.count(), 0);
}

// Showing and ticking follow different rules. Of the values tried, the positive ones show the box,
// but 1 alone ticks it: 7 gives a visible, empty box. 0, -1, a missing element and a text hide it
// and leave it unticked. Blanks around the number do no harm, as " 2 " shows.
void TstDirPage::envCheckBox_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("checked");
    QTest::newRow("1") << "<modify_global_env>1</modify_global_env>" << true << true;
    QTest::newRow("2") << "<modify_global_env> 2 </modify_global_env>" << true << false;
    QTest::newRow("7") << "<modify_global_env>7</modify_global_env>" << true << false;
    QTest::newRow("0") << "<modify_global_env>0</modify_global_env>" << false << false;
    QTest::newRow("-1") << "<modify_global_env>-1</modify_global_env>" << false << false;
    QTest::newRow("missing") << "" << false << false;
    QTest::newRow("not a number") << "<modify_global_env>one</modify_global_env>" << false << false;
}

void TstDirPage::envCheckBox()
{
    QFETCH(QString, children);
    QFETCH(bool, visible);
    QFETCH(bool, checked);
    Page p;
    p.read("<title>T</title>" + children);
    QCOMPARE(!p.page.envCheckBox->isHidden(), visible);
    QCOMPARE(p.page.envCheckBox->isChecked(), checked);
    QCOMPARE(p.page.modifyGlobalEnv(), checked);
    if (visible) {
        // The value has to follow the user's click and not the number read from the task. A hidden
        // box is left out because nobody can click it.
        p.page.envCheckBox->setChecked(!checked);
        QCOMPARE(p.page.modifyGlobalEnv(), !checked);
    }
}

void TstDirPage::readTwice()
{
    Page p;
    p.read("<title>First</title><modify_global_env>1</modify_global_env>");
    p.read("<title>Second</title><modify_global_env>0</modify_global_env>"
           "<directory name=\"destination\" default=\"/second\"/>");
    // findChildren() also returns widgets whose deletion is merely scheduled, and no event loop
    // runs between the two reads. A count of 1 therefore means that no widget of the first read is
    // left over, not even for a moment.
    QCOMPARE(p.page.pageFrame->findChildren<CustomLineEdit *>().size(), 1);
    QCOMPARE(p.page.pageFrame->findChildren<QCheckBox *>().size(), 1);
    QCOMPARE(p.page.pageFrame->findChildren<QPushButton *>().size(), 1);
    // The four items are the title, the grid, the spacer and the check box, as readTask() found
    // them at the positions 0 to 3.
    QCOMPARE(p.page.pageLayout->count(), 4);
    QCOMPARE(p.page.titleLabel->text(), QString("Second"));
    QCOMPARE(p.page.pathEdit->text(), QString("/second"));
    QVERIFY(p.page.envCheckBox->isHidden());

    // The second set is wired as the first was.
    QTemporaryDir tmp;
    p.page.pathEdit->clear();
    QTest::keyClicks(p.page.pathEdit, tmp.path());
    QCOMPARE(p.status(), QString("Valid path (existing folder)"));
}

// A page that never got a frame, here in MODE_AUTO, has no widgets, so each method called below
// must manage without them. The calls are made with real data on purpose: the saved destination
// holds an installation, and still the getters answer with empty strings.
void TstDirPage::withoutFrame()
{
    int mode = MODE_AUTO;
    CSetupDirPage page(&mode, nullptr);
    page.setupPage();
    QDomDocument doc;
    doc.setContent(QString("<page><next>1</next><directory name=\"destination\" default=\"/x\"/></page>"));
    // This task has neither a title nor modify_global_env, either of which makes reading fail when
    // the widgets exist. Without them nothing has to be filled in and the result is true, while
    // the button flags are still read.
    QVERIFY(page.readSetupTask(doc.documentElement()));
    QCOMPARE(page.buttonFlags, int(BTN_NEXT_SHOWN));
    QVERIFY(!page.gridLayout && !page.pathEdit && !page.pageLayout);

    QTemporaryDir tmp;
    QVERIFY(makeInstallation(tmp.path()));
    QSettings settings(tmp.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue("directories/destination", tmp.path());
    page.readSettings(&settings);
    page.validatePath(tmp.path(), false);
    QCOMPARE(page.getDestDirectory(), QString());
    QCOMPARE(page.getCoreDirectory(), QString());
    QCOMPARE(page.modifyGlobalEnv(), false);
    QCOMPARE(page.checkPathChars(), true);

    QSettings fresh(tmp.filePath("fresh.ini"), QSettings::IniFormat);
    page.writeSettings(&fresh);
    // Nothing may be written, not even an empty value. proposal() shows that a saved empty
    // destination counts as saved and would empty the field in a later run.
    QVERIFY(fresh.allKeys().isEmpty());
}

void TstDirPage::registered()
{
    int mode = MODE_SETUP;
    const CSetupWindow::PageMakers makers = setupPageMakers();
    QVERIFY(makers.contains("directories"));
    // The maker hands over a new page that belongs to the caller, so the scoped pointer deletes
    // it. It is declared after mode and goes before it, as the page keeps the address of mode.
    QScopedPointer<CSetupPage> page(makers.value("directories")(&mode, "lin64"));
    QVERIFY(qobject_cast<CSetupDirPage *>(page.data()));
    // dynamic_cast can cross from the page's base class to the role class, which the wizard may
    // use without knowing the concrete page. A null result would mean that the page made here does
    // not fill that role.
    QVERIFY(dynamic_cast<CSetupDirPageRole *>(page.data()));
    QCOMPARE(page->runMode, &mode);
}

// "@" in a path stands for the test's own directory; paths without it are
// taken from the working directory, which is that directory.
void TstDirPage::validatePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fromBrowse");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<bool>("next");
    QTest::addColumn<bool>("installed");

    const QString existing = "Valid path (existing folder)";
    const QString fresh = "Valid path (a new folder)";
    const QString noFolder = "Invalid path (not a folder)";
    const QString noParent = "Invalid path (non-existent parent for a new folder)";
    QTest::newRow("existing folder typed") << "@/dir" << false << existing << true << false;
    // A browsed folder that exists gets the short "Valid path"; the same path typed gets the
    // longer text. The origin makes no difference for a new folder, a file, an empty path or an
    // installation.
    QTest::newRow("existing folder browsed") << "@/dir" << true << "Valid path" << true << false;
    QTest::newRow("closing slash") << "@/dir/" << false << existing << true << false;
    QTest::newRow("dot parts cleaned") << "@//dir/./sub/../" << false << existing << true << false;
    QTest::newRow("unwritable folder") << "@/readonly" << false << existing << true << false;
    QTest::newRow("link to a folder") << "@/dirlink" << false << existing << true << false;
    QTest::newRow("file") << "@/file" << false << noFolder << false << false;
    QTest::newRow("file browsed") << "@/file" << true << noFolder << false << false;
    QTest::newRow("new folder") << "@/dir/new" << false << fresh << true << false;
    QTest::newRow("new folder browsed") << "@/dir/new" << true << fresh << true << false;
    QTest::newRow("new folder in an unwritable one") << "@/readonly/new" << false << fresh << true << false;
    QTest::newRow("missing parent") << "@/missing/new" << false << noParent << false << false;
    QTest::newRow("parent is a file") << "@/file/new" << false << noParent << false << false;
    // The link's target is missing, so the path counts as not existing. Its parent does exist,
    // which makes it a new folder.
    QTest::newRow("dangling link") << "@/dangling" << false << fresh << true << false;
    QTest::newRow("installation") << "@/inst" << false << InstalledText << true << true;
    QTest::newRow("installation browsed") << "@/inst" << true << InstalledText << true << true;
    // The path is cleaned before the marker is looked for: "@/dir/../inst//" becomes "@/inst". The
    // next row goes one level too deep: the marker would be sought at
    // "@/inst/tesk-9/tesk-9/restore/restores.xml", so it is an ordinary folder.
    QTest::newRow("installation, uncleaned") << "@/dir/../inst//" << false << InstalledText << true << true;
    QTest::newRow("installation's own folder") << "@/inst/tesk-9" << false << existing << true << false;
    QTest::newRow("restore folder without restores.xml") << "@/norestores" << false << existing << true
                                                          << false;
    // The marker's path is compared in its exact letter case, so TESK-9 does not count on a file
    // system that tells cases apart. The row after it shows that the mere existence of
    // restores.xml is enough, even as a folder.
    QTest::newRow("marker in other letter case") << "@/upper" << false << existing << true << false;
    QTest::newRow("restores.xml a folder") << "@/markerdir" << false << InstalledText << true << true;
    QTest::newRow("relative existing") << "dir" << false << existing << true << false;
    QTest::newRow("relative installation") << "./inst" << false << InstalledText << true << true;
    QTest::newRow("relative new") << "newname" << false << fresh << true << false;
    QTest::newRow("relative missing parent") << "missing/new" << false << noParent << false << false;
    QTest::newRow("empty") << "" << false << "Invalid path (no folder given)" << false << false;
    QTest::newRow("empty browsed") << "" << true << "Invalid path (no folder given)" << false << false;
    QTest::newRow("root") << "/" << false << existing << true << false;
}

void TstDirPage::validatePath()
{
    QFETCH(QString, path);
    QFETCH(bool, fromBrowse);
    QFETCH(QString, verdict);
    QFETCH(bool, next);
    QFETCH(bool, installed);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    QVERIFY(QDir().mkpath(root + "/dir/sub"));
    QVERIFY(QDir().mkpath(root + "/readonly"));
    QVERIFY(QFile::setPermissions(root + "/readonly", QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(QFile::link(root + "/dir", root + "/dirlink"));
    // QFile::link() takes the target first and the link's name second. A symbolic link can be made
    // although its target is missing, which is what this one is for.
    QVERIFY(QFile::link(root + "/nowhere", root + "/dangling"));
    QVERIFY(writeFile(root + "/file", "x"));
    QVERIFY(makeInstallation(root + "/inst"));
    QVERIFY(QDir().mkpath(root + "/norestores/tesk-9/restore"));
    QVERIFY(makeInstallation(root + "/upper") && QDir(root + "/upper").rename("tesk-9", "TESK-9"));
    QVERIFY(QDir().mkpath(root + "/markerdir/tesk-9/restore/restores.xml"));

    // Has to come before the path check, because the rows with relative paths, such as "dir" or
    // "./inst", are resolved against the working directory.
    CwdGuard cwd(root);
    Page p;
    p.read("<title>T</title><next>1</next>");
    // Start from the opposite state, so that every verdict has to set it.
    p.page.installedHere = !installed;
    p.page.enableNextButton(!next);
    p.page.validatePath(path.replace("@", root), fromBrowse);
    QCOMPARE(p.status(), verdict);
    QCOMPARE(p.page.showNextButton(), int(next ? BTN_ENABLED : BTN_DISABLED));
    QCOMPARE(p.page.installedHere, installed);
    QFile::setPermissions(root + "/readonly", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// What an ordinary user is told about folders root keeps to itself.
void TstDirPage::verdictsAsUser()
{
    // In the copy started by checkAsOrdinaryUser() the variable names the tree that the first
    // process has built and will put back. The copy only runs the checks; building a tree of its
    // own as the ordinary account would miss the point.
    const QString given = qEnvironmentVariable("TST_DIRPAGE_ROOT");
    if (!given.isEmpty()) {
        checkUserVerdicts(given);
        return;
    }
    // The template names /tmp outright. A default QTemporaryDir follows TMPDIR, which may lie
    // below a folder the other account cannot enter.
    QTemporaryDir tmp("/tmp/tesk_dirpage-XXXXXX");
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                      | QFile::ExeOther;
    // Closed to everyone, so that the cases also hold for an owner who is not root.
    const QFile::Permissions locked;
    // QTemporaryDir makes its folder for the owner alone. The other account needs at least to
    // enter it, both for the cases and for the program copy below it.
    QVERIFY(QFile::setPermissions(root, open));
    QVERIFY(QDir().mkpath(root + "/readonly"));
    QVERIFY(QDir().mkpath(root + "/locked/inside"));
    QVERIFY(makeInstallation(root + "/hidden"));
    QVERIFY(makeInstallation(root + "/shared"));
    // Permissions are taken away only after the contents are made, as an owner who is not root
    // could no longer add anything. /shared stays readable down to its marker, while
    // /hidden/tesk-9 is closed below, so the two differ just in whether the marker can be seen.
    for (const QString &dir : {"/readonly", "/hidden", "/shared", "/shared/tesk-9", "/shared/tesk-9/restore"})
        QVERIFY(QFile::setPermissions(root + dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther
                                                      | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(root + "/locked", locked));
    QVERIFY(QFile::setPermissions(root + "/hidden/tesk-9", locked));

    checkAsOrdinaryUser("verdictsAsUser", root, checkUserVerdicts);
    // Outer folders come before inner ones, because an ordinary owner must be able to enter a
    // folder before changing what lies in it. This also runs after a failed check, which returns
    // only from the helper, and it lets the temporary folder be removed.
    for (const QString &dir : {"/readonly", "/locked", "/hidden", "/hidden/tesk-9", "/shared", "/shared/tesk-9",
                               "/shared/tesk-9/restore"})
        QFile::setPermissions(root + dir, open);
}

// The cases follow from what the account can see. /locked is visible but cannot be entered, so
// /locked/inside looks missing below an existing parent and counts as new. For /locked/inside/new
// the parent itself looks missing, which makes the path invalid. In /hidden the folder is seen but
// the marker below tesk-9 is not, so it passes for an ordinary one.
void TstDirPage::checkUserVerdicts(const QString &root)
{
    struct Case
    {
        const char *path;
        const char *verdict;
        bool next;
        bool installed;
    };
    // Writing is not the page's concern: the installation page asks for
    // administrative rights. A folder the user cannot enter hides what lies
    // in it, an installation included.
    const Case cases[] = {
        {"/readonly", "Valid path (existing folder)", true, false},
        {"/readonly/new", "Valid path (a new folder)", true, false},
        {"/shared", InstalledText, true, true},
        {"/locked/inside", "Valid path (a new folder)", true, false},
        {"/locked/inside/new", "Invalid path (non-existent parent for a new folder)", false, false},
        {"/hidden", "Valid path (existing folder)", true, false},
    };
    Page p;
    p.read("<title>T</title><next>1</next>");
    for (const Case &c : cases) {
        p.page.validatePath(root + c.path, false);
        // These cases have no data rows, so the path goes into the message; otherwise a failure
        // would not tell which case it was. One page serves all of them, so a verdict must also
        // replace what the case before left behind.
        QVERIFY2(p.status() == c.verdict, qPrintable(QString(c.path) + ": " + p.status()));
        QVERIFY2(p.page.showNextButton() == (c.next ? BTN_ENABLED : BTN_DISABLED), c.path);
        QVERIFY2(p.page.installedHere == c.installed, c.path);
    }
}

void TstDirPage::editsAreChecked()
{
    QTemporaryDir tmp;
    QVERIFY(writeFile(tmp.filePath("file"), "x"));
    Page p;
    p.read("<title>T</title><next>1</next>");
    p.page.pathEdit->clear();
    // Typed keys make the line edit send textEdited, and the path is checked at each one. The full
    // name is a file and invalid; the backspace leaves "fil", which does not exist in an existing
    // folder, so the verdict turns to a new folder and Next is enabled again.
    QTest::keyClicks(p.page.pathEdit, tmp.filePath("file"));
    QCOMPARE(p.status(), QString("Invalid path (not a folder)"));
    QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));
    QTest::keyClick(p.page.pathEdit, Qt::Key_Backspace);
    QCOMPARE(p.status(), QString("Valid path (a new folder)"));
    QCOMPARE(p.page.showNextButton(), int(BTN_ENABLED));

    // Text set by the program is not an edit.
    p.page.pathEdit->setText(tmp.filePath("file"));
    QCOMPARE(p.status(), QString("Valid path (a new folder)"));
}

// getCoreDirectory() is put together from the field and "/tesk-9", but only while the last check
// found an installation; otherwise it is empty. Since setText() starts no check, the test calls
// validatePath() itself wherever it does not type.
void TstDirPage::existingInstallation()
{
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    QVERIFY(makeInstallation(dest));
    QVERIFY(QDir().mkpath(tmp.filePath("other")));

    Page p;
    p.read("<title>T</title><next>1</next>");
    QCOMPARE(p.page.getCoreDirectory(), QString());

    p.page.pathEdit->setText(dest);
    p.page.validatePath(dest, false);
    QCOMPARE(p.status(), QString(InstalledText));
    QCOMPARE(p.page.getCoreDirectory(), dest + "/tesk-9");
    QCOMPARE(p.page.getDestDirectory(), dest);

    // A closing "/" of the field is not doubled; the field is handed on as typed.
    p.page.pathEdit->clear();
    QTest::keyClicks(p.page.pathEdit, dest + "/");
    QCOMPARE(p.status(), QString(InstalledText));
    QCOMPARE(p.page.getCoreDirectory(), dest + "/tesk-9");
    QCOMPARE(p.page.getDestDirectory(), dest + "/");

    p.page.pathEdit->clear();
    QTest::keyClicks(p.page.pathEdit, tmp.filePath("other"));
    QCOMPARE(p.status(), QString("Valid path (existing folder)"));
    QCOMPARE(p.page.getCoreDirectory(), QString());

    // The verdict belongs to the last checked text: removing the marker
    // afterwards takes effect with the next check.
    p.page.pathEdit->setText(dest);
    p.page.validatePath(dest, false);
    QVERIFY(QFile::remove(dest + "/tesk-9/restore/restores.xml"));
    QCOMPARE(p.page.getCoreDirectory(), dest + "/tesk-9");
    p.page.validatePath(dest, false);
    QCOMPARE(p.page.getCoreDirectory(), QString());
}

void TstDirPage::browse()
{
    QTemporaryDir tmp;
    const QString start = tmp.filePath("start");
    const QString chosen = tmp.filePath("chosen");
    const QString inst = tmp.filePath("inst");
    QVERIFY(QDir().mkpath(start) && QDir().mkpath(chosen) && makeInstallation(inst));

    Page p;
    p.read("<title>T</title><next>1</next>");
    p.page.captionLabel->setText("Pick a folder");
    p.page.pathEdit->setText(start);

    // The observer captures target by reference, so changing it before the second click makes the
    // same lambda choose another folder.
    QString target = chosen;
    QStringList seen;
    // The observer gets the dialog before the automatic answer closes it, which makes this the
    // place both to inspect it and to choose a folder in it. On each click the dialog has to open
    // in the folder the field names: first start, then chosen.
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        seen << id;
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QString("Pick a folder"));
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        QCOMPARE(dialog->directory().absolutePath(), p.page.pathEdit->text());
        dialog->selectFile(target);
    });
    // Lets the dialog end as accepted without a user. The page then takes over what the observer
    // selected, writes it to the field and checks it as a browsed path.
    qtx::MessageHandler::instance().setAutomaticAnswer(DestinationFolderDialog, QDialog::Accepted);

    QTest::mouseClick(p.page.browseButton, Qt::LeftButton);
    QCOMPARE(seen, QStringList({DestinationFolderDialog}));
    QCOMPARE(p.page.pathEdit->text(), chosen);
    QCOMPARE(p.status(), QString("Valid path"));
    QCOMPARE(p.page.getCoreDirectory(), QString());

    target = inst;
    QTest::mouseClick(p.page.browseButton, Qt::LeftButton);
    QCOMPARE(p.page.pathEdit->text(), inst);
    QCOMPARE(p.status(), QString(InstalledText));
    QCOMPARE(p.page.getCoreDirectory(), inst + "/tesk-9");
}

void TstDirPage::browseCancelled()
{
    QTemporaryDir tmp;
    QVERIFY(QDir().mkpath(tmp.filePath("other")));
    Page p;
    p.read("<title>T</title><next>1</next>");
    p.page.pathEdit->setText(tmp.filePath("missing/x"));
    // Starts from an invalid path with Next disabled. The observer below selects a valid folder,
    // so if the page took the selection or checked it in spite of the cancel, the field, the
    // verdict and the button would all change.
    p.page.validatePath(p.page.pathEdit->text(), false);
    int shown = 0;
    qtx::MessageHandler::instance().setObserver([&](const QString &, QWidget *widget) {
        ++shown;
        static_cast<QFileDialog *>(widget)->selectFile(tmp.filePath("other"));
    });
    qtx::MessageHandler::instance().setAutomaticAnswer(DestinationFolderDialog, QDialog::Rejected);
    QTest::mouseClick(p.page.browseButton, Qt::LeftButton);
    // Proves that the dialog was really opened. Without it the test would also pass if the click
    // did nothing.
    QCOMPARE(shown, 1);
    QCOMPARE(p.page.pathEdit->text(), tmp.filePath("missing/x"));
    QCOMPARE(p.status(), QString("Invalid path (non-existent parent for a new folder)"));
    QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));
}

// Rows: the field's text; whether the question is asked, its answer; the
// result and the field's text after it ("@" the working directory).
void TstDirPage::checkPathChars_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("field");
    // The question is whether to revise the path, so Yes gives false and No gives true with the
    // path kept. A box that is closed without a button counts like Yes.
    const int yes = QMessageBox::Yes, no = QMessageBox::No, none = QMessageBox::NoButton;
    QTest::newRow("allowed characters") << "/opt/Tesk-9_x.y/0" << false << yes << true << "/opt/Tesk-9_x.y/0";
    QTest::newRow("absolute kept as typed") << "/opt/a/../tesk/" << false << yes << true << "/opt/a/../tesk/";
    QTest::newRow("empty") << "" << false << yes << false << "";
    QTest::newRow("relative") << "tesk" << false << yes << true << "@/tesk";
    // A relative path that is accepted is made absolute and cleaned: "./a/../tesk/" becomes
    // "@/tesk". An absolute one stays as typed, dots and closing slash included, and so does a
    // relative one the user wants to revise.
    QTest::newRow("relative with dots") << "./a/../tesk/" << false << yes << true << "@/tesk";
    QTest::newRow("relative, blank, No") << "my tesk" << true << no << true << "@/my tesk";
    QTest::newRow("relative, blank, Yes") << "my tesk" << true << yes << false << "my tesk";
    QTest::newRow("blank, No") << "/opt/my tesk" << true << no << true << "/opt/my tesk";
    QTest::newRow("blank, Yes") << "/opt/my tesk" << true << yes << false << "/opt/my tesk";
    // Only ASCII letters pass without the question, although this is a letter in Unicode. The
    // bytes are the letter's UTF-8 form.
    QTest::newRow("non-ASCII letter, No") << QString::fromUtf8("/opt/t\xc3\xa9sk") << true << no << true
                                          << QString::fromUtf8("/opt/t\xc3\xa9sk");
    QTest::newRow("non-ASCII letter, Yes") << QString::fromUtf8("/opt/t\xc3\xa9sk") << true << yes << false
                                           << QString::fromUtf8("/opt/t\xc3\xa9sk");
    QTest::newRow("box closed") << "/opt/a,b" << true << none << false << "/opt/a,b";
    QTest::newRow("tilde") << "~/tesk" << true << yes << false << "~/tesk";
    QTest::newRow("plus") << "/opt/a+b" << true << no << true << "/opt/a+b";
    QTest::newRow("backslash set by the program") << "C:\\tesk" << true << yes << false << "C:\\tesk";
    // In a regular expression "$" also matches before a closing line feed, so a pattern that ends
    // in it would let this path through. The row asks for a match up to the very end.
    QTest::newRow("closing line feed") << "/opt/tesk\n" << true << yes << false << "/opt/tesk\n";
}

void TstDirPage::checkPathChars()
{
    QFETCH(QString, path);
    QFETCH(bool, asked);
    QFETCH(int, answer);
    QFETCH(bool, result);
    QFETCH(QString, field);
    QTemporaryDir tmp(QDir::tempPath() + "/tesk_dirpage-XXXXXX");
    CwdGuard cwd(tmp.path());
    Page p;
    p.read("<title>T</title><next>1</next>");
    p.page.pathEdit->setText(path);
    // Makes sure that the line edit took the text unchanged, line feed and backslash included.
    // Otherwise a row could pass while testing another path than the one it names.
    QCOMPARE(p.page.pathEdit->text(), path);

    QStringList seen;
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        seen << id;
        auto *box = qobject_cast<QMessageBox *>(widget);
        QVERIFY(box);
        QCOMPARE(box->text(), QString(ReviseBox));
        QCOMPARE(box->informativeText(),
                 QString("Many TESK programs require that the installation path components contain only "
                         "alphanumeric characters, dots, minuses and underscores.\n\nRevise the path?"));
        QCOMPARE(box->icon(), QMessageBox::Question);
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Yes));
        QCOMPARE(box->parentWidget(), p.page.pageFrame);
    });
    qtx::MessageHandler::instance().setAutomaticAnswer(ReviseBox, answer);
    QCOMPARE(p.page.checkPathChars(), result);
    QCOMPARE(seen, asked ? QStringList({ReviseBox}) : QStringList());
    // The expected text uses currentPath() instead of tmp.path(), since the two may differ when
    // the temporary folder is reached through a symbolic link.
    QCOMPARE(p.page.pathEdit->text(), field.replace("@", QDir::currentPath()));
    QCOMPARE(p.page.getDestDirectory(), p.page.pathEdit->text());
    // setText() starts no check, so the verdict and the disabled button seen here come from
    // checkPathChars() itself. It refuses an empty field without asking.
    if (path.isEmpty()) {
        QCOMPARE(p.status(), QString("Invalid path (no folder given)"));
        QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));
    }
}

void TstDirPage::backslashKey()
{
    QTemporaryDir tmp;
    QVERIFY(QDir().mkpath(tmp.filePath("a/b")));
    Page p;
    p.read("<title>T</title><next>1</next>");
    p.page.pathEdit->clear();
    QSignalSpy edits(p.page.pathEdit, &QLineEdit::textEdited);
    // The backslash key enters a "/", and this happens before the edit is announced: the signal
    // already carries the changed text. The path check hangs on that signal and so finds the
    // folder a/b.
    QTest::keyClicks(p.page.pathEdit, tmp.path() + "\\a\\b");
    QCOMPARE(p.page.pathEdit->text(), tmp.path() + "/a/b");
    QCOMPARE(edits.last().at(0).toString(), tmp.path() + "/a/b");
    QCOMPARE(p.status(), QString("Valid path (existing folder)"));

    // Other keys are the line edit's as usual.
    QTest::keyClick(p.page.pathEdit, Qt::Key_Backspace);
    QTest::keyClick(p.page.pathEdit, 'c');
    QCOMPARE(p.page.pathEdit->text(), tmp.path() + "/a/c");

    // Pasted text keeps its backslashes.
    p.page.pathEdit->clear();
    QApplication::clipboard()->setText("x\\y");
    p.page.pathEdit->paste();
    QCOMPARE(p.page.pathEdit->text(), QString("x\\y"));
}

void TstDirPage::settingsWritten()
{
    QTemporaryDir tmp;
    QSettings settings(tmp.filePath("settings.ini"), QSettings::IniFormat);
    Page p;
    p.read("<title>T</title>");
    // Holds a ".." part and a closing slash, which cleaning would remove. The saved value has to
    // be what the user typed.
    p.page.pathEdit->setText("/srv/typed/../as typed/");
    p.page.writeSettings(&settings);
    QCOMPARE(settings.allKeys(), QStringList({"directories/destination"}));
    QCOMPARE(settings.value("directories/destination").toString(), QString("/srv/typed/../as typed/"));
    // An empty group shows that the page has closed the group it opened. Left open, keys written
    // afterwards to the same settings would land below "directories/".
    QCOMPARE(settings.group(), QString());
}

// The proposal when the program does not run from an installation. "@" in
// the variable, the saved value and the result stands for the test's
// directory, which holds the installations "inst" and "inst2".
void TstDirPage::proposal_data()
{
    QTest::addColumn<QString>("tesk");     // "-" leaves the variable unset
    QTest::addColumn<QString>("saved");    // "-" saves nothing
    QTest::addColumn<QString>("proposal");
    QTest::addColumn<QString>("verdict");

    const QString existing = "Valid path (existing folder)";
    // The variable names a folder inside the destination, so its parent is proposed:
    // "@/inst/tesk-9" gives "@/inst". The last part is not compared, as "@/inst/bin" gives the
    // same. The parent must hold an installation; "@/inst" itself has the parent "@", which holds
    // none, so the saved value is used.
    QTest::newRow("variable wins over saved") << "@/inst/tesk-9" << "@/inst2" << "@/inst" << InstalledText;
    QTest::newRow("variable with closing slash") << "@/inst/tesk-9/" << "-" << "@/inst" << InstalledText;
    QTest::newRow("variable names the parent's other folder")
        << "@/inst/bin" << "@/plain" << "@/inst" << InstalledText;
    QTest::newRow("variable without installation") << "@/plain/tesk-9" << "@/inst2" << "@/inst2" << InstalledText;
    QTest::newRow("variable naming the destination itself") << "@/inst" << "@/plain" << "@/plain" << existing;
    QTest::newRow("empty variable") << "" << "@/plain" << "@/plain" << existing;
    QTest::newRow("saved") << "-" << "@/plain" << "@/plain" << existing;
    // A saved empty value still counts as saved and empties the field. The task's default stands
    // only when nothing is saved, as in the row below.
    QTest::newRow("saved empty") << "-" << "" << "" << "Invalid path (no folder given)";
    QTest::newRow("task default") << "-" << "-" << "@/default" << "Valid path (a new folder)";
}

void TstDirPage::proposal()
{
    QFETCH(QString, tesk);
    QFETCH(QString, saved);
    QFETCH(QString, proposal);
    QFETCH(QString, verdict);

    QTemporaryDir tmp;
    const QString root = tmp.path();
    QVERIFY(makeInstallation(root + "/inst") && makeInstallation(root + "/inst2"));
    // Has a tesk-9 folder but no marker in it, so a variable that points there must be passed
    // over.
    QVERIFY(QDir().mkpath(root + "/plain/tesk-9"));

    EnvGuard env({"TESK"});
    if (tesk == "-")
        qunsetenv("TESK");
    else
        qputenv("TESK", tesk.replace("@", root).toLocal8Bit());
    QSettings settings(tmp.filePath("settings.ini"), QSettings::IniFormat);
    if (saved != "-")
        settings.setValue("directories/destination", saved.replace("@", root));

    Page p;
    p.read("<title>T</title><next>1</next><directory name=\"destination\" default=\"" + root + "/default\"/>");
    // The task has to be read first: it puts its default into the field, and readSettings() then
    // replaces it or leaves it. Unlike reading the task, this step checks the path, so there is a
    // verdict even for the default.
    p.page.readSettings(&settings);
    QCOMPARE(p.page.pathEdit->text(), proposal.replace("@", root));
    QCOMPARE(p.status(), verdict);
    QCOMPARE(p.page.installedHere, verdict == InstalledText);
    QCOMPARE(settings.group(), QString());
}

// A program inside an installation proposes that installation, whatever the
// variable and the settings say; its copy runs from such a tree.
void TstDirPage::proposalFromInstalledProgram()
{
    const QString given = qEnvironmentVariable("TST_DIRPAGE_INSTALLED");
    // This branch runs in the copy that lies inside an installation. It sets up two rivals, a
    // variable that names another real installation and a saved existing folder. By the rows of
    // proposal() the variable would win, so the result can only come from the program's own place.
    if (!given.isEmpty()) {
        QTemporaryDir tmp;
        QVERIFY(makeInstallation(tmp.filePath("elsewhere")));
        EnvGuard env({"TESK"});
        qputenv("TESK", QFile::encodeName(tmp.filePath("elsewhere/tesk-9")));
        QSettings settings(tmp.filePath("settings.ini"), QSettings::IniFormat);
        settings.setValue("directories/destination", tmp.path());
        Page p;
        p.read("<title>T</title><next>1</next>");
        p.page.readSettings(&settings);
        QCOMPARE(p.page.pathEdit->text(), given);
        QCOMPARE(p.status(), QString(InstalledText));
        QCOMPARE(p.page.getCoreDirectory(), given + "/tesk-9");
        return;
    }
    // The first place is two levels below the installation's destination, the second four. A
    // search that climbs a fixed number of levels would miss one of them.
    for (const QString &where : {"tesk-9/bin", "tesk-9/bin/tools/x"}) {
        QTemporaryDir tmp;
        const QString dest = tmp.filePath("dest");
        QVERIFY(makeInstallation(dest));
        runChild(dest + "/" + where + "/tst_dirpage", "proposalFromInstalledProgram",
                 {"TST_DIRPAGE_INSTALLED=" + dest}, false);
    }
}

// "@" stands for the test's directory, which holds the file "file"; the
// home directory is "@/home".
void TstDirPage::tmpDirectory_data()
{
    // The home folder is not made beforehand, so the rows that end in it also show that missing
    // parents are made. An empty cache base counts as unset. When the folder in the cache base
    // cannot be made, the next choice is "tesksm_tmp" directly in the home; when that fails too,
    // the result is an empty string.
    QTest::addColumn<QString>("cache"); // "-" leaves XDG_CACHE_HOME unset
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("result");
    QTest::newRow("cache base set") << "@/cache" << "@/home" << "@/cache/tesksm";
    QTest::newRow("cache base made with its parents") << "@/a/b/c" << "@/home" << "@/a/b/c/tesksm";
    QTest::newRow("cache base unset") << "-" << "@/home" << "@/home/.cache/tesksm";
    QTest::newRow("cache base empty") << "" << "@/home" << "@/home/.cache/tesksm";
    QTest::newRow("path as built") << "@/cache/" << "@/home" << "@/cache//tesksm";
    // Ignored, or the downloads would go below the working directory.
    QTest::newRow("cache base relative") << "relcache" << "@/home" << "@/home/.cache/tesksm";
    QTest::newRow("cache base a file") << "@/file" << "@/home" << "@/home/tesksm_tmp";
    QTest::newRow("home's cache a file") << "-" << "@/file/home" << "";
    QTest::newRow("nothing can be made") << "@/file" << "@/file" << "";
}

void TstDirPage::tmpDirectory()
{
    QFETCH(QString, cache);
    QFETCH(QString, home);
    QFETCH(QString, result);
    QTemporaryDir tmp;
    QVERIFY(writeFile(tmp.filePath("file"), "x"));
    EnvGuard env({"XDG_CACHE_HOME", "HOME"});
    if (cache == "-")
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.replace("@", tmp.path())));
    qputenv("HOME", QFile::encodeName(home.replace("@", tmp.path())));
    CwdGuard cwd(tmp.path());

    result.replace("@", tmp.path());
    QCOMPARE(CSetupDirPage::getTmpDirectory(), result);
    if (!result.isEmpty())
        QVERIFY(QFileInfo(result).isDir());
    // Asking again finds the folder made the first time.
    QCOMPARE(CSetupDirPage::getTmpDirectory(), result);
    // The working directory is the test's folder, so a relative cache base that was used after all
    // would leave its folder here.
    QVERIFY(!QFileInfo::exists(tmp.filePath("relcache")));
}

// One run at a time per temporary folder: the page that holds it keeps it
// until the page goes; meanwhile another run, in this process or another,
// is refused with a message naming the folder. Taking it writes nothing
// into the folder.
void TstDirPage::tmpDirectoryHeld()
{
    QTemporaryDir tmp;
    EnvGuard env({"XDG_CACHE_HOME", "HOME"});
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.filePath("cache")));
    const QString folder = tmp.filePath("cache/tesksm");
    const QString inUse = "Another Setup uses the temporary folder " + folder + " (process %1). "
                          "Finish or cancel that Setup, then try again.";
    int mode = MODE_SETUP;
    // Held by a pointer so that the test can end this page's life in the middle: reset() has to
    // give up the hold, after which the second page gets the folder.
    auto first = std::make_unique<CSetupDirPage>(&mode, nullptr);
    QString refusal;
    QVERIFY(first->holdTmpDirectory(refusal));
    QVERIFY(refusal.isEmpty());
    QCOMPARE(first->tmpDirectory(), folder);
    QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    // Asking again on the page that already holds the folder succeeds. Only another page is
    // refused, and that even within one process, where the message names the test's own process
    // number.
    QVERIFY(first->holdTmpDirectory(refusal));

    CSetupDirPage second(&mode, nullptr);
    QVERIFY(!second.holdTmpDirectory(refusal));
    QCOMPARE(refusal, inUse.arg(QCoreApplication::applicationPid()));
    first.reset();
    QVERIFY(second.holdTmpDirectory(refusal));
    QCOMPARE(second.tmpDirectory(), folder);
    // The folder may go when it is empty, as Finish removes it.
    QVERIFY(QDir().rmdir(folder));

    // Held by another program, which the message names.
    EnvGuard moved({"XDG_CACHE_HOME"});
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.filePath("other")));
    // Makes the folder and with it the cache base, which must exist before the other program can
    // put its lock file there. The lock's name is the folder's with ".lock" added.
    const QString otherFolder = CSetupDirPage::getTmpDirectory();
    QProcess holder;
    QVERIFY(holdWithFlock(holder, otherFolder + ".lock"));
    CSetupDirPage third(&mode, nullptr);
    QVERIFY(!third.holdTmpDirectory(refusal));
    QCOMPARE(refusal, QString(inUse).replace(folder, otherFolder).arg(holder.processId()));
    holder.kill();
    // The hold ends with the process, not with the call of kill(), so the test waits until it has
    // really gone before it asks again.
    holder.waitForFinished(5000);
    QVERIFY(third.holdTmpDirectory(refusal));
}

// An ordinary user whose cache base lies in a folder it may not write.
void TstDirPage::tmpDirectoryAsUser()
{
    const QString given = qEnvironmentVariable("TST_DIRPAGE_ROOT");
    if (!given.isEmpty()) {
        checkTmpDirectoryAsUser(given);
        return;
    }
    QTemporaryDir tmp("/tmp/tesk_dirpage-XXXXXX");
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    // Leaves out writing even for the owner. The folders are therefore closed both to nobody, when
    // root has made them, and to the ordinary account that made them itself and runs the check in
    // this process.
    const auto readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
    const auto everyone = readable | QFile::WriteOwner | QFile::WriteOther;
    QVERIFY(QDir().mkpath(root + "/home"));
    QVERIFY(QDir().mkpath(root + "/closed"));
    QVERIFY(QDir().mkpath(root + "/given/.cache/tesksm"));
    QVERIFY(QFile::setPermissions(root, readable | QFile::WriteOwner));
    QVERIFY(QFile::setPermissions(root + "/home", everyone));
    QVERIFY(QFile::setPermissions(root + "/closed", readable));
    QVERIFY(QFile::setPermissions(root + "/given", everyone));
    QVERIFY(QFile::setPermissions(root + "/given/.cache", everyone));
    QVERIFY(QFile::setPermissions(root + "/given/.cache/tesksm", readable));

    checkAsOrdinaryUser("tmpDirectoryAsUser", root, checkTmpDirectoryAsUser);
    QFile::setPermissions(root + "/closed", everyone);
}

// First the cache base cannot be made in /closed, so the folder goes to the home as tesksm_tmp.
// Then the home itself is /closed with no cache base set, where neither choice can be made, and
// the result is empty. Last, /given/.cache/tesksm exists but cannot be written, so the home is
// used again.
void TstDirPage::checkTmpDirectoryAsUser(const QString &root)
{
    EnvGuard env({"XDG_CACHE_HOME", "HOME"});
    qputenv("HOME", QFile::encodeName(root + "/home"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + "/closed/cache"));
    QCOMPARE(CSetupDirPage::getTmpDirectory(), root + "/home/tesksm_tmp");
    QVERIFY(QFileInfo(root + "/home/tesksm_tmp").isDir());
    QVERIFY(!QFileInfo::exists(root + "/closed/cache"));

    qputenv("HOME", QFile::encodeName(root + "/closed"));
    qunsetenv("XDG_CACHE_HOME");
    QCOMPARE(CSetupDirPage::getTmpDirectory(), QString());

    // A folder that is there already, made by another account, which this
    // one may not write: passed over like one that cannot be made.
    qputenv("HOME", QFile::encodeName(root + "/given"));
    QCOMPARE(CSetupDirPage::getTmpDirectory(), root + "/given/tesksm_tmp");
}

// Whichever temporary folder an ordinary account gets, two wizards of it
// never share it: a writable folder in a cache base the account may not
// write (the lock then lies inside it), and the folder beside the program
// where none of the account's own can be made, for a home and cache base
// it may not write and for a home whose name is not UTF-8.
void TstDirPage::tmpDirectoryHeldAsUser()
{
    const QString given = qEnvironmentVariable("TST_DIRPAGE_ROOT");
    if (!given.isEmpty()) {
        checkTmpDirectoryHeldAsUser(given);
        return;
    }
    QTemporaryDir tmp("/tmp/tesk_dirpage-XXXXXX");
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const auto readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
    const auto everyone = readable | QFile::WriteOwner | QFile::WriteOther;
    for (const char *dir : {"/closedcache/.cache/tesksm", "/closedhome/.cache", "/bin"})
        QVERIFY(QDir().mkpath(root + dir));
    // The empty string stands for root itself. Closing it keeps the account from making the home
    // named in the third case, which does not exist. This comes after mkpath(), as nothing can be
    // added by an ordinary owner afterwards.
    for (const char *dir : {"", "/closedcache", "/closedcache/.cache", "/closedhome", "/closedhome/.cache"})
        QVERIFY(QFile::setPermissions(root + dir, readable));
    for (const char *dir : {"/closedcache/.cache/tesksm", "/bin"})
        QVERIFY(QFile::setPermissions(root + dir, everyone));

    checkAsOrdinaryUser("tmpDirectoryHeldAsUser", root, checkTmpDirectoryHeldAsUser);
    for (const char *dir : {"", "/closedcache", "/closedcache/.cache", "/closedhome", "/closedhome/.cache"})
        QFile::setPermissions(root + dir, everyone);
}

void TstDirPage::checkTmpDirectoryHeldAsUser(const QString &root)
{
    // Taken from the running program, so in the copy it lies in the /bin folder of the tree, which
    // is opened to everyone for this purpose.
    const QString beside = QCoreApplication::applicationDirPath() + "/tmp";
    const struct {
        const char *name;
        // Bytes and not a QString, because the name with \xff is not valid UTF-8 and would not
        // survive the conversion unchanged.
        QByteArray home;
        QString folder;
        // The lock normally lies beside the folder under its name plus ".lock". In the first case
        // the folder around it cannot be written, so the lock moves inside as setup.lock.
        QString lockFile;
    } cases[] = {
        {"cache base read-only", QFile::encodeName(root) + "/closedcache", root + "/closedcache/.cache/tesksm",
         root + "/closedcache/.cache/tesksm/setup.lock"},
        {"home and cache base read-only", QFile::encodeName(root) + "/closedhome", beside, beside + ".lock"},
        {"home's name not UTF-8", QFile::encodeName(root) + "/home\xff", beside, beside + ".lock"},
    };
    EnvGuard env({"XDG_CACHE_HOME", "HOME"});
    qunsetenv("XDG_CACHE_HOME");
    // A umask that lets the group write: the lock is the account's alone
    // all the same.
    const mode_t savedMask = ::umask(002);
    int mode = MODE_SETUP;
    for (const auto &c : cases) {
        qputenv("HOME", c.home);
        auto first = std::make_unique<CSetupDirPage>(&mode, nullptr);
        QString refusal;
        QVERIFY2(first->holdTmpDirectory(refusal), qPrintable(QString(c.name) + ": " + refusal));
        QCOMPARE(first->tmpDirectory(), c.folder);
        QVERIFY2(QFileInfo(c.lockFile).isFile(), c.name);
        // Under a umask of 002 a file asked for with 0666 would come out as 0664. Exactly 0600 is
        // expected, so neither the group nor others get at the lock.
        QCOMPARE(modeOf(c.lockFile), 0600);
        QVERIFY(QFileInfo(c.folder).isWritable());

        // Lives to the end of the loop's body and gives up its hold there. The last two cases
        // share one folder, so the third could not take it if the second page of the case before
        // were still alive.
        CSetupDirPage second(&mode, nullptr);
        QVERIFY2(!second.holdTmpDirectory(refusal), c.name);
        QCOMPARE(refusal, "Another Setup uses the temporary folder " + c.folder
                              + QString(" (process %1). ").arg(QCoreApplication::applicationPid())
                              + "Finish or cancel that Setup, then try again.");
        first.reset();
        QVERIFY2(second.holdTmpDirectory(refusal), qPrintable(QString(c.name) + ": " + refusal));
        QCOMPARE(second.tmpDirectory(), c.folder);
    }
    ::umask(savedMask);
}

void TstDirPage::tmpDirectoryClosedToGroup_data()
{
    QTest::addColumn<bool>("leftBefore");
    QTest::newRow("made by this run") << false;
    QTest::newRow("left open by an earlier run") << true;
}

// A cache base in a group's scratch folder (set-group-id, sticky, the group
// may write) under a umask of 002: the temporary folder, its lock and what
// an earlier run left in it are closed to the group and to others. The
// installer that lies there is run as root.
void TstDirPage::tmpDirectoryClosedToGroup()
{
    QFETCH(bool, leftBefore);
    QTemporaryDir tmp;
    const QString scratch = tmp.filePath("scratch");
    QVERIFY(QDir().mkpath(scratch));
    // 03775 is 02000 for set-group-id, 01000 for sticky and 0775. QFile::setPermissions() has no
    // flags for the first two, hence chmod(), which is also not subject to the umask.
    QCOMPARE(::chmod(QFile::encodeName(scratch).constData(), 03775), 0);
    const QString folder = scratch + "/tesksm";
    const mode_t savedMask = ::umask(002);
    // Lays out what an earlier run may have left: the folder open to everyone, a file in it that
    // everyone may write, and a lock the group may write. The modes are set with chmod() after
    // creation, because the umask of 002 would otherwise take bits away.
    if (leftBefore) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 02777), 0);
        QVERIFY(writeFile(folder + "/sm_parameters.sh", "x"));
        QCOMPARE(::chmod(QFile::encodeName(folder + "/sm_parameters.sh").constData(), 0666), 0);
        QVERIFY(writeFile(scratch + "/tesksm.lock", ""));
        QCOMPARE(::chmod(QFile::encodeName(scratch + "/tesksm.lock").constData(), 0660), 0);
    }
    EnvGuard env({"XDG_CACHE_HOME"});
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch));
    int mode = MODE_SETUP;
    CSetupDirPage page(&mode, nullptr);
    QString refusal;
    const bool held = page.holdTmpDirectory(refusal);
    ::umask(savedMask);
    // The umask is already back at its old value here, as a failing check leaves the function at
    // once and would carry 002 into the tests that follow.
    QVERIFY2(held, qPrintable(refusal));
    QCOMPARE(page.tmpDirectory(), folder);
    // The mask drops the special bits, since a folder made inside a set-group-id folder can
    // inherit that bit: 02755 & 0777 is 0755. Group and others may still read and enter, but not
    // write.
    QCOMPARE(modeOf(folder) & 0777, 0755);
    QCOMPARE(modeOf(scratch + "/tesksm.lock"), 0600);
    // The leftover file goes from 0666 to 0644: writing is taken from the group and others,
    // reading stays. The lock above, 0660 before, is cut down to 0600 in both rows.
    if (leftBefore)
        QCOMPARE(modeOf(folder + "/sm_parameters.sh"), 0644);
}

// Makes a main() with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in a .cpp file, so its generated code has to be included below, after the class.
QTEST_MAIN(TstDirPage)
#include "tst_dirpage.moc"
