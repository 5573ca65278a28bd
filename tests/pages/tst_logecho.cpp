/*
 * Drives CSetupLogEcho, which polls a growing log file and emits its complete lines, and checks
 * what it emits and whether its timer keeps going. The data-driven cases run no event loop: they
 * append bytes to a temporary file and call readLogStream and handleLogTimer by hand. The last two
 * tests connect a real QProcess to handleLogTimer and let the timer do the polling. In each case
 * the file name is set before the log is written, because setting it empties the file.
 */
#include "envskip.h"
#include "setup_logecho.h"
#include "testchild.h"
#include "testfiles.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

namespace {

// Adds bytes to the end of the file, as the installer does.
bool appendBytes(const QString &path, const QByteArray &bytes)
{
    // Leaving the function closes and flushes the file, so the bytes are there for the next poll.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

// Gives one string per signal, not per line, so a case can tell three lines sent together from
// three separate signals.
QStringList emitted(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy)
        texts << arguments.at(0).toString();
    return texts;
}

} // namespace

class TstLogEcho : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void setLogFileEmpties();
    void steps_data();
    void steps();
    void unwritableFile();
    void unreadableFile();
    void followsProcess();
    void processNeverStarts();
};

void TstLogEcho::construction()
{
    CSetupLogEcho echo;
    QVERIFY(echo.logFile);
    QVERIFY(echo.logFile->fileName().isEmpty());
    // The waits in the process tests are chosen against these 100 ms.
    QCOMPARE(echo.timer->interval(), 100);
    QVERIFY(!echo.timer->isActive());
    QVERIFY(!echo.running);
    QVERIFY(echo.pending.isEmpty());
}

void TstLogEcho::setLogFileEmpties()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("install.log");
    QVERIFY(writeFile(path, "old run\n"));
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    echo.setLogFileName(path);
    QCOMPARE(readFile(path), QByteArray());
    QVERIFY(echo.logFile->isOpen());
    QVERIFY(spy.isEmpty());
    // Missing files are made.
    echo.setLogFileName(dir.filePath("new.log"));
    QVERIFY(QFile::exists(dir.filePath("new.log")));
    QVERIFY(spy.isEmpty());
}

// Each step: "w:" and bytes to append ("\\0" writes a zero byte), "poll"
// for one polling step, "Starting", "Running" or "NotRunning" for a state of
// the process, "again" to point the follower at the file anew.
void TstLogEcho::steps_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("timerRunning");

    // The first poll finds "abc" without a line end and holds it; the second completes it. The
    // emitted text drops its final line end.
    QTest::newRow("line in two pieces") << QStringList{"Running", "w:abc", "poll", "w:def\n", "poll"}
                                        << QStringList{"abcdef"} << true;
    QTest::newRow("three lines at once") << QStringList{"Running", "w:a\nb\nc\n", "poll"}
                                         << QStringList{"a\nb\nc"} << true;
    // The end of the process must not cut off the log: the poll after it still delivers both
    // lines, as one text.
    QTest::newRow("lines after the end are still read")
        << QStringList{"Running", "w:one\n", "poll", "NotRunning", "w:two\nthree\n", "poll"}
        << QStringList{"one", "two\nthree"} << false;
    QTest::newRow("nothing new after the end stops the timer")
        << QStringList{"Running", "NotRunning", "poll"} << QStringList{} << false;
    // Reading stops at the zero byte, which leaves "ab" without a line end, so nothing is emitted.
    QTest::newRow("zero byte cuts the read") << QStringList{"Running", "w:ab\\0cd\nef\n", "poll"}
                                             << QStringList{} << true;
    // The "cd\n" behind the zero byte is lost: the next line end completes "ab", not "abcd".
    QTest::newRow("zero byte then more") << QStringList{"Running", "w:ab\\0cd\n", "poll", "w:\n", "poll"}
                                         << QStringList{"ab"} << true;
    QTest::newRow("last line without line end is kept back")
        << QStringList{"Running", "w:done\nhalf", "poll", "NotRunning", "poll"} << QStringList{"done"} << false;
    // Setting the file name again empties the file but not the pending text, so "half" is joined
    // to the first line of the next run.
    QTest::newRow("pending text precedes the next run")
        << QStringList{"Running", "w:half", "poll", "NotRunning", "poll", "again", "Running", "w:line\n", "poll"}
        << QStringList{"halfline"} << true;
    QTest::newRow("starting is reported") << QStringList{"Starting"} << QStringList{"Process starting"}
                                          << false;
    QTest::newRow("lines before running are read by the first poll")
        << QStringList{"w:early\n", "Running", "poll"} << QStringList{"early"} << true;
}

void TstLogEcho::steps()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    QFETCH(bool, timerRunning);

    QTemporaryDir dir;
    const QString path = dir.filePath("install.log");
    CSetupLogEcho echo;
    echo.setLogFileName(path);
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    // No event loop runs between the steps, so a started timer can't fire and every poll is one
    // the case asks for.
    for (const QString &step : steps) {
        // The tables hold a backslash and a zero as two characters. The replacement is built with
        // an explicit length because a zero byte in a plain C string would end it.
        if (step.startsWith("w:"))
            QVERIFY(appendBytes(path, step.mid(2).toLatin1().replace("\\0", QByteArray(1, '\0'))));
        else if (step == "poll")
            echo.readLogStream();
        else if (step == "again")
            echo.setLogFileName(path);
        else if (step == "Starting")
            echo.handleLogTimer(QProcess::Starting);
        else if (step == "Running")
            echo.handleLogTimer(QProcess::Running);
        else if (step == "NotRunning")
            echo.handleLogTimer(QProcess::NotRunning);
        else
            QFAIL(qPrintable("unknown step " + step));
    }
    QCOMPARE(emitted(spy), expected);
    QCOMPARE(echo.timer->isActive(), timerRunning);
}

void TstLogEcho::unwritableFile()
{
    QTemporaryDir dir;
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    // Opening a file for writing can create the file but not the directory "missing", so this
    // fails for root too.
    echo.setLogFileName(dir.filePath("missing/install.log"));
    QCOMPARE(emitted(spy), QStringList{"Failed to open log-file for writing."});
    QVERIFY(!echo.logFile->isOpen());
    // Polling finds nothing and keeps going only while the process runs.
    echo.handleLogTimer(QProcess::Running);
    echo.readLogStream();
    QVERIFY(echo.timer->isActive());
    echo.handleLogTimer(QProcess::NotRunning);
    echo.readLogStream();
    QVERIFY(!echo.timer->isActive());
    QCOMPARE(spy.size(), 1);
}

// A file that may be written but not read: root reads everything, so the
// check runs as nobody when the tests run as root.
void TstLogEcho::unreadableFile()
{
    // The variable selects the half to run: unset, the slot prepares the file and starts itself
    // again; set, it does the actual check on that path.
    const QString given = qEnvironmentVariable("TST_LOGECHO_FILE");
    if (given.isEmpty()) {
        QTemporaryDir dir;
        const QString path = dir.filePath("install.log");
        QVERIFY(writeFile(path, ""));
        // Emptying the file has to succeed and reading it has to fail, for the owner as well as
        // for another user.
        QVERIFY(QFile::setPermissions(path, QFile::WriteOwner | QFile::WriteOther));
        // A temporary directory is open to its owner alone; another user must be able to pass
        // through it to reach the file.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadOther | QFile::ExeOther));
        if (::geteuid() != 0) {
            // The nested call runs while dir is still in scope, so the file exists until the check
            // is done.
            qputenv("TST_LOGECHO_FILE", path.toLocal8Bit());
            unreadableFile();
            qunsetenv("TST_LOGECHO_FILE");
            return;
        }
        const QString failure = runTestFunction(dir.filePath("bin/tst_logecho"), "unreadableFile",
                                                {"TST_LOGECHO_FILE=" + path}, true);
        if (failure.startsWith("skip:"))
            ENV_SKIP(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    echo.setLogFileName(given);
    QCOMPARE(emitted(spy), QStringList{"Failed to open log-file for reading."});
}

// A real process that writes its log over time: every line arrives, in
// order, also the last ones written just before it ends.
void TstLogEcho::followsProcess()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("install.log");
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    QProcess process;
    // Connected before the start, or the change to Starting would be missed.
    connect(&process, &QProcess::stateChanged, &echo, &CSetupLogEcho::handleLogTimer);
    process.setWorkingDirectory(dir.path());
    echo.setLogFileName(path);
    // Each sleep is longer than one polling interval, so the lines are spread over several polls.
    // "piece " stays without a line end for one sleep and must arrive joined to "end".
    process.start("/bin/sh", {"-c", "for i in 1 2 3 4 5; do echo line $i >> install.log; sleep 0.15; done;"
                                    "printf 'piece ' >> install.log; sleep 0.15; echo end >> install.log;"
                                    "echo last >> install.log"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 10000);
    // The process can end before its last lines are read; the texts are complete once the timer
    // has stopped.
    QTRY_VERIFY(!echo.timer->isActive());
    const QStringList texts = emitted(spy);
    QCOMPARE(texts.first(), QString("Process starting"));
    // How lines are grouped depends on timing. Each text lacks its final line end, so joining with
    // line ends rebuilds the log whatever the grouping.
    QCOMPARE(texts.mid(1).join('\n'), QString("line 1\nline 2\nline 3\nline 4\nline 5\npiece end\nlast"));
    // Polled while running, not read in one piece at the end.
    QVERIFY2(texts.size() >= 5, qPrintable(texts.join('|')));
    QVERIFY(!echo.running);
}

void TstLogEcho::processNeverStarts()
{
    QTemporaryDir dir;
    CSetupLogEcho echo;
    echo.setLogFileName(dir.filePath("install.log"));
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    QProcess process;
    connect(&process, &QProcess::stateChanged, &echo, &CSetupLogEcho::handleLogTimer);
    process.start(dir.filePath("no-such-installer"), {});
    QVERIFY(!process.waitForStarted());
    // Long enough for two polls, so a timer left running would have had time to act.
    QTest::qWait(250);
    QCOMPARE(emitted(spy), QStringList{"Process starting"});
    QVERIFY(!echo.timer->isActive());
    QVERIFY(!echo.running);
}

QTEST_GUILESS_MAIN(TstLogEcho)
#include "tst_logecho.moc"
