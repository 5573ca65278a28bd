#include "setup_base.h"

#include "setup_shared.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// ---------------------------------------------------------------------------
// Proxy credentials in the settings file.
//
// Stored form: "gcm:" and the base64 of nonce (12 bytes), cipher text and tag
// (16 bytes), AES-256-GCM under a random 32-byte key. The key lives in its
// own file beside the settings file, readable by the owner only, so the
// credentials work without a desktop keyring (console modes) and a copy of
// the settings file alone gives them away to nobody.
//
// Older numeric form: one signed decimal number per UTF-16 code unit, each
// followed by ";". The i-th number (counting from 0, empty items skipped) is
// the code unit plus a shift of i + 1, added at even positions and
// subtracted at odd ones: "ab" is stored as "98;96;".
// ---------------------------------------------------------------------------

namespace {

const int keyLength = 32;
const int nonceLength = 12;
const int tagLength = 16;
const char storedPrefix[] = "gcm:";
const char aad[] = "raduda proxy credential";

bool readKey(const QString &path, QByteArray &key)
{
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()
              && (st.st_mode & 077) == 0 && st.st_size == keyLength;
    if (ok) {
        key.resize(keyLength);
        ok = ::read(fd, key.data(), keyLength) == keyLength;
    }
    ::close(fd);
    return ok;
}

// A fresh key written to a new file of mode 0600 that then replaces path.
bool makeKey(const QString &path, QByteArray &key)
{
    key.resize(keyLength);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), keyLength) != 1)
        return false;
    QDir().mkpath(QFileInfo(path).path());
    QByteArray tmp = QFile::encodeName(path + ".new");
    ::unlink(tmp.constData());
    int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, key.constData(), keyLength) == keyLength;
    ok = (::fsync(fd) == 0) && ok;
    ::close(fd);
    if (ok)
        ok = ::rename(tmp.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(tmp.constData());
    return ok;
}

QString decodeNumeric(const QString &stored, bool &ok)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern("(?:[+-]?[0-9]*;)*"));
    ok = form.match(stored).hasMatch();
    if (!ok)
        return QString();
    QString value;
    int i = 0;
    for (const QString &item : stored.split(';', Qt::SkipEmptyParts)) {
        bool numberOk = false;
        long long n = item.toLongLong(&numberOk);
        long long shift = (i % 2 == 0) ? i + 1 : -(i + 1);
        long long unit = n - shift;
        if (!numberOk || unit < 0 || unit > 0xFFFF) {
            ok = false;
            return QString();
        }
        value.append(QChar(char16_t(unit)));
        ++i;
    }
    return value;
}

// A stored value of the wrong kind reads as its default, like a missing one.
int intValue(QSettings *settings, const char *key, int defaultValue)
{
    bool ok = false;
    int value = settings->value(key).toInt(&ok);
    return ok ? value : defaultValue;
}

template <class T> T typedValue(QSettings *settings, const char *key, T defaultValue)
{
    QVariant value = settings->value(key);
    return value.metaType() == QMetaType::fromType<T>() ? value.value<T>() : defaultValue;
}

} // namespace

QString scramble(const QString &value, const QString &keyFile)
{
    if (value.isEmpty())
        return QString();
    QByteArray key;
    if (!readKey(keyFile, key) && !makeKey(keyFile, key))
        return QString();
    QByteArray plain = value.toUtf8();
    QByteArray nonce(nonceLength, 0);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), nonceLength) != 1)
        return QString();
    QByteArray cipher(plain.size(), 0);
    QByteArray tag(tagLength, 0);
    bool ok = false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) == 1
        && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad), int(sizeof(aad) - 1)) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + len, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return QString();
    return QString::fromLatin1(storedPrefix) + QString::fromLatin1((nonce + cipher + tag).toBase64());
}

QString descramble(const QString &stored, const QString &keyFile)
{
    if (stored.isEmpty())
        return QString();
    if (!stored.startsWith(QLatin1String(storedPrefix))) {
        bool ok = false;
        return decodeNumeric(stored, ok);
    }
    QByteArray raw = QByteArray::fromBase64(stored.mid(int(sizeof(storedPrefix)) - 1).toLatin1());
    QByteArray key;
    if (raw.size() < nonceLength + tagLength || !readKey(keyFile, key))
        return QString();
    QByteArray nonce = raw.left(nonceLength);
    QByteArray tag = raw.right(tagLength);
    QByteArray cipher = raw.mid(nonceLength, raw.size() - nonceLength - tagLength);
    QByteArray plain(cipher.size(), 0);
    bool ok = false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad), int(sizeof(aad) - 1)) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len,
                             reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &len) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? QString::fromUtf8(plain) : QString();
}

// ---------------------------------------------------------------------------

CSetupBase::CSetupBase(int mode, bool downloadOnly, QString stamp, QObject *parent)
    : QObject(parent),
      mainWindow(nullptr),
      downloadManager(nullptr),
      settings(nullptr),
      runMode(qMax(mode, 0)),
      expert(false),
      downloadOnly(downloadOnly),
      timeout(-1),
      confirmClose(1),
      programName("Setup"),
      stamp(stamp),
      pageStack(nullptr),
      startPage(nullptr),
      titlePage(nullptr),
      selPage(nullptr),
      dirPage(nullptr),
      dnlPage(nullptr),
      instPage(nullptr),
      ulistPage(nullptr),
      updatePage(nullptr)
{
    settings = new QSettings("TESK", "raduda");
    readProxyAuthentication();
}

CSetupBase::~CSetupBase()
{
    writeSizeSettings();
    writeDataSettings();
    settings->sync();
    delete settings;
    settings = nullptr;
    // Pages first: their frames belong to the window's page stack.
    qDeleteAll(pages);
    pages.clear();
    if (mainWindow) {
        mainWindow->removeEventFilter(this);
        delete mainWindow;
    }
}

QWidget *CSetupBase::makeWindow(QWidget *parent)
{
    if (!mainWindow) {
        mainWindow = new QWidget(parent);
        mainWindow->installEventFilter(this);
        mainWindow->setWindowTitle("TESK 9 Zizid Azoduza (v319)");
        mainWindow->setWindowIcon(QIcon(":/images/tesksetup.png"));
        readSizeSettings();
    }
    return mainWindow;
}

void CSetupBase::show()
{
    if (mainWindow) {
        mainWindow->show();
        mainWindow->raise();
    }
}

bool CSetupBase::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mainWindow && event->type() == QEvent::Close)
        return closeEvent(event);
    return QObject::eventFilter(watched, event);
}

bool CSetupBase::closeEvent(QEvent *)
{
    return false;
}

CSetupPage *CSetupBase::currentPage()
{
    if (!mainWindow || !pageStack)
        return nullptr;
    int index = pageStack->currentIndex();
    return index >= 0 && index < pages.size() ? pages.at(index) : nullptr;
}

void CSetupBase::readDataSettings()
{
    for (CSetupPage *page : pages)
        page->readSettings(settings);
}

void CSetupBase::writeDataSettings()
{
    for (CSetupPage *page : pages)
        page->writeSettings(settings);
}

void CSetupBase::readSizeSettings()
{
    if (!mainWindow)
        return;
    QPoint pos = typedValue(settings, "pos", QPoint(200, 200));
    QSize size = typedValue(settings, "size", QSize(400, 400));
    mainWindow->resize(size);
    mainWindow->move(pos);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen && !QRect(pos, size).intersects(screen->availableGeometry())) {
        mainWindow->resize(400, 400);
        mainWindow->move(200, 200);
    }
}

void CSetupBase::writeSizeSettings()
{
    if (!mainWindow)
        return;
    settings->setValue("pos", mainWindow->pos());
    settings->setValue("size", mainWindow->size());
}

QString CSetupBase::keyFilePath() const
{
    QFileInfo info(settings->fileName());
    return info.path() + "/" + info.completeBaseName() + ".key";
}

void CSetupBase::readProxyAuthentication()
{
    int type = intValue(settings, "ptype", 3);
    QString host = settings->value("proxy", QString()).toString();
    int port = intValue(settings, "port", -1);
    QString user = descramble(settings->value("pxu", QString()).toString(), keyFilePath());
    QString password = descramble(settings->value("pxw", QString()).toString(), keyFilePath());
    if (type == QNetworkProxy::NoProxy || host.isEmpty() || port <= 0 || user.isEmpty())
        return;
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::ProxyType(type), host, quint16(port), user, password));
}

void CSetupBase::writeProxyAuthentication()
{
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    settings->setValue("ptype", int(proxy.type()));
    settings->setValue("proxy", proxy.hostName());
    settings->setValue("port", int(proxy.port()));
    settings->setValue("pxu", scramble(proxy.user(), keyFilePath()));
    settings->setValue("pxw", scramble(proxy.password(), keyFilePath()));
    settings->sync();
}

void CSetupBase::connectDownloadManager(bool connect)
{
    QObject::disconnect(&downloadManager, nullptr, nullptr, nullptr);
    if (connect)
        QObject::connect(&downloadManager, &qtx::DownloadManager::progress, this, &CSetupBase::downloadProgress);
}

void CSetupBase::setTimeout(int milliseconds)
{
    timeout = milliseconds;
    if (timeout > 0)
        QTimer::singleShot(timeout, this, &CSetupBase::timeIsOut);
}

void CSetupBase::timeIsOut()
{
    if (timeout <= 0)
        return;
    confirmClose = 0;
    endRun();
}

void CSetupBase::endRun()
{
    if (mainWindow) {
        // A hidden window (the active check before it turns into a wizard)
        // does not end the event loop when it closes.
        bool wasVisible = mainWindow->isVisible();
        if (mainWindow->close() && !wasVisible)
            QCoreApplication::exit(0);
    } else {
        QCoreApplication::exit(0);
    }
}

bool CSetupBase::getSetupDirectory()
{
    setupDir = getSetupDir();
    // The silent check shows no message: message() stays quiet in that mode.
    if (setupDir.isEmpty()) {
        message(mainWindow, MSG_ERROR, "No TESK setup",
                "Path to TESK installation cannot be identified.<br><br>Make sure that " + programName
                    + " is started from within TESK directory named 'tesk-9'.");
        return false;
    }
    if (runMode != MODE_CHECK_SILENT && !downloadOnly && !QFileInfo(setupDir).isWritable()) {
        message(mainWindow, MSG_ERROR, "No write privileges",
                programName + " does not have write privileges for TESK setup at<br><br>" + setupDir
                    + "<br><br>Please re-start " + programName + " in administrative account.");
        return false;
    }
    restoreDir = getRestoreDir(setupDir);
    if (!QFileInfo(restoreDir).isDir()) {
        message(mainWindow, MSG_ERROR, "Not a binary distribution",
                "Updates can be applied only to binary (precompiled) distributions of TESK "
                "obtained directly from the TESK web site at<br><br>"
                "<a href=\"" TESK_DOWNLOADS_URL "\">" TESK_DOWNLOADS_URL "</a><br><br>"
                "If you think that this message is shown in error, please contact TESK.");
        return false;
    }
    return true;
}

int CSetupBase::message(QWidget *parent, MSG_TYPE type, QString const &title, QString const &text,
                        QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    if (runMode == MODE_AUTO && type == MSG_QUESTION) {
        if (mainWindow)
            mainWindow->show();
        runMode = MODE_AUTO_INTERACTIVE;
    }
    return message1(parent, type, runMode, title, text, buttons, defaultButton);
}

void CSetupBase::downloadProgress(qtx::DownloadData)
{
}

// ---------------------------------------------------------------------------
// Automatic sequence (MODE_AUTO): select every new update, download, apply.

void CSetupBase::startAutoDownload()
{
    if (!ulistPage) {
        endRun();
        return;
    }
    printf("\n TESK 9 RoveDozavi 319\n\n");
    fflush(stdout);
    message(mainWindow, MSG_INFO, "Checking", "Checking for updates");
    int n = ulistPage->selectAll();
    if (n <= 0) {
        message(mainWindow, MSG_INFO, "No New Updates",
                "No new updates detected. Your system is up-to-date.<br>Nothing to do.");
        confirmClose = 0;
        endRun();
        return;
    }
    QString text = QString("%1 new update(s) detected:<br>").arg(n);
    for (const QString &id : ulistPage->getNewUpdateIDs())
        text += "<br>" + id + ":<br>" + QString(id.size() + 1, '~') + "<br>" + ulistPage->getUpdateDesc(id);
    text += "<br>";
    message(mainWindow, MSG_INFO, "New Updates", text);

    if (!dnlPage) {
        endRun();
        return;
    }
    message(mainWindow, MSG_INFO, "New Updates", "Downloading updates<br>");
    if (ulistPage->dataMissing())
        dnlPage->setUpdateData(ulistPage->getDnloadData());
    dnlPage->setTmpDirectory(ulistPage->getUpdateTmpDir());
    if (dirPage)
        dnlPage->setTmpDirectory(dirPage->tmpDirectory());
    connectDownloadManager(false);
    connect(pageOf(dnlPage), SIGNAL(downloadHasFinished()), this, SLOT(startRoveDozavi()));
    dnlPage->startDownload(nullptr, &downloadManager);
}

void CSetupBase::startRoveDozavi()
{
    if (!dnlPage || !dnlPage->success() || !updatePage || !ulistPage) {
        endRun();
        return;
    }
    message(mainWindow, MSG_INFO, "New Updates", "Installing<br>");
    updatePage->setSeries(ulistPage->getSeriesData(), ulistPage->getRestoreData());
    updatePage->setTmpDirectory(ulistPage->getUpdateTmpDir());
    connect(pageOf(updatePage), SIGNAL(updateHasFinished()), this, SLOT(finishRoveDozavi()));
    updatePage->startUpdate(nullptr);
}

void CSetupBase::finishRoveDozavi()
{
    message(mainWindow, MSG_INFO, "New Updates", "Finished");
    endRun();
}

// ---------------------------------------------------------------------------

void CSetupBase::writeUpdateTask()
{
    if (restoreDir.isEmpty())
        return;
    QFile file(restoreDir + "task.bean");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(qCompress(setupTask.toByteArray(1)));
}

bool CSetupBase::readUpdateTask()
{
    if (restoreDir.isEmpty())
        return false;
    QFile file(restoreDir + "task.bean");
    if (!file.open(QIODevice::ReadOnly))
        return false;
    setupData.clear();
    setupFileNames.clear();
    return bool(setupTask.setContent(qUncompress(file.readAll())));
}
