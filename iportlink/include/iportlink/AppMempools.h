#pragma once

// Process-wide pool of byte buffers ("blocks") for data that passes between
// threads. A block is a header followed by a data area whose capacity is one
// of 16,384 size classes (64, 128, ... 1,048,576 bytes). Freed blocks go onto
// their class's free list (last freed, first reused) and are never returned to
// the heap while the library is loaded; new blocks are carved from large slabs.

#include <cstddef>
#include <cstdint>
#include <list>

#include "iportlink/IPortLinkExport.h"

struct APPMemblockClass;

// Header in front of every block's data area. The data area begins exactly
// kAppMemBlockHeaderSize bytes after the block pointer; callers rely on that
// distance (GetDatabuf, GetMemBlock).
struct alignas(16) APPMemBlockHeader {
    APPMemblockClass* owner;      // the block's class; set when carved, never changed
    APPMemBlockHeader* nextFree;  // link on the free list; null while in use
    uint32_t dataSize;            // data bytes held, 0 .. capacity
};
inline constexpr uint32_t kAppMemBlockHeaderSize = sizeof(APPMemBlockHeader);
static_assert(kAppMemBlockHeaderSize == 32, "data areas stay 16-byte aligned");

// One size class.
struct APPMemblockClass {
    uint32_t carvedCount;         // blocks ever carved (statistics)
    uint32_t freeCount;           // blocks on the free list now
    uint32_t capacity;            // data bytes of each block, a multiple of kAppMemClassStep
    APPMemBlockHeader* freeHead;  // last freed block, or null
};

// One slab obtained from the heap; carving takes bytes from the front.
struct LARGE_BLOCK {
    char* base;
    uint32_t size;
    uint32_t free;  // bytes not yet carved, at base + (size - free)
};

inline constexpr uint32_t kAppMemClassStep = 64;
inline constexpr uint32_t kAppMemClassCount = 16384;
inline constexpr uint32_t kAppMemMaxRequest = kAppMemClassStep * kAppMemClassCount;  // 1,048,576
inline constexpr uint32_t kAppMemSlabSize = 0x80000;                                 // 524,288
inline constexpr int kAppMemInitialSlabs = 5;

class IPORTLINK_API AppMempools {
public:
    // Run once per process from the library's load and unload hooks.
    static void Init();
    static void UnInit();

    // A block of at least `size` bytes (1 .. 1,048,576) with data size 0, or
    // null for a size outside that range. Class index: a multiple of 64 gets
    // exactly that capacity; any other size the class one above the next
    // multiple of 64 (1 -> 128, 65 -> 192).
    static char* Alloc(int32_t size);
    static void Free(char* block);
    // Frees every block of the list in order, then empties it.
    static void FreeList(std::list<char*>& blocks);
    // Alloc, then the data pointer (null when Alloc gave null).
    static unsigned char* Allocbuf(int32_t size);
    static void Freebuf(unsigned char* data);

    static unsigned char* GetDatabuf(char* block) {
        return reinterpret_cast<unsigned char*>(block) + kAppMemBlockHeaderSize;
    }
    static char* GetMemBlock(unsigned char* data) { return reinterpret_cast<char*>(data) - kAppMemBlockHeaderSize; }

    static uint32_t Getbufsize(char* block);
    static uint32_t GetbufDatasize(char* block);
    static uint32_t Getbuffreeszie(char* block);

    // The data operations below refuse to overflow a block: they show their
    // message through the message handler and leave the block as it was.
    static uint32_t SetbufDatasize(char* block, uint32_t length);
    static uint32_t Memcpy(char* block, const void* source, uint32_t length);
    static uint32_t Memcpystr(char* block, const char* text, uint32_t length);
    static uint32_t Addstring(char* block, const char* text, uint32_t length);
    static uint32_t AddBytes(char* block, const void* bytes, uint32_t length);
    static uint32_t Addchars(char* block, const char* chars, uint32_t length);
    // Appends as much as fits; never shows a message.
    static uint32_t TryAddBytes(char* block, const void* bytes, uint32_t length);
    static unsigned char* Atdatabuf(char* block, uint32_t offset);
    static unsigned char* Rightatdatabuf(char* block, uint32_t count);
    static const char* ConvertToString(char* block, uint32_t length);

    // Statistics for tests and diagnostics (taken under the lock).
    static uint32_t GetClassFreeCount(uint32_t capacity);
    static size_t GetSlabCount();

private:
    AppMempools() = delete;
    ~AppMempools() = delete;

    static void InitLargeBlock();
    static void UinitLargeBlock();
    static char* AllocInLarge(uint32_t size);
    // The class table, the slab list and the process-wide recursive lock live
    // in the implementation, where their construction order is under control.
};

// Owns one block and frees it when it goes out of scope. Exactly one owner per
// block: copying or assigning transfers the block (the source becomes empty),
// and taking a new block frees the one held before.
class AutoAppMempoolsBlockPtr {
public:
    AutoAppMempoolsBlockPtr() = default;
    AutoAppMempoolsBlockPtr(char* block) : m_block(block) {}
    AutoAppMempoolsBlockPtr(AutoAppMempoolsBlockPtr& other) : m_block(other.Release()) {}
    AutoAppMempoolsBlockPtr(AutoAppMempoolsBlockPtr&& other) noexcept : m_block(other.Release()) {}
    ~AutoAppMempoolsBlockPtr() { Reset(nullptr); }

    AutoAppMempoolsBlockPtr& operator=(char* block) {
        if (block != m_block) Reset(block);
        return *this;
    }
    AutoAppMempoolsBlockPtr& operator=(AutoAppMempoolsBlockPtr& other) {
        if (&other != this) Reset(other.Release());
        return *this;
    }
    AutoAppMempoolsBlockPtr& operator=(AutoAppMempoolsBlockPtr&& other) noexcept {
        if (&other != this) Reset(other.Release());
        return *this;
    }

    int IsNull() const { return m_block == nullptr; }
    operator char*() const { return m_block; }
    const char* GetDatabuf() const {
        return m_block ? reinterpret_cast<const char*>(AppMempools::GetDatabuf(m_block)) : nullptr;
    }
    uint32_t GetDataSize() const { return m_block ? AppMempools::GetbufDatasize(m_block) : 0; }

    // Gives up the block without freeing it.
    char* Release() {
        char* b = m_block;
        m_block = nullptr;
        return b;
    }

private:
    void Reset(char* block) {
        if (m_block != nullptr) AppMempools::Free(m_block);
        m_block = block;
    }

    char* m_block = nullptr;
};
