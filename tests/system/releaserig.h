#ifndef RELEASERIG_H
#define RELEASERIG_H

// TESK releases with the built program in them, and nginx on 127.0.0.1
// serving an update series beside the update family's setup task: the place
// where the automatic mode and the checks run as an administrator's cron job
// would run them.
//
//     ReleaseRig rig;
//     QVERIFY2(rig.start(), qPrintable(rig.error));
//     ... write updates.xml and bundles into rig.serverDir() ...
//     const QString root = rig.makeRelease("client", treeToCopy);
//     ReleaseRig::Result r = rig.run(root, {"-auto"});

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

class NginxServer;

class ReleaseRig
{
public:
    ReleaseRig();
    ~ReleaseRig();

    // Starts the server on a copy of series (the demo's when empty) or, with
    // emptySeries, on the setup task alone. False, with error, when it
    // cannot; "skip:" starts the error when nginx is missing.
    bool start(const QString &series = QString(), bool emptySeries = false);
    QString error;

    // Where the served series lies, ending with "/".
    QString serverDir() const;
    QString workDir() const { return tmp.path(); }
    QUrl url() const;

    // A release named name below the rig's folder: a copy of tree (a client
    // root) when given, else an empty "tesk-9" with a restore folder; the
    // program goes into its bin folder. The client root, ending with "/";
    // empty when it cannot be made.
    QString makeRelease(const QString &name, const QString &tree = QString());

    struct Result
    {
        int status = -1000;
        QByteArray out;
    };
    // Runs the release's program with "-uri" and the server before args, as
    // account when one is given (the tests run as root).
    Result run(const QString &clientRoot, const QStringList &args, int timeoutMs = 60000,
               const QString &account = QString()) const;
    // Starts it the same way, for tests that stop it half-way.
    void start(QProcess &process, const QString &clientRoot, const QStringList &args,
               const QString &account = QString()) const;
    // A program that runs the release's program, its command line given
    // first (a measuring one, say); none when empty.
    QStringList launcher;
    // The server named to the program with "-uri"; the rig's own when empty.
    QUrl uri;
    // Lets account reach the rig's folder and gives it a home there, and
    // the release at clientRoot; false, with error, when it cannot.
    bool handOver(const QString &clientRoot, const QString &account);

    // Files and links below root, directories left out, the restore folder
    // too; link targets below root written relative to it, so that two
    // copies compare equal.
    static QMap<QString, QString> files(const QString &root);
    // The ids that the release's "restores.xml" lists, blank-separated; "" when
    // there is none, "<unreadable>" when it cannot be read.
    static QString installed(const QString &clientRoot);
    // Leaves the release at clientRoot as a run killed in the removal of the
    // installed update id leaves it: what the removal changes kept in
    // "pending.undo" and the change recorded, the removal not yet begun.
    // With damaged, that update's kept restore bundle has gone bad since, as
    // has the bundle that would complete the removal, so that the next run
    // undoes it from what was kept. Made by this process, with its umask.
    // Empty, or what failed.
    static QString leaveRemovalCutShort(const QString &clientRoot, const QString &id,
                                        bool damaged = true);

private:
    QTemporaryDir tmp;
    QScopedPointer<NginxServer> server;
};

#endif
