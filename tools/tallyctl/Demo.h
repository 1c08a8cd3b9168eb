#pragma once

// `tallyctl demo`: a class of simulated keypads answers a vote, a race, a
// multiple selection and an exam, driven only through the C API of the vote
// server library (bromhub.h). The simulated gateway runs inside the program.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Session.h"

namespace gatewaysim {
class Simulator;
}

namespace tallyctl {

struct DemoOptions {
    int keypads = 40;
    // In the order they run: any of "vote", "race", "mselect", "exam".
    std::vector<std::string> sessions = {"vote", "race", "mselect", "exam"};
    bool json = false;
    // The keypads answer within this time of a session's start.
    std::chrono::milliseconds window{2000};
    // How long to wait for the registration and for each session's reply.
    std::chrono::milliseconds timeout{5000};
    // Called with the simulated gateway once it runs, before the library opens
    // it (tests make it silent or refuse a session here).
    std::function<void(gatewaysim::Simulator&)> gatewayStarted;
};

// Reads the arguments of `tallyctl demo`. False with a one-line reason in
// `why` for a usage error; `help` is set for --help.
bool ParseDemoArgs(const std::vector<std::string>& args, DemoOptions& options, bool& help, std::string& why);

extern const char kDemoUsage[];

// `tallyctl demo [options]` (kDemoUsage). Exit status 0 when every session
// ran (keypads that did not answer are reported, not an error), 1 when the
// gateway could not be opened, did not register or refused a session (or on
// Ctrl-C), 2 for a usage error.
int RunDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env = {});
// The same with the options already read.
int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, const RunEnv& env = {});

}  // namespace tallyctl
