#ifndef QTX_PROXYPROBE_H
#define QTX_PROXYPROBE_H

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

namespace qtx {

// Asks an HTTP proxy, with one CONNECT of its own, what it answers to the
// login it was given. Qt passes on a proxy's refusal of a tunnel only when
// the proxy gives it as the standard says (407 with a challenge Qt can
// read), and a proxy's 401 to a plain request reads to Qt as a web
// server's; the status the proxy answers here tells them apart.
class ProxyLoginProbe : public QObject
{
    Q_OBJECT

public:
    explicit ProxyLoginProbe(QObject *parent = nullptr);

    // Sends "CONNECT host:port" to proxy, with its login when it has one.
    void start(const QNetworkProxy &proxy, const QString &host, quint16 port, int timeoutMs);
    // Drops a probe that runs; nothing is reported for it.
    void stop();
    bool isRunning() const { return running; }

signals:
    // The status of the proxy's answer; 0 when none came in time.
    void answered(int status);

private:
    void readStatus();
    void finish(int status);

    QTcpSocket socket;
    QTimer timer;
    QByteArray request;
    QByteArray head;
    bool running;
};

} // namespace qtx

#endif
