// The demo server's installer script (demo/installer/tesk-install.sh, as the
// build serves it), run as the installation page runs it: in a temporary
// directory holding the package chunks, the empty "install.log" and a
// parameter file "sm_parameters.sh" written here line by line in the form
// the page writes, started as "./tesk-install.sh sm_parameters.sh".
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "envskip.h"
#include "testchild.h"
#include "testfiles.h"
#include "treeutil.h"

namespace {

// Each test fills a Params, has prepareWork() lay out a working directory from it, lets
// runInstaller() run the script there, and judges the Result together with the tree at the
// destination. The expected tree never comes from the script: unpacked() joins the same chunks,
// gives them to tar in a folder of its own, and tt::diff() compares the two snapshots. Tests share
// no state but the served files, which they only read, since each works in its own temporary
// folder. Whatever damages a chunk or the parameter file has to happen between prepareWork() and
// runInstaller(), because prepareWork() writes these files anew.
const QString made = QStringLiteral(DEMO_INSTALLER_DIR);
const QString scriptName = QStringLiteral("tesk-install.sh");
const QString successLine = QStringLiteral("Installation finished successfully.");

// One package of the task. The ref picks it in componentsOf() and ends its record in the parameter
// file; the subdir, relative to the destination, is both the path line of that record and the
// prefix its archive members must have.
struct Component
{
    QString name;
    QString ref;
    QString subdir;
    QString pattern; // empty for the phony package, which has no chunks
};

// The components of the demo task, in its order.
const QList<Component> demo = {
    {"TESK core", "core", "tesk-9", "tesk9-core.tgz"},
    {"Quick reference", "quickref", "tesk-9/share/doc", QString()},
    {"Examples", "examples", "tesk-9/examples", "tesk9-examples.tgz"},
    {"Tutorial", "tutorial", "tesk-9/tutorial", "tesk9-tutorial.tgz"},
};

// The result keeps the order of the demo list, whatever the order of refs, and a ref that is not
// in the list is dropped without a word. Tests that check the order of the log rely on this.
QList<Component> componentsOf(const QStringList &refs)
{
    QList<Component> list;
    for (const Component &c : demo) {
        if (refs.contains(c.ref))
            list << c;
    }
    return list;
}

// The chunk names of a package, in the order of the server listing.
QStringList chunksOf(const QString &pattern)
{
    QStringList names;
    // Every name starts with an empty string, so without this return the phony package would be
    // given all files of the listing.
    if (pattern.isEmpty())
        return names;
    for (const QString &line : QString::fromLatin1(readFile(made + "/directory.lst")).split('\n')) {
        // The file name is the last field of a listing line, after its last blank; a line without
        // blanks is taken whole.
        const QString name = line.section(' ', -1);
        if (!line.isEmpty() && name.startsWith(pattern))
            names << name;
    }
    return names;
}

// The chunks are consecutive cuts of one gzip tar, so they only make a readable archive when
// joined in the order chunksOf() gives.
QByteArray packageBytes(const QString &pattern)
{
    QByteArray bytes;
    for (const QString &chunk : chunksOf(pattern))
        bytes += readFile(made + "/" + chunk);
    return bytes;
}

// Folders come out with a slash at the end, which freshInstall() uses to skip them. It also looks
// for "<failed>" at the start of the first entry before it trusts the list.
QStringList members(const QString &pattern)
{
    return runProgram("tar", {"-tzf", "-"}, packageBytes(pattern)).split('\n', Qt::SkipEmptyParts);
}

// The folder as a C-shell script names it between single quotes: a quote
// ends them and a "!" is a history event even between them.
QByteArray cshQuoted(const QString &folder)
{
    // The folder "it's" becomes 'it'\''s': the quoted text ends, an escaped quote follows and a
    // new quoted text begins. The "!" is replaced second, which cannot disturb the quotes already
    // written.
    return "'" + QFile::encodeName(folder).replace("'", "'\\''").replace("!", "\\!") + "'";
}

// What the packages of these components give when unpacked by hand into
// dest, with the release folder written into the C-shell environment
// script, which cannot learn it by itself.
QMap<QString, QString> unpacked(const QList<Component> &components, const QString &dest)
{
    // This folder is removed when the function returns, so the result has to be a snapshot and not
    // a path.
    QTemporaryDir ref;
    for (const Component &c : components) {
        if (!c.pattern.isEmpty())
            runProgram("tar", {"-xzf", "-", "-C", ref.path()}, packageBytes(c.pattern));
    }
    const QString csh = ref.filePath("tesk-9/bin/tesk.setup-csh");
    if (QFileInfo::exists(csh)) {
        // The line feeds on both sides make this match a whole line, and it must occur exactly
        // once. Otherwise the map returned holds a message in place of the tree, so the comparison
        // fails and its text names the script.
        const QByteArray unset = "\nset tesk_release = ''\n";
        QByteArray script = readFile(csh);
        if (script.count(unset) != 1)
            return {{"tesk-9/bin/tesk.setup-csh", "no line to write the release folder into"}};
        script.replace(unset, "\nset tesk_release = " + cshQuoted(dest + "/tesk-9") + "\n");
        // The mode is read before the rewrite and put back after it, so that only the script's
        // text differs from what tar unpacked.
        const QFile::Permissions mode = QFile::permissions(csh);
        if (!tt::writeFile(csh, script) || !QFile::setPermissions(csh, mode))
            return {};
    }
    return tt::snapshot(ref.path());
}

// The outer quotes are left to the caller, because inside a list one pair encloses many lines.
// "it's" becomes it'\''s, which the shell reads back as the same text.
QString quoted(QString value)
{
    return value.replace("'", "'\\''");
}

// "~" and "^" are the separators sep1 and sep2 of the parameter file, so within a name or path
// they would split the record. The change loses information: "my dest ~^ it's" becomes "my dest",
// four blanks and "it's", and the exact folder then stands only in teskDir and logPath.
QString blanked(QString value)
{
    return value.replace('~', ' ').replace('^', ' ');
}

// What one run is asked to do. An empty dirDel or install leaves its whole block out of the
// parameter file, and dirDel holds full paths that are written as they stand, even unclean ones.
struct Params
{
    QString dest; // clean, absolute
    bool expert = false;
    bool verbose = false;
    bool admin = false; // writes startMsg
    QStringList dirDel;
    QList<Component> install;
    // A record whose path line is not the component's folder.
    QString pathOverride;
};

// The parameter file as the installation page writes it.
QByteArray parameterFile(const Params &p)
{
    QString t = "\n";
    t += "smVersion='319 2024-10-13'\n";
    t += "sep1='~'\n";
    t += "sep2='^'\n";
    t += "stdOut='no'\n";
    t += "teskDir='" + quoted(p.dest + "/tesk-9") + "'\n";
    t += "logPath='" + quoted(p.dest + "/install.log") + "'\n";
    t += QString("expert='") + (p.expert ? "yes" : "no") + "'\n";
    t += QString("verbose='") + (p.verbose ? "yes" : "no") + "'\n";
    if (p.admin)
        t += "startMsg='__STARTED__'\n";
    if (!p.dirDel.isEmpty()) {
        t += "dirDelTmp='" + quoted(p.dest + "/sm1733000000123") + "'\n";
        t += "\n";
        // To the shell, three quotes are an empty string and the start of a quoted one, so the
        // value runs over the following lines. The closing three end it and add another empty
        // string.
        t += "dirDelList='''\n";
        for (const QString &path : p.dirDel)
            t += quoted(path) + "\n";
        t += "'''\n";
    }
    t += "\n";
    for (int i = 0; i < p.install.size(); ++i) {
        const Component &c = p.install[i];
        // The first record opens the list and "~" stands before each later one. For core and
        // quickref the lines are: TESK core, ^path^, its chunks, ^core, then ~, Quick reference,
        // ^path^, ^quickref. The phony package has no chunk lines between its path and its ref.
        t += i == 0 ? "packages='''\n" : "~\n";
        t += quoted(blanked(c.name)) + "\n";
        const QString path = p.pathOverride.isEmpty() ? p.dest + "/" + c.subdir : p.pathOverride;
        t += "^" + quoted(blanked(path)) + "^\n";
        for (const QString &chunk : chunksOf(c.pattern))
            t += quoted(chunk) + "\n";
        t += "^" + quoted(c.ref) + "\n";
    }
    // The closing quotes are written only if a first record opened the list; alone they would
    // leave a quote open to the end of the file.
    if (!p.install.isEmpty())
        t += "'''\n\n";
    return t.toLocal8Bit();
}

const QFile::Permissions open755 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                   | QFile::ExeOther;

// The temporary directory as the page leaves it before the start: the
// script, every served chunk, the parameter file and an empty log, all
// usable by another account too.
bool prepareWork(const QString &work, const Params &p)
{
    // The mode mkpath() gives depends on the umask, so it is set outright; the run as nobody has
    // to enter this folder.
    if (!QDir().mkpath(work) || !QFile::setPermissions(work, open755))
        return false;
    QStringList files = {scriptName};
    // The chunks of all components are laid out, not just of those in p.install, so a script that
    // ignored the package list would install too much and be found out.
    for (const Component &c : demo)
        files += chunksOf(c.pattern);
    for (const QString &name : files) {
        if (!writeFile(work + "/" + name, readFile(made + "/" + name)))
            return false;
    }
    const QFile::Permissions rw666 = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                     | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    // Only the script's bytes were copied, so it needs its execute permission here. The log gets
    // its mode last, as the file must exist first, and is writable for all because the script may
    // run under another account.
    return QFile::setPermissions(work + "/" + scriptName, open755)
           && writeFile(work + "/sm_parameters.sh", parameterFile(p))
           && writeFile(work + "/install.log", QByteArray())
           && QFile::setPermissions(work + "/install.log", rw666);
}

// The initial values describe a run that never started. The log is the one in the working
// directory, not the copy at the destination.
struct Result
{
    bool finished = false;
    int code = -1;
    QByteArray out;
    QByteArray err;
    QList<qint64> logSizes; // sizes of install.log seen while it ran
    QString log;
};

// The system directories are often missing from an ordinary user's PATH, hence the second search.
// An empty result means there is no runuser, and failures() then skips its row.
QString runuserPath()
{
    QString path = QStandardPaths::findExecutable("runuser");
    if (path.isEmpty())
        path = QStandardPaths::findExecutable("runuser", {"/usr/sbin", "/sbin"});
    return path;
}

Result runInstaller(const QString &work, bool asNobody = false)
{
    Result r;
    QProcess p;
    p.setWorkingDirectory(work);
    QString program = "./" + scriptName;
    QStringList args = {"sm_parameters.sh"};
    if (asNobody) {
        // The script's name has to go into the arguments before program is overwritten. The
        // command becomes runuser -u nobody -- ./tesk-install.sh sm_parameters.sh.
        args = QStringList({"-u", "nobody", "--", program}) + args;
        program = runuserPath();
    }
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return r;
    QElapsedTimer clock;
    clock.start();
    // waitForFinished(10) is also the pause between two looks at the log, whose size is noted only
    // when it changed. After 30 seconds the loop gives up.
    while (!p.waitForFinished(10) && clock.elapsed() < 30000) {
        const qint64 size = QFileInfo(work + "/install.log").size();
        if (r.logSizes.isEmpty() || r.logSizes.last() != size)
            r.logSizes << size;
    }
    // A run that is still going or has crashed counts as not finished, whatever its code says. One
    // still going is killed when p is destroyed.
    r.finished = p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.log = QString::fromLocal8Bit(readFile(work + "/install.log"));
    return r;
}

// The last two texts go in with a single arg() call, so that a "%3" that happens to be in the
// error output is not taken for a place marker.
QString describe(const Result &r)
{
    return QString("status %1\nstderr: %2\nlog:\n%3")
        .arg(r.code)
        .arg(QString::fromLocal8Bit(r.err), r.log);
}

} // namespace

// Each slot with a _data partner runs once for each row of its table; stoppedWhileUnpacking() has
// none and runs once.
class TestInstallScript : public QObject
{
    Q_OBJECT

private slots:
    void freshInstall_data();
    void freshInstall();
    void stoppedWhileUnpacking();
    void existingInstallation_data();
    void existingInstallation();
    void removalOutsideDestinationRefused_data();
    void removalOutsideDestinationRefused();
    void failures_data();
    void failures();
};

// The "admin" column only adds startMsg to the parameter file; the script still runs under the
// test's own account. The second row's folder name holds both separators, a quote and blanks, and
// the third needs parent folders that do not exist yet.
void TestInstallScript::freshInstall_data()
{
    QTest::addColumn<QString>("destName");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QStringList>("refs");

    QTest::newRow("every component") << "dest" << false << false
                                     << QStringList{"core", "quickref", "examples", "tutorial"};
    QTest::newRow("odd characters, privileged, verbose")
        << "my dest ~^ it's" << true << true << QStringList{"core", "quickref", "examples"};
    QTest::newRow("new folders on the way") << "a/b c/dest" << false << true
                                            << QStringList{"core", "tutorial"};
}

// Compares the whole tree first, then each package against its folder, then the log. The error
// output is compared exactly, so even a stray warning from a tool fails the test.
void TestInstallScript::freshInstall()
{
    QFETCH(QString, destName);
    QFETCH(bool, admin);
    QFETCH(bool, verbose);
    QFETCH(QStringList, refs);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Params p;
    p.dest = tmp.filePath(destName);
    p.admin = admin;
    p.verbose = verbose;
    p.install = componentsOf(refs);
    const QString work = tmp.filePath("work");
    QVERIFY(prepareWork(work, p));

    const Result r = runInstaller(work);
    QVERIFY2(r.finished && r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.err, admin ? QByteArray("__STARTED__") : QByteArray());
    QCOMPARE(r.out, QByteArray());

    // Exactly the packages' contents, and each one's files in its folder.
    const QString difference = tt::diff(tt::snapshot(p.dest, {"install.log"}), unpacked(p.install, p.dest));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    for (const Component &c : p.install) {
        if (c.pattern.isEmpty())
            continue;
        const QStringList list = members(c.pattern);
        QVERIFY(!list.isEmpty() && !list.first().startsWith("<failed>"));
        for (const QString &member : list) {
            if (member.endsWith('/'))
                continue;
            // For the examples each member must begin with "tesk-9/examples/". For the core the
            // prefix is just "tesk-9/", which would also let a member of another component's
            // folder through.
            QVERIFY2(member.startsWith(c.subdir + "/"), qPrintable(member));
            QVERIFY2(QFileInfo(p.dest + "/" + member).isFile(), qPrintable(member));
        }
    }

    // The log names each component in order, grew while the script ran,
    // ends in success and is copied to logPath.
    const QStringList lines = r.log.split('\n', Qt::SkipEmptyParts);
    // The search goes on after the line of the previous component, so the names must appear in
    // order on separate lines. A missing name gives -1, which is not greater than at, even for the
    // first one.
    int at = -1;
    for (const Component &c : p.install) {
        // indexOf() with a regular expression must match the whole line, hence the ".*" at both
        // ends.
        const int found = lines.indexOf(QRegularExpression(".*'" + QRegularExpression::escape(c.name) + "'.*"), at + 1);
        QVERIFY2(found > at, qPrintable(c.name + "\n" + r.log));
        at = found;
    }
    QCOMPARE(lines.last(), successLine);
    QCOMPARE(lines.count(successLine), 1);
    QCOMPARE(readFile(p.dest + "/install.log"), r.log.toLocal8Bit());
    bool partial = false;
    // Neither the empty log from prepareWork() nor the final size counts. Of the sizes 0, 180 and
    // 950 with a final log of 950 bytes, only 180 proves that the log grew during the run.
    for (qint64 size : r.logSizes)
        partial = partial || (size > 0 && size < r.log.toLocal8Bit().size());
    QVERIFY2(partial, "the log was never seen part-written");
    QCOMPARE(r.log.contains(p.dest + "/tesk-9/bin/rivad"), verbose);
}

// An installer ended half-way through unpacking (the wizard ends its whole
// process group on Stop) leaves no folder that looks like an installed
// component, only its stage, which the next run clears before it installs.
void TestInstallScript::stoppedWhileUnpacking()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Params p;
    p.dest = tmp.filePath("dest");
    p.install = componentsOf({"core", "quickref", "examples"});
    const QString work = tmp.filePath("work");
    QVERIFY(prepareWork(work, p));
    // A tar that, having unpacked, hangs: the moment a Stop may come.
    const QString bin = tmp.filePath("bin");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(writeFile(bin + "/tar", "#!/bin/sh\n\"" + QFile::encodeName(QStandardPaths::findExecutable("tar"))
                                        + "\" \"$@\" || exit $?\n"
                                          "case $1 in -xzf) touch \"" + QFile::encodeName(tmp.filePath("unpacked"))
                                        + "\"; exec sleep 30 ;; esac\n"));
    QVERIFY(QFile::setPermissions(bin + "/tar", open755));

    QProcess installer;
    installer.setWorkingDirectory(work);
    // The child becomes the leader of its own process group before the script starts. The group's
    // number is then its process id, so the kill below, with that number negated, also ends the
    // sleeping tar and does not touch the test.
    installer.setChildProcessModifier([] { ::setpgid(0, 0); });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bin + ":" + env.value("PATH"));
    installer.setProcessEnvironment(env);
    installer.start("./" + scriptName, {"sm_parameters.sh"});
    QVERIFY(installer.waitForStarted(5000));
    // The marker appears only after the real tar has succeeded, so the kill falls between the
    // unpacking and whatever the script does next.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmp.filePath("unpacked")), 20000);
    QCOMPARE(::kill(-pid_t(installer.processId()), SIGKILL), 0);
    QVERIFY(installer.waitForFinished(5000));
    QVERIFY(!QFileInfo::exists(p.dest + "/tesk-9"));
    QVERIFY(QFileInfo(p.dest + "/.tesk-unpack/tesk-9/bin/rivad").isFile());

    // This run has the test's own environment, and so the real tar, but the same working directory
    // and the destination as the kill left it.
    const Result r = runInstaller(work);
    QVERIFY2(r.finished && r.code == 0, qPrintable(describe(r)));
    const QString difference = tt::diff(tt::snapshot(p.dest, {"install.log"}), unpacked(p.install, p.dest));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Removed paths are relative to the destination; "expected" names the components that must make up
// the whole tree afterwards. The second row has no package list and one path that does not exist,
// which must not fail the run.
void TestInstallScript::existingInstallation_data()
{
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("remove examples, add tutorial")
        << QStringList{"old-release", "tesk-9/examples"} << QStringList{"tutorial"}
        << QStringList{"core", "tutorial"};
    QTest::newRow("removal only, one path gone already")
        << QStringList{"old-release", "tesk-9/examples", "tesk-9/no-such"} << QStringList()
        << QStringList{"core"};
}

// A second run over an installation: the confirmed paths go, everything
// else stays, also what lies beside the destination with a similar name.
void TestInstallScript::existingInstallation()
{
    QFETCH(QStringList, removed);
    QFETCH(QStringList, added);
    QFETCH(QStringList, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Params first;
    first.dest = tmp.filePath("dest");
    first.install = componentsOf({"core", "examples"});
    QVERIFY(prepareWork(tmp.filePath("work1"), first));
    const Result r1 = runInstaller(tmp.filePath("work1"));
    QVERIFY2(r1.finished && r1.code == 0, qPrintable(describe(r1)));

    QVERIFY(QDir().mkpath(first.dest + "/old-release/bin"));
    QVERIFY(writeFile(first.dest + "/old-release/bin/rivad", "old"));
    // This path begins with the same characters as the destination's, so a removal that went by a
    // bare prefix or a wildcard could reach it.
    QVERIFY(QDir().mkpath(first.dest + "-2/old-release"));
    QVERIFY(writeFile(first.dest + "-2/old-release/keep", "keep"));

    Params p;
    p.dest = first.dest;
    for (const QString &path : removed)
        p.dirDel << p.dest + "/" + path;
    p.install = componentsOf(added);
    QVERIFY(prepareWork(tmp.filePath("work2"), p));
    const Result r = runInstaller(tmp.filePath("work2"));
    QVERIFY2(r.finished && r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.err, QByteArray());

    const QString difference =
        tt::diff(tt::snapshot(p.dest, {"install.log"}), unpacked(componentsOf(expected), p.dest));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(readFile(first.dest + "-2/old-release/keep"), QByteArray("keep"));
    // A path that was gone before the run must be named in the log too.
    for (const QString &path : p.dirDel)
        QVERIFY2(r.log.contains(path), qPrintable(path + "\n" + r.log));
    QCOMPARE(r.log.split('\n', Qt::SkipEmptyParts).last(), successLine);
    QCOMPARE(readFile(p.dest + "/install.log"), r.log.toLocal8Bit());
}

// QTemporaryDir::filePath() joins without cleaning, so ".." and "//" reach the script as written.
// "dest/../outside" begins with the destination's text yet leaves it, "dest/old/.." is the
// destination itself, and "dest//old" is refused although it names a folder inside.
void TestInstallScript::removalOutsideDestinationRefused_data()
{
    QTest::addColumn<QString>("path"); // relative to the temporary folder

    QTest::newRow("beside") << "outside";
    QTest::newRow("name beginning like the destination") << "dest-2";
    QTest::newRow("up and out") << "dest/../outside";
    QTest::newRow("up to the destination") << "dest/old/..";
    QTest::newRow("the destination itself") << "dest";
    QTest::newRow("doubled slash") << "dest//old";
    QTest::newRow("through a link") << "dest/link/victim";
}

// One bad path in the list stops the run before anything is removed or
// unpacked.
void TestInstallScript::removalOutsideDestinationRefused()
{
    QFETCH(QString, path);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest + "/old"));
    QVERIFY(QDir().mkpath(tmp.filePath("outside")));
    QVERIFY(QDir().mkpath(tmp.filePath("dest-2")));
    QVERIFY(writeFile(tmp.filePath("outside/victim"), "victim"));
    QVERIFY(QFile::link(tmp.filePath("outside"), dest + "/link"));

    Params p;
    p.dest = dest;
    p.admin = true;
    // The good path comes first: a script that removed while still checking would have deleted
    // "old" by the time it met the bad one, and the check for that folder below would fail.
    p.dirDel = QStringList{dest + "/old", tmp.filePath(path)};
    p.install = componentsOf({"core"});
    const QString work = tmp.filePath("work");
    QVERIFY(prepareWork(work, p));

    const Result r = runInstaller(work);
    QVERIFY2(r.finished && r.code != 0, qPrintable(describe(r)));
    // With admin set, the start message has to come out before the refusal, so the caller learns
    // that the script did start.
    QVERIFY2(r.err.startsWith("__STARTED__") && r.err.contains("Refusing to remove"), r.err.constData());
    QCOMPARE(readFile(tmp.filePath("outside/victim")), QByteArray("victim"));
    QVERIFY(QFileInfo(dest + "/link").isSymLink());
    QVERIFY(QFileInfo(tmp.filePath("dest-2")).isDir());
    QVERIFY(QFileInfo(dest + "/old").isDir());
    QVERIFY(!QFileInfo::exists(dest + "/tesk-9"));
    QVERIFY(!r.log.contains(successLine));
    QVERIFY(!readFile(dest + "/install.log").contains(successLine.toLocal8Bit()));
}

// The fault selects the branches in failures(), and the message is a part of the error output that
// tells this failure from the others.
void TestInstallScript::failures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing chunk") << "missing" << "is missing";
    QTest::newRow("corrupt chunk") << "corrupt" << "readable gzip tar";
    QTest::newRow("cut short") << "truncated" << "readable gzip tar";
    QTest::newRow("destination below a file") << "below file" << "Cannot create the destination";
    QTest::newRow("destination not writable") << "nobody" << "No write permission";
    QTest::newRow("component folder outside the destination") << "outside folder"
                                                               << "not below the destination";
    QTest::newRow("package outside its component's folder") << "wrong folder" << "outside its folder";
    QTest::newRow("broken parameter file") << "broken" << "not a valid shell file";
}

// Each failure ends with a non-zero status and a message, before anything
// in the destination was touched, and no log claims success.
void TestInstallScript::failures()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // QTemporaryDir opens its folder to its owner alone; the account nobody could not even reach
    // the script in it.
    QVERIFY(QFile::setPermissions(tmp.path(), open755));
    Params p;
    p.dest = tmp.filePath("dest");
    p.install = componentsOf({"core", "quickref", "examples"});
    // A removal is pending in nearly every row, so that the "old" folder still standing at the end
    // shows that the script checked before it touched anything.
    QVERIFY(QDir().mkpath(p.dest + "/old"));
    QVERIFY(QFile::setPermissions(p.dest, open755));
    p.dirDel = QStringList{p.dest + "/old"};
    bool asNobody = false;

    const QString work = tmp.filePath("work");
    const QStringList coreChunks = chunksOf("tesk9-core.tgz");
    // With three chunks or more, the second is neither first nor last, so damage to it lies inside
    // the archive.
    QVERIFY(coreChunks.size() >= 3);
    if (fault == "below file") {
        QVERIFY(writeFile(tmp.filePath("file"), "x"));
        p.dest = tmp.filePath("file/dest");
        // The "old" folder is not below the new destination, and leaving it in the list could
        // bring a refusal to remove in place of the expected message.
        p.dirDel.clear();
    } else if (fault == "outside folder") {
        p.install = componentsOf({"examples"});
        p.pathOverride = tmp.filePath("elsewhere/tesk-9/examples");
    } else if (fault == "wrong folder") {
        p.install = componentsOf({"examples"});
        // This folder is below the destination, so only the comparison with the archive's members,
        // which lie in "tesk-9/examples", can reveal the mismatch.
        p.pathOverride = p.dest + "/tesk-9/tutorial";
    } else if (fault == "nobody") {
        if (!::getpwnam("nobody") || runuserPath().isEmpty())
            ENV_SKIP("needs the account nobody and runuser");
        // Root creates the destination with mode 755, so nobody can enter it but not write there.
        if (::geteuid() != 0)
            ENV_SKIP("needs root to run the installer as nobody through runuser");
        asNobody = true;
    }
    // Faults in the parameters are set up before this call, faults in the files after it.
    QVERIFY(prepareWork(work, p));

    const QString middle = work + "/" + coreChunks.at(1);
    const QString last = work + "/" + coreChunks.last();
    if (fault == "missing") {
        QVERIFY(QFile::remove(work + "/" + chunksOf("tesk9-examples.tgz").last()));
    } else if (fault == "corrupt") {
        // The chunk keeps its size, so a check of lengths alone would not notice the damage.
        QVERIFY(writeFile(middle, QByteArray(readFile(middle).size(), 'x')));
    } else if (fault == "truncated") {
        QVERIFY(QFile::resize(last, QFileInfo(last).size() / 2));
    } else if (fault == "broken") {
        // The file is complete and valid up to here; the added list opens a quote that nothing
        // closes, which the shell cannot parse.
        QVERIFY(writeFile(work + "/sm_parameters.sh", parameterFile(p) + "packages='''\nTESK core\n"));
    }

    const Result r = runInstaller(work, asNobody);
    QVERIFY2(r.finished && r.code != 0, qPrintable(describe(r)));
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(message), qPrintable(describe(r)));
    QVERIFY2(!r.log.contains(successLine), qPrintable(r.log));
    QVERIFY(!readFile(p.dest + "/install.log").contains(successLine.toLocal8Bit()));
    QVERIFY(!QFileInfo::exists(p.dest + "/tesk-9"));
    QVERIFY(!QFileInfo::exists(tmp.filePath("elsewhere")));
    if (!p.dirDel.isEmpty())
        QVERIFY(QFileInfo(p.dest + "/old").isDir());
}

// The guiless main makes a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestInstallScript)
#include "tst_installscript.moc"
