/*
 * Finds server programs and manages the child processes that run them, using short-lived sockets.
 * A port is found by binding it and letting it go, and readiness is tested by connecting to it.
 * Nothing is kept between calls, so the caller holds the port and the process.
 */
#include "localserver.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

QString findServerProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"});
    return path;
}

quint16 freeLocalPort(quint16 highest)
{
    if (!highest) {
        // Port 0 lets the system choose; the probe closes on return, freeing the port for the
        // child.
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }
    // The system hands out ports from its own (high) range only: pick at
    // random below the limit until one is free.
    for (int attempt = 0; attempt < 200 && highest > 1024; ++attempt) {
        // bounded() excludes its upper end, hence the + 1: highest 2000 draws 1024 to 2000.
        const auto port = quint16(QRandomGenerator::global()->bounded(1024, int(highest) + 1));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

bool waitUntilListening(const QProcess &process, quint16 port)
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        // A refused local connection returns at once, so without this pause the loop would spin.
        QThread::msleep(20);
    }
    return false;
}

void stopChild(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
