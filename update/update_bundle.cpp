#include "update_bundle.h"

#include <QDir>
#include <QIODevice>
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

CBundleReader::CBundleReader(QIODevice *device) : dev(device) {}

qint64 CBundleReader::remaining() const
{
    return qMax<qint64>(0, dev->size() - dev->pos());
}

bool CBundleReader::readRaw(char *data, qint64 n)
{
    return n <= remaining() && dev->read(data, n) == n;
}

bool CBundleReader::readUInt32(quint32 &value)
{
    char buf[4];
    if (!readRaw(buf, 4))
        return false;
    value = qFromBigEndian<quint32>(buf);
    return true;
}

bool CBundleReader::readString(QString &text)
{
    quint32 bytes = 0;
    if (!readUInt32(bytes))
        return false;
    if (bytes == 0xFFFFFFFFu) {
        text = QString();
        return true;
    }
    if ((bytes & 1) || qint64(bytes) > remaining())
        return false;
    QByteArray raw(qsizetype(bytes), Qt::Uninitialized);
    if (!readRaw(raw.data(), bytes))
        return false;
    text.resize(qsizetype(bytes / 2));
    qFromBigEndian<char16_t>(raw.constData(), bytes / 2, text.data());
    return true;
}

bool CBundleReader::readStringList(QStringList &list)
{
    list.clear();
    quint32 count = 0;
    if (!readUInt32(count))
        return false;
    // Every string takes at least its 4-byte length.
    if (qint64(count) * 4 > remaining())
        return false;
    // A large file could back a count of millions; room grows with what is
    // actually read.
    list.reserve(qsizetype(qMin<quint32>(count, 4096)));
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!readString(text))
            return false;
        list.append(text);
    }
    return true;
}

bool CBundleReader::readHeader(CBundleHeader &h)
{
    quint32 version = 0;
    if (!readUInt32(version))
        return false;
    h.version = qint32(version);
    if (!(readString(h.id) && readString(h.date) && readString(h.description)
          && readString(h.message) && readStringList(h.remove) && readStringList(h.backup)
          && readStringList(h.permissions) && readStringList(h.linkNames)
          && readStringList(h.linkTargets) && readStringList(h.commands)
          && readStringList(h.copy)))
        return false;
    h.replace.clear();
    if (h.version > 1)
        return readStringList(h.replace);
    return true;
}

bool CBundleReader::readBlockLength(quint32 &bytes)
{
    return readUInt32(bytes) && bytes != 0xFFFFFFFFu && qint64(bytes) <= remaining();
}

bool CBundleReader::readBlock(QByteArray &packed)
{
    packed.clear();
    quint32 bytes = 0;
    if (!readBlockLength(bytes))
        return false;
    packed.resize(qsizetype(bytes));
    return readRaw(packed.data(), bytes);
}

bool CBundleReader::checkBlocks(qint64 count, qint64 &missing)
{
    const qint64 start = dev->pos();
    bool complete = true;
    for (missing = 0; missing < count; ++missing) {
        quint32 bytes = 0;
        if (!readBlockLength(bytes) || !dev->seek(dev->pos() + bytes)) {
            complete = false;
            break;
        }
    }
    dev->seek(start);
    return complete;
}

namespace {

bool insideRoot(const QString &root, const QString &path)
{
    const QString full = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : root + "/" + path);
    return full.startsWith(root + "/") && full.size() > root.size() + 1;
}

} // namespace

bool findEscapingEntry(const CBundleHeader &h, const QString &clientRoot, QString &entry)
{
    QString root = QDir::cleanPath(QDir(clientRoot).absolutePath());
    if (root == "/")
        root.clear();
    // An entry names a path by its text before the first ":" (how restore
    // bundles save it), by its first non-empty part (how COPY, REPLACE and
    // PERMISSIONS apply it) or by its whole text (how REMOVE and the BACKUP
    // conditions use it): all must lie inside.
    auto escapes = [&](const QString &e) {
        const QStringList parts = e.split(':', Qt::SkipEmptyParts);
        return !insideRoot(root, e.section(':', 0, 0))
               || !insideRoot(root, parts.isEmpty() ? QString() : parts.first())
               || !insideRoot(root, e);
    };
    auto scan = [&](const QStringList &list, bool skipBlank, bool skipSeparators) {
        for (const QString &e : list) {
            if ((skipBlank && e.isEmpty()) || (skipSeparators && e == ":"))
                continue;
            if (escapes(e)) {
                entry = e;
                return true;
            }
        }
        return false;
    };
    return scan(h.remove, true, false) || scan(h.backup, true, true)
           || scan(h.permissions, false, false) || scan(h.linkNames, false, false)
           || scan(h.copy, false, false) || scan(h.replace, false, false);
}
