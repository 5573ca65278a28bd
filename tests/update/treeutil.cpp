/*
 * Builds and compares file trees for the update engine's tests, and puts bundles together byte by
 * byte. Trees are written with writeFile and read back by snapshot as sorted maps from path to
 * state, on which fileLines, dropNewEmptyDirs and diff work. The bytes of a bundle start from
 * be32, on which str, list and block stand; header and bundle join them in the order of the
 * format. Permissions are Qt's flags as hexadecimal numbers, so 0x6644 stands for mode 0644.
 */
#include "treeutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "update_data.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tt {

bool writeFile(const QString &path, const QByteArray &contents, int p)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // An old file may be read-only, and opening it for writing would then fail; the mode given
    // here lasts only until the end of the function.
    if (f.exists())
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = f.write(contents) == contents.size();
    f.close();
    // The mode is set after the closing, so that a read-only one such as 0x4444 cannot get in the
    // way of the writing. A short write gives false and leaves the mode unset.
    return ok && f.setPermissions(QFile::Permissions::fromInt(p));
}

int perms(const QString &path)
{
    return QFileInfo(path).permissions().toInt();
}

QMap<QString, QString> snapshot(const QString &root, const QStringList &skip)
{
    QMap<QString, QString> snap;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        bool skipped = false;
        // The added "/" spares names that merely begin alike: skipping "a" drops "a" and "a/b",
        // but not "ab".
        for (const QString &s : skip)
            skipped = skipped || rel == s || rel.startsWith(s + "/");
        if (skipped)
            continue;
        const QFileInfo fi(path);
        // Asked before isDir(), which follows links and would record a link to a folder as a
        // folder.
        if (fi.isSymLink())
            snap[rel] = "l " + QDir::cleanPath(fi.symLinkTarget());
        else if (fi.isDir())
            snap[rel] = "d " + QString::number(fi.permissions().toInt(), 16);
        else
            snap[rel] = "f " + QString::number(fi.permissions().toInt(), 16) + " "
                        + QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5)
                              .toHex();
    }
    return snap;
}

QStringList fileLines(const QString &root, const QStringList &skip)
{
    QStringList lines;
    const QMap<QString, QString> snap = snapshot(root, skip);
    for (auto it = snap.begin(); it != snap.end(); ++it)
        if (!it.value().startsWith("d "))
            lines << it.key() + " " + it.value();
    return lines;
}

void dropNewEmptyDirs(QMap<QString, QString> &snap, const QMap<QString, QString> &reference)
{
    bool changed = true;
    // Erasing ends the pass, since the iterator is no longer valid, and a folder may become empty
    // only once its subfolder is gone: a new "x/y" takes one pass, "x" a second, and a last one
    // finds nothing.
    while (changed) {
        changed = false;
        for (auto it = snap.begin(); it != snap.end(); ++it) {
            if (!it.value().startsWith("d ") || reference.contains(it.key()))
                continue;
            bool empty = true;
            for (const QString &k : snap.keys())
                empty = empty && !k.startsWith(it.key() + "/");
            if (empty) {
                snap.erase(it);
                changed = true;
                break;
            }
        }
    }
}

QString diff(const QMap<QString, QString> &a, const QMap<QString, QString> &b)
{
    QStringList out;
    // A path absent from b yields a null string, which differs from a recorded value, so this pass
    // finds changed and lost paths alike; the next adds those only in b.
    for (auto it = a.begin(); it != a.end(); ++it)
        if (b.value(it.key()) != it.value())
            out << it.key() + ": " + it.value() + " != " + b.value(it.key(), "<none>");
    for (auto it = b.begin(); it != b.end(); ++it)
        if (!a.contains(it.key()))
            out << it.key() + ": <none> != " + it.value();
    return out.join("\n");
}

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : bytes)
        c = char(rng.generate());
    return bytes;
}

QByteArray randomContents(QRandomGenerator &rng, int maxBytes)
{
    // bounded() excludes its limit, hence the + 1: sizes run from 0 to maxBytes.
    const int n = int(rng.bounded(maxBytes + 1));
    QByteArray data(n, Qt::Uninitialized);
    if (rng.bounded(2)) {
        static const char words[][8] = {"alpha ", "beta ", "gamma\n", "delta ", "eps\t"};
        // The position picks the word, moved on by one at random for single bytes: byte 13 is
        // letter 1 of word 2 or 3, "a" or "e". Words shorter than six letters are filled up with
        // zero bytes.
        for (int i = 0; i < n; ++i)
            data[i] = words[(i / 6 + rng.bounded(2)) % 5][i % 6];
    } else {
        for (int i = 0; i < n; ++i)
            data[i] = char(rng.bounded(256));
    }
    return data;
}

// files must be at least 1, as the links start from the first file made. The order of the draws
// from rng decides the tree, so a seed repeats a tree only while that order stays.
QStringList generateTree(const QString &root, QRandomGenerator &rng, int files, int maxBytes)
{
    QStringList dirs{"tesk-9", "tesk-9/bin", "tesk-9/lib", "tesk-9/share/doc", "tesk-9/bin/sub",
                     "tesk-9/share/data/x y", "tesk-9/.hidden"};
    for (const QString &d : dirs)
        QDir(root).mkpath(d);
    QStringList made;
    for (int i = 0; i < files; ++i) {
        const QString dir = dirs[int(rng.bounded(dirs.size()))];
        const QString rel = dir + QString("/f%1%2").arg(i).arg(rng.bounded(2) ? ".txt" : "");
        // Kinds 0 and 1 become executables, 2 and 3 plain data, and 3 is empty as well.
        const int kind = int(rng.bounded(4));
        const QByteArray contents = kind == 3 ? QByteArray() : randomContents(rng, maxBytes);
        const int p = kind == 0 ? 0x7755 : (kind == 1 ? 0x7775 : (rng.bounded(2) ? 0x6644 : 0x6664));
        writeFile(root + "/" + rel, contents, p);
        made << rel;
    }
    // Links: to a file in the same directory, to a directory, and one absolute.
    QFile::link(QFileInfo(made.first()).fileName(),
                root + "/" + QFileInfo(made.first()).path() + "/link-to-file");
    QFile::link("../share/doc", root + "/tesk-9/lib/doc-link");
    QFile::link(root + "/tesk-9/lib", root + "/tesk-9/share/abs-link");
    QFile::link("not-installed", root + "/tesk-9/lib/broken-link");
    return made;
}

QString makeBundle(CUpdateData &series, const QString &dir, const QString &id,
                   const BundleLists &s)
{
    return series.makeUpdateBundle(dir, id, false, false, s.date, s.description, s.copyDst,
                                   s.copySrc, s.replaceDst, s.replaceSrc, s.remove, s.backup,
                                   s.permissions, s.linkNames, s.linkTargets, s.commands,
                                   s.message, true, false);
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (24 - 8 * i)) & 0xFF);
    return b;
}

QByteArray str(const QString &s)
{
    // This length tells a null string from an empty one, whose length is 0.
    if (s.isNull())
        return be32(0xFFFFFFFF);
    QByteArray units;
    for (QChar c : s) {
        units.append(char(c.unicode() >> 8));
        units.append(char(c.unicode() & 0xFF));
    }
    // The length counts bytes, not characters: "id" gives 00 00 00 04 00 69 00 64.
    return be32(quint32(units.size())) + units;
}

QString forgetInstalledChecksums(const QString &restoreDir)
{
    CUpdateData restores;
    restores.xmlName = "restores.xml";
    restores.bundleExt = ".rst";
    const QString path = QDir(restoreDir).filePath(restores.xmlName);
    QString error = restores.readUpdates(path, false);
    for (CUpdateItem *item : std::as_const(restores.items)) {
        item->uchecksum.clear();
    }
    // After a failed reading nothing is written, so the file on disk stays as it was.
    return error.isEmpty() ? restores.writeUpdates(path) : error;
}

QByteArray list(const QStringList &l)
{
    QByteArray b = be32(quint32(l.size()));
    for (const QString &s : l)
        b += str(s);
    return b;
}

QByteArray block(const QByteArray &contents)
{
    // The toolkit's block compression: 4-byte length, then a zlib stream.
    const QByteArray packed = contents.isEmpty() ? QByteArray(4, '\0') : qCompress(contents, 9);
    // Empty contents still make a block: the length 4, then four zero bytes.
    return be32(quint32(packed.size())) + packed;
}

qint64 msWithPipe(const QString &path, const std::function<void()> &f)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), 0644) != 0)
        return -1;
    std::atomic<bool> done{false};
    std::thread freer([&] {
        QElapsedTimer waited;
        waited.start();
        while (!done) {
            if (waited.hasExpired(2000)) {
                // With no reader at the pipe this open fails at once and is tried again 10 ms
                // later. With one, it lets the reader's own open return, and the close then gives
                // it the end of the file.
                const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    QElapsedTimer took;
    took.start();
    f();
    const qint64 ms = took.elapsed();
    // Set before join(), which would otherwise wait for the loop for ever.
    done = true;
    freer.join();
    return ms;
}

QByteArray header(const Parts &p)
{
    // The REPLACE list is written whatever the version, so a bundle of version 1 has to be put
    // together by hand.
    return be32(p.version) + str(p.id) + str("date") + str("description") + str("message")
           + list(p.remove) + list(p.backup) + list(p.permissions) + list(p.linkNames)
           + list(p.linkTargets) + list(p.commands) + list(p.copy) + list(p.replace);
}

// The number of blocks is not held against the copy and replace lists, so a test can make a bundle
// with too few or too many.
QByteArray bundle(const Parts &p)
{
    QByteArray b = header(p);
    for (const QByteArray &contents : p.blocks)
        b += block(contents);
    return b;
}

} // namespace tt
