// Update description files: reading, writing, the printed template and the
// bundle maker that works from a description file.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "descread.h"
#include "stdoutcapture.h"
#include "treeutil.h"
#include "update_author.h"
#include "update_bundlereader.h"
#include "update_data.h"

namespace {

// Starts set, so that a file without the flag shows the reader clearing it.
const bool holdBefore = true;

} // namespace

// Qt Test runs each private slot as a test, except init and cleanup, which run around each test
// and each data row, and the _data slots, which fill the table for the test of the same name. The
// tests go from reading a description, to writing one, to making bundles from it in a scratch
// directory.
class TestDescFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stripSpaces_data();
    void stripSpaces();
    void reading_data();
    void reading();
    void missingFile();
    void namedPipeRefused();
    void roundTrip();
    void writerOmitsEmptyParts();
    void templateReadsBack();
    void bundleChecks_data();
    void bundleChecks();
    void bundleFromDescription();
    void bundleNeedsSeriesUnlessForced();
    void backslashTwins();

private:
    // Owns the scratch directory of the current test. The directory and its files are removed when
    // init() resets the pointer or when the test object is destroyed.
    QScopedPointer<QTemporaryDir> tmp;
    // Working directory before the test. Some tests move into the scratch directory, so cleanup()
    // needs the old place to return to.
    QString savedCwd;
};

// Each data row gets an empty directory, because reset() deletes the one before it. File names
// such as u.dsc can therefore be reused between rows without meeting leftovers.
void TestDescFile::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    savedCwd = QDir::currentPath();
}

// Runs after failed tests too, so a test that changed the working directory and stopped early does
// not leave the process inside a directory that the next init() deletes.
void TestDescFile::cleanup()
{
    QDir::setCurrent(savedCwd);
}

// The two ends follow different rules. In front only blanks go, so a tab stops the stripping; at
// the back blanks and line feeds go in any mix, but a carriage return stops it: "a \r\n" loses the
// line feed and keeps "a \r".
void TestDescFile::stripSpaces_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("blanks both ends") << "   a b  " << "a b";
    QTest::newRow("line end") << "text  \n" << "text";
    QTest::newRow("blanks and line ends mixed") << " a \n \n" << "a";
    QTest::newRow("only blanks") << "  \n  " << "";
    QTest::newRow("tab kept in front") << "\t a " << "\t a";
    QTest::newRow("tab stops the front") << " \t a" << "\t a";
    QTest::newRow("carriage return stops the back") << "a \r\n" << "a \r";
    QTest::newRow("empty") << "" << "";
}

// The function under test changes its argument in place, so the fetched input is compared after
// the call. The leading :: is required because the slot of the same name hides the free function
// inside the class.
void TestDescFile::stripSpaces()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    ::stripSpaces(in);
    QCOMPARE(in, out);
}

// Each row gives the file text, the expected error (empty for success) and the outputs worth
// checking. Lists are shown in brackets, with a target and its source joined by "<". Rows with an
// error also list outputs, since what was read before the bad line is kept.
void TestDescFile::reading_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    // "name=value" for the outputs the case is about.
    QTest::addColumn<QStringList>("expected");

    // Smallest valid beginning, with id and date, for rows that test something else. It leaves no
    // section open, so the appended text starts at keyword level.
    const QByteArray head = "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: 01.02.26\n";

    // A section needs no !END: the next keyword line or the end of the file closes it. Description
    // lines are stripped and joined with one blank, so "first line" and "   second line" become
    // "first line second line".
    QTest::newRow("sections without END")
        << QByteArray("!UPDATE_ID:  9.0-007\n!UPDATE_DATE:  01.02.26\n"
                      "!UPDATE_DESCRIPTION\nfirst line\n   second line\n"
                      "!UPDATE_REMOVE\ntesk-9/share/old\n")
        << ""
        << QStringList{"id=9.0-007", "date=01.02.26", "desc=first line second line",
                       "remove=[tesk-9/share/old]", "hold=0", "block=0", "copy=[]"};
    // Only the word yes, in any mix of case, sets a flag. "1", "no" and a keyword without a value
    // all give 0, and since the flag starts set here, a 0 proves that the reader wrote it.
    QTest::newRow("on hold YES") << head + "!ON_HOLD: YES\n" << "" << QStringList{"hold=1"};
    QTest::newRow("on hold yes") << head + "!ON_HOLD:yes\n" << "" << QStringList{"hold=1"};
    QTest::newRow("on hold 1") << head + "!ON_HOLD: 1\n" << "" << QStringList{"hold=0"};
    QTest::newRow("on hold without value") << head + "!ON_HOLD\n" << "" << QStringList{"hold=0"};
    QTest::newRow("blocking Yes, on hold no")
        << head + "!BLOCKING: Yes\n!ON_HOLD: no\n" << "" << QStringList{"block=1", "hold=0"};
    // The line is cut at its colons and only the part between the first and the second is the
    // value, so "12:30" gives "12" and "  a : b" gives "a" after trimming. Values with a colon
    // cannot be carried on a keyword line.
    QTest::newRow("value ends at the second colon")
        << QByteArray("!UPDATE_DATE: 12:30\n!UPDATE_ID:  a : b\n") << ""
        << QStringList{"date=12", "id=a"};
    QTest::newRow("value of a CRLF line is trimmed")
        << QByteArray("!UPDATE_ID: 9.0-001\r\n") << "" << QStringList{"id=9.0-001"};
    // "*" stands for the source path as written, before the base is added: "*:exe < bin/x" with
    // base /src/ gives target bin/x:exe and source /src/bin/x.
    QTest::newRow("star target takes the source, base in front")
        << head + "!SOURCE_BASE: /src/\n!UPDATE_COPY\n*:exe < bin/x\n" << ""
        << QStringList{"copy=[bin/x:exe</src/bin/x]", "base=/src/"};
    QTest::newRow("base gains its slash")
        << head + "!SOURCE_BASE:  /src\n!UPDATE_REPLACE\n*:dat < share/y\n" << ""
        << QStringList{"replace=[share/y:dat</src/share/y]", "base=/src/"};
    // The missing slash is added even to an empty base, which makes it "/" and turns rel/a into
    // /rel/a. That differs from having no !SOURCE_BASE line, where a relative source stays
    // relative.
    QTest::newRow("empty base is the root")
        << head + "!SOURCE_BASE:\n!UPDATE_COPY\ntesk-9/a < rel/a\n" << ""
        << QStringList{"copy=[tesk-9/a</rel/a]", "base=/"};
    // The base is applied while lines are read, not at the end. early/a comes before !SOURCE_BASE
    // and stays as it is; late/c comes after it and becomes /b/late/c. The order of lines in a
    // description therefore matters.
    QTest::newRow("base applies from where it is set")
        << head
               + "!UPDATE_COPY\ntesk-9/a < early/a\n!SOURCE_BASE: /b\n!UPDATE_COPY\n"
                 "tesk-9/c < late/c\n"
        << "" << QStringList{"copy=[tesk-9/a<early/a, tesk-9/c</b/late/c]"};
    // A source beginning with "/" does not get the base. The line is split at "<" and only the
    // first two parts are used, so "junk" is dropped without an error.
    QTest::newRow("absolute source kept, second < ignored")
        << head + "!SOURCE_BASE: /b\n!UPDATE_COPY\n tesk-9/a:7755 < /abs/a < junk \n" << ""
        << QStringList{"copy=[tesk-9/a:7755</abs/a]"};
    QTest::newRow("empty target for a directory")
        << head + "!UPDATE_COPY\n< /patch/\n" << "" << QStringList{"copy=[</patch/]"};
    // The test for an absolute path looks at the text as written. "$TESK_LOCAL/a" does not begin
    // with "/", so the base goes in front, and the variable name is still unexpanded in the
    // result.
    QTest::newRow("environment source is relative")
        << head + "!SOURCE_BASE: /b\n!UPDATE_COPY\ntesk-9/a < $TESK_LOCAL/a\n" << ""
        << QStringList{"copy=[tesk-9/a</b/$TESK_LOCAL/a]"};
    // With "*" the source also becomes the target, and an absolute path cannot be a target below
    // the installation root. The good line before the bad one stays in the list.
    QTest::newRow("star with absolute source in copy")
        << head + "!SOURCE_BASE: /src/\n!UPDATE_COPY\ntesk-9/ok < ok\n*:exe < /abs/x\n"
        << "Attempted use of absolute source path with '*' target in UPDATE_COPY"
        << QStringList{"copy=[tesk-9/ok</src/ok]"};
    QTest::newRow("star with absolute source in replace")
        << head + "!UPDATE_REPLACE\n* < /abs/x\n"
        << "Attempted use of absolute source path with '*' target in UPDATE_REPLACE"
        << QStringList{"replace=[]"};
    QTest::newRow("copy without source")
        << head + "!UPDATE_COPY\ntesk-9/a\n" << "No source file in copy section"
        << QStringList{"copy=[]"};
    // Stripping leaves nothing after "<", so a blank source counts as a missing one. The empty
    // list means that only the error text is compared.
    QTest::newRow("copy with blank source")
        << head + "!UPDATE_COPY\ntesk-9/a <   \n" << "No source file in copy section"
        << QStringList{};
    QTest::newRow("replace without source")
        << head + "!UPDATE_REPLACE\ntesk-9/a\n" << "No source file in replce section"
        << QStringList{};
    QTest::newRow("text before any keyword")
        << QByteArray("   hello world  \n!UPDATE_ID: x\n")
        << "Syntax error in update description file 'hello world'" << QStringList{"id="};
    QTest::newRow("text after END")
        << head + "!UPDATE_REMOVE\na\n!END\nb\n"
        << "Syntax error in update description file 'b'" << QStringList{"remove=[a]"};
    // Reading ends at the first bad line: the removal before it is kept, while the id after it is
    // not read and stays empty.
    QTest::newRow("unknown keyword stops the reading")
        << QByteArray("!UPDATE_REMOVE\na\n!UPDATE_FOO\n!UPDATE_ID: late\n")
        << "Syntax error in update description file '!UPDATE_FOO'"
        << QStringList{"remove=[a]", "id="};
    QTest::newRow("keyword lines are case-sensitive")
        << QByteArray("!update_id: x\n") << "Syntax error in update description file '!update_id: x'"
        << QStringList{};
    // A one-line keyword also closes an open section. "more" therefore does not join the message
    // but is text outside any section, which is a syntax error.
    QTest::newRow("keyword line ends the section")
        << QByteArray("!UPDATE_MESSAGE\nhello\n!UPDATE_ID: x\nmore\n")
        << "Syntax error in update description file 'more'"
        << QStringList{"msg=hello", "id=x"};
    // Leading blanks are stripped before the "#" is looked for, so an indented comment is skipped
    // as well. A removal path or message line cannot begin with "#".
    QTest::newRow("comments inside sections")
        << head
               + "# a comment\n!UPDATE_REMOVE\na\n# skipped\n    # also a comment\nb\n"
                 "!UPDATE_MESSAGE\nfirst\n#not part\nsecond\n"
        << "" << QStringList{"remove=[a, b]", "msg=first second"};
    QTest::newRow("empty lines ignored")
        << head + "\n\n!UPDATE_DESCRIPTION\n\none\n   \ntwo\n" << ""
        << QStringList{"desc=one two"};
    // Lines holding only ":" are kept as entries of the backup list, where they separate groups. A
    // link line without "<" is accepted and gives an empty target, unlike a copy line without a
    // source.
    QTest::newRow("lists, links and commands")
        << head
               + "!UPDATE_BACKUP\ntesk-9/x\n:\ntesk-9/y/\n:\n!UPDATE_LINKS\n"
                 "tesk-9/bin/rv < rivad\ntesk-9/bin/lone\n!UPDATE_PERMISSIONS\n"
                 "tesk-9/share:755\n!UPDATE_COMMANDS\npython2 ./bin/prepare.py\n"
        << ""
        << QStringList{"backup=[tesk-9/x, :, tesk-9/y/, :]",
                       "links=[tesk-9/bin/rv<rivad, tesk-9/bin/lone<]", "perm=[tesk-9/share:755]",
                       "cmd=[python2 ./bin/prepare.py]"};
    QTest::newRow("permission line without colon")
        << head + "!UPDATE_PERMISSIONS\ntesk-9/share:dat\ntesk-9/bin\n"
        << "No permissions given in UPDATE_PERMISSIONS" << QStringList{"perm=[tesk-9/share:dat]"};
    // The length 28 is given explicitly because the array built from a plain literal would end at
    // the NUL and the test would lose its point. It counts 19 characters, the NUL, "garbage" and
    // the line feed.
    QTest::newRow("line ends at a NUL byte")
        << QByteArray("!UPDATE_ID: 9.0-001\0garbage\n", 28) << ""
        << QStringList{"id=9.0-001"};
    // The literal is split before "e" because that letter is a hex digit and would otherwise be
    // taken into the \xdf escape. The bytes are read as Latin-1, not UTF-8.
    QTest::newRow("Latin-1 text")
        << QByteArray("!UPDATE_DESCRIPTION\nGr\xfc\xdf" "e\n") << ""
        << QStringList{QString::fromUtf8("desc=Grüße")};
    // Section lines are stripped of blanks and line feeds only, so a CRLF file leaves "\r" at the
    // end of a path. Keyword values are trimmed fully, as the CRLF row above shows.
    QTest::newRow("carriage return stays on a path")
        << QByteArray("!UPDATE_REMOVE\npath\r\n") << "" << QStringList{"remove=[path\r]"};
    // A ":" inside a name is written "\:" where a code may follow; a removal
    // or backup path is a name whole, escaped or not.
    QTest::newRow("escaped colons in a copy target")
        << head + "!UPDATE_COPY\ntesk-9/man3/Foo\\:\\:Bar.3pm:dat < /src/f\n" << ""
        << QStringList{"copy=[tesk-9/man3/Foo\\:\\:Bar.3pm:dat</src/f]"};
    // The source man3/a:b is a plain path, but as a target its colon would start a permission
    // code. The target is therefore escaped to man3/a\:b before ":dat" is added, while the source
    // keeps its bare colon.
    QTest::newRow("star target escapes its source")
        << head + "!SOURCE_BASE: /src/\n!UPDATE_COPY\n*:dat < man3/a:b\n" << ""
        << QStringList{"copy=[man3/a\\:b:dat</src/man3/a:b]"};
    // No code can follow in these two sections, so a bare colon belongs to the name and is escaped
    // on reading; "x\:y" is already escaped and is not escaped twice. A backup line that is only
    // ":" stays a separator.
    QTest::newRow("removals and backups are names whole")
        << head
               + "!UPDATE_REMOVE\ntesk-9/man3/Foo::Bar.3pm\ntesk-9/x\\:y\n"
                 "!UPDATE_BACKUP\ntesk-9/c:d\n:\ntesk-9/e\n:\n"
        << ""
        << QStringList{"remove=[tesk-9/man3/Foo\\:\\:Bar.3pm, tesk-9/x\\:y]",
                       "backup=[tesk-9/c\\:d, :, tesk-9/e, :]"};
}

// Only the outputs named in the row are compared, so a row can stay silent about the others.
void TestDescFile::reading()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QFETCH(QStringList, expected);
    const QString path = tmp->filePath("u.dsc");
    QVERIFY(writeFile(path, text));
    const Desc d = readDesc(path, holdBefore);
    QCOMPARE(d.err, error);
    const QMap<QString, QString> got = d.fields();
    for (const QString &e : expected) {
        const QString key = e.section('=', 0, 0);
        // Checked first because value() returns an empty string for an unknown key: without it a
        // misspelt name expecting nothing, such as "id=", would pass.
        QVERIFY2(got.contains(key), qPrintable(key));
        QCOMPARE(key + "=" + got.value(key), e);
    }
}

// An unreadable path is reported through the error text, with the full path in it; the named pipe
// test expects the same wording.
void TestDescFile::missingFile()
{
    const QString path = tmp->filePath("none.dsc");
    const Desc d = readDesc(path, holdBefore);
    QCOMPARE(d.err, "Cannot open file " + path + " for reading");
}

// A named pipe would keep the reader waiting for a writer, maybe for ever.
void TestDescFile::namedPipeRefused()
{
    const QString path = tmp->filePath("pipe.dsc");
    Desc d;
    // The reader runs inside the lambda so that its time is measured while the pipe exists. The
    // upper bound of one second is what tells a refusal from a wait that ended later.
    const qint64 ms = tt::msWithPipe(path, [&] { d = readDesc(path, holdBefore); });
    QCOMPARE(d.err, "Cannot open file " + path + " for reading");
    QVERIFY2(ms >= 0 && ms < 1000, qPrintable(QString("%1 ms").arg(ms)));
}

// Writes a description with all its parts filled and reads it back. The two differ where the
// reader normalises: stars are resolved, the base is applied and line breaks in texts become
// blanks.
void TestDescFile::roundTrip()
{
    CUpdateData data;
    // Arguments go by position, and targets and sources are parallel lists joined by index:
    // "*:exe" belongs to "bin/tool", "tesk-9/lib:dat" to "lib". Swapping two lists of the same
    // type would still compile.
    const QString text = data.makeUpdateDescription(
        "9.0-042", "YES", "NO", "First line\nsecond line", "/base",
        {"*:exe", "tesk-9/lib:dat", "tesk-9/abs"}, {"bin/tool", "lib", "/abs/file"},
        {"*", "tesk-9/x:6644"}, {"share/r", "x"}, {"tesk-9/bin/rv:exe", "tesk-9/bin/abs"},
        {"rivad", "/opt/target"}, {"tesk-9/share/old", "tesk-9/old file"},
        {"tesk-9/share/k", ":", "tesk-9/share/opt/", ":"}, {"tesk-9/share:755", "tesk-9/bin:exe"},
        {"python2 ./bin/prepare.py", "true"}, "Read this\nand that");
    const QString path = tmp->filePath("rt.dsc");
    // Written as Latin-1 because that is how the reader decodes the bytes.
    QVERIFY(writeFile(path, text.toLatin1()));
    const Desc d = readDesc(path, holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(d.id, "9.0-042");
    // The writer takes no date argument and puts in the current day, with a two-digit year.
    QCOMPARE(d.date, QDate::currentDate().toString("dd.MM.yy"));
    QVERIFY(d.onhold);
    QVERIFY(!d.blocking);
    QCOMPARE(d.description, "First line second line");
    QCOMPARE(d.message, "Read this and that");
    QCOMPARE(d.sourceBase, "/base/");
    // First entry: "*:exe" with source bin/tool gives target bin/tool:exe and source
    // /base/bin/tool. The third source is absolute and comes back without the base.
    QCOMPARE(d.copyDst, QStringList({"bin/tool:exe", "tesk-9/lib:dat", "tesk-9/abs"}));
    QCOMPARE(d.copySrc, QStringList({"/base/bin/tool", "/base/lib", "/abs/file"}));
    QCOMPARE(d.replaceDst, QStringList({"share/r", "tesk-9/x:6644"}));
    QCOMPARE(d.replaceSrc, QStringList({"/base/share/r", "/base/x"}));
    QCOMPARE(d.linkNames, QStringList({"tesk-9/bin/rv:exe", "tesk-9/bin/abs"}));
    QCOMPARE(d.linkTargets, QStringList({"rivad", "/opt/target"}));
    QCOMPARE(d.remove, QStringList({"tesk-9/share/old", "tesk-9/old file"}));
    QCOMPARE(d.backup, QStringList({"tesk-9/share/k", ":", "tesk-9/share/opt/", ":"}));
    QCOMPARE(d.permissions, QStringList({"tesk-9/share:755", "tesk-9/bin:exe"}));
    QCOMPARE(d.commands, QStringList({"python2 ./bin/prepare.py", "true"}));
}

// Checks the exact layout with all parts filled, then which parts vanish when their arguments are
// empty. Id, date, description and message are not in the list of parts that may vanish.
void TestDescFile::writerOmitsEmptyParts()
{
    CUpdateData data;
    const QString full = data.makeUpdateDescription(
        "9.0-001", "NO", "YES", "d", "/b", {"a"}, {"s"}, {"r"}, {"rs"}, {"l"}, {"t"}, {"rm"},
        {"bk"}, {"p:exe"}, {"c"}, "m");
    // The layout line by line, with each comment block shown as "#": every
    // block is a comment, one empty line (two before the date) and its
    // keyword line or section, followed by two empty lines.
    QStringList layout;
    // Runs of comment lines shrink to one "#", so the wording and length of the explanations may
    // change without breaking the test, while empty lines and keywords are compared exactly.
    for (const QString &line : full.split('\n')) {
        const QString shown = line.startsWith('#') ? "#" : line;
        if (shown != "#" || layout.isEmpty() || layout.last() != "#")
            layout << shown;
    }
    QStringList expected = {"", "#", "", "!UPDATE_ID:  9.0-001", "", "",
                            "#", "", "", "!UPDATE_DATE:  " + QDate::currentDate().toString("dd.MM.yy"), "", "",
                            "#", "", "!ON_HOLD:  NO", "", "",
                            "#", "", "!BLOCKING:  YES", "", "",
                            "#", "", "!UPDATE_DESCRIPTION", "d", "!END", "", "",
                            "#", "", "!SOURCE_BASE: /b", "", ""};
    const QList<QStringList> sections = {{"!UPDATE_COPY", "a < s"},   {"!UPDATE_REPLACE", "r < rs"},
                                         {"!UPDATE_LINKS", "l < t"},  {"!UPDATE_REMOVE", "rm"},
                                         {"!UPDATE_BACKUP", "bk"},    {"!UPDATE_PERMISSIONS", "p:exe"},
                                         {"!UPDATE_COMMANDS", "c"}};
    // The inner list is appended element by element, so the keyword and its entry become two lines
    // of the expected layout.
    for (const QStringList &section : sections)
        expected << "#" << "" << section << "!END" << "" << "";
    // One empty string at the end, not two: it is what split() yields after the last line feed, so
    // the text stops right after "!END".
    expected << "#" << "" << "!UPDATE_MESSAGE" << "m" << "!END" << "";
    QCOMPARE(layout, expected);
    QVERIFY(full.startsWith("\n#    UPDATE_ID\n#  "));
    for (const QString &line : full.split('\n'))
        QVERIFY2(!line.startsWith('#') || line.startsWith("#    ") || line.startsWith("#  "),
                 qPrintable(line));

    const QString bare = data.makeUpdateDescription("9.0-002", "", "", "", "", {}, {}, {}, {},
                                                    {}, {}, {}, {}, {}, {}, "");
    // The "!" is part of the search because the comment blocks may mention a keyword without it.
    for (const char *absent : {"!ON_HOLD", "!BLOCKING", "!SOURCE_BASE", "!UPDATE_COPY",
                               "!UPDATE_REPLACE", "!UPDATE_LINKS", "!UPDATE_REMOVE",
                               "!UPDATE_BACKUP", "!UPDATE_PERMISSIONS", "!UPDATE_COMMANDS"})
        QVERIFY2(!bare.contains(absent), absent);
    // Description and message are written as empty sections when there is no text, so the keyword
    // and "!END" follow each other directly.
    QVERIFY(bare.contains("\n!UPDATE_DESCRIPTION\n!END\n"));
    QVERIFY(bare.endsWith("\n!UPDATE_MESSAGE\n!END\n"));
}

// The printed template has to be a valid description in itself, since users start from it.
// Changing an example in the template means changing the values expected here.
void TestDescFile::templateReadsBack()
{
    CUpdateData data;
    const QByteArray out = captureStdout([&] { data.printDescTemplate(); });
    QVERIFY(out.endsWith("!END\n\n"));
    const QString path = tmp->filePath("template.dsc");
    QVERIFY(writeFile(path, out));
    const Desc d = readDesc(path, holdBefore);
    QCOMPARE(d.err, QString());
    QCOMPARE(d.id, "9.0-001");
    QVERIFY(!d.onhold);
    QVERIFY(!d.blocking);
    QCOMPARE(d.sourceBase, "/local-path/");
    QVERIFY(!d.description.isEmpty());
    // Checked before the indexing below; a failed comparison leaves the function, so a shorter
    // list is reported instead of being read past its end.
    QCOMPARE(d.copyDst.size(), 6);
    // Three programs under bin/, one of them through an environment variable.
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(d.copyDst[i].startsWith("bin/") && d.copyDst[i].endsWith(":5555"),
                 qPrintable(d.copyDst[i]));
        QVERIFY2(d.copySrc[i].startsWith(i == 2 ? "/local-path/$TESK_LOCAL/bin/" : "/local-path/bin/"),
                 qPrintable(d.copySrc[i]));
    }
    // Entries 4 and 5 are whole directories with no target path, one without and one with a code.
    // An empty target is legal, as in the reader's row for a directory.
    QCOMPARE(d.copyDst.mid(4), QStringList({"", ":5555"}));
    QCOMPARE(d.copySrc.mid(4),
             QStringList({"/local-path/root_patch_1/", "/local-path/root_patch_2/"}));
    QVERIFY(d.copyDst[3].endsWith(":6644"));
    QVERIFY(d.copySrc[3].startsWith("/local-path/bin/"));
    QCOMPARE(d.replaceDst.size(), 3);
    QCOMPARE(d.linkNames, QStringList("bin/update:exe"));
    QCOMPARE(d.linkTargets, QStringList("libexec/update"));
    QCOMPARE(d.remove, QStringList("share/data_dir"));
    QCOMPARE(d.backup, QStringList({"share/xxx/file1.dat", "lib/xxx/file2.o"}));
    QCOMPARE(d.permissions.size(), 2);
    QVERIFY(d.permissions.contains("share/rivad:6644"));
    QCOMPARE(d.commands, QStringList("python2 ./bin/prepare.py"));
    QCOMPARE(d.message, "Check this and that");
}

// Each row is a description that must be refused, with the exact message. Checks on the text have
// to come before any source file is opened, or the missing source would be reported first.
void TestDescFile::bundleChecks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    // The source does not exist on purpose. A description that passes all checks ends with the
    // "Cannot open source file" error, as the "writer error" row shows, so any other message comes
    // from an earlier check.
    const QByteArray copy = "!UPDATE_COPY\ntesk-9/a < /nonexistent/a\n";
    QTest::newRow("no id") << "!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n" + copy
                           << "No update id specified";
    QTest::newRow("no date") << "!UPDATE_ID: 9.0-001\n!UPDATE_DESCRIPTION\nx\n" + copy
                             << "No update date specified";
    QTest::newRow("no description") << "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n" + copy
                                    << "No update description given";
    // Only copy and remove entries count as actions. A description with all the other sections
    // filled is still refused.
    QTest::newRow("replace, links, permissions, backup and commands are no actions")
        << QByteArray("!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                      "!UPDATE_REPLACE\na < /b\n!UPDATE_LINKS\nl < t\n!UPDATE_PERMISSIONS\n"
                      "a:exe\n!UPDATE_BACKUP\na\n!UPDATE_COMMANDS\ntrue\n")
        << "No update actions (copy/remove) specified";
    QTest::newRow("reader error unchanged")
        << QByteArray("!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                      "!UPDATE_COPY\n* < /a\n")
        << "Attempted use of absolute source path with '*' target in UPDATE_COPY";
    QTest::newRow("writer error") << "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                                         + copy
                                  << "Cannot open source file /nonexistent/a for reading";

    // Clients fetch a bundle by its id in a URL: one that a URL does not
    // hold as it stands would fetch another file, or none.
    for (const QByteArray id : {"9.0-3#h", "9.0-4?q", "9.0-5%41", "9.0 6", "9.0-7\xfc"}) {
        // The id goes in as an argument and not as part of the format string, so the "%" in
        // "9.0-5%41" is not taken for a conversion.
        QTest::addRow("id %s", id.constData())
            << "!UPDATE_ID: " + id + "\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n" + copy
            << "Update ID '" + QString::fromLatin1(id) + "' is not a plain name";
    }
    // Clients refuse a bundle with an entry outside the installation root.
    const QByteArray head = "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n";
    // Each row adds one bad entry to an otherwise good head and copy section. The entry is quoted
    // in the message as the reader holds it, with its code, as in "/etc/motd:dat".
    const struct
    {
        const char *name, *lines, *entry, *section;
    } outside[] = {
        {"copy target above the root", "!UPDATE_COPY\n../escaped.txt < /nonexistent/a\n",
         "../escaped.txt", "UPDATE_COPY"},
        {"copy target that is the root", "!UPDATE_COPY\ntesk-9/.. < /nonexistent/a\n",
         "tesk-9/..", "UPDATE_COPY"},
        {"absolute replace target", "!UPDATE_REPLACE\n/etc/motd:dat < /b\n", "/etc/motd:dat",
         "UPDATE_REPLACE"},
        {"link name", "!UPDATE_LINKS\ntesk-9/../../l < t\n", "tesk-9/../../l", "UPDATE_LINKS"},
        {"permissions", "!UPDATE_PERMISSIONS\n../tesk-9:exe\n", "../tesk-9:exe",
         "UPDATE_PERMISSIONS"},
        {"removal", "!UPDATE_REMOVE\n/home\n", "/home", "UPDATE_REMOVE"},
        {"backup target", "!UPDATE_BACKUP\ntesk-9/c\n:\n../y\n:\n", "../y", "UPDATE_BACKUP"},
    };
    for (const auto &o : outside)
        QTest::addRow("%s", o.name)
            << head + copy + o.lines
            << QString("Entry '%1' of %2 lies outside the installation root; clients would "
                       "refuse the bundle")
                   .arg(o.entry, o.section);
    // An unescaped ":" in a name reads as the start of a code.
    QTest::newRow("colons in a name, unescaped")
        << head + "!UPDATE_COPY\ntesk-9/man3/Foo::Bar.3pm < /nonexistent/a\n"
        << "Entry 'tesk-9/man3/Foo::Bar.3pm' of UPDATE_COPY has a permission code that does not "
           "read: 'Bar.3pm' (a ':' inside a name is written '\\:')";
    QTest::newRow("permission code that does not read")
        << head + copy + "!UPDATE_PERMISSIONS\ntesk-9/share:75x\n"
        << "Entry 'tesk-9/share:75x' of UPDATE_PERMISSIONS has a permission code that does not "
           "read: '75x' (a ':' inside a name is written '\\:')";
}

void TestDescFile::bundleChecks()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const QString series = tmp->filePath("series");
    CUpdateData data;
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    const QByteArray before = tt::readFile(series + "/updates.xml");
    QVERIFY(writeFile(tmp->filePath("u.dsc"), text));
    QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("u.dsc"), false, false), error);
    QCOMPARE(QDir(series).entryList(QDir::Files), QStringList("updates.xml"));
    QCOMPARE(tt::readFile(series + "/updates.xml"), before);
}

// Makes a bundle from real files and checks it from outside: the series file through a second
// CUpdateData and the bundle header through its reader, so that nothing is taken from the maker's
// memory.
void TestDescFile::bundleFromDescription()
{
    const QString src = tmp->filePath("src");
    QVERIFY(tt::writeFile(src + "/tesk-9/bin/tool", "#!/bin/sh\necho tool\n", 0x7755));
    QVERIFY(tt::writeFile(src + "/tesk-9/share/a.dat", "aaa", 0x6644));
    QVERIFY(tt::writeFile(src + "/tesk-9/share/sub/b.dat", "bb", 0x6644));
    const QString series = tmp->filePath("series");
    CUpdateData data;
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());

    // Relative source base, resolved against the current directory.
    QDir::setCurrent(tmp->path());
    QVERIFY(writeFile(tmp->filePath("1.dsc"),
                      "!UPDATE_ID: 9.0-001\n!BLOCKING: yes\n!UPDATE_DATE: 02.03.26\n"
                      "!UPDATE_DESCRIPTION\nNew {b}tool{/b}\n!SOURCE_BASE: src\n"
                      "!UPDATE_COPY\n*:exe < tesk-9/bin/tool\ntesk-9/share:dat < tesk-9/share\n"
                      "!UPDATE_REMOVE\ntesk-9/old\n!UPDATE_LINKS\ntesk-9/bin/t < tool\n"
                      "!UPDATE_MESSAGE\nRestart\nnow\n"));
    // A failing QCOMPARE inside the lambda returns from the lambda only. The failure is recorded,
    // but the test goes on to the checks of the captured text.
    QByteArray out = captureStdout([&] {
        QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("1.dsc"), false, true), QString());
    });
    QVERIFY2(out.startsWith(" --- xml updates file initialised\n"
                            " --- description file read and understood\n"),
             out.constData());
    QVERIFY(out.contains(" --- xml updates file written, total 1 updates"));

    CUpdateData check;
    QCOMPARE(check.readUpdates(series + "/updates.xml", false), QString());
    QCOMPARE(check.n_updates(), 1);
    const CUpdateItem *item = check.items[0];
    QCOMPARE(item->id, "9.0-001");
    QCOMPARE(item->date, "02.03.26");
    QCOMPARE(item->description, "New {b}tool{/b}");
    QCOMPARE(item->message, "Restart now");
    QVERIFY(!item->onhold);
    QVERIFY(item->blocking);
    // Sum of the packed file contents: "#!/bin/sh\necho tool\n" has 20 bytes, "aaa" 3 and "bb" 2.
    // The link and the removal add nothing.
    QCOMPARE(item->fullsize, 20 + 3 + 2);

    QFile bundle(series + "/9.0-001.pck");
    QVERIFY(bundle.open(QIODevice::ReadOnly));
    CBundleHeader header;
    CBundleReader reader(&bundle);
    QVERIFY(reader.readHeader(header));
    // The folder line "tesk-9/share:dat" is expanded to its files, subfolders included, and each
    // file inherits the code of the line.
    QCOMPARE(header.copy, QStringList({"tesk-9/bin/tool:exe", "tesk-9/share/a.dat:dat",
                                       "tesk-9/share/sub/b.dat:dat"}));
    QCOMPARE(header.remove, QStringList("tesk-9/old"));
    QCOMPARE(header.linkNames, QStringList("tesk-9/bin/t"));
    QCOMPARE(header.linkTargets, QStringList("tool"));

    // A second update is counted on top of the series read.
    QVERIFY(writeFile(tmp->filePath("2.dsc"), "!UPDATE_ID: 9.0-002\n!UPDATE_DATE: d\n"
                                              "!UPDATE_DESCRIPTION\nx\n!UPDATE_REMOVE\na\n"));
    out = captureStdout([&] {
        QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("2.dsc"), false, true), QString());
    });
    QVERIFY2(out.startsWith(" --- xml updates file read, total 1 updates\n"), out.constData());
    QCOMPARE(check.readUpdates(series + "/updates.xml", false), QString());
    // The same object read one update before and now holds 2, not 3: reading replaces the earlier
    // list instead of adding to it.
    QCOMPARE(check.n_updates(), 2);
}

// The directory exists but has no updates.xml. Without force that is an error, so a mistyped path
// does not silently start a new series; with force the file is created.
void TestDescFile::bundleNeedsSeriesUnlessForced()
{
    const QString series = tmp->filePath("series");
    QVERIFY(QDir().mkpath(series));
    QVERIFY(writeFile(tmp->filePath("u.dsc"), "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n"
                                              "!UPDATE_DESCRIPTION\nx\n!UPDATE_REMOVE\na\n"));
    CUpdateData data;
    QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("u.dsc"), false, false),
             "Cannot open file\n     " + series + "/updates.xml"
                 + "\n     to read. For first update in series, use '-f' option.");
    // The first attempt must stop before the bundle is written, or the existence check after the
    // forced call would prove nothing.
    QVERIFY(!QFile::exists(series + "/9.0-001.pck"));
    QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("u.dsc"), true, false), QString());
    QVERIFY(QFile::exists(series + "/9.0-001.pck"));
    CUpdateData check;
    QCOMPARE(check.readUpdates(series + "/updates.xml", false), QString());
    QCOMPARE(check.n_updates(), 1);
}

// A source path reads a backslash as "/": a "*" target whose source holds
// one would pack tesk-9/back/slash under the name of its twin. Such a line
// is refused, and the suggestion never writes one; the folder that holds
// both packs each under its own name.
void TestDescFile::backslashTwins()
{
    const QString src = tmp->filePath("src");
    // On Unix a backslash is an ordinary character in a file name, so these are two files: one
    // called back\slash, and one called slash in the folder back. Their texts differ so that a
    // mix-up shows in the contents.
    QVERIFY(tt::writeFile(src + "/tesk-9/back\\slash", "the backslash file", 0x6664));
    QVERIFY(tt::writeFile(src + "/tesk-9/back/slash", "the file in back", 0x6664));
    const QString series = tmp->filePath("series");
    CUpdateData data;
    QCOMPARE(data.initUpdateDir("v1.02", series, false), QString());
    const QByteArray head = "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\ntwins\n"
                            "!SOURCE_BASE: " + src.toLatin1() + "\n";
    for (const char *section : {"UPDATE_COPY", "UPDATE_REPLACE"}) {
        // The plain copy line is valid and gives the bundle an action, so the refusal can come
        // only from the "*" line after it. With UPDATE_COPY the same section is simply opened a
        // second time.
        QVERIFY(writeFile(tmp->filePath("star.dsc"),
                          head + "!UPDATE_COPY\ntesk-9/back/slash < tesk-9/back/slash\n!"
                              + section + "\n*:dat < tesk-9/back\\slash\n"));
        QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("star.dsc"), false, false),
                 QString("Attempted use of source path 'tesk-9/back\\slash' with '*' target in ")
                     + section
                     + ": a source path reads '\\' as '/' (pack the file through its folder)");
        QCOMPARE(QDir(series).entryList(QDir::Files), QStringList("updates.xml"));
    }

    // The check below looks for 9.0-001.dsc by relative name, so the working directory has to be
    // the scratch directory for it to mean anything.
    QDir::setCurrent(tmp->path());
    QCOMPARE(data.make_suggestion(src, QString(), QString(), false),
             "Cannot suggest a description file: '" + src
                 + "/tesk-9/back\\slash' holds '\\', which a source path reads as '/'; a "
                   "description file cannot carry that name");
    QVERIFY(!QFile::exists("9.0-001.dsc"));

    // Here the description names only the folder. The names below it come from the directory
    // itself and are not read as source paths, so the backslash survives.
    QVERIFY(writeFile(tmp->filePath("folder.dsc"), head + "!UPDATE_COPY\ntesk-9 < tesk-9\n"));
    QCOMPARE(data.makeUpdateBundle(series, tmp->filePath("folder.dsc"), false, false), QString());
    const QString client = tmp->filePath("client");
    QVERIFY(QDir().mkpath(client));
    CUpdateData apply;
    // Applying the series to an empty client tests the whole way, from packing to unpacking: both
    // files must arrive under their own names with their own contents.
    QCOMPARE(apply.applyAllUpdates(series, client + "/", nullptr, QString(), false, false),
             QString());
    QCOMPARE(tt::readFile(client + "/tesk-9/back\\slash"), "the backslash file");
    QCOMPARE(tt::readFile(client + "/tesk-9/back/slash"), "the file in back");
}

// Builds a main() with a QCoreApplication, so the test runs without a display. The moc file is
// included below because a class with Q_OBJECT that is defined in a .cpp file needs its generated
// code in the same unit.
QTEST_GUILESS_MAIN(TestDescFile)
#include "tst_author.moc"
