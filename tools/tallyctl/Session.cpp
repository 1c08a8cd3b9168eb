#include "Session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "Link.h"
#include "Records.h"
#include "SessionParams.h"
#include "Tally.h"
#include "schoolstore/ResultStore.h"

namespace tallyctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a session collects when neither --for nor --until says.
constexpr auto kDefaultDuration = 60s;
// The progress line is redrawn this often.
constexpr auto kProgressEvery = 200ms;

// "12:00:01.234" (local time); with `iso`, "2024-05-01T12:00:01.234+02:00".
std::string TimeText(std::chrono::system_clock::time_point t, bool iso) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    if (!iso) {
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        char full[80];
        std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms % 1000));
        return full;
    }
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0200"
    char full[96];
    std::snprintf(full, sizeof full, "%s.%03d%.3s:%.2s", text, static_cast<int>(ms % 1000), zone, zone + 3);
    return full;
}

class SessionCommand {
public:
    SessionCommand(SessionRequest& q, const ConnectionOptions& c, std::ostream& out, std::ostream& err,
                   const RunEnv& env)
        : m_q(q), m_c(c), m_out(out), m_err(err), m_env(env), m_link(env.interrupted), m_tally(q) {}

    int Run() {
        std::string why;
        if (m_q.reconnect) m_link.Engine().SetAutoReconnect(1);
        if (!m_link.OpenAndRegister(m_c, why)) return Fail(why);
        {
            auto lock = m_link.Lock();
            if (!m_q.json)
                m_out << "gateway " << KeypadText(m_link.gateway) << " registered ("
                      << std::string(m_link.registration.Name, strnlen(m_link.registration.Name, 12)) << ")\n";
        }
        if (!m_q.storeUri.empty() && !OpenStore(why)) return Fail(why);
        m_sessionStartedUs = NowUs();
        const uint16_t seq = m_link.Engine().sndSetSession(m_q.kind->mode, m_q.record.data(),
                                                           static_cast<int>(m_q.record.size()), m_q.id);
        if (seq == 0) return Fail("could not send the session");
        uint8_t status = 0;
        if (!m_link.WaitUntil(Clock::now() + m_c.timeout, [&] { return m_link.sessionReplies.count(seq) > 0; })) {
            if (m_link.Interrupted()) return Fail("interrupted");
            return Fail("no reply to the session (SeqNo " + std::to_string(seq) + ") within " +
                        std::to_string(m_c.timeout.count()) + " ms");
        }
        {
            auto lock = m_link.Lock();
            status = m_link.sessionReplies[seq];
        }
        PrintSessionReply(seq, status);
        if (status != STATUS_SUCCESS) return Fail("the gateway refused the session");
        return Collect();
    }

private:
    static int64_t NowUs() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    bool OpenStore(std::string& why) {
        schoolstore::StoreOptions options;
        options.uri = m_q.storeUri;
        m_store = schoolstore::ResultStore::Open(options, why);
        if (!m_store) return why = "--store: " + why, false;
        m_room = m_q.room.empty() ? schoolstore::DefaultRoomName() : m_q.room;
        auto lock = m_link.Lock();
        m_gatewayText = KeypadText(m_link.gateway);
        return true;
    }

    void FileRecord(const CapturedRecord& r, const DecodedRecord& d) {
        if (!m_store) return;
        schoolstore::StoreRecord s;
        s.receivedUs = std::chrono::duration_cast<std::chrono::microseconds>(r.time.time_since_epoch()).count();
        s.room = m_room;
        s.gateway = m_gatewayText;
        // The record carries the identifier's low byte: the whole one when it matches.
        s.sessionId = static_cast<uint8_t>(r.sessionId) == static_cast<uint8_t>(m_q.id) ? m_q.id : r.sessionId;
        s.sessionKind = m_q.kind->mode;
        s.sessionStartedUs = m_sessionStartedUs;
        s.keypad = d.keypad.serial;
        s.keypadId = KeypadText(d.keypad);
        s.tlvType = r.type;
        // Filed without letters, whatever this run shows.
        s.value = m_q.letters ? recordtext::DecodeRecord(r.type, r.value.data(), r.value.size(), false).text : d.text;
        if (recordtext::HasQuestion(r.type)) s.question = d.question;
        m_store->Add(std::move(s));
    }

    // Closes the store (what it cannot send in time stays spooled) and says
    // what became of the records.
    // True when records were refused at the spool's bound.
    bool CloseStore() {
        if (!m_store) return false;
        m_store->Close();
        const schoolstore::StoreStatus st = m_store->Status();
        if (m_q.json) {
            m_out << "{\"store\":{\"filed\":" << st.filed << ",\"spooled\":" << st.spooled
                  << ",\"refused\":" << st.refused << ",\"spool\":" << JsonString(m_store->SpoolPath())
                  << ",\"error\":" << JsonString(st.lastError) << "}}\n";
        } else {
            m_out << "store: " << st.filed << " records filed, " << st.spooled << " still spooled in "
                  << m_store->SpoolPath();
            if (st.refused > 0) m_out << ", " << st.refused << " REFUSED (spool full)";
            m_out << "\n";
        }
        if (!st.lastError.empty()) m_err << "tallyctl session: store: " << st.lastError << "\n";
        m_store.reset();
        return st.refused > 0;
    }

    int Fail(const std::string& why) {
        m_err << "tallyctl session: " << why << "\n";
        return 1;
    }

    void PrintSessionReply(uint16_t seq, uint8_t status) {
        if (m_q.json) {
            m_out << "{\"session\":" << int(static_cast<uint8_t>(m_q.id)) << ",\"kind\":" << JsonString(m_q.kind->name)
                  << ",\"seqno\":" << seq << ",\"status\":" << int(status)
                  << ",\"status_text\":" << JsonString(BPStatusWord(status)) << "}\n";
        } else {
            char mode[8];
            std::snprintf(mode, sizeof mode, "0x%02X", m_q.kind->mode);
            m_out << "session " << m_q.kind->name << " (mode " << mode << ", id " << m_q.id << ", on the wire "
                  << int(static_cast<uint8_t>(m_q.id)) << ") sent as SeqNo " << seq << ": the gateway answered "
                  << StatusText(status) << "\n";
        }
        m_out.flush();
    }

    enum class End { kUntil, kTime, kInterrupted };

    int Collect() {
        const auto duration = m_q.duration.value_or(
            std::string(m_q.kind->name) == "idle" || std::string(m_q.kind->name) == "pair" ? 0ms : kDefaultDuration);
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(duration);
        End end = End::kTime;
        for (;;) {
            Drain();
            if (m_q.until > 0 && static_cast<int>(m_tally.Answered()) >= m_q.until) {
                end = End::kUntil;
                break;
            }
            if (m_link.Interrupted()) {
                end = End::kInterrupted;
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) break;
            Progress(deadline - now);
            const auto wake = m_env.terminal ? std::min(deadline, now + kProgressEvery) : deadline;
            m_link.WaitUntil(wake, [&] { return !m_link.records.empty() || !m_link.reconnectNotices.empty(); });
        }
        ClearProgress();
        m_link.Close();
        Drain();  // what arrived before the close
        const bool short_ = m_q.until > 0 && static_cast<int>(m_tally.Answered()) < m_q.until;
        const char* endWord = end == End::kUntil ? "until" : end == End::kInterrupted ? "interrupted" : "time";
        if (m_q.json) {
            std::ostringstream tally;
            m_tally.PrintJson(tally);
            // The end reason goes into the tally object: {"tally":{...,"end":"time"}}.
            std::string t = tally.str();
            t.insert(t.size() - 3, std::string(",\"end\":") + JsonString(endWord));
            m_out << t;
        } else {
            m_out << "ended: "
                  << (end == End::kUntil         ? std::to_string(m_tally.Answered()) + " keypads answered"
                      : end == End::kInterrupted ? std::string("interrupted")
                                                 : "time up after " + SecondsText(duration))
                  << "\n";
            m_tally.PrintText(m_out);
        }
        const bool refused = CloseStore();
        m_out.flush();
        if (short_ && end != End::kInterrupted) {
            m_err << "tallyctl session: " << m_tally.Answered() << " of " << m_q.until << " keypads answered in time\n";
            return 1;
        }
        if (refused) {
            m_err << "tallyctl session: the store's spool was full: records were NOT filed\n";
            return 1;
        }
        return 0;
    }

    static std::string SecondsText(std::chrono::milliseconds d) {
        char t[32];
        std::snprintf(t, sizeof t, "%g s", d.count() / 1000.0);
        return t;
    }

    // Prints and counts every record that has arrived.
    void Drain() {
        std::deque<CapturedRecord> batch;
        std::deque<int> notices;
        {
            auto lock = m_link.Lock();
            batch.swap(m_link.records);
            notices.swap(m_link.reconnectNotices);
        }
        if (batch.empty() && notices.empty()) return;
        ClearProgress();
        for (const int code : notices) {
            const bool lost = code == BromError::ERROR_GATEWAY_LOST;
            if (m_q.json)
                m_out << "{\"notice\":" << JsonString(lost ? "gateway_lost" : "gateway_back") << ",\"code\":" << code
                      << "}\n";
            else
                m_out << (lost ? "gateway lost: reconnecting\n" : "gateway back: the session was sent again\n");
        }
        for (const CapturedRecord& r : batch) {
            const DecodedRecord d = DecodeRecord(r.type, r.value.data(), r.value.size(), m_q.letters);
            const uint8_t sessionByte = static_cast<uint8_t>(r.sessionId);
            const bool counted = m_tally.Add(d, sessionByte);
            FileRecord(r, d);
            if (m_q.json) {
                m_out << "{\"time\":" << JsonString(TimeText(r.time, true)) << ",\"session\":" << int(sessionByte)
                      << ",\"keypad\":" << JsonString(KeypadText(d.keypad)) << ",\"type\":" << JsonString(d.typeName)
                      << ",\"value\":" << d.json << ",\"counted\":" << (counted ? "true" : "false") << "}\n";
            } else {
                char line[96];
                std::snprintf(line, sizeof line, "%s  #%-3d %-15s %-13s ", TimeText(r.time, false).c_str(),
                              int(sessionByte), KeypadText(d.keypad).c_str(), d.typeName.c_str());
                m_out << line << d.text;
                if (!counted && sessionByte != static_cast<uint8_t>(m_q.id) && d.complete && d.type >= kRecVote)
                    m_out << "  (another session: not counted)";
                m_out << "\n";
            }
        }
        m_out.flush();
    }

    void Progress(Clock::duration left) {
        if (!m_env.terminal) return;
        char line[96];
        const long seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
        if (m_q.expect > 0)
            std::snprintf(line, sizeof line, "\r\x1b[Kanswered %zu/%d, %ld s left", m_tally.Answered(), m_q.expect,
                          seconds);
        else
            std::snprintf(line, sizeof line, "\r\x1b[Kanswered %zu, %ld s left", m_tally.Answered(), seconds);
        m_out << line;
        m_out.flush();
        m_progressShown = true;
    }

    void ClearProgress() {
        if (!m_progressShown) return;
        m_out << "\r\x1b[K";
        m_progressShown = false;
    }

    SessionRequest& m_q;
    const ConnectionOptions& m_c;
    std::ostream& m_out;
    std::ostream& m_err;
    const RunEnv& m_env;
    GatewayLink m_link;
    Tally m_tally;
    bool m_progressShown = false;
    std::unique_ptr<schoolstore::ResultStore> m_store;
    std::string m_room;
    std::string m_gatewayText;
    int64_t m_sessionStartedUs = 0;
};

}  // namespace

int RunSession(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunEnv& env) {
    SessionRequest q;
    ConnectionOptions c;
    bool help = false;
    std::string why;
    if (!ParseSessionArgs(args, q, c, help, why)) {
        err << "tallyctl session: " << why << "\n"
            << "usage: tallyctl session KIND (--udp HOST:PORT | --serial N|PATH) [options]; "
               "`tallyctl session --help` lists the kinds and options\n";
        return 2;
    }
    if (help) {
        out << kSessionUsage;
        return 0;
    }
    if (!q.idGiven) q.id = static_cast<uint16_t>(1 + std::time(nullptr) % 255);
    // On the heap: the engine's locks then die with it, also for a thread
    // sanitizer, which would otherwise take the next run's locks at the same
    // stack addresses for the same ones.
    auto command = std::make_unique<SessionCommand>(q, c, out, err, env);
    return command->Run();
}

}  // namespace tallyctl
