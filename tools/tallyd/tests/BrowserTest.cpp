// The class display page in Debian's chromium, headless, driven over its
// DevTools protocol (a Beast WebSocket client): tallyd's Hub and Server run in
// this process against the simulated gateway over UDP on 127.0.0.1 with
// scripted keypads. The page's state is read with Runtime.evaluate, from its
// DOM and its read-only hook `window.tallyDisplay`.
//
// TALLY_SCREENSHOT=FILE also saves the page during a 30-keypad vote at
// 1280x720 as a PNG (the README's picture).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Hub.h"
#include "Server.h"
#include "TestLog.h"
#include "gatewaysim/Simulator.h"
#include "iportlink/MessageBox.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace gs = gatewaysim;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using tallyd::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 10s;
const char* const kChromium = "/usr/bin/chromium";

int QuietMessageBox(void*, const char*, const char*, unsigned) { return IDOK; }
testsupport::LogEnvironment* const g_env = testsupport::AddLogEnvironment("tallyd-browser", QuietMessageBox);

void Pause() {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);  // a short pause between looks, not a synchronisation
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        Pause();
    }
    return true;
}

// One request on a connection of its own; the body as JSON.
std::pair<int, Json> Call(uint16_t port, http::verb method, const std::string& target, const Json& body = nullptr,
                          const std::string& token = "") {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.is_null()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body.dump();
    }
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), Json::parse(res.body(), nullptr, false)};
}

std::string Base64Decode(const std::string& in) {
    std::string out;
    unsigned bits = 0;
    int n = 0;
    for (const char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        if (v < 0) continue;
        bits = bits << 6 | static_cast<unsigned>(v);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out.push_back(static_cast<char>((bits >> n) & 0xFF));
        }
    }
    return out;
}

// Headless chromium in a temporary profile folder, in a process group of its
// own; the destructor kills the group and removes the folder.
class Chromium {
public:
    static bool Available() { return ::access(kChromium, X_OK) == 0; }

    bool Start(std::string& why) {
        char dir[] = "/tmp/tallyd-chromium-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return why = "mkdtemp failed", false;
        m_dir = dir;
        const std::vector<std::string> args = {kChromium,
                                               "--headless=new",
                                               "--remote-debugging-port=0",
                                               "--user-data-dir=" + m_dir,
                                               "--no-sandbox",
                                               "--disable-gpu",
                                               "--disable-dev-shm-usage",
                                               "--no-first-run",
                                               "--no-default-browser-check",
                                               "--disable-extensions",
                                               "--disable-background-networking",
                                               "--disable-component-update",
                                               "--disable-sync",
                                               "--mute-audio",
                                               "--hide-scrollbars",
                                               "--window-size=1280,720",
                                               "about:blank"};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string log = m_dir + "/chromium.log";
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = ::posix_spawn(&m_pid, kChromium, &files, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = -1;
            return why = std::string("posix_spawn: ") + std::strerror(rc), false;
        }
        // The browser writes its port and its endpoint's path once it listens.
        const std::string portFile = m_dir + "/DevToolsActivePort";
        const bool ready = Eventually([&] {
            std::ifstream in(portFile);
            std::string port, path;
            if (!std::getline(in, port) || !std::getline(in, path) || path.empty()) return false;
            m_port = static_cast<uint16_t>(std::stoi(port));
            m_path = path;
            return true;
        });
        if (!ready) return why = "no DevToolsActivePort within 10 s; chromium's log: " + Log(), false;
        return true;
    }
    ~Chromium() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            // Its helper processes, once init has reaped them.
            Eventually([&] { return ::kill(-m_pid, 0) != 0; });
        }
        if (!m_dir.empty()) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
        }
    }
    std::string Log() const {
        std::ifstream in(m_dir + "/chromium.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
    uint16_t Port() const { return m_port; }
    const std::string& Path() const { return m_path; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
    uint16_t m_port = 0;
    std::string m_path;
};

// The DevTools protocol over the browser's WebSocket endpoint, one page
// attached in flat mode (its session id on each message). Every wait has the
// 10-s deadline.
class DevTools {
public:
    bool Connect(uint16_t port, const std::string& path, std::string& why) {
        beast::error_code ec;
        m_ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) m_ws.read_message_max(64 * 1024 * 1024);
        if (!ec) m_ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
        if (ec) return why = "DevTools: " + ec.message(), false;
        return true;
    }

    // The result of one command, or {"error": ...}.
    Json Send(const std::string& method, const Json& params = Json::object(), const std::string& session = "") {
        const int id = m_next++;
        Json message{{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) message["sessionId"] = session;
        beast::error_code ec;
        m_ws.text(true);
        m_ws.write(asio::buffer(message.dump()), ec);
        if (ec) return Json{{"error", "write: " + ec.message()}};
        const auto deadline = Clock::now() + kLimit;
        for (;;) {
            std::optional<Json> in = Read(deadline);
            if (!in) return Json{{"error", method + ": no answer within 10 s"}};
            if (in->value("id", 0) != id) continue;  // an event or an older answer
            if (in->contains("error")) return Json{{"error", method + ": " + (*in)["error"].dump()}};
            return (*in)["result"];
        }
    }

    // A new page, attached; its session id ("" on failure).
    std::string OpenPage() {
        const Json target = Send("Target.createTarget", {{"url", "about:blank"}});
        if (!target.contains("targetId")) return "";
        const Json attached = Send("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        return attached.value("sessionId", "");
    }

private:
    std::optional<Json> Read(Clock::time_point deadline) {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code result;
        m_ws.async_read(buffer, [&](beast::error_code ec, size_t) {
            done = true;
            result = ec;
        });
        m_ioc.restart();
        while (!done && Clock::now() < deadline) m_ioc.run_one_until(deadline);
        if (!done) {
            beast::error_code ignored;
            m_ws.next_layer().cancel(ignored);
            m_ioc.restart();
            m_ioc.run();  // the cancelled read's handler
            return std::nullopt;
        }
        if (result) return std::nullopt;
        return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    }

    asio::io_context m_ioc;
    websocket::stream<tcp::socket> m_ws{m_ioc};
    int m_next = 1;
};

// One page of the browser.
class Page {
public:
    Page(DevTools& dt, std::string session) : m_dt(dt), m_session(std::move(session)) {}

    Json Send(const std::string& method, const Json& params = Json::object()) {
        return m_dt.Send(method, params, m_session);
    }
    // The value of a JavaScript expression (awaited when a promise), or
    // {"error": ...} when it threw.
    Json Eval(const std::string& expression) {
        const Json r =
            Send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("error")) return r;
        if (r.contains("exceptionDetails")) return Json{{"error", r["exceptionDetails"].dump()}};
        return r["result"].value("value", Json());
    }
    // Evaluates `expression` (true when done) until true, for 10 s.
    bool WaitFor(const std::string& expression) {
        return Eventually([&] { return Eval(expression) == Json(true); });
    }
    // JSON.stringify(expression), parsed.
    Json Read(const std::string& expression) {
        const Json v = Eval("JSON.stringify(" + expression + ")");
        return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v;
    }
    bool Navigate(const std::string& url) {
        if (Send("Page.enable").contains("error")) return false;
        return !Send("Page.navigate", {{"url", url}}).contains("error");
    }

private:
    DevTools& m_dt;
    std::string m_session;
};

// The bars on the page: [[label, count], ...].
const char* const kBars =
    "[...document.querySelectorAll('#results .bar')].map(b => [b.dataset.label, "
    "Number(b.querySelector('.count').textContent)])";
const char* const kLive =
    "window.tallyDisplay !== undefined && ['websocket', 'sse'].includes(tallyDisplay.state().link)";

struct Keypads {
    size_t count = 6;
    // Keypad i's answer to a session: when and which key (or score word).
    std::function<gs::Answer(const gs::SessionRequest&, size_t)> answer;
};

class TallydPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Chromium::Available()) GTEST_SKIP() << kChromium << " is not installed (Debian's chromium package)";
    }

    // The simulated class, the service and the browser with one page on the
    // display.
    void Start(const Keypads& keypads, const std::string& token = "") {
        // The browser first: the service's port must differ from its
        // DevTools port, which the sandbox's network stack has been seen to
        // hand out twice for port 0.
        std::string why;
        m_browser = std::make_unique<Chromium>();
        ASSERT_TRUE(m_browser->Start(why)) << why;
        m_devtools = std::make_unique<DevTools>();
        ASSERT_TRUE(m_devtools->Connect(m_browser->Port(), m_browser->Path(), why)) << why;

        gs::Config c;
        c.registerRepeat = 100ms;
        c.followSender = true;
        c.keypads.count = keypads.count;
        c.keypads.answerWindow = 300ms;
        c.keypads.seed = 7;
        c.logLimit = 5000;
        m_sim = std::make_unique<gs::Simulator>(c);
        ASSERT_TRUE(m_sim->Start()) << m_sim->Error();
        m_sim->SetAnswerFunction([answer = keypads.answer](const gs::SessionRequest& q, size_t i, const gs::DeviceId&) {
            return std::optional<std::vector<gs::Answer>>(std::vector<gs::Answer>{answer(q, i)});
        });
        m_hub = std::make_unique<tallyd::Hub>();
        tallyd::GatewayLink g;
        g.host = "127.0.0.1";
        g.port = m_sim->BoundPort();
        g.localIp = "127.0.0.1";
        ASSERT_TRUE(m_hub->Open({g}, why)) << why;
        m_options.www = TALLYD_WWW;
        m_options.token = token;
        for (int attempt = 0; attempt < 5 && (m_port == 0 || m_port == m_browser->Port()); ++attempt) {
            m_server.reset();
            m_options.port = 0;
            ASSERT_NO_FATAL_FAILURE(StartServer());
        }
        ASSERT_NE(m_port, m_browser->Port());
        ASSERT_TRUE(Eventually([&] { return !m_hub->Gateways()["gateways"][0]["registration"].is_null(); }));
    }
    void StartServer() {
        m_server = std::make_unique<tallyd::Server>(*m_hub, m_options);
        std::string why;
        ASSERT_TRUE(m_server->Start(why)) << why;
        m_port = m_server->Port();
        m_options.port = m_port;  // a restart takes the same port
    }
    void TearDown() override {
        m_devtools.reset();
        m_browser.reset();
        m_server.reset();
        m_hub.reset();
        if (m_sim) m_sim->Stop();
    }

    // A page at 1280x720 showing the display (`fragment` e.g. "#token=...");
    // `setup` runs in the page before its own scripts.
    std::unique_ptr<Page> OpenDisplay(const std::string& fragment = "", const std::string& setup = "") {
        const std::string session = m_devtools->OpenPage();
        EXPECT_FALSE(session.empty()) << "no page target; chromium's log: " << m_browser->Log();
        if (session.empty()) return nullptr;
        auto page = std::make_unique<Page>(*m_devtools, session);
        page->Send("Emulation.setDeviceMetricsOverride",
                   {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}});
        if (!setup.empty()) page->Send("Page.addScriptToEvaluateOnNewDocument", {{"source", setup}});
        EXPECT_TRUE(page->Navigate("http://127.0.0.1:" + std::to_string(m_port) + "/" + fragment));
        EXPECT_TRUE(page->WaitFor(kLive)) << "the page did not connect; chromium's log: " << m_browser->Log();
        return page;
    }

    Json StartSession(const Json& body) {
        const auto [status, reply] = Call(m_port, http::verb::post, "/api/session", body, m_options.token);
        EXPECT_EQ(status, 200) << reply.dump();
        return reply;
    }
    size_t Answered() {
        const Json tally = m_hub->Tally()["tally"];
        return tally.is_object() ? tally["answered"].get<size_t>() : 0;
    }
    // True once `answered` keypads count and the page's bars show the
    // server's counts of `kind` (10 s).
    bool BarsMatchTally(Page& page, const std::string& kind, size_t answered) {
        return Eventually([&] {
            const Json tally = m_hub->Tally()["tally"];
            if (!tally.is_object() || tally["answered"] != answered) return false;
            Json want = Json::array();
            for (const auto& [key, n] : tally[kind].items()) want.push_back(n);
            const Json bars = page.Read(kBars);
            if (!bars.is_array()) return false;
            Json shown = Json::array();
            for (const Json& bar : bars) shown.push_back(bar[1]);
            return shown == want;
        });
    }

    std::unique_ptr<gs::Simulator> m_sim;
    std::unique_ptr<tallyd::Hub> m_hub;
    tallyd::ServerOptions m_options;
    std::unique_ptr<tallyd::Server> m_server;
    uint16_t m_port = 0;
    std::unique_ptr<Chromium> m_browser;
    std::unique_ptr<DevTools> m_devtools;
};

// Keypad i presses key i % 3 + 1, `spacing` after keypad i - 1.
Keypads Spaced(size_t count, std::chrono::milliseconds first, std::chrono::milliseconds spacing) {
    Keypads k;
    k.count = count;
    k.answer = [first, spacing](const gs::SessionRequest&, size_t i) {
        gs::Answer a;
        a.at = first + spacing * static_cast<int>(i);
        a.value = static_cast<uint32_t>(i % 3 + 1);
        return a;
    };
    return k;
}

TEST_F(TallydPage, BarsRiseAsKeypadsAnswer) {
    // Answers 500 ms apart, so that the page is seen between them.
    ASSERT_NO_FATAL_FAILURE(Start(Spaced(6, 300ms, 500ms)));
    auto page = OpenDisplay();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Read("document.getElementById('message').textContent"), "No question yet");

    StartSession({{"kind", "vote"}, {"grades", 4}, {"id", 7}});
    ASSERT_TRUE(
        page->WaitFor("document.getElementById('kind').textContent === 'Vote' && "
                      "document.getElementById('session-id').textContent === 'Session 7'"));
    // Some keypads have answered and others not yet: the bars show exactly
    // the server's tally of the moment, then rise to the final one.
    const auto total = [](const Json& bars) {
        int n = 0;
        for (const Json& b : bars) n += b[1].get<int>();
        return n;
    };
    Json partway;
    ASSERT_TRUE(Eventually([&] {
        partway = page->Read(kBars);
        return partway.is_array() && total(partway) >= 1 && total(partway) < 6;
    })) << page->Read(kBars);
    ASSERT_TRUE(BarsMatchTally(*page, "vote", 6)) << page->Read(kBars);
    const Json bars = page->Read(kBars);
    EXPECT_EQ(bars, Json::parse(R"([["1",2],["2",2],["3",2],["4",0]])"));
    EXPECT_GT(total(bars), total(partway));
    EXPECT_EQ(page->Read("document.getElementById('answered').innerText.replace(/\\s+/g, ' ').trim()"),
              "6 of 6 answered");
    // Each applied once, in order.
    const Json applied = page->Eval("tallyDisplay.applied()");
    for (size_t i = 1; i < applied.size(); ++i) EXPECT_EQ(applied[i], applied[i - 1].get<uint64_t>() + 1);
    EXPECT_EQ(applied.back(), m_hub->LastSeq());
}

TEST_F(TallydPage, HideSwitchHidesAndRevealsWithTheToken) {
    const std::string token = "class-4b-secret";
    ASSERT_NO_FATAL_FAILURE(Start(Spaced(6, 20ms, 20ms), token));
    auto teacher = OpenDisplay("#token=" + token);
    ASSERT_TRUE(teacher);
    // The token left the address bar (a projector shows it to the class).
    EXPECT_EQ(teacher->Eval("location.hash"), "");
    StartSession({{"kind", "multi"}, {"options", 4}});
    ASSERT_TRUE(BarsMatchTally(*teacher, "multi", 6));

    const char* const hiddenOnPage =
        "document.querySelectorAll('#results .bar, #results .count, #race li').length === 0 && "
        "getComputedStyle(document.getElementById('hidden-note')).display !== 'none' && "
        "document.getElementById('hidden-note').innerText.includes('Results hidden') && "
        "document.getElementById('answered-count').textContent === '6'";
    // Hidden from another client (the teacher's phone): the page follows
    // the display event.
    const auto [status, reply] = Call(m_port, http::verb::put, "/api/display", Json{{"hidden", true}});
    EXPECT_EQ(status, 401) << "a changing request without the token";
    const auto [hid, hidReply] = Call(m_port, http::verb::put, "/api/display", Json{{"hidden", true}}, token);
    ASSERT_EQ(hid, 200) << hidReply.dump();
    ASSERT_TRUE(teacher->WaitFor(hiddenOnPage)) << teacher->Eval("document.body.innerText");
    EXPECT_EQ(teacher->Eval("document.getElementById('switch').textContent"), "Show results");

    // A page opened without the token cannot reveal: it says why and
    // nothing changes.
    auto pupil = OpenDisplay();
    ASSERT_TRUE(pupil);
    ASSERT_TRUE(pupil->WaitFor(hiddenOnPage));
    pupil->Eval("document.getElementById('switch').click()");
    ASSERT_TRUE(pupil->WaitFor("document.getElementById('switch-error').textContent.includes('#token=')"));
    EXPECT_EQ(m_hub->Display(), Json({{"hidden", true}}));
    EXPECT_TRUE(pupil->Eval(hiddenOnPage) == Json(true));

    // The teacher's page reveals (PUT with the bearer token): both pages
    // show the bars again.
    teacher->Eval("document.getElementById('switch').click()");
    ASSERT_TRUE(Eventually([&] { return m_hub->Display() == Json({{"hidden", false}}); }));
    ASSERT_TRUE(BarsMatchTally(*teacher, "multi", 6));
    ASSERT_TRUE(BarsMatchTally(*pupil, "multi", 6));
    EXPECT_EQ(teacher->Eval("getComputedStyle(document.getElementById('hidden-note')).display"), "none");
    EXPECT_EQ(teacher->Eval("document.getElementById('switch-error').textContent"), "");
}

TEST_F(TallydPage, RaceOrderIsTheArrivalOrder) {
    // Keypad 1 presses last, keypad 6 first; each 30 ms after the one before.
    Keypads k;
    k.count = 6;
    k.answer = [](const gs::SessionRequest&, size_t i) {
        gs::Answer a;
        a.at = std::chrono::milliseconds(30 * (6 - i));
        a.value = 1;
        return a;
    };
    ASSERT_NO_FATAL_FAILURE(Start(k));
    auto page = OpenDisplay();
    ASSERT_TRUE(page);
    StartSession({{"kind", "race"}});
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#race li').length === 6"))
        << page->Eval("document.body.innerText");
    // The records in the order they arrived at the service.
    const auto [status, records] = Call(m_port, http::verb::get, "/api/session/records");
    ASSERT_EQ(status, 200);
    Json arrival = Json::array();
    for (const Json& r : records["records"])
        if (r["type"] == "race" && r["counted"] == true) arrival.push_back(r["keypad"]);
    ASSERT_EQ(arrival.size(), 6u);
    EXPECT_EQ(page->Read("[...document.querySelectorAll('#race li')].map(li => li.textContent)"), arrival);
    EXPECT_EQ(arrival.front(), "88-200101-6");
    EXPECT_EQ(arrival.back(), "88-200101-1");
    EXPECT_EQ(page->Eval("document.getElementById('kind').textContent"), "Race");
}

// A score session's histogram (the service's buckets) and statistics, for
// a range of 10 buckets and for a small whole-number range (a bucket each).
TEST_F(TallydPage, ScoreHistogramAndStatistics) {
    struct Row {
        uint8_t id;
        const char* lower;
        const char* upper;
        std::vector<uint32_t> scores;  // keypad i's score
        Json labels;
        Json counts;
        const char* mean;
    };
    const std::vector<Row> rows = {
        {21,
         "0",
         "100",
         {95, 100, 42, 0, 55, 57},
         Json::array({"0-10", "10-20", "20-30", "30-40", "40-50", "50-60", "60-70", "70-80", "80-90", "90-100"}),
         Json::array({1, 0, 0, 0, 1, 2, 0, 0, 0, 2}),
         "58.17"},
        {22, "1", "5", {5, 1, 3, 3, 4, 5}, Json::array({"1", "2", "3", "4", "5"}), Json::array({1, 0, 2, 1, 2}), "3.5"},
    };
    Keypads k;
    k.count = 6;
    k.answer = [rows](const gs::SessionRequest& q, size_t i) {
        gs::Answer a;
        a.at = std::chrono::milliseconds(10 * static_cast<int>(i));
        for (const Row& r : rows)
            if (r.id == q.sessionId) a.value = gs::Decimal{false, 0, r.scores[i]}.Word();
        return a;
    };
    ASSERT_NO_FATAL_FAILURE(Start(k));
    auto page = OpenDisplay();
    ASSERT_TRUE(page);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.upper);
        StartSession({{"kind", "score"}, {"lower", r.lower}, {"upper", r.upper}, {"id", r.id}});
        ASSERT_TRUE(Eventually([&] { return Answered() == 6; }));
        ASSERT_TRUE(page->WaitFor("document.getElementById('session-id').textContent === 'Session " +
                                  std::to_string(r.id) +
                                  "' && document.getElementById('answered-count').textContent === '6'"));
        ASSERT_TRUE(Eventually([&] {
            const Json bars = page->Read(kBars);
            Json counts = Json::array();
            for (const Json& b : bars.is_array() ? bars : Json::array()) counts.push_back(b[1]);
            return counts == r.counts;
        })) << page->Read(kBars)
            << m_hub->Tally().dump() << m_hub->Records(0).dump();
        Json labels = Json::array();
        for (const Json& b : page->Read(kBars)) labels.push_back(b[0]);
        EXPECT_EQ(labels, r.labels);
        EXPECT_EQ(page->Read("[...document.querySelectorAll('.stats b')].map(b => b.textContent)"),
                  Json::array({"6", r.mean, r.lower, r.upper}));
    }
}

// An exam shows the question answered last, with its own count.
TEST_F(TallydPage, ExamShowsTheQuestionAnsweredLast) {
    // Keypads 1-3 answer the first question, then keypads 4-6 the second.
    Keypads k;
    k.count = 6;
    k.answer = [](const gs::SessionRequest&, size_t i) {
        gs::Answer a;
        a.at = std::chrono::milliseconds(i < 3 ? 10 * i : 300 + 10 * i);
        a.question = i < 3 ? 0 : 1;
        a.value = static_cast<uint32_t>(i < 3 ? 1 : i - 1);  // the second question: keys 2, 3, 4
        return a;
    };
    ASSERT_NO_FATAL_FAILURE(Start(k));
    auto page = OpenDisplay();
    ASSERT_TRUE(page);
    StartSession({{"kind", "exam-election"}, {"questions", 3}});
    ASSERT_TRUE(Eventually([&] { return Answered() == 6; }));
    ASSERT_TRUE(page->WaitFor("document.getElementById('question').textContent === 'Question 2 (3 answered)'"))
        << page->Eval("document.body.innerText");
    ASSERT_TRUE(Eventually([&] { return page->Read(kBars) == Json::parse(R"([["2",1],["3",1],["4",1]])"); }))
        << page->Read(kBars);
    EXPECT_EQ(page->Eval("document.getElementById('kind').textContent"), "Exam: one answer");
}

// The service goes away (its Server is stopped) while records arrive; the
// page reconnects with its last number and applies every event once, over
// the WebSocket and over the Server-Sent Events fallback.
class TallydPageCut : public TallydPage, public ::testing::WithParamInterface<const char*> {};

TEST_P(TallydPageCut, ReconnectingPageCatchesUpWithoutDuplicates) {
    const std::string transport = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(Spaced(6, 20ms, 20ms)));
    // The fallback: a browser without WebSocket.
    auto page = OpenDisplay("", transport == "sse" ? "delete window.WebSocket;" : "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Eval("tallyDisplay.state().link"), transport == "sse" ? "sse" : "websocket");
    StartSession({{"kind", "vote"}, {"grades", 4}});
    ASSERT_TRUE(BarsMatchTally(*page, "vote", 6));

    m_server.reset();
    ASSERT_TRUE(page->WaitFor("tallyDisplay.state().link === 'reconnecting'"));
    // Missed while away: a multiple selection and its answers, and the
    // teacher hiding then revealing.
    ASSERT_EQ(m_hub->StartSession(Json{{"kind", "multi"}, {"options", 4}, {"id", 9}}).status, 200);
    ASSERT_TRUE(Eventually([&] { return Answered() == 6; }));
    ASSERT_EQ(m_hub->SetDisplay(Json{{"hidden", true}}).status, 200);
    ASSERT_EQ(m_hub->SetDisplay(Json{{"hidden", false}}).status, 200);
    m_hub->Flush();
    const uint64_t last = m_hub->LastSeq();
    // Enough refused openings to have left the WebSocket, were the page
    // to count a service that is down against it.
    ASSERT_TRUE(page->WaitFor("tallyDisplay.state().retries >= 3"));

    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(page->WaitFor(std::string(kLive) + " && tallyDisplay.state().lastSeq === " + std::to_string(last)))
        << page->Read("tallyDisplay.state()");
    ASSERT_TRUE(BarsMatchTally(*page, "multi", 6));
    EXPECT_EQ(page->Eval("document.getElementById('session-id').textContent"), "Session 9");
    // A service that was down is no reason to leave the WebSocket.
    EXPECT_EQ(page->Eval("tallyDisplay.state().link"), transport);
    // Every event since the service started, each once, in order.
    const Json applied = page->Eval("tallyDisplay.applied()");
    ASSERT_TRUE(applied.is_array());
    Json want = Json::array();
    for (uint64_t s = 1; s <= last; ++s) want.push_back(s);
    EXPECT_EQ(applied, want);
    EXPECT_EQ(page->Eval("tallyDisplay.state().resets"), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TallydPageCut, ::testing::Values("websocket", "sse"));

// The README's picture: 30 keypads answering a four-option vote, saved when
// TALLY_SCREENSHOT names a file.
TEST_F(TallydPage, Screenshot) {
    const char* path = std::getenv("TALLY_SCREENSHOT");
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "TALLY_SCREENSHOT=FILE saves the picture";
    Keypads k;
    k.count = 30;
    k.answer = [](const gs::SessionRequest&, size_t i) {
        // 7 A, 13 B, 6 C, 4 D, in a mixed order.
        static const uint32_t kKeys[30] = {2, 1, 2, 3, 2, 1, 4, 2, 3, 2, 1, 2, 2, 3, 4,
                                           1, 2, 3, 2, 2, 1, 4, 2, 3, 1, 2, 4, 3, 1, 2};
        gs::Answer a;
        a.at = std::chrono::milliseconds(10 * static_cast<int>((i * 7) % 30));
        a.value = kKeys[i];
        return a;
    };
    ASSERT_NO_FATAL_FAILURE(Start(k));
    auto page = OpenDisplay();
    ASSERT_TRUE(page);
    StartSession({{"kind", "vote"}, {"grades", 4}, {"letters", true}, {"id", 12}});
    ASSERT_TRUE(BarsMatchTally(*page, "vote", 30));
    // The bars' 80 ms growth is over once the last fill has its height.
    ASSERT_TRUE(page->WaitFor("document.getAnimations().length === 0"));
    const Json shot = page->Send("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.contains("data")) << shot.dump();
    std::ofstream out(path, std::ios::binary);
    const std::string png = Base64Decode(shot["data"].get<std::string>());
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace
