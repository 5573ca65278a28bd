/*
 * Keeps what the units working on one update series share: its items, permission sets, exclusion
 * prefixes and message sink. Permissions of a file pass through normalisedPermissions() and
 * permissions_line() to become the code in a bundle entry, and permissionsOf() turns such a code
 * back into permissions.
 */
#include "update_seriesdata.h"

#include "update_bundle.h"
#include "update_files.h"

namespace {

// Compares text, not path parts: the prefix "lib" also covers "library/a", and an empty prefix
// covers every path.
bool startsWithAny(const QString &path, const QStringList &prefixes)
{
    for (const QString &prefix : prefixes)
        if (path.startsWith(prefix))
            return true;
    return false;
}

} // namespace

void printToConsole(const QString &text, bool toStdout)
{
    if (toStdout)
        printConsoleLine(text);
}

CSeriesData::CSeriesData()
    : version("v1.02"), xmlName("updates.xml"), bundleExt(".pck"),
      exePerms(QFile::Permissions::fromInt(0x7775)), datPerms(QFile::Permissions::fromInt(0x6664)),
      exeMask(QFile::Permissions::fromInt(0x1111)), sink(printToConsole)
{
}

CSeriesData::~CSeriesData()
{
    clear();
}

void CSeriesData::clear()
{
    qDeleteAll(items);
    // qDeleteAll() leaves the dangling pointers in the list, so it has to be emptied too.
    items.clear();
}

CUpdateItem *CSeriesData::findUpdate(QString id) const
{
    for (CUpdateItem *item : items)
        if (item->id == id)
            return item;
    return nullptr;
}

int CSeriesData::n_updates() const
{
    return int(items.size());
}

void CSeriesData::setMessageSink(CMessageSink newSink)
{
    // Calling an empty function would throw, so the default replaces it and printMessage() needs
    // no check.
    sink = newSink ? std::move(newSink) : CMessageSink(printToConsole);
}

void CSeriesData::printMessage(const QString &text, bool toStdout) const
{
    sink(text, toStdout);
}

QString CSeriesData::permissions_line(QFile::Permissions perms) const
{
    if (perms == exePerms)
        return ":exe";
    if (perms == datPerms)
        return ":dat";
    return ":" + QString::number(perms.toInt(), 16);
}

QString CSeriesData::permissions_line(const QFileInfo &info) const
{
    return permissions_line(info.permissions());
}

bool CSeriesData::permissionsOf(const QString &code, QFile::Permissions &perms) const
{
    // Read by the rule that bundles are checked by when they are made, so
    // that a code the maker lets through is one the applier reads.
    if (!readableCode(code))
        return false;
    if (code.startsWith("exe", Qt::CaseInsensitive))
        perms = exePerms;
    else if (code.startsWith("dat", Qt::CaseInsensitive))
        perms = datPerms;
    else
        perms = QFile::Permissions::fromInt(int(code.toUInt(nullptr, 16)));
    return true;
}

QFile::Permissions CSeriesData::normalisedPermissions(QFile::Permissions perms) const
{
    // For example, 0x6600 gains the other bits of datPerms and becomes 0x6664, while 0x7700
    // becomes 0x7764 here and then exePerms below, as it has an execute bit. No bits at all stay
    // none.
    if (perms & datPerms)
        perms |= datPerms;
    if (perms & exeMask)
        perms = exePerms;
    return perms;
}

bool CSeriesData::isAllowed(const QString &path) const
{
    return !startsWithAny(path, excludedRel);
}

bool CSeriesData::isAllowedAbs(const QString &path) const
{
    return !startsWithAny(path, excludedAbs);
}
