#ifndef UPDATE_OFFER_H
#define UPDATE_OFFER_H

#include <QSet>
#include <QString>

class CSeriesData;
class CUpdateItem;

// The rules that tie the four series of an update run together: the server's
// series as offered to the user, the installed updates (the restore series),
// the installed updates that the server no longer offers in the same form
// (set aside), and the list of bundles to download.
//
// Two restore regimes exist. When some update of the server's series lacks
// restore-bundle data (lacksRestoreData), restore bundles are made locally
// while the updates are applied; otherwise the server's restore bundles are
// used. A run decides it once, from the whole series before the offer rule
// cuts it, and every step after takes that answer (localRestore): were the
// cut to decide it, an update held back without restore data would give
// the join and the run another regime than the split, and a run would apply
// installed updates over themselves.

// The offer rule, in place: the series ends before the first update on hold
// (unless expert), or after the updates of putBack that directly follow it,
// and at the latest with the first blocking update newer than
// newestInstalled.
void applyOfferRule(CSeriesData &series, const QString &newestInstalled, bool expert,
                    const QSet<QString> &putBack = {});
// The id of the last update; empty for an empty series.
QString highestId(const CSeriesData &series);
// The newest update installed, set aside or not.
QString newestInstalled(const CSeriesData &restore, const CSeriesData &setAside);
// The installed updates that the switch to the server's restore bundles
// removes and installs again: those set aside whose restore bundles were
// made on the spot. The offer holds them also where the server holds them
// back, or they would be removed for good.
QSet<QString> putBackAtSwitch(const CSeriesData &setAside);
// Whether some update has no restore-bundle data: the local-restore regime.
bool lacksRestoreData(const CSeriesData &series);

// The restore bundle by which the installed update is removed, as its record
// describes it: the server's (its restore-bundle data) for an update
// installed from a series that has restore bundles, else the one made on the
// spot, whose own MD5 sum and sizes the record holds.
CUpdateItem restoreBundleOf(const CUpdateItem &installed);
// Whether the restore bundle kept in restoreDir for the installed update is
// there and is the one its record describes.
bool keptRestoreIntact(const CUpdateItem &installed, const QString &restoreDir);

// Moves the installed updates that the offered series no longer holds in the
// same form (from the first differing checksum on) to the front of splitOff,
// and clears the on-hold flag of offered updates that were installed while
// not on hold. Only meaningful in the server-restore regime.
void splitRestoreSeries(CSeriesData *offered, CSeriesData *restore, CSeriesData *splitOff);

// Sets every offered item's checked flag: whether the update is installed.
void markInstalledUpdates(CSeriesData *offered, CSeriesData *restore);

// Merges the states chosen on the offered items into the restore series.
// keptLength is the restore series' length right after the split: a repeated
// join first takes back what an earlier one appended, so calling it again
// after the user changed the choices gives the same result as a first call.
// In the server-restore regime, an installed update is removed with the
// restore bundle kept for it in restoreDir when that is there and intact,
// else with the server's copy that its item records, fetched for the run;
// one made on the spot that is missing or not intact gives way to the
// server's where the update installed is the server's (the update bundle's
// MD5 sum its record keeps), and the item then takes the server's form. A
// kept bundle that is not intact and has no copy on the server is still
// tried, and refused before anything changes. Nothing is scheduled at all
// (every state is reset), and the error says why, when an update beyond the
// offered series (or set aside) has neither, when the server's restore
// bundle of its name is not the one recorded, or when it would be removed
// without the user asking (unchecking it or an older one) and not offered
// again.
QString joinRestoreSeries(CSeriesData *offered, CSeriesData *restore, CSeriesData *splitOff,
                          int keptLength, const QString &restoreDir, bool localRestore);

// Refills the download list from the states set by the join: in the
// local-restore regime one ".pck" entry per offered update (only those to
// install are fetched); in the server-restore regime the ".rst" entries of
// the restore bundles to fetch first, then the ".pck" entries of installs.
// A file is listed once: a set-aside update and its rebuilt successor on
// hold fetch their restore bundles under one name.
void fillDownloadList(CSeriesData *offered, CSeriesData *restore, CSeriesData *download,
                      int keptLength, bool localRestore);

#endif
