// File names that hold ":" (Perl's manual pages are named so) through every
// road of the updater: an update authored from a tree that holds them, the
// restore bundle made on the spot, an update undone half-way, and a removal,
// also one undone half-way. Every name and every content comes back exactly.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "envskip.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_bundle.h"
#include "update_data.h"
#include "update_run.h"
#include "updateinstallation.h"

#include <unistd.h>

class TstNames : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void authoredRoundTrip_data() { names(); }
    void authoredRoundTrip();
    void failedUpdateUndone_data() { names(); }
    void failedUpdateUndone();
    void removalRoundTrip_data() { names(); }
    void removalRoundTrip();
    void removalUndoneForOwner();

private:
    void names();
    // Lays out tesk-9/man3 with name (a file, or a link to plain.txt),
    // plain.txt and zzz.txt, which come after every name of the table.
    void layOut(const QString &name, bool link);
    // The removal round trip, with blocker (below man3) standing where the
    // removal puts zzz.txt back.
    void removeAndUndo(const QString &name, bool link, const QString &blocker);
    QString serve(const tt::BundleLists &lists);
    QString runUpdate(bool removing);
    QMap<QString, QString> tree() const
    {
        return tt::snapshot(places.clientRoot, {"tesk-9/restore"});
    }

    QScopedPointer<QTemporaryDir> tmp;
    RunPlaces places;
    QString src;
};

void TstNames::names()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("link");
    QTest::newRow("colon inside") << "a:b.txt" << false;
    QTest::newRow("two colons") << "Foo::Bar.3pm" << false;
    QTest::newRow("trailing colon") << "trail:" << false;
    QTest::newRow("leading colon") << ":lead" << false;
    QTest::newRow("looks like a code") << "x:dat" << false;
    QTest::newRow("backslash before a colon") << "a\\:b" << false;
    QTest::newRow("link name with colons") << "see::also" << true;
}

void TstNames::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    const QString base = QFileInfo(tmp->path()).canonicalFilePath();
    places.clientRoot = base + "/client/";
    places.restoreDir = places.clientRoot + "tesk-9/restore/";
    places.bundleDir = places.restoreDir + "tmp/";
    places.serverDir = base + "/server/";
    src = base + "/src/";
    QVERIFY(QDir().mkpath(places.restoreDir));
    QVERIFY(QDir().mkpath(places.serverDir));
    QVERIFY(tt::writeFile(places.clientRoot + "tesk-9/bin/rivad", "rivad\n", 0x7755));
}

void TstNames::layOut(const QString &name, bool link)
{
    const QString man3 = places.clientRoot + "tesk-9/man3/";
    QVERIFY(tt::writeFile(man3 + "plain.txt", "plain\n", 0x6644));
    QVERIFY(tt::writeFile(man3 + "zzz.txt", "last\n", 0x6640));
    if (link)
        QVERIFY(QFile::link("plain.txt", man3 + name));
    else
        QVERIFY(tt::writeFile(man3 + name, "page " + name.toUtf8() + "\n", 0x6444));
}

QString TstNames::serve(const tt::BundleLists &lists)
{
    CUpdateData series;
    return tt::makeBundle(series, places.serverDir, "9.0-001", lists);
}

QString TstNames::runUpdate(bool removing)
{
    UpdateSchedule s(places);
    if (!s.list(QString::fromUtf8(readFile(places.serverDir + "updates.xml"))))
        return s.error;
    if (removing)
        s.remove({"9.0-001"});
    else
        s.install({"9.0-001"});
    if (!s.fetch())
        return s.error;
    CUpdateRun run = s.run();
    return removing ? run.removeScheduled() : run.installScheduled();
}

// A description file names the tree that holds the name, and the name
// itself as a "*" target, or as a link written with its colons escaped.
void TstNames::authoredRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(bool, link);
    const QByteArray page = "page " + name.toUtf8() + "\n";
    QVERIFY(tt::writeFile(src + "tesk-9/man3/plain.txt", "plain\n", 0x6644));
    QString lines = "tesk-9/man3 < tesk-9/man3\n";
    if (link) {
        lines += "!UPDATE_LINKS\ntesk-9/man3/" + escapeName(name) + " < plain.txt\n";
    } else {
        QVERIFY(tt::writeFile(src + "tesk-9/man3/" + name, page, 0x6640));
        QVERIFY(tt::writeFile(src + "tesk-9/doc/" + name, page, 0x6644));
        // A source typed in a description file has its backslashes read
        // as "/"; the files of a source directory are taken as they are.
        if (!name.contains('\\'))
            lines += "*:dat < tesk-9/doc/" + name + "\n";
    }
    const QString desc = src + "names.dsc";
    QVERIFY(writeFile(desc, ("!UPDATE_ID: 9.0-001\n!UPDATE_DATE: 2025-05-06\n"
                             "!UPDATE_DESCRIPTION\nmanual pages\n!SOURCE_BASE: " + src
                             + "\n!UPDATE_COPY\n" + lines)
                                .toUtf8()));
    CUpdateData series;
    QCOMPARE(series.makeUpdateBundle(places.serverDir, desc, true, false), QString());

    const QMap<QString, QString> before = tree();
    QCOMPARE(runUpdate(false), QString());
    const QString man3 = places.clientRoot + "tesk-9/man3/";
    QStringList expected{name, "plain.txt"};
    expected.sort();
    QCOMPARE(QDir(man3).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name),
             expected);
    if (link) {
        QCOMPARE(QFileInfo(man3 + name).symLinkTarget(), man3 + "plain.txt");
    } else {
        QCOMPARE(readFile(man3 + name), page);
        QCOMPARE(tt::perms(man3 + name), 0x6640);
        if (!name.contains('\\')) {
            QCOMPARE(readFile(places.clientRoot + "tesk-9/doc/" + name), page);
            QCOMPARE(tt::perms(places.clientRoot + "tesk-9/doc/" + name), 0x6664);
        }
    }

    QCOMPARE(runUpdate(true), QString());
    QMap<QString, QString> after = tree();
    tt::dropNewEmptyDirs(after, before);
    QCOMPARE(tt::diff(before, after), QString());
}

// An update that removes the folder and then fails is undone from the
// restore bundle made on the spot: the folder holds what it held.
void TstNames::failedUpdateUndone()
{
    QFETCH(QString, name);
    QFETCH(bool, link);
    layOut(name, link);
    QVERIFY(tt::writeFile(places.clientRoot + "tesk-9/blocked/x/keep", "keep", 0x6644));
    QVERIFY(tt::writeFile(src + "x", "x"));
    tt::BundleLists lists;
    lists.remove = QStringList{"tesk-9/man3"};
    lists.copyDst = QStringList{"tesk-9/blocked/x"};
    lists.copySrc = QStringList{src + "x"};
    QCOMPARE(serve(lists), QString());

    const QMap<QString, QString> before = tree();
    const QString error = runUpdate(false);
    QVERIFY2(error.endsWith("Update 9.0-001 was undone."), qPrintable(error));
    QCOMPARE(tt::diff(before, tree()), QString());
}

// The update removes the folder; its removal brings the folder back. A
// removal that stops half-way, at a folder where zzz.txt goes back, is
// undone from the bundle of the tree made before it: what it wrote back
// goes again.
void TstNames::removalRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(bool, link);
    removeAndUndo(name, link, "zzz.txt/keep");
}

// The removal that stops half-way gives the folders in the way the mode of
// the file zzz.txt; their owner, unlike root, cannot then enter them to put
// back what they held, unless the undo opens them first.
void TstNames::removalUndoneForOwner()
{
    if (::geteuid() == 0) {
        const QString failure = runTestFunctionAsNobody("removalUndoneForOwner");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    removeAndUndo("Foo::Bar.3pm", false, "zzz.txt/deeper/keep");
}

void TstNames::removeAndUndo(const QString &name, bool link, const QString &blocker)
{
    layOut(name, link);
    QVERIFY(tt::writeFile(src + "new.txt", "new"));
    tt::BundleLists lists;
    lists.remove = QStringList{"tesk-9/man3"};
    lists.copyDst = QStringList{"tesk-9/new.txt"};
    lists.copySrc = QStringList{src + "new.txt"};
    QCOMPARE(serve(lists), QString());

    const QMap<QString, QString> original = tree();
    QCOMPARE(runUpdate(false), QString());
    QVERIFY(!QFileInfo::exists(places.clientRoot + "tesk-9/man3"));

    const QString man3 = places.clientRoot + "tesk-9/man3/";
    QVERIFY(tt::writeFile(man3 + blocker, "mine"));
    const QMap<QString, QString> installed = tree();
    const QString error = runUpdate(true);
    QVERIFY2(error.endsWith("The removal of update 9.0-001 was undone; it stays installed."),
             qPrintable(error));
    QCOMPARE(tt::diff(installed, tree()), QString());

    QVERIFY(QDir(man3 + "zzz.txt").removeRecursively());
    QCOMPARE(runUpdate(true), QString());
    QCOMPARE(tt::diff(original, tree()), QString());
}

QTEST_GUILESS_MAIN(TstNames)
#include "tst_names.moc"
