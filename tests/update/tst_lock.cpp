// The lock of an installation against other processes: held by another, it
// is refused and its holder named; left by a killed holder, it is taken
// over at once.

#include "testfiles.h"
#include "update_lock.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TstLock : public QObject
{
    Q_OBJECT

private slots:
    void heldByThisProcessNamesIt();
    void heldByAnotherProcess();
    void cannotBeMade();
};

void TstLock::heldByThisProcessNamesIt()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    CUpdateLock first(path);
    QVERIFY(first.tryLock());
    QVERIFY(first.isLocked());
    QCOMPARE(readFile(path), QByteArray::number(QCoreApplication::applicationPid()) + "\n");

    // A second holder, even in the same process, is refused.
    CUpdateLock second(path);
    QVERIFY(!second.tryLock());
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    QCOMPARE(second.error(), QString());

    first.unlock();
    QVERIFY(second.tryLock());
    QVERIFY(QFile::exists(path));
}

// A shell holds the lock with the system's flock(1) as another run would,
// and is killed as a run can be.
void TstLock::heldByAnotherProcess()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    writeFile(path, "4242\n");
    QProcess holder;
    holder.start("sh", {"-c", "exec 9>>\"$1\" && flock --exclusive 9 && echo locked && exec sleep 60",
                        "sh", path});
    QVERIFY(holder.waitForReadyRead(10000));
    CUpdateLock lock(path);
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.holder(), 4242);
    QCOMPARE(lock.error(), QString());

    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(lock.tryLock());
    QCOMPARE(readFile(path), QByteArray::number(QCoreApplication::applicationPid()) + "\n");
}

void TstLock::cannotBeMade()
{
    QTemporaryDir tmp;
    CUpdateLock lock(tmp.filePath("missing/update.lock"));
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.holder(), 0);
    QCOMPARE(lock.error(), "Cannot open the lock file '" + tmp.filePath("missing/update.lock")
                               + "': No such file or directory");
}

QTEST_GUILESS_MAIN(TstLock)
#include "tst_lock.moc"
