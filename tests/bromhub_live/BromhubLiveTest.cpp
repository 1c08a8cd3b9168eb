// The vote server C API (bromhub.h) against the in-process simulated gateway
// over UDP on 127.0.0.1, through the exports only: closing and reopening while
// keypads answer, destroying a server from inside its callbacks and from
// another thread while slow callbacks run, two servers side by side, and the
// device commands end to end (keypad commands go out five times; the gateway
// acts on the first copy and answers once).
//
// The callbacks record into a Recorder per slot; each slot has its own set of
// callback functions, so a callback that arrives with another server's handle
// is seen as such. After a server is destroyed its recorder counts every
// callback that still arrives.

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LeakCounts.h"
#include "TestLog.h"
#include "bromhub/bromhub.h"
#include "gatewaysim/Simulator.h"
#include "iportlink/MessageBox.h"

namespace {

using namespace std::chrono_literals;
namespace gs = gatewaysim;
using Clock = std::chrono::steady_clock;

// Reached only when something is broken; generous for ThreadSanitizer.
constexpr std::chrono::milliseconds kLimit = 20s;

std::atomic<int> g_messageBoxes{0};
int CountMessageBox(void*, const char*, const char*, unsigned) {
    ++g_messageBoxes;
    return IDOK;
}
testsupport::LogEnvironment* const g_env = testsupport::AddLogEnvironment("bromhub-live", CountMessageBox);

// Polls `done` until it holds or `limit` passes, for what nothing signals (the
// kernel's thread list).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return testsupport::Eventually(done, limit);
}

// A host callback, as recorded.
struct Call {
    int index = 0;
    uintptr_t server = 0;
    int code = 0;  // 1
    std::string text;
    std::string feature, version, name, id;  // 2 (version also 8)
    uint16_t seq = 0;                        // 4, 6
    uint8_t status = 0;                      // 4, 6, 7, 8
    uint16_t sessionId = 0;                  // 5
    uint8_t tlvType = 0;
    BromResultRecord_ record{};
    TeshDevID_ device{};  // 6
    uint8_t resCmd = 0;
    int kind = 0;                      // 7
    std::array<uint8_t, 35> extend{};  // 8
    std::string text1, text2;
    uint8_t byte18 = 0;
};

class Recorder {
public:
    // Runs inside every callback before the call is kept. Set it only while
    // no server of this slot is open.
    std::function<void(const Call&)> inside;
    std::atomic<int> late{0};         // callbacks that began after the server was destroyed
    std::atomic<int> wrongHandle{0};  // callbacks with another handle than the slot's server
    std::atomic<int> active{0};       // callbacks in progress
    std::atomic<bool> dead{false};
    // Set when a test has ended: `inside` may refer to the test's locals.
    static inline std::atomic<bool> tearingDown{false};

    void Reset(uintptr_t server) {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.clear();
        inside = nullptr;
        m_server = server;
        late = 0;
        wrongHandle = 0;
        active = 0;
        dead = false;
    }
    uintptr_t Server() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_server;
    }

    void Add(Call c) {
        if (dead.load()) ++late;
        ++active;
        if (c.server != Server()) ++wrongHandle;
        if (inside && !tearingDown.load()) inside(c);
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_calls.push_back(std::move(c));
        }
        --active;
        m_cv.notify_all();
    }
    // Wakes the waiters (for conditions kept outside the recorder).
    void Notify() {
        { std::lock_guard<std::mutex> g(m_mu); }
        m_cv.notify_all();
    }

    // Waits until `done` holds for the calls so far, or the limit passes.
    bool WaitFor(const std::function<bool(const std::vector<Call>&)>& done, std::chrono::milliseconds limit = kLimit) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, limit, [&] { return done(m_calls); });
    }
    bool WaitCount(int index, size_t n, std::chrono::milliseconds limit = kLimit) {
        return WaitFor([&](const std::vector<Call>& calls) { return CountIn(calls, index) >= n; }, limit);
    }
    std::vector<Call> Of(int index) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Call> out;
        for (const Call& c : m_calls)
            if (c.index == index) out.push_back(c);
        return out;
    }
    size_t Count(int index) {
        std::lock_guard<std::mutex> g(m_mu);
        return CountIn(m_calls, index);
    }

    static size_t CountIn(const std::vector<Call>& calls, int index) {
        size_t n = 0;
        for (const Call& c : calls) n += c.index == index;
        return n;
    }
    // Vote records of `sessionId` by keypad serial.
    static std::map<uint16_t, int> VotesIn(const std::vector<Call>& calls, uint16_t sessionId) {
        std::map<uint16_t, int> bySerial;
        for (const Call& c : calls)
            if (c.index == BROM_CB_RESULT && c.tlvType == BROM_TLV_VOTE && c.sessionId == sessionId)
                ++bySerial[uint16_t{c.record.DevID.serial}];  // a copy: the record is packed
        return bySerial;
    }
    std::map<uint16_t, int> Votes(uint16_t sessionId) {
        std::lock_guard<std::mutex> g(m_mu);
        return VotesIn(m_calls, sessionId);
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Call> m_calls;
    uintptr_t m_server = 0;
};

constexpr int kSlots = 2;
Recorder g_recorders[kSlots];

std::string Text(const char* s) { return s ? s : ""; }

Call MakeCall(int index, uintptr_t server) {
    Call c;
    c.index = index;
    c.server = server;
    return c;
}

// The eight callbacks of slot S.
template <int S>
struct SlotCallbacks {
    static Recorder& R() { return g_recorders[S]; }
    static void Error(uintptr_t server, int code, const char* text) {
        Call c = MakeCall(BROM_CB_ERROR, server);
        c.code = code;
        c.text = Text(text);
        R().Add(std::move(c));
    }
    static void Register(uintptr_t server, const char* feature, const char* version, const char* name, const char* id) {
        Call c = MakeCall(BROM_CB_REGISTER, server);
        c.feature = Text(feature);
        c.version = Text(version);
        c.name = Text(name);
        c.id = Text(id);
        R().Add(std::move(c));
    }
    static void Heartbeat(uintptr_t server) { R().Add(MakeCall(BROM_CB_HEARTBEAT, server)); }
    static void Session(uintptr_t server, unsigned short seq, unsigned char status) {
        Call c = MakeCall(BROM_CB_SESSION, server);
        c.seq = seq;
        c.status = status;
        R().Add(std::move(c));
    }
    static void Result(uintptr_t server, unsigned short sessionId, unsigned char tlvType, const void* record16) {
        Call c = MakeCall(BROM_CB_RESULT, server);
        c.sessionId = sessionId;
        c.tlvType = tlvType;
        if (record16) std::memcpy(&c.record, record16, sizeof c.record);
        R().Add(std::move(c));
    }
    static void Ack(uintptr_t server, const TeshDevID_* device, unsigned short seq, unsigned char resCmd,
                    unsigned char status) {
        Call c = MakeCall(BROM_CB_ACK, server);
        c.seq = seq;
        c.status = status;
        c.resCmd = resCmd;
        if (device) c.device = *device;
        R().Add(std::move(c));
    }
    static void Hardware(uintptr_t server, int kind, unsigned char status) {
        Call c = MakeCall(BROM_CB_HARDWARE, server);
        c.kind = kind;
        c.status = status;
        R().Add(std::move(c));
    }
    static void SetDevHardware(uintptr_t server, unsigned char status, const void* extend, const char* text1,
                               unsigned char byte18, const char* text2, const char* version) {
        Call c = MakeCall(BROM_CB_SET_DEV_HARDWARE, server);
        c.status = status;
        if (extend) std::memcpy(c.extend.data(), extend, c.extend.size());
        c.text1 = Text(text1);
        c.byte18 = byte18;
        c.text2 = Text(text2);
        c.version = Text(version);
        R().Add(std::move(c));
    }
    static void RegisterAll(uintptr_t h) {
        Registercallback(h, BROM_CB_ERROR, reinterpret_cast<BromCallback>(&Error));
        Registercallback(h, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&Register));
        Registercallback(h, BROM_CB_HEARTBEAT, reinterpret_cast<BromCallback>(&Heartbeat));
        Registercallback(h, BROM_CB_SESSION, reinterpret_cast<BromCallback>(&Session));
        Registercallback(h, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&Result));
        Registercallback(h, BROM_CB_ACK, reinterpret_cast<BromCallback>(&Ack));
        Registercallback(h, BROM_CB_HARDWARE, reinterpret_cast<BromCallback>(&Hardware));
        Registercallback(h, BROM_CB_SET_DEV_HARDWARE, reinterpret_cast<BromCallback>(&SetDevHardware));
    }
};

// Every export, given a handle that is not live, refuses (0) or does nothing.
void ExpectRefused(uintptr_t h, uint16_t gatewayPort) {
    const unsigned char flags[4] = {1, 0, 0, 0};
    TeshDevID_ keypad{0x58, 20, 1, 1, 1};
    TeshDevID_ gateway{};
    BromRegisterInfo_ reg{};
    BromHardwareInfo_ hw{};
    EXPECT_EQ(GetBromServerUserData(h), 0u);
    EXPECT_EQ(OpenBromUDPServer(h, "127.0.0.1", 0, "127.0.0.1", gatewayPort), 0);
    EXPECT_EQ(OpenBromSerialServer(h, 1, 115200), 0);
    EXPECT_EQ(GetBromRegisterInfo(h, &reg), 0);
    EXPECT_EQ(GetBromHardwareInfo(h, &gateway, &hw), 0);
    EXPECT_EQ(SndSetSessionIndle(h, 1, flags), 0);
    EXPECT_EQ(SndSetSessionVote(h, 1, 0, 4, flags), 0);
    EXPECT_EQ(SndSetSessionQiangda(h, 1, flags), 0);
    EXPECT_EQ(SndSetSessionMSelect(h, 1, 4, 2, flags), 0);
    EXPECT_EQ(SndSetSessionPF(h, 1, 1, "10.0", "0", 0, flags), 0);
    EXPECT_EQ(SndSetSessionAutoCommTest(h, 1, flags, 0, 5, 0, 0), 0);
    EXPECT_EQ(SndSetSessionKSxuanju(h, 1, 5, 2, flags), 0);
    EXPECT_EQ(SndSetSessionKSxuanze(h, 1, 4, 2, 5, flags), 0);
    EXPECT_EQ(SndSetSessionKSPF(h, 1, 1, "10.0", "0", 0, 5, flags), 0);
    EXPECT_EQ(SndSetSessionZuoyebuzhi(h, 1, 4, 2, 5, flags), 0);
    EXPECT_EQ(SndSetSessionZuoyeshouji(h, 1, flags), 0);
    EXPECT_EQ(SndGetDevResult(h, &keypad, 0), 0);
    EXPECT_EQ(SndLedColor(h, &keypad, 1), 0);
    EXPECT_EQ(SndSetDevDisplayScoure(h, &keypad, 9.5f, 1), 0);
    EXPECT_EQ(SndSetDevDisplayJS(h, &keypad, 1, 1, 30), 0);
    EXPECT_EQ(SndSetDevPowOff(h, &keypad), 0);
    EXPECT_EQ(SndSetDevHardwareInfo(h, &keypad, "FEATURE", 10, "desk"), 0);
    EXPECT_EQ(SndSetNetgateHardwareInfo(h, &keypad, &hw), 0);
    EXPECT_EQ(SndRestartNetgate(h, 1), 0);
    EXPECT_EQ(SndSetNetgateCtrlInfo(h, nullptr), 0);
    CloseBromServer(h);
    Registercallback(h, BROM_CB_RESULT, nullptr);
    EXPECT_EQ(DestoryBromServer(h), 0);
}

// A simulated gateway that learns the server's address from its first frame
// (the activation of every open), so each open may bind a new port, and a
// class of `keypads` that answers every vote within a short window.
gs::Config Gateway(size_t keypads, gs::DeviceId first = {0x58, 20, 1, 1, 1}, uint16_t gatewaySerial = 1) {
    gs::Config c;
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    c.id.serial = gatewaySerial;
    c.keypads.count = keypads;
    c.keypads.first = first;
    c.keypads.answerWindow = 300ms;
    c.keypads.seed = 7;
    c.logLimit = 5000;
    return c;
}

class BromhubLive : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::tearingDown = false;
        for (Recorder& r : g_recorders) r.Reset(0);
    }
    void TearDown() override {
        Recorder::tearingDown = true;
        for (uintptr_t& h : m_servers)
            if (h) DestoryBromServer(h);
        for (auto& s : sims)
            if (s) s->Stop();
    }

    void StartGateway(int slot, const gs::Config& config) {
        sims[slot] = std::make_unique<gs::Simulator>(config);
        ASSERT_TRUE(sims[slot]->Start()) << sims[slot]->Error();
    }

    // A new server whose callbacks record into `slot`.
    uintptr_t NewServer(int slot, uint32_t userData) {
        const uintptr_t h = CreateBromServer(userData);
        EXPECT_NE(h, 0u);
        g_recorders[slot].Reset(h);
        if (slot == 0)
            SlotCallbacks<0>::RegisterAll(h);
        else
            SlotCallbacks<1>::RegisterAll(h);
        m_servers[slot] = h;
        return h;
    }
    // Destroys the slot's server; later callbacks count as late.
    int Destroy(int slot) {
        const int result = DestoryBromServer(m_servers[slot]);
        g_recorders[slot].dead = true;
        m_servers[slot] = 0;
        return result;
    }

    int Open(int slot) {
        return OpenBromUDPServer(g_recorders[slot].Server(), "127.0.0.1", 0, "127.0.0.1", sims[slot]->BoundPort());
    }
    // Opens, and waits for the registration callback and for the gateway to
    // have taken the answer to the registration round the open started.
    void OpenAndRegister(int slot) {
        Recorder& r = g_recorders[slot];
        const size_t before = r.Count(BROM_CB_REGISTER);
        const uint64_t activations = sims[slot]->Snapshot().activations;
        ASSERT_EQ(Open(slot), 1);
        ASSERT_TRUE(r.WaitCount(BROM_CB_REGISTER, before + 1));
        ASSERT_TRUE(sims[slot]->WaitFor(
            [activations](const gs::Observed& o) { return o.activations > activations && o.registered; }, kLimit));
    }

    std::array<std::unique_ptr<gs::Simulator>, kSlots> sims;

private:
    std::array<uintptr_t, kSlots> m_servers{};
};

// ---- close and reopen -------------------------------------------------------------------

TEST_F(BromhubLive, CloseAndReopenWhileKeypadsAnswerLeaveNothingBehindAndANewSessionArrivesWhole) {
    constexpr size_t kKeypads = 200;
    StartGateway(0, Gateway(kKeypads));
    const int threads = testsupport::ProjectThreadCount();
    const int descriptors = testsupport::OpenDescriptorCount();
    Recorder& r = g_recorders[0];
    const uintptr_t h = NewServer(0, 42);

    // Each round closes while the class is answering: right after the vote
    // went out, or once its first records came in.
    constexpr uint16_t kRounds = 10;
    for (uint16_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        OpenAndRegister(0);
        ASSERT_NE(SndSetSessionVote(h, round, 0, 4, nullptr), 0);
        if (round % 2 == 0) {
            ASSERT_TRUE(r.WaitFor([&](const std::vector<Call>& c) { return !Recorder::VotesIn(c, round).empty(); }));
        }
        CloseBromServer(h);
    }

    // After the last reopen a new session's records all arrive, each once.
    // Its keys (5 to 8) differ from every key of the earlier votes (1 to 4),
    // whose records may still come in late: the engine's duplicate check
    // keys answers by keypad alone, whatever their session (see the disabled
    // test below).
    constexpr uint16_t kSession = 200;
    sims[0]->SetAnswerFunction([](const gs::SessionRequest& session, size_t index,
                                  const gs::DeviceId&) -> std::optional<std::vector<gs::Answer>> {
        if (session.sessionId != kSession) return std::nullopt;
        return std::vector<gs::Answer>{
            {std::chrono::milliseconds(index % 300), 0, static_cast<uint32_t>(5 + index % 4)}};
    });
    OpenAndRegister(0);
    ASSERT_NE(SndSetSessionVote(h, kSession, 0, 8, nullptr), 0);
    EXPECT_TRUE(
        r.WaitFor([&](const std::vector<Call>& c) { return Recorder::VotesIn(c, kSession).size() == kKeypads; }));
    // Every data frame acknowledged or given up: nothing more can come.
    EXPECT_TRUE(sims[0]->WaitFor([](const gs::Observed& o) { return o.dataFramesWaiting == 0; }, kLimit));
    const std::map<uint16_t, int> votes = r.Votes(kSession);
    const gs::Observed o = sims[0]->Snapshot();
    EXPECT_EQ(votes.size(), kKeypads) << o.recordsSent << " records sent, " << o.recordsAcked << " acknowledged, "
                                      << o.dataFramesGivenUp << " frames given up, " << o.answersPlanned
                                      << " answers planned";
    for (const auto& [serial, n] : votes) {
        EXPECT_GE(serial, 1);
        EXPECT_LE(serial, kKeypads);
        EXPECT_EQ(n, 1) << "keypad " << serial;
    }
    for (const Call& c : r.Of(BROM_CB_RESULT)) {
        if (c.sessionId == kSession) {
            EXPECT_EQ(c.record.Vote.Key, 5 + (c.record.DevID.serial - 1) % 4);
        }
    }
    EXPECT_EQ(GetBromServerUserData(h), 42u);
    EXPECT_EQ(r.wrongHandle.load(), 0);

    EXPECT_EQ(Destroy(0), 1);
    EXPECT_TRUE(Eventually([&] { return testsupport::ProjectThreadCount() == threads; }))
        << testsupport::ProjectThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptors);
    EXPECT_EQ(r.late.load(), 0);
}

// A vote's records that arrive after the next vote went out (the gateway
// resends data frames the closed server never acknowledged) must not make the
// duplicate check drop the next vote's equal answers.
TEST_F(BromhubLive, LateRecordsOfAnEarlierVoteDoNotHideTheNextVotesEqualAnswers) {
    constexpr size_t kKeypads = 20;
    gs::Config config = Gateway(kKeypads);
    // A data frame goes again a second after it went unacknowledged.
    config.keypads.resendAfter = 1000ms;
    StartGateway(0, config);
    // Every keypad answers key 1 in both votes: in the first after the
    // server closed, in the second after the first vote's records came again.
    sims[0]->SetAnswerFunction(
        [](const gs::SessionRequest& session, size_t, const gs::DeviceId&) -> std::optional<std::vector<gs::Answer>> {
            return std::vector<gs::Answer>{{session.sessionId == 1 ? 300ms : 2000ms, 0, 1}};
        });
    Recorder& r = g_recorders[0];
    const uintptr_t h = NewServer(0, 1);
    OpenAndRegister(0);
    ASSERT_NE(SndSetSessionVote(h, 1, 0, 4, nullptr), 0);
    ASSERT_TRUE(r.WaitCount(BROM_CB_SESSION, 1));
    // Closed before the first vote's records come in: they stay unacknowledged.
    CloseBromServer(h);
    ASSERT_TRUE(sims[0]->WaitFor([&](const gs::Observed& o) { return o.recordsSent >= kKeypads; }, kLimit));
    // Reopened, the next vote out before the first vote's frames come again.
    OpenAndRegister(0);
    ASSERT_NE(SndSetSessionVote(h, 2, 0, 4, nullptr), 0);
    ASSERT_TRUE(sims[0]->WaitFor(
        [&](const gs::Observed& o) { return o.dataFramesWaiting == 0 && o.recordsSent >= 2 * kKeypads; }, kLimit));
    EXPECT_TRUE(r.WaitFor([&](const std::vector<Call>& c) { return Recorder::VotesIn(c, 2).size() == kKeypads; }))
        << Recorder::VotesIn(r.Of(BROM_CB_RESULT), 2).size() << " of " << kKeypads
        << " answers of the second vote; of the first " << r.Votes(1).size() << ", " << sims[0]->Snapshot().recordsAcked
        << " records acknowledged";
}

// ---- destroy from inside a callback ----------------------------------------------------------

struct InsideCase {
    const char* name;
    int index;  // the callback that destroys its server
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class DestroyInsideCallback : public BromhubLive, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(DestroyInsideCallback, ReturnsAndNothingFollowsForTheDeadHandle) {
    const int index = GetParam().index;
    StartGateway(0, Gateway(300));
    const int threads = testsupport::ProjectThreadCount();
    const int descriptors = testsupport::OpenDescriptorCount();
    Recorder& r = g_recorders[0];
    const uintptr_t h = NewServer(0, 5);

    std::atomic<int> destroyed{-1};
    std::atomic<bool> fired{false};
    r.inside = [&](const Call& c) {
        bool expected = false;
        if (c.index != index || !fired.compare_exchange_strong(expected, true)) return;
        destroyed = DestoryBromServer(c.server);
        r.dead = true;
    };

    ASSERT_EQ(Open(0), 1);
    if (index != BROM_CB_REGISTER) {
        ASSERT_TRUE(r.WaitCount(BROM_CB_REGISTER, 1));
        ASSERT_NE(SndSetSessionVote(h, 3, 0, 4, nullptr), 0);
    }
    ASSERT_TRUE(r.WaitCount(index, 1));
    EXPECT_EQ(destroyed.load(), 1);

    // Once the server's threads are gone nothing can call back any more.
    EXPECT_TRUE(Eventually([&] { return testsupport::ProjectThreadCount() == threads; }))
        << testsupport::ProjectThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(r.late.load(), 0);
    EXPECT_EQ(r.Count(index), 1u);
    EXPECT_EQ(r.wrongHandle.load(), 0);
    ExpectRefused(h, sims[0]->BoundPort());
    // A destroy asked for inside a callback finishes on the library's own
    // thread, once the callback has returned.
    EXPECT_TRUE(Eventually([&] { return testsupport::OpenDescriptorCount() == descriptors; }))
        << testsupport::OpenDescriptorCount() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(Eventually([&] { return testsupport::ThreadsNamed("bromhub-reap") == 0; }));
}

INSTANTIATE_TEST_SUITE_P(BromhubLive, DestroyInsideCallback,
                         ::testing::Values(InsideCase{"ResultWhileRecordsFlow", BROM_CB_RESULT},
                                           InsideCase{"Registration", BROM_CB_REGISTER},
                                           InsideCase{"SessionReply", BROM_CB_SESSION}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) { return info.param.name; });

// ---- destroy from another thread while slow callbacks run -----------------------------------

// What a host does in a callback that takes time.
void HostWork(std::chrono::microseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
    }
}

TEST_F(BromhubLive, DestroyFromAnotherThreadWaitsForTheCallbacksInProgressAndNoneFollows) {
    StartGateway(0, Gateway(300));
    const int threads = testsupport::ProjectThreadCount();
    const int descriptors = testsupport::OpenDescriptorCount();
    Recorder& r = g_recorders[0];

    constexpr uint16_t kRounds = 16;
    for (uint16_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const uintptr_t h = NewServer(0, round);
        std::atomic<int> started{0};
        std::atomic<int> wrongUserData{0};
        r.inside = [&](const Call& c) {
            if (c.index != BROM_CB_RESULT && c.index != BROM_CB_HEARTBEAT && c.index != BROM_CB_SESSION) return;
            ++started;
            r.Notify();
            // The host asks its own server while the destroy may be under way:
            // the right answer, or 0 once the handle is gone.
            const uint32_t userData = GetBromServerUserData(c.server);
            if (userData != round && userData != 0) ++wrongUserData;
            HostWork(2ms);
        };
        OpenAndRegister(0);
        ASSERT_NE(SndSetSessionVote(h, round, 0, 4, nullptr), 0);
        // Odd rounds: as soon as the vote is out; even: while a callback runs.
        if (round % 2 == 0) {
            ASSERT_TRUE(r.WaitFor([&](const std::vector<Call>&) { return started.load() > 0; }));
        }

        // Another host thread keeps calling exports on the handle meanwhile;
        // once the destroy has returned each of them refuses.
        std::atomic<bool> stop{false};
        std::atomic<int> answeredWhenDead{0};
        std::thread caller([&] {
            while (!stop) {
                const bool dead = r.dead.load();
                TeshDevID_ id{};
                BromHardwareInfo_ hw{};
                BromRegisterInfo_ reg{};
                int answered = GetBromServerUserData(h) != 0;
                answered += GetBromRegisterInfo(h, &reg);
                answered += GetBromHardwareInfo(h, &id, &hw);
                Registercallback(h, BROM_CB_HEARTBEAT, reinterpret_cast<BromCallback>(&SlotCallbacks<0>::Heartbeat));
                if (dead && answered != 0) ++answeredWhenDead;
                if (dead) stop = true;
            }
        });
        std::atomic<int> result{-1};
        std::atomic<int> activeAtReturn{-1};
        std::thread destroyer([&] {
            result = Destroy(0);
            activeAtReturn = r.active.load();
        });
        destroyer.join();
        caller.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(activeAtReturn.load(), 0) << "a callback still ran after DestoryBromServer returned";
        EXPECT_EQ(answeredWhenDead.load(), 0);
        EXPECT_EQ(wrongUserData.load(), 0);
        ASSERT_TRUE(Eventually([&] { return testsupport::ProjectThreadCount() == threads; }))
            << testsupport::ProjectThreadCount() << " threads, " << threads << " before";
        EXPECT_EQ(r.late.load(), 0);
        EXPECT_EQ(r.wrongHandle.load(), 0);
        ExpectRefused(h, sims[0]->BoundPort());
    }
    EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptors);
}

// ---- two servers --------------------------------------------------------------------------

TEST_F(BromhubLive, TwoServersEachGetOnlyTheirOwnGatewaysKeypadsWithTheirOwnHandle) {
    constexpr size_t kKeypads = 150;
    StartGateway(0, Gateway(kKeypads, {0x58, 20, 1, 1, 1}, 1));
    StartGateway(1, Gateway(kKeypads, {0x58, 20, 2, 2, 1}, 2));
    const uintptr_t h0 = NewServer(0, 100);
    const uintptr_t h1 = NewServer(1, 200);
    ASSERT_NE(h0, h1);
    OpenAndRegister(0);
    OpenAndRegister(1);
    EXPECT_NE(g_recorders[0].Of(BROM_CB_REGISTER).at(0).id, g_recorders[1].Of(BROM_CB_REGISTER).at(0).id);

    // Both votes at once, from two host threads.
    const uint16_t kSessions[kSlots] = {7, 8};
    std::array<std::atomic<int>, kSlots> seqs{};
    {
        std::thread a([&] { seqs[0] = SndSetSessionVote(h0, kSessions[0], 0, 4, nullptr); });
        std::thread b([&] { seqs[1] = SndSetSessionVote(h1, kSessions[1], 1, 0, nullptr); });
        a.join();
        b.join();
    }
    for (int s = 0; s < kSlots; ++s) {
        SCOPED_TRACE(s);
        Recorder& r = g_recorders[s];
        ASSERT_NE(seqs[s].load(), 0);
        EXPECT_TRUE(r.WaitFor(
            [&](const std::vector<Call>& c) { return Recorder::VotesIn(c, kSessions[s]).size() == kKeypads; }));
        EXPECT_TRUE(r.WaitFor([&](const std::vector<Call>& c) {
            for (const Call& call : c)
                if (call.index == BROM_CB_SESSION && call.seq == seqs[s].load()) return call.status == 0;
            return false;
        }));
        EXPECT_TRUE(sims[s]->WaitFor([](const gs::Observed& o) { return o.dataFramesWaiting == 0; }, kLimit));
    }
    for (int s = 0; s < kSlots; ++s) {
        SCOPED_TRACE(s);
        Recorder& r = g_recorders[s];
        const uint8_t day = static_cast<uint8_t>(s + 1);  // the class's identifiers
        for (const Call& c : r.Of(BROM_CB_RESULT)) {
            EXPECT_EQ(c.sessionId, kSessions[s]);
            EXPECT_EQ(c.record.DevID.day, day) << "a record of the other gateway's class";
            EXPECT_EQ(c.record.DevID.month, day);
            // The second class votes true/false: keys 1 and 2.
            EXPECT_LE(c.record.Vote.Key, s == 0 ? 4 : 2);
            EXPECT_GE(c.record.Vote.Key, 1);
        }
        for (const auto& [serial, n] : r.Votes(kSessions[s])) EXPECT_EQ(n, 1) << "keypad " << serial;
        EXPECT_EQ(r.wrongHandle.load(), 0);
    }
    EXPECT_EQ(GetBromServerUserData(h0), 100u);
    EXPECT_EQ(GetBromServerUserData(h1), 200u);
    // One server closed: the other still talks to its gateway.
    CloseBromServer(h0);
    const size_t before = g_recorders[1].Count(BROM_CB_SESSION);
    EXPECT_NE(SndSetSessionIndle(h1, 9, nullptr), 0);
    EXPECT_TRUE(g_recorders[1].WaitCount(BROM_CB_SESSION, before + 1));
    EXPECT_EQ(SndSetSessionIndle(h0, 9, nullptr), 0) << "a closed server sends nothing";
}

// One server's callback destroys the other server while that one's slow
// callbacks run: the destroy waits for them, and the first server carries on.
TEST_F(BromhubLive, ACallbackDestroysAnotherServerWhileItsCallbacksRun) {
    constexpr size_t kKeypads = 150;
    StartGateway(0, Gateway(kKeypads, {0x58, 20, 1, 1, 1}, 1));
    StartGateway(1, Gateway(kKeypads, {0x58, 20, 2, 2, 1}, 2));
    const int threads = testsupport::ProjectThreadCount();
    const uintptr_t h0 = NewServer(0, 100);
    const uintptr_t h1 = NewServer(1, 200);
    Recorder& r0 = g_recorders[0];
    Recorder& r1 = g_recorders[1];
    std::atomic<int> busy1{0};
    r1.inside = [&](const Call& c) {
        if (c.index != BROM_CB_RESULT) return;
        ++busy1;
        HostWork(2ms);
    };
    std::atomic<int> destroyed{-1};
    std::atomic<int> activeAtReturn{-1};
    std::atomic<bool> fired{false};
    r0.inside = [&](const Call& c) {
        bool expected = false;
        if (c.index != BROM_CB_RESULT || busy1.load() == 0 || !fired.compare_exchange_strong(expected, true)) return;
        destroyed = DestoryBromServer(h1);
        activeAtReturn = r1.active.load();
        r1.dead = true;
    };
    OpenAndRegister(0);
    OpenAndRegister(1);
    // The second class answers first, so that its callbacks are under way.
    ASSERT_NE(SndSetSessionVote(h1, 8, 0, 4, nullptr), 0);
    ASSERT_TRUE(r1.WaitCount(BROM_CB_RESULT, 1));
    ASSERT_NE(SndSetSessionVote(h0, 7, 0, 4, nullptr), 0);
    ASSERT_TRUE(r0.WaitFor([](const std::vector<Call>& c) { return Recorder::VotesIn(c, 7).size() == kKeypads; }));
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(activeAtReturn.load(), 0) << "a callback of the destroyed server still ran";
    EXPECT_EQ(r1.late.load(), 0);
    EXPECT_EQ(GetBromServerUserData(h1), 0u);
    EXPECT_EQ(GetBromServerUserData(h0), 100u);
    for (const auto& [serial, n] : r0.Votes(7)) EXPECT_EQ(n, 1) << "keypad " << serial;
    EXPECT_EQ(r0.wrongHandle.load(), 0);
    EXPECT_EQ(r1.wrongHandle.load(), 0);
    EXPECT_EQ(Destroy(0), 1);
    EXPECT_TRUE(Eventually([&] { return testsupport::ProjectThreadCount() == threads; }))
        << testsupport::ProjectThreadCount() << " threads, " << threads << " before";
}

// ---- device commands --------------------------------------------------------------------------

// A keypad command, the gateway's count of it, and its reply's callback.
TEST_F(BromhubLive, KeypadCommandsGoOutFiveTimesAreActedOnOnceAndTheReplyReachesItsCallback) {
    StartGateway(0, Gateway(3));
    Recorder& r = g_recorders[0];
    const uintptr_t h = NewServer(0, 1);
    OpenAndRegister(0);
    const TeshDevID_ gatewayId{0x58, 20, 11, 28, 1};

    // A vote first, so that the keypads hold a result.
    ASSERT_NE(SndSetSessionVote(h, 4, 0, 4, nullptr), 0);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Call>& c) { return Recorder::VotesIn(c, 4).size() == 3; }));
    const std::vector<Call> votes = r.Of(BROM_CB_RESULT);

    struct Case {
        const char* name;
        uint8_t command;
        int callback;
        std::function<int(const TeshDevID_*)> send;
        std::function<void(const Call&, int seq)> check;
    };
    const TeshDevID_ keypad1{0x58, 20, 1, 1, 1}, keypad2{0x58, 20, 1, 1, 2}, keypad3{0x58, 20, 1, 1, 3};
    const std::vector<std::pair<TeshDevID_, Case>> cases = {
        {keypad1,
         {"SndGetDevResult", gs::cmd::kGetKeypadResult, BROM_CB_RESULT,
          [&](const TeshDevID_* k) { return SndGetDevResult(h, k, 0); },
          [&](const Call& c, int) {
              EXPECT_EQ(c.sessionId, 0) << "a stored result comes without a session";
              EXPECT_EQ(c.tlvType, BROM_TLV_VOTE);
              EXPECT_EQ(uint16_t{c.record.DevID.serial}, 1);
              for (const Call& v : votes) {
                  if (v.record.DevID.serial == 1) {
                      EXPECT_EQ(c.record.Vote.Key, v.record.Vote.Key);
                  }
              }
          }}},
        {keypad2,
         {"SndSetDevHardwareInfo", gs::cmd::kSetKeypadInfo, BROM_CB_SET_DEV_HARDWARE,
          [&](const TeshDevID_* k) { return SndSetDevHardwareInfo(h, k, "CLASS-7", 30, "desk-12"); },
          [&](const Call& c, int) {
              EXPECT_EQ(c.status, 0);
              EXPECT_EQ(c.text1, "CLASS-7");
              EXPECT_EQ(c.byte18, 30);
              EXPECT_EQ(c.text2, "desk-12");
              EXPECT_EQ(c.version, "1.0.0.0");
          }}},
        {keypad3,
         {"SndSetDevPowOff", gs::cmd::kKeypadPowerOff, BROM_CB_ACK,
          [&](const TeshDevID_* k) { return SndSetDevPowOff(h, k); },
          [&](const Call& c, int seq) {
              EXPECT_EQ(c.seq, seq);
              EXPECT_EQ(c.resCmd, gs::cmd::kKeypadPowerOff);
              EXPECT_EQ(c.status, 0);
              EXPECT_EQ(std::memcmp(&c.device, &gatewayId, sizeof gatewayId), 0) << "the gateway's identifier";
          }}},
    };
    for (const auto& [keypad, k] : cases) {
        SCOPED_TRACE(k.name);
        const gs::Observed before = sims[0]->Snapshot();
        const size_t callbacks = r.Count(k.callback);
        const int seq = k.send(&keypad);
        ASSERT_NE(seq, 0);
        // Every copy sent reached the gateway, which acted on the first only.
        const size_t received = before.CountReceived(k.command);
        EXPECT_TRUE(sims[0]->WaitFor(
            [&](const gs::Observed& o) {
                return o.CountReceived(k.command) >= received + 5 &&
                       o.keypadRequests + o.keypadRepeats >= before.keypadRequests + before.keypadRepeats + 5 &&
                       o.keypadReplies >= before.keypadReplies + 1;
            },
            kLimit));
        ASSERT_TRUE(r.WaitCount(k.callback, callbacks + 1));
        const gs::Observed after = sims[0]->Snapshot();
        EXPECT_EQ(after.CountReceived(k.command), received + 5);
        EXPECT_EQ(after.keypadRequests, before.keypadRequests + 1);
        EXPECT_EQ(after.keypadRepeats, before.keypadRepeats + 4);
        EXPECT_EQ(after.keypadReplies, before.keypadReplies + 1);
        // One reply, so one call.
        const std::vector<Call> calls = r.Of(k.callback);
        ASSERT_EQ(calls.size(), callbacks + 1);
        k.check(calls.back(), seq);
    }
    const gs::Observed o = sims[0]->Snapshot();
    ASSERT_EQ(o.keypads.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.keypads[1].name.data()), 7), "desk-12");
    EXPECT_EQ(o.keypads[1].powerOffTime, 30);
    EXPECT_TRUE(o.keypads[2].poweredOff);

    // The gateway's own hardware record: sent once, answered through callback 7 kind 1.
    const TeshDevID_ newId{0x58, 21, 3, 4, 77};
    BromHardwareInfo_ info{};
    std::memcpy(info.DevName, "room-9", 6);
    std::memcpy(info.FeatureCode, "CLASS-7", 7);
    info.Channel = 12;
    info.PowOffTime = 40;
    info.KeyBeep = 0;
    info.StatusReport = 1;
    const size_t setsBefore = o.CountReceived(gs::cmd::kSetHardwareInfo);
    ASSERT_NE(SndSetNetgateHardwareInfo(h, &newId, &info), 0);
    ASSERT_TRUE(r.WaitFor([&](const std::vector<Call>& c) {
        for (const Call& call : c)
            if (call.index == BROM_CB_HARDWARE && call.kind == 1) return true;
        return false;
    }));
    for (const Call& c : r.Of(BROM_CB_HARDWARE)) {
        if (c.kind == 1) {
            EXPECT_EQ(c.status, 0);
        }
    }
    const gs::Observed set = sims[0]->Snapshot();
    EXPECT_EQ(set.CountReceived(gs::cmd::kSetHardwareInfo), setsBefore + 1);
    EXPECT_EQ(set.settings.id, (gs::DeviceId{0x58, 21, 3, 4, 77}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.settings.hardware.deviceName), 6), "room-9");
    EXPECT_EQ(set.settings.hardware.channel, 12);
    EXPECT_EQ(set.settings.hardware.powerOffDelay, 40);
    EXPECT_EQ(set.settings.hardware.flags, 0x02);
    EXPECT_EQ(r.wrongHandle.load(), 0);
}

TEST_F(BromhubLive, HardwareInfoIsAskedForRightAfterOpeningAndKnownAfterTheAnswer) {
    gs::Config config = Gateway(0);
    StartGateway(0, config);
    Recorder& r = g_recorders[0];
    const uintptr_t h = NewServer(0, 1);
    // A gateway that does not answer yet: the server knows nothing of it.
    sims[0]->SetSilent(true);
    ASSERT_EQ(Open(0), 1);
    TeshDevID_ id{};
    BromHardwareInfo_ info{};
    EXPECT_EQ(GetBromHardwareInfo(h, &id, &info), 0);
    EXPECT_TRUE(
        sims[0]->WaitFor([](const gs::Observed& o) { return o.CountReceived(gs::cmd::kGetHardwareInfo) >= 1; }, kLimit))
        << "GetBromHardwareInfo asks the gateway";

    sims[0]->SetSilent(false);
    sims[0]->Reregister();
    ASSERT_TRUE(r.WaitFor([](const std::vector<Call>& c) {
        for (const Call& call : c)
            if (call.index == BROM_CB_HARDWARE && call.kind == 0 && call.status == 0) return true;
        return false;
    }));
    ASSERT_EQ(GetBromHardwareInfo(h, &id, &info), 1);
    const TeshDevID_ expectedId{0x58, 20, 11, 28, 1};
    EXPECT_EQ(std::memcmp(&id, &expectedId, sizeof id), 0);
    EXPECT_EQ(std::string(info.DevName, 10), "gatewaysim");
    EXPECT_EQ(std::string(info.FeatureCode, 10), "GATEWAYSIM");
    EXPECT_EQ(info.Channel, config.channel);
    EXPECT_EQ(info.PowOffTime, config.powerOffDelay);
    EXPECT_EQ(info.KeyBeep, 1);
    EXPECT_EQ(info.StatusReport, 0);
    BromRegisterInfo_ reg{};
    ASSERT_EQ(GetBromRegisterInfo(h, &reg), 1);
    EXPECT_EQ(std::string(reg.Name, 10), "gatewaysim");
}

}  // namespace
