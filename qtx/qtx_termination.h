#ifndef QTX_TERMINATION_H
#define QTX_TERMINATION_H

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace qtx {

// Ends of the program that it did not choose, turned into an orderly end:
// SIGTERM (a logout, a kill(1)) and SIGHUP (a closed terminal or session),
// which would otherwise end it on the spot, and an exit() that the toolkit
// calls from inside the event loop when the display is lost.
//
// While a watch lives, the two signals are caught; the handler only writes
// to a pipe, and terminationRequested() is emitted from the event loop, so
// that what it sets going runs as any other step of the program. The exit
// hook runs when the program exits while the watch lives (not when the
// watch is gone first, as at an ordinary end); the event loop does not run
// again then. Once the watch is gone, the signals do what they did before.
// One watch at a time.
class TerminationWatch : public QObject
{
    Q_OBJECT

public:
    explicit TerminationWatch(QObject *parent = nullptr);
    ~TerminationWatch() override;

    void setExitHook(std::function<void()> hook) { exitHook = std::move(hook); }

signals:
    // SIGTERM or SIGHUP arrived; signal is its number.
    void terminationRequested(int signal);

private:
    Q_DISABLE_COPY(TerminationWatch)

    void readSignals();
    static void atExit();

    QSocketNotifier *notifier = nullptr;
    std::function<void()> exitHook;
};

} // namespace qtx

#endif
