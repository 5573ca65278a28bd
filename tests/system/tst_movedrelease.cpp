// A release moved to another folder (as an administrator moves it from one
// disk to another) removes its updates, whose restore bundles set a mode
// and replace a link: with the server's restore bundles, and with restore
// bundles made on the spot at the switch to the server's, also with
// restore bundles made before places were named relative to the client
// root, which name modes and links by absolute paths under the folder the
// release lay in then. Where that folder cannot be told from them, the
// removal is refused with nothing changed and says why; back in its folder,
// the release removes them.

#include "smallseries.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_bundle.h"
#include "update_bundlereader.h"
#include "update_data.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

class TstMovedRelease : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void removals_data();
    void removals();
    void earlierFolderCannotBeTold();

private:
    // 9.0-001 rewrites a.txt and gives the tool another mode; 9.0-002
    // rewrites b.txt and points the link cur, which points to a.txt, to
    // b.txt; 9.0-003 rewrites d.txt and adds new3.txt.
    QList<tt::BundleLists> updates(const QByteArray &a = "a new\n");
    // Renames the release at root to name in the rig's folder; its new root.
    QString move(const QString &root, const QString &name);
    // Rewrites the restore bundle kept for id as restore bundles were made
    // before places were named relative to the client root: modes, link
    // names and link targets by absolute paths under root. "restores.xml"
    // records its new sum and size.
    void toEarlierForm(const QString &root, const QString &id);
    ReleaseRig::Result run(const QString &root) { return rig->run(root, {"-auto"}, 60000); }
};

void TstMovedRelease::initTestCase()
{
    probe();
}

void TstMovedRelease::init()
{
    startRig();
    if (!QTest::currentTestFailed())
        QVERIFY(QFile::link("a.txt", original + "tesk-9/lib/cur"));
}

QList<tt::BundleLists> TstMovedRelease::updates(const QByteArray &a)
{
    QList<tt::BundleLists> u = threeUpdates();
    if (!tt::writeFile(sources + "a", a))
        QTest::qFail("cannot write the source of a.txt", __FILE__, __LINE__);
    u[0].permissions = QStringList{"tesk-9/bin/tool:exe"};
    u[1] = tt::BundleLists();
    u[1].copyDst = QStringList{"tesk-9/lib/b.txt"};
    u[1].copySrc = QStringList{sources + "b"};
    u[1].linkNames = QStringList{"tesk-9/lib/cur"};
    u[1].linkTargets = QStringList{"b.txt"};
    return u;
}

QString TstMovedRelease::move(const QString &root, const QString &name)
{
    const QString to = QFileInfo(rig->workDir()).canonicalFilePath() + "/" + name;
    QDir().mkpath(QFileInfo(to).path());
    if (!QDir().rename(QDir::cleanPath(root), to))
        QTest::qFail(qPrintable("cannot move " + root + " to " + to), __FILE__, __LINE__);
    return to + "/";
}

void TstMovedRelease::toEarlierForm(const QString &root, const QString &id)
{
    const QString restoreDir = root + "tesk-9/restore/";
    QFile file(restoreDir + id + ".rst");
    QVERIFY(file.open(QIODevice::ReadOnly));
    CBundleHeader h;
    CBundleReader reader(&file);
    QVERIFY(reader.readHeader(h));
    const QByteArray blocks = file.readAll();
    file.close();
    tt::Parts p;
    p.id = h.id;
    p.remove = h.remove;
    p.backup = h.backup;
    p.commands = h.commands;
    p.copy = h.copy;
    p.replace = h.replace;
    for (const QString &entry : h.permissions)
        p.permissions << root + entry;
    for (int i = 0; i < h.linkNames.size(); ++i) {
        const QString target = h.linkTargets[i];
        p.linkNames << root + h.linkNames[i];
        p.linkTargets << (QDir::isAbsolutePath(target)
                              ? target
                              : QDir::cleanPath(root + QFileInfo(h.linkNames[i]).path() + "/" + target));
    }
    const QByteArray bytes = tt::header(p) + blocks;
    QVERIFY(QFile::remove(file.fileName()) && writeFile(file.fileName(), bytes));
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(restoreDir + "restores.xml", false), QString());
    CUpdateItem *item = restores.findUpdate(id);
    QVERIFY(item);
    item->checksum = md5Of(bytes);
    item->size = bytes.size();
    QCOMPARE(restores.writeUpdates(restoreDir + "restores.xml"), QString());
}

void TstMovedRelease::removals_data()
{
    QTest::addColumn<bool>("serverRestores");
    QTest::addColumn<bool>("earlierForm");
    // The server rebuilds 9.0-001: the three are removed with the server's
    // restore bundles and installed again.
    QTest::newRow("the server's restore bundles") << true << false;
    // The server starts shipping restore bundles: the three are removed
    // with those made on the spot and installed again.
    QTest::newRow("made on the spot, at the switch") << false << false;
    QTest::newRow("made on the spot in the earlier form, at the switch") << false << true;
}

void TstMovedRelease::removals()
{
    QFETCH(bool, serverRestores);
    QFETCH(bool, earlierForm);
    build(updates());
    serve(3, serverRestores);
    QString root = rig->makeRelease("first/client", original);
    QVERIFY(!root.isEmpty());
    QCOMPARE(run(root).status, 0);
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    const QByteArray restoreHeader = readFile(root + "tesk-9/restore/9.0-002.rst").left(4000);
    if (earlierForm) {
        for (const QString &id : SmallSeries::ids.mid(0, 3))
            toEarlierForm(root, id);
        QVERIFY(readFile(root + "tesk-9/restore/9.0-002.rst").contains(
            tt::str(root + "tesk-9/lib/cur")));
    } else if (!serverRestores) {
        // Made now, it names its places relative to the client root.
        QVERIFY(!restoreHeader.contains(tt::str(root + "tesk-9/lib/cur").mid(4)));
    }
    root = move(root, "second/client");

    if (serverRestores)
        rebuild(0, updates("a rebuilt\n")[0]);
    serve(3, true);
    const ReleaseRig::Result r = run(root);
    QVERIFY2(r.status == 0, r.out.constData());
    QVERIFY(ReleaseRig::files(root) == (serverRestores ? expected(SmallSeries::ids.mid(0, 3)) : trees[3]));
    QCOMPARE(ReleaseRig::installed(root), SmallSeries::ids.mid(0, 3).join(' '));
    QCOMPARE(check(root).line, "0 3");
}

// The release lay below a folder itself named as the installation's
// (".../tesk-9/place/tesk-9"): the places its earlier restore bundles name
// lie in a "tesk-9" folder under two folders, and which one it lay in is
// not to be told once it is moved.
void TstMovedRelease::earlierFolderCannotBeTold()
{
    build(updates());
    serve(3, false);
    const QString earlier = rig->makeRelease("tesk-9/place", original);
    QVERIFY(!earlier.isEmpty());
    QCOMPARE(run(earlier).status, 0);
    for (const QString &id : SmallSeries::ids.mid(0, 3))
        toEarlierForm(earlier, id);
    const QString root = move(earlier, "moved");
    serve(3, true);
    const QByteArray restores = readFile(root + "tesk-9/restore/restores.xml");

    const ReleaseRig::Result r = run(root);
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == 3, qPrintable(out));
    QVERIFY2(out.contains("Restore package '" + root + "tesk-9/restore/9.0-002.rst' names '"
                          + earlier + "tesk-9/lib/cur', a place outside this installation: it was"
                          " made before the installation was moved or copied here from another"
                          " folder, which cannot be told from it. To remove the update, put the"
                          " installation back in the folder it was installed in and remove the"
                          " update there; nothing was changed; no update was removed"),
             qPrintable(out));
    QVERIFY2(!out.contains("lies outside the installation root"), qPrintable(out));
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    QCOMPARE(readFile(root + "tesk-9/restore/restores.xml"), restores);

    const QString back = move(root, "tesk-9/place");
    QCOMPARE(back, earlier);
    const ReleaseRig::Result again = run(back);
    QVERIFY2(again.status == 0, again.out.constData());
    QVERIFY(ReleaseRig::files(back) == trees[3]);
    QCOMPARE(check(back).line, "0 3");
}

QTEST_GUILESS_MAIN(TstMovedRelease)
#include "tst_movedrelease.moc"
