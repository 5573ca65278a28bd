#ifndef UPDATE_REMOVALUNDO_H
#define UPDATE_REMOVALUNDO_H

#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

class CSeriesData;
struct CBundleHeader;

// What a removal is about to change, kept in a folder of the restore
// directory (its "pending.undo") before anything changes, and put back from
// there when the removal fails.
//
// A file that the removal overwrites or deletes is kept under a second name
// in the folder: a hard link, which takes no room, for the applier never
// writes a file in place but renames a new one over it; a copy only where
// the file system allows no link (a place on another file system). A link
// is kept by its target, and every mode the removal may change by its
// value. So a removal needs room only for what it writes, as it did before
// it could be undone, and a file of any size is kept. Putting back changes
// only what differs from what was kept: a file still there as it was (the
// same file, not a copy of it) stays, and so does a mode or a link that did
// not change.
class CRemovalUndo
{
public:
    // The folder is path; progress goes to the message sink of restores,
    // whose permission codes and exclusions count.
    CRemovalUndo(const QString &path, CSeriesData &restores, bool toStdout);

    // Keeps what applying the restore bundle whose header is removal to
    // clientRoot changes. Empty, or the error; nothing is left then.
    QString keep(const QString &clientRoot, const CBundleHeader &removal);
    // Puts back in clientRoot what has changed since it was kept. Empty, or
    // the error.
    QString putBack(const QString &clientRoot);

    // Whether a folder of kept things stands at path (an earlier version of
    // the updater left a bundle of the tree there instead).
    static bool isFolder(const QString &path);
    // Removes whatever stands at path, as an entry.
    static void discard(const QString &path);

private:
    QString keepFiles(int folder, const QStringList &sources, QStringList &identities);
    void removeAdded(const QStringList &entries);
    void putBackFiles(int folder, const QStringList &entries, const QStringList &identities);
    QString putFileBack(int folder, qsizetype index, const QString &path,
                        QFile::Permissions perms);
    // Judges everything in the kept folder before anything is put back:
    // only plain files, never opened to judge them, of an account that may
    // change the installation. Empty, with judged naming each file's
    // identity, or why not.
    QString judge(int folder);
    void putBackLinks(const QStringList &names, const QStringList &targets);
    // The mode each path named by the kept PERMISSIONS entries ends with.
    QMap<QString, QFile::Permissions> keptModes(const QStringList &entries);
    void openFolders(const QStringList &entries);
    void setModes(const QMap<QString, QFile::Permissions> &wanted);
    void printModeSet(const QString &path, QFile::Permissions perms);
    // The absolute path of a name of what was kept; empty, and a failure,
    // when its place does not lie inside the client root.
    QString placeOf(const QString &entry);
    // Keeps the first failure; the rest is put back all the same.
    void fail(const QString &text);

    QString folderPath;
    CSeriesData &restores;
    bool toStdout;
    QString root;
    QString error;
    QMap<QByteArray, QString> judged;
};

#endif
