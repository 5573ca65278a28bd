#ifndef UPDATE_APPLIER_H
#define UPDATE_APPLIER_H

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

class CBundleReader;
class CSeriesData;
struct CBundleHeader;

// What applying a bundle came to: the kind of outcome, which callers act on,
// and the error text, which they show.
struct CApplyResult
{
    enum Outcome {
        Applied,
        // The bundle file cannot be opened.
        BundleMissing,
        // Its MD5 sum, header or data blocks are not what they must be.
        BundleDamaged,
        // An entry would reach outside the installation.
        EntryRefused,
        // Anything else, such as a file that cannot be written.
        Failed
    };

    Outcome outcome = Applied;
    QString error;

    bool ok() const { return outcome == Applied; }
    static CApplyResult failure(Outcome outcome, const QString &error);
};

// Applies an update bundle (or a restore bundle) of a series to an
// installation: removals, files, links and permissions, within the
// exclusions that the bundle's BACKUP groups set up and only inside the
// installation root.
class CBundleApplier
{
public:
    // Works for series (its bundle extension, permission codes and
    // exclusions); progress goes to its message sink, with toStdout.
    CBundleApplier(CSeriesData &series, bool toStdout);

    // Applies bundle id + extension in fromDir to clientRoot, after checking
    // its MD5 sum unless checksum is empty. With restoreData, the restore
    // bundle that undoes it is written into restoreDir first. Nothing is
    // changed when the bundle is damaged or names a path outside the root.
    CApplyResult apply(const QString &id, const QString &checksum, const QString &fromDir,
                       const QString &clientRoot, CSeriesData *restoreData,
                       const QString &restoreDir, bool removing);

    // Removes files, links and whole directories, relative ones below base.
    void removePaths(const QString &base, const QStringList &paths);
    void removeContents(const QString &dir);
    // The permissions a file written to relPath below root gets: its present
    // ones or those of its place (making the directories above it), unless
    // parts[1] gives a code.
    QFile::Permissions permissionsFor(const QFile &file, const QString &relPath, QDir &root,
                                      const QStringList &parts);

private:
    void scanExclusions(const QStringList &backup, const QString &clientRoot);
    // Sets perms from the code in parts[1] ("exe", "dat" or hex); a bad code
    // is reported and leaves perms alone.
    bool codedPermissions(const QStringList &parts, QFile::Permissions &perms);
    QString writeBlocks(CBundleReader &reader, const QStringList &entries, bool replacing,
                        const QString &clientRoot, const QString &bundlePath,
                        const QString &kind);
    void applyLinks(const CBundleHeader &header, const QString &clientRoot);
    void applyPermissions(const QStringList &entries, const QString &clientRoot);
    void setTreePermissions(const QString &path, QFile::Permissions perms);

    CSeriesData &series;
    bool toStdout;
};

// True, with the entry, when some path named by the header (REMOVE, BACKUP,
// PERMISSIONS, LINK names, COPY, REPLACE), made absolute against clientRoot
// and cleaned, does not lie strictly inside clientRoot. Link targets may
// point anywhere.
bool findEscapingEntry(const CBundleHeader &header, const QString &clientRoot, QString &entry);

#endif
