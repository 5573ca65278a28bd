#ifndef UPDATE_PENDING_H
#define UPDATE_PENDING_H

#include <QString>

#include "update_restoredir.h"

class CSeriesData;
class CUpdateItem;

// The change being made to an installation, recorded in its restore
// directory before the tree changes and dropped once the change is complete
// and recorded in "restores.xml". The record is an item of the restore
// series for the bundle beside it that settles the change: applied, it leaves the update not installed, whether the
// change was the update's installation (which it undoes) or its removal
// (which it completes). A change cut short by an error, a kill or a power
// cut is thus known to the next run, which settles it; until then the
// update counts as not installed.
class CPendingChange
{
public:
    explicit CPendingChange(const QString &restoreDir);

    // Where the settling bundle goes before the change is recorded.
    QString bundlePath() const;
    // Records restore, whose bundle is in place; the record is written aside,
    // renamed into place and flushed to the disk.
    QString record(const CUpdateItem &restore);
    // Drops the record and the bundle; empty, or the error.
    QString drop();
    // The recorded change in restore; false when there is none or the record
    // cannot be read, which error then tells.
    bool recorded(CUpdateItem &restore, QString &error) const;

    // Settles the recorded change: applies its bundle to clientRoot, drops
    // the update from restores and "restores.xml" and deletes its restore
    // bundle, then the record. Nothing recorded is no error, and a bundle
    // left without a record is only deleted. When the bundle cannot be
    // applied, the record stays for a later attempt.
    QString rollBack(CSeriesData &restores, const QString &clientRoot, bool toStdout);

private:
    QString recordPath() const;

    CRestoreDir restoreDir;
};

#endif
