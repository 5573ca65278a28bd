#ifndef SETUP_SUDODIALOG_H
#define SETUP_SUDODIALOG_H

#include <QDialog>
#include <QStringList>

class QLineEdit;
class QProcess;

// Asks for the user's password and hands it to "sudo -S" on its standard
// input. The process is started on the first Continue; every later Continue
// writes the next attempt to the same process.
class SudoDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SudoDialog(QWidget *parent);

    void setProcess(QProcess *process, QStringList arguments);

    QLineEdit *passwordEdit;
    QProcess *process;
    QStringList arguments;

public slots:
    void accepted();
    void rejected();
};

#endif
