/*
 * Declares a table widget that is filled through typed setters and can give its selection as text,
 * fit itself to its contents, and be copied from or compared with another table. Rows and columns
 * have to exist before the setters are used, as these do not add any.
 */
#ifndef QTX_TABLE_H
#define QTX_TABLE_H

#include <QFont>
#include <QString>
#include <QTableWidget>

#include <functional>

class QKeyEvent;

namespace qtx {

// A table whose rows are selected whole; the Copy key puts the selection on
// the clipboard as tab-separated text with the column headers first.
class Table : public QTableWidget
{
    Q_OBJECT

public:
    Table(QWidget *parent, int fontSize);

    void copyToClipboard();
    // Empty when nothing is selected, without even the headers.
    QString clipboardText();
    bool hasSelection();

    void setTableItem(int row, int column, int value, int alignment);
    void setTableItem(int row, int column, QString text, int alignment);
    // format is a printf format with exactly one double conversion, such as "%.2f"; the cell is
    // right-aligned.
    void setTableItem(int row, int column, double value, QString format);
    void setTableItemCheck3(int row, int column, Qt::CheckState state, QString text, int alignment);
    void setTableItemCheck(int row, int column, bool on, QString text, int alignment);
    void setHorzHeader(int column, QString text, QString toolTip);
    void setVertHeader(int row, QString text, QString toolTip);
    void setTableFont(QFont &font);
    void setTableFixedFont();
    void setTableAlignment(int alignment);
    void alignCells(int column, int alignment, bool hide);
    void alignCells(int alignment, bool hide);
    void resizeCells(bool hide);
    void copy(Table *other);
    bool isEqual(Table *other);

signals:
    void selection_changed(bool has_selection);

public slots:
    // A limited direction gets a scroll bar when needed; the other is fixed to the size of the
    // contents.
    void setFullSize(bool limitWidth = false, bool limitHeight = false);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void putItem(int row, int column, QTableWidgetItem *item, int alignment, Qt::ItemFlags extra = {});
    void hideWhile(bool hide, const std::function<void()> &change);
};

} // namespace qtx

#endif
