/*
 * Reduces XML to a string that can be compared with plain equality. The text overload parses its
 * input and passes the document to the node overload, which recurses from the root element.
 */
#ifndef DOMCANON_H
#define DOMCANON_H

#include <QDomDocument>
#include <QDomNamedNodeMap>
#include <QDomNode>
#include <QStringList>

// XML text of a node with its attributes sorted by name: the DOM keeps no
// attribute order, so documents are compared in this form.
inline QString canonicalXml(const QDomNode &node)
{
    if (node.isElement()) {
        const QDomElement element = node.toElement();
        QStringList attributes;
        const QDomNamedNodeMap map = element.attributes();
        for (int i = 0; i < map.count(); ++i) {
            const QDomAttr attr = map.item(i).toAttr();
            attributes << QString(" %1=\"%2\"").arg(attr.name(), attr.value());
        }
        // Sorting makes b="2" a="1" and a="1" b="2" produce the same string.
        attributes.sort();
        QString children;
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            children += canonicalXml(child);
        return "<" + element.tagName() + attributes.join("") + ">" + children + "</"
               + element.tagName() + ">";
    }
    if (node.isText())
        return node.nodeValue();
    if (node.isComment())
        return "<!--" + node.nodeValue() + "-->";
    if (node.isDocument())
        return canonicalXml(node.toDocument().documentElement());
    // Other nodes, such as processing instructions, add nothing, so they cannot make two documents
    // differ.
    return QString();
}

inline QString canonicalXml(const QString &xml)
{
    QDomDocument doc;
    // Keeping the input behind the marker lets a failed comparison show the text.
    if (!doc.setContent(xml))
        return "<unparsable>" + xml;
    return canonicalXml(doc);
}

#endif
