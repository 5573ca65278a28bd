// The installation page around its installer: the installer files, the
// start (directly, through pkexec or through sudo), what the installer's
// standard error and end mean for the page, the end states and the
// temporary files. The process and the state of a run are the page's
// CSetupInstRun.

#include "setup_instpage.h"

#include "qtx_messagehandler.h"
#include "setup_compdata.h"
#include "setup_logecho.h"
#include "setup_shared.h"
#include "setup_tmpfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTimer>

namespace {

const char *const FailedText = "<font color=\"red\"><b>(Un)installation was unsuccessful</b></font>";
const char *const StoppingText = "Stopping the (un)installation ...";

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
    QFile file(path);
    if (!CSetupTmpFolder::createFile(file))
        return;
    file.write(bytes);
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

void CSetupInstPage::startInstaller(bool admin)
{
    installerRun.prepare(tmpDir, scriptPath, parFileName);
    if (logEcho)
        logEcho->setLogFileName(tmpDir + logName);
    if (!admin) {
        appendLog(installerRun.commandLine());
        installerRun.startDirect();
        return;
    }
    if (installerRun.startThroughPkexec())
        return;
    if (!sudoMinusK()) {
        QMessageBox box;
        box.setText(SudoMissingBox);
        qtx::MessageHandler::instance().exec(box, SudoMissingBox);
        closeInstallation(false);
        return;
    }
    if (!installerRun.runSudoDialog(pageFrame))
        stopInstallation();
}

void CSetupInstPage::readProcessStderr()
{
    QString lines;
    if (!installerRun.readStandardError(lines))
        return;
    scrollLogToEnd();
    appendLog(lines);
    scrollLogToEnd();
}

void CSetupInstPage::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // A process ended by a signal reports no status of its own: never a
    // success.
    if (exitStatus == QProcess::CrashExit && exitCode == 0)
        exitCode = -1;
    const QString sudoWords = installerRun.takeSudoText();
    if (!sudoWords.isEmpty()) {
        appendLog(sudoWords);
        scrollLogToEnd();
    }
    switch (installerRun.end(exitCode, stopped)) {
    case CSetupInstRun::EndIgnored:
        return;
    case CSetupInstRun::EndInterrupted:
        stopInstallation();
        break;
    case CSetupInstRun::EndFinished:
        QTimer::singleShot(500, this, &CSetupInstPage::finishInstallation);
        break;
    case CSetupInstRun::EndFailed:
        cancelInstallation();
        break;
    case CSetupInstRun::EndAfterStop:
        break;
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
    enableFinishButton(true);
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
    enableFinishButton(true);
    emit activateVbCheckBox(false);
}

void CSetupInstPage::closeInstallation(bool keep_tmp)
{
    showFinishOnly(FailedText);
    if (pageFrame)
        emit finishAsClose(!keep_tmp);
}

// A run whose program cannot be started at all (a pkexec or sudo that
// cannot be executed) is a failed run, with the system's reason; it would
// otherwise never report an end.
void CSetupInstPage::processStartFailed(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return;
    installerRun.closeDialog();
    appendLog("ERRORS:");
    appendLog(process->errorString());
    if (!stopped)
        cancelInstallation();
}

void CSetupInstPage::stopInstallation()
{
    stopped = true;
    // A stop under way ends as interrupted by itself.
    if (stopWatch->isActive())
        return;
    if (installerRun.running()) {
        // Interrupted only once nothing of the installer runs any more: what
        // it leaves is what the next run finds.
        installerRun.stop();
        setStatusLine(StoppingText);
        if (pageFrame) {
            enableStopInstButton(false);
            enableStartInstButton(false);
            enableBackButton(false);
            enableCancelButton(false);
            enableFinishButton(false);
        }
        stopWatch->start();
        return;
    }
    showInterrupted();
}

void CSetupInstPage::checkStopped()
{
    if (installerRun.leftRunning())
        return;
    stopWatch->stop();
    showInterrupted();
}

void CSetupInstPage::showInterrupted()
{
    setStatusLine("(Un)installation interrupted.");
    if (!pageFrame)
        return;
    enableStopInstButton(true);
    activateStopInstButton(false);
    activateFinishButton(false);
    enableFinishButton(true);
    enableStartInstButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    emit activateVbCheckBox(true);
}

bool CSetupInstPage::installerRunning()
{
    return installerRun.running() || stopWatch->isActive();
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
    CSetupTmpFolder::removeEmpty(tmpDir);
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
