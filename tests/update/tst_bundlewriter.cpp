// The bundle format, byte for byte, and the bundle writer.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "envskip.h"
#include "testchild.h"
#include "treeutil.h"
#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_bundlewriter.h"
#include "update_series.h"
#include "update_data.h"

using tt::be32;
using tt::block;
using tt::list;
using tt::str;

namespace {

// The bytes are drawn one at a time from the caller's generator, so a fixed seed gives the same
// contents on every run. Such bytes hardly deflate, which keeps a packed block about as large as
// its file.
QByteArray randomBytes(QRandomGenerator &rng, qint64 size)
{
    // The array starts without defined contents, which is fine because the loop below writes every
    // index from 0 to size - 1.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(rng.bounded(256));
    return bytes;
}

// Lines of words from a vocabulary of a few hundred, and numbers.
QByteArray text(QRandomGenerator &rng, qint64 size)
{
    // The vocabulary is drawn anew on every call, even for size 0, so each call moves the
    // generator on and changes what later calls produce.
    QList<QByteArray> words;
    for (int i = 0; i < 500; ++i) {
        QByteArray word;
        // The start value is drawn once per word: 2 + 0..7 gives words of 2 to 9 letters.
        for (int n = 2 + rng.bounded(8); n > 0; --n)
            word += char('a' + rng.bounded(26));
        words << word;
    }
    QByteArray bytes;
    bytes.reserve(size);
    // The loop may run past the size by part of a word or a separator; the truncate after it cuts
    // the text back to exactly size bytes.
    while (bytes.size() < size) {
        // About one item in ten is a number, which breaks up the repeated words so that the text
        // deflates well but not trivially.
        bytes += rng.bounded(10) == 0 ? QByteArray::number(rng.generateDouble(), 'g', 6)
                                      : words[rng.bounded(int(words.size()))];
        bytes += rng.bounded(10) == 0 ? '\n' : ' ';
    }
    bytes.truncate(size);
    return bytes;
}

// The data blocks of a bundle, as the engine's reader finds them.
QList<QByteArray> blocksOf(const QByteArray &bundle)
{
    // The reader works on the buffer while the blocks are cut from the bundle itself. Once
    // skipBlock() has moved past a block, its first byte lies at pos() - bytes. A header that
    // cannot be read gives an empty list.
    QBuffer in;
    in.setData(bundle);
    in.open(QIODevice::ReadOnly);
    CBundleReader reader(&in);
    CBundleHeader header;
    QList<QByteArray> blocks;
    // Set by nextBlock() to the packed length of the block. The length field in front is not part
    // of what is cut out, so each entry can go straight to qUncompress().
    quint32 bytes = 0;
    if (reader.readHeader(header))
        while (reader.nextBlock(bytes) && reader.skipBlock(bytes))
            blocks << bundle.mid(in.pos() - bytes, bytes);
    return blocks;
}

// Bytes this process has handed to write calls so far.
qint64 writtenByThisProcess()
{
    // Linux counts in wchar the bytes passed to write calls, whether or not they have reached the
    // disk. A caller must take the difference of two readings, as the count runs from the start of
    // the process.
    for (const QByteArray &line : tt::readFile("/proc/self/io").split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    // If the line is missing both before and after, the difference is 0, and a check for at least
    // the size of the bundle fails rather than passing unnoticed.
    return -1;
}

} // namespace

// Qt Test runs the private slots as tests in the order of their declaration. A slot ending in
// _data supplies the rows for the test of the same name, which fetches the columns by name and
// type, so both must agree on them.
class TestBundleWriter : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and before each data row, so no row sees the
    // files of another.
    void init();
    void bytesFollowTheFormat();
    void emptyBundle();
    void namesInTheStoredForm_data();
    void namesInTheStoredForm();
    void directoryNamesEscaped();
    void sameBundleForAnyThreadCount_data();
    void sameBundleForAnyThreadCount();
    void packedBytesWrittenOnce();
    void eventsRunWhileFilesArePacked();
    void fileTooLargeIsRefused_data();
    void fileTooLargeIsRefused();
    void directoryPrefixes_data();
    void directoryPrefixes();
    void ownPermissionCodes();
    void linkedDirectories();
    void singleFileKeepsItsEntry();
    void environmentSources();
    void idSequence();
    void forceReplacesInPlace();
    void failedSourceLeavesNothing();
    void namedPipeSourceIsRefused();
    void unreadableSourceFolder();
    void pathTooLong();
    void bundleFileNotCreatable();
    void permissionsLine_data();
    void permissionsLine();

private:
    // Owns the folder that src and out lie in. Replacing it in init() deletes the earlier folder
    // with its contents, so paths from one test must not be kept for the next.
    QScopedPointer<QTemporaryDir> tmp;
    QString src;
    QString out;
};

void TestBundleWriter::init()
{
    // The new folder is created before reset() destroys the old one, so the two never share a
    // path.
    tmp.reset(new QTemporaryDir);
    src = tmp->filePath("src");
    out = tmp->filePath("out");
    QDir().mkpath(src);
    QDir().mkpath(out);
}

// Builds the expected bundle by hand from the helpers for numbers, strings, lists and blocks, and
// compares it with the written file. A change in the order of the fields or in their encoding
// fails here even if writer and reader still agree with each other.
void TestBundleWriter::bytesFollowTheFormat()
{
    const QByteArray text = QByteArray("line of text\n").repeated(200);
    const QByteArray run = "#!/bin/sh\necho run\n";
    const QByteArray readme = "read me";
    const QByteArray conf = "key=value\n";
    // The modes are QFile::Permissions values, one hex digit each for owner, user, group and
    // other. 0x6644 and 0x7755 are stored as digits, while 0x6664 and 0x7775 have the short codes
    // dat and exe.
    QVERIFY(tt::writeFile(src + "/tree/a.txt", text, 0x6644));
    QVERIFY(tt::writeFile(src + "/tree/bin/run", run, 0x7755));
    QVERIFY(tt::writeFile(src + "/tree/empty", "", 0x6664));
    QVERIFY(tt::writeFile(src + "/tree/z", "zz", 0x7775));
    QVERIFY(tt::writeFile(src + "/readme", readme, 0x6644));
    QVERIFY(tt::writeFile(src + "/conf", conf, 0x6644));

    CUpdateData series;
    tt::BundleLists s;
    s.description = QString::fromUtf8("Größere Ψ {b}x{/b}");
    s.date = "2025-03-04";
    // The first entry is a single file with a code of its own, the second a directory, which the
    // writer replaces by one entry for each file in it.
    s.copyDst = QStringList{"tesk-9/doc/readme:dat", "tesk-9/lib"};
    s.copySrc = QStringList{src + "/readme", src + "/tree"};
    s.replaceDst = QStringList{"tesk-9/etc/conf"};
    s.replaceSrc = QStringList{src + "/conf"};
    s.remove = QStringList{"tesk-9/old", "tesk-9/obsolete/dir"};
    // A ":" standing alone is a separator in this list, not a name.
    s.backup = QStringList{"tesk-9/cond", ":", "tesk-9/share/opt/", ":"};
    s.permissions = QStringList{"tesk-9/bin:755"};
    s.linkNames = QStringList{"tesk-9/lib/libx.so"};
    s.linkTargets = QStringList{"libx.so.2"};
    s.commands = QStringList{"echo hi"};
    QCOMPARE(tt::makeBundle(series, out, "u0001", s), QString());

    // The directory's files appear in name order at the place of the directory entry, with names
    // relative to it and codes from their own permissions. The readme keeps the dat it was given
    // although its file has mode 0x6644.
    const QStringList copy{"tesk-9/doc/readme:dat", "tesk-9/lib/a.txt:6644",
                           "tesk-9/lib/bin/run:7755", "tesk-9/lib/empty:dat", "tesk-9/lib/z:exe"};
    // After the version come id, date, description and message, then the lists for removal,
    // backup, permissions, link names, link targets, commands, copies and replacements. The
    // message is empty here but still takes its place.
    QByteArray expected = be32(2) + str("u0001") + str(s.date) + str(s.description)
                          + str(QString()) + list(s.remove) + list(s.backup)
                          + list(s.permissions) + list(s.linkNames) + list(s.linkTargets)
                          + list(s.commands) + list(copy) + list(s.replaceDst);
    // Blocks carry no names, so they are matched to the entries by position alone: first the
    // copies in list order, then the replacements.
    expected += block(readme) + block(text) + block(run) + block("") + block("zz") + block(conf);
    const QByteArray actual = tt::readFile(out + "/u0001.pck");
    QCOMPARE(actual.size(), expected.size());
    QCOMPARE(actual.toHex(), expected.toHex());
    // The empty file still has a block: a packed length of 4, then the four zero bytes of its
    // unpacked length, with no deflated data after them. Leaving it out would shift all later
    // blocks by one entry.
    QVERIFY(actual.contains(QByteArray::fromHex("0000000400000000")));

    QCOMPARE(series.n_updates(), 1);
    const CUpdateItem *item = series.items[0];
    QCOMPARE(item->checksum, md5Of(actual));
    QCOMPARE(item->size, actual.size());
    // fullsize counts the contents before packing: 7 + 2600 + 19 + 2 + 10 = 2638 bytes, with
    // nothing for the empty file.
    QCOMPARE(item->fullsize, int(readme.size() + text.size() + run.size() + 2 + conf.size()));
    QCOMPARE(item->description, s.description);
    QVERIFY(item->rchecksum.isEmpty());

    // A second series reads the updates file that was saved beside the bundle, which shows that
    // the checksum reached the disk and not just the item in memory.
    CUpdateData back;
    QCOMPARE(back.readUpdates(out + "/updates.xml", false), QString());
    QCOMPARE(back.n_updates(), 1);
    QCOMPARE(back.items[0]->checksum, item->checksum);
}

// A bundle without files is valid. Its lists are still written, and no block follows them.
void TestBundleWriter::emptyBundle()
{
    CUpdateData series;
    tt::BundleLists s;
    s.message = "note";
    QCOMPARE(tt::makeBundle(series, out, "e1", s), QString());
    QByteArray expected = be32(2) + str("e1") + str(s.date) + str(s.description) + str("note");
    // Each of the eight lists is stored as a count of zero, from the removals to the replacements.
    for (int i = 0; i < 8; ++i)
        expected += be32(0);
    QCOMPARE(tt::readFile(out + "/e1.pck").toHex(), expected.toHex());
    QCOMPARE(series.items[0]->size, expected.size());
    QCOMPARE(series.items[0]->fullsize, 0);
    // An MD5 checksum in hex has 32 characters, also for a bundle that holds nothing but its
    // header.
    QCOMPARE(series.items[0]->checksum.size(), 32);
}

// In memory a ":" or "\" inside a name is escaped. A bundle whose entries
// that may carry a code hold no ":" in their names is stored as version 2
// with its names as they are, byte for byte as ever, REMOVE and BACKUP names
// whole, as version 2 reads them; one with such a ":" goes to version 3,
// which keeps the escaped form, the only one that tells such a name from a
// code. The reader gives back the escaped form either way.
void TestBundleWriter::namesInTheStoredForm_data()
{
    // The columns copy, remove, links and backup hold the names as in memory; the columns
    // beginning with "stored" hold what must stand in the file. The string literals double every
    // backslash once more, so "a\\\\b" is a\\b in memory and a\b as a plain name.
    QTest::addColumn<QStringList>("copy");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QStringList>("storedCopy");
    QTest::addColumn<QStringList>("storedRemove");
    QTest::addColumn<QStringList>("storedLinks");
    QTest::addColumn<QStringList>("backup");
    QTest::addColumn<QStringList>("storedBackup");
    const QStringList none;
    // An ordinary backup list for the rows that are about something else. It is stored unchanged
    // in either version.
    const QStringList groups{"tesk-9/cond", ":", "tesk-9/opt/", ":"};
    QTest::newRow("plain names")
        << QStringList{"tesk-9/a:exe", "tesk-9/b"} << QStringList{"tesk-9/old"} << none << 2u
        << QStringList{"tesk-9/a:exe", "tesk-9/b"} << QStringList{"tesk-9/old"} << none << groups
        << groups;
    // A backslash alone does not call for version 3: a\\b is written as a\b. The single backslash
    // in c\d escapes nothing and stays as it is.
    QTest::newRow("backslashes alone")
        << QStringList{"tesk-9/a\\\\b:exe", "tesk-9/c\\d"} << QStringList{"tesk-9/e\\\\f"}
        << QStringList{"tesk-9/l\\\\k:dat"} << 2u
        << QStringList{"tesk-9/a\\b:exe", "tesk-9/c\\d"} << QStringList{"tesk-9/e\\f"}
        << QStringList{"tesk-9/l\\k:dat"} << groups << groups;
    QTest::newRow("colons in a copied name")
        << QStringList{"tesk-9/man3/Foo\\:\\:Bar.3pm:dat", "tesk-9/x\\\\y:exe"}
        << QStringList{"tesk-9/old"} << none << 3u
        << QStringList{"tesk-9/man3/Foo\\:\\:Bar.3pm:dat", "tesk-9/x\\\\y:exe"}
        << QStringList{"tesk-9/old"} << none << groups << groups;
    // The version holds for the whole header. Once the copied name forces version 3, the removals
    // are stored escaped too, so c\d, which could have stayed as it is in version 2, is written as
    // c\\d.
    QTest::newRow("colons in a copied name and a removal")
        << QStringList{"tesk-9/man3/Foo\\:\\:Bar.3pm:dat"}
        << QStringList{"tesk-9/man3/Old\\:\\:Gone.3pm", "tesk-9/c\\d"} << none << 3u
        << QStringList{"tesk-9/man3/Foo\\:\\:Bar.3pm:dat"}
        << QStringList{"tesk-9/man3/Old\\:\\:Gone.3pm", "tesk-9/c\\\\d"} << none << groups
        << groups;
    // A removal carries no code, so its colons are not ambiguous and the header stays at version 2
    // with the plain name.
    QTest::newRow("Perl's manual page removed")
        << none << QStringList{"tesk-9/man3/Foo\\:\\:Bar.3pm"} << none << 2u << none
        << QStringList{"tesk-9/man3/Foo::Bar.3pm"} << none << groups << groups;
    QTest::newRow("trailing colon in a removal")
        << QStringList{"tesk-9/a:exe"} << QStringList{"tesk-9/trail\\:"} << none << 2u
        << QStringList{"tesk-9/a:exe"} << QStringList{"tesk-9/trail:"} << none << groups << groups;
    // The "b" in a:b is not cut off as a code, although the same text in the copy list would be
    // read as name and code.
    QTest::newRow("a removal is a name whole")
        << none << QStringList{"tesk-9/a:b", "tesk-9/c\\d"} << none << 2u << none
        << QStringList{"tesk-9/a:b", "tesk-9/c\\d"} << none << groups << groups;
    QTest::newRow("colons in backed-up names")
        << none << none << none << 2u << none << none << none
        << QStringList{"tesk-9/Foo\\:\\:Bar.3pm", ":", "tesk-9/opt\\:x/", ":"}
        << QStringList{"tesk-9/Foo::Bar.3pm", ":", "tesk-9/opt:x/", ":"};
    // A BACKUP name that is ":" alone would read as a group separator.
    QTest::newRow("backed-up name that is a colon alone")
        << none << none << none << 3u << none << none << none
        << QStringList{"tesk-9/cond", ":", "\\:", ":"}
        << QStringList{"tesk-9/cond", ":", "\\:", ":"};
    // An entry for a link may carry a code, so a colon in its name forces version 3, unlike one in
    // a removal.
    QTest::newRow("colon in a link name")
        << none << none << QStringList{"tesk-9/see\\:also"} << 3u << none << none
        << QStringList{"tesk-9/see\\:also"} << groups << groups;
}

// Writes a header straight to a buffer, without files or a writer, and compares the bytes. It then
// reads them back to check that both versions yield the same escaped names.
void TestBundleWriter::namesInTheStoredForm()
{
    QFETCH(QStringList, copy);
    QFETCH(QStringList, remove);
    QFETCH(QStringList, links);
    QFETCH(quint32, version);
    QFETCH(QStringList, storedCopy);
    QFETCH(QStringList, storedRemove);
    QFETCH(QStringList, storedLinks);
    QFETCH(QStringList, backup);
    QFETCH(QStringList, storedBackup);
    CBundleHeader h;
    h.id = "u1";
    h.copy = copy;
    h.remove = remove;
    h.backup = backup;
    h.linkNames = links;
    // The targets contain a colon on purpose ("t:0"). They are expected unchanged in each row, and
    // they do not push the version up to 3.
    for (int i = 0; i < links.size(); ++i)
        h.linkTargets << "t:" + QString::number(i);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    // The stream must be set up before the first write, since its settings decide how numbers and
    // strings are laid out.
    setBundleStream(out);
    writeBundleHeader(out, h);

    // The three empty lists stand for permissions, commands and replacements, which no row fills.
    const QByteArray expected = be32(version) + str("u1") + str(QString()) + str(QString())
                                + str(QString()) + list(storedRemove) + list(storedBackup)
                                + list({}) + list(storedLinks) + list(h.linkTargets)
                                + list({}) + list(storedCopy) + list({});
    QCOMPARE(buffer.data().toHex(), expected.toHex());

    // Reopening the buffer puts the position back at the start and keeps the data, so the reader
    // sees the bytes just written.
    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    CBundleHeader back;
    QVERIFY(CBundleReader(&buffer).readHeader(back));
    QCOMPARE(back.version, qint32(version));
    // Taking the escapes off and putting them back gives one canonical form, whatever the row
    // started with: c\d becomes c\\d and a:b becomes a\:b. The reader is expected to return that
    // form and not the spelling the caller used.
    auto escaped = [](const QStringList &names) {
        QStringList entries;
        for (const QString &name : names)
            entries << escapeName(plainName(name));
        return entries;
    };
    QCOMPARE(back.remove, escaped(remove));
    QCOMPARE(back.backup, backup);
    QCOMPARE(back.linkTargets, h.linkTargets);
    // Passing the original through CBundleEntry brings it to the same canonical spelling before
    // the comparison, so an entry with a lone backslash still matches.
    for (int i = 0; i < copy.size(); ++i)
        QCOMPARE(back.copy[i], CBundleEntry(copy[i]).text());
    QCOMPARE(back.linkNames.size(), links.size());
    // Link entries are compared by name alone; a code on them is not looked at here.
    for (int i = 0; i < links.size(); ++i)
        QCOMPARE(CBundleEntry(back.linkNames[i]).name, CBundleEntry(links[i]).name);
}

// The files of a source directory are entered by their names escaped, so
// that any name the file system allows passes through.
void TestBundleWriter::directoryNamesEscaped()
{
    // Each name would be misread if it were entered as it is: "x:dat" looks like a file x with
    // code dat, and "trail:" like a name with an empty code. "plain" is there as the ordinary
    // case. Each file also holds its own name as contents.
    for (const char *name : {"Foo::Bar.3pm", "trail:", "x:dat", "a\\b", "a\\:b", "plain"})
        QVERIFY(tt::writeFile(src + "/man3/" + name, name, 0x6644));
    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/man3"};
    s.copySrc = QStringList{src + "/man3"};
    QCOMPARE(tt::makeBundle(series, out, "u1", s), QString());
    QFile f(out + "/u1.pck");
    QVERIFY(f.open(QIODevice::ReadOnly));
    CBundleHeader h;
    QVERIFY(CBundleReader(&f).readHeader(h));
    // The copied names contain colons, so the bundle has to use the version that keeps the
    // escapes.
    QCOMPARE(h.version, ESCAPED_NAMES_VERSION);
    QStringList names;
    for (const QString &entry : std::as_const(h.copy)) {
        const CBundleEntry e(entry);
        // The code must come from the mode of the file. For "x:dat" this shows that the "dat"
        // stayed in the name and was not taken for the code.
        QCOMPARE(e.code(), QString("6644"));
        names << e.name;
    }
    // The names come back without escapes and sorted by character value: the capital F comes
    // before the small letters, and a\:b before a\b because ":" is less than "b".
    QCOMPARE(names, (QStringList{"tesk-9/man3/Foo::Bar.3pm", "tesk-9/man3/a\\:b",
                                 "tesk-9/man3/a\\b", "tesk-9/man3/plain", "tesk-9/man3/trail:",
                                 "tesk-9/man3/x:dat"}));
}

void TestBundleWriter::sameBundleForAnyThreadCount_data()
{
    // The files in name order: their sizes, and whether they hold random
    // bytes (else text, whose matches reach across the pieces of a block).
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<QList<bool>>("random");
    // Sizes are given in terms of the piece length, so the rows still hit the boundaries if that
    // constant changes.
    const qint64 piece = DEFLATE_PIECE;
    QTest::newRow("empty and tiny files") << QList<qint64>{0, 0, 5, 0, 1}
                                          << QList<bool>{false, true, false, false, true};
    // The sizes lie one below, on and one above a multiple of the piece, where an off-by-one would
    // drop a byte or add an empty piece.
    QTest::newRow("piece boundaries")
        << QList<qint64>{piece - 1, piece, piece + 1, 2 * piece, 2 * piece + 1, 3 * piece - 1}
        << QList<bool>{false, true, false, true, false, true};
    // Nine full pieces and a rest in a single file, so several threads work on the same block and
    // its pieces have to be joined in order.
    QTest::newRow("one file of many pieces") << QList<qint64>{9 * piece + 4321}
                                             << QList<bool>{false};
    // Small files after a large one can be finished first. A writer that stored blocks in the
    // order they were finished would put them in the wrong place.
    QList<qint64> bigFirst{7 * piece + 5, 3 * piece + 7};
    QList<bool> kinds{false, true};
    for (int i = 0; i < 60; ++i) {
        // Gives scattered but fixed sizes below 20000: 0, 7919, 15838, 3757 and so on. The first
        // small file is therefore empty.
        bigFirst << (i * 7919) % 20000;
        kinds << (i % 3 == 0);
    }
    QTest::newRow("large first, many small after") << bigFirst << kinds;
}

// One thread, two or eight deflate the pieces: the bundle is the same, and
// every block holds its file, for the engine's reader and for the
// toolkit's block decompression alike.
void TestBundleWriter::sameBundleForAnyThreadCount()
{
    QFETCH(QList<qint64>, sizes);
    QFETCH(QList<bool>, random);
    // The fixed seed makes a failure repeatable. All contents come from this one generator, so
    // adding a file changes the ones after it.
    QRandomGenerator rng(7);
    QList<QByteArray> files;
    QStringList copy;
    qint64 total = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        QByteArray contents = random[i] ? randomBytes(rng, sizes[i]) : text(rng, sizes[i]);
        // The numbers are padded to three digits so that name order equals index order. Without
        // that, f10 would sort before f2 and the expected list would no longer match the
        // directory.
        const QString name = QString("f%1").arg(i, 3, 10, QChar('0'));
        QVERIFY(tt::writeFile(src + "/tree/" + name, contents, 0x6644));
        copy << "tesk-9/" + name + ":6644";
        files << contents;
        total += contents.size();
    }
    CUpdateDescription update;
    update.header.id = "u1";
    update.header.copy = QStringList{"tesk-9"};
    // The source is the whole directory, so the writer has to expand it to the same entries that
    // copy collects.
    update.copySrc = QStringList{src + "/tree"};

    QByteArray first;
    for (int threads : {1, 2, 8}) {
        CUpdateData series;
        CBundleWriter writer(series, false);
        writer.setThreads(threads);
        const QString path = out + QString("/t%1.pck").arg(threads);
        // Holds the size and checksum the writer measured while writing; both are compared with
        // the finished file below.
        CWrittenBundle written;
        QCOMPARE(writer.writeMeasured(path, update, written), QString());
        QCOMPARE(qint64(written.fullsize), total);
        const QByteArray bundle = tt::readFile(path);
        QCOMPARE(written.size, bundle.size());
        QCOMPARE(written.checksum, md5Of(bundle));
        // The bundle written with one thread becomes the reference, and those from two and eight
        // threads must equal it byte for byte.
        if (first.isEmpty())
            first = bundle;
        QVERIFY2(bundle == first, qPrintable(QString("%1 threads").arg(threads)));
    }

    QBuffer in(&first);
    QVERIFY(in.open(QIODevice::ReadOnly));
    CBundleReader reader(&in);
    CBundleHeader header;
    QVERIFY(reader.readHeader(header));
    QCOMPARE(header.copy, copy);
    for (int i = 0; i < files.size(); ++i) {
        quint32 bytes = 0;
        QVERIFY(reader.nextBlock(bytes));
        // After nextBlock() the device stands at the first byte of the block. The copy is taken
        // from the array, so the position does not move and unpackBlock() can still read the same
        // bytes.
        const QByteArray block = first.mid(in.pos(), bytes);
        QByteArray unpacked;
        QBuffer sink(&unpacked);
        QVERIFY(sink.open(QIODevice::WriteOnly));
        QVERIFY2(reader.unpackBlock(bytes, sink), qPrintable(copy[i]));
        QVERIFY2(unpacked == files[i], qPrintable(copy[i]));
        QVERIFY2(qUncompress(block) == files[i], qPrintable(copy[i]));
        // Deflating in pieces costs next to nothing: each piece sees the
        // text before it.
        const QByteArray whole = qCompress(files[i], 9);
        // Rounds up to whole pieces: a file of 2 * piece + 1 bytes has 3, and an empty one has 0.
        const qint64 pieces = (files[i].size() + DEFLATE_PIECE - 1) / DEFLATE_PIECE;
        // Each piece may add up to 48 bytes compared with packing the file in one go, so three
        // pieces allow 144. An empty file gets no allowance at all.
        QVERIFY2(block.size() <= whole.size() + 48 * pieces,
                 qPrintable(QString("%1: %2 bytes, whole %3").arg(copy[i]).arg(block.size())
                                .arg(whole.size())));
    }
    // Bytes left over here would mean a block without an entry or a wrong length.
    QVERIFY(in.atEnd());
}

// A block of many pieces goes straight into the bundle: every packed byte is
// written once, and no temporary file is left beside the bundle.
void TestBundleWriter::packedBytesWrittenOnce()
{
    QRandomGenerator rng(3);
    // 24 MiB of random bytes make a bundle of about the same size. Writing the packed data a
    // second time, through a temporary file say, would about double the count and stand out
    // clearly.
    QVERIFY(tt::writeFile(src + "/big", randomBytes(rng, 24 << 20), 0x6644));
    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/big"};
    s.copySrc = QStringList{src + "/big"};
    // Read after the source file has been written, so that its 24 MiB are not counted.
    const qint64 before = writtenByThisProcess();
    QCOMPARE(tt::makeBundle(series, out, "u1", s), QString());
    const qint64 written = writtenByThisProcess() - before;
    const qint64 size = QFileInfo(out + "/u1.pck").size();
    // The 64 KiB of slack leave room for the updates file and other small writes, but not for a
    // second copy of the block.
    QVERIFY2(written >= size && written < size + (64 << 10),
             qPrintable(QString("%1 bytes written for a bundle of %2").arg(written).arg(size)));
    // Hidden files are listed too, since a leftover temporary file might have a name starting with
    // a dot.
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"u1.pck", "updates.xml"}));
}

// Packing happens on workers; the thread of the window keeps handling its
// events meanwhile, not only between files.
void TestBundleWriter::eventsRunWhileFilesArePacked()
{
    QRandomGenerator rng(11);
    // Large enough that packing outlasts the syncs of the bundle, the
    // updates file and their folder at the end, which wait on the disk.
    QByteArray random(32 << 20, Qt::Uninitialized);
    // fillRange() writes whole 32-bit words, hence the division by 4. The size is a multiple of 4,
    // so no byte stays unset.
    rng.fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QVERIFY(tt::writeFile(src + "/big", random, 0x6644));
    // Judged by the longest wait between ticks, not by their number: on a
    // busy machine a 10 ms timer ticks seldom, but packing on the window's
    // thread would leave one wait as long as the whole packing.
    int ticks = 0;
    qint64 lastTick = 0;
    qint64 longestWait = 0;
    QElapsedTimer took;
    QTimer timer;
    timer.setInterval(10);
    // The function uses the locals above by reference. The timer is declared after them and so is
    // destroyed first, which means no tick can reach a variable that is gone.
    connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        longestWait = qMax(longestWait, took.elapsed() - lastTick);
        lastTick = took.elapsed();
    });
    // No tick is delivered before events are processed, which happens inside makeBundle() at the
    // earliest. The clock is therefore running by the time a tick reads it.
    timer.start();
    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/big"};
    s.copySrc = QStringList{src + "/big"};
    took.start();
    QCOMPARE(tt::makeBundle(series, out, "u1", s), QString());
    const qint64 elapsed = took.elapsed();
    // The time after the last tick counts as a wait as well. If no tick came at all, the longest
    // wait equals the whole run and the check fails.
    longestWait = qMax(longestWait, elapsed - lastTick);
    const QString seen =
        QString("%1 ticks in %2 ms, the longest wait %3 ms").arg(ticks).arg(elapsed).arg(longestWait);
    // The limit scales with the run, so a slow machine does not fail it: if packing takes 800 ms,
    // a single wait may last up to 400 ms.
    QVERIFY2(ticks >= 2 && longestWait <= elapsed / 2, qPrintable(seen));
    // Handling events in the middle of packing must not disturb the data. If there is no block,
    // value(0) gives an empty array and the comparison fails.
    QCOMPARE(qUncompress(blocksOf(tt::readFile(out + "/u1.pck")).value(0)), random);
}

void TestBundleWriter::fileTooLargeIsRefused_data()
{
    QTest::addColumn<qint64>("size");
    // The smallest size that must be refused, one byte above what maxBlockContents() allows.
    QTest::newRow("just over the limit") << maxBlockContents() + 1;
    // The unpacked length would still fit in 32 bits, but the packed block can be larger than its
    // contents, so its own length might not.
    QTest::newRow("largest 32-bit length") << qint64(0xFFFFFFFF);
    // Cut to 32 bits this length would be 5, so a check made after the conversion would take the
    // file for a tiny one.
    QTest::newRow("over 32 bits") << (qint64(1) << 32) + 5;
}

// Neither length of a block may wrap: such a file is refused by its size,
// before a byte of it is read or of the bundle written.
void TestBundleWriter::fileTooLargeIsRefused()
{
    QFETCH(qint64, size);
    // The second row relies on this: if the limit reached 0xFFFFFFFF, that size would have to be
    // accepted.
    QVERIFY(maxBlockContents() < qint64(0xFFFFFFFF));
    // A file that could be packed comes first in name order, so the empty folder below shows that
    // it was not written before the refusal.
    QVERIFY(tt::writeFile(src + "/tree/a", "small", 0x6644));
    QFile huge(src + "/tree/huge");
    QVERIFY(huge.open(QIODevice::WriteOnly));
    // Growing the file by resize() writes no contents. On file systems with sparse files it takes
    // next to no disk space in spite of its length.
    QVERIFY(huge.resize(size));
    huge.close();

    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9"};
    s.copySrc = QStringList{src + "/tree"};
    QElapsedTimer timer;
    timer.start();
    const QString err = tt::makeBundle(series, out, "u1", s);
    QCOMPARE(err, "Source file " + src + "/tree/huge is too large for a bundle: "
                      + QString::number(size) + " bytes, at most "
                      + QString::number(maxBlockContents()) + " fit in a data block");
    // A time limit stands in for a direct check, as reading about 4 GiB would normally take far
    // longer than the refusal.
    QVERIFY2(timer.elapsed() < 5000, "the file was read");
    QCOMPARE(series.n_updates(), 0);
    // Neither a bundle, a hidden temporary file nor an updates file may be left.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void TestBundleWriter::directoryPrefixes_data()
{
    QTest::addColumn<QString>("dst");
    QTest::addColumn<QStringList>("entries");
    // An empty prefix and a lone slash both give relative names, without a slash in front.
    QTest::newRow("empty") << "" << QStringList{"a:dat", "d/b:dat"};
    QTest::newRow("slash") << "/" << QStringList{"a:dat", "d/b:dat"};
    QTest::newRow("plain") << "tesk-9/lib" << QStringList{"tesk-9/lib/a:dat", "tesk-9/lib/d/b:dat"};
    QTest::newRow("trailing slash") << "tesk-9/lib/"
                                    << QStringList{"tesk-9/lib/a:dat", "tesk-9/lib/d/b:dat"};
    // A code on the directory goes to every file in it and replaces the one from the file's own
    // mode.
    QTest::newRow("code") << "tesk-9/lib:exe"
                          << QStringList{"tesk-9/lib/a:exe", "tesk-9/lib/d/b:exe"};
    // The slash before the code must not be doubled when the file names are added.
    QTest::newRow("hex code") << "tesk-9/lib/:755"
                              << QStringList{"tesk-9/lib/a:755", "tesk-9/lib/d/b:755"};
}

void TestBundleWriter::directoryPrefixes()
{
    QFETCH(QString, dst);
    QFETCH(QStringList, entries);
    // Both files have mode 0x6664, so a dat in the expected entries comes from the files and any
    // other code from the row's prefix.
    QVERIFY(tt::writeFile(src + "/dir/a", "A", 0x6664));
    QVERIFY(tt::writeFile(src + "/dir/d/b", "B", 0x6664));
    CUpdateData series;
    QStringList outSrc, outDst;
    QString err;
    // The source ends in a slash, and the resulting source paths must still have a single one
    // between folder and name.
    series.makeFileList({dst}, {src + "/dir/"}, outSrc, outDst, false, err);
    QCOMPARE(err, QString());
    QCOMPARE(outDst, entries);
    QCOMPARE(outSrc, (QStringList{src + "/dir/a", src + "/dir/d/b"}));
}

void TestBundleWriter::ownPermissionCodes()
{
    QVERIFY(tt::writeFile(src + "/dir/.hidden", "h", 0x6644));
    QVERIFY(tt::writeFile(src + "/dir/data", "d", 0x6664));
    QVERIFY(tt::writeFile(src + "/dir/exe", "e", 0x7775));
    QVERIFY(tt::writeFile(src + "/dir/tool", "t", 0x7755));
    // A link to a file is entered like a file, with the code of its target, here 7755.
    QVERIFY(QFile::link(src + "/dir/tool", src + "/dir/toollink"));
    CUpdateData series;
    QStringList outSrc, outDst;
    QString err;
    series.makeFileList({"x"}, {src + "/dir"}, outSrc, outDst, false, err);
    QCOMPARE(err, QString());
    // Hidden files are included. Modes other than the two with short codes are written as their
    // four digits.
    QCOMPARE(outDst, (QStringList{"x/.hidden:6644", "x/data:dat", "x/exe:exe", "x/tool:7755",
                                  "x/toollink:7755"}));
}

void TestBundleWriter::linkedDirectories()
{
    // A directory reached twice (lib64 is lib) is packed under both names;
    // a link back up (loop) ends the descent.
    QVERIFY(tt::writeFile(src + "/dir/lib/a", "a", 0x6664));
    QVERIFY(QFile::link("lib", src + "/dir/lib64"));
    // Seen from lib, ".." is the source directory itself. Following it would enter lib again and
    // never end, so neither lib nor lib64 yields an entry below "up".
    QVERIFY(QFile::link("..", src + "/dir/lib/up"));
    CUpdateData series;
    QStringList outSrc, outDst;
    QString err;
    series.makeFileList({"x"}, {src + "/dir"}, outSrc, outDst, false, err);
    QCOMPARE(err, QString());
    QCOMPARE(outDst, (QStringList{"x/lib/a:dat", "x/lib64/a:dat"}));
}

void TestBundleWriter::singleFileKeepsItsEntry()
{
    QVERIFY(tt::writeFile(src + "/f", "f", 0x7755));
    CUpdateData series;
    QStringList outSrc, outDst;
    QString err;
    // Entries for single files pass through untouched: no code is added from the file's 7755 mode,
    // the backslash stays in the source path, and the missing file is no error yet. It is reported
    // when the writer tries to open it.
    series.makeFileList({"tesk-9/a", "tesk-9/b:dat", "tesk-9/missing"},
                        {src + "/f", src + "\\f", src + "/none"}, outSrc, outDst, false, err);
    QCOMPARE(err, QString());
    QCOMPARE(outDst, (QStringList{"tesk-9/a", "tesk-9/b:dat", "tesk-9/missing"}));
    QCOMPARE(outSrc, (QStringList{src + "/f", src + "\\f", src + "/none"}));
}

void TestBundleWriter::environmentSources()
{
    // The value has backslashes as well as the text after it, so the result shows that they are
    // turned into slashes after the variable has been put in.
    qputenv("TESK_TEST_SRC", "C:\\base\\dir");
    QString path;
    QCOMPARE(getSrcFileName(path, "$TESK_TEST_SRC/sub\\file"), QString());
    QCOMPARE(path, QString("C:/base/dir/sub/file"));
    QCOMPARE(getSrcFileName(path, "plain\\path"), QString());
    QCOMPARE(path, QString("plain/path"));
    // The variable has to be gone for the next check and also for the writer's one below.
    qunsetenv("TESK_TEST_SRC");
    QCOMPARE(getSrcFileName(path, "$TESK_TEST_SRC/sub/file"),
             QString("Environmental variable $TESK_TEST_SRC not found"));

    // The writer reports it and leaves no bundle.
    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/f"};
    s.copySrc = QStringList{"$TESK_TEST_SRC/f"};
    QCOMPARE(tt::makeBundle(series, out, "v1", s),
             QString("Environmental variable $TESK_TEST_SRC not found"));
    QVERIFY(!QFile::exists(out + "/v1.pck"));
    QCOMPARE(series.n_updates(), 0);
}

void TestBundleWriter::idSequence()
{
    CUpdateData series;
    tt::BundleLists s;
    // The series starts with gaps, so that an id can fall between two existing ones.
    for (const QString &id : {"a1", "a3", "a5"})
        QCOMPARE(tt::makeBundle(series, out, id, s), QString());
    const QString nonSeq = "Non-sequential update id (found in existing range)";
    // "a2" is new but sorts before the last id, "a5". "a3" exists but is not the last one, so it
    // is refused with the same message.
    QCOMPARE(tt::makeBundle(series, out, "a2", s), nonSeq);
    QCOMPARE(tt::makeBundle(series, out, "a3", s), nonSeq);
    // The last id may be made again, but only when forced. The last argument but one is false here
    // and true in forceReplacesInPlace(), where the same kind of call succeeds.
    QCOMPARE(series.makeUpdateBundle(out, "a5", false, false, "d", "x", {}, {}, {}, {}, {}, {},
                                     {}, {}, {}, {}, "", false, false),
             QString("Repeat update id (consider running with '-f' option)"));
    QVERIFY(!QFile::exists(out + "/a2.pck"));
    // The refused calls must not have added an item.
    QCOMPARE(series.n_updates(), 3);
    // Ids compare as text, case-sensitively.
    QCOMPARE(tt::makeBundle(series, out, "B1", s), nonSeq);
    // "b" sorts after "a", so this id follows "a5", while the capital "B" sorts before all small
    // letters and is refused.
    QCOMPARE(tt::makeBundle(series, out, "b1", s), QString());
}

void TestBundleWriter::forceReplacesInPlace()
{
    CUpdateData series;
    tt::BundleLists s;
    QCOMPARE(tt::makeBundle(series, out, "a1", s), QString());
    QCOMPARE(tt::makeBundle(series, out, "a2", s), QString());
    // The pointer is kept across the second call to check that the item is updated in place and
    // not replaced by a new object.
    CUpdateItem *second = series.items[1];
    // The state and rchecksum are set by hand to tell apart what survives a remake: the state is
    // kept, while rchecksum is cleared.
    second->state = ITEM_INSTALL;
    second->rchecksum = "X";
    const QString before = second->checksum;
    QVERIFY(tt::writeFile(src + "/f", "new", 0x6644));
    s.copyDst = QStringList{"tesk-9/f"};
    s.copySrc = QStringList{src + "/f"};
    s.description = "again";
    // The two flags after the id become onhold and blocking, which are both checked below.
    QCOMPARE(series.makeUpdateBundle(out, "a2", true, true, s.date, s.description, s.copyDst,
                                     s.copySrc, {}, {}, {}, {}, {}, {}, {}, {}, "", true, false),
             QString());
    QCOMPARE(series.n_updates(), 2);
    QCOMPARE(series.items[1], second);
    QVERIFY(second->checksum != before);
    QCOMPARE(second->description, QString("again"));
    QVERIFY(second->onhold && second->blocking);
    QCOMPARE(second->state, int(ITEM_INSTALL));
    QVERIFY(second->rchecksum.isEmpty());
    // The new bundle holds one file with the three bytes of "new".
    QCOMPARE(second->fullsize, 3);
}

void TestBundleWriter::failedSourceLeavesNothing()
{
    QVERIFY(tt::writeFile(src + "/one", "1", 0x6644));
    QVERIFY(tt::writeFile(src + "/three", "3", 0x6644));
    CUpdateData series;
    tt::BundleLists s;
    // The missing source stands between two good ones, so the failure comes while there is other
    // work before and after it.
    s.copyDst = QStringList{"tesk-9/1", "tesk-9/2", "tesk-9/3"};
    s.copySrc = QStringList{src + "/one", src + "/two", src + "/three"};
    QCOMPARE(tt::makeBundle(series, out, "u1", s),
             "Cannot open source file " + src + "/two for reading");
    QVERIFY(!QFile::exists(out + "/u1.pck"));
    QVERIFY(!QFile::exists(out + "/updates.xml"));
    QCOMPARE(series.n_updates(), 0);
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());

    // Re-making a bundle that fails keeps the earlier one, which its item
    // still describes.
    s.copyDst = QStringList{"tesk-9/1"};
    s.copySrc = QStringList{src + "/one"};
    QCOMPARE(tt::makeBundle(series, out, "u1", s), QString());
    // The bytes of the good bundle are kept for comparison, because the next call writes to the
    // same name and fails.
    const QByteArray first = tt::readFile(out + "/u1.pck");
    s.copyDst << "tesk-9/2";
    s.copySrc << src + "/two";
    QCOMPARE(tt::makeBundle(series, out, "u1", s),
             "Cannot open source file " + src + "/two for reading");
    // The failed attempt must not have touched the file, so the checksum in the item still fits
    // it.
    QCOMPARE(tt::readFile(out + "/u1.pck"), first);
    QCOMPARE(series.items[0]->checksum, md5Of(first));
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), (QStringList{"u1.pck", "updates.xml"}));
}

// A pipe in a source tree must not leave the writer waiting for a writer.
void TestBundleWriter::namedPipeSourceIsRefused()
{
    QVERIFY(tt::writeFile(src + "/tree/a", "a", 0x6644));
    // Opening a pipe for reading normally blocks until another process opens it for writing, so a
    // writer that did this would hang the test instead of failing it.
    QCOMPARE(::mkfifo(QFile::encodeName(src + "/tree/pipe").constData(), 0644), 0);
    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/tree"};
    s.copySrc = QStringList{src + "/tree"};
    QCOMPARE(tt::makeBundle(series, out, "u1", s),
             "Cannot open source file " + src + "/tree/pipe for reading");
    QVERIFY(!QFile::exists(out + "/u1.pck"));
    QCOMPARE(series.n_updates(), 0);
}

// A folder of a source that cannot be read, or whose entries cannot be
// looked at, is an error that names it, never a bundle without its files.
// Root reads any folder, so root runs this as nobody.
void TestBundleWriter::unreadableSourceFolder()
{
    // Running as root, the test starts itself again under another user and takes over the result:
    // empty for a pass, a text starting with "skip:" when that is not possible, otherwise the
    // failure. The child is not root and goes on to the checks below.
    if (::geteuid() == 0) {
        const QString failure = runTestFunctionAsNobody("unreadableSourceFolder");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Without this return, root would run the checks too, and they would fail because root is
        // not held back by the modes.
        return;
    }
    QVERIFY(tt::writeFile(src + "/tree/a", "a", 0x6644));
    QVERIFY(tt::writeFile(src + "/tree/locked/b", "b", 0x6644));
    const struct
    {
        QFile::Permissions mode;
        QString error;
    } cases[] = {
        {QFile::Permissions(), "Cannot read folder '" + src + "/tree/locked': Permission denied"},
        // Its names can be read, but not what they are.
        {QFile::ReadOwner, "Cannot read '" + src + "/tree/locked/b': Permission denied"},
    };
    for (const auto &c : cases) {
        QVERIFY(QFile::setPermissions(src + "/tree/locked", c.mode));
        CUpdateData series;
        tt::BundleLists s;
        s.copyDst = QStringList{"tesk-9/tree"};
        s.copySrc = QStringList{src + "/tree"};
        const QString error = tt::makeBundle(series, out, "u1", s);
        // Access is given back before anything is compared. A failing QCOMPARE returns at once,
        // and a folder still locked could not be emptied when the temporary one is removed.
        QVERIFY(QFile::setPermissions(src + "/tree/locked",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(error, c.error);
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(series.n_updates(), 0);
    }
}

// A path longer than the system takes cannot be read by its name: an error
// that names it, not a file left out.
void TestBundleWriter::pathTooLong()
{
    QVERIFY(tt::writeFile(src + "/tree/a", "a", 0x6644));
    // The working directory is changed below and belongs to the whole process, so it has to be put
    // back for the other tests.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(src + "/tree"));
    // A name of 200 characters is within the usual limit of 255 for a single name, so only the
    // whole path becomes too long.
    const QString level(200, 'd');
    QString deep = src + "/tree";
    bool made = true;
    // Each level adds 201 characters, and the loop stops above 4200, past the 4096 that Linux
    // takes for a path. Starting from 60 characters that makes 21 levels.
    while (made && deep.size() <= 4200) {
        // Each folder is made and entered by its relative name, since the full path would be
        // refused near the bottom.
        made = ::mkdir(QFile::encodeName(level).constData(), 0755) == 0
               && ::chdir(QFile::encodeName(level).constData()) == 0;
        deep += "/" + level;
    }
    // The file lies at the bottom, where its full path is too long but its relative name still
    // works.
    const int file = made ? ::open("far", O_WRONLY | O_CREAT, 0644) : -1;
    if (file >= 0)
        ::close(file);
    // Comes before the check, which returns on failure and would otherwise leave the process in
    // the deep folder.
    QDir::setCurrent(saved);
    QVERIFY(made && file >= 0);

    CUpdateData series;
    tt::BundleLists s;
    s.copyDst = QStringList{"tesk-9/tree"};
    s.copySrc = QStringList{src + "/tree"};
    // The result is kept and judged after the tree has been removed, so a failed check cannot
    // leave the deep folders behind.
    const QString error = tt::makeBundle(series, out, "u1", s);
    // Too deep for the toolkit's own removal.
    QCOMPARE(QProcess::execute("rm", {"-rf", src + "/tree/" + level}), 0);
    // The depth depends on the length of the temporary folder's path, so the message is checked by
    // its start, its first level and its end, not as a whole.
    QVERIFY2(error.startsWith("Cannot read ") && error.contains("'" + src + "/tree/" + level + "/")
                 && error.endsWith("': File name too long"),
             qPrintable(error));
    QVERIFY(!QFileInfo::exists(out + "/u1.pck"));
}

void TestBundleWriter::bundleFileNotCreatable()
{
    // The writer does not create the folder for a bundle. A missing one is reported with the
    // reason from the system, and the series stays empty.
    CUpdateData series;
    const QString missing = tmp->filePath("nowhere");
    QCOMPARE(tt::makeBundle(series, missing, "u1", tt::BundleLists()),
             "Cannot open file '" + missing + "/u1.pck' for writing: No such file or directory");
    QCOMPARE(series.n_updates(), 0);
}

void TestBundleWriter::permissionsLine_data()
{
    // The numbers are the digits of QFile::Permissions in hex, so 0x7755 gives the text 7755
    // without any conversion.
    QTest::addColumn<int>("perms");
    QTest::addColumn<QString>("line");
    QTest::newRow("exe") << 0x7775 << ":exe";
    QTest::newRow("dat") << 0x6664 << ":dat";
    QTest::newRow("7755") << 0x7755 << ":7755";
    // Leading zeros are dropped: 0x0644 has no owner digit and gives three digits.
    QTest::newRow("small") << 0x0644 << ":644";
    // No permissions at all still give a code, ":0", and not an empty text.
    QTest::newRow("none") << 0 << ":0";
}

void TestBundleWriter::permissionsLine()
{
    QFETCH(int, perms);
    QFETCH(QString, line);
    CUpdateData series;
    QCOMPARE(series.permissions_line(QFile::Permissions::fromInt(perms)), line);
}

// Sets up an application without a GUI, so the tests need no display. The included moc file is
// needed because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestBundleWriter)
#include "tst_bundlewriter.moc"
