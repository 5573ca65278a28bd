// The demo installer server that the build makes (tools/mkdemoinstaller):
// its setup task, its listing and the package chunks the listing names, read
// by the rules the wizard applies to them, and what the wizard does with
// them on an installation of the demo.
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFileInfo>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include <pwd.h>
#include <unistd.h>

#include "qtx_messagehandler.h"
#include "setup_selpage.h"
#include "setup_taskpreproc.h"
#include "setup_window.h"
#include "testchild.h"
#include "testfiles.h"
#include "update_data.h"
#include "wizardhome.h"

namespace {

const QString made = QStringLiteral(DEMO_INSTALLER_DIR);
const QString demo = QStringLiteral(DEMO_DIR);
const QString tool = QStringLiteral(MKDEMOINSTALLER);

struct Chunk
{
    QString name;
    QString md5; // empty for a long-listing line
    qint64 size = -1;
};

// A listing line cut at blanks: nine pieces are a long directory listing
// entry (size fifth, name ninth), three are MD5, size and name; any other
// line names no file.
bool parseLine(const QString &line, Chunk &chunk)
{
    const QStringList p = line.split(' ', Qt::SkipEmptyParts);
    if (p.size() == 9)
        chunk = {p[8], QString(), p[4].toLongLong()};
    else if (p.size() == 3)
        chunk = {p[2], p[0], p[1].toLongLong()};
    else
        return false;
    return true;
}

QList<Chunk> listing()
{
    QList<Chunk> chunks;
    for (const QString &line : QString::fromLatin1(readFile(made + "/directory.lst")).split('\n')) {
        Chunk c;
        if (parseLine(line, c))
            chunks << c;
    }
    return chunks;
}

QList<Chunk> chunksOf(const QString &pattern)
{
    QList<Chunk> matched;
    for (const Chunk &c : listing()) {
        if (c.name.startsWith(pattern))
            matched << c;
    }
    return matched;
}

QByteArray packageBytes(const QString &pattern)
{
    QByteArray bytes;
    for (const Chunk &c : chunksOf(pattern))
        bytes += readFile(made + "/" + c.name);
    return bytes;
}

QStringList tarMembers(const QString &pattern)
{
    return runProgram("tar", {"-tzf", "-"}, packageBytes(pattern)).split('\n', Qt::SkipEmptyParts);
}

QDomDocument task()
{
    QDomDocument doc;
    doc.setContent(readFile(made + "/sm_task.xml"));
    return doc;
}

QDomElement pageOf(const QDomDocument &doc, const QString &name)
{
    const QDomNodeList pages = doc.elementsByTagName("page");
    for (int i = 0; i < pages.size(); ++i) {
        if (pages.at(i).toElement().attribute("template") == name)
            return pages.at(i).toElement();
    }
    return QDomElement();
}

QDomElement compositionPage(const QDomDocument &doc)
{
    return pageOf(doc, "composition");
}

// The file names of the task's fetch elements, by type.
QMap<QString, QString> fetched(const QDomDocument &doc)
{
    QMap<QString, QString> files;
    const QDomNodeList list = doc.elementsByTagName("fetch");
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement e = list.at(i).toElement();
        files.insert(e.attribute("type").trimmed(), e.text().trimmed());
    }
    return files;
}

QString childText(const QDomElement &e, const QString &tag)
{
    return e.firstChildElement(tag).text().simplified();
}

QStringList allTexts(const QDomElement &e, const QString &tag)
{
    QStringList texts;
    const QDomNodeList list = e.elementsByTagName(tag);
    for (int i = 0; i < list.size(); ++i)
        texts << list.at(i).toElement().text();
    return texts;
}

QDomElement itemByRef(const QString &ref)
{
    const QDomNodeList items = compositionPage(task()).elementsByTagName("item");
    for (int i = 0; i < items.size(); ++i) {
        if (childText(items.at(i).toElement(), "ref") == ref)
            return items.at(i).toElement();
    }
    return QDomElement();
}

} // namespace

class TestDemoInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void taskPagesInOrder();
    void installerScriptServed();
    void installPage();
    void destinationInHomeDirectory();
    void listingNamesTheChunks();
    void bothListingFormsOccur();
    void components_data();
    void components();
    void componentReferences();
    void packageContents_data();
    void packageContents();
    void coreHoldsTheDemoInstallation();
    void unpackedCoreIsAnInstallation();
    void rebuildGivesTheSameServer();
    void removeFromAnInstallation_data();
    void removeFromAnInstallation();

private:
    // A shown installer window on the demo server, moved forward from the
    // title page to the components; null when it did not get there.
    std::unique_ptr<CSetupWindow> onComponentsPage();
    // The components of the window's selection page, by ref.
    static QMap<QString, CCompData *> componentsOf(CSetupWindow &w);
    static int currentPageId(CSetupWindow &w);
    // Moves on from the components (downloading when there is something to
    // download) and presses Install, whose text goes to buttonText; true
    // when the run ended as finished.
    bool installFromComponents(CSetupWindow &w, QString *buttonText = nullptr);
    // As root, the test's home goes to an ordinary account, as a user's own
    // installation belongs to the user: it then needs no administrative
    // rights.
    void giveHomeAway();

    QTemporaryDir home;
    QStringList boxes; // "identifier|text" of each box shown
};

void TestDemoInstaller::initTestCase()
{
    QVERIFY(home.isValid());
    useAsHome(home);
}

void TestDemoInstaller::init()
{
    QFile::remove(QSettings("TESK", "raduda").fileName());
    QDir(home.filePath("tesk-demo")).removeRecursively();
    QDir(home.filePath(".cache")).removeRecursively();
    recordBoxes(boxes);
    // A dialog nobody expects would wait for a user who is not there.
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::Reject);
}

void TestDemoInstaller::cleanup()
{
    resetMessageHandler();
}

void TestDemoInstaller::taskPagesInOrder()
{
    QDomDocument doc;
    const QByteArray text = readFile(made + "/sm_task.xml");
    QString err;
    QVERIFY2(doc.setContent(text, &err), qPrintable(err));
    QVERIFY2(!text.contains("@kB:"), "a package size marker was left in the task");

    QStringList templates;
    const QDomNodeList pages = doc.elementsByTagName("page");
    for (int i = 0; i < pages.size(); ++i)
        templates << pages.at(i).toElement().attribute("template");
    QCOMPARE(templates, QStringList({"title", "directories", "composition", "downloads", "install"}));

    const QDomElement fetch = doc.documentElement().firstChildElement("fetch");
    QCOMPARE(fetch.attribute("type"), QString("directory"));
    QVERIFY(QFileInfo(made + "/" + fetch.text().trimmed()).isFile());
}

// The installer comes with the setup data, served as it is in the sources.
void TestDemoInstaller::installerScriptServed()
{
    const QMap<QString, QString> files = fetched(task());
    QCOMPARE(files.keys(), QStringList({"directory", "unpack_script"}));
    const QString name = files.value("unpack_script");
    QVERIFY2(!name.isEmpty() && !name.contains('/'), qPrintable(name));
    const QByteArray served = readFile(made + "/" + name);
    QCOMPARE(served, readFile(demo + "/installer/" + name));
    QVERIFY(served.startsWith("#!/bin/sh\n"));
    const QString syntax = runProgram("sh", {"-n", made + "/" + name});
    QVERIFY2(!syntax.startsWith("<failed>"), qPrintable(syntax));
}

// What the installation page reads: a title that begins with text, and the
// buttons it may show from the task (Install and Finish are its own).
void TestDemoInstaller::installPage()
{
    const QDomElement page = pageOf(task(), "install");
    QVERIFY(!page.isNull());
    QCOMPARE(page.attribute("ignore"), QString("no"));
    const QDomElement title = page.firstChildElement("title");
    QVERIFY(title.firstChild().isText());
    QVERIFY(!title.text().trimmed().isEmpty());
    QCOMPARE(childText(page, "back"), QString("1"));
    QCOMPARE(childText(page, "cancel"), QString("1"));
    for (const QString &tag : {"next", "finish", "download", "update"})
        QVERIFY2(page.firstChildElement(tag).isNull(), qPrintable(tag));
}

void TestDemoInstaller::destinationInHomeDirectory()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    QDomDocument doc = task();
    taskPreProc(false, "lin64", doc);
    qputenv("HOME", oldHome);

    QString destination;
    const QDomNodeList dirs = doc.elementsByTagName("directory");
    for (int i = 0; i < dirs.size(); ++i) {
        const QDomElement d = dirs.at(i).toElement();
        if (d.attribute("name") == "destination")
            destination = d.attribute("default");
    }
    QVERIFY2(destination.startsWith(home.path() + "/"), qPrintable(destination));
    QVERIFY(destination.size() > home.path().size() + 1);
}

void TestDemoInstaller::listingNamesTheChunks()
{
    const QList<Chunk> chunks = listing();
    QVERIFY(!chunks.isEmpty());
    QStringList listed;
    for (const Chunk &c : chunks) {
        QVERIFY2(!c.name.contains('/') && !c.name.contains(".."), qPrintable(c.name));
        const QString path = made + "/" + c.name;
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(c.name));
        QCOMPARE(QFileInfo(path).size(), c.size);
        if (!c.md5.isEmpty())
            QCOMPARE(md5Of(readFile(path)), c.md5.toUpper());
        listed << c.name;
    }
    // Nothing is served that neither the listing nor the task names.
    QStringList served = QDir(made).entryList(QDir::Files, QDir::Name);
    served.removeAll("sm_task.xml");
    for (const QString &name : fetched(task()))
        served.removeAll(name);
    listed.sort();
    QCOMPARE(served, listed);
}

void TestDemoInstaller::bothListingFormsOccur()
{
    int withMd5 = 0, longForm = 0;
    for (const Chunk &c : listing())
        ++(c.md5.isEmpty() ? longForm : withMd5);
    QVERIFY(withMd5 > 0);
    QVERIFY(longForm > 0);
}

void TestDemoInstaller::components_data()
{
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("select");
    QTest::addColumn<bool>("phony");

    QTest::newRow("core") << "core" << "must" << false;
    QTest::newRow("quickref") << "quickref" << "must" << true;
    QTest::newRow("examples") << "examples" << "yes" << false;
    QTest::newRow("tutorial") << "tutorial" << "no" << false;
}

// Every component must have exactly one package for the wizard to accept
// it; a real package has several chunks, a phony one none.
void TestDemoInstaller::components()
{
    QFETCH(QString, ref);
    QFETCH(QString, select);
    QFETCH(bool, phony);

    const QDomElement item = itemByRef(ref);
    QVERIFY2(!item.isNull(), qPrintable(ref));
    QCOMPARE(item.attribute("select"), select);
    for (const QString &tag : {"name", "desc", "subdir"})
        QVERIFY2(!childText(item, tag).isEmpty(), qPrintable(tag));
    bool ok = false;
    QVERIFY(childText(item, "size").toInt(&ok) > 0 && ok);

    // On an installation every component can be unticked: it names what
    // goes, which holds what makes it count as installed.
    const QStringList uninstall = allTexts(item, "uninstall");
    QVERIFY(!uninstall.isEmpty());
    for (const QString &path : allTexts(item, "verify")) {
        const QString file = QDir::cleanPath(childText(item, "subdir") + "/" + path);
        bool goes = false;
        for (const QString &folder : uninstall)
            goes = goes || file.startsWith(QDir::cleanPath(folder.trimmed()) + "/");
        QVERIFY2(goes, qPrintable(file));
    }

    const QDomNodeList patterns = item.elementsByTagName("name_pattern");
    QCOMPARE(patterns.size(), 1);
    const QDomElement pattern = patterns.at(0).toElement();
    QCOMPARE(pattern.attribute("phony").toLower() == "yes", phony);
    const QList<Chunk> chunks = chunksOf(pattern.text().trimmed());
    if (phony)
        QVERIFY(chunks.isEmpty());
    else
        QVERIFY2(chunks.size() >= 2, qPrintable(pattern.text()));
}

// The refs that items and packages name exist, the programs they need are on
// this machine, and every component's verify paths come with a package that
// carries the component.
void TestDemoInstaller::componentReferences()
{
    const QDomNodeList items = compositionPage(task()).elementsByTagName("item");
    QStringList refs;
    for (int i = 0; i < items.size(); ++i)
        refs << childText(items.at(i).toElement(), "ref");

    QMap<QString, QStringList> carriedBy; // ref -> patterns of its packages
    for (int i = 0; i < items.size(); ++i) {
        const QDomElement item = items.at(i).toElement();
        const QDomElement pattern = item.firstChildElement("name_pattern");
        carriedBy[childText(item, "ref")] << pattern.text().trimmed();
        for (const QString &other : pattern.attribute("ref").split(',', Qt::SkipEmptyParts)) {
            QVERIFY2(refs.contains(other), qPrintable(other));
            carriedBy[other] << pattern.text().trimmed();
        }
        for (const QString &other : allTexts(item, "check_component"))
            QVERIFY2(refs.contains(other), qPrintable(other));
        for (const QString &program : allTexts(item, "check_dependency"))
            QVERIFY2(!QStandardPaths::findExecutable(program).isEmpty(), qPrintable(program));
    }
    QVERIFY(!allTexts(itemByRef("tutorial"), "check_component").isEmpty());
    QVERIFY(!allTexts(itemByRef("tutorial"), "check_dependency").isEmpty());

    for (int i = 0; i < items.size(); ++i) {
        const QDomElement item = items.at(i).toElement();
        const QString ref = childText(item, "ref");
        QStringList members;
        for (const QString &pattern : carriedBy[ref])
            members += tarMembers(pattern);
        const QStringList verify = allTexts(item, "verify");
        QVERIFY2(!verify.isEmpty(), qPrintable(ref));
        for (const QString &path : verify) {
            const QString member = QDir::cleanPath(childText(item, "subdir") + "/" + path);
            QVERIFY2(members.contains(member), qPrintable(ref + ": " + member));
        }
    }
}

void TestDemoInstaller::packageContents_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("files");

    QTest::newRow("core") << "tesk9-core.tgz"
                          << QStringList{"tesk-9/restore/restores.xml", "tesk-9/bin/tesk.setup-sh",
                                         "tesk-9/bin/tesk.setup-csh", "tesk-9/bin/rivad",
                                         "tesk-9/share/doc/README.txt"};
    QTest::newRow("examples") << "tesk9-examples.tgz"
                              << QStringList{"tesk-9/examples/rivad/lysozyme.inp",
                                             "tesk-9/examples/rivad/README.txt"};
    QTest::newRow("tutorial") << "tesk9-tutorial.tgz"
                              << QStringList{"tesk-9/tutorial/run-tutorial.sh",
                                             "tesk-9/tutorial/lesson1.txt"};
}

// The chunks of a package, joined in listing order, are one gzip tar whose
// members all lie in the release folder.
void TestDemoInstaller::packageContents()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, files);

    const QStringList members = tarMembers(pattern);
    QVERIFY2(!members.isEmpty() && !members.first().startsWith("<failed>"),
             qPrintable(members.join('\n')));
    for (const QString &file : files)
        QVERIFY2(members.contains(file), qPrintable(file));
    for (const QString &member : members)
        QVERIFY2(member == "tesk-9/" || member.startsWith("tesk-9/"), qPrintable(member));
}

// The core package carries the installation the demo update series applies
// to, so the series works on what the demo installer installs.
void TestDemoInstaller::coreHoldsTheDemoInstallation()
{
    const QString install = demo + "/updates/src/install";
    const QStringList members = tarMembers("tesk9-core.tgz");
    QDirIterator it(install + "/tesk-9", QDir::Files, QDirIterator::Subdirectories);
    int n = 0;
    while (it.hasNext()) {
        const QString rel = QDir(install).relativeFilePath(it.next());
        QVERIFY2(members.contains(rel), qPrintable(rel));
        ++n;
    }
    QVERIFY(n > 0);
}

void TestDemoInstaller::unpackedCoreIsAnInstallation()
{
    QTemporaryDir dest;
    QVERIFY(dest.isValid());
    const QString untar = runProgram("tar", {"-xzf", "-", "-C", dest.path()}, packageBytes("tesk9-core.tgz"));
    QVERIFY2(!untar.startsWith("<failed>"), qPrintable(untar));
    const QString core = dest.filePath("tesk-9");

    // The locations page recognises an installation by this file; the
    // update side reads it as the installed series, which is empty.
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(core + "/restore/restores.xml", false), QString());
    QCOMPARE(restores.n_updates(), 0);
    QVERIFY(QFileInfo(core + "/bin/rivad").isExecutable());
    QVERIFY(!QFileInfo(core + "/share/doc/README.txt").isExecutable());

    // Sourced as the start-up files do, the script puts the suite on PATH:
    // bash finds the script's place itself, other shells are given TESK.
    const QString source = ". '" + core + "/bin/tesk.setup-sh' && command -v rivad";
    QCOMPARE(runProgram("bash", {"-c", source}).trimmed(), core + "/bin/rivad");
    QCOMPARE(runProgram("sh", {"-c", "TESK='" + core + "'; " + source}).trimmed(), core + "/bin/rivad");
}

void TestDemoInstaller::rebuildGivesTheSameServer()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString out = tmp.filePath("again");
    const QString result = runProgram("sh", {tool, demo, out});
    QVERIFY2(!result.startsWith("<failed>"), qPrintable(result));
    QCOMPARE(readFile(out + "/directory.lst"), readFile(made + "/directory.lst"));
    QCOMPARE(readFile(out + "/sm_task.xml"), readFile(made + "/sm_task.xml"));
    QCOMPARE(readFile(out + "/tesk-install.sh"), readFile(made + "/tesk-install.sh"));
}

std::unique_ptr<CSetupWindow> TestDemoInstaller::onComponentsPage()
{
    std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
    w->show();
    w->setBaseURL(QUrl(made));
    if (!QTest::qWaitFor([&] { return w->pages.size() > 1; }, 10000))
        return nullptr;
    for (int step = 0; step < 5 && currentPageId(*w) != PAGE_COMPOSITION; ++step)
        w->moveForward();
    return currentPageId(*w) == PAGE_COMPOSITION ? std::move(w) : nullptr;
}

int TestDemoInstaller::currentPageId(CSetupWindow &w)
{
    return w.currentPage() ? w.currentPage()->pageID() : int(PAGE_NONE);
}

QMap<QString, CCompData *> TestDemoInstaller::componentsOf(CSetupWindow &w)
{
    QMap<QString, CCompData *> byRef;
    for (CCompData *c : dynamic_cast<CSetupSelPage *>(w.selPage)->components)
        byRef.insert(c->ref, c);
    return byRef;
}

bool TestDemoInstaller::installFromComponents(CSetupWindow &w, QString *buttonText)
{
    w.moveForward();
    if (currentPageId(w) == PAGE_DOWNLOADS) {
        w.downloadButton->click();
        if (!QTest::qWaitFor([&] { return w.dnlPage->success(); }, 20000))
            return false;
        w.moveForward();
    }
    if (currentPageId(w) != PAGE_INSTALL || w.installButton->isHidden())
        return false;
    if (buttonText)
        *buttonText = w.installButton->text();
    w.installButton->click();
    return QTest::qWaitFor(
        [&] { return w.statusLabel->text() == "(Un)installation finished successfully"; }, 30000);
}

void TestDemoInstaller::giveHomeAway()
{
    if (::geteuid() == 0)
        QCOMPARE(QProcess::execute("chown", {"-R", "nobody", home.path()}), 0);
}

void TestDemoInstaller::removeFromAnInstallation_data()
{
    QTest::addColumn<QString>("unticked");
    QTest::addColumn<QStringList>("removed");
    // Every component of the demo, since each can be unticked on an
    // installation; what goes with it, as the components name each other.
    const QStringList all = {"core", "quickref", "examples", "tutorial"};
    QTest::newRow("core") << "core" << all;
    QTest::newRow("quickref") << "quickref" << all;
    QTest::newRow("examples") << "examples" << QStringList{"examples", "tutorial"};
    QTest::newRow("tutorial") << "tutorial" << QStringList{"tutorial"};
}

// An installation of every component; then, on a second run, one unticked
// and Install: what it and what goes with it installed is gone, the rest is
// intact, and a third run shows exactly these as not installed.
void TestDemoInstaller::removeFromAnInstallation()
{
    QFETCH(QString, unticked);
    QFETCH(QStringList, removed);
    const QString tesk9 = home.filePath("tesk-demo/tesk-9");
    // What makes each component count as installed, below the destination.
    QMap<QString, QStringList> files;
    const QDomNodeList items = compositionPage(task()).elementsByTagName("item");
    for (int i = 0; i < items.size(); ++i) {
        const QDomElement item = items.at(i).toElement();
        for (const QString &path : allTexts(item, "verify"))
            files[childText(item, "ref")] << home.filePath("tesk-demo/" + childText(item, "subdir") + "/" + path);
    }
    QCOMPARE(files.keys(), QStringList({"core", "examples", "quickref", "tutorial"}));

    giveHomeAway();
    std::unique_ptr<CSetupWindow> w = onComponentsPage();
    QVERIFY(w);
    componentsOf(*w).value("tutorial")->selItem->setCheckState(CSetupSelPage::COL_COMPONENT, Qt::Checked);
    QVERIFY(installFromComponents(*w));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    for (const QStringList &paths : files)
        for (const QString &path : paths)
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    w->finishButton->click();
    w.reset();

    giveHomeAway();
    qtx::MessageHandler::instance().setAutomaticAnswer("Delete Directories and Files", QDialog::Accepted);
    w = onComponentsPage();
    QVERIFY(w);
    QMap<QString, CCompData *> comps = componentsOf(*w);
    // The rows of an installation: each installed and ticked, and each
    // can be unticked (this test has a row for every one).
    for (CCompData *c : comps) {
        QVERIFY2(c->present && c->select == 1, qPrintable(c->ref));
        QVERIFY(c->selItem->flags() & Qt::ItemIsUserCheckable);
    }
    comps.value(unticked)->selItem->setCheckState(CSetupSelPage::COL_COMPONENT, Qt::Unchecked);
    for (CCompData *c : comps) {
        QCOMPARE(c->select == 0, removed.contains(c->ref));
        QCOMPARE(c->selItem->text(CSetupSelPage::COL_ACTION), QString(c->select ? "" : "Remove"));
    }
    auto *sel = dynamic_cast<CSetupSelPage *>(w->selPage);
    QVERIFY2(sel->summaryLabel->text().endsWith(QString("To uninstall: %1 component(s)").arg(removed.size())),
             qPrintable(sel->summaryLabel->text()));
    QString action;
    QVERIFY(installFromComponents(*w, &action));
    QCOMPARE(action, QString("Uninstall"));
    QVERIFY2(boxes == QStringList({"Delete Directories and Files|"}), qPrintable(boxes.join('\n')));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        for (const QString &path : it.value())
            QVERIFY2(QFileInfo::exists(path) != removed.contains(it.key()), qPrintable(path));
    if (removed.contains("core"))
        QVERIFY(!QFileInfo::exists(tesk9));
    w.reset();

    giveHomeAway();
    w = onComponentsPage();
    QVERIFY(w);
    comps = componentsOf(*w);
    for (CCompData *c : comps)
        QVERIFY2(c->present != removed.contains(c->ref), qPrintable(c->ref));
}

QTEST_MAIN(TestDemoInstaller)
#include "tst_demoinstaller.moc"
