/*
 * Turns the hostsim command line and standard-input commands into Host settings and calls, and
 * formats what the Host reports as text lines. ParseOptions reads the arguments into Options and
 * builds packets for --reply and the --send options through BuildPacket. RunCommand uses the same
 * BuildPacket for the json, single and picture commands typed while the host runs. Numbers go
 * through ParseNumber, so CMD, VALUE, ports and counts all accept decimal or 0x hexadecimal, with
 * a range check. RunCommand returns one reply line per command and sets quit for quit or exit,
 * while Status and PacketLine only read the Host's counters and a received packet.
 */
#include "hostsim/Cli.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hostsim {
namespace {

// Decimal, or hexadecimal after 0x.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
    // Only a 0x prefix followed by at least one more character counts as hex. "0x" alone stays
    // decimal, so from_chars stops at the x and the stop != end test refuses it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    uint64_t v = 0;
    // from_chars into an unsigned type refuses a sign, so "-1" fails, and a value beyond uint64_t
    // shows up as a non-zero ec.
    const auto [stop, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
    // Empty text, trailing characters and values over limit are refused, and out is then left
    // untouched. For example, "0x1F" with limit 0xFFFF gives 31, while "12ab" stops at the a and
    // fails.
    if (begin == end || ec != std::errc() || stop != end || v > limit) return false;
    out = v;
    return true;
}

// Fills command and commandValue only when both words parse. On failure, error names the first bad
// word and both outputs keep their earlier values.
bool ParseCommandValue(const std::string& cmd, const std::string& value, uint16_t& command, uint32_t& commandValue,
                       std::string& error) {
    uint64_t c = 0, v = 0;
    if (!ParseNumber(cmd, 0xFFFF, c)) {
        error = "command \"" + cmd + "\" is not a number from 0 to 65535";
        return false;
    }
    if (!ParseNumber(value, 0xFFFFFFFFu, v)) {
        error = "command value \"" + value + "\" is not a number from 0 to 4294967295";
        return false;
    }
    command = static_cast<uint16_t>(c);
    commandValue = static_cast<uint32_t>(v);
    return true;
}

// The packet of "json|single CMD VALUE TEXT" or "picture CMD VALUE BLOCKFILE
// DATAFILE" from its words after the kind.
std::optional<Packet> BuildPacket(const std::string& kind, const std::vector<std::string>& w, uint32_t localAddr,
                                  std::string& error) {
    // A picture takes two file names where the other kinds take one text word, hence four words
    // instead of three.
    const size_t want = kind == "picture" ? 4 : 3;
    if (w.size() != want) {
        error = kind == "picture" ? "picture needs CMD VALUE BLOCKFILE DATAFILE" : kind + " needs CMD VALUE TEXT";
        return std::nullopt;
    }
    uint16_t command = 0;
    uint32_t value = 0;
    if (!ParseCommandValue(w[0], w[1], command, value, error)) return std::nullopt;
    // The packet id is 0 here, and the caller's localAddr goes into the header.
    if (kind == "json") return MakeJsonPacket(command, value, w[2], 0, localAddr);
    if (kind == "single") {
        // The text's bytes become the payload unchanged, without a terminating zero.
        const std::vector<uint8_t> data(w[2].begin(), w[2].end());
        return MakeSinglePartPacket(command, value, data, 0, localAddr);
    }
    // Both files are read whole into memory. The block must hold exactly kPictureBlockSize bytes
    // here, although MakePicturePacket would pad a shorter one.
    const auto block = ReadWholeFile(w[2], error);
    if (!block) return std::nullopt;
    if (block->size() != kPictureBlockSize) {
        error = "the block file " + w[2] + " holds " + std::to_string(block->size()) + " bytes, not 21";
        return std::nullopt;
    }
    const auto data = ReadWholeFile(w[3], error);
    if (!data) return std::nullopt;
    return MakePicturePacket(command, value, *block, *data, 0, localAddr);
}

std::vector<std::string> Words(const std::string& line, size_t restFrom) {
    // Words split at blanks; from word `restFrom` on, the rest of the line is
    // one word (a JSON text keeps its blanks).
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        // With restFrom 3, "json 1 2 {"a": 1}" gives json, 1, 2 and then {"a": 1} as one word,
        // with any trailing blanks kept.
        if (words.size() == restFrom) {
            words.push_back(line.substr(i));
            break;
        }
        // A word ends at a blank or tab; without one it runs to the end of the line and the loop
        // stops.
        const size_t end = line.find_first_of(" \t", i);
        words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// Each Host getter takes the Host lock on its own, so the numbers on this line are not taken in
// one locked step.
std::string Status(const Host& host) {
    std::ostringstream s;
    s << "port " << host.Port() << ", " << host.Connections() << " connected (" << host.Accepted() << " accepted), "
      << host.ReceivedCount() << " packets received, " << host.ParseErrors().size() << " refused, "
      << host.SkippedBytes() << " bytes skipped, " << host.PendingFaults() << " faults pending, " << host.SendFailures()
      << " send failures";
    return s.str();
}

}  // namespace

const char* Usage() {
    return "usage: hostsim [options]\n"
           "\n"
           "A simulated presentation host: listens on 127.0.0.1, accepts clients, prints\n"
           "every packet they send (one line each) and answers as told. Runs until SIGINT,\n"
           "SIGTERM, \"quit\" on standard input or --count packets.\n"
           "\n"
           "options:\n"
           "  --port N              port to listen on (default 0: the system chooses; printed)\n"
           "  --echo                send every packet back to its sender\n"
           "  --reply CMD VALUE TEXT  answer every packet with this JSON packet\n"
           "  --send-json CMD VALUE TEXT      send this JSON packet to each client on connect\n"
           "  --send-picture CMD VALUE BLOCKFILE DATAFILE  send a picture packet on connect\n"
           "                        (BLOCKFILE holds the 21-byte block, DATAFILE the picture)\n"
           "  --send-single CMD VALUE TEXT    send a single-part packet on connect\n"
           "  --split N             send packets in pieces of N payload bytes (main packet and\n"
           "                        numbered sub-packets; at most 255 sub-packets per packet)\n"
           "  --fault KIND          build a fault into the next packet sent (repeatable, in order):\n"
           "                        garbage, bad-check, skip-sub, group-mismatch, cut, over-limit\n"
           "  --limit BYTES         refuse received headers announcing more (default 16777216)\n"
           "  --local-addr N        local address in the packets it sends (default 0)\n"
           "  --count N             stop after N packets received\n"
           "  --quiet               print no packet lines\n"
           "  --help                this text\n"
           "CMD is 0-65535, VALUE 0-4294967295 (decimal, or hexadecimal after 0x).\n"
           "\n"
           "commands on standard input, one per line:\n"
           "  json CMD VALUE TEXT   send a JSON packet to every client\n"
           "  picture CMD VALUE BLOCKFILE DATAFILE\n"
           "  single CMD VALUE TEXT\n"
           "  fault KIND [N]        fault in the next N packets sent\n"
           "  split N               piece size (0: whole packets)\n"
           "  echo on|off           echo mode\n"
           "  cut                   cut every connection\n"
           "  status                counts\n"
           "  quit\n";
}

// Reads in binary mode so no bytes are translated. An empty file yields an empty vector rather
// than an error, and only badbit counts as a read failure.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

// Scans the arguments left to right, and the first problem stops parsing with error set. A later
// --port, --split, --limit, --local-addr, --count or --reply overwrites an earlier one, while
// --fault and the --send options append.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    // Returns true when args holds n more words after index i. For args {"--port"} with i 0 and n
    // 1, the test 0 + 1 < 1 fails and error reads "--port needs 1 argument".
    auto need = [&](size_t i, size_t n) {
        if (i + n < args.size()) return true;
        error = args[i] + " needs " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        uint64_t n = 0;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--echo") {
            o.config.mode = Mode::kEcho;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--port" || a == "--split" || a == "--limit" || a == "--local-addr" || a == "--count") {
            if (!need(i, 1)) return std::nullopt;
            // --port is capped at 65535 so the cast to uint16_t keeps the value; the other options
            // fit in 32 bits.
            const uint64_t limit = a == "--port" ? 0xFFFF : a == "--split" || a == "--count" ? UINT32_MAX : 0xFFFFFFFFu;
            if (!ParseNumber(args[i + 1], limit, n)) {
                error = a + ": \"" + args[i + 1] + "\" is not a number up to " + std::to_string(limit);
                return std::nullopt;
            }
            // Skips the value word so the loop resumes at the next option.
            ++i;
            if (a == "--port") o.config.port = static_cast<uint16_t>(n);
            if (a == "--split") o.config.splitChunk = n;
            if (a == "--limit") o.config.lengthLimit = static_cast<uint32_t>(n);
            if (a == "--local-addr") o.localAddr = static_cast<uint32_t>(n);
            if (a == "--count") o.count = n;
        } else if (a == "--fault") {
            if (!need(i, 1)) return std::nullopt;
            const Fault f = FaultFromName(args[++i]);
            if (f == Fault::kNone) {
                error = "unknown fault \"" + args[i] + "\"";
                return std::nullopt;
            }
            o.faults.push_back(f);
        } else if (a == "--reply" || a == "--send-json" || a == "--send-single" || a == "--send-picture") {
            const size_t count = a == "--send-picture" ? 4 : 3;
            if (!need(i, count)) return std::nullopt;
            // Copies the count words after the option. For "--send-picture 1 2 b.bin d.bin" these
            // are 1, 2, b.bin and d.bin, and i then points at d.bin, so the loop's ++i moves past
            // it.
            const std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                 args.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
            i += count;
            const std::string kind = a == "--send-picture" ? "picture" : a == "--send-single" ? "single" : "json";
            std::string why;
            // The packet is built with local address 0, and the real address is written in after
            // the loop.
            auto p = BuildPacket(kind, words, 0, why);
            if (!p) {
                error = a + ": " + why;
                return std::nullopt;
            }
            if (a == "--reply") {
                // --reply also switches the mode, so whichever of --reply and --echo comes last
                // decides the mode.
                o.config.mode = Mode::kReply;
                o.config.reply = std::move(*p);
            } else {
                o.config.onConnect.push_back(std::move(*p));
            }
        } else {
            error = "unknown argument \"" + a + "\"";
            return std::nullopt;
        }
    }
    // The local address goes into every packet it builds, whatever the order of the options.
    o.config.reply.header.localAddr = o.localAddr;
    for (Packet& p : o.config.onConnect) p.header.localAddr = o.localAddr;
    return o;
}

// Words(line, 100) splits every word at blanks, which suits the fixed-form commands. An empty or
// all-blank line returns an empty string and changes nothing.
std::string RunCommand(Host& host, const std::string& line, uint32_t localAddr, bool& quit) {
    const std::vector<std::string> head = Words(line, 100);
    if (head.empty()) return {};
    const std::string& verb = head[0];
    if (verb == "quit" || verb == "exit") {
        quit = true;
        return "quitting";
    }
    if (verb == "status") return Status(host);
    if (verb == "cut") {
        host.CutConnections();
        return "connections cut";
    }
    if (verb == "json" || verb == "single" || verb == "picture") {
        // For json and single, the text after CMD VALUE stays one word with its blanks, while
        // picture splits every word, so its file names cannot hold blanks. The verb is then erased
        // so BuildPacket sees only its arguments.
        std::vector<std::string> w = Words(line, verb == "picture" ? 100 : 3);
        w.erase(w.begin());
        std::string error;
        const auto p = BuildPacket(verb, w, localAddr, error);
        if (!p) return "error: " + error;
        // Send returns how many clients took the whole packet.
        const size_t sent = host.Send(*p);
        return "sent " + verb + " packet (" + std::to_string(p->payload.size()) + " payload bytes) to " +
               std::to_string(sent) + (sent == 1 ? " client" : " clients");
    }
    uint64_t n = 0;
    if (verb == "fault" && (head.size() == 2 || head.size() == 3)) {
        const Fault f = FaultFromName(head[1]);
        if (f == Fault::kNone) return "error: unknown fault \"" + head[1] + "\"";
        // Without a count the fault hits one packet. A count of 0 parses but queues nothing, and
        // counts over 1000000 are refused.
        n = 1;
        if (head.size() == 3 && !ParseNumber(head[2], 1000000, n)) return "error: bad count \"" + head[2] + "\"";
        host.InjectFault(f, n);
        return std::string("fault ") + FaultName(f) + " in the next " + std::to_string(n) + " packets";
    }
    // "split 0" makes packets go whole. A malformed split, echo or fault line falls through to the
    // unknown-command reply.
    if (verb == "split" && head.size() == 2 && ParseNumber(head[1], UINT32_MAX, n)) {
        host.SetSplit(n);
        return n == 0 ? "packets go whole" : "pieces of " + std::to_string(n) + " payload bytes";
    }
    if (verb == "echo" && head.size() == 2 && (head[1] == "on" || head[1] == "off")) {
        // "echo off" selects record mode, which also replaces a reply mode set by --reply.
        host.SetMode(head[1] == "on" ? Mode::kEcho : Mode::kRecord);
        return "echo " + head[1];
    }
    return "error: unknown command \"" + line + "\" (json, picture, single, fault, split, echo, cut, status, quit)";
}

// Formats one received packet as its header fields, then up to 200 bytes of its JSON part, adding
// "..." when the JSON is longer. Bytes below 0x20 and 0x7F are written as \xHH, so a newline
// becomes \x0A. snprintf cuts the header part to 199 characters.
std::string PacketLine(const ReceivedPacket& r) {
    const Header& h = r.packet.header;
    char head[200];
    std::snprintf(head, sizeof head,
                  "client %llu: command 0x%04X value %u id %u local 0x%08X json %u binary %u (%zu piece%s)",
                  static_cast<unsigned long long>(r.client), unsigned(h.command), unsigned(h.commandValue),
                  unsigned(h.packetId), unsigned(h.localAddr), unsigned(h.jsonLength), unsigned(h.binaryLength),
                  r.packet.pieces, r.packet.pieces == 1 ? "" : "s");
    std::string line = head;
    const std::string json = r.packet.Json();
    if (json.empty()) return line;
    line += ": ";
    for (size_t i = 0; i < json.size() && i < 200; ++i) {
        const unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(c));
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
    if (json.size() > 200) line += "...";
    return line;
}

}  // namespace hostsim
