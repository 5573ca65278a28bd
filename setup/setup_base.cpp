#include "setup_base.h"

#include "qtx_proxydialog.h"
#include "qtx_xmlutils.h"
#include "setup_scramble.h"
#include "setup_shared.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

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
    downloadManager.setMemoryLimit(SetupFileLimit);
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
        // Once the window is up, the user's own buttons stop a transfer that
        // hangs; the stall limit was for the runs nobody watches.
        downloadManager.setStallLimit(0);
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
    if (type == QNetworkProxy::NoProxy || host.isEmpty() || !qtx::DownloadManager::validProxyPort(port)
        || user.isEmpty())
        return;
    // Only the types the proxy dialog offers: any other, from a settings
    // file edited by hand, would send every request nowhere.
    if (!qtx::ProxyDialog::offersType(type)) {
        proxyNote = QString("The proxy settings stored in %1 name the proxy type %2, which is none of those the "
                            "proxy settings offer; they are not used.")
                        .arg(settings->fileName())
                        .arg(type);
        return;
    }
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
        // Precise, as the manager's stall limit is: the window-less runs
        // give it the same time, and the watchdog, armed first, must end
        // the run before a stalled transfer is reported as failed.
        QTimer::singleShot(timeout, Qt::PreciseTimer, this, &CSetupBase::timeIsOut);
}

void CSetupBase::timeIsOut()
{
    if (timeout <= 0)
        return;
    confirmClose = 0;
    endRun();
}

// The locations page gives the installation its temporary folder; without
// one the download and installation pages fall back to the folder beside the
// program, which the first of them holds. An update run's folder lies under
// the lock on its installation instead.
bool CSetupBase::holdTmpDirectory()
{
    QString refusal;
    bool held = true;
    if (dirPage)
        held = dirPage->holdTmpDirectory(refusal);
    else if (ulistPage)
        held = true;
    else if (dnlPage)
        held = dnlPage->holdTmpDirectory(refusal);
    else if (instPage)
        held = instPage->holdTmpDirectory(refusal);
    if (held)
        return true;
    message(mainWindow, MSG_ERROR, "Temporary folder", refusal);
    return false;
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

void CSetupBase::connectPageSignal(CSetupPage *page, const char *signal, const char *slot)
{
    // The window knows a page only by its role, so these signals are
    // connected by name; a page class without one is a fault of the build,
    // which must not go unnoticed until a user meets the dead button.
    if (!connect(page, signal, this, slot))
        qFatal("Page class %s lacks the signal %s", page->metaObject()->className(), signal + 1);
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
    const QString listError = ulistPage->getErrorText();
    if (!listError.isEmpty()) {
        message(mainWindow, MSG_ERROR, "Corrupt update data", listError);
        endRun();
        return;
    }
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
        text += "<br>" + id + ":<br>" + QString(id.size() + 1, '~') + "<br>"
                + qtx::getHTMLString(ulistPage->getUpdateDesc(id));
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
    if (dirPage) {
        if (!holdTmpDirectory()) {
            endRun();
            return;
        }
        dnlPage->setTmpDirectory(dirPage->tmpDirectory());
    }
    connectDownloadManager(false);
    connectPageSignal(pageOf(dnlPage), SIGNAL(downloadHasFinished()), SLOT(startRoveDozavi()));
    dnlPage->startDownload(nullptr, &downloadManager);
}

void CSetupBase::startRoveDozavi()
{
    if (!dnlPage || !dnlPage->success() || !updatePage || !ulistPage) {
        endRun();
        return;
    }
    // A -download-only run that may not take the lock changes nothing: the
    // separate applier, started with the rights, installs what it fetched.
    if (!ulistPage->holdsInstallation()) {
        message(mainWindow, MSG_INFO, "New Updates",
                "Downloaded, not installed: this run may not change this TESK setup.<br>"
                "The update applier installs the updates.");
        endRun();
        return;
    }
    message(mainWindow, MSG_INFO, "New Updates", "Installing<br>");
    updatePage->setSeries(ulistPage->getSeriesData(), ulistPage->getRestoreData(),
                          ulistPage->localRestore());
    updatePage->setTmpDirectory(ulistPage->getUpdateTmpDir());
    connectPageSignal(pageOf(updatePage), SIGNAL(updateHasFinished()), SLOT(finishRoveDozavi()));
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
