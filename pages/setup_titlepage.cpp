#include "setup_titlepage.h"

#include "qtx_xmlutils.h"
#include "setup_shared.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

namespace {

QString versionPhrase(const QString &osKey)
{
    QString words;
    if (osKey == "arm64")
        words = "for macOS and ARM processor";
    else if (osKey == "osx64")
        words = "for macOS and Intel processor";
    else if (osKey == "lin64")
        words = "for Linuces";
    else if (osKey == "win64")
        words = "for Windows";
    return "Version 9 " + words;
}

} // namespace

void setLabel(QLabel *label, QDomElement const &page, QString tag, QString attribute, QString osKey)
{
    if (!label)
        return;
    bool ok = true;
    if (page.firstChildElement(tag).isNull()) {
        // A missing panel keeps what it shows: the built-in picture or nothing.
        if (!label->text().isEmpty())
            label->setText(QString());
    } else {
        const QString kind = qtx::readXMLStrAttr(page, tag, attribute, "text", ok);
        ok = true;
        QString content = qtx::readXMLString(page, tag, QString(), ok);
        if (!ok) {
            label->setText("XML error");
        } else {
            content = content.simplified();
            if (kind == "text") {
                content.replace("__VERSION__", versionPhrase(osKey));
                label->setText(qtx::getHTMLString(content));
            } else {
                const int width = qtx::readXMLIntAttr(page, tag, "size", -1, ok);
                const QPixmap picture(getAppFilePath("data") + "/" + content);
                label->setPixmap(width < 1 ? picture
                                           : picture.scaledToWidth(width, Qt::FastTransformation));
            }
        }
    }
    label->setOpenExternalLinks(true);
}

CSetupTitlePage::CSetupTitlePage(int *mode, QString osKey, QObject *parent)
    : CSetupPage(mode, parent), leftLabel(nullptr), rightLabel(nullptr), expired(false), osKey(osKey)
{
}

void CSetupTitlePage::setupPage()
{
    CSetupPage::setupPage();
    if (!pageFrame)
        return;

    leftLabel = new QLabel(pageFrame);
    leftLabel->setPixmap(
        QPixmap(":/images/tesksetup.png").scaledToHeight(269, Qt::FastTransformation));
    rightLabel = new QLabel(pageFrame);

    auto *layout = new QHBoxLayout;
    layout->addWidget(leftLabel);
    layout->addWidget(rightLabel);
    pageFrame->setLayout(layout);
}

int CSetupTitlePage::pageID()
{
    return PAGE_TITLE;
}

bool CSetupTitlePage::readSetupTask(QDomElement const &page)
{
    bool ok = true;
    expired = qtx::readXMLBoolean(page, "expired", false, ok);
    if (pageFrame) {
        setLabel(leftLabel, page, "lhs", "type", osKey);
        setLabel(rightLabel, page, "rhs", "type", osKey);
    }
    readTaskButtons(page);
    return true;
}

void CSetupTitlePage::setTitle(QString text)
{
    if (pageFrame && rightLabel)
        rightLabel->setText(text);
}
