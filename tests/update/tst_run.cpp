// The update run on a generated installation, scheduled as the update list
// page schedules it, without any page: both restore regimes, the restore
// round trip, and what a failed removal or installation leaves behind.

#include "envskip.h"
#include "smallfs.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_applier.h"
#include "update_bundle.h"
#include "update_restore.h"
#include "update_series.h"
#include "update_offer.h"
#include "update_pending.h"
#include "update_removalundo.h"
#include "update_restoredir.h"
#include "update_files.h"
#include "update_run.h"
#include "updateinstallation.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList all = {"9.0-001", "9.0-002", "9.0-003"};

QString pendingBundles(const UpdateInstallation &inst)
{
    return QDir(inst.bundleDir).entryList(QDir::Files, QDir::Name).join(' ');
}

// The tree below the client root as it is now, the restore directory left
// out and new empty directories (which an update may leave) forgiven.
QString changedSince(const UpdateInstallation &inst, const QMap<QString, QString> &before)
{
    QMap<QString, QString> now = tt::snapshot(inst.clientRoot, {"tesk-9/restore"});
    tt::dropNewEmptyDirs(now, before);
    return tt::diff(before, now);
}

// The inode of every file below root, the restore directory left out.
QMap<QString, quint64> inodes(const QString &root)
{
    QMap<QString, quint64> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        if (!path.contains("/tesk-9/restore/") && ::lstat(QFile::encodeName(path).constData(), &st) == 0)
            out[path.mid(root.size())] = quint64(st.st_ino);
    }
    return out;
}

bool pendingLeft(const UpdateInstallation &inst)
{
    const CRestoreDir dir(inst.restoreDir);
    return QFileInfo::exists(dir.changeRecord()) || QFileInfo::exists(dir.changeBundle());
}

// Serves bytes as the update bundle of id, with the unpacked size the
// offered series announces for it.
void serveBundle(UpdateSchedule &s, const QString &id, const QByteArray &bytes, qint64 fullsize)
{
    writeFile(s.bundleDir + id + ".pck", bytes);
    CUpdateItem *item = s.offered.findUpdate(id);
    item->checksum = md5Of(bytes);
    item->fullsize = fullsize;
}

bool installAll(UpdateInstallation &inst, const QString &xml, const QStringList &ids = all)
{
    UpdateSchedule s(inst);
    if (!s.list(xml))
        return false;
    s.install(ids);
    if (!s.fetch())
        return false;
    CUpdateRun run = s.run();
    return run.removeScheduled().isEmpty() && run.installScheduled().isEmpty();
}

} // namespace

class TstRun : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void keptRestoreDropped();
    void removalFailureStops();
    void installFailureKeepsEarlier_data();
    void installFailureKeepsEarlier();
    void damagedBundleRefetched_data();
    void damagedBundleRefetched();
    void stopBetweenUpdates();
    void failedInstallIsUndone_data();
    void failedInstallIsUndone();
    void undoThatFailsIsRetried();
    void recordedButNotEndedIsRolledBack();
    void removalFailureIsUndone_data();
    void removalFailureIsUndone();
    void fileLargerThanABlockIsKept();
    void removalCutShortIsSettled_data();
    void removalCutShortIsSettled();
    void damagedKeptRestoreRefused_data();
    void damagedKeptRestoreRefused();
    void removalOpensTheNamedBundle();
    void removalProgressLines_data();
    void removalProgressLines();
    void setAsideKeepTheirBundles();
    void undoPutsBackWhatTheRemovalExcluded_data();
    void undoPutsBackWhatTheRemovalExcluded();
    void keptBundleCopiedIsShared();
};

// Installs the three updates, the second on hold, and removes the newer two,
// also when their ids are names that the updater gives its own files.
void TstRun::roundTrip_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<QStringList>("all");
    const QList<QStringList> idSets = {
        UpdateInstallation::ids,
        {"pending", "pending.bundle", "pending.xml"},
        {"restores", "restores.xml", "tmp"},
        {"task.bean", "update", "update.lock"},
        {"A_TERM", "U_DONE", "update.log"},
    };
    for (const QStringList &ids : idSets) {
        const QString name = ids.join(' ');
        QTest::addRow("restore bundles made on the spot, %s", qPrintable(name)) << false << ids;
        QTest::addRow("the server's restore bundles, %s", qPrintable(name)) << true << ids;
    }
}

void TstRun::roundTrip()
{
    QFETCH(bool, serverRestores);
    QFETCH(QStringList, all);
    // Kept: every restore bundle made on the spot, or the server's of the
    // update installed on hold.
    QStringList restoreBundles = serverRestores
        ? QStringList{all[1] + ".rst"}
        : QStringList{all[0] + ".rst", all[1] + ".rst", all[2] + ".rst"};
    restoreBundles.sort();
    UpdateInstallation inst;
    QVERIFY2(inst.build(all), qPrintable(inst.error));
    const QString xml = inst.serverXml(serverRestores, {all[1]});
    {
        UpdateSchedule s(inst);
        QVERIFY(s.list(xml));
        s.install(all);
        QVERIFY(s.fetch());
        CUpdateRun run = s.run();
        QCOMPARE(run.localRestore(), !serverRestores);
        QStringList attempted;
        run.setInstallHook([&](CUpdateItem *item) { attempted << item->id; });
        QCOMPARE(run.removeScheduled(), QString());
        QCOMPARE(run.installScheduled(), QString());
        QCOMPARE(run.report().installed, all);
        QCOMPARE(attempted, all);
        QVERIFY(run.report().removed.isEmpty());
        QVERIFY(run.report().failedId.isEmpty());
    }
    QVERIFY2(inst.diffFrom(3).isEmpty(), qPrintable(inst.diffFrom(3)));
    QString onhold;
    QCOMPARE(inst.installed(&onhold), all.join(' '));
    QCOMPARE(onhold, serverRestores ? all[1] : QString());
    QCOMPARE(inst.restoreBundles(), restoreBundles.join(' '));
    QCOMPARE(pendingBundles(inst), QString());
    QVERIFY(!pendingLeft(inst));

    {
        UpdateSchedule s(inst);
        QVERIFY(s.list(xml));
        s.remove({all[1], all[2]});
        QVERIFY(s.fetch());
        // The update installed on hold is removed with its kept bundle; the
        // other needs the server's.
        QCOMPARE(pendingBundles(inst), serverRestores ? all[2] + ".rst" : QString());
        CUpdateRun run = s.run();
        QCOMPARE(run.removeScheduled(), QString());
        QCOMPARE(run.dropKeptRestores(), QString());
        QCOMPARE(run.installScheduled(), QString());
        QCOMPARE(run.report().removed, QStringList({all[2], all[1]}));
        QVERIFY(run.report().installed.isEmpty());
    }
    QVERIFY2(inst.diffFrom(1).isEmpty(), qPrintable(inst.diffFrom(1)));
    QCOMPARE(inst.installed(&onhold), all[0]);
    QCOMPARE(onhold, QString());
    QCOMPARE(inst.restoreBundles(), serverRestores ? QString() : all[0] + ".rst");
    QCOMPARE(pendingBundles(inst), QString());
    QVERIFY(!pendingLeft(inst));
}

// Once the server offers an update that was installed on hold normally, its
// kept restore bundle goes, and "restores.xml" stops calling it kept, so that
// a later removal fetches the server's bundle instead of looking for it.
void TstRun::keptRestoreDropped()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    QVERIFY(installAll(inst, inst.serverXml(true, {"9.0-002"})));
    QCOMPARE(inst.restoreBundles(), "9.0-002.rst");

    UpdateSchedule s(inst);
    QVERIFY(s.list(inst.serverXml(true)));
    QVERIFY(s.fetch());
    CUpdateRun run = s.run();
    QCOMPARE(run.removeScheduled(), QString());
    QCOMPARE(run.dropKeptRestores(), QString());
    QString onhold;
    QCOMPARE(inst.installed(&onhold), all.join(' '));
    QCOMPARE(onhold, QString());
    QCOMPARE(inst.restoreBundles(), QString());
    QVERIFY(inst.diffFrom(3).isEmpty());

    UpdateSchedule removal(inst);
    QVERIFY(removal.list(inst.serverXml(true)));
    removal.remove({"9.0-002", "9.0-003"});
    QVERIFY(removal.fetch());
    QCOMPARE(pendingBundles(inst), "9.0-002.rst 9.0-003.rst");
    CUpdateRun second = removal.run();
    QCOMPARE(second.removeScheduled(), QString());
    QVERIFY2(inst.diffFrom(1).isEmpty(), qPrintable(inst.diffFrom(1)));
    QCOMPARE(inst.installed(), "9.0-001");
}

void TstRun::removalFailureStops()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml));
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");
    QVERIFY(QFile::remove(inst.restoreDir + "9.0-003.rst"));

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-002", "9.0-003"});
    QVERIFY(s.fetch());
    CUpdateRun run = s.run();
    const QString error = run.removeScheduled();
    QCOMPARE(error, "The restore package of update 9.0-003, '" + inst.restoreDir
                        + "9.0-003.rst', is missing; no update was removed and nothing was changed");
    QCOMPARE(run.report().failedId, "9.0-003");
    QCOMPARE(run.report().error, error);
    QVERIFY(run.report().removed.isEmpty());
    QVERIFY(inst.diffFrom(3).isEmpty());
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
}

void TstRun::installFailureKeepsEarlier_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<bool>("damaged");
    QTest::newRow("missing bundle, local restores") << false << false;
    QTest::newRow("missing bundle, server restores") << true << false;
    QTest::newRow("damaged bundle, local restores") << false << true;
    QTest::newRow("damaged bundle, server restores") << true << true;
}

void TstRun::installFailureKeepsEarlier()
{
    QFETCH(bool, serverRestores);
    QFETCH(bool, damaged);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    UpdateSchedule s(inst);
    QVERIFY(s.list(inst.serverXml(serverRestores)));
    s.install(all);
    QVERIFY(s.fetch(damaged ? QStringList() : QStringList{"9.0-002.pck"}));
    const QString bundle = inst.bundleDir + "9.0-002.pck";
    if (damaged) {
        QByteArray bytes = readFile(bundle);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
        QVERIFY(writeFile(bundle, bytes));
    }

    CUpdateRun run = s.run();
    QStringList attempted;
    run.setInstallHook([&](CUpdateItem *item) { attempted << item->id; });
    const QString error = run.installScheduled();
    QVERIFY2(error.startsWith(damaged ? "MD5 sum mismatch for update package '" + bundle + "'"
                                      : "Cannot open update package '" + bundle + "'"),
             qPrintable(error));
    QCOMPARE(run.report().installed, QStringList{"9.0-001"});
    QCOMPARE(run.report().failedId, "9.0-002");
    // The failed update is attempted, the one after it is not.
    QCOMPARE(attempted, QStringList({"9.0-001", "9.0-002"}));
    QVERIFY(inst.diffFrom(1).isEmpty());
    QCOMPARE(inst.installed(), "9.0-001");
    QCOMPARE(inst.restoreBundles(), serverRestores ? QString() : QString("9.0-001.rst"));
    // A damaged bundle is not kept for the next run, which fetches it anew.
    QCOMPARE(QFileInfo::exists(bundle), false);
    QVERIFY(QFileInfo::exists(inst.bundleDir + "9.0-003.pck"));
}

void TstRun::damagedBundleRefetched_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<QString>("damaged");
    QTest::newRow("update bundle, local restores") << false << "9.0-002.pck";
    QTest::newRow("update bundle, server restores") << true << "9.0-002.pck";
    QTest::newRow("fetched restore bundle") << true << "9.0-003.rst";
}

// A bundle of the right size with damaged content passes the download page,
// which keeps it; the run that refuses it must not leave it for the next,
// which fetches it again and completes.
void TstRun::damagedBundleRefetched()
{
    QFETCH(bool, serverRestores);
    QFETCH(QString, damaged);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(serverRestores);
    const bool removal = damaged.endsWith(".rst");
    if (removal)
        QVERIFY(installAll(inst, xml));

    auto runOnce = [&](bool damage) {
        UpdateSchedule s(inst);
        if (!s.list(xml))
            return QString("cannot list");
        if (removal)
            s.remove({"9.0-002", "9.0-003"});
        else
            s.install(all);
        if (!s.fetch())
            return QString("cannot fetch");
        if (damage) {
            QByteArray bytes = readFile(inst.bundleDir + damaged);
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
            writeFile(inst.bundleDir + damaged, bytes);
        }
        CUpdateRun run = s.run();
        const QString error = run.removeScheduled();
        return error.isEmpty() ? run.installScheduled() : error;
    };
    const QString error = runOnce(true);
    QVERIFY2(error.startsWith("MD5 sum mismatch for "), qPrintable(error));
    // A fetched restore bundle is named with what it is and what its record
    // says it must be.
    if (removal)
        QVERIFY2(error.contains("' as fetched from the server: it has MD5 sum ")
                     && error.contains(QString("where the updates file that update 9.0-003 was"
                                               " installed from gives ")
                                       + inst.server.findUpdate("9.0-003")->rchecksum.toUpper()),
                 qPrintable(error));
    QVERIFY(!QFileInfo::exists(inst.bundleDir + damaged));
    QVERIFY(!QFileInfo::exists(inst.restoreDir + damaged));
    // Updates before the damaged one stay applied; nothing after it runs,
    // and no removal runs before the restore bundles of all are checked.
    QVERIFY(inst.diffFrom(removal ? 3 : 1).isEmpty());
    QCOMPARE(inst.installed(), removal ? all.join(' ') : QString("9.0-001"));

    QCOMPARE(runOnce(false), QString());
    QVERIFY(inst.diffFrom(removal ? 1 : 3).isEmpty());
}

void TstRun::stopBetweenUpdates()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    UpdateSchedule s(inst);
    QVERIFY(s.list(inst.serverXml(false)));
    s.install(all);
    QVERIFY(s.fetch());
    CUpdateRun run = s.run();
    bool stop = false;
    run.setStopCheck([&] { return stop; });
    run.setInstallHook([&](CUpdateItem *) { stop = true; });
    QCOMPARE(run.installScheduled(), QString());
    QCOMPARE(run.report().installed, QStringList{"9.0-001"});
    QVERIFY(inst.diffFrom(1).isEmpty());
    QCOMPARE(pendingBundles(inst), "9.0-002.pck 9.0-003.pck");
}

void TstRun::failedInstallIsUndone_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("cause");
    for (bool server : {false, true}) {
        const char *regime = server ? "server restores" : "local restores";
        auto row = [&](const char *failure, const char *cause) {
            QTest::addRow("%s, %s", failure, regime) << server << QString(failure) << QString(cause);
        };
        row("folder in the way", "Cannot open file '");
        // Nothing changed when it fails: the undo has nothing to write.
        row("first block longer than announced", "cannot be unpacked");
        row("block longer than announced", "cannot be unpacked");
        row("block announcing more than the bundle holds", "cannot be unpacked");
        row("restores.xml not writable", "Cannot open file to write");
    }
}

// An update that fails after it has changed the tree is undone from the
// restore bundle made for it: the tree is as before it, it is not recorded,
// the updates before it stay, and nothing after it runs. The undo writes
// only the files that the update changed: every other file is the one that
// was there.
void TstRun::failedInstallIsUndone()
{
    QFETCH(bool, serverRestores);
    QFETCH(QString, failure);
    QFETCH(QString, cause);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(serverRestores);
    QVERIFY(installAll(inst, xml, {"9.0-001"}));

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.install({"9.0-002", "9.0-003"});
    QVERIFY(s.fetch());
    // 9.0-002 removes made[4] and rewrites made[1].
    QStringList rewritten{inst.made[4], inst.made[1]};
    if (failure == "folder in the way") {
        // 9.0-002 rewrites a file, then writes where this folder stands.
        QVERIFY(tt::writeFile(inst.clientRoot + "tesk-9/share/doc/u2.txt/keep", "mine"));
    } else if (failure.startsWith("block")) {
        // It removes a file, writes one, then meets a block that lies.
        const QString removed = inst.made[6];
        tt::Parts p;
        p.id = "9.0-002";
        p.remove = QStringList{removed};
        p.copy = QStringList{inst.made[7], "tesk-9/lib/second.dat"};
        const QByteArray first = "first file";
        QByteArray lie = qCompress(QByteArray(5000, 'z'), 9);
        const quint32 announced = failure.contains("longer") ? 100 : 0xFFFFFFF0u;
        lie.replace(0, 4, tt::be32(announced));
        serveBundle(s, "9.0-002", tt::header(p) + tt::block(first) + tt::be32(quint32(lie.size())) + lie,
                    first.size() + qint64(announced));
        rewritten = QStringList{removed, inst.made[7]};
    } else if (failure.startsWith("first block")) {
        // Its first file's block lies: the files it would replace stay.
        tt::Parts p;
        p.id = "9.0-002";
        p.copy = QStringList{inst.made[7], inst.made[5]};
        QByteArray lie = qCompress(QByteArray(5000, 'z'), 9);
        lie.replace(0, 4, tt::be32(100));
        const QByteArray second = "second file";
        serveBundle(s, "9.0-002", tt::header(p) + tt::be32(quint32(lie.size())) + lie + tt::block(second),
                    100 + second.size());
    } else {
        QVERIFY(QFile::remove(inst.restoreDir + "restores.xml"));
        QVERIFY(QDir().mkpath(inst.restoreDir + "restores.xml"));
    }
    const QMap<QString, QString> before = tt::snapshot(inst.clientRoot, {"tesk-9/restore"});
    const QMap<QString, quint64> inodesBefore = inodes(inst.clientRoot);

    CUpdateRun run = s.run();
    QStringList attempted;
    run.setInstallHook([&](CUpdateItem *item) { attempted << item->id; });
    QString undoLines;
    s.restores.setMessageSink([&](const QString &text, bool) { undoLines += text + "\n"; });
    const QString error = run.installScheduled();
    QVERIFY2(error.contains(cause), qPrintable(error));
    QVERIFY2(error.endsWith("Update 9.0-002 was undone."), qPrintable(error));
    // Files that the update never got to make are no failure of the undo.
    QVERIFY2(undoLines.contains("rolled back") && !undoLines.contains("cannot remove"),
             qPrintable(undoLines));
    QCOMPARE(run.report().failedId, "9.0-002");
    QVERIFY(run.report().installed.isEmpty());
    QCOMPARE(attempted, QStringList{"9.0-002"});
    const QString changed = changedSince(inst, before);
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
    const QMap<QString, quint64> inodesAfter = inodes(inst.clientRoot);
    for (auto it = inodesBefore.begin(); it != inodesBefore.end(); ++it)
        QVERIFY2(inodesAfter.value(it.key()) == it.value() || rewritten.contains(it.key()),
                 qPrintable(it.key() + " was written by the undo\n" + undoLines));
    QVERIFY(!pendingLeft(inst));
    if (failure != "restores.xml not writable") {
        QCOMPARE(inst.installed(), "9.0-001");
        QCOMPARE(inst.restoreBundles(), serverRestores ? QString() : QString("9.0-001.rst"));
    }
}

// When even the undo fails, the record of the change stays: the update
// counts as not installed, and the next attempt undoes it.
void TstRun::undoThatFailsIsRetried()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml, {"9.0-001"}));
    QVERIFY(tt::writeFile(inst.clientRoot + "tesk-9/share/doc/u2.txt/keep", "mine"));
    const QMap<QString, QString> before = tt::snapshot(inst.clientRoot, {"tesk-9/restore"});

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.install({"9.0-002"});
    QVERIFY(s.fetch());
    // The means to undo goes missing while the update is applied.
    const QString bundle = CRestoreDir(inst.restoreDir).changeBundle();
    s.offered.setMessageSink([&](const QString &text, bool) {
        if (text.contains("' written") && QFileInfo::exists(bundle))
            QFile::rename(bundle, bundle + ".away");
    });
    CUpdateRun run = s.run();
    const QString error = run.installScheduled();
    QVERIFY2(error.contains("Update 9.0-002 was not completed and cannot be rolled back: "),
             qPrintable(error));
    QVERIFY(error.endsWith("The updater tries again to undo it when it runs next."));
    QCOMPARE(inst.installed(), "9.0-001");
    CPendingChange pending(inst.restoreDir);
    CUpdateItem change;
    QString findError;
    QVERIFY(pending.recorded(change, findError));
    QCOMPARE(change.id, "9.0-002");

    QVERIFY(QFile::rename(bundle + ".away", bundle));
    QCOMPARE(pending.rollBack(s.restores, inst.clientRoot, false), QString());
    const QString changed = changedSince(inst, before);
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
    QVERIFY(!pendingLeft(inst));
    QCOMPARE(inst.installed(), "9.0-001");
}

// A run cut short after an update was recorded but before its record of
// the change was dropped: the next rolls the update back.
void TstRun::recordedButNotEndedIsRolledBack()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    QVERIFY(installAll(inst, inst.serverXml(false), {"9.0-001", "9.0-002"}));
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    QCOMPARE(restores.readUpdates(inst.restoreDir + "restores.xml", false), QString());
    QVERIFY(QFile::copy(inst.restoreDir + "9.0-002.rst", CRestoreDir(inst.restoreDir).changeBundle()));
    CPendingChange pending(inst.restoreDir);
    QCOMPARE(pending.record(*restores.findUpdate("9.0-002")), QString());

    QCOMPARE(pending.rollBack(restores, inst.clientRoot, false), QString());
    QVERIFY2(inst.diffFrom(1).isEmpty(), qPrintable(inst.diffFrom(1)));
    QCOMPARE(inst.installed(), "9.0-001");
    QCOMPARE(inst.restoreBundles(), "9.0-001.rst");
    QVERIFY(!pendingLeft(inst));
    // Nothing left to settle.
    QCOMPARE(pending.rollBack(restores, inst.clientRoot, false), QString());
    QVERIFY(inst.diffFrom(1).isEmpty());
}

void TstRun::removalFailureIsUndone_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<QString>("failure");
    for (bool server : {false, true}) {
        const char *regime = server ? "server restores" : "local restores";
        QTest::addRow("folder in the way, %s", regime) << server << "folder";
        QTest::addRow("restores.xml not writable, %s", regime) << server << "restores.xml";
    }
}

// A removal that fails after it has changed the tree is undone from the
// bundle of the tree made before it: the tree is as before, the update
// stays recorded with its restore bundle, and no change is left in
// progress. With the cause gone, the removal completes.
void TstRun::removalFailureIsUndone()
{
    QFETCH(bool, serverRestores);
    QFETCH(QString, failure);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(serverRestores);
    QVERIFY(installAll(inst, xml));
    // 9.0-003's restore bundle removes the file the update added, then
    // writes back the file it replaced: a folder there stops it half-way.
    const QString replaced = inst.clientRoot + inst.made[5];
    if (failure == "folder") {
        QVERIFY(QFile::remove(replaced));
        QVERIFY(tt::writeFile(replaced + "/keep", "mine"));
    }
    const QMap<QString, QString> before = tt::snapshot(inst.clientRoot, {"tesk-9/restore"});
    const QMap<QString, quint64> files = inodes(inst.clientRoot);
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-003"});
    QVERIFY(s.fetch());
    if (failure == "restores.xml") {
        QVERIFY(QFile::remove(inst.restoreDir + "restores.xml"));
        QVERIFY(QDir().mkpath(inst.restoreDir + "restores.xml"));
    }
    CUpdateRun run = s.run();
    QString lines;
    s.restores.setMessageSink([&](const QString &text, bool) { lines += text + "\n"; });
    const QString error = run.removeScheduled();
    QVERIFY2(error.contains(failure == "folder" ? "Cannot open file '" : "Cannot open file to write"),
             qPrintable(error));
    QVERIFY2(error.endsWith("The removal of update 9.0-003 was undone; it stays installed."),
             qPrintable(error));
    QVERIFY2(lines.contains("' removed\n"), qPrintable(lines));
    QCOMPARE(run.report().failedId, "9.0-003");
    QVERIFY(run.report().removed.isEmpty());
    QCOMPARE(changedSince(inst, before), QString());
    // Every file is the very file it was: what the removal deleted comes
    // back as itself, and what it did not change is left alone.
    QVERIFY(inodes(inst.clientRoot) == files);
    QVERIFY(!pendingLeft(inst));
    QVERIFY(!QFileInfo::exists(CRestoreDir(inst.restoreDir).changeUndo()));
    if (failure == "restores.xml") {
        QVERIFY(QDir().rmdir(inst.restoreDir + "restores.xml"));
        QVERIFY(writeFile(inst.restoreDir + "restores.xml", restores));
    }
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    // The restore bundle stays where the next attempt finds it: kept, or as
    // fetched.
    QVERIFY(QFileInfo::exists((serverRestores ? inst.bundleDir : inst.restoreDir) + "9.0-003.rst"));

    if (failure == "folder") {
        QVERIFY(QFile::remove(replaced + "/keep"));
        QVERIFY(QDir().rmdir(replaced));
    }
    UpdateSchedule next(inst);
    QVERIFY(next.list(xml));
    next.remove({"9.0-003"});
    QVERIFY(next.fetch());
    QCOMPARE(next.run().removeScheduled(), QString());
    QVERIFY2(inst.diffFrom(2).isEmpty(), qPrintable(inst.diffFrom(2)));
    QCOMPARE(inst.installed(), "9.0-001 9.0-002");
    QVERIFY(!pendingLeft(inst));
}

// What a removal keeps to undo it is not packed into data blocks: a file
// larger than one holds (here a sparse one that the user put where 9.0-003
// added u3.dat) is kept too, and comes back when the removal is undone.
void TstRun::fileLargerThanABlockIsKept()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml));
    const QString huge = inst.clientRoot + "tesk-9/lib/u3.dat";
    QVERIFY(QFile::remove(huge));
    QFile file(huge);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(maxBlockContents() + 1));
    file.close();
    // A folder where 9.0-003's restore bundle writes back a file stops the
    // removal after it has removed u3.dat.
    const QString replaced = inst.clientRoot + inst.made[5];
    QVERIFY(QFile::remove(replaced));
    QVERIFY(tt::writeFile(replaced + "/keep", "mine"));
    struct stat was = {};
    QCOMPARE(::stat(QFile::encodeName(huge).constData(), &was), 0);

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-003"});
    QVERIFY(s.fetch());
    const QString error = s.run().removeScheduled();
    QVERIFY2(error.endsWith("The removal of update 9.0-003 was undone; it stays installed."),
             qPrintable(error));
    struct stat now = {};
    QCOMPARE(::stat(QFile::encodeName(huge).constData(), &now), 0);
    QCOMPARE(now.st_ino, was.st_ino);
    QCOMPARE(qint64(now.st_size), maxBlockContents() + 1);
    QCOMPARE(inst.installed(), all.join(' '));
    QVERIFY(!pendingLeft(inst));
}

// A run cut short in a removal (killed after the change was recorded): the
// next completes it, or undoes it when it cannot be completed (its restore
// bundle has gone bad on the disk meanwhile).
void TstRun::removalCutShortIsSettled_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<bool>("keptAsBundle");
    QTest::newRow("completed") << false << false;
    QTest::newRow("undone") << true << false;
    // An earlier version of the updater kept a bundle of the tree.
    QTest::newRow("undone from a bundle of the tree") << true << true;
}

void TstRun::removalCutShortIsSettled()
{
    QFETCH(bool, damaged);
    QFETCH(bool, keptAsBundle);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    QVERIFY(installAll(inst, inst.serverXml(false)));
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    QCOMPARE(restores.readUpdates(inst.restoreDir + "restores.xml", false), QString());
    const QString bundle = inst.restoreDir + "9.0-003.rst";
    // As the removal leaves them: the tree saved, its restore bundle in
    // place, the change recorded, and a file removed.
    CBundleApplier applier(restores, false);
    QVERIFY(applier.openBundleAt(bundle, "9.0-003", QString(), inst.clientRoot, true).ok());
    const CRestoreDir dir(inst.restoreDir);
    if (keptAsBundle) {
        CUpdateDescription description;
        CWrittenBundle written;
        QCOMPARE(CRestoreBundleMaker(restores, false)
                     .makeAt(dir.changeUndo(), inst.clientRoot, applier.header(), description,
                             written),
                 QString());
    } else {
        QCOMPARE(CRemovalUndo(dir.changeUndo(), restores, false).keep(inst.clientRoot, applier.header()),
                 QString());
    }
    QByteArray bytes = readFile(bundle);
    if (damaged)
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    QVERIFY(writeFile(dir.changeBundle(), bytes));
    CPendingChange pending(inst.restoreDir);
    QCOMPARE(pending.record(*restores.findUpdate("9.0-003")), QString());
    QVERIFY(QFile::remove(inst.clientRoot + "tesk-9/lib/u3.dat"));

    QString lines;
    restores.setMessageSink([&](const QString &text, bool) { lines += text + "\n"; });
    QCOMPARE(pending.rollBack(restores, inst.clientRoot, false), QString());
    QVERIFY(!pendingLeft(inst));
    QVERIFY(!QFileInfo::exists(dir.changeUndo()));
    QCOMPARE(lines.contains("the removal of update 9.0-003 was undone"), damaged);
    const int n = damaged ? 3 : 2;
    QVERIFY2(inst.diffFrom(n).isEmpty(), qPrintable(inst.diffFrom(n)));
    QCOMPARE(inst.installed(), QStringList(all.mid(0, n)).join(' '));
    QCOMPARE(QFileInfo::exists(bundle), damaged);
}

// A kept restore bundle made on the spot that is not the one its record
// describes is refused before anything changes.
void TstRun::damagedKeptRestoreRefused_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a byte changed") << "byte";
    QTest::newRow("truncated") << "truncated";
    QTest::newRow("empty") << "empty";
}

void TstRun::damagedKeptRestoreRefused()
{
    QFETCH(QString, damage);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml));
    const QString kept = inst.restoreDir + "9.0-003.rst";
    const QByteArray good = readFile(kept);
    QByteArray bad = good;
    if (damage == "byte")
        bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x20);
    else if (damage == "truncated")
        bad.chop(bad.size() / 3);
    else
        bad.clear();
    QVERIFY(writeFile(kept, bad));
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-003"});
    QVERIFY(s.fetch());
    const QString error = s.run().removeScheduled();
    // No server's copy stands in for it: the message says what to do.
    QVERIFY2(error.startsWith("MD5 sum mismatch for restore package '" + kept
                              + "'; no update was removed and nothing was changed. Update 9.0-003"
                                " cannot be removed with that file"),
             qPrintable(error));
    QVERIFY2(error.contains("Put back a good copy of '" + kept + "'"), qPrintable(error));
    QVERIFY2(error.contains("remove everything in the directory '"
                            + QDir(inst.restoreDir).absolutePath()
                            + "' but the file 'update.lock', keeping the directory itself with its"
                              " mode and its group"),
             qPrintable(error));
    QVERIFY(inst.diffFrom(3).isEmpty());
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    QCOMPARE(readFile(kept), bad);
    QVERIFY(!pendingLeft(inst));

    QVERIFY(writeFile(kept, good));
    UpdateSchedule next(inst);
    QVERIFY(next.list(xml));
    next.remove({"9.0-003"});
    QVERIFY(next.fetch());
    QCOMPARE(next.run().removeScheduled(), QString());
    QVERIFY(inst.diffFrom(2).isEmpty());
}

// The removal opens the restore bundle by the name the restore directory
// gives it, whatever extension the series was told.
void TstRun::removalOpensTheNamedBundle()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml));
    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-003"});
    QVERIFY(s.fetch());
    s.restores.bundleExt = ".other";
    QCOMPARE(s.run().removeScheduled(), QString());
    QVERIFY(inst.diffFrom(2).isEmpty());
}

void TstRun::removalProgressLines_data()
{
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("checkLine");
    QTest::newRow("MD5 sum recorded") << true << " --- MD5 check passed";
    QTest::newRow("no MD5 sum recorded") << false << " --- MD5 check not performed";
}

// A removal prints the lines of the restore bundle it applies, as it checked
// it: the MD5 sum's, then the update's, then the header's, for each update.
void TstRun::removalProgressLines()
{
    QFETCH(bool, recorded);
    QFETCH(QString, checkLine);
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    const QString xml = inst.serverXml(false);
    QVERIFY(installAll(inst, xml));
    if (!recorded) {
        CUpdateData restores;
        restores.xmlName = "restores.xml";
        QCOMPARE(restores.readUpdates(inst.restoreDir + "restores.xml", false), QString());
        for (CUpdateItem *item : std::as_const(restores.items))
            item->checksum.clear();
        QCOMPARE(restores.writeUpdates(inst.restoreDir + "restores.xml"), QString());
    }
    UpdateSchedule s(inst);
    QVERIFY(s.list(xml));
    s.remove({"9.0-002", "9.0-003"});
    QVERIFY(s.fetch());
    QString lines;
    s.restores.setMessageSink([&](const QString &text, bool) { lines += text + "\n"; });
    QCOMPARE(s.run().removeScheduled(), QString());
    QVERIFY(inst.diffFrom(1).isEmpty());
    for (const QString id : {"9.0-003", "9.0-002"}) {
        const QString expected = checkLine + "\n --- removing update " + id
                                 + "\n --- update header read\n";
        QVERIFY2(lines.count(expected) == 1, qPrintable(lines));
    }
    QVERIFY2(lines.indexOf(" --- removing update 9.0-003") < lines.indexOf(" --- removing update 9.0-002"),
             qPrintable(lines));
    QVERIFY2(!lines.contains(recorded ? "MD5 check not performed" : "MD5 check passed"),
             qPrintable(lines));
}

// Updates installed with restore bundles made on the spot are set aside once
// the server ships restore bundles; when one of them cannot be removed,
// nothing is scheduled, and the kept bundles of the others, their only means
// of removal, stay.
void TstRun::setAsideKeepTheirBundles()
{
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    QVERIFY(installAll(inst, inst.serverXml(false)));
    // Recorded without the update's MD5 sum, the installed update cannot be
    // told to be the server's, whose restore bundle could stand in.
    QCOMPARE(tt::forgetInstalledChecksums(inst.restoreDir), QString());
    QVERIFY(QFile::remove(inst.restoreDir + "9.0-003.rst"));
    const QByteArray restores = readFile(inst.restoreDir + "restores.xml");

    UpdateSchedule s(inst);
    QVERIFY(s.list(inst.serverXml(true)));
    QCOMPARE(s.setAside.n_updates(), 3);
    s.install(all);
    QVERIFY(!s.fetch());
    QVERIFY2(s.error.startsWith("The restore package of update 9.0-003, '" + inst.restoreDir
                                + "9.0-003.rst', is missing, and the server has none for the"
                                  " update as installed"),
             qPrintable(s.error));
    CUpdateRun run = s.run();
    QCOMPARE(run.removeScheduled(), QString());
    QCOMPARE(run.dropKeptRestores(), QString());
    QCOMPARE(run.installScheduled(), QString());
    QCOMPARE(inst.restoreBundles(), "9.0-001.rst 9.0-002.rst");
    QCOMPARE(readFile(inst.restoreDir + "restores.xml"), restores);
    QVERIFY(inst.diffFrom(3).isEmpty());
}

void TstRun::undoPutsBackWhatTheRemovalExcluded_data()
{
    QTest::addColumn<bool>("nextRun");
    QTest::newRow("in the run") << false;
    QTest::newRow("by the next run, after a kill") << true;
}

// The server's restore bundle removes x.txt and, by an exclusion group,
// leaves it alone otherwise; it then meets a folder in its way. The undo
// puts x.txt back all the same, and leaves no exclusion behind.
void TstRun::undoPutsBackWhatTheRemovalExcluded()
{
    QTemporaryDir tmp;
    const QString base = QFileInfo(tmp.path()).canonicalFilePath();
    RunPlaces places{base + "/client/", base + "/client/tesk-9/restore/",
                     base + "/client/tesk-9/restore/tmp/", base + "/server/"};
    QVERIFY(tt::writeFile(places.clientRoot + "tesk-9/lib/x.txt", "x old\n"));
    QVERIFY(tt::writeFile(places.clientRoot + "tesk-9/lib/y.txt", "y old\n"));
    QVERIFY(QDir().mkpath(places.restoreDir));
    QVERIFY(QDir().mkpath(places.serverDir));
    QVERIFY(QDir().mkpath(base + "/scratch"));
    QVERIFY(tt::writeFile(base + "/src/x", "x new\n"));
    QVERIFY(tt::writeFile(base + "/src/y", "y new\n"));
    QVERIFY(tt::writeFile(base + "/src/y-old", "y old\n"));
    tt::BundleLists update;
    update.copyDst = QStringList{"tesk-9/lib/x.txt", "tesk-9/lib/y.txt"};
    update.copySrc = QStringList{base + "/src/x", base + "/src/y"};
    CUpdateData server;
    QCOMPARE(tt::makeBundle(server, places.serverDir, "9.0-001", update), QString());
    tt::BundleLists undo;
    undo.remove = QStringList{"tesk-9/lib/x.txt"};
    undo.backup = QStringList{"tesk-9/nothere", ":", "tesk-9/lib/x.txt", ":"};
    undo.copyDst = QStringList{"tesk-9/lib/y.txt"};
    undo.copySrc = QStringList{base + "/src/y-old"};
    CUpdateData restoreBundles;
    restoreBundles.bundleExt = ".rst";
    QCOMPARE(tt::makeBundle(restoreBundles, base + "/scratch", "9.0-001", undo), QString());
    QVERIFY(QFile::copy(base + "/scratch/9.0-001.rst", places.serverDir + "9.0-001.rst"));
    server.items[0]->rchecksum = restoreBundles.items[0]->checksum;
    server.items[0]->rsize = restoreBundles.items[0]->size;
    server.items[0]->rfullsize = restoreBundles.items[0]->fullsize;
    const QString xml = server.getXML();

    UpdateSchedule s(places);
    QVERIFY(s.list(xml));
    s.install({"9.0-001"});
    QVERIFY(s.fetch());
    QCOMPARE(s.run().installScheduled(), QString());
    const QString y = places.clientRoot + "tesk-9/lib/y.txt";
    QVERIFY(QFile::remove(y));
    QVERIFY(tt::writeFile(y + "/keep", "mine\n"));
    const QMap<QString, QString> before = tt::snapshot(places.clientRoot, {"tesk-9/restore"});

    UpdateSchedule removal(places);
    QVERIFY(removal.list(xml));
    removal.remove({"9.0-001"});
    QVERIFY(removal.fetch());
    QFETCH(bool, nextRun);
    if (!nextRun) {
        const QString error = removal.run().removeScheduled();
        QVERIFY2(error.endsWith("The removal of update 9.0-001 was undone; it stays installed."),
                 qPrintable(error));
    } else {
        // As a kill leaves it: the tree saved, the restore bundle in place
        // and the change recorded.
        const QString bundle = places.bundleDir + "9.0-001.rst";
        CBundleApplier applier(removal.restores, false);
        QVERIFY(applier.openBundleAt(bundle, "9.0-001", QString(), places.clientRoot, true).ok());
        const CRestoreDir dir(places.restoreDir);
        QCOMPARE(CRemovalUndo(dir.changeUndo(), removal.restores, false)
                     .keep(places.clientRoot, applier.header()),
                 QString());
        QVERIFY(QFile::copy(bundle, dir.changeBundle()));
        CUpdateItem *item = removal.restores.findUpdate("9.0-001");
        CUpdateItem restore;
        restore.Copy(item);
        restore.Inverse();
        CPendingChange pending(places.restoreDir);
        QCOMPARE(pending.record(restore), QString());
        QCOMPARE(pending.rollBack(removal.restores, places.clientRoot, false), QString());
        QVERIFY(removal.restores.excludedRel.isEmpty());
        QVERIFY(removal.restores.excludedAbs.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.changeRecord()));
    }
    QCOMPARE(tt::diff(before, tt::snapshot(places.clientRoot, {"tesk-9/restore"})), QString());
    QCOMPARE(readFile(places.clientRoot + "tesk-9/lib/x.txt"), QByteArray("x new\n"));
}

// A restore folder that a group shares, with the bundle folder on a file
// system of its own: the restore bundle of an update installed on hold, and
// a bundle kept by copy, are copied into the restore folder rather than
// renamed or linked there; whatever mode the file had and whatever the
// umask, the copy is the group's to read and write.
void TstRun::keptBundleCopiedIsShared()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to mount a file system for the bundle folder");
    UpdateInstallation inst;
    QVERIFY2(inst.build(), qPrintable(inst.error));
    SmallFs fs;
    if (!fs.start(inst.bundleDir, 4 * 1024 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    for (const QString &dir : {inst.restoreDir, inst.bundleDir})
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 02770), 0);
    const mode_t mask = ::umask(077);
    const auto restoreMask = qScopeGuard([mask] { ::umask(mask); });

    UpdateSchedule s(inst);
    QVERIFY(s.list(inst.serverXml(true, {"9.0-002"})));
    s.install(all);
    QVERIFY(s.fetch());
    // As root's run with umask 077 leaves its downloads.
    for (const QString &name : QDir(inst.bundleDir).entryList(QDir::Files))
        QCOMPARE(::chmod(QFile::encodeName(inst.bundleDir + name).constData(), 0600), 0);
    CUpdateRun run = s.run();
    QCOMPARE(run.removeScheduled(), QString());
    QCOMPARE(run.installScheduled(), QString());
    QCOMPARE(inst.restoreBundles(), "9.0-002.rst");
    QCOMPARE(tt::perms(inst.restoreDir + "9.0-002.rst") & 0x0060, 0x0060);

    const QString elsewhere = inst.bundleDir + "bundle";
    QVERIFY(writeFile(elsewhere, "restore bundle"));
    QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), 0600), 0);
    QVERIFY(linkOrCopy(elsewhere, inst.restoreDir + "copied.rst"));
    QCOMPARE(readFile(inst.restoreDir + "copied.rst"), QByteArray("restore bundle"));
    QCOMPARE(tt::perms(inst.restoreDir + "copied.rst") & 0x0060, 0x0060);
}

QTEST_GUILESS_MAIN(TstRun)
#include "tst_run.moc"
