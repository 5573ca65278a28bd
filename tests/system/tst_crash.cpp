// The automatic mode killed with SIGKILL at chosen points of an update run,
// as a power cut or an impatient administrator would stop it: the next run
// leaves the installation equal to the fully updated one, the silent check
// tells the truth in between, and removing every update gives the original
// tree back. The series is made here, with bundles large enough that
// applying them takes a while.

#include "envskip.h"
#include "releaserig.h"
#include "testfiles.h"
#include "treeutil.h"
#include "updateinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace {

const QStringList ids = {"9.0-001", "9.0-002", "9.0-003"};

QByteArray text(const QString &seed, int bytes)
{
    QByteArray line = (seed + ": the quick brown fox jumps over the lazy dog 0123456789\n").toLatin1();
    QByteArray out;
    while (out.size() < bytes)
        out += line;
    out.truncate(bytes);
    return out;
}

QString dataFile(int i)
{
    return QString("d%1/f%2").arg(i / 100, 2, 10, QChar('0')).arg(i, 4, 10, QChar('0'));
}

} // namespace

class TstCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedRun_data();
    void killedRun();

private:
    // Runs -auto in root and kills it once a line holding what has been
    // printed count times after a line holding after; false when the run
    // ended before.
    bool killAt(const QString &root, const QString &after, const QString &what, int count,
                QByteArray &out);
    // New updates and total as the silent check reports them, and its status.
    QString silentCheck(const QString &root, int &status);
    bool pendingLeft(const QString &root) const;

    QScopedPointer<ReleaseRig> rig;
    QString original;
    QMap<QString, QString> originalFiles;
    QMap<QString, QString> updatedFiles;
};

void TstCrash::initTestCase()
{
    rig.reset(new ReleaseRig);
    if (!rig->start(QString(), true)) {
        if (rig->error.startsWith("skip:"))
            ENV_SKIP(rig->error.mid(6));
        QFAIL(qPrintable(rig->error));
    }
    const QString work = rig->workDir();
    original = work + "/original/";
    for (int i = 0; i < 1500; ++i)
        QVERIFY(tt::writeFile(original + "tesk-9/data/" + dataFile(i), text(dataFile(i), 8000),
                              i % 7 ? 0x6644 : 0x7755));
    QVERIFY(tt::writeFile(original + "tesk-9/README", "TESK 9\n"));
    QVERIFY(QDir().mkpath(original + "tesk-9/restore"));

    // 9.0-001 rewrites 900 files, adds 300, links and sets modes; 9.0-002
    // removes six folders of 100 files and rewrites the README; 9.0-003 adds
    // large files.
    const QString src = work + "/sources/";
    for (int i = 0; i < 900; ++i)
        QVERIFY(tt::writeFile(src + "u1/data/" + dataFile(i), text("new " + dataFile(i), 8000),
                              0x6644));
    for (int i = 0; i < 300; ++i)
        QVERIFY(tt::writeFile(src + "u1/new/" + QString("n%1").arg(i), text("added", 8000), 0x6644));
    QVERIFY(tt::writeFile(src + "u2/README", "TESK 9, updated\n"));
    for (int i = 0; i < 20; ++i)
        QVERIFY(tt::writeFile(src + "u3/big/" + QString("b%1").arg(i), text(QString::number(i), 200000),
                              0x6644));
    tt::BundleLists u1;
    u1.copyDst = QStringList{"tesk-9/data", "tesk-9/new"};
    u1.copySrc = QStringList{src + "u1/data", src + "u1/new"};
    u1.linkNames = QStringList{"tesk-9/bin/latest"};
    u1.linkTargets = QStringList{"../data/d00/f0000"};
    u1.permissions = QStringList{"tesk-9/data/d03:755"};
    tt::BundleLists u2;
    for (int d = 9; d < 15; ++d)
        u2.remove << QString("tesk-9/data/d%1").arg(d);
    u2.copyDst = QStringList{"tesk-9/README"};
    u2.copySrc = QStringList{src + "u2/README"};
    tt::BundleLists u3;
    u3.copyDst = QStringList{"tesk-9/big"};
    u3.copySrc = QStringList{src + "u3/big"};
    CUpdateData series;
    const QList<tt::BundleLists> lists = {u1, u2, u3};
    for (int i = 0; i < ids.size(); ++i)
        QCOMPARE(tt::makeBundle(series, rig->serverDir(), ids[i], lists[i]), QString());

    const QString expected = rig->makeRelease("expected", original);
    QVERIFY(!expected.isEmpty());
    originalFiles = ReleaseRig::files(expected);
    for (const QString &id : ids)
        QCOMPARE(series.applyUpdate(id, series.findUpdate(id)->checksum, rig->serverDir(),
                                    expected, nullptr, QString(), false, false),
                 QString());
    updatedFiles = ReleaseRig::files(expected);
}

bool TstCrash::killAt(const QString &root, const QString &after, const QString &what, int count,
                      QByteArray &out)
{
    QProcess p;
    rig->start(p, root, {"-auto"});
    bool armed = false;
    int seen = 0;
    QByteArray pending;
    while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
        p.waitForReadyRead(50);
        pending += p.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            out += line + "\n";
            armed = armed || line.contains(after.toLatin1());
            if (armed && line.contains(what.toLatin1()) && ++seen >= count) {
                p.kill();
                p.waitForFinished();
                return true;
            }
        }
    }
    return false;
}

QString TstCrash::silentCheck(const QString &root, int &status)
{
    const QString file = rig->workDir() + "/check.txt";
    QFile::remove(file);
    status = rig->run(root, {"-check-silent", file}).status;
    return QString::fromLatin1(readFile(file));
}

bool TstCrash::pendingLeft(const QString &root) const
{
    return QFileInfo::exists(root + "tesk-9/restore/pending.xml")
           || QFileInfo::exists(root + "tesk-9/restore/pending.bundle");
}

void TstCrash::killedRun_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("installed"); // updates recorded as installed when killed
    QTest::addColumn<QString>("halfDone"); // the update whose change was cut short
    QTest::addColumn<bool>("midway"); // killed while it was changing the tree

    // Its restore package made, its change perhaps recorded as begun.
    QTest::newRow("restore package of 9.0-001 made") << "applying update 9.0-001" << " --- done"
                                                     << 1 << 0 << "9.0-001" << false;
    QTest::newRow("inside the writes of 9.0-001")
        << "applying update 9.0-001" << "' written" << 300 << 0 << "9.0-001" << true;
    QTest::newRow("inside the removals of 9.0-002")
        << "applying update 9.0-002" << "' removed" << 200 << 1 << "9.0-002" << true;
    // While the restore package of 600 files is made, before any record of
    // its change: nothing to roll back.
    QTest::newRow("restore package of 9.0-002 being made")
        << "applying update 9.0-002" << "creating restore package" << 1 << 1 << "" << false;
}

void TstCrash::killedRun()
{
    QFETCH(QString, after);
    QFETCH(QString, what);
    QFETCH(int, count);
    QFETCH(int, installed);
    QFETCH(QString, halfDone);
    QFETCH(bool, midway);
    const QString root = rig->makeRelease(QString("client-%1").arg(QTest::currentDataTag()).replace(' ', '-'),
                                          original);
    QVERIFY(!root.isEmpty());

    QByteArray out;
    QVERIFY2(killAt(root, after, what, count, out), out.right(2000).constData());
    const bool cutShort = QFileInfo::exists(root + "tesk-9/restore/pending.xml");
    if (halfDone.isEmpty())
        QVERIFY2(!cutShort, "the run was killed after it had begun to change the tree");
    if (midway) {
        QVERIFY2(cutShort, "the run was not killed while an update was being made");
        // The tree is neither before nor after the update cut short.
        const QMap<QString, QString> now = ReleaseRig::files(root);
        QVERIFY(now != originalFiles && now != updatedFiles);
    }

    // The update cut short counts as not installed; nothing changes.
    int status = -1;
    const QMap<QString, QString> killed = ReleaseRig::files(root);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");
    QCOMPARE(silentCheck(root, status), QString("%1 3").arg(3 - installed));
    QCOMPARE(status, 3 - installed);
    QVERIFY(ReleaseRig::files(root) == killed);
    QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);

    // The next run rolls it back and completes the series.
    const ReleaseRig::Result resumed = rig->run(root, {"-auto"});
    QVERIFY2(resumed.status == 0, resumed.out.right(3000).constData());
    QCOMPARE(resumed.out.contains("was not completed: rolling it back"), cutShort);
    if (cutShort && !halfDone.isEmpty())
        QVERIFY(resumed.out.contains("update " + halfDone.toLatin1() + " was not completed"));
    QVERIFY(ReleaseRig::files(root) == updatedFiles);
    QVERIFY(!pendingLeft(root));
    QCOMPARE(silentCheck(root, status), QString("0 3"));
    QCOMPARE(status, 0);

    // Removing every update gives the original back.
    UpdateSchedule s(RunPlaces{root, root + "tesk-9/restore/", root + "tesk-9/restore/tmp/",
                               rig->serverDir()});
    QVERIFY2(s.list(QString::fromUtf8(readFile(rig->serverDir() + "updates.xml"))), qPrintable(s.error));
    s.remove(ids);
    QVERIFY2(s.fetch(), qPrintable(s.error));
    CUpdateRun removal = s.run();
    QCOMPARE(removal.removeScheduled(), QString());
    QCOMPARE(removal.report().removed, QStringList({"9.0-003", "9.0-002", "9.0-001"}));
    QMap<QString, QString> back = ReleaseRig::files(root);
    // Folders that the updates made stay behind, empty: files only compare.
    QVERIFY(back == originalFiles);
}

QTEST_GUILESS_MAIN(TstCrash)
#include "tst_crash.moc"
