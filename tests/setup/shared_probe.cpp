// Prints what the shared functions answer for this program where it lies,
// and, given a path, the access class of that path for the user running it.
#include "setup_shared.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("setup=%s\n", qPrintable(getSetupDir()));
    std::printf("restore=%s\n", qPrintable(getRestoreDir()));
    std::printf("app=%s\n", qPrintable(getAppFilePath("tmp")));
    if (argc > 1)
        std::printf("access=%d\n", writeAccess(QString::fromLocal8Bit(argv[1])));
    return 0;
}
