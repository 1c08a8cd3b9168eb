#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "SocketTestSupport.h"
#include "sockwait/SocketIO.h"

namespace {

std::atomic<int> g_handled{0};

void CountSignal(int) { g_handled.fetch_add(1); }

// The state letter of one thread of this process ('S' while it sleeps in a
// wait), or 0.
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Signals that reach the waiting thread (with a handler that does not restart
// calls) end the kernel's wait with EINTR; the wait must go on and still see
// the data that comes afterwards.
TEST(SocketIOselectInterrupted, SignalsDoNotEndTheWait) {
    struct sigaction counting {};
    counting.sa_handler = CountSignal;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = 0;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, &previous), 0);

    ConnectedPair pair;
    std::atomic<pid_t> waiterTid{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        waiterTid = ::gettid();
        result = SocketIOselect::IsRead(pair.client.Get(), LongLimit());
    });
    ASSERT_TRUE(WaitFor([&] { return waiterTid.load() != 0; }));
    const pthread_t waiterHandle = waiter.native_handle();

    constexpr int kSignals = 3;
    for (int i = 1; i <= kSignals; ++i) {
        // Aim each signal at the wait: the thread sleeps in nothing else.
        WaitFor([&] { return ThreadState(waiterTid) == 'S'; });
        ASSERT_EQ(::pthread_kill(waiterHandle, SIGUSR1), 0);
        ASSERT_TRUE(WaitFor([&] { return g_handled.load() >= i; }));
    }
    EXPECT_EQ(result.load(), -1) << "the wait ended before any data came";
    ASSERT_EQ(::send(pair.server.Get(), "x", 1, MSG_NOSIGNAL), 1);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
