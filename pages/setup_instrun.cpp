#include "setup_instrun.h"

#include "qtx_messagehandler.h"
#include "setup_instpage.h"
#include "setup_shared.h"
#include "setup_sudodialog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <unistd.h>

const char *const SudoPasswordDialog = "Administrative Password";
const char *const SudoMissingBox = "The command sudo is not installed. Rerun this installer from admin account.";

// The shell around the installer: "$1" the temporary folder, "$2" the
// installer, "$3" its parameter file, "$4" the start marker or empty. pkexec
// starts its program in root's home folder, so the shell changes to the
// temporary folder first: the installer then finds its parameter file as in
// a run of its own. The marker tells that the privileged start has happened
// (the password was taken), also when the installer then cannot start.
// The installer runs in the foreground with its own signals; a watcher in
// the background keeps the shell's standard input and ends the whole group
// at its end. The folder and the names travel as arguments, never as part
// of the command text, which is one line without backslashes for the sake
// of sudoers rules.
const char *const RunInstaller =
    "cd \"$1\" || exit 127; exec 3<&0 0</dev/null; test -z \"$4\" || echo \"$4\" >&2; "
    "(while read -r x <&3; do :; done; kill -9 0) & w=$!; exec 3<&-; "
    "\"$2\" \"$3\"; s=$?; kill $w 2>/dev/null; exit $s";

namespace {

// How long the program, when it ends, waits for an installer it stops.
const int EndWaitMs = 10000;

} // namespace

CSetupInstRun::CSetupInstRun()
    : process(new QProcess),
      usingPkexec(false),
      shellMessageReceived(false),
      sudoDialog(nullptr),
      group(0),
      privileged(false)
{
    // Each run in a group of its own, which it leads, so that the whole of
    // it can be told and ended apart from the program.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(process, &QProcess::started, this, [this] { group = process->processId(); });
}

CSetupInstRun::~CSetupInstRun()
{
    // The installer never outlives the program: it is stopped and waited
    // for, within bounds, here.
    stop();
    const QDeadlineTimer deadline(EndWaitMs);
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1)));
    while (groupAlive(group) && !deadline.hasExpired())
        QThread::msleep(20);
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
    privileged = false;
    group = 0;
}

QString CSetupInstRun::commandLine() const
{
    return command + " " + parFile;
}

QStringList CSetupInstRun::wrappedArguments(QString const &installer, bool withMarker) const
{
    return QStringList{"/bin/sh", "-c", RunInstaller, "sh", tmpDir, installer, parFile,
                       withMarker ? QString(CSetupInstPage::shellMessage) : QString()};
}

void CSetupInstRun::startDirect()
{
    QStringList arguments = wrappedArguments(command, false);
    const QString shell = arguments.takeFirst();
    process->start(shell, arguments, QIODevice::ReadWrite);
}

bool CSetupInstRun::startThroughPkexec()
{
    usingPkexec = whichFinds("pkexec");
    if (usingPkexec) {
        privileged = true;
        process->start("pkexec", wrappedArguments(absScript, true), QIODevice::ReadWrite);
    }
    return usingPkexec;
}

bool CSetupInstRun::runSudoDialog(QWidget *parent)
{
    privileged = true;
    auto *dialog = new SudoDialog(parent);
    sudoDialog = dialog;
    dialog->setProcess(process, wrappedArguments(absScript, true));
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
    if (sudoSpeaks())
        return takeSudoLines(lines);
    // Both the shell and the installer say that they have started: neither
    // is the installer's output.
    if (privileged && removeMarkers(stderrText)) {
        closeDialog();
        shellMessageReceived = true;
    }
    if (!usingPkexec)
        return false;
    return takeCompleteLines(lines);
}

bool CSetupInstRun::sudoSpeaks() const
{
    return privileged && !usingPkexec && !shellMessageReceived;
}

// Until the shell around the installer says that it has started, standard
// error is sudo's: its prompts and complaints go to the log as they come,
// and its prompt in front of the start marker too, never after "ERRORS:"
// as if the installer had said it.
bool CSetupInstRun::takeSudoLines(QString &lines)
{
    const int marker = stderrText.indexOf(CSetupInstPage::shellMessage);
    if (marker < 0)
        return takeCompleteLines(lines);
    lines = stderrText.left(marker);
    stderrText.remove(0, marker);
    removeMarkers(stderrText);
    closeDialog();
    shellMessageReceived = true;
    if (lines.endsWith('\n'))
        lines.chop(1);
    return !lines.isEmpty();
}

bool CSetupInstRun::takeCompleteLines(QString &lines)
{
    const int end = stderrText.lastIndexOf('\n');
    if (end < 0)
        return false;
    lines = stderrText.left(end);
    stderrText.remove(0, end + 1);
    return true;
}

QString CSetupInstRun::takeSudoText()
{
    if (!sudoSpeaks())
        return QString();
    QString text = stderrText;
    stderrText.clear();
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

bool CSetupInstRun::removeMarkers(QString &text)
{
    const QString marker = CSetupInstPage::shellMessage;
    bool found = false;
    int at;
    while ((at = text.indexOf(marker)) >= 0) {
        int length = marker.size();
        const bool lineStart = at == 0 || text.at(at - 1) == '\n';
        if (lineStart && at + length < text.size() && text.at(at + length) == '\n')
            ++length;
        text.remove(at, length);
        found = true;
    }
    return found;
}

void CSetupInstRun::closeDialog()
{
    if (!sudoDialog)
        return;
    sudoDialog->done(1);
    sudoDialog = nullptr;
}

CSetupInstRun::End CSetupInstRun::end(int exitCode, bool stopped)
{
    // sudo gave up before the installer started (no password taken, or not
    // allowed): nothing was installed, and the user may try again.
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

bool CSetupInstRun::leftRunning() const
{
    if (running())
        return true;
    // A group once gone is forgotten: its number may come back later for
    // processes of another.
    if (!groupAlive(group))
        group = 0;
    return group != 0;
}

void CSetupInstRun::stop()
{
    // The shell around the installer ends the group at the end of its input;
    // sudo waiting for a password ends there too.
    if (process->state() != QProcess::NotRunning)
        process->closeWriteChannel();
}

bool CSetupInstRun::groupAlive(qint64 group)
{
    if (group <= 0)
        return false;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold anything, so
        // the fields are read after its last parenthesis.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() < 3 || fields.at(2).toLongLong() != group)
            continue;
        const QByteArray state = fields.at(0);
        if (state != "Z" && state != "X")
            return true;
    }
    return false;
}
