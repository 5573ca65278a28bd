#ifndef SETUP_MSGDIALOG_H
#define SETUP_MSGDIALOG_H

#include <QDialog>

class QPushButton;
class QTextEdit;

// Collects the notices of an update run in one scrolling text. Not modal, so
// the run goes on while it is open; Close only hides it.
class CSetupMsgDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CSetupMsgDialog(QWidget *parent);

    void addMessage(QString const &text);
    QString getMessage();

    QTextEdit *textView;
    QPushButton *closeButton;

public slots:
    void closeClicked();
};

#endif
