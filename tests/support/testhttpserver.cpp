/*
 * An HTTP server on the loopback address that answers each path the way a test has set up, from a
 * plain body to answers that stall, break off or go on for long. The add methods fill a table of
 * routes. Each accepted socket gets a TestHttpConnection, which collects the request head, records
 * it in the server, applies the login rules and only then looks up the route. Streamed answers are
 * driven by the socket's bytesWritten signal. Everything depends on signals and timers, so the
 * event loop of the server's thread must run while a client waits.
 */
#include "testhttpserver.h"

#include <QFile>
#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>

// One client connection: reads a request head, answers it, closes.
class TestHttpConnection : public QObject
{
public:
    TestHttpConnection(TestHttpServer *server, QTcpSocket *socket)
        : QObject(server), server(server), socket(socket)
    {
        // The socket belongs to the connection and the connection to the server, so deleting the
        // server removes both; otherwise the connection deletes itself once the socket has
        // disconnected.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &TestHttpConnection::readHead);
        connect(socket, &QTcpSocket::bytesWritten, this, &TestHttpConnection::written);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    // Both the largest piece written at once and the queue length above which sendMore() adds
    // nothing.
    static constexpr qint64 Block = 256 * 1024;

    void readHead()
    {
        if (answered)
            return;
        // The head may arrive in several pieces, so it is collected until the blank line that ends
        // it. Setting answered then makes later input, such as a request body, go unread instead
        // of starting a second answer.
        head += socket->readAll();
        const int end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        answered = true;
        answer(parse(head.left(end)));
    }

    static TestHttpServer::Request parse(const QByteArray &text)
    {
        TestHttpServer::Request request;
        const QList<QByteArray> lines = text.split('\n');
        // value() gives an empty word where the line is too short, so a malformed request line
        // does not go out of range. "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1" and, further
        // down, the path "/a".
        const QList<QByteArray> words = lines.value(0).trimmed().split(' ');
        request.method = words.value(0);
        request.target = words.value(1);
        const QUrl url = request.target.startsWith('/')
                             ? QUrl(QStringLiteral("http://x") + QString::fromLatin1(request.target))
                             : QUrl(QString::fromLatin1(request.target));
        request.path = url.path();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            // Header names are case-insensitive, hence the lower case. Only the first colon
            // separates, so a value may contain more of them.
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "authorization")
                request.authorization = value;
            else if (name == "proxy-authorization")
                request.proxyAuthorization = value;
        }
        return request;
    }

    void answer(const TestHttpServer::Request &request)
    {
        // Recorded ahead of all checks, so requests that are refused or have no route are listed
        // too. A slot connected directly to the signal runs before the answer is chosen and can
        // still change it.
        server->received.append(request);
        emit server->requestReceived(request.path);

        // A refusal status other than 0 overrides both the expected credentials and the routes:
        // even a correct login is turned down.
        if (server->refusalStatus) {
            const bool proxyStatus = server->refusalStatus == 407;
            QByteArray challenge;
            if (server->refusalChallenge)
                challenge = QByteArray(proxyStatus ? "Proxy-Authenticate" : "WWW-Authenticate")
                            + ": Basic realm=\"test proxy\"\r\n";
            const QByteArray reason = proxyStatus ? "Proxy Authentication Required" : "Unauthorized";
            const int delay = request.method == "CONNECT" ? server->refusalConnectDelay : 0;
            // Only CONNECT can have a negative delay here; its connection is closed without an
            // answer.
            if (delay < 0) {
                socket->disconnectFromHost();
                return;
            }
            // With this as context, the late answer is dropped if the client leaves first and the
            // connection is deleted.
            QTimer::singleShot(delay, this, [this, reason, challenge] {
                sendWhole(server->refusalStatus, reason, challenge, "login refused");
            });
            return;
        }
        // An empty expectation means that no proxy login is asked for. Otherwise the whole header
        // value has to match, including "Basic ".
        if (!server->expectedProxyAuthorization.isEmpty()
            && request.proxyAuthorization != server->expectedProxyAuthorization) {
            sendWhole(407, "Proxy Authentication Required",
                      "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n", "proxy credentials needed");
            return;
        }
        // The lookup uses the path without its query, so "/a?b=1" finds the route "/a".
        const auto it = server->routes.constFind(request.path);
        if (it == server->routes.constEnd()) {
            sendWhole(404, "Not Found", {}, "not found");
            return;
        }
        const TestHttpServer::Route &route = *it;
        switch (route.kind) {
        case TestHttpServer::Data:
            sendWhole(200, "OK", {}, route.body);
            break;
        case TestHttpServer::Redirect:
            sendWhole(302, "Found", "Location: " + route.location.toUtf8() + "\r\n", route.body);
            break;
        case TestHttpServer::AuthRequired:
            sendWhole(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"test server\"\r\n",
                      "credentials needed");
            break;
        case TestHttpServer::ErrorPage:
            sendWhole(route.status, route.reason, {}, route.body);
            break;
        case TestHttpServer::Drop:
            // The head announces the whole body, so the client can tell that it is incomplete: of
            // 1000 bytes with sentBytes 300, 700 are missing when the connection closes.
            socket->write(headFor(200, "OK", {}, route.body.size()));
            socket->write(route.body.left(route.sentBytes));
            socket->disconnectFromHost();
            break;
        case TestHttpServer::Cut:
            // Without a Content-Length the end of the connection is the end of the body, so
            // nothing in the answer tells the client that the rest is missing.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Connection: close\r\n\r\n");
            socket->write(route.body.left(route.sentBytes));
            socket->disconnectFromHost();
            break;
        case TestHttpServer::Stall:
            // Qt's HTTP client passes on body bytes that arrive together with
            // the head only when more data follows, so the part comes later.
            socket->write(headFor(200, "OK", {}, route.body.size()));
            // The part is copied into the lambda because the route may have changed when the timer
            // fires. The socket is not closed afterwards, so the client goes on waiting for the
            // rest.
            QTimer::singleShot(100, this, [this, part = route.body.left(route.sentBytes)] {
                socket->write(part);
            });
            break;
        case TestHttpServer::Silent:
            // No byte is sent and the connection stays open until the client or the server ends
            // it.
            break;
        case TestHttpServer::Flood: {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason
                              + "\r\nContent-Type: application/octet-stream\r\n";
            if (route.announce)
                head += "Content-Length: " + QByteArray::number(route.length) + "\r\n";
            socket->write(head + "Connection: close\r\n\r\n");
            // Taken before any body byte is queued, so it is the length of the head alone, which
            // written() leaves out of its count.
            headBytes = socket->bytesToWrite();
            path = request.path;
            floodLeft = route.length;
            flooding = true;
            sendMore();
            break;
        }
        case TestHttpServer::Trickle: {
            socket->write(headFor(200, "OK", {}, route.body.size()));
            headBytes = socket->bytesToWrite();
            path = request.path;
            auto *timer = new QTimer(this);
            // The lambda keeps its own body and offset from one tick to the next. Ten bytes with a
            // step of 4 go out as 4, 4 and 2; the offset is then 12, past the end, and the
            // connection closes. The timer is a child of the connection and goes with it.
            connect(timer, &QTimer::timeout, this,
                    [this, timer, body = route.body, step = route.sentBytes, offset = qint64(0)]() mutable {
                        socket->write(body.mid(offset, step));
                        offset += step;
                        if (offset >= body.size()) {
                            timer->stop();
                            socket->disconnectFromHost();
                        }
                    });
            timer->start(route.intervalMs);
            break;
        }
        case TestHttpServer::File:
            file.setFileName(route.fileName);
            if (!file.open(QIODevice::ReadOnly)) {
                sendWhole(500, "Internal Server Error", {}, "cannot read " + route.fileName.toUtf8());
                return;
            }
            socket->write(headFor(200, "OK", {}, file.size()));
            // Queues the first block; the bytesWritten signals bring the others. path stays empty
            // for files, so their bytes are not added to sent.
            sendMore();
            break;
        }
    }

    static QByteArray headFor(int code, const QByteArray &reason, const QByteArray &extra, qint64 length)
    {
        // extra must be empty or consist of complete header lines, each with its own line end, as
        // it is inserted unchanged.
        return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n" + extra
               + "Content-Type: application/octet-stream\r\nContent-Length: "
               + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    }

    void sendWhole(int code, const QByteArray &reason, const QByteArray &extra, const QByteArray &body)
    {
        socket->write(headFor(code, reason, extra, body.size()) + body);
        // disconnectFromHost() first lets the queued bytes go out, so closing right after the
        // write does not shorten the answer.
        socket->disconnectFromHost();
    }

    // Counts the body bytes that left, then keeps the stream going.
    void written(qint64 bytes)
    {
        // The head leaves first, so bytes are charged to it until it is used up: with 120 head
        // bytes left and 200 written, 80 count as body.
        const qint64 head = qMin(bytes, headBytes);
        headBytes -= head;
        if (!path.isEmpty())
            server->sent[path] += bytes - head;
        sendMore();
    }

    // Keeps about one block queued while a file or a flood is streamed.
    void sendMore()
    {
        if (flooding) {
            // Stopping above one block keeps memory use at about two blocks however long the flood
            // is. A length of 600 KiB goes out in pieces of 256, 256 and 88 KiB.
            while (floodLeft > 0 && socket->bytesToWrite() <= Block) {
                const qint64 n = qMin(floodLeft, Block);
                socket->write(QByteArray(n, '\0'));
                floodLeft -= n;
            }
            if (floodLeft == 0) {
                // Cleared because bytesWritten still fires while the queue drains; those calls
                // then find neither a flood nor an open file and return.
                flooding = false;
                socket->disconnectFromHost();
            }
            return;
        }
        // An open file marks a file answer in progress; for the other kinds of answer the call
        // ends here.
        if (!file.isOpen() || socket->bytesToWrite() > Block)
            return;
        const QByteArray block = file.read(Block);
        if (!block.isEmpty())
            socket->write(block);
        if (file.atEnd()) {
            // Closing the file keeps later bytesWritten signals from reading on. An empty file
            // gets here on the first call, right after its head.
            file.close();
            socket->disconnectFromHost();
        }
    }

    TestHttpServer *server;
    QTcpSocket *socket;
    QByteArray head;
    bool answered = false;
    QFile file;
    QString path;         // of a flood or trickle, whose bytes are counted
    qint64 headBytes = 0; // bytes of the answer's head not yet written
    qint64 floodLeft = 0;
    bool flooding = false;
};

TestHttpServer::TestHttpServer(QObject *parent) : QTcpServer(parent) {}

bool TestHttpServer::start()
{
    // Port 0 lets the system choose a free port, so url() has the right port only after this has
    // succeeded.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl TestHttpServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(tls ? "https" : "http");
    url.setHost("127.0.0.1");
    url.setPort(serverPort());
    // Resolving, rather than setting the path, keeps a query in the argument: "/a?b=1" stays a
    // path with a query.
    return url.resolved(QUrl(path));
}

void TestHttpServer::addData(const QString &path, const QByteArray &body)
{
    Route route;
    route.body = body;
    routes.insert(path, route);
}

void TestHttpServer::addFile(const QString &path, const QString &fileName)
{
    Route route;
    route.kind = File;
    route.fileName = fileName;
    routes.insert(path, route);
}

void TestHttpServer::addRedirect(const QString &path, const QString &location, const QByteArray &body)
{
    Route route;
    route.kind = Redirect;
    route.location = location;
    route.body = body;
    routes.insert(path, route);
}

void TestHttpServer::addAuthRequired(const QString &path)
{
    Route route;
    route.kind = AuthRequired;
    routes.insert(path, route);
}

void TestHttpServer::addErrorPage(const QString &path, int status, const QByteArray &reason, const QByteArray &body)
{
    Route route;
    route.kind = ErrorPage;
    route.status = status;
    route.reason = reason;
    route.body = body;
    routes.insert(path, route);
}

void TestHttpServer::addDrop(const QString &path, const QByteArray &body, qint64 sentBytes)
{
    Route route;
    route.kind = Drop;
    route.body = body;
    route.sentBytes = sentBytes;
    routes.insert(path, route);
}

void TestHttpServer::addCut(const QString &path, const QByteArray &body, qint64 sentBytes)
{
    Route route;
    route.kind = Cut;
    route.body = body;
    route.sentBytes = sentBytes;
    routes.insert(path, route);
}

void TestHttpServer::addStall(const QString &path, const QByteArray &body, qint64 sentBytes)
{
    Route route;
    route.kind = Stall;
    route.body = body;
    route.sentBytes = sentBytes;
    routes.insert(path, route);
}

void TestHttpServer::addSilent(const QString &path)
{
    Route route;
    route.kind = Silent;
    routes.insert(path, route);
}

void TestHttpServer::addFlood(const QString &path, qint64 length, bool announce, int status)
{
    Route route;
    route.kind = Flood;
    route.status = status;
    route.reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    route.length = length;
    route.announce = announce;
    routes.insert(path, route);
}

void TestHttpServer::addTrickle(const QString &path, const QByteArray &body, qint64 step, int intervalMs)
{
    Route route;
    route.kind = Trickle;
    route.body = body;
    // For a trickle this field holds the bytes per tick, not a total.
    route.sentBytes = step;
    route.intervalMs = intervalMs;
    routes.insert(path, route);
}

void TestHttpServer::setProxyCredentials(const QString &user, const QString &password)
{
    // The form of HTTP Basic credentials: user "a" with password "b" gives "a:b" in base64, "Basic
    // YTpi".
    expectedProxyAuthorization = "Basic " + (user + ':' + password).toUtf8().toBase64();
}

void TestHttpServer::refuseProxyLogins(int status, bool challenge, int connectDelayMs)
{
    // A status of 0 ends the refusals, as answer() tests for a value other than 0.
    refusalStatus = status;
    refusalChallenge = challenge;
    refusalConnectDelay = connectDelayMs;
}

void TestHttpServer::enableTls(const QSslCertificate &certificate, const QSslKey &key)
{
    // Read as each connection arrives, so it applies to later connections only; url() switches to
    // https at once.
    tls = true;
    tlsCertificate = certificate;
    tlsKey = key;
}

// Takes the place of QTcpServer's own handling, so connections are not queued for
// nextPendingConnection().
void TestHttpServer::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket;
    if (tls) {
        auto *sslSocket = new QSslSocket;
        sslSocket->setSocketDescriptor(socketDescriptor);
        // The certificate and key have to be in place before the handshake starts. The handshake
        // goes on in the event loop, and readHead() sees only decrypted bytes.
        sslSocket->setLocalCertificate(tlsCertificate);
        sslSocket->setPrivateKey(tlsKey);
        sslSocket->startServerEncryption();
        socket = sslSocket;
    } else {
        socket = new QTcpSocket;
        socket->setSocketDescriptor(socketDescriptor);
    }
    new TestHttpConnection(this, socket);
}

quint16 refusedPort()
{
    QTcpServer probe;
    // The probe stops listening when it goes out of scope, so connections to its port are refused
    // until something else takes it. 0 means that no port could be had.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}
