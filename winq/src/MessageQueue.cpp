// The per-thread message queues and the process-wide table of windows.
//
// Locks: the table's lock (shared for lookups and posts, exclusive to add or
// remove a window) and one lock per thread queue. A post holds the table lock
// (shared) while it appends to the owner's queue, so that destroying a window
// (exclusive) orders against every post: a post either lands before the
// window leaves the table, and is then found by the drain that follows, or it
// is refused. The table lock is always taken before a queue lock, never after.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "WindowTable.h"

namespace winq {
namespace {

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<MSG> items;
    bool ended = false;  // the owning thread has ended: posts are refused
};

struct Window {
    std::shared_ptr<ThreadQueue> owner;
    WNDPROC proc = nullptr;
    std::atomic<IWinProcess*> userData{nullptr};
};

struct Table {
    std::shared_mutex mutex;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    HWND next = 1;
    const WNDCLASS* wndClass = nullptr;
};

// Never destroyed: threads may end, and destroy their windows, while or after
// the process runs its static destructors.
Table& TheTable() {
    static Table* const table = new Table;
    return *table;
}

void EndThread(const std::shared_ptr<ThreadQueue>& queue);

// Gives each thread its queue on first use and ends it with the thread.
struct ThreadQueueOwner {
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadQueueOwner() {
        if (queue) EndThread(queue);
    }
};

thread_local ThreadQueueOwner t_queueOwner;

const std::shared_ptr<ThreadQueue>& OwnQueue() {
    if (!t_queueOwner.queue) t_queueOwner.queue = std::make_shared<ThreadQueue>();
    return t_queueOwner.queue;
}

// Refuses further posts, discards what is waiting and destroys the thread's
// windows, as the thread is gone and nobody can dispatch to them any more.
void EndThread(const std::shared_ptr<ThreadQueue>& queue) {
    std::deque<MSG> discarded;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->ended = true;
        discarded.swap(queue->items);
    }
    Table& table = TheTable();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    std::erase_if(table.windows, [&](const auto& entry) { return entry.second->owner == queue; });
}

std::shared_ptr<Window> FindWindow(HWND hWnd) {
    Table& table = TheTable();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    const auto it = table.windows.find(hWnd);
    return it == table.windows.end() ? nullptr : it->second;
}

// Moves the messages for `hWnd` out of `queue`, keeping the order of the rest.
void TakeMessagesOf(ThreadQueue& queue, HWND hWnd, std::deque<MSG>* out) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    std::deque<MSG> kept;
    for (MSG& msg : queue.items) (msg.hwnd == hWnd ? *out : kept).push_back(msg);
    queue.items.swap(kept);
}

bool TakeNext(ThreadQueue& queue, MSG* msg) {
    if (queue.items.empty()) return false;
    *msg = queue.items.front();
    queue.items.pop_front();
    return true;
}

}  // namespace

namespace detail {

int RegisterClass(const WNDCLASS* wndClass) {
    if (wndClass == nullptr || wndClass->lpfnWndProc == nullptr || wndClass->lpszClassName == nullptr) return 0;
    Table& table = TheTable();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    if (table.wndClass != nullptr) return 0;
    table.wndClass = wndClass;
    return 1;
}

void UnregisterClass() {
    Table& table = TheTable();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    table.wndClass = nullptr;
}

const WNDCLASS* RegisteredClass() {
    Table& table = TheTable();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    return table.wndClass;
}

HWND CreateWindow(IWinProcess* userData) {
    auto window = std::make_shared<Window>();
    window->owner = OwnQueue();
    window->userData.store(userData);
    Table& table = TheTable();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    if (table.wndClass == nullptr) return 0;
    window->proc = table.wndClass->lpfnWndProc;
    const HWND hWnd = table.next++;
    table.windows.emplace(hWnd, std::move(window));
    return hWnd;
}

int DestroyWindow(HWND hWnd, std::deque<MSG>* drained) {
    std::shared_ptr<Window> window;
    {
        Table& table = TheTable();
        std::unique_lock<std::shared_mutex> lock(table.mutex);
        const auto it = table.windows.find(hWnd);
        if (it == table.windows.end()) return 0;
        window = std::move(it->second);
        table.windows.erase(it);
    }
    TakeMessagesOf(*window->owner, hWnd, drained);
    return 1;
}

std::deque<MSG> TakeWindowMessages(HWND hWnd) {
    std::deque<MSG> taken;
    if (const auto window = FindWindow(hWnd)) TakeMessagesOf(*window->owner, hWnd, &taken);
    return taken;
}

IWinProcess* GetWindowUserData(HWND hWnd) {
    const auto window = FindWindow(hWnd);
    return window ? window->userData.load() : nullptr;
}

void SetWindowUserData(HWND hWnd, IWinProcess* userData) {
    if (const auto window = FindWindow(hWnd)) window->userData.store(userData);
}

}  // namespace detail

int PostMessage(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) {
    Table& table = TheTable();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    const auto it = table.windows.find(hWnd);
    if (it == table.windows.end()) return 0;
    ThreadQueue& queue = *it->second->owner;
    {
        std::lock_guard<std::mutex> queueLock(queue.mutex);
        if (queue.ended || queue.items.size() >= static_cast<size_t>(kWinqQueueLimit)) return 0;
        queue.items.push_back(MSG{hWnd, message, wParam, lParam});
    }
    // Still under the table lock, which keeps the window and so its queue alive.
    queue.ready.notify_one();
    return 1;
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& queue = *OwnQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.items.push_back(MSG{0, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(exitCode)), 0});
}

int IsWindow(HWND hWnd) { return FindWindow(hWnd) ? 1 : 0; }

int GetMessage(MSG* msg) {
    ThreadQueue& queue = *OwnQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.ready.wait(lock, [&] { return !queue.items.empty(); });
    TakeNext(queue, msg);
    return msg->message == WM_QUIT ? 0 : 1;
}

int WaitMessage(int timeoutMs) {
    ThreadQueue& queue = *OwnQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    if (timeoutMs <= 0) return queue.items.empty() ? 0 : 1;
    return queue.ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue.items.empty(); }) ? 1
                                                                                                                  : 0;
}

int PeekMessage(MSG* msg) {
    ThreadQueue& queue = *OwnQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return TakeNext(queue, msg) ? 1 : 0;
}

long DispatchMessage(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == 0) return 0;
    const auto window = FindWindow(msg->hwnd);
    if (!window) return 0;
    return window->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

int RunMessageLoop() {
    MSG msg;
    while (GetMessage(&msg)) DispatchMessage(&msg);
    return static_cast<int>(static_cast<intptr_t>(msg.wParam));
}

PumpResult PumpWaitingMessages() {
    MSG msg;
    while (PeekMessage(&msg)) {
        if (msg.message == WM_QUIT) return PumpResult::Quit;
        DispatchMessage(&msg);
        if (msg.message == WM_DESTROY) return PumpResult::Destroy;
    }
    return PumpResult::Empty;
}

}  // namespace winq
