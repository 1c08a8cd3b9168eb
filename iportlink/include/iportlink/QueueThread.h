#pragma once

// Threads that their owner stops with a bounded wait, and the queue-plus-thread
// pair built on them. Shared by the engine's two queues and the serial
// transport's receive thread.
//
// LetGoThread: a named thread. Stop(wait) is called once the owner has told
// the thread's body to end; it waits at most `wait`. A thread that does not end
// in time (stuck in a callback) is let go: detached, it finishes on its own,
// and WaitLetGo waits for it (and every other one let go) without limit. A
// thread never waits for itself: Stop on the thread itself lets it go at once.
//
// QueueThread<T>: a WaitQueue<T> and the one thread that empties it. The thread
// and the queue state are shared, so a thread that Stop let go finds its queue
// intact, takes no further item and never sees the queue of a later Start.
// Stop wins over queued items; what a stop leaves queued goes to the disposer.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "iportlink/WaitQueue.h"

inline constexpr std::chrono::milliseconds kThreadStopWait{5000};

class LetGoThread {
public:
    LetGoThread() = default;
    // The owner has told a running thread to end: it is waited for as Stop
    // does. Threads let go are not waited for here (they keep what they use).
    ~LetGoThread() { Stop(kThreadStopWait); }
    LetGoThread(const LetGoThread&) = delete;
    LetGoThread& operator=(const LetGoThread&) = delete;

    // Runs `body` on a new thread named `name` (named before this returns).
    // False when a thread runs already or none could be had.
    bool Start(const char* name, std::function<void()> body) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_thread.joinable()) return false;
        auto end = std::make_shared<End>();
        try {
            m_thread = std::thread([end, body = std::move(body)] {
                body();
                end->Mark();
            });
        } catch (const std::system_error&) {
            return false;
        }
        pthread_setname_np(m_thread.native_handle(), name);
        m_id = m_thread.get_id();
        m_end = std::move(end);
        return true;
    }

    // True when the thread ended within `wait` (or there was none); false when
    // it was let go.
    bool Stop(std::chrono::milliseconds wait) {
        std::thread thread;
        std::shared_ptr<End> end;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            thread = std::move(m_thread);
            end = std::move(m_end);
            m_id = {};
        }
        if (!thread.joinable()) return true;
        if (thread.get_id() != std::this_thread::get_id() && end->WaitFor(wait)) {
            thread.join();
            return true;
        }
        thread.detach();
        std::lock_guard<std::mutex> guard(m_lock);
        m_letGo.push_back(std::move(end));
        return false;
    }

    // Waits without limit for every thread that Stop let go.
    void WaitLetGo() {
        std::vector<std::shared_ptr<End>> letGo;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            letGo.swap(m_letGo);
        }
        for (auto& end : letGo) end->Wait();
    }

    // True when a thread that Stop let go has not ended yet.
    bool HasLetGo() const {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& end : m_letGo)
            if (!end->Ended()) return true;
        return false;
    }

    // True on the running thread itself.
    bool OnThread() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_id == std::this_thread::get_id();
    }

    bool Started() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_thread.joinable();
    }

private:
    // Marked by the thread as its last step.
    struct End {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;

        void Mark() {
            {
                std::lock_guard<std::mutex> guard(lock);
                done = true;
            }
            changed.notify_all();
        }
        bool WaitFor(std::chrono::milliseconds wait) {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, wait, [this] { return done; });
        }
        void Wait() {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return done; });
        }
        bool Ended() {
            std::lock_guard<std::mutex> guard(lock);
            return done;
        }
    };

    mutable std::mutex m_lock;  // guards the members below
    std::thread m_thread;
    std::thread::id m_id;
    std::shared_ptr<End> m_end;
    std::vector<std::shared_ptr<End>> m_letGo;
};

template <typename T>
class QueueThread {
public:
    // One item taken by the thread; `weightBefore` is the weight queued when
    // it was taken (its own included). The consumer owns the item from then on.
    using Consumer = std::function<void(T& item, long weightBefore)>;
    // What a stop leaves queued, oldest first.
    using Disposer = std::function<void(std::deque<T>& left)>;

    QueueThread(const char* threadName, Disposer dispose) : m_name(threadName), m_dispose(std::move(dispose)) {}
    ~QueueThread() {
        Stop();
        WaitLetGo();
    }
    QueueThread(const QueueThread&) = delete;
    QueueThread& operator=(const QueueThread&) = delete;

    // Opens the queue and starts its thread. A null consumer opens the queue
    // without a thread (items then wait until Stop). False when running
    // already or when no thread could be started.
    bool Start(Consumer consumer) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_queue) return false;
        auto queue = std::make_shared<WaitQueue<T>>();
        if (consumer) {
            auto body = [queue, consumer = std::move(consumer)] {
                while (auto taken = queue->PopWeighed()) consumer(taken->item, taken->weightBefore);
            };
            if (!m_thread.Start(m_name, std::move(body))) return false;
        }
        m_queue = std::move(queue);
        return true;
    }

    // Queues `item`; false when not running (the item stays the caller's).
    bool Push(T item, long weight = 1) {
        std::shared_ptr<WaitQueue<T>> queue = Queue();
        return queue && queue->PushIfRunning(std::move(item), weight);
    }

    // WaitQueue::ChangeNewest on the running queue; 0 when not running.
    template <typename F>
    long ChangeNewest(F change) {
        std::shared_ptr<WaitQueue<T>> queue = Queue();
        return queue ? queue->ChangeNewest(std::move(change)) : 0;
    }

    // Closes the queue, waits at most `wait` for the thread and disposes of
    // what is left. True when the thread ended in time (or there was none).
    bool Stop(std::chrono::milliseconds wait = kThreadStopWait) {
        std::shared_ptr<WaitQueue<T>> queue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            queue = std::move(m_queue);
        }
        if (!queue) return true;
        queue->Stop();
        const bool ended = m_thread.Stop(wait);
        std::deque<T> left = queue->TakeAll();
        if (!left.empty() && m_dispose) m_dispose(left);
        return ended;
    }

    void WaitLetGo() { m_thread.WaitLetGo(); }
    bool IsRunning() const {
        std::shared_ptr<WaitQueue<T>> queue = Queue();
        return queue && !queue->Stopped();
    }
    bool OnQueueThread() const { return m_thread.OnThread(); }
    size_t Size() const {
        std::shared_ptr<WaitQueue<T>> queue = Queue();
        return queue ? queue->Size() : 0;
    }
    long Weight() const {
        std::shared_ptr<WaitQueue<T>> queue = Queue();
        return queue ? queue->Weight() : 0;
    }
    template <typename F>
    void ForEach(F look) const {
        if (std::shared_ptr<WaitQueue<T>> queue = Queue()) queue->ForEach(std::move(look));
    }

private:
    std::shared_ptr<WaitQueue<T>> Queue() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_queue;
    }

    const char* m_name;
    Disposer m_dispose;
    mutable std::mutex m_lock;  // guards m_queue
    std::shared_ptr<WaitQueue<T>> m_queue;
    LetGoThread m_thread;
};
