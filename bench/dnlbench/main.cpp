// dnlbench URL OUTDIR: fetches one URL into OUTDIR through qtx::DownloadManager
// and prints the bytes received, the seconds taken and the throughput.
#include "qtx_dnlmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: dnlbench URL OUTDIR\n");
        return 2;
    }

    qtx::DownloadManager manager;
    manager.setOutputDir(QString::fromLocal8Bit(argv[2]));
    QElapsedTimer clock;
    qint64 bytes = 0;
    // Stays 1 unless DNL_SUCCEEDED arrives, so a run that ends without it exits with 1.
    int result = 1;

    // The lambda holds main's locals by reference, which works because the event loop runs inside
    // main.
    QObject::connect(&manager, &qtx::DownloadManager::progress, [&](const qtx::DownloadData &d) {
        switch (d.status) {
        case qtx::DownloadData::DNL_STARTED:
            clock.start();
            break;
        case qtx::DownloadData::DNL_PROGRESS:
            // Stored, not summed: the report prints the latest bytesReceived.
            bytes = d.bytesReceived;
            break;
        case qtx::DownloadData::DNL_FILE_ERROR:
            fprintf(stderr, "%s\n", qPrintable(d.errorString));
            // Asks the loop to end with 1 right here, while DNL_FAILED leaves result at its value
            // and the run goes on to DNL_QUEUE_DONE.
            app.exit(1);
            break;
        case qtx::DownloadData::DNL_FAILED:
            fprintf(stderr, "download failed: %s\n", qPrintable(d.errorString));
            break;
        case qtx::DownloadData::DNL_SUCCEEDED:
            result = 0;
            break;
        case qtx::DownloadData::DNL_QUEUE_DONE: {
            const double seconds = clock.nsecsElapsed() / 1e9;
            // MB means a million bytes: 50000000 bytes in 2 s print 25.0. Zero seconds print 0.0
            // instead of dividing.
            printf("bytes %lld\nseconds %.3f\nMB/s %.1f\nmd5 %s\n", bytes, seconds,
                   seconds > 0 ? bytes / 1e6 / seconds : 0.0, qPrintable(d.md5));
            app.exit(result);
            break;
        }
        }
    });
    manager.download(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
