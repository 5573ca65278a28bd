#ifndef ENVSKIP_H
#define ENVSKIP_H

// Skips the running test function because the machine lacks something the
// test needs (a program such as nginx or sudo, an account, root, a device),
// giving the reason. Under the CI switch, the environment variable TESK_CI
// set to anything but "" or "0" (.ci/run sets it), the function fails with
// that reason instead: CI must never pass without running a test. A
// developer's own run may still skip.
//
//     if (!server.available())
//         ENV_SKIP("nginx is not installed");
//
// Every skip that depends on the machine goes through here.

#include <QByteArray>
#include <QString>
#include <QTest>

inline bool envSkipsFail()
{
    const QByteArray ci = qgetenv("TESK_CI");
    return !ci.isEmpty() && ci != "0";
}

#define ENV_SKIP(reason)                                                                                    \
    do {                                                                                                    \
        const QByteArray envSkipReason_ = QString(reason).toLocal8Bit();                                    \
        if (envSkipsFail())                                                                                 \
            QFAIL(("not run, which CI does not allow (TESK_CI): " + envSkipReason_).constData());           \
        QSKIP(envSkipReason_.constData());                                                                  \
    } while (false)

#endif
