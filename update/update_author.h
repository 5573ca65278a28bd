#ifndef UPDATE_AUTHOR_H
#define UPDATE_AUTHOR_H

#include <QString>
#include <QStringList>

class CSeriesData;
struct CUpdateDescription;

// Update description files: the line-oriented text from which an author
// makes an update bundle.

// Removes blanks from the front, then blanks and line ends from the back.
// Tabs and carriage returns stay.
void stripSpaces(QString &text);

// Reads a description file into update, whose lists and texts are added to
// (a keyword's value replaces what was there); the flags start false.
// Empty on success, else the first error; what was read before it stays.
QString readDescription(const QString &path, CUpdateDescription &update);

// readDescription with each part of the update in its own argument.
QString readDescFile(QString path, QStringList &copyDst, QStringList &copySrc,
                     QStringList &replaceDst, QStringList &replaceSrc, QStringList &remove,
                     QStringList &backup, QStringList &permissions, QStringList &linkNames,
                     QStringList &linkTargets, QStringList &commands, QString &id, QString &date,
                     QString &sourceBase, QString &description, QString &message, bool &onhold,
                     bool &blocking);

// The description file of update, dated today, with every section
// explained; onhold and blocking are the words written for those flags, and
// an empty one leaves its keyword out. The date of update is not used.
QString descriptionText(const CUpdateDescription &update, const QString &onhold,
                        const QString &blocking);

// Where a name stands in a line of a description file.
enum DescriptionPlace {
    // The source of a copy or replace line, after "<", up to the line end.
    PAIR_SOURCE,
    // A line of its own, as a REMOVE or BACKUP line.
    WHOLE_LINE,
    // At the start of a line, before ":" and a code, as a PERMISSIONS line.
    LINE_START,
    // A keyword's value, as that of SOURCE_BASE, which goes in front of sources.
    KEYWORD_VALUE
};

// Why a description file cannot give name back to the maker unchanged where
// place puts it (written as descriptionText writes it: Latin-1, with ":" and
// "\" escaped where a code may follow); empty when it can.
QString uncarriedName(const QString &name, DescriptionPlace place);

// A description file that shows every section with an example.
QString descriptionTemplate();

// Reads the series in dir (which may be missing when force), then descFile,
// and writes its bundle into dir, holding the series' lock (CSeriesLock)
// meanwhile. A bundle that clients could not fetch or would refuse is not
// made: an id that is not a plain name in a URL, an entry outside the
// installation root, a permission code that does not read.
QString makeBundleFromDescFile(CSeriesData &series, const QString &dir, const QString &descFile,
                               bool force, bool verbose);

#endif
