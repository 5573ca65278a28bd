/*
 * Lays out everything a test needs below one temporary directory: "www" with the served series,
 * "nginx" for the server's own files, the releases by name, and a home per account. start(series)
 * has to succeed before url() is used, and before a program is run without a uri of its own, since
 * the server object exists only from then on. makeRelease() returns a client root ending with "/",
 * and the other methods append "tesk-9/..." straight to it. For another account, handOver() must
 * come between makeRelease() and run(). The static methods need no server and work on a release's
 * files directly.
 */
#include "releaserig.h"

#include "nginxserver.h"
#include "treeutil.h"
#include "update_applier.h"
#include "update_data.h"
#include "update_offer.h"
#include "update_pending.h"
#include "update_removalundo.h"
#include "update_restoredir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace {

// The target itself must not exist yet: cp would then put the copy inside it, under the source's
// name. Only its parent is created here. "-a" keeps links, modes and times.
bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    return QProcess::execute("cp", {"-a", from, to}) == 0;
}

} // namespace

ReleaseRig::ReleaseRig() = default;

// Defined here, where NginxServer is a complete type, as QScopedPointer needs to delete it; the
// header only declares the class.
ReleaseRig::~ReleaseRig() = default;

bool ReleaseRig::start(const QString &series, bool emptySeries)
{
    if (NginxServer::executable().isEmpty()) {
        error = "skip: nginx is not installed";
        return false;
    }
    const QString demo = QStringLiteral(DEMO_SERIES_DIR) + "/series";
    if (emptySeries) {
        QDir().mkpath(serverDir());
        QFile::copy(demo + "/sm_task.xml", serverDir() + "sm_task.xml");
    } else if (!copyTree(series.isEmpty() ? demo : series, tmp.filePath("www"))) {
        error = "cannot copy the series";
        return false;
    }
    // Covers both branches, and also catches a failed QFile::copy() above, whose result is not
    // looked at.
    if (!QFileInfo(serverDir() + "sm_task.xml").isFile()) {
        error = "the build has not made the demo series";
        return false;
    }
    server.reset(new NginxServer);
    QDir().mkpath(tmp.filePath("nginx"));
    if (!server->start(tmp.filePath("www"), tmp.filePath("nginx"))) {
        error = server->errorString;
        return false;
    }
    return true;
}

QString ReleaseRig::serverDir() const
{
    return tmp.filePath("www") + "/";
}

QUrl ReleaseRig::url() const
{
    return server->url("/");
}

// The path is canonical, so links in the temporary directory's own path do not show up in the
// client root. For "client" the program ends up at ".../client/tesk-9/bin/raduda".
QString ReleaseRig::makeRelease(const QString &name, const QString &tree)
{
    const QString root = QFileInfo(tmp.path()).canonicalFilePath() + "/" + name;
    if (tree.isEmpty() ? !QDir().mkpath(root + "/tesk-9/restore") : !copyTree(tree, root))
        return QString();
    const QString program = root + "/tesk-9/bin/raduda";
    QDir().mkpath(root + "/tesk-9/bin");
    // QFile::copy() does not overwrite, and a copied tree may already bring a program.
    QFile::remove(program);
    if (!QFile::copy(QStringLiteral(RADUDA_PATH), program))
        return QString();
    return root + "/";
}

bool ReleaseRig::handOver(const QString &clientRoot, const QString &account)
{
    const QString home = tmp.filePath("home-" + account);
    QDir().mkpath(home);
    // QTemporaryDir gives access to its owner alone. 0x7755 is rwx for the owner and r-x for group
    // and others, which lets the account pass through to its release. The home's name is the one
    // start() builds from the account.
    const bool ok = QFile::setPermissions(tmp.path(), QFile::Permissions::fromInt(0x7755))
                    && QProcess::execute("chown", {"-R", account, clientRoot, home}) == 0;
    if (!ok)
        error = "cannot hand the release over to " + account;
    return ok;
}

void ReleaseRig::start(QProcess &process, const QString &clientRoot, const QStringList &args,
                       const QString &account) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = tmp.filePath(account.isEmpty() ? "home" : "home-" + account);
    // A home of the rig's own keeps the settings of whoever runs the tests out of the result, and
    // dropping http_proxy keeps that variable from diverting requests for the local server.
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.remove("http_proxy");
    process.setProcessEnvironment(env);
    // Error output goes to the test's own, so run() collects standard output only.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QUrl server = uri.isEmpty() ? url() : uri;
    QStringList command = launcher + QStringList{clientRoot + "tesk-9/bin/raduda", "-uri", server.toString()} + args;
    // runuser goes outermost, so a launcher runs as the account too: runuser -u ACCOUNT --
    // LAUNCHER PROGRAM -uri URL ARGS.
    if (!account.isEmpty())
        command = QStringList{"runuser", "-u", account, "--"} + command;
    // The list is passed by reference, so QProcess sees it without the program name whichever
    // argument is evaluated first.
    process.start(command.takeFirst(), command);
}

// A status of -1000 means that the program could not be started or was killed at the timeout, and
// out then holds what it had printed. A crash gives -2; otherwise the status is the exit code.
ReleaseRig::Result ReleaseRig::run(const QString &clientRoot, const QStringList &args,
                                   int timeoutMs, const QString &account) const
{
    QProcess p;
    start(p, clientRoot, args, account);
    Result r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.out = p.readAllStandardOutput();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    return r;
}

QMap<QString, QString> ReleaseRig::files(const QString &root)
{
    QMap<QString, QString> out;
    const QString base = QDir::cleanPath(root);
    const QMap<QString, QString> snap = tt::snapshot(base, {"tesk-9/restore"});
    for (auto it = snap.begin(); it != snap.end(); ++it) {
        // A value naming "/tmp/x/client/a" becomes "<root>/a" when base is "/tmp/x/client".
        if (!it.value().startsWith("d "))
            out[it.key()] = QString(it.value()).replace(base, "<root>");
    }
    return out;
}

QString ReleaseRig::installed(const QString &clientRoot)
{
    const QString path = clientRoot + "tesk-9/restore/restores.xml";
    CUpdateData restores;
    // The second argument is true just when the file is missing, so a release without one gives an
    // empty list, not "<unreadable>".
    if (!restores.readUpdates(path, !QFileInfo::exists(path)).isEmpty())
        return "<unreadable>";
    QStringList list;
    for (const CUpdateItem *item : restores.items)
        list << item->id;
    return list.join(' ');
}

// Follows the order of a removal up to the point where it would begin: keep the undo data, write
// the bundle, record the change. The first step that fails ends it with a message, leaving the
// earlier ones in place.
QString ReleaseRig::leaveRemovalCutShort(const QString &clientRoot, const QString &id, bool damaged)
{
    const CRestoreDir dir(clientRoot + "tesk-9/restore");
    CUpdateData restores;
    CRestoreDir::nameRestoreSeries(restores);
    QString error = restores.readUpdates(dir.seriesFile(), false);
    const CUpdateItem *item = restores.findUpdate(id);
    if (!error.isEmpty() || !item)
        return "cannot read the restore series: " + error;
    CBundleApplier applier(restores, false);
    // Opened before the undo data is kept, because keep() takes the header read from this bundle.
    const CApplyResult opened = applier.openBundleAt(dir.restoreBundle(id), id, QString(), clientRoot, true);
    if (!opened.ok())
        return opened.error;
    error = CRemovalUndo(dir.changeUndo(), restores, false).keep(clientRoot, applier.header());
    if (!error.isEmpty())
        return error;
    QFile kept(dir.restoreBundle(id));
    if (!kept.open(QIODevice::ReadOnly))
        return "cannot read " + kept.fileName();
    QByteArray bytes = kept.readAll();
    if (damaged)
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    QFile settling(dir.changeBundle());
    if (!settling.open(QIODevice::WriteOnly) || settling.write(bytes) != bytes.size())
        return "cannot write " + settling.fileName();
    // Closing flushes the bytes to the file before the record that refers to the change is made.
    settling.close();
    // The change is recorded as the restore bundle that completes it.
    return CPendingChange(dir.path()).record(restoreBundleOf(*item));
}
