#ifndef STDOUTCAPTURE_H
#define STDOUTCAPTURE_H

#include <QByteArray>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

// Runs f with the process's standard output sent to a temporary file and
// returns what was written there. A capture that cannot be set up fails the
// running test.
template <typename F>
QByteArray captureStdout(F f)
{
    QTemporaryFile file;
    if (!file.open()) {
        QTest::qFail("cannot open a file for standard output", __FILE__, __LINE__);
        return "<capture failed>";
    }
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(file.handle(), STDOUT_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        QTest::qFail("cannot redirect standard output", __FILE__, __LINE__);
        return "<capture failed>";
    }
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    file.seek(0);
    return file.readAll();
}

#endif
