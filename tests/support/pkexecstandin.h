#ifndef PKEXECSTANDIN_H
#define PKEXECSTANDIN_H

// The pkexec stand-in (pkexec_standin.cpp), put into folder as "pkexec",
// owned by root and setuid root as the real one is, so that an ordinary
// account that runs it runs its program as root. Empty on success, else
// why not: making it setuid root needs root.

#include <QString>

QString installPkexecStandIn(const QString &folder);

#endif
