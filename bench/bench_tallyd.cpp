// tallyd's event stream under a class: 2,000 simulated keypads (gatewaysim,
// in-process) answer one vote within one second over UDP on 127.0.0.1, while
// tallyd's Hub and Server (in-process, as the program runs them) stream the
// records to 50 WebSocket clients reading /api/events?since=<the last event
// before the session>.
//
// Measured for every record: the delay from its data frame's arrival at the
// engine to
//   (a) the C API's record callback (callback 5, the hub's own; the baseline),
//   (b) each client's reading of its record event (50 x 2,000 delays).
// The arrival is stamped by a UDP relay of this program between the gateway
// and the engine: the time just before it hands the frame to the engine's
// socket (a datagram on 127.0.0.1 is in the receiver's queue when sendto
// returns). The callback's time is taken in Hub::Options::onPost, which the
// hub calls from its C API callback on the engine's thread. A client's time is
// taken when its read of the message completes. Clients map a record event to
// its keypad's arrival through the keypad in the event.
//
// Checked on every run (a failure is a benchmark error, so the program exits
// with 1): the callback got every keypad's answer once; every client read
// every event after its starting point once and in order (consecutive
// sequence numbers) and the same records in the callback's order; nobody
// was dropped; every arrival was stamped.
//
// CPU over the burst (from the session's request to the last client's last
// record): getrusage(RUSAGE_SELF) for the whole process (which also holds
// the gateway, the relay and the clients), and per thread from
// /proc/self/task/*/schedstat (time on CPU in ns), summed by thread name; the
// service is tallyd-events, tallyd-http and the engine's threads.
//
// Google Benchmark lines: each run's p99 delay as the manual time of one
// iteration (callback, clients) and the owner's goal of 50 ms as a reference
// line; the "bytes" are records, so a throughput ratio is the inverse ratio
// of the delays: "goal / clients" at 1.0 or above meets the goal.
#include <utility>

// (above: first, as Boost.Asio 1.74 uses std::exchange without including <utility>)
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "BenchRatio.h"
#include "BenchSockets.h"
#include "Hub.h"
#include "Server.h"
#include "benchmark/benchmark.h"
#include "bromhub/bromhub.h"
#include "gatewaysim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kKeypads = 2000;
constexpr size_t kClients = 50;
constexpr int kRuns = 3;
constexpr int kClientThreads = 2;
constexpr double kGoalMs = 50;
constexpr auto kDeadline = 20s;  // a run that takes longer has failed
constexpr int kSessionId = 7;
constexpr uint8_t kDataCommand = 0x00;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using benchframe::ForEachRecordSerial;

// ---- the relay: stamps each answer's arrival at the engine -------------------------------

class Relay {
public:
    Relay() : m_arrival(kKeypads + 1) {
        int port = 0;
        m_fd = benchsock::BoundUdpSocket(port);
        m_port = static_cast<uint16_t>(port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        for (auto& a : m_arrival) a.store(0);
    }
    ~Relay() {
        Stop();
        ::close(m_fd);
        ::close(m_wake);
    }
    uint16_t Port() const { return m_port; }

    // Frames from the gateway go to the engine, everything else to the gateway.
    void Start(uint16_t gatewayPort, uint16_t enginePort) {
        m_gateway = benchsock::Loopback(gatewayPort);
        m_engine = benchsock::Loopback(enginePort);
        m_thread = std::thread([this] { Run(); });
        pthread_setname_np(m_thread.native_handle(), "bench-relay");
    }
    void Stop() {
        if (!m_thread.joinable()) return;
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    // The first arrival of keypad `serial`'s answer (ns of the steady clock; 0: none).
    int64_t Arrival(size_t serial) const { return m_arrival[serial].load(); }

private:
    void Run() {
        unsigned char buf[4096];
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            const bool fromGateway = from.sin_port == m_gateway.sin_port;
            const sockaddr_in& to = fromGateway ? m_engine : m_gateway;
            if (fromGateway && n >= 16 && buf[3] == kDataCommand) {
                const size_t bodyLength = static_cast<size_t>(buf[12] << 8 | buf[13]);
                const int64_t now = NowNs();
                if (bodyLength + 16 <= static_cast<size_t>(n))
                    ForEachRecordSerial(buf + 14, bodyLength, [&](unsigned serial) {
                        if (serial == 0 || serial > kKeypads) return;
                        int64_t unset = 0;
                        m_arrival[serial].compare_exchange_strong(unset, now);
                    });
            }
            ::sendto(m_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    int m_fd = -1, m_wake = -1;
    uint16_t m_port = 0;
    sockaddr_in m_gateway{}, m_engine{};
    std::vector<std::atomic<int64_t>> m_arrival;  // by serial
    std::thread m_thread;
};

// ---- the C API callback's side -----------------------------------------------------------

struct CallbackSide {
    std::mutex mu;
    std::vector<uint16_t> order;  // serials in the order of the callbacks
    std::vector<int64_t> at;      // by serial: the first callback's time
    std::vector<int> count;       // by serial
    CallbackSide() : at(kKeypads + 1, 0), count(kKeypads + 1, 0) {}

    void OnPost(const tallyd::Hub::Incoming& in) {
        if (in.kind != BROM_CB_RESULT) return;
        const int64_t now = NowNs();
        if (in.tlvType != BROM_TLV_VOTE || in.sessionId != kSessionId) return;
        BromVoteRecord_ vote;
        std::memcpy(&vote, in.record, sizeof vote);
        const size_t serial = vote.DevID.serial;
        if (serial == 0 || serial > kKeypads) return;
        std::lock_guard<std::mutex> g(mu);
        order.push_back(static_cast<uint16_t>(serial));
        if (count[serial]++ == 0) at[serial] = now;
    }
};

// ---- the WebSocket clients ---------------------------------------------------------------

// Reads one event stream. Each message is scanned for its "seq" and, in a
// record event, its keypad (not parsed as a whole: 100,000 parses would
// compete with the service for the machine's cores).
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& ioc, uint64_t since) : m_ws(asio::make_strand(ioc)), m_next(since + 1) {
        m_serials.reserve(kKeypads);
        m_at.reserve(kKeypads);
    }

    bool Connect(uint16_t port, std::string& why) {
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec)
            m_ws.handshake("127.0.0.1:" + std::to_string(port), "/api/events?since=" + std::to_string(m_next - 1), ec);
        if (ec) why = "a client could not connect: " + ec.message();
        return !ec;
    }

    // `onAll` is called once when the client holds kKeypads records.
    void Start(std::function<void()> onAll) {
        m_onAll = std::move(onAll);
        Read();
    }

    // After the run (the reading threads have ended).
    const std::vector<uint16_t>& Serials() const { return m_serials; }
    const std::vector<int64_t>& Times() const { return m_at; }
    const std::string& Fault() const { return m_fault; }
    uint64_t LastSeq() const { return m_next - 1; }
    // While the run goes on.
    uint64_t LastSeqNow() const { return m_lastSeq.load(); }
    bool FailedNow() const { return m_failed.load(); }

private:
    void Read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;  // the server closed the stream at the end
            self->OnMessage();
            self->m_buffer.consume(self->m_buffer.size());
            self->Read();
        });
    }

    void OnMessage() {
        const int64_t now = NowNs();
        const auto data = m_buffer.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        // The event's keys come sorted: a record event starts with its record,
        // whose fields hold no "seq", and its own "seq" follows. Other events
        // (a few per run) are parsed.
        const bool record = text.rfind("{\"record\":{", 0) == 0;
        uint64_t seq = 0;
        if (record) {
            const size_t at = text.rfind("\"seq\":");
            seq = at == std::string_view::npos ? 0 : NumberAfter(text.substr(at), "\"seq\":");
        } else {
            const tallyd::Json event = tallyd::Json::parse(text, nullptr, false);
            if (event.is_object() && event.contains("seq") && event["seq"].is_number_unsigned())
                seq = event["seq"].get<uint64_t>();
        }
        if (seq != m_next) {
            m_failed.store(true);
            if (m_fault.empty())
                m_fault = "event " + std::to_string(seq) + " where " + std::to_string(m_next) + " was due";
            if (seq < m_next) return;  // a repeat: counted as a fault, not as a record
        }
        m_next = seq + 1;
        m_lastSeq.store(seq);
        if (!record) return;
        const size_t k = text.find("\"keypad\":\"");
        const size_t end = k == std::string_view::npos ? k : text.find('"', k + 10);
        const size_t dash = end == std::string_view::npos ? end : text.rfind('-', end);
        if (dash == std::string_view::npos || dash < k) {
            m_failed.store(true);
            if (m_fault.empty()) m_fault = "a record event without a keypad: " + std::string(text.substr(0, 200));
            return;
        }
        m_serials.push_back(static_cast<uint16_t>(NumberAfter(text.substr(dash + 1), "")));
        m_at.push_back(now);
        if (m_serials.size() == kKeypads) m_onAll();
    }

    static uint64_t NumberAfter(std::string_view text, std::string_view key) {
        const size_t at = text.find(key);
        if (at == std::string_view::npos) return 0;
        uint64_t n = 0;
        for (size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        return n;
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    uint64_t m_next;  // the sequence number due
    std::atomic<uint64_t> m_lastSeq{0};
    std::atomic<bool> m_failed{false};
    std::vector<uint16_t> m_serials;
    std::vector<int64_t> m_at;
    std::string m_fault;
    std::function<void()> m_onAll;
};

// One POST on a connection of its own; the status (0: no answer).
int PostJson(uint16_t port, const std::string& target, const std::string& body) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) return 0;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res, ec);
    return ec ? 0 : res.result_int();
}

// ---- CPU --------------------------------------------------------------------------------

// Time on CPU (ns) per thread name, summed over the process's threads.
std::map<std::string, int64_t> ThreadCpu() {
    std::map<std::string, int64_t> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        int64_t ns = 0;
        if (!(std::ifstream(base + "/schedstat") >> ns)) {
            // Without schedstat: utime and stime (fields 14 and 15) in clock ticks.
            std::string stat;
            std::getline(std::ifstream(base + "/stat"), stat);
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream fields(stat.substr(paren + 2));
            std::string f;
            int64_t user = 0, sys = 0;
            for (int i = 3; i <= 13 && fields >> f; ++i) {
            }
            fields >> user >> sys;
            ns = (user + sys) * (1000000000 / ::sysconf(_SC_CLK_TCK));
        }
        out[name] += ns;
    }
    ::closedir(dir);
    return out;
}

int64_t ProcessCpuNs() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    const auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
    return ns(r.ru_utime) + ns(r.ru_stime);
}

bool IsServiceThread(const std::string& name) {
    return name.rfind("tallyd-", 0) == 0 || name.rfind("delvo-", 0) == 0 || name == "udp-listen" ||
           name == "udpsrv-listen" || name == "bromhub-reap";
}

// ---- one run ----------------------------------------------------------------------------

struct RunResult {
    bool ok = false;
    std::string error;
    std::vector<double> callbackMs, clientMs;  // sorted
    double burstMs = 0;                        // the session's request to the last client's last record
    double processCpuMs = 0;
    std::map<std::string, double> threadCpuMs;  // by name
    double serviceCpuMs = 0;
    size_t events = 0;  // per client
    uint64_t framesSent = 0, framesResent = 0;
};

double At(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

RunResult Run() {
    RunResult r;
    Relay relay;
    gatewaysim::Config c;
    c.keypads.count = kKeypads;
    c.keypads.first = {0x58, 20, 1, 1, 1};  // serials 1 .. kKeypads
    c.keypads.answerWindow = 1000ms;
    c.keypads.recordsPerFrame = 20;
    c.keypads.seed = 11;
    c.logLimit = 1000;
    c.enginePort = relay.Port();
    c.registerRepeat = 100ms;
    gatewaysim::Simulator sim(c);
    if (!sim.Start()) return r.error = "the simulated gateway did not start: " + sim.Error(), r;
    const int enginePort = benchsock::FreeUdpPort();
    relay.Start(sim.BoundPort(), static_cast<uint16_t>(enginePort));

    CallbackSide callbacks;
    tallyd::Hub::Options hubOptions;
    hubOptions.onPost = [&callbacks](const tallyd::Hub::Incoming& in) { callbacks.OnPost(in); };
    auto hub = std::make_unique<tallyd::Hub>(hubOptions);
    tallyd::GatewayLink gateway;
    gateway.host = "127.0.0.1";
    gateway.port = relay.Port();
    gateway.localIp = "127.0.0.1";
    gateway.localPort = enginePort;
    std::string why;
    if (!hub->Open({gateway}, why)) return r.error = why, r;
    tallyd::ServerOptions serverOptions;
    serverOptions.port = 0;
    auto server = std::make_unique<tallyd::Server>(*hub, serverOptions);
    if (!server->Start(why)) return r.error = why, r;
    const uint16_t port = server->Port();

    const auto deadline = Clock::now() + kDeadline;
    while (hub->Gateways()["gateways"][0]["registration"].is_null()) {
        if (Clock::now() >= deadline) return r.error = "the gateway did not register", r;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);  // a short pause between looks
    }
    hub->Flush();

    // The clients, all connected and counted by the server before the session.
    const uint64_t since = hub->LastSeq();
    asio::io_context ioc;
    std::vector<std::shared_ptr<Client>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_shared<Client>(ioc, since));
        if (!clients.back()->Connect(port, why)) return r.error = why, r;
    }
    while (server->StreamClients() < kClients) {
        if (Clock::now() >= deadline) return r.error = "the server did not take every client", r;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);
    }
    std::mutex doneMu;
    std::condition_variable doneCv;
    size_t complete = 0;
    int64_t lastRecordNs = 0;
    for (auto& client : clients)
        client->Start([&] {
            const int64_t now = NowNs();
            std::lock_guard<std::mutex> g(doneMu);
            lastRecordNs = std::max(lastRecordNs, now);
            if (++complete == kClients) doneCv.notify_all();
        });
    std::vector<std::thread> readers;
    for (int i = 0; i < kClientThreads; ++i) {
        readers.emplace_back([&ioc] { ioc.run(); });
        pthread_setname_np(readers.back().native_handle(), "bench-clients");
    }
    // Ends the clients (the server closes their streams) and the service, on every path out.
    struct Ender {
        std::unique_ptr<tallyd::Server>& server;
        std::vector<std::thread>& readers;
        ~Ender() {
            server->Stop();
            for (auto& t : readers) t.join();
        }
    } ender{server, readers};

    const auto cpuBefore = ThreadCpu();
    const int64_t processBefore = ProcessCpuNs();
    const int64_t start = NowNs();
    const int status =
        PostJson(port, "/api/session", "{\"kind\":\"vote\",\"grades\":4,\"id\":" + std::to_string(kSessionId) + "}");
    if (status != 200) return r.error = "the session was not started (HTTP " + std::to_string(status) + ")", r;
    bool all;
    {
        std::unique_lock<std::mutex> g(doneMu);
        all = doneCv.wait_until(g, deadline, [&] { return complete == kClients; });
    }
    const int64_t processAfter = ProcessCpuNs();
    const auto cpuAfter = ThreadCpu();
    {
        std::lock_guard<std::mutex> g(doneMu);
        r.burstMs = static_cast<double>(lastRecordNs - start) / 1e6;
    }
    r.processCpuMs = static_cast<double>(processAfter - processBefore) / 1e6;
    for (const auto& [name, ns] : cpuAfter) {
        const auto before = cpuBefore.find(name);
        const double ms = static_cast<double>(ns - (before == cpuBefore.end() ? 0 : before->second)) / 1e6;
        r.threadCpuMs[name] += ms;
        if (IsServiceThread(name)) r.serviceCpuMs += ms;
    }
    if (!all) return r.error = "not every client got every record in time", r;

    // Every frame acknowledged, then nothing more to come: the events so far
    // are every event of the run; each client reads up to the last one.
    sim.WaitFor([](const gatewaysim::Observed& o) { return o.dataFramesWaiting == 0; },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    hub->Flush();
    const uint64_t last = hub->LastSeq();
    for (const auto& client : clients)
        while (client->LastSeqNow() < last && !client->FailedNow() && Clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 2);
        }
    const gatewaysim::Observed o = sim.Snapshot();
    r.framesSent = o.dataFramesSent;
    r.framesResent = o.dataFramesResent;
    const size_t dropped = server->DroppedClients();
    server->Stop();
    for (auto& t : readers) t.join();
    readers.clear();

    // The checks.
    for (size_t s = 1; s <= kKeypads; ++s) {
        if (callbacks.count[s] != 1)
            return r.error = "keypad " + std::to_string(s) + ": " + std::to_string(callbacks.count[s]) +
                             " records at the callback",
                   r;
        if (relay.Arrival(s) == 0) return r.error = "keypad " + std::to_string(s) + ": no arrival stamped", r;
    }
    if (dropped != 0) return r.error = std::to_string(dropped) + " clients dropped for falling behind", r;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Client& client = *clients[i];
        if (!client.Fault().empty()) return r.error = "client " + std::to_string(i) + ": " + client.Fault(), r;
        if (client.LastSeq() != last)
            return r.error = "client " + std::to_string(i) + ": read up to event " + std::to_string(client.LastSeq()) +
                             " of " + std::to_string(last),
                   r;
        if (client.Serials() != callbacks.order) {
            const auto& got = client.Serials();
            const auto& due = callbacks.order;
            size_t k = 0;
            while (k < got.size() && k < due.size() && got[k] == due[k]) ++k;
            return r.error = "client " + std::to_string(i) + ": records missing, repeated or out of order (" +
                             std::to_string(got.size()) + " records; record " + std::to_string(k + 1) + " is " +
                             (k < got.size() ? "keypad " + std::to_string(got[k]) : "missing") + " where " +
                             (k < due.size() ? "keypad " + std::to_string(due[k]) : "none") + " was due)",
                   r;
        }
    }
    r.events = static_cast<size_t>(last - since);

    for (size_t s = 1; s <= kKeypads; ++s)
        r.callbackMs.push_back(static_cast<double>(callbacks.at[s] - relay.Arrival(s)) / 1e6);
    r.clientMs.reserve(kClients * kKeypads);
    for (const auto& client : clients)
        for (size_t k = 0; k < client->Serials().size(); ++k)
            r.clientMs.push_back(static_cast<double>(client->Times()[k] - relay.Arrival(client->Serials()[k])) / 1e6);
    std::sort(r.callbackMs.begin(), r.callbackMs.end());
    std::sort(r.clientMs.begin(), r.clientMs.end());
    r.ok = true;
    return r;
}

// ---- the benchmarks ---------------------------------------------------------------------

// The runs are made once, when the first benchmark starts; each benchmark's
// iterations then report their side of them in order.
std::vector<RunResult> g_runs;
bool g_runsMade = false;

bool MakeRuns(benchmark::State& state) {
    if (!g_runsMade) {
        g_runsMade = true;
        for (int i = 0; i < kRuns; ++i) {
            g_runs.push_back(Run());
            if (!g_runs.back().ok) break;
        }
    }
    for (const RunResult& r : g_runs)
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return false;
        }
    return true;
}

void Report(benchmark::State& state, bool clients) {
    if (!MakeRuns(state)) return;
    size_t next = 0;
    for (auto _ : state) {
        const RunResult& r = g_runs[next++ % g_runs.size()];
        state.SetIterationTime(At(clients ? r.clientMs : r.callbackMs, 0.99) / 1000);
    }
    const RunResult& last = g_runs.back();
    state.counters["p50_ms"] = At(clients ? last.clientMs : last.callbackMs, 0.5);
    state.counters["records"] = static_cast<double>(kKeypads);
    if (clients) state.counters["clients"] = static_cast<double>(kClients);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeypads));  // "bytes": records
}

void BM_ArrivalToCallbackP99(benchmark::State& state) { Report(state, false); }
void BM_ArrivalToClientsP99(benchmark::State& state) { Report(state, true); }
// The owner's goal for the clients' p99, as a line to divide by.
void BM_Goal50ms(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(kGoalMs / 1000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeypads));
}

BENCHMARK(BM_ArrivalToCallbackP99)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrivalToClientsP99)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Goal50ms)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

void PrintSummary() {
    if (g_runs.empty()) return;
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "\n%zu keypads, one vote answered within 1 s over UDP on 127.0.0.1; %zu WebSocket clients;"
        " %u cores, load average %.2f %.2f %.2f\n",
        kKeypads, kClients, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    for (size_t i = 0; i < g_runs.size(); ++i) {
        const RunResult& r = g_runs[i];
        std::printf("run %zu: %s\n", i + 1, r.ok ? "every check passed" : ("FAILED: " + r.error).c_str());
        if (!r.ok) continue;
        std::printf(
            "  every client got every record once, in order : yes (%zu clients x %zu records, %zu events each)\n",
            kClients, kKeypads, r.events);
        std::printf("  data frames                                    : %llu (%llu resends)\n",
                    static_cast<unsigned long long>(r.framesSent), static_cast<unsigned long long>(r.framesResent));
        std::printf("  arrival to the C API callback                  : p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    At(r.callbackMs, 0.5), At(r.callbackMs, 0.99), r.callbackMs.back());
        std::printf(
            "  arrival to the WebSocket clients               : p50 %.3f ms, p99 %.3f ms, max %.3f ms"
            "  (goal p99 < %.0f ms: %s)\n",
            At(r.clientMs, 0.5), At(r.clientMs, 0.99), r.clientMs.back(), kGoalMs,
            At(r.clientMs, 0.99) < kGoalMs ? "met" : "MISSED");
        const double burstS = r.burstMs / 1000;
        std::printf("  burst (session request to last client record)  : %.0f ms\n", r.burstMs);
        std::printf(
            "  CPU, service threads                           : %.0f ms = %.0f %% of one core, %.1f ms per"
            " 1,000 records\n",
            r.serviceCpuMs, r.serviceCpuMs / r.burstMs * 100, r.serviceCpuMs / (kKeypads / 1000.0));
        std::printf(
            "  CPU, whole process (getrusage RUSAGE_SELF)     : %.0f ms = %.0f %% of one core, %.1f ms per"
            " 1,000 records (with gateway, relay, clients)\n",
            r.processCpuMs, r.processCpuMs / r.burstMs * 100, r.processCpuMs / (kKeypads / 1000.0));
        std::printf("  CPU per thread (ms):");
        for (const auto& [name, ms] : r.threadCpuMs)
            if (ms >= 0.5) std::printf(" %s %.0f,", name.c_str(), ms);
        std::printf(" over %.2f s\n", burstS);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int status = benchratio::RunWithRatios(
        argc, argv,
        {.ratios = {{"goal 50 ms / p99 arrival to clients (>= 1: goal met)",
                     "BM_ArrivalToClientsP99/iterations:3/manual_time", "BM_Goal50ms/iterations:3/manual_time", 1.0, 0},
                    {"p99 arrival to callback / p99 arrival to clients",
                     "BM_ArrivalToClientsP99/iterations:3/manual_time",
                     "BM_ArrivalToCallbackP99/iterations:3/manual_time", 0, 0}},
         .baseline = ""});
    PrintSummary();
    return status;
}
