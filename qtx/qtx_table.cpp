/*
 * Fills, formats, copies and compares a table of items, and turns its selection into text. The
 * setTableItem functions create an item and pass it to putItem(), which fixes flags and alignment
 * and hands the item to the table. The functions that restyle cells work on items that already
 * exist, so they belong after filling. Those that take hide run their change through hideWhile(),
 * which keeps the table out of sight meanwhile. setFullSize() measures the current rows and
 * columns, so it comes after filling and resizing.
 */
#include "qtx_table.h"

#include "qtx_clipboard.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>

namespace qtx {

namespace {

// A column or row without a header item gives an empty text. Line breaks become spaces, since a
// line break in the copied text would start a new row.
QString headerText(const QTableWidgetItem *item)
{
    if (!item)
        return QString();
    return item->data(Qt::DisplayRole).toString().replace('\n', ' ');
}

// True when format holds exactly one conversion of a double (and any number
// of "%%"), so that handing it to the C library cannot read a missing or
// wrongly typed argument.
bool isDoubleFormat(const QString &format)
{
    const QByteArray f = format.toLatin1();
    int conversions = 0;
    for (int i = 0; i < f.size(); ++i) {
        if (f[i] != '%')
            continue;
        // Past the percent sign the parts are read in their fixed order: flags, width, precision,
        // length, conversion. "%-8.3f" passes as '-', "8", ".3" and 'f'; "%d" fails at the last
        // step, and so does "%*f", whose '*' would read an extra int argument.
        ++i;
        if (i < f.size() && f[i] == '%')
            continue;
        while (i < f.size() && QByteArray("-+ #0").contains(f[i]))
            ++i;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9')
            ++i;
        if (i < f.size() && f[i] == '.') {
            ++i;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                ++i;
        }
        // An 'l' changes nothing for a double, so "%lf" is accepted; 'L' would ask for a long
        // double and fails below.
        if (i < f.size() && f[i] == 'l')
            ++i;
        if (i >= f.size() || !QByteArray("eEfFgGaA").contains(f[i]))
            return false;
        ++conversions;
    }
    // Plain text without a conversion is refused as well, and so is a second conversion, for which
    // no argument would be passed.
    return conversions == 1;
}

} // namespace

Table::Table(QWidget *parent, int fontSize)
    : QTableWidget(parent)
{
    // Clicking a cell selects its whole row, which clipboardText() relies on to line its cells up
    // with the headers.
    setSelectionBehavior(QAbstractItemView::SelectRows);
    if (fontSize > 0)
        setStyleSheet(QString("font-size: %1pt;").arg(fontSize));
}

void Table::keyPressEvent(QKeyEvent *event)
{
    // The text is handed over as a function, so it is put together only if that function is
    // called. Keys that copyKeyPressed() does not take keep their usual effect in the table.
    if (!copyKeyPressed(event, [this] { return clipboardText(); }))
        QTableWidget::keyPressEvent(event);
}

void Table::copyToClipboard()
{
    putOnClipboard(clipboardText());
}

// Columns A and B with a selected row x, y and no row header give " \tA \tB \t\n \tx \ty\n": the
// first field of each line is kept for the row header.
QString Table::clipboardText()
{
    QModelIndexList indexes = selectionModel()->selectedIndexes();
    if (indexes.isEmpty())
        return QString();
    // The selection comes in no promised order. Model indexes sort by row, then by column, and the
    // loop below needs that to start each row just once.
    std::sort(indexes.begin(), indexes.end());

    QString text(" \t");
    for (int column = 0; column < columnCount(); ++column)
        text += headerText(horizontalHeaderItem(column)) + " \t";

    int row = -1;
    for (const QModelIndex &index : indexes) {
        if (index.row() != row) {
            row = index.row();
            const QTableWidgetItem *header = verticalHeaderItem(row);
            text += '\n';
            text += header ? headerText(header) + '\t' : QString(" \t");
        } else {
            text += " \t";
        }
        text += index.data(Qt::DisplayRole).toString();
    }
    text += '\n';
    return text;
}

bool Table::hasSelection()
{
    return selectionModel()->hasSelection();
}

void Table::putItem(int row, int column, QTableWidgetItem *item, int alignment, Qt::ItemFlags extra)
{
    // Replaces the default flags, so cells cannot be edited unless extra says so.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | extra);
    item->setData(Qt::TextAlignmentRole, alignment);
    // The table takes ownership of the item and deletes the one that was in the cell.
    setItem(row, column, item);
}

void Table::setTableItem(int row, int column, int value, int alignment)
{
    // Right-aligned numbers get a space to keep them off the cell's edge: 42 becomes "42 ". The
    // test is for AlignRight alone; combined with a vertical flag it adds no space.
    const QString format = alignment == Qt::AlignRight ? "%1 " : "%1";
    putItem(row, column, new QTableWidgetItem(format.arg(value)), alignment);
}

void Table::setTableItem(int row, int column, QString text, int alignment)
{
    putItem(row, column, new QTableWidgetItem(text), alignment);
}

void Table::setTableItem(int row, int column, double value, QString format)
{
    char buffer[128];
    // The format goes to snprintf() with one double, so anything else is replaced beforehand: "%d"
    // with 2.5 shows "2.5".
    if (!isDoubleFormat(format))
        format = "%g";
    // At most 127 characters are kept; a longer result is cut off.
    std::snprintf(buffer, sizeof buffer, format.toLatin1().constData(), value);
    putItem(row, column, new QTableWidgetItem(QString::fromLatin1(buffer)), Qt::AlignRight);
}

// The partial state can be set here, but a click only switches between checked and unchecked,
// since the item is not flagged as tristate for the user.
void Table::setTableItemCheck3(int row, int column, Qt::CheckState state, QString text, int alignment)
{
    auto *item = new QTableWidgetItem(text);
    item->setCheckState(state);
    putItem(row, column, item, alignment, Qt::ItemIsUserCheckable);
}

void Table::setTableItemCheck(int row, int column, bool on, QString text, int alignment)
{
    setTableItemCheck3(row, column, on ? Qt::Checked : Qt::Unchecked, text, alignment);
}

// A new item replaces the old one, so an earlier tool tip is gone when toolTip is empty.
void Table::setHorzHeader(int column, QString text, QString toolTip)
{
    auto *item = new QTableWidgetItem(text);
    if (!toolTip.isEmpty())
        item->setToolTip(toolTip);
    setHorizontalHeaderItem(column, item);
}

void Table::setVertHeader(int row, QString text, QString toolTip)
{
    auto *item = new QTableWidgetItem(text);
    if (!toolTip.isEmpty())
        item->setToolTip(toolTip);
    setVerticalHeaderItem(row, item);
}

// Cells without an item are passed over, and an item set later does not get the font. Headers keep
// theirs.
void Table::setTableFont(QFont &font)
{
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            if (QTableWidgetItem *cell = item(row, column))
                cell->setFont(font);
}

void Table::setTableFixedFont()
{
    QFont font("Courier");
    setTableFont(font);
}

void Table::setTableAlignment(int alignment)
{
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            if (QTableWidgetItem *cell = item(row, column))
                cell->setData(Qt::TextAlignmentRole, alignment);
}

void Table::hideWhile(bool hide, const std::function<void()> &change)
{
    // A table that is not shown stays so: only one that was hidden for the
    // change is shown again.
    const bool toggle = hide && !isHidden();
    if (toggle)
        setVisible(false);
    change();
    if (toggle)
        setVisible(true);
}

void Table::alignCells(int column, int alignment, bool hide)
{
    hideWhile(hide, [&] {
        for (int row = 0; row < rowCount(); ++row)
            if (QTableWidgetItem *cell = item(row, column))
                cell->setData(Qt::TextAlignmentRole, alignment);
    });
}

void Table::alignCells(int alignment, bool hide)
{
    hideWhile(hide, [&] { setTableAlignment(alignment); });
}

void Table::resizeCells(bool hide)
{
    hideWhile(hide, [&] {
        // Columns go first, because the height of a row with wrapped text depends on the width of
        // its columns.
        resizeColumnsToContents();
        resizeRowsToContents();
    });
}

void Table::setFullSize(bool limitWidth, bool limitHeight)
{
    // Lay the headers out now, so that their sizes hold also before the
    // table is first shown.
    updateGeometries();

    if (limitWidth) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        int width = verticalHeader()->width() + 2;
        for (int column = 0; column < columnCount(); ++column)
            width += columnWidth(column);
        // With a limited height a vertical scroll bar may appear, and its width is reserved so
        // that it does not cover the last column. A header of 30 and columns of 100 and 50 give
        // 182, plus the bar.
        if (limitHeight)
            width += verticalScrollBar()->sizeHint().width();
        // Equal minimum and maximum fix the width. It does not follow later changes of the
        // columns, so call this again after them.
        setMinimumWidth(width);
        setMaximumWidth(width);
    }

    if (limitHeight) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        int height = horizontalHeader()->height() + 2;
        for (int row = 0; row < rowCount(); ++row)
            height += rowHeight(row);
        if (limitWidth)
            height += horizontalScrollBar()->sizeHint().height();
        setMinimumHeight(height);
        setMaximumHeight(height);
    }
}

// Takes over the items, not column widths or row heights. other must be a different table, as
// clear() would empty the source first.
void Table::copy(Table *other)
{
    clear();
    setRowCount(other->rowCount());
    setColumnCount(other->columnCount());

    if (!other->horizontalHeader()->isHidden()) {
        for (int column = 0; column < columnCount(); ++column)
            if (const QTableWidgetItem *header = other->horizontalHeaderItem(column))
                setHorizontalHeaderItem(column, header->clone());
    } else {
        horizontalHeader()->hide();
    }
    if (!other->verticalHeader()->isHidden()) {
        for (int row = 0; row < rowCount(); ++row)
            if (const QTableWidgetItem *header = other->verticalHeaderItem(row))
                setVerticalHeaderItem(row, header->clone());
    } else {
        verticalHeader()->hide();
    }

    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            if (const QTableWidgetItem *cell = other->item(row, column))
                setItem(row, column, cell->clone());
}

namespace {

// Two missing items are equal, but a missing one differs from an item with empty text. Only the
// displayed text counts, not font, alignment or check state.
bool sameItem(const QTableWidgetItem *a, const QTableWidgetItem *b)
{
    if (!a || !b)
        return !a && !b;
    return a->data(Qt::DisplayRole).toString() == b->data(Qt::DisplayRole).toString();
}

} // namespace

bool Table::isEqual(Table *other)
{
    // Equal dimensions are settled first, so the loops below can use the same indexes in both
    // tables.
    if (rowCount() != other->rowCount() || columnCount() != other->columnCount())
        return false;
    for (int column = 0; column < columnCount(); ++column)
        if (!sameItem(horizontalHeaderItem(column), other->horizontalHeaderItem(column)))
            return false;
    for (int row = 0; row < rowCount(); ++row)
        if (!sameItem(verticalHeaderItem(row), other->verticalHeaderItem(row)))
            return false;
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            if (!sameItem(item(row, column), other->item(row, column)))
                return false;
    return true;
}

} // namespace qtx
