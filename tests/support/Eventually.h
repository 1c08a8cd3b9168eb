#pragma once

// Polls a condition until it holds or a time limit passes, for what a test
// cannot be told of directly (another thread's or process's progress, the
// kernel's thread list). The pause between looks is short and is not a
// synchronisation.

#include <poll.h>

#include <chrono>
#include <functional>

namespace testsupport {

// True when `done` held within `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);
    }
    return true;
}

}  // namespace testsupport
