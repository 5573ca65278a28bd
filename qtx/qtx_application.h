#ifndef QTX_APPLICATION_H
#define QTX_APPLICATION_H

#include <QApplication>
#include <QString>

namespace qtx {

// The application object of a program with a user interface. A program
// connects to openFile to learn of files that the desktop asks it to open.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);

signals:
    void openFile(QString fileName);
};

} // namespace qtx

#endif
