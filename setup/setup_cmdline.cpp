#include "setup_cmdline.h"

#include "qtx_guardedfile.h"
#include "setup_window.h"

#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CommandLine::CommandLine()
{
    qstrncpy(osKey, "lin64", sizeof(osKey));
    stamp[0] = 0;
}

namespace {

// Decimal as strtol reads it: leading blanks and a sign, stops at the first
// other character, no digits give 0.
int readInteger(const char *word)
{
    long n = strtol(word, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return int(n);
}

} // namespace

CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine cl;
    int i = 1;
    while (i < argc) {
        const char *word = argv[i];
        // Index of the last word this option took.
        int last = i;
        bool ruleT = true;
        if (!strcmp(word, "-version")) {
            cl.action = CommandLine::VERSION;
            return cl;
        } else if (!strcmp(word, "-uri")) {
            if (i + 1 < argc)
                cl.uri = argv[last = i + 1];
        } else if (!strcmp(word, "-check-silent")) {
            cl.mode = MODE_CHECK_SILENT;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                cl.checkFile = argv[last = i + 1];
        } else if (!strcmp(word, "-check-active")) {
            cl.mode = MODE_CHECK_ACTIVE;
        } else if (!strcmp(word, "-expert")) {
            cl.expert = true;
        } else if (!strcmp(word, "-download-only")) {
            cl.downloadOnly = true;
        } else if (!strcmp(word, "-oskey")) {
            if (i + 1 < argc)
                qstrncpy(cl.osKey, argv[last = i + 1], sizeof(cl.osKey));
        } else if (!strcmp(word, "-stamp")) {
            if (i + 1 < argc)
                qstrncpy(cl.stamp, argv[last = i + 1], sizeof(cl.stamp));
        } else if (!strcmp(word, "-auto")) {
            cl.mode = MODE_AUTO;
            ruleT = false;
        } else {
            cl.action = CommandLine::USAGE;
            return cl;
        }
        i = last + 1;
        // A check mode takes the next two words as "-timeout n", and drops
        // them whatever they are.
        if (ruleT && (cl.mode == MODE_CHECK_SILENT || cl.mode == MODE_CHECK_ACTIVE) && i + 1 < argc) {
            if (!strcmp(argv[i], "-timeout"))
                cl.timeout = readInteger(argv[i + 1]);
            i += 2;
        }
    }
    return cl;
}

static const char usageText[] =
    "\n"
    " TESK Divuvuv Idarava\n"
    " ~~~~~~~~~~~~~~~~~~~~\n"
    "\n"
    " Usage:\n"
    " \n"
    " In the following, square brackets denote optional argument, and\n"
    " arguments' order of appearance is fixed.\n"
    " \n"
    " %s [-uri URI] [-stamp stamp]\n"
    " - instructs Divuvuv Idarava to use given URI instead of the\n"
    " hardcoded one. The URI may be path to local directory with full\n"
    " update package\n"
    " \n"
    " %s [-uri URI] [-expert] [-pre] [-stamp stamp]\n"
    " - starts Divuvuv Idarava in graphical mode. If '-expert' keyword\n"
    " is given, Divuvuv Idarava will show 'hidden' (on-hold) updates,\n"
    " which are issued prior public updates for testing\n"
    " \n"
    " %s -version\n"
    " - prints Divuvuv Idarava's version\n"
    " \n"
    " %s [-uri URI] [-expert] [-pre] [-stamp stamp] -check-silent [filename [-timeout n]]\n"
    " - starts Divuvuv Idarava in hidden mode. After finishing, file\n"
    " 'filename' will contain '-1' if internet connection cannot be\n"
    " established, and number of new updates and total number of\n"
    " updates otherwise. If timeout is specified, Divuvuv Idarava will\n"
    " terminate after 'n' milliseconds\n"
    " \n"
    " %s [-uri URI] [-expert] [-pre] [-stamp stamp] -check-active [-timeout n]\n"
    " - starts Divuvuv Idarava in hidden mode, but turns it into\n"
    " graphical mode if new updates are found. If timeout is\n"
    " specified, Divuvuv Idarava will terminate after 'n' milliseconds,\n"
    " unless progressed into the active (graphical) mode\n"
    "\n"
    " %s [-uri URI] [-expert] [-pre] [-stamp stamp] -auto\n"
    " - starts Divuvuv Idarava in auto mode, which is checking for new\n"
    " updates and installing new ones in non-graphical mode.\n"
    "\n"
    " %s [-uri URI] [-expert] [-pre] [-stamp stamp] -download-only\n"
    " - starts Divuvuv Idarava in download-only, which is used in a wrapper\n"
    " script, where changes are applied in a separate process,\n";

void printInstructions(const char *path)
{
    // The path is spliced in as it is: it is never read as a format.
    const char *p = usageText;
    const char *mark;
    while ((mark = strstr(p, "%s")) != nullptr) {
        fwrite(p, 1, size_t(mark - p), stdout);
        fputs(path, stdout);
        p = mark + 2;
    }
    fputs(p, stdout);
    fflush(stdout);
}

QString checkResultLine(const QString &errorText, bool expired, int nofNew, int total)
{
    if (!errorText.isEmpty())
        return QStringLiteral("-1");
    if (expired)
        return QString("254 %1").arg(total);
    return QString("%1 %2").arg(nofNew).arg(total);
}

int checkExitStatus(const QString &errorText, bool expired, int nofNew)
{
    if (!errorText.isEmpty())
        return 255;
    if (expired)
        return 254;
    return nofNew < 254 ? nofNew : 253;
}

namespace {

// Links in a row, at most, as the system follows them.
const int maxLinks = 40;

// The unit's texts name the file; the run's message names it already.
QString reasonOnly(const QString &text, const QString &path)
{
    const QString prefix = "Cannot write file '" + path + "': ";
    return text.startsWith(prefix) ? text.mid(prefix.size()) : text;
}

// Where the links from path lead, each judged by the rule the system applies
// to links in shared folders; error says why one may not be followed. A
// link whose target has no name (another process's descriptor) ends the
// walk: the system itself opens what it leads to.
QString followLinks(const QString &path, QString *error)
{
    QString at = path;
    for (int hop = 0; hop < maxLinks; ++hop) {
        const QFileInfo info(at);
        const qtx::GuardedFolder folder(info.path());
        if (!folder.isOpen() || folder.kind(info.fileName()) != qtx::GuardedFolder::Link)
            return at;
        if (!folder.mayFollow(info.fileName())) {
            *error = "'" + at + "' is a symbolic link of another account in a folder that every account may "
                                "write to; it was not followed";
            return QString();
        }
        at = info.symLinkTarget();
    }
    *error = "'" + path + "' leads through too many symbolic links";
    return QString();
}

// The descriptors open when the program began (noteHandedDescriptors).
QList<int> handedDescriptors;

bool allDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Whether folder is a name of the program's own descriptor table: the
// "fd" folder of its process (/proc/self/fd, /proc/PID/fd) or of one of its
// threads (/proc/thread-self/fd, /proc/PID/task/TID/fd, /proc/TID/fd), which
// all share the one table.
bool ownDescriptorTable(const QString &folder)
{
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty() || !real.endsWith(QLatin1String("/fd")))
        return false;
    const QString process = "/proc/" + QString::number(::getpid());
    const QString owner = real.chopped(3);
    if (owner == process)
        return true;
    // A thread is named below its process's "task", and by its id alone.
    const QString thread = owner.section('/', -1);
    if (!allDigits(thread))
        return false;
    if (owner == process + "/task/" + thread)
        return true;
    return owner == "/proc/" + thread && QFileInfo::exists(process + "/task/" + thread);
}

// N when path names the program's own descriptor N: an entry of its own
// descriptor table under /proc (which /dev/fd is), or a link that leads to
// one, as /dev/stdout does; -1 otherwise. Opened by name, such an entry
// would open the file behind the descriptor anew, and a rename would
// replace that file: the caller's log a result is appended to.
int ownDescriptor(const QString &path)
{
    QString at = path;
    for (int hop = 0; hop <= maxLinks; ++hop) {
        const QFileInfo info(at);
        if (allDigits(info.fileName()) && ownDescriptorTable(info.path())) {
            bool ok = false;
            const int n = info.fileName().toInt(&ok);
            return ok ? n : -1;
        }
        const qtx::GuardedFolder folder(info.path());
        // A link the shared-folder rule refuses is refused by the caller.
        if (!folder.isOpen() || folder.kind(info.fileName()) != qtx::GuardedFolder::Link
            || !folder.mayFollow(info.fileName()))
            return -1;
        at = info.symLinkTarget();
    }
    return -1;
}

// The caller's descriptor, at the place the caller left it: appended where
// it was opened to append, after what the program printed itself. A number
// the caller did not hand over may be one the program opened meanwhile.
QString writeOwnDescriptor(int fd, const QByteArray &line)
{
    if (!handedDescriptors.contains(fd) || ::fcntl(fd, F_GETFD) == -1)
        return qt_error_string(EBADF);
    std::fflush(stdout);
    std::fflush(stderr);
    return qtx::writeAllTo(fd, line.constData(), line.size()) ? QString() : qt_error_string(errno);
}

// A new file renamed over the name, with the old one's owner, group and mode.
QString saveResult(const QString &path, const QByteArray &line)
{
    return reasonOnly(qtx::saveGuarded(path, line, QString(), true), path);
}

// A pipe or a device is written as it stands: never made, replaced or
// renamed.
QString writeStream(int fd, const QByteArray &line)
{
    int cause = qtx::writeAllTo(fd, line.constData(), line.size()) ? 0 : errno;
    if (::close(fd) != 0 && !cause && errno != EINTR)
        cause = errno;
    return cause ? qt_error_string(cause) : QString();
}

} // namespace

QString writeCheckResultFile(const char *path, const QByteArray &line)
{
    // The name is taken byte for byte, as the command line gave it.
    const QString name = QFile::decodeName(QByteArray(path));
    const int own = ownDescriptor(name);
    if (own >= 0)
        return writeOwnDescriptor(own, line);
    const QFileInfo info(name);
    const qtx::GuardedFolder folder(info.path());
    QString error;
    switch (folder.kind(info.fileName())) {
    case qtx::GuardedFolder::Pipe:
    case qtx::GuardedFolder::Device: {
        const int fd = folder.openStream(info.fileName(), false, &error);
        return fd < 0 ? error : writeStream(fd, line);
    }
    case qtx::GuardedFolder::Link: {
        const QString end = followLinks(name, &error);
        if (!error.isEmpty())
            return error;
        struct stat target = {};
        if (::stat(path, &target) != 0) {
            // Nothing at the end: the result is made there, as a shell would.
            return errno == ENOENT ? saveResult(end, line) : qt_error_string(errno);
        }
        if (S_ISREG(target.st_mode)) {
            const QString real = QFileInfo(name).canonicalFilePath();
            return real.isEmpty() ? qt_error_string(ENOENT) : saveResult(real, line);
        }
        const int fd = folder.openStream(info.fileName(), true, &error);
        return fd < 0 ? error : writeStream(fd, line);
    }
    case qtx::GuardedFolder::Socket:
        return qtx::GuardedFolder::wrongKind(name, qtx::GuardedFolder::Socket);
    default:
        // A plain file or nothing: written aside and renamed over the name,
        // so that a failed write leaves the old result. A folder there
        // fails the rename.
        return saveResult(name, line);
    }
}

void noteHandedDescriptors()
{
    handedDescriptors.clear();
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        if (ok && fd != ::dirfd(dir))
            handedDescriptors.append(fd);
    }
    ::closedir(dir);
}

void post_process(CSetupWindow &window, int mode, char *checkFile, int &status)
{
    if (mode < MODE_CHECK_SILENT)
        return;
    QString error = window.getErrorText();
    bool expired = window.isExpired();
    int nofNew = window.getNofNewUpdates();
    status = checkExitStatus(error, expired, nofNew);
    // Only the silent check writes the file: a file named after
    // -check-silent is left alone when a later -auto took over the mode.
    if (checkFile && mode == MODE_CHECK_SILENT) {
        const QString line = checkResultLine(error, expired, nofNew, window.getTotalNofUpdates());
        const QString failure = writeCheckResultFile(checkFile, line.toLatin1());
        if (!failure.isEmpty()) {
            // A script must not take the old content for this run's result.
            fprintf(stderr, "Setup cannot write the check result file '%s': %s\n", checkFile,
                    failure.toLocal8Bit().constData());
            fflush(stderr);
            status = 255;
        }
    }
}
