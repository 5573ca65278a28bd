#ifndef UPDATE_APPLIER_H
#define UPDATE_APPLIER_H

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "update_bundle.h"
#include "update_bundlereader.h"

class CSeriesData;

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
// client root. Nothing of it reaches outside the root through a link: each
// place is checked when it changes, and links are replaced, never written,
// emptied or given permissions through.
class CBundleApplier
{
public:
    // Works for series (its bundle extension, permission codes and
    // exclusions); progress goes to its message sink, with toStdout.
    CBundleApplier(CSeriesData &series, bool toStdout);

    // Opens bundle id + extension in fromDir for clientRoot and checks it as
    // a whole while nothing has changed: its MD5 sum unless checksum is
    // empty, its header, that every entry names a place below the root,
    // that its data blocks are all there and that together they announce no
    // more than maxUnpacked bytes (no limit when negative).
    CApplyResult openBundle(const QString &id, const QString &checksum, const QString &fromDir,
                            const QString &clientRoot, bool removing, qint64 maxUnpacked = -1);
    // The same for the bundle at path, whatever its name.
    CApplyResult openBundleAt(const QString &path, const QString &id, const QString &checksum,
                              const QString &clientRoot, bool removing, qint64 maxUnpacked = -1);
    // The header of the opened bundle.
    const CBundleHeader &header() const { return head; }
    // The MD5 sum of the opened bundle, of the bytes that were checked
    // (summed now when no sum was asked for), and its size; the sum is
    // empty when it cannot be read.
    QString bundleSum();
    qint64 bundleSize() const { return file.size(); }
    // Makes the changes of the opened bundle; stops at the first error.
    CApplyResult makeChanges();
    // Removes what a run cut short left beside the places the opened bundle
    // names: files being unpacked and links being made.
    void removeLeftovers();
    // A roll-back undoes an update that may have stopped before it made all
    // that its restore bundle removes: a path that is not there is then no
    // failure to report. A file or link that already is as the restore
    // bundle has it, one that the update never changed, is left as it is:
    // it may lie in a folder that the run cannot write.
    void setRollingBack(bool on) { rollingBack = on; }
    // The name of the installation's folder in the client root, by which a
    // restore bundle made before the release was moved or copied is read
    // (placeMovedRelease).
    void setInstallation(const QString &name) { installation = name; }
    // Opening a bundle to check it long before it is applied holds its
    // progress lines back; printHeldProgress prints them when it is applied.
    void setQuiet(bool on) { quiet = on; }
    void printHeldProgress();

    // openBundle, then with restoreData the restore bundle that undoes the bundle
    // is written into restoreDir, then makeChanges.
    CApplyResult apply(const QString &id, const QString &checksum, const QString &fromDir,
                       const QString &clientRoot, CSeriesData *restoreData,
                       const QString &restoreDir, bool removing);

    // Removes files, links and whole directories, relative ones below base
    // (paths as they are, not escaped); what cannot be removed is reported
    // and passed over. Empty, or the error for a path whose place lies
    // outside the client root (none when no bundle is open: base is the
    // root then).
    QString removePaths(const QString &base, const QStringList &paths);
    // Removes everything below dir.
    void removeContents(const QString &dir);
    // The permissions a file written to relPath below root gets: its present
    // ones or those of its place (making the directories above it), unless
    // parts[1] gives a code.
    QFile::Permissions permissionsFor(const QFile &file, const QString &relPath, QDir &root,
                                      const QStringList &parts);

private:
    void scanExclusions(const QStringList &backup);
    // Sets perms from the code in parts[1] ("exe", "dat" or hex); a bad code
    // is reported and leaves perms alone.
    bool codedPermissions(const QStringList &parts, QFile::Permissions &perms);
    struct CUnpackJob;
    QString writeBlocks(const QStringList &entries, bool replacing);
    // Where the file of entry goes and with which permissions, making the
    // folders above it; empty, or why it cannot go there.
    QString planFile(const QString &entry, const QString &path, const QStringList &parts,
                     CUnpackJob &job);
    QString unpackInOrder(std::vector<std::unique_ptr<CUnpackJob>> &jobs);
    // Unpacks the job's block from the bundle open as bundle (named
    // bundlePath in messages).
    static void unpackJob(CUnpackJob &job, int bundle, const QString &bundlePath,
                          const QString &kind);
    QString placeFile(CUnpackJob &job);
    QString applyLinks();
    QString applyPermissions();
    void setTreePermissions(const QString &path, QFile::Permissions perms);
    void removeEntry(const QString &path);
    // The error for an entry whose place lies outside the client root.
    QString refusal(const QString &entry);
    bool inside(const QString &path) const;

    CSeriesData &series;
    bool toStdout;
    QFile file;
    CBundleReader reader;
    CBundleHeader head;
    QString root;
    QString bundlePath;
    QString kind;
    QString installation;
    QString sum;
    bool refused = false;
    bool rollingBack = false;
    bool quiet = false;
    QStringList heldProgress;
};

// True, with the entry (its name unescaped), when some path named by the
// header (REMOVE, BACKUP, PERMISSIONS, LINK names, COPY, REPLACE), made
// absolute against clientRoot and cleaned, does not lie strictly inside
// clientRoot. Link targets may point anywhere.
bool findEscapingEntry(const CBundleHeader &header, const QString &clientRoot, QString &entry);

// Removes the files whose names begin with one of prefixes that stand in the
// folders of the places header names in root (none outside it): what a run
// cut short left beside them while it made them.
void removeAsideFiles(const QString &root, const CBundleHeader &header,
                      const QStringList &prefixes);

#endif
