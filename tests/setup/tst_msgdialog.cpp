/*
 * Qt Test cases for CSetupMsgDialog, a modeless window that collects notices. addMessage() takes
 * text with tags in curly braces, shows it as HTML in textView, and getMessage() returns all that
 * was collected as plain text. That text begins with a blank and a line feed, and an empty line
 * separates two notices. Notices are kept whether the window is open or closed, but the scrolling
 * case has to show it first.
 */
#include "setup_msgdialog.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

class TstMsgDialog : public QObject
{
    Q_OBJECT

private slots:
    void noticesCollected();
    void noticesKeptAfterClose();
    void noticeAlwaysHtml_data();
    void noticeAlwaysHtml();
    void noticesFollowTheEnd();
};

void TstMsgDialog::noticesCollected()
{
    CSetupMsgDialog dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QString("Information"));
    QVERIFY(!dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(500, 350));
    QVERIFY(dialog.textView->isReadOnly());
    QCOMPARE(dialog.textView->wordWrapMode(), QTextOption::WordWrap);
    QCOMPARE(dialog.closeButton->text(), QString("Close"));
    bool labelFound = false;
    for (QLabel *label : dialog.findChildren<QLabel *>())
        labelFound |= label->text() == "Please read before closing:";
    QVERIFY(labelFound);

    dialog.addMessage("Update {b}u12{/b} changes the {i}input format{/i}.");
    dialog.addMessage("Restart the server.{br}Then log in again.");
    // The {b} and {i} tags survive only as formatting, while {br} becomes a line feed.
    QCOMPARE(dialog.getMessage(),
             QString(" \nUpdate u12 changes the input format.\n\n"
                     "Restart the server.\nThen log in again.\n"));
    const QString html = dialog.textView->toHtml();
    // The weight that toHtml() writes for bold depends on the Qt version, so either number will
    // do.
    QVERIFY2(html.contains("font-weight:700") || html.contains("font-weight:600"), qPrintable(html));
    QVERIFY(html.contains("font-style:italic"));
}

void TstMsgDialog::noticesKeptAfterClose()
{
    CSetupMsgDialog dialog(nullptr);
    dialog.show();
    dialog.addMessage("one");
    QVERIFY(dialog.isVisible());
    dialog.closeButton->click();
    QVERIFY(!dialog.isVisible());
    // Added while the window is closed, and still expected after it is shown again.
    dialog.addMessage("two");
    dialog.show();
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.getMessage(), QString(" \none\n\ntwo\n"));
}

// A notice is HTML whatever it looks like at its start: a line feed before
// the first tag, or no tag but the closing line break, must not turn it into
// literal text with its tags on show.
void TstMsgDialog::noticeAlwaysHtml_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<bool>("bold");
    // In HTML a line feed is mere white space, so it turns into a blank; a real break needs {br}.
    QTest::newRow("line feed before the markup")
        << "Restart the server.\nThen {b}log in{/b} again." << " \nRestart the server. Then log in again.\n"
        << true;
    QTest::newRow("no markup, several lines")
        << "first line\nsecond line" << " \nfirst line second line\n" << false;
    QTest::newRow("no markup at all") << "plain" << " \nplain\n" << false;
    // Entities are resolved, so the text is not escaped on its way in.
    QTest::newRow("entity") << "a &amp; b" << " \na & b\n" << false;
}

void TstMsgDialog::noticeAlwaysHtml()
{
    QFETCH(QString, text);
    QFETCH(QString, plain);
    QFETCH(bool, bold);
    CSetupMsgDialog dialog(nullptr);
    dialog.addMessage(text);
    QCOMPARE(dialog.getMessage(), plain);
    const QString html = dialog.textView->toHtml();
    QCOMPARE(html.contains("font-weight:700") || html.contains("font-weight:600"), bold);
}

void TstMsgDialog::noticesFollowTheEnd()
{
    CSetupMsgDialog dialog(nullptr);
    dialog.show();
    // Until the window is laid out, the scroll bar has no dependable range.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QScrollBar *bar = dialog.textView->verticalScrollBar();
    for (int i = 0; i < 60; ++i)
        dialog.addMessage(QString("Notice %1").arg(i));
    // With nothing to scroll, value and maximum would both be 0 and the next check would prove
    // nothing.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // A reader who scrolled back is left where he is.
    bar->setValue(0);
    dialog.addMessage("one more");
    QCOMPARE(bar->value(), 0);
}

QTEST_MAIN(TstMsgDialog)
#include "tst_msgdialog.moc"
