#ifndef SMALLSERIES_H
#define SMALLSERIES_H

// A small release and a series of updates for it, served by a ReleaseRig: a
// fixture for test programs of the automatic mode, which derive from it
// beside QObject. The release holds a tool, four small files in lib and a
// readme; the updates copy from a folder of sources. The steps check
// themselves with QtTest's macros: a failing one fails the test function
// that called it.
//
//     void TstX::initTestCase() { probe(); }
//     void TstX::init() { startRig(); }
//     ...
//     build(threeUpdates());
//     serve(3, true);
//     const QString root = rig->makeRelease("client", original);
//     QCOMPARE(rig->run(root, {"-auto"}).status, 0);
//     QVERIFY(ReleaseRig::files(root) == trees[3]);

#include "releaserig.h"
#include "treeutil.h"
#include "update_data.h"

#include <QList>
#include <QMap>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class SmallSeries
{
public:
    // The ids of the updates build() makes, in order: "9.0-001" and on.
    static const QStringList ids;

    // Skips the test program where no rig can start (nginx is missing) and
    // fails it where one cannot for another cause. The skip ends only the
    // calling function: call it last in initTestCase().
    static void probe();
    // A new rig, the original release and the sources written, nothing
    // built; for init().
    void startRig();

    // 9.0-001 rewrites a.txt and adds new1.txt; 9.0-002 rewrites b.txt,
    // adds the guide, removes c.txt and links the tool; 9.0-003 rewrites
    // d.txt and adds new3.txt, which holds new3. Each restore bundle holds a
    // file, as the server-restore regime needs.
    QList<tt::BundleLists> threeUpdates(const QString &new3 = "new3 new\n");
    // The updates' bundles and their restore bundles in the server folder,
    // the restore bundles as the engine makes them applying the updates to a
    // copy of the original release; trees holds that copy before and after
    // each update.
    void build(const QList<tt::BundleLists> &lists);
    // Serves the first n updates built, with the server's restore bundles
    // when withRestores (except for those in without), those in onhold on
    // hold.
    void serve(int n, bool withRestores, const QStringList &onhold = {},
               const QStringList &without = {});
    // The server rebuilds update i (its bundle, not its restore bundle);
    // serve() offers it.
    void rebuild(int i, const tt::BundleLists &lists);

    // The original tree with the given served updates applied by the engine,
    // in a release of its own.
    QMap<QString, QString> expected(const QStringList &applied);

    struct Check
    {
        int status = -1000;
        QString line; // the result file's: new updates and total
    };
    // The silent check of the release at root, with -expert when expert, as
    // account when one is given.
    Check check(const QString &root, bool expert = false, const QString &account = QString());

    QScopedPointer<ReleaseRig> rig;
    QString original;
    QString sources;
    CUpdateData series;
    QList<CUpdateItem> restoreItems;
    QList<QMap<QString, QString>> trees;

private:
    int releases = 0;
};

#endif
