#pragma once

// The operator tool against the simulated gateway: a simulator over UDP on
// 127.0.0.1 (or a pseudo-terminal), waiting on the UI thread's event loop.

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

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
