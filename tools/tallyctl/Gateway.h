#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

// `tallyctl gateway (--udp HOST:PORT [--local ADDR:PORT] | --serial N|PATH [--baud N]) [--timeout S] [ACTION]`:
// opens the gateway through the engine, waits for its registration and runs
// one action. Exit status 0 on success, 1 for a time-out, an open failure or a
// reply with a status other than success, 2 for a usage error.
int RunGateway(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text of the gateway command.
extern const std::string kGatewayUsage;

}  // namespace tallyctl
