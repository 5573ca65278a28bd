/*
 * Adds blocks of generated bytes to an Md5Stream and compares its hex result with a
 * QCryptographicHash digest of the same bytes joined together. The bytes come from a seeded
 * generator, so a failing run can be repeated exactly. The tests also read and reset a sum midway,
 * and destroy one right after adding to it.
 */
#include "qtx_md5stream.h"

#include <QCryptographicHash>
#include <QtTest>

using qtx::Md5Stream;

namespace {

QString md5Hex(const QByteArray &bytes)
{
    // Upper case, because the digests are compared as strings and hexResult() is expected to give
    // capital digits.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

QByteArray makeBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps by definition. The byte is taken from bits 16 to 23, since the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 16);
    }
    return bytes;
}

} // namespace

class TestMd5Stream : public QObject
{
    Q_OBJECT

private slots:
    void emptySum();
    void blocksInOrder_data();
    void blocksInOrder();
    void runningSumAndReset();
    void destroyedWithBlocksWaiting();
};

void TestMd5Stream::emptySum()
{
    Md5Stream sum;
    QCOMPARE(sum.hexResult(), QString("D41D8CD98F00B204E9800998ECF8427E"));
    sum.addData(QByteArray());
    QCOMPARE(sum.hexResult(), QString("D41D8CD98F00B204E9800998ECF8427E"));
}

void TestMd5Stream::blocksInOrder_data()
{
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::newRow("one byte") << QList<qint64>{1};
    // Round brackets matter: 500 blocks of 37 bytes, where braces would give a list of two sizes.
    QTest::newRow("many small") << QList<qint64>(500, 37);
    // Far more than the stream lets wait: the caller is held back, and
    // nothing is lost or reordered.
    QTest::newRow("beyond the bound") << QList<qint64>(40, 1024 * 1024);
    QTest::newRow("one block above the bound") << QList<qint64>{Md5Stream::MaxPendingBytes * 2 + 5, 3};
}

void TestMd5Stream::blocksInOrder()
{
    QFETCH(QList<qint64>, sizes);
    Md5Stream sum;
    QByteArray all;
    quint32 seed = 1;
    for (qint64 size : sizes) {
        const QByteArray block = makeBytes(size, seed++);
        all += block;
        sum.addData(block);
    }
    QCOMPARE(sum.hexResult(), md5Hex(all));
}

void TestMd5Stream::runningSumAndReset()
{
    Md5Stream sum;
    const QByteArray a = makeBytes(3 * 1024 * 1024, 7), b = makeBytes(1000, 8);
    sum.addData(a);
    QCOMPARE(sum.hexResult(), md5Hex(a));
    sum.addData(b);
    QCOMPARE(sum.hexResult(), md5Hex(a + b)); // reading it did not end the sum
    sum.addData(a);
    sum.reset(); // waits for the block given before it
    sum.addData(b);
    QCOMPARE(sum.hexResult(), md5Hex(b));
}

void TestMd5Stream::destroyedWithBlocksWaiting()
{
    QElapsedTimer clock;
    clock.start();
    {
        Md5Stream sum;
        for (int i = 0; i < 4; ++i)
            sum.addData(makeBytes(1024 * 1024, i));
    }
    // Read after the inner scope has closed, so the time includes the destructor.
    QVERIFY(clock.elapsed() < 10000);
}

QTEST_MAIN(TestMd5Stream)
#include "tst_md5stream.moc"
