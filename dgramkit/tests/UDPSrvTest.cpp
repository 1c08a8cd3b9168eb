#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UdpTestSupport.h"
#include "dgramkit/UDPSrv.h"

namespace {

using namespace udptest;
using Clock = std::chrono::steady_clock;

struct Delivered {
    std::string ip;
    int port;
    int length;
    std::string bytes;
    uint32_t tickCount;
    std::thread::id thread;
};

// A service that records what reaches it. The filter runs on the listening
// thread, everything else on the thread that created the service (here the
// test's own, which pumps its messages in PumpUntil).
class Listener : public UDPSrv {
public:
    ~Listener() override { DestoryUDPXLNet_(); }

    // Decides on the listening thread; default: accept everything.
    std::function<bool(const std::string& bytes)> accept = [](const std::string&) { return true; };

    int OnRevFilter(const char* data, int length, const char* ip) override {
        std::string bytes(data, static_cast<size_t>(length));
        const bool accepted = accept(bytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        filtered.push_back(bytes);
        filterIPs.push_back(ip);
        filterThread = std::this_thread::get_id();
        return accepted ? 1 : 0;
    }
    void OnRevData(UDPRevDataItem* item) override {
        ASSERT_GE(item->length, 0);
        ASSERT_LE(item->length, kUDPRevDataMax);
        delivered.push_back({item->ip, item->port, item->length,
                             std::string(item->data, static_cast<size_t>(item->length)), item->tickCount,
                             std::this_thread::get_id()});
    }
    void OnSocketError(long error) override { errors.push_back({error, std::this_thread::get_id()}); }
    void OnTimeOut(unsigned int id, long value) override {
        timeOuts.push_back({id, value});
        timeOutThread = std::this_thread::get_id();
    }

    // Opens on 127.0.0.1 and a free port; the port in host order.
    int Open() {
        const int result = CreateUDPXLNet_("127.0.0.1", 0);
        if (result != 0) return -1;
        return BoundPort();
    }
    int BoundPort() const {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        if (GetSocket() < 0 || ::getsockname(GetSocket(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -1;
        return ntohs(sa.sin_port);
    }
    int Socket() const { return GetSocket(); }
    int MakeWindow() { return CreateWnd(); }

    std::vector<std::string> Filtered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return filtered;
    }
    bool FilterSaw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& b : filtered)
            if (b == bytes) return true;
        return false;
    }

    // Runs the messages of this thread until `done` holds or the deadline passes.
    static bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kDeadline;
        for (;;) {
            winq::PumpWaitingMessages();
            if (done()) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }

    std::vector<Delivered> delivered;
    std::vector<std::pair<long, std::thread::id>> errors;
    std::vector<std::pair<unsigned int, long>> timeOuts;
    std::thread::id timeOutThread;
    std::thread::id filterThread;

private:
    std::mutex m_mutex;
    std::vector<std::string> filtered;
    std::vector<std::string> filterIPs;
};

// The tick count a record carries: CLOCK_MONOTONIC in milliseconds, wrapping.
uint32_t TickNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

bool HasBytes(const std::vector<Delivered>& delivered, const std::string& bytes) {
    for (const Delivered& d : delivered)
        if (d.bytes == bytes) return true;
    return false;
}

TEST(UDPSrv, FilterRefusingEveryOtherDatagramOnLoopback) {
    Listener s;
    int seen = 0;  // listening thread only
    s.accept = [&](const std::string&) { return seen++ % 2 == 0; };
    const int port = s.Open();
    ASSERT_GT(port, 0);
    PlainSocket sender;
    ASSERT_TRUE(sender.Ok());
    const uint32_t before = TickNow();
    for (int i = 0; i < 8; ++i) {
        const std::string d = "datagram " + std::to_string(i);
        ASSERT_EQ(sender.SendTo(port, d.data(), d.size()), static_cast<ssize_t>(d.size()));
    }
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.Filtered().size() == 8 && s.delivered.size() == 4; }));
    const uint32_t after = TickNow();

    EXPECT_EQ(s.Filtered().size(), 8u);
    EXPECT_NE(s.filterThread, std::this_thread::get_id());
    ASSERT_EQ(s.delivered.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const Delivered& d = s.delivered[i];
        EXPECT_EQ(d.bytes, "datagram " + std::to_string(2 * i));
        EXPECT_EQ(d.length, static_cast<int>(d.bytes.size()));
        EXPECT_EQ(d.ip, "127.0.0.1");
        EXPECT_EQ(d.port, static_cast<int>(htons(static_cast<uint16_t>(sender.Port()))));  // network order
        EXPECT_EQ(d.thread, std::this_thread::get_id());
        EXPECT_LE(d.tickCount - before, after - before);  // posted in between
    }
    EXPECT_TRUE(s.errors.empty());
}

// The filter sees every datagram of up to 511 bytes whole; a record holds at
// most 64, so longer accepted ones are dropped, never cut; longer than 511
// bytes, a datagram is dropped before the filter and reception goes on.
TEST(UDPSrv, DatagramSizes) {
    struct Case {
        size_t size;
        bool filtered;
        bool delivered;
    };
    const Case cases[] = {{0, true, true},     {1, true, true},     {63, true, true},   {64, true, true},
                          {65, true, false},   {200, true, false},  {511, true, false}, {512, false, false},
                          {600, false, false}, {4000, false, false}};
    Listener s;
    const int port = s.Open();
    ASSERT_GT(port, 0);
    PlainSocket sender;
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        std::string d(c.size, '\0');
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + (c.size + i) % 26);
        ASSERT_EQ(sender.SendTo(port, d.data(), d.size()), static_cast<ssize_t>(d.size()));
        sent.push_back(d);
    }
    ASSERT_EQ(sender.SendTo(port, "end", 3), 3);
    ASSERT_TRUE(Listener::PumpUntil([&] { return HasBytes(s.delivered, "end"); }));

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("datagram of " + std::to_string(cases[i].size) + " bytes");
        EXPECT_EQ(s.FilterSaw(sent[i]), cases[i].filtered);
        EXPECT_EQ(HasBytes(s.delivered, sent[i]), cases[i].delivered);
    }
    EXPECT_EQ(s.delivered.size(), 5u);  // 0, 1, 63, 64 bytes and "end"
    EXPECT_TRUE(s.errors.empty());      // an over-long datagram does not end reception
}

// Records still queued when the service is destroyed come back through the
// window's drain (ASan: none leaks) without reaching OnRevData.
TEST(UDPSrv, DestroyWithRecordsStillQueued) {
    Listener s;
    s.accept = [](const std::string& bytes) { return bytes != "sentinel"; };
    const int port = s.Open();
    ASSERT_GT(port, 0);
    PlainSocket sender;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(sender.SendTo(port, "queued", 6), 6);
    // The listening thread posts each record before it filters the next datagram.
    ASSERT_EQ(sender.SendTo(port, "sentinel", 8), 8);
    const auto deadline = Clock::now() + kDeadline;
    while (!s.FilterSaw("sentinel") && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(s.FilterSaw("sentinel"));

    EXPECT_EQ(s.DestoryUDPXLNet_(), 0);
    EXPECT_EQ(winq::PumpWaitingMessages(), winq::PumpResult::Empty);
    EXPECT_TRUE(s.delivered.empty());

    // The service opens again and delivers as before.
    const int again = s.Open();
    ASSERT_GT(again, 0);
    ASSERT_EQ(sender.SendTo(again, "after", 5), 5);
    ASSERT_TRUE(Listener::PumpUntil([&] { return !s.delivered.empty(); }));
    EXPECT_EQ(s.delivered[0].bytes, "after");
}

// The window's thread ended with records queued, and its queue went with it:
// the service still frees them (ASan: none leaks), and later datagrams find no
// window and are dropped.
TEST(UDPSrv, WindowThreadEndedWithRecordsQueued) {
    Listener s;
    s.accept = [](const std::string& bytes) { return bytes != "sentinel"; };
    PlainSocket sender;
    int port = -1;
    std::thread windowThread([&] {
        port = s.Open();
        if (port <= 0) return;
        for (int i = 0; i < 20; ++i) sender.SendTo(port, "queued", 6);
        sender.SendTo(port, "sentinel", 8);
        const auto deadline = Clock::now() + kDeadline;
        while (!s.FilterSaw("sentinel") && Clock::now() < deadline) std::this_thread::yield();
    });
    windowThread.join();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(s.FilterSaw("sentinel"));
    ASSERT_EQ(sender.SendTo(port, "late", 4), 4);
    ASSERT_EQ(sender.SendTo(port, "sentinel", 8), 8);
    const auto deadline = Clock::now() + kDeadline;
    while (s.Filtered().size() < 23 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(s.Filtered().size(), 23u);
    EXPECT_EQ(s.DestoryUDPXLNet_(), 0);
    EXPECT_TRUE(s.delivered.empty());
}

// An application that stops and starts the service from its own callbacks:
// on a "restart" datagram from OnRevData (whose record stays valid until it
// returns), on a receive error from OnSocketError.
class Restarter : public Listener {
public:
    void OnRevData(UDPRevDataItem* item) override {
        Listener::OnRevData(item);
        if (std::string(item->data, static_cast<size_t>(item->length)) != "restart") return;
        DestoryUDPXLNet_();
        std::memset(item->data, 'x', sizeof item->data);  // still ours
        restartedPort = Open();
    }
    void OnSocketError(long error) override {
        Listener::OnSocketError(error);
        DestoryUDPXLNet_();
        restartedPort = Open();
    }
    int restartedPort = 0;
};

TEST(UDPSrv, DestroyAndCreateFromTheCallbacks) {
    Restarter s;
    const int port = s.Open();
    ASSERT_GT(port, 0);
    PlainSocket sender;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.SendTo(port, "before", 6), 6);
    ASSERT_EQ(sender.SendTo(port, "restart", 7), 7);
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.restartedPort != 0; }));
    ASSERT_GT(s.restartedPort, 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.SendTo(s.restartedPort, "after", 5), 5);
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.delivered.size() == 11; }));
    EXPECT_EQ(s.delivered.back().bytes, "after");

    // A receive error: the callback starts reception again.
    const timeval shortWait{0, 1000};
    ASSERT_EQ(::setsockopt(s.Socket(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
    s.restartedPort = 0;
    ASSERT_EQ(sender.SendTo(s.BoundPort(), "wake", 4), 4);
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.restartedPort != 0; }));
    ASSERT_GT(s.restartedPort, 0);
    ASSERT_EQ(sender.SendTo(s.restartedPort, "again", 5), 5);
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.delivered.back().bytes == "again"; }));
}

TEST(UDPSrv, CreateTwiceAndSendAfterDestroy) {
    Listener s;
    EXPECT_EQ(s.SendToEx("127.0.0.1", 9, "x", 1), -1);  // never opened
    ASSERT_GT(s.Open(), 0);
    EXPECT_EQ(s.CreateUDPXLNet_("127.0.0.1", 0), UDPSRV_ERR_SOCKET_OPEN);
    EXPECT_EQ(s.DestoryUDPXLNet_(), 0);
    EXPECT_EQ(s.SendToEx("127.0.0.1", 9, "x", 1), -1);
    EXPECT_EQ(s.DestoryUDPXLNet_(), 0);  // twice is harmless
}

TEST(UDPSrv, CreationErrorsLeaveTheServiceClosed) {
    PlainSocket taken;
    ASSERT_TRUE(taken.Ok());
    struct Case {
        const char* ip;
        int port;
        int expected;
    };
    const Case cases[] = {{"127.0.0.1", taken.Port(), EADDRINUSE},
                          {"localhost", 0, EINVAL},
                          {"127.0.0.256", 0, EINVAL},
                          {"127.0.0.1", 65536, EINVAL},
                          {"127.0.0.1", -1, EINVAL}};
    Listener s;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(s.CreateUDPXLNet_(c.ip, c.port), c.expected);
        EXPECT_EQ(s.Socket(), -1);
        EXPECT_EQ(s.SendToEx("127.0.0.1", taken.Port(), "x", 1), -1);
    }
    EXPECT_EQ(s.CreateUDPXLNet_(nullptr, 0), 0);  // every interface
    EXPECT_GT(s.BoundPort(), 0);
}

// A window that cannot be made: the socket stays bound until DestoryUDPXLNet_.
TEST(UDPSrv, WindowFailureKeepsTheSocketUntilDestroy) {
    Listener s;
    ASSERT_EQ(s.MakeWindow(), 1);
    EXPECT_EQ(s.MakeWindow(), 0);
    EXPECT_EQ(s.CreateUDPXLNet_("127.0.0.1", 0), UDPSRV_ERR_WINDOW);
    const int port = s.BoundPort();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(PlainSocket(port).Ok());  // still bound
    EXPECT_EQ(s.CreateUDPXLNet_("127.0.0.1", 0), UDPSRV_ERR_SOCKET_OPEN);
    EXPECT_EQ(s.DestoryUDPXLNet_(), 0);
    EXPECT_TRUE(PlainSocket(port).Ok());
    EXPECT_EQ(s.CreateUDPXLNet_("127.0.0.1", port), 0);
}

TEST(UDPSrv, TimeOutPostedFromAnotherThread) {
    Listener s;
    s.SetTimeOut(1, 1);  // no window yet: nothing
    ASSERT_GT(s.Open(), 0);
    std::thread poster([&] {
        s.SetTimeOut(7, -42);
        s.SetTimeOut(0xFFFFFFFFu, 1L << 40);
    });
    poster.join();
    ASSERT_TRUE(Listener::PumpUntil([&] { return s.timeOuts.size() == 2; }));
    const std::vector<std::pair<unsigned int, long>> expected = {{7, -42}, {0xFFFFFFFFu, 1L << 40}};
    EXPECT_EQ(s.timeOuts, expected);
    EXPECT_EQ(s.timeOutThread, std::this_thread::get_id());

    // Posted but not run before the window goes: dropped, not delivered.
    s.SetTimeOut(9, 9);
    s.DestoryUDPXLNet_();
    winq::PumpWaitingMessages();
    EXPECT_EQ(s.timeOuts.size(), 2u);
}

// A failed receive ends reception and reaches OnSocketError on the window's
// thread; the socket stays open until the service is destroyed.
TEST(UDPSrv, ReceiveErrorEndsReception) {
    Listener s;
    const int port = s.Open();
    ASSERT_GT(port, 0);
    const timeval shortWait{0, 1000};
    ASSERT_EQ(::setsockopt(s.Socket(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
    // The receive under way keeps waiting without limit; the next one times out.
    PlainSocket sender;
    ASSERT_EQ(sender.SendTo(port, "wake", 4), 4);
    ASSERT_TRUE(Listener::PumpUntil([&] { return !s.errors.empty(); }));
    EXPECT_EQ(s.errors[0].first, EAGAIN);
    EXPECT_EQ(s.errors[0].second, std::this_thread::get_id());
    EXPECT_EQ(s.CreateUDPXLNet_("127.0.0.1", 0), UDPSRV_ERR_SOCKET_OPEN);
    s.DestoryUDPXLNet_();
    EXPECT_EQ(s.Open() > 0, true);
}

TEST(UDPSrv, SendToEx) {
    Listener s;
    ASSERT_GT(s.Open(), 0);
    PlainSocket receiver;
    std::string bytes;
    sockaddr_in from{};
    EXPECT_EQ(s.SendToEx("127.0.0.1", receiver.Port(), "hello", 5), 5);
    ASSERT_TRUE(receiver.Receive(&bytes, &from));
    EXPECT_EQ(bytes, "hello");
    EXPECT_EQ(ntohs(from.sin_port), s.BoundPort());  // sent from the service's own socket

    EXPECT_EQ(s.SendToEx(nullptr, receiver.Port(), "x", 1), -1);
    EXPECT_EQ(s.SendToEx("not an address", receiver.Port(), "x", 1), -1);
    EXPECT_EQ(s.SendToEx("127.0.0.1", receiver.Port(), "x", -1), -1);
    EXPECT_EQ(s.SendToEx("127.0.0.1", receiver.Port(), nullptr, 3), -1);
    EXPECT_EQ(s.SendToEx("127.0.0.1", 70000, "x", 1), -1);
    const std::string tooLong(70000, 'x');  // larger than any datagram: the send fails
    EXPECT_EQ(s.SendToEx("127.0.0.1", receiver.Port(), tooLong.data(), static_cast<int>(tooLong.size())), 0);
}

// The option only: nothing is ever sent to a broadcast address here.
TEST(UDPSrv, BroadcastModeSetsTheSocketOption) {
    Listener s;
    EXPECT_EQ(s.SetBroadcastMode(), 0);  // closed
    EXPECT_EQ(s.CancelBroadcastMode(), 0);
    ASSERT_GT(s.Open(), 0);
    int on = -1;
    socklen_t size = sizeof on;
    ASSERT_EQ(s.IsBroadcastMode(), 0);
    EXPECT_EQ(s.SetBroadcastMode(), 1);
    EXPECT_EQ(s.SetBroadcastMode(), 1);  // already
    EXPECT_EQ(s.IsBroadcastMode(), 1);
    ASSERT_EQ(::getsockopt(s.Socket(), SOL_SOCKET, SO_BROADCAST, &on, &size), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(s.CancelBroadcastMode(), 1);
    EXPECT_EQ(s.IsBroadcastMode(), 0);
    ASSERT_EQ(::getsockopt(s.Socket(), SOL_SOCKET, SO_BROADCAST, &on, &size), 0);
    EXPECT_EQ(on, 0);

    EXPECT_EQ(s.SetBroadcastMode(), 1);
    s.DestoryUDPXLNet_();
    EXPECT_EQ(s.IsBroadcastMode(), 0);
    ASSERT_GT(s.Open(), 0);
    EXPECT_EQ(s.IsBroadcastMode(), 0);  // each creation starts outside broadcast mode
}

TEST(UDPSrv, StaticSendToReportsFailuresAsNegativeErrno) {
    PlainSocket receiver;
    std::string bytes;
    EXPECT_EQ(UDPSrv::SendTo("127.0.0.1", receiver.Port(), "static", 6), 6);
    ASSERT_TRUE(receiver.Receive(&bytes));
    EXPECT_EQ(bytes, "static");

    EXPECT_EQ(UDPSrv::SendTo(nullptr, receiver.Port(), "x", 1), -EINVAL);
    EXPECT_EQ(UDPSrv::SendTo("1.2.3", receiver.Port(), "x", 1), -EINVAL);
    EXPECT_EQ(UDPSrv::SendTo("127.0.0.1", receiver.Port(), "x", -1), -EINVAL);
    // A failure never looks like a byte count, whatever the length.
    const std::string tooLong(70000, 'x');
    EXPECT_EQ(UDPSrv::SendTo("127.0.0.1", receiver.Port(), tooLong.data(), static_cast<int>(tooLong.size())),
              -EMSGSIZE);
}

TEST(UDPSrv, InitAndUnInitSocket) {
    ASSERT_EQ(UDPSrv::m_socketintit, -1);
    UDPSrv::UnInitSocket();  // without InitSocket: nothing
    EXPECT_EQ(UDPSrv::m_socketintit, -1);
    EXPECT_EQ(UDPSrv::InitSocket(), 0);
    EXPECT_EQ(UDPSrv::m_socketintit, 0);
    UDPSrv::UnInitSocket();
    EXPECT_EQ(UDPSrv::m_socketintit, -1);
}

TEST(UDPSrv, DestroyLeavesNoThreadOrDescriptor) {
    const int descriptors = OpenDescriptors();
    const int threads = ThreadsNamed("udpsrv-listen");
    {
        Listener s;
        ASSERT_GT(s.Open(), 0);
        EXPECT_EQ(ThreadsNamed("udpsrv-listen"), threads + 1);
        EXPECT_EQ(s.DestoryUDPXLNet_(), 0);
    }
    EXPECT_EQ(ThreadsNamed("udpsrv-listen"), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
