#ifndef UPDATE_BUNDLEWRITER_H
#define UPDATE_BUNDLEWRITER_H

#include <QDataStream>
#include <QString>
#include <QStringList>
#include <QThread>

class CSeriesData;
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

    // Bundles written from now on are readable by their owner alone.
    void setOwnerOnly(bool on) { ownerOnly = on; }

    // Writes the bundle of update into dir and records it in the series and
    // its updates file. An earlier bundle of the same id stays as it was when
    // this fails.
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
    // The files that sources stand for, in the order their blocks go: a
    // source's variable resolved, a directory replaced by the files below it.
    // Each must fit in a data block.
    QString filesToPack(const QStringList &sources, QStringList &paths);
    // Packs paths side by side and appends their blocks to out in order.
    QString packInOrder(const QStringList &paths, qint64 &fullsize, QIODevice &out);

    CSeriesData &series;
    bool verbose;
    bool ownerOnly = false;
    int threads = QThread::idealThreadCount();
};

// Resolves a leading "$VARIABLE" of a source path and turns backslashes into
// "/"; an empty result on success, else the error.
QString getSrcFileName(QString &path, QString src);

// Appends path's contents as one data block and adds its size to fullsize.
QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose);

#endif
