#ifndef UPDATE_RESTOREDIR_H
#define UPDATE_RESTOREDIR_H

#include <QString>
#include <QStringList>

class CSeriesData;

// The restore directory of an installation, and the one place that names
// what lies in it and in the bundle directory below it.
//
// An update id names files of its own: its restore bundle here (id +
// ".rst") and its bundles in the bundle directory (id + ".pck", id +
// ".rst"). No file of the updater's own ends in either extension, so no id,
// whatever it is, can take the name of one.
class CRestoreDir
{
public:
    // The name of the restore series, also of its copy that the hand-over
    // leaves in the bundle directory.
    static const char *const seriesName;

    // The signal entries of the hand-over to a separate applier, in the
    // bundle directory: the start signal with the number of updates to be
    // installed, the stop request, and the applier's failure.
    static const char *const doneSignal;
    static const char *const stopSignal;
    static const char *const failedSignal;

    // The names of an update's bundles, wherever they lie.
    static QString updateBundleName(const QString &id);
    static QString restoreBundleName(const QString &id);
    // Gives series the names of the restore series: its file, and the
    // extension by which the engine's writer, applier and clean-up name its
    // restore bundles.
    static void nameRestoreSeries(CSeriesData &series);

    explicit CRestoreDir(const QString &path);

    QString path() const { return dir; }
    // The name of the installation's folder, which holds the restore
    // directory, in the client root ("tesk-9").
    QString installationName() const;
    // "restores.xml": the updates installed.
    QString seriesFile() const;
    // The restore bundle kept for the installed update id.
    QString restoreBundle(const QString &id) const;
    // "tmp": where bundles are downloaded and the hand-over's files lie.
    QString bundleDir() const;
    // The hand-over's entries in a bundle directory: the start signal and
    // the series copy first, then the stop request and the failure.
    static QStringList handOverEntries(const QString &bundleDir);
    // "update.log".
    QString logFile() const;
    // The record of the change in progress and the bundle that settles it.
    QString changeRecord() const;
    QString changeBundle() const;
    // What a removal in progress changes, kept before it changed it, by
    // which it is undone.
    QString changeUndo() const;
    // The lock that one changing run at a time holds.
    QString lockFile() const;

private:
    QString file(const char *name) const;

    QString dir;
};

#endif
