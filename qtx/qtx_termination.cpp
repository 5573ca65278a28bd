#include "qtx_termination.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace qtx {

namespace {

const int caughtSignals[] = {SIGTERM, SIGHUP};
const int signalCount = int(sizeof(caughtSignals) / sizeof(caughtSignals[0]));

// The handler writes the signal's number here, the watch reads it. Made once
// and kept for the life of the process: a handler that runs on another
// thread just as a watch ends must never write to a descriptor that has
// been closed and perhaps reused.
int pipeEnds[2] = {-1, -1};
struct sigaction previous[signalCount];
TerminationWatch *current = nullptr;

extern "C" void onSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Full, it holds enough signals to end the program already.
    const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    Q_UNUSED(written);
    errno = saved;
}

} // namespace

TerminationWatch::TerminationWatch(QObject *parent) : QObject(parent)
{
    Q_ASSERT(!current);
    static bool ready = false;
    if (!ready) {
        if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
            qWarning("Cannot watch for the end of the program: %s", qPrintable(qt_error_string(errno)));
            return;
        }
        std::atexit(&TerminationWatch::atExit);
        ready = true;
    }
    // Signals that an earlier watch left unread are not this one's.
    unsigned char stale[64];
    while (::read(pipeEnds[0], stale, sizeof stale) > 0) {
    }
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationWatch::readSignals);
    current = this;

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < signalCount; ++i) {
        ::sigaction(caughtSignals[i], &action, &previous[i]);
        // A signal ignored when the program started (nohup) stays ignored.
        if (previous[i].sa_handler == SIG_IGN)
            ::sigaction(caughtSignals[i], &previous[i], nullptr);
    }
}

TerminationWatch::~TerminationWatch()
{
    if (current != this)
        return;
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(caughtSignals[i], &previous[i], nullptr);
    current = nullptr;
}

void TerminationWatch::readSignals()
{
    unsigned char numbers[64];
    int last = 0;
    ssize_t n = 0;
    while ((n = ::read(pipeEnds[0], numbers, sizeof numbers)) > 0)
        last = numbers[n - 1];
    if (last != 0)
        emit terminationRequested(last);
}

void TerminationWatch::atExit()
{
    TerminationWatch *watch = current;
    if (!watch || !watch->exitHook)
        return;
    const std::function<void()> hook = std::move(watch->exitHook);
    watch->exitHook = nullptr;
    hook();
}

} // namespace qtx
