#ifndef SETUP_TMPFOLDER_H
#define SETUP_TMPFOLDER_H

#include <QFile>
#include <QString>

#include <memory>

class CUpdateLock;

// A temporary folder held by one run at a time. Two runs on one folder
// would read each other's parameter file and chunks, and the installer of
// the one would install what the other asked for. The hold lasts until this
// object goes or its run ends in whatever way.
class CSetupTmpFolder
{
public:
    CSetupTmpFolder();
    ~CSetupTmpFolder();

    // Takes dir (made when missing) for this run; true at once when this
    // object holds a folder already. False, with the message to show, when
    // another run holds it or its lock cannot be taken.
    bool hold(QString const &dir, QString &refusal);
    bool isHeld() const { return lock != nullptr; }
    // The folder held, as given to hold(); empty while none is.
    QString folder() const { return heldDir; }

    // Makes dir (with its parents when withParents) where it is missing and
    // keeps the group and others from writing it and the files of this
    // account's in it, whatever the umask or the folder above: the
    // installer found there is run as root. False when dir is no folder.
    static bool makeClosed(const QString &dir, bool withParents);
    // Removes dir, which the files of a run have left, where it holds
    // nothing but, at most, the lock that its run took inside it, and the
    // folder above lets this account remove it; the lock goes last.
    // Otherwise dir is left as it is.
    static void removeEmpty(const QString &dir);
    // Opens file, in a temporary folder, as a new file that nobody but its
    // owner may write, whatever stood at its name: a link left there is not
    // written through, and an older file's mode does not stay.
    static bool createFile(QFile &file, QIODevice::OpenMode mode = QIODevice::WriteOnly);

private:
    std::unique_ptr<CUpdateLock> lock;
    QString heldDir;
};

#endif
