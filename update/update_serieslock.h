#ifndef UPDATE_SERIESLOCK_H
#define UPDATE_SERIESLOCK_H

#include <QString>
#include <QtGlobal>

class CSeriesData;

// One change at a time to a series directory on the authoring side: making
// a bundle, removing the newest update, releasing those on hold. Two makers
// at once would each write the updates file from what they read before the
// other wrote it, and bundles would be left that no item names.
//
// The lock is the system's lock on the directory itself: nothing is left in
// the directory that the server would serve, and a maker that is killed
// leaves it free at once.
class CSeriesLock
{
public:
    explicit CSeriesLock(const QString &seriesDir);
    ~CSeriesLock();

    // Takes the lock; empty on success, else why not: another maker holds
    // it (named by its process where the system tells it), or the directory
    // cannot be opened. A directory that does not exist needs no lock: there
    // is nothing in it to change.
    QString take();
    // Removes, with the lock taken, the new files that a maker killed while
    // it held the lock left beside the updates file and the bundles of
    // series (named as qtx::GuardedSaveFile names them): a web server
    // would publish them, and each kill would add one. Every other entry,
    // hidden ones too, stays. Empty, or why one could not be removed.
    QString clearLeftovers(const CSeriesData &series);

private:
    Q_DISABLE_COPY(CSeriesLock)

    QString dir;
    int fd = -1;
};

#endif
