#ifndef UPDATE_SERIES_H
#define UPDATE_SERIES_H

#include <QString>

class CSeriesData;
class CUpdateItem;
class QDomDocument;
struct CUpdateDescription;

// Whether id can name a bundle file in a series directory and no other: no
// "/" or "\", not "." or "..", no control characters. Ids come from the
// server, and the updater often runs as root.
bool plainUpdateId(const QString &id);

// Whether id also names its bundle in a URL as it stands, so that clients
// fetch that file and no other: plain, and made only of the characters that
// a URL path takes literally (letters, digits and "-._~!$&'()*+,;=:@"), not
// "#", "?", "%", blanks or letters outside ASCII.
bool fetchableUpdateId(const QString &id);

// The error for an id that is not plain, naming it.
QString badIdError(const QString &id);

// What a written bundle adds to its item in the series.
struct CWrittenBundle
{
    QString checksum;
    qint64 size = 0;
    // The sum of the unpacked sizes of its files.
    qint64 fullsize = 0;
};

// The series of an update directory as its updates file lists it
// ("updates.xml", or "restores.xml" for restore bundles): reads, writes and
// changes the version and the items of a series.
class CUpdateSeries
{
public:
    explicit CUpdateSeries(CSeriesData &data);

    // An empty text clears the series.
    QString readText(const QString &text);
    QString load(const QString &path, bool allowMissing);
    QString parse(const QDomDocument &doc);
    QString xml() const;
    // In the restore folder, restoresFolder: the file is shared with the
    // group that shares the folder (qtx::GuardedSaveFile::setShareAsFolder).
    QString save(const QString &path, bool restoresFolder = false) const;
    // Makes dir and writes an updates file without items into it.
    QString init(const QString &version, const QString &dir, bool verbose);
    // Drops the update from the series and its updates file in dir, then
    // its bundle; nothing happens when the series does not list it, and
    // nothing changes when the updates file cannot be written. The id is
    // taken by value as it may be the id of the item that goes.
    QString dropUpdate(QString id, const QString &dir, bool verbose);

    // Whether an update of id may be added after the items there are; with
    // force, one of the same id is replaced, and given in existing.
    QString checkNewId(const QString &id, bool force, CUpdateItem *&existing) const;
    // Records the update whose bundle was written into dir, as existing or
    // as a new item, and writes the updates file; a new item goes again when
    // the file cannot be written. For a restore bundle made on the spot,
    // undoneChecksum is the MD5 sum of the update bundle it undoes: kept as
    // the item's uchecksum, it tells a later run which update is installed.
    // In the restore folder, restoresFolder: the updates file is written as
    // save() writes it there.
    QString addBundle(const QString &dir, const CUpdateDescription &update,
                      const CWrittenBundle &bundle, CUpdateItem *existing, bool verbose,
                      const QString &undoneChecksum = QString(), bool restoresFolder = false);

private:
    CSeriesData &data;
};

#endif
