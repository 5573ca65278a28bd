// mkdemoseries: builds the demo update series from its description files.
//
//   mkdemoseries [-v] <description dir> <output dir>
//
// Every "*.dsc" file of the description directory, in name order, becomes a
// bundle of the series directory <output dir>/series ("updates.xml" and the
// ".pck" bundles). The installation the series applies to is laid out as
// <output dir>/client/tesk-9 (from <description dir>/src/install/tesk-9) with
// an empty "restore" directory; <output dir>/client is its client root.
// Relative sources in the description files are taken from the description
// directory. Both output directories are made afresh on every run; a link
// standing at either is removed itself, never what it leads to.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

#include "update_data.h"
#include "update_files.h"

namespace {

int fail(const QString &text)
{
    fprintf(stderr, " *** %s\n", text.toLocal8Bit().constData());
    return 1;
}

// Copies the files below from into to, giving them the installation's
// permission sets (executable or data), as an installer would.
QString copyTree(CUpdateData &engine, const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return "Cannot create directory '" + to + "'";
    QStringList files;
    const QString err = filesBelow(from, QDir::Files | QDir::Hidden, files);
    if (!err.isEmpty())
        return err;
    for (const QString &rel : std::as_const(files)) {
        const QString source = from + "/" + rel;
        const QString target = to + "/" + rel;
        const QString dir = QFileInfo(target).path();
        if (!QDir().mkpath(dir))
            return "Cannot create directory '" + dir + "'";
        if (!QFile::copy(source, target))
            return "Cannot copy '" + source + "' to '" + target + "'";
        QFile::setPermissions(target, engine.normalisedPermissions(QFileInfo(source).permissions()));
    }
    return QString();
}

// Removes what stands at path: a directory with all below it, anything else
// (a link to a directory too) itself, never what a link leads to.
bool removeOld(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return !(info.exists() || info.isSymLink()) || QFile::remove(path);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool verbose = args.removeAll("-v") > 0;
    if (args.size() != 2) {
        fprintf(stderr, "usage: mkdemoseries [-v] <description dir> <output dir>\n");
        return 2;
    }
    const QString descDir = QDir(args[0]).absolutePath();
    const QString outDir = QDir(args[1]).absolutePath();
    const QString seriesDir = outDir + "/series";
    const QString clientRoot = outDir + "/client";
    const QString install = descDir + "/src/install/tesk-9";

    if (!QFileInfo(install).isDir())
        return fail("No demo installation at '" + install + "'");
    const QStringList descFiles = QDir(descDir).entryList({"*.dsc"}, QDir::Files, QDir::Name);
    if (descFiles.isEmpty())
        return fail("No description files in '" + descDir + "'");

    for (const QString &dir : {seriesDir, clientRoot}) {
        if (!removeOld(dir))
            return fail("Cannot remove the old '" + dir + "'");
    }

    CUpdateData series;
    QString err = copyTree(series, install, clientRoot + "/tesk-9");
    if (err.isEmpty() && !QDir().mkpath(clientRoot + "/tesk-9/restore"))
        err = "Cannot create directory '" + clientRoot + "/tesk-9/restore'";
    if (err.isEmpty())
        err = series.initUpdateDir(series.version, seriesDir, verbose);
    if (!err.isEmpty())
        return fail(err);

    // Relative sources are relative to the description files.
    if (!QDir::setCurrent(descDir))
        return fail("Cannot change to directory '" + descDir + "'");
    for (const QString &name : descFiles) {
        err = series.makeUpdateBundle(seriesDir, descDir + "/" + name, false, verbose);
        if (!err.isEmpty())
            return fail(name + ": " + err);
    }
    printf(" --- demo series of %d updates in '%s', installation in '%s/tesk-9'\n",
           series.n_updates(), seriesDir.toLocal8Bit().constData(),
           clientRoot.toLocal8Bit().constData());
    return 0;
}
