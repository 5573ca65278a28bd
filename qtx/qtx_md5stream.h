#ifndef QTX_MD5STREAM_H
#define QTX_MD5STREAM_H

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qtx {

// An MD5 sum fed block by block and summed on a thread of its own, so that
// hashing a download overlaps receiving and writing it. Blocks are summed in
// the order given. A caller that gets more than MaxPendingBytes ahead waits
// for the sum to catch up, so memory stays bounded.
class Md5Stream
{
public:
    static const qint64 MaxPendingBytes = 4 * 1024 * 1024;

    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream &) = delete;
    Md5Stream &operator=(const Md5Stream &) = delete;

    // Starts a new sum once every block given has been summed.
    void reset();
    void addData(const QByteArray &block);
    // The sum of every block given since the last reset, as 32 upper-case
    // hexadecimal digits; the running sum goes on.
    QString hexResult();

private:
    void run();
    // Returns, the lock still held, once no block waits or is being summed.
    void waitUntilIdle(std::unique_lock<std::mutex> &lock);

    std::mutex mutex;
    std::condition_variable blockAdded;
    std::condition_variable blockSummed;
    std::deque<QByteArray> blocks;
    qint64 pendingBytes;
    bool summing;
    bool stopping;
    // Only the summing thread touches it while a block is being summed.
    QCryptographicHash hash;
    std::thread thread;
};

} // namespace qtx

#endif
