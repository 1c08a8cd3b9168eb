#pragma once

// The connection options shared by the commands that open a gateway through
// the engine (`tallyctl gateway`, `session`, `keypad`), and the open itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class DelvoInteraction;

namespace tallyctl {

struct ConnectionOptions {
    bool udp = false;
    uint32_t gatewayAddress = 0;  // network order
    int gatewayPort = 0;
    uint32_t localAddress = 0;  // network order; 0: every interface
    int localPort = 0;
    bool serial = false;
    std::string serialPort;  // a port number or a device path
    int baud = 115200;
    std::chrono::milliseconds timeout{5000};  // registration and each reply
};

// The lines of a usage text that describe the connection options.
extern const char kConnectionUsage[];

// Outcome of offering one argument to the connection options.
enum class OptionTaken {
    kNo,     // not a connection option
    kYes,    // taken, with its value (`i` moved past the value)
    kError,  // a connection option with a bad or missing value; `why` says what
};

// Looks at args[i]; a connection option is taken together with its value.
OptionTaken TakeConnectionOption(const std::vector<std::string>& args, size_t& i, ConnectionOptions& o,
                                 std::string& why);
// Exactly one of --udp and --serial was given; false with the reason otherwise.
bool ConnectionComplete(const ConnectionOptions& o, std::string& why);

// Whether the command's option `name` takes a value; nullopt for an option
// the command does not know.
using OptionValueRule = std::function<std::optional<bool>(const std::string& name)>;
// Takes one word that is not an option, in order; false with `why` to refuse it.
using WordTaker = std::function<bool(const std::string& word, std::string& why)>;

// Reads the arguments of a command that opens a gateway through the engine:
// --help (or -h) sets `help` and ends the reading; connection options go to
// `c`; other words that start with "--" are the command's options, each given
// once, into `options` (with "" as the value of one without); every other
// word (also a negative number) goes to `word`. False with `why` at the first
// bad argument.
bool ReadCommandArgs(const std::vector<std::string>& args, ConnectionOptions& c, const OptionValueRule& takesValue,
                     const WordTaker& word, std::map<std::string, std::string>& options, bool& help, std::string& why);

// Whole decimal number in [low, high], nothing else in the text.
bool ParseInt(const std::string& text, long low, long high, long& value);
// "A.B.C.D:PORT" with an IPv4 address; the address in network order.
bool ParseHostPort(const std::string& text, uint32_t& address, int& port);
// An IPv4 address in network order as "A.B.C.D".
std::string Dotted(uint32_t networkOrder);

// Opens `engine` as the options say (for a serial device path through a
// temporary Open.ini that this object removes when it goes).
class EngineOpener {
public:
    EngineOpener() = default;
    ~EngineOpener();
    EngineOpener(const EngineOpener&) = delete;
    EngineOpener& operator=(const EngineOpener&) = delete;

    // True when open; otherwise false with a one-line reason in `why`.
    bool Open(DelvoInteraction& engine, const ConnectionOptions& o, std::string& why);

private:
    std::string m_folder;
};

}  // namespace tallyctl
