#ifndef UPDATE_HANDOVER_H
#define UPDATE_HANDOVER_H

#include <QByteArray>
#include <QString>

// The entries that a hand-over to a separate applier leaves in the bundle
// directory ("U_DONE", the series copy, "U_TERM", "A_TERM"). A start
// signal left behind would set an applier going on an old series before
// the user has chosen anything, a stop request or a failure left behind
// would end the next hand-over at once.

// Removes each of them as an entry: a link is removed as a link and never
// followed, a directory with what it holds, every entry in it reached from
// the descriptor of the directory above it, opened without following
// links, so that nothing outside the bundle directory is reached however
// its owner swaps the entries meanwhile. Entries that are not there are
// passed over, and so is a bundle directory that is not there. Empty, or
// why an entry could not be removed; the start signal goes first, so that
// whatever remains can start no applier.
QString clearHandOverSignals(const QString &bundleDir);

// The same for the start signal and the series copy alone: what a hand-over
// that has ended, or that is given up while the applier may still work,
// must not leave for an applier to start on. A stop request stays.
QString clearHandOverStart(const QString &bundleDir);

// Writes a file of the hand-over (the series copy, the start signal) anew in
// the bundle directory: nothing may stand at its name, so that nothing that
// appeared there since the clearing is written through, and every byte must
// reach the disk. Empty, or the error, which names the file and the
// system's reason; a file that could not be written whole is removed.
QString writeHandOverFile(const QString &bundleDir, const QString &name, const QByteArray &contents);

#endif
