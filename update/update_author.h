#ifndef UPDATE_AUTHOR_H
#define UPDATE_AUTHOR_H

#include <QString>
#include <QStringList>

// Update description files: the line-oriented text from which a bundle maker
// authors an update bundle (CUpdateData::makeUpdateBundle with a description
// file, CUpdateData::makeUpdateDescription).

// Removes blanks from the front, then blanks and line ends from the back.
// Tabs and carriage returns stay.
void stripSpaces(QString &text);

// Reads a description file into the given lists, strings and flags, which
// are appended to (the caller passes them empty); the flags start false.
// Empty on success, else the first error; what was read before it stays.
QString readDescFile(QString path, QStringList &copyDst, QStringList &copySrc,
                     QStringList &replaceDst, QStringList &replaceSrc, QStringList &remove,
                     QStringList &backup, QStringList &permissions, QStringList &linkNames,
                     QStringList &linkTargets, QStringList &commands, QString &id, QString &date,
                     QString &sourceBase, QString &description, QString &message, bool &onhold,
                     bool &blocking);

#endif
