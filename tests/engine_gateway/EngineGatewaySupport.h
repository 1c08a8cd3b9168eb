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

#include "CallbackRecorder.h"
#include "Eventually.h"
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
    return testsupport::Eventually(done, limit);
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

// The owner's callbacks, recorded (tests/support/CallbackRecorder.h).
using Callbacks = testsupport::CallbackRecorder;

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
