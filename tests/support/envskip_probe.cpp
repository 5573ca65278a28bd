// One test function that the machine keeps from running, for tst_envskip.

#include "envskip.h"

#include <QObject>
#include <QTest>

class EnvSkipProbe : public QObject
{
    Q_OBJECT

private slots:
    void needsWhatIsMissing() { ENV_SKIP("the probe's missing program"); }
};

QTEST_APPLESS_MAIN(EnvSkipProbe)
#include "envskip_probe.moc"
