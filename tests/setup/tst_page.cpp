/*
 * Qt Test cases for CSetupPage, the base of the setup pages, and for the free functions
 * html2plain() and message1(). They cover three things: the button states packed into buttonFlags,
 * the page frame, and messages, which go to the console or into a message box depending on run
 * mode and parent. Pages hold a pointer to the run mode, so a change made through one page is seen
 * by the others. Console output is caught with captureStdout(), while boxes are inspected and
 * answered through the observer of the shared qtx::MessageHandler, which cleanup() resets.
 */
#include "qtx_messagehandler.h"
#include "setup_page.h"
#include "stdoutcapture.h"

#include <QApplication>
#include <QPushButton>
#include <QDomDocument>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

// Pointers to member functions let buttonBits() run the same steps for nine buttons.
typedef int (CSetupPage::*Query)() const;
typedef void (CSetupPage::*Setter)(bool);

// One button as buttonBits() needs it: its two bits in buttonFlags, the query for its state, and
// the setters for showing and enabling it.
struct ButtonOps
{
    int shown;
    int disabled;
    Query query;
    Setter activate;
    Setter enable;
};
// QTest::addColumn() and QFETCH store values by meta type, so the struct has to be declared as
// one.
Q_DECLARE_METATYPE(ButtonOps)

static QDomElement pageElement(QDomDocument &doc, const QString &xml)
{
    // The document stays with the caller, which keeps the tree alive while the returned element is
    // in use.
    doc.setContent(xml);
    return doc.documentElement();
}

// Every box from now on is shown to inspect, then answered with answer
// through the message handler.
static void answerBoxes(QMessageBox::StandardButton answer,
                        std::function<void(const QString &, QMessageBox *)> inspect)
{
    // Captured by value, because the observer is called long after answerBoxes() has returned.
    qtx::MessageHandler::instance().setObserver([=](const QString &id, QWidget *widget) {
        if (auto *box = qobject_cast<QMessageBox *>(widget))
            inspect(id, box);
        // Registered under the id just received, so the title need not be known beforehand. This
        // relies on the handler calling the observer before it looks for an automatic answer.
        qtx::MessageHandler::instance().setAutomaticAnswer(id, answer);
    });
}

class TstSetupPage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, even when a check failed.
    // Observers refer to locals of the test that set them and must not outlive it.
    void cleanup()
    {
        qtx::MessageHandler::instance().setObserver(nullptr);
        qtx::MessageHandler::instance().clearAutomaticAnswers();
    }
    void construction();
    void buttonBits_data();
    void buttonBits();
    void readTaskButtons_data();
    void readTaskButtons();
    void readTaskButtonsResetsAndIsSilent();
    void pageFrame();
    void html2plain_data();
    void html2plain();
    void consoleMessage_data();
    void consoleMessage();
    void questionInAutoModeSwitchesSharedMode();
    void otherTypesKeepAutoMode();
    void messageBox_data();
    void messageBox();
    void messageBoxWidth_data();
    void messageBoxWidth();
};

void TstSetupPage::construction()
{
    int mode = MODE_AUTO;
    CSetupPage page(&mode, nullptr);
    QVERIFY(page.pageFrame == nullptr);
    // The page keeps the address and not the value; questionInAutoModeSwitchesSharedMode() builds
    // on this.
    QCOMPARE(page.runMode, &mode);
    QCOMPARE(page.buttonFlags, 0);
    QCOMPARE(page.expert, false);
    QCOMPARE(page.pageID(), int(PAGE_NONE));
    QCOMPARE(page.nextBtnName(), QString("Next"));
    QDomElement none;
    // The base class accepts a null element, and the calls below must cope with null pointers and
    // leave the button flags untouched.
    QVERIFY(page.readSetupTask(none));
    page.downloadFailed();
    page.writeSettings(nullptr);
    page.readSettings(nullptr);
    QCOMPARE(page.buttonFlags, 0);
}

void TstSetupPage::buttonBits_data()
{
    QTest::addColumn<ButtonOps>("ops");
    // Each button owns two neighbouring bits, the lower for shown and the upper for disabled. The
    // pairs follow one another from 0x1 and 0x2 for back up to 0x10000 and 0x20000 for finish.
    QTest::newRow("back") << ButtonOps{0x1, 0x2, &CSetupPage::showBackButton,
                                       &CSetupPage::activateBackButton, &CSetupPage::enableBackButton};
    QTest::newRow("next") << ButtonOps{0x4, 0x8, &CSetupPage::showNextButton,
                                       &CSetupPage::activateNextButton, &CSetupPage::enableNextButton};
    QTest::newRow("cancel") << ButtonOps{0x10, 0x20, &CSetupPage::showCancelButton,
                                         &CSetupPage::activateCancelButton,
                                         &CSetupPage::enableCancelButton};
    QTest::newRow("download") << ButtonOps{0x40, 0x80, &CSetupPage::showStartDnlButton,
                                           &CSetupPage::activateStartDnlButton,
                                           &CSetupPage::enableStartDnlButton};
    QTest::newRow("stop download") << ButtonOps{0x100, 0x200, &CSetupPage::showStopDnlButton,
                                                &CSetupPage::activateStopDnlButton,
                                                &CSetupPage::enableStopDnlButton};
    QTest::newRow("install") << ButtonOps{0x400, 0x800, &CSetupPage::showStartInstButton,
                                          &CSetupPage::activateStartInstButton,
                                          &CSetupPage::enableStartInstButton};
    QTest::newRow("apply") << ButtonOps{0x1000, 0x2000, &CSetupPage::showStartUpdateButton,
                                        &CSetupPage::activateStartUpdateButton,
                                        &CSetupPage::enableStartUpdateButton};
    QTest::newRow("stop install") << ButtonOps{0x4000, 0x8000, &CSetupPage::showStopInstButton,
                                               &CSetupPage::activateStopInstButton,
                                               &CSetupPage::enableStopInstButton};
    QTest::newRow("finish") << ButtonOps{0x10000, 0x20000, &CSetupPage::showFinishButton,
                                         &CSetupPage::activateFinishButton,
                                         &CSetupPage::enableFinishButton};
}

// Walks one button through its states, with every other bit held at a
// pattern that must survive, and counts the signals of each step.
void TstSetupPage::buttonBits()
{
    QFETCH(ButtonOps, ops);
    // Nine buttons with two bits each make 18 bits, which is 0x3FFFF.
    const int all = 0x3FFFF;
    const int mine = ops.shown | ops.disabled;
    // The other buttons are tried with no bits, all bits, and only their shown bits. For back,
    // mine is 0x3, so the patterns are 0, 0x3FFFC and 0x15554.
    for (int others : {0, all & ~mine, 0x15555 & ~mine}) {
        int mode = MODE_SETUP;
        CSetupPage page(&mode, nullptr);
        // Written straight into the field, before the spy exists, so this start value adds nothing
        // to the counts.
        page.buttonFlags = others;
        QSignalSpy spy(&page, &CSetupPage::buttonsChanged);

        // One call and what it must lead to: the state returned by the query, the button's own
        // bits, and the number of signals. A signal is expected exactly when the bits change, so
        // repeating a call gives 0.
        struct Step
        {
            Setter op;
            bool on;
            int state;
            int bits;
            int emits;
        } steps[] = {
            {ops.activate, true, BTN_ENABLED, ops.shown, 1},
            {ops.activate, true, BTN_ENABLED, ops.shown, 0},
            {ops.enable, true, BTN_ENABLED, ops.shown, 0},
            {ops.enable, false, BTN_DISABLED, mine, 1},
            {ops.enable, false, BTN_DISABLED, mine, 0},
            {ops.activate, false, BTN_HIDDEN, ops.disabled, 1},
            // hidden keeps its disabled bit and comes back disabled
            {ops.activate, true, BTN_DISABLED, mine, 1},
            {ops.activate, false, BTN_HIDDEN, ops.disabled, 1},
            // a changed disabled bit on a hidden button still signals
            {ops.enable, true, BTN_HIDDEN, 0, 1},
            {ops.enable, false, BTN_HIDDEN, ops.disabled, 1},
            {ops.enable, true, BTN_HIDDEN, 0, 1},
            {ops.activate, false, BTN_HIDDEN, 0, 0},
        };
        int step = 0;
        for (const Step &s : steps) {
            // Makes the count below that of a single step.
            spy.clear();
            (page.*s.op)(s.on);
            // Names the failing combination, with the pattern in hex and steps counted from 0 in
            // the order of the table.
            const QByteArray where = QByteArray("others=") + QByteArray::number(others, 16)
                                     + " step " + QByteArray::number(step++);
            QVERIFY2((page.*ops.query)() == s.state, where);
            // The whole field is compared, so a setter that touches a neighbour's bits fails here.
            QVERIFY2(page.buttonFlags == (others | s.bits), where);
            QVERIFY2(spy.count() == s.emits, where);
        }
    }
}

void TstSetupPage::readTaskButtons_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<int>("flags");
    // A button is shown when its element holds a number above zero, with blanks around it allowed.
    // Zero, negative numbers, words and empty elements leave it hidden.
    QTest::newRow("next 1") << "<next>1</next>" << int(BTN_NEXT_SHOWN);
    QTest::newRow("next 2") << "<next>2</next>" << int(BTN_NEXT_SHOWN);
    QTest::newRow("next padded") << "<next> 3 </next>" << int(BTN_NEXT_SHOWN);
    QTest::newRow("next 0") << "<next>0</next>" << 0;
    QTest::newRow("next -1") << "<next>-1</next>" << 0;
    QTest::newRow("next yes") << "<next>yes</next>" << 0;
    QTest::newRow("next empty") << "<next></next>" << 0;
    QTest::newRow("no child") << "" << 0;
    // QDomElement::text() would also collect the 1 from the inner element. The expected 0 means
    // that only text directly inside the element counts.
    QTest::newRow("nested element") << "<next><x>1</x></next>" << 0;
    // These six buttons can be switched on from the XML; the row for install and the two stop
    // buttons shows that those cannot.
    QTest::newRow("all six")
        << "<back>1</back><next>1</next><cancel>1</cancel><finish>1</finish>"
           "<download>1</download><update>1</update>"
        << int(BTN_BACK_SHOWN | BTN_NEXT_SHOWN | BTN_CANCEL_SHOWN | BTN_FINISH_SHOWN
               | BTN_START_DNL_SHOWN | BTN_START_UPDATE_SHOWN);
    // The 0 and the x switch nothing on, the 5 counts like a 1, so only cancel and finish remain.
    QTest::newRow("mixed") << "<back>0</back><cancel>5</cancel><update>x</update><finish>1</finish>"
                           << int(BTN_CANCEL_SHOWN | BTN_FINISH_SHOWN);
    // The first element of a name decides, even when a later one would show the button.
    QTest::newRow("first child counts") << "<next>0</next><next>1</next>" << 0;
    QTest::newRow("no task child for the others")
        << "<install>1</install><stop>1</stop><stop_download>1</stop_download>" << 0;
}

void TstSetupPage::readTaskButtons()
{
    QFETCH(QString, children);
    QFETCH(int, flags);
    int mode = MODE_SETUP;
    CSetupPage page(&mode, nullptr);
    QDomDocument doc;
    page.readTaskButtons(pageElement(doc, "<page template=\"title\">" + children + "</page>"));
    QCOMPARE(page.buttonFlags, flags);
}

void TstSetupPage::readTaskButtonsResetsAndIsSilent()
{
    int mode = MODE_SETUP;
    CSetupPage page(&mode, nullptr);
    // These three calls leave 0x40A in the flags: install shown (0x400), next disabled (0x8) and
    // back disabled (0x2). Reading has to drop all of it, or next would come up disabled.
    page.activateStartInstButton(true);
    page.enableNextButton(false);
    page.enableBackButton(false);
    QSignalSpy spy(&page, &CSetupPage::buttonsChanged);
    QDomDocument doc;
    page.readTaskButtons(pageElement(doc, "<page><next>1</next></page>"));
    QCOMPARE(page.showNextButton(), int(BTN_ENABLED));
    QCOMPARE(page.buttonFlags, int(BTN_NEXT_SHOWN));
    // Unlike the setters, reading replaces the flags without a signal, so buttons on display are
    // not told of the change.
    QCOMPARE(spy.count(), 0);
}

void TstSetupPage::pageFrame()
{
    int mode = MODE_SETUP;
    CSetupPage page(&mode, nullptr);
    page.setupPage(); // no frame: nothing to do, nothing to fail
    QVERIFY(page.pageFrame == nullptr);

    QWidget owner;
    QWidget other;
    QFrame *frame = page.makePageFrame(&owner);
    QVERIFY(frame);
    QCOMPARE(frame->parentWidget(), &owner);
    // A second call returns the existing frame and ignores the new parent.
    QCOMPARE(page.makePageFrame(&other), frame);
    QCOMPARE(page.pageFrame, frame);
    page.setupPage();
    QCOMPARE(frame->frameStyle(), int(QFrame::Panel | QFrame::Raised));
    QCOMPARE(frame->lineWidth(), 2);

    // The frame belongs to its parent widget, not to the page.
    QPointer<QFrame> guard(frame);
    {
        CSetupPage shortLived(&mode, nullptr);
        shortLived.makePageFrame(&owner);
    }
    QVERIFY(guard);
    // The first page's frame and the one made by shortLived, which is still there although its
    // page is gone.
    QCOMPARE(owner.findChildren<QFrame *>().size(), 2);
}

void TstSetupPage::html2plain_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("indent");
    QTest::addColumn<int>("width");
    // Most rows use the console's indent and width.
    auto row = [](const char *name, const QString &html, const QString &plain,
                  const QString &indent = "     ", int width = 72) {
        QTest::newRow(name) << html << plain << indent << width;
    };
    const QString ten = "abcdefghij";
    row("bold word", "<b>word</b>", "word\n");
    row("a br b", "a<br>b", "a\n     b\n");
    row("upper case BR", "a<BR>b", "a\n     b\n");
    // The break gives one line feed and the end of the text another, with no indent between them.
    row("trailing br", "text<br>", "text\n\n");
    row("br between blanks", "a <br> b", "a \n     b\n");
    // A word moves to the next line when the length of the line so far plus that of the word
    // reaches the width; the blank between them is not counted. Six words take 65 characters, and
    // 65 + 10 is 75, above 72, so the seventh word wraps.
    row("ten words", QStringList(10, ten).join(' '),
        QStringList(6, ten).join(' ') + "\n     " + QStringList(4, ten).join(' ') + "\n");
    // Text that comes out empty gets no closing line feed, whereas other text does.
    row("empty", "", "");
    row("only tags", "<b></b>", "");
    row("white space runs", "  one\n\t two  ", "one two\n");
    row("entities kept", "a &amp; b", "a &amp; b\n");
    row("tags with attributes", "<font color=\"red\">x</font> <a href=\"http://h/p\">y</a>", "x y\n");
    // A word longer than the width is not split but gets a line of its own: 1 + 80 wraps before it
    // and 80 + 1 after it.
    row("long word alone", "a " + QString(80, 'x') + " b", "a\n     " + QString(80, 'x') + "\n     b\n");
    // The rule holds for the first word too: 0 + 72 reaches 72, so the output starts with an empty
    // line.
    row("long first word", QString(72, 'y'), "\n     " + QString(72, 'y') + "\n");
    row("double br", "a<br><br>b", "a\n     \n     b\n");
    row("other indent and width", "one two three four", "one two\n> three four\n", "> ", 10);
    // Here 4 + 4 reaches the width of 8; in the next row the same 8 stays below 9.
    row("width reached exactly wraps", "abcd efgh", "abcd\n..efgh\n", "..", 8);
    row("one below the width stays", "abcd efgh", "abcd efgh\n", "..", 9);
    row("tab indent after br", "x<br>y", "x\n\ty\n", "\t", 72);
}

void TstSetupPage::html2plain()
{
    QFETCH(QString, html);
    QFETCH(QString, plain);
    QFETCH(QString, indent);
    QFETCH(int, width);
    // The leading colons are needed, as the test method of the same name hides the free function.
    QCOMPARE(::html2plain(html, indent, width), plain);
}

void TstSetupPage::consoleMessage_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("printed");
    // Errors, questions and warnings are set off by a line feed in front of their mark; notes and
    // plain text are not.
    QTest::newRow("error") << int(MSG_ERROR) << int(MODE_AUTO) << "<b>bad</b> thing"
                           << QByteArray("\n *** bad thing\n");
    QTest::newRow("info") << int(MSG_INFO) << int(MODE_AUTO) << "note" << QByteArray(" ... note\n");
    QTest::newRow("question") << int(MSG_QUESTION) << int(MODE_AUTO_INTERACTIVE) << "go on?"
                              << QByteArray("\n ??? go on?\n");
    QTest::newRow("warning") << int(MSG_WARNING) << int(MODE_AUTO) << "careful"
                             << QByteArray("\n +++ careful\n");
    QTest::newRow("plain") << int(MSG_PLAIN) << int(MODE_AUTO) << "more"
                           << QByteArray("     more\n");
    // A type outside the enumeration is printed like MSG_INFO.
    QTest::newRow("unknown type") << 17 << int(MODE_AUTO) << "odd" << QByteArray(" ... odd\n");
    // html2plain() returns nothing for empty text, so the mark is left without a closing line
    // feed.
    QTest::newRow("empty text") << int(MSG_ERROR) << int(MODE_AUTO) << ""
                                << QByteArray("\n *** ");
    // These modes would open a box, but without a parent widget the message goes to the console.
    QTest::newRow("setup, no parent") << int(MSG_INFO) << int(MODE_SETUP) << "x"
                                      << QByteArray(" ... x\n");
    QTest::newRow("active check, no parent") << int(MSG_WARNING) << int(MODE_CHECK_ACTIVE) << "y"
                                             << QByteArray("\n +++ y\n");
    // Continued lines are indented by five blanks, the width of the mark, so that the text lines
    // up.
    QTest::newRow("wrapped with indent")
        << int(MSG_INFO) << int(MODE_AUTO) << "first<br>second"
        << QByteArray(" ... first\n     second\n");
    // Output is Latin-1: the accented letter becomes the single byte E9, and the euro sign, which
    // that set lacks, becomes a question mark.
    QTest::newRow("latin-1") << int(MSG_INFO) << int(MODE_AUTO) << QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")
                             << QByteArray(" ... caf\xe9 ?\n");
    // Counting through the types relies on MSG_ERROR being the lowest value and MSG_PLAIN the
    // highest, with no gaps.
    for (int type = MSG_ERROR; type <= MSG_PLAIN; ++type)
        QTest::addRow("silent %d", type) << type << int(MODE_CHECK_SILENT) << "hidden" << QByteArray();
}

void TstSetupPage::consoleMessage()
{
    QFETCH(int, type);
    QFETCH(int, mode);
    QFETCH(QString, text);
    QFETCH(QByteArray, printed);
    int result = -1;
    const QByteArray out = captureStdout([&] {
        result = message1(nullptr, MSG_TYPE(type), mode, "Title never printed", text,
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    });
    QCOMPARE(out, printed);
    // Ok comes back although only Yes and No were offered: the console asks for no input, so a
    // caller must be ready for a value outside its own buttons.
    QCOMPARE(result, int(QMessageBox::Ok));
}

void TstSetupPage::questionInAutoModeSwitchesSharedMode()
{
    int mode = MODE_AUTO;
    // Both pages get the same address, so what one of them does to the mode reaches the other.
    CSetupPage asking(&mode, nullptr);
    CSetupPage other(&mode, nullptr);
    QWidget owner;
    QFrame *frame = asking.makePageFrame(&owner);
    // Hidden on purpose, so that the check below can tell whether the question brought the frame
    // back.
    frame->hide();

    int result = -1;
    QByteArray out = captureStdout([&] {
        result = asking.message(nullptr, MSG_QUESTION, "Question", "Proceed?",
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    });
    QCOMPARE(out, QByteArray("\n ??? Proceed?\n"));
    QCOMPARE(result, int(QMessageBox::Ok));
    QCOMPARE(mode, int(MODE_AUTO_INTERACTIVE));
    QCOMPARE(*other.runMode, int(MODE_AUTO_INTERACTIVE));
    // isVisible() would be false in any case, because the owner is not shown; isHidden() reflects
    // the frame's own state.
    QVERIFY(!frame->isHidden());

    // The other page now works in the interactive mode but still prints, as it has no parent
    // widget, and an error does not switch the mode back.
    out = captureStdout([&] { other.message(nullptr, MSG_ERROR, "Error", "failed"); });
    QCOMPARE(out, QByteArray("\n *** failed\n"));
    QCOMPARE(mode, int(MODE_AUTO_INTERACTIVE));
}

void TstSetupPage::otherTypesKeepAutoMode()
{
    for (int start : {int(MODE_AUTO), int(MODE_SETUP), int(MODE_CHECK_SILENT)}) {
        for (int type : {int(MSG_ERROR), int(MSG_INFO), int(MSG_WARNING), int(MSG_PLAIN)}) {
            // Set afresh for each pair, so that a change in one round cannot hide behind the next.
            int mode = start;
            CSetupPage page(&mode, nullptr);
            // Captured only to keep the text out of the test log; what is printed is checked in
            // consoleMessage().
            captureStdout([&] { page.message(nullptr, MSG_TYPE(type), "t", "x"); });
            QCOMPARE(mode, start);
        }
    }
    // A question outside MODE_AUTO changes nothing either.
    int mode = MODE_CHECK_SILENT;
    CSetupPage page(&mode, nullptr);
    const QByteArray out = captureStdout(
        [&] { page.message(nullptr, MSG_QUESTION, "t", "x", QMessageBox::Yes | QMessageBox::No); });
    QCOMPARE(out, QByteArray());
    QCOMPARE(mode, int(MODE_CHECK_SILENT));
}

void TstSetupPage::messageBox_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("icon");
    QTest::newRow("error") << int(MSG_ERROR) << int(MODE_SETUP) << int(QMessageBox::Critical);
    QTest::newRow("info") << int(MSG_INFO) << int(MODE_CHECK_ACTIVE) << int(QMessageBox::Information);
    QTest::newRow("question") << int(MSG_QUESTION) << int(MODE_SETUP) << int(QMessageBox::Question);
    QTest::newRow("warning") << int(MSG_WARNING) << int(MODE_AUTO_INTERACTIVE)
                             << int(QMessageBox::Warning);
    QTest::newRow("plain") << int(MSG_PLAIN) << int(MODE_SETUP) << int(QMessageBox::Information);
    // As on the console, an unknown type is treated as information.
    QTest::newRow("unknown") << 9 << int(MODE_SETUP) << int(QMessageBox::Information);
}

void TstSetupPage::messageBox()
{
    QFETCH(int, type);
    QFETCH(int, mode);
    QFETCH(int, icon);
    QWidget parent;
    const QString text = "<b>The download failed.</b> Please check the connection and try again later.";
    bool seen = false;
    // The answer is No while the default button is Yes, so a result taken from the default would
    // be noticed.
    answerBoxes(QMessageBox::No, [&](const QString &id, QMessageBox *box) {
        seen = true;
        QCOMPARE(id, QString("Download error")); // the title identifies the box
        // Checked apart, so that a failed check still closes the box.
        [&] {
            QCOMPARE(box->parentWidget(), &parent);
            QCOMPARE(int(box->icon()), icon);
            QCOMPARE(box->text(), QString("Download error"));
            QCOMPARE(box->informativeText(), text);
            QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            // defaultButton() returns a QPushButton and button() a QAbstractButton; QCOMPARE needs
            // the same type on both sides.
            QCOMPARE(static_cast<QAbstractButton *>(box->defaultButton()),
                     box->button(QMessageBox::Yes));
            QVERIFY(box->windowTitle().isEmpty());
            // the label that shows the title
            QLabel *label = nullptr;
            // The box has several labels, and the one for the title can only be told by its text.
            for (QLabel *candidate : box->findChildren<QLabel *>()) {
                if (candidate->text() == "Download error")
                    label = candidate;
            }
            QVERIFY(label);
            const QFontMetrics metrics(box->font());
            // Twenty times a blank and a w, measured in the font of the box, so the limit follows
            // the font in use.
            const int wide = metrics.horizontalAdvance(QString(" w").repeated(20));
            QCOMPARE(label->minimumWidth(), wide); // the long text is capped at 40 characters
        }();
    });
    QByteArray out = captureStdout([&] {
        const int result = message1(&parent, MSG_TYPE(type), mode, "Download error", text,
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        QCOMPARE(result, int(QMessageBox::No));
    });
    QVERIFY(seen);
    QVERIFY2(!out.contains("download failed"), out); // not on the console as well

    // In the automatic mode a parent does not make a box.
    out = captureStdout([&] {
        QCOMPARE(message1(&parent, MSG_TYPE(type), MODE_AUTO, "Download error", "x"),
                 int(QMessageBox::Ok));
    });
    // Only the end is compared, since the mark in front differs between the types in the table.
    QVERIFY(out.endsWith("x\n"));
}

// The title's label is widened to the text, at most to forty characters,
// and never below the title itself.
void TstSetupPage::messageBoxWidth_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("measure"); // "text", "title" or "cap"
    // Measured with its tags: the 25 characters include the seven of the bold tags, and 2 pixels
    // are added.
    QTest::newRow("short text") << "Error" << "Disk full, <b>really</b>." << "text";
    // 150 characters, far above the limit of forty.
    QTest::newRow("long text capped") << "Error" << QString("word ").repeated(30) << "cap";
    // 108 characters: the limit holds for the text only, and a long title keeps its full width.
    QTest::newRow("long title wins") << QString("Headline ").repeated(12) << "short" << "title";
    QTest::newRow("title wider than text") << "A rather long headline here" << "ok" << "title";
}

void TstSetupPage::messageBoxWidth()
{
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, measure);
    QWidget parent;
    // The two start values differ, so the comparison at the end fails if no box appears or no
    // label carries the title.
    int minimum = -1;
    int expected = -2;
    answerBoxes(QMessageBox::Ok, [&](const QString &, QMessageBox *box) {
        const QFontMetrics metrics(box->font());
        if (measure == "text")
            expected = metrics.horizontalAdvance(text) + 2;
        else if (measure == "title")
            expected = metrics.horizontalAdvance(title) + 2;
        else
            expected = metrics.horizontalAdvance(QString(" w").repeated(20));
        for (QLabel *label : box->findChildren<QLabel *>()) {
            if (label->text() == title)
                minimum = label->minimumWidth();
        }
    });
    // The console path returns Ok as well, so this alone does not prove that a box was made; the
    // width below does.
    QCOMPARE(message1(&parent, MSG_INFO, MODE_SETUP, title, text), int(QMessageBox::Ok));
    QCOMPARE(minimum, expected);
}

QTEST_MAIN(TstSetupPage)
#include "tst_page.moc"
