#include "setup_msgdialog.h"

#include "qtx_xmlutils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

CSetupMsgDialog::CSetupMsgDialog(QWidget *parent) : QDialog(parent)
{
    setModal(false);
    setMinimumWidth(500);
    setMinimumHeight(350);
    setWindowTitle("Information");

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Please read before closing:", this), 0);

    // The single blank makes the first paragraph an empty line; given as
    // plain text, since as HTML it would collapse to nothing.
    textView = new QTextEdit(this);
    textView->setPlainText(" ");
    textView->setWordWrapMode(QTextOption::WordWrap);
    textView->setReadOnly(true);
    layout->addWidget(textView, 100);

    closeButton = new QPushButton("Close", this);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(" ", this), 10);
    row->addWidget(closeButton, 1);
    row->addWidget(new QLabel(" ", this), 10);
    layout->addLayout(row, 1);

    connect(closeButton, &QPushButton::clicked, this, &CSetupMsgDialog::closeClicked);
}

void CSetupMsgDialog::addMessage(QString const &text)
{
    // QTextEdit::append guesses the format from the text's first line and
    // would show a notice with a line feed before its first tag as literal
    // markup; a notice is always HTML. Like append, the view follows the
    // newest notice when it was showing the end.
    QScrollBar *bar = textView->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(textView->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertHtml(qtx::getHTMLString(text) + "<br>");
    if (atBottom)
        bar->setValue(bar->maximum());
}

QString CSetupMsgDialog::getMessage()
{
    return textView->document()->toPlainText();
}

void CSetupMsgDialog::closeClicked()
{
    hide();
}
