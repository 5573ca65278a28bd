/*
 * Runs tinyproxy as a child process, with its port, log and configuration kept in a directory the
 * test names. setCredentials() and setUpstream() only store values, which writeConfig() turns into
 * configuration lines during start(). Since the proxy reads them from that file as it comes up,
 * they have to be set before start(). requests() asks the process nothing: it reads the log in the
 * same directory, so it still depends on the dir that start() stored.
 */
#include "tinyproxyserver.h"

#include "localserver.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QRegularExpression>

TinyProxyServer::~TinyProxyServer()
{
    // Ends the child while the QProcess member still exists; members are destroyed only after this
    // body.
    stop();
}

QString TinyProxyServer::executable()
{
    return findServerProgram("tinyproxy");
}

void TinyProxyServer::setCredentials(const QString &u, const QString &p)
{
    user = u;
    password = p;
}

void TinyProxyServer::setUpstream(quint16 port)
{
    upstreamPort = port;
}

// Needs listenPort and dir, so start() sets both first. The directory is filled in last, and one
// arg() call replaces both %2 places; a percent sign in the path is therefore not taken for a
// placeholder.
bool TinyProxyServer::writeConfig()
{
    QString config = QString("Port %1\n"
                             "Listen 127.0.0.1\n"
                             "Timeout 30\n"
                             "MaxClients 16\n"
                             "LogFile \"%2/tinyproxy.log\"\n"
                             "LogLevel Info\n"
                             "PidFile \"%2/tinyproxy.pid\"\n"
                             "DisableViaHeader Yes\n")
                         .arg(listenPort)
                         .arg(dir);
    // An empty user leaves the proxy open to all, even when a password is set. The two-argument
    // arg() replaces both in one pass, so a user name containing "%2" stays as it is.
    if (!user.isEmpty())
        config += QString("BasicAuth %1 %2\n").arg(user, password);
    if (upstreamPort)
        config += QString("Upstream http 127.0.0.1:%1\n").arg(upstreamPort);
    return writeFile(dir + "/tinyproxy.conf", config.toUtf8());
}

bool TinyProxyServer::start(const QString &workDir)
{
    const QString tinyproxy = executable();
    if (tinyproxy.isEmpty()) {
        errorString = "tinyproxy is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    // Absolute, so that the paths in the configuration do not depend on a working directory.
    dir = QFileInfo(workDir).absoluteFilePath();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The proxy dialog takes ports up to 9999.
        listenPort = freeLocalPort(9999);
        if (!listenPort || !writeConfig()) {
            errorString = "cannot prepare the tinyproxy configuration in " + workDir;
            return false;
        }
        process.setProcessChannelMode(QProcess::MergedChannels);
        // -d: in the foreground, as this process's child.
        process.start(tinyproxy, {"-d", "-c", dir + "/tinyproxy.conf"});
        if (waitUntilListening(process, listenPort))
            return true;
        // The child must be gone before the next attempt, because a QProcess that is still running
        // cannot be started again. Each attempt takes a port anew and rewrites the configuration
        // to match.
        stop();
    }
    errorString = "tinyproxy did not start: " + QString::fromLocal8Bit(process.readAll())
                  + QString::fromLocal8Bit(readFile(dir + "/tinyproxy.log"));
    return false;
}

void TinyProxyServer::stop()
{
    stopChild(process);
}

QStringList TinyProxyServer::requests() const
{
    static const QRegularExpression line("Request \\(file descriptor \\d+\\): (.*)$",
                                         QRegularExpression::MultilineOption);
    QStringList found;
    const QString log = QString::fromLocal8Bit(readFile(dir + "/tinyproxy.log"));
    for (auto it = line.globalMatch(log); it.hasNext();)
        found << it.next().captured(1).trimmed();
    return found;
}
