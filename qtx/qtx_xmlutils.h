#ifndef QTX_XMLUTILS_H
#define QTX_XMLUTILS_H

#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QString>
#include <QStringList>

// Reading and writing values held by child elements. Every reader takes a
// default and a success flag that it only ever clears, so a caller sets the
// flag, reads a batch of values and tests it once.
namespace qtx {

int readXMLFile(QString fileName, QDomDocument &doc);

QString readXMLString(const QDomNode &node, QString def, bool &ok);
QString readXMLString(const QDomNode &node, QString tag, QString def, bool &ok);
bool readXMLBoolean(const QDomNode &node, QString tag, bool def, bool &ok);
int readXMLInteger(const QDomNode &node, QString tag, int def, bool &ok);
qint64 readXMLLongInteger(const QDomNode &node, QString tag, qint64 def, bool &ok);
double readXMLReal(const QDomNode &node, QString tag, double def, bool &ok);

QString readXMLStrAttr(const QDomElement &element, QString tag, QString attr, QString def, bool &ok);
int readXMLIntAttr(const QDomElement &element, QString attr, int def, bool &ok);
int readXMLIntAttr(const QDomElement &element, QString tag, QString attr, int def, bool &ok);
int readXMLIntAttr(const QDomElement &element, QString attr, const QStringList &names, int def);
double readXMLRealAttr(const QDomElement &element, QString attr, double def, bool &ok);
double readXMLRealAttr(const QDomElement &element, QString tag, QString attr, double def, bool &ok);
double getReal(QString text, double def, bool &ok);

// Text that XML cannot hold (control characters other than tab and line
// ends, non-characters, halves of surrogate pairs) is dropped on writing, so
// that whatever is written reads back.
QDomElement addXMLElement(QDomDocument &doc, QDomElement &parent, QString tag);
QDomElement addXMLElement(QDomDocument &doc, QString tag);
void addXMLString(QDomDocument &doc, QDomElement &parent, QString tag, QString text);
void addXMLString(QDomDocument &doc, QDomElement &parent, QString tag, QString attr, QString value,
                  QString text);
void addXMLInteger(QDomDocument &doc, QDomElement &parent, QString tag, int n);
void addXMLInteger(QDomDocument &doc, QDomElement &parent, QString tag, qint64 n);
void addXMLBoolean(QDomDocument &doc, QDomElement &parent, QString tag, bool b);

// Brace markup ("{b}", "{br}") to HTML.
QString getHTMLString(QString text);

} // namespace qtx

#endif
