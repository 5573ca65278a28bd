#ifndef SETUP_SCRAMBLE_H
#define SETUP_SCRAMBLE_H

#include <QString>

// Stored form of a proxy user name or password: AES-256-GCM under the key
// kept in keyFile (created with mode 0600 when missing). An empty value
// stays empty.
QString scramble(const QString &value, const QString &keyFile);
// The value back from its stored form, also from the older numeric form;
// empty when it cannot be read back.
QString descramble(const QString &stored, const QString &keyFile);

#endif
