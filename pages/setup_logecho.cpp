#include "setup_logecho.h"

#include "setup_tmpfolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

CSetupLogEcho::CSetupLogEcho()
    : logFile(new QFile), timer(new QTimer), running(false)
{
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &CSetupLogEcho::readLogStream);
}

CSetupLogEcho::~CSetupLogEcho()
{
    logFile->close();
    delete logFile;
    delete timer;
}

void CSetupLogEcho::setLogFileName(QString name)
{
    logFile->close();
    logFile->setFileName(name);
    if (!CSetupTmpFolder::createFile(*logFile, QIODevice::Text)) {
        emit lines("Failed to open log-file for writing.");
        return;
    }
    logFile->close();
    if (!logFile->open(QIODevice::ReadOnly | QIODevice::Text))
        emit lines("Failed to open log-file for reading.");
}

void CSetupLogEcho::handleLogTimer(QProcess::ProcessState newState)
{
    switch (newState) {
    case QProcess::Starting:
        emit lines("Process starting");
        break;
    case QProcess::Running:
        running = true;
        timer->start();
        break;
    case QProcess::NotRunning:
        // The timer is left to make one more step, which reads what the
        // process wrote last.
        running = false;
        break;
    }
}

void CSetupLogEcho::readLogStream()
{
    timer->stop();
    for (;;) {
        // A plain file reports no new bytes through bytesAvailable() once it
        // has been read to its old end, so the read itself tells.
        const QByteArray bytes = logFile->isOpen() ? logFile->readAll() : QByteArray();
        if (bytes.isEmpty()) {
            if (running)
                timer->start();
            return;
        }
        const int zero = bytes.indexOf('\0');
        pending += QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
        const int end = pending.lastIndexOf('\n');
        if (end >= 0) {
            const QString complete = pending.left(end);
            pending.remove(0, end + 1);
            emit lines(complete);
        }
        QCoreApplication::processEvents();
    }
}
