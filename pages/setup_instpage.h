#ifndef SETUP_INSTPAGE_H
#define SETUP_INSTPAGE_H

#include "setup_instrun.h"
#include "setup_page.h"
#include "setup_pageroles.h"
#include "setup_tmpfolder.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

class CCompData;
class CSetupLogEcho;
class QLabel;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class SudoDialog;

// The last page of an installation: confirms the folders to delete, checks
// whether the user may write everything the installer touches, writes the
// parameter file and runs the installer script (directly, through pkexec or
// through sudo), follows its log and, after success, edits the user's shell
// start-up files.
class CSetupInstPage : public CSetupPage, public CSetupInstPageRole
{
    Q_OBJECT

public:
    CSetupInstPage(int *mode, QObject *parent);
    ~CSetupInstPage() override;

    void setupPage() override;
    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;

    void setModGlobEnv(bool modify) override;
    void setComponents(QList<CCompData *> components) override;
    void setTmpDirectory(QString dir) override;
    bool holdTmpDirectory(QString &refusal) override;
    void setDestDirectory(QString dir) override;
    void setCoreDirectory(QString dir) override;
    void setDirLists() override;
    void setSetupData(QMap<QString, QByteArray> &setupData, QMap<QString, QString> &setupFileNames) override;
    void startInstallation(QLabel *statusLabel, bool expert, bool verbose) override;
    void stopInstallation() override;
    bool installerRunning() override;
    void clear_temporary_files(QMap<QString, QString> &setupFileNames) override;

    void setStatusLine(QString text);
    static void mergeDelPaths(QStringList *list, QStringList *merged, QString tag);

    QString getSetupScript(QString key, QMap<QString, QByteArray> &setupData,
                           QMap<QString, QString> &setupFileNames);
    static void writeSetupDataFile(QString path, QByteArray &bytes);

    void scanRcFiles();
    void editRcFile(QString coreDirectory, QString fileName, QString command, QString ending, bool verbose);

    // The installer's runs; process, stderrText and sudoDialog below are its
    // own, under the names the page has always had.
    CSetupInstRun installerRun;
    QString tmpDir;
    QString destDir;
    QString coreDir;
    QString scriptPath;
    QString exePath;
    QString taskMessage;
    QProcess *process;
    QVBoxLayout *layout;
    QLabel *titleLabel;
    QTextEdit *logView;
    QLabel *statusLabel;
    QList<CCompData *> components;
    QString modGlobEnv;
    CSetupLogEcho *logEcho;
    bool stopped;
    bool verbose;
    bool expert;
    QString &stderrText;
    SudoDialog *&sudoDialog;
    // Polls, after a stop, until nothing of the installer runs.
    QTimer *stopWatch;
    // The folder beside the program while this run holds it.
    CSetupTmpFolder tmpFolder;

    static const char *const parFileName;
    static const char *const shellMessage;
    static const char *const logName;

signals:
    void setInstBtnText(QString installButtonText);
    void activateVbCheckBox(bool activate);
    void finishAsClose(bool keep_tmp);

public slots:
    void go();
    void finishInstallation();
    void cancelInstallation();
    void closeInstallation(bool keep_tmp);
    void readProcessStderr();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void displayLogFile(QString line);
    void openComponentUrl();
    void processStartFailed(QProcess::ProcessError error);

private:
    bool freshInstallation() const;
    void collectDeletions(bool fresh, QStringList &forced, QStringList &optional);
    bool confirmDeletions(bool fresh, QStringList &dirDelList);
    QStringList permissionCheckList(const QStringList &dirDelList) const;
    bool needsAdminRights(const QStringList &checkList);
    QString coreDirectory() const;
    bool installsInDestination(const CCompData *c) const;
    void reportComponentsOutside();
    bool writeParameterFile(const QStringList &dirDelList, bool admin);
    QByteArray parameterFileText(const QStringList &dirDelList, bool admin, qint64 now) const;
    void startInstaller(bool admin);
    void showFinishOnly(const QString &status);
    void showInterrupted();
    void checkStopped();
    void appendLog(const QString &text);
    void scrollLogToEnd();
};

// Identifier of the deletion dialog in the message handler (those of the
// password dialog and the missing-sudo box: setup_instrun.h).
extern const char *const DirDeleteDialog;

// Empties a directory tree; the directory itself is kept.
void cleanDir(QString path);

#endif
