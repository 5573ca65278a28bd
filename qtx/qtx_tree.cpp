/*
 * Fills a tree widget through small add operations and turns its selected items into tab-separated
 * text. Both the key handler and copyToClipboard() take that text from clipboardText(), which
 * walks the tree with append_selection(). Cells that show a grid of labels are read through
 * cellGrid().
 */
#include "qtx_tree.h"

#include "qtx_clipboard.h"

#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>

namespace qtx {

namespace {

// Items of this type show grids of labels in their cells.
const int GridItemType = QTreeWidgetItem::UserType + 1;

// Null makes the caller fall back to the item's own text, as for a cell without a widget.
QGridLayout *cellGrid(QTreeWidget *tree, QTreeWidgetItem *item, int column)
{
    if (item->type() != GridItemType)
        return nullptr;
    QWidget *widget = tree->itemWidget(item, column);
    return widget ? qobject_cast<QGridLayout *>(widget->layout()) : nullptr;
}

} // namespace

Tree::Tree(QWidget *parent, int fontSize)
    : QTreeWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Draws sizes towards 12, in whole points: 9 gives 10, 18 gives 16. Zero or less keeps the
    // default font.
    if (fontSize > 0)
        setStyleSheet(QString("font-size: %1pt;").arg((2 * fontSize + 12) / 3));
}

bool Tree::hasSelection()
{
    return selectionModel()->hasSelection();
}

void Tree::setFullWidth()
{
    for (int column = 0; column < columnCount(); ++column) {
        header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        resizeColumnToContents(column);
    }
}

QTreeWidgetItem *Tree::addTreeItem(QString text)
{
    auto *item = new QTreeWidgetItem(this);
    item->setText(0, text);
    return item;
}

QTreeWidgetItem *Tree::addTreeItem(QString text, QString text2)
{
    QTreeWidgetItem *item = addTreeItem(text);
    // With a single column text2 is dropped.
    if (columnCount() > 1)
        item->setText(1, text2);
    return item;
}

QTreeWidgetItem *Tree::addTreeItem(QTreeWidgetItem *parent, QString text)
{
    if (!parent)
        return addTreeItem(text);
    auto *item = new QTreeWidgetItem(parent);
    item->setText(0, text);
    return item;
}

QTreeWidgetItem *Tree::addTreeItem(QString text, int value)
{
    QTreeWidgetItem *item = addTreeItem(text);
    item->setText(1, QString::number(value));
    return item;
}

QTreeWidgetItem *Tree::addTreeItem(QString text, double value, int precision)
{
    QTreeWidgetItem *item = addTreeItem(text);
    item->setText(1, QString("%1").arg(value, 0, 'g', precision));
    return item;
}

QTreeWidgetItem *Tree::addTreeItemD(QTreeWidgetItem *parent, QString text, QVariant const &data, int role)
{
    QTreeWidgetItem *item = addTreeItem(parent, text);
    item->setData(0, role, data);
    return item;
}

QTreeWidgetItem *Tree::addTreeItemD(QString text, QVariant const &data, int role)
{
    return addTreeItemD(nullptr, text, data, role);
}

void Tree::keyPressEvent(QKeyEvent *event)
{
    if (!copyKeyPressed(event, [this] { return clipboardText(); }))
        QTreeWidget::keyPressEvent(event);
}

void Tree::copyToClipboard()
{
    putOnClipboard(clipboardText());
}

QString Tree::clipboardText()
{
    QString text;
    int depth = 0;
    for (int i = 0; i < topLevelItemCount(); ++i)
        append_selection(text, topLevelItem(i), depth);
    return text;
}

// Writes the item before its children. Depth grows even below an unselected item, so a selected
// grandchild of an unselected root item is still indented by six spaces.
void Tree::append_selection(QString &text, QTreeWidgetItem *item, int &depth)
{
    if (item->treeWidget() && item->isSelected()) {
        const int n = item->columnCount();
        int lines = 1;
        for (int line = 0; line < lines; ++line) {
            text += QString("   ").repeated(depth);
            for (int c = 0; c < n; ++c) {
                if (QGridLayout *grid = cellGrid(item->treeWidget(), item, c)) {
                    lines = std::max(lines, grid->rowCount());
                    // Takes every other grid column: of three, 0 and 2 are read, with one tab
                    // between them.
                    for (int k = 0; k < grid->columnCount(); k += 2) {
                        // Null where this grid has a gap or fewer rows than the tallest one.
                        QLayoutItem *cell = grid->itemAtPosition(line, k);
                        if (auto *label = qobject_cast<QLabel *>(cell ? cell->widget() : nullptr))
                            text += label->text();
                        if (k < grid->columnCount() - 1)
                            text += " \t";
                    }
                } else if (line == 0) {
                    text += item->data(c, Qt::DisplayRole).toString();
                }
                if (c < n - 1)
                    text += " \t";
            }
            text += '\n';
        }
    }
    ++depth;
    for (int i = 0; i < item->childCount(); ++i)
        append_selection(text, item->child(i), depth);
    // The recursion shares depth by reference, so each call must leave it as it found it.
    --depth;
}

} // namespace qtx
