/*
 * Reads typed values out of a DOM tree and writes them back into one. A reader that takes ok
 * clears it on failure and never sets it, so a failure survives the reads that follow. Numeric
 * attributes go through attrToInt() and attrToReal(), which share parseReal() with getReal(). The
 * string writers, which the integer and boolean ones use too, pass their text through xmlText()
 * before it enters the tree.
 */
#include "qtx_xmlutils.h"

#include <QFile>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace qtx {

namespace {

// The first child node when it is text (CDATA counts as text); null otherwise.
QDomNode firstText(const QDomNode &node)
{
    QDomNode child = node.firstChild();
    if (child.isText())
        return child;
    return QDomNode();
}

// strtod semantics: leading blanks skipped, a numeric prefix is enough.
bool parseReal(const QString &text, double &value)
{
    const QByteArray latin = text.toLatin1();
    const char *begin = latin.constData();
    char *end = nullptr;
    const double v = std::strtod(begin, &end);
    // "12abc" gives 12, while "abc" fails and leaves value alone.
    if (end == begin)
        return false;
    value = v;
    return true;
}

// Adds, then cuts off the fraction: 2.5 becomes 2.99999 and gives 2, 2.6 becomes 3.09999 and gives
// 3.
int realToInt(double value)
{
    // Adding 0.49999 and passing through single precision keeps the rounding
    // that stored setup tasks were written against (2.5 reads as 2).
    const double sum = value + 0.49999;
    // Out-of-range values would make either conversion undefined: saturate.
    if (std::isnan(sum))
        return 0;
    // Catches the infinities too, which strtod accepts as text.
    if (std::fabs(sum) > double(FLT_MAX))
        return sum < 0 ? INT_MIN : INT_MAX;
    const float single = static_cast<float>(sum);
    if (!(single > -2147483648.0f))
        return INT_MIN;
    // INT_MAX has no exact float: 2147483647 becomes 2147483648 in single precision, so the test
    // is against that value and the result is still INT_MAX.
    if (!(single < 2147483648.0f))
        return INT_MAX;
    return static_cast<int>(single);
}

int attrToInt(const QDomElement &element, const QString &attr, int def, bool &ok)
{
    double value = 0;
    // A null element means that the tag was not found, so callers can pass the result of
    // firstChildElement() unchecked.
    if (element.isNull() || !element.hasAttribute(attr) || !parseReal(element.attribute(attr), value)) {
        ok = false;
        return def;
    }
    return realToInt(value);
}

double attrToReal(const QDomElement &element, const QString &attr, double def, bool &ok)
{
    double value = 0;
    if (element.isNull() || !element.hasAttribute(attr) || !parseReal(element.attribute(attr), value)) {
        ok = false;
        return def;
    }
    return value;
}

} // namespace

// Returns 0 on success, 1 when the file cannot be opened and 2 when it does not parse. Namespace
// processing is off, so a tag with a prefix is looked up with that prefix.
int readXMLFile(QString fileName, QDomDocument &doc)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const bool parsed = static_cast<bool>(doc.setContent(&file, false));
    file.close();
    return parsed ? 0 : 2;
}

QString readXMLString(const QDomNode &node, QString def, bool &ok)
{
    const QDomNode text = firstText(node);
    if (text.isNull()) {
        ok = false;
        return def;
    }
    return text.nodeValue();
}

QString readXMLString(const QDomNode &node, QString tag, QString def, bool &ok)
{
    const QDomElement element = node.firstChildElement(tag);
    if (element.isNull()) {
        ok = false;
        return def;
    }
    // An empty text written by addXMLString() reads back as an element without children, so this
    // counts as a value and ok stays as it was.
    if (!element.hasChildNodes())
        return QString("");
    return readXMLString(element, def, ok);
}

bool readXMLBoolean(const QDomNode &node, QString tag, bool def, bool &ok)
{
    // A flag of its own, since ok may already be false from an earlier read and would then hide a
    // value that is there.
    bool found = true;
    const QString text = readXMLString(node.firstChildElement(tag), QString(), found);
    if (!found) {
        ok = false;
        return def;
    }
    // Any other text, "Yes" included, is false and leaves ok alone.
    return text == "yes";
}

int readXMLInteger(const QDomNode &node, QString tag, int def, bool &ok)
{
    const qint64 value = readXMLLongInteger(node, tag, def, ok);
    // The value is read in 64 bits first, so 3000000000 is seen to be too large and gives def.
    if (value < INT_MIN || value > INT_MAX) {
        ok = false;
        return def;
    }
    return int(value);
}

qint64 readXMLLongInteger(const QDomNode &node, QString tag, qint64 def, bool &ok)
{
    const QDomNode child = node.firstChildElement(tag).firstChild();
    // Null covers a missing tag as well as an empty one, because a null node has null children.
    if (child.isNull() || child.isElement()) {
        ok = false;
        return def;
    }
    bool parsed = false;
    // Unlike the real readers, this accepts no numeric prefix: "12abc" fails.
    const qint64 value = child.nodeValue().trimmed().toLongLong(&parsed, 10);
    if (!parsed) {
        ok = false;
        return def;
    }
    return value;
}

double readXMLReal(const QDomNode &node, QString tag, double def, bool &ok)
{
    bool found = true;
    const QString text = readXMLString(node.firstChildElement(tag), QString(), found);
    if (!found) {
        ok = false;
        return def;
    }
    return getReal(text, def, ok);
}

QString readXMLStrAttr(const QDomElement &element, QString tag, QString attr, QString def, bool &ok)
{
    const QDomElement child = element.firstChildElement(tag);
    if (child.isNull()) {
        ok = false;
        return QString("");
    }
    // Here def stands in only for a missing attribute, which leaves ok alone.
    return child.attribute(attr, def);
}

int readXMLIntAttr(const QDomElement &element, QString attr, int def, bool &ok)
{
    return attrToInt(element, attr, def, ok);
}

int readXMLIntAttr(const QDomElement &element, QString tag, QString attr, int def, bool &ok)
{
    return attrToInt(element.firstChildElement(tag), attr, def, ok);
}

int readXMLIntAttr(const QDomElement &element, QString attr, const QStringList &names, int def)
{
    if (!element.hasAttribute(attr))
        return def;
    // Entries of names must be in lower case to match: with "low" and "high", the attribute "HIGH"
    // gives 1.
    const int index = names.indexOf(element.attribute(attr).toLower());
    return index < 0 ? def : index;
}

double readXMLRealAttr(const QDomElement &element, QString attr, double def, bool &ok)
{
    return attrToReal(element, attr, def, ok);
}

double readXMLRealAttr(const QDomElement &element, QString tag, QString attr, double def, bool &ok)
{
    return attrToReal(element.firstChildElement(tag), attr, def, ok);
}

double getReal(QString text, double def, bool &ok)
{
    double value = 0;
    if (!parseReal(text.trimmed(), value)) {
        ok = false;
        return def;
    }
    return value;
}

QDomElement addXMLElement(QDomDocument &doc, QDomElement &parent, QString tag)
{
    QDomElement element = doc.createElement(tag);
    parent.appendChild(element);
    // The handle shares its node with the tree, so callers can fill the element after it is
    // appended.
    return element;
}

QDomElement addXMLElement(QDomDocument &doc, QString tag)
{
    QDomElement element = doc.createElement(tag);
    doc.appendChild(element);
    return element;
}

namespace {

bool xmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
           || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

QString xmlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A complete pair encodes a character from U+10000 to U+10FFFF, so it is kept without a
        // further test; a lone half is dropped.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if (!c.isSurrogate() && xmlCharacter(c.unicode())) {
            out += c;
        }
    }
    return out;
}

} // namespace

void addXMLString(QDomDocument &doc, QDomElement &parent, QString tag, QString text)
{
    QDomElement element = addXMLElement(doc, parent, tag);
    element.appendChild(doc.createTextNode(xmlText(text)));
}

void addXMLString(QDomDocument &doc, QDomElement &parent, QString tag, QString attr, QString value,
                  QString text)
{
    QDomElement element = addXMLElement(doc, parent, tag);
    element.setAttribute(attr, xmlText(value));
    element.appendChild(doc.createTextNode(xmlText(text)));
}

void addXMLInteger(QDomDocument &doc, QDomElement &parent, QString tag, int n)
{
    addXMLString(doc, parent, tag, QString::number(n));
}

void addXMLInteger(QDomDocument &doc, QDomElement &parent, QString tag, qint64 n)
{
    addXMLString(doc, parent, tag, QString::number(n));
}

void addXMLBoolean(QDomDocument &doc, QDomElement &parent, QString tag, bool b)
{
    // readXMLBoolean() compares with this exact "yes".
    addXMLString(doc, parent, tag, b ? "yes" : "no");
}

QString getHTMLString(QString text)
{
    // Every brace counts as markup, so the text cannot show a literal one; other characters pass
    // through unescaped.
    text.replace('{', '<');
    text.replace('}', '>');
    return text;
}

} // namespace qtx
