/*
 * Shows a modal list of paths to be deleted and lets the user confirm or cancel. The widgets are
 * built by setupDialog(), which has to run before lookup() fills the table; without a table,
 * lookup() does nothing and getDirDelList() returns an empty list. After the dialog is hidden, the
 * caller reads the outcome from cancelled and the paths from getDirDelList(). The check boxes
 * themselves hold the selection, so both buttons and the list work on the same table.
 */
#include "setup_dirdeldialog.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

CSetupDirDelDialog::CSetupDirDelDialog(QWidget *parent)
    : QDialog(parent), cancelled(true), table(nullptr), continueButton(nullptr), cancelButton(nullptr)
{
    setModal(true);
    setMinimumWidth(500);
    setMinimumHeight(350);
    setWindowTitle("Delete Directories and Files");
}

// previous only selects the wording; the widgets and their behaviour are the same for both uses.
void CSetupDirDelDialog::setupDialog(bool previous)
{
    // Cancelled until confirmed: only deleteClicked() and accept() clear it here.
    cancelled = true;

    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(
        previous ? "Your computer seems to have previous installations of the software you are "
                   "about to install.\n\nAny directories containing current versions of the "
                   "software will be replaced. Optionally, any directories containing older "
                   "versions of the software can be deleted."
                 : "Uninstallation of some components was requested.\n\nThe following files and "
                   "directories will be deleted.",
        this);
    label->setWordWrap(true);
    layout->addWidget(label, 0);

    table = new QTableWidget(this);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(table, 100);

    continueButton = new QPushButton("Continue", this);
    cancelButton = new QPushButton("Cancel", this);
    auto *row = new QHBoxLayout;
    row->addStretch(100);
    row->addWidget(continueButton, 1);
    row->addWidget(cancelButton, 1);
    layout->addLayout(row, 1);

    connect(continueButton, &QPushButton::clicked, this, &CSetupDirDelDialog::deleteClicked);
    connect(cancelButton, &QPushButton::clicked, this, &CSetupDirDelDialog::doNotDeleteClicked);
}

void CSetupDirDelDialog::lookup(QStringList *forced, QStringList *optional)
{
    if (!table)
        return;
    // Forced paths come first, so a row number below forcedCount is enough to tell the two kinds
    // apart.
    paths = *forced + *optional;
    const int forcedCount = forced->size();

    table->clear();
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setGridStyle(Qt::NoPen);
    table->setColumnCount(2);
    table->setRowCount(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        auto *pathItem = new QTableWidgetItem(paths.at(i));
        pathItem->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // The caller deletes what these cells say: shown, never edited.
        pathItem->setFlags(pathItem->flags() & ~Qt::ItemIsEditable);
        table->setItem(i, 1, pathItem);

        auto *check = new QTableWidgetItem;
        if (i < forcedCount) {
            // Without flags the user cannot untick a forced row, though code still can. With 2
            // forced and 3 optional paths, rows 0 and 1 are ticked and locked, and rows 2 to 4
            // start unticked.
            check->setCheckState(Qt::Checked);
            check->setFlags(Qt::NoItemFlags);
        } else {
            check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            check->setCheckState(Qt::Unchecked);
        }
        table->setItem(i, 0, check);
    }

    table->setColumnWidth(0, 0);
    table->resizeColumnsToContents();
    table->resizeRowsToContents();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    // The table's minimum size is summed from its columns and rows so that adjustSize() makes room
    // for them before the size is fixed.
    int width = table->verticalHeader()->width() + 4;
    for (int c = 0; c < table->columnCount(); ++c)
        width += table->columnWidth(c);
    int height = table->horizontalHeader()->height() + 4;
    for (int r = 0; r < table->rowCount(); ++r)
        height += table->rowHeight(r);
    table->setMinimumWidth(width);
    table->setMinimumHeight(height);

    adjustSize();
    setFixedSize(size());
}

// Reads the ticks as they stand, without looking at cancelled. If one of three optional rows was
// ticked beside 2 forced ones, 3 paths come back, forced first.
QStringList CSetupDirDelDialog::getDirDelList()
{
    QStringList list;
    if (!table)
        return list;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem *check = table->item(r, 0);
        const QTableWidgetItem *path = table->item(r, 1);
        if (check && check->checkState() != Qt::Unchecked && path)
            list.append(path->text());
    }
    return list;
}

void CSetupDirDelDialog::itemHasChanged(QTableWidgetItem *)
{
    bool any = false;
    for (int r = 0; table && r < table->rowCount(); ++r) {
        const QTableWidgetItem *check = table->item(r, 0);
        if (check && check->checkState() != Qt::Unchecked)
            any = true;
    }
    if (continueButton)
        continueButton->setEnabled(any);
}

void CSetupDirDelDialog::deleteClicked()
{
    // hide() ends exec() without setting an accepted result, so cancelled is what tells Continue
    // from Cancel.
    cancelled = false;
    hide();
}

void CSetupDirDelDialog::accept()
{
    cancelled = false;
    QDialog::accept();
}

void CSetupDirDelDialog::doNotDeleteClicked()
{
    // Clears forced rows too, so getDirDelList() is empty after Cancel.
    for (int r = 0; table && r < table->rowCount(); ++r) {
        if (QTableWidgetItem *check = table->item(r, 0))
            check->setCheckState(Qt::Unchecked);
    }
    cancelled = true;
    hide();
}
