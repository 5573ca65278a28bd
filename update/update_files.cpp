/*
 * Lists directories, reads and replaces files and resolves paths, with POSIX calls beside Qt where
 * errno or the difference between a link and its target matters. Listing rests on namesIn, which
 * gives sorted names to entriesOf for one level and to the recursive collectFiles, behind
 * filesBelow, for a whole tree. Replacing a file goes through a new file or link beside the
 * target, renamed over it at the end. No state is kept between calls, and the lists handed in are
 * appended to, not cleared.
 */
#include "update_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qtx_guardedfile.h"

namespace {

QString readError(const QString &what, int cause)
{
    return "Cannot read " + what + ": " + qt_error_string(cause);
}

// The names in dir, sorted as the toolkit sorts them by name.
QString namesIn(const QString &dir, QStringList &names)
{
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return readError("folder '" + dir + "'", errno);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call; decoding a name may have set it.
    errno = 0;
    while (const dirent *e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != "." && name != "..")
            names << name;
        errno = 0;
    }
    const int cause = errno;
    ::closedir(d);
    if (cause != 0)
        return readError("folder '" + dir + "'", cause);
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b) < 0; });
    return QString();
}

// Device and inode together identify a directory whatever path led to it; an inode number alone
// may repeat on another file system.
struct CNode
{
    dev_t dev;
    ino_t ino;
    bool operator==(const CNode &o) const { return dev == o.dev && ino == o.ino; }
};

size_t qHash(const CNode &node, size_t seed = 0)
{
    return qHashMulti(seed, quint64(node.dev), quint64(node.ino));
}

// rel is empty for root itself. ancestors holds only the directories on the way down to this one,
// so a link r/a/up to r finds r in the set and adds nothing.
QString collectFiles(const QString &root, const QString &rel, QDir::Filters filters,
                     QStringList &out, QSet<CNode> &ancestors)
{
    const QString dir = rel.isEmpty() ? root : pathBelow(root, rel);
    struct stat st = {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return readError("folder '" + dir + "'", errno);
    const CNode node{st.st_dev, st.st_ino};
    if (ancestors.contains(node))
        return QString();
    QStringList names;
    QString err = namesIn(dir, names);
    ancestors.insert(node);
    for (qsizetype i = 0; i < names.size() && err.isEmpty(); ++i) {
        const QString &name = names[i];
        if (name.startsWith('.') && !(filters & QDir::Hidden))
            continue;
        const QString path = pathBelow(dir, name);
        const QString relPath = rel.isEmpty() ? name : rel + "/" + name;
        const QByteArray encoded = QFile::encodeName(path);
        struct stat link = {};
        if (::lstat(encoded.constData(), &link) != 0) {
            err = readError("'" + path + "'", errno);
            break;
        }
        struct stat target = link;
        if (S_ISLNK(link.st_mode) && ::stat(encoded.constData(), &target) != 0) {
            // A link that leads nowhere is a special file of its own; one
            // whose target is there but cannot be looked at is not readable.
            const int cause = errno;
            if (cause != ENOENT && cause != ENOTDIR && cause != ELOOP)
                err = readError("'" + path + "'", cause);
            else if (filters & QDir::System)
                out << relPath;
            continue;
        }
        if (S_ISDIR(target.st_mode))
            err = collectFiles(root, relPath, filters, out, ancestors);
        else if (S_ISREG(target.st_mode) ? bool(filters & QDir::Files)
                                         : bool(filters & QDir::System))
            out << relPath;
    }
    // Taken out again so that another link to this directory, outside it, is listed too; a set of
    // visited directories would drop it.
    ancestors.remove(node);
    return err;
}

} // namespace

QString entriesOf(const QString &dir, QFileInfoList &entries)
{
    QStringList names;
    const QString err = namesIn(dir, names);
    if (!err.isEmpty())
        return err;
    for (const QString &name : std::as_const(names)) {
        const QString path = pathBelow(dir, name);
        // lstat fails for an entry that cannot be looked at, which building a QFileInfo would not
        // report, yet it passes a broken link.
        struct stat st = {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return readError("'" + path + "'", errno);
        entries << QFileInfo(path);
    }
    return QString();
}

QString withoutControls(QString text)
{
    for (QChar &c : text) {
        // Tabs and line ends count as control characters too: a tab between "a" and "b" gives
        // "a?b", of the same length.
        if (c.category() == QChar::Other_Control)
            c = '?';
    }
    return text;
}

void printConsoleLine(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

QString filesBelow(const QString &dir, QDir::Filters filters, QStringList &files)
{
    QSet<CNode> ancestors;
    return collectFiles(withoutTrailingSlash(dir), QString(), filters, files, ancestors);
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
    // readAll also returns what it got before a failure, so only error() tells; on false, contents
    // may be partial.
    return file.error() == QFileDevice::NoError;
}

bool writeAll(QIODevice &device, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 n = device.write(data, size);
        // A short write is no failure: of 10 bytes with 4 taken, data moves on by 4 and 6 remain.
        // Zero counts as a refusal, or the loop might never end.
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

QString saveWholeFile(const QString &path, const QByteArray &contents, const QString &openError,
                      bool shareAsFolder)
{
    qtx::GuardedSaveFile file(path);
    file.setKeepGroupAndMode(true);
    file.setShareAsFolder(shareAsFolder);
    if (!file.open())
        return openError;
    if (!file.write(contents))
        return file.errorString();
    return file.commit();
}

QString md5Hex(QIODevice *device)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!md5.addData(device))
        return QString();
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

QString pathBelow(const QString &dir, const QString &rel)
{
    return dir.endsWith('/') ? dir + rel : dir + "/" + rel;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

QString seriesFile(const QString &seriesDir, const QString &name)
{
    return pathBelow(seriesDir, name);
}

namespace {

// The path with every link on the way resolved, as far as it exists; the
// parts that do not exist yet follow as written.
QString realPath(const QString &path)
{
    // With /srv a link to /data and /data empty, "/srv/new/x" climbs twice, rest growing from "x"
    // to "new/x", and gives "/data/new/x".
    QString existing = QDir::cleanPath(path);
    QString rest;
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString up = info.path();
        // The top is its own parent; without this test the climb would never end. placeInside
        // takes the empty result as outside.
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
    // The added slash keeps "/srv/ab" from counting as inside "/srv/a"; "/" is tested apart, since
    // "//" would begin no resolved path.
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

QString linkText(const QString &path)
{
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n =
        ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    // readlink neither ends the text with a null nor reports a cut, so a filled buffer may hold
    // part of a target and is refused; 4095 bytes still pass.
    if (n <= 0 || n >= target.size())
        return QString();
    target.truncate(n);
    return QFile::decodeName(target);
}

bool linkOrCopy(const QString &from, const QString &to)
{
    // The second name is made beside to and renamed over it, so that
    // nothing standing at to is followed.
    const QFileInfo target(to);
    const qtx::GuardedFolder folder(target.path());
    const QString aside = "." + target.fileName() + ".linking";
    // A leftover of an interrupted run would make linkat fail, since it does not replace an
    // existing name.
    folder.remove(aside, nullptr);
    if (::linkat(AT_FDCWD, QFile::encodeName(from).constData(), folder.handle(),
                 QFile::encodeName(aside).constData(), 0)
        == 0) {
        if (folder.rename(aside, target.fileName(), nullptr))
            return true;
        folder.remove(aside, nullptr);
        return false;
    }
    // Reached after any failure of linkat, not just on file systems without hard links.
    QFile source(from);
    if (!QFileInfo(from).isFile() || !source.open(QIODevice::ReadOnly))
        return false;
    qtx::GuardedSaveFile copy(to);
    copy.setShareAsFolder(true);
    if (!copy.open())
        return false;
    while (!source.atEnd()) {
        const QByteArray piece = source.read(1 << 20);
        // An empty piece before the end is a read failure; giving up before commit keeps a cut
        // copy from replacing to. Pieces of 1 MiB spare holding a large file in memory.
        if (piece.isEmpty() || !copy.write(piece))
            return false;
    }
    return copy.commit().isEmpty();
}
