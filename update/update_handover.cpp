#include "update_handover.h"

#include "update_restoredir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool removeEntry(const QString &path)
{
    // isDir() follows a link: a link to a directory elsewhere would be
    // emptied and stay. Inside a directory, removeRecursively unlinks the
    // links it meets.
    const QFileInfo entry(path);
    if (entry.isDir() && !entry.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
    const QFileInfo after(path);
    return !after.exists() && !after.isSymLink();
}

QString removeEntries(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QFileInfo entry(path);
        if (!entry.exists() && !entry.isSymLink())
            continue;
        if (!removeEntry(path))
            return "Cannot remove " + path;
    }
    return QString();
}

} // namespace

QString clearHandOverSignals(const QString &bundleDir)
{
    return removeEntries(CRestoreDir::handOverEntries(bundleDir));
}

QString clearHandOverStart(const QString &bundleDir)
{
    return removeEntries(CRestoreDir::handOverEntries(bundleDir).mid(0, 2));
}
