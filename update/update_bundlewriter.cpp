#include "update_bundlewriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSemaphore>
#include <QThreadPool>

#include <deque>
#include <memory>

#include <sys/stat.h>

#include "update_bundle.h"
#include "update_files.h"
#include "update_series.h"
#include "update_seriesdata.h"

namespace {

// The MD5 sum and the size of the bundle written to path.
QString measure(const QString &path, CWrittenBundle &bundle)
{
    const QString err = "Cannot open update package file '" + path + "' for reading";
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly))
        return err;
    bundle.checksum = md5Hex(&written);
    bundle.size = written.size();
    return bundle.checksum.isEmpty() ? err : QString();
}

// Temporary files of large blocks go beside the bundle: the same disk, not
// a file system in memory.
QString spillDirFor(const QIODevice &out)
{
    const auto *file = qobject_cast<const QFileDevice *>(&out);
    return file ? QFileInfo(file->fileName()).absolutePath() : QDir::tempPath();
}

// Appends a packed file to the bundle, on the thread that writes the bundle.
QString appendBlock(CPackedBlock &block, const QString &path, QIODevice &out, qint64 &fullsize,
                    bool verbose)
{
    fullsize += block.unpackedSize();
    if (!block.writeTo(out))
        return "Cannot pack source file " + path;
    if (verbose)
        printConsoleLine("   ... file '" + path + "' packed up");
    return QString();
}

// A file packed on a worker thread; done is released when it is.
struct CPackJob
{
    QString path;
    CPackedBlock block;
    QString err;
    QSemaphore done;
};

} // namespace

QString getSrcFileName(QString &path, QString src)
{
    path = src.replace('\\', '/');
    if (!path.startsWith('$'))
        return QString();
    const QStringList parts = path.split('/');
    const QByteArray name = parts.first().mid(1).toLocal8Bit();
    if (!qEnvironmentVariableIsSet(name.constData()))
        return "Environmental variable " + parts.first() + " not found";
    path = qEnvironmentVariable(name.constData()).replace('\\', '/');
    for (int i = 1; i < parts.size(); ++i)
        path += "/" + parts[i];
    return QString();
}

QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose)
{
    CPackedBlock block;
    QString err = block.pack(path, spillDirFor(*out.device()));
    qint64 total = fullsize;
    if (err.isEmpty())
        err = appendBlock(block, path, *out.device(), total, verbose);
    // The format's own field is 32 bits wide.
    fullsize = quint32(total);
    return err;
}

CBundleWriter::CBundleWriter(CSeriesData &series, bool verbose) : series(series), verbose(verbose)
{
}

QString CBundleWriter::addUpdate(const QString &dir, const CUpdateDescription &update, bool force)
{
    CUpdateSeries updates(series);
    CUpdateItem *existing = nullptr;
    QString err = updates.checkNewId(update.header.id, force, existing);
    if (!err.isEmpty())
        return err;
    if (verbose)
        printConsoleLine(" --- making update package");

    const QString path = QDir(dir).filePath(update.header.id + series.bundleExt);
    CWrittenBundle bundle;
    err = writeMeasured(path, update, bundle);
    if (!err.isEmpty())
        return err;
    return updates.addBundle(dir, update, bundle, existing, verbose);
}

QString CBundleWriter::writeMeasured(const QString &path, const CUpdateDescription &update,
                                     CWrittenBundle &bundle)
{
    const QString err = writeBundle(path, update, bundle.fullsize);
    return err.isEmpty() ? measure(path, bundle) : err;
}

QString CBundleWriter::writeBundle(const QString &path, const CUpdateDescription &update,
                                   qint64 &fullsize)
{
    // Written aside and renamed into place only when complete, so that a
    // failure leaves an earlier bundle of the same id (the one its item in
    // the series describes) as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || (ownerOnly && fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0))
        return "Cannot open file '" + path + "' for writing";
    QDataStream out(&file);
    setBundleStream(out);

    CBundleHeader header = update.header;
    header.copy.clear();
    header.replace.clear();
    QStringList copyFiles, replaceFiles, paths;
    QString err = makeFileList(update.header.copy, update.copySrc, copyFiles, header.copy);
    if (err.isEmpty())
        err = makeFileList(update.header.replace, update.replaceSrc, replaceFiles,
                           header.replace);
    // A file the format cannot hold is refused before anything is written.
    if (err.isEmpty())
        err = filesToPack(copyFiles + replaceFiles, paths);
    if (err.isEmpty()) {
        writeBundleHeader(out, header);
        if (verbose)
            printConsoleLine(" --- update package header written");
        err = packInOrder(paths, fullsize, file);
    }
    if (err.isEmpty() && (out.status() != QDataStream::Ok || !file.commit()))
        err = "Cannot write file '" + path + "'";
    if (!err.isEmpty())
        file.cancelWriting();
    QCoreApplication::processEvents();
    return err;
}

QString CBundleWriter::makeFileList(const QStringList &dst, const QStringList &src,
                                    QStringList &outSrc, QStringList &outDst)
{
    for (int i = 0; i < dst.size(); ++i) {
        QString path;
        const QString err = getSrcFileName(path, src.value(i));
        if (!err.isEmpty())
            return err;
        if (!QFileInfo(path).isDir()) {
            outSrc << src.value(i);
            outDst << dst[i];
            continue;
        }
        const QStringList parts = dst[i].split(':');
        QString prefix = parts.first();
        if (!prefix.endsWith('/'))
            prefix += '/';
        if (prefix == "/")
            prefix.clear();
        const QDir base(path);
        const QStringList files = filesBelow(path, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &rel : files) {
            const QString file = base.filePath(rel);
            const QString code =
                parts.size() < 2 ? series.permissions_line(QFileInfo(file)) : ":" + parts[1];
            const QString entry = prefix + rel + code;
            outSrc << file;
            outDst << entry;
            series.printMessage("   ... added '" + entry + "'", verbose);
        }
    }
    return QString();
}

QString CBundleWriter::packFiles(const QStringList &files, qint64 &fullsize, QDataStream &out)
{
    QStringList paths;
    const QString err = filesToPack(files, paths);
    return err.isEmpty() ? packInOrder(paths, fullsize, *out.device()) : err;
}

QString CBundleWriter::filesToPack(const QStringList &sources, QStringList &paths)
{
    for (const QString &entry : sources) {
        QString path;
        const QString err = getSrcFileName(path, entry);
        if (!err.isEmpty())
            return err;
        if (!QFileInfo(path).isDir()) {
            paths << path;
            continue;
        }
        const QDir dir(path);
        for (const QString &rel : filesBelow(path, QDir::Files))
            paths << dir.filePath(rel);
    }
    for (const QString &path : paths) {
        const qint64 size = QFileInfo(path).size();
        if (size > maxBlockContents())
            return tooLargeError(path, size);
    }
    return QString();
}

QString CBundleWriter::packInOrder(const QStringList &paths, qint64 &fullsize, QIODevice &out)
{
    const QString spillDir = spillDirFor(out);
    std::deque<std::unique_ptr<CPackJob>> jobs;
    QThreadPool pool;
    // A block packed ahead of its turn waits, in memory up to a bound and
    // in its temporary file beyond, so the files in flight are bounded; a
    // few per worker keep the workers busy behind a large file.
    const int inFlight = 4 * pool.maxThreadCount();
    qsizetype next = 0;
    QString err;
    while (err.isEmpty() && (next < paths.size() || !jobs.empty())) {
        while (next < paths.size() && qsizetype(jobs.size()) < inFlight) {
            jobs.push_back(std::make_unique<CPackJob>());
            CPackJob *job = jobs.back().get();
            job->path = paths[next++];
            pool.start([job, spillDir] {
                job->err = job->block.pack(job->path, spillDir);
                job->done.release();
            });
        }
        CPackJob &first = *jobs.front();
        // The window stays live while the workers run.
        while (!first.done.tryAcquire(1, 20))
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        err = first.err.isEmpty() ? appendBlock(first.block, first.path, out, fullsize, verbose)
                                  : first.err;
        jobs.pop_front();
    }
    // After a failure the files not started are dropped, and those being
    // packed finish before their jobs go.
    pool.clear();
    pool.waitForDone();
    return err;
}
