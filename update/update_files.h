#ifndef UPDATE_FILES_H
#define UPDATE_FILES_H

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

class QIODevice;

// File helpers shared by the units of the update engine.

// Hidden ones and special files too: the engine removes, restores and sets
// modes on whatever is there.
const QDir::Filters everyEntry =
    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

// Writes text and a line end to standard output; console lines are 8-bit text.
void printConsoleLine(const QString &text);
// text with every control character shown as "?": on a terminal, one (an
// escape sequence) would act on the terminal instead of being shown.
QString withoutControls(QString text);

// The entries of dir, hidden ones and special files too, sorted by name.
// Empty, or the error naming what cannot be read: dir itself, or an entry
// whose kind cannot be told (a folder that shows its names but not its
// entries, a path longer than the system takes). Nothing is left out
// without a word.
QString entriesOf(const QString &dir, QFileInfoList &entries);

// Appends to files every entry below dir that the filters let through (Files:
// regular files and links to them; System: special files and broken links;
// Hidden: names that begin with ".", also of folders) and that is not a
// directory, by its path relative to dir, sorted by name at each level so
// that bundles come out the same whatever order the file system lists them
// in. Symbolic links to directories are followed, also to one reached before
// by another path; only a link back to a directory that is being listed (a
// loop) is not. Empty, or the error for the first folder or entry that
// cannot be read, as entriesOf gives it.
QString filesBelow(const QString &dir, QDir::Filters filters, QStringList &files);

// Reads the whole file, as text (carriage returns dropped) when asText; false
// when it cannot be opened or read.
bool readWholeFile(const QString &path, QByteArray &contents, bool asText = false);

// Writes all of data to device, false when it refuses some. A file is
// written unbuffered for it: Qt takes a write that a filling disk cuts short
// for a success without a reason, and only the write of the rest fails and
// leaves the system's reason ("No space left on device") in the device's
// errorString; a buffered file would lose the reason in its flush.
bool writeAll(QIODevice &device, const char *data, qint64 size);

// "Cannot write file '<path>': " and the reason a refused write left in device.
QString cannotWrite(const QString &path, const QIODevice &device);

// Writes contents to a new file beside path and renames it into place, so
// that a full disk cannot leave a truncated file behind and a link or a
// second name at path is replaced, never written through; the new file
// takes the group and mode of the file it replaces, and with shareAsFolder
// the group's write where the folder is shared with its group. Empty on
// success; openError when the file cannot be made; else the write error.
QString saveWholeFile(const QString &path, const QByteArray &contents, const QString &openError,
                      bool shareAsFolder = false);

// The MD5 sum of what is left to read on device, in upper-case hex; empty
// when it cannot be read.
QString md5Hex(QIODevice *device);

// The path of rel below dir. QDir::filePath would take a rel that begins
// with ":" for one of the program's own resources and give it back alone.
QString pathBelow(const QString &dir, const QString &rel);

// Path without its trailing slashes; a lone "/" stays.
QString withoutTrailingSlash(QString path);

// The file name in the series directory seriesDir.
QString seriesFile(const QString &seriesDir, const QString &name);

// Whether the place of path lies inside root once every link on the way to
// it is followed: the deepest directory above it that exists is, for real,
// root or below root. The last part of path is not followed: a link there is
// the link itself, which may point anywhere.
bool placeInside(const QString &root, const QString &path);

// Flushes the entries of dir (names made, renamed or removed) to the disk.
bool syncDirectory(const QString &dir);

// Makes to a second name of the file from (a copy where the file system has
// no hard links), replacing what stands at to, never through a link; false
// when that fails. A copy is shared as its folder is
// (qtx::GuardedSaveFile::setShareAsFolder).
bool linkOrCopy(const QString &from, const QString &to);

// The target of the symbolic link at path as the link holds it, relative or
// absolute; empty when path is no link or cannot be read.
QString linkText(const QString &path);

// Renames from over to in one step, replacing a file or a link (never what a
// link points to) that stands at to; false when that fails.
bool renameOver(const QString &from, const QString &to);

#endif
