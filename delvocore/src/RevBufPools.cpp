/*
 * Hands out fixed-size receive blocks cut from large chunks, all kept in one process-wide pool
 * behind a single mutex. Take pops the oldest free block. When the free list is empty it first
 * grows the pool by one chunk, unless maxChunks (0 meaning no cap) is reached or the allocation
 * fails. GiveBack appends blocks to the back of the free list, so blocks are reused in first-in,
 * first-out order. Chunks are freed only when the pool itself is destroyed, so every block stays
 * valid memory while the library is loaded. A shared atomic flag turns on logging of the free
 * count.
 */
#include "delvocore/RevBufPools.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace {

struct Pool {
    std::mutex lock;
    std::vector<unsigned char*> chunks;
    std::deque<unsigned char*> freeBlocks;  // oldest first
    // 0 means no cap; setting a cap below the current chunk count stops growth but frees nothing.
    size_t maxChunks = 0;

    Pool() {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < RevBufPools::kInitialChunks; ++i) AddChunk();
    }
    ~Pool() {
        for (unsigned char* c : chunks) delete[] c;
    }

    // Under the lock.
    bool AddChunk() {
        if (maxChunks != 0 && chunks.size() >= maxChunks) return false;
        auto* chunk = new (std::nothrow) unsigned char[RevBufPools::kChunkSize];
        if (chunk == nullptr) return false;
        chunks.push_back(chunk);
        for (int i = 0; i < RevBufPools::kBlocksPerChunk; ++i)
            freeBlocks.push_back(chunk + i * RevBufPools::kBlockSize);
        return true;
    }
};

// Built on first use, and at load by the hook below, so that it exists before
// any engine runs; freed when the library is unloaded.
Pool& ThePool() {
    static Pool pool;
    return pool;
}

std::atomic<int> g_logFlag{0};

__attribute__((constructor)) void BuildPoolAtLoad() { ThePool(); }

}  // namespace

unsigned char* RevBufPools::Take() {
    Pool& pool = ThePool();
    unsigned char* block = nullptr;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        // A failed growth leaves the list empty and block null, which leads to the message box and
        // a null return.
        if (pool.freeBlocks.empty()) pool.AddChunk();
        if (!pool.freeBlocks.empty()) {
            block = pool.freeBlocks.front();
            pool.freeBlocks.pop_front();
        }
        left = pool.freeBlocks.size();
    }
    if (block == nullptr) {
        ShowMessageBox(nullptr, "RevBufPools内存不足!", MB_OK);
        CLog::WriteLog(1, CLog::LOG_general, "RevBufPools", "申请内存接收缓存，剩余 %d 块", static_cast<int>(left));
        return nullptr;
    }
    // Only the first byte is cleared; the rest still holds what the block's previous user wrote.
    block[0] = 0;
    if (g_logFlag.load(std::memory_order_relaxed))
        CLog::WriteLog(1, CLog::LOG_general, "RevBufPools", "申请内存接收缓存，剩余 %d 块", static_cast<int>(left));
    return block;
}

void RevBufPools::GiveBack(unsigned char* block) {
    if (block == nullptr) return;
    GiveBack(&block, 1);
}

void RevBufPools::GiveBack(unsigned char* const* blocks, size_t count) {
    if (blocks == nullptr || count == 0) return;
    Pool& pool = ThePool();
    size_t now = 0;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        // Null entries are skipped and nothing checks ownership or duplicates, so a block given
        // back twice enters the list twice.
        for (size_t i = 0; i < count; ++i)
            if (blocks[i] != nullptr) pool.freeBlocks.push_back(blocks[i]);
        now = pool.freeBlocks.size();
    }
    if (g_logFlag.load(std::memory_order_relaxed))
        CLog::WriteLog(1, CLog::LOG_general, "[recovery]", "pools %d 块", static_cast<int>(now));
}

void RevBufPools::SetLogFlag(int flag) { g_logFlag.store(flag != 0 ? 1 : 0); }
int RevBufPools::GetLogFlag() { return g_logFlag.load(); }

void RevBufPools::SetMaxChunks(size_t chunks) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.maxChunks = chunks;
}

size_t RevBufPools::FreeBlocks() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.freeBlocks.size();
}

size_t RevBufPools::ChunkCount() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.chunks.size();
}
