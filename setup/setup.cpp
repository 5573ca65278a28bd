// The program's entry: reads the command line and runs the wizard, with or
// without a window, and turns the end of the run into the exit status.

#include "qtx_dnlmanager.h"
#include "setup_cmdline.h"
#include "setup_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibrary>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

// While no window is shown nobody is there to stop a transfer that hangs:
// one that brings less than the manager's minimum within this time (or
// within the -timeout value, where the command line takes one) fails as a
// download. That holds for the active check too until it shows its window.
static const int StallLimit = 30000;

static int runWindow(bool gui, int mode, bool expert, bool downloadOnly, char *osKey, char *checkFile, char *uri,
                     char *stamp, int timeout)
{
    CSetupWindow window(gui, QString::fromLocal8Bit(osKey), mode, downloadOnly, QString::fromLocal8Bit(stamp),
                        nullptr);
    window.expert = expert;
    qtx::DownloadManager::detectProxy();
    const bool windowShown = gui && mode < MODE_CHECK_SILENT;
    if (windowShown)
        window.show();
    window.setTimeout(timeout);
    if (!windowShown)
        window.downloadManager.setStallLimit(timeout > 0 ? timeout : StallLimit);
    if (uri)
        window.setBaseURL(QUrl(QString::fromLocal8Bit(uri)));
    int status = QCoreApplication::exec();
    post_process(window, mode, checkFile, status);
    return status;
}

// Whether the X display that the X platform would use answers. The X library
// is loaded at run time, as the toolkit's X platform loads it: where it is
// missing, that platform cannot show a window either.
static bool xDisplayOpens()
{
    QLibrary xcb("xcb", 1);
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    const auto connect = reinterpret_cast<Connect>(xcb.resolve("xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(xcb.resolve("xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(xcb.resolve("xcb_disconnect"));
    if (!connect || !hasError || !disconnect)
        return false;
    void *connection = connect(nullptr, nullptr);
    const bool opened = !hasError(connection);
    disconnect(connection);
    return opened;
}

// Whether the platform the toolkit is going to load can show a window; it
// aborts the program when it cannot. The X and Wayland platforms need a
// display server; any other one named in QT_QPA_PLATFORM (offscreen, vnc, a
// frame buffer) needs none. The toolkit takes the platforms listed there in
// turn, and the X one when none is named.
static bool displayAvailable()
{
    const QByteArray named = qgetenv("QT_QPA_PLATFORM");
    const QList<QByteArray> platforms = named.isEmpty() ? QList<QByteArray>{"xcb", "wayland"} : named.split(';');
    for (const QByteArray &entry : platforms) {
        const QByteArray name = entry.split(':').first().trimmed();
        if (name == "xcb") {
            if (xDisplayOpens())
                return true;
        } else if (name.startsWith("wayland")) {
            if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
                return true;
        } else if (!name.isEmpty()) {
            return true;
        }
    }
    return false;
}

int run_gui(int argc, char **argv, int mode, bool expert, bool downloadOnly, char *osKey, char *checkFile,
            char *uri, char *stamp, int timeout)
{
    // Over ssh or from cron the wizard would end in the toolkit's abort, a
    // crash without a status a script can read.
    if (!displayAvailable()) {
        if (mode == MODE_CHECK_ACTIVE)
            fputs("Setup cannot open a display: the update wizard of -check-active needs one (-check-silent and "
                  "-auto do not).\n",
                  stderr);
        else
            fputs("Setup cannot open a display: the setup wizard needs one.\n", stderr);
        return 255;
    }
    QApplication app(argc, argv);
    return runWindow(true, mode, expert, downloadOnly, osKey, checkFile, uri, stamp, timeout);
}

int run_console(int argc, char **argv, int mode, bool expert, bool downloadOnly, char *osKey, char *checkFile,
                char *uri, char *stamp, int timeout)
{
    QCoreApplication app(argc, argv);
    return runWindow(false, mode, expert, downloadOnly, osKey, checkFile, uri, stamp, timeout);
}

int setup(int argc, char **argv, int mode, bool expert, bool downloadOnly, char *osKey, char *checkFile, char *uri,
          char *stamp, int timeout)
{
    if (mode == MODE_CHECK_SILENT || mode == MODE_AUTO)
        return run_console(argc, argv, mode, expert, downloadOnly, osKey, checkFile, uri, stamp, timeout);
    return run_gui(argc, argv, mode, expert, downloadOnly, osKey, checkFile, uri, stamp, timeout);
}

int main(int argc, char **argv)
{
    noteHandedDescriptors();
    CommandLine cl = parseCommandLine(argc, argv);
    if (cl.action == CommandLine::VERSION) {
        puts(TESK_VERSION_LINE);
        return 0;
    }
    if (cl.action == CommandLine::USAGE) {
        printInstructions(argc > 0 ? argv[0] : "");
        return 0;
    }
    setenv("LIBOVERLAY_SCROLLBAR", "0", 1);
    Q_INIT_RESOURCE(setup);
    CSetupWindow::setPageMakers(setupPageMakers());
    int status = setup(argc, argv, cl.mode, cl.expert, cl.downloadOnly, cl.osKey, cl.checkFile, cl.uri, cl.stamp,
                       cl.timeout);
    Q_CLEANUP_RESOURCE(setup);
    return status;
}
