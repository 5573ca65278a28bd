/*
 * Lays out a picture beside the about text and a status line, whose text changes as the download
 * goes on or fails. The labels exist only after setupPage has run with a page frame, so the status
 * methods check for them; without a frame a failure is printed to standard output.
 */
#include "setup_startpage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// The maker's particulars are settings of the build.
QString aboutText()
{
    const QString link = QString(TESK_ABOUT_LINK).toHtmlEscaped();
    QString address;
    // Each part between bars becomes a line of its own and empty parts are dropped: "A|B||C" gives
    // "A<br>B<br>C<br>". The parts are escaped because the label shows the whole as HTML.
    for (const QString &line : QString(TESK_ABOUT_ADDRESS).split('|', Qt::SkipEmptyParts))
        address += line.toHtmlEscaped() + "<br>";
    return "<b>" + QString(TESK_ABOUT_MAKER).toHtmlEscaped() + "</b><br><font size=\"-1\">" + address
           + "<a href=\"" + link + "\">" + link + "</a></font>"
           + "<br><h1>TESK Software Suite</h1><h2>Setup</h2><br><br>This program will help you to "
             "configure and install<br>TESK Software Suite on your computer.<br> ";
}

} // namespace

CSetupStartPage::CSetupStartPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent), pictureLabel(nullptr), aboutLabel(nullptr), statusLine(nullptr)
{
}

void CSetupStartPage::setupPage()
{
    CSetupPage::setupPage();
    if (!pageFrame)
        return;

    pictureLabel = new QLabel(pageFrame);
    pictureLabel->setPixmap(
        QPixmap(":/images/tesksetup.png").scaledToHeight(269, Qt::FastTransformation));
    aboutLabel = new QLabel(aboutText(), pageFrame);
    // Without this a click on the link would only send a signal and open nothing.
    aboutLabel->setOpenExternalLinks(true);
    statusLine = new QLabel("<font color=\"blue\"><i>Now communicating with TESK server, please "
                            "wait ...</i></font>",
                            pageFrame);

    auto *text = new QVBoxLayout;
    text->addWidget(aboutLabel);
    text->addWidget(statusLine);
    auto *layout = new QHBoxLayout;
    layout->addWidget(pictureLabel);
    layout->addLayout(text);
    pageFrame->setLayout(layout);

    activateCancelButton(true);
}

int CSetupStartPage::pageID()
{
    return PAGE_START;
}

void CSetupStartPage::downloadFailed()
{
    if (pageFrame) {
        if (statusLine)
            statusLine->setText("<h3><i>Error: cannot download data from server</i></h3>");
        return;
    }
    std::puts(" +++ Error: cannot download data from server");
    // Standard output may be buffered, as in a pipe; the flush brings the line out at once.
    std::fflush(stdout);
}

void CSetupStartPage::setStatusLine(QString const &text)
{
    if (pageFrame && statusLine)
        statusLine->setText(text);
}
