#pragma once

// The process-wide pool of receive blocks: 128-byte blocks that carry received
// bytes from a transport's thread to an engine's receive-queue thread. Byte 0
// of a block is the number of data bytes (0 to 127), bytes 1 to 127 the data.
// Blocks are carved from 4,096-byte chunks (32 blocks) that stay with the pool
// while the library is loaded; 3 chunks are made when it is loaded. Free blocks
// are handed out oldest first. Every operation takes the pool's own lock.

#include <cstddef>
#include <cstdint>

#include "delvocore/DelvoExport.h"

class DELVOCORE_API RevBufPools {
public:
    static constexpr int kBlockSize = 128;
    static constexpr int kBlockData = kBlockSize - 1;  // data bytes behind the count byte
    static constexpr int kChunkSize = 4096;
    static constexpr int kBlocksPerChunk = kChunkSize / kBlockSize;
    static constexpr int kInitialChunks = 3;

    // The oldest free block (count byte 0), adding a chunk when none is free.
    // Null when no chunk can be had: then "RevBufPools内存不足!" is shown and
    // logged, whatever the log flag.
    static unsigned char* Take();
    // Back onto the free list; null is ignored.
    static void GiveBack(unsigned char* block);
    // Several at once; logs once.
    static void GiveBack(unsigned char* const* blocks, size_t count);

    // Non-zero: Take and GiveBack log the number of free blocks (LOG_general).
    static void SetLogFlag(int flag);
    static int GetLogFlag();

    // Largest number of chunks the pool may hold; 0 (the default) is no
    // limit. Reaching the limit counts as running out of memory.
    static void SetMaxChunks(size_t chunks);

    static size_t FreeBlocks();
    static size_t ChunkCount();

private:
    RevBufPools() = delete;
};
