#include "update_bundlewriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "qtx_guardedfile.h"
#include "update_bundle.h"
#include "update_files.h"
#include "update_series.h"
#include "update_seriesdata.h"

namespace {

// Bytes written between two nudges of the disk, and at most between two
// hand-overs to the hasher.
const qint64 WRITEBACK_EVERY = 8 << 20;
const qint64 HASH_EVERY = 1 << 20;

// Takes the MD5 sum of a file being written, on a thread of its own, reading
// back what the writer has marked final, so that the writer never waits for
// it and the sum is ready soon after the last byte.
class CFileHasher
{
public:
    // Reads through a handle of its own, which outlives the writer's.
    explicit CFileHasher(int fd) : fd(::dup(fd)), thread([this] { run(); }) {}
    ~CFileHasher()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    // The bytes before end are final and on their way to the file.
    void hashUpTo(qint64 end)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            target = qMax(target, end);
        }
        changed.notify_all();
    }
    // Waits for the sum of the first end bytes, in upper-case hex; empty when
    // they could not be read back.
    QString result(qint64 end)
    {
        hashUpTo(end);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done >= end || failed; });
        return failed ? QString() : QString::fromLatin1(md5.result().toHex().toUpper());
    }

private:
    void run()
    {
        QByteArray piece(BLOCK_PIECE, Qt::Uninitialized);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || failed || done < target; });
            if (stopping || failed)
                return;
            const qint64 from = done;
            const qint64 n = qMin<qint64>(target - from, BLOCK_PIECE);
            lock.unlock();
            const qint64 got = ::pread(fd, piece.data(), size_t(n), from);
            if (got > 0)
                md5.addData(QByteArrayView(piece.constData(), got));
            lock.lock();
            if (got <= 0)
                failed = true;
            else
                done += got;
            changed.notify_all();
        }
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    QCryptographicHash md5{QCryptographicHash::Md5};
    qint64 target = 0;
    qint64 done = 0;
    bool failed = false;
    bool stopping = false;
    // Last: it starts running as soon as it is made.
    std::thread thread;
};

// The bundle file while it is written: a new file of its own, renamed into
// place only when complete (so that nothing at the name is written
// through), whose bytes are hashed as soon as they are final and sent
// to the disk on the way, so that neither the MD5 sum nor the final sync
// waits for the whole file at the end. Bytes may be skipped once and filled
// in later (the length in front of a block of several pieces); the bytes
// after them are final only then.
class CBundleFile : public QIODevice
{
public:
    explicit CBundleFile(const QString &path) : file(path) {}

    // Readable by its owner alone when ownerOnly. False, with the reason in
    // errorString, when it cannot be made.
    bool open(bool ownerOnly);
    bool isSequential() const override { return false; }
    qint64 size() const override { return end; }
    bool seek(qint64 to) override;
    // Renames the file into place; the MD5 sum, in upper-case hex, and the
    // size of what was written go into bundle. Empty on success, else the
    // error.
    QString commit(CWrittenBundle &bundle);
    void cancel() { file.cancel(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 n) override;

private:
    // Hands what is final over to the hasher.
    bool handOver();
    bool nudgeDisk();
    // Fails a write; errorString names the file and the system's reason.
    qint64 refuse();

    qtx::GuardedSaveFile file;
    std::unique_ptr<CFileHasher> hasher;
    qint64 end = 0;
    qint64 handedOver = 0;
    qint64 nudged = 0;
    // The skipped bytes, when there are any.
    qint64 gapAt = -1;
    qint64 gapEnd = -1;
};

bool CBundleFile::open(bool ownerOnly)
{
    if (ownerOnly) {
        file.setCreateMode(S_IRUSR | S_IWUSR);
        file.setShareAsFolder(true);
    } else
        file.setKeepGroupAndMode(true);
    if (!file.open()) {
        setErrorString(file.reason());
        return false;
    }
    if (!QIODevice::open(QIODevice::WriteOnly))
        return false;
    hasher = std::make_unique<CFileHasher>(file.device().handle());
    return true;
}

bool CBundleFile::seek(qint64 to)
{
    if (to > end) {
        if (gapAt >= 0)
            return false;
        gapAt = end;
        gapEnd = to;
        end = to;
    }
    return file.device().seek(to) && QIODevice::seek(to);
}

qint64 CBundleFile::writeData(const char *data, qint64 n)
{
    const qint64 at = pos();
    // Bytes handed over are final; a write may fill the gap only whole.
    const bool fillsGap = gapAt >= 0 && at <= gapAt && at + n >= gapEnd;
    if (at < handedOver || (gapAt >= 0 && at < gapEnd && at + n > gapAt && !fillsGap))
        return refuse();
    if (!writeAll(file.device(), data, n))
        return refuse();
    end = qMax(end, at + n);
    if (fillsGap)
        gapAt = gapEnd = -1;
    if ((fillsGap || end - handedOver >= HASH_EVERY) && gapAt < 0 && !handOver())
        return refuse();
    if (end - nudged >= WRITEBACK_EVERY && !nudgeDisk())
        return refuse();
    return n;
}

qint64 CBundleFile::refuse()
{
    setErrorString(cannotWrite(file.fileName(), file.device()));
    return -1;
}

bool CBundleFile::handOver()
{
    if (!file.device().flush())
        return false;
    hasher->hashUpTo(end);
    handedOver = end;
    return true;
}

bool CBundleFile::nudgeDisk()
{
    if (!file.device().flush())
        return false;
    // Starts writing what piled up, without waiting for it, so that little
    // is left for the sync when the file is complete.
    ::sync_file_range(file.device().handle(), nudged, end - nudged, SYNC_FILE_RANGE_WRITE);
    nudged = end;
    return true;
}

QString CBundleFile::commit(CWrittenBundle &bundle)
{
    const QString path = file.fileName();
    // The sync of the file and the end of its sum go side by side.
    if (gapAt >= 0 || !handOver())
        return cannotWrite(path, file.device());
    const QString err = file.commit();
    if (!err.isEmpty())
        return err;
    bundle.checksum = hasher->result(end);
    bundle.size = end;
    return bundle.checksum.isEmpty()
               ? "Cannot open update package file '" + path + "' for reading"
               : QString();
}

// Why clients would not take the bundle as header describes it: an entry
// that names a place outside every installation root, or one whose code
// does not read (most often a ":" in a name, which is written "\:").
QString clientRefusal(const CBundleHeader &header)
{
    const struct
    {
        const QStringList &entries;
        const char *section;
        bool plain;
    } lists[] = {{header.remove, "UPDATE_REMOVE", true},
                 {header.backup, "UPDATE_BACKUP", true},
                 {header.permissions, "UPDATE_PERMISSIONS", false},
                 {header.linkNames, "UPDATE_LINKS", false},
                 {header.copy, "UPDATE_COPY", false},
                 {header.replace, "UPDATE_REPLACE", false}};
    for (const auto &list : lists) {
        for (const QString &entry : list.entries) {
            if (list.plain && (entry.isEmpty() || entry == ":"))
                continue;
            const CBundleEntry e(entry);
            const QString name = list.plain ? plainName(entry) : e.name;
            // Where the name leads below any root, as clients work it out.
            const QString below = QDir::cleanPath("/root/" + name);
            if (QDir::isAbsolutePath(name) || !below.startsWith("/root/"))
                return "Entry '" + entry + "' of " + list.section
                       + " lies outside the installation root; clients would refuse the bundle";
            if (!list.plain && !e.code().isEmpty() && !readableCode(e.code()))
                return "Entry '" + entry + "' of " + list.section
                       + " has a permission code that does not read: '" + e.code()
                       + "' (a ':' inside a name is written '\\:')";
        }
    }
    return QString();
}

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
    qint64 total = fullsize;
    const QString err = CBlockPacker(QThread::idealThreadCount())
                            .pack({path}, *out.device(), total, [&](int) {
                                if (verbose)
                                    printConsoleLine("   ... file '" + path + "' packed up");
                            });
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
    if (existing)
        return replaceBundle(dir, path, update, *existing);
    CWrittenBundle bundle;
    err = writeMeasured(path, update, bundle);
    if (!err.isEmpty())
        return err;
    err = updates.addBundle(dir, update, bundle, nullptr, verbose);
    // A bundle the updates file does not name is of no use.
    if (!err.isEmpty())
        QFile::remove(path);
    return err;
}

// The bundle made again is written aside and put in place only once the
// updates file names its sum: a failure on the way leaves the bundle and the
// updates file as they were, and clients never meet one with the other's sum.
QString CBundleWriter::replaceBundle(const QString &dir, const QString &path,
                                     const CUpdateDescription &update, CUpdateItem &existing)
{
    const QString aside = path + ".new";
    CWrittenBundle bundle;
    QString err = writeMeasured(aside, update, bundle);
    if (!err.isEmpty())
        return err;
    CUpdateSeries updates(series);
    CUpdateItem before;
    before.Copy(&existing);
    err = updates.addBundle(dir, update, bundle, &existing, verbose);
    const bool recorded = err.isEmpty();
    if (recorded && !renameOver(aside, path)) {
        const int cause = errno;
        err = "Cannot rename '" + aside + "' to '" + path + "': " + qt_error_string(cause);
    }
    if (err.isEmpty()) {
        syncDirectory(dir);
        return QString();
    }
    existing.Copy(&before);
    if (recorded) {
        // The updates file goes back to the bundle still in place.
        const QString back = updates.save(QDir(dir).filePath(series.xmlName));
        if (!back.isEmpty())
            err += "; " + back;
    }
    QFile::remove(aside);
    return err;
}

QString CBundleWriter::writeMeasured(const QString &path, const CUpdateDescription &update,
                                     CWrittenBundle &bundle)
{
    // Written aside and renamed into place only when complete, so that a
    // failure leaves an earlier bundle of the same id (the one its item in
    // the series describes) as it was.
    CBundleFile file(path);
    if (!file.open(ownerOnly))
        return "Cannot open file '" + path + "' for writing: " + file.errorString();
    QDataStream out(&file);
    setBundleStream(out);

    CBundleHeader header = update.header;
    header.copy.clear();
    header.replace.clear();
    QStringList paths, replaceFiles;
    QString err = expand(update.header.copy, update.copySrc, paths, header.copy, true);
    if (err.isEmpty())
        err = expand(update.header.replace, update.replaceSrc, replaceFiles, header.replace,
                     true);
    paths += replaceFiles;
    if (err.isEmpty() && forClients)
        err = clientRefusal(header);
    // A file the format cannot hold is refused before anything is written.
    if (err.isEmpty())
        err = fitInBlocks(paths);
    if (err.isEmpty()) {
        writeBundleHeader(out, header);
        if (verbose)
            printConsoleLine(" --- update package header written");
        err = packInOrder(paths, bundle.fullsize, file);
    }
    if (err.isEmpty() && out.status() != QDataStream::Ok)
        err = file.errorString();
    if (err.isEmpty())
        err = file.commit(bundle);
    else
        file.cancel();
    QCoreApplication::processEvents();
    return err;
}

QString CBundleWriter::makeFileList(const QStringList &dst, const QStringList &src,
                                    QStringList &outSrc, QStringList &outDst)
{
    return expand(dst, src, outSrc, outDst, false);
}

QString CBundleWriter::sourcePath(QString &path, const QString &source) const
{
    if (!literalSources)
        return getSrcFileName(path, source);
    path = source;
    return QString();
}

QString CBundleWriter::expand(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                              QStringList &outDst, bool resolved)
{
    for (int i = 0; i < dst.size(); ++i) {
        QString path;
        QString err = sourcePath(path, src.value(i));
        if (!err.isEmpty())
            return err;
        if (!QFileInfo(path).isDir()) {
            outSrc << (resolved ? path : src.value(i));
            outDst << dst[i];
            continue;
        }
        const CBundleEntry target(dst[i]);
        QString prefix = target.name;
        if (!prefix.endsWith('/'))
            prefix += '/';
        if (prefix == "/")
            prefix.clear();
        QStringList files;
        err = filesBelow(path, QDir::Files | QDir::Hidden | QDir::System, files);
        if (!err.isEmpty())
            return err;
        for (const QString &rel : std::as_const(files)) {
            const QString file = pathBelow(path, rel);
            const QString code = target.coded ? ":" + target.rest.section(':', 0, 0)
                                              : series.permissions_line(QFileInfo(file));
            const QString entry = escapeName(prefix + rel) + code;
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
        QString err = sourcePath(path, entry);
        if (!err.isEmpty())
            return err;
        if (!QFileInfo(path).isDir()) {
            paths << path;
            continue;
        }
        QStringList files;
        err = filesBelow(path, QDir::Files, files);
        if (!err.isEmpty())
            return err;
        for (const QString &rel : std::as_const(files))
            paths << pathBelow(path, rel);
    }
    return fitInBlocks(paths);
}

QString CBundleWriter::fitInBlocks(const QStringList &paths)
{
    for (const QString &path : paths) {
        const qint64 size = QFileInfo(path).size();
        if (size > maxBlockContents())
            return tooLargeError(path, size);
    }
    return QString();
}

QString CBundleWriter::packInOrder(const QStringList &paths, qint64 &fullsize, QIODevice &out)
{
    return CBlockPacker(threads).pack(paths, out, fullsize, [&](int index) {
        if (verbose)
            printConsoleLine("   ... file '" + paths[index] + "' packed up");
    });
}
