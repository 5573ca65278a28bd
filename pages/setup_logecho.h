#ifndef SETUP_LOGECHO_H
#define SETUP_LOGECHO_H

#include <QObject>
#include <QProcess>
#include <QString>

class QFile;
class QTimer;

// Follows a text file that a running process appends to and hands on its
// complete lines. Polls every 100 ms while the process runs, and once more
// after it has ended.
class CSetupLogEcho : public QObject
{
    Q_OBJECT

public:
    CSetupLogEcho();
    ~CSetupLogEcho() override;

    // Creates or empties the file and opens it for reading.
    void setLogFileName(QString name);

    QFile *logFile;
    QTimer *timer;
    bool running;
    // Text after the last line end, waiting for the rest of its line.
    QString pending;

signals:
    // One or more complete lines joined by "\n", or a status text.
    void lines(QString text);

public slots:
    void readLogStream();
    void handleLogTimer(QProcess::ProcessState newState);
};

#endif
