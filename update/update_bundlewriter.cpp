#include "update_bundlewriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "update_bundle.h"
#include "update_data.h"
#include "update_files.h"
#include "update_series.h"

namespace {

// The MD5 sum and the size of the bundle written to path.
QString measure(const QString &path, CWrittenBundle &bundle)
{
    const QString err = "Cannot open update package file '" + path + "' for reading";
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly))
        return err;
    bundle.checksum = md5Hex(&written);
    bundle.size = written.size();
    return bundle.checksum.isEmpty() ? err : QString();
}

} // namespace

QString getSrcFileName(QString &path, QString src)
{
    path = src.replace('\\', '/');
    if (!path.startsWith('$'))
        return QString();
    const QStringList parts = path.split('/');
    const QByteArray name = parts.first().mid(1).toLocal8Bit();
    if (!qEnvironmentVariableIsSet(name.constData()))
        return "Environmental variable " + parts.first() + " not found";
    path = qEnvironmentVariable(name.constData()).replace('\\', '/');
    for (int i = 1; i < parts.size(); ++i)
        path += "/" + parts[i];
    return QString();
}

QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose)
{
    QByteArray contents;
    if (!readWholeFile(path, contents))
        return "Cannot open source file " + path + " for reading";
    fullsize += quint32(contents.size());
    if (!writeDataBlock(out, contents))
        return "Cannot pack source file " + path;
    if (verbose)
        printConsoleLine("   ... file '" + path + "' packed up");
    return QString();
}

CBundleWriter::CBundleWriter(CUpdateData &series, bool verbose) : series(series), verbose(verbose)
{
}

QString CBundleWriter::addUpdate(const QString &dir, const CUpdateDescription &update, bool force)
{
    CUpdateSeries updates(series);
    CUpdateItem *existing = nullptr;
    QString err = updates.checkNewId(update.header.id, force, existing);
    if (!err.isEmpty())
        return err;
    if (verbose)
        printConsoleLine(" --- making update package");

    const QString path = QDir(dir).filePath(update.header.id + series.bundleExt);
    CWrittenBundle bundle;
    err = write(path, update, bundle.fullsize);
    if (err.isEmpty())
        err = measure(path, bundle);
    if (!err.isEmpty())
        return err;
    return updates.addBundle(dir, update, bundle, existing, verbose);
}

QString CBundleWriter::write(const QString &path, const CUpdateDescription &update,
                             quint32 &fullsize)
{
    // Written aside and renamed into place only when complete, so that a
    // failure leaves an earlier bundle of the same id (the one its item in
    // the series describes) as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return "Cannot open file '" + path + "' for writing";
    QDataStream out(&file);
    setBundleStream(out);

    CBundleHeader header = update.header;
    header.copy.clear();
    header.replace.clear();
    QStringList copyFiles, replaceFiles;
    QString err = makeFileList(update.header.copy, update.copySrc, copyFiles, header.copy);
    if (err.isEmpty())
        err = makeFileList(update.header.replace, update.replaceSrc, replaceFiles,
                           header.replace);
    if (err.isEmpty()) {
        writeBundleHeader(out, header);
        if (verbose)
            printConsoleLine(" --- update package header written");
        err = packFiles(copyFiles, fullsize, out);
        if (err.isEmpty())
            err = packFiles(replaceFiles, fullsize, out);
    }
    if (err.isEmpty() && (out.status() != QDataStream::Ok || !file.commit()))
        err = "Cannot write file '" + path + "'";
    if (!err.isEmpty())
        file.cancelWriting();
    QCoreApplication::processEvents();
    return err;
}

QString CBundleWriter::makeFileList(const QStringList &dst, const QStringList &src,
                                    QStringList &outSrc, QStringList &outDst)
{
    for (int i = 0; i < dst.size(); ++i) {
        QString path;
        const QString err = getSrcFileName(path, src.value(i));
        if (!err.isEmpty())
            return err;
        if (!QFileInfo(path).isDir()) {
            outSrc << src.value(i);
            outDst << dst[i];
            continue;
        }
        const QStringList parts = dst[i].split(':');
        QString prefix = parts.first();
        if (!prefix.endsWith('/'))
            prefix += '/';
        if (prefix == "/")
            prefix.clear();
        const QDir base(path);
        const QStringList files = filesBelow(path, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &rel : files) {
            const QString file = base.filePath(rel);
            const QString code =
                parts.size() < 2 ? series.permissions_line(QFileInfo(file)) : ":" + parts[1];
            const QString entry = prefix + rel + code;
            outSrc << file;
            outDst << entry;
            series.printMessage("   ... added '" + entry + "'", verbose);
        }
    }
    return QString();
}

QString CBundleWriter::packFiles(const QStringList &files, quint32 &fullsize, QDataStream &out)
{
    for (const QString &entry : files) {
        QCoreApplication::processEvents();
        QString path;
        QString err = getSrcFileName(path, entry);
        if (!err.isEmpty())
            return err;
        if (QFileInfo(path).isDir()) {
            for (const QString &rel : filesBelow(path, QDir::Files)) {
                err = packFile(QDir(path).filePath(rel), out, fullsize, verbose);
                if (!err.isEmpty())
                    return err;
            }
        } else {
            err = packFile(path, out, fullsize, verbose);
            if (!err.isEmpty())
                return err;
        }
    }
    return QString();
}
