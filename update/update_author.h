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
