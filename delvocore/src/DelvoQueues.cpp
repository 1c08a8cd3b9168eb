/*
 * Splits incoming bytes into pool blocks for the receive queue and carries pool-allocated frames
 * on the work queue, each behind its own worker thread. Each receive block keeps its byte count in
 * byte 0 and its data after it, so the receive consumer gets the block's data and length and the
 * block then goes back to the pool. Each work item goes from AppMempools into the queue, and after
 * the consumer runs it goes back to AppMempools. Entries that the queues hand back unconsumed are
 * released by the two helpers below.
 */
#include "delvocore/DelvoQueues.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "delvocore/RevBufPools.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"

namespace {

// Handed to the receive queue at construction to release the entries it passes back: all their
// blocks go back to RevBufPools in a single call.
void GiveBackBlocks(std::deque<DelvoInteractionPaserThread::Entry>& left) {
    std::vector<unsigned char*> blocks;
    blocks.reserve(left.size());
    for (const auto& e : left) blocks.push_back(e.block);
    RevBufPools::GiveBack(blocks.data(), blocks.size());
}

// Handed to the work queue to free, one by one, the items it passes back unconsumed.
void FreeItems(std::deque<unsigned char*>& left) {
    for (unsigned char* item : left) AppMempools::Freebuf(item);
}

}  // namespace

// ---- receive queue --------------------------------------------------------------

DelvoInteractionPaserThread::DelvoInteractionPaserThread() : m_queue("delvo-recv", GiveBackBlocks) {}

DelvoInteractionPaserThread::~DelvoInteractionPaserThread() = default;

// With no consumer the queue is started with nullptr. Otherwise each entry is delivered as sender,
// data (block + 1), length (block[0]) and the bytes pending before it, and its block goes back to
// the pool once the consumer returns.
bool DelvoInteractionPaserThread::Start(Consumer consumer) {
    if (!consumer) return m_queue.Start(nullptr);
    return m_queue.Start([consumer = std::move(consumer)](Entry& e, long pendingBefore) {
        consumer(e.address, e.port, e.block + 1, e.block[0], static_cast<int>(pendingBefore));
        RevBufPools::GiveBack(e.block);
    });
}

void DelvoInteractionPaserThread::Push(uint32_t address, int port, const unsigned char* bytes, int length) {
    if (bytes == nullptr || length <= 0) return;
    constexpr int kData = RevBufPools::kBlockData;
    // The newest block takes what fits when it holds the same sender's bytes.
    int at = static_cast<int>(m_queue.ChangeNewest([&](Entry& last) -> long {
        // Byte 0 of a block counts its data bytes. A different sender, or a block already holding
        // kData bytes, takes nothing.
        const int used = last.block[0];
        // Example: the newest block holds kData - 10 bytes from the same sender and 25 arrive; 10
        // go into it, at becomes 10, and the loop below puts the other 15 into a new block.
        if (last.address != address || last.port != port || used >= kData) return 0;
        const int n = std::min(kData - used, length);
        std::memcpy(last.block + 1 + used, bytes, static_cast<size_t>(n));
        last.block[0] = static_cast<unsigned char>(used + n);
        return n;
    }));
    // Every further block starts full except perhaps the last, and its data length is also the
    // weight it is pushed with.
    while (at < length) {
        unsigned char* block = RevBufPools::Take();
        if (block == nullptr) return;  // the pool is exhausted: the rest is dropped
        const int n = std::min(kData, length - at);
        block[0] = static_cast<unsigned char>(n);
        std::memcpy(block + 1, bytes + at, static_cast<size_t>(n));
        bool queued = false;
        try {
            queued = m_queue.Push(Entry{block, address, port}, n);
        } catch (const std::bad_alloc&) {
            // No memory for the queue's own bookkeeping: dropped like bytes
            // without a block.
            CLog::WriteLog(1, CLog::LOG_Errorinfo, "错误", "接收队列内存不足,丢弃%d字节!", length - at);
        }
        // A block the queue did not take goes back to the pool, and the rest of the bytes are
        // dropped.
        if (!queued) {
            RevBufPools::GiveBack(block);
            return;
        }
        at += n;
    }
}

bool DelvoInteractionPaserThread::Stop(std::chrono::milliseconds wait) { return m_queue.Stop(wait); }
void DelvoInteractionPaserThread::WaitLetGo() { m_queue.WaitLetGo(); }
bool DelvoInteractionPaserThread::IsRunning() const { return m_queue.IsRunning(); }
bool DelvoInteractionPaserThread::OnQueueThread() const { return m_queue.OnQueueThread(); }
int DelvoInteractionPaserThread::PendingBytes() const { return static_cast<int>(m_queue.Weight()); }

// Lists the data length (byte 0) of every queued block, in the order ForEach visits them.
std::vector<int> DelvoInteractionPaserThread::QueuedBlockSizes() const {
    std::vector<int> sizes;
    m_queue.ForEach([&](const Entry& e) { sizes.push_back(e.block[0]); });
    return sizes;
}

// ---- work queue --------------------------------------------------------------------

DelvoInteractionWorkThread::DelvoInteractionWorkThread() : m_queue("delvo-work", FreeItems) {}

DelvoInteractionWorkThread::~DelvoInteractionWorkThread() = default;

// With a consumer, each item is freed to AppMempools right after the consumer returns, so a
// consumer must not keep the pointer.
bool DelvoInteractionWorkThread::Start(Consumer consumer) {
    if (!consumer) return m_queue.Start(nullptr);
    return m_queue.Start([consumer = std::move(consumer)](unsigned char*& item, long queuedBefore) {
        consumer(item, static_cast<int>(queuedBefore));
        AppMempools::Freebuf(item);
    });
}

// Any non-null item is owned here from now on: it is either queued or freed at once, so a caller
// must not free it after a false return either.
bool DelvoInteractionWorkThread::Push(unsigned char* item) {
    if (item == nullptr) return false;
    bool queued = false;
    try {
        queued = m_queue.Push(item);
    } catch (const std::bad_alloc&) {
        CLog::Writestr(1, CLog::LOG_Errorinfo, "错误", "工作队列内存不足,丢弃报文!");
    }
    if (!queued) AppMempools::Freebuf(item);
    return queued;
}

bool DelvoInteractionWorkThread::Stop(std::chrono::milliseconds wait) { return m_queue.Stop(wait); }
void DelvoInteractionWorkThread::WaitLetGo() { m_queue.WaitLetGo(); }
bool DelvoInteractionWorkThread::IsRunning() const { return m_queue.IsRunning(); }
bool DelvoInteractionWorkThread::OnQueueThread() const { return m_queue.OnQueueThread(); }
int DelvoInteractionWorkThread::Size() const { return static_cast<int>(m_queue.Size()); }
