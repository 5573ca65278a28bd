// The automatic mode removing updates, as it does when the server no longer
// offers an installed update in the same form: a kept restore bundle that is
// damaged or missing, a server that starts shipping restore bundles (also
// with an update installed on hold), a rebuilt update put on hold, a server
// restore bundle rebuilt under the old name, a restore bundle that leads
// outside the installation, and a removal that fails half-way (also root's
// run, or root's killed run, in a release that an ordinary account owns).
// The removals of a run are all or nothing: they complete, or the tree and
// "restores.xml" stay as they were, the status is not 0 and the output says
// why; no installed update is lost; the next run is never blocked by it,
// and completes once the cause is gone.

#include "envskip.h"
#include "smallseries.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_data.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList first(int n)
{
    return SmallSeries::ids.mid(0, n);
}

// Changes one byte of the file, cuts it short, empties or removes it.
void damage(const QString &path, const QString &how)
{
    QByteArray bytes = readFile(path);
    if (how == "byte")
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    else if (how == "truncated")
        bytes.chop(bytes.size() / 3);
    else if (how == "empty")
        bytes.clear();
    QFile::remove(path);
    if (how != "missing")
        writeFile(path, bytes);
}

// The owner and group of every file and link of the release at root, the
// restore folder left out, by path.
QMap<QString, QString> ownersOf(const QString &root)
{
    QMap<QString, QString> owners;
    QDirIterator it(root + "tesk-9", QDir::Files | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        if (!path.startsWith(root + "tesk-9/restore/")
            && ::lstat(QFile::encodeName(path).constData(), &st) == 0)
            owners[path] = QString("%1:%2").arg(st.st_uid).arg(st.st_gid);
    }
    return owners;
}

// A row of the column "damage" for each way damage() spoils a file.
void addDamageRows()
{
    QTest::newRow("a byte changed") << "byte";
    QTest::newRow("truncated") << "truncated";
    QTest::newRow("empty") << "empty";
    QTest::newRow("missing") << "missing";
}

} // namespace

class TstAutoRemoval : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void keptRestoreBundle_data();
    void keptRestoreBundle();
    void noGoodCopyOnTheServer();
    void serverStartsShippingRestoreBundles_data();
    void serverStartsShippingRestoreBundles();
    void mixedSeries();
    void newUpdateInAMixedSeries();
    void removedNameWithColons();
    void onHoldAtTheSwitch_data();
    void onHoldAtTheSwitch();
    void changedServerRestoreBundle();
    void rebuiltUpdatePutOnHold();
    void restoreBundleLeadingOutside();
    void removalFailsHalfWay();
    void ownersReleaseRemovalFailsHalfWay_data();
    void ownersReleaseRemovalFailsHalfWay();

private:
    // The three updates and 9.0-004, which adds e4.txt and removes the
    // readme.
    QList<tt::BundleLists> fourUpdates(const QString &new3 = "new3 new\n");
    ReleaseRig::Result run(const QString &root, const QStringList &args = {"-auto"});
    bool changeInProgress(const QString &root) const;
};

void TstAutoRemoval::initTestCase()
{
    probe();
}

void TstAutoRemoval::init()
{
    startRig();
    if (!QTest::currentTestFailed())
        QVERIFY(tt::writeFile(sources + "e4", "e4 new\n"));
}

QList<tt::BundleLists> TstAutoRemoval::fourUpdates(const QString &new3)
{
    tt::BundleLists u4;
    u4.copyDst = QStringList{"tesk-9/lib/e4.txt"};
    u4.copySrc = QStringList{sources + "e4"};
    u4.remove = QStringList{"tesk-9/share/doc/readme"};
    return threeUpdates(new3) << u4;
}

ReleaseRig::Result TstAutoRemoval::run(const QString &root, const QStringList &args)
{
    return rig->run(root, args, 60000);
}

bool TstAutoRemoval::changeInProgress(const QString &root) const
{
    const QString dir = root + "tesk-9/restore/";
    return !QDir(dir).entryList({"pending.*"}, QDir::AllEntries | QDir::System | QDir::Hidden)
                .isEmpty();
}

void TstAutoRemoval::keptRestoreBundle_data()
{
    QTest::addColumn<QString>("damage");
    addDamageRows();
}

// 9.0-003 was installed on hold and its restore bundle kept; that copy goes
// bad, and the server rebuilds the update: the set-aside update is removed
// with the server's good copy of its restore bundle, and the rebuilt one,
// still on hold, is installed with its own.
void TstAutoRemoval::keptRestoreBundle()
{
    QFETCH(QString, damage);
    build(fourUpdates());
    serve(3, true, {"9.0-003"});
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result installed = run(root, {"-auto", "-expert"});
    QVERIFY2(installed.status == 0, installed.out.constData());
    const QString kept = root + "tesk-9/restore/9.0-003.rst";
    QVERIFY(QFileInfo::exists(kept));
    ::damage(kept, damage);

    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true, {"9.0-003"});
    const ReleaseRig::Result r = run(root, {"-auto", "-expert"});
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(ReleaseRig::files(root) == expected(first(3)));
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QCOMPARE(md5Of(readFile(kept)), restoreItems[2].checksum);
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root, true).line, "0 3");
}

// The server's copy is no better: the removal is refused with nothing
// changed, every later run says so without being blocked, and the run
// after the server has a good copy again completes.
void TstAutoRemoval::noGoodCopyOnTheServer()
{
    build(fourUpdates());
    serve(3, true, {"9.0-003"});
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root, {"-auto", "-expert"}).status, 0);
    const QString restoreDir = root + "tesk-9/restore/";
    ::damage(restoreDir + "9.0-003.rst", "byte");
    const QString good = rig->workDir() + "/good.rst";
    QVERIFY(QFile::copy(rig->serverDir() + "9.0-003.rst", good));
    ::damage(rig->serverDir() + "9.0-003.rst", "byte");
    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true, {"9.0-003"});
    const QMap<QString, QString> before = ReleaseRig::files(root);
    const QByteArray restores = readFile(restoreDir + "restores.xml");

    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReleaseRig::Result r = run(root, {"-auto", "-expert"});
        const QString out = QString::fromLatin1(r.out).simplified();
        QVERIFY2(r.status == 1, qPrintable(out));
        QVERIFY2(out.contains("MD5 sum mismatch for restore package '" + restoreDir
                              + "tmp/9.0-003.rst' as fetched from the server")
                     && out.contains("no update was removed and nothing was changed"),
                 qPrintable(out));
        QVERIFY(ReleaseRig::files(root) == before);
        QCOMPARE(readFile(restoreDir + "restores.xml"), restores);
        QVERIFY(!changeInProgress(root));
        QCOMPARE(check(root, true).line, "1 3");
    }

    QVERIFY(QFile::remove(rig->serverDir() + "9.0-003.rst"));
    QVERIFY(QFile::copy(good, rig->serverDir() + "9.0-003.rst"));
    const ReleaseRig::Result r = run(root, {"-auto", "-expert"});
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(ReleaseRig::files(root) == expected(first(3)));
    QCOMPARE(check(root, true).line, "0 3");
}

void TstAutoRemoval::serverStartsShippingRestoreBundles_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<bool>("rebuilt"); // the server rebuilt 9.0-002 under its id
    // How the administrator follows the advice of the refusal.
    QTest::addColumn<bool>("emptied");
    QTest::newRow("kept restore bundles intact") << "" << true << false << false;
    QTest::newRow("kept restore bundles intact, 9.0-002 rebuilt") << "" << true << true << false;
    const QList<QPair<const char *, QString>> damages = {
        {"a byte changed", "byte"}, {"truncated", "truncated"}, {"empty", "empty"},
        {"missing", "missing"}};
    for (const auto &[name, how] : damages) {
        QTest::addRow("%s, the update's MD5 sum recorded", name) << how << true << false << false;
        QTest::addRow("%s, recorded by an older updater", name) << how << false << false << false;
        QTest::addRow("%s, the update rebuilt on the server", name) << how << true << true << false;
    }
    QTest::newRow("a byte changed, older record, restore folder emptied")
        << "byte" << false << false << true;
}

// The series was served without restore bundles and installed with restore
// bundles made on the spot; the server then ships restore bundles for it
// and adds 9.0-004. The installed updates are removed with their own kept
// bundles and installed again, with the new one, in one run, each removal
// printing the lines of the restore bundle it applies. A kept bundle that
// is not intact, here 9.0-002's, gives way to the server's restore bundle
// for the update, which "restores.xml" shows to be the one installed: the
// run completes all the same. Where "restores.xml" does not show it (an
// older updater's record, or the server rebuilt the update under its id, so
// that its restore bundle undoes another update), the run checks every
// restore bundle before it removes 9.0-003, changes nothing, says what the
// administrator can do, and completes once that bundle is good again, or
// once the administrator has emptied the restore folder as the message says.
void TstAutoRemoval::serverStartsShippingRestoreBundles()
{
    QFETCH(QString, damage);
    QFETCH(bool, recorded);
    QFETCH(bool, rebuilt);
    QFETCH(bool, emptied);
    build(fourUpdates());
    serve(3, false);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result installed = run(root);
    QVERIFY2(installed.status == 0, installed.out.constData());
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    const QString restoreDir = root + "tesk-9/restore/";
    const QString kept = restoreDir + "9.0-002.rst";
    const QString good = rig->workDir() + "/good.rst";
    QVERIFY(QFile::copy(kept, good));
    if (!recorded)
        QCOMPARE(tt::forgetInstalledChecksums(restoreDir), QString());
    if (rebuilt) {
        // The same files, described anew: another bundle, its restore bundle
        // as before.
        tt::BundleLists again = threeUpdates()[1];
        again.description = "test update, rebuilt";
        rebuild(1, again);
    }
    serve(4, true);

    if (!damage.isEmpty())
        ::damage(kept, damage);
    if (!damage.isEmpty() && (!recorded || rebuilt)) {
        const QByteArray restores = readFile(restoreDir + "restores.xml");
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ReleaseRig::Result r = run(root);
            const QString out = QString::fromLatin1(r.out).simplified();
            QVERIFY2(r.status == 4, qPrintable(out));
            // The console folds long lines.
            if (damage == "missing") {
                QVERIFY2(out.contains("The restore package of update 9.0-002, '" + kept
                                      + "', is missing"),
                         qPrintable(out));
            } else {
                QVERIFY2(out.contains("MD5 sum mismatch for restore package '" + kept
                                      + "'; no update was removed and nothing was changed."),
                         qPrintable(out));
                QVERIFY2(out.contains("Put back a good copy of '" + kept + "'"), qPrintable(out));
            }
            QVERIFY2(!out.contains("no longer offered"), qPrintable(out));
            QVERIFY(ReleaseRig::files(root) == trees[3]);
            QCOMPARE(readFile(restoreDir + "restores.xml"), restores);
            QVERIFY(!changeInProgress(root));
            // The server's restore bundle was not even fetched.
            QVERIFY(!QFileInfo::exists(restoreDir + "tmp/9.0-002.rst"));
            if (emptied) {
                const QString advice = "remove everything in the directory '"
                                       + QDir(restoreDir).absolutePath()
                                       + "' but the file 'update.lock', keeping the directory"
                                         " itself with its mode and its group, and re-attempt"
                                         " the update";
                QVERIFY2(out.contains(advice), qPrintable(out));
                QVERIFY2(!out.contains("remove the directory"), qPrintable(out));
            }
        }
        if (emptied) {
            const QFileInfo before(restoreDir);
            for (const QFileInfo &entry : QDir(restoreDir).entryInfoList(
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
                if (entry.fileName() != "update.lock")
                    QCOMPARE(QProcess::execute("rm", {"-rf", entry.filePath()}), 0);
            }
            QCOMPARE(QFileInfo(restoreDir).permissions(), before.permissions());
        } else {
            QFile::remove(kept);
            QVERIFY(QFile::copy(good, kept));
        }
    }
    const ReleaseRig::Result r = run(root);
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(ReleaseRig::files(root) == trees[4]);
    QCOMPARE(ReleaseRig::installed(root), first(4).join(' '));
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root).line, "0 4");
    // Nothing is on hold: the server's restore bundles are fetched when
    // needed, and none is kept, the damaged one included.
    QCOMPARE(QDir(restoreDir).entryList({"*.rst"}, QDir::Files), QStringList());
    // With the restore folder emptied, nothing is installed to remove.
    const QString out = QString::fromLatin1(r.out);
    for (const QString &id : {"9.0-003", "9.0-002", "9.0-001"})
        QVERIFY2(emptied != out.contains(" --- MD5 check passed\n --- removing update " + id
                              + "\n --- update header read\n"),
                 r.out.constData());
}

// The series was served without restore bundles: -auto installed 9.0-001 to
// 9.0-003 with restore bundles made on the spot, 9.0-004 being on hold. The
// server then ships restore bundles for 9.0-001 to 9.0-003, while 9.0-004,
// still on hold, has none. The run decides its restore regime from the whole
// series, the update held back included: the restore bundles made on the
// spot stay in use, nothing is applied over itself, and run after run has
// nothing to do; the expert's check offers 9.0-004 alone.
void TstAutoRemoval::mixedSeries()
{
    build(fourUpdates());
    serve(4, false, {"9.0-004"});
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result installed = run(root);
    QVERIFY2(installed.status == 0, installed.out.constData());
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    const QString restoreDir = root + "tesk-9/restore/";
    const QByteArray restores = readFile(restoreDir + "restores.xml");
    QMap<QString, QByteArray> kept;
    for (const QString &id : first(3))
        kept[id] = readFile(restoreDir + id + ".rst");

    serve(4, true, {"9.0-004"}, {"9.0-004"});
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ReleaseRig::Result r = run(root);
        QVERIFY2(r.status == 0 && r.out.contains("No new updates"), r.out.constData());
        QVERIFY2(!r.out.contains("--- applying update") && !r.out.contains("--- removing update"),
                 r.out.constData());
        QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
        QVERIFY(ReleaseRig::files(root) == trees[3]);
        QCOMPARE(readFile(restoreDir + "restores.xml"), restores);
        for (const QString &id : first(3))
            QCOMPARE(readFile(restoreDir + id + ".rst"), kept[id]);
        const Check c = check(root);
        QCOMPARE(c.status, 0);
        QCOMPARE(c.line, "0 3");
    }
    QCOMPARE(check(root, true).line, "1 4");
}

// As above, with 9.0-001 and 9.0-002 installed when the server starts to
// ship restore bundles for 9.0-001 to 9.0-003: the run installs 9.0-003,
// which has restore data, in the regime of the whole series, with a restore
// bundle made on the spot and kept, recorded as such; the next run has
// nothing to do, and -expert installs 9.0-004 the same way.
void TstAutoRemoval::newUpdateInAMixedSeries()
{
    build(fourUpdates());
    serve(2, false);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result installed = run(root);
    QVERIFY2(installed.status == 0, installed.out.constData());
    const QString restoreDir = root + "tesk-9/restore/";

    serve(4, true, {"9.0-004"}, {"9.0-004"});
    const ReleaseRig::Result r = run(root);
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY2(!r.out.contains("--- removing update"), r.out.constData());
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(restoreDir + "restores.xml", false), QString());
    const CUpdateItem *third = restores.findUpdate("9.0-003");
    QVERIFY(third);
    // The record describes the restore bundle kept beside it, and the update
    // it undoes.
    QCOMPARE(md5Of(readFile(restoreDir + "9.0-003.rst")).toUpper(), third->checksum.toUpper());
    QVERIFY(third->rchecksum.isEmpty());
    QCOMPARE(third->uchecksum.toUpper(), series.findUpdate("9.0-003")->checksum.toUpper());
    QVERIFY(!changeInProgress(root));

    const QByteArray restoresXml = readFile(restoreDir + "restores.xml");
    const ReleaseRig::Result again = run(root);
    QVERIFY2(again.status == 0 && again.out.contains("No new updates"), again.out.constData());
    QCOMPARE(readFile(restoreDir + "restores.xml"), restoresXml);
    QCOMPARE(check(root).line, "0 3");

    const ReleaseRig::Result expert = run(root, {"-auto", "-expert"});
    QVERIFY2(expert.status == 0, expert.out.constData());
    QVERIFY2(!expert.out.contains("--- removing update"), expert.out.constData());
    QCOMPARE(ReleaseRig::installed(root), first(4).join(' '));
    QVERIFY(ReleaseRig::files(root) == trees[4]);
    for (const QString &id : first(4))
        QVERIFY2(QFileInfo(restoreDir + id + ".rst").isFile(), qPrintable(id));
}

// Perl's manual pages hold ":" in their names. An update that only removes
// one is written in format version 2, its REMOVE name whole, as every
// updater reads it; the client removes the page and keeps it, under its own
// name, in the restore bundle made on the spot.
void TstAutoRemoval::removedNameWithColons()
{
    const QString page = "tesk-9/man/man3/Foo::Bar.3pm";
    QVERIFY(tt::writeFile(original + page, "Foo::Bar(3pm)\n"));
    tt::BundleLists u1;
    u1.remove = QStringList{escapeName(page)};
    build({u1});
    QFile bundle(rig->serverDir() + "9.0-001.pck");
    QVERIFY(bundle.open(QIODevice::ReadOnly));
    QDataStream stream(&bundle);
    setBundleStream(stream);
    qint32 version = 0;
    QString id;
    QStringList remove;
    stream >> version >> id;
    for (int skipped = 0; skipped < 3; ++skipped)
        stream >> id;
    stream >> remove;
    QCOMPARE(version, qint32(2));
    QCOMPARE(remove, QStringList{page});

    serve(1, false);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result r = run(root);
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(!QFileInfo::exists(root + page));
    QVERIFY(ReleaseRig::files(root) == trees[1]);
    QFile kept(root + "tesk-9/restore/9.0-001.rst");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    CBundleHeader restore;
    QVERIFY(CBundleReader(&kept).readHeader(restore));
    QCOMPARE(restore.copy.size(), 1);
    QCOMPARE(CBundleEntry(restore.copy[0]).name, page);
}

void TstAutoRemoval::onHoldAtTheSwitch_data()
{
    QTest::addColumn<bool>("expert");
    QTest::newRow("-auto") << false;
    QTest::newRow("-auto -expert") << true;
}

// 9.0-001 and 9.0-002 were installed by -auto, the on-hold 9.0-003 by -auto
// -expert, all with restore bundles made on the spot; the server then ships
// restore bundles, 9.0-003 still on hold. The switch removes the three with
// their own bundles and installs them again, 9.0-003 with its restore
// bundle kept as for an update installed on hold, also under a cron job's
// plain -auto: no installed update is lost, and status and checks say so.
void TstAutoRemoval::onHoldAtTheSwitch()
{
    QFETCH(bool, expert);
    build(threeUpdates());
    serve(3, false, {"9.0-003"});
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    QCOMPARE(run(root, {"-auto", "-expert"}).status, 0);
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QVERIFY(ReleaseRig::files(root) == trees[3]);

    serve(3, true, {"9.0-003"});
    const ReleaseRig::Result r = run(root, expert ? QStringList{"-auto", "-expert"} : QStringList{"-auto"});
    QVERIFY2(r.status == 0, r.out.constData());
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    QCOMPARE(md5Of(readFile(root + "tesk-9/restore/9.0-003.rst")), restoreItems[2].checksum);
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root).line, "0 2");
    QCOMPARE(check(root, true).line, "0 3");
    // And the next cron job finds nothing to do.
    const ReleaseRig::Result next = run(root);
    QVERIFY2(next.status == 0 && next.out.contains("No new updates"), next.out.constData());
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
}

// 9.0-003 was installed while not on hold, so its restore bundle comes from
// the server when it is removed. The server rebuilds it with a new restore
// bundle under the old name: the installed update has no copy left there.
// Every run says so, naming the server's and the recorded sums and sizes,
// and changes nothing.
void TstAutoRemoval::changedServerRestoreBundle()
{
    build(threeUpdates());
    serve(3, true);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    const CUpdateItem recorded = restoreItems[2];

    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    tt::Parts p;
    p.id = "9.0-003";
    p.remove = QStringList{"tesk-9/lib/new3.txt"};
    p.copy = QStringList{"tesk-9/lib/d.txt:dat"};
    p.blocks = {"d old\n"};
    p.commands = QStringList{QString(2000, 'c')};
    const QByteArray rebuilt = tt::bundle(p);
    QVERIFY(rebuilt.size() > recorded.size);
    QFile::remove(rig->serverDir() + "9.0-003.rst");
    QVERIFY(writeFile(rig->serverDir() + "9.0-003.rst", rebuilt));
    restoreItems[2].checksum = md5Of(rebuilt);
    restoreItems[2].size = rebuilt.size();
    restoreItems[2].fullsize = 6;
    serve(3, true);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");

    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReleaseRig::Result r = run(root);
        const QString out = QString::fromLatin1(r.out).simplified();
        QVERIFY2(r.status == 1, qPrintable(out));
        QVERIFY2(out.contains(QString("The server's restore package of update 9.0-003 is not the one"
                                      " recorded for the update as installed: the updates file lists"
                                      " MD5 sum %1 and %2 bytes, where \"restores.xml\" records MD5"
                                      " sum %3 and %4 bytes for it")
                                  .arg(md5Of(rebuilt))
                                  .arg(rebuilt.size())
                                  .arg(recorded.checksum.toUpper())
                                  .arg(recorded.size)),
                 qPrintable(out));
        QVERIFY2(!out.contains("network problem"), qPrintable(out));
        QVERIFY(ReleaseRig::files(root) == trees[3]);
        QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);
        QVERIFY(!changeInProgress(root));
    }
}

// 9.0-003 was installed while not on hold; the server rebuilds it and puts
// it on hold. The restore bundle fetched to remove the installed one and the
// one fetched to keep for its successor both serve.
void TstAutoRemoval::rebuiltUpdatePutOnHold()
{
    build(fourUpdates());
    serve(3, true);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    QVERIFY(ReleaseRig::files(root) == trees[3]);

    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true, {"9.0-003"});
    const ReleaseRig::Result r = run(root, {"-auto", "-expert"});
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(ReleaseRig::files(root) == expected(first(3)));
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QCOMPARE(md5Of(readFile(root + "tesk-9/restore/9.0-003.rst")), restoreItems[2].checksum);
    QVERIFY(!QFileInfo::exists(root + "tesk-9/restore/tmp"));
    QCOMPARE(check(root, true).line, "0 3");
}

// The server's restore bundle of 9.0-003, kept since it was installed on
// hold, links a file outside the installation and sets its mode through the
// link, besides writing and removing inside. Removing the update when the
// server rebuilds it is refused before anything changes, inside or outside.
void TstAutoRemoval::restoreBundleLeadingOutside()
{
    build(fourUpdates());
    const QString canary = rig->workDir() + "/canary/";
    QVERIFY(tt::writeFile(canary + "victim.txt", "victim\n", 0x6644));
    tt::Parts p;
    p.id = "9.0-003";
    p.remove = QStringList{"tesk-9/lib/new3.txt"};
    p.copy = QStringList{"tesk-9/lib/d.txt:dat"};
    p.blocks = {"d old\n"};
    p.linkNames = QStringList{"tesk-9/share/evilf"};
    p.linkTargets = QStringList{canary + "victim.txt"};
    p.permissions = QStringList{"tesk-9/share/evilf:7777"};
    const QByteArray hostile = tt::bundle(p);
    QFile::remove(rig->serverDir() + "9.0-003.rst");
    QVERIFY(writeFile(rig->serverDir() + "9.0-003.rst", hostile));
    restoreItems[2].checksum = md5Of(hostile);
    restoreItems[2].size = int(hostile.size());
    restoreItems[2].fullsize = 6;
    serve(3, true, {"9.0-003"});
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root, {"-auto", "-expert"}).status, 0);

    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true, {"9.0-003"});
    const QMap<QString, QString> inside = ReleaseRig::files(root);
    const QMap<QString, QString> outside = tt::snapshot(canary);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReleaseRig::Result r = run(root, {"-auto", "-expert"});
        const QString out = QString::fromLatin1(r.out).simplified();
        QVERIFY2(r.status == 1, qPrintable(out));
        QVERIFY2(out.contains("Cannot save 'tesk-9/share/evilf' for the restore package of update"
                              " 9.0-003: it lies outside the installation root"),
                 qPrintable(out));
        QVERIFY2(out.contains("update 9.0-003 was not removed and nothing was changed"),
                 qPrintable(out));
        QCOMPARE(tt::diff(outside, tt::snapshot(canary)), QString());
        QVERIFY(ReleaseRig::files(root) == inside);
        QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
        QVERIFY(!changeInProgress(root));
    }
    QCOMPARE(check(root, true).line, "1 3");
}

// 9.0-003's restore bundle writes back d.txt, where the user has put a
// folder: the removal has removed new3.txt when it meets the folder, and
// is undone.
void TstAutoRemoval::removalFailsHalfWay()
{
    build(fourUpdates());
    serve(3, true);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    const QString d = root + "tesk-9/lib/d.txt";
    QVERIFY(QFile::remove(d));
    QVERIFY(tt::writeFile(d + "/keep", "mine\n"));
    const QMap<QString, QString> before = ReleaseRig::files(root);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");

    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true);
    const ReleaseRig::Result r = run(root);
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == 1, qPrintable(out));
    QVERIFY2(out.contains("Cannot open file '" + d + "' for writing"), qPrintable(out));
    QVERIFY2(out.contains("The removal of update 9.0-003 was undone; it stays installed."),
             qPrintable(out));
    QVERIFY(ReleaseRig::files(root) == before);
    QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root).line, "1 3");

    QVERIFY(QFile::remove(d + "/keep"));
    QVERIFY(QDir().rmdir(d));
    const ReleaseRig::Result next = run(root);
    QVERIFY2(next.status == 0, next.out.constData());
    QVERIFY(!next.out.contains("rolling it back"));
    QVERIFY(ReleaseRig::files(root) == expected(first(3)));
    QCOMPARE(check(root).line, "0 3");
}

void TstAutoRemoval::ownersReleaseRemovalFailsHalfWay_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("root's run") << false;
    QTest::newRow("root's run killed in the removal") << true;
}

// A release that an ordinary account owns and updates, with restore bundles
// made on the spot. The server then ships restore bundles, and root's run of
// the switch meets a folder where 9.0-003's restore bundle writes d.txt; or
// root's run was killed removing 9.0-003 with the folder there. The removal
// cannot finish and is undone from what root's run kept, the owner's own
// files: the update stays installed and recorded, every file keeps its
// owner and group, and nothing is pending. The next run completes once the
// folder is gone.
void TstAutoRemoval::ownersReleaseRemovalFailsHalfWay()
{
    QFETCH(bool, killed);
    const QString owner = "nobody";
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to hand a release over to an ordinary account");
    if (!::getpwnam(owner.toLocal8Bit().constData()))
        ENV_SKIP("needs the account nobody");
    build(fourUpdates());
    serve(3, false);
    const QString root = rig->makeRelease("owned", original);
    QVERIFY(!root.isEmpty());
    QVERIFY2(rig->handOver(root, owner), qPrintable(rig->error));
    const ReleaseRig::Result installed = rig->run(root, {"-auto"}, 60000, owner);
    QVERIFY2(installed.status == 0, installed.out.constData());
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    const QString d = root + "tesk-9/lib/d.txt";
    QVERIFY(QFile::remove(d));
    QVERIFY(tt::writeFile(d + "/keep", "mine\n"));
    QCOMPARE(QProcess::execute("chown", {"-R", owner, d}), 0);
    const QMap<QString, QString> before = ReleaseRig::files(root);
    const QMap<QString, QString> owners = ownersOf(root);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");

    serve(3, true);
    if (killed) {
        const QString left = ReleaseRig::leaveRemovalCutShort(root, "9.0-003", false);
        QVERIFY2(left.isEmpty(), qPrintable(left));
    }
    const ReleaseRig::Result r = run(root);
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == 3, qPrintable(out));
    QVERIFY2(out.contains("Cannot open file '" + d + "' for writing"), qPrintable(out));
    QVERIFY2(out.contains("The removal of update 9.0-003 was undone; it stays installed."),
             qPrintable(out));
    if (killed)
        QVERIFY2(out.contains("--- update 9.0-003 was not completed: rolling it back")
                     && out.contains("--- the removal of update 9.0-003 cannot be completed (Cannot"
                                     " open file '" + d + "' for writing): undoing it")
                     && out.contains("--- the removal of update 9.0-003 was undone"),
                 qPrintable(out));
    QVERIFY2(!out.contains("who may not change this installation"), qPrintable(out));
    QVERIFY(ReleaseRig::files(root) == before);
    QCOMPARE(ownersOf(root), owners);
    QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);
    QVERIFY(!changeInProgress(root));

    QVERIFY(QDir(d).removeRecursively());
    const ReleaseRig::Result next = run(root);
    QVERIFY2(next.status == 0, next.out.constData());
    QVERIFY(!next.out.contains("rolling it back"));
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    QCOMPARE(ReleaseRig::installed(root), first(3).join(' '));
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root).line, "0 3");
}

QTEST_GUILESS_MAIN(TstAutoRemoval)
#include "tst_autoremoval.moc"
