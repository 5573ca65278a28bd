#ifndef SETUP_INSTRUN_H
#define SETUP_INSTRUN_H

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QWidget;
class SudoDialog;

// The installer process of the installation page and the state of its
// current run: how it was started (directly, through pkexec, or through
// sudo with the password dialog), whether a privileged installer has
// written its start marker, and the standard error not yet shown. The page
// makes one and reuses it for every run; it shows what the run hands it and
// decides the end states.
//
// Every route starts the installer under a small shell in a process group
// of its own; that shell ends the whole group (the installer and whatever
// it started, such as its tar) once the program closes the shell's
// standard input. The user's program cannot signal an installer that runs
// with administrative rights, but the shell beside it, which runs with the
// same rights, can; and a program that dies closes the input all the same.
class CSetupInstRun : public QObject
{
    Q_OBJECT

public:
    // What the end of the process means for the page.
    enum End {
        EndInterrupted, // pkexec refused, or sudo ended while the password dialog was open
        EndFinished,    // status 0
        EndFailed,      // any other status
        EndAfterStop,   // the run had been stopped; a status other than 0
        EndIgnored      // the run had been stopped; status 0
    };

    CSetupInstRun();
    ~CSetupInstRun() override;

    // The next run: the installer scriptPath in tmpDir (ending in "/"),
    // given the parameter file parFile there. Clears the flags of the last
    // run; what standard error left stays collected.
    void prepare(QString const &tmpDir, QString const &scriptPath, QString const &parFile);
    // The direct run's command line: "./", the script relative to tmpDir, a
    // blank and the parameter file.
    QString commandLine() const;
    void startDirect();
    // Starts through pkexec when "which" finds it; false, and nothing
    // started, when not.
    bool startThroughPkexec();
    // Runs the password dialog (parent: the page's frame), which starts the
    // installer through sudo; false when the user rejected it.
    bool runSudoDialog(QWidget *parent);

    // Collects what standard error holds now. Through sudo, until the start
    // marker, and throughout a run through pkexec, the marker closes the
    // dialog and is dropped, and the complete lines collected (through sudo
    // also what came before the marker) are taken out into lines: true
    // then, false when there is nothing to show yet.
    bool readStandardError(QString &lines);
    // What sudo said that is still collected, when the run ends before the
    // installer started; taken out, so that it is not shown as the
    // installer's.
    QString takeSudoText();
    // The end of the process with exitCode, for a run that was stopped or
    // not; closes a password dialog that is still open.
    End end(int exitCode, bool stopped);

    // Whether the process the program started runs.
    bool running() const;
    // Whether anything of the run is left: that process, or any process of
    // its group.
    bool leftRunning() const;
    // Ends the installer's whole process group (when the process runs);
    // leftRunning() tells when all of it has gone.
    void stop();
    // Closes an open password dialog: the run goes on, or has ended
    // otherwise than by the user's choice.
    void closeDialog();

    // Whether a live process (not one that has ended and waits to be
    // reaped) belongs to the process group.
    static bool groupAlive(qint64 group);
    // What standard error holds with every start marker taken out, a marker
    // on a line of its own with its line end; whether one was there.
    static bool removeMarkers(QString &text);

    QProcess *const process;
    bool usingPkexec;
    bool shellMessageReceived;
    QString stderrText;
    SudoDialog *sudoDialog;

private:
    // Whether standard error is still sudo's: through sudo, before the
    // start marker.
    bool sudoSpeaks() const;
    bool takeSudoLines(QString &lines);
    // The collected text up to its last line end, taken out without it.
    bool takeCompleteLines(QString &lines);
    // The shell's command line for the installer, with the start marker
    // when withMarker.
    QStringList wrappedArguments(QString const &installer, bool withMarker) const;

    // The process group of the run's process, which leads it; 0 before a
    // start.
    mutable qint64 group;
    bool privileged;

    QString tmpDir;
    QString absScript;
    QString command;
    QString parFile;
};

// The shell that starts the installer, given to sh -c (and so the command
// that sudo and pkexec run).
extern const char *const RunInstaller;

// Identifiers of the password dialog and of the box shown when sudo is
// missing, in the message handler.
extern const char *const SudoPasswordDialog;
extern const char *const SudoMissingBox;

#endif
