/*
 * Runs child processes for tests: a copy of the test program itself limited to one function, a
 * program fed from memory, and a shell that keeps a file locked. The variants that run a test
 * function all end in runTestFunctionAs(), which prepares the account, the copy and the
 * environment in that order and reports by text, empty for a pass.
 */
#include "testchild.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>

QString runTestFunction(const QString &copyPath, const QString &function, const QStringList &env, bool asNobody)
{
    return runTestFunctionAs(copyPath, function, env, asNobody ? "nobody" : QString());
}

QString runTestFunctionAs(const QString &copyPath, const QString &function, const QStringList &env,
                          const QString &account)
{
    QStringList command;
    if (!account.isEmpty()) {
        // Checked before anything is copied, so that a machine without the account gives a skip
        // and not a failure.
        if (!::getpwnam(account.toLocal8Bit().constData()))
            return "skip: no account " + account + " on this machine";
        QString runuser = QStandardPaths::findExecutable("runuser");
        // runuser is often installed in an sbin folder, which the caller's PATH may leave out.
        if (runuser.isEmpty())
            runuser = QStandardPaths::findExecutable("runuser", {"/usr/sbin", "/sbin"});
        if (runuser.isEmpty())
            return "skip: runuser is needed to run the test as an ordinary account";
        command << runuser << "-u" << account << "--";
    }
    QDir().mkpath(QFileInfo(copyPath).path());
    // QFile::copy does not overwrite, so a copy from an earlier run has to go first.
    QFile::remove(copyPath);
    if (!QFile::copy(QCoreApplication::applicationFilePath(), copyPath)
        || !QFile::setPermissions(copyPath, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther))
        return "cannot copy the test program to " + copyPath;
    command << copyPath << function;

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the first "=" separates: "A=b=c" sets A to "b=c".
    for (const QString &assignment : env)
        environment.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QFileInfo(copyPath).path());
    // start() takes the list by reference, so it sees the list without its first element whatever
    // the order in which the arguments are evaluated.
    process.start(command.takeFirst(), command);
    if (!process.waitForFinished(60000))
        return "the copy did not finish: " + function;
    const QString output = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return output;
    // A skip would also end with status 0.
    if (!output.contains(QRegularExpression("PASS   : \\w+::" + QRegularExpression::escape(function) + "\\(\\)")))
        return "not passed: " + output;
    return QString();
}

QString runTestFunctionAsNobody(const QString &function)
{
    QTemporaryDir tmp(QDir::tempPath() + "/tesk_child-XXXXXX");
    // QTemporaryDir makes a folder that only its owner can enter, so others are let in here.
    if (!tmp.isValid()
        || !QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther))
        return "cannot make a folder for the copy";
    return runTestFunction(tmp.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName()), function,
                           {}, true);
}

QString runProgram(const QString &program, const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    // Gives the program its end of input; one that reads to the end would otherwise wait until the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return "<failed> " + QString::fromLocal8Bit(p.readAllStandardError());
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

bool holdWithFlock(QProcess &holder, const QString &path)
{
    // The lock belongs to descriptor 9, which stays open across the final exec, so it lasts as
    // long as the sleeping process. "locked" is printed only once flock has succeeded, and that
    // output is what the wait below looks for.
    holder.start("sh", {"-c", "exec 9<>\"$1\" && flock --exclusive 9 && echo locked && exec sleep 60", "sh", path});
    return holder.waitForReadyRead(10000);
}
