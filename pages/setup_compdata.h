#ifndef SETUP_COMPDATA_H
#define SETUP_COMPDATA_H

#include <QDomElement>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QProgressBar;
class QTreeWidgetItem;

// One file of a package on the download server, as the server listing
// names it.
class CDataChunk
{
public:
    // Whether the local copy dir + name must be fetched again; dir ends
    // with "/".
    bool differ(QString dir);

    // A plain file name, or a full "http://" address without ".." parts:
    // nothing that could lead below dir to somewhere else.
    static bool isSafeName(const QString &name);

    // The chunk that a listing line gives for pattern, or null when the
    // line does not match or names an unsafe file.
    static CDataChunk *fromListingLine(const QString &line, const QString &pattern);

    QString name;
    QString md5;
    qint64 size = 0;
};

// The download package of a component: the server files whose names begin
// with namePattern.
class CPackage
{
public:
    CPackage();
    ~CPackage();
    CPackage(const CPackage &) = delete;
    CPackage &operator=(const CPackage &) = delete;

    // Appends a chunk for every listing line that matches namePattern.
    void collectChunks(const QStringList &listing);

    QString namePattern;
    QStringList refs;
    QList<CDataChunk *> chunks;
    qint64 total;
    bool phony;
};

// One installable component of the setup task.
class CCompData : public QObject
{
    Q_OBJECT

public:
    CCompData();
    ~CCompData() override;

    // Fills the component from its "item" element, its packages matched
    // against the listing lines. False when a single value was missing or
    // malformed (its default is kept).
    bool read(const QDomElement &item, const QStringList &listing);

    QString name;
    QString ref;
    QString desc;
    qint64 size;
    QStringList erase;
    QStringList uninstall;
    QString subdir;
    QString open_url;
    int select;
    bool present;
    CPackage *mainPackage;
    QList<CPackage *> packageList;
    QProgressBar *progressBar;
    QTreeWidgetItem *selItem;
    QTreeWidgetItem *dnlItem;
    QStringList check_component;
    QStringList check_dependency;
    QStringList verify;
    int initSelect;

private:
    void readPackages(const QDomElement &item, const QStringList &listing);
};

#endif
