#ifndef UPDATE_SUGGEST_H
#define UPDATE_SUGGEST_H

#include <QString>
#include <QStringList>

class CSeriesData;
struct CUpdateDescription;

// Suggests the description file of the next update of a series: the files of
// a source tree, or what differs from a reference tree, under the id after
// the series' last one. The file is written to the current directory as the
// suggested id + ".dsc".
class CUpdateSuggester
{
public:
    // Progress goes to the series' display and, when verbose, to standard
    // output.
    CUpdateSuggester(CSeriesData &series, bool verbose);

    // Against the series as it is in memory; without a reference, every
    // file of source is copied. The description text comes from
    // descriptionFile, else an example is put in.
    QString suggest(const QString &source, const QString &reference,
                    const QString &descriptionFile);
    // Against the updates file in seriesDir.
    QString suggestFromSeries(const QString &seriesDir, const QString &source,
                              const QString &reference, const QString &descriptionFile);
    // Against the installation that the whole series in seriesDir makes,
    // built in workDir + "/scratch" and removed afterwards. Whatever stands
    // there is emptied when it is a directory, else removed itself: a link
    // there is never followed.
    QString suggestFromScratch(const QString &seriesDir, const QString &source,
                               const QString &workDir, const QString &descriptionFile);

    // Every entry below dir as a "*" target with its normalised code. Empty,
    // or the error for a folder or path below dir that cannot be read.
    QString listFiles(const QString &dir, QStringList &copyTargets, QStringList &copySources);
    // The files of source that are new or differ from reference, those
    // whose permissions alone differ, and those of reference that source
    // lacks (names in the removals and permission entries escaped). Links
    // are packed by content; one that source drops is removed itself, and
    // nothing below a link of either tree is removed. A path that turns
    // from file into folder or back is removed whole, and what source
    // holds there copied. No mode is set through a link of reference that
    // leads outside it, which a client would refuse. Empty,
    // or the error for a folder or path of either tree that cannot be read;
    // nothing is listed then.
    QString diff(const QString &reference, const QString &source, QStringList &copyTargets,
                 QStringList &copySources, QStringList &removePaths,
                 QStringList &permissionEntries);

    // The id of the last suggestion made; empty before one.
    QString suggestedId() const { return suggested; }

private:
    // Lists in gone, below rel, what the client's tree (reference) holds
    // that source no longer does: files, links themselves (never a path
    // below one) and, where a path changes between file, folder and link to
    // a folder, the old one whole, which then goes to replaced too.
    QString removals(const QString &reference, const QString &source, const QString &rel,
                     QStringList &gone, QStringList &replaced);

    // Why the description file of update, made from source (and reference),
    // would not give every name back to the maker unchanged; empty when it
    // would.
    static QString uncarriedNames(const CUpdateDescription &update, const QString &source,
                                  const QString &reference);

    CSeriesData &series;
    bool verbose;
    QString suggested;
};

#endif
