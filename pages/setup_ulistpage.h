#ifndef SETUP_ULISTPAGE_H
#define SETUP_ULISTPAGE_H

#include "setup_page.h"
#include "setup_pageroles.h"

#include <QList>
#include <QString>

class QCheckBox;
class QLabel;
class QTableWidgetItem;
class CUpdateItem;
class CUpdateSession;
namespace qtx { class Table; }

// One "package" element of the page's task entry.
class CUpdateComponent
{
public:
    QString key = "**";
    QString text = "**";
};

// The offered updates as a table, newest first: the user checks updates to
// install and unchecks installed ones to remove. The page owns the four
// series of the run; the download and update pages borrow them.
class CSetupUListPage : public CSetupPage, public CSetupUListPageRole
{
    Q_OBJECT

public:
    CSetupUListPage(int *mode, QObject *parent);
    ~CSetupUListPage() override;

    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;
    void setupPage() override;
    void readSettings(QSettings *settings) override;
    void writeSettings(QSettings *settings) override;
    QString nextBtnName() override;

    void setClientDirs(QString setupDir, QString restoreDir) override;
    void setDownloadOnly(bool on) override { downloadOnly = on; }
    int setupUpdates(QString updates, bool checkMode) override;
    QString getErrorText() override { return errorText; }
    bool holdsInstallation() override;
    int getPendingChanges() override { return pendingChanges; }
    int getNofNewUpdates() override;
    int getTotalNofUpdates() override;
    QStringList getNewUpdateIDs() override;
    QString getUpdateDesc(QString id) override;
    QString getUpdateTmpDir() override;
    CUpdateData *getDnloadData() override { return dnloadData; }
    CUpdateData *getSeriesData() override { return seriesData; }
    CUpdateData *getRestoreData() override { return restoreData; }
    bool localRestore() override { return localRestores; }
    int selectAll() override;
    bool dataMissing() override;

    void splitRestoreData();
    // False when the choices could not be merged; nothing is scheduled then.
    bool joinRestoreData();

public slots:
    void cellHasChanged(int row, int column);
    void itemSelectionHasChanged();
    void hideStateHasChanged(int state);

public:
    QLabel *titleLabel;
    qtx::Table *table;
    QLabel *summaryLabel;
    QLabel *descLabel;
    QCheckBox *hideCheckBox;
    QList<CUpdateComponent *> components;
    int pendingChanges;
    CUpdateData *dnloadData;
    CUpdateData *seriesData;
    CUpdateData *restoreData;
    CUpdateData *splitOffData;
    QString setupDir;
    QString restoreDir;
    QString errorText;
    bool widthFixed;
    // The restore series' length right after the split; what lies beyond it
    // was appended by a join.
    int keptRestores;
    // The restore regime, decided by the split for the whole run.
    bool localRestores;

private:
    QTableWidgetItem *setListItem(int row, int column, QString text, int alignment);
    bool makeListEntry(int row, CUpdateItem *item);
    CUpdateItem *installedUpdate(QString const &id);
    void clearComponents();
    void createSeries();
    int failSetup(int code, QString const &title, QString const &text, bool checkMode);
    // Reads the restore series for the run, holding the installation from
    // then until the page goes with the run; 0, or the code of the failure.
    int openInstallation(bool checkMode);
    int failInProgress();
    // How many offered updates, from the first on, the restore series holds
    // in the same place and form: the installed ones.
    int installedOffered() const;
    void fixTableWidth();
    void setSummary(int installs, int removals);

    bool downloadOnly;
    CUpdateSession *session;
};

#endif
