/*
 * Decodes a bundle's header and walks the length-prefixed data blocks behind it, straight from a
 * device whose position is the only state between calls. The header has to be read first, which
 * leaves the device at the first block; then each nextBlock is followed by unpackBlock or
 * skipBlock with the length it gave. Lengths and counts are held against the bytes left in the
 * device before memory is reserved or data read.
 */
#include "update_bundlereader.h"

#include <QIODevice>
#include <QtEndian>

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
    // This length marks a null string. It is odd and huge, so the check below would refuse it if
    // it came first.
    if (bytes == 0xFFFFFFFFu) {
        text = QString();
        return true;
    }
    // Text is UTF-16, two bytes a unit: 6 bytes give 3 units, and an odd length cannot be text.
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
    // Version 1 stores no REPLACE list, so entries from an earlier use of h must not survive.
    h.replace.clear();
    if (h.version > 1 && !readStringList(h.replace))
        return false;
    // Needs h.version and every list in place, and may run only once: a second pass over a version
    // 2 header would double each "\" again.
    unstoreHeader(h);
    return true;
}

bool CBundleReader::nextBlock(quint32 &bytes)
{
    return readUInt32(bytes) && bytes != 0xFFFFFFFFu && qint64(bytes) <= remaining();
}

bool CBundleReader::unpackBlock(quint32 bytes, QIODevice &out)
{
    return unpackDataBlock(*dev, bytes, out);
}

bool CBundleReader::skipBlock(quint32 bytes)
{
    return dev->skip(bytes) == qint64(bytes);
}

// Leaves in missing the index of the first incomplete block, or count when all are there: with 3
// blocks and the second cut short, it is 1. The sum in unpacked covers announced lengths only;
// nothing is inflated here.
bool CBundleReader::checkBlocks(qint64 count, qint64 &missing, qint64 &unpacked)
{
    const qint64 start = dev->pos();
    bool complete = true;
    unpacked = 0;
    for (missing = 0; missing < count; ++missing) {
        quint32 bytes = 0;
        quint32 announced = 0;
        // A block of fewer than 4 bytes announces nothing; unpacking refuses it.
        const bool whole = nextBlock(bytes)
                           && (bytes < 4 ? skipBlock(bytes)
                                         : readUInt32(announced) && skipBlock(bytes - 4));
        if (!whole) {
            complete = false;
            break;
        }
        unpacked += announced;
    }
    // Back to the first block, so the caller can still unpack from there.
    dev->seek(start);
    return complete;
}
