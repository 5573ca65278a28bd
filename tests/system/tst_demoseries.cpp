// The demo update series: built from its description files by mkdemoseries,
// then applied to the demo installation it lays out.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "treeutil.h"
#include "update_data.h"

namespace {

// Both macros have to be defined at compile time as string literals, since QStringLiteral accepts
// nothing else.
const QString tool = QStringLiteral(MKDEMOSERIES);
const QString demo = QStringLiteral(DEMO_UPDATES_DIR);

struct Run
{
    // Stays -1 when the tool cannot start, times out or crashes, so none of the comparisons with
    // 0, 1 or 2 can pass by accident.
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks for up to 60 seconds. waitForFinished() is also false when the program never started; the
// default Run is then returned, with both texts empty.
Run runTool(const QStringList &args)
{
    QProcess p;
    p.start(tool, args);
    Run r;
    if (!p.waitForFinished(60000))
        return r;
    // QProcess::exitCode() means something only after a normal exit, so a crash is mapped to -1
    // here.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Files and links below root (directories left out), skipping skip.
QMap<QString, QString> files(const QString &root, const QStringList &skip = {})
{
    QMap<QString, QString> snap = tt::snapshot(root, skip);
    // No ++it in the loop header: erase() already returns the next entry, and stepping again would
    // skip one. Since "d " entries go, a comparison of two results does not notice a missing or
    // extra empty folder.
    for (auto it = snap.begin(); it != snap.end();)
        it = it.value().startsWith("d ") ? snap.erase(it) : std::next(it);
    return snap;
}

QString md5Of(const QString &path)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(tt::readFile(path), QCryptographicHash::Md5).toHex());
}

} // namespace

// Each test works on a series and a client folder that init() has just built with the tool, so a
// test may change or roll back the installation without affecting the next. The library class
// CUpdateData then reads or applies what the tool wrote, and files() compares the resulting tree
// with the sources.
class TestDemoSeries : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void seriesAndInstallation();
    void appliedWhole();
    void appliedAndRolledBack();
    void linkedOutputLeftAlone();
    void toolFailures_data();
    void toolFailures();

private:
    QScopedPointer<QTemporaryDir> tmp;
    QString out, series, client;
};

void TestDemoSeries::init()
{
    // Deletes the previous QTemporaryDir and its folder with it, so nothing carries over between
    // tests or between the rows of toolFailures().
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    out = tmp->filePath("demo");
    series = out + "/series";
    client = out + "/client";
    const Run r = runTool({demo, out});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
}

void TestDemoSeries::seriesAndInstallation()
{
    CUpdateData data;
    QCOMPARE(data.readUpdates(series + "/updates.xml", false), QString());
    QStringList ids;
    for (const CUpdateItem *item : data.items) {
        ids << item->id;
        QVERIFY(!item->blocking);
        QVERIFY(!item->description.isEmpty());
        QVERIFY(item->size > 0 && item->fullsize > 0);
        QCOMPARE(item->checksum.size(), 32);
        QVERIFY(QFile::exists(series + "/" + item->id + ".pck"));
    }
    // Has to come before the indexed checks below: a failed QCOMPARE leaves the function, so
    // items[3] is reached only when there are exactly four items.
    QCOMPARE(ids, QStringList({"9.0-001", "9.0-002", "9.0-003", "9.0-004"}));
    QCOMPARE(data.items[3]->onhold, true);
    QCOMPARE(data.items[0]->onhold || data.items[1]->onhold || data.items[2]->onhold, false);
    QVERIFY(data.items[1]->message.contains("convert.sh"));
    QVERIFY(data.items[0]->message.isEmpty() && data.items[2]->message.isEmpty());
    QCOMPARE(QDir(series).entryList(QDir::Files),
             QStringList({"9.0-001.pck", "9.0-002.pck", "9.0-003.pck", "9.0-004.pck",
                          "updates.xml"}));

    // The installation as an installer leaves it: data and executables with
    // their permission sets, and an empty restore directory.
    const QString install = demo + "/src/install";
    QMap<QString, QString> expected;
    for (const QString &rel : files(install).keys()) {
        // The hex digits are QFile::Permissions groups: owner, user, group, others. 0x7775 is rwx
        // for the first three and r-x for others; 0x6664 is rw- and r--. An executable thus gives
        // "f 7775 " and its MD5, the form files() returns.
        const int perms = QFileInfo(install + "/" + rel).isExecutable() ? 0x7775 : 0x6664;
        expected[rel] = "f " + QString::number(perms, 16) + " " + md5Of(install + "/" + rel);
    }
    // Guards against an empty or misplaced source folder, where two empty maps could compare
    // equal.
    QVERIFY(expected.contains("tesk-9/bin/rivad"));
    QCOMPARE(files(client), expected);
    // files() drops directories, so an empty subfolder left in restore would pass the comparison
    // above.
    QVERIFY(QDir(client + "/tesk-9/restore").isEmpty());

    // Made afresh on every run.
    QVERIFY(tt::writeFile(series + "/stray.pck", "stray"));
    QVERIFY(tt::writeFile(client + "/tesk-9/stray", "stray"));
    const Run again = runTool({demo, out});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    QVERIFY(!QFile::exists(series + "/stray.pck"));
    QVERIFY(!QFile::exists(client + "/tesk-9/stray"));
}

void TestDemoSeries::appliedWhole()
{
    CUpdateData data;
    // No restore list is passed, so this run covers applying alone. 9.0-004 is applied too
    // although it is on hold: its rivad is expected below.
    QCOMPARE(data.applyAllUpdates(series, client + "/", nullptr, QString(), false, false),
             QString());

    auto file = [&](int perms, const QString &src) {
        return "f " + QString::number(perms, 16) + " " + md5Of(demo + "/src/" + src);
    };
    // Each source path names the step that had the last word on the file; those under install are
    // untouched by the series. The map is the complete tree, so a file an update should have
    // removed also fails the comparison.
    const QMap<QString, QString> expected = {
        {"tesk-9/bin/rivad", file(0x7775, "9.0-004/tesk-9/bin/rivad")},
        {"tesk-9/bin/rv", "l " + client + "/tesk-9/bin/rivad"},
        {"tesk-9/bin/zizid", file(0x7775, "9.0-003/tesk-9/bin/zizid")},
        {"tesk-9/bin/zizid-plot", file(0x7775, "9.0-003/tesk-9/bin/zizid-plot")},
        {"tesk-9/share/doc/README.txt", file(0x6664, "9.0-002/tesk-9/share/doc/README.txt")},
        {"tesk-9/share/rivad/examples/README.txt",
         file(0x6664, "9.0-001/tesk-9/share/rivad/examples/README.txt")},
        {"tesk-9/share/rivad/examples/lysozyme.inp",
         file(0x6664, "9.0-001/tesk-9/share/rivad/examples/lysozyme.inp")},
        {"tesk-9/share/rivad/params.dat", file(0x6664, "install/tesk-9/share/rivad/params.dat")},
        {"tesk-9/share/rivad/tools/convert.sh",
         file(0x7775, "install/tesk-9/share/rivad/tools/convert.sh")},
        {"tesk-9/share/zizid/palette.dat", file(0x6664, "9.0-003/tesk-9/share/zizid/palette.dat")},
    };
    QCOMPARE(files(client), expected);

    // The link and the new permissions work for real.
    QProcess rv;
    // Starting through the link needs both its target and the execute permission to be right;
    // otherwise waitForFinished() returns false.
    rv.start(client + "/tesk-9/bin/rv", {});
    QVERIFY(rv.waitForFinished(10000));
    QCOMPARE(rv.readAllStandardOutput(), QByteArray("rivad 9.0.4 (trial)\n"));
    QProcess plot;
    plot.start(client + "/tesk-9/bin/zizid-plot", {});
    QVERIFY(plot.waitForFinished(10000));
    QCOMPARE(plot.readAllStandardOutput(), QByteArray("zizid-plot 9.0.3\n"));
}

void TestDemoSeries::appliedAndRolledBack()
{
    // Taken without skipping restore, which is still empty, so it can be compared with the later
    // snapshots that do skip it.
    const QMap<QString, QString> before = files(client);
    const QString restoreDir = client + "/tesk-9/restore";
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    CUpdateData data;
    QCOMPARE(data.applyAllUpdates(series, client + "/", &restores, restoreDir, false, false),
             QString());
    QCOMPARE(restores.n_updates(), 4);
    // Without a visible change here, the final comparison with before would prove nothing.
    QVERIFY(files(client, {"tesk-9/restore"}) != before);

    // Reads the list back from disk, since the count above only covers the object in memory.
    CUpdateData stored;
    QCOMPARE(stored.readUpdates(restoreDir + "/restores.xml", false), QString());
    QCOMPARE(stored.n_updates(), 4);

    // Removed newest first, as the update page does.
    while (!restores.items.isEmpty()) {
        // Order matters: a restore package holds the state its own update found, so 9.0-004 has to
        // be undone before 9.0-003.
        const CUpdateItem *item = restores.items.last();
        const QString id = item->id;
        QCOMPARE(restores.applyUpdate(id, item->checksum, restoreDir, client + "/", nullptr,
                                      QString(), false, true),
                 QString());
        // The loop ends only because the item leaves restores.items; a reported error returns from
        // the test instead.
        QCOMPARE(restores.removeUpdate(id, restoreDir, false), QString());
    }
    QCOMPARE(files(client, {"tesk-9/restore"}), before);
}

// Output folders that are links are removed themselves: the folders they
// lead to keep what they hold.
void TestDemoSeries::linkedOutputLeftAlone()
{
    const QString other = tmp->filePath("other");
    const QString elsewhere = tmp->filePath("elsewhere");
    QVERIFY(tt::writeFile(elsewhere + "/series/keep.pck", "keep"));
    QVERIFY(tt::writeFile(elsewhere + "/client/tesk-9/keep", "keep"));
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::link(elsewhere + "/series", other + "/series"));
    QVERIFY(QFile::link(elsewhere + "/client", other + "/client"));
    const Run r = runTool({demo, other});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // QMap keys are sorted, hence client before series. The exact list shows that nothing was
    // deleted from the link targets and nothing written into them.
    QCOMPARE(files(elsewhere).keys(), QStringList({"client/tesk-9/keep", "series/keep.pck"}));
    QVERIFY(!QFileInfo(other + "/series").isSymLink() && QFileInfo(other + "/series").isDir());
    // Compares MD5 sums of two separate runs, so the tool has to produce identical bundles and an
    // identical updates.xml from the same input.
    QCOMPARE(files(other + "/series"), files(series));
}

void TestDemoSeries::toolFailures_data()
{
    QTest::addColumn<QStringList>("dscFiles");
    QTest::addColumn<bool>("withInstall");
    QTest::addColumn<QString>("message");
    // The first description is valid and the second is not, so the message must name b.dsc, the
    // file at fault.
    QTest::newRow("bad description")
        << QStringList({"!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                        "!UPDATE_REMOVE\ntesk-9/x\n",
                        "!UPDATE_ID: 9.0-002\noops\n"})
        << true << "b.dsc: Syntax error in update description file 'oops'";
    QTest::newRow("ids out of order")
        << QStringList({"!UPDATE_ID: 9.0-002\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                        "!UPDATE_REMOVE\ntesk-9/x\n",
                        "!UPDATE_ID: 9.0-001\n!UPDATE_DATE: d\n!UPDATE_DESCRIPTION\nx\n"
                        "!UPDATE_REMOVE\ntesk-9/x\n"})
        << true << "b.dsc: Non-sequential update id (found in existing range)";
    // The text "x" is no valid description either; the expected message requires the missing
    // installation to be reported first.
    QTest::newRow("no installation") << QStringList({"x"}) << false << "No demo installation at";
    QTest::newRow("no description files") << QStringList() << true << "No description files in";
}

void TestDemoSeries::toolFailures()
{
    QFETCH(QStringList, dscFiles);
    QFETCH(bool, withInstall);
    QFETCH(QString, message);
    const QString dir = tmp->filePath("descs");
    QVERIFY(QDir().mkpath(dir));
    // Names follow the index: 0 gives a.dsc, 1 gives b.dsc, which the expected messages rely on.
    for (int i = 0; i < dscFiles.size(); ++i)
        QVERIFY(tt::writeFile(dir + "/" + QChar('a' + i) + ".dsc", dscFiles[i].toLatin1()));
    if (withInstall)
        QVERIFY(tt::writeFile(dir + "/src/install/tesk-9/x", "x"));
    const Run r = runTool({dir, tmp->filePath("failed")});
    QCOMPARE(r.exitCode, 1);
    // Only the start is compared, as some messages go on with a path that differs from run to run.
    QVERIFY2(r.err.startsWith(" *** " + message), qPrintable(r.err));

    // A missing output argument has its own status, 2, apart from the 1 for bad input.
    QCOMPARE(runTool({dir}).exitCode, 2);
}

QTEST_GUILESS_MAIN(TestDemoSeries)
#include "tst_demoseries.moc"
