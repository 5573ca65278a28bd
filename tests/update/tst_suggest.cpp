// Suggested description files for the next update of a series.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "descread.h"
#include "envskip.h"
#include "testchild.h"
#include "treeutil.h"
#include "update_author.h"
#include "update_data.h"

#include <unistd.h>

namespace {

// Starts clear, so that only the suggested file can put the update on hold.
const bool holdBefore = false;

// Appends an item to series.items and does not delete it here. The id is the part the tests look
// at; date and description are filler, so that the item is not blank when writeUpdates puts it
// into a series file.
void addItem(CUpdateData &series, const QString &id)
{
    auto *item = new CUpdateItem;
    item->id = id;
    item->date = "d";
    item->description = "x";
    series.items << item;
}

// A tree from lines "f path contents [hex mode]" and "l path target"; "@out"
// in a target stands for the folder outside every tree.
void buildTree(const QString &root, const QStringList &lines, const QString &outside)
{
    // Words are split at single blanks, so a path, a contents word or a link target in these lines
    // cannot hold a blank itself. "f tesk-9/doc/x old" writes the three bytes "old" to
    // tesk-9/doc/x.
    for (const QString &line : lines) {
        const QStringList w = line.split(' ');
        const QString path = root + "/" + w[1];
        if (w[0] == "f") {
            // The mode uses Qt's permission digits in hex: owner, user, group, other. Without a
            // fourth word it is 0x6644, rw-r--r--; toInt needs base 16 to read "6644" that way.
            QVERIFY(tt::writeFile(path, w[2].toLatin1(), w.value(3, "6644").toInt(nullptr, 16)));
        } else {
            // QFile::link does not make missing folders, so the link's own folder has to be there
            // first.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // A relative target is stored as given and resolves from the folder of the link: "l
            // tesk-9/share/alias real" leads to tesk-9/share/real, not to root/real.
            QVERIFY(QFile::link(QString(w[2]).replace("@out", outside), path));
        }
    }
}

// The description file of an update that makes the tree of lines.
QByteArray treeDescription(const QString &root, const QStringList &lines, const QString &outside)
{
    // Copies and links are gathered apart because a keyword governs the lines that follow it;
    // lines of both kinds may be mixed in the input and still end up below the right keyword.
    QByteArray copy = "!UPDATE_COPY\n", links = "!UPDATE_LINKS\n";
    for (const QString &line : lines) {
        const QStringList w = line.split(' ');
        if (w[0] == "f")
            copy += w[1].toLatin1() + " < " + (root + "/" + w[1]).toLatin1() + "\n";
        else
            links += w[1].toLatin1() + " < " + QString(w[2]).replace("@out", outside).toLatin1()
                     + "\n";
    }
    // The id is fixed as the first of a series, so a suggestion made from that series afterwards
    // is numbered 9.0-002.
    return "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: 01.01.26\n!UPDATE_DESCRIPTION\nfirst\n" + copy
           + links;
}

// What a tree holds as a program reads it, links followed: "path md5" of
// every file, also of one reached a second time through a link.
QStringList contentView(const QString &root, const QString &rel = QString())
{
    // Walks the tree depth first and carries the path relative to root in rel. Folders give no
    // line of their own, so an empty folder does not show, and neither modes nor links are told
    // apart from what they lead to.
    QStringList lines;
    const QString dir = rel.isEmpty() ? root : root + "/" + rel;
    // Hidden and System bring in dot files and special entries, which a plain listing would leave
    // out and so hide a difference.
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = rel.isEmpty() ? name : rel + "/" + name;
        // isDir follows links, so a link to a folder is entered: with alias leading to real, both
        // alias/a.txt and real/a.txt are listed with the same checksum. A link to a folder above
        // itself would be entered again and again, so the trees compared must not hold one.
        if (QFileInfo(root + "/" + path).isDir())
            lines << contentView(root, path);
        else
            lines << path + " "
                         + QCryptographicHash::hash(tt::readFile(root + "/" + path),
                                                    QCryptographicHash::Md5)
                               .toHex();
    }
    // entryList's order is by name within one folder; sorting the full lines makes two views
    // comparable as plain lists.
    lines.sort();
    return lines;
}

} // namespace

class TestSuggest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void suggestedId_data();
    void suggestedId();
    void allFilesWithoutReference();
    void descriptionText_data();
    void descriptionText();
    void fileCannotBeWritten();
    void againstReferenceTree();
    void seriesMustExist();
    void rebuildsSeriesAndRoundTrips();
    void namesWithColons();
    void namesADescriptionCarries_data();
    void namesADescriptionCarries();
    void linkedScratchLeftAlone();
    void unreadableFolderIsAnError();
    void linksAndKindsRoundTrip_data();
    void linksAndKindsRoundTrip();
    void nothingRemovedBelowASourceLink();

private:
    // Replacing the pointer in init deletes the previous folder with all its contents, so no file
    // passes from one test or data row to the next.
    QScopedPointer<QTemporaryDir> tmp;
    // The directory to return to in cleanup; while a test runs, the current directory is the
    // temporary folder.
    QString savedCwd;
    // Absolute path of the small tree that init writes, with one executable and one data file.
    // Tests may add to it, as it is made anew for every row.
    QString source;
};

// QTest calls this before every test function and every data row.
void TestSuggest::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    // Must be read before setCurrent below, or cleanup would return to the temporary folder.
    savedCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp->path()));
    source = tmp->filePath("src");
    // The two modes matter: 0x7755 has the execute bits and is expected back as the code "exe",
    // 0x6644 has none and is expected as "dat".
    QVERIFY(tt::writeFile(source + "/tesk-9/bin/tool", "tool", 0x7755));
    QVERIFY(tt::writeFile(source + "/tesk-9/share/t.dat", "data", 0x6644));
}

// Runs after a failed test too. Leaving the temporary folder here means that the next init does
// not delete the directory the process stands in.
void TestSuggest::cleanup()
{
    QDir::setCurrent(savedCwd);
}

// The expected id comes from the last one in the series. Trailing digits are counted up with their
// width kept, 9.0-009 to 9.0-010; an id without usable digits gets "_1" appended.
void TestSuggest::suggestedId_data()
{
    QTest::addColumn<QStringList>("series");
    QTest::addColumn<QString>("suggested");
    QTest::newRow("empty series") << QStringList() << "9.0-001";
    QTest::newRow("next") << QStringList({"9.0-040", "9.0-041"}) << "9.0-042";
    QTest::newRow("carry") << QStringList({"9.0-099"}) << "9.0-100";
    QTest::newRow("carry within the width") << QStringList({"9.0-009"}) << "9.0-010";
    QTest::newRow("no digits") << QStringList({"alpha"}) << "alpha_1";
    // The digits after the last "_" are the ones counted, so a suffix goes from _1 to _2 and does
    // not grow into _1_1.
    QTest::newRow("after a suffix") << QStringList({"9.0-041_1"}) << "9.0-041_2";
    // 99999999999 is beyond a 32-bit integer, whose largest value is 2147483647. Such an id is
    // treated like one without digits and gets a suffix, rather than a wrapped number.
    QTest::newRow("too large a number") << QStringList({"9.0-99999999999"})
                                        << "9.0-99999999999_1";
}

// The items are put straight into the object, so no series folder is read; make_suggestion works
// from the items already there.
void TestSuggest::suggestedId()
{
    QFETCH(QStringList, series);
    QFETCH(QString, suggested);
    CUpdateData data;
    for (const QString &id : series)
        addItem(data, id);
    // The return value is the error text, and empty means success. An empty second argument means
    // that there is no reference tree to compare with.
    QCOMPARE(data.make_suggestion(source, QString(), QString(), false), QString());
    QCOMPARE(data.get_suggested_update_id(), suggested);
    // lastRemovedId holds the suggested id as well once a suggestion is made, so it must agree
    // with the getter.
    QCOMPARE(data.lastRemovedId, suggested);
    QVERIFY(QFile::exists(tmp->filePath(suggested + ".dsc")));
    QCOMPARE(readDesc(suggested + ".dsc", holdBefore).id, suggested);
}

void TestSuggest::allFilesWithoutReference()
{
    CUpdateData data;
    // A relative source becomes an absolute source base.
    QCOMPARE(data.make_suggestion("src", QString(), QString(), false), QString());
    const Desc d = readDesc(tmp->filePath("9.0-001.dsc"), holdBefore);
    QCOMPARE(d.err, QString());
    // readDesc is given false for the hold, so true can only have come from the suggested file
    // itself.
    QVERIFY(d.onhold);
    QVERIFY(!d.blocking);
    QCOMPARE(d.sourceBase, source + "/");
    QCOMPARE(d.copyDst, QStringList({"tesk-9/bin/tool:exe", "tesk-9/share/t.dat:dat"}));
    QCOMPARE(d.copySrc, QStringList({source + "/tesk-9/bin/tool", source + "/tesk-9/share/t.dat"}));
    // Removals and permission changes come from comparing with a reference. Without one, every
    // file of the source is a copy and both lists stay empty.
    QVERIFY(d.remove.isEmpty());
    QVERIFY(d.permissions.isEmpty());
    QVERIFY(d.replaceDst.isEmpty() && d.linkNames.isEmpty() && d.backup.isEmpty()
            && d.commands.isEmpty());
    QCOMPARE(d.message, QString());

    // The suggestion is a complete description: the bundle maker takes it.
    CUpdateData series;
    // The series has to be set up before a bundle can be added to it; makeUpdateBundle then finds
    // the .dsc by its bare name in the current directory.
    QCOMPARE(series.initUpdateDir("v1.02", tmp->filePath("series"), false), QString());
    QCOMPARE(series.makeUpdateBundle(tmp->filePath("series"), "9.0-001.dsc", false, false),
             QString());
    QCOMPARE(series.n_updates(), 1);
    // The hold survives the way from the description file into the series entry, so a suggestion
    // bundled unedited is still on hold.
    QVERIFY(series.items[0]->onhold);
}

// An empty expected description is a marker: for those rows descriptionText looks for the example
// table instead.
void TestSuggest::descriptionText_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("description");
    // The bytes fc and df are Latin-1 for ü and ß. The literal is split before the "e" because a
    // hex escape takes every hex digit after it and would read \xdfe. The line break comes back as
    // one blank.
    QTest::newRow("given") << "desc.txt" << QByteArray("Faster {b}tool{/b}\nfor Gr\xfc\xdf" "e")
                           << QString::fromUtf8("Faster {b}tool{/b} for Grüße");
    // CR LF counts as one line end, so "one\r\ntwo\r\n" gives a single blank between the words and
    // none after the last.
    QTest::newRow("read as text") << "desc.txt" << QByteArray("one\r\ntwo\r\n")
                                  << "one two";
    QTest::newRow("empty file") << "desc.txt" << QByteArray() << "";
    // A missing file is no error; like an empty file or no file name, it leads to the example
    // table.
    QTest::newRow("missing file") << "none.txt" << QByteArray() << "";
    QTest::newRow("none given") << "" << QByteArray() << "";
}

void TestSuggest::descriptionText()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(QString, description);
    // Written for every row, also for those that name another file or none, so that a desc.txt
    // lying in the current directory is shown not to be picked up by itself.
    QVERIFY(tt::writeFile(tmp->filePath("desc.txt"), contents));
    CUpdateData data;
    QCOMPARE(data.make_suggestion(source, QString(), file, false), QString());
    const Desc d = readDesc("9.0-001.dsc", holdBefore);
    QCOMPARE(d.err, QString());
    if (!description.isEmpty()) {
        QCOMPARE(d.description, description);
    } else {
        // The example table: a suite program and, between two markers, an
        // outside one.
        QVERIFY2(d.description.startsWith("{table} {tr}{td align=\"right\"}{b}"),
                 qPrintable(d.description));
        QVERIFY(d.description.endsWith("{/table}"));
        QCOMPARE(d.description.count("{tr}"), 2);
        QCOMPARE(d.description.count("{!--"), 2);
    }
}

void TestSuggest::fileCannotBeWritten()
{
    // A folder with the file's name makes opening it for writing fail for any user, root included,
    // which taking away permissions would not.
    QVERIFY(QDir().mkpath(tmp->filePath("9.0-001.dsc")));
    CUpdateData data;
    QCOMPARE(data.make_suggestion(source, QString(), QString(), false),
             " *** cannot open file '9.0-001.dsc' for writing");
    // The id is worked out before the file is opened, so it can be asked for even after the
    // failure.
    QCOMPARE(data.get_suggested_update_id(), "9.0-001");
}

void TestSuggest::againstReferenceTree()
{
    const QString ref = tmp->filePath("ref");
    // One file for each outcome: bin/tool differs in contents and is copied, t.dat has equal
    // contents but another mode and gets a permission entry, gone.dat is missing from the source
    // and is removed.
    QVERIFY(tt::writeFile(ref + "/tesk-9/bin/tool", "old tool", 0x7775));
    QVERIFY(tt::writeFile(ref + "/tesk-9/share/t.dat", "data", 0x7775));
    QVERIFY(tt::writeFile(ref + "/tesk-9/share/gone.dat", "gone", 0x6664));
    const QString series = tmp->filePath("series");
    CUpdateData writer;
    // One item, 9.0-007, is enough to show that the series is read from the folder: the object
    // asked later starts empty, and 9.0-008 can only follow from this file.
    addItem(writer, "9.0-007");
    QVERIFY(QDir().mkpath(series));
    QCOMPARE(writer.writeUpdates(series + "/updates.xml"), QString());

    CUpdateData data;
    QCOMPARE(data.suggestDescFileTR(series, source, ref, QString(), false), QString());
    QCOMPARE(data.get_suggested_update_id(), "9.0-008");
    const Desc d = readDesc("9.0-008.dsc", holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(d.copyDst, QStringList("tesk-9/bin/tool:exe"));
    QCOMPARE(d.copySrc, QStringList(source + "/tesk-9/bin/tool"));
    QCOMPARE(d.remove, QStringList("tesk-9/share/gone.dat"));
    // The code describes the source's mode, 0x6644, not the reference's 0x7775, because the client
    // is to be brought to the source. The unchanged contents are not packed again.
    QCOMPARE(d.permissions, QStringList("tesk-9/share/t.dat:dat"));
}

// Both entry points must give the same error text for a folder without updates.xml, and neither
// may write a description file.
void TestSuggest::seriesMustExist()
{
    CUpdateData data;
    const QString missing = tmp->filePath("none");
    const QString expected = "Cannot open file\n     " + missing + "/updates.xml"
                             + "\n     to read. For first update in series, use '-f' option.";
    QCOMPARE(data.suggestDescFileTR(missing, source, QString(), QString(), false), expected);
    // Unlike suggestDescFileTR, this call rebuilds the reference from the series in a scratch
    // folder below work, so it also has to clear that folder away when it fails early.
    QCOMPARE(data.suggestDescFile(missing, source, tmp->filePath("work"), QString(), false),
             expected);
    QVERIFY(!QFile::exists("9.0-001.dsc"));
    // The scratch tree never outlives the call.
    QVERIFY(QDir(tmp->filePath("work")).exists());
    QVERIFY(!QFileInfo::exists(tmp->filePath("work/scratch")));
}

void TestSuggest::rebuildsSeriesAndRoundTrips()
{
    // The release as first shipped, made into update 9.0-001.
    const QString first = tmp->filePath("first");
    QVERIFY(tt::writeFile(first + "/tesk-9/bin/rivad", "rivad 1", 0x7755));
    QVERIFY(tt::writeFile(first + "/tesk-9/share/keep.dat", "keep", 0x6644));
    QVERIFY(tt::writeFile(first + "/tesk-9/share/old.dat", "old", 0x6644));
    const QString series = tmp->filePath("series");
    CUpdateData author;
    QCOMPARE(author.initUpdateDir("v1.02", series, false), QString());
    // A copy line with no target and a folder as its source takes in everything below that folder,
    // so the first update holds the whole release.
    QVERIFY(tt::writeFile(tmp->filePath("first.dsc"),
                          "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: 01.01.26\n!UPDATE_DESCRIPTION\n"
                          "first\n!UPDATE_COPY\n< " + first.toLatin1() + "/\n"));
    QCOMPARE(author.makeUpdateBundle(series, tmp->filePath("first.dsc"), false, false), QString());

    // The next state of the tree.
    const QString next = tmp->filePath("next");
    // The modes 0x7775 and 0x6664 are those that "exe" and "dat" give on the client. Other modes
    // here would make the last comparison fail, as fileLines includes the mode.
    QVERIFY(tt::writeFile(next + "/tesk-9/bin/rivad", "rivad 2", 0x7775));
    QVERIFY(tt::writeFile(next + "/tesk-9/share/keep.dat", "keep", 0x7775));
    QVERIFY(tt::writeFile(next + "/tesk-9/share/new.dat", "new", 0x6664));

    // A scratch directory left from an earlier run is emptied first.
    const QString work = tmp->filePath("work");
    // If this file were still there when the series is rebuilt, it would look like part of the old
    // release and be listed as removed. The check that old.dat is the sole removal catches that.
    QVERIFY(tt::writeFile(work + "/scratch/tesk-9/share/stray.dat", "stray", 0x6664));
    // Lies beside the scratch folder, to show that the rest of the work folder is left alone.
    QVERIFY(tt::writeFile(work + "/other", "other", 0x6664));
    QVERIFY(tt::writeFile(tmp->filePath("what.txt"), "The next one", 0x6664));

    CUpdateData data;
    QCOMPARE(data.suggestDescFile(series, next, work, "what.txt", false), QString());
    QVERIFY(!QFileInfo::exists(work + "/scratch"));
    QVERIFY(QFile::exists(work + "/other"));
    const Desc d = readDesc("9.0-002.dsc", holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(d.description, "The next one");
    QCOMPARE(d.copyDst, QStringList({"tesk-9/bin/rivad:exe", "tesk-9/share/new.dat:dat"}));
    QCOMPARE(d.remove, QStringList("tesk-9/share/old.dat"));
    // The contents of keep.dat stay "keep" while its mode went from 0x6644 to 0x7775, so it is
    // listed with the code "exe" in spite of its .dat name: the mode decides, not the extension.
    QCOMPARE(d.permissions, QStringList("tesk-9/share/keep.dat:exe"));

    // Made into a bundle, the suggestion brings the series to the next tree.
    QCOMPARE(author.makeUpdateBundle(series, "9.0-002.dsc", false, false), QString());
    const QString client = tmp->filePath("client");
    QVERIFY(QDir().mkpath(client));
    CUpdateData apply;
    // The client starts empty and gets both updates in turn: 9.0-001 brings old.dat, and 9.0-002
    // has to take it away again. No restore data is asked for, hence nullptr and the empty folder
    // name.
    QCOMPARE(apply.applyAllUpdates(series, client + "/", nullptr, QString(), false, false),
             QString());
    // Equal lines mean equal paths, modes and checksums, so a wrong permission entry shows up as
    // well as wrong contents.
    QCOMPARE(tt::fileLines(client), tt::fileLines(next));
}

// Names that hold ":" come out escaped where a code may follow them, and
// the suggestion, made into a bundle, brings the reference to the source.
void TestSuggest::namesWithColons()
{
    const QString ref = tmp->filePath("ref");
    const QString src = tmp->filePath("colons");
    QVERIFY(tt::writeFile(ref + "/tesk-9/man3/a:b", "gone", 0x6664));
    // The name ends like an entry with a code. Written unescaped, "x:dat" would be read as a file
    // x with the code "dat".
    QVERIFY(tt::writeFile(ref + "/tesk-9/man3/x:dat", "same", 0x6664));
    QVERIFY(tt::writeFile(src + "/tesk-9/man3/x:dat", "same", 0x7775));
    QVERIFY(tt::writeFile(src + "/tesk-9/man3/Foo::Bar.3pm", "new", 0x6664));

    CUpdateData data;
    QCOMPARE(data.make_suggestion(src, ref, QString(), false), QString());
    const Desc d = readDesc("9.0-001.dsc", holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(d.copyDst, QStringList("tesk-9/man3/Foo\\:\\:Bar.3pm:dat"));
    // The source side has no code after it, so its colons stay as they are; the target side
    // escapes them and then adds ":dat" unescaped.
    QCOMPARE(d.copySrc, QStringList(src + "/tesk-9/man3/Foo::Bar.3pm"));
    QCOMPARE(d.remove, QStringList("tesk-9/man3/a\\:b"));
    QCOMPARE(d.permissions, QStringList("tesk-9/man3/x\\:dat:exe"));

    const QString series = tmp->filePath("series");
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    QCOMPARE(data.makeUpdateBundle(series, "9.0-001.dsc", false, false), QString());
    CUpdateData apply;
    // The update is applied to the reference tree itself, which from here on no longer holds its
    // first state.
    QCOMPARE(apply.applyAllUpdates(series, ref + "/", nullptr, QString(), false, false), QString());
    QCOMPARE(tt::fileLines(ref), tt::fileLines(src));
}

// change tells which list the name ends up in: "copy", "remove" or "permissions". An empty refusal
// means that the suggestion must succeed and survive being bundled and applied.
void TestSuggest::namesADescriptionCarries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refusal");
    const QString lineEnd = "holds a line end";
    const QString notLatin1 = "holds a character that Latin-1 does not have";
    // What the reader would make of it: another name, a comment, a keyword.
    QTest::newRow("line end, removed") << "tesk-9/doc\nREADME.txt" << "remove" << lineEnd;
    QTest::newRow("line end, new") << "tesk-9/doc\nREADME.txt" << "copy" << lineEnd;
    QTest::newRow("line end, permissions") << "tesk-9/doc\nREADME.txt" << "permissions" << lineEnd;
    QTest::newRow("not Latin-1, new") << QString::fromUtf8("tesk-9/doc/\u6587.txt") << "copy"
                                      << notLatin1;
    QTest::newRow("not Latin-1, removed") << QString::fromUtf8("tesk-9/doc/\u6587.txt")
                                          << "remove" << notLatin1;
    QTest::newRow("leading blank, removed") << " README.txt" << "remove" << "begins with a blank";
    QTest::newRow("leading blank, permissions") << " README.txt" << "permissions"
                                                << "begins with a blank";
    // The source path is the last thing on a copy line, and a removal has nothing after its name,
    // so in both a trailing blank would sit at the end of the line.
    QTest::newRow("trailing blank, new") << "tesk-9/doc/x " << "copy" << "ends with a blank";
    QTest::newRow("trailing blank, removed") << "tesk-9/doc/x " << "remove" << "ends with a blank";
    // "<" separates target and source on a copy line; a removal has no source part, which is why
    // the same name is accepted further down.
    QTest::newRow("'<', new") << "tesk-9/doc/a<b" << "copy" << "holds '<'";
    QTest::newRow("backslash, new") << "tesk-9/back\\slash" << "copy"
                                    << "holds '\\', which a source path reads as '/'";
    QTest::newRow("'#' first, removed") << "#notes" << "remove"
                                        << "begins with '#', which makes a comment of its line";
    QTest::newRow("'!' first, permissions") << "!UPDATE_COPY" << "permissions"
                                            << "begins with '!', which makes a keyword of its line";
    // Names that come back as they are.
    QTest::newRow("Latin-1 letter, new") << QString::fromUtf8("tesk-9/doc/caf\u00e9.txt") << "copy"
                                         << "";
    QTest::newRow("Latin-1 letter, removed") << QString::fromUtf8("tesk-9/doc/caf\u00e9.txt")
                                             << "remove" << "";
    QTest::newRow("carriage return, new") << "tesk-9/doc/a\rb" << "copy" << "";
    QTest::newRow("'<', removed") << "tesk-9/doc/a<b" << "remove" << "";
    QTest::newRow("backslash, removed") << "tesk-9/back\\slash" << "remove" << "";
    QTest::newRow("backslash, permissions") << "tesk-9/back\\slash" << "permissions" << "";
    // A copied name does not stand first on its line, as the target comes before the source, so
    // "#" and "!" do no harm there. In a removal or a permission entry the name does come first.
    QTest::newRow("'#' first, new") << "#notes" << "copy" << "";
    QTest::newRow("'!' first, new") << "!UPDATE_COPY" << "copy" << "";
    // Here the code follows the name, as in "x :exe", so the blank is inside the line and is kept.
    QTest::newRow("trailing blank, permissions") << "tesk-9/doc/x " << "permissions" << "";
    // The blank opens a path component but not the line, so the name is read back whole.
    QTest::newRow("blank inside, removed") << "tesk-9/ doc/x" << "remove" << "";
}

// A suggestion whose file the maker would read back otherwise is refused,
// naming the file: read back, a name with a line end would make every client
// remove paths that neither tree lacks (here tesk-9/doc and the client's own
// README.txt), another would pack a file not meant. Any other suggestion,
// made into a bundle, brings the reference to the source.
void TestSuggest::namesADescriptionCarries()
{
    QFETCH(QString, name);
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    const QString ref = tmp->filePath("ref");
    const QString src = tmp->filePath("odd");
    // Both files are the same in the two trees and so belong to no list. They are the paths that
    // the name with a line end would be split into: tesk-9/doc and README.txt.
    for (const QString &tree : {ref, src}) {
        QVERIFY(tt::writeFile(tree + "/tesk-9/doc/manual.txt", "manual", 0x6664));
        QVERIFY(tt::writeFile(tree + "/README.txt", "the user's own", 0x6664));
    }
    // The maker wants a copy or a removal besides permissions.
    QVERIFY(tt::writeFile(src + "/tesk-9/doc/added.txt", "added", 0x6664));
    // The two conditions place the file: for "remove" in the reference alone, for "copy" in the
    // source alone, for "permissions" in both. In the last case both hold "odd" and differ in
    // mode, 0x6664 against 0x7775.
    if (change != "copy")
        QVERIFY(tt::writeFile(ref + "/" + name, "odd", 0x6664));
    if (change != "remove")
        QVERIFY(tt::writeFile(src + "/" + name, change == "copy" ? "new" : "odd", 0x7775));

    CUpdateData data;
    const QString error = data.make_suggestion(src, ref, QString(), false);
    if (!refusal.isEmpty()) {
        // The message names the file where it lies: a removed file exists in the reference only,
        // the others are taken from the source.
        QString shown = (change == "remove" ? ref : src) + "/" + name;
        // Line ends in the name are shown as "?", so the message stays on one line:
        // tesk-9/doc?README.txt.
        shown.replace(QRegularExpression("[\\n\\r]"), "?");
        QCOMPARE(error, "Cannot suggest a description file: '" + shown + "' " + refusal
                            + "; a description file cannot carry that name");
        // The refusal comes without any description file left in the current directory, not even a
        // partial one.
        QCOMPARE(QDir().entryList({"*.dsc"}, QDir::Files), QStringList());
        return;
    }
    QCOMPARE(error, QString());
    const QString series = tmp->filePath("series");
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    QCOMPARE(data.makeUpdateBundle(series, "9.0-001.dsc", false, false), QString());
    CUpdateData apply;
    QCOMPARE(apply.applyAllUpdates(series, ref + "/", nullptr, QString(), false, false), QString());
    QCOMPARE(tt::fileLines(ref), tt::fileLines(src));
}

// A scratch directory that is a link is removed itself: what it leads to
// is neither emptied nor built into.
void TestSuggest::linkedScratchLeftAlone()
{
    const QString first = tmp->filePath("first");
    QVERIFY(tt::writeFile(first + "/tesk-9/share/old.dat", "old", 0x6664));
    const QString series = tmp->filePath("series");
    CUpdateData author;
    QCOMPARE(author.initUpdateDir("v1.02", series, false), QString());
    QVERIFY(tt::writeFile(tmp->filePath("first.dsc"),
                          "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: 01.01.26\n!UPDATE_DESCRIPTION\n"
                          "first\n!UPDATE_COPY\n< " + first.toLatin1() + "/\n"));
    QCOMPARE(author.makeUpdateBundle(series, tmp->filePath("first.dsc"), false, false), QString());

    const QString precious = tmp->filePath("precious");
    QVERIFY(tt::writeFile(precious + "/keep", "mine", 0x6644));
    const QString work = tmp->filePath("work");
    QVERIFY(QDir().mkpath(work));
    // The scratch path exists before the call but leads to a folder with a file of its own, so
    // emptying it through the link would delete keep.
    QVERIFY(QFile::link(precious, work + "/scratch"));

    CUpdateData data;
    QCOMPARE(data.suggestDescFile(series, source, work, QString(), false), QString());
    QCOMPARE(tt::fileLines(precious), QStringList("keep f 6644 " + md5Of("mine").toLower()));
    // exists follows links and is false for one whose target is gone, so isSymLink is needed to
    // show that the link itself has been removed.
    QVERIFY(!QFileInfo::exists(work + "/scratch") && !QFileInfo(work + "/scratch").isSymLink());
    const Desc d = readDesc("9.0-002.dsc", holdBefore);
    QCOMPARE(d.err, QString());
    // old.dat is known from the series alone, so its removal shows that the release was rebuilt in
    // a new scratch folder even though a link was in the way.
    QCOMPARE(d.remove, QStringList("tesk-9/share/old.dat"));
    QCOMPARE(d.copySrc.size(), 2);
}

// A folder of either tree that cannot be read is an error that names it:
// left out, its files would not be copied, or would be taken for removed.
// Root reads any folder, so root runs this as nobody.
void TestSuggest::unreadableFolderIsAnError()
{
    if (::geteuid() == 0) {
        // The child runs the test function of this name, so the string must be changed along with
        // the function. An empty result is a pass, "skip:" says that the environment does not
        // allow the run, and any other text is the failure.
        const QString failure = runTestFunctionAsNobody("unreadableFolderIsAnError");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    const QString ref = tmp->filePath("ref");
    QVERIFY(tt::writeFile(ref + "/tesk-9/lib/libx.so", "x", 0x6644));
    QVERIFY(tt::writeFile(source + "/tesk-9/lib/libx.so", "x", 0x6644));
    // The source is locked with and without a reference, then the reference is locked while the
    // source can be read. The last pair names ref as the tree to lock; the source compared stays
    // the same throughout.
    const struct
    {
        QString tree, reference;
    } cases[] = {{source, ref}, {source, QString()}, {ref, ref}};
    for (const auto &c : cases) {
        const QString locked = c.tree + "/tesk-9/lib";
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        CUpdateData data;
        const QString error = data.make_suggestion(source, c.reference, QString(), false);
        // The folder is opened again before the results are compared, because a failing comparison
        // leaves the function at once, and a locked folder would get in the way of deleting the
        // temporary tree.
        QVERIFY(QFile::setPermissions(locked,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(error, "Cannot read folder '" + locked + "': Permission denied");
        QVERIFY(!QFileInfo::exists("9.0-001.dsc"));
    }
}

// fromSeries chooses where the old release comes from: a reference tree, or a series it is rebuilt
// from. reference and next are tree lines for buildTree; removed and modes are the entries
// expected in the suggestion.
void TestSuggest::linksAndKindsRoundTrip_data()
{
    QTest::addColumn<bool>("fromSeries");
    QTest::addColumn<QStringList>("reference");
    QTest::addColumn<QStringList>("next");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("modes");
    const QStringList real = {"f tesk-9/share/real/a.txt a", "f tesk-9/share/real/b.txt b"};
    // Links that lead out of the release. They are the same before and after, so they must appear
    // in no removal, and the files behind them must stay untouched.
    const QStringList site = {"l tesk-9/lib/python/sitecustomize.py @out/site.py",
                              "l tesk-9/lib/ext @out/ext", "f tesk-9/lib/python/same.py s"};
    // The reference's files are rw-r--r--: the unchanged ones get a mode.
    const QStringList realModes = {"tesk-9/share/real/a.txt:dat", "tesk-9/share/real/b.txt:dat"};
    const QStringList keepMode = {"tesk-9/t/keep.txt:dat"};
    // Where a path changes its kind, the old one is named once and whole: dir2file held a.txt and
    // sub/b.txt, yet the single removal is tesk-9/t/dir2file. A folder that just disappears is
    // listed by its entries instead, as with share/old.
    const struct
    {
        const char *name;
        QStringList reference, next, removed, modes;
    } cases[] = {
        {"dropped folder link", real + QStringList("l tesk-9/share/alias real"), real,
         {"tesk-9/share/alias"}, realModes},
        {"dropped file link",
         real + QStringList({"l tesk-9/share/b.lnk real/b.txt", "f tesk-9/doc/x old"}),
         real + QStringList("f tesk-9/doc/x new"), {"tesk-9/share/b.lnk"}, realModes},
        {"dropped folder holding a link",
         real + QStringList({"l tesk-9/share/old/alias ../real", "f tesk-9/share/old/c.txt c"}),
         real, {"tesk-9/share/old/alias", "tesk-9/share/old/c.txt"}, realModes},
        {"folder link becomes a folder", real + QStringList("l tesk-9/share/alias real"),
         real + QStringList({"f tesk-9/share/alias/a.txt a", "f tesk-9/share/alias/c.txt c"}),
         {"tesk-9/share/alias"}, realModes},
        {"folder link leads elsewhere",
         real + QStringList({"l tesk-9/share/alias real", "f tesk-9/share/other/a.txt A"}),
         real + QStringList({"l tesk-9/share/alias other", "f tesk-9/share/other/a.txt A"}),
         {"tesk-9/share/alias"}, QStringList("tesk-9/share/other/a.txt:dat") + realModes},
        {"file becomes a folder link", real + QStringList("f tesk-9/share/alias plain"),
         real + QStringList("l tesk-9/share/alias real"), {"tesk-9/share/alias"}, realModes},
        {"unchanged links outside beside a changed file",
         site + QStringList("f tesk-9/lib/python/mod.py v1"),
         site + QStringList("f tesk-9/lib/python/mod.py v2"), {},
         {"tesk-9/lib/python/same.py:dat"}},
        {"file becomes a folder",
         {"f tesk-9/t/file2dir old", "f tesk-9/t/keep.txt k"},
         {"f tesk-9/t/file2dir/inner.txt inner", "f tesk-9/t/keep.txt k"},
         {"tesk-9/t/file2dir"}, keepMode},
        {"folder becomes a file",
         {"f tesk-9/t/dir2file/a.txt a", "f tesk-9/t/dir2file/sub/b.txt b", "f tesk-9/t/keep.txt k"},
         {"f tesk-9/t/dir2file a", "f tesk-9/t/keep.txt k"}, {"tesk-9/t/dir2file"}, keepMode},
    };
    // Every case gives two rows with the same trees and removals. The modes differ: against a
    // tree, unchanged rw-r--r-- files get a "dat" entry, while the series yields none.
    for (const auto &c : cases) {
        QTest::addRow("%s, against a tree", c.name)
            << false << c.reference << c.next << c.removed << c.modes;
        // The series writes every file with its normalised mode.
        QTest::addRow("%s, against the series", c.name)
            << true << c.reference << c.next << c.removed << QStringList();
    }
}

// The suggestion, made into a bundle and applied to the client's release,
// gives the client what the next release holds, changes nothing outside its
// tree, and its restore bundle gives the release back. Removals name links
// themselves and the old kind of a path whole, never a path below a link.
void TestSuggest::linksAndKindsRoundTrip()
{
    QFETCH(bool, fromSeries);
    QFETCH(QStringList, reference);
    QFETCH(QStringList, next);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, modes);
    const QString outside = tmp->filePath("outside");
    QVERIFY(tt::writeFile(outside + "/site.py", "import site", 0x644));
    QVERIFY(tt::writeFile(outside + "/ext/x.py", "x = 1", 0x644));
    const QString ref = tmp->filePath("ref");
    const QString src = tmp->filePath("next");
    const QString client = tmp->filePath("client");
    // ref and client are built from the same lines but kept apart, because the update changes
    // client, and ref is needed unchanged to check the restore.
    buildTree(ref, reference, outside);
    buildTree(src, next, outside);
    buildTree(client, reference, outside);
    // Taken after the trees are built and before any update is applied, so any later difference
    // comes from following a link out of the client.
    const QMap<QString, QString> outsideBefore = tt::snapshot(outside);

    const QString series = tmp->filePath("series");
    CUpdateData author;
    QCOMPARE(author.initUpdateDir("v1.02", series, false), QString());
    CUpdateData data;
    QString id = "9.0-001";
    if (fromSeries) {
        // The series that made the client's release.
        QVERIFY(tt::writeFile(tmp->filePath("first.dsc"), treeDescription(ref, reference, outside)));
        QCOMPARE(author.makeUpdateBundle(series, tmp->filePath("first.dsc"), false, false),
                 QString());
        QCOMPARE(data.suggestDescFile(series, src, tmp->filePath("work"), QString(), false),
                 QString());
        // The first update already has 9.0-001, so the suggestion is the second. The client is at
        // that first state, and only this second update is applied to it.
        id = "9.0-002";
    } else {
        QCOMPARE(data.suggestDescFileTR(series, src, ref, QString(), false), QString());
    }
    const Desc d = readDesc(id + ".dsc", holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(author.makeUpdateBundle(series, id + ".dsc", false, false), QString());

    CUpdateData updates;
    // Read from the written file into a new object, so the checksum used below is the one stored
    // in the series and not one left in author.
    QCOMPARE(updates.readUpdates(series + "/updates.xml", false), QString());
    // Collects the undo data while the update is applied. Its file name and bundle extension are
    // set beforehand so that it is written as restores.xml and .rst bundles in restoreDir.
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    const QString restoreDir = tmp->filePath("restore");
    QVERIFY(QDir().mkpath(restoreDir));
    QCOMPARE(updates.applyUpdate(id, updates.findUpdate(id)->checksum, series, client + "/",
                                 &restores, restoreDir, false, false),
             QString());
    // contentView compares what can be read at each path, so a link and a copy with equal contents
    // count as the same; modes are not part of it.
    QCOMPARE(contentView(client), contentView(src));
    QCOMPARE(tt::diff(tt::snapshot(outside), outsideBefore), QString());

    // The restore bundle has the same id as the update it undoes and is applied from restoreDir.
    // No further restore data is kept for this step.
    QCOMPARE(restores.applyUpdate(id, restores.findUpdate(id)->checksum, restoreDir,
                                  client + "/", nullptr, QString(), false, true),
             QString());
    QCOMPARE(contentView(client), contentView(ref));
    QCOMPARE(tt::diff(tt::snapshot(outside), outsideBefore), QString());

    // Compared last, since a failing comparison ends the function: the round trip is checked first
    // even if the lists differ.
    QCOMPARE(d.remove, removed);
    QCOMPARE(d.permissions, modes);
}

// A folder of the release that the source reaches through a link is no
// removal, whatever the folder the link leads to lacks.
void TestSuggest::nothingRemovedBelowASourceLink()
{
    const QString ref = tmp->filePath("ref");
    const QString src = tmp->filePath("linked");
    QVERIFY(tt::writeFile(ref + "/tesk-9/d/x", "x", 0x6664));
    QVERIFY(tt::writeFile(ref + "/tesk-9/d/y", "y", 0x6664));
    QVERIFY(tt::writeFile(src + "/tesk-9/e/x", "x", 0x6664));
    // d is a real folder in ref and a link to its neighbour e in src. e has x but not y, so
    // looking through the link would make d/y seem removed.
    QVERIFY(QFile::link("e", src + "/tesk-9/d"));
    CUpdateData data;
    QStringList copyTargets, copySources, removePaths, permissionEntries;
    // Called directly, because the raw lists show more than the description file read back: the
    // paths are relative and the target has not been filled in yet.
    data.getDiff(ref, src, copyTargets, copySources, removePaths, permissionEntries, false);
    QCOMPARE(copySources, QStringList("tesk-9/e/x"));
    // Source and target at the same index belong together. The "*" stands in the target's place,
    // with the mode code after it, while the name itself is in copySources.
    QCOMPARE(copyTargets, QStringList("*:dat"));
    QCOMPARE(removePaths, QStringList());
    // e/x is new to the release, so it is copied with its code and needs no permission entry; d/x
    // behind the link gets none either.
    QCOMPARE(permissionEntries, QStringList());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file has to be
// included after it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestSuggest)
#include "tst_suggest.moc"
