/*
 * Tests how the selection page turns setup task XML and a server listing into components, packages
 * and data chunks, and how a chunk decides whether a local file must be fetched again. Most tests
 * build a Page, feed it items through read() and compare the resulting components and the recorded
 * message boxes. The chunk tests skip the page and call CDataChunk directly on files in a
 * temporary directory. Page installs itself in the process-wide message handler, so cleanup() has
 * to reset that handler after every test.
 */
#include "envskip.h"
#include "qtx_messagehandler.h"
#include "setup_compdata.h"
#include "setup_selpage.h"
#include "testchild.h"
#include "testfiles.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Runs one test function of a copy of this program as the account nobody and
// fails unless it passed there.
void runAsNobody(const char *function)
{
    // The returned text is empty when the function passed, starts with "skip:" when it could not
    // be run there, and otherwise describes the failure. ENV_SKIP and QVERIFY2 return from this
    // helper only, so a caller should do nothing more after it.
    const QString failure = runTestFunctionAsNobody(function);
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// A selection page with a frame whose message boxes are recorded and
// answered Ok.
struct Page
{
    // The page is given the address of mode, so mode is declared before it: members are built in
    // this order and destroyed in reverse.
    int mode = MODE_SETUP;
    QWidget stack;
    CSetupSelPage page;
    QDomDocument doc;
    QStringList boxes; // "title: text" of every box, in order

    Page() : page(&mode, nullptr)
    {
        // The frame comes before setupPage(). withoutFrame() leaves this call out and then gets
        // neither message boxes nor tree items.
        page.makePageFrame(&stack);
        page.setupPage();
        // The handler is shared by the process and holds one observer that captures this. A second
        // Page in the same test therefore takes over the recording from the first, and no box may
        // be raised once the Page is gone. The checks inside return from the lambda only, yet
        // still mark the test as failed.
        qtx::MessageHandler::instance().setObserver([this](const QString &id, QWidget *widget) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            QVERIFY(box);
            QCOMPARE(box->icon(), QMessageBox::Information);
            boxes << id + ": " + box->informativeText();
        });
        // Answers the box without a user; otherwise a test with a missing pattern would wait for a
        // click.
        qtx::MessageHandler::instance().setAutomaticAnswer("Error", QMessageBox::Ok);
    }
    bool read(const QString &items, const QString &listing = QString())
    {
        doc.setContent("<page template=\"composition\"><title>Parts</title>" + items + "</page>");
        // The result is true only if the title and every single value of the items were present,
        // so tests with sparse items expect false or ignore it.
        return page.readSetupTask2(doc.documentElement(), listing);
    }
};

// "name|md5|size" of each chunk, chunks joined by blanks.
QString describeChunks(const CPackage *package)
{
    QStringList chunks;
    for (const CDataChunk *chunk : package->chunks)
        chunks << chunk->name + "|" + chunk->md5 + "|" + QString::number(chunk->size);
    return chunks.join(' ');
}

QString notFound(const QString &pattern)
{
    // The first "Error" is the id of the box, put in front by the observer in Page; the second
    // belongs to the text of the box itself.
    return "Error: Error: pattern \"" + pattern + "\" not found on server.";
}

} // namespace

class TstCompData : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        // Runs after each test function and each data row. The observer points into a Page or a
        // local variable that no longer exists by then.
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void listing_data();
    void listing();
    void packagesOfSeveralComponents();
    void itemValues();
    void itemDefaults();
    void subdirAndSize_data();
    void subdirAndSize();
    void selectAndFixed_data();
    void selectAndFixed();
    void safeNames_data();
    void safeNames();
    void differ_data();
    void differ();
    void differBeyond4GiB();
    void unreadableFile();
    void withoutFrame();
};

void TstCompData::listing_data()
{
    QTest::addColumn<QString>("patterns"); // name_pattern elements of one item
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QStringList>("packages"); // describeChunks of each package
    QTest::addColumn<QStringList>("messages");

    const QString a = "<name_pattern>pkg_a</name_pattern>";
    QTest::newRow("md5 size name") << a << "0123abcd 100 pkg_a.001\n"
                                   << QStringList{ "pkg_a.001|0123abcd|100" } << QStringList();
    // A line in long format has nine pieces: the size is the fifth, the name the ninth, and there
    // is no MD5, which leaves the middle field empty.
    QTest::newRow("long listing") << a << "-rw-r--r-- 1 web web 2048 Jan 12 2024 pkg_a.002"
                                  << QStringList{ "pkg_a.002||2048" } << QStringList();
    QTest::newRow("runs of blanks") << a << "   AB   7   pkg_a.x   \n\n"
                                    << QStringList{ "pkg_a.x|AB|7" } << QStringList();
    // A pattern matches only at the start of a name, so xpkg_a.1 is passed over. The chunks keep
    // the order of the listing and are not sorted: pkg_a.2 stays before pkg_a.1.
    QTest::newRow("listing order, other names passed over")
        << a << "M1 5 pkg_a.2\nM2 6 other.1\nM3 7 pkg_a.1\nM4 8 xpkg_a.1"
        << QStringList{ "pkg_a.2|M1|5 pkg_a.1|M3|7" } << QStringList();
    QTest::newRow("pattern in other case") << "<name_pattern>PKG_A</name_pattern>" << "M 5 pkg_a.1"
                                           << QStringList{ "" } << QStringList{ notFound("PKG_A") };
    // Only lines of exactly three or nine pieces count. Here the lines have four, eight, ten, two
    // and one, so nothing is taken although every name would match.
    QTest::newRow("four, eight and ten pieces")
        << a
        << "M 5 pkg_a.1 x\n-rw-r--r-- 1 w w 9 Jan 12 pkg_a.2\n-rw-r--r-- 1 w w 9 Jan 12 2024 pkg_a 3\n"
           "M 5\npkg_a.4"
        << QStringList{ "" } << QStringList{ notFound("pkg_a") };
    // Only blanks separate pieces. The tab leaves the first line with two pieces, so it is
    // dropped, while the carriage return of the second line stays part of the name.
    QTest::newRow("tab and carriage return are ordinary")
        << a << "M\t5 pkg_a.1\nM 6 pkg_a.2\r\n" << QStringList{ "pkg_a.2\r|M|6" } << QStringList();
    QTest::newRow("size at the 32-bit limit") << a << "M 2147483647 pkg_a.1"
                                              << QStringList{ "pkg_a.1|M|2147483647" } << QStringList();
    // One more than 2147483647 no longer fits and reads 0. The chunks are still listed, but a
    // package whose sizes add up to 0 is reported as not found.
    QTest::newRow("sizes beyond the 32-bit limit read 0")
        << a << "M 2147483648 pkg_a.1\nM 5000000000 pkg_a.2\nM -2147483649 pkg_a.3"
        << QStringList{ "pkg_a.1|M|0 pkg_a.2|M|0 pkg_a.3|M|0" } << QStringList{ notFound("pkg_a") };
    // A leading plus, a tab or a hex prefix makes the size 0, while a minus sign is accepted. The
    // total is -3 + 7 = 4, so no message is expected.
    QTest::newRow("size with a sign, blanks or tabs reads 0")
        << a << "M +5 pkg_a.1\nM 5\t pkg_a.2\nM \t5 pkg_a.3\nM 0x10 pkg_a.4\nM -3 pkg_a.5\nM 7 pkg_a.6"
        << QStringList{ "pkg_a.1|M|0 pkg_a.2|M|0 pkg_a.3|M|0 pkg_a.4|M|0 pkg_a.5|M|-3 pkg_a.6|M|7" }
        << QStringList();
    QTest::newRow("non-numeric size reads 0, other chunks count")
        << a << "M 12k pkg_a.1\nM 3 pkg_a.2" << QStringList{ "pkg_a.1|M|0 pkg_a.2|M|3" } << QStringList();
    QTest::newRow("zero-byte chunks are not found")
        << a << "M 0 pkg_a.1\nM 0 pkg_a.2" << QStringList{ "pkg_a.1|M|0 pkg_a.2|M|0" }
        << QStringList{ notFound("pkg_a") };
    // One line can feed several packages: pkg_a.1 goes to both, pkg_b.1 only to the shorter
    // pattern.
    QTest::newRow("patterns that are prefixes of each other")
        << "<name_pattern>pkg</name_pattern><name_pattern>pkg_a</name_pattern>"
        << "M 1 pkg_a.1\nN 2 pkg_b.1"
        << QStringList{ "pkg_a.1|M|1 pkg_b.1|N|2", "pkg_a.1|M|1" } << QStringList();
    // The value of phony is compared without regard to case, unlike select and fixed. It only
    // silences the message: a phony pattern that does match still gets its chunks.
    QTest::newRow("phony in capitals matches nothing silently")
        << "<name_pattern phony=\"YES\">none</name_pattern><name_pattern phony=\"Yes\">pkg_a</name_pattern>"
        << "M 1 pkg_a.1" << QStringList{ "", "pkg_a.1|M|1" } << QStringList();
    QTest::newRow("phony no is reported")
        << "<name_pattern phony=\"no\">none</name_pattern>" << "M 1 pkg_a.1" << QStringList{ "" }
        << QStringList{ notFound("none") };
    // Patterns are trimmed, those left empty are dropped, and a name_pattern nested in another
    // element is found as well.
    QTest::newRow("empty patterns make no package")
        << "<name_pattern>  </name_pattern><name_pattern/><group><name_pattern> pkg_a </name_pattern></group>"
        << "M 1 pkg_a.1" << QStringList{ "pkg_a.1|M|1" } << QStringList();
    QTest::newRow("empty listing") << a + "<name_pattern>pkg_b</name_pattern>" << ""
                                   << QStringList{ "", "" }
                                   << QStringList{ notFound("pkg_a"), notFound("pkg_b") };

    // Names that would lead out of the local directory are refused.
    QTest::newRow("name with a folder") << "<name_pattern>pkg</name_pattern>"
                                        << "M 1 pkg/a\nM 2 pkg_ok" << QStringList{ "pkg_ok|M|2" }
                                        << QStringList();
    QTest::newRow("climbing names only") << "<name_pattern>pkg</name_pattern>"
                                         << "M 1 pkg/../../etc/passwd\n-rw-r--r-- 1 w w 9 Jan 1 2024 pkg/.."
                                         << QStringList{ "" } << QStringList{ notFound("pkg") };
    // The names "." and ".." are refused although the pattern matches them; a name that merely
    // starts with a dot is kept.
    QTest::newRow("dot names") << "<name_pattern>.</name_pattern>" << "M 1 ..\nM 1 .\nM 3 .pkg"
                               << QStringList{ ".pkg|M|3" } << QStringList();
    // The slashes of an http address do not count as folders. The pattern itself stays
    // case-sensitive, so each spelling gets only its own chunk.
    QTest::newRow("http address is a whole URL")
        << "<name_pattern>http://</name_pattern><name_pattern>HTTP://</name_pattern>"
        << "M 4 http://mirror/d/pkg.1\nM 5 HTTP://mirror/pkg.2"
        << QStringList{ "http://mirror/d/pkg.1|M|4", "HTTP://mirror/pkg.2|M|5" } << QStringList();
    // The pattern matches all three lines. Two are refused for a ".." step in the path, the third
    // because an https address is not accepted as a name.
    QTest::newRow("http address that climbs")
        << "<name_pattern>http</name_pattern>"
        << "M 4 http://mirror/../../../etc/passwd\nM 4 http://m/a/..\nM 5 https://mirror/pkg.1"
        << QStringList{ "" } << QStringList{ notFound("http") };
}

void TstCompData::listing()
{
    QFETCH(QString, patterns);
    QFETCH(QString, listing);
    QFETCH(QStringList, packages);
    QFETCH(QStringList, messages);

    Page p;
    // The item carries every single value, so read() succeeds whatever the patterns do: a pattern
    // that is not found does not make the reading fail.
    QVERIFY(p.read("<item><name>A</name><ref>a</ref><desc>d</desc><size>1</size><subdir>a</subdir>"
                   "<open_url/>"
                   + patterns + "</item>",
                   listing));
    QCOMPARE(p.page.components.size(), 1);
    const CCompData *comp = p.page.components.first();
    QStringList got;
    for (const CPackage *package : comp->packageList) {
        got << describeChunks(package);
        qint64 sum = 0;
        for (const CDataChunk *chunk : package->chunks)
            sum += chunk->size;
        QCOMPARE(package->total, sum);
    }
    QCOMPARE(got, packages);
    // The main package is the first one, even when it matched nothing or is phony.
    QCOMPARE(comp->mainPackage, comp->packageList.value(0, nullptr));
    QCOMPARE(p.boxes, messages);
}

// One listing line feeds every matching package of every component, each
// with a chunk of its own.
void TstCompData::packagesOfSeveralComponents()
{
    Page p;
    // The result is not checked, because items this sparse make read() return false. The empty
    // part in "b,,c" must vanish from refs.
    p.read("<item><name>A</name><name_pattern ref=\"b,,c\">lib</name_pattern></item>"
           "<item><name>B</name><name_pattern>lib_</name_pattern><name_pattern>x</name_pattern></item>",
           "M 10 lib_1\nN 20 lib_2\n");
    QCOMPARE(p.page.components.size(), 2);
    CPackage *a = p.page.components[0]->packageList.value(0);
    CPackage *b = p.page.components[1]->packageList.value(0);
    QVERIFY(a && b);
    QCOMPARE(describeChunks(a), QString("lib_1|M|10 lib_2|N|20"));
    QCOMPARE(describeChunks(b), describeChunks(a));
    // Sharing one chunk between two packages would tie their state together, so equal content has
    // to come from separate objects.
    QVERIFY(a->chunks[0] != b->chunks[0]);
    QCOMPARE(a->total, qint64(30));
    QCOMPARE(a->refs, QStringList({ "b", "c" }));
    QCOMPARE(a->phony, false);
    QCOMPARE(p.page.components[1]->packageList.size(), 2);
    QCOMPARE(p.page.components[1]->mainPackage, b);
    QCOMPARE(p.boxes, QStringList{ notFound("x") });
}

void TstCompData::itemValues()
{
    Page p;
    // The blanks are deliberate. Single values have runs of white space collapsed and their ends
    // trimmed, and {b} in the description becomes <b>. Lists also collect elements nested deeper,
    // such as those in files and deps, while only the first name counts.
    QVERIFY(p.read("<item select=\"must\" fixed=\"yes\">"
                   "<name>  Base \n system </name><ref> base </ref>"
                   "<desc>The {b}core{/b}  part</desc><size> 12 </size>"
                   "<open_url> http://example.org/base </open_url><subdir> core/bin </subdir>"
                   "<erase> old* </erase><uninstall> bin/x </uninstall>"
                   "<files><erase>older</erase><uninstall/></files>"
                   "<check_component>lib </check_component><check_component>doc</check_component>"
                   "<check_dependency>perl</check_dependency><deps><check_dependency> tar</check_dependency></deps>"
                   "<verify>bin/tool</verify><verify> lib</verify>"
                   "<name>second name is not read</name>"
                   "</item>"));
    const CCompData *c = p.page.components.first();
    QCOMPARE(c->name, QString("Base system"));
    QCOMPARE(c->ref, QString("base"));
    QCOMPARE(c->desc, QString("The <b>core</b> part"));
    // The task gives sizes in units of 1000 bytes: 12 becomes 12000.
    QCOMPARE(c->size, qint64(12000));
    QCOMPARE(c->open_url, QString("http://example.org/base"));
    QCOMPARE(c->subdir, QString("core/bin/"));
    QCOMPARE(c->erase, QStringList({ "old*", "older" }));
    // The entries of erase and uninstall are trimmed, and an empty element still adds an empty
    // entry.
    QCOMPARE(c->uninstall, QStringList({ "bin/x", "" }));
    // The check and verify lists keep their text as written, so the blank in "lib " survives.
    QCOMPARE(c->check_component, QStringList({ "lib ", "doc" }));
    QCOMPARE(c->check_dependency, QStringList({ "perl", " tar" }));
    QCOMPARE(c->verify, QStringList({ "bin/tool", " lib" }));
    QCOMPARE(c->select, 2);
    QCOMPARE(c->initSelect, 2);
    QCOMPARE(c->present, true);
    QVERIFY(c->packageList.isEmpty());
    // Reading the task creates only the tree item of the selection page; the pointers to a
    // progress bar and a download item stay null.
    QVERIFY(!c->mainPackage && !c->progressBar && !c->dnlItem);
    QVERIFY(c->selItem);
}

void TstCompData::itemDefaults()
{
    Page p;
    // A name that holds an element instead of plain text counts as missing. Missing text values
    // get the marker "XML Error", while a missing size gives 0 and a missing address an empty
    // string.
    QVERIFY(!p.read("<item><name><b>x</b></name></item>"));
    const CCompData *c = p.page.components.first();
    QCOMPARE(c->name, QString("XML Error"));
    QCOMPARE(c->ref, QString("XML Error"));
    QCOMPARE(c->desc, QString("XML Error"));
    QCOMPARE(c->size, qint64(0));
    QCOMPARE(c->open_url, QString());
    // The marker goes through the same step as a real folder name and gets a slash appended.
    QCOMPARE(c->subdir, QString("XML Error/"));
    QCOMPARE(c->select, 0);
    QCOMPARE(c->present, false);
    QVERIFY(c->erase.isEmpty() && c->uninstall.isEmpty() && c->verify.isEmpty());

    // Every single value present makes the reading succeed; the title too.
    Page complete;
    // Presence is what counts, not content: the empty open_url and subdir elements are enough.
    const QString values = "<name>n</name><ref>r</ref><desc>d</desc><size>1</size><open_url/><subdir/>";
    QVERIFY(complete.read("<item>" + values + "</item>"));
    Page untitled;
    // The document is set directly because read() would add a title. The label then shows "XML
    // error" with a small e, unlike the marker for item values.
    untitled.doc.setContent("<page><item>" + values + "</item></page>");
    QVERIFY(!untitled.page.readSetupTask2(untitled.doc.documentElement(), QString()));
    QCOMPARE(untitled.page.titleLabel->text(), QString("XML error"));
}

void TstCompData::subdirAndSize_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<QString>("subdir");
    QTest::addColumn<qint64>("size");
    QTest::newRow("subdir gets a slash") << "<subdir>apps/x</subdir><size>12</size>" << "apps/x/"
                                         << qint64(12000);
    QTest::newRow("subdir keeps its slash") << "<subdir>apps/</subdir><size>-3</size>" << "apps/"
                                            << qint64(-3000);
    // No slash is added to an empty subdir, which would otherwise turn into the absolute path "/".
    QTest::newRow("empty subdir stays empty") << "<subdir></subdir><size>abc</size>" << "" << qint64(0);
    QTest::newRow("blank subdir simplifies to empty") << "<subdir>  </subdir>" << "" << qint64(0);
    // The conversion to qint64 comes before the multiplication, since 2147483647 * 1000 does not
    // fit an int.
    QTest::newRow("largest size") << "<subdir>/opt/x</subdir><size>2147483647</size>" << "/opt/x/"
                                  << qint64(2147483647) * 1000;
    // The number is read as a 32-bit value before it is scaled, so 2147483648 gives 0. The absent
    // subdir shows the marker with its slash.
    QTest::newRow("size beyond 32 bits") << "<size>2147483648</size>" << "XML Error/" << qint64(0);
}

void TstCompData::subdirAndSize()
{
    QFETCH(QString, children);
    QFETCH(QString, subdir);
    QFETCH(qint64, size);
    Page p;
    p.read("<item>" + children + "</item>");
    QCOMPARE(p.page.components.first()->subdir, subdir);
    QCOMPARE(p.page.components.first()->size, size);
}

void TstCompData::selectAndFixed_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<int>("select");
    QTest::addColumn<bool>("present");
    QTest::newRow("none") << "" << 0 << false;
    QTest::newRow("yes") << "select=\"yes\" fixed=\"no\"" << 1 << false;
    QTest::newRow("must") << "select=\"must\"" << 2 << false;
    // The values of select and fixed must be in lower case; any other spelling counts as not
    // given.
    QTest::newRow("capitals") << "select=\"YES\" fixed=\"Yes\"" << 0 << false;
    QTest::newRow("other values") << "select=\"1\" fixed=\"true\"" << 0 << false;
    // fixed sets present alone. The component stays unselected and its box unchecked.
    QTest::newRow("fixed") << "select=\"no\" fixed=\"yes\"" << 0 << true;
}

void TstCompData::selectAndFixed()
{
    QFETCH(QString, attributes);
    QFETCH(int, select);
    QFETCH(bool, present);
    Page p;
    p.read("<item " + attributes + "/>");
    const CCompData *c = p.page.components.first();
    QCOMPARE(c->select, select);
    QCOMPARE(c->initSelect, select);
    QCOMPARE(c->present, present);
    // Both 1 and 2 show as a checked box; the difference between them is only in select.
    QCOMPARE(c->selItem->checkState(CSetupSelPage::COL_COMPONENT), select ? Qt::Checked : Qt::Unchecked);
}

void TstCompData::safeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "pkg_a.001" << true;
    // Two dots matter only as a whole name or a whole step of a path, not inside a name.
    QTest::newRow("dots inside") << "pkg..001" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("folder") << "a/b" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("http") << "http://host/d/pkg" << true;
    QTest::newRow("http in capitals") << "Http://host/pkg" << true;
    QTest::newRow("http climbing") << "http://host/../../x" << false;
    QTest::newRow("http ending in dot dot") << "http://host/a/.." << false;
    // Only http is recognised as an address, in either case. https and ftp names are judged like
    // file names and fail because of their slashes.
    QTest::newRow("https") << "https://host/pkg" << false;
    QTest::newRow("ftp") << "ftp://host/pkg" << false;
}

void TstCompData::safeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(CDataChunk::isSafeName(name), safe);
}

namespace {
enum LocalKind { Missing, Directory, File, LinkToFile, BrokenLink };
}
// Needed to pass the enum through QTest columns. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(LocalKind)

void TstCompData::differ_data()
{
    QTest::addColumn<LocalKind>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("differs");

    const QByteArray hundred(100, 'x');
    // Crosses the 1,000,000-byte read blocks.
    QByteArray big(2500001, '\0');
    // The i / 1000 term and the odd factor make the blocks differ: a byte 1,000,000 further on is
    // higher by 168 modulo 256. A block that is skipped or read twice thus changes the MD5.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 1000);
    QByteArray bigChanged = big;
    // The changed byte lies in the third, partly filled block, so the difference shows only if the
    // file is read to its end.
    bigChanged[big.size() - 1] = char(bigChanged[big.size() - 1] + 1);

    QTest::newRow("missing") << Missing << QByteArray() << "" << qint64(0) << true;
    // A missing file is not the same as an empty one, even when the listed size and MD5 are those
    // of an empty file.
    QTest::newRow("missing with md5") << Missing << QByteArray() << md5Of("") << qint64(0) << true;
    QTest::newRow("directory") << Directory << QByteArray() << "" << qint64(4096) << true;
    QTest::newRow("broken link") << BrokenLink << QByteArray() << "" << qint64(0) << true;
    QTest::newRow("link to a good file") << LinkToFile << hundred << md5Of(hundred) << qint64(100) << false;
    QTest::newRow("link to a file of the size") << LinkToFile << hundred << "" << qint64(100) << false;
    QTest::newRow("same size") << File << hundred << "" << qint64(100) << false;
    // Without an MD5 a size that is off by up to 3 bytes is accepted: 100 against 97 or 103
    // passes, 100 against 96 or 104 does not.
    QTest::newRow("3 bytes longer") << File << hundred << "" << qint64(97) << false;
    QTest::newRow("3 bytes shorter") << File << hundred << "" << qint64(103) << false;
    QTest::newRow("4 bytes longer") << File << hundred << "" << qint64(96) << true;
    QTest::newRow("4 bytes shorter") << File << hundred << "" << qint64(104) << true;
    QTest::newRow("empty file listed empty") << File << QByteArray() << "" << qint64(0) << false;
    QTest::newRow("md5 upper case") << File << hundred << md5Of(hundred) << qint64(100) << false;
    QTest::newRow("md5 lower case") << File << hundred << md5Of(hundred).toLower() << qint64(100) << false;
    // When an MD5 is given it decides alone: 100 bytes listed as 5 are still accepted.
    QTest::newRow("md5 decides, not the size") << File << hundred << md5Of(hundred) << qint64(5) << false;
    QTest::newRow("md5 differs") << File << hundred << md5Of("y") << qint64(100) << true;
    QTest::newRow("md5 of several blocks") << File << big << md5Of(big) << qint64(0) << false;
    QTest::newRow("last byte changed") << File << bigChanged << md5Of(big) << qint64(big.size()) << true;
}

void TstCompData::differ()
{
    QFETCH(LocalKind, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, md5);
    QFETCH(qint64, size);
    QFETCH(bool, differs);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // differ() gets the directory with its closing slash, here and in the other tests.
    const QString dir = tmp.path() + "/";
    const QString local = dir + "pkg.001";
    const QString target = dir + "elsewhere.bin";
    switch (kind) {
    case Missing: break;
    case Directory: QVERIFY(QDir().mkdir(local)); break;
    case File: QVERIFY(writeFile(local, content)); break;
    case LinkToFile:
        QVERIFY(writeFile(target, content));
        QVERIFY(QFile::link(target, local));
        break;
    // The target is never written in this case, so the link leads nowhere.
    case BrokenLink: QVERIFY(QFile::link(target, local)); break;
    }
    CDataChunk chunk;
    chunk.name = "pkg.001";
    chunk.md5 = md5;
    chunk.size = size;
    QCOMPARE(chunk.differ(dir), differs);
}

// Sizes are compared in full, not cut to 32 bits: a local file 4 GiB and 10
// bytes long is not a 10-byte chunk. The file is sparse.
void TstCompData::differBeyond4GiB()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QFile file(tmp.filePath("big"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The length is 4294967306 bytes, which cut to 32 bits would be exactly the listed 10. A file
    // system that cannot hold it skips the test instead of failing it.
    if (!file.resize((qint64(1) << 32) + 10))
        ENV_SKIP("the file system holds no file of 4 GiB");
    file.close();
    CDataChunk chunk;
    chunk.name = "big";
    chunk.size = 10;
    QVERIFY(chunk.differ(tmp.path() + "/"));
    // The largest size a listing can give. The difference is 2147483659, which would turn negative
    // if it were cut to a signed 32-bit number.
    chunk.size = 2147483647;
    QVERIFY(chunk.differ(tmp.path() + "/"));

    // A name that leads out of the directory is never looked at: the good
    // copy beside the directory does not count.
    QVERIFY(QDir().mkdir(tmp.filePath("inner")));
    QVERIFY(writeFile(tmp.filePath("good"), "abc"));
    CDataChunk outside;
    // Seen from inner, this path leads to the 3-byte file just written, so name and size would
    // fit. Only the refusal of the name makes the chunk differ, as the check of the same file
    // under its plain name shows.
    outside.name = "../good";
    outside.size = 3;
    QVERIFY(outside.differ(tmp.filePath("inner") + "/"));
    outside.name = "good";
    QVERIFY(!outside.differ(tmp.path() + "/"));
}

// Run as an ordinary account, since root reads any file.
void TstCompData::unreadableFile()
{
    if (::geteuid() == 0) {
        // The copy started here runs this same function as nobody, skips this branch and does the
        // real checks below.
        runAsNobody("unreadableFile");
        return;
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("locked"), "content"));
    QVERIFY(QFile::setPermissions(tmp.filePath("locked"), QFile::WriteOwner));
    // Confirms that the file cannot be opened for reading; otherwise the next check would prove
    // nothing.
    QVERIFY(!QFile(tmp.filePath("locked")).open(QIODevice::ReadOnly));

    CDataChunk chunk;
    chunk.name = "locked";
    chunk.md5 = md5Of("content");
    chunk.size = 7;
    // A file that cannot be read cannot be checked against its MD5, so it counts as different
    // although size and content are right.
    QVERIFY(chunk.differ(tmp.path() + "/"));
    // Without an MD5 only the size is looked at, which needs no reading.
    chunk.md5.clear();
    QVERIFY(!chunk.differ(tmp.path() + "/"));
}

// Without a frame the components are read all the same and a missing
// package is only printed.
void TstCompData::withoutFrame()
{
    // makePageFrame() is not called on this page, which is the point of the test.
    int mode = MODE_CHECK_SILENT;
    CSetupSelPage page(&mode, nullptr);
    page.setupPage();
    QDomDocument doc;
    doc.setContent(QString("<page><title>T</title><item select=\"yes\"><name>A</name>"
                   "<name_pattern>gone</name_pattern><name_pattern>pkg</name_pattern></item></page>"));
    int boxes = 0;
    qtx::MessageHandler::instance().setObserver([&](const QString &, QWidget *) { ++boxes; });
    page.readSetupTask2(doc.documentElement(), "M 5 pkg.1");
    // The pattern "gone" matches nothing, yet no box may appear. No automatic answer is set, as
    // none should be needed.
    QCOMPARE(boxes, 0);
    QCOMPARE(page.components.size(), 1);
    // The unmatched pattern keeps its place as package 0, so the matched one is at index 1.
    QCOMPARE(describeChunks(page.components[0]->packageList.value(1)), QString("pkg.1|M|5"));
    QVERIFY(!page.components[0]->selItem);

    // Reading again replaces the components.
    doc.setContent(QString("<page><item/><item/></page>"));
    page.readSetupTask2(doc.documentElement(), QString());
    // Two and not three: the component of the first reading is gone.
    QCOMPARE(page.components.size(), 2);
    QCOMPARE(page.components[1]->name, QString("XML Error"));
}

// The test class is declared in a source file, so its moc output has to be included below for the
// signals and slots code to be built.
QTEST_MAIN(TstCompData)
#include "tst_compdata.moc"
