#ifndef UPDATE_RESTORE_H
#define UPDATE_RESTORE_H

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QStringList>

#include "update_bundle.h"

class CBundleWriter;
class CSeriesData;
struct CWrittenBundle;

// Makes the restore bundle that undoes an update on an installation: it
// saves what the update removes, overwrites, replaces by links or gives
// other permissions, and removes what the update adds.
class CRestoreBundleMaker
{
public:
    // Adds the restore bundles to restores (usually read from
    // "restores.xml"), whose exclusions decide what is saved; progress goes
    // to its display and, when verbose, to standard output.
    CRestoreBundleMaker(CSeriesData &restores, bool verbose);

    // Writes into restoreDir the restore bundle for update (its header; the
    // id, texts and commands are taken over) as it would apply to
    // clientRoot now, and records it in restores.
    QString make(const QString &restoreDir, const QString &clientRoot,
                 const CBundleHeader &update, bool force);
    // What that restore bundle holds: the entries and, for its COPY entries,
    // the files to pack. An error, and nothing to rely on, when a path it
    // would save lies outside the client root through a link.
    QString describe(const QString &clientRoot, const CBundleHeader &update,
                     CUpdateDescription &description);
    // Describes that restore bundle and writes it to path without recording
    // it; its MD5 sum and sizes go into written.
    QString makeAt(const QString &path, const QString &clientRoot, const CBundleHeader &update,
                   CUpdateDescription &description, CWrittenBundle &written);

private:
    // The writer of restore bundles, which keeps them private.
    CBundleWriter writer() const;
    bool skipped(const QString &entry) const;
    // A path as the applier forms it: relative parts below the client root,
    // absolute ones as they are, without a trailing "/".
    QString pathOf(const QString &part) const;
    // How the restore bundle names the place at path: relative to the client
    // root, as update bundles do, so that it holds for a release that is
    // moved or copied; a place outside stays absolute.
    QString placeOf(const QString &path) const;
    // The target the link is made with again on restore.
    QString targetOf(const QFileInfo &link) const;
    // The path whose mode a PERMISSIONS entry for part sets, once the
    // update's links are made: part's own, or where a link there leads;
    // empty when nothing is there.
    QString modePlace(const QString &part, const CBundleHeader &update) const;
    // Whether something (a broken link too) is at part.
    bool present(const QString &part) const;
    // Whether the update's REMOVE list takes path away before links are made.
    bool removedByUpdate(const QString &path, const QStringList &remove) const;
    // The place of an entry of remove that is there now and that a file
    // the update writes at path turns into another kind: path itself, or a
    // file or link above it. Empty when there is none.
    QString replacedPlace(const QString &path, const QStringList &remove) const;

    // Whether part's place (or place, where part leads through a link) lies
    // inside the client root; else the error is set.
    bool reachable(const QString &part, const QString &place = QString());
    // The entries of dir; false, with the error set, when it cannot be read.
    bool entriesIn(const QString &dir, QFileInfoList &entries);
    void save(const QString &part);
    void saveDir(const QString &part, const QString &dir);
    void saveFile(const QString &entry, const QString &source);
    void saveLink(const QFileInfo &info);
    void savePerms(const QFileInfo &info);
    void savePermsBelow(const QString &dir, QFile::Permissions given);
    void saveLinkPlaces(const QStringList &linkNames, const QStringList &remove);

    CSeriesData &restores;
    bool verbose;
    QString clientRoot;
    // COPY, REMOVE, PERMISSIONS and LINKS of the restore bundle, as found.
    CUpdateDescription restore;
    QSet<QString> listed;
    QSet<QString> savedDirs;
    QString error;
};

// Restore bundles made before places were named relative to the client root
// name modes and links by absolute paths under the client root of that
// time. In a release moved or copied since, those places lie outside the
// client root; each is taken as the same place under clientRoot where the
// rest of its path lies in the installation's folder (installation, the
// name of its folder in the client root), all of them under one earlier
// root, and header is changed so. Link targets in the installation's folder
// of that time follow. Empty when nothing needed to be taken so or it was;
// otherwise, when the earlier root cannot be told from the bundle, the
// error (path names the bundle), and header stays as it was.
QString placeMovedRelease(CBundleHeader &header, const QString &clientRoot,
                          const QString &installation, const QString &path);

#endif
