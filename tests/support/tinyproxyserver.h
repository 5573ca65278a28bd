#ifndef TINYPROXYSERVER_H
#define TINYPROXYSERVER_H

// The tinyproxy HTTP proxy from the system, run by a test as a child process
// on 127.0.0.1 with a configuration written at test time. It can demand
// Basic credentials, and it can hand every request on to a further proxy
// (upstream) instead of connecting to the requested address itself. nginx
// answers such forwarded requests too, so with nginx as the upstream every
// address a client asks the proxy for is served by that nginx: a server
// that only the proxy reaches.
//
//     TinyProxyServer proxy;
//     proxy.setCredentials("user", "password");
//     proxy.setUpstream(nginx.port());
//     QVERIFY2(proxy.start(workDir), qPrintable(proxy.errorString));
//
// No root rights and no system service are used; the proxy stops when the
// object goes.

#include <QProcess>
#include <QString>
#include <QStringList>

class TinyProxyServer
{
public:
    TinyProxyServer() = default;
    ~TinyProxyServer();

    // Both take effect with the next start().
    void setCredentials(const QString &user, const QString &password);
    void setUpstream(quint16 port);

    // workDir holds the configuration and the log.
    bool start(const QString &workDir);
    void stop();

    // Below 10000, so that the proxy dialog can take it.
    quint16 port() const { return listenPort; }
    // The request lines ("GET http://... HTTP/1.1") logged so far, every
    // one the proxy received, answered or refused.
    QStringList requests() const;
    // Whether tinyproxy can be found at all (tests skip with a reason otherwise).
    static QString executable();

    QString errorString;

private:
    bool writeConfig();

    QProcess process;
    QString dir;
    QString user;
    QString password;
    quint16 upstreamPort = 0;
    quint16 listenPort = 0;
};

#endif
