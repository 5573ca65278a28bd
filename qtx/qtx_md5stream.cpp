/*
 * Sums blocks on a worker thread fed through a queue, with one mutex guarding the shared state.
 * addData() appends a block and wakes run(), which takes blocks from the front and reports each
 * one through blockSummed. reset() and hexResult() wait until the queue is empty and summing is
 * false, so they touch hash only while the worker does not.
 */
#include "qtx_md5stream.h"

namespace qtx {

Md5Stream::Md5Stream() : pendingBytes(0), summing(false), stopping(false), hash(QCryptographicHash::Md5)
{
}

Md5Stream::~Md5Stream()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    blockAdded.notify_all();
    thread.join();
}

void Md5Stream::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // A stop ends the loop only once the queue is empty, so blocks already given are still
        // summed.
        blockAdded.wait(lock, [this] { return !blocks.empty() || stopping; });
        if (blocks.empty())
            return;
        const QByteArray block = std::move(blocks.front());
        blocks.pop_front();
        summing = true;
        // Hashing runs unlocked so that addData() can go on queueing; summing stands for the block
        // that has left the queue but is not in hash yet.
        lock.unlock();
        hash.addData(block);
        lock.lock();
        summing = false;
        pendingBytes -= block.size();
        blockSummed.notify_all();
    }
}

void Md5Stream::addData(const QByteArray &block)
{
    if (block.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    // Started on first use: most managers in tests never fetch a byte.
    if (!thread.joinable())
        thread = std::thread(&Md5Stream::run, this);
    // The limit can be passed by one block: with exactly 4 MiB pending, a 1 MiB block is still
    // queued, and the next call waits.
    blockSummed.wait(lock, [this] { return pendingBytes <= MaxPendingBytes; });
    blocks.push_back(block);
    pendingBytes += block.size();
    lock.unlock();
    blockAdded.notify_one();
}

void Md5Stream::waitUntilIdle(std::unique_lock<std::mutex> &lock)
{
    blockSummed.wait(lock, [this] { return blocks.empty() && !summing; });
}

void Md5Stream::reset()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitUntilIdle(lock);
    hash.reset();
}

QString Md5Stream::hexResult()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitUntilIdle(lock);
    // result() works on a copy of the state, so the running sum goes on.
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

} // namespace qtx
