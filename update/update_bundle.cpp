#include "update_bundle.h"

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

bool writeDataBlock(QDataStream &out, const QByteArray &contents)
{
    if (contents.isEmpty()) {
        out << quint32(4) << quint32(0);
        return out.status() == QDataStream::Ok;
    }
    uLongf packedLen = compressBound(uLong(contents.size()));
    QByteArray packed(qsizetype(packedLen) + 4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(contents.size()), packed.data());
    if (compress2(reinterpret_cast<Bytef *>(packed.data() + 4), &packedLen,
                  reinterpret_cast<const Bytef *>(contents.constData()), uLong(contents.size()), 9)
        != Z_OK)
        return false;
    const quint32 blockLen = quint32(packedLen + 4);
    out << blockLen;
    out.writeRawData(packed.constData(), int(blockLen));
    return out.status() == QDataStream::Ok;
}

bool unpackDataBlock(const QByteArray &packed, QByteArray &contents)
{
    contents.clear();
    if (packed.size() < 4)
        return false;
    const quint32 expected = qFromBigEndian<quint32>(packed.constData());
    const qint64 streamLen = packed.size() - 4;
    if (expected == 0)
        return streamLen == 0;
    // Deflate cannot expand data by more than about 1032 to 1: a larger
    // announced length is a lie, and allocating it would be the damage.
    if (qint64(expected) > streamLen * 1040 + 1024)
        return false;
    QByteArray out(qsizetype(expected), Qt::Uninitialized);
    uLongf outLen = expected;
    const int rc = uncompress(reinterpret_cast<Bytef *>(out.data()), &outLen,
                              reinterpret_cast<const Bytef *>(packed.constData() + 4), uLong(streamLen));
    if (rc != Z_OK || outLen != expected)
        return false;
    contents = out;
    return true;
}
