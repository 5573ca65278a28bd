#ifndef TREEUTIL_H
#define TREEUTIL_H

// Shared helpers of the update engine tests: files, tree snapshots, random
// trees and bundles made with the engine's writer.

#include <QByteArray>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <functional>

#include "testfiles.h"

class CUpdateData;

namespace tt {

// Makes the directories above path and gives the file perms.
bool writeFile(const QString &path, const QByteArray &contents, int perms = 0x6644);
using ::readFile;
int perms(const QString &path);

// Path below root -> "d <perms>", "f <perms> <md5>" or "l <absolute target>";
// links are not followed. Directories listed in skip are left out with all
// below them.
QMap<QString, QString> snapshot(const QString &root, const QStringList &skip = {});
// The snapshot's regular files and links, directories left out, as
// "path value" lines.
QStringList fileLines(const QString &root, const QStringList &skip = {});
// Drops empty directories that are not in reference (an update may leave
// behind directories that it created for new files).
void dropNewEmptyDirs(QMap<QString, QString> &snap, const QMap<QString, QString> &reference);
// A readable difference of two snapshots, empty when equal.
QString diff(const QMap<QString, QString> &a, const QMap<QString, QString> &b);

// Random installation below root + "/tesk-9": nested directories, text and
// random data files, executables, empty files and symbolic links (relative
// ones to files and directories, one absolute). Returns the regular files
// made, relative to root.
QStringList generateTree(const QString &root, QRandomGenerator &rng, int files, int maxBytes);
QByteArray randomContents(QRandomGenerator &rng, int maxBytes);
// Bytes that do not pack smaller than they are, the same for the same seed.
QByteArray noise(qint64 size, quint32 seed);

struct BundleLists
{
    QStringList copyDst, copySrc, replaceDst, replaceSrc, remove, backup, permissions,
        linkNames, linkTargets, commands;
    QString date = "2025-01-02";
    QString description = "test update";
    QString message;
};

// Writes id + series.bundleExt into dir with the engine's writer.
QString makeBundle(CUpdateData &series, const QString &dir, const QString &id,
                   const BundleLists &lists);

// Rewrites the "restores.xml" in restoreDir as an updater that did not
// record the update bundles' MD5 sums with restore bundles made on the spot
// wrote it; empty, or the error.
QString forgetInstalledChecksums(const QString &restoreDir);

// The bundle format built from its definition, independently of the
// engine's writer and reader.
QByteArray be32(quint32 v);
QByteArray str(const QString &s);
QByteArray list(const QStringList &l);
QByteArray block(const QByteArray &contents);

// Runs f while a named pipe is made at path, and gives how long f took, in
// milliseconds. A reader that opens the pipe and waits there for a writer is
// freed after two seconds by one that opens and closes it at once: so f ends
// either way, and its time tells whether it waited.
qint64 msWithPipe(const QString &path, const std::function<void()> &f);

// A bundle from its parts (of version 2 unless told), also one the writer
// would never make; blocks holds the contents of the files, packed by
// block().
struct Parts
{
    quint32 version = 2;
    QString id = "bad";
    QStringList remove, backup, permissions, linkNames, linkTargets, commands, copy, replace;
    QList<QByteArray> blocks;
};
QByteArray header(const Parts &p);
QByteArray bundle(const Parts &p);

} // namespace tt

#endif
