#ifndef SETUP_SELPAGE_H
#define SETUP_SELPAGE_H

#include "setup_compdata.h"
#include "setup_page.h"
#include "setup_pageroles.h"

#include <QTreeWidget>

class QLabel;

// The component tree. The row under the mouse counts as the current one, so
// the page's description follows the mouse.
class ComponentListWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit ComponentListWidget(QWidget *parent = nullptr);

    QTreeWidgetItem *hoverItem;

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
};

// The page on which the user chooses the components to install, or to add
// and remove in an existing installation. Owns the components.
class CSetupSelPage : public CSetupPage, public CSetupSelPageRole
{
    Q_OBJECT

public:
    // Tree columns.
    enum { COL_NOW, COL_ACTION, COL_NONE, COL_COMPONENT, COL_SIZE };

    CSetupSelPage(int *mode, QObject *parent);
    ~CSetupSelPage() override;

    void setupPage() override;
    int pageID() override;

    bool readSetupTask2(QDomElement const &page, QString listing) override;
    void setInstMode(QString coreDir) override;
    int analyseSelections() override;
    int downloadCount() override;
    QStringList getDependencies() override;
    QList<CCompData *> getComponents() override { return components; }
    void deleteItems();

    QLabel *titleLabel;
    ComponentListWidget *compTree;
    QLabel *descLabel;
    QLabel *summaryLabel;
    QString defaultDesc;
    QStringList descTexts;
    QList<CCompData *> components;

public slots:
    void currentItemHasChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void itemHasChanged(QTreeWidgetItem *item, int column);

private:
    CCompData *componentOf(QTreeWidgetItem *item) const;
    void addRow(CCompData *comp, int index);
    void applySelectionRules(CCompData *comp, QTreeWidgetItem *item);
    void updateActions();
    void updateSummary();
    void setDefaultDesc(const QString &text);
    bool isInstalled(const CCompData *comp, const QString &destination) const;
};

#endif
