#ifndef TESTCHILD_H
#define TESTCHILD_H

// Runs one test function of the running test program again, in a copy of
// the program at copyPath (its folder is made), with the extra environment
// entries env ("NAME=value"), as the account nobody when asNobody: the way
// to test what an ordinary user meets while the tests run as root. Empty
// when the function passed there, else why not (its output included).
//
//     QString failure = runTestFunction(dir + "/copy/tst_x", "unreadable", {}, true);
//     QVERIFY2(failure.isEmpty(), qPrintable(failure));
//
// A machine without the account or without runuser gives a text that
// starts with "skip:", for ENV_SKIP (envskip.h).

#include <QString>
#include <QStringList>

class QProcess;

QString runTestFunction(const QString &copyPath, const QString &function, const QStringList &env,
                        bool asNobody);

// The same as the given account (the current one when account is empty).
QString runTestFunctionAs(const QString &copyPath, const QString &function, const QStringList &env,
                          const QString &account);

// The same as nobody, in a copy in a fresh folder that nobody may enter.
QString runTestFunctionAsNobody(const QString &function);

// Standard output of a program fed with input on its standard input, or
// "<failed> " and its error output when it does not end with status 0.
QString runProgram(const QString &program, const QStringList &args, const QByteArray &input = {});

// Starts holder as a shell that holds the file at path locked with the
// system's flock(1), as another run would, until it is killed; whether it
// holds the lock within ten seconds.
bool holdWithFlock(QProcess &holder, const QString &path);

#endif
