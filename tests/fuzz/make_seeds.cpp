// Writes a seed corpus for the fuzz targets: real bundles made by the
// engine's writer and real updates files.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "treeutil.h"
#include "update_data.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The exit code tells the caller what happened: 2 for a wrong argument count, 1 for a bundle
    // or a list that could not be written, 0 when every seed is in place.
    if (argc != 2)
        return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Everything under the named directory is deleted first, so seeds of an earlier run do not
    // linger. Never pass a directory that holds anything else.
    QDir(out).removeRecursively();
    const QString bundles = out + "/bundle_reader";
    const QString lists = out + "/updates_reader";
    QDir().mkpath(bundles);
    QDir().mkpath(lists);

    QTemporaryDir tmp;
    const QString src = tmp.filePath("src");
    tt::writeFile(src + "/tree/a.txt", QByteArray("some text ").repeated(30));
    tt::writeFile(src + "/tree/bin/tool", "#!/bin/sh\n");
    tt::writeFile(src + "/tree/empty", "");
    tt::writeFile(src + "/conf", "key=value\n");

    CUpdateData series;
    // Each call returns an error text that is empty on success. The texts are joined, so all three
    // bundles are tried before the single check below.
    QString err = series.makeUpdateBundle(bundles, "u1", false, false, "2025-01-01", "empty",
                                          {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, QString(),
                                          false, false);
    err += series.makeUpdateBundle(
        bundles, "u2", true, false, "2025-02-01", QString::fromUtf8("Größer {b}Ψ{/b}"),
        {"tesk-9/lib", "tesk-9/etc/conf:dat"}, {src + "/tree", src + "/conf"},
        {"tesk-9/etc/conf"}, {src + "/conf"}, {"tesk-9/old", "tesk-9/dir"},
        {"tesk-9/cond", ":", "tesk-9/opt/", ":"}, {"tesk-9/bin:755", "tesk-9/x:exe"},
        {"tesk-9/lib/l"}, {"a.txt"}, {"echo"}, "Restart", false, false);
    // Names that hold ":" give a bundle of the escaped form.
    err += series.makeUpdateBundle(
        bundles, "u3", false, false, "2025-03-01", "colons",
        {"tesk-9/man3/Foo\\:\\:Bar.3pm:dat", "tesk-9/a\\\\b"}, {src + "/conf", src + "/conf"},
        {}, {}, {"tesk-9/trail\\:"}, {"tesk-9/c\\:d", ":", "tesk-9/e", ":"}, {"tesk-9/p\\:q:755"},
        {"tesk-9/see\\:also"}, {"a:b"}, {}, QString(), false, false);
    if (!err.isEmpty()) {
        fprintf(stderr, "%s\n", qPrintable(err));
        return 1;
    }
    // Keeps the folder to bundles only. The result is ignored because the file may be absent.
    QFile::remove(bundles + "/updates.xml");
    series.items[0]->rchecksum = QString(32, 'A');
    series.items[0]->rsize = 10;
    bool ok = tt::writeFile(lists + "/series.xml", series.getXML().toUtf8());
    // After a failed write the && skips the remaining ones and the program ends with 1.
    ok = ok && tt::writeFile(lists + "/empty.xml", "<updates><version>v1.02</version></updates>");
    // The update element sits two levels below the root, with blanks around one size and an empty
    // description.
    ok = ok && tt::writeFile(lists + "/nested.xml",
                             "<list><a><update><id>x</id><date>d</date><description/>"
                             "<size> 1 </size><fullsize>2</fullsize><onhold>yes</onhold>"
                             "</update></a></list>");
    return ok ? 0 : 1;
}
