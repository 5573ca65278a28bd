/*
 * Gets the answer to a message box or dialog, either from the user or from stored settings. Both
 * exec() methods take the same path: the observer sees the widget first, then an answer stored
 * under the identifier wins, then the default action decides, and the widget opens only under
 * AskUser with no stored answer. show() builds a box and hands it to exec(). The settings live in
 * the one object that instance() returns, so they hold for the whole program until changed.
 */
#include "qtx_messagehandler.h"

#include <QDialog>

namespace qtx {

const char *const ConnectionErrorBox = "Connection error notice";
const char *const ProxyDialogBox = "Proxy settings";

MessageHandler &MessageHandler::instance()
{
    static MessageHandler handler;
    return handler;
}

void MessageHandler::setAutomaticAnswer(const QString &identifier, int answer)
{
    answers.insert(identifier, answer);
}

void MessageHandler::clearAutomaticAnswers()
{
    answers.clear();
}

void MessageHandler::setDefaultAction(DefaultAction action)
{
    defaultAction = action;
}

void MessageHandler::setObserver(Observer o)
{
    observer = std::move(o);
}

// Leaves answer untouched when nothing is stored; the separate return value keeps a stored 0
// distinct from no answer.
bool MessageHandler::automaticAnswer(const QString &identifier, int &answer) const
{
    auto it = answers.constFind(identifier);
    if (it == answers.constEnd())
        return false;
    answer = it.value();
    return true;
}

// The first button of the box that plays the default action's part; a box
// without such a button is answered with the one it has.
QMessageBox::StandardButton MessageHandler::defaultAnswer(const QMessageBox &box) const
{
    static const QMessageBox::StandardButton accepting[] = {QMessageBox::Yes, QMessageBox::Ok,
                                                            QMessageBox::YesToAll, QMessageBox::Save};
    static const QMessageBox::StandardButton rejecting[] = {QMessageBox::No, QMessageBox::Cancel,
                                                            QMessageBox::Abort, QMessageBox::NoToAll};
    const QMessageBox::StandardButtons present = box.standardButtons();
    // The order of the candidates decides, not the order in the box: Yes, No and Cancel under
    // Reject give No.
    const auto pick = [&](const auto &candidates) {
        for (QMessageBox::StandardButton b : candidates) {
            if (present & b)
                return b;
        }
        return QMessageBox::NoButton;
    };
    QMessageBox::StandardButton b = defaultAction == Accept ? pick(accepting) : pick(rejecting);
    // A box with only Ok has no rejecting button, so under Reject the second search takes Ok from
    // the accepting list.
    if (b == QMessageBox::NoButton)
        b = defaultAction == Accept ? pick(rejecting) : pick(accepting);
    return b == QMessageBox::NoButton ? QMessageBox::Ok : b;
}

QMessageBox::StandardButton MessageHandler::exec(QMessageBox &box, const QString &identifier)
{
    // Runs before the lookup, so an observer can still store the answer for this very box.
    if (observer)
        observer(identifier, &box);
    int answer = 0;
    if (automaticAnswer(identifier, answer))
        return QMessageBox::StandardButton(answer);
    if (defaultAction != AskUser)
        return defaultAnswer(box);
    box.exec();
    // A custom button has no standard value and comes back as NoButton.
    return box.standardButton(box.clickedButton());
}

int MessageHandler::exec(QDialog &dialog, const QString &identifier)
{
    if (observer)
        observer(identifier, &dialog);
    int answer = 0;
    if (!automaticAnswer(identifier, answer)) {
        if (defaultAction == AskUser)
            return dialog.exec();
        answer = defaultAction == Accept ? QDialog::Accepted : QDialog::Rejected;
    }
    // Both calls are virtual, so a dialog's override does its work here as it would after a click.
    // Any stored value other than Accepted rejects.
    if (answer == QDialog::Accepted)
        dialog.accept();
    else
        dialog.reject();
    return dialog.result();
}

QMessageBox::StandardButton MessageHandler::show(QWidget *parent, const QString &identifier,
                                                 QMessageBox::Icon icon, const QString &title,
                                                 const QString &text, QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    return exec(box, identifier);
}

} // namespace qtx
