#pragma once

// A first-in-first-out queue that a consumer thread waits on: a counting
// semaphore and a stop event in one. QueueThread (QueueThread.h) pairs it with
// the thread that empties it; the engine's two queues and any other library
// that runs a worker over a queue build on that.
//
// Every item carries a weight (1 unless the pusher says otherwise) and the
// queue keeps their sum, so that a queue of byte blocks can tell how many
// bytes wait without walking its items.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

template <typename T>
class WaitQueue {
public:
    // An item taken off the queue, with the weight that was queued when it
    // was taken (its own included).
    struct Taken {
        T item;
        long weightBefore;
    };

    // Appends an item and wakes one waiting consumer, stopped or not (what a
    // stopped queue holds is for TakeAll).
    void Push(T item, long weight = 1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back({std::move(item), weight});
            m_weight += weight;
        }
        m_ready.notify_one();
    }

    // As Push, but refuses (false, the item is not kept) once stopped.
    bool PushIfRunning(T item, long weight = 1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) return false;
            m_items.push_back({std::move(item), weight});
            m_weight += weight;
        }
        m_ready.notify_one();
        return true;
    }

    // Calls `change(newest item)` under the lock when the queue runs and holds
    // an item; `change` returns the weight it added to that item (0: it left it
    // alone). Returns that weight, 0 when there was nothing to change.
    template <typename F>
    long ChangeNewest(F change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped || m_items.empty()) return 0;
        const long added = change(m_items.back().item);
        m_items.back().weight += added;
        m_weight += added;
        return added;
    }

    // Waits for an item or for Stop; nullopt once stopped. A stop wins over
    // queued items: what is left is for TakeAll.
    std::optional<T> Pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_stopped || !m_items.empty(); });
        return TakeFront();
    }

    // As Pop, with the weight queued when the item was taken.
    std::optional<Taken> PopWeighed() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_stopped || !m_items.empty(); });
        if (m_stopped || m_items.empty()) return std::nullopt;
        const long before = m_weight;
        std::optional<T> item = TakeFront();
        return Taken{std::move(*item), before};
    }

    // As Pop, giving up after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, timeout, [this] { return m_stopped || !m_items.empty(); });
        return TakeFront();
    }

    // Takes an item if one is waiting, without blocking.
    std::optional<T> TryPop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return std::nullopt;
        return Front();
    }

    // Wakes every consumer; Pop returns nullopt from now on.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_ready.notify_all();
    }

    // Back to running (after Stop), keeping what is queued.
    void Restart() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = false;
    }

    // Moves every queued item out, oldest first.
    std::deque<T> TakeAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<T> out;
        for (Entry& e : m_items) out.push_back(std::move(e.item));
        m_items.clear();
        m_weight = 0;
        return out;
    }

    // Calls `look(item)` for every queued item, oldest first, under the lock.
    template <typename F>
    void ForEach(F look) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_items) look(e.item);
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    long Weight() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_weight;
    }

    bool Stopped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopped;
    }

private:
    struct Entry {
        T item;
        long weight;
    };

    // Under the lock, with an item queued.
    T Front() {
        Entry e = std::move(m_items.front());
        m_items.pop_front();
        m_weight -= e.weight;
        return std::move(e.item);
    }
    std::optional<T> TakeFront() {
        if (m_stopped || m_items.empty()) return std::nullopt;
        return Front();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Entry> m_items;
    long m_weight = 0;
    bool m_stopped = false;
};
