/*
 * Turns short words into update items at the end of a series, and turns a series back into one
 * line of text, so that a test can write its input and compare its outcome as plain strings. The
 * reading functions follow the stored order of the items, so a changed order shows in their text
 * as well.
 */
#include "seriesbuilder.h"

#include "update_data.h"

#include <QStringList>

void addUpdates(CUpdateData &series, const QString &words)
{
    for (const QString &word : words.split(' ', Qt::SkipEmptyParts)) {
        QString id = word;
        QString flags;
        while (!id.isEmpty() && id.back().isLetter()) {
            // Letters come off the end and go in front of those already taken: "12hb" gives the id
            // "12" and the flags "hb".
            flags.prepend(id.back());
            id.chop(1);
        }
        auto *item = new CUpdateItem;
        item->id = id;
        item->date = "2024-05-" + id;
        item->description = flags.contains('d') ? QString("deemed") : "{b}Update " + id + "{/b}";
        item->onhold = flags.contains('h');
        item->blocking = flags.contains('b');
        item->checksum = (flags.contains('x') ? "X" : "C") + id;
        // Derived from the id, so sizes tell items apart: update 3 has 1003.
        item->size = 1000 + id.toInt();
        item->fullsize = 3000;
        if (!flags.contains('n')) {
            item->rchecksum = "R" + id;
            item->rsize = 500;
            item->rfullsize = 700;
        }
        series.items.append(item);
    }
}

QString idsOf(CUpdateData &series)
{
    QStringList ids;
    for (const CUpdateItem *item : series.items)
        ids << item->id;
    return ids.join(' ');
}

QString statesOf(CUpdateData &series)
{
    QStringList states;
    for (const CUpdateItem *item : series.items)
        states << item->id + ":" + QString::number(item->state);
    return states.join(' ');
}

QString onholdOf(CUpdateData &series)
{
    QStringList ids;
    for (const CUpdateItem *item : series.items)
        if (item->onhold)
            ids << item->id;
    return ids.join(' ');
}
