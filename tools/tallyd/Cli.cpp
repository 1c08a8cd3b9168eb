#include "Cli.h"

#include "Connection.h"

namespace tallyd {

const char kUsage[] =
    "usage: tallyd (--udp HOST:PORT [--local ADDR:PORT] | --serial COMn|n [--baud N])...\n"
    "              [--http ADDR:PORT] [--token TEXT] [--www DIR]\n"
    "\n"
    "Opens every gateway given (each --udp or --serial starts one; --local and --baud apply to the\n"
    "one before them) through the vote server API and serves the JSON API, the event stream and\n"
    "the class display page (docs/tallyd.md).\n"
    "\n"
    "  --udp HOST:PORT      a gateway on the network; the PC binds --local (default 0.0.0.0:0)\n"
    "  --serial COMn|n      a gateway on serial port n (docs/serial-ports.md); --baud (default 115200)\n"
    "  --http ADDR:PORT     where the service listens (default 127.0.0.1:8600; port 0: any free\n"
    "                       port, printed at the start)\n"
    "  --token TEXT         every changing request must carry \"Authorization: Bearer TEXT\";\n"
    "                       required when ADDR is not a loopback address\n"
    "  --www DIR            the page's files (default: the www folder beside the program)\n"
    "\n"
    "Ends on SIGINT or SIGTERM. Exit status: 0 ended; 1 a gateway or the address could not be\n"
    "opened; 2 usage error.\n";

bool ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultWww, CommandLine& out,
                      std::string& why) {
    out = CommandLine{};
    out.server.www = defaultWww;
    bool httpGiven = false, wwwGiven = false, tokenGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return out.help = true, true;
        const bool takesValue = a == "--udp" || a == "--local" || a == "--serial" || a == "--baud" || a == "--http" ||
                                a == "--token" || a == "--www";
        if (!takesValue) return why = "unknown argument \"" + a + "\"", false;
        if (i + 1 >= args.size()) return why = a + " needs a value", false;
        const std::string& v = args[++i];
        if (a == "--udp") {
            GatewaySpec g;
            if (!ParseAddress(v, g.host, g.port, why)) return why = "--udp: " + why, false;
            if (g.port == 0) return why = "--udp: the gateway's port cannot be 0", false;
            out.gateways.push_back(g);
        } else if (a == "--serial") {
            GatewaySpec g;
            g.serial = true;
            if (!ParseSerialPort(v, g.serialPort, why)) return why = "--serial: " + why, false;
            out.gateways.push_back(g);
        } else if (a == "--local") {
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
            out.server.port = static_cast<uint16_t>(port);
        } else if (a == "--token") {
            if (tokenGiven) return why = "--token given twice", false;
            tokenGiven = true;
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
    if (!IsLoopback(out.server.address) && out.server.token.empty())
        return why = "--http " + out.server.address + " is not a loopback address: give --token", false;
    return true;
}

}  // namespace tallyd
