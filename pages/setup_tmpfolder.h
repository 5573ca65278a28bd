#ifndef SETUP_TMPFOLDER_H
#define SETUP_TMPFOLDER_H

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

private:
    std::unique_ptr<CUpdateLock> lock;
    QString heldDir;
};

#endif
