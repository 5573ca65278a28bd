// The lock of an installation against other processes: held by another, it
// is refused and its holder named, never a process that no longer holds it;
// left by a killed holder, it is taken over at once; made for those who may
// change the installation alone, so that a reader can neither open nor hold
// it.

#include "envskip.h"
#include "testchild.h"
#include "testfiles.h"
#include "update_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

int modeOf(const QString &path)
{
    struct stat file = {};
    return ::stat(QFile::encodeName(path).constData(), &file) == 0 ? int(file.st_mode & 07777) : -1;
}

// The umask of the test, put back when it ends.
class UmaskGuard
{
public:
    explicit UmaskGuard(int mask) : saved(::umask(mode_t(mask))) {}
    ~UmaskGuard() { ::umask(saved); }

private:
    mode_t saved;
};

} // namespace

class TstLock : public QObject
{
    Q_OBJECT

private slots:
    void heldInThisProcess();
    void heldThroughAnInheritedFile();
    void cannotBeMade();
    void linkAtItsName();
    void modeOfTheFile_data();
    void modeOfTheFile();
    void readerCannotTakeIt();
};

void TstLock::heldInThisProcess()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    CUpdateLock first(path);
    QVERIFY(first.tryLock());
    QVERIFY(first.isLocked());
    QCOMPARE(CUpdateLock::holderOf(path), QCoreApplication::applicationPid());

    // A second holder, even in the same process, is refused.
    CUpdateLock second(path);
    QVERIFY(!second.tryLock());
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    QCOMPARE(second.error(), QString());
    QVERIFY(!second.denied());

    first.unlock();
    QCOMPARE(CUpdateLock::holderOf(path), 0);
    QVERIFY(second.tryLock());
    QVERIFY(QFile::exists(path));
}

// A shell holds the lock with the system's flock(1), which ends once it has
// taken it for the shell; the file still holds the number an ended run of
// an earlier version wrote. The holder named is the shell, and once it is
// killed, as a run can be, the lock is free.
void TstLock::heldThroughAnInheritedFile()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    writeFile(path, "4242\n");
    QProcess holder;
    holder.start("sh", {"-c", "exec 9<>\"$1\" && flock --exclusive 9 && echo locked && exec sleep 60",
                        "sh", path});
    QVERIFY(holder.waitForReadyRead(10000));
    CUpdateLock lock(path);
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.holder(), holder.processId());
    QCOMPARE(lock.error(), QString());

    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(lock.tryLock());
    // The stale number is gone: nothing in the file names a process.
    QCOMPARE(readFile(path), QByteArray());
}

void TstLock::cannotBeMade()
{
    QTemporaryDir tmp;
    CUpdateLock lock(tmp.filePath("missing/update.lock"));
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.holder(), 0);
    QVERIFY(!lock.denied());
    QCOMPARE(lock.error(), "Cannot open the lock file '" + tmp.filePath("missing/update.lock")
                               + "': No such file or directory");
}

// Whoever may write the restore folder could lead the lock elsewhere, to a
// file that root would then make.
void TstLock::linkAtItsName()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    QVERIFY(QFile::link(tmp.filePath("elsewhere"), path));
    CUpdateLock lock(path);
    QVERIFY(!lock.tryLock());
    QVERIFY(lock.error().startsWith("Cannot open the lock file '" + path + "': "));
    QVERIFY(!QFileInfo::exists(tmp.filePath("elsewhere")));
}

void TstLock::modeOfTheFile_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("left"); // the mode of a file already there; -1 for none
    QTest::addColumn<int>("mode");
    QTest::newRow("a group that shares it") << 002 << -1 << 0660;
    QTest::newRow("a group that may not write") << 022 << -1 << 0600;
    QTest::newRow("a private umask") << 077 << -1 << 0600;
    QTest::newRow("no umask: still nobody else") << 0 << -1 << 0660;
    QTest::newRow("left readable by all") << 002 << 0644 << 0660;
    QTest::newRow("left writable by all") << 022 << 0666 << 0600;
}

void TstLock::modeOfTheFile()
{
    QFETCH(int, umask);
    QFETCH(int, left);
    QFETCH(int, mode);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    if (left >= 0) {
        QVERIFY(writeFile(path, ""));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(left)), 0);
    }
    UmaskGuard guard(umask);
    CUpdateLock lock(path);
    QVERIFY(lock.tryLock());
    QCOMPARE(modeOf(path), mode);
}

// A lock file as root leaves it, and one that an earlier version left
// readable by all: an account that may only read the installation can take
// neither, and is told it may not. Run as root, the test makes the files and
// runs itself again as nobody, which finds them in TST_LOCK_DIR.
void TstLock::readerCannotTakeIt()
{
    const QString dir = qEnvironmentVariable("TST_LOCK_DIR");
    if (dir.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, to make the lock files that another account meets");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_lock-XXXXXX");
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions::fromInt(0x7755)));
        {
            UmaskGuard guard(022);
            CUpdateLock made(tmp.filePath("made.lock"));
            QVERIFY(made.tryLock());
        }
        QVERIFY(writeFile(tmp.filePath("old.lock"), "4242\n"));
        QVERIFY(QFile::setPermissions(tmp.filePath("old.lock"), QFile::Permissions::fromInt(0x6444)));
        const QString failure = runTestFunction(tmp.filePath("bin/tst_lock"), "readerCannotTakeIt",
                                                {"TST_LOCK_DIR=" + tmp.path()}, true);
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    for (const char *name : {"made.lock", "old.lock", "new.lock"}) {
        CUpdateLock lock(dir + "/" + name);
        QVERIFY(!lock.tryLock());
        QVERIFY(lock.denied());
        QVERIFY2(lock.error().endsWith(": Permission denied"), qPrintable(lock.error()));
    }
    // Nor can the system's flock(1) hold it for the account.
    QVERIFY(QProcess::execute("flock", {"--nonblock", dir + "/made.lock", "true"}) != 0);
}

QTEST_GUILESS_MAIN(TstLock)
#include "tst_lock.moc"
