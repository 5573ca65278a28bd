#ifndef QTX_DNLMANAGER_H
#define QTX_DNLMANAGER_H

#include "qtx_md5stream.h"
#include "qtx_proxyprobe.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class QAuthenticator;
class QNetworkReply;
class QWidget;

namespace qtx {

class GuardedSaveFile;

// The running progress record of a DownloadManager. Every report is a full
// copy; a field that an event does not set keeps the value of an earlier event,
// so a consumer reads only the fields that belong to the status it acts on.
class DownloadData
{
public:
    enum {
        DNL_NONE = -1,
        DNL_STARTED = 0,
        DNL_FILE_ERROR = 1,
        DNL_PROGRESS = 2,
        DNL_QUEUE_DONE = 3,
        DNL_FAILED = 4,
        DNL_SUCCEEDED = 5,
        DNL_CANCELLED = 6,
        DNL_NO_REPLY = 7
    };

    DownloadData() { init(); }

    void init();
    // The first error code recorded during a transfer sticks unless forced.
    void setError(QNetworkReply *reply, bool force);
    // The proxy turned the login down (a 407, or a proxy's 401, recorded as
    // ProxyAuthenticationRequiredError): its user name or password is wrong
    // or missing, which the user can correct.
    bool proxyLoginRefused() const;
    QString makeErrorMessage(const QString &name) const;
    void makeErrorMessage(QWidget *parent, const QString &name) const;

    qint32 status;
    int downloadedCount;
    int totalCount;
    qint64 bytesReceived;
    qint64 bytesTotal;
    double speed;
    int error;
    QString url;
    QString fileName;
    QString errorString;
    QString md5;
    bool netProblem;
};

// Fetches URLs one at a time from a first-in first-out queue, into files of an
// output directory or into memory, hashing every transfer on the fly.
//
// Three limits guard against a server that misbehaves: a URL queued with the
// size announced for it fails as soon as it delivers more (its partial file
// is removed), a transfer into memory fails beyond the memory limit, and
// with a stall limit set a transfer fails when less than StallMinBytes
// arrive within that time. An error page is judged by its status, never by
// its size.
class DownloadManager : public QObject
{
    Q_OBJECT

public:
    enum { DEST_FILE = 0, DEST_BUFFER = 1 };
    // The least progress a transfer must make within the stall limit: a
    // trickle of a few bytes now and then counts as stalled too.
    static const qint64 StallMinBytes = 1024;

    explicit DownloadManager(QObject *parent = nullptr);
    ~DownloadManager() override;

    void setDestination(int dest) { destination = dest; }
    void setOverwrite(bool b) { overwrite = b; }
    void setOutputDir(const QString &dir);
    // The mode, less the umask, of the files fetched from now on; 0666
    // until set.
    void setFileMode(int mode) { fileMode = mode; }
    // A file fetched into a folder that a group shares gets the group's read
    // and write, whatever the umask (GuardedSaveFile::setShareAsFolder).
    // Off by default: only the bundle folder of a shared release asks.
    void setShareAsFolder(bool share) { shareAsFolder = share; }
    // A file transfer that fails puts nothing at its name, which keeps what
    // it had. Off by default: what arrived is put there.
    void setKeepNameOnFailure(bool keep) { keepNameOnFailure = keep; }

    // announcedSize above 0: the transfer may bring at most that many bytes.
    void download(const QUrl &url, qint64 announcedSize = -1);
    void download(const QStringList &urls);
    // Milliseconds within which every transfer must bring StallMinBytes more
    // (or end); 0 or less: no limit.
    void setStallLimit(int milliseconds);
    int stallLimit() const { return stallInterval; }
    // The most a transfer into memory (any destination but DEST_FILE) may
    // bring; 0 or less: no limit.
    void setMemoryLimit(qint64 bytes);
    void cancelDownload();
    // Drops the URLs that wait for their turn; a running transfer goes on.
    void clearQueue() { queue.clear(); }

    QString getMD5() const;
    QString saveFileName(const QUrl &url) const;

    static QString getProgressString(double speed, qint64 bytesLeft);
    static void detectProxy();
    // Whether port can be a proxy's port (1 to 65535): anything else is
    // refused where a port is read, never wrapped to 16 bits.
    static bool validProxyPort(qint64 port);
    // text with the user name and password of url taken out wherever url
    // appears in it, for what is printed or logged.
    static QString withoutCredentials(const QString &text, const QUrl &url);

    QByteArray dnlBuffer;

signals:
    void finished();
    void progress(qtx::DownloadData dnlData);

private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void stalled();
    void checkAnnouncedLength();
    void proxyAnswered(int status);

private:
    // Bytes taken from a reply at a time.
    static const qint64 ReadPiece = 1 << 20;
    // Hashes, stores and counts a piece of the transfer.
    void takePiece(const QByteArray &data);

    struct Queued
    {
        QUrl url;
        qint64 announcedSize;
    };

    void scheduleStart();
    // Stops a transfer that brought more than it may: as the failure its
    // status says when that is an error, else with text.
    void tooLarge(const QString &text);
    // Whether bytes are more than a transfer into memory may bring.
    bool beyondMemoryLimit(qint64 bytes) const;
    QString tooLargeForMemory() const;
    // The running reply's HTTP status; 0 before it is known.
    int httpStatus() const;
    static int errorOfStatus(int status);
    void fileWriteFailed();
    // Stops the running transfer from the event loop; it then ends with
    // status (DNL_FAILED, or DNL_FILE_ERROR for its file), this code and
    // text, its partial file removed when removeFile is set. The first
    // reason given sticks.
    void failTransfer(int status, int code, const QString &text, bool removeFile);
    // How long the proxy may take to answer the probe.
    static const int ProbeTimeout = 10000;
    // Asks the proxy whether it turned the login down, when the failed
    // reply leaves that in doubt; false when there is nothing to ask.
    bool probeProxy();
    // Reports the end of the transfer and starts the next.
    void finishTransfer();
    static QNetworkProxy proxyFor(const QUrl &url);
    static bool isHttpProxy(const QNetworkProxy &proxy);
    // "The proxy <host>:<port> refused the login" when the reply failed
    // because the proxy it went through turned the login down; else empty.
    QString proxyRefusal() const;
    // What a web server's request for a login is reported as.
    static QString serverLoginText(const QUrl &url);
    // A login asked for through a proxy that did not answer the probe:
    // either the proxy or the server may have asked.
    static QString undecidedLoginText(const QUrl &url);
    void report();

    QNetworkAccessManager networkManager;
    // Summed beside the transfer; getMD5 waits for it to catch up.
    mutable Md5Stream md5Sum;
    QList<Queued> queue;
    QNetworkReply *reply;
    // A file of its own, put in place by a rename when the transfer ends:
    // whatever stands at the name, a link another account left there
    // included, is replaced and never written through.
    std::unique_ptr<GuardedSaveFile> outputFile;
    // Its name, kept for the report of a transfer that ended.
    QString outputName;
    QElapsedTimer timer;
    QTimer stallTimer;
    QString outputDir;
    int fileMode = 0666;
    QString currentName;
    // Why the running transfer was stopped; empty while it goes on.
    QString failText;
    int failStatus;
    int failCode;
    bool failRemovesFile;
    // The running transfer was given the proxy's login.
    bool proxyLoginOffered;
    ProxyLoginProbe proxyProbe;
    bool awaitingProbe;
    // The proxy's answer to the probe of this transfer: 0 when none came,
    // -1 when the proxy was not asked.
    int probedStatus;
    qint64 received;
    qint64 announced;
    qint64 stallMark;
    int stallInterval;
    qint64 memoryLimit;
    int destination;
    DownloadData dnlRecord;
    bool overwrite;
    bool shareAsFolder = false;
    bool keepNameOnFailure = false;
    int doneCount;
    int queuedCount;
    bool startPending;
};

} // namespace qtx

Q_DECLARE_METATYPE(qtx::DownloadData)

#endif
