/*
 * Builds the tree of components, fills it from the task's "item" elements and keeps each check box
 * in step with the select value of its component. setupPage makes the widgets, readSetupTask2
 * makes the components with their rows, and setInstMode then sets what is present and what is
 * selected, so the calls belong in that order. From then on changed check boxes arrive in
 * itemHasChanged, which applies the selection rules and renews the actions and the summary.
 * Without a page frame there are no widgets, and the component list is worked with alone.
 */
#include "setup_selpage.h"

#include "qtx_xmlutils.h"
#include "setup_shared.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

ComponentListWidget::ComponentListWidget(QWidget *parent) : QTreeWidget(parent), hoverItem(nullptr)
{
}

// Sends currentItemChanged itself, without moving the tree's own current item, and only when the
// row under the mouse differs from the last one. Over empty space itemAt gives null, which brings
// the page back to its default text.
void ComponentListWidget::mouseMoveEvent(QMouseEvent *event)
{
    QTreeWidgetItem *previous = hoverItem;
    hoverItem = itemAt(event->position().toPoint());
    if (hoverItem != previous)
        emit currentItemChanged(hoverItem, previous);
}

CSetupSelPage::CSetupSelPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      titleLabel(nullptr),
      compTree(nullptr),
      descLabel(nullptr),
      summaryLabel(nullptr)
{
}

CSetupSelPage::~CSetupSelPage()
{
    deleteItems();
}

void CSetupSelPage::setupPage()
{
    CSetupPage::setupPage();
    if (!pageFrame)
        return;

    const QString freshText = QString("Select components you want to install.")
                              + "\n\nHover the mouse over a component to see details.";
    // The order counts: setInstMode takes entry 0 for a fresh installation and entry 1 for an
    // existing one.
    descTexts.clear();
    descTexts << freshText
              << freshText + "\n\nComponents that have been already installed"
                     + " are shown selected but will not be reinstalled.";
    defaultDesc.clear();

    compTree = new ComponentListWidget(pageFrame);
    compTree->setColumnCount(5);
    compTree->setHeaderLabels({ "Now", "Action", "None", "Component", "Full size" });
    compTree->headerItem()->setTextAlignment(COL_SIZE, Qt::AlignRight | Qt::AlignVCenter);
    QHeaderView *header = compTree->header();
    header->setStretchLastSection(false);
    // Without this the style's minimum width would keep the next call from making the first column
    // 0 wide.
    header->setMinimumSectionSize(0);
    header->setSectionResizeMode(COL_NOW, QHeaderView::Fixed);
    header->resizeSection(COL_NOW, 0);
    header->setSectionResizeMode(COL_ACTION, QHeaderView::Fixed);
    // The column is fixed at the width of "Remove", the longer of the two words that updateActions
    // writes, with a margin on both sides.
    const int textMargin = compTree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, compTree) + 1;
    header->resizeSection(COL_ACTION, compTree->fontMetrics().horizontalAdvance("Remove") + 2 * textMargin);
    header->setSectionResizeMode(COL_NONE, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(COL_COMPONENT, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_SIZE, QHeaderView::ResizeToContents);
    compTree->setIndentation(0);
    compTree->setSelectionMode(QAbstractItemView::NoSelection);
    // Without tracking, move events come only while a mouse button is held, and the description
    // would not follow the mouse.
    compTree->viewport()->setMouseTracking(true);

    descLabel = new QLabel(" ", pageFrame);
    descLabel->setWordWrap(true);
    descLabel->setOpenExternalLinks(true);
    summaryLabel = new QLabel(" ", pageFrame);
    titleLabel = new QLabel(pageFrame);
    titleLabel->setWordWrap(true);

    auto *grid = new QGridLayout;
    grid->addWidget(compTree, 0, 0);
    grid->addWidget(descLabel, 0, 1, Qt::AlignTop);
    grid->addWidget(summaryLabel, 1, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    auto *layout = new QVBoxLayout(pageFrame);
    layout->addWidget(titleLabel);
    layout->addLayout(grid);
}

int CSetupSelPage::pageID()
{
    return PAGE_COMPOSITION;
}

bool CSetupSelPage::readSetupTask2(QDomElement const &page, QString listing)
{
    readTaskButtons(page);
    bool ok = true;
    const QString title = qtx::readXMLString(page, "title", "XML error", ok);
    if (pageFrame) {
        titleLabel->setText(qtx::getHTMLString(title.simplified()));
        // Cut before the rows go, so that clearing the tree calls no slot, and so that reading a
        // task again does not connect the slots twice. On the first reading there is nothing to
        // cut.
        disconnect(compTree, nullptr, this, nullptr);
        compTree->clear();
        // The row it pointed to has just been deleted, and the next mouse move would pass it on as
        // the previous item.
        compTree->hoverItem = nullptr;
    }
    deleteItems();

    const QStringList lines = listing.split('\n');
    const QDomNodeList items = page.elementsByTagName("item");
    for (int i = 0; i < items.size(); ++i) {
        auto *comp = new CCompData;
        // The read stands before the && so that it runs even after an earlier item failed. A
        // faulty item still joins the list and only turns the result false.
        ok = comp->read(items.at(i).toElement(), lines) && ok;
        for (const CPackage *package : comp->packageList) {
            if (package->total < 1 && !package->phony)
                message(pageFrame, MSG_INFO, "Error",
                        "Error: pattern \"" + package->namePattern + "\" not found on server.",
                        QMessageBox::Ok);
        }
        // The size before the append is the position the component is about to get, so the first
        // row stores 0.
        if (pageFrame)
            addRow(comp, components.size());
        components << comp;
    }

    // Connected only now, so that making the rows changes no selection.
    if (pageFrame) {
        connect(compTree, &QTreeWidget::currentItemChanged, this, &CSetupSelPage::currentItemHasChanged);
        connect(compTree, &QTreeWidget::itemChanged, this, &CSetupSelPage::itemHasChanged);
    }
    return ok;
}

// The tree owns the row. The index stored with it is the way back from row to component, see
// componentOf; selItem is the way forward.
void CSetupSelPage::addRow(CCompData *comp, int index)
{
    auto *row = new QTreeWidgetItem(compTree);
    row->setTextAlignment(COL_SIZE, Qt::AlignRight | Qt::AlignVCenter);
    row->setCheckState(COL_COMPONENT, comp->select >= 1 ? Qt::Checked : Qt::Unchecked);
    row->setText(COL_NOW, "");
    row->setText(COL_ACTION, "");
    row->setText(COL_NONE, "");
    row->setText(COL_COMPONENT, comp->name);
    row->setData(COL_COMPONENT, Qt::UserRole, index);
    row->setText(COL_SIZE, getSizeString(comp->size));
    comp->selItem = row;
}

// An empty coreDir means a fresh installation, which starts from initSelect. Otherwise the
// selection starts from what is found on disk, as 0 or 1, so no component begins with the 2 that
// cannot be unchecked.
void CSetupSelPage::setInstMode(QString coreDir)
{
    if (!pageFrame)
        return;
    const bool fresh = coreDir.isEmpty();
    compTree->setColumnHidden(COL_NONE, true);
    compTree->setColumnHidden(COL_NOW, true);
    compTree->setColumnHidden(COL_ACTION, fresh);
    setDefaultDesc(descTexts.value(fresh ? 0 : 1));

    // The components lie beside the core folder: "/opt/tesk/core/" is cleaned to "/opt/tesk/core"
    // and gives "/opt/tesk". With the slash left on, path() would give the core folder itself.
    const QString destination = fresh ? QString() : QFileInfo(QDir::cleanPath(coreDir)).path();
    for (CCompData *comp : components) {
        if (fresh) {
            comp->present = false;
            comp->select = comp->initSelect;
        } else {
            comp->present = isInstalled(comp, destination);
            comp->select = comp->present ? 1 : 0;
        }
        // Each change runs the selection rules for the row.
        comp->selItem->setCheckState(COL_COMPONENT, comp->select > 0 ? Qt::Checked : Qt::Unchecked);
        comp->selItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
}

// A component counts as installed when its folder and every path in verify exist. With an empty
// verify list the folder alone is enough.
bool CSetupSelPage::isInstalled(const CCompData *comp, const QString &destination) const
{
    const QDir folder(comp->subdir.isEmpty() ? destination : QDir(destination).filePath(comp->subdir));
    if (!folder.exists())
        return false;
    for (const QString &path : comp->verify) {
        if (!QFileInfo::exists(folder.filePath(path)))
            return false;
    }
    return true;
}

// Sets mainPackage for each selected component, installed ones included, and returns 0. The first
// one without exactly one package ends the loop with -1, when those before it have their
// mainPackage already.
int CSetupSelPage::analyseSelections()
{
    for (CCompData *comp : components) {
        if (comp->select == 0)
            continue;
        if (comp->packageList.size() != 1) {
            message(pageFrame, MSG_ERROR, "Setup Error",
                    "No download packages are found for '" + comp->name + "' (setup misconfiguration).",
                    QMessageBox::Ok);
            return -1;
        }
        comp->mainPackage = comp->packageList.first();
    }
    return 0;
}

// Installed components that stay selected need no download, so this is the same count that
// updateSummary shows as "To install".
int CSetupSelPage::downloadCount()
{
    int count = 0;
    for (const CCompData *comp : components) {
        if (comp->select != 0 && !comp->present)
            ++count;
    }
    return count;
}

QStringList CSetupSelPage::getDependencies()
{
    QStringList names;
    for (const CCompData *comp : components) {
        if (comp->select != 0)
            names << comp->check_dependency;
    }
    return names;
}

void CSetupSelPage::deleteItems()
{
    qDeleteAll(components);
    components.clear();
}

// Gives null for no item and for a missing or out-of-range index, so callers must test the result.
CCompData *CSetupSelPage::componentOf(QTreeWidgetItem *item) const
{
    if (!item)
        return nullptr;
    bool ok = false;
    const int index = item->data(COL_COMPONENT, Qt::UserRole).toInt(&ok);
    return ok && index >= 0 && index < components.size() ? components[index] : nullptr;
}

void CSetupSelPage::currentItemHasChanged(QTreeWidgetItem *current, QTreeWidgetItem *)
{
    if (!pageFrame)
        return;
    if (!current) {
        descLabel->setText(defaultDesc);
        return;
    }
    const CCompData *comp = componentOf(current);
    descLabel->setText(comp ? comp->desc : QString("Wrong index!"));
}

void CSetupSelPage::itemHasChanged(QTreeWidgetItem *item, int)
{
    if (!pageFrame)
        return;
    if (CCompData *comp = componentOf(item))
        applySelectionRules(comp, item);
    updateActions();
    updateSummary();
}

// Checking a row checks what the component names in check_component;
// unchecking it unchecks what names the component. Each row change runs
// itemHasChanged again at once, which carries both rules along chains and
// stops at rows that already have the state.
void CSetupSelPage::applySelectionRules(CCompData *comp, QTreeWidgetItem *item)
{
    // A select of 2 means checked for good: this branch keeps the 2, and the last branch answers
    // an uncheck by checking the row again.
    if (item->checkState(COL_COMPONENT) != Qt::Unchecked) {
        if (comp->select != 2)
            comp->select = 1;
        // If A names B, checking A checks B and unchecking B unchecks A, while unchecking A leaves
        // B as it is.
        for (const QString &entry : comp->check_component) {
            for (CCompData *other : components) {
                if (other->ref != entry)
                    continue;
                if (other->select != 2)
                    other->select = 1;
                other->selItem->setCheckState(COL_COMPONENT, Qt::Checked);
            }
        }
    } else if (comp->select < 2) {
        comp->select = 0;
        for (CCompData *other : components) {
            if (!other->check_component.contains(comp->ref))
                continue;
            // Set before the row is unchecked: a component still at 2 would meet the last branch
            // in its own nested call and check itself again.
            other->select = 0;
            other->selItem->setCheckState(COL_COMPONENT, Qt::Unchecked);
        }
    } else {
        item->setCheckState(COL_COMPONENT, Qt::Checked);
    }
}

void CSetupSelPage::updateActions()
{
    for (CCompData *comp : components) {
        QString action;
        if (comp->present && comp->select == 0)
            action = "Remove";
        else if (!comp->present && comp->select != 0)
            action = "Add";
        comp->selItem->setText(COL_ACTION, action);
    }
}

// With two absent components selected, of sizes 10 and 20, and one present component unselected,
// it reports 2 to install with the size text for 30, and 1 to uninstall. Next is enabled as 3 is
// above 0.
void CSetupSelPage::updateSummary()
{
    int count = 0;
    int uninstalls = 0;
    qint64 sum = 0;
    for (const CCompData *comp : components) {
        if (!comp->present && comp->select != 0) {
            ++count;
            sum += comp->size;
        } else if (comp->present && comp->select == 0) {
            ++uninstalls;
        }
    }
    QString text = QString("To install: %1 component(s), ").arg(count) + getSizeString(sum);
    // In a fresh installation setInstMode hides both columns, and the line about removals is left
    // out.
    if (!compTree->isColumnHidden(COL_NOW) || !compTree->isColumnHidden(COL_ACTION))
        text += QString("\nTo uninstall: %1 component(s)").arg(uninstalls);
    summaryLabel->setText(text);
    enableNextButton(uninstalls + count > 0);
}

// The text is kept as well as shown, since currentItemHasChanged returns to it when the mouse
// leaves the rows.
void CSetupSelPage::setDefaultDesc(const QString &text)
{
    defaultDesc = text;
    descLabel->setText(text);
}
