#ifndef UPDATE_SESSION_H
#define UPDATE_SESSION_H

#include <QString>
#include <QtGlobal>

#include "update_lock.h"
#include "update_restoredir.h"

class CSeriesData;

// A run's hold on an installation, from reading its restore series to the
// end of the run. Opening it for a changing run makes the restore folder
// where it is missing, takes the lock, clears the signals of an earlier
// hand-over to the separate applier, initialises and reads "restores.xml"
// and settles a change that an earlier run left in progress, in that order,
// so that nothing is read or written while another run changes the
// installation. A run that only looks reads the series and changes nothing:
// an update left in progress then counts as not installed.
class CUpdateSession
{
public:
    enum Access {
        // The silent check: no lock, nothing written.
        LookOnly,
        // Every run that may change the installation.
        Change,
        // A run that changes nothing of the installation itself (the
        // download of a hand-over): it changes as any other where it may
        // take the lock, and only looks where it may not, clearing no more
        // than the start signals that a killed hand-over left. Held by
        // another run, the lock keeps it out all the same.
        ChangeWherePermitted
    };
    enum Outcome {
        Opened,
        // The restore folder, the lock or "restores.xml" cannot be made.
        CannotInitialise,
        CorruptRestores,
        // A change left in progress cannot be settled.
        Unsettled,
        // Another run holds the lock; holder() says which, where it can.
        InProgress
    };

    explicit CUpdateSession(const QString &restoreDir);

    // Reads the restore series into restores; clientRoot, the folder that
    // holds the installation, is where a change in progress is settled.
    Outcome open(CSeriesData &restores, Access access, const QString &clientRoot, bool toStdout);

    // Why open failed; empty for InProgress.
    QString error() const { return failure; }
    qint64 holder() const { return lock.holder(); }
    // Whether the run holds the installation: it may change it.
    bool locked() const { return lock.isLocked(); }

    // Reads the restore series of restoreDir as it stands: a missing
    // "restores.xml" is an empty series, one that cannot be read an error.
    static QString readRestores(CSeriesData &restores, const QString &restoreDir);

private:
    Outcome fail(Outcome outcome, const QString &error);
    QString makeRestoreDir() const;
    QString initRestores(CSeriesData &restores) const;
    QString settle(CSeriesData &restores, const QString &clientRoot, bool toStdout) const;

    CRestoreDir dir;
    CUpdateLock lock;
    QString failure;
};

#endif
