/*
 * Reads the text files in which an author describes an update, writes such files, and turns one
 * into an update bundle of a series. A description is read line by line into a CUpdateDescription:
 * a keyword line sets a value or opens a section, and the lines after it go to that section's list
 * or text. descriptionText writes the same format back, so the reader, the writer and
 * uncarriedName, which tells what the format cannot hold, have to change together.
 * makeBundleFromDescFile reads under the lock of the series directory, checks what was read and
 * hands it to CBundleWriter. The functions that can fail return an error text, and an empty one
 * means success.
 */
#include "update_author.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>

#include "update_bundle.h"
#include "update_bundlewriter.h"
#include "update_files.h"
#include "update_series.h"
#include "update_seriesdata.h"
#include "update_serieslock.h"

namespace {

// ---------------------------------------------------------------- description files

enum Section {
    // The state before the first section and after each keyword line that opens none. An entry
    // line met in this state is a syntax error.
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
    // Only the colon marks where the value begins, so a keyword line without one gives an empty
    // value. The value cannot hold a colon itself: "!UPDATE_DATE: a:b" gives "a".
    const int colon = line.indexOf(':');
    if (colon < 0)
        return QString();
    return line.mid(colon + 1).section(':', 0, 0).trimmed();
}

// Splits at the first "<" and drops anything from a second one on: "a < b < c" gives target "a"
// and source "b". Without "<" the whole line is the target and the source is empty, which
// addFilePair reports as a missing source.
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
    // With source base "/base/", the line "*:6644 < bin/x" gives the target "bin/x:6644" and the
    // source "/base/bin/x". The target takes the source before the base is put in front, which is
    // why an absolute source is refused with "*": its target would not be relative to the
    // installation root.
    QString target, source;
    splitPair(line, target, source);
    if (target.startsWith('*')) {
        if (source.startsWith('/'))
            return "Attempted use of absolute source path with '*' target in " + sectionName;
        // The file packed would be the one whose path has "/" in its place,
        // while the target keeps the backslash: one file's content under
        // another file's name.
        if (source.contains('\\'))
            return "Attempted use of source path '" + source + "' with '*' target in " + sectionName
                   + ": a source path reads '\\' as '/' (pack the file through its folder)";
        // The source is a file's path as it stands; in the target its name
        // comes before a code.
        target = escapeName(source) + target.mid(1);
    }
    // Tested after the "*" case, so that a "*" without a source ends here too, before either list
    // has grown.
    if (source.isEmpty())
        return noSourceError;
    // Target and source are appended together, and only once the line is accepted. The two lists
    // belong together by index, so an entry added to just one would pair all later targets with
    // the wrong sources.
    dst << target;
    src << (source.startsWith('/') ? source : sourceBase + source);
    return QString();
}

// Joins the lines of a free text with one blank: "a" and then "b" give "a b". A text that already
// holds something when reading starts is continued, not replaced.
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

// An empty list gives no text at all, not even its comment block. Entries are written as they
// stand, one to a line, so one that holds a line end would be read back as two; uncarriedName is
// the test for that. The "#" lines of the comment are skipped by the reader.
QString listSection(const char *comment, const QString &keyword, const QStringList &entries)
{
    if (entries.isEmpty())
        return QString();
    QString text = QString::fromLatin1(comment) + "\n" + keyword + "\n";
    for (const QString &entry : entries)
        text += entry + "\n";
    return text + "!END\n\n\n";
}

// Pairs the lists by index. A source list that is too short gives empty sources, since value()
// returns an empty string past the end where operator[] must not be used. An empty target makes a
// line beginning with " < ", which splitPair reads back as an empty target.
QStringList pairLines(const QStringList &targets, const QStringList &sources)
{
    QStringList lines;
    for (int i = 0; i < targets.size(); ++i)
        lines << targets[i] + " < " + sources.value(i);
    return lines;
}

} // namespace

// Takes blanks from both ends but line ends only from the back, so " a \n" becomes "a". Tabs and
// other white space stay part of the text. The second loop stops at start, so a text of nothing
// but blanks becomes empty.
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

// Tells why name would not survive being written at place and read back by readDescription; empty
// when it would. Each test mirrors something the reader does, so a change in how lines are
// stripped, split or decoded needs its counterpart here.
QString uncarriedName(const QString &name, DescriptionPlace place)
{
    const bool startsLine = place == WHOLE_LINE || place == LINE_START;
    // At LINE_START more text follows the name on its line, so a blank at its end is not at the
    // end of the line and is not tested here.
    const bool endsLine = place != LINE_START;
    if (name.contains('\n'))
        return "holds a line end";
    for (const QChar c : name) {
        // The reader decodes each byte as one Latin-1 character, so nothing above U+00FF can come
        // back: "é" (U+00E9) passes, while the euro sign (U+20AC) does not.
        if (c.unicode() > 0xff)
            return "holds a character that Latin-1 does not have";
    }
    // Keyword values are cut at the next colon and trimmed of all white space, tabs included.
    // Entry lines lose only blanks, hence the narrower tests in the other branches.
    if (place == KEYWORD_VALUE) {
        if (name.contains(':'))
            return "holds ':', which ends the value of a keyword";
        if (!name.isEmpty() && (name.front().isSpace() || name.back().isSpace()))
            return "begins or ends with white space";
    } else if (name.startsWith(' ')) {
        return "begins with a blank";
    } else if (endsLine && name.endsWith(' ')) {
        return "ends with a blank";
    }
    // The reader looks at the first character after stripping blanks. A name that begins with a
    // blank has been refused above, so testing the first character is enough here.
    if (startsLine && name.startsWith('#'))
        return "begins with '#', which makes a comment of its line";
    if (startsLine && name.startsWith('!'))
        return "begins with '!', which makes a keyword of its line";
    // splitPair ends the source at a second "<", so the rest of such a name would be lost.
    if (place == PAIR_SOURCE && name.contains('<'))
        return "holds '<'";
    if ((place == PAIR_SOURCE || place == KEYWORD_VALUE) && name.contains('\\'))
        return "holds '\\', which a source path reads as '/'";
    return QString();
}

// Fills update from the description at path and stops at the first error, with what was read
// before it left in place. Lists and free texts are added to and the single values are
// overwritten, so update should be a fresh object unless adding to earlier contents is wanted.
QString readDescription(const QString &path, CUpdateDescription &update)
{
    QFile file(path);
    // A named pipe or a device would keep the reader waiting, maybe for ever.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return "Cannot open file " + path + " for reading";
    // Only these two are reset, since a description without their keywords means no for both. When
    // the file cannot be opened, the function has returned before this and they keep their old
    // values.
    update.onhold = false;
    update.blocking = false;
    CBundleHeader &h = update.header;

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
        // Whatever follows a NUL byte in a line is dropped, so that no NUL gets into a name or
        // text.
        const qsizetype nul = raw.indexOf('\0');
        if (nul >= 0)
            raw.truncate(nul);
        QString line = QString::fromLatin1(raw);
        stripSpaces(line);
        if (line.isEmpty() || line.startsWith('#'))
            continue;

        if (line.startsWith('!')) {
            // A keyword line of whatever kind closes the open section, so "!END" needs no action
            // of its own, and a single-value keyword inside a section ends that section as well.
            section = SEC_NONE;
            if (line.startsWith("!UPDATE_ID")) {
                h.id = keywordValue(line);
            } else if (line.startsWith("!ON_HOLD")) {
                // Only "yes", in upper or lower case, turns the flag on; an empty value or other
                // text leaves it off. BLOCKING is read the same way.
                update.onhold = keywordValue(line).compare("Yes", Qt::CaseInsensitive) == 0;
            } else if (line.startsWith("!BLOCKING")) {
                update.blocking = keywordValue(line).compare("Yes", Qt::CaseInsensitive) == 0;
            } else if (line.startsWith("!UPDATE_DATE")) {
                h.date = keywordValue(line);
            } else if (line.startsWith("!SOURCE_BASE")) {
                // The base applies to the copy and replace lines after this one, because
                // addFilePair joins it as each line is read. The slash is needed since base and
                // source are joined directly: "/base" and "bin/x" must give "/base/bin/x". An
                // empty value becomes "/".
                update.sourceBase = keywordValue(line);
                if (!update.sourceBase.endsWith('/'))
                    update.sourceBase += '/';
            } else if (!line.startsWith("!END")) {
                // No word in the table is the beginning of another, so its order does not matter;
                // a new keyword must keep that true or stand before the shorter one. Text after
                // the word on the same line is ignored.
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
            appendText(h.description, line);
            break;
        case SEC_COPY:
            err = addFilePair(line, update.sourceBase, "UPDATE_COPY",
                              "No source file in copy section", h.copy, update.copySrc);
            break;
        case SEC_REPLACE:
            err = addFilePair(line, update.sourceBase, "UPDATE_REPLACE",
                              "No source file in replce section", h.replace, update.replaceSrc);
            break;
        // A name alone, whole, whether its ":" are written escaped or not.
        case SEC_REMOVE:
            h.remove << escapeName(plainName(line));
            break;
        case SEC_BACKUP:
            // A line that is just ":" is kept as it stands and does not go through the escaping
            // meant for names.
            h.backup << (line == ":" ? line : escapeName(plainName(line)));
            break;
        case SEC_LINKS:
            splitPair(line, target, source);
            // Both lists grow for each line, so a link name and its target share an index.
            h.linkNames << target;
            h.linkTargets << source;
            break;
        case SEC_PERMISSIONS:
            // Only the presence of a colon is checked; the code after it is taken over unread.
            if (line.contains(':'))
                h.permissions << line;
            else
                err = "No permissions given in UPDATE_PERMISSIONS";
            break;
        case SEC_COMMANDS:
            h.commands << line;
            break;
        case SEC_MESSAGE:
            appendText(h.message, line);
            break;
        }
    }
    file.close();
    return err;
}

QString readDescFile(QString path, QStringList &copyDst, QStringList &copySrc,
                     QStringList &replaceDst, QStringList &replaceSrc, QStringList &remove,
                     QStringList &backup, QStringList &permissions, QStringList &linkNames,
                     QStringList &linkTargets, QStringList &commands, QString &id, QString &date,
                     QString &sourceBase, QString &description, QString &message, bool &onhold,
                     bool &blocking)
{
    // Gives readDescription's results as separate variables. A field added to CUpdateDescription
    // or CBundleHeader reaches these callers only when it gets a parameter and a swap here.
    CUpdateDescription update;
    CBundleHeader &h = update.header;
    // The caller's values go in and the results come back out, so that the
    // reader adds to them as it would to its own.
    auto exchange = [&] {
        std::swap(h.copy, copyDst);
        std::swap(update.copySrc, copySrc);
        std::swap(h.replace, replaceDst);
        std::swap(update.replaceSrc, replaceSrc);
        std::swap(h.remove, remove);
        std::swap(h.backup, backup);
        std::swap(h.permissions, permissions);
        std::swap(h.linkNames, linkNames);
        std::swap(h.linkTargets, linkTargets);
        std::swap(h.commands, commands);
        std::swap(h.id, id);
        std::swap(h.date, date);
        std::swap(update.sourceBase, sourceBase);
        std::swap(h.description, description);
        std::swap(h.message, message);
        std::swap(update.onhold, onhold);
        std::swap(update.blocking, blocking);
    };
    // Swapping twice puts each value back in its own variable, so one list of swaps serves both
    // directions. The second call comes before err is returned, so the caller gets its contents
    // back after a failure too, with whatever was read up to the error.
    exchange();
    const QString err = readDescription(path, update);
    exchange();
    return err;
}

// Writes update in the form that readDescription reads. onhold and blocking are texts put in as
// given, and an empty one leaves its block out; the flags in update are not consulted.
QString descriptionText(const CUpdateDescription &update, const QString &onhold,
                        const QString &blocking)
{
    const CBundleHeader &h = update.header;
    auto comment = [](const char *text) { return QString::fromLatin1(text); };
    QString text = "\n";
    text += comment(idComment) + "\n!UPDATE_ID:  " + h.id + "\n\n\n";
    // The date written is today's; the one in the header is not used.
    text += comment(dateComment) + "\n\n!UPDATE_DATE:  "
            + QDate::currentDate().toString("dd.MM.yy") + "\n\n\n";
    if (!onhold.isEmpty())
        text += comment(onholdComment) + "\n!ON_HOLD:  " + onhold + "\n\n\n";
    if (!blocking.isEmpty())
        text += comment(blockingComment) + "\n!BLOCKING:  " + blocking + "\n\n\n";
    text += comment(descriptionComment) + "\n!UPDATE_DESCRIPTION\n";
    if (!h.description.isEmpty())
        text += h.description + "\n";
    text += "!END\n\n\n";
    // Has to come before the copy and replace sections, because the reader applies the base only
    // to lines after it. Sources that begin with a slash do not get it a second time.
    if (!update.sourceBase.isEmpty())
        text += comment(sourceBaseComment) + "\n!SOURCE_BASE: " + update.sourceBase + "\n\n\n";
    text += listSection(copyComment, "!UPDATE_COPY", pairLines(h.copy, update.copySrc));
    text += listSection(replaceComment, "!UPDATE_REPLACE", pairLines(h.replace, update.replaceSrc));
    text += listSection(linksComment, "!UPDATE_LINKS", pairLines(h.linkNames, h.linkTargets));
    text += listSection(removeComment, "!UPDATE_REMOVE", h.remove);
    text += listSection(backupComment, "!UPDATE_BACKUP", h.backup);
    text += listSection(permissionsComment, "!UPDATE_PERMISSIONS", h.permissions);
    text += listSection(commandsComment, "!UPDATE_COMMANDS", h.commands);
    // The message block is written even when there is no text, as is the description block above.
    // An empty block reads back as an empty text.
    text += comment(messageComment) + "\n!UPDATE_MESSAGE\n";
    if (!h.message.isEmpty())
        text += h.message + "\n";
    text += "!END\n";
    return text;
}

// Builds an example description for authors to edit. It goes through descriptionText, so the
// example follows the written format by itself. No date is set, as descriptionText puts in the
// current one.
QString descriptionTemplate()
{
    CUpdateDescription update;
    CBundleHeader &h = update.header;
    h.id = "9.0-001";
    h.description = "Faster start-up of {b}rivad{/b} and {b}zizid{/b};\n"
                    "{b}azoduza{/b} reads the new input format.";
    update.sourceBase = "/local-path";
    // Six targets for the six sources below, paired by position. The empty target and ":5555" both
    // place a directory at the installation root, the second with a permission code.
    h.copy = QStringList{"bin/rivad:5555", "bin/zizid:5555", "bin/azoduza:5555",
                         "*:6644",         "",               ":5555"};
    // The "*" target takes its source as written, so that source is
    // relative: the source base puts it below /local-path/bin/.
    update.copySrc = QStringList{"/local-path/bin/rivad",    "/local-path/bin/zizid",
                                 "$TESK_LOCAL/bin/azoduza",  "bin/rivad.dat",
                                 "/local-path/root_patch_1/", "/local-path/root_patch_2/"};
    h.replace = QStringList{"bin/rivad_mpi:5555", "bin/zizid_mpi:5555", "bin/azoduza_mpi:5555"};
    update.replaceSrc = QStringList{"/local-path/bin/rivad_mpi", "/local-path/bin/zizid_mpi",
                                    "$TESK_LOCAL/bin/azoduza_mpi"};
    h.linkNames = QStringList{"bin/update:exe"};
    h.linkTargets = QStringList{"libexec/update"};
    h.remove = QStringList{"share/data_dir"};
    h.backup = QStringList{"share/xxx/file1.dat", "lib/xxx/file2.o"};
    h.permissions = QStringList{"bin/rivad:5555", "share/rivad:6644"};
    h.commands = QStringList{"python2 ./bin/prepare.py"};
    h.message = "Check this and that";
    return descriptionText(update, "NO", "NO");
}

QString makeBundleFromDescFile(CSeriesData &series, const QString &dir, const QString &descFile,
                               bool force, bool verbose)
{
    // The lock is taken before the series file is read, and its object lives until the function
    // returns, past the writer's work. Leftovers are cleared only once the lock has been obtained.
    CSeriesLock lock(dir);
    QString err = lock.take();
    if (err.isEmpty())
        err = lock.clearLeftovers(series);
    if (!err.isEmpty())
        return err;
    err = CUpdateSeries(series).load(QDir(dir).filePath(series.xmlName), force);
    if (!err.isEmpty())
        return err;
    if (verbose) {
        if (series.items.isEmpty())
            printConsoleLine(" --- xml updates file initialised");
        else
            printConsoleLine(QString::asprintf(" --- xml updates file read, total %i updates",
                                               int(series.items.size())));
    }

    CUpdateDescription update;
    // The description is read and checked in full before the writer is created, so an incomplete
    // one ends the run before addUpdate is called.
    err = readDescription(descFile, update);
    if (!err.isEmpty())
        return err;
    const CBundleHeader &h = update.header;
    if (h.id.isEmpty())
        return "No update id specified";
    // Clients fetch the bundle by its id in a URL.
    if (!fetchableUpdateId(h.id))
        return badIdError(h.id);
    if (h.date.isEmpty())
        return "No update date specified";
    if (h.description.isEmpty())
        return "No update description given";
    // Replacements, links, permissions or commands alone do not make an update: at least one copy
    // or remove entry is required.
    if (h.copy.isEmpty() && h.remove.isEmpty())
        return "No update actions (copy/remove) specified";
    if (verbose)
        printConsoleLine(" --- description file read and understood");

    CBundleWriter writer(series, verbose);
    writer.setForClients(true);
    return writer.addUpdate(dir, update, force);
}
