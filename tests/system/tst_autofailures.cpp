// The automatic mode meeting failures, as a cron job meets them: a folder in
// the way, a folder the account may not write, a bundle whose data lies, a
// bundle or restore bundle missing on the server, an unreadable server or
// restore series. For each: what the installation holds afterwards, what
// "restores.xml" records, the exit status and what the output and the log
// say.

#include "envskip.h"
#include "smallseries.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_data.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

class TstAutoFailures : public QObject, public SmallSeries
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void failure_data();
    void failure();
    void setAsideRestoreBundleMissing();

private:
    // Replaces 9.0-002's bundle by one whose second block is longer than it
    // announces.
    void serveLyingBundle();
};

void TstAutoFailures::initTestCase()
{
    probe();
}

void TstAutoFailures::init()
{
    startRig();
}

void TstAutoFailures::serveLyingBundle()
{
    tt::Parts p;
    p.id = "9.0-002";
    p.remove = QStringList{"tesk-9/lib/c.txt"};
    p.copy = QStringList{"tesk-9/lib/b.txt", "tesk-9/lib/second.txt"};
    const QByteArray first = "b lies\n";
    QByteArray lie = qCompress(QByteArray(5000, 'z'), 9);
    lie.replace(0, 4, tt::be32(100));
    const QByteArray bytes =
        tt::header(p) + tt::block(first) + tt::be32(quint32(lie.size())) + lie;
    QVERIFY(writeFile(rig->serverDir() + "9.0-002.pck", bytes));
    CUpdateItem *item = series.findUpdate("9.0-002");
    item->checksum = md5Of(bytes);
    item->size = bytes.size();
    item->fullsize = first.size() + 100;
    serve(3, false);
}

void TstAutoFailures::failure_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("output");

    // A failing update is undone; the one before it stays, the one after it
    // is not tried; the status counts the two not installed.
    QTest::newRow("folder in the way")
        << "folder" << 2 << "9.0-001" << "tesk-9/share/doc/guide.txt' for writing";
    QTest::newRow("folder the account may not write")
        << "unwritable" << 2 << "9.0-001" << "tesk-9/share/doc/guide.txt' for writing";
    QTest::newRow("block longer than announced")
        << "lying block" << 2 << "9.0-001" << "cannot be unpacked";
    // A missing bundle stops the run before anything is applied.
    QTest::newRow("update bundle missing on the server")
        << "no bundle" << 3 << "" << "9.0-002.pck";
    // Unreadable series are errors, never "up-to-date".
    QTest::newRow("server series corrupt")
        << "corrupt series" << 255 << "" << "Update data on server appears to be corrupt.";
    QTest::newRow("restore series corrupt")
        << "corrupt restores" << 255 << "<unreadable>"
        << "Restore data in your TESK setup appears to be corrupt.";
    QTest::newRow("restore series a folder")
        << "restores folder" << 255 << "<unreadable>"
        << "Restore data in your TESK setup appears to be corrupt.";
}

void TstAutoFailures::failure()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, recorded);
    QFETCH(QString, output);
    build(threeUpdates());
    serve(3, false);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const QString restoreDir = root + "tesk-9/restore/";
    QMap<QString, QString> afterFirst = trees[1];
    QString account;
    if (kind == "folder") {
        QVERIFY(tt::writeFile(root + "tesk-9/share/doc/guide.txt/keep", "mine\n"));
        afterFirst.insert("tesk-9/share/doc/guide.txt/keep", ReleaseRig::files(root).value("tesk-9/share/doc/guide.txt/keep"));
    } else if (kind == "unwritable") {
        // As an ordinary account: the installation is its own, but for one
        // folder.
        if (::geteuid() == 0) {
            account = "nobody";
            if (!::getpwnam("nobody"))
                ENV_SKIP("needs the account nobody");
            QVERIFY2(rig->handOver(root, account), qPrintable(rig->error));
            QVERIFY(QProcess::execute("chown", {"root", root + "tesk-9/share/doc"}) == 0);
        } else {
            QVERIFY(QFile::setPermissions(root + "tesk-9/share/doc",
                                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        }
    } else if (kind == "lying block") {
        serveLyingBundle();
    } else if (kind == "no bundle") {
        QVERIFY(QFile::remove(rig->serverDir() + "9.0-002.pck"));
    } else if (kind == "corrupt series") {
        const QByteArray xml = readFile(rig->serverDir() + "updates.xml");
        QVERIFY(writeFile(rig->serverDir() + "updates.xml", xml.left(xml.size() / 2)));
    } else if (kind == "corrupt restores") {
        QVERIFY(writeFile(restoreDir + "restores.xml", "<updates><update><id>9.0-0"));
    } else if (kind == "restores folder") {
        QVERIFY(QDir().mkpath(restoreDir + "restores.xml"));
    }
    const QMap<QString, QString> before = ReleaseRig::files(root);

    const ReleaseRig::Result r = rig->run(root, {"-auto"}, 60000, account);
    // The console folds long lines.
    const QString out = QString::fromLatin1(r.out).simplified();
    QVERIFY2(r.status == status, qPrintable(out));
    QVERIFY2(out.contains(output), qPrintable(out));
    QVERIFY(!out.contains("up-to-date"));
    QCOMPARE(ReleaseRig::installed(root), recorded);
    const QMap<QString, QString> now = ReleaseRig::files(root);
    if (recorded == "9.0-001") {
        QVERIFY(now == afterFirst);
        // The cause, the undo and the advice, in this order, on the console
        // and in the log.
        const QString log = QString::fromLatin1(readFile(restoreDir + "update.log")).simplified();
        for (const QString &text : {out, log}) {
            const qsizetype cause = text.indexOf(output);
            const qsizetype undone = text.indexOf("Update 9.0-002 was undone.");
            const qsizetype advice = text.indexOf("=== THERE WERE ERRORS.");
            QVERIFY2(cause >= 0 && undone > cause && advice > undone, qPrintable(text));
        }
        QVERIFY(!QFileInfo::exists(restoreDir + "pending.xml"));
    } else {
        QVERIFY(now == before);
    }
    // The silent check afterwards agrees with the status.
    QCOMPARE(check(root, false, account).status, status);
}

// In the server-restore regime, an installed update that the server has
// rebuilt is set aside and removed with the server's restore bundle: when
// that is missing, the run fails and says the update is not installed in
// the form offered.
void TstAutoFailures::setAsideRestoreBundleMissing()
{
    build(threeUpdates());
    serve(3, true);
    const QString root = rig->makeRelease("client", original);
    QVERIFY(!root.isEmpty());
    const ReleaseRig::Result first = rig->run(root, {"-auto"});
    QVERIFY2(first.status == 0, first.out.constData());
    QVERIFY(ReleaseRig::files(root) == trees[3]);

    // The server rebuilds 9.0-003, and its old restore bundle is gone.
    QVERIFY(QFile::remove(rig->serverDir() + "9.0-003.rst"));
    rebuild(2, threeUpdates("new3 rebuilt\n")[2]);
    serve(3, true);

    const ReleaseRig::Result second = rig->run(root, {"-auto"});
    QVERIFY2(second.status == 1, second.out.constData());
    QVERIFY(ReleaseRig::files(root) == trees[3]);
    QCOMPARE(ReleaseRig::installed(root), "9.0-001 9.0-002 9.0-003");
}

QTEST_GUILESS_MAIN(TstAutoFailures)
#include "tst_autofailures.moc"
