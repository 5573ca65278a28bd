#ifndef SETUP_WINDOW_H
#define SETUP_WINDOW_H

#include "setup_base.h"

#include <QMap>
#include <QUrl>

#include <functional>

namespace qtx {
class TerminationWatch;
}

class QCheckBox;
class QLabel;
class QPushButton;

// The wizard window: fetches the setup task and its data, creates the pages
// the task names, moves between them and asks before a run is cut short.
// Runs with a window (installer, active check) or without (silent check,
// automatic mode).
class CSetupWindow : public CSetupBase
{
    Q_OBJECT

public:
    CSetupWindow(bool gui, QString osKey, int mode, bool downloadOnly, QString stamp, QWidget *parent);
    ~CSetupWindow() override;

    void setBaseURL(QUrl const &url);
    void addPage(CSetupPage *page);
    void configure();
    bool checkDependencies();
    bool closeEvent(QEvent *event) override;
    void displayButton(QPushButton *button, int state);

    bool isExpired();
    int getNofNewUpdates();
    int getTotalNofUpdates();
    void getUpdateStatus(int &applied, int &removed, bool &failed);
    // The run's error, the window's own or else the update page's.
    QString getErrorText() const;

    // The built-in base location of a run mode.
    static QString builtInBase(int mode);
    // The location of the setup task below base (which ends in "/").
    static QString taskLocation(QString const &base, int mode, QString const &stamp);

    // Makes the page of one template ("start" for the start page); null when
    // there is no such page class. The pages' side supplies the table
    // (setupPageMakers()), the program's entry installs it.
    typedef std::function<CSetupPage *(int *mode, QString const &osKey)> PageMaker;
    typedef QMap<QString, PageMaker> PageMakers;
    static void setPageMakers(PageMakers makers);
    // Replaces how the pages of one template are made (tests put stand-ins in).
    static void setPageMaker(QString const &pageTemplate, PageMaker maker);

    QString osKey;
    QString errorText;
    QUrl baseURL;
    QLabel *statusLabel;
    QCheckBox *clearTmpCheckBox;
    QCheckBox *verboseCheckBox;
    QPushButton *stopDnlButton;
    QPushButton *stopInstButton;
    QPushButton *backButton;
    QPushButton *nextButton;
    QPushButton *downloadButton;
    QPushButton *installButton;
    QPushButton *applyButton;
    QPushButton *cancelButton;
    QPushButton *finishButton;
    int stage;
    int fetchIndex;

public slots:
    void moveBack();
    void moveForward();
    void cancelSetup();
    void finishSetup();
    void displayButtons();
    void setInstallButtonText(QString installButtonText);
    void activateVerboseCheckBox(bool activate);
    void useFinishAsClose(bool keep_tmp);

protected slots:
    void downloadTaskXML();
    void fetchSetupData();
    void downloadProgress(qtx::DownloadData d) override;
    void startContentDownload();
    void stopContentDownload();
    void startInstallation();
    void startUpdate();
    void stopInstallation();
    // The window closes once the applier that it waited for has ended.
    void closeAfterApplier();
    // SIGTERM or SIGHUP during a hand-over: it ends as a second close does.
    void endOnSignal();

private:
    void setupWindow();
    CSetupPage *makePage(QString const &pageTemplate);
    bool windowVisible() const;
    void quitLoop();
    // Every top-level window asked to close, or without a window the loop ends.
    void closeAll();
    void enterPage(CSetupPage *page);
    QString dataText(QString const &key) const;
    void fetchFailed(QString const &text);
    bool insideServerFolder(QUrl const &url) const;
    void taskFailed(QString const &text);
    // text becomes the run's error, shown in the window when it is on
    // screen, else printed by printCause; whether the window showed it.
    bool showFailure(QString const &title, QString const &text);
    void printCause(QString const &title, QString const &text);
    void noPagesFailed();
    // Finish's part before the window closes: the temporary files go when
    // "clear temporary files" is shown and ticked.
    void clearTmpOnFinish();
    // Closing while a separate applier works; true when the close is refused.
    bool closeWhileApplying(QEvent *event);
    // Runs the proxy dialog (saying that the proxy refused the login when
    // loginRefused) and stores the proxy it accepts; whether it did.
    bool reviseProxy(bool loginRefused);

    // Watches from the start of a hand-over for an end that the user did
    // not choose in the window.
    void watchForEnd();

    // A close waits for the separate applier to end.
    bool waitingForApplier = false;
    qtx::TerminationWatch *endWatch = nullptr;
};

// The maker of every page class, by template. Defined by the pages, which
// come after the shell; the program's entry installs the table.
CSetupWindow::PageMakers setupPageMakers();

#endif
