/*
 * Runs the install step of the setup program, from the list of chosen components to the start of
 * the installer script. The setters store folders and components first, and startInstallation then
 * locks the buttons and schedules go(), which does the work in a fixed order. It collects the
 * folders to delete, has them confirmed in a dialog, tests write access to what remains, writes
 * the parameter file and starts the installer. Each step feeds the next: the confirmed list
 * decides which folders are tested, and the test decides what the parameter file holds. Log lines
 * come back through the log echo's signal and are appended to the text view, if there is one.
 */
#include "setup_instpage.h"

#include "qtx_messagehandler.h"
#include "qtx_xmlutils.h"
#include "setup_compdata.h"
#include "setup_dirdeldialog.h"
#include "setup_logecho.h"
#include "setup_shared.h"
#include "setup_tmpfolder.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPalette>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

const char *const CSetupInstPage::parFileName = "sm_parameters.sh";
// Written to the parameter file as startMsg, and there only when the run needs administrative
// rights.
const char *const CSetupInstPage::shellMessage = "__STARTED__";
const char *const CSetupInstPage::logName = "install.log";

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its source file.
const char *const DirDeleteDialog = "Delete Directories and Files";

namespace {

const char *const InProgressText = "(Un)installation in progress ...";

// The folders directly inside dir: no links, no descent.
QStringList subdirectories(const QString &dir)
{
    return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden
                                   | QDir::System,
                               QDir::Name);
}

// Works on the text of the path alone: links are not resolved and the path need not exist.
QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Why path may not be offered for deletion, or empty when it may. The
// installer deletes with administrative rights what the list names, so a
// path must lie below the destination also after its links are followed,
// and must hold no line end, which would split it into two list entries.
QString deletionRefusal(const QString &path, const QString &destination)
{
    if (path.contains('\n') || path.contains('\r'))
        return "line end in the name";
    // canonicalFilePath returns an empty string for a path that does not exist, so a missing
    // destination or a missing parent folder ends in a refusal below.
    const QString dest = QFileInfo(destination).canonicalFilePath();
    const QFileInfo info(path);
    // Just the parent is resolved, so an entry that is itself a link is judged by where the link
    // stands. With destination /opt/a and a link /opt/a/x to /usr, the path /opt/a/x/b resolves to
    // /usr/b and is refused.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (dest.isEmpty() || parent.isEmpty())
        return "outside the destination directory";
    // A parent of "/" already ends in the separator; joining it like the others would give
    // "//name", which fails the comparisons below.
    const QString resolved = parent == "/" ? "/" + info.fileName() : parent + "/" + info.fileName();
    if (resolved == dest)
        return "the destination directory itself";
    // The added slash keeps siblings out: /opt/ab begins with /opt/a but not with /opt/a/.
    if (!resolved.startsWith(dest == "/" ? dest : dest + "/"))
        return "outside the destination directory";
    return QString();
}

} // namespace

// process, stderrText and sudoDialog refer to members of installerRun, which therefore has to stay
// declared before them in the class.
CSetupInstPage::CSetupInstPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      process(installerRun.process),
      layout(nullptr),
      titleLabel(nullptr),
      logView(nullptr),
      statusLabel(nullptr),
      modGlobEnv("no"),
      logEcho(new CSetupLogEcho),
      stopped(false),
      verbose(false),
      expert(false),
      stderrText(installerRun.stderrText),
      sudoDialog(installerRun.sudoDialog),
      stopWatch(new QTimer(this))
{
    stopWatch->setInterval(50);
    connect(stopWatch, &QTimer::timeout, this, &CSetupInstPage::checkStopped);
}

CSetupInstPage::~CSetupInstPage()
{
    // The log echo was created without a parent, so no QObject tree deletes it.
    delete logEcho;
}

void CSetupInstPage::setupPage()
{
    CSetupPage::setupPage();
    // Without a page frame no widgets are made and logView and titleLabel stay null, which is why
    // later methods test them or pageFrame. The signals below are connected in both cases.
    if (pageFrame) {
        statusLabel = nullptr;
        titleLabel = new QLabel(pageFrame);
        logView = new QTextEdit(pageFrame);
        logView->setReadOnly(true);
        logView->setLineWrapMode(QTextEdit::NoWrap);
        QPalette palette = pageFrame->palette();
        // Both groups: with only the active one the log turned grey on white
        // whenever the window lost the focus.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Base, Qt::black);
            palette.setColor(group, QPalette::Text, QColor(245, 245, 245));
        }
        logView->setPalette(palette);
        layout = new QVBoxLayout;
        layout->addWidget(titleLabel, 0);
        layout->addWidget(logView, 100);
        pageFrame->setLayout(layout);
    }
    connect(process, &QProcess::readyReadStandardError, this, &CSetupInstPage::readProcessStderr);
    connect(process, &QProcess::finished, this, &CSetupInstPage::processFinished);
    connect(process, &QProcess::errorOccurred, this, &CSetupInstPage::processStartFailed);
    qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
    connect(process, &QProcess::stateChanged, logEcho, &CSetupLogEcho::handleLogTimer);
    connect(logEcho, &CSetupLogEcho::lines, this, &CSetupInstPage::displayLogFile);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &CSetupInstPage::openComponentUrl);
}

int CSetupInstPage::pageID()
{
    return PAGE_INSTALL;
}

bool CSetupInstPage::readSetupTask(QDomElement const &page)
{
    readTaskButtons(page);
    bool ok = true;
    if (pageFrame) {
        const QString title = qtx::readXMLString(page, "title", QString(), ok).trimmed();
        titleLabel->setText(ok ? qtx::getHTMLString(title) : QString("XML error"));
    }
    // Trimming turns a message of blanks into an empty one, for which startInstallation shows no
    // box.
    taskMessage = qtx::readXMLString(page, "message", QString(), ok).trimmed();
    if (pageFrame) {
        activateNextButton(false);
        activateStartInstButton(true);
    }
    return ok;
}

void CSetupInstPage::setModGlobEnv(bool modify)
{
    modGlobEnv = modify ? "yes" : "no";
}

void CSetupInstPage::setComponents(QList<CCompData *> list)
{
    components = list;
}

// An empty dir selects the program's own tmp folder. The stored path ends in a slash because file
// names are appended to it directly: /x/tmp becomes /x/tmp/, and the parameter file
// /x/tmp/sm_parameters.sh.
void CSetupInstPage::setTmpDirectory(QString dir)
{
    if (dir.isEmpty())
        dir = getAppFilePath("tmp");
    CSetupTmpFolder::makeClosed(dir, false);
    if (!dir.endsWith('/'))
        dir += '/';
    tmpDir = dir;
}

// Holds the program's own tmp folder, whatever folder setTmpDirectory has stored.
bool CSetupInstPage::holdTmpDirectory(QString &refusal)
{
    return tmpFolder.hold(getAppFilePath("tmp"), refusal);
}

void CSetupInstPage::setDestDirectory(QString dir)
{
    destDir = dir;
}

void CSetupInstPage::setCoreDirectory(QString dir)
{
    coreDir = dir;
}

// Derives the button text from the pending changes: one present component with select 0 and one
// absent component with select 1 give "Apply". A present component that stays selected counts for
// neither side, and with no change at all the text sent is empty.
void CSetupInstPage::setDirLists()
{
    bool remove = false;
    bool add = false;
    for (CCompData *c : components) {
        if (c->present && c->select == 0)
            remove = true;
        if (!c->present && c->select != 0)
            add = true;
    }
    QString text;
    if (remove && add)
        text = "Apply";
    else if (remove)
        text = "Uninstall";
    else if (add)
        text = "Install";
    emit setInstBtnText(text);
    if (logView)
        logView->clear();
    appendLog("Ready to install. Press Install button to continue.");
}

void CSetupInstPage::startInstallation(QLabel *label, bool expertRun, bool verboseRun)
{
    if (pageFrame) {
        activateStopInstButton(true);
        enableStartInstButton(false);
        enableBackButton(false);
        enableCancelButton(false);
        enableStopInstButton(true);
        // A task may show Finish here: it must not end the program, and
        // clear the temporary folder, under the running installer.
        enableFinishButton(false);
        statusLabel = label;
        emit activateVbCheckBox(false);
    }
    if (!taskMessage.isEmpty())
        message(pageFrame, MSG_INFO, "Information", qtx::getHTMLString(taskMessage), QMessageBox::Ok,
                QMessageBox::NoButton);
    // Both flags must be stored before go() runs, since the parameter file is built from them.
    verbose = verboseRun;
    expert = expertRun;
    // The short delay returns control to the event loop, so the button changes can be painted
    // before go() starts its work.
    QTimer::singleShot(10, this, &CSetupInstPage::go);
}

// Does nothing until startInstallation has handed over the label, which the page uses but did not
// create.
void CSetupInstPage::setStatusLine(QString text)
{
    if (statusLabel && pageFrame)
        statusLabel->setText(text);
}

void CSetupInstPage::go()
{
    const bool fresh = freshInstallation();
    QStringList forced;
    QStringList optional;
    collectDeletions(fresh, forced, optional);
    // Shared by both calls, and the forced list goes first. The second call then drops optional
    // paths that equal a forced one or lie below it, while a forced path stays even if an optional
    // one contains it.
    QStringList merged;
    mergeDelPaths(&forced, &merged, "a");
    mergeDelPaths(&optional, &merged, "b");

    QStringList dirDelList;
    if (!forced.isEmpty() || !optional.isEmpty()) {
        CSetupDirDelDialog dialog(pageFrame);
        dialog.setupDialog(fresh);
        dialog.lookup(&forced, &optional);
        qtx::MessageHandler::instance().exec(dialog, DirDeleteDialog);
        dirDelList = dialog.getDirDelList();
        if (dialog.cancelled) {
            stopInstallation();
            return;
        }
    }

    stopped = false;
    setStatusLine(InProgressText);
    reportComponentsOutside();
    // Has to follow the dialog, because the confirmed folders are tested too. The result is needed
    // before the parameter file is written, as it decides whether startMsg goes in.
    const bool admin = needsAdminRights(permissionCheckList(dirDelList));
    if (!writeParameterFile(dirDelList, admin)) {
        appendLog("\n# Failed to write installation script");
        appendLog(tmpDir + parFileName + "\n");
        closeInstallation(false);
        return;
    }
    startInstaller(admin);
}

// An empty component list also counts as a fresh installation.
bool CSetupInstPage::freshInstallation() const
{
    for (CCompData *c : components) {
        if (c->present)
            return false;
    }
    return true;
}

// In a fresh installation the candidates are folders in the destination whose names match an erase
// pattern: forced if a selected component uses that very name, optional otherwise. In other runs
// they are the existing uninstall entries of present components that were deselected, all of them
// forced.
void CSetupInstPage::collectDeletions(bool fresh, QStringList &forced, QStringList &optional)
{
    if (fresh) {
        QStringList patterns;
        for (CCompData *c : components)
            patterns += c->erase;
        // The anchors enclose the whole alternation, so "a|b" matches the names a and b but not
        // ab. A malformed expression matches nothing, and then no folder is offered.
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(patterns.join('|')));
        QStringList subdirs;
        for (CCompData *c : components) {
            // Cleaning makes "x/" or "./x" equal to the plain folder name x. A nested subdir such
            // as a/b equals no name in the listing.
            if (c->select != 0)
                subdirs << QDir::cleanPath(c->subdir);
        }
        for (const QString &name : subdirectories(destDir)) {
            if (patterns.isEmpty() || !pattern.match(name).hasMatch())
                continue;
            (subdirs.contains(name) ? forced : optional) << destDir + "/" + name;
        }
    } else {
        for (CCompData *c : components) {
            if (!c->present || c->select != 0)
                continue;
            for (const QString &entry : c->uninstall) {
                // absoluteFilePath returns an absolute entry unchanged, and ".." can climb out of
                // the destination, so the refusal loop below has to see these paths.
                const QString path = QDir::cleanPath(QDir(destDir).absoluteFilePath(entry));
                if (QFileInfo::exists(path) && !forced.contains(path))
                    forced << path;
            }
        }
    }
    for (QStringList *list : {&forced, &optional}) {
        // Runs backwards because removeAt shifts the entries behind the removed one.
        for (int i = list->size() - 1; i >= 0; --i) {
            const QString refusal = deletionRefusal(list->at(i), destDir);
            if (refusal.isEmpty())
                continue;
            appendLog("# Not offered for deletion (" + refusal + "): " + list->at(i));
            list->removeAt(i);
        }
    }
}

// Reduces list to its topmost paths, sorted. Entries from an earlier call with the same merged
// list take part in the comparison but are not returned, as their tag differs. With /d/a tagged
// "a" before, /d/a and /d/a/b tagged "b" are both dropped, and /d/ab stays.
void CSetupInstPage::mergeDelPaths(QStringList *list, QStringList *merged, QString tag)
{
    // A line end sorts before every character a path holds, so with the
    // suffix a folder comes right before everything below it and never
    // before a sibling that merely begins with its name.
    const QString suffix = "/\n" + tag;
    for (const QString &path : *list)
        merged->append(absoluteClean(path) + suffix);
    list->clear();
    merged->sort();
    // No cleaned path below the root begins with "//", so the first such entry is not skipped.
    QString prefix = "//";
    for (const QString &entry : *merged) {
        if (entry.startsWith(prefix))
            continue;
        // Cutting by this call's suffix length is right for the other call's entries too, as long
        // as all tags are equally long.
        const QString path = entry.left(entry.size() - suffix.size());
        prefix = path + "/";
        if (entry.endsWith(suffix))
            list->append(path);
    }
}

QStringList CSetupInstPage::permissionCheckList(const QStringList &dirDelList) const
{
    QStringList list;
    // The destination must come first: needsAdminRights prints the first entry together with its
    // heading.
    list << destDir << dirDelList;
    // The core folder adds entries only if it lies directly in the destination: /opt/q/t counts
    // for /opt/q, /opt/q/s/t does not. cleanPath removes a trailing slash, with which absolutePath
    // would return the core folder itself instead of its parent.
    if (coreDir.isEmpty() || QDir(QFileInfo(QDir::cleanPath(coreDir)).absolutePath()) != QDir(destDir))
        return list;
    if (!list.contains(coreDir))
        list << coreDir;
    for (const QString &name : subdirectories(coreDir))
        list << QDir(coreDir).filePath(name);
    const QDir share(QDir(coreDir).filePath("share"));
    if (share.exists() && share.exists("rivad")) {
        const QString rivad = QDir(share.absoluteFilePath("rivad")).absolutePath();
        // These three subfolders are listed without a test for their existence.
        list << rivad << rivad + "/scripts" << rivad + "/tasks" << rivad + "/templates";
    }
    return list;
}

bool CSetupInstPage::needsAdminRights(const QStringList &checkList)
{
    appendLog("\n# Checking permissions for the following directories:\n" + checkList.value(0));
    for (int i = 1; i < checkList.size(); ++i)
        appendLog(checkList.at(i));
    bool admin = false;
    for (const QString &path : checkList) {
        // A result above 1 counts as full access. One folder below that makes the whole run
        // administrative, but the loop goes on so that the log names each such folder.
        if (writeAccess(path) > 1)
            continue;
        appendLog(admin ? path : "\n# No full permissions for the following directories:\n" + path);
        admin = true;
    }
    if (admin)
        appendLog("\n# No write permissions for the directories listed above.\n\n"
                  "# Installation can be continued from an administrative account.\n");
    else
        appendLog(QString());
    return admin;
}

// Whether the folder of a component to install lies in the destination
// (or is the destination): the setup task names it, and the installer runs
// with administrative rights in some runs, so one that leads out ("../x",
// "/etc") is left out.
bool CSetupInstPage::installsInDestination(const CCompData *c) const
{
    const QDir dest(QDir(destDir).absolutePath());
    // absoluteFilePath leaves an absolute subdir as it is, so "/etc" is tested as /etc and not as
    // a folder below the destination.
    return pathInside(dest.path(), dest.absoluteFilePath(c->subdir));
}

// Uses the same conditions by which parameterFileText leaves a component out; the two must change
// together, or the log will not match what is installed.
void CSetupInstPage::reportComponentsOutside()
{
    for (CCompData *c : components) {
        if (c->select > 0 && !c->present && !installsInDestination(c))
            appendLog("# Not installed (folder outside the destination directory): " + c->name + ", "
                      + QDir::cleanPath(QDir(destDir).absoluteFilePath(c->subdir)));
    }
}

// Without a set core directory the default lies in the destination: /opt/q gives /opt/q/tesk-9.
QString CSetupInstPage::coreDirectory() const
{
    if (!coreDir.isEmpty())
        return coreDir;
    return QDir(QDir::cleanPath(destDir)).absoluteFilePath("tesk-9");
}

void CSetupInstPage::appendLog(const QString &text)
{
    if (!logView)
        return;
    // The view follows the end, whatever route the text came by, unless
    // the user has scrolled back to read. The document is laid out lazily:
    // asked for its size, it lays out what came before, so that the scroll
    // bar's range is that of the text shown.
    const QScrollBar *bar = logView->verticalScrollBar();
    logView->document()->documentLayout()->documentSize();
    // Must be read before the insertion, which moves the maximum. It also holds while the text
    // still fits the view and the maximum is 0.
    const bool following = bar->value() >= bar->maximum();
    // As plain text: a file name must never be taken for markup.
    QTextCursor cursor(logView->document());
    cursor.movePosition(QTextCursor::End);
    // The first text goes into the block an empty document already has; a new block there would
    // leave a blank line at the top.
    if (!logView->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (following)
        scrollLogToEnd();
}

void CSetupInstPage::scrollLogToEnd()
{
    if (!logView)
        return;
    logView->moveCursor(QTextCursor::End);
    // The scroll bar's maximum covers the new text only after this layout, so it has to come
    // before setValue.
    logView->document()->documentLayout()->documentSize();
    logView->verticalScrollBar()->setValue(logView->verticalScrollBar()->maximum());
}

void CSetupInstPage::displayLogFile(QString line)
{
    // Static, so the cursor is moved to the start of the line once in the program's life, not once
    // per run or page. Without a view the flag stays unset.
    static bool displayStarted = false;
    appendLog(line);
    if (!displayStarted && logView) {
        displayStarted = true;
        logView->moveCursor(QTextCursor::End);
        logView->moveCursor(QTextCursor::StartOfLine);
    }
}

// Connected to aboutToQuit, so the pages open as the program ends. Expert runs open none.
void CSetupInstPage::openComponentUrl()
{
    if (expert)
        return;
    for (CCompData *c : components) {
        if (c->select != 0 && !c->present && !c->open_url.isEmpty())
            QDesktopServices::openUrl(QUrl(c->open_url));
    }
}
