/*
 * Implements `tallyctl ftp-get`: RunFtpGet checks the three arguments, splits HOST:PORT with
 * ParseHostPort and makes one call to Lumo_DownFileftEx. It prints that call's result code with
 * its name and the client's error text, then maps result 0 to exit status 0 and any other result
 * to 1.
 */
#include "FtpGet.h"

#include <cstdlib>

#include "lumolink/lumolink.h"

namespace tallyctl {

namespace {

const char kFtpGetUsage[] =
    "usage: tallyctl ftp-get HOST:PORT REMOTE LOCAL\n"
    "\n"
    "Downloads the file REMOTE from the presentation host's FTP server at HOST:PORT\n"
    "(PORT 21 when left out) into the local file LOCAL, as Lumo_DownFileft does: it\n"
    "logs on with the library's account (user and password may be replaced by keys\n"
    "FtpUser and FtpPassword in section LUMO of bromini/Open.ini in the data folder,\n"
    "TALLY_HOME). Prints the result code (0 downloaded, 1 connection or log-on\n"
    "failed, 2 transfer failed) and the client's last-error text.\n"
    "exit status: 0 downloaded, 1 the download failed, 2 usage error.\n";

// Names the three result codes the usage text lists; any other value prints as "unknown", and the
// exit status is still 1.
const char* ResultName(int result) {
    switch (result) {
        case 0: return "downloaded";
        case 1: return "connection or log-on failed";
        case 2: return "transfer failed";
        default: return "unknown";
    }
}

bool ParseHostPort(const std::string& text, std::string& host, unsigned short& port) {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = 21;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return false;
        port = static_cast<unsigned short>(value);
    }
    return !host.empty();
}

}  // namespace

int RunFtpGet(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            out << kFtpGetUsage;
            return 0;
        }
    }
    if (args.size() != 3) {
        err << "tallyctl ftp-get: expected HOST:PORT REMOTE LOCAL\n" << kFtpGetUsage;
        return 2;
    }
    std::string host;
    unsigned short port = 0;
    if (!ParseHostPort(args[0], host, port)) {
        err << "tallyctl ftp-get: \"" << args[0] << "\" is no HOST:PORT (PORT 1-65535)\n";
        return 2;
    }
    // A fixed buffer for the client's last-error text; its size is passed with it, and the text is
    // printed as a C string after the call.
    char text[1024];
    const int result = Lumo_DownFileftEx(host.c_str(), port, args[2].c_str(), args[1].c_str(), text, sizeof text);
    out << "result: " << result << " (" << ResultName(result) << ")\n";
    // The client's texts may hold CR LF (the 550 text names the file on a line
    // of its own): each line is printed as a line.
    std::string error = text;
    // Each CR LF becomes LF plus seven blanks, the width of "error: ", so "550 x\r\nname" prints
    // the file name aligned under the first line's text.
    for (size_t pos; (pos = error.find("\r\n")) != std::string::npos;) error.replace(pos, 2, "\n       ");
    out << "error: " << error << '\n';
    return result == 0 ? 0 : 1;
}

}  // namespace tallyctl
