/*
 * Runs a hardware-free class session: a gatewaysim Simulator on loopback UDP, a libbromhub server
 * opened against it, the gateway's registration, then for each chosen Plan the session request,
 * the gateway's reply, and the answers fed into a Tally and shown as live bars, timestamped lines,
 * a summary or one JSON document. The library's callbacks run on their own threads and reach the
 * demo's Reports through the global g_reports table under g_mu, waking the demo thread through
 * g_changed. The demo thread takes whole batches out of Reports under the same lock. StartGateway
 * must succeed before any session, and the server is closed and destroyed before the simulator
 * stops.
 */
#include "Demo.h"

#include <bromhub/bromhub.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "Connection.h"
#include "Records.h"
#include "SessionParams.h"
#include "Tally.h"
#include "gatewaysim/Simulator.h"

namespace tallyctl {

// On a usage error, RunDemo prints only this text's first line, with its own copy of it.
const char kDemoUsage[] =
    "usage: tallyctl demo [--keypads N] [--session vote|race|mselect|exam|all] [--window MS] [--json]\n"
    "\n"
    "Runs a class session with no hardware: a simulated gateway with N keypads\n"
    "starts inside this program (UDP on 127.0.0.1), and the program drives it only\n"
    "through the C API of libbromhub (bromhub.h), as a host application would: a\n"
    "vote, a race, a multiple selection and an exam in turn. Each session's answers\n"
    "are shown as they arrive (live bars on a terminal, timestamped lines\n"
    "otherwise), followed by a tally: answers per option, who answered and who\n"
    "did not, and the race's winner and order.\n"
    "\n"
    "  --keypads N     keypads in the class, 1-2000 (default 40)\n"
    "  --session KIND  run only this session: vote, race, mselect (multiple\n"
    "                  selection) or exam (default all)\n"
    "  --window MS     the keypads answer within MS milliseconds of a session's\n"
    "                  start, 100-60000 (default 2000)\n"
    "  --json          no live output: one JSON document at the end\n"
    "exit status: 0 done, 1 the gateway could not be opened, did not register or\n"
    "refused a session, 2 usage error\n";

// Reads the words left to right and stops at the first bad one with `why`. --help returns at once,
// even if later words are bad. Each valued option may appear once, while --json may repeat.
// "--session all" leaves o.sessions as it was; any other kind replaces it with that single name.
bool ParseDemoArgs(const std::vector<std::string>& args, DemoOptions& o, bool& help, std::string& why) {
    help = false;
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return help = true, true;
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a != "--keypads" && a != "--session" && a != "--window")
            return why = (a.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + a, false;
        if (!seen.insert(a).second) return why = a + " given twice", false;
        if (i + 1 >= args.size()) return why = a + " needs a value", false;
        const std::string& value = args[++i];
        long n = 0;
        if (a == "--keypads") {
            if (!ParseInt(value, 1, 2000, n)) return why = "--keypads: a number of keypads, 1-2000", false;
            o.keypads = static_cast<int>(n);
        } else if (a == "--window") {
            if (!ParseInt(value, 100, 60000, n)) return why = "--window: milliseconds, 100-60000", false;
            o.window = std::chrono::milliseconds(n);
        } else if (value == "vote" || value == "race" || value == "mselect" || value == "exam") {
            o.sessions = {value};
        } else if (value != "all") {
            return why = "--session: vote, race, mselect, exam or all", false;
        }
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After the answer window, stragglers get this long before the tally.
constexpr auto kGrace = 3s;
// The longest single wait in WaitFor and the shortest gap between live redraws. Interruptions and
// deadlines are therefore seen within this time.
constexpr auto kRedrawEvery = 100ms;
// Cells per bar. For example, 10 answers from 40 keypads fill 10 * 30 / 40 = 7 cells.
constexpr int kBarWidth = 30;

// One session of the demo: what is asked, and how.
struct Plan {
    const char* name;   // --session, JSON
    const char* kind;   // the tally's session kind (SessionKinds)
    const char* title;  // heading
    const char* words;  // what is asked, in plain words
    uint16_t id;        // session identifier
    uint8_t type;       // the answer records' TLV type
    int options;        // A, B, ... (0: none)
    // Sent only with the multiple-selection and exam requests.
    int choose;         // options one keypad may pick
    int questions;      // exam questions (0: none)
};

// Start and ExportName choose the export by `name`, and Run looks up `kind` with FindSessionKind.
// Each answer record is counted for a session only when its type equals `type`.
const Plan kPlans[] = {
    {"vote", "vote", "Vote", "One question with four answers, A to D. Every keypad presses one key.", 1, BROM_TLV_VOTE,
     4, 1, 0},
    {"race", "race", "Race", "Who is first? Every keypad presses a key as fast as it can; the first one wins.", 2,
     BROM_TLV_QIANGDA, 0, 0, 0},
    {"mselect", "multi", "Multiple selection",
     "Which of the answers A to D are right? Every keypad picks one, two or three of them.", 3, BROM_TLV_MSELECT, 4, 3,
     0},
    {"exam", "exam-choice", "Exam", "Three questions, each with four answers A to D. Every keypad answers each one.", 4,
     BROM_TLV_KSXUANZE, 4, 1, 3},
};

// Returns nullptr for an unknown name. Main dereferences the result without a check, so every name
// in DemoOptions::sessions must match a Plan here.
const Plan* FindPlan(const std::string& name) {
    for (const Plan& p : kPlans)
        if (name == p.name) return &p;
    return nullptr;
}

// ---- what the library's callbacks report ------------------------------------------
//
// The callbacks run on the library's threads and get only the server handle;
// they find the demo's state through this table and copy what they bring under
// one lock, for the demo's thread to pick up.

struct Arrived {
    // Wall-clock time at which the callback copied the record; used for the timestamped lines.
    std::chrono::system_clock::time_point time;
    uint16_t session;
    uint8_t type;
    BromResultRecord_ record;
};

struct Reports {
    bool registered = false;
    std::string feature, version, name, id;
    // Keyed by SeqNo so each Session waits for the reply to its own request. A second reply with
    // the same SeqNo overwrites the first.
    std::map<uint16_t, uint8_t> sessionReplies;  // SeqNo -> StatusCode
    // Collect swaps the whole deque out under the lock and works on the copy without the lock.
    std::deque<Arrived> answers;
    // Collected during a session and printed to `err` once its answers are in.
    std::vector<std::string> errors;
};

// Guards g_reports and every Reports reachable through it, including the Demo's own m_reports.
std::mutex g_mu;
// Notified after every callback, whether or not its server was found; WaitFor waits on it.
std::condition_variable g_changed;
// Keyed by the server handle, which is all a callback gets.
std::map<uintptr_t, Reports*> g_reports;

// Must be called with g_mu held. Returns nullptr for a handle not or no longer in the table, and
// the callbacks then drop what they brought.
Reports* Find(uintptr_t server) {
    const auto it = g_reports.find(server);
    return it == g_reports.end() ? nullptr : it->second;
}

void OnError(uintptr_t server, int code, const char* text) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A null text becomes an empty string, giving for example "5 " for code 5.
    if (Reports* r = Find(server)) r->errors.push_back(std::to_string(code) + " " + (text ? text : ""));
    g_changed.notify_all();
}

void OnRegister(uintptr_t server, const char* feature, const char* version, const char* name, const char* id) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A repeated registration overwrites the earlier values.
    if (Reports* r = Find(server)) {
        r->registered = true;
        r->feature = feature;
        r->version = version;
        r->name = name;
        r->id = id;
    }
    g_changed.notify_all();
}

void OnSession(uintptr_t server, unsigned short seq, unsigned char status) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (Reports* r = Find(server)) r->sessionReplies[seq] = status;
    g_changed.notify_all();
}

void OnResult(uintptr_t server, unsigned short session, unsigned char type, const void* record16) {
    // The record is copied out of the library's buffer before locking, so the pointer is used only
    // during the callback.
    Arrived a{std::chrono::system_clock::now(), session, type, {}};
    std::memcpy(&a.record, record16, sizeof a.record);
    std::lock_guard<std::mutex> lock(g_mu);
    if (Reports* r = Find(server)) r->answers.push_back(a);
    g_changed.notify_all();
}

// One vote server of the library, with the demo's callbacks; closed and
// destroyed with the object.
class Server {
public:
    // A handle of 0 means the server was not created: nothing is registered, and StartGateway
    // reports the failure. The table entry goes in before the callbacks are registered, so the
    // first callback already finds its Reports.
    explicit Server(Reports& reports) : m_handle(CreateBromServer(0)) {
        if (m_handle == 0) return;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_reports[m_handle] = &reports;
        }
        Registercallback(m_handle, BROM_CB_ERROR, reinterpret_cast<BromCallback>(&OnError));
        Registercallback(m_handle, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&OnRegister));
        Registercallback(m_handle, BROM_CB_SESSION, reinterpret_cast<BromCallback>(&OnSession));
        Registercallback(m_handle, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&OnResult));
    }
    // The order is close, destroy, then erase from the table.
    ~Server() {
        if (m_handle == 0) return;
        CloseBromServer(m_handle);
        DestoryBromServer(m_handle);
        // No callback runs after DestoryBromServer: the table may let go.
        std::lock_guard<std::mutex> lock(g_mu);
        g_reports.erase(m_handle);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uintptr_t Handle() const { return m_handle; }

private:
    uintptr_t m_handle;
};

// ---- texts -------------------------------------------------------------------------

// "12:00:01.234", local time.
std::string TimeText(std::chrono::system_clock::time_point t) {
    // Milliseconds since the epoch are split into whole seconds for localtime_r and a remainder.
    // For example, 1234 ms past a second prints ".234".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms % 1000));
    return full;
}

// "5 s", "0.3 s"
std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    // %g drops trailing zeros, so 5000 ms prints as "5 s" and 300 ms as "0.3 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

// 255 is what Decode makes of a vote record with key 0.
std::string OptionLabel(int option) { return option == 255 ? "no key" : KeyLetter(option); }

// "A, C"
std::string OptionsText(uint16_t mask) {
    std::string s;
    // Bit i stands for option i + 1, so mask 0b101 gives "A, C".
    for (int i = 0; i < 16; ++i)
        if (mask & (1u << i)) s += (s.empty() ? "" : ", ") + KeyLetter(i + 1);
    return s.empty() ? "nothing" : s;
}

std::string Ordinal(size_t n) {
    const char* suffix = "th";
    // Endings 11 to 13 keep "th": 11th, 12th, 113th, but 21st and 22nd.
    if (n % 100 < 11 || n % 100 > 13) {
        if (n % 10 == 1) suffix = "st";
        if (n % 10 == 2) suffix = "nd";
        if (n % 10 == 3) suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

// A record of the library as the tally takes it.
DecodedRecord Decode(uint8_t type, const BromResultRecord_& r) {
    DecodedRecord d;
    d.type = type;
    d.complete = true;
    // The keypad identifier is copied byte for byte from the record.
    std::memcpy(&d.keypad, &r.DevID, sizeof d.keypad);
    switch (type) {
        // Key 0 becomes 255, shown as "no key".
        case BROM_TLV_VOTE: d.key = r.Vote.Key == 0 ? 255 : r.Vote.Key; break;
        // Only the low eight bits of the options are kept.
        case BROM_TLV_MSELECT: d.mask = static_cast<uint16_t>(r.MSelect.Options & 0xFF); break;
        case BROM_TLV_QIANGDA: d.raceTime = r.Qiangda.Time; break;
        case BROM_TLV_KSXUANZE:
            d.mask = static_cast<uint16_t>(r.KSxuanze.Options & 0xFF);
            d.question = r.KSxuanze.Question;
            break;
        // An incomplete record of another type still goes to Tally::Add in Take.
        default: d.complete = false; break;  // not an answer of these sessions
    }
    return d;
}

// ---- one session's run ---------------------------------------------------------------

struct Run {
    // `request` must be built before `tally`, as the member order ensures.
    Run(const Plan& p, int keypads) : plan(p), request(Request(p, keypads)), tally(request) {}

    static SessionRequest Request(const Plan& p, int keypads) {
        SessionRequest q;
        q.kind = FindSessionKind(p.kind);
        q.id = p.id;
        q.letters = true;
        // Both grades and options are set to the plan's option count; letters is set so keys show
        // as A, B, and so on.
        q.grades = p.options;
        q.options = p.options;
        q.questions = p.questions;
        q.expect = keypads;
        return q;
    }

    // One answer per keypad per question, at least one question. For example, 40 keypads and 3
    // exam questions expect 120.
    size_t Expected(int keypads) const { return static_cast<size_t>(keypads) * std::max(1, plan.questions); }

    const Plan& plan;
    const SessionRequest request;  // before the tally, which refers to it
    Tally tally;
    // The SeqNo the start export returned; 0 until it was sent.
    int seq = 0;
    size_t records = 0;                             // answer records counted
    // Being a set, a repeated record from one keypad for the same question counts once here, while
    // `records` counts every accepted record.
    std::set<std::pair<std::string, int>> answers;  // (keypad, question) answered
    Clock::duration took{};
};

class Demo {
public:
    // The class is built from kFirst with consecutive serials, as StartGateway configures the
    // simulator, so Missing can compare identifiers. Live bars are drawn only on a terminal
    // without --json.
    Demo(const DemoOptions& o, std::ostream& out, std::ostream& err, const RunEnv& env)
        : m_o(o), m_out(out), m_err(err), m_env(env), m_live(env.terminal && !o.json) {
        for (int i = 0; i < o.keypads; ++i) {
            TeshDevID_ id{kFirst.type, kFirst.year, kFirst.month, kFirst.day, static_cast<uint16_t>(kFirst.serial + i)};
            m_class.push_back(id);
        }
    }

    // Each Run stays in m_runs for the JSON at the end. The first failing session ends the demo
    // with status 1, and the members then close the server and stop the simulator.
    int Main() {
        std::string why;
        if (!StartGateway(why)) return Fail(why);
        if (!m_o.json) Intro();
        for (size_t i = 0; i < m_o.sessions.size(); ++i) {
            m_runs.push_back(std::make_unique<Run>(*FindPlan(m_o.sessions[i]), m_o.keypads));
            if (!Session(i, *m_runs.back(), why)) return Fail(why);
        }
        m_server.reset();  // CloseBromServer, DestoryBromServer
        // Stopped only after the server has gone, so no reply arrives at a closed port.
        m_sim->Stop();
        if (m_o.json)
            Json();
        else
            m_out << "\nAll done: the server was closed (CloseBromServer) and destroyed (DestoryBromServer).\n";
        return 0;
    }

private:
    // The first keypad, shared by the class list and the simulator's configuration.
    static constexpr TeshDevID_ kFirst{0x58, 20, 1, 1, 1};

    int Fail(const std::string& why) {
        // Flushes `out` first, so the error follows what was already printed.
        m_out.flush();
        m_err << "tallyctl demo: " << why << "\n";
        return 1;
    }

    bool Interrupted() const { return m_env.interrupted != nullptr && m_env.interrupted->load(); }

    // Waits (with the lock held by `lock`) until `done`, the deadline or an
    // interruption; true when `done` held.
    template <typename Done>
    bool WaitFor(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
        // `done` is checked before the interruption, so a condition already met still returns
        // true. Each wake re-checks `done`, since wait_until can also return on its timeout or
        // spuriously.
        while (!done()) {
            if (Interrupted() || Clock::now() >= deadline) return false;
            // No wait lasts longer than kRedrawEvery, so Interrupted is polled even without
            // notifications.
            g_changed.wait_until(lock, std::min(deadline, Clock::now() + kRedrawEvery));
        }
        return true;
    }

    // The simulated gateway on a free port of 127.0.0.1, the library's server
    // on another (both chosen by the system, so no port is guessed), and the
    // gateway's registration. The simulated gateway answers whoever speaks
    // first; the activation request asks it to register, as an operator does
    // with a gateway that was set up for another PC.
    bool StartGateway(std::string& why) {
        gatewaysim::Config c;
        c.transport = gatewaysim::Transport::kUdp;
        c.bindAddress = "127.0.0.1";
        // The simulated gateway replies to whoever spoke to it.
        c.followSender = true;
        // No registration at start: the activation request at SndRestartNetgate triggers it.
        c.registerAtStart = false;
        c.registerRepeat = 200ms;
        c.keypads.count = static_cast<size_t>(m_o.keypads);
        c.keypads.first = {kFirst.type, kFirst.year, kFirst.month, kFirst.day, kFirst.serial};
        c.keypads.answerWindow = m_o.window;
        c.keypads.seed = 2026;
        m_sim = std::make_unique<gatewaysim::Simulator>(c);
        if (!m_sim->Start()) return why = "cannot start the simulated gateway: " + m_sim->Error(), false;
        // Lets the caller see the running simulator before the library talks to it.
        if (m_o.gatewayStarted) m_o.gatewayStarted(*m_sim);

        m_server = std::make_unique<Server>(m_reports);
        const uintptr_t h = m_server->Handle();
        if (h == 0) return why = "CreateBromServer failed", false;
        // Local port 0 lets the system choose; the remote port is the one the simulator bound. 1
        // means success.
        if (OpenBromUDPServer(h, "127.0.0.1", 0, "127.0.0.1", m_sim->BoundPort()) != 1)
            return why = "OpenBromUDPServer could not open a UDP port on 127.0.0.1", false;
        if (SndRestartNetgate(h, 1) == 0) return why = "SndRestartNetgate (activation) sent nothing", false;
        // The lock is taken only after the send, so a registration may already be recorded;
        // WaitFor checks `done` first and then returns at once.
        std::unique_lock<std::mutex> lock(g_mu);
        if (!WaitFor(lock, Clock::now() + m_o.timeout, [&] { return m_reports.registered; }))
            return why = Interrupted() ? "interrupted"
                                       : "the simulated gateway did not register within " + Seconds(m_o.timeout),
                   false;
        return true;
    }

    void Intro() {
        // Holds g_mu because the gateway's strings in m_reports are written by the callback.
        std::lock_guard<std::mutex> lock(g_mu);
        m_out << "tallyctl demo: a class of " << m_o.keypads << (m_o.keypads == 1 ? " keypad" : " keypads") << " ("
              << KeypadText(m_class.front()) << (m_o.keypads > 1 ? " to " + KeypadText(m_class.back()) : std::string())
              << ") answers " << m_o.sessions.size() << (m_o.sessions.size() == 1 ? " session" : " sessions")
              << ", run through the C API of libbromhub (bromhub.h).\n"
              << "A simulated gateway on 127.0.0.1:" << m_sim->BoundPort()
              << " (UDP) stands in for the hardware; the keypads answer within "
              << std::chrono::duration<double>(m_o.window).count() << " s of each question.\n"
              << "Gateway registered (callback 2): " << m_reports.name << ", feature code " << m_reports.feature
              << ", version " << m_reports.version << ", id " << m_reports.id << "\n";
        m_out.flush();
    }

    // Starts one session through its export; the SeqNo, or 0.
    int Start(const Plan& p) {
        const uintptr_t h = m_server->Handle();
        const unsigned char flags[4] = {1, 0, 0, 0};  // keys shown as letters
        // Any plan other than vote, race or mselect goes to the exam export.
        if (std::strcmp(p.name, "vote") == 0)
            return SndSetSessionVote(h, p.id, 0, static_cast<uint8_t>(p.options), flags);
        if (std::strcmp(p.name, "race") == 0) return SndSetSessionQiangda(h, p.id, flags);
        if (std::strcmp(p.name, "mselect") == 0)
            return SndSetSessionMSelect(h, p.id, static_cast<uint8_t>(p.options), static_cast<uint8_t>(p.choose),
                                        flags);
        return SndSetSessionKSxuanze(h, p.id, static_cast<uint8_t>(p.options), static_cast<uint8_t>(p.choose),
                                     static_cast<uint16_t>(p.questions), flags);
    }

    static const char* ExportName(const Plan& p) {
        if (std::strcmp(p.name, "vote") == 0) return "SndSetSessionVote";
        if (std::strcmp(p.name, "race") == 0) return "SndSetSessionQiangda";
        if (std::strcmp(p.name, "mselect") == 0) return "SndSetSessionMSelect";
        return "SndSetSessionKSxuanze";
    }

    bool Session(size_t index, Run& run, std::string& why) {
        const Plan& p = run.plan;
        if (!m_o.json)
            m_out << "\n== " << index + 1 << " of " << m_o.sessions.size() << ": " << p.title << " ==\n"
                  << p.words << "\n";
        // Taken before the send, so both the reply timeout and the answer window count from the
        // request.
        const auto start = Clock::now();
        run.seq = Start(p);
        // 0 from an export means nothing was sent.
        if (run.seq == 0) return why = std::string(ExportName(p)) + " sent nothing (it returned 0)", false;
        uint8_t status = 0;
        {
            std::unique_lock<std::mutex> lock(g_mu);
            if (!WaitFor(lock, start + m_o.timeout, [&] { return m_reports.sessionReplies.count(run.seq) > 0; }))
                return why = Interrupted() ? "interrupted"
                                           : std::string("the gateway did not answer ") + ExportName(p) + " within " +
                                                 Seconds(m_o.timeout),
                       false;
            // The entry exists because WaitFor only returns true once the count is positive.
            status = m_reports.sessionReplies[run.seq];
        }
        // Any status other than 0 is a refusal, shown in hex, for example 0x05.
        if (status != 0) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", status);
            return why = std::string("the gateway refused the ") + p.title + " (" + ExportName(p) + ": status " + code +
                         ")",
                   false;
        }
        if (!m_o.json)
            m_out << "(" << ExportName(p) << " sent it as SeqNo " << run.seq
                  << "; the gateway accepted it, callback 4 status 0. Answers arrive through callback 5.)\n";
        // Flushed before collecting, so these lines appear before the first live bars.
        m_out.flush();
        Collect(run, start);
        // Covers the reply wait as well as the collection.
        run.took = Clock::now() - start;
        if (Interrupted()) return why = "interrupted", false;
        if (!m_o.json) Summary(run);
        return true;
    }

    // Runs until every expected answer is in, the window plus kGrace has passed, or the run is
    // interrupted; for example, a 2000 ms window ends 5 s after the start. Each pass waits up to
    // kRedrawEvery for answers and takes the whole batch.
    void Collect(Run& run, Clock::time_point start) {
        const auto deadline = start + m_o.window + kGrace;
        const size_t expected = run.Expected(m_o.keypads);
        // Reset so the first Draw of this session starts below the previous output instead of
        // overwriting it.
        m_drawn = 0;
        auto lastDraw = Clock::time_point{};
        // Starts dirty so the empty bars are drawn on the first pass.
        bool dirty = true;
        for (;;) {
            std::deque<Arrived> batch;
            {
                std::unique_lock<std::mutex> lock(g_mu);
                // The result is ignored, since the loop checks the deadline itself after taking
                // the batch.
                WaitFor(lock, std::min(deadline, Clock::now() + kRedrawEvery),
                        [&] { return !m_reports.answers.empty(); });
                batch.swap(m_reports.answers);
            }
            for (const Arrived& a : batch) dirty |= Take(run, a);
            const bool done = run.answers.size() >= expected || Clock::now() >= deadline || Interrupted();
            // Redraws are throttled to kRedrawEvery, but the final state is always drawn once
            // done.
            if (m_live && dirty && (done || Clock::now() - lastDraw >= kRedrawEvery)) {
                Draw(Lines(run, true));
                lastDraw = Clock::now();
                dirty = false;
            }
            if (done) break;
        }
        // Without live bars and without --json, the bars are printed once at the end.
        if (!m_live && !m_o.json) {
            for (const std::string& line : Lines(run, false)) m_out << line << "\n";
        }
        std::vector<std::string> errors;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // Taken after the collection, so errors from the whole session are printed together.
            errors.swap(m_reports.errors);
        }
        for (const std::string& e : errors) m_err << "tallyctl demo: the library reported error " << e << "\n";
    }

    // Counts one arrived record; true when it is an answer of this session.
    bool Take(Run& run, const Arrived& a) {
        const DecodedRecord d = Decode(a.type, a.record);
        // Every record goes to the tally first, whatever its type. Only records of this plan's
        // type are counted and shown.
        if (!run.tally.Add(d, static_cast<uint8_t>(a.session)) || a.type != run.plan.type) return false;
        ++run.records;
        const std::string keypad = KeypadText(d.keypad);
        run.answers.insert({keypad, d.question});
        // Live and JSON output show no line per record.
        if (m_live || m_o.json) return true;
        std::string what;
        switch (a.type) {
            case BROM_TLV_VOTE: what = "answered " + OptionLabel(d.key); break;
            case BROM_TLV_QIANGDA:
                // The race order's length after Add is used as this press's place.
                what = "pressed, " + Ordinal(run.tally.RaceOrder().size()) + " (after " + std::to_string(d.raceTime) +
                       " ms)";
                break;
            case BROM_TLV_MSELECT: what = "answered " + OptionsText(d.mask); break;
            default: what = "answered question " + std::to_string(d.question) + ": " + OptionsText(d.mask); break;
        }
        char who[16];
        // Pads the keypad to 12 columns so the answers line up.
        std::snprintf(who, sizeof who, "%-12s", keypad.c_str());
        m_out << TimeText(a.time) << "  " << who << "  " << what << "\n";
        return true;
    }

    // The bars of the tally so far: one per option (per question for the
    // exam), or for the race how many pressed and who leads.
    std::vector<std::string> Lines(const Run& run, bool terminal) const {
        std::vector<std::string> lines;
        const size_t n = static_cast<size_t>(m_o.keypads);
        auto bar = [&](const std::string& label, size_t count) {
            // Both fill and percent are against the class size, guarded against 0. For example, 10
            // of 40 fills 7 cells and shows 25%.
            const int filled = static_cast<int>(count * kBarWidth / std::max<size_t>(n, 1));
            // Labels are padded to 8 columns; longer labels get a single space.
            std::string s = "  " + label + std::string(label.size() < 8 ? 8 - label.size() : 1, ' ');
            // Block glyphs on a terminal, '#' and spaces otherwise.
            for (int i = 0; i < kBarWidth; ++i) s += i < filled ? (terminal ? "█" : "#") : (terminal ? "░" : " ");
            char tail[48];
            std::snprintf(tail, sizeof tail, " %4zu  %3zu%%", count, count * 100 / std::max<size_t>(n, 1));
            lines.push_back(s + tail);
        };
        const Plan& p = run.plan;
        if (p.type == BROM_TLV_QIANGDA) {
            const auto& order = run.tally.RaceOrder();
            bar("pressed", order.size());
            if (!order.empty())
                lines.push_back("  first:  " + KeypadText(order.front().keypad) + " (after " +
                                std::to_string(order.front().time) + " ms)");
            return lines;
        }
        lines.push_back(p.questions > 0 ? "  answers per question and option:" : "  answers per option:");
        // Maps the plan's TLV type to the record type that Tally::Counts is keyed by.
        const uint8_t type = p.type == BROM_TLV_VOTE      ? kRecVote
                             : p.type == BROM_TLV_MSELECT ? kRecMultiSelect
                                                          : kRecExamChoice;
        // A single-question session counts under question 0; the exam uses questions 1 to
        // questions.
        for (int q = p.questions > 0 ? 1 : 0; q <= p.questions; ++q) {
            if (p.questions > 0) lines.push_back("  question " + std::to_string(q) + ":");
            for (const auto& [option, count] : run.tally.Counts(type, q))
                bar((p.questions > 0 ? "  " : "") + OptionLabel(option), count);
        }
        // The progress line is shown only with the live bars.
        if (terminal && p.questions > 0)
            lines.push_back("  answers: " + std::to_string(run.answers.size()) + " of " +
                            std::to_string(run.Expected(m_o.keypads)));
        else if (terminal)
            lines.push_back("  answered: " + std::to_string(run.tally.Answered()) + " of " + std::to_string(n) +
                            (n == 1 ? " keypad" : " keypads"));
        return lines;
    }

    // Redraws the live lines in place.
    void Draw(const std::vector<std::string>& lines) {
        // ESC[nF moves the cursor up n lines to the start of the line, and ESC[2K clears each line
        // before it is rewritten.
        if (m_drawn > 0) m_out << "\x1b[" << m_drawn << "F";
        for (const std::string& line : lines) m_out << "\x1b[2K" << line << "\n";
        m_drawn = lines.size();
        m_out.flush();
    }

    std::vector<TeshDevID_> Missing(const Run& run) const {
        std::set<std::string> answered;
        // A keypad counts as answered once it answered any question; keypads are compared by
        // KeypadText.
        for (const auto& [keypad, question] : run.answers) answered.insert(keypad);
        std::vector<TeshDevID_> missing;
        for (const TeshDevID_& id : m_class)
            if (!answered.count(KeypadText(id))) missing.push_back(id);
        return missing;
    }

    void Summary(const Run& run) {
        const Plan& p = run.plan;
        const size_t answered = run.tally.Answered();
        char took[32];
        // Printed with one decimal, for example "4.9 s".
        std::snprintf(took, sizeof took, "%.1f s", std::chrono::duration<double>(run.took).count());
        m_out << "Tally: " << answered << " of " << m_o.keypads << (m_o.keypads == 1 ? " keypad" : " keypads")
              << " answered";
        if (p.questions > 0) m_out << " (" << run.answers.size() << " of " << run.Expected(m_o.keypads) << " answers)";
        m_out << " in " << took << ".\n";
        const auto missing = Missing(run);
        m_out << "Did not answer: ";
        if (missing.empty()) m_out << "nobody";
        for (size_t i = 0; i < missing.size(); ++i) m_out << (i ? ", " : "") << KeypadText(missing[i]);
        m_out << ".\n";
        if (p.type != BROM_TLV_QIANGDA) return;
        const auto& order = run.tally.RaceOrder();
        if (order.empty()) return;
        m_out << "Winner: " << KeypadText(order.front().keypad) << ", " << order.front().time
              << " ms after the start.\nOrder:\n";
        for (size_t i = 0; i < order.size(); ++i) {
            char cell[48];
            std::snprintf(cell, sizeof cell, "%4zu. %-12s %5u ms", i + 1, KeypadText(order[i].keypad).c_str(),
                          order[i].time);
            // Four entries per row; the last row ends wherever the order ends.
            m_out << cell << ((i % 4 == 3 || i + 1 == order.size()) ? "\n" : "   ");
        }
    }

    void Json() {
        // Holds g_mu because the gateway's strings in m_reports were written by a callback. The
        // whole document is built in memory and written at once.
        std::lock_guard<std::mutex> lock(g_mu);
        std::ostringstream o;
        o << "{\"keypads\":" << m_o.keypads << ",\"gateway\":{\"name\":" << JsonString(m_reports.name)
          << ",\"feature\":" << JsonString(m_reports.feature) << ",\"version\":" << JsonString(m_reports.version)
          << ",\"id\":" << JsonString(m_reports.id) << "},\"sessions\":[";
        for (size_t i = 0; i < m_runs.size(); ++i) {
            const Run& run = *m_runs[i];
            const Plan& p = run.plan;
            o << (i ? "," : "") << "{\"name\":" << JsonString(p.name) << ",\"title\":" << JsonString(p.title)
              << ",\"asked\":" << JsonString(p.words) << ",\"session\":" << p.id << ",\"seqno\":" << run.seq
              << ",\"answered\":" << run.tally.Answered() << ",\"records\":" << run.records
              << ",\"expected_records\":" << run.Expected(m_o.keypads);
            auto ids = [&](const std::vector<TeshDevID_>& list) {
                o << "[";
                for (size_t k = 0; k < list.size(); ++k) o << (k ? "," : "") << JsonString(KeypadText(list[k]));
                o << "]";
            };
            o << ",\"answered_by\":";
            ids(run.tally.Keypads());
            o << ",\"missing\":";
            ids(Missing(run));
            auto counts = [&](uint8_t type, int question) {
                o << "{";
                bool first = true;
                for (const auto& [option, count] : run.tally.Counts(type, question)) {
                    o << (first ? "" : ",") << JsonString(OptionLabel(option)) << ":" << count;
                    first = false;
                }
                o << "}";
            };
            if (p.type == BROM_TLV_QIANGDA) {
                const auto& order = run.tally.RaceOrder();
                // "winner" is null when nobody pressed.
                o << ",\"winner\":" << (order.empty() ? "null" : JsonString(KeypadText(order.front().keypad)))
                  << ",\"order\":[";
                for (size_t k = 0; k < order.size(); ++k)
                    o << (k ? "," : "") << "{\"keypad\":" << JsonString(KeypadText(order[k].keypad))
                      << ",\"time\":" << order[k].time << "}";
                o << "]";
            } else if (p.questions == 0) {
                o << ",\"options\":";
                counts(p.type == BROM_TLV_VOTE ? kRecVote : kRecMultiSelect, 0);
            } else {
                o << ",\"questions\":[";
                for (int q = 1; q <= p.questions; ++q) {
                    size_t answered = 0;
                    // Counts the (keypad, question) pairs recorded for this question.
                    for (const auto& [keypad, question] : run.answers) answered += question == q;
                    o << (q > 1 ? "," : "") << "{\"question\":" << q << ",\"answered\":" << answered << ",\"options\":";
                    counts(kRecExamChoice, q);
                    o << "}";
                }
                o << "]";
            }
            o << "}";
        }
        o << "]}\n";
        m_out << o.str();
        m_out.flush();
    }

    const DemoOptions& m_o;
    std::ostream& m_out;
    std::ostream& m_err;
    const RunEnv& m_env;
    const bool m_live;
    std::vector<TeshDevID_> m_class;
    Reports m_reports;
    // The server goes before the simulated gateway, and the reports after both.
    std::unique_ptr<gatewaysim::Simulator> m_sim;
    std::unique_ptr<Server> m_server;
    std::vector<std::unique_ptr<Run>> m_runs;
    size_t m_drawn = 0;
};

}  // namespace

// A parse error prints the reason and the short usage and returns 2; --help prints the full usage
// and returns 0.
int RunDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env) {
    DemoOptions o;
    bool help = false;
    std::string why;
    if (!ParseDemoArgs(args, o, help, why)) {
        err << "tallyctl demo: " << why << "\n"
            << "usage: tallyctl demo [--keypads N] [--session vote|race|mselect|exam|all] [--window MS] [--json]\n";
        return 2;
    }
    if (help) {
        out << kDemoUsage;
        return 0;
    }
    return RunDemo(o, out, err, env);
}

// Returns Main's exit status.
int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, const RunEnv& env) {
    // On the heap, as the session command: its locks die with it.
    auto demo = std::make_unique<Demo>(options, out, err, env);
    return demo->Main();
}

}  // namespace tallyctl
