#pragma once

// tallyd's command line.

#include <string>
#include <vector>

#include "Hub.h"
#include "Server.h"

namespace tallyd {

struct CommandLine {
    std::vector<GatewayLink> gateways;
    ServerOptions server;
    bool help = false;
};

extern const char kUsage[];

// The options of a configuration file (--config): one "name = value" per
// line, the names of the long options without their dashes; blank lines and
// lines starting with '#' or ';' are skipped. `name` prefixes the reasons
// ("tallyd.conf:3: ..."). False with a one-line reason.
bool ConfigArgs(const std::string& text, const std::string& name, std::vector<std::string>& args, std::string& why);

// False with a one-line reason. `defaultWww` is used when --www is not given;
// --config FILE is read where it stands (once).
bool ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultWww, CommandLine& out,
                      std::string& why);

}  // namespace tallyd
