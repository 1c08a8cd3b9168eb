/*
 * Parses one `tallyctl keypad` command line, sends the matching keypad request through a
 * GatewayLink and prints the decoded reply. ParseKeypadArgs fills a KeypadArgs with values already
 * range-checked and converted to wire form, so KeypadCommand only sends and waits.
 * KeypadCommand::Run opens the link and waits for the gateway's registration before it sends
 * anything. It then waits in two stages: first for the reply frame's status that the link saw on
 * the wire, then for the keypad data a callback delivered (by SeqNo, by arrival order or as a
 * session-0 record). Each stage has its own full timeout.
 */
#include "Keypad.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Link.h"
#include "Records.h"
#include "delvocore/KeypadCmd.h"

namespace tallyctl {

// Built by concatenation so that the shared connection help, kConnectionUsage, sits between the
// actions and the exit-status line.
const std::string kKeypadUsage =
    std::string(
        "usage: tallyctl keypad (--udp HOST:PORT [--local ADDR:PORT] | --serial N|PATH [--baud N])\n"
        "                       [--timeout SECONDS] [--keypad ID] ACTION [ARGUMENTS]\n"
        "\n"
        "Opens the gateway through the engine, waits for its registration, sends one command to a\n"
        "keypad and prints the reply decoded. ID: 88-201128-3, [DEC]88-201128-03, [HEX]58-140B1C-03,\n"
        "or all (every keypad; power-off, led, score and timer only).\n"
        "\n"
        "actions:\n"
        "  set-id NEW [--feature TEXT] [--poweroff N] [--name TEXT]\n"
        "                       the keypad being numbered takes identifier NEW, the feature code\n"
        "                       (default: the gateway's), idle power-off time N x 10 s (0-255,\n"
        "                       default 0) and name (texts 12 bytes at most); no --keypad\n"
        "  power-off            switch the keypad off\n"
        "  led off|on|red|green|blue|0-4\n"
        "  score X [--decimals N]\n"
        "                       show a score, N digits after the point (0-7; default as written)\n"
        "  timer up|down reset|start|pause|resume [--time N]\n"
        "                       count-up or count-down timer; start needs --time 1-65535, reset\n"
        "                       takes --time 0-65535 (default 0)\n"
        "  info                 the keypad's hardware information\n"
        "  status               its input state, battery and signal\n"
        "  result QUESTION      its stored answer to question QUESTION (from 1)\n"
        "  link-test [--count N]\n"
        "                       N radio link tests (1-1000, default 1), one after the other\n"
        "\n"
        "connection:\n") +
    kConnectionUsage +
    "\n"
    "exit status: 0 done; 1 no registration, a reply missing (time-out) or refused; 2 usage error.\n";

namespace {

using Clock = std::chrono::steady_clock;

// Parsed arguments in the form the engine's send calls take. Only the fields of the chosen action
// are filled; the others keep their defaults.
struct KeypadArgs {
    std::string action;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    // Set from --keypad for every action but set-id. When `all` is true, `keypad` holds whatever
    // ParseKeypadId wrote for "all".
    TeshDevID_ keypad{};
    bool all = false;
    bool haveKeypad = false;

    // set-id
    TeshDevID_ newId{};
    // Empty unless given. For set-id, an empty feature is replaced by the gateway's registered
    // feature code when --feature was absent (featureGiven false).
    std::string feature, name;
    bool featureGiven = false;
    // Idle power-off in units of 10 s, so 30 means 300 s.
    uint8_t powerOff = 0;
    // led
    uint8_t led = 0;
    // score
    float score = 0;
    // Digits after the point on the display, 0-7. By default this is the number written, e.g. 2
    // for "3.25".
    uint8_t decimals = 0;
    // timer
    uint8_t timerKind = 0, timerAction = 0;
    // Timer seconds. It stays 0 for pause and resume and for reset without --time.
    uint16_t time = 0;
    // result
    uint16_t question = 0;  // from 0, as on the wire
    // link-test
    int count = 1;
};

// The options each action accepts. set-id lists no --keypad, so giving --keypad with set-id is
// rejected as "does not apply".
const std::map<std::string, std::vector<std::string>>& ActionOptions() {
    static const std::map<std::string, std::vector<std::string>> m = {
        {"set-id", {"--feature", "--poweroff", "--name"}},
        {"power-off", {"--keypad"}},
        {"led", {"--keypad"}},
        {"score", {"--keypad", "--decimals"}},
        {"timer", {"--keypad", "--time"}},
        {"info", {"--keypad"}},
        {"status", {"--keypad"}},
        {"result", {"--keypad"}},
        {"link-test", {"--keypad", "--count"}},
    };
    return m;
}

// The exact number of positional arguments after the action word; timer is the only action that
// takes two (kind and action).
const std::map<std::string, size_t>& ActionArgCount() {
    static const std::map<std::string, size_t> m = {
        {"set-id", 1}, {"power-off", 0}, {"led", 1},    {"score", 1},     {"timer", 2},
        {"info", 0},   {"status", 0},    {"result", 1}, {"link-test", 0},
    };
    return m;
}

// A decimal number written with digits, an optional sign and point; `digits`
// is the number of digits written after the point.
bool ParseScore(const std::string& text, double& value, int& digits) {
    // Skips one leading sign. The loop then accepts digits and at most one point, so "+.5" passes,
    // while "1.2.3" and "1e5" fail.
    size_t i = text.empty() ? 0 : (text[0] == '-' || text[0] == '+') ? 1 : 0;
    int figures = 0;
    bool point = false;
    digits = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '.' && !point) {
            point = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            ++figures;
            if (point) ++digits;
        } else {
            return false;
        }
    }
    // A sign or point without any digit fails here, and so does a number longer than 30 digits.
    if (figures == 0 || figures > 30) return false;
    // The text has already been checked character by character, so strtod reads all of it;
    // `digits` counts only the digits after the point.
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

// Validates in a fixed order: reading the words, help, action known, connection complete, options
// allowed, positional count, then the checks of each action. The first failure sets `why` and
// returns false, which RunKeypad reports with exit status 2. With --help, it returns true before
// the action or connection is checked.
bool ParseKeypadArgs(const std::vector<std::string>& args, KeypadArgs& k, ConnectionOptions& c, bool& help,
                     std::string& why) {
    static const std::set<std::string> kValued = {"--keypad",   "--feature", "--poweroff", "--name",
                                                  "--decimals", "--time",    "--count"};
    // Only the names in kValued take a following value. Any other name is answered with nullopt
    // and left to ReadCommandArgs.
    const auto takesValue = [](const std::string& name) -> std::optional<bool> {
        if (kValued.count(name)) return true;
        return std::nullopt;
    };
    // A negative score is an argument, not an option.
    const auto word = [&](const std::string& w, std::string&) {
        if (k.action.empty())
            k.action = w;
        else
            k.positional.push_back(w);
        return true;
    };
    if (!ReadCommandArgs(args, c, takesValue, word, k.options, help, why)) return false;
    if (help) return true;
    // Help was handled above, so `tallyctl keypad --help` needs neither an action nor a
    // connection.
    if (k.action.empty()) return why = "give an action (set-id, power-off, led, score, timer, info, ...)", false;
    const auto allowed = ActionOptions().find(k.action);
    if (allowed == ActionOptions().end()) return why = "unknown action \"" + k.action + "\"", false;
    if (!ConnectionComplete(c, why)) return false;
    // Every option given must be in the action's list. For example, `led red --count 3` fails with
    // "led: --count does not apply".
    for (const auto& [name, value] : k.options) {
        bool ok = false;
        for (const std::string& o : allowed->second) ok = ok || o == name;
        if (!ok) return why = k.action + ": " + name + " does not apply", false;
    }
    // at() cannot throw here: the action was found in ActionOptions, and both maps hold the same
    // nine actions.
    const size_t wanted = ActionArgCount().at(k.action);
    if (k.positional.size() != wanted)
        return why = k.action + " takes " + std::to_string(wanted) + " argument" + (wanted == 1 ? "" : "s"), false;

    const std::string& a = k.action;
    const auto kp = k.options.find("--keypad");
    // Every action except set-id needs --keypad. Set-id addresses the keypad that is being
    // numbered, by its new identifier.
    if (a != "set-id") {
        if (kp == k.options.end()) return why = a + ": give --keypad ID (or all)", false;
        if (!ParseKeypadId(kp->second, k.keypad, k.all, why)) return why = "--keypad: " + why, false;
        k.haveKeypad = true;
        // These four actions wait for a reply from one particular keypad, so "all" is refused for
        // them.
        if (k.all && (a == "info" || a == "status" || a == "result" || a == "link-test"))
            return why = a + " asks one keypad: --keypad all does not apply", false;
    }
    long n = 0;
    // Absent option: `value` takes `fallback` and the call succeeds. Present option: it must parse
    // within [low, high]; otherwise `why` names the range and the call fails.
    auto intOption = [&](const char* name, long low, long high, long fallback, long& value) {
        const auto it = k.options.find(name);
        if (it == k.options.end()) return value = fallback, true;
        if (ParseInt(it->second, low, high, value)) return true;
        why = a + ": " + name + " " + std::to_string(low) + "-" + std::to_string(high);
        return false;
    };
    if (a == "set-id") {
        bool all = false;
        if (!ParseKeypadId(k.positional[0], k.newId, all, why)) return why = "set-id: " + why, false;
        if (all) return why = "set-id: a keypad's new identifier, not all", false;
        if (!intOption("--poweroff", 0, 255, 0, n)) return false;
        k.powerOff = static_cast<uint8_t>(n);
        // Recorded separately because an empty --feature "" still counts as given and is not
        // replaced by the gateway's code.
        k.featureGiven = k.options.count("--feature") > 0;
        if (k.featureGiven) k.feature = k.options["--feature"];
        if (k.options.count("--name")) k.name = k.options["--name"];
        // kKeypadTextSize bounds both texts. The message says 12 bytes, which matches the 12-byte
        // fields that PrintInfo reads.
        if (k.feature.size() > kKeypadTextSize || k.name.size() > kKeypadTextSize)
            return why = "set-id: --feature and --name hold 12 bytes at most", false;
    } else if (a == "led") {
        static const std::map<std::string, uint8_t> kCodes = {
            {"off", KEYPAD_LED_OFF},     {"on", KEYPAD_LED_ON},     {"red", KEYPAD_LED_RED},
            {"green", KEYPAD_LED_GREEN}, {"blue", KEYPAD_LED_BLUE},
        };
        // A name is looked up first and a numeric code second, so both "red" and the matching code
        // from 0 to 4 are accepted.
        const auto it = kCodes.find(k.positional[0]);
        if (it != kCodes.end()) {
            k.led = it->second;
        } else if (ParseInt(k.positional[0], 0, 4, n)) {
            k.led = static_cast<uint8_t>(n);
        } else {
            return why = "led: off, on, red, green, blue or a code 0-4", false;
        }
    } else if (a == "score") {
        double value = 0;
        int written = 0;
        if (!ParseScore(k.positional[0], value, written))
            return why = "score: \"" + k.positional[0] + "\" is not a decimal number", false;
        // The default is the written digit count capped at 7. Traced: "12.5" gives 1 decimal and
        // 125 display units, which fits. "20000 --decimals 3" gives 20,000,000 units, which is at
        // or above the 16777215.5 limit, so it is refused.
        if (!intOption("--decimals", 0, 7, written > 7 ? 7 : written, n)) return false;
        k.decimals = static_cast<uint8_t>(n);
        // The keypad shows at most 24 bits of |score| x 10^decimals.
        if (std::fabs(value) * std::pow(10.0, k.decimals) >= 16777215.5)
            return why = "score: " + k.positional[0] + " with " + std::to_string(k.decimals) +
                         " decimals does not fit the display (at most 16777215 units)",
                   false;
        k.score = static_cast<float>(value);
    } else if (a == "timer") {
        const std::string& kind = k.positional[0];
        const std::string& action = k.positional[1];
        if (kind != "up" && kind != "down") return why = "timer: up or down, then the action", false;
        k.timerKind = kind == "up" ? KEYPAD_DISPLAY_COUNT_UP : KEYPAD_DISPLAY_COUNT_DOWN;
        static const std::map<std::string, uint8_t> kActions = {{"reset", KEYPAD_TIMER_RESET},
                                                                {"start", KEYPAD_TIMER_START},
                                                                {"pause", KEYPAD_TIMER_PAUSE},
                                                                {"resume", KEYPAD_TIMER_RESUME}};
        const auto it = kActions.find(action);
        if (it == kActions.end()) return why = "timer: reset, start, pause or resume", false;
        k.timerAction = it->second;
        const bool given = k.options.count("--time") > 0;
        // The presence of --time is checked first, so the fallback 0 given to intOption is never
        // used for start.
        if (action == "start") {
            if (!given) return why = "timer start needs --time 1-65535", false;
            if (!intOption("--time", 1, 65535, 0, n)) return false;
        } else if (action == "reset") {
            if (!intOption("--time", 0, 65535, 0, n)) return false;
        } else {
            if (given) return why = "timer " + action + " takes no --time", false;
            // Pause and resume send a time of 0.
            n = 0;
        }
        k.time = static_cast<uint16_t>(n);
    } else if (a == "result") {
        // The user counts questions from 1 and the wire counts from 0. For example, 1 becomes 0
        // and 65536 becomes 65535, which still fits uint16_t.
        if (!ParseInt(k.positional[0], 1, 65536, n)) return why = "result: a question number 1-65536", false;
        k.question = static_cast<uint16_t>(n - 1);
    } else if (a == "link-test") {
        // Absent --count means a single test.
        if (!intOption("--count", 1, 1000, 1, n)) return false;
        k.count = static_cast<int>(n);
    }
    return true;
}

// Reads a fixed-width text field that may lack a terminator. The read stops at the first NUL or
// after `width` bytes, whichever comes first.
std::string Text(const uint8_t* field, size_t width) {
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, width));
}

// Compares the two identifiers byte for byte over the whole TeshDevID_.
bool SameId(const TeshDevID_& a, const TeshDevID_& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs one parsed command on its own GatewayLink. It keeps references to the arguments and the
// output streams, which RunKeypad's locals and parameters provide and which outlive the object.
class KeypadCommand {
public:
    KeypadCommand(const KeypadArgs& k, const ConnectionOptions& c, std::ostream& out, std::ostream& err,
                  const RunEnv& env)
        : m_k(k), m_c(c), m_out(out), m_err(err), m_link(env.interrupted) {}

    // If the gateway never registers, or the wait is interrupted, this returns 1 before any
    // request is sent. Each send call returns the request's SeqNo, and 0 means the send failed;
    // that value goes straight to the waiting helper.
    int Run() {
        std::string why;
        if (!m_link.OpenAndRegister(m_c, why)) return Fail(why);
        const std::string& a = m_k.action;
        if (a == "set-id") return SetId();
        if (a == "power-off") return Simple(Engine().sndSetDevPowOff(&m_k.keypad, nullptr), "power-off");
        if (a == "led") return Simple(Engine().sndLed(nullptr, &m_k.keypad, m_k.led), "led");
        if (a == "score")
            return Simple(Engine().sndSetDevDisplay_Scoure(nullptr, &m_k.keypad, m_k.score, m_k.decimals), "score");
        if (a == "timer")
            return Simple(Engine().sndSetDevDisplay_JS(nullptr, &m_k.keypad, m_k.timerAction, m_k.timerKind, m_k.time),
                          "timer");
        if (a == "info") return Info();
        if (a == "status") return Query(Engine().sndGetDevStatusInfo(nullptr, &m_k.keypad), "status", true);
        if (a == "result") return Query(Engine().sndGetDevResult(nullptr, &m_k.keypad, m_k.question), "result", false);
        // The parser admits only known actions, so the one left here is link-test.
        return LinkTest();
    }

private:
    DelvoInteraction& Engine() { return m_link.Engine(); }

    int Fail(const std::string& why) {
        m_err << "tallyctl keypad: " << why << "\n";
        return 1;
    }

    // Each call starts a fresh timeout. For example, Simple can wait up to twice m_c.timeout: once
    // for the wire reply and once for the keypad's reply.
    Clock::time_point Deadline() const { return Clock::now() + m_c.timeout; }

    // Waits for the reply frame to `seq` and prints its status; true for
    // success. `quiet` leaves the printing to the caller (link tests).
    bool WaitWire(uint16_t seq, const std::string& what, WireReply& r, bool quiet = false) {
        // A SeqNo of 0 is the send call's failure value, so this fails without waiting.
        if (seq == 0) {
            Fail("could not send the " + what + " request");
            return false;
        }
        // The condition is tested under the link's lock, which the callbacks also take before
        // writing wireReplies.
        if (!m_link.WaitUntil(Deadline(), [&] { return m_link.wireReplies.count(seq) > 0; })) {
            if (!quiet)
                Fail(m_link.Interrupted() ? std::string("interrupted")
                                          : "no reply to the " + what + " request (SeqNo " + std::to_string(seq) +
                                                ") within " + std::to_string(m_c.timeout.count()) + " ms");
            return false;
        }
        {
            auto lock = m_link.Lock();
            // Copied under the lock because the receive thread may overwrite this SeqNo's entry at
            // any time.
            r = m_link.wireReplies[seq];
        }
        if (!quiet)
            m_out << "reply to " << what << " (SeqNo " << seq << "): StatusCode " << StatusText(r.status) << "\n";
        // With `quiet`, no output is written, but `r` still holds the refused status for the
        // caller to print.
        if (r.status != STATUS_SUCCESS) {
            if (!quiet) Fail("the gateway refused the " + what + " request");
            return false;
        }
        return true;
    }

    // Requests whose reply carries the keypad's identifier and nothing else.
    int Simple(uint16_t seq, const std::string& what) {
        WireReply wire;
        if (!WaitWire(seq, what, wire)) return 1;
        KeypadReply r;
        // The wire status is already known to be success. The keypad's own reply is optional here:
        // if it never comes, the command still exits 0, just without the keypad line.
        const bool delivered = m_link.WaitUntil(Deadline(), [&] { return m_link.keypadReplies.count(seq) > 0; });
        if (delivered) {
            auto lock = m_link.Lock();
            r = m_link.keypadReplies[seq];
        }
        // At least 8 bytes means ResCmd, StatusCode and the identifier that OnLed appends. OnAck
        // stores only the two status bytes, so its replies print nothing here.
        if (delivered && r.body.size() >= 8) {
            TeshDevID_ id;
            std::memcpy(&id, r.body.data() + 2, sizeof id);
            m_out << "  keypad         " << KeypadText(id) << "\n";
        }
        return 0;
    }

    // The body is ResCmd and StatusCode followed by the 35 info bytes: identifier at offset 0,
    // feature code at 6, power-off at 18, name at 19 and four version bytes at 31-34.
    void PrintInfo(const std::vector<uint8_t>& body) {
        const uint8_t* p = body.data() + 2;
        TeshDevID_ id;
        std::memcpy(&id, p, sizeof id);
        m_out << "keypad information\n"
              << "  identifier     " << KeypadText(id) << "\n"
              << "  feature code   " << Text(p + 6, 12) << "\n"
              << "  power-off      " << int(p[18]) << " (x 10 s)\n"
              << "  name           " << Text(p + 19, 12) << "\n"
              << "  software       " << int(p[31]) << "." << int(p[32]) << "." << int(p[33]) << "." << int(p[34])
              << "\n";
    }

    int Info() {
        size_t before;
        {
            auto lock = m_link.Lock();
            // The count is taken before sending, so a reply that arrives before the wait begins
            // still counts as the new one.
            before = m_link.hardwareInfoReplies.size();
        }
        return ShowInfoReply(Engine().sndGetDevHardwareInfo(nullptr, &m_k.keypad), "info",
                             &GatewayLink::hardwareInfoReplies, before);
    }

    int SetId() {
        size_t before;
        std::string feature = m_k.feature;
        {
            auto lock = m_link.Lock();
            before = m_link.setHardwareInfoReplies.size();
            // Read under the lock because OnRegister writes the registration on the engine's
            // thread.
            if (!m_k.featureGiven)
                feature = std::string(m_link.registration.FeatureCode,
                                      strnlen(m_link.registration.FeatureCode, sizeof m_link.registration.FeatureCode));
        }
        const uint16_t seq =
            Engine().sndSetDevHardwareInfo(nullptr, &m_k.newId, feature.c_str(), m_k.powerOff, m_k.name.c_str());
        return ShowInfoReply(seq, "set-id", &GatewayLink::setHardwareInfoReplies, before);
    }

    // The replies to 0x50 and 0x40 carry no SeqNo: after the reply to `seq`
    // on the wire, the first one delivered into `replies` past `before` is
    // this request's.
    int ShowInfoReply(uint16_t seq, const std::string& what, std::vector<KeypadReply> GatewayLink::*replies,
                      size_t before) {
        WireReply wire;
        if (!WaitWire(seq, what, wire)) return 1;
        // The wait succeeds once the vector has grown past `before`. The entry at index `before`
        // is then the first reply that arrived after the send.
        if (!m_link.WaitUntil(Deadline(), [&] { return (m_link.*replies).size() > before; }))
            return Fail("the " + what + " reply carried no information");
        std::vector<uint8_t> body;
        {
            auto lock = m_link.Lock();
            // Copied under the lock because a later reply may push_back and reallocate the vector.
            body = (m_link.*replies)[before].body;
        }
        PrintInfo(body);
        return 0;
    }

    // Status and result queries: the reply arrives as a record (session 0)
    // from the keypad asked.
    int Query(uint16_t seq, const std::string& what, bool statusOnly) {
        // The wire reply only confirms that the gateway accepted the query; the answer itself
        // comes later as a record.
        WireReply wire;
        if (!WaitWire(seq, what, wire)) return 1;
        std::optional<CapturedRecord> found;
        // Runs inside WaitUntil with the link's lock held, so it can search and erase the shared
        // deque directly.
        auto match = [&] {
            for (auto it = m_link.records.begin(); it != m_link.records.end(); ++it) {
                // Skips records from sessions and records too short to start with an identifier.
                if (it->sessionId != 0 || it->value.size() < sizeof(TeshDevID_)) continue;
                // A status query accepts only a status record. A result query accepts any record
                // type, as long as it comes from the keypad that was asked.
                if (statusOnly && it->type != kRecStatus) continue;
                TeshDevID_ id;
                std::memcpy(&id, it->value.data(), sizeof id);
                if (!SameId(id, m_k.keypad)) continue;
                found = *it;
                // The matched record is removed, so a later query cannot pick it up again.
                m_link.records.erase(it);
                return true;
            }
            return false;
        };
        if (!m_link.WaitUntil(Deadline(), match)) return Fail("the " + what + " reply carried no record");
        const DecodedRecord d = DecodeRecord(found->type, found->value.data(), found->value.size(), false);
        // Pads the type name to 15 columns with at least one space. For example, a 6-character
        // name gets 9 spaces and a 20-character name gets 1.
        m_out << "  keypad         " << KeypadText(d.keypad) << "\n"
              << "  " << d.typeName << std::string(d.typeName.size() < 15 ? 15 - d.typeName.size() : 1, ' ') << d.text
              << "\n";
        return 0;
    }

    // Sends the tests one after the other, each waiting for its own reply before the next is sent.
    // It returns 0 only if every test produced test data.
    int LinkTest() {
        int replies = 0;
        uint8_t signal = 0;
        for (int i = 1; i <= m_k.count; ++i) {
            // The counter wraps at 256, so with --count 1000 test 256 sends counter 0.
            const uint8_t counter = static_cast<uint8_t>(i);
            // Each test reports how many earlier tests replied and the gateway-side signal level
            // from the last reply (0 before any reply).
            const uint16_t seq =
                Engine().sndLinkTest(nullptr, &m_k.keypad, counter, static_cast<uint8_t>(replies), signal, 0);
            WireReply wire;
            // Quiet mode, because this loop prints one line per test. A test that fails moves on
            // to the next one, except when the send failed or the run was interrupted.
            if (!WaitWire(seq, "link test", wire, true)) {
                if (seq == 0) return Fail("could not send the link test request");
                if (m_link.Interrupted()) break;
                // WaitWire assigns `wire` only after a reply frame arrived, so resCmd 0 here means
                // the wait timed out.
                if (wire.resCmd != 0)
                    m_out << "test " << i << ": refused, StatusCode " << StatusText(wire.status) << "\n";
                else
                    m_out << "test " << i << ": no reply within " << m_c.timeout.count() << " ms\n";
                continue;
            }
            KeypadReply r;
            if (!m_link.WaitUntil(Deadline(), [&] { return m_link.keypadReplies.count(seq) > 0; }) ||
                (r = Reply(seq)).body.size() < 12) {
                m_out << "test " << i << ": reply without test data\n";
                continue;
            }
            ++replies;
            // Bytes 8, 10 and 11 are the counter, the keypad's received level and the gateway's
            // received level; the last of these is sent back with the next test.
            signal = r.body[11];
            m_out << "test " << i << ": counter " << int(r.body[8]) << ", keypad heard at " << int(r.body[10])
                  << ", gateway heard at " << int(r.body[11]) << "\n";
        }
        m_out << "link test: " << replies << " of " << m_k.count << " replied\n";
        // For example, 3 replies out of 5 tests gives exit status 1.
        return replies == m_k.count ? 0 : 1;
    }

    // Copies the keypad reply for `seq` under the lock. operator[] inserts an empty entry if none
    // exists, so callers wait for the key first.
    KeypadReply Reply(uint16_t seq) {
        auto lock = m_link.Lock();
        return m_link.keypadReplies[seq];
    }

    // References to RunKeypad's locals, which outlive this object.
    const KeypadArgs& m_k;
    const ConnectionOptions& m_c;
    std::ostream& m_out;
    std::ostream& m_err;
    GatewayLink m_link;
};

}  // namespace

int RunKeypad(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env) {
    KeypadArgs k;
    ConnectionOptions c;
    bool help = false;
    std::string why;
    // Parse failures print the reason with a one-line usage and exit 2, without opening any
    // connection.
    if (!ParseKeypadArgs(args, k, c, help, why)) {
        err << "tallyctl keypad: " << why << "\n"
            << "usage: tallyctl keypad (--udp HOST:PORT | --serial N|PATH) [--keypad ID] ACTION; "
               "`tallyctl keypad --help` lists the actions\n";
        return 2;
    }
    // Help is printed to `out` and exits 0.
    if (help) {
        out << kKeypadUsage;
        return 0;
    }
    // On the heap: the engine's locks then die with it, also for a thread
    // sanitizer, which would otherwise take the next run's locks at the same
    // stack addresses for the same ones.
    auto command = std::make_unique<KeypadCommand>(k, c, out, err, env);
    return command->Run();
}

}  // namespace tallyctl
