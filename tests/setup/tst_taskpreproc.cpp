/*
 * Tests the passes that rewrite a setup task, and the way the installation directory is found from
 * the program's location. The passes run in-process on parsed XML, with the globals conditions and
 * masterDirPath set by hand, and both the result and the expectation go through canonicalXml
 * before they are compared. The location depends on where an executable lies, so those tests copy
 * a probe program into a temporary tree, start it and read its output line by line. init empties
 * both globals before each test and data row, since they outlive a test.
 */
#include "domcanon.h"
#include "setup_taskpreproc.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// These lists stand in for what the program finds out about its run. A term of a condition holds
// when it is in the list letter by letter; the ! belongs to the token and is not an operator.
static const QStringList plainRun = {"!addition", "!expert", "lin64", "!legacy"};
static const QStringList expertRun = {"!addition", "expert", "lin64", "!legacy"};
static const QStringList installedRun = {"addition", "!expert", "lin64", "!legacy"};
static const QStringList macExpertRun = {"!addition", "expert", "osx64", "!legacy"};

class TstTaskPreProc : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void passes_data();
    void passes();
    void patchDelPaterns_data();
    void patchDelPaterns();
    void patchComponentAttributes();
    void masterDirFromProgramLocation_data();
    void masterDirFromProgramLocation();
    void wholeTaskInsideInstallation();

private:
    QString rewrite(const QString &xml, void (*pass)(QDomElement));
};

void TstTaskPreProc::init()
{
    conditions.clear();
    masterDirPath.clear();
}

QString TstTaskPreProc::rewrite(const QString &xml, void (*pass)(QDomElement))
{
    QDomDocument doc;
    // Input that does not parse gives a text that is no XML, so a slip in a test's document fails
    // its comparison instead of passing as an empty result.
    if (!doc.setContent(xml))
        return "<unparsable>";
    // A QDomElement is a handle to shared nodes, so a pass that takes the root by value still
    // changes doc.
    pass(doc.documentElement());
    return canonicalXml(doc);
}

// The rows of passes expect the result of these three in this order. A condition such as
// ifset="?expert" has to become "no" before its element can be dropped, and a directory is given a
// default only if it is still there.
static void threePasses(QDomElement root)
{
    translateAttributes(root);
    filterElements(root);
    patchDefaultDirs(root);
}

void TstTaskPreProc::passes_data()
{
    QTest::addColumn<QStringList>("tokens");
    QTest::addColumn<QString>("master");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");

    const QString ifsetExpert = "<task><page ifset=\"?expert\" template=\"t\"/><page template=\"u\"/></task>";
    QTest::newRow("ifset ?expert, no -expert")
        << plainRun << "" << ifsetExpert << "<task><page template=\"u\"/></task>";
    QTest::newRow("ifset ?expert, -expert")
        << expertRun << "" << ifsetExpert
        << "<task><page template=\"t\"/><page template=\"u\"/></task>";

    // The | separates alternatives and the : joins terms that must hold together. In the installed
    // run lin64 and addition are both listed, so the first alternative gives "yes". On osx64 the
    // first one fails but expert holds. In the plain run lin64 holds, but neither addition nor
    // expert is listed, which gives "no".
    const QString alternatives = "<task><c select=\" ? lin64 : addition | expert \"/></task>";
    QTest::newRow("lin64:addition|expert, installed")
        << installedRun << "/opt" << alternatives << "<task><c select=\"yes\"/></task>";
    QTest::newRow("lin64:addition|expert, expert elsewhere")
        << macExpertRun << "" << alternatives << "<task><c select=\"yes\"/></task>";
    QTest::newRow("lin64:addition|expert, plain run")
        << plainRun << "" << alternatives << "<task><c select=\"no\"/></task>";

    // Each value is tried in the plain run as attribute a, beside an attribute b without a
    // condition that must come through unchanged. "?!legacy" gives "yes" because "!legacy" is in
    // the list, while "?!osx64" gives "no" because "!osx64" is not, even though the run is not on
    // osx64. A value that does not begin with ? keeps its blanks.
    struct
    {
        const char *name;
        const char *value;
        const char *result;
    } values[] = {
        {"lone ?", "?", "no"},
        {"empty alternative ignored, holds", "?lin64|", "yes"},
        {"empty alternative ignored, fails", "?osx64|", "no"},
        {"empty term never holds", "?lin64:", "no"},
        {"!legacy", "?!legacy", "yes"},
        {"legacy", "?legacy", "no"},
        {"case-sensitive", "?LIN64", "no"},
        {"no negation operator", "?!osx64", "no"},
        {"terms trimmed", "?  lin64 :  !expert ", "yes"},
        {"plain value keeps blanks", " yes ", " yes "},
        {"question mark later", "a?b", "a?b"},
    };
    for (const auto &v : values)
        QTest::newRow(v.name) << plainRun << ""
                              << QString("<task><c a=\"%1\" b=\"x\"/></task>").arg(v.value)
                              << QString("<task><c a=\"%1\" b=\"x\"></c></task>").arg(v.result);

    QTest::newRow("ifset yes kept")
        << plainRun << "" << "<task><p ifset=\"yes\"><q/></p></task>" << "<task><p><q/></p></task>";
    // Only the exact value "yes" keeps an element. Another case, surrounding blanks or an empty
    // value count like "no".
    for (const char *value : {"no", "true", "Yes", " yes ", ""})
        QTest::addRow("ifset '%s' removed", value)
            << plainRun << "" << QString("<task><p ifset=\"%1\"><q/></p><r/></task>").arg(value)
            << "<task><r/></task>";
    QTest::newRow("ifset condition with blanks")
        << expertRun << "" << "<task><p ifset=\" ?expert \"/></task>" << "<task><p/></task>";
    QTest::newRow("legacy removed with content")
        << plainRun << "" << "<task><a/><legacy><page template=\"x\"/>text</legacy><b/></task>"
        << "<task><a/><b/></task>";
    QTest::newRow("Legacy stays")
        << plainRun << "" << "<task><Legacy><x/></Legacy></task>" << "<task><Legacy><x/></Legacy></task>";
    QTest::newRow("nested legacy and ifset below a kept element")
        << plainRun << ""
        << "<task><p ifset=\"?lin64\"><legacy/><q ifset=\"?expert\"/><r><legacy/></r></p></task>"
        << "<task><p><r/></p></task>";
    QTest::newRow("legacy with ifset yes still removed")
        << plainRun << "" << "<task><legacy ifset=\"yes\"/></task>" << "<task/>";
    QTest::newRow("root never removed")
        << plainRun << "" << "<task ifset=\"no\"><a/></task>" << "<task ifset=\"no\"><a/></task>";

    // The content of the text child becomes the directory's own text and the content of the
    // default child becomes its attribute. Other children, here note, are dropped.
    QTest::newRow("directory text, default, other child")
        << plainRun << ""
        << "<task><directory><text>Install here</text><default>/opt</default><note/></directory></task>"
        << "<task><directory default=\"/opt\">Install here</directory></task>";
    QTest::newRow("text moved before other content")
        << plainRun << "" << "<task><directory>tail<text>head</text></directory></task>"
        << "<task><directory default=\"\">headtail</directory></task>";
    QTest::newRow("later default child wins over attribute")
        << plainRun << ""
        << "<task><directory default=\"/a\"><default>/b</default><default>/c</default></directory></task>"
        << "<task><directory default=\"/c\"/></task>";
    // The empty child first takes the place of "/a", and the empty value that results is then
    // filled from masterDirPath, here "/srv".
    QTest::newRow("empty default child falls back to master dir")
        << installedRun << "/srv" << "<task><directory default=\"/a\"><default/></directory></task>"
        << "<task><directory default=\"/srv\"/></task>";
    QTest::newRow("no default outside an installation")
        << plainRun << "" << "<task><page><directory/></page></task>"
        << "<task><page><directory default=\"\"/></page></task>";
    QTest::newRow("no default inside an installation")
        << installedRun << "/opt" << "<task><page><x><directory/></x></page></task>"
        << "<task><page><x><directory default=\"/opt\"/></x></page></task>";
    QTest::newRow("home prefix")
        << plainRun << "" << "<task><directory><default>~/tesk</default></directory></task>"
        << "<task><directory default=\"/home/u/tesk\"/></task>";
    // A leading ~ switches the replacement on, and it then covers each ~ in the value: with HOME
    // as /home/u, "~a~b" becomes "/home/ua/home/ub". A value that starts otherwise, such as
    // "/opt/~x" in the next row, is left as it is.
    QTest::newRow("every tilde replaced")
        << plainRun << "" << "<task><directory default=\"~a~b\"/></task>"
        << "<task><directory default=\"/home/ua/home/ub\"/></task>";
    QTest::newRow("tilde inside left alone")
        << plainRun << "" << "<task><directory default=\"/opt/~x\"/></task>"
        << "<task><directory default=\"/opt/~x\"/></task>";
    QTest::newRow("conditional default")
        << expertRun << "" << "<task><directory default=\"?expert\"/></task>"
        << "<task><directory default=\"yes\"/></task>";
    QTest::newRow("directory dropped by ifset is not patched")
        << plainRun << "" << "<task><directory ifset=\"?expert\"/><directory/></task>"
        << "<task><directory default=\"\"/></task>";
}

void TstTaskPreProc::passes()
{
    QFETCH(QStringList, tokens);
    QFETCH(QString, master);
    QFETCH(QString, in);
    QFETCH(QString, out);
    conditions = tokens;
    masterDirPath = master;
    // The rows with ~ expect this home directory, whatever the account that runs the tests.
    qputenv("HOME", "/home/u");
    QCOMPARE(rewrite(in, threePasses), canonicalXml(out));
}

void TstTaskPreProc::patchDelPaterns_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // The pattern gets a negative lookahead in front, so a name that begins with the item's subdir
    // no longer matches from its start. The subdir is escaped: the dot in "tesk.core" becomes "\."
    // and stands for a dot alone.
    QTest::newRow("one subdir")
        << "<t><item><subdir>tesk.core</subdir><erase>.*</erase></item></t>"
        << "<t><item><subdir>tesk.core</subdir><erase>(?!tesk\\.core).*</erase></item></t>";
    QTest::newRow("subdir deeper in the parent")
        << "<t><item><x><subdir>s</subdir></x><erase>p</erase></item></t>"
        << "<t><item><x><subdir>s</subdir></x><erase>(?!s)p</erase></item></t>";
    // With two subdirs the pattern stays as it was, just as with none; it is changed only when
    // exactly one lies below the parent of erase.
    QTest::newRow("two subdirs")
        << "<t><item><subdir>a</subdir><subdir>b</subdir><erase>p</erase></item></t>"
        << "<t><item><subdir>a</subdir><subdir>b</subdir><erase>p</erase></item></t>";
    QTest::newRow("no subdir")
        << "<t><item><erase>p</erase></item></t>" << "<t><item><erase>p</erase></item></t>";
    QTest::newRow("erase at depth")
        << "<t><page><item><subdir>a</subdir><erase>p</erase></item></page></t>"
        << "<t><page><item><subdir>a</subdir><erase>(?!a)p</erase></item></page></t>";
}

void TstTaskPreProc::patchDelPaterns()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    // The :: is needed because this test method has the same name as the function it tests.
    QCOMPARE(rewrite(in, ::patchDelPaterns), canonicalXml(out));
}

void TstTaskPreProc::patchComponentAttributes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir(tmp.path()).mkpath("core/bin"));
    QFile tool(tmp.filePath("core/bin/tool"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.close();

    // The temporary installation holds core/bin/tool and nothing else. Item by item: the verified
    // file exists; one of two verified files exists, which is enough; the verified file does not
    // exist; nothing to verify, so the directory core is enough; the directory does not exist; no
    // subdir is named.
    const QString task =
        "<task>"
        "<page template=\"title\"><item><subdir>core</subdir></item></page>"
        "<page template=\"composition\">"
        "<item select=\"yes\"><subdir>core</subdir><verify>bin/tool</verify>"
        "<XML_TAG_CheckComponent/></item>"
        "<item select=\"yes\"><subdir>core</subdir><verify>bin/other</verify><verify>bin/tool</verify></item>"
        "<item select=\"yes\"><subdir>core</subdir><verify>bin/missing</verify></item>"
        "<item select=\"yes\"><subdir>core</subdir></item>"
        "<item select=\"yes\"><subdir>absent</subdir></item>"
        "<item select=\"yes\"><name>no subdir</name></item>"
        "<other><subdir>core</subdir></other>"
        "</page>"
        "<page template=\"composition\"><item><subdir>core</subdir></item></page>"
        "</task>";
    // An installed component turns to select="no" and fixed="yes", another one gets fixed="no" and
    // keeps its select. The verify children and the XML_TAG_CheckComponent element are gone in
    // either case. The title page, the element other and the second composition page come back
    // unchanged.
    const QString expected =
        "<task>"
        "<page template=\"title\"><item><subdir>core</subdir></item></page>"
        "<page template=\"composition\">"
        "<item select=\"no\" fixed=\"yes\"><subdir>core</subdir></item>"
        "<item select=\"no\" fixed=\"yes\"><subdir>core</subdir></item>"
        "<item select=\"yes\" fixed=\"no\"><subdir>core</subdir></item>"
        "<item select=\"no\" fixed=\"yes\"><subdir>core</subdir></item>"
        "<item select=\"yes\" fixed=\"no\"><subdir>absent</subdir></item>"
        "<item select=\"yes\" fixed=\"no\"><name>no subdir</name></item>"
        "<other><subdir>core</subdir></other>"
        "</page>"
        "<page template=\"composition\"><item><subdir>core</subdir></item></page>"
        "</task>";
    masterDirPath = tmp.path();
    QCOMPARE(rewrite(task, ::patchComponentAttributes), canonicalXml(expected));

    // Outside an installation nothing counts as installed, even a directory
    // that exists from the root.
    masterDirPath.clear();
    // The item has no select attribute, and none is added for a component that is not installed.
    QCOMPARE(rewrite("<task><page template=\"composition\"><item><subdir>usr</subdir></item></page></task>",
                     ::patchComponentAttributes),
             canonicalXml("<task><page template=\"composition\"><item fixed=\"no\"><subdir>usr</subdir>"
                          "</item></page></task>"));

    // A task without a composition page has to come back as it was.
    const QString none = "<task><page template=\"title\"><item><subdir>core</subdir></item></page></task>";
    QCOMPARE(rewrite(none, ::patchComponentAttributes), canonicalXml(none));
}

void TstTaskPreProc::masterDirFromProgramLocation_data()
{
    QTest::addColumn<QString>("program"); // relative to a fresh directory
    QTest::addColumn<QString>("master");  // relative to it as well; "-" for none
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QString>("osKey");
    QTest::addColumn<QString>("tokens");
    // The master directory is the parent of the path component named tesk-9: for
    // "tesk-9/bin/setup" that is the fresh directory itself, written as an empty string, and for
    // "a/tesk-9/b/c/setup" it is "a". When the name occurs twice, the one nearest to the program
    // counts. Finding it also turns the token "!addition" into "addition".
    QTest::newRow("bin of a release") << "tesk-9/bin/setup" << "" << false << "lin64"
                                      << "addition,!expert,lin64,!legacy";
    QTest::newRow("directly in tesk-9") << "tesk-9/setup" << "" << true << "osx64"
                                        << "addition,expert,osx64,!legacy";
    QTest::newRow("deeper below tesk-9") << "a/tesk-9/b/c/setup" << "a" << false << "lin64"
                                         << "addition,!expert,lin64,!legacy";
    QTest::newRow("program named tesk-9") << "d/tesk-9" << "d" << false << "win64"
                                          << "addition,!expert,win64,!legacy";
    QTest::newRow("nearest tesk-9 wins") << "tesk-9/x/tesk-9/bin/setup" << "tesk-9/x" << false
                                         << "lin64" << "addition,!expert,lin64,!legacy";
    // The component must equal tesk-9 as a whole and in lower case; a longer name on either side,
    // as here and in "mytesk-9", does not count.
    QTest::newRow("tesk-9-beta") << "tesk-9-beta/bin/setup" << "-" << false << "lin64"
                                 << "!addition,!expert,lin64,!legacy";
    QTest::newRow("upper case") << "TESK-9/bin/setup" << "-" << true << "lin64"
                                << "!addition,expert,lin64,!legacy";
    QTest::newRow("mytesk-9") << "mytesk-9/bin/setup" << "-" << false << "lin64"
                              << "!addition,!expert,lin64,!legacy";
}

static bool placeProbe(const QString &target)
{
    // QFile::copy makes no directories, so the path has to exist first. It also refuses to
    // overwrite, which is why each target lies in a fresh temporary directory.
    QDir().mkpath(QFileInfo(target).absolutePath());
    return QFile::copy(PROBE_PATH, target)
           && QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TstTaskPreProc::masterDirFromProgramLocation()
{
    QFETCH(QString, program);
    QFETCH(QString, master);
    QFETCH(bool, expert);
    QFETCH(QString, osKey);
    QFETCH(QString, tokens);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // A temporary path can contain symbolic links, which the probe may report resolved. Comparing
    // plain strings works only if the expected path is resolved too.
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString target = root + "/" + program;
    QVERIFY(placeProbe(target));

    QProcess probe;
    probe.start(target, {expert ? "expert" : "-", osKey});
    QVERIFY(probe.waitForFinished(20000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n');
    QVERIFY(lines.size() >= 2);
    // Three cases: "-" expects no master directory, which equals an empty first line; an empty
    // string expects the fresh directory itself; other values lie below it.
    const QString expectedMaster = master == "-" ? QString() : master.isEmpty() ? root : root + "/" + master;
    QCOMPARE(lines.at(0), expectedMaster);
    QCOMPARE(lines.at(1), tokens);
}

void TstTaskPreProc::wholeTaskInsideInstallation()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString target = root + "/tesk-9/bin/setup";
    QVERIFY(placeProbe(target));
    QFile task(root + "/task.xml");
    QVERIFY(task.open(QIODevice::WriteOnly));
    // The first page stays through its second alternative, since lin64 is passed to the probe and
    // its place below tesk-9 gives addition. The second page goes, because "-" is passed instead
    // of "expert". The directory names no default, so it gets the master directory.
    task.write("<task>"
               "<page ifset=\"? osx64 | lin64 : addition\" template=\"directories\">"
               "<directory><text>Where</text></directory><legacy/></page>"
               "<page ifset=\"?expert\" template=\"update_list\"/>"
               "</task>");
    task.close();

    QProcess probe;
    probe.start(target, {"-", "lin64", task.fileName()});
    QVERIFY(probe.waitForFinished(20000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n');
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.at(0), root);
    // The third line is there because a task file was passed. It holds the whole rewritten task,
    // so the canonical form of this task has to fit on one line.
    QCOMPARE(lines.at(2),
             canonicalXml(QString("<task><page template=\"directories\">"
                                  "<directory default=\"%1\">Where</directory></page></task>")
                              .arg(root)));
}

// Nothing here needs widgets, so the test runs with a plain QCoreApplication and without a
// display.
QTEST_GUILESS_MAIN(TstTaskPreProc)
#include "tst_taskpreproc.moc"
