#pragma once

// tallyd's command line.

#include <string>
#include <vector>

#include "Hub.h"
#include "Server.h"

namespace tallyd {

struct CommandLine {
    std::vector<GatewaySpec> gateways;
    ServerOptions server;
    bool help = false;
};

extern const char kUsage[];

// False with a one-line reason. `defaultWww` is used when --www is not given.
bool ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultWww, CommandLine& out,
                      std::string& why);

}  // namespace tallyd
