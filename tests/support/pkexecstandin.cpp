#include "pkexecstandin.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QString installPkexecStandIn(const QString &folder)
{
    if (::geteuid() != 0)
        return "needs root to make the pkexec stand-in setuid root";
    const QString target = folder + "/pkexec";
    QFile::remove(target);
    if (!QFile::copy(PKEXEC_STANDIN, target))
        return "cannot copy the pkexec stand-in to " + target;
    const QByteArray path = QFile::encodeName(target);
    // The owner is set first, because Linux clears the set-user-id bit on a change of owner.
    if (::chown(path.constData(), 0, 0) != 0 || ::chmod(path.constData(), 04755) != 0)
        return "cannot make " + target + " setuid root";
    return QString();
}
