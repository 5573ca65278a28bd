#ifndef UPDATE_LOCK_H
#define UPDATE_LOCK_H

#include <QString>
#include <QtGlobal>

namespace qtx {
class GuardedFolder;
}

// One changing run per installation at a time. A run that changes an
// installation (the automatic mode, the update wizard, a hand-over to the
// separate applier) holds this lock from before it reads the restore series
// until it ends; a second run finds it held and changes nothing.
//
// The lock is the system's lock on an open lock file, which the system
// releases when its holder ends in whatever way: a lock left by a killed run
// is free at once and taken over by the next.
//
// Only those who may change the installation can take it: the file is made
// readable and writable by its owner and by its group where the restore
// folder lets its group write (a release that a group shares, whatever the
// umask of the run) or else where the umask does, and by nobody else, so
// that an account that may only read the installation cannot open it, let
// alone hold it and keep the administrators out; every run that opens it
// gives it that mode again. It is opened for writing or not at all, and only
// as a plain file with no other name, never through a link.
class CUpdateLock
{
public:
    // An ownerOnly lock is made readable and writable by its owner alone,
    // whatever the folder or the umask: a lock that no other account's run
    // needs to take.
    explicit CUpdateLock(const QString &path, bool ownerOnly = false);
    ~CUpdateLock();

    // Takes the lock. False when another process holds it (holder() says
    // which), also where this account may not open the file, or when it
    // cannot be taken (error() says why).
    bool tryLock();
    void unlock();
    bool isLocked() const { return fd >= 0; }

    // The process that held the lock when tryLock found it held, as the
    // system tells it; 0 when this account cannot be shown which one.
    qint64 holder() const { return holderPid; }
    // Why the lock could not be taken other than being held; empty then.
    QString error() const { return failure; }
    // Whether it could not be taken for want of rights to the lock file or
    // its folder: the account may not change the installation.
    bool denied() const { return refused; }

    // The process that holds the lock on the file at path, as above; 0 when
    // none does or it cannot be told.
    static qint64 holderOf(const QString &path);
    // Whether a process other than this one holds the lock on the plain file
    // at path, whoever may open it.
    static bool heldByAnother(const QString &path);
    // The mode a lock file is made with under the given umask, in a restore
    // folder that a group shares or not.
    static int fileMode(int umask, bool sharedFolder);
    // What a run that finds the lock held by holder (0: not known) says.
    static QString inProgressText(qint64 holder);
    // " (process N)" for a known holder, else nothing.
    static QString holderText(qint64 holder);

private:
    Q_DISABLE_COPY(CUpdateLock)

    enum Taken { Locked, Failed, Renamed };
    // One attempt: Renamed where the name no longer led to the file locked.
    Taken takeOnce(const qtx::GuardedFolder &folder);

    QString path;
    bool ownerOnly;
    int fd = -1;
    qint64 holderPid = 0;
    QString failure;
    bool refused = false;
};

#endif
