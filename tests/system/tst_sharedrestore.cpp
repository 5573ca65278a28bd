// The restore folder of a release that a group shares, as its
// administrators and root's cron job take turns: whatever umask a run has
// and whatever mode the file it replaces had, what it leaves there is the
// next member's to read and write, a bundle it may not read is fetched
// again, and a download killed half-way does not stay.
#include "envskip.h"
#include "smallseries.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "update_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString teskGroup = "teskmods";
const QString memberA = "teskmod1";
const QString memberB = "teskmod2";

bool run(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

QStringList withUmask(int mask)
{
    return QStringList{"sh", "-c", QString("umask %1 && exec \"$@\"").arg(mask, 3, 8, QChar('0')), "sh"};
}

// The tree as its files read: the modes of a shared release are the
// group's, those of the expected tree its maker's.
QMap<QString, QString> contents(const QMap<QString, QString> &files)
{
    QMap<QString, QString> out;
    for (auto it = files.begin(); it != files.end(); ++it)
        out[it.key()] = it.value().startsWith("f ") ? "f " + it.value().section(' ', 2) : it.value();
    return out;
}

QString describe(const ReleaseRig::Result &r)
{
    return QString::number(r.status) + "\n" + QString::fromLocal8Bit(r.out.right(3000));
}

} // namespace

class TstSharedRestore : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void privateUmaskRunThenMember();
    void restoresLeftByRootThenMember_data();
    void restoresLeftByRootThenMember();
    void killedDownloadRemoved_data();
    void killedDownloadRemoved();

private:
    void removeAccounts();
    // A copy of the original release that the group shares: its folders
    // group-writable and passing the group on to what is made in them.
    QString sharedRelease(const QString &name);
    // Checks that every file and folder in the restore folder is the
    // group's to read and write.
    void checkShared(const QString &root);
    ReleaseRig::Result runAs(const QString &account, int mask, const QString &root,
                             const QStringList &args = {"-auto"});
};

void TstSharedRestore::initTestCase()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to make the accounts of a group that shares a release");
    removeAccounts();
    QVERIFY(run("groupadd", {teskGroup}));
    for (const QString &account : {memberA, memberB})
        QVERIFY(run("useradd", {"--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                "/usr/sbin/nologin", "--gid", teskGroup, account}));
    probe();
}

void TstSharedRestore::cleanupTestCase()
{
    if (::geteuid() == 0)
        removeAccounts();
}

void TstSharedRestore::removeAccounts()
{
    for (const QString &account : {memberA, memberB}) {
        if (::getpwnam(account.toLocal8Bit().constData()))
            run("userdel", {account});
    }
    if (::getgrnam(teskGroup.toLocal8Bit().constData()))
        run("groupdel", {teskGroup});
}

void TstSharedRestore::init()
{
    startRig();
    QVERIFY(QFile::setPermissions(rig->workDir(), QFile::Permissions::fromInt(0x7755)));
    for (const QString &account : {memberA, memberB}) {
        const QString home = rig->workDir() + "/home-" + account;
        QVERIFY(QDir().mkpath(home));
        QVERIFY(run("chown", {account, home}));
    }
}

QString TstSharedRestore::sharedRelease(const QString &name)
{
    const QString root = rig->makeRelease(name, original);
    if (root.isEmpty() || !run("chgrp", {"-R", teskGroup, root}) || !run("chmod", {"-R", "g+w", root})
        || !run("find", {root, "-type", "d", "-exec", "chmod", "g+s", "{}", "+"}))
        return QString();
    return root;
}

void TstSharedRestore::checkShared(const QString &root)
{
    const QString restore = root + "tesk-9/restore";
    const QStringList entries = QDir(restore).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                        | QDir::NoDotAndDotDot);
    QVERIFY(entries.contains("restores.xml"));
    for (const QString &name : entries) {
        const QString path = restore + "/" + name;
        const FileIds ids = idsOf(path);
        QVERIFY2((ids.mode & 0060) == 0060 && ids.group == teskGroup,
                 qPrintable(QString("%1 %2 %3:%4").arg(path).arg(ids.mode, 0, 8).arg(ids.owner, ids.group)));
    }
}

ReleaseRig::Result TstSharedRestore::runAs(const QString &account, int mask, const QString &root,
                                           const QStringList &args)
{
    rig->launcher = withUmask(mask);
    return rig->run(root, args, 60000, account == "root" ? QString() : account);
}

// A member installs three updates with restore bundles made on the spot.
// The server then ships its restore bundles, but the third update's bundle
// is missing: root's cron run, with umask 077, fetches the first two and
// fails. Those it fetched are the group's. The server is mended, and the
// other member's run, which meets one of them closed to it as an earlier
// version left it, fetches that one again and installs: every update
// recorded once, the tree as installed, nothing pending.
void TstSharedRestore::privateUmaskRunThenMember()
{
    build(threeUpdates());
    serve(3, false);
    const QString root = sharedRelease("umask-077");
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result first = runAs(memberA, 002, root);
    QVERIFY2(first.status == 0, qPrintable(describe(first)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));

    serve(3, true);
    const QString third = rig->serverDir() + "9.0-003.pck";
    QVERIFY(QFile::rename(third, third + ".away"));
    const ReleaseRig::Result cron = runAs("root", 077, root);
    QVERIFY2(cron.status == 3, qPrintable(describe(cron)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
    const QString bundles = root + "tesk-9/restore/tmp/";
    for (const QString &name : {"9.0-001.pck", "9.0-002.pck"}) {
        const FileIds ids = idsOf(bundles + name);
        QVERIFY2(ids.mode >= 0 && (ids.mode & 0060) == 0060 && ids.group == teskGroup,
                 qPrintable(QString("%1 %2 %3").arg(name).arg(ids.mode, 0, 8).arg(ids.group)));
    }
    checkShared(root);
    // As root's run of an earlier version left it.
    QVERIFY(run("chmod", {"0600", bundles + "9.0-002.pck"}));

    QVERIFY(QFile::rename(third + ".away", third));
    const ReleaseRig::Result member = runAs(memberB, 002, root);
    QVERIFY2(member.status == 0, qPrintable(describe(member)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
    QCOMPARE(contents(ReleaseRig::files(root)), contents(expected(ids.mid(0, 3))));
    QVERIFY(QDir(root + "tesk-9/restore").entryList({"pending.*"}, QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty());
    checkShared(root);
}

void TstSharedRestore::restoresLeftByRootThenMember_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::newRow("restore bundles made on the spot") << false;
    QTest::newRow("the server's restore bundles") << true;
}

// The installer, run as root, left "restores.xml" readable by all and
// writable by root alone. Root's cron run installs an update, and the
// member's run after it installs the next: the file each run writes in its
// place is the group's.
void TstSharedRestore::restoresLeftByRootThenMember()
{
    QFETCH(bool, serverRestores);
    build(threeUpdates());
    const QString root = sharedRelease("restores-0644");
    QVERIFY(!root.isEmpty());
    const QString restores = root + "tesk-9/restore/restores.xml";
    CUpdateData empty;
    QCOMPARE(empty.writeUpdates(restores), QString());
    QVERIFY(run("chown", {"root:root", restores}));
    QVERIFY(run("chmod", {"0644", restores}));

    serve(1, serverRestores);
    const ReleaseRig::Result cron = runAs("root", 022, root);
    QVERIFY2(cron.status == 0, qPrintable(describe(cron)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001"));
    checkShared(root);

    serve(2, serverRestores);
    const ReleaseRig::Result member = runAs(memberA, 022, root);
    QVERIFY2(member.status == 0, qPrintable(describe(member)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002"));
    QCOMPARE(contents(ReleaseRig::files(root)), contents(expected(ids.mid(0, 2))));
    checkShared(root);
}

void TstSharedRestore::killedDownloadRemoved_data()
{
    QTest::addColumn<QString>("killed"); // whose run was killed
    QTest::addColumn<QString>("next");
    QTest::newRow("root's, then a member's") << "root" << memberA;
    QTest::newRow("a member's, then root's") << memberA << "root";
    QTest::newRow("a member's, then another member's") << memberA << memberB;
}

// A run (with umask 077) killed while it downloads a bundle leaves the
// private file of its download in the bundle folder; the next run,
// whoever's, removes it, and what else is there stays.
void TstSharedRestore::killedDownloadRemoved()
{
    QFETCH(QString, killed);
    QFETCH(QString, next);
    build(threeUpdates());
    serve(1, false);
    const QString root = sharedRelease("killed-download");
    QVERIFY(!root.isEmpty());
    // The server sends half of the bundle, then waits.
    TestHttpServer stalling;
    const QByteArray bundle = readFile(rig->serverDir() + "9.0-001.pck");
    stalling.addFile("/sm_task.xml", rig->serverDir() + "sm_task.xml");
    stalling.addFile("/updates.xml", rig->serverDir() + "updates.xml");
    stalling.addStall("/9.0-001.pck", bundle, bundle.size() / 2);
    QVERIFY(stalling.start());
    rig->uri = stalling.url("/");
    const auto ownServer = qScopeGuard([this] { rig->uri = QUrl(); });
    rig->launcher = withUmask(077);
    const QString bundles = root + "tesk-9/restore/tmp/";
    const auto leftovers = [&] {
        return QDir(bundles).entryList({".9.0-001.pck.*"}, QDir::Files | QDir::Hidden | QDir::System);
    };
    QProcess download;
    rig->start(download, root, {"-auto"}, killed == "root" ? QString() : killed);
    QTRY_VERIFY_WITH_TIMEOUT(leftovers().size() == 1, 30000);
    const qint64 holder = CUpdateLock::holderOf(root + "tesk-9/restore/update.lock");
    QVERIFY(holder > 0);
    QCOMPARE(::kill(pid_t(holder), SIGKILL), 0);
    QVERIFY(download.waitForFinished(10000));
    rig->uri = QUrl();
    QCOMPARE(leftovers().size(), 1);
    const QString notes = bundles + "notes.txt";
    QVERIFY(writeFile(notes, "kept\n"));

    const ReleaseRig::Result r = runAs(next, 002, root);
    QVERIFY2(r.status == 0, qPrintable(describe(r)));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001"));
    QCOMPARE(QDir(bundles).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"notes.txt"});
    QCOMPARE(readFile(notes), QByteArray("kept\n"));
}

QTEST_GUILESS_MAIN(TstSharedRestore)
#include "tst_sharedrestore.moc"
