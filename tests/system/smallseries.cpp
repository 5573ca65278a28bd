/*
 * Builds a small release and its updates in a rig's work folder, then publishes them in the server
 * folder. Each step relies on what earlier ones left in the members: startRig() empties them,
 * build() fills series, restoreItems and trees, and serve() turns series and restoreItems into
 * updates.xml. Position i means the same update in ids, series and restoreItems, while trees is
 * one longer. A change by rebuild(), or by a test to restoreItems, reaches the client's list only
 * with the next serve().
 */
#include "smallseries.h"

#include "envskip.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTest>

// Ascending, and the limit of a series: build() indexes it by position, so five lists would run
// past its end.
const QStringList SmallSeries::ids = {"9.0-001", "9.0-002", "9.0-003", "9.0-004"};

void SmallSeries::probe()
{
    ReleaseRig probe;
    if (!probe.start(QString(), true)) {
        // mid(6) drops the five characters of "skip:" and the one after them.
        if (probe.error.startsWith("skip:"))
            ENV_SKIP(probe.error.mid(6));
        QFAIL(qPrintable(probe.error));
    }
}

// A failed check returns from this step only; a caller with more to do asks
// QTest::currentTestFailed().
void SmallSeries::startRig()
{
    series.clear();
    restoreItems.clear();
    trees.clear();
    rig.reset(new ReleaseRig);
    QVERIFY2(rig->start(QString(), true), qPrintable(rig->error));
    original = rig->workDir() + "/original/";
    sources = rig->workDir() + "/sources/";
    QVERIFY(tt::writeFile(original + "tesk-9/bin/tool", "#!/bin/sh\n", 0x7755));
    for (const char *name : {"a", "b", "c", "d"})
        QVERIFY(tt::writeFile(original + "tesk-9/lib/" + name + ".txt", QByteArray(name) + " old\n"));
    QVERIFY(tt::writeFile(original + "tesk-9/share/doc/readme", "read me\n"));
    QVERIFY(QDir().mkpath(original + "tesk-9/restore"));
    for (const char *name : {"a", "b", "guide", "new1"})
        QVERIFY(tt::writeFile(sources + name, QByteArray(name) + " new\n"));
}

QList<tt::BundleLists> SmallSeries::threeUpdates(const QString &new3)
{
    // The lists hold paths, not contents: a later call with another new3 changes what a bundle
    // made afterwards from an earlier list holds. QFAIL cannot be used here, as it returns without
    // a value.
    if (!tt::writeFile(sources + "new3", new3.toLatin1()))
        QTest::qFail("cannot write the source of new3.txt", __FILE__, __LINE__);
    tt::BundleLists u1, u2, u3;
    u1.copyDst = QStringList{"tesk-9/lib/a.txt", "tesk-9/lib/new1.txt"};
    u1.copySrc = QStringList{sources + "a", sources + "new1"};
    u2.copyDst = QStringList{"tesk-9/lib/b.txt", "tesk-9/share/doc/guide.txt"};
    u2.copySrc = QStringList{sources + "b", sources + "guide"};
    u2.remove = QStringList{"tesk-9/lib/c.txt"};
    u2.linkNames = QStringList{"tesk-9/bin/t2"};
    u2.linkTargets = QStringList{"tool"};
    u3.copyDst = QStringList{"tesk-9/lib/d.txt", "tesk-9/lib/new3.txt"};
    // d.txt takes source a, so it reads "a new" afterwards.
    u3.copySrc = QStringList{sources + "a", sources + "new3"};
    return {u1, u2, u3};
}

// Call it once after each startRig(): trees and restoreItems are appended to, not emptied here.
void SmallSeries::build(const QList<tt::BundleLists> &lists)
{
    series.clear();
    for (int i = 0; i < lists.size(); ++i)
        QCOMPARE(tt::makeBundle(series, rig->serverDir(), ids[i], lists[i]), QString());
    const QString copy = rig->makeRelease("reference", original);
    QVERIFY(!copy.isEmpty());
    CUpdateData scratch;
    scratch.xmlName = "restores.xml";
    scratch.bundleExt = ".rst";
    const QString scratchDir = rig->workDir() + "/scratch/";
    QVERIFY(QDir().mkpath(scratchDir));
    // trees[0] is the untouched release and trees[k] the one after k updates, so three updates
    // give four trees.
    trees << ReleaseRig::files(copy);
    for (int i = 0; i < lists.size(); ++i) {
        QCOMPARE(series.applyUpdate(ids[i], series.items[i]->checksum, rig->serverDir(), copy,
                                    &scratch, scratchDir, false, false),
                 QString());
        trees << ReleaseRig::files(copy);
        // QFile::copy() does not overwrite, so an old bundle has to go first.
        QFile::remove(rig->serverDir() + ids[i] + ".rst");
        QVERIFY(QFile::copy(scratchDir + ids[i] + ".rst", rig->serverDir() + ids[i] + ".rst"));
        // Copied by value, since scratch ends with this function.
        restoreItems << *scratch.items[i];
    }
}

void SmallSeries::serve(int n, bool withRestores, const QStringList &onhold,
                        const QStringList &without)
{
    CUpdateData served;
    served.Copy(&series);
    // Only the copy is shortened; series stays whole, so a later serve() can offer more again.
    while (served.n_updates() > n)
        delete served.items.takeLast();
    for (int i = 0; i < served.n_updates(); ++i) {
        CUpdateItem *item = served.items[i];
        item->onhold = onhold.contains(item->id);
        // Without restore data the three fields are blanked together; the .rst file stays in the
        // server folder, merely unlisted.
        const bool restore = withRestores && !without.contains(item->id);
        item->rchecksum = restore ? restoreItems[i].checksum : QString();
        item->rsize = restore ? restoreItems[i].size : 0;
        item->rfullsize = restore ? restoreItems[i].fullsize : 0;
    }
    QCOMPARE(served.writeUpdates(rig->serverDir() + "updates.xml"), QString());
}

void SmallSeries::rebuild(int i, const tt::BundleLists &lists)
{
    // Written aside and copied in: the writer refuses an id below the last.
    const QString aside = rig->workDir() + "/rebuilt/";
    QVERIFY(QDir().mkpath(aside));
    CUpdateData one;
    QCOMPARE(tt::makeBundle(one, aside, ids[i], lists), QString());
    const QString bundle = rig->serverDir() + ids[i] + ".pck";
    QFile::remove(bundle);
    QVERIFY(QFile::copy(aside + ids[i] + ".pck", bundle));
    series.items[i]->checksum = one.items[0]->checksum;
    series.items[i]->size = one.items[0]->size;
    series.items[i]->fullsize = one.items[0]->fullsize;
}

// Applies the bundles now in the server folder, so after rebuild() the result holds the rebuilt
// contents. Each id must be in series.
QMap<QString, QString> SmallSeries::expected(const QStringList &applied)
{
    const QString copy = rig->makeRelease(QString("expected-%1").arg(++releases), original);
    for (const QString &id : applied) {
        // A failure is only printed, and the tree is returned as it then stands.
        const QString error = series.applyUpdate(id, series.findUpdate(id)->checksum,
                                                 rig->serverDir(), copy, nullptr, QString(), false,
                                                 false);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
    }
    return ReleaseRig::files(copy);
}

SmallSeries::Check SmallSeries::check(const QString &root, bool expert, const QString &account)
{
    // An account may write only in the release handed over to it; otherwise
    // the file stays out of the release, whose files the tests compare.
    const QString file = (account.isEmpty() ? rig->workDir() + "/" : root) + "check.txt";
    // Otherwise a run that writes no result could pass with the line of an earlier check.
    QFile::remove(file);
    const QStringList args = expert ? QStringList{"-expert", "-check-silent", file}
                                    : QStringList{"-check-silent", file};
    Check c;
    c.status = rig->run(root, args, 60000, account).status;
    c.line = QString::fromLatin1(readFile(file));
    return c;
}
