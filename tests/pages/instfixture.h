#ifndef INSTFIXTURE_H
#define INSTFIXTURE_H

// A framed installation page on a destination and temporary directory of
// its own, with components made to measure, for the installation page's
// tests.

#include "qtx_messagehandler.h"
#include "setup_compdata.h"
#include "setup_instpage.h"
#include "testfiles.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTest>
#include <QWidget>

#include <pwd.h>
#include <unistd.h>

struct InstFixture
{
    int mode = MODE_SETUP;
    QWidget window;
    QLabel status;
    CSetupInstPage page;
    QList<CCompData *> comps;
    QTemporaryDir root{QDir::tempPath() + "/tesk_inst-XXXXXX"};
    QString dest;
    QString tmp;

    InstFixture() : page(&mode, nullptr)
    {
        page.makePageFrame(&window);
        page.setupPage();
        QDomDocument doc;
        doc.setContent(QByteArray("<page template=\"install\"><title>Installation</title></page>"));
        page.readSetupTask(doc.documentElement());
        QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadOther | QFile::ExeOther);
        dest = root.path() + "/dest";
        tmp = root.path() + "/tmp";
        QDir().mkpath(dest);
        page.setTmpDirectory(tmp);
        page.setDestDirectory(dest);
        page.statusLabel = &status;
    }
    ~InstFixture()
    {
        if (page.process->state() != QProcess::NotRunning) {
            page.process->kill();
            page.process->waitForFinished(3000);
        }
        qDeleteAll(comps);
    }

    CCompData *add(const QString &name, const QString &subdir, int select, bool present,
                   const QStringList &chunks = {}, const QString &ref = QString())
    {
        auto *c = new CCompData;
        c->name = name;
        c->ref = ref.isEmpty() ? name.toLower() : ref;
        c->subdir = subdir;
        c->select = select;
        c->present = present;
        if (!chunks.isEmpty()) {
            auto *package = new CPackage;
            package->namePattern = c->ref + "_";
            for (const QString &chunkName : chunks) {
                auto *chunk = new CDataChunk;
                chunk->name = chunkName;
                package->chunks << chunk;
            }
            c->packageList << package;
            c->mainPackage = package;
        }
        comps << c;
        page.setComponents(comps);
        return c;
    }

    // The installer script, handed over as the window hands setup data.
    void setScript(const QByteArray &script, const QString &name = "inst.sh")
    {
        QMap<QString, QByteArray> data{{"unpack_script", script}};
        QMap<QString, QString> names{{"unpack_script", name}};
        page.setSetupData(data, names);
    }

    QString log() const { return page.logView->toPlainText(); }
    QByteArray parameters() const { return readFile(page.tmpDir + "sm_parameters.sh"); }
};

// Who owns a directory decides whether the installation needs
// administrative rights: one owned by an ordinary account (nobody, while the
// tests run as root) does not, one owned by root (made read-only when the
// tests do not run as root) does.
inline bool giveToUser(const QString &path)
{
    if (::geteuid() != 0)
        return true;
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

inline bool giveToRoot(const QString &path)
{
    if (::geteuid() == 0)
        return ::chown(QFile::encodeName(path).constData(), 0, 0) == 0;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
}

// PATH narrowed to a folder of links to the named programs and the few
// tools the test installers use (and of the scripts given by name and text), put back when the guard ends: what the
// page finds of which, sudo and pkexec is then the test's choice.
class PathGuard
{
public:
    PathGuard(const QStringList &programs, const QMap<QString, QByteArray> &scripts = {})
        : saved(qgetenv("PATH"))
    {
        const QString bin = dir.path();
        // What the test installers use.
        for (const QString &program : programs + QStringList{"sleep", "id", "mkdir", "touch"}) {
            const QString target = QStandardPaths::findExecutable(program);
            if (!target.isEmpty())
                QFile::link(target, bin + "/" + program);
        }
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            writeFile(bin + "/" + it.key(), it.value());
            QFile::setPermissions(bin + "/" + it.key(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            | QFile::ReadOther | QFile::ExeOther);
        }
        QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                       | QFile::ExeOther);
        qputenv("PATH", bin.toLocal8Bit());
    }
    ~PathGuard() { qputenv("PATH", saved); }
    bool has(const QString &program) const { return QFile::exists(dir.filePath(program)); }
    QString folder() const { return dir.path(); }

private:
    QTemporaryDir dir;
    QByteArray saved;
};

inline void resetMessageHandler()
{
    qtx::MessageHandler::instance().setObserver(nullptr);
    qtx::MessageHandler::instance().clearAutomaticAnswers();
    qtx::MessageHandler::instance().setDefaultAction(qtx::MessageHandler::AskUser);
}

#endif
