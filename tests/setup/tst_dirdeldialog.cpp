/*
 * Qt Test cases that drive CSetupDirDelDialog from outside and then read back its child widgets,
 * its cancelled flag and its list of paths. setupDialog() comes before lookup(), which fills the
 * table from a forced and an optional list. The modal runs go through the one shared
 * qtx::MessageHandler instance: an observer or an automatic answer is installed before exec() and
 * removed after it, so that nothing carries over into the next run.
 */
#include "qtx_messagehandler.h"
#include "setup_dirdeldialog.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

// Qt Test runs the private slots, and a slot whose name ends in _data fills the table of rows for
// the slot without that ending. button() is no slot and so is not run as a test.
class TstDirDelDialog : public QObject
{
    Q_OBJECT

private slots:
    void deletionTexts_data();
    void deletionTexts();
    void deletionRows();
    void deletionAnswers_data();
    void deletionAnswers();
    void continueFollowsTicks();
    void automaticAnswers();

private:
    static QPushButton *button(QWidget &dialog, const QString &text);
};

// Returns the first child button whose label matches exactly, or nullptr. deletionTexts() tests
// for the null result, but deletionAnswers() calls click() on it directly, so the labels in its
// press column must exist in the dialog.
QPushButton *TstDirDelDialog::button(QWidget &dialog, const QString &text)
{
    for (QPushButton *b : dialog.findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

void TstDirDelDialog::deletionTexts_data()
{
    QTest::addColumn<bool>("previous");
    QTest::addColumn<QString>("text");
    QTest::newRow("previous installations")
        << true
        << "Your computer seems to have previous installations of the software you are about to "
           "install.\n\nAny directories containing current versions of the software will be "
           "replaced. Optionally, any directories containing older versions of the software can "
           "be deleted.";
    QTest::newRow("uninstallation")
        << false
        << "Uninstallation of some components was requested.\n\nThe following files and "
           "directories will be deleted.";
}

void TstDirDelDialog::deletionTexts()
{
    QFETCH(bool, previous);
    QFETCH(QString, text);
    CSetupDirDelDialog dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QString("Delete Directories and Files"));
    QVERIFY(dialog.isModal());
    dialog.setupDialog(previous);
    // The dialog counts as cancelled until Continue is chosen, so closing it in another way needs
    // no extra step to be seen as a refusal.
    QVERIFY(dialog.cancelled);
    QLabel *label = dialog.findChild<QLabel *>();
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QVERIFY(label->wordWrap());
    QVERIFY(button(dialog, "Continue"));
    QVERIFY(button(dialog, "Cancel"));
}

void TstDirDelDialog::deletionRows()
{
    CSetupDirDelDialog dialog(nullptr);
    dialog.setupDialog(true);
    QStringList forced = {"/opt/tesk-9/core", "/opt/tesk-9/gui"};
    QStringList optional = {"/opt/tesk-8"};
    dialog.lookup(&forced, &optional);

    auto *table = dialog.findChild<QTableWidget *>();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->columnCount(), 2);
    QVERIFY(table->horizontalHeader()->isHidden());
    QVERIFY(table->verticalHeader()->isHidden());
    QCOMPARE(table->gridStyle(), Qt::NoPen);
    QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
    // Forced paths take the first rows and optional ones follow, each group in its own order: rows
    // 0 and 1 hold the tesk-9 paths, row 2 holds /opt/tesk-8.
    const QStringList all = forced + optional;
    for (int r = 0; r < 3; ++r) {
        QTableWidgetItem *path = table->item(r, 1);
        QCOMPARE(path->text(), all.at(r));
        QCOMPARE(path->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
        QVERIFY(!(path->flags() & Qt::ItemIsEditable));
        QTableWidgetItem *check = table->item(r, 0);
        if (r < 2) {
            QCOMPARE(check->checkState(), Qt::Checked);
            // Without any item flags the user cannot untick a forced row; only the optional rows
            // can be changed.
            QCOMPARE(check->flags(), Qt::NoItemFlags);
        } else {
            QCOMPARE(check->checkState(), Qt::Unchecked);
            QCOMPARE(check->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        }
    }
    // Equal limits fix the size of the dialog. As the user cannot enlarge it, the table needs room
    // for both columns from the start.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(table->minimumWidth() >= table->columnWidth(0) + table->columnWidth(1) + 4);
}

void TstDirDelDialog::deletionAnswers_data()
{
    QTest::addColumn<QStringList>("forced");
    QTest::addColumn<QStringList>("optional");
    // Row numbers in the table, counted across both lists: with two forced paths, 2 is /b/o1 and 3
    // is /b/o2. The checkedAfter column counts the same way.
    QTest::addColumn<QList<int>>("ticked");
    QTest::addColumn<QString>("press"); // "Continue", "Cancel" or "Escape"
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QList<int>>("checkedAfter");

    const QStringList two = {"/a/f1", "/a/f2"};
    const QStringList opt = {"/b/o1", "/b/o2"};
    QTest::newRow("continue, nothing ticked")
        << two << QStringList{"/b/o1"} << QList<int>{} << "Continue" << false << two
        << QList<int>{0, 1};
    QTest::newRow("continue, one optional ticked")
        << two << opt << QList<int>{3} << "Continue" << false
        << QStringList{"/a/f1", "/a/f2", "/b/o2"} << QList<int>{0, 1, 3};
    // Continue must be enabled here although no row is ticked, since click() does nothing on a
    // disabled button. The list comes out empty while cancelled is false, so the list alone does
    // not tell this from a refusal.
    QTest::newRow("only optional, continue without ticks")
        << QStringList{} << opt << QList<int>{} << "Continue" << false << QStringList{}
        << QList<int>{};
    // Cancel takes away all ticks, even those of the forced rows, and so empties the list.
    QTest::newRow("cancel after ticking")
        << two << opt << QList<int>{2} << "Cancel" << true << QStringList{} << QList<int>{};
    // Escape sets cancelled but leaves the ticks alone, so getDirDelList() still returns three
    // paths. Code that uses the list has to look at cancelled first.
    QTest::newRow("escape keeps the marks")
        << two << opt << QList<int>{2} << "Escape" << true
        << QStringList{"/a/f1", "/a/f2", "/b/o1"} << QList<int>{0, 1, 2};
}

void TstDirDelDialog::deletionAnswers()
{
    QFETCH(QStringList, forced);
    QFETCH(QStringList, optional);
    QFETCH(QList<int>, ticked);
    QFETCH(QString, press);
    QFETCH(bool, cancelled);
    QFETCH(QStringList, list);
    QFETCH(QList<int>, checkedAfter);

    QWidget frame;
    // The parent deletes the dialog if a failing check leaves the function early; on the normal
    // path it is deleted by hand while the parent is still alive.
    auto *dialog = new CSetupDirDelDialog(&frame);
    dialog->setupDialog(true);
    dialog->lookup(&forced, &optional);
    auto *table = dialog->findChild<QTableWidget *>();
    bool driven = false;
    // The dialog runs modally through the message handler, which hands it
    // over before it is shown; the user's clicks come once it is up.
    qtx::MessageHandler::instance().setObserver([&](const QString &, QWidget *shown) {
        QCOMPARE(shown, static_cast<QWidget *>(dialog));
        // The zero timer fires from the event loop that the modal dialog runs. Its lambda refers
        // to locals of this function, which exist throughout because exec() blocks until the
        // dialog has closed.
        QTimer::singleShot(0, this, [&] {
            QCOMPARE(QApplication::activeModalWidget(), dialog);
            for (int row : ticked)
                table->item(row, 0)->setCheckState(Qt::Checked);
            if (press == "Escape")
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                button(*dialog, press)->click();
            driven = true;
        });
    });
    // The result is 0 for the Continue rows as well: the user's choice is carried by cancelled,
    // not by the return value.
    QCOMPARE(qtx::MessageHandler::instance().exec(*dialog, "Delete folders"), 0);
    // The observer refers to locals of this function and has to go before they do.
    qtx::MessageHandler::instance().setObserver(nullptr);
    // Without this check an exec() that returned before the timer fired could go unnoticed.
    QVERIFY(driven);
    QCOMPARE(dialog->cancelled, cancelled);
    QCOMPARE(dialog->getDirDelList(), list);
    QList<int> checked;
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 0)->checkState() != Qt::Unchecked)
            checked << r;
    }
    QCOMPARE(checked, checkedAfter);
    delete dialog;
}

void TstDirDelDialog::continueFollowsTicks()
{
    CSetupDirDelDialog dialog(nullptr);
    dialog.setupDialog(false);
    QStringList forced;
    QStringList optional = {"/x", "/y"};
    dialog.lookup(&forced, &optional);
    auto *table = dialog.findChild<QTableWidget *>();
    QPushButton *cont = button(dialog, "Continue");
    // The handler is called directly with the item that changed. With no forced rows the button
    // depends on the optional ticks alone: none ticked turns it off, row 1 ticked turns it on, and
    // unticking row 1 turns it off again.
    dialog.itemHasChanged(table->item(0, 0));
    QVERIFY(!cont->isEnabled());
    table->item(1, 0)->setCheckState(Qt::Checked);
    dialog.itemHasChanged(table->item(1, 0));
    QVERIFY(cont->isEnabled());
    table->item(1, 0)->setCheckState(Qt::Unchecked);
    dialog.itemHasChanged(table->item(1, 0));
    QVERIFY(!cont->isEnabled());
}

// Answered through the message handler: Accepted means Continue with the rows
// as ticked, Rejected leaves the dialog cancelled.
void TstDirDelDialog::automaticAnswers()
{
    for (int answer : {int(QDialog::Accepted), int(QDialog::Rejected)}) {
        QWidget frame;
        CSetupDirDelDialog dialog(&frame);
        dialog.setupDialog(true);
        QStringList forced{"/a/f1"}, optional{"/b/o1"};
        dialog.lookup(&forced, &optional);
        // The answer is stored under the same id that exec() gets below; the two strings have to
        // match.
        qtx::MessageHandler::instance().setAutomaticAnswer("Delete folders", answer);
        qtx::MessageHandler::instance().exec(dialog, "Delete folders");
        // Cleared before the checks, because a failing QCOMPARE returns at once and would leave
        // the answer behind.
        qtx::MessageHandler::instance().clearAutomaticAnswers();
        QCOMPARE(dialog.cancelled, answer == QDialog::Rejected);
        // Both answers give the same list: /b/o1 was not ticked, and Rejected keeps the forced
        // tick just as Escape does.
        QCOMPARE(dialog.getDirDelList(), QStringList{"/a/f1"});
    }
}

// Q_OBJECT is used in a .cpp file, so the moc output has to be included here, after the class.
QTEST_MAIN(TstDirDelDialog)
#include "tst_dirdeldialog.moc"
