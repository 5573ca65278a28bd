#ifndef QTX_GUARDEDFILE_H
#define QTX_GUARDEDFILE_H

#include <QFile>
#include <QString>

#include <sys/types.h>

struct stat;

namespace qtx {

// Files in a folder that another account may change: the restore folder of
// a release that a group shares, a bundle folder that a download-only user
// owns, the folder of a cron job's result file. Such an account can put a
// link, a folder, a named pipe or a second name of some other file at any
// name there, and swap names between a check and the use. So a name is
// looked up once: every entry is reached from the folder's descriptor,
// never through a link, and judged by what was opened; what is written is
// made anew under a private name and renamed into place, so that nothing
// standing at the name is ever written through. Only the folder's own path
// is taken as it is.
class GuardedFolder
{
public:
    enum Kind { Missing, PlainFile, Link, Folder, Pipe, Device, Socket, Unknown };

    explicit GuardedFolder(const QString &path);
    ~GuardedFolder();

    bool isOpen() const { return fd >= 0; }
    // Why the folder could not be opened.
    QString errorString() const { return failure; }
    QString path() const { return folder; }
    QString filePath(const QString &name) const;
    int handle() const { return fd; }

    // What stands at name, not followed.
    Kind kind(const QString &name) const;
    // The kind of an entry whose stat mode is mode.
    static Kind kindOf(mode_t mode);

    // Whether the folder lets its group write, and not everyone: a folder
    // that a group shares, whose members each replace and remove what the
    // others made in it.
    bool sharedWithGroup() const;
    // Gives the plain file or folder of this account's at name the group's
    // read and write (a folder also its search) where the folder is shared
    // with its group, so that the next member can use it whatever umask
    // made it. Nothing else at name is touched or opened.
    void shareEntry(const QString &name) const;

    // Opens the plain file at name; never through a link and never blocking
    // on a pipe or a device, which are refused. Opened for writing (also to
    // append), the file must have no other name: a second name could be a
    // file anywhere on the disk. With QIODevice::NewOnly the file is made
    // and nothing may stand at name; with WriteOnly or Append alone it is
    // made with mode (less the umask) when missing. Writes are unbuffered so
    // that a refused one says why. False, with error naming the entry,
    // otherwise.
    bool open(const QString &name, QFile &file, QIODevice::OpenMode mode, QString *error,
              int createMode = 0666) const;
    // The same as a descriptor (open(2) flags: O_RDONLY, O_WRONLY, O_RDWR,
    // O_APPEND, O_CREAT, O_EXCL, O_TRUNC); -1 on failure, with errno saying
    // why: the system's reason, or for an entry refused for its kind ELOOP
    // (a link), EISDIR (a folder), ENXIO (a pipe, a device, a socket) or
    // EMLINK (a second name).
    int openDescriptor(const QString &name, int flags, QString *error, int createMode = 0666) const;
    // Opens the plain file at name to read what it holds now, whatever
    // happens to the entry or the file afterwards. Where another account
    // may change the file that was opened (it is not this account's own,
    // others may write it, or it has a second name), file reads a private
    // copy of it instead: a file without a name in this folder, this
    // account's alone, that nobody else can reach. False, with error naming
    // the entry, otherwise.
    bool openSteady(const QString &name, QFile &file, QString *error) const;

    // Opens the pipe or device at name for writing, never waiting for a
    // reader: nothing is made, emptied or replaced, and anything else is
    // refused. Through a link at name only with follow (the caller has
    // judged the link), else never. -1, with error naming the entry, on
    // failure.
    int openStream(const QString &name, bool follow, QString *error) const;
    // Whether the system's rule for links in shared folders (protected
    // links) lets the link at name be followed: it is this account's or the
    // folder owner's, or the folder is not both sticky and writable by every
    // account.
    bool mayFollow(const QString &name) const;

    // Removes the entry at name as an entry: a link as a link, a folder with
    // everything it holds, each entry reached from the descriptor of the
    // folder above it, so that an entry swapped for a link meanwhile is
    // removed as the link. True when nothing stands at name afterwards (also
    // when nothing stood there).
    bool remove(const QString &name, QString *error) const;
    // Renames from over to inside the folder, replacing a file or a link
    // that stands at to (never what a link points to).
    bool rename(const QString &from, const QString &to, QString *error) const;
    // Flushes the folder's entries to the disk.
    bool sync() const;

    // A sentence that says what an entry of this kind at path is, where a
    // plain file of its own belongs.
    static QString wrongKind(const QString &path, Kind kind);

private:
    Q_DISABLE_COPY(GuardedFolder)

    friend class GuardedSaveFile;

    // openDescriptor, telling what was opened in file.
    int openEntry(const QString &name, int flags, QString *error, int createMode, struct stat &file) const;

    QString folder;
    int fd = -1;
    QString failure;
    int failureCause = 0;
};

// A file that replaces whatever stands at its name in one step: written to
// a new file of its own in the same folder, flushed to the disk and renamed
// over the name by commit(). Until then the name keeps what it had; a run
// that dies leaves at most a private file beside it ("." and the name,
// ".unsaved-" and six random letters). A link, a pipe or a second name at the name
// is replaced, never written through; a folder there fails the open, or the
// commit when it comes later.
class GuardedSaveFile
{
public:
    explicit GuardedSaveFile(const QString &path);
    ~GuardedSaveFile();

    // Gives the new file the owner, group and mode of the plain file that
    // stands at the name when it is committed, as far as this account may.
    // Off by default: a file whose owner is someone else could be changed
    // by that owner after it was checked.
    void setKeepAttributes(bool keep) { keepAttributes = keep; }
    // Lets the new file take the place of the plain file of its own that
    // stands at the name as that file would be rewritten: it gets the old
    // file's group and permission bits, as far as this account may (a file
    // that a group shares stays shared), and open() refuses where this
    // account may not write the old file (a file made read-only stays). The
    // new file is this account's own.
    void setKeepGroupAndMode(bool keep) { keepGroupAndMode = keep; }
    // The mode of the new file, less the umask; 0666 by default.
    void setCreateMode(int mode) { createMode = mode; }
    // Gives the new file the group's read and write where the folder is
    // shared with its group (GuardedFolder::sharedWithGroup), whatever the
    // umask or the old file's mode; an old file that its owner may write is
    // then no reason to refuse, since every member may replace it.
    void setShareAsFolder(bool share) { sharesAsFolder = share; }

    // Makes the new file. False, with errorString, when it cannot be made.
    bool open();
    // Where to write; unbuffered, see GuardedFolder::open.
    QFile &device() { return file; }
    // Writes all of data; false, with errorString naming the file, when it
    // cannot.
    bool write(const QByteArray &data);
    // Flushes the new file and renames it into place. Empty on success,
    // else the error ("Cannot write file '<path>': <reason>"); the new file
    // is removed then and the name keeps what it had.
    QString commit();
    // Removes the new file; the name keeps what it had.
    void cancel();

    QString fileName() const { return target; }
    QString errorString() const { return failure; }

    // The name whose new file the folder entry entry would be, were it one
    // ("." and the name, ".unsaved-" and six random letters; a long name is
    // cut short); empty when entry has not that form.
    static QString nameOfPrivate(const QString &entry);
    // The same for the form that older builds gave the new file ("." and the
    // name, a dot and six random letters). People and other tools give
    // names of that form too: only for a folder that the program alone
    // writes into.
    static QString nameOfFormerPrivate(const QString &entry);
    // The system's reason for the failure, without the file's name.
    QString reason() const { return cause; }

private:
    Q_DISABLE_COPY(GuardedSaveFile)

    // Fails for why: the reason alone in reason(), naming the file in
    // errorString().
    void fail(const QString &why);
    // Whether the old file at the name is one that this run replaces as a
    // member of the group that shares the folder: its owner may write it,
    // so no one made it read-only.
    bool replacesAsMember() const;

    QString target;
    QString name;
    GuardedFolder folder;
    QString aside;
    QFile file;
    QString failure;
    QString cause;
    int createMode = 0666;
    bool keepAttributes = false;
    bool keepGroupAndMode = false;
    bool sharesAsFolder = false;
};

// Writes contents to path through a GuardedSaveFile. Empty on success,
// openError when the file cannot be made, else the write error.
QString saveGuarded(const QString &path, const QByteArray &contents, const QString &openError,
                    bool keepAttributes = false);

// Where the folder open as dirFd is shared with its group, gives the file or
// folder open as fd, when it is this account's, that group and the group's
// read and write (a folder also its search).
void shareAsFolder(int dirFd, int fd);

// The name of the account uid, or its number where it has none.
QString accountName(uid_t uid);

// Writes all size bytes at data to the descriptor fd, however the system
// splits the write; false, with errno, when it cannot.
bool writeAllTo(int fd, const char *data, qint64 size);
// Copies what the descriptor from holds from where it stands to its end
// onto the descriptor to; false, with errno, when it cannot.
bool copyAllTo(int from, int to);

} // namespace qtx

#endif
