#ifndef SETUP_DNLPAGE_H
#define SETUP_DNLPAGE_H

#include "qtx_dnlmanager.h"
#include "setup_page.h"
#include "setup_pageroles.h"
#include "setup_tmpfolder.h"

#include <QList>
#include <QString>
#include <QUrl>

class CCompData;
class CDataChunk;
class CUpdateData;
class CUpdateItem;
class QLabel;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

// Fetches, one file at a time through the window's download manager, the
// package chunks of the chosen components (setup mode) or the bundles of an
// update run (update mode, once setUpdateData gave it a list). A file that is
// already there intact is not fetched again.
class CSetupDnlPage : public CSetupPage, public CSetupDnlPageRole
{
    Q_OBJECT

public:
    CSetupDnlPage(int *mode, QObject *parent);

    void setupPage() override;
    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;

    void setServer(QUrl server) override;
    void setTmpDirectory(QString dir) override;
    bool holdTmpDirectory(QString &refusal) override;
    void setComponents(QList<CCompData *> components) override;
    void setUpdateData(CUpdateData *data) override;
    void startDownload(QLabel *statusLabel, qtx::DownloadManager *manager) override;
    void stopDownload() override;
    bool success() override;

    void setStatusLine(QString text);
    // Where a chunk or bundle of that name is fetched from.
    QUrl fileUrl(const QString &name) const;

    qtx::DownloadManager *manager;
    QString tmpDir;
    QUrl server;
    QLabel *titleLabel;
    QTreeWidget *dnlTree;
    QLabel *statusLabel;
    QList<CCompData *> components;
    QList<CUpdateItem *> updateItems;
    CUpdateData *updateData;
    bool autoForward;
    QProgressBar *currentBar;
    int markCount;
    int itemIndex;
    int chunkIndex;
    qint64 itemTotal;
    qint64 itemDone;
    qint64 grandTotal;
    qint64 grandDone;
    qint64 lastStatusTime;

signals:
    void downloadHasFinished();

public slots:
    void startNextChunk();
    void downloadProgress(qtx::DownloadData dnlData);

private:
    void firstStep();
    void startNextSetupChunk();
    void startNextUpdateChunk();
    void downloadFinished(QString text, bool failed);
    void chunkArrived(const qtx::DownloadData &dnlData);
    // Ends the run on a transfer that failed, without its partial file.
    void transferFailed(const qtx::DownloadData &dnlData);
    void scheduleNextStep();
    void fetch(const QUrl &url, qint64 announcedSize);
    void resetTree(const QString &firstHeader);
    QTreeWidgetItem *addRow(const QString &name, const QString &size, QProgressBar **bar);
    void beginComponent(CCompData *component);
    void checkChunk(CCompData *component);
    // The chunk under the name of its file in tmpDir.
    CDataChunk localCopy(const CDataChunk *chunk) const;
    QString localPath(const QUrl &url) const;
    // Whether a bundle of the listed size stands at path, and whether this
    // run may read it.
    static bool sizeAsListed(const QString &path, qint64 size);
    static bool readable(const QString &path);
    void startRow(QTreeWidgetItem *row, QProgressBar *&bar);
    void completeRow(QTreeWidgetItem *row, QProgressBar *&bar);
    void showProgress(qint64 bytesDone);
    void showTransferProgress(const qtx::DownloadData &dnlData);
    void printMarks(qint64 bytesDone);
    void showListButtons();
    bool consoleMode() const;

    // Counts runs and stops, so that a step scheduled by an earlier run does
    // nothing.
    int runNumber;
    // A URL handed to the manager whose end has not been reported yet.
    bool transferPending;
    // The local file of that URL.
    QString pendingFile;
    // It stood there before, of the listed size, and stays where the
    // transfer fails.
    bool pendingKept = false;
    // The folder beside the program while this run holds it.
    CSetupTmpFolder tmpFolder;
};

#endif
