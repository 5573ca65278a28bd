#ifndef DESCREAD_H
#define DESCREAD_H

#include <QMap>
#include <QString>
#include <QStringList>

#include "update_author.h"

// Everything readDescFile yields, by name, lists as "[a, b]" and pairs as
// "target<source".
struct Desc
{
    QStringList copyDst, copySrc, replaceDst, replaceSrc, remove, backup, permissions, linkNames,
        linkTargets, commands;
    QString id, date, sourceBase, description, message;
    bool onhold = true, blocking = true;
    QString err;

    QMap<QString, QString> fields() const
    {
        auto pairs = [](const QStringList &a, const QStringList &b) {
            QStringList out;
            for (int i = 0; i < qMax(a.size(), b.size()); ++i)
                out << a.value(i) + "<" + b.value(i);
            return "[" + out.join(", ") + "]";
        };
        auto plain = [](const QStringList &l) { return "[" + l.join(", ") + "]"; };
        return {{"id", id},
                {"date", date},
                {"base", sourceBase},
                {"desc", description},
                {"msg", message},
                {"hold", onhold ? "1" : "0"},
                {"block", blocking ? "1" : "0"},
                {"copy", pairs(copyDst, copySrc)},
                {"replace", pairs(replaceDst, replaceSrc)},
                {"remove", plain(remove)},
                {"backup", plain(backup)},
                {"perm", plain(permissions)},
                {"links", pairs(linkNames, linkTargets)},
                {"cmd", plain(commands)}};
    }
};

// The on-hold flag starts as onholdBefore: a test starts it opposite to the
// value it expects, so that only the reader can make the check pass.
inline Desc readDesc(const QString &path, bool onholdBefore)
{
    Desc d;
    d.onhold = onholdBefore;
    d.err = readDescFile(path, d.copyDst, d.copySrc, d.replaceDst, d.replaceSrc, d.remove,
                         d.backup, d.permissions, d.linkNames, d.linkTargets, d.commands, d.id,
                         d.date, d.sourceBase, d.description, d.message, d.onhold, d.blocking);
    return d;
}

#endif
