#pragma once

// `tallyctl present`: talks to a presentation host through the packet client
// of lumolink (its C API, Vento_ side): sends a JSON or a picture packet, or
// listens and prints every packet the host sends, decoded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

struct PresentOptions {
    std::string action;  // "send-json", "send-picture" or "listen"
    std::string host;    // address or name
    uint16_t port = 0;
    std::chrono::milliseconds connectTimeout{5000};
    // --local A.B.C: the client's local address (Vento_SetLocaladrr).
    bool setLocal = false;
    uint8_t localA = 0, localB = 0;
    uint16_t localC = 0;
    uint32_t packetId = 0;
    // send-json, send-picture
    uint16_t command = 0;
    uint32_t value = 0;
    std::string text;
    std::string blockFile, dataFile;
    // listen: stop after `count` packets (0: no limit) or `timeout` (0: none).
    uint64_t count = 0;
    std::chrono::milliseconds timeout{0};
};

extern const char kPresentUsage[];

// Reads the arguments after `present`. False with a one-line reason in `why`
// for a usage error; `help` is set for --help.
bool ParsePresentArgs(const std::vector<std::string>& args, PresentOptions& options, bool& help, std::string& why);

// `tallyctl present ...` (kPresentUsage). Exit status: 0 sent, or listened
// until --count packets, --timeout without --count, or Ctrl-C; 1 no
// connection, a failed send, a bad block or data file, the connection lost
// while listening, or --timeout before --count packets; 2 usage error.
// `interrupted` (may be null) ends a listen when it becomes true.
int RunPresent(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::atomic<bool>* interrupted = nullptr);

// One received packet in one line, as `listen` prints it.
std::string PresentPacketLine(uint32_t localAddr, uint16_t command, uint32_t value, const char* json,
                              uint32_t jsonLength, const unsigned char* binary, uint32_t binaryLength);

}  // namespace tallyctl
