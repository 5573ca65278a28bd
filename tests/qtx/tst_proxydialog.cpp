/*
 * Drives ProxyDialog through its child widgets, found by object name, and checks what it displays
 * and what it writes to Qt's application proxy. Where the starting proxy matters, a test sets it
 * before building the dialog, because the fields are filled from it; it then changes fields,
 * clicks apply or cancel, and compares. The dialogs are neither shown nor run with exec(), so
 * visibility is asked relative to the dialog and the outcome is read from result(). The
 * application proxy is shared by the whole process, and cleanup() resets it between tests.
 */
#include "qtx_proxydialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

using qtx::ProxyDialog;

namespace {

// Holds pointers to the dialog's children, which the dialog owns, so it must not outlive the
// dialog; the tests declare it right after. The object names are a contract with ProxyDialog:
// renaming a widget there breaks the lookup here.
struct Widgets
{
    explicit Widgets(ProxyDialog &d)
        : type(d.findChild<QComboBox *>("typeCombo")),
          host(d.findChild<QLineEdit *>("hostEdit")),
          port(d.findChild<QSpinBox *>("portSpin")),
          user(d.findChild<QLineEdit *>("userEdit")),
          password(d.findChild<QLineEdit *>("passwordEdit")),
          auth(d.findChild<QCheckBox *>("authCheck")),
          apply(d.findChild<QPushButton *>("applyButton")),
          cancel(d.findChild<QPushButton *>("cancelButton")),
          dialog(d)
    {
        QVERIFY(type && host && port && user && password && auth && apply && cancel);
    }

    bool shown(const char *name) const
    {
        // A name that matches no widget counts as not shown, so a negative check passes for a
        // misspelt name as well.
        auto *w = dialog.findChild<QWidget *>(name);
        // isVisible() would be false for every child, since the dialog itself is never shown.
        // isVisibleTo() asks whether the child would appear if the dialog did.
        return w && w->isVisibleTo(&dialog);
    }

    // The text must match an entry exactly: findText() gives -1 otherwise, and that index clears
    // the selection.
    void selectType(const QString &text) { type->setCurrentIndex(type->findText(text)); }

    QComboBox *type;
    QLineEdit *host;
    QSpinBox *port;
    QLineEdit *user;
    QLineEdit *password;
    QCheckBox *auth;
    QPushButton *apply;
    QPushButton *cancel;
    ProxyDialog &dialog;
};

// The two groups follow different rules. These fields appear for each type except the direct
// connection; the credential fields also need the authentication box to be ticked.
const char *const HostFields[] = {"hostLabel", "portLabel", "schemeLabel", "hostEdit", "portSpin", "authCheck"};
const char *const CredentialFields[] = {"userLabel", "passwordLabel", "userEdit", "passwordEdit"};

} // namespace

class TestProxyDialog : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each data row too, so a row starts with the default proxy unless it sets its own.
    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy()); }

    void texts();
    void initialState_data();
    void initialState();
    void applyEnabled_data();
    void applyEnabled();
    void directConnectionHidesFields();
    void authCheckShowsCredentials();
    void apply_data();
    void apply();
    void cancelKeepsProxy();
    void loginRefused_data();
    void loginRefused();
};

void TestProxyDialog::texts()
{
    ProxyDialog dialog;
    Widgets w(dialog);
    QCOMPARE(dialog.windowTitle(), QString("Proxy settings"));
    QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(dialog.minimumWidth(), 400);

    // The type stored with each entry is checked along with its text, and the order counts,
    // because entries are compared by index.
    const QList<QPair<QString, int>> entries = {
        {"No proxy (direct connection)", QNetworkProxy::NoProxy},
        {"HTTP proxy", QNetworkProxy::HttpProxy},
        {"HTTP caching proxy", QNetworkProxy::HttpCachingProxy},
        {"SOCKS5 proxy", QNetworkProxy::Socks5Proxy}};
    QCOMPARE(w.type->count(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(w.type->itemText(i), entries[i].first);
        QCOMPARE(w.type->itemData(i).toInt(), entries[i].second);
    }

    QStringList labels;
    // Collects labels at any depth and skips blank ones. The expected list has no login note, so
    // noteLabel must have no text until showLoginRefused() is called.
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        if (!label->text().trimmed().isEmpty())
            labels << label->text();
    // findChildren() follows the object tree, not the layout; sorting keeps the check independent
    // of the order in which labels were created.
    labels.sort();
    QCOMPARE(labels, QStringList({"<i>http://</i>", "Password", "Port", "Proxy host", "Proxy type", "User Id"}));
    QCOMPARE(w.auth->text(), QString("requires user autentification"));
    QCOMPARE(w.apply->text(), QString("apply"));
    QCOMPARE(w.cancel->text(), QString("cancel"));
    // Every port a proxy can have; 0 (none yet) keeps apply disabled.
    QCOMPARE(w.port->minimum(), 0);
    QCOMPARE(w.port->maximum(), 65535);
    // The line about a refused login is there only when it applies.
    QVERIFY(!w.shown("noteLabel"));
}

void TestProxyDialog::initialState_data()
{
    QTest::addColumn<QNetworkProxy>("proxy");
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("applyEnabled");

    // With no proxy or a direct one, the dialog is expected to open on "HTTP proxy" with its
    // fields visible, not on the direct entry. Apply is then disabled, as host and port are empty.
    QTest::newRow("nothing set") << QNetworkProxy() << "HTTP proxy" << "" << 0 << false;
    QTest::newRow("direct connection") << QNetworkProxy(QNetworkProxy::NoProxy) << "HTTP proxy" << ""
                                       << 0 << false;
    // The one row with a stored login; it gives the checks for empty user and password fields
    // something to catch.
    QTest::newRow("socks5 with credentials")
        << QNetworkProxy(QNetworkProxy::Socks5Proxy, "socks.example", 1080, "u", "secret")
        << "SOCKS5 proxy" << "socks.example" << 1080 << true;
    // A proxy on a high port is shown as it is, so that applying the
    // dialog again keeps it.
    QTest::newRow("caching, highest port")
        << QNetworkProxy(QNetworkProxy::HttpCachingProxy, "cache.example", 65535) << "HTTP caching proxy"
        << "cache.example" << 65535 << true;
    QTest::newRow("port above 9999") << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 18080)
                                     << "HTTP proxy" << "proxy.example" << 18080 << true;
    // The host is shown although it is too short, but two characters don't enable apply.
    QTest::newRow("short host") << QNetworkProxy(QNetworkProxy::HttpProxy, "ab", 80) << "HTTP proxy"
                                << "ab" << 80 << false;
    // The list has no entry for this type, so the selection falls back to HTTP while host and port
    // are kept.
    QTest::newRow("unlisted type") << QNetworkProxy(QNetworkProxy::FtpCachingProxy, "ftp.example", 21)
                                   << "HTTP proxy" << "ftp.example" << 21 << true;
}

void TestProxyDialog::initialState()
{
    QFETCH(QNetworkProxy, proxy);
    QFETCH(QString, typeText);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, applyEnabled);

    // Must come before the dialog is built, since the fields are expected to be filled by then.
    QNetworkProxy::setApplicationProxy(proxy);
    ProxyDialog dialog;
    Widgets w(dialog);

    QCOMPARE(dialog.windowTitle(), QString("Proxy settings"));
    QCOMPARE(w.type->count(), 4);
    QCOMPARE(w.type->currentText(), typeText);
    QCOMPARE(w.host->text(), host);
    QCOMPARE(w.port->value(), port);
    QCOMPARE(w.apply->isEnabled(), applyEnabled);
    // Stored credentials are never shown.
    QVERIFY(!w.auth->isChecked());
    QCOMPARE(w.user->text(), QString());
    QCOMPARE(w.password->text(), QString());
    QCOMPARE(w.password->echoMode(), QLineEdit::Password);
    for (const char *name : HostFields)
        QVERIFY2(w.shown(name), name);
    for (const char *name : CredentialFields)
        QVERIFY2(!w.shown(name), name);
}

// Unless the type is direct, apply needs a port of at least 1 and a host of at least three
// characters, not counting blanks at either end. "  a b " leaves "a b", three characters, and
// enables it; "  ab  " leaves two and doesn't.
void TestProxyDialog::applyEnabled_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("two characters") << "HTTP proxy" << "ab" << 8080 << false;
    QTest::newRow("three characters") << "HTTP proxy" << "abc" << 1 << true;
    QTest::newRow("port zero") << "HTTP proxy" << "abc" << 0 << false;
    QTest::newRow("only blanks") << "SOCKS5 proxy" << "      " << 1080 << false;
    QTest::newRow("two letters and a blank between") << "HTTP caching proxy" << "  a b " << 3128 << true;
    QTest::newRow("two letters in blanks") << "HTTP proxy" << "  ab  " << 3128 << false;
    QTest::newRow("direct, nothing filled") << "No proxy (direct connection)" << "" << 0 << true;
}

void TestProxyDialog::applyEnabled()
{
    QFETCH(QString, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, enabled);

    ProxyDialog dialog;
    Widgets w(dialog);
    w.selectType(type);
    w.port->setValue(port);
    // Typed key by key after type and port are set, so the button has to follow each edit of the
    // text. The direct row has an empty host, so nothing is typed into its hidden field.
    QTest::keyClicks(w.host, host);
    QCOMPARE(w.apply->isEnabled(), enabled);
}

void TestProxyDialog::directConnectionHidesFields()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128));
    ProxyDialog dialog;
    Widgets w(dialog);
    // Ticked first, so that the credential fields are visible and the direct type has something to
    // hide. The tick has to survive the change of type, as the last loop shows.
    w.auth->click();
    QVERIFY(w.shown("userEdit"));

    w.selectType("No proxy (direct connection)");
    QVERIFY(w.shown("typeCombo"));
    for (const char *name : HostFields)
        QVERIFY2(!w.shown(name), name);
    for (const char *name : CredentialFields)
        QVERIFY2(!w.shown(name), name);

    // Back to a proxy type: the fields return, credentials as the box says.
    w.selectType("HTTP proxy");
    for (const char *name : HostFields)
        QVERIFY2(w.shown(name), name);
    for (const char *name : CredentialFields)
        QVERIFY2(w.shown(name), name);
}

void TestProxyDialog::authCheckShowsCredentials()
{
    ProxyDialog dialog;
    Widgets w(dialog);
    w.auth->click();
    for (const char *name : CredentialFields)
        QVERIFY2(w.shown(name), name);
    // The second click removes the tick, so the fields must go away again and not just appear
    // once.
    w.auth->click();
    for (const char *name : CredentialFields)
        QVERIFY2(!w.shown(name), name);
}

void TestProxyDialog::apply_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QNetworkProxy>("expected");

    QTest::newRow("http with credentials")
        << "HTTP proxy" << "proxy.example" << 3128 << true
        << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "alice", "pw");
    QTest::newRow("credentials left out unless checked")
        << "HTTP proxy" << "proxy.example" << 3128 << false
        << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128);
    // Blanks are ignored when deciding whether apply is enabled, but the host is stored with them.
    QTest::newRow("host as typed") << "SOCKS5 proxy" << " socks.example " << 1080 << false
                                   << QNetworkProxy(QNetworkProxy::Socks5Proxy, " socks.example ", 1080);
    QTest::newRow("caching proxy") << "HTTP caching proxy" << "cache.example" << 8080 << false
                                   << QNetworkProxy(QNetworkProxy::HttpCachingProxy, "cache.example", 8080);
    // Everything is filled in and ticked, yet the expected proxy has no host, port 0 and no login.
    QTest::newRow("direct ignores hidden fields")
        << "No proxy (direct connection)" << "proxy.example" << 3128 << true
        << QNetworkProxy(QNetworkProxy::NoProxy);
}

void TestProxyDialog::apply()
{
    QFETCH(QString, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, auth);
    QFETCH(QNetworkProxy, expected);

    ProxyDialog dialog;
    Widgets w(dialog);
    w.selectType(type);
    w.host->setText(host);
    w.port->setValue(port);
    // Filled in for each row, ticked or not, so the unticked rows prove that the login is left out
    // and not merely empty.
    w.user->setText("alice");
    w.password->setText("pw");
    // click() works on a hidden button as long as it is enabled, so the direct row can tick the
    // box too.
    if (auth)
        w.auth->click();
    // click() does nothing on a disabled button. A new row therefore needs a host and port that
    // enable apply, or the direct type; otherwise result() stays at Rejected and the check below
    // fails.
    w.apply->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QNetworkProxy now = QNetworkProxy::applicationProxy();
    // Compared one property at a time, so a failure tells which one differs.
    QCOMPARE(now.type(), expected.type());
    QCOMPARE(now.hostName(), expected.hostName());
    QCOMPARE(now.port(), expected.port());
    QCOMPARE(now.user(), expected.user());
    QCOMPARE(now.password(), expected.password());
}

void TestProxyDialog::cancelKeepsProxy()
{
    const QNetworkProxy before(QNetworkProxy::HttpProxy, "proxy.example", 3128, "u", "p");
    QNetworkProxy::setApplicationProxy(before);
    ProxyDialog dialog;
    Widgets w(dialog);
    // Makes an unsaved change first; without it, cancel would have nothing to discard.
    w.selectType("No proxy (direct connection)");
    w.cancel->click();

    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(QNetworkProxy::applicationProxy(), before);
    QCOMPARE(QNetworkProxy::applicationProxy().password(), QString("p"));
}

void TestProxyDialog::loginRefused_data()
{
    QTest::addColumn<QNetworkProxy>("proxy");
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<bool>("applyEnabled");

    QTest::newRow("wrong password") << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 18080, "alice",
                                                     "wrong")
                                    << "HTTP proxy" << true;
    // A proxy set without a login can refuse as well. The user field then stays empty, but the box
    // must still be ticked so that a login can be entered.
    QTest::newRow("no login given") << QNetworkProxy(QNetworkProxy::HttpCachingProxy, "cache.example", 3128)
                                    << "HTTP caching proxy" << true;
}

// A proxy that refused the login brings the dialog back with what is known:
// host, port and user as they were, the password to be given again.
void TestProxyDialog::loginRefused()
{
    QFETCH(QNetworkProxy, proxy);
    QFETCH(QString, typeText);
    QFETCH(bool, applyEnabled);

    QNetworkProxy::setApplicationProxy(proxy);
    ProxyDialog dialog;
    Widgets w(dialog);
    // initialState() expects a new dialog to leave the box unticked and the user empty, so the
    // values checked below have to come from this call.
    dialog.showLoginRefused();

    auto *note = dialog.findChild<QLabel *>("noteLabel");
    QVERIFY(note);
    QVERIFY(w.shown("noteLabel"));
    QCOMPARE(note->text(), QString("The proxy refused the login. Please check the user name and enter the password."));
    QCOMPARE(w.type->currentText(), typeText);
    QCOMPARE(w.host->text(), proxy.hostName());
    // port() returns a 16-bit unsigned number, and QCOMPARE needs the same type on both sides.
    QCOMPARE(w.port->value(), int(proxy.port()));
    QVERIFY(w.auth->isChecked());
    QCOMPARE(w.user->text(), proxy.user());
    QCOMPARE(w.password->text(), QString());
    for (const char *name : CredentialFields)
        QVERIFY2(w.shown(name), name);
    // Enabled even though the password is empty: host and port decide, not the login.
    QCOMPARE(w.apply->isEnabled(), applyEnabled);

    // The right password typed in replaces the proxy with the login.
    w.password->setText("right");
    QTest::mouseClick(w.apply, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QNetworkProxy now = QNetworkProxy::applicationProxy();
    QCOMPARE(now.type(), proxy.type());
    QCOMPARE(now.hostName(), proxy.hostName());
    QCOMPARE(now.port(), proxy.port());
    QCOMPARE(now.user(), proxy.user());
    QCOMPARE(now.password(), QString("right"));
}

QTEST_MAIN(TestProxyDialog)
#include "tst_proxydialog.moc"
