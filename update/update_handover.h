#ifndef UPDATE_HANDOVER_H
#define UPDATE_HANDOVER_H

#include <QString>

// The entries that a hand-over to a separate applier leaves in the bundle
// directory ("U_DONE", the series copy, "U_TERM", "A_TERM"). A start
// signal left behind would set an applier going on an old series before
// the user has chosen anything, a stop request or a failure left behind
// would end the next hand-over at once.

// Removes each of them as an entry: a link is removed as a link and never
// followed, a directory with what it holds (links in it removed, not
// followed). Entries that are not there are passed over, and so is a
// bundle directory that is not there. Empty, or why an entry could not be
// removed; the start signal goes first, so that whatever remains can start
// no applier.
QString clearHandOverSignals(const QString &bundleDir);

// The same for the start signal and the series copy alone: what a hand-over
// that has ended, or that is given up while the applier may still work,
// must not leave for an applier to start on. A stop request stays.
QString clearHandOverStart(const QString &bundleDir);

#endif
