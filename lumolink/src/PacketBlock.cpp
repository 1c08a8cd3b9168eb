#include "PacketBlock.h"

#include <cstdlib>
#include <new>

namespace lumolink {
namespace {

// Marks the size class of a heap block (in its carvedCount, which a pool class
// never reaches: it counts blocks carved from 512 KiB slabs).
constexpr uint32_t kHeapMark = 0x4C554D4Fu;

// What precedes a heap block's header: its own size class, padded so that the
// header, and with it the data area, stays 16-byte aligned.
struct alignas(16) HeapPrefix {
    APPMemblockClass cls;
};
static_assert(sizeof(HeapPrefix) == 32, "the block header follows 32 bytes after the heap allocation");

APPMemBlockHeader* HeaderOf(char* block) { return reinterpret_cast<APPMemBlockHeader*>(block); }

}  // namespace

char* PacketBlock::Alloc(uint64_t size) {
    if (size == 0 || size > kMaxSize) return nullptr;
    if (size <= kAppMemMaxRequest) return AppMempools::Alloc(static_cast<int32_t>(size));
    const uint64_t capacity = (size + kAppMemClassStep - 1) / kAppMemClassStep * kAppMemClassStep;
    void* memory = std::aligned_alloc(16, sizeof(HeapPrefix) + kAppMemBlockHeaderSize + capacity);
    if (memory == nullptr) return nullptr;
    auto* prefix = new (memory) HeapPrefix{{kHeapMark, 0, static_cast<uint32_t>(capacity), nullptr}};
    char* block = static_cast<char*>(memory) + sizeof(HeapPrefix);
    new (block) APPMemBlockHeader{&prefix->cls, nullptr, 0};
    return block;
}

bool PacketBlock::IsHeapBlock(const char* block) {
    if (block == nullptr) return false;
    const auto* header = reinterpret_cast<const APPMemBlockHeader*>(block);
    // The pointer comparison comes first: only a heap block's class sits
    // right in front of its header, so the mark is read only there.
    const auto* own = reinterpret_cast<const APPMemblockClass*>(block - sizeof(HeapPrefix));
    return header->owner == own && own->carvedCount == kHeapMark;
}

void PacketBlock::Free(char* block) {
    if (block == nullptr) return;
    if (IsHeapBlock(block)) {
        HeaderOf(block)->owner = nullptr;
        std::free(block - sizeof(HeapPrefix));
        return;
    }
    AppMempools::Free(block);
}

}  // namespace lumolink
