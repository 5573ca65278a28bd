#ifndef QTX_MESSAGEHANDLER_H
#define QTX_MESSAGEHANDLER_H

#include <QHash>
#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace qtx {

// Runs every message box and modal dialog the program shows. Each one has a
// stable identifier (a box's title where titles are unique), and an
// unattended run or a test can give the answer for an identifier
// beforehand: the box is then built as usual but not shown, and the answer
// comes back as if the user had given it.
class MessageHandler
{
public:
    // What happens to a box without an answer of its own.
    enum DefaultAction { AskUser, Accept, Reject };

    static MessageHandler &instance();

    // answer is a QMessageBox::StandardButton for a box, a QDialog::DialogCode
    // for a dialog.
    void setAutomaticAnswer(const QString &identifier, int answer);
    void clearAutomaticAnswers();
    void setDefaultAction(DefaultAction action);

    // Sees every box and dialog, with its identifier, just before it is shown
    // or answered; a test may read or fill in the widget there.
    typedef std::function<void(const QString &identifier, QWidget *widget)> Observer;
    void setObserver(Observer observer);

    // The button the user (or the automatic answer) chose.
    QMessageBox::StandardButton exec(QMessageBox &box, const QString &identifier);
    // The dialog's result; an automatic answer goes through the dialog's own
    // accept() or reject().
    int exec(QDialog &dialog, const QString &identifier);

    // A box with the given window title, icon and text.
    QMessageBox::StandardButton show(QWidget *parent, const QString &identifier, QMessageBox::Icon icon,
                                     const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                     QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

private:
    MessageHandler() = default;
    bool automaticAnswer(const QString &identifier, int &answer) const;
    QMessageBox::StandardButton defaultAnswer(const QMessageBox &box) const;

    QHash<QString, int> answers;
    DefaultAction defaultAction = AskUser;
    Observer observer;
};

// Identifiers of the boxes the toolkit shows itself.
extern const char *const ConnectionErrorBox;
extern const char *const ProxyDialogBox;

} // namespace qtx

#endif
