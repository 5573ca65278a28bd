// The automatic mode from end to end: the built program, copied into a copy
// of the demo installation, updates it from the demo series served by nginx.
#include "envskip.h"
#include "releaserig.h"
#include "testfiles.h"
#include "update_data.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

namespace {

const QString demo = QStringLiteral(DEMO_SERIES_DIR);
using Result = ReleaseRig::Result;

} // namespace

class TstAutoUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void appliesAllThenNothing();
    void damagedBundleOnServer();
    void localFolderKeepsMemoryFlat();

private:
    // A copy of the demo installation with the program in its bin folder;
    // returns the client root.
    QString makeRelease(const QString &name) { return rig->makeRelease(name, demo + "/client"); }
    Result runAuto(const QString &clientRoot) { return rig->run(clientRoot, {"-auto"}, 40000); }
    // The demo installation with the series' offered updates applied by
    // the engine itself.
    QMap<QString, QString> expectedTree();

    QScopedPointer<ReleaseRig> rig;
    QString docRoot;
};

void TstAutoUpdate::init()
{
    rig.reset(new ReleaseRig);
    if (!rig->start()) {
        if (rig->error.startsWith("skip:"))
            ENV_SKIP(rig->error.mid(6));
        QFAIL(qPrintable(rig->error));
    }
    docRoot = rig->serverDir();
}

QMap<QString, QString> TstAutoUpdate::expectedTree()
{
    const QString root = makeRelease("expected");
    if (root.isEmpty())
        return {};
    CUpdateData series;
    if (!series.readUpdates(demo + "/series/updates.xml", false).isEmpty())
        return {};
    for (CUpdateItem *item : series.items) {
        // Without -expert the offer ends before the first update on hold.
        if (item->onhold)
            break;
        if (!series.applyUpdate(item->id, item->checksum, demo + "/series", root, nullptr,
                                QString(), false, false).isEmpty())
            return {};
    }
    return ReleaseRig::files(root);
}

void TstAutoUpdate::appliesAllThenNothing()
{
    const QString root = makeRelease("client");
    QVERIFY(!root.isEmpty());
    const QMap<QString, QString> expected = expectedTree();
    QVERIFY(!expected.isEmpty());
    QVERIFY(ReleaseRig::files(root) != expected);

    const Result first = runAuto(root);
    QVERIFY2(first.status == 0, first.out.constData());
    const QString out = QString::fromLatin1(first.out);
    QVERIFY(out.contains("\n TESK 9 RoveDozavi 319\n"));
    QVERIFY(out.contains("3 new update(s) detected:"));
    QVERIFY(out.contains("|"));
    // Descriptions as text, their brace markup turned into what it shows.
    QVERIFY2(out.contains("rivad:faster start-up; example inputs"), qPrintable(out));
    QVERIFY(!out.contains("{"));
    for (const QString &id : {"9.0-001", "9.0-002", "9.0-003"})
        QVERIFY2(out.contains(" --- applying update " + id), qPrintable(out));
    QVERIFY(!out.contains("9.0-004"));
    QVERIFY(out.contains("Close every TESK program before you press Apply."));
    QVERIFY(out.contains("\n --- DONE.\n"));
    QVERIFY(!out.contains("THERE WERE ERRORS"));
    QVERIFY(out.indexOf("--- DONE.") < out.lastIndexOf("Finished"));

    QCOMPARE(ReleaseRig::files(root), expected);
    const QString restoreDir = root + "tesk-9/restore/";
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(restoreDir + "restores.xml", false), QString());
    QCOMPARE(restores.n_updates(), 3);
    for (CUpdateItem *item : restores.items)
        QCOMPARE(md5Of(readFile(restoreDir + item->id + ".rst")), item->checksum);
    QVERIFY(QRegularExpression("^\\[[^\n]+\\]\n\n --- DONE\\.\n\n$")
                .match(QString::fromLatin1(readFile(restoreDir + "update.log")))
                .hasMatch());
    QVERIFY(!QFileInfo::exists(restoreDir + "tmp"));

    const Result second = runAuto(root);
    QVERIFY2(second.status == 0, second.out.constData());
    QVERIFY(second.out.contains("No new updates detected."));
    QVERIFY(!second.out.contains("applying update"));
    QCOMPARE(ReleaseRig::files(root), expected);
}

// The second bundle on the server is damaged but of the right size: the
// download takes it, the update page refuses it, the first update stays
// applied and the status counts the two not installed.
void TstAutoUpdate::damagedBundleOnServer()
{
    QByteArray bytes = readFile(docRoot + "9.0-002.pck");
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
    QVERIFY(writeFile(docRoot + "9.0-002.pck", bytes));
    const QString root = makeRelease("client");
    QVERIFY(!root.isEmpty());

    const Result r = runAuto(root);
    QVERIFY2(r.status == 2, r.out.constData());
    const QString out = QString::fromLatin1(r.out);
    QVERIFY(out.contains(" --- applying update 9.0-001"));
    QVERIFY(out.contains("\n *** Update encountered the following error:"));
    QVERIFY(out.contains("MD5 sum mismatch"));
    QVERIFY(out.contains("\n === THERE WERE ERRORS.\n\n === WHAT TO DO:\n"));
    QVERIFY(!out.contains("applying update 9.0-003"));

    const QString restoreDir = root + "tesk-9/restore/";
    CUpdateData restores;
    QCOMPARE(restores.readUpdates(restoreDir + "restores.xml", false), QString());
    QCOMPARE(restores.n_updates(), 1);
    QCOMPARE(restores.items[0]->id, "9.0-001");
    QCOMPARE(readFile(root + "tesk-9/bin/rivad"),
             readFile(QStringLiteral(DEMO_UPDATES_DIR) + "/src/9.0-001/tesk-9/bin/rivad"));
    // The refused bundle is gone, so the next run fetches it again.
    QVERIFY(!QFileInfo::exists(restoreDir + "tmp/9.0-002.pck"));
    QVERIFY(QFileInfo::exists(restoreDir + "tmp/9.0-003.pck"));
}

// A local folder as the server: a bundle of 192 MiB is read and stored in
// pieces, not held whole in memory.
void TstAutoUpdate::localFolderKeepsMemoryFlat()
{
    ReleaseRig local;
    QVERIFY2(local.start(QString(), true), qPrintable(local.error));
    const QString source = local.workDir() + "/big.bin";
    QFile big(source);
    QVERIFY(big.open(QIODevice::WriteOnly));
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < 192; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(piece.data()),
                                              piece.size() / 4);
        QCOMPARE(big.write(piece), qint64(piece.size()));
    }
    big.close();
    CUpdateData series;
    QCOMPARE(series.makeUpdateBundle(local.serverDir(), "9.0-001", false, false, "d", "big",
                                     {"tesk-9/lib/big.bin"}, {source}, {}, {}, {}, {}, {}, {}, {},
                                     {}, QString(), true, false),
             QString());
    const QString root = local.makeRelease("client");
    QVERIFY(!root.isEmpty());

    // Measured by a small program of its own: a child forked from this
    // test would count this test's memory as its own.
    const QString peak = local.workDir() + "/peak";
    local.launcher = QStringList{"/usr/bin/time", "-f", "%M", "-o", peak};
    // Under AddressSanitizer freed memory is held back (256 MiB unless told
    // otherwise) to catch late uses; held back less, what stays is the
    // program's own.
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    if (!asan.isEmpty())
        qputenv("ASAN_OPTIONS", asan + ":quarantine_size_mb=8");
    const Result r = local.run(root, {"-uri", local.serverDir(), "-auto"});
    if (!asan.isEmpty())
        qputenv("ASAN_OPTIONS", asan);
    QVERIFY2(r.status == 0, r.out.constData());
    QCOMPARE(readFile(root + "tesk-9/lib/big.bin").size(), 192 << 20);
    bool ok = false;
    const int kib = readFile(peak).trimmed().toInt(&ok);
    QVERIFY2(ok && kib > 0, readFile(peak).constData());
    QVERIFY2(kib < 120 * 1024, qPrintable(QString::number(kib) + " KiB"));
}

QTEST_MAIN(TstAutoUpdate)
#include "tst_autoupdate.moc"
