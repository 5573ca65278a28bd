#ifndef UPDATE_DATA_H
#define UPDATE_DATA_H

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>

#include "update_item.h"
#include "update_seriesdata.h"

class QDomDocument;
class QTextEdit;

// An update series in memory (an updates file with its items) and the engine
// operations on its bundles. Every operation that can fail returns its error
// text, empty on success. The series itself is the record the engine's
// units work on (CSeriesData); each operation here hands it to the unit of
// its concern: CUpdateSeries (the updates file), CBundleWriter,
// CBundleApplier, CRestoreBundleMaker, the description files of
// update_author.h, CUpdateSuggester and CSeriesMaintenance.
class CUpdateData : public QObject, public CSeriesData
{
    Q_OBJECT

public:
    explicit CUpdateData(QObject *parent = nullptr);
    ~CUpdateData() override;

    // Series and updates files; clear, findUpdate, n_updates and
    // printMessage are the series record's.
    void Copy(CUpdateData *other);
    // Progress lines are appended to view as well, and the window is kept
    // live while they come; null stops that. The engine itself knows only
    // the message sink, so it needs no widgets.
    template <class TextView> void setDisplay(TextView *view);
    void setDisplay(std::nullptr_t);
    QString getUpdates(QString text);
    QString readUpdates(QString path, bool allowMissing);
    QString processXML(const QDomDocument &doc);
    QString getXML();
    QString writeUpdates(QString path);
    QString initUpdateDir(QString version, QString dir, bool verbose);

    // Offer rules. putBack: the installed updates that the offer holds also
    // where the server holds them back (update_offer.h).
    void leaveToBlocking(QString newestInstalled, bool expert, const QSet<QString> &putBack = {});
    QString getHighestID();
    bool haveNoR();

    // Writing bundles. The entries of the lists name files as update_bundle.h
    // says: a ":" or "\" inside a name is written "\:" or "\\".
    QString makeUpdateBundle(QString dir, QString id, bool onhold, bool blocking, QString date,
                             QString description, QStringList copyDst, QStringList copySrc,
                             QStringList replaceDst, QStringList replaceSrc, QStringList remove,
                             QStringList backup, QStringList permissions, QStringList linkNames,
                             QStringList linkTargets, QStringList commands, QString message,
                             bool force, bool verbose);
    void makeFileList(const QStringList &dst, const QStringList &src, QStringList &outSrc,
                      QStringList &outDst, bool verbose, QString &err);
    void packFiles(const QStringList &files, quint32 &fullsize, QDataStream &out, bool verbose,
                   QString &err);

    // Applying bundles.
    QString applyUpdate(QString id, QString checksum, QString fromDir, QString clientRoot,
                        CUpdateData *restoreData, QString restoreDir, bool toStdout,
                        bool removing);
    QString removeUpdate(QString id, QString dir, bool verbose);
    void removePaths(QString base, QStringList paths, bool verbose);
    void removeContents(QString dir, bool verbose);
    QFile::Permissions getPermissions(QFile &file, QString &relPath, QDir &root,
                                      QStringList &parts, bool verbose);

    // Restore bundles.
    QString makeRestoreBundle(QString id, QString restoreDir, QString clientRoot, QString date,
                              QString description, QStringList copy, QStringList replace,
                              QStringList remove, QStringList backup, QStringList permissions,
                              QStringList linkNames, QStringList commands, QString message,
                              bool force, bool verbose);

    // Authoring: description files, suggestions and series maintenance.
    QString makeUpdateBundle(QString dir, QString descFile, bool force, bool verbose);
    QString makeUpdateDescription(QString id, QString onhold, QString blocking,
                                  QString description, QString sourceBase, QStringList copyDst,
                                  QStringList copySrc, QStringList replaceDst,
                                  QStringList replaceSrc, QStringList linkNames,
                                  QStringList linkTargets, QStringList remove, QStringList backup,
                                  QStringList permissions, QStringList commands, QString message);
    void printDescTemplate();
    QString make_suggestion(QString source, QString reference, QString descriptionFile,
                            bool verbose);
    QString suggestDescFileTR(QString seriesDir, QString source, QString reference,
                              QString descriptionFile, bool verbose);
    QString suggestDescFile(QString seriesDir, QString source, QString workDir,
                            QString descriptionFile, bool verbose);
    QString get_suggested_update_id();
    void Inspect(QString bundlePath);
    QString outputSummary(QString seriesDir, QString outFile);
    QString removeLastUpdate(QString seriesDir, bool force, bool verbose);
    QString release(QString seriesDir, bool verbose);
    // A tree that cannot be read whole is reported on standard output and
    // gives no entries.
    void getUpdateItems(QString dir, QStringList &copyTargets, QStringList &copySources,
                        bool verbose);
    void getDiff(QString reference, QString source, QStringList &copyTargets,
                 QStringList &copySources, QStringList &removePaths,
                 QStringList &permissionEntries, bool verbose);
    QString applyAllUpdates(QString seriesDir, QString clientRoot, CUpdateData *restoreData,
                            QString restoreDir, bool verbose, bool removing);

public slots:
    void process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void printProcMessage(QString msg);

public:
    QTextEdit *display;
    QString lastRemovedId;
    bool procDone;
};

template <class TextView> void CUpdateData::setDisplay(TextView *view)
{
    if (!view) {
        setDisplay(nullptr);
        return;
    }
    display = view;
    setMessageSink([view](const QString &text, bool toStdout) {
        printToConsole(text, toStdout);
        view->append(text);
        QCoreApplication::processEvents();
    });
}

#endif
