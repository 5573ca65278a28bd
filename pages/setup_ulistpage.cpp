/*
 * Compares the series of updates on offer with the series installed, and lets the user tick what
 * to install or untick what to remove. setupUpdates reads the server's series, opens the
 * installation through the session, splits the restore data and fills the table. Each change of a
 * tick runs through cellHasChanged, which writes the choice into the items of seriesData and sets
 * the buttons. dataMissing later joins the restore data again and works out what has to be
 * downloaded. setClientDirs must come before setupUpdates, since the session is made with the
 * restore directory.
 */
#include "setup_ulistpage.h"

#include "qtx_table.h"
#include "qtx_xmlutils.h"
#include "setup_shared.h"
#include "update_data.h"
#include "update_offer.h"
#include "update_session.h"
#include "update_restoredir.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QIcon>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Reads the pointer that makeListEntry stores in the first two columns; cells of the other columns
// give null. The item belongs to seriesData, so the pointer holds only as long as that series
// keeps it.
CUpdateItem *itemOf(QTableWidgetItem *cell)
{
    return cell ? static_cast<CUpdateItem *>(cell->data(Qt::UserRole).value<void *>()) : nullptr;
}

} // namespace

CSetupUListPage::CSetupUListPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      titleLabel(nullptr),
      table(nullptr),
      summaryLabel(nullptr),
      descLabel(nullptr),
      hideCheckBox(nullptr),
      pendingChanges(0),
      dnloadData(nullptr),
      seriesData(nullptr),
      restoreData(nullptr),
      splitOffData(nullptr),
      widthFixed(false),
      keptRestores(0),
      localRestores(false),
      downloadOnly(false),
      session(nullptr)
{
}

// The series and the session are made on demand and may still be null here, which delete accepts.
CSetupUListPage::~CSetupUListPage()
{
    clearComponents();
    delete dnloadData;
    delete seriesData;
    delete restoreData;
    delete splitOffData;
    delete session;
}

int CSetupUListPage::pageID()
{
    return PAGE_UPDATE_LIST;
}

void CSetupUListPage::clearComponents()
{
    qDeleteAll(components);
    components.clear();
}

// Replaces the packages of an earlier reading. The result depends on the title alone, and only
// where there is a page frame: each package text is read with an ok of its own, and a package
// without a key gets "**".
bool CSetupUListPage::readSetupTask(QDomElement const &page)
{
    readTaskButtons(page);
    clearComponents();
    const QDomNodeList packages = page.elementsByTagName("package");
    for (int i = 0; i < packages.size(); ++i) {
        const QDomElement element = packages.at(i).toElement();
        auto *component = new CUpdateComponent;
        component->key = element.attribute("key", "**");
        bool ok = true;
        component->text = qtx::readXMLString(element, "**", ok);
        components.append(component);
    }

    bool ok = true;
    if (pageFrame && titleLabel) {
        const QString title = qtx::readXMLString(page, "title", QString(), ok).simplified();
        titleLabel->setText(ok ? qtx::getHTMLString(title) : QString("XML error"));
        enableNextButton(true);
    }
    pendingChanges = 0;
    return ok;
}

void CSetupUListPage::setupPage()
{
    CSetupPage::setupPage();
    // Each setup makes a new table, whose width has to be measured afresh.
    widthFixed = false;
    if (!pageFrame)
        return;

    titleLabel = new QLabel(" ", pageFrame);
    titleLabel->setOpenExternalLinks(true);
    // Made without a parent; it becomes a child of the page frame once its layout is added to the
    // frame's layout below.
    table = new qtx::Table(nullptr, 0);
    summaryLabel = new QLabel(" ", pageFrame);
    descLabel = new QLabel(" ", pageFrame);
    descLabel->setWordWrap(true);
    descLabel->setOpenExternalLinks(true);
    descLabel->setAlignment(Qt::AlignTop);
    auto *line = new QFrame(pageFrame);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Raised);
    hideCheckBox = new QCheckBox("hide installed updates", pageFrame);
    QFont italic = hideCheckBox->font();
    italic.setItalic(true);
    hideCheckBox->setFont(italic);

    // cellChanged is not connected here: hideStateHasChanged does that each time it has filled the
    // table.
    connect(table, &QTableWidget::itemSelectionChanged, this,
            &CSetupUListPage::itemSelectionHasChanged);
    connect(hideCheckBox, &QCheckBox::stateChanged, this, &CSetupUListPage::hideStateHasChanged);

    auto *pane = new QVBoxLayout;
    pane->addWidget(descLabel);
    pane->addWidget(line);
    auto *middle = new QHBoxLayout;
    middle->addWidget(table);
    middle->addSpacing(15);
    middle->addLayout(pane, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(summaryLabel);
    bottom->addStretch(100);
    bottom->addWidget(hideCheckBox);
    auto *layout = new QVBoxLayout(pageFrame);
    layout->setSpacing(6);
    layout->addWidget(titleLabel);
    layout->addLayout(middle);
    layout->addLayout(bottom);
}

// A changed check box runs hideStateHasChanged, which returns at once while there are no series,
// so the settings may be read before setupUpdates.
void CSetupUListPage::readSettings(QSettings *settings)
{
    if (pageFrame && hideCheckBox && settings)
        hideCheckBox->setChecked(settings->value("hide_installed", false).toBool());
}

void CSetupUListPage::writeSettings(QSettings *settings)
{
    if (pageFrame && hideCheckBox && settings)
        settings->setValue("hide_installed", hideCheckBox->isChecked());
}

// pendingChanges is installs minus removals: above zero for updates to install, below zero for
// updates to remove.
QString CSetupUListPage::nextBtnName()
{
    return pendingChanges != 0 ? "Apply" : "Next";
}

void CSetupUListPage::setClientDirs(QString setup, QString restore)
{
    setupDir = setup;
    restoreDir = restore;
}

// Makes only what is missing, so a second call keeps the series already there. The methods that
// use the series without testing for null rely on this having run.
void CSetupUListPage::createSeries()
{
    if (!dnloadData) {
        dnloadData = new CUpdateData(nullptr);
        dnloadData->bundleExt = "";
    }
    if (!seriesData)
        seriesData = new CUpdateData(nullptr);
    if (!restoreData) {
        restoreData = new CUpdateData(nullptr);
        CRestoreDir::nameRestoreSeries(*restoreData);
    }
    if (!splitOffData) {
        splitOffData = new CUpdateData(nullptr);
        splitOffData->bundleExt = "";
    }
}

// Returns the code it was given, so that a caller can report and return in one statement. The text
// is kept in errorText even when no message is shown.
int CSetupUListPage::failSetup(int code, QString const &title, QString const &text, bool checkMode)
{
    errorText = text;
    // The automatic mode says why it stops; the checks tell by their status.
    if (!checkMode || *runMode == MODE_AUTO)
        message(pageFrame, MSG_ERROR, title, text);
    if (pageFrame)
        enableNextButton(false);
    return code;
}

// Two runs at once would each take the other's change in progress for an
// interrupted one, or apply the same update side by side; the silent check
// changes nothing and only looks.
int CSetupUListPage::openInstallation(bool checkMode)
{
    // The silent check is tested first, so it only looks even when downloadOnly is set as well.
    CUpdateSession::Access access = CUpdateSession::Change;
    if (*runMode == MODE_CHECK_SILENT)
        access = CUpdateSession::LookOnly;
    else if (downloadOnly)
        access = CUpdateSession::ChangeWherePermitted;
    // Made once and kept, so the lock it may hold can be asked for later through
    // holdsInstallation.
    if (!session)
        session = new CUpdateSession(restoreDir);
    const CUpdateSession::Outcome outcome =
        session->open(*restoreData, access, getClientRoot(setupDir), *runMode == MODE_AUTO);
    if (outcome == CUpdateSession::Opened)
        return 0;
    if (outcome == CUpdateSession::InProgress)
        return failInProgress();
    if (outcome == CUpdateSession::CannotInitialise)
        return failSetup(4, "Cannot initialise restore directory",
                         "Update cannot initialise restore directory in your TESK setup:<br><br>"
                             + restoreDir + "<br><br>Error message:<br>" + session->error()
                             + "<br><br>Please check that Update is running with suitable"
                               " privileges, and contact TESK if you think that this message is"
                               " in error.",
                         checkMode);
    if (outcome == CUpdateSession::CorruptRestores)
        return failSetup(5, "Corrupt restore data",
                         "Restore data in your TESK setup appears to be corrupt.<br><br>Error"
                         " message:<br>" + session->error()
                             + "<br><br>In order to enable updates, remove the following"
                               " directory:<br><br>" + restoreDir
                             + "<br><br>and re-attempt the update.",
                         checkMode);
    // Every outcome not handled above ends here. Together the results are 0 for opened, 4 to 6 for
    // the three errors and 7 for an update in progress.
    return failSetup(6, "Interrupted update",
                     "An update of your TESK setup was not completed and cannot be"
                     " rolled back.<br><br>Error message:<br>" + session->error()
                         + "<br><br>Please mend the cause and re-attempt the update.",
                     checkMode);
}

bool CSetupUListPage::holdsInstallation()
{
    return session && session->locked();
}

int CSetupUListPage::failInProgress()
{
    const qint64 holder = session->holder();
    // Whoever started this run, a person or a script, learns why it ends,
    // also before the active check's window is up.
    return failSetup(7, "Update in progress",
                     CUpdateLock::inProgressText(holder)
                         + "<br><br>Nothing was changed. Please try again when it has finished.",
                     false);
}

// Counts how many updates agree from the start of both series and stops at the first difference.
// Offered a, b, c, d and installed a, b, x give 2, which leaves c and d as new. Where checksums
// count, a b with another checksum gives 1, and b is then new as well.
int CSetupUListPage::installedOffered() const
{
    if (!seriesData || !restoreData)
        return 0;
    // Restore items of the server-restore regime are copies of the offered
    // items; locally made ones describe restore bundles and match by id.
    const bool sameForm = !localRestores;
    int n = 0;
    while (n < seriesData->n_updates() && n < restoreData->n_updates()) {
        const CUpdateItem *offered = seriesData->items.at(n);
        const CUpdateItem *installed = restoreData->items.at(n);
        if (offered->id != installed->id || (sameForm && offered->checksum != installed->checksum))
            break;
        ++n;
    }
    return n;
}

// Returns 0, or the code of the failure that kept the installation from being opened. An empty
// text, or one that cannot be read, is no failure: the installed updates then stand in for the
// offer, so that they can still be removed.
int CSetupUListPage::setupUpdates(QString updates, bool checkMode)
{
    createSeries();

    bool serverData = false;
    if (!updates.isEmpty()) {
        const QString error = seriesData->getUpdates(updates);
        if (error.isEmpty()) {
            serverData = true;
        } else {
            errorText = "Update data on server appears to be corrupt.<br><br>Error message:<br>" + error
                        + "<br><br>This may be a result of poor transmission or of an on-going update"
                          " process on the server.<br><br>Please try again later on. If problem"
                          " persists, report this to <a href=\"mailto://" TESK_HELPDESK "\">TESK</a>"
                          ".<br><br>In this session, you may inly uninstall existing updates.";
            if (!checkMode)
                message(pageFrame, MSG_ERROR, "Corrupt update data", errorText);
            // Nothing read from the faulty text may stay: if opening the installation fails next,
            // the method returns with the series as it is here.
            seriesData->clear();
        }
    }

    // Has to come before the copy and the split, which both work on the restore series that the
    // session is given to open.
    const int opened = openInstallation(checkMode);
    if (opened != 0)
        return opened;

    if (!serverData) {
        seriesData->Copy(restoreData);
        // The copy is an offered series, not a second restore series.
        seriesData->xmlName = "updates.xml";
        seriesData->bundleExt = ".pck";
    }
    splitRestoreData();
    // The installed updates that the server offers in another form are set
    // aside, and installed again in the same run: they count as installed
    // for the blocking rule, and the offer holds those that the switch to
    // the server's restore bundles puts back, on hold or not.
    if (serverData)
        seriesData->leaveToBlocking(newestInstalled(*restoreData, *splitOffData), expert,
                                    putBackAtSwitch(*splitOffData));
    markInstalledUpdates(seriesData, restoreData);
    // Fills the table now that the series are settled. The argument is not used.
    hideStateHasChanged(0);
    return 0;
}

// Sets the two values that later steps rely on: whether restores are made locally, and how many
// installed updates stay in restoreData. With local restores nothing is split off, and all of them
// are kept.
void CSetupUListPage::splitRestoreData()
{
    // Asked of the whole server series, before the offer rule: the answer
    // holds for every later step of the run.
    localRestores = seriesData->haveNoR();
    if (!localRestores)
        splitRestoreSeries(seriesData, restoreData, splitOffData);
    keptRestores = restoreData->n_updates();
}

bool CSetupUListPage::joinRestoreData()
{
    const QString error =
        joinRestoreSeries(seriesData, restoreData, splitOffData, keptRestores, restoreDir,
                          localRestores);
    if (error.isEmpty())
        return true;
    message(pageFrame, MSG_ERROR, "Cannot remove update",
            error + "<br><br>No changes will be made in this session.");
    return false;
}

// Also false when the restore data cannot be joined: the user has had the message, and the emptied
// download list leaves nothing to fetch.
bool CSetupUListPage::dataMissing()
{
    if (!seriesData || !restoreData)
        return false;
    // The join comes first because the download list is worked out from the joined restore data.
    if (joinRestoreData())
        fillDownloadList(seriesData, restoreData, dnloadData, keptRestores, localRestores);
    else
        dnloadData->clear();
    return dnloadData->n_updates() > 0;
}

// With a table, checking the top row is enough, because cellHasChanged then checks every row below
// it. Without a page frame the items after the installed ones are marked directly. Either way the
// result is the number of new updates, not of the rows changed.
int CSetupUListPage::selectAll()
{
    if (pageFrame) {
        if (table && table->rowCount() > 0)
            table->item(0, 0)->setCheckState(Qt::Checked);
    } else if (seriesData && restoreData) {
        for (int i = installedOffered(); i < seriesData->n_updates(); ++i)
            seriesData->items.at(i)->state = ITEM_INSTALL;
    }
    return getNofNewUpdates();
}

int CSetupUListPage::getNofNewUpdates()
{
    if (!seriesData || !restoreData)
        return 0;
    return seriesData->n_updates() - installedOffered();
}

int CSetupUListPage::getTotalNofUpdates()
{
    return seriesData ? seriesData->n_updates() : 0;
}

QStringList CSetupUListPage::getNewUpdateIDs()
{
    QStringList ids;
    if (!seriesData || !restoreData)
        return ids;
    for (int i = installedOffered(); i < seriesData->n_updates(); ++i)
        ids << seriesData->items.at(i)->id;
    return ids;
}

QString CSetupUListPage::getUpdateDesc(QString id)
{
    CUpdateItem *item = seriesData ? seriesData->findUpdate(id) : nullptr;
    return item ? item->description : QString();
}

// Made absolute so that the path still holds if the working directory changes.
QString CSetupUListPage::getUpdateTmpDir()
{
    return QFileInfo(CRestoreDir(restoreDir).bundleDir()).absoluteFilePath();
}

// Searches only the first keptRestores entries: with 3 kept and 5 in the series after a join,
// indexes 0 to 2 are looked at. Gives null when the id is not among them.
CUpdateItem *CSetupUListPage::installedUpdate(QString const &id)
{
    // What a join appended is set aside, not installed in the offered form.
    for (int i = 0; i < std::min(keptRestores, restoreData->n_updates()); ++i) {
        if (restoreData->items.at(i)->id == id)
            return restoreData->items.at(i);
    }
    return nullptr;
}

// The table takes ownership of the cell and deletes the one that stood there before. The flags
// leave out editing and checking; makeListEntry adds the check box where it is wanted.
QTableWidgetItem *CSetupUListPage::setListItem(int row, int column, QString text, int alignment)
{
    auto *cell = new QTableWidgetItem(text);
    cell->setTextAlignment(Qt::Alignment(alignment) | Qt::AlignCenter);
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    table->setItem(row, column, cell);
    return cell;
}

// Returns false for an update that the "hide" box keeps out of the table, which is one both
// installed and still checked. An installed update that the user has unchecked stays in view, as
// it is going to be removed.
bool CSetupUListPage::makeListEntry(int row, CUpdateItem *item)
{
    const CUpdateItem *installed = installedUpdate(item->id);
    // An installed update described as "deemed" can be neither checked nor unchecked; one that is
    // not installed can always be chosen.
    const bool removable = !installed || installed->description != "deemed";
    if (hideCheckBox && hideCheckBox->isChecked() && installed && item->checked)
        return false;
    if (!pageFrame)
        return true;

    const QVariant pointer = QVariant::fromValue<void *>(item);
    QTableWidgetItem *first = setListItem(row, 0, item->id, Qt::AlignLeft);
    // The pointer goes into two cells because cellHasChanged reads it from column 1 and
    // itemSelectionHasChanged from column 0.
    first->setData(Qt::UserRole, pointer);
    first->setCheckState(item->checked ? Qt::Checked : Qt::Unchecked);
    if (removable)
        first->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    else
        first->setFlags(Qt::ItemIsSelectable);
    QTableWidgetItem *tick = setListItem(row, 1, QString(), Qt::AlignLeft);
    tick->setData(Qt::UserRole, pointer);
    setListItem(row, 2, item->date, Qt::AlignHCenter);
    setListItem(row, 3, getSizeString(std::max<qint64>(item->size, item->fullsize)), Qt::AlignRight);
    if (installed) {
        // An icon, not the picture: a view draws an icon at its small-icon
        // size, a picture at its own 144 pixels, which made installed rows
        // eight times as tall as new ones.
        tick->setData(Qt::DecorationRole, QIcon(":/images/tick.png"));
        for (int column = 0; column < 4; ++column)
            table->item(row, column)->setBackground(QColor(235, 235, 235));
    }
    return true;
}

// Builds the whole table again, after a change of the "hide" box and at the end of setupUpdates.
// The user's choices outlast this, since cellHasChanged has stored them in the items and
// makeListEntry reads them from there.
void CSetupUListPage::hideStateHasChanged(int)
{
    if (!table || !seriesData || !restoreData || !pageFrame)
        return;

    // Filling the cells would otherwise call cellHasChanged for rows that are only half made.
    disconnect(table, &QTableWidget::cellChanged, this, &CSetupUListPage::cellHasChanged);
    table->clear();
    table->horizontalScrollBar()->setValue(0);
    table->verticalScrollBar()->setValue(0);
    table->setColumnCount(4);
    // The rows must exist before cells can be set in them, so the table starts with one for each
    // update and is cut to the number used afterwards.
    table->setRowCount(seriesData->n_updates());
    table->setShowGrid(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setHorizontalHeaderLabels({"Update", "Installed", "Date", "Size"});
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);

    int rows = 0;
    // Runs from the end of the series, so row r shows item n - 1 - r: of 5 updates, row 0 shows
    // item 4 and row 4 shows item 0. The first update to be hidden ends the list, and everything
    // before it in the series stays out too.
    for (int i = seriesData->n_updates() - 1; i >= 0; --i) {
        if (!makeListEntry(rows, seriesData->items.at(i)))
            break;
        ++rows;
    }
    table->setRowCount(rows);

    if (rows == 0) {
        activateNextButton(false);
    } else {
        connect(table, &QTableWidget::cellChanged, this, &CSetupUListPage::cellHasChanged);
        // Called by hand to work out the counts, summary and buttons for the new rows. An
        // unchecked row 0 has no rows above it, so no other tick changes then.
        cellHasChanged(0, 0);
    }

    table->hide();
    if (rows > 0) {
        table->resizeColumnsToContents();
        table->resizeRowsToContents();
        if (!widthFixed)
            fixTableWidth();
    } else {
        table->resizeRowsToContents();
    }
    table->show();
    // cellHasChanged has just selected row 0; without this its description would show instead of
    // the general hint.
    table->clearSelection();
    itemSelectionHasChanged();
}

void CSetupUListPage::fixTableWidth()
{
    // A stretching last column is as wide as the room the hidden table had,
    // not as its contents: measure it without the stretch.
    QHeaderView *header = table->horizontalHeader();
    header->setStretchLastSection(false);
    table->resizeColumnsToContents();
    int width = 0;
    for (int column = 0; column < table->columnCount(); ++column)
        width += table->columnWidth(column);
    header->setStretchLastSection(true);
    const QScrollBar *bar = table->verticalScrollBar();
    // The smaller side of the bar's size hint is its thickness, whichever way it is drawn. Columns
    // of 260 in total and a bar of 15 give 260 + 15 + 2 = 277.
    width += std::min(bar->sizeHint().width(), bar->sizeHint().height()) + 2;
    table->setMinimumWidth(width);
    table->setMaximumWidth(width);
    // Keeps later refills from measuring again, so the table holds its width when the "hide" box
    // changes the rows.
    widthFixed = true;
}

// Keeps the ticks in one unbroken run up from the bottom, so that no update is chosen without
// those before it in the series. With 5 rows, checking row 1 also checks rows 2 to 4, and
// unchecking row 3 also unchecks rows 0 to 2. It then derives each item's state from the ticks.
void CSetupUListPage::cellHasChanged(int row, int column)
{
    if (!pageFrame || !table)
        return;
    // Setting the other rows' ticks below would otherwise call this slot again for each of them.
    disconnect(table, &QTableWidget::cellChanged, this, &CSetupUListPage::cellHasChanged);
    QCoreApplication::processEvents();

    const int rows = table->rowCount();
    if (table->item(row, column)->checkState() == Qt::Checked) {
        for (int r = row + 1; r < rows; ++r)
            table->item(r, column)->setCheckState(Qt::Checked);
    } else {
        for (int r = 0; r < row; ++r)
            table->item(r, column)->setCheckState(Qt::Unchecked);
    }

    int installs = 0;
    int removals = 0;
    // Covers only the rows in view. Updates left out by the "hide" box are not touched and keep
    // their state and tick.
    for (int r = 0; r < std::min(seriesData->n_updates(), rows); ++r) {
        CUpdateItem *item = itemOf(table->item(r, 1));
        if (!item)
            continue;
        // The state follows from tick and installation: ticked but not installed means install,
        // installed but not ticked means remove, and the other two cases need nothing done.
        item->state = ITEM_NONE;
        item->checked = table->item(r, column)->checkState() == Qt::Checked;
        const bool installed = installedUpdate(item->id) != nullptr;
        if (!installed && item->checked) {
            ++installs;
            item->state = ITEM_INSTALL;
        } else if (installed && !item->checked) {
            ++removals;
            item->state = ITEM_REMOVE_LOCAL;
        }
    }
    setSummary(installs, removals);

    connect(table, &QTableWidget::cellChanged, this, &CSetupUListPage::cellHasChanged);
    const int before = pendingChanges;
    // Three installs give 3 and two removals give -2. The old value is kept in before, so that a
    // change of sign can be told from a change of number.
    pendingChanges = installs - removals;
    activateNextButton(installs != removals);
    activateFinishButton(installs == 0 && removals == 0);
    activateCancelButton(installs != 0 || removals != 0);
    // The window words the Next button and its close question by the sign.
    if ((before > 0 && pendingChanges < 0) || (before < 0 && pendingChanges > 0))
        emit buttonsChanged();
    // Selecting the row brings up its description through itemSelectionHasChanged.
    table->selectRow(row);
}

// New updates are those beyond the kept restores: 7 in the series with 5 kept make 2. Planned
// installs are named before planned removals, and those before the plain count of new updates.
void CSetupUListPage::setSummary(int installs, int removals)
{
    const int fresh = seriesData->n_updates() - keptRestores;
    QString text;
    if (installs > 0)
        text = QString("<i>Total %1 new updates, %2 scheduled for installation</i>")
                   .arg(fresh)
                   .arg(installs);
    else if (removals > 0)
        text = QString("<i>Total %1 updates installed, %2 scheduled for removal</i>")
                   .arg(keptRestores)
                   .arg(removals);
    else if (fresh != 0)
        text = QString("<i>Total %1 new update(s) available for installation</i>").arg(fresh);
    else
        text = "<i>Your TESK setup is up to date</i>";
    summaryLabel->setText(text);
}

// Chooses among four texts: no updates at all, rows all hidden, no row selected, and the
// description of the selected row.
void CSetupUListPage::itemSelectionHasChanged()
{
    if (!pageFrame || !table || !seriesData)
        return;
    const QList<QTableWidgetItem *> selected = table->selectedItems();
    QString text;
    if (seriesData->n_updates() == 0) {
        text = "<br><b>No updates</b> nothing to do.<br><br>";
    } else if (table->rowCount() == 0) {
        text = "<br><b>Uncheck</b> updates to be <i>removed</i> (uncheck the \"hide\" checkbox"
               " below in order to see all  installed updates).<br><br>";
    } else if (selected.isEmpty()) {
        text = "<br><b>Check</b> updates to be <i>installed</i>.<br><br><b>Uncheck</b> updates to"
               " be <i>removed</i>";
        // Fewer rows than updates means that the "hide" box is keeping some out of view.
        if (table->rowCount() < seriesData->n_updates())
            text += " (uncheck the \"hide\" checkbox below in order to see all installed updates)";
        text += ".<br><br><b>Select</b> update to see <i>update description</i>.";
    } else {
        // The row's first cell carries the check box, whichever cell was hit.
        QTableWidgetItem *first = table->item(selected.first()->row(), 0);
        const Qt::ItemFlags checkable = Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
        // Both flags have to be there; makeListEntry gives neither to an update that cannot be
        // removed.
        if ((first->flags() & checkable) != checkable)
            text = "<i>This update is pre-installed and cannot be removed.</i><p>";
        const CUpdateItem *item = itemOf(first);
        text += item ? qtx::getHTMLString(item->description)
                     : QString("Cannot retrieve update description");
    }
    descLabel->setText(text);
}
