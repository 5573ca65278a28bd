#ifndef SETUP_UPDATEPAGE_H
#define SETUP_UPDATEPAGE_H

#include "setup_page.h"
#include "setup_pageroles.h"

#include <QString>
#include <QStringList>

class CSetupMsgDialog;
class CUpdateData;
class CUpdateItem;
class QFile;
class QLabel;
class QTextEdit;
class QVBoxLayout;

// Carries out what the update list scheduled: removes the installed updates
// marked for removal (newest first), applies the new ones (oldest first),
// keeps "restores.xml" and the restore bundles in step, collects the updates'
// notices and appends a record to "update.log". With -download-only and a
// window it hands the downloaded bundles to a separate applier instead and
// follows it through signal files (setup_updatehandover.cpp).
class CSetupUpdatePage : public CSetupPage, public CSetupUpdatePageRole
{
    Q_OBJECT

public:
    CSetupUpdatePage(int *mode, QObject *parent);
    ~CSetupUpdatePage() override;

    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;
    void setupPage() override;

    void setSetupDirectory(const QString &dir) override;
    void setRestoreDirectory(const QString &dir) override;
    void setTmpDirectory(const QString &dir) override;
    void setDownloadOnly(bool on) override { downloadOnly = on; }
    void setSeries(CUpdateData *series, CUpdateData *restore, bool localRestore) override;
    void startUpdate(QLabel *label) override;
    void stopUpdate() override;
    void getUpdateStatus(int &applied, int &removed, bool &failed) override;

    // Whether a run (in this process or handed over) is in progress.
    bool isRunning() const { return running; }

    // Closing the window while a separate applier works (setup_updatehandover.cpp).
    bool followingApplier() const override;
    void stopForClose() override;
    void abandonApplier() override;
    QString getErrorText() const override { return runError; }

    // How many updates are installed once the separate applier is done.
    static int handOverTarget(CUpdateData *series, CUpdateData *restore);

    CSetupMsgDialog *notices;
    CUpdateData *seriesData;
    CUpdateData *restoreData;
    bool localRestore;
    QString tmpDir;
    QString setupDir;
    QString restoreDir;
    QString taskMessage;
    QVBoxLayout *pageLayout;
    QLabel *titleLabel;
    QTextEdit *display;
    QLabel *statusLabel;
    int installedCount;
    int removedCount;
    QFile *logTail;
    QString logBuffer;
    bool logWritten;
    bool errors;
    bool stopRequested;
    bool stopSignalled;
    bool downloadOnly;

signals:
    void updateHasFinished();

public slots:
    void startUpdate();
    void waitForUpdateApplied();

private:
    void setStatusLine(const QString &text);
    void writeToDisplay(const QString &text);
    void appendParagraph(const QString &text);
    void appendLogFile();
    void finishUpdate();
    void displayHelpMessage(const QString &text);

    void addNotice(CUpdateItem *item);
    void showErrors(const QString &error);
    bool consoleMode() const;
    void countScheduled();
    // The line that ends the display of a run that a stop cut short.
    QString stoppedLine(int removalsLeft, int installsLeft) const;

    // The hand-over (setup_updatehandover.cpp).
    void handOver();
    QString writeHandOverFiles();
    // Opens "update.log" at its end for following.
    QString openLogTail();
    void endHandOver(bool failed, QString text);
    // Another run holds the installation: nothing is handed over.
    void refuseHandOver(const QString &text);
    // Shows what the applier added to the log since the last poll, in
    // bounded pieces; true when lines were shown.
    bool followLog();
    // The restore series as the applier left it; empty, or why not.
    QString rereadRestores();
    // After a stop, what the applier left undone: the restore series as it
    // left it, against the one it was given.
    void handOverLeft(int &removalsLeft, int &installsLeft) const;

    // Guards against a second run, or a stop, while one is in progress.
    bool running;
    // The bundles are handed over and the applier is followed.
    bool handingOver;
    // The window closes once the applier has ended.
    bool closeWhenEnded;
    // What leaves the outcome of the run unknown (see getErrorText).
    QString runError;
    // What the run was asked to change, and whether a stop left some of it
    // undone: such a run did not finish, whatever it did up to the stop.
    int removalsAsked;
    int installsAsked;
    bool interrupted;
    // The hand-over: the target count, the restore series as it was given
    // and the position of its first removal, to tell what the applier left.
    int handOverGoal;
    QStringList idsBefore;
    int firstRemoval;
    // Without a window: the errors and the end of the run as printed, for
    // the log record.
    QString consoleRecord;
};

#endif
