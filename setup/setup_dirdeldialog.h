#ifndef SETUP_DIRDELDIALOG_H
#define SETUP_DIRDELDIALOG_H

#include <QDialog>
#include <QStringList>

class QPushButton;
class QTableWidget;
class QTableWidgetItem;

// Asks which directories and files may be deleted before an installation:
// forced rows are ticked and cannot be changed, optional rows can be ticked.
// The caller decides by `cancelled` after the modal run.
class CSetupDirDelDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CSetupDirDelDialog(QWidget *parent);

    void setupDialog(bool previous);
    void lookup(QStringList *forced, QStringList *optional);
    QStringList getDirDelList();
    // Continue, as an automatic answer of the message handler gives it.
    void accept() override;

    bool cancelled;

private:
    QStringList paths;
    QTableWidget *table;
    QPushButton *continueButton;
    QPushButton *cancelButton;

public slots:
    void itemHasChanged(QTableWidgetItem *item);
    void deleteClicked();
    void doNotDeleteClicked();
};

#endif
