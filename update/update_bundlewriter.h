#ifndef UPDATE_BUNDLEWRITER_H
#define UPDATE_BUNDLEWRITER_H

#include <QDataStream>
#include <QString>
#include <QStringList>
#include <QThread>

class CSeriesData;
class CUpdateItem;
struct CUpdateDescription;
struct CWrittenBundle;

// Writes update bundles and restore bundles: the header, then the files of
// COPY and REPLACE packed one per data block, in that order.
class CBundleWriter
{
public:
    // Adds to series; progress goes to its display and, when verbose, to
    // standard output.
    CBundleWriter(CSeriesData &series, bool verbose);

    // Bundles written from now on are readable by their owner alone, and by
    // the group that shares their folder (the restore folder of a release
    // that a group shares, whose every member removes updates).
    void setOwnerOnly(bool on) { ownerOnly = on; }
    // Bundles written from now on are for the clients of a server: a bundle
    // that names a place outside the installation root (which clients
    // refuse) or gives a permission code that does not read is refused.
    void setForClients(bool on) { forClients = on; }
    // Sources are taken from now on as the paths they are: no variable is
    // resolved, no backslash turned into "/". A restore bundle saves the
    // files of an installation by their real paths.
    void setLiteralSources(bool on) { literalSources = on; }

    // Writes the bundle of update into dir and records it in the series and
    // its updates file. A failure leaves the series, its updates file and an
    // earlier bundle of the same id as they were.
    QString addUpdate(const QString &dir, const CUpdateDescription &update, bool force);
    // Writes the bundle to path, its COPY and REPLACE entries expanded from
    // their sources, without recording it; its MD5 sum, its size and the
    // size of the files packed go into bundle.
    QString writeMeasured(const QString &path, const CUpdateDescription &update,
                          CWrittenBundle &bundle);

    // Appends to outSrc and outDst a source and an entry per file: a
    // directory source gives one per file below it, entered below the
    // target with the target's permission code or else the file's own.
    QString makeFileList(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                         QStringList &outDst);
    // Packs the sources (a directory: every file below it) one per data block.
    QString packFiles(const QStringList &files, qint64 &fullsize, QDataStream &out);

    // The threads that deflate; the bundle does not depend on their number.
    void setThreads(int count) { threads = count; }

private:
    QString replaceBundle(const QString &dir, const QString &path,
                          const CUpdateDescription &update, CUpdateItem &existing);
    // A source's path, its variable resolved, unless sources are literal.
    QString sourcePath(QString &path, const QString &source) const;
    // makeFileList; with resolved, a file source gives its path too, as the
    // files of a directory do, and every path is packed as it stands.
    QString expand(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                   QStringList &outDst, bool resolved);
    // The files that sources stand for, in the order their blocks go: a
    // source's variable resolved, a directory replaced by the files below it.
    // Each must fit in a data block.
    QString filesToPack(const QStringList &sources, QStringList &paths);
    // Whether each of the files fits in a data block; else the error.
    QString fitInBlocks(const QStringList &paths);
    // Packs paths side by side and appends their blocks to out in order.
    QString packInOrder(const QStringList &paths, qint64 &fullsize, QIODevice &out);

    CSeriesData &series;
    bool verbose;
    bool ownerOnly = false;
    bool forClients = false;
    bool literalSources = false;
    int threads = QThread::idealThreadCount();
};

// Resolves a leading "$VARIABLE" of a source path and turns backslashes into
// "/"; an empty result on success, else the error.
QString getSrcFileName(QString &path, QString src);

// Appends path's contents as one data block and adds its size to fullsize.
QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose);

#endif
