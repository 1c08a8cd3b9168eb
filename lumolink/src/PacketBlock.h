#pragma once

// Blocks for received packets. Up to the pool's largest request (1 MiB) a
// packet lives in an AppMempools block; a larger one (the total length limit
// allows up to 16 MiB by default) gets a heap block of the same layout: a
// size class of its own in front of an APPMemBlockHeader, then the data area,
// so that every AppMempools data operation (AddBytes, GetbufDatasize,
// ConvertToString, ...) works on it unchanged. Only the release differs: free
// every packet block through PacketBlock::Free, which tells the two apart.

#include <cstdint>

#include "iportlink/AppMempools.h"

namespace lumolink {

struct PacketBlock {
    // A block whose capacity holds at least `size` data bytes (data size 0),
    // or null when `size` is 0, above kMaxSize or the memory is not there.
    static char* Alloc(uint64_t size);
    static void Free(char* block);
    // True for a heap block made by Alloc.
    static bool IsHeapBlock(const char* block);

    // Largest block Alloc makes: 1 GiB plus room for a header and a NUL.
    static constexpr uint64_t kMaxSize = (uint64_t{1} << 30) + 128;
};

}  // namespace lumolink
