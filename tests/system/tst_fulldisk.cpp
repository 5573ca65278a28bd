// The automatic mode on a release whose disk fills up: a small tmpfs holds
// the release, and a filler file leaves it room for the run to get only so
// far: into the download of the second update's bundle, into making its
// restore package, into applying it (the undo then has room), or into
// applying it with no room left for the undo either. Each time the output
// names the cause, the status is not 0, the tree is what "restores.xml" and
// the record of the change in progress say, and the next run with room
// completes the series exactly.

#include "envskip.h"
#include "releaserig.h"
#include "smallfs.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

namespace {

const QStringList ids = {"9.0-001", "9.0-002"};
const qint64 MiB = 1024 * 1024;
// Room for what a run writes beside the bundles: the task, the log, the
// series, the record of the change and the small restore package.
const qint64 slack = 256 * 1024;

} // namespace

class TstFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fullDisk_data();
    void fullDisk();

private:
    QString silentCheck(const QString &root, int &status);

    QScopedPointer<ReleaseRig> rig;
    QScopedPointer<SmallFs> fs;
    QString original;
    qint64 bundleBytes = 0;
    qint64 restoreBytes = 0;
    QMap<QString, QString> originalFiles;
    QMap<QString, QString> afterFirst;
    QMap<QString, QString> afterAll;
};

void TstFullDisk::initTestCase()
{
    rig.reset(new ReleaseRig);
    if (!rig->start(QString(), true)) {
        if (rig->error.startsWith("skip:"))
            ENV_SKIP(rig->error.mid(6));
        QFAIL(qPrintable(rig->error));
    }
    SmallFs probe;
    if (!probe.start(rig->workDir() + "/probe", MiB)) {
        if (probe.error.startsWith("skip:"))
            ENV_SKIP(probe.error.mid(6));
        QFAIL(qPrintable(probe.error));
    }

    // 9.0-001 rewrites a small file. 9.0-002 adds a small file, replaces
    // big0.so (1 MiB), adds big1.so (2 MiB) and two more small files: its
    // bundle takes about 3 MiB, its restore package about 1 MiB (big0.so as
    // it was), and applying it at most 3 MiB more.
    const QString work = rig->workDir();
    original = work + "/original/";
    QVERIFY(tt::writeFile(original + "tesk-9/README", "TESK 9\n"));
    QVERIFY(tt::writeFile(original + "tesk-9/lib/a.txt", "a old\n"));
    QVERIFY(tt::writeFile(original + "tesk-9/lib/big0.so", tt::noise(MiB, 1)));
    QVERIFY(QDir().mkpath(original + "tesk-9/restore"));
    const QString src = work + "/sources/";
    QVERIFY(tt::writeFile(src + "a.txt", "a new\n"));
    QVERIFY(tt::writeFile(src + "small", "small\n"));
    QVERIFY(tt::writeFile(src + "big0.so", tt::noise(MiB, 2)));
    QVERIFY(tt::writeFile(src + "big1.so", tt::noise(2 * MiB, 3)));
    tt::BundleLists u1, u2;
    u1.copyDst = QStringList{"tesk-9/lib/a.txt"};
    u1.copySrc = QStringList{src + "a.txt"};
    u2.copyDst = QStringList{"tesk-9/lib/s1", "tesk-9/lib/big0.so", "tesk-9/lib/big1.so",
                             "tesk-9/lib/s2", "tesk-9/lib/s3"};
    u2.copySrc = QStringList{src + "small", src + "big0.so", src + "big1.so", src + "small", src + "small"};
    CUpdateData series;
    QCOMPARE(tt::makeBundle(series, rig->serverDir(), ids[0], u1), QString());
    QCOMPARE(tt::makeBundle(series, rig->serverDir(), ids[1], u2), QString());
    bundleBytes = QFileInfo(rig->serverDir() + "9.0-001.pck").size()
                  + QFileInfo(rig->serverDir() + "9.0-002.pck").size();

    const QString expected = rig->makeRelease("expected", original);
    QVERIFY(!expected.isEmpty());
    originalFiles = ReleaseRig::files(expected);
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    const QString restoreDir = work + "/restores/";
    QVERIFY(QDir().mkpath(restoreDir));
    for (const QString &id : ids) {
        QCOMPARE(series.applyUpdate(id, series.findUpdate(id)->checksum, rig->serverDir(), expected,
                                    &restores, restoreDir, false, false),
                 QString());
        if (id == ids[0])
            afterFirst = ReleaseRig::files(expected);
    }
    afterAll = ReleaseRig::files(expected);
    restoreBytes = QFileInfo(restoreDir + "9.0-002.rst").size();
}

void TstFullDisk::cleanup()
{
    fs.reset();
}

QString TstFullDisk::silentCheck(const QString &root, int &status)
{
    const QString file = rig->workDir() + "/check.txt";
    QFile::remove(file);
    status = rig->run(root, {"-check-silent", file}).status;
    return QString::fromLatin1(readFile(file));
}

void TstFullDisk::fullDisk_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("output");

    // Half of 9.0-002's bundle fits: nothing is applied.
    QTest::newRow("download") << "download" << 2 << ""
                              << "Cannot write file '<bundles>9.0-002.pck': No space left on device";
    // The bundles fit, half of 9.0-002's restore package does not.
    QTest::newRow("restore package") << "restore package" << 1 << "9.0-001"
                                     << "Cannot write file '<root>tesk-9/restore/";
    // Its restore package fits, big1.so does not (nor perhaps big0.so
    // beside it); the undo has room.
    QTest::newRow("applying") << "applying" << 1 << "9.0-001"
                              << "Cannot write file '<root>tesk-9/lib/big";
    // Not even big0.so fits, nor would its old version for the undo: the
    // update changed nothing, and its undo writes nothing.
    QTest::newRow("undoing")
        << "undoing" << 1 << "9.0-001"
        << "Cannot write file '<root>tesk-9/lib/big0.so': No space left on device. Update 9.0-002 "
           "was undone.";
}

void TstFullDisk::fullDisk()
{
    QFETCH(QString, point);
    QFETCH(int, status);
    QFETCH(QString, recorded);
    QFETCH(QString, output);
    const QString disk = rig->workDir() + "/disk-" + QString(QTest::currentDataTag()).replace(' ', '-');
    fs.reset(new SmallFs);
    const qint64 program = QFileInfo(QStringLiteral(RADUDA_PATH)).size();
    QVERIFY2(fs->start(disk, program + 16 * MiB), qPrintable(fs->error));
    const QString root = rig->makeRelease(disk.mid(rig->workDir().size() + 1) + "/client", original);
    QVERIFY(!root.isEmpty());
    const QString bundles = root + "tesk-9/restore/tmp/";

    qint64 room = bundleBytes + slack;
    if (point == "download")
        room = bundleBytes / 2;
    else if (point == "restore package")
        room += restoreBytes / 2;
    else if (point == "applying")
        room += restoreBytes + 3 * MiB / 2;
    else
        room += restoreBytes + MiB / 2;
    QVERIFY2(fs->leaveFree(room), qPrintable(fs->error));

    const ReleaseRig::Result r = rig->run(root, {"-auto"});
    // The console folds long lines.
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == status, qPrintable(out));
    QVERIFY2(out.contains(QString(output).replace("<bundles>", bundles).replace("<root>", root)),
             qPrintable(out));
    QVERIFY2(out.contains("': No space left on device"), qPrintable(out));
    QCOMPARE(out.contains("Update 9.0-002 was undone."), point == "applying" || point == "undoing");
    QVERIFY2(!out.contains("cannot be rolled back"), qPrintable(out));
    for (const char *wrong : {"network problem", "web-servers", "cannot be unpacked", "Cannot pack source",
                              "cannot remove"})
        QVERIFY2(!out.contains(wrong), qPrintable(out));
    QCOMPARE(ReleaseRig::installed(root), recorded);
    QVERIFY(ReleaseRig::files(root) == (recorded.isEmpty() ? originalFiles : afterFirst));
    // A partial download goes; a bundle that met a full disk later is kept.
    QCOMPARE(QFileInfo::exists(bundles + "9.0-002.pck"), point != "download");
    int checkStatus = -1;
    QCOMPARE(silentCheck(root, checkStatus), QString("%1 2").arg(status));
    QCOMPARE(checkStatus, status);

    // With room again, the next run completes the series, with nothing left
    // to roll back.
    fs->removeFiller();
    const ReleaseRig::Result next = rig->run(root, {"-auto"});
    QVERIFY2(next.status == 0, next.out.constData());
    QVERIFY(!next.out.contains("was not completed: rolling it back"));
    QVERIFY(!next.out.contains("cannot remove"));
    QVERIFY(ReleaseRig::files(root) == afterAll);
    QCOMPARE(ReleaseRig::installed(root), ids.join(' '));
    QCOMPARE(silentCheck(root, checkStatus), QString("0 2"));
    QCOMPARE(checkStatus, 0);
}

QTEST_GUILESS_MAIN(TstFullDisk)
#include "tst_fulldisk.moc"
