// A run's hold on an installation as it opens: the restore folder it makes
// where it is missing is shared as the installation's folder is, and what
// a download killed half-way left in the bundle folder goes once the run
// holds the lock, and nothing else there.

#include "testfiles.h"
#include "update_lock.h"
#include "update_restoredir.h"
#include "update_seriesdata.h"
#include "update_session.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TstSession : public QObject
{
    Q_OBJECT

private slots:
    void madeRestoreFolderIsShared_data();
    void madeRestoreFolderIsShared();
    void cutShortDownloadsGo();
    void cutShortDownloadsStayWithoutTheLock();
};

void TstSession::madeRestoreFolderIsShared_data()
{
    QTest::addColumn<int>("setupMode");
    QTest::addColumn<int>("restoreMode"); // of the restore folder and "tmp" made
    // Root's cron run with umask 077 makes the folders the next member uses.
    QTest::newRow("a group's release") << 02775 << 02770;
    QTest::newRow("a release of its owner") << 0755 << 0700;
}

// The run makes the restore folder and the bundle folder with its umask;
// where the installation's folder is shared with its group, both are the
// group's to write and enter as well.
void TstSession::madeRestoreFolderIsShared()
{
    QFETCH(int, setupMode);
    QFETCH(int, restoreMode);
    QTemporaryDir tmp;
    const QString setup = tmp.filePath("tesk-9");
    QVERIFY(QDir().mkpath(setup));
    QCOMPARE(::chmod(QFile::encodeName(setup).constData(), mode_t(setupMode)), 0);
    const QString restore = setup + "/restore";

    UmaskGuard guard(077);
    CUpdateSession session(restore);
    CSeriesData restores;
    CRestoreDir::nameRestoreSeries(restores);
    QCOMPARE(int(session.open(restores, CUpdateSession::Change, tmp.path() + "/", false)),
             int(CUpdateSession::Opened));
    QVERIFY(session.locked());
    // A set-group-id folder passes its bit on to the folder made in it.
    QCOMPARE(modeOf(restore) & 0777, restoreMode & 0777);
    QCOMPARE(modeOf(restore + "/tmp") & 0777, restoreMode & 0777);
    const int fileMode = (restoreMode & 0070) ? 0660 : 0600;
    QCOMPARE(modeOf(restore + "/restores.xml"), fileMode);
}

// A run that holds the lock removes the private files of downloads that a
// killed run left in the bundle folder: a dot, a bundle's name,
// ".unsaved-" (or, from an older build, a dot) and six letters. Every other
// entry stays, the signals of a hand-over aside.
void TstSession::cutShortDownloadsGo()
{
    QTemporaryDir tmp;
    const QString restore = tmp.filePath("tesk-9/restore");
    const QString bundles = restore + "/tmp/";
    QVERIFY(QDir().mkpath(bundles));
    const QStringList leftovers = {".9.0-113.pck.unsaved-EYlNZL", ".9.0-002.rst.unsaved-a1B2c3",
                                   ".9.0-114.pck.EYlNZL", ".9.0-003.rst.a1B2c3"};
    const QStringList others = {"9.0-001.pck", "9.0-002.rst", ".restores.xml.EYlNZL",
                                ".restores.xml.unsaved-EYlNZL", ".notes.txt.EYlNZL",
                                ".9.0-003.pck.short", "9.0-004.pck.EYlNZL",
                                "9.0-004.pck.unsaved-EYlNZL", ".9.0-005.pck.EYlNZ-",
                                ".9.0-005.pck.unsaved-EYlNZ-"};
    for (const QString &name : leftovers + others)
        QVERIFY(writeFile(bundles + name, "bytes"));
    // Only plain files go: a folder of the same form stays.
    QVERIFY(QDir().mkpath(bundles + ".9.0-006.pck.ABCDEF/inside"));

    CUpdateSession session(restore);
    CSeriesData restores;
    CRestoreDir::nameRestoreSeries(restores);
    QCOMPARE(int(session.open(restores, CUpdateSession::Change, tmp.path() + "/", false)),
             int(CUpdateSession::Opened));
    QStringList expected = others;
    expected << ".9.0-006.pck.ABCDEF";
    expected.sort();
    QCOMPARE(QDir(bundles).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name),
             expected);
}

// While another run holds the lock, its download may be the one in
// progress: nothing in the bundle folder is touched, nor by a run that only
// looks.
void TstSession::cutShortDownloadsStayWithoutTheLock()
{
    QTemporaryDir tmp;
    const QString restore = tmp.filePath("tesk-9/restore");
    const QString bundles = restore + "/tmp/";
    QVERIFY(QDir().mkpath(bundles));
    const QString leftover = bundles + ".9.0-113.pck.EYlNZL";
    QVERIFY(writeFile(leftover, "bytes"));

    CSeriesData restores;
    CRestoreDir::nameRestoreSeries(restores);
    CUpdateSession looking(restore);
    QCOMPARE(int(looking.open(restores, CUpdateSession::LookOnly, tmp.path() + "/", false)),
             int(CUpdateSession::Opened));
    QVERIFY(QFileInfo::exists(leftover));

    CUpdateLock other(CRestoreDir(restore).lockFile());
    QVERIFY(other.tryLock());
    CUpdateSession second(restore);
    QCOMPARE(int(second.open(restores, CUpdateSession::Change, tmp.path() + "/", false)),
             int(CUpdateSession::InProgress));
    QVERIFY(QFileInfo::exists(leftover));
}

QTEST_GUILESS_MAIN(TstSession)
#include "tst_session.moc"
