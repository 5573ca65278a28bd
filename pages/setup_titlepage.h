#ifndef SETUP_TITLEPAGE_H
#define SETUP_TITLEPAGE_H

#include "setup_page.h"
#include "setup_pageroles.h"

class QLabel;

// Two panels, each a text or a picture that the setup task describes, and
// the release's "expired" flag.
class CSetupTitlePage : public CSetupPage, public CSetupTitlePageRole
{
    Q_OBJECT

public:
    CSetupTitlePage(int *mode, QString osKey, QObject *parent);

    void setupPage() override;
    int pageID() override;
    bool readSetupTask(QDomElement const &page) override;
    bool isExpired() override { return expired; }

    void setTitle(QString text);

    QLabel *leftLabel;
    QLabel *rightLabel;
    bool expired;
    QString osKey;
};

// Fills one panel from the child element tag of the page element.
void setLabel(QLabel *label, QDomElement const &page, QString tag, QString attribute, QString osKey);

#endif
