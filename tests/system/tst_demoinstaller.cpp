// The demo installer server that the build makes (tools/mkdemoinstaller):
// its setup task, its listing and the package chunks the listing names, read
// by the rules the wizard applies to them.
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "setup_taskpreproc.h"
#include "testchild.h"
#include "testfiles.h"
#include "update_data.h"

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
};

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
    QTest::newRow("quickref") << "quickref" << "yes" << true;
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

QTEST_GUILESS_MAIN(TestDemoInstaller)
#include "tst_demoinstaller.moc"
