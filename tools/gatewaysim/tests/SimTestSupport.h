#pragma once

// Test side of the conversation: a peer that plays the engine, over a UDP
// socket on 127.0.0.1 or on the slave of the simulator's pseudo-terminal,
// and a fixture that starts a simulator against it.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "Eventually.h"
#include "HexBytes.h"
#include "LeakCounts.h"
#include "gatewaysim/Simulator.h"

namespace gatewaysim {
// Test names and failure messages show the transport by name.
inline void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kUdp ? "UDP" : "PTY"); }
}  // namespace gatewaysim

namespace gatewaysim::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under ThreadSanitizer; reached only when
// something is broken.
constexpr std::chrono::milliseconds kLimit = 10s;

inline const DeviceId kSimId{0x58, 20, 11, 28, 1};

inline Bytes Text(std::string_view text, size_t width) {
    Bytes out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

// The engine's reply to a request of the simulator.
inline Bytes AckOf(const Frame& request, uint8_t statusCode = status::kSuccess, Bytes extend = {}) {
    return EncodeFrame(cmd::kAck, request.header.device, request.header.seqNo,
                       ReplyBody(request.header.command, statusCode, extend));
}

// Polls `done` until it holds or `limit` passes (for what the simulator
// cannot signal, like the kernel's thread list).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return testsupport::Eventually(done, limit);
}

class Peer {
public:
    virtual ~Peer() = default;
    virtual void Send(std::span<const uint8_t> bytes) = 0;
    // One datagram, or what one read gives; nothing when `limit` passes.
    virtual std::optional<Bytes> ReadChunk(std::chrono::milliseconds limit) = 0;

    // Exactly `count` bytes, over as many chunks as it takes.
    std::optional<Bytes> ReadBytes(size_t count, std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        Bytes out;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<Bytes> chunk = ReadChunk(left);
            if (!chunk) return std::nullopt;
            out.insert(out.end(), chunk->begin(), chunk->end());
        }
        return out;
    }

    // The next decoded event (frames and rejections), in stream order.
    std::optional<StreamDecoder::Event> NextEvent(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (m_events.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<Bytes> chunk = ReadChunk(left);
            if (!chunk) return std::nullopt;
            std::vector<StreamDecoder::Event> events;
            m_decoder.Feed(*chunk, events);
            for (auto& e : events) m_events.push_back(std::move(e));
        }
        StreamDecoder::Event e = std::move(m_events.front());
        m_events.pop_front();
        return e;
    }

    // The next good frame that `match` accepts; the others are passed over.
    std::optional<Frame> WaitFrame(const std::function<bool(const Frame&)>& match,
                                   std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<StreamDecoder::Event> e = NextEvent(left);
            if (!e) return std::nullopt;
            if (Frame* f = std::get_if<Frame>(&*e); f != nullptr && match(*f)) return std::move(*f);
        }
    }
    std::optional<Frame> WaitCommand(uint8_t command, std::chrono::milliseconds limit = kLimit) {
        return WaitFrame([command](const Frame& f) { return f.header.command == command; }, limit);
    }
    std::optional<Frame> WaitReply(uint8_t resCmd, std::chrono::milliseconds limit = kLimit) {
        return WaitFrame([resCmd](const Frame& f) { return f.header.command == cmd::kAck && f.ResCmd() == resCmd; },
                         limit);
    }
    // The next good frame, whatever it is.
    std::optional<Frame> NextFrame(std::chrono::milliseconds limit = kLimit) {
        return WaitFrame([](const Frame&) { return true; }, limit);
    }

    // Sends a request to the simulator and returns its reply (the next reply
    // frame with the request's code and SeqNo).
    std::optional<Frame> Ask(uint8_t command, std::span<const uint8_t> body, const DeviceId& to = DeviceId::Broadcast(),
                             uint16_t seqNo = 0x0321) {
        Send(EncodeFrame(command, to, seqNo, body));
        return WaitFrame([&](const Frame& f) {
            return f.header.command == cmd::kAck && f.ResCmd() == command && f.header.seqNo == seqNo;
        });
    }

protected:
    static std::optional<Bytes> ReadFd(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (ready <= 0) return std::nullopt;
        Bytes buf(65536);
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    StreamDecoder m_decoder;
    std::deque<StreamDecoder::Event> m_events;
};

// Plays the engine on a UDP socket bound on 127.0.0.1.
class UdpPeer final : public Peer {
public:
    UdpPeer() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        m_port = ntohs(a.sin_port);
    }
    ~UdpPeer() override { ::close(m_fd); }
    uint16_t Port() const { return m_port; }
    void SetTarget(uint16_t port) { m_target = port; }

    void Send(std::span<const uint8_t> bytes) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_target);
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::optional<Bytes> ReadChunk(std::chrono::milliseconds limit) override {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Bytes buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        m_lastSource = from;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Where the last datagram came from.
    const sockaddr_in& LastSource() const { return m_lastSource; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_in m_lastSource{};
    uint16_t m_target = 0;
};

// Plays the engine on the slave side of the simulator's pseudo-terminal.
class PtyPeer final : public Peer {
public:
    explicit PtyPeer(const std::string& path) { Open(path); }
    ~PtyPeer() override { Close(); }
    void Open(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_fd, 0) << path << ": " << std::strerror(errno);
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    void Send(std::span<const uint8_t> bytes) override {
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::optional<Bytes> ReadChunk(std::chrono::milliseconds limit) override { return ReadFd(m_fd, limit); }

private:
    int m_fd = -1;
};

// Starts a simulator and the matching peer. The base configuration keeps
// every timer short, so tests never wait long for what they expect.
class SimFixture {
protected:
    static Config FastConfig(Transport transport) {
        Config c;
        c.transport = transport;
        c.registerRepeat = 20ms;
        c.secondLength = 10ms;
        c.restartQuiet = 20ms;
        c.firstSeqNo = 5;
        return c;
    }
    // A simulator that sends nothing by itself (no registration, so no
    // heartbeats either): every frame the peer sees is one the test caused.
    static Config QuietConfig(Transport transport) {
        Config c = FastConfig(transport);
        c.registerAtStart = false;
        return c;
    }

    void StartSim(Config config) {
        if (config.transport == Transport::kUdp) {
            auto udp = std::make_unique<UdpPeer>();
            if (config.enginePort == 0 && !config.followSender) config.enginePort = udp->Port();
            m_udpPeerPort = udp->Port();
            sim = std::make_unique<Simulator>(config);
            ASSERT_TRUE(sim->Start()) << sim->Error();
            udp->SetTarget(sim->BoundPort());
            peer = std::move(udp);
        } else {
            sim = std::make_unique<Simulator>(config);
            ASSERT_TRUE(sim->Start()) << sim->Error();
            peer = std::make_unique<PtyPeer>(sim->SlavePath());
        }
    }

    // Acknowledges the next registration and waits until the simulator took it.
    void Register() {
        const std::optional<Frame> reg = peer->WaitCommand(cmd::kRegister);
        ASSERT_TRUE(reg);
        peer->Send(AckOf(*reg));
        ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.registered; }, kLimit));
    }

    void TearDownSim() {
        if (sim) sim->Stop();
        peer.reset();
        sim.reset();
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Peer> peer;
    uint16_t m_udpPeerPort = 0;
};

}  // namespace gatewaysim::test
