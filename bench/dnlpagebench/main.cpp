// dnlpagebench BASEURL LISTING OUTDIR: runs the download page's setup-mode
// download, without a window, over the chunks that the server listing names
// (lines of MD5, size and name). Components are formed from the name part
// before the first "_". Prints the seconds taken and whether the run ended
// successfully.
#include "qtx_dnlmanager.h"
#include "setup_compdata.h"
#include "setup_dnlpage.h"
#include "setup_page.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QUrl>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: dnlpagebench BASEURL LISTING OUTDIR\n");
        return 2;
    }
    QFile listingFile(QString::fromLocal8Bit(argv[2]));
    if (!listingFile.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const QStringList listing = QString::fromUtf8(listingFile.readAll()).split('\n');

    QMap<QString, CCompData *> byPattern;
    for (const QString &line : listing) {
        const QString name = line.section(' ', -1);
        if (name.contains('_'))
            byPattern[name.section('_', 0, 0) + "_"] = nullptr;
    }
    QList<CCompData *> components;
    for (auto it = byPattern.begin(); it != byPattern.end(); ++it) {
        auto *c = new CCompData;
        c->name = it.key();
        c->select = 1;
        auto *p = new CPackage;
        p->namePattern = it.key();
        p->collectChunks(listing);
        c->packageList << p;
        c->mainPackage = p;
        components << c;
    }

    int mode = MODE_SETUP;
    CSetupDnlPage page(&mode, nullptr);
    page.setServer(QUrl(QString::fromLocal8Bit(argv[1])));
    page.setTmpDirectory(QString::fromLocal8Bit(argv[3]));
    page.setComponents(components);
    qtx::DownloadManager manager;

    QElapsedTimer clock;
    QObject::connect(&page, &CSetupDnlPage::downloadHasFinished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    clock.start();
    page.startDownload(nullptr, &manager);
    app.exec();
    const double seconds = clock.elapsed() / 1000.0;
    const bool ok = page.success();
    printf("%d components, %.2f s, %s\n", int(components.size()), seconds, ok ? "success" : "FAILED");
    qDeleteAll(components);
    return ok ? 0 : 1;
}
