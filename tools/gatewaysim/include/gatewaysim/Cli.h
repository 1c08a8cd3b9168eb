#pragma once

// The gatewaysim program's parts that tests run in-process: its options, its
// runtime commands (one per line on standard input) and its frame lines.

#include <optional>
#include <string>
#include <vector>

#include "gatewaysim/Simulator.h"

namespace gatewaysim {

struct Options {
    Config config;
    // Fault switches given at start.
    size_t split = 0;
    bool garbage = false;
    unsigned badCrc = 0;
    unsigned duplicate = 0;
    unsigned drop = 0;
    unsigned cut = 0;
    bool silent = false;
    unsigned overlong = 0;
    unsigned overcount = 0;
    unsigned refuse = 0;
    uint8_t refuseStatus = status::kDeviceBusy;
    bool refuseOwnCode = false;
    // Output.
    bool help = false;
    bool quiet = false;  // no frame lines
    bool hex = false;    // frame bytes under each frame line
};

// Parses the arguments after the program name. Empty result with `error`
// set on a bad or missing argument.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);
const char* Usage();

// Applies the fault switches of `options` to a started simulator.
void ApplyFaults(Simulator& sim, const Options& options);

// Runs one runtime command; the answer is one or more lines (empty for a
// blank line). "quit" sets `quit`.
std::string RunCommand(Simulator& sim, const std::string& line, bool& quit);

// "send " or "recv " and the frame's description, with the fault or the
// rejection in brackets; with `hex` a second line of bytes.
std::string FrameLine(const FrameRecord& record, bool hex);

}  // namespace gatewaysim
