/*
 * Lets the user choose the folder that receives the installation, judges it as it changes and
 * recognises an installation already there. setupPage builds the title, readSetupTask adds the
 * path widgets with the task's default, and readSettings replaces that default with a better
 * proposal, so they have to run in that order. validatePath turns a path into a status text, the
 * installedHere flag and the state of the Next button, and getCoreDirectory relies on that flag.
 * The temporary folder is handled apart from the widgets and works without a page frame.
 */
#include "setup_dirpage.h"

#include "qtx_messagehandler.h"
#include "qtx_xmlutils.h"
#include "setup_shared.h"
#include "update_restoredir.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QVBoxLayout>

#include <unistd.h>

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header, seen first, is what lets other files link to it.
const char *const DestinationFolderDialog = "Destination folder";

namespace {

const char *const DefaultDestination = "/opt/ruve";
const char *const DestinationKey = "destination";

QLabel *makeLabel(QWidget *parent, QString const &text)
{
    auto *label = new QLabel(text, parent);
    label->setContentsMargins(0, 0, 0, 0);
    label->setMargin(0);
    return label;
}

// The last "directory" element named "destination" at any depth gives the
// default; one without a "default" attribute keeps the value before it.
QString taskDestination(QDomElement const &page)
{
    QString destination = DefaultDestination;
    const QDomNodeList directories = page.elementsByTagName("directory");
    for (int i = 0; i < directories.size(); ++i) {
        const QDomElement directory = directories.at(i).toElement();
        if (directory.attribute("name") == "destination")
            destination = directory.attribute("default", destination);
    }
    return destination;
}

// path, made with its missing parents and closed to the group and others;
// empty when it cannot be made or this account may not write there.
QString makeFolder(QString const &path)
{
    return CSetupTmpFolder::makeClosed(path, true) && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0
               ? path
               : QString();
}

} // namespace

// The typed text is tested rather than the key code, so a backslash counts on whatever key the
// keyboard layout puts it. The accepted state is copied back because Qt looks at the original
// event when it decides whether the parent widget gets the key as well.
void CustomLineEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->text() == "\\") {
        QKeyEvent slash(event->type(), Qt::Key_Slash, event->modifiers(), "/", event->isAutoRepeat(),
                        event->count());
        QLineEdit::keyPressEvent(&slash);
        event->setAccepted(slash.isAccepted());
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// markerPath is built from coreName, and members are initialised in the order the class declares
// them, so coreName must stay declared before markerPath. The null widget pointers are what later
// methods test to see whether the page has been built.
CSetupDirPage::CSetupDirPage(int *mode, QObject *parent)
    : CSetupPage(mode, parent),
      pageLayout(nullptr),
      gridLayout(nullptr),
      titleLabel(nullptr),
      captionLabel(nullptr),
      pathStatus(nullptr),
      cornerLabel(nullptr),
      pathEdit(nullptr),
      browseButton(nullptr),
      envCheckBox(nullptr),
      installedHere(false),
      coreName("tesk-9"),
      markerPath(QDir::cleanPath(coreName + "/restore/" + CRestoreDir::seriesName))
{
}

CSetupDirPage::~CSetupDirPage() = default;

void CSetupDirPage::setupPage()
{
    CSetupPage::setupPage();
    if (!pageFrame)
        return;
    titleLabel = new QLabel(pageFrame);
    titleLabel->setWordWrap(true);
    titleLabel->setOpenExternalLinks(true);
    // The title stays at index 0 of this layout; clearPage relies on that when it removes what
    // follows.
    pageLayout = new QVBoxLayout;
    pageLayout->addWidget(titleLabel);
    pageFrame->setLayout(pageLayout);
}

int CSetupDirPage::pageID()
{
    return PAGE_DIRECTORIES;
}

// Without a page frame only the buttons are read and pathEdit stays null, so the getters give
// empty or false and the settings are left untouched.
bool CSetupDirPage::readSetupTask(QDomElement const &page)
{
    readTaskButtons(page);
    clearPage();
    if (!pageFrame)
        return true;

    gridLayout = new QGridLayout;
    gridLayout->setContentsMargins(0, 0, 0, 0);

    bool ok = true;
    const QString title = qtx::readXMLString(page, "title", QString(), ok);
    titleLabel->setText(ok ? qtx::getHTMLString(title.simplified()) : QString("XML error"));

    auto *spacer = makeLabel(pageFrame, "<font size=\"-5\"> </font>");
    captionLabel = makeLabel(pageFrame, QString());
    pathStatus = makeLabel(pageFrame, QString());
    cornerLabel = makeLabel(pageFrame, QString());
    pathEdit = new CustomLineEdit(pageFrame);
    pathEdit->setContentsMargins(0, 0, 0, 0);
    browseButton = new QPushButton("browse", pageFrame);
    browseButton->setContentsMargins(0, 0, 0, 0);

    gridLayout->addWidget(captionLabel, 0, 0, 1, 1);
    gridLayout->addWidget(browseButton, 1, 2, 1, 1);
    gridLayout->addWidget(pathEdit, 1, 0, 1, 2);
    gridLayout->addWidget(cornerLabel, 2, 2, 1, 1, Qt::AlignCenter);
    gridLayout->addWidget(pathStatus, 2, 0, 1, 2);
    gridLayout->addWidget(spacer, 3, 0, 1, 3);
    // The spare height goes to the spacer row and the spare width to the two columns under the
    // path field, so the browse button keeps its natural size.
    gridLayout->setRowStretch(3, 1);
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 1);
    gridLayout->setColumnStretch(2, 0);
    for (QWidget *widget : {(QWidget *)spacer, (QWidget *)captionLabel, (QWidget *)pathStatus,
                            (QWidget *)cornerLabel, (QWidget *)pathEdit, (QWidget *)browseButton})
        widget->setVisible(true);

    pathEdit->setText(taskDestination(page));

    envCheckBox = new QCheckBox("modify command line environment", pageFrame);
    envCheckBox->setToolTip("If this checkbox is checked, the installer will\n"
                            "include TESK environment into your shell's\n"
                            "start-up settings. Upon uninstallation of TESK,\n"
                            "you will have to revert these settings manually.");
    // pageLayout owns the grid from here on. The large stretch after it pushes the checkbox to the
    // bottom of the page.
    pageLayout->addLayout(gridLayout, 1);
    pageLayout->addStretch(1000);
    pageLayout->addWidget(envCheckBox);

    // A missing value or 0 leaves the box hidden and unchecked, so modifyGlobalEnv gives false; 1
    // shows it checked, and 2 or more shows it unchecked.
    const int modifyEnv = qtx::readXMLInteger(page, "modify_global_env", 0, ok);
    envCheckBox->setChecked(modifyEnv == 1);
    envCheckBox->setVisible(modifyEnv > 0);

    connect(browseButton, &QPushButton::clicked, this, &CSetupDirPage::browseClicked);
    // textEdited comes from the user's own editing and not from setText, so code that sets the
    // path and needs a new verdict must call validatePath itself, as readSettings and
    // browseClicked do.
    connect(pathEdit, &QLineEdit::textEdited, this, &CSetupDirPage::onTextEdited);
    return ok;
}

// A second reading replaces the widgets of the first instead of stacking a
// second set below them.
void CSetupDirPage::clearPage()
{
    if (!pageFrame || !gridLayout)
        return;
    // Deleting a layout does not delete the widgets it arranges, so the grid is emptied first,
    // each widget going before its layout item.
    while (QLayoutItem *item = gridLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The grid itself is one of the items taken here: a layout is its own item and has no widget,
    // so deleting the item deletes the grid, and the pointer to it must be dropped below.
    while (pageLayout->count() > 1) {
        QLayoutItem *item = pageLayout->takeAt(1);
        delete item->widget();
        delete item;
    }
    gridLayout = nullptr;
    captionLabel = pathStatus = cornerLabel = nullptr;
    pathEdit = nullptr;
    browseButton = nullptr;
    envCheckBox = nullptr;
}

QString CSetupDirPage::dirGroupKey()
{
    return "directories";
}

// Without a path field nothing is written, so a destination saved earlier survives.
void CSetupDirPage::writeSettings(QSettings *settings)
{
    if (!pathEdit)
        return;
    settings->beginGroup(dirGroupKey());
    settings->setValue(DestinationKey, pathEdit->text());
    settings->endGroup();
}

void CSetupDirPage::readSettings(QSettings *settings)
{
    if (!pathEdit)
        return;
    const QString proposal = proposedDestination(settings);
    pathEdit->setText(proposal);
    validatePath(proposal, false);
}

// An installation the program runs from comes first, then the one the TESK
// variable names, then the last destination, then the task's default.
QString CSetupDirPage::proposedDestination(QSettings *settings)
{
    // The climb starts at the program's own folder and ends at the root, where cdUp fails. A
    // program in /opt/ruve/tesk-9/bin tests that folder, then /opt/ruve/tesk-9, then /opt/ruve,
    // which is returned because the marker lies at tesk-9/restore below it.
    QDir dir(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    do {
        if (holdsInstallation(dir.path()))
            return dir.path();
    } while (dir.cdUp());

    const QString tesk = qEnvironmentVariable("TESK");
    if (!tesk.isEmpty()) {
        // cleanPath first, so that a value written with a closing "/" still
        // names the installation's own folder.
        const QString parent = QFileInfo(QDir::cleanPath(QDir::current().absoluteFilePath(tesk))).path();
        if (holdsInstallation(parent))
            return parent;
    }

    settings->beginGroup(dirGroupKey());
    // The field still holds the task's default at this point, which makes it the fallback when no
    // destination was saved.
    const QString saved = settings->value(DestinationKey, pathEdit->text()).toString();
    settings->endGroup();
    return saved;
}

bool CSetupDirPage::holdsInstallation(QString const &dir) const
{
    return QFileInfo::exists(dir + "/" + markerPath);
}

// Gives the text as it stands in the field, which may be relative until checkPathChars has
// accepted it.
QString CSetupDirPage::getDestDirectory()
{
    return pathEdit ? pathEdit->text() : QString();
}

// Empty unless the last validatePath found an installation. The separator is added only where
// needed: "/opt/ruve" gives "/opt/ruve/tesk-9" and "/" gives "/tesk-9".
QString CSetupDirPage::getCoreDirectory()
{
    if (!pathEdit || !installedHere)
        return QString();
    const QString dest = pathEdit->text();
    return dest.endsWith('/') ? dest + coreName : dest + "/" + coreName;
}

bool CSetupDirPage::modifyGlobalEnv()
{
    return envCheckBox && envCheckBox->isChecked();
}

// True means the page may be left. An empty path gets its verdict from validatePath and is
// refused; for a path with other characters, such as "/opt/my tools", the user decides, and any
// answer but No keeps the page open.
bool CSetupDirPage::checkPathChars()
{
    if (!pathEdit)
        return true;
    const QString text = pathEdit->text();
    if (text.isEmpty()) {
        validatePath(text, false);
        return false;
    }
    // A relative destination leaves the page as the folder it names now:
    // the installer, which runs elsewhere, and the permission check need it
    // absolute. Its characters are those of the whole path.
    const QString path = QDir::isRelativePath(text) ? QDir::cleanPath(QDir::current().absoluteFilePath(text)) : text;
    // Anchored as a whole: "$" alone would also let a closing line feed pass.
    static const QRegularExpression allowed(
        QRegularExpression::anchoredPattern("^[/0-9A-Za-z-._]*$"));
    if (!allowed.match(path).hasMatch()) {
        const int answer = message(pageFrame, MSG_QUESTION, "Revise Installation Path",
                                   "Many TESK programs require that the installation path components "
                                   "contain only alphanumeric characters, dots, minuses and underscores."
                                   "\n\nRevise the path?",
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer != QMessageBox::No)
            return false;
    }
    // Setting the text runs no new validation; installedHere stays right because the absolute path
    // names the same folder as the relative one judged before.
    pathEdit->setText(path);
    return true;
}

// Calling this creates the folder as a side effect. The result is empty when neither the cache
// folder nor the one in the home directory can be used, and callers must allow for that.
QString CSetupDirPage::getTmpDirectory()
{
    // A relative base would put the downloads below whatever folder the
    // program was started in; the XDG rules say to ignore it.
    QString cacheBase = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cacheBase.isEmpty() || QDir::isRelativePath(cacheBase))
        cacheBase = QDir::homePath() + "/.cache";
    const QString tmp = makeFolder(cacheBase + "/tesksm");
    return tmp.isEmpty() ? makeFolder(QDir::homePath() + "/tesksm_tmp") : tmp;
}

// Once a folder is held, its path is given without looking at the environment again, so callers
// keep getting the folder this run has claimed.
QString CSetupDirPage::tmpDirectory()
{
    return tmpFolder.isHeld() ? tmpFolder.folder() : getTmpDirectory();
}

// The folder beside the program, which the pages use when none of the
// user's can be made, is held as well.
bool CSetupDirPage::holdTmpDirectory(QString &refusal)
{
    if (tmpFolder.isHeld())
        return true;
    const QString dir = getTmpDirectory();
    return tmpFolder.hold(dir.isEmpty() ? getAppFilePath("tmp") : dir, refusal);
}

// fromBrowse changes only the wording for an existing folder. The flag is cleared first, so that
// no outcome but a found installation leaves it set.
void CSetupDirPage::validatePath(QString path, bool fromBrowse)
{
    installedHere = false;
    // A relative path is taken from the working directory.
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    const QString parent = info.absolutePath();
    QString verdict;
    bool usable = true;
    if (cleaned.isEmpty()) {
        verdict = "Invalid path (no folder given)";
        usable = false;
    } else if (info.isDir()) {
        installedHere = holdsInstallation(info.absoluteFilePath());
        if (installedHere)
            verdict = "TESK is already installed at this location.\n"
                      "Press Next to install missing components  or uninstall present ones.";
        else
            verdict = fromBrowse ? "Valid path" : "Valid path (existing folder)";
    } else if (info.exists()) {
        verdict = "Invalid path (not a folder)";
        // Only the last part of the path may be missing: with /opt present, "/opt/new" passes,
        // while "/opt/a/b" fails as long as /opt/a does not exist.
        usable = false;
    } else if (QFileInfo(parent).isDir()) {
        verdict = "Valid path (a new folder)";
    } else {
        verdict = "Invalid path (non-existent parent for a new folder)";
        usable = false;
    }
    if (pathStatus)
        pathStatus->setText(verdict);
    enableNextButton(usable);
}

void CSetupDirPage::browseClicked()
{
    if (!pathEdit)
        return;
    QFileDialog dialog(pageFrame, captionLabel->text(), pathEdit->text());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (qtx::MessageHandler::instance().exec(dialog, DestinationFolderDialog) != QDialog::Accepted)
        return;
    // value(0) gives an empty string for an empty list, where indexing would be invalid.
    const QString answer = dialog.selectedFiles().value(0);
    if (answer.isEmpty())
        return;
    pathEdit->setText(answer);
    validatePath(answer, true);
}

void CSetupDirPage::onTextEdited(QString text)
{
    validatePath(text, false);
}
