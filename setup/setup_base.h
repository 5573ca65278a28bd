#ifndef SETUP_BASE_H
#define SETUP_BASE_H

#include "qtx_dnlmanager.h"
#include "setup_page.h"
#include "setup_pageroles.h"

#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QEvent;
class QSettings;
class QStackedWidget;
class QWidget;

// Base of the wizard window: everything a run shares. Not a widget; in the
// window modes it owns a separate top-level widget and filters its Close
// events.
class CSetupBase : public QObject
{
    Q_OBJECT

public:
    // The most the setup task or one of its data files may have: they are
    // held in memory, and a server that keeps sending must not use it up.
    static const qint64 SetupFileLimit = qint64(64) * 1024 * 1024;

    CSetupBase(int mode, bool downloadOnly, QString stamp, QObject *parent);
    ~CSetupBase() override;

    QWidget *makeWindow(QWidget *parent);
    void show();
    bool eventFilter(QObject *watched, QEvent *event) override;
    CSetupPage *currentPage();

    void readDataSettings();
    void writeDataSettings();
    void readSizeSettings();
    void writeSizeSettings();
    void readProxyAuthentication();
    void writeProxyAuthentication();

    void connectDownloadManager(bool connect);
    void setTimeout(int milliseconds);
    bool getSetupDirectory();
    void writeUpdateTask();
    bool readUpdateTask();

    int message(QWidget *parent, MSG_TYPE type, QString const &title, QString const &text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // The file beside the settings file that holds the credential key.
    QString keyFilePath() const;

    virtual bool closeEvent(QEvent *event);

    QWidget *mainWindow;
    qtx::DownloadManager downloadManager;
    QDomDocument setupTask;
    QMap<QString, QByteArray> setupData;
    QMap<QString, QString> setupFileNames;
    QSettings *settings;
    int runMode;
    bool expert;
    bool downloadOnly;
    int timeout;
    int confirmClose;
    QString programName;
    QString stamp;
    // Why the stored proxy was ignored, said once the window is built;
    // empty when there is nothing to say.
    QString proxyNote;
    QString setupDir;
    QString restoreDir;
    QList<CSetupPage *> pages;
    QStackedWidget *pageStack;
    CSetupPage *startPage;
    CSetupTitlePageRole *titlePage;
    CSetupSelPageRole *selPage;
    CSetupDirPageRole *dirPage;
    CSetupDnlPageRole *dnlPage;
    CSetupInstPageRole *instPage;
    CSetupUListPageRole *ulistPage;
    CSetupUpdatePageRole *updatePage;

public slots:
    void startAutoDownload();

protected slots:
    virtual void downloadProgress(qtx::DownloadData d);
    void timeIsOut();
    void startRoveDozavi();
    void finishRoveDozavi();

protected:
    // Ends the run: closes the window, or without one ends the event loop.
    void endRun();
    // Whether this run holds the installation side's temporary folder (or
    // has none to hold); when another run holds it, says so and is false.
    bool holdTmpDirectory();
    // Connects a page signal that only the page's role knows of; stops the
    // program when the page lacks it.
    void connectPageSignal(CSetupPage *page, const char *signal, const char *slot);
    // The page object behind a role pointer.
    template <class Role> static CSetupPage *pageOf(Role *role)
    {
        return dynamic_cast<CSetupPage *>(role);
    }
};

#endif
