#ifndef UPDATE_BUNDLEREADER_H
#define UPDATE_BUNDLEREADER_H

#include <QString>
#include <QStringList>

#include "update_bundle.h"

class QIODevice;

// Reads a bundle from untrusted bytes: every length and count is checked
// against the bytes left before anything is allocated for it.
class CBundleReader
{
public:
    explicit CBundleReader(QIODevice *device);

    // False when the header is cut short or holds impossible lengths. The
    // names in its entries are given escaped, whatever the bundle's version.
    bool readHeader(CBundleHeader &header);
    // Reads the length of the next data block, leaving the device at its
    // packed bytes; false when the bundle ends before it or the length
    // exceeds what is left.
    bool nextBlock(quint32 &bytes);
    // Unpacks the block of bytes packed bytes that comes next into out, in
    // pieces; false when it does not unpack to the length it announces or
    // out refuses the data.
    bool unpackBlock(quint32 bytes, QIODevice &out);
    bool skipBlock(quint32 bytes);
    // Whether the next count data blocks are all present, judged by their
    // lengths alone; the position is kept. Gives the index of the first
    // missing block in missing, and the sum of the lengths the blocks
    // announce for their unpacked files in unpacked.
    bool checkBlocks(qint64 count, qint64 &missing, qint64 &unpacked);
    // A list of strings as the header holds its lists.
    bool readStringList(QStringList &list);

private:
    qint64 remaining() const;
    bool readRaw(char *data, qint64 n);
    bool readUInt32(quint32 &value);
    bool readString(QString &text);

    QIODevice *dev;
};

#endif
