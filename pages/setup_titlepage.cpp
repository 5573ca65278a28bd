#include "setup_titlepage.h"

#include "qtx_xmlutils.h"
#include "setup_shared.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A panel's picture: a regular file inside "data" beside the program, else
// nothing. The name comes from the server's task, read by update runs as
// root too: it must not reach files elsewhere, nor a pipe or device whose
// opening or reading waits for ever.
QPixmap dataPicture(const QString &name)
{
    const QString data = QFileInfo(getAppFilePath("data")).canonicalFilePath();
    const QString path = QFileInfo(getAppFilePath("data") + "/" + name).canonicalFilePath();
    if (data.isEmpty() || path.isEmpty() || path == data || !pathInside(data, path))
        return QPixmap();
    // Without waiting: a name swapped for a pipe since the look above opens
    // at once all the same, and is then turned away as no regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QPixmap();
    struct stat info;
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QPixmap();
    }
    QPixmap picture;
    picture.loadFromData(file.readAll());
    return picture;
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
                const QPixmap picture = dataPicture(content);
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
