#include "qtx_dnlmanager.h"

#include "qtx_guardedfile.h"
#include "qtx_messagehandler.h"

#include <QAuthenticator>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTime>
#include <QTimer>
#include <cmath>
#include <cstdio>

namespace qtx {

namespace {
const qint64 ReadBufferSize = 1024 * 1024;
}

// --- DownloadData ---------------------------------------------------------

void DownloadData::init()
{
    status = DNL_NONE;
    downloadedCount = 0;
    totalCount = 0;
    bytesReceived = 0;
    bytesTotal = 0;
    speed = 0.0;
    error = 0;
    netProblem = false;
    url.clear();
    fileName.clear();
    errorString.clear();
}

void DownloadData::setError(QNetworkReply *reply, bool force)
{
    if (reply && (force || error == 0))
        error = reply->error();
    netProblem = error == QNetworkReply::ConnectionRefusedError
                 || error == QNetworkReply::HostNotFoundError
                 || error == QNetworkReply::TimeoutError;
}

bool DownloadData::proxyLoginRefused() const
{
    return error == QNetworkReply::ProxyAuthenticationRequiredError;
}

QString DownloadData::makeErrorMessage(const QString &name) const
{
    // Waiting would not help here: the user has to correct the login.
    if (proxyLoginRefused())
        return name + " has encountered a network problem:<h3><i>" + errorString
               + " </i></h3>The user name or password given for the proxy is wrong or missing.<br><br>"
                 "<i>Please revise the proxy settings.</i>";
    return name + " has encountered a network problem:<h3><i>" + errorString
           + " </i></h3>This is likely to be due to an intermittent<br>unavailability of one of the "
             "web-servers.<br><br><i>Please try again later on.</i>";
}

void DownloadData::makeErrorMessage(QWidget *parent, const QString &name) const
{
    const QString text = makeErrorMessage(name);
    if (parent) {
        MessageHandler::instance().show(parent, ConnectionErrorBox, QMessageBox::Critical, "Connection error", text);
    } else {
        printf(" +++ Connection error: %s\n", text.toLatin1().constData());
        fflush(stdout);
    }
}

// --- DownloadManager ------------------------------------------------------

DownloadManager::DownloadManager(QObject *parent)
    : QObject(parent),
      reply(nullptr),
      failStatus(DownloadData::DNL_FAILED),
      failCode(0),
      failRemovesFile(false),
      proxyLoginOffered(false),
      awaitingProbe(false),
      probedStatus(-1),
      received(0),
      announced(-1),
      stallMark(0),
      stallInterval(0),
      memoryLimit(0),
      destination(DEST_FILE),
      overwrite(true),
      doneCount(0),
      queuedCount(0),
      startPending(false)
{
    dnlRecord.init();
    // Only the application proxy that the program sets counts: left on, Qt
    // reads http_proxy and its kin itself, and would send the traffic to a
    // proxy the program refused (a malformed port reads as port 0 there).
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // Redirects are reported, not followed: the caller checks what arrived.
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    connect(&networkManager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &DownloadManager::proxyAuthenticationRequired, Qt::DirectConnection);
    connect(&networkManager, &QNetworkAccessManager::authenticationRequired, this,
            &DownloadManager::authenticationRequired, Qt::DirectConnection);
    stallTimer.setSingleShot(true);
    // Never early: a coarse timer may fire a few percent before its time.
    stallTimer.setTimerType(Qt::PreciseTimer);
    connect(&stallTimer, &QTimer::timeout, this, &DownloadManager::stalled);
    // Queued: the report that follows may run a dialog, which is not to
    // run inside the probe's socket signal.
    connect(&proxyProbe, &ProxyLoginProbe::answered, this, &DownloadManager::proxyAnswered, Qt::QueuedConnection);
}

DownloadManager::~DownloadManager()
{
}

void DownloadManager::setOutputDir(const QString &dir)
{
    outputDir = dir;
    if (!outputDir.isEmpty() && !outputDir.endsWith('/'))
        outputDir += '/';
}

void DownloadManager::download(const QUrl &url, qint64 announcedSize)
{
    // A start that is already pending or a running transfer picks the URL up;
    // otherwise nothing would ever take it off the queue.
    if (!reply && !startPending)
        scheduleStart();
    queue.append({url, announcedSize});
    ++queuedCount;
}

void DownloadManager::download(const QStringList &urls)
{
    for (const QString &s : urls)
        download(QUrl::fromEncoded(s.toLocal8Bit()));
    if (queue.isEmpty())
        QTimer::singleShot(0, this, &DownloadManager::finished);
}

void DownloadManager::setStallLimit(int milliseconds)
{
    stallInterval = qMax(milliseconds, 0);
    if (stallInterval == 0)
        stallTimer.stop();
}

void DownloadManager::setMemoryLimit(qint64 bytes)
{
    memoryLimit = qMax<qint64>(bytes, 0);
}

void DownloadManager::scheduleStart()
{
    startPending = true;
    QTimer::singleShot(0, this, &DownloadManager::startNextDownload);
}

void DownloadManager::report()
{
    emit progress(dnlRecord);
}

void DownloadManager::startNextDownload()
{
    startPending = false;
    if (reply)
        return; // a transfer is running; its end starts the next one

    if (queue.isEmpty()) {
        dnlRecord.status = DownloadData::DNL_QUEUE_DONE;
        dnlRecord.downloadedCount = doneCount;
        dnlRecord.totalCount = queuedCount;
        dnlRecord.setError(reply, false);
        report();
        emit finished();
        return;
    }

    const Queued next = queue.takeFirst();
    const QUrl &url = next.url;
    md5Sum.reset();
    dnlRecord.md5.clear();
    failText.clear();
    failCode = 0;
    failRemovesFile = false;
    proxyLoginOffered = false;
    probedStatus = -1;
    received = 0;
    stallMark = 0;
    announced = next.announcedSize;
    currentName = url.path().section('/', -1);

    if (destination == DEST_FILE) {
        const QString name = saveFileName(url);
        outputName = name;
        outputFile = std::make_unique<GuardedSaveFile>(name);
        outputFile->setCreateMode(fileMode);
        outputFile->setShareAsFolder(shareAsFolder);
        if (!outputFile->open()) {
            dnlRecord.status = DownloadData::DNL_FILE_ERROR;
            dnlRecord.fileName = name;
            dnlRecord.url = QString::fromLatin1(url.toEncoded());
            dnlRecord.setError(reply, true);
            dnlRecord.errorString =
                "Cannot open file '" + name + "' for writing: " + outputFile->reason();
            outputFile.reset();
            report();
            return;
        }
    }
    dnlBuffer.clear();

    reply = networkManager.get(QNetworkRequest(url));
    // Unlimited, Qt's network thread would keep reading ahead of the hashing
    // and writing here and pile a large download up in memory.
    reply->setReadBufferSize(ReadBufferSize);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
    connect(reply, &QNetworkReply::finished, this, &DownloadManager::downloadFinished);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadManager::downloadReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadManager::checkAnnouncedLength);

    dnlRecord.status = DownloadData::DNL_STARTED;
    dnlRecord.url = QString::fromLatin1(url.toEncoded());
    dnlRecord.setError(reply, true);
    report();
    timer.start();
    if (stallInterval > 0 && reply)
        stallTimer.start(stallInterval);
}

void DownloadManager::downloadReadyRead()
{
    // What still arrives after a transfer was stopped belongs to nobody.
    // A local file can be read whole at once: in pieces, memory stays flat.
    while (reply && failText.isEmpty() && reply->bytesAvailable() > 0)
        takePiece(reply->read(ReadPiece));
}

void DownloadManager::takePiece(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    received += data.size();
    if (beyondMemoryLimit(received)) {
        tooLarge(tooLargeForMemory());
        return;
    }
    if (announced > 0 && received > announced) {
        tooLarge(QString("The server sent more than the %1 bytes announced for %2; the download was stopped")
                     .arg(announced)
                     .arg(currentName));
        return;
    }
    md5Sum.addData(data);
    if (destination != DEST_FILE)
        dnlBuffer.append(data);
    else if (outputFile && !outputFile->write(data))
        fileWriteFailed();
    if (stallInterval > 0 && received - stallMark >= StallMinBytes) {
        stallMark = received;
        stallTimer.start(stallInterval);
    }
}

void DownloadManager::tooLarge(const QString &text)
{
    // An error page is no part of the file: what the server replied counts,
    // not how long it went on about it.
    const int status = httpStatus();
    if (status >= 400)
        failTransfer(DownloadData::DNL_FAILED, errorOfStatus(status),
                     QString("Error transferring %1 - server replied: %2")
                         .arg(reply->request().url().toString(QUrl::RemoveUserInfo),
                              reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
                     true);
    else
        failTransfer(DownloadData::DNL_FAILED, QNetworkReply::UnknownContentError, text, true);
}

bool DownloadManager::beyondMemoryLimit(qint64 bytes) const
{
    return destination != DEST_FILE && memoryLimit > 0 && bytes > memoryLimit;
}

QString DownloadManager::tooLargeForMemory() const
{
    const qint64 MiB = 1024 * 1024;
    const QString limit = memoryLimit % MiB == 0 ? QString("%1 MiB").arg(memoryLimit / MiB)
                                                 : QString("%1 bytes").arg(memoryLimit);
    return QString("The server sent more than %1 for %2, more than the program takes for it; the download was "
                   "stopped")
        .arg(limit, currentName);
}

int DownloadManager::httpStatus() const
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

// The code Qt gives a reply that ends with this status.
int DownloadManager::errorOfStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    }
    return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
}

void DownloadManager::checkAnnouncedLength()
{
    // A compressed body's length says nothing about what it unpacks to; the
    // count of delivered bytes still holds such a transfer to its size. An
    // error page's length says nothing about the file.
    if (!reply || !reply->rawHeader("Content-Encoding").isEmpty() || httpStatus() >= 400)
        return;
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (!ok)
        return;
    if (beyondMemoryLimit(length))
        failTransfer(DownloadData::DNL_FAILED, QNetworkReply::UnknownContentError, tooLargeForMemory(), true);
    else if (announced > 0 && length > announced)
        failTransfer(DownloadData::DNL_FAILED, QNetworkReply::UnknownContentError,
                     QString("The server offered %1 bytes for %2, more than the %3 announced; the download "
                             "was stopped")
                         .arg(length)
                         .arg(currentName)
                         .arg(announced),
                     true);
}

void DownloadManager::stalled()
{
    if (!reply || !failText.isEmpty())
        return;
    // Bytes that already wait to be read are progress the event loop has
    // not passed on yet.
    if (reply->bytesAvailable() > 0) {
        downloadReadyRead();
        if (stallTimer.isActive())
            return;
    }
    const QString seconds = QString::number(stallInterval / 1000.0);
    failTransfer(DownloadData::DNL_FAILED, QNetworkReply::TimeoutError,
                 QString("The download of %1 stalled: less than %2 bytes arrived in %3 s")
                     .arg(currentName)
                     .arg(StallMinBytes)
                     .arg(seconds),
                 false);
}

void DownloadManager::fileWriteFailed()
{
    // A full disk must not end as a success (the MD5 covers what arrived,
    // not what reached the file), nor as a network failure: the transfer
    // ends as a file error, without its partial file.
    failTransfer(DownloadData::DNL_FILE_ERROR, QNetworkReply::OperationCanceledError, outputFile->errorString(),
                 true);
}

void DownloadManager::failTransfer(int status, int code, const QString &text, bool removeFile)
{
    if (!failText.isEmpty() || !reply)
        return;
    failStatus = status;
    failText = text;
    failCode = code;
    failRemovesFile = removeFile;
    stallTimer.stop();
    // Stopped from the event loop, so that its end is not reported from
    // inside the read or check that found the fault.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

void DownloadManager::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    dnlRecord.bytesReceived = bytesReceived;
    dnlRecord.bytesTotal = bytesTotal;
    dnlRecord.status = DownloadData::DNL_PROGRESS;
    // A report within the first millisecond counts as one millisecond rather
    // than dividing by zero.
    const qint64 ms = qMax<qint64>(timer.elapsed(), 1);
    dnlRecord.speed = bytesReceived * 1000.0 / double(ms);
    dnlRecord.setError(reply, false);
    report();
}

void DownloadManager::downloadFinished()
{
    downloadReadyRead(); // whatever is still buffered belongs to this transfer
    stallTimer.stop();
    if (destination == DEST_FILE && outputFile) {
        const bool failed = !failText.isEmpty() || (reply && reply->error() != QNetworkReply::NoError);
        if (failed && keepNameOnFailure)
            outputFile->cancel();
        else if (!failRemovesFile && !outputFile->commit().isEmpty())
            fileWriteFailed();
        outputFile.reset();
    }
    if (reply && failText.isEmpty() && probeProxy())
        return; // the end is reported once the proxy has answered
    finishTransfer();
}

bool DownloadManager::probeProxy()
{
    const QUrl url = reply->request().url();
    const QNetworkProxy proxy = proxyFor(url);
    if (!isHttpProxy(proxy))
        return false;
    const bool tunnel = url.scheme() == "https";
    // Through a tunnel a 401 is the server's own; the tunnel's CONNECT
    // answered in a way Qt does not read may be the proxy's refusal. A
    // plain request's 401 may come from either.
    const QNetworkReply::NetworkError code = reply->error();
    const bool doubtful = tunnel ? code == QNetworkReply::UnknownNetworkError || code == QNetworkReply::UnknownProxyError
                                 : code == QNetworkReply::AuthenticationRequiredError;
    if (!doubtful)
        return false;
    awaitingProbe = true;
    proxyProbe.start(proxy, url.host(), quint16(url.port(tunnel ? 443 : 80)), ProbeTimeout);
    return true;
}

void DownloadManager::proxyAnswered(int status)
{
    if (!awaitingProbe)
        return; // the transfer was cancelled meanwhile
    awaitingProbe = false;
    probedStatus = status;
    finishTransfer();
}

void DownloadManager::finishTransfer()
{
    if (reply) {
        if (!failText.isEmpty()) {
            dnlRecord.status = failStatus;
            dnlRecord.errorString = failText;
            if (failStatus == DownloadData::DNL_FILE_ERROR)
                dnlRecord.fileName = outputName;
            // The abort's own code would hide why the transfer was stopped.
            dnlRecord.error = failCode;
        } else if (reply->error() != QNetworkReply::NoError) {
            dnlRecord.status = DownloadData::DNL_FAILED;
            const QString refusal = proxyRefusal();
            if (!refusal.isEmpty()) {
                dnlRecord.errorString = refusal;
                dnlRecord.error = QNetworkReply::ProxyAuthenticationRequiredError;
            } else if (reply->error() == QNetworkReply::AuthenticationRequiredError) {
                dnlRecord.errorString = probedStatus == 0 ? undecidedLoginText(reply->request().url())
                                                          : serverLoginText(reply->request().url());
            } else {
                // Qt names the URL in its texts, user name and password included.
                dnlRecord.errorString = withoutCredentials(reply->errorString(), reply->request().url());
            }
        } else {
            ++doneCount;
            dnlRecord.status = DownloadData::DNL_SUCCEEDED;
        }
        dnlRecord.setError(reply, false);
    } else {
        dnlRecord.status = DownloadData::DNL_NO_REPLY;
    }
    dnlRecord.md5 = getMD5();
    QNetworkReply *const finishedReply = reply;
    report();

    // A receiver that cancelled inside this report has released the reply;
    // after a cancellation nothing more is started or reported.
    if (finishedReply && !reply)
        return;
    if (reply)
        reply->deleteLater();
    reply = nullptr;
    // After a file error the manager waits, as when the file cannot be
    // opened: the next URL would meet the same disk.
    if (dnlRecord.status != DownloadData::DNL_FILE_ERROR)
        startNextDownload();
}

void DownloadManager::cancelDownload()
{
    stallTimer.stop();
    awaitingProbe = false;
    proxyProbe.stop();
    if (reply) {
        // The reply may be the sender of the signal we are called from, so it
        // is aborted now and freed from the event loop.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    // What was written goes; the name keeps what it had.
    outputFile.reset();
    dnlBuffer.clear();
    dnlRecord.status = DownloadData::DNL_CANCELLED;
    dnlRecord.md5 = getMD5();
    report();
}

QString DownloadManager::getMD5() const
{
    return md5Sum.hexResult();
}

QString DownloadManager::saveFileName(const QUrl &url) const
{
    QString name = url.path().section('/', -1);
    if (name.isEmpty())
        name = "download";
    name.prepend(outputDir);
    if (!overwrite && QFile::exists(name)) {
        int i = 0;
        while (QFile::exists(name + '.' + QString::number(i)))
            ++i;
        name += '.' + QString::number(i);
    }
    return name;
}

QString DownloadManager::getProgressString(double speed, qint64 bytesLeft)
{
    double value;
    QString unit;
    if (speed < 1024) {
        value = speed;
        unit = "bytes/sec";
    } else if (speed < 1024 * 1024) {
        value = speed / 1024;
        unit = "kB/s";
    } else {
        value = speed / (1024 * 1024);
        unit = "MB/s";
    }
    const QString speedText = QString("%1 ").arg(value, 3, 'f', 1) + unit;
    if (bytesLeft < 0 || !(speed > 0))
        return speedText;

    // A time of day, so it wraps after 24 hours; fmod keeps huge values finite.
    const double seconds = std::fmod(std::trunc(bytesLeft / speed), 86400.0);
    const QTime left = QTime(0, 0, 0).addSecs(int(seconds));
    return "time remaining: " + left.toString("hh:mm:ss") + " at " + speedText;
}

void DownloadManager::detectProxy()
{
    const QString value = qEnvironmentVariable("http_proxy");
    static const QRegularExpression re("(http://)?(.*):(\\d*)/?",
                                       QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = re.match(value);
    if (!match.hasMatch())
        return;

    QString host = match.captured(2);
    if (host.endsWith(".pac", Qt::CaseInsensitive))
        return;
    bool ok = false;
    const qint64 port = match.captured(3).toLongLong(&ok, 10);
    if (!ok || !validProxyPort(port))
        return;

    QString user, password;
    if (host.contains('@')) {
        const QStringList pieces = host.split('@');
        const QStringList credentials = pieces.at(0).split(':');
        host = pieces.at(1);
        user = credentials.at(0);
        password = credentials.value(1);
    }
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port), user, password));
}

bool DownloadManager::validProxyPort(qint64 port)
{
    return port >= 1 && port <= 65535;
}

QString DownloadManager::withoutCredentials(const QString &text, const QUrl &url)
{
    if (url.userInfo().isEmpty())
        return text;
    QString result = text;
    // The login as each way of writing the URL spells it: what the URL
    // loses when it is written without it.
    const QUrl::FormattingOptions forms[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::DecodeReserved};
    for (const QUrl::FormattingOptions form : forms) {
        const QString with = url.toString(form);
        const QString without = url.toString(form | QUrl::RemoveUserInfo);
        const qsizetype start = url.scheme().size() + 3; // after "scheme://"
        const QString login = with.mid(start, with.size() - without.size());
        if (login.endsWith('@') && with.mid(start - 3, 3) == "://")
            result.replace("://" + login, "://");
    }
    return result;
}

QNetworkProxy DownloadManager::proxyFor(const QUrl &url)
{
    return QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url)).value(0);
}

bool DownloadManager::isHttpProxy(const QNetworkProxy &proxy)
{
    return (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy)
           && !proxy.hostName().isEmpty();
}

QString DownloadManager::proxyRefusal() const
{
    const QNetworkProxy proxy = proxyFor(reply->request().url());
    // Qt's own verdict, or the proxy's answer to the probe: some proxies
    // (tinyproxy) turn a wrong login down with 401, as a web server asks
    // for one.
    const bool refused = reply->error() == QNetworkReply::ProxyAuthenticationRequiredError || probedStatus == 401
                         || probedStatus == 407;
    if (!refused || proxy.hostName().isEmpty())
        return QString();
    return QString("The proxy %1:%2 refused the login").arg(proxy.hostName()).arg(proxy.port());
}

QString DownloadManager::serverLoginText(const QUrl &url)
{
    const int port = url.port(url.scheme() == "https" ? 443 : 80);
    return QString("The server %1:%2 asks for a login for %3")
        .arg(url.host())
        .arg(port)
        .arg(url.path().section('/', -1));
}

QString DownloadManager::undecidedLoginText(const QUrl &url)
{
    const QNetworkProxy proxy = proxyFor(url);
    return QString("A login was asked for %1 through the proxy %2:%3")
        .arg(url.path().section('/', -1), proxy.hostName())
        .arg(proxy.port());
}

void DownloadManager::proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *authenticator)
{
    // A second challenge within one transfer means the login was turned
    // down: answered again, Qt would try the same login for ever.
    if (proxyLoginOffered)
        return;
    proxyLoginOffered = true;
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    authenticator->setUser(proxy.user());
    authenticator->setPassword(proxy.password());
}

void DownloadManager::authenticationRequired(QNetworkReply *, QAuthenticator *authenticator)
{
    // Only the manager's own proxy setting, which is never set: a web server
    // gets empty credentials and never the proxy's.
    authenticator->setUser(networkManager.proxy().user());
    authenticator->setPassword(networkManager.proxy().password());
}

} // namespace qtx
