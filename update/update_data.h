#ifndef UPDATE_DATA_H
#define UPDATE_DATA_H

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "update_item.h"

class QDomDocument;
class QTextEdit;
struct CBundleHeader;
class CBundleReader;

// An update series in memory (an updates file with its items) and the engine
// operations on its bundles. Every operation that can fail returns its error
// text, empty on success.
class CUpdateData : public QObject
{
    Q_OBJECT

public:
    explicit CUpdateData(QObject *parent = nullptr);
    ~CUpdateData() override;

    // Series and updates files.
    void clear();
    void Copy(CUpdateData *other);
    CUpdateItem *findUpdate(QString id);
    int n_updates();
    void setDisplay(QTextEdit *display);
    void printMessage(QString text, bool toStdout);
    QString getUpdates(QString text);
    QString readUpdates(QString path, bool allowMissing);
    QString processXML(const QDomDocument &doc);
    QString getXML();
    QString writeUpdates(QString path);
    QString initUpdateDir(QString version, QString dir, bool verbose);

    // Offer rules (update_offer.cpp).
    void leaveToBlocking(QString newestInstalled, bool expert);
    QString getHighestID();
    bool haveNoR();

    // Writing bundles.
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
    QString permissions_line(QFile::Permissions perms);
    QString permissions_line(const QFileInfo &info);

    // Applying bundles.
    QString applyUpdate(QString id, QString checksum, QString fromDir, QString clientRoot,
                        CUpdateData *restoreData, QString restoreDir, bool toStdout,
                        bool removing);
    QString removeUpdate(QString id, QString dir, bool verbose);
    void removePaths(QString base, QStringList paths, bool verbose);
    void removeContents(QString dir, bool verbose);
    QFile::Permissions getPermissions(QFile &file, QString &relPath, QDir &root,
                                      QStringList &parts, bool verbose);
    bool isAllowed(QString &path);
    bool isAllowedAbs(QString &path);

    // Restore bundles.
    QString makeRestoreBundle(QString id, QString restoreDir, QString clientRoot, QString date,
                              QString description, QStringList copy, QStringList replace,
                              QStringList remove, QStringList backup, QStringList permissions,
                              QStringList linkNames, QStringList commands, QString message,
                              bool force, bool verbose);

    // Authoring: description files, suggestions and series maintenance
    // (update_author.cpp).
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
    void getUpdateItems(QString dir, QStringList &copyTargets, QStringList &copySources,
                        bool verbose);
    void getDiff(QString reference, QString source, QStringList &copyTargets,
                 QStringList &copySources, QStringList &removePaths,
                 QStringList &permissionEntries, bool verbose);
    QString applyAllUpdates(QString seriesDir, QString clientRoot, CUpdateData *restoreData,
                            QString restoreDir, bool verbose, bool removing);
    QFile::Permissions normalisedPermissions(QFile::Permissions perms);

public slots:
    void process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void printProcMessage(QString msg);

public:
    QString version;
    QString xmlName;
    QString bundleExt;
    QList<CUpdateItem *> items;
    QTextEdit *display;
    QString lastRemovedId;
    QFile::Permissions exePerms;
    QFile::Permissions datPerms;
    QFile::Permissions exeMask;
    bool procDone;
    QStringList excludedRel;
    QStringList excludedAbs;

private:
    void scanExclusions(const QStringList &backup, const QString &clientRoot);
    // Sets perms from the code in parts[1] ("exe", "dat" or hex); a bad code
    // is reported and leaves perms alone.
    bool codedPermissions(const QStringList &parts, QFile::Permissions &perms, bool toStdout);
    QString writeBlocks(CBundleReader &reader, const QStringList &entries, bool replacing,
                        const QString &clientRoot, const QString &bundlePath,
                        const QString &kind, bool toStdout);
    void applyLinks(const CBundleHeader &header, const QString &clientRoot, bool toStdout);
    void applyPermissions(const QStringList &entries, const QString &clientRoot, bool toStdout);
    void setTreePermissions(const QString &path, QFile::Permissions perms, bool toStdout);
};

// Resolves a leading "$VARIABLE" of a source path and turns backslashes into
// "/"; an empty result on success, else the error.
QString getSrcFileName(QString &path, QString src);

// Appends path's contents as one data block and adds its size to fullsize.
QString packFile(QString path, QDataStream &out, quint32 &fullsize, bool verbose);

// Helpers shared by the engine and the authoring side.

// Writes text and a line end to standard output; console lines are 8-bit text.
void printConsoleLine(const QString &text);

// Every entry below dir that the filters let through and that is not a
// directory, by its path relative to dir, sorted by name at each level so
// that bundles come out the same whatever order the file system lists them
// in. Symbolic links to directories are followed, also to one reached before
// by another path; only a link back to a directory that is being listed (a
// loop) is not.
QStringList filesBelow(const QString &dir, QDir::Filters filters);

// Reads the whole file, as text (carriage returns dropped) when asText; false
// when it cannot be opened or read.
bool readWholeFile(const QString &path, QByteArray &contents, bool asText = false);

// Writes contents aside and renames the file into place where the directory
// allows it, so that a full disk cannot leave a truncated file behind. Empty
// on success; openError when the file cannot be opened; else the write error.
QString saveWholeFile(const QString &path, const QByteArray &contents, const QString &openError);

#endif
