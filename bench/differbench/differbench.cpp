// Times the local-copy test of package chunks (CDataChunk::differ with an
// MD5) over a directory of chunks, against md5sum on the same files in the
// same run, with the page cache warm, and prints both throughputs, their
// ratio and this process's peak resident size.
//
//   differbench [--mb M] [--chunk-mb C] [--rounds R] [--work DIR] [--keep]
//
// Writes M megabytes (default 2048) in chunks of C megabytes (default 64)
// below DIR (default a new directory in /tmp), times R rounds of each
// (default 3, the best counts) and removes the chunks unless --keep.

#include "setup_compdata.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

const qint64 MB = 1 << 20;

// The peak resident size starts again from the current one.
void resetPeak()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

long statusKb(const char *field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

// Chunks of random bytes, with the MD5 the server listing would give.
QList<CDataChunk *> makeChunks(const QString &dir, qint64 totalBytes, qint64 chunkBytes)
{
    QList<CDataChunk *> chunks;
    QRandomGenerator rng(2024);
    QByteArray data(chunkBytes, Qt::Uninitialized);
    for (int i = 0; qint64(i) * chunkBytes < totalBytes; ++i) {
        const qint64 size = qMin(chunkBytes, totalBytes - qint64(i) * chunkBytes);
        rng.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        auto *chunk = new CDataChunk;
        chunk->name = QString("pkg_bench.%1").arg(i, 3, 10, QChar('0'));
        chunk->size = size;
        const QByteArrayView bytes(data.constData(), size);
        chunk->md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        QFile f(dir + chunk->name);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), size) != size) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            std::exit(1);
        }
        chunks << chunk;
    }
    return chunks;
}

double bestSeconds(int rounds, const std::function<bool()> &step)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!step())
            return -1;
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (best < 0 || seconds < best)
            best = seconds;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 totalMb = 2048;
    qint64 chunkMb = 64;
    int rounds = 3;
    QString work;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString value = args.value(i + 1);
        if (args[i] == "--mb" && i + 1 < args.size())
            totalMb = value.toLongLong(), ++i;
        else if (args[i] == "--chunk-mb" && i + 1 < args.size())
            chunkMb = value.toLongLong(), ++i;
        else if (args[i] == "--rounds" && i + 1 < args.size())
            rounds = value.toInt(), ++i;
        else if (args[i] == "--work" && i + 1 < args.size())
            work = value, ++i;
        else if (args[i] == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: differbench [--mb M] [--chunk-mb C] [--rounds R] [--work DIR] [--keep]\n");
            return 2;
        }
    }
    if (totalMb < 1 || chunkMb < 1 || rounds < 1) {
        std::fprintf(stderr, "sizes and rounds must be positive\n");
        return 2;
    }

    QTemporaryDir tmp(work.isEmpty() ? QDir::tempPath() + "/differbench-XXXXXX" : work + "/differbench-XXXXXX");
    tmp.setAutoRemove(!keep);
    if (!tmp.isValid()) {
        std::fprintf(stderr, "cannot make a work directory\n");
        return 1;
    }
    const QString dir = tmp.path() + "/";
    std::printf("writing %lld MB in chunks of %lld MB to %s\n", totalMb, chunkMb, qPrintable(dir));
    const QList<CDataChunk *> chunks = makeChunks(dir, totalMb * MB, chunkMb * MB);
    QStringList files;
    for (const CDataChunk *chunk : chunks)
        files << dir + chunk->name;

    auto runDiffer = [&]() {
        for (CDataChunk *chunk : chunks) {
            if (chunk->differ(dir)) {
                std::fprintf(stderr, "differ: %s reads as changed\n", qPrintable(chunk->name));
                return false;
            }
        }
        return true;
    };
    auto runMd5sum = [&]() {
        QProcess md5sum;
        md5sum.setStandardOutputFile(QProcess::nullDevice());
        md5sum.start("md5sum", files);
        return md5sum.waitForFinished(-1) && md5sum.exitStatus() == QProcess::NormalExit
               && md5sum.exitCode() == 0;
    };

    // One untimed pass of each warms the page cache.
    if (!runMd5sum() || !runDiffer()) {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    const long rssBefore = statusKb("VmRSS:");
    resetPeak();
    const double differSeconds = bestSeconds(rounds, runDiffer);
    const long peak = statusKb("VmHWM:");
    const double md5sumSeconds = bestSeconds(rounds, runMd5sum);
    if (differSeconds <= 0 || md5sumSeconds <= 0) {
        std::fprintf(stderr, "a timed run failed\n");
        return 1;
    }

    const double mb = double(totalMb * MB) / 1e6;
    const double differRate = mb / differSeconds;
    const double md5sumRate = mb / md5sumSeconds;
    std::printf("%d chunks, %.0f MB, best of %d rounds\n", int(chunks.size()), mb, rounds);
    std::printf("differ : %7.3f s  %8.1f MB/s\n", differSeconds, differRate);
    std::printf("md5sum : %7.3f s  %8.1f MB/s\n", md5sumSeconds, md5sumRate);
    std::printf("ratio  : %.3f (differ / md5sum throughput)\n", differRate / md5sumRate);
    std::printf("RSS    : %ld kB before, peak %ld kB during differ (VmHWM)\n", rssBefore, peak);
    qDeleteAll(chunks);
    return 0;
}
