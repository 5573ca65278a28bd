#ifndef UPDATE_BUNDLE_H
#define UPDATE_BUNDLE_H

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>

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

// Blocks are unpacked, and files read, in pieces of this size, so that
// memory stays flat whatever the size of a file.
const qint64 BLOCK_PIECE = 1 << 20;

// A file's data block is deflated in pieces of this many bytes of the file,
// side by side on several cores. Each piece after the first is deflated with
// the 32 KiB of the file before it as its dictionary, and every piece but the
// last ends on a byte boundary, so that the pieces join into one zlib stream
// that any zlib reader (the toolkit's qUncompress too) takes whole. Where a
// piece starts depends on the file alone: the same files give the same
// bundle whatever the number of threads.
const qint64 DEFLATE_PIECE = 256 << 10;

// The largest file a data block holds. Both lengths of a block are 32 bits:
// the unpacked one, and the packed one, where 0xFFFFFFFF would read as a
// null array; a file is taken only when even its worst-case packing fits.
qint64 maxBlockContents();

// The error for a source file too large for one data block.
QString tooLargeError(const QString &path, qint64 size);

// Packs files into data blocks (the uncompressed length as 4 big-endian
// bytes, then a zlib stream at level 9, as the toolkit's block compression
// writes it) on several threads, and appends the blocks to a device in the
// order of the files, each packed byte written once: the length in front of
// a block of several pieces is filled in when its last piece is written.
class CBlockPacker
{
public:
    explicit CBlockPacker(int threads);

    // Appends one data block per path to out, which must allow seeking back;
    // written(index) is called on the calling thread after the block of
    // paths[index] is complete, and the event loop runs while the workers
    // do. Adds the unpacked sizes to fullsize. Empty on success, else the
    // error of the first file in order that failed, or out's errorString
    // when out refuses the data (a bundle file names itself and the
    // system's reason there).
    QString pack(const QStringList &paths, QIODevice &out, qint64 &fullsize,
                 const std::function<void(int)> &written);

private:
    int threads;
};

// Unpacks the data block whose packed bytes, blockBytes of them, come next
// on in, into out. False when they are not one complete zlib stream of the
// length they announce, or out refuses the data (out's error then says
// why); in is then left anywhere within the block.
bool unpackDataBlock(QIODevice &in, qint64 blockBytes, QIODevice &out);

#endif
