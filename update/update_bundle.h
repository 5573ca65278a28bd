#ifndef UPDATE_BUNDLE_H
#define UPDATE_BUNDLE_H

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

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

// An update as its author gives it: the header, with COPY and REPLACE holding
// the targets as written (a directory source not yet expanded), the local
// source of each of those targets, and how the series offers the update.
struct CUpdateDescription
{
    CBundleHeader header;
    QStringList copySrc;
    QStringList replaceSrc;
    // Put in front of relative sources when a description file is read.
    QString sourceBase;
    bool onhold = false;
    bool blocking = false;
};

// A data stream set up for the bundle format.
void setBundleStream(QDataStream &stream);

// Writes the header; REPLACE is written only when the version is above 1.
void writeBundleHeader(QDataStream &out, const CBundleHeader &header);

// Files are read, packed and unpacked in pieces of this size, so that memory
// stays flat whatever the size of a file.
const qint64 BLOCK_PIECE = 1 << 20;

// The largest file a data block holds. Both lengths of a block are 32 bits:
// the unpacked one, and the packed one, where 0xFFFFFFFF would read as a
// null array; a file is taken only when even its worst-case packing fits.
qint64 maxBlockContents();

// The error for a source file too large for one data block.
QString tooLargeError(const QString &path, qint64 size);

// One file packed into the contents of a data block (the uncompressed length
// as 4 big-endian bytes, then a zlib stream at level 9, as the toolkit's
// block compression writes it) away from the bundle, so that files can be
// packed side by side and their blocks written in order afterwards. Packed
// bytes beyond a small bound go to a temporary file.
class CPackedBlock
{
public:
    // Packs the file at path; the temporary file, when one is needed, goes
    // into spillDir. Empty on success, else the error.
    QString pack(const QString &path, const QString &spillDir);
    qint64 unpackedSize() const { return unpacked; }
    // Appends the block to out: its 32-bit length, then the packed bytes.
    bool writeTo(QIODevice &out);

private:
    // Deflates what is left of file into the block, piece by piece.
    QString compress(QFile &file, const QString &path);
    bool append(const char *data, qint64 n);

    QByteArray head;
    QScopedPointer<QTemporaryFile> spill;
    QString spillDir;
    qint64 unpacked = 0;
    qint64 packed = 0;
};

// Unpacks the data block whose packed bytes, blockBytes of them, come next
// on in, into out. False when they are not one complete zlib stream of the
// length they announce, or out refuses the data; in is then left anywhere
// within the block.
bool unpackDataBlock(QIODevice &in, qint64 blockBytes, QIODevice &out);

#endif
