/*
 * Makes a certificate authority and a server certificate signed by it with three runs of the
 * openssl command, then loads the results into Qt's types. The runs hand their results on through
 * files in one directory, so their order matters: the authority's key and certificate and the
 * server's request must exist before the last run can sign. The first failure ends create() with
 * the reason in errorString.
 */
#include "testca.h"

#include "testfiles.h"

#include <QProcess>

bool TestCa::openssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    // The arguments name files without a folder, so this decides where they are read and written.
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        errorString = "openssl " + arguments.join(' ') + " failed: " + process.errorString() + "\n"
                      + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool TestCa::create(const QString &dir)
{
    // With -nodes the private keys are stored without a passphrase, so openssl does not stop to
    // ask for one.
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const QString ext = dir + "/server.ext";
    if (!writeFile(ext, "basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:0.0.0.0\n")) {
        errorString = "cannot write " + ext;
        return false;
    }

    if (!openssl(dir, QStringList{"req", "-x509"} + ecKey
                          + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                        "/CN=Test CA", "-addext",
                                        "basicConstraints=critical,CA:TRUE", "-addext",
                                        "keyUsage=critical,keyCertSign,cRLSign"})
        || !openssl(dir, QStringList{"req"} + ecKey
                             + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                           "/CN=localhost"})
        || !openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                          "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                          "server.ext"}))
        return false;

    caCertificate = QSslCertificate(readFile(dir + "/ca.pem"));
    serverCertificate = QSslCertificate(readFile(dir + "/server.pem"));
    serverKey = QSslKey(readFile(dir + "/server.key"), QSsl::Ec);
    // Qt reports unusable PEM data as a null object, not as an error. A file that could not be
    // read ends here too, as readFile() then returns a marker text.
    if (caCertificate.isNull() || serverCertificate.isNull() || serverKey.isNull()) {
        errorString = "cannot load the certificates made in " + dir;
        return false;
    }
    return true;
}
