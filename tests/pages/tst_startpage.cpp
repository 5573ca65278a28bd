/*
 * Checks the start page in its two forms. If makePageFrame runs before setupPage, the page fills
 * in a picture, an about text and a status line, and its messages go to that line. Without a frame
 * the three pointers stay null and a failed download is printed to stdout instead, where
 * captureStdout collects it for comparison.
 */
#include "setup_startpage.h"
#include "stdoutcapture.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

class TstStartPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void withFrame();
    void withoutFrame_data();
    void withoutFrame();
};

void TstStartPage::initTestCase()
{
    // Qt registers resources held in a static library only on request, so this has to run before a
    // test builds a page.
    Q_INIT_RESOURCE(setup);
}

void TstStartPage::withFrame()
{
    int mode = MODE_SETUP;
    CSetupStartPage page(&mode, nullptr);
    QCOMPARE(page.pageID(), int(PAGE_START));
    QVERIFY(!page.pictureLabel && !page.aboutLabel && !page.statusLine);
    QWidget stack;
    QFrame *frame = page.makePageFrame(&stack);
    // Attached after the frame is made and before setupPage, so the single signal counted below
    // comes from setupPage.
    QSignalSpy spy(&page, &CSetupPage::buttonsChanged);
    page.setupPage();

    QCOMPARE(frame->frameStyle(), int(QFrame::Panel | QFrame::Raised));
    QCOMPARE(page.buttonFlags, int(BTN_CANCEL_SHOWN));
    QCOMPARE(spy.count(), 1);

    QVERIFY(page.pictureLabel && page.aboutLabel && page.statusLine);
    const QPixmap picture = page.pictureLabel->pixmap();
    // Halving the height from 538 to 269 gives a width of 272; the next check allows one pixel for
    // rounding.
    QCOMPARE(picture.height(), 269);
    QVERIFY(qAbs(picture.width() - 272) <= 1); // the emblem is 544 x 538

    // The maker's particulars are the build's settings, shown as plain text.
    const QString link = QString(TESK_ABOUT_LINK).toHtmlEscaped();
    QString about = "<b>" + QString(TESK_ABOUT_MAKER).toHtmlEscaped() + "</b><br><font size=\"-1\">";
    // Each part between bars becomes an escaped line of its own. Empty parts vanish: "a||b" gives
    // two lines, an empty address none.
    for (const QString &line : QString(TESK_ABOUT_ADDRESS).split('|', Qt::SkipEmptyParts))
        about += line.toHtmlEscaped() + "<br>";
    about += "<a href=\"" + link + "\">" + link + "</a></font>"
             "<br><h1>TESK Software Suite</h1><h2>Setup</h2><br><br>This program will help you to "
             "configure and install<br>TESK Software Suite on your computer.<br> ";
    QCOMPARE(page.aboutLabel->text(), about);
    QVERIFY(page.aboutLabel->openExternalLinks());
    QCOMPARE(page.statusLine->text(),
             QString("<font color=\"blue\"><i>Now communicating with TESK server, please wait "
                     "...</i></font>"));

    auto *row = qobject_cast<QHBoxLayout *>(frame->layout());
    QVERIFY(row);
    QCOMPARE(row->itemAt(0)->widget(), page.pictureLabel);
    auto *column = qobject_cast<QVBoxLayout *>(row->itemAt(1)->layout());
    QVERIFY(column);
    QCOMPARE(column->itemAt(0)->widget(), page.aboutLabel);
    QCOMPARE(column->itemAt(1)->widget(), page.statusLine);

    page.setStatusLine("working");
    QCOMPARE(page.statusLine->text(), QString("working"));

    // With a status line present the error replaces its text and stdout must stay empty.
    const QByteArray out = captureStdout([&] { page.downloadFailed(); });
    QCOMPARE(out, QByteArray());
    QCOMPARE(page.statusLine->text(),
             QString("<h3><i>Error: cannot download data from server</i></h3>"));
}

void TstStartPage::withoutFrame_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("automatic mode") << int(MODE_AUTO) << QByteArray(" +++ Error: cannot download data from server\n");
    // The window tells the start page in the silent check only about a
    // task that is no task; a network failure passes it by.
    QTest::newRow("silent check") << int(MODE_CHECK_SILENT)
                                  << QByteArray(" +++ Error: cannot download data from server\n");
}

void TstStartPage::withoutFrame()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, printed);
    CSetupStartPage page(&mode, nullptr);
    // No makePageFrame comes before this call, and that alone makes the page frameless here.
    page.setupPage();
    QVERIFY(!page.pictureLabel && !page.aboutLabel && !page.statusLine);
    QCOMPARE(page.buttonFlags, 0);
    // Must cope with the null label. It runs outside the capture, so the comparison covers only
    // what downloadFailed prints.
    page.setStatusLine("nothing to show it on");
    const QByteArray out = captureStdout([&] { page.downloadFailed(); });
    QCOMPARE(out, printed);
}

QTEST_MAIN(TstStartPage)
#include "tst_startpage.moc"
