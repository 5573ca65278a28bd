// Leaves a release as a run of the account that starts it, killed in the
// removal of an installed update, leaves it (ReleaseRig::leaveRemovalCutShort):
// so that a test sees what one administrator's run leaves for another's.
//
//   removalleaver CLIENTROOT ID
//
// Ends with status 0, or prints what failed and ends with 1.

#include "releaserig.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: removalleaver CLIENTROOT ID\n");
        return 2;
    }
    const QString error = ReleaseRig::leaveRemovalCutShort(args.at(1), args.at(2));
    if (error.isEmpty())
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
}
