// Command line: the parsed values for each word sequence, the check result
// line and exit status, and the usage text.

#include "envskip.h"
#include "setup_cmdline.h"
#include "stdoutcapture.h"
#include "testfiles.h"
#include "usagetext.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Turns a list of words into the argc and argv that main would get. The pointers in argv lead into
// the arrays in words, so words must not change after construction.
struct Args
{
    std::vector<QByteArray> words;
    std::vector<char *> argv;

    explicit Args(const QStringList &list)
    {
        // Index 0 is the program's own path, as in a real call, so the words under test start at
        // index 1.
        words.push_back("/opt/tesk-9/bin/raduda");
        for (const QString &w : list)
            words.push_back(w.toLocal8Bit());
        // The pointers are taken in a second loop, once words has its final size and its elements
        // no longer move.
        for (QByteArray &w : words)
            argv.push_back(w.data());
        // main's argv ends with a null pointer too. argc() counts words and so leaves this entry
        // out.
        argv.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
};


} // namespace

// Covers the command line from the words to the outcome: parsing, the result line and exit status
// of a check, the usage text, and writing the result line to a file, pipe, device or descriptor.
class TestCmdline : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void longValuesAreCut();
    void exitStatus_data();
    void exitStatus();
    void usageTextShape();
    void checkResultFile_data();
    void checkResultFile();
    void checkResultFileRelative();
    void checkResultDescriptor_data();
    void checkResultDescriptor();
    void checkResultOtherProcessDescriptor();
};

// The expected mode is 2 for a silent check, 3 for an active one, 4 for auto and -1 if no mode was
// given. A timeout of -1 likewise means that none was given, and "lin64" is the key expected
// without -oskey.
void TestCmdline::parse_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<bool>("downloadOnly");
    QTest::addColumn<QString>("osKey");
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("uri");       // "<none>" for null
    QTest::addColumn<QString>("checkFile"); // "<none>" for null
    QTest::addColumn<int>("timeout");

    const int R = CommandLine::RUN, V = CommandLine::VERSION, U = CommandLine::USAGE;
    const QString none = "<none>";
    // Keeps a row to one call. The arguments after the words follow the order of the columns
    // above.
    auto row = [&](const char *name, QStringList w, int a, int m, bool e, bool d, QString k, QString s, QString u,
                   QString f, int t) { QTest::newRow(name) << w << a << m << e << d << k << s << u << f << t; };

    row("no words", {}, R, -1, false, false, "lin64", "", none, none, -1);
    row("version", {"-version"}, V, -1, false, false, "lin64", "", none, none, -1);
    // "-pre" alone leads to the usage text, so this row shows that parsing ends at "-version".
    row("version then junk", {"-version", "-pre", "x"}, V, -1, false, false, "lin64", "", none, none, -1);
    // The mode set by the earlier word stays in the result, although the action is VERSION.
    row("auto then version", {"-auto", "-version"}, V, 4, false, false, "lin64", "", none, none, -1);
    row("pre", {"-pre"}, U, -1, false, false, "lin64", "", none, none, -1);
    row("unknown word", {"hello"}, U, -1, false, false, "lin64", "", none, none, -1);
    row("case matters", {"-Expert"}, U, -1, false, false, "lin64", "", none, none, -1);
    row("all plain options",
        {"-uri", "/srv/x", "-expert", "-download-only", "-oskey", "osx64", "-stamp", "S1"},
        R, -1, true, true, "osx64", "S1", "/srv/x", none, -1);
    // An option that lacks its value at the end of the line is passed over. The run goes on with
    // the default and no usage text.
    row("option value at the end", {"-uri"}, R, -1, false, false, "lin64", "", none, none, -1);
    row("oskey at the end", {"-oskey"}, R, -1, false, false, "lin64", "", none, none, -1);
    row("stamp at the end", {"-stamp"}, R, -1, false, false, "lin64", "", none, none, -1);
    row("silent alone", {"-check-silent"}, R, 2, false, false, "lin64", "", none, none, -1);
    // A word without a dash right after "-check-silent" is the result file. The rows below show
    // that "-timeout" or "-expert" in that place is not taken for one.
    row("silent with file", {"-check-silent", "res.txt"}, R, 2, false, false, "lin64", "", none, "res.txt", -1);
    row("silent file timeout", {"-check-silent", "res.txt", "-timeout", "500"}, R, 2, false, false, "lin64", "",
        none, "res.txt", 500);
    row("silent timeout no file", {"-check-silent", "-timeout", "500"}, R, 2, false, false, "lin64", "", none, none,
        500);
    // One single word follows the check word, too few for an option with its value, so "-expert"
    // is read as usual.
    row("silent then one option", {"-check-silent", "-expert"}, R, 2, true, false, "lin64", "", none, none, -1);
    row("active timeout", {"-check-active", "-timeout", "5"}, R, 3, false, false, "lin64", "", none, none, 5);
    // The two words after the check word stand where its timeout pair belongs and are dropped if
    // they are something else. "-timeout" then comes at a place where it is not accepted, which
    // gives the usage text.
    row("active eats uri pair", {"-check-active", "-uri", "/p", "-timeout", "5"}, U, 3, false, false, "lin64", "",
        none, none, -1);
    // The same words as above with "-uri" in front. The pair after the check word is now the
    // timeout, and the line is valid.
    row("uri before active", {"-uri", "/p", "-check-active", "-timeout", "5"}, R, 3, false, false, "lin64", "", "/p",
        none, 5);
    // After the file, "-expert" and "-timeout" are dropped as a pair. The "5" left over is an
    // unknown word.
    row("silent file drops expert pair", {"-check-silent", "f", "-expert", "-timeout", "5"}, U, 2, false, false,
        "lin64", "", none, "f", -1);
    // A timeout belongs to the two check modes. After "-auto", or without a mode, it leads to the
    // usage text.
    row("auto then timeout", {"-auto", "-timeout", "5"}, U, 4, false, false, "lin64", "", none, none, -1);
    row("timeout alone", {"-timeout", "5"}, U, -1, false, false, "lin64", "", none, none, -1);
    row("auto overrides check", {"-check-active", "-auto"}, R, 4, false, false, "lin64", "", none, none, -1);
    // A timeout pair is accepted again after "-expert" in a check mode, and the later value 9
    // replaces 7.
    row("option after check takes timeout", {"-check-active", "-timeout", "7", "-expert", "-timeout", "9"}, R, 3, true,
        false, "lin64", "", none, none, 9);
    // The number is read as atoi does it: leading blanks are skipped, the sign counts, and reading
    // stops at the first character that is no digit.
    row("timeout with blanks and sign", {"-check-active", "-timeout", "  -42xyz"}, R, 3, false, false, "lin64", "",
        none, none, -42);
    // Without digits the result is 0, which differs from the -1 that stands for no timeout.
    row("timeout without digits", {"-check-active", "-timeout", "abc"}, R, 3, false, false, "lin64", "", none, none,
        0);
    // "-stamp" and "X" are dropped as a pair, so the stamp stays empty, while "-expert" after them
    // is read normally.
    row("check drops stamp pair", {"-check-silent", "-stamp", "X", "-expert", "-oskey"}, R, 2, true, false,
        "lin64", "", none, none, -1);
}

void TestCmdline::parse()
{
    QFETCH(QStringList, words);
    Args args(words);
    CommandLine cl = parseCommandLine(args.argc(), args.argv.data());

    QFETCH(int, action);
    QCOMPARE(int(cl.action), action);
    // The remaining values are compared for a run alone. For VERSION and USAGE just the mode is
    // checked, so the other columns of those rows carry no weight.
    if (cl.action == CommandLine::RUN) {
        QFETCH(int, mode);
        QFETCH(bool, expert);
        QFETCH(bool, downloadOnly);
        QFETCH(QString, osKey);
        QFETCH(QString, stamp);
        QFETCH(QString, uri);
        QFETCH(QString, checkFile);
        QFETCH(int, timeout);
        QCOMPARE(cl.mode, mode);
        QCOMPARE(cl.expert, expert);
        QCOMPARE(cl.downloadOnly, downloadOnly);
        QCOMPARE(QString(cl.osKey), osKey);
        QCOMPARE(QString(cl.stamp), stamp);
        QCOMPARE(cl.uri ? QString(cl.uri) : QString("<none>"), uri);
        QCOMPARE(cl.checkFile ? QString(cl.checkFile) : QString("<none>"), checkFile);
        QCOMPARE(cl.timeout, timeout);
    } else {
        QFETCH(int, mode);
        QCOMPARE(cl.mode, mode);
    }
}

// A value that is too long is shortened without an error: the key to 111 characters and the stamp
// to 119.
void TestCmdline::longValuesAreCut()
{
    const QString longKey(500, 'k');
    const QString longStamp(500, 's');
    Args args({"-oskey", longKey, "-stamp", longStamp});
    CommandLine cl = parseCommandLine(args.argc(), args.argv.data());
    QCOMPARE(QString(cl.osKey), QString(111, 'k'));
    QCOMPARE(QString(cl.stamp), QString(119, 's'));

    // Values that fit exactly are kept whole.
    Args fit({"-oskey", QString(111, 'a'), "-stamp", QString(119, 'b')});
    // Exactly 111 and 119 characters must survive, so the limit is not one character too low.
    cl = parseCommandLine(fit.argc(), fit.argv.data());
    QCOMPARE(QString(cl.osKey), QString(111, 'a'));
    QCOMPARE(QString(cl.stamp), QString(119, 'b'));
}

// Exit statuses 254 and 255 are taken by "expired" and "error", so a number of new items can be
// reported up to 253. The printed line has no such limit.
void TestCmdline::exitStatus_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("nofNew");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    QTest::newRow("error text") << "Download data is corrupt, try again." << false << 3 << 9 << "-1" << 255;
    // An error outranks the expiry: the line is "-1" and the status 255, although expired is set
    // as well.
    QTest::newRow("error before expiry") << "x" << true << 3 << 9 << "-1" << 255;
    QTest::newRow("expired, 12 offered") << "" << true << 3 << 12 << "254 12" << 254;
    QTest::newRow("expired, no list") << "" << true << -1 << -1 << "254 -1" << 254;
    QTest::newRow("up to date") << "" << false << 0 << 5 << "0 5" << 0;
    QTest::newRow("some new") << "" << false << 4 << 17 << "4 17" << 4;
    QTest::newRow("253 new") << "" << false << 253 << 300 << "253 300" << 253;
    // The line gives the true count of 254, while the status stops at 253 so that it is not
    // mistaken for "expired".
    QTest::newRow("254 new") << "" << false << 254 << 300 << "254 300" << 253;
    QTest::newRow("300 new") << "" << false << 300 << 310 << "300 310" << 253;
    // A process status keeps the low eight bits, so a caller that exits with this -1 is seen by
    // the shell as 255.
    QTest::newRow("no update list") << "" << false << -1 << -1 << "-1 -1" << -1;
}

void TestCmdline::exitStatus()
{
    QFETCH(QString, error);
    QFETCH(bool, expired);
    QFETCH(int, nofNew);
    QFETCH(int, total);
    QFETCH(QString, line);
    QFETCH(int, status);
    QCOMPARE(checkResultLine(error, expired, nofNew, total), line);
    // The total has no influence on the status, so it is not passed here.
    QCOMPARE(checkExitStatus(error, expired, nofNew), status);
}

void TestCmdline::usageTextShape()
{
    // A path holding "%s" or "%n" is printed as it is, never read as a format.
    QByteArray path = "/tmp/odd%s%n/raduda";
    // The function prints to the process's standard output, which is redirected to a file for the
    // call and then restored.
    const QByteArray text = captureStdout([&] { printInstructions(path.constData()); });
    QByteArray expected(expectedUsage);
    // The expected text holds PROG wherever the program's path belongs.
    expected.replace("PROG", path);
    QCOMPARE(text, expected);
    // Counting the path shows that it was printed whole at each of its 7 places, with "%s" and
    // "%n" intact.
    QCOMPARE(text.count(path), 7);
}

void TestCmdline::checkResultFile_data()
{
    // What stands at the name before: "" nothing, "file" (0640, with a
    // group of its own), "link" (to the other file), "dangling link",
    // "folder", "fifo" (read, or "unread"), "device" (a scratch node with
    // /dev/null's numbers, open to all), "link to device"; "no folder": the
    // folder of the name is missing. "sticky": the name lies in a folder
    // every account may write to, as /tmp, owned by "root" or "nobody", and
    // a link there is owned by the account that follows.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("sticky");   // "" not sticky, else the folder's owner
    QTest::addColumn<QString>("linkOwner"); // "" the test's own account
    QTest::addColumn<QString>("written");  // where "3 3" ends up: "name", "other", "gone", "fifo", ""
    QTest::addColumn<QString>("reason");   // @: the name

    QTest::newRow("new file") << "" << "" << "" << "name" << "";
    QTest::newRow("old result, mode and group kept") << "file" << "" << "" << "name" << "";
    // A link is followed, as the system follows it: the result goes to the
    // file it leads to, and the link stays.
    QTest::newRow("link to another file") << "link" << "" << "" << "other" << "";
    // The file the link names does not exist yet. Writing through the link creates it under that
    // name.
    QTest::newRow("dangling link") << "dangling link" << "" << "" << "gone" << "";
    QTest::newRow("name of a folder") << "folder" << "" << "" << "" << "Is a directory";
    QTest::newRow("folder missing") << "no folder" << "" << "" << ""
                                    << "Cannot open folder '@': No such file or directory";
    // A pipe or a device is written as it stands, never replaced.
    QTest::newRow("pipe that is read") << "fifo" << "" << "" << "fifo" << "";
    QTest::newRow("pipe that nobody reads") << "fifo unread" << "" << "" << ""
                                            << "'@' is a named pipe that nobody reads";
    QTest::newRow("device") << "device" << "" << "" << "" << "";
    QTest::newRow("link to a device") << "link to device" << "" << "" << "" << "";
    // The rule for links in shared folders: another account's link there
    // is not followed, and nothing changes; the folder owner's is.
    QTest::newRow("link of another account, sticky folder")
        << "link" << "root" << "nobody" << ""
        << "'@' is a symbolic link of another account in a folder that every account may write to; it was not "
           "followed";
    // Differs from the row above in the folder's owner alone, who is now also the owner of the
    // link.
    QTest::newRow("link of the folder's owner, sticky folder") << "link" << "nobody" << "nobody" << "other" << "";
    QTest::newRow("own link, sticky folder") << "link" << "root" << "" << "other" << "";
}

// Builds what stands at the name, writes the result once under a strict umask, and then checks the
// message, the places where the line may have gone, and that what stood at the name is still of
// the same kind.
void TestCmdline::checkResultFile()
{
    QFETCH(QString, before);
    QFETCH(QString, sticky);
    QFETCH(QString, linkOwner);
    QFETCH(QString, written);
    QFETCH(QString, reason);
    const bool asRoot = ::geteuid() == 0;
    if (!asRoot && (before == "device" || before == "link to device" || !sticky.isEmpty()))
        ENV_SKIP("needs root, to make a device node and hand entries to other accounts");
    // The entry belongs to the C library and may be overwritten by another lookup, so no other
    // account is looked up while it is in use. Without the account the chown calls would have no
    // owner to give.
    const passwd *nobody = ::getpwnam("nobody");
    if (asRoot && !nobody)
        ENV_SKIP("needs the account nobody");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString other = dir.filePath("other.txt");
    // Known content in a file beside the name. It shows whether a link was followed, and in the
    // other rows that the file was not touched.
    QVERIFY(writeFile(other, "root's own data"));
    QString folder = dir.path();
    if (!sticky.isEmpty()) {
        folder = dir.filePath("shared");
        QVERIFY(QDir().mkpath(folder));
        // Set explicitly, since the mode that mkdir gives is cut by the umask. 01777 is the sticky
        // bit plus full access for all accounts.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
        if (sticky == "nobody")
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    QString name = folder + "/result.txt";
    // Encodes folder/result.txt before the name may be changed below. It is used only in rows
    // where the name stays as it is here.
    const QByteArray encoded = QFile::encodeName(name);
    const QString fifo = dir.filePath("pipe");
    const QString device = dir.filePath("null");
    int reader = -1;
    struct stat old = {};
    if (before == "file") {
        QVERIFY(writeFile(name, "7 9"));
        // Mode, owner and group are set to values that a newly created file would not have under
        // the umask below, so a replacement that does not carry them over is noticed.
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);
        if (asRoot)
            QCOMPARE(::chown(encoded.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        QCOMPARE(::stat(encoded.constData(), &old), 0);
    } else if (before == "link") {
        QVERIFY(QFile::link(other, name));
    } else if (before == "dangling link") {
        QVERIFY(QFile::link(dir.filePath("gone.txt"), name));
    } else if (before == "folder") {
        // The inner folder keeps result.txt from being empty, so the last check can tell whether
        // its content survived.
        QVERIFY(QDir().mkpath(folder + "/result.txt/inside"));
    } else if (before == "no folder") {
        name = dir.filePath("missing/result.txt");
        // The message names the missing folder and not the file. The placeholder is filled here,
        // and the general replacement further down finds none left.
        reason.replace("@", dir.filePath("missing"));
    } else if (before.startsWith("fifo")) {
        name = fifo;
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // O_NONBLOCK lets the reading end open at once. A blocking open would wait for a writer,
        // and the writer is this same thread later on.
        if (before == "fifo")
            reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    } else if (before == "device" || before == "link to device") {
        QCOMPARE(::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // The umask cuts the mode given to mknod, so the full mode is set again.
        QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0666), 0);
        if (before == "device")
            name = device;
        else
            QVERIFY(QFile::link(device, name));
    }
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // target.
    if (linkOwner == "nobody")
        QCOMPARE(::lchown(encoded.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    reason.replace("@", name);

    // Under a strict umask, as a root cron job may run.
    const mode_t umask = ::umask(077);
    // The name is passed as the bytes of the file system's encoding, the form it has on a real
    // command line.
    const QString failure = writeCheckResultFile(QFile::encodeName(name).constData(), "3 3");
    ::umask(umask);
    QCOMPARE(failure, reason);

    // Unless the line was to go through a link to this file, its content must be as before. That
    // includes the link that was refused.
    QCOMPARE(readFile(other), QByteArray(written == "other" ? "3 3" : "root's own data"));
    if (written == "name") {
        const QFileInfo info(name);
        QVERIFY(!info.isSymLink());
        QVERIFY(info.isFile());
        QCOMPARE(readFile(name), QByteArray("3 3"));
    }
    if (written == "gone")
        QCOMPARE(readFile(dir.filePath("gone.txt")), QByteArray("3 3"));
    // Holds the mode, owner and group against those noted before the write, the umask of 077
    // notwithstanding.
    if (before == "file") {
        struct stat now = {};
        QCOMPARE(::stat(encoded.constData(), &now), 0);
        QCOMPARE(now.st_mode, old.st_mode);
        QCOMPARE(now.st_uid, old.st_uid);
        QCOMPARE(now.st_gid, old.st_gid);
    }
    if (before.contains("link"))
        QVERIFY(QFileInfo(name).isSymLink());
    if (before.startsWith("fifo")) {
        struct stat now = {};
        QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &now), 0);
        QVERIFY(S_ISFIFO(now.st_mode));
    }
    // The writer has closed its end by now, but the three bytes stay in the pipe as long as this
    // reader is open. The array starts zeroed, so the text is terminated.
    if (reader >= 0) {
        char text[16] = {};
        QCOMPARE(::read(reader, text, sizeof text), ssize_t(3));
        ::close(reader);
        QCOMPARE(QByteArray(text), QByteArray("3 3"));
    }
    // Had the node been replaced by a new file, it would no longer be a character device with
    // these numbers.
    if (before.contains("device")) {
        struct stat now = {};
        QCOMPARE(::lstat(QFile::encodeName(device).constData(), &now), 0);
        QVERIFY(S_ISCHR(now.st_mode));
        QCOMPARE(now.st_rdev, makedev(1, 3));
        QCOMPARE(now.st_mode & 07777, mode_t(0666));
    }
    // Nothing is left aside, whatever the outcome.
    const QStringList aside = QDir(folder).entryList({".result.txt.*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    QCOMPARE(aside, QStringList());
    if (before == "folder")
        QVERIFY(QFileInfo(folder + "/result.txt/inside").isDir());
}

// A name without a folder is in the working folder, as a script gives it.
void TestCmdline::checkResultFileRelative()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const QString failure = writeCheckResultFile("result.txt", "0 3");
    // The working folder belongs to the process, so it is put back before the first check. A
    // failing check leaves the function at once, and later tests would otherwise run in a deleted
    // folder.
    QVERIFY(QDir::setCurrent(home));
    QCOMPARE(failure, QString());
    QCOMPARE(readFile(dir.filePath("result.txt")), QByteArray("0 3"));
    // Hidden files are listed too, so a temporary file left beside the result would show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"result.txt"});
}

void TestCmdline::checkResultDescriptor_data()
{
    // The name given: @ stands for the descriptor's number, # for a
    // scratch folder holding links, %P for the process's id, %T for the id
    // of a second thread of it. "handed": open before the program noted its
    // descriptors; "opened later": opened by the run itself afterwards;
    // "closed": handed, then closed; "read only": handed but opened to read.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");

    QTest::newRow("/dev/fd/N") << "/dev/fd/@" << "handed" << "";
    QTest::newRow("/proc/self/fd/N") << "/proc/self/fd/@" << "handed" << "";
    // Every name of the one descriptor table under /proc.
    QTest::newRow("/proc/thread-self/fd/N") << "/proc/thread-self/fd/@" << "handed" << "";
    QTest::newRow("/proc/PID/fd/N") << "/proc/%P/fd/@" << "handed" << "";
    QTest::newRow("/proc/PID/task/PID/fd/N") << "/proc/%P/task/%P/fd/@" << "handed" << "";
    QTest::newRow("/proc/self/task/TID/fd/N") << "/proc/self/task/%T/fd/@" << "handed" << "";
    QTest::newRow("/proc/PID/task/TID/fd/N") << "/proc/%P/task/%T/fd/@" << "handed" << "";
    QTest::newRow("/proc/TID/fd/N") << "/proc/%T/fd/@" << "handed" << "";
    // "result", "thread" and "outer" are links that the test makes in its temporary folder,
    // leading to the descriptor in one or two steps.
    QTest::newRow("link to /proc/self/fd/N") << "#/result" << "handed" << "";
    QTest::newRow("link to /proc/thread-self/fd/N") << "#/thread" << "handed" << "";
    QTest::newRow("link to a link to /dev/fd/N") << "#/outer" << "handed" << "";
    // The number is valid and open for writing, but was not noted as handed over, so it is refused
    // with the same message as a closed one.
    QTest::newRow("opened by the run later") << "/dev/fd/@" << "opened later" << "Bad file descriptor";
    QTest::newRow("closed") << "/dev/fd/@" << "closed" << "Bad file descriptor";
    QTest::newRow("open to read only") << "/proc/self/fd/@" << "read only" << "Bad file descriptor";
}

// A descriptor the caller handed over gets the line where the caller left
// it: after what was there, appended, the file neither emptied nor
// replaced, and what the caller writes next follows it.
void TestCmdline::checkResultDescriptor()
{
    QFETCH(QString, name);
    QFETCH(QString, how);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath("cron.log");
    QVERIFY(writeFile(log, "before\n"));
    struct stat old = {};
    // Keeps the inode number, by which a file that was replaced under the same name can be
    // recognised.
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &old), 0);
    // The descriptors are noted before the log is opened. The call must also replace what earlier
    // rows noted, since the system may give out the same number again.
    if (how == "opened later")
        noteHandedDescriptors();
    // With O_APPEND each write goes to the end of the file, as with a shell's ">>".
    const int flags = how == "read only" ? O_RDONLY : O_WRONLY | O_APPEND;
    const int fd = ::open(QFile::encodeName(log).constData(), flags | O_CLOEXEC);
    QVERIFY(fd >= 0);
    auto closeLog = qScopeGuard([fd] { ::close(fd); });
    if (how != "opened later")
        noteHandedDescriptors();
    if (how == "closed") {
        // The descriptor is closed by hand here. Without the dismissal the guard would close the
        // same number again at the end, when it may belong to another file.
        closeLog.dismiss();
        QCOMPARE(::close(fd), 0);
    }
    const QString number = QString::number(fd);
    // The four links are made for every row, used or not, so the folder listing at the end is the
    // same throughout.
    QVERIFY(QFile::link("/proc/self/fd/" + number, dir.filePath("result")));
    QVERIFY(QFile::link("/proc/thread-self/fd/" + number, dir.filePath("thread")));
    QVERIFY(QFile::link("/dev/fd/" + number, dir.filePath("inner")));
    QVERIFY(QFile::link(dir.filePath("inner"), dir.filePath("outer")));
    // The thread's id is filled in further down, once the second thread has reported it.
    name.replace("@", number).replace("#", dir.path()).replace("%P", QString::number(::getpid()));

    // A second thread of the process, alive while the line is written.
    std::mutex lock;
    std::condition_variable changed;
    long tid = 0;
    bool done = false;
    // The thread notes its id and then waits, so its entries under /proc exist until the test is
    // over. The condition given to wait covers a wake-up without cause.
    std::thread second([&] {
        std::unique_lock<std::mutex> held(lock);
        tid = ::syscall(SYS_gettid);
        changed.notify_all();
        changed.wait(held, [&] { return done; });
    });
    // Ends the thread on every way out, including a failed check that returns early. Destroying a
    // std::thread that was not joined would terminate the program.
    auto endSecond = qScopeGuard([&] {
        {
            // The lock is released before join. The thread needs it to wake from its wait, so
            // holding it here would block both.
            std::lock_guard<std::mutex> held(lock);
            done = true;
        }
        changed.notify_all();
        second.join();
    });
    {
        std::unique_lock<std::mutex> held(lock);
        // Testing tid instead of just waiting also covers the case that the thread reported before
        // this point.
        changed.wait(held, [&] { return tid != 0; });
    }
    // The main thread's id equals the process id. A different number shows that the rows with %T
    // really name the second thread.
    QVERIFY(tid != ::getpid());
    name.replace("%T", QString::number(tid));

    const QString failure = writeCheckResultFile(QFile::encodeName(name).constData(), "3 3");
    QCOMPARE(failure, reason);
    if (reason.isEmpty())
        QVERIFY(::write(fd, "after\n", 6) == 6);
    // The line is written without a line end, so the caller's own text follows directly: "before",
    // a new line, then "3 3after". On a refusal the log keeps its first line alone.
    QCOMPARE(readFile(log), QByteArray(reason.isEmpty() ? "before\n3 3after\n" : "before\n"));
    struct stat now = {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &now), 0);
    // The same inode means that the line went into the caller's file and not into a new one put in
    // its place.
    QCOMPARE(now.st_ino, old.st_ino);
    for (const char *link : {"result", "thread", "inner", "outer"})
        QVERIFY(QFileInfo(dir.filePath(link)).isSymLink());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"cron.log", "inner", "outer", "result", "thread"}));
}

// Another process's descriptor of the same number is not the program's
// own: the file behind it gets the result, as any file named through a
// link does, and the program's own descriptor N is left alone.
void TestCmdline::checkResultOtherProcessDescriptor()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath("cron.log");
    const QString theirs = dir.filePath("theirs.log");
    QVERIFY(writeFile(log, "before\n"));
    QVERIFY(writeFile(theirs, "theirs\n"));
    const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    QVERIFY(fd >= 0);
    auto closeLog = qScopeGuard([fd] { ::close(fd); });
    const int other = ::open(QFile::encodeName(theirs).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    QVERIFY(other >= 0);
    // The other process holds its own file under the number of ours.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child leaves with _exit, or is killed, so it does not run the clean-up of the test
    // program it was copied from.
    if (child == 0) {
        if (::dup2(other, fd) < 0)
            ::_exit(1);
        // Keeps the child and its descriptor table alive until the guard below ends it. The loop
        // is needed because pause returns after a handled signal.
        for (;;)
            ::pause();
    }
    ::close(other);
    // Killing and then waiting leaves no child behind, also when a check fails.
    auto endChild = qScopeGuard([child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    });
    const QString theirName = QString("/proc/%1/fd/%2").arg(child).arg(fd);
    // Wait until the child has put its file there.
    for (int i = 0; i < 500 && QFileInfo(theirName).canonicalFilePath() != theirs; ++i)
        QTest::qSleep(10);
    // If the child failed, or did not get there within about five seconds, the test stops here and
    // does not go on to write to a name that leads elsewhere.
    QCOMPARE(QFileInfo(theirName).canonicalFilePath(), theirs);
    // Called while fd is open, so the program's own descriptor counts as handed over. A check of
    // the number alone would now write to the wrong log.
    noteHandedDescriptors();

    QCOMPARE(writeCheckResultFile(QFile::encodeName(theirName).constData(), "3 3"), QString());
    QCOMPARE(readFile(log), QByteArray("before\n"));
    // The earlier content is gone: the line replaces the file's text, whereas a descriptor of the
    // program's own is appended to.
    QCOMPARE(readFile(theirs), QByteArray("3 3"));
}

// This macro runs the tests without an application object.
QTEST_APPLESS_MAIN(TestCmdline)
#include "tst_cmdline.moc"
