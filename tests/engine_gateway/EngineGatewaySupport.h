#pragma once

// The engine (DelvoInteraction) against the simulated gateway, over UDP on
// 127.0.0.1 and over a pseudo-terminal: the engine's log in a folder of the
// test's own, the owner callbacks recorded for the test thread, and a fixture
// that starts a simulator and opens an engine on it.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "LeakCounts.h"
#include "TestLog.h"
#include "delvocore/DelvoInteraction.h"
#include "gatewaysim/Cli.h"
#include "gatewaysim/Simulator.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace gatewaysim {
// Test names and failure messages show the transport by name.
inline void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kUdp ? "UDP" : "PTY"); }
}  // namespace gatewaysim

namespace egtest {

using namespace std::chrono_literals;
using gatewaysim::Bytes;
using gatewaysim::Observed;
using gatewaysim::Transport;
namespace gs = gatewaysim;

// Reached only when something is broken; generous for ThreadSanitizer.
constexpr std::chrono::milliseconds kLimit = 10s;
inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// The number the engine opens the pseudo-terminal by, through section SERIAL.
constexpr int kComNumber = 250;

// Polls `done` until it holds or `limit` passes, for what nothing signals (the
// log file, the kernel's thread list).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);  // a short pause between looks, not a synchronisation
    }
    return true;
}

inline int ThreadCount() { return testsupport::ProjectThreadCount(); }
inline int DescriptorCount() { return testsupport::OpenDescriptorCount(); }

// Message boxes shown by the libraries, counted instead of shown.
inline std::atomic<int> g_messageBoxes{0};
inline int CountMessageBox(void*, const char*, const char*, unsigned) {
    ++g_messageBoxes;
    return IDOK;
}

inline testsupport::LogEnvironment* g_env = testsupport::AddLogEnvironment("engine-gateway", CountMessageBox);

inline std::string LogText() { return g_env->LogText(); }
inline size_t LogMark() { return g_env->LogMark(); }
inline std::string LogSince(size_t mark) { return g_env->LogSince(mark); }
using testsupport::Count;

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Copy(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// The owner's callbacks, recorded on the engine's threads for the test thread.
class Callbacks {
public:
    struct Call {
        uint32_t id = 0;
        uint16_t seq = 0;
        uint8_t resCmd = 0;
        uint8_t status = 0;
        int code = 0;
        Bytes data;  // the structure handed over (identifier and body for 0)
    };

    // Runs inside callback 0, on the work thread, before it is recorded.
    std::function<void()> onRegister;

    void Register(DelvoInteraction& engine) {
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ERROR, NetgateCallback(&OnError));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_HARDWARE_INFO, NetgateCallback(&OnSetHardwareInfo));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_SET_IP_INFO, NetgateCallback(&OnSetIpInfo));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_GET_IP_INFO, NetgateCallback(&OnGetIpInfo));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_HEARTBEAT, NetgateCallback(&OnHeartbeat));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_ACK, NetgateCallback(&OnAck));
        engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_HARDWARE_INFO, NetgateCallback(&OnHardwareInfo));
    }

    size_t CountOf(uint32_t id) {
        std::lock_guard lock(m_lock);
        return CountLocked(id);
    }
    std::vector<Call> Of(uint32_t id) {
        std::lock_guard lock(m_lock);
        std::vector<Call> out;
        for (const Call& c : m_calls) {
            if (c.id == id) out.push_back(c);
        }
        return out;
    }
    bool WaitCount(uint32_t id, size_t n) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kLimit, [&] { return CountLocked(id) >= n; });
    }
    // The call `id` with SeqNo `seq`.
    std::optional<Call> WaitSeq(uint32_t id, uint16_t seq) {
        std::unique_lock lock(m_lock);
        std::optional<Call> found;
        m_changed.wait_for(lock, kLimit, [&] {
            for (const Call& c : m_calls) {
                if (c.id == id && c.seq == seq) {
                    found = c;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    size_t CountLocked(uint32_t id) const {
        size_t n = 0;
        for (const Call& c : m_calls) n += c.id == id;
        return n;
    }
    void Add(Call c) {
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back(std::move(c));
        }
        m_changed.notify_all();
    }
    static Call Reply(uint32_t id, const BPMessageHeader_* h, const BPRbody_* r) {
        Call c;
        c.id = id;
        c.seq = h ? h->SeqNo : 0;
        c.resCmd = r->ResCmd;
        c.status = r->StatusCode;
        return c;
    }

    static void OnRegister(void* ctx, const TeshDevID_* gw, const RegisterBody_* body) {
        auto* self = static_cast<Callbacks*>(ctx);
        if (self->onRegister) self->onRegister();
        Call c;
        c.id = NETGATE_CB_REGISTER;
        c.data = Copy(gw, sizeof *gw);
        const Bytes b = Copy(body, sizeof *body);
        c.data.insert(c.data.end(), b.begin(), b.end());
        self->Add(std::move(c));
    }
    static void OnError(void* ctx, BromError::ERRORcode code, const char*) {
        Call c;
        c.id = NETGATE_CB_ERROR;
        c.code = code;
        static_cast<Callbacks*>(ctx)->Add(std::move(c));
    }
    static void OnSetHardwareInfo(void* ctx, const BPRbody_* r, const SetHardwareInfoExtendDataEx_* info) {
        Call c = Reply(NETGATE_CB_SET_HARDWARE_INFO, nullptr, r);
        c.data = Copy(info, sizeof(SetHardwareInfoExtendDataEx_));
        static_cast<Callbacks*>(ctx)->Add(std::move(c));
    }
    static void OnSetIpInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r) {
        static_cast<Callbacks*>(ctx)->Add(Reply(NETGATE_CB_SET_IP_INFO, h, r));
    }
    static void OnGetIpInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r, const NetGateIP_* ip) {
        Call c = Reply(NETGATE_CB_GET_IP_INFO, h, r);
        c.data = Copy(ip, sizeof(NetGateIP_));
        static_cast<Callbacks*>(ctx)->Add(std::move(c));
    }
    static void OnHeartbeat(void* ctx, uint32_t, int, const BPMessageHeader_* h, const BPRbody_*) {
        Call c;
        c.id = NETGATE_CB_HEARTBEAT;
        c.seq = h->SeqNo;
        static_cast<Callbacks*>(ctx)->Add(std::move(c));
    }
    static void OnAck(void* ctx, const BPMessageHeader_* h, const BPRbody_* r) {
        static_cast<Callbacks*>(ctx)->Add(Reply(NETGATE_CB_ACK, h, r));
    }
    static void OnHardwareInfo(void* ctx, const BPMessageHeader_* h, const BPRbody_* r,
                               const HardwareInfoExtendData_* info) {
        Call c = Reply(NETGATE_CB_HARDWARE_INFO, h, r);
        c.data = Copy(info, sizeof(HardwareInfoExtendData_));
        static_cast<Callbacks*>(ctx)->Add(std::move(c));
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// A simulated gateway and an engine opened on it, over the transport of the
// test's parameter.
class EngineGatewayTest : public ::testing::TestWithParam<Transport> {
protected:
    // Short timers: a heartbeat "second" is 10 ms, a registration repeats
    // every 100 ms until the engine answers it.
    static gs::Config FastGateway(Transport t) {
        gs::Config c;
        c.transport = t;
        // Over UDP the gateway learns the engine's address from the engine's
        // first frame (the activation of every open), so the engine may bind
        // any free port, a new one at each open.
        c.followSender = true;
        c.secondLength = 10ms;
        c.registerRepeat = 100ms;
        c.restartQuiet = 20ms;
        return c;
    }
    // Nothing the test did not cause: one registration per activation (the
    // engine's UDP transport reads only 100 ms after the open, so a repeat
    // would meet a second registration, query and reply) and no heartbeats
    // while the test runs.
    static gs::Config QuietGateway(Transport t) {
        gs::Config c = FastGateway(t);
        c.registerAtStart = false;
        c.registerRepeat = 1h;
        c.heartbeatSeconds = 255;
        c.secondLength = 1s;
        return c;
    }

    void StartGateway(const gs::Config& config) {
        sim = std::make_unique<gs::Simulator>(config);
        // EG_TRACE=1 prints the gateway's side of the conversation.
        if (std::getenv("EG_TRACE") != nullptr) {
            sim->SetFrameHook(
                [](const gs::FrameRecord& r) { std::fprintf(stderr, "%s\n", gs::FrameLine(r, true).c_str()); });
        }
        ASSERT_TRUE(sim->Start()) << sim->Error();
        engine = std::make_unique<DelvoInteraction>();
        calls.Register(*engine);
        const std::string ini = g_env->folder + "/Open-" + std::to_string(++s_iniCount) + ".ini";
        std::ofstream(ini) << "[TLV]\nrevcheck=1\n[SERIAL]\nCOM" << kComNumber << "=" << sim->SlavePath() << "\n";
        engine->SetIniPath(ini);
        if (config.transport == Transport::kUdp) engine->SetSndToAddr(kLoopback, sim->BoundPort());
    }

    bool OpenEngine() {
        return (GetParam() == Transport::kUdp ? engine->OpenUdp(kLoopback, 0) : engine->OpenComs(kComNumber, 115200)) ==
               1;
    }

    // Opens, and waits for a registration callback and for the gateway to
    // have taken the engine's answer to the registration round that the
    // open's activation started.
    void OpenAndRegister() {
        const size_t before = calls.CountOf(NETGATE_CB_REGISTER);
        const uint64_t activations = sim->Snapshot().activations;
        ASSERT_TRUE(OpenEngine());
        ASSERT_TRUE(calls.WaitCount(NETGATE_CB_REGISTER, before + 1));
        ASSERT_TRUE(sim->WaitFor(
            [activations](const Observed& o) { return o.activations > activations && o.registered; }, kLimit));
    }

    void TearDown() override {
        if (engine) engine->Close();
        if (sim) sim->Stop();
        engine.reset();
        sim.reset();
    }

    static inline int s_iniCount = 0;
    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<DelvoInteraction> engine;
    Callbacks calls;
};

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::kUdp ? "Udp" : "Pty";
}

}  // namespace egtest
