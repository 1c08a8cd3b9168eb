#include "Handles.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "BromServer.h"

namespace bromhub {
namespace {

class Reaper {
public:
    ~Reaper() {
        std::unique_lock<std::mutex> lock(m_mu);
        m_idle.wait(lock, [this] { return !m_running; });
        if (m_thread.joinable()) m_thread.join();
    }

    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_tasks.push_back(std::move(task));
        if (m_running) return;
        // The last thread has left Run (it clears m_running as its last act
        // under the lock), so this join does not wait for long.
        if (m_thread.joinable()) m_thread.join();
        m_running = true;
        m_thread = std::thread(&Reaper::Run, this);
        pthread_setname_np(m_thread.native_handle(), "bromhub-reap");
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mu);
        while (!m_tasks.empty()) {
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // whatever it held goes here, on this thread
            lock.lock();
        }
        m_running = false;
        m_idle.notify_all();
    }

    std::mutex m_mu;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    bool m_running = false;
};

Reaper& TheReaper() {
    static Reaper reaper;
    return reaper;
}

// Frees a server, on the reaper when the last reference goes on a thread
// inside one of the server's own handlers (its engine's destructor would wait
// for that very thread).
struct ServerDeleter {
    void operator()(BromServer* server) const {
        if (server->InOwnCallback())
            Reap([server] { delete server; });
        else
            delete server;
    }
};

struct Registry {
    // Servers a host never destroyed are closed when the library goes, so
    // that no engine thread outlives it.
    ~Registry() {
        for (auto& [handle, server] : servers) {
            server->UnRegisterBromcallbackkAll();
            server->Close();
        }
    }
    std::mutex mu;
    std::unordered_map<uintptr_t, std::shared_ptr<BromServer>> servers;
    uintptr_t last = 0;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

uintptr_t AddServer(uint32_t userData) {
    // The reaper is made before the registry, so it is destroyed after it.
    TheReaper();
    std::shared_ptr<BromServer> server;
    try {
        server = std::shared_ptr<BromServer>(new BromServer(userData), ServerDeleter{});
    } catch (const std::exception&) {
        return 0;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const uintptr_t handle = ++r.last;
    server->SetHandle(handle);
    r.servers.emplace(handle, std::move(server));
    return handle;
}

std::shared_ptr<BromServer> FindServer(uintptr_t handle) {
    if (handle == 0) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto it = r.servers.find(handle);
    return it == r.servers.end() ? nullptr : it->second;
}

std::shared_ptr<BromServer> TakeServer(uintptr_t handle) {
    if (handle == 0) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto it = r.servers.find(handle);
    if (it == r.servers.end()) return nullptr;
    std::shared_ptr<BromServer> server = std::move(it->second);
    r.servers.erase(it);
    return server;
}

void Reap(std::function<void()> task) { TheReaper().Post(std::move(task)); }

}  // namespace bromhub
