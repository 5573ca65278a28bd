#ifndef QTX_TREE_H
#define QTX_TREE_H

#include <QString>
#include <QTreeWidget>
#include <QVariant>

class QKeyEvent;

namespace qtx {

// A tree with operations that add items; the Copy key puts the selected
// items on the clipboard, one line per item (or per grid row of an item of
// type 1001 that shows grids of labels), indented by depth.
class Tree : public QTreeWidget
{
    Q_OBJECT

public:
    Tree(QWidget *parent, int fontSize);

    bool hasSelection();

    QTreeWidgetItem *addTreeItem(QString text);
    QTreeWidgetItem *addTreeItem(QString text, QString text2);
    QTreeWidgetItem *addTreeItem(QTreeWidgetItem *parent, QString text);
    QTreeWidgetItem *addTreeItem(QString text, int value);
    QTreeWidgetItem *addTreeItem(QString text, double value, int precision);
    QTreeWidgetItem *addTreeItemD(QTreeWidgetItem *parent, QString text, QVariant const &data, int role);
    QTreeWidgetItem *addTreeItemD(QString text, QVariant const &data, int role);

    void copyToClipboard();
    QString clipboardText();
    void append_selection(QString &text, QTreeWidgetItem *item, int &depth);

signals:
    void selection_changed(bool has_selection);

public slots:
    void setFullWidth();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace qtx

#endif
