/*
 * Runs the present subcommand. RunPresent parses the arguments with ParsePresentArgs and reads and
 * checks any picture files. It then creates a Client, sets the local address and the packet
 * callback, and connects. After that it either sends one packet or hands over to Listen. Listen
 * pumps lumolink messages on the calling thread, and OnPacket finds the listen state through the
 * thread_local t_listener, prints each packet with PresentPacketLine and counts it. Usage errors
 * return 2 before anything is opened.
 */
#include "Present.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "lumolink/lumolink.h"

namespace tallyctl {

const char kPresentUsage[] =
    "usage: tallyctl present --host ADDR:PORT [options] ACTION\n"
    "\n"
    "Talks to a presentation host through the packet client (lumolink, Vento_ side).\n"
    "actions:\n"
    "  send-json CMD VALUE TEXT       send one packet with TEXT as its JSON part\n"
    "  send-picture CMD VALUE BLOCKFILE DATAFILE\n"
    "                                 send one picture packet: BLOCKFILE holds the\n"
    "                                 picture's block of exactly 21 bytes, DATAFILE its data\n"
    "  listen [--count N] [--timeout S]\n"
    "                                 print every packet the host sends, one line each:\n"
    "                                 command, value, local address, binary length, JSON\n"
    "                                 length and text; until Ctrl-C, N packets or S seconds\n"
    "options:\n"
    "  --host ADDR:PORT     the host (an IPv4 address or a name)\n"
    "  --connect-timeout MS time to connect (default 5000)\n"
    "  --local A.B.C        the client's local address in what it sends (A, B 0-255,\n"
    "                       C 0-65535: 0xAABBCCCC)\n"
    "  --id N               packet identifier of what it sends (default 0)\n"
    "CMD is 0-65535, VALUE 0-4294967295 (decimal, or hexadecimal after 0x).\n"
    "exit status: 0 sent, or listened until N packets, S seconds (without --count)\n"
    "or Ctrl-C; 1 no connection, a failed send, a bad file, the connection lost while\n"
    "listening, or S seconds before N packets; 2 usage error.\n";

namespace {

// Accepts decimal, or hexadecimal after 0x or 0X, with no sign or blanks, and writes out only on
// success. The whole text must be consumed and the value must not exceed limit. For example,
// "0x1F" gives 31. "0x" alone is too short for the hex case, so it is read as decimal, stops at
// the x and fails.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    uint64_t v = 0;
    const auto [stop, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
    if (begin == end || ec != std::errc() || stop != end || v > limit) return false;
    out = v;
    return true;
}

// Splits at the first two dots, so any further dot lands in C and fails its parse. For example,
// "1.2.3" gives A 1, B 2, C 3. The options are written only after all three parts parse, so a
// rejected value leaves them unchanged.
bool ParseLocal(const std::string& text, PresentOptions& o) {
    const size_t d1 = text.find('.');
    const size_t d2 = d1 == std::string::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string::npos) return false;
    uint64_t a = 0, b = 0, c = 0;
    if (!ParseNumber(text.substr(0, d1), 255, a) || !ParseNumber(text.substr(d1 + 1, d2 - d1 - 1), 255, b) ||
        !ParseNumber(text.substr(d2 + 1), 0xFFFF, c))
        return false;
    o.setLocal = true;
    o.localA = static_cast<uint8_t>(a);
    o.localB = static_cast<uint8_t>(b);
    o.localC = static_cast<uint16_t>(c);
    return true;
}

// Writes control bytes and DEL as \xHH and a backslash as two backslashes, so one packet's text
// stays on one output line; for example, a newline becomes \x0A. Bytes from 0x80 up pass through
// unchanged.
std::string Escaped(const char* text, size_t length) {
    std::string s;
    s.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, c == '\\' ? "\\\\" : "\\x%02X", unsigned(c));
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// Reads the whole file as binary. On failure it returns nullopt with a message in why; only the
// open failure quotes errno's text.
std::optional<std::string> ReadFile(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

// -1 is worded as not connected; any other nonzero result is passed to strerror as an error
// number.
std::string SendResultText(int result) {
    if (result == -1) return "not connected";
    return "result " + std::to_string(result) + " (" + std::strerror(result) + ")";
}

// The listen loop's state, for the packet callback (which runs on this
// thread, from Lumo_PumpMessages).
struct Listener {
    uintptr_t handle = 0;
    std::ostream* out = nullptr;
    uint64_t received = 0;
};
// OnPacket's arguments carry no pointer to the listen state, so Listen publishes it here for the
// length of its loop. It is null whenever no listen runs on this thread.
thread_local Listener* t_listener = nullptr;

// Packets that arrive while no listen runs, or that belong to another handle, are dropped.
// std::endl flushes each line as soon as its packet is pumped.
void OnPacket(uintptr_t handle, uint32_t localAddr, uint16_t command, uint32_t value, const char* json,
              uint32_t jsonLength, const unsigned char* binary, uint32_t binaryLength) {
    Listener* l = t_listener;
    if (l == nullptr || l->handle != handle) return;
    *l->out << PresentPacketLine(localAddr, command, value, json, jsonLength, binary, binaryLength) << std::endl;
    ++l->received;
}

// Owns a connected client for the command's run.
class Client {
public:
    // Vento_Create's result is kept as is. RunPresent treats 0 as failure, and in that case the
    // destructor does nothing.
    Client() : m_handle(Vento_Create()) {}
    ~Client() {
        if (m_handle != 0) {
            Vento_Disconn(m_handle);
            Vento_Destory(m_handle);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    uintptr_t Handle() const { return m_handle; }

private:
    uintptr_t m_handle;
};

// Each pass checks, in order, the --count limit, the interrupt flag, the connection and the
// --timeout deadline, and only then pumps messages with a wait of at most 100 ms. For example,
// with 40 ms left before the deadline, the pump waits 40 ms instead of 100. A deadline reached
// without --count is success. A lost connection, or a deadline reached with packets still missing,
// returns 1.
int Listen(const PresentOptions& o, uintptr_t h, std::ostream& out, std::ostream& err,
           const std::atomic<bool>* interrupted) {
    using Clock = std::chrono::steady_clock;
    Listener listener{h, &out, 0};
    t_listener = &listener;
    // Clears t_listener on every return, so OnPacket never reaches this stack object after the
    // loop ends.
    struct Reset {
        ~Reset() { t_listener = nullptr; }
    } reset;
    const auto deadline = Clock::now() + o.timeout;
    for (;;) {
        if (o.count != 0 && listener.received >= o.count) return 0;
        if (interrupted != nullptr && interrupted->load()) {
            err << "interrupted after " << listener.received << " packets\n";
            return 0;
        }
        if (Vento_Isconn(h) == 0) {
            // The client may count itself disconnected before the packets that
            // came ahead of the loss have run: run what is waiting first.
            while (Lumo_PumpMessages(0) > 0 && (o.count == 0 || listener.received < o.count)) {
            }
            // Packets drained after the loss can still complete the count, and then the run counts
            // as a success.
            if (o.count != 0 && listener.received >= o.count) return 0;
            err << "tallyctl present: the host closed the connection after " << listener.received << " packets\n";
            return 1;
        }
        auto wait = std::chrono::milliseconds(100);
        if (o.timeout.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                if (o.count == 0) return 0;
                // timeout holds whole seconds converted to milliseconds, so dividing by 1000 gives
                // back the seconds that were given.
                err << "tallyctl present: " << listener.received << " of " << o.count << " packets within "
                    << o.timeout.count() / 1000 << " s\n";
                return 1;
            }
            wait = std::min(wait, left);
        }
        Lumo_PumpMessages(static_cast<int>(wait.count()));
    }
}

}  // namespace

// Builds the head from the numbers, then appends the escaped JSON text after a colon when there is
// any. A null pointer reports its length as 0, and binary bytes are only counted. For example,
// command 16, value 5, local 0x01020003, no binary and JSON {} give "command 0x0010 value 5 local
// 0x01020003 binary 0 json 2: {}".
std::string PresentPacketLine(uint32_t localAddr, uint16_t command, uint32_t value, const char* json,
                              uint32_t jsonLength, const unsigned char* binary, uint32_t binaryLength) {
    char head[160];
    std::snprintf(head, sizeof head, "command 0x%04X value %u local 0x%08X binary %u json %u", unsigned(command),
                  unsigned(value), unsigned(localAddr), unsigned(binary != nullptr ? binaryLength : 0),
                  unsigned(json != nullptr ? jsonLength : 0));
    std::string line = head;
    if (json != nullptr && jsonLength > 0) line += ": " + Escaped(json, jsonLength);
    return line;
}

// One pass sorts the arguments into options and words, and the action and its words are checked
// afterwards. --help or -h wins as soon as it is reached. Every option takes the next argument as
// its value, even one that starts with --, and a repeated option overrides the earlier one.
// Anything shorter than three characters, or not starting with --, is a word.
bool ParsePresentArgs(const std::vector<std::string>& args, PresentOptions& o, bool& help, std::string& why) {
    help = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
            return true;
        }
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            words.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) return why = a + " needs a value", false;
        const std::string& v = args[++i];
        uint64_t n = 0;
        if (a == "--host") {
            // The port follows the last colon. An empty address is refused, and so is port 0.
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || !ParseNumber(v.substr(colon + 1), 0xFFFF, n) || n == 0)
                return why = "--host: ADDR:PORT with a port from 1 to 65535", false;
            o.host = v.substr(0, colon);
            o.port = static_cast<uint16_t>(n);
        } else if (a == "--connect-timeout") {
            if (!ParseNumber(v, 600000, n) || n == 0) return why = "--connect-timeout: milliseconds, 1-600000", false;
            o.connectTimeout = std::chrono::milliseconds(n);
        } else if (a == "--local") {
            if (!ParseLocal(v, o)) return why = "--local: A.B.C with A and B 0-255, C 0-65535", false;
        } else if (a == "--id") {
            if (!ParseNumber(v, 0xFFFFFFFFu, n)) return why = "--id: a number from 0 to 4294967295", false;
            o.packetId = static_cast<uint32_t>(n);
        } else if (a == "--count") {
            if (!ParseNumber(v, UINT32_MAX, n) || n == 0)
                return why = "--count: a number of packets, at least 1", false;
            o.count = n;
        } else if (a == "--timeout") {
            if (!ParseNumber(v, 86400, n) || n == 0) return why = "--timeout: seconds, 1-86400", false;
            o.timeout = std::chrono::seconds(n);
        } else {
            return why = "unknown option " + a, false;
        }
    }
    if (words.empty()) return why = "no action (send-json, send-picture, listen)", false;
    o.action = words[0];
    // The action counts as one of the words: send-json needs 4 (action, CMD, VALUE, TEXT),
    // send-picture needs 5 and listen needs 1. A want of 0 marks an unknown action.
    const size_t want = o.action == "send-json" ? 4 : o.action == "send-picture" ? 5 : o.action == "listen" ? 1 : 0;
    if (want == 0) return why = "unknown action \"" + o.action + "\"", false;
    if (words.size() != want) {
        why = o.action == "send-json"      ? "send-json needs CMD VALUE TEXT"
              : o.action == "send-picture" ? "send-picture needs CMD VALUE BLOCKFILE DATAFILE"
                                           : "listen takes no words, only --count and --timeout";
        return false;
    }
    // Parsing refuses 0 for both options, so any --count or --timeout that was given shows as
    // nonzero here.
    if (o.action != "listen" && (o.count != 0 || o.timeout.count() != 0))
        return why = "--count and --timeout belong to listen", false;
    if (o.host.empty()) return why = "--host ADDR:PORT is missing", false;
    if (o.action != "listen") {
        uint64_t c = 0, v = 0;
        if (!ParseNumber(words[1], 0xFFFF, c)) return why = "CMD \"" + words[1] + "\": a number from 0 to 65535", false;
        if (!ParseNumber(words[2], 0xFFFFFFFFu, v))
            return why = "VALUE \"" + words[2] + "\": a number from 0 to 4294967295", false;
        o.command = static_cast<uint16_t>(c);
        o.value = static_cast<uint32_t>(v);
        if (o.action == "send-json") {
            o.text = words[3];
        } else {
            o.blockFile = words[3];
            o.dataFile = words[4];
        }
    }
    return true;
}

int RunPresent(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::atomic<bool>* interrupted) {
    PresentOptions o;
    bool help = false;
    std::string why;
    if (!ParsePresentArgs(args, o, help, why)) {
        err << "tallyctl present: " << why << "\n" << kPresentUsage;
        return 2;
    }
    if (help) {
        out << kPresentUsage;
        return 0;
    }
    // The files first: a bad one is reported without connecting.
    std::string block, data;
    if (o.action == "send-picture") {
        const auto b = ReadFile(o.blockFile, why);
        if (!b) return err << "tallyctl present: " << why << "\n", 1;
        // The block must match LUMO_PICTURE_BLOCK_SIZE exactly. The data file is read only after
        // the block passes.
        if (b->size() != LUMO_PICTURE_BLOCK_SIZE) {
            err << "tallyctl present: the block file " << o.blockFile << " holds " << b->size()
                << " bytes; a picture's block is exactly " << LUMO_PICTURE_BLOCK_SIZE << " bytes\n";
            return 1;
        }
        const auto d = ReadFile(o.dataFile, why);
        if (!d) return err << "tallyctl present: " << why << "\n", 1;
        // Keeps block plus data within a uint32_t length, so the data may hold at most 0xFFFFFFFF
        // minus the block size in bytes.
        if (d->size() > 0xFFFFFFFFu - LUMO_PICTURE_BLOCK_SIZE) {
            err << "tallyctl present: the data file " << o.dataFile << " is too large for one packet\n";
            return 1;
        }
        block = *b;
        data = *d;
    }

    Client client;
    const uintptr_t h = client.Handle();
    if (h == 0) {
        err << "tallyctl present: the packet client could not be created\n";
        return 1;
    }
    if (o.setLocal) Vento_SetLocaladrr(h, o.localA, o.localB, o.localC);
    Vento_SetPackProc(h, &OnPacket);
    // Any result other than 1 counts as failure. The 600000 ms limit keeps the timeout in range
    // for the int argument.
    if (Vento_Connect(h, o.host.c_str(), o.port, static_cast<int>(o.connectTimeout.count())) != 1) {
        err << "tallyctl present: cannot connect to " << o.host << ":" << o.port << " within "
            << o.connectTimeout.count() << " ms\n";
        return 1;
    }
    if (o.action == "listen") {
        out << "connected to " << o.host << ":" << o.port << std::endl;
        return Listen(o, h, out, err, interrupted);
    }
    int result = 0;
    if (o.action == "send-json") {
        result = Vento_SendPackJsonstr(h, o.command, o.value, o.packetId, o.text.c_str());
    } else {
        result =
            Vento_SendPackBmp(h, o.command, o.value, o.packetId, reinterpret_cast<const unsigned char*>(block.data()),
                              data.data(), static_cast<uint32_t>(data.size()));
    }
    if (result != 0) {
        err << "tallyctl present: the send failed: " << SendResultText(result) << "\n";
        return 1;
    }
    char line[160];
    // Adding 5 skips "send-", which leaves json or picture. For example, send-json with command 1,
    // value 7 and TEXT hello prints "sent json: command 0x0001 value 7, 5 bytes". A picture counts
    // the block and data bytes together.
    std::snprintf(line, sizeof line, "sent %s: command 0x%04X value %u, %zu bytes", o.action.c_str() + 5,
                  unsigned(o.command), unsigned(o.value),
                  o.action == "send-json" ? o.text.size() : LUMO_PICTURE_BLOCK_SIZE + data.size());
    out << line << "\n";
    return 0;
}

}  // namespace tallyctl
