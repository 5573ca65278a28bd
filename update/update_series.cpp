/*
 * Turns the XML updates file into the items of a CSeriesData and back, and edits that series one
 * update at a time. Reading goes from text or a file through parse, which refuses an id that could
 * not serve as a file name. Every change goes the other way, through xml and save, and rewrites
 * the whole file. The series is held by reference, so a caller sees each change in its own object.
 * A caller adding a bundle runs checkNewId first and hands the item it finds to addBundle.
 */
#include "update_series.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include "qtx_guardedfile.h"
#include "qtx_xmlutils.h"
#include "update_bundle.h"
#include "update_files.h"
#include "update_seriesdata.h"

// An id becomes part of a bundle's file name, so it must not lead out of the directory. Only the
// exact names "." and ".." are refused, so "1..2" passes. An empty id passes too; parse refuses
// that one itself.
bool plainUpdateId(const QString &id)
{
    if (id == "." || id == ".." || id.contains('/') || id.contains('\\'))
        return false;
    for (const QChar c : id) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Stricter than plainUpdateId: besides ASCII letters and digits only the characters that may stand
// unescaped in a URL path segment are let through. "1.2+b" passes, while "1 2", "50%" and "a?b" do
// not. The closing call is still needed for "." and "..", whose characters are all allowed.
bool fetchableUpdateId(const QString &id)
{
    static const QString literal = QStringLiteral("-._~!$&'()*+,;=:@");
    for (const QChar c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && !literal.contains(c))
            return false;
    }
    return plainUpdateId(id);
}

// The id may be refused for the very control characters it holds, so they are taken out before it
// goes into a message.
QString badIdError(const QString &id)
{
    return "Update ID '" + withoutControls(id) + "' is not a plain name";
}

CUpdateSeries::CUpdateSeries(CSeriesData &data) : data(data) {}

QString CUpdateSeries::readText(const QString &text)
{
    // Empty text counts as a series without updates, not as broken XML.
    if (text.isEmpty()) {
        data.clear();
        return QString();
    }
    QDomDocument doc;
    if (!doc.setContent(text, false))
        return "Wrong XML format";
    return parse(doc);
}

QString CUpdateSeries::load(const QString &path, bool allowMissing)
{
    // Read from the file at the name itself: what another account puts
    // there, a link to a file it may not read or a pipe that never ends,
    // is refused, naming it.
    const QFileInfo info(path);
    const qtx::GuardedFolder folder(info.path());
    QFile file;
    QString refusal;
    if (!folder.open(info.fileName(), file, QIODevice::ReadOnly, &refusal)) {
        // A folder that is not there holds no file either.
        const qtx::GuardedFolder::Kind kind =
            folder.isOpen() || QFileInfo::exists(info.path()) ? folder.kind(info.fileName())
                                                              : qtx::GuardedFolder::Missing;
        if (kind == qtx::GuardedFolder::Missing && allowMissing) {
            data.clear();
            return QString();
        }
        // Something other than a plain file at the name gets the folder's own refusal. The three
        // kinds let through here end in the general message below, which also covers a missing
        // file when allowMissing is false.
        if (kind != qtx::GuardedFolder::Missing && kind != qtx::GuardedFolder::PlainFile
            && kind != qtx::GuardedFolder::Unknown)
            return refusal;
        return "Cannot open file\n     " + path
               + "\n     to read. For first update in series, use '-f' option.";
    }
    QDomDocument doc;
    if (!doc.setContent(&file, false))
        return "Wrong XML format";
    return parse(doc);
}

// The series is cleared first and filled item by item, so after an error it holds the updates that
// came before the bad one. Callers must go by the returned text before using it.
QString CUpdateSeries::parse(const QDomDocument &doc)
{
    data.clear();
    const QDomElement root = doc.documentElement();
    if (root.tagName() == "updates") {
        bool versionOk = true;
        data.version = qtx::readXMLString(root, "version", data.version, versionOk);
    }
    const QDomNodeList nodes = doc.elementsByTagName("update");
    bool ok = true;
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomNode node = nodes.at(i);
        auto *item = new CUpdateItem;
        // Fields read with this flag may be absent: nothing looks at it afterwards. Those read
        // with ok are required, and a failure there ends in "Corrupt XML".
        bool optional = true;
        item->id = qtx::readXMLString(node, "id", QString(), ok);
        item->onhold = qtx::readXMLBoolean(node, "onhold", false, optional);
        item->blocking = qtx::readXMLBoolean(node, "blocking", false, optional);
        item->date = qtx::readXMLString(node, "date", QString(), ok);
        item->description = qtx::readXMLString(node, "description", QString(), ok);
        item->message = qtx::readXMLString(node, "message", QString(), optional);
        item->checksum = qtx::readXMLString(node, "checksum", QString(), optional);
        item->size = qtx::readXMLLongInteger(node, "size", 0, ok);
        item->fullsize = qtx::readXMLLongInteger(node, "fullsize", 0, ok);
        item->rchecksum = qtx::readXMLString(node, "rchecksum", QString(), optional);
        item->rsize = qtx::readXMLLongInteger(node, "rsize", 0, optional);
        item->rfullsize = qtx::readXMLLongInteger(node, "rfullsize", 0, optional);
        item->uchecksum = qtx::readXMLString(node, "uchecksum", QString(), optional);
        QString err;
        if (!ok)
            err = "Corrupt XML";
        else if (item->id.isEmpty())
            err = "Empty update ID";
        else if (!plainUpdateId(item->id))
            err = badIdError(item->id);
        else if (item->date.isEmpty())
            err = "Empty update date";
        if (!err.isEmpty()) {
            // The item is not in the series yet, so nothing else would free it.
            delete item;
            return err;
        }
        data.items.append(item);
    }
    return QString();
}

// The tags must match those parse reads, so a new field has to be added in both places. An item's
// state is not written: what a run has scheduled does not outlast it.
QString CUpdateSeries::xml() const
{
    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, "updates");
    qtx::addXMLString(doc, root, "version", data.version);
    for (const CUpdateItem *item : data.items) {
        QDomElement e = qtx::addXMLElement(doc, root, "update");
        qtx::addXMLString(doc, e, "id", item->id);
        qtx::addXMLBoolean(doc, e, "onhold", item->onhold);
        qtx::addXMLBoolean(doc, e, "blocking", item->blocking);
        qtx::addXMLString(doc, e, "date", item->date);
        qtx::addXMLString(doc, e, "description", item->description);
        qtx::addXMLString(doc, e, "message", item->message);
        qtx::addXMLString(doc, e, "checksum", item->checksum);
        qtx::addXMLInteger(doc, e, "size", item->size);
        qtx::addXMLInteger(doc, e, "fullsize", item->fullsize);
        qtx::addXMLString(doc, e, "rchecksum", item->rchecksum);
        qtx::addXMLInteger(doc, e, "rsize", item->rsize);
        qtx::addXMLInteger(doc, e, "rfullsize", item->rfullsize);
        // Only where there is one: every other file stays as it always was.
        if (!item->uchecksum.isEmpty())
            qtx::addXMLString(doc, e, "uchecksum", item->uchecksum);
    }
    return doc.toString(1);
}

QString CUpdateSeries::save(const QString &path, bool restoresFolder) const
{
    // UTF-8, which the reader takes without a declaration: every letter comes
    // back as written, and ASCII files are the same bytes as ever.
    return saveWholeFile(path, xml().toUtf8(), "Cannot open file to write", restoresFolder);
}

// Starts an empty series and writes it at once, replacing an updates file already in the
// directory. A directory that exists is no error to mkpath.
QString CUpdateSeries::init(const QString &version, const QString &dir, bool verbose)
{
    data.clear();
    data.version = version;
    if (!QDir().mkpath(dir))
        return "Cannot create directory '" + dir + "'";
    if (verbose)
        printConsoleLine(" --- created update directory '" + QDir(dir).absolutePath() + "'");
    return save(QDir(dir).filePath(data.xmlName));
}

// The id is taken by value because it is still used after the item is deleted, and a caller may
// pass that item's own id. An id that is not in the series changes nothing and gives no error.
QString CUpdateSeries::dropUpdate(QString id, const QString &dir, bool verbose)
{
    QString err;
    for (int i = 0; i < data.items.size(); ++i) {
        if (data.items[i]->id != id)
            continue;
        // The updates file stops naming the bundle before the bundle goes:
        // when it cannot be written, both stay as they were.
        CUpdateItem *item = data.items.takeAt(i);
        err = save(QDir(dir).filePath(data.xmlName));
        if (!err.isEmpty()) {
            // Back at its old index, since the order of the items is the order of the updates.
            data.items.insert(i, item);
            break;
        }
        delete item;
        QFile::remove(QDir(dir).filePath(id + data.bundleExt));
        if (verbose)
            printConsoleLine(" --- update " + id + " removed");
        break;
    }
    QCoreApplication::processEvents();
    return err;
}

// Ids are compared as text, so they need equal width to sort as numbers: after "9", "10" is
// refused, while after "009", "010" is accepted. Force lifts only the repeat error. With "001",
// "002" and "003" present, "003" can be replaced, but "002" still fails because "003" follows it.
QString CUpdateSeries::checkNewId(const QString &id, bool force, CUpdateItem *&existing) const
{
    QString err;
    existing = nullptr;
    if (!plainUpdateId(id))
        return badIdError(id);
    for (CUpdateItem *item : data.items) {
        if (item->id > id) {
            err = "Non-sequential update id (found in existing range)";
        } else if (item->id == id) {
            existing = item;
            if (!force)
                err = "Repeat update id (consider running with '-f' option)";
        }
    }
    return err;
}

// An existing item, which must belong to this series, is overwritten where it stands; without one
// a new item goes to the end.
QString CUpdateSeries::addBundle(const QString &dir, const CUpdateDescription &update,
                                 const CWrittenBundle &bundle, CUpdateItem *existing,
                                 bool verbose, const QString &undoneChecksum,
                                 bool restoresFolder)
{
    CUpdateItem *item = existing;
    if (!item) {
        item = new CUpdateItem;
        data.items.append(item);
    }
    const CBundleHeader &header = update.header;
    item->id = header.id;
    item->onhold = update.onhold;
    item->blocking = update.blocking;
    item->date = header.date;
    item->description = header.description;
    item->message = header.message;
    item->checksum = bundle.checksum;
    item->size = bundle.size;
    item->fullsize = bundle.fullsize;
    // A replaced item may still carry these values from its earlier bundle, and they would not
    // describe the new one.
    item->rchecksum.clear();
    item->rsize = 0;
    item->rfullsize = 0;
    // For a restore bundle made locally, CUpdateRun::record passes the checksum of the update it
    // undoes. Left empty, the element is not written at all.
    item->uchecksum = undoneChecksum.toUpper();

    const QString err = save(QDir(dir).filePath(data.xmlName), restoresFolder);
    // The series stays as the updates file has it.
    if (!err.isEmpty() && !existing)
        delete data.items.takeLast();
    if (err.isEmpty() && verbose)
        printConsoleLine(" --- xml updates file written, total "
                         + QString::number(data.items.size()) + " updates");
    // Pending events are handled only now, after the file has been written or the new item taken
    // back.
    QCoreApplication::processEvents();
    return err;
}
