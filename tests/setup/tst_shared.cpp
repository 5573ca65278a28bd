/*
 * Checks the shared setup helpers: size texts, setup and restore paths, write access, embedded
 * images and the sudo call. Most helpers are called directly in the test process. Answers that
 * depend on where a program lies or which account runs it come from a separate probe program,
 * which is copied into a temporary directory, started through runProbe and read back as key=value
 * lines. The environment and the default locale are shared by the whole process, so tests that
 * change them put them back before their first comparison, because a failing check leaves the
 * method at once.
 */
#include "envskip.h"
#include "setup_shared.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SHARED_PROBE has to expand to a string literal, since QStringLiteral builds its data at compile
// time.
const QString probeBinary = QStringLiteral(SHARED_PROBE);

// The probe's answers, by key ("setup", "restore", "app", "access").
struct ProbeResult
{
    // Becomes true only after a normal exit with code 0; otherwise error holds the reason and
    // values stays empty.
    bool ran = false;
    QString error;
    QMap<QString, QString> values;
};

// Runs program with args and environment changes (a value "-" unsets the
// variable) and reads its key=value lines.
ProbeResult runProbe(const QString &program, const QStringList &args, const QMap<QString, QString> &env = {})
{
    ProbeResult result;
    QProcess process;
    // Starting from the inherited environment keeps PATH and the rest intact, so that env lists
    // only the differences.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it.value() == "-")
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    process.setProcessEnvironment(environment);
    process.start(program, args);
    // The order matters: waitForFinished is false when the program could not be started or is
    // still running after 30 seconds, and only after it succeeds do the exit status and code
    // describe a finished run.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        result.error = QString("%1 failed: %2 %3").arg(program, process.errorString(),
                                                        QString::fromLocal8Bit(process.readAllStandardError()));
        return result;
    }
    result.ran = true;
    const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split('\n');
    for (const QString &line : lines) {
        // Only the first '=' splits the line, so a value may itself contain one. Lines without a
        // key are dropped, while "setup=" is stored with an empty value; callers can thus tell an
        // empty answer from a key that never came, for which they pass "<missing>" as the default.
        const int eq = line.indexOf('=');
        if (eq > 0)
            result.values.insert(line.left(eq), line.mid(eq + 1));
    }
    return result;
}

// Puts an executable copy of the probe at dir/probe, creating missing parent directories. Read and
// execute rights for others are added to the original's permissions because writeAccess starts the
// copy under another account. QFile::copy does not overwrite, so dir must not already hold a file
// named probe.
bool copyProbe(const QString &dir, QString &copied)
{
    if (!QDir().mkpath(dir))
        return false;
    copied = dir + "/probe";
    return QFile::copy(probeBinary, copied)
        && QFile::setPermissions(copied, QFile::permissions(probeBinary) | QFile::ExeOther | QFile::ReadOther);
}

// Looks up an account's user id and returns uid_t(-1) when there is none. Callers must test for
// that value before using it: chown takes the same value to mean "leave the owner unchanged" and
// would report success.
uid_t uidOf(const char *name)
{
    const passwd *pw = ::getpwnam(name);
    return pw ? pw->pw_uid : uid_t(-1);
}

} // namespace

// Qt Test runs each private slot as a test and pairs a slot with the one of the same name ending
// in _data, running it once per row. Column names and types must match the QFETCH lines exactly,
// or the fetch fails at run time.
class TestShared : public QObject
{
    Q_OBJECT

private slots:
    // The rows sit on both sides of each switch in format. Units are powers of 1000; below 100
    // units one decimal is shown, from 100 on none.
    void sizeString_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("-5") << qint64(-5) << "-5 B";
        QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << "-9223372036854775808 B";
        QTest::newRow("999") << qint64(999) << "999 B";
        QTest::newRow("1000") << qint64(1000) << "1.0 KB";
        QTest::newRow("1049") << qint64(1049) << "1.0 KB";
        QTest::newRow("99949") << qint64(99949) << "99.9 KB";
        // The format follows the exact value, not the rounded one: 99.999 is still below 100,
        // keeps its decimal and rounds to "100.0", whereas 100000 gives "100 KB".
        QTest::newRow("99999") << qint64(99999) << "100.0 KB";
        QTest::newRow("100000") << qint64(100000) << "100 KB";
        // The unit is likewise chosen before rounding: 999.999 KB becomes "1000 KB" and not "1.0
        // MB".
        QTest::newRow("999999") << qint64(999999) << "1000 KB";
        QTest::newRow("1000000") << qint64(1000000) << "1.0 MB";
        QTest::newRow("1500000") << qint64(1500000) << "1.5 MB";
        QTest::newRow("99999999") << qint64(99999999) << "100.0 MB";
        QTest::newRow("100000000") << qint64(100000000) << "100 MB";
        QTest::newRow("123456789") << qint64(123456789) << "123 MB";
        QTest::newRow("999999999") << qint64(999999999) << "1000 MB";
        QTest::newRow("1000000000") << qint64(1000000000) << "1.0 GB";
        QTest::newRow("2500000000") << qint64(2500000000) << "2.5 GB";
        QTest::newRow("99999999999") << qint64(99999999999) << "100.0 GB";
        QTest::newRow("100000000000") << qint64(100000000000) << "100 GB";
        QTest::newRow("250000000000") << qint64(250000000000) << "250 GB";
        QTest::newRow("999999999999") << qint64(999999999999) << "1000 GB";
        QTest::newRow("1000000000000") << qint64(1000000000000) << "1.0 TB";
        QTest::newRow("3000000000000") << qint64(3000000000000) << "3.0 TB";
        // TB is the largest unit, so its number may grow past 1000, and it keeps its decimal
        // there.
        QTest::newRow("12345678900000000") << qint64(12345678900000000) << "12345.7 TB";
    }
    void sizeString()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(getSizeString(bytes), text);
    }

    void sizeStringIgnoresLocale()
    {
        // A default-constructed QLocale copies the current default. German formatting would write
        // "1,5 MB", so the point in the expected text shows that the default locale has no
        // influence.
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString text = getSizeString(1500000);
        QLocale::setDefault(saved);
        QCOMPARE(text, QString("1.5 MB"));
    }

    void restoreDir()
    {
        QCOMPARE(getRestoreDir("/opt/tesk-9/"), QString("/opt/tesk-9/restore/"));
        // This test program does not run from inside an installed release.
        QCOMPARE(getSetupDir(), QString());
        // Without a setup directory the result stays empty and does not turn into a bare
        // "restore/".
        QCOMPARE(getRestoreDir(QString()), QString());
        QCOMPARE(getRestoreDir(), QString());
    }

    void appFilePathHere()
    {
        QCOMPARE(getAppFilePath("data"), QCoreApplication::applicationDirPath() + "/data");
    }

    // A program counts as installed when its directory's path ends in "tesk-9/bin"; the setup
    // directory is then that path without "bin".
    void setupDirOfInstalledProgram_data()
    {
        QTest::addColumn<QString>("programDir"); // below the temporary directory
        QTest::addColumn<QString>("setupDir");   // below the temporary directory, "" = none
        QTest::newRow("tesk-9/bin") << "tesk-9/bin" << "tesk-9/";
        QTest::newRow("deeper below tesk-9") << "tesk-9/bin/x" << "";
        // The comparison is on text, not on whole path components: "mytesk-9/bin" ends in
        // "tesk-9/bin" and is accepted.
        QTest::newRow("only the ending counts") << "mytesk-9/bin" << "mytesk-9/";
        QTest::newRow("case-sensitive") << "TESK-9/bin" << "";
        QTest::newRow("another release") << "tesk-8/bin" << "";
        QTest::newRow("tesk-9 itself") << "tesk-9" << "";
        QTest::newRow("nested release") << "tesk-9/tesk-9/bin" << "tesk-9/tesk-9/";
    }
    void setupDirOfInstalledProgram()
    {
        QFETCH(QString, programDir);
        QFETCH(QString, setupDir);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The program learns its directory from the system, with links resolved.
        const QString base = QFileInfo(tmp.path()).canonicalFilePath();
        QString probe;
        QVERIFY(copyProbe(base + "/" + programDir, probe));

        const ProbeResult result = runProbe(probe, {});
        QVERIFY2(result.ran, qPrintable(result.error));
        // An empty column means no setup directory at all, so the base must not be put in front of
        // it.
        const QString expectedSetup = setupDir.isEmpty() ? QString() : base + "/" + setupDir;
        QCOMPARE(result.values.value("setup", "<missing>"), expectedSetup);
        QCOMPARE(result.values.value("restore", "<missing>"),
                 expectedSetup.isEmpty() ? QString() : expectedSetup + "restore/");
        // Unlike the other two, this path is expected for every row, since it depends only on
        // where the probe lies.
        QCOMPARE(result.values.value("app", "<missing>"), base + "/" + programDir + "/tmp");
    }

    void writeAccess_data()
    {
        QTest::addColumn<QString>("owner");  // user that owns the test directory
        QTest::addColumn<int>("mode");       // its permission bits
        QTest::addColumn<QString>("runAs");  // "self" or an account name
        QTest::addColumn<QString>("user");   // USER for the probe; "-" unsets it
        QTest::addColumn<QString>("tail");   // appended to the directory's path
        // As the rows show, 0 means the account lacks read, write or enter permission, 1 an
        // accessible directory owned by root, 2 one whose owner is not the user named in USER, and
        // 3 one owned by that user.
        QTest::addColumn<int>("expected");

        // The account running the test: root in CI, where root's access
        // answers make the ordinary user's cases need another account.
        QTest::newRow("root-owned, as root") << "root" << 0755 << "self" << "root" << "" << 1;
        // Root ownership is decided before the name in USER is compared; otherwise this row would
        // give 3.
        QTest::newRow("root-owned, as root named in USER") << "root" << 0700 << "self" << "root" << "" << 1;
        QTest::newRow("other owner, as root") << "nobody" << 0700 << "self" << "root" << "" << 2;
        QTest::newRow("owner named in USER, as root") << "nobody" << 0700 << "self" << "nobody" << "" << 3;
        // For a path that does not exist the nearest existing directory above it answers: /a/b/c
        // is cut back to the test directory, which belongs to the user in USER, hence 3.
        QTest::newRow("missing path below, as root") << "nobody" << 0700 << "self" << "nobody" << "/a/b/c" << 3;

        QTest::newRow("own directory") << "nobody" << 0755 << "nobody" << "nobody" << "" << 3;
        QTest::newRow("own, missing tail") << "nobody" << 0700 << "nobody" << "nobody" << "/not/yet/made" << 3;
        // The name in USER decides, not the id of the running process: the directory does belong
        // to the running account, yet the answer is 2.
        QTest::newRow("own, USER names another") << "nobody" << 0700 << "nobody" << "someone" << "" << 2;
        QTest::newRow("own, USER unset") << "nobody" << 0700 << "nobody" << "-" << "" << 2;
        // This row and the next two each take one right from the owner: 0555 lacks write, 0300
        // lacks read and 0600 lacks enter. Losing any one of them gives 0.
        QTest::newRow("own, no write") << "nobody" << 0555 << "nobody" << "nobody" << "" << 0;
        QTest::newRow("own, no read") << "nobody" << 0300 << "nobody" << "nobody" << "" << 0;
        QTest::newRow("own, no enter") << "nobody" << 0600 << "nobody" << "nobody" << "" << 0;
        QTest::newRow("root-owned, writable by all") << "root" << 0777 << "nobody" << "nobody" << "" << 1;
        QTest::newRow("root-owned, not writable") << "root" << 0755 << "nobody" << "nobody" << "" << 0;
        QTest::newRow("other owner, writable by all") << "daemon" << 0777 << "nobody" << "nobody" << "" << 2;
        QTest::newRow("other owner, not writable") << "daemon" << 0755 << "nobody" << "nobody" << "" << 0;
        // Beyond a directory it cannot enter the user sees no directory at
        // all, and the walk stops at the closed one.
        QTest::newRow("closed ancestor") << "root" << 0700 << "nobody" << "nobody" << "/inside" << 0;
    }
    void writeAccess()
    {
        QFETCH(QString, owner);
        QFETCH(int, mode);
        QFETCH(QString, runAs);
        QFETCH(QString, user);
        QFETCH(QString, tail);
        QFETCH(int, expected);

        if (::geteuid() != 0)
            ENV_SKIP("needs root to set owners and to run as another account");
        const uid_t ownerUid = uidOf(owner.toLocal8Bit().constData());
        // Must come before the chown below, which would accept this value and silently leave the
        // directory with its present owner.
        if (ownerUid == uid_t(-1))
            ENV_SKIP("no account " + owner + " on this machine");
        QString runuser;
        if (runAs != "self") {
            runuser = QStandardPaths::findExecutable("runuser");
            // The sbin directories are often not in PATH, so they are searched explicitly before
            // giving up.
            if (runuser.isEmpty())
                runuser = QStandardPaths::findExecutable("runuser", { "/usr/sbin", "/sbin" });
            QVERIFY2(!runuser.isEmpty(), "runuser is needed to run the probe as another account");
        }

        // Everything the other account must reach lies below a directory that
        // all may enter.
        QTemporaryDir tmp("/tmp/tesk_access-XXXXXX");
        QVERIFY(tmp.isValid());
        // QTemporaryDir creates its directory for the owner alone; without this the other account
        // could reach neither the probe nor the target.
        QCOMPARE(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
        QString probe;
        QVERIFY(copyProbe(tmp.filePath("bin"), probe));
        const QString dir = tmp.filePath("target");
        QVERIFY(QDir().mkdir(dir));
        // Only this tail really exists. The others stay missing on purpose, so that the walk up to
        // an existing directory is what gets tested.
        if (tail == "/inside")
            QVERIFY(QDir().mkdir(dir + tail));
        // A group of -1 leaves the group as it is.
        QCOMPARE(::chown(QFile::encodeName(dir).constData(), ownerUid, gid_t(-1)), 0);
        // An explicit chmod sets the bits exactly, whereas a mode given at creation would be
        // reduced by the umask.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)), 0);

        const QString path = dir + tail;
        ProbeResult result;
        if (runAs == "self") {
            result = runProbe(probe, { path }, { { "USER", user } });
        } else {
            // Builds, for example, "runuser -u nobody -- env USER=nobody probe path". The "--"
            // ends runuser's options, so that the -u meant for env is not taken by runuser.
            // Letting env set or unset USER last makes the probe see the row's value whatever
            // runuser passes on.
            QStringList args { "-u", runAs, "--", "env" };
            args << (user == "-" ? QStringList { "-u", "USER" } : QStringList { "USER=" + user });
            args << probe << path;
            result = runProbe(runuser, args);
        }
        QVERIFY2(result.ran, qPrintable(result.error));
        QCOMPARE(result.values.value("access", "<missing>"), QString::number(expected));
    }

    void images_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size");
        QTest::newRow("emblem") << ":/images/tesksetup.png" << QSize(544, 538);
        QTest::newRow("tick") << ":/images/tick.png" << QSize(144, 144);
    }
    void images()
    {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        // Registers the compiled-in resources explicitly, which is needed when they sit in a
        // static library, where the linker may drop their automatic initialiser. Repeating the
        // call in another test does no harm.
        Q_INIT_RESOURCE(setup);

        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        // The raw bytes are examined because the conversion to ARGB32 below always yields an alpha
        // channel and so says nothing about how the file itself is stored.
        const QByteArray png = file.readAll();
        // PNG signature, then the header chunk: bit depth 8, colour type 6 (RGBA).
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        // Eight signature bytes and a four-byte length put the chunk type at offset 12. Its data
        // starts at 16 with four bytes each for width and height, which places bit depth at 24 and
        // colour type at 25.
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(int(quint8(png.at(24))), 8);
        QCOMPARE(int(quint8(png.at(25))), 6);

        const QImage image = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32);
        // A failed decode gives a null image of size 0 x 0, so this check also stops the test
        // before pixels are read out of range.
        QCOMPARE(image.size(), size);
        // A transparent background around a visible mark.
        for (const QPoint corner : { QPoint(0, 0), QPoint(size.width() - 1, 0), QPoint(0, size.height() - 1),
                                     QPoint(size.width() - 1, size.height() - 1) })
            QCOMPARE(qAlpha(image.pixel(corner)), 0);
        // The sampled point lies on the vertical middle line, an eighth of the height below the
        // centre: (72, 90) in the 144 x 144 tick.
        QCOMPARE(qAlpha(image.pixel(size.width() / 2, size.height() / 2 + size.height() / 8)), 255);
    }

    void tickIsBlack()
    {
        Q_INIT_RESOURCE(setup);
        const QImage image = QImage(":/images/tick.png").convertToFormat(QImage::Format_ARGB32);
        QVERIFY(!image.isNull());
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Partly transparent pixels, such as smoothed edges, are left out of the colour
                // check.
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    QCOMPARE(qGray(pixel), 0);
                }
            }
        // Without a minimum count a fully transparent image would pass, as the loop would have
        // compared nothing. More opaque pixels than one row holds are required.
        QVERIFY(opaque > image.width());
    }

    // sudo is looked up in PATH: a stand-in shows what the call asks of it.
    void sudoMinusK_data()
    {
        QTest::addColumn<QString>("script"); // body of the stand-in; $1 is the argument it got
        QTest::addColumn<bool>("expected");
        // Succeeds only when called with exactly one argument, -k; any other call ends in status 3
        // and fails the row.
        QTest::newRow("succeeds") << "[ \"$#\" = 1 ] && [ \"$1\" = -k ] && exit 0; exit 3" << true;
        QTest::newRow("exit status 1") << "exit 1" << false;
        QTest::newRow("killed") << "kill -9 $$" << false;
        QTest::newRow("does not finish in time") << "sleep 5; exit 0" << false;
        QTest::newRow("not installed") << "" << false;
    }
    void sudoMinusK()
    {
        QFETCH(QString, script);
        QFETCH(bool, expected);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        if (!script.isEmpty()) {
            QFile sudo(tmp.filePath("sudo"));
            QVERIFY(sudo.open(QIODevice::WriteOnly));
            sudo.write("#!/bin/sh\n" + script.toUtf8() + "\n");
            // Closing flushes the script to disk and drops the write handle; Linux refuses to
            // execute a file that is still open for writing.
            sudo.close();
            QVERIFY(sudo.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray savedPath = qgetenv("PATH");
        // The stand-in alone (and the shell's own tools) are on the path.
        qputenv("PATH", QFile::encodeName(tmp.path()) + ":/usr/bin:/bin");
        // With the system directories left in, a real sudo could be found there and the "not
        // installed" row would not test that case.
        if (script.isEmpty())
            qputenv("PATH", QFile::encodeName(tmp.path()));
        QElapsedTimer clock;
        clock.start();
        // The leading :: is required, because inside the class the plain name means this test
        // method.
        const bool result = ::sudoMinusK();
        const qint64 elapsed = clock.elapsed();
        qputenv("PATH", savedPath);
        QCOMPARE(result, expected);
        QVERIFY2(elapsed < 3000, qPrintable(QString("took %1 ms").arg(elapsed)));
    }

    // When no component exists there is no directory to judge, and the answer is 0. The walk must
    // not fall back to "/" or to the working directory: for root, "/" would otherwise count as
    // accessible.
    void writeAccessWithoutDirectory_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("first component missing") << "/tesk-no-such-dir-4711/a/b";
        QTest::newRow("single missing component") << "/tesk-no-such-dir-4711";
        QTest::newRow("empty") << "";
        QTest::newRow("relative, nothing to cut") << "tesk-no-such-dir-4711";
    }
    void writeAccessWithoutDirectory()
    {
        QFETCH(QString, path);
        QCOMPARE(::writeAccess(path), 0);
    }

    void writeAccessOfOwnDirectory()
    {
        // Whoever runs this: a fresh directory is the runner's own.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const passwd *pw = ::getpwuid(::geteuid());
        QVERIFY(pw);
        const QByteArray savedUser = qgetenv("USER");
        // USER may be unset or name someone else in the calling environment, so it is set to the
        // account that really runs the test; otherwise an ordinary user could get 2 instead of 3.
        qputenv("USER", pw->pw_name);
        QFile file(tmp.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Neither "missing" nor "child" exists, so the temporary directory answers. The file in
        // the next call does exist and must give the same answer as its directory.
        const int belowMissing = ::writeAccess(tmp.filePath("missing/child"));
        const int ofFile = ::writeAccess(file.fileName());
        qputenv("USER", savedUser);
        // root's own directory is root-owned, which comes first.
        const int own = ::geteuid() == 0 ? 1 : 3;
        QCOMPARE(belowMissing, own);
        QCOMPARE(ofFile, own);
    }
};

// Starts a QCoreApplication, so no display is needed; QImage works without a GUI application, and
// applicationDirPath needs an application object. The .moc include after it is required because a
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestShared)
#include "tst_shared.moc"
