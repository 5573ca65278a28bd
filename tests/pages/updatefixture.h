#ifndef UPDATEFIXTURE_H
#define UPDATEFIXTURE_H

// The update list page and the update page running on a generated
// installation (updateinstallation.h) as the window drives them.

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "setup_ulistpage.h"
#include "setup_updatepage.h"
#include "updateinstallation.h"

// The update list page and the update page of one run, as the window wires
// them, with or without page frames.
class UpdateRun
{
public:
    UpdateRun(UpdateInstallation &inst, bool frame, int runMode = MODE_SETUP);

    // setupUpdates with the server's file; false on an error code.
    bool list(const QString &serverXml);
    // Unchecks the row of id (and by the list's rules every newer one).
    void uncheck(const QString &id);
    // The list's dataMissing; every entry to fetch is copied into the bundle
    // directory. False when a file could not be copied.
    bool fetchMissing(const QStringList &skip = {});
    // Hands the series to the update page and runs it to its end.
    bool apply();
    QString shown() const;

    UpdateInstallation &inst;
    int mode;
    bool framed;
    QWidget stack;
    QLabel status;
    CSetupUListPage ulist;
    CSetupUpdatePage page;
    int finished = 0;
};

#endif
