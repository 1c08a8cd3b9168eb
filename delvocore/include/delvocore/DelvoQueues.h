#pragma once

// The engine's two queues, each a QueueThread (iportlink/QueueThread.h) with
// the thread that empties it:
// - DelvoInteractionPaserThread carries received bytes in receive blocks
//   (RevBufPools) to the thread that parses them ("delvo-recv"). Each block
//   also keeps the sender (IPv4 address in network order and port) of its
//   bytes: bytes are appended to the newest queued block only when they come
//   from the same sender, so a block never mixes two senders.
// - DelvoInteractionWorkThread carries checked frames, each in a pooled
//   buffer (AppMempools), to the thread that runs the handlers ("delvo-work").
//
// Stop wins over queued items; whatever is still queued at a stop goes back to
// its pool. Stop waits at most kQueueStopWaitMs for the thread: a thread that
// is still busy then (a callback that does not return) is let go, runs no
// further item and only ever touches the queue state it was started with;
// WaitLetGo waits for such threads without limit. A thread never waits for
// itself: Stop on the queue's own thread lets it go at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "delvocore/DelvoExport.h"
#include "iportlink/QueueThread.h"

inline constexpr int kQueueStopWaitMs = 5000;

class DELVOCORE_API DelvoInteractionPaserThread {
public:
    // One receive block taken off the queue. `pendingBefore` is the number of
    // bytes queued before it was taken (its own included).
    using Consumer =
        std::function<void(uint32_t address, int port, const unsigned char* data, int length, int pendingBefore)>;

    DelvoInteractionPaserThread();
    // Stops (if running) and waits for let-go threads.
    virtual ~DelvoInteractionPaserThread();
    DelvoInteractionPaserThread(const DelvoInteractionPaserThread&) = delete;
    DelvoInteractionPaserThread& operator=(const DelvoInteractionPaserThread&) = delete;

    // Opens the queue and starts its thread, which hands every block to
    // `consumer` and gives it back to the pool. A null consumer opens the queue
    // without a thread (blocks then wait until Stop). False when running
    // already or when no thread could be started.
    bool Start(Consumer consumer);
    // Queues `length` bytes of `address`:`port`; nothing happens while the
    // queue is not running. Bytes that find no block are dropped.
    void Push(uint32_t address, int port, const unsigned char* bytes, int length);
    // True when the thread ended within the wait (or there was none).
    bool Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(kQueueStopWaitMs));
    void WaitLetGo();

    bool IsRunning() const;
    // True on the queue's own thread.
    bool OnQueueThread() const;
    int PendingBytes() const;
    // Data bytes of each queued block, oldest first.
    std::vector<int> QueuedBlockSizes() const;

    // A queued receive block: count byte, then data, and whose bytes they are.
    struct Entry {
        unsigned char* block;
        uint32_t address;
        int port;
    };

private:
    QueueThread<Entry> m_queue;
};

class DELVOCORE_API DelvoInteractionWorkThread {
public:
    // One item; `queuedBefore` is the number of items queued before it was
    // taken (itself included). The thread frees the item afterwards.
    using Consumer = std::function<void(unsigned char* item, int queuedBefore)>;

    DelvoInteractionWorkThread();
    ~DelvoInteractionWorkThread();
    DelvoInteractionWorkThread(const DelvoInteractionWorkThread&) = delete;
    DelvoInteractionWorkThread& operator=(const DelvoInteractionWorkThread&) = delete;

    bool Start(Consumer consumer);
    // Takes over `item` (an AppMempools::Allocbuf buffer): queued, or freed at
    // once when the queue is not running (then false).
    bool Push(unsigned char* item);
    bool Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(kQueueStopWaitMs));
    void WaitLetGo();

    bool IsRunning() const;
    bool OnQueueThread() const;
    int Size() const;

private:
    QueueThread<unsigned char*> m_queue;
};
