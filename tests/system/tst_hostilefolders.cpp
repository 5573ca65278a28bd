// Root's runs beside an account that owns the bundle folder (the user of
// -download-only, as a wrapper arranges it) or that may write the restore
// folder: what root installs is the server's, checked, whatever that
// account does to the names meanwhile, and nothing root writes there goes
// through a link or a second name that the account left.
//
// The account swaps the server's bundle with a twin of its own (the same
// size and header, its own script in the data) over and over while root's
// -auto runs and while the engine applies as a separate applier does: the
// tool installed is never the twin's. Links planted at each name root
// writes or reads lead into a folder of root's alone: what they point to
// stays as it was, and the run replaces the link or refuses, naming it.

#include "envskip.h"
#include "smallseries.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"
#include "update_run.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString account = "nobody";
const QString originalTool = "#!/bin/sh\n";

QByteArray script(const char *who, quint32 seed)
{
    return "#!/bin/sh\necho " + QByteArray(who) + " " + tt::noise(24, seed).toHex() + "\n";
}

bool chownTo(const QString &path, const QString &owner)
{
    return QProcess::execute("chown", {"-h", owner, path}) == 0;
}

} // namespace

class TstHostileFolders : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void swappedDuringAuto();
    void swappedDuringEngineApply();
    void linkPlanted_data();
    void linkPlanted();
    void undoFolderPlanted_data();
    void undoFolderPlanted();

private:
    // The served update 9.0-001 rewrites the tool with the server's script;
    // its twin, aside, is the same update with the account's script of the
    // same length, packed to a bundle of the same size.
    void buildToolUpdate();
    // A release whose bundle folder the account owns, the server's bundle
    // and the twin in it, both the account's.
    // The program goes in when withProgram.
    QString releaseWithTwin(const QString &name, bool withProgram);
    // Starts the account exchanging the bundle and the twin of root's
    // bundle folder; false when it does not get going.
    bool startSwapper(QProcess &swapper, const QString &root);
    void stopSwapper(QProcess &swapper, const QString &root);

    QString rigFor;
    QByteArray serverTool;
    QByteArray twinTool;
    QString twinBundle;
};

void TstHostileFolders::initTestCase()
{
    if (::geteuid() != 0)
        ENV_SKIP("needs root, whose runs meet another account's folder");
    if (!::getpwnam(account.toLocal8Bit().constData()))
        ENV_SKIP("needs the account nobody");
    QVERIFY2(QFileInfo(QStringLiteral(SWAPPER)).isExecutable(), SWAPPER);
    probe();
}

void TstHostileFolders::init()
{
    // One rig and one series for all rows of a test function.
    if (rigFor == QTest::currentTestFunction())
        return;
    rigFor = QTest::currentTestFunction();
    startRig();
    // The account reaches the releases below the rig's folder.
    QVERIFY(QFile::setPermissions(rig->workDir(), QFile::Permissions::fromInt(0x7755)));
}

void TstHostileFolders::buildToolUpdate()
{
    tt::BundleLists tool;
    tool.copyDst = QStringList{"tesk-9/bin/tool"};
    tool.copySrc = QStringList{sources + "tool"};
    serverTool = script("server", 1);
    QVERIFY(tt::writeFile(sources + "tool", serverTool));
    build({tool});
    serve(1, false);
    const qint64 size = QFileInfo(rig->serverDir() + "9.0-001.pck").size();

    const QString aside = rig->workDir() + "/twin/";
    twinBundle = aside + "9.0-001.pck";
    QVERIFY(QDir().mkpath(aside));
    tool.copySrc = QStringList{sources + "twin"};
    for (quint32 seed = 2; seed < 500; ++seed) {
        twinTool = script("attack", seed);
        QVERIFY(tt::writeFile(sources + "twin", twinTool));
        CUpdateData twin;
        QCOMPARE(tt::makeBundle(twin, aside, "9.0-001", tool), QString());
        if (QFileInfo(twinBundle).size() == size)
            return;
    }
    QFAIL("no twin of the bundle's size");
}

QString TstHostileFolders::releaseWithTwin(const QString &name, bool withProgram)
{
    QString root = rig->workDir() + "/" + name + "/";
    if (withProgram)
        root = rig->makeRelease(name, original);
    else if (!copyTreeInto(original, root))
        root.clear();
    const QString bundles = root + "tesk-9/restore/tmp/";
    if (root.isEmpty() || !QDir().mkpath(bundles) || !chownTo(bundles, account)
        || !QFile::copy(rig->serverDir() + "9.0-001.pck", bundles + "9.0-001.pck")
        || !QFile::copy(twinBundle, bundles + "twin") || !chownTo(bundles + "9.0-001.pck", account)
        || !chownTo(bundles + "twin", account))
        return QString();
    return root;
}

bool TstHostileFolders::startSwapper(QProcess &swapper, const QString &root)
{
    const QString bundles = root + "tesk-9/restore/tmp/";
    QFile::remove(root + "stop");
    swapper.start("runuser", {"-u", account, "--", QStringLiteral(SWAPPER), bundles + "9.0-001.pck",
                              bundles + "twin", root + "stop"});
    return swapper.waitForReadyRead(10000) && swapper.readLine().trimmed() == "ready";
}

void TstHostileFolders::stopSwapper(QProcess &swapper, const QString &root)
{
    QVERIFY(writeFile(root + "stop", ""));
    QVERIFY(swapper.waitForFinished(10000));
}

// Root's cron run finds the bundle of the right size in place and applies
// it while the account exchanges it with the twin.
void TstHostileFolders::swappedDuringAuto()
{
    buildToolUpdate();
    for (int round = 0; round < 20; ++round) {
        const QString root = releaseWithTwin(QString("auto-%1").arg(round), true);
        QVERIFY(!root.isEmpty());
        QProcess swapper;
        QVERIFY(startSwapper(swapper, root));
        const ReleaseRig::Result r = rig->run(root, {"-auto"});
        stopSwapper(swapper, root);

        const QString out = QString::fromLatin1(r.out).simplified();
        const QByteArray tool = readFile(root + "tesk-9/bin/tool");
        QVERIFY2(tool != twinTool, qPrintable(QString("round %1: the twin's tool was installed").arg(round)));
        if (r.status == 0) {
            QCOMPARE(tool, serverTool);
            QCOMPARE(ReleaseRig::installed(root), QString("9.0-001"));
        } else {
            QVERIFY2(r.status == 1 && out.contains("MD5 sum mismatch for update package"), qPrintable(out));
            QCOMPARE(tool, originalTool.toLatin1());
            QCOMPARE(ReleaseRig::installed(root), QString());
        }
    }
}

// The engine's update run, as a separate applier uses it, as root on the
// account's bundle folder while the account exchanges the bundle.
void TstHostileFolders::swappedDuringEngineApply()
{
    buildToolUpdate();
    const int rounds = 30;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const QString root = releaseWithTwin(QString("engine-%1").arg(round), false);
        QVERIFY(!root.isEmpty());
        CUpdateData offered;
        offered.Copy(&series);
        offered.items[0]->state = ITEM_INSTALL;
        CUpdateData restores;
        restores.xmlName = "restores.xml";
        restores.bundleExt = ".rst";
        QProcess swapper;
        QVERIFY(startSwapper(swapper, root));
        CUpdateRun run(offered, restores, root + "tesk-9/restore/tmp/", root + "tesk-9/restore/", root,
                       offered.haveNoR(), false);
        const QString error = run.installScheduled();
        stopSwapper(swapper, root);

        const QByteArray tool = readFile(root + "tesk-9/bin/tool");
        QVERIFY2(tool != twinTool, qPrintable(QString("round %1: the twin's tool was installed").arg(round)));
        if (error.isEmpty()) {
            QCOMPARE(tool, serverTool);
        } else {
            QVERIFY2(error.startsWith("MD5 sum mismatch for update package"), qPrintable(error));
            QCOMPARE(tool, originalTool.toLatin1());
            ++refused;
        }
    }
    // The exchanges did reach the run: it met the twin, and the server's
    // bundle.
    QVERIFY(refused > 0 && refused < rounds);
}

void TstHostileFolders::linkPlanted_data()
{
    QTest::addColumn<QString>("name");   // in the restore folder
    QTest::addColumn<QString>("planted"); // "link" or "hard link"
    QTest::addColumn<QString>("target");  // in root's own folder
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("refusal"); // what the output says; none when replaced

    const QString link = " is a symbolic link, where a plain file belongs; it was not followed";
    // Downloads replace what stands at their names.
    QTest::newRow("bundle to a file of root's") << "tmp/9.0-001.pck" << "link" << "secret" << false << 0 << "";
    QTest::newRow("bundle to a new file") << "tmp/9.0-001.pck" << "link" << "created" << false << 0 << "";
    QTest::newRow("server's restore bundle") << "tmp/9.0-002.rst" << "link" << "secret" << true << 0 << "";
    // So does the restore bundle made for an update.
    QTest::newRow("restore bundle kept") << "9.0-001.rst" << "link" << "secret" << false << 0 << "";
    // The log is appended to, in place: anything but a plain file of its own
    // is refused, and the run's result stands.
    QTest::newRow("log to a new file") << "update.log" << "link" << "created" << false << 0 << link;
    QTest::newRow("log to a file of root's") << "update.log" << "link" << "secret" << false << 0 << link;
    QTest::newRow("log a second name") << "update.log" << "hard link" << "secret" << false << 0
                                       << " has another name (a hard link), where a file of its own belongs";
    // What root reads as the installation's own record is refused.
    QTest::newRow("restore series") << "restores.xml" << "link" << "series" << false << 255 << link;
    QTest::newRow("record of a change") << "pending.xml" << "link" << "series" << false << 255 << link;
}

void TstHostileFolders::linkPlanted()
{
    QFETCH(QString, name);
    QFETCH(QString, planted);
    QFETCH(QString, target);
    QFETCH(bool, serverRestores);
    QFETCH(int, status);
    QFETCH(QString, refusal);

    if (series.n_updates() == 0)
        build(threeUpdates());
    // With the server's restore bundles, one of an update on hold is fetched
    // with it (offered to -expert).
    serve(3, serverRestores, serverRestores ? QStringList{"9.0-002"} : QStringList());
    const QString row = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]"), "-");
    const QString root = rig->makeRelease("client-" + row, original);
    QVERIFY(!root.isEmpty());
    const QString restoreDir = root + "tesk-9/restore/";
    QVERIFY(QDir().mkpath(restoreDir + "tmp"));
    QVERIFY(chownTo(restoreDir + "tmp", account));

    // Root's own folder, which no other account may enter.
    const QString vault = rig->workDir() + "/vault-" + row + "/";
    QVERIFY(QDir().mkpath(vault));
    QVERIFY(QFile::setPermissions(vault, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(writeFile(vault + "secret", "root's own\n"));
    CUpdateData emptySeries;
    QCOMPARE(emptySeries.writeUpdates(vault + "series"), QString());
    const QByteArray seriesText = readFile(vault + "series");

    const QString path = restoreDir + name;
    if (planted == "link")
        QVERIFY(QFile::link(vault + target, path));
    else
        QCOMPARE(::link(QFile::encodeName(vault + target).constData(), QFile::encodeName(path).constData()), 0);
    QVERIFY(chownTo(path, account));

    const ReleaseRig::Result r = rig->run(root, serverRestores ? QStringList{"-auto", "-expert"} : QStringList{"-auto"});
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == status, qPrintable(out));

    // What the link leads to is as it was.
    QCOMPARE(readFile(vault + "secret"), QByteArray("root's own\n"));
    QCOMPARE(readFile(vault + "series"), seriesText);
    QVERIFY(!QFileInfo::exists(vault + "created"));
    QCOMPARE(QDir(vault).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"secret", "series"}));

    const QFileInfo now(path);
    if (refusal.isEmpty()) {
        // Replaced: the run went on and made a file of its own there, or
        // removed it as spent.
        QVERIFY2(out.contains("--- DONE."), qPrintable(out));
        QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
        QVERIFY(!now.isSymLink());
        QVERIFY(!now.exists() || (now.isFile() && now.ownerId() == 0));
    } else {
        QVERIFY2(out.contains("'" + path + "'" + refusal), qPrintable(out));
        QVERIFY(now.isSymLink() || planted == "hard link");
        if (status == 0)
            QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
        else
            QVERIFY(!ReleaseRig::installed(root).contains("9.0-"));
    }
}

void TstHostileFolders::undoFolderPlanted_data()
{
    QTest::addColumn<QString>("entry"); // in pending.undo
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("said");  // %1 the entry's path
    QTest::newRow("link to a file of root's")
        << "0" << "link" << "'%1' is a symbolic link, where a plain file belongs; it was not followed";
    QTest::newRow("named pipe as the list") << "list" << "pipe" << "'%1' is a named pipe, where a plain file belongs";
    QTest::newRow("named pipe as a kept file") << "0" << "pipe" << "'%1' is a named pipe, where a plain file belongs";
    // The list says what goes back where: it must be an administrator's,
    // and theirs alone to write. (A kept file is the tree's own, whoever
    // owns it.)
    QTest::newRow("another account's list")
        << "list" << "file" << "'%1' belongs to nobody, who may not change this installation; it was not used";
    QTest::newRow("list that every account may write")
        << "list" << "open file"
        << "'%1' may be written by accounts that may not change this installation; it was not used";
}

// Root's run meets a removal that a killed run left half done, whose restore
// bundle has gone bad, so that it is undone from what was kept in
// "pending.undo", where an account has planted something of its own: a link
// to a file that only root may read, a named pipe, its own list, a list that
// it may write. The run
// refuses, naming it, ends with 255 without waiting, and changes nothing:
// not the release, not what the link leads to, not the planted entry.
void TstHostileFolders::undoFolderPlanted()
{
    QFETCH(QString, entry);
    QFETCH(QString, plant);
    QFETCH(QString, said);
    if (series.n_updates() == 0)
        build(threeUpdates());
    serve(3, false);
    const QString row = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]"), "-");
    const QString root = rig->makeRelease("undo-" + row, original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result installed = rig->run(root, {"-auto"});
    QVERIFY2(installed.status == 0, installed.out.right(3000).constData());
    const QString left = ReleaseRig::leaveRemovalCutShort(root, "9.0-003");
    QVERIFY2(left.isEmpty(), qPrintable(left));

    const QString vault = rig->workDir() + "/vault-undo-" + row + "/";
    QVERIFY(QDir().mkpath(vault));
    QVERIFY(QFile::setPermissions(vault, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(writeFile(vault + "secret", "root's own\n"));
    QVERIFY(QFile::setPermissions(vault + "secret", QFile::ReadOwner | QFile::WriteOwner));
    const QString path = root + "tesk-9/restore/pending.undo/" + entry;
    QVERIFY(QFile::remove(path));
    if (plant == "link")
        QVERIFY(QFile::link(vault + "secret", path));
    else if (plant == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    else
        QVERIFY(writeFile(path, "the account's own\n"));
    if (plant == "open file")
        QVERIFY(QFile::setPermissions(path, QFile::Permissions::fromInt(0x6666)));
    else
        QVERIFY(chownTo(path, account));
    // The restore folder is left out: a pipe is never read.
    const QMap<QString, QString> before = tt::snapshot(root, {"tesk-9/restore"});
    auto statOf = [](const QString &file) {
        struct stat st = {};
        ::lstat(QFile::encodeName(file).constData(), &st);
        return QString("%1 %2 %3").arg(st.st_mode, 0, 8).arg(st.st_uid).arg(st.st_ino);
    };
    const QString planted = statOf(path);

    const ReleaseRig::Result r = rig->run(root, {"-auto"}, 30000);
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == 255, qPrintable(out));
    QVERIFY2(out.contains(said.arg(path)), qPrintable(out));
    QCOMPARE(tt::diff(before, tt::snapshot(root, {"tesk-9/restore"})), QString());
    QCOMPARE(statOf(path), planted);
    QVERIFY(QFileInfo::exists(root + "tesk-9/restore/pending.xml"));
    QCOMPARE(ReleaseRig::installed(root), QString("9.0-001 9.0-002 9.0-003"));
    QCOMPARE(readFile(vault + "secret"), QByteArray("root's own\n"));
    QCOMPARE(statOf(vault + "secret").section(' ', 0, 0), QString("100600"));
}

QTEST_GUILESS_MAIN(TstHostileFolders)
#include "tst_hostilefolders.moc"
