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
// The version of a bundle whose names are escaped (see below); written only
// when a name of an entry that may carry a code holds ":", so that every
// other bundle stays as it always was.
const qint32 ESCAPED_NAMES_VERSION = 3;

// Names in bundle entries. A COPY, REPLACE, PERMISSIONS or LINK entry is a
// name, optionally followed by ":" and a permission code; a REMOVE or BACKUP
// entry is a name alone (a BACKUP entry that is exactly ":" separates
// groups). In memory, and in update description files, a ":" or "\" inside a
// name is written "\:" or "\\", so that the first ":" not so written ends
// the name. A "\" before any other character is taken as it stands.
//
// Bundles of versions 1 and 2 hold names unescaped: a ":" in them cannot be
// told from the one before a code. They are read as they always were (a
// name ends at the first ":" of an entry that may carry a code, a REMOVE or
// BACKUP entry is a name whole) and turned into the escaped form; bundles of
// ESCAPED_NAMES_VERSION hold the escaped form itself.

// The name written for an entry.
QString escapeName(const QString &name);
// The name of a REMOVE or BACKUP entry.
QString plainName(const QString &entry);

// A COPY, REPLACE, PERMISSIONS or LINK entry taken apart.
struct CBundleEntry
{
    explicit CBundleEntry(const QString &entry);

    // The name, unescaped.
    QString name;
    // Whether a ":" follows the name, and what follows that ":".
    bool coded = false;
    QString rest;

    // The permission code as the applier reads it: the first part of rest
    // that is not empty; empty when there is none.
    QString code() const;
    // The name, then the code when there is one: how the applier uses it.
    QStringList parts() const;
    // The entry written again, its name escaped.
    QString text() const;
};

// Whether a permission code reads as one: "exe" or "dat" at its start in
// any letter case, or a hexadecimal value of at most four digits.
bool readableCode(const QString &code);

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
// A header with a ":" in a name of a COPY, REPLACE, PERMISSIONS or LINK entry
// is written as ESCAPED_NAMES_VERSION, any other in the version it gives,
// names unescaped.
void writeBundleHeader(QDataStream &out, const CBundleHeader &header);
// The header as a bundle of its version stores it, and the stored form back
// into the escaped one.
CBundleHeader storedHeader(const CBundleHeader &header);
void unstoreHeader(CBundleHeader &header);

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
