// The host callbacks against the simulated gateway and against a plain UDP
// socket playing one: what each callback receives, the callback slots, and
// destroying or closing a server from inside its own callbacks.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BromhubTestSupport.h"

namespace bhtest {
namespace {

// Drives server handles through create, callback registration and open, then checks what the host
// callbacks recorded in g_calls, where each record is filed under its callback slot index.
// GatewayTest runs each test against a gs::Simulator built with short timings, so that
// registration, heartbeats and the engine's own hardware query arrive within the wait limits.
// InsideCallbackTest opens against a CaptureGateway in SetUp and waits for the activation frame
// before any test sends data. Hooks set with g_calls.SetHook run inside a callback on the engine's
// thread, which is how the tests destroy, close or reopen a server from within its own callbacks.
const gs::DeviceId kFirstKeypad{0x58, 20, 1, 1, 1};
// The same identifier as kFirstKeypad, in the type the exports take, so it names the first keypad
// the simulator serves; kSecondKeypad is the second of the two that FastGateway configures.
const TeshDevID_ kKeypad{0x58, 20, 1, 1, 1};
const TeshDevID_ kSecondKeypad{0x58, 20, 1, 1, 2};

// A second function for slot 7 and one for slots that do not exist; both
// record under an index of their own.
constexpr int kOtherHardwareIndex = 70;
constexpr int kNoSlotIndex = 99;
// Same arguments as the host's hardware callback, but recorded under index 70, so a test can tell
// which function slot 7 actually called.
extern "C" void OtherOnHardware(uintptr_t server, int kind, unsigned char status) {
    HostCall c;
    c.index = kOtherHardwareIndex;
    c.server = server;
    c.code = kind;
    c.status = status;
    g_calls.Add(std::move(c));
}
// Records only the server; any record under index 99 means an out-of-range slot was invoked.
extern "C" void NoSlot(uintptr_t server) {
    HostCall c;
    c.index = kNoSlotIndex;
    c.server = server;
    g_calls.Add(std::move(c));
}

// One simulator per test; handle stays 0 until Create, and a test that destroys the server itself
// sets it back to 0.
class GatewayTest : public ::testing::Test {
protected:
    // Two keypads starting at kFirstKeypad, so both kKeypad and kSecondKeypad exist on the
    // simulated gateway.
    static gs::Config FastGateway() {
        gs::Config c;
        c.followSender = true;  // the server's port is any free one
        c.registerRepeat = 100ms;
        c.secondLength = 10ms;  // a heartbeat every 50 ms
        c.restartQuiet = 10ms;
        c.keypads.count = 2;
        c.keypads.first = kFirstKeypad;
        return c;
    }
    // An ASSERT inside a void helper returns only from the helper, so a failed start does not stop
    // the calling test by itself.
    void StartGateway(gs::Config config = FastGateway()) {
        sim = std::make_unique<gs::Simulator>(config);
        ASSERT_TRUE(sim->Start()) << sim->Error();
    }
    // User data 42; a zero handle means creation failed.
    void Create() {
        handle = CreateBromServer(42);
        ASSERT_NE(handle, 0u);
    }
    // Local port 0 lets the system pick one, and followSender makes the simulator answer whatever
    // port the server uses.
    void Open() { ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", sim->BoundPort()), 1); }
    // The callbacks are registered before the open so the registration event cannot slip past an
    // empty slot.
    void CreateOpenAndRegister() {
        Create();
        RegisterAll(handle);
        Open();
        ASSERT_TRUE(g_calls.WaitCount(BROM_CB_REGISTER, 1));
    }
    // Skips the destroy when the test already destroyed the server and zeroed handle; TakeShown
    // empties the collected messages so none leak into the next test.
    void TearDown() override {
        if (handle != 0) DestoryBromServer(handle);
        if (sim) sim->Stop();
        g_calls.Clear();
        testsupport::TakeShown();
    }

    std::unique_ptr<gs::Simulator> sim;
    uintptr_t handle = 0;
};

// The mark is taken before the server exists, so the registration block searched for below can
// only come from this open.
TEST_F(GatewayTest, RegistrationHeartbeatsAndTheRegistrationRecord) {
    StartGateway();
    const size_t mark = g_env->LogMark();
    CreateOpenAndRegister();
    const HostCall reg = g_calls.Of(BROM_CB_REGISTER)[0];
    EXPECT_EQ(reg.server, handle);
    // Four texts in this order: feature code, version, gateway name and gateway identifier.
    EXPECT_EQ(reg.texts, (std::vector<std::string>{"GATEWAYSIM", "1.0.0.0", "gatewaysim", "[HEX]58-140B1C-01"}));
    const std::string block =
        "网关注册请求信息:\r\n----------------------------------------------------\r\n特征码:GATEWAYSIM\r\n"
        "版本:1.0.0.0\r\n网关名:gatewaysim\r\n网关ID:[HEX]58-140B1C-01\r\n"
        "----------------------------------------------------\r\n";
    // Polled with Eventually rather than read once, since the callback may run before the block
    // reaches the log.
    EXPECT_TRUE(Eventually([&] { return g_env->LogSince(mark).find(block) != std::string::npos; }));

    // Two heartbeats, so the heartbeat keeps coming after the first one.
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_HEARTBEAT, 2));
    EXPECT_EQ(g_calls.Of(BROM_CB_HEARTBEAT)[0].server, handle);
    // Every open tells the gateway a heartbeat interval of 5 s.
    EXPECT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.lastHeartbeatInterval == 5; }, kLimit));

    // The text fields are bounded with strnlen to 12 so a field filled to its full length without
    // a terminator is still read correctly; the version is four bytes here, against the dotted
    // text form in the registration callback.
    BromRegisterInfo_ info;
    ASSERT_EQ(GetBromRegisterInfo(handle, &info), 1);
    EXPECT_EQ(std::string(info.FeatureCode, strnlen(info.FeatureCode, 12)), "GATEWAYSIM");
    EXPECT_EQ(Hex(Bytes(info.Version, info.Version + 4)), "01 00 00 00");
    EXPECT_EQ(std::string(info.Name, strnlen(info.Name, 12)), "gatewaysim");
}

// GetBromHardwareInfo returns 0 while the engine holds no hardware record, and each such call
// sends a query to the gateway.
TEST_F(GatewayTest, HardwareInfoIsAskedForUntilTheGatewayHasAnswered) {
    StartGateway();
    sim->SetSilent(true);  // receives and logs, answers nothing
    Create();
    RegisterAll(handle);
    Open();
    TeshDevID_ id{};
    BromHardwareInfo_ hw{};
    // 0 here: the silent simulator has not registered, so nothing is known yet.
    EXPECT_EQ(GetBromHardwareInfo(handle, &id, &hw), 0);
    EXPECT_TRUE(
        sim->WaitFor([](const gs::Observed& o) { return o.CountReceived(gs::cmd::kGetHardwareInfo) >= 1; }, kLimit))
        << "the export asked the gateway";
    // A query with no answer produces no hardware callback.
    EXPECT_EQ(g_calls.CountOf(BROM_CB_HARDWARE), 0u);

    sim->SetSilent(false);  // registers; the engine asks for the hardware information
    // Any hardware record qualifies; kind 0 is expected because no set has been sent.
    const std::optional<HostCall> read = g_calls.WaitFor(BROM_CB_HARDWARE, [](const HostCall&) { return true; });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 0) << "kind 0: the answer to reading";
    EXPECT_EQ(read->status, 0u);
    ASSERT_EQ(GetBromHardwareInfo(handle, &id, &hw), 1);
    // The six identifier bytes compared as hex, so their layout in the struct counts, not only
    // their values.
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 6)), "58 14 0B 1C 01 00");
    // Expected channel and power-off delay come from the simulator's live settings rather than
    // constants, so they follow any change to its defaults.
    const gs::Settings s = sim->CurrentSettings();
    EXPECT_EQ(std::string(hw.DevName, strnlen(hw.DevName, 12)), "gatewaysim");
    EXPECT_EQ(std::string(hw.FeatureCode, strnlen(hw.FeatureCode, 12)), "GATEWAYSIM");
    EXPECT_EQ(hw.Channel, s.hardware.channel);
    EXPECT_EQ(hw.PowOffTime, s.hardware.powerOffDelay);
    EXPECT_EQ(hw.KeyBeep, 1);  // flags 0x01
    EXPECT_EQ(hw.StatusReport, 0);
}

// Each reply callback is matched to its request by the SeqNo the send export returned, since the
// engine's own traffic may trigger the same callbacks.
TEST_F(GatewayTest, RepliesReachCallbacks4To8) {
    StartGateway();
    CreateOpenAndRegister();
    // From here on the engine's own query is already recorded, so later hardware records come from
    // this test's requests.
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_HARDWARE, 1));  // the engine's own query after the registration

    // 4: the session's SeqNo and status.
    const size_t mark = g_env->LogMark();
    // A nonzero return is the SeqNo of the frame sent; 0 means the request was refused.
    const int seq = SndSetSessionVote(handle, 1, 0, 4, nullptr);
    ASSERT_NE(seq, 0);
    const auto session =
        g_calls.WaitFor(BROM_CB_SESSION, [&](const HostCall& c) { return c.seq == static_cast<unsigned>(seq); });
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 0u);
    EXPECT_EQ(session->server, handle);
    EXPECT_NE(g_env->LogSince(mark).find("[信息]call OnSetSession 2"), std::string::npos);

    // 6: a keypad's power-off, acknowledged with the gateway's identifier.
    const int off = SndSetDevPowOff(handle, &kKeypad);
    ASSERT_NE(off, 0);
    const auto ack =
        g_calls.WaitFor(BROM_CB_ACK, [&](const HostCall& c) { return c.seq == static_cast<unsigned>(off); });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->resCmd, 0x41u);
    EXPECT_EQ(ack->status, 0u);
    EXPECT_EQ(Hex(ack->data), "58 14 0B 1C 01 00");

    // 8: another keypad (the first is off now) takes new hardware information and answers with what it holds.
    ASSERT_NE(SndSetDevHardwareInfo(handle, &kSecondKeypad, "FEATURE-1", 30, "desk-1"), 0);
    // Waiting by count works here because no earlier request of this kind was made in the test.
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_SET_DEV_HARDWARE, 1));
    const HostCall dev = g_calls.Of(BROM_CB_SET_DEV_HARDWARE)[0];
    EXPECT_EQ(dev.status, 0u);
    EXPECT_EQ(dev.texts, (std::vector<std::string>{"FEATURE-1", "desk-1", "1.0.0.0"}));
    // Offset 18 is the 6-byte keypad identifier plus the 12-byte feature field, matching the frame
    // layout ExportsTest checks, so the raw data and the byte18 field must agree.
    EXPECT_EQ(dev.byte18, 30u);
    EXPECT_EQ(dev.data[18], 30);

    // 7 with kind 1: the gateway takes a new identifier and record, which
    // GetBromHardwareInfo then gives.
    const TeshDevID_ newId{0x58, 21, 1, 2, 7};
    // Every field is set to a value other than its zero default, so the byte-for-byte comparison
    // below sees each one.
    BromHardwareInfo_ hw{};
    std::memcpy(hw.DevName, "room-7", 6);
    std::memcpy(hw.FeatureCode, "FEATURE-CODE", 12);
    hw.Channel = 9;
    hw.PowOffTime = 255;
    hw.KeyBeep = 0;
    hw.StatusReport = 1;
    ASSERT_NE(SndSetNetgateHardwareInfo(handle, &newId, &hw), 0);
    const auto set = g_calls.WaitFor(BROM_CB_HARDWARE, [](const HostCall& c) { return c.code == 1; });
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 0u);
    // The engine keeps the gateway's new record right after the callback.
    auto bytes = [](const auto& v) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        return Hex(Bytes(b, b + sizeof v));
    };
    TeshDevID_ id{};
    BromHardwareInfo_ got{};
    // Polled, since the engine may store the record only after the callback has returned.
    EXPECT_TRUE(Eventually([&] {
        return GetBromHardwareInfo(handle, &id, &got) == 1 && bytes(id) == bytes(newId) && bytes(got) == bytes(hw);
    })) << bytes(id)
        << " / " << bytes(got);
}

// Eight records go out and six are expected back: those of types 0x00 and 0x7E never reach
// callback 5, and the rest keep their order.
TEST_F(GatewayTest, OnlyTheHostsRecordTypesReachCallback5) {
    StartGateway();
    CreateOpenAndRegister();
    // Type 0x11 record: in the expected list below, its 0x80|50 byte reaches the host as a 4-byte
    // float of 50 × 0.04 = 2.0.
    const Bytes status = Cat(WireId(0x0106), Bytes{2, 0x80 | 50, 0xC0, 0x00, 0x05});
    sim->SendFrame(gs::cmd::kData, DataBody(0x21, {
                                                      Tlv(0x20, Cat(WireId(0x0101), Bytes{9})),
                                                      Tlv(0x20, Cat(WireId(0x0102), Bytes{255})),
                                                      Tlv(0x20, Cat(WireId(0x0103), Bytes{3})),
                                                      Tlv(0x21, Cat(WireId(0x0104), Bytes{0x01, 0x01})),
                                                      Tlv(0x00, Cat(WireId(0x0105), Bytes{0x00, 0x01})),
                                                      Tlv(0x7E, Bytes{1, 2, 3, 4}),
                                                      Tlv(0x11, status),
                                                      Tlv(0x20, Cat(WireId(0x0107), Bytes{1})),
                                                  }));
    // Waiting for the last record, 0x0107, is enough because the records arrive in order, so all
    // six are recorded by then.
    ASSERT_TRUE(g_calls.WaitFor(
        BROM_CB_RESULT, [](const HostCall& c) { return Bytes(c.data.begin(), c.data.begin() + 6) == HostId(0x0107); }));
    float volts = 50 * 0.04f;
    Bytes voltBytes(4);
    std::memcpy(voltBytes.data(), &volts, 4);
    // Each host record is the host-form identifier followed by a value area padded with zeros to
    // 10 bytes.
    const std::vector<std::pair<unsigned, Bytes>> expected = {
        {0x20, Cat(HostId(0x0101), Bytes(10, 0))},
        {0x20, Cat(HostId(0x0102), Bytes(10, 0))},
        {0x20, Cat(HostId(0x0103), Bytes{3}, Bytes(9, 0))},
        {0x21, Cat(HostId(0x0104), Bytes{1, 0, 0, 0}, Bytes(6, 0))},
        {0x11, Cat(HostId(0x0106), voltBytes, Bytes{1, 0xC0, 5, 0, 0, 0})},
        {0x20, Cat(HostId(0x0107), Bytes{1}, Bytes(9, 0))},
    };
    const std::vector<HostCall> got = g_calls.Of(BROM_CB_RESULT);
    ASSERT_EQ(got.size(), expected.size());
    // Each record carries the frame's session 0x21 and its own TLV type, checked in arrival order.
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].server, handle);
        EXPECT_EQ(got[i].sessionId, 0x21u);
        EXPECT_EQ(got[i].tlvType, expected[i].first);
        EXPECT_EQ(Hex(got[i].data), Hex(expected[i].second));
    }
}

// Every slot except 3 is filled before the open, so the events below test which function each slot
// calls.
TEST_F(GatewayTest, CallbackSlotsOutsideOneToEightAreIgnoredAndEachIndexSetsOnlyItsOwn) {
    StartGateway();
    Create();
    RegisterAll(handle);
    // 0 and 9 lie just outside 1 to 8, and -1 and 100 farther out; if any of these replaced a real
    // slot, NoSlot would record under 99.
    for (int index : {0, 9, -1, 100}) Registercallback(handle, index, reinterpret_cast<BromCallback>(&NoSlot));
    // Slot 7 gets another function; slot 8 keeps its own.
    Registercallback(handle, BROM_CB_HARDWARE, reinterpret_cast<BromCallback>(&OtherOnHardware));
    // Slot 3 empty until the server is open: a registration while open takes
    // effect for the next event.
    Registercallback(handle, BROM_CB_HEARTBEAT, nullptr);
    // The open is made with slot 3 empty, so heartbeats arriving before the re-registration below
    // are not recorded.
    Open();
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_REGISTER, 1));
    // The registration's hardware query reached OtherOnHardware, so slot 7 now calls the function
    // set last.
    ASSERT_TRUE(g_calls.WaitCount(kOtherHardwareIndex, 1));
    // Registered while the server is open; the next heartbeat must reach it.
    Registercallback(handle, BROM_CB_HEARTBEAT, reinterpret_cast<BromCallback>(&HostOnHeartbeat));
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_HEARTBEAT, 1));
    // Slots 8 and 5 were set only by RegisterAll and must still reach their own functions.
    ASSERT_NE(SndSetDevHardwareInfo(handle, &kKeypad, "F", 1, "N"), 0);
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_SET_DEV_HARDWARE, 1));
    sim->SendFrame(gs::cmd::kData, DataBody(1, {Tlv(0x20, Cat(WireId(0x0101), Bytes{1}))}));
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_RESULT, 1));

    // No out-of-range registration took effect, and slot 7's original function was never called
    // once it had been replaced.
    EXPECT_EQ(g_calls.CountOf(kNoSlotIndex), 0u);
    EXPECT_EQ(g_calls.CountOf(BROM_CB_HARDWARE), 0u);
}

// With the reconnection on, a gateway silent for three heartbeat intervals
// (5 s each: the server's own interval) is reported once with 1003 on the
// engine's supervisor thread, where the host may destroy its server.
TEST_F(GatewayTest, AutoReconnectReportsTheLossAndTheHostMayDestroyFromThere) {
    // A null handle and a made-up handle are both refused before any server exists.
    EXPECT_EQ(SetBromAutoReconnect(0, 1), 0);
    EXPECT_EQ(SetBromAutoReconnect(987654, 1), 0);
    StartGateway();
    Create();
    // The setting is accepted before the open, and off means the open starts no supervisor.
    EXPECT_EQ(SetBromAutoReconnect(handle, 0), 1) << "before the open";
    RegisterAll(handle);
    Open();
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_REGISTER, 1));
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_HEARTBEAT, 1));
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 0) << "off: no supervisor";
    EXPECT_EQ(SetBromAutoReconnect(handle, 1), 1) << "after the open";
    // Turning it on for an open server starts exactly one supervisor thread.
    EXPECT_EQ(testsupport::ThreadsNamed("delvo-watch"), 1);

    std::atomic<int> destroyed{-1};
    // The guard allows only the first 1003 to destroy; the hook runs inside the error callback on
    // the supervisor thread.
    g_calls.SetHook(BROM_CB_ERROR, [&](const HostCall& c) {
        if (c.code == 1003 && destroyed.load() == -1) destroyed = DestoryBromServer(c.server);
    });
    sim->SetSilent(true);
    // 30 s of headroom: three silent intervals of 5 s each take about 15 s before the loss is
    // reported.
    const std::optional<HostCall> lost = g_calls.WaitFor(
        BROM_CB_ERROR, [](const HostCall& c) { return c.code == 1003; }, 30s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->texts[0], "网关连接丢失,正在重新连接!");
    // Once the callback returns, the destroy removes the engine threads and the supervisor as
    // well.
    EXPECT_TRUE(Eventually([] { return NoEngineThreads() && testsupport::ThreadsNamed("delvo-watch") == 0; }));
    EXPECT_EQ(destroyed.load(), 1);
    // The destroyed handle is refused like any other handle that is not live.
    EXPECT_EQ(SetBromAutoReconnect(handle, 1), 0) << "destroyed";
    // Zeroed so that TearDown does not destroy it again.
    handle = 0;
}

// ---- destroy and close from inside callbacks ---------------------------------------------------

class InsideCallbackTest : public ::testing::Test {
protected:
    // User data 9; waiting for the 0x24 activation also gives the capture socket the server's
    // address for the frames sent later.
    void SetUp() override {
        handle = CreateBromServer(9);
        RegisterAll(handle);
        ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 1);
        ASSERT_EQ(CommandOf(gateway.NextOf(0x24)), 0x24);  // and the server's address is known
    }
    // Destroys unconditionally; where a test has already destroyed the server this returns 0,
    // which is ignored.
    void TearDown() override {
        DestoryBromServer(handle);
        EXPECT_TRUE(Eventually(NoEngineThreads));
        g_calls.Clear();
        testsupport::TakeShown();
    }
    // One data frame of session 1 carrying count records of type 0x20 with consecutive serials;
    // the uint16_t cast wraps around at 65536.
    void SendVotes(uint16_t firstSerial, int count) {
        std::vector<Bytes> records;
        for (int i = 0; i < count; ++i)
            records.push_back(Tlv(0x20, Cat(WireId(static_cast<uint16_t>(firstSerial + i)), Bytes{1})));
        gateway.SendFrame(gs::cmd::kData, DataBody(1, records));
    }
    // A datagram longer than the transport takes: a read error (1002) on the
    // transport's receive thread.
    void SendOverlong() { gateway.SendToServer(Bytes(3000, 0x55)); }

    CaptureGateway gateway;
    uintptr_t handle = 0;
};

// Records keep flowing while the destroy happens, so any delivery after it would show up as a
// second result.
TEST_F(InsideCallbackTest, DestroyFromTheResultCallbackWhileRecordsFlow) {
    std::atomic<int> destroyed{-1};
    std::atomic<uint32_t> userDataAfter{1};
    std::atomic<int> sentAfter{1};
    // Only the first call destroys; the two exports after the destroy still run inside that same
    // callback.
    g_calls.SetHook(BROM_CB_RESULT, [&](const HostCall& c) {
        if (destroyed.load() != -1) return;
        destroyed = DestoryBromServer(c.server);
        userDataAfter = GetBromServerUserData(c.server);
        sentAfter = SndSetSessionIndle(c.server, 1, nullptr);
    });
    const size_t mark = g_env->LogMark();
    uint16_t serial = 1;
    // Batches of 10 go out until a result shows up within 20 ms; a serial limit of 5000 bounds
    // this to about 500 batches.
    while (!g_calls.WaitCount(BROM_CB_RESULT, 1, 20ms)) {
        SendVotes(serial, 10);
        serial = static_cast<uint16_t>(serial + 10);
        ASSERT_LT(serial, 5000) << "no record arrived";
    }
    // Fifty more records after the destroy, which must produce no result callback.
    for (int i = 0; i < 5; ++i, serial = static_cast<uint16_t>(serial + 10)) SendVotes(serial, 10);
    EXPECT_TRUE(Eventually(NoEngineThreads)) << "closed and freed once the callback returned";
    EXPECT_EQ(destroyed.load(), 1);
    // The handle is refused as soon as the destroy returns, even while its callback is still
    // running.
    EXPECT_EQ(userDataAfter.load(), 0u) << "the handle is refused at once";
    EXPECT_EQ(sentAfter.load(), 0);
    EXPECT_EQ(g_calls.CountOf(BROM_CB_RESULT), 1u) << "no record after the destroy";
    // A second destroy of the same handle returns 0.
    EXPECT_EQ(DestoryBromServer(handle), 0);
    EXPECT_NE(g_env->LogSince(mark).find("[信息]DestoryBromServer called!,hbromserver=" + std::to_string(handle)),
              std::string::npos);
}

// The 1002 error is raised on the transport's receive thread, and the server is destroyed from
// that thread.
TEST_F(InsideCallbackTest, DestroyFromTheErrorCallbackOnTheTransportThread) {
    std::atomic<int> destroyed{-1};
    g_calls.SetHook(BROM_CB_ERROR, [&](const HostCall& c) {
        if (destroyed.load() == -1) destroyed = DestoryBromServer(c.server);
    });
    SendOverlong();
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_ERROR, 1));
    const HostCall error = g_calls.Of(BROM_CB_ERROR)[0];
    EXPECT_EQ(error.code, 1002);
    EXPECT_EQ(error.texts[0], "读取网络数据错误!");
    // No engine thread survives the destroy, not even the receive thread the callback ran on.
    EXPECT_TRUE(Eventually(NoEngineThreads));
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(GetBromServerUserData(handle), 0u);
}

// The exchange lets only the first error callback close the server.
TEST_F(InsideCallbackTest, CloseFromTheErrorCallbackThenReopen) {
    std::atomic<bool> closed{false};
    g_calls.SetHook(BROM_CB_ERROR, [&](const HostCall& c) {
        if (closed.exchange(true)) return;
        CloseBromServer(c.server);
        // Still open while the callback runs: the close follows its return.
        EXPECT_EQ(OpenBromUDPServer(c.server, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 0);
    });
    SendOverlong();
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_ERROR, 1));
    // The close takes effect after the callback returns, and it stops every engine thread.
    EXPECT_TRUE(Eventually(NoEngineThreads)) << "closed after the callback";
    // A close, unlike a destroy, keeps the handle and its user data.
    EXPECT_EQ(GetBromServerUserData(handle), 9u) << "and still usable";

    // The same handle opens again and receives records as before.
    ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 1);
    ASSERT_EQ(CommandOf(gateway.NextOf(0x24)), 0x24);
    SendVotes(1, 1);
    EXPECT_TRUE(g_calls.WaitCount(BROM_CB_RESULT, 1));
}

// The close comes from inside the first result callback, while the frame's other records are still
// waiting to be delivered.
TEST_F(InsideCallbackTest, CloseFromTheResultCallbackThenReopenFromTheHost) {
    std::atomic<bool> returned{false};
    g_calls.SetHook(BROM_CB_RESULT, [&](const HostCall& c) {
        // The count is 0 only while the first call runs, so the hook acts once.
        if (g_calls.CountOf(BROM_CB_RESULT) == 0) {
            CloseBromServer(c.server);
            returned = true;
        }
    });
    SendVotes(1, 3);
    // Polled on a flag so the checks below wait until the hook has finished.
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    EXPECT_TRUE(Eventually(NoEngineThreads));
    // The frame's other records had been received and acknowledged before the
    // close: they are still delivered.
    EXPECT_EQ(g_calls.CountOf(BROM_CB_RESULT), 3u);

    // The host reopens after the close; the fourth result counts the three earlier records plus
    // the new one.
    ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 1);
    ASSERT_EQ(CommandOf(gateway.NextOf(0x24)), 0x24);
    SendVotes(100, 1);
    EXPECT_TRUE(g_calls.WaitCount(BROM_CB_RESULT, 4));
}

// Close then open inside one result callback returns 1, unlike the error-callback case, where the
// open is refused while the server is still open.
TEST_F(InsideCallbackTest, CloseAndReopenInsideTheResultCallback) {
    std::atomic<int> reopened{-1};
    g_calls.SetHook(BROM_CB_RESULT, [&](const HostCall& c) {
        if (reopened.load() != -1) return;
        CloseBromServer(c.server);
        reopened = OpenBromUDPServer(c.server, "127.0.0.1", 0, "127.0.0.1", gateway.Port());
    });
    SendVotes(1, 1);
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_RESULT, 1));
    EXPECT_EQ(reopened.load(), 1);
    // The reopen sends a fresh activation, which the capture socket must see before it sends more
    // frames.
    ASSERT_EQ(CommandOf(gateway.NextOf(0x24)), 0x24) << "the new connection's activation";
    SendVotes(100, 1);
    EXPECT_TRUE(g_calls.WaitCount(BROM_CB_RESULT, 2));
}

// Exports running on other threads while the server is destroyed: each
// either works on the live server or is refused; none meets a freed one
// (AddressSanitizer and ThreadSanitizer watch this test).
TEST_F(InsideCallbackTest, ExportsOnOtherThreadsDuringADestroy) {
    // All three threads spin until go, so they start together against the destroy.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            TeshDevID_ id{};
            BromHardwareInfo_ hw{};
            // Each thread keeps calling until the handle is refused, then stops.
            while (GetBromServerUserData(handle) != 0) {
                if (t == 0) SndSetSessionIndle(handle, 1, nullptr);
                if (t == 1) GetBromHardwareInfo(handle, &id, &hw);
                // Re-registers slot 5 while results may be arriving on it.
                if (t == 2) Registercallback(handle, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&HostOnResult));
            }
        });
    }
    go = true;
    SendVotes(1, 5);
    // Destroys from the test thread while the others run and the frame's records arrive.
    EXPECT_EQ(DestoryBromServer(handle), 1);
    // The joins finish only once every thread has seen the handle refused.
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(Eventually(NoEngineThreads));
}

}  // namespace
}  // namespace bhtest
