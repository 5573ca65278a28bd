/*
 * Checks a table widget from the outside: the text it offers for the clipboard, the keys it
 * handles or passes on, its cells and headers, its sizing, and copying and comparing whole tables.
 * Most tests take a filled table from makeTable(), mark cells with select() and compare the result
 * with literal text, so separators and trailing blanks count. The clipboard is the one state
 * shared between tests, and init() resets it before each of them. The application object is
 * created in main() before the tests run, since no widget can exist without it.
 */
#include "qtx_application.h"
#include "qtx_table.h"

#include <QClipboard>
#include <QHeaderView>
#include <QScrollBar>
#include <QtTest>

using qtx::Table;

namespace {

using Cells = QList<QPoint>; // x = column, y = row; column -1 selects the whole row

// rows x headers.size() cells named by column letter and row number (a0, b0,
// ...); a header "-" leaves that column without a header item.
Table *makeTable(const QStringList &headers, int rows)
{
    // Has no parent, so the caller owns the table; the tests put it into a QScopedPointer.
    auto *table = new Table(nullptr, 0);
    // The dimensions come before the contents, as a QTableWidget holds items only in rows and
    // columns it already has.
    table->setColumnCount(headers.size());
    table->setRowCount(rows);
    for (int c = 0; c < headers.size(); ++c) {
        // A skipped column has a null header item, which is not the same as a header with empty
        // text.
        if (headers[c] != "-")
            table->setHorzHeader(c, headers[c], QString());
        // Column 1, row 2 gets 'a' + 1 and 2, so "b2". The letters run out after 26 columns.
        for (int r = 0; r < rows; ++r)
            table->setTableItem(r, c, QString("%1%2").arg(QChar('a' + c)).arg(r), Qt::AlignLeft);
    }
    return table;
}

// Adds to the selection through the selection model, with no mouse or key involved: what was
// marked before stays marked and the current cell does not move. A point with a column marks just
// that cell, even in a table that selects rows by default, because the model does not apply the
// view's selection behaviour.
void select(Table *table, const Cells &cells)
{
    for (const QPoint &p : cells) {
        // The Rows flag widens the index in column 0 to the whole row, so the row counts as
        // selected in all its columns.
        if (p.x() < 0)
            table->selectionModel()->select(table->model()->index(p.y(), 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        else
            table->selectionModel()->select(table->model()->index(p.y(), p.x()), QItemSelectionModel::Select);
    }
}

} // namespace

// Each private slot is one test function, found through the meta-object. A slot whose name ends in
// _data fills the table of cases for the function it is named after, which then runs once per
// case.
class TestTable : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Runs before every function and every data row. The marker lets a test tell a key that
        // copied nothing from one that copied an empty text.
        QApplication::clipboard()->setText("untouched");
    }

    void construction()
    {
        // A font size of 0 leaves the style sheet empty; a positive one becomes a point size, as
        // 11 does below.
        Table plain(nullptr, 0);
        QCOMPARE(plain.selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(plain.styleSheet(), QString());
        Table sized(nullptr, 11);
        QCOMPARE(sized.styleSheet(), QString("font-size: 11pt;"));
    }

    // In the expected texts the header line starts with a blank and a tab for the corner, and
    // every header is followed by a blank and a tab, the last one too. A table row starts with its
    // row header, or a blank if it has none, and a tab; its cells are joined by a blank and a tab,
    // with nothing after the last one.
    void clipboardText_data()
    {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QStringList>("rowHeaders"); // "" = no header item for that row
        QTest::addColumn<bool>("selectItems");
        QTest::addColumn<Cells>("selection");
        QTest::addColumn<QString>("expected");

        const QStringList four { "Name", "Size", "Date", "State" };
        // Row 1 of three is selected, so only a1 to d1 follow the header line.
        QTest::newRow("one row of four")
            << four << QStringList() << false << Cells { { -1, 1 } }
            << " \tName \tSize \tDate \tState \t\n \ta1 \tb1 \tc1 \td1\n";
        // Every selected row carries its own header: R0, then a blank for the row without one,
        // then R2. No blank stands between a row header and its tab, unlike after a cell.
        QTest::newRow("row header on first selected row")
            << QStringList { "Name", "Size" } << QStringList { "R0", "", "R2" } << false
            << Cells { { -1, 0 }, { -1, 1 }, { -1, 2 } }
            << " \tName \tSize \t\nR0\ta0 \tb0\n \ta1 \tb1\nR2\ta2 \tb2\n";
        // A line feed in a header would split the line and shift the columns after pasting; in the
        // column header and in the row header alike it turns into one blank.
        QTest::newRow("line feeds in headers become blanks")
            << QStringList { "Total\nsize", "x" } << QStringList { "row\none" } << false << Cells { { -1, 0 } }
            << " \tTotal size \tx \t\nrow one\ta0 \tb0\n";
        // The column without a header item still takes its place in the header line, as a blank
        // and a tab, so C stays above c2.
        QTest::newRow("column without header item")
            << QStringList { "A", "-", "C" } << QStringList() << false << Cells { { -1, 2 } }
            << " \tA \t \tC \t\n \ta2 \tb2 \tc2\n";
        // The points are column first: b2, a0, a2, b0 are marked in that order, yet the text runs
        // by row and then by column. Row 1 has no marked cell and gives no line at all.
        QTest::newRow("rows in order whatever the selection order")
            << QStringList { "A", "B" } << QStringList() << true
            << Cells { { 1, 2 }, { 0, 0 }, { 0, 2 }, { 1, 0 } }
            << " \tA \tB \t\n \ta0 \tb0\n \ta2 \tb2\n";
        // The header line names all three columns whatever is selected, while the row lists marked
        // cells only, so b1 comes directly after the row header's tab.
        QTest::newRow("single cell")
            << QStringList { "A", "B", "C" } << QStringList() << true << Cells { { 1, 1 } }
            << " \tA \tB \tC \t\n \tb1\n";
        QTest::newRow("one column table")
            << QStringList { "Only" } << QStringList() << false << Cells { { -1, 1 } }
            << " \tOnly \t\n \ta1\n";
    }
    void clipboardText()
    {
        QFETCH(QStringList, headers);
        QFETCH(QStringList, rowHeaders);
        QFETCH(bool, selectItems);
        QFETCH(Cells, selection);
        QFETCH(QString, expected);

        QScopedPointer<Table> table(makeTable(headers, 3));
        // The list may be shorter than the three rows; rows past its end have no header item
        // either.
        for (int r = 0; r < rowHeaders.size(); ++r)
            if (!rowHeaders[r].isEmpty())
                table->setVertHeader(r, rowHeaders[r], QString());
        // Tables start out selecting whole rows, so the cases that mark single cells switch to
        // item selection first.
        if (selectItems)
            table->setSelectionBehavior(QAbstractItemView::SelectItems);
        select(table.data(), selection);
        QVERIFY(table->hasSelection());
        QCOMPARE(table->clipboardText(), expected);
    }

    // Unlike a header, a cell keeps its line feed, so one table row can span two lines of the
    // text.
    void cellTextsKeepLineFeeds()
    {
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 1));
        table->setTableItem(0, 1, QString("two\nlines"), Qt::AlignLeft);
        select(table.data(), { { -1, 0 } });
        QCOMPARE(table->clipboardText(), QString(" \tA \tB \t\n \ta0 \ttwo\nlines\n"));
    }

    // Covers both sides of the Copy key: without a selection the clipboard must stay as it was,
    // with one it receives the same text that clipboardText() gives.
    void copyKey()
    {
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 3));
        table->show();
        // Key events are only meaningful once the window is up and the table has the focus.
        QVERIFY(QTest::qWaitForWindowExposed(table.data()));
        table->setFocus();

        // Nothing selected, but a current cell that the base table's own
        // Copy would put on the clipboard.
        table->selectionModel()->setCurrentIndex(table->model()->index(1, 1), QItemSelectionModel::NoUpdate);
        // Confirms that NoUpdate moved the current cell without selecting it; otherwise the check
        // after the key press would test the wrong case.
        QVERIFY(!table->hasSelection());
        QTest::keySequence(table.data(), QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString("untouched"));

        select(table.data(), { { -1, 2 } });
        QTest::keySequence(table.data(), QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString(" \tA \tB \t\n \ta2 \tb2\n"));
    }

    // Handling Copy must not swallow the other keys: Down moves from row 0 to 1, and Ctrl+End goes
    // to row 3, the last of four.
    void otherKeysReachTheTable()
    {
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 4));
        table->show();
        QVERIFY(QTest::qWaitForWindowExposed(table.data()));
        table->setFocus();
        table->setCurrentCell(0, 0);
        QTest::keyClick(table.data(), Qt::Key_Down);
        QCOMPARE(table->currentRow(), 1);
        QTest::keyClick(table.data(), Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(table->currentRow(), 3);
        QCOMPARE(QApplication::clipboard()->text(), QString("untouched"));
    }

    void cellItems()
    {
        Table table(nullptr, 0);
        table.setRowCount(2);
        table.setColumnCount(4);
        // The next two cells differ only in the alignment value. Plain AlignRight puts a blank
        // after the number, giving "42 ", while AlignRight combined with AlignVCenter leaves it as
        // "42".
        table.setTableItem(0, 0, 42, Qt::AlignRight);
        table.setTableItem(0, 1, 42, Qt::AlignRight | Qt::AlignVCenter);
        table.setTableItem(0, 2, QString("text"), Qt::AlignCenter);
        table.setTableItemCheck(1, 0, true, "on", Qt::AlignLeft);
        table.setTableItemCheck(1, 1, false, "off", Qt::AlignLeft);
        table.setTableItemCheck3(1, 2, Qt::PartiallyChecked, "some", Qt::AlignLeft);

        QCOMPARE(table.item(0, 0)->text(), QString("42 "));
        QCOMPARE(table.item(0, 1)->text(), QString("42"));
        QCOMPARE(table.item(0, 1)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(table.item(0, 2)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
        // The item is not editable. The flags are compared as a whole, so an additional flag would
        // fail here too.
        QCOMPARE(table.item(0, 2)->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(table.item(1, 0)->checkState(), Qt::Checked);
        QCOMPARE(table.item(1, 1)->checkState(), Qt::Unchecked);
        QCOMPARE(table.item(1, 2)->checkState(), Qt::PartiallyChecked);
        QCOMPARE(table.item(1, 2)->text(), QString("some"));
        // A check cell differs from a text cell only in being checkable by the user.
        QCOMPARE(table.item(1, 2)->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    }

    // A format is used only if it holds exactly one conversion that fits a double. With any other
    // the cell shows the plain number, here 2.5, because printf-style formatting with mismatched
    // arguments is undefined behaviour.
    void doubleCells_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fixed") << "%.2f" << 3.14159 << "3.14";
        // The number fills five places, " 12.3", and the doubled percent sign is not a conversion
        // but prints as one sign.
        QTest::newRow("with text and percent") << "%5.1f %%" << 12.34 << " 12.3 %";
        // This conversion would read a long double where a double is passed.
        QTest::newRow("long double conversion rejected") << "%Lf" << 2.5 << "2.5";
        QTest::newRow("string conversion rejected") << "%s" << 2.5 << "2.5";
        QTest::newRow("two conversions rejected") << "%f %f" << 2.5 << "2.5";
        // The star would take the width from an int argument that nobody passes.
        QTest::newRow("width from an argument rejected") << "%*f" << 2.5 << "2.5";
        QTest::newRow("no conversion rejected") << "value" << 2.5 << "2.5";
        // In full this is 300 characters: 297 zeros and then "1.0". The first 127 are therefore
        // all zeros.
        QTest::newRow("cut at 127 characters") << "%0300.1f" << 1.0 << QString(127, QChar('0'));
    }
    void doubleCells()
    {
        QFETCH(QString, format);
        QFETCH(double, value);
        QFETCH(QString, expected);
        Table table(nullptr, 0);
        table.setRowCount(1);
        table.setColumnCount(1);
        table.setTableItem(0, 0, value, format);
        QCOMPARE(table.item(0, 0)->text(), expected);
        // A number set with a format is aligned right without being told so, and gets no blank
        // appended as the integer cell does.
        QCOMPARE(table.item(0, 0)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight));
    }

    void headersAndAlignment()
    {
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 2));
        // Column 1 already has the header "B" from makeTable(); setting it again replaces the text
        // and adds the tool tip.
        table->setHorzHeader(1, "Size", "bytes on disk");
        table->setVertHeader(0, "first", QString());
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QString("Size"));
        QCOMPARE(table->horizontalHeaderItem(1)->toolTip(), QString("bytes on disk"));
        QCOMPARE(table->verticalHeaderItem(0)->toolTip(), QString());

        // With a column number only that column changes, so column 0 keeps AlignLeft. The form
        // without a number, used next, reaches column 0 as well.
        table->alignCells(1, Qt::AlignRight, false);
        QCOMPARE(table->item(1, 1)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight));
        QCOMPARE(table->item(1, 0)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
        table->alignCells(Qt::AlignHCenter, true);
        QCOMPARE(table->item(1, 0)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter));
        // Hiding for the change must not show a table that was never shown.
        QVERIFY(table->isHidden());

        table->setTableFixedFont();
        QCOMPARE(table->item(0, 0)->font().family(), QString("Courier"));
    }

    void resizeToContents()
    {
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 2));
        const QString wide = "a cell text much wider than the default column";
        table->setTableItem(0, 0, wide, Qt::AlignLeft);
        table->setTableItem(1, 1, QString("one\ntwo\nthree"), Qt::AlignLeft);
        table->show();
        QVERIFY(QTest::qWaitForWindowExposed(table.data()));
        // Shows that the text does not fit beforehand; otherwise the width check after resizing
        // could pass without any change.
        QVERIFY(table->columnWidth(0) < table->fontMetrics().horizontalAdvance(wide));

        table->resizeCells(true);
        QVERIFY(table->columnWidth(0) >= table->fontMetrics().horizontalAdvance(wide));
        // The cell with two line feeds needs room for three lines, so row heights have to follow
        // the contents as well as column widths.
        QVERIFY(table->rowHeight(1) >= 3 * table->fontMetrics().height());
        // Hidden for the change, shown again after it.
        QVERIFY(table->isVisible());
        table->alignCells(0, Qt::AlignRight, true);
        QVERIFY(table->isVisible());
    }

    void fullSize()
    {
        QScopedPointer<Table> table(makeTable({ "Name", "Size", "Date" }, 5));
        table->resizeCells(false);

        // Both lambdas read the sizes at the time of the call, so the sums taken after
        // setFullSize() reflect what it left behind.
        auto columns = [&] {
            int w = 0;
            for (int c = 0; c < table->columnCount(); ++c)
                w += table->columnWidth(c);
            return w;
        };
        auto rows = [&] {
            int h = 0;
            for (int r = 0; r < table->rowCount(); ++r)
                h += table->rowHeight(r);
            return h;
        };

        table->setFullSize();
        const int width = columns() + table->verticalHeader()->width() + 2;
        const int height = rows() + table->horizontalHeader()->height() + 2;
        // With empty headers the sums would match even if their share were left out, so both must
        // have a real size.
        QVERIFY(table->verticalHeader()->width() > 0);
        QVERIFY(table->horizontalHeader()->height() > 0);
        // Equal minimum and maximum fix the table at exactly this size, which is why it can do
        // without scroll bars.
        QCOMPARE(table->minimumWidth(), width);
        QCOMPARE(table->maximumWidth(), width);
        QCOMPARE(table->minimumHeight(), height);
        QCOMPARE(table->maximumHeight(), height);
        QCOMPARE(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // The height limited: the width makes room for the vertical scroll bar.
        Table limited(nullptr, 0);
        limited.copy(table.data());
        // The expected width below is taken from the first table, which holds only because this
        // one has the same contents and has its cells resized in the same way.
        limited.resizeCells(false);
        limited.setMaximumHeight(QWIDGETSIZE_MAX);
        // The first flag stands for a limited width, the second for a limited height. The limited
        // direction keeps its maximum and gets its scroll bar as needed; the other is still fixed.
        limited.setFullSize(false, true);
        QCOMPARE(limited.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(limited.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(limited.minimumWidth(), width + limited.verticalScrollBar()->sizeHint().width());
        QCOMPARE(limited.maximumHeight(), QWIDGETSIZE_MAX);
    }

    // Callers reach these by name, with the slot's defaults.
    void namedSignalAndSlot()
    {
        // Lookups by name are resolved at run time, so a renamed or changed signature would still
        // compile and only show up here.
        QScopedPointer<Table> table(makeTable({ "A", "B" }, 2));
        QVERIFY(table->metaObject()->indexOfSignal("selection_changed(bool)") >= 0);
        QVERIFY(QMetaObject::invokeMethod(table.data(), "setFullSize"));
        QCOMPARE(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // The call before has fixed the size; without lifting the maximum, the last check would
        // see that old limit.
        table->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        QVERIFY(QMetaObject::invokeMethod(table.data(), "setFullSize", Q_ARG(bool, true)));
        QCOMPARE(table->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(table->maximumWidth(), QWIDGETSIZE_MAX);
    }

    void copyAndCompare()
    {
        QScopedPointer<Table> source(makeTable({ "A", "B", "-" }, 3));
        source->setVertHeader(1, "middle", QString());
        source->setTableItemCheck(2, 2, true, "ticked", Qt::AlignLeft);
        // takeItem() hands the item over to the caller, hence the delete. It leaves a hole at row
        // 0, column 1 that the copy must reproduce.
        delete source->takeItem(0, 1);

        Table target(nullptr, 0);
        // The target starts with other dimensions, so copying has to drop four rows and add two
        // columns.
        target.setRowCount(7);
        target.setColumnCount(1);
        target.setTableItem(0, 0, QString("old"), Qt::AlignLeft);
        target.copy(source.data());
        QCOMPARE(target.rowCount(), 3);
        QCOMPARE(target.columnCount(), 3);
        // Compared both ways round, as neither table's extra items may go unnoticed.
        QVERIFY(target.isEqual(source.data()));
        QVERIFY(source->isEqual(&target));
        QVERIFY(!target.item(0, 1));
        QCOMPARE(target.item(2, 2)->checkState(), Qt::Checked);
        QCOMPARE(target.verticalHeaderItem(1)->text(), QString("middle"));
        QVERIFY(!target.horizontalHeaderItem(2));

        target.item(2, 0)->setText("changed");
        QVERIFY(!target.isEqual(source.data()));
        // Putting the old text back makes the tables equal again: contents are compared, not the
        // identity of the items.
        target.item(2, 0)->setText("a2");
        QVERIFY(target.isEqual(source.data()));

        target.setItem(0, 1, new QTableWidgetItem("b0")); // an item where the source has none
        QVERIFY(!target.isEqual(source.data()));
        delete target.takeItem(0, 1);
        target.setVertHeader(0, "extra", QString());
        QVERIFY(!target.isEqual(source.data()));
        delete target.takeVerticalHeaderItem(0);
        target.setHorzHeader(0, "renamed", QString());
        QVERIFY(!target.isEqual(source.data()));
        target.setHorzHeader(0, "A", QString());
        QVERIFY(target.isEqual(source.data()));
        // An additional empty row is enough to make them differ, although no item was added.
        target.setRowCount(4);
        QVERIFY(!target.isEqual(source.data()));
    }

    // A hidden header is copied as hidden and its items are left out, while the other header is
    // copied as usual. isHidden() is used because isVisible() is false for any widget of a table
    // that was never shown.
    void copyHiddenHeaders()
    {
        QScopedPointer<Table> source(makeTable({ "A", "B" }, 2));
        source->setVertHeader(0, "r", QString());
        source->verticalHeader()->hide();
        Table target(nullptr, 0);
        target.copy(source.data());
        QVERIFY(target.verticalHeader()->isHidden());
        QVERIFY(!target.verticalHeaderItem(0));
        QVERIFY(!target.horizontalHeader()->isHidden());
        QCOMPARE(target.horizontalHeaderItem(1)->text(), QString("B"));
    }
};

// Written out in place of the QTEST_MAIN macro, so that the tests run under qtx::Application. The
// result is the number of failed tests, so 0 means success.
int main(int argc, char **argv)
{
    qtx::Application app(argc, argv);
    TestTable test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_table.moc"
