#ifndef SMALLFS_H
#define SMALLFS_H

// A small tmpfs that a test mounts to meet a full disk for real: writes that
// the filling disk cuts short half-way, which /dev/full (refusing every
// write at once) never shows. Mounting needs root and a machine that lets
// it; without them start() fails with an error that begins with "skip:",
// for ENV_SKIP. The file system goes when the object does.
//
//     SmallFs fs;
//     if (!fs.start(dir, 256 * 1024)) {
//         if (fs.error.startsWith("skip:"))
//             ENV_SKIP(fs.error.mid(6));
//         QFAIL(qPrintable(fs.error));
//     }

#include <QString>

class SmallFs
{
public:
    SmallFs() = default;
    ~SmallFs();
    SmallFs(const SmallFs &) = delete;
    SmallFs &operator=(const SmallFs &) = delete;

    // Mounts a tmpfs of bytes (whole pages) at dir, which is made when
    // missing.
    bool start(const QString &dir, qint64 bytes);
    // Unmounts it; its files go with it.
    void stop();
    // Gives it a new size, at least what its files take.
    bool resize(qint64 bytes);
    // Bytes still free for an ordinary account's files.
    qint64 available() const;
    // Grows or shrinks a filler file at its top, ".filler", until bytes are
    // left free (to the page); false, with error, when it cannot.
    bool leaveFree(qint64 bytes);
    // Removes the filler: the room it took is free again.
    void removeFiller();

    QString path() const { return mountPoint; }
    QString error;

private:
    QString fillerPath() const { return mountPoint + "/.filler"; }

    QString mountPoint;
};

#endif
