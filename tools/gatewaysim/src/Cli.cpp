/*
 * Turns the simulator's command line and standard-input lines into settings and calls on a
 * Simulator, and formats the frame records it reports. ParseOptions builds an Options value from
 * the arguments, checks the combinations it forbids, and ApplyFaults then copies its fault counts
 * into the simulator. RunCommand handles one console line at a time, and FrameLine renders one
 * FrameRecord, decoding its bytes again for the description. The small parsers in the anonymous
 * namespace are shared by the option and console paths, so a change to their accepted syntax
 * affects both.
 */
#include "gatewaysim/Cli.h"

#include <cctype>
#include <charconv>
#include <sstream>

namespace gatewaysim {

namespace {

// Accepts only plain decimal digits: the text must be non-empty, fully consumed and at most
// `limit`, so "12a", " 5", "-1" and "+1" all fail. A value beyond unsigned long long fails through
// the error code. The cast is exact only when `limit` fits T, which every caller keeps by passing
// T's range or less; `out` stays untouched on failure.
template <typename T>
bool ParseNumber(const std::string& text, T& out, unsigned long long limit) {
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > limit) return false;
    out = static_cast<T>(v);
    return true;
}

bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    // "localhost" is the only name accepted; every other host must be dotted IPv4 text that
    // ParseIPv4 accepts.
    if (host == "localhost") host = "127.0.0.1";
    return ParseIPv4(host).has_value() && ParseNumber(text.substr(colon + 1), port, 0xFFFF);
}

// Needs exactly four dot-separated decimal parts of 0-255. "1.2.3.4.5" fails as the fifth part
// arrives, "1.2.3" fails the final count, and "1..3.4" fails on the empty part. Parts already read
// stay in `out` when parsing fails.
bool ParseFirmware(const std::string& text, std::array<uint8_t, 4>& out) {
    std::istringstream in(text);
    std::string part;
    size_t k = 0;
    while (std::getline(in, part, '.')) {
        if (k == 4 || !ParseNumber(part, out[k], 255)) return false;
        ++k;
    }
    return k == 4;
}

// Spaces and tabs may sit anywhere, also inside a byte ("4 c4A01" is 4C 4A 01). Every character is
// checked before any byte is appended, so `out` is unchanged on failure. Empty text succeeds and
// appends nothing, which callers must allow or refuse themselves. Bytes are appended, not
// assigned.
bool ParseHex(const std::string& text, Bytes& out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    // An odd digit count cannot form whole bytes, so "4C4" is refused instead of guessing where
    // the half byte belongs.
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

}  // namespace

// Returns a string literal of static storage; the option list here has to be updated with the
// branches of ParseOptions and the command list with RunCommand.
const char* Usage() {
    return "usage: gatewaysim --udp --engine HOST:PORT [--bind HOST:PORT] [options]\n"
           "       gatewaysim --udp --follow-sender [--bind HOST:PORT] [options]\n"
           "       gatewaysim --serial [options]\n"
           "\n"
           "Plays a gateway: registers, sends heartbeats, answers the gateway commands and\n"
           "prints every frame it sends and receives. Runs until SIGINT or SIGTERM.\n"
           "\n"
           "transport:\n"
           "  --udp                 UDP socket, bound on 127.0.0.1 unless --bind says otherwise\n"
           "  --bind HOST:PORT      local address and port (port 0: any free one; default 127.0.0.1:0)\n"
           "  --engine HOST:PORT    where the engine listens\n"
           "  --follow-sender       send to the source of the last frame received\n"
           "  --serial              pseudo-terminal; prints the path to give the engine\n"
           "gateway:\n"
           "  --id T-YYMMDD-S       identifier, e.g. 88-201128-1 (the default)\n"
           "  --name TEXT           device name, at most 12 bytes (default gatewaysim)\n"
           "  --feature TEXT        feature code, at most 12 bytes (default GATEWAYSIM)\n"
           "  --firmware A.B.C.D    firmware version (default 1.0.0.0)\n"
           "  --channel N           radio channel 0-31 (default 1)\n"
           "  --heartbeat SECONDS   heartbeat interval until the engine's replies set one (default 5)\n"
           "  --register-every MS   registration repeat until acknowledged (default 1000)\n"
           "  --restart-quiet MS    quiet time of a restart before registering (default 200)\n"
           "  --first-seq N         SeqNo of the first frame (default 1)\n"
           "  --no-register         do not register at start (only after an activation)\n"
           "keypads:\n"
           "  --keypads N           keypads behind the gateway, serials consecutive (default 0)\n"
           "  --keypad-first ID     identifier of the first keypad (default 88-200101-1)\n"
           "  --seed N              seed of every choice the keypads make (default 1)\n"
           "  --answer-window-ms MS keypads answer within MS after a session starts (default 1000)\n"
           "  --change-percent P    share of answers changed later in the window (default 0)\n"
           "  --election-keys N     key values 1..N of exam election answers (default 4)\n"
           "  --records-per-frame N records per data frame, 1-145 (default 20)\n"
           "  --collect-ms MS       a data frame goes MS after its first record at the latest (default 20)\n"
           "  --resend-ms MS        resend a data frame not acknowledged within MS (default 200)\n"
           "  --tries N             sends of a data frame before it is given up (default 5)\n"
           "  Sessions: votes, races, multiple selection, scoring and the three exam kinds\n"
           "  are answered; in an automatic test (0x10) the keypads press by themselves\n"
           "  (votes and a race, scores, or items of single choices, as its parameters say);\n"
           "  idle, pairing and homework produce no records.\n"
           "  Keypad commands (0x40-0x60) are answered by the keypad addressed, by every\n"
           "  keypad for the broadcast identifier, by none for an unknown one; the engine's\n"
           "  repeats of a request (same command, SeqNo and body within 1 s) are answered once.\n"
           "  A 0x40 goes to the keypad holding its identifier, else to the keypad in turn\n"
           "  for numbering (command: numbering N), which then passes the turn on.\n"
           "faults:\n"
           "  --split N             send frames in chunks of N bytes (datagrams or writes)\n"
           "  --chunk-gap MS        pause between chunks (default 0)\n"
           "  --garbage             garbage bytes before every frame\n"
           "  --bad-crc K           corrupt the CRC of the next K frames\n"
           "  --duplicate K         send the next K frames twice\n"
           "  --drop K              drop the next K frames\n"
           "  --cut K               send only the first half of the next K frames\n"
           "  --silent              start as a dead gateway (nothing sent, nothing answered)\n"
           "  --overlong-record K   the last record of the next K data frames runs past the body\n"
           "  --overcount K         the next K data frames count one record more than they hold\n"
           "  --refuse-keypad K     refuse the next K keypad requests (ResCmd and status only)\n"
           "  --refuse-status S     status of those refusals, 1-255 (default 3, device busy)\n"
           "  --refuse-own-code     send refusals in the request's own code instead of 0xFF\n"
           "output:\n"
           "  --quiet               no frame lines\n"
           "  --hex                 frame bytes under each frame line\n"
           "  --help                this text\n"
           "\n"
           "Commands on standard input, one per line: silent, resume, cut [K], bad-crc K,\n"
           "duplicate K, drop K, split N, garbage on|off, register, send CMD [HEX BODY],\n"
           "raw HEX, status, quit; for the keypads: overlong K, overcount K,\n"
           "refuse K [STATUS] [own], power-on, numbering N|off, keypads.\n";
}

// Options are handled left to right and a repeated option overwrites the earlier value. The first
// bad value stops parsing with `error` set; combination checks run only after all arguments have
// been read.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    bool udp = false, serial = false, engine = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and advances `i` past it, so a value is
        // never read again as an option; at the end of the arguments it sets the error.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        // `v` is shared by all branches and overwritten by each value, and the error text names
        // the limit the caller passed.
        auto number = [&](auto& out, unsigned long long limit) {
            if (!value(v)) return false;
            if (!ParseNumber(v, out, limit)) {
                error = a + ": not a number up to " + std::to_string(limit) + ": '" + v + "'";
                return false;
            }
            return true;
        };
        // Durations are capped at 3,600,000 ms (one hour) and go through an unsigned value before
        // becoming milliseconds.
        auto ms = [&](std::chrono::milliseconds& out) {
            unsigned n = 0;
            if (!number(n, 3600000)) return false;
            out = std::chrono::milliseconds(n);
            return true;
        };
        Config& c = o.config;
        // --help only sets a flag; the remaining arguments are still parsed, so a bad option after
        // --help still fails.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--udp") {
            udp = true;
            c.transport = Transport::kUdp;
        } else if (a == "--serial") {
            serial = true;
            c.transport = Transport::kPty;
        } else if (a == "--bind") {
            if (!value(v)) return std::nullopt;
            if (!ParseHostPort(v, c.bindAddress, c.bindPort)) {
                error = "--bind: not HOST:PORT with a dotted IPv4 host: '" + v + "'";
                return std::nullopt;
            }
        } else if (a == "--engine") {
            if (!value(v)) return std::nullopt;
            // A port of 0 is refused for the engine because frames are sent to it, while --bind
            // accepts 0 to take any free local port.
            if (!ParseHostPort(v, c.engineAddress, c.enginePort) || c.enginePort == 0) {
                error = "--engine: not HOST:PORT with a dotted IPv4 host and a port: '" + v + "'";
                return std::nullopt;
            }
            engine = true;
        } else if (a == "--follow-sender") {
            c.followSender = true;
        } else if (a == "--id") {
            if (!value(v)) return std::nullopt;
            const std::optional<DeviceId> id = DeviceId::Parse(v);
            // The all-0xFF identifier is refused for the gateway itself, since keypad commands use
            // it to address every keypad.
            if (!id || id->IsBroadcast()) {
                error = "--id: not an identifier like 88-201128-1: '" + v + "'";
                return std::nullopt;
            }
            c.id = *id;
        } else if (a == "--name") {
            if (!value(c.name)) return std::nullopt;
        } else if (a == "--feature") {
            if (!value(c.featureCode)) return std::nullopt;
        } else if (a == "--firmware") {
            if (!value(v)) return std::nullopt;
            if (!ParseFirmware(v, c.firmware)) {
                error = "--firmware: not four numbers 0-255 like 1.0.0.0: '" + v + "'";
                return std::nullopt;
            }
        } else if (a == "--channel") {
            // The channel is capped at kMaxChannel (31), the range of the hardware information's
            // channel field.
            if (!number(c.channel, kMaxChannel)) return std::nullopt;
        } else if (a == "--heartbeat") {
            if (!number(c.heartbeatSeconds, 255)) return std::nullopt;
            if (c.heartbeatSeconds == 0) {
                error = "--heartbeat: at least 1 second";
                return std::nullopt;
            }
        } else if (a == "--register-every") {
            if (!ms(c.registerRepeat)) return std::nullopt;
            if (c.registerRepeat.count() == 0) {
                error = "--register-every: at least 1 ms";
                return std::nullopt;
            }
        } else if (a == "--restart-quiet") {
            if (!ms(c.restartQuiet)) return std::nullopt;
        } else if (a == "--chunk-gap") {
            if (!ms(c.chunkGap)) return std::nullopt;
        } else if (a == "--first-seq") {
            if (!number(c.firstSeqNo, 0xFFFF)) return std::nullopt;
            if (c.firstSeqNo == 0) {
                error = "--first-seq: 1 to 65535";
                return std::nullopt;
            }
        } else if (a == "--no-register") {
            c.registerAtStart = false;
        } else if (a == "--split") {
            if (!number(o.split, 65535)) return std::nullopt;
        } else if (a == "--garbage") {
            o.garbage = true;
        } else if (a == "--bad-crc") {
            if (!number(o.badCrc, 1000000)) return std::nullopt;
        } else if (a == "--duplicate") {
            if (!number(o.duplicate, 1000000)) return std::nullopt;
        } else if (a == "--drop") {
            if (!number(o.drop, 1000000)) return std::nullopt;
        } else if (a == "--cut") {
            if (!number(o.cut, 1000000)) return std::nullopt;
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--keypads") {
            if (!number(c.keypads.count, 65535)) return std::nullopt;
        } else if (a == "--keypad-first") {
            if (!value(v)) return std::nullopt;
            const std::optional<DeviceId> id = DeviceId::Parse(v);
            // Only the type is checked, not the whole broadcast identifier, so no keypad in the
            // consecutive range can share a type with it.
            if (!id || id->type == 0xFF) {  // type 255 belongs to the broadcast identifier
                error = "--keypad-first: not a keypad identifier like 88-200101-1: '" + v + "'";
                return std::nullopt;
            }
            c.keypads.first = *id;
        } else if (a == "--seed") {
            // ~0ull allows any 64-bit seed.
            if (!number(c.keypads.seed, ~0ull)) return std::nullopt;
        } else if (a == "--answer-window-ms") {
            if (!ms(c.keypads.answerWindow)) return std::nullopt;
        } else if (a == "--change-percent") {
            if (!number(c.keypads.changePercent, 100)) return std::nullopt;
        } else if (a == "--election-keys") {
            if (!number(c.keypads.electionKeys, 255)) return std::nullopt;
            if (c.keypads.electionKeys == 0) {
                error = "--election-keys: 1 to 255";
                return std::nullopt;
            }
        } else if (a == "--records-per-frame") {
            // kMaxRecordsPerFrame caps the records in one data frame; 0 is refused because a frame
            // must carry at least one record.
            if (!number(c.keypads.recordsPerFrame, kMaxRecordsPerFrame)) return std::nullopt;
            if (c.keypads.recordsPerFrame == 0) {
                error = "--records-per-frame: 1 to " + std::to_string(kMaxRecordsPerFrame);
                return std::nullopt;
            }
        } else if (a == "--collect-ms") {
            if (!ms(c.keypads.collectDelay)) return std::nullopt;
        } else if (a == "--resend-ms") {
            if (!ms(c.keypads.resendAfter)) return std::nullopt;
            if (c.keypads.resendAfter.count() == 0) {
                error = "--resend-ms: at least 1 ms";
                return std::nullopt;
            }
        } else if (a == "--tries") {
            if (!number(c.keypads.tries, 1000)) return std::nullopt;
            if (c.keypads.tries == 0) {
                error = "--tries: 1 to 1000";
                return std::nullopt;
            }
        } else if (a == "--overlong-record") {
            if (!number(o.overlong, 1000000)) return std::nullopt;
        } else if (a == "--overcount") {
            if (!number(o.overcount, 1000000)) return std::nullopt;
        } else if (a == "--refuse-keypad") {
            if (!number(o.refuse, 1000000)) return std::nullopt;
        } else if (a == "--refuse-status") {
            if (!number(o.refuseStatus, 255)) return std::nullopt;
            // Status 0 is kSuccess, which would make a refusal look like an accepted request.
            if (o.refuseStatus == 0) {
                error = "--refuse-status: 1 to 255 (a refusal is not a success)";
                return std::nullopt;
            }
        } else if (a == "--refuse-own-code") {
            o.refuseOwnCode = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--hex") {
            o.hex = true;
        } else {
            error = "unknown option '" + a + "'";
            return std::nullopt;
        }
    }
    // With --help the transport checks are skipped, so "gatewaysim --help" alone succeeds.
    if (o.help) return o;
    // Catches both missing transports and both given together; giving --udp and --serial in any
    // order sets both flags.
    if (udp == serial) {
        error = "give one of --udp and --serial";
        return std::nullopt;
    }
    // A UDP gateway needs a destination: a fixed engine address, or the sender of a received frame
    // with --follow-sender. Serial has no such need.
    if (udp && !engine && !o.config.followSender) {
        error = "--udp needs --engine HOST:PORT or --follow-sender";
        return std::nullopt;
    }
    const KeypadConfig& k = o.config.keypads;
    // The sum is done in size_t so a uint16_t serial cannot wrap. Example: first serial 65,000
    // with 600 keypads gives a last serial of 65,599 and is refused; 536 keypads end exactly at
    // 65,535 and pass. With no keypads the first identifier is not checked.
    if (k.count > 0 && size_t{k.first.serial} + k.count - 1 > 0xFFFF) {
        error = "--keypads: " + std::to_string(k.count) + " keypads from serial " + std::to_string(k.first.serial) +
                " run past serial 65535";
        return std::nullopt;
    }
    return o;
}

// Every setter is called, also for zero counts and false flags, so the simulator's fault state
// matches the options exactly and nothing earlier survives. An empty garbage byte string is the
// "off" value, as the console's "garbage off" uses it too.
void ApplyFaults(Simulator& sim, const Options& o) {
    sim.SetSplit(o.split);
    sim.SetGarbage(o.garbage ? Simulator::DefaultGarbage() : Bytes{});
    sim.CorruptCrcNext(o.badCrc);
    sim.DuplicateNext(o.duplicate);
    sim.DropNext(o.drop);
    sim.CutNext(o.cut);
    sim.SetSilent(o.silent);
    sim.OverlongRecordNext(o.overlong);
    sim.OvercountNext(o.overcount);
    sim.RefuseKeypadNext(o.refuse, o.refuseStatus, o.refuseOwnCode);
}

// The first word selects the command and the rest is trimmed only at its start. A known word whose
// arguments fail its check falls through to the later branches and ends in the "unknown command"
// reply; nothing is changed then. An empty or blank line returns an empty string.
std::string RunCommand(Simulator& sim, const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return "";
    std::string rest;
    std::getline(in, rest);
    const size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? "" : rest.substr(start);

    unsigned k = 0;
    // With no argument `k` takes the fallback, and a fallback of 0 means the argument is required:
    // "cut" alone means one frame, "split" alone is refused. Otherwise the argument must be a
    // decimal count up to 1,000,000; trailing spaces make it fail.
    auto count = [&](unsigned fallback) {
        if (rest.empty()) {
            k = fallback;
            return fallback != 0;
        }
        return ParseNumber(rest, k, 1000000);
    };
    if (word == "quit" || word == "exit") {
        quit = true;
        return "bye";
    }
    if (word == "silent") {
        sim.SetSilent(true);
        return "silent: nothing is sent or answered";
    }
    if (word == "resume") {
        sim.SetSilent(false);
        return "resumed";
    }
    if (word == "cut" && count(1)) {
        sim.CutNext(k);
        return "the next " + std::to_string(k) + " frame(s) go out cut in half";
    }
    if (word == "bad-crc" && count(1)) {
        sim.CorruptCrcNext(k);
        return "the next " + std::to_string(k) + " frame(s) carry a bad CRC";
    }
    if (word == "duplicate" && count(1)) {
        sim.DuplicateNext(k);
        return "the next " + std::to_string(k) + " frame(s) go out twice";
    }
    if (word == "drop" && count(1)) {
        sim.DropNext(k);
        return "the next " + std::to_string(k) + " frame(s) are dropped";
    }
    // Split 0 is allowed and means frames go out whole.
    if (word == "split" && count(0)) {
        sim.SetSplit(k);
        return k == 0 ? "frames go out whole" : "frames go out in chunks of " + std::to_string(k) + " bytes";
    }
    // Only the exact words "on" and "off" are accepted; "on" uses the simulator's default garbage
    // bytes.
    if (word == "garbage" && (rest == "on" || rest == "off")) {
        sim.SetGarbage(rest == "on" ? Simulator::DefaultGarbage() : Bytes{});
        return "garbage between frames " + rest;
    }
    if (word == "register") {
        sim.Reregister();
        return "registering again";
    }
    // The code is hex with an optional 0x prefix, and everything after it is the hex body.
    // Example: "send 0x11 01 02" sends command 0x11 with body 01 02; "send 11" sends an empty
    // body. The simulator picks the SeqNo and returns it for the reply.
    if (word == "send") {
        std::istringstream args(rest);
        std::string code;
        args >> code;
        std::string body;
        std::getline(args, body);
        unsigned command = 0;
        Bytes bytes;
        const std::string digits = code.rfind("0x", 0) == 0 || code.rfind("0X", 0) == 0 ? code.substr(2) : code;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), command, 16);
        // Each check on its own refuses something: an empty code, a non-hex character, trailing
        // text in the code, or a code above one byte such as "100".
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || command > 0xFF ||
            !ParseHex(body, bytes)) {
            return "send: give a command code in hex and the body in hex, e.g. send 00 01 02";
        }
        const uint16_t seq = sim.SendFrame(static_cast<uint8_t>(command), bytes);
        return "sent with SeqNo " + std::to_string(seq);
    }
    if (word == "raw") {
        Bytes bytes;
        // An empty byte string is refused here, since ParseHex accepts it.
        if (!ParseHex(rest, bytes) || bytes.empty()) return "raw: give the bytes in hex";
        sim.SendRaw(bytes);
        return "sent " + std::to_string(bytes.size()) + " raw bytes";
    }
    if (word == "overlong" && count(1)) {
        sim.OverlongRecordNext(k);
        return "the last record of the next " + std::to_string(k) + " data frame(s) runs past the body";
    }
    if (word == "overcount" && count(1)) {
        sim.OvercountNext(k);
        return "the next " + std::to_string(k) + " data frame(s) count one record too many";
    }
    // Takes up to three words: count, status and the word "own". When "own" comes second it is
    // moved to the third place, so "refuse 3 own" gives 3 requests with status 3 (kDeviceBusy) in
    // their own code. Status 0 and any fourth word are refused.
    if (word == "refuse") {
        std::istringstream args(rest);
        std::string n, st, own;
        args >> n >> st >> own;
        unsigned requests = 1, code = status::kDeviceBusy;
        if (st == "own") std::swap(st, own);
        std::string extra;
        if ((n.empty() || ParseNumber(n, requests, 1000000)) && (st.empty() || ParseNumber(st, code, 255)) &&
            code != 0 && (own.empty() || own == "own") && !(args >> extra)) {
            sim.RefuseKeypadNext(requests, static_cast<uint8_t>(code), own == "own");
            return "the next " + std::to_string(requests) + " keypad request(s) are refused with status " +
                   std::to_string(code) + (own == "own" ? " in their own code" : "");
        }
        return "refuse: give K [STATUS 1-255] [own]";
    }
    if (word == "power-on") {
        sim.PowerOnKeypads();
        return "every keypad is on";
    }
    // The index counts keypads from 0 and is limited to 65,535 here only; "off" means no keypad
    // takes a new identifier.
    if (word == "numbering") {
        if (rest == "off") {
            sim.SetNumberingKeypad(std::nullopt);
            return "no keypad takes new identifiers";
        }
        size_t index = 0;
        if (ParseNumber(rest, index, 65535)) {
            sim.SetNumberingKeypad(index);
            return "keypad " + std::to_string(index) + " (from 0) takes the next new identifier";
        }
        return "numbering: give a keypad index from 0, or off";
    }
    // Reads one snapshot and counts the powered-off keypads from it, so all numbers in the reply
    // come from the same moment.
    if (word == "keypads") {
        const Observed o = sim.Snapshot();
        size_t off = 0;
        for (const Keypad& kp : o.keypads) off += kp.poweredOff ? 1 : 0;
        std::ostringstream out;
        out << o.keypads.size() << " keypads (" << off << " off)";
        if (o.session) {
            out << ", session " << unsigned(o.session->sessionId) << " " << SessionKindName(o.session->mode);
        }
        out << "\n"
            << "data frames: " << o.dataFramesSent << " sent, " << o.dataFramesResent << " resent, "
            << o.dataFramesAcked << " acknowledged, " << o.dataFramesGivenUp << " given up, " << o.dataFramesWaiting
            << " waiting; records: " << o.recordsSent << " sent, " << o.recordsAcked << " acknowledged; "
            << "keypad requests: " << o.keypadRequests << " (" << o.keypadRepeats << " repeats, " << o.keypadRefusals
            << " refused)";
        return out.str();
    }
    if (word == "status") {
        const Observed o = sim.Snapshot();
        std::ostringstream out;
        out << "id " << o.settings.id.ToString() << ", " << (o.registered ? "registered" : "not registered")
            << ", heartbeat every " << unsigned(o.heartbeatSeconds) << " s" << (o.silent ? ", silent" : "")
            << (o.settings.firmwareUpdating ? ", updating firmware" : "") << "\n"
            << "sent " << o.framesSent << " frames (" << o.registrationsSent << " registrations, " << o.heartbeatsSent
            << " heartbeats); received " << o.framesReceived << " frames, " << o.badCrcReceived << " bad CRC, "
            << o.skippedBytes << " bytes skipped; " << o.acksBySeqNo.size() << " SeqNos acknowledged";
        return out.str();
    }
    // The whole original line is echoed, so a known word with bad arguments shows what was typed
    // together with the list of commands.
    return "unknown command '" + line +
           "' (silent, resume, cut [K], bad-crc K, duplicate K, drop K, split N, "
           "garbage on|off, register, send CMD [HEX], raw HEX, status, overlong K, overcount K, "
           "refuse K [STATUS] [own], power-on, numbering N|off, keypads, quit)";
}

// Raw bytes and rejected frames are shown only by their size. Every other record is decoded again
// with a fresh decoder, so no state carries over between records. When the bytes do not give
// exactly one whole frame, the line falls back to the command and SeqNo stored in the record.
std::string FrameLine(const FrameRecord& r, bool hex) {
    const bool sent = r.direction == FrameRecord::Direction::kSent;
    std::string out = sent ? "send " : "recv ";
    if (r.note == FrameRecord::Note::kRaw) {
        out += "raw " + std::to_string(r.bytes.size()) + " bytes";
    } else if (r.note == FrameRecord::Note::kBadCrc || r.note == FrameRecord::Note::kBodyTooLong) {
        out += std::string("rejected (") + NoteName(r.note) + "): " + std::to_string(r.bytes.size()) + " bytes";
    } else {
        StreamDecoder decoder;
        std::vector<StreamDecoder::Event> events;
        decoder.Feed(r.bytes, events);
        if (events.size() == 1 && std::holds_alternative<Frame>(events[0])) {
            out += Describe(std::get<Frame>(events[0]));
        } else {
            out += CommandName(r.command) + " seq=" + std::to_string(r.seqNo);
        }
        if (r.note != FrameRecord::Note::kNone) out += std::string(" [") + NoteName(r.note) + "]";
    }
    // The hex line shows the `wire` bytes when the record has them, and the frame bytes otherwise.
    if (hex) out += "\n     " + Hex(r.wire.empty() ? r.bytes : r.wire);
    return out;
}

}  // namespace gatewaysim
