#ifndef LOCALSERVER_H
#define LOCALSERVER_H

// What the servers that the tests run as child processes (nginx, tinyproxy)
// share: a free port on 127.0.0.1, the wait until the child listens there,
// and its stop.

#include <QProcess>

// The path of the system's program name (also looked for in the sbin
// folders, which an ordinary user's PATH may lack); empty when missing.
QString findServerProgram(const QString &name);
// A port nothing listens on just now, any or one from 1024 to highest. The
// child binds it a moment later; a start is tried again on the rare clash.
quint16 freeLocalPort(quint16 highest = 0);
// Whether the child accepts connections on 127.0.0.1:port within 10 s; false
// as soon as it has ended.
bool waitUntilListening(const QProcess &process, quint16 port);
// Terminates the child, killing it when it does not end within 5 s.
void stopChild(QProcess &process);

#endif
