#include "setup_tmpfolder.h"

#include "update_lock.h"

#include <QDir>

namespace {

// The lock of a temporary folder whose parent may not be written.
const char *const InnerLockName = "setup.lock";

} // namespace

CSetupTmpFolder::CSetupTmpFolder() = default;

CSetupTmpFolder::~CSetupTmpFolder() = default;

// The lock file lies beside the folder, so that nothing is written into the
// folder before the lock is held, and the folder can still be removed when
// it is empty. Where the folder's parent may not be written (a read-only
// cache base that holds a writable folder), it lies inside the folder: two
// runs of one account meet the same rights, so they look for it in the same
// place. The system releases the lock when its run ends in whatever way.
bool CSetupTmpFolder::hold(QString const &dir, QString &refusal)
{
    if (lock)
        return true;
    QDir().mkpath(dir);
    const QString folder = QDir::cleanPath(dir);
    auto taken = std::make_unique<CUpdateLock>(folder + ".lock");
    bool held = taken->tryLock();
    if (!held && taken->denied()) {
        taken = std::make_unique<CUpdateLock>(folder + "/" + InnerLockName);
        held = taken->tryLock();
    }
    if (held) {
        lock = std::move(taken);
        heldDir = dir;
        return true;
    }
    if (!taken->error().isEmpty()) {
        refusal = "Setup cannot take the temporary folder " + dir.toHtmlEscaped() + " for this run. "
                  + taken->error().toHtmlEscaped() + ".";
        return false;
    }
    refusal = "Another Setup uses the temporary folder " + dir.toHtmlEscaped()
              + CUpdateLock::holderText(taken->holder()) + ". Finish or cancel that Setup, then try again.";
    return false;
}
