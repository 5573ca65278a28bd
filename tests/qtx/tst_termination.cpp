// The ends of the program that it did not choose: a signal comes through
// the event loop while a watch lives, and does what it did before once the
// watch is gone; an exit() while it lives runs the hook, which a watch
// that is gone no longer does.

#include "qtx_termination.h"

#include "testchild.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

using qtx::TerminationWatch;

namespace {

void (*dispositionOf(int number))(int)
{
    struct sigaction now = {};
    ::sigaction(number, nullptr, &now);
    return now.sa_handler;
}

int countedSignals = 0;
extern "C" void countSignal(int)
{
    ++countedSignals;
}

} // namespace

class TstTermination : public QObject
{
    Q_OBJECT

private slots:
    void throughTheEventLoop_data();
    void throughTheEventLoop();
    void ignoredStaysIgnored();
    void exitRunsTheHook_data();
    void exitRunsTheHook();
};

void TstTermination::throughTheEventLoop_data()
{
    QTest::addColumn<int>("number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// The program survives the signal and hears of it from the loop; the
// disposition it had before comes back with the watch's end.
void TstTermination::throughTheEventLoop()
{
    QFETCH(int, number);
    ::signal(number, countSignal);
    countedSignals = 0;
    {
        TerminationWatch watch;
        QSignalSpy spy(&watch, &TerminationWatch::terminationRequested);
        QVERIFY(dispositionOf(number) != countSignal);
        QCOMPARE(::raise(number), 0);
        // Nothing happens in the handler itself: it only leaves a note.
        QCOMPARE(spy.count(), 0);
        QVERIFY(spy.wait(2000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), number);
        QCOMPARE(countedSignals, 0);
        // Each signal is told once.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);
    }
    QVERIFY(dispositionOf(number) == &countSignal);
    QCOMPARE(::raise(number), 0);
    QCOMPARE(countedSignals, 1);
    ::signal(number, SIG_DFL);

    // A signal left unread by a watch is not the next one's.
    {
        TerminationWatch first;
        QCOMPARE(::raise(number), 0);
    }
    ::signal(number, SIG_DFL);
    TerminationWatch second;
    QSignalSpy spy(&second, &TerminationWatch::terminationRequested);
    QTest::qWait(100);
    QCOMPARE(spy.count(), 0);
}

// Started under nohup, the program keeps the hang-up ignored.
void TstTermination::ignoredStaysIgnored()
{
    ::signal(SIGHUP, SIG_IGN);
    {
        TerminationWatch watch;
        QSignalSpy spy(&watch, &TerminationWatch::terminationRequested);
        QVERIFY(dispositionOf(SIGHUP) == SIG_IGN);
        QCOMPARE(::raise(SIGHUP), 0);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 0);
    }
    QVERIFY(dispositionOf(SIGHUP) == SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
}

void TstTermination::exitRunsTheHook_data()
{
    QTest::addColumn<bool>("watching");
    QTest::newRow("while the watch lives") << true;
    QTest::newRow("after it is gone") << false;
}

// A copy of the test program exits from inside the event loop, as the
// toolkit does when the display is lost; the hook leaves a file.
void TstTermination::exitRunsTheHook()
{
    const QString marker = qEnvironmentVariable("TST_TERMINATION_MARKER");
    if (!marker.isEmpty()) {
        QScopedPointer<TerminationWatch> watch(new TerminationWatch);
        watch->setExitHook([marker] { writeFile(marker, "hook"); });
        if (qEnvironmentVariable("TST_TERMINATION_WATCHING") != "1")
            watch.reset();
        QTimer::singleShot(0, [] { std::exit(3); });
        QTest::qWait(5000);
        QFAIL("exit() did not end the program");
    }
    QFETCH(bool, watching);
    QTemporaryDir tmp;
    const QString file = tmp.filePath("hooked");
    const QString output = runTestFunction(tmp.filePath("copy/tst_termination"), "exitRunsTheHook",
                                           {"TST_TERMINATION_MARKER=" + file,
                                            QString("TST_TERMINATION_WATCHING=%1").arg(watching ? 1 : 0)},
                                           false);
    QVERIFY2(!output.contains("FAIL!"), qPrintable(output));
    QCOMPARE(QFileInfo::exists(file), watching);
    if (watching)
        QCOMPARE(readFile(file), QByteArray("hook"));
}

QTEST_GUILESS_MAIN(TstTermination)
#include "tst_termination.moc"
