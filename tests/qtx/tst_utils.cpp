/*
 * Checks removing a directory tree and copying a file against real files in temporary directories,
 * one fresh directory per test. Besides the result of each call, the tests look at what is left on
 * disk, above all that nothing outside the tree and no existing target is lost. One case depends
 * on missing write permission, which does not stop root, so under root it runs itself again in a
 * copy of the program as an ordinary account.
 */
#include "envskip.h"
#include "qtx_utils.h"
#include "testchild.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// existing; QFile::exists() would follow it and say no.
bool exists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Runs one test function of a copy of this program as the account nobody and
// fails unless it passed there.
void runAsNobody(const char *function)
{
    // The returned text carries three outcomes: empty means passed, a "skip:" prefix means the
    // case could not be run, anything else is the failure to show.
    const QString failure = runTestFunctionAsNobody(function);
    if (failure.startsWith("skip:"))
        ENV_SKIP(failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

} // namespace

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    // Mixes what a simple listing or delete can trip over: hidden entries, an empty directory, a
    // read-only file, a dangling link and a pipe.
    void removeDirTree()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.filePath("victim");
        QVERIFY(QDir().mkpath(root + "/a/b/c"));
        QVERIFY(QDir().mkpath(root + "/.hidden/empty"));
        QVERIFY(writeFile(root + "/top.txt", "1"));
        QVERIFY(writeFile(root + "/.dotfile", "2"));
        QVERIFY(writeFile(root + "/a/b/c/deep.bin", "3"));
        QVERIFY(writeFile(root + "/.hidden/x", "4"));
        // Removing a file needs write permission on its directory, not on the file, so this must
        // not stop the removal.
        QVERIFY(QFile::setPermissions(root + "/top.txt", QFile::ReadOwner));
        QCOMPARE(::symlink("/nonexistent/target", QFile::encodeName(root + "/a/dangling").constData()), 0);
        // Opening a pipe for reading would block without a writer; it has to be removed without
        // being opened.
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/a/pipe").constData(), 0600), 0);

        QVERIFY(qtx::removeDir(root));
        QVERIFY(!exists(root));
        // The System filter is needed to list dangling links and pipes, which would otherwise be
        // missed here.
        QVERIFY(QDir(tmp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    void removeDirKeepsLinkedOutsideContents()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString outside = tmp.filePath("outside");
        QVERIFY(QDir().mkpath(outside + "/sub"));
        QVERIFY(writeFile(outside + "/keep.txt", "precious"));
        QVERIFY(writeFile(outside + "/sub/keep2.txt", "also precious"));
        QVERIFY(writeFile(outside + "/file.txt", "linked file"));

        const QString root = tmp.filePath("victim");
        QVERIFY(QDir().mkpath(root + "/inner"));
        // Three links lead out of the tree: one to a directory at the top, a hidden one to it
        // further down, and one to a file. Each may be removed only as a link; following one would
        // delete the contents checked at the end.
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/dirlink").constData()), 0);
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(),
                           QFile::encodeName(root + "/inner/.hiddenlink").constData()), 0);
        QCOMPARE(::symlink(QFile::encodeName(outside + "/file.txt").constData(),
                           QFile::encodeName(root + "/filelink").constData()), 0);

        QVERIFY(qtx::removeDir(root));
        QVERIFY(!exists(root));
        QCOMPARE(readFile(outside + "/keep.txt"), QByteArray("precious"));
        QCOMPARE(readFile(outside + "/sub/keep2.txt"), QByteArray("also precious"));
        QCOMPARE(readFile(outside + "/file.txt"), QByteArray("linked file"));
    }

    void removeDirFailures()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(!qtx::removeDir(tmp.filePath("absent")));

        // An empty path must not be taken for the working directory.
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tmp.path()));
        QVERIFY(writeFile(tmp.filePath("in-cwd.txt"), "x"));
        const bool removed = qtx::removeDir(QString());
        // Restored before the result is checked: a failing QVERIFY returns at once and would leave
        // later tests in a directory that is being deleted.
        QDir::setCurrent(cwd);
        QVERIFY(!removed);
        QVERIFY(QFile::exists(tmp.filePath("in-cwd.txt")));
    }

    void removeDirReportsLeftovers()
    {
        if (::geteuid() == 0) {
            // root may remove entries of a directory without write permission:
            // this case runs as an ordinary account.
            runAsNobody("removeDirReportsLeftovers");
            // The copy runs this same function with another user id, passes the check above and
            // does the work below.
            return;
        }
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.filePath("victim");
        QVERIFY(QDir().mkpath(root + "/locked"));
        QVERIFY(writeFile(root + "/locked/stays", "x"));
        QVERIFY(writeFile(root + "/goes", "y"));
        // Without write permission the directory can still be listed and entered, but its entries
        // cannot be removed.
        QVERIFY(QFile::setPermissions(root + "/locked", QFile::ReadOwner | QFile::ExeOwner));
        const bool removed = qtx::removeDir(root);
        // Write permission comes back before any check can return, so that the temporary directory
        // can be cleaned up.
        QFile::setPermissions(root + "/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!removed);
        QVERIFY(QFile::exists(root + "/locked/stays"));
        // The failure in one place does not keep the removable file beside it from going.
        QVERIFY(!QFile::exists(root + "/goes"));
    }

    void copyFileCases_data()
    {
        QTest::addColumn<QString>("targetKind"); // none, file, dir, dir-with-file
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("resultPath"); // relative to the temporary directory
        QTest::addColumn<QByteArray>("resultContent");

        QTest::newRow("new file") << "none" << true << "target" << QByteArray("source data");
        QTest::newRow("replaces a file") << "file" << true << "target" << QByteArray("source data");
        // A directory as target means a copy inside it under the source's own name.
        QTest::newRow("into a directory") << "dir" << true << "target/src.txt" << QByteArray("source data");
        // A file named as the target is replaced, but one found inside a target directory is not:
        // the call fails and the older copy stays.
        QTest::newRow("directory already holds the name")
            << "dir-with-file" << false << "target/src.txt" << QByteArray("older copy");
    }
    void copyFileCases()
    {
        QFETCH(QString, targetKind);
        QFETCH(bool, result);
        QFETCH(QString, resultPath);
        QFETCH(QByteArray, resultContent);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString source = tmp.filePath("src.txt");
        const QString target = tmp.filePath("target");
        QVERIFY(writeFile(source, "source data"));
        // The old text has 30 characters and the new one 11, so a target written over without
        // being cut would show a leftover tail.
        if (targetKind == "file")
            QVERIFY(writeFile(target, "old target data that is longer"));
        // Matches both directory kinds, and comes before the file that the second kind puts
        // inside.
        if (targetKind.startsWith("dir"))
            QVERIFY(QDir().mkdir(target));
        if (targetKind == "dir-with-file")
            QVERIFY(writeFile(target + "/src.txt", "older copy"));

        QCOMPARE(qtx::copyFile(source, target), result);
        QCOMPARE(readFile(tmp.filePath(resultPath)), resultContent);
        QCOMPARE(readFile(source), QByteArray("source data"));
    }

    void copyFileNeverLosesTheTarget()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString file = tmp.filePath("only-copy.txt");
        QVERIFY(writeFile(file, "irreplaceable"));

        // Onto itself, by the same path and through a link to its directory.
        QVERIFY(!qtx::copyFile(file, file));
        QCOMPARE(readFile(file), QByteArray("irreplaceable"));
        // The same file now has two different paths, so comparing path strings would not notice
        // that source and target are one.
        QCOMPARE(::symlink(QFile::encodeName(tmp.path()).constData(),
                           QFile::encodeName(tmp.filePath("dirlink")).constData()), 0);
        QVERIFY(!qtx::copyFile(tmp.filePath("dirlink/only-copy.txt"), file));
        QCOMPARE(readFile(file), QByteArray("irreplaceable"));

        // From a source that is missing.
        QVERIFY(!qtx::copyFile(tmp.filePath("missing.txt"), file));
        QCOMPARE(readFile(file), QByteArray("irreplaceable"));

        // A target that is a link to the source is only a link: it is replaced
        // by a real copy and the source stays.
        const QString link = tmp.filePath("link.txt");
        QCOMPARE(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
        QVERIFY(qtx::copyFile(file, link));
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(readFile(link), QByteArray("irreplaceable"));
        // Writing through the link would have emptied or overwritten the source itself, so it is
        // read again here.
        QCOMPARE(readFile(file), QByteArray("irreplaceable"));
    }
};

// No widget is involved, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
