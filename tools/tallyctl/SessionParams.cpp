#include "SessionParams.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "schoolstore/ResultStore.h"

namespace tallyctl {

const char kSessionUsage[] =
    "usage: tallyctl session KIND (--udp HOST:PORT [--local ADDR:PORT] | --serial N|PATH [--baud N])\n"
    "                        [--timeout SECONDS] [--id N] [--json] [--until N] [--for SECONDS]\n"
    "                        [--expect N] [flags] [parameters of the kind]\n"
    "\n"
    "Opens the gateway through the engine, waits for its registration, starts the session, prints\n"
    "the gateway's reply, then every record the keypads send (one line each) and at the end a tally.\n"
    "\n"
    "kinds and their parameters:\n"
    "  idle                 no question open\n"
    "  vote                 single choice: --grades N (highest key, 2-255, default 4) or --true-false\n"
    "  race                 race to answer: the first key press of each keypad, in order\n"
    "  multi                multiple selection: --options N (1-16, default 4),\n"
    "                       --choose N (2 to --options, default --options)\n"
    "  score                scoring: --upper X (default 100) --lower Y (default 0) --decimals N (0-15,\n"
    "                       default 0) --negative (negative scores allowed; needed for a negative limit)\n"
    "  exam-election        --questions N (1-65535) --choose N (1 to --questions, default 1)\n"
    "  exam-choice          --questions N (1-65535) --options N (1-16, default 4)\n"
    "                       --choose N (1 to --options, default 1)\n"
    "  exam-score           --questions N (1-65535) and the parameters of score\n"
    "  homework-out         homework hand-out: as exam-choice\n"
    "  homework-in          homework collection\n"
    "  pair                 keypad pairing (only --letters applies)\n"
    "  commtest             automatic communication test: --simulate vote|score|multi (default vote),\n"
    "                       --press-window MS (0-255, default 200); vote, score: --resubmit SECONDS\n"
    "                       (0-255, default 0); multi: --items N (1-65535) --interval N (x 100 ms,\n"
    "                       0-255, default 10)\n"
    "\n"
    "flags (every kind but pair; race takes no --auto-submit):\n"
    "  --letters            keys shown as A B C D instead of 1 2 3 4\n"
    "  --modify             an answer may be changed and submitted again\n"
    "  --auto-submit        answers are submitted after a delay instead of by the OK key\n"
    "  --secret             secret display\n"
    "\n"
    "run:\n"
    "  --id N               session identifier 1-65535 (default: from the clock); its low 8 bits\n"
    "                       travel, and only records carrying them are counted\n"
    "  --until N            end when N keypads have answered\n"
    "  --for SECONDS        end after this long (default 60; 0 for idle and pair); Ctrl-C ends too\n"
    "  --expect N           keypads expected, shown as answered/expected\n"
    "  --json               one JSON object per line: each record, then the tally\n"
    "  --reconnect          a lost gateway (unplugged, silent) is opened again and, once back,\n"
    "                       gets the session again; the collection goes on across the loss\n"

    "  --store URI          files every record in the school-wide PostgreSQL database as well\n"
    "                       (postgresql://user:password@host:port/database; docs/school-store.md)\n"
    "  --room NAME          the room the records are filed under (default: [TLV] Room= of\n"
    "                       bromini/Open.ini, else the host name)\n"
    "\n"
    "connection:\n"
    "  --udp HOST:PORT      the gateway's address; the PC listens on --local (default 0.0.0.0:0)\n"
    "  --serial N|PATH      serial port number N (COMn) or a device path; --baud (default 115200)\n"
    "  --timeout SECONDS    how long to wait for the registration and the reply (default 5)\n"
    "\n"
    "exit status: 0 done; 1 no registration, no reply, a refusal, or --until not reached in time;\n"
    "2 usage error.\n";

const std::vector<SessionKindInfo>& SessionKinds() {
    static const std::vector<SessionKindInfo> kinds = {
        {"idle", 0x00, 1, "no question open"},
        {"vote", 0x01, 3, "vote"},
        {"race", 0x01, 3, "race to answer"},
        {"multi", 0x02, 3, "multiple selection"},
        {"score", 0x03, 10, "scoring"},
        {"commtest", 0x10, 6, "automatic communication test"},
        {"pair", 0x11, 1, "keypad pairing"},
        {"exam-election", 0x20, 5, "exam, election"},
        {"exam-choice", 0x21, 5, "exam, choice"},
        {"exam-score", 0x22, 12, "exam, scoring"},
        {"homework-out", 0x23, 5, "homework hand-out"},
        {"homework-in", 0x24, 1, "homework collection"},
    };
    return kinds;
}

const SessionKindInfo* FindSessionKind(const std::string& name) {
    for (const SessionKindInfo& k : SessionKinds())
        if (name == k.name) return &k;
    return nullptr;
}

// ---- encoded decimal --------------------------------------------------------------

bool ParseEncodedDecimal(const std::string& text, EncodedDecimal& out, std::string& why) {
    EncodedDecimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
    uint64_t magnitude = 0;
    int whole = 0, after = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return why = "\"" + text + "\" is not a decimal number", false;
        (point ? after : whole)++;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > 0xFFFFFF)
            return why = "\"" + text + "\" needs more than 24 bits (at most 16777215 without the point)", false;
    }
    if (whole + after == 0) return why = "\"" + text + "\" is not a decimal number", false;
    if (after > 15) return why = "\"" + text + "\" has more than 15 digits after the point", false;
    d.digits = static_cast<uint8_t>(after);
    d.magnitude = static_cast<uint32_t>(magnitude);
    if (d.magnitude == 0) d.negative = false;
    out = d;
    return true;
}

int CompareDecimal(const EncodedDecimal& a, const EncodedDecimal& b) {
    // Both scaled to the larger number of digits: at most 2^24 x 10^15, which
    // fits in 128 bits.
    const int digits = a.digits > b.digits ? a.digits : b.digits;
    unsigned __int128 ma = a.magnitude, mb = b.magnitude;
    for (int k = a.digits; k < digits; ++k) ma *= 10;
    for (int k = b.digits; k < digits; ++k) mb *= 10;
    const bool na = a.negative && a.magnitude != 0, nb = b.negative && b.magnitude != 0;
    if (na != nb) return na ? -1 : 1;
    const int c = ma < mb ? -1 : (ma > mb ? 1 : 0);
    return na ? -c : c;
}

// ---- arguments ----------------------------------------------------------------------

namespace {

struct OptionSpec {
    const char* name;
    bool takesValue;
};

const OptionSpec kOptions[] = {
    {"--id", true},        {"--json", false},     {"--until", true},       {"--for", true},
    {"--expect", true},    {"--letters", false},  {"--modify", false},     {"--auto-submit", false},
    {"--secret", false},   {"--grades", true},    {"--true-false", false}, {"--options", true},
    {"--choose", true},    {"--upper", true},     {"--lower", true},       {"--decimals", true},
    {"--negative", false}, {"--questions", true}, {"--simulate", true},    {"--press-window", true},
    {"--resubmit", true},  {"--interval", true},  {"--items", true},       {"--reconnect", false},
    {"--store", true},     {"--room", true},
};

// Options every kind takes.
const char* const kRunOptions[] = {"--id", "--json", "--until", "--for", "--expect", "--reconnect"};
// The school-wide store's options, for every kind too.
const char* const kStoreOptions[] = {"--store", "--room"};

}  // namespace

// The options of each kind beyond the run options.
const std::map<std::string, std::vector<std::string>>& KindOptions() {
    static const std::vector<std::string> flags = {"--letters", "--modify", "--auto-submit", "--secret"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    static const std::vector<std::string> score = {"--upper", "--lower", "--decimals", "--negative"};
    static const std::map<std::string, std::vector<std::string>> m = {
        {"idle", flags},
        {"vote", with(flags, {"--grades", "--true-false"})},
        {"race", {"--letters", "--modify", "--secret"}},
        {"multi", with(flags, {"--options", "--choose"})},
        {"score", with(flags, score)},
        {"commtest", with(flags, {"--simulate", "--press-window", "--resubmit", "--interval", "--items"})},
        {"pair", {"--letters"}},
        {"exam-election", with(flags, {"--questions", "--choose"})},
        {"exam-choice", with(flags, {"--options", "--choose", "--questions"})},
        {"exam-score", with(with(flags, score), {"--questions"})},
        {"homework-out", with(flags, {"--options", "--choose", "--questions"})},
        {"homework-in", flags},
    };
    return m;
}

namespace {

const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

void Put16(std::vector<uint8_t>& r, unsigned v) {
    r.push_back(static_cast<uint8_t>(v >> 8));
    r.push_back(static_cast<uint8_t>(v));
}

// Reads the options given as `given` for kind `k` into `q`.
class KindParser {
public:
    KindParser(const std::map<std::string, std::string>& given, SessionRequest& q, std::string& why)
        : m_given(given), m_q(q), m_why(why) {}

    bool Has(const char* name) const { return m_given.count(name) > 0; }

    // An integer option in [low, high], or `fallback` when absent.
    bool Int(const char* name, long low, long high, long fallback, long& value) {
        const auto it = m_given.find(name);
        if (it == m_given.end()) return value = fallback, true;
        if (ParseInt(it->second, low, high, value)) return true;
        return Fail(std::string(name) + ": a whole number " + std::to_string(low) + "-" + std::to_string(high));
    }
    bool Required(const char* name) {
        if (Has(name)) return true;
        return Fail(std::string(name) + " is required");
    }
    bool Fail(const std::string& why) {
        m_why = std::string(m_q.kind->name) + ": " + why;
        return false;
    }

    uint8_t Flags() const {
        return static_cast<uint8_t>((Has("--letters") ? kFlagLetters : 0) | (Has("--modify") ? kFlagModify : 0) |
                                    (Has("--auto-submit") ? kFlagAutoSubmit : 0) | (Has("--secret") ? kFlagSecret : 0));
    }

    // The 10 bytes of a scoring record.
    bool Score(std::vector<uint8_t>& r) {
        long decimals = 0;
        if (!Int("--decimals", 0, 15, 0, decimals)) return false;
        EncodedDecimal upper, lower;
        std::string why;
        if (!ParseEncodedDecimal(Value("--upper", "100"), upper, why)) return Fail("--upper: " + why);
        if (!ParseEncodedDecimal(Value("--lower", "0"), lower, why)) return Fail("--lower: " + why);
        if (CompareDecimal(lower, upper) > 0)
            return Fail("--lower " + lower.Text() + " is above --upper " + upper.Text());
        const bool negative = Has("--negative");
        if (!negative && (CompareDecimal(lower, EncodedDecimal{}) < 0 || CompareDecimal(upper, EncodedDecimal{}) < 0))
            return Fail("a negative limit needs --negative");
        r.push_back(Flags());
        r.push_back(static_cast<uint8_t>((decimals & 0x0F) | (negative ? 0x80 : 0)));
        for (uint8_t b : upper.Bytes()) r.push_back(b);
        for (uint8_t b : lower.Bytes()) r.push_back(b);
        return true;
    }

    // Options per question and options to choose (exam choice, homework).
    bool ChoiceRecord(std::vector<uint8_t>& r) {
        long options = 0, choose = 0, questions = 0;
        if (!Int("--options", 1, 16, 4, options) || !Int("--choose", 0, 65535, 1, choose)) return false;
        if (choose < 1 || choose > options)
            return Fail("--choose must be 1 to --options (" + std::to_string(options) + ")");
        if (!Required("--questions") || !Int("--questions", 1, 65535, 0, questions)) return false;
        m_q.options = static_cast<int>(options);
        m_q.questions = static_cast<int>(questions);
        r = {Flags(), static_cast<uint8_t>(options), static_cast<uint8_t>(choose)};
        Put16(r, static_cast<unsigned>(questions));
        return true;
    }

    std::string Value(const char* name, const char* fallback) const {
        const auto it = m_given.find(name);
        return it == m_given.end() ? fallback : it->second;
    }

private:
    const std::map<std::string, std::string>& m_given;
    SessionRequest& m_q;
    std::string& m_why;
};

}  // namespace

bool BuildSessionRecord(const std::map<std::string, std::string>& given, SessionRequest& q, std::string& why) {
    KindParser p(given, q, why);
    const std::string kind = q.kind->name;
    std::vector<uint8_t>& r = q.record;
    q.letters = p.Has("--letters");
    if (kind == "idle" || kind == "homework-in" || kind == "pair") {
        r = {p.Flags()};
    } else if (kind == "vote") {
        long grades = 4;
        const bool trueFalse = p.Has("--true-false");
        if (trueFalse && p.Has("--grades")) return p.Fail("--true-false offers two keys; leave out --grades");
        if (!p.Int("--grades", 2, 255, 4, grades)) return false;
        if (trueFalse) grades = 2;
        q.grades = static_cast<int>(grades);
        r = {p.Flags(), static_cast<uint8_t>(grades), static_cast<uint8_t>(trueFalse ? 1 : 0)};
    } else if (kind == "race") {
        // A race answer is taken on the key press: never submitted later.
        r = {static_cast<uint8_t>(p.Flags() & ~kFlagAutoSubmit), 1, 0};
    } else if (kind == "multi") {
        long options = 4, choose = 0;
        if (!p.Int("--options", 1, 16, 4, options) || !p.Int("--choose", 0, 65535, options, choose)) return false;
        if (choose < 2 || choose > options)
            return p.Fail("--choose must be 2 to --options (" + std::to_string(options) + ")");
        q.options = static_cast<int>(options);
        r = {p.Flags(), static_cast<uint8_t>(options), static_cast<uint8_t>(choose)};
    } else if (kind == "score") {
        if (!p.Score(r)) return false;
    } else if (kind == "exam-score") {
        long questions = 0;
        if (!p.Required("--questions") || !p.Int("--questions", 1, 65535, 0, questions) || !p.Score(r)) return false;
        q.questions = static_cast<int>(questions);
        Put16(r, static_cast<unsigned>(questions));
    } else if (kind == "exam-election") {
        long questions = 0, choose = 0;
        if (!p.Required("--questions") || !p.Int("--questions", 1, 65535, 0, questions) ||
            !p.Int("--choose", 0, 65535, 1, choose))
            return false;
        if (choose < 1 || choose > questions)
            return p.Fail("--choose must be 1 to --questions (" + std::to_string(questions) + ")");
        q.questions = static_cast<int>(questions);
        r = {p.Flags()};
        Put16(r, static_cast<unsigned>(questions));
        Put16(r, static_cast<unsigned>(choose));
    } else if (kind == "exam-choice" || kind == "homework-out") {
        if (!p.ChoiceRecord(r)) return false;
    } else if (kind == "commtest") {
        const std::string sim = p.Value("--simulate", "vote");
        const int simulation = sim == "vote" ? 0 : sim == "score" ? 1 : sim == "multi" ? 2 : -1;
        if (simulation < 0) return p.Fail("--simulate: vote, score or multi");
        long press = 0, value = 0, items = 0;
        if (!p.Int("--press-window", 0, 255, 200, press)) return false;
        if (simulation == 2) {
            if (p.Has("--resubmit")) return p.Fail("--resubmit applies to --simulate vote and score");
            if (!p.Required("--items") || !p.Int("--items", 1, 65535, 0, items) ||
                !p.Int("--interval", 0, 255, 10, value))
                return false;
        } else {
            if (p.Has("--items") || p.Has("--interval"))
                return p.Fail("--items and --interval apply to --simulate multi");
            if (!p.Int("--resubmit", 0, 255, 0, value)) return false;
        }
        r = {p.Flags(), static_cast<uint8_t>(simulation), static_cast<uint8_t>(press), static_cast<uint8_t>(value)};
        Put16(r, static_cast<unsigned>(items));
    }
    return true;
}

bool ParseSessionArgs(const std::vector<std::string>& args, SessionRequest& q, ConnectionOptions& c, bool& help,
                      std::string& why) {
    std::map<std::string, std::string> given;
    std::string kindName;
    const auto takesValue = [](const std::string& name) -> std::optional<bool> {
        const OptionSpec* option = FindOption(name);
        if (option == nullptr) return std::nullopt;
        return option->takesValue;
    };
    const auto word = [&](const std::string& w, std::string& refusal) {
        if (!kindName.empty())
            return refusal = "one session kind only (\"" + kindName + "\", then \"" + w + "\")", false;
        kindName = w;
        return true;
    };
    if (!ReadCommandArgs(args, c, takesValue, word, given, help, why)) return false;
    if (help) return true;
    if (kindName.empty()) return why = "give the session kind (idle, vote, race, multi, score, ...)", false;
    q.kind = FindSessionKind(kindName);
    if (q.kind == nullptr) return why = "unknown session kind \"" + kindName + "\"", false;
    if (!ConnectionComplete(c, why)) return false;

    const std::vector<std::string>& allowed = KindOptions().at(kindName);
    for (const auto& [name, value] : given) {
        bool ok = false;
        for (const char* run : kRunOptions) ok = ok || name == run;
        for (const char* store : kStoreOptions) ok = ok || name == store;
        for (const std::string& k : allowed) ok = ok || name == k;
        if (!ok) return why = kindName + ": " + name + " does not apply to this kind", false;
    }

    long n = 0;
    if (given.count("--id")) {
        if (!ParseInt(given["--id"], 1, 65535, n)) return why = "--id: a session identifier 1-65535", false;
        q.id = static_cast<uint16_t>(n);
        q.idGiven = true;
    }
    if (given.count("--until")) {
        if (!ParseInt(given["--until"], 1, 1000000, n)) return why = "--until: a number of keypads, 1-1000000", false;
        q.until = static_cast<int>(n);
    }
    if (given.count("--expect")) {
        if (!ParseInt(given["--expect"], 1, 1000000, n)) return why = "--expect: a number of keypads, 1-1000000", false;
        q.expect = static_cast<int>(n);
    }
    if (given.count("--for")) {
        const std::string& text = given["--for"];
        char* end = nullptr;
        const double seconds = text.empty() ? -1 : std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 86400))
            return why = "--for: seconds, 0-86400", false;
        q.duration = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
    }
    q.json = given.count("--json") > 0;
    q.reconnect = given.count("--reconnect") > 0;

    if (given.count("--store")) {
        q.storeUri = given["--store"];
        if (!schoolstore::ResultStore::IsPostgresUri(q.storeUri))
            return why = "--store: a PostgreSQL URI, postgresql://user:password@host:port/database", false;
    }
    if (given.count("--room")) {
        if (q.storeUri.empty()) return why = "--room applies with --store", false;
        q.room = given["--room"];
        if (q.room.empty()) return why = "--room: a room name", false;
    }
    if (!BuildSessionRecord(given, q, why)) return false;
    if (static_cast<int>(q.record.size()) != q.kind->recordLength)
        return why = "internal: the " + kindName + " record is not " + std::to_string(q.kind->recordLength) + " bytes",
               false;
    return true;
}

}  // namespace tallyctl
