// The engine's reconnection against the simulated gateway: a pseudo-terminal
// whose peer vanishes and comes back on a new pseudo-terminal (reached through
// a link the test re-points, or through a by-id folder of the test's own), and
// a UDP gateway that goes silent and returns. The keypads answer the session
// again when it is sent again, so the tests see that answers delivered before
// the loss are dropped as repeats while new ones flow.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "EngineGatewaySupport.h"

namespace egtest {
namespace {

namespace fs = std::filesystem;

const uint8_t kVoteParams[] = {0x00, 0x05, 0x00};
constexpr unsigned short kSessionId = 0x2A;

// The vote answers delivered through callback 4: (keypad serial, key).
class Deliveries {
public:
    void Register(DelvoInteraction& e) { e.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnData)); }
    std::vector<std::pair<uint16_t, uint8_t>> All() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_answers;
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, kLimit, [&] { return m_answers.size() >= n; });
    }

private:
    static void OnData(void* ctx, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
        auto* self = static_cast<Deliveries*>(ctx);
        if (head->type != TLV_TYPE_VOTE || sessionId != (kSessionId & 0xFF)) return;
        const auto* v = static_cast<const TLV_VOTE_VALUE_*>(value);
        const uint16_t serial = v->DevID.serial;  // packed: copied, not bound
        const uint8_t key = v->Key;
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            self->m_answers.emplace_back(serial, key);
        }
        self->m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<uint16_t, uint8_t>> m_answers;
};

// Keypads 1 and 2 answer the first time the session reaches a gateway; every
// later time (the session sent again after the loss) keypads 1 and 2 give the
// same answers again and keypads 3 and 4 answer for the first time. Shared by
// the gateways that stand in for one gateway before and after the loss.
struct ClassScript {
    std::atomic<int> sessionsSeen{0};
    gs::AnswerFunction Function() {
        return [this](const gs::SessionRequest&, size_t index,
                      const gs::DeviceId&) -> std::optional<std::vector<gs::Answer>> {
            // Called once per keypad, index 0 first.
            const int seen = index == 0 ? ++sessionsSeen : sessionsSeen.load();
            const uint32_t key = static_cast<uint32_t>(index + 1);
            if (index < 2) return std::vector<gs::Answer>{{0ms, 0, key}};
            if (seen >= 2) return std::vector<gs::Answer>{{0ms, 0, key}};
            return std::vector<gs::Answer>{};
        };
    }
};

gs::Config ClassGateway(Transport t) {
    gs::Config c;
    c.transport = t;
    c.followSender = true;
    // A heartbeat "second" is 10 ms: the gateway is heard often.
    c.secondLength = 10ms;
    c.registerRepeat = 100ms;
    c.restartQuiet = 20ms;
    c.keypads.count = 4;
    c.keypads.answerWindow = 50ms;
    c.keypads.collectDelay = 5ms;
    c.keypads.resendAfter = 100ms;
    return c;
}

size_t CountCode(Callbacks& calls, int code) {
    size_t n = 0;
    for (const Callbacks::Call& c : calls.Of(NETGATE_CB_ERROR)) n += c.code == code;
    return n;
}

bool WaitCode(Callbacks& calls, int code, size_t n = 1) {
    return Eventually([&] { return CountCode(calls, code) >= n; });
}

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        threadsBefore = ThreadCount();
        descriptorsBefore = DescriptorCount();
        char pattern[] = "/tmp/engine-reconnect-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        fs::create_directory(folder + "/by-id");
        engine = std::make_unique<DelvoInteraction>();
        calls.Register(*engine);
        answers.Register(*engine);
        engine->SetReconnectBackoff(20ms, 200ms);
        engine->SetSerialByIdFolder(folder + "/by-id");
    }
    void TearDown() override {
        if (engine) engine->Close();
        engine.reset();
        for (auto& s : sims) s->Stop();
        sims.clear();
        fs::remove_all(folder);
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; })) << "a thread outlived the test";
        EXPECT_TRUE(Eventually([&] { return DescriptorCount() == descriptorsBefore; }))
            << "a descriptor outlived the test";
    }

    gs::Simulator& StartSim(const gs::Config& config) {
        sims.push_back(std::make_unique<gs::Simulator>(config));
        gs::Simulator& sim = *sims.back();
        sim.SetAnswerFunction(script.Function());
        EXPECT_TRUE(sim.Start()) << sim.Error();
        return sim;
    }

    // Open.ini naming COM<kComNumber> by `path`, with the extra [TLV] lines.
    void WriteIni(const std::string& path, const std::string& tlv = "") {
        const std::string ini = folder + "/Open.ini";
        std::ofstream(ini) << "[TLV]\nrevcheck=1\n" << tlv << "[SERIAL]\nCOM" << kComNumber << "=" << path << "\n";
        engine->SetIniPath(ini);
    }

    // Points `link` at `target`, replacing what it pointed at in one step.
    static void Repoint(const std::string& link, const std::string& target) {
        const std::string fresh = link + ".new";
        fs::remove(fresh);
        fs::create_symlink(target, fresh);
        fs::rename(fresh, link);
    }

    // Opens, waits for the registration, starts the vote and waits for the
    // answers of keypads 1 and 2.
    void OpenAndCollectFirstAnswers(bool serial) {
        ASSERT_EQ(serial ? engine->OpenComs(kComNumber, 115200) : engine->OpenUdp(kLoopback, 0), 1);
        ASSERT_TRUE(calls.WaitCount(NETGATE_CB_REGISTER, 1));
        ASSERT_NE(engine->sndSetSession(SESSION_VOTE, kVoteParams, sizeof kVoteParams, kSessionId), 0);
        ASSERT_TRUE(answers.WaitCount(2));
    }

    // After the return: keypads 3 and 4 are delivered, and the repeats of
    // keypads 1 and 2, which `sim` sent and the engine acknowledged, are not.
    // `recordsBefore`: the records `sim` sent before the loss.
    void ExpectAnswersAfterReturn(gs::Simulator& sim, uint64_t recordsBefore = 0) {
        ASSERT_TRUE(answers.WaitCount(4));
        // The gateway sent the four answers of the resent session and the
        // engine acknowledged their frames; a heartbeat handled after that
        // shows that the work thread has handled those frames too.
        ASSERT_TRUE(sim.WaitFor(
            [&](const Observed& o) { return o.recordsAcked >= recordsBefore + 4 && o.dataFramesWaiting == 0; },
            kLimit));
        const size_t beats = calls.CountOf(NETGATE_CB_HEARTBEAT);
        ASSERT_TRUE(sim.WaitFor([](const Observed& o) { return o.registered; }, kLimit));
        ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HEARTBEAT, beats + 1));

        const std::vector<std::pair<uint16_t, uint8_t>> got = answers.All();
        const std::vector<std::pair<uint16_t, uint8_t>> expected = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
        EXPECT_EQ(std::multiset(got.begin(), got.end()), std::multiset(expected.begin(), expected.end()))
            << "every answer once";
        EXPECT_EQ(CountCode(calls, BromError::ERROR_GATEWAY_LOST), 1u) << "the loss reported once";
        EXPECT_EQ(CountCode(calls, BromError::ERROR_GATEWAY_BACK), 1u);
        EXPECT_EQ(CountCode(calls, BromError::ERROR_SERIAL_READ), 0u) << "the supervisor took the read error over";
        EXPECT_EQ(engine->GetSessionId(SESSION_VOTE), kSessionId);
        EXPECT_EQ(engine->GetSessionMode(), SESSION_VOTE);
    }

    // The session as the gateway after the loss got it: sent again, same kind,
    // identifier and parameters.
    static void ExpectSessionSentAgain(const Observed& o) {
        ASSERT_TRUE(o.session);
        EXPECT_EQ(o.session->sessionId, kSessionId & 0xFF);
        EXPECT_EQ(o.session->mode, SESSION_VOTE);
        EXPECT_EQ(gs::Hex(o.session->params), gs::Hex(Bytes(std::begin(kVoteParams), std::end(kVoteParams))));
    }

    int threadsBefore = 0;
    int descriptorsBefore = 0;
    std::string folder;
    ClassScript script;
    std::vector<std::unique_ptr<gs::Simulator>> sims;
    std::unique_ptr<DelvoInteraction> engine;
    Callbacks calls;
    Deliveries answers;
};

// The port is opened through a link (an Open.ini entry that names it); the
// gateway's pseudo-terminal goes away, a new one comes, and the link is
// pointed at it.
TEST_F(ReconnectTest, PtyPeerVanishesAndComesBackThroughALink) {
    gs::Simulator& first = StartSim(ClassGateway(Transport::kPty));
    const std::string link = folder + "/gateway";
    fs::create_symlink(first.SlavePath(), link);
    WriteIni(link, "AutoReconnect=1\n");
    OpenAndCollectFirstAnswers(true);
    EXPECT_EQ(engine->GetAutoReconnect(), 1) << "from Open.ini";
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 1);

    // The device is gone, and so is its name, until it comes back.
    Repoint(link, folder + "/absent");
    first.Stop();
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_LOST));
    EXPECT_EQ(engine->IsOpened(), 1) << "open for its owner while it is reopened";
    // A few failed attempts before the device is back.
    const size_t mark = LogMark();
    ASSERT_TRUE(Eventually([&] { return Count(LogSince(mark), "重新打开串口失败") >= 2; }));

    gs::Simulator& second = StartSim(ClassGateway(Transport::kPty));
    Repoint(link, second.SlavePath());
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_BACK));
    ASSERT_TRUE(second.WaitFor([](const Observed& o) { return o.sessionsSet >= 1; }, kLimit));
    ExpectSessionSentAgain(second.Snapshot());
    ExpectAnswersAfterReturn(second);
    EXPECT_EQ(CountCode(calls, BromError::ERROR_GATEWAY_LOST), 1u);
}

// Open.ini names the pseudo-terminal itself; the by-id folder has a link to
// it, which the engine takes at the open and reopens by. The new gateway comes
// on another pseudo-terminal (the first still holds its own while the second
// starts), reached only through the re-pointed by-id link.
TEST_F(ReconnectTest, SerialReopensByItsByIdName) {
    gs::Simulator& first = StartSim(ClassGateway(Transport::kPty));
    const std::string byId = folder + "/by-id/usb-Tally_Gateway_0001-if00-port0";
    fs::create_symlink(first.SlavePath(), byId);
    WriteIni(first.SlavePath());
    engine->SetAutoReconnect(1);
    const size_t mark = LogMark();
    OpenAndCollectFirstAnswers(true);
    EXPECT_GE(Count(LogSince(mark), byId), 1u) << "the by-id name is the one reopened";

    gs::Simulator& second = StartSim(ClassGateway(Transport::kPty));
    ASSERT_NE(second.SlavePath(), first.SlavePath());
    Repoint(byId, folder + "/absent");
    first.Stop();
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_LOST));
    Repoint(byId, second.SlavePath());
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_BACK));
    ASSERT_TRUE(second.WaitFor([](const Observed& o) { return o.sessionsSet >= 1; }, kLimit));
    ExpectSessionSentAgain(second.Snapshot());
    ExpectAnswersAfterReturn(second);
}

// The UDP gateway stops sending (no heartbeats, no answers, and it acts on
// nothing it hears) and comes back; the engine finds it silent for three
// heartbeat intervals, binds its port again and activates it at its last
// address until it registers.
TEST_F(ReconnectTest, UdpGatewaySilentThenBack) {
    gs::Config config = ClassGateway(Transport::kUdp);
    gs::Simulator& sim = StartSim(config);
    engine->SetSndToAddr(kLoopback, sim.BoundPort());
    engine->SetHeartIntervalSec(1);
    engine->SetAutoReconnect(1);
    OpenAndCollectFirstAnswers(false);
    // Heard since the open: heartbeats at the interval the engine told it.
    ASSERT_TRUE(sim.WaitFor([](const Observed& o) { return o.lastHeartbeatInterval == 1; }, kLimit));
    const uint64_t sessionsBefore = sim.Snapshot().sessionsSet;
    const uint64_t activationsBefore = sim.Snapshot().activations;

    sim.SetSilent(true);
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_LOST));
    // The engine activates it (heard, not acted on) while it is silent.
    ASSERT_TRUE(sim.WaitFor(
        [](const Observed& o) {
            return o.CountReceived(gs::cmd::kRestart) >= 3;  // the open's, and two while silent
        },
        kLimit));
    sim.SetSilent(false);
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_BACK));
    ASSERT_TRUE(sim.WaitFor([&](const Observed& o) { return o.sessionsSet > sessionsBefore; }, kLimit));
    const Observed o = sim.Snapshot();
    EXPECT_GT(o.activations, activationsBefore) << "registered again after an activation";
    ExpectSessionSentAgain(o);
    ExpectAnswersAfterReturn(sim, 2);
}

// While the port is being reopened the engine stays open for its owner: a
// second open is refused, and a session started meanwhile (its send fails) is
// the one the gateway gets on its return.
TEST_F(ReconnectTest, ASessionStartedDuringTheLossIsSentOnTheReturn) {
    gs::Simulator& first = StartSim(ClassGateway(Transport::kPty));
    const std::string link = folder + "/gateway";
    fs::create_symlink(first.SlavePath(), link);
    WriteIni(link);
    engine->SetAutoReconnect(1);
    OpenAndCollectFirstAnswers(true);
    Repoint(link, folder + "/absent");
    first.Stop();
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_LOST));
    EXPECT_EQ(engine->IsOpened(), 1);
    EXPECT_EQ(engine->OpenComs(kComNumber, 115200), 0) << "still open";
    const uint8_t grades[] = {0x00, 0x03, 0x00};
    EXPECT_EQ(engine->sndSetSession(SESSION_VOTE, grades, sizeof grades, 0x33), 0) << "not sent now";
    EXPECT_EQ(engine->GetSessionId(SESSION_VOTE), 0x33);

    gs::Simulator& second = StartSim(ClassGateway(Transport::kPty));
    Repoint(link, second.SlavePath());
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_BACK));
    ASSERT_TRUE(second.WaitFor([](const Observed& o) { return o.sessionsSet >= 1; }, kLimit));
    const Observed o = second.Snapshot();
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->sessionId, 0x33);
    EXPECT_EQ(gs::Hex(o.session->params), gs::Hex(Bytes(std::begin(grades), std::end(grades))));
    EXPECT_EQ(o.sessionsSet, 1u);
}

// Off by default: a vanished serial peer is error 1001 from the transport's
// thread, as ever, with no supervisor and no reopen.
TEST_F(ReconnectTest, OffByDefaultTheReadErrorIsReportedAsBefore) {
    gs::Simulator& sim = StartSim(ClassGateway(Transport::kPty));
    WriteIni(sim.SlavePath());
    ASSERT_EQ(engine->OpenComs(kComNumber, 115200), 1);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_REGISTER, 1));
    EXPECT_EQ(engine->GetAutoReconnect(), 0);
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0);
    sim.Stop();
    ASSERT_TRUE(WaitCode(calls, BromError::ERROR_SERIAL_READ));
    EXPECT_EQ(CountCode(calls, BromError::ERROR_GATEWAY_LOST), 0u);
    EXPECT_EQ(engine->IsOpened(), 1) << "the port stays open until Close, as before";
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0);
}

// An explicit setting wins over Open.ini, also for the opens that follow.
TEST_F(ReconnectTest, AnExplicitSettingWinsOverOpenIni) {
    gs::Simulator& sim = StartSim(ClassGateway(Transport::kPty));
    WriteIni(sim.SlavePath(), "AutoReconnect=1\n");
    ASSERT_EQ(engine->OpenComs(kComNumber, 115200), 1);
    EXPECT_EQ(engine->GetAutoReconnect(), 1);
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 1);
    engine->Close();
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0);

    engine->SetAutoReconnect(0);
    for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(engine->OpenComs(kComNumber, 115200), 1);
        EXPECT_EQ(engine->GetAutoReconnect(), 0);
        EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0);
        engine->Close();
    }
    // Turned on while open: the supervisor starts at once.
    ASSERT_EQ(engine->OpenComs(kComNumber, 115200), 1);
    engine->SetAutoReconnect(1);
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 1);
    engine->Close();
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0);
}

// Close while the supervisor waits between attempts (a long pause), from the
// owner's thread and from the loss callback itself (which also reopens).
TEST_F(ReconnectTest, CloseDuringTheBackOff) {
    struct Case {
        const char* name;
        bool fromCallback;
    } cases[] = {{"owner thread", false}, {"loss callback", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gs::Simulator& sim = StartSim(ClassGateway(Transport::kPty));
        const std::string link = folder + "/gateway";
        fs::remove(link);
        fs::create_symlink(sim.SlavePath(), link);
        WriteIni(link);
        engine->SetAutoReconnect(1);
        engine->SetReconnectBackoff(1h, 1h);
        std::atomic<int> reopened{-1};
        if (c.fromCallback) {
            calls.onError = [&](int code) {
                if (code != BromError::ERROR_GATEWAY_LOST) return;
                engine->Close();
                // The device is gone: the new open fails, cleanly.
                reopened = engine->OpenComs(kComNumber, 115200);
            };
        }
        const size_t lost = CountCode(calls, BromError::ERROR_GATEWAY_LOST);
        ASSERT_EQ(engine->OpenComs(kComNumber, 115200), 1);
        ASSERT_TRUE(Eventually([&] { return sim.Snapshot().registered; }));
        Repoint(link, folder + "/absent");
        sim.Stop();
        ASSERT_TRUE(WaitCode(calls, BromError::ERROR_GATEWAY_LOST, lost + 1));
        if (c.fromCallback) {
            ASSERT_TRUE(Eventually([&] { return reopened.load() != -1; }));
            EXPECT_EQ(reopened.load(), 0);
            EXPECT_EQ(engine->IsOpened(), 0);
        } else {
            // The first attempt failed; the next is an hour away.
            ASSERT_TRUE(Eventually([&] { return Count(LogText(), "重新打开串口失败") >= 1; }));
            engine->Close();
            EXPECT_EQ(engine->IsOpened(), 0);
        }
        EXPECT_TRUE(Eventually([] { return testsupport::ThreadsNamed("delvo-watch") == 0; }));
        EXPECT_TRUE(Eventually([] { return testsupport::ThreadsNamed("serial-rx") == 0; }));
        calls.onError = nullptr;
    }
}

}  // namespace
}  // namespace egtest
