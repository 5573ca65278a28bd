/*
 * Builds an installation in a temporary folder together with a server series of updates, and
 * drives the update engine over it. build() comes first: it fills the server directory and stores
 * in trees one snapshot before any update and one after each, which diffFrom() later compares with
 * the current state. UpdateSchedule then works on those directories in a fixed order: list(), the
 * choices through install() and remove(), fetch(), run(). Failures are kept as text in error,
 * where an empty string means success.
 */
#include "updateinstallation.h"

#include "treeutil.h"
#include "update_offer.h"
#include "update_restoredir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

const QStringList UpdateInstallation::ids = {"9.0-001", "9.0-002", "9.0-003"};

namespace {

const QStringList skipRestore = {"tesk-9/restore"};

QString src(const QString &dir, const QString &name, const QByteArray &contents)
{
    const QString path = dir + "/" + name;
    tt::writeFile(path, contents, 0x6644);
    return path;
}

} // namespace

bool UpdateInstallation::build(const QStringList &seriesIds)
{
    // The canonical path has symbolic links resolved; moveTo() builds its target the same way. The
    // trailing slash matters, since paths are appended directly.
    clientRoot = QFileInfo(tmp.path()).canonicalFilePath() + "/client/";
    builtRoot = clientRoot;
    setupDir = clientRoot + "tesk-9/";
    restoreDir = setupDir + "restore/";
    bundleDir = restoreDir + "tmp/";
    serverDir = tmp.path() + "/server/";
    const QString sources = tmp.path() + "/sources";
    QDir().mkpath(serverDir);

    // The fixed seed repeats the same random sequence on every run. The lists below index made up
    // to 5, so at least six files are needed.
    QRandomGenerator rng(4107);
    made = tt::generateTree(clientRoot, rng, 24, 3000);
    // Index 0 is the untouched tree; the loop below appends one more per update, so trees[n] is
    // the state after n updates.
    trees << tree();

    // 9.0-001 rewrites a file, adds an executable with a link to it,
    // removes a file and changes a file's permissions; 9.0-002 rewrites the
    // same file again, adds a document and removes another file; 9.0-003
    // replaces a file, adds a data file and removes the document of 9.0-002.
    tt::BundleLists u1;
    u1.copyDst = QStringList{made[1], "tesk-9/bin/sub/newtool"};
    u1.copySrc = QStringList{src(sources, "u1a", "first rewrite\n"), src(sources, "u1b", "#!/bin/sh\n")};
    u1.remove = QStringList{made[2]};
    u1.linkNames = QStringList{"tesk-9/bin/tool-link"};
    u1.linkTargets = QStringList{"sub/newtool"};
    u1.permissions = QStringList{made[3] + ":755"};
    u1.message = "Restart {b}rivad{/b} after this update.";
    tt::BundleLists u2;
    u2.copyDst = QStringList{made[1], "tesk-9/share/doc/u2.txt"};
    u2.copySrc = QStringList{src(sources, "u2a", "second rewrite\n"), src(sources, "u2b", "doc\n")};
    u2.remove = QStringList{made[4]};
    tt::BundleLists u3;
    u3.replaceDst = QStringList{made[5]};
    u3.replaceSrc = QStringList{src(sources, "u3a", "replaced\n")};
    u3.copyDst = QStringList{"tesk-9/lib/u3.dat"};
    u3.copySrc = QStringList{src(sources, "u3b", QByteArray(5000, 'x'))};
    u3.remove = QStringList{"tesk-9/share/doc/u2.txt"};
    u3.message = "Third {i}notice{/i}";
    const QList<tt::BundleLists> lists = {u1, u2, u3};
    // lists has three entries, so seriesIds may hold at most three ids; fewer give a shorter
    // series.
    for (int i = 0; i < seriesIds.size(); ++i) {
        error = tt::makeBundle(server, serverDir, seriesIds[i], lists[i]);
        if (!error.isEmpty())
            return false;
    }

    // The server's restore bundles: the updates applied once with restore
    // bundles made on the spot, then rolled back with them.
    const QString scratchDir = tmp.path() + "/scratch/";
    QDir().mkpath(scratchDir);
    CUpdateData applier;
    applier.Copy(&server);
    CUpdateData scratch;
    scratch.xmlName = "restores.xml";
    scratch.bundleExt = ".rst";
    for (CUpdateItem *item : server.items) {
        error = applier.applyUpdate(item->id, item->checksum, serverDir, clientRoot, &scratch,
                                    scratchDir, false, false);
        if (!error.isEmpty())
            return false;
        trees << tree();
    }
    // Newest first, because each restore bundle leads back only to the state just before its
    // update. Both 9.0-001 and 9.0-002 rewrite made[1]: undoing 9.0-002 last would leave "first
    // rewrite" there instead of the generated contents.
    for (int i = seriesIds.size() - 1; i >= 0; --i) {
        error = scratch.applyUpdate(seriesIds[i], QString(), scratchDir, clientRoot, nullptr, QString(),
                                    false, true);
        if (!error.isEmpty())
            return false;
    }
    // The restore bundles go to the server only if the rollback really reached trees[0].
    error = diffFrom(0);
    if (!error.isEmpty())
        return false;
    for (int i = 0; i < seriesIds.size(); ++i) {
        CUpdateItem *item = server.items[i];
        const CUpdateItem *restore = scratch.findUpdate(item->id);
        item->rchecksum = restore->checksum;
        item->rsize = restore->size;
        item->rfullsize = restore->fullsize;
        if (!QFile::copy(scratchDir + item->id + ".rst", serverDir + item->id + ".rst")) {
            error = "cannot copy a restore bundle";
            return false;
        }
    }
    QDir().mkpath(restoreDir);
    return true;
}

// Works on a copy, so server keeps its restore data and hold flags for later calls. Items not
// named in onhold have their flag cleared.
QString UpdateInstallation::serverXml(bool withRestores, const QSet<QString> &onhold) const
{
    CUpdateData copy;
    copy.Copy(const_cast<CUpdateData *>(&server));
    for (CUpdateItem *item : copy.items) {
        item->onhold = onhold.contains(item->id);
        if (!withRestores) {
            item->rchecksum.clear();
            item->rsize = 0;
            item->rfullsize = 0;
        }
    }
    return copy.getXML();
}

bool UpdateInstallation::fetch(const QString &name) const
{
    QDir().mkpath(bundleDir);
    // QFile::copy() refuses to overwrite, so a bundle from an earlier fetch has to go first;
    // removing a missing file does no harm.
    QFile::remove(bundleDir + name);
    return QFile::copy(serverDir + name, bundleDir + name);
}

QMap<QString, QString> UpdateInstallation::tree() const
{
    return tt::snapshot(clientRoot, skipRestore);
}

namespace {

// Makes absolute links comparable between two roots. With root "/t/client/" the value "l
// /t/client/tesk-9/lib" becomes "l <root>/tesk-9/lib": mid(12) skips "l " and the ten characters
// of the root. Other values stay as they are.
QMap<QString, QString> rootsLeftOut(QMap<QString, QString> tree, const QString &root)
{
    for (QString &value : tree) {
        if (value.startsWith("l " + root))
            value = "l <root>/" + value.mid(2 + root.size());
    }
    return tree;
}

} // namespace

QString UpdateInstallation::diffFrom(int n) const
{
    // The two sides use different roots, because after moveTo() the stored trees still name
    // builtRoot. n must be an index into trees.
    QMap<QString, QString> now = rootsLeftOut(tree(), clientRoot);
    const QMap<QString, QString> then = rootsLeftOut(trees[n], builtRoot);
    tt::dropNewEmptyDirs(now, then);
    return tt::diff(then, now);
}

bool UpdateInstallation::moveTo(const QString &name)
{
    const QString to = QFileInfo(tmp.path()).canonicalFilePath() + "/" + name + "/";
    // A failed rename returns before any member changes, so the object still describes the old
    // place.
    if (!QDir().rename(clientRoot, to))
        return false;
    clientRoot = to;
    setupDir = clientRoot + "tesk-9/";
    restoreDir = setupDir + "restore/";
    bundleDir = restoreDir + "tmp/";
    // The tree's one absolute link, into the tree, would point to the
    // folder left behind; no update touches it, so it follows the tree.
    const QString link = clientRoot + "tesk-9/share/abs-link";
    // The old link is removed first, since QFile::link() does not replace an existing name.
    return QFile::remove(link) && QFile::link(clientRoot + "tesk-9/lib", link);
}

QString UpdateInstallation::installed(QString *onhold) const
{
    CUpdateData restore;
    // On this path onhold is not written and keeps the caller's value.
    if (!restore.readUpdates(restoreDir + "restores.xml", false).isEmpty())
        return "<unreadable>";
    QStringList list;
    QStringList held;
    for (CUpdateItem *item : restore.items) {
        list << item->id;
        if (item->onhold)
            held << item->id;
    }
    if (onhold)
        *onhold = held.join(' ');
    return list.join(' ');
}

QString UpdateInstallation::restoreBundles() const
{
    return QDir(restoreDir).entryList({"*.rst"}, QDir::Files, QDir::Name).join(' ');
}

// ---------------------------------------------------------------------------

UpdateSchedule::UpdateSchedule(const RunPlaces &places) : RunPlaces(places)
{
    CRestoreDir::nameRestoreSeries(restores);
    setAside.bundleExt = "";
    download.bundleExt = "";
}

UpdateSchedule::UpdateSchedule(const UpdateInstallation &inst)
    : UpdateSchedule(RunPlaces{inst.clientRoot, inst.restoreDir, inst.bundleDir, inst.serverDir})
{
}

bool UpdateSchedule::list(const QString &serverXml)
{
    error = offered.getUpdates(serverXml);
    if (error.isEmpty())
        error = restores.readUpdates(restoreDir + "restores.xml", true);
    if (!error.isEmpty())
        return false;
    localRestore = offered.haveNoR();
    if (!localRestore)
        splitRestoreSeries(&offered, &restores, &setAside);
    // The count before fetch() joins the choices into restores; fetch() hands it on to both of its
    // helpers.
    kept = restores.n_updates();
    offered.leaveToBlocking(newestInstalled(restores, setAside), true, putBackAtSwitch(setAside));
    return true;
}

void UpdateSchedule::install(const QStringList &ids)
{
    // The id is looked up and used without a check, so it must be in offered, which list() fills.
    // The state takes effect only in fetch().
    for (const QString &id : ids)
        offered.findUpdate(id)->state = ITEM_INSTALL;
}

void UpdateSchedule::remove(const QStringList &ids)
{
    for (const QString &id : ids)
        offered.findUpdate(id)->state = ITEM_REMOVE_LOCAL;
}

bool UpdateSchedule::fetch(const QStringList &skip)
{
    error = joinRestoreSeries(&offered, &restores, &setAside, kept, restoreDir, localRestore);
    if (!error.isEmpty())
        return false;
    // Needs the joined series, so it follows joinRestoreSeries().
    fillDownloadList(&offered, &restores, &download, kept, localRestore);
    QDir().mkpath(bundleDir);
    for (const CUpdateItem *entry : download.items) {
        // The ids in download serve as whole file names here, and skip is matched against them. A
        // skipped entry leaves an older copy in bundleDir untouched.
        if (entry->state <= 0 || skip.contains(entry->id))
            continue;
        QFile::remove(bundleDir + entry->id);
        if (!QFile::copy(serverDir + entry->id, bundleDir + entry->id)) {
            error = "cannot fetch " + entry->id;
            return false;
        }
    }
    return true;
}

CUpdateRun UpdateSchedule::run()
{
    return CUpdateRun(offered, restores, bundleDir, restoreDir, clientRoot, localRestore, false);
}

