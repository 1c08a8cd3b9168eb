#pragma once

// Helpers of the engine tests: a gateway played with a plain UDP socket on
// 127.0.0.1, frames built the way a gateway builds them (with a CRC of the
// tests' own), the process-wide log in a file of our own, recorded message
// boxes, waits with a deadline, and a transport that refuses chosen sends.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CallbackRecorder.h"
#include "LeakCounts.h"
#include "RecordedMessages.h"
#include "TestLog.h"
#include "delvocore/DelvoInteraction.h"
#include "dgramkit/UDPServer.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace enginetest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr auto kDeadline = 10s;

// The gateway of most tests: 0x58, 2020-11-28, serial 1.
inline const Bytes kGatewayId = {0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01};
inline const Bytes kBroadcastId = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The frame CRC written out from its definition, independent of the engine's
// table-driven one: per byte, the register shifted by a nibble twice, the
// first time xored with the table entry of the data's high nibble alone.
inline uint16_t ReferenceCrc(const uint8_t* p, size_t n) {
    auto table = [](unsigned i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 4; ++b)
            if (i >> b & 1) r ^= 0x1021u << b;
        return static_cast<uint16_t>(r);
    };
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c = static_cast<uint16_t>((c << 4) ^ table(p[i] >> 4));
        const unsigned k = c >> 12;
        c = static_cast<uint16_t>((c << 4) ^ table(k ^ (p[i] & 0x0F)));
    }
    return c;
}

// A frame as a gateway sends it (device bytes as on the wire).
inline Bytes Frame(uint8_t cmd, const Bytes& device, uint16_t seq, const Bytes& body) {
    Bytes f = {0x4C, 0x4A, 0x01, cmd};
    f.insert(f.end(), device.begin(), device.end());
    f.push_back(static_cast<uint8_t>(seq >> 8));
    f.push_back(static_cast<uint8_t>(seq));
    f.push_back(static_cast<uint8_t>(body.size() >> 8));
    f.push_back(static_cast<uint8_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    const uint16_t crc = ReferenceCrc(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

inline Bytes Reply(uint8_t resCmd, uint8_t status, const Bytes& ext, uint16_t seq = 3,
                   const Bytes& device = kGatewayId) {
    Bytes body = {resCmd, status};
    body.insert(body.end(), ext.begin(), ext.end());
    return Frame(0xFF, device, seq, body);
}

inline Bytes RegisterBody(const char* feature = "FEATURE01", const char* name = "GW-ONE") {
    Bytes b(28, 0);
    for (size_t i = 0; feature[i] && i < 12; ++i) b[i] = static_cast<uint8_t>(feature[i]);
    b[12] = 1, b[13] = 2, b[14] = 3, b[15] = 4;
    for (size_t i = 0; name[i] && i < 12; ++i) b[16 + i] = static_cast<uint8_t>(name[i]);
    return b;
}

// The bytes as a log dump shows them: "%02X " each, a line break after the
// bytes at positions 0, 32, 64, ...
inline std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
        if (i % 32 == 0) s += "\r\n";
    }
    return s;
}

// A plain UDP socket on 127.0.0.1 playing the gateway.
class Peer : public testsupport::DrainSource {
public:
    Peer() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Address(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    static sockaddr_in Address(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        return sa;
    }
    int Port() const {
        sockaddr_in sa{};
        socklen_t n = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &n);
        return ntohs(sa.sin_port);
    }
    int Fd() const { return m_fd; }
    void SendTo(int port, const Bytes& b) const {
        const sockaddr_in to = Address(port);
        ::sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // One datagram within `limit`; empty when none came.
    Bytes Receive(std::chrono::milliseconds limit = kDeadline) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        uint8_t buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // The next datagram whose command byte is `cmd` (others are skipped).
    Bytes ReceiveCmd(uint8_t cmd) const {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            Bytes b = Receive(left);
            if (b.empty()) return {};
            if (b.size() > 3 && b[3] == cmd) return b;
        }
    }
    // Every datagram waiting now, without blocking.
    std::vector<Bytes> Drain() const override {
        std::vector<Bytes> out;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }

private:
    int m_fd = -1;
};

inline int FreeUdpPort() {
    Peer p;
    return p.Port();
}

// Messages shown by the libraries, recorded instead.
using testsupport::RecordMessage;
using testsupport::Shown;
using testsupport::TakeShown;

inline testsupport::LogEnvironment* g_env = testsupport::AddLogEnvironment("delvocore-test", RecordMessage);

inline std::string LogText() { return g_env->LogText(); }
inline size_t LogMark() { return g_env->LogMark(); }
inline std::string LogSince(size_t mark) { return g_env->LogSince(mark); }
using testsupport::Count;

// An INI file in the test folder with `content`; returns its path.
inline std::string WriteIni(const std::string& name, const std::string& content) {
    const std::string path = g_env->folder + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}
inline std::string MissingIni() { return g_env->folder + "/no-such-folder/Open.ini"; }

inline int ThreadCount() { return testsupport::ProjectThreadCount(); }
inline int DescriptorCount() { return testsupport::OpenDescriptorCount(); }

// A real UDP transport whose sends can be refused: when `refuseFrom` is n > 0,
// the n-th send counted from Arm() and every one after it report 0 bytes
// without sending.
class RefusingLink : public UDPServer {
public:
    void Arm(int refuseFrom) {
        m_sends.store(0);
        m_refuseFrom.store(refuseFrom);
    }
    int Sends() const { return m_sends.load(); }
    int macSend(const void* data, int length, uint32_t address, int port) override {
        const int n = m_sends.fetch_add(1) + 1;
        const int refuseFrom = m_refuseFrom.load();
        if (refuseFrom > 0 && n >= refuseFrom) return 0;
        return UDPServer::macSend(data, length, address, port);
    }

private:
    std::atomic<int> m_sends{0};
    std::atomic<int> m_refuseFrom{0};
};

// A real UDP transport that notes when each send went out.
class TimedLink : public UDPServer {
public:
    int macSend(const void* data, int length, uint32_t address, int port) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_times.push_back(std::chrono::steady_clock::now());
        }
        return UDPServer::macSend(data, length, address, port);
    }
    std::vector<std::chrono::steady_clock::time_point> Times() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_times;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_times.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

// The engine with its protected hooks opened up for the tests.
class TestEngine : public DelvoInteraction {
public:
    using DelvoInteraction::macSendRepeat;
    using DelvoInteraction::OpenTransport;
    using DelvoInteraction::SendKeypadRequest;
    using DelvoInteraction::SendRequest;

    std::atomic<bool> failWorkItems{false};
    // As the pool does when it cannot grow.
    std::atomic<bool> throwWorkItems{false};

protected:
    unsigned char* AllocWorkItem(int size) override {
        if (throwWorkItems.load()) throw std::bad_alloc();
        return failWorkItems.load() ? nullptr : DelvoInteraction::AllocWorkItem(size);
    }
};

// The owner callbacks, recorded (tests/support/CallbackRecorder.h).
using Calls = testsupport::CallbackRecorder;

// An engine open over UDP on 127.0.0.1 with a peer as its gateway: the peer is
// the send-to address, so the activation of the open reaches it (and nothing
// else). `calls` outlives the engine.
class UdpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<TestEngine>();
        engine->SetIniPath(MissingIni());
        engine->SetSndToAddr(kLoopback, gateway.Port());
        calls.RegisterAll(*engine);
        enginePort = FreeUdpPort();
        ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
        activation = gateway.ReceiveCmd(0x24);
        ASSERT_FALSE(activation.empty());
    }
    void TearDown() override {
        if (engine) engine->Close();
        engine.reset();
    }
    void Send(const Bytes& b) { gateway.SendTo(enginePort, b); }
    // Handled by the work thread once every frame sent before it is: a
    // heartbeat (callback 11) with a SeqNo of its own.
    void Barrier() {
        static std::atomic<uint16_t> seq{0xF000};
        const uint16_t s = seq.fetch_add(1);
        Send(Frame(0x11, kGatewayId, s, {}));
        ASSERT_TRUE(WaitUntil([&] {
            for (auto& c : calls.Of(NETGATE_CB_HEARTBEAT))
                if (c.seq == s) return true;
            return false;
        }));
    }

    Calls calls;
    Peer gateway;
    int enginePort = 0;
    std::unique_ptr<TestEngine> engine;
    Bytes activation;
};

// An engine open over a RefusingLink on 127.0.0.1 with a peer as its gateway
// (the activation received); link->Arm() chooses the sends it refuses.
class RefusingEngine : public ::testing::Test {
protected:
    void SetUp() override {
        engine.SetIniPath(MissingIni());
        engine.SetSndToAddr(kLoopback, gateway.Port());
        const UdpOpenParam param{kLoopback, enginePort};
        ASSERT_EQ(engine.OpenTransport(link, &param), 1);
        ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty());
    }
    void TearDown() override { engine.Close(); }

    std::shared_ptr<RefusingLink> link = std::make_shared<RefusingLink>();
    Peer gateway;
    int enginePort = FreeUdpPort();
    TestEngine engine;
};

}  // namespace enginetest
