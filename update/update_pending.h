#ifndef UPDATE_PENDING_H
#define UPDATE_PENDING_H

#include <QString>

#include "update_restoredir.h"

class CSeriesData;
class CUpdateItem;

// The change being made to an installation, recorded in its restore
// directory before the tree changes and dropped once the change is complete
// and recorded in "restores.xml". The record is an item of the restore
// series for the bundle beside it that settles the change: applied, it
// leaves the update not installed, whether the change was the update's
// installation (which it undoes) or its removal (which it completes). A
// change cut short by an error, a kill or a power cut is thus known to the
// next run, which settles it; until then the update counts as not
// installed.
//
// A removal also keeps, before the record, what it is about to change
// (CRemovalUndo): a removal that cannot be completed is undone with it, and
// the update stays installed.
class CPendingChange
{
public:
    explicit CPendingChange(const QString &restoreDir);

    // Where the settling bundle goes before the change is recorded.
    QString bundlePath() const;
    // Where what a removal changes is kept, which undoes it.
    QString undoPath() const;
    // Records restore, whose bundle is in place; the record is written aside,
    // renamed into place and flushed to the disk.
    QString record(const CUpdateItem &restore);
    // Drops the record and the bundles; empty, or the error.
    QString drop();
    // The recorded change in restore; false when there is none or the record
    // cannot be read, which error then tells.
    bool recorded(CUpdateItem &restore, QString &error) const;

    // Settles the recorded change: applies its bundle to clientRoot, drops
    // the update from restores and "restores.xml" and deletes its restore
    // bundle, then the record. Nothing recorded is no error, and bundles
    // left without a record are only deleted. A removal that cannot be
    // completed is undone instead; when neither works, the record stays for
    // a later attempt.
    QString rollBack(CSeriesData &restores, const QString &clientRoot, bool toStdout);
    // Undoes the recorded removal with what was kept before it and drops the
    // record: the update stays installed. When it cannot be put back, the
    // record stays.
    QString undoRemoval(CSeriesData &restores, const QString &clientRoot, bool toStdout);

private:
    QString recordPath() const;
    QString undoWithBundle(CSeriesData &restores, const QString &clientRoot, bool toStdout,
                           const QString &id);

    CRestoreDir restoreDir;
};

#endif
