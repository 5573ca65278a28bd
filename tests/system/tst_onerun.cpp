// One changing run at a time, as the administrators of a release that a
// group shares, the user of -download-only and any other account on the
// machine meet it: every account that may change the release takes the
// lock in turn, an account that may only read it can neither hold it nor
// keep the others out, -download-only without the rights goes on without
// it, and a refusal names the process that holds the lock.
#include "envskip.h"
#include "releaserig.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"
#include "update_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString demo = QStringLiteral(DEMO_SERIES_DIR);
const QString teskGroup = "teskers";
const QString memberA = "teskadm1";
const QString memberB = "teskadm2";
const QString outsider = "nobody";
using Result = ReleaseRig::Result;

bool run(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

QString lockOf(const QString &root)
{
    return root + "tesk-9/restore/update.lock";
}

} // namespace

class TstOneRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void groupMembersTakeTurns_data();
    void groupMembersTakeTurns();
    void outsiderCannotHoldIt();
    void downloadOnlyWithoutRights_data();
    void downloadOnlyWithoutRights();
    void downloadOnlyWhileHeld();
    void refusalNamesTheHolder();
    void lockNameTaken_data();
    void lockNameTaken();
    void stopRequestRacedBySwapper();
    void sharedModesTakeTurns_data();
    void sharedModesTakeTurns();
    void refusalNamesLockOwnerAndMode();
    void removalLeftHalfDone_data();
    void removalLeftHalfDone();
    void newFoldersShared_data();
    void newFoldersShared();
    void failedUpdateThatChangedNothing();

private:
    // Serves the first n updates of the demo series, those in onhold on
    // hold; n 0 serves the demo series as it is.
    void serveDemo(int n, const QStringList &onhold = {});
    // Checks that every entry of the restore folder lets the group that
    // shares the release read and write it, the lock nobody else.
    void checkSharedModes(const QString &root);
    void removeAccounts();
    // A copy of the demo installation that the group shares: its folders
    // group-writable and passing the group on to what is made in them.
    QString sharedRelease(const QString &name);
    Result runAs(const QString &account, const QString &root, const QStringList &args);
    // A rig of its own serving a series that the test builds: 9.0-001
    // brings the new folders share/tables (with a.dat and deep/b.dat) and
    // share/links (with a link to a.dat); 9.0-002 rewrites both files and
    // links b.dat instead. Its release is a small one that the group
    // shares, served 9.0-001 alone; serveTables(2) serves both.
    QString tablesRelease(ReleaseRig &own);
    void serveTables(ReleaseRig &own, int n);

    QScopedPointer<ReleaseRig> rig;
    CUpdateData tables;
};

void TstOneRun::initTestCase()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to make the accounts of a group that shares a release");
    if (!::getpwnam("nobody"))
        ENV_SKIP("needs the account nobody");
    rig.reset(new ReleaseRig);
    if (!rig->start()) {
        if (rig->error.startsWith("skip:"))
            ENV_SKIP(rig->error.mid(6));
        QFAIL(qPrintable(rig->error));
    }
    removeAccounts();
    QVERIFY(run("groupadd", {teskGroup}));
    for (const QString &account : {memberA, memberB})
        QVERIFY(run("useradd", {"--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                "/usr/sbin/nologin", "--gid", teskGroup, account}));
    // Administrators of a shared release let their group write what they make.
    rig->launcher = QStringList{"sh", "-c", "umask 002 && exec \"$@\"", "sh"};
    QVERIFY(QFile::setPermissions(rig->workDir(), QFile::Permissions::fromInt(0x7755)));
    for (const QString &account : {memberA, memberB, outsider}) {
        const QString home = rig->workDir() + "/home-" + account;
        QVERIFY(QDir().mkpath(home));
        QVERIFY(run("chown", {account, home}));
    }
}

void TstOneRun::cleanupTestCase()
{
    if (::geteuid() == 0)
        removeAccounts();
}

void TstOneRun::removeAccounts()
{
    for (const QString &account : {memberA, memberB}) {
        if (::getpwnam(account.toLocal8Bit().constData()))
            run("userdel", {account});
    }
    if (::getgrnam(teskGroup.toLocal8Bit().constData()))
        run("groupdel", {teskGroup});
}

// Shares the release at root with the group, as its administrators are told
// to: every folder group-writable and passing the group on.
static bool shareWithGroup(const QString &root)
{
    return run("chgrp", {"-R", teskGroup, root}) && run("chmod", {"-R", "g+w", root})
           && run("find", {root, "-type", "d", "-exec", "chmod", "g+s", "{}", "+"});
}

QString TstOneRun::sharedRelease(const QString &name)
{
    const QString root = rig->makeRelease(name, demo + "/client");
    if (root.isEmpty() || !shareWithGroup(root))
        return QString();
    return root;
}

QString TstOneRun::tablesRelease(ReleaseRig &own)
{
    if (!own.start(QString(), true)) {
        QTest::qFail(qPrintable(own.error), __FILE__, __LINE__);
        return QString();
    }
    // The members reach the release and have homes beside it.
    QFile::setPermissions(own.workDir(), QFile::Permissions::fromInt(0x7755));
    for (const QString &account : {memberA, memberB}) {
        const QString home = own.workDir() + "/home-" + account;
        if (!QDir().mkpath(home) || !run("chown", {account, home}))
            return QString();
    }
    const QString original = own.workDir() + "/original/";
    const QString sources = own.workDir() + "/sources/";
    if (!tt::writeFile(original + "tesk-9/share/doc/readme", "read me\n")
        || !QDir().mkpath(original + "tesk-9/restore"))
        return QString();
    tables.clear();
    for (int i = 1; i <= 2; ++i) {
        const QString v = QString::number(i);
        if (!tt::writeFile(sources + "a" + v, "a v" + v.toLatin1() + "\n")
            || !tt::writeFile(sources + "b" + v, "b v" + v.toLatin1() + "\n"))
            return QString();
        tt::BundleLists u;
        u.copyDst = QStringList{"tesk-9/share/tables/a.dat", "tesk-9/share/tables/deep/b.dat"};
        u.copySrc = QStringList{sources + "a" + v, sources + "b" + v};
        u.linkNames = QStringList{"tesk-9/share/links/current"};
        u.linkTargets = QStringList{i == 1 ? "../tables/a.dat" : "../tables/deep/b.dat"};
        const QString error = tt::makeBundle(tables, own.serverDir(), "9.0-00" + v, u);
        if (!error.isEmpty()) {
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return QString();
        }
    }
    serveTables(own, 1);
    const QString root = own.makeRelease("shared", original);
    return !root.isEmpty() && shareWithGroup(root) ? root : QString();
}

void TstOneRun::serveTables(ReleaseRig &own, int n)
{
    CUpdateData served;
    served.Copy(&tables);
    while (served.n_updates() > n)
        delete served.items.takeLast();
    QCOMPARE(served.writeUpdates(own.serverDir() + "updates.xml"), QString());
}

Result TstOneRun::runAs(const QString &account, const QString &root, const QStringList &args)
{
    return rig->run(root, args, 60000, account);
}

void TstOneRun::groupMembersTakeTurns_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("oldLock"); // a lock file left readable by all, by the first
    QTest::newRow("A then B, after an earlier version") << memberA << memberB << true;
    QTest::newRow("B then A") << memberB << memberA << false;
}

// Each member's run installs after the other's: the first the three updates
// offered, the second, with -expert, the one on hold.
void TstOneRun::groupMembersTakeTurns()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, oldLock);
    const QString root = sharedRelease(QString("shared-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(!root.isEmpty());
    if (oldLock) {
        QVERIFY(writeFile(lockOf(root), "4242\n"));
        QVERIFY(run("chown", {first + ":" + teskGroup, lockOf(root)}));
        QVERIFY(run("chmod", {"0644", lockOf(root)}));
    }

    const Result one = runAs(first, root, {"-auto"});
    QVERIFY2(one.status == 0, one.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
    const FileIds lock = idsOf(lockOf(root));
    QCOMPARE(lock.mode, 0660);
    QCOMPARE(lock.owner, first);
    QCOMPARE(lock.group, teskGroup);

    const Result two = runAs(second, root, {"-auto", "-expert"});
    QVERIFY2(two.status == 0, two.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003 9.0-004"));
}

// An account outside the group can reach the release but cannot lock it,
// so it cannot keep the administrators out; root's run goes ahead.
void TstOneRun::outsiderCannotHoldIt()
{
    const QString root = sharedRelease("outsider");
    QVERIFY(!root.isEmpty());
    const Result first = runAs(memberA, root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());

    QProcess holder;
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start("runuser", {"-u", outsider, "--", "flock", "--exclusive", lockOf(root), "sleep", "60"});
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY2(holder.exitCode() != 0, "the outsider holds the lock");
    QVERIFY2(holder.readAll().contains("Permission denied"), "not refused for want of rights");
    QCOMPARE(CUpdateLock::holderOf(lockOf(root)), 0);

    const Result admin = rig->run(root, {"-auto", "-expert"});
    QVERIFY2(admin.status == 0, admin.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003 9.0-004"));
}

void TstOneRun::downloadOnlyWithoutRights_data()
{
    QTest::addColumn<bool>("updatedByRoot"); // which also leaves root's lock file
    QTest::addColumn<QString>("offered");
    QTest::newRow("no lock file yet") << false << "9.0-001 9.0-002 9.0-003 9.0-004";
    QTest::newRow("lock file left by root") << true << "9.0-004";
}

// The download for a separate applier runs where its user cannot write the
// release: its bundle folder is its own, as a wrapper would arrange. The
// list appears and the bundles download; the installation is not touched.
void TstOneRun::downloadOnlyWithoutRights()
{
    QFETCH(bool, updatedByRoot);
    QFETCH(QString, offered);
    const QString root = rig->makeRelease(QString("download-%1").arg(updatedByRoot), demo + "/client");
    QVERIFY(!root.isEmpty());
    if (updatedByRoot) {
        const Result r = rig->run(root, {"-auto"});
        QVERIFY2(r.status == 0, r.out.right(3000).constData());
        QVERIFY(QFileInfo::exists(lockOf(root)));
    }
    const QString bundles = root + "tesk-9/restore/tmp/";
    QVERIFY(QDir().mkpath(bundles));
    QVERIFY(run("chown", {outsider, bundles}));
    // What a killed wizard's hand-over left, and another run's stop request.
    QVERIFY(writeFile(bundles + "U_DONE", "4\n") && writeFile(bundles + "restores.xml", "<old/>"));
    QVERIFY(QDir().mkpath(bundles + "U_TERM"));
    const QMap<QString, QString> before = ReleaseRig::files(root);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");

    const Result r = runAs(outsider, root, {"-auto", "-expert", "-download-only"});
    QVERIFY2(!r.out.contains("Cannot open the lock file"), r.out.constData());
    const QStringList ids = offered.split(' ');
    QVERIFY2(r.out.contains(QString("%1 new update(s) detected").arg(ids.size()).toLatin1()),
             r.out.constData());
    for (const QString &id : ids)
        QVERIFY2(QFileInfo(bundles + id + ".pck").size() > 0, qPrintable(id));
    // Applying them is the separate applier's: nothing is tried, and
    // nothing of the release changes.
    QVERIFY2(r.out.contains("Downloaded, not installed: this run may not change this TESK setup."),
             r.out.constData());
    QVERIFY2(!r.out.contains("Installing"), r.out.constData());
    QCOMPARE(r.status, int(ids.size()));
    QVERIFY(ReleaseRig::files(root) == before);
    QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);
    // Nothing is left that an applier could start on; the stop request is
    // the hand-over's to clear.
    QVERIFY(!QFileInfo::exists(bundles + "U_DONE"));
    QVERIFY(!QFileInfo::exists(bundles + "restores.xml"));
    QVERIFY(QFileInfo(bundles + "U_TERM").isDir());
}

// Root's run holds the installation, and has handed over (its start signal
// and its stop request in the bundle folder). The download for a separate
// applier, run by an account that may not open root's lock file, is refused
// as any run is: nothing fetched, nothing changed, none of root's signals
// touched.
void TstOneRun::downloadOnlyWhileHeld()
{
    const QString root = rig->makeRelease("download-held", demo + "/client");
    QVERIFY(!root.isEmpty());
    const Result first = rig->run(root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());
    // Root's, and not the outsider's to open.
    QCOMPARE(idsOf(lockOf(root)).owner, QString("root"));
    QCOMPARE(idsOf(lockOf(root)).mode & 0006, 0);
    const QString bundles = root + "tesk-9/restore/tmp/";
    QVERIFY(QDir().mkpath(bundles + "U_TERM"));
    QVERIFY(run("chown", {outsider, bundles}));
    QVERIFY(writeFile(bundles + "U_DONE", "4\n") && writeFile(bundles + "restores.xml", "<series/>"));
    const QMap<QString, QString> before = tt::snapshot(root);

    QProcess holder;
    QVERIFY(holdWithFlock(holder, lockOf(root)));
    const Result r = runAs(outsider, root, {"-auto", "-expert", "-download-only"});
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QCOMPARE(r.status, 255);
    // The account may not see root's process: the message names none.
    QVERIFY2(r.out.contains("Another update of this TESK setup is in progress.\n"), r.out.constData());
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());
}

// After a run that ended, another process holds the lock (a shell through
// the system's flock): the refusal names that one, not the ended run.
void TstOneRun::refusalNamesTheHolder()
{
    const QString root = rig->makeRelease("holder", demo + "/client");
    QVERIFY(!root.isEmpty());
    QProcess ended;
    rig->start(ended, root, {"-auto"});
    QVERIFY(ended.waitForFinished(60000));
    QCOMPARE(ended.exitCode(), 0);

    QProcess shell;
    QVERIFY(holdWithFlock(shell, lockOf(root)));
    const Result refused = rig->run(root, {"-auto", "-expert"});
    QCOMPARE(refused.status, 255);
    QVERIFY2(refused.out.contains("Another update of this TESK setup is in progress (process "
                                  + QByteArray::number(shell.processId()) + ")."),
             refused.out.constData());
    QVERIFY(!refused.out.contains("(process " + QByteArray::number(ended.processId()) + ")"));

    shell.kill();
    QVERIFY(shell.waitForFinished());
    const Result later = rig->run(root, {"-auto", "-expert"});
    QVERIFY2(later.status == 0, later.out.right(3000).constData());
}

void TstOneRun::lockNameTaken_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("named pipe") << "pipe" << 255 << "'%1' is a named pipe, where a plain file belongs";
    QTest::newRow("second name of root's file")
        << "hard link" << 255 << "'%1' has another name (a hard link), where a file of its own belongs";
    QTest::newRow("member's file readable by all") << "member's" << 0 << "";
}

// What a member may leave at the lock's name, met by root's cron run: a
// named pipe would block every run, a second name of a root-owned,
// group-writable file outside the release would have root empty it and
// change its mode; both are refused by name and left as they are. A file
// that an earlier version left readable by all gets the lock's mode from
// root's run, so that an account that can only read it can no longer hold
// the lock.
void TstOneRun::lockNameTaken()
{
    QFETCH(QString, stand);
    QFETCH(int, status);
    QFETCH(QString, said);
    const QString root = sharedRelease(QString("taken-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(!root.isEmpty());
    const QString lock = lockOf(root);
    const QString elsewhere = root + "root-file";
    if (stand == "pipe") {
        QVERIFY(run("runuser", {"-u", memberA, "--", "mkfifo", lock}));
    } else if (stand == "hard link") {
        QVERIFY(writeFile(elsewhere, "root's data\n"));
        QVERIFY(run("chgrp", {teskGroup, elsewhere}) && run("chmod", {"0664", elsewhere}));
        QVERIFY(run("runuser", {"-u", memberA, "--", "ln", elsewhere, lock}));
    } else {
        QVERIFY(run("runuser", {"-u", memberA, "--", "sh", "-c", "umask 022 && echo 4242 > \"$1\"", "sh", lock}));
    }
    const FileIds left = idsOf(lock);

    const Result r = rig->run(root, {"-auto"}, 30000);
    QVERIFY2(r.status == status, r.out.right(3000).constData());
    if (status != 0) {
        // The console breaks long lines.
        QVERIFY2(QString::fromLocal8Bit(r.out).simplified().contains(said.arg(lock)), r.out.constData());
        QCOMPARE(ReleaseRig::installed(root), QString());
        const FileIds after = idsOf(lock);
        QCOMPARE(after.mode, left.mode);
        QCOMPARE(after.owner, left.owner);
        if (stand == "hard link") {
            QCOMPARE(readFile(elsewhere), QByteArray("root's data\n"));
            QCOMPARE(idsOf(elsewhere).mode, 0664);
        }
        return;
    }
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
    const FileIds lockIds = idsOf(lock);
    QCOMPARE(lockIds.mode, 0660);
    QCOMPARE(lockIds.owner, memberA);
    QProcess holder;
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start("runuser", {"-u", outsider, "--", "flock", "--nonblock", lock, "true"});
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY2(holder.exitCode() != 0, "the outsider holds the lock");
    QVERIFY2(holder.readAll().contains("Permission denied"), "not refused for want of rights");
    const Result second = runAs(memberB, root, {"-auto", "-expert"});
    QVERIFY2(second.status == 0, second.out.right(3000).constData());
}

// The account that owns the bundle folder swaps its stop request, a folder
// of its own, with a link to a folder that only root may touch, over and
// over, while root's runs clear the signal entries: whatever a run meets
// at the name is removed as an entry, and nothing that the link leads to.
void TstOneRun::stopRequestRacedBySwapper()
{
    const QString root = rig->makeRelease("swapped", demo + "/client");
    QVERIFY(!root.isEmpty());
    const QString bundles = root + "tesk-9/restore/tmp/";
    QVERIFY(QDir().mkpath(bundles));
    QVERIFY(run("chown", {outsider, bundles}));
    const QString secret = rig->workDir() + "/root-only";
    QVERIFY(QDir().mkpath(secret));
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(secret + QString("/f%1").arg(i), "root's"));
    const QMap<QString, QString> secretBefore = tt::snapshot(secret);
    const QByteArray stop = QFile::encodeName(bundles + "U_TERM");
    const QByteArray other = QFile::encodeName(bundles + "other");

    for (int round = 0; round < 5; ++round) {
        QVERIFY(run("runuser", {"-u", outsider, "--", "sh", "-c",
                                "cd \"$1\" && rm -rf U_TERM other && mkdir -p U_TERM/sub && touch U_TERM/a "
                                "U_TERM/sub/b && ln -s \"$2\" other",
                                "sh", bundles, secret}));
        QVERIFY(QFileInfo(bundles + "U_TERM").isDir());
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done.load())
                ::renameat2(AT_FDCWD, stop.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE);
        });
        const Result r = rig->run(root, {"-auto"});
        done = true;
        swapper.join();
        QVERIFY2(r.status == 0, r.out.right(3000).constData());
        QCOMPARE(tt::diff(secretBefore, tt::snapshot(secret)), QString());
    }
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
}

void TstOneRun::serveDemo(int n, const QStringList &onhold)
{
    const QString served = rig->serverDir() + "updates.xml";
    CUpdateData updates;
    QCOMPARE(updates.readUpdates(demo + "/series/updates.xml", false), QString());
    if (n > 0) {
        while (updates.items.size() > n)
            delete updates.items.takeLast();
        for (CUpdateItem *item : updates.items)
            item->onhold = onhold.contains(item->id);
    }
    QCOMPARE(updates.writeUpdates(served), QString());
}

void TstOneRun::checkSharedModes(const QString &root)
{
    const QString restore = root + "tesk-9/restore";
    QDirIterator it(restore, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList seen;
    while (it.hasNext()) {
        const QString path = it.next();
        const FileIds ids = idsOf(path);
        const bool folder = it.fileInfo().isDir();
        seen << it.fileName();
        QVERIFY2((ids.mode & (folder ? 0070 : 0060)) == (folder ? 0070 : 0060),
                 qPrintable(QString("%1 %2 %3").arg(path).arg(ids.mode, 0, 8).arg(ids.owner)));
        QCOMPARE(ids.group, teskGroup);
        // The read that the umask gives; a restore bundle, which holds
        // copies of files that may be private, is never others' to read.
        if (!folder && it.fileName() != "update.lock" && !it.fileName().endsWith(".rst"))
            QVERIFY2(ids.mode & 0004, qPrintable(path));
        if (it.fileName() == "update.lock" || it.fileName().endsWith(".rst"))
            QCOMPARE(ids.mode & 0007, 0);
    }
    for (const QString &name : {"update.lock", "restores.xml", "update.log"})
        QVERIFY2(seen.contains(name), qPrintable(seen.join(' ')));
    QCOMPARE(idsOf(restore + "/update.lock").mode, 0660);
}

void TstOneRun::sharedModesTakeTurns_data()
{
    // Each step: the account (root with umask 022), how many updates the
    // server offers, those on hold, and what is installed afterwards.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("member, root with umask 022, other member")
        << QStringList{memberA + " 1 - 9.0-001", "root 2 - 9.0-001 9.0-002",
                       memberB + " 4 9.0-004 9.0-001 9.0-002 9.0-003 9.0-004"};
    // The release's restore folder is empty.
    QTest::newRow("root on a fresh release, then a member")
        << QStringList{"root 2 9.0-002 9.0-001 9.0-002", memberA + " 3 - 9.0-001 9.0-002 9.0-003"};
}

// Whoever ran before, root's cron run with its umask 022 included, the next
// administrator of a release that a group shares installs: every file or
// folder a run makes in the restore folder (the lock, "restores.xml",
// "update.log", "tmp", kept restore bundles) lets the group write it, and the
// lock stays closed to everyone else. Where the server offers an update on
// hold, -expert installs it and keeps its restore bundle.
void TstOneRun::sharedModesTakeTurns()
{
    QFETCH(QStringList, steps);
    const auto restoreSeries = qScopeGuard([this] { serveDemo(0); });
    const QStringList launcher = rig->launcher;
    const auto restoreLauncher = qScopeGuard([&] { rig->launcher = launcher; });
    const QString root = sharedRelease(QString("modes-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(!root.isEmpty());

    for (const QString &step : steps) {
        const QStringList words = step.split(' ');
        const QString account = words.at(0);
        const QStringList onhold = words.at(2) == "-" ? QStringList() : QStringList{words.at(2)};
        serveDemo(words.at(1).toInt(), onhold);
        rig->launcher = account == "root" ? QStringList{"sh", "-c", "umask 022 && exec \"$@\"", "sh"} : launcher;
        const QStringList args = onhold.isEmpty() ? QStringList{"-auto"} : QStringList{"-auto", "-expert"};
        const Result r = runAs(account == "root" ? QString() : account, root, args);
        QVERIFY2(r.status == 0, qPrintable(step + "\n" + QString::fromLocal8Bit(r.out.right(3000))));
        QCOMPARE(ReleaseRig::installed(root), QStringList(words.mid(3)).join(' '));
        checkSharedModes(root);
        if (QTest::currentTestFailed())
            return;
        for (const QString &id : onhold)
            QVERIFY(QFileInfo(root + "tesk-9/restore/" + id + ".rst").isFile());
    }
}

// A lock that root's run of an earlier version left readable and writable
// by root alone keeps a member out: the refusal names the file, its owner
// and its mode, and nothing changes. Root's next run, with umask 022, gives
// the group its write, and the member installs.
void TstOneRun::refusalNamesLockOwnerAndMode()
{
    const QStringList launcher = rig->launcher;
    const auto restoreLauncher = qScopeGuard([&] { rig->launcher = launcher; });
    rig->launcher = QStringList{"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
    const QString root = sharedRelease("lock-refusal");
    QVERIFY(!root.isEmpty());
    const Result first = rig->run(root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());
    QVERIFY(run("chmod", {"0600", lockOf(root)}));
    const QMap<QString, QString> before = tt::snapshot(root);

    rig->launcher = launcher;
    const Result refused = runAs(memberA, root, {"-auto", "-expert"});
    QCOMPARE(refused.status, 255);
    const QString out = QString::fromLocal8Bit(refused.out).simplified();
    QVERIFY2(out.contains("Update cannot initialise restore directory in your TESK setup"), qPrintable(out));
    QVERIFY2(out.contains("Cannot open the lock file '" + lockOf(root)
                          + "' (owner root, mode 0600): Permission denied"),
             qPrintable(out));
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());

    rig->launcher = QStringList{"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
    const Result mended = rig->run(root, {"-auto"});
    QVERIFY2(mended.status == 0, mended.out.right(3000).constData());
    QCOMPARE(idsOf(lockOf(root)).mode, 0660);
    rig->launcher = launcher;
    const Result member = runAs(memberA, root, {"-auto", "-expert"});
    QVERIFY2(member.status == 0, member.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003 9.0-004"));
}

void TstOneRun::removalLeftHalfDone_data()
{
    // Whose run was killed removing the update, whose run comes next, and
    // who owns the files of the release's tree (the group's administrators
    // installed them, or an account outside the group).
    QTest::addColumn<QString>("leftBy");
    QTest::addColumn<QString>("nextBy");
    QTest::addColumn<QString>("treeOwner");
    QTest::newRow("left by root, undone by a member") << "root" << memberB << QString();
    QTest::newRow("left by a member, undone by another") << memberA << memberB << QString();
    QTest::newRow("tree an outsider's, left by root, undone by a member")
        << "root" << memberB << outsider;
    QTest::newRow("tree an outsider's, left by a member, undone by root")
        << memberA << "root" << outsider;
}

// Root's cron run (umask 022) or a member's was killed removing the update
// it had installed on hold, and the kept restore bundle has gone bad since:
// the next administrator's run undoes the removal from what the killed run
// kept, whoever owns the files kept, and goes on. A file that root's run
// puts back keeps its owner and group.
void TstOneRun::removalLeftHalfDone()
{
    QFETCH(QString, leftBy);
    QFETCH(QString, nextBy);
    QFETCH(QString, treeOwner);
    const QStringList launcher = rig->launcher;
    const auto restoreLauncher = qScopeGuard([&] { rig->launcher = launcher; });
    const QStringList rootsUmask{"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
    rig->launcher = rootsUmask;
    const QString root = sharedRelease(QString("half-done-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(!root.isEmpty());
    const Result first = rig->run(root, {"-auto", "-expert"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003 9.0-004"));
    if (!treeOwner.isEmpty()) {
        QVERIFY(run("find", {root + "tesk-9", "-path", root + "tesk-9/restore", "-prune", "-o", "-type", "f",
                             "-exec", "chown", treeOwner, "{}", "+"}));
    }
    const QMap<QString, QString> tree = tt::snapshot(root, {"tesk-9/restore"});

    // Each with the umask the runs of its account have.
    QStringList leaver = (leftBy == "root" ? rootsUmask : launcher)
                         + QStringList{QStringLiteral(REMOVAL_LEAVER), root, "9.0-004"};
    if (leftBy != "root")
        leaver = QStringList{"runuser", "-u", leftBy, "--"} + leaver;
    QProcess leaving;
    leaving.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = leaver.takeFirst();
    leaving.start(program, leaver);
    QVERIFY(leaving.waitForFinished(30000));
    QVERIFY2(leaving.exitCode() == 0, leaving.readAll().constData());
    const QString undo = root + "tesk-9/restore/pending.undo";
    QCOMPARE(idsOf(undo).owner, leftBy);
    // As far as the removal had got: the first file it replaces is gone.
    auto inodeOf = [](const QString &path) {
        struct stat file = {};
        return ::lstat(QFile::encodeName(path).constData(), &file) == 0 ? file.st_ino : ino_t(0);
    };
    const ino_t kept = inodeOf(undo + "/0");
    QVERIFY(kept != 0);
    QString replaced;
    QDirIterator files(root + "tesk-9", QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext() && replaced.isEmpty()) {
        const QString path = files.next();
        if (!path.contains("/restore/") && inodeOf(path) == kept)
            replaced = path;
    }
    QVERIFY2(!replaced.isEmpty(), "the kept file is not a second name of a file of the release");
    const FileIds replacedIds = idsOf(replaced);
    if (!treeOwner.isEmpty())
        QCOMPARE(replacedIds.owner, treeOwner);
    QVERIFY(QFile::remove(replaced));

    rig->launcher = nextBy == "root" ? rootsUmask : launcher;
    const Result next = runAs(nextBy == "root" ? QString() : nextBy, root, {"-auto", "-expert"});
    const QString out = QString::fromLocal8Bit(next.out).simplified();
    QVERIFY2(next.status == 0, qPrintable(QString::number(next.status) + " " + out));
    QVERIFY2(out.contains("the removal of update 9.0-004 was undone"), qPrintable(out));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003 9.0-004"));
    QCOMPARE(tt::diff(tree, tt::snapshot(root, {"tesk-9/restore"})), QString());
    QVERIFY(QDir(root + "tesk-9/restore").entryList({"pending.*"}, QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty());
    if (nextBy == "root") {
        const FileIds back = idsOf(replaced);
        QCOMPARE(back.owner, replacedIds.owner);
        QCOMPARE(back.group, replacedIds.group);
    }
}

void TstOneRun::newFoldersShared_data()
{
    QTest::addColumn<QString>("mask");
    QTest::newRow("root's cron run, umask 022") << "022";
    QTest::newRow("root's run, umask 077") << "077";
}

// Root's run installs an update that brings new folders into a release the
// group shares: whatever root's umask, each lets the group write it and
// passes the group on, as the folder it was made in does, so that a
// member's run installs the next update, which rewrites the files there
// and relinks the link.
void TstOneRun::newFoldersShared()
{
    QFETCH(QString, mask);
    ReleaseRig own;
    const QString root = tablesRelease(own);
    QVERIFY(!root.isEmpty());
    own.launcher = QStringList{"sh", "-c", "umask " + mask + " && exec \"$@\"", "sh"};
    const Result first = own.run(root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001"));
    const QString share = root + "tesk-9/share/";
    for (const QString &folder : {"tables", "tables/deep", "links"}) {
        const FileIds ids = idsOf(share + folder);
        QVERIFY2((ids.mode & 02070) == 02070, qPrintable(folder + " " + QString::number(ids.mode, 8)));
        QCOMPARE(ids.owner, QString("root"));
        QCOMPARE(ids.group, teskGroup);
        // Others get what root's umask gives them.
        QCOMPARE(ids.mode & 0007, mask == "077" ? 0 : 05);
    }

    serveTables(own, 2);
    own.launcher = rig->launcher;
    const Result member = own.run(root, {"-auto"}, 60000, memberA);
    QVERIFY2(member.status == 0, member.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002"));
    QCOMPARE(readFile(share + "tables/a.dat"), QByteArray("a v2\n"));
    QCOMPARE(readFile(share + "tables/deep/b.dat"), QByteArray("b v2\n"));
    char target[256] = {};
    QVERIFY(::readlink(QFile::encodeName(share + "links/current").constData(), target, sizeof target - 1) > 0);
    QCOMPARE(QByteArray(target), QByteArray("../tables/deep/b.dat"));
}

// A folder that root's run of an earlier version left without the group's
// write: a member's update that would rewrite the file in it fails before
// it has changed anything, and is undone without writing anything; nothing
// is left pending, so the next run tries again (never 255), and once the
// folder is mended the member installs.
void TstOneRun::failedUpdateThatChangedNothing()
{
    ReleaseRig own;
    const QString root = tablesRelease(own);
    QVERIFY(!root.isEmpty());
    own.launcher = QStringList{"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
    const Result first = own.run(root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.right(3000).constData());
    const QString folder = root + "tesk-9/share/tables";
    QVERIFY(run("chmod", {"g-w", folder}));
    serveTables(own, 2);
    const QMap<QString, QString> tree = tt::snapshot(root, {"tesk-9/restore"});
    const QString restore = root + "tesk-9/restore";

    own.launcher = rig->launcher;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Result failed = own.run(root, {"-auto"}, 60000, memberA);
        const QString out = QString::fromLocal8Bit(failed.out).simplified();
        QVERIFY2(failed.status == 1, qPrintable(QString::number(failed.status) + " " + out));
        QVERIFY2(out.contains("Cannot open file '" + folder + "/a.dat' for writing: Permission denied."
                              " Update 9.0-002 was undone."),
                 qPrintable(out));
        QVERIFY2(!out.contains("cannot be rolled back"), qPrintable(out));
        QCOMPARE(ReleaseRig::installed(root), QString("9.0-001"));
        QCOMPARE(tt::diff(tree, tt::snapshot(root, {"tesk-9/restore"})), QString());
        QVERIFY(QDir(restore).entryList({"pending.*"}, QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty());
    }

    QVERIFY(run("chmod", {"g+w", folder}));
    const Result member = own.run(root, {"-auto"}, 60000, memberB);
    QVERIFY2(member.status == 0, member.out.right(3000).constData());
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002"));
    QCOMPARE(readFile(folder + "/a.dat"), QByteArray("a v2\n"));
}

QTEST_GUILESS_MAIN(TstOneRun)
#include "tst_onerun.moc"
