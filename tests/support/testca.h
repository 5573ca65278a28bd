#ifndef TESTCA_H
#define TESTCA_H

// A throw-away certificate authority for HTTPS tests, made with the openssl
// command in a directory the test owns (a QTemporaryDir):
//
//     TestCa ca;
//     QVERIFY2(ca.create(tempDir.path()), qPrintable(ca.errorString));
//     server.enableTls(ca.serverCertificate, ca.serverKey);
//
// The server certificate is valid for "localhost", 127.0.0.1 and 0.0.0.0
// (an address that a client sends through its proxy, which it never does
// with a loopback address). Nothing is trusted until a test adds
// caCertificate to the default SSL configuration.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

class TestCa
{
public:
    bool create(const QString &dir);

    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QString errorString;

private:
    bool openssl(const QString &dir, const QStringList &arguments);
};

// Makes the default SSL configuration trust a test CA for as long as it
// lives, then puts the previous configuration back.
class TrustedCa
{
public:
    explicit TrustedCa(const QSslCertificate &caCertificate)
        : original(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = original;
        trusting.addCaCertificate(caCertificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedCa() { QSslConfiguration::setDefaultConfiguration(original); }

private:
    QSslConfiguration original;
};

#endif
