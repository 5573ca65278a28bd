#include "update_author.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

#include "qtx_xmlutils.h"
#include "update_bundle.h"
#include "update_data.h"

namespace {

QString seriesFile(const QString &seriesDir, const QString &name)
{
    return seriesDir.endsWith('/') ? seriesDir + name : seriesDir + "/" + name;
}

// ---------------------------------------------------------------- description files

enum Section {
    SEC_NONE,
    SEC_DESCRIPTION,
    SEC_COPY,
    SEC_REPLACE,
    SEC_REMOVE,
    SEC_BACKUP,
    SEC_LINKS,
    SEC_PERMISSIONS,
    SEC_COMMANDS,
    SEC_MESSAGE
};

// The text between the first ":" and the next one (or the end), trimmed.
QString keywordValue(const QString &line)
{
    const int colon = line.indexOf(':');
    if (colon < 0)
        return QString();
    return line.mid(colon + 1).section(':', 0, 0).trimmed();
}

void splitPair(const QString &line, QString &target, QString &source)
{
    const int lt = line.indexOf('<');
    target = lt < 0 ? line : line.left(lt);
    source = lt < 0 ? QString() : line.mid(lt + 1).section('<', 0, 0);
    stripSpaces(target);
    stripSpaces(source);
}

// A copy or replace line; empty on success, else the error.
QString addFilePair(const QString &line, const QString &sourceBase, const QString &sectionName,
                    const QString &noSourceError, QStringList &dst, QStringList &src)
{
    QString target, source;
    splitPair(line, target, source);
    if (target.startsWith('*')) {
        if (source.startsWith('/'))
            return "Attempted use of absolute source path with '*' target in " + sectionName;
        target = source + target.mid(1);
    }
    if (source.isEmpty())
        return noSourceError;
    dst << target;
    src << (source.startsWith('/') ? source : sourceBase + source);
    return QString();
}

void appendText(QString &text, const QString &line)
{
    if (!text.isEmpty())
        text += ' ';
    text += line;
}

// ---------------------------------------------------------------- comment blocks

const char *const idComment =
    "#    UPDATE_ID\n"
    "#  Mandatory. The update id names the bundle file (id + \".pck\"); ids are\n"
    "#  compared as text and must grow strictly from update to update.\n";
const char *const dateComment =
    "#    UPDATE_DATE\n"
    "#  Mandatory. The release date of the update, free text.\n";
const char *const onholdComment =
    "#    ON_HOLD\n"
    "#  YES: the update is on hold and offered only to expert runs.\n";
const char *const blockingComment =
    "#    BLOCKING\n"
    "#  YES: while this update is not installed, the updates after it are not\n"
    "#  offered.\n";
const char *const descriptionComment =
    "#    UPDATE_DESCRIPTION\n"
    "#  Mandatory. Free text shown in the update list (brace markup allowed:\n"
    "#  {b}, {br}, {table} ...). Lines are joined with one blank.\n";
const char *const sourceBaseComment =
    "#    SOURCE_BASE\n"
    "#  Put in front of every copy and replace source that does not begin with\n"
    "#  a slash (a slash is appended to it when missing).\n";
const char *const copyComment =
    "#    UPDATE_COPY\n"
    "#  One line per entry: a path relative to the installation root, \"<\" and\n"
    "#  the local path of a file or directory; directories are packed whole.\n"
    "#  An empty target places the entries at the installation root; the target\n"
    "#  \"*\" stands for the source path (files only). A local path may begin with\n"
    "#  an environment variable ($NAME/...). A target may end in a permission\n"
    "#  code: \":exe\", \":dat\" or four hexadecimal digits in the order owner,\n"
    "#  user, group, other, owner equal to user (\":7775\" equals \":exe\",\n"
    "#  \":6664\" equals \":dat\").\n";
const char *const replaceComment =
    "#    UPDATE_REPLACE\n"
    "#  Lines as in UPDATE_COPY, for files that exist in the installation; files\n"
    "#  that do not exist there are skipped.\n";
const char *const linksComment =
    "#    UPDATE_LINKS\n"
    "#  One line per link: the link name, \"<\" and the link target, both relative\n"
    "#  to the installation root. Permission codes apply to the linked objects.\n";
const char *const removeComment =
    "#    UPDATE_REMOVE\n"
    "#  One path per line, relative to the installation root: files or whole\n"
    "#  directories to remove. A removed path must not also be copied.\n";
const char *const backupComment =
    "#    UPDATE_BACKUP\n"
    "#  One path per line, relative to the installation root: paths that the\n"
    "#  commands may change, saved so that the update can be removed.\n";
const char *const permissionsComment =
    "#    UPDATE_PERMISSIONS\n"
    "#  One line per entry: a path relative to the installation root, \":\" and a\n"
    "#  permission code as in UPDATE_COPY; directories are changed whole.\n";
const char *const commandsComment =
    "#    UPDATE_COMMANDS\n"
    "#  One command per line, run after all file changes with the installation\n"
    "#  root as current directory.\n";
const char *const messageComment =
    "#    UPDATE_MESSAGE\n"
    "#  Optional. Shown in a window after the update has been applied.\n";

QString listSection(const char *comment, const QString &keyword, const QStringList &entries)
{
    if (entries.isEmpty())
        return QString();
    QString text = QString::fromLatin1(comment) + "\n" + keyword + "\n";
    for (const QString &entry : entries)
        text += entry + "\n";
    return text + "!END\n\n\n";
}

QStringList pairLines(const QStringList &targets, const QStringList &sources)
{
    QStringList lines;
    for (int i = 0; i < targets.size(); ++i)
        lines << targets[i] + " < " + sources.value(i);
    return lines;
}

// The id after id: the last run of digits counted up by one, its text put
// over as many characters at the end of the id; "_1" appended when the id
// holds no number.
QString nextUpdateId(const QString &id)
{
    const QStringList runs = id.split(QRegularExpression("[^0-9]+"), Qt::SkipEmptyParts);
    bool ok = false;
    const int n = runs.isEmpty() ? 0 : runs.last().toInt(&ok);
    if (!ok)
        return id + "_1";
    const QString number = QString::number(qint64(n) + 1);
    return id.left(qMax<qsizetype>(0, id.size() - number.size())) + number;
}

const char *const defaultDescription =
    "{table}\n"
    "{tr}{td align=\"right\"}{b}rivad:{/b}{/td}{td}what has changed in rivad{/td}{/tr}\n"
    "{!-- outside program: begin --}\n"
    "{tr}{td align=\"right\"}{b}gnuplot:{/b}{/td}{td}what has changed for gnuplot{/td}{/tr}\n"
    "{!-- outside program: end --}\n"
    "{/table}";

// What the directory scans list: every entry that is not a directory, hidden
// ones and system ones (pipes, sockets, devices, broken links) included.
const QDir::Filters scannedEntries = QDir::Files | QDir::Hidden | QDir::System;

// Table markup flattened for a summary: cells run on in a line, rows become
// line breaks.
QString flattenTables(QString text)
{
    static const char *const dropped[] = {"{table}",
                                          "{/table}",
                                          "{td}",
                                          "{td align=\"right\"}",
                                          "{td align=\"left\"}",
                                          "{td align=\"center\"}",
                                          "{tr}"};
    for (const char *tag : dropped)
        text.remove(QString::fromLatin1(tag), Qt::CaseInsensitive);
    text.replace("{/td}", " ", Qt::CaseInsensitive);
    text.replace("{/tr}", "{br}", Qt::CaseInsensitive);
    return text;
}

} // namespace

void stripSpaces(QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    qsizetype end = text.size();
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n'))
        --end;
    text = text.mid(start, end - start);
}

QString readDescFile(QString path, QStringList &copyDst, QStringList &copySrc,
                     QStringList &replaceDst, QStringList &replaceSrc, QStringList &remove,
                     QStringList &backup, QStringList &permissions, QStringList &linkNames,
                     QStringList &linkTargets, QStringList &commands, QString &id, QString &date,
                     QString &sourceBase, QString &description, QString &message, bool &onhold,
                     bool &blocking)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "Cannot open file " + path + " for reading";
    onhold = false;
    blocking = false;

    struct Keyword
    {
        const char *word;
        Section section;
    };
    // Each matched as a prefix of the line.
    static const Keyword sections[] = {
        {"!UPDATE_DESCRIPTION", SEC_DESCRIPTION}, {"!UPDATE_COPY", SEC_COPY},
        {"!UPDATE_REPLACE", SEC_REPLACE},         {"!UPDATE_REMOVE", SEC_REMOVE},
        {"!UPDATE_BACKUP", SEC_BACKUP},           {"!UPDATE_LINKS", SEC_LINKS},
        {"!UPDATE_PERMISSIONS", SEC_PERMISSIONS}, {"!UPDATE_COMMANDS", SEC_COMMANDS},
        {"!UPDATE_MESSAGE", SEC_MESSAGE}};

    Section section = SEC_NONE;
    QString err;
    while (err.isEmpty() && !file.atEnd()) {
        QByteArray raw = file.readLine();
        const qsizetype nul = raw.indexOf('\0');
        if (nul >= 0)
            raw.truncate(nul);
        QString line = QString::fromLatin1(raw);
        stripSpaces(line);
        if (line.isEmpty() || line.startsWith('#'))
            continue;

        if (line.startsWith('!')) {
            section = SEC_NONE;
            if (line.startsWith("!UPDATE_ID")) {
                id = keywordValue(line);
            } else if (line.startsWith("!ON_HOLD")) {
                onhold = keywordValue(line).compare("Yes", Qt::CaseInsensitive) == 0;
            } else if (line.startsWith("!BLOCKING")) {
                blocking = keywordValue(line).compare("Yes", Qt::CaseInsensitive) == 0;
            } else if (line.startsWith("!UPDATE_DATE")) {
                date = keywordValue(line);
            } else if (line.startsWith("!SOURCE_BASE")) {
                sourceBase = keywordValue(line);
                if (!sourceBase.endsWith('/'))
                    sourceBase += '/';
            } else if (!line.startsWith("!END")) {
                const Keyword *match = std::find_if(
                    std::begin(sections), std::end(sections),
                    [&](const Keyword &k) { return line.startsWith(QLatin1String(k.word)); });
                if (match == std::end(sections))
                    err = "Syntax error in update description file '" + line + "'";
                else
                    section = match->section;
            }
            continue;
        }

        QString target, source;
        switch (section) {
        case SEC_NONE:
            err = "Syntax error in update description file '" + line + "'";
            break;
        case SEC_DESCRIPTION:
            appendText(description, line);
            break;
        case SEC_COPY:
            err = addFilePair(line, sourceBase, "UPDATE_COPY", "No source file in copy section",
                              copyDst, copySrc);
            break;
        case SEC_REPLACE:
            err = addFilePair(line, sourceBase, "UPDATE_REPLACE",
                              "No source file in replce section", replaceDst, replaceSrc);
            break;
        case SEC_REMOVE:
            remove << line;
            break;
        case SEC_BACKUP:
            backup << line;
            break;
        case SEC_LINKS:
            splitPair(line, target, source);
            linkNames << target;
            linkTargets << source;
            break;
        case SEC_PERMISSIONS:
            if (line.contains(':'))
                permissions << line;
            else
                err = "No permissions given in UPDATE_PERMISSIONS";
            break;
        case SEC_COMMANDS:
            commands << line;
            break;
        case SEC_MESSAGE:
            appendText(message, line);
            break;
        }
    }
    file.close();
    return err;
}

// ---------------------------------------------------------------- authoring

QString CUpdateData::makeUpdateBundle(QString dir, QString descFile, bool force, bool verbose)
{
    QString err = readUpdates(QDir(dir).filePath(xmlName), force);
    if (!err.isEmpty())
        return err;
    if (verbose) {
        if (items.isEmpty())
            printConsoleLine(" --- xml updates file initialised");
        else
            printConsoleLine(QString::asprintf(" --- xml updates file read, total %i updates",
                                               int(items.size())));
    }

    QStringList copyDst, copySrc, replaceDst, replaceSrc, remove, backup, permissions, linkNames,
        linkTargets, commands;
    QString id, date, sourceBase, description, message;
    bool onhold = false, blocking = false;
    err = readDescFile(descFile, copyDst, copySrc, replaceDst, replaceSrc, remove, backup,
                       permissions, linkNames, linkTargets, commands, id, date, sourceBase,
                       description, message, onhold, blocking);
    if (!err.isEmpty())
        return err;
    if (id.isEmpty())
        return "No update id specified";
    if (date.isEmpty())
        return "No update date specified";
    if (description.isEmpty())
        return "No update description given";
    if (copyDst.isEmpty() && remove.isEmpty())
        return "No update actions (copy/remove) specified";
    if (verbose)
        printConsoleLine(" --- description file read and understood");

    return makeUpdateBundle(dir, id, onhold, blocking, date, description, copyDst, copySrc,
                            replaceDst, replaceSrc, remove, backup, permissions, linkNames,
                            linkTargets, commands, message, force, verbose);
}

QString CUpdateData::makeUpdateDescription(QString id, QString onhold, QString blocking,
                                           QString description, QString sourceBase,
                                           QStringList copyDst, QStringList copySrc,
                                           QStringList replaceDst, QStringList replaceSrc,
                                           QStringList linkNames, QStringList linkTargets,
                                           QStringList remove, QStringList backup,
                                           QStringList permissions, QStringList commands,
                                           QString message)
{
    auto comment = [](const char *text) { return QString::fromLatin1(text); };
    QString text = "\n";
    text += comment(idComment) + "\n!UPDATE_ID:  " + id + "\n\n\n";
    text += comment(dateComment) + "\n\n!UPDATE_DATE:  "
            + QDate::currentDate().toString("dd.MM.yy") + "\n\n\n";
    if (!onhold.isEmpty())
        text += comment(onholdComment) + "\n!ON_HOLD:  " + onhold + "\n\n\n";
    if (!blocking.isEmpty())
        text += comment(blockingComment) + "\n!BLOCKING:  " + blocking + "\n\n\n";
    text += comment(descriptionComment) + "\n!UPDATE_DESCRIPTION\n";
    if (!description.isEmpty())
        text += description + "\n";
    text += "!END\n\n\n";
    if (!sourceBase.isEmpty())
        text += comment(sourceBaseComment) + "\n!SOURCE_BASE: " + sourceBase + "\n\n\n";
    text += listSection(copyComment, "!UPDATE_COPY", pairLines(copyDst, copySrc));
    text += listSection(replaceComment, "!UPDATE_REPLACE", pairLines(replaceDst, replaceSrc));
    text += listSection(linksComment, "!UPDATE_LINKS", pairLines(linkNames, linkTargets));
    text += listSection(removeComment, "!UPDATE_REMOVE", remove);
    text += listSection(backupComment, "!UPDATE_BACKUP", backup);
    text += listSection(permissionsComment, "!UPDATE_PERMISSIONS", permissions);
    text += listSection(commandsComment, "!UPDATE_COMMANDS", commands);
    text += comment(messageComment) + "\n!UPDATE_MESSAGE\n";
    if (!message.isEmpty())
        text += message + "\n";
    text += "!END\n";
    return text;
}

void CUpdateData::printDescTemplate()
{
    const QString text = makeUpdateDescription(
        "9.0-001", "NO", "NO",
        "Faster start-up of {b}rivad{/b} and {b}zizid{/b};\n"
        "{b}azoduza{/b} reads the new input format.",
        "/local-path",
        {"bin/rivad:5555", "bin/zizid:5555", "bin/azoduza:5555", "*:6644", "", ":5555"},
        // The "*" target takes its source as written, so that source is
        // relative: the source base puts it below /local-path/bin/.
        {"/local-path/bin/rivad", "/local-path/bin/zizid", "$TESK_LOCAL/bin/azoduza",
         "bin/rivad.dat", "/local-path/root_patch_1/", "/local-path/root_patch_2/"},
        {"bin/rivad_mpi:5555", "bin/zizid_mpi:5555", "bin/azoduza_mpi:5555"},
        {"/local-path/bin/rivad_mpi", "/local-path/bin/zizid_mpi", "$TESK_LOCAL/bin/azoduza_mpi"},
        {"bin/update:exe"}, {"libexec/update"}, {"share/data_dir"},
        {"share/xxx/file1.dat", "lib/xxx/file2.o"}, {"bin/rivad:5555", "share/rivad:6644"},
        {"python2 ./bin/prepare.py"}, "Check this and that");
    printConsoleLine(text);
}

QString CUpdateData::make_suggestion(QString source, QString reference, QString descriptionFile,
                                     bool verbose)
{
    QStringList copyDst, copySrc, remove, permissions;
    if (!reference.isEmpty())
        getDiff(reference, source, copyDst, copySrc, remove, permissions, verbose);
    else
        getUpdateItems(source, copyDst, copySrc, verbose);

    lastRemovedId = nextUpdateId(items.isEmpty() ? QString("9.0-000") : items.last()->id);

    QString description;
    if (!descriptionFile.isEmpty()) {
        QByteArray contents;
        if (readWholeFile(descriptionFile, contents, true))
            description = QString::fromLatin1(contents);
    }
    if (description.isEmpty())
        description = QString::fromLatin1(defaultDescription);

    const QString fileName = lastRemovedId + ".dsc";
    const QByteArray text =
        makeUpdateDescription(lastRemovedId, "YES", "NO", description,
                              QFileInfo(source).absoluteFilePath(), copyDst, copySrc, {}, {}, {},
                              {}, remove, {}, permissions, {}, QString())
            .toLatin1();
    return saveWholeFile(fileName, text, " *** cannot open file '" + fileName + "' for writing");
}

QString CUpdateData::suggestDescFileTR(QString seriesDir, QString source, QString reference,
                                       QString descriptionFile, bool verbose)
{
    const QString err = readUpdates(seriesFile(seriesDir, "updates.xml"), false);
    if (!err.isEmpty())
        return err;
    return make_suggestion(source, reference, descriptionFile, verbose);
}

QString CUpdateData::suggestDescFile(QString seriesDir, QString source, QString workDir,
                                     QString descriptionFile, bool verbose)
{
    const QString work = QDir(workDir).absolutePath();
    const QString scratch = work + "/scratch";
    if (QFileInfo::exists(scratch))
        removeContents(scratch, verbose);
    else if (!QDir().mkpath(scratch))
        return "Cannot create directory '" + scratch + "'";

    QString err = applyAllUpdates(seriesDir, scratch + "/", nullptr, QString(), verbose, false);
    if (err.isEmpty())
        err = make_suggestion(source, scratch, descriptionFile, verbose);
    removePaths(work, QStringList("scratch"), verbose);
    return err;
}

QString CUpdateData::get_suggested_update_id()
{
    return lastRemovedId;
}

// ---------------------------------------------------------------- series maintenance

void CUpdateData::Inspect(QString bundlePath)
{
    CBundleHeader header;
    QFile file(bundlePath);
    bool read = false;
    if (file.open(QIODevice::ReadOnly)) {
        CBundleReader reader(&file);
        read = reader.readHeader(header);
    }
    if (!read) {
        header = CBundleHeader();
        header.version = 0;
    }
    printf("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n"
           " Bundle format version:  %i\n Bundle ID:              '%s'\n"
           " Bundle Date:            '%s'\n",
           int(header.version), header.id.toLatin1().constData(),
           header.date.toLatin1().constData());
    fflush(stdout);
}

QString CUpdateData::outputSummary(QString seriesDir, QString outFile)
{
    const QString err = readUpdates(seriesFile(seriesDir, "updates.xml"), false);
    if (!err.isEmpty())
        return err;

    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, "summary");
    qtx::addXMLString(doc, root, "version", version);
    for (int i = int(items.size()) - 1; i >= 0; --i) {
        if (!items[i]->onhold) {
            qtx::addXMLString(doc, root, "lastdate", items[i]->date);
            break;
        }
    }
    for (int i = int(items.size()) - 1; i >= 0; --i) {
        const CUpdateItem *item = items[i];
        if (item->onhold)
            continue;
        QDomElement e = qtx::addXMLElement(doc, root, "update");
        qtx::addXMLString(doc, e, "id", item->id);
        qtx::addXMLString(doc, e, "date", item->date);
        qtx::addXMLString(doc, e, "description", flattenTables(item->description));
        qtx::addXMLInteger(doc, e, "fullsize", item->fullsize);
    }

    // UTF-8 like the updates files: the XML readers take a document without
    // a declaration as UTF-8, so this is how every letter comes back.
    return saveWholeFile(outFile, doc.toString(1).toUtf8(),
                         "Cannot open file " + outFile + " for writing");
}

QString CUpdateData::removeLastUpdate(QString seriesDir, bool force, bool verbose)
{
    const QString err = readUpdates(seriesFile(seriesDir, "updates.xml"), false);
    if (!err.isEmpty() || items.isEmpty()) {
        lastRemovedId.clear();
        return err;
    }
    const CUpdateItem *newest = items.last();
    if (force || newest->onhold)
        return removeUpdate(newest->id, seriesDir, verbose);
    return "update released";
}

QString CUpdateData::release(QString seriesDir, bool verbose)
{
    const QString path = QDir(seriesDir).absoluteFilePath(xmlName);
    const QString err = readUpdates(path, false);
    if (!err.isEmpty())
        return err;
    for (CUpdateItem *item : items) {
        if (!item->onhold)
            continue;
        item->onhold = false;
        printMessage(" ... update " + item->id + " released", verbose);
    }
    return writeUpdates(path);
}

QFile::Permissions CUpdateData::normalisedPermissions(QFile::Permissions perms)
{
    if (perms & datPerms)
        perms |= datPerms;
    if (perms & exeMask)
        perms = exePerms;
    return perms;
}

void CUpdateData::getUpdateItems(QString dir, QStringList &copyTargets, QStringList &copySources,
                                 bool verbose)
{
    copyTargets.clear();
    copySources.clear();
    for (const QString &rel : filesBelow(dir, scannedEntries)) {
        const QString suffix = permissions_line(
            normalisedPermissions(QFileInfo(QDir(dir).filePath(rel)).permissions()));
        copySources << rel;
        copyTargets << "*" + suffix;
        printMessage(" ... added:    '" + rel + suffix + "'", verbose);
    }
}

void CUpdateData::getDiff(QString reference, QString source, QStringList &copyTargets,
                          QStringList &copySources, QStringList &removePaths,
                          QStringList &permissionEntries, bool verbose)
{
    copyTargets.clear();
    copySources.clear();
    removePaths.clear();
    const QDir sourceDir(source);
    const QDir referenceDir(reference);

    for (const QString &rel : filesBelow(source, scannedEntries)) {
        QCoreApplication::processEvents();
        const QString sourcePath = sourceDir.filePath(rel);
        QByteArray contents;
        if (!readWholeFile(sourcePath, contents)) {
            printMessage(" !!! can't open '" + sourcePath + "'", verbose);
            continue;
        }
        const QFile::Permissions perms =
            normalisedPermissions(QFileInfo(sourcePath).permissions());
        const QString suffix = permissions_line(perms);
        const QString entry = rel + suffix;

        const QString referencePath = referenceDir.filePath(rel);
        const QFileInfo referenceInfo(referencePath);
        if (!referenceInfo.exists() || referenceInfo.isDir()) {
            copySources << rel;
            copyTargets << "*" + suffix;
            printMessage(" ... new:    '" + entry + "'", verbose);
            continue;
        }
        QByteArray referenceContents;
        if (!readWholeFile(referencePath, referenceContents)) {
            printMessage(" !!! can't open '" + referencePath + "'", verbose);
            continue;
        }
        if (contents != referenceContents) {
            copySources << rel;
            copyTargets << "*" + suffix;
            printMessage(" ... differ: '" + entry + "'", verbose);
        } else if (perms != referenceInfo.permissions()) {
            permissionEntries << entry;
            printMessage(" ... permissions: '" + entry + "'", verbose);
        }
    }

    for (const QString &rel : filesBelow(reference, scannedEntries)) {
        const QFileInfo sourceInfo(sourceDir.filePath(rel));
        if (sourceInfo.exists() || sourceInfo.isSymLink())
            continue;
        removePaths << rel;
        printMessage(" ... remove:   '" + rel + "'", verbose);
    }
}

QString CUpdateData::applyAllUpdates(QString seriesDir, QString clientRoot,
                                     CUpdateData *restoreData, QString restoreDir, bool verbose,
                                     bool removing)
{
    QString err = readUpdates(seriesFile(seriesDir, "updates.xml"), false);
    for (int i = 0; i < items.size() && err.isEmpty(); ++i) {
        const CUpdateItem *item = items[i];
        err = applyUpdate(item->id, item->checksum, seriesDir, clientRoot, restoreData,
                          restoreDir, verbose, removing);
    }
    return err;
}
