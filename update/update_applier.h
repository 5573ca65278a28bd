#ifndef UPDATE_APPLIER_H
#define UPDATE_APPLIER_H

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

class CBundleReader;
class CUpdateData;
struct CBundleHeader;

// Applies an update bundle (or a restore bundle) of a series to an
// installation: removals, files, links and permissions, within the
// exclusions that the bundle's BACKUP groups set up and only inside the
// installation root.
class CBundleApplier
{
public:
    // Works for series (its bundle extension, permission codes and
    // exclusions); progress goes to its display and, when toStdout, to
    // standard output.
    CBundleApplier(CUpdateData &series, bool toStdout);

    // Applies bundle id + extension in fromDir to clientRoot, after checking
    // its MD5 sum unless checksum is empty. With restoreData, the restore
    // bundle that undoes it is written into restoreDir first. Nothing is
    // changed when the bundle is damaged or names a path outside the root.
    QString apply(const QString &id, const QString &checksum, const QString &fromDir,
                  const QString &clientRoot, CUpdateData *restoreData,
                  const QString &restoreDir, bool removing);

    // Removes files, links and whole directories, relative ones below base.
    void removePaths(const QString &base, const QStringList &paths);
    void removeContents(const QString &dir);
    // The permissions a file written to relPath below root gets: its present
    // ones or those of its place (making the directories above it), unless
    // parts[1] gives a code.
    QFile::Permissions permissionsFor(const QFile &file, const QString &relPath, QDir &root,
                                      const QStringList &parts);
    // Whether no exclusion covers path, as written in the bundle or absolute.
    bool isAllowed(const QString &path) const;
    bool isAllowedAbs(const QString &path) const;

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

    CUpdateData &series;
    bool toStdout;
};

// True, with the entry, when some path named by the header (REMOVE, BACKUP,
// PERMISSIONS, LINK names, COPY, REPLACE), made absolute against clientRoot
// and cleaned, does not lie strictly inside clientRoot. Link targets may
// point anywhere.
bool findEscapingEntry(const CBundleHeader &header, const QString &clientRoot, QString &entry);

#endif
