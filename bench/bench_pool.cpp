// Cost of one Allocbuf/Freebuf pair next to malloc/free on exactly the same
// request pattern: sizes of 16 to 2,048 bytes, drawn once from a fixed seed.
//
//   one_thread/<live>: one thread frees the oldest of <live> buffers and takes
//     a new one, again and again (<live> = 1: take and give back at once).
//   handover: one thread takes a buffer and fills it, a second one frees it,
//     as the gateway engine passes received data from its receive thread to
//     its parser thread. The two meet in a small lock-free ring, so that the
//     ring costs next to nothing beside the allocator.
//
// Each iteration is one pair: the time column is nanoseconds per pair. The
// one-thread runs are timed by processor time, so that other load on the
// machine disturbs them less; the handover runs by the wall clock, since the
// freeing thread's work is not in the benchmark thread's processor time. The ratios compare throughputs (bytes
// requested per second), so "pool / malloc >= 2.00" means a pool pair takes at most half the time of a malloc/free
// pair.
//
// When mimalloc is installed (Debian libmimalloc-dev), its
// mi_malloc/mi_free run the same patterns. It is opened with dlopen, not
// linked: linking it would replace malloc for the whole program, baseline
// included.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "iportlink/AppMempools.h"

namespace {

constexpr uint32_t kSeed = 0x9001F00D;
constexpr size_t kSizeCount = size_t{1} << 14;  // a power of two, used as a mask
constexpr int32_t kMinSize = 16;
constexpr int32_t kMaxSize = 2048;

const std::vector<int32_t>& Sizes() {
    static const std::vector<int32_t> sizes = [] {
        std::mt19937 rng(kSeed);
        std::uniform_int_distribution<int32_t> pick(kMinSize, kMaxSize);
        std::vector<int32_t> v(kSizeCount);
        for (int32_t& s : v) s = pick(rng);
        return v;
    }();
    return sizes;
}

// ---- The allocators --------------------------------------------------------

struct Pool {
    static unsigned char* Get(int32_t size) { return AppMempools::Allocbuf(size); }
    static void Put(unsigned char* p) { AppMempools::Freebuf(p); }
};

struct Malloc {
    static unsigned char* Get(int32_t size) {
        return static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    }
    static void Put(unsigned char* p) { std::free(p); }
};

struct MimallocFunctions {
    void* (*malloc)(size_t) = nullptr;
    void (*free)(void*) = nullptr;
};

const MimallocFunctions& MimallocLib() {
    static const MimallocFunctions f = [] {
        MimallocFunctions m;
        void* lib = nullptr;
        for (const char* name : {"libmimalloc.so", "libmimalloc.so.2"}) {
            if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        }
        if (lib == nullptr) return m;
        m.malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(lib, "mi_malloc"));
        m.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
        if (m.malloc == nullptr || m.free == nullptr) m = {};
        return m;  // stays loaded for the whole run
    }();
    return f;
}

struct Mimalloc {
    static unsigned char* Get(int32_t size) {
        return static_cast<unsigned char*>(MimallocLib().malloc(static_cast<size_t>(size)));
    }
    static void Put(unsigned char* p) { MimallocLib().free(p); }
};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// ---- (a) one thread ----------------------------------------------------------

template <typename A>
void OneThread(benchmark::State& state) {
    const std::vector<int32_t>& sizes = Sizes();
    const size_t live = static_cast<size_t>(state.range(0));
    std::vector<unsigned char*> held(live);
    for (size_t i = 0; i < live; ++i) held[i] = A::Get(sizes[i]);

    size_t i = live;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int32_t size = sizes[i & (kSizeCount - 1)];
        unsigned char*& slot = held[i % live];
        A::Put(slot);
        unsigned char* p = A::Get(size);
        p[0] = static_cast<unsigned char>(i);
        benchmark::DoNotOptimize(p);
        slot = p;
        bytes += static_cast<uint64_t>(size);
        ++i;
    }
    for (unsigned char* p : held) A::Put(p);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- (b) handed from one thread to another -----------------------------------

// Single producer, single consumer; null is the consumer's signal to stop.
class Ring {
public:
    void Push(unsigned char* p) {
        const uint32_t tail = m_tail.load(std::memory_order_relaxed);
        for (unsigned spins = 0; tail - m_head.load(std::memory_order_acquire) == kSlots; ++spins) Wait(spins);
        m_slots[tail & (kSlots - 1)] = p;
        m_tail.store(tail + 1, std::memory_order_release);
    }

    unsigned char* Pop() {
        const uint32_t head = m_head.load(std::memory_order_relaxed);
        for (unsigned spins = 0; m_tail.load(std::memory_order_acquire) == head; ++spins) Wait(spins);
        unsigned char* p = m_slots[head & (kSlots - 1)];
        m_head.store(head + 1, std::memory_order_release);
        return p;
    }

private:
    static void Wait(unsigned spins) {
        if (spins < 200) {
            Pause();
        } else {
            sched_yield();
        }
    }

    static constexpr uint32_t kSlots = 256;
    alignas(64) std::atomic<uint32_t> m_head{0};
    alignas(64) std::atomic<uint32_t> m_tail{0};
    alignas(64) unsigned char* m_slots[kSlots] = {};
};

template <typename A>
void Handover(benchmark::State& state) {
    const std::vector<int32_t>& sizes = Sizes();
    Ring ring;
    std::thread consumer([&ring] {
        while (unsigned char* p = ring.Pop()) A::Put(p);
    });

    size_t i = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int32_t size = sizes[i & (kSizeCount - 1)];
        unsigned char* p = A::Get(size);
        std::memset(p, static_cast<int>(i), static_cast<size_t>(size));
        ring.Push(p);
        bytes += static_cast<uint64_t>(size);
        ++i;
    }
    ring.Push(nullptr);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- Registration ------------------------------------------------------------

template <typename A>
void RegisterOneThread(const std::string& name) {
    benchmark::RegisterBenchmark((name + "/one_thread").c_str(), OneThread<A>)->Arg(1)->Arg(64);
}

template <typename A>
void RegisterHandover(const std::string& name) {
    benchmark::RegisterBenchmark((name + "/handover").c_str(), Handover<A>)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    // One-thread runs come first: glibc's malloc takes a cheaper path until
    // the process starts its first thread, and the handover runs start one.
    const bool mimalloc = MimallocLib().malloc != nullptr;
    RegisterOneThread<Malloc>("malloc");
    RegisterOneThread<Pool>("pool");
    if (mimalloc) RegisterOneThread<Mimalloc>("mimalloc");
    RegisterHandover<Malloc>("malloc");
    RegisterHandover<Pool>("pool");
    if (mimalloc) RegisterHandover<Mimalloc>("mimalloc");
    benchmark::AddCustomContext("request sizes", std::to_string(kSizeCount) + " sizes of " + std::to_string(kMinSize) +
                                                     " to " + std::to_string(kMaxSize) + " bytes, seed " +
                                                     std::to_string(kSeed));
    benchmark::AddCustomContext("mimalloc", mimalloc ? "mi_malloc/mi_free (dlopen)" : "not installed");

    benchratio::Options options;
    options.ratios = {
        {"pool / malloc, one thread, 1 live", "pool/one_thread/1", "malloc/one_thread/1", 2.0, 0},
        {"pool / malloc, one thread, 64 live", "pool/one_thread/64", "malloc/one_thread/64", 2.0, 0},
        {"pool / malloc, handed over", "pool/handover/real_time", "malloc/handover/real_time", 1.25, 0},
    };
    if (mimalloc) {
        options.ratios.push_back({"pool / mimalloc, one thread, 1 live", "pool/one_thread/1", "mimalloc/one_thread/1"});
        options.ratios.push_back(
            {"pool / mimalloc, one thread, 64 live", "pool/one_thread/64", "mimalloc/one_thread/64"});
        options.ratios.push_back(
            {"pool / mimalloc, handed over", "pool/handover/real_time", "mimalloc/handover/real_time"});
    }
    return benchratio::RunWithRatios(argc, argv, options);
}
