#pragma once

// The hostsim program's parts that tests run in-process: its options, its
// runtime commands (one per line on standard input) and its packet lines.

#include <optional>
#include <string>
#include <vector>

#include "hostsim/Host.h"

namespace hostsim {

struct Options {
    Config config;
    std::vector<Fault> faults;  // for the first packets sent, in order
    uint32_t localAddr = 0;     // in the header of every packet it builds
    uint64_t count = 0;         // non-zero: stop after this many packets received
    bool help = false;
    bool quiet = false;
};

// Parses the arguments after the program name. Empty result with `error` set
// on a bad or missing argument.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);
const char* Usage();

// Runs one runtime command on a started host; the answer is one line or more
// (empty for a blank line). "quit" sets `quit`. `localAddr` goes into the
// packets it builds.
std::string RunCommand(Host& host, const std::string& line, uint32_t localAddr, bool& quit);

// One received packet in one line: client, command, value, packet id, local
// address, part lengths, pieces, and the JSON text (control bytes escaped, cut
// after 200 bytes).
std::string PacketLine(const ReceivedPacket& r);

// Reads a file whole; empty result with `error` set when it cannot.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path, std::string& error);

}  // namespace hostsim
