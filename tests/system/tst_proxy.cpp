// The program behind an HTTP proxy that demands credentials, as a user on a
// network without a direct way out meets it: tinyproxy on 127.0.0.1, asking
// for Basic credentials, in front of nginx serving the demo installer server
// and the demo update series. The server address the program is given is a
// port nobody listens on; only the proxy, which hands every request on to
// nginx, reaches "it". So a direct attempt is refused (a network problem),
// and only a request that went through the proxy with the right
// credentials succeeds.
//
// That address is 0.0.0.0, not 127.0.0.1: the network library never sends a
// request for a loopback address through a proxy, while 0.0.0.0 is not one
// to it, and a direct connection to it still stays on this machine.
//
// The wizard meets the refusal with the proxy question, takes the proxy and
// its credentials in the proxy dialog, stores them protected and fetches
// again; an update check of the installed release, run afterwards as its
// own process with the same settings, goes through the same proxy. The proxy
// given in http_proxy serves such a check as well.
//
// A wrong password is turned down by the proxy (tinyproxy answers it with
// 401, a missing login with 407): the wizard opens the proxy dialog again
// to correct it, and a run without a window says which proxy refused.
// Proxy ports that no proxy can have are refused wherever they are read,
// and the traffic then goes where it would without them.
//
// Over HTTPS (through a second tinyproxy, which tunnels to nginx serving
// the same over TLS) a refusal of the tunnel's CONNECT is met as over HTTP,
// however the proxy words it: tinyproxy's 401 to a wrong password, or a
// proxy of the test's own that answers every CONNECT with 407, with a
// challenge or without one. The login is offered once, never again and
// again. A login that nginx asks for behind a proxy that took its own is
// the server's: no proxy dialog; where the proxy does not answer whose it
// was, the run says only that a login was asked for. A stored proxy type that the proxy
// settings do not offer is not used, and the run says so.

#include "envskip.h"
#include "localserver.h"
#include "nginxserver.h"
#include "qtx_messagehandler.h"
#include "qtx_proxydialog.h"
#include "setup_scramble.h"
#include "setup_window.h"
#include "testfiles.h"
#include "testca.h"
#include "testhttpserver.h"
#include "tinyproxyserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const char ProxyUser[] = "pxuser7341";
const char ProxyPassword[] = "s3cretPa55";

struct CheckResult
{
    int status = -1000; // -1000: did not end in time; -2: crashed
    QByteArray checkFile;
    QByteArray out;
};

// What the proxy dialog showed when it opened, and what the user does there.
struct DialogStep
{
    QString password; // typed in; "<cancel>" rejects the dialog
};

} // namespace

class TestProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void proxyDialogThenStoredProxy_data();
    void proxyDialogThenStoredProxy();
    void checkThroughProxy_data();
    void checkThroughProxy();
    void refusedLoginWithoutWindow_data();
    void refusedLoginWithoutWindow();
    void refusedProxyPorts_data();
    void refusedProxyPorts();
    void refusedTunnelWithoutWindow_data();
    void refusedTunnelWithoutWindow();
    void refusedTunnelInWizard_data();
    void refusedTunnelInWizard();
    void serverLoginBehindProxy();
    void loginAskedProxySilent();
    void unofferedProxyType_data();
    void unofferedProxyType();

private:
    QString serverUrl(const QString &path) const
    {
        return QString("http://0.0.0.0:%1/%2").arg(unreachablePort).arg(path);
    }
    // The same over HTTPS, which only the tunnel reaches from a client
    // that keeps to its proxy.
    QString tlsUrl(const QString &path) const
    {
        return QString("https://0.0.0.0:%1/%2").arg(tlsNginx.port()).arg(path);
    }
    // A proxy for the tunnel rows: "tinyproxy" the tunnel, which refuses a
    // wrong password with 401; "407" and "407 bare" a proxy that refuses
    // every CONNECT, with a challenge or without one. Returns its port.
    quint16 tunnelProxy(const QString &kind, TestHttpServer &refuser);
    // The CONNECT requests that proxy received.
    int connects(const QString &kind, const TestHttpServer &refuser);
    // The settings folder of a fresh user, and the settings of this
    // process pointed at it.
    QString freshConfig(QTemporaryDir &dir);
    // Stores a proxy in the settings below config as the window does.
    bool storeProxy(const QString &config, int port, const QString &user, const QString &password);
    // The silent check of a fresh copy of the demo installation, run as its
    // own process with the settings below config and the extra environment.
    CheckResult silentCheck(const QString &config, const QStringList &env)
    {
        return runInstalled(config, env, {"-check-silent", "@RESULT"}, serverUrl("series/"));
    }
    // The program of a fresh copy of the demo installation run with -uri uri
    // and modeArgs ("@RESULT" the check result file).
    CheckResult runInstalled(const QString &config, const QStringList &env, const QStringList &modeArgs,
                             const QString &uri);
    // The requests the proxy received since the last call.
    QStringList newProxyRequests();

    QTemporaryDir root;
    NginxServer nginx;
    TinyProxyServer proxy;
    TestCa ca;
    NginxServer tlsNginx;
    TinyProxyServer tunnel;
    quint16 unreachablePort = 0;
    int proxyRequestsSeen = 0;
    QStringList boxes; // identifier and text of every box and dialog met
};

void TestProxy::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY2(QFileInfo(DEMO_SERIES_DIR "/client/tesk-9/bin/raduda").isExecutable(),
             "the build puts the program into the demo installation");
    if (NginxServer::executable().isEmpty())
        ENV_SKIP("nginx is not installed");
    if (TinyProxyServer::executable().isEmpty())
        ENV_SKIP("tinyproxy is not installed");
    for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
        qunsetenv(name);
    qputenv("HOME", QFile::encodeName(root.filePath("home")));
    CSetupWindow::setPageMakers(setupPageMakers());

    const QString docs = root.filePath("docs");
    QVERIFY(QDir().mkpath(docs));
    QVERIFY(QFile::link(DEMO_INSTALLER_DIR, docs + "/installer"));
    QVERIFY(QFile::link(DEMO_SERIES_DIR "/series", docs + "/series"));
    // The same again where nginx asks for a login.
    QVERIFY(QDir().mkpath(docs + "/private"));
    QVERIFY(QFile::link(DEMO_INSTALLER_DIR, docs + "/private/installer"));
    QVERIFY(QFile::link(DEMO_SERIES_DIR "/series", docs + "/private/series"));
    QVERIFY(QDir().mkpath(root.filePath("nginx")));
    nginx.requireLogin("/private/");
    QVERIFY2(nginx.start(docs, root.filePath("nginx")), qPrintable(nginx.errorString));

    QVERIFY(QDir().mkpath(root.filePath("ca")) && QDir().mkpath(root.filePath("nginx-tls")));
    QVERIFY2(ca.create(root.filePath("ca")), qPrintable(ca.errorString));
    tlsNginx.enableTls(ca.serverCertificate, ca.serverKey);
    QVERIFY2(tlsNginx.start(docs, root.filePath("nginx-tls")), qPrintable(tlsNginx.errorString));
    // No upstream: it opens the tunnel to the address asked for itself.
    tunnel.setCredentials(ProxyUser, ProxyPassword);
    QVERIFY(QDir().mkpath(root.filePath("tunnel")));
    QVERIFY2(tunnel.start(root.filePath("tunnel")), qPrintable(tunnel.errorString));

    proxy.setCredentials(ProxyUser, ProxyPassword);
    proxy.setUpstream(nginx.port());
    QVERIFY(QDir().mkpath(root.filePath("proxy")));
    QVERIFY2(proxy.start(root.filePath("proxy")), qPrintable(proxy.errorString));

    unreachablePort = freeLocalPort();
    QVERIFY(unreachablePort);
}

void TestProxy::init()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    boxes.clear();
    newProxyRequests();
    qtx::MessageHandler::instance().setObserver([this](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << id + "|" + (box ? box->informativeText() : QString());
    });
}

void TestProxy::cleanup()
{
    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setObserver(nullptr);
    handler.clearAutomaticAnswers();
    handler.setDefaultAction(qtx::MessageHandler::AskUser);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
}

QString TestProxy::freshConfig(QTemporaryDir &dir)
{
    const QString config = dir.filePath("config");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    return QDir().mkpath(config) ? config : QString();
}

bool TestProxy::storeProxy(const QString &config, int port, const QString &user, const QString &password)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(port), user,
                                                     password));
    {
        CSetupBase base(MODE_SETUP, false, QString(), nullptr);
        base.writeProxyAuthentication();
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    return QFileInfo::exists(config + "/TESK/raduda.conf");
}

CheckResult TestProxy::runInstalled(const QString &config, const QStringList &env, const QStringList &modeArgs,
                                    const QString &uri)
{
    CheckResult r;
    QTemporaryDir dir;
    if (!copyTreeInto(DEMO_SERIES_DIR "/client/tesk-9", dir.filePath("tesk-9")))
        return r;
    // Leftovers of demo runs by hand in the build's copy do not count.
    QDir(dir.filePath("tesk-9/restore")).removeRecursively();
    QDir().mkpath(dir.filePath("tesk-9/restore"));

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_CONFIG_HOME", config);
    e.insert("HOME", root.filePath("home"));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    for (const QString &entry : env)
        e.insert(entry.section('=', 0, 0), entry.section('=', 1));
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"-uri", uri};
    for (const QString &a : modeArgs)
        args << (a == "@RESULT" ? dir.filePath("result.txt") : a);
    p.start(dir.filePath("tesk-9/bin/raduda"), args);
    // With the event loop going: a proxy may be served by this process.
    QElapsedTimer clock;
    clock.start();
    while (p.state() != QProcess::NotRunning && clock.elapsed() < 30000)
        QTest::qWait(20);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        r.out = p.readAll();
        return r;
    }
    r.out = p.readAll();
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.checkFile = readFile(dir.filePath("result.txt"));
    return r;
}

QStringList TestProxy::newProxyRequests()
{
    const QStringList all = proxy.requests();
    const QStringList fresh = all.mid(proxyRequestsSeen);
    proxyRequestsSeen = all.size();
    return fresh;
}

void TestProxy::proxyDialogThenStoredProxy_data()
{
    // The password the user types into each proxy dialog that opens, in
    // order; "<cancel>" cancels it.
    QTest::addColumn<bool>("storedWrong"); // a wrong password stored by an earlier run
    QTest::addColumn<QStringList>("passwords");
    QTest::addColumn<bool>("fetched");

    QTest::newRow("right credentials") << false << QStringList{ProxyPassword} << true;
    // The proxy turns the wrong password down; the dialog comes back with
    // the proxy and the user, and the right password gets through.
    QTest::newRow("wrong password, then the right one") << false << QStringList{"wrong", ProxyPassword} << true;
    QTest::newRow("wrong password twice") << false << QStringList{"wrong", "wrong too", ProxyPassword} << true;
    // A wrong password stored by an earlier run: the dialog opens at once,
    // no network question first.
    QTest::newRow("stored wrong password") << true << QStringList{ProxyPassword} << true;
    // Cancelled, the run stays on the start page and asks nothing more.
    QTest::newRow("wrong password, then cancelled") << false << QStringList{"wrong", "<cancel>"} << false;
}

void TestProxy::proxyDialogThenStoredProxy()
{
    QFETCH(bool, storedWrong);
    QFETCH(QStringList, passwords);
    QFETCH(bool, fetched);

    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    const quint16 proxyPort = proxy.port();
    if (storedWrong)
        QVERIFY(storeProxy(config, proxyPort, ProxyUser, "stored wrong"));

    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setAutomaticAnswer("Connection error", QMessageBox::Yes);
    handler.setAutomaticAnswer(qtx::ConnectionErrorBox, QMessageBox::Ok);
    int dialogs = 0;
    QString lastPassword;
    handler.setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        QString seen = id + "|" + (box ? box->informativeText() : QString());
        if (id != qtx::ProxyDialogBox) {
            boxes << seen;
            return;
        }
        // A second question is answered No: the test ends instead of going
        // round for ever.
        handler.setAutomaticAnswer("Connection error", QMessageBox::No);
        auto *type = widget->findChild<QComboBox *>("typeCombo");
        auto *host = widget->findChild<QLineEdit *>("hostEdit");
        auto *port = widget->findChild<QSpinBox *>("portSpin");
        auto *auth = widget->findChild<QCheckBox *>("authCheck");
        auto *user = widget->findChild<QLineEdit *>("userEdit");
        auto *pass = widget->findChild<QLineEdit *>("passwordEdit");
        auto *note = widget->findChild<QLabel *>("noteLabel");
        QVERIFY(type && host && port && auth && user && pass && note);
        // What the dialog shows before the user touches it.
        if (note->isVisibleTo(widget))
            seen += QString("%1|%2:%3|%4|%5|%6")
                        .arg(note->text(), host->text())
                        .arg(port->value())
                        .arg(auth->isChecked() ? "login" : "no login", user->text(), pass->text());
        boxes << seen;
        const QString typed = passwords.value(dialogs++, "<cancel>");
        if (typed == "<cancel>") {
            handler.setAutomaticAnswer(qtx::ProxyDialogBox, QDialog::Rejected);
            return;
        }
        handler.setAutomaticAnswer(qtx::ProxyDialogBox, QDialog::Accepted);
        if (!note->isVisibleTo(widget)) {
            type->setCurrentIndex(type->findText("HTTP proxy"));
            host->setText("127.0.0.1");
            port->setValue(proxyPort);
            auth->setChecked(true);
            user->setText(ProxyUser);
        }
        pass->setText(typed);
        lastPassword = typed;
    });

    {
        std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
        w->show();
        w->setBaseURL(QUrl(serverUrl("installer/")));
        if (fetched) {
            QTRY_VERIFY2_WITH_TIMEOUT(w->pages.size() > 1, qPrintable(boxes.join('\n')), 20000);
            QVERIFY(w->titlePage && w->selPage && w->dnlPage);
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(dialogs == passwords.size(), qPrintable(boxes.join('\n')), 20000);
            QTest::qWait(500);
            QCOMPARE(w->pages.size(), 1);
        }
    }

    // The network question only for the direct attempt; then one dialog per
    // password, each after the first saying that the proxy refused the
    // login, with the proxy and the user filled in and the password empty.
    QStringList expected;
    if (!storedWrong)
        expected << "Connection error|Setup has encountered a network problem that may relate to proxy settings:";
    const QString refused = QString(qtx::ProxyDialogBox)
                            + QString("|The proxy refused the login. Please check the user name and enter the "
                                      "password.|127.0.0.1:%1|login|%2|")
                                  .arg(proxyPort)
                                  .arg(ProxyUser);
    for (int i = 0; i < passwords.size(); ++i)
        expected << (i == 0 && !storedWrong ? QString(qtx::ProxyDialogBox) + "|" : refused);
    QCOMPARE(boxes.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(boxes.at(i).startsWith(expected.at(i)), qPrintable(boxes.join('\n')));
    if (!storedWrong)
        QVERIFY(boxes.first().contains("Connection refused"));

    // The retry went through the proxy to the address given.
    const QStringList requests = newProxyRequests();
    QVERIFY2(requests.contains("GET " + serverUrl("installer/sm_task.xml") + " HTTP/1.1"),
             qPrintable(requests.join('\n')));
    if (fetched)
        QVERIFY2(requests.contains("GET " + serverUrl("installer/directory.lst") + " HTTP/1.1"),
                 qPrintable(requests.join('\n')));

    // The last accepted proxy is stored, its credentials in protected form only.
    const QString file = config + "/TESK/raduda.conf";
    const QByteArray stored = readFile(file);
    QSettings settings(file, QSettings::IniFormat);
    QCOMPARE(settings.value("ptype").toInt(), int(QNetworkProxy::HttpProxy));
    QCOMPARE(settings.value("proxy").toString(), QString("127.0.0.1"));
    QCOMPARE(settings.value("port").toInt(), int(proxyPort));
    QVERIFY(!settings.value("pxu").toString().isEmpty());
    QVERIFY(!settings.value("pxw").toString().isEmpty());
    QVERIFY2(!stored.contains(ProxyUser), stored.constData());
    QVERIFY2(!stored.contains(lastPassword.toUtf8()), stored.constData());
    QCOMPARE(descramble(settings.value("pxu").toString(), config + "/TESK/raduda.key"), QString(ProxyUser));
    QCOMPARE(descramble(settings.value("pxw").toString(), config + "/TESK/raduda.key"), lastPassword);

    // The update check of the installed release, started afterwards by the
    // same user, uses the stored proxy and its credentials.
    const CheckResult r = silentCheck(config, {});
    QCOMPARE(r.checkFile, QByteArray(fetched ? "3 3" : "-1"));
    QCOMPARE(r.status, fetched ? 3 : 255);
    QVERIFY(newProxyRequests().contains("GET " + serverUrl("series/sm_task.xml?") + " HTTP/1.1"));
}

void TestProxy::checkThroughProxy_data()
{
    QTest::addColumn<QString>("stored");    // "", "right" or "wrong"
    QTest::addColumn<QString>("httpProxy"); // @PORT: the proxy's port
    QTest::addColumn<bool>("throughProxy");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");

    const QString right = QString("%1:%2@127.0.0.1:@PORT").arg(ProxyUser, ProxyPassword);
    // Without a proxy the server cannot be reached at all.
    QTest::newRow("no proxy") << "" << "" << false << QByteArray("-1") << 255;
    QTest::newRow("stored, right credentials") << "right" << "" << true << QByteArray("3 3") << 3;
    QTest::newRow("stored, wrong password") << "wrong" << "" << true << QByteArray("-1") << 255;
    QTest::newRow("http_proxy") << "" << "http://" + right << true << QByteArray("3 3") << 3;
    QTest::newRow("http_proxy without scheme, closing slash")
        << "" << right + "/" << true << QByteArray("3 3") << 3;
    QTest::newRow("http_proxy, wrong password")
        << "" << QString("http://%1:wrong@127.0.0.1:@PORT").arg(ProxyUser) << true << QByteArray("-1") << 255;
    QTest::newRow("http_proxy without credentials") << "" << "http://127.0.0.1:@PORT" << true << QByteArray("-1")
                                                    << 255;
    // The environment replaces what is stored.
    QTest::newRow("http_proxy over a stored wrong password")
        << "wrong" << "http://" + right << true << QByteArray("3 3") << 3;
}

void TestProxy::checkThroughProxy()
{
    QFETCH(QString, stored);
    QFETCH(QString, httpProxy);
    QFETCH(bool, throughProxy);
    QFETCH(QByteArray, line);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    if (!stored.isEmpty())
        QVERIFY(storeProxy(config, proxy.port(), ProxyUser, stored == "right" ? ProxyPassword : "wrong"));
    QStringList env;
    if (!httpProxy.isEmpty())
        env << "http_proxy=" + QString(httpProxy).replace("@PORT", QString::number(proxy.port()));

    const CheckResult r = silentCheck(config, env);
    QCOMPARE(r.checkFile, line);
    QCOMPARE(r.status, status);
    const QStringList requests = newProxyRequests();
    QCOMPARE(requests.contains("GET " + serverUrl("series/sm_task.xml?") + " HTTP/1.1"), throughProxy);
    if (status == 3)
        QVERIFY2(requests.contains("GET " + serverUrl("series/updates.xml") + " HTTP/1.1"),
                 qPrintable(requests.join('\n')));
}

void TestProxy::refusedLoginWithoutWindow_data()
{
    QTest::addColumn<QString>("stored");    // the stored password, "" for none stored
    QTest::addColumn<QString>("httpProxy"); // @PORT: the proxy's port

    QTest::newRow("stored wrong password") << "Wr0ngPw" << "";
    QTest::newRow("http_proxy, wrong password") << ""
                                                << QString("http://%1:Wr0ngPw@127.0.0.1:@PORT/").arg(ProxyUser);
    // tinyproxy answers a missing login with 407 itself.
    QTest::newRow("http_proxy without login") << "" << "http://127.0.0.1:@PORT/";
}

// The automatic mode has nobody to ask: it says which proxy turned the
// login down, and ends with 255.
void TestProxy::refusedLoginWithoutWindow()
{
    QFETCH(QString, stored);
    QFETCH(QString, httpProxy);

    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    if (!stored.isEmpty())
        QVERIFY(storeProxy(config, proxy.port(), ProxyUser, stored));
    QStringList env;
    if (!httpProxy.isEmpty())
        env << "http_proxy=" + QString(httpProxy).replace("@PORT", QString::number(proxy.port()));

    const CheckResult r = runInstalled(config, env, {"-auto"}, serverUrl("series/"));
    QVERIFY2(r.status == 255, r.out.constData());
    const QString expected = QString(" +++ Connection error: Setup has encountered a network problem:<h3><i>The proxy "
                                     "127.0.0.1:%1 refused the login </i></h3>The user name or password given for the "
                                     "proxy is wrong or missing.<br><br><i>Please revise the proxy settings.</i>\n")
                                 .arg(proxy.port());
    QVERIFY2(r.out.contains(expected.toLatin1()), r.out.constData());
    // The proxy is named, its login is not shown.
    QVERIFY2(!r.out.contains("Wr0ngPw") && !r.out.contains(ProxyUser), r.out.constData());
    QVERIFY(newProxyRequests().contains("GET " + serverUrl("series/sm_task.xml?") + " HTTP/1.1"));
}

void TestProxy::refusedProxyPorts_data()
{
    // Where the port is read: "env" http_proxy, "stored" the settings file.
    QTest::addColumn<QString>("where");
    // The port as written; @WRAP: the proxy's port plus 65536, which read
    // as 16 bits would be the proxy's.
    QTest::addColumn<QString>("port");

    for (const char *where : {"env", "stored"}) {
        for (const char *port : {"0", "65536", "@WRAP", "", "-5", "abc"})
            QTest::addRow("%s, port \"%s\"", where, port) << QString(where) << QString(port);
    }
}

// A port no proxy can have leaves the proxy unused: the check goes straight
// to the server, which it reaches directly here, and not a single request
// goes to the proxy, not even to a port the value would wrap to.
void TestProxy::refusedProxyPorts()
{
    QFETCH(QString, where);
    QFETCH(QString, port);
    port.replace("@WRAP", QString::number(proxy.port() + 65536));

    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QStringList env;
    if (where == "env") {
        env << QString("http_proxy=http://%1:%2@127.0.0.1:%3/").arg(ProxyUser, ProxyPassword, port);
    } else {
        QVERIFY(storeProxy(config, proxy.port(), ProxyUser, ProxyPassword));
        QSettings settings(config + "/TESK/raduda.conf", QSettings::IniFormat);
        settings.setValue("port", port);
    }

    // nginx itself, as 0.0.0.0 so that the proxy would not be bypassed.
    const QString direct = QString("http://0.0.0.0:%1/series/").arg(nginx.port());
    const CheckResult r = runInstalled(config, env, {"-check-silent", "@RESULT"}, direct);
    QVERIFY2(r.status == 3, r.out.constData());
    QCOMPARE(r.checkFile, QByteArray("3 3"));
    QCOMPARE(newProxyRequests(), QStringList());
}

quint16 TestProxy::tunnelProxy(const QString &kind, TestHttpServer &refuser)
{
    if (kind == "tinyproxy")
        return tunnel.port();
    refuser.refuseProxyLogins(407, kind == "407");
    return refuser.start() ? refuser.serverPort() : 0;
}

int TestProxy::connects(const QString &kind, const TestHttpServer &refuser)
{
    int n = 0;
    if (kind == "tinyproxy") {
        for (const QString &request : tunnel.requests())
            n += request.startsWith("CONNECT ");
    } else {
        for (const TestHttpServer::Request &request : refuser.requests())
            n += request.method == "CONNECT";
    }
    return n;
}

void TestProxy::refusedTunnelWithoutWindow_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mode");
    for (const char *kind : {"tinyproxy", "407", "407 bare"}) {
        for (const char *mode : {"-auto", "-check-silent"})
            QTest::addRow("%s, %s", kind, mode) << kind << mode;
    }
}

// A wrong stored password over HTTPS: the run ends at once with 255, after
// a few CONNECTs; -auto names the proxy, the silent check says nothing.
void TestProxy::refusedTunnelWithoutWindow()
{
    QFETCH(QString, kind);
    QFETCH(QString, mode);

    TestHttpServer refuser;
    const quint16 port = tunnelProxy(kind, refuser);
    QVERIFY(port);
    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QVERIFY(storeProxy(config, port, ProxyUser, "Wr0ngPw"));
    const int before = connects(kind, refuser);

    QElapsedTimer clock;
    clock.start();
    const CheckResult r = runInstalled(config, {}, mode == "-auto" ? QStringList{"-auto"}
                                                                   : QStringList{"-check-silent", "@RESULT"},
                                       tlsUrl("series/"));
    QVERIFY2(r.status == 255, r.out.constData());
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    const int made = connects(kind, refuser) - before;
    // One without the login, then the login once or twice (the second time
    // to ask the proxy what it meant, or by Qt before it asks again).
    QVERIFY2(made >= 1 && made <= 3, qPrintable(QString::number(made)));
    if (mode == "-auto") {
        const QString expected = QString(" +++ Connection error: Setup has encountered a network problem:<h3><i>The "
                                         "proxy 127.0.0.1:%1 refused the login </i></h3>")
                                     .arg(port);
        QVERIFY2(r.out.contains(expected.toLatin1()), r.out.constData());
        QVERIFY2(!r.out.contains("Wr0ngPw") && !r.out.contains(ProxyUser), r.out.constData());
    } else {
        QCOMPARE(r.checkFile, QByteArray("-1"));
        QCOMPARE(r.out, QByteArray());
    }
}

void TestProxy::refusedTunnelInWizard_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("tinyproxy") << "tinyproxy";
    QTest::newRow("407") << "407";
    QTest::newRow("407 bare") << "407 bare";
}

// The wizard over HTTPS with a wrong stored password: the proxy dialog
// opens at once, saying that the proxy refused the login; tinyproxy then
// takes the right password and the task comes through the tunnel. A proxy
// that refuses every login gets a few CONNECTs, and the cancelled dialog
// leaves the wizard on its start page.
void TestProxy::refusedTunnelInWizard()
{
    QFETCH(QString, kind);
    const bool accepts = kind == "tinyproxy";

    TestHttpServer refuser;
    const quint16 port = tunnelProxy(kind, refuser);
    QVERIFY(port);
    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QVERIFY(storeProxy(config, port, ProxyUser, "Wr0ngPw"));
    const int before = connects(kind, refuser);
    const TrustedCa trusted(ca.caCertificate);

    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setAutomaticAnswer(qtx::ConnectionErrorBox, QMessageBox::Ok);
    handler.setAutomaticAnswer("Connection error", QMessageBox::No);
    handler.setObserver([&](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        QString seen = id + "|" + (box ? box->informativeText() : QString());
        if (id == qtx::ProxyDialogBox) {
            auto *note = widget->findChild<QLabel *>("noteLabel");
            auto *port = widget->findChild<QSpinBox *>("portSpin");
            auto *pass = widget->findChild<QLineEdit *>("passwordEdit");
            QVERIFY(note && port && pass);
            seen += QString("%1|%2").arg(note->isVisibleTo(widget) ? note->text() : QString()).arg(port->value());
            pass->setText(ProxyPassword);
            handler.setAutomaticAnswer(qtx::ProxyDialogBox, accepts ? QDialog::Accepted : QDialog::Rejected);
        }
        boxes << seen;
    });

    std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
    w->show();
    w->setBaseURL(QUrl(tlsUrl("installer/")));
    if (accepts) {
        QTRY_VERIFY2_WITH_TIMEOUT(w->pages.size() > 1, qPrintable(boxes.join('\n')), 20000);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(!boxes.isEmpty(), qPrintable(boxes.join('\n')), 20000);
        QTest::qWait(500);
        QCOMPARE(w->pages.size(), 1);
    }
    const QStringList expected{QString(qtx::ProxyDialogBox)
                               + QString("|The proxy refused the login. Please check the user name and enter the "
                                         "password.|%1")
                                     .arg(port)};
    QCOMPARE(boxes, expected);
    const int made = connects(kind, refuser) - before;
    QVERIFY2(made >= 1 && made <= (accepts ? 5 : 3), qPrintable(QString::number(made)));
}

// nginx asks for a login under /private/, behind the proxy that took its
// own: the run names the server, and the wizard shows the failure instead
// of sending the user back to the proxy settings, which are right.
void TestProxy::serverLoginBehindProxy()
{
    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QVERIFY(storeProxy(config, proxy.port(), ProxyUser, ProxyPassword));

    const CheckResult r = runInstalled(config, {}, {"-auto"}, serverUrl("private/series/"));
    QVERIFY2(r.status == 255, r.out.constData());
    const QString expected = QString(" +++ Connection error: Setup has encountered a network problem:<h3><i>The "
                                     "server 0.0.0.0:%1 asks for a login for sm_task.xml </i></h3>")
                                 .arg(unreachablePort);
    QVERIFY2(r.out.contains(expected.toLatin1()), r.out.constData());
    QVERIFY2(!r.out.contains("refused the login"), r.out.constData());
    QVERIFY(newProxyRequests().contains("GET " + serverUrl("private/series/sm_task.xml?") + " HTTP/1.1"));

    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setAutomaticAnswer(qtx::ConnectionErrorBox, QMessageBox::Ok);
    // Were the dialog to open after all, it is cancelled: the test must not
    // go round with it.
    handler.setAutomaticAnswer(qtx::ProxyDialogBox, QDialog::Rejected);
    handler.setObserver([this](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << id + "|" + (box ? box->text() : QString());
    });
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
    w->show();
    w->setBaseURL(QUrl(serverUrl("private/installer/")));
    QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 20000);
    QTest::qWait(300);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith(QString(qtx::ConnectionErrorBox) + "|"), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains(QString("The server 0.0.0.0:%1 asks for a login for sm_task.xml")
                                        .arg(unreachablePort)),
             qPrintable(boxes.first()));
    QCOMPARE(w->pages.size(), 1);
}

// A proxy that answers a plain request with 401 and never answers the
// CONNECT that asks it whether that was its own: -auto says that a login was
// asked for through that proxy, and blames neither the proxy nor the server.
void TestProxy::loginAskedProxySilent()
{
    TestHttpServer silent;
    silent.refuseProxyLogins(401, true, 60000);
    QVERIFY(silent.start());
    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QVERIFY(storeProxy(config, silent.serverPort(), ProxyUser, ProxyPassword));

    const CheckResult r = runInstalled(config, {}, {"-auto"}, serverUrl("series/"));
    QVERIFY2(r.status == 255, r.out.constData());
    const QString expected = QString(" +++ Connection error: Setup has encountered a network problem:<h3><i>A login "
                                     "was asked for sm_task.xml through the proxy 127.0.0.1:%1 </i></h3>")
                                 .arg(silent.serverPort());
    QVERIFY2(r.out.contains(expected.toLatin1()), r.out.constData());
    QVERIFY2(!r.out.contains("asks for a login") && !r.out.contains("refused the login"), r.out.constData());
    int connects = 0;
    for (const TestHttpServer::Request &request : silent.requests())
        connects += request.method == "CONNECT";
    QVERIFY(connects >= 1);
}

void TestProxy::unofferedProxyType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("mode");
    QTest::newRow("99, -auto") << 99 << "-auto";
    QTest::newRow("FTP caching, -auto") << 5 << "-auto";
    QTest::newRow("-7, -check-silent") << -7 << "-check-silent";
    QTest::newRow("0, the wizard") << 0 << "wizard";
}

// A stored proxy of a type the proxy settings do not offer (a settings file
// edited by hand) is not used: the run goes straight to the server, which
// it reaches here, -auto says why, and the silent check stays silent.
void TestProxy::unofferedProxyType()
{
    QFETCH(int, type);
    QFETCH(QString, mode);

    QTemporaryDir dir;
    const QString config = freshConfig(dir);
    QVERIFY(!config.isEmpty());
    QVERIFY(storeProxy(config, proxy.port(), ProxyUser, ProxyPassword));
    {
        QSettings settings(config + "/TESK/raduda.conf", QSettings::IniFormat);
        settings.setValue("ptype", type);
    }

    const QString note = QString("The proxy settings stored in %1/TESK/raduda.conf name the proxy type %2, "
                                 "which is none of those the proxy settings offer; they are not used.")
                             .arg(config)
                             .arg(type);
    if (mode == "wizard") {
        qtx::MessageHandler::instance().setAutomaticAnswer("Proxy settings", QMessageBox::Ok);
        std::unique_ptr<CSetupWindow> w(new CSetupWindow(true, "lin64", MODE_SETUP, false, QString(), nullptr));
        QCOMPARE(boxes, QStringList{"Proxy settings|" + note});
        w->show();
        w->setBaseURL(QUrl(QString("http://0.0.0.0:%1/installer/").arg(nginx.port())));
        QTRY_VERIFY2_WITH_TIMEOUT(w->pages.size() > 1, qPrintable(boxes.join('\n')), 20000);
        QCOMPARE(newProxyRequests(), QStringList());
        return;
    }
    const QString direct = QString("http://0.0.0.0:%1/series/").arg(nginx.port());
    const CheckResult r = runInstalled(config, {}, mode == "-auto" ? QStringList{"-auto"}
                                                                   : QStringList{"-check-silent", "@RESULT"},
                                       direct);
    QCOMPARE(newProxyRequests(), QStringList());
    if (mode == "-auto") {
        QVERIFY2(r.status == 0, r.out.constData());
        QVERIFY2(QString::fromLatin1(r.out).simplified().contains(note), r.out.constData());
    } else {
        QVERIFY2(r.status == 3, r.out.constData());
        QCOMPARE(r.checkFile, QByteArray("3 3"));
        QCOMPARE(r.out, QByteArray());
    }
}

QTEST_MAIN(TestProxy)
#include "tst_proxy.moc"
