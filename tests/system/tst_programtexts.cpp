// The version and usage texts as the built program prints them.

#include "usagetext.h"

#include <QProcess>
#include <QtTest>

class TestProgramTexts : public QObject
{
    Q_OBJECT

private slots:
    void programVersion_data();
    void programVersion();
    void programUsage_data();
    void programUsage();
};

void TestProgramTexts::programVersion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::newRow("alone") << QStringList{"-version"};
    QTest::newRow("followed by junk") << QStringList{"-version", "-nonsense"};
    QTest::newRow("after auto") << QStringList{"-auto", "-version"};
}

void TestProgramTexts::programVersion()
{
    QFETCH(QStringList, words);
    QProcess p;
    p.start(RADUDA_PATH, words);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), QByteArray("TESK 9 Divuvuv Idarava 319 2024-10-13\n"));
}

void TestProgramTexts::programUsage_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::newRow("pre") << QStringList{"-pre"};
    QTest::newRow("timeout outside a check") << QStringList{"-timeout", "5"};
    QTest::newRow("after other options") << QStringList{"-expert", "-uri", "/x", "bogus"};
}

void TestProgramTexts::programUsage()
{
    QFETCH(QStringList, words);
    QProcess p;
    p.start(RADUDA_PATH, words);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QByteArray expected(expectedUsage);
    expected.replace("PROG", QByteArray(RADUDA_PATH));
    QCOMPARE(p.readAllStandardOutput(), expected);
}

QTEST_APPLESS_MAIN(TestProgramTexts)
#include "tst_programtexts.moc"
