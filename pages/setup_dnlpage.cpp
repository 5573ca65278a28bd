#include "setup_dnlpage.h"

#include "qtx_guardedfile.h"

#include "qtx_messagehandler.h"
#include "qtx_xmlutils.h"
#include "setup_compdata.h"
#include "setup_shared.h"
#include "update_data.h"
#include "update_item.h"
#include "update_restoredir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

const int BarColumn = 2;
const int ConsoleMarks = 50;

QString smallText(const QString &text)
{
    return "<font size=\"-1\">" + text + "</font>";
}

int chunkCount(const CCompData *component)
{
    return component->mainPackage ? component->mainPackage->chunks.size() : 0;
}

qint64 packageTotal(const CCompData *component)
{
    return component->mainPackage ? component->mainPackage->total : 0;
}

bool isPhony(const CCompData *component)
{
    return component->mainPackage && component->mainPackage->phony;
}

// The component, in list order, whose packages carry the phony component.
QString carrierName(const CCompData *phony, const QList<CCompData *> &all)
{
    for (const CCompData *c : all) {
        for (const CPackage *p : c->packageList) {
            if (p->refs.contains(phony->ref))
                return c->name;
        }
    }
    return "another package";
}

// Whether dir is the bundle folder of a restore folder, which an update run
// fetches into, rather than a temporary folder of an installation.
bool isBundleFolder(const QString &dir)
{
    const QFileInfo folder(QDir(dir).absolutePath());
    const CRestoreDir restore(folder.path());
    return QDir::cleanPath(restore.bundleDir()) == folder.filePath() && QFileInfo::exists(restore.seriesFile());
}

} // namespace

CSetupDnlPage::CSetupDnlPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      manager(nullptr),
      titleLabel(nullptr),
      dnlTree(nullptr),
      statusLabel(nullptr),
      updateData(nullptr),
      autoForward(false),
      currentBar(nullptr),
      markCount(0),
      itemIndex(-1),
      chunkIndex(-1),
      itemTotal(0),
      itemDone(0),
      grandTotal(0),
      grandDone(0),
      lastStatusTime(QDateTime::currentSecsSinceEpoch()),
      runNumber(0),
      transferPending(false)
{
}

void CSetupDnlPage::setupPage()
{
    CSetupPage::setupPage();
    statusLabel = nullptr;
    if (!pageFrame)
        return;
    titleLabel = new QLabel(pageFrame);
    dnlTree = new QTreeWidget(pageFrame);
    dnlTree->setColumnCount(3);
    dnlTree->setRootIsDecorated(false);
    auto *layout = new QVBoxLayout;
    layout->addWidget(titleLabel, 0);
    layout->addWidget(dnlTree, 100);
    pageFrame->setLayout(layout);
}

int CSetupDnlPage::pageID()
{
    return PAGE_DOWNLOADS;
}

bool CSetupDnlPage::readSetupTask(QDomElement const &page)
{
    readTaskButtons(page);
    bool ok = true;
    if (pageFrame) {
        const QString title = qtx::readXMLString(page, "title", QString(), ok).simplified();
        titleLabel->setText(ok ? qtx::getHTMLString(title) : QString("XML error"));
    }
    autoForward = showNextButton() == BTN_HIDDEN;
    activateNextButton(false);
    return ok;
}

void CSetupDnlPage::setServer(QUrl url)
{
    server = url;
}

void CSetupDnlPage::setTmpDirectory(QString dir)
{
    tmpDir = dir.isEmpty() ? getAppFilePath("tmp") : dir;
    if (isBundleFolder(tmpDir)) {
        QDir().mkpath(tmpDir);
        // The bundle folder in the restore folder of a release that a group
        // shares is the next member's too.
        const QFileInfo made(QDir(tmpDir).absolutePath());
        qtx::GuardedFolder(made.path()).shareEntry(made.fileName());
    } else {
        // The installation's own folder, whose installer runs as root, is
        // nobody else's.
        CSetupTmpFolder::makeClosed(tmpDir, true);
    }
    if (!tmpDir.endsWith('/'))
        tmpDir += '/';
}

bool CSetupDnlPage::holdTmpDirectory(QString &refusal)
{
    return tmpFolder.hold(getAppFilePath("tmp"), refusal);
}

void CSetupDnlPage::resetTree(const QString &firstHeader)
{
    currentBar = nullptr;
    if (!pageFrame)
        return;
    // Bars wait hidden in the tree until their row's turn, so the placed
    // ones and the waiting ones go together.
    qDeleteAll(dnlTree->findChildren<QProgressBar *>());
    dnlTree->clear();
    dnlTree->setHeaderLabels({firstHeader, "Size", "Download"});
}

QTreeWidgetItem *CSetupDnlPage::addRow(const QString &name, const QString &size, QProgressBar **bar)
{
    if (!pageFrame) {
        if (bar)
            *bar = nullptr;
        return nullptr;
    }
    auto *row = new QTreeWidgetItem(dnlTree, {name, size, " "});
    QFont italic = row->font(BarColumn);
    italic.setItalic(true);
    row->setFont(BarColumn, italic);
    if (bar) {
        *bar = new QProgressBar(dnlTree);
        (*bar)->hide();
        (*bar)->setRange(0, 1000);
        (*bar)->setValue(0);
        (*bar)->setTextVisible(true);
    }
    return row;
}

void CSetupDnlPage::showListButtons()
{
    if (!pageFrame)
        return;
    for (int i = 0; i < dnlTree->columnCount(); ++i)
        dnlTree->resizeColumnToContents(i);
    activateStopDnlButton(false);
    activateNextButton(false);
    // Enabled only: a task that hides them keeps them hidden.
    enableBackButton(true);
    enableCancelButton(true);
    setStatusLine(" ");
}

void CSetupDnlPage::setComponents(QList<CCompData *> list)
{
    components.clear();
    resetTree("Component");
    grandTotal = 0;
    for (CCompData *c : list) {
        if (c->select <= 0 || c->present)
            continue;
        if (isPhony(c)) {
            c->progressBar = nullptr;
            c->dnlItem = addRow(c->name, "  ", nullptr);
            if (c->dnlItem)
                c->dnlItem->setText(BarColumn, "Included in " + carrierName(c, list));
        } else {
            c->dnlItem = addRow(c->name, getSizeString(packageTotal(c)), &c->progressBar);
        }
        grandTotal += packageTotal(c);
        components.append(c);
    }
    showListButtons();
}

void CSetupDnlPage::setUpdateData(CUpdateData *data)
{
    updateItems.clear();
    updateData = data;
    resetTree("Update");
    grandTotal = 0;
    for (CUpdateItem *item : data->items) {
        if (item->state <= 0)
            continue;
        item->dnlItem = addRow(item->id, getSizeString(item->size), &item->progressBar);
        grandTotal += item->size;
        updateItems.append(item);
    }
    showListButtons();
}

void CSetupDnlPage::startDownload(QLabel *label, qtx::DownloadManager *dnlManager)
{
    manager = dnlManager;
    connect(manager, &qtx::DownloadManager::progress, this, &CSetupDnlPage::downloadProgress,
            Qt::UniqueConnection);
    manager->setDestination(qtx::DownloadManager::DEST_FILE);
    manager->setOverwrite(true);
    manager->setKeepNameOnFailure(false);
    pendingKept = false;
    // Without a locations page nobody names the directory; the files must
    // not land in whatever the working directory happens to be.
    if (tmpDir.isEmpty())
        setTmpDirectory(QString());
    manager->setOutputDir(tmpDir);
    // Bundles in the bundle folder of a release that a group shares are the
    // next member's to read and replace; the chunks of an installation,
    // unpacked by an installer run as root, are written by nobody else.
    const bool bundleFolder = isBundleFolder(tmpDir);
    manager->setShareAsFolder(bundleFolder);
    manager->setFileMode(bundleFolder ? 0666 : 0644);

    ++runNumber;
    transferPending = false;
    itemIndex = -1;
    chunkIndex = -1;
    grandDone = 0;
    statusLabel = label;
    if (*runMode <= MODE_CHECK_ACTIVE && pageFrame) {
        activateStartDnlButton(false);
        activateStopDnlButton(true);
        activateBackButton(false);
        activateNextButton(false);
        activateCancelButton(false);
        setStatusLine(" ");
    }
    scheduleNextStep();
}

void CSetupDnlPage::stopDownload()
{
    // A step scheduled or a URL queued before the stop must not start a
    // transfer after it.
    ++runNumber;
    transferPending = false;
    if (manager) {
        manager->clearQueue();
        manager->cancelDownload();
    }
    if (!pageFrame)
        return;
    activateStopDnlButton(false);
    activateNextButton(false);
    activateBackButton(true);
    activateCancelButton(true);
    enableStartDnlButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    setStatusLine("Download interrupted.");
}

bool CSetupDnlPage::success()
{
    const int rows = updateData ? updateItems.size() : components.size();
    return itemIndex >= rows;
}

void CSetupDnlPage::setStatusLine(QString text)
{
    if (statusLabel && pageFrame)
        statusLabel->setText(text);
}

QUrl CSetupDnlPage::fileUrl(const QString &name) const
{
    if (name.startsWith("http://", Qt::CaseInsensitive))
        return QUrl(name);
    QString base = server.toString();
    if (base.endsWith('/'))
        base.chop(1);
    return QUrl(base + "/" + name);
}

void CSetupDnlPage::scheduleNextStep()
{
    const int run = runNumber;
    QTimer::singleShot(0, this, [this, run] {
        if (run == runNumber)
            startNextChunk();
    });
}

void CSetupDnlPage::fetch(const QUrl &url, qint64 announcedSize)
{
    pendingFile = localPath(url);
    transferPending = true;
    // The listing's or updates file's size: a server that sends more is
    // stopped there. A size of 0 is what an unreadable one reads as.
    manager->download(url, announcedSize > 0 ? announcedSize : -1);
}

void CSetupDnlPage::startNextChunk()
{
    if (updateData)
        startNextUpdateChunk();
    else
        startNextSetupChunk();
}

void CSetupDnlPage::startRow(QTreeWidgetItem *row, QProgressBar *&bar)
{
    currentBar = nullptr;
    if (!pageFrame || !row)
        return;
    currentBar = qobject_cast<QProgressBar *>(dnlTree->itemWidget(row, BarColumn));
    if (!currentBar) {
        // A run started again over the same list finds the bars of the rows
        // it completed before gone.
        if (!bar)
            bar = new QProgressBar(dnlTree);
        currentBar = bar;
        row->setText(BarColumn, " ");
        dnlTree->setItemWidget(row, BarColumn, currentBar);
    }
    currentBar->reset();
    currentBar->show();
    currentBar->setRange(0, 1000);
    currentBar->setTextVisible(true);
    currentBar->setFormat("%p%");
}

void CSetupDnlPage::completeRow(QTreeWidgetItem *row, QProgressBar *&bar)
{
    if (!pageFrame || !row)
        return;
    QWidget *placed = dnlTree->itemWidget(row, BarColumn);
    dnlTree->removeItemWidget(row, BarColumn);
    if (placed == bar)
        bar = nullptr;
    if (placed == currentBar)
        currentBar = nullptr;
    row->setText(BarColumn, "Completed");
}

void CSetupDnlPage::firstStep()
{
    itemIndex = 0;
    chunkIndex = 0;
    itemDone = 0;
    grandDone = 0;
}

void CSetupDnlPage::startNextSetupChunk()
{
    if (itemIndex < 0) {
        firstStep();
    } else {
        CCompData *c = components.at(itemIndex);
        if (chunkIndex < 0) {
            chunkIndex = ~chunkIndex;
        } else {
            const qint64 size = c->mainPackage->chunks.at(chunkIndex)->size;
            itemDone += size;
            grandDone += size;
            ++chunkIndex;
        }
        if (chunkIndex < chunkCount(c)) {
            if (chunkIndex == 0)
                beginComponent(c);
            else
                checkChunk(c);
            return;
        }
        itemDone = 0;
        completeRow(c->dnlItem, c->progressBar);
        ++itemIndex;
        chunkIndex = 0;
    }
    if (itemIndex >= components.size() || !components.at(itemIndex)) {
        downloadFinished(" Download finished successfully", false);
        return;
    }
    beginComponent(components.at(itemIndex));
}

void CSetupDnlPage::beginComponent(CCompData *c)
{
    if (isPhony(c)) {
        chunkIndex = chunkCount(c) - 1;
        scheduleNextStep();
        return;
    }
    startRow(c->dnlItem, c->progressBar);
    itemTotal = packageTotal(c);
    itemDone = 0;
    if (chunkCount(c) == 0) {
        // Nothing of this package is on the server: the next step completes it.
        chunkIndex = -1;
        scheduleNextStep();
        return;
    }
    checkChunk(c);
}

CDataChunk CSetupDnlPage::localCopy(const CDataChunk *chunk) const
{
    // A chunk named by its address lies in the directory under the last part
    // of that address, where the manager writes it.
    CDataChunk local = *chunk;
    local.name = QFileInfo(localPath(fileUrl(chunk->name))).fileName();
    return local;
}

void CSetupDnlPage::checkChunk(CCompData *c)
{
    setStatusLine(smallText("Checking file ..."));
    const CDataChunk *chunk = c->mainPackage->chunks.at(chunkIndex);
    if (localCopy(chunk).differ(tmpDir)) {
        fetch(fileUrl(chunk->name), chunk->size);
        return;
    }
    showProgress(itemDone + chunk->size);
    scheduleNextStep();
}

QString CSetupDnlPage::localPath(const QUrl &url) const
{
    return manager->saveFileName(url);
}

void CSetupDnlPage::startNextUpdateChunk()
{
    if (itemIndex < 0) {
        firstStep();
    } else {
        if (consoleMode())
            std::putchar('\n');
        CUpdateItem *done = updateItems.at(itemIndex);
        grandDone += done->size;
        completeRow(done->dnlItem, done->progressBar);
        ++itemIndex;
    }
    if (itemIndex >= updateItems.size() || !updateItems.at(itemIndex)) {
        if (consoleMode())
            std::putchar('\n');
        downloadFinished(" Download finished successfully", false);
        return;
    }

    CUpdateItem *item = updateItems.at(itemIndex);
    markCount = 0;
    if (!consoleMode()) {
        startRow(item->dnlItem, item->progressBar);
    } else {
        std::printf("     %s: ", item->id.toLatin1().constData());
        std::fflush(stdout);
    }
    itemTotal = item->size;
    itemDone = 0;

    const QUrl url = fileUrl(item->id);
    const QString path = localPath(url);
    // A bundle that another account's run left is of use only where this
    // run may read it: one it cannot open would fail the update once the
    // updates before it had been removed. It is fetched again in its place,
    // and stays where that fails.
    const bool kept = sizeAsListed(path, item->size);
    if (kept && readable(path)) {
        scheduleNextStep();
        return;
    }
    pendingKept = kept;
    manager->setKeepNameOnFailure(kept);
    fetch(url, item->size);
}

bool CSetupDnlPage::sizeAsListed(const QString &path, qint64 size)
{
    // A link at the name is no bundle kept from before: the download
    // replaces it.
    const QFileInfo local(path);
    return local.isFile() && !local.isSymLink() && qAbs(local.size() - size) <= 3;
}

bool CSetupDnlPage::readable(const QString &path)
{
    const QFileInfo local(path);
    const int fd = qtx::GuardedFolder(local.path()).openDescriptor(local.fileName(), O_RDONLY, nullptr);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool CSetupDnlPage::consoleMode() const
{
    return *runMode == MODE_AUTO || !pageFrame;
}

void CSetupDnlPage::showProgress(qint64 bytesDone)
{
    if (itemTotal <= 0 || !pageFrame || !currentBar)
        return;
    currentBar->setValue(int(qMin<qint64>(bytesDone * 1000.0 / itemTotal, 1000)));
}

void CSetupDnlPage::downloadProgress(qtx::DownloadData dnlData)
{
    // Records of a transfer this page did not ask for, or that a stop has
    // dropped, are not ours to act on.
    if (!transferPending)
        return;

    switch (dnlData.status) {
    case qtx::DownloadData::DNL_PROGRESS:
        if (*runMode == MODE_AUTO)
            printMarks(itemDone + dnlData.bytesReceived);
        else
            showTransferProgress(dnlData);
        break;
    case qtx::DownloadData::DNL_QUEUE_DONE:
        transferPending = false;
        if (dnlData.error == 0) {
            if (updateData)
                scheduleNextStep();
            else
                chunkArrived(dnlData);
        } else {
            transferFailed(dnlData);
        }
        break;
    case qtx::DownloadData::DNL_FILE_ERROR:
        // The file could not be opened, or a write failed half-way (the
        // manager has removed what was written): not a network problem.
        transferPending = false;
        message(pageFrame, MSG_ERROR, "Write Error",
                QString(updateData ? "Update" : "Setup")
                    + " is unable to write download data to temporary directory. Check that you "
                      "have write permissions and that the disk is not full<br><br>"
                    + dnlData.errorString);
        manager->cancelDownload();
        downloadFinished("Check write permissions and disk space", true);
        break;
    default:
        break;
    }
}

void CSetupDnlPage::printMarks(qint64 bytesDone)
{
    if (itemTotal <= 0)
        return;
    const int target = qMin(int(bytesDone * double(ConsoleMarks) / itemTotal), ConsoleMarks);
    while (markCount < target) {
        ++markCount;
        std::putchar('|');
    }
    std::fflush(stdout);
}

void CSetupDnlPage::showTransferProgress(const qtx::DownloadData &dnlData)
{
    showProgress(itemDone + dnlData.bytesReceived);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now <= lastStatusTime)
        return;
    const qint64 left = grandTotal - grandDone - dnlData.bytesReceived;
    setStatusLine(smallText(qtx::DownloadManager::getProgressString(dnlData.speed, left)));
    lastStatusTime = now;
}

void CSetupDnlPage::transferFailed(const qtx::DownloadData &dnlData)
{
    // A partial file would pass the size test later on; a kept bundle that
    // could not be fetched again is left as it was.
    if (!pendingKept)
        QFile::remove(pendingFile);
    dnlData.makeErrorMessage(pageFrame, updateData ? "Update" : "Setup");
    downloadFinished(" Unsuccessful download", true);
}

void CSetupDnlPage::chunkArrived(const qtx::DownloadData &dnlData)
{
    const CDataChunk *chunk = components.at(itemIndex)->mainPackage->chunks.at(chunkIndex);
    if (chunk->md5.isEmpty()) {
        // A server that closes the connection early without having given a
        // length ends the transfer without an error: only the listing's size
        // tells a chunk cut short, by the rule that judges a kept copy. A
        // size of 0 is what an unreadable one reads as (one above 2 GiB, or
        // not a number): the listing then tells nothing, and the chunk is
        // taken as it came.
        CDataChunk local = localCopy(chunk);
        if (chunk->size > 0 && local.differ(tmpDir)) {
            qtx::DownloadData failed = dnlData;
            failed.errorString = QString("The transfer of %1 ended after %2 bytes, but the server lists "
                                         "%3 bytes for it")
                                     .arg(local.name)
                                     .arg(QFileInfo(pendingFile).size())
                                     .arg(chunk->size);
            transferFailed(failed);
            return;
        }
        scheduleNextStep();
        return;
    }
    if (chunk->md5.toUpper() == dnlData.md5) {
        scheduleNextStep();
        return;
    }
    downloadFinished("<font color=\"red\">Download data is corrupt (MD5 sum mismatch); go back/cancel "
                     "and retry</font>",
                     true);
    if (pageFrame) {
        qtx::MessageHandler::instance().show(
            pageFrame, "Download error", QMessageBox::Critical, "Download error",
            "Download data corrupt (MD5 sum mismatch)<p>Please go back or cancel and repeat installation");
    } else {
        std::fputs(" +++ Download error: download data corrupt (MD5 sum mismatch).\nPlease repeat "
                   "installation",
                   stdout);
        std::fflush(stdout);
    }
}

void CSetupDnlPage::downloadFinished(QString text, bool failed)
{
    if (*runMode == MODE_AUTO) {
        message(pageFrame, MSG_INFO, "Download finished", text);
        emit downloadHasFinished();
        return;
    }
    if (pageFrame) {
        setStatusLine(text);
        activateStopDnlButton(false);
    }
    if (success()) {
        if (pageFrame)
            activateStartDnlButton(failed);
        if (autoForward) {
            QTimer::singleShot(1000, this, &CSetupPage::moveForward);
            emit downloadHasFinished();
            return;
        }
        if (!pageFrame) {
            emit downloadHasFinished();
            return;
        }
        activateNextButton(!failed);
        enableNextButton(!failed);
    } else if (!pageFrame) {
        emit downloadHasFinished();
        return;
    }
    activateBackButton(true);
    enableBackButton(true);
    activateCancelButton(true);
    enableCancelButton(true);
    emit downloadHasFinished();
}
