/*
 * Small helpers built on Qt's file and process classes: they format sizes, test directories and
 * paths, and make short calls to sudo and which. They keep no state between calls. getRestoreDir()
 * falls back on getSetupDir() and passes on its empty answer, which a program not sitting directly
 * below a "tesk-9" directory gets.
 */
#include "setup_shared.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

QString getSizeString(qint64 bytes)
{
    // Below 100 of a unit one decimal is kept, from there on none: 12345 gives "12.3 KB", 123456
    // gives "123 KB".
    if (bytes <= 999)
        return QString("%1 B").arg(bytes);
    if (bytes < 100000)
        return QString("%1 KB").arg(bytes / 1000.0, 0, 'f', 1);
    if (bytes < 1000000)
        return QString("%1 KB").arg(bytes / 1000.0, 0, 'f', 0);
    if (bytes < 100000000)
        return QString("%1 MB").arg(bytes / 1000000.0, 0, 'f', 1);
    if (bytes < 1000000000)
        return QString("%1 MB").arg(bytes / 1000000.0, 0, 'f', 0);
    const double n = double(bytes);
    if (n < 100000000000.0)
        return QString("%1 GB").arg(n / 1e9, 0, 'f', 1);
    if (n < 1000000000000.0)
        return QString("%1 GB").arg(n / 1e9, 0, 'f', 0);
    return QString("%1 TB").arg(n / 1e12, 0, 'f', 1);
}

int writeAccess(QString path)
{
    // Cuts one component per round: where only "/opt" exists, "/opt/a/b" becomes "/opt/a", then
    // "/opt". A path that runs out of slashes or becomes empty gives 0.
    while (!QFileInfo(path).isDir()) {
        const int slash = path.lastIndexOf('/');
        if (path.isEmpty() || slash < 0)
            return 0;
        path = path.left(slash);
        if (path.isEmpty())
            return 0;
    }
    const QFileInfo info(path);
    const bool full = info.permission(QFile::ReadUser) && info.permission(QFile::WriteUser)
        && info.permission(QFile::ExeUser);
    if (!full)
        return 0;
    const QString owner = info.owner();
    if (owner == "root")
        return 1;
    if (owner == QString::fromLocal8Bit(qgetenv("USER")))
        return 3;
    return 2;
}

QString getSetupDir()
{
    QDir dir(QCoreApplication::applicationDirPath());
    dir.cdUp();
    QString path = dir.path();
    if (path.isEmpty())
        return path;
    if (!path.endsWith('/'))
        path += '/';
    // A program in "/opt/tesk-9/bin" gets "/opt/tesk-9/"; callers must be ready for the empty
    // string.
    if (!path.endsWith("tesk-9/"))
        return QString();
    return path;
}

QString getRestoreDir(QString const &setupDir)
{
    const QString base = setupDir.isEmpty() ? getSetupDir() : setupDir;
    if (base.isEmpty())
        return QString();
    return base + "restore" + "/";
}

QString getClientRoot(QString const &setupDir)
{
    const QString root = QFileInfo(setupDir + "/../").canonicalFilePath();
    return root.endsWith('/') ? root : root + "/";
}

bool pathInside(QString const &folder, QString const &path)
{
    const QString base = QDir::cleanPath(folder);
    const QString cleaned = QDir::cleanPath(path);
    // The added slash keeps "/a/bc" from counting as inside "/a/b". The root already ends in one,
    // and "//" would match no cleaned path.
    return cleaned == base || cleaned.startsWith(base == "/" ? base : base + "/");
}

QString getAppFilePath(QString name)
{
    return QCoreApplication::applicationDirPath() + "/" + name;
}

bool sudoMinusK()
{
    auto *process = new QProcess;
    process->start("sudo", QStringList() << "-k");
    const bool finished = process->waitForFinished(1000);
    const bool ok = finished && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    delete process;
    return ok;
}

bool whichFinds(QString const &program)
{
    QProcess probe;
    probe.start("which", QStringList(program));
    const bool found = probe.waitForFinished(1000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
    // Still running after the wait: it is ended and collected here, before the local QProcess goes
    // out of scope.
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(1000);
    }
    return found;
}
