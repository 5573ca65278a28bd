#include "update_data.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QSaveFile>
#include <QTextEdit>

#include <cstdio>

#include "qtx_xmlutils.h"
#include "update_bundle.h"

namespace {

// Console lines are 8-bit text.
void printLine(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

CUpdateData::CUpdateData(QObject *parent)
    : QObject(parent), version("v1.02"), xmlName("updates.xml"), bundleExt(".pck"),
      display(nullptr), exePerms(QFile::Permissions::fromInt(0x7775)),
      datPerms(QFile::Permissions::fromInt(0x6664)), exeMask(QFile::Permissions::fromInt(0x1111)),
      procDone(false)
{
}

CUpdateData::~CUpdateData()
{
    clear();
}

void CUpdateData::clear()
{
    qDeleteAll(items);
    items.clear();
}

void CUpdateData::Copy(CUpdateData *other)
{
    clear();
    version = other->version;
    xmlName = other->xmlName;
    bundleExt = other->bundleExt;
    for (CUpdateItem *from : other->items) {
        auto *item = new CUpdateItem;
        item->Copy(from);
        items.append(item);
    }
}

CUpdateItem *CUpdateData::findUpdate(QString id)
{
    for (CUpdateItem *item : items)
        if (item->id == id)
            return item;
    return nullptr;
}

int CUpdateData::n_updates()
{
    return int(items.size());
}

void CUpdateData::setDisplay(QTextEdit *d)
{
    display = d;
}

void CUpdateData::printMessage(QString text, bool toStdout)
{
    if (toStdout)
        printLine(text);
    if (display) {
        display->append(text);
        QCoreApplication::processEvents();
    }
}

QString CUpdateData::getUpdates(QString text)
{
    if (text.isEmpty()) {
        clear();
        return QString();
    }
    QDomDocument doc;
    if (!doc.setContent(text, false))
        return "Wrong XML format";
    return processXML(doc);
}

QString CUpdateData::readUpdates(QString path, bool allowMissing)
{
    QDomDocument doc;
    switch (qtx::readXMLFile(path, doc)) {
    case 0:
        return processXML(doc);
    case 1:
        if (allowMissing) {
            clear();
            return QString();
        }
        return "Cannot open file\n     " + path
               + "\n     to read. For first update in series, use '-f' option.";
    case 2:
        return "Wrong XML format";
    default:
        return "Unrecognized return code from XML file read.";
    }
}

QString CUpdateData::processXML(const QDomDocument &doc)
{
    clear();
    const QDomElement root = doc.documentElement();
    if (root.tagName() == "updates") {
        bool versionOk = true;
        version = qtx::readXMLString(root, "version", version, versionOk);
    }
    const QDomNodeList nodes = doc.elementsByTagName("update");
    bool ok = true;
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomNode node = nodes.at(i);
        auto *item = new CUpdateItem;
        bool optional = true;
        item->id = qtx::readXMLString(node, "id", QString(), ok);
        item->onhold = qtx::readXMLBoolean(node, "onhold", false, optional);
        item->blocking = qtx::readXMLBoolean(node, "blocking", false, optional);
        item->date = qtx::readXMLString(node, "date", QString(), ok);
        item->description = qtx::readXMLString(node, "description", QString(), ok);
        item->message = qtx::readXMLString(node, "message", QString(), optional);
        item->checksum = qtx::readXMLString(node, "checksum", QString(), optional);
        item->size = qtx::readXMLInteger(node, "size", 0, ok);
        item->fullsize = qtx::readXMLInteger(node, "fullsize", 0, ok);
        item->rchecksum = qtx::readXMLString(node, "rchecksum", QString(), optional);
        item->rsize = qtx::readXMLInteger(node, "rsize", 0, optional);
        item->rfullsize = qtx::readXMLInteger(node, "rfullsize", 0, optional);
        QString err;
        if (!ok)
            err = "Corrupt XML";
        else if (item->id.isEmpty())
            err = "Empty update ID";
        else if (item->date.isEmpty())
            err = "Empty update date";
        if (!err.isEmpty()) {
            delete item;
            return err;
        }
        items.append(item);
    }
    return QString();
}

QString CUpdateData::getXML()
{
    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, "updates");
    qtx::addXMLString(doc, root, "version", version);
    for (CUpdateItem *item : items) {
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
    }
    return doc.toString(1);
}

QString CUpdateData::writeUpdates(QString path)
{
    // Written aside and renamed into place where the directory allows it, so
    // that a full disk cannot leave a truncated series behind.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return "Cannot open file to write";
    // UTF-8, which the reader takes without a declaration: every letter comes
    // back as written, and ASCII files are the same bytes as ever.
    const QByteArray text = getXML().toUtf8();
    if (file.write(text) != text.size() || !file.commit())
        return "Cannot write file '" + path + "'";
    return QString();
}

QString CUpdateData::initUpdateDir(QString newVersion, QString dir, bool verbose)
{
    clear();
    version = newVersion;
    if (!QDir().mkpath(dir))
        return "Cannot create directory '" + dir + "'";
    if (verbose)
        printLine(" --- created update directory '" + QDir(dir).absolutePath() + "'");
    return writeUpdates(QDir(dir).filePath(xmlName));
}

void CUpdateData::process_finished(int, QProcess::ExitStatus)
{
    procDone = true;
}

void CUpdateData::printProcMessage(QString msg)
{
    printLine(msg);
}
