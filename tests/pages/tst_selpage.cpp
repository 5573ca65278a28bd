/*
 * Tests the page on which a user picks the components to install or remove. A Page object builds
 * the real page in a plain widget, feeds it a task written as XML and turns its rows into short
 * strings that the tests compare. The usual order is read, then setInstMode with an empty path for
 * a fresh installation or with the core directory of an existing one, then clicks. Clicks change
 * the check state of the tree items, so the page's own handlers apply the rules between components
 * and update the action column, the summary and the Next button.
 */
#include "qtx_messagehandler.h"
#include "setup_selpage.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QDomDocument>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace {

// This column carries the check box, the name and, under Qt::UserRole, the index of the component.
const int Component = CSetupSelPage::COL_COMPONENT;

// An item element; extra holds further children.
QString item(const QString &ref, const QString &select, const QString &extra = QString(), int size = 1)
{
    // The ref is also the subdir, so a folder of that name below the destination stands for an
    // installed component. Sizes count in KB: 1 is shown as "1.0 KB". The extra text goes in last,
    // so a percent marker inside it would not be replaced.
    return QString("<item select=\"%1\"><name>Name %2</name><ref>%2</ref><desc>About {i}%2{/i}</desc>"
                   "<size>%3</size><subdir>%2</subdir>%4</item>")
        .arg(select, ref)
        .arg(size)
        .arg(extra);
}

// Makes the enclosing item need ref: with names("b") inside item a, checking a also checks b, and
// unchecking b also unchecks a.
QString names(const QString &ref)
{
    return "<check_component>" + ref + "</check_component>";
}

// Page under test with everything it needs around it. mode stands before page because members are
// built in order of declaration and the page's constructor is given the address of mode.
struct Page
{
    int mode = MODE_SETUP;
    QWidget stack;
    CSetupSelPage page;
    QDomDocument doc;

    Page() : page(&mode, nullptr)
    {
        QFrame *frame = page.makePageFrame(&stack);
        auto *layout = new QVBoxLayout(&stack);
        layout->addWidget(frame);
        page.setupPage();
    }
    // Can be called again on the same object, which replaces the rows. listing is the text of
    // available packages that the name patterns of the items are matched against.
    void read(const QString &items, const QString &listing = QString())
    {
        doc.setContent("<page template=\"composition\"><title>Choose {b}parts{/b}</title>"
                       "<next>1</next><back>1</back>"
                       + items + "</page>");
        page.readSetupTask2(doc.documentElement(), listing);
    }
    // Returns the first match when several components share a ref, and nullptr for an unknown one.
    // The callers use the result unchecked, so they must pass a ref that was read.
    CCompData *comp(const QString &ref)
    {
        for (CCompData *c : page.components)
            if (c->ref == ref)
                return c;
        return nullptr;
    }
    // As a click on the row's box does it.
    void click(const QString &ref, bool on)
    {
        // Changing the state makes the tree report a changed item, which sets the page's rules
        // going. Setting the state a box already has reports nothing and runs no rule.
        comp(ref)->selItem->setCheckState(Component, on ? Qt::Checked : Qt::Unchecked);
    }
    // "ref:select:box" of every component; box is "x" when checked.
    QString state()
    {
        QStringList parts;
        // The number is 0 for not selected, 1 for selected and 2 for selected by "must". It is
        // printed beside the box so that a case fails when the two disagree: "c:2:x" is a checked
        // "must" component.
        for (const CCompData *c : page.components)
            parts << QString("%1:%2:%3")
                         .arg(c->ref)
                         .arg(c->select)
                         .arg(c->selItem->checkState(Component) == Qt::Checked ? "x" : "-");
        return parts.join(' ');
    }
    QString actions()
    {
        QStringList parts;
        for (const CCompData *c : page.components)
            parts << c->ref + "=" + c->selItem->text(CSetupSelPage::COL_ACTION);
        return parts.join(' ');
    }
    QString summary() { return page.summaryLabel->text(); }
    bool nextEnabled() { return page.showNextButton() == BTN_ENABLED; }
};

} // namespace

class TstSelPage : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function and each data row. The observer set in analyseSelections
    // refers to local variables of that function, so it has to be gone before another test can
    // open a message box.
    void cleanup()
    {
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void widgets();
    void rows();
    void selectionRules_data();
    void selectionRules();
    void freshSummary();
    void existingInstallation();
    void existingSummaryAndNext();
    void setInstModeAgain();
    void description();
    void analyseSelections_data();
    void analyseSelections();
    void downloadCountAndDependencies();
};

void TstSelPage::widgets()
{
    Page p;
    QCOMPARE(p.page.pageID(), int(PAGE_COMPOSITION));
    QTreeWidget *tree = p.page.compTree;
    QVERIFY(tree && p.page.titleLabel && p.page.descLabel && p.page.summaryLabel);
    QCOMPARE(p.page.descLabel->text(), QString(" "));
    QCOMPARE(p.page.summaryLabel->text(), QString(" "));
    QVERIFY(p.page.titleLabel->wordWrap() && p.page.descLabel->wordWrap());
    QVERIFY(p.page.descLabel->openExternalLinks());
    // Stays empty until setInstMode picks one of the two descTexts: the first for a fresh
    // installation, the second for an existing one.
    QCOMPARE(p.page.defaultDesc, QString());
    const QString fresh = "Select components you want to install.\n\nHover the mouse over a component to see details.";
    QCOMPARE(p.page.descTexts,
             QStringList({ fresh, fresh + "\n\nComponents that have been already installed are shown "
                                          "selected but will not be reinstalled." }));

    QCOMPARE(tree->columnCount(), 5);
    QStringList headers;
    for (int i = 0; i < 5; ++i)
        headers << tree->headerItem()->text(i);
    QCOMPARE(headers, QStringList({ "Now", "Action", "None", "Component", "Full size" }));
    QHeaderView *header = tree->header();
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Fixed);
    QCOMPARE(header->sectionSize(0), 0);
    QCOMPARE(header->sectionResizeMode(1), QHeaderView::Fixed);
    // The width depends on the font, so the check asks for room for "Remove" instead of a fixed
    // number.
    QVERIFY(header->sectionSize(1) >= tree->fontMetrics().horizontalAdvance("Remove"));
    QCOMPARE(header->sectionResizeMode(2), QHeaderView::ResizeToContents);
    QCOMPARE(header->sectionResizeMode(3), QHeaderView::Stretch);
    QCOMPARE(header->sectionResizeMode(4), QHeaderView::ResizeToContents);
    QVERIFY(!header->stretchLastSection());
    QCOMPARE(tree->indentation(), 0);
    QCOMPARE(tree->selectionMode(), QAbstractItemView::NoSelection);
    QVERIFY(tree->viewport()->hasMouseTracking());
    // Hiding columns is the work of setInstMode, which has not been called yet.
    for (int i = 0; i < 5; ++i)
        QVERIFY(!tree->isColumnHidden(i));

    auto *grid = p.page.pageFrame->findChild<QGridLayout *>();
    QVERIFY(grid);
    QCOMPARE(grid->itemAtPosition(0, 0)->widget(), tree);
    QCOMPARE(grid->itemAtPosition(0, 1)->widget(), p.page.descLabel);
    QCOMPARE(grid->itemAtPosition(1, 1)->widget(), p.page.summaryLabel);
    QCOMPARE(grid->columnStretch(0), grid->columnStretch(1));
}

void TstSelPage::rows()
{
    Page p;
    // Watches from before the read: reading a task sets buttonFlags but must not announce a
    // change.
    QSignalSpy spy(&p.page, &CSetupPage::buttonsChanged);
    p.read(item("a", "yes", QString(), 1500) + item("b", "no") + item("c", "must"));
    QCOMPARE(p.page.titleLabel->text(), QString("Choose <b>parts</b>"));
    QCOMPARE(p.page.buttonFlags, int(BTN_NEXT_SHOWN | BTN_BACK_SHOWN));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(p.page.compTree->topLevelItemCount(), 3);
    // Shows how the select attribute is read: "yes" becomes 1, "no" 0 and "must" 2.
    QCOMPARE(p.state(), QString("a:1:x b:0:- c:2:x"));
    // No rules ran while the rows were made.
    QCOMPARE(p.actions(), QString("a= b= c="));
    QCOMPARE(p.summary(), QString(" "));

    QTreeWidgetItem *row = p.page.compTree->topLevelItem(0);
    QCOMPARE(p.comp("a")->selItem, row);
    QCOMPARE(row->text(Component), QString("Name a"));
    // The index leads from a row back to its component, so it has to match the order in the
    // components list.
    QCOMPARE(row->data(Component, Qt::UserRole).toInt(), 0);
    QCOMPARE(p.page.compTree->topLevelItem(2)->data(Component, Qt::UserRole).toInt(), 2);
    // 1500 KB gives 1.5 MB, so the units step by 1000, not 1024.
    QCOMPARE(row->text(CSetupSelPage::COL_SIZE), QString("1.5 MB"));
    QCOMPARE(row->textAlignment(CSetupSelPage::COL_SIZE), int(Qt::AlignRight | Qt::AlignVCenter));

    // Reading again replaces rows and components and wires the tree once.
    p.read(item("x", "no"));
    QCOMPARE(p.page.compTree->topLevelItemCount(), 1);
    QCOMPARE(p.page.components.size(), 1);
    p.click("x", true);
    // The line about uninstalling is present because setInstMode has not run; a fresh installation
    // leaves it out.
    QCOMPARE(p.summary(), QString("To install: 1 component(s), 1.0 KB\nTo uninstall: 0 component(s)"));
}

void TstSelPage::selectionRules_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<QStringList>("steps"); // "+ref" checks, "-ref" unchecks, "fresh" setInstMode("")
    QTest::addColumn<QString>("state");

    // a needs b and b needs c, so the cases can follow a change through more than one step.
    const QString chain = item("a", "no", names("b")) + item("b", "no", names("c")) + item("c", "no");
    QTest::newRow("checking spreads along a chain") << chain << QStringList{ "+a" } << "a:1:x b:1:x c:1:x";
    QTest::newRow("checking the end of a chain stays there") << chain << QStringList{ "+c" }
                                                            << "a:0:- b:0:- c:1:x";
    // "+a" checks all three. "-c" then takes away what b needs, so b goes, and with b what a
    // needs.
    QTest::newRow("unchecking spreads to what needs it")
        << chain << QStringList{ "+a", "-c" } << "a:0:- b:0:- c:0:-";
    // Components checked on behalf of a stay checked when a goes; b and c can stand without it.
    QTest::newRow("unchecking the start of a chain stays there")
        << chain << QStringList{ "+a", "-a" } << "a:0:- b:1:x c:1:x";

    // Each of the two needs the other, so spreading has to end at a component that already has the
    // wanted state or it would run in circles.
    const QString cycle = item("a", "no", names("b")) + item("b", "no", names("a"));
    QTest::newRow("cycle checked") << cycle << QStringList{ "+a" } << "a:1:x b:1:x";
    QTest::newRow("cycle unchecked") << cycle << QStringList{ "+b", "-a" } << "a:0:- b:0:-";
    const QString ring = item("a", "no", names("b")) + item("b", "no", names("c")) + item("c", "no", names("a"));
    QTest::newRow("ring of three") << ring << QStringList{ "+b" } << "a:1:x b:1:x c:1:x";

    const QString must = item("m", "must") + item("o", "no");
    QTest::newRow("must stays checked") << must << QStringList{ "-m" } << "m:2:x o:0:-";
    // The box is checked again after each attempt, so the second "-m" is a real change and tests
    // the rule anew.
    QTest::newRow("must stays checked every time") << must << QStringList{ "-m", "-m", "+o", "-m" }
                                                   << "m:2:x o:1:x";
    QTest::newRow("must after a fresh installation") << must << QStringList{ "fresh", "-m", "-m" }
                                                     << "m:2:x o:0:-";
    // Checking a reaches m, which must keep its 2; a plain 1 there would turn it into an ordinary
    // component.
    QTest::newRow("must keeps 2 when checked through a chain")
        << item("a", "no", names("m")) + item("m", "must") << QStringList{ "+a" } << "a:1:x m:2:x";
    // "must" holds against unchecking the component itself, but not against losing something it
    // needs: without x, m drops to 0.
    QTest::newRow("must that needs an unchecked component goes")
        << item("m", "must", names("x")) + item("x", "yes") << QStringList{ "-x" } << "m:0:- x:0:-";
    QTest::newRow("one entry checks every component of that ref")
        << item("a", "no", names("d")) + item("d", "no") + item("d", "no") << QStringList{ "+a" }
        << "a:1:x d:1:x d:1:x";
    // "b " and " c" match neither ref, so checking a leaves both alone.
    QTest::newRow("entries are not trimmed")
        << item("a", "no", names("b ") + names(" c")) + item("b", "no") + item("c", "no")
        << QStringList{ "+a" } << "a:1:x b:0:- c:0:-";
    QTest::newRow("unchecking a trimmed ref spares a blank entry")
        << item("a", "yes", names("b ")) + item("b", "yes") << QStringList{ "-b" } << "a:1:x b:0:-";
    QTest::newRow("fresh installation restores the task's choice")
        << item("a", "yes") + item("b", "no") << QStringList{ "-a", "+b", "fresh" } << "a:1:x b:0:-";
}

void TstSelPage::selectionRules()
{
    QFETCH(QString, items);
    QFETCH(QStringList, steps);
    QFETCH(QString, state);

    Page p;
    p.read(items);
    for (const QString &step : steps) {
        // Tested before the signs, because otherwise "fresh" would be taken as a click on a
        // component "resh", which does not exist.
        if (step == "fresh")
            p.page.setInstMode(QString());
        else
            p.click(step.mid(1), step.startsWith('+'));
    }
    QCOMPARE(p.state(), state);
}

void TstSelPage::freshSummary()
{
    Page p;
    p.read(item("a", "yes", QString(), 1500) + item("b", "no", QString(), 250) + item("c", "must", QString(), 2));
    p.page.setInstMode(QString());
    QTreeWidget *tree = p.page.compTree;
    QVERIFY(tree->isColumnHidden(0) && tree->isColumnHidden(1) && tree->isColumnHidden(2));
    QCOMPARE(p.page.defaultDesc, p.page.descTexts[0]);
    QCOMPARE(p.page.descLabel->text(), p.page.descTexts[0]);
    // a and c count: 1500 + 2 = 1502 KB, shown as 1.5 MB. With b it becomes 1752 KB, rounded to
    // 1.8 MB, and without a 252 KB, shown without a decimal.
    QCOMPARE(p.summary(), QString("To install: 2 component(s), 1.5 MB"));
    QCOMPARE(p.actions(), QString("a=Add b= c=Add"));
    QVERIFY(p.nextEnabled());
    // The comparison is exact: rows can be checked but not selected, edited or dragged.
    for (const CCompData *c : p.page.components)
        QCOMPARE(c->selItem->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);

    p.click("b", true);
    QCOMPARE(p.summary(), QString("To install: 3 component(s), 1.8 MB"));
    p.click("a", false);
    QCOMPARE(p.summary(), QString("To install: 2 component(s), 252 KB"));

    // With nothing to install Next is disabled, and enabled again after.
    Page none;
    none.read(item("a", "no") + item("b", "yes"));
    none.page.setInstMode(QString());
    QVERIFY(none.nextEnabled());
    none.click("b", false);
    QCOMPARE(none.summary(), QString("To install: 0 component(s), 0 B"));
    QCOMPARE(none.page.showNextButton(), int(BTN_DISABLED));
    none.click("a", true);
    QVERIFY(none.nextEnabled());
}

// An installation at <dest>/tesk-9 with component folders below <dest>.
void TstSelPage::existingInstallation()
{
    QTemporaryDir dest;
    QVERIFY(dest.isValid());
    const QDir d(dest.path());
    QVERIFY(d.mkpath("tesk-9/restore"));
    // full has both things it will be asked for, a file in a subfolder and a file at the top.
    // partial gets the folder but not the tool in it, bare is an empty folder, and afile is a file
    // where a folder is expected.
    QVERIFY(d.mkpath("full/bin"));
    QVERIFY(writeFile(d.filePath("full/bin/tool"), "x"));
    QVERIFY(writeFile(d.filePath("full/lib"), "y"));
    QVERIFY(d.mkpath("partial/bin"));
    QVERIFY(d.mkpath("bare"));
    QVERIFY(writeFile(d.filePath("afile"), "z"));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());

    Page p;
    // A component counts as present when its folder exists and every verify path is found there.
    // An empty subdir makes the paths relative to the destination itself, as for top; an absolute
    // subdir or verify path is used as it is, as for abs.
    p.read(item("full", "no", "<verify>bin/tool</verify><verify>lib</verify>")
           + item("partial", "yes", "<verify>bin</verify><verify>bin/tool</verify>")
           + item("bare", "must") + item("gone", "must", "<verify>x</verify>")
           + item("afile", "yes")
           + "<item><name>Top</name><ref>top</ref><subdir/><verify>tesk-9/restore</verify></item>"
           + "<item><name>Abs</name><ref>abs</ref><subdir>" + elsewhere.path() + "</subdir>"
           + "<verify>" + d.filePath("full/lib") + "</verify></item>");
    // The argument is the core directory; the component folders are looked up beside it, in its
    // parent.
    p.page.setInstMode(d.filePath("tesk-9"));

    QTreeWidget *tree = p.page.compTree;
    QVERIFY(tree->isColumnHidden(0) && !tree->isColumnHidden(1) && tree->isColumnHidden(2));
    QCOMPARE(p.page.descLabel->text(), p.page.descTexts[1]);
    QStringList present;
    for (const CCompData *c : p.page.components)
        present << c->ref + (c->present ? "+" : "-");
    QCOMPARE(present, QStringList({ "full+", "partial-", "bare+", "gone-", "afile-", "top+", "abs+" }));
    // A "must" component follows what is installed.
    QCOMPARE(p.state(), QString("full:1:x partial:0:- bare:1:x gone:0:- afile:0:- top:1:x abs:1:x"));
    // The boxes agree with the disk at this point, so no row has anything to do and Next is
    // disabled below.
    QCOMPARE(p.actions(), QString("full= partial= bare= gone= afile= top= abs="));
    QCOMPARE(p.summary(), QString("To install: 0 component(s), 0 B\nTo uninstall: 0 component(s)"));
    QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));

    p.click("full", false);
    p.click("gone", true);
    // An action marks a difference from the disk: full is there but unchecked, gone is missing but
    // checked.
    QCOMPARE(p.actions(), QString("full=Remove partial= bare= gone=Add afile= top= abs="));
    // bare is a "must" component, yet it can be unchecked here, because setInstMode has given it 1
    // in place of 2.
    p.click("bare", false);
    QCOMPARE(p.state(), QString("full:0:- partial:0:- bare:0:- gone:1:x afile:0:- top:1:x abs:1:x"));

    // A core directory given with a trailing slash names the same place.
    p.page.setInstMode(d.filePath("tesk-9") + "/");
    QCOMPARE(p.state(), QString("full:1:x partial:0:- bare:1:x gone:0:- afile:0:- top:1:x abs:1:x"));
}

void TstSelPage::existingSummaryAndNext()
{
    QTemporaryDir dest;
    QVERIFY(dest.isValid());
    QVERIFY(QDir(dest.path()).mkpath("a"));
    QVERIFY(QDir(dest.path()).mkpath("b"));
    Page p;
    p.read(item("a", "no", QString(), 3000) + item("b", "no") + item("c", "no", QString(), 2000));
    // tesk-9 itself is not created in this test: a path that is not empty is enough to select the
    // mode for an existing installation.
    p.page.setInstMode(dest.filePath("tesk-9"));
    QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));
    p.click("a", false);
    p.click("b", false);
    QCOMPARE(p.summary(), QString("To install: 0 component(s), 0 B\nTo uninstall: 2 component(s)"));
    // Removing alone is work enough to enable Next.
    QVERIFY(p.nextEnabled());
    p.click("c", true);
    // The size covers what is added, 2000 KB for c; the 3000 KB of the removed a are not
    // subtracted.
    QCOMPARE(p.summary(), QString("To install: 1 component(s), 2.0 MB\nTo uninstall: 2 component(s)"));
    // Puts every box back to what is on the disk, which leaves nothing to do although there were
    // clicks in between.
    p.click("a", true);
    p.click("b", true);
    p.click("c", false);
    QCOMPARE(p.page.showNextButton(), int(BTN_DISABLED));
}

// Each run starts from scratch: choices made on the page are lost.
void TstSelPage::setInstModeAgain()
{
    QTemporaryDir dest;
    QVERIFY(dest.isValid());
    QVERIFY(QDir(dest.path()).mkpath("a"));
    Page p;
    p.read(item("a", "no") + item("b", "yes"));
    p.page.setInstMode(dest.filePath("tesk-9"));
    // What is on the disk overrides the task in both directions: a was "no" and becomes checked, b
    // was "yes" and becomes unchecked.
    QCOMPARE(p.state(), QString("a:1:x b:0:-"));
    QVERIFY(p.comp("a")->present);
    p.page.setInstMode(QString());
    QCOMPARE(p.state(), QString("a:0:- b:1:x"));
    // The result of the earlier look at the disk must be cleared, or a would still be treated as
    // installed in a fresh installation.
    QVERIFY(!p.comp("a")->present);
    QCOMPARE(p.summary(), QString("To install: 1 component(s), 1.0 KB"));
    QVERIFY(p.page.compTree->isColumnHidden(1));
    p.page.setInstMode(dest.filePath("tesk-9"));
    QVERIFY(!p.page.compTree->isColumnHidden(1));
    QCOMPARE(p.summary(), QString("To install: 0 component(s), 0 B\nTo uninstall: 0 component(s)"));
}

void TstSelPage::description()
{
    Page p;
    p.read(item("a", "no") + item("b", "no"));
    p.stack.resize(600, 400);
    p.stack.show();
    // The row rectangles used below need a tree that has been laid out, which happens once the
    // window is shown.
    QVERIFY(QTest::qWaitForWindowExposed(&p.stack));
    ComponentListWidget *tree = p.page.compTree;
    QCOMPARE(tree->hoverItem, nullptr);

    // Sends the event straight to the viewport, where the tree receives its mouse events; the real
    // pointer stays where it is, so the test does not depend on its place.
    auto moveTo = [tree](QPoint pos) {
        QMouseEvent move(QEvent::MouseMove, pos, tree->viewport()->mapToGlobal(pos), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &move);
    };
    QTreeWidgetItem *rowB = p.comp("b")->selItem;
    moveTo(tree->visualItemRect(rowB).center());
    QCOMPARE(tree->hoverItem, rowB);
    QCOMPARE(p.page.descLabel->text(), QString("About <i>b</i>"));
    moveTo(tree->visualItemRect(p.comp("a")->selItem).center());
    QCOMPARE(p.page.descLabel->text(), QString("About <i>a</i>"));

    // Below the rows: the default description, empty before setInstMode.
    moveTo(QPoint(5, tree->viewport()->height() - 2));
    QCOMPARE(tree->hoverItem, nullptr);
    QCOMPARE(p.page.descLabel->text(), QString());
    p.page.setInstMode(QString());
    moveTo(tree->visualItemRect(rowB).center());
    moveTo(QPoint(5, tree->viewport()->height() - 2));
    QCOMPARE(p.page.descLabel->text(), p.page.descTexts[0]);

    // A row without a valid index is described as such and changes nothing.
    rowB->setData(Component, Qt::UserRole, 7);
    p.page.currentItemHasChanged(rowB, nullptr);
    QCOMPARE(p.page.descLabel->text(), QString("Wrong index!"));
    // The box itself changes, but without a valid index no component can be found for it, so
    // select stays as it was.
    rowB->setCheckState(Component, Qt::Checked);
    QCOMPARE(p.comp("b")->select, 0);

    // Reading the task again forgets the row under the mouse with the rows.
    moveTo(tree->visualItemRect(p.comp("a")->selItem).center());
    QVERIFY(tree->hoverItem);
    p.read(item("z", "no"));
    QCOMPARE(tree->hoverItem, nullptr);
    moveTo(tree->visualItemRect(p.comp("z")->selItem).center());
    QCOMPARE(p.page.descLabel->text(), QString("About <i>z</i>"));
}

void TstSelPage::analyseSelections_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message"); // the failing component's name, empty for none
    QTest::addColumn<QString>("mainPackages"); // namePattern of each component's mainPackage

    const QString one = "<name_pattern>one</name_pattern>";
    const QString two = "<name_pattern>two</name_pattern>";
    // Each pattern matches one line of the listing given in the test: "one" finds one.1 and "two"
    // finds two.1.
    QTest::newRow("one package each") << item("a", "yes", one) + item("b", "must", two) << 0 << ""
                                      << "one two";
    QTest::newRow("unselected without package") << item("a", "yes", one) + item("b", "no") << 0 << ""
                                                << "one -";
    // The analysis stops at the first failing component, so c keeps no main package although it
    // has exactly one to pick.
    QTest::newRow("selected without package") << item("a", "yes", one) + item("b", "yes") + item("c", "yes", two)
                                              << -1 << "Name b" << "one - -";
    // Two packages for one component are an error as well. The "one" of a is the value set before
    // the call, left untouched, and b is not reached.
    QTest::newRow("two packages") << item("a", "yes", two + one) + item("b", "yes", one) << -1 << "Name a"
                                  << "one -";
}

void TstSelPage::analyseSelections()
{
    QFETCH(QString, items);
    QFETCH(int, result);
    QFETCH(QString, message);
    QFETCH(QString, mainPackages);

    QStringList boxes;
    // Called for each message box with its id and widget. A failing check in here leaves just the
    // lambda, so the box would then be missing from boxes and the comparison below would fail too.
    qtx::MessageHandler::instance().setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        QVERIFY(box);
        if (id == "Setup Error")
            QCOMPARE(box->icon(), QMessageBox::Critical);
        boxes << id + ": " + box->informativeText();
    });
    // Without an answer set in advance the box would wait for a user and the test would hang.
    qtx::MessageHandler::instance().setAutomaticAnswer("Setup Error", QMessageBox::Ok);
    Page p;
    p.read(items, "M 10 one.1\nN 20 two.1");
    QCOMPARE(boxes, QStringList());
    // The packages were read in order; analysing picks the only one.
    for (CCompData *c : p.page.components)
        c->mainPackage = c->packageList.value(1, nullptr);

    QCOMPARE(p.page.analyseSelections(), result);
    QStringList expected;
    if (!message.isEmpty())
        expected << "Setup Error: No download packages are found for '" + message + "' (setup misconfiguration).";
    QCOMPARE(boxes, expected);
    QStringList patterns;
    for (const CCompData *c : p.page.components)
        patterns << (c->mainPackage ? c->mainPackage->namePattern : "-");
    QCOMPARE(patterns.join(' '), mainPackages);
}

void TstSelPage::downloadCountAndDependencies()
{
    QTemporaryDir dest;
    QVERIFY(dest.isValid());
    QVERIFY(QDir(dest.path()).mkpath("a"));
    const QString perl = "<check_dependency>perl</check_dependency>";
    Page p;
    p.read(item("a", "yes", perl + "<check_dependency>tar</check_dependency>") + item("b", "yes", perl)
           + item("c", "no", "<check_dependency>make</check_dependency>"));
    QCOMPARE(p.page.downloadCount(), 2);
    // The list follows the order of the components and keeps duplicates: perl appears once for a
    // and once for b.
    QCOMPARE(p.page.getDependencies(), QStringList({ "perl", "tar", "perl" }));

    // Installed and selected components still need their programs but are
    // not fetched again.
    p.page.setInstMode(dest.filePath("tesk-9"));
    QCOMPARE(p.state(), QString("a:1:x b:0:- c:0:-"));
    // a is selected but already on the disk, and b has lost its selection because its folder is
    // missing, so nothing is left to fetch.
    QCOMPARE(p.page.downloadCount(), 0);
    QCOMPARE(p.page.getDependencies(), QStringList({ "perl", "tar" }));
    p.click("c", true);
    // c is selected and not installed, so it is the one download; its program joins the list
    // behind those of a.
    QCOMPARE(p.page.downloadCount(), 1);
    QCOMPARE(p.page.getDependencies(), QStringList({ "perl", "tar", "make" }));
    QCOMPARE(p.page.getComponents(), p.page.components);
}

// The page consists of widgets, so this needs the main function that creates a QApplication.
QTEST_MAIN(TstSelPage)
#include "tst_selpage.moc"
