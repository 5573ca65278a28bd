// Applying bundles to an installation tree, and dropping updates from a series.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "envskip.h"
#include "smallfs.h"
#include "treeutil.h"
#include "update_applier.h"
#include "update_data.h"

namespace {

// Gives the text stored in the link itself. QFileInfo::symLinkTarget() would give an absolute path
// and so hide whether the link is relative, which the tests need to know.
QString rawLinkTarget(const QString &path)
{
    char buf[4096];
    const ssize_t n = readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    // readlink() adds no closing zero byte, so the length has to come from n.
    return n < 0 ? QString("<no link>") : QFile::decodeName(QByteArray(buf, int(n)));
}

} // namespace

// Most tests here write sources below src, pack them with make(), apply the bundle to the tree
// below root with apply(), and then look at the tree and at the text the engine put into display.
// Both helpers return an error text, empty on success. Tests that need a bundle the writer would
// not make build its bytes with the tt functions, and two drive CBundleApplier directly to see its
// outcome.
class TestApplyUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void removeKinds();
    void copyOverExisting_data();
    void copyOverExisting();
    void newFilePermissions_data();
    void newFilePermissions();
    void replaceOnlyExisting();
    void links();
    void newFolderModes_data();
    void newFolderModes();
    void permissionsOnTree();
    void exclusionGroups_data();
    void exclusionGroups();
    void exclusionsPersist();
    void checksums();
    void missingBundle();
    void bundleOfWrongKind_data();
    void bundleOfWrongKind();
    void bundleSwappedAfterCheck();
    void versionOneBundle();
    void namesByVersion_data();
    void namesByVersion();
    void copyOverLinkLeavesTarget();
    void unwritableFileStopsCopies();
    void fullDiskKeepsOldVersion();
    void commandsAreNotRun();
    void removeUpdate();
    void refusesPlacesOutside_data();
    void refusesPlacesOutside();

private:
    // Without a checksum the bundle is applied unchecked, and the progress text says so. With
    // removing set the messages speak of a restore package and of removing the update.
    QString apply(const QString &id, const QString &checksum = QString(), bool removing = false);
    QString make(const QString &id, const tt::BundleLists &lists);
    QString progress() const { return display->toPlainText(); }

    QScopedPointer<QTemporaryDir> tmp;
    // series is given the plain pointer to this display. It is declared later and therefore
    // destroyed first, so it does not outlive the display when the test object goes.
    QScopedPointer<QTextEdit> display;
    QScopedPointer<CUpdateData> series;
    // Ends in "/" so that entries can be appended as they stand in a bundle. QDir::absolutePath()
    // drops that "/", which is why the tests add one again when they build the paths expected in
    // messages.
    QString root;    // client root, with a trailing "/"
    QString bundles;
    QString src;
};

// Qt Test calls this before each test function and again before each data row, so rows share
// neither files nor exclusions nor progress text.
void TestApplyUpdate::init()
{
    tmp.reset(new QTemporaryDir);
    root = tmp->filePath("client") + "/";
    bundles = tmp->filePath("bundles");
    src = tmp->filePath("src");
    // Only the top folder of the installation is made. Folders such as tesk-9/bin are missing
    // unless a test makes them, so copying there also tests that the applier makes folders.
    for (const QString &d : {root + "tesk-9", bundles, src})
        QDir().mkpath(d);
    display.reset(new QTextEdit);
    series.reset(new CUpdateData);
    series->setDisplay(display.data());
}

// A writer of its own makes the bundle, so the series under test learns of it only through the
// file in bundles, as with a bundle that came from elsewhere.
QString TestApplyUpdate::make(const QString &id, const tt::BundleLists &lists)
{
    CUpdateData writer;
    return tt::makeBundle(writer, bundles, id, lists);
}

QString TestApplyUpdate::apply(const QString &id, const QString &checksum, bool removing)
{
    return series->applyUpdate(id, checksum, bundles, root, nullptr, QString(), false, removing);
}

// One REMOVE list meets a file, a full folder with a read-only and a hidden file, links to
// folders, a broken link, an empty entry and a missing file. Links must go without their targets,
// and neither the empty entry nor the missing file may make the update fail.
void TestApplyUpdate::removeKinds()
{
    QVERIFY(tt::writeFile(root + "tesk-9/file", "f"));
    QVERIFY(tt::writeFile(root + "tesk-9/dir/a", "a"));
    QVERIFY(tt::writeFile(root + "tesk-9/dir/sub/b", "b", 0x4444));
    QVERIFY(tt::writeFile(root + "tesk-9/dir/.hidden", "h"));
    QVERIFY(tt::writeFile(root + "tesk-9/target/keep", "k"));
    QVERIFY(QFile::link("target", root + "tesk-9/dirlink"));
    QVERIFY(QFile::link("nowhere", root + "tesk-9/broken"));
    QVERIFY(tt::writeFile(root + "tesk-9/target2/keep", "k2"));
    QVERIFY(QFile::link("target2", root + "tesk-9/dirlink2"));
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/file", "tesk-9/dir", "tesk-9/dirlink", "tesk-9/broken",
                           "", "tesk-9/missing", "tesk-9/dirlink2/"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());

    // The messages name absolute paths, while the entries in the bundle are relative to root.
    const QString abs = QDir(root).absolutePath() + "/";
    QVERIFY(!QFileInfo::exists(root + "tesk-9/file"));
    QVERIFY(!QFileInfo::exists(root + "tesk-9/dir"));
    QVERIFY(!QFileInfo(root + "tesk-9/dirlink").isSymLink());
    QVERIFY(!QFileInfo(root + "tesk-9/broken").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/target/keep"), QByteArray("k"));
    // A trailing "/" still names the link, not the directory it points to.
    QVERIFY(!QFileInfo(root + "tesk-9/dirlink2").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/target2/keep"), QByteArray("k2"));
    const QString p = progress();
    QVERIFY2(p.contains("   ... directory '" + abs + "tesk-9/dir/sub' removed"), qPrintable(p));
    QVERIFY(p.contains("   ... directory '" + abs + "tesk-9/dir' removed"));
    QVERIFY(p.contains("   ... file '" + abs + "tesk-9/dir/.hidden' removed"));
    QVERIFY(p.contains("   ... file '" + abs + "tesk-9/dirlink' removed"));
    // What cannot be removed is only noted in the progress text; apply() has still returned an
    // empty error above.
    QVERIFY(p.contains("   !!! cannot remove file '" + abs + "tesk-9/missing'"));
    QVERIFY(p.contains("   ... file '" + abs + "tesk-9/dirlink2/' removed"));
    QVERIFY(p.contains(" --- MD5 check not performed\n --- applying update u1\n --- update header read"));
}

// The numbers are Qt's flags in hexadecimal, with separate digits for the owner and the current
// user: 0x7775 is mode 0775, and 0x6664 is 0664.
void TestApplyUpdate::copyOverExisting_data()
{
    QTest::addColumn<int>("oldPerms");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("newPerms");
    QTest::addColumn<QString>("code");
    QTest::newRow("read-only data") << 0x4444 << "tesk-9/f" << 0x6664 << ":dat";
    QTest::newRow("read-only exe") << 0x5555 << "tesk-9/f" << 0x7775 << ":exe";
    // Qt joins the owner and user digits when it sets a mode, so 0x7644 becomes 0744. One execute
    // bit, the owner's, is thus enough for the new version to be written as an executable, with
    // 0775.
    QTest::newRow("user exe only") << 0x7644 << "tesk-9/f" << 0x7775 << ":exe";
    // The old file is executable, and without a code the new one would be too, as in the second
    // row; the ":dat" of the entry overrules that.
    QTest::newRow("code wins") << 0x5555 << "tesk-9/f:dat" << 0x6664 << ":dat";
    // A numeric code is taken digit by digit as the mode: 750 gives 0750, which Qt reports as
    // 0x7750 because the owner's digit appears twice.
    QTest::newRow("hex code") << 0x4444 << "tesk-9/f:750" << 0x7750 << ":750";
}

// When a file is replaced by an entry without a code, the old file decides between ":exe" and
// ":dat". The source's own mode, 0644 in all rows, does not count. The old files are read-only in
// most rows, which must not stop the writing.
void TestApplyUpdate::copyOverExisting()
{
    QFETCH(int, oldPerms);
    QFETCH(QString, entry);
    QFETCH(int, newPerms);
    QFETCH(QString, code);
    QVERIFY(tt::writeFile(root + "tesk-9/f", "old contents", oldPerms));
    QVERIFY(tt::writeFile(src + "/f", "new", 0x6644));
    tt::BundleLists s;
    s.copyDst = QStringList{entry};
    s.copySrc = QStringList{src + "/f"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/f"), QByteArray("new"));
    QCOMPARE(QString::number(tt::perms(root + "tesk-9/f"), 16), QString::number(newPerms, 16));
    // The message shows the code that was used, also where the entry had none: "tesk-9/f" over a
    // file with 0x4444 is reported as "tesk-9/f:dat".
    QVERIFY(progress().contains("   ... file '" + QDir(root).absolutePath() + "/tesk-9/f" + code
                                + "' written"));
}

// Without a code the place decides the mode of a new file: tesk-9/bin/sub/tool becomes executable,
// while tesk-9/bin/tool and bin/sub/tool do not. Codes are read in either case, as "DAT" shows. A
// code that cannot be read is noted, and the place decides again, so the last row ends with 0775.
void TestApplyUpdate::newFilePermissions_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("note");
    QTest::newRow("directly in bin") << "tesk-9/bin/tool" << 0x6664 << "";
    QTest::newRow("below bin") << "tesk-9/bin/sub/tool" << 0x7775 << "";
    QTest::newRow("top bin") << "bin/sub/tool" << 0x6664 << "";
    QTest::newRow("exe code") << "tesk-9/share/tool:exe" << 0x7775 << "";
    QTest::newRow("word code") << "tesk-9/share/tool:Executable" << 0x7775 << "";
    QTest::newRow("dat code") << "tesk-9/bin/sub/tool:DAT" << 0x6664 << "";
    QTest::newRow("hex code") << "tesk-9/share/tool:755" << 0x7755 << "";
    QTest::newRow("bad code") << "tesk-9/bin/sub/tool:xyz" << 0x7775
                              << " *** permissions format error: 'tesk-9/bin/sub/tool:xyz'";
}

void TestApplyUpdate::newFilePermissions()
{
    QFETCH(QString, entry);
    QFETCH(int, expected);
    QFETCH(QString, note);
    QVERIFY(tt::writeFile(src + "/f", "data", 0x6644));
    tt::BundleLists s;
    s.copyDst = QStringList{entry};
    s.copySrc = QStringList{src + "/f"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    // The code is not part of the file's name, so the entry is cut at its first colon:
    // "tesk-9/share/tool:755" is looked up as "tesk-9/share/tool".
    const QString path = root + entry.section(':', 0, 0);
    QCOMPARE(tt::readFile(path), QByteArray("data"));
    QCOMPARE(QString::number(tt::perms(path), 16), QString::number(expected, 16));
    if (!note.isEmpty())
        QVERIFY2(progress().contains(note), qPrintable(progress()));
}

// A REPLACE entry whose file is not installed is passed over, and not even its folder is made. Its
// data block must be passed over with it: the first block holds "A", so if it were left unread,
// tesk-9/old would get "A" instead of "B".
void TestApplyUpdate::replaceOnlyExisting()
{
    QVERIFY(tt::writeFile(root + "tesk-9/old", "old", 0x6644));
    QVERIFY(tt::writeFile(src + "/a", "A"));
    QVERIFY(tt::writeFile(src + "/b", "B"));
    QVERIFY(tt::writeFile(src + "/c", "C"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/c"};
    s.copySrc = QStringList{src + "/c"};
    s.replaceDst = QStringList{"tesk-9/new/missing", "tesk-9/old"};
    s.replaceSrc = QStringList{src + "/a", src + "/b"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/new"));
    QCOMPARE(tt::readFile(root + "tesk-9/old"), QByteArray("B"));
    QCOMPARE(tt::readFile(root + "tesk-9/c"), QByteArray("C"));
}

// Covers absolute and relative targets, an absolute link name, a name with a code, and names where
// a file or another link already stands. The last two are replaced by the new link.
void TestApplyUpdate::links()
{
    QVERIFY(tt::writeFile(root + "tesk-9/share/file", "s"));
    QVERIFY(tt::writeFile(root + "tesk-9/lib/over", "was a file"));
    QVERIFY(QFile::link("old-target", root + "tesk-9/lib/relink"));
    const QString abs = QDir(root).absolutePath() + "/";
    tt::BundleLists s;
    s.linkNames = QStringList{"tesk-9/lib/abs", "tesk-9/lib/rel", "tesk-9/lib/over:dat",
                              "tesk-9/lib/relink", "tesk-9/new/dir/l", abs + "tesk-9/lib/absname"};
    s.linkTargets = QStringList{abs + "tesk-9/share/file", "../share/file", "x", "y",
                                "/usr/share/elsewhere", "../share/file"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    // An absolute target is rewritten relative to the link's folder: from tesk-9/lib to
    // tesk-9/share/file that is "../share/file". Such a link stays good when the whole
    // installation is moved.
    QCOMPARE(rawLinkTarget(root + "tesk-9/lib/abs"), QString("../share/file"));
    QCOMPARE(tt::readFile(root + "tesk-9/lib/abs"), QByteArray("s"));
    QCOMPARE(rawLinkTarget(root + "tesk-9/lib/rel"), QString("../share/file"));
    QCOMPARE(rawLinkTarget(root + "tesk-9/lib/over"), QString("x"));
    QCOMPARE(rawLinkTarget(root + "tesk-9/lib/relink"), QString("y"));
    QCOMPARE(rawLinkTarget(root + "tesk-9/lib/absname"), QString("../share/file"));
    // This target lies outside the installation and is made relative too. How many "../" it takes
    // depends on where the temporary folder lies, so the text is resolved from the link's folder
    // and the result compared.
    const QString outside = rawLinkTarget(root + "tesk-9/new/dir/l");
    QVERIFY2(!outside.startsWith('/'), qPrintable(outside));
    QCOMPARE(QDir::cleanPath(QDir(abs + "tesk-9/new/dir").absoluteFilePath(outside)),
             QString("/usr/share/elsewhere"));
    QVERIFY(progress().contains("    ... link '" + abs + "tesk-9/lib/rel' to '../share/file' created"));
}

void TestApplyUpdate::newFolderModes_data()
{
    // The mode of the folder the new folders are made in, the umask of the
    // run, the update's own permission entries, and the modes the new
    // folders tables, tables/deep (made for files) and links (made for a
    // link) end with.
    QTest::addColumn<int>("parentMode");
    // These modes are octal numbers as chmod() takes them, unlike the hexadecimal flags of the
    // other tests. The leading 2 of 02775 is the set-group-id bit, which hands the folder's group
    // on to what is made in it.
    QTest::addColumn<int>("mask");
    QTest::addColumn<QStringList>("permissions");
    QTest::addColumn<QList<int>>("modes");
    // Shared with the group, as administrators share a release: whatever
    // the umask, the group writes the new folders and passes itself on.
    QTest::newRow("shared, umask 022") << 02775 << 022 << QStringList() << QList<int>{02775, 02775, 02775};
    QTest::newRow("shared, umask 077") << 02770 << 077 << QStringList() << QList<int>{02770, 02770, 02770};
    QTest::newRow("shared, umask 002") << 02775 << 002 << QStringList() << QList<int>{02775, 02775, 02775};
    // The update's own entries set the modes they name.
    QTest::newRow("shared, the update's own mode")
        << 02775 << 022 << QStringList{"tesk-9/share/tables:755"} << QList<int>{0755, 0755, 02775};
    // Elsewhere the umask decides, as it always did.
    QTest::newRow("group-writable, no set-group-id") << 0775 << 022 << QStringList() << QList<int>{0755, 0755, 0755};
    // The umask leaves 0777 without 022, which is 0755. The set-group-id bit comes on top, as the
    // system passes it from a folder to the folders made in it, hence 02755.
    QTest::newRow("set-group-id, not group-writable") << 02755 << 022 << QStringList() << QList<int>{02755, 02755, 02755};
    // A folder that everyone may write does not count as shared by a group, so the umask decides
    // here as well, although the group could write to it.
    QTest::newRow("writable by everyone") << 02777 << 022 << QStringList() << QList<int>{02755, 02755, 02755};
    QTest::newRow("not shared") << 0755 << 077 << QStringList() << QList<int>{0700, 0700, 0700};
}

// A folder that a bundle makes for its files or links is shared as the folder
// it is made in where a group shares that one; a folder that stood there
// already keeps its mode.
void TestApplyUpdate::newFolderModes()
{
    QFETCH(int, parentMode);
    QFETCH(int, mask);
    QFETCH(QStringList, permissions);
    QFETCH(QList<int>, modes);
    const QString share = root + "tesk-9/share";
    QVERIFY(tt::writeFile(share + "/old/keep", "k"));
    const QByteArray shareName = QFile::encodeName(share);
    QCOMPARE(::chmod(QFile::encodeName(share + "/old").constData(), 0750), 0);
    // Qt's permission flags have no set-group-id bit, so the mode has to be set with chmod(). It
    // comes after the folder "old" was made, which has its own mode from the line before.
    QCOMPARE(::chmod(shareName.constData(), mode_t(parentMode)), 0);
    QVERIFY(tt::writeFile(src + "/a", "a"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/share/tables/a.dat", "tesk-9/share/tables/deep/b.dat",
                            "tesk-9/share/old/c.dat"};
    s.copySrc = QStringList{src + "/a", src + "/a", src + "/a"};
    s.linkNames = QStringList{"tesk-9/share/links/a"};
    s.linkTargets = QStringList{"../tables/a.dat"};
    // An entry for a folder reaches what lies below it: "tesk-9/share/tables:755" brings tables
    // and tables/deep from 02775 to 0755, while links, which it does not name, keeps 02775.
    s.permissions = permissions;
    QCOMPARE(make("u1", s), QString());
    // The umask belongs to the whole process, so it is changed just for this call and put back
    // before the error is checked. A failing QCOMPARE leaves the function, and later tests would
    // then run with the wrong umask.
    const mode_t old = ::umask(mode_t(mask));
    const QString error = apply("u1");
    ::umask(old);
    QCOMPARE(error, QString());

    auto modeOf = [](const QString &path) {
        // lstat() looks at the name itself and not through a link. The mask 07777 keeps the
        // set-group-id bit; -1 stands for a missing folder and matches no expected mode.
        struct stat st = {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QStringList folders{"tables", "tables/deep", "links"};
    for (int i = 0; i < folders.size(); ++i)
        QVERIFY2(modeOf(share + "/" + folders[i]) == modes[i],
                 qPrintable(folders[i] + ": " + QString::number(modeOf(share + "/" + folders[i]), 8)));
    QCOMPARE(modeOf(share), parentMode);
    // The bundle also puts a file into this folder, yet its mode stays 0750: sharing is for
    // folders that the bundle makes, not for those it finds.
    QCOMPARE(modeOf(share + "/old"), 0750);
    QCOMPARE(rawLinkTarget(share + "/links/a"), QString("../tables/a.dat"));
    QCOMPARE(tt::readFile(share + "/tables/deep/b.dat"), QByteArray("a"));
}

void TestApplyUpdate::permissionsOnTree()
{
    QVERIFY(tt::writeFile(root + "tesk-9/pt/a", "a", 0x6644));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/sub/b", "b", 0x7700));
    QVERIFY(tt::writeFile(root + "tesk-9/pt/.h", "h", 0x6600));
    QVERIFY(tt::writeFile(root + "tesk-9/f", "f", 0x6644));
    QVERIFY(tt::writeFile(tmp->filePath("outside"), "o", 0x6600));
    QVERIFY(QFile::link(tmp->filePath("outside"), root + "tesk-9/pt/l"));
    tt::BundleLists s;
    // The first entry names a folder and holds for all below it. The others must leave the tree
    // alone: a missing file, a code that cannot be read, an empty code and no code at all. None of
    // them makes the update fail.
    s.permissions = QStringList{"tesk-9/pt:755", "tesk-9/nothere:exe", "tesk-9/f:bad!",
                                "tesk-9/f:", "tesk-9/f"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    for (const QString &p : {"tesk-9/pt", "tesk-9/pt/a", "tesk-9/pt/sub", "tesk-9/pt/sub/b",
                             "tesk-9/pt/.h"})
        QCOMPARE(QString::number(tt::perms(root + p), 16), QString("7755"));
    // The link in the folder is not followed, or the file it leads to would now have 0755 instead
    // of 0600.
    QCOMPARE(tt::perms(tmp->filePath("outside")), 0x6600);
    QCOMPARE(tt::perms(root + "tesk-9/f"), 0x6644);
    const QString p = progress();
    QVERIFY(p.contains(" *** permissions format error: 'tesk-9/f:bad!'"));
    QVERIFY(p.contains("   ... permissions set: '" + QDir(root).absolutePath() + "/tesk-9/pt/sub/b:755'"));
    // The contents of a folder come before the folder itself. In the other order, a mode that
    // takes away the right to enter the folder would shut the applier out from what lies below.
    QVERIFY(p.indexOf("tesk-9/pt/sub/b:755") < p.indexOf("tesk-9/pt/sub:755"));
    QVERIFY(p.indexOf("tesk-9/pt/sub:755") < p.indexOf("tesk-9/pt:755"));
    QVERIFY(!p.contains("nothere"));
}

// In a BACKUP list ":" ends a group of conditions, and a second ":" ends the group of targets that
// belongs to it. If a condition is not installed, the targets are excluded from the update. The
// targets count only once their group is closed, as the first two rows show, which differ just in
// the last ":".
void TestApplyUpdate::exclusionGroups_data()
{
    QTest::addColumn<QStringList>("backup");
    QTest::addColumn<bool>("excluded");
    QTest::addColumn<bool>("removalFailureShown");
    QTest::newRow("closed group, condition missing")
        << QStringList{"tesk-9/nothere", ":", "tesk-9/share/opt/", ":"} << true << false;
    QTest::newRow("open group, condition missing")
        << QStringList{"tesk-9/nothere", ":", "tesk-9/share/opt/"} << false << false;
    QTest::newRow("closed group, conditions exist")
        << QStringList{"tesk-9/exists", "tesk-9", ":", "tesk-9/share/opt/", ":"} << false << true;
    // The first group, with the condition tesk-9/exists and the target tesk-9/x, excludes nothing.
    // The second has one condition that exists and one that does not: a single missing one is
    // enough to exclude tesk-9/share/opt.
    QTest::newRow("second group excludes")
        << QStringList{"tesk-9/exists", ":", "tesk-9/x", ":", "tesk-9/exists", "tesk-9/nothere",
                       ":", "tesk-9/share/opt", ":"}
        << true << false;
    QTest::newRow("plain backup list") << QStringList{"tesk-9/share/opt"} << false << true;
}

// An exclusion holds back copies and links, but not removals: tesk-9/share/opt/old goes in every
// row. Only the note about a file that could not be removed is left out for an excluded place.
void TestApplyUpdate::exclusionGroups()
{
    QFETCH(QStringList, backup);
    QFETCH(bool, excluded);
    QFETCH(bool, removalFailureShown);
    QVERIFY(tt::writeFile(root + "tesk-9/exists", "e"));
    QVERIFY(tt::writeFile(root + "tesk-9/share/opt/old", "o"));
    for (const QString &f : {"a", "b", "c"})
        QVERIFY(tt::writeFile(src + "/" + f, f.toLatin1()));
    tt::BundleLists s;
    s.backup = backup;
    s.remove = QStringList{"tesk-9/share/opt/old", "tesk-9/share/opt/missing"};
    s.copyDst = QStringList{"tesk-9/share/opt/a:dat", "tesk-9/share/optb", "tesk-9/c"};
    s.copySrc = QStringList{src + "/a", src + "/b", src + "/c"};
    s.linkNames = QStringList{"tesk-9/share/opt/link"};
    s.linkTargets = QStringList{"a"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/share/opt/old"));
    QCOMPARE(QFileInfo::exists(root + "tesk-9/share/opt/a"), !excluded);
    // Exclusion compares the beginning of the text, so excluding tesk-9/share/opt also keeps out
    // tesk-9/share/optb. The first row writes the target with a trailing "/", and the result is
    // the same.
    QCOMPARE(QFileInfo::exists(root + "tesk-9/share/optb"), !excluded);
    QCOMPARE(QFileInfo(root + "tesk-9/share/opt/link").isSymLink(), !excluded);
    // Blocks stay aligned: the entry after the skipped ones has its own data.
    QCOMPARE(tt::readFile(root + "tesk-9/c"), QByteArray("c"));
    QCOMPARE(progress().contains("!!! cannot remove file '" + QDir(root).absolutePath()
                                 + "/tesk-9/share/opt/missing'"),
             removalFailureShown);
}

// Exclusions live in the series and not in one run: u1 carries only the BACKUP list, and the
// copies of u2, applied afterwards through the same object, are still held back. For this reason
// the order of the apply() calls matters here.
void TestApplyUpdate::exclusionsPersist()
{
    QVERIFY(tt::writeFile(src + "/a", "a"));
    tt::BundleLists first;
    first.backup = QStringList{"tesk-9/nothere", ":", "tesk-9/opt", ":"};
    QCOMPARE(make("u1", first), QString());
    tt::BundleLists second;
    second.copyDst = QStringList{"tesk-9/opt/a", "tesk-9/a"};
    second.copySrc = QStringList{src + "/a", src + "/a"};
    QCOMPARE(make("u2", second), QString());
    QCOMPARE(apply("u1"), QString());
    QCOMPARE(apply("u2"), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/opt/a"));
    QVERIFY(QFileInfo::exists(root + "tesk-9/a"));
    QCOMPARE(series->excludedRel, QStringList{"tesk-9/opt"});

    // A list ending inside a target group drops the relative exclusions.
    tt::BundleLists third;
    third.backup = QStringList{"tesk-9/nothere", ":", "tesk-9/zzz"};
    QCOMPARE(make("u3", third), QString());
    QCOMPARE(apply("u3"), QString());
    QVERIFY(series->excludedRel.isEmpty());
    // The absolute list still has its two entries, yet applying u2 again now writes tesk-9/opt/a.
    // The absolute list alone therefore does not hold back an entry given relative to root.
    QCOMPARE(series->excludedAbs.size(), 2);
    QCOMPARE(apply("u2"), QString());
    QVERIFY(QFileInfo::exists(root + "tesk-9/opt/a"));
}

void TestApplyUpdate::checksums()
{
    QVERIFY(tt::writeFile(src + "/a", "a"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/a"};
    s.copySrc = QStringList{src + "/a"};
    QCOMPARE(make("u1", s), QString());
    const QString path = bundles + "/u1.pck";
    const QString md5 = md5Of(tt::readFile(path));

    QString wrong = md5;
    // Changes the first digit to one it surely was not, so the sum is wrong whatever the bundle's
    // real sum is.
    wrong[0] = wrong[0] == QChar('0') ? QChar('1') : QChar('0');
    QCOMPARE(apply("u1", wrong), "MD5 sum mismatch for update package '" + path + "'");
    QCOMPARE(series->applyUpdate("u1", wrong, bundles, root, nullptr, QString(), false, true),
             "MD5 sum mismatch for restore package '" + path + "'");
    // A wrong sum must be found before the first change, so after two refused runs the file is
    // still not there.
    QVERIFY(!QFileInfo::exists(root + "tesk-9/a"));

    // A sum in lower-case digits is accepted. The removing flag changes the wording of the
    // progress text, while the bundle's entries are carried out as before.
    QCOMPARE(apply("u1", md5.toLower(), true), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/a"), QByteArray("a"));
    QVERIFY(progress().contains(" --- MD5 check passed\n --- removing update u1\n"));
}

void TestApplyUpdate::missingBundle()
{
    QCOMPARE(apply("nope"), "Cannot open update package '" + bundles
                                + "/nope.pck' for reading (wrong update id?)");
    // The file's ending comes from bundleExt and the word "restore" from the removing flag. They
    // are set separately, so a caller that works with restore packages has to set both.
    series->bundleExt = ".rst";
    QCOMPARE(apply("nope", QString(), true),
             "Cannot open restore package '" + bundles + "/nope.rst' for reading (wrong update id?)");
}

void TestApplyUpdate::bundleOfWrongKind_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("link to a good bundle") << "link" << "is a symbolic link, where a plain file belongs; it was not followed";
    QTest::newRow("named pipe") << "pipe" << "is a named pipe, where a plain file belongs";
    QTest::newRow("folder") << "folder" << "is a folder, where a plain file belongs";
}

// A bundle is read from the plain file at its name alone: anything else
// there is refused, naming it, before anything changes.
void TestApplyUpdate::bundleOfWrongKind()
{
    QFETCH(QString, stand);
    QFETCH(QString, refusal);
    QVERIFY(tt::writeFile(src + "/a", "new"));
    tt::BundleLists lists;
    lists.copyDst = QStringList{"tesk-9/a"};
    lists.copySrc = QStringList{src + "/a"};
    QCOMPARE(make("good", lists), QString());
    const QString path = bundles + "/u1.pck";
    // The link leads to a bundle that would apply without error, so only its being a link can
    // cause the refusal. The pipe has no writer: code that simply opened it for reading would wait
    // there, and the test would not end.
    if (stand == "link")
        QVERIFY(QFile::link(bundles + "/good.pck", path));
    else if (stand == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    else
        QVERIFY(QDir().mkpath(path));
    QCOMPARE(apply("u1"), "Cannot open update package '" + path + "' for reading: '" + path + "' " + refusal);
    QVERIFY(!QFileInfo::exists(root + "tesk-9/a"));
}

// Another process exchanges the bundle with a twin (the same size and
// header, other data) while it is applied: the data unpacked are those whose
// MD5 sum was checked, never the twin's.
void TestApplyUpdate::bundleSwappedAfterCheck()
{
    // The 24 random bytes become 48 hexadecimal digits, so the scripts are equally long unpacked
    // but differ slightly in packed size. That is why the loop below has to search for a twin.
    const QByteArray mine = "#!/bin/sh\necho " + tt::noise(24, 1).toHex() + "\n";
    QVERIFY(tt::writeFile(src + "/tool", mine));
    tt::BundleLists lists;
    lists.copyDst = QStringList{"tesk-9/bin/tool"};
    lists.copySrc = QStringList{src + "/tool"};
    CUpdateData server;
    QCOMPARE(tt::makeBundle(server, bundles, "u1", lists), QString());
    const QString checksum = server.items[0]->checksum;
    const QByteArray bundle = tt::readFile(bundles + "/u1.pck");

    const QString aside = tmp->filePath("twin");
    QVERIFY(QDir().mkpath(aside));
    lists.copySrc = QStringList{src + "/twin"};
    QByteArray twinTool;
    QByteArray twin;
    // Tries seeds from 2 on until the packed twin is as large as the real bundle, so that the size
    // cannot give it away. If no seed below 500 fits, the comparison after the loop fails.
    for (quint32 seed = 2; seed < 500 && twin.size() != bundle.size(); ++seed) {
        twinTool = "#!/bin/sh\necho " + tt::noise(24, seed).toHex() + "\n";
        QVERIFY(tt::writeFile(src + "/twin", twinTool));
        CUpdateData other;
        QCOMPARE(tt::makeBundle(other, aside, "u1", lists), QString());
        twin = tt::readFile(aside + "/u1.pck");
    }
    QCOMPARE(twin.size(), bundle.size());

    const QByteArray name = QFile::encodeName(bundles + "/u1.pck");
    const QByteArray other = QFile::encodeName(bundles + "/twin");
    const int rounds = 100;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        // After a round it is open which of the two names holds which bundle, as the number of
        // exchanges may be odd or even. All three files are therefore written anew.
        QVERIFY(tt::writeFile(root + "tesk-9/bin/tool", "old\n", 0x7755));
        QVERIFY(tt::writeFile(bundles + "/u1.pck", bundle));
        QVERIFY(tt::writeFile(bundles + "/twin", twin));
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                // RENAME_EXCHANGE swaps the two names in one step. With plain renames u1.pck would
                // be missing for moments, and apply() could fail for that reason instead of
                // meeting the twin.
                if (::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE) == 0)
                    ++swaps;
            }
        });
        // Waits for the first exchange, so that apply() does not run before the other thread has
        // started its work.
        while (swaps.load() == 0)
            std::this_thread::yield();
        const QString error = apply("u1", checksum);
        // The thread is ended before the first check of the round. A failing check returns from
        // the function, and destroying a std::thread that was not joined ends the whole program.
        stop = true;
        swapper.join();
        const QByteArray tool = tt::readFile(root + "tesk-9/bin/tool");
        QVERIFY2(tool != twinTool, qPrintable(QString("round %1: the twin's data were unpacked").arg(round)));
        // Two endings are allowed: the real bundle was read and its script is installed, or the
        // twin was read, its sum did not match, and the old script is untouched.
        if (error.isEmpty()) {
            QCOMPARE(tool, mine);
        } else {
            QCOMPARE(error, "MD5 sum mismatch for update package '" + bundles + "/u1.pck'");
            QCOMPARE(tool, QByteArray("old\n"));
            ++refused;
        }
    }
    // The exchanges reached the check both ways.
    QVERIFY(refused > 0 && refused < rounds);
}

void TestApplyUpdate::versionOneBundle()
{
    // Version 1 has no REPLACE list: the data blocks follow COPY directly.
    QByteArray bytes = tt::be32(1) + tt::str("old1") + tt::str("d") + tt::str("desc")
                       + tt::str(QString());
    // In the order of the format these are REMOVE, BACKUP, permissions, link names, link targets
    // and commands; COPY follows on its own. A list that is not used is still written, with the
    // count 0, or the reader would take the next one for it.
    bytes += tt::list({"tesk-9/gone"}) + tt::list({}) + tt::list({"tesk-9/a:700"})
             + tt::list({"tesk-9/l"}) + tt::list({"a"}) + tt::list({});
    bytes += tt::list({"tesk-9/a", "tesk-9/b:exe"});
    bytes += tt::block("first file") + tt::block("second");
    QFile f(bundles + "/old1.pck");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    QVERIFY(tt::writeFile(root + "tesk-9/gone", "g"));
    QCOMPARE(apply("old1"), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/a"), QByteArray("first file"));
    QCOMPARE(tt::readFile(root + "tesk-9/b"), QByteArray("second"));
    // tesk-9/a is new and has no code in COPY; its 0700 comes from the permission entry
    // "tesk-9/a:700", which is thus carried out after the file was written.
    QCOMPARE(tt::perms(root + "tesk-9/a"), 0x7700);
    QCOMPARE(tt::perms(root + "tesk-9/b"), 0x7775);
    QVERIFY(!QFileInfo::exists(root + "tesk-9/gone"));
    QCOMPARE(rawLinkTarget(root + "tesk-9/l"), QString("a"));
}

// The same entries in a bundle of version 2, which holds names as they are,
// and of version 3, which escapes ":" and "\" in them. An old bundle reads
// as it always did, whatever its names look like: none of them is taken for
// an escaped one.
void TestApplyUpdate::namesByVersion_data()
{
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("changedMode");
    QTest::newRow("version 2: a name ends at its first colon")
        << 2u << QStringList{"tesk-9/m/Foo\\", "tesk-9/m/a\\b"} << "tesk-9/m/see\\" << QString();
    QTest::newRow("version 3: escaped colons are part of the name")
        << 3u << QStringList{"tesk-9/m/Foo::Bar", "tesk-9/m/a\\b"} << "tesk-9/m/see:also"
        << "tesk-9/p:q";
}

void TestApplyUpdate::namesByVersion()
{
    QFETCH(quint32, version);
    QFETCH(QStringList, written);
    QFETCH(QString, link);
    QFETCH(QString, changedMode);
    tt::Parts p;
    p.version = version;
    // In the bundle the first entry reads Foo\:\:Bar:dat. Version 2 ends the name at the first
    // colon, which gives "Foo\"; version 3 takes "\:" as a colon in the name, which gives
    // "Foo::Bar" with the code "dat". In "a\b" the backslash stands before neither ":" nor "\", so
    // it stays in both versions.
    p.copy = QStringList{"tesk-9/m/Foo\\:\\:Bar:dat", "tesk-9/m/a\\b:exe"};
    p.blocks = QList<QByteArray>{"foo", "ab"};
    // REMOVE entries carry no code, so this colon belongs to the name in both versions, although
    // it is not escaped.
    p.remove = QStringList{"tesk-9/r:s"};
    p.linkNames = QStringList{"tesk-9/m/see\\:also"};
    p.linkTargets = QStringList{"a"};
    // Version 3 sets tesk-9/p:q to 0700. Version 2 sees the name "tesk-9/p\" followed by something
    // that is no valid code, and changes no mode. Files of both names are made below, so a change
    // to the wrong one would show.
    p.permissions = QStringList{"tesk-9/p\\:q:700"};
    QVERIFY(tt::writeFile(bundles + "/names.pck", tt::bundle(p)));
    for (const char *name : {"tesk-9/r:s", "tesk-9/p:q", "tesk-9/p\\"})
        QVERIFY(tt::writeFile(root + name, name, 0x6644));

    QCOMPARE(apply("names"), QString());
    // QDir::System is needed for the link: its target "a" does not exist in this folder, and Qt
    // lists broken links only with that flag. The order by name puts the capital "F" before "a"
    // and "s", as in the expected list.
    const QStringList entries = QDir(root + "tesk-9/m").entryList(
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QStringList expected{written[0], written[1], link};
    QCOMPARE(entries, expected.replaceInStrings("tesk-9/m/", ""));
    QCOMPARE(tt::readFile(root + written[0]), QByteArray("foo"));
    QCOMPARE(tt::perms(root + written[0]), 0x6664);
    QCOMPARE(tt::readFile(root + written[1]), QByteArray("ab"));
    QCOMPARE(tt::perms(root + written[1]), 0x7775);
    QCOMPARE(rawLinkTarget(root + link), QString("a"));
    QVERIFY(!QFileInfo::exists(root + "tesk-9/r:s"));
    for (const char *name : {"tesk-9/p:q", "tesk-9/p\\"})
        QCOMPARE(tt::perms(root + name), name == changedMode ? 0x7700 : 0x6644);
}

// Where a link stands at the place of a new file, the file takes the link's place. Writing through
// the link would change a file outside the installation, so both the contents and the mode of its
// target are compared.
void TestApplyUpdate::copyOverLinkLeavesTarget()
{
    const QString outside = tmp->filePath("outside-file");
    QVERIFY(tt::writeFile(outside, "outside", 0x6644));
    QVERIFY(QDir().mkpath(root + "tesk-9/lib"));
    QVERIFY(QFile::link(outside, root + "tesk-9/lib/x"));
    QVERIFY(tt::writeFile(src + "/x", "inside"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/lib/x"};
    s.copySrc = QStringList{src + "/x"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    QVERIFY(!QFileInfo(root + "tesk-9/lib/x").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/lib/x"), QByteArray("inside"));
    QCOMPARE(tt::readFile(outside), QByteArray("outside"));
    QCOMPARE(tt::perms(outside), 0x6644);
}

void TestApplyUpdate::unwritableFileStopsCopies()
{
    QVERIFY(tt::writeFile(root + "tesk-9/gone", "g"));
    QVERIFY(tt::writeFile(root + "tesk-9/dir/inside", "i"));
    QVERIFY(tt::writeFile(root + "tesk-9/p", "p", 0x6644));
    for (const QString &f : {"a", "b", "c"})
        QVERIFY(tt::writeFile(src + "/" + f, f.toLatin1()));
    tt::BundleLists s;
    s.remove = QStringList{"tesk-9/gone"};
    // The second entry cannot be written, because a folder with contents stands at its name. It
    // lies between two good entries, so the test shows what happens before and after the failure.
    s.copyDst = QStringList{"tesk-9/a", "tesk-9/dir", "tesk-9/c"};
    s.copySrc = QStringList{src + "/a", src + "/b", src + "/c"};
    s.replaceDst = QStringList{"tesk-9/p"};
    s.replaceSrc = QStringList{src + "/a"};
    s.linkNames = QStringList{"tesk-9/l"};
    s.linkTargets = QStringList{"a"};
    s.permissions = QStringList{"tesk-9/p:exe"};
    QCOMPARE(make("u1", s), QString());
    const QString dir = QDir(root).absolutePath() + "/tesk-9/dir";
    QCOMPARE(apply("u1"), "Cannot open file '" + dir + "' for writing");
    // The removal and the first copy, done before the failure, are not taken back. The later copy,
    // the replacement and the link are left out.
    QVERIFY(!QFileInfo::exists(root + "tesk-9/gone"));
    QCOMPARE(tt::readFile(root + "tesk-9/a"), QByteArray("a"));
    QCOMPARE(tt::readFile(root + "tesk-9/dir/inside"), QByteArray("i"));
    QVERIFY(QFileInfo(dir).isDir());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/c"));
    QCOMPARE(tt::readFile(root + "tesk-9/p"), QByteArray("p"));
    QVERIFY(!QFileInfo(root + "tesk-9/l").isSymLink());
    // Permission entries are still carried out after the failed copy: tesk-9/p keeps its old
    // contents but gets 0775.
    QCOMPARE(tt::perms(root + "tesk-9/p"), 0x7775);
}

// A file that finds no room stops the bundle with its name and the system's
// reason: the bundle is not taken for damaged, the file keeps its old
// version, and nothing is left beside it.
void TestApplyUpdate::fullDiskKeepsOldVersion()
{
    const QString lib = root + "tesk-9/lib";
    SmallFs fs;
    if (!fs.start(lib, 512 * 1024)) {
        // Where the small file system cannot be set up on this machine, the error starts with
        // "skip:" and the test is skipped; mid(6) cuts off that word and the space behind it.
        // Other errors count as a failure.
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    const QByteArray old = tt::noise(200 * 1024, 1);
    QVERIFY(tt::writeFile(lib + "/big.so", old));
    // Random bytes do not pack or shrink, so 1 MiB surely finds no room in 512 KiB. The old
    // version with its 200 KiB does fit, and "small", which comes first in the list, can still be
    // written.
    QVERIFY(tt::writeFile(src + "/big", tt::noise(1024 * 1024, 2)));
    QVERIFY(tt::writeFile(src + "/small", "small"));
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/lib/small", "tesk-9/lib/big.so", "tesk-9/lib/after"};
    s.copySrc = QStringList{src + "/small", src + "/big", src + "/small"};
    QCOMPARE(make("u1", s), QString());

    // Driven directly rather than through apply(), as the outcome has to be seen apart from the
    // error text. openBundle() must succeed before makeChanges() may be called.
    CBundleApplier applier(*series, false);
    QVERIFY(applier.openBundle("u1", QString(), bundles, root, false).ok());
    const CApplyResult result = applier.makeChanges();
    QCOMPARE(int(result.outcome), int(CApplyResult::Failed));
    QCOMPARE(result.error, "Cannot write file '" + QDir(root).absolutePath()
                               + "/tesk-9/lib/big.so': No space left on device");
    QCOMPARE(tt::readFile(lib + "/big.so"), old);
    // Hidden files are listed too, so a half-written file left beside the old one would be found.
    // "after" is missing, because the copies stop at the first failure.
    QCOMPARE(QDir(lib).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
             QStringList({"big.so", "small"}));
}

// Commands in a bundle are neither run nor taken for an error. One is a plain command and one goes
// through a shell; either would leave the marker file.
void TestApplyUpdate::commandsAreNotRun()
{
    const QString marker = tmp->filePath("ran");
    tt::BundleLists s;
    s.commands = QStringList{"touch " + marker, "sh -c 'touch " + marker + "'"};
    QCOMPARE(make("u1", s), QString());
    QCOMPARE(apply("u1"), QString());
    QVERIFY(!QFileInfo::exists(marker));
}

void TestApplyUpdate::removeUpdate()
{
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    const QString dir = tmp->filePath("restore");
    QVERIFY(QDir().mkpath(dir));
    for (const QString &id : {"r1", "r2"}) {
        QCOMPARE(tt::makeBundle(restores, dir, id, tt::BundleLists()), QString());
    }
    // An id that is not listed is no error and removes nothing. A caller learns from
    // lastRemovedId, which stays empty, that there was nothing to remove.
    QCOMPARE(restores.removeUpdate("zz", dir, false), QString());
    QVERIFY(restores.lastRemovedId.isEmpty());
    QCOMPARE(restores.n_updates(), 2);
    QVERIFY(QFileInfo::exists(dir + "/r1.rst") && QFileInfo::exists(dir + "/r2.rst"));

    QCOMPARE(restores.removeUpdate("r2", dir, false), QString());
    QCOMPARE(restores.lastRemovedId, QString("r2"));
    QCOMPARE(restores.n_updates(), 1);
    QVERIFY(!QFileInfo::exists(dir + "/r2.rst"));
    QVERIFY(QFileInfo::exists(dir + "/r1.rst"));
    // Read into a fresh object, so the check covers what was written to restores.xml and not just
    // the list in memory.
    CUpdateData back;
    QCOMPARE(back.readUpdates(dir + "/restores.xml", false), QString());
    QCOMPARE(back.n_updates(), 1);
    QCOMPARE(back.items[0]->id, QString("r1"));

    // A missing bundle file is no error; an unwritable series file is, and
    // then the update stays listed, with its bundle.
    QCOMPARE(restores.removeUpdate("r1", tmp->filePath("gone"), false),
             QString("Cannot open file to write"));
    QCOMPARE(restores.n_updates(), 1);
    QVERIFY(restores.lastRemovedId.isEmpty());
    QVERIFY(QFileInfo::exists(dir + "/r1.rst"));
    // With the bundle file already gone, removing the update still succeeds and takes it off the
    // list.
    QVERIFY(QFile::remove(dir + "/r1.rst"));
    QCOMPARE(restores.removeUpdate("r1", dir, false), QString());
    QCOMPARE(restores.n_updates(), 0);
}

void TestApplyUpdate::refusesPlacesOutside_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    // Each entry passes the check of the bundle as a whole (its text names
    // a place below the root) and leads outside only through a link in the
    // tree; the applier alone stands in its way.
    QTest::newRow("write through a link") << "copy" << "tesk-9/share/evil/planted";
    QTest::newRow("write into a new folder through a link") << "copy" << "tesk-9/share/evil/new/planted";
    QTest::newRow("write where a folder was swapped for a link meanwhile")
        << "copy" << "tesk-9/share/swap/planted:bad!";
    QTest::newRow("replace through a link") << "replace" << "tesk-9/share/evil/victim.txt";
    QTest::newRow("remove a file through a link") << "remove" << "tesk-9/share/evil/victim.txt";
    QTest::newRow("remove a folder through a link") << "remove" << "tesk-9/share/evil/sub";
    QTest::newRow("link through a link") << "link" << "tesk-9/share/evil/l2";
    QTest::newRow("link in a new folder through a link") << "link" << "tesk-9/share/evil/new/l2";
    QTest::newRow("mode through a link on the way") << "permissions" << "tesk-9/share/evil/sub:1ff";
    QTest::newRow("mode through the link itself") << "permissions" << "tesk-9/share/evil:1ff";
}

// The applier's own refusals, with no restore package made first (which
// refuses such entries before the applier meets them).
void TestApplyUpdate::refusesPlacesOutside()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    const QString canary = tmp->filePath("canary");
    // This folder lies beside the installation, and the link "evil" leads to it. Its snapshot is
    // taken before the run and compared at the end, so new, changed and deleted files and changed
    // modes would all be noticed.
    QVERIFY(tt::writeFile(canary + "/victim.txt", "victim\n", 0x6644));
    QVERIFY(tt::writeFile(canary + "/sub/deep.txt", "deep\n", 0x6444));
    QVERIFY(QFile::setPermissions(canary + "/sub", QFile::Permissions::fromInt(0x7755)));
    QVERIFY(QDir().mkpath(root + "tesk-9/share/swap"));
    QVERIFY(QFile::link(canary, root + "tesk-9/share/evil"));
    const QMap<QString, QString> outside = tt::snapshot(canary);

    tt::Parts p;
    p.id = "u1";
    // Only COPY and REPLACE entries have data blocks; in the other cases the bundle ends with its
    // header.
    if (list == "copy" || list == "replace") {
        (list == "copy" ? p.copy : p.replace) = QStringList{entry};
        p.blocks = {"planted\n"};
    } else if (list == "remove") {
        p.remove = QStringList{entry};
    } else if (list == "link") {
        p.linkNames = QStringList{entry};
        p.linkTargets = QStringList{"victim.txt"};
    } else {
        p.permissions = QStringList{entry};
    }
    const QString path = bundles + "/u1.pck";
    QVERIFY(writeFile(path, tt::bundle(p)));
    // Reporting the bad code of the swap row lets the event loop run; the
    // folder is swapped for a link to the canary then.
    series->setMessageSink([&](const QString &text, bool) {
        // Just the swap row has a code that cannot be read, so in the other rows this does
        // nothing. There the folder is still a real one when the entry is first looked at and a
        // link when it is written, so an earlier check of the place is not enough.
        if (!text.contains("permissions format error"))
            return;
        QFile::rename(root + "tesk-9/share/swap", root + "tesk-9/share/swap.away");
        QFile::link(canary, root + "tesk-9/share/swap");
    });

    CBundleApplier applier(*series, false);
    CApplyResult result = applier.openBundleAt(path, "u1", QString(), root, false);
    // Opening must succeed, which shows that the entry passed the checks made there and that the
    // refusal below comes from makeChanges().
    QVERIFY2(result.ok(), qPrintable(result.error));
    result = applier.makeChanges();
    QCOMPARE(result.outcome, CApplyResult::EntryRefused);
    // The error repeats the entry as it stands in the bundle, code included, so that it can be
    // found there.
    QVERIFY2(result.error.startsWith("Entry '" + entry + "' of update package '" + path + "'"),
             qPrintable(result.error));
    QVERIFY(result.error.endsWith("' through a link"));
    QCOMPARE(tt::diff(outside, tt::snapshot(canary)), QString());
}

// Makes a main() with the application object that the QTextEdit of init() needs.
QTEST_MAIN(TestApplyUpdate)
#include "tst_applier.moc"
