#ifndef UPDATEFIXTURE_H
#define UPDATEFIXTURE_H

// A generated TESK installation with a server series of three updates made
// by the engine's own writer, the reference trees after each update, and the
// server's restore bundles of the three (made by applying and rolling back
// the updates once with the engine). The update list page and the update
// page then run on it as the window drives them.

#include <QLabel>
#include <QMap>
#include <QSet>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include "setup_ulistpage.h"
#include "setup_updatepage.h"
#include "update_data.h"

class UpdateInstallation
{
public:
    // Ids of the three updates, oldest first.
    static const QStringList ids;

    bool build();
    QString error;

    // The server's updates file; withRestores gives the server's restore
    // bundle data (server-restore regime), onhold the ids marked on hold.
    QString serverXml(bool withRestores, const QSet<QString> &onhold = {}) const;
    // Copies a file of the server into the bundle directory, as the download
    // page does.
    bool fetch(const QString &name) const;
    QMap<QString, QString> tree() const;
    // The difference from the tree after the first n updates, empty if equal.
    QString diffFrom(int n) const;
    // The restore series as "restores.xml" holds it.
    QString installed(QString *onhold = nullptr) const;
    // The restore bundles in the restore directory, blank-separated.
    QString restoreBundles() const;
    QString serverFile(const QString &name) const { return serverDir + name; }

    QTemporaryDir tmp;
    QString clientRoot;
    QString setupDir;
    QString restoreDir;
    QString bundleDir;
    QString serverDir;
    CUpdateData server;
    QList<QMap<QString, QString>> trees;
};

// The update list page and the update page of one run, as the window wires
// them, with or without page frames.
class UpdateRun
{
public:
    UpdateRun(UpdateInstallation &inst, bool frame, int runMode = MODE_SETUP);

    // setupUpdates with the server's file; false on an error code.
    bool list(const QString &serverXml);
    // Unchecks the row of id (and by the list's rules every newer one).
    void uncheck(const QString &id);
    // The list's dataMissing; every entry to fetch is copied into the bundle
    // directory. False when a file could not be copied.
    bool fetchMissing(const QStringList &skip = {});
    // Hands the series to the update page and runs it to its end.
    bool apply();
    QString shown() const;

    UpdateInstallation &inst;
    int mode;
    bool framed;
    QWidget stack;
    QLabel status;
    CSetupUListPage ulist;
    CSetupUpdatePage page;
    int finished = 0;
};

#endif
