// Removals on a small file system: what a removal keeps so that it can be
// undone takes no room where a link can keep it, so a removal that frees
// room (an update that added a large file) works on a nearly full disk;
// where a file lies on another file system and must be copied, a disk
// without room for the copies refuses the removal with nothing changed and
// says how much room keeping it undoable needs; the copies put back what a
// failed removal changed.

#include "envskip.h"
#include "smallfs.h"
#include "smallseries.h"
#include "testfiles.h"
#include "treeutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

const qint64 MiB = 1024 * 1024;

} // namespace

class TstRemovalRoom : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void undoInTheRoomLeft();
    void removalFreesRoom();
    void keptOnAnotherFileSystem();
    void pipeKeptOnAnotherFileSystem();

private:
    // Puts the release's lib folder on a file system of its own.
    void libOnItsOwn(const QString &root);
    // The update: rewrites small.txt and adds added.so.
    tt::BundleLists update(const QByteArray &added);
    qint64 downloads() const;
    ReleaseRig::Result run(const QString &root) { return rig->run(root, {"-auto"}, 60000); }
    bool changeInProgress(const QString &root) const;

    QScopedPointer<SmallFs> fs;
    QScopedPointer<SmallFs> libFs;
};

void TstRemovalRoom::initTestCase()
{
    probe();
}

// Every test's release lies on a small file system of its own.
void TstRemovalRoom::init()
{
    startRig();
    if (QTest::currentTestFailed())
        return;
    fs.reset(new SmallFs);
    if (!fs->start(rig->workDir() + "/disk", QFileInfo(QStringLiteral(RADUDA_PATH)).size() + 16 * MiB)) {
        if (fs->error.startsWith("skip:"))
            ENV_SKIP(fs->error.mid(6));
        QFAIL(qPrintable(fs->error));
    }
    QVERIFY(QDir(original).removeRecursively());
    QVERIFY(tt::writeFile(original + "tesk-9/lib/small.txt", "small old\n"));
    QVERIFY(QDir().mkpath(original + "tesk-9/restore"));
}

void TstRemovalRoom::cleanup()
{
    // The file system mounted inside the other goes first.
    libFs.reset();
    fs.reset();
}

tt::BundleLists TstRemovalRoom::update(const QByteArray &added)
{
    tt::writeFile(sources + "small", "small new\n");
    tt::writeFile(sources + "added", added);
    tt::BundleLists u;
    u.copyDst = QStringList{"tesk-9/lib/small.txt", "tesk-9/lib/added.so"};
    u.copySrc = QStringList{sources + "small", sources + "added"};
    return u;
}

qint64 TstRemovalRoom::downloads() const
{
    return QFileInfo(rig->serverDir() + "9.0-001.pck").size()
           + QFileInfo(rig->serverDir() + "9.0-001.rst").size();
}

bool TstRemovalRoom::changeInProgress(const QString &root) const
{
    return !QDir(root + "tesk-9/restore/")
                .entryList({"pending.*"}, QDir::AllEntries | QDir::System | QDir::Hidden)
                .isEmpty();
}

// The one update rewrites small.txt and lib.so (3 MiB), adds added.txt and
// removes big.so (1 MiB); its restore bundle removes added.txt and writes
// back big.so, small.txt and lib.so. The disk has room for the downloads
// and 3.5 MiB: the removal meets the full disk writing them back. What the
// removal replaced or deleted is kept as itself, not copied, so the undo
// needs no room and puts back only what the removal changed (not lib.so,
// which it never reached): it completes, also in a second run with the
// disk still full, and the tree stays as "restores.xml" says. With room
// again, the next run removes the update and installs it rebuilt.
void TstRemovalRoom::undoInTheRoomLeft()
{
    QVERIFY(tt::writeFile(original + "tesk-9/lib/big.so", tt::noise(MiB, 7)));
    QVERIFY(tt::writeFile(original + "tesk-9/lib/lib.so", tt::noise(3 * MiB, 8)));
    QVERIFY(tt::writeFile(sources + "lib", tt::noise(3 * MiB, 9)));
    auto lists = [&](const QByteArray &added) {
        tt::BundleLists u = update(added);
        u.copyDst << "tesk-9/lib/lib.so";
        u.copySrc << sources + "lib";
        u.remove = QStringList{"tesk-9/lib/big.so"};
        return u;
    };
    build({lists("added\n")});
    serve(1, true);
    const QString root = rig->makeRelease("disk/client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    QVERIFY(ReleaseRig::files(root) == trees[1]);
    const QMap<QString, QString> before = ReleaseRig::files(root);

    rebuild(0, lists("added, rebuilt\n"));
    serve(1, true);
    QVERIFY2(fs->leaveFree(downloads() + 256 * 1024 + 7 * MiB / 2), qPrintable(fs->error));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReleaseRig::Result r = run(root);
        const QString out = QString::fromLatin1(r.out).simplified();
        QVERIFY2(r.status == 1, qPrintable(out));
        QVERIFY2(out.contains("Cannot write file '" + root + "tesk-9/lib/")
                     && out.contains("': No space left on device"),
                 qPrintable(out));
        QVERIFY2(out.contains("The removal of update 9.0-001 was undone; it stays installed."),
                 qPrintable(out));
        QVERIFY(ReleaseRig::files(root) == before);
        QCOMPARE(ReleaseRig::installed(root), "9.0-001");
        QVERIFY(!changeInProgress(root));
    }

    fs->removeFiller();
    const ReleaseRig::Result next = run(root);
    QVERIFY2(next.status == 0, next.out.constData());
    QVERIFY(ReleaseRig::files(root) == expected({"9.0-001"}));
    QCOMPARE(check(root).line, "0 1");
}

// The installed 9.0-001 added a file of 4 MiB; the server rebuilds it. The
// disk has room for the downloads and 1 MiB more: removing the update
// writes back one small file and frees the 4 MiB that the rebuilt update
// takes again.
void TstRemovalRoom::removalFreesRoom()
{
    build({update(tt::noise(4 * MiB, 1))});
    serve(1, true);
    const QString root = rig->makeRelease("disk/client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    QVERIFY(ReleaseRig::files(root) == trees[1]);

    rebuild(0, update(tt::noise(4 * MiB, 2)));
    serve(1, true);
    QVERIFY2(fs->leaveFree(downloads() + MiB), qPrintable(fs->error));
    const ReleaseRig::Result r = run(root);
    QVERIFY2(r.status == 0, r.out.constData());
    QCOMPARE(readFile(root + "tesk-9/lib/added.so"), tt::noise(4 * MiB, 2));
    QCOMPARE(readFile(root + "tesk-9/lib/small.txt"), QByteArray("small new\n"));
    QCOMPARE(ReleaseRig::installed(root), "9.0-001");
    QVERIFY(!changeInProgress(root));
    QCOMPARE(check(root).line, "0 1");
}

// The release's lib folder is a file system of its own, so what the removal
// deletes or overwrites there (added.so, 2 MiB, and small.txt) cannot be
// linked from the restore folder and is copied there. Without room for the copy the removal is refused
// before anything changes, and says how much room it needs; with room, a
// removal that fails half-way is undone from the copies, and the next run
// completes.
void TstRemovalRoom::keptOnAnotherFileSystem()
{
    build({update(tt::noise(2 * MiB, 3))});
    serve(1, true);
    const QString root = rig->makeRelease("disk/client", original);
    QVERIFY(!root.isEmpty());
    const QString lib = root + "tesk-9/lib";
    libOnItsOwn(root);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(run(root).status, 0);
    QVERIFY(ReleaseRig::files(root) == trees[1]);
    rebuild(0, update(tt::noise(2 * MiB, 4)));
    serve(1, true);
    const QString undo = root + "tesk-9/restore/pending.undo";

    QVERIFY2(fs->leaveFree(downloads() + MiB), qPrintable(fs->error));
    const ReleaseRig::Result refused = run(root);
    const QString out = QString::fromLatin1(refused.out).simplified();
    QVERIFY2(refused.status == 1, qPrintable(out));
    QVERIFY2(out.contains(QString("There is not enough room to keep the removal undoable: copies of"
                                  " the files it replaces or deletes, where they cannot be linked,"
                                  " need %1 bytes in '%2', where ")
                              .arg(2 * MiB + QByteArray("small new\n").size())
                              .arg(undo))
                 && out.contains("bytes are free; update 9.0-001 was not removed and nothing was"
                                 " changed"),
             qPrintable(out));
    QVERIFY(ReleaseRig::files(root) == trees[1]);
    QVERIFY(!changeInProgress(root));

    // With room, a folder in the way of small.txt stops the removal after
    // it has deleted added.so, which comes back from its copy, as the file
    // of the account that owned it.
    const QString small = lib + "/small.txt";
    QVERIFY(QFile::remove(small));
    QVERIFY(tt::writeFile(small + "/mine", "mine\n"));
    QCOMPARE(QProcess::execute("chown", {"nobody:nogroup", lib + "/added.so"}), 0);
    const QMap<QString, QString> before = ReleaseRig::files(root);
    QVERIFY2(fs->leaveFree(downloads() + 4 * MiB), qPrintable(fs->error));
    const ReleaseRig::Result failed = run(root);
    const QString failedOut = QString::fromLatin1(failed.out).simplified();
    QVERIFY2(failed.status == 1, qPrintable(failedOut));
    QVERIFY2(failedOut.contains("The removal of update 9.0-001 was undone; it stays installed."),
             qPrintable(failedOut));
    QVERIFY(ReleaseRig::files(root) == before);
    QCOMPARE(QFileInfo(lib + "/added.so").owner(), QString("nobody"));
    QCOMPARE(QFileInfo(lib + "/added.so").group(), QString("nogroup"));
    QVERIFY(!changeInProgress(root));

    QVERIFY(QDir(small).removeRecursively());
    const ReleaseRig::Result done = run(root);
    QVERIFY2(done.status == 0, done.out.constData());
    QCOMPARE(readFile(lib + "/added.so"), tt::noise(2 * MiB, 4));
    QCOMPARE(readFile(small), QByteArray("small new\n"));
    QVERIFY(!changeInProgress(root));
}

void TstRemovalRoom::libOnItsOwn(const QString &root)
{
    const QString lib = root + "tesk-9/lib";
    QVERIFY(QDir().rename(lib, root + "lib-aside"));
    libFs.reset(new SmallFs);
    QVERIFY2(libFs->start(lib, 8 * MiB), qPrintable(libFs->error));
    QCOMPARE(QProcess::execute("cp", {"-a", root + "lib-aside/.", lib}), 0);
    QVERIFY(QDir(root + "lib-aside").removeRecursively());
}

// What a removal keeps of the lib folder on a file system of its own is
// copied; a named pipe found there in place of a copy, when a killed
// removal is undone, is never opened: the run refuses, naming it, ends with
// 255 at once and changes nothing.
void TstRemovalRoom::pipeKeptOnAnotherFileSystem()
{
    build({update("added\n")});
    serve(1, false);
    const QString root = rig->makeRelease("disk/client", original);
    QVERIFY(!root.isEmpty());
    libOnItsOwn(root);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(run(root).status, 0);
    const QString left = ReleaseRig::leaveRemovalCutShort(root, "9.0-001");
    QVERIFY2(left.isEmpty(), qPrintable(left));
    const QString kept = root + "tesk-9/restore/pending.undo/0";
    QVERIFY(QFile::remove(kept));
    QCOMPARE(::mkfifo(QFile::encodeName(kept).constData(), 0600), 0);
    const QMap<QString, QString> before = tt::snapshot(root, {"tesk-9/restore"});

    const ReleaseRig::Result r = rig->run(root, {"-auto"}, 30000);
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == 255, qPrintable(out));
    QVERIFY2(out.contains("'" + kept + "' is a named pipe, where a plain file belongs"), qPrintable(out));
    QCOMPARE(tt::diff(before, tt::snapshot(root, {"tesk-9/restore"})), QString());
    struct stat st = {};
    QVERIFY(::lstat(QFile::encodeName(kept).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    QVERIFY(changeInProgress(root));
}

QTEST_GUILESS_MAIN(TstRemovalRoom)
#include "tst_removalroom.moc"
