#include "update_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

void collectFiles(const QDir &root, const QString &rel, QDir::Filters filters, QStringList &out,
                  QSet<QString> &ancestors)
{
    const QString dir = rel.isEmpty() ? root.path() : root.filePath(rel);
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (ancestors.contains(canonical))
        return;
    ancestors.insert(canonical);
    const QFileInfoList entries =
        QDir(dir).entryInfoList(filters | QDir::AllDirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &fi : entries) {
        const QString path = rel.isEmpty() ? fi.fileName() : rel + "/" + fi.fileName();
        if (fi.isDir())
            collectFiles(root, path, filters, out, ancestors);
        else
            out << path;
    }
    ancestors.remove(canonical);
}

} // namespace

void printConsoleLine(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

QStringList filesBelow(const QString &dir, QDir::Filters filters)
{
    QStringList out;
    QSet<QString> ancestors;
    collectFiles(QDir(dir), QString(), filters, out, ancestors);
    return out;
}

bool readWholeFile(const QString &path, QByteArray &contents, bool asText)
{
    // Opening a named pipe or a device would block until some other
    // process writes to it, or never end.
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    if (!file.open(asText ? QIODevice::ReadOnly | QIODevice::Text : QIODevice::ReadOnly))
        return false;
    contents = file.readAll();
    return file.error() == QFileDevice::NoError;
}

bool writeAll(QIODevice &device, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 n = device.write(data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

QString cannotWrite(const QString &path, const QIODevice &device)
{
    return "Cannot write file '" + path + "': " + device.errorString();
}

QString saveWholeFile(const QString &path, const QByteArray &contents, const QString &openError)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return openError;
    if (!writeAll(file, contents.constData(), contents.size()) || !file.commit())
        return cannotWrite(path, file);
    return QString();
}

QString md5Hex(QIODevice *device)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!md5.addData(device))
        return QString();
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

QString seriesFile(const QString &seriesDir, const QString &name)
{
    return seriesDir.endsWith('/') ? seriesDir + name : seriesDir + "/" + name;
}

namespace {

// The path with every link on the way resolved, as far as it exists; the
// parts that do not exist yet follow as written.
QString realPath(const QString &path)
{
    QString existing = QDir::cleanPath(path);
    QString rest;
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString up = info.path();
        if (up == existing)
            return QString();
        rest = rest.isEmpty() ? info.fileName() : info.fileName() + "/" + rest;
        existing = up;
    }
    const QString real = QFileInfo(existing).canonicalFilePath();
    if (rest.isEmpty())
        return real;
    return real == "/" ? "/" + rest : real + "/" + rest;
}

} // namespace

bool placeInside(const QString &root, const QString &path)
{
    const QString realRoot = realPath(root);
    const QString realParent = realPath(QFileInfo(QDir::cleanPath(path)).path());
    if (realRoot.isEmpty() || realParent.isEmpty())
        return false;
    return realRoot == "/" || realParent == realRoot || realParent.startsWith(realRoot + "/");
}

bool renameOver(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool syncDirectory(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool linkOrCopy(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}
