// Damaged, truncated, absurd and hostile bundles: each gives an error, never
// crashes, and leaves the installation as it was (or, for a block that fails
// mid-way, keeps the files written before it and says so).
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include "treeutil.h"
#include "update_data.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The feature test needs
// its own nested #if, because a preprocessor without __has_feature could not parse the call in one
// combined condition.
#define TESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_ASAN 1
#endif
#endif

#ifdef TESK_ASAN
// AddressSanitizer reserves terabytes of address space for its shadow, so
// an address-space limit would starve it. Its own allocation limit keeps the
// guard: an allocation sized by a lying length field fails just the same.
extern "C" const char *__asan_default_options()
{
    // The limit is the same 1536 MB that initTestCase() sets otherwise, but here it bounds a
    // single allocation and not the whole address space.
    return "allocator_may_return_null=1:max_allocation_size_mb=1536";
}
#endif

namespace {

// A valid bundle that fills every list and fits the tree of makeTree(): "gone", "b", "r" and
// "cond" exist there, while "a", "l" and "opt" do not. Both new and existing paths are thus
// covered.
tt::Parts typical()
{
    tt::Parts p;
    p.remove = QStringList{"tesk-9/gone"};
    p.backup = QStringList{"tesk-9/cond", ":", "tesk-9/opt", ":"};
    p.permissions = QStringList{"tesk-9/a:exe"};
    p.linkNames = QStringList{"tesk-9/l"};
    p.linkTargets = QStringList{"a"};
    p.commands = QStringList{"true"};
    p.copy = QStringList{"tesk-9/a", "tesk-9/b:dat"};
    p.replace = QStringList{"tesk-9/r"};
    // One block for each copy entry, then one for each replace entry, in list order: 660 bytes of
    // text for "a", "b" for "b", and "replaced" for "r".
    p.blocks = QList<QByteArray>{QByteArray("alpha beta ").repeated(60), "b", "replaced"};
    return p;
}

} // namespace

// Every test builds bundle bytes, writes them with put() and runs them through CUpdateData, mostly
// by apply(). The checks compare the error text and, where nothing may change, snapshots taken
// before and after. Qt Test calls init() before each test function and each data row, so no row
// sees the files of another.
class TestBadBundles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cutAtEveryByte();
    void brokenBlock_data();
    void brokenBlock();
    void absurdHeader_data();
    void absurdHeader();
    void claimedListInLargeFile();
    void escapingEntries_data();
    void escapingEntries();
    void pathsInsideStillWork();
    void randomDamageNeverEscapes();

private:
    void makeTree();
    void put(const QByteArray &bytes);
    QString apply();

    // Owns everything on disk. Replacing it in init() deletes the previous test's directory, so
    // all paths below must be computed again.
    QScopedPointer<QTemporaryDir> tmp;
    QScopedPointer<CUpdateData> restores;
    // Only root ends with a slash, so tests append to it directly but write outside + "/secret".
    // The outside directory is a sibling of root, within reach of "../outside".
    QString root, bundles, restoreDir, outside, bundlePath;
};

void TestBadBundles::initTestCase()
{
    // An allocation sized by a lying length field fails the test here
    // instead of going unnoticed on a machine with plenty of memory.
#ifndef TESK_ASAN
    rlimit limit{1536ull << 20, 1536ull << 20};
    // RLIMIT_AS counts reserved address space, so a huge request fails even if its memory would
    // never be touched. 1536 << 20 is 1.5 GiB, for the whole process and for all tests after this.
    QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
#endif
}

void TestBadBundles::init()
{
    tmp.reset(new QTemporaryDir);
    root = tmp->filePath("client") + "/";
    bundles = tmp->filePath("bundles");
    restoreDir = tmp->filePath("restore");
    outside = tmp->filePath("outside");
    bundlePath = bundles + "/bad.pck";
    QDir().mkpath(bundles);
    QDir().mkpath(restoreDir);
    restores.reset(new CUpdateData);
    // This object collects the restore bundles that apply() has made. brokenBlock() later uses it
    // as an update series of its own, reading from restoreDir.
    restores->xmlName = "restores.xml";
    restores->bundleExt = ".rst";
    makeTree();
}

// Can be called repeatedly within a test: root is emptied and rebuilt, while outside only has its
// secret written again.
void TestBadBundles::makeTree()
{
    QDir(root).removeRecursively();
    tt::writeFile(root + "tesk-9/gone", "gone");
    // Qt's permission digits stand for owner, user, group and other, so 0x4444 is read-only for
    // everyone. The update has to replace a file that cannot be written to.
    tt::writeFile(root + "tesk-9/b", "old b", 0x4444);
    tt::writeFile(root + "tesk-9/r", "old r");
    tt::writeFile(root + "tesk-9/cond", "c");
    tt::writeFile(outside + "/secret", "secret", 0x6600);
}

// The file is closed, and so flushed, when f goes out of scope; the bundle is complete on disk
// before apply() opens it.
void TestBadBundles::put(const QByteArray &bytes)
{
    QFile f(bundlePath);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Uses a new CUpdateData for each call, so a failed run leaves no state in memory for the next.
// Returns the error text, which is empty on success.
QString TestBadBundles::apply()
{
    CUpdateData series;
    return series.applyUpdate("bad", QString(), bundles, root, restores.data(), restoreDir, false,
                              false);
}

void TestBadBundles::cutAtEveryByte()
{
    const tt::Parts p = typical();
    const QByteArray full = tt::bundle(p);
    // Marks where the expected error changes: a cut below this size damages the header, while a
    // cut at or above it leaves the header whole and some file's data missing.
    const int headerSize = int(tt::header(p).size());
    const auto before = tt::snapshot(tmp->path());
    for (int cut = 0; cut < full.size(); ++cut) {
        put(full.left(cut));
        const QString err = apply();
        const QString where = QString("cut at %1 of %2: %3").arg(cut).arg(full.size()).arg(err);
        if (cut < headerSize)
            QVERIFY2(err == "Corrupt update package '" + bundlePath
                                + "': its header is cut short or damaged; nothing was changed",
                     qPrintable(where));
        else
            QVERIFY2(err.startsWith("Data for 'tesk-9/") && err.contains("' missing in update package '" + bundlePath + "'"),
                     qPrintable(where));
        // The first snapshot was taken before any bundle was written, so the bundle must go before
        // the two are compared.
        QFile::remove(bundlePath);
        // The snapshot covers the whole temporary directory, including restoreDir. Even a cut in
        // the last block must change nothing, so the presence of all data has to be checked before
        // the first file is touched.
        const QString d = tt::diff(before, tt::snapshot(tmp->path()));
        QVERIFY2(d.isEmpty(), qPrintable(where + "\n" + d));
    }
    QCOMPARE(restores->n_updates(), 0);
    // The whole bundle works.
    put(full);
    // Shows that the errors above came from the cuts and not from the bundle itself.
    QCOMPARE(apply(), QString());
    QCOMPARE(tt::readFile(root + "tesk-9/r"), QByteArray("replaced"));
}

void TestBadBundles::brokenBlock_data()
{
    QTest::addColumn<QByteArray>("block");
    // qCompress() puts the unpacked length in four big-endian bytes before the zlib stream. Here
    // that is 18 * 50 = 900, or 00 00 03 84; the rows below damage either the length or the
    // stream.
    const QByteArray good = qCompress(QByteArray("new contents of b ").repeated(50), 9);
    QByteArray flipped = good;
    // Bytes 0 to 3 are the length and 4 to 5 the zlib header, so flipping from byte 10 leaves both
    // valid and the damage shows only during unpacking.
    for (int i = 10; i < 20; ++i)
        flipped[i] = char(flipped[i] ^ 0x5A);
    QByteArray longer = good;
    // Raises the claimed length from 900 to 901.
    longer[3] = char(longer[3] + 1);
    QByteArray huge = good;
    // The claimed length becomes 0xFF000384, just under 4 GiB.
    huge[0] = char(0xFF);
    QTest::newRow("flipped stream") << flipped;
    QTest::newRow("stream cut") << good.left(good.size() / 2);
    QTest::newRow("length larger than stream") << longer;
    QTest::newRow("absurd length") << huge;
    QTest::newRow("under four bytes") << QByteArray("ab");
    QTest::newRow("not zlib") << (tt::be32(100) + QByteArray("plain text, not compressed"));
    QTest::newRow("length but no stream") << tt::be32(10);

    // Blocks of several pieces fail after a part of the file was unpacked.
    QRandomGenerator rng(3);
    // 3 MiB of random letters from a fixed seed: it compresses poorly, so the stream stays long,
    // and it is the same on each run.
    QByteArray text(3 << 20, Qt::Uninitialized);
    for (char &c : text)
        c = "new b words\n"[rng.bounded(12)];
    const QByteArray large = qCompress(text, 9);
    // mid(4) drops the true length, so only the claim changes and the stream stays intact.
    const QByteArray claimsMore = tt::be32(quint32(text.size() + 1)) + large.mid(4);
    const QByteArray claimsLess = tt::be32(quint32(text.size() - 1)) + large.mid(4);
    QTest::newRow("long block claims a byte more") << claimsMore;
    QTest::newRow("long block claims a byte less") << claimsLess;
    QTest::newRow("long stream ends early") << large.left(large.size() * 2 / 3);
}

// Puts the broken block between two good ones, to show that "a" is kept, "b" stays as it was and
// "c" is never reached.
void TestBadBundles::brokenBlock()
{
    QFETCH(QByteArray, block);
    tt::Parts p;
    p.remove = QStringList{"tesk-9/gone"};
    p.copy = QStringList{"tesk-9/a", "tesk-9/b", "tesk-9/c"};
    p.linkNames = QStringList{"tesk-9/l"};
    p.linkTargets = QStringList{"a"};
    // The size written before the broken block is its real size, so the bundle's framing is
    // intact. The error is therefore "cannot be unpacked" and not "missing".
    QByteArray bytes = tt::header(p) + tt::block("new a") + tt::be32(quint32(block.size())) + block
                       + tt::block("new c");
    put(bytes);
    const int oldPerms = tt::perms(root + "tesk-9/b");
    QCOMPARE(apply(), "Data for 'tesk-9/b' in update package '" + bundlePath
                          + "' cannot be unpacked");
    QCOMPARE(tt::readFile(root + "tesk-9/a"), QByteArray("new a"));
    QCOMPARE(tt::readFile(root + "tesk-9/b"), QByteArray("old b"));
    QCOMPARE(tt::perms(root + "tesk-9/b"), oldPerms);
    // Nothing of the part unpacked is left beside it.
    const QDir::Filters everything =
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    // "gone" was already removed and "a" written; "c" is absent, and so is any temporary file.
    QCOMPARE(QDir(root + "tesk-9").entryList(everything), (QStringList{"a", "b", "cond", "r"}));
    QVERIFY(!QFileInfo(root + "tesk-9/l").isSymLink());
    // The restore bundle was made first and undoes what was done.
    QCOMPARE(restores->n_updates(), 1);
    // items[0] exists only because the count was checked just before. The null restore series
    // means that undoing makes no restore bundle of its own.
    QCOMPARE(restores->applyUpdate("bad", restores->items[0]->checksum, restoreDir, root, nullptr,
                                   QString(), false, true),
             QString());
    // "a" did not exist before the update, so undoing it means deleting the file.
    QVERIFY(!QFileInfo::exists(root + "tesk-9/a"));
    QCOMPARE(tt::readFile(root + "tesk-9/gone"), QByteArray("gone"));
}

void TestBadBundles::absurdHeader_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("patch");
    const tt::Parts p = typical();
    // Offsets of fields in the header of typical().
    const int id = 4;
    // The header starts with a four-byte number and four strings, followed by the lists. The
    // strings here only supply sizes, which must add up to those that typical() writes.
    const int remove = id + int((tt::str("bad") + tt::str("date") + tt::str("description")
                                 + tt::str("message")).size());
    const int backup = remove + int(tt::list(p.remove).size());
    // Counted back from the end, since copy and replace are the last two lists of the header.
    const int copy = int(tt::header(p).size() - tt::list(p.replace).size() - tt::list(p.copy).size());
    const int blocks = int(tt::header(p).size());
    QTest::newRow("list of billions") << remove << tt::be32(0xFFFFFFF0);
    QTest::newRow("list just too long") << backup << tt::be32(0x7FFFFFFF);
    // 0x40000000 strings of at least four bytes need 4 GiB, a product that wraps to 0 in 32 bits.
    QTest::newRow("copy count huge") << copy << tt::be32(0x40000000);
    QTest::newRow("string longer than file") << id << tt::be32(0x7FFFFFFE);
    QTest::newRow("string of odd length") << id << tt::be32(3);
    // Skips the list's count, so the patch hits the length of its first string.
    QTest::newRow("entry string huge") << remove + 4 << tt::be32(0xFFFFFF00);
    QTest::newRow("block of 4 GiB") << blocks << tt::be32(0xFFFFFFFE);
    QTest::newRow("null block") << blocks << tt::be32(0xFFFFFFFF);
    QTest::newRow("block longer than file") << blocks << tt::be32(0x00FFFFFF);
}

void TestBadBundles::absurdHeader()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, patch);
    QByteArray bytes = tt::bundle(typical());
    // Overwrites four bytes in place; the bundle keeps its size and all later offsets.
    bytes.replace(offset, patch.size(), patch);
    put(bytes);
    const auto before = tt::snapshot(tmp->path());
    const QString err = apply();
    // Patches inside the header give the first message, patches to a block's length the second.
    // Either way the next check demands that nothing was changed.
    QVERIFY2(err.startsWith("Corrupt update package '") || err.startsWith("Data for '"),
             qPrintable(err));
    QVERIFY(err.endsWith("nothing was changed"));
    const QString d = tt::diff(before, tt::snapshot(tmp->path()));
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

void TestBadBundles::claimedListInLargeFile()
{
    // A count that the file's size seems to allow (every string takes at
    // least four bytes) must still not be allocated for up front: here the
    // list's first string is already damaged.
    QByteArray bytes = tt::be32(2) + tt::str("bad") + tt::str("d") + tt::str("x") + tt::str("");
    bytes += tt::be32(100000000) + tt::be32(0x7FFFFFFE);
    put(bytes);
    QFile f(bundlePath);
    // 100000000 strings of four bytes are exactly the 400000000 bytes added here, so comparing the
    // count with the file size cannot reject it.
    QVERIFY(f.resize(bytes.size() + 400000000LL));
    const auto before = tt::snapshot(root);
    QCOMPARE(apply(), "Corrupt update package '" + bundlePath
                          + "': its header is cut short or damaged; nothing was changed");
    QCOMPARE(tt::diff(before, tt::snapshot(root)), QString());
    QVERIFY(f.remove());
}

// In an entry, "|" separates several list items and "@" stands for the temporary directory. Root
// is "client/" in that directory, so "../outside/secret" names the file that makeTree() puts
// there.
void TestBadBundles::escapingEntries_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    const QString out = QDir::cleanPath(QDir::tempPath()) + "/";
    QTest::newRow("copy dot-dot") << "copy" << "../outside/secret";
    QTest::newRow("copy deep dot-dot") << "copy" << "tesk-9/../../outside/secret:exe";
    QTest::newRow("copy code first") << "copy" << ":../outside/secret";
    // Nothing stands before the colon, so the path is empty and means the root itself, which is
    // refused like "." below.
    QTest::newRow("copy naming the root") << "copy" << ":tesk-9/x";
    QTest::newRow("replace") << "replace" << "tesk-9/../../outside/secret";
    QTest::newRow("remove parent") << "remove" << "tesk-9/../..";
    QTest::newRow("remove root") << "remove" << ".";
    QTest::newRow("remove absolute") << "remove" << "@outside/secret";
    QTest::newRow("backup absolute") << "backup" << "@outside/secret";
    QTest::newRow("backup in group") << "backup" << "tesk-9/cond|:|../outside|:";
    QTest::newRow("permissions absolute") << "permissions" << "@outside/secret:777";
    QTest::newRow("permissions dot-dot") << "permissions" << "tesk-9/../../outside:exe";
    QTest::newRow("link name") << "links" << "../outside/evil";
    QTest::newRow("link name absolute") << "links" << "@outside/evil:dat";
    // "client2" begins with the same characters as root's "client", so a plain prefix comparison
    // without the slash would accept it.
    QTest::newRow("prefix sibling") << "remove" << "@client2/x";
    // Removals take the whole entry as the path; through an existing
    // directory named "x:.." it climbs out.
    QTest::newRow("remove past a colon") << "remove" << "tesk-9/x:../../../../outside/secret";
}

void TestBadBundles::escapingEntries()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    entry.replace("@", tmp->path() + "/");
    tt::Parts p;
    // These valid entries would leave a visible change if the update began work before it had
    // checked every path.
    p.remove = QStringList{"tesk-9/gone"};
    p.copy = QStringList{"tesk-9/new"};
    p.blocks = QList<QByteArray>{"new"};
    const QStringList entries = entry.split('|');
    if (list == "copy") {
        p.copy << entries;
        // Each copy or replace entry needs a block of its own; without it the error would be about
        // missing data.
        p.blocks << "evil";
    } else if (list == "replace") {
        p.replace << entries;
        p.blocks << "evil";
    } else if (list == "remove") {
        p.remove << entries;
    } else if (list == "backup") {
        p.backup << entries;
    } else if (list == "permissions") {
        p.permissions << entries;
    } else {
        p.linkNames << entries;
        p.linkTargets << "/bin/sh";
    }
    put(tt::bundle(p));
    tt::writeFile(tmp->filePath("client2/x"), "x");
    // The directory must really exist for the climbing path to resolve. It is made before the
    // snapshot, as is client2.
    QVERIFY(QDir().mkpath(root + "tesk-9/x:.."));
    const auto before = tt::snapshot(tmp->path());
    // A single entry is itself the bad one. In a group the bad one comes before the closing ":",
    // so "tesk-9/cond|:|../outside|:" yields "../outside".
    const QString bad = entries.size() > 1 ? entries[entries.size() - 2] : entries.first();
    QCOMPARE(apply(), "Entry '" + bad + "' of update package '" + bundlePath
                          + "' lies outside the installation root '" + root
                          + "'; nothing was changed");
    const QString d = tt::diff(before, tt::snapshot(tmp->path()));
    QVERIFY2(d.isEmpty(), qPrintable(d));
    QCOMPARE(restores->n_updates(), 0);
}

// The counterpart of escapingEntries(): absolute paths and ".." are accepted as long as the
// resulting path stays below root.
void TestBadBundles::pathsInsideStillWork()
{
    tt::Parts p;
    const QString abs = QDir::cleanPath(root);
    p.remove = QStringList{abs + "/tesk-9/gone"};
    p.permissions = QStringList{abs + "/tesk-9/b:exe"};
    p.linkNames = QStringList{abs + "/tesk-9/l", "tesk-9/sub/../l2"};
    // Only a link's name must lie inside root; its target may point anywhere.
    p.linkTargets = QStringList{outside + "/secret", "../../outside"};
    p.copy = QStringList{"tesk-9/x/../c"};
    p.blocks = QList<QByteArray>{"c"};
    put(tt::bundle(p));
    QCOMPARE(apply(), QString());
    QVERIFY(!QFileInfo::exists(root + "tesk-9/gone"));
    // The code "exe" turns the read-only 0x4444 into read, write and execute for owner and group,
    // and read and execute for others.
    QCOMPARE(tt::perms(root + "tesk-9/b"), 0x7775);
    QCOMPARE(QFile::symLinkTarget(root + "tesk-9/l"), outside + "/secret");
    QVERIFY(QFileInfo(root + "tesk-9/l2").isSymLink());
    QCOMPARE(tt::readFile(root + "tesk-9/c"), QByteArray("c"));
    QCOMPARE(tt::readFile(outside + "/secret"), QByteArray("secret"));
}

// One round in three feeds pure random bytes; the others overwrite one to four bytes of a valid
// bundle. The fixed seed makes a failure repeatable.
void TestBadBundles::randomDamageNeverEscapes()
{
    QRandomGenerator rng(7);
    const QByteArray full = tt::bundle(typical());
    const auto outsideBefore = tt::snapshot(outside);
    for (int round = 0; round < 300; ++round) {
        QByteArray bytes;
        if (round % 3 == 0) {
            bytes = tt::randomContents(rng, 400);
        } else {
            bytes = full;
            const int flips = 1 + int(rng.bounded(4));
            for (int i = 0; i < flips; ++i)
                bytes[int(rng.bounded(bytes.size()))] = char(rng.bounded(256));
        }
        put(bytes);
        CUpdateData series;
        // The result is ignored, because a damaged bundle may still be valid and apply. What
        // counts is that the call returns and where it writes.
        series.applyUpdate("bad", QString(), bundles, root, nullptr, QString(), false, false);
        // A round may have changed the installation, so the next one starts from a new tree.
        makeTree();
    }
    QCOMPARE(tt::diff(outsideBefore, tt::snapshot(outside)), QString());
}

// Runs without a display. The moc include below is needed because the Q_OBJECT class is declared
// in a .cpp file.
QTEST_GUILESS_MAIN(TestBadBundles)
#include "tst_bundlereader.moc"
