// Update series in memory and their updates files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "testfiles.h"
#include "update_bundle.h"
#include "update_data.h"
#include "update_series.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds update series in memory, writes them to XML in temporary folders, reads them back and
// compares the results, with further cases for malformed XML, odd ids, links and pipes in place of
// the file, and sizes beyond 32 bits. Items come from makeItem, whose fields all follow from one
// small number, and compareItems checks the fields that a file or a copy has to keep. Input that a
// series would not write itself is assembled by updateXml. Table-driven tests take their rows from
// the slot of the same name ending in _data. No state is shared between tests.
CUpdateItem *makeItem(const QString &id, int n)
{
    auto *item = new CUpdateItem;
    item->id = id;
    // arg() fills both markers with the same number, so 1 gives "2024-01-11". The date keeps its
    // shape only while n is a single digit.
    item->date = QString("2024-0%1-1%1").arg(n);
    item->description = QString("Fixes {b}%1{/b}").arg(n);
    // Odd items have a message and are on hold; even ones have a null message and are blocking. A
    // null string comes back from a file as an empty one, and QString compares the two as equal.
    item->message = n % 2 ? QString("Restart the daemon %1").arg(n) : QString();
    item->onhold = n % 2;
    item->blocking = !(n % 2);
    item->checksum = QString(32, QChar('A' + n));
    // Bundles of several GiB: copies, swaps and files must keep all 64 bits.
    item->size = 3'000'000'000 + n;
    item->fullsize = 2000 + n;
    item->rchecksum = n % 2 ? QString(32, QChar('0' + n)) : QString();
    // The high 32 bits hold n and the low ones 3000, so item 1 gets 4294970296. Cut to 32 bits it
    // would read 3000, which makes a narrowed copy easy to recognise.
    item->rsize = (qint64(n) << 32) + 3000;
    item->rfullsize = -1 - n;
    return item;
}

// Leaves out state, checked and the widget pointers, which belong to a running session; tests that
// care about them check them separately. A failing QCOMPARE returns from this helper only, so the
// calling test is marked as failed but carries on with its next line.
void compareItems(const CUpdateItem *a, const CUpdateItem *b)
{
    QCOMPARE(a->id, b->id);
    QCOMPARE(a->date, b->date);
    QCOMPARE(a->description, b->description);
    QCOMPARE(a->message, b->message);
    QCOMPARE(a->onhold, b->onhold);
    QCOMPARE(a->blocking, b->blocking);
    QCOMPARE(a->checksum, b->checksum);
    QCOMPARE(a->size, b->size);
    QCOMPARE(a->fullsize, b->fullsize);
    QCOMPARE(a->rchecksum, b->rchecksum);
    QCOMPARE(a->rsize, b->rsize);
    QCOMPARE(a->rfullsize, b->rfullsize);
    QCOMPARE(a->uchecksum, b->uchecksum);
}

// The arguments are pasted in without escaping. That lets a caller pass a character reference such
// as "&#9;" and have the parser decode it, or leave a size empty. Elements in extra land inside
// the update, after fullsize.
QString updateXml(const QString &id, const QString &date, const QString &size,
                  const QString &extra = QString())
{
    return "<update><id>" + id + "</id><date>" + date + "</date><description>d</description>"
           + "<size>" + size + "</size><fullsize>7</fullsize>" + extra + "</update>";
}

} // namespace

// QTest runs each private slot as a test, except that a slot named with _data runs first to fill
// the table for its partner, which is then called once per row. The names must therefore match
// exactly.
class TestUpdateFiles : public QObject
{
    Q_OBJECT

private slots:
    void newObjectsAreEmpty();
    void writeReadRoundTrip();
    void writtenTextIsExact();
    void nonAsciiRoundTrip();
    void readFromText_data();
    void readFromText();
    void readFromFile();
    void writeFailure();
    void whatStandsAtTheName_data();
    void whatStandsAtTheName();
    void copyAndLookup();
    void itemCopyAndInverse();
    void initUpdateDir();
    void controlCharactersReadBack();
    void largeSizesRoundTrip();
    void bundleSizes_data();
    void bundleSizes();
    void writtenBundleRecordedInFull_data();
    void writtenBundleRecordedInFull();
    void fetchableIds_data();
    void fetchableIds();
};

void TestUpdateFiles::newObjectsAreEmpty()
{
    CUpdateData data;
    QCOMPARE(data.version, QString("v1.02"));
    QCOMPARE(data.xmlName, QString("updates.xml"));
    QCOMPARE(data.bundleExt, QString(".pck"));
    // Qt permission values use one hex digit each for owner, current user, group and others.
    // 0x7775 is thus mode 0775, 0x6664 is 0664, and the mask 0x1111 selects the execute bits of
    // all four.
    QCOMPARE(data.exePerms.toInt(), 0x7775);
    QCOMPARE(data.datPerms.toInt(), 0x6664);
    QCOMPARE(data.exeMask.toInt(), 0x1111);
    QCOMPARE(data.n_updates(), 0);
    CUpdateItem item;
    QCOMPARE(item.state, int(ITEM_NONE));
    QVERIFY(!item.onhold && !item.blocking && !item.checked);
    QVERIFY(!item.dnlItem && !item.progressBar);
    QCOMPARE(item.size + item.fullsize + item.rsize + item.rfullsize, 0);
}

void TestUpdateFiles::writeReadRoundTrip()
{
    QTemporaryDir tmp;
    CUpdateData out;
    out.version = "v7.1";
    for (int n = 1; n <= 3; ++n)
        out.items.append(makeItem(QString("u00%1").arg(n), n));
    // State and the check mark are set on the written item only to show that they do not reach the
    // file: the item read back must have the defaults again.
    out.items[0]->state = ITEM_INSTALL;
    out.items[0]->checked = true;
    const QString path = tmp.filePath("updates.xml");
    QCOMPARE(out.writeUpdates(path), QString());

    CUpdateData in;
    QCOMPARE(in.readUpdates(path, false), QString());
    QCOMPARE(in.version, QString("v7.1"));
    QCOMPARE(in.n_updates(), 3);
    for (int i = 0; i < 3; ++i)
        compareItems(in.items[i], out.items[i]);
    QCOMPARE(in.items[0]->state, int(ITEM_NONE));
    QVERIFY(!in.items[0]->checked);
}

// Pins the file format byte for byte: the order of the elements, the indentation and the final
// newline. A change in the writer that still reads back correctly would fail here.
void TestUpdateFiles::writtenTextIsExact()
{
    QTemporaryDir tmp;
    CUpdateData data;
    auto *item = new CUpdateItem;
    item->id = "a1";
    item->date = "today";
    item->onhold = true;
    item->size = 5;
    item->fullsize = -3;
    data.items.append(item);
    const QString path = tmp.filePath("restores.xml");
    QCOMPARE(data.writeUpdates(path), QString());
    // Fields left unset are still written, as an open and close pair or as 0, and a negative size
    // is written as it is. The uchecksum element is the exception: it does not appear when it is
    // empty.
    const QByteArray expected = "<updates>\n"
                                " <version>v1.02</version>\n"
                                " <update>\n"
                                "  <id>a1</id>\n"
                                "  <onhold>yes</onhold>\n"
                                "  <blocking>no</blocking>\n"
                                "  <date>today</date>\n"
                                "  <description></description>\n"
                                "  <message></message>\n"
                                "  <checksum></checksum>\n"
                                "  <size>5</size>\n"
                                "  <fullsize>-3</fullsize>\n"
                                "  <rchecksum></rchecksum>\n"
                                "  <rsize>0</rsize>\n"
                                "  <rfullsize>0</rfullsize>\n"
                                " </update>\n"
                                "</updates>\n";
    QCOMPARE(readFile(path), expected);
    QCOMPARE(data.getXML().toUtf8(), expected);
}

void TestUpdateFiles::nonAsciiRoundTrip()
{
    QTemporaryDir tmp;
    CUpdateData out;
    CUpdateItem *item = makeItem("u1", 1);
    item->description = QString::fromUtf8("Größere Matrizen für Ψ-Löser – 東京");
    item->message = QString::fromUtf8("Redémarrer");
    out.items.append(item);
    const QString path = tmp.filePath("updates.xml");
    QCOMPARE(out.writeUpdates(path), QString());
    const QByteArray bytes = readFile(path);
    // The letters must stand in the file as raw UTF-8, not as character references. The file has
    // no XML declaration, and UTF-8 is what XML assumes without one, so the two checks belong
    // together.
    QVERIFY(bytes.contains(item->description.toUtf8()));
    QVERIFY(!bytes.startsWith("<?xml"));

    CUpdateData in;
    QCOMPARE(in.readUpdates(path, false), QString());
    QCOMPARE(in.n_updates(), 1);
    QCOMPARE(in.items[0]->description, item->description);
    QCOMPARE(in.items[0]->message, item->message);
}

// The ids column lists what the series holds after the call, not what the text contains. The
// series starts with one item, "old", so a row that still expects "old" says the failed call left
// the series untouched.
void TestUpdateFiles::readFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("version");

    const QString ok1 = updateXml("u1", "d1", "1");
    QTest::newRow("empty text") << "" << "" << QStringList() << "v1.02";
    // Text that is not well-formed is rejected before the old series is dropped. Empty text, in
    // the row above, is no error and empties the series.
    QTest::newRow("not xml") << "x" << "Wrong XML format" << QStringList{"old"} << "v1.02";
    QTest::newRow("unclosed") << "<updates><update>" << "Wrong XML format" << QStringList{"old"}
                              << "v1.02";
    // The size " 2 " shows that blanks around a number are accepted.
    QTest::newRow("plain") << "<updates><version>v3</version>" + ok1 + updateXml("u2", "d", " 2 ")
                                  + "</updates>"
                           << "" << QStringList{"u1", "u2"} << "v3";
    // Updates are found at any depth and under any root element, but the version is not taken from
    // this document: v9 is ignored and the default stays.
    QTest::newRow("other root, nested") << "<list><version>v9</version><a>" + ok1 + "<b>"
                                               + updateXml("u2", "d", "2") + "</b></a></list>"
                                        << "" << QStringList{"u1", "u2"} << "v1.02";
    QTest::newRow("empty version") << "<updates><version/>" + ok1 + "</updates>" << ""
                                   << QStringList{"u1"} << "";
    // An unusable update inside well-formed XML stops the reading at that point. The old items are
    // already gone, u1 has been added, and u3 is never reached, so after this error the series
    // holds only the leading good items.
    QTest::newRow("size 12 kB") << "<updates>" + ok1 + updateXml("u2", "d", "12 kB")
                                       + updateXml("u3", "d", "3") + "</updates>"
                                << "Corrupt XML" << QStringList{"u1"} << "v1.02";
    QTest::newRow("empty size") << "<updates>" + updateXml("u2", "d", "") + "</updates>"
                                << "Corrupt XML" << QStringList() << "v1.02";
    // The description element must be present, though it may be empty, as the row "empty
    // description" shows. Id and date differ: an element that is there but empty has an error
    // message of its own.
    QTest::newRow("no description")
        << "<updates>" + ok1
               + "<update><id>u2</id><date>d</date><size>1</size><fullsize>1</fullsize></update>"
               + "</updates>"
        << "Corrupt XML" << QStringList{"u1"} << "v1.02";
    QTest::newRow("no id") << "<updates><update><date>d</date><description/><size>1</size>"
                              "<fullsize>1</fullsize></update></updates>"
                           << "Corrupt XML" << QStringList() << "v1.02";
    QTest::newRow("no fullsize") << "<updates><update><id>u</id><date>d</date><description/>"
                                    "<size>1</size></update></updates>"
                                 << "Corrupt XML" << QStringList() << "v1.02";
    QTest::newRow("empty description")
        << "<updates><update><id>u</id><date>d</date><description/><size>1</size>"
           "<fullsize>1</fullsize></update></updates>"
        << "" << QStringList{"u"} << "v1.02";
    QTest::newRow("empty id") << "<updates>" + ok1 + updateXml("", "d", "1") + "</updates>"
                              << "Empty update ID" << QStringList{"u1"} << "v1.02";
    QTest::newRow("empty date") << "<updates>" + ok1 + updateXml("u2", "", "1") + "</updates>"
                                << "Empty update date" << QStringList{"u1"} << "v1.02";
    // The restore sizes are optional, so a value that is not a number does not fail the update as
    // it would for size.
    QTest::newRow("bad optional number")
        << "<updates>" + updateXml("u1", "d", "1", "<rsize>many</rsize><onhold>yes</onhold>")
               + "</updates>"
        << "" << QStringList{"u1"} << "v1.02";
    // An id names the bundle file: one that would name another place is
    // refused, with the id in the message.
    const QStringList badIds = {"../tmp/idtrav", "a/b", "a\\b", "..", ".", "x&#9;y", "x&#x7f;y"};
    // The two character references decode to a tab and a delete character. The message shows each
    // as "?", so control characters from a file do not end up in the output.
    const QStringList shownIds = {"../tmp/idtrav", "a/b", "a\\b", "..", ".", "x?y", "x?y"};
    for (int i = 0; i < badIds.size(); ++i) {
        QTest::addRow("id %s", qPrintable(shownIds[i]))
            << "<updates>" + ok1 + updateXml(badIds[i], "d", "1") + "</updates>"
            << "Update ID '" + shownIds[i] + "' is not a plain name" << QStringList{"u1"} << "v1.02";
    }
    // Only the exact names "." and ".." are refused. Dots within a longer name, or three of them
    // alone, do not lead to another folder.
    QTest::newRow("ids with dots") << "<updates>" + updateXml("...", "d", "1") + updateXml("9.0-0..1", "d", "1")
                                          + "</updates>"
                                   << "" << QStringList{"...", "9.0-0..1"} << "v1.02";
    // Cuts the ready-made update just before its fullsize element and appends a larger one, since
    // updateXml always writes 7 there.
    QTest::newRow("unpacked size above 4 GiB")
        << "<updates>" + ok1.left(ok1.indexOf("<fullsize>")) + "<fullsize>5000000000</fullsize></update></updates>"
        << "" << QStringList{"u1"} << "v1.02";
}

void TestUpdateFiles::readFromText()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QStringList, ids);
    QFETCH(QString, version);

    CUpdateData data;
    auto *old = new CUpdateItem;
    old->id = "old";
    data.items.append(old);
    QCOMPARE(data.getUpdates(text), error);
    QStringList got;
    for (CUpdateItem *item : data.items)
        got << item->id;
    QCOMPARE(got, ids);
    QCOMPARE(data.version, version);
}

void TestUpdateFiles::readFromFile()
{
    QTemporaryDir tmp;
    CUpdateData data;
    // "Yes" with a capital does not count: the flag is matched exactly, so onhold stays false
    // while "yes" sets blocking.
    const QString xml = "<updates>"
                        + updateXml("u1", "d", "1", "<onhold>Yes</onhold><blocking>yes</blocking>")
                        + "</updates>";
    QFile f(tmp.filePath("updates.xml"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(xml.toUtf8());
    f.close();
    QCOMPARE(data.readUpdates(f.fileName(), false), QString());
    QCOMPARE(data.n_updates(), 1);
    QVERIFY(!data.items[0]->onhold);
    QVERIFY(data.items[0]->blocking);

    const QString missing = tmp.filePath("none.xml");
    // The second argument decides what a missing file means. With false it is an error and the
    // series keeps its item; with true it is accepted as a first update and the series becomes
    // empty.
    QCOMPARE(data.readUpdates(missing, false),
             "Cannot open file\n     " + missing
                 + "\n     to read. For first update in series, use '-f' option.");
    QCOMPARE(data.n_updates(), 1);
    QCOMPARE(data.readUpdates(missing, true), QString());
    QCOMPARE(data.n_updates(), 0);

    QFile bad(tmp.filePath("bad.xml"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("<updates><update>");
    bad.close();
    // The series was emptied just above, so it is filled again first. The flag excuses only a file
    // that is missing: one that exists but does not parse is still an error, and the item loaded
    // here survives it.
    QCOMPARE(data.readUpdates(f.fileName(), false), QString());
    QCOMPARE(data.readUpdates(bad.fileName(), true), QString("Wrong XML format"));
    QCOMPARE(data.n_updates(), 1);
}

void TestUpdateFiles::writeFailure()
{
    QTemporaryDir tmp;
    CUpdateData data;
    data.items.append(makeItem("u1", 1));
    // Writing does not create missing folders; initUpdateDir is the call that does.
    QCOMPARE(data.writeUpdates(tmp.filePath("no/such/dir/updates.xml")),
             QString("Cannot open file to write"));
    QVERIFY(!QFile::exists(tmp.filePath("no")));
}

// The readError column holds the end of the message, to which the test adds the quoted path. The
// written column says whether writeUpdates may replace what stands there: a rename can replace a
// link, a pipe or a file, but not put a file over a folder.
void TestUpdateFiles::whatStandsAtTheName_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("readError"); // after the path; empty: read
    QTest::addColumn<bool>("written");
    QTest::newRow("plain file") << "plain" << "" << true;
    QTest::newRow("link") << "link" << "' is a symbolic link, where a plain file belongs; it was not followed"
                          << true;
    QTest::newRow("link to nothing") << "dangling" << "' is a symbolic link, where a plain file belongs; it was not followed"
                                     << true;
    QTest::newRow("named pipe") << "pipe" << "' is a named pipe, where a plain file belongs" << true;
    QTest::newRow("second name") << "hardlink" << "" << true;
    QTest::newRow("folder") << "folder" << "' is a folder, where a plain file belongs" << false;
}

// "restores.xml" in a folder that another account may write: read from the
// plain file at the name alone, written as a new file renamed over the
// name, keeping the mode of the file it replaces; what a link or a second
// name there leads to stays as it was.
void TestUpdateFiles::whatStandsAtTheName()
{
    QFETCH(QString, stand);
    QFETCH(QString, readError);
    QFETCH(bool, written);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("restores.xml");
    const QString outside = tmp.filePath("outside.xml");
    CUpdateData old;
    old.items.append(makeItem("u1", 1));
    QCOMPARE(old.writeUpdates(outside), QString());
    // The bytes are kept so that the test can show, after the write, that the file behind a link
    // or a second name has not changed.
    const QByteArray outsideText = readFile(outside);
    if (stand == "plain") {
        QVERIFY(QFile::copy(outside, path));
        // Mode 0640 differs from the 0664 that is the default for data files, so the permission
        // check at the end can tell a kept mode from a fresh one.
        QVERIFY(QFile::setPermissions(path, QFile::Permissions::fromInt(0x6640)));
    } else if (stand == "link") {
        QVERIFY(QFile::link(outside, path));
    } else if (stand == "dangling") {
        // The target does not exist. Following the link on writing would create made.xml, which is
        // checked for below.
        QVERIFY(QFile::link(tmp.filePath("made.xml"), path));
    } else if (stand == "pipe") {
        // Nothing writes to this pipe, so an ordinary blocking open for reading would wait without
        // end. The read has to recognise the pipe instead of waiting for data.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (stand == "hardlink") {
        // Both names share one inode, so writing into the existing file would change outside.xml
        // as well. Only a new file put in place of the name leaves it alone.
        QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
    } else {
        QVERIFY(QDir().mkpath(path));
    }

    CUpdateData read;
    read.xmlName = "restores.xml";
    // Reading comes before writing because a successful write replaces whatever was set up at the
    // path, and the read error could no longer be seen.
    const QString error = read.readUpdates(path, false);
    if (readError.isEmpty()) {
        QCOMPARE(error, QString());
        QCOMPARE(read.n_updates(), 1);
    } else {
        QCOMPARE(error, "'" + path + readError);
    }

    CUpdateData next;
    next.items.append(makeItem("u2", 2));
    QCOMPARE(next.writeUpdates(path).isEmpty(), written);
    QCOMPARE(readFile(outside), outsideText);
    QVERIFY(!QFileInfo::exists(tmp.filePath("made.xml")));
    const QFileInfo now(path);
    if (written) {
        QVERIFY(now.isFile() && !now.isSymLink());
        // Whatever stood here before, the path now holds a plain file, so the reader that may have
        // refused it above must accept it.
        QCOMPARE(read.readUpdates(path, false), QString());
        QCOMPARE(read.items[0]->id, QString("u2"));
        if (stand == "plain")
            QCOMPARE(now.permissions().toInt(), 0x6640);
    } else {
        QVERIFY(now.isDir());
    }
}

void TestUpdateFiles::copyAndLookup()
{
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    restores.version = "v2";
    restores.lastRemovedId = "zz";
    restores.excludedRel << "tesk-9/x";
    // The ids are added out of alphabetical order, so the comparison by index shows that copying
    // keeps the order of the series.
    restores.items.append(makeItem("b", 2));
    restores.items.append(makeItem("a", 1));

    CUpdateData copy;
    copy.items.append(makeItem("gone", 3));
    copy.Copy(&restores);
    QCOMPARE(copy.xmlName, QString("restores.xml"));
    QCOMPARE(copy.bundleExt, QString(".rst"));
    QCOMPARE(copy.version, QString("v2"));
    // Copy takes the names, the version and the items, and replaces the old items. The record of
    // the last removal and the excluded paths stay behind.
    QVERIFY(copy.lastRemovedId.isEmpty());
    QVERIFY(copy.excludedRel.isEmpty());
    QCOMPARE(copy.n_updates(), 2);
    for (int i = 0; i < 2; ++i) {
        // The items must be separate objects with equal contents. This is why clearing the copy at
        // the end leaves both items of the source in place.
        QVERIFY(copy.items[i] != restores.items[i]);
        compareItems(copy.items[i], restores.items[i]);
    }
    // The lookup returns the series' own item, not a duplicate, and null when there is no match.
    // Upper and lower case count as different.
    QCOMPARE(copy.findUpdate("a"), copy.items[1]);
    QVERIFY(!copy.findUpdate("A"));
    QVERIFY(!copy.findUpdate("gone"));
    copy.clear();
    QCOMPARE(copy.n_updates(), 0);
    QCOMPARE(restores.n_updates(), 2);
}

void TestUpdateFiles::itemCopyAndInverse()
{
    CUpdateItem *from = makeItem("u", 1);
    from->state = ITEM_REMOVE_FETCH;
    from->checked = true;
    CUpdateItem to;
    // A made-up address that is only compared, never followed. It shows that Copy leaves the
    // target's own widget pointer as it was.
    to.dnlItem = reinterpret_cast<QTreeWidgetItem *>(0x10);
    to.Copy(from);
    compareItems(&to, from);
    QCOMPARE(to.state, int(ITEM_REMOVE_FETCH));
    QVERIFY(!to.checked);
    QCOMPARE(to.dnlItem, reinterpret_cast<QTreeWidgetItem *>(0x10));

    // Inverse swaps the update and restore sides. Here size goes from 3000000001 to 4294970296 and
    // fullsize from 2001 to -2, each trading places with its counterpart. A second call must
    // restore every field.
    to.Inverse();
    QCOMPARE(to.checksum, from->rchecksum);
    QCOMPARE(to.rchecksum, from->checksum);
    QCOMPARE(to.size, from->rsize);
    QCOMPARE(to.rsize, from->size);
    QCOMPARE(to.fullsize, from->rfullsize);
    QCOMPARE(to.rfullsize, from->fullsize);
    to.Inverse();
    compareItems(&to, from);
    delete from;
}

void TestUpdateFiles::initUpdateDir()
{
    QTemporaryDir tmp;
    CUpdateData data;
    data.xmlName = "restores.xml";
    data.items.append(makeItem("u1", 1));
    // None of the folders a, b and restore exists yet, so the call has to create the whole path.
    // The file it writes there is named after xmlName.
    const QString dir = tmp.filePath("a/b/restore");
    QCOMPARE(data.initUpdateDir("v5", dir, false), QString());
    QCOMPARE(data.n_updates(), 0);
    QVERIFY(readFile(dir + "/restores.xml").startsWith("<updates>\n <version>v5</version>"));

    // An existing directory keeps working; its series is emptied.
    data.items.append(makeItem("u1", 1));
    // Puts a series with one item on disk, so that the next call has something to empty in the
    // file as well as in memory.
    QCOMPARE(data.writeUpdates(dir + "/restores.xml"), QString());
    QCOMPARE(data.initUpdateDir("v6", dir, false), QString());
    CUpdateData back;
    QCOMPARE(back.readUpdates(dir + "/restores.xml", false), QString());
    QCOMPARE(back.n_updates(), 0);
    QCOMPARE(back.version, QString("v6"));

    // A plain file used as a parent folder makes creation fail whatever rights the test runs with.
    QFile blocker(tmp.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString bad = tmp.filePath("file/sub");
    QCOMPARE(data.initUpdateDir("v7", bad, false), "Cannot create directory '" + bad + "'");
    // The version is set even though the call failed, so a caller cannot take an error to mean
    // that the series is unchanged.
    QCOMPARE(data.version, QString("v7"));
}

void TestUpdateFiles::controlCharactersReadBack()
{
    // Text that XML cannot hold must not make the file unreadable: every
    // later run and every removal reads it.
    QString all;
    // Covers the control characters on both sides of ASCII, including tab, newline and carriage
    // return, which XML does allow. The two values added after the loop are a noncharacter and
    // half of a surrogate pair.
    for (int c = 0; c < 0xA0; ++c)
        all += QChar(c);
    all += QChar(0xFFFE);
    all += QChar(0xD800);
    QTemporaryDir dir;
    CUpdateData data;
    data.items.append(makeItem("u1", 1));
    data.items.append(makeItem("u2", 2));
    data.items[0]->description = "before" + all + "after";
    data.items[0]->message = all;
    data.items[1]->date = "d" + all;
    const QString path = dir.filePath("restores.xml");
    QCOMPARE(data.writeUpdates(path), QString());

    CUpdateData back;
    QCOMPARE(back.readUpdates(path, false), QString());
    QCOMPARE(back.n_updates(), 2);
    const QString description = back.items[0]->description;
    // The characters 0 to 8 come before the tab in the input, so finding the tab right after
    // "before" shows that they are dropped and not replaced by a mark.
    QVERIFY(description.startsWith("before\t\n"));
    QVERIFY(description.endsWith("after"));
    for (QChar c : description)
        QVERIFY2(c >= QChar(0x20) || c == '\t' || c == '\n' || c == '\r', qPrintable(QString::number(c.unicode())));
    QVERIFY(!description.contains(QChar(0xFFFE)));
    // The item after the damaged texts must still be found, which shows that the bad characters
    // did not break the structure of the file.
    QCOMPARE(back.items[1]->id, "u2");
    QVERIFY(back.items[1]->date.startsWith("d\t\n"));
}

void TestUpdateFiles::largeSizesRoundTrip()
{
    QTemporaryDir dir;
    CUpdateData data;
    data.items.append(makeItem("u1", 1));
    data.items[0]->fullsize = 5'000'000'000;
    // This is 2 to the power of 32, whose low 32 bits are all zero: narrowed anywhere on the way,
    // it would come back as 0.
    data.items[0]->rfullsize = 4'294'967'296;
    const QString path = dir.filePath("updates.xml");
    QCOMPARE(data.writeUpdates(path), QString());
    CUpdateData back;
    QCOMPARE(back.readUpdates(path, false), QString());
    QCOMPARE(back.items[0]->fullsize, qint64(5'000'000'000));
    QCOMPARE(back.items[0]->rfullsize, qint64(4'294'967'296));
}

// The values sit at the limits: 2147483647 is the largest signed 32-bit number, 2147483648 is one
// more, and 4294967297 would shrink to 1 in 32 bits. In rows with an error the expected sizes are
// not looked at.
void TestUpdateFiles::bundleSizes_data()
{
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("rsize");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<qint64>("expectedRsize");

    QTest::newRow("small") << "1234" << "567" << "" << qint64(1234) << qint64(567);
    QTest::newRow("largest 32-bit") << "2147483647" << "2147483647" << "" << qint64(2147483647)
                                    << qint64(2147483647);
    QTest::newRow("2 GiB") << "2147483648" << "2147483648" << "" << qint64(2147483648)
                           << qint64(2147483648);
    QTest::newRow("3,000,000,000") << "3000000000" << "3000000001" << "" << qint64(3'000'000'000)
                                   << qint64(3'000'000'001);
    QTest::newRow("above 4 GiB") << "5000000000" << "4294967297" << "" << qint64(5'000'000'000)
                                 << qint64(4'294'967'297);
    QTest::newRow("blanks around") << " 3000000000\n" << "\t3000000000 " << ""
                                   << qint64(3'000'000'000) << qint64(3'000'000'000);
    QTest::newRow("negative, read as ever") << "-1" << "-5" << "" << qint64(-1) << qint64(-5);
    // What does not parse fails as it always did: a bundle size is
    // mandatory, a restore-bundle size is not.
    QTest::newRow("size beyond 64 bits") << "9223372036854775808" << "1" << "Corrupt XML" << qint64(0)
                                         << qint64(0);
    QTest::newRow("size as a real") << "3e9" << "1" << "Corrupt XML" << qint64(0) << qint64(0);
    QTest::newRow("size 3 GB") << "3 GB" << "1" << "Corrupt XML" << qint64(0) << qint64(0);
    // A restore size that does not fit in 64 bits counts as 0 and the update is still accepted.
    QTest::newRow("rsize beyond 64 bits") << "3000000000" << "99999999999999999999" << ""
                                          << qint64(3'000'000'000) << qint64(0);
}

// Sizes above what 32 bits hold are read in full, and a restore series
// writes them back as read.
void TestUpdateFiles::bundleSizes()
{
    QFETCH(QString, size);
    QFETCH(QString, rsize);
    QFETCH(QString, error);
    QFETCH(qint64, expectedSize);
    QFETCH(qint64, expectedRsize);

    CUpdateData data;
    // The sound update u0 comes first, so a failure in u1 must leave exactly one item, and a
    // success must leave u1 at index 1.
    const QString text = "<updates>" + updateXml("u0", "d", "10")
                         + updateXml("u1", "d", size, "<rsize>" + rsize + "</rsize>") + "</updates>";
    QCOMPARE(data.getUpdates(text), error);
    if (!error.isEmpty()) {
        QCOMPARE(data.n_updates(), 1);
        return;
    }
    QCOMPARE(data.n_updates(), 2);
    const CUpdateItem *item = data.items[1];
    QCOMPARE(item->size, expectedSize);
    QCOMPARE(item->rsize, expectedRsize);

    QTemporaryDir dir;
    data.xmlName = "restores.xml";
    const QString path = dir.filePath(data.xmlName);
    QCOMPARE(data.writeUpdates(path), QString());
    const QByteArray written = readFile(path);
    // The raw file is searched as well, so that a writer and a reader that went wrong in the same
    // way could not hide it. Blanks around a number in the input are gone here.
    QVERIFY(written.contains("<size>" + QByteArray::number(expectedSize) + "</size>"));
    QVERIFY(written.contains("<rsize>" + QByteArray::number(expectedRsize) + "</rsize>"));
    CUpdateData back;
    QCOMPARE(back.readUpdates(path, false), QString());
    QCOMPARE(back.n_updates(), 2);
    compareItems(back.items[1], item);
    QCOMPARE(back.items[0]->size, qint64(10));
}

void TestUpdateFiles::writtenBundleRecordedInFull_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("small") << qint64(4096);
    QTest::newRow("2 GiB") << qint64(2147483648);
    QTest::newRow("3,000,000,000") << qint64(3'000'000'000);
    QTest::newRow("above 4 GiB") << qint64(6'442'450'944);
}

// A bundle made on the spot goes into "restores.xml" with its true size,
// whether it is a new item or replaces one of the same id.
void TestUpdateFiles::writtenBundleRecordedInFull()
{
    QFETCH(qint64, size);
    QTemporaryDir dir;
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    CUpdateDescription update;
    update.header.id = "u1";
    update.header.date = "today";
    CWrittenBundle bundle;
    bundle.checksum = QString(32, 'C');
    bundle.size = size;
    bundle.fullsize = 3 * size;
    // The series works on restores itself, not on a copy: what addBundle does is checked through
    // restores below.
    CUpdateSeries series(restores);
    // A null item means that the id is new, so the bundle is appended. The call also writes
    // restores.xml into the folder.
    QCOMPARE(series.addBundle(dir.path(), update, bundle, nullptr, false), QString());
    QCOMPARE(restores.n_updates(), 1);
    QCOMPARE(restores.items[0]->size, size);
    QCOMPARE(restores.items[0]->fullsize, 3 * size);

    // One byte more than before, so the second recording can be told from the first.
    bundle.size = size + 1;
    CUpdateItem *existing = nullptr;
    // With true as the second argument an id already in use is no error. The item that has it is
    // handed back through the last parameter, and passing it on to addBundle replaces that entry
    // instead of adding another.
    QCOMPARE(series.checkNewId("u1", true, existing), QString());
    QCOMPARE(existing, restores.items[0]);
    // The sum of the update it undoes goes into an element of its own: an
    // older updater takes a non-empty rchecksum for a server's restore
    // bundle and would check this one against it.
    existing->rchecksum = QString(32, 'E');
    QCOMPARE(series.addBundle(dir.path(), update, bundle, existing, false, QString(32, 'd')),
             QString());
    QCOMPARE(restores.n_updates(), 1);
    QCOMPARE(restores.items[0]->size, size + 1);
    QCOMPARE(restores.items[0]->rchecksum, QString());
    // The sum is passed in lower case and stored in upper case.
    QCOMPARE(restores.items[0]->uchecksum, QString(32, 'D'));
    const QByteArray written = readFile(dir.filePath("restores.xml"));
    QVERIFY(written.contains("<rchecksum></rchecksum>"));
    QVERIFY(written.contains("<uchecksum>" + QByteArray(32, 'D') + "</uchecksum>"));

    CUpdateData back;
    QCOMPARE(back.readUpdates(dir.filePath("restores.xml"), false), QString());
    QCOMPARE(back.n_updates(), 1);
    compareItems(back.items[0], restores.items[0]);
}

// An id names its bundle in a URL: only what a URL path holds as it stands.
void TestUpdateFiles::fetchableIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("fetchable");
    QTest::newRow("usual") << "9.0-001" << true;
    // These marks may stand unescaped in a path segment of a URL, so an id that contains them
    // names the same file on a server as it does on disk.
    QTest::newRow("marks a path takes") << "9.0-009+fix~1_b!$&'()*,;=:@" << true;
    QTest::newRow("fragment") << "9.0-3#h" << false;
    QTest::newRow("query") << "9.0-4?q" << false;
    // A server would decode "%41" to "A" and look for a different file. Likewise "#" and "?" would
    // end the path early.
    QTest::newRow("escape") << "9.0-5%41" << false;
    QTest::newRow("blank") << "9.0 6" << false;
    QTest::newRow("letter outside ASCII") << QString::fromUtf8("9.0-7ü") << false;
    QTest::newRow("brackets") << "9.0-[8]" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("parent") << ".." << false;
}

void TestUpdateFiles::fetchableIds()
{
    QFETCH(QString, id);
    QFETCH(bool, fetchable);
    QCOMPARE(fetchableUpdateId(id), fetchable);
}

QTEST_GUILESS_MAIN(TestUpdateFiles)
#include "tst_series.moc"
