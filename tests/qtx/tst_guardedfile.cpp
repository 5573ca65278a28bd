/*
 * Puts entries of many kinds in a temporary folder, works on them through GuardedFolder,
 * GuardedSaveFile and saveGuarded, and then checks both the entry and a second folder beside it.
 * The second folder holds the files that links and second names lead to, so harm done through a
 * name shows up there. Slots ending in _data fill the table from which the slot of the same name
 * fetches one row per run, and init() rebuilds both folders before each run. Results are judged
 * with bare system calls such as lstat, not by asking the classes under test. Some tests hand
 * entries to another account or change the umask, which belongs to the whole process and has to be
 * put back.
 */
#include "qtx_guardedfile.h"

#include "envskip.h"
#include "smallfs.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using qtx::GuardedFolder;
using qtx::GuardedSaveFile;

// What another account may leave in a folder it can write, against every
// way the program touches a name there. Whatever stands at the name, a file
// outside the folder is never written, created or removed through it.
class TstGuardedFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void whateverStandsAtTheName_data();
    void whateverStandsAtTheName();
    void refusalCause_data();
    void refusalCause();
    void removalRacingALink();
    void keepsOwnerGroupAndMode();
    void keepsGroupAndMode_data();
    void keepsGroupAndMode();
    void steadyRead_data();
    void steadyRead();
    void fullDiskKeepsTheOldFile();
    void namesTheFileSystemAllows_data();
    void namesTheFileSystemAllows();
    void streams_data();
    void streams();
    void linkRule_data();
    void linkRule();
    void sharesAsTheFolder_data();
    void sharesAsTheFolder();
    void sharesEntriesOfItsOwn_data();
    void sharesEntriesOfItsOwn();

private:
    // The two folders are siblings under one temporary directory, so they share a file system;
    // hard links and renames between them depend on that.
    QString folder() const { return base.path() + "/folder"; }
    QString outside() const { return base.path() + "/outside"; }
    void standAt(const QString &name, const QString &stand);
    // The outside files as they were made.
    void checkOutsideUntouched();

    // Lives as long as the test object, not for one row, which is why init() has to empty the
    // folders itself.
    QTemporaryDir base;
};

// QtTest calls this before every row of every test, so no row sees what an earlier one left or
// changed.
void TstGuardedFile::init()
{
    QVERIFY(base.isValid());
    QDir(folder()).removeRecursively();
    QDir(outside()).removeRecursively();
    QVERIFY(QDir().mkpath(folder()));
    // Making the subfolder also makes its parent, which the next line writes into.
    QVERIFY(QDir().mkpath(outside() + "/keep"));
    QVERIFY(writeFile(outside() + "/target.txt", "outside"));
    // Forty files give a removal that strays through a link plenty to destroy, and
    // checkOutsideUntouched() counts on exactly this number and these contents.
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(outside() + QString("/keep/f%1").arg(i), "kept"));
}

// Makes one kind of entry at the name, picked by a word from the data tables. A failed check in
// here returns only from this helper; the calling test goes on, though QtTest has already marked
// it failed.
void TstGuardedFile::standAt(const QString &name, const QString &stand)
{
    const QString path = folder() + "/" + name;
    const QByteArray bytes = QFile::encodeName(path);
    if (stand == "plain") {
        QVERIFY(writeFile(path, "old"));
    } else if (stand == "link") {
        QVERIFY(QFile::link(outside() + "/target.txt", path));
    } else if (stand == "dangling") {
        // The target does not exist, so an open that follows the link and may create files would
        // make new.txt outside. checkOutsideUntouched() looks for just that file.
        QVERIFY(QFile::link(outside() + "/new.txt", path));
    } else if (stand == "folder") {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(writeFile(path + "/inner", "inner"));
        // A recursive removal of this folder meets a link to the forty outside files; it has to
        // remove the link itself and not descend through it.
        QVERIFY(QFile::link(outside() + "/keep", path + "/out"));
    } else if (stand == "pipe") {
        QCOMPARE(::mkfifo(bytes.constData(), 0666), 0);
    } else if (stand == "hardlink") {
        // Both names now stand for one inode with a link count of 2, so bytes written in place
        // through the entry would appear in target.txt as well.
        QCOMPARE(::link(QFile::encodeName(outside() + "/target.txt").constData(), bytes.constData()), 0);
    } else {
        // "missing" makes nothing on purpose. A misspelt word also ends up here and fails instead
        // of passing as an absent entry.
        QCOMPARE(stand, QString("missing"));
    }
}

void TstGuardedFile::checkOutsideUntouched()
{
    QCOMPARE(readFile(outside() + "/target.txt"), QByteArray("outside"));
    // Exists only if something was created through the dangling link.
    QVERIFY(!QFileInfo::exists(outside() + "/new.txt"));
    const QStringList kept = QDir(outside() + "/keep").entryList(QDir::Files);
    QCOMPARE(kept.size(), 40);
    for (const QString &name : kept) {
        QCOMPARE(readFile(outside() + "/keep/" + name), QByteArray("kept"));
        // Contents alone would not show a changed mode, so the owner's write bit is checked as
        // well.
        QCOMPARE(QFileInfo(outside() + "/keep/" + name).permissions() & QFileDevice::WriteOwner,
                 QFileDevice::WriteOwner);
    }
}

void TstGuardedFile::whateverStandsAtTheName_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("succeeds");
    // What the name holds afterwards: file contents, "<gone>", or what stood
    // there ("<as before>").
    QTest::addColumn<QByteArray>("after");

    const QByteArray same = "<as before>";
    const QByteArray gone = "<gone>";
    // One line per kind of entry: which operations succeed, and what a successful read or append
    // gives. The two byte arrays are used only where the matching flag is true, so they stay empty
    // elsewhere.
    struct Row {
        const char *stand;
        bool read, append, create, save;
        QByteArray readGives, appendGives;
    };
    const Row rows[] = {
        {"missing", false, true, true, true, "", "new"},
        {"plain", true, true, false, true, "old", "oldnew"},
        {"link", false, false, false, true, "", ""},
        {"dangling", false, false, false, true, "", ""},
        {"folder", false, false, false, false, "", ""},
        {"pipe", false, false, false, true, "", ""},
        // Read through a second name is harmless; written through, it would
        // change a file anywhere on the disk.
        {"hardlink", true, false, false, true, "outside", ""},
    };
    // Seven kinds of entry times six operations make 42 rows. A refused operation expects the
    // entry as it was; for a successful read, "after" holds the bytes read, not a state of the
    // entry.
    for (const Row &r : rows) {
        QTest::addRow("%s read", r.stand) << r.stand << "read" << r.read << (r.read ? r.readGives : same);
        QTest::addRow("%s append", r.stand) << r.stand << "append" << r.append << (r.append ? r.appendGives : same);
        QTest::addRow("%s create", r.stand) << r.stand << "create" << r.create << (r.create ? QByteArray("new") : same);
        QTest::addRow("%s save", r.stand) << r.stand << "save" << r.save << (r.save ? QByteArray("new") : same);
        // Removal succeeds for every kind, a missing name included, because the goal is that the
        // name is gone. removalRacingALink() relies on this when it clears up names that may no
        // longer exist.
        QTest::addRow("%s remove", r.stand) << r.stand << "remove" << true << gone;
        // Only a pipe or a device is opened as a stream, and a pipe only
        // while someone reads it.
        QTest::addRow("%s stream", r.stand) << r.stand << "stream" << false << same;
    }
}

void TstGuardedFile::whateverStandsAtTheName()
{
    QFETCH(QString, stand);
    QFETCH(QString, operation);
    QFETCH(bool, succeeds);
    QFETCH(QByteArray, after);

    standAt("entry", stand);
    const QString path = folder() + "/entry";
    struct stat before = {};
    // lstat describes a link itself rather than its target, so a link replaced by a file shows up
    // in the comparison below, and a dangling link counts as standing there.
    const bool stood = ::lstat(QFile::encodeName(path).constData(), &before) == 0;

    GuardedFolder dir(folder());
    QVERIFY2(dir.isOpen(), qPrintable(dir.errorString()));
    QString error;
    bool ok = false;
    QByteArray read;
    if (operation == "read") {
        QFile file;
        ok = dir.open("entry", file, QIODevice::ReadOnly, &error);
        if (ok)
            read = file.readAll();
    } else if (operation == "append" || operation == "create") {
        // The file is local to this branch, so it is closed and its buffered bytes are written out
        // before the contents are compared further down.
        QFile file;
        // NewOnly refuses a name where something already stands, so "create" succeeds only for the
        // missing entry. Append makes a missing file and adds to a plain one: "old" becomes
        // "oldnew".
        const QIODevice::OpenMode mode = operation == "append" ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::NewOnly;
        ok = dir.open("entry", file, mode, &error);
        if (ok)
            QCOMPARE(file.write("new"), qint64(3));
    } else if (operation == "save") {
        // saveGuarded() reports through its return value: an empty string means success, anything
        // else is the error text.
        error = qtx::saveGuarded(path, "new", QString());
        ok = error.isEmpty();
    } else if (operation == "stream") {
        const int fd = dir.openStream("entry", false, &error);
        ok = fd >= 0;
        if (ok)
            ::close(fd);
    } else {
        ok = dir.remove("entry", &error);
    }
    QCOMPARE(ok, succeeds);
    // A refusal says what stands there, by its path.
    if (!ok)
        QVERIFY2(error.contains(path), qPrintable(error));
    if (operation == "read" && ok)
        QCOMPARE(read, after);

    struct stat now = {};
    const bool stands = ::lstat(QFile::encodeName(path).constData(), &now) == 0;
    if (after == "<gone>") {
        QVERIFY(!stands);
    } else if (after == "<as before>" || operation == "read") {
        // A read takes this branch even when it succeeds, since reading may not alter the entry.
        // Equal inode and mode show that it was neither replaced nor changed; where nothing stood,
        // nothing may have been made.
        QCOMPARE(stands, stood);
        if (stood) {
            QCOMPARE(now.st_ino, before.st_ino);
            QCOMPARE(now.st_mode, before.st_mode);
        }
    } else {
        QVERIFY(stands && S_ISREG(now.st_mode));
        // A save over the hard link has to end in a new inode with a single name. A count of 2
        // would mean the bytes went into the file shared with target.txt.
        QCOMPARE(int(now.st_nlink), 1);
        QCOMPARE(readFile(path), after);
    }
    checkOutsideUntouched();
    // Nothing private is left beside the name.
    const QStringList left = QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Hidden and System make the listing include dot files, pipes and dangling links, which QDir
    // otherwise leaves out. A temporary file that outlived its operation would therefore be seen.
    QVERIFY2(left.isEmpty() || left == QStringList{"entry"}, qPrintable(left.join(", ")));
}

void TstGuardedFile::refusalCause_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<int>("cause");
    QTest::newRow("link") << "link" << ELOOP;
    QTest::newRow("dangling link") << "dangling" << ELOOP;
    QTest::newRow("folder") << "folder" << EISDIR;
    // On Linux a bare O_RDWR open of a pipe succeeds even without a reader, so this cause, like
    // the one for the second name, would not come from simply passing the flags on.
    QTest::newRow("named pipe") << "pipe" << ENXIO;
    QTest::newRow("second name") << "hardlink" << EMLINK;
    // Not a word standAt() knows: the test skips that call and points the GuardedFolder at a path
    // that does not exist.
    QTest::newRow("no folder") << "no folder" << ENOENT;
}

// Why a descriptor was refused, for a caller that tells a refusal of what
// stands there from a want of rights or a missing folder.
void TstGuardedFile::refusalCause()
{
    QFETCH(QString, stand);
    QFETCH(int, cause);
    const QString where = stand == "no folder" ? folder() + "/missing" : folder();
    if (stand != "no folder")
        standAt("entry", stand);
    // For the "no folder" row the object is built on a missing folder and used all the same; the
    // failure has to come out of openDescriptor() below.
    GuardedFolder dir(where);
    QString error;
    // Cleared so that a value left by an earlier call cannot pass for the expected cause.
    errno = 0;
    QCOMPARE(dir.openDescriptor("entry", O_RDWR | O_CREAT, &error), -1);
    // Read straight after the call. A system call placed in between could overwrite errno.
    QCOMPARE(errno, cause);
    QVERIFY2(error.contains(where), qPrintable(error));
    checkOutsideUntouched();
}

void TstGuardedFile::removalRacingALink()
{
    // Another account swaps a folder of its own at the name with a link to
    // a folder it may not touch, as fast as it can, while the name is
    // removed: what is removed is reached from descriptors, so the swap
    // finds nothing outside to remove.
    GuardedFolder dir(folder());
    QVERIFY(dir.isOpen());
    const QByteArray name = QFile::encodeName(folder() + "/U_TERM");
    // RENAME_EXCHANGE swaps two names in one step and needs both to exist. Once the removal has
    // taken one away the call simply fails, and the thread keeps trying until it is told to stop.
    const QByteArray alt = QFile::encodeName(folder() + "/alt");
    int removed = 0;
    // Whether a swap lands in the middle of a removal is a matter of timing, so one round would
    // prove little.
    for (int round = 0; round < 200; ++round) {
        // The files lie two levels down, so the removal has to descend twice, and a swap can hit
        // it at either step.
        QVERIFY(QDir().mkpath(folder() + "/U_TERM/sub"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(writeFile(folder() + QString("/U_TERM/sub/f%1").arg(i), "x"));
        QVERIFY(QFile::link(outside() + "/keep", folder() + "/alt"));

        std::atomic<bool> stop{false};
        // From here to the join no check may return early: destroying a std::thread that has not
        // been joined ends the whole process. The thread also holds references to locals of this
        // round.
        std::thread swapper([&] {
            while (!stop.load())
                ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, alt.constData(), RENAME_EXCHANGE);
        });
        QString error;
        // Counted, not checked, because a removal may fail when the swap gets in its way. What may
        // not happen in any round is damage outside.
        removed += dir.remove("U_TERM", &error) ? 1 : 0;
        stop = true;
        swapper.join();

        // With the swapping over, either name may hold the folder, the link or nothing, and both
        // removals must succeed whichever it is. This also clears the names for the next round.
        QVERIFY(dir.remove("U_TERM", &error));
        QVERIFY(dir.remove("alt", &error));
        checkOutsideUntouched();
    }
    // If no removal had ever succeeded under the swap, the rounds would show only that remove()
    // gives up.
    QVERIFY(removed > 0);
}

void TstGuardedFile::keepsOwnerGroupAndMode()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to leave a file of another account");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        ENV_SKIP("needs the account nobody");
    const QString path = folder() + "/result";
    const QByteArray bytes = QFile::encodeName(path);
    // With this mask a newly made file cannot have group bits, so the 0640 found after the first
    // save must have been carried over from the old file.
    const mode_t mask = ::umask(077);

    QVERIFY(writeFile(path, "old"));
    QCOMPARE(::chown(bytes.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    QCOMPARE(::chmod(bytes.constData(), 0640), 0);
    // The last argument asks for the owner, group and mode of the old file; the second save below
    // leaves it out.
    QCOMPARE(qtx::saveGuarded(path, "kept", QString(), true), QString());
    struct stat kept = {};
    QCOMPARE(::stat(bytes.constData(), &kept), 0);
    QCOMPARE(kept.st_uid, nobody->pw_uid);
    QCOMPARE(kept.st_gid, nobody->pw_gid);
    QCOMPARE(int(kept.st_mode & 07777), 0640);
    QCOMPARE(readFile(path), QByteArray("kept"));

    // Without being asked, the new file is this account's own.
    QCOMPARE(qtx::saveGuarded(path, "own", QString()), QString());
    struct stat own = {};
    QCOMPARE(::stat(bytes.constData(), &own), 0);
    ::umask(mask);
    QCOMPARE(own.st_uid, ::geteuid());
    // The old 0640 is not carried over this time, and the mask of 077 leaves nothing for group and
    // others.
    QCOMPARE(int(own.st_mode & 07777), 0600);
}

void TstGuardedFile::keepsGroupAndMode_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<int>("expectedMode");
    // The permission bits of a plain file of its own, for a file a group
    // shares; a set-id bit never, nor anything of a file with a second name.
    QTest::newRow("shared") << "plain" << 0664 << true << 0664;
    QTest::newRow("private") << "plain" << 0600 << true << 0600;
    // The set-id bits 06000 are dropped and the rest stays: 06775 & 0777 is 0775.
    QTest::newRow("set-id bits") << "plain" << 06775 << true << 0775;
    // The old mode is ignored, so the file gets what creation gives: 0666 less the umask 022 is
    // 0644. The group is not taken over either.
    QTest::newRow("second name") << "hardlink" << 0664 << false << 0644;
    QTest::newRow("link") << "link" << 0664 << false << 0644;
}

void TstGuardedFile::keepsGroupAndMode()
{
    QFETCH(QString, stand);
    QFETCH(int, mode);
    QFETCH(bool, kept);
    QFETCH(int, expectedMode);
    if (::geteuid() != 0)
        ENV_SKIP("needs root, to leave a file of another account and group");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        ENV_SKIP("needs the account nobody");
    const QString path = folder() + "/restores.xml";
    const QByteArray bytes = QFile::encodeName(path);
    // The file whose owner and mode are set up: the entry itself if plain, otherwise target.txt,
    // which the entry leads to or shares an inode with.
    const QByteArray old = QFile::encodeName(stand == "plain" ? path : outside() + "/target.txt");
    if (stand == "plain")
        QVERIFY(writeFile(path, "old"));
    else
        standAt("restores.xml", stand);
    // Owner first, mode second: on Linux chown clears the set-id bits of an executable file, which
    // would spoil the row that starts from 06775.
    QCOMPARE(::chown(old.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    QCOMPARE(::chmod(old.constData(), mode_t(mode)), 0);

    // The mask is put back before the result is checked, because a failed check returns at once
    // and the mask would stay in force for later tests.
    const mode_t mask = ::umask(022);
    GuardedSaveFile file(path);
    // Set before open(), as are the options in sharesAsTheFolder().
    file.setKeepGroupAndMode(true);
    const bool written = file.open() && file.write("new") && file.commit().isEmpty();
    ::umask(mask);
    QVERIFY2(written, qPrintable(file.errorString()));
    struct stat now = {};
    QCOMPARE(::lstat(bytes.constData(), &now), 0);
    QVERIFY(S_ISREG(now.st_mode));
    QCOMPARE(readFile(path), QByteArray("new"));
    // The new file is this account's own, whoever owned the old one.
    QCOMPARE(now.st_uid, ::geteuid());
    // The test runs as root, whose group is normally not that of nobody, so a match means the
    // group came from the old file.
    QCOMPARE(now.st_gid == nobody->pw_gid, kept);
    QCOMPARE(int(now.st_mode & 07777), expectedMode);
    // The file the name also stood for is as it was.
    if (stand != "plain") {
        struct stat other = {};
        QCOMPARE(::stat(old.constData(), &other), 0);
        // Keeping the mode must not turn into a chmod of the old file through its other name:
        // target.txt still has the mode set above.
        QCOMPARE(int(other.st_mode & 07777), mode);
        QCOMPARE(readFile(outside() + "/target.txt"), QByteArray("outside"));
    }
}

void TstGuardedFile::steadyRead_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("owner"); // "self" or "nobody"
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("opens");
    // Whether openSteady() hands out a copy instead of the entry itself. Rows that do not open
    // return before this is looked at.
    QTest::addColumn<bool>("copied");
    QTest::newRow("own, others read") << "plain" << "self" << 0644 << true << false;
    QTest::newRow("own, private") << "plain" << "self" << 0600 << true << false;
    // Whoever may write it could change it while it is read.
    QTest::newRow("own, the group writes") << "plain" << "self" << 0664 << true << true;
    // Group may not write here but others may (the 2 in the last digit), so a test of the group
    // bit alone would miss it.
    QTest::newRow("own, all write") << "plain" << "self" << 0646 << true << true;
    QTest::newRow("another account's") << "plain" << "nobody" << 0644 << true << true;
    QTest::newRow("another account's, private") << "plain" << "nobody" << 0600 << true << true;
    QTest::newRow("a second name") << "hardlink" << "self" << 0644 << true << true;
    QTest::newRow("link") << "link" << "self" << 0644 << false << false;
    QTest::newRow("pipe") << "pipe" << "self" << 0644 << false << false;
    QTest::newRow("folder") << "folder" << "self" << 0755 << false << false;
    QTest::newRow("missing") << "missing" << "self" << 0644 << false << false;
}

void TstGuardedFile::steadyRead()
{
    QFETCH(QString, stand);
    QFETCH(QString, owner);
    QFETCH(int, mode);
    QFETCH(bool, opens);
    QFETCH(bool, copied);
    const QString path = folder() + "/9.0-001.pck";
    const QByteArray bytes = QFile::encodeName(path);
    // 3 MiB and three bytes, 3145731 in all. The different tail makes a copy that stops early or
    // loses its last short block fail the comparison.
    const QByteArray contents = QByteArray(3 << 20, 'b') + "end";
    // For the hard link the contents go into target.txt before the link is made, so both names
    // show them. checkOutsideUntouched() would then fail, and is called only for the link row.
    if (stand == "plain")
        QVERIFY(writeFile(path, contents));
    else if (stand == "hardlink")
        QVERIFY(writeFile(outside() + "/target.txt", contents));
    // The plain file is already written, so standAt() is told "missing" and makes nothing; "plain"
    // would overwrite the contents with "old".
    standAt("9.0-001.pck", stand == "plain" ? QString("missing") : stand);
    if (stand == "plain" || stand == "hardlink") {
        if (owner != "self") {
            if (::geteuid() != 0)
                ENV_SKIP("needs root, to leave a file of another account");
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody)
                ENV_SKIP("needs the account nobody");
            QCOMPARE(::chown(bytes.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        QCOMPARE(::chmod(bytes.constData(), mode_t(mode)), 0);
    }
    struct stat entry = {};
    ::lstat(bytes.constData(), &entry);

    GuardedFolder dir(folder());
    QFile file;
    QString error;
    QCOMPARE(dir.openSteady("9.0-001.pck", file, &error), opens);
    if (!opens) {
        QVERIFY2(error.contains("'" + path + "'"), qPrintable(error));
        if (stand == "link")
            checkOutsideUntouched();
        return;
    }
    struct stat opened = {};
    QCOMPARE(::fstat(file.handle(), &opened), 0);
    // The same inode means the entry itself was opened; a different one means the descriptor
    // refers to a copy.
    QCOMPARE(opened.st_ino != entry.st_ino, copied);
    if (copied) {
        // This account's alone, and reached by no name.
        QCOMPARE(opened.st_uid, ::geteuid());
        QCOMPARE(int(opened.st_mode & 07777), 0600);
        QCOMPARE(int(opened.st_nlink), 0);
        // Whatever the file's owner writes into it now is not read.
        QFile original(path);
        // WriteOnly empties the original, which then holds just the 7 bytes of "changed". The
        // readAll() below must still give the full contents, which only a finished, separate copy
        // can.
        QVERIFY(original.open(QIODevice::WriteOnly));
        QCOMPARE(original.write("changed"), qint64(7));
        original.close();
    }
    QCOMPARE(file.readAll(), contents);
    // Nothing is left beside the entry.
    const QStringList left = QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(left, QStringList{"9.0-001.pck"});
}

void TstGuardedFile::fullDiskKeepsTheOldFile()
{
    SmallFs fs;
    // The sizes force a failure partway: 200 KiB cannot fit into the 16 KiB left free below,
    // although the small old file is already there.
    if (!fs.start(folder() + "/small", 256 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    const QString path = fs.path() + "/restores.xml";
    QVERIFY(writeFile(path, "old"));
    QVERIFY2(fs.leaveFree(16 * 1024), qPrintable(fs.error));
    const QString error = qtx::saveGuarded(path, QByteArray(200 * 1024, 'x'), QString());
    QVERIFY2(error.startsWith("Cannot write file '" + path + "': ") && error.contains("No space left on device"),
             qPrintable(error));
    QCOMPARE(readFile(path), QByteArray("old"));
    const QStringList left = QDir(fs.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Any third name would be a partly written new file left behind on the full disk.
    QCOMPARE(left, (QStringList{".filler", "restores.xml"}));
}

void TstGuardedFile::namesTheFileSystemAllows_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("colons") << "Foo::Bar.3pm";
    QTest::newRow("blank and quote") << "a b'c\"d";
    QTest::newRow("not latin") << QString::fromUtf8("Проект €");
    QTest::newRow("leading dash") << "-rf";
    // 255 bytes is the usual limit for one name on Linux, so a temporary name made by adding to
    // the entry's own name would be too long and the save would fail.
    QTest::newRow("longest") << QString(255, 'n');
}

// Saves, appends and removes under one name, so the three ways of reaching an entry have to agree
// on how it is encoded.
void TstGuardedFile::namesTheFileSystemAllows()
{
    QFETCH(QString, name);
    const QString path = folder() + "/" + name;
    QCOMPARE(qtx::saveGuarded(path, "one", QString()), QString());
    GuardedFolder dir(folder());
    QFile file;
    QString error;
    QVERIFY2(dir.open(name, file, QIODevice::Append, &error), qPrintable(error));
    QCOMPARE(file.write("two"), qint64(3));
    // Writes out the buffered bytes; without it readFile() might still find only "one".
    file.close();
    QCOMPARE(readFile(path), QByteArray("onetwo"));
    QVERIFY2(dir.remove(name, &error), qPrintable(error));
    QVERIFY(QDir(folder()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

void TstGuardedFile::streams_data()
{
    QTest::addColumn<QString>("stand"); // "pipe" (read), "device", "link to device"
    QTest::addColumn<bool>("follow");
    QTest::addColumn<bool>("opens");
    QTest::newRow("pipe someone reads") << "pipe" << false << true;
    QTest::newRow("device") << "device" << false << true;
    QTest::newRow("link to a device, not followed") << "link to device" << false << false;
    QTest::newRow("link to a device, followed") << "link to device" << true << true;
}

// A pipe or a device is opened as it stands: written to, never made,
// emptied or replaced; a link only where the caller lets it be followed.
void TstGuardedFile::streams()
{
    QFETCH(QString, stand);
    QFETCH(bool, follow);
    QFETCH(bool, opens);
    if (stand != "pipe" && ::geteuid() != 0)
        ENV_SKIP("needs root, to make a device node");
    const QString path = folder() + "/entry";
    const QString device = outside() + "/null";
    const QByteArray entry = QFile::encodeName(path);
    int reader = -1;
    if (stand == "pipe") {
        QCOMPARE(::mkfifo(entry.constData(), 0600), 0);
        // Opened before openStream(), since a pipe without a reader is refused. O_NONBLOCK lets
        // this open return at once although nobody is writing yet.
        reader = ::open(entry.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    } else {
        // Character device 1, 3 is the null device on Linux: it accepts writes and keeps nothing,
        // so the write below reports all 3 bytes.
        QCOMPARE(::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // The node is made outside in both cases and then either moved to the entry or linked from
        // it, so only the way to the device differs.
        if (stand == "device")
            QCOMPARE(::rename(QFile::encodeName(device).constData(), entry.constData()), 0);
        else
            QVERIFY(QFile::link(device, path));
    }
    struct stat before = {};
    QCOMPARE(::lstat(entry.constData(), &before), 0);

    GuardedFolder dir(folder());
    QString error;
    const int fd = dir.openStream("entry", follow, &error);
    QCOMPARE(fd >= 0, opens);
    if (opens) {
        QCOMPARE(::write(fd, "3 3", 3), ssize_t(3));
        ::close(fd);
    } else {
        QCOMPARE(error, GuardedFolder::wrongKind(path, GuardedFolder::Link));
    }
    if (reader >= 0) {
        // Zeroed and larger than the three bytes expected, so the text is terminated when it is
        // turned into a QByteArray.
        char text[8] = {};
        QCOMPARE(::read(reader, text, sizeof text), ssize_t(3));
        ::close(reader);
        QCOMPARE(QByteArray(text), QByteArray("3 3"));
    }
    struct stat now = {};
    QCOMPARE(::lstat(entry.constData(), &now), 0);
    QCOMPARE(now.st_ino, before.st_ino);
    QCOMPARE(now.st_mode, before.st_mode);
    // The device number is compared too, since another device at the name could have the same
    // mode.
    QCOMPARE(now.st_rdev, before.st_rdev);
}

void TstGuardedFile::linkRule_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("folderMine");
    QTest::addColumn<QString>("linkOwner"); // "me", "other" (nobody), "folder" (the folder's owner)
    QTest::addColumn<bool>("follows");
    QTest::newRow("private folder, another's link") << 0755 << true << "other" << true;
    QTest::newRow("open to all, not sticky") << 0777 << true << "other" << true;
    QTest::newRow("sticky, not open to all") << 01775 << true << "other" << true;
    // The one row with both bits, 01000 and 0002, and a link that belongs neither to the caller
    // nor to the folder's owner. 0777 lacks the first bit and 01775 the second, so those rows
    // follow.
    QTest::newRow("sticky and open to all, another's link") << 01777 << true << "other" << false;
    QTest::newRow("sticky and open to all, own link") << 01777 << false << "me" << true;
    QTest::newRow("sticky and open to all, folder owner's link") << 01777 << false << "folder" << true;
}

// The rule the system applies to links in shared folders: only in a folder
// that is sticky and open to every account does the link's owner matter.
void TstGuardedFile::linkRule()
{
    QFETCH(int, folderMode);
    QFETCH(bool, folderMine);
    QFETCH(QString, linkOwner);
    QFETCH(bool, follows);
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        ENV_SKIP("needs root and the account nobody, to hand entries to another account");
    const QByteArray dir = QFile::encodeName(folder());
    const QByteArray link = QFile::encodeName(folder() + "/entry");
    QVERIFY(QFile::link(outside() + "/target.txt", folder() + "/entry"));
    if (!folderMine)
        QCOMPARE(::chown(dir.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // "other" and "folder" both give the link to nobody; the rows differ in whether the folder was
    // given to nobody too. lchown changes the link itself, where chown would change target.txt.
    if (linkOwner != "me")
        QCOMPARE(::lchown(link.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    QCOMPARE(::chmod(dir.constData(), mode_t(folderMode)), 0);

    QCOMPARE(GuardedFolder(folder()).mayFollow("entry"), follows);
    QCOMPARE(::chmod(dir.constData(), 0755), 0);
}

void TstGuardedFile::sharesAsTheFolder_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("createMode");
    QTest::addColumn<int>("expectedMode");
    // A folder that a group shares gives the group read and write whatever
    // the umask; the others keep what the umask gives them.
    QTest::newRow("group's folder, umask 022") << 02775 << 022 << 0666 << 0664;
    // 0600 loses nothing to the mask 022, and the group's read and write, 0060, are added: 0660.
    // In the row above, 0666 becomes 0644 and then 0664.
    QTest::newRow("group's folder, a private file") << 02770 << 022 << 0600 << 0660;
    QTest::newRow("folder of its owner") << 0755 << 022 << 0666 << 0644;
    // The group may write here, but so may everyone, and that does not count as a folder shared by
    // a group: the mode stays at 0666 less 022.
    QTest::newRow("folder everyone writes") << 0777 << 022 << 0666 << 0644;
}

void TstGuardedFile::sharesAsTheFolder()
{
    QFETCH(int, folderMode);
    // This local hides the function of the same name, so the calls below have to be written
    // ::umask.
    QFETCH(int, umask);
    QFETCH(int, createMode);
    QFETCH(int, expectedMode);
    QCOMPARE(::chmod(QFile::encodeName(folder()).constData(), mode_t(folderMode)), 0);
    const QString path = folder() + "/restores.xml";
    // Made anew, then written again over the file made first.
    for (const char *round : {"made", "rewritten"}) {
        const mode_t mask = ::umask(mode_t(umask));
        GuardedSaveFile file(path);
        file.setKeepGroupAndMode(true);
        file.setShareAsFolder(true);
        file.setCreateMode(createMode);
        const bool written = file.open() && file.write("new") && file.commit().isEmpty();
        ::umask(mask);
        QVERIFY2(written, qPrintable(file.errorString()));
        struct stat now = {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &now), 0);
        QVERIFY2(int(now.st_mode & 07777) == expectedMode,
                 qPrintable(QString("%1: %2").arg(round).arg(now.st_mode & 07777, 0, 8)));
    }
}

void TstGuardedFile::sharesEntriesOfItsOwn_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<int>("expectedMode"); // of what stands there, or the link's target
    // The group's write bit 0020 is added to what the test sets: 0755 becomes 0775 here, and 0644
    // becomes 0664 for the plain file.
    QTest::newRow("folder") << "dir" << 0775;
    QTest::newRow("plain file") << "plain" << 0664;
    QTest::newRow("named pipe") << "fifo" << 0644;
    QTest::newRow("link") << "link" << 0644;
}

// In a folder that a group shares: a folder or plain file of this account's
// gets the group's write; a pipe is left as it is, never opened, and a link
// is not followed.
void TstGuardedFile::sharesEntriesOfItsOwn()
{
    QFETCH(QString, stand);
    QFETCH(int, expectedMode);
    QCOMPARE(::chmod(QFile::encodeName(folder()).constData(), 02775), 0);
    const QByteArray path = QFile::encodeName(folder() + "/tmp");
    const QByteArray target = QFile::encodeName(outside() + "/target.txt");
    // Gives the link's target a known mode without group write, so a change made through the link
    // would show as 0664.
    QCOMPARE(::chmod(target.constData(), 0644), 0);
    if (stand == "dir")
        QCOMPARE(::mkdir(path.constData(), 0755), 0);
    else if (stand == "plain")
        QVERIFY(writeFile(folder() + "/tmp", "mine"));
    else if (stand == "fifo")
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
    else
        QCOMPARE(::symlink(target.constData(), path.constData()), 0);
    // As a umask of 022 leaves them.
    if (stand != "link")
        QCOMPARE(::chmod(path.constData(), stand == "dir" ? 0755 : 0644), 0);

    GuardedFolder(folder()).shareEntry("tmp");
    struct stat now = {};
    // For a link the target is examined, as that is where a followed link would do its damage.
    // stat does not open the entry, so the pipe cannot block the test.
    QCOMPARE(::stat(stand == "link" ? target.constData() : path.constData(), &now), 0);
    QCOMPARE(int(now.st_mode & 0777), expectedMode);
    checkOutsideUntouched();
}

// Runs the slots under a QCoreApplication, without a display. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstGuardedFile)
#include "tst_guardedfile.moc"
