// The engine against the simulated gateway over real UDP on 127.0.0.1 and
// over a real pseudo-terminal: open, activation, registration, heartbeats, the
// gateway commands with their callbacks, a damaged or cut-off frame from the
// gateway, a dead gateway, and closing and reopening under traffic.
#include <atomic>
#include <set>
#include <thread>

#include "EngineGatewaySupport.h"

namespace egtest {
namespace {

const gs::DeviceId kSimId{0x58, 20, 11, 28, 1};

Bytes SimRegistration(const gs::Settings& s) {
    const gs::RegisterBody r = s.Registration();
    return Copy(&r, sizeof r);
}

TEST_P(EngineGatewayTest, OpenActivatesAndTheRegistrationIsAnsweredWithAHardwareQueryFirst) {
    StartGateway(FastGateway(GetParam()));
    // Inside callback 0: the engine has already sent its hardware query, so
    // the gateway gets it even while the callback holds the work thread.
    std::atomic<int> queryBeforeCallback{-1};
    calls.onRegister = [&] {
        queryBeforeCallback =
            sim->WaitFor([](const Observed& o) { return o.CountReceived(gs::cmd::kGetHardwareInfo) >= 1; }, kLimit);
    };
    OpenAndRegister();
    EXPECT_EQ(queryBeforeCallback.load(), 1);

    const Observed o = sim->Snapshot();
    // The activation of the open: broadcast, body 1.
    const std::optional<gs::Frame> activation = o.LastReceived(gs::cmd::kRestart);
    ASSERT_TRUE(activation);
    EXPECT_TRUE(activation->header.device.IsBroadcast());
    EXPECT_EQ(gs::Hex(activation->body), "01");
    EXPECT_EQ(o.activations, 1u);
    EXPECT_GE(o.acksByResCmd[gs::cmd::kRegister], 1u);

    // (A registration repeated before the answer came is answered and
    // reported again.)
    const std::vector<Callbacks::Call> reg = calls.Of(NETGATE_CB_REGISTER);
    ASSERT_GE(reg.size(), 1u);
    EXPECT_EQ(gs::Hex(reg[0].data), gs::Hex(Cat(Bytes{0x58, 20, 11, 28, 1, 0}, SimRegistration(o.settings))))
        << "identifier (serial in host order) and registration body";

    // The gateway's answer to the query reaches callback 14 and the engine's copy.
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HARDWARE_INFO, 1));
    const Callbacks::Call hw = calls.Of(NETGATE_CB_HARDWARE_INFO)[0];
    EXPECT_EQ(hw.status, 0);
    EXPECT_EQ(gs::Hex(hw.data), gs::Hex(Copy(&o.settings.hardware, sizeof o.settings.hardware)));
    const HardwareInfoExtendData_ stored = engine->GetHardwareInfo();
    EXPECT_EQ(gs::Hex(Copy(&stored, sizeof stored)), gs::Hex(hw.data));
    const TeshDevID_ id = engine->GetDevId();
    EXPECT_EQ(id.type, 0x58);
    EXPECT_EQ(id.serial, 1);
    const RegisterBody_ info = engine->GetRegisterInfo();
    EXPECT_EQ(gs::Hex(Copy(&info, sizeof info)), gs::Hex(SimRegistration(o.settings)));
}

TEST_P(EngineGatewayTest, HeartbeatsAreAnsweredWithTheCurrentInterval) {
    StartGateway(FastGateway(GetParam()));
    engine->SetHeartIntervalSec(2);
    OpenAndRegister();
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.lastHeartbeatInterval == 2; }, kLimit));
    EXPECT_EQ(sim->Snapshot().heartbeatSeconds, 2);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HEARTBEAT, 1));

    engine->SetHeartIntervalSec(3);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.lastHeartbeatInterval == 3; }, kLimit));
    const size_t beats = calls.CountOf(NETGATE_CB_HEARTBEAT);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HEARTBEAT, beats + 2));

    // Every heartbeat reply carries the SeqNo of a heartbeat, and each
    // heartbeat that reached callback 11 was one the gateway sent.
    const std::vector<Callbacks::Call> handled = calls.Of(NETGATE_CB_HEARTBEAT);
    // The engine answers before its handler runs, but the answer may still be
    // on its way to the gateway when the callback count is reached.
    auto heartbeatReplies = [](const Observed& ob) {
        size_t n = 0;
        for (const gs::FrameRecord& r : ob.log)
            n += r.direction == gs::FrameRecord::Direction::kReceived && r.command == gs::cmd::kAck &&
                 r.bytes.size() > 14 && r.bytes[14] == gs::cmd::kHeartbeat;
        return n;
    };
    ASSERT_TRUE(sim->WaitFor([&](const Observed& ob) { return heartbeatReplies(ob) >= 3; }, kLimit));
    const Observed o = sim->Snapshot();
    std::set<uint16_t> sent;
    for (const gs::FrameRecord& r : o.log) {
        if (r.direction == gs::FrameRecord::Direction::kSent && r.command == gs::cmd::kHeartbeat) sent.insert(r.seqNo);
    }
    size_t replies = 0;
    for (const gs::FrameRecord& r : o.log) {
        if (r.direction != gs::FrameRecord::Direction::kReceived || r.command != gs::cmd::kAck) continue;
        if (r.bytes.size() > 14 && r.bytes[14] == gs::cmd::kHeartbeat) {
            ++replies;
            EXPECT_TRUE(sent.count(r.seqNo)) << "reply to SeqNo " << r.seqNo;
        }
    }
    EXPECT_GE(replies, 3u);
    for (const Callbacks::Call& c : handled) EXPECT_TRUE(sent.count(c.seq)) << c.seq;
}

TEST_P(EngineGatewayTest, GatewayCommandsRoundTrip) {
    StartGateway(QuietGateway(GetParam()));
    OpenAndRegister();
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HARDWARE_INFO, 1));

    // Hardware information, read.
    const uint16_t read = engine->sndGetHardwareInfo(nullptr);
    ASSERT_NE(read, 0);
    const std::optional<Callbacks::Call> hw = calls.WaitSeq(NETGATE_CB_HARDWARE_INFO, read);
    ASSERT_TRUE(hw);
    const gs::Settings before = sim->CurrentSettings();
    EXPECT_EQ(gs::Hex(hw->data), gs::Hex(Copy(&before.hardware, sizeof before.hardware)));

    // Set, long form, addressed to the gateway by its identifier.
    const TeshDevID_ gateway = engine->GetDevId();
    SetHardwareInfoBodyEx_ set{};
    set.DevID = TeshDevID_{0x58, 21, 1, 2, 7};
    std::memcpy(set.Info.DevName, "room-7", 6);
    std::memcpy(set.Info.FeatureCode, "FEATURE-CODE", 12);
    set.Info.Channel = 9;
    set.Info.PowOffDelay = 30;
    set.Info.Flags = HARDWARE_FLAG_KEY_BEEP | HARDWARE_FLAG_STATUS_REPORT;
    ASSERT_NE(engine->sndSetHardwareInfoEx(&gateway, &set), 0);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_SET_HARDWARE_INFO, 1));
    const Callbacks::Call setReply = calls.Of(NETGATE_CB_SET_HARDWARE_INFO)[0];
    EXPECT_EQ(setReply.status, 0);
    EXPECT_EQ(gs::Hex(setReply.data), gs::Hex(Copy(&set, sizeof set))) << "the 33 bytes, serial in host order";
    gs::Settings s = sim->CurrentSettings();
    EXPECT_EQ(s.id, (gs::DeviceId{0x58, 21, 1, 2, 7}));
    EXPECT_EQ(gs::GetText(s.hardware.deviceName), "room-7");
    EXPECT_EQ(gs::GetText(s.hardware.featureCode), "FEATURE-CODE");
    EXPECT_EQ(s.hardware.channel, 9);
    EXPECT_EQ(s.hardware.powerOffDelay, 30);
    EXPECT_EQ(s.hardware.flags, 3);
    // The engine keeps what the gateway now holds (stored right after callback 6).
    EXPECT_TRUE(Eventually([&] {
        const HardwareInfoExtendData_ stored = engine->GetHardwareInfo();
        return std::memcmp(&stored, &set.Info, sizeof stored) == 0 && engine->GetDevId().serial == 7;
    }));

    // Set, short form: identifier and the two texts.
    const TeshDevID_ newId{0x58, 21, 1, 2, 8};
    ASSERT_NE(engine->sndSetHardwareInfo(&set.DevID, &newId, "a-name-longer-than-12", "F3"), 0);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_SET_HARDWARE_INFO, 2));
    EXPECT_EQ(calls.Of(NETGATE_CB_SET_HARDWARE_INFO)[1].status, 0);
    s = sim->CurrentSettings();
    EXPECT_EQ(s.id.serial, 8);
    EXPECT_EQ(gs::GetText(s.hardware.deviceName), "a-name-longe");
    EXPECT_EQ(gs::GetText(s.hardware.featureCode), "F3");
    EXPECT_EQ(s.hardware.channel, 9);

    // Network settings: set with a server address, set by name with DHCP,
    // read back.
    const uint32_t ip = inet_addr("192.0.2.20"), mask = inet_addr("255.255.255.0"), router = inet_addr("192.0.2.1"),
                   dns1 = inet_addr("192.0.2.2"), dns2 = inet_addr("192.0.2.3");
    const uint16_t setNet = engine->sndDevNetIP(nullptr, ip, mask, router, dns1, dns2, 0, "192.0.2.50", 7000);
    ASSERT_NE(setNet, 0);
    const std::optional<Callbacks::Call> netReply = calls.WaitSeq(NETGATE_CB_SET_IP_INFO, setNet);
    ASSERT_TRUE(netReply);
    EXPECT_EQ(netReply->status, 0);
    gs::NetSettings net = sim->CurrentSettings().network;
    EXPECT_EQ(net.ip, ip);
    EXPECT_EQ(net.mask, mask);
    EXPECT_EQ(net.router, router);
    EXPECT_EQ(net.dns1, dns1);
    EXPECT_EQ(net.dns2, dns2);
    EXPECT_EQ(net.dhcp, 0);
    EXPECT_EQ(net.serverAddress, inet_addr("192.0.2.50"));
    EXPECT_EQ(net.serverPort, 7000);

    const uint16_t setByName = engine->sndDevNetIP(nullptr, ip, mask, router, dns1, dns2, 1, "ctrl.test", 7001);
    ASSERT_TRUE(calls.WaitSeq(NETGATE_CB_SET_IP_INFO, setByName));
    net = sim->CurrentSettings().network;
    EXPECT_EQ(net.ip, 0u) << "DHCP: no fixed address";
    EXPECT_EQ(net.mask, mask);
    EXPECT_EQ(net.serverName, "ctrl.test");

    const uint16_t getNet = engine->sndDevGetNetIP(nullptr);
    const std::optional<Callbacks::Call> got = calls.WaitSeq(NETGATE_CB_GET_IP_INFO, getNet);
    ASSERT_TRUE(got);
    NetGateIP_ r;
    std::memcpy(&r, got->data.data(), sizeof r);
    EXPECT_EQ(r.IP, 0u);
    EXPECT_EQ(r.Mask, ntohl(mask)) << "host order in the callback";
    EXPECT_EQ(r.Router, ntohl(router));
    EXPECT_EQ(r.DHCP, 1);
    EXPECT_EQ(r.ServerNameLen, 9);
    EXPECT_EQ(r.ServerPort, 7001);
    EXPECT_EQ(std::string(r.ServerName), "ctrl.test");

    // Firmware update: the gateway starts and stops; the engine has no
    // handler for the reply and logs it as unknown.
    const size_t mark = LogMark();
    ASSERT_NE(engine->sndSetHardwareUpdate(nullptr, 1), 0);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.settings.firmwareUpdating; }, kLimit));
    ASSERT_NE(engine->sndSetHardwareUpdate(nullptr, 0), 0);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return !o.settings.firmwareUpdating; }, kLimit));
    EXPECT_TRUE(Eventually([&] { return Count(LogSince(mark), "ResCmd=0x22") == 2; })) << LogSince(mark);

    // Restart, then activation: the gateway registers again each time.
    const size_t registrations = calls.CountOf(NETGATE_CB_REGISTER);
    ASSERT_NE(engine->sndRestartNetgate(0, nullptr), 0);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_REGISTER, registrations + 1));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.restarts == 1 && o.registered; }, kLimit));
    ASSERT_NE(engine->ActiveNetgate(nullptr), 0);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.activations == 2 && o.registered; }, kLimit));
    const Observed o = sim->Snapshot();
    EXPECT_EQ(o.restarts, 1u);
    EXPECT_EQ(o.activations, 2u) << "the open's and this one";
    EXPECT_EQ(o.ignoredRequests, 0u);
    EXPECT_EQ(calls.CountOf(NETGATE_CB_ERROR), 0u);
    // The registrations after the changes carry them.
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_REGISTER, registrations + 2));
    EXPECT_EQ(gs::Hex(std::span(calls.Of(NETGATE_CB_REGISTER).back().data).subspan(6)),
              gs::Hex(SimRegistration(o.settings)));
    const RegisterBody_ info = engine->GetRegisterInfo();
    EXPECT_EQ(gs::Hex(Copy(&info, sizeof info)), gs::Hex(SimRegistration(o.settings)));
}

TEST_P(EngineGatewayTest, BadCrcFromTheGatewayIsLoggedAndNothingElse) {
    StartGateway(QuietGateway(GetParam()));
    OpenAndRegister();
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HARDWARE_INFO, 1));
    const size_t mark = LogMark();
    const size_t callbacks = calls.CountOf(NETGATE_CB_HEARTBEAT);

    sim->CorruptCrcNext(1);
    const uint16_t damaged = sim->SendFrame(gs::cmd::kHeartbeat, {});
    const uint16_t good = sim->SendFrame(gs::cmd::kHeartbeat, {});
    // The frame behind the damaged one is answered and handled...
    ASSERT_TRUE(sim->WaitFor([good](const Observed& o) { return o.AckCount(good) == 1; }, kLimit));
    ASSERT_TRUE(calls.WaitSeq(NETGATE_CB_HEARTBEAT, good));
    // ...the damaged one neither.
    EXPECT_EQ(sim->AckCount(damaged), 0u);
    EXPECT_EQ(calls.CountOf(NETGATE_CB_HEARTBEAT), callbacks + 1);
    EXPECT_EQ(calls.CountOf(NETGATE_CB_ERROR), 0u);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "接收数据校验错误"), 1u) << log;
    EXPECT_EQ(Count(log, "失败"), 0u) << log;
}

TEST_P(EngineGatewayTest, ACutOffFrameCostsNoMoreThanTheFramesItRunsInto) {
    StartGateway(QuietGateway(GetParam()));
    OpenAndRegister();
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HARDWARE_INFO, 1));
    const size_t mark = LogMark();

    sim->CutNext();
    const uint16_t cut = sim->SendFrame(gs::cmd::kHeartbeat, {});
    std::vector<uint16_t> after;
    for (int i = 0; i < 3; ++i) after.push_back(sim->SendFrame(gs::cmd::kHeartbeat, {}));
    // The engine finds its way back: the last frame is answered.
    ASSERT_TRUE(sim->WaitFor([&](const Observed& o) { return o.AckCount(after.back()) == 1; }, kLimit));
    EXPECT_TRUE(calls.WaitSeq(NETGATE_CB_HEARTBEAT, after.back()));
    EXPECT_EQ(sim->AckCount(cut), 0u);
    const std::string log = LogSince(mark);
    EXPECT_GE(Count(log, "接收数据校验错误") + Count(log, "接收数据报文头长度超限"), 1u) << log;

    // And goes on as before.
    const uint16_t read = engine->sndGetHardwareInfo(nullptr);
    EXPECT_TRUE(calls.WaitSeq(NETGATE_CB_HARDWARE_INFO, read));
}

TEST_P(EngineGatewayTest, ADeadGatewayAnswersNothingAndTheEngineClosesAllTheSame) {
    StartGateway(FastGateway(GetParam()));
    OpenAndRegister();
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HARDWARE_INFO, 1));

    sim->SetSilent(true);
    const uint16_t unanswered = engine->sndGetHardwareInfo(nullptr);
    ASSERT_NE(unanswered, 0) << "the request still goes out";
    ASSERT_TRUE(sim->WaitFor(
        [unanswered](const Observed& o) {
            return std::any_of(o.log.begin(), o.log.end(), [&](const gs::FrameRecord& r) {
                return r.direction == gs::FrameRecord::Direction::kReceived && r.command == gs::cmd::kGetHardwareInfo &&
                       r.seqNo == unanswered;
            });
        },
        kLimit));
    const size_t beats = calls.CountOf(NETGATE_CB_HEARTBEAT);

    // Back to life: heartbeats resume, the next request is answered, and the
    // one sent to the dead gateway never is.
    sim->SetSilent(false);
    ASSERT_TRUE(calls.WaitCount(NETGATE_CB_HEARTBEAT, beats + 2));
    const uint16_t answered = engine->sndGetHardwareInfo(nullptr);
    ASSERT_TRUE(calls.WaitSeq(NETGATE_CB_HARDWARE_INFO, answered));
    for (const Callbacks::Call& c : calls.Of(NETGATE_CB_HARDWARE_INFO)) EXPECT_NE(c.seq, unanswered);

    // Dead again: closing does not wait for the gateway.
    sim->SetSilent(true);
    engine->Close();
    EXPECT_EQ(engine->IsOpened(), 0);
    EXPECT_EQ(calls.CountOf(NETGATE_CB_ERROR), 0u);
}

TEST_P(EngineGatewayTest, CloseAndReopenUnderTrafficLeaveNothingBehind) {
    gs::Config config = FastGateway(GetParam());
    config.secondLength = 2ms;  // heartbeats every 10 ms
    StartGateway(config);
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();

    // Frames from the gateway all the time: each waits for its answer a
    // moment, then the next goes, answered or not.
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        while (!stop) {
            const uint16_t seq = sim->SendFrame(gs::cmd::kHeartbeat, {});
            sim->WaitFor([seq](const Observed& o) { return o.AckCount(seq) > 0; }, 20ms);
        }
    });
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        OpenAndRegister();
        EXPECT_NE(engine->sndGetHardwareInfo(nullptr), 0);
        EXPECT_NE(engine->sndDevGetNetIP(nullptr), 0);
        engine->Close();
        EXPECT_EQ(engine->IsOpened(), 0);
    }
    stop = true;
    traffic.join();

    const Observed o = sim->Snapshot();
    EXPECT_GE(o.activations, static_cast<uint64_t>(kRounds));
    EXPECT_EQ(calls.CountOf(NETGATE_CB_ERROR), 0u);
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }))
        << ThreadCount() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineGatewayTest, ::testing::Values(Transport::kUdp, Transport::kPty),
                         TransportName);

}  // namespace
}  // namespace egtest
