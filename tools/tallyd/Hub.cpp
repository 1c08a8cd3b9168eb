/*
 * Connects one vote-server engine handle per gateway to a JSON API. Engine callbacks find their
 * Hub through g_servers and Post an Incoming item. A single event thread drains that queue in
 * batches, and Handle turns each item into an event in a numbered log; for results it also updates
 * the current session's tally and record list, all under m_mu. StartSession, KeypadCommand and
 * SetDisplay check a JSON body, then send it through every gateway handle. The reader methods and
 * EventsAfter take snapshots under m_mu, and Notify calls the subscribed listeners after each
 * change, outside that lock.
 */
#include "Hub.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "Records.h"
#include "SessionParams.h"
#include "Tally.h"
#include "bromhub/bromhub.h"
#include "delvocore/KeypadCmd.h"
#include "delvocore/TLVData.h"
#include "uartkit/PortNames.h"

namespace tallyd {

std::string GatewayLink::Text() const {
    // A serial link given by device path prints that path; one given by number prints it as COMn.
    // A UDP link adds its local address only when one was set.
    if (serial && !serialPath.empty()) return "serial " + serialPath + " at " + std::to_string(baud);
    if (serial) return "serial COM" + std::to_string(serialPort) + " at " + std::to_string(baud);
    return "udp " + host + ":" + std::to_string(port) +
           (localIp.empty() && localPort == 0 ? "" : " from " + localIp + ":" + std::to_string(localPort));
}

bool ParseAddress(const std::string& text, std::string& host, int& port, std::string& why) {
    // The port is taken after the last colon and must be 0-65535. ParseHostPort then checks that
    // the whole text is an IPv4 address with a port; its own results are discarded.
    const size_t colon = text.rfind(':');
    long p = 0;
    if (colon == std::string::npos || !tallyctl::ParseInt(text.substr(colon + 1), 0, 65535, p))
        return why = "\"" + text + "\": HOST:PORT with a port 0-65535", false;
    uint32_t address = 0;
    int ignored = 0;
    if (!tallyctl::ParseHostPort(text, address, ignored))
        return why = "\"" + text + "\": an IPv4 address and a port", false;
    host = text.substr(0, colon);
    port = static_cast<int>(p);
    return true;
}

bool ParseSerialPort(const std::string& text, GatewayLink& link, std::string& why) {
    // Any text starting with '/' is taken as a device path without further checks. Otherwise an
    // optional "COM" prefix, matched in capitals only, may come before a number of 1 or more:
    // "COM3" and "3" both give port 3.
    if (!text.empty() && text[0] == '/') {
        link.serialPath = text;
        return true;
    }
    std::string digits = text;
    if (digits.rfind("COM", 0) == 0) digits = digits.substr(3);
    long n = 0;
    if (!tallyctl::ParseInt(digits, 1, 0x7FFFFFFF, n))
        return why = "\"" + text + "\": COMn or n (n of 1 or more), or a device path", false;
    link.serialPort = static_cast<int>(n);
    return true;
}

Reply Error(int status, const std::string& text) { return Reply{status, Json{{"error", text}}}; }

// ---- engine callbacks ----------------------------------------------------------------

namespace {

// Servers of every hub in the process: the callbacks find their hub here.
std::mutex g_serversMu;
// Maps each engine handle to its Hub and the gateway's index in that Hub. Entries are added by
// Open before any callback is registered and erased by the destructor.
std::map<uintptr_t, std::pair<Hub*, size_t>> g_servers;

// The lookup and the Post happen under g_serversMu. A callback for a handle that is no longer in
// the map is dropped.
void Deliver(uintptr_t server, Hub::Incoming item) {
    std::lock_guard<std::mutex> g(g_serversMu);
    const auto it = g_servers.find(server);
    if (it == g_servers.end()) return;
    item.gateway = it->second.second;
    it->second.first->Post(std::move(item));
}

// Each callback copies what the engine hands it into an Incoming before returning, turning null C
// strings into empty ones, so nothing points into engine memory afterwards.
void OnError(uintptr_t s, int code, const char* text) {
    Hub::Incoming i;
    i.kind = BROM_CB_ERROR;
    i.code = code;
    i.text = text ? text : "";
    Deliver(s, std::move(i));
}
void OnRegister(uintptr_t s, const char* feature, const char* version, const char* name, const char* id) {
    Hub::Incoming i;
    i.kind = BROM_CB_REGISTER;
    i.feature = feature ? feature : "";
    i.version = version ? version : "";
    i.name = name ? name : "";
    i.id = id ? id : "";
    Deliver(s, std::move(i));
}
void OnSession(uintptr_t s, unsigned short seq, unsigned char status) {
    Hub::Incoming i;
    i.kind = BROM_CB_SESSION;
    i.seq = seq;
    i.status = status;
    Deliver(s, std::move(i));
}
void OnResult(uintptr_t s, unsigned short sessionId, unsigned char type, const void* record16) {
    Hub::Incoming i;
    i.kind = BROM_CB_RESULT;
    i.sessionId = sessionId;
    i.tlvType = type;
    std::memcpy(i.record, record16, sizeof i.record);
    Deliver(s, std::move(i));
}
// For an ack, tlvType carries the command that was acknowledged; the keypad id is empty when the
// engine gives no device.
void OnAck(uintptr_t s, const TeshDevID_* device, unsigned short seq, unsigned char resCmd, unsigned char status) {
    Hub::Incoming i;
    i.kind = BROM_CB_ACK;
    if (device) i.id = recordtext::KeypadText(*device);
    i.seq = seq;
    i.tlvType = resCmd;
    i.status = status;
    Deliver(s, std::move(i));
}

// The C API hands a result as its decoded record (BromResultRecord_: scores as
// floats, options as a 32-bit mask, status fields spread out); the record
// decoder reads the keypad's own value bytes. This writes those bytes back.
// A score becomes the shortest decimal (up to 6 digits) that the float
// rounds to; a status record's input state is not carried by the C API (0);
// a key of 0 (no key, or one above 8) becomes the keypad's "no key" (255).
void ToTlvValue(uint8_t type, const uint8_t* record16, uint8_t out[16]) {
    BromResultRecord_ r;
    std::memcpy(&r, record16, sizeof r);
    // Starts from a copy of the whole record so that types outside the switch, and the bytes a
    // case does not write, keep their layout.
    std::memcpy(out, record16, 16);
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out + at, &v, sizeof v); };
    const auto putScore = [&](float score) {
        const double f = score;
        int digits = 0;
        double scaled = std::fabs(f);
        // Counts the decimals needed until the scaled value is within 1e-6 (relative) of a whole
        // number, at most 6. For 12.5, one step gives 125. A float 0.1 stored as 0.100000001 also
        // stops at 1 digit.
        while (digits < 6 && std::fabs(std::round(scaled) - scaled) > 1e-6 * std::max(1.0, scaled)) {
            ++digits;
            scaled *= 10;
        }
        // Magnitudes are capped to 24 bits (16777215) to fit out[7..9].
        const uint32_t magnitude = static_cast<uint32_t>(std::min(std::round(scaled), 16777215.0));
        // The low bits of out[6] hold the decimals and bit 7 the sign. For example, -0.25 gives
        // 0x82 followed by 0, 0, 25. A negative value that rounds to 0 carries no sign.
        out[6] = static_cast<uint8_t>(digits | (std::signbit(f) && magnitude != 0 ? 0x80 : 0));
        out[7] = static_cast<uint8_t>(magnitude >> 16);
        out[8] = static_cast<uint8_t>(magnitude >> 8);
        out[9] = static_cast<uint8_t>(magnitude);
    };
    switch (type) {
        case TLV_TYPE_DEVSTATUS:
            out[6] = 0;
            // The voltage is written as a count of 0.04 steps in bits 0-6 (4.0 gives 100), with
            // bit 7 set while charging.
            out[7] = static_cast<uint8_t>((std::lround(r.DevStatus.Voltage / 0.04f) & 0x7F) |
                                          (r.DevStatus.Charging ? 0x80 : 0));
            out[8] = r.DevStatus.Signal;
            put16(9, r.DevStatus.AnswerSeqNo);
            break;
        case TLV_TYPE_MSELECT:
            out[6] = static_cast<uint8_t>(r.MSelect.Options);
            out[7] = static_cast<uint8_t>(r.MSelect.Options >> 8);
            break;
        case TLV_TYPE_KSXUANZE:
            out[6] = static_cast<uint8_t>(r.KSxuanze.Options);
            out[7] = static_cast<uint8_t>(r.KSxuanze.Options >> 8);
            put16(8, r.KSxuanze.Question);
            break;
        // Key 0 is written as 255, as the overhead comment describes; any other key is copied as
        // it is.
        case TLV_TYPE_VOTE: out[6] = r.Vote.Key == 0 ? 255 : r.Vote.Key; break;
        case TLV_TYPE_KSXUANJU: out[6] = r.KSxuanju.Key == 0 ? 255 : r.KSxuanju.Key; break;
        case TLV_TYPE_PF: putScore(r.PF.Score); break;
        case TLV_TYPE_KSPF:
            putScore(r.KSPF.Score);
            put16(10, r.KSPF.Question);
            break;
        default: break;  // the others have the keypad's layout already
    }
}

// A fixed-size text field of a gateway record, up to its first zero.
std::string Field(const char* bytes, size_t size) { return std::string(bytes, strnlen(bytes, size)); }

// Removes every "--", so "--upper: a decimal" becomes "upper: a decimal".
std::string StrippedMessage(std::string why) {
    // The command line's reasons name options with their dashes; the API's
    // fields have none.
    for (size_t at = why.find("--"); at != std::string::npos; at = why.find("--", at)) why.erase(at, 2);
    return why;
}

}  // namespace

// ---- state --------------------------------------------------------------------------

struct Hub::Gateway {
    GatewayLink link;
    // 0 until CreateBromServer succeeds; the destructor skips gateways with no handle.
    uintptr_t handle = 0;
    // Read and written under m_mu, since Gateways() reads it from request threads while Open is
    // still setting it.
    bool open = false;
    Json registration;  // null until the first registration
};

struct Hub::SessionState {
    tallyctl::SessionRequest request;
    std::unique_ptr<tallyctl::Tally> tally;
    Json description;           // kind, id, parameters
    Json sent = Json::array();  // {"gateway", "seq", "status"}
    // Bounded by m_options.eventLimit; the oldest records are dropped from the front.
    std::vector<Json> records;  // as in their events
    // Counts the records dropped from the front, so a record's number is its index +
    // recordsDropped + 1.
    uint64_t recordsDropped = 0;
    // Keyed by keypad text, so its size is the number of distinct keypads heard.
    std::map<std::string, bool> seen;  // keypads heard in this session
};

namespace {

// The score kind's buckets for the class display: each keypad's last counted
// score (as the tally keeps it), in equal buckets from the session's lower to its upper limit (10, or
// one per whole number when a whole-number range has fewer than 10). A score
// outside the limits goes into the nearest end bucket.
Json ScoreHistogram(const tallyctl::SessionRequest& request, const std::vector<double>& scores) {
    const std::vector<uint8_t>& r = request.record;
    // Byte 1's low four bits give the decimals; bytes 2 and 6 hold the upper and lower limits as
    // encoded decimals.
    const int decimals = r[1] & 0x0F;
    const double upper = std::stod(recordtext::EncodedDecimal::FromBytes(&r[2]).Text());
    const double lower = std::stod(recordtext::EncodedDecimal::FromBytes(&r[6]).Text());
    const double range = upper - lower;
    // Whole-number buckets apply only with 0 decimals and a range of 0-9. Limits 0 and 5 give 6
    // buckets, 0 through 5, each with the same from and to.
    const bool perWhole = decimals == 0 && range >= 0 && range < 10;
    const int n = perWhole ? static_cast<int>(range) + 1 : 10;
    // Otherwise there are 10 equal buckets; an empty or reversed range falls back to a width of 1.
    const double width = perWhole ? 1.0 : (range > 0 ? range / n : 1.0);
    std::vector<size_t> counts(n, 0);
    for (const double score : scores) {
        // With limits 0 and 100 and width 10, a score of 100 gives 10 and is clamped into the last
        // bucket; a score of -3 goes into the first.
        double at = std::floor((score - lower) / width);
        if (!(at >= 0)) at = 0;  // also NaN
        counts[static_cast<size_t>(std::min<double>(at, n - 1))]++;
    }
    Json buckets = Json::array();
    for (int i = 0; i < n; ++i) {
        const double from = lower + i * width;
        Json b{{"from", from}, {"count", counts[i]}};
        // The last bucket ends exactly at upper, avoiding the rounding of lower + 10 × width.
        b["to"] = perWhole ? from : (i == n - 1 ? upper : lower + (i + 1) * width);
        buckets.push_back(std::move(b));
    }
    return Json{{"lower", lower}, {"upper", upper}, {"buckets", buckets}};
}

}  // namespace

Hub::Hub(Options options) : m_options(options) {
    // The event thread starts at construction and waits on m_inCv, so callbacks can Post as soon
    // as Open registers them.
    m_thread = std::thread([this] { EventLoop(); });
    pthread_setname_np(m_thread.native_handle(), "tallyd-events");
}

Hub::~Hub() {
    // Engine servers are destroyed first, so no callback can Post once the thread is told to stop.
    // The thread still handles whatever was queued before it returns.
    for (auto& g : m_gateways) {
        if (g->handle) DestoryBromServer(g->handle);  // waits for its callbacks
        std::lock_guard<std::mutex> lock(g_serversMu);
        g_servers.erase(g->handle);
    }
    {
        std::lock_guard<std::mutex> g(m_inMu);
        m_stop = true;
    }
    m_inCv.notify_all();
    m_thread.join();
}

bool Hub::Open(const std::vector<GatewayLink>& gateways, std::string& why) {
    for (const GatewayLink& link : gateways) {
        auto g = std::make_unique<Gateway>();
        g->link = link;
        if (link.serial && !link.serialPath.empty()) {
            // A device path must map to a port number in the uartkit configuration file; 0 means
            // there is no mapping and the gateway is refused.
            g->link.serialPort = uartkit::PortNumberOfPath(link.serialPath, uartkit::DefaultConfigPath());
            if (g->link.serialPort == 0)
                return why = "no serial port number opens " + link.serialPath + ": map it to one in " +
                             uartkit::DefaultConfigPath() + ", section SERIAL (docs/serial-ports.md)",
                       false;
        }
        // The gateway's index in m_gateways is what Deliver stamps on every item it posts.
        const size_t index = m_gateways.size();
        g->handle = CreateBromServer(static_cast<uint32_t>(index));
        if (g->handle == 0) return why = "could not create a vote server", false;
        {
            // Registered before the callbacks are set, so the first callback already finds this
            // Hub.
            std::lock_guard<std::mutex> lock(g_serversMu);
            g_servers[g->handle] = {this, index};
        }
        Registercallback(g->handle, BROM_CB_ERROR, reinterpret_cast<BromCallback>(&OnError));
        Registercallback(g->handle, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&OnRegister));
        Registercallback(g->handle, BROM_CB_SESSION, reinterpret_cast<BromCallback>(&OnSession));
        Registercallback(g->handle, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&OnResult));
        Registercallback(g->handle, BROM_CB_ACK, reinterpret_cast<BromCallback>(&OnAck));
        const uintptr_t h = g->handle;
        Gateway& ref = *g;
        // Stored before it is opened, so a gateway whose open fails still has its handle destroyed
        // by the destructor. Open stops at the first failure, and the gateways after it are never
        // created.
        m_gateways.push_back(std::move(g));
        const int ok = link.serial
                           ? OpenBromSerialServer(h, ref.link.serialPort, link.baud)
                           : OpenBromUDPServer(h, link.localIp.c_str(), link.localPort, link.host.c_str(), link.port);
        // Only a return of 1 counts as opened.
        if (ok != 1) return why = "could not open the gateway at " + link.Text(), false;
        std::lock_guard<std::mutex> lock(m_mu);
        ref.open = true;
    }
    return true;
}

uintptr_t Hub::HandleOf(size_t gateway) const { return m_gateways[gateway]->handle; }

Json Hub::Gateways() const {
    Json list = Json::array();
    for (size_t i = 0; i < m_gateways.size(); ++i) {
        const Gateway& g = *m_gateways[i];
        // Index and link never change after Open, so they are read without the lock; open and
        // registration are written by other threads and are read under m_mu.
        Json item{{"index", i}, {"link", g.link.Text()}};
        {
            std::lock_guard<std::mutex> lock(m_mu);
            item["open"] = g.open;
            item["registration"] = g.registration;
        }
        TeshDevID_ id{};
        BromHardwareInfo_ hw{};
        // Hardware information is asked for on each call; until the gateway has answered, the call
        // does not return 1 and the field is null.
        if (GetBromHardwareInfo(g.handle, &id, &hw) == 1) {
            item["hardware"] = Json{{"id", recordtext::KeypadText(id)},
                                    {"name", Field(hw.DevName, sizeof hw.DevName)},
                                    {"feature", Field(hw.FeatureCode, sizeof hw.FeatureCode)},
                                    {"channel", hw.Channel},
                                    {"powerOffTime", hw.PowOffTime},
                                    {"keyBeep", hw.KeyBeep != 0},
                                    {"statusReport", hw.StatusReport != 0}};
        } else {
            item["hardware"] = nullptr;  // asked for; known once the gateway answers
        }
        list.push_back(std::move(item));
    }
    return Json{{"gateways", list}};
}

Json Hub::Session() const {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_session) return Json{{"session", nullptr}};
    Json s = m_session->description;
    s["sent"] = m_session->sent;
    // Counts every record of the session, including those dropped from the bounded list.
    s["records"] = m_session->records.size() + m_session->recordsDropped;
    s["answered"] = m_session->tally->Answered();
    s["seen"] = m_session->seen.size();
    return Json{{"session", s}};
}

Json Hub::Tally() const {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_session) return Json{{"tally", nullptr}};
    std::ostringstream out;
    m_session->tally->PrintJson(out);
    // The tally prints itself as JSON text, which is parsed back so that seen and, for score
    // sessions, the histogram can be added.
    Json t = Json::parse(out.str());
    t["tally"]["seen"] = m_session->seen.size();
    if (m_session->description["kind"] == "score")
        t["tally"]["histogram"] = ScoreHistogram(m_session->request, m_session->tally->Scores(tallyctl::kRecScore));
    return t;
}

Json Hub::Records(uint64_t since) const {
    std::lock_guard<std::mutex> lock(m_mu);
    Json list = Json::array();
    if (m_session) {
        // Only records numbered above since are returned. With eventLimit 3 and 5 records, records
        // holds numbers 3-5, first is 3, and since 3 returns numbers 4 and 5.
        const uint64_t first = m_session->recordsDropped + 1;  // number of records[0]
        for (size_t i = 0; i < m_session->records.size(); ++i)
            if (first + i > since) list.push_back(m_session->records[i]);
    }
    return Json{{"records", list}};
}

Json Hub::Display() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return Json{{"hidden", m_hidden}};
}

// ---- requests ------------------------------------------------------------------------

namespace {

bool IsSwitch(const std::string& option) {
    // Options that take no value: true adds them, false leaves them out.
    for (const char* s : {"--letters", "--modify", "--auto-submit", "--secret", "--true-false", "--negative"})
        if (option == s) return true;
    return false;
}

// A whole-number field read as the command line's text; false when it is not one.
bool WholeText(const Json& v, std::string& text) {
    // Only JSON integers pass, and dump gives their plain digits (20 becomes "20"), so fractions
    // and numeric strings are refused.
    if (v.is_number_integer()) return text = v.dump(), true;
    return false;
}

bool KeypadField(const Json& body, bool allowAll, TeshDevID_& id, bool& all, std::string& why) {
    const auto it = body.find("keypad");
    // A missing or non-string keypad field is refused with the expected form, mentioning "all"
    // only where it is allowed.
    if (it == body.end() || !it->is_string())
        return why =
                   std::string("keypad: a keypad identifier such as \"88-201128-3\"") + (allowAll ? " or \"all\"" : ""),
               false;
    if (!tallyctl::ParseKeypadId(it->get<std::string>(), id, all, why)) return why = "keypad: " + why, false;
    if (all && !allowAll) return why = "keypad: one keypad, not \"all\"", false;
    return true;
}

// A missing field takes the fallback when there is one and is otherwise required; a present one
// must be an integer within low-high.
bool IntField(const Json& body, const char* name, long low, long high, std::optional<long> fallback, long& value,
              std::string& why) {
    const auto it = body.find(name);
    if (it == body.end()) {
        if (fallback) return value = *fallback, true;
        return why = std::string(name) + " is required", false;
    }
    // The bounds are compared on the long long value before narrowing to long.
    if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high)
        return why = std::string(name) + ": a whole number " + std::to_string(low) + "-" + std::to_string(high), false;
    value = static_cast<long>(it->get<long long>());
    return true;
}

// Refuses any field not in allowed, so misspelt fields are reported instead of ignored.
bool OnlyFields(const Json& body, std::initializer_list<const char*> allowed, std::string& why) {
    for (const auto& [name, value] : body.items()) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || name == a;
        if (!ok) return why = "unknown field \"" + name + "\"", false;
    }
    return true;
}

}  // namespace

Reply Hub::StartSession(const Json& body) {
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
    const auto kindIt = body.find("kind");
    if (kindIt == body.end() || !kindIt->is_string())
        return Error(400,
                     "kind: idle, vote, race, multi, score, exam-election, exam-choice, exam-score, "
                     "homework-out, homework-in or commtest");
    const std::string kindName = kindIt->get<std::string>();
    auto state = std::make_unique<SessionState>();
    tallyctl::SessionRequest& q = state->request;
    // pair has a kind but is refused here by name.
    q.kind = tallyctl::FindSessionKind(kindName);
    if (q.kind == nullptr || kindName == "pair")
        return Error(400, kindName == "pair" ? "pair: keypad pairing is not offered through the vote server API"
                                             : "kind: unknown session kind \"" + kindName + "\"");
    const auto& allowed = tallyctl::KindOptions().at(kindName);
    std::map<std::string, std::string> given;
    long id = 0;
    for (const auto& [name, value] : body.items()) {
        if (name == "kind") continue;
        if (name == "id") {
            if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 65535)
                return Error(400, "id: a session identifier 1-65535");
            id = static_cast<long>(value.get<long long>());
            continue;
        }
        if (name == "expect") {
            if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 1000000)
                return Error(400, "expect: a number of keypads, 1-1000000");
            q.expect = static_cast<int>(value.get<long long>());
            continue;
        }
        // Each remaining field is the option of the same name with "--" put in front, so "choose"
        // becomes --choose. It must be an option of some kind, or it is unknown, and also one of
        // this kind's options.
        const std::string option = "--" + name;
        bool known = false;
        for (const auto& [k, options] : tallyctl::KindOptions())
            for (const std::string& o : options) known = known || o == option;
        if (!known) return Error(400, "unknown field \"" + name + "\"");
        bool applies = false;
        for (const std::string& o : allowed) applies = applies || o == option;
        if (!applies) return Error(400, kindName + ": " + name + " does not apply to this kind");
        std::string text;
        if (IsSwitch(option)) {
            if (!value.is_boolean()) return Error(400, kindName + ": " + name + ": true or false");
            if (value.get<bool>()) given[option] = "";
        } else if (option == "--upper" || option == "--lower") {
            if (value.is_string())
                given[option] = value.get<std::string>();
            else if (value.is_number())
                given[option] = value.dump();
            else
                return Error(400, kindName + ": " + name + ": a decimal number, best as text (\"12.5\")");
        } else if (option == "--simulate") {
            if (!value.is_string()) return Error(400, kindName + ": simulate: vote, score or multi");
            given[option] = value.get<std::string>();
        } else {
            if (!WholeText(value, text)) return Error(400, kindName + ": " + name + ": a whole number");
            given[option] = text;
        }
    }
    std::string why;
    // BuildSessionRecord checks the options as the command line would, so its reasons lose their
    // dashes to match the field names.
    if (!tallyctl::BuildSessionRecord(given, q, why)) return Error(400, StrippedMessage(why));
    // Held while the session goes out, so that the event thread files the
    // gateways' replies after the session's own event and into its record.
    std::unique_lock<std::mutex> lock(m_mu);
    if (id == 0) {
        // Records carry the identifier's low 8 bits; 0 marks status replies.
        const unsigned last = m_session ? (m_session->request.id & 0xFF) : 0;
        // Without an id, the next one follows the last session's low 8 bits, cycling 1-255. After
        // 0 or no session it is 1, after 254 it is 255, and after 255 it is 1 again.
        id = static_cast<long>(last % 255 + 1);
    }
    q.id = static_cast<uint16_t>(id);
    q.idGiven = true;

    const std::vector<uint8_t>& r = q.record;
    // The four flags passed to every sender are bits of record byte 0.
    const unsigned char flags[4] = {static_cast<unsigned char>(r[0] & tallyctl::kFlagLetters ? 1 : 0),
                                    static_cast<unsigned char>(r[0] & tallyctl::kFlagModify ? 1 : 0),
                                    static_cast<unsigned char>(r[0] & tallyctl::kFlagAutoSubmit ? 1 : 0),
                                    static_cast<unsigned char>(r[0] & tallyctl::kFlagSecret ? 1 : 0)};
    // Reads a big-endian 16-bit field: bytes 0x01 and 0x02 give 258.
    const auto be16 = [&](size_t at) { return static_cast<unsigned short>(r[at] << 8 | r[at + 1]); };
    const auto decimal = [&](size_t at) { return recordtext::EncodedDecimal::FromBytes(&r[at]).Text(); };
    const auto send = [&](uintptr_t h) -> int {
        const unsigned short sid = q.id;
        if (kindName == "idle") return SndSetSessionIndle(h, sid, flags);
        if (kindName == "vote") return SndSetSessionVote(h, sid, r[2], r[1], flags);
        if (kindName == "race") return SndSetSessionQiangda(h, sid, flags);
        if (kindName == "multi") return SndSetSessionMSelect(h, sid, r[1], r[2], flags);
        if (kindName == "score")
            return SndSetSessionPF(h, sid, r[1] & 0x0F, decimal(2).c_str(), decimal(6).c_str(), (r[1] & 0x80) != 0,
                                   flags);
        if (kindName == "exam-score")
            return SndSetSessionKSPF(h, sid, r[1] & 0x0F, decimal(2).c_str(), decimal(6).c_str(), (r[1] & 0x80) != 0,
                                     be16(10), flags);
        if (kindName == "exam-election") return SndSetSessionKSxuanju(h, sid, be16(1), be16(3), flags);
        if (kindName == "exam-choice") return SndSetSessionKSxuanze(h, sid, r[1], r[2], be16(3), flags);
        if (kindName == "homework-out") return SndSetSessionZuoyebuzhi(h, sid, r[1], r[2], be16(3), flags);
        if (kindName == "homework-in") return SndSetSessionZuoyeshouji(h, sid, flags);
        if (kindName == "commtest") return SndSetSessionAutoCommTest(h, sid, flags, r[1], r[2], r[3], be16(4));
        return 0;
    };

    Json description = body;
    description["kind"] = kindName;
    description["id"] = q.id;
    for (size_t i = 0; i < m_gateways.size(); ++i) {
        // Each sender returns the frame's sequence number, with 0 meaning it was not sent. Only
        // gateways that sent are listed.
        const int seq = send(HandleOf(i));
        if (seq != 0) state->sent.push_back(Json{{"gateway", i}, {"seq", seq}, {"status", nullptr}});
    }
    // When nothing was sent, state is discarded and the previous session stays current.
    if (state->sent.empty()) return Error(503, "the session was not sent: no gateway is open");
    state->description = description;
    state->tally = std::make_unique<tallyctl::Tally>(state->request);
    Json event{{"type", "session"}, {"session", description}, {"sent", state->sent}};
    {
        m_session = std::move(state);
        // The log keeps the last session and this one: a client that was
        // still catching up on the last one goes on without a reset.
        while (!m_log.empty() && m_log.front().first < m_sessionStart) m_log.pop_front();
        AddEvent(std::move(event));
        // m_seq now numbers this session's own event, which the next StartSession keeps as its
        // pruning point.
        m_sessionStart = m_seq;
        lock.unlock();
    }
    // Called after unlocking, since Notify and Session() both take m_mu, which is not recursive.
    Notify();
    return Reply{200, Session()};
}

Reply Hub::KeypadCommand(const Json& body) {
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
    const auto c = body.find("command");
    if (c == body.end() || !c->is_string()) return Error(400, "command: led, score, timer, power-off or result");
    const std::string command = c->get<std::string>();
    std::string why;
    TeshDevID_ id{};
    bool all = false;
    long a = 0, b = 0, t = 0;
    std::function<int(uintptr_t)> send;
    if (command == "led") {
        if (!OnlyFields(body, {"command", "keypad", "ctrl"}, why) || !KeypadField(body, true, id, all, why) ||
            !IntField(body, "ctrl", 0, 4, std::nullopt, a, why))
            return Error(400, "led: " + why);
        // The senders capture id, all and the values by reference; they are used only in the loop
        // below, while those still live. A null device pointer addresses every keypad.
        send = [&](uintptr_t h) { return SndLedColor(h, all ? nullptr : &id, static_cast<unsigned>(a)); };
    } else if (command == "score") {
        if (!OnlyFields(body, {"command", "keypad", "score", "decimals"}, why) ||
            !KeypadField(body, true, id, all, why) || !IntField(body, "decimals", 0, 7, 0, a, why))
            return Error(400, "score: " + why);
        const auto s = body.find("score");
        if (s == body.end() || !s->is_number()) return Error(400, "score: score: a number");
        const double value = s->get<double>();
        // The display holds at most 16777215 units. For example, 1677.7215 with 4 decimals is
        // 16777215 units and fits, but 1677.7216 does not.
        if (!std::isfinite(value) || std::fabs(value) * std::pow(10.0, a) >= 16777215.5)
            return Error(400, "score: score with " + std::to_string(a) +
                                  " decimals does not fit the display (at most 16777215 units)");
        send = [&, value](uintptr_t h) {
            return SndSetDevDisplayScoure(h, all ? nullptr : &id, static_cast<float>(value), static_cast<int>(a));
        };
    } else if (command == "timer") {
        if (!OnlyFields(body, {"command", "keypad", "kind", "action", "time"}, why) ||
            !KeypadField(body, true, id, all, why))
            return Error(400, "timer: " + why);
        const auto k = body.find("kind"), ac = body.find("action");
        static const std::map<std::string, int> kActions = {{"reset", KEYPAD_TIMER_RESET},
                                                            {"start", KEYPAD_TIMER_START},
                                                            {"pause", KEYPAD_TIMER_PAUSE},
                                                            {"resume", KEYPAD_TIMER_RESUME}};
        if (k == body.end() || !k->is_string() || (*k != "up" && *k != "down"))
            return Error(400, "timer: kind: up or down");
        if (ac == body.end() || !ac->is_string() || !kActions.count(ac->get<std::string>()))
            return Error(400, "timer: action: reset, start, pause or resume");
        const std::string action = ac->get<std::string>();
        b = kActions.at(action);
        a = *k == "up" ? KEYPAD_DISPLAY_COUNT_UP : KEYPAD_DISPLAY_COUNT_DOWN;
        // start needs a time of 1-65535, reset takes an optional time (0 by default), and pause or
        // resume refuse one.
        if (action == "start") {
            if (!IntField(body, "time", 1, 65535, std::nullopt, t, why)) return Error(400, "timer: " + why);
        } else if (action == "reset") {
            if (!IntField(body, "time", 0, 65535, 0, t, why)) return Error(400, "timer: " + why);
        } else if (body.contains("time")) {
            return Error(400, "timer: " + action + " takes no time");
        }
        send = [&](uintptr_t h) {
            return SndSetDevDisplayJS(h, all ? nullptr : &id, static_cast<int>(b), static_cast<int>(a),
                                      static_cast<int>(t));
        };
    } else if (command == "power-off") {
        if (!OnlyFields(body, {"command", "keypad"}, why) || !KeypadField(body, true, id, all, why))
            return Error(400, "power-off: " + why);
        send = [&](uintptr_t h) { return SndSetDevPowOff(h, all ? nullptr : &id); };
    } else if (command == "result") {
        if (!OnlyFields(body, {"command", "keypad", "question"}, why) || !KeypadField(body, false, id, all, why) ||
            !IntField(body, "question", 1, 65536, std::nullopt, a, why))
            return Error(400, "result: " + why);
        // Questions are numbered from 1 in the API and from 0 for the sender: question 65536 is
        // sent as 65535. It needs one keypad, not all.
        send = [&](uintptr_t h) { return SndGetDevResult(h, &id, static_cast<unsigned short>(a - 1)); };
    } else {
        return Error(400, "command: led, score, timer, power-off or result");
    }
    Json sent = Json::array();
    for (size_t i = 0; i < m_gateways.size(); ++i) {
        const int seq = send(HandleOf(i));
        if (seq != 0) sent.push_back(Json{{"gateway", i}, {"seq", seq}});
    }
    if (sent.empty()) return Error(503, command + ": not sent: no gateway is open");
    return Reply{200, Json{{"command", command}, {"sent", sent}}};
}

Reply Hub::SetDisplay(const Json& body) {
    std::string why;
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
    if (!OnlyFields(body, {"hidden"}, why)) return Error(400, why);
    const auto h = body.find("hidden");
    if (h == body.end() || !h->is_boolean()) return Error(400, "hidden: true or false");
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // An event is added only when the value changes, but listeners are notified and the reply
        // is sent either way.
        if (m_hidden != h->get<bool>()) {
            m_hidden = h->get<bool>();
            AddEvent(Json{{"type", "display"}, {"hidden", m_hidden}});
        }
    }
    Notify();
    return Reply{200, Display()};
}

// ---- events ----------------------------------------------------------------------------

void Hub::Post(Incoming item) {
    // The onPost hook runs on the posting thread, before the item is queued.
    if (m_options.onPost) m_options.onPost(item);
    {
        std::lock_guard<std::mutex> g(m_inMu);
        m_in.push_back(std::move(item));
        // m_posted and m_handled count items, which lets Flush wait for a given point in the
        // queue.
        ++m_posted;
    }
    m_inCv.notify_all();
}

void Hub::Flush() {
    std::unique_lock<std::mutex> g(m_inMu);
    const uint64_t target = m_posted;
    // Waits only for the items posted before the call; later ones may still be pending. Stopping
    // also ends the wait.
    m_inCv.wait(g, [&] { return m_handled >= target || m_stop; });
}

void Hub::EventLoop() {
    std::unique_lock<std::mutex> g(m_inMu);
    for (;;) {
        // Ends only once stopped with nothing queued, so items posted before the stop are still
        // handled.
        m_inCv.wait(g, [&] { return m_stop || !m_in.empty(); });
        if (m_in.empty() && m_stop) return;
        std::deque<Incoming> batch;
        // The batch is handled without m_inMu, so callbacks can keep posting while Handle runs.
        // Listeners are notified once per batch.
        batch.swap(m_in);
        g.unlock();
        for (const Incoming& item : batch) Handle(item);
        Notify();
        g.lock();
        // Counted only after the whole batch is handled and notified, so a Flush that returns has
        // seen its events in the log.
        m_handled += batch.size();
        m_inCv.notify_all();
    }
}

void Hub::Handle(const Incoming& in) {
    std::lock_guard<std::mutex> lock(m_mu);
    switch (in.kind) {
        case BROM_CB_ERROR:
            AddEvent(Json{{"type", "error"}, {"gateway", in.gateway}, {"code", in.code}, {"text", in.text}});
            break;
        case BROM_CB_REGISTER: {
            Json reg{{"feature", in.feature}, {"version", in.version}, {"name", in.name}, {"id", in.id}};
            m_gateways[in.gateway]->registration = reg;
            reg["type"] = "registration";
            reg["gateway"] = in.gateway;
            AddEvent(std::move(reg));
            break;
        }
        case BROM_CB_SESSION: {
            // The reply's status goes to the session's sent entry with the same gateway and frame
            // sequence number.
            if (m_session)
                for (Json& s : m_session->sent)
                    if (s["gateway"] == in.gateway && s["seq"] == in.seq) s["status"] = in.status;
            // "seq" is the event's own number; the frame's SeqNo goes as "frame".
            AddEvent(
                Json{{"type", "session-reply"}, {"gateway", in.gateway}, {"frame", in.seq}, {"status", in.status}});
            break;
        }
        case BROM_CB_ACK:
            AddEvent(Json{{"type", "ack"},
                          {"gateway", in.gateway},
                          {"keypad", in.id},
                          {"frame", in.seq},
                          {"command", in.tlvType},
                          {"status", in.status}});
            break;
        case BROM_CB_RESULT: {
            // Letters apply only while a session asked for them; the record is decoded from the
            // keypad's value bytes rebuilt by ToTlvValue.
            const bool letters = m_session && m_session->request.letters;
            uint8_t value[16];
            ToTlvValue(in.tlvType, in.record, value);
            const recordtext::DecodedRecord d = recordtext::DecodeRecord(in.tlvType, value, 16, letters);
            const std::string keypad = recordtext::KeypadText(d.keypad);
            bool counted = false;
            Json record{{"gateway", in.gateway}, {"session", in.sessionId},
                        {"keypad", keypad},      {"type", d.typeName},
                        {"text", d.text},        {"value", Json::parse(d.json, nullptr, false)}};
            if (m_session) {
                // The tally decides whether a record counts, given the session id's low 8 bits. A
                // record arriving with no session is logged as an event but not kept or numbered.
                counted = m_session->tally->Add(d, static_cast<uint8_t>(m_session->request.id));
                m_session->seen[keypad] = true;
                record["number"] = m_session->records.size() + m_session->recordsDropped + 1;
                record["counted"] = counted;
                m_session->records.push_back(record);
                // The record list is bounded by the same limit as the event log.
                if (m_session->records.size() > m_options.eventLimit) {
                    m_session->records.erase(m_session->records.begin());
                    ++m_session->recordsDropped;
                }
                // Added only after the record is stored, so these running totals go to the event
                // but not into the kept record.
                record["answered"] = m_session->tally->Answered();
                record["seen"] = m_session->seen.size();
            } else {
                record["counted"] = false;
            }
            AddEvent(Json{{"type", "record"}, {"record", std::move(record)}});
            break;
        }
        default: break;
    }
}

// Callers hold m_mu. Each event gets the next number, and its text is serialized once and shared
// between readers.
void Hub::AddEvent(Json event) {
    event["seq"] = ++m_seq;
    m_log.emplace_back(m_seq, std::make_shared<const std::string>(event.dump()));
    while (m_log.size() > m_options.eventLimit) m_log.pop_front();
}

void Hub::Notify() {
    // Listeners are copied under m_mu and called without it, so a listener may call EventsAfter,
    // Subscribe or Unsubscribe without deadlock.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto& [id, fn] : m_listeners) listeners.push_back(fn);
    }
    for (auto& fn : listeners) fn();
}

Hub::Batch Hub::EventsAfter(uint64_t since, size_t max) const {
    std::lock_guard<std::mutex> lock(m_mu);
    Batch b;
    // first is the number of the oldest kept event; an empty log gives m_seq + 1, so a reader that
    // is up to date gets nothing.
    b.first = m_log.empty() ? m_seq + 1 : m_log.front().first;
    b.last = m_seq;
    // A reader behind the oldest kept event gets reset and resumes from there. With events 5-10
    // kept, since 2 becomes 4 and the batch starts at 5.
    if (since + 1 < b.first && since < m_seq) {
        b.reset = true;
        since = b.first - 1;
    }
    if (since > m_seq) {  // a number never given out: start from what is kept
        b.reset = true;
        since = b.first - 1;
    }
    // With events 5-10 kept and since 10, start is 6, which equals the log's size, so the batch is
    // empty.
    const size_t start = since + 1 - b.first;  // index of the first wanted
    for (size_t i = start; i < m_log.size() && b.events.size() < max; ++i) b.events.push_back(m_log[i]);
    return b;
}

uint64_t Hub::LastSeq() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_seq;
}

int Hub::Subscribe(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Ids only ever increase, so an unsubscribed id is never reused.
    const int id = m_nextListener++;
    m_listeners[id] = std::move(notify);
    return id;
}

void Hub::Unsubscribe(int id) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_listeners.erase(id);
}

}  // namespace tallyd
