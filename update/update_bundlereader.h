#ifndef UPDATE_BUNDLEREADER_H
#define UPDATE_BUNDLEREADER_H

#include <QByteArray>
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

    // False when the header is cut short or holds impossible lengths.
    bool readHeader(CBundleHeader &header);
    // The next data block, still packed; false when the bundle ends before
    // it or its length exceeds what is left.
    bool readBlock(QByteArray &packed);
    // Whether the next count data blocks are all present, judged by their
    // lengths alone; the position is kept. Gives the index of the first
    // missing block in missing.
    bool checkBlocks(qint64 count, qint64 &missing);

private:
    qint64 remaining() const;
    bool readRaw(char *data, qint64 n);
    bool readUInt32(quint32 &value);
    bool readString(QString &text);
    bool readStringList(QStringList &list);
    // A block's length, false when it is null or exceeds what is left.
    bool readBlockLength(quint32 &bytes);

    QIODevice *dev;
};

#endif
