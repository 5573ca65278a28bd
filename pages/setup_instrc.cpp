// The user's shell start-up files: after a successful installation each one
// that exists gets a line that reads the suite's environment script, and
// lines that read another release's script become comments.

#include "setup_instpage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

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
    // The path goes between single quotes, so a quote in it is escaped.
    const QString binDir = QString(QDir(coreDirectory).filePath("bin")).replace('\'', "'\\''");
    const QByteArray added = QString("%2 '%1/tesk.setup-%3'\n").arg(binDir, command, ending).toLatin1();
    const QString rcPath = QDir(QDir::homePath()).absoluteFilePath(fileName);
    const QString tempPath = rcPath + ".temp";
    const QString backPath = rcPath + ".back";
    bool changed = false;

    QFile rc(rcPath);
    QFile temp(tempPath);
    if (rc.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (temp.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            CheckedWriter out(temp);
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
                // A new version that could not be written in full never
                // takes the place of the user's file.
                temp.remove();
                changed = false;
            }
        }
        rc.close();
    }

    if (changed) {
        if (QFile::remove(backPath) && verbose)
            appendLog("rm " + backPath);
        const bool backedUp = QFile::rename(rcPath, backPath);
        if (backedUp && verbose)
            appendLog("mv " + rcPath + " " + backPath);
        if (QFile::rename(tempPath, rcPath)) {
            if (verbose)
                appendLog("mv " + tempPath + " " + rcPath);
        } else if (backedUp) {
            // Without this the user would be left with no start-up file.
            QFile::rename(backPath, rcPath);
        }
    } else if (QFile::remove(tempPath) && verbose) {
        appendLog("rm " + tempPath);
    }
    appendLog(verbose ? QString() : QString("%1  %2").arg(changed ? "m" : "e", rcPath));
}
