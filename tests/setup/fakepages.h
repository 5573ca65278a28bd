/*
 * Lets the window logic run without real downloads, installations or updates. FakePage answers the
 * calls common to the pages, and each derived class adds one role interface on top of it. Because
 * the pages write to one list, a test can check the order of calls across pages as well as within
 * one. Answers come mostly from public fields, which have to be set before the window asks.
 */
#ifndef FAKEPAGES_H
#define FAKEPAGES_H

// Stand-in pages for the window tests: each records what the window asks of
// it in a shared log, and answers with values the test sets.

#include "setup_page.h"
#include "setup_pageroles.h"

#include <QStringList>

// This is only a declaration, so one source file of the test program must define the list. Nothing
// in these classes empties it, and entries pile up until the test clears it.
extern QStringList pageLog;

// Entries start with the page's name, so the same call on two pages stays distinguishable, as in
// "sel.readSettings" and "dir.readSettings".
class FakePage : public CSetupPage
{
    Q_OBJECT
public:
    FakePage(int *mode, int id, QString name) : CSetupPage(mode, nullptr), id(id), name(name) {}
    int pageID() override { return id; }
    bool readSetupTask(QDomElement const &page) override
    {
        readTaskButtons(page);
        pageLog << name + ".readSetupTask";
        return true;
    }
    void readSettings(QSettings *) override { pageLog << name + ".readSettings"; }
    void downloadFailed() override { pageLog << name + ".downloadFailed"; }
    int id;
    QString name;
};

// FakePage must stay the first base here and in the classes below, because moc requires the
// QObject branch to come first. Plain queries return their field without a log entry, so asking
// twice does not disturb an expected call list.
class FakeSelPage : public FakePage, public CSetupSelPageRole
{
    Q_OBJECT
public:
    explicit FakeSelPage(int *mode) : FakePage(mode, PAGE_COMPOSITION, "sel") {}
    bool readSetupTask2(QDomElement const &page, QString text) override
    {
        readTaskButtons(page);
        listing = text;
        pageLog << "sel.readSetupTask2";
        return true;
    }
    void setInstMode(QString coreDir) override { pageLog << "sel.setInstMode:" + coreDir; }
    int analyseSelections() override { return analyseResult; }
    int downloadCount() override { return count; }
    QStringList getDependencies() override { return dependencies; }
    QList<CCompData *> getComponents() override { return components; }

    QString listing;
    int analyseResult = 0;
    int count = 1;
    QStringList dependencies;
    // The class deletes none of these pointers, so whoever fills the list keeps ownership.
    QList<CCompData *> components;
};

class FakeDirPage : public FakePage, public CSetupDirPageRole
{
    Q_OBJECT
public:
    explicit FakeDirPage(int *mode) : FakePage(mode, PAGE_DIRECTORIES, "dir") {}
    bool checkPathChars() override { return pathOk; }
    QString getCoreDirectory() override { return "/opt/tesk-9/core"; }
    QString getDestDirectory() override { return "/opt"; }
    bool modifyGlobalEnv() override { return true; }
    QString tmpDirectory() override { return "/tmp/fake-dir-tmp"; }
    // One field drives both results: an empty refusal gives true, any other text gives false and
    // is handed to the caller. The caller's string is overwritten in both cases.
    bool holdTmpDirectory(QString &text) override
    {
        text = refusal;
        return refusal.isEmpty();
    }
    bool pathOk = true;
    // What the page says when another run holds the temporary folder; empty
    // while this run may have it.
    QString refusal;
};

// The download outcome is scripted through ok and finishAtOnce. Both need to be set before
// startDownload(), since success() may be asked while that call is still running.
class FakeDnlPage : public FakePage, public CSetupDnlPageRole
{
    Q_OBJECT
public:
    explicit FakeDnlPage(int *mode) : FakePage(mode, PAGE_DOWNLOADS, "dnl") {}
    void setServer(QUrl url) override { server = url; }
    void setTmpDirectory(QString dir) override { pageLog << "dnl.setTmpDirectory:" + dir; }
    bool holdTmpDirectory(QString &text) override
    {
        // Attempts are counted rather than logged, so a test can check how often the folder was
        // requested without extra entries in the call list.
        ++holds;
        text = refusal;
        return refusal.isEmpty();
    }
    void setComponents(QList<CCompData *>) override { pageLog << "dnl.setComponents"; }
    void setUpdateData(CUpdateData *) override { pageLog << "dnl.setUpdateData"; }
    void startDownload(QLabel *label, qtx::DownloadManager *manager) override
    {
        // Only the presence of the pointers is recorded, for example
        // "dnl.startDownload:label:none".
        pageLog << QString("dnl.startDownload:%1:%2").arg(label ? "label" : "none", manager ? "manager" : "none");
        // With a direct connection the receiver runs inside startDownload(), after the entry above
        // was logged. If the field is false, the download stays open until the test emits the
        // signal itself.
        if (finishAtOnce)
            emit downloadHasFinished();
    }
    void stopDownload() override { pageLog << "dnl.stopDownload"; }
    bool success() override { return ok; }
    QUrl server;
    bool ok = false;
    bool finishAtOnce = false;
    // What the page says when another run holds the folder beside the
    // program; empty while this run may have it.
    QString refusal;
    int holds = 0;
signals:
    void downloadHasFinished();
};

// Starting an installation only logs it and does not set running. A test that needs an active
// installer sets the field itself, and stopInstallation() clears it again.
class FakeInstPage : public FakePage, public CSetupInstPageRole
{
    Q_OBJECT
public:
    explicit FakeInstPage(int *mode) : FakePage(mode, PAGE_INSTALL, "inst") {}
    // The bool is formatted as a number, so the entry ends in 1 or 0.
    void setModGlobEnv(bool on) override { pageLog << QString("inst.setModGlobEnv:%1").arg(on); }
    void setComponents(QList<CCompData *>) override { pageLog << "inst.setComponents"; }
    void setTmpDirectory(QString dir) override { pageLog << "inst.setTmpDirectory:" + dir; }
    bool holdTmpDirectory(QString &text) override
    {
        ++holds;
        text = refusal;
        return refusal.isEmpty();
    }
    void setDestDirectory(QString dir) override { pageLog << "inst.setDestDirectory:" + dir; }
    void setCoreDirectory(QString dir) override { pageLog << "inst.setCoreDirectory:" + dir; }
    void setDirLists() override { pageLog << "inst.setDirLists"; }
    void setSetupData(QMap<QString, QByteArray> &data, QMap<QString, QString> &) override
    {
        // QMap returns its keys in ascending order, so the entry does not depend on insertion
        // order: keys "b" and "a" are logged as "a,b".
        pageLog << "inst.setSetupData:" + QStringList(data.keys()).join(",");
    }
    void startInstallation(QLabel *, bool expert, bool verbose) override
    {
        pageLog << QString("inst.startInstallation:%1:%2").arg(expert).arg(verbose);
    }
    void stopInstallation() override
    {
        pageLog << "inst.stopInstallation";
        running = false;
    }
    bool installerRunning() override { return running; }
    void clear_temporary_files(QMap<QString, QString> &) override { pageLog << "inst.clear_temporary_files"; }
    bool running = false;
    // What the page says when another run holds the folder beside the
    // program; empty while this run may have it.
    QString refusal;
    int holds = 0;
signals:
    // Nothing in this class emits these signals; a test emits them to play the installer's part.
    void setInstBtnText(QString text);
    void finishAsClose(bool keep_tmp);
    void activateVbCheckBox(bool activate);
};

class FakeUListPage : public FakePage, public CSetupUListPageRole
{
    Q_OBJECT
public:
    explicit FakeUListPage(int *mode) : FakePage(mode, PAGE_UPDATE_LIST, "ulist") {}
    void setClientDirs(QString, QString) override { pageLog << "ulist.setClientDirs"; }
    void setDownloadOnly(bool on) override { downloadOnly = on; }
    int setupUpdates(QString text, bool checkMode) override
    {
        pageLog << QString("ulist.setupUpdates:%1:%2").arg(text).arg(checkMode);
        return setupResult;
    }
    // The button text follows the pending field: 0 gives "Next", any other value gives "Apply".
    QString nextBtnName() override { return pending ? "Apply" : "Next"; }
    QString getErrorText() override { return errorText; }
    int getPendingChanges() override { return pending; }
    // Derived from newIds, so the count and the ID list cannot disagree. The total is a separate
    // field that the test has to keep plausible.
    int getNofNewUpdates() override { return newIds.size(); }
    int getTotalNofUpdates() override { return total; }
    QStringList getNewUpdateIDs() override { return newIds; }
    QString getUpdateDesc(QString id) override { return "about " + id; }
    QString getUpdateTmpDir() override { return "/restore/tmp"; }
    // The three data getters return null, so a test using this page must not reach code that
    // dereferences them.
    CUpdateData *getDnloadData() override { return nullptr; }
    CUpdateData *getSeriesData() override { return nullptr; }
    CUpdateData *getRestoreData() override { return nullptr; }
    bool localRestore() override { return false; }
    // Returns the number of new updates but leaves pending as it is, so the button text does not
    // change through this call.
    int selectAll() override
    {
        pageLog << "ulist.selectAll";
        return newIds.size();
    }
    bool dataMissing() override
    {
        pageLog << "ulist.dataMissing";
        return missing;
    }
    int setupResult = 0;
    bool downloadOnly = false;
    QString errorText;
    int pending = 0;
    int total = 0;
    QStringList newIds;
    bool missing = true;
};

class FakeUpdatePage : public FakePage, public CSetupUpdatePageRole
{
    Q_OBJECT
public:
    explicit FakeUpdatePage(int *mode) : FakePage(mode, PAGE_UPDATE, "update") {}
    void setSetupDirectory(const QString &) override {}
    void setRestoreDirectory(const QString &) override {}
    void setTmpDirectory(const QString &dir) override { pageLog << "update.setTmpDirectory:" + dir; }
    void setDownloadOnly(bool on) override { pageLog << QString("update.setDownloadOnly:%1").arg(on); }
    void setSeries(CUpdateData *, CUpdateData *, bool) override { pageLog << "update.setSeries"; }
    void startUpdate(QLabel *) override
    {
        pageLog << "update.startUpdate";
        // The update ends inside startUpdate() by default, unlike the download page, where
        // finishing at once has to be switched on.
        if (finishAtOnce)
            emit updateHasFinished();
    }
    void stopUpdate() override { pageLog << "update.stopUpdate"; }
    void getUpdateStatus(int &applied, int &removed, bool &failed) override
    {
        // Fixed, distinct numbers make a mix-up of applied and removed visible in whatever text
        // the window builds from them.
        applied = 3;
        removed = 1;
        failed = true;
    }
    bool finishAtOnce = true;
signals:
    void updateHasFinished();
};


#endif
