#ifndef SETUP_SHARED_H
#define SETUP_SHARED_H

#include <QString>

// Functions shared by the window base and the pages.

// Size in decimal units: "999 B", "1.5 MB", "250 GB".
QString getSizeString(qint64 bytes);

// Access class of path or of its nearest existing ancestor directory:
// 0 no read, write and enter permission; 1 owned by root; 2 owned by another
// user; 3 owned by the user named in USER.
int writeAccess(QString path);

// The directory above the program's own, ending in "/", when it ends in
// "tesk-9/"; the empty string otherwise.
QString getSetupDir();

// setupDir (or getSetupDir() when empty) followed by "restore/".
QString getRestoreDir(QString const &setupDir = QString());

// The folder that holds the installation at setupDir (its "tesk-9"), links
// resolved, ending in "/": where the paths of update bundles start.
QString getClientRoot(QString const &setupDir);

// A file beside the program.
QString getAppFilePath(QString name);

// Makes sudo forget cached credentials.
bool sudoMinusK();

// Whether "which" finds program; "which" is waited for at most 1000 ms
// (killed when it has not ended by then).
bool whichFinds(QString const &program);

// Whether path is folder or lies below it, both taken as written (cleaned,
// no link followed).
bool pathInside(QString const &folder, QString const &path);

#endif
