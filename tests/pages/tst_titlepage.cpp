/*
 * Checks how the title page turns a task's XML into two panels, button flags and an expired flag.
 * Most tests go through the Page helper, which makes the frame, sets the page up and then feeds it
 * a small document; the frameless cases build the page directly. The lhs and rhs elements fill the
 * left and right labels with text or a picture. The picture tests share one image, which
 * initTestCase writes into the data folder and cleanupTestCase removes.
 */
#include "setup_titlepage.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Pictures named by the task lie in "data" beside the program; the test puts
// its own there under names no other run uses.
class TstTitlePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void widgets();
    void textPanels_data();
    void textPanels();
    void picturePanels_data();
    void picturePanels();
    void missingPanels();
    void picturesOnlyFromData_data();
    void picturesOnlyFromData();
    void expired_data();
    void expired();
    void withoutFrame();

private:
    // Bundles a page with what it needs to live. Members are built in this order and destroyed in
    // reverse, so mode exists before the page receives its address, and the page is gone before
    // stack is.
    struct Page
    {
        int mode = MODE_SETUP;
        QWidget stack;
        CSetupTitlePage page;
        QDomDocument doc;
        Page(const QString &osKey) : page(&mode, osKey, nullptr) {}
        // The frame has to exist before setupPage, and the labels before the task is read into
        // them. Pass well-formed XML, since the result of parsing is not looked at, and use a
        // fresh Page for each read because every call makes a frame.
        bool read(const QString &children)
        {
            page.makePageFrame(&stack);
            page.setupPage();
            doc.setContent("<page template=\"title\">" + children + "</page>");
            return page.readSetupTask(doc.documentElement());
        }
    };

    QString dataDir;
    // True only if this run created the folder, so that cleanup leaves a folder alone that was
    // there before.
    bool madeDataDir = false;
    QString picture; // 100 x 50 pixels
};

void TstTitlePage::initTestCase()
{
    Q_INIT_RESOURCE(setup);
    dataDir = QCoreApplication::applicationDirPath() + "/data";
    if (!QDir(dataDir).exists()) {
        QVERIFY(QDir().mkpath(dataDir));
        madeDataDir = true;
    }
    picture = QString("tst_titlepage_%1.png").arg(QCoreApplication::applicationPid());
    // Twice as wide as high, so a scaled size shows whether the proportions were kept; the plain
    // red lets a test recognise the picture by one pixel.
    QImage image(100, 50, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(dataDir + "/" + picture));
}

void TstTitlePage::cleanupTestCase()
{
    QFile::remove(dataDir + "/" + picture);
    // rmdir removes only an empty folder, so files put there by others survive.
    if (madeDataDir)
        QDir().rmdir(dataDir);
}

void TstTitlePage::widgets()
{
    Page p("lin64");
    QCOMPARE(p.page.pageID(), int(PAGE_TITLE));
    QCOMPARE(p.page.expired, false);
    QCOMPARE(p.page.osKey, QString("lin64"));
    // A value of 0 leaves a button out: cancel is named here, yet its flag is missing from the
    // expected set.
    QVERIFY(p.read("<next>1</next><back>1</back><cancel>0</cancel>"));
    QCOMPARE(p.page.buttonFlags, int(BTN_NEXT_SHOWN | BTN_BACK_SHOWN));
    auto *row = qobject_cast<QHBoxLayout *>(p.page.pageFrame->layout());
    QVERIFY(row);
    QCOMPARE(row->itemAt(0)->widget(), p.page.leftLabel);
    QCOMPARE(row->itemAt(1)->widget(), p.page.rightLabel);
    p.page.setTitle("Welcome");
    QCOMPARE(p.page.rightLabel->text(), QString("Welcome"));
}

void TstTitlePage::textPanels_data()
{
    QTest::addColumn<QString>("osKey");
    QTest::addColumn<QString>("rhs");
    QTest::addColumn<QString>("shown");
    QTest::newRow("lin64") << "lin64" << "<rhs>Release __VERSION__</rhs>"
                           << "Release Version 9 for Linuces";
    QTest::newRow("arm64") << "arm64" << "<rhs type=\"text\">Release __VERSION__</rhs>"
                           << "Release Version 9 for macOS and ARM processor";
    QTest::newRow("osx64") << "osx64" << "<rhs>Release __VERSION__</rhs>"
                           << "Release Version 9 for macOS and Intel processor";
    QTest::newRow("win64") << "win64" << "<rhs>Release __VERSION__</rhs>"
                           << "Release Version 9 for Windows";
    // An unknown key adds no system name, but the blank after the 9 stays. White space is
    // therefore simplified before the placeholder is replaced; the other way round the blank would
    // be lost.
    QTest::newRow("other key") << "sol64" << "<rhs>Release __VERSION__</rhs>"
                               << "Release Version 9 ";
    QTest::newRow("key compared exactly") << "LIN64" << "<rhs>__VERSION__</rhs>" << "Version 9 ";
    // Braces stand for angle brackets, which lets markup travel inside a plain text node. Real
    // tags would be child elements, and the rows below show that an element in first place gives
    // "XML error".
    QTest::newRow("every occurrence, markup")
        << "lin64" << "<rhs>{b}TESK{/b}{br}__VERSION__ / __VERSION__</rhs>"
        << "<b>TESK</b><br>Version 9 for Linuces / Version 9 for Linuces";
    QTest::newRow("placeholder case-sensitive") << "lin64" << "<rhs>__version__</rhs>"
                                                << "__version__";
    QTest::newRow("white space simplified")
        << "lin64" << "<rhs>  \n  Hello   big\n\t world \n </rhs>" << "Hello big world";
    // An element with no content is valid and gives an empty panel; only a first child that is
    // something other than text is an error, whatever the type attribute says.
    QTest::newRow("empty element") << "lin64" << "<rhs></rhs>" << "";
    QTest::newRow("element first") << "lin64" << "<rhs><b>x</b>text</rhs>" << "XML error";
    QTest::newRow("element first, picture kind")
        << "lin64" << "<rhs type=\"picture\"><file/></rhs>" << "XML error";
    QTest::newRow("comment first") << "lin64" << "<rhs><!-- c -->text</rhs>" << "XML error";
    QTest::newRow("first rhs counts") << "lin64" << "<rhs>one</rhs><rhs>two</rhs>" << "one";
}

void TstTitlePage::textPanels()
{
    QFETCH(QString, osKey);
    QFETCH(QString, rhs);
    QFETCH(QString, shown);
    Page p(osKey);
    QVERIFY(p.read(rhs));
    QCOMPARE(p.page.rightLabel->text(), shown);
    QVERIFY(p.page.rightLabel->openExternalLinks());
    // The left panel was not named: it keeps the emblem.
    QCOMPARE(p.page.leftLabel->pixmap().height(), 269);
}

void TstTitlePage::picturePanels_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QSize>("size");
    // The size is the target width and the height follows: 100 x 50 at width 300 becomes 300 x
    // 150. Zero, negative, unreadable or absent sizes keep the picture as it is.
    QTest::newRow("size 300") << "type=\"picture\" size=\"300\"" << true << QSize(300, 150);
    QTest::newRow("size 0") << "type=\"image\" size=\"0\"" << true << QSize(100, 50);
    QTest::newRow("no size") << "type=\"image\"" << true << QSize(100, 50);
    QTest::newRow("negative size") << "type=\"image\" size=\"-4\"" << true << QSize(100, 50);
    QTest::newRow("size not a number") << "type=\"image\" size=\"wide\"" << true << QSize(100, 50);
    // Only the exact word "text", or no type at all, selects text. "Text" is taken as a picture
    // kind, so the file is loaded and scaled to 50 x 25.
    QTest::newRow("kind compared exactly") << "type=\"Text\" size=\"50\"" << true << QSize(50, 25);
    QTest::newRow("missing file") << "type=\"image\" size=\"300\"" << false << QSize();
}

void TstTitlePage::picturePanels()
{
    QFETCH(QString, attributes);
    QFETCH(bool, present);
    QFETCH(QSize, size);
    Page p("lin64");
    const QString name = present ? picture : "no_such_picture.png";
    // The blanks around the name check that it is trimmed before the file is looked up.
    QVERIFY(p.read(QString("<lhs %1>  %2 </lhs>").arg(attributes, name)));
    const QPixmap shown = p.page.leftLabel->pixmap();
    if (present) {
        QCOMPARE(shown.size(), size);
        QCOMPARE(shown.toImage().pixelColor(1, 1), QColor(Qt::red));
    } else {
        QVERIFY(shown.isNull()); // the emblem is gone: the panel is empty
    }
    QVERIFY(p.page.leftLabel->text().isEmpty());
    QVERIFY(p.page.leftLabel->openExternalLinks());
}

void TstTitlePage::picturesOnlyFromData_data()
{
    // What the task names (@ the test's own prefix, ~ a folder outside
    // data), and whether the panel shows the picture.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("shown");
    QTest::newRow("link inside data") << "@-inside.png" << true;
    QTest::newRow("a name leaving data") << "../@-beside.png" << false;
    // Forty steps up are meant to reach the root, where further ".." has no effect; the rest then
    // leads down to an existing picture.
    QTest::newRow("far up, then down to a picture") << QString("../").repeated(40) + "~/p.png" << false;
    QTest::newRow("link leading out of data") << "@-out.png" << false;
    QTest::newRow("data itself") << "." << false;
    QTest::newRow("pipe in data") << "@.fifo" << false;
}

// A picture is read only from a regular file inside "data": a name that
// leads elsewhere, a pipe or a device leaves the panel empty, and the page
// never waits for one (a pipe with no writer would hold the wizard until
// one came).
void TstTitlePage::picturesOnlyFromData()
{
    QFETCH(QString, name);
    QFETCH(bool, shown);
    QTemporaryDir elsewhere;
    QVERIFY(QFile::copy(dataDir + "/" + picture, elsewhere.filePath("p.png")));
    const QString prefix = QString("tst_titlepage_%1").arg(QCoreApplication::applicationPid());
    // The folder's leading slash is cut off because the row already supplies one: "../~/p.png"
    // with /tmp/x becomes "../tmp/x/p.png".
    name.replace("@", prefix).replace("~", elsewhere.path().mid(1));
    const QString path = dataDir + "/" + name;
    const QByteArray encoded = QFile::encodeName(path);
    if (name.endsWith("-inside.png")) {
        // The target is a bare file name, which the system resolves against the link's own folder,
        // so the link stays within data.
        QVERIFY(QFile::link(picture, path));
    } else if (name.endsWith("-beside.png")) {
        QVERIFY(QFile::copy(dataDir + "/" + picture, path));
    } else if (name.endsWith("-out.png")) {
        QVERIFY(QFile::link(elsewhere.filePath("p.png"), path));
    } else if (name.endsWith(".fifo")) {
        QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
    }

    // Should the page open the pipe after all, a writer lets it go on after
    // a while, so that the test ends and says so.
    std::atomic<bool> done{false};
    std::thread release([&] {
        QElapsedTimer wait;
        wait.start();
        // The wait of 1500 ms is longer than the 1000 ms allowed below, so a page that had to be
        // released has already failed the time check.
        while (!done && wait.elapsed() < 1500)
            QThread::msleep(10);
        while (!done && name.endsWith(".fifo")) {
            // Opening a pipe for writing without blocking fails while nobody reads it. It succeeds
            // once the page is stuck in its own open, and closing at once gives that reader an end
            // of file.
            const int fd = ::open(encoded.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            QThread::msleep(10);
        }
    });
    Page p("lin64");
    QElapsedTimer clock;
    clock.start();
    const bool read = p.read(QString("<lhs type=\"image\">%1</lhs>").arg(name));
    const qint64 elapsed = clock.elapsed();
    // Stop and join before the first check: a failing QVERIFY returns from the function, and
    // destroying a thread that is still joinable ends the program. The result and the time are
    // kept in variables for this reason, and the file is removed first too.
    done = true;
    release.join();
    // Rows without the prefix made nothing beside or in data, so "." is never passed to remove.
    if (name.contains(prefix))
        QFile::remove(path);

    QVERIFY(read);
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
    const QPixmap panel = p.page.leftLabel->pixmap();
    if (shown) {
        QCOMPARE(panel.size(), QSize(100, 50));
    } else {
        QVERIFY(panel.isNull());
        QVERIFY(p.page.leftLabel->text().isEmpty());
    }
}

void TstTitlePage::missingPanels()
{
    Page p("lin64");
    // With neither panel named, the left keeps the emblem and the right stays empty.
    QVERIFY(p.read("<next>1</next>"));
    QCOMPARE(p.page.leftLabel->pixmap().height(), 269);
    QVERIFY(p.page.rightLabel->text().isEmpty());
    QVERIFY(p.page.rightLabel->pixmap().isNull());
    QVERIFY(p.page.leftLabel->openExternalLinks());
    QVERIFY(p.page.rightLabel->openExternalLinks());

    Page text("lin64");
    // Text given for the left panel takes the emblem's place, since a QLabel holds either text or
    // a pixmap.
    QVERIFY(text.read("<lhs>Left __VERSION__</lhs>"));
    QCOMPARE(text.page.leftLabel->text(), QString("Left Version 9 for Linuces"));
    QVERIFY(text.page.leftLabel->pixmap().isNull());
    QVERIFY(text.page.rightLabel->text().isEmpty());
}

void TstTitlePage::expired_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<bool>("expired");
    // Only the exact, untrimmed word "yes" sets the flag; other spellings, a leading blank, an
    // empty element and a missing one leave it false.
    QTest::newRow("yes") << "<expired>yes</expired>" << true;
    QTest::newRow("Yes") << "<expired>Yes</expired>" << false;
    QTest::newRow("YES") << "<expired>YES</expired>" << false;
    QTest::newRow("true") << "<expired>true</expired>" << false;
    QTest::newRow("no") << "<expired>no</expired>" << false;
    QTest::newRow("blank before") << "<expired> yes</expired>" << false;
    QTest::newRow("empty") << "<expired/>" << false;
    QTest::newRow("missing") << "<lhs>x</lhs>" << false;
}

void TstTitlePage::expired()
{
    QFETCH(QString, children);
    QFETCH(bool, expired);
    Page withFrame("lin64");
    QVERIFY(withFrame.read(children));
    QCOMPARE(withFrame.page.expired, expired);

    // The same children are read again by a page with no frame, as the flag must not depend on
    // there being labels.
    int mode = MODE_CHECK_SILENT;
    CSetupTitlePage console(&mode, "lin64", nullptr);
    console.setupPage();
    QDomDocument doc;
    doc.setContent("<page>" + children + "</page>");
    QVERIFY(console.readSetupTask(doc.documentElement()));
    QCOMPARE(console.expired, expired);
}

void TstTitlePage::withoutFrame()
{
    int mode = MODE_AUTO;
    CSetupTitlePage page(&mode, "win64", nullptr);
    page.setupPage();
    QVERIFY(!page.leftLabel && !page.rightLabel);
    QDomDocument doc;
    // Both panels are named although no labels exist, so reading has to pass over them and still
    // succeed. The 2 shows that a button value other than 1 can switch the button on.
    doc.setContent(QString("<page><expired>yes</expired><lhs>a</lhs><rhs type=\"image\">b.png</rhs>"
                           "<next>1</next><finish>2</finish></page>"));
    QVERIFY(page.readSetupTask(doc.documentElement()));
    QVERIFY(page.expired);
    QCOMPARE(page.buttonFlags, int(BTN_NEXT_SHOWN | BTN_FINISH_SHOWN));
    page.setTitle("ignored without a frame");
    QVERIFY(!page.rightLabel);
}

QTEST_MAIN(TstTitlePage)
#include "tst_titlepage.moc"
