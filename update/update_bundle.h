#ifndef UPDATE_BUNDLE_H
#define UPDATE_BUNDLE_H

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QStringList>

class QIODevice;

// Update bundles (".pck") and restore bundles (".rst") share one format: a
// data stream of version 12, big-endian, holding a header and then one
// compressed data block per COPY entry and per REPLACE entry, in that order.

const qint32 BUNDLE_VERSION = 2;

struct CBundleHeader
{
    qint32 version = BUNDLE_VERSION;
    QString id;
    QString date;
    QString description;
    QString message;
    QStringList remove;
    QStringList backup;
    QStringList permissions;
    QStringList linkNames;
    QStringList linkTargets;
    QStringList commands;
    QStringList copy;
    // Only in bundles of version 2 and above.
    QStringList replace;
};

// A data stream set up for the bundle format.
void setBundleStream(QDataStream &stream);

// Writes the header; REPLACE is written only when the version is above 1.
void writeBundleHeader(QDataStream &out, const CBundleHeader &header);

// Writes contents as one data block: the 32-bit length of what follows, the
// uncompressed length as 4 big-endian bytes, then a zlib stream at level 9.
// False when the stream refuses the data.
bool writeDataBlock(QDataStream &out, const QByteArray &contents);

// Unpacks one data block; false when it is not a complete zlib stream of the
// length it announces.
bool unpackDataBlock(const QByteArray &packed, QByteArray &contents);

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

// True, with the entry, when some path named by the header (REMOVE, BACKUP,
// PERMISSIONS, LINK names, COPY, REPLACE), made absolute against clientRoot
// and cleaned, does not lie strictly inside clientRoot. Link targets may
// point anywhere.
bool findEscapingEntry(const CBundleHeader &header, const QString &clientRoot, QString &entry);

#endif
