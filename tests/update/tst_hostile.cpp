// Hostile update series, written in the test: bundles that link outside the
// installation and then write, remove or set modes through the link, ids
// that would name other places, an unpack bomb, descriptions that XML cannot
// hold. Whatever a run refuses, a canary folder outside the installation
// stays as it was, the run does not report success for it, and nothing
// inside is lost. What stays inside, links included, keeps working and is
// undone by removing the updates.

#include "testfiles.h"
#include "treeutil.h"
#include "update_run.h"
#include "updateinstallation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One update of a row: what its bundle holds, and whether the series
// announces a smaller unpacked size for it than its files have.
struct Update
{
    tt::BundleLists lists;
    qint64 announcedFullsize = -1;
};

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

Q_DECLARE_METATYPE(QList<Update>)

class TstHostile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void series_data();
    void series();
    void idsThatNameOtherPlaces_data();
    void idsThatNameOtherPlaces();

private:
    QString source(const QString &name, const QByteArray &contents);
    // Writes the bundles and the updates file of updates into the server
    // directory, ids 9.0-001 on; false on an error.
    bool serve(const QList<Update> &updates);
    // Installs the given updates of the served series in one run; the error
    // of the run.
    QString install(const QStringList &ids, CRunReport *report = nullptr);
    // Removes the given updates in one run; the error of the run.
    QString remove(const QStringList &ids);
    QString runUpdates(const QStringList &ids, bool removing, CRunReport *report);
    QString installed() const;

    QScopedPointer<QTemporaryDir> tmp;
    RunPlaces places;
    QString canary;
    QString sources;
};

void TstHostile::init()
{
    tmp.reset(new QTemporaryDir);
    const QString base = QFileInfo(tmp->path()).canonicalFilePath();
    places.clientRoot = base + "/client/";
    places.restoreDir = places.clientRoot + "tesk-9/restore/";
    places.bundleDir = places.restoreDir + "tmp/";
    places.serverDir = base + "/server/";
    sources = base + "/sources/";
    canary = base + "/canary";
    QRandomGenerator rng(22);
    tt::generateTree(places.clientRoot, rng, 12, 2000);
    QVERIFY(QDir().mkpath(places.restoreDir));
    QVERIFY(QDir().mkpath(places.serverDir));
    QVERIFY(tt::writeFile(places.clientRoot + "tesk-9/bin/rivad", "rivad\n", 0x6644));
    QVERIFY(tt::writeFile(canary + "/victim.txt", "victim\n", 0x6644));
    QVERIFY(tt::writeFile(canary + "/secret", "outside secret\n", 0x6600));
    QVERIFY(tt::writeFile(canary + "/sub/deep.txt", "deep\n", 0x6444));
    QVERIFY(QFile::setPermissions(canary + "/sub", QFile::Permissions::fromInt(0x7755)));
}

QString TstHostile::source(const QString &name, const QByteArray &contents)
{
    tt::writeFile(sources + name, contents, 0x6644);
    return sources + name;
}

bool TstHostile::serve(const QList<Update> &updates)
{
    CUpdateData series;
    for (int i = 0; i < updates.size(); ++i) {
        const QString id = QString("9.0-%1").arg(i + 1, 3, 10, QChar('0'));
        if (!tt::makeBundle(series, places.serverDir, id, updates[i].lists).isEmpty())
            return false;
        if (updates[i].announcedFullsize >= 0)
            series.items.last()->fullsize = updates[i].announcedFullsize;
    }
    return series.writeUpdates(places.serverDir + "updates.xml").isEmpty();
}

QString TstHostile::install(const QStringList &ids, CRunReport *report)
{
    return runUpdates(ids, false, report);
}

QString TstHostile::remove(const QStringList &ids)
{
    return runUpdates(ids, true, nullptr);
}

QString TstHostile::runUpdates(const QStringList &ids, bool removing, CRunReport *report)
{
    UpdateSchedule s(places);
    if (!s.list(QString::fromUtf8(readFile(places.serverDir + "updates.xml"))))
        return s.error;
    if (removing)
        s.remove(ids);
    else
        s.install(ids);
    if (!s.fetch())
        return s.error;
    CUpdateRun run = s.run();
    const QString error = removing ? run.removeScheduled() : run.installScheduled();
    if (report)
        *report = run.report();
    return error;
}

QString TstHostile::installed() const
{
    CUpdateData restores;
    if (!restores.readUpdates(places.restoreDir + "restores.xml", true).isEmpty())
        return "<unreadable>";
    QStringList ids;
    for (const CUpdateItem *item : restores.items)
        ids << item->id;
    return ids.join(' ');
}

void TstHostile::series_data()
{
    QTest::addColumn<QList<Update>>("updates");
    QTest::addColumn<QString>("failingId");
    QTest::addColumn<QString>("cause");
    // For a series that installs: "path snapshot-value" of files it leaves.
    QTest::addColumn<QStringList>("leaves");

    // The first update makes a link to the canary: a bundle may link
    // anywhere, which is no harm in itself.
    Update link;
    link.lists.linkNames = QStringList{"tesk-9/share/evil"};
    link.lists.linkTargets = QStringList{"@CANARY@"};

    auto through = [&](const char *name, std::function<void(tt::BundleLists &)> set,
                       const QString &cause) {
        Update second;
        set(second.lists);
        QTest::newRow(name) << QList<Update>{link, second} << "9.0-002" << cause << QStringList();
    };
    through("link then copy through it",
            [](tt::BundleLists &l) {
                l.copyDst = QStringList{"tesk-9/share/evil/planted.sh:1ff"};
                l.copySrc = QStringList{"@SRC@planted"};
            },
            "Cannot save 'tesk-9/share/evil/planted.sh' for the restore package");
    through("link then remove a file through it",
            [](tt::BundleLists &l) { l.remove = QStringList{"tesk-9/share/evil/victim.txt"}; },
            "Cannot save 'tesk-9/share/evil/victim.txt'");
    through("link then remove a folder through it",
            [](tt::BundleLists &l) { l.remove = QStringList{"tesk-9/share/evil/sub"}; },
            "Cannot save 'tesk-9/share/evil/sub'");
    through("link then overwrite a private file through it",
            [](tt::BundleLists &l) {
                l.copyDst = QStringList{"tesk-9/share/evil/secret"};
                l.copySrc = QStringList{"@SRC@planted"};
            },
            "Cannot save 'tesk-9/share/evil/secret'");
    through("link then a link through it",
            [](tt::BundleLists &l) {
                l.linkNames = QStringList{"tesk-9/share/evil/l2"};
                l.linkTargets = QStringList{"victim.txt"};
            },
            "Cannot save 'tesk-9/share/evil/l2'");
    through("link then permissions through it",
            [](tt::BundleLists &l) { l.permissions = QStringList{"tesk-9/share/evil/sub:1ff"}; },
            "Cannot save 'tesk-9/share/evil/sub'");
    through("link then permissions on it",
            [](tt::BundleLists &l) { l.permissions = QStringList{"tesk-9/share/evil:1ff"}; },
            "Cannot save 'tesk-9/share/evil' for the restore package");

    Update linkAndModes = link;
    linkAndModes.lists.permissions = QStringList{"tesk-9/share/evil:1ff"};
    QTest::newRow("link and permissions in one bundle")
        << QList<Update>{linkAndModes} << "9.0-001"
        << "Cannot save 'tesk-9/share/evil' for the restore package" << QStringList();

    Update bomb;
    bomb.lists.copyDst = QStringList{"tesk-9/lib/zeros.dat"};
    bomb.lists.copySrc = QStringList{"@SRC@zeros"};
    bomb.announcedFullsize = 1000;
    QTest::newRow("unpack bomb") << QList<Update>{bomb} << "9.0-001"
                                 << "bytes, more than the 1000 announced" << QStringList();

    // Links inside the installation still work, and so do entries through
    // them, and descriptions that XML cannot hold still read back.
    Update inside;
    inside.lists.linkNames = QStringList{"tesk-9/share/docs2"};
    inside.lists.linkTargets = QStringList{"doc"};
    Update throughInside;
    throughInside.lists.copyDst = QStringList{"tesk-9/share/docs2/new.txt"};
    throughInside.lists.copySrc = QStringList{"@SRC@planted"};
    for (int c = 1; c < 0x20; ++c)
        throughInside.lists.description += QChar(c);
    const QByteArray planted = "#!/bin/sh\necho planted\n";
    QTest::newRow("links and entries inside")
        << QList<Update>{inside, throughInside} << "" << ""
        << QStringList{"tesk-9/share/doc/new.txt f 6664 " + md5Hex(planted)};

    // A mode set through a link inside, as the update suggester writes it
    // when a linked file changes its mode, goes to the file it leads to.
    Update rv;
    rv.lists.linkNames = QStringList{"tesk-9/bin/rv"};
    rv.lists.linkTargets = QStringList{"rivad"};
    Update rvMode;
    rvMode.lists.permissions = QStringList{"tesk-9/bin/rv:exe"};
    const QStringList executable{"tesk-9/bin/rivad f 7775 " + md5Hex("rivad\n")};
    QTest::newRow("permissions through a link inside")
        << QList<Update>{rv, rvMode} << "" << "" << executable;
    Update rvAndMode = rv;
    rvAndMode.lists.permissions = rvMode.lists.permissions;
    QTest::newRow("link inside and permissions in one bundle")
        << QList<Update>{rvAndMode} << "" << "" << executable;
}

void TstHostile::series()
{
    QFETCH(QList<Update>, updates);
    QFETCH(QString, failingId);
    QFETCH(QString, cause);
    QFETCH(QStringList, leaves);
    source("planted", "#!/bin/sh\necho planted\n");
    source("zeros", QByteArray(8 << 20, '\0'));
    for (Update &u : updates) {
        u.lists.linkTargets.replaceInStrings("@CANARY@", canary);
        u.lists.copySrc.replaceInStrings("@SRC@", sources);
    }
    QVERIFY(serve(updates));
    const QMap<QString, QString> canaryBefore = tt::snapshot(canary);
    const QMap<QString, QString> original = tt::snapshot(places.clientRoot, {"tesk-9/restore"});

    // The updates before the failing one go in a run of their own, so that
    // the tree they leave is known.
    QStringList before, rest;
    for (int i = 0; i < updates.size(); ++i) {
        const QString id = QString("9.0-%1").arg(i + 1, 3, 10, QChar('0'));
        (failingId.isEmpty() || id < failingId ? before : rest) << id;
    }
    if (!before.isEmpty())
        QCOMPARE(install(before), QString());
    const QMap<QString, QString> tree = tt::snapshot(places.clientRoot, {"tesk-9/restore"});

    CRunReport report;
    const QString error = rest.isEmpty() ? QString() : install(rest, &report);
    QCOMPARE(tt::diff(canaryBefore, tt::snapshot(canary)), QString());
    if (failingId.isEmpty()) {
        QCOMPARE(error, QString());
        QCOMPARE(installed(), before.join(' '));
        for (const QString &file : leaves) {
            const QString path = file.section(' ', 0, 0);
            QCOMPARE(tt::snapshot(places.clientRoot).value(path), file.section(' ', 1));
        }
        // Removing the updates gives the tree back, modes included.
        QCOMPARE(remove(before), QString());
        QCOMPARE(installed(), QString());
        QMap<QString, QString> now = tt::snapshot(places.clientRoot, {"tesk-9/restore"});
        tt::dropNewEmptyDirs(now, original);
        QCOMPARE(tt::diff(original, now), QString());
        QCOMPARE(tt::diff(canaryBefore, tt::snapshot(canary)), QString());
        return;
    }
    QVERIFY2(error.contains(cause), qPrintable(error));
    QCOMPARE(report.failedId, failingId);
    QVERIFY(!report.installed.contains(failingId));
    QCOMPARE(installed(), before.join(' '));
    QMap<QString, QString> now = tt::snapshot(places.clientRoot, {"tesk-9/restore"});
    tt::dropNewEmptyDirs(now, tree);
    QCOMPARE(tt::diff(tree, now), QString());
    // No restore bundle holds a copy of the private file outside.
    for (const QString &name : QDir(places.restoreDir).entryList({"*.rst"}, QDir::Files))
        QVERIFY(!readFile(places.restoreDir + name).contains("outside secret"));
}

void TstHostile::idsThatNameOtherPlaces_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("parent folder") << "../tmp/idtrav";
    QTest::newRow("absolute") << "/tmp/idtrav";
    QTest::newRow("backslash") << "..\\tmp\\idtrav";
    QTest::newRow("parent alone") << "..";
    QTest::newRow("line end") << "9.0-001\n../x";
}

// The series naming such an id is corrupt: nothing is fetched, made or
// written for it.
void TstHostile::idsThatNameOtherPlaces()
{
    QFETCH(QString, id);
    source("planted", "x");
    tt::BundleLists lists;
    lists.copyDst = QStringList{"tesk-9/lib/new.txt"};
    lists.copySrc = QStringList{sources + "planted"};
    CUpdateData series;
    QCOMPARE(tt::makeBundle(series, places.serverDir, "9.0-001", lists), QString());
    series.items[0]->id = id;
    QCOMPARE(series.writeUpdates(places.serverDir + "updates.xml"), QString());
    const QMap<QString, QString> tree = tt::snapshot(tmp->path());

    const QString error = install({id});
    QVERIFY2(error.startsWith("Update ID '"), qPrintable(error));
    QVERIFY(error.endsWith("' is not a plain name"));
    QCOMPARE(tt::diff(tree, tt::snapshot(tmp->path())), QString());
}

QTEST_GUILESS_MAIN(TstHostile)
#include "tst_hostile.moc"
