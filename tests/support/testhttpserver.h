#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

// A small HTTP/1.1 server for tests, listening on 127.0.0.1 on a port the
// system picks. Register what each path answers, call start(), and point the
// client at url(path):
//
//     TestHttpServer server;
//     server.addData("/sm_task.xml", xmlBytes);
//     QVERIFY(server.start());
//     manager.download(server.url("/sm_task.xml"));
//
// Paths are matched without the query string; an unknown path gets a 404.
// Every answer closes its connection. Each request is recorded (requests()).
// setProxyCredentials() makes it act as an HTTP proxy that demands Basic
// credentials (407 without them) and answers absolute-form requests for any
// host from the same paths; refuseProxyLogins() makes it a proxy that turns
// every request down, whatever login it brings. enableTls() makes it an
// HTTPS server.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class TestHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target;             // as sent: "/a/b?x" or "http://host/a/b?x"
        QString path;                  // path only
        QByteArray authorization;      // "Authorization" header, empty when absent
        QByteArray proxyAuthorization; // "Proxy-Authorization" header
    };

    explicit TestHttpServer(QObject *parent = nullptr);

    bool start();
    QUrl url(const QString &path) const;

    void addData(const QString &path, const QByteArray &body);
    // Streamed from disk in blocks, so large files cost no memory.
    void addFile(const QString &path, const QString &fileName);
    void addRedirect(const QString &path, const QString &location, const QByteArray &body = {});
    void addAuthRequired(const QString &path);
    // Answers with that status (404, 500, ...) and body as its error page.
    void addErrorPage(const QString &path, int status, const QByteArray &reason, const QByteArray &body);
    // Announces the whole body, sends its first sentBytes bytes, then closes.
    void addDrop(const QString &path, const QByteArray &body, qint64 sentBytes);
    // Sends the first sentBytes bytes of body without announcing a length,
    // then closes: to the client the body ends there, as if whole.
    void addCut(const QString &path, const QByteArray &body, qint64 sentBytes);
    // Announces the whole body, sends its first sentBytes bytes a moment
    // later, then waits with the connection open until the client goes away.
    // A Qt client may hold back the last bytes of such a part until more data
    // comes, so tests should act on what the client reports as received.
    void addStall(const QString &path, const QByteArray &body, qint64 sentBytes);
    // Reads the request and never answers; the connection stays open until
    // the client goes away.
    void addSilent(const QString &path);
    // Streams `length` zero bytes, announcing them in the head when announce
    // is set (otherwise the body ends when the connection closes), as the
    // body of a 200, or of the error status given.
    void addFlood(const QString &path, qint64 length, bool announce, int status = 200);
    // Announces the whole body and sends `step` bytes of it every intervalMs.
    void addTrickle(const QString &path, const QByteArray &body, qint64 step, int intervalMs);
    // Body bytes of the floods and trickles answered for that path that
    // reached the system's socket so far.
    qint64 bytesSent(const QString &path) const { return sent.value(path); }

    void setProxyCredentials(const QString &user, const QString &password);
    // Every request, a CONNECT too, is answered with the status given (407,
    // or 401 as tinyproxy answers a wrong password), with a Basic challenge
    // or without any; a CONNECT only after connectDelayMs, and with a
    // negative delay never: its connection is closed at once.
    void refuseProxyLogins(int status, bool challenge, int connectDelayMs = 0);
    void enableTls(const QSslCertificate &certificate, const QSslKey &key);

    QList<Request> requests() const { return received; }

signals:
    void requestReceived(const QString &path);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class TestHttpConnection;

    enum Kind { Data, File, Redirect, AuthRequired, ErrorPage, Drop, Cut, Stall, Silent, Flood, Trickle };
    struct Route
    {
        Kind kind = Data;
        QByteArray body;
        QString fileName;
        QString location;
        qint64 sentBytes = 0;
        qint64 length = 0;
        bool announce = true;
        int intervalMs = 0;
        int status = 200;
        QByteArray reason;
    };

    QByteArray expectedProxyAuthorization;
    int refusalStatus = 0;
    bool refusalChallenge = false;
    int refusalConnectDelay = 0;
    QHash<QString, Route> routes;
    QHash<QString, qint64> sent;
    QList<Request> received;
    bool tls = false;
    QSslCertificate tlsCertificate;
    QSslKey tlsKey;
};

// A port on 127.0.0.1 on which nothing listens, 0 when none could be had.
quint16 refusedPort();

#endif
