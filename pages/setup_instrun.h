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
class CSetupInstRun : public QObject
{
    Q_OBJECT

public:
    // What the end of the process means for the page.
    enum End {
        EndInterrupted, // the password dialog was still open, or pkexec refused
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

    // Collects what standard error holds now. While the password dialog is
    // open or the run uses pkexec, the start marker closes the dialog and is
    // dropped, and the complete lines collected are taken out into lines:
    // true then, false when there is nothing to show yet.
    bool readStandardError(QString &lines);
    // The end of the process with exitCode, for a run that was stopped or
    // not; closes a password dialog that is still open.
    End end(int exitCode, bool stopped);

    bool running() const;
    // Ends the installer (when it runs); a process started with
    // administrative rights may not let itself be ended by the user.
    void kill();

    QProcess *const process;
    bool usingPkexec;
    bool shellMessageReceived;
    QString stderrText;
    SudoDialog *sudoDialog;

private:
    QStringList privilegedArguments() const;

    QString tmpDir;
    QString absScript;
    QString command;
    QString parFile;
};

// Identifiers of the password dialog and of the box shown when sudo is
// missing, in the message handler.
extern const char *const SudoPasswordDialog;
extern const char *const SudoMissingBox;

#endif
