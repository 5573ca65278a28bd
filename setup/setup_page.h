#ifndef SETUP_PAGE_H
#define SETUP_PAGE_H

#include <QDomElement>
#include <QFrame>
#include <QMessageBox>
#include <QObject>
#include <QString>

class QSettings;
class QWidget;

// Run modes. Modes above MODE_SETUP form the update family; MODE_CHECK_SILENT
// and MODE_AUTO run without a window and without page frames.
enum {
    MODE_SETUP = 0,
    MODE_AUTO_INTERACTIVE = 1,
    MODE_CHECK_SILENT = 2,
    MODE_CHECK_ACTIVE = 3,
    MODE_AUTO = 4
};

// Kind of a user message; any other value is treated like MSG_INFO.
enum MSG_TYPE {
    MSG_ERROR = 0,
    MSG_INFO = 1,
    MSG_QUESTION = 2,
    MSG_WARNING = 3,
    MSG_PLAIN = 4
};

// Button-state bits: each button has a shown bit and, one bit higher, a
// disabled bit.
enum {
    BTN_BACK_SHOWN = 0x1,
    BTN_BACK_DISABLED = 0x2,
    BTN_NEXT_SHOWN = 0x4,
    BTN_NEXT_DISABLED = 0x8,
    BTN_CANCEL_SHOWN = 0x10,
    BTN_CANCEL_DISABLED = 0x20,
    BTN_START_DNL_SHOWN = 0x40,
    BTN_START_DNL_DISABLED = 0x80,
    BTN_STOP_DNL_SHOWN = 0x100,
    BTN_STOP_DNL_DISABLED = 0x200,
    BTN_START_INST_SHOWN = 0x400,
    BTN_START_INST_DISABLED = 0x800,
    BTN_START_UPDATE_SHOWN = 0x1000,
    BTN_START_UPDATE_DISABLED = 0x2000,
    BTN_STOP_INST_SHOWN = 0x4000,
    BTN_STOP_INST_DISABLED = 0x8000,
    BTN_FINISH_SHOWN = 0x10000,
    BTN_FINISH_DISABLED = 0x20000
};

// What the button queries return.
enum {
    BTN_HIDDEN = 0,
    BTN_ENABLED = 1,
    BTN_DISABLED = 2
};

// Page identifiers returned by pageID().
enum {
    PAGE_NONE = 0,
    PAGE_START = 1,
    PAGE_TITLE = 2,
    PAGE_COMPOSITION = 5,
    PAGE_DIRECTORIES = 7,
    PAGE_DOWNLOADS = 8,
    PAGE_INSTALL = 9,
    PAGE_UPDATE_LIST = 10,
    PAGE_UPDATE = 11
};

// Base of every wizard page. A page also exists without any widget (the
// window-less modes): every operation works with a null pageFrame.
class CSetupPage : public QObject
{
    Q_OBJECT

public:
    CSetupPage(int *mode, QObject *parent);

    QFrame *makePageFrame(QWidget *parent);

    virtual void setupPage();
    virtual int pageID();
    virtual bool readSetupTask(QDomElement const &page);
    virtual void downloadFailed();
    virtual QString nextBtnName();
    virtual void writeSettings(QSettings *settings);
    virtual void readSettings(QSettings *settings);

    int showBackButton() const;
    int showNextButton() const;
    int showCancelButton() const;
    int showStartDnlButton() const;
    int showStopDnlButton() const;
    int showStartInstButton() const;
    int showStartUpdateButton() const;
    int showStopInstButton() const;
    int showFinishButton() const;

    void activateBackButton(bool on);
    void activateNextButton(bool on);
    void activateCancelButton(bool on);
    void activateStartDnlButton(bool on);
    void activateStopDnlButton(bool on);
    void activateStartInstButton(bool on);
    void activateStartUpdateButton(bool on);
    void activateStopInstButton(bool on);
    void activateFinishButton(bool on);

    void enableBackButton(bool on);
    void enableNextButton(bool on);
    void enableCancelButton(bool on);
    void enableStartDnlButton(bool on);
    void enableStopDnlButton(bool on);
    void enableStartInstButton(bool on);
    void enableStartUpdateButton(bool on);
    void enableStopInstButton(bool on);
    void enableFinishButton(bool on);

    void readTaskButtons(QDomElement const &page);

    int message(QWidget *parent, MSG_TYPE type, QString const &title, QString const &text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    QFrame *pageFrame;
    int *runMode;
    int buttonFlags;
    bool expert;

signals:
    void buttonsChanged();
    void moveForward();

private:
    int buttonState(int shownBit) const;
    void setFlag(int bit, bool set);
};

// The message routine proper: a message box with a parent in the window
// modes, console text otherwise, nothing in MODE_CHECK_SILENT.
int message1(QWidget *parent, MSG_TYPE type, int mode, QString const &title, QString const &text,
             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
             QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// HTML fragment to plain text wrapped at width; every line after the first
// begins with indent.
QString html2plain(QString const &html, QString const &indent, int width);

#endif
