#include "delvocore/DelvoQueues.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "delvocore/RevBufPools.h"
#include "iportlink/AppMempools.h"

namespace delvo_detail {

// What a queue's thread shares with the queue: the thread keeps its own
// reference, so a thread that Stop let go still finds everything it uses.
struct ThreadState {
    std::mutex lock;
    std::condition_variable ready;
    bool running = false;

    std::thread thread;
    std::thread::id threadId;
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = true;

    void MarkDone() {
        {
            std::lock_guard<std::mutex> guard(doneLock);
            done = true;
        }
        doneChanged.notify_all();
    }
    bool WaitDone(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> guard(doneLock);
        return doneChanged.wait_for(guard, wait, [this] { return done; });
    }
    void WaitDone() {
        std::unique_lock<std::mutex> guard(doneLock);
        doneChanged.wait(guard, [this] { return done; });
    }
};

struct RevEntry {
    unsigned char* block;  // RevBufPools block: count byte, then data
    uint32_t address;
    int port;
};

struct RevQueueState : ThreadState {
    std::deque<RevEntry> blocks;
    int pending = 0;
};

struct WorkQueueState : ThreadState {
    std::deque<unsigned char*> items;
};

}  // namespace delvo_detail

using delvo_detail::RevEntry;
using delvo_detail::RevQueueState;
using delvo_detail::ThreadState;
using delvo_detail::WorkQueueState;

namespace {

// Starts `body` on a new thread for `state`. False when the thread could not
// be had (the state is then not running).
template <typename State, typename Body>
bool StartThread(const std::shared_ptr<State>& state, const char* name, Body body) {
    {
        std::lock_guard<std::mutex> guard(state->doneLock);
        state->done = false;
    }
    try {
        state->thread = std::thread([state, body = std::move(body)]() mutable {
            body(*state);
            state->MarkDone();
        });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->running = false;
        state->done = true;
        return false;
    }
    state->threadId = state->thread.get_id();
    // Named from here, so it carries its name from the moment Start returns.
    pthread_setname_np(state->thread.native_handle(), name);
    return true;
}

// Ends the running state, then waits for the thread at most `wait`. Returns
// true when the thread ended (or there was none); false when it was let go.
bool StopThread(ThreadState& state, std::chrono::milliseconds wait) {
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.running = false;
    }
    state.ready.notify_all();
    if (!state.thread.joinable()) return true;
    if (state.threadId == std::this_thread::get_id() || !state.WaitDone(wait)) {
        state.thread.detach();
        return false;
    }
    state.thread.join();
    return true;
}

}  // namespace

// ---- receive queue --------------------------------------------------------------

DelvoInteractionPaserThread::DelvoInteractionPaserThread() = default;

std::shared_ptr<RevQueueState> DelvoInteractionPaserThread::State() const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_state;
}

DelvoInteractionPaserThread::~DelvoInteractionPaserThread() {
    Stop();
    WaitLetGo();
}

bool DelvoInteractionPaserThread::Start(Consumer consumer) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_state) return false;
    auto state = std::make_shared<RevQueueState>();
    state->running = true;
    if (consumer) {
        auto body = [consumer = std::move(consumer)](ThreadState& base) {
            auto& s = static_cast<RevQueueState&>(base);
            for (;;) {
                RevEntry entry;
                int pendingBefore;
                {
                    std::unique_lock<std::mutex> guard(s.lock);
                    s.ready.wait(guard, [&] { return !s.running || !s.blocks.empty(); });
                    if (!s.running) return;
                    entry = s.blocks.front();
                    s.blocks.pop_front();
                    pendingBefore = s.pending;
                    s.pending -= entry.block[0];
                }
                consumer(entry.address, entry.port, entry.block + 1, entry.block[0], pendingBefore);
                RevBufPools::GiveBack(entry.block);
            }
        };
        if (!StartThread(state, "delvo-recv", std::move(body))) return false;
    }
    m_state = std::move(state);
    return true;
}

void DelvoInteractionPaserThread::Push(uint32_t address, int port, const unsigned char* bytes, int length) {
    std::shared_ptr<RevQueueState> state = State();
    if (!state || bytes == nullptr || length <= 0) return;
    constexpr int kData = RevBufPools::kBlockData;
    int at = 0;
    {
        // The newest block takes what fits when it holds the same sender's bytes.
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->running) return;
        if (!state->blocks.empty()) {
            RevEntry& last = state->blocks.back();
            const int used = last.block[0];
            if (last.address == address && last.port == port && used < kData) {
                const int n = std::min(kData - used, length);
                std::memcpy(last.block + 1 + used, bytes, static_cast<size_t>(n));
                last.block[0] = static_cast<unsigned char>(used + n);
                state->pending += n;
                at = n;
            }
        }
    }
    while (at < length) {
        unsigned char* block = RevBufPools::Take();
        if (block == nullptr) return;  // the pool is exhausted: the rest is dropped
        const int n = std::min(kData, length - at);
        block[0] = static_cast<unsigned char>(n);
        std::memcpy(block + 1, bytes + at, static_cast<size_t>(n));
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->running) {
                state->blocks.push_back({block, address, port});
                state->pending += n;
                queued = true;
            }
        }
        if (!queued) {
            RevBufPools::GiveBack(block);
            return;
        }
        state->ready.notify_one();
        at += n;
    }
}

bool DelvoInteractionPaserThread::Stop(std::chrono::milliseconds wait) {
    std::shared_ptr<RevQueueState> state;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        state = std::move(m_state);
    }
    if (!state) return true;
    const bool ended = StopThread(*state, wait);
    std::deque<RevEntry> left;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        left.swap(state->blocks);
        state->pending = 0;
    }
    std::vector<unsigned char*> blocks;
    blocks.reserve(left.size());
    for (const RevEntry& e : left) blocks.push_back(e.block);
    RevBufPools::GiveBack(blocks.data(), blocks.size());
    if (!ended) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_letGo.push_back(std::move(state));
    }
    return ended;
}

void DelvoInteractionPaserThread::WaitLetGo() {
    std::vector<std::shared_ptr<RevQueueState>> letGo;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        letGo.swap(m_letGo);
    }
    for (auto& state : letGo) state->WaitDone();
}

bool DelvoInteractionPaserThread::OnQueueThread() const {
    std::shared_ptr<RevQueueState> state = State();
    return state && state->threadId == std::this_thread::get_id();
}

bool DelvoInteractionPaserThread::IsRunning() const {
    std::shared_ptr<RevQueueState> state = State();
    if (!state) return false;
    std::lock_guard<std::mutex> guard(state->lock);
    return state->running;
}

int DelvoInteractionPaserThread::PendingBytes() const {
    std::shared_ptr<RevQueueState> state = State();
    if (!state) return 0;
    std::lock_guard<std::mutex> guard(state->lock);
    return state->pending;
}

std::vector<int> DelvoInteractionPaserThread::QueuedBlockSizes() const {
    std::vector<int> sizes;
    std::shared_ptr<RevQueueState> state = State();
    if (!state) return sizes;
    std::lock_guard<std::mutex> guard(state->lock);
    for (const RevEntry& e : state->blocks) sizes.push_back(e.block[0]);
    return sizes;
}

// ---- work queue --------------------------------------------------------------------

DelvoInteractionWorkThread::DelvoInteractionWorkThread() = default;

std::shared_ptr<WorkQueueState> DelvoInteractionWorkThread::State() const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_state;
}

DelvoInteractionWorkThread::~DelvoInteractionWorkThread() {
    Stop();
    WaitLetGo();
}

bool DelvoInteractionWorkThread::Start(Consumer consumer) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_state) return false;
    auto state = std::make_shared<WorkQueueState>();
    state->running = true;
    if (consumer) {
        auto body = [consumer = std::move(consumer)](ThreadState& base) {
            auto& s = static_cast<WorkQueueState&>(base);
            for (;;) {
                unsigned char* item;
                int queuedBefore;
                {
                    std::unique_lock<std::mutex> guard(s.lock);
                    s.ready.wait(guard, [&] { return !s.running || !s.items.empty(); });
                    if (!s.running) return;
                    queuedBefore = static_cast<int>(s.items.size());
                    item = s.items.front();
                    s.items.pop_front();
                }
                consumer(item, queuedBefore);
                AppMempools::Freebuf(item);
            }
        };
        if (!StartThread(state, "delvo-work", std::move(body))) return false;
    }
    m_state = std::move(state);
    return true;
}

bool DelvoInteractionWorkThread::Push(unsigned char* item) {
    if (item == nullptr) return false;
    std::shared_ptr<WorkQueueState> state = State();
    bool queued = false;
    if (state) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->running) {
            state->items.push_back(item);
            queued = true;
        }
    }
    if (!queued) {
        AppMempools::Freebuf(item);
        return false;
    }
    state->ready.notify_one();
    return true;
}

bool DelvoInteractionWorkThread::Stop(std::chrono::milliseconds wait) {
    std::shared_ptr<WorkQueueState> state;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        state = std::move(m_state);
    }
    if (!state) return true;
    const bool ended = StopThread(*state, wait);
    std::deque<unsigned char*> left;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        left.swap(state->items);
    }
    for (unsigned char* item : left) AppMempools::Freebuf(item);
    if (!ended) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_letGo.push_back(std::move(state));
    }
    return ended;
}

void DelvoInteractionWorkThread::WaitLetGo() {
    std::vector<std::shared_ptr<WorkQueueState>> letGo;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        letGo.swap(m_letGo);
    }
    for (auto& state : letGo) state->WaitDone();
}

bool DelvoInteractionWorkThread::OnQueueThread() const {
    std::shared_ptr<WorkQueueState> state = State();
    return state && state->threadId == std::this_thread::get_id();
}

bool DelvoInteractionWorkThread::IsRunning() const {
    std::shared_ptr<WorkQueueState> state = State();
    if (!state) return false;
    std::lock_guard<std::mutex> guard(state->lock);
    return state->running;
}

int DelvoInteractionWorkThread::Size() const {
    std::shared_ptr<WorkQueueState> state = State();
    if (!state) return 0;
    std::lock_guard<std::mutex> guard(state->lock);
    return static_cast<int>(state->items.size());
}
