// tallyctl: the project's command-line tool.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Adapters.h"
#include "Decode.h"
#include "Demo.h"
#include "Doctor.h"
#include "Export.h"
#include "FtpGet.h"
#include "Gateway.h"
#include "Keypad.h"
#include "Present.h"
#include "Session.h"

namespace {

// The usage text goes to standard output when asked for and to standard error after a usage error.
const char kUsage[] =
    "usage: tallyctl <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  adapters          list the network adapters that have an IPv4 address, as\n"
    "                    the operator tool offers them: \"lo(127.0.0.1)\"\n"
    "  decode [HEX...]   decode gateway frames given as hex text, as the log's\n"
    "                    frame dumps print them (\"4C 4A 01 FF ...\") or without\n"
    "                    blanks (\"4C4A01FF...\"), across several arguments or, with\n"
    "                    no argument, from standard input. Bytes outside frames are\n"
    "                    skipped. For each frame it prints the header fields, the\n"
    "                    command's name, the device identifier in both text forms,\n"
    "                    the body, the CRC verdict and, for a reply frame, ResCmd\n"
    "                    and StatusCode with the status word.\n"
    "                    exit status: 0 every frame good, 1 some frame rejected\n"
    "                    (bad CRC, impossible body length), 2 input not hex or\n"
    "                    holding no whole frame.\n"
    "  demo ...          a class of simulated keypads answers a vote, a race, a multiple\n"
    "                    selection and an exam, driven through the C API (libbromhub);\n"
    "                    `tallyctl demo --help`\n"
    "  doctor ...        check this PC for a gateway: serial devices, group access, ports\n"
    "                    held by other programs, Open.ini, TLVDb.db, the UDP port and a\n"
    "                    gateway answering; one line per check with the fix;\n"
    "                    `tallyctl doctor --help`\n"

    "  export ...        write a session's answers from the local store or PostgreSQL as\n"
    "                    CSV or JSON lines, with a roster's names; `tallyctl export --help`\n"
    "  ftp-get HOST:PORT REMOTE LOCAL\n"
    "                    download REMOTE from the presentation host's FTP server into\n"
    "                    LOCAL (Lumo_DownFileft) and print the result code and the\n"
    "                    client's last-error text; `tallyctl ftp-get --help`\n"
    "  gateway ...       open a gateway (UDP or serial) through the engine, wait for its\n"
    "                    registration and read or change its settings; `tallyctl gateway --help`\n"
    "  present ...       send JSON or picture packets to a presentation host, or print\n"
    "                    what it sends (lumolink's packet client); `tallyctl present --help`\n"
    "  help, --help      show this text\n";

// Atomic because the signal handler stores into it while a command polls it through RunEnv or a
// pointer.
std::atomic<bool> g_interrupted{false};

// The first Ctrl-C ends a running command cleanly (it looks at the flag);
// the handler is then reset, so a second one ends the program at once.
void OnInterrupt(int) { g_interrupted.store(true); }

// SA_RESETHAND restores the default action after the first delivery. The empty mask blocks no
// other signal while the handler runs. SIGTERM gets the same clean first stop as Ctrl-C.
void CatchInterrupt() {
    struct sigaction a {};
    a.sa_handler = OnInterrupt;
    a.sa_flags = SA_RESETHAND;
    sigemptyset(&a.sa_mask);
    sigaction(SIGINT, &a, nullptr);
    sigaction(SIGTERM, &a, nullptr);
}

}  // namespace

// Exit status 2 marks a usage error (no command or an unknown one); 0 follows a help request.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    // The command's own arguments only, without the program name and the command word.
    std::vector<std::string> args(argv + 2, argv + argc);

    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    // A --help anywhere among decode's arguments is answered here with the general usage, which
    // carries decode's full description, before RunDecode reads the arguments as hex.
    if (command == "decode") {
        for (const std::string& a : args) {
            if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            }
        }
        return tallyctl::RunDecode(args, std::cin, std::cout, std::cerr);
    }
    // These commands keep the default signal action, so Ctrl-C ends them at once.
    if (command == "adapters") return tallyctl::RunAdapters(args, std::cout, std::cerr);
    if (command == "export") return tallyctl::RunExport(args, std::cout, std::cerr);
    if (command == "ftp-get") return tallyctl::RunFtpGet(args, std::cout, std::cerr);
    if (command == "gateway") return tallyctl::RunGateway(args, std::cout, std::cerr);
    if (command == "demo") {
        CatchInterrupt();
        tallyctl::RunEnv env;
        // True only when standard output is a terminal.
        env.terminal = isatty(STDOUT_FILENO) == 1;
        env.interrupted = &g_interrupted;
        return tallyctl::RunDemo(args, std::cout, std::cerr, env);
    }
    // session and keypad share the interrupt setup and environment; only the function called
    // differs.
    if (command == "session" || command == "keypad") {
        CatchInterrupt();
        tallyctl::RunEnv env;
        env.terminal = isatty(STDOUT_FILENO) == 1;
        env.interrupted = &g_interrupted;
        return command == "session" ? tallyctl::RunSession(args, std::cout, std::cerr, env)
                                    : tallyctl::RunKeypad(args, std::cout, std::cerr, env);
    }
    if (command == "doctor") {
        CatchInterrupt();
        return tallyctl::RunDoctor(args, std::cout, std::cerr, &g_interrupted);
    }
    if (command == "present") {
        CatchInterrupt();
        return tallyctl::RunPresent(args, std::cout, std::cerr, &g_interrupted);
    }
    std::cerr << "tallyctl: unknown command \"" << command << "\"\n" << kUsage;
    return 2;
}
