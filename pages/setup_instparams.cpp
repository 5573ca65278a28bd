// The parameter file that tells the installer script what to do. A shell
// reads it, with administrative rights in some runs, so every value stays
// inside its single quotes whatever characters it holds.

#include "setup_instpage.h"

#include "setup_compdata.h"
#include "setup_tmpfolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace {

// value for use between single quotes: each quote ends the quoted text,
// adds an escaped quote and opens a new quoted text.
QString quoted(QString value)
{
    return value.replace('\'', "'\\''");
}

// A line of a package record: a line end in a value would start a line of
// its own, so it becomes a blank.
QString recordLine(QString value)
{
    value.replace('\n', ' ').replace('\r', ' ');
    return quoted(value);
}

// A name or path of a record, which also must not hold the separator "~" or
// the marker "^".
QString recordName(QString value)
{
    return recordLine(value.replace('~', ' ').replace('^', ' '));
}

} // namespace

bool CSetupInstPage::writeParameterFile(const QStringList &dirDelList, bool admin)
{
    QFile file(tmpDir + parFileName);
    if (!CSetupTmpFolder::createFile(file, QIODevice::Text))
        return false;
    file.write(parameterFileText(dirDelList, admin, QDateTime::currentMSecsSinceEpoch()));
    file.close();
    return true;
}

QByteArray CSetupInstPage::parameterFileText(const QStringList &dirDelList, bool admin, qint64 now) const
{
    const QDir dest(QDir::cleanPath(destDir));
    const auto yesNo = [](bool b) { return QString(b ? "yes" : "no"); };
    QString text;
    text += "\n";
    text += "smVersion='319 2024-10-13'\n";
    text += "sep1='~'\n";
    text += "sep2='^'\n";
    text += "stdOut='no'\n";
    text += "teskDir='" + quoted(coreDirectory()) + "'\n";
    text += "logPath='" + quoted(dest.absoluteFilePath(logName)) + "'\n";
    text += "expert='" + yesNo(expert) + "'\n";
    text += "verbose='" + yesNo(verbose) + "'\n";
    if (admin)
        text += QString("startMsg='") + shellMessage + "'\n";
    if (!dirDelList.isEmpty()) {
        text += "dirDelTmp='" + quoted(dest.absoluteFilePath("sm" + QString::number(now))) + "'\n";
        text += "\n";
        text += "dirDelList='''\n";
        for (const QString &path : dirDelList)
            text += quoted(path) + "\n";
        text += "'''\n";
    }
    text += "\n";

    bool first = true;
    for (CCompData *c : components) {
        if (c->select <= 0 || c->present || !installsInDestination(c))
            continue;
        text += first ? "packages='''\n" : "~\n";
        first = false;
        text += recordName(c->name) + "\n";
        text += "^" + recordName(QDir::cleanPath(QDir(destDir).absoluteFilePath(c->subdir))) + "^\n";
        if (c->mainPackage) {
            for (CDataChunk *chunk : c->mainPackage->chunks)
                text += recordLine(chunk->name) + "\n";
        }
        text += "^" + recordLine(c->ref) + "\n";
    }
    if (!first)
        text += "'''\n\n";
    return text.toLocal8Bit();
}
