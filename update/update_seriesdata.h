#ifndef UPDATE_SERIESDATA_H
#define UPDATE_SERIESDATA_H

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "update_item.h"

// Where the engine's progress lines go: the text, and whether the caller
// asked for it on standard output too.
using CMessageSink = std::function<void(const QString &text, bool toStdout)>;

// Prints text as a console line when toStdout; the sink a series starts with.
void printToConsole(const QString &text, bool toStdout);

// An update series as the engine's units work on it: the fields of its
// updates file, the items, the permission sets of written files, the paths
// that the bundles applied through it have excluded, and where its progress
// lines go. It owns its items.
class CSeriesData
{
public:
    CSeriesData();
    virtual ~CSeriesData();
    CSeriesData(const CSeriesData &) = delete;
    CSeriesData &operator=(const CSeriesData &) = delete;

    // Deletes every item.
    void clear();
    CUpdateItem *findUpdate(QString id) const;
    int n_updates() const;

    void setMessageSink(CMessageSink sink);
    void printMessage(const QString &text, bool toStdout) const;

    // The code a bundle entry carries for perms: ":exe", ":dat" or ":" and
    // lower-case hex.
    QString permissions_line(QFile::Permissions perms) const;
    QString permissions_line(const QFileInfo &info) const;
    // The permissions that an entry's code ("exe", "dat" in any letter case,
    // or hexadecimal) gives; false when it cannot be read.
    bool permissionsOf(const QString &code, QFile::Permissions &perms) const;
    // Any execute bit makes a file executable, any other bit a data file.
    QFile::Permissions normalisedPermissions(QFile::Permissions perms) const;

    // Whether no exclusion covers path, as written in a bundle or absolute.
    bool isAllowed(const QString &path) const;
    bool isAllowedAbs(const QString &path) const;

    QString version;
    QString xmlName;
    QString bundleExt;
    QList<CUpdateItem *> items;
    QFile::Permissions exePerms;
    QFile::Permissions datPerms;
    QFile::Permissions exeMask;
    // Filled by the exclusion groups of the bundles applied through this
    // series; they hold for every later bundle applied through it.
    QStringList excludedRel;
    QStringList excludedAbs;

private:
    CMessageSink sink;
};

#endif
