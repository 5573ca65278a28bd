#include "qtx_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qtx {

bool removeDir(QString const &path)
{
    // QDir("") is the working directory: never empty that by accident.
    if (path.isEmpty())
        return false;
    QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // isDir() follows links: test for a link first so that a link to a
        // directory elsewhere is unlinked instead of emptied.
        if (entry.isDir() && !entry.isSymLink())
            removeDir(entry.absoluteFilePath());
        else
            QFile::remove(entry.absoluteFilePath());
    }
    return QDir().rmdir(path);
}

bool copyFile(QString const &source, QString const &target)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isDir())
        return QFile::copy(source, QDir(target).filePath(QFileInfo(source).fileName()));

    if (targetInfo.exists()) {
        // The target is removed before the copy: make sure the copy can
        // happen, and that the target is not the source itself, so that a
        // failed call never costs the only copy of a file.
        const QFileInfo sourceInfo(source);
        if (!sourceInfo.isFile() || !sourceInfo.isReadable())
            return false;
        if (!targetInfo.isSymLink() && sourceInfo.canonicalFilePath() == targetInfo.canonicalFilePath())
            return false;
        QFile::remove(target);
    }
    return QFile::copy(source, target);
}

} // namespace qtx
