#ifndef SERIESBUILDER_H
#define SERIESBUILDER_H

#include <QString>

class CUpdateData;

// Appends updates described by words such as "1 2h 3b 4n": the identifier,
// then h on hold, b blocking, n without restore-bundle data, x a checksum of
// its own (the same update rebuilt), d the description "deemed".
void addUpdates(CUpdateData &series, const QString &words);
// The identifiers, blank-separated.
QString idsOf(CUpdateData &series);
// "id:state" for every item, blank-separated.
QString statesOf(CUpdateData &series);
// The identifiers of the items on hold, blank-separated.
QString onholdOf(CUpdateData &series);

#endif
