// The automatic mode killed with SIGKILL at chosen points of an update run,
// as a power cut or an impatient administrator would stop it: the next run
// leaves the installation equal to the fully updated one, the silent check
// tells the truth in between, and removing every update gives the original
// tree back. And a second run started beside a first at chosen points, as a
// cron job beside a person's run would be: it changes nothing and says so,
// and the first completes. The series is made here, with bundles large
// enough that applying them takes a while.

#include "envskip.h"
#include "releaserig.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_lock.h"
#include "updateinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <functional>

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
    void secondRun_data();
    void secondRun();
    void wizardOpenWhileAutoStarts();

private:
    // Follows the output of p until a line holding what has been printed
    // count times after a line holding after, or until ready() holds once
    // such a line has been seen; false when the run ended before.
    bool follow(QProcess &p, const QString &after, const QString &what, int count,
                QByteArray &out, const std::function<bool()> &ready = {});
    // Runs -auto in root and kills it at such a line; its process id in pid.
    bool killAt(const QString &root, const QString &after, const QString &what, int count,
                QByteArray &out, qint64 &pid);
    // The process that holds the lock of the installation; 0 for none.
    static qint64 lockHolder(const QString &root);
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

bool TstCrash::follow(QProcess &p, const QString &after, const QString &what, int count,
                      QByteArray &out, const std::function<bool()> &ready)
{
    bool armed = false;
    int seen = 0;
    QByteArray pending;
    while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
        if (armed && ready && ready())
            return true;
        p.waitForReadyRead(ready ? 1 : 50);
        pending += p.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            out += line + "\n";
            armed = armed || line.contains(after.toLatin1());
            if (!ready && armed && line.contains(what.toLatin1()) && ++seen >= count)
                return true;
        }
    }
    return false;
}

bool TstCrash::killAt(const QString &root, const QString &after, const QString &what, int count,
                      QByteArray &out, qint64 &pid)
{
    QProcess p;
    rig->start(p, root, {"-auto"});
    pid = p.processId();
    if (!follow(p, after, what, count, out))
        return false;
    p.kill();
    p.waitForFinished();
    return true;
}

qint64 TstCrash::lockHolder(const QString &root)
{
    return CUpdateLock::holderOf(root + "tesk-9/restore/update.lock");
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
    qint64 killedPid = 0;
    QVERIFY2(killAt(root, after, what, count, out, killedPid), out.right(2000).constData());
    // The killed run's lock file is left behind, and nobody holds it.
    QVERIFY(killedPid > 0);
    QVERIFY(QFileInfo::exists(root + "tesk-9/restore/update.lock"));
    QCOMPARE(lockHolder(root), 0);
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

    // The next run takes the lock over, rolls the update back and completes
    // the series.
    const ReleaseRig::Result resumed = rig->run(root, {"-auto"});
    QVERIFY2(resumed.status == 0, resumed.out.right(3000).constData());
    QVERIFY(!resumed.out.contains("in progress"));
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

void TstCrash::secondRun_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("untilRecorded"); // stopped once a change is recorded as begun
    QTest::addColumn<QString>("counts"); // what the silent check reports meanwhile

    QTest::newRow("before any change") << "" << "Checking for updates" << 1 << false << "3 3";
    QTest::newRow("9.0-002 recorded as in progress")
        << "applying update 9.0-002" << "" << 0 << true << "2 3";
    QTest::newRow("inside the writes of 9.0-001")
        << "applying update 9.0-001" << "' written" << 300 << false << "3 3";
}

// The first run is stopped (SIGSTOP) at the chosen point while the second
// runs from start to end, then goes on.
void TstCrash::secondRun()
{
    QFETCH(QString, after);
    QFETCH(QString, what);
    QFETCH(int, count);
    QFETCH(bool, untilRecorded);
    QFETCH(QString, counts);
    const QString root = rig->makeRelease(QString("second-%1").arg(QTest::currentDataTag()).replace(' ', '-'),
                                          original);
    QVERIFY(!root.isEmpty());

    QProcess first;
    rig->start(first, root, {"-auto"});
    QByteArray out;
    const QString record = root + "tesk-9/restore/pending.xml";
    std::function<bool()> recorded;
    if (untilRecorded)
        recorded = [&] { return QFileInfo::exists(record); };
    QVERIFY2(follow(first, after, what, count, out, recorded), out.right(2000).constData());
    QCOMPARE(::kill(pid_t(first.processId()), SIGSTOP), 0);
    QCOMPARE(QFileInfo::exists(record), what != "Checking for updates");

    const QMap<QString, QString> before = tt::snapshot(root);
    const ReleaseRig::Result second = rig->run(root, {"-auto"});
    QCOMPARE(second.status, 255);
    const QByteArray refusal = "Another update of this TESK setup is in progress (process "
                               + QByteArray::number(first.processId()) + ").";
    QVERIFY2(second.out.contains(refusal), second.out.constData());
    // The silent check takes no lock and tells the truth.
    int status = -1;
    QCOMPARE(silentCheck(root, status), counts);
    QCOMPARE(status, counts.section(' ', 0, 0).toInt());
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());

    QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
    QVERIFY(first.waitForFinished(120000));
    out += first.readAllStandardOutput();
    QVERIFY2(first.exitStatus() == QProcess::NormalExit && first.exitCode() == 0,
             out.right(3000).constData());
    QVERIFY(!out.contains("rolling it back"));
    QVERIFY(ReleaseRig::files(root) == updatedFiles);
    QVERIFY(!pendingLeft(root));
    QCOMPARE(silentCheck(root, status), QString("0 3"));
    // One record in the log, the first run's: its date line, and no other.
    const QByteArray log = readFile(root + "tesk-9/restore/update.log");
    QVERIFY(log.startsWith("["));
    QVERIFY(!log.contains("\n["));
}

// The update wizard, open on its list, holds the installation: a scheduled
// run meanwhile changes nothing; once the wizard is closed, it goes ahead.
void TstCrash::wizardOpenWhileAutoStarts()
{
    const QString root = rig->makeRelease("wizard-open", original);
    QVERIFY(!root.isEmpty());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QProcess wizard;
    rig->start(wizard, root, {"-check-active"});
    QVERIFY(wizard.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(root), wizard.processId(), 30000);
    const QMap<QString, QString> before = tt::snapshot(root);

    const ReleaseRig::Result refused = rig->run(root, {"-auto"});
    QCOMPARE(refused.status, 255);
    QVERIFY2(refused.out.contains("Another update of this TESK setup is in progress (process "
                                  + QByteArray::number(wizard.processId()) + ")."),
             refused.out.constData());
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());
    QCOMPARE(wizard.state(), QProcess::Running);

    wizard.terminate();
    QVERIFY(wizard.waitForFinished(30000));
    const ReleaseRig::Result later = rig->run(root, {"-auto"});
    QVERIFY2(later.status == 0, later.out.right(3000).constData());
    QVERIFY(ReleaseRig::files(root) == updatedFiles);
}

QTEST_GUILESS_MAIN(TstCrash)
#include "tst_crash.moc"
