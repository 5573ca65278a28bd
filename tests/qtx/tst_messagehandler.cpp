// The message handler: automatic answers by identifier, the default action
// for boxes without one, the observer, and dialogs answered through their
// own accept() and reject().

#include "qtx_messagehandler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using qtx::MessageHandler;

namespace {

// A dialog that counts how it was closed, as a real one would act on it.
class CountingDialog : public QDialog
{
public:
    void accept() override
    {
        ++accepts;
        QDialog::accept();
    }
    void reject() override
    {
        ++rejects;
        QDialog::reject();
    }
    // Two counters rather than a flag, so that a slot run twice, or both slots run for one answer,
    // shows up in dialogAnswers().
    int accepts = 0;
    int rejects = 0;
};

} // namespace

// QtTest runs each private slot as a test, apart from cleanup() and the _data() functions, which
// supply the rows. The tests avoid waiting for a person by storing an answer, by setting a default
// action, or by letting the observer schedule the closing of the dialog.
class TstMessageHandler : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void automaticAnswerByIdentifier();
    void defaultAction_data();
    void defaultAction();
    void dialogAnswers_data();
    void dialogAnswers();
    void askUserShowsTheBox();
    void observerSeesEveryBox();
};

void TstMessageHandler::cleanup()
{
    // The handler is one shared instance, so what a test sets would reach the next one. QtTest
    // calls this after each test function and each data row. Removing the observer matters most:
    // the lambdas set here capture local variables by reference, which are gone once their test
    // has returned.
    MessageHandler &handler = MessageHandler::instance();
    handler.clearAutomaticAnswers();
    handler.setDefaultAction(MessageHandler::AskUser);
    handler.setObserver(nullptr);
}

void TstMessageHandler::automaticAnswerByIdentifier()
{
    MessageHandler &handler = MessageHandler::instance();
    // Opposite answers under two identifiers show that the lookup goes by identifier. The first
    // call below also passes No as its default button, so the Yes it returns has to come from the
    // stored answer.
    handler.setAutomaticAnswer("Cancel Setup", QMessageBox::Yes);
    handler.setAutomaticAnswer("Other", QMessageBox::No);
    QWidget parent;
    QCOMPARE(handler.show(&parent, "Cancel Setup", QMessageBox::Question, "t", "x",
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
             QMessageBox::Yes);
    QCOMPARE(handler.show(&parent, "Other", QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No),
             QMessageBox::No);
    // Answers stay until they are cleared.
    QCOMPARE(handler.show(&parent, "Cancel Setup", QMessageBox::Question, "t", "x",
                          QMessageBox::Yes | QMessageBox::No),
             QMessageBox::Yes);
    handler.clearAutomaticAnswers();
    // With the stored Yes gone, Reject has to decide, so the No below proves the clearing worked.
    // Under AskUser the call would wait for a click instead.
    handler.setDefaultAction(MessageHandler::Reject);
    QCOMPARE(handler.show(&parent, "Cancel Setup", QMessageBox::Question, "t", "x",
                          QMessageBox::Yes | QMessageBox::No),
             QMessageBox::No);
}

void TstMessageHandler::defaultAction_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("answer");
    // Actions, button sets and answers travel through the table as plain int, which QtTest stores
    // without a registered metatype; defaultAction() casts them back.
    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    const int okCancel = QMessageBox::Ok | QMessageBox::Cancel;
    QTest::newRow("accept yes/no") << int(MessageHandler::Accept) << yesNo << int(QMessageBox::Yes);
    QTest::newRow("reject yes/no") << int(MessageHandler::Reject) << yesNo << int(QMessageBox::No);
    QTest::newRow("accept ok/cancel") << int(MessageHandler::Accept) << okCancel << int(QMessageBox::Ok);
    QTest::newRow("reject ok/cancel") << int(MessageHandler::Reject) << okCancel << int(QMessageBox::Cancel);
    // A box with one button can only be answered with it.
    QTest::newRow("reject ok only") << int(MessageHandler::Reject) << int(QMessageBox::Ok) << int(QMessageBox::Ok);
    QTest::newRow("accept no only") << int(MessageHandler::Accept) << int(QMessageBox::No) << int(QMessageBox::No);
}

void TstMessageHandler::defaultAction()
{
    QFETCH(int, action);
    QFETCH(int, buttons);
    QFETCH(int, answer);
    MessageHandler::instance().setDefaultAction(MessageHandler::DefaultAction(action));
    QMessageBox box(QMessageBox::Question, "title", "text", QMessageBox::StandardButtons(buttons));
    // No answer is stored for "any", so the default action decides. For "reject ok/cancel" the set
    // has no No button, and Cancel is the expected answer.
    QCOMPARE(int(MessageHandler::instance().exec(box, "any")), answer);
    QVERIFY(!box.isVisible());
}

void TstMessageHandler::dialogAnswers_data()
{
    QTest::addColumn<bool>("byIdentifier");
    QTest::addColumn<int>("answer");
    QTest::newRow("accepted by identifier") << true << int(QDialog::Accepted);
    QTest::newRow("rejected by identifier") << true << int(QDialog::Rejected);
    QTest::newRow("accepted by default") << false << int(QDialog::Accepted);
    QTest::newRow("rejected by default") << false << int(QDialog::Rejected);
}

void TstMessageHandler::dialogAnswers()
{
    QFETCH(bool, byIdentifier);
    QFETCH(int, answer);
    MessageHandler &handler = MessageHandler::instance();
    // Each row sets up one way of answering and leaves the other as cleanup() left it, so the
    // result can't come from the wrong one. In "accepted by default", for example, nothing is
    // stored for "Password", the action is Accept, and exec() has to return 1 with accepts at 1
    // and rejects at 0.
    if (byIdentifier)
        handler.setAutomaticAnswer("Password", answer);
    else
        handler.setDefaultAction(answer == QDialog::Accepted ? MessageHandler::Accept : MessageHandler::Reject);
    CountingDialog dialog;
    QCOMPARE(handler.exec(dialog, "Password"), answer);
    // The dialog's own slot ran, so whatever it does on accepting happened.
    QCOMPARE(dialog.accepts, answer == QDialog::Accepted ? 1 : 0);
    QCOMPARE(dialog.rejects, answer == QDialog::Accepted ? 0 : 1);
}

// Without an answer the box is really shown, modal, and the user's button
// comes back.
void TstMessageHandler::askUserShowsTheBox()
{
    MessageHandler &handler = MessageHandler::instance();
    bool wasModal = false;
    // Relies on the observer being called before the box starts its event loop: the click is
    // queued here and delivered once that loop runs.
    handler.setObserver([&](const QString &, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        // The box is the timer's context object, so the call is dropped if the box is destroyed
        // first. The pointer is captured by value because the local variable ends when the
        // observer returns, before the timer fires.
        QTimer::singleShot(0, box, [&, box] {
            // Has to be read before the click, which closes the box.
            wasModal = QApplication::activeModalWidget() == box;
            box->button(QMessageBox::No)->click();
        });
    });
    QWidget parent;
    // Yes is the default button while the timer clicks No, so the result shows that the click was
    // passed on and not the default.
    QCOMPARE(handler.show(&parent, "Question", QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Yes),
             QMessageBox::No);
    QVERIFY(wasModal);

    CountingDialog dialog;
    handler.setObserver([&](const QString &, QWidget *widget) {
        QTimer::singleShot(0, widget, [&, widget] {
            wasModal = QApplication::activeModalWidget() == widget;
            dialog.accept();
        });
    });
    // Cleared so that the true left by the message box can't satisfy the check on the dialog.
    wasModal = false;
    QCOMPARE(handler.exec(dialog, "Dialog"), int(QDialog::Accepted));
    QVERIFY(wasModal);
}

void TstMessageHandler::observerSeesEveryBox()
{
    MessageHandler &handler = MessageHandler::instance();
    QStringList seen;
    handler.setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        // A failure here leaves the lambda, not the test. The entry is then missing from seen, and
        // the comparison at the end fails too.
        QVERIFY(box);
        seen << id + "|" + box->windowTitle() + "|" + box->text() + "|" + QString::number(box->icon());
        // The cast gives both sides one type, which QCOMPARE needs: defaultButton() returns a
        // QPushButton pointer, button() a QAbstractButton pointer.
        QCOMPARE(static_cast<QAbstractButton *>(box->defaultButton()), box->button(QMessageBox::No));
    });
    // Both boxes have a stored answer, so this also shows that the observer is called for boxes
    // answered without being put to the user.
    handler.setAutomaticAnswer("first", QMessageBox::Yes);
    handler.setAutomaticAnswer(qtx::ConnectionErrorBox, QMessageBox::No);
    QWidget parent;
    handler.show(&parent, "first", QMessageBox::Warning, "Title", "Text", QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No);
    handler.show(&parent, qtx::ConnectionErrorBox, QMessageBox::Critical, "Connection error", "Down",
                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // The icon is written as its enum number, so the first entry reads "first|Title|Text|2". The
    // list also fixes the order of the calls.
    QCOMPARE(seen, QStringList({"first|Title|Text|" + QString::number(QMessageBox::Warning),
                                QString(qtx::ConnectionErrorBox) + "|Connection error|Down|"
                                    + QString::number(QMessageBox::Critical)}));
}

QTEST_MAIN(TstMessageHandler)
#include "tst_messagehandler.moc"
