// Window base: settings file, window geometry, stored proxy and its
// protected credentials, the task copy in the restore directory.

#include "setup_base.h"
#include "setup_scramble.h"

#include <QApplication>
#include <QNetworkProxy>
#include <QSettings>
#include <QWidget>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The older numeric form, written by its documented rule: the i-th code unit
// plus i + 1 at even positions, minus i + 1 at odd ones, each followed by ";".
QString encodeOldForm(const QString &value)
{
    // With "ab" the loop gives 97 + 1 = 98 for index 0 and 98 - 2 = 96 for index 1, so the result
    // is "98;96;", the same text the documented example row uses.
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        // The sum is done in int, so a small code unit at an odd index may come out negative
        // instead of wrapping.
        int shift = (i % 2 == 0) ? i + 1 : -(i + 1);
        out += QString::number(int(value.at(i).unicode()) + shift) + ";";
    }
    return out;
}

} // namespace

// Tests of CSetupBase and of scramble and descramble against real files. They share one temporary
// configuration directory. init() empties it of the settings and key files before each test
// function and each data row, so a test has to write whatever stored state it needs before it
// constructs a CSetupBase, which reads the settings when it is built.
class TestBase : public QObject
{
    Q_OBJECT

private:
    // Stands in for the user's configuration directory for the whole run. QTemporaryDir deletes it
    // with the test object.
    QTemporaryDir configDir;

    // QSettings in native format on Unix places organisation TESK and application raduda at this
    // path, so a test's own QSettings("TESK", "raduda") and the one inside CSetupBase work on the
    // same file.
    QString settingsPath() const { return configDir.path() + "/TESK/raduda.conf"; }
    QString keyPath() const { return configDir.path() + "/TESK/raduda.key"; }
    void clearSettings()
    {
        // The results of both removals are ignored, because a missing file is the normal case
        // before the first test.
        QFile::remove(settingsPath());
        QFile::remove(keyPath());
        // The application proxy belongs to the process and outlives the CSetupBase that set it.
        // Without this reset a proxy applied by one test would still be there in the next.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }

private slots:
    void initTestCase();
    void init() { clearSettings(); }

    void settingsFileLocation();
    void scrambleRoundTrip_data();
    void scrambleRoundTrip();
    void keyFileIsPrivate();
    void tamperedValueReadsEmpty();
    void unusableKeyFile();
    void keyFileLinkNotFollowed();
    void oldNumericForm_data();
    void oldNumericForm();
    void oldFormIsRewrittenProtected();
    void noClearTextInSettings();
    void storedProxy_data();
    void storedProxy();
    void geometry_data();
    void geometry();
    void geometryWritten();
    void unreadableKeysGiveDefaults_data();
    void unreadableKeysGiveDefaults();
    void updateTaskCopy();
    void silentCheckOutsideInstallation();
    void shownWindowEndsStallLimit();
};

// The path has to be set before the first QSettings is constructed, since setPath does not affect
// existing objects. Otherwise the tests would write to the settings of the user running them.
void TestBase::initTestCase()
{
    QVERIFY(configDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir.path());
}

// Checks the two file paths and the values a fresh object starts with.
void TestBase::settingsFileLocation()
{
    CSetupBase base(MODE_SETUP, false, QString(), nullptr);
    QCOMPARE(base.settings->fileName(), settingsPath());
    QCOMPARE(base.keyFilePath(), keyPath());
    QCOMPARE(base.programName, QString("Setup"));
    QCOMPARE(base.confirmClose, 1);
    QCOMPARE(base.timeout, -1);
    // The command line parser reports mode -1 when no mode word was given, and the constructor
    // must turn that into MODE_SETUP.
    CSetupBase negative(-1, false, QString(), nullptr);
    QCOMPARE(negative.runMode, int(MODE_SETUP));
}

// The values cover characters with a meaning in settings files or formats, text outside Latin-1
// and a long text.
void TestBase::scrambleRoundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("ascii") << "alice";
    QTest::newRow("password with symbols") << "p@ss;w:rd 1/2%s";
    QTest::newRow("non-latin") << QString::fromUtf8("Jürgen ☃ 名前");
    QTest::newRow("long") << QString(5000, 'x');
    // This clear text looks just like the older numeric form. It must come back unchanged and not
    // be decoded as numbers.
    QTest::newRow("digits and semicolons") << "12;34;";
}

void TestBase::scrambleRoundTrip()
{
    QFETCH(QString, value);
    QString stored = scramble(value, keyPath());
    QVERIFY(!stored.isEmpty());
    // Guards against a stored form that merely wraps the clear text.
    QVERIFY(!stored.contains(value));
    QCOMPARE(descramble(stored, keyPath()), value);
    // A fresh nonce each time: the same value never gives the same text.
    QVERIFY(scramble(value, keyPath()) != stored);
    // Empty text stays empty in both directions, so a user name that is not set is stored as an
    // empty value and not as a protected one.
    QCOMPARE(scramble(QString(), keyPath()), QString());
    QCOMPARE(descramble(QString(), keyPath()), QString());
}

// Checks that the first use creates the key file with access for its owner alone, and that later
// uses leave it as it is.
void TestBase::keyFileIsPrivate()
{
    QVERIFY(!QFile::exists(keyPath()));
    // init() has removed the key file, so this call has to create it, together with its folder if
    // that is missing.
    scramble("bob", keyPath());
    struct stat st;
    QCOMPARE(stat(QFile::encodeName(keyPath()).constData(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type bits that st_mode also
    // carries.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(qint64(st.st_size), qint64(32));
    // The key is kept: a second value uses the same file.
    QFile key(keyPath());
    QVERIFY(key.open(QIODevice::ReadOnly));
    QByteArray bytes = key.readAll();
    key.close();
    scramble("carol", keyPath());
    QVERIFY(key.open(QIODevice::ReadOnly));
    // If the second call made a new key, values stored under the first one could no longer be
    // read.
    QCOMPARE(key.readAll(), bytes);
}

// A value that cannot be verified must read as empty text, never as wrong text.
void TestBase::tamperedValueReadsEmpty()
{
    QString stored = scramble("alice", keyPath());
    // mid(4) drops the "gcm:" prefix, which is not part of the base64 text. The prefix is put back
    // after the change.
    QByteArray raw = QByteArray::fromBase64(stored.mid(4).toLatin1());
    // Flips one bit and keeps the length, so the value can be refused for its content alone.
    raw[14] = char(raw[14] ^ 1);
    QString tampered = "gcm:" + QString::fromLatin1(raw.toBase64());
    QCOMPARE(descramble(tampered, keyPath()), QString());
    // The prefix is right, but "AAAA" decodes to just three bytes, too few for a protected value.
    QCOMPARE(descramble("gcm:AAAA", keyPath()), QString());
    QCOMPARE(descramble("gcm:!!!not base64", keyPath()), QString());
    // Another key cannot read it.
    QTemporaryDir other;
    // The path lies in a directory created a moment ago, so no key file stands there at all.
    // Reading must give empty text in that case too.
    QCOMPARE(descramble(stored, other.path() + "/raduda.key"), QString());
}

// Covers a key file whose content is intact but whose permissions are too wide.
void TestBase::unusableKeyFile()
{
    QString stored = scramble("alice", keyPath());
    // A key that others may read is not trusted.
    QVERIFY(QFile::setPermissions(keyPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    // The key bytes are still the ones that protected the value, so the empty result comes from
    // the permission check alone.
    QCOMPARE(descramble(stored, keyPath()), QString());
    // Writing replaces it with a private one that works.
    QString again = scramble("dave", keyPath());
    QCOMPARE(descramble(again, keyPath()), QString("dave"));
    struct stat st;
    // Checks the mode again, because writing into the existing file would have kept the read
    // permission for others.
    QCOMPARE(stat(QFile::encodeName(keyPath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

// A link at the key's name, to a private key file elsewhere, is neither read
// nor written through: a new key replaces the link.
void TestBase::keyFileLinkNotFollowed()
{
    // The target must be a working key, made by scramble itself. With an unusable target the
    // checks below would pass even if the link were followed.
    QTemporaryDir elsewhere;
    const QString other = elsewhere.path() + "/raduda.key";
    const QString stored = scramble("erin", other);
    const QByteArray otherKey = [&] {
        QFile f(other);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QCOMPARE(otherKey.size(), 32);
    // init() removes the files but does not create the folder. When this test runs alone the
    // folder does not exist yet, and making the link would fail.
    QVERIFY(QDir().mkpath(QFileInfo(keyPath()).path()));
    QVERIFY(QFile::link(other, keyPath()));

    // This value was protected with the key the link leads to, so reading through the link would
    // give "erin". Empty text shows that the link was refused.
    QCOMPARE(descramble(stored, keyPath()), QString());
    const QString again = scramble("frank", keyPath());
    QCOMPARE(descramble(again, keyPath()), QString("frank"));
    QVERIFY(!QFileInfo(keyPath()).isSymLink());
    QFile f(other);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The key behind the link has kept its bytes, so the new key went to a file of its own and the
    // value stored under the old one stays readable.
    QCOMPARE(f.readAll(), otherKey);
    QCOMPARE(descramble(stored, other), QString("erin"));
}

// Rows with a good value undo the shift of encodeOldForm. The rows with an empty expected value
// show that one bad item voids the whole text.
void TestBase::oldNumericForm_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("value");
    QTest::newRow("documented example") << "98;96;" << "ab";
    QTest::newRow("by rule") << encodeOldForm("proxyUser-7") << "proxyUser-7";
    QTest::newRow("non-latin by rule") << encodeOldForm(QString::fromUtf8("Grüße")) << QString::fromUtf8("Grüße");
    // Empty items do not count as positions. Here 96 is still the second item and gives 96 + 2 =
    // 98, "b"; counted as index 2 it would give 96 - 3 = 93, "]".
    QTest::newRow("empty items skipped") << "98;;96;;" << "ab";
    QTest::newRow("explicit plus sign") << "+98;96;" << "ab";
    QTest::newRow("only separators") << ";;" << "";
    // The first item alone would decode to "a", yet no part of the text is returned.
    QTest::newRow("not a number") << "98;x;" << "";
    // 70000 - 1 = 69999 is above 65535, the highest 16-bit code unit.
    QTest::newRow("out of range") << "70000;" << "";
    // -5 - 1 = -6, which is below the range of a code unit.
    QTest::newRow("negative code unit") << "-5;" << "";
    QTest::newRow("clear text is not taken") << "alice" << "";
}

// init() has removed the key file and nothing here calls scramble, so the older form must be
// readable without a key.
void TestBase::oldNumericForm()
{
    QFETCH(QString, stored);
    QFETCH(QString, value);
    QCOMPARE(descramble(stored, keyPath()), value);
}

// Follows older credentials through a whole run: read and applied by the constructor, then written
// back in protected form.
void TestBase::oldFormIsRewrittenProtected()
{
    {
        // The block ends the life of this QSettings before CSetupBase is built, so the values are
        // in the file by then.
        QSettings s("TESK", "raduda");
        // 3 is the number of QNetworkProxy::HttpProxy. The settings store the plain enum value.
        s.setValue("ptype", 3);
        s.setValue("proxy", "proxy.example");
        s.setValue("port", 3128);
        s.setValue("pxu", encodeOldForm("olduser"));
        s.setValue("pxw", encodeOldForm("oldpass"));
    }
    CSetupBase base(MODE_SETUP, false, QString(), nullptr);
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.user(), QString("olduser"));
    QCOMPARE(proxy.password(), QString("oldpass"));
    // What the proxy dialog does when accepted.
    base.writeProxyAuthentication();
    // Read through the object's own settings, so the check does not depend on when they reach the
    // file.
    QString pxu = base.settings->value("pxu").toString();
    QString pxw = base.settings->value("pxw").toString();
    QVERIFY(pxu.startsWith("gcm:"));
    QVERIFY(pxw.startsWith("gcm:"));
    QCOMPARE(descramble(pxu, keyPath()), QString("olduser"));
    QCOMPARE(descramble(pxw, keyPath()), QString("oldpass"));
}

// Searches the raw bytes of the settings file, since reading through QSettings would not show how
// the text is really stored.
void TestBase::noClearTextInSettings()
{
    {
        // The object must be gone before the file is read, so that its settings have been written
        // out. The proxy is set after construction because the constructor may itself apply a
        // stored one.
        CSetupBase base(MODE_SETUP, false, QString(), nullptr);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "px.example", 8080, "alice-user", "Secret-Pw-42"));
        base.writeProxyAuthentication();
    }
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray content = file.readAll();
    // The host is stored in clear text. Finding it shows that the proxy was written, without which
    // the checks for missing text would prove nothing.
    QVERIFY(content.contains("px.example"));
    QVERIFY(!content.contains("alice-user"));
    QVERIFY(!content.contains("Secret-Pw-42"));
    // The protected form is base64 text itself, so credentials that were merely encoded would slip
    // past the two checks above.
    QVERIFY(!content.contains(QByteArray("alice-user").toBase64()));
    QVERIFY(!content.contains(QByteArray("Secret-Pw-42").toBase64()));

    // And a new run reads them back.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    // The proxy was reset just before, so the values compared below can come from the file alone.
    // The mode is another one, as a silent check must use the stored proxy too.
    CSetupBase again(MODE_CHECK_SILENT, false, QString(), nullptr);
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy.hostName(), QString("px.example"));
    QCOMPARE(int(proxy.port()), 8080);
    QCOMPARE(proxy.user(), QString("alice-user"));
    QCOMPARE(proxy.password(), QString("Secret-Pw-42"));
}

// A proxy is applied only if type, host, port and user are all usable. A note is expected just for
// a type that is not offered, not for incomplete data.
void TestBase::storedProxy_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("applied");
    QTest::addColumn<bool>("noted"); // the window is to say why it was ignored
    QTest::newRow("complete http") << 3 << "px" << 3128 << "u" << true << false;
    QTest::newRow("complete http caching") << 4 << "px" << 3128 << "u" << true << false;
    QTest::newRow("complete socks5") << 1 << "px" << 1080 << "u" << true << false;
    // Type 2 is QNetworkProxy::NoProxy. It is a valid choice, so it causes no note, and the proxy
    // in force stays.
    QTest::newRow("type 2 no proxy") << 2 << "px" << 3128 << "u" << false << false;
    QTest::newRow("no host") << 3 << "" << 3128 << "u" << false << false;
    QTest::newRow("port 0") << 3 << "px" << 0 << "u" << false << false;
    // -1 tells the test to leave the port key out of the file altogether.
    QTest::newRow("no port") << 3 << "px" << -1 << "u" << false << false;
    QTest::newRow("no user") << 3 << "px" << 3128 << "" << false << false;
    // Ports beyond 16 bits are refused, never wrapped (84339 would be 18803).
    QTest::newRow("highest port") << 3 << "px" << 65535 << "u" << true << false;
    // Cut to 16 bits this would become port 0.
    QTest::newRow("port 65536") << 3 << "px" << 65536 << "u" << false << false;
    QTest::newRow("port 84339") << 3 << "px" << 84339 << "u" << false << false;
    // Types the proxy dialog does not offer, from a settings file edited by
    // hand: the toolkit's default, FTP caching, and no type at all.
    for (int type : {0, 5, 99, -7})
        QTest::addRow("type %d", type) << type << "px" << 3128 << "u" << false << true;
}

void TestBase::storedProxy()
{
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(bool, applied);
    QFETCH(bool, noted);
    // A recognisable proxy is set first, so "left alone" can be told from "reset to the default"
    // or "set to no proxy".
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpCachingProxy, "sentinel", 1));
    {
        QSettings s("TESK", "raduda");
        s.setValue("ptype", type);
        s.setValue("proxy", host);
        if (port != -1)
            s.setValue("port", port);
        // For the row without a user scramble returns empty text, so the key is present with an
        // empty value.
        s.setValue("pxu", scramble(user, keyPath()));
        s.setValue("pxw", scramble("pw", keyPath()));
    }
    CSetupBase base(MODE_SETUP, false, QString(), nullptr);
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (applied) {
        QCOMPARE(int(proxy.type()), type);
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QCOMPARE(proxy.user(), user);
        QCOMPARE(proxy.password(), QString("pw"));
    } else {
        // Left as it was before.
        QCOMPARE(proxy.type(), QNetworkProxy::HttpCachingProxy);
        QCOMPARE(proxy.hostName(), QString("sentinel"));
        QCOMPARE(int(proxy.port()), 1);
    }
    // The note must name the settings file and the refused number. In the other rows it has to
    // stay empty.
    if (noted)
        QCOMPARE(base.proxyNote, QString("The proxy settings stored in %1 name the proxy type %2, which is none of "
                                         "those the proxy settings offer; they are not used.")
                                     .arg(settingsPath())
                                     .arg(type));
    else
        QCOMPARE(base.proxyNote, QString());
}

// An invalid stored size means that nothing is written to the settings, so the position of the
// first row is not used.
void TestBase::geometry_data()
{
    QTest::addColumn<QPoint>("storedPos");
    QTest::addColumn<QSize>("storedSize");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size");
    QTest::newRow("defaults") << QPoint(-1, -1) << QSize() << QPoint(200, 200) << QSize(400, 400);
    QTest::newRow("on screen") << QPoint(50, 60) << QSize(500, 450) << QPoint(50, 60) << QSize(500, 450);
    // A window at -100 with a width of 300 still shows 200 pixels, so its position is kept
    // although it is negative.
    QTest::newRow("partly on screen") << QPoint(-100, -100) << QSize(300, 300) << QPoint(-100, -100)
                                      << QSize(300, 300);
    // The right edge lies at -5000 + 300 = -4700, so nothing would be visible. Position and size
    // then both return to the defaults, not the position alone.
    QTest::newRow("far off screen") << QPoint(-5000, -5000) << QSize(300, 300) << QPoint(200, 200)
                                    << QSize(400, 400);
    QTest::newRow("beyond the right edge") << QPoint(20000, 10) << QSize(640, 480) << QPoint(200, 200)
                                           << QSize(400, 400);
}

void TestBase::geometry()
{
    QFETCH(QPoint, storedPos);
    QFETCH(QSize, storedSize);
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);
    if (storedSize.isValid()) {
        QSettings s("TESK", "raduda");
        s.setValue("pos", storedPos);
        s.setValue("size", storedSize);
    }
    CSetupBase base(MODE_SETUP, false, QString(), nullptr);
    QWidget *window = base.makeWindow(nullptr);
    QVERIFY(window);
    // A second call must hand back the existing window and not build another.
    QCOMPARE(base.makeWindow(nullptr), window);
    QCOMPARE(window->windowTitle(), QString("TESK 9 Zizid Azoduza (v319)"));
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->pos(), pos);
    QCOMPARE(window->size(), size);
}

// The window's geometry is stored when the object goes away, and only if a window was made.
void TestBase::geometryWritten()
{
    {
        CSetupBase base(MODE_SETUP, false, QString(), nullptr);
        QWidget *window = base.makeWindow(nullptr);
        window->resize(520, 410);
        window->move(30, 40);
    }
    QSettings s("TESK", "raduda");
    QCOMPARE(s.value("size").toSize(), QSize(520, 410));
    QCOMPARE(s.value("pos").toPoint(), QPoint(30, 40));

    // Without a window nothing about it is written.
    QFile::remove(settingsPath());
    { CSetupBase base(MODE_AUTO, false, QString(), nullptr); }
    // MODE_AUTO made no window, so neither key may appear in the newly started file.
    QSettings t("TESK", "raduda");
    QVERIFY(!t.contains("pos"));
    QVERIFY(!t.contains("size"));
}

// A value of the wrong kind falls back on its own and leaves its readable neighbours in use. The
// port has no default, so an unreadable one rules out the proxy.
void TestBase::unreadableKeysGiveDefaults_data()
{
    QTest::addColumn<QVariant>("storedPos");
    QTest::addColumn<QVariant>("storedSize");
    QTest::addColumn<QVariant>("storedType");
    QTest::addColumn<QVariant>("storedPort");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("proxyType"); // -1: the stored proxy is not applied
    // "left" is no point and gives 200,200, while the stored size stays. "http" is no number, and
    // the type falls back to the HTTP proxy.
    QTest::newRow("position and type unreadable")
        << QVariant("left") << QVariant(QSize(300, 250)) << QVariant("http") << QVariant(3128) << QPoint(200, 200)
        << QSize(300, 250) << int(QNetworkProxy::HttpProxy);
    QTest::newRow("size unreadable") << QVariant(QPoint(40, 50)) << QVariant("big") << QVariant(1) << QVariant(1080)
                                     << QPoint(40, 50) << QSize(400, 400) << int(QNetworkProxy::Socks5Proxy);
    // "3128x" must not be read as 3128: a number followed by other text counts as unreadable.
    QTest::newRow("port unreadable") << QVariant(QPoint(40, 50)) << QVariant(QSize(300, 250)) << QVariant(3)
                                     << QVariant("3128x") << QPoint(40, 50) << QSize(300, 250) << -1;
}

void TestBase::unreadableKeysGiveDefaults()
{
    QFETCH(QVariant, storedPos);
    QFETCH(QVariant, storedSize);
    QFETCH(QVariant, storedType);
    QFETCH(QVariant, storedPort);
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);
    QFETCH(int, proxyType);
    {
        QSettings s("TESK", "raduda");
        s.setValue("pos", storedPos);
        s.setValue("size", storedSize);
        s.setValue("ptype", storedType);
        s.setValue("proxy", "px.example");
        s.setValue("port", storedPort);
        // No password key is written, which must not keep the proxy from being applied.
        s.setValue("pxu", scramble("user", keyPath()));
    }
    // Differs from the types the applied rows expect, so an unchanged proxy can be recognised.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    CSetupBase base(MODE_SETUP, false, QString(), nullptr);
    QWidget *window = base.makeWindow(nullptr);
    QCOMPARE(window->pos(), pos);
    QCOMPARE(window->size(), size);
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (proxyType < 0) {
        QCOMPARE(proxy.type(), QNetworkProxy::NoProxy);
    } else {
        QCOMPARE(int(proxy.type()), proxyType);
        QCOMPARE(proxy.hostName(), QString("px.example"));
        QCOMPARE(proxy.user(), QString("user"));
    }
}

// Takes the task copy through its states in order: no directory, no file, a good file, and a
// damaged file.
void TestBase::updateTaskCopy()
{
    QTemporaryDir restore;
    CSetupBase base(MODE_AUTO, false, QString(), nullptr);
    QVERIFY(!base.readUpdateTask()); // no restore directory yet
    // The path is given with its closing slash, and the copy is then expected as task.bean inside
    // that directory.
    base.restoreDir = restore.path() + "/";
    QVERIFY(!base.readUpdateTask()); // no copy yet
    QVERIFY(base.setupTask.setContent(QByteArray("<setup><page template=\"title\"><next>1</next></page></setup>")));
    base.writeUpdateTask();
    QFile file(restore.path() + "/task.bean");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // The copy is the task's XML text with an indent of 1, compressed in the format of qCompress.
    QCOMPARE(qUncompress(bytes), base.setupTask.toByteArray(1));

    // The task is emptied and both maps are filled with old entries, so the checks after reading
    // show that the task was replaced and the maps were cleared.
    base.setupTask.clear();
    base.setupData["directory"] = "x";
    base.setupFileNames["directory"] = "d.lst";
    QVERIFY(base.readUpdateTask());
    QVERIFY(base.setupData.isEmpty());
    QVERIFY(base.setupFileNames.isEmpty());
    QCOMPARE(base.setupTask.documentElement().firstChildElement("page").attribute("template"), QString("title"));

    // A damaged copy does not parse.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Half of the compressed data cannot be unpacked completely, so there is no XML to parse and
    // the read must fail.
    file.write(bytes.left(bytes.size() / 2));
    file.close();
    QVERIFY(!base.readUpdateTask());
}

void TestBase::silentCheckOutsideInstallation()
{
    // The test program does not lie in a "tesk-9" tree.
    CSetupBase base(MODE_CHECK_SILENT, false, QString(), nullptr);
    QVERIFY(!base.getSetupDirectory());
    // A failed search must also leave setupDir empty, with no partial path in it.
    QCOMPARE(base.setupDir, QString());
}

// The active check runs hidden under the stall limit; once its window is up
// the user's own buttons stop a transfer that hangs.
void TestBase::shownWindowEndsStallLimit()
{
    CSetupBase base(MODE_CHECK_ACTIVE, false, QString(), nullptr);
    // The window is made but not shown yet, so the limit set next is still in force when it is
    // checked.
    base.makeWindow(nullptr);
    base.downloadManager.setStallLimit(30000);
    QCOMPARE(base.downloadManager.stallLimit(), 30000);
    base.show();
    QVERIFY(base.mainWindow->isVisible());
    // A limit of 0 means that stalled transfers are no longer ended by the program.
    QCOMPARE(base.downloadManager.stallLimit(), 0);
}

// This macro creates the application object, which the tests that make a window need.
QTEST_MAIN(TestBase)
#include "tst_base.moc"
