// Packs a directory tree into a bundle and applies it to an empty client
// root, against tar with gzip -9 and with pigz -9 doing the same jobs.
//
//   bundlebench generate DIR [--files N] [--mb M] [--random]
//       a synthetic tree in DIR/src/tesk-9: N files (default 2000) of M MiB
//       in all (default 500), half of the bytes text from a few words and
//       half random (--random: all random); no file above a few MB
//   bundlebench generate DIR --from PATH... [--files N] [--mb M] [--one-file]
//       a real tree in DIR/src/tesk-9: about N files (default 2600) and
//       M MiB (default 500) copied from the PATHs (say /usr/lib /usr/share)
//       in the mix of an installed suite: 42% of the bytes binaries, 22%
//       text, 20% already compressed, 16% other; each kind starts with its
//       largest file that takes at most 60% of its share (the largest
//       binaries are over 100 MB where the PATHs hold such files); with
//       --one-file, the same mix joined into the one file
//       DIR/src/tesk-9/one-file (--mb 1024: one file of 1 GiB)
//   bundlebench pack DIR
//       DIR/src packed into the bundle DIR/bundles/bench.pck and recorded
//       in DIR/bundles/updates.xml, as the bundle writer does for an update
//   bundlebench apply DIR
//       that bundle checked against its MD5 and applied to DIR/client
//   bundlebench compare DIR [--runs N]
//       pack, then apply, each against its peers: N counted runs of each
//       side (default 5) after one warm-up, interleaved, every run a fresh
//       process measured from outside by bundlebench-measure; prints the
//       median and min-max of the wall time, the cores used (CPU time over
//       wall time), the peak memory of the largest single process, the
//       ratios pair by pair, how busy the rest of the machine was, and the
//       sizes of the bundle and the archives
//   bundlebench [--files N] [--mb M] [--runs N] [--work DIR] [--keep]
//       a synthetic tree generated in a new directory (or DIR), compared,
//       and removed unless --keep
//
// The peers, which an outside timer can run against pack and apply pair by
// pair:
//
//   tar -I 'pigz -9' -cf DIR/tree.pigz.tar.gz -C DIR/src tesk-9
//   tar -I 'gzip -9' -cf DIR/tree.gzip.tar.gz -C DIR/src tesk-9
//   sh -c 'md5sum -c --quiet DIR/tree.pigz.tar.gz.md5 &&
//          tar -I pigz -xf DIR/tree.pigz.tar.gz -C DIR/untar'
//   tar -xzf DIR/tree.gzip.tar.gz -C DIR/untar
//
// the third being the same job as apply: the archive's MD5 checked, then
// unpacked. compare empties DIR/client and DIR/untar before every run of
// apply and of its peers.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "benchfigures.h"
#include "update_data.h"

namespace {

// ---------------------------------------------------------------- trees

void generateSynthetic(const QString &root, int files, qint64 totalBytes, bool allRandom)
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
        const QString path = QString("%1/tesk-9/%2/file%3%4")
                                 .arg(root, dirs[i % 8])
                                 .arg(i)
                                 .arg(random ? ".bin" : ".txt");
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        f.close();
        f.setPermissions(QFile::Permissions::fromInt(i % 8 < 2 ? 0x7755 : 0x6644));
    }
}

// The kinds of file of an installed suite, by their share of its bytes.
enum Kind { Binary, Text, Compressed, Other, KINDS };
const char *const kindNames[KINDS] = {"binaries", "text", "compressed", "other"};
const double kindShares[KINDS] = {0.42, 0.22, 0.20, 0.16};

Kind kindOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Other;
    const QByteArray head = f.read(4096);
    if (head.startsWith("\x7f" "ELF"))
        return Binary;
    static const QList<QByteArray> packedMagic = {
        QByteArray("\x1f\x8b"),         QByteArray("\xfd" "7zXZ"),
        QByteArray("BZh"),              QByteArray("\x28\xb5\x2f\xfd"),
        QByteArray("PK\x03\x04"),       QByteArray("\x89PNG"),
        QByteArray("\xff\xd8\xff"),     QByteArray("wOF2"),
        QByteArray("7z\xbc\xaf\x27\x1c"), QByteArray("\x04\x22\x4d\x18")};
    for (const QByteArray &magic : packedMagic)
        if (head.startsWith(magic))
            return Compressed;
    if (head.isEmpty() || head.contains('\0'))
        return Other;
    int printable = 0;
    for (char c : head)
        printable += (c >= 32 && c < 127) || c == '\n' || c == '\t' || c == '\r' || (c & 0x80);
    return printable >= head.size() * 95 / 100 ? Text : Other;
}

struct Candidate
{
    QString path;
    qint64 size = 0;
    // The parent of the root it was found below.
    QDir base;
};

// Copies the file to target, made writable for its owner, or appends it to
// joined.
bool copyFile(const Candidate &c, const QString &target, QFile *joined)
{
    if (joined) {
        QFile in(c.path);
        if (in.open(QIODevice::ReadOnly)) {
            QByteArray piece;
            while (!(piece = in.read(1 << 20)).isEmpty())
                if (joined->write(piece) != piece.size())
                    break;
            if (in.atEnd())
                return true;
        }
    } else {
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        if (QFile::copy(c.path, target))
            return QFile(target).setPermissions(QFile(target).permissions() | QFile::WriteOwner
                                                | QFile::WriteUser);
    }
    fprintf(stderr, "cannot copy %s\n", qPrintable(c.path));
    return false;
}

// Copies a mix of real files below the roots into root/tesk-9, each under
// its path below the parent of its root (/usr/lib/x goes to tesk-9/lib/x),
// or all of them joined into the one file tesk-9/one-file.
bool generateReal(const QString &root, const QStringList &from, int files, qint64 totalBytes,
                  bool oneFile)
{
    QList<Candidate> all;
    for (const QString &top : from) {
        const QDir base = QFileInfo(QDir(top).absolutePath()).absoluteDir();
        QDirIterator it(top, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            // A bundle entry ends at its first ":", and a source path takes
            // "\\" for "/": such names cannot go into a bundle.
            const QString name = info.absoluteFilePath();
            if (info.isFile() && !info.isSymLink() && info.isReadable() && info.size() > 0
                && !name.contains(':') && !name.contains('\\'))
                all.append({name, info.size(), base});
        }
    }
    if (all.isEmpty()) {
        fprintf(stderr, "no readable files below %s\n", qPrintable(from.join(' ')));
        return false;
    }
    std::sort(all.begin(), all.end(),
              [](const Candidate &a, const Candidate &b) { return a.path < b.path; });
    QRandomGenerator rng(2600);
    std::shuffle(all.begin(), all.end(), rng);

    qint64 bytesLeft[KINDS];
    int countLeft[KINDS];
    QList<Candidate> chosen[KINDS];
    for (int k = 0; k < KINDS; ++k) {
        bytesLeft[k] = qint64(totalBytes * kindShares[k]);
        countLeft[k] = qMax(1, int(files * kindShares[k]));
    }
    // Each kind begins with its largest file that leaves room for others.
    QList<Candidate> bySize = all;
    std::sort(bySize.begin(), bySize.end(),
              [](const Candidate &a, const Candidate &b) { return a.size > b.size; });
    bool started[KINDS] = {};
    for (const Candidate &c : bySize) {
        if (std::all_of(started, started + KINDS, [](bool s) { return s; }))
            break;
        const int k = kindOf(c.path);
        if (started[k] || c.size > bytesLeft[k] * 6 / 10)
            continue;
        started[k] = true;
        chosen[k] << c;
        bytesLeft[k] -= c.size;
        --countLeft[k];
    }
    // Then files in a fixed random order, each kind steered toward the mean
    // size its share and count still ask for.
    for (const Candidate &c : all) {
        const int k = kindOf(c.path);
        if (countLeft[k] <= 0 || c.size > bytesLeft[k] || chosen[k].first().path == c.path)
            continue;
        const qint64 mean = bytesLeft[k] / countLeft[k];
        if (c.size < mean / 6 || c.size > mean * 6)
            continue;
        chosen[k] << c;
        bytesLeft[k] -= c.size;
        --countLeft[k];
    }

    printf("%-12s %6s %10s  largest\n", "kind", "files", "MiB");
    QFile joined(root + "/tesk-9/one-file");
    if (oneFile && !(QDir().mkpath(root + "/tesk-9") && joined.open(QIODevice::WriteOnly))) {
        fprintf(stderr, "cannot write %s\n", qPrintable(joined.fileName()));
        return false;
    }
    int copied = 0;
    qint64 bytes = 0;
    for (int k = 0; k < KINDS; ++k) {
        qint64 kindBytes = 0;
        for (const Candidate &c : chosen[k]) {
            if (!copyFile(c, root + "/tesk-9/" + c.base.relativeFilePath(c.path),
                          oneFile ? &joined : nullptr))
                return false;
            kindBytes += c.size;
        }
        copied += chosen[k].size();
        bytes += kindBytes;
        const Candidate &largest = chosen[k].isEmpty() ? Candidate() : chosen[k].first();
        printf("%-12s %6lld %10.1f  %s (%.1f MiB)\n", kindNames[k], qlonglong(chosen[k].size()),
               kindBytes / 1048576.0, qPrintable(largest.path), largest.size / 1048576.0);
    }
    printf("%-12s %6d %10.1f\n", "all", copied, bytes / 1048576.0);
    if (oneFile) {
        // The same files again up to the size asked for: repeats further
        // back than deflate looks are new data to it.
        for (int k = 0; joined.size() < totalBytes; k = (k + 1) % KINDS)
            for (const Candidate &c : chosen[k])
                if (joined.size() < totalBytes && !copyFile(c, QString(), &joined))
                    return false;
        joined.resize(totalBytes);
        printf("joined into %s, %lld bytes\n", qPrintable(joined.fileName()),
               qlonglong(joined.size()));
    }
    return true;
}

// ---------------------------------------------------------------- steps

QString pack(const QString &work, CUpdateData &series)
{
    QDir().mkpath(work + "/bundles");
    return series.makeUpdateBundle(work + "/bundles", "bench", false, false, "today", "benchmark",
                                   {""}, {work + "/src"}, {}, {}, {}, {}, {}, {}, {}, {},
                                   QString(), true, false);
}

QString apply(const QString &work)
{
    CUpdateData series;
    QString err = series.readUpdates(work + "/bundles/updates.xml", false);
    if (err.isEmpty() && series.n_updates() == 0)
        err = "no bundle in " + work + "/bundles";
    if (err.isEmpty())
        err = series.applyUpdate("bench", series.items.last()->checksum, work + "/bundles",
                                 work + "/client/", nullptr, QString(), false, false);
    return err;
}

// ---------------------------------------------------------------- comparison

struct Run
{
    double wall = 0;
    double cpu = 0;
    double peakMb = 0;
};

struct Side
{
    QString name;
    QStringList command;
    // Before every run, untimed.
    std::function<void()> prepare;
    QList<Run> runs;
};

QString helperPath()
{
    return QCoreApplication::applicationDirPath() + "/bundlebench-measure";
}

bool measure(Side &side, bool counted)
{
    if (side.prepare)
        side.prepare();
    QProcess p;
    p.start(helperPath(), side.command);
    p.waitForFinished(-1);
    const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
    if (p.exitCode() != 0 || f.size() != 5 || f[4] != "0") {
        fprintf(stderr, "%s failed:\n%s\n", qPrintable(side.name),
                p.readAllStandardError().constData());
        return false;
    }
    if (counted)
        side.runs.append({f[0].toDouble(), f[1].toDouble() + f[2].toDouble(),
                          f[3].toDouble() / 1024.0});
    return true;
}

// Runs the sides in turn, one warm-up round and runs counted rounds, each
// round starting with the next side, and prints what they took.
bool compareSides(const char *title, QList<Side> &sides, int runs)
{
    const QString loadBefore = loadAverage();
    const double busyBefore = machineBusySeconds();
    QElapsedTimer elapsed;
    elapsed.start();
    double ownCpu = 0;
    for (int round = 0; round <= runs; ++round) {
        for (int i = 0; i < sides.size(); ++i) {
            Side &side = sides[(round + i) % sides.size()];
            const qsizetype before = side.runs.size();
            if (!measure(side, round > 0))
                return false;
            if (side.runs.size() > before)
                ownCpu += side.runs.last().cpu;
            fprintf(stderr, "%s, %s %d of %d: %s\n", title,
                    round == 0 ? "warm-up" : "round", qMax(round, 1), runs,
                    qPrintable(side.name));
        }
    }
    const double seconds = elapsed.nsecsElapsed() / 1e9;
    // Counted runs only: the warm-up round's CPU time is left in "others",
    // which so errs on the busy side.
    const double others = (machineBusySeconds() - busyBefore - ownCpu) / seconds;

    printf("\n%s: %d runs of each side after a warm-up, interleaved; every run a fresh "
           "process\n",
           title, runs);
    printf("  %-28s %-22s %-18s %-20s\n", "side", "wall s median [min-max]", "cores used",
           "peak MB [min-max]");
    for (const Side &side : sides) {
        QList<double> wall, cores, peak;
        for (const Run &r : side.runs) {
            wall << r.wall;
            cores << r.cpu / r.wall;
            peak << r.peakMb;
        }
        printf("  %-28s %-22s %-18s %-20s\n", qPrintable(side.name),
               qPrintable(figure(spread(wall), 2)), qPrintable(figure(spread(cores), 1)),
               qPrintable(figure(spread(peak), 1)));
    }
    for (int i = 1; i < sides.size(); ++i) {
        QList<double> ratios;
        for (int r = 0; r < runs; ++r)
            ratios << sides[0].runs[r].wall / sides[i].runs[r].wall;
        printf("  %s / %s, pair by pair: %s\n", qPrintable(sides[0].name),
               qPrintable(sides[i].name), qPrintable(figure(spread(ratios), 3)));
    }
    printf("  machine: %d cores; load average %s before, %s after; other processes kept "
           "%.1f cores busy on average\n",
           int(sysconf(_SC_NPROCESSORS_ONLN)), qPrintable(loadBefore), qPrintable(loadAverage()),
           qMax(0.0, others));
    fflush(stdout);
    return true;
}

// Size and MD5 of every file, by relative path.
QMap<QString, QByteArray> digest(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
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

void emptyDir(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

double mib(const QString &path)
{
    return QFileInfo(path).size() / 1048576.0;
}

int compare(const QString &work, int runs)
{
    if (!QFileInfo::exists(helperPath())) {
        fprintf(stderr, "%s is missing\n", qPrintable(helperPath()));
        return 1;
    }
    if (!QFileInfo(work + "/src/tesk-9").isDir()) {
        fprintf(stderr, "no tree in %s/src/tesk-9: run generate first\n", qPrintable(work));
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    const QString pigzTar = work + "/tree.pigz.tar.gz";
    const QString gzipTar = work + "/tree.gzip.tar.gz";
    QList<Side> packing = {
        {"bundlebench pack", {self, "pack", work}, nullptr, {}},
        {"tar -I 'pigz -9' -c",
         {"tar", "-I", "pigz -9", "-cf", pigzTar, "-C", work + "/src", "tesk-9"},
         nullptr,
         {}},
        {"tar -I 'gzip -9' -c",
         {"tar", "-I", "gzip -9", "-cf", gzipTar, "-C", work + "/src", "tesk-9"},
         nullptr,
         {}},
    };
    if (!compareSides("packing", packing, runs))
        return 1;
    const QString bundle = work + "/bundles/bench.pck";
    printf("  sizes: bundle %.2f MiB, tar | gzip -9 %.2f MiB (bundle %+.2f%%), "
           "tar | pigz -9 %.2f MiB\n",
           mib(bundle), mib(gzipTar), (mib(bundle) / mib(gzipTar) - 1) * 100, mib(pigzTar));

    QProcess md5;
    md5.setStandardOutputFile(pigzTar + ".md5");
    md5.start("md5sum", {pigzTar});
    md5.waitForFinished(-1);
    const QString client = work + "/client";
    const QString untar = work + "/untar";
    QList<Side> applying = {
        {"bundlebench apply", {self, "apply", work}, [&] { emptyDir(client); }, {}},
        {"md5sum -c, tar -I pigz -x",
         {"sh", "-c",
          QString("md5sum -c --quiet '%1.md5' && tar -I pigz -xf '%1' -C '%2'")
              .arg(pigzTar, untar)},
         [&] { emptyDir(untar); },
         {}},
        {"tar -xzf", {"tar", "-xzf", gzipTar, "-C", untar}, [&] { emptyDir(untar); }, {}},
    };
    if (!compareSides("applying", applying, runs))
        return 1;
    const QMap<QString, QByteArray> source = digest(work + "/src");
    const QMap<QString, QByteArray> applied = digest(client);
    int differing = 0;
    for (auto it = source.cbegin(); it != source.cend(); ++it)
        differing += applied.value(it.key()) != it.value();
    for (auto it = applied.cbegin(); it != applied.cend(); ++it)
        differing += !source.contains(it.key());
    if (differing == 0)
        printf("  the applied tree equals the source (%lld files)\n", qlonglong(source.size()));
    else
        printf("  the applied tree DIFFERS FROM the source in %d files\n", differing);
    return differing == 0 ? 0 : 1;
}

// One step in this process; its time goes to standard error.
int step(const QStringList &args)
{
    const QString what = args.value(1);
    const QString work = args.value(2);
    if (work.isEmpty() || work.startsWith("--"))
        return 2;
    int files = -1;
    qint64 mb = 500;
    int runs = 5;
    bool random = false;
    bool oneFile = false;
    QStringList from;
    for (int i = 3; i < args.size(); ++i) {
        if (args[i] == "--files" && i + 1 < args.size())
            files = args[++i].toInt();
        else if (args[i] == "--mb" && i + 1 < args.size())
            mb = args[++i].toLongLong();
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = args[++i].toInt();
        else if (args[i] == "--random")
            random = true;
        else if (args[i] == "--one-file")
            oneFile = true;
        else if (args[i] == "--from") {
            while (i + 1 < args.size() && !args[i + 1].startsWith("--"))
                from << args[++i];
        } else
            return 2;
    }
    QElapsedTimer timer;
    timer.start();
    QString err;
    if (what == "generate") {
        QDir(work + "/src").removeRecursively();
        if (from.isEmpty())
            generateSynthetic(work + "/src", files < 0 ? 2000 : files, mb << 20, random);
        else if (!generateReal(work + "/src", from, files < 0 ? 2600 : files, mb << 20,
                               oneFile))
            return 1;
        for (const char *d : {"/bundles", "/client", "/untar"})
            QDir().mkpath(work + d);
        return 0;
    }
    if (what == "compare")
        return runs > 0 ? compare(work, runs) : 2;
    if (what == "pack") {
        CUpdateData series;
        err = pack(work, series);
    } else if (what == "apply") {
        err = apply(work);
    } else {
        return 2;
    }
    if (!err.isEmpty()) {
        fprintf(stderr, "%s failed: %s\n", qPrintable(what), qPrintable(err));
        return 1;
    }
    fprintf(stderr, "%s: %.2f s\n", qPrintable(what), timer.nsecsElapsed() / 1e9);
    return 0;
}

const char *usage =
    "usage: bundlebench generate DIR [--files N] [--mb M] [--random]\n"
    "       bundlebench generate DIR --from PATH... [--files N] [--mb M] [--one-file]\n"
    "       bundlebench pack|apply DIR\n"
    "       bundlebench compare DIR [--runs N]\n"
    "       bundlebench [--files N] [--mb M] [--runs N] [--work DIR] [--keep]\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1 && !args[1].startsWith("--")) {
        const int rc = step(args);
        if (rc == 2)
            fputs(usage, stderr);
        return rc;
    }
    int files = 2000;
    qint64 mb = 500;
    int runs = 5;
    bool keep = false;
    QString work;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--files" && i + 1 < args.size())
            files = args[++i].toInt();
        else if (args[i] == "--mb" && i + 1 < args.size())
            mb = args[++i].toLongLong();
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = args[++i].toInt();
        else if (args[i] == "--work" && i + 1 < args.size())
            work = args[++i];
        else if (args[i] == "--keep")
            keep = true;
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (work.isEmpty()) {
        QTemporaryDir tmp(QDir::tempPath() + "/bundlebench-XXXXXX");
        tmp.setAutoRemove(false);
        work = tmp.path();
    }
    printf("generating %d files, %lld MiB in %s/src\n", files, mb, qPrintable(work));
    fflush(stdout);
    generateSynthetic(work + "/src", files, mb << 20, false);
    const int rc = compare(work, qMax(1, runs));

    // Only what this run wrote: a --work directory may hold other things.
    if (!keep) {
        for (const char *d : {"/src", "/bundles", "/client", "/untar"})
            QDir(work + d).removeRecursively();
        for (const char *f : {"/tree.pigz.tar.gz", "/tree.pigz.tar.gz.md5", "/tree.gzip.tar.gz"})
            QFile::remove(work + f);
        QDir().rmdir(work);
    }
    return rc;
}
