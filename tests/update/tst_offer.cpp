#include "seriesbuilder.h"
#include "testfiles.h"
#include "update_data.h"
#include "update_offer.h"

#include <QTemporaryDir>
#include <QTest>

// The four series of one run, built from compact words (seriesbuilder.h).
struct Run
{
    CUpdateData offered;
    CUpdateData restore;
    CUpdateData splitOff;
    CUpdateData download;
    int kept = 0;
    bool localRestore = false;
    Run(const QString &offeredWords, const QString &restoreWords)
    {
        restore.xmlName = "restores.xml";
        restore.bundleExt = ".rst";
        splitOff.bundleExt = "";
        download.bundleExt = "";
        addUpdates(offered, offeredWords);
        addUpdates(restore, restoreWords);
    }
    void split()
    {
        localRestore = offered.haveNoR();
        if (!localRestore)
            splitRestoreSeries(&offered, &restore, &splitOff);
        kept = restore.n_updates();
    }
    // Sets the states as the list page does for "install up to" and "remove from".
    void choose(const QString &ids, int state)
    {
        for (const QString &id : ids.split(' ', Qt::SkipEmptyParts))
            offered.findUpdate(id)->state = state;
    }
    QString join(const QString &restoreDir)
    {
        const QString error = joinRestoreSeries(&offered, &restore, &splitOff, kept, restoreDir, localRestore);
        if (error.isEmpty())
            fillDownloadList(&offered, &restore, &download, kept, localRestore);
        return error;
    }
};

class TstOffer : public QObject
{
    Q_OBJECT

private slots:
    void haveNoR_data();
    void haveNoR();
    void highestId();
    void split_data();
    void split();
    void serverJoinAndDownloadList();
    void largeSizesInDownloadList();
    void setAsideRemovals();
    void setAsideNotOfferedAgain_data();
    void setAsideNotOfferedAgain();
    void changedServerRestoreBundle_data();
    void changedServerRestoreBundle();
    void setAsideWithoutRestoreBundle();
    void repeatedJoin();
    void keptRestoreNotIntact_data();
    void keptRestoreNotIntact();
    void keptRestoreMadeOnTheSpot();
    void oneFileForSetAsideAndSuccessor();
    void localJoinAndDownloadList_data();
    void localJoinAndDownloadList();
};

void TstOffer::haveNoR_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("field");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<bool>("expected");
    QTest::newRow("empty series") << "" << "" << qint64(0) << false;
    QTest::newRow("complete") << "1 2 3" << "" << qint64(0) << false;
    QTest::newRow("one without data") << "1 2n 3" << "" << qint64(0) << true;
    QTest::newRow("rsize 0") << "1 2" << "rsize" << qint64(0) << true;
    QTest::newRow("rsize negative") << "1 2" << "rsize" << qint64(-5) << true;
    QTest::newRow("rfullsize 0") << "1 2" << "rfullsize" << qint64(0) << true;
    QTest::newRow("rsize 1") << "1 2" << "rsize" << qint64(1) << false;
    // Restore bundles of several GiB are restore data like any other.
    QTest::newRow("rsize above 2 GiB") << "1 2" << "rsize" << qint64(3'000'000'000) << false;
    QTest::newRow("rsize of 4 GiB") << "1 2" << "rsize" << qint64(4'294'967'296) << false;
    QTest::newRow("rfullsize of 4 GiB") << "1 2" << "rfullsize" << qint64(4'294'967'296) << false;
    QTest::newRow("empty rchecksum") << "1 2" << "rchecksum" << qint64(0) << true;
}

void TstOffer::haveNoR()
{
    QFETCH(QString, words);
    QFETCH(QString, field);
    QFETCH(qint64, value);
    QFETCH(bool, expected);
    CUpdateData series;
    addUpdates(series, words);
    if (field == "rsize")
        series.items.last()->rsize = value;
    else if (field == "rfullsize")
        series.items.last()->rfullsize = value;
    else if (field == "rchecksum")
        series.items.last()->rchecksum.clear();
    QCOMPARE(series.haveNoR(), expected);
}

void TstOffer::highestId()
{
    CUpdateData series;
    QCOMPARE(series.getHighestID(), QString());
    // The last item, not the greatest text.
    addUpdates(series, "9 10");
    QCOMPARE(series.getHighestID(), QString("10"));
}

void TstOffer::split_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("setAside");
    QTest::addColumn<QString>("onhold");
    QTest::newRow("same") << "1 2 3" << "1 2" << "1 2" << "" << "";
    QTest::newRow("checksum differs") << "1 2 3 4" << "1 2x 3" << "1" << "2 3" << "";
    QTest::newRow("beyond the end") << "1 2" << "1 2 3 4" << "1 2" << "3 4" << "";
    QTest::newRow("nothing installed") << "1 2h" << "" << "" << "" << "2";
    QTest::newRow("hold cleared") << "1h 2h 3h" << "1 2h" << "1 2" << "" << "2 3";
    QTest::newRow("hold kept after a difference") << "1h 2h" << "1x" << "" << "1" << "1 2";
    QTest::newRow("local regime: no split") << "1 2n" << "1x 2" << "1 2" << "" << "";
}

void TstOffer::split()
{
    QFETCH(QString, offered);
    QFETCH(QString, restore);
    QFETCH(QString, kept);
    QFETCH(QString, setAside);
    QFETCH(QString, onhold);
    Run run(offered, restore);
    run.split();
    QCOMPARE(idsOf(run.restore), kept);
    QCOMPARE(idsOf(run.splitOff), setAside);
    QCOMPARE(onholdOf(run.offered), onhold);
    QCOMPARE(run.kept, run.restore.n_updates());
}

void TstOffer::serverJoinAndDownloadList()
{
    QTemporaryDir restoreDir;
    // 1 and 2 installed (2 while on hold, its restore bundle kept); 2 and 1
    // are removed, then 3 to 5 installed, 4 on hold.
    Run run("1 2h 3 4h 5", "1 2h");
    QVERIFY(writeFile(restoreDir.filePath("2.rst"), "kept"));
    run.restore.findUpdate("2")->rchecksum = md5Of("kept");
    run.restore.findUpdate("2")->rsize = 4;
    run.split();
    run.choose("1 2", ITEM_REMOVE_LOCAL);
    run.choose("3 4 5", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());

    QCOMPARE(statesOf(run.offered), QString("1:-2 2:-1 3:1 4:2 5:1"));
    QCOMPARE(statesOf(run.restore), QString("1:-2 2:-1"));
    QCOMPARE(idsOf(run.download), QString("1.rst 4.rst 3.pck 4.pck 5.pck"));
    for (const CUpdateItem *entry : run.download.items)
        QCOMPARE(entry->state, int(ITEM_INSTALL));
    // A ".rst" entry describes the restore bundle, a ".pck" entry the update.
    QCOMPARE(run.download.items.at(0)->checksum, QString("R1"));
    QCOMPARE(run.download.items.at(0)->size, 500);
    QCOMPARE(run.download.items.at(0)->rchecksum, QString("C1"));
    QCOMPARE(run.download.items.at(3)->checksum, QString("C4"));
    QCOMPARE(run.download.items.at(3)->size, 1004);
    // The offered items themselves are not renamed.
    QCOMPARE(idsOf(run.offered), QString("1 2 3 4 5"));
}

// The download list's entries carry the sizes that the download is held to:
// a restore bundle's entry the item's rsize, an update's its size, in full.
void TstOffer::largeSizesInDownloadList()
{
    QTemporaryDir restoreDir;
    Run run("1 2 3h", "1");
    run.offered.findUpdate("1")->rsize = 3'000'000'000;
    run.offered.findUpdate("2")->size = 4'294'967'296;
    run.offered.findUpdate("3")->size = 5'000'000'000;
    run.offered.findUpdate("3")->rsize = 2'147'483'648;
    run.split();
    QVERIFY(!run.offered.haveNoR());
    run.choose("1", ITEM_REMOVE_LOCAL);
    run.choose("2 3", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());

    QCOMPARE(idsOf(run.download), QString("1.rst 3.rst 2.pck 3.pck"));
    const QList<qint64> sizes = {3'000'000'000, 2'147'483'648, 4'294'967'296, 5'000'000'000};
    const QList<qint64> rsizes = {1001, 5'000'000'000, 500, 2'147'483'648};
    for (int i = 0; i < sizes.size(); ++i) {
        QCOMPARE(run.download.items.at(i)->size, sizes[i]);
        QCOMPARE(run.download.items.at(i)->rsize, rsizes[i]);
    }
}

void TstOffer::setAsideRemovals()
{
    QTemporaryDir restoreDir;
    // The server rebuilt 2, which sets 3 aside too. 2's restore bundle is
    // kept in the restore directory, 3's must be fetched; both are
    // installed again.
    QVERIFY(writeFile(restoreDir.filePath("2.rst"), "kept"));
    Run run("1 2 3 4", "1 2x 3");
    run.restore.findUpdate("2")->rchecksum = md5Of("kept");
    run.restore.findUpdate("2")->rsize = 4;
    run.split();
    QCOMPARE(idsOf(run.splitOff), QString("2 3"));
    run.choose("2 3 4", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());

    QCOMPARE(idsOf(run.restore), QString("1 2 3"));
    QCOMPARE(run.splitOff.n_updates(), 0);
    QCOMPARE(statesOf(run.restore), QString("1:0 2:-1 3:-2"));
    QCOMPARE(onholdOf(run.restore), QString("2"));
    QCOMPARE(idsOf(run.download), QString("3.rst 2.pck 3.pck 4.pck"));
    QCOMPARE(run.download.items.at(0)->checksum, QString("R3"));
}

void TstOffer::setAsideNotOfferedAgain_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("installs");
    QTest::addColumn<QString>("removals");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("restoreStates");
    // The server rebuilt 2 and no longer lists 3 (or holds it back):
    // installing the rebuilt 2 would remove 3 for good.
    QTest::newRow("no longer listed") << "1 2 4" << "2 4" << "" << "Update 3 " << "1:0 2:0 3:0";
    QTest::newRow("held back") << "1 2" << "2" << "" << "Update 3 " << "1:0 2:0 3:0";
    // Unchecking 1 removes it and every newer one: the user asked.
    QTest::newRow("asked for") << "1 2 4" << "" << "1" << "" << "1:-2 2:-1 3:-2";
}

void TstOffer::setAsideNotOfferedAgain()
{
    QFETCH(QString, offered);
    QFETCH(QString, installs);
    QFETCH(QString, removals);
    QFETCH(QString, error);
    QFETCH(QString, restoreStates);
    QTemporaryDir restoreDir;
    QVERIFY(writeFile(restoreDir.filePath("2.rst"), "kept"));
    Run run(offered, "1 2x 3");
    run.restore.findUpdate("2")->rchecksum = md5Of("kept");
    run.restore.findUpdate("2")->rsize = 4;
    run.split();
    run.choose(installs, ITEM_INSTALL);
    run.choose(removals, ITEM_REMOVE_LOCAL);
    const QString joined = run.join(restoreDir.path());
    if (error.isEmpty()) {
        QCOMPARE(joined, QString());
    } else {
        QVERIFY2(joined.startsWith(error + "is installed, but this run would not install it again"),
                 qPrintable(joined));
        // Nothing at all is scheduled.
        for (const CUpdateItem *item : run.offered.items)
            QCOMPARE(item->state, int(ITEM_NONE));
        QCOMPARE(run.download.n_updates(), 0);
    }
    QCOMPARE(statesOf(run.restore), restoreStates);
}

// The server rebuilt 2 with a new restore bundle under the old name: the
// installed 2 has no copy of its own there, and nothing is scheduled.
void TstOffer::changedServerRestoreBundle_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("keptIntact");
    QTest::newRow("set aside, none kept") << "1 2x" << false;
    QTest::newRow("set aside with its successor on hold, none kept") << "1 2x" << false;
    QTest::newRow("kept one intact") << "1 2xh" << true;
}

void TstOffer::changedServerRestoreBundle()
{
    QFETCH(QString, installed);
    QFETCH(bool, keptIntact);
    QTemporaryDir restoreDir;
    const bool successorOnHold = QString(QTest::currentDataTag()).contains("successor");
    Run run(successorOnHold ? "1 2h 3" : "1 2 3", installed);
    run.restore.findUpdate("2")->rchecksum = md5Of("old restore");
    run.restore.findUpdate("2")->rsize = 11;
    if (keptIntact)
        QVERIFY(writeFile(restoreDir.filePath("2.rst"), "old restore"));
    run.split();
    run.choose("2 3", ITEM_INSTALL);
    const QString error = run.join(restoreDir.path());
    if (keptIntact) {
        QCOMPARE(error, QString());
        QCOMPARE(statesOf(run.restore), QString("1:0 2:-1"));
        return;
    }
    QCOMPARE(error, "The server's restore package of update 2 is not the one recorded for the"
                    " update as installed: the updates file lists MD5 sum R2 and 500 bytes, where"
                    " \"restores.xml\" records MD5 sum " + md5Of("old restore")
                        + " and 11 bytes for it; update 2 as installed cannot be removed.");
    QCOMPARE(statesOf(run.restore), QString("1:0 2:0"));
    QCOMPARE(run.download.n_updates(), 0);
}

void TstOffer::setAsideWithoutRestoreBundle()
{
    QTemporaryDir restoreDir;
    // 3 was installed without restore-bundle data and none is kept: it
    // cannot be removed, so nothing at all is scheduled.
    Run run("1 2", "1 2 3n");
    run.split();
    run.choose("1 2", ITEM_REMOVE_LOCAL);
    const QString error = run.join(restoreDir.path());
    QCOMPARE(error, "The restore package of update 3, '" + restoreDir.filePath("3.rst")
                        + "', is missing, and the server no longer offers the update; it cannot"
                          " be removed.");
    QCOMPARE(statesOf(run.offered), QString("1:0 2:0"));
    QCOMPARE(statesOf(run.restore), QString("1:0 2:0 3:0"));
    QCOMPARE(run.download.n_updates(), 0);
}

void TstOffer::repeatedJoin()
{
    QTemporaryDir restoreDir;
    Run run("1 2 3 4", "1 2 3x");
    run.split();
    run.choose("1 2", ITEM_REMOVE_LOCAL);
    run.choose("3 4", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(idsOf(run.download), QString("1.rst 2.rst 3.rst 3.pck 4.pck"));

    // The user goes back, keeps 1 and 2 and installs only 3.
    run.choose("1 2 4", ITEM_NONE);
    run.choose("3", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(idsOf(run.restore), QString("1 2 3"));
    QCOMPARE(statesOf(run.restore), QString("1:0 2:0 3:-2"));
    QCOMPARE(idsOf(run.download), QString("3.rst 3.pck"));

    // And forward again without a change.
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(idsOf(run.restore), QString("1 2 3"));
    QCOMPARE(idsOf(run.download), QString("3.rst 3.pck"));
}

void TstOffer::keptRestoreNotIntact_data()
{
    QTest::addColumn<QString>("restoreWords");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("setAside");
    for (bool aside : {false, true}) {
        // Removed by the user's choice, or set aside because the server
        // rebuilt it.
        const QString installed = aside ? "1 2xh" : "1 2h";
        const char *why = aside ? "set aside" : "chosen";
        QTest::addRow("%s, a byte changed", why) << installed << "kepT" << aside;
        QTest::addRow("%s, truncated", why) << installed << "kep" << aside;
        QTest::addRow("%s, empty", why) << installed << "" << aside;
        QTest::addRow("%s, missing", why) << installed << "<none>" << aside;
    }
}

// A kept restore bundle that is not the one its record describes gives way
// to the server's copy, fetched for the run as if none were kept.
void TstOffer::keptRestoreNotIntact()
{
    QFETCH(QString, restoreWords);
    QFETCH(QString, kept);
    QFETCH(bool, setAside);
    QTemporaryDir restoreDir;
    if (kept != "<none>")
        QVERIFY(writeFile(restoreDir.filePath("2.rst"), kept.toLatin1()));
    // The server rebuilt the update, not its restore bundle: its copy is the
    // one recorded.
    Run run("1 2 3", restoreWords);
    for (CUpdateData *series : {&run.restore, &run.offered}) {
        series->findUpdate("2")->rchecksum = md5Of("kept");
        series->findUpdate("2")->rsize = 4;
    }
    run.split();
    if (setAside)
        run.choose("2 3", ITEM_INSTALL);
    else
        run.choose("2", ITEM_REMOVE_LOCAL);
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(statesOf(run.restore), QString("1:0 2:-2"));
    QCOMPARE(onholdOf(run.restore), QString());
    QCOMPARE(idsOf(run.download), setAside ? QString("2.rst 2.pck 3.pck") : QString("2.rst"));
    QCOMPARE(run.download.items.at(0)->checksum, md5Of("kept"));

    // Intact, it serves.
    QVERIFY(writeFile(restoreDir.filePath("2.rst"), "kept"));
    Run again("1 2 3", restoreWords);
    for (CUpdateData *series : {&again.restore, &again.offered}) {
        series->findUpdate("2")->rchecksum = md5Of("kept");
        series->findUpdate("2")->rsize = 4;
    }
    again.split();
    if (setAside)
        again.choose("2 3", ITEM_INSTALL);
    else
        again.choose("2", ITEM_REMOVE_LOCAL);
    QCOMPARE(again.join(restoreDir.path()), QString());
    QCOMPARE(statesOf(again.restore), QString("1:0 2:-1"));
    QCOMPARE(idsOf(again.download), setAside ? QString("2.pck 3.pck") : QString());
}

// A restore bundle made on the spot is checked against its own record (the
// item's checksum and size); with no copy on the server, one that is not
// intact is still scheduled, for its removal to refuse with the reason.
void TstOffer::keptRestoreMadeOnTheSpot()
{
    for (const QByteArray &kept : {QByteArray("made here"), QByteArray("made hEre")}) {
        QTemporaryDir restoreDir;
        QVERIFY(writeFile(restoreDir.filePath("2.rst"), kept));
        Run run("1 2 3", "1n 2n");
        for (CUpdateItem *item : run.restore.items) {
            item->checksum = md5Of("made here");
            item->size = 9;
        }
        run.split();
        QCOMPARE(idsOf(run.splitOff), QString("1 2"));
        run.choose("1 2 3", ITEM_INSTALL);
        const QString error = run.join(restoreDir.path());
        // 1's is missing and the server has none for it.
        QCOMPARE(error, "The restore package of update 1, '" + restoreDir.filePath("1.rst")
                            + "', is missing, and the server has none for the update as"
                              " installed (its restore package was made on the spot); it cannot"
                              " be removed.");
        QVERIFY(writeFile(restoreDir.filePath("1.rst"), "made here"));
        run.choose("1 2 3", ITEM_INSTALL);
        QCOMPARE(run.join(restoreDir.path()), QString());
        QCOMPARE(statesOf(run.restore), QString("1:-1 2:-1"));
        QCOMPARE(idsOf(run.download), QString("1.pck 2.pck 3.pck"));
    }
}

// The set-aside 3 and its rebuilt successor on hold fetch their restore
// bundles under one name: the file is listed once.
void TstOffer::oneFileForSetAsideAndSuccessor()
{
    QTemporaryDir restoreDir;
    Run run("1 2 3xh", "1 2 3");
    run.split();
    QCOMPARE(idsOf(run.splitOff), QString("3"));
    run.choose("3", ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(statesOf(run.restore), QString("1:0 2:0 3:-2"));
    QCOMPARE(statesOf(run.offered), QString("1:0 2:0 3:2"));
    QCOMPARE(idsOf(run.download), QString("3.rst 3.pck"));
}

void TstOffer::localJoinAndDownloadList_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<QString>("removing");
    QTest::addColumn<QString>("installing");
    QTest::addColumn<QString>("restoreStates");
    QTest::newRow("install") << "1n 2n 3n" << "1 2" << "" << "3" << "1:0 2:0";
    QTest::newRow("remove") << "1n 2n 3n" << "1 2" << "2" << "" << "1:0 2:-1";
    // Installed while on hold, no longer offered: newer than every offered
    // update, it goes only when an offered one goes.
    QTest::newRow("longer restore, kept") << "1n 2n" << "1 2 3 4" << "" << "" << "1:0 2:0 3:0 4:0";
    QTest::newRow("longer restore, removal")
        << "1n 2n" << "1 2 3 4" << "2" << "" << "1:0 2:-1 3:-1 4:-1";
}

void TstOffer::localJoinAndDownloadList()
{
    QFETCH(QString, offered);
    QFETCH(QString, restore);
    QFETCH(QString, removing);
    QFETCH(QString, installing);
    QFETCH(QString, restoreStates);
    QTemporaryDir restoreDir;
    Run run(offered, restore);
    run.split();
    run.choose(removing, ITEM_REMOVE_LOCAL);
    run.choose(installing, ITEM_INSTALL);
    QCOMPARE(run.join(restoreDir.path()), QString());
    QCOMPARE(statesOf(run.restore), restoreStates);

    // One ".pck" entry per offered update, carrying its state; twice the
    // same after a repeated call.
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(run.download.n_updates(), run.offered.n_updates());
        for (int i = 0; i < run.offered.n_updates(); ++i) {
            QCOMPARE(run.download.items.at(i)->id, run.offered.items.at(i)->id + ".pck");
            QCOMPARE(run.download.items.at(i)->state, run.offered.items.at(i)->state);
            QCOMPARE(run.download.items.at(i)->checksum, run.offered.items.at(i)->checksum);
        }
        QCOMPARE(run.join(restoreDir.path()), QString());
    }
}

QTEST_GUILESS_MAIN(TstOffer)
#include "tst_offer.moc"
