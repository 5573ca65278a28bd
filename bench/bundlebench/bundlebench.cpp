// Packs a directory tree into a bundle and applies it to an empty client
// root, and does the same with tar and gzip -9 for comparison, printing the
// time and peak memory of each step.
//
//   bundlebench [--files N] [--mb M] [--work DIR] [--keep]
//
// Generates N files (default 2000) of M megabytes in all (default 500), half
// of the bytes compressible text and half random, below DIR (default a new
// directory in /tmp), and removes everything it wrote unless --keep.
//
// The steps one at a time, each its own process, so that an outside timer
// can set them against tar pair by pair:
//
//   bundlebench generate DIR [--files N] [--mb M] [--random]
//       the tree in DIR/src (--random: every file random bytes)
//   bundlebench pack DIR      DIR/src packed into DIR/bundles/bench.pck
//   bundlebench apply DIR     that bundle applied to DIR/client
//
// and the same with tar:
//
//   tar -I 'gzip -9' -cf DIR/tree.tar.gz -C DIR/src tesk-9
//   tar -xzf DIR/tree.tar.gz -C DIR/untar

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_data.h"

namespace {

struct Figures
{
    double seconds = 0;
    long peakKb = 0;
};

// The peak resident size of this process since the last reset.
void resetPeak()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

long peakKb()
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

Figures inProcess(const std::function<bool()> &step)
{
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const bool ok = step();
    Figures f{timer.nsecsElapsed() / 1e9, peakKb()};
    if (!ok)
        f.seconds = -1;
    return f;
}

Figures command(const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        QList<QByteArray> bytes;
        for (const QString &a : args)
            bytes << a.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &b : bytes)
            argv.push_back(b.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figures f{timer.nsecsElapsed() / 1e9, usage.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        f.seconds = -1;
    return f;
}

void generate(const QString &root, int files, qint64 totalBytes, bool allRandom = false)
{
    QRandomGenerator rng(2024);
    static const char *words[] = {"matrix ", "solver ", "the ", "of ", "basis ", "set\n",
                                  "energy ", "= ", "0.125 ", "-3.5e-7 ", "orbital ", "step "};
    QByteArray pool;
    while (pool.size() < (4 << 20))
        pool += words[rng.bounded(12)];

    // Sizes spread over two orders of magnitude, scaled to the total.
    QList<double> weights;
    double sum = 0;
    for (int i = 0; i < files; ++i) {
        weights << std::exp(rng.generateDouble() * 4.6);
        sum += weights.last();
    }
    static const char *dirs[] = {"bin", "lib", "share/data", "share/doc", "lib/plugins/a",
                                 "lib/plugins/b", "bin/sub", "share/basis"};
    QByteArray data;
    qint64 left = totalBytes;
    for (int i = 0; i < files; ++i) {
        const qint64 size = i == files - 1 ? left : qint64(totalBytes * weights[i] / sum);
        left -= size;
        data.resize(qsizetype(size));
        const bool random = allRandom || i % 2;
        if (!random) {
            for (qint64 off = 0; off < size;) {
                const qint64 start = rng.bounded(pool.size() - 65536);
                const qint64 n = qMin<qint64>(size - off, 65536);
                memcpy(data.data() + off, pool.constData() + start, size_t(n));
                off += n;
            }
        } else {
            rng.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        }
        const QString path =
            QString("%1/tesk-9/%2/file%3%4").arg(root, dirs[i % 8]).arg(i).arg(random ? ".bin" : ".txt");
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        f.close();
        f.setPermissions(QFile::Permissions::fromInt(i % 8 < 2 ? 0x7755 : 0x6644));
    }
}

// Size and MD5 of every file, by relative path.
QMap<QString, QByteArray> digest(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(&f);
        out[QDir(root).relativeFilePath(path)] = md5.result().toHex();
    }
    return out;
}

void row(const char *step, const Figures &f)
{
    printf("  %-34s %8.2f s %10.1f MB\n", step, f.seconds, f.peakKb / 1024.0);
}

QString pack(const QString &work, CUpdateData &series)
{
    QDir().mkpath(work + "/bundles");
    return series.makeUpdateBundle(work + "/bundles", "bench", false, false, "today", "benchmark",
                                   {""}, {work + "/src"}, {}, {}, {}, {}, {}, {}, {}, {},
                                   QString(), true, false);
}

QString apply(const QString &work, const QString &checksum)
{
    CUpdateData series;
    return series.applyUpdate("bench", checksum, work + "/bundles", work + "/client/", nullptr,
                              QString(), false, false);
}

// One step of the benchmark in this process; its time and peak memory go
// to standard error.
int step(const QStringList &args)
{
    const QString what = args.value(1);
    const QString work = args.value(2);
    if (work.isEmpty())
        return 2;
    if (what == "generate") {
        int files = 2000;
        qint64 mb = 500;
        bool random = false;
        for (int i = 3; i < args.size(); ++i) {
            if (args[i] == "--files" && i + 1 < args.size())
                files = args[++i].toInt();
            else if (args[i] == "--mb" && i + 1 < args.size())
                mb = args[++i].toLongLong();
            else if (args[i] == "--random")
                random = true;
            else
                return 2;
        }
        QDir(work + "/src").removeRecursively();
        generate(work + "/src", files, mb << 20, random);
        for (const char *d : {"/bundles", "/client", "/untar"})
            QDir().mkpath(work + d);
        return 0;
    }
    QString err;
    Figures f;
    if (what == "pack") {
        CUpdateData series;
        f = inProcess([&] {
            err = pack(work, series);
            return err.isEmpty();
        });
    } else if (what == "apply") {
        CUpdateData series;
        err = series.readUpdates(work + "/bundles/updates.xml", false);
        if (err.isEmpty() && series.n_updates() > 0) {
            const QString checksum = series.items.last()->checksum;
            f = inProcess([&] {
                err = apply(work, checksum);
                return err.isEmpty();
            });
        }
    } else {
        return 2;
    }
    if (!err.isEmpty()) {
        fprintf(stderr, "%s failed: %s\n", qPrintable(what), qPrintable(err));
        return 1;
    }
    fprintf(stderr, "%s: %.2f s, peak %.1f MB\n", qPrintable(what), f.seconds, f.peakKb / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1 && !args[1].startsWith("--")) {
        const int rc = step(args);
        if (rc == 2)
            fprintf(stderr, "usage: bundlebench generate|pack|apply DIR [--files N] [--mb M] "
                            "[--random]\n");
        return rc;
    }
    int files = 2000;
    qint64 mb = 500;
    bool keep = false;
    QString work;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--files" && i + 1 < args.size())
            files = args[++i].toInt();
        else if (args[i] == "--mb" && i + 1 < args.size())
            mb = args[++i].toLongLong();
        else if (args[i] == "--work" && i + 1 < args.size())
            work = args[++i];
        else if (args[i] == "--keep")
            keep = true;
        else {
            fprintf(stderr, "usage: bundlebench [--files N] [--mb M] [--work DIR] [--keep]\n");
            return 2;
        }
    }
    if (work.isEmpty()) {
        QTemporaryDir tmp(QDir::tempPath() + "/bundlebench-XXXXXX");
        tmp.setAutoRemove(false);
        work = tmp.path();
    }
    const QString src = work + "/src";
    const QString bundles = work + "/bundles";
    const QString client = work + "/client";
    const QString untar = work + "/untar";
    for (const QString &d : {src, bundles, client, untar})
        QDir().mkpath(d);

    printf("generating %d files, %lld MB in %s\n", files, mb, qPrintable(src));
    fflush(stdout);
    generate(src, files, mb << 20);

    const Figures tarPack = command({"tar", "-I", "gzip -9", "-cf", work + "/tree.tar.gz", "-C",
                                     src, "tesk-9"});
    CUpdateData series;
    QString err;
    const Figures packed = inProcess([&] {
        err = pack(work, series);
        return err.isEmpty();
    });
    if (!err.isEmpty()) {
        fprintf(stderr, "packing failed: %s\n", qPrintable(err));
        return 1;
    }
    const Figures tarApply = command({"tar", "-xzf", work + "/tree.tar.gz", "-C", untar});
    const QString checksum = series.items.first()->checksum;
    const Figures applied = inProcess([&] {
        err = apply(work, checksum);
        return err.isEmpty();
    });
    if (!err.isEmpty()) {
        fprintf(stderr, "applying failed: %s\n", qPrintable(err));
        return 1;
    }
    const bool same = digest(src) == digest(client);

    const double bundleMb = QFileInfo(bundles + "/bench.pck").size() / 1048576.0;
    const double tarMb = QFileInfo(work + "/tree.tar.gz").size() / 1048576.0;
    printf("\n  %-34s %10s %13s\n", "step", "time", "peak memory");
    row("tar -I 'gzip -9' -cf", tarPack);
    row("makeUpdateBundle", packed);
    row("tar -xzf", tarApply);
    row("applyUpdate (with MD5 check)", applied);
    printf("\n  bundle %.1f MB, tar.gz %.1f MB; applied tree %s the source\n", bundleMb, tarMb,
           same ? "equals" : "DIFFERS FROM");
    printf("  packing  %.2f x tar+gzip -9 (target at most 0.3)\n",
           packed.seconds / tarPack.seconds);
    printf("  applying %.2f x tar -xzf    (target at most 0.7)\n",
           applied.seconds / tarApply.seconds);

    // Only what this run wrote: a --work directory may hold other things.
    if (!keep) {
        for (const QString &d : {src, bundles, client, untar})
            QDir(d).removeRecursively();
        QFile::remove(work + "/tree.tar.gz");
        QDir().rmdir(work);
    }
    return same ? 0 : 1;
}
