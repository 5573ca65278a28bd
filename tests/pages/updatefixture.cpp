/*
 * Runs the list page and the update page on a generated installation, without a wizard around
 * them. The order is list(), then ticking or uncheck(), fetchMissing() and apply(), which hands
 * the list page's choices to the update page. Both pages hold a pointer to the same mode, and
 * finished counts the ends signalled.
 */
#include "updatefixture.h"

#include <QDomDocument>
#include <QSignalSpy>
#include <QTextEdit>

#include "qtx_table.h"

UpdateRun::UpdateRun(UpdateInstallation &installation, bool frame, int runMode)
    : inst(installation), mode(runMode), framed(frame), ulist(&mode, nullptr), page(&mode, nullptr)
{
    if (frame) {
        ulist.makePageFrame(&stack);
        ulist.setupPage();
        page.makePageFrame(&stack);
        page.setupPage();
        QDomDocument doc;
        doc.setContent(QString("<page><title>Updates</title></page>"));
        ulist.readSetupTask(doc.documentElement());
        page.readSetupTask(doc.documentElement());
    }
    ulist.expert = true;
    ulist.setClientDirs(inst.setupDir, inst.restoreDir);
    page.setSetupDirectory(inst.setupDir);
    page.setRestoreDirectory(inst.restoreDir);
    QObject::connect(&page, &CSetupUpdatePage::updateHasFinished, [this] { ++finished; });
}

bool UpdateRun::list(const QString &serverXml)
{
    return ulist.setupUpdates(serverXml, !framed) == 0;
}

void UpdateRun::uncheck(const QString &id)
{
    for (int row = 0; row < ulist.table->rowCount(); ++row) {
        if (ulist.table->item(row, 0)->text() == id)
            ulist.table->item(row, 0)->setCheckState(Qt::Unchecked);
    }
}

bool UpdateRun::fetchMissing(const QStringList &skip)
{
    if (!ulist.dataMissing())
        return true;
    for (CUpdateItem *entry : ulist.getDnloadData()->items) {
        if (entry->state > 0 && !skip.contains(entry->id) && !inst.fetch(entry->id))
            return false;
    }
    return true;
}

bool UpdateRun::apply()
{
    page.setSeries(ulist.getSeriesData(), ulist.getRestoreData(), ulist.localRestore());
    page.setTmpDirectory(ulist.getUpdateTmpDir());
    const int before = finished;
    page.startUpdate(framed ? &status : nullptr);
    // The spy exists only once startUpdate() has returned, so an end signalled during that call is
    // seen by the counter instead. Otherwise the wait runs the event loop for at most 30 seconds.
    QSignalSpy spy(&page, &CSetupUpdatePage::updateHasFinished);
    if (finished == before && !spy.wait(30000))
        return false;
    return finished == before + 1;
}

// Gives an empty string where the page has no display.
QString UpdateRun::shown() const
{
    return page.display ? page.display->toPlainText() : QString();
}
