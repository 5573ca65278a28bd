#ifndef SETUP_PAGEROLES_H
#define SETUP_PAGEROLES_H

#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

class QLabel;
class CCompData;
class CUpdateData;
namespace qtx { class DownloadManager; }

// What the window asks of the pages it drives by role. A page class derives
// from CSetupPage and from the interface of its role; the window reaches it
// through its role pointer, which stays null while no such page exists.
// Page signals the window listens to are connected by name, so they are
// listed here only as comments.

// Title page (template "title").
class CSetupTitlePageRole
{
public:
    virtual ~CSetupTitlePageRole() = default;
    // Whether the setup task marks the release expired.
    virtual bool isExpired() = 0;
};

// Selection page (template "composition").
class CSetupSelPageRole
{
public:
    virtual ~CSetupSelPageRole() = default;
    virtual bool readSetupTask2(QDomElement const &page, QString listing) = 0;
    virtual void setInstMode(QString coreDir) = 0;
    virtual int analyseSelections() = 0;
    virtual int downloadCount() = 0;
    virtual QStringList getDependencies() = 0;
    // The page's component list, handed to the download and installation pages.
    virtual QList<CCompData *> getComponents() = 0;
};

// Locations page (template "directories").
class CSetupDirPageRole
{
public:
    virtual ~CSetupDirPageRole() = default;
    virtual bool checkPathChars() = 0;
    virtual QString getCoreDirectory() = 0;
    virtual QString getDestDirectory() = 0;
    virtual bool modifyGlobalEnv() = 0;
    // CSetupDirPage::getTmpDirectory(), which is static.
    virtual QString tmpDirectory() = 0;
    // Takes the temporary folder for this run, which holds it until it
    // ends; false, with the message to show, when another run holds it.
    virtual bool holdTmpDirectory(QString &refusal) = 0;
};

// Download page (template "downloads"). Signals: downloadHasFinished(),
// moveForward().
class CSetupDnlPageRole
{
public:
    virtual ~CSetupDnlPageRole() = default;
    virtual void setServer(QUrl server) = 0;
    virtual void setTmpDirectory(QString dir) = 0;
    // Takes for this run the folder the page falls back to where the task
    // has no locations page, as that page takes its own; false, with the
    // message to show, when another run holds it.
    virtual bool holdTmpDirectory(QString &refusal) = 0;
    virtual void setComponents(QList<CCompData *> components) = 0;
    virtual void setUpdateData(CUpdateData *data) = 0;
    virtual void startDownload(QLabel *statusLabel, qtx::DownloadManager *manager) = 0;
    virtual void stopDownload() = 0;
    virtual bool success() = 0;
};

// Installation page (template "install"). Signals: setInstBtnText(QString),
// finishAsClose(bool), activateVbCheckBox(bool).
class CSetupInstPageRole
{
public:
    virtual ~CSetupInstPageRole() = default;
    virtual void setModGlobEnv(bool modify) = 0;
    // The page's component list becomes a shared copy of the given one.
    virtual void setComponents(QList<CCompData *> components) = 0;
    virtual void setTmpDirectory(QString dir) = 0;
    // Takes for this run the folder the page falls back to where the task
    // has neither a locations page nor a download page; false, with the
    // message to show, when another run holds it.
    virtual bool holdTmpDirectory(QString &refusal) = 0;
    virtual void setDestDirectory(QString dir) = 0;
    virtual void setCoreDirectory(QString dir) = 0;
    virtual void setDirLists() = 0;
    virtual void setSetupData(QMap<QString, QByteArray> &setupData,
                              QMap<QString, QString> &setupFileNames) = 0;
    virtual void startInstallation(QLabel *statusLabel, bool expert, bool verbose) = 0;
    virtual void stopInstallation() = 0;
    // Whether the installer process runs.
    virtual bool installerRunning() = 0;
    virtual void clear_temporary_files(QMap<QString, QString> &setupFileNames) = 0;
};

// Update list page (template "update_list").
class CSetupUListPageRole
{
public:
    virtual ~CSetupUListPageRole() = default;
    virtual void setClientDirs(QString setupDir, QString restoreDir) = 0;
    // A -download-only run that may not change the installation goes on
    // without holding it.
    virtual void setDownloadOnly(bool downloadOnly) = 0;
    virtual int setupUpdates(QString updates, bool checkMode) = 0;
    // The page's errorText and pendingChanges.
    virtual QString getErrorText() = 0;
    // Whether the run holds the lock on the installation and so may change
    // it: a -download-only run without the rights to the lock may not.
    virtual bool holdsInstallation() { return true; }
    virtual int getPendingChanges() = 0;
    virtual int getNofNewUpdates() = 0;
    virtual int getTotalNofUpdates() = 0;
    virtual QStringList getNewUpdateIDs() = 0;
    virtual QString getUpdateDesc(QString id) = 0;
    virtual QString getUpdateTmpDir() = 0;
    virtual CUpdateData *getDnloadData() = 0;
    // The page's seriesData and restoreData, lent to the update page.
    virtual CUpdateData *getSeriesData() = 0;
    virtual CUpdateData *getRestoreData() = 0;
    // The restore regime the run decided: restore bundles made on the spot.
    virtual bool localRestore() = 0;
    virtual int selectAll() = 0;
    virtual bool dataMissing() = 0;
};

// Update page (template "update"). Signal: updateHasFinished().
class CSetupUpdatePageRole
{
public:
    virtual ~CSetupUpdatePageRole() = default;
    virtual void setSetupDirectory(const QString &dir) = 0;
    virtual void setRestoreDirectory(const QString &dir) = 0;
    virtual void setTmpDirectory(const QString &dir) = 0;
    virtual void setDownloadOnly(bool downloadOnly) = 0;
    // seriesData and restoreData become these (shared, not copied), to be
    // carried out in the restore regime the update list decided.
    virtual void setSeries(CUpdateData *seriesData, CUpdateData *restoreData,
                           bool localRestore) = 0;
    virtual void startUpdate(QLabel *statusLabel) = 0;
    virtual void stopUpdate() = 0;
    // installedCount, removedCount and errors of the last run.
    virtual void getUpdateStatus(int &applied, int &removed, bool &failed) = 0;
    // Whether the page follows a separate applier it handed the bundles to.
    virtual bool followingApplier() const { return false; }
    // The window is to close: the applier is asked to stop, and the page
    // ends (updateHasFinished()) when it has.
    virtual void stopForClose() {}
    // The program ends without waiting for the applier: the applier is
    // asked to stop where it was not yet, nothing is left for an applier to
    // start on, and the counts are read from what it did.
    virtual void abandonApplier() {}
    // An error of the run that leaves its outcome unknown (the restore
    // series cannot be read after a hand-over, another run holds the
    // installation); empty otherwise.
    virtual QString getErrorText() const { return QString(); }
};

#endif
