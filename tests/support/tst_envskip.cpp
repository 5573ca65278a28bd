// A test that the machine keeps from running is skipped on a developer's
// machine and fails with its reason under the CI switch TESK_CI.

#include <QProcess>
#include <QTest>

// Runs a separate probe program for each row and judges it by exit code and output, so a failure
// that is expected in the probe does not count as one here.
class TstEnvSkip : public QObject
{
    Q_OBJECT

private slots:
    void switchDecides_data();
    void switchDecides();
};

void TstEnvSkip::switchDecides_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("fails");

    // The "set" column tells a variable that is absent from one that is present but empty, which
    // the value alone could not. Empty and "0" leave the switch off; "1" and "yes" turn it on.
    QTest::newRow("not set") << false << QString() << false;
    QTest::newRow("empty") << true << QString() << false;
    QTest::newRow("0") << true << "0" << false;
    QTest::newRow("1") << true << "1" << true;
    QTest::newRow("yes") << true << "yes" << true;
}

void TstEnvSkip::switchDecides()
{
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(bool, fails);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed first, so the "not set" row also holds when this test itself runs under CI.
    env.remove("TESK_CI");
    if (set)
        env.insert("TESK_CI", value);
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(ENVSKIP_PROBE, {"needsWhatIsMissing"});
    QVERIFY(probe.waitForFinished(30000));
    const QString output = QString::fromLocal8Bit(probe.readAll());
    // A Qt test program exits with its number of failures, and a skip counts as none. The code
    // alone cannot tell a skip from a pass, hence the check of the output below.
    QCOMPARE(probe.exitCode() != 0, fails);
    if (fails) {
        QVERIFY2(output.contains("FAIL!  : EnvSkipProbe::needsWhatIsMissing() not run, which CI does not allow "
                                 "(TESK_CI): the probe's missing program"),
                 qPrintable(output));
    } else {
        QVERIFY2(output.contains("SKIP   : EnvSkipProbe::needsWhatIsMissing() the probe's missing program"),
                 qPrintable(output));
    }
}

QTEST_APPLESS_MAIN(TstEnvSkip)
#include "tst_envskip.moc"
