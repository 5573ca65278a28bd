// The user's shell start-up files: after a successful installation each one
// that exists gets a line that reads the suite's environment script, and
// lines that read another release's script become comments.

#include "setup_instpage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const RcHeader = "# Added by TESK package manager:\n";

// Lines that read the environment script of another release. A "tesk-9"
// folder has a one-digit version and is never matched.
const QRegularExpression &otherReleaseLine()
{
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(
            "\\s*(:?\\.|source)\\s+\\S+/tesk-[0-9][\\.0-9]*[0-9]/bin/tesk.setup-c?sh.*"),
        QRegularExpression::DotMatchesEverythingOption);
    return expression;
}

// Everything written to file; false after the first failed write.
class CheckedWriter
{
public:
    explicit CheckedWriter(QFile &file) : file(file) {}
    void write(const QByteArray &bytes)
    {
        if (ok && file.write(bytes) != bytes.size())
            ok = false;
    }
    bool ok = true;

private:
    QFile &file;
};

// The new version of a start-up file gets the file's permission bits, and
// when run as root its owner, before it holds anything: a file kept private
// stays private, also while it is written. Only a regular file is changed
// (a device in the new version's place is left as it is). False when the
// owner could not be kept: the user's file must not become root's.
bool keepModeAndOwner(QFile &temp, const struct stat &original)
{
    struct stat own;
    const int fd = temp.handle();
    if (fd < 0 || ::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode))
        return true;
    if (::geteuid() == 0 && (own.st_uid != original.st_uid || own.st_gid != original.st_gid)
        && ::fchown(fd, original.st_uid, original.st_gid) != 0)
        return false;
    return ::fchmod(fd, original.st_mode & 07777) == 0;
}

} // namespace

void CSetupInstPage::scanRcFiles()
{
    QCoreApplication::processEvents();
    const QString core = coreDirectory();
    appendLog("# rc-files: (e) examining and (m) modifying if necessary");
    static const struct {
        const char *file;
        const char *command;
        const char *ending;
    } rcFiles[] = {
        {".zprofile", ".", "sh"},   {".zshrc", ".", "sh"},         {".bashrc", ".", "sh"},
        {".bash_profile", ".", "sh"}, {".cshrc", "source", "csh"}, {".tcshrc", "source", "csh"},
    };
    for (const auto &rc : rcFiles)
        editRcFile(core, rc.file, rc.command, rc.ending, false);
    appendLog(QString());
}

void CSetupInstPage::editRcFile(QString coreDirectory, QString fileName, QString command, QString ending,
                                bool verbose)
{
    // The path goes between single quotes, so a quote in it is escaped, and
    // in the bytes the file system holds for its name: the shell reads the
    // line as bytes. The C shells expand "!" even there, but read "\!" as it.
    QString binDir = QString(QDir(coreDirectory).filePath("bin")).replace('\'', "'\\''");
    if (ending == "csh")
        binDir.replace('!', "\\!");
    const QByteArray added = command.toLatin1() + " '" + QFile::encodeName(binDir) + "/tesk.setup-"
                             + ending.toLatin1() + "'\n";
    const QString rcPath = QDir(QDir::homePath()).absoluteFilePath(fileName);
    // A start-up file that is a link stays one: the file it leads to is
    // edited, with its working files beside it.
    const QFileInfo rcInfo(rcPath);
    const QString filePath = rcInfo.isSymLink() ? rcInfo.canonicalFilePath() : rcPath;
    const QString tempPath = filePath + ".temp";
    const QString backPath = filePath + ".back";
    bool changed = false;

    QFile rc(filePath);
    QFile temp(tempPath);
    struct stat original;
    if (!filePath.isEmpty() && ::stat(QFile::encodeName(filePath).constData(), &original) == 0
        && rc.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (temp.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            CheckedWriter out(temp);
            if (!keepModeAndOwner(temp, original))
                out.ok = false;
            bool found = false;
            QByteArray line;
            QByteArray last;
            while (!(line = rc.readLine()).isEmpty()) {
                last = line;
                if (!found && line == added) {
                    found = true;
                } else if (otherReleaseLine().match(QString::fromLatin1(line)).hasMatch()) {
                    out.write("#");
                    changed = true;
                }
                out.write(line);
            }
            if (!found) {
                // The header goes on a line of its own even after a last
                // line without a line end.
                if (!last.isEmpty() && !last.endsWith('\n'))
                    out.write("\n");
                out.write(RcHeader);
                out.write(added);
                changed = true;
            }
            temp.close();
            if (!out.ok || temp.error() != QFileDevice::NoError) {
                // A new version that could not be written in full, or not
                // be given the file's owner, never takes the place of the
                // user's file.
                temp.remove();
                changed = false;
            }
        }
        rc.close();
    }

    if (changed) {
        if (QFile::remove(backPath) && verbose)
            appendLog("rm " + backPath);
        // Renamed, the previous version keeps its mode and owner as ".back".
        const bool backedUp = QFile::rename(filePath, backPath);
        if (backedUp && verbose)
            appendLog("mv " + filePath + " " + backPath);
        if (QFile::rename(tempPath, filePath)) {
            if (verbose)
                appendLog("mv " + tempPath + " " + filePath);
        } else if (backedUp) {
            // Without this the user would be left with no start-up file.
            QFile::rename(backPath, filePath);
        }
    } else if (QFile::remove(tempPath) && verbose) {
        appendLog("rm " + tempPath);
    }
    appendLog(verbose ? QString() : QString("%1  %2").arg(changed ? "m" : "e", rcPath));
}
