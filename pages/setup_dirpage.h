#ifndef SETUP_DIRPAGE_H
#define SETUP_DIRPAGE_H

#include "setup_page.h"
#include "setup_pageroles.h"
#include "setup_tmpfolder.h"

#include <QLineEdit>

class QCheckBox;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QPushButton;
class QVBoxLayout;

// A path field in which the backslash key types "/", so that a path typed
// with the wrong separator still names folders. Pasted text is left alone.
class CustomLineEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The destination of the installation, checked as it changes, with the
// recognition of an installation already there. Also the installation side's
// temporary directory, which needs no page.
class CSetupDirPage : public CSetupPage, public CSetupDirPageRole
{
    Q_OBJECT

public:
    CSetupDirPage(int *mode, QObject *parent);
    ~CSetupDirPage() override;

    void setupPage() override;
    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;
    void writeSettings(QSettings *settings) override;
    void readSettings(QSettings *settings) override;

    void clearPage();
    QString dirGroupKey();

    QString getDestDirectory() override;
    QString getCoreDirectory() override;
    bool modifyGlobalEnv() override;
    bool checkPathChars() override;
    QString tmpDirectory() override;
    bool holdTmpDirectory(QString &refusal) override;
    static QString getTmpDirectory();

    void validatePath(QString path, bool fromBrowse);

    QVBoxLayout *pageLayout;
    QGridLayout *gridLayout;
    QLabel *titleLabel;
    QLabel *captionLabel;
    QLabel *pathStatus;
    QLabel *cornerLabel;
    CustomLineEdit *pathEdit;
    QPushButton *browseButton;
    QCheckBox *envCheckBox;
    bool installedHere;
    QString coreName;
    QString markerPath;
    // The temporary folder while this run holds it.
    CSetupTmpFolder tmpFolder;

public slots:
    void browseClicked();
    void onTextEdited(QString text);

private:
    bool holdsInstallation(QString const &dir) const;
    QString proposedDestination(QSettings *settings);
};

// Identifier of the folder chooser in the message handler.
extern const char *const DestinationFolderDialog;

#endif
