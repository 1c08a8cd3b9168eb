#pragma once

// A first-in-first-out queue that a consumer thread waits on: a counting
// semaphore and a stop event in one. Shared by every library that runs a
// worker thread over a queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

template <typename T>
class WaitQueue {
public:
    // Appends an item and wakes one waiting consumer.
    void Push(T item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }

    // Waits for an item or for Stop; nullopt once stopped. A stop wins over
    // queued items: what is left is for TakeAll.
    std::optional<T> Pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_stopped || !m_items.empty(); });
        return TakeFront();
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
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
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
        out.swap(m_items);
        return out;
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    bool Stopped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopped;
    }

private:
    std::optional<T> TakeFront() {
        if (m_stopped || m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_stopped = false;
};
