#ifndef UPDATE_BUNDLE_H
#define UPDATE_BUNDLE_H

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QStringList>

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

// Writes contents as one data block: the 32-bit length of what follows, the
// uncompressed length as 4 big-endian bytes, then a zlib stream at level 9.
// False when the stream refuses the data.
bool writeDataBlock(QDataStream &out, const QByteArray &contents);

// Unpacks one data block; false when it is not a complete zlib stream of the
// length it announces.
bool unpackDataBlock(const QByteArray &packed, QByteArray &contents);

#endif
