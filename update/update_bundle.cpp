#include "update_bundle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "update_files.h"

void setBundleStream(QDataStream &stream)
{
    stream.setVersion(QDataStream::Qt_4_8);
    stream.setByteOrder(QDataStream::BigEndian);
}

QString escapeName(const QString &name)
{
    QString text;
    text.reserve(name.size());
    for (const QChar c : name) {
        if (c == '\\' || c == ':')
            text += '\\';
        text += c;
    }
    return text;
}

namespace {

// Unescapes entry up to its first ":" not escaped, or to its end when
// whole; the index of that ":" in colon, -1 when there is none.
QString unescapeName(const QString &entry, bool whole, qsizetype &colon)
{
    QString name;
    name.reserve(entry.size());
    colon = -1;
    for (qsizetype i = 0; i < entry.size(); ++i) {
        const QChar c = entry[i];
        if (c == '\\' && i + 1 < entry.size() && (entry[i + 1] == '\\' || entry[i + 1] == ':')) {
            name += entry[++i];
        } else if (c == ':' && !whole) {
            colon = i;
            break;
        } else {
            name += c;
        }
    }
    return name;
}

bool isSeparator(const QString &entry)
{
    return entry == ":";
}

} // namespace

QString plainName(const QString &entry)
{
    qsizetype colon = -1;
    return unescapeName(entry, true, colon);
}

CBundleEntry::CBundleEntry(const QString &entry)
{
    qsizetype colon = -1;
    name = unescapeName(entry, false, colon);
    coded = colon >= 0;
    if (coded)
        rest = entry.mid(colon + 1);
}

QString CBundleEntry::code() const
{
    return rest.split(':', Qt::SkipEmptyParts).value(0);
}

QStringList CBundleEntry::parts() const
{
    const QString c = code();
    return c.isEmpty() ? QStringList{name} : QStringList{name, c};
}

QString CBundleEntry::text() const
{
    return coded ? escapeName(name) + ":" + rest : escapeName(name);
}

bool readableCode(const QString &code)
{
    if (code.startsWith("exe", Qt::CaseInsensitive) || code.startsWith("dat", Qt::CaseInsensitive))
        return true;
    bool ok = false;
    return code.toUInt(&ok, 16) <= 0xFFFF && ok;
}

namespace {

// The lists whose entries may carry a code, and those that are names alone.
QList<QStringList *> codedLists(CBundleHeader &h)
{
    return {&h.permissions, &h.linkNames, &h.copy, &h.replace};
}

QList<QStringList *> plainLists(CBundleHeader &h)
{
    return {&h.remove, &h.backup};
}

// Whether version 2 cannot hold the names: a ":" in a name of an entry that
// may carry a code, or a BACKUP name that is ":" alone, which would read as a
// group separator. REMOVE and BACKUP names are read whole in version 2, and
// an older applier given the escaped form would take its "\" for part of the
// name.
bool needsEscapedNames(CBundleHeader h)
{
    for (const QStringList *list : codedLists(h))
        for (const QString &entry : std::as_const(*list))
            if (CBundleEntry(entry).name.contains(':'))
                return true;
    for (const QString &entry : std::as_const(h.backup))
        if (!isSeparator(entry) && isSeparator(plainName(entry)))
            return true;
    return false;
}

} // namespace

CBundleHeader storedHeader(const CBundleHeader &header)
{
    CBundleHeader h = header;
    const bool escaped = needsEscapedNames(h);
    if (escaped)
        h.version = ESCAPED_NAMES_VERSION;
    for (QStringList *list : codedLists(h))
        for (QString &entry : *list) {
            const CBundleEntry e(entry);
            entry = escaped ? e.text() : e.coded ? e.name + ":" + e.rest : e.name;
        }
    for (QStringList *list : plainLists(h))
        for (QString &entry : *list)
            if (!isSeparator(entry))
                entry = escaped ? escapeName(plainName(entry)) : plainName(entry);
    return h;
}

void unstoreHeader(CBundleHeader &h)
{
    const bool escaped = h.version >= ESCAPED_NAMES_VERSION;
    for (QStringList *list : codedLists(h))
        for (QString &entry : *list) {
            if (escaped) {
                entry = CBundleEntry(entry).text();
                continue;
            }
            const qsizetype colon = entry.indexOf(':');
            entry = colon < 0 ? escapeName(entry)
                              : escapeName(entry.left(colon)) + entry.mid(colon);
        }
    for (QStringList *list : plainLists(h))
        for (QString &entry : *list)
            if (!isSeparator(entry))
                entry = escapeName(escaped ? plainName(entry) : entry);
}

void writeBundleHeader(QDataStream &out, const CBundleHeader &header)
{
    const CBundleHeader h = storedHeader(header);
    out << h.version << h.id << h.date << h.description << h.message;
    out << h.remove << h.backup << h.permissions << h.linkNames << h.linkTargets << h.commands
        << h.copy;
    if (h.version > 1)
        out << h.replace;
}

namespace {

// The largest packed block: 0xFFFFFFFF as a length would mean a null array.
const qint64 MAX_PACKED = 0xFFFFFFFEll;
// What deflate may look back over, and so what a piece is primed with.
const int DICTIONARY = 32 << 10;
// Bytes of files that may be packed ahead of the block being written, so
// that the workers go on behind a slow piece while memory stays bounded. A
// piece counts as at least a page, so that many empty files are bounded too.
const qint64 AHEAD = 16 << 20;
const qint64 LEAST_PIECE = 4096;
// Every piece after its deflate data: the flush, at most an empty stored
// block, and a margin.
const qint64 PIECE_SLACK = 16;
// The zlib header of a stream deflated at level 9 with a 32 KiB window.
const char ZLIB_HEADER[2] = {'\x78', '\xDA'};
// Milliseconds between two turns of the event loop while packing.
const qint64 EVENTS_EVERY = 20;

qint64 piecesOf(qint64 size)
{
    return qMax<qint64>(1, (size + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
}

// The most a file of size bytes packs to: the unpacked length, the zlib
// header and check value, and each piece deflated (compressBound counts a
// header and check of its own, enough for the flush at the end of a piece).
qint64 packedBound(qint64 size)
{
    const qint64 pieces = piecesOf(size);
    const qint64 full = size / DEFLATE_PIECE;
    const qint64 rest = size - full * DEFLATE_PIECE;
    return 4 + 6 + full * qint64(compressBound(uLong(DEFLATE_PIECE)))
           + (rest > 0 ? qint64(compressBound(uLong(rest))) : 0) + pieces * PIECE_SLACK;
}

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

struct CPiece
{
    int file = 0;
    qint64 offset = 0;
    qint64 length = 0;
    bool last = false;
};

struct CDeflated
{
    QByteArray data;
    // Of the piece's bytes alone.
    uLong adler = 1;
    QString err;
    bool done = false;
};

qint64 weightOf(const CPiece &piece)
{
    return qMax(piece.length, LEAST_PIECE);
}

// One call of pack: the pieces of every file in order, the workers that
// deflate them, and the thread that calls pack, which writes them.
class CPackRun
{
public:
    CPackRun(const QStringList &paths, QIODevice &out);

    // A worker: deflates pieces in order, never more than AHEAD bytes
    // ahead of the piece being written.
    void work();
    QString write(qint64 &fullsize, const std::function<void(int)> &written);
    void stop();
    qsizetype pieceCount() const { return pieces.size(); }

private:
    void deflatePiece(z_stream &zs, QByteArray &in, const CPiece &piece, CDeflated &result);
    // Waits for piece index, keeping the event loop going.
    CDeflated take(qsizetype index);
    QString writePiece(const CPiece &piece, const CDeflated &deflated);
    bool put(const QByteArray &bytes);

    const QStringList &paths;
    QList<qint64> sizes;
    QList<CPiece> pieces;
    QIODevice &out;

    // Plain standard primitives, which thread checkers see through.
    std::mutex mutex;
    std::condition_variable deflated;
    std::condition_variable room;
    std::vector<CDeflated> results;
    qsizetype next = 0;
    qint64 ahead = 0;
    bool stopping = false;

    QElapsedTimer sinceEvents;

    // The block being written.
    qint64 lengthAt = 0;
    qint64 packed = 0;
    uLong adler = 1;
};

CPackRun::CPackRun(const QStringList &paths, QIODevice &out) : paths(paths), out(out)
{
    for (int i = 0; i < paths.size(); ++i) {
        const qint64 size = QFileInfo(paths[i]).size();
        sizes << size;
        const qint64 n = piecesOf(size);
        for (qint64 p = 0; p < n; ++p) {
            CPiece piece;
            piece.file = i;
            piece.offset = p * DEFLATE_PIECE;
            piece.length = qMin(DEFLATE_PIECE, size - piece.offset);
            piece.last = p == n - 1;
            pieces << piece;
        }
    }
    results.resize(size_t(pieces.size()));
    sinceEvents.start();
}

void CPackRun::work()
{
    z_stream zs{};
    // What compress2, and so the toolkit's block compression, sets up,
    // without the zlib wrapper: the pieces share one, written around them.
    const bool ready = deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    QByteArray in;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!stopping && next < pieces.size() && ahead > 0
               && ahead + weightOf(pieces[next]) > AHEAD)
            room.wait(lock);
        if (stopping || next >= pieces.size())
            break;
        const qsizetype index = next++;
        ahead += weightOf(pieces[index]);
        lock.unlock();
        CDeflated result;
        if (ready)
            deflatePiece(zs, in, pieces[index], result);
        else
            result.err = "Cannot pack source file " + paths[pieces[index].file];
        lock.lock();
        result.done = true;
        results[size_t(index)] = std::move(result);
        deflated.notify_all();
    }
    lock.unlock();
    if (ready)
        deflateEnd(&zs);
}

void CPackRun::deflatePiece(z_stream &zs, QByteArray &in, const CPiece &piece,
                            CDeflated &result)
{
    const QString &path = paths[piece.file];
    // Opening a named pipe or a device would block until some other
    // process writes to it, or never end.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.err = "Cannot open source file " + path + " for reading";
        return;
    }
    const qint64 primer = qMin<qint64>(piece.offset, DICTIONARY);
    const qint64 want = primer + piece.length;
    if (in.size() < want)
        in.resize(qsizetype(want));
    qint64 got = 0;
    if (file.seek(piece.offset - primer)) {
        qint64 n = 0;
        while (got < want && (n = file.read(in.data() + got, want - got)) > 0)
            got += n;
        if (n < 0) {
            result.err = "Cannot open source file " + path + " for reading";
            return;
        }
    }
    // The pieces were cut by the size the file had when it was listed.
    if (got < want) {
        result.err = "Source file " + path + " changed while it was packed";
        return;
    }
    if (piece.length == 0)
        return;
    auto *data = reinterpret_cast<Bytef *>(in.data());
    result.adler = adler32(1, data + primer, uInt(piece.length));
    if (deflateReset(&zs) != Z_OK
        || (primer > 0 && deflateSetDictionary(&zs, data, uInt(primer)) != Z_OK)) {
        result.err = "Cannot pack source file " + path;
        return;
    }
    result.data.resize(qsizetype(compressBound(uLong(piece.length)) + PIECE_SLACK));
    zs.next_in = data + primer;
    zs.avail_in = uInt(piece.length);
    // The last piece finishes the stream; the others end on a byte
    // boundary, so that the next piece's bytes simply follow.
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    qint64 used = 0;
    bool ok = true;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(result.data.data() + used);
        zs.avail_out = uInt(result.data.size() - used);
        const int rc = deflate(&zs, flush);
        used = result.data.size() - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // Room left over means a flush is complete; a finish is not done
        // until the end of the stream.
        ok = (rc == Z_OK || rc == Z_BUF_ERROR) && !(zs.avail_out > 0 && piece.last);
        if (!ok || zs.avail_out > 0)
            break;
        result.data.resize(result.data.size() + qsizetype(DEFLATE_PIECE));
    }
    if (!ok)
        result.err = "Cannot pack source file " + path;
    result.data.resize(qsizetype(used));
}

CDeflated CPackRun::take(qsizetype index)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // The window stays live while the workers run, however often
        // their pieces come in.
        if (sinceEvents.hasExpired(EVENTS_EVERY)) {
            lock.unlock();
            QCoreApplication::processEvents();
            sinceEvents.start();
            lock.lock();
        }
        if (results[size_t(index)].done)
            return std::move(results[size_t(index)]);
        deflated.wait_for(lock, std::chrono::milliseconds(EVENTS_EVERY - sinceEvents.elapsed()));
    }
}

QString CPackRun::write(qint64 &fullsize, const std::function<void(int)> &written)
{
    QString err;
    for (qsizetype index = 0; index < pieces.size() && err.isEmpty(); ++index) {
        const CPiece &piece = pieces[index];
        const CDeflated result = take(index);
        err = result.err.isEmpty() ? writePiece(piece, result) : result.err;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ahead -= weightOf(piece);
        }
        room.notify_all();
        if (err.isEmpty() && piece.last) {
            fullsize += sizes[piece.file];
            written(piece.file);
        }
    }
    return err;
}

void CPackRun::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    room.notify_all();
}

bool CPackRun::put(const QByteArray &bytes)
{
    return writeAll(out, bytes.constData(), bytes.size());
}

QString CPackRun::writePiece(const CPiece &piece, const CDeflated &result)
{
    const QString &path = paths[piece.file];
    const qint64 size = sizes[piece.file];
    bool ok = true;
    if (piece.offset == 0) {
        lengthAt = out.pos();
        adler = result.adler;
        packed = 4 + 2 + result.data.size();
        if (size == 0) {
            // An empty file is the length alone, without a stream.
            return put(be32(4) + be32(0)) ? QString() : out.errorString();
        }
        if (piece.last) {
            // The whole block is at hand: its length goes in front now.
            packed += 4;
            if (packed > MAX_PACKED)
                return tooLargeError(path, size);
            return put(be32(quint32(packed)) + be32(quint32(size))
                       + QByteArray(ZLIB_HEADER, 2) + result.data + be32(quint32(adler)))
                       ? QString()
                       : out.errorString();
        }
        // The length goes in front once the last piece is written.
        ok = out.seek(lengthAt + 4)
             && put(be32(quint32(size)) + QByteArray(ZLIB_HEADER, 2) + result.data);
    } else {
        adler = adler32_combine(adler, result.adler, z_off_t(piece.length));
        packed += result.data.size();
        ok = put(result.data);
        if (ok && piece.last) {
            packed += 4;
            if (packed > MAX_PACKED)
                return tooLargeError(path, size);
            const qint64 end = out.pos() + 4;
            ok = put(be32(quint32(adler))) && out.seek(lengthAt)
                 && put(be32(quint32(packed))) && out.seek(end);
        }
    }
    // The bundle, not the source file, refused the data.
    return ok ? QString() : out.errorString();
}

} // namespace

qint64 maxBlockContents()
{
    static const qint64 largest = [] {
        qint64 lo = 0;
        qint64 hi = 0xFFFFFFFFll;
        while (lo < hi) {
            const qint64 mid = lo + (hi - lo + 1) / 2;
            if (packedBound(mid) <= MAX_PACKED)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }();
    return largest;
}

QString tooLargeError(const QString &path, qint64 size)
{
    return "Source file " + path + " is too large for a bundle: " + QString::number(size)
           + " bytes, at most " + QString::number(maxBlockContents()) + " fit in a data block";
}

CBlockPacker::CBlockPacker(int threads) : threads(qMax(1, threads)) {}

QString CBlockPacker::pack(const QStringList &paths, QIODevice &out, qint64 &fullsize,
                           const std::function<void(int)> &written)
{
    CPackRun run(paths, out);
    const int workers = int(qMin<qsizetype>(threads, run.pieceCount()));
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i)
        pool.emplace_back([&run] { run.work(); });
    const QString err = run.write(fullsize, written);
    // After a failure the pieces not started are dropped, and those being
    // deflated finish before the run goes.
    run.stop();
    for (std::thread &worker : pool)
        worker.join();
    return err;
}

bool unpackDataBlock(QIODevice &in, qint64 blockBytes, QIODevice &out)
{
    char length[4];
    if (blockBytes < 4 || in.read(length, 4) != 4)
        return false;
    const qint64 expected = qFromBigEndian<quint32>(length);
    qint64 left = blockBytes - 4;
    if (expected == 0)
        return left == 0;
    // Deflate cannot expand data by more than about 1032 to 1: a larger
    // announced length is a lie.
    if (expected > left * 1040 + 1024)
        return false;

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    QByteArray inPiece(qMin(left, BLOCK_PIECE), Qt::Uninitialized);
    QByteArray outPiece(BLOCK_PIECE, Qt::Uninitialized);
    qint64 written = 0;
    int rc = Z_OK;
    bool ok = true;
    while (ok && rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            // A stream that needs more than its block holds ends early.
            const qint64 n = left > 0 ? in.read(inPiece.data(), qMin(left, BLOCK_PIECE)) : 0;
            if (n <= 0) {
                ok = false;
                break;
            }
            left -= n;
            zs.next_in = reinterpret_cast<Bytef *>(inPiece.data());
            zs.avail_in = uInt(n);
        }
        zs.next_out = reinterpret_cast<Bytef *>(outPiece.data());
        zs.avail_out = uInt(BLOCK_PIECE);
        rc = inflate(&zs, Z_NO_FLUSH);
        const qint64 n = BLOCK_PIECE - zs.avail_out;
        written += n;
        ok = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && written <= expected
             && writeAll(out, outPiece.constData(), n);
    }
    inflateEnd(&zs);
    // Bytes after the end of the stream are not part of the file; the next
    // block starts after them.
    return ok && written == expected && in.skip(left) == left;
}
