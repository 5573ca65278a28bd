// The installer run: the installer files, the start (directly, through
// pkexec or through sudo), the installer's standard error and the end states.

#include "setup_instpage.h"

#include "qtx_messagehandler.h"
#include "setup_compdata.h"
#include "setup_logecho.h"
#include "setup_shared.h"
#include "setup_sudodialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTimer>

const char *const SudoPasswordDialog = "Administrative Password";
const char *const SudoMissingBox = "The command sudo is not installed. Rerun this installer from admin account.";

namespace {

// The current run was started through pkexec.
bool usingPkexec = false;
// The installer's start marker has been seen in the current run.
bool shellMessageReceived = false;

const char *const FailedText = "<font color=\"red\"><b>(Un)installation was unsuccessful</b></font>";

// Runs program with argument and waits up to a second; true when it ended
// in time with status 0.
bool probe(const QString &program, const QString &argument)
{
    QProcess probe;
    probe.start(program, QStringList(argument));
    const bool finished = probe.waitForFinished(1000);
    if (!finished)
        probe.kill();
    const bool ok = finished && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    if (!finished)
        probe.waitForFinished(1000);
    return ok;
}

} // namespace

void CSetupInstPage::setSetupData(QMap<QString, QByteArray> &setupData, QMap<QString, QString> &setupFileNames)
{
    scriptPath = getSetupScript("unpack_script", setupData, setupFileNames);
    exePath = getSetupScript("unpack_exe", setupData, setupFileNames);
}

QString CSetupInstPage::getSetupScript(QString key, QMap<QString, QByteArray> &setupData,
                                       QMap<QString, QString> &setupFileNames)
{
    // Only the name's last part: a name from the server such as "../x" or
    // "/usr/bin/x" must not lead out of the temporary directory.
    const QString name = QFileInfo(setupFileNames.value(key)).fileName();
    if (name.isEmpty() || name == "." || name == "..")
        return QString();
    const QString path = tmpDir + name;
    QByteArray bytes = setupData.value(key);
    writeSetupDataFile(path, bytes);
    return path;
}

void CSetupInstPage::writeSetupDataFile(QString path, QByteArray &bytes)
{
    // Removed first, so that a link left in its place is not written through.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

void CSetupInstPage::startInstaller(bool admin)
{
    const QDir tmp(tmpDir);
    const QString absScript = tmp.absoluteFilePath(scriptPath);
    const QString command = "./" + tmp.relativeFilePath(scriptPath);
    process->setWorkingDirectory(tmpDir);
    if (logEcho)
        logEcho->setLogFileName(tmpDir + logName);
    shellMessageReceived = false;
    usingPkexec = false;
    QStringList arguments;
    arguments << command << parFileName;

    if (!admin) {
        appendLog(arguments.join(' '));
        process->start(arguments.takeFirst(), arguments, QIODevice::ReadWrite);
        return;
    }
    arguments[0] = absScript;
    usingPkexec = probe("which", "pkexec");
    if (usingPkexec) {
        process->start("pkexec", arguments, QIODevice::ReadWrite);
        return;
    }
    if (!sudoMinusK()) {
        QMessageBox box;
        box.setText(SudoMissingBox);
        qtx::MessageHandler::instance().exec(box, SudoMissingBox);
        closeInstallation(false);
        return;
    }
    runSudoDialog(arguments);
}

void CSetupInstPage::runSudoDialog(const QStringList &arguments)
{
    auto *dialog = new SudoDialog(pageFrame);
    sudoDialog = dialog;
    dialog->setProcess(process, arguments);
    const int result = qtx::MessageHandler::instance().exec(*dialog, SudoPasswordDialog);
    sudoDialog = nullptr;
    delete dialog;
    if (result == 0)
        stopInstallation();
}

void CSetupInstPage::readProcessStderr()
{
    const QByteArray bytes = process->readAllStandardError();
    const int zero = bytes.indexOf('\0');
    stderrText += QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
    if (!sudoDialog && !usingPkexec)
        return;
    const int marker = stderrText.indexOf(shellMessage);
    if (marker >= 0) {
        if (sudoDialog) {
            sudoDialog->done(1);
            sudoDialog = nullptr;
        }
        stderrText.remove(marker, QString(shellMessage).size());
        shellMessageReceived = true;
    }
    showStderrLines();
}

void CSetupInstPage::showStderrLines()
{
    const int end = stderrText.lastIndexOf('\n');
    if (end < 0)
        return;
    scrollLogToEnd();
    appendLog(stderrText.left(end));
    scrollLogToEnd();
    stderrText.remove(0, end + 1);
}

void CSetupInstPage::processFinished(int exitCode, QProcess::ExitStatus)
{
    if (sudoDialog) {
        sudoDialog->done(0);
        sudoDialog = nullptr;
        stopInstallation();
    } else if (usingPkexec && !shellMessageReceived && exitCode != 0) {
        stopInstallation();
    } else if (exitCode == 0) {
        if (stopped)
            return;
        QTimer::singleShot(500, this, &CSetupInstPage::finishInstallation);
    } else if (!stopped) {
        cancelInstallation();
    }
    if (!stderrText.isEmpty()) {
        appendLog("ERRORS:");
        appendLog(stderrText);
        scrollLogToEnd();
    }
}

void CSetupInstPage::finishInstallation()
{
    if (modGlobEnv == "yes")
        scanRcFiles();
    showFinishOnly("(Un)installation finished successfully");
}

// The end of a run after which only Finish is left.
void CSetupInstPage::showFinishOnly(const QString &status)
{
    setStatusLine(status);
    if (!pageFrame)
        return;
    activateStopInstButton(false);
    activateStartInstButton(false);
    activateBackButton(false);
    activateCancelButton(false);
    activateFinishButton(true);
    emit activateVbCheckBox(false);
}

void CSetupInstPage::cancelInstallation()
{
    setStatusLine(FailedText);
    if (!pageFrame)
        return;
    activateStopInstButton(false);
    activateStartInstButton(false);
    enableBackButton(false);
    enableCancelButton(true);
    emit activateVbCheckBox(false);
}

void CSetupInstPage::closeInstallation(bool keep_tmp)
{
    showFinishOnly(FailedText);
    if (pageFrame)
        emit finishAsClose(!keep_tmp);
}

void CSetupInstPage::stopInstallation()
{
    stopped = true;
    if (process->state() != QProcess::NotRunning)
        process->kill();
    setStatusLine("(Un)installation interrupted.");
    if (!pageFrame)
        return;
    activateStopInstButton(false);
    activateFinishButton(false);
    enableStartInstButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    emit activateVbCheckBox(true);
}

void CSetupInstPage::clear_temporary_files(QMap<QString, QString> &setupFileNames)
{
    delete logEcho;
    logEcho = nullptr;

    QStringList patterns;
    // The installer files were written under their names' last parts.
    for (const QString &name : setupFileNames)
        patterns << QFileInfo(name).fileName();
    patterns << "tmp.dmg" << "tmp.tar.gz" << parFileName << logName;
    for (CCompData *c : components) {
        if (c->mainPackage && !c->mainPackage->phony)
            patterns << c->mainPackage->namePattern + "*";
    }
    QList<QRegularExpression> matchers;
    for (const QString &pattern : patterns)
        matchers << QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                       QRegularExpression::CaseInsensitiveOption);

    QDir dir(tmpDir);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        for (const QRegularExpression &matcher : matchers) {
            if (matcher.match(name).hasMatch()) {
                dir.remove(name);
                break;
            }
        }
    }
    QDir().rmdir(tmpDir);
}

void cleanDir(QString path)
{
    QCoreApplication::processEvents();
    QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                    | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink()) {
            cleanDir(entry.filePath());
            dir.rmdir(entry.fileName());
        } else {
            dir.remove(entry.fileName());
        }
    }
}
