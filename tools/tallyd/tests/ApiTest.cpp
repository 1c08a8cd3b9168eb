// tallyd over real sockets on 127.0.0.1, with Beast as the client: a vote
// against the simulated gateway with scripted keypads streamed over WebSocket
// and Server-Sent Events, reconnection with the last sequence number, the
// tally; every safety rule with a table of refused requests that change
// nothing; and a client that stops reading dropped while another gets every
// event.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Hub.h"
#include "LeakCounts.h"
#include "Server.h"
#include "SessionParams.h"
#include "TestLog.h"
#include "bromhub/bromhub.h"
#include "gatewaysim/Simulator.h"
#include "iportlink/MessageBox.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace gs = gatewaysim;
using tcp = asio::ip::tcp;
using tallyd::Json;
using Clock = std::chrono::steady_clock;

// Reached only when something is broken; generous for ThreadSanitizer.
constexpr std::chrono::milliseconds kLimit = 20s;

int QuietMessageBox(void*, const char*, const char*, unsigned) { return IDOK; }
// Hands the "tallyd" log environment a message box callback that answers every box with IDOK.
testsupport::LogEnvironment* const g_env = testsupport::AddLogEnvironment("tallyd", QuietMessageBox);

// Same as testsupport::Eventually, with kLimit as the default limit.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return testsupport::Eventually(done, limit);
}

// `body` is parsed only when Content-Type is exactly application/json and is otherwise left null;
// `text` always holds the raw body, so error checks work even on non-JSON replies.
struct Answer {
    int status = 0;
    Json body;
    std::string contentType;
    std::string text;
};

// One request on a connection of its own.
Answer Call(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
            const std::map<std::string, std::string>& headers = {}) {
    // A private io_context and socket per call, all synchronous, so no keep-alive or parser state
    // carries from one request to the next.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 is HTTP/1.1 in Beast's version encoding.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Any POST or PUT gets a JSON Content-Type even with an empty body, so a refusal for a wrong
    // content type has to be asked for explicitly.
    if (!body.empty() || method == http::verb::post || method == http::verb::put)
        req.set(http::field::content_type, "application/json");
    // Caller headers are set after the defaults and replace them, which is how the safety cases
    // send their own Host or Content-Type.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, which the server needs to find the end of the request.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's body limit to 16 MiB so large answers such as record lists are read
    // whole instead of failing.
    parser.body_limit(16 * 1024 * 1024);
    http::read(socket, buffer, parser);
    const auto& res = parser.get();
    Answer a;
    a.status = res.result_int();
    a.text = res.body();
    a.contentType = std::string(res[http::field::content_type]);
    // Parsing without exceptions: a malformed JSON body leaves an unusable value rather than
    // throwing out of the helper.
    if (a.contentType == "application/json") a.body = Json::parse(a.text, nullptr, false);
    return a;
}

// The JSON is dumped and sent as a POST; `Call` adds the JSON Content-Type for it.
Answer Post(uint16_t port, const std::string& target, const Json& body) {
    return Call(port, http::verb::post, target, body.dump());
}

// An event stream client (WebSocket or SSE) reading on a thread of its own.
class StreamClient {
public:
    // `target` with its query; `lastEventId` for SSE; `read` false: connects
    // and never reads (a stalled class display).
    static std::unique_ptr<StreamClient> WebSocket(uint16_t port, const std::string& target, bool read = true,
                                                   int receiveBuffer = 0) {
        // Built with `new` because the constructor is private.
        auto c = std::unique_ptr<StreamClient>(new StreamClient());
        c->m_ws = std::make_unique<websocket::stream<tcp::socket>>(c->m_ioc);
        tcp::socket& s = c->m_ws->next_layer();
        // The socket is opened before connecting so the receive buffer size is in place for the
        // whole connection; a small one makes the kernel queue fill quickly.
        s.open(tcp::v4());
        if (receiveBuffer) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // The raw descriptor lets the destructor shut down whichever transport is in use.
        c->m_fd = s.native_handle();
        // The handshake runs synchronously on the caller's thread, before any reader exists; a
        // refused upgrade throws out of this factory.
        c->m_ws->handshake("127.0.0.1:" + std::to_string(port), target);
        // With `read` false no thread is started, so unread frames pile up in the socket buffers
        // and the server sees a client that has stopped reading. The thread uses the raw pointer;
        // the destructor joins it before the members go.
        if (read) c->m_thread = std::thread([p = c.get()] { p->ReadWebSocket(); });
        return c;
    }
    static std::unique_ptr<StreamClient> Sse(uint16_t port, const std::string& target,
                                             const std::string& lastEventId = "") {
        auto c = std::unique_ptr<StreamClient>(new StreamClient());
        c->m_socket = std::make_unique<tcp::socket>(c->m_ioc);
        c->m_socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        c->m_fd = c->m_socket->native_handle();
        // The request is written by hand rather than through Beast, so the reader can see the raw
        // response head and the event blocks as sent.
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\n";
        // Last-Event-ID is sent only when given; it resumes the stream after that number.
        if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
        // The empty line that ends the request head.
        asio::write(*c->m_socket, asio::buffer(req + "\r\n"));
        c->m_thread = std::thread([p = c.get()] { p->ReadSse(); });
        return c;
    }
    // Shutting the socket down first makes the reader thread's blocking read fail and return, so
    // the join cannot hang.
    ~StreamClient() {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
    }

    // Returns a copy taken under the lock, so the caller can look at it while the reader thread
    // keeps appending.
    std::vector<Json> Messages() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_messages;
    }
    // Waits until `done` holds for the messages so far.
    bool WaitFor(const std::function<bool(const std::vector<Json>&)>& done) {
        std::unique_lock<std::mutex> g(m_mu);
        // The predicate is rechecked under the lock on every notification; the result is false if
        // it still fails after kLimit.
        return m_cv.wait_for(g, kLimit, [&] { return done(m_messages); });
    }
    // Looks only at the last message and needs a `seq` field in it: for example, a reset message
    // as the last one does not satisfy the wait.
    bool WaitForSeq(uint64_t seq) {
        return WaitFor([seq](const std::vector<Json>& m) {
            return !m.empty() && m.back().contains("seq") && m.back()["seq"].get<uint64_t>() >= seq;
        });
    }
    // SSE: the id lines, in order.
    std::vector<uint64_t> Ids() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_ids;
    }
    std::string SseHead() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_head;
    }

private:
    StreamClient() = default;

    // Every message, parsed or not, wakes all waiters after it is stored.
    void Add(Json j) {
        std::lock_guard<std::mutex> g(m_mu);
        m_messages.push_back(std::move(j));
        m_cv.notify_all();
    }

    // Each read returns one whole WebSocket message into a fresh buffer; any error, including a
    // close or the destructor's shutdown, ends the thread.
    void ReadWebSocket() {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            m_ws->read(buffer, ec);
            if (ec) return;
            // A message that does not parse is still appended, so message counts stay one per
            // frame.
            Add(Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
        }
    }

    // First cuts off the HTTP response head at CRLF CRLF, then splits the rest into events at each
    // blank line (LF LF).
    void ReadSse() {
        std::string pending;
        bool headDone = false;
        char chunk[4096];
        for (;;) {
            beast::error_code ec;
            const size_t n = m_socket->read_some(asio::buffer(chunk), ec);
            if (ec) return;
            pending.append(chunk, n);
            if (!headDone) {
                // The head may arrive over several reads; nothing is parsed until it is complete.
                const size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_head = pending.substr(0, end);
                }
                // The 4 separator bytes are removed with the head; the same read may already hold
                // the first events, so parsing goes on below.
                pending.erase(0, end + 4);
                headDone = true;
            }
            // Loops because one read may carry several events; a trailing partial event stays in
            // `pending` until later bytes complete it.
            for (size_t end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
                const std::string block = pending.substr(0, end);
                pending.erase(0, end + 2);
                std::istringstream lines(block);
                Json data;
                // `id:` lines go to `m_ids` and a `data:` line becomes the message; a block with
                // no data line still adds a null message.
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("id: ", 0) == 0) {
                        std::lock_guard<std::mutex> g(m_mu);
                        m_ids.push_back(std::stoull(line.substr(4)));
                    }
                    if (line.rfind("data: ", 0) == 0) data = Json::parse(line.substr(6), nullptr, false);
                }
                // One message per event block, in arrival order.
                Add(std::move(data));
            }
        }
    }

    // Declared first so it is destroyed after the sockets built on it.
    asio::io_context m_ioc;
    // Only one of `m_ws` and `m_socket` is set, depending on the factory used.
    std::unique_ptr<websocket::stream<tcp::socket>> m_ws;
    std::unique_ptr<tcp::socket> m_socket;
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Json> m_messages;
    std::vector<uint64_t> m_ids;
    std::string m_head;
};

// Messages without `seq` are skipped; for example, a reset message carries `first` instead.
std::vector<uint64_t> Seqs(const std::vector<Json>& messages) {
    std::vector<uint64_t> out;
    for (const Json& m : messages)
        if (m.contains("seq")) out.push_back(m["seq"].get<uint64_t>());
    return out;
}

// Counts `record` events whose record says `counted`; a missing `counted` counts as false.
size_t CountedRecords(const std::vector<Json>& messages) {
    size_t n = 0;
    for (const Json& m : messages)
        if (m.value("type", "") == "record" && m["record"].value("counted", false)) ++n;
    return n;
}

// ---- a class on the simulated gateway --------------------------------------------------

class TallydLive : public ::testing::Test {
protected:
    // Six simulated keypads; the answer function and the expected tallies below depend on this
    // count.
    static constexpr size_t kKeypads = 6;

    // Builds the chain in order: simulator, then a hub opened on the simulator's port, then a
    // server on a free port. Each step asserts, so a failure stops SetUp before the next.
    void SetUp() override {
        gs::Config c;
        c.registerRepeat = 100ms;
        c.followSender = true;
        c.keypads.count = kKeypads;
        c.keypads.answerWindow = 300ms;
        c.keypads.seed = 7;
        c.logLimit = 5000;
        m_sim = std::make_unique<gs::Simulator>(c);
        ASSERT_TRUE(m_sim->Start()) << m_sim->Error();
        // Keypad i presses key i % 3 + 1 (vote) and, in a race, is the
        // (kKeypads - i)th to press.
        m_sim->SetAnswerFunction([](const gs::SessionRequest&, size_t i, const gs::DeviceId&) {
            // Keypad i answers after 20 * (6 - i) ms with key i % 3 + 1. For i = 0..5 that is 120,
            // 100, 80, 60, 40 and 20 ms, and keys 1, 2, 3, 1, 2, 3: the highest index answers
            // first, and keys 1-3 get two answers each while key 4 gets none.
            std::vector<gs::Answer> a(1);
            a[0].at = std::chrono::milliseconds(20 * (kKeypads - i));
            a[0].value = static_cast<uint32_t>(i % 3 + 1);
            return std::optional<std::vector<gs::Answer>>(a);
        });
        m_hub = std::make_unique<tallyd::Hub>();
        tallyd::GatewayLink g;
        g.host = "127.0.0.1";
        // The hub reaches the simulator at whatever port the simulator bound.
        g.port = m_sim->BoundPort();
        g.localIp = "127.0.0.1";
        std::string why;
        ASSERT_TRUE(m_hub->Open({g}, why)) << why;
        tallyd::ServerOptions o;
        // Port 0 lets the server pick a free port, read back through Port().
        o.port = 0;
        // The page's files come from the folder given by TALLYD_WWW, so page requests can be
        // tested.
        o.www = TALLYD_WWW;
        m_server = std::make_unique<tallyd::Server>(*m_hub, o);
        ASSERT_TRUE(m_server->Start(why)) << why;
        m_port = m_server->Port();
        // Tests start only after the hub reports the gateway's registration, so sessions have an
        // open gateway to go to.
        ASSERT_TRUE(Eventually([&] { return !m_hub->Gateways()["gateways"][0]["registration"].is_null(); }));
    }
    // The server goes first because it holds a reference to the hub; then the hub, whose gateway
    // link points at the simulator, and only then the simulator.
    void TearDown() override {
        m_server.reset();
        m_hub.reset();
        if (m_sim) m_sim->Stop();
    }

    std::unique_ptr<gs::Simulator> m_sim;
    std::unique_ptr<tallyd::Hub> m_hub;
    std::unique_ptr<tallyd::Server> m_server;
    uint16_t m_port = 0;
};

TEST_F(TallydLive, VoteStreamsInOrderAndAReconnectGetsExactlyWhatItMissed) {
    // The health check answers {"ok": true} with no session running.
    const Answer health = Call(m_port, http::verb::get, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, Json({{"ok", true}}));
    const Answer gateways = Call(m_port, http::verb::get, "/api/gateways");
    ASSERT_EQ(gateways.status, 200);
    EXPECT_EQ(gateways.body["gateways"][0]["registration"]["name"], "gatewaysim");
    EXPECT_TRUE(gateways.body["gateways"][0]["open"].get<bool>());

    auto ws = StreamClient::WebSocket(m_port, "/api/events");
    auto sse = StreamClient::Sse(m_port, "/api/events");
    // Both clients are waited for before the session starts, so each sees the session event live
    // and not from a catch-up.
    ASSERT_TRUE(Eventually([&] { return m_server->StreamClients() == 2; }));

    // A session id given in the body comes back in the answer.
    const Answer started = Post(m_port, "/api/session", Json{{"kind", "vote"}, {"grades", 4}, {"id", 7}});
    ASSERT_EQ(started.status, 200) << started.text;
    EXPECT_EQ(started.body["session"]["kind"], "vote");
    EXPECT_EQ(started.body["session"]["id"], 7);

    const auto allCounted = [](const std::vector<Json>& m) { return CountedRecords(m) == kKeypads; };
    // All six records counted on both transports before the sequence checks.
    ASSERT_TRUE(ws->WaitFor(allCounted));
    ASSERT_TRUE(sse->WaitFor(allCounted));
    // After Flush, LastSeq is read and both streams are waited up to it, so the comparisons below
    // see the complete event list.
    m_hub->Flush();
    const uint64_t last = m_hub->LastSeq();
    ASSERT_TRUE(ws->WaitForSeq(last));
    ASSERT_TRUE(sse->WaitForSeq(last));

    // Both streams: what was kept when they connected (registrations), the
    // session, then every event once, numbers consecutive; the SSE ids are
    // the sequence numbers.
    const std::vector<Json> seen = ws->Messages();
    // Walks until the first session event; everything before it has to be a registration, i.e. the
    // kept events a new client is given.
    uint64_t sessionSeq = 0;
    for (const Json& m : seen) {
        if (m["type"] == "session") {
            sessionSeq = m["seq"];
            break;
        }
        EXPECT_EQ(m["type"], "registration");
    }
    ASSERT_NE(sessionSeq, 0u);
    const std::vector<uint64_t> seqs = Seqs(seen);
    // Consecutive numbers mean nothing was lost or sent twice.
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    EXPECT_EQ(Seqs(sse->Messages()), seqs);
    // SSE id lines carry the same numbers as the messages' `seq` fields.
    EXPECT_EQ(sse->Ids(), seqs);
    EXPECT_NE(sse->SseHead().find("text/event-stream"), std::string::npos);

    // The records arrived in the keypads' order (the last keypad first).
    std::vector<std::string> order;
    // Record order follows the answer delays: index 5, at 20 ms, arrives first and index 0, at 120
    // ms, last; the expected names are the simulator's names for those keypads.
    for (const Json& m : seen)
        if (m["type"] == "record") order.push_back(m["record"]["keypad"]);
    ASSERT_EQ(order.size(), kKeypads);
    EXPECT_EQ(order.front(), "88-200101-6");
    EXPECT_EQ(order.back(), "88-200101-1");

    const Answer tally = Call(m_port, http::verb::get, "/api/session/tally");
    ASSERT_EQ(tally.status, 200);
    EXPECT_EQ(tally.body["tally"]["answered"], kKeypads);
    // From the answer function: keys 1, 2 and 3 twice each, key 4 never.
    EXPECT_EQ(tally.body["tally"]["vote"], Json({{"1", 2}, {"2", 2}, {"3", 2}, {"4", 0}}));
    // `since=4` with six records returns records 5 and 6, so the given number itself is excluded.
    const Answer records = Call(m_port, http::verb::get, "/api/session/records?since=4");
    ASSERT_EQ(records.status, 200);
    ASSERT_EQ(records.body["records"].size(), 2u);
    EXPECT_EQ(records.body["records"][0]["number"], 5);

    // Reconnecting with the number of the third record event: exactly the
    // events after it, over both transports.
    uint64_t third = 0;
    // The sequence number of the third record event, used as the resume point.
    size_t n = 0;
    for (const Json& m : seen)
        if (m["type"] == "record" && ++n == 3) third = m["seq"];
    std::vector<uint64_t> missed;
    for (uint64_t s : seqs)
        if (s > third) missed.push_back(s);
    // WebSocket resumes with a `since` query; SSE resumes on its own path with the Last-Event-ID
    // header.
    auto again = StreamClient::WebSocket(m_port, "/api/events?since=" + std::to_string(third));
    auto againSse = StreamClient::Sse(m_port, "/api/events/sse", std::to_string(third));
    ASSERT_TRUE(again->WaitForSeq(last));
    ASSERT_TRUE(againSse->WaitForSeq(last));
    EXPECT_EQ(Seqs(again->Messages()), missed);
    EXPECT_EQ(Seqs(againSse->Messages()), missed);

    // Two sessions later the vote is no longer kept: a number from it gets a
    // reset, then what is kept from the last session's start.
    const Answer first = Post(m_port, "/api/session", Json{{"kind", "idle"}});
    ASSERT_EQ(first.status, 200) << first.text;
    ASSERT_EQ(Post(m_port, "/api/session", Json{{"kind", "idle"}}).status, 200);
    m_hub->Flush();
    ASSERT_TRUE(ws->WaitForSeq(m_hub->LastSeq()));
    uint64_t idleSeq = 0;
    // The first idle session's number is expected as the reset's `first` and as the next message's
    // `seq`.
    for (const Json& m : ws->Messages())
        if (m["type"] == "session" && m["session"]["kind"] == "idle") {
            idleSeq = m["seq"];
            break;
        }
    // Resuming from a number no longer kept: a reset message first, then the kept events from its
    // `first`.
    auto old = StreamClient::WebSocket(m_port, "/api/events?since=" + std::to_string(third));
    ASSERT_TRUE(old->WaitForSeq(m_hub->LastSeq()));
    const std::vector<Json> fromOld = old->Messages();
    EXPECT_EQ(fromOld[0]["type"], "reset");
    EXPECT_EQ(fromOld[0]["first"], idleSeq);
    EXPECT_EQ(fromOld[1]["seq"], idleSeq);
    // The first stream still got every event once, in order.
    const std::vector<uint64_t> all = Seqs(ws->Messages());
    // The original stream was not disturbed by the reset sent to the later client.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1);
}

// The C API hands results as its own decoded records (scores as floats,
// 32-bit option masks, 0 for no key); the service reports them as the
// keypads sent them.
TEST_F(TallydLive, RecordsReadAsTheKeypadsSentThem) {
    // One case: the session body, the question index the keypad answers, the raw value it sends,
    // and the value the record should show.
    struct Row {
        Json session;
        uint16_t question;
        uint32_t value;
        Json want;  // the record's value
    };
    // Worked cases: digits 125 with 1 decimal read 12.5; question index 2 is reported as question
    // 3; mask 0x5 reads options 1 and 3; mask 0x81 reads options 1 and 8; key 9 in a 4-grade vote
    // reads as no key (null).
    const std::vector<Row> rows = {
        {{{"kind", "score"}, {"decimals", 1}, {"upper", "100"}},
         0,
         gs::Decimal{false, 1, 125}.Word(),
         {{"score", 12.5}}},
        {{{"kind", "score"}, {"decimals", 2}, {"upper", "100"}},
         0,
         gs::Decimal{false, 2, 9907}.Word(),
         {{"score", 99.07}}},
        {{{"kind", "exam-score"}, {"questions", 3}, {"upper", "100"}},
         2,
         gs::Decimal{false, 0, 40}.Word(),
         {{"question", 3}, {"score", 40}}},
        {{{"kind", "exam-choice"}, {"questions", 3}, {"options", 4}, {"choose", 2}},
         1,
         0x5,
         {{"question", 2}, {"options", {1, 3}}}},
        {{{"kind", "exam-election"}, {"questions", 3}}, 1, 2, {{"question", 2}, {"key", 2}}},
        {{{"kind", "multi"}, {"options", 8}}, 0, 0x81, {{"options", {1, 8}}}},
        {{{"kind", "vote"}, {"grades", 4}}, 0, 9, {{"key", nullptr}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.session.dump());
        // The row is captured by reference and outlives the session; only keypad 0 answers and the
        // others return an empty list.
        m_sim->SetAnswerFunction([&row](const gs::SessionRequest&, size_t i, const gs::DeviceId&) {
            std::vector<gs::Answer> a;
            if (i == 0) a.push_back(gs::Answer{std::chrono::milliseconds(0), row.question, row.value});
            return std::optional<std::vector<gs::Answer>>(a);
        });
        ASSERT_EQ(Post(m_port, "/api/session", row.session).status, 200);
        // Each row starts a new session and expects exactly one record, the one from keypad 0.
        ASSERT_TRUE(Eventually([&] { return m_hub->Records(0)["records"].size() == 1; }));
        const Json record = m_hub->Records(0)["records"][0];
        EXPECT_EQ(record["value"], row.want) << record.dump();
    }
}

TEST_F(TallydLive, RaceOrderAndHideSwitchReachTheStream) {
    auto ws = StreamClient::WebSocket(m_port, "/api/events");
    ASSERT_TRUE(Eventually([&] { return m_server->StreamClients() == 1; }));
    const Answer race = Post(m_port, "/api/session", Json{{"kind", "race"}});
    ASSERT_EQ(race.status, 200);
    ASSERT_TRUE(ws->WaitFor([](const std::vector<Json>& m) { return CountedRecords(m) == kKeypads; }));
    // The gateway's reply names the session's frame, beside the event's own number.
    const Json frame = race.body["session"]["sent"][0]["seq"];
    ASSERT_TRUE(ws->WaitFor([&](const std::vector<Json>& m) {
        for (const Json& e : m)
            if (e["type"] == "session-reply" && e["frame"] == frame && e["status"] == 0) return true;
        return false;
    }));
    const Answer tally = Call(m_port, http::verb::get, "/api/session/tally");
    // One race entry per keypad, in press order.
    ASSERT_EQ(tally.body["tally"]["race"].size(), kKeypads);
    // Keypad 6 pressed first, keypad 1 last.
    for (size_t i = 0; i < kKeypads; ++i)
        EXPECT_EQ(tally.body["tally"]["race"][i]["keypad"], "88-200101-" + std::to_string(kKeypads - i));

    // The display change answers with the new state and reaches the stream as a `display` event.
    const Answer hidden = Call(m_port, http::verb::put, "/api/display", Json{{"hidden", true}}.dump());
    ASSERT_EQ(hidden.status, 200);
    EXPECT_EQ(hidden.body, Json({{"hidden", true}}));
    ASSERT_TRUE(ws->WaitFor([](const std::vector<Json>& m) {
        return m.back().value("type", "") == "display" && m.back()["hidden"] == true;
    }));
    EXPECT_EQ(Call(m_port, http::verb::get, "/api/display").body, Json({{"hidden", true}}));

    // A keypad command goes to the gateway and its number comes back.
    const Answer led = Post(m_port, "/api/keypads/command", Json{{"command", "led"}, {"keypad", "all"}, {"ctrl", 2}});
    ASSERT_EQ(led.status, 200) << led.text;
    EXPECT_NE(led.body["sent"][0]["seq"], 0);
    // A power-off is acknowledged through the C API's callback 6, naming its frame.
    const Answer off = Post(m_port, "/api/keypads/command", Json{{"command", "power-off"}, {"keypad", "88-200101-1"}});
    ASSERT_EQ(off.status, 200) << off.text;
    // The power-off's frame number, which the later `ack` event has to name.
    const Json offFrame = off.body["sent"][0]["seq"];
    ASSERT_TRUE(ws->WaitFor([&](const std::vector<Json>& m) {
        for (const Json& e : m)
            if (e["type"] == "ack" && e["frame"] == offFrame) return true;
        return false;
    }));
}

TEST_F(TallydLive, EveryKindGoesOutAsTallyctlSendsIt) {
    // The JSON body and the `tallyctl session` arguments that mean the same:
    // the gateway must receive the same parameter record.
    const struct {
        const char* json;
        const char* args;
    } cases[] = {
        {R"({"kind":"idle","letters":true})", "idle --letters"},
        {R"({"kind":"vote","grades":6,"modify":true,"secret":true})", "vote --grades 6 --modify --secret"},
        {R"({"kind":"vote","true-false":true,"auto-submit":true})", "vote --true-false --auto-submit"},
        {R"({"kind":"race","letters":true})", "race --letters"},
        {R"({"kind":"multi","options":6,"choose":3})", "multi --options 6 --choose 3"},
        {R"({"kind":"score","upper":"12.5","lower":"-2.25","decimals":2,"negative":true})",
         "score --upper 12.5 --lower -2.25 --decimals 2 --negative"},
        {R"({"kind":"exam-election","questions":20,"choose":3})", "exam-election --questions 20 --choose 3"},
        {R"({"kind":"exam-choice","questions":300,"options":5,"choose":2})",
         "exam-choice --questions 300 --options 5 --choose 2"},
        {R"({"kind":"exam-score","questions":4,"upper":"10"})", "exam-score --questions 4 --upper 10"},
        {R"({"kind":"homework-out","questions":7,"options":4})", "homework-out --questions 7 --options 4"},
        {R"({"kind":"homework-in","modify":true})", "homework-in --modify"},
        {R"({"kind":"commtest","simulate":"multi","items":12,"interval":3})",
         "commtest --simulate multi --items 12 --interval 3"},
        {R"({"kind":"commtest","simulate":"score","press-window":50,"resubmit":2})",
         "commtest --simulate score --press-window 50 --resubmit 2"},
    };
    for (const auto& c : cases) {
        // A connection argument is put in front so ParseSessionArgs accepts the list; only the
        // parsed request is used.
        std::vector<std::string> args = {"--udp", "127.0.0.1:9"};
        std::istringstream words(c.args);
        for (std::string w; words >> w;) args.push_back(w);
        tallyctl::SessionRequest expected;
        tallyctl::ConnectionOptions connection;
        bool help = false;
        std::string why;
        ASSERT_TRUE(tallyctl::ParseSessionArgs(args, expected, connection, help, why)) << c.args << ": " << why;

        // The simulator's `sessionsSet` counter shows when this session's request has reached the
        // gateway.
        const uint64_t before = m_sim->Snapshot().sessionsSet;
        const Answer a = Call(m_port, http::verb::post, "/api/session", c.json);
        ASSERT_EQ(a.status, 200) << c.json << ": " << a.text;
        ASSERT_TRUE(m_sim->WaitFor([before](const gs::Observed& o) { return o.sessionsSet > before; }, kLimit))
            << c.json;
        const gs::Observed o = m_sim->Snapshot();
        ASSERT_TRUE(o.session.has_value());
        // Mode and parameter record must match what tallyctl builds from the arguments.
        EXPECT_EQ(o.session->mode, expected.kind->mode) << c.json;
        EXPECT_EQ(o.session->params, expected.record) << c.json;
        // The gateway gets only the low byte of the session id, e.g. 300 & 0xFF = 44.
        EXPECT_EQ(o.session->sessionId, a.body["session"]["id"].get<int>() & 0xFF) << c.json;
    }
}

// ---- safety ---------------------------------------------------------------------------------

class TallydSafety : public ::testing::Test {
protected:
    // A token is required and no gateway is opened, so changes need the token and any session that
    // passes the checks cannot be sent.
    void SetUp() override {
        m_hub = std::make_unique<tallyd::Hub>();
        tallyd::ServerOptions o;
        o.port = 0;
        o.token = kToken;
        o.www = TALLYD_WWW;
        m_server = std::make_unique<tallyd::Server>(*m_hub, o);
        std::string why;
        ASSERT_TRUE(m_server->Start(why)) << why;
        m_port = m_server->Port();
    }
    static constexpr const char* kToken = "class-token-42";
    std::unique_ptr<tallyd::Hub> m_hub;
    std::unique_ptr<tallyd::Server> m_server;
    uint16_t m_port = 0;
};

TEST_F(TallydSafety, RefusedRequestsGetAClearErrorAndChangeNothing) {
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string self = "http://127.0.0.1:" + std::to_string(m_port);
    // Refusals by kind: a missing or wrong token gives 401; a foreign Origin or Host gives 403,
    // even for reads; bad JSON, fields or ranges give 400; a non-JSON Content-Type gives 415; a
    // body over kMaxBody gives 413; an unsupported method gives 405; unknown endpoints and paths
    // leaving the page's folder give 404.
    const struct {
        const char* name;
        http::verb method;
        std::string target, body;
        std::map<std::string, std::string> headers;
        int status;
        std::string error;
    } cases[] = {
        {"no token", http::verb::put, "/api/display", R"({"hidden":true})", {}, 401, "needs the token"},
        {"wrong token",
         http::verb::put,
         "/api/display",
         R"({"hidden":true})",
         {{"Authorization", "Bearer nope"}},
         401,
         "needs the token"},
        {"other origin",
         http::verb::put,
         "/api/display",
         R"({"hidden":true})",
         {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
         403,
         "cross-origin"},
        {"rebound host name",
         http::verb::get,
         "/api/session",
         "",
         {{"Host", "evil.example:" + std::to_string(m_port)},
          {"Origin", "http://evil.example:" + std::to_string(m_port)}},
         403,
         "localhost or 127.0.0.1 only"},
        {"other origin reading",
         http::verb::get,
         "/api/session",
         "",
         {{"Origin", "http://127.0.0.1:1"}},
         403,
         "cross-origin"},
        {"not JSON",
         http::verb::put,
         "/api/display",
         R"({"hidden":tru)",
         {{"Authorization", bearer}},
         400,
         "not valid JSON"},
        {"not an object", http::verb::put, "/api/display", "[true]", {{"Authorization", bearer}}, 400, "JSON object"},
        {"unknown field",
         http::verb::put,
         "/api/display",
         R"({"hidden":true,"colour":"red"})",
         {{"Authorization", bearer}},
         400,
         "unknown field \"colour\""},
        {"wrong type",
         http::verb::put,
         "/api/display",
         R"({"hidden":1})",
         {{"Authorization", bearer}},
         400,
         "hidden: true or false"},
        {"not JSON content",
         http::verb::put,
         "/api/display",
         R"({"hidden":true})",
         {{"Authorization", bearer}, {"Content-Type", "text/plain"}},
         415,
         "Content-Type: application/json"},
        {"grades out of range",
         http::verb::post,
         "/api/session",
         R"({"kind":"vote","grades":300})",
         {{"Authorization", bearer}},
         400,
         "vote: grades: a whole number 2-255"},
        {"field of another kind",
         http::verb::post,
         "/api/session",
         R"({"kind":"vote","options":4})",
         {{"Authorization", bearer}},
         400,
         "vote: options does not apply to this kind"},
        {"session id 0",
         http::verb::post,
         "/api/session",
         R"({"kind":"vote","id":0})",
         {{"Authorization", bearer}},
         400,
         "id: a session identifier 1-65535"},
        {"negative limit",
         http::verb::post,
         "/api/session",
         R"({"kind":"score","upper":"10","lower":"-5"})",
         {{"Authorization", bearer}},
         400,
         "score: a negative limit needs negative"},
        {"limit not a number",
         http::verb::post,
         "/api/session",
         R"({"kind":"score","upper":"1e999"})",
         {{"Authorization", bearer}},
         400,
         "score: upper: \"1e999\" is not a decimal number"},
        {"choose above options",
         http::verb::post,
         "/api/session",
         R"({"kind":"multi","options":3,"choose":4})",
         {{"Authorization", bearer}},
         400,
         "multi: choose must be 2 to options (3)"},
        {"unknown kind",
         http::verb::post,
         "/api/session",
         R"({"kind":"quiz"})",
         {{"Authorization", bearer}},
         400,
         "unknown session kind \"quiz\""},
        {"unknown session field",
         http::verb::post,
         "/api/session",
         R"({"kind":"vote","bogus":1})",
         {{"Authorization", bearer}},
         400,
         "unknown field \"bogus\""},
        {"led out of range",
         http::verb::post,
         "/api/keypads/command",
         R"({"command":"led","keypad":"all","ctrl":9})",
         {{"Authorization", bearer}},
         400,
         "led: ctrl: a whole number 0-4"},
        {"bad keypad",
         http::verb::post,
         "/api/keypads/command",
         R"({"command":"power-off","keypad":"88-209999-1"})",
         {{"Authorization", bearer}},
         400,
         "power-off: keypad:"},
        {"body over 64 KiB",
         http::verb::put,
         "/api/display",
         "{\"hidden\":true,\"pad\":\"" + std::string(70000, 'x') + "\"}",
         {{"Authorization", bearer}},
         413,
         "larger than 64 KiB"},
        {"method", http::verb::delete_, "/api/session", "", {{"Authorization", bearer}}, 405, "method not allowed"},
        {"unknown endpoint", http::verb::get, "/api/nothing", "", {}, 404, "no such endpoint"},
        {"outside the page's folder", http::verb::get, "/../CMakeLists.txt", "", {}, 404, "no such page"},
        {"bad since", http::verb::get, "/api/session/records?since=abc", "", {}, 400, "since"},
    };
    // Each case goes on its own connection, so a refusal cannot affect the next case.
    for (const auto& c : cases) {
        const Answer a = Call(m_port, c.method, c.target, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
        // The expected text only has to appear within the `error` field; a reply without one
        // yields an empty string and fails.
        EXPECT_NE(a.body.value("error", std::string()).find(c.error), std::string::npos) << c.name << ": " << a.text;
    }
    // Nothing changed: no event, no session, the display as it was.
    EXPECT_EQ(m_hub->LastSeq(), 0u);
    EXPECT_EQ(Call(m_port, http::verb::get, "/api/display").body, Json({{"hidden", false}}));
    EXPECT_TRUE(Call(m_port, http::verb::get, "/api/session").body["session"].is_null());

    // With the token and the page's own origin the same change is taken.
    const Answer ok = Call(m_port, http::verb::put, "/api/display", R"({"hidden":true})",
                           {{"Authorization", bearer}, {"Origin", self}});
    EXPECT_EQ(ok.status, 200) << ok.text;
    // The accepted display change is the first event, number 1.
    EXPECT_EQ(m_hub->LastSeq(), 1u);
    // A valid session with no gateway open: refused as not sent.
    const Answer unsent =
        Call(m_port, http::verb::post, "/api/session", R"({"kind":"vote"})", {{"Authorization", bearer}});
    EXPECT_EQ(unsent.status, 503);
    EXPECT_NE(unsent.body.value("error", "").find("no gateway is open"), std::string::npos);

    // A number never given out: a reset, then what is kept (here the display change).
    auto ahead = StreamClient::WebSocket(m_port, "/api/events?since=99");
    ASSERT_TRUE(ahead->WaitForSeq(1));
    EXPECT_EQ(ahead->Messages().front(), Json({{"type", "reset"}, {"first", 1}}));

    // Static files: the page with an HTML content type and its script with a JavaScript one.
    const Answer page = Call(m_port, http::verb::get, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.text.find("<script src=\"display.js\">"), std::string::npos);
    const Answer script = Call(m_port, http::verb::get, "/display.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.contentType.find("javascript"), std::string::npos);
}

TEST_F(TallydSafety, MalformedHttpAndCrossOriginStreamAreRefused) {
    // Sends raw bytes and reads until the server closes the connection or a read fails, so each
    // check depends on the server closing after its refusal.
    const auto raw = [&](const std::string& bytes) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
        asio::write(s, asio::buffer(bytes));
        std::string got;
        char chunk[1024];
        beast::error_code ec;
        for (size_t n; (n = s.read_some(asio::buffer(chunk), ec)) > 0 && !ec;) got.append(chunk, n);
        return got;
    };
    // Unparseable HTTP gets a 400 status line.
    EXPECT_EQ(raw("GARBAGE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    // A WebSocket upgrade from a foreign Origin is answered 403 and never becomes a stream client.
    EXPECT_EQ(raw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nConnection: "
                  "Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                  "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
    EXPECT_EQ(m_server->StreamClients(), 0u);
}

// ---- a slow client --------------------------------------------------------------------------

TEST(TallydStream, AClientThatStopsReadingIsDroppedWhileAnotherGetsEverything) {
    {
        tallyd::Hub hub;
        tallyd::ServerOptions o;
        o.port = 0;
        // A backlog of 500 events and 4096-byte send buffers, together with the stalled client's
        // 4096-byte receive buffer, let the kernel queues fill after few events, so the stalled
        // client soon falls 500 events behind.
        o.clientBacklog = 500;
        o.sendBuffer = 4096;
        tallyd::Server server(hub, o);
        std::string why;
        ASSERT_TRUE(server.Start(why)) << why;

        auto stalled = StreamClient::WebSocket(server.Port(), "/api/events", false, 4096);
        auto reader = StreamClient::WebSocket(server.Port(), "/api/events");
        ASSERT_TRUE(Eventually([&] { return server.StreamClients() == 2; }));

        // Records as the engine hands them over, in bursts that the reading
        // client keeps up with.
        constexpr int kRecords = 5000, kBurst = 100;
        // 50 bursts of 100 records; after each burst the reader is waited up to LastSeq, so it
        // never gets near the backlog while the stalled one does.
        for (int sent = 0; sent < kRecords; sent += kBurst) {
            for (int i = 0; i < kBurst; ++i) {
                tallyd::Hub::Incoming in;
                in.kind = BROM_CB_RESULT;
                in.tlvType = BROM_TLV_VOTE;
                in.sessionId = 1;
                // The last field counts up from 1, so every record comes from a different keypad
                // id.
                const TeshDevID_ id{0x58, 20, 1, 1, static_cast<uint16_t>(sent + i + 1)};
                std::memcpy(in.record, &id, sizeof id);
                // Keys cycle through 1-4.
                in.record[6] = static_cast<uint8_t>(i % 4 + 1);
                hub.Post(in);
            }
            hub.Flush();
            ASSERT_TRUE(reader->WaitForSeq(hub.LastSeq()));
        }
        // Only the stalled client is dropped.
        EXPECT_EQ(server.DroppedClients(), 1u);
        EXPECT_TRUE(Eventually([&] { return server.StreamClients() == 1; }));
        const std::vector<uint64_t> seqs = Seqs(reader->Messages());
        // The reader got all 5000 events, numbered 1 to 5000 with no gaps, since nothing else was
        // posted.
        ASSERT_EQ(seqs.size(), static_cast<size_t>(kRecords));
        for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
    }
    // The service's threads end with it.
    EXPECT_EQ(testsupport::ThreadsNamed("tallyd-http"), 0);
    EXPECT_EQ(testsupport::ThreadsNamed("tallyd-events"), 0);
}

// The backlog rule is for clients that stop reading: a page that connects
// while more events are kept than the backlog catches up on all of them
// (it used to be dropped at once, and again at every reconnection).
TEST(TallydStream, ANewClientCatchesUpOnMoreKeptEventsThanTheBacklog) {
    // 3000 events are kept before any client connects, six times the 500-event backlog.
    tallyd::Hub hub;
    tallyd::ServerOptions o;
    o.port = 0;
    o.clientBacklog = 500;
    tallyd::Server server(hub, o);
    std::string why;
    ASSERT_TRUE(server.Start(why)) << why;
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) {
        tallyd::Hub::Incoming in;
        in.kind = BROM_CB_RESULT;
        in.tlvType = BROM_TLV_VOTE;
        in.sessionId = 1;
        const TeshDevID_ id{0x58, 20, 1, 1, static_cast<uint16_t>(i + 1)};
        std::memcpy(in.record, &id, sizeof id);
        hub.Post(in);
    }
    hub.Flush();
    // A full catch-up gives 1..3000 (3000 messages); `since=100` gives 101..3000 (2900 messages).
    for (const std::string target : {"/api/events", "/api/events?since=100"}) {
        auto late = StreamClient::WebSocket(server.Port(), target);
        ASSERT_TRUE(late->WaitForSeq(kRecords)) << target;
        const std::vector<uint64_t> seqs = Seqs(late->Messages());
        const uint64_t first = target == "/api/events" ? 1 : 101;
        ASSERT_EQ(seqs.size(), kRecords + 1 - first) << target;
        for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], first + i) << target;
    }
    // Neither late client was dropped for the size of its catch-up.
    EXPECT_EQ(server.DroppedClients(), 0u);
}

// The stream's messages go beneath Beast's WebSocket stream, gathered into few
// writes; what Beast writes itself (a pong, the closing frame) must go out
// whole and in order with them.
TEST(TallydStream, PingsAndTheClosingHandshakeGoThroughAmidEvents) {
    tallyd::Hub hub;
    tallyd::ServerOptions o;
    o.port = 0;
    tallyd::Server server(hub, o);
    std::string why;
    ASSERT_TRUE(server.Start(why)) << why;

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    ws.handshake("127.0.0.1:" + std::to_string(server.Port()), "/api/events");
    ASSERT_TRUE(Eventually([&] { return server.StreamClients() == 1; }));
    int pongs = 0;
    // Beast calls this during `read` whenever a control frame arrives; only pongs are counted.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });

    const auto post = [&](int first, int count) {
        for (int i = 0; i < count; ++i) {
            tallyd::Hub::Incoming in;
            in.kind = BROM_CB_RESULT;
            in.tlvType = BROM_TLV_VOTE;
            in.sessionId = 1;
            const TeshDevID_ id{0x58, 20, 1, 1, static_cast<uint16_t>(first + i + 1)};
            std::memcpy(in.record, &id, sizeof id);
            in.record[6] = 1;
            hub.Post(in);
        }
    };
    // Pings while a burst goes out, read back among the events.
    constexpr int kRecords = 3000;
    // Two pings are sent between two bursts of 1500 records.
    post(0, kRecords / 2);
    ws.ping("a");
    ws.ping("b");
    post(kRecords / 2, kRecords / 2);
    // The pongs come once the service has read the pings: after the burst,
    // one more record at a time until they are in.
    std::vector<uint64_t> seqs;
    int extra = 0;
    // `read` returns only with a data message, handling pongs inside it. Once every posted record
    // has been read but pongs are missing, one more record is posted so the next read can return;
    // more than 10000 extras fails the test.
    while (seqs.size() < static_cast<size_t>(kRecords) || pongs < 2) {
        if (seqs.size() >= static_cast<size_t>(kRecords + extra)) {
            ASSERT_LT(extra, 10000) << "no pong";
            post(kRecords + extra++, 1);
        }
        beast::flat_buffer buffer;
        ws.read(buffer);
        const Json m = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        ASSERT_TRUE(m.is_object() && m.contains("seq")) << beast::buffers_to_string(buffer.data());
        seqs.push_back(m["seq"].get<uint64_t>());
    }
    // Consecutive numbers from 1 mean no event was lost, repeated or reordered around the control
    // frames.
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
    EXPECT_EQ(pongs, 2);

    // The closing handshake: the service answers with its closing frame.
    beast::error_code ec;
    // `close` sends the closing frame and waits for the server's; no error means the server
    // answered, and the client count then drops to 0.
    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(Eventually([&] { return server.StreamClients() == 0; }));
}

}  // namespace
