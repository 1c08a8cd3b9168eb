/*
 * Parses the connection options and command arguments of the gateway commands into
 * ConnectionOptions, then EngineOpener opens a DelvoInteraction over UDP or serial.
 * ReadCommandArgs offers each word first to TakeConnectionOption, then to the command's option
 * rule or word taker, and ConnectionComplete checks the result separately. For a serial device
 * path, EngineOpener writes an Open.ini in a temporary folder that it owns and deletes when
 * destroyed.
 */
#include "Connection.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "delvocore/DelvoInteraction.h"

namespace tallyctl {

const char kConnectionUsage[] =
    "  --udp HOST:PORT      the gateway's address; the PC listens on --local (default 0.0.0.0:0)\n"
    "  --serial N|PATH      serial port number N (COMn) or a device path; --baud (default 115200)\n"
    "  --timeout SECONDS    how long to wait for the registration and each reply (default 5)\n";

// errno catches overflow (ERANGE), and *end catches trailing text such as "12x". Both checks run
// before the range test.
bool ParseInt(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseHostPort(const std::string& text, uint32_t& address, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    long p = 0;
    if (!ParseInt(text.substr(colon + 1), 0, 65535, p)) return false;
    address = a.s_addr;
    port = static_cast<int>(p);
    return true;
}

// A repeated connection option is taken again and the last value wins. Whatever word follows the
// key is its value, even one starting with "--".
OptionTaken TakeConnectionOption(const std::vector<std::string>& args, size_t& i, ConnectionOptions& o,
                                 std::string& why) {
    const std::string& key = args[i];
    if (key != "--udp" && key != "--local" && key != "--serial" && key != "--baud" && key != "--timeout")
        return OptionTaken::kNo;
    // The comma operator sets `why` and returns kError in one statement.
    if (i + 1 >= args.size()) return why = key + " needs a value", OptionTaken::kError;
    const std::string& value = args[++i];
    long n = 0;
    if (key == "--udp") {
        // Port 0 is refused for the gateway, where a real destination is needed, but --local
        // accepts it.
        if (!ParseHostPort(value, o.gatewayAddress, o.gatewayPort) || o.gatewayPort == 0)
            return why = "--udp: HOST:PORT with an IPv4 address", OptionTaken::kError;
        o.udp = true;
    } else if (key == "--local") {
        if (!ParseHostPort(value, o.localAddress, o.localPort)) return why = "--local: ADDR:PORT", OptionTaken::kError;
    } else if (key == "--serial") {
        if (value.empty()) return why = "--serial: a port number or a device path", OptionTaken::kError;
        o.serialPort = value;
        o.serial = true;
    } else if (key == "--baud") {
        if (!ParseInt(value, 50, 4000000, n)) return why = "--baud: a baud rate", OptionTaken::kError;
        o.baud = static_cast<int>(n);
    } else {
        if (!ParseInt(value, 1, 3600, n)) return why = "--timeout: seconds, 1-3600", OptionTaken::kError;
        o.timeout = std::chrono::seconds(n);
    }
    return OptionTaken::kYes;
}

bool ConnectionComplete(const ConnectionOptions& o, std::string& why) {
    // Equality covers both cases: neither option given, or both.
    if (o.udp == o.serial) return why = "give exactly one of --udp and --serial", false;
    return true;
}

// Each word is tried in this order: help, connection option, non-option word, command option. So
// "-5" or "-x" goes to `word`, and only "--" words reach `takesValue`.
bool ReadCommandArgs(const std::vector<std::string>& args, ConnectionOptions& c, const OptionValueRule& takesValue,
                     const WordTaker& word, std::map<std::string, std::string>& options, bool& help, std::string& why) {
    help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return help = true, true;
        const OptionTaken t = TakeConnectionOption(args, i, c, why);
        if (t == OptionTaken::kError) return false;
        if (t == OptionTaken::kYes) continue;
        if (a.rfind("--", 0) != 0) {
            if (!word(a, why)) return false;
            continue;
        }
        const std::optional<bool> valued = takesValue(a);
        if (!valued) return why = "unknown option " + a, false;
        // Command options, unlike connection options, may appear only once.
        if (options.count(a)) return why = a + " given twice", false;
        std::string value;
        if (*valued) {
            if (i + 1 >= args.size()) return why = a + " needs a value", false;
            value = args[++i];
        }
        options[a] = value;
    }
    return true;
}

// The folder exists only after Open mapped a device path, and it is removed together with
// Open.ini. Removal errors are ignored.
EngineOpener::~EngineOpener() {
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

bool EngineOpener::Open(DelvoInteraction& engine, const ConnectionOptions& o, std::string& why) {
    if (o.udp) {
        // The destination is set before the local port is opened.
        engine.SetSndToAddr(o.gatewayAddress, o.gatewayPort);
        if (engine.OpenUdp(o.localAddress, o.localPort)) return true;
        return why = "cannot open the UDP port", false;
    }
    // A port number opens COMn; a path is mapped to a number of its own in a
    // temporary Open.ini (section "SERIAL").
    constexpr int kPathPort = 999;
    long number = 0;
    int port = kPathPort;
    // Any whole number from 1 up opens COMn directly. Anything else, such as "/dev/ttyUSB0", is a
    // path.
    if (ParseInt(o.serialPort, 1, 0x7FFFFFFF, number)) {
        port = static_cast<int>(number);
    } else {
        char folder[] = "/tmp/tallyctl-XXXXXX";
        if (mkdtemp(folder) == nullptr) return why = "cannot make a temporary folder for Open.ini", false;
        // The folder is recorded before the file is written, so the destructor removes it even if
        // the write fails.
        m_folder = folder;
        const std::string ini = m_folder + "/Open.ini";
        std::ofstream file(ini);
        // The duplicate check stays on, as it is without any Open.ini: a file
        // that only maps the path would otherwise turn it off.
        file << "[TLV]\nrevcheck=1\n[SERIAL]\nCOM" << kPathPort << "=" << o.serialPort << "\n";
        file.close();
        // Closing first makes a failed flush show in the stream state.
        if (!file) return why = "cannot write a temporary Open.ini", false;
        engine.SetIniPath(ini);
    }
    // For a path, port stays kPathPort, which Open.ini maps to the device.
    if (engine.OpenComs(port, o.baud)) return true;
    return why = "cannot open the serial port " + o.serialPort, false;
}

}  // namespace tallyctl
