#ifndef UPDATEINSTALLATION_H
#define UPDATEINSTALLATION_H

// A generated TESK installation with a server series of three updates made
// by the engine's own writer, the reference trees after each update, and the
// server's restore bundles of the three (made by applying and rolling back
// the updates once with the engine).

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "update_data.h"
#include "update_run.h"

class UpdateInstallation
{
public:
    // Ids of the three updates, oldest first.
    static const QStringList ids;

    // The series gets the three given ids, oldest first.
    bool build(const QStringList &seriesIds = ids);
    QString error;

    // The server's updates file; withRestores gives the server's restore
    // bundle data (server-restore regime), onhold the ids marked on hold.
    QString serverXml(bool withRestores, const QSet<QString> &onhold = {}) const;
    // Copies a file of the server into the bundle directory, as the download
    // page does.
    bool fetch(const QString &name) const;
    QMap<QString, QString> tree() const;
    // The difference from the tree after the first n updates, empty if equal;
    // link targets in the tree count relative to where the tree lies.
    QString diffFrom(int n) const;
    // Moves the installation to the folder name beside it, as an
    // administrator moves a release to another disk; the client root and
    // the directories follow. False when it cannot be moved.
    bool moveTo(const QString &name);
    // The restore series as "restores.xml" holds it.
    QString installed(QString *onhold = nullptr) const;
    // The restore bundles in the restore directory, blank-separated.
    QString restoreBundles() const;
    QString serverFile(const QString &name) const { return serverDir + name; }

    QTemporaryDir tmp;
    QString clientRoot;
    // Where the reference trees were taken.
    QString builtRoot;
    QString setupDir;
    QString restoreDir;
    QString bundleDir;
    QString serverDir;
    CUpdateData server;
    QList<QMap<QString, QString>> trees;
    // The files of the generated installation, relative to the client root.
    QStringList made;
};

// Where one update run works: the installation (the client root, ending
// with "/"), its restore directory and bundle directory, and the server's
// files; the three directories end with "/".
struct RunPlaces
{
    QString clientRoot;
    QString restoreDir;
    QString bundleDir;
    QString serverDir;
};

// The four series of one run, set up and joined as the update list page
// does it, with the bundles to download copied from the server.
class UpdateSchedule : public RunPlaces
{
public:
    explicit UpdateSchedule(const RunPlaces &places);
    explicit UpdateSchedule(const UpdateInstallation &inst);

    // The server's updates file against "restores.xml"; false on an error,
    // which error then holds.
    bool list(const QString &serverXml);
    void install(const QStringList &ids);
    void remove(const QStringList &ids);
    // Joins the choices into the restore series and fetches what is
    // missing, except the names in skip.
    bool fetch(const QStringList &skip = {});
    CUpdateRun run();

    CUpdateData offered;
    CUpdateData restores;
    CUpdateData setAside;
    CUpdateData download;
    int kept = 0;
    // The restore regime, decided by list() from the whole server series.
    bool localRestore = false;
    QString error;
};

#endif
