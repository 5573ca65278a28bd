#ifndef QTX_PROXYDIALOG_H
#define QTX_PROXYDIALOG_H

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qtx {

// Edits the application-wide network proxy. Accepting the dialog replaces
// that proxy; the dialog stores nothing and never shows stored credentials.
class ProxyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProxyDialog(QWidget *parent = nullptr);

    void setupDialog();
    // Opens on a proxy that has just refused the login: says so above the
    // fields and shows the application proxy's user with an empty password,
    // so that the user only has to give the right one.
    void showLoginRefused();
    // Replaces the application proxy with the one shown, then closes.
    void accept() override;

    // Whether the dialog offers a proxy of type (a QNetworkProxy::ProxyType).
    static bool offersType(int type);

public slots:
    void apply();
    void show_authentification();
    void proxy_changed(int port = 0);

private:
    bool directSelected() const;
    void setCredentialsVisible(bool visible);

    QLabel *noteLabel;
    QLabel *hostLabel;
    QLabel *portLabel;
    QLabel *schemeLabel;
    QLabel *userLabel;
    QLabel *passwordLabel;
    QComboBox *typeCombo;
    QLineEdit *hostEdit;
    QSpinBox *portSpin;
    QLineEdit *userEdit;
    QLineEdit *passwordEdit;
    QCheckBox *authCheck;
    QPushButton *applyButton;
    QPushButton *cancelButton;
};

} // namespace qtx

#endif
