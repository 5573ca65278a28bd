#ifndef UPDATE_LOCK_H
#define UPDATE_LOCK_H

#include <QString>
#include <QtGlobal>

// One changing run per installation at a time. A run that changes an
// installation (the automatic mode, the update wizard, a hand-over to the
// separate applier) holds this lock from before it reads the restore series
// until it ends; a second run finds it held and changes nothing.
//
// The lock is the system's lock on an open lock file, which the system
// releases when its holder ends in whatever way: a lock left by a killed run
// is free at once and taken over by the next. The file names the process
// that holds the lock, for the message of the run that finds it held.
class CUpdateLock
{
public:
    explicit CUpdateLock(const QString &path);
    ~CUpdateLock();

    // Takes the lock. False when another process holds it (holder() says
    // which) or when it cannot be taken (error() says why).
    bool tryLock();
    void unlock();
    bool isLocked() const { return fd >= 0; }

    // The process that held the lock when tryLock found it held; 0 when the
    // file does not tell.
    qint64 holder() const { return holderPid; }
    // Why the lock could not be taken other than being held; empty then.
    QString error() const { return failure; }

private:
    Q_DISABLE_COPY(CUpdateLock)

    QString path;
    int fd = -1;
    qint64 holderPid = 0;
    QString failure;
};

#endif
