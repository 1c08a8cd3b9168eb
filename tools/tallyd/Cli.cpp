#include "Cli.h"

#include <fstream>
#include <sstream>

#include "Connection.h"

namespace tallyd {

const char kUsage[] =
    "usage: tallyd (--udp HOST:PORT [--local ADDR:PORT] | --serial COMn|n|PATH [--baud N])...\n"
    "              [--http ADDR:PORT] [--token TEXT] [--www DIR] [--config FILE]\n"
    "\n"
    "Opens every gateway given (each --udp or --serial starts one; --local and --baud apply to the\n"
    "one before them) through the vote server API and serves the JSON API, the event stream and\n"
    "the class display page (docs/tallyd.md).\n"
    "\n"
    "  --udp HOST:PORT      a gateway on the network; the PC binds --local (default 0.0.0.0:0)\n"
    "  --serial COMn|n|PATH a gateway on serial port n or device PATH (docs/serial-ports.md);\n"
    "                       --baud (default 115200)\n"
    "  --http ADDR:PORT     where the service listens (default 127.0.0.1:8600; port 0: any free\n"
    "                       port, printed at the start)\n"
    "  --token TEXT         every changing request must carry \"Authorization: Bearer TEXT\";\n"
    "                       required when ADDR is not a loopback address\n"
    "  --www DIR            the page's files (default: the www folder beside the program)\n"
    "  --config FILE        options from FILE, one \"name = value\" a line (udp = 10.0.0.20:5000),\n"
    "                       read where --config stands\n"
    "\n"
    "Ends on SIGINT or SIGTERM. Exit status: 0 ended; 1 a gateway or the address could not be\n"
    "opened; 2 usage error.\n";

namespace {

// A larger file is refused whole rather than read in part; ParseCommandLine reads one byte past
// this limit so that ConfigArgs can tell.
constexpr size_t kConfigLimit = 64 * 1024;

bool IsOptionName(const std::string& name) {
    // The settings a file may hold. config and help are not among them, so a file cannot name
    // another file or ask for help.
    for (const char* known : {"udp", "local", "serial", "baud", "http", "token", "www"})
        if (name == known) return true;
    return false;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    // Spaces, tabs and carriage returns are cut at both ends, so CRLF files read like LF ones. A
    // line made only of those becomes empty.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool ConfigArgs(const std::string& text, const std::string& name, std::vector<std::string>& args, std::string& why) {
    // Checked before any line is read, so an oversized file adds no arguments at all.
    if (text.size() > kConfigLimit) return why = name + ": larger than 64 KiB", false;
    std::istringstream in(text);
    // Line numbers start at 1 and count skipped lines too, so a reason such as "site.conf:3: ..."
    // points at the real line in the file.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = name + ":" + std::to_string(number) + ": ";
        line = Trim(line);
        // A UTF-8 byte-order mark on the first line is dropped, and the line is trimmed again for
        // any spaces after it.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line = Trim(line.substr(3));
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t equals = line.find('=');
        // A line with several '=' splits at the first one, so a value may itself contain '='.
        if (equals == std::string::npos) return why = where + "expected \"name = value\"", false;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (!IsOptionName(key)) return why = where + "unknown setting \"" + key + "\"", false;
        if (value.empty()) return why = where + key + " needs a value", false;
        args.push_back("--" + key);
        args.push_back(value);
    }
    return true;
}

bool ParseCommandLine(const std::vector<std::string>& given, const std::string& defaultWww, CommandLine& out,
                      std::string& why) {
    // out starts from its defaults, so nothing from an earlier call survives.
    out = CommandLine{};
    std::vector<std::string> args;
    bool configRead = false;
    for (size_t i = 0; i < given.size(); ++i) {
        // Arguments other than --config are copied as they are. The file's settings land exactly
        // where --config stood, so a later --local can still attach to a --udp from the file.
        if (given[i] != "--config") {
            args.push_back(given[i]);
            continue;
        }
        // Only one --config is taken per command line.
        if (configRead) return why = "--config given twice", false;
        configRead = true;
        if (i + 1 >= given.size()) return why = "--config needs a value", false;
        const std::string& file = given[++i];
        std::ifstream in(file, std::ios::binary);
        std::string text;
        if (in) {
            text.resize(kConfigLimit + 1);
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(in.gcount()));
        }
        // Reading a short file sets eof as well as fail, which is not an error. A file that did
        // not open, or a read that failed before the end, is an error.
        if (!in && !in.eof()) return why = "--config: cannot read " + file, false;
        if (!ConfigArgs(text, file, args, why)) return false;
    }
    // Set before the option loop so that a --www can override it.
    out.server.www = defaultWww;
    bool httpGiven = false, wwwGiven = false, tokenGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help wins over anything after it; the arguments before it were already checked.
        if (a == "--help" || a == "-h") return out.help = true, true;
        const bool takesValue = a == "--udp" || a == "--local" || a == "--serial" || a == "--baud" || a == "--http" ||
                                a == "--token" || a == "--www";
        // Every accepted option takes a value, so anything else, including a stray value, is
        // reported as unknown here.
        if (!takesValue) return why = "unknown argument \"" + a + "\"", false;
        if (i + 1 >= args.size()) return why = a + " needs a value", false;
        const std::string& v = args[++i];
        if (a == "--udp") {
            GatewayLink g;
            if (!ParseAddress(v, g.host, g.port, why)) return why = "--udp: " + why, false;
            // ParseAddress allows port 0 because listening addresses may use it; a gateway needs a
            // real port.
            if (g.port == 0) return why = "--udp: the gateway's port cannot be 0", false;
            out.gateways.push_back(g);
        } else if (a == "--serial") {
            GatewayLink g;
            g.serial = true;
            if (!ParseSerialPort(v, g, why)) return why = "--serial: " + why, false;
            out.gateways.push_back(g);
        } else if (a == "--local") {
            // --local changes the last gateway given, which must be a UDP one. Before any gateway
            // there is nothing for it to change.
            if (out.gateways.empty() || out.gateways.back().serial) return why = "--local follows a --udp", false;
            if (!ParseAddress(v, out.gateways.back().localIp, out.gateways.back().localPort, why))
                return why = "--local: " + why, false;
        } else if (a == "--baud") {
            long n = 0;
            if (out.gateways.empty() || !out.gateways.back().serial) return why = "--baud follows a --serial", false;
            if (!tallyctl::ParseInt(v, 1200, 4000000, n)) return why = "--baud: 1200-4000000", false;
            out.gateways.back().baud = static_cast<int>(n);
        } else if (a == "--http") {
            if (httpGiven) return why = "--http given twice", false;
            httpGiven = true;
            std::string host;
            int port = 0;
            if (!ParseAddress(v, host, port, why)) return why = "--http: " + why, false;
            out.server.address = host;
            // ParseAddress keeps the port within 0-65535, so the cast to uint16_t cannot wrap.
            out.server.port = static_cast<uint16_t>(port);
        } else if (a == "--token") {
            if (tokenGiven) return why = "--token given twice", false;
            tokenGiven = true;
            // A token shorter than 8 characters, or one containing whitespace, is refused.
            if (v.size() < 8 || v.find_first_of(" \t\r\n") != std::string::npos)
                return why = "--token: at least 8 characters, no spaces", false;
            out.server.token = v;
        } else if (a == "--www") {
            if (wwwGiven) return why = "--www given twice", false;
            wwwGiven = true;
            out.server.www = v;
        }
    }
    if (out.gateways.empty()) return why = "give at least one gateway (--udp or --serial)", false;
    // This check runs only after every argument has been read, so --token may come after --http.
    // An address that is not loopback needs a token.
    if (!IsLoopback(out.server.address) && out.server.token.empty())
        return why = "--http " + out.server.address + " is not a loopback address: give --token", false;
    return true;
}

}  // namespace tallyd
