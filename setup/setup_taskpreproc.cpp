/*
 * Adapts a setup task's XML tree to this machine and run before pages are built from it.
 * setConditions() finds the surrounding installation and fills the shared token list;
 * translateAttributes() turns conditional attributes into "yes" or "no" by that list;
 * filterElements() then drops what does not apply, and patchDefaultDirs() fills in directory
 * defaults. taskPreProc() runs these in that order. patchDelPaterns() and
 * patchComponentAttributes() are separate passes, the second of which relies on masterDirPath
 * having been set.
 */
#include "setup_taskpreproc.h"

#include "qtx_xmlutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomNamedNodeMap>
#include <QDomNodeList>
#include <QFileInfo>
#include <QList>

QString masterDirPath;
QStringList conditions;

namespace {

bool alternativeHolds(const QString &alternative)
{
    // A colon means "and": each term must be in the token list. Negation is no operator here;
    // "!expert" is simply a token of its own, put in the list by setConditions().
    const QStringList terms = alternative.split(':');
    for (const QString &term : terms) {
        if (!conditions.contains(term.trimmed()))
            return false;
    }
    return true;
}

bool conditionHolds(const QString &value)
{
    // Drops the leading "?" and splits at "|", which means "or". With the tokens "addition" and
    // "!expert", "?expert|addition" holds through its second part, while "?addition:expert" does
    // not hold.
    const QStringList alternatives = value.mid(1).split('|');
    for (const QString &alternative : alternatives) {
        if (alternativeHolds(alternative))
            return true;
    }
    return false;
}

QString firstText(const QDomElement &element)
{
    bool ok = true;
    return qtx::readXMLString(element, QString(), ok);
}

QList<QDomElement> descendants(const QDomElement &root, const QString &tag)
{
    // A snapshot: the passes change the tree while they walk it.
    QList<QDomElement> result;
    const QDomNodeList nodes = root.elementsByTagName(tag);
    for (int i = 0; i < nodes.count(); ++i)
        result.append(nodes.at(i).toElement());
    return result;
}

} // namespace

void taskPreProc(bool expert, QString osKey, QDomDocument doc)
{
    setConditions(expert, osKey);
    QDomElement root = doc.documentElement();
    // "ifset" values must be "yes" or "no" before the filter reads them.
    translateAttributes(root);
    filterElements(root);
    patchDefaultDirs(root);
}

void setConditions(bool expert, QString osKey)
{
    // Walks up from the program file until a path component is named "tesk-9"; the innermost one
    // wins. For "/opt/tesk-9/bin/setup" masterDirPath becomes "/opt".
    QFileInfo entry(QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath());
    for (;;) {
        if (entry.fileName() == "tesk-9") {
            masterDirPath = entry.absolutePath();
            break;
        }
        const QString parent = entry.absolutePath();
        // The root is its own parent, which ends the walk with masterDirPath left as it was.
        if (parent == entry.absoluteFilePath())
            break; // the root
        entry = QFileInfo(parent);
    }

    conditions.append(masterDirPath.isEmpty() ? "!addition" : "addition");
    conditions.append(expert ? "expert" : "!expert");
    conditions.append(osKey);
    conditions.append("!legacy");
}

void translateAttributes(QDomElement element)
{
    const QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        QDomAttr attribute = attributes.item(i).toAttr();
        // A value without the leading "?" is left untouched, surrounding blanks included.
        const QString value = attribute.value().trimmed();
        if (value.startsWith('?'))
            attribute.setValue(conditionHolds(value) ? "yes" : "no");
    }
    for (QDomElement child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement())
        translateAttributes(child);
}

void filterElements(QDomElement element)
{
    QDomElement child = element.firstChildElement();
    while (!child.isNull()) {
        // The next sibling is fetched first, because a removed child no longer has one.
        QDomElement next = child.nextSiblingElement();
        bool keep = true;
        if (child.hasAttribute("ifset")) {
            // The attribute has done its work and is taken off the elements that stay. Any value
            // other than "yes" drops the element with its whole subtree.
            const QString value = child.attribute("ifset");
            child.removeAttribute("ifset");
            keep = value == "yes";
        }
        // A "legacy" element goes even when its "ifset" said "yes".
        if (keep && child.tagName() == "legacy")
            keep = false;
        if (keep)
            filterElements(child);
        else
            element.removeChild(child);
        child = next;
    }
}

void patchDefaultDirs(QDomElement element)
{
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    // Each round handles the first child element and then removes it, so the inner loop ends with
    // no child elements left. What they held survives as the directory's own text or as its
    // "default" attribute.
    for (QDomElement directory : descendants(element, "directory")) {
        for (QDomElement c = directory.firstChildElement(); !c.isNull();
             c = directory.firstChildElement()) {
            if (c.tagName() == "text") {
                const QDomNode text = c.firstChild();
                if (!text.isNull())
                    directory.insertBefore(text, directory.firstChild());
            } else if (c.tagName() == "default") {
                directory.setAttribute("default", c.firstChild().nodeValue());
            }
            directory.removeChild(c);
        }
        QString value = directory.attribute("default");
        // Without a default of its own the directory gets the folder of the installation found,
        // which is empty when there is none.
        if (value.isEmpty()) {
            directory.setAttribute("default", masterDirPath);
        } else if (value.startsWith('~')) {
            value.replace('~', home);
            directory.setAttribute("default", value);
        }
    }
}

void patchDelPaterns(QDomElement element)
{
    for (const QDomElement &erase : descendants(element, "erase")) {
        const QDomElement parent = erase.parentNode().toElement();
        const QDomNodeList subdirs = parent.elementsByTagName("subdir");
        // With no "subdir" or several there is no single name to spare, so the pattern stays as it
        // is.
        if (subdirs.count() != 1)
            continue;
        QString subdir = firstText(subdirs.at(0).toElement());
        subdir.replace(".", "\\.");
        QDomNode pattern = erase.firstChild();
        // Puts a negative lookahead in front, so that the pattern passes over the component's own
        // directory: subdir "a.b" and pattern "a.*" give "(?!a\.b)a.*". The dot is escaped to
        // match literally.
        pattern.setNodeValue("(?!" + subdir + ")" + pattern.nodeValue());
    }
}

void patchComponentAttributes(QDomElement element)
{
    QDomElement composition;
    for (QDomElement child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.attribute("template") == "composition") {
            composition = child;
            break;
        }
    }
    if (composition.isNull())
        return;

    for (QDomElement item = composition.firstChildElement("item"); !item.isNull();
         item = item.nextSiblingElement("item")) {
        QString subdir;
        QString verify;
        QDomElement child = item.firstChildElement();
        // "verify" and "XML_TAG_CheckComponent" are taken out of the item once seen; "subdir" is
        // read but stays in the tree.
        while (!child.isNull()) {
            QDomElement next = child.nextSiblingElement();
            if (child.tagName() == "subdir") {
                subdir = firstText(child);
            } else if (child.tagName() == "verify") {
                verify = firstText(child);
                item.removeChild(child);
            } else if (child.tagName() == "XML_TAG_CheckComponent") {
                item.removeChild(child);
            }
            child = next;
        }

        // Outside an installation the joined path would be looked up from
        // the root of the file system.
        const QString dir = masterDirPath + "/" + subdir;
        const bool installed = !masterDirPath.isEmpty() && !subdir.isEmpty() && QFileInfo(dir).isDir()
                               && (verify.isEmpty() || QFileInfo::exists(dir + "/" + verify));
        // An installed component is deselected and locked. Otherwise the item keeps whatever
        // "select" it came with and is merely marked as not fixed.
        if (installed) {
            item.setAttribute("select", "no");
            item.setAttribute("fixed", "yes");
        } else {
            item.setAttribute("fixed", "no");
        }
    }
}
