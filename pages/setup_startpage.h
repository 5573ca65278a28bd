#ifndef SETUP_STARTPAGE_H
#define SETUP_STARTPAGE_H

#include "setup_page.h"

class QLabel;

// The page on show while the setup task and its data are being fetched.
class CSetupStartPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupStartPage(int *mode, QObject *parent);

    void setupPage() override;
    int pageID() override;
    void downloadFailed() override;

    void setStatusLine(QString const &text);

    QLabel *pictureLabel;
    QLabel *aboutLabel;
    QLabel *statusLine;
};

#endif
