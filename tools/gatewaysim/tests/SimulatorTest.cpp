// The simulator against a hand-written engine peer, over UDP on 127.0.0.1 and
// over a pseudo-terminal: registration, heartbeats, the gateway commands,
// acknowledgement counts and every fault switch.
#include <cstring>

#include "SimTestSupport.h"

namespace gatewaysim::test {
namespace {

// Fixture for the parameterised suite: every TEST_P below runs once per Transport value. TearDown
// calls TearDownSim after each test, including one that stopped early on a failed ASSERT; tests
// that loop over cases also call TearDownSim at the end of each case, so the next StartSim begins
// on a fresh simulator.
class SimTest : public ::testing::TestWithParam<Transport>, protected SimFixture {
protected:
    void TearDown() override { TearDownSim(); }
};

// Gives each instance a readable suffix; any value other than kUdp is named "Pty".
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::kUdp ? "Udp" : "Pty";
}

// Frames written out byte for byte rather than built with EncodeFrame, so the tests check the wire
// form itself. kRegisterReplySeq5 is used as the engine's answer to the registration with SeqNo 5,
// and kActivation is sent as a request that the simulator answers like a restart.
const Bytes kRegisterReplySeq5 = Of("4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 10 00 39 00");
const Bytes kHeartbeatReply5s = Of("4C 4A 01 FF 58 14 0B 1C 00 01 00 07 00 03 11 00 05 B2 AD");
const Bytes kActivation = Of("4C 4A 01 24 FF FF FF FF FF FF 00 01 00 01 01 6F 4A");

// The default gateway's registration body and hardware information, spelled out.
const Bytes kRegistrationBody = Cat({Text("GATEWAYSIM", 12), Of("01 00 00 00"), Text("gatewaysim", 12)});
// Expected extend data of a hardware-info reply from a fresh simulator: a 12-byte name, a 12-byte
// feature text and three bytes that the set cases below show are channel, power-off delay and
// flags (newInfo's 05 FF 02 reads back as 5, 255 and 2).
const Bytes kHardwareInfo = Cat({Text("gatewaysim", 12), Text("GATEWAYSIM", 12), Of("01 00 01")});
// Extend data of a network-settings reply from a fresh simulator, compared as hex so a mismatch
// prints both sides.
const Bytes kNetwork = Of("C0 00 02 C8 FF FF FF 00 C0 00 02 01 C0 00 02 01 00 00 00 00 00 00 1F 40 C0 00 02 0A");

// No reply is sent during the first three registrations, so the repeats keep coming, with SeqNos
// 5, 6 and 7.
TEST_P(SimTest, RegistersAtStartAndRepeatsUntilAcknowledged) {
    StartSim(FastConfig(GetParam()));
    // Each repeat is a new frame with the next SeqNo, from the configured first one.
    for (uint16_t seq = 5; seq < 8; ++seq) {
        // Before registration the only frames expected are registrations, so the next frame must
        // be one.
        const std::optional<Frame> reg = peer->NextFrame();
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->header.command, cmd::kRegister);
        EXPECT_EQ(reg->header.device, kSimId);
        EXPECT_EQ(reg->header.seqNo, seq);
        EXPECT_EQ(Hex(reg->body), Hex(kRegistrationBody));
    }
    // Three registrations went unanswered, so the simulator must not count itself registered.
    EXPECT_FALSE(sim->Registered());

    // The engine's reply to the first of them, byte for byte.
    peer->Send(kRegisterReplySeq5);
    // WaitFor re-checks the snapshot until the predicate holds or kLimit runs out; a bare
    // Registered() call here could run before the reply is handled.
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.registered; }, kLimit));
    // Taken once registered; any registration sent after this point would raise the count compared
    // at the end.
    const uint64_t registrations = sim->Snapshot().registrationsSent;
    // Waiting for two heartbeats gives a repeat registration time to show up in registrationsSent
    // before the comparison.
    ASSERT_TRUE(peer->WaitCommand(cmd::kHeartbeat));
    const std::optional<Frame> beat = peer->WaitCommand(cmd::kHeartbeat);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->header.device, kSimId);
    EXPECT_TRUE(beat->body.empty());
    EXPECT_EQ(sim->Snapshot().registrationsSent, registrations) << "registered, yet still registering";
    // The golden reply counts once, against SeqNo 5; the later registrations 6 and 7 were never
    // acknowledged.
    EXPECT_EQ(sim->AckCount(5), 1u);
}

// Each case sends one wrong reply and then a correct AckOf for the same registration, so the
// correct one registering shows the wrong reply neither registered nor cancelled the pending
// registration.
TEST_P(SimTest, OnlyAMatchingSuccessfulRegistrationReplyRegisters) {
    const struct {
        const char* what;
        std::function<Bytes(const Frame&)> reply;
    } cases[] = {
        {"SeqNo of no registration",
         [](const Frame& r) {
             // The cast keeps the SeqNo a uint16_t, so seqNo + 100 wraps rather than widening.
             return EncodeFrame(cmd::kAck, r.header.device, static_cast<uint16_t>(r.header.seqNo + 100),
                                ReplyBody(cmd::kRegister, 0));
         }},
        {"status 1", [](const Frame& r) { return AckOf(r, status::kSystemBusy); }},
        {"another ResCmd",
         [](const Frame& r) {
             return EncodeFrame(cmd::kAck, r.header.device, r.header.seqNo, ReplyBody(cmd::kHeartbeat, 0));
         }},
        {"body of one byte",
         [](const Frame& r) { return EncodeFrame(cmd::kAck, r.header.device, r.header.seqNo, Of("10")); }},
        {"registration code instead of 0xFF",
         [](const Frame& r) { return EncodeFrame(cmd::kRegister, r.header.device, r.header.seqNo, Of("10 00")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = FastConfig(GetParam());
        // With one registration in flight, the SeqNo that AckOf answers is the only one the
        // simulator is waiting for.
        config.registerRepeat = 1h;  // one registration only
        StartSim(config);
        const std::optional<Frame> reg = peer->WaitCommand(cmd::kRegister);
        ASSERT_TRUE(reg);
        peer->Send(c.reply(*reg));
        // Handled under the same lock that counts it.
        ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.framesReceived == 1; }, kLimit));
        EXPECT_FALSE(sim->Registered());
        // Still waiting for this very registration.
        peer->Send(AckOf(*reg));
        EXPECT_TRUE(sim->WaitFor([](const Observed& o) { return o.registered; }, kLimit));
        // Each case gets its own simulator, so counters such as framesReceived start again at
        // zero.
        TearDownSim();
    }
}

// Activation and both restarts must get the same restart reply and start a second registration
// round; they differ in which counter rises and whether the learned heartbeat interval survives.
TEST_P(SimTest, RegistersAgainAfterActivationAndRestart) {
    const struct {
        const char* what;
        Bytes request;
        bool restart;
    } cases[] = {
        {"activation", kActivation, false},
        {"restart", EncodeFrame(cmd::kRestart, DeviceId::Broadcast(), 1, Of("00")), true},
        {"restart addressed to it", EncodeFrame(cmd::kRestart, kSimId, 1, Of("00")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartSim(FastConfig(GetParam()));
        Register();
        // Teaches an interval of 2 s first, so the check below can tell whether the request kept
        // or reset it.
        peer->Send(EncodeFrame(cmd::kAck, kSimId, 99, ReplyBody(cmd::kHeartbeat, 0, Of("02"))));
        ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.heartbeatSeconds == 2; }, kLimit));

        peer->Send(c.request);
        // The reply echoes SeqNo 1 and comes from kSimId even when the request was broadcast.
        const std::optional<Frame> reply = peer->WaitReply(cmd::kRestart);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.seqNo, 1);
        EXPECT_EQ(reply->header.device, kSimId);
        EXPECT_EQ(Hex(reply->body), "24 00");
        const std::optional<Frame> reg = peer->WaitCommand(cmd::kRegister);
        ASSERT_TRUE(reg);
        EXPECT_EQ(Hex(reg->body), Hex(kRegistrationBody));

        const Observed o = sim->Snapshot();
        EXPECT_FALSE(o.registered);
        // One round at start and one after the request.
        EXPECT_EQ(o.registrationRounds, 2u);
        EXPECT_EQ(o.activations, c.restart ? 0u : 1u);
        EXPECT_EQ(o.restarts, c.restart ? 1u : 0u);
        // A restart forgets the interval the engine taught; an activation keeps it.
        EXPECT_EQ(o.heartbeatSeconds, c.restart ? 5 : 2);

        peer->Send(AckOf(*reg));
        EXPECT_TRUE(sim->WaitFor([](const Observed& o) { return o.registered; }, kLimit));
        EXPECT_TRUE(peer->WaitCommand(cmd::kHeartbeat));
        TearDownSim();
    }
}

// Checks that heartbeat replies set the interval, that 0 is recorded without stopping heartbeats,
// and that heartbeat SeqNos rise.
TEST_P(SimTest, HeartbeatsAtTheIntervalOfTheReplies) {
    Config config = FastConfig(GetParam());
    // 255 x 100 ms: longer than any wait here, so heartbeats come within the
    // limit only at an interval the engine taught.
    config.heartbeatSeconds = 255;
    // Shortening the second to 100 ms makes a taught interval of 1 s a heartbeat every 100 ms.
    config.secondLength = 100ms;
    StartSim(config);
    Register();
    // No heartbeat reply has arrived yet, so there is no interval to report.
    EXPECT_FALSE(sim->LastHeartbeatInterval());

    // The golden reply (SeqNo 7, 5 s) counts whatever SeqNo it carries.
    peer->Send(kHeartbeatReply5s);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.heartbeatSeconds == 5; }, kLimit));
    EXPECT_EQ(sim->LastHeartbeatInterval(), 5);

    // Interval 1, i.e. 100 ms here, short enough for the heartbeat loop below to finish within
    // kLimit.
    peer->Send(EncodeFrame(cmd::kAck, kSimId, 8, ReplyBody(cmd::kHeartbeat, 0, Of("01"))));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.heartbeatSeconds == 1; }, kLimit));
    // 0 is taken note of but does not stop the heartbeats.
    peer->Send(EncodeFrame(cmd::kAck, kSimId, 9, ReplyBody(cmd::kHeartbeat, 0, Of("00"))));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.lastHeartbeatInterval == 0; }, kLimit));
    // The zero left the interval in use at 1.
    EXPECT_EQ(sim->Snapshot().heartbeatSeconds, 1);

    // SeqNos start above 0, so the first EXPECT_GT always has room; each beat is answered with the
    // same 1 s interval.
    uint16_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        const std::optional<Frame> beat = peer->WaitCommand(cmd::kHeartbeat);
        ASSERT_TRUE(beat) << "heartbeat " << i;
        EXPECT_GT(beat->header.seqNo, previous);
        previous = beat->header.seqNo;
        peer->Send(EncodeFrame(cmd::kAck, kSimId, beat->header.seqNo, ReplyBody(cmd::kHeartbeat, 0, Of("01"))));
    }
    // Three replies sent before the loop (5, 1 and 0 s) plus three inside it make six heartbeat
    // acknowledgements.
    EXPECT_TRUE(sim->WaitFor([](const Observed& o) { return o.acksByResCmd[cmd::kHeartbeat] >= 6; }, kLimit));
}

// Each gateway command on a fresh simulator: the reply's status and extend
// data, and what the simulator holds afterwards.
TEST_P(SimTest, AnswersTheGatewayCommandsInTheirLayouts) {
    // The last field, 7, takes two bytes on the wire (00 07), so five fields make six wire bytes.
    const DeviceId newId{0x58, 21, 1, 2, 7};
    const Bytes newIdWire = Of("58 15 01 02 00 07");
    // 12 + 12 + 3 = 27 bytes; with the 6-byte identifier the long form is 33 bytes, the short form
    // without the three trailing bytes is 30, and 29 bytes is rejected.
    const Bytes newInfo = Cat({Text("newname", 12), Text("FEAT", 12), Of("05 FF 02")});
    NetSettings byName;
    byName.mask = *ParseIPv4("255.255.0.0");
    byName.router = *ParseIPv4("192.0.2.254");
    byName.dhcp = 1;
    byName.serverPort = 9000;
    byName.serverName = "host.test";
    const Bytes byNameWire = EncodeNetSettings(byName);
    // One byte short of a valid encoding, which must be refused with the stored settings left at
    // their defaults.
    Bytes malformedNet = byNameWire;
    malformedNet.pop_back();

    // status and extend are what the reply must carry; replyFrom is the device in the reply
    // header. A successful set answers from the new identifier, while a refused one answers from
    // kSimId with the unchanged identifier bytes and kHardwareInfo.
    const struct {
        const char* what;
        uint8_t command;
        DeviceId to;
        Bytes body;
        uint8_t status;
        Bytes extend;
        DeviceId replyFrom;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"read hardware info, broadcast",
         cmd::kGetHardwareInfo,
         DeviceId::Broadcast(),
         {},
         0,
         kHardwareInfo,
         kSimId,
         nullptr},
        {"read hardware info, addressed", cmd::kGetHardwareInfo, kSimId, {}, 0, kHardwareInfo, kSimId, nullptr},
        {"set hardware info, long form", cmd::kSetHardwareInfo, DeviceId::Broadcast(), Cat({newIdWire, newInfo}), 0,
         Cat({newIdWire, newInfo}), newId,
         [&](const Settings& s) {
             EXPECT_EQ(s.id, newId);
             EXPECT_EQ(GetText(s.hardware.deviceName), "newname");
             EXPECT_EQ(GetText(s.hardware.featureCode), "FEAT");
             EXPECT_EQ(s.hardware.channel, 5);
             // FF in newInfo reads back as 255.
             EXPECT_EQ(s.hardware.powerOffDelay, 255);
             EXPECT_EQ(s.hardware.flags, 2);
         }},
        {"set hardware info, short form", cmd::kSetHardwareInfo, kSimId,
         Cat({newIdWire, Text("short", 12), Text("F2", 12)}), 0,
         Cat({newIdWire, Text("short", 12), Text("F2", 12), Of("01 00 01")}), newId,
         [&](const Settings& s) {
             EXPECT_EQ(s.id, newId);
             EXPECT_EQ(GetText(s.hardware.deviceName), "short");
             // The short form leaves channel, delay and flags as they were, so the reply's
             // trailing bytes are the default 01 00 01.
             EXPECT_EQ(s.hardware.channel, 1);
         }},
        {"set hardware info, 29 bytes", cmd::kSetHardwareInfo, kSimId, Bytes(29, 0x58), status::kParamError,
         Cat({Of("58 14 0B 1C 00 01"), kHardwareInfo}), kSimId, [](const Settings& s) { EXPECT_EQ(s.id, kSimId); }},
        {"set hardware info, channel 32", cmd::kSetHardwareInfo, kSimId,
         Cat({newIdWire, Text("x", 12), Text("y", 12), Of("20 00 00")}), status::kParamError,
         Cat({Of("58 14 0B 1C 00 01"), kHardwareInfo}), kSimId,
         [](const Settings& s) { EXPECT_EQ(s.hardware.channel, 1); }},
        {"set hardware info, broadcast identifier", cmd::kSetHardwareInfo, kSimId,
         Cat({Of("FF FF FF FF FF FF"), Text("x", 12), Text("y", 12)}), status::kParamError,
         Cat({Of("58 14 0B 1C 00 01"), kHardwareInfo}), kSimId, nullptr},
        {"read network settings", cmd::kGetNetwork, DeviceId::Broadcast(), {}, 0, kNetwork, kSimId, nullptr},
        {"set network settings, server by name",
         cmd::kSetNetwork,
         kSimId,
         byNameWire,
         0,
         {},
         kSimId,
         [&](const Settings& s) { EXPECT_EQ(s.network, byName); }},
        {"set network settings, malformed",
         cmd::kSetNetwork,
         kSimId,
         malformedNet,
         status::kParamError,
         {},
         kSimId,
         [](const Settings& s) { EXPECT_EQ(s.network, Config::DefaultNetwork()); }},
        {"firmware update start",
         cmd::kFirmwareUpdate,
         kSimId,
         Of("01"),
         0,
         {},
         kSimId,
         [](const Settings& s) { EXPECT_TRUE(s.firmwareUpdating); }},
        {"firmware update stop",
         cmd::kFirmwareUpdate,
         kSimId,
         Of("00"),
         0,
         {},
         kSimId,
         [](const Settings& s) { EXPECT_FALSE(s.firmwareUpdating); }},
        {"firmware update 2", cmd::kFirmwareUpdate, kSimId, Of("02"), status::kParamError, {}, kSimId, nullptr},
        {"firmware update without body", cmd::kFirmwareUpdate, kSimId, {}, status::kParamError, {}, kSimId, nullptr},
        {"restart 2", cmd::kRestart, kSimId, Of("02"), status::kParamError, {}, kSimId, nullptr},
    };
    // Each case runs on a fresh QuietConfig simulator, so one case's settings cannot leak into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartSim(QuietConfig(GetParam()));
        const std::optional<Frame> reply = peer->Ask(c.command, c.body, c.to);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->StatusCode(), c.status);
        EXPECT_EQ(Hex(reply->Extend()), Hex(c.extend));
        EXPECT_EQ(reply->header.device, c.replyFrom);
        // Cases with a null check only test the reply.
        if (c.check) c.check(sim->CurrentSettings());
        // None of these commands, set hardware info included, may start a registration round.
        EXPECT_EQ(sim->Snapshot().registrationRounds, 0u);
        TearDownSim();
    }
}

// Sets identifier, hardware info, network and firmware flag, reads them back, then restarts and
// checks the registration carries them.
TEST_P(SimTest, KeepsItsSettingsAndRegistersWithThem) {
    StartSim(QuietConfig(GetParam()));
    const Bytes newId = Of("58 15 01 02 00 07");
    const Bytes info = Cat({Text("twelve-bytes", 12), Text("FEATURE-CODE", 12), Of("1F 0A 03")});
    // ASSERT_TRUE only checks that a reply came; the read-backs below prove the values were
    // stored.
    ASSERT_TRUE(peer->Ask(cmd::kSetHardwareInfo, Cat({newId, info})));
    NetSettings net = Config::DefaultNetwork();
    net.ip = *ParseIPv4("192.0.2.77");
    net.serverAddress = *ParseIPv4("192.0.2.99");
    ASSERT_TRUE(peer->Ask(cmd::kSetNetwork, EncodeNetSettings(net)));
    ASSERT_TRUE(peer->Ask(cmd::kFirmwareUpdate, Of("01")));

    // Read back, addressed to the new identifier; the old one is no longer its.
    const DeviceId id = DeviceId::FromWire(newId.data());
    const std::optional<Frame> hw = peer->Ask(cmd::kGetHardwareInfo, {}, id);
    ASSERT_TRUE(hw);
    EXPECT_EQ(Hex(hw->Extend()), Hex(info));
    const std::optional<Frame> nw = peer->Ask(cmd::kGetNetwork, {}, id);
    ASSERT_TRUE(nw);
    EXPECT_EQ(Hex(nw->Extend()), Hex(EncodeNetSettings(net)));

    // A restart keeps them (firmware update aside) and registers with them.
    peer->Send(EncodeFrame(cmd::kRestart, id, 40, Of("00")));
    const std::optional<Frame> reg = peer->WaitCommand(cmd::kRegister);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->header.device, id);
    // The registration body is the feature code, the four bytes 01 00 00 00 and then the device
    // name, the same order kRegistrationBody takes from kHardwareInfo.
    EXPECT_EQ(Hex(reg->body), Hex(Cat({Text("FEATURE-CODE", 12), Of("01 00 00 00"), Text("twelve-bytes", 12)})));
    const Settings s = sim->CurrentSettings();
    EXPECT_EQ(s.network, net);
    // Network settings survive the restart but the firmware-update flag is cleared.
    EXPECT_FALSE(s.firmwareUpdating);
}

// Seven requests the simulator must not answer, followed by one it must; the answer's SeqNo shows
// none of the seven got a reply.
TEST_P(SimTest, LeavesRequestsForOthersAndUnknownCommandsUnanswered) {
    StartSim(QuietConfig(GetParam()));
    peer->Send(EncodeFrame(cmd::kGetHardwareInfo, DeviceId{0x58, 20, 11, 28, 2}, 1, {}));
    peer->Send(EncodeFrame(cmd::kSetCtrlInfo, DeviceId::Broadcast(), 2, Of("00 00 00")));
    peer->Send(EncodeFrame(0x7E, DeviceId::Broadcast(), 3, Of("00")));
    peer->Send(EncodeFrame(0x42, DeviceId{0x58, 20, 11, 28, 9}, 4, Of("01")));
    // Keypad commands with no keypad behind the gateway, or too short to name one.
    peer->Send(EncodeFrame(cmd::kKeypadLed, DeviceId::Broadcast(), 5, Of("58 14 01 01 00 01 02")));
    peer->Send(EncodeFrame(cmd::kGetKeypadInfo, DeviceId::Broadcast(), 6, Of("FF FF FF FF FF FF")));
    peer->Send(EncodeFrame(cmd::kLinkTest, DeviceId::Broadcast(), 7, Of("58 14 01")));
    peer->Send(EncodeFrame(cmd::kGetNetwork, DeviceId::Broadcast(), 8, {}));
    // Frames are handled in order, so the first answer is the last request's.
    const std::optional<Frame> first = peer->NextFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ResCmd(), cmd::kGetNetwork);
    EXPECT_EQ(first->header.seqNo, 8);
    // Every one of the seven unanswered requests is counted.
    EXPECT_EQ(sim->Snapshot().ignoredRequests, 7u);
}

// The hook returns true when it has answered a frame itself and false to let the simulator handle
// it as usual.
TEST_P(SimTest, RequestHookAnswersInsteadOfTheSimulator) {
    StartSim(QuietConfig(GetParam()));
    Simulator* s = sim.get();
    // Captures the raw pointer, which stays valid because the hook lives inside the simulator it
    // points to.
    sim->SetRequestHook([s](const Frame& f) {
        if (f.header.command != cmd::kSetSession && f.header.command != cmd::kGetHardwareInfo) return false;
        // Replying with the request's own SeqNo lets Ask match the answer to its request.
        s->SendFrameAs(cmd::kAck, kSimId, f.header.seqNo, ReplyBody(f.header.command, status::kNoSession));
        return true;
    });
    for (uint8_t command : {cmd::kSetSession, cmd::kGetHardwareInfo}) {
        const std::optional<Frame> reply = peer->Ask(command, Of("00"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(Hex(reply->body), Hex(ReplyBody(command, status::kNoSession)));
    }
    // Not taken by the hook, so the simulator's own handler answers.
    const std::optional<Frame> net = peer->Ask(cmd::kGetNetwork, {});
    ASSERT_TRUE(net);
    EXPECT_EQ(net->StatusCode(), status::kSuccess);
}

// SendFrame returns the SeqNo it used; under QuietConfig the first is 5.
TEST_P(SimTest, CountsEveryAcknowledgementBySeqNoAndResCmd) {
    StartSim(QuietConfig(GetParam()));
    const uint16_t data = sim->SendFrame(cmd::kData, Of("11 22 33"));
    EXPECT_EQ(data, 5);
    const std::optional<Frame> sent = peer->WaitCommand(cmd::kData);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header.seqNo, data);
    EXPECT_EQ(Hex(sent->body), "11 22 33");

    // Two identical acknowledgements, then two with SeqNos the simulator never sent; all are
    // counted.
    peer->Send(AckOf(*sent));
    peer->Send(AckOf(*sent));  // a repeated acknowledgement counts again
    peer->Send(EncodeFrame(cmd::kAck, kSimId, 100, ReplyBody(cmd::kData, 0)));
    peer->Send(EncodeFrame(cmd::kAck, kSimId, 101, ReplyBody(cmd::kHeartbeat, 0, Of("05"))));
    peer->Send(EncodeFrame(cmd::kAck, kSimId, 102, Of("00")));  // too short for a ResCmd count
    // Five acknowledgements were sent, so five received frames means all have been handled before
    // the snapshot.
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.framesReceived == 5; }, kLimit));
    const Observed o = sim->Snapshot();
    EXPECT_EQ(o.AckCount(data), 2u);
    EXPECT_EQ(o.AckCount(100), 1u);
    EXPECT_EQ(o.AckCount(101), 1u);
    EXPECT_EQ(o.AckCount(102), 1u);
    EXPECT_EQ(o.AckCount(103), 0u);
    // Two AckOf replies plus the one with SeqNo 100 make three for kData; SeqNo 102 counts only by
    // SeqNo.
    EXPECT_EQ(o.acksByResCmd[cmd::kData], 3u);
    EXPECT_EQ(o.acksByResCmd[cmd::kHeartbeat], 1u);
    EXPECT_EQ(sim->AckCountForResCmd(cmd::kData), 3u);
}

// From 0xFFFE the counter goes to 0xFFFF and then skips 0 to land on 1.
TEST_P(SimTest, SeqNosRunFromTheFirstAndSkipZero) {
    Config config = QuietConfig(GetParam());
    config.firstSeqNo = 0xFFFE;
    StartSim(config);
    EXPECT_EQ(sim->SendFrame(cmd::kData, {}), 0xFFFE);
    EXPECT_EQ(sim->SendFrame(cmd::kData, {}), 0xFFFF);
    EXPECT_EQ(sim->SendFrame(cmd::kData, {}), 1);
    for (uint16_t seq : {0xFFFE, 0xFFFF, 1}) {
        const std::optional<Frame> f = peer->NextFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header.seqNo, seq);
    }
}

// What the engine receives from three frames A, B, C that the simulator sends
// under each fault switch. Over UDP each expected piece is one datagram; over
// the pseudo-terminal the pieces run together as one stream.
TEST_P(SimTest, FaultSwitchesShapeWhatGoesOut) {
    const Bytes garbage = Simulator::DefaultGarbage();
    using Frames = std::vector<Bytes>;
    // Splits bytes into pieces of n, the last one shorter; a 13-byte input at n = 5 gives pieces
    // of 5, 5 and 3 bytes.
    auto chunks = [](const Bytes& bytes, size_t n) {
        std::vector<Bytes> out;
        for (size_t at = 0; at < bytes.size(); at += n) {
            out.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + n));
        }
        return out;
    };
    // Inverts every bit of the last byte, so the frame differs from the built one only there.
    auto badCrc = [](Bytes f) {
        f.back() ^= 0xFF;
        return f;
    };
    // Keeps the first size / 2 bytes, rounded down.
    auto half = [](const Bytes& f) { return Bytes(f.begin(), f.begin() + f.size() / 2); };
    const struct {
        const char* what;
        std::function<void(Simulator&)> set;
        std::function<std::vector<Bytes>(const Frames&)> expect;
    } cases[] = {
        {"no fault", [](Simulator&) {}, [](const Frames& f) { return f; }},
        {"split into 5-byte chunks", [](Simulator& s) { s.SetSplit(5); },
         [&](const Frames& f) {
             std::vector<Bytes> out;
             for (const Bytes& frame : f) {
                 for (Bytes& c : chunks(frame, 5)) out.push_back(std::move(c));
             }
             return out;
         }},
        {"garbage", [](Simulator& s) { s.SetGarbage(Simulator::DefaultGarbage()); },
         [&](const Frames& f) {
             // The garbage goes before every frame, and each garbage-plus-frame piece is one
             // write.
             return std::vector<Bytes>{Cat({garbage, f[0]}), Cat({garbage, f[1]}), Cat({garbage, f[2]})};
         }},
        {"garbage split into 11-byte chunks",
         [](Simulator& s) {
             s.SetGarbage(Simulator::DefaultGarbage());
             s.SetSplit(11);
         },
         [&](const Frames& f) {
             std::vector<Bytes> out;
             for (const Bytes& frame : f) {
                 // Garbage and frame are split as one run, so an 11-byte chunk can hold the end of
                 // the garbage and the start of the frame.
                 for (Bytes& c : chunks(Cat({garbage, frame}), 11)) out.push_back(std::move(c));
             }
             return out;
         }},
        {"bad CRC on 2", [](Simulator& s) { s.CorruptCrcNext(2); },
         [&](const Frames& f) {
             // Only the first two frames are affected; C goes out intact.
             return std::vector<Bytes>{badCrc(f[0]), badCrc(f[1]), f[2]};
         }},
        {"duplicate 1", [](Simulator& s) { s.DuplicateNext(1); },
         [](const Frames& f) {
             // Only A is sent twice, back to back.
             return std::vector<Bytes>{f[0], f[0], f[1], f[2]};
         }},
        {"drop 2", [](Simulator& s) { s.DropNext(2); }, [](const Frames& f) { return std::vector<Bytes>{f[2]}; }},
        {"cut 1", [](Simulator& s) { s.CutNext(); },
         [&](const Frames& f) {
             // Only the first frame loses its second half.
             return std::vector<Bytes>{half(f[0]), f[1], f[2]};
         }},
        {"cut and duplicate 1",
         [](Simulator& s) {
             s.CutNext();
             s.DuplicateNext(1);
         },
         [&](const Frames& f) {
             // Combined, the duplicate repeats the cut frame, not the whole one.
             return std::vector<Bytes>{half(f[0]), half(f[0]), f[1], f[2]};
         }},
    };
    // Sent after the three frames so the reader can tell every expected piece has arrived before
    // the marker.
    const Bytes marker = Of("EE EE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartSim(QuietConfig(GetParam()));
        c.set(*sim);
        Frames frames;
        for (uint8_t i = 0; i < 3; ++i) {
            // A different body per frame keeps A, B and C distinguishable in the expected output.
            const Bytes body{i, 0xA0, 0xB0, static_cast<uint8_t>(0x10 * i)};
            const uint16_t seq = sim->SendFrame(cmd::kData, body);
            frames.push_back(EncodeFrame(cmd::kData, kSimId, seq, body));
        }
        sim->SendRaw(marker);  // raw bytes pass every fault but silence
        std::vector<Bytes> expected = c.expect(frames);
        expected.push_back(marker);
        // Over UDP each write is its own datagram, so each expected piece must come back as one
        // ReadChunk.
        if (GetParam() == Transport::kUdp) {
            for (size_t i = 0; i < expected.size(); ++i) {
                const std::optional<Bytes> d = peer->ReadChunk(kLimit);
                ASSERT_TRUE(d) << "datagram " << i;
                EXPECT_EQ(Hex(*d), Hex(expected[i])) << "datagram " << i;
            }
        } else {
            // The pseudo-terminal keeps no write boundaries, so only the concatenation of all
            // pieces is compared.
            Bytes stream;
            for (const Bytes& e : expected) stream.insert(stream.end(), e.begin(), e.end());
            const std::optional<Bytes> got = peer->ReadBytes(stream.size());
            ASSERT_TRUE(got);
            EXPECT_EQ(Hex(*got), Hex(stream));
        }
        // The log keeps the frames as built, and the frames the switches
        // spared are counted as sent all the same.
        const Observed o = sim->Snapshot();
        // Three even when frames were dropped or cut; the raw marker is not counted as a frame.
        EXPECT_EQ(o.framesSent, 3u);
        EXPECT_EQ(o.CountSent(cmd::kData), 3u);
        TearDownSim();
    }
}

// While silent the simulator neither sends nor acts on what it receives; after the resume it
// answers again and heartbeats go on.
TEST_P(SimTest, SilenceIsADeadGateway) {
    StartSim(FastConfig(GetParam()));
    Register();
    sim->SetSilent(true);
    // Baseline taken right after silencing; the count must not move while silent.
    const uint64_t beats = sim->Snapshot().heartbeatsSent;
    peer->Send(EncodeFrame(cmd::kGetHardwareInfo, DeviceId::Broadcast(), 70, {}));
    peer->Send(kActivation);
    sim->SendFrame(cmd::kData, Of("01"));
    // The activation frame is counted as a received restart command, and it was sent after the
    // hardware-info request, so once it is counted both frames have been taken in.
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.CountReceived(cmd::kRestart) == 1; }, kLimit));
    const Observed dead = sim->Snapshot();
    EXPECT_EQ(dead.heartbeatsSent, beats);
    // Received but not acted on, so the registration and activation count are untouched.
    EXPECT_EQ(dead.activations, 0u) << "acted on a frame while dead";
    EXPECT_TRUE(dead.registered);

    sim->SetSilent(false);
    peer->Send(EncodeFrame(cmd::kGetNetwork, DeviceId::Broadcast(), 71, {}));
    // Up to the answer to the request sent after the resume, nothing of the
    // silent spell comes out (heartbeats from before it may).
    for (;;) {
        const std::optional<Frame> f = peer->NextFrame();
        ASSERT_TRUE(f);
        if (f->header.command == cmd::kAck && f->ResCmd() == cmd::kGetNetwork) break;
        EXPECT_EQ(f->header.command, cmd::kHeartbeat) << Describe(*f);
    }
    // The data frame sent while silent is still logged, with the silenced note and no wire bytes.
    for (const FrameRecord& r : sim->Log()) {
        if (r.direction == FrameRecord::Direction::kSent && r.command == cmd::kData) {
            EXPECT_EQ(r.note, FrameRecord::Note::kSilenced);
            EXPECT_TRUE(r.wire.empty());
        }
    }
    // And the heartbeats go on.
    EXPECT_TRUE(peer->WaitCommand(cmd::kHeartbeat));
}

// TransportName appends Udp or Pty to each test name.
INSTANTIATE_TEST_SUITE_P(Transports, SimTest, ::testing::Values(Transport::kUdp, Transport::kPty), TransportName);

}  // namespace
}  // namespace gatewaysim::test
