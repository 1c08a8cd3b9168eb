#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

// Where a command runs: whether its output is a terminal (a progress line is
// shown then) and the flag that Ctrl-C sets (may be null).
struct RunEnv {
    bool terminal = false;
    const std::atomic<bool>* interrupted = nullptr;
};

// `tallyctl session KIND [options]` (kSessionUsage): opens the gateway, waits
// for its registration, starts the session, prints the gateway's reply, each
// delivered record and a tally at the end. Exit status 0 when done, 1 for no
// registration, no reply, a refused session or --until not reached in time,
// 2 for a usage error.
int RunSession(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env = {});

}  // namespace tallyctl
