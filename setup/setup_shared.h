#ifndef SETUP_SHARED_H
#define SETUP_SHARED_H

#include <QString>

class QProcess;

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

// A file beside the program.
QString getAppFilePath(QString name);

// Makes sudo forget cached credentials.
bool sudoMinusK();

// Whether "which" finds program: probe runs it with the name as its only
// argument and is waited for at most 1000 ms (killed when it has not ended
// by then). One probe may serve several names, one after the other.
bool whichFinds(QProcess &probe, QString const &program);

#endif
