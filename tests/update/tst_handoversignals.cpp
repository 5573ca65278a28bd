// The entries of a hand-over to a separate applier cleared from a bundle
// directory: removed as entries whatever they are, links never followed,
// nothing else touched.

#include "envskip.h"
#include "smallfs.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"
#include "update_handover.h"
#include "update_restoredir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList signalNames = {"U_DONE", "restores.xml", "U_TERM", "A_TERM"};

bool present(const QString &path)
{
    const QFileInfo entry(path);
    return entry.exists() || entry.isSymLink();
}

// Makes name in dir as kind: "file", "dir" (holding a file and a folder), "link
// to dir" or "link to file" (to outside), "dangling link", "dir with link"
// (a folder holding a link to outside).
bool makeEntry(const QString &dir, const QString &name, const QString &kind, const QString &outside)
{
    const QString path = dir + "/" + name;
    if (kind == "file")
        return writeFile(path, "3\n");
    if (kind == "dir")
        return QDir().mkpath(path + "/inner") && writeFile(path + "/inner/f", "x") && writeFile(path + "/g", "y");
    if (kind == "link to dir")
        return QFile::link(outside, path);
    if (kind == "link to file")
        return QFile::link(outside + "/kept", path);
    if (kind == "dangling link")
        return QFile::link(outside + "/none", path);
    if (kind == "dir with link")
        return QDir().mkpath(path) && QFile::link(outside, path + "/out");
    return false;
}

} // namespace

class TstHandOverSignals : public QObject
{
    Q_OBJECT

private slots:
    void names();
    void clears_data();
    void clears();
    void startAlone();
    void nothingThere();
    void entryThatStays();
    void writtenAnew_data();
    void writtenAnew();
    void writeOnAFullDisk();
};

void TstHandOverSignals::names()
{
    QCOMPARE(QString(CRestoreDir::doneSignal), "U_DONE");
    QCOMPARE(QString(CRestoreDir::stopSignal), "U_TERM");
    QCOMPARE(QString(CRestoreDir::failedSignal), "A_TERM");
    // The start signal first: what stays after a failure starts nothing.
    QCOMPARE(CRestoreDir::handOverEntries("/r/tmp"),
             QStringList({"/r/tmp/U_DONE", "/r/tmp/restores.xml", "/r/tmp/U_TERM", "/r/tmp/A_TERM"}));
}

void TstHandOverSignals::clears_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"file", "dir", "link to dir", "link to file", "dangling link", "dir with link"})
        QTest::newRow(kind) << kind;
}

// Every entry of one kind at once, beside bundles and a folder of the user's
// outside the bundle directory that the links lead to.
void TstHandOverSignals::clears()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    const QString bundles = tmp.filePath("restore/tmp");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(bundles) && QDir().mkpath(outside + "/sub"));
    QVERIFY(writeFile(outside + "/kept", "mine") && writeFile(outside + "/sub/deeper", "mine too"));
    QVERIFY(writeFile(bundles + "/9.0-001.pck", "bundle") && writeFile(bundles + "/9.0-001.rst", "restore"));
    for (const QString &name : signalNames)
        QVERIFY(makeEntry(bundles, name, kind, outside));
    const QMap<QString, QString> before = tt::snapshot(outside);

    QCOMPARE(clearHandOverSignals(bundles), QString());
    for (const QString &name : signalNames)
        QVERIFY2(!present(bundles + "/" + name), qPrintable(name));
    QCOMPARE(QDir(bundles).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList({"9.0-001.pck", "9.0-001.rst"}));
    QCOMPARE(tt::diff(before, tt::snapshot(outside)), QString());
    QCOMPARE(readFile(outside + "/kept"), QByteArray("mine"));
}

// Given up while the applier may still work: nothing is left to start an
// applier on, and the stop request stays for the one that works.
void TstHandOverSignals::startAlone()
{
    QTemporaryDir tmp;
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(outside) && writeFile(outside + "/kept", "mine"));
    QVERIFY(makeEntry(tmp.path(), "U_DONE", "link to file", outside));
    QVERIFY(makeEntry(tmp.path(), "restores.xml", "file", outside));
    QVERIFY(makeEntry(tmp.path(), "U_TERM", "dir", outside));
    QVERIFY(makeEntry(tmp.path(), "A_TERM", "file", outside));
    QCOMPARE(clearHandOverStart(tmp.path()), QString());
    QVERIFY(!present(tmp.filePath("U_DONE")));
    QVERIFY(!present(tmp.filePath("restores.xml")));
    QVERIFY(QFileInfo(tmp.filePath("U_TERM/g")).isFile());
    QVERIFY(QFileInfo(tmp.filePath("A_TERM")).isFile());
    QCOMPARE(readFile(outside + "/kept"), QByteArray("mine"));
}

void TstHandOverSignals::nothingThere()
{
    QTemporaryDir tmp;
    QCOMPARE(clearHandOverSignals(tmp.filePath("none")), QString());
    QCOMPARE(clearHandOverSignals(tmp.path()), QString());
    // A bundle directory that is a file holds no entries.
    QVERIFY(writeFile(tmp.filePath("file"), "x"));
    QCOMPARE(clearHandOverSignals(tmp.filePath("file")), QString());
}

// An entry the account cannot remove: its path in the error, the start
// signal gone all the same. Root removes anything, so root runs this as
// nobody.
void TstHandOverSignals::entryThatStays()
{
    if (::geteuid() == 0) {
        const QString failure = runTestFunctionAsNobody("entryThatStays");
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    QTemporaryDir tmp;
    const QString bundles = tmp.filePath("tmp");
    QVERIFY(QDir().mkpath(bundles + "/U_TERM/locked"));
    QVERIFY(writeFile(bundles + "/U_TERM/locked/f", "x"));
    QVERIFY(writeFile(bundles + "/U_DONE", "3\n"));
    QVERIFY(QFile::setPermissions(bundles + "/U_TERM/locked", QFile::ReadOwner | QFile::ExeOwner));
    const QString error = clearHandOverSignals(bundles);
    QVERIFY(QFile::setPermissions(bundles + "/U_TERM/locked",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(error, "Cannot remove '" + bundles + "/U_TERM': Permission denied");
    QVERIFY(!present(bundles + "/U_DONE"));
    QVERIFY(QFileInfo::exists(bundles + "/U_TERM/locked/f"));
}

void TstHandOverSignals::writtenAnew_data()
{
    QTest::addColumn<QString>("stand");
    QTest::addColumn<QString>("error"); // empty: written
    QTest::newRow("nothing") << "" << "";
    QTest::newRow("link to a file") << "link to file"
                                    << "'%1' is a symbolic link, where a plain file belongs; it was not followed";
    QTest::newRow("dangling link") << "dangling link"
                                   << "'%1' is a symbolic link, where a plain file belongs; it was not followed";
    QTest::newRow("file") << "file" << "File exists";
    QTest::newRow("folder") << "dir" << "'%1' is a folder, where a plain file belongs";
    QTest::newRow("named pipe") << "pipe" << "'%1' is a named pipe, where a plain file belongs";
}

// The start signal is made where the clearing left nothing; whatever stands
// there by the time it is written appeared since, and is neither written
// through nor emptied: the start fails, naming the file.
void TstHandOverSignals::writtenAnew()
{
    QFETCH(QString, stand);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    const QString bundles = tmp.filePath("tmp");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(bundles) && QDir().mkpath(outside));
    QVERIFY(writeFile(outside + "/kept", "mine"));
    const QString path = bundles + "/U_DONE";
    if (stand == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    else if (!stand.isEmpty())
        QVERIFY(makeEntry(bundles, "U_DONE", stand, outside));
    const QMap<QString, QString> before = tt::snapshot(outside);

    const QString result = writeHandOverFile(bundles, "U_DONE", "7\n");
    if (error.isEmpty()) {
        QCOMPARE(result, QString());
        QCOMPARE(readFile(path), QByteArray("7\n"));
    } else {
        QCOMPARE(result, "Cannot write signal file " + path + ": " + error.arg(path));
        QVERIFY(present(path));
        if (stand == "file")
            QCOMPARE(readFile(path), QByteArray("3\n"));
    }
    QCOMPARE(tt::diff(before, tt::snapshot(outside)), QString());
    QCOMPARE(readFile(outside + "/kept"), QByteArray("mine"));
    QVERIFY(!QFileInfo::exists(outside + "/none"));
}

// The count that does not fit on the disk: the start fails with the file's
// name and the system's reason, and no part of a count is left.
void TstHandOverSignals::writeOnAFullDisk()
{
    QTemporaryDir tmp;
    SmallFs fs;
    if (!fs.start(tmp.filePath("tmp"), 64 * 1024)) {
        if (fs.error.startsWith("skip:"))
            ENV_SKIP(fs.error.mid(6));
        QFAIL(qPrintable(fs.error));
    }
    QVERIFY2(fs.leaveFree(0), qPrintable(fs.error));
    const QString path = fs.path() + "/U_DONE";
    QCOMPARE(writeHandOverFile(fs.path(), "U_DONE", "3\n"),
             "Cannot write signal file " + path + ": No space left on device");
    QVERIFY(!present(path));
}

QTEST_GUILESS_MAIN(TstHandOverSignals)
#include "tst_handoversignals.moc"
