#pragma once

// Tests of the bromhub exports: the process-wide log in a folder of the
// test's own with every message box recorded, the host's callbacks recorded
// for the test thread, a plain UDP socket on 127.0.0.1 standing in for the
// gateway when a test needs the exact bytes sent, and the simulated gateway.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LeakCounts.h"
#include "RecordedMessages.h"
#include "TestLog.h"
#include "bromhub/bromhub.h"
#include "gatewaysim/Simulator.h"
#include "gatewaysim/Wire.h"

namespace bhtest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace gs = gatewaysim;

// Reached only when something is broken; generous for ThreadSanitizer.
constexpr std::chrono::milliseconds kLimit = 10s;

inline testsupport::LogEnvironment* g_env = testsupport::AddLogEnvironment("bromhub", testsupport::RecordMessage);

// Polls `done` until it holds or `limit` passes, for what nothing signals (the
// log file, the kernel's thread list).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return testsupport::Eventually(done, limit);
}

// The engine threads of every server of this process are gone, and the
// library's reaper has nothing left to close or free.
inline bool NoEngineThreads() {
    return testsupport::ThreadsNamed("delvo-work") == 0 && testsupport::ThreadsNamed("delvo-recv") == 0 &&
           testsupport::ThreadsNamed("udp-listen") == 0 && testsupport::ThreadsNamed("bromhub-reap") == 0;
}

// ---- host callbacks ---------------------------------------------------------------------------

struct HostCall {
    int index = 0;
    uintptr_t server = 0;
    int code = 0;                    // 1: error code; 7: kind
    std::vector<std::string> texts;  // 1, 2, 8
    unsigned seq = 0;                // 4, 6
    unsigned status = 0;             // 4, 6, 7, 8
    unsigned sessionId = 0;          // 5
    unsigned tlvType = 0;            // 5
    unsigned resCmd = 0;             // 6
    unsigned byte18 = 0;             // 8
    Bytes data;                      // 5: the record; 6: the identifier; 8: the 35 extend bytes
};

class HostCalls {
public:
    using Hook = std::function<void(const HostCall&)>;

    void Add(HostCall call) {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (call.index >= 0 && call.index < kHooks) hook = m_hooks[call.index];
        }
        // The hook runs first, on the callback's thread, as the host's code would.
        if (hook) hook(call);
        std::lock_guard<std::mutex> lock(m_mu);
        m_calls.push_back(std::move(call));
        m_cv.notify_all();
    }
    void SetHook(int index, Hook hook) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_hooks[index] = std::move(hook);
    }
    std::vector<HostCall> Of(int index) const {
        std::lock_guard<std::mutex> lock(m_mu);
        std::vector<HostCall> out;
        for (const HostCall& c : m_calls)
            if (c.index == index) out.push_back(c);
        return out;
    }
    size_t CountOf(int index) const { return Of(index).size(); }
    bool WaitCount(int index, size_t n, std::chrono::milliseconds limit = kLimit) {
        std::unique_lock<std::mutex> lock(m_mu);
        return m_cv.wait_for(lock, limit, [&] {
            size_t k = 0;
            for (const HostCall& c : m_calls) k += c.index == index;
            return k >= n;
        });
    }
    // Waits for a call of `index` that satisfies `match`.
    std::optional<HostCall> WaitFor(int index, const std::function<bool(const HostCall&)>& match,
                                    std::chrono::milliseconds limit = kLimit) {
        std::unique_lock<std::mutex> lock(m_mu);
        std::optional<HostCall> found;
        m_cv.wait_for(lock, limit, [&] {
            for (const HostCall& c : m_calls)
                if (c.index == index && match(c)) {
                    found = c;
                    return true;
                }
            return false;
        });
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mu);
        m_calls.clear();
        for (Hook& h : m_hooks) h = nullptr;
    }

private:
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<HostCall> m_calls;
    static constexpr int kHooks = 9;
    Hook m_hooks[kHooks];
};

inline HostCalls g_calls;

extern "C" {
inline void HostOnError(uintptr_t server, int code, const char* text) {
    HostCall c;
    c.index = BROM_CB_ERROR;
    c.server = server;
    c.code = code;
    c.texts = {text ? text : ""};
    g_calls.Add(std::move(c));
}
inline void HostOnRegister(uintptr_t server, const char* feature, const char* version, const char* name,
                           const char* id) {
    HostCall c;
    c.index = BROM_CB_REGISTER;
    c.server = server;
    c.texts = {feature, version, name, id};
    g_calls.Add(std::move(c));
}
inline void HostOnHeartbeat(uintptr_t server) {
    HostCall c;
    c.index = BROM_CB_HEARTBEAT;
    c.server = server;
    g_calls.Add(std::move(c));
}
inline void HostOnSession(uintptr_t server, unsigned short seq, unsigned char status) {
    HostCall c;
    c.index = BROM_CB_SESSION;
    c.server = server;
    c.seq = seq;
    c.status = status;
    g_calls.Add(std::move(c));
}
inline void HostOnResult(uintptr_t server, unsigned short sessionId, unsigned char tlvType, const void* record16) {
    HostCall c;
    c.index = BROM_CB_RESULT;
    c.server = server;
    c.sessionId = sessionId;
    c.tlvType = tlvType;
    const auto* b = static_cast<const uint8_t*>(record16);
    c.data.assign(b, b + 16);
    g_calls.Add(std::move(c));
}
inline void HostOnAck(uintptr_t server, const TeshDevID_* device, unsigned short seq, unsigned char resCmd,
                      unsigned char status) {
    HostCall c;
    c.index = BROM_CB_ACK;
    c.server = server;
    const auto* b = reinterpret_cast<const uint8_t*>(device);
    c.data.assign(b, b + sizeof *device);
    c.seq = seq;
    c.resCmd = resCmd;
    c.status = status;
    g_calls.Add(std::move(c));
}
inline void HostOnHardware(uintptr_t server, int kind, unsigned char status) {
    HostCall c;
    c.index = BROM_CB_HARDWARE;
    c.server = server;
    c.code = kind;
    c.status = status;
    g_calls.Add(std::move(c));
}
inline void HostOnSetDevHardware(uintptr_t server, unsigned char status, const void* extend, const char* text1,
                                 unsigned char byte18, const char* text2, const char* version) {
    HostCall c;
    c.index = BROM_CB_SET_DEV_HARDWARE;
    c.server = server;
    c.status = status;
    const auto* b = static_cast<const uint8_t*>(extend);
    c.data.assign(b, b + 35);
    c.texts = {text1, text2, version};
    c.byte18 = byte18;
    g_calls.Add(std::move(c));
}
}

inline void RegisterAll(uintptr_t server) {
    Registercallback(server, BROM_CB_ERROR, reinterpret_cast<BromCallback>(&HostOnError));
    Registercallback(server, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&HostOnRegister));
    Registercallback(server, BROM_CB_HEARTBEAT, reinterpret_cast<BromCallback>(&HostOnHeartbeat));
    Registercallback(server, BROM_CB_SESSION, reinterpret_cast<BromCallback>(&HostOnSession));
    Registercallback(server, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&HostOnResult));
    Registercallback(server, BROM_CB_ACK, reinterpret_cast<BromCallback>(&HostOnAck));
    Registercallback(server, BROM_CB_HARDWARE, reinterpret_cast<BromCallback>(&HostOnHardware));
    Registercallback(server, BROM_CB_SET_DEV_HARDWARE, reinterpret_cast<BromCallback>(&HostOnSetDevHardware));
}

// ---- a gateway address that only listens ---------------------------------------------------------

// A UDP socket on 127.0.0.1 given to a server as its gateway: every frame the
// server sends arrives here as one datagram, exactly as sent.
class CaptureGateway {
public:
    CaptureGateway() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~CaptureGateway() { ::close(m_fd); }
    CaptureGateway(const CaptureGateway&) = delete;
    CaptureGateway& operator=(const CaptureGateway&) = delete;

    int Port() const { return m_port; }

    // The next datagram, or empty when none came within `limit`.
    Bytes Next(std::chrono::milliseconds limit = kLimit) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
        Bytes b(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0) m_peer = from;
        return b;
    }
    // The next frame with command `command`, skipping the others.
    Bytes NextOf(uint8_t command, std::chrono::milliseconds limit = kLimit) {
        for (;;) {
            Bytes b = Next(limit);
            if (b.empty() || (b.size() >= 14 && b[3] == command)) return b;
        }
    }
    // Sends `bytes` to where the last datagram came from (the server).
    void SendToServer(const Bytes& bytes) {
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer);
    }
    // A frame as a gateway builds it, sent to the server.
    void SendFrame(uint8_t command, const Bytes& body) {
        SendToServer(gs::EncodeFrame(command, gs::DeviceId{0x58, 20, 11, 28, 1}, ++m_seq, body));
    }
    // The next frame that is not a copy of the one before it (the engine
    // sends a keypad request up to five times).
    Bytes NextNew(std::chrono::milliseconds limit = kLimit) {
        for (;;) {
            Bytes b = Next(limit);
            if (b.empty() || b != m_last) {
                m_last = b;
                return b;
            }
        }
    }

private:
    int m_fd = -1;
    int m_port = 0;
    Bytes m_last;
    sockaddr_in m_peer{};
    uint16_t m_seq = 0;
};

// Frame fields.
inline uint8_t CommandOf(const Bytes& f) { return f.size() >= 14 ? f[3] : 0xEE; }
inline unsigned SeqNoOf(const Bytes& f) { return f.size() >= 14 ? (f[10] << 8 | f[11]) : 0; }
inline Bytes DeviceOf(const Bytes& f) { return f.size() >= 14 ? Bytes(f.begin() + 4, f.begin() + 10) : Bytes{}; }
inline Bytes BodyOf(const Bytes& f) {
    if (f.size() < 16) return {};
    const size_t len = static_cast<size_t>(f[12] << 8 | f[13]);
    if (f.size() < 14 + len) return {};
    return Bytes(f.begin() + 14, f.begin() + 14 + static_cast<long>(len));
}

// "58 14 0B" for {0x58, 20, 11}.
inline std::string Hex(const Bytes& b) {
    std::string out;
    char two[4];
    for (uint8_t byte : b) {
        std::snprintf(two, sizeof two, "%02X", byte);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

// The parts one after the other.
template <typename... Parts>
Bytes Cat(const Parts&... parts) {
    Bytes out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

// A result record as a gateway sends it: type, length, value.
inline Bytes Tlv(uint8_t type, const Bytes& value) {
    Bytes b = {type, static_cast<uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// A keypad identifier on the wire (serial big-endian).
inline Bytes WireId(uint16_t serial) {
    return {0x58, 20, 11, 28, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
}
// The same identifier as the host's record holds it (serial in host order).
inline Bytes HostId(uint16_t serial) {
    return {0x58, 20, 11, 28, static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8)};
}
// A data frame body: session id, count, records.
inline Bytes DataBody(uint8_t sessionId, const std::vector<Bytes>& records) {
    Bytes b = {sessionId, static_cast<uint8_t>(records.size())};
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

}  // namespace bhtest
