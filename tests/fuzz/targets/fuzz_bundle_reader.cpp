// Untrusted bundle bytes through the header reader, the path check and the
// data blocks.
#include <QBuffer>
#include <QFile>

#include "update_applier.h"
#include "update_bundlereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    CBundleReader reader(&buffer);
    CBundleHeader header;
    if (!reader.readHeader(header))
        return 0;
    QString entry;
    findEscapingEntry(header, "/opt/client/", entry);
    const qint64 blocks = header.copy.size() + header.replace.size();
    qint64 missing = 0;
    qint64 unpacked = 0;
    reader.checkBlocks(blocks, missing, unpacked);
    // Unpacked into nothing, a block at a time from where it starts.
    QFile sink("/dev/null");
    sink.open(QIODevice::WriteOnly);
    quint32 packed = 0;
    for (qint64 i = 0; i < blocks && reader.nextBlock(packed); ++i) {
        const qint64 start = buffer.pos();
        reader.unpackBlock(packed, sink);
        buffer.seek(start + packed);
    }
    return 0;
}
