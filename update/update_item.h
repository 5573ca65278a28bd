#ifndef UPDATE_ITEM_H
#define UPDATE_ITEM_H

#include <QString>
#include <QtGlobal>

class QTreeWidgetItem;
class QProgressBar;

// What the current run does with an update (not stored in files).
enum {
    ITEM_REMOVE_FETCH = -2,
    ITEM_REMOVE_LOCAL = -1,
    ITEM_NONE = 0,
    ITEM_INSTALL = 1,
    ITEM_INSTALL_ONHOLD = 2
};

// One update of a series, as listed in an updates file.
class CUpdateItem
{
public:
    CUpdateItem();
    virtual ~CUpdateItem();

    // Copies the stored fields and the state; the row, bar and checked flag
    // stay this item's own.
    void Copy(CUpdateItem *other);
    // Swaps the update bundle's checksum and sizes with the restore bundle's.
    void Inverse();

    QString id;
    QString date;
    QString description;
    QString message;
    bool onhold;
    bool blocking;
    int state;
    QString checksum;
    // Sizes are 64-bit: bundles, and the trees they unpack to, of 4 GiB and
    // more are common.
    qint64 size;
    qint64 fullsize;
    QString rchecksum;
    qint64 rsize;
    qint64 rfullsize;
    // For a restore bundle made on the spot: the MD5 sum of the update
    // bundle it undoes, which tells a later run which update is installed.
    // Kept apart from rchecksum, which every updater takes for the sum of a
    // server's restore bundle.
    QString uchecksum;
    QTreeWidgetItem *dnlItem;
    QProgressBar *progressBar;
    bool checked;
};

#endif
