/*
 * A modal dialog that shows the user name, reads a password and feeds it to a sudo process owned
 * elsewhere. setProcess() has to be called before Continue has any effect, since accepted() skips
 * a null process. Continue does not close the dialog, so further attempts can be typed; closing it
 * is left to Cancel or to the code that uses it.
 */
#include "setup_sudodialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

SudoDialog::SudoDialog(QWidget *parent)
    : QDialog(parent), passwordEdit(nullptr), process(nullptr)
{
    setWindowTitle(tr("Administrative Password"));
    setModal(true);

    QString user = QString::fromLocal8Bit(qgetenv("USER"));
    if (user.isEmpty())
        user = QString::fromLocal8Bit(qgetenv("USERNAME"));

    auto *userEdit = new QLineEdit(this);
    userEdit->setReadOnly(true);
    if (!user.isEmpty())
        userEdit->setText(user);
    auto *userLabel = new QLabel("Username", this);
    userLabel->setBuddy(userEdit);

    passwordEdit = new QLineEdit(this);
    passwordEdit->setEchoMode(QLineEdit::Password);
    auto *passwordLabel = new QLabel("Password", this);
    passwordLabel->setBuddy(passwordEdit);

    auto *continueButton = new QPushButton("Continue", this);
    auto *cancelButton = new QPushButton("Cancel", this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(100);
    buttons->addWidget(continueButton, 1);
    buttons->addWidget(cancelButton, 1);

    auto *grid = new QGridLayout(this);
    grid->addWidget(userLabel, 0, 0);
    grid->addWidget(userEdit, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(passwordEdit, 1, 1);
    grid->addLayout(buttons, 2, 0, 1, 2);

    passwordEdit->setFocus();
    connect(continueButton, &QPushButton::clicked, this, &SudoDialog::accepted);
    connect(cancelButton, &QPushButton::clicked, this, &SudoDialog::rejected);
}

void SudoDialog::setProcess(QProcess *process, QStringList arguments)
{
    // Just the pointer is kept: the process must outlive its use here, and the dialog does not
    // delete it.
    this->process = process;
    this->arguments = arguments;
}

void SudoDialog::accepted()
{
    // The newline ends the line that sudo reads from its standard input as one password attempt.
    QByteArray line = passwordEdit->text().toLatin1() + "\n";
    // setText, unlike clear, also drops the field's undo history, which
    // would otherwise still hold the password.
    passwordEdit->setText(QString());
    passwordEdit->setFocus(Qt::OtherFocusReason);
    if (process) {
        // A running process is still waiting for a password, so it is not started again. Writing
        // right after start() works because QProcess buffers the bytes until the program takes
        // them.
        if (process->state() == QProcess::NotRunning)
            process->start("sudo", QStringList("-S") + arguments, QIODevice::ReadWrite);
        process->write(line);
    }
    // Overwrites the local bytes before their memory is released.
    line.fill('\0');
}

void SudoDialog::rejected()
{
    done(0);
}
