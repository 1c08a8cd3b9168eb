#include "iportlink/AppMempools.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "iportlink/MessageBox.h"

namespace {

// The one process-wide pool lock. It is recursive (AllocInLarge takes it again
// from inside Alloc) and deliberately small: an owner word plus a depth. An
// uncontended lock is one compare-and-swap, an unlock one release store. The
// lock is held for a few dozen instructions (longer only while a new slab comes
// from the heap), so a thread that finds it taken, typically the engine's
// parser thread freeing while the receive thread allocates, spins briefly and
// then yields, instead of sleeping in the kernel and waiting for a wake-up
// call as a mutex waiter would.
//
// It is constant-initialised and trivially destructible: it is ready before any
// load hook of any library runs and stays usable after the unload hook.
class PoolLock {
public:
    constexpr PoolLock() = default;

    void lock() {
        const uintptr_t self = Self();
        // Only this thread ever stores `self`, so seeing it means we hold the lock.
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        uintptr_t expected = 0;
        if (!m_owner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            Contended(self);
        }
        m_depth = 1;
    }

    void unlock() {
        if (--m_depth == 0) m_owner.store(0, std::memory_order_release);
    }

private:
    // The thread pointer (the address of the thread's control block, which is
    // also what pthread_self() returns): unique among live threads, never 0,
    // and read without a call, where a thread_local in a shared library would
    // cost one.
    static uintptr_t Self() {
#if defined(__x86_64__) && __has_builtin(__builtin_thread_pointer)
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
        return static_cast<uintptr_t>(pthread_self());
#endif
    }

    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }

    __attribute__((noinline)) void Contended(uintptr_t self) {
        for (unsigned spins = 0;; ++spins) {
            if (m_owner.load(std::memory_order_relaxed) == 0) {
                uintptr_t expected = 0;
                if (m_owner.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return;
                }
            }
            // The holder may have been preempted (or be inside the heap for a
            // new slab): after a short spin, give the processor away.
            if (spins < 100) {
                Pause();
            } else {
                sched_yield();
            }
        }
    }

    std::atomic<uintptr_t> m_owner{0};  // pthread_self() of the holder, 0 when free
    uint32_t m_depth = 0;               // touched only by the holder
};

class PoolGuard {
public:
    explicit PoolGuard(PoolLock& lock) : m_lock(lock) { m_lock.lock(); }
    ~PoolGuard() { m_lock.unlock(); }
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;

private:
    PoolLock& m_lock;
};

// A slab record and its link in the slab list (in the order obtained).
struct Slab {
    LARGE_BLOCK block;
    Slab* next;
};

// Smallest number of slab bytes a block can take: header plus one class step.
// A slab with fewer free bytes can serve no request again.
constexpr uint32_t kSmallestCarve = kAppMemBlockHeaderSize + kAppMemClassStep;

static_assert(kAppMemBlockHeaderSize % alignof(APPMemBlockHeader) == 0 &&
                  kAppMemClassStep % alignof(APPMemBlockHeader) == 0,
              "every block carved from a slab keeps the header's alignment");

// All pool state. Plain pointers and counters only: constant-initialised, so
// it is valid before the load hook runs, whatever the order of static
// initialisation, and nothing about it is destroyed at exit behind the unload
// hook's back.
struct PoolState {
    PoolLock lock;
    // The class table: kAppMemClassCount records in ascending capacity, which
    // live in the first slab. Null before Init and after UnInit.
    APPMemblockClass* pools = nullptr;
    uint32_t poolCount = 0;
    // Every slab, in the order obtained.
    Slab* firstSlab = nullptr;
    Slab* lastSlab = nullptr;
    size_t slabCount = 0;
    // First slab (in list order) with at least kSmallestCarve free bytes; the
    // slabs before it are full, so first fit may start its scan here.
    Slab* firstOpen = nullptr;
};

constinit PoolState g_pool;

Slab* ObtainSlab(uint32_t size) noexcept {
    char* base = new (std::nothrow) char[size];
    if (base == nullptr) return nullptr;
    Slab* slab = new (std::nothrow) Slab{{base, size, size}, nullptr};
    if (slab == nullptr) delete[] base;
    return slab;
}

void AppendSlab(Slab* slab) {
    if (g_pool.lastSlab != nullptr) {
        g_pool.lastSlab->next = slab;
    } else {
        g_pool.firstSlab = slab;
    }
    g_pool.lastSlab = slab;
    ++g_pool.slabCount;
    if (g_pool.firstOpen == nullptr && slab->block.free >= kSmallestCarve) g_pool.firstOpen = slab;
}

// Class index of a request of 1 .. kAppMemMaxRequest bytes: a multiple of 64
// gets exactly that capacity, anything else the class one above the next
// multiple of 64 (1 -> 128, 65 -> 192). Requests above 1,048,512 that are not
// a multiple of 64 would point one past the table; they get the last class,
// whose capacity still holds them.
uint32_t ClassIndex(int32_t size) {
    const uint32_t s = static_cast<uint32_t>(size);
    const uint32_t index = s % kAppMemClassStep == 0 ? s / kAppMemClassStep - 1 : s / kAppMemClassStep + 1;
    return std::min(index, kAppMemClassCount - 1);
}

APPMemBlockHeader* Header(char* block) { return reinterpret_cast<APPMemBlockHeader*>(block); }

void Refuse(const char* text) { ShowMessageBox(nullptr, text, MB_OK); }

}  // namespace

void AppMempools::Init() {
    PoolGuard guard(g_pool.lock);
    if (g_pool.pools != nullptr) return;  // already set up
    InitLargeBlock();
}

void AppMempools::UnInit() {
    PoolGuard guard(g_pool.lock);
    g_pool.pools = nullptr;
    g_pool.poolCount = 0;
    UinitLargeBlock();
    // The lock is a plain word with nothing to destroy. It stays usable, so a
    // request that arrives after unloading gets null instead of freed memory.
}

void AppMempools::InitLargeBlock() {
    PoolGuard guard(g_pool.lock);

    // The first slab holds exactly the class records and serves no block.
    Slab* first = ObtainSlab(kAppMemClassCount * sizeof(APPMemblockClass));
    if (first == nullptr) return;  // no classes: every request gets null
    AppendSlab(first);
    LARGE_BLOCK& b = first->block;
    auto* records = reinterpret_cast<APPMemblockClass*>(b.base);
    uint32_t count = 0;
    while (b.free >= sizeof(APPMemblockClass)) {
        char* at = b.base + (b.size - b.free);
        b.free -= sizeof(APPMemblockClass);
        ++count;
        new (at) APPMemblockClass{0, 0, count * kAppMemClassStep, nullptr};
    }
    if (g_pool.firstOpen == first) g_pool.firstOpen = nullptr;
    g_pool.pools = records;
    g_pool.poolCount = count;

    // Reserve so that the first requests are served without heap calls; a
    // slab the heap cannot give now is simply skipped.
    for (int i = 0; i < kAppMemInitialSlabs; ++i) {
        if (Slab* slab = ObtainSlab(kAppMemSlabSize)) AppendSlab(slab);
    }
}

void AppMempools::UinitLargeBlock() {
    PoolGuard guard(g_pool.lock);
    for (Slab* slab = g_pool.firstSlab; slab != nullptr;) {
        Slab* next = slab->next;
        delete[] slab->block.base;
        delete slab;
        slab = next;
    }
    g_pool.firstSlab = g_pool.lastSlab = g_pool.firstOpen = nullptr;
    g_pool.slabCount = 0;
}

// Carves `size` bytes plus a block header, first fit over the slabs in the
// order obtained. A block too big for a standard slab gets a slab of exactly
// its own size; nothing is ever carved past a slab's end.
char* AppMempools::AllocInLarge(uint32_t size) {
    PoolGuard guard(g_pool.lock);
    const uint32_t needed = size + kAppMemBlockHeaderSize;

    Slab* slab = g_pool.firstOpen;
    while (slab != nullptr && slab->block.free < needed) slab = slab->next;
    if (slab == nullptr) {
        slab = ObtainSlab(std::max(needed, kAppMemSlabSize));
        if (slab == nullptr) throw std::bad_alloc();
        AppendSlab(slab);
    }

    LARGE_BLOCK& b = slab->block;
    char* carved = b.base + (b.size - b.free);
    b.free -= needed;
    if (slab == g_pool.firstOpen) {
        while (g_pool.firstOpen != nullptr && g_pool.firstOpen->block.free < kSmallestCarve) {
            g_pool.firstOpen = g_pool.firstOpen->next;
        }
    }
    return carved;
}

char* AppMempools::Alloc(int32_t size) {
    // Caller errors are refused before the lock is taken.
    if (size < 1 || static_cast<uint32_t>(size) > kAppMemMaxRequest) return nullptr;
    const uint32_t index = ClassIndex(size);

    PoolGuard guard(g_pool.lock);
    if (g_pool.pools == nullptr) return nullptr;  // before Init or after UnInit
    APPMemblockClass* cls = &g_pool.pools[index];

    if (APPMemBlockHeader* head = cls->freeHead) {
        cls->freeHead = head->nextFree;
        --cls->freeCount;
        head->nextFree = nullptr;
        return reinterpret_cast<char*>(head);
    }

    char* block = AllocInLarge(cls->capacity);
    ++cls->carvedCount;
    new (block) APPMemBlockHeader{cls, nullptr, 0};
    return block;
}

void AppMempools::Free(char* block) {
    if (block == nullptr) return;
    APPMemBlockHeader* h = Header(block);
    h->nextFree = nullptr;
    h->dataSize = 0;
    APPMemblockClass* cls = h->owner;

    PoolGuard guard(g_pool.lock);
    h->nextFree = cls->freeHead;
    cls->freeHead = h;
    ++cls->freeCount;
}

void AppMempools::FreeList(std::list<char*>& blocks) {
    for (char* block : blocks) Free(block);
    blocks.clear();
}

unsigned char* AppMempools::Allocbuf(int32_t size) {
    char* block = Alloc(size);
    return block != nullptr ? GetDatabuf(block) : nullptr;
}

void AppMempools::Freebuf(unsigned char* data) {
    if (data != nullptr) Free(GetMemBlock(data));
}

uint32_t AppMempools::Getbufsize(char* block) { return block != nullptr ? Header(block)->owner->capacity : 0; }

uint32_t AppMempools::GetbufDatasize(char* block) { return block != nullptr ? Header(block)->dataSize : 0; }

uint32_t AppMempools::Getbuffreeszie(char* block) {
    return block != nullptr ? Header(block)->owner->capacity - Header(block)->dataSize : 0;
}

uint32_t AppMempools::SetbufDatasize(char* block, uint32_t length) {
    if (block == nullptr) return 0;
    const uint32_t capacity = Getbufsize(block);
    if (length > capacity) {
        Refuse("Buffer设置数据大小越界!");
        return capacity;
    }
    Header(block)->dataSize = length;
    return length;
}

// Lengths are compared in 64 bits: `length + 2` must not wrap for a length
// near 4 GiB and let a huge copy through.

uint32_t AppMempools::Memcpy(char* block, const void* source, uint32_t length) {
    if (block == nullptr || source == nullptr || length == 0) return 0;
    if (length > Getbufsize(block)) {
        Refuse("Buffer拷贝数组越界!");
        return 0;
    }
    // memmove: the source may lie in this block's own data.
    std::memmove(GetDatabuf(block), source, length);
    Header(block)->dataSize = length;
    return length;
}

uint32_t AppMempools::Memcpystr(char* block, const char* text, uint32_t length) {
    if (block == nullptr || text == nullptr || length == 0) return 0;
    if (uint64_t{length} + 2 > Getbufsize(block)) {
        Refuse("Buffer拷贝字符串越界!");
        return 0;
    }
    unsigned char* data = GetDatabuf(block);
    std::memmove(data, text, length);
    data[length] = 0;
    data[length + 1] = 0;
    // The two zero bytes count as data here (they do not in Addstring).
    Header(block)->dataSize = length + 2;
    return length + 2;
}

uint32_t AppMempools::Addstring(char* block, const char* text, uint32_t length) {
    if (block == nullptr || text == nullptr || length == 0) return 0;
    if (uint64_t{length} + 2 > Getbuffreeszie(block)) {
        Refuse("Buffer添加字符串越界!");
        return 0;
    }
    APPMemBlockHeader* h = Header(block);
    unsigned char* end = GetDatabuf(block) + h->dataSize;
    std::memmove(end, text, length);
    end[length] = 0;
    end[length + 1] = 0;
    h->dataSize += length;
    return length;
}

uint32_t AppMempools::AddBytes(char* block, const void* bytes, uint32_t length) {
    if (block == nullptr) return 0;
    APPMemBlockHeader* h = Header(block);
    if (bytes == nullptr || length == 0) return h->dataSize;
    if (length > Getbuffreeszie(block)) {
        Refuse("Buffer添加字节数组越界!");
        return 0;
    }
    std::memmove(GetDatabuf(block) + h->dataSize, bytes, length);
    h->dataSize += length;
    return length;
}

uint32_t AppMempools::Addchars(char* block, const char* chars, uint32_t length) {
    return AddBytes(block, chars, length);
}

uint32_t AppMempools::TryAddBytes(char* block, const void* bytes, uint32_t length) {
    if (block == nullptr || bytes == nullptr || length == 0) return 0;
    const uint32_t n = std::min(length, Getbuffreeszie(block));
    if (n == 0) return 0;
    APPMemBlockHeader* h = Header(block);
    std::memmove(GetDatabuf(block) + h->dataSize, bytes, n);
    h->dataSize += n;
    return n;
}

unsigned char* AppMempools::Atdatabuf(char* block, uint32_t offset) {
    if (block == nullptr || offset >= Header(block)->dataSize) return nullptr;
    return GetDatabuf(block) + offset;
}

unsigned char* AppMempools::Rightatdatabuf(char* block, uint32_t count) {
    if (block == nullptr) return nullptr;
    const uint32_t size = Header(block)->dataSize;
    if (count >= size) return nullptr;
    return GetDatabuf(block) + (size - count);
}

const char* AppMempools::ConvertToString(char* block, uint32_t length) {
    if (block == nullptr) return nullptr;
    if (uint64_t{length} + 2 > Getbufsize(block)) {
        Refuse("Buffer转换成字符串超过最大长度!");
        return nullptr;
    }
    unsigned char* data = GetDatabuf(block);
    data[length] = 0;
    data[length + 1] = 0;
    return reinterpret_cast<const char*>(data);
}

uint32_t AppMempools::GetClassFreeCount(uint32_t capacity) {
    if (capacity == 0 || capacity % kAppMemClassStep != 0 || capacity > kAppMemMaxRequest) return 0;
    PoolGuard guard(g_pool.lock);
    if (g_pool.pools == nullptr) return 0;
    return g_pool.pools[capacity / kAppMemClassStep - 1].freeCount;
}

size_t AppMempools::GetSlabCount() {
    PoolGuard guard(g_pool.lock);
    return g_pool.slabCount;
}

// The pools exist for exactly as long as the library is loaded. Priority 101
// runs the set-up before every other constructor of this library (the log uses
// the pools from its own) and the tear-down after every other destructor.
// Libraries that use this one are set up after it and torn down before it.
__attribute__((constructor(101))) static void LoadAppMempools() { AppMempools::Init(); }
__attribute__((destructor(101))) static void UnloadAppMempools() { AppMempools::UnInit(); }
