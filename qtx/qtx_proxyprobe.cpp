#include "qtx_proxyprobe.h"

#include <QRegularExpression>

namespace qtx {

namespace {
// An answer's status line is short; a proxy that sends more without a line
// end is not answering in HTTP.
const int MaxStatusLine = 8 * 1024;
}

ProxyLoginProbe::ProxyLoginProbe(QObject *parent) : QObject(parent), running(false)
{
    // Straight to the proxy: by default the socket would go through the
    // application proxy, that is through the proxy to itself.
    socket.setProxy(QNetworkProxy::NoProxy);
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { finish(0); });
    connect(&socket, &QTcpSocket::connected, this, [this] { socket.write(request); });
    connect(&socket, &QTcpSocket::readyRead, this, &ProxyLoginProbe::readStatus);
    connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
        // A proxy that closes right after its answer has still answered.
        readStatus();
        finish(0);
    });
}

void ProxyLoginProbe::start(const QNetworkProxy &proxy, const QString &host, quint16 port, int timeoutMs)
{
    stop();
    const QByteArray target = (host.contains(':') ? '[' + host.toLatin1() + ']' : host.toLatin1()) + ':'
                              + QByteArray::number(port);
    request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // As Qt sends a Basic login.
    if (!proxy.user().isEmpty() || !proxy.password().isEmpty())
        request += "Proxy-Authorization: Basic "
                   + (proxy.user().toLatin1() + ':' + proxy.password().toLatin1()).toBase64() + "\r\n";
    request += "\r\n";
    head.clear();
    running = true;
    timer.start(timeoutMs);
    socket.connectToHost(proxy.hostName(), proxy.port());
}

void ProxyLoginProbe::stop()
{
    running = false;
    timer.stop();
    socket.abort();
}

void ProxyLoginProbe::readStatus()
{
    if (!running)
        return;
    head += socket.readAll();
    const qsizetype end = head.indexOf('\n');
    if (end < 0) {
        if (head.size() > MaxStatusLine)
            finish(0);
        return;
    }
    static const QRegularExpression statusLine("^HTTP/\\d\\.\\d (\\d{3})");
    const QRegularExpressionMatch match = statusLine.match(QString::fromLatin1(head.left(end)));
    finish(match.hasMatch() ? match.captured(1).toInt() : 0);
}

void ProxyLoginProbe::finish(int status)
{
    if (!running)
        return;
    stop();
    emit answered(status);
}

} // namespace qtx
