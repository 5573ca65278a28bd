// Times what removing an update costs now that a removal first keeps the
// files it changes (so that a removal that fails is undone), against
// installing the same update, which saves the files it changes into a
// restore bundle, and against tar doing the saving step's job.
//
//   build/bench/removalbench/removalbench [--files N] [--mb M] [--rounds R]
//                                         [--in DIR] [--keep]
//
// (about a minute and a half with the defaults on 8 cores; bundlebench must
// be built beside it, which building this target does).
//
// The installation is a synthetic tree of N files (default 300) and M MiB
// (default 300), half of the bytes text and half random, made by
// "bundlebench generate" (run as a child: the two benchmarks share one
// generator). The one update rewrites every third file (each byte's 0x20 bit
// flipped: the same size, as compressible as before) and removes the file
// after each of those: two thirds of the tree. Everything lies in a new
// directory below DIR (default the temporary directory), removed at the end
// unless --keep.
//
// Each round, in this process, with the engine's update run (CUpdateRun)
// scheduled as the update list page schedules it, restore bundles made on
// the spot:
//   install   the update bundle's MD5 checked, the restore bundle of the
//             files it changes made ("install's save"), the update applied
//             and recorded;
//   removal   the restore bundle's MD5 checked, the files the removal
//             changes (the rewritten ones) kept in "pending.undo" under a
//             second name ("save"), the restore bundle applied, the record
//             and what was kept dropped;
// and between the two, over the same files that the removal saves, each as
// a child process timed the same way:
//   tar -I 'gzip -6' -cf ARCHIVE -C ROOT -T LIST, then md5sum ARCHIVE
//   tar -I 'pigz -9' ... likewise: the engine's level, on every core (left
//             out where pigz is not installed)
// The two saves are timed apart from the run's own progress lines. Before
// each timed step the page cache is written back (untimed); one warm-up
// round goes first, uncounted. After every install and every removal the
// tree is compared with what it must be.
//
// Printed: per step the median wall time [min-max] and the cores used (CPU
// time over wall time); removal/install, save/removal and save/tar pair by
// pair within a round (median [min-max]); and how busy the rest of the
// machine was meanwhile.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "benchfigures.h"
#include "update_data.h"
#include "update_item.h"
#include "update_offer.h"
#include "update_restoredir.h"
#include "update_run.h"

namespace {

const QString updateId = "9.0-001";

// ---------------------------------------------------------------- clocks

// CPU seconds of this process and of its children that have ended.
double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
            + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

struct Sample
{
    double wall = 0;
    double cpu = 0;
};

class Stopwatch
{
public:
    Stopwatch() { start(); }
    void start()
    {
        clock.start();
        cpu = cpuSeconds();
    }
    Sample elapsed() const { return {clock.nsecsElapsed() / 1e9, cpuSeconds() - cpu}; }

private:
    QElapsedTimer clock;
    double cpu = 0;
};

// The saving step inside an update run, from its progress line to the
// " --- done" after it.
class SaveTimer
{
public:
    explicit SaveTimer(const QString &opening) : opening(opening) {}
    void onMessage(const QString &text)
    {
        if (text.startsWith(opening)) {
            watch.start();
            open = true;
        } else if (open && text == " --- done") {
            taken = watch.elapsed();
            open = false;
            seen = true;
        }
    }
    bool seen = false;
    Sample taken;

private:
    QString opening;
    Stopwatch watch;
    bool open = false;
};

// ---------------------------------------------------------------- the installation

struct Places
{
    QString work;
    // The installation root's parent, ending with "/", as the engine takes it.
    QString clientRoot;
    QString restoreDir;
    QString bundleDir;
    QString serverDir;
};

// Path below root -> MD5 of every regular file, the restore directory left out.
using Digest = QMap<QString, QByteArray>;

QByteArray md5Of(const QString &path)
{
    QFile f(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (f.open(QIODevice::ReadOnly))
        md5.addData(&f);
    return md5.result().toHex();
}

Digest digest(const Places &p)
{
    Digest out;
    const QDir root(p.clientRoot);
    QDirIterator it(p.clientRoot + "tesk-9", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(p.restoreDir))
            out[root.relativeFilePath(path)] = md5Of(path);
    }
    return out;
}

bool generate(const Places &p, int files, int mb)
{
    const QString generator = QCoreApplication::applicationDirPath() + "/../bundlebench/bundlebench";
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(generator, {"generate", p.work, "--files", QString::number(files), "--mb",
                            QString::number(mb)});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0) {
        fprintf(stderr, "%s generate failed\n", qPrintable(generator));
        return false;
    }
    // The generator's tree is DIR/src/tesk-9; its other folders stay unused.
    for (const char *unused : {"/bundles", "/client", "/untar"})
        QDir().rmdir(p.work + unused);
    return QFileInfo(p.clientRoot + "tesk-9").isDir();
}

// Writes the update bundle and its updates file into the server directory;
// before is the tree now, after what the update makes of it, and saved the
// files that removing it saves (the rewritten ones).
QString makeUpdate(const Places &p, const Digest &before, Digest &after, QStringList &saved)
{
    const QString sources = p.work + "/sources/";
    QStringList copyDst, copySrc, remove;
    after = before;
    int i = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it, ++i) {
        const QString &rel = it.key();
        if (i % 3 == 1) {
            remove << rel;
            after.remove(rel);
        } else if (i % 3 == 0) {
            QFile in(p.clientRoot + rel);
            if (!in.open(QIODevice::ReadOnly))
                return "cannot read " + in.fileName();
            QByteArray data = in.readAll();
            for (char &c : data)
                c ^= 0x20;
            QDir().mkpath(QFileInfo(sources + rel).absolutePath());
            QFile out(sources + rel);
            if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size())
                return "cannot write " + out.fileName();
            copyDst << rel;
            copySrc << out.fileName();
            after[rel] = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
        }
    }
    saved = copyDst;
    QDir().mkpath(p.serverDir);
    CUpdateData server;
    return server.makeUpdateBundle(p.serverDir, updateId, false, false, "2025-01-02",
                                   "benchmark update", copyDst, copySrc, {}, {}, remove, {}, {},
                                   {}, {}, {}, QString(), true, false);
}

// One update run with the update scheduled for installation (ITEM_INSTALL)
// or removal (ITEM_REMOVE_LOCAL); only the run itself is timed, and save
// times its saving step.
QString runUpdate(const Places &p, int state, Sample &taken, SaveTimer &save)
{
    CUpdateData offered;
    CUpdateData restores;
    CUpdateData setAside;
    CRestoreDir::nameRestoreSeries(restores);
    setAside.bundleExt = "";
    QString error = offered.readUpdates(p.serverDir + "updates.xml", false);
    if (error.isEmpty())
        error = restores.readUpdates(CRestoreDir(p.restoreDir).seriesFile(), true);
    if (error.isEmpty() && !offered.findUpdate(updateId))
        error = "the server lists no update " + updateId;
    if (!error.isEmpty())
        return error;
    offered.findUpdate(updateId)->state = state;
    const bool localRestore = offered.haveNoR();
    error = joinRestoreSeries(&offered, &restores, &setAside, restores.n_updates(), p.restoreDir,
                              localRestore);
    if (!error.isEmpty())
        return error;
    if (state == ITEM_INSTALL) {
        // Fetched, as the download page does; a run drops the bundles it spent.
        const QString name = CRestoreDir::updateBundleName(updateId);
        QDir().mkpath(p.bundleDir);
        QFile::remove(p.bundleDir + name);
        if (!QFile::copy(p.serverDir + name, p.bundleDir + name))
            return "cannot copy " + name + " into " + p.bundleDir;
    }
    restores.setMessageSink([&save](const QString &text, bool) { save.onMessage(text); });
    CUpdateRun run(offered, restores, p.bundleDir, p.restoreDir, p.clientRoot, localRestore, false);
    if (!run.localRestore())
        return "the run does not make its restore bundles on the spot";

    ::sync();
    const Stopwatch watch;
    error = state == ITEM_INSTALL ? run.installScheduled() : run.removeScheduled();
    taken = watch.elapsed();
    if (error.isEmpty() && !save.seen)
        error = "no saving step seen in the run's progress lines";
    return error;
}

// A command run in sh -c with the given parameters, timed from here.
QString runChild(const QString &script, const QStringList &params, Sample &taken)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    ::sync();
    const Stopwatch watch;
    child.start("sh", QStringList{"-c", script, "sh"} + params);
    const bool ended = child.waitForFinished(-1);
    taken = watch.elapsed();
    if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return "sh -c '" + script + "' failed";
    return QString();
}

QString compareTree(const Places &p, const Digest &expected, const char *when)
{
    const Digest now = digest(p);
    if (now == expected)
        return QString();
    int differing = 0;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        differing += now.value(it.key()) != it.value();
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        differing += !expected.contains(it.key());
    return QString("the tree %1 differs from what it must be in %2 files").arg(when).arg(differing);
}

// ---------------------------------------------------------------- figures

QString figure(const QList<double> &values, int decimals)
{
    return figure(spread(values), decimals);
}

struct Step
{
    QString name;
    QList<Sample> samples;

    QList<double> walls() const
    {
        QList<double> out;
        for (const Sample &s : samples)
            out << s.wall;
        return out;
    }
    QList<double> cores() const
    {
        QList<double> out;
        for (const Sample &s : samples)
            out << s.cpu / s.wall;
        return out;
    }
};

void printRatio(const Step &a, const Step &b)
{
    QList<double> ratios;
    for (qsizetype r = 0; r < qMin(a.samples.size(), b.samples.size()); ++r)
        ratios << a.samples[r].wall / b.samples[r].wall;
    printf("  %-34s %s\n", qPrintable(a.name + " / " + b.name), qPrintable(figure(ratios, 3)));
}

double mib(qint64 bytes)
{
    return bytes / 1048576.0;
}

// ---------------------------------------------------------------- the benchmark

struct Peer
{
    QString name;
    QString script;
    QString archive;
};

int bench(const Places &p, int rounds)
{
    const Digest original = digest(p);
    Digest updated;
    QStringList saved;
    QString error = makeUpdate(p, original, updated, saved);
    if (!error.isEmpty()) {
        fprintf(stderr, "making the update failed: %s\n", qPrintable(error));
        return 1;
    }
    qint64 savedBytes = 0;
    for (const QString &rel : saved)
        savedBytes += QFileInfo(p.clientRoot + rel).size();
    const QString list = p.work + "/saved.list";
    QFile listFile(list);
    if (!listFile.open(QIODevice::WriteOnly) || listFile.write((saved.join('\n') + '\n').toUtf8()) < 0
        || !listFile.flush()) {
        fprintf(stderr, "cannot write %s\n", qPrintable(list));
        return 1;
    }
    listFile.close();

    QList<Peer> peers = {{"tar -I 'gzip -6', md5sum",
                          "tar -I 'gzip -6' -cf \"$1\" -C \"$2\" -T \"$3\" && md5sum \"$1\"",
                          p.work + "/saved.gzip.tar.gz"}};
    if (!QStandardPaths::findExecutable("pigz").isEmpty())
        peers << Peer{"tar -I 'pigz -9', md5sum",
                      "tar -I 'pigz -9' -cf \"$1\" -C \"$2\" -T \"$3\" && md5sum \"$1\"",
                      p.work + "/saved.pigz.tar.gz"};

    qint64 treeBytes = 0;
    for (auto it = original.cbegin(); it != original.cend(); ++it)
        treeBytes += QFileInfo(p.clientRoot + it.key()).size();
    printf("tree: %lld files, %.1f MiB; the update rewrites %lld and removes %lld files; "
           "update bundle %.1f MiB\n",
           qlonglong(original.size()), mib(treeBytes), qlonglong(saved.size()),
           qlonglong(original.size() - updated.size()),
           mib(QFileInfo(p.serverDir + CRestoreDir::updateBundleName(updateId)).size()));
    printf("the removal saves %lld files, %.1f MiB\n", qlonglong(saved.size()), mib(savedBytes));
    fflush(stdout);

    Step install{"install", {}};
    Step installSave{"install's save", {}};
    Step removal{"removal", {}};
    Step save{"save", {}};
    QList<Step> tars;
    for (const Peer &peer : peers)
        tars << Step{peer.name, {}};
    qint64 restoreBundleBytes = 0;

    const QString loadBefore = loadAverage();
    const double busyBefore = machineBusySeconds();
    const Stopwatch whole;
    for (int round = 0; round <= rounds; ++round) {
        const bool counted = round > 0;
        Sample installed;
        SaveTimer installSaving(" --- creating restore package");
        error = runUpdate(p, ITEM_INSTALL, installed, installSaving);
        if (error.isEmpty())
            error = compareTree(p, updated, "after the install");
        if (!error.isEmpty()) {
            fprintf(stderr, "install, round %d: %s\n", round, qPrintable(error));
            return 1;
        }
        restoreBundleBytes = QFileInfo(CRestoreDir(p.restoreDir).restoreBundle(updateId)).size();
        if (counted) {
            install.samples << installed;
            installSave.samples << installSaving.taken;
        }

        Sample taken;
        for (int i = 0; i < peers.size(); ++i) {
            QFile::remove(peers[i].archive);
            error = runChild(peers[i].script, {peers[i].archive, p.clientRoot, list}, taken);
            if (!error.isEmpty()) {
                fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            if (counted)
                tars[i].samples << taken;
        }

        SaveTimer removalSaving(" --- saving what the removal changes");
        error = runUpdate(p, ITEM_REMOVE_LOCAL, taken, removalSaving);
        if (error.isEmpty())
            error = compareTree(p, original, "after the removal");
        if (!error.isEmpty()) {
            fprintf(stderr, "removal, round %d: %s\n", round, qPrintable(error));
            return 1;
        }
        if (counted) {
            removal.samples << taken;
            save.samples << removalSaving.taken;
        }
        fprintf(stderr, "%s %d of %d: install %.2f s, removal %.2f s (save %.2f s)\n",
                counted ? "round" : "warm-up", qMax(round, 1), rounds, installed.wall, taken.wall,
                removalSaving.taken.wall);
    }
    const Sample all = whole.elapsed();
    const double others = (machineBusySeconds() - busyBefore - all.cpu) / all.wall;

    printf("\n%d rounds after a warm-up, in this process (tar as a child process); "
           "the tree checked after every step\n",
           rounds);
    printf("  %-26s %-24s %s\n", "step", "wall s median [min-max]", "cores used");
    QList<Step> steps = {install, installSave, removal, save};
    steps += tars;
    for (const Step &step : steps)
        printf("  %-26s %-24s %s\n", qPrintable(step.name), qPrintable(figure(step.walls(), 2)),
               qPrintable(figure(step.cores(), 1)));
    printf("pair by pair within a round, median [min-max]:\n");
    printRatio(removal, install);
    printRatio(save, removal);
    for (const Step &tar : tars)
        printRatio(save, tar);
    printf("sizes: restore bundle %.1f MiB", mib(restoreBundleBytes));
    for (const Peer &peer : peers)
        printf(", %s %.1f MiB", qPrintable(peer.archive.section('/', -1)),
               mib(QFileInfo(peer.archive).size()));
    printf("\nmachine: %d cores; load average %s before, %s after; other processes kept %.1f "
           "cores busy on average\n",
           int(sysconf(_SC_NPROCESSORS_ONLN)), qPrintable(loadBefore), qPrintable(loadAverage()),
           qMax(0.0, others));
    return 0;
}

const char *usage = "usage: removalbench [--files N] [--mb M] [--rounds R] [--in DIR] [--keep]\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int files = 300;
    int mb = 300;
    int rounds = 5;
    bool keep = false;
    QString parent = QDir::tempPath();
    for (int i = 1; i < args.size(); ++i) {
        bool ok = true;
        if (args[i] == "--files" && i + 1 < args.size())
            files = args[++i].toInt(&ok);
        else if (args[i] == "--mb" && i + 1 < args.size())
            mb = args[++i].toInt(&ok);
        else if (args[i] == "--rounds" && i + 1 < args.size())
            rounds = args[++i].toInt(&ok);
        else if (args[i] == "--in" && i + 1 < args.size())
            parent = args[++i];
        else if (args[i] == "--keep")
            keep = true;
        else
            ok = false;
        if (!ok || files < 3 || mb < 1 || rounds < 1) {
            fputs(usage, stderr);
            return 2;
        }
    }
    QTemporaryDir tmp(parent + "/removalbench-XXXXXX");
    if (!tmp.isValid()) {
        fprintf(stderr, "cannot make a directory in %s\n", qPrintable(parent));
        return 1;
    }
    tmp.setAutoRemove(!keep);
    Places p;
    p.work = QFileInfo(tmp.path()).canonicalFilePath();
    p.clientRoot = p.work + "/src/";
    p.restoreDir = p.clientRoot + "tesk-9/restore/";
    p.bundleDir = p.restoreDir + "tmp/";
    p.serverDir = p.work + "/server/";
    printf("generating %d files, %d MiB in %s\n", files, mb, qPrintable(p.clientRoot));
    fflush(stdout);
    if (!generate(p, files, mb))
        return 1;
    QDir().mkpath(p.restoreDir);
    const int rc = bench(p, rounds);
    if (keep)
        printf("kept %s\n", qPrintable(p.work));
    return rc;
}
