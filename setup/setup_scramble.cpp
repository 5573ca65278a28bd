#include "setup_scramble.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "qtx_guardedfile.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Proxy credentials in the settings file.
//
// Stored form: "gcm:" and the base64 of nonce (12 bytes), cipher text and tag
// (16 bytes), AES-256-GCM under a random 32-byte key. The key lives in its
// own file beside the settings file, readable by the owner only, so the
// credentials work without a desktop keyring (console modes) and a copy of
// the settings file alone gives them away to nobody.
//
// Older numeric form: one signed decimal number per UTF-16 code unit, each
// followed by ";". The i-th number (counting from 0, empty items skipped) is
// the code unit plus a shift of i + 1, added at even positions and
// subtracted at odd ones: "ab" is stored as "98;96;".
// ---------------------------------------------------------------------------

namespace {

const int keyLength = 32;
const int nonceLength = 12;
const int tagLength = 16;
const char storedPrefix[] = "gcm:";
const char aad[] = "raduda proxy credential";

bool readKey(const QString &path, QByteArray &key)
{
    const QFileInfo place(path);
    const qtx::GuardedFolder folder(place.path());
    const int fd = folder.openDescriptor(place.fileName(), O_RDONLY, nullptr);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0
              && st.st_size == keyLength;
    if (ok) {
        key.resize(keyLength);
        ok = ::read(fd, key.data(), keyLength) == keyLength;
    }
    ::close(fd);
    return ok;
}

// A fresh key written to a new file of mode 0600 that then replaces path.
bool makeKey(const QString &path, QByteArray &key)
{
    key.resize(keyLength);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), keyLength) != 1)
        return false;
    QDir().mkpath(QFileInfo(path).path());
    qtx::GuardedSaveFile file(path);
    file.setCreateMode(0600);
    return file.open() && file.write(key) && file.commit().isEmpty();
}

QString decodeNumeric(const QString &stored, bool &ok)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern("(?:[+-]?[0-9]*;)*"));
    ok = form.match(stored).hasMatch();
    if (!ok)
        return QString();
    QString value;
    int i = 0;
    for (const QString &item : stored.split(';', Qt::SkipEmptyParts)) {
        bool numberOk = false;
        long long n = item.toLongLong(&numberOk);
        long long shift = (i % 2 == 0) ? i + 1 : -(i + 1);
        long long unit = n - shift;
        if (!numberOk || unit < 0 || unit > 0xFFFF) {
            ok = false;
            return QString();
        }
        value.append(QChar(char16_t(unit)));
        ++i;
    }
    return value;
}

} // namespace

QString scramble(const QString &value, const QString &keyFile)
{
    if (value.isEmpty())
        return QString();
    QByteArray key;
    if (!readKey(keyFile, key) && !makeKey(keyFile, key))
        return QString();
    QByteArray plain = value.toUtf8();
    QByteArray nonce(nonceLength, 0);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), nonceLength) != 1)
        return QString();
    QByteArray cipher(plain.size(), 0);
    QByteArray tag(tagLength, 0);
    bool ok = false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) == 1
        && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad), int(sizeof(aad) - 1)) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + len, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return QString();
    return QString::fromLatin1(storedPrefix) + QString::fromLatin1((nonce + cipher + tag).toBase64());
}

QString descramble(const QString &stored, const QString &keyFile)
{
    if (stored.isEmpty())
        return QString();
    if (!stored.startsWith(QLatin1String(storedPrefix))) {
        bool ok = false;
        return decodeNumeric(stored, ok);
    }
    QByteArray raw = QByteArray::fromBase64(stored.mid(int(sizeof(storedPrefix)) - 1).toLatin1());
    QByteArray key;
    if (raw.size() < nonceLength + tagLength || !readKey(keyFile, key))
        return QString();
    QByteArray nonce = raw.left(nonceLength);
    QByteArray tag = raw.right(tagLength);
    QByteArray cipher = raw.mid(nonceLength, raw.size() - nonceLength - tagLength);
    QByteArray plain(cipher.size(), 0);
    bool ok = false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad), int(sizeof(aad) - 1)) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len,
                             reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &len) == 1)
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? QString::fromUtf8(plain) : QString();
}
