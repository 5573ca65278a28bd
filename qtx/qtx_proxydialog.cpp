/*
 * Builds a form from the application-wide proxy and writes the form back to it on acceptance.
 * setupDialog() creates the widgets, fills them and only then connects their signals; from there
 * each edit of host, port or type runs proxy_changed(), which decides what is visible and whether
 * apply is enabled. The apply button ends in accept(), which builds a new proxy from the fields,
 * while cancel leaves the application proxy alone. showLoginRefused() adjusts a form that is
 * already built, so it is called after construction.
 */
#include "qtx_proxydialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qtx {

namespace {

// A filler for a grid cell or a stretching end of a row; the parent owns it.
QLabel *blank(QWidget *parent)
{
    return new QLabel(" ", parent);
}

// Returns the widget with its own type, so that creating, naming and storing it fit in one
// expression. The object name lets findChild() and style sheets reach the widget.
template <typename W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

struct OfferedType
{
    const char *label;
    QNetworkProxy::ProxyType type;
};

// The order here is the order in the combo box. "No proxy" has to stay first, because
// setupDialog() treats index 0 as the direct connection.
const OfferedType offeredTypes[] = {
    {"No proxy (direct connection)", QNetworkProxy::NoProxy},
    {"HTTP proxy", QNetworkProxy::HttpProxy},
    {"HTTP caching proxy", QNetworkProxy::HttpCachingProxy},
    {"SOCKS5 proxy", QNetworkProxy::Socks5Proxy},
};

} // namespace

ProxyDialog::ProxyDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setupDialog();
    setMinimumWidth(400);
    setWindowTitle("Proxy settings");
}

// Takes an int, so any value may be asked about; types missing from the table, such as
// DefaultProxy or FtpCachingProxy, give false.
bool ProxyDialog::offersType(int type)
{
    for (const OfferedType &offered : offeredTypes) {
        if (int(offered.type) == type)
            return true;
    }
    return false;
}

void ProxyDialog::setupDialog()
{
    noteLabel = named(new QLabel(this), "noteLabel");
    noteLabel->setWordWrap(true);
    // Stays hidden until showLoginRefused() has something to say.
    noteLabel->hide();
    hostLabel = named(new QLabel("Proxy host", this), "hostLabel");
    portLabel = named(new QLabel("Port", this), "portLabel");
    schemeLabel = named(new QLabel("<i>http://</i>", this), "schemeLabel");
    schemeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    userLabel = named(new QLabel("User Id", this), "userLabel");
    passwordLabel = named(new QLabel("Password", this), "passwordLabel");

    typeCombo = named(new QComboBox(this), "typeCombo");
    for (const OfferedType &offered : offeredTypes)
        typeCombo->addItem(offered.label, int(offered.type));

    hostEdit = named(new QLineEdit(this), "hostEdit");
    portSpin = named(new QSpinBox(this), "portSpin");
    // Every port a proxy can have; 0 stands for none given yet.
    portSpin->setRange(0, 65535);
    portSpin->setAlignment(Qt::AlignRight);
    userEdit = named(new QLineEdit(this), "userEdit");
    passwordEdit = named(new QLineEdit(this), "passwordEdit");
    passwordEdit->setEchoMode(QLineEdit::Password);
    authCheck = named(new QCheckBox("requires user autentification", this), "authCheck");
    applyButton = named(new QPushButton("apply", this), "applyButton");
    cancelButton = named(new QPushButton("cancel", this), "cancelButton");

    auto *frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(2);

    auto *proxyGrid = new QGridLayout;
    proxyGrid->setContentsMargins(0, 0, 0, 0);
    proxyGrid->setColumnStretch(0, 0);
    proxyGrid->setColumnStretch(1, 100);
    proxyGrid->setColumnStretch(2, 1);
    proxyGrid->addWidget(new QLabel("Proxy type", this), 0, 0);
    proxyGrid->addWidget(typeCombo, 0, 1);
    proxyGrid->addWidget(blank(this), 0, 2);
    proxyGrid->addWidget(blank(this), 1, 0);
    proxyGrid->addWidget(hostLabel, 1, 1);
    proxyGrid->addWidget(portLabel, 1, 2);
    proxyGrid->addWidget(schemeLabel, 2, 0);
    proxyGrid->addWidget(hostEdit, 2, 1);
    proxyGrid->addWidget(portSpin, 2, 2);

    auto *authGrid = new QGridLayout;
    authGrid->setContentsMargins(0, 0, 0, 0);
    authGrid->setColumnStretch(0, 1);
    authGrid->setColumnStretch(1, 10);
    authGrid->setColumnStretch(2, 100);
    // Spans the label and field columns, so the long check box text does not widen the label
    // column alone.
    authGrid->addWidget(authCheck, 0, 0, 1, 2);
    authGrid->addWidget(blank(this), 0, 2);
    authGrid->addWidget(userLabel, 1, 0);
    authGrid->addWidget(userEdit, 1, 1);
    authGrid->addWidget(blank(this), 1, 2);
    authGrid->addWidget(passwordLabel, 2, 0);
    authGrid->addWidget(passwordEdit, 2, 1);
    authGrid->addWidget(blank(this), 2, 2);

    // The fields were created as children of the dialog; adding their grids to the frame's layout
    // makes them children of the frame.
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->addLayout(proxyGrid);
    frameLayout->addSpacing(20);
    frameLayout->addLayout(authGrid);

    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(blank(this), 100);
    buttonRow->addWidget(applyButton, 1);
    buttonRow->addWidget(cancelButton, 1);
    buttonRow->addWidget(blank(this), 100);

    auto *mainLayout = new QVBoxLayout(this);
    mainLayout->addWidget(noteLabel);
    mainLayout->addWidget(frame);
    mainLayout->addLayout(buttonRow);

    // Stored credentials are never shown: the user fields start empty.
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    hostEdit->setText(proxy.hostName());
    portSpin->setValue(qMin<int>(proxy.port(), portSpin->maximum()));
    int index = typeCombo->findData(int(proxy.type()));
    // findData() gives -1 for a type not offered and 0 for a direct connection; both open on the
    // HTTP proxy instead. A SOCKS5 proxy is found at index 3 and kept.
    if (index <= 0)
        index = typeCombo->findData(int(QNetworkProxy::HttpProxy));
    typeCombo->setCurrentIndex(index);
    authCheck->setChecked(false);

    // clicked comes only from the user, not from setChecked(), so code that sets the box has to
    // update the fields itself.
    connect(authCheck, &QCheckBox::clicked, this, &ProxyDialog::show_authentification);
    connect(applyButton, &QPushButton::clicked, this, &ProxyDialog::apply);
    connect(cancelButton, &QPushButton::clicked, this, &ProxyDialog::reject);
    // textChanged carries a string, which does not fit the int parameter of proxy_changed(), hence
    // the lambda.
    connect(hostEdit, &QLineEdit::textChanged, this, [this] { proxy_changed(); });
    connect(portSpin, qOverload<int>(&QSpinBox::valueChanged), this, &ProxyDialog::proxy_changed);
    connect(typeCombo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ProxyDialog::proxy_changed);

    // The fields were filled before the signals were connected, so the first update is made by
    // hand. proxy_changed() comes last because it also takes the proxy type into account.
    show_authentification();
    proxy_changed();
}

void ProxyDialog::showLoginRefused()
{
    noteLabel->setText("The proxy refused the login. Please check the user name and enter the password.");
    noteLabel->show();
    // Checked so that accept() will use the login; the proxy_changed() call below then brings the
    // credential fields into view.
    authCheck->setChecked(true);
    userEdit->setText(QNetworkProxy::applicationProxy().user());
    passwordEdit->clear();
    proxy_changed();
    passwordEdit->setFocus();
}

// Compares the type stored with the entry, not its label or position.
bool ProxyDialog::directSelected() const
{
    return typeCombo->currentData().toInt() == QNetworkProxy::NoProxy;
}

void ProxyDialog::setCredentialsVisible(bool visible)
{
    for (QWidget *w : QList<QWidget *>{userLabel, passwordLabel, userEdit, passwordEdit})
        w->setVisible(visible);
}

void ProxyDialog::show_authentification()
{
    setCredentialsVisible(authCheck->isChecked());
}

// The argument is there only to match the int signals and is not used; the state is read from the
// widgets each time.
void ProxyDialog::proxy_changed(int)
{
    const bool direct = directSelected();
    // A direct connection needs no further input. Otherwise the host needs three characters, not
    // counting outer spaces, and the port must be given: "abc" with port 0 or "ab" with port 8080
    // keeps the button disabled.
    applyButton->setEnabled(direct
                            || (hostEdit->text().simplified().length() >= 3 && portSpin->value() >= 1));

    for (QWidget *w : QList<QWidget *>{hostLabel, portLabel, schemeLabel, hostEdit, portSpin, authCheck})
        w->setVisible(!direct);
    // Runs after the loop and needs both conditions: a check mark left from a proxy type must not
    // keep the credentials on screen for a direct connection.
    setCredentialsVisible(!direct && authCheck->isChecked());
}

// Goes through the virtual accept(), so the button and a call from outside, as MessageHandler
// makes, store the proxy in the same way.
void ProxyDialog::apply()
{
    accept();
}

void ProxyDialog::accept()
{
    const auto type = QNetworkProxy::ProxyType(typeCombo->currentData().toInt());
    // Starts from a fresh object, so nothing of the former proxy, its login included, carries over
    // unless the fields supply it.
    QNetworkProxy proxy(type);
    if (type != QNetworkProxy::NoProxy) {
        proxy.setHostName(hostEdit->text());
        proxy.setPort(quint16(portSpin->value()));
        if (authCheck->isChecked()) {
            proxy.setUser(userEdit->text());
            proxy.setPassword(passwordEdit->text());
        }
    }
    // Set before the dialog closes, so that whoever waits for the result already finds the new
    // proxy in place.
    QNetworkProxy::setApplicationProxy(proxy);
    QDialog::accept();
}

} // namespace qtx
