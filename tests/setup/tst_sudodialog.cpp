/*
 * Tests the password dialog against a shell script named sudo that stands first on PATH.
 * initTestCase writes the script and changes PATH, and init removes the script's output before
 * each test. Tests that need a process lend the dialog a QProcess, press its buttons and then call
 * finish, which closes the script's input and waits for it to end. The files stdin, args and
 * starts are complete only after that wait, so they are compared last. The directory dir is shared
 * by the tests, and savedPath lets cleanupTestCase put PATH back.
 */
#include "setup_sudodialog.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// A stand-in "sudo" first on PATH records its arguments, counts its starts
// and copies its standard input to a file; nothing real is asked.
class TstSudoDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void layoutAndTitle();
    void continueStartsSudoOnceAndWritesEachPassword();
    void emptyAndLatin1Passwords();
    void passwordNotKeptForUndo();
    void cancelEndsWithZeroAndLeavesProcess();
    void userName_data();
    void userName();

private:
    QPushButton *button(SudoDialog &dialog, const QString &text);
    QByteArray readFile(const QString &name);
    QByteArray finish(QProcess &process);

    QTemporaryDir dir;
    QByteArray savedPath;
};

void TstSudoDialog::initTestCase()
{
    QVERIFY(dir.isValid());
    QFile script(dir.filePath("sudo"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The file starts is appended to, so two launches would leave two lines, while args is
    // overwritten by each launch. The script finds its directory through its own path, so nothing
    // has to be passed to it. cat runs until its input is closed, which keeps the process alive
    // between two clicks on Continue.
    script.write("#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "echo started >> \"$d/starts\"\n"
                 "printf '%s\\n' \"$*\" > \"$d/args\"\n"
                 "cat > \"$d/stdin\"\n");
    script.close();
    // Without the execute bit the search along PATH would pass over this file and could reach a
    // real sudo.
    QVERIFY(QFile::setPermissions(script.fileName(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    savedPath = qgetenv("PATH");
    // The first match on PATH wins, so the directory goes in front. The old value has to stay
    // behind it, because the script itself needs dirname and cat.
    qputenv("PATH", dir.path().toLocal8Bit() + ":" + savedPath);
}

void TstSudoDialog::cleanupTestCase()
{
    qputenv("PATH", savedPath);
}

void TstSudoDialog::init()
{
    // One old line in starts would spoil the count of launches in the next test. QFile::remove
    // just returns false for a file that is not there.
    for (const char *name : {"starts", "args", "stdin"})
        QFile::remove(dir.filePath(name));
}

QPushButton *TstSudoDialog::button(SudoDialog &dialog, const QString &text)
{
    for (QPushButton *b : dialog.findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QByteArray TstSudoDialog::readFile(const QString &name)
{
    // The leading :: picks the global function; without it this method would call itself without
    // end.
    return ::readFile(dir.filePath(name));
}

// Closes the stand-in's input so that it ends, and returns what it read.
QByteArray TstSudoDialog::finish(QProcess &process)
{
    // The channel closes only after the buffered data has been written, so passwords still queued
    // reach the script.
    process.closeWriteChannel();
    // The result is also false when no process runs, for instance because the start failed. The
    // marker text then makes the caller's comparison fail.
    if (!process.waitForFinished(10000))
        return "<still running>";
    return readFile("stdin");
}

void TstSudoDialog::layoutAndTitle()
{
    SudoDialog dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QString("Administrative Password"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
    QVERIFY(dialog.process == nullptr);

    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    QVERIFY(grid);
    auto widgetAt = [grid](int row, int column) -> QWidget * {
        QLayoutItem *item = grid->itemAtPosition(row, column);
        return item ? item->widget() : nullptr;
    };
    auto *userLabel = qobject_cast<QLabel *>(widgetAt(0, 0));
    auto *userEdit = qobject_cast<QLineEdit *>(widgetAt(0, 1));
    auto *passwordLabel = qobject_cast<QLabel *>(widgetAt(1, 0));
    QVERIFY(userLabel && userEdit && passwordLabel);
    QCOMPARE(userLabel->text(), QString("Username"));
    QCOMPARE(userLabel->buddy(), userEdit);
    QVERIFY(userEdit->isReadOnly());
    QCOMPARE(passwordLabel->text(), QString("Password"));
    QCOMPARE(passwordLabel->buddy(), dialog.passwordEdit);
    QCOMPARE(widgetAt(1, 1), dialog.passwordEdit);

    // Continue and Cancel at the right of a row that spans both columns.
    QLayoutItem *rowItem = grid->itemAtPosition(2, 0);
    QVERIFY(rowItem && rowItem->layout());
    // itemAtPosition gives the same item for each cell it covers, so equal pointers at columns 0
    // and 1 prove the span.
    QCOMPARE(grid->itemAtPosition(2, 1), rowItem);
    auto *row = qobject_cast<QBoxLayout *>(rowItem->layout());
    QVERIFY(row);
    QCOMPARE(row->count(), 3);
    QVERIFY(row->itemAt(0)->spacerItem());
    QCOMPARE(row->stretch(0), 100);
    QCOMPARE(row->itemAt(1)->widget(), button(dialog, "Continue"));
    QCOMPARE(row->itemAt(2)->widget(), button(dialog, "Cancel"));
    QCOMPARE(row->stretch(1), 1);
    QCOMPARE(row->stretch(2), 1);

    // The password field has the keyboard focus, and gets it back after
    // Continue.
    dialog.show();
    // A widget gets the keyboard focus only in an active window, so focusWidget could still be
    // null before this wait.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(QApplication::focusWidget(), dialog.passwordEdit);
    button(dialog, "Cancel")->setFocus();
    QCOMPARE(QApplication::focusWidget(), button(dialog, "Cancel"));

    // Continue without a lent process has nothing to write to.
    dialog.passwordEdit->setText("x");
    button(dialog, "Continue")->click();
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    QCOMPARE(QApplication::focusWidget(), dialog.passwordEdit);
}

void TstSudoDialog::continueStartsSudoOnceAndWritesEachPassword()
{
    QProcess process;
    SudoDialog dialog(nullptr);
    dialog.setProcess(&process, {"/tmp/inst/install.sh", "-expert", "a b"});
    dialog.show();

    dialog.passwordEdit->setText("first try");
    button(dialog, "Continue")->click();
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    QVERIFY(process.waitForStarted(10000));
    // Taken once the start is confirmed. A second launch would show up as another id after the
    // second click.
    const qint64 pid = process.processId();
    QVERIFY(dialog.isVisible()); // Continue does not close the dialog

    dialog.passwordEdit->setText("second");
    button(dialog, "Continue")->click();
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    QCOMPARE(process.processId(), pid);
    QCOMPARE(process.program(), QString("sudo"));

    QCOMPARE(finish(process), QByteArray("first try\nsecond\n"));
    QCOMPARE(readFile("starts"), QByteArray("started\n"));
    // The script joins its arguments with blanks, so the single argument "a b" reads here like two
    // words.
    QCOMPARE(readFile("args"), QByteArray("-S /tmp/inst/install.sh -expert a b\n"));
}

void TstSudoDialog::emptyAndLatin1Passwords()
{
    QProcess process;
    SudoDialog dialog(nullptr);
    dialog.setProcess(&process, {"run.sh"});
    button(dialog, "Continue")->click();
    dialog.passwordEdit->setText(QString::fromUtf8("p\xc3\xa4ss"));
    button(dialog, "Continue")->click();
    // The click on the empty field writes a bare newline. In the second password the UTF-8 bytes
    // c3 a4 are one character, U+00E4, which has to arrive as the single Latin-1 byte e4.
    QCOMPARE(finish(process), QByteArray("\np\xe4ss\n"));
    QCOMPARE(readFile("args"), QByteArray("-S run.sh\n"));
}

// The field's undo history would hold the typed password after it was
// cleared; nothing must bring it back.
void TstSudoDialog::passwordNotKeptForUndo()
{
    QProcess process;
    SudoDialog dialog(nullptr);
    dialog.setProcess(&process, {"run.sh"});
    // The password is typed key by key, because setText clears the undo history and would leave
    // nothing to test.
    QTest::keyClicks(dialog.passwordEdit, "secret");
    QCOMPARE(dialog.passwordEdit->text(), QString("secret"));
    button(dialog, "Continue")->click();
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    // A password echo mode restricts undo by itself. In Normal mode the checks below depend on the
    // history alone.
    dialog.passwordEdit->setEchoMode(QLineEdit::Normal);
    QVERIFY(!dialog.passwordEdit->isUndoAvailable());
    dialog.passwordEdit->undo();
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    QCOMPARE(finish(process), QByteArray("secret\n"));
}

void TstSudoDialog::cancelEndsWithZeroAndLeavesProcess()
{
    QProcess process;
    SudoDialog dialog(nullptr);
    dialog.setProcess(&process, {"run.sh"});
    dialog.setResult(7);
    // exec blocks, so the clicks are queued beforehand and run inside the dialog's own loop. The
    // inner timer leaves another pass of the loop between Continue and Cancel.
    QTimer::singleShot(0, this, [&] {
        dialog.passwordEdit->setText("pw");
        button(dialog, "Continue")->click();
        QTimer::singleShot(0, this, [&] { button(dialog, "Cancel")->click(); });
    });
    QCOMPARE(dialog.exec(), 0);
    QVERIFY(!dialog.isVisible());
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    // Cancel ends the dialog but not the lent process, which still waits for input until finish
    // closes its channel.
    QVERIFY(process.state() != QProcess::NotRunning);
    QCOMPARE(finish(process), QByteArray("pw\n"));

    // The installation page ends the dialog with 1 once the installer runs.
    SudoDialog second(nullptr);
    QTimer::singleShot(0, this, [&] { second.done(1); });
    QCOMPARE(second.exec(), 1);
}

void TstSudoDialog::userName_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("userName");
    QTest::addColumn<QString>("shown");
    // A null QByteArray() stands for an unset variable and an empty one for a variable set to
    // nothing; set() in userName tells them apart with isNull.
    QTest::newRow("USER") << QByteArray("alice") << QByteArray("bob") << "alice";
    QTest::newRow("USER empty") << QByteArray("") << QByteArray("bob") << "bob";
    QTest::newRow("USER unset") << QByteArray() << QByteArray("bob") << "bob";
    QTest::newRow("both unset") << QByteArray() << QByteArray() << "";
}

void TstSudoDialog::userName()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, userName);
    QFETCH(QString, shown);
    const QByteArray savedUser = qgetenv("USER");
    const QByteArray savedUserName = qgetenv("USERNAME");
    auto set = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("USER", user);
    set("USERNAME", userName);
    // The variables have to be in place while the dialog is constructed. They are restored right
    // after it, before a failing check can leave the function.
    SudoDialog dialog(nullptr);
    set("USER", savedUser);
    set("USERNAME", savedUserName);

    QLineEdit *userEdit = nullptr;
    for (QLineEdit *edit : dialog.findChildren<QLineEdit *>()) {
        if (edit != dialog.passwordEdit)
            userEdit = edit;
    }
    QVERIFY(userEdit);
    QVERIFY(userEdit->isReadOnly());
    QCOMPARE(userEdit->text(), shown);
}

QTEST_MAIN(TstSudoDialog)
#include "tst_sudodialog.moc"
