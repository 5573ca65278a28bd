#ifndef UPDATE_MAINTENANCE_H
#define UPDATE_MAINTENANCE_H

#include <QString>

class CSeriesData;

// Keeping a series in its directory: inspecting bundles, the summary for the
// download page, taking back the newest update, releasing those on hold and
// applying the whole series.
class CSeriesMaintenance
{
public:
    // Reads and changes series; progress goes to its display and, when
    // verbose, to standard output.
    CSeriesMaintenance(CSeriesData &series, bool verbose);

    // Prints the format version, id and date of a bundle's header (version 0
    // when it cannot be read or is not a regular file), control characters
    // shown as "?".
    static void inspect(const QString &bundlePath);
    // Writes to outFile the released updates, newest first, with the date
    // of the newest.
    QString summary(const QString &seriesDir, const QString &outFile);
    // Removes the newest update when it is on hold or when forced; else the
    // error "update released". removedId becomes the id removed, or empty
    // when there is nothing to remove or the removal fails; a released
    // update leaves it alone. This, release and the making of a bundle
    // change a series one at a time (CSeriesLock).
    QString removeLast(const QString &seriesDir, bool force, QString &removedId);
    // Takes every update of the series off hold.
    QString release(const QString &seriesDir);
    // Applies every update of the series in order, up to the first error.
    QString applyAll(const QString &seriesDir, const QString &clientRoot,
                     CSeriesData *restoreData, const QString &restoreDir, bool removing);

private:
    CSeriesData &series;
    bool verbose;
};

#endif
