// The receive block pool and the engine's two queues: how bytes fill blocks,
// how senders are kept apart, running out of blocks, and stopping with items
// queued or a consumer that does not return.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "EngineTestSupport.h"
#include "delvocore/DelvoQueues.h"
#include "delvocore/RevBufPools.h"
#include "iportlink/AppMempools.h"

namespace {

using namespace enginetest;

// ---- RevBufPools ----------------------------------------------------------------------------------------

TEST(RevBufPools, HandsOutTheOldestFreeBlockAndGrowsByAChunk) {
    // The chunk count is taken before draining, because emptying every free block makes the next
    // Take grow the pool by exactly one chunk.
    const size_t chunks = RevBufPools::ChunkCount();
    ASSERT_GE(chunks, static_cast<size_t>(RevBufPools::kInitialChunks));
    const size_t free = RevBufPools::FreeBlocks();
    std::vector<unsigned char*> taken;
    for (size_t i = 0; i < free; ++i) taken.push_back(RevBufPools::Take());
    EXPECT_EQ(RevBufPools::FreeBlocks(), 0u);
    // With no free block left, Take adds a chunk and hands out one of its blocks, so
    // kBlocksPerChunk - 1 of that chunk stay free.
    unsigned char* extra = RevBufPools::Take();
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(RevBufPools::ChunkCount(), chunks + 1);
    EXPECT_EQ(RevBufPools::FreeBlocks(), static_cast<size_t>(RevBufPools::kBlocksPerChunk - 1));
    EXPECT_EQ(extra[0], 0) << "count byte";

    // First in, first out: a block given back goes behind the free ones.
    RevBufPools::GiveBack(taken[0]);
    // A given-back block queues behind the new chunk's kBlocksPerChunk - 1 free blocks, so exactly
    // that many Takes pass before it comes out again.
    for (int i = 0; i < RevBufPools::kBlocksPerChunk - 1; ++i) EXPECT_NE(RevBufPools::Take(), taken[0]);
    EXPECT_EQ(RevBufPools::Take(), taken[0]);
    taken.push_back(extra);
    // Every drained block and the extra one go back in one call, so later tests start from a pool
    // with free blocks.
    RevBufPools::GiveBack(taken.data(), taken.size());
}

TEST(RevBufPools, LogsFreeBlocksWhenAsked) {
    // While the flag is set, each Take logs the remaining count, and a batch GiveBack writes a
    // single recovery line however many blocks it returns.
    RevBufPools::SetLogFlag(1);
    const size_t mark = LogMark();
    unsigned char* a = RevBufPools::Take();
    unsigned char* b = RevBufPools::Take();
    unsigned char* both[] = {a, b};
    RevBufPools::GiveBack(both, 2);
    RevBufPools::SetLogFlag(0);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[RevBufPools]申请内存接收缓存，剩余 "), 2u);
    EXPECT_EQ(Count(log, "[[recovery]]pools "), 1u) << "several blocks at once log once";
    // With the flag cleared, this take and give-back add nothing after the earlier text.
    RevBufPools::GiveBack(RevBufPools::Take());
    EXPECT_EQ(LogSince(mark), log) << "flag off: nothing";
}

// Out of blocks: the message and the log record, null, and a queue push that
// drops the bytes it has no block for.
TEST(RevBufPools, ExhaustionDropsBytesWithoutWritingThroughNull) {
    // Earlier shown messages are cleared so that only the two caused here are counted.
    TakeShown();
    // Capping the chunk count at its current value stops Take from growing the pool, so draining
    // down to one free block leaves room for exactly one queue block.
    RevBufPools::SetMaxChunks(RevBufPools::ChunkCount());
    std::vector<unsigned char*> taken;
    while (RevBufPools::FreeBlocks() > 1) taken.push_back(RevBufPools::Take());

    DelvoInteractionPaserThread queue;
    ASSERT_TRUE(queue.Start(nullptr));
    const size_t mark = LogMark();
    const Bytes bytes(300, 0x5A);
    // The 300 bytes need three blocks of 127, but only one is free. That block takes 127 bytes,
    // the next Take fails and the other 173 are dropped. Together with the direct Take below, that
    // gives two failures: two shown messages and two zero-remaining log lines.
    queue.Push(kLoopback, 1, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(queue.QueuedBlockSizes(), (std::vector<int>{127}));
    EXPECT_EQ(queue.PendingBytes(), 127);
    EXPECT_EQ(RevBufPools::Take(), nullptr);
    const auto shown = TakeShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "RevBufPools内存不足!");
    EXPECT_EQ(Count(LogSince(mark), "[RevBufPools]申请内存接收缓存，剩余 0 块"), 2u);

    // Stop returns the queue's block, the drained blocks go back and the cap is reset, so later
    // tests can grow the pool again.
    queue.Stop();
    RevBufPools::GiveBack(taken.data(), taken.size());
    RevBufPools::SetMaxChunks(0);
}

// ---- receive queue --------------------------------------------------------------------------------------

TEST(DelvoInteractionPaserThread, FillsBlocksOfOneSenderAndKeepsSendersApart) {
    DelvoInteractionPaserThread queue;
    const Bytes bytes(600, 0x11);
    // Before Start, Push does nothing and takes no block.
    queue.Push(kLoopback, 1, bytes.data(), 600);
    EXPECT_TRUE(queue.QueuedBlockSizes().empty()) << "not running: nothing happens";

    ASSERT_TRUE(queue.Start(nullptr));
    const size_t freeBefore = RevBufPools::FreeBlocks();
    queue.Push(kLoopback, 1, bytes.data(), 600);
    // 600 bytes split as 4 × 127 + 92, giving five blocks.
    EXPECT_EQ(queue.QueuedBlockSizes(), (std::vector<int>{127, 127, 127, 127, 92}));
    queue.Push(kLoopback, 1, bytes.data(), 20);
    // The same address and port append to the newest block, and 92 + 20 = 112 still fits in 127.
    EXPECT_EQ(queue.QueuedBlockSizes(), (std::vector<int>{127, 127, 127, 127, 112})) << "into the newest block";
    queue.Push(kLoopback, 2, bytes.data(), 5);  // another port: another sender
    queue.Push(kLoopback, 2, bytes.data(), 5);
    queue.Push(kLoopback + 1, 2, bytes.data(), 5);
    // Port 2 opens a block that its second push fills to 10, and the new address opens another of
    // 5. That makes seven blocks holding 4 × 127 + 112 + 10 + 5 = 635 bytes.
    EXPECT_EQ(queue.QueuedBlockSizes(), (std::vector<int>{127, 127, 127, 127, 112, 10, 5}));
    EXPECT_EQ(queue.PendingBytes(), 635);
    EXPECT_EQ(RevBufPools::FreeBlocks() + 7, freeBefore);

    EXPECT_TRUE(queue.Stop());
    // Stop gives all seven queued blocks back to the pool.
    EXPECT_EQ(RevBufPools::FreeBlocks(), freeBefore) << "queued blocks go back";
    EXPECT_FALSE(queue.IsRunning());
    queue.Push(kLoopback, 1, bytes.data(), 600);
    EXPECT_EQ(RevBufPools::FreeBlocks(), freeBefore);
}

TEST(DelvoInteractionPaserThread, TheThreadSeesEveryByteWithItsSenderInOrder) {
    struct Piece {
        uint32_t address;
        int port;
        Bytes bytes;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Piece> got;
    size_t total = 0;
    DelvoInteractionPaserThread queue;
    // The consumer gets the sender, one block's bytes and a pending total, which counts this
    // block, so it is never below n.
    ASSERT_TRUE(queue.Start([&](uint32_t a, int p, const unsigned char* d, int n, int pending) {
        EXPECT_GE(pending, n);
        std::lock_guard<std::mutex> g(lock);
        got.push_back({a, p, Bytes(d, d + n)});
        total += n;
        changed.notify_all();
    }));
    Bytes sent;
    // Chunks of 1 to 300 bytes rotate over three addresses, so consecutive pushes change sender,
    // and each byte holds its stream position modulo 256.
    for (int i = 0; i < 2000; ++i) {
        Bytes chunk(static_cast<size_t>(1 + i % 300));
        for (auto& b : chunk) b = static_cast<uint8_t>(sent.size() + (&b - chunk.data()));
        queue.Push(static_cast<uint32_t>(i % 3), 7, chunk.data(), static_cast<int>(chunk.size()));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    {
        std::unique_lock<std::mutex> g(lock);
        // Waits until the callback has received as many bytes as were pushed.
        ASSERT_TRUE(changed.wait_for(g, kDeadline, [&] { return total == sent.size(); }));
    }
    EXPECT_TRUE(queue.Stop());
    Bytes joined;
    for (const Piece& p : got) {
        // No delivered block carries more than 127 bytes.
        EXPECT_LE(p.bytes.size(), 127u);
        joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    }
    EXPECT_EQ(joined, sent);
    // Chunk i came from address i % 3: the first byte of each block is from
    // the sender the block names.
    size_t at = 0;
    std::vector<uint32_t> senderOf(sent.size());
    for (int i = 0; i < 2000; ++i)
        for (int k = 0; k < 1 + i % 300; ++k) senderOf[at++] = static_cast<uint32_t>(i % 3);
    at = 0;
    for (const Piece& p : got) {
        // Every byte in a piece was pushed from that piece's address, so blocks never mix senders.
        for (size_t k = 0; k < p.bytes.size(); ++k) EXPECT_EQ(senderOf[at + k], p.address);
        at += p.bytes.size();
    }
}

// ---- stopping ------------------------------------------------------------------------------------------------

TEST(DelvoInteractionWorkThread, StopFreesQueuedItemsAndAStoppedQueueRefuses) {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false;
    DelvoInteractionWorkThread queue;
    // The consumer blocks inside the first item until released, which keeps the other four queued.
    ASSERT_TRUE(queue.Start([&](unsigned char*, int) {
        std::unique_lock<std::mutex> g(lock);
        inside = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Push(AppMempools::Allocbuf(100)));
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, kDeadline, [&] { return inside; }));
    }
    // The thread holds one item and four remain queued.
    EXPECT_EQ(queue.Size(), 4);
    // The consumer is released from another thread while Stop waits, within twice
    // kQueueStopWaitMs.
    std::thread releaser([&] {
        std::this_thread::yield();
        std::lock_guard<std::mutex> g(lock);
        release = true;
        changed.notify_all();
    });
    // Stop returns true once the consumer has left, and the queue ends empty.
    EXPECT_TRUE(queue.Stop(std::chrono::milliseconds(kQueueStopWaitMs * 2)));
    releaser.join();
    EXPECT_EQ(queue.Size(), 0);
    // A stopped queue refuses the push and frees the buffer instead of queuing it.
    EXPECT_FALSE(queue.Push(AppMempools::Allocbuf(100))) << "freed, not queued";
}

TEST(DelvoInteractionWorkThread, AConsumerThatDoesNotReturnIsLetGoAfterTheWait) {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false;
    int runs = 0;
    {
        DelvoInteractionWorkThread queue;
        ASSERT_TRUE(queue.Start([&](unsigned char*, int) {
            std::unique_lock<std::mutex> g(lock);
            ++runs;
            inside = true;
            changed.notify_all();
            changed.wait(g, [&] { return release; });
        }));
        queue.Push(AppMempools::Allocbuf(10));
        queue.Push(AppMempools::Allocbuf(10));
        {
            std::unique_lock<std::mutex> g(lock);
            ASSERT_TRUE(changed.wait_for(g, kDeadline, [&] { return inside; }));
        }
        // The 50 ms wait ends while the consumer is still blocked, so Stop returns false, lets the
        // thread go and leaves the queue not running.
        EXPECT_FALSE(queue.Stop(std::chrono::milliseconds(50)));
        EXPECT_FALSE(queue.IsRunning());
        // The restarted queue gets a fresh thread, and the let-go thread keeps nothing of it.
        ASSERT_TRUE(queue.Start([](unsigned char*, int) {})) << "a new thread with a queue of its own";
        EXPECT_TRUE(queue.Stop());
        {
            std::lock_guard<std::mutex> g(lock);
            release = true;
        }
        // The let-go thread is released only after the new one has stopped, so it finishes its one
        // item and exits before the destructor returns.
        changed.notify_all();
        // The destructor waits for the let-go thread.
    }
    // Only the blocked item ran, and the second pushed item was never handed to a consumer.
    EXPECT_EQ(runs, 1) << "the let-go thread runs no further item";
}

}  // namespace
