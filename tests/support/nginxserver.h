#ifndef NGINXSERVER_H
#define NGINXSERVER_H

// The nginx web server from the system, run by a test as a child process on
// 127.0.0.1 with a configuration written at test time: it serves one
// directory over HTTP, or over HTTPS with a certificate the test made
// (TestCa). No root rights and no system service are used.
//
//     NginxServer server;
//     QVERIFY2(server.start(docRoot, workDir), qPrintable(server.errorString));
//     manager.download(server.url("/sm_task.xml"));
//
// The server stops when the object goes.

#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QUrl>

class NginxServer
{
public:
    NginxServer() = default;
    ~NginxServer();

    // Serves HTTPS with this certificate and key when called before start().
    void enableTls(const QSslCertificate &certificate, const QSslKey &key);
    // Every path below location ("/private/") asks for a login (401) that
    // no user name and password pass; when called before start().
    void requireLogin(const QString &location);
    // workDir holds the configuration, logs and nginx's own temporary files.
    bool start(const QString &docRoot, const QString &workDir);
    void stop();
    bool isRunning() const;

    QUrl url(const QString &path) const;
    quint16 port() const { return listenPort; }
    // Whether nginx can be found at all (tests skip with a reason otherwise).
    static QString executable();

    QString errorString;

private:
    bool writeConfig(const QString &docRoot, const QString &workDir);

    QProcess process;
    QSslCertificate tlsCertificate;
    QSslKey tlsKey;
    quint16 listenPort = 0;
    QStringList loginLocations;
};

#endif
