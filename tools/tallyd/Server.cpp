#include "Server.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tallyd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool IsLoopback(const std::string& address) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

// ---- the plain requests --------------------------------------------------------------

namespace {

Response JsonResponse(const Request& req, int status, const Json& body) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = body.dump() + "\n";
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays, as for GET
    return res;
}

Response ErrorResponse(const Request& req, int status, const std::string& text) {
    return JsonResponse(req, status, Json{{"error", text}});
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path and the query of a target.
void SplitTarget(const std::string& target, std::string& path, std::string& query) {
    const size_t q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string::npos ? "" : target.substr(q + 1);
}

// `since` of a query: absent (0, true), a whole number, or false.
bool SinceOf(const std::string& query, uint64_t& since, bool& given) {
    since = 0;
    given = false;
    std::istringstream parts(query);
    std::string part;
    while (std::getline(parts, part, '&')) {
        if (part.rfind("since=", 0) != 0) continue;
        const std::string v = part.substr(6);
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return false;
        since = std::stoull(v);
        given = true;
    }
    return true;
}

bool Changing(const Request& req) {
    return req.method() != http::verb::get && req.method() != http::verb::head && req.method() != http::verb::options;
}

std::string ContentType(const std::string& path) {
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

Response FileResponse(const Request& req, const ServerOptions& options, const std::string& path) {
    if (options.www.empty()) return ErrorResponse(req, 404, "no such page");
    std::string rel = path == "/" ? "index.html" : path.substr(1);
    // Plain names only: no "..", no empty or hidden segments, no percent forms.
    std::istringstream segments(rel);
    std::string segment;
    while (std::getline(segments, segment, '/'))
        if (segment.empty() || segment[0] == '.' || segment.find_first_of("%\\") != std::string::npos)
            return ErrorResponse(req, 404, "no such page");
    if (rel.back() == '/') return ErrorResponse(req, 404, "no such page");
    const std::filesystem::path file = std::filesystem::path(options.www) / rel;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return ErrorResponse(req, 404, "no such page");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return ErrorResponse(req, 500, "could not read the page");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, ContentType(rel));
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = content.str();
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays, as for GET
    return res;
}

// The host[:port] of an Origin ("http://127.0.0.1:8600"), lower case; empty
// when it has none.
std::string OriginHost(const std::string& origin) {
    const size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return "";
    std::string rest = origin.substr(scheme + 3);
    if (rest.find('/') != std::string::npos) return "";
    return Lower(rest);
}

}  // namespace

namespace {

// The host name of a Host header ("127.0.0.1:8600", "[::1]:8600", "localhost").
std::string HostName(const std::string& host) {
    if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

bool IsLoopbackName(const std::string& name) {
    return name == "localhost" || name == "[::1]" || (name.rfind("127.", 0) == 0 && IsLoopback(name));
}

}  // namespace

// Refusals common to every request, the event stream too; nullopt to go on.
std::optional<Response> CheckRequest(const ServerOptions& options, const Request& req) {
    // Bound to loopback, the service answers loopback names only: a web page
    // whose own name was made to point at 127.0.0.1 (DNS rebinding) would
    // otherwise pass the origin check below as "same origin".
    if (IsLoopback(options.address) && !IsLoopbackName(Lower(HostName(std::string(req[http::field::host])))))
        return ErrorResponse(req, 403, "this service answers to localhost or 127.0.0.1 only (Host header)");
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
        const std::string host = Lower(std::string(req[http::field::host]));
        const std::string from = OriginHost(std::string(origin->value()));
        if (host.empty() || from != host) return ErrorResponse(req, 403, "cross-origin request refused");
    }
    if (Changing(req) && !options.token.empty()) {
        const std::string auth(req[http::field::authorization]);
        const std::string expected = "Bearer " + options.token;
        // Compared in full, whatever the first difference.
        bool same = auth.size() == expected.size();
        unsigned char diff = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i] ^ (i < auth.size() ? auth[i] : 0));
        if (!same || diff != 0) {
            Response res = ErrorResponse(req, 401, "this request needs the token: Authorization: Bearer <token>");
            res.set(http::field::www_authenticate, "Bearer");
            return res;
        }
    }
    return std::nullopt;
}

Response HandleRequest(Hub& hub, const ServerOptions& options, const Request& req) {
    if (auto refused = CheckRequest(options, req)) return std::move(*refused);
    std::string path, query;
    SplitTarget(std::string(req.target()), path, query);
    const http::verb m = req.method();
    const bool get = m == http::verb::get || m == http::verb::head;

    // The body of a changing request: a JSON object.
    const auto body = [&](Json& out) -> std::optional<Response> {
        const std::string type = Lower(std::string(req[http::field::content_type]));
        if (type.rfind("application/json", 0) != 0)
            return ErrorResponse(req, 415, "the body must be JSON (Content-Type: application/json)");
        if (req.body().size() > kMaxBody) return ErrorResponse(req, 413, "the body is larger than 64 KiB");
        out = Json::parse(req.body(), nullptr, false);
        if (out.is_discarded()) return ErrorResponse(req, 400, "the body is not valid JSON");
        if (!out.is_object()) return ErrorResponse(req, 400, "the body must be a JSON object");
        return std::nullopt;
    };
    const auto reply = [&](const Reply& r) { return JsonResponse(req, r.status, r.body); };
    const auto notAllowed = [&](const char* allow) {
        Response res = ErrorResponse(req, 405, std::string("method not allowed here; use ") + allow);
        res.set(http::field::allow, allow);
        return res;
    };

    if (path == "/healthz") return get ? JsonResponse(req, 200, Json{{"ok", true}}) : notAllowed("GET");
    if (path == "/api/gateways") return get ? JsonResponse(req, 200, hub.Gateways()) : notAllowed("GET");
    if (path == "/api/session") {
        if (get) return JsonResponse(req, 200, hub.Session());
        if (m != http::verb::post) return notAllowed("GET, POST");
        Json b;
        if (auto bad = body(b)) return std::move(*bad);
        return reply(hub.StartSession(b));
    }
    if (path == "/api/session/records") {
        if (!get) return notAllowed("GET");
        uint64_t since = 0;
        bool given = false;
        if (!SinceOf(query, since, given)) return ErrorResponse(req, 400, "since: a record number");
        return JsonResponse(req, 200, hub.Records(since));
    }
    if (path == "/api/session/tally") return get ? JsonResponse(req, 200, hub.Tally()) : notAllowed("GET");
    if (path == "/api/keypads/command") {
        if (m != http::verb::post) return notAllowed("POST");
        Json b;
        if (auto bad = body(b)) return std::move(*bad);
        return reply(hub.KeypadCommand(b));
    }
    if (path == "/api/display") {
        if (get) return JsonResponse(req, 200, hub.Display());
        if (m != http::verb::put && m != http::verb::post) return notAllowed("GET, PUT, POST");
        Json b;
        if (auto bad = body(b)) return std::move(*bad);
        return reply(hub.SetDisplay(b));
    }
    if (path == "/api/events" || path == "/api/events/sse")
        return ErrorResponse(req, 400, "the event stream needs a WebSocket upgrade or Accept: text/event-stream");
    if (path.rfind("/api/", 0) == 0 || path == "/api") return ErrorResponse(req, 404, "no such endpoint");
    if (!get) return notAllowed("GET");
    return FileResponse(req, options, path);
}

// ---- the server ----------------------------------------------------------------------------

// Lets the hub's thread post to the I/O context only while it lives.
struct PostGate {
    std::mutex mu;
    asio::io_context* ioc = nullptr;
    template <typename Fn>
    void Post(Fn&& fn) {
        std::lock_guard<std::mutex> g(mu);
        if (ioc) asio::post(*ioc, std::forward<Fn>(fn));
    }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Hub& h, ServerOptions o) : hub(h), options(std::move(o)), acceptor(ioc) {}
    Hub& hub;
    const ServerOptions options;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
    std::thread thread;
    uint16_t port = 0;
    std::atomic<size_t> streamClients{0}, dropped{0};
    // How to close each open connection at the stop (I/O thread only).
    std::map<void*, std::function<void()>> closeFns;

    void Accept();
};

namespace {

// Beneath an event stream's WebSocket: what Beast writes is gathered and sent
// together, one system call for everything written while the last send was
// under way, so that a burst of events costs a few sends per client instead of
// one per event. A write completes at once while at most kGatherLimit bytes
// wait; beyond that, once the bytes before it have gone (a client that stops
// reading still stalls its writer, and the waiting bytes stay bounded).
class GatheringSocket {
public:
    using executor_type = tcp::socket::executor_type;
    static constexpr size_t kGatherLimit = 64 * 1024;

    explicit GatheringSocket(tcp::socket socket) : m_state(std::make_shared<State>(std::move(socket))) {}

    executor_type get_executor() noexcept { return m_state->socket.get_executor(); }
    tcp::socket& next_layer() { return m_state->socket; }
    const tcp::socket& next_layer() const { return m_state->socket; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return m_state->socket.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, size_t)>(
            [state = m_state](auto handler, const Buffers& buffers) {
                const size_t n = asio::buffer_size(buffers);
                if (state->error) return Complete(state, std::move(handler), state->error, 0);
                const size_t at = state->pending.size();
                state->pending.resize(at + n);
                asio::buffer_copy(asio::buffer(state->pending.data() + at, n), buffers);
                if (state->pending.size() <= kGatherLimit) {
                    Complete(state, std::move(handler), {}, n);
                } else {
                    state->pendingWaiters.push_back(MakeWaiter(state, std::move(handler), n));
                }
                Send(state);
            },
            token, buffers);
    }

    // Calls `fn` (on the I/O thread) once everything written so far has been
    // sent or has failed.
    template <typename Fn>
    void AfterSent(Fn&& fn) {
        if (m_state->pending.empty() && !m_state->sending) return fn();
        auto waiter = MakeWaiter(
            m_state, [fn = std::forward<Fn>(fn)](beast::error_code, size_t) mutable { fn(); }, 0);
        (m_state->pending.empty() ? m_state->sendingWaiters : m_state->pendingWaiters).push_back(std::move(waiter));
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void Done(beast::error_code ec) = 0;
    };
    using Waiters = std::vector<std::unique_ptr<Waiter>>;
    struct State {
        explicit State(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::vector<char> pending, sending_;
        Waiters pendingWaiters, sendingWaiters;
        bool sending = false;
        beast::error_code error;
    };

    template <typename Handler>
    static void Complete(const std::shared_ptr<State>& state, Handler&& handler, beast::error_code ec, size_t n) {
        asio::post(state->socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
    }

    template <typename Handler>
    static std::unique_ptr<Waiter> MakeWaiter(const std::shared_ptr<State>& state, Handler&& handler, size_t n) {
        struct Of : Waiter {
            Of(std::shared_ptr<State> s, std::decay_t<Handler> h, size_t n)
                : state(std::move(s)), handler(std::move(h)), bytes(n) {}
            void Done(beast::error_code ec) override { Complete(state, std::move(handler), ec, ec ? 0 : bytes); }
            std::shared_ptr<State> state;
            std::decay_t<Handler> handler;
            size_t bytes;
        };
        return std::make_unique<Of>(state, std::forward<Handler>(handler), n);
    }

    static void Send(const std::shared_ptr<State>& state) {
        if (state->sending || state->pending.empty()) return;
        state->sending = true;
        state->sending_.swap(state->pending);
        state->pending.clear();
        state->sendingWaiters.swap(state->pendingWaiters);
        asio::async_write(state->socket, asio::buffer(state->sending_), [state](beast::error_code ec, size_t) {
            state->sending = false;
            state->sending_.clear();
            if (ec && !state->error) state->error = ec;
            Waiters done;
            done.swap(state->sendingWaiters);
            for (auto& w : done) w->Done(state->error);
            if (state->error) {
                // Nothing more goes out: whatever waits fails now.
                state->pending.clear();
                Waiters failed;
                failed.swap(state->pendingWaiters);
                for (auto& w : failed) w->Done(state->error);
                return;
            }
            Send(state);
        });
    }

    std::shared_ptr<State> m_state;  // shared with the send in progress
};

// The WebSocket layer's closing of its stream: after what waits has gone.
template <typename Handler>
void async_teardown(beast::role_type role, GatheringSocket& socket, Handler&& handler) {
    socket.AfterSent([role, &socket, handler = std::forward<Handler>(handler)]() mutable {
        websocket::async_teardown(role, socket.next_layer(), std::move(handler));
    });
}

// One event stream client, WebSocket or Server-Sent Events: writes the kept
// events after its cursor, as many as it has waiting in one write; dropped
// when more than `clientBacklog` of the events that came after it connected
// wait for it. (The kept events before that cost nothing per client: a new
// client catching up on a long session is not slow.)
class EventClient : public std::enable_shared_from_this<EventClient> {
public:
    EventClient(Server::Impl& server, tcp::socket socket, bool websocket, uint64_t since, bool sinceGiven)
        : m_server(server), m_sse(!websocket), m_since(since), m_sinceGiven(sinceGiven) {
        if (websocket)
            m_ws = std::make_unique<websocket::stream<GatheringSocket>>(std::move(socket));
        else
            m_socket = std::make_unique<tcp::socket>(std::move(socket));
    }
    ~EventClient() {
        if (m_listener) m_server.hub.Unsubscribe(m_listener);
    }

    void StartWebSocket(Request req) {
        m_ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws->read_message_max(4096);
        m_ws->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->Begin();
            self->ReadLoop();
        });
    }

    void StartSse() {
        auto head = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n");
        m_writing = true;
        asio::async_write(*m_socket, asio::buffer(*head),
                          [self = shared_from_this(), head](beast::error_code ec, size_t) {
                              self->m_writing = false;
                              if (ec) return self->Close();
                              self->Begin();
                              // A read that ends only when the client goes.
                              self->ReadLoop();
                          });
    }

    void Close() {
        if (m_closed) return;
        m_closed = true;
        beast::error_code ec;
        if (m_ws)
            m_ws->next_layer().next_layer().close(ec);
        else
            m_socket->close(ec);
        m_server.closeFns.erase(this);
        if (m_counted) --m_server.streamClients;
        m_counted = false;
    }

private:
    void Begin() {
        m_server.closeFns[this] = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->Close();
        };
        ++m_server.streamClients;
        m_counted = true;
        const auto batch = m_server.hub.EventsAfter(m_since, 0);
        if (!m_sinceGiven) m_since = batch.first - 1;  // a new client: what is kept
        m_joined = batch.last;
        m_listener = m_server.hub.Subscribe([gate = m_server.gate, weak = weak_from_this()] {
            gate->Post([weak] {
                if (auto self = weak.lock()) self->Pump();
            });
        });
        Pump();
    }

    void ReadLoop() {
        if (m_ws) {
            m_ws->async_read(m_readBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->Close();
                self->m_readBuffer.consume(self->m_readBuffer.size());
                self->ReadLoop();
            });
        } else {
            m_socket->async_read_some(asio::buffer(m_sink), [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->Close();
                self->ReadLoop();
            });
        }
    }

    void Pump() {
        if (m_closed) return;
        if (m_writing) {
            // A client that stopped reading is found here, on the hub's
            // notifications, while its write waits.
            if (Behind(m_server.hub.LastSeq())) Drop();
            return;
        }
        if (m_queue.empty()) {
            // The kept events after the cursor, a run at a time: one look into
            // the hub's log for many writes.
            auto batch = m_server.hub.EventsAfter(m_since, kEventsPerLook);
            if (Behind(batch.last)) return Drop();
            if (batch.reset) {
                m_since = batch.first - 1;
                auto out = std::make_shared<std::string>();
                AppendMessage(*out, 0, Json{{"type", "reset"}, {"first", batch.first}}.dump());
                return Write(std::move(out), 0);
            }
            for (auto& e : batch.events) m_queue.push_back(std::move(e));
            if (m_queue.empty()) return;
        }
        // Every queued event up to kBytesPerWrite in one write: a burst of
        // records costs a few sends per client, not one per record.
        auto out = std::make_shared<std::string>();
        uint64_t last = 0;
        while (!m_queue.empty() && out->size() < kBytesPerWrite) {
            AppendMessage(*out, m_queue.front().first, *m_queue.front().second);
            last = m_queue.front().first;
            m_queue.pop_front();
        }
        Write(std::move(out), last);
    }

    // More than the backlog of the events since it connected still to write.
    bool Behind(uint64_t last) const {
        const uint64_t from = std::max(m_since, m_joined);
        return last > from && last - from > m_server.options.clientBacklog;
    }

    void Drop() {
        ++m_server.dropped;
        Close();
    }

    // One message as it goes on the wire (seq 0: a message without a number).
    // WebSocket: one unmasked text frame (the server's side sends no mask).
    void AppendMessage(std::string& out, uint64_t seq, const std::string& text) const {
        if (m_sse) {
            if (seq) out += "id: " + std::to_string(seq) + "\n";
            out += "data: ";
            out += text;
            out += "\n\n";
            return;
        }
        out += static_cast<char>(0x81);  // FIN, text
        const uint64_t n = text.size();
        if (n < 126) {
            out += static_cast<char>(n);
        } else if (n < 65536) {
            out += static_cast<char>(126);
            for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        }
        out += text;
    }

    // Messages up to event `last` (0: none numbered). WebSocket messages go
    // through the socket beneath Beast's stream, in order with what Beast
    // itself writes there (its handshake answer, pongs, the closing frame).
    void Write(std::shared_ptr<std::string> out, uint64_t last) {
        m_writing = true;
        auto done = [self = shared_from_this(), out, last](beast::error_code ec, size_t) {
            self->m_writing = false;
            if (ec) return self->Close();
            if (last) self->m_since = last;
            self->Pump();
        };
        if (m_ws)
            m_ws->next_layer().async_write_some(asio::buffer(*out), std::move(done));
        else
            asio::async_write(*m_socket, asio::buffer(*out), std::move(done));
    }

    static constexpr size_t kBytesPerWrite = 16 * 1024;
    static constexpr size_t kEventsPerLook = 256;

    Server::Impl& m_server;
    const bool m_sse;
    std::unique_ptr<websocket::stream<GatheringSocket>> m_ws;
    std::unique_ptr<tcp::socket> m_socket;
    uint64_t m_since;  // the last event written
    const bool m_sinceGiven;
    uint64_t m_joined = 0;                                    // the newest event when it connected
    std::deque<std::pair<uint64_t, Hub::EventText>> m_queue;  // fetched, after m_since, not yet written
    int m_listener = 0;
    bool m_writing = false, m_closed = false, m_counted = false;
    beast::flat_buffer m_readBuffer;
    char m_sink[512];
};

// One HTTP connection: requests one after the other; an event stream request
// hands the socket to an EventClient.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(Server::Impl& server, tcp::socket socket) : m_server(server), m_stream(std::move(socket)) {}

    void Start() {
        m_server.closeFns[this] = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->Close();
        };
        Read();
    }
    ~HttpConnection() = default;

private:
    void Close() {
        beast::error_code ec;
        m_stream.socket().close(ec);
        m_server.closeFns.erase(this);
    }

    void Read() {
        m_parser.emplace();
        m_parser->body_limit(kMaxBody);
        m_parser->header_limit(16 * 1024);
        m_stream.expires_after(std::chrono::seconds(60));
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return Close();
        if (ec) {
            Request bad;
            bad.version(11);
            bad.keep_alive(false);
            const bool tooLarge = ec == http::error::body_limit;
            Response res = tooLarge ? ErrorResponse(bad, 413, "the body is larger than 64 KiB")
                                    : ErrorResponse(bad, 400, "malformed HTTP request: " + ec.message());
            res.keep_alive(false);
            return Write(std::move(res));
        }
        Request req = m_parser->release();
        std::string path, query;
        SplitTarget(std::string(req.target()), path, query);
        if (path == "/api/events" || path == "/api/events/sse") {
            // A refused stream request ends its connection: the client meant to keep it.
            if (auto refused = CheckRequest(m_server.options, req)) {
                refused->keep_alive(false);
                return Write(std::move(*refused));
            }
            uint64_t since = 0;
            bool given = false;
            if (!SinceOf(query, since, given)) return Write(ErrorResponse(req, 400, "since: an event number"));
            const bool upgrade = websocket::is_upgrade(req);
            const bool sse =
                path == "/api/events/sse" ||
                Lower(std::string(req[http::field::accept])).find("text/event-stream") != std::string::npos;
            if (!given && req.find("Last-Event-ID") != req.end()) {
                const std::string last(req["Last-Event-ID"]);
                if (!SinceOf("since=" + last, since, given))
                    return Write(ErrorResponse(req, 400, "Last-Event-ID: an event number"));
            }
            if (req.method() != http::verb::get)
                return Write(ErrorResponse(req, 405, "the event stream is read with GET"));
            if (upgrade || sse) {
                m_server.closeFns.erase(this);
                m_stream.expires_never();
                auto client = std::make_shared<EventClient>(m_server, m_stream.release_socket(), upgrade, since, given);
                if (upgrade)
                    client->StartWebSocket(std::move(req));
                else
                    client->StartSse();
                return;
            }
        }
        Write(HandleRequest(m_server.hub, m_server.options, req));
    }

    void Write(Response res) {
        auto shared = std::make_shared<Response>(std::move(res));
        http::async_write(m_stream, *shared, [self = shared_from_this(), shared](beast::error_code ec, size_t) {
            if (ec || !shared->keep_alive()) {
                beast::error_code ignored;
                self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->Close();
            }
            self->Read();
        });
    }

    Server::Impl& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

}  // namespace

void Server::Impl::Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (!ec) {
            beast::error_code ignored;
            // Writes go out at once, not after the peer's acknowledgement of
            // the last (Nagle's algorithm with a delayed acknowledgement held
            // events back by up to 40 ms); the event stream gathers its
            // messages into few writes itself.
            socket.set_option(tcp::no_delay(true), ignored);
            if (self->options.sendBuffer > 0) {
                socket.set_option(asio::socket_base::send_buffer_size(self->options.sendBuffer), ignored);
            }
            std::make_shared<HttpConnection>(*self, std::move(socket))->Start();
        }
        self->Accept();
    });
}

Server::Server(Hub& hub, ServerOptions options) : m_impl(std::make_shared<Impl>(hub, std::move(options))) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& why) {
    Impl& i = *m_impl;
    beast::error_code ec;
    const auto address = asio::ip::make_address(i.options.address, ec);
    if (ec) return why = "--http: \"" + i.options.address + "\" is not an IP address", false;
    const tcp::endpoint endpoint(address, i.options.port);
    i.acceptor.open(endpoint.protocol(), ec);
    if (!ec) i.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) i.acceptor.bind(endpoint, ec);
    if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return why =
                   "cannot listen on " + i.options.address + ":" + std::to_string(i.options.port) + ": " + ec.message(),
               false;
    i.port = i.acceptor.local_endpoint().port();
    {
        std::lock_guard<std::mutex> g(i.gate->mu);
        i.gate->ioc = &i.ioc;
    }
    i.Accept();
    i.thread = std::thread([impl = m_impl] { impl->ioc.run(); });
    pthread_setname_np(i.thread.native_handle(), "tallyd-http");
    return true;
}

uint16_t Server::Port() const { return m_impl->port; }

void Server::Stop() {
    Impl& i = *m_impl;
    if (!i.thread.joinable()) return;
    asio::post(i.ioc, [&i] {
        beast::error_code ec;
        i.acceptor.close(ec);
        auto fns = i.closeFns;
        for (auto& [p, fn] : fns) fn();
    });
    {
        std::lock_guard<std::mutex> g(i.gate->mu);
        i.gate->ioc = nullptr;
    }
    // The handlers of the closed connections finish; then run() returns.
    i.thread.join();
}

size_t Server::StreamClients() const { return m_impl->streamClients; }
size_t Server::DroppedClients() const { return m_impl->dropped; }

}  // namespace tallyd
