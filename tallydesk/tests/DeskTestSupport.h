#pragma once

// The operator tool against the simulated gateway: a simulator over UDP on
// 127.0.0.1 (or a pseudo-terminal), waiting on the UI thread's event loop.

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "DeskContext.h"
#include "EngineBridge.h"
#include "delvocore/DelvoInteraction.h"
#include "gatewaysim/Simulator.h"

namespace desktest {

using namespace std::chrono_literals;
namespace gs = gatewaysim;

// Reached only when something is broken.
constexpr int kLimitMs = 10000;
inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// The number the engine opens the pseudo-terminal by, through section SERIAL.
constexpr int kComNumber = 250;

// Runs the UI thread's events until `done` holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = kLimitMs) {
    return QTest::qWaitFor(done, limitMs);
}

inline std::string TestFolder() { return qEnvironmentVariable("TALLYDESK_TEST_FOLDER").toStdString(); }

// The program's log (DeskTestMain.cpp, every kind of record enabled).
inline std::string LogText() {
    std::ifstream in(TestFolder() + "/test.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// A mark in the log; LogSince gives what was written after it.
inline size_t LogMark() { return LogText().size(); }
inline std::string LogSince(size_t mark) {
    const std::string t = LogText();
    return mark < t.size() ? t.substr(mark) : std::string();
}

// What a page works on: an engine with the real bridge registered and the
// pages' context. Its Open.ini, in the test folder, holds `iniText`.
struct EngineDesk {
    explicit EngineDesk(const std::string& iniText) {
        const std::string ini = TestFolder() + "/Open.ini";
        std::ofstream(ini) << iniText;
        engine.SetIniPath(ini);
        bridge.Register();
    }
    ~EngineDesk() { engine.Close(); }
    EngineDesk(const EngineDesk&) = delete;
    EngineDesk& operator=(const EngineDesk&) = delete;

    // Sends to `sim` and opens UDP on 127.0.0.1; true when the engine opened.
    bool OpenUdp(const gs::Simulator& sim) {
        engine.SetSndToAddr(kLoopback, sim.BoundPort());
        return engine.OpenUdp(kLoopback, 0) == 1;
    }

    DelvoInteraction engine;
    tallydesk::EngineBridge bridge{engine};
    tallydesk::DeskContext ctx{engine, bridge};
};

// A quiet gateway with `keypads` keypads: it registers at once, repeats the
// registration every 100 ms until answered, and its keypads answer within
// 200 ms of a set-session.
inline gs::Config Classroom(gs::Transport transport, size_t keypads) {
    gs::Config c;
    c.transport = transport;
    c.followSender = true;
    c.registerRepeat = 100ms;
    c.restartQuiet = 20ms;
    c.keypads.count = keypads;
    c.keypads.first = {0x58, 20, 1, 1, 1};
    c.keypads.collectDelay = 5ms;
    c.keypads.answerWindow = 200ms;
    return c;
}

// An Open.ini of the test's own naming the pseudo-terminal as COM250.
inline std::string WriteIni(const gs::Simulator& sim, const std::string& name) {
    const std::string ini = TestFolder() + "/" + name + ".ini";
    std::ofstream(ini) << "[TLV]\nrevcheck=1\n[SERIAL]\nCOM" << kComNumber << "=" << sim.SlavePath() << "\n";
    return ini;
}

}  // namespace desktest
