// Restore bundles made while applying updates, and the round trips that
// must give back the installation exactly.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "envskip.h"
#include "smallfs.h"
#include "testchild.h"
#include "treeutil.h"
#include "update_bundlereader.h"
#include "update_data.h"
#include "update_restore.h"

#include <unistd.h>

// Builds small client trees in a temporary directory, applies update bundles to them and checks
// that the restore bundle written on the way undoes the update. Data goes from tt::BundleLists
// through make, which packs a bundle into the updates series, to install, which applies it and
// records its inverse in the restores series, and then to uninstall, which applies that inverse
// and drops it. The order is fixed: make before install, install before uninstall, and a series is
// undone from the newest update back. Tests usually compare snapshots of the tree taken before and
// after, or read the restore bundle's header in between. The last test differs: it rewrites a
// header built by hand and applies nothing.
class TestRestoreBundles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void onlyNewFiles();
    void overwrittenTool();
    void removedDirectory();
    void linkOverFile();
    void linkOverLink();
    void removedDirectoryWithLinks();
    void linkReplacesRemovedDirectory();
    void removedLinkToDirectory();
    void absoluteEntries();
    void backupGroups();
    void permissionsOfExistingPaths();
    void permissionsOnTree();
    void brokenLinksComeBack();
    void sameUpdateTwice();
    void greaterIdRefused();
    void fullDiskLeavesTreeAlone();
    void unreadableFolderLeavesTreeAlone();
    void roundTrip_data();
    void roundTrip();
    void kindChangesComeBack_data();
    void kindChangesComeBack();
    void seriesOfThree();
    void movedReleasePlaces_data();
    void movedReleasePlaces();

private:
    QString make(const QString &id, const tt::BundleLists &lists);
    QString install(const QString &id);
    QString uninstall(const QString &id);
    CBundleHeader restoreHeader(const QString &id);
    tt::BundleLists randomUpdate(QRandomGenerator &rng, const QStringList &files, int n);

    // Owns the directory that holds the client tree, bundles, restore bundles and sources, so the
    // paths below are valid only while it lives.
    QScopedPointer<QTemporaryDir> tmp;
    // The two series are separate objects because applying an update reads from one and adds to
    // the other; undoing uses only restores.
    QScopedPointer<CUpdateData> updates;
    QScopedPointer<CUpdateData> restores;
    QString root;
    QString abs;    // the client root made absolute, with "/"
    QString bundles;
    QString restoreDir;
    QString src;
};

// Qt Test calls this before each test function and each data row, so no tree or series carries
// over from one to the next.
void TestRestoreBundles::init()
{
    tmp.reset(new QTemporaryDir);
    // The trailing slash matters: tests form paths as root + "tesk-9/...", while restoreDir and
    // src have none and get a "/" where they are used.
    root = tmp->filePath("client") + "/";
    abs = root;
    // Bundles, restore bundles and sources lie beside the client directory, not in it, so
    // snapshots of root show only what updates did to the installation.
    bundles = tmp->filePath("tesk-9/restore/tmp");
    restoreDir = tmp->filePath("restore");
    src = tmp->filePath("src");
    for (const QString &d : {root + "tesk-9", bundles, restoreDir, src})
        QDir().mkpath(d);
    updates.reset(new CUpdateData);
    restores.reset(new CUpdateData);
    // These two names decide which files the restore series uses: the tests look for restores.xml
    // and for u1.rst in restoreDir.
    restores->xmlName = "restores.xml";
    restores->bundleExt = ".rst";
}

// Returns the error text, which is empty on success; install and uninstall do the same, so tests
// compare the result with QString().
QString TestRestoreBundles::make(const QString &id, const tt::BundleLists &lists)
{
    return tt::makeBundle(*updates, bundles, id, lists);
}

// Takes the checksum from the entry that make left in updates. An id that is not in the series is
// still passed on, with an empty checksum, so that applyUpdate gives the answer.
QString TestRestoreBundles::install(const QString &id)
{
    CUpdateItem *item = updates->findUpdate(id);
    return updates->applyUpdate(id, item ? item->checksum : QString(), bundles, root,
                                restores.data(), restoreDir, false, false);
}

// Undoes an update by applying its restore bundle like any other bundle. It passes a null series
// and an empty folder where install passes restores and restoreDir, so the undoing is not itself
// recorded.
QString TestRestoreBundles::uninstall(const QString &id)
{
    CUpdateItem *item = restores->findUpdate(id);
    // A missing entry becomes an error text, so the calling test fails with a readable message
    // instead of using a null pointer.
    if (!item)
        return "no restore item " + id;
    const QString err = restores->applyUpdate(id, item->checksum, restoreDir, root, nullptr,
                                              QString(), false, true);
    // The entry and its file go only after the bundle was applied without error; after a failed
    // undo the series still holds them.
    return err.isEmpty() ? restores->removeUpdate(id, restoreDir, false) : err;
}

// Must be called before uninstall, which deletes the bundle. A missing file gives a default header
// and an unreadable one the id "<unreadable>", so a check that a list is empty means little unless
// the same test also expects some content.
CBundleHeader TestRestoreBundles::restoreHeader(const QString &id)
{
    CBundleHeader header;
    QFile f(restoreDir + "/" + id + ".rst");
    if (f.open(QIODevice::ReadOnly)) {
        CBundleReader reader(&f);
        if (!reader.readHeader(header))
            header.id = "<unreadable>";
    }
    return header;
}

// An update that only adds files needs no saved contents: its inverse is a list of removals.
void TestRestoreBundles::onlyNewFiles()
{
    QVERIFY(tt::writeFile(src + "/a", "a"));
    tt::BundleLists s;
    // One file goes to a folder that does not exist yet, the other carries a mode code. The code
    // belongs to the copy only, so the restore bundle must list "tesk-9/b" without ":exe".
    s.copyDst = QStringList{"tesk-9/new/a", "tesk-9/b:exe"};
    s.copySrc = QStringList{src + "/a", src + "/a"};
    s.commands = QStringList{"echo carried"};
    s.message = "Restart";
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());

    const CBundleHeader h = restoreHeader("u1");
    QCOMPARE(h.id, QString("u1"));
    QCOMPARE(h.remove, (QStringList{"tesk-9/new/a", "tesk-9/b"}));
    QVERIFY(h.copy.isEmpty() && h.replace.isEmpty() && h.backup.isEmpty());
    QCOMPARE(h.commands, s.commands);
    QCOMPARE(h.message, QString("Restart"));

    QCOMPARE(restores->n_updates(), 1);
    const CUpdateItem *item = restores->items[0];
    // The restore entry takes its date, description and message from the update it undoes.
    QCOMPARE(item->date, s.date);
    QCOMPARE(item->description, s.description);
    QCOMPARE(item->message, s.message);
    QVERIFY(!item->onhold && !item->blocking);
    // Checksum and size must be those of the finished file on disk, because uninstall hands the
    // recorded checksum to applyUpdate.
    const QByteArray bytes = tt::readFile(restoreDir + "/u1.rst");
    QCOMPARE(item->checksum, md5Of(bytes));
    QCOMPARE(item->size, bytes.size());
    // A fresh object reads the list back, which shows that install saved it to disk and did not
    // just change it in memory.
    CUpdateData onDisk;
    QCOMPARE(onDisk.readUpdates(restoreDir + "/restores.xml", false), QString());
    QCOMPARE(onDisk.n_updates(), 1);

    QCOMPARE(uninstall("u1"), QString());
    // Only the file is checked here, not the folder "tesk-9/new" made for it; the round trips set
    // such leftover folders aside with dropNewEmptyDirs.
    QVERIFY(!QFileInfo::exists(root + "tesk-9/new/a"));
    QVERIFY(!QFileInfo::exists(root + "tesk-9/b"));
    QVERIFY(!QFileInfo::exists(restoreDir + "/u1.rst"));
}

void TestRestoreBundles::overwrittenTool()
{
    // Modes are in Qt's hexadecimal form, with one digit each for owner, user, group and others,
    // so 0x7755 is what Unix writes as 755.
    QVERIFY(tt::writeFile(root + "tesk-9/bin/tool", "version 1", 0x7755));
    QVERIFY(tt::writeFile(src + "/tool", "version 2"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/bin/tool:exe"};
    s.copySrc = QStringList{src + "/tool"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    // The code "exe" stands for 7775, as the check after the install shows. The old tool had 7755,
    // so its mode is saved in digits; saving it as "exe" would bring it back writable by its
    // group.
    QCOMPARE(restoreHeader("u1").copy, QStringList{"tesk-9/bin/tool:7755"});
    QCOMPARE(tt::readFile(root + "tesk-9/bin/tool"), QByteArray("version 2"));
    QCOMPARE(tt::perms(root + "tesk-9/bin/tool"), 0x7775);
    QCOMPARE(uninstall("u1"), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/bin/tool"), QByteArray("version 1"));
    QCOMPARE(tt::perms(root + "tesk-9/bin/tool"), 0x7755);
}

// Removing a folder saves the files below it one by one, each with its own mode, and the folder
// modes separately.
void TestRestoreBundles::removedDirectory()
{
    QVERIFY(tt::writeFile(root + "tesk-9/d/exe", "e", 0x7775));
    QVERIFY(tt::writeFile(root + "tesk-9/d/data", "d", 0x6664));
    QVERIFY(tt::writeFile(root + "tesk-9/d/private", "p", 0x6600));
    QVERIFY(tt::writeFile(root + "tesk-9/d/own/key", "k", 0x6600));
    // Folder modes are set after the files are written, since writing them is what creates the
    // folders.
    QVERIFY(QFile::setPermissions(root + "tesk-9/d/own", QFile::Permissions::fromInt(0x7700)));
    QVERIFY(QFile::setPermissions(root + "tesk-9/d", QFile::Permissions::fromInt(0x7755)));
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    // The same folder is named twice for removal and once for backup, yet each file must be saved
    // only once: the copy list below has exactly four entries.
    s.remove = QStringList{"tesk-9/d", "tesk-9/d"};
    s.backup = QStringList{"tesk-9/d"};
    QCOMPARE(make("u1", s), QString());
    QTextEdit display;
    restores->setDisplay(&display);
    QCOMPARE(install("u1"), QString());
    // The text stays in the widget for the check that follows; restores must not keep a pointer to
    // this local object.
    restores->setDisplay(nullptr);
    // The files saved show on the display as the writer adds them.
    QVERIFY2(display.toPlainText().contains("   ... added 'tesk-9/d/own/key:6600'"),
             qPrintable(display.toPlainText()));
    QVERIFY(!QFileInfo::exists(root + "tesk-9/d"));
    // Each file keeps its own code, and the directories their modes.
    const CBundleHeader h = restoreHeader("u1");
    // Mode 6664 is written as "dat" and 7775 as "exe", while 6600 matches neither and stays in
    // digits. The entries come sorted by path.
    QCOMPARE(h.copy, (QStringList{"tesk-9/d/data:dat", "tesk-9/d/exe:exe", "tesk-9/d/own/key:6600",
                                  "tesk-9/d/private:6600"}));
    // The outer folder has to come first: a mode also reaches what lies below its path, so 7755
    // applied after 7700 would undo the mode of "own". value(0) gives an empty string on an empty
    // list, so a missing entry fails the comparison.
    QCOMPARE(h.permissions.value(0), "tesk-9/d:7755");
    QVERIFY(h.permissions.contains("tesk-9/d/own:7700"));
    QCOMPARE(uninstall("u1"), QString());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// Three links meet three situations: a file in the way, a free place and a folder with contents.
// The third link is not made, but install still reports success.
void TestRestoreBundles::linkOverFile()
{
    QVERIFY(tt::writeFile(root + "tesk-9/l", "a file", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/dir/keep", "kept"));
    tt::BundleLists s;
    s.linkNames = QStringList{"tesk-9/l", "tesk-9/new", "tesk-9/dir"};
    s.linkTargets = QStringList{"target", "target", "target"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(QFileInfo(root + "tesk-9/l").isSymLink());
    const CBundleHeader h = restoreHeader("u1");
    // "tesk-9/l" is in both lists: the link is removed, then the saved file is copied back.
    // "tesk-9/dir" is in neither, because nothing changed there.
    QCOMPARE(h.remove, (QStringList{"tesk-9/l", "tesk-9/new"}));
    QCOMPARE(h.copy, QStringList{"tesk-9/l:6644"});
    QCOMPARE(uninstall("u1"), QString());
    QVERIFY(!QFileInfo(root + "tesk-9/l").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/l"), QByteArray("a file"));
    // The link points to a target that does not exist, so QFileInfo::exists would say false even
    // if the link were still there; isSymLink looks at the link itself.
    QVERIFY(!QFileInfo(root + "tesk-9/new").isSymLink());
    // The link could not replace the directory, and undoing it leaves the
    // directory alone.
    QCOMPARE(tt::readFile(root + "tesk-9/dir/keep"), QByteArray("kept"));
}

void TestRestoreBundles::linkOverLink()
{
    QVERIFY(tt::writeFile(root + "tesk-9/lib/real", "r"));
    // The first argument is the text stored in the link. A relative one is resolved from the
    // link's own folder, so "real" means tesk-9/lib/real.
    QVERIFY(QFile::link("real", root + "tesk-9/lib/l"));
    tt::BundleLists s;
    s.linkNames = QStringList{"tesk-9/lib/l"};
    s.linkTargets = QStringList{"other"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    const CBundleHeader h = restoreHeader("u1");
    // Places relative to the client root; the target as the link held it.
    QCOMPARE(h.linkNames, QStringList{"tesk-9/lib/l"});
    QCOMPARE(h.linkTargets, QStringList{"real"});
    QCOMPARE(uninstall("u1"), QString());
    // symLinkTarget gives an absolute path even for a relative link, hence abs here, while the
    // header above holds the plain "real".
    QCOMPARE(QFile::symLinkTarget(root + "tesk-9/lib/l"), abs + "tesk-9/lib/real");
    QCOMPARE(tt::readFile(root + "tesk-9/lib/l"), QByteArray("r"));
}

void TestRestoreBundles::removedDirectoryWithLinks()
{
    // Links below a removed directory come back as links: a broken one does
    // not stop the update, and the tree a link points to is not copied.
    QVERIFY(QDir().mkpath(root + "tesk-9/plugins/sub"));
    QVERIFY(tt::writeFile(root + "tesk-9/plugins/libp.so.1", "lib", 0x7755));
    QVERIFY(QFile::link("libp.so.1", root + "tesk-9/plugins/libp.so"));
    QVERIFY(QFile::link("gone.so", root + "tesk-9/plugins/sub/broken.so"));
    // Random bytes hardly compress, so if the tree behind the link were saved, the bundle would be
    // near 100000 bytes and fail the limit of 20000 below. The size divides by 4, so 25000 numbers
    // fill the whole buffer.
    QByteArray noise(100000, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    QVERIFY(tt::writeFile(tmp->filePath("big/data"), noise));
    QVERIFY(QFile::link(tmp->filePath("big"), root + "tesk-9/plugins/sub/big"));
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/plugins"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/plugins"));
    // Removing the plugins folder must delete the link "big" without following it into the folder
    // outside the installation.
    QCOMPARE(tt::readFile(tmp->filePath("big/data")).size(), 100000);
    const CBundleHeader h = restoreHeader("u1");
    QCOMPARE(h.copy, QStringList{"tesk-9/plugins/libp.so.1:7755"});
    // The three are libp.so, sub/broken.so and sub/big; the only regular file is in the copy list.
    QCOMPARE(h.linkNames.size(), 3);
    QVERIFY(QFileInfo(restoreDir + "/u1.rst").size() < 20000);
    QCOMPARE(uninstall("u1"), QString());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// The same path is removed as a folder and created as a link in one update. Removal has to come
// first, since a link does not replace a folder that has contents.
void TestRestoreBundles::linkReplacesRemovedDirectory()
{
    QVERIFY(tt::writeFile(root + "tesk-9/d/a", "a", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/d/sub/b", "b", 0x7755));
    QVERIFY(tt::writeFile(root + "tesk-9/e/x", "x", 0x6664));
    // The snapshot covers tesk-9/e too, so files written through the link during the undo would
    // show up as a difference there.
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/d"};
    s.linkNames = QStringList{"tesk-9/d"};
    s.linkTargets = QStringList{"e"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(QFileInfo(root + "tesk-9/d").isSymLink());
    QCOMPARE(uninstall("u1"), QString());
    // The link goes before the directory comes back, so nothing is written
    // through it into e.
    QVERIFY(!QFileInfo(root + "tesk-9/d").isSymLink());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

void TestRestoreBundles::removedLinkToDirectory()
{
    QVERIFY(tt::writeFile(root + "tesk-9/share/doc/f", "f", 0x6664));
    QVERIFY(QDir().mkpath(root + "tesk-9/lib"));
    QVERIFY(QFile::link("../share/doc", root + "tesk-9/lib/dl"));
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    // With a trailing slash the system resolves the path to the folder behind the link. The update
    // must still remove just the link and leave share/doc alone.
    s.remove = QStringList{"tesk-9/lib/dl/"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(!QFileInfo(root + "tesk-9/lib/dl").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/share/doc/f"), QByteArray("f"));
    const CBundleHeader h = restoreHeader("u1");
    // The name is saved without the slash, and nothing goes into the copy list because no file was
    // removed.
    QCOMPARE(h.linkNames, QStringList{"tesk-9/lib/dl"});
    QVERIFY(h.copy.isEmpty());
    QCOMPARE(uninstall("u1"), QString());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// An update may name places by absolute path inside the client root. Each kind of entry (remove,
// copy and permissions) is given that way once.
void TestRestoreBundles::absoluteEntries()
{
    QVERIFY(tt::writeFile(root + "tesk-9/gone", "gone", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/over", "over", 0x7755));
    QVERIFY(tt::writeFile(root + "tesk-9/perm", "perm", 0x6644));
    QVERIFY(tt::writeFile(src + "/f", "new"));
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    s.remove = QStringList{abs + "tesk-9/gone"};
    s.copyDst = QStringList{abs + "tesk-9/over:dat", abs + "tesk-9/added"};
    s.copySrc = QStringList{src + "/f", src + "/f"};
    s.permissions = QStringList{abs + "tesk-9/perm:exe"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/gone"));
    QCOMPARE(tt::readFile(root + "tesk-9/over"), QByteArray("new"));
    QCOMPARE(tt::perms(root + "tesk-9/perm"), 0x7775);
    // The restore bundle names the same places relative to the client root.
    const CBundleHeader h = restoreHeader("u1");
    QCOMPARE(h.remove, QStringList{"tesk-9/added"});
    // Saved files share one list whether the update removed them or wrote over them. Only "added",
    // which did not exist before, is left for the remove list.
    QCOMPARE(h.copy, (QStringList{"tesk-9/gone:6644", "tesk-9/over:7755"}));
    QCOMPARE(h.permissions, QStringList{"tesk-9/perm:6644"});
    QCOMPARE(uninstall("u1"), QString());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

void TestRestoreBundles::backupGroups()
{
    QVERIFY(tt::writeFile(root + "tesk-9/cond", "c", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/t1", "t", 0x6664));
    tt::BundleLists s;
    // The ":" entries separate groups and name no file. Both existing files are saved although the
    // update changes neither, and the missing "tesk-9/tmissing" is passed over without an error.
    s.backup = QStringList{"tesk-9/cond", ":", "tesk-9/t1", "tesk-9/tmissing", ":"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    const CBundleHeader h = restoreHeader("u1");
    QCOMPARE(h.copy, (QStringList{"tesk-9/cond:6644", "tesk-9/t1:dat"}));
    QVERIFY(h.remove.isEmpty());
}

void TestRestoreBundles::permissionsOfExistingPaths()
{
    QVERIFY(tt::writeFile(root + "tesk-9/f", "f", 0x6644));
    tt::BundleLists s;
    // The missing path stands first, which shows that it neither fails the update nor keeps the
    // next entry from being applied. It has no old mode, so the restore bundle leaves it out.
    s.permissions = QStringList{"tesk-9/nothere:exe", "tesk-9/f:exe"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QCOMPARE(tt::perms(root + "tesk-9/f"), 0x7775);
    QCOMPARE(restoreHeader("u1").permissions, QStringList{"tesk-9/f:6644"});
    QCOMPARE(uninstall("u1"), QString());
    QCOMPARE(tt::perms(root + "tesk-9/f"), 0x6644);
}

void TestRestoreBundles::permissionsOnTree()
{
    QVERIFY(tt::writeFile(root + "tesk-9/pt/data", "d", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/tool", "t", 0x7755));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/.key", "k", 0x6600));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/sub/in", "i", 0x6640));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/sub/same", "s", 0x7700));
    QVERIFY(QFile::setPermissions(root + "tesk-9/pt/sub", QFile::Permissions::fromInt(0x7700)));
    QVERIFY(QFile::setPermissions(root + "tesk-9/pt", QFile::Permissions::fromInt(0x7755)));
    // Setting a mode through a link changes the link's target, so the link gets no entry of its
    // own in the restore list.
    QVERIFY(QFile::link("data", root + "tesk-9/pt/link"));
    const auto original = tt::snapshot(root);
    tt::BundleLists s;
    s.permissions = QStringList{"tesk-9/pt:775"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    // The code 775 becomes 7775 in Qt's form, and it reaches hidden files in the tree as well.
    QCOMPARE(tt::perms(root + "tesk-9/pt/.key"), 0x7775);
    // Only what differs from the code its parent gives back is listed.
    QCOMPARE(restoreHeader("u1").permissions,
             (QStringList{"tesk-9/pt:7755", "tesk-9/pt/.key:6600", "tesk-9/pt/data:6644",
                          "tesk-9/pt/sub:7700", "tesk-9/pt/sub/in:6640"}));
    // Each mode covers the tree below it, so the list works from the top down. "pt:7755" already
    // gives "tool" its old mode, and "sub:7700" gives it to "sub/same", so neither is listed;
    // "sub/in" had 6640 and needs its own entry.
    QCOMPARE(uninstall("u1"), QString());
    const QString d = tt::diff(original, tt::snapshot(root));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// A link whose target is missing counts as nonexistent in a plain existence check, yet it has to
// be saved. One such link is removed by the update, the other is replaced by a file.
void TestRestoreBundles::brokenLinksComeBack()
{
    QVERIFY(QDir().mkpath(root + "tesk-9/lib"));
    QVERIFY(QFile::link("missing-1", root + "tesk-9/lib/b1"));
    QVERIFY(QFile::link("missing-2", root + "tesk-9/lib/b2"));
    QVERIFY(tt::writeFile(src + "/f", "file"));
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/lib/b1"};
    s.copyDst = QStringList{"tesk-9/lib/b2"};
    s.copySrc = QStringList{src + "/f"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    QVERIFY(!QFileInfo(root + "tesk-9/lib/b1").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/lib/b2"), QByteArray("file"));
    QCOMPARE(uninstall("u1"), QString());
    QCOMPARE(QFile::symLinkTarget(root + "tesk-9/lib/b1"), abs + "tesk-9/lib/missing-1");
    QCOMPARE(QFile::symLinkTarget(root + "tesk-9/lib/b2"), abs + "tesk-9/lib/missing-2");
}

// Installing the same id again replaces its restore bundle, so undoing leads back to the state
// before the second install, not to the original file.
void TestRestoreBundles::sameUpdateTwice()
{
    QVERIFY(tt::writeFile(root + "tesk-9/f", "original"));
    QVERIFY(tt::writeFile(src + "/f", "updated"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/f"};
    s.copySrc = QStringList{src + "/f"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    // Kept as a copy, since the second install changes what the series records for u1.
    const QString first = restores->items[0]->checksum;
    QCOMPARE(install("u1"), QString());
    QCOMPARE(restores->n_updates(), 1);
    // The second restore bundle saved the updated file.
    QVERIFY(restores->items[0]->checksum != first);
    QCOMPARE(restores->items[0]->checksum, md5Of(tt::readFile(restoreDir + "/u1.rst")));
    QCOMPARE(uninstall("u1"), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/f"), QByteArray("updated"));
}

void TestRestoreBundles::greaterIdRefused()
{
    // Puts an empty bundle with a later id straight into the restore series, so that u5 would have
    // to be inserted before u9.
    QCOMPARE(tt::makeBundle(*restores, restoreDir, "u9", tt::BundleLists()), QString());
    QVERIFY(tt::writeFile(root + "tesk-9/gone", "g"));
    QVERIFY(tt::writeFile(src + "/f", "f"));
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/gone"};
    s.copyDst = QStringList{"tesk-9/f"};
    s.copySrc = QStringList{src + "/f"};
    QCOMPARE(make("u5", s), QString());
    const auto before = tt::snapshot(root);
    QCOMPARE(install("u5"), QString("Non-sequential update id (found in existing range)"));
    // The refusal must come before any change: the file to be removed is still there and the new
    // one has not appeared.
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());
    QVERIFY(!QFileInfo::exists(restoreDir + "/u5.rst"));
}

// Makes an update that uses every list at once, with paths drawn from files, which must not be
// empty. All choices come from rng, so adding or dropping one draw changes everything drawn after
// it.
tt::BundleLists TestRestoreBundles::randomUpdate(QRandomGenerator &rng, const QStringList &files,
                                                int n)
{
    tt::BundleLists s;
    // Each update has its own source folder, so updates of one series do not write over each
    // other's sources.
    const QString dir = src + QString("/u%1").arg(n);
    auto newSource = [&](const QString &name) {
        const QString path = dir + "/" + name;
        tt::writeFile(path, tt::randomContents(rng, 3000), rng.bounded(2) ? 0x7755 : 0x6644);
        return path;
    };
    static const char *codes[] = {"", ":exe", ":dat", ":750"};
    // Numbers the source files, so each destination gets its own contents and a mix-up shows in
    // the snapshots.
    int k = 0;
    // Overwrite some files, the link to a file among them.
    for (const QString &f : files) {
        if (rng.bounded(4) == 0) {
            s.copyDst << f + codes[rng.bounded(4)];
            s.copySrc << newSource(QString::number(k++));
        }
    }
    const QString linkToFile = QFileInfo(files.first()).path() + "/link-to-file";
    s.copyDst << linkToFile;
    s.copySrc << newSource(QString::number(k++));
    // New files, in existing and new directories, and a directory of them.
    s.copyDst << QString("tesk-9/bin/new%1").arg(n) << QString("tesk-9/opt%1/sub/new").arg(n);
    s.copySrc << newSource(QString::number(k++)) << newSource(QString::number(k++));
    // The returned paths are not needed: both files are picked up through their common folder,
    // which is copied as a whole. For n = 1, tree/deep/b1 arrives as tesk-9/share/tree1/deep/b1.
    newSource(QString("tree/a%1").arg(n));
    newSource(QString("tree/deep/b%1").arg(n));
    s.copyDst << QString("tesk-9/share/tree%1:dat").arg(n);
    s.copySrc << dir + QString("/tree");
    // Replace an existing file and one that is not there.
    s.replaceDst << files[int(rng.bounded(files.size()))] << "tesk-9/share/not-there";
    s.replaceSrc << newSource(QString::number(k++)) << newSource(QString::number(k++));
    // Remove files and a link to a directory.
    for (int i = 0; i < 3; ++i)
        s.remove << files[int(rng.bounded(files.size()))];
    s.remove << "tesk-9/lib/doc-link" << "tesk-9/lib/broken-link";
    // Sometimes a whole directory of files with mixed modes and links.
    if (rng.bounded(2))
        s.remove << "tesk-9/lib";
    s.backup << files[int(rng.bounded(files.size()))];
    // Links: a new one, one changed, one made over a file.
    s.linkNames << QString("tesk-9/lib/new-link%1").arg(n) << "tesk-9/share/abs-link"
                << files[int(rng.bounded(files.size()))];
    // Targets pair with the names above by position: a relative one for the new link, an absolute
    // one for the changed link, and for the link made over a file one that need not exist.
    s.linkTargets << "../bin" << root + "tesk-9/bin" << "elsewhere";
    s.permissions << files[int(rng.bounded(files.size()))] + ":exe"
                  << files[int(rng.bounded(files.size()))] + ":640";
    if (rng.bounded(2))
        s.permissions << "tesk-9/share:770";
    return s;
}

// No room for the restore bundle: the error names it and the system's
// reason (not a source file), nothing of it stays, the tree is untouched and
// the restore series unchanged.
void TestRestoreBundles::fullDiskLeavesTreeAlone()
{
    SmallFs fs;
    // Only the restore folder gets the limit of 256 KiB. The bundle and the tree lie elsewhere, so
    // the shortage strikes while the restore bundle is written.
    if (!fs.start(restoreDir, 256 * 1024)) {
        // This prefix marks a machine that cannot provide the small file system, which skips the
        // test instead of failing it. mid(6) drops the five characters of "skip:" and the one
        // after them.
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    // One MiB of random bytes cannot be compressed to fit into 256 KiB, so saving the overwritten
    // file is sure to run out of room.
    QByteArray big(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator rng(3);
    for (char &c : big)
        c = char(rng.generate());
    QVERIFY(tt::writeFile(root + "tesk-9/lib/big.so", big));
    QVERIFY(tt::writeFile(src + "/new", "new"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/lib/big.so", "tesk-9/lib/new"};
    s.copySrc = QStringList{src + "/new", src + "/new"};
    QCOMPARE(make("u1", s), QString());
    const QMap<QString, QString> before = tt::snapshot(root);

    QCOMPARE(install("u1"), "Cannot write file '" + restoreDir + "/u1.rst': No space left on device");
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());
    QCOMPARE(restores->n_updates(), 0);
    // Hidden and System are included so that temporary files with a leading dot and broken links
    // would be seen too.
    QCOMPARE(QDir(restoreDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

// A folder that the update removes but that cannot be read cannot be
// saved: the update is refused, naming it, before anything changes. Root
// reads any folder, so root runs this as nobody.
void TestRestoreBundles::unreadableFolderLeavesTreeAlone()
{
    if (::geteuid() == 0) {
        // Runs this same function again under the other user; there the test for root is false and
        // the checks below are carried out.
        const QString failure = runTestFunctionAsNobody("unreadableFolderLeavesTreeAlone");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    QVERIFY(tt::writeFile(root + "tesk-9/share/a", "a", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/share/locked/b", "b", 0x6644));
    QVERIFY(QFile::setPermissions(root + "tesk-9/share/locked", QFile::Permissions()));
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/share"};
    QCOMPARE(make("u1", s), QString());
    const QString error = install("u1");
    // Access is given back before any check, because a failing check returns at once and the
    // locked folder could then be neither read nor cleaned away.
    QVERIFY(QFile::setPermissions(root + "tesk-9/share/locked",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(error, "Cannot save '" + root + "tesk-9/share/locked' for the restore package of "
                    "update u1: Cannot read folder '" + root
                        + "tesk-9/share/locked': Permission denied");
    // The readable file survives too: everything is saved before the first removal, not path by
    // path.
    QCOMPARE(tt::readFile(root + "tesk-9/share/a"), QByteArray("a"));
    QCOMPARE(tt::readFile(root + "tesk-9/share/locked/b"), QByteArray("b"));
    QCOMPARE(restores->n_updates(), 0);
    QVERIFY(!QFileInfo::exists(restoreDir + "/u1.rst"));
}

void TestRestoreBundles::roundTrip_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u})
        QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
}

// Applies a random update to a random tree and demands the exact old state back. The row name
// carries the seed, so a failure can be repeated.
void TestRestoreBundles::roundTrip()
{
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    const QStringList files = tt::generateTree(root, rng, 40, 6000);
    const auto original = tt::snapshot(root);
    const tt::BundleLists s = randomUpdate(rng, files, 1);
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    const auto updated = tt::snapshot(root);
    // Without this check an update that did nothing would pass the round trip.
    QVERIFY(updated != original);
    QVERIFY(QFileInfo::exists(root + "tesk-9/opt1/sub/new"));
    QVERIFY(QFileInfo::exists(root + "tesk-9/share/tree1/deep/b1"));
    QVERIFY(QFileInfo(root + "tesk-9/lib/new-link1").isSymLink());

    QCOMPARE(uninstall("u1"), QString());
    auto restored = tt::snapshot(root);
    // Folders that the update made for its new files may stay behind empty after the undo. They
    // are dropped from the comparison; other differences still count.
    tt::dropNewEmptyDirs(restored, original);
    const QString d = tt::diff(original, restored);
    QVERIFY2(d.isEmpty(), qPrintable(d));
    QCOMPARE(restores->n_updates(), 0);
}

// Each line of "before" sets up one path: "f path" for a file, "l path target" for a link.
// "restoreRemoves" is the exact remove list expected in the restore bundle.
void TestRestoreBundles::kindChangesComeBack_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<QStringList>("copy");
    QTest::addColumn<QStringList>("restoreRemoves");
    const QStringList real = {"f tesk-9/real/a", "f tesk-9/real/b"};
    // The undo must remove x itself and not only x/in; otherwise a folder would remain where the
    // file has to return.
    QTest::newRow("file becomes a folder")
        << QStringList("f tesk-9/t/x") << QStringList("tesk-9/t/x") << QStringList("tesk-9/t/x/in")
        << QStringList("tesk-9/t/x");
    // The new file x has to go before x/a and x/sub/b can be written below a folder of that name.
    QTest::newRow("folder becomes a file")
        << QStringList({"f tesk-9/t/x/a", "f tesk-9/t/x/sub/b"}) << QStringList("tesk-9/t/x")
        << QStringList("tesk-9/t/x") << QStringList("tesk-9/t/x");
    // The link must be gone before the copy, or alias/a would be written through it over real/a.
    // On the way back the whole new folder goes, since alias was a link before.
    QTest::newRow("folder link becomes a folder")
        << real + QStringList("l tesk-9/alias real") << QStringList("tesk-9/alias")
        << QStringList({"tesk-9/alias/a", "tesk-9/alias/c"}) << QStringList("tesk-9/alias");
    QTest::newRow("file link becomes a file")
        << real + QStringList("l tesk-9/b.lnk real/b") << QStringList("tesk-9/b.lnk")
        << QStringList("tesk-9/b.lnk") << QStringList("tesk-9/b.lnk");
    // A folder that stays a folder: only the files the update makes in it go.
    QTest::newRow("folder written anew")
        << QStringList({"f tesk-9/t/x/a", "f tesk-9/t/x/b"}) << QStringList("tesk-9/t/x")
        << QStringList({"tesk-9/t/x/a", "tesk-9/t/x/c"}) << QStringList("tesk-9/t/x/c");
}

// An update that removes a path and writes another kind of thing there (a
// file where a folder or a link was, a folder where a file or a link was) is
// undone: its restore bundle removes the new one whole before it brings the
// old one back.
void TestRestoreBundles::kindChangesComeBack()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, remove);
    QFETCH(QStringList, copy);
    QFETCH(QStringList, restoreRemoves);
    for (const QString &line : before) {
        const QStringList w = line.split(' ');
        if (w[0] == "f") {
            // Each file contains its own path, so contents restored to the wrong place would show.
            QVERIFY(tt::writeFile(root + w[1], w[1].toLatin1(), 0x6664));
        } else {
            // QFile::link does not create missing parent folders.
            QVERIFY(QDir().mkpath(QFileInfo(root + w[1]).path()));
            QVERIFY(QFile::link(w[2], root + w[1]));
        }
    }
    const auto original = tt::snapshot(root);
    QVERIFY(tt::writeFile(src + "/new", "new"));
    tt::BundleLists s;
    s.remove = remove;
    s.copyDst = copy;
    for (qsizetype i = 0; i < copy.size(); ++i)
        s.copySrc << src + "/new";
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(install("u1"), QString());
    for (const QString &path : copy)
        QCOMPARE(tt::readFile(root + path), QByteArray("new"));

    QCOMPARE(restoreHeader("u1").remove, restoreRemoves);
    QCOMPARE(uninstall("u1"), QString());
    auto restored = tt::snapshot(root);
    tt::dropNewEmptyDirs(restored, original);
    const QString d = tt::diff(original, restored);
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// Stacks three random updates and peels them off one at a time, comparing the tree after each
// step.
void TestRestoreBundles::seriesOfThree()
{
    QRandomGenerator rng(99);
    const QStringList files = tt::generateTree(root, rng, 60, 8000);
    // states[0] is the tree before any update and states[n] the tree after update n.
    QList<QMap<QString, QString>> states{tt::snapshot(root)};
    for (int n = 1; n <= 3; ++n) {
        const QString id = QString("u%1").arg(n);
        // The file list is that of the first tree, so later updates may name paths that an earlier
        // one removed or changed into links.
        QCOMPARE(make(id, randomUpdate(rng, files, n)), QString());
        QCOMPARE(install(id), QString());
        states << tt::snapshot(root);
    }
    QCOMPARE(restores->n_updates(), 3);
    // The newest goes first, because each restore bundle saved the state just before its own
    // update and fits only on top of that. Removing u3 must give states[2], then u2 states[1], and
    // u1 states[0].
    for (int n = 3; n >= 1; --n) {
        QCOMPARE(uninstall(QString("u%1").arg(n)), QString());
        auto now = tt::snapshot(root);
        tt::dropNewEmptyDirs(now, states[n - 1]);
        const QString d = tt::diff(states[n - 1], now);
        QVERIFY2(d.isEmpty(), qPrintable(QString("after removing u%1:\n%2").arg(n).arg(d)));
    }
    QCOMPARE(restores->n_updates(), 0);
}

// Columns hold the lists given and the lists expected afterwards. Names and modes inside the
// earlier installation become relative to the client root, while link targets become absolute
// paths at the new place, because the target is the text the link will hold.
void TestRestoreBundles::movedReleasePlaces_data()
{
    QTest::addColumn<QStringList>("permissions");
    QTest::addColumn<QStringList>("linkNames");
    QTest::addColumn<QStringList>("linkTargets");
    QTest::addColumn<QStringList>("expectedPermissions");
    QTest::addColumn<QStringList>("expectedNames");
    QTest::addColumn<QStringList>("expectedTargets");
    QTest::addColumn<bool>("refused");
    const QStringList none;
    // A restore bundle made at /old/place names modes and links by absolute
    // paths there; the release now lies at /new/place.
    QTest::newRow("moved")
        << QStringList{"/old/place/tesk-9/bin/tool:7755", "/old/place/tesk-9:755"}
        << QStringList{"/old/place/tesk-9/lib/cur"} << QStringList{"/old/place/tesk-9/lib/a.txt"}
        << QStringList{"tesk-9/bin/tool:7755", "tesk-9:755"} << QStringList{"tesk-9/lib/cur"}
        << QStringList{"/new/place/tesk-9/lib/a.txt"} << false;
    // "/old/place/b" lies beside the folder tesk-9, not in it, so it stays although it shares the
    // earlier root.
    QTest::newRow("targets outside the installation stay")
        << none << QStringList{"/old/place/tesk-9/lib/a", "/old/place/tesk-9/lib/b"}
        << QStringList{"/usr/lib/a", "/old/place/b"} << none
        << QStringList{"tesk-9/lib/a", "tesk-9/lib/b"} << QStringList{"/usr/lib/a", "/old/place/b"}
        << false;
    // Here the earlier client root is "/" itself, so nothing stands before "/tesk-9".
    QTest::newRow("installed right below /") << QStringList{"/tesk-9/bin/tool:7755"} << none << none
                                             << QStringList{"tesk-9/bin/tool:7755"} << none << none
                                             << false;
    // Paths already below the new root are kept as they are, not even made relative.
    QTest::newRow("not moved") << QStringList{"/new/place/tesk-9/bin/tool:7755"} << none << none
                               << QStringList{"/new/place/tesk-9/bin/tool:7755"} << none << none
                               << false;
    // Left as they are, for the applier to refuse as lying outside.
    QTest::newRow("not in an installation's folder")
        << QStringList{"/old/place/tesk-9/bin/tool:7755", "/etc/passwd:6644"} << none << none
        << QStringList{"/old/place/tesk-9/bin/tool:7755", "/etc/passwd:6644"} << none << none
        << false;
    // The folder name has to match as a whole path component, so "tesk-9x" does not count as
    // "tesk-9".
    QTest::newRow("a folder that only begins with the name")
        << QStringList{"/old/tesk-9x/bin/tool:7755"} << none << none
        << QStringList{"/old/tesk-9x/bin/tool:7755"} << none << none << false;
    // Where the earlier folder cannot be told, the bundle is refused.
    QTest::newRow("two earlier folders fit")
        << QStringList{"/data/tesk-9/old/tesk-9/bin/tool:7755"} << none << none
        << QStringList{"/data/tesk-9/old/tesk-9/bin/tool:7755"} << none << none << true;
    // The mode points to "/a" as the earlier root and the link name to "/b", so no single root
    // explains both.
    QTest::newRow("two earlier folders")
        << QStringList{"/a/tesk-9/bin/tool:7755"} << QStringList{"/b/tesk-9/lib/cur"}
        << QStringList{"x"} << QStringList{"/a/tesk-9/bin/tool:7755"}
        << QStringList{"/b/tesk-9/lib/cur"} << QStringList{"x"} << true;
}

// Checks the rewriting by itself on a header filled in here, so the places /old/place and
// /new/place need not exist.
void TestRestoreBundles::movedReleasePlaces()
{
    QFETCH(QStringList, permissions);
    QFETCH(QStringList, linkNames);
    QFETCH(QStringList, linkTargets);
    QFETCH(QStringList, expectedPermissions);
    QFETCH(QStringList, expectedNames);
    QFETCH(QStringList, expectedTargets);
    QFETCH(bool, refused);
    CBundleHeader h;
    // These lists are already relative and must come through unchanged, as checked at the end.
    h.copy = QStringList{"tesk-9/lib/a.txt:dat"};
    h.remove = QStringList{"tesk-9/lib/new"};
    h.permissions = permissions;
    h.linkNames = linkNames;
    h.linkTargets = linkTargets;
    const QString error = placeMovedRelease(h, "/new/place/", "tesk-9", "/r/9.0-001.rst");
    // The message quotes the first permissions entry, so a row that expects a refusal must have
    // one. Only the beginning is compared, leaving the rest of the text free.
    if (refused)
        QVERIFY2(error.startsWith("Restore package '/r/9.0-001.rst' names '" + permissions.first()
                                  + "', a place outside this installation: it was made before the"
                                    " installation was moved or copied here from another folder"),
                 qPrintable(error));
    else
        QCOMPARE(error, QString());
    // Checked after a refusal too: the header must then still hold the lists it came with, not
    // half-rewritten ones.
    QCOMPARE(h.permissions, expectedPermissions);
    QCOMPARE(h.linkNames, expectedNames);
    QCOMPARE(h.linkTargets, expectedTargets);
    QCOMPARE(h.copy, QStringList{"tesk-9/lib/a.txt:dat"});
    QCOMPARE(h.remove, QStringList{"tesk-9/lib/new"});
}

// removedDirectory creates a QTextEdit, which needs a widget application; the variant of this
// macro without a GUI would not do.
QTEST_MAIN(TestRestoreBundles)
#include "tst_restore.moc"
