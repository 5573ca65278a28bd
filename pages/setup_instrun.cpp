#include "setup_instrun.h"

#include "qtx_messagehandler.h"
#include "setup_instpage.h"
#include "setup_shared.h"
#include "setup_sudodialog.h"

#include <QDir>
#include <QProcess>

const char *const SudoPasswordDialog = "Administrative Password";
const char *const SudoMissingBox = "The command sudo is not installed. Rerun this installer from admin account.";

namespace {

// pkexec starts its program in root's home folder with an environment of its
// own making, so it is given this fixed command, which changes to the
// temporary folder and starts the installer there: the installer then finds
// its parameter file as in a run of its own. The folder and the names travel
// as arguments, never as part of the command text.
const char *const ChangeFolderAndStart = "cd \"$1\" && exec \"$2\" \"$3\"";

} // namespace

CSetupInstRun::CSetupInstRun()
    : process(new QProcess), usingPkexec(false), shellMessageReceived(false), sudoDialog(nullptr)
{
}

CSetupInstRun::~CSetupInstRun()
{
    // Reaped here, so that the installer never outlives the program.
    kill();
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(3000);
    delete process;
}

void CSetupInstRun::prepare(QString const &tmp, QString const &scriptPath, QString const &parameters)
{
    const QDir dir(tmp);
    tmpDir = tmp;
    absScript = dir.absoluteFilePath(scriptPath);
    command = "./" + dir.relativeFilePath(scriptPath);
    parFile = parameters;
    process->setWorkingDirectory(tmp);
    shellMessageReceived = false;
    usingPkexec = false;
}

QString CSetupInstRun::commandLine() const
{
    return command + " " + parFile;
}

void CSetupInstRun::startDirect()
{
    process->start(command, QStringList(parFile), QIODevice::ReadWrite);
}

bool CSetupInstRun::startThroughPkexec()
{
    usingPkexec = whichFinds("pkexec");
    if (usingPkexec)
        process->start("pkexec",
                       QStringList{"/bin/sh", "-c", ChangeFolderAndStart, "sh", tmpDir, absScript, parFile},
                       QIODevice::ReadWrite);
    return usingPkexec;
}

QStringList CSetupInstRun::privilegedArguments() const
{
    return QStringList{absScript, parFile};
}

bool CSetupInstRun::runSudoDialog(QWidget *parent)
{
    auto *dialog = new SudoDialog(parent);
    sudoDialog = dialog;
    dialog->setProcess(process, privilegedArguments());
    const int result = qtx::MessageHandler::instance().exec(*dialog, SudoPasswordDialog);
    sudoDialog = nullptr;
    delete dialog;
    return result != 0;
}

bool CSetupInstRun::readStandardError(QString &lines)
{
    const QByteArray bytes = process->readAllStandardError();
    const int zero = bytes.indexOf('\0');
    stderrText += QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
    if (!sudoDialog && !usingPkexec)
        return false;
    const QString marker = CSetupInstPage::shellMessage;
    const int at = stderrText.indexOf(marker);
    if (at >= 0) {
        if (sudoDialog) {
            sudoDialog->done(1);
            sudoDialog = nullptr;
        }
        stderrText.remove(at, marker.size());
        shellMessageReceived = true;
    }
    const int end = stderrText.lastIndexOf('\n');
    if (end < 0)
        return false;
    lines = stderrText.left(end);
    stderrText.remove(0, end + 1);
    return true;
}

CSetupInstRun::End CSetupInstRun::end(int exitCode, bool stopped)
{
    if (sudoDialog) {
        sudoDialog->done(0);
        sudoDialog = nullptr;
        return EndInterrupted;
    }
    if (usingPkexec && !shellMessageReceived && exitCode != 0)
        return EndInterrupted;
    if (exitCode == 0)
        return stopped ? EndIgnored : EndFinished;
    return stopped ? EndAfterStop : EndFailed;
}

bool CSetupInstRun::running() const
{
    return process->state() != QProcess::NotRunning;
}

void CSetupInstRun::kill()
{
    if (running())
        process->kill();
}
