/*
 * Checks the application object, the tree, the line edit and the drag spot, mostly through public
 * calls and simulated input. Trees are filled item by item and their clipboard text is compared
 * literally; the drag tests press the mouse and then inspect the QDrag left behind as a child of
 * the widget. The clipboard is shared and set to a known text before each test. Tests that send
 * keys or mouse events first show the widget and wait for its window.
 */
#include "qtx_application.h"
#include "qtx_dragspot.h"
#include "qtx_lineedit.h"
#include "qtx_tree.h"

#include <QClipboard>
#include <QDrag>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QtTest>

using qtx::Tree;

namespace {

// A widget for a cell of a grid item: a grid of labels, texts[row][column];
// an empty text leaves that grid cell without a label.
QWidget *labelGrid(const QList<QStringList> &texts)
{
    // Has no parent at first; setItemWidget() passes it to the tree, which then owns it. The
    // labels become its children through the layout.
    auto *widget = new QWidget;
    auto *grid = new QGridLayout(widget);
    for (int r = 0; r < texts.size(); ++r)
        for (int c = 0; c < texts[r].size(); ++c)
            if (!texts[r][c].isEmpty())
                grid->addWidget(new QLabel(texts[r][c]), r, c);
    return widget;
}

// Gives the drag the widget has started, or null if there was none. It has to be called right
// after the mouse press, before the event loop gets to run deferred deletes.
QDrag *startedDrag(QWidget *source)
{
    // The drag ends at once on a platform without drag and drop; the object
    // lives until the next deferred delete.
    return source->findChild<QDrag *>();
}

} // namespace

class TestWidgets : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The marker shows whether a key press left the clipboard alone.
        QApplication::clipboard()->setText("untouched");
    }

    void applicationObject()
    {
        // The cast succeeds only if the running application is the qtx one made in main().
        auto *app = qobject_cast<qtx::Application *>(QCoreApplication::instance());
        QVERIFY(app);
        QVERIFY(app->metaObject()->indexOfSignal("openFile(QString)") >= 0);
        // Connects by the signal's text signature, so a changed parameter type would be noticed at
        // run time and not by the compiler.
        QSignalSpy spy(app, SIGNAL(openFile(QString)));
        QVERIFY(spy.isValid());
        emit app->openFile("/data/a.tsk");
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("/data/a.tsk"));
    }

    // --- Tree ---

    void treeStyle_data()
    {
        // The expected sizes fit 4 + 2 * size / 3 in whole numbers: 9 gives 10, 12 stays 12, 20
        // gives 4 + 13 = 17 and 1 gives 4 + 0 = 4. For zero and below there is no style sheet.
        QTest::addColumn<int>("fontSize");
        QTest::addColumn<QString>("style");
        QTest::newRow("9") << 9 << "font-size: 10pt;";
        QTest::newRow("12") << 12 << "font-size: 12pt;";
        QTest::newRow("20") << 20 << "font-size: 17pt;";
        QTest::newRow("1") << 1 << "font-size: 4pt;";
        QTest::newRow("0") << 0 << "";
        QTest::newRow("negative") << -3 << "";
    }
    void treeStyle()
    {
        QFETCH(int, fontSize);
        QFETCH(QString, style);
        Tree tree(nullptr, fontSize);
        QCOMPARE(tree.styleSheet(), style);
        QCOMPARE(tree.selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(tree.selectionBehavior(), QAbstractItemView::SelectRows);
    }

    void treeClipboardText()
    {
        Tree tree(nullptr, 0);
        tree.setColumnCount(2);
        QTreeWidgetItem *first = tree.addTreeItem("alpha", "1");
        QTreeWidgetItem *second = tree.addTreeItem("beta", "2");
        // With a parent item and one text only column 0 is filled, so column 1 is set separately.
        QTreeWidgetItem *child = tree.addTreeItem(second, "gamma");
        child->setText(1, "3");
        QTreeWidgetItem *unselected = tree.addTreeItem(second, "delta");
        QTreeWidgetItem *grandchild = tree.addTreeItem(unselected, "epsilon");
        grandchild->setText(1, "5");
        tree.addTreeItem("zeta", "6");
        tree.expandAll();

        QVERIFY(!tree.hasSelection());
        QCOMPARE(tree.clipboardText(), QString());

        for (QTreeWidgetItem *item : { first, second, child, grandchild })
            item->setSelected(true);
        QVERIFY(tree.hasSelection());
        // Three blanks indent each level. The unselected "delta" gives no line, yet its child
        // "epsilon" keeps the six blanks of depth two and does not move up under "gamma".
        QCOMPARE(tree.clipboardText(),
                 QString("alpha \t1\n"
                         "beta \t2\n"
                         "   gamma \t3\n"
                         "      epsilon \t5\n"));

        // A selected child of an unselected parent keeps its own depth.
        tree.clearSelection();
        grandchild->setSelected(true);
        QCOMPARE(tree.clipboardText(), QString("      epsilon \t5\n"));
    }

    void treeGridItems()
    {
        Tree tree(nullptr, 0);
        tree.setColumnCount(3);
        QTreeWidgetItem *top = tree.addTreeItem("top", "x");
        // The type above UserType is what marks a grid item; the same kind of widget on an
        // ordinary item has no effect on the text.
        auto *grid = new QTreeWidgetItem(top, QTreeWidgetItem::UserType + 1);
        grid->setText(0, "grid");
        grid->setText(1, "hidden by the labels");
        grid->setText(2, "end");
        tree.expandAll();
        // Odd grid columns (spacers between label columns) are passed over;
        // the grid's missing cell (row 2, column 2) gives nothing.
        tree.setItemWidget(grid, 1,
                           labelGrid({ { "k1", "skip", "v1" }, { "k2", "skip", "v2" }, { "k3", "skip" } }));
        // An item of the ordinary type shows its text even with a widget.
        QTreeWidgetItem *plain = tree.addTreeItem(top, "plain");
        plain->setText(1, "own text");
        // Neither of these labels may show up in the text below, where this item gives one line
        // with its own text.
        tree.setItemWidget(plain, 1, labelGrid({ { "not", "", "used" } }));

        grid->setSelected(true);
        plain->setSelected(true);
        // The grid's three rows become three lines. The item's own texts, "grid" and "end", stand
        // on the first only; the others start with the three blanks of the indent, an empty text
        // and the usual blank and tab. Labels come from grid columns 0 and 2, so "skip" is left
        // out, and the third line has an empty place where v3 would be.
        QCOMPARE(tree.clipboardText(),
                 QString("   grid \tk1 \tv1 \tend\n"
                         "    \tk2 \tv2 \t\n"
                         "    \tk3 \t \t\n"
                         "   plain \town text\n"));
    }

    void treeCopyKey()
    {
        Tree tree(nullptr, 0);
        tree.setColumnCount(2);
        QTreeWidgetItem *a = tree.addTreeItem("a", "1");
        tree.addTreeItem("b", "2");
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        tree.setFocus();

        // Makes "a" the current item without selecting it, so that Copy has a current item but no
        // selection.
        tree.setCurrentItem(a, 0, QItemSelectionModel::NoUpdate);
        QVERIFY(!tree.hasSelection());
        QTest::keySequence(&tree, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString("untouched"));

        a->setSelected(true);
        QTest::keySequence(&tree, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString("a \t1\n"));

        // Other keys still reach the tree: Down moves from "a" to "b".
        QTest::keyClick(&tree, Qt::Key_Down);
        QCOMPARE(tree.currentItem()->text(0), QString("b"));
    }

    void treeItems()
    {
        Tree narrow(nullptr, 0);
        QCOMPARE(narrow.columnCount(), 1);
        // A tree has one column by default, and the second text must not make the item wider than
        // the tree.
        QTreeWidgetItem *item = narrow.addTreeItem("only", "dropped");
        QCOMPARE(item->text(0), QString("only"));
        QCOMPARE(item->columnCount(), 1);

        Tree tree(nullptr, 0);
        tree.setColumnCount(2);
        QTreeWidgetItem *pair = tree.addTreeItem("name", "value");
        QCOMPARE(pair->text(1), QString("value"));
        QTreeWidgetItem *number = tree.addTreeItem("count", -42);
        QCOMPARE(number->text(1), QString("-42"));
        // The last argument counts significant digits, not decimals: four of them give 3.142, and
        // three turn 1234567 into 1.23e+06.
        QTreeWidgetItem *real = tree.addTreeItem("pi", 3.14159265, 4);
        QCOMPARE(real->text(1), QString("3.142"));
        QCOMPARE(tree.addTreeItem("big", 1234567.0, 3)->text(1), QString("1.23e+06"));

        // Children are appended, so they keep the order of the calls whichever form adds them.
        QTreeWidgetItem *first = tree.addTreeItem(pair, "first");
        QTreeWidgetItem *last = tree.addTreeItemD(pair, "last", QVariant(7), Qt::UserRole + 3);
        QCOMPARE(pair->childCount(), 2);
        QCOMPARE(pair->child(0), first);
        QCOMPARE(pair->child(1), last);
        QCOMPARE(last->data(0, Qt::UserRole + 3).toInt(), 7);

        // A null parent is allowed and puts the item at the end of the top level.
        QTreeWidgetItem *top = tree.addTreeItem(nullptr, "top");
        QCOMPARE(tree.indexOfTopLevelItem(top), tree.topLevelItemCount() - 1);
        // The value is stored under the given role in column 0, apart from the visible text.
        QTreeWidgetItem *data = tree.addTreeItemD("with data", QVariant("payload"), Qt::UserRole);
        QVERIFY(!data->parent());
        QCOMPARE(tree.topLevelItem(tree.topLevelItemCount() - 1), data);
        QCOMPARE(data->data(0, Qt::UserRole).toString(), QString("payload"));
        QCOMPARE(data->text(0), QString("with data"));
    }

    void treeFullWidth()
    {
        Tree tree(nullptr, 0);
        QVERIFY(tree.metaObject()->indexOfSignal("selection_changed(bool)") >= 0);
        tree.setColumnCount(3);
        tree.addTreeItem("a rather long text in the first column", "b")->setText(2, "c");
        // Reached by name, as a slot.
        QVERIFY(QMetaObject::invokeMethod(&tree, "setFullWidth"));
        // Every column follows its contents, so the long text in the first one has to fit without
        // the tree ever being shown.
        for (int c = 0; c < 3; ++c)
            QCOMPARE(tree.header()->sectionResizeMode(c), QHeaderView::ResizeToContents);
        QVERIFY(tree.columnWidth(0) >= tree.fontMetrics().horizontalAdvance("a rather long text in the first column"));
    }

    // --- LineEdit ---

    void lineEditSizes_data()
    {
        QTest::addColumn<int>("widthChars");
        QTest::newRow("10") << 10;
        QTest::newRow("1") << 1;
        QTest::newRow("33") << 33;
    }
    void lineEditSizes()
    {
        QFETCH(int, widthChars);
        qtx::LineEdit edit("text", widthChars, nullptr);
        QLineEdit plain("text");
        // One and a half average widths per character, in whole numbers with the division last: 33
        // characters at an average of 7 give 3465 / 10 = 346. Dividing earlier would round
        // differently.
        const int width = widthChars * 15 * edit.fontMetrics().averageCharWidth() / 10;
        // Only the width is replaced; both heights are still those of an ordinary QLineEdit.
        QCOMPARE(edit.sizeHint(), QSize(width, plain.sizeHint().height()));
        QCOMPARE(edit.minimumSizeHint(), QSize(width, plain.minimumSizeHint().height()));
        QCOMPARE(edit.maximumSizeHint(), edit.minimumSizeHint());
        // The default policy is fixed in both directions, whereas a plain QLineEdit expands
        // sideways.
        QCOMPARE(edit.sizePolicy(), QSizePolicy());
    }

    void lineEditWidthFromFont()
    {
        // 10 characters at 1.5 average widths each, in whole pixels.
        qtx::LineEdit edit("", 10, nullptr);
        const int average = edit.fontMetrics().averageCharWidth();
        // With an average of 0 the width check would hold for any factor.
        QVERIFY(average > 0);
        QCOMPARE(edit.sizeHint().width(), 150 * average / 10);
    }

    void lineEditOwnHints()
    {
        // A width of 0 characters, like a negative one, means no width of its own: the hints are
        // those of QLineEdit, and the maximum hint is an invalid size.
        qtx::LineEdit edit("text", 0, nullptr);
        QLineEdit plain("text");
        QCOMPARE(edit.sizeHint(), plain.sizeHint());
        QCOMPARE(edit.minimumSizeHint(), plain.minimumSizeHint());
        QCOMPARE(edit.maximumSizeHint(), QSize(-1, -1));
        QVERIFY(!edit.maximumSizeHint().isValid());
        QCOMPARE(qtx::LineEdit("", -2, nullptr).maximumSizeHint(), QSize(-1, -1));
    }

    void lineEditWithoutDrag()
    {
        qtx::LineEdit edit("abcdefghij", 20, nullptr);
        // Without setDrag() the action is 0, and a mouse press then only places the cursor.
        QCOMPARE(int(edit.dropAction), 0);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        edit.setCursorPosition(0);
        // Ten characters in a field made for twenty leave the right end empty, so the click there
        // puts the cursor after the last one, at 10.
        QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(edit.width() - 3, edit.height() / 2));
        QVERIFY(!startedDrag(&edit));
        QCOMPARE(edit.cursorPosition(), 10);
    }

    void lineEditDrag()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString picture = dir.filePath("pic.png");
        // Twice as wide as high, so the scaled picture can be checked for its proportions further
        // down.
        QPixmap source(40, 20);
        source.fill(Qt::red);
        QVERIFY(source.save(picture));

        qtx::LineEdit edit("https://example.org/file.dat", 30, nullptr);
        edit.setDrag(Qt::CopyAction, picture, "drag me");
        QCOMPARE(edit.toolTip(), QString("drag me"));
        // An empty tool tip leaves the earlier one in place.
        edit.setDrag(Qt::CopyAction, picture, QString());
        QCOMPARE(edit.toolTip(), QString("drag me"));
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        edit.setCursorPosition(0);

        // The press alone starts the drag, with no mouse movement needed.
        QTest::mousePress(&edit, Qt::LeftButton, {}, QPoint(edit.width() - 3, edit.height() / 2));
        QDrag *drag = startedDrag(&edit);
        QVERIFY(drag);
        // The text of the field travels as a URL, not as plain text only.
        QCOMPARE(drag->mimeData()->urls(), QList<QUrl> { QUrl("https://example.org/file.dat") });
        QCOMPARE(drag->supportedActions(), Qt::DropActions(Qt::CopyAction));
        // The picture is scaled to twice the height of the field; with its ratio of 2 to 1 it
        // becomes four times that height wide.
        QCOMPARE(drag->pixmap().height(), 2 * edit.height());
        QCOMPARE(drag->pixmap().width(), 4 * edit.height());
        // The press still reaches the line edit.
        QVERIFY(edit.cursorPosition() > 0);
        QTest::mouseRelease(&edit, Qt::LeftButton);
    }

    // --- DragSpot ---

    void dragSpotFromFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString picture = dir.filePath("spot.png");
        QPixmap source(300, 100);
        source.fill(Qt::blue);
        QVERIFY(source.save(picture));

        qtx::DragSpot spot(Qt::LinkAction, picture, "tip", nullptr);
        // A picture from a file is scaled to one and a half text heights, cut to whole pixels. For
        // a text height of 17 that is 51 / 2 = 25, and the 300 by 100 picture becomes 75 by 25.
        const int height = spot.fontMetrics().height() * 3 / 2;
        QCOMPARE(spot.pixmap().height(), height);
        QCOMPARE(spot.pixmap().width(), qRound(300.0 * height / 100));
        QCOMPARE(spot.toolTip(), QString("tip"));
        QVERIFY(spot.acceptDrops());
        QCOMPARE(spot.dropAction, Qt::LinkAction);
        // What is to be dragged is not given to the constructor; the owner fills these members
        // afterwards.
        QVERIFY(spot.urls.isEmpty());
        QVERIFY(spot.payload.isEmpty());
    }

    void dragSpotDrag()
    {
        // A ready pixmap keeps its own size, both on the spot and under the cursor, in contrast to
        // one loaded from a file.
        QPixmap source(33, 17);
        source.fill(Qt::green);
        qtx::DragSpot spot(Qt::MoveAction, source, QString(), nullptr);
        QCOMPARE(spot.pixmap().size(), QSize(33, 17));
        QCOMPARE(spot.toolTip(), QString());

        // Set before the press, because the drag takes its data from these members when it starts.
        // A local file and a web address can go together.
        spot.urls = { QUrl::fromLocalFile("/data/a.txt"), QUrl("http://host/b") };
        spot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&spot));
        QTest::mousePress(&spot, Qt::LeftButton);
        QDrag *drag = startedDrag(&spot);
        QVERIFY(drag);
        QCOMPARE(drag->mimeData()->urls(), spot.urls);
        QCOMPARE(drag->supportedActions(), Qt::DropActions(Qt::MoveAction));
        QCOMPARE(drag->pixmap().size(), QSize(33, 17));
        QTest::mouseRelease(&spot, Qt::LeftButton);
    }
};

// The tests need qtx::Application itself, as applicationObject() checks for it, so main() is
// written out here. The application outlives the test object.
int main(int argc, char **argv)
{
    qtx::Application app(argc, argv);
    TestWidgets test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_widgets.moc"
