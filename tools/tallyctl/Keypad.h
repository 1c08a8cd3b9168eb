#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Session.h"

namespace tallyctl {

// `tallyctl keypad [connection] [--keypad ID] ACTION [arguments]` (kKeypadUsage):
// opens the gateway, waits for its registration, sends one keypad command and
// prints the reply decoded. Exit status 0 on success, 1 for a time-out, an
// open failure or a refusal, 2 for a usage error.
int RunKeypad(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env = {});

extern const std::string kKeypadUsage;

}  // namespace tallyctl
