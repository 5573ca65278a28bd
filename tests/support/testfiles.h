#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The whole file, or "<unreadable>" when it cannot be opened, so that a
// comparison with the expected contents fails plainly.
QByteArray readFile(const QString &path);
// Replaces the file's contents; false unless all of bytes were written.
bool writeFile(const QString &path, const QByteArray &bytes);
// Upper-case hex MD5, as downloads report it and updates files store it.
QString md5Of(const QByteArray &bytes);
// Copies the tree below from into to (made when missing), keeping every
// file's permissions and every symbolic link as a link.
bool copyTreeInto(const QString &from, const QString &to);

// The permission bits of the entry at path, set-id and sticky bits
// included, a link followed; -1 when there is none.
int modeOf(const QString &path);

// The mode, owner and group names of the entry at path, not followed; mode
// -1 when there is none.
struct FileIds
{
    int mode = -1;
    QString owner;
    QString group;
};
FileIds idsOf(const QString &path);

// The umask of a test, put back when it ends.
class UmaskGuard
{
public:
    explicit UmaskGuard(int mask);
    ~UmaskGuard();

private:
    mode_t saved;
};

#endif
