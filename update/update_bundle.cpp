#include "update_bundle.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

void setBundleStream(QDataStream &stream)
{
    stream.setVersion(QDataStream::Qt_4_8);
    stream.setByteOrder(QDataStream::BigEndian);
}

void writeBundleHeader(QDataStream &out, const CBundleHeader &header)
{
    out << header.version << header.id << header.date << header.description << header.message;
    out << header.remove << header.backup << header.permissions << header.linkNames
        << header.linkTargets << header.commands << header.copy;
    if (header.version > 1)
        out << header.replace;
}

namespace {

// Packed bytes kept in memory before the rest goes to a temporary file.
const qint64 SPILL_AT = 1 << 20;
// Room for what zlib gives back per call.
const int OUT_PIECE = 256 << 10;
// The largest packed block: 0xFFFFFFFF as a length would mean a null array.
const qint64 MAX_PACKED = 0xFFFFFFFEll;

} // namespace

qint64 maxBlockContents()
{
    static const qint64 largest = [] {
        const uLong room = uLong(MAX_PACKED - 4);
        uLong lo = 0;
        uLong hi = 0xFFFFFFFFul;
        while (lo < hi) {
            const uLong mid = lo + (hi - lo + 1) / 2;
            if (compressBound(mid) <= room)
                lo = mid;
            else
                hi = mid - 1;
        }
        return qint64(lo);
    }();
    return largest;
}

QString tooLargeError(const QString &path, qint64 size)
{
    return "Source file " + path + " is too large for a bundle: " + QString::number(size)
           + " bytes, at most " + QString::number(maxBlockContents()) + " fit in a data block";
}

QString CPackedBlock::pack(const QString &path, const QString &tempDir)
{
    const QString openError = "Cannot open source file " + path + " for reading";
    // Opening a named pipe or a device would block until some other
    // process writes to it, or never end.
    if (!QFileInfo(path).isFile())
        return openError;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return openError;
    spillDir = tempDir;
    spill.reset();
    // The unpacked length goes in front; it is filled in once known.
    head = QByteArray(4, '\0');
    packed = 4;
    unpacked = 0;
    const QString err = compress(file, path);
    if (!err.isEmpty())
        return err;
    if (unpacked == 0) {
        // An empty file is the length alone, without a stream.
        head = QByteArray(4, '\0');
        packed = 4;
        spill.reset();
    }
    if (packed > MAX_PACKED)
        return tooLargeError(path, unpacked);
    qToBigEndian<quint32>(quint32(unpacked), head.data());
    return QString();
}

QString CPackedBlock::compress(QFile &file, const QString &path)
{
    // deflateInit at level 9 with the default window, memory level and
    // strategy is what compress2 does for the toolkit's block compression;
    // fed in pieces, zlib gives the very same bytes.
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK)
        return "Cannot pack source file " + path;
    QByteArray in(BLOCK_PIECE, Qt::Uninitialized);
    QByteArray out(OUT_PIECE, Qt::Uninitialized);
    QString err;
    bool atEnd = false;
    int rc = Z_OK;
    while (err.isEmpty() && rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && !atEnd) {
            const qint64 n = file.read(in.data(), BLOCK_PIECE);
            atEnd = n == 0;
            unpacked += qMax<qint64>(n, 0);
            if (n < 0)
                err = "Cannot open source file " + path + " for reading";
            else if (unpacked > maxBlockContents())
                err = tooLargeError(path, unpacked);
            zs.next_in = reinterpret_cast<Bytef *>(in.data());
            zs.avail_in = uInt(qMax<qint64>(n, 0));
        }
        if (!err.isEmpty())
            break;
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(OUT_PIECE);
        rc = deflate(&zs, atEnd ? Z_FINISH : Z_NO_FLUSH);
        if ((rc != Z_OK && rc != Z_STREAM_END)
            || !append(out.constData(), OUT_PIECE - zs.avail_out))
            err = "Cannot pack source file " + path;
    }
    deflateEnd(&zs);
    return err;
}

bool CPackedBlock::append(const char *data, qint64 n)
{
    packed += n;
    if (!spill && head.size() + n <= SPILL_AT) {
        head.append(data, qsizetype(n));
        return true;
    }
    if (!spill) {
        spill.reset(new QTemporaryFile(spillDir + "/.packing-XXXXXX"));
        if (!spill->open())
            return false;
    }
    return spill->write(data, n) == n;
}

bool CPackedBlock::writeTo(QIODevice &out)
{
    char length[4];
    qToBigEndian<quint32>(quint32(packed), length);
    if (out.write(length, 4) != 4 || out.write(head) != head.size())
        return false;
    if (!spill)
        return true;
    if (!spill->seek(0))
        return false;
    QByteArray piece(BLOCK_PIECE, Qt::Uninitialized);
    qint64 n = 0;
    while ((n = spill->read(piece.data(), BLOCK_PIECE)) > 0)
        if (out.write(piece.constData(), n) != n)
            return false;
    return n == 0;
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
             && out.write(outPiece.constData(), n) == n;
    }
    inflateEnd(&zs);
    // Bytes after the end of the stream are not part of the file; the next
    // block starts after them.
    return ok && written == expected && in.skip(left) == left;
}
