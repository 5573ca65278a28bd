/*
 * Keeps the button row of a wizard page as bits in buttonFlags and brings messages to the user as
 * a box or as console text. The activate and enable methods write those bits through setFlag(),
 * which emits buttonsChanged() on a real change, and the show queries decode them through
 * buttonState(). message() may first change the run mode, then message1() chooses between silence,
 * a box and stdout, where html2plain() lays out the text. The run mode is reached through a
 * pointer, so a change made here is seen by whoever else uses the same variable.
 */
#include "setup_page.h"

#include "qtx_messagehandler.h"
#include "qtx_xmlutils.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>

// The pointer is kept, not the value, and message() reads it unchecked: it must be non-null and
// outlive the page's use.
CSetupPage::CSetupPage(int *mode, QObject *parent)
    : QObject(parent), pageFrame(nullptr), runMode(mode), buttonFlags(0), expert(false)
{
}

QFrame *CSetupPage::makePageFrame(QWidget *parent)
{
    // Made once: later calls return the same frame and ignore their parent argument.
    if (!pageFrame)
        pageFrame = new QFrame(parent);
    return pageFrame;
}

void CSetupPage::setupPage()
{
    if (!pageFrame)
        return;
    pageFrame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    pageFrame->setLineWidth(2);
}

int CSetupPage::pageID()
{
    return PAGE_NONE;
}

bool CSetupPage::readSetupTask(QDomElement const &)
{
    return true;
}

void CSetupPage::downloadFailed()
{
}

QString CSetupPage::nextBtnName()
{
    return "Next";
}

void CSetupPage::writeSettings(QSettings *)
{
}

void CSetupPage::readSettings(QSettings *)
{
}

// The disabled bit counts only while the shown bit is set. For Next (0x4), flags 0xC give
// BTN_DISABLED, 0x4 gives BTN_ENABLED, and 0x8 alone gives BTN_HIDDEN.
int CSetupPage::buttonState(int shownBit) const
{
    if (!(buttonFlags & shownBit))
        return BTN_HIDDEN;
    return (buttonFlags & (shownBit << 1)) ? BTN_DISABLED : BTN_ENABLED;
}

void CSetupPage::setFlag(int bit, bool set)
{
    const int before = buttonFlags;
    if (set)
        buttonFlags |= bit;
    else
        buttonFlags &= ~bit;
    // Setting a bit to the value it already has stays silent, so repeated calls cause no needless
    // signal.
    if (buttonFlags != before)
        emit buttonsChanged();
}

int CSetupPage::showBackButton() const { return buttonState(BTN_BACK_SHOWN); }
int CSetupPage::showNextButton() const { return buttonState(BTN_NEXT_SHOWN); }
int CSetupPage::showCancelButton() const { return buttonState(BTN_CANCEL_SHOWN); }
int CSetupPage::showStartDnlButton() const { return buttonState(BTN_START_DNL_SHOWN); }
int CSetupPage::showStopDnlButton() const { return buttonState(BTN_STOP_DNL_SHOWN); }
int CSetupPage::showStartInstButton() const { return buttonState(BTN_START_INST_SHOWN); }
int CSetupPage::showStartUpdateButton() const { return buttonState(BTN_START_UPDATE_SHOWN); }
int CSetupPage::showStopInstButton() const { return buttonState(BTN_STOP_INST_SHOWN); }
int CSetupPage::showFinishButton() const { return buttonState(BTN_FINISH_SHOWN); }

void CSetupPage::activateBackButton(bool on) { setFlag(BTN_BACK_SHOWN, on); }
void CSetupPage::activateNextButton(bool on) { setFlag(BTN_NEXT_SHOWN, on); }
void CSetupPage::activateCancelButton(bool on) { setFlag(BTN_CANCEL_SHOWN, on); }
void CSetupPage::activateStartDnlButton(bool on) { setFlag(BTN_START_DNL_SHOWN, on); }
void CSetupPage::activateStopDnlButton(bool on) { setFlag(BTN_STOP_DNL_SHOWN, on); }
void CSetupPage::activateStartInstButton(bool on) { setFlag(BTN_START_INST_SHOWN, on); }
void CSetupPage::activateStartUpdateButton(bool on) { setFlag(BTN_START_UPDATE_SHOWN, on); }
void CSetupPage::activateStopInstButton(bool on) { setFlag(BTN_STOP_INST_SHOWN, on); }
void CSetupPage::activateFinishButton(bool on) { setFlag(BTN_FINISH_SHOWN, on); }

// The bit stores the opposite of the argument, so a button with no bits but its shown bit is
// enabled. Enabling a hidden button does not show it.
void CSetupPage::enableBackButton(bool on) { setFlag(BTN_BACK_DISABLED, !on); }
void CSetupPage::enableNextButton(bool on) { setFlag(BTN_NEXT_DISABLED, !on); }
void CSetupPage::enableCancelButton(bool on) { setFlag(BTN_CANCEL_DISABLED, !on); }
void CSetupPage::enableStartDnlButton(bool on) { setFlag(BTN_START_DNL_DISABLED, !on); }
void CSetupPage::enableStopDnlButton(bool on) { setFlag(BTN_STOP_DNL_DISABLED, !on); }
void CSetupPage::enableStartInstButton(bool on) { setFlag(BTN_START_INST_DISABLED, !on); }
void CSetupPage::enableStartUpdateButton(bool on) { setFlag(BTN_START_UPDATE_DISABLED, !on); }
void CSetupPage::enableStopInstButton(bool on) { setFlag(BTN_STOP_INST_DISABLED, !on); }
void CSetupPage::enableFinishButton(bool on) { setFlag(BTN_FINISH_DISABLED, !on); }

void CSetupPage::readTaskButtons(QDomElement const &page)
{
    // The window draws the row itself once the pages are made, so no signal.
    buttonFlags = 0;
    // Buttons not listed here, such as the stop buttons, start hidden and appear only through
    // their activate methods.
    static const struct {
        const char *tag;
        int bit;
    } children[] = {
        {"back", BTN_BACK_SHOWN},       {"next", BTN_NEXT_SHOWN},
        {"cancel", BTN_CANCEL_SHOWN},   {"finish", BTN_FINISH_SHOWN},
        {"download", BTN_START_DNL_SHOWN}, {"update", BTN_START_UPDATE_SHOWN},
    };
    for (const auto &child : children) {
        bool ok = true;
        if (qtx::readXMLInteger(page, child.tag, 0, ok) > 0)
            buttonFlags |= child.bit;
    }
}

int CSetupPage::message(QWidget *parent, MSG_TYPE type, QString const &title, QString const &text,
                        QMessageBox::StandardButtons buttons,
                        QMessageBox::StandardButton defaultButton)
{
    // A question in the automatic mode needs somebody to answer it from now on.
    if (*runMode == MODE_AUTO && type == MSG_QUESTION) {
        // The frame may be missing, but the mode changes either way, so later messages also take
        // the interactive path.
        if (pageFrame)
            pageFrame->show();
        *runMode = MODE_AUTO_INTERACTIVE;
    }
    // The mode is read again here, so the question that caused the switch is already asked as a
    // box, given a parent.
    return message1(parent, type, *runMode, title, text, buttons, defaultButton);
}

namespace {

// The label of the box's main text. Newer toolkits put an indent spacer into
// the grid cell beside the icon, so the label is looked up by its name first.
QWidget *mainTextLabel(QMessageBox &box)
{
    if (auto *label = box.findChild<QLabel *>("qt_msgbox_label"))
        return label;
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        if (QLayoutItem *item = grid->itemAtPosition(0, 1))
            return item->widget();
    }
    return nullptr;
}

} // namespace

// Where no box is shown the result is Ok, whatever buttons and default were passed.
int message1(QWidget *parent, MSG_TYPE type, int mode, QString const &title, QString const &text,
             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    if (mode == MODE_CHECK_SILENT)
        return QMessageBox::Ok;

    // Relies on the numeric order of the modes: 0, 1 and 3 get a box, while 4 goes to the console
    // even with a parent.
    if (mode <= MODE_CHECK_ACTIVE && parent) {
        QMessageBox box(parent);
        switch (type) {
        case MSG_ERROR: box.setIcon(QMessageBox::Critical); break;
        case MSG_QUESTION: box.setIcon(QMessageBox::Question); break;
        case MSG_WARNING: box.setIcon(QMessageBox::Warning); break;
        default: box.setIcon(QMessageBox::Information); break;
        }
        box.setText(title);
        box.setInformativeText(text);
        box.setStandardButtons(buttons);
        box.setDefaultButton(defaultButton);

        // The box would otherwise size itself to a short title and wrap the
        // informative text into a narrow column.
        const QFontMetrics metrics(box.font());
        const int wide = metrics.horizontalAdvance(QString(" w").repeated(20));
        // The text counts only up to the cap of 40 characters' width, the title in full. With a
        // cap of 300, a text of 900 and a title of 120 the result is 300; a title of 400 makes it
        // 402.
        const int width = std::max(std::min(metrics.horizontalAdvance(text) + 2, wide),
                                   metrics.horizontalAdvance(title) + 2);
        if (QWidget *label = mainTextLabel(box))
            label->setMinimumWidth(width);
        return qtx::MessageHandler::instance().exec(box, title);
    }

    const char *prefix;
    switch (type) {
    case MSG_ERROR: prefix = "\n *** "; break;
    case MSG_QUESTION: prefix = "\n ??? "; break;
    case MSG_WARNING: prefix = "\n +++ "; break;
    case MSG_PLAIN: prefix = "     "; break;
    default: prefix = " ... "; break;
    }
    // Each prefix fills five columns, matching the five-blank indent passed below, so wrapped
    // lines align with the first. The title is not printed.
    std::fputs(prefix, stdout);
    std::fputs(html2plain(text, "     ", 72).toLatin1().constData(), stdout);
    std::fflush(stdout);
    return QMessageBox::Ok;
}

QString html2plain(QString const &html, QString const &indent, int width)
{
    QString s = html.simplified();
    // Line breaks become markers before the tags are stripped, or they would vanish with them. The
    // blank after the marker makes it end its word.
    s.replace("<br>", "{br} ", Qt::CaseInsensitive);
    static const QRegularExpression tag("<[^>]*>");
    s.remove(tag);
    const QStringList words = s.simplified().split(' ', Qt::SkipEmptyParts);

    QString out;
    int len = 0;
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        // len leaves out the indent but includes the joining blank. At width 72 and len 66, a word
        // of 5 still fits and fills the line to 72, while one of 6 wraps. Longer words are never
        // cut.
        if (len + w.length() >= width) {
            out += "\n" + indent;
            len = 0;
        } else if (len > 0) {
            out += " ";
            ++len;
        }
        out += w;
        // The marker turns into a line feed only at the end, so the next line's indent is written
        // now and len restarts without a joining blank. "a", a break and "b" give "a", a line
        // feed, the indent, "b" and a final line feed.
        if (w.endsWith("{br}") && i < words.size() - 1) {
            out += indent;
            len = 0;
        } else {
            len += w.length();
        }
    }
    if (!words.isEmpty() && len > 0)
        out += "\n";
    out.replace("{br}", "\n");
    return out;
}
