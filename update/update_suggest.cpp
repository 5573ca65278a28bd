#include "update_suggest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "update_applier.h"
#include "update_author.h"
#include "update_bundle.h"
#include "update_files.h"
#include "update_maintenance.h"
#include "update_series.h"
#include "update_seriesdata.h"

namespace {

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

// Whether path is one of places or lies below one.
bool atOrBelow(const QString &path, const QStringList &places)
{
    for (const QString &place : places)
        if (path == place || path.startsWith(place + "/"))
            return true;
    return false;
}

// Where the link at path leads in its tree: the place below the tree, or
// the place outside it, or, for a link that leads nowhere, its text.
QString linkPlace(const QString &tree, const QString &path)
{
    const QString place = QFileInfo(pathBelow(tree, path)).canonicalFilePath();
    if (place.isEmpty())
        return "nowhere:" + linkText(pathBelow(tree, path));
    const QString root = QFileInfo(tree).canonicalFilePath();
    if (place.startsWith(root + "/"))
        return "inside:" + place.mid(root.size() + 1);
    return "outside:" + place;
}

// Whether path is a link in both trees, leading to the same place.
bool sameLink(const QString &reference, const QString &source, const QString &path)
{
    return QFileInfo(pathBelow(source, path)).isSymLink()
           && linkPlace(reference, path) == linkPlace(source, path);
}

} // namespace

CUpdateSuggester::CUpdateSuggester(CSeriesData &series, bool verbose)
    : series(series), verbose(verbose)
{
}

QString CUpdateSuggester::suggest(const QString &source, const QString &reference,
                                  const QString &descriptionFile)
{
    CUpdateDescription update;
    CBundleHeader &h = update.header;
    QString err = reference.isEmpty() ? listFiles(source, h.copy, update.copySrc)
                                      : diff(reference, source, h.copy, update.copySrc,
                                             h.remove, h.permissions);
    update.sourceBase = QFileInfo(source).absoluteFilePath();
    if (err.isEmpty())
        err = uncarriedNames(update, source, reference);
    if (!err.isEmpty())
        return err;

    const QString id =
        nextUpdateId(series.items.isEmpty() ? QString("9.0-000") : series.items.last()->id);
    suggested = id;
    h.id = id;

    if (!descriptionFile.isEmpty()) {
        QByteArray contents;
        if (readWholeFile(descriptionFile, contents, true))
            h.description = QString::fromLatin1(contents);
    }
    if (h.description.isEmpty())
        h.description = QString::fromLatin1(defaultDescription);

    const QString fileName = id + ".dsc";
    return saveWholeFile(fileName, descriptionText(update, "YES", "NO").toLatin1(),
                         " *** cannot open file '" + fileName + "' for writing");
}

QString CUpdateSuggester::uncarriedNames(const CUpdateDescription &update,
                                         const QString &source, const QString &reference)
{
    // A name the maker read back otherwise would have it pack another file,
    // or have every client remove paths that neither tree lacks.
    auto refusal = [](const QString &path, const QString &why) {
        return "Cannot suggest a description file: '" + withoutControls(path) + "' " + why
               + "; a description file cannot carry that name";
    };
    QString why = uncarriedName(update.sourceBase, KEYWORD_VALUE);
    if (!why.isEmpty())
        return refusal(update.sourceBase, why);
    for (const QString &rel : update.copySrc) {
        why = uncarriedName(rel, PAIR_SOURCE);
        if (!why.isEmpty())
            return refusal(pathBelow(source, rel), why);
    }
    for (const QString &entry : update.header.remove) {
        const QString rel = plainName(entry);
        why = uncarriedName(rel, WHOLE_LINE);
        if (!why.isEmpty())
            return refusal(pathBelow(reference, rel), why);
    }
    for (const QString &entry : update.header.permissions) {
        const QString rel = CBundleEntry(entry).name;
        why = uncarriedName(rel, LINE_START);
        if (!why.isEmpty())
            return refusal(pathBelow(source, rel), why);
    }
    return QString();
}

QString CUpdateSuggester::suggestFromSeries(const QString &seriesDir, const QString &source,
                                            const QString &reference,
                                            const QString &descriptionFile)
{
    const QString err = CUpdateSeries(series).load(seriesFile(seriesDir, "updates.xml"), false);
    if (!err.isEmpty())
        return err;
    return suggest(source, reference, descriptionFile);
}

QString CUpdateSuggester::suggestFromScratch(const QString &seriesDir, const QString &source,
                                             const QString &workDir,
                                             const QString &descriptionFile)
{
    CBundleApplier cleaner(series, verbose);
    const QString work = QDir(workDir).absolutePath();
    const QString scratch = work + "/scratch";
    const QFileInfo old(scratch);
    // Only a real directory is emptied: a link there goes itself, never
    // what it leads to, and the tree is built in a directory of its own.
    if (old.isDir() && !old.isSymLink())
        cleaner.removeContents(scratch);
    else if (old.exists() || old.isSymLink())
        cleaner.removePaths(work, QStringList("scratch"));
    const QFileInfo made(scratch);
    if ((!made.isDir() || made.isSymLink()) && !QDir().mkpath(scratch))
        return "Cannot create directory '" + scratch + "'";

    QString err = CSeriesMaintenance(series, verbose)
                      .applyAll(seriesDir, scratch + "/", nullptr, QString(), false);
    if (err.isEmpty())
        err = suggest(source, scratch, descriptionFile);
    cleaner.removePaths(work, QStringList("scratch"));
    return err;
}

QString CUpdateSuggester::listFiles(const QString &dir, QStringList &copyTargets,
                                    QStringList &copySources)
{
    copyTargets.clear();
    copySources.clear();
    QStringList files;
    const QString err = filesBelow(dir, scannedEntries, files);
    if (!err.isEmpty())
        return err;
    for (const QString &rel : std::as_const(files)) {
        const QString suffix = series.permissions_line(
            series.normalisedPermissions(QFileInfo(pathBelow(dir, rel)).permissions()));
        copySources << rel;
        copyTargets << "*" + suffix;
        series.printMessage(" ... added:    '" + rel + suffix + "'", verbose);
    }
    return QString();
}

QString CUpdateSuggester::diff(const QString &reference, const QString &source,
                               QStringList &copyTargets, QStringList &copySources,
                               QStringList &removePaths, QStringList &permissionEntries)
{
    copyTargets.clear();
    copySources.clear();
    removePaths.clear();
    // Both trees whole, or no suggestion: a file of reference that source
    // seems to lack would become a removal.
    QStringList sourceFiles, referenceFiles;
    QString err = filesBelow(source, scannedEntries, sourceFiles);
    if (err.isEmpty())
        err = filesBelow(reference, scannedEntries, referenceFiles);
    if (!err.isEmpty())
        return err;

    // Removals first: a path whose kind changes is removed whole, and all
    // the source holds at it is then written anew.
    QStringList gone, replaced;
    err = removals(reference, source, QString(), gone, replaced);
    if (!err.isEmpty())
        return err;
    for (const QString &rel : std::as_const(sourceFiles)) {
        QCoreApplication::processEvents();
        const QString sourcePath = pathBelow(source, rel);
        QByteArray contents;
        if (!readWholeFile(sourcePath, contents)) {
            series.printMessage(" !!! can't open '" + sourcePath + "'", verbose);
            continue;
        }
        const QFile::Permissions perms =
            series.normalisedPermissions(QFileInfo(sourcePath).permissions());
        const QString suffix = series.permissions_line(perms);
        const QString entry = rel + suffix;

        const QString referencePath = pathBelow(reference, rel);
        const QFileInfo referenceInfo(referencePath);
        if (!referenceInfo.exists() || referenceInfo.isDir() || atOrBelow(rel, replaced)) {
            copySources << rel;
            copyTargets << "*" + suffix;
            series.printMessage(" ... new:    '" + entry + "'", verbose);
            continue;
        }
        QByteArray referenceContents;
        if (!readWholeFile(referencePath, referenceContents)) {
            series.printMessage(" !!! can't open '" + referencePath + "'", verbose);
            continue;
        }
        if (contents != referenceContents) {
            copySources << rel;
            copyTargets << "*" + suffix;
            series.printMessage(" ... differ: '" + entry + "'", verbose);
        } else if (perms != referenceInfo.permissions()
                   // Where the client's file lies outside its tree, through a
                   // link, every client would refuse the whole update for it.
                   && placeInside(reference, referenceInfo.canonicalFilePath())) {
            permissionEntries << escapeName(rel) + suffix;
            series.printMessage(" ... permissions: '" + entry + "'", verbose);
        }
    }
    for (const QString &rel : std::as_const(gone)) {
        removePaths << escapeName(rel);
        series.printMessage(" ... remove:   '" + rel + "'", verbose);
    }
    return QString();
}

QString CUpdateSuggester::removals(const QString &reference, const QString &source,
                                   const QString &rel, QStringList &gone, QStringList &replaced)
{
    QFileInfoList entries;
    QString err = entriesOf(rel.isEmpty() ? reference : pathBelow(reference, rel), entries);
    for (qsizetype i = 0; i < entries.size() && err.isEmpty(); ++i) {
        const QFileInfo &old = entries[i];
        const QString path = rel.isEmpty() ? old.fileName() : rel + "/" + old.fileName();
        const QFileInfo now(pathBelow(source, path));
        const bool there = now.exists() || now.isSymLink();
        bool kindChanges = false;
        // A link is never entered: what lies below it is no path of its own,
        // and a client removing it there would remove what the link leads to.
        if (old.isSymLink()) {
            if (!there)
                gone << path;
            else
                kindChanges = (old.isDir() || now.isDir()) && !sameLink(reference, source, path);
        } else if (old.isDir()) {
            if (!there || (now.isDir() && !now.isSymLink()))
                err = removals(reference, source, path, gone, replaced);
            else
                kindChanges = !now.isDir();
        } else if (!there) {
            gone << path;
        } else {
            kindChanges = now.isDir();
        }
        if (kindChanges) {
            gone << path;
            replaced << path;
        }
    }
    return err;
}
