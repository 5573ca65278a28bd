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
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class TstLock : public QObject
{
    Q_OBJECT

private slots:
    void heldInThisProcess();
    void heldThroughAnInheritedFile();
    void cannotBeMade();
    void wrongKindAtItsName_data();
    void wrongKindAtItsName();
    void modeOfTheFile_data();
    void modeOfTheFile();
    void anotherAccountsFileGetsItsMode();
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
    QVERIFY(!CUpdateLock::heldByAnother(path));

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
    QVERIFY(holdWithFlock(holder, path));
    CUpdateLock lock(path);
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.holder(), holder.processId());
    QCOMPARE(lock.error(), QString());
    QVERIFY(CUpdateLock::heldByAnother(path));

    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(!CUpdateLock::heldByAnother(path));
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

void TstLock::wrongKindAtItsName_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("error");
    QTest::newRow("link to a missing file") << "link" << "'%1' is a symbolic link, where a plain file belongs; it was not followed";
    QTest::newRow("named pipe") << "pipe" << "'%1' is a named pipe, where a plain file belongs";
    QTest::newRow("second name") << "hard link" << "'%1' has another name (a hard link), where a file of its own belongs";
    QTest::newRow("folder") << "folder" << "'%1' is a folder, where a plain file belongs";
}

// Whoever may write the restore folder could put at the lock's name a link
// that has root make a file elsewhere, a named pipe that blocks every run,
// or a second name of a file anywhere on the disk (group-writable, root's)
// that root would empty and give the lock's mode. None of them is used, and
// what they lead to stays as it was.
void TstLock::wrongKindAtItsName()
{
    QFETCH(QString, stand);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    const QString elsewhere = tmp.filePath("elsewhere");
    const QByteArray name = QFile::encodeName(path);
    if (stand == "link") {
        QVERIFY(QFile::link(elsewhere, path));
    } else if (stand == "pipe") {
        QCOMPARE(::mkfifo(name.constData(), 0666), 0);
    } else if (stand == "hard link") {
        QVERIFY(writeFile(elsewhere, "someone's data\n"));
        QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), 0664), 0);
        QCOMPARE(::link(QFile::encodeName(elsewhere).constData(), name.constData()), 0);
    } else {
        QVERIFY(QDir().mkpath(path + "/inner"));
    }
    CUpdateLock lock(path);
    QElapsedTimer t;
    t.start();
    QVERIFY(!lock.tryLock());
    QVERIFY(t.elapsed() < 2000);
    QCOMPARE(lock.error(), error.arg(path));
    QVERIFY(!lock.denied());
    QCOMPARE(lock.holder(), 0);
    if (stand == "hard link") {
        QCOMPARE(readFile(elsewhere), QByteArray("someone's data\n"));
        QCOMPARE(modeOf(elsewhere), 0664);
    } else {
        QVERIFY(!QFileInfo::exists(elsewhere));
    }
}

void TstLock::modeOfTheFile_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("left"); // the mode of a file already there; -1 for none
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("sharedFolder"); // in a folder that its group may write
    QTest::addColumn<bool>("ownerOnly");
    QTest::newRow("a group that shares it") << 002 << -1 << 0660 << false << false;
    QTest::newRow("a group that may not write") << 022 << -1 << 0600 << false << false;
    QTest::newRow("a private umask") << 077 << -1 << 0600 << false << false;
    QTest::newRow("no umask: still nobody else") << 0 << -1 << 0660 << false << false;
    QTest::newRow("left readable by all") << 002 << 0644 << 0660 << false << false;
    QTest::newRow("left writable by all") << 022 << 0666 << 0600 << false << false;
    QTest::newRow("a shared restore folder") << 022 << -1 << 0660 << true << false;
    QTest::newRow("owner only, group's umask") << 002 << -1 << 0600 << false << true;
    QTest::newRow("owner only, shared folder") << 002 << -1 << 0600 << true << true;
    QTest::newRow("owner only, left shared") << 002 << 0660 << 0600 << true << true;
}

void TstLock::modeOfTheFile()
{
    QFETCH(int, umask);
    QFETCH(int, left);
    QFETCH(int, mode);
    QFETCH(bool, sharedFolder);
    QFETCH(bool, ownerOnly);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    if (left >= 0) {
        QVERIFY(writeFile(path, ""));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(left)), 0);
    }
    if (sharedFolder)
        QCOMPARE(::chmod(QFile::encodeName(tmp.path()).constData(), 02770), 0);
    UmaskGuard guard(umask);
    CUpdateLock lock(path, ownerOnly);
    QVERIFY(lock.tryLock());
    QCOMPARE(modeOf(path), mode);
}

// A file that an earlier version left readable by all, owned by a member
// of the group: root's run gives it the lock's mode at once, so that an
// account that can only read it no longer holds the lock and keeps the
// administrators out. The owner stays.
void TstLock::anotherAccountsFileGetsItsMode()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to meet a lock file of another account");
    const passwd *other = ::getpwnam("nobody");
    if (!other)
        ENV_SKIP("needs the account nobody");
    const uid_t owner = other->pw_uid;
    QTemporaryDir tmp;
    const QString path = tmp.filePath("update.lock");
    QVERIFY(writeFile(path, "4242\n"));
    QCOMPARE(::chown(QFile::encodeName(path).constData(), owner, other->pw_gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    UmaskGuard guard(002);
    CUpdateLock lock(path);
    QVERIFY(lock.tryLock());
    QCOMPARE(modeOf(path), 0660);
    struct stat file = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &file), 0);
    QCOMPARE(file.st_uid, owner);
}

// A lock file as root leaves it, and one that an earlier version left
// readable by all: an account that may only read the installation can take
// neither, and is told it may not. Held by root's run, a file that the
// account may not open still keeps it out as held. Run as root, the test
// makes the files and runs itself again as nobody, which finds them in
// TST_LOCK_DIR.
void TstLock::readerCannotTakeIt()
{
    const QString dir = qEnvironmentVariable("TST_LOCK_DIR");
    if (dir.isEmpty()) {
        if (::geteuid() != 0)
            ENV_SKIP("needs root, to make the lock files that another account meets");
        QTemporaryDir tmp(QDir::tempPath() + "/tesk_lock-XXXXXX");
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions::fromInt(0x7755)));
        UmaskGuard guard(022);
        {
            CUpdateLock made(tmp.filePath("made.lock"));
            QVERIFY(made.tryLock());
        }
        CUpdateLock held(tmp.filePath("held.lock"));
        QVERIFY(held.tryLock());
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
        QVERIFY(!CUpdateLock::heldByAnother(dir + "/" + name));
    }
    // Nor can the system's flock(1) hold it for the account.
    QVERIFY(QProcess::execute("flock", {"--nonblock", dir + "/made.lock", "true"}) != 0);

    // Held, by a process this account may not even see.
    CUpdateLock lock(dir + "/held.lock");
    QVERIFY(!lock.tryLock());
    QCOMPARE(lock.error(), QString());
    QVERIFY(!lock.denied());
    QCOMPARE(lock.holder(), 0);
    QVERIFY(CUpdateLock::heldByAnother(dir + "/held.lock"));
}

QTEST_GUILESS_MAIN(TstLock)
#include "tst_lock.moc"
