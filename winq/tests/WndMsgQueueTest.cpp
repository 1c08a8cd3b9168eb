/*
 * Exercises CWndMsgQueue and the winq pump through a Recorder handler that logs each winProc call
 * together with the thread it ran on. Single-thread tests post, pump with PumpWaitingMessages or
 * RunMessageLoop, and check that live calls carry the window handle while drained ones carry 0.
 * Thread tests check posting from several producers, a window ending with its thread, and that
 * nothing accepted is lost when Destory races with producers. Most tests end with Destory on the
 * creating thread, which drains whatever the test left queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "winq/WndMsgQueue.h"

namespace {

struct Call {
    HWND hWnd;
    unsigned int message;
    WPARAM wParam;
    LPARAM lParam;
    std::thread::id thread;

    // The thread id is left out, so expected Calls can give {} for it; tests that care compare the
    // thread field directly.
    bool operator==(const Call& o) const {
        return hWnd == o.hWnd && message == o.message && wParam == o.wParam && lParam == o.lParam;
    }
};

// Records every call; used only on the queue's thread, so it needs no lock.
class Recorder : public IWinProcess {
public:
    void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) override {
        calls.push_back({hWnd, message, wParam, lParam, std::this_thread::get_id()});
    }
    std::vector<Call> calls;
};

// Kept above WM_USER so it never matches WM_QUIT or WM_DESTROY, which the pump treats specially.
constexpr unsigned int kMsg = WM_USER + 100;

TEST(WndClass, RegisteredAtLoad) {
    ASSERT_NE(WndClass::GetWndClassName(), nullptr);
    // This is the name the load-time registration object passes, so it must match kWndClassName.
    EXPECT_STREQ(WndClass::GetWndClassName(), "B507AA1D-6C1C-4388-8D35-F01A7DE845F2");
}

TEST(CWndMsgQueue, LiveMessagesCarryTheWindowHandle) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("live", &handler), 1);
    const HWND hWnd = queue.GetSafeHwnd();
    ASSERT_NE(hWnd, 0u);
    EXPECT_EQ(queue.IsWindow(), 1);
    EXPECT_EQ(queue.PushMessage(kMsg, 7, -8), 1);
    // ~WPARAM{0} sets every bit and 1 << 40 needs more than 32 bits, so both check that parameters
    // travel at full width.
    EXPECT_EQ(queue.PushMessage(kMsg + 1, ~WPARAM{0}, LPARAM{1} << 40), 1);  // pointer-wide parameters
    // Posting never dispatches.
    EXPECT_TRUE(handler.calls.empty());
    // Neither message is WM_QUIT or WM_DESTROY, so the pump dispatches both in post order and
    // stops only when the queue is empty.
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    const std::vector<Call> expected = {{hWnd, kMsg, 7, -8, {}}, {hWnd, kMsg + 1, ~WPARAM{0}, LPARAM{1} << 40, {}}};
    EXPECT_EQ(handler.calls, expected);
    queue.Destory();
    EXPECT_EQ(queue.IsWindow(), 0);
    EXPECT_EQ(winq::IsWindow(hWnd), 0);
}

TEST(CWndMsgQueue, CreateTwiceKeepsTheFirstWindow) {
    Recorder first, second;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("first", &first), 1);
    const HWND hWnd = queue.GetSafeHwnd();
    // The second handler is never attached: messages keep going to the first one.
    EXPECT_EQ(queue.Create("second", &second), 0);
    EXPECT_EQ(queue.GetSafeHwnd(), hWnd);
    queue.PushMessage(kMsg, 1, 2);
    winq::PumpWaitingMessages();
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
    queue.Destory();

    // Empty again: it can be created again, with a new handle.
    ASSERT_EQ(queue.Create("again", &second), 1);
    // The table's counter only grows, so a new window never reuses the old handle.
    EXPECT_NE(queue.GetSafeHwnd(), hWnd);
    EXPECT_EQ(winq::IsWindow(hWnd), 0);
    queue.Destory();
}

TEST(CWndMsgQueue, PushBeforeCreateOrAfterDestoryDoesNothing) {
    Recorder handler;
    CWndMsgQueue queue;
    EXPECT_EQ(queue.PushMessage(kMsg, 1, 1), 0);
    EXPECT_EQ(queue.IsWindow(), 0);
    // With no handle both calls return at once.
    queue.Destory();          // nothing to destroy
    queue.RemoveAllWndMsg();  // nothing to drain
    ASSERT_EQ(queue.Create("q", &handler), 1);
    const HWND hWnd = queue.GetSafeHwnd();
    queue.Destory();
    EXPECT_EQ(queue.PushMessage(kMsg, 2, 2), 0);
    // The old handle is gone from the table and never reissued, so posts to it are refused.
    EXPECT_EQ(winq::PostMessage(hWnd, kMsg, 3, 3), 0);
    // Handles start at 1, so 0 is never in the table.
    EXPECT_EQ(winq::PostMessage(0, kMsg, 3, 3), 0);
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    EXPECT_TRUE(handler.calls.empty());
}

TEST(CWndMsgQueue, DestoryDrainsWaitingMessagesWithNullHandleExactlyOnce) {
    Recorder handler, other;
    CWndMsgQueue queue, bystander;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    ASSERT_EQ(bystander.Create("b", &other), 1);
    for (int i = 0; i < 5; ++i) {
        queue.PushMessage(kMsg, static_cast<WPARAM>(i), 10 + i);
        // Interleaving checks that the drain moves only this window's messages and leaves the
        // bystander's in their order.
        bystander.PushMessage(kMsg, 100, 100);  // interleaved: stays queued for its own window
    }
    queue.Destory();
    ASSERT_EQ(handler.calls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // Drained calls have handle 0, keep post order, and run on the thread that called Destory.
        EXPECT_EQ(handler.calls[i], (Call{0, kMsg, static_cast<WPARAM>(i), 10 + i, {}}));
        EXPECT_EQ(handler.calls[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(queue.GetSafeHwnd(), 0u);

    // Never again: the queue no longer holds them.
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    EXPECT_EQ(handler.calls.size(), 5u);
    EXPECT_EQ(other.calls.size(), 5u);
    for (const Call& c : other.calls) EXPECT_EQ(c.hWnd, bystander.GetSafeHwnd());
    bystander.Destory();
    // The pump already emptied the queue, so the drain has nothing to deliver.
    EXPECT_EQ(other.calls.size(), 5u);  // nothing was left to drain
}

TEST(CWndMsgQueue, RemoveAllWndMsgDrainsAndKeepsTheWindow) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    const HWND hWnd = queue.GetSafeHwnd();
    queue.PushMessage(kMsg, 1, 0);
    queue.PushMessage(kMsg, 2, 0);
    queue.RemoveAllWndMsg();
    const std::vector<Call> drained = {{0, kMsg, 1, 0, {}}, {0, kMsg, 2, 0, {}}};
    EXPECT_EQ(handler.calls, drained);
    EXPECT_EQ(queue.IsWindow(), 1);
    queue.PushMessage(kMsg, 3, 0);
    winq::PumpWaitingMessages();
    ASSERT_EQ(handler.calls.size(), 3u);
    EXPECT_EQ(handler.calls[2], (Call{hWnd, kMsg, 3, 0, {}}));
    queue.Destory();
    EXPECT_EQ(handler.calls.size(), 3u);
}

TEST(CWndMsgQueue, NullHandlerDropsMessages) {
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("silent", nullptr), 1);
    EXPECT_EQ(queue.PushMessage(kMsg, 1, 1), 1);
    // WindowProc finds no handler and drops the message, and the pump still reports Empty.
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);  // default handling
    queue.PushMessage(kMsg, 2, 2);
    queue.RemoveAllWndMsg();
    queue.PushMessage(kMsg, 3, 3);
    queue.Destory();
    winq::MSG msg;
    // Message 2 was drained by RemoveAllWndMsg and message 3 by Destory; both were discarded
    // without a handler, so nothing remains.
    EXPECT_EQ(winq::PeekMessage(&msg), 0);  // both were taken out and dropped
}

TEST(CWndMsgQueue, CopiesShareOneWindow) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    CWndMsgQueue copy(queue);
    CWndMsgQueue assigned;
    assigned = queue;
    EXPECT_EQ(copy.GetSafeHwnd(), queue.GetSafeHwnd());
    EXPECT_EQ(assigned.GetSafeHwnd(), queue.GetSafeHwnd());
    copy.PushMessage(kMsg, 1, 0);
    assigned.PushMessage(kMsg, 2, 0);
    winq::PumpWaitingMessages();
    EXPECT_EQ(handler.calls.size(), 2u);
    queue.Destory();
    // The copy still holds the old nonzero handle, but the table no longer has it.
    EXPECT_EQ(copy.IsWindow(), 0);
}

TEST(PumpWaitingMessages, StopsAfterQuitOrDestroy) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    queue.PushMessage(kMsg, 1, 0);
    // Queue order is now kMsg 1, WM_QUIT, kMsg 2, WM_DESTROY, kMsg 3; the three pumps below stop
    // after one, three and four handler calls.
    winq::PostQuitMessage(3);
    queue.PushMessage(kMsg, 2, 0);
    queue.PushMessage(WM_DESTROY, 0, 0);
    queue.PushMessage(kMsg, 3, 0);

    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Quit);
    ASSERT_EQ(handler.calls.size(), 1u);  // the quit is taken, not dispatched
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Destroy);
    ASSERT_EQ(handler.calls.size(), 3u);  // WM_DESTROY is dispatched, then the pump stops
    EXPECT_EQ(handler.calls[2].message, WM_DESTROY);
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    EXPECT_EQ(handler.calls.size(), 4u);
    queue.Destory();
}

TEST(RunMessageLoop, EndsAtQuitWithItsExitCode) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    queue.PushMessage(kMsg, 1, 0);
    winq::PostQuitMessage(42);
    queue.PushMessage(kMsg, 2, 0);
    // GetMessage stops at the quit and the exit code comes from its wParam; message 2 stays queued
    // for the next loop.
    EXPECT_EQ(winq::RunMessageLoop(), 42);
    EXPECT_EQ(handler.calls.size(), 1u);
    // A WM_QUIT posted to a window, from any thread, ends its thread's loop.
    queue.PushMessage(WM_QUIT, 5, 0);
    // The second loop dispatches the leftover message 2 first, then ends at the posted WM_QUIT and
    // returns its wParam, 5.
    EXPECT_EQ(winq::RunMessageLoop(), 5);
    EXPECT_EQ(handler.calls.size(), 2u);
    queue.Destory();
}

TEST(CWndMsgQueue, QueueLimitRefusesFurtherPosts) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    // Fills the queue exactly to the limit; the next post is refused because the size check is
    // greater-or-equal.
    for (int i = 0; i < kWinqQueueLimit; ++i) ASSERT_EQ(queue.PushMessage(kMsg, 0, i), 1);
    EXPECT_EQ(queue.PushMessage(kMsg, 0, -1), 0);
    queue.Destory();
    ASSERT_EQ(handler.calls.size(), static_cast<size_t>(kWinqQueueLimit));
    // The last drained lParam is kWinqQueueLimit - 1, so the refused post with -1 was never
    // appended.
    EXPECT_EQ(handler.calls.back().lParam, kWinqQueueLimit - 1);
}

// Several producers post to a queue owned by another thread: every message is
// dispatched on the owning thread, with the window's handle, and each
// producer's messages in the order it posted them.
TEST(CWndMsgQueue, PostsFromSeveralThreadsDispatchedInOrderOnTheOwner) {
    constexpr int kProducers = 4;
    // 8000 messages in all, well beyond the queue limit, so producers are refused at times and
    // must retry.
    constexpr int kPerProducer = 2000;

    Recorder handler;
    CWndMsgQueue queue;
    std::promise<void> created;
    std::thread owner([&] {
        // Created on the owner thread, so the window belongs to that thread's queue; the promise
        // makes sure the handle is set before producers read it.
        ASSERT_EQ(queue.Create("owner", &handler), 1);
        created.set_value();
        // Returns at the WM_QUIT posted only after every producer has joined, so all 8000 messages
        // are dispatched before it.
        winq::RunMessageLoop();
        queue.Destory();
    });
    created.get_future().wait();
    const HWND hWnd = queue.GetSafeHwnd();
    const std::thread::id ownerId = owner.get_id();

    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // A full queue refuses: wait for the owner to catch up.
                while (queue.PushMessage(kMsg, static_cast<WPARAM>(p), i) == 0) {
                    refused.fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : producers) t.join();
    // Sent to the window, it lands in the owner's queue and ends its loop.
    ASSERT_EQ(queue.PushMessage(WM_QUIT, 0, 0), 1);
    owner.join();

    ASSERT_EQ(handler.calls.size(), static_cast<size_t>(kProducers * kPerProducer));
    std::vector<LPARAM> next(kProducers, 0);
    for (const Call& c : handler.calls) {
        ASSERT_EQ(c.thread, ownerId);
        ASSERT_EQ(c.hWnd, hWnd);
        ASSERT_LT(c.wParam, static_cast<WPARAM>(kProducers));
        // next[p] is the lParam expected from producer p, so any gap, duplicate or reordering in
        // one producer's stream fails here.
        ASSERT_EQ(c.lParam, next[c.wParam]) << "producer " << c.wParam;
        ++next[c.wParam];
    }
}

// A window belongs to its thread: when that thread ends, the window is gone
// and posts to it are refused.
TEST(CWndMsgQueue, WindowEndsWithItsThread) {
    Recorder handler;
    CWndMsgQueue queue;
    // When this thread ends its queue's owner object is destroyed, which refuses further posts,
    // discards the waiting message and erases the window.
    std::thread([&] {
        ASSERT_EQ(queue.Create("short-lived", &handler), 1);
        queue.PushMessage(kMsg, 1, 1);  // never dispatched: discarded with the thread
    }).join();
    EXPECT_EQ(queue.IsWindow(), 0);
    EXPECT_EQ(queue.PushMessage(kMsg, 2, 2), 0);
    // The window is gone, so no handler is found and the drain is empty; only the handle is
    // cleared.
    queue.Destory();  // clears the handle; nothing is left to drain
    EXPECT_EQ(queue.GetSafeHwnd(), 0u);
    EXPECT_TRUE(handler.calls.empty());
    ASSERT_EQ(queue.Create("here", &handler), 1);  // and it can be created anew here
    queue.Destory();
}

// Destory racing with producers on other threads: each message that was posted
// (PushMessage returned 1) reaches the handler exactly once, live or drained;
// a refused one never does.
TEST(CWndMsgQueue, DestoryWhilePostingLosesNothingPosted) {
    constexpr int kProducers = 3;
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("q", &handler), 1);
    // Holds every producer back until all exist, so they start posting together.
    std::atomic<bool> go{false};
    std::vector<std::vector<LPARAM>> posted(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (LPARAM i = 0; i < 3000; ++i)
                if (queue.PushMessage(kMsg, static_cast<WPARAM>(p), i) == 1) posted[p].push_back(i);
        });
    }
    go.store(true);
    // Some messages are dispatched live while producers are still posting.
    for (int round = 0; round < 20; ++round) winq::PumpWaitingMessages();
    // Races with the producers: a post accepted before the window leaves the table is drained
    // here, and every later one is refused.
    queue.Destory();
    for (std::thread& t : producers) t.join();
    // The drain took everything accepted and later posts were refused, so nothing is left to
    // dispatch.
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);

    std::vector<std::vector<LPARAM>> received(kProducers);
    bool drainedSeen = false;
    for (const Call& c : handler.calls) {
        // Once a drained call (handle 0) appears, no live call may follow it.
        if (c.hWnd == 0)
            drainedSeen = true;
        else
            EXPECT_FALSE(drainedSeen) << "a live message after the drain";
        received[c.wParam].push_back(c.lParam);
    }
    // Exactly the accepted posts arrive, each once and in order, live or drained.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(received[p], posted[p]) << "producer " << p;
}

}  // namespace

TEST(WaitMessage, WakesForAPostFromAnotherThreadAndTimesOutWhenEmpty) {
    Recorder handler;
    CWndMsgQueue queue;
    ASSERT_EQ(queue.Create("wait", &handler), 1);
    // A zero limit only reports whether the queue is empty, without waiting.
    EXPECT_EQ(winq::WaitMessage(0), 0);
    EXPECT_EQ(winq::WaitMessage(1), 0);  // the smallest limit: the queue stays empty
    std::thread poster([&] { queue.PushMessage(kMsg, 1, 2); });
    // PostMessage notifies the owner's queue, which wakes this wait long before the limit.
    EXPECT_EQ(winq::WaitMessage(10000), 1);
    poster.join();
    EXPECT_TRUE(handler.calls.empty());  // waiting takes nothing
    // Waiting took nothing, so the message is still queued for the pump below.
    EXPECT_EQ(winq::WaitMessage(0), 1);
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    EXPECT_EQ(handler.calls.size(), 1u);
    queue.Destory();
}
