/*
 * Loads the updates file of a series into the CSeriesData handed in, then summarises, changes or
 * applies what was loaded; inspecting a bundle header needs no series at all. Errors travel as
 * text: an empty string means go on, and the first non-empty one skips the remaining steps and is
 * returned. The two operations that rewrite the series, removeLast and release, first take a
 * CSeriesLock, then clear leftovers, then load, in that order. summary and applyAll load without
 * taking that lock here.
 */
#include "update_maintenance.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include "qtx_xmlutils.h"
#include "update_applier.h"
#include "update_bundlereader.h"
#include "update_files.h"
#include "update_series.h"
#include "update_seriesdata.h"
#include "update_serieslock.h"

namespace {

// Table markup flattened for a summary: cells run on in a line, rows become
// line breaks.
QString flattenTables(QString text)
{
    // Tags are matched as whole strings, so a cell tag with other attributes or spacing stays in
    // the text. As an example, "{tr}{td}a{/td}{td}b{/td}{/tr}" comes out as "a b {br}".
    static const char *const dropped[] = {"{table}",
                                          "{/table}",
                                          "{td}",
                                          "{td align=\"right\"}",
                                          "{td align=\"left\"}",
                                          "{td align=\"center\"}",
                                          "{tr}"};
    for (const char *tag : dropped)
        text.remove(QString::fromLatin1(tag), Qt::CaseInsensitive);
    text.replace("{/td}", " ", Qt::CaseInsensitive);
    text.replace("{/tr}", "{br}", Qt::CaseInsensitive);
    return text;
}

// Callers take constData() of the returned temporary, which is valid only until the end of the
// full statement, so the pointer must not be stored.
QByteArray shown(const QString &text)
{
    return withoutControls(text).toLatin1();
}

} // namespace

// Only a reference to series is kept, so it must outlive this object, and what a load puts there
// stays visible to the caller.
CSeriesMaintenance::CSeriesMaintenance(CSeriesData &series, bool verbose)
    : series(series), verbose(verbose)
{
}

void CSeriesMaintenance::inspect(const QString &bundlePath)
{
    CBundleHeader header;
    QFile file(bundlePath);
    bool read = false;
    // A named pipe or a device would keep the inspector waiting.
    if (QFileInfo(bundlePath).isFile() && file.open(QIODevice::ReadOnly)) {
        CBundleReader reader(&file);
        read = reader.readHeader(header);
    }
    // A read that failed midway may have filled some fields; starting from a fresh header keeps
    // them out of the printout.
    if (!read) {
        header = CBundleHeader();
        header.version = 0;
    }
    printf("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n"
           " Bundle format version:  %i\n Bundle ID:              '%s'\n"
           " Bundle Date:            '%s'\n",
           int(header.version), shown(header.id).constData(), shown(header.date).constData());
    fflush(stdout);
}

QString CSeriesMaintenance::summary(const QString &seriesDir, const QString &outFile)
{
    // The CUpdateSeries is a temporary that serves for the load alone; the items are read from
    // series afterwards.
    const QString err = CUpdateSeries(series).load(seriesFile(seriesDir, "updates.xml"), false);
    if (!err.isEmpty())
        return err;

    const QList<CUpdateItem *> &items = series.items;
    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, "summary");
    qtx::addXMLString(doc, root, "version", series.version);
    // Walks back from the newest update. With A, B and C in the series and C on hold, the date is
    // B's and the entries below are B, then A; with all on hold there is no "lastdate".
    for (int i = int(items.size()) - 1; i >= 0; --i) {
        if (!items[i]->onhold) {
            qtx::addXMLString(doc, root, "lastdate", items[i]->date);
            break;
        }
    }
    for (int i = int(items.size()) - 1; i >= 0; --i) {
        const CUpdateItem *item = items[i];
        if (item->onhold)
            continue;
        QDomElement e = qtx::addXMLElement(doc, root, "update");
        qtx::addXMLString(doc, e, "id", item->id);
        qtx::addXMLString(doc, e, "date", item->date);
        qtx::addXMLString(doc, e, "description", flattenTables(item->description));
        qtx::addXMLInteger(doc, e, "fullsize", item->fullsize);
    }

    // UTF-8 like the updates files: the XML readers take a document without
    // a declaration as UTF-8, so this is how every letter comes back.
    return saveWholeFile(outFile, doc.toString(1).toUtf8(),
                         "Cannot open file " + outFile + " for writing");
}

QString CSeriesMaintenance::removeLast(const QString &seriesDir, bool force, QString &removedId)
{
    CSeriesLock lock(seriesDir);
    QString err = lock.take();
    // Needs the lock, and comes before the load so that the updates file is read only after the
    // clearing.
    if (err.isEmpty())
        err = lock.clearLeftovers(series);
    CUpdateSeries updates(series);
    if (err.isEmpty())
        err = updates.load(seriesFile(seriesDir, "updates.xml"), false);
    // An empty series is no error: err is empty here, and the empty removedId tells the caller
    // that nothing went.
    if (!err.isEmpty() || series.items.isEmpty()) {
        removedId.clear();
        return err;
    }
    const CUpdateItem *newest = series.items.last();
    if (!force && !newest->onhold)
        return "update released";
    // Copied because dropping the update may delete the item that newest points to; newest is not
    // used after this.
    const QString id = newest->id;
    err = updates.dropUpdate(id, seriesDir, verbose);
    removedId = err.isEmpty() ? id : QString();
    return err;
}

QString CSeriesMaintenance::release(const QString &seriesDir)
{
    CSeriesLock lock(seriesDir);
    QString err = lock.take();
    if (err.isEmpty())
        err = lock.clearLeftovers(series);
    if (!err.isEmpty())
        return err;
    CUpdateSeries updates(series);
    // Built once, from xmlName as it stands before the load, so that load and save use the same
    // file.
    const QString path = QDir(seriesDir).absoluteFilePath(series.xmlName);
    err = updates.load(path, false);
    if (!err.isEmpty())
        return err;
    for (CUpdateItem *item : series.items) {
        if (!item->onhold)
            continue;
        item->onhold = false;
        series.printMessage(" ... update " + item->id + " released", verbose);
    }
    // The flags above change in memory only until this save, which also runs when no update was on
    // hold.
    return updates.save(path);
}

QString CSeriesMaintenance::applyAll(const QString &seriesDir, const QString &clientRoot,
                                     CSeriesData *restoreData, const QString &restoreDir,
                                     bool removing)
{
    QString err = CUpdateSeries(series).load(seriesFile(seriesDir, "updates.xml"), false);
    CBundleApplier applier(series, verbose);
    // A failed load leaves err set, so nothing is applied. The on-hold flag is not looked at, and
    // updates applied before an error are not undone here.
    for (int i = 0; i < series.items.size() && err.isEmpty(); ++i) {
        // Copies: the restore series may be this one.
        const QString id = series.items[i]->id;
        const QString checksum = series.items[i]->checksum;
        err = applier.apply(id, checksum, seriesDir, clientRoot, restoreData, restoreDir, removing)
                  .error;
    }
    return err;
}
