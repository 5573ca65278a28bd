/*
 * Runs nginx as a child process that serves a folder on a loopback port, from a configuration
 * generated for each attempt to start. TLS and login settings are only stored when given;
 * writeConfig() turns them into directives, so they must be set before start(). The chosen port
 * goes into both the configuration and the URLs handed out, and destruction stops the child.
 */
#include "nginxserver.h"

#include "localserver.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::executable()
{
    return findServerProgram("nginx");
}

void NginxServer::enableTls(const QSslCertificate &certificate, const QSslKey &key)
{
    tlsCertificate = certificate;
    tlsKey = key;
}

// The text is pasted unchanged after nginx's location keyword, so it may carry a modifier, as in
// "= /private". Adding the same location twice makes nginx reject the configuration.
void NginxServer::requireLogin(const QString &location)
{
    loginLocations << location;
}

bool NginxServer::writeConfig(const QString &docRoot, const QString &workDir)
{
    const QString tls = tlsCertificate.isNull() ? QString() : QString(" ssl");
    QString config = QString("daemon off;\n"
                             "master_process off;\n"
                             "pid %1/nginx.pid;\n"
                             "error_log %1/error.log warn;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "  access_log off;\n"
                             "  default_type application/octet-stream;\n"
                             "  client_body_temp_path %1/body;\n"
                             "  proxy_temp_path %1/proxy;\n"
                             "  fastcgi_temp_path %1/fastcgi;\n"
                             "  uwsgi_temp_path %1/uwsgi;\n"
                             "  scgi_temp_path %1/scgi;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2%3;\n"
                             "    server_name localhost;\n"
                             "    root %4;\n")
                         .arg(workDir)
                         .arg(listenPort)
                         .arg(tls, docRoot);
    if (!tls.isEmpty()) {
        if (!writeFile(workDir + "/server.crt", tlsCertificate.toPem())
            || !writeFile(workDir + "/server.key", tlsKey.toPem()))
            return false;
        config += QString("    ssl_certificate %1/server.crt;\n"
                          "    ssl_certificate_key %1/server.key;\n")
                      .arg(workDir);
    }
    // The password file is empty on purpose: no user matches, so these locations answer 401
    // whatever login is sent.
    if (!loginLocations.isEmpty() && !writeFile(workDir + "/nobody.htpasswd", QByteArray()))
        return false;
    for (const QString &location : loginLocations)
        config += QString("    location %1 {\n"
                          "      auth_basic \"test server\";\n"
                          "      auth_basic_user_file %2/nobody.htpasswd;\n"
                          "    }\n")
                      .arg(location, workDir);
    // Closes the server and http blocks, so directives for the server must be appended before
    // this.
    config += "  }\n}\n";
    return writeFile(workDir + "/nginx.conf", config.toUtf8());
}

bool NginxServer::start(const QString &docRoot, const QString &workDir)
{
    const QString nginx = executable();
    if (nginx.isEmpty()) {
        errorString = "nginx is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    // Another program can take the port between the probe and nginx's own bind, so each attempt
    // picks a port and rewrites the configuration. A failure to prepare ends the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        listenPort = freeLocalPort();
        if (!listenPort || !writeConfig(QFileInfo(docRoot).absoluteFilePath(), QFileInfo(workDir).absoluteFilePath())) {
            errorString = "cannot prepare the nginx configuration in " + workDir;
            return false;
        }
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(nginx, {"-p", workDir, "-c", workDir + "/nginx.conf"});
        if (waitUntilListening(process, listenPort))
            return true;
        // The same QProcess serves the next attempt and cannot be started while a child still
        // runs.
        stop();
    }
    errorString = "nginx did not start: " + QString::fromLocal8Bit(readFile(workDir + "/error.log"));
    return false;
}

void NginxServer::stop()
{
    stopChild(process);
}

bool NginxServer::isRunning() const
{
    return process.state() == QProcess::Running;
}

QUrl NginxServer::url(const QString &path) const
{
    const QString scheme = tlsCertificate.isNull() ? "http" : "https";
    return QUrl(QString("%1://127.0.0.1:%2%3").arg(scheme).arg(listenPort).arg(path));
}
