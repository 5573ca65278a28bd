// Stand-in for the separate update applier that a wrapper script starts
// beside the update wizard of a -download-only run. It keeps to the
// contract with the wizard and installs for real, with the update engine:
// it waits for "U_DONE" in the bundle directory and takes the target count
// from it, reads the series copy beside it, installs the updates from the
// first one not installed up to the target, appending to "update.log" in
// the restore directory, stops after the update it is installing when
// "U_TERM" appears, and ends by removing the bundle directory (success) or
// by making "A_TERM" (failure).
//
//   applier_standin BUNDLE_DIR RESTORE_DIR OUTCOME PAUSE_MS [WAIT_S]
//
// OUTCOME is "ok", "fail:N" to fail after installing N updates, or
// "unreadable" to succeed but leave "restores.xml" unreadable to the
// account that runs it (as an applier of another account with a private
// umask would leave it). Each
// update takes at least PAUSE_MS. Without "U_DONE" within WAIT_S seconds
// (default 120) it ends with status 2. It writes the moment it found
// "U_DONE" (milliseconds since the epoch) to "standin-started" in the
// restore directory.

#include "update_data.h"
#include "update_item.h"
#include "update_run.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

namespace {

void appendLog(const QString &restoreDir, const QByteArray &line)
{
    QFile log(restoreDir + "/update.log");
    if (log.open(QIODevice::Append))
        log.write(line + "\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fputs("usage: applier_standin BUNDLE_DIR RESTORE_DIR ok|fail:N PAUSE_MS [WAIT_S]\n", stderr);
        return 64;
    }
    const QString bundles = args[1];
    const QString restoreDir = args[2];
    const QString outcome = args[3];
    const int pause = args[4].toInt();
    const int waitSeconds = args.size() > 5 ? args[5].toInt() : 120;
    const int failAfter = outcome.startsWith("fail:") ? outcome.mid(5).toInt() : -1;

    const QString done = bundles + "/U_DONE";
    for (int waited = 0; !QFileInfo(done).isFile(); waited += 10) {
        if (waited > waitSeconds * 1000)
            return 2;
        QThread::msleep(10);
    }
    QFile started(restoreDir + "/standin-started");
    if (started.open(QIODevice::WriteOnly))
        started.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
    started.close();
    // The wizard writes the count right after making the file.
    QThread::msleep(50);
    QFile doneFile(done);
    doneFile.open(QIODevice::ReadOnly);
    const int target = doneFile.readAll().trimmed().toInt();
    appendLog(restoreDir, "applier: target " + QByteArray::number(target));

    CUpdateData offered;
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    QString error = offered.readUpdates(bundles + "/restores.xml", false);
    if (error.isEmpty()) {
        const QString path = restoreDir + "/restores.xml";
        error = restores.readUpdates(path, !QFileInfo::exists(path));
    }
    int installed = 0;
    if (error.isEmpty()) {
        while (installed < restores.n_updates() && installed < offered.n_updates()
               && restores.items[installed]->id == offered.items[installed]->id)
            ++installed;
        for (int i = installed; i < offered.n_updates() && i < target; ++i)
            offered.items[i]->state = ITEM_INSTALL;
        const QString clientRoot = QFileInfo(restoreDir + "/../..").canonicalFilePath() + "/";
        CUpdateRun run(offered, restores, bundles + "/", restoreDir + "/", clientRoot,
                       offered.haveNoR(), false);
        int count = 0;
        run.setStopCheck([&] { return QFileInfo::exists(bundles + "/U_TERM") || count == failAfter; });
        run.setInstallHook([&](CUpdateItem *item) {
            ++count;
            appendLog(restoreDir, "applier: installed " + item->id.toLatin1());
            QThread::msleep(pause);
        });
        error = run.installScheduled();
        if (error.isEmpty() && count == failAfter)
            error = "failing as told";
        if (error.isEmpty() && QFileInfo::exists(bundles + "/U_TERM"))
            appendLog(restoreDir, "applier: stopped after " + QByteArray::number(count));
    }
    if (!error.isEmpty()) {
        appendLog(restoreDir, "applier: failed: " + error.toLatin1());
        QDir().mkdir(bundles + "/A_TERM");
        return 1;
    }
    if (outcome == "unreadable")
        QFile::setPermissions(restoreDir + "/restores.xml", QFileDevice::WriteOwner);
    appendLog(restoreDir, "applier: done");
    QDir(bundles).removeRecursively();
    return 0;
}
