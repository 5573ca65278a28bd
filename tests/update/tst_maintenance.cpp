// Bundle inspection and series maintenance: Inspect, the series summary,
// removing and releasing updates, the two directory scans and applying a
// whole series.
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include "envskip.h"
#include "smallfs.h"
#include "stdoutcapture.h"
#include "qtx_xmlutils.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"
#include "update_serieslock.h"

#include <unistd.h>

namespace {

// Input for one item of writeSeries. The tests fill it by position, as in {"9.0-001", false,
// "01.01.26", "x", 1}, so a change in the order of the fields changes what those lists mean, and
// two neighbouring texts could swap unnoticed by the compiler.
struct ItemFields
{
    QString id;
    bool onhold;
    QString date;
    QString description;
    int fullsize;
};

// A series directory with an updates file and a small bundle file per item.
bool writeSeries(const QString &dir, const QList<ItemFields> &fields)
{
    // Needed for the series without items: with an empty list the loop writes no bundle, and the
    // updates file would have no folder to go to.
    QDir().mkpath(dir);
    CUpdateData series;
    for (const ItemFields &s : fields) {
        auto *item = new CUpdateItem;
        item->id = s.id;
        item->onhold = s.onhold;
        item->date = s.date;
        item->description = s.description;
        item->fullsize = s.fullsize;
        // A fixed number, not the length of the bundle: "bundle 9.0-001" has 14 bytes. No checksum
        // is set here either, so a series made this way suits tests of the list of updates, while
        // servedWhole and applying need one from authorSeries or tt::makeBundle.
        item->size = 10;
        item->message = "note " + s.id;
        series.items << item;
        if (!tt::writeFile(dir + "/" + s.id + ".pck", "bundle " + s.id.toLatin1()))
            return false;
    }
    // writeUpdates answers with an error text, empty on success, which is turned here into the
    // true or false that QVERIFY takes.
    return series.writeUpdates(dir + "/updates.xml").isEmpty();
}

// The names 9.0-006, f6 and 6.dsc are written out in changeSeries and in several tests as the
// newest update, so another length here has to be followed there. IDs and dates are built with a
// single digit after fixed zeros, which holds up to 9.
const int seriesLength = 6;

// A series of six updates made from description files in work. Their
// descriptions are long, so that the updates file takes three pages of a
// disk (two without its last update) while each bundle takes one.
bool authorSeries(const QString &dir, const QString &work)
{
    if (!QDir().mkpath(dir))
        return false;
    CUpdateData data;
    for (int i = 1; i <= seriesLength; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QString source = work + "/src/f" + QString::number(i);
        const QString desc = work + "/" + QString::number(i) + ".dsc";
        // The repeated phrase has 28 characters, so a description takes 53 * 28 = 1484 bytes. Six
        // of them make 8904, more than two pages of 4096 (8192); five make 7420, which leaves 772
        // bytes of two pages for the rest of the file. failedChangeOnFullDisk depends on these
        // sizes.
        const QByteArray text = "!UPDATE_ID: 9.0-00" + n + "\n!UPDATE_DATE: 0" + n
                                + ".06.26\n!UPDATE_DESCRIPTION\n"
                                + QByteArray("what changed in this update ").repeated(53)
                                + "\n!UPDATE_COPY\ntesk-9/f" + n + " < " + source.toLatin1() + "\n";
        // The third argument is true for the first update alone, when there is no updates file to
        // read yet. The later ones must find the file that the one before them wrote.
        if (!tt::writeFile(source, "file " + n, 0x6644) || !tt::writeFile(desc, text)
            || !data.makeUpdateBundle(dir, desc, i == 1, false).isEmpty())
            return false;
    }
    return true;
}

// What clients meet in a series directory: every update its updates file
// lists, with a bundle of the size and sum listed. Empty when whole.
QString servedWhole(const QString &dir)
{
    // The list is read afresh from the disk, as a client would, and each bundle is held against
    // it. A replaced bundle with an old sum, or a new sum with the old bundle, both show up. Files
    // that the list does not name go unnoticed here; seriesFiles is there for those.
    CUpdateData series;
    QString err = series.readUpdates(dir + "/updates.xml", false);
    for (const CUpdateItem *item : series.items) {
        const QByteArray bundle = tt::readFile(dir + "/" + item->id + ".pck");
        if (md5Of(bundle) != item->checksum || bundle.size() != item->size)
            err += " " + item->id + " is not the bundle listed;";
    }
    return err;
}

// The series as it stands: the names in its directory and their contents.
QMap<QString, QByteArray> seriesFiles(const QString &dir)
{
    // Hidden names are taken in so that a temporary file left behind makes two snapshots differ.
    // Only names and contents are compared: a changed mode has to be checked with modeOf.
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
        files[name] = tt::readFile(dir + "/" + name);
    return files;
}

// Takes back the newest update, or makes it again from changed files.
QString changeSeries(const QString &operation, const QString &dir, const QString &work)
{
    // Any operation other than "remove last" makes update 6 again, so the rows may call it "make"
    // or "make again". Both paths pass true as the force argument: the updates of authorSeries are
    // not on hold, and removing a released one without it is refused. The answer is the error
    // text, empty on success.
    CUpdateData data;
    if (operation == "remove last")
        return data.removeLastUpdate(dir, true, false);
    // The source grows from the 6 bytes of "file 6" to 7 * 3000 = 21000, so the bundle made again
    // differs from the listed one, and a list and bundle that do not belong together cannot pass
    // servedWhole.
    if (!tt::writeFile(work + "/src/f6", QByteArray("changed").repeated(3000), 0x6644))
        return "cannot change the source";
    return data.makeUpdateBundle(dir, work + "/6.dsc", true, false);
}

// The whole report that Inspect prints. A bundle that cannot be read gives version 0 and empty
// texts. ID and date are put in by one call with two arguments, so that a percent sign in the ID
// would not be taken for the place of the date.
QString inspectorText(int version, const QByteArray &id, const QByteArray &date)
{
    return QString::fromLatin1("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n"
                               " Bundle format version:  %1\n Bundle ID:              '%2'\n"
                               " Bundle Date:            '%3'\n")
        .arg(version)
        .arg(QString::fromLatin1(id), QString::fromLatin1(date));
}

} // namespace

// Tests of CUpdateData on real directories. Qt Test calls the private slots by name: a slot ending
// in _data supplies the rows of the slot it is named after, and init comes before each of them.
// The tests share nothing but the temporary folder, so each one builds the series it needs and can
// be run alone, which the tests that start this program again rely on.
class TestMaintenance : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void inspect_data();
    void inspect();
    void inspectOnlyFiles();
    void summary();
    void summaryAllOnHold();
    void summaryErrors();
    void removeLast_data();
    void removeLast();
    void removeLastEmptyOrMissing();
    void failedChangeOnReadOnlyFile();
    void failedChangeOnFullDisk_data();
    void failedChangeOnFullDisk();
    void changesOneAtATime();
    void killedMakeLeavesNothing_data();
    void killedMakeLeavesNothing();
    void authorsHiddenFilesStay_data();
    void authorsHiddenFilesStay();
    void authorsModesInGroupFolder_data();
    void authorsModesInGroupFolder();
    void release();
    void releaseNothingOnHold();
    void updateItemsOfEmptyDir();
    void updateItems();
    void diff_data();
    void diff();
    void diffLines();
    void applyAll();
    void applyAllStopsAtFirstError();
    void processSlots();

private:
    // Replaced by init, which deletes the folder of the test before along with all that was left
    // in it.
    QScopedPointer<QTemporaryDir> tmp;
};

// Run by Qt Test before every test function and again before every data row, so that each row
// starts with an empty folder and may reuse names such as "series".
void TestMaintenance::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
}

void TestMaintenance::inspect_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    // The layout that a version 1 header has here: the number, four texts (ID, date, description,
    // message), then seven lists, then the data blocks. Version 2 has eight lists, so a reader
    // that took the wrong count would lose its place.
    const QByteArray v1 = tt::be32(1) + tt::str("9.0-003") + tt::str("01.02.26")
                          + tt::str("old bundle") + tt::str("") + tt::list({"tesk-9/x"})
                          + tt::list({}) + tt::list({"tesk-9/a:exe"}) + tt::list({})
                          + tt::list({}) + tt::list({"true"}) + tt::list({"tesk-9/a:exe"})
                          + tt::block("#!/bin/sh\n");
    QTest::newRow("version 1 has no REPLACE")
        << v1 << inspectorText(1, "9.0-003", "01.02.26");
    // Only the header matters to the inspector: a bundle that ends right after its seven lists is
    // still reported in full.
    QTest::newRow("version 1 without data blocks")
        << tt::be32(1) + tt::str("a") + tt::str("b") + tt::str("c") + tt::str("d")
               + QByteArray(tt::list({})).repeated(7)
        << inspectorText(1, "a", "b");

    // Six empty lists and two filled ones make the eight of version 2. The a-umlaut is the single
    // byte E4 in the expected text, where UTF-8 would have two bytes.
    const QByteArray v2 = tt::be32(2) + tt::str("9.0-010") + tt::str(QString::fromUtf8("1. März"))
                          + tt::str("d") + tt::str("m") + QByteArray(tt::list({})).repeated(6)
                          + tt::list({"tesk-9/a"}) + tt::list({"tesk-9/b"}) + tt::block("a")
                          + tt::block("b");
    QTest::newRow("version 2, Latin-1 text") << v2 << inspectorText(2, "9.0-010", "1. M\xe4rz");
    // The version stands in the first four bytes and is still there after the cut, yet 0 is
    // expected: the report shows a header only when it could be read to its end, never the fields
    // that came before the cut.
    QTest::newRow("header cut short") << v2.left(40) << inspectorText(0, "", "");
    // Escape sequences would act on the terminal.
    QTest::newRow("control characters")
        << tt::be32(2) + tt::str("9.0-1\x1b]0;owned\x07") + tt::str("\x1b[2J 1.6.") + tt::str("d")
               + tt::str("m") + QByteArray(tt::list({})).repeated(8)
        << inspectorText(2, "9.0-1?]0;owned?", "?[2J 1.6.");
    QTest::newRow("empty file") << QByteArray() << inspectorText(0, "", "");
}

// Compares all that Inspect writes to standard output, so that a stray line fails the test as much
// as a wrong field.
void TestMaintenance::inspect()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    const QString path = tmp->filePath("b.pck");
    QVERIFY(tt::writeFile(path, bytes));
    CUpdateData data;
    const QByteArray out = captureStdout([&] { data.Inspect(path); });
    QCOMPARE(QString::fromLatin1(out), expected);
}

// What is not a regular file is not opened: a named pipe would keep the
// inspector waiting for a writer.
void TestMaintenance::inspectOnlyFiles()
{
    CUpdateData data;
    const QString pipe = tmp->filePath("b.pck");
    QByteArray out;
    // The report comes out through the captured variable, since the helper returns the time. A
    // negative time counts as failure, and so does a second or more, which is what waiting for a
    // writer would look like.
    const qint64 ms =
        tt::msWithPipe(pipe, [&] { out = captureStdout([&] { data.Inspect(pipe); }); });
    QCOMPARE(QString::fromLatin1(out), inspectorText(0, "", ""));
    QVERIFY2(ms >= 0 && ms < 1000, qPrintable(QString("%1 ms").arg(ms)));
    // A folder can be opened on some systems though not read as a bundle; it gets the same empty
    // report as the pipe.
    out = captureStdout([&] { data.Inspect(tmp->path()); });
    QCOMPARE(QString::fromLatin1(out), inspectorText(0, "", ""));
}

// Covers what the summary leaves out and how it rewrites descriptions. The update on hold is
// missing, and the last date is that of the newest released update, 02.01.26, not 03.01.26. The
// newest comes first, the reverse of the order in the updates file.
void TestMaintenance::summary()
{
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(
        dir, {{"9.0-001", false, "01.01.26",
               "{table}{tr}{td align=\"right\"}{b}rivad:{/b}{/td}{td}faster{/td}{/tr}{/table}", 100},
              {"9.0-002", false, "02.01.26",
               QString::fromUtf8("Größe {TD ALIGN=\"Center\"}a{/TD}{Td Align=\"left\"}b{/td}{/TR}"),
               200},
              {"9.0-003", true, "03.01.26", "trial", 300}}));
    const QString out = tmp->filePath("summary.xml");
    CUpdateData data;
    // The directory is given with a slash at its end here and without one in summaryAllOnHold;
    // both have to work.
    QCOMPARE(data.outputSummary(dir + "/", out), QString());

    const QByteArray bytes = tt::readFile(out);
    // The start of the file is compared as raw bytes, since a parser would hide the blanks, the
    // line breaks and the missing XML declaration.
    QVERIFY2(bytes.startsWith("<summary>\n <version>v1.02</version>\n"
                              " <lastdate>02.01.26</lastdate>\n <update>\n  <id>9.0-002</id>\n"),
             bytes.constData());
    QVERIFY(!bytes.contains("<?xml"));
    // In the second description the opening cell tags vanish whatever their case or attributes,
    // each closing one leaves a blank and the closing row becomes {br}: "a{/TD}" and "b{/td}{/TR}"
    // turn into "a b {br}". The umlauts are looked for as UTF-8 bytes.
    QVERIFY(bytes.contains("Größe a b {br}"));

    // Read back through the XML parser as well, to show that the file is well formed and that the
    // fields sit in the right update. Other markup is kept: {b} survives in the first update while
    // its table, row and cell tags are gone.
    QDomDocument doc;
    QCOMPARE(qtx::readXMLFile(out, doc), 0);
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), "summary");
    const QDomNodeList updates = root.elementsByTagName("update");
    QCOMPARE(updates.count(), 2);
    bool ok = true;
    QCOMPARE(qtx::readXMLString(updates.at(0), "id", "", ok), "9.0-002");
    QCOMPARE(qtx::readXMLString(updates.at(0), "description", "", ok),
             QString::fromUtf8("Größe a b {br}"));
    QCOMPARE(qtx::readXMLInteger(updates.at(0), "fullsize", 0, ok), 200);
    QCOMPARE(qtx::readXMLString(updates.at(1), "id", "", ok), "9.0-001");
    QCOMPARE(qtx::readXMLString(updates.at(1), "date", "", ok), "01.01.26");
    QCOMPARE(qtx::readXMLString(updates.at(1), "description", "", ok), "{b}rivad:{/b} faster {br}");
    QCOMPARE(qtx::readXMLInteger(updates.at(1), "fullsize", 0, ok), 100);
    QVERIFY(ok);
    // The exact list of children, in order. A size, checksum or message that slipped from the
    // updates file into the summary would show here.
    QStringList children;
    for (QDomElement e = updates.at(1).firstChildElement(); !e.isNull();
         e = e.nextSiblingElement())
        children << e.tagName();
    QCOMPARE(children, QStringList({"id", "date", "description", "fullsize"}));
    QVERIFY(!bytes.contains("9.0-003"));
}

// With no released update there is no date to give, so the lastdate element is left out altogether
// instead of being written empty. That is a success, and the file at the target is replaced.
void TestMaintenance::summaryAllOnHold()
{
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {{"9.0-001", true, "01.01.26", "x", 1}}));
    const QString out = tmp->filePath("summary.xml");
    QVERIFY(tt::writeFile(out, "old content that is replaced"));
    CUpdateData data;
    QCOMPARE(data.outputSummary(dir, out), QString());
    QCOMPARE(tt::readFile(out), QByteArray("<summary>\n <version>v1.02</version>\n</summary>\n"));
}

void TestMaintenance::summaryErrors()
{
    CUpdateData data;
    const QString missing = tmp->filePath("none");
    // The series is read before the output is opened, so that a wrong directory leaves no empty
    // summary behind.
    QCOMPARE(data.outputSummary(missing, tmp->filePath("s.xml")),
             "Cannot open file\n     " + missing + "/updates.xml"
                 + "\n     to read. For first update in series, use '-f' option.");
    QVERIFY(!QFile::exists(tmp->filePath("s.xml")));

    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {{"9.0-001", false, "01.01.26", "x", 1}}));
    // The folder of the output is not made for the caller: a path with missing folders is an error
    // that names the file.
    const QString out = tmp->filePath("no/such/dir/s.xml");
    QCOMPARE(data.outputSummary(dir, out), "Cannot open file " + out + " for writing");
}

void TestMaintenance::removeLast_data()
{
    // Of the four combinations only a released update without force is refused, because clients
    // may already have it. An empty error column means that the removal succeeds.
    QTest::addColumn<bool>("onhold");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("error");
    QTest::newRow("released, no force") << false << false << "update released";
    QTest::newRow("released, force") << false << true << "";
    QTest::newRow("on hold") << true << false << "";
    QTest::newRow("on hold, force") << true << true << "";
}

void TestMaintenance::removeLast()
{
    QFETCH(bool, onhold);
    QFETCH(bool, force);
    QFETCH(QString, error);
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {{"9.0-001", false, "d1", "x", 1}, {"9.0-002", onhold, "d2", "y", 2}}));
    // Kept as bytes, so that the refused removal is shown to leave the file untouched and not
    // merely written again with the same updates.
    const QByteArray before = tt::readFile(dir + "/updates.xml");
    CUpdateData data;
    QCOMPARE(data.removeLastUpdate(dir, force, false), error);

    // A second object reads the result from the disk; the items held in data would say nothing
    // about what was saved.
    CUpdateData check;
    QCOMPARE(check.readUpdates(dir + "/updates.xml", false), QString());
    QVERIFY(QFile::exists(dir + "/9.0-001.pck"));
    if (error.isEmpty()) {
        QCOMPARE(check.n_updates(), 1);
        QCOMPARE(check.items[0]->id, "9.0-001");
        QVERIFY(!QFile::exists(dir + "/9.0-002.pck"));
        QCOMPARE(data.lastRemovedId, "9.0-002");
    } else {
        QCOMPARE(tt::readFile(dir + "/updates.xml"), before);
        QVERIFY(QFile::exists(dir + "/9.0-002.pck"));
    }
}

void TestMaintenance::removeLastEmptyOrMissing()
{
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {}));
    CUpdateData data;
    // Given a stale value first, to show that each call clears it. An empty series is no error, so
    // a caller learns from the empty ID alone that nothing was removed; after a failure too, no
    // earlier ID may remain to be reported as removed.
    data.lastRemovedId = "9.0-005";
    QCOMPARE(data.removeLastUpdate(dir, true, false), QString());
    QCOMPARE(data.lastRemovedId, QString());

    data.lastRemovedId = "9.0-005";
    QVERIFY(data.removeLastUpdate(tmp->filePath("none"), true, false).startsWith("Cannot open file"));
    QCOMPARE(data.lastRemovedId, QString());
}

// An updates file that cannot be written stops the change with the series
// as it was: no bundle gone that it lists, none replaced while it names the
// old one's sum. Root writes any file, so root runs this as nobody.
void TestMaintenance::failedChangeOnReadOnlyFile()
{
    // The second run enters this same function as nobody and goes past this block. It answers with
    // an empty text when it passed, with "skip:" in front when it could not be run, and otherwise
    // with its failure.
    if (::geteuid() == 0) {
        const QString failure = runTestFunctionAsNobody("failedChangeOnReadOnlyFile");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    for (const QString operation : {"remove last", "make again"}) {
        const QString dir = tmp->filePath(operation + "/series");
        const QString work = tmp->filePath(operation);
        QVERIFY(authorSeries(dir, work));
        // Only the file loses its write permission; the folder stays writable. A rename over the
        // file asks for the folder's permission alone and would go through, so the refusal has to
        // come from looking at the file itself.
        QVERIFY(QFile::setPermissions(dir + "/updates.xml", QFile::ReadOwner | QFile::ReadOther));
        const QMap<QString, QByteArray> before = seriesFiles(dir);
        // The same message is expected of both operations, and it has to come before any bundle is
        // touched: the comparison with the earlier snapshot covers the bundles and hidden files
        // too.
        QCOMPARE(changeSeries(operation, dir, work), QString("Cannot open file to write"));
        QCOMPARE(servedWhole(dir), QString());
        QVERIFY(seriesFiles(dir) == before);
    }
}

void TestMaintenance::failedChangeOnFullDisk_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("remove last") << "remove last";
    QTest::newRow("make again") << "make again";
}

// The same on a disk that fills up: the updates file is written aside and
// renamed, so that it needs room of its own, more than one bundle frees.
void TestMaintenance::failedChangeOnFullDisk()
{
    QFETCH(QString, operation);
    const QString work = tmp->filePath("work");
    // The bundle made again, made once elsewhere: its room is left free.
    QVERIFY(authorSeries(tmp->filePath("elsewhere"), work));
    QCOMPARE(changeSeries("make again", tmp->filePath("elsewhere"), work), QString());
    // The size of the remade bundle cannot be worked out beforehand, so it is measured on the
    // ordinary disk, before the small one is filled to match it.
    const qint64 remade = QFileInfo(tmp->filePath("elsewhere/9.0-006.pck")).size();
    QVERIFY(tt::writeFile(work + "/src/f6", "file 6", 0x6644));

    SmallFs fs;
    // The small file system may be unavailable on this machine, which skips the test, while any
    // other failure to set it up fails it. The six characters cut off are "skip: ".
    if (!fs.start(tmp->filePath("fs"), 512 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    const QString dir = fs.path() + "/series";
    QVERIFY(authorSeries(dir, work));
    // The conditions that the test stands on: an updates file of more than two pages and bundles
    // of one page each. Were the descriptions shortened, the updates file might fit after all, and
    // the failure below would not happen.
    QVERIFY(QFileInfo(dir + "/updates.xml").size() > 2 * 4096);
    QVERIFY(QFileInfo(dir + "/9.0-006.pck").size() <= 4096 && remade <= 4096);
    const qint64 page = 4096;
    // The size of the bundle is rounded up to whole pages: 700 bytes would give (700 + 4095) /
    // 4096 * 4096 = 4096. Making again thus has room for the new bundle and nothing more. Removing
    // starts with no room at all, and the one page of its bundle would not hold the two pages of
    // the shorter list.
    QVERIFY2(fs.leaveFree(operation == "make again" ? (remade + page - 1) / page * page : 0),
             qPrintable(fs.error));
    const QMap<QString, QByteArray> before = seriesFiles(dir);
    // The bundle fits; the updates file does not.
    QCOMPARE(changeSeries(operation, dir, work),
             "Cannot write file '" + dir + "/updates.xml': No space left on device");
    QCOMPARE(servedWhole(dir), QString());
    QVERIFY(seriesFiles(dir) == before);
}

// Two makers at once would each write the updates file from what they read
// before the other wrote it. A maker that finds the series being changed
// changes nothing and names the other.
void TestMaintenance::changesOneAtATime()
{
    const QString dir = tmp->filePath("series");
    const QString work = tmp->filePath("work");
    QVERIFY(authorSeries(dir, work));
    // Put on hold, so that the release further down has an update to release.
    QVERIFY(tt::writeFile(work + "/7.dsc",
                          "!UPDATE_ID: 9.0-007\n!ON_HOLD: yes\n!UPDATE_DATE: d\n"
                          "!UPDATE_DESCRIPTION\nx\n!UPDATE_COPY\ntesk-9/f7 < "
                              + work.toLatin1() + "/src/f1\n"));
    const QMap<QString, QByteArray> before = seriesFiles(dir);
    // The other maker is a lock taken in this very process, so the number named is our own.
    const QString busy = "The series in '" + dir + "' is being changed by another maker (process "
                         + QString::number(::getpid())
                         + "); nothing was changed. Try again once it has finished.";
    {
        // Held until the end of this block, which is what frees the series for the calls after it.
        // All three ways of changing a series have to meet the lock, and none may leave a trace.
        CSeriesLock other(dir);
        QCOMPARE(other.take(), QString());
        CUpdateData data;
        QCOMPARE(data.makeUpdateBundle(dir, work + "/7.dsc", false, false), busy);
        QCOMPARE(data.removeLastUpdate(dir, true, false), busy);
        QVERIFY(data.lastRemovedId.isEmpty());
        QCOMPARE(data.release(dir, false), busy);
        QVERIFY(seriesFiles(dir) == before);
    }
    // Once the other has finished, the series is free again.
    CUpdateData data;
    // The order matters: 9.0-007 is made on hold, then released, then removed, which by then needs
    // force. The series ends with its six updates again.
    QCOMPARE(data.makeUpdateBundle(dir, work + "/7.dsc", false, false), QString());
    QCOMPARE(data.release(dir, false), QString());
    QCOMPARE(data.removeLastUpdate(dir, true, false), QString());
    QCOMPARE(data.lastRemovedId, "9.0-007");
    QCOMPARE(servedWhole(dir), QString());
}

void TestMaintenance::killedMakeLeavesNothing_data()
{
    // Whether the killed maker makes the listed update 6 again or a new update 7, and which
    // operation then has to clean up after it. Each kind of change gets its turn.
    QTest::addColumn<bool>("again");
    QTest::addColumn<QString>("next");
    QTest::newRow("make, then make") << false << "make";
    QTest::newRow("make again, then remove last") << true << "remove last";
    QTest::newRow("make, then release") << false << "release";
}

// A make killed mid-bundle leaves its new file, hidden, in the series
// directory, which a web server would publish. The next change of the
// series removes it, and only what has the maker's own names: the other
// hidden files stay. The test runs this function again as the maker that is
// killed, which finds its directory in TST_KILLED_MAKE.
void TestMaintenance::killedMakeLeavesNothing()
{
    QFETCH(bool, again);
    QFETCH(QString, next);
    const QString id = again ? "9.0-006" : "9.0-007";
    // Set only in the copy that is to be killed. That copy runs the same data row, so it has the
    // same ID and flag as the test that waits for it. If it got to the end it would simply pass,
    // and the parent would report that it was not caught.
    const QString childWork = qEnvironmentVariable("TST_KILLED_MAKE");
    if (!childWork.isEmpty()) {
        CUpdateData data;
        QCOMPARE(data.makeUpdateBundle(childWork + "/series", childWork + "/big.dsc", again, false),
                 QString());
        return;
    }

    const QString work = tmp->filePath("work");
    // Inside the work folder, because the copy is told that folder alone and looks for "series"
    // and "big.dsc" in it.
    const QString dir = tmp->filePath("work/series");
    QVERIFY(authorSeries(dir, work));
    // 32 MiB, so that writing the bundle takes long enough for the loop below to see it half done.
    QVERIFY(tt::writeFile(work + "/big", tt::noise(32 << 20, 46)));
    QVERIFY(tt::writeFile(work + "/big.dsc", "!UPDATE_ID: " + id.toLatin1()
                                                 + "\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nbig\n"
                                                   "!UPDATE_COPY\ntesk-9/big < "
                                                 + work.toLatin1() + "/big\n"));
    // Hidden files of others, one of them named as the maker names its own.
    const QMap<QString, QByteArray> others{{".htaccess", "Options -Indexes\n"},
                                           {".index.html.a1B2c3", "an editor's"},
                                           {".9.0-006.pck.old", "kept by hand"}};
    for (auto o = others.begin(); o != others.end(); ++o)
        QVERIFY(tt::writeFile(dir + "/" + o.key(), o.value()));
    // A file that a maker killed while it wrote the updates file leaves.
    QVERIFY(tt::writeFile(dir + "/.updates.xml.unsaved-k3Jx9Q", "<updates"));
    // Matches ".9.0-007.pck.unsaved-" and six word characters, with ".new" allowed before
    // ".unsaved". The ID is escaped, as its dots would otherwise match any character. The others'
    // ".9.0-006.pck.old" does not fit.
    const QString pattern = "^\\." + QRegularExpression::escape(id + ".pck") + "(\\.new)?\\.unsaved-\\w{6}$";
    // Lists the directory anew at every call, since the maker and the later change alter it in
    // between.
    auto leftovers = [&] {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden).filter(QRegularExpression(pattern));
    };

    QProcess maker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TST_KILLED_MAKE", work);
    // The killed copy cannot remove its own temporary folder: it makes it here.
    env.insert("TMPDIR", tmp->path());
    maker.setProcessEnvironment(env);
    maker.setProcessChannelMode(QProcess::MergedChannels);
    // Qt Test takes "function:row" as an argument and runs that one row, so the copy does nothing
    // besides this make.
    maker.start(QCoreApplication::applicationFilePath(),
                {QString("killedMakeLeavesNothing:") + QTest::currentDataTag()});
    QVERIFY(maker.waitForStarted());
    // Killed once its bundle is well begun.
    QElapsedTimer waited;
    waited.start();
    bool begun = false;
    // Ends when the new file has passed 1 MiB of the 32 to come, when the maker has ended by
    // itself, or after a minute. Only the first sets begun; the other two fail the test below with
    // the maker's output.
    while (!begun && maker.state() == QProcess::Running && waited.elapsed() < 60000) {
        const QStringList made = leftovers();
        begun = !made.isEmpty() && QFileInfo(dir + "/" + made.first()).size() > (1 << 20);
        if (!begun)
            QThread::msleep(2);
    }
    // On Unix this is SIGKILL, which a process cannot catch, so no destructor or handler of the
    // maker gets to remove the file.
    maker.kill();
    QVERIFY(maker.waitForFinished());
    QVERIFY2(begun, qPrintable("the maker was not caught in the middle of its bundle: "
                               + QString::fromLocal8Bit(maker.readAll())));
    // Shows that there is something to clean up; otherwise the check after the next change would
    // pass without proving anything. Until then clients still find the series whole, as the
    // updates file does not name the leftover.
    QCOMPARE(leftovers().size(), 1);
    QCOMPARE(servedWhole(dir), QString());

    CUpdateData data;
    // The first row makes the same update 7 again and this time finishes it. It passes no force,
    // since the killed maker never got as far as listing it.
    if (next == "make")
        QCOMPARE(data.makeUpdateBundle(dir, work + "/big.dsc", false, false), QString());
    else if (next == "remove last")
        QCOMPARE(data.removeLastUpdate(dir, true, false), QString());
    else
        QCOMPARE(data.release(dir, false), QString());
    // The leftover bundle and the unfinished updates file must both be gone, whichever change came
    // next, with the files of others still as they were written.
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(dir + "/.updates.xml.unsaved-k3Jx9Q"));
    for (auto o = others.begin(); o != others.end(); ++o)
        QCOMPARE(tt::readFile(dir + "/" + o.key()), o.value());
    QCOMPARE(servedWhole(dir), QString());
}

void TestMaintenance::authorsHiddenFilesStay_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("make again") << "make";
    QTest::newRow("remove last") << "remove last";
}

// An author keeps copies and server settings of his own in the series
// directory, some named as a maker's new files were once named (a dot, the
// name, a dot and six letters). The next change of the series removes only
// what has the maker's present form and a name the maker writes.
void TestMaintenance::authorsHiddenFilesStay()
{
    QFETCH(QString, operation);
    const QString work = tmp->filePath("work");
    const QString dir = tmp->filePath("work/series");
    QVERIFY(authorSeries(dir, work));
    // Each of these misses one part of the form. The first three lack "unsaved-" before their last
    // letters, even the one with ".new" in it; ".htaccess" has none of it; in the last, nothing
    // stands where the ID belongs.
    const QStringList authors{
        ".updates.xml.backup",
        ".9.0-002.pck.before",
        ".9.0-006.pck.new.Ab12Cd",
        ".htaccess",
        // Shaped as the maker's own, but named for no update there could be.
        ".notes.txt.unsaved-a1B2c3",
        ".release notes.pck.unsaved-a1B2c3",
        "..pck.unsaved-a1B2c3",
    };
    for (const QString &name : authors)
        QVERIFY(tt::writeFile(dir + "/" + name, "the author's " + name.toUtf8()));
    // One of each form that goes: the updates file, a new bundle and a bundle made again. 9.0-007
    // is not in the series, which ends at 9.0-006, so a leftover is known by its form and not by
    // looking its ID up in the list.
    const QStringList makers{".updates.xml.unsaved-k3Jx9Q", ".9.0-007.pck.unsaved-Zz09aB",
                             ".9.0-006.pck.new.unsaved-0aB9zZ"};
    for (const QString &name : makers)
        QVERIFY(tt::writeFile(dir + "/" + name, "left by a killed maker"));

    QCOMPARE(changeSeries(operation, dir, work), QString());
    for (const QString &name : authors)
        QCOMPARE(tt::readFile(dir + "/" + name), "the author's " + name.toUtf8());
    for (const QString &name : makers)
        QVERIFY2(!QFileInfo::exists(dir + "/" + name), qPrintable(name));
    QCOMPARE(servedWhole(dir), QString());
}

void TestMaintenance::authorsModesInGroupFolder_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("make again") << "make";
    QTest::newRow("remove last") << "remove last";
}

// The group's write that files of a shared restore folder get is no rule of
// an author's series, even in a folder that the author's group may write:
// the updates file keeps the mode it has, and a new bundle gets what the
// umask gives.
void TestMaintenance::authorsModesInGroupFolder()
{
    QFETCH(QString, operation);
    const QString work = tmp->filePath("work");
    const QString dir = tmp->filePath("work/series");
    QVERIFY(authorSeries(dir, work));
    // Group-writable with the set-group-ID bit, the look of a folder shared by a group.
    QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 02775), 0);
    // Set outright to 0644, so that the mode to be kept does not depend on the umask under which
    // the series was made.
    QVERIFY(QFile::setPermissions(dir + "/updates.xml", QFile::ReadOwner | QFile::WriteOwner
                                                             | QFile::ReadGroup | QFile::ReadOther));
    // Set only now, so that it governs the change and not the making of the series. A new file
    // asked for with 0666 then gets 0666 & ~022 = 0644, without the group's write.
    const UmaskGuard mask(022);
    QCOMPARE(changeSeries(operation, dir, work), QString());
    QCOMPARE(modeOf(dir + "/updates.xml"), 0644);
    // Only when made again is there a bundle 6 to look at; the other row has removed it.
    if (operation == "make")
        QCOMPARE(modeOf(dir + "/9.0-006.pck"), 0644);
    QCOMPARE(servedWhole(dir), QString());
}

void TestMaintenance::release()
{
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {{"9.0-001", false, "d1", "a", 1},
                              {"9.0-002", true, "d2", "b", 2},
                              {"9.0-003", false, "d3", "c", 3},
                              {"9.0-004", true, "d4", "d", 4}}));
    // The expected file is the present one, read back, with its holds cleared in memory. All other
    // fields thus have to come through the release unchanged.
    CUpdateData expected;
    QCOMPARE(expected.readUpdates(dir + "/updates.xml", false), QString());
    for (CUpdateItem *item : expected.items)
        item->onhold = false;

    CUpdateData data;
    // A failed QCOMPARE returns from the lambda only: the test is marked as failed but runs on to
    // the checks below. Updates 1 and 3 were released before, so they must not appear in the
    // output.
    const QByteArray out = captureStdout([&] { QCOMPARE(data.release(dir, true), QString()); });
    QCOMPARE(out, QByteArray(" ... update 9.0-002 released\n ... update 9.0-004 released\n"));
    QCOMPARE(QString::fromUtf8(tt::readFile(dir + "/updates.xml")), expected.getXML());

    QVERIFY(data.release(tmp->filePath("none"), false).startsWith("Cannot open file"));
}

void TestMaintenance::releaseNothingOnHold()
{
    const QString dir = tmp->filePath("series");
    QVERIFY(writeSeries(dir, {{"9.0-001", false, "d1", "a", 1}}));
    // Read before the file is squeezed together, to have the text that the release is expected to
    // write.
    CUpdateData canonical;
    QCOMPARE(canonical.readUpdates(dir + "/updates.xml", false), QString());
    // Written by hand, on one line: the release writes it back in its own form.
    QByteArray compact = tt::readFile(dir + "/updates.xml");
    // Only line breaks and blanks before tags are taken out, so the file holds the same updates in
    // another form, and a release that left it alone would fail the comparison.
    compact.replace("\n", "").replace(" <", "<");
    QVERIFY(tt::writeFile(dir + "/updates.xml", compact));

    CUpdateData data;
    // The file is written again although nothing was on hold, but no update is reported as
    // released.
    const QByteArray out = captureStdout([&] { QCOMPARE(data.release(dir, true), QString()); });
    QCOMPARE(out, QByteArray());
    QCOMPARE(QString::fromUtf8(tt::readFile(dir + "/updates.xml")), canonical.getXML());
}

void TestMaintenance::updateItemsOfEmptyDir()
{
    // Both lists start with an old entry: the scan replaces what its caller passes in and does not
    // append to it.
    QStringList targets{"old"}, sources{"old"};
    CUpdateData data;
    const QByteArray out =
        captureStdout([&] { data.getUpdateItems(tmp->path(), targets, sources, true); });
    QVERIFY(targets.isEmpty());
    QVERIFY(sources.isEmpty());
    QCOMPARE(out, QByteArray());
}

void TestMaintenance::updateItems()
{
    const QString root = tmp->filePath("src");
    // The permissions are Qt's hexadecimal form with a digit each for owner, user, group and
    // others. One execute bit anywhere makes a file "exe": "odd" with 0x6601 may be run by others
    // alone and still counts, while "private" with 0x6600 is "dat".
    QVERIFY(tt::writeFile(root + "/tesk-9/bin/run", "r", 0x7755));
    QVERIFY(tt::writeFile(root + "/tesk-9/share/a.dat", "a", 0x6644));
    QVERIFY(tt::writeFile(root + "/tesk-9/share/private", "p", 0x6600));
    QVERIFY(tt::writeFile(root + "/tesk-9/share/odd", "o", 0x6601));
    QVERIFY(tt::writeFile(root + "/tesk-9/.hidden", "h", 0x6664));
    QVERIFY(QFile::link("share/a.dat", root + "/tesk-9/alink"));
    QVERIFY(QFile::link("bin", root + "/tesk-9/dirlink"));
    // Leads from share back to tesk-9, the folder above it. Links to folders are followed, as
    // dirlink/run shows, so a scan that did not notice the circle would go on into ever longer
    // paths. Nothing below "loop" is in the expected list.
    QVERIFY(QFile::link("..", root + "/tesk-9/share/loop"));

    QStringList targets{"old"}, sources{"old"};
    CUpdateData data;
    const QByteArray out = captureStdout([&] { data.getUpdateItems(root, targets, sources, true); });
    // Sorted by path, hidden files included and links listed under their own names. Sources and
    // targets belong together by position, so the two lists must stay equally long.
    QCOMPARE(sources, QStringList({"tesk-9/.hidden", "tesk-9/alink", "tesk-9/bin/run",
                                   "tesk-9/dirlink/run", "tesk-9/share/a.dat", "tesk-9/share/odd",
                                   "tesk-9/share/private"}));
    QCOMPARE(targets, QStringList({"*:dat", "*:dat", "*:exe", "*:exe", "*:dat", "*:exe", "*:dat"}));
    QVERIFY2(out.startsWith(" ... added:    'tesk-9/.hidden:dat'\n"
                            " ... added:    'tesk-9/alink:dat'\n"
                            " ... added:    'tesk-9/bin/run:exe'\n"),
             out.constData());
    QCOMPARE(out.count('\n'), 7);
}

void TestMaintenance::diff_data()
{
    // Trees as "path perms contents" lines (perms in hexadecimal).
    QTest::addColumn<QStringList>("reference");
    QTest::addColumn<QStringList>("source");
    QTest::addColumn<QStringList>("copyTargets");
    QTest::addColumn<QStringList>("copySources");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("permissions");

    // 6664 and 7775 are the two modes that count as settled, for plain and for executable files.
    // Only with one of them in the reference does an unchanged file need no entry.
    const QStringList normalised = {"t/a.dat 6664 aaa", "t/bin/run 7775 run", "t/e 6664 "};
    QTest::newRow("identical, normalised") << normalised << normalised << QStringList()
                                           << QStringList() << QStringList() << QStringList();
    // Both sides agree, yet 6644 in the reference is not the 6664 that an update gives a plain
    // file, so an entry is still due.
    QTest::newRow("identical 6644: the reference is taken as it is")
        << QStringList{"t/a 6644 x"} << QStringList{"t/a 6644 x"} << QStringList()
        << QStringList() << QStringList() << QStringList{"t/a:dat"};
    // The source's execute bit for the owner alone is enough to ask for "exe".
    QTest::newRow("execute bit added")
        << QStringList{"t/a 6664 x"} << QStringList{"t/a 7764 x"} << QStringList()
        << QStringList() << QStringList() << QStringList{"t/a:exe"};
    QTest::newRow("execute bits dropped")
        << QStringList{"t/a 7775 x"} << QStringList{"t/a 6644 x"} << QStringList()
        << QStringList() << QStringList() << QStringList{"t/a:dat"};
    // Equal sizes do not settle it; the contents have to be read to find the last byte changed.
    QTest::newRow("same length, other bytes")
        << QStringList{"t/a 6664 abc"} << QStringList{"t/a 6664 abd"} << QStringList{"*:dat"}
        << QStringList{"t/a"} << QStringList() << QStringList();
    // A file that is copied anyway takes its kind along in the copy target, so no separate
    // permissions entry is made for it.
    QTest::newRow("longer, new permissions too")
        << QStringList{"t/a 6664 abc"} << QStringList{"t/a 7755 abcd"} << QStringList{"*:exe"}
        << QStringList{"t/a"} << QStringList() << QStringList();
    QTest::newRow("new and removed")
        << QStringList{"t/old/x 6664 x", "t/k 6664 k"}
        << QStringList{"t/k 6664 k", "t/new/n 7755 n"} << QStringList{"*:exe"}
        << QStringList{"t/new/n"} << QStringList{"t/old/x"} << QStringList();
    // The folder goes whole, or the file could not be written in its place.
    QTest::newRow("directory in the reference where the source has a file")
        << QStringList{"t/d/x 6664 x"} << QStringList{"t/d 6664 d"} << QStringList{"*:dat"}
        << QStringList{"t/d"} << QStringList{"t/d"} << QStringList();
}

void TestMaintenance::diff()
{
    QFETCH(QStringList, reference);
    QFETCH(QStringList, source);
    QFETCH(QStringList, copyTargets);
    QFETCH(QStringList, copySources);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, permissions);
    // Each line is split at blanks, so contents cannot hold any. "t/e 6664 " has an empty third
    // part and makes an empty file. The root is made first, for trees without lines.
    auto makeTree = [](const QString &root, const QStringList &lines) {
        QDir().mkpath(root);
        for (const QString &line : lines) {
            const QStringList f = line.split(' ');
            if (!tt::writeFile(root + "/" + f[0], f.value(2).toLatin1(), f[1].toInt(nullptr, 16)))
                return false;
        }
        return true;
    };
    QVERIFY(makeTree(tmp->filePath("ref"), reference));
    QVERIFY(makeTree(tmp->filePath("src"), source));

    // The first three lists are replaced and lose their "junk", while permissions are added to
    // what the caller has: "kept" must still stand in front.
    QStringList targets{"junk"}, sources{"junk"}, remove{"junk"}, perms{"kept"};
    CUpdateData data;
    data.getDiff(tmp->filePath("ref"), tmp->filePath("src"), targets, sources, remove, perms,
                 false);
    QCOMPARE(targets, copyTargets);
    QCOMPARE(sources, copySources);
    QCOMPARE(remove, removed);
    QCOMPARE(perms, QStringList("kept") + permissions);
}

void TestMaintenance::diffLines()
{
    const QString ref = tmp->filePath("ref");
    const QString src = tmp->filePath("src");
    // File a has the same length but other bytes, b the same bytes but other permissions, n is new
    // and "gone" is missing in the source: one case for each line that getDiff prints.
    QVERIFY(tt::writeFile(ref + "/a", "abc", 0x6664));
    QVERIFY(tt::writeFile(ref + "/b", "b", 0x6664));
    QVERIFY(tt::writeFile(ref + "/gone", "g", 0x6664));
    QVERIFY(tt::writeFile(src + "/a", "abd", 0x6664));
    QVERIFY(tt::writeFile(src + "/b", "b", 0x7775));
    QVERIFY(tt::writeFile(src + "/n", "n", 0x7775));
    // The link's target does not exist, so there is nothing to read; it is reported and the scan
    // goes on.
    QVERIFY(QFile::link("nowhere", src + "/broken"));
    // Named pipes are not read (opening one waits for a writer).
    QCOMPARE(mkfifo(QFile::encodeName(src + "/pipe").constData(), 0664), 0);
    // Here the pipe is on the reference's side and the source has a plain file of that name. The
    // two cannot be compared, and the message names the reference's path.
    QCOMPARE(mkfifo(QFile::encodeName(ref + "/rpipe").constData(), 0664), 0);
    QVERIFY(tt::writeFile(src + "/rpipe", "r", 0x6664));

    QStringList targets, sources, remove, perms;
    CUpdateData data;
    const QByteArray out = captureStdout(
        [&] { data.getDiff(ref, src, targets, sources, remove, perms, true); });
    // The source's files come first in order of name, each with its own finding, and the removals
    // follow at the end.
    QCOMPARE(QString::fromLatin1(out),
             " ... differ: 'a:dat'\n ... permissions: 'b:exe'\n !!! can't open '" + src
                 + "/broken'\n ... new:    'n:exe'\n !!! can't open '" + src
                 + "/pipe'\n !!! can't open '" + ref + "/rpipe'\n ... remove:   'gone'\n");
    // What could not be read is in none of the lists. Even "rpipe", a plain file in the source, is
    // neither copied nor removed.
    QCOMPARE(sources, QStringList({"a", "n"}));
    QCOMPARE(remove, QStringList("gone"));
    QCOMPARE(perms, QStringList("b:exe"));
}

void TestMaintenance::applyAll()
{
    const QString src = tmp->filePath("src");
    const QString series = tmp->filePath("series");
    QVERIFY(tt::writeFile(src + "/one", "first", 0x6644));
    QVERIFY(tt::writeFile(src + "/two", "second", 0x6644));
    QVERIFY(tt::writeFile(src + "/three", "third", 0x7755));
    CUpdateData data;
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    tt::BundleLists s1, s2, s3;
    // The three bundles build on each other, so their order shows in the result: a.txt is written
    // by the first and overwritten by the second, which also removes the "old" that the first
    // brought. Applied in another order, the client would end up with "first" or with a leftover
    // file.
    s1.copyDst = {"tesk-9/a.txt", "tesk-9/old"};
    s1.copySrc = {src + "/one", src + "/one"};
    s2.copyDst = {"tesk-9/a.txt"};
    s2.copySrc = {src + "/two"};
    s2.remove = {"tesk-9/old"};
    s3.copyDst = {"tesk-9/bin/t:exe"};
    s3.copySrc = {src + "/three"};
    QCOMPARE(tt::makeBundle(data, series, "9.0-001", s1), QString());
    QCOMPARE(tt::makeBundle(data, series, "9.0-002", s2), QString());
    QCOMPARE(tt::makeBundle(data, series, "9.0-003", s3), QString());

    const QString client = tmp->filePath("client");
    QVERIFY(QDir().mkpath(client));
    CUpdateData apply;
    QCOMPARE(apply.applyAllUpdates(series, client + "/", nullptr, QString(), false, false),
             QString());
    QCOMPARE(apply.n_updates(), 3);
    auto md5 = [](const QByteArray &b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
    };
    // The modes come from the target's kind and not from the source: 0644 became 6664, and 0755
    // with ":exe" became 7775. The sums show that a.txt has the second update's contents, and
    // "old" is absent.
    QCOMPARE(tt::fileLines(client), QStringList({"tesk-9/a.txt f 6664 " + md5("second"),
                                             "tesk-9/bin/t f 7775 " + md5("third")}));
}

void TestMaintenance::applyAllStopsAtFirstError()
{
    const QString src = tmp->filePath("src");
    const QString series = tmp->filePath("series");
    QVERIFY(tt::writeFile(src + "/f", "f", 0x6644));
    CUpdateData data;
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    for (const char *id : {"9.0-001", "9.0-002", "9.0-003"}) {
        tt::BundleLists s;
        s.copyDst = {QString("tesk-9/") + id};
        s.copySrc = {src + "/f"};
        QCOMPARE(tt::makeBundle(data, series, id, s), QString());
    }
    // The list of the second update is given a sum of the right length that its bundle does not
    // have, and is written back, as if the bundle had been damaged on the way.
    data.items[1]->checksum = QString(32, 'A');
    QCOMPARE(data.writeUpdates(series + "/updates.xml"), QString());

    const QString client = tmp->filePath("client");
    QVERIFY(QDir().mkpath(client));
    CUpdateData apply;
    QCOMPARE(apply.applyAllUpdates(series, client, nullptr, QString(), false, false),
             "MD5 sum mismatch for update package '" + series + "/9.0-002.pck'");
    // The first update was applied before the error and stays in place: a failed run is not rolled
    // back. The second is refused before any of its files is written, and the third is not tried.
    QVERIFY(QFile::exists(client + "/tesk-9/9.0-001"));
    QVERIFY(!QFile::exists(client + "/tesk-9/9.0-002"));
    QVERIFY(!QFile::exists(client + "/tesk-9/9.0-003"));

    QVERIFY(apply.applyAllUpdates(tmp->filePath("none"), client, nullptr, QString(), false, false)
                .startsWith("Cannot open file\n"));
}

void TestMaintenance::processSlots()
{
    // The slots are called directly, with no process running. procDone says only that the process
    // has ended, so that waiting for it can stop: a crash with code 3 sets it too. It tells
    // nothing of success.
    CUpdateData data;
    QVERIFY(!data.procDone);
    data.process_finished(3, QProcess::CrashExit);
    QVERIFY(data.procDone);
    // The message is given without a line break, and the slot adds one.
    const QByteArray out = captureStdout([&] { data.printProcMessage("child says hi"); });
    QCOMPARE(out, QByteArray("child says hi\n"));
}

// Makes a QCoreApplication and needs no display; the tests that start this program again ask it
// for the program's path. The moc file is included below because a class with Q_OBJECT is defined
// in this source and not in a header.
QTEST_GUILESS_MAIN(TestMaintenance)
#include "tst_maintenance.moc"
