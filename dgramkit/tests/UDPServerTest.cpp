/*
 * Drives UDPServer only through its mac* methods: open, close, send and the registered receive
 * callback. OpenServer binds a server to loopback on a free port and routes each callback into a
 * udptest Recorder. PlainSocket from the same support header acts as the remote peer.
 * Recorder::WaitFor lets a test wait until a given number of events have arrived, and Events
 * returns a copy of them for checking. Other tests count open descriptors and threads named
 * "udp-listen" to show that close releases everything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UdpTestSupport.h"
#include "dgramkit/UDPServer.h"
#include "iportlink/Log.h"

namespace {

using namespace udptest;
using Clock = std::chrono::steady_clock;

// A UDPServer opened on 127.0.0.1 and a free port, recording its callbacks.
class OpenServer {
public:
    // The callback is registered before macOpen, so no datagram can arrive without a recorder. Up
    // to five ports are tried because a port reported free can be taken before macOpen binds it.
    OpenServer() {
        server.macSetRev(&recorder, &Recorder::Callback);
        for (int attempt = 0; attempt < 5 && !open; ++attempt) {
            port = FreeUdpPort();
            const UdpOpenParam param{kLoopback, port};
            open = server.macOpen(&param) == 0;
        }
    }
    ~OpenServer() { server.macClose(); }

    // Declared before `server`, so it is destroyed after it, and the recorder outlives every
    // callback.
    Recorder recorder;
    UDPServer server;
    int port = 0;
    // Stays false if all five attempts failed. Each test asserts on it before using the server.
    bool open = false;
};

TEST(UDPServer, TypeAndErrorInfo) {
    UDPServer server;
    EXPECT_EQ(server.macGetType(), ComUdp);
    EXPECT_EQ(server.macGetErrorInfo(), nullptr);
    EXPECT_EQ(server.macIsVisable(), 0);
    server.macClose();  // closing a closed transport does nothing
}

TEST(UDPServer, ReportsSenderAddressAndPort) {
    OpenServer s;
    ASSERT_TRUE(s.open);
    EXPECT_EQ(s.server.macIsVisable(), 1);
    PlainSocket sender;
    ASSERT_TRUE(sender.Ok());
    ASSERT_EQ(sender.SendTo(s.port, "hello", 5), 5);
    ASSERT_TRUE(s.recorder.WaitFor(1));
    const Event e = s.recorder.Events().at(0);
    EXPECT_EQ(e.event, PORTLINK_EVENT_DATA);
    // Address and port use different byte orders: kLoopback is compared as stored, while Port() is
    // a plain number.
    EXPECT_EQ(e.address, kLoopback);   // network order
    EXPECT_EQ(e.port, sender.Port());  // host order
    EXPECT_EQ(e.length, 5);
    EXPECT_EQ(e.bytes, "hello");
    // Delivery happens on the server's own thread, not the caller's.
    EXPECT_NE(e.thread, std::this_thread::get_id());
}

TEST(UDPServer, EmptyDatagramIsDeliveredWithLengthZero) {
    OpenServer s;
    ASSERT_TRUE(s.open);
    PlainSocket sender;
    ASSERT_EQ(sender.SendTo(s.port, "", 0), 0);
    ASSERT_EQ(sender.SendTo(s.port, "x", 1), 1);
    ASSERT_TRUE(s.recorder.WaitFor(2));
    const std::vector<Event> events = s.recorder.Events();
    EXPECT_EQ(events[0].event, PORTLINK_EVENT_DATA);
    EXPECT_EQ(events[0].length, 0);
    EXPECT_NE(events[0].param, 0u);
    EXPECT_EQ(events[1].bytes, "x");
}

TEST(UDPServer, OpenOnAddressInUseFailsAndCanBeOpenedAgain) {
    PlainSocket holder;
    ASSERT_TRUE(holder.Ok());
    const int port = holder.Port();
    UDPServer server;
    const UdpOpenParam param{kLoopback, port};
    EXPECT_EQ(server.macOpen(&param), EADDRINUSE);
    EXPECT_EQ(server.macIsVisable(), 0);
    EXPECT_EQ(server.macSend("x", 1, kLoopback, port), -1);  // still closed

    holder.Close();
    ASSERT_EQ(server.macOpen(&param), 0);
    EXPECT_EQ(server.macIsVisable(), 1);
    EXPECT_EQ(server.macOpen(&param), 1);  // already open
    server.macClose();
    EXPECT_EQ(server.macIsVisable(), 0);
}

TEST(UDPServer, OpenRefusesBadRecords) {
    UDPServer server;
    EXPECT_EQ(server.macOpen(nullptr), EINVAL);
    const UdpOpenParam badPort{kLoopback, 65536};
    EXPECT_EQ(server.macOpen(&badPort), EINVAL);
    // Binding needs an address this host owns, so the bind is refused with EADDRNOTAVAIL.
    const UdpOpenParam notLocal{htonl(0xC0000201), 0};  // 192.0.2.1 (documentation range): not ours
    EXPECT_EQ(server.macOpen(&notLocal), EADDRNOTAVAIL);
    EXPECT_EQ(server.macIsVisable(), 0);
}

TEST(UDPServer, SendRules) {
    PlainSocket peer;
    ASSERT_TRUE(peer.Ok());
    UDPServer closed;
    // A zero address or port returns 0 before the closed state is checked, while a real
    // destination on a closed server gives -1.
    EXPECT_EQ(closed.macSend("abc", 3, 0, peer.Port()), 0);           // address 0: nothing sent
    EXPECT_EQ(closed.macSend("abc", 3, kLoopback, 0), 0);             // port 0: nothing sent
    EXPECT_EQ(closed.macSend("abc", 3, kLoopback, peer.Port()), -1);  // closed

    OpenServer s;
    ASSERT_TRUE(s.open);
    EXPECT_EQ(s.server.macSend("abc", 3, 0, peer.Port()), 0);
    EXPECT_EQ(s.server.macSend("abc", 3, kLoopback, 0), 0);
    // A negative length, null data or port 70000 (above 65535) is refused with -1 even while open.
    EXPECT_EQ(s.server.macSend("abc", -1, kLoopback, peer.Port()), -1);
    EXPECT_EQ(s.server.macSend(nullptr, 3, kLoopback, peer.Port()), -1);
    EXPECT_EQ(s.server.macSend("abc", 3, kLoopback, 70000), -1);
    EXPECT_EQ(s.server.macSend("abc", 3, kLoopback, peer.Port()), 3);

    std::string bytes;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(&bytes, &from));
    EXPECT_EQ(bytes, "abc");  // the refused sends sent nothing before it
    // The reply comes from the server's bound port, so sends use the listening socket itself.
    EXPECT_EQ(ntohs(from.sin_port), s.port);
    EXPECT_EQ(s.server.macSend("", 0, kLoopback, peer.Port()), 0);  // an empty datagram
    ASSERT_TRUE(peer.Receive(&bytes));
    EXPECT_EQ(bytes, "");
}

// A datagram longer than the 2,048-byte buffer is dropped whole, logged and
// reported as a receive error (EMSGSIZE); one of exactly 2,048 bytes arrives
// whole; reception goes on.
TEST(UDPServer, OversizeDatagramIsDroppedLoggedAndReported) {
    char directory[] = "/tmp/udpserver-log-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    CLog::AfxInitLog(directory, "udp.log");
    const uint32_t savedMask = CLog::GetLogOutMask();
    CLog::SetLogOutMask(CLog::LOG_Errorinfo);

    OpenServer s;
    ASSERT_TRUE(s.open);
    PlainSocket sender;
    const std::string oversize(kPortLinkMaxChunk + 1, 'o');
    const std::string largest(kPortLinkMaxChunk, 'L');
    ASSERT_EQ(sender.SendTo(s.port, oversize.data(), oversize.size()), static_cast<ssize_t>(oversize.size()));
    ASSERT_EQ(sender.SendTo(s.port, largest.data(), largest.size()), static_cast<ssize_t>(largest.size()));
    ASSERT_EQ(sender.SendTo(s.port, "after", 5), 5);
    ASSERT_TRUE(s.recorder.WaitFor(3));
    // Closing first stops further callbacks while the events are read.
    s.server.macClose();

    const std::vector<Event> events = s.recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, PORTLINK_EVENT_UDP_ERROR);
    EXPECT_EQ(events[0].address, kLoopback);  // the local address and port
    EXPECT_EQ(events[0].port, s.port);
    EXPECT_EQ(events[0].param, static_cast<uintptr_t>(EMSGSIZE));
    // The error event carries the local address and port, the errno in `param` and a length of 1,
    // not the datagram's size.
    EXPECT_EQ(events[0].length, 1);
    EXPECT_EQ(events[1].event, PORTLINK_EVENT_DATA);
    EXPECT_EQ(events[1].bytes, largest);
    EXPECT_EQ(events[2].bytes, "after");

    // The log is shut down before its file is read.
    CLog::AfxUnInitLog();
    CLog::SetLogOutMask(savedMask);
    const std::string path = std::string(directory) + "/udp.log";
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("2049"), std::string::npos) << text.str();
    std::remove(path.c_str());
    ::rmdir(directory);
}

// Open and close many times, part of them while a peer floods the port:
// every close returns promptly, nothing is left running or open, and the
// transport still receives at the end.
TEST(UDPServer, ManyOpenCloseCyclesLeakNothing) {
    constexpr int kCycles = 200;
    const int port = FreeUdpPort();
    Recorder recorder;
    UDPServer server;
    server.macSetRev(&recorder, &Recorder::Callback);
    const UdpOpenParam param{kLoopback, port};

    // One cycle first: a sanitizer runtime may start a thread of its own with
    // the first thread the process makes.
    ASSERT_EQ(server.macOpen(&param), 0);
    server.macClose();
    // Both baselines are taken after the warm-up cycle, so anything that cycle started is already
    // counted.
    const int descriptorsBefore = OpenDescriptors();
    const int threadsBefore = ThreadsNamed("udp-listen");

    std::atomic<bool> flooding{true};
    // The flood thread ignores send results, because the port is closed for part of each cycle.
    std::thread flood([&] {
        PlainSocket sender;
        while (flooding.load()) sender.SendTo(port, "flood", 5);
    });

    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(server.macOpen(&param), 0) << "cycle " << i;
        // Every 20th cycle waits for a delivery, so the following macClose can overlap a callback
        // in progress.
        if (i % 20 == 0) recorder.WaitFor(1);  // now and then, close while delivering
        if (i % 20 == 0) {
            // The new thread may not show its name at once, so the loop polls until kDeadline
            // before the check on the next line.
            for (auto until = Clock::now() + kDeadline;
                 ThreadsNamed("udp-listen") != threadsBefore + 1 && Clock::now() < until;)
                std::this_thread::yield();
            EXPECT_EQ(ThreadsNamed("udp-listen"), threadsBefore + 1) << "cycle " << i;
        }
        server.macClose();
        ASSERT_EQ(server.macIsVisable(), 0);
    }
    flooding.store(false);
    flood.join();

    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    // A joined thread can linger in /proc for a moment.
    for (auto until = Clock::now() + kDeadline; ThreadsNamed("udp-listen") != threadsBefore && Clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(ThreadsNamed("udp-listen"), threadsBefore);

    // A fresh recorder holds only what arrives after the reopen. The search still tolerates other
    // events before "last".
    Recorder last;
    server.macSetRev(&last, &Recorder::Callback);
    ASSERT_EQ(server.macOpen(&param), 0);
    PlainSocket sender;
    sender.SendTo(port, "last", 4);
    ASSERT_TRUE(last.WaitFor(1));
    server.macClose();
    bool found = false;
    for (const Event& e : last.Events()) found = found || e.bytes == "last";
    EXPECT_TRUE(found);
}

TEST(UDPServer, CloseWakesAnIdleListeningThread) {
    OpenServer s;
    ASSERT_TRUE(s.open);
    // One datagram proves the thread is past its start delay; it then goes
    // back to waiting for the next one, which never comes.
    PlainSocket sender;
    sender.SendTo(s.port, "x", 1);
    ASSERT_TRUE(s.recorder.WaitFor(1));
    // The close runs on another thread, so a hang ends the test after kDeadline instead of
    // blocking it.
    auto closing = std::async(std::launch::async, [&] { s.server.macClose(); });
    ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready) << "macClose hangs on an idle socket";
    EXPECT_EQ(s.server.macIsVisable(), 0);
    EXPECT_EQ(ThreadsNamed("udp-listen"), 0);
}

// Several threads send through one transport at once: every send returns its
// length and every datagram arrives whole, exactly once.
TEST(UDPServer, SendFromSeveralThreads) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 50;
    OpenServer receiver;
    ASSERT_TRUE(receiver.open);
    OpenServer sender;
    ASSERT_TRUE(sender.open);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerSender; ++i) {
                char text[32];
                // The text is unique for each thread and index. For t=2 and i=7 it is "2:007",
                // length 5.
                const int length = std::snprintf(text, sizeof text, "%d:%03d", t, i);
                if (sender.server.macSend(text, length, kLoopback, receiver.port) != length) ++failures;
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(receiver.recorder.WaitFor(kSenders * kPerSender));

    // Counts each (thread, index) pair. A count of exactly 1 everywhere means nothing was lost or
    // delivered twice.
    std::vector<std::vector<int>> seen(kSenders, std::vector<int>(kPerSender, 0));
    for (const Event& e : receiver.recorder.Events()) {
        ASSERT_EQ(e.event, PORTLINK_EVENT_DATA);
        EXPECT_EQ(e.port, sender.port);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(e.bytes.c_str(), "%d:%d", &t, &i), 2) << e.bytes;
        ASSERT_TRUE(t >= 0 && t < kSenders && i >= 0 && i < kPerSender) << e.bytes;
        ++seen[t][i];
    }
    for (const auto& perSender : seen)
        for (int count : perSender) EXPECT_EQ(count, 1);
}

TEST(UDPServer, DestroyedThroughTheInterfaceAfterClose) {
    // Deleting through the IPortLink pointer must reach UDPServer's destructor.
    std::unique_ptr<IPortLink> link = std::make_unique<UDPServer>();
    const UdpOpenParam param{kLoopback, 0};  // any free port
    ASSERT_EQ(link->macOpen(&param), 0);
    EXPECT_EQ(link->macIsVisable(), 1);
    link->macClose();
    link.reset();
}

}  // namespace
