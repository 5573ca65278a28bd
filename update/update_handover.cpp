#include "update_handover.h"

#include "update_files.h"
#include "update_restoredir.h"

#include "qtx_guardedfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <unistd.h>

namespace {

// Removes the entries of names from the bundle directory, each from the
// directory's descriptor: whatever the account that owns the directory
// swaps in meanwhile, nothing outside it is reached.
QString removeEntries(const QString &bundleDir, const QStringList &names)
{
    const qtx::GuardedFolder folder(bundleDir);
    if (!folder.isOpen()) {
        // No bundle directory, or a file in its place: no entries either.
        const QFileInfo dir(bundleDir);
        if (!dir.exists() || !dir.isDir())
            return QString();
        return folder.errorString();
    }
    for (const QString &name : names) {
        QString error;
        if (!folder.remove(name, &error))
            return error;
    }
    return QString();
}

QStringList entryNames(const QString &bundleDir)
{
    QStringList names;
    for (const QString &path : CRestoreDir::handOverEntries(bundleDir))
        names << QFileInfo(path).fileName();
    return names;
}

} // namespace

QString clearHandOverSignals(const QString &bundleDir)
{
    return removeEntries(bundleDir, entryNames(bundleDir));
}

QString clearHandOverStart(const QString &bundleDir)
{
    return removeEntries(bundleDir, entryNames(bundleDir).mid(0, 2));
}

QString writeHandOverFile(const QString &bundleDir, const QString &name, const QByteArray &contents)
{
    const qtx::GuardedFolder folder(bundleDir);
    const QString path = folder.filePath(name);
    QFile file;
    QString error;
    if (!folder.open(name, file, QIODevice::WriteOnly | QIODevice::NewOnly, &error)) {
        // The reason alone, where the unit's sentence would name the file twice.
        const QString prefix = "Cannot open file '" + path + "': ";
        return "Cannot write signal file " + path + ": " + (error.startsWith(prefix) ? error.mid(prefix.size()) : error);
    }
    // A full disk may only show when the data reach it.
    QString cause;
    if (!writeAll(file, contents.constData(), contents.size()))
        cause = file.errorString();
    else if (::fsync(file.handle()) != 0)
        cause = qt_error_string(errno);
    file.close();
    if (cause.isEmpty())
        return QString();
    // Half a count would tell the applier a wrong number.
    folder.remove(name, nullptr);
    return "Cannot write signal file " + path + ": " + cause;
}
