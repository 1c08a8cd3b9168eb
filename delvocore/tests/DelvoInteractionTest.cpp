// The engine against a gateway played over real UDP on 127.0.0.1: opening and
// activation, the acknowledgement gate, registrations and heartbeats, the
// dispatch tables and their length checks, sequence numbers, the send path
// with the keypad repeat rule, closing under traffic, and broken gateways.

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "EngineTestSupport.h"
#include "delvocore/RevBufPools.h"

namespace {

using namespace enginetest;

// ---- opening, activation, sequence numbers -----------------------------------------------------------

TEST(DelvoInteractionSeqNo, RunsFromOneToFFEFThenWraps) {
    DelvoInteraction engine;
    EXPECT_EQ(engine.GetSeqNoAuto(), 1);
    EXPECT_EQ(engine.GetSeqNoAuto(), 2);
    for (unsigned n = 3; n < 0xFFEF; ++n) ASSERT_EQ(engine.GetSeqNoAuto(), n);
    EXPECT_EQ(engine.GetSeqNoAuto(), 0xFFEF);
    EXPECT_EQ(engine.GetSeqNoAuto(), 1);
    EXPECT_EQ(engine.GetSeqNoAuto(), 2);
}

TEST(DelvoInteractionSeqNo, ConcurrentCallersGetDistinctNumbers) {
    DelvoInteraction engine;
    std::vector<std::vector<unsigned short>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&engine, &g] {
            for (int i = 0; i < 5000; ++i) g.push_back(engine.GetSeqNoAuto());
        });
    for (auto& t : threads) t.join();
    std::vector<bool> seen(0x10000, false);
    for (auto& g : got)
        for (unsigned short s : g) {
            EXPECT_FALSE(seen[s]) << s;
            seen[s] = true;
        }
}

TEST(DelvoInteractionOpen, NotOpenedBeforeOpeningAndSendsNothing) {
    DelvoInteraction engine;
    EXPECT_EQ(engine.IsOpened(), 0);
    EXPECT_EQ(engine.sndBuf(reinterpret_cast<const unsigned char*>("x"), 1), 0);
    EXPECT_EQ(engine.sndGetHardwareInfo(nullptr), 0);
    engine.Close();  // safe when never opened
    EXPECT_EQ(engine.IsOpened(), 0);
    EXPECT_EQ(engine.GetSeqNoAuto(), 0);  // Close set the counter to 0
}

TEST_F(UdpEngine, OpenActivatesEveryGatewayWithSeqNoOneAndReopenWithZero) {
    EXPECT_EQ(activation, (Bytes{0x4C, 0x4A, 0x01, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x01,
                                 0x01, 0x6F, 0x4A}));
    EXPECT_EQ(engine->IsOpened(), 1);
    EXPECT_EQ(engine->OpenUdp(kLoopback, FreeUdpPort()), 0) << "a second open without a close is refused";
    EXPECT_EQ(engine->IsOpened(), 1);

    engine->Close();
    EXPECT_EQ(engine->IsOpened(), 0);
    ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
    EXPECT_EQ(gateway.ReceiveCmd(0x24), (Bytes{0x4C, 0x4A, 0x01, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                               0x00, 0x01, 0x01, 0x4E, 0x4A}));
    EXPECT_EQ(engine->GetSeqNoAuto(), 1);
}

TEST(DelvoInteractionOpen, UdpOpenFailureTearsDownAndLogsNothing) {
    Peer taken;  // holds the port
    DelvoInteraction engine;
    engine.SetIniPath(MissingIni());
    const int threads = ThreadCount();
    const size_t mark = LogMark();
    EXPECT_EQ(engine.OpenUdp(kLoopback, taken.Port()), 0);
    EXPECT_EQ(engine.IsOpened(), 0);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(Count(LogSince(mark), "串口打开失败"), 0u);
}

// ---- Open.ini ------------------------------------------------------------------------------------------

struct IniCase {
    const char* name;
    const char* content;  // null: no file
    int revcheck, tlvdb, printPaserBufSize, printrevpoolsize;
};

class DelvoInteractionIni : public ::testing::TestWithParam<IniCase> {};

TEST_P(DelvoInteractionIni, DefaultsAgainstMissingKeys) {
    const IniCase& c = GetParam();
    const std::string path = c.content ? WriteIni(std::string(c.name) + ".ini", c.content) : MissingIni();
    TestEngine engine;
    engine.SetIniPath(path);
    engine.Setm_tlvdb(1);  // the open resets it
    Peer gateway;
    engine.SetSndToAddr(kLoopback, gateway.Port());
    CLog::SetLogOutMask(0xFFFFFFFFu & ~CLog::LOG_PaserbufSize);
    ASSERT_EQ(engine.OpenUdp(kLoopback, FreeUdpPort()), 1);
    EXPECT_EQ(engine.Getm_revcheck(), c.revcheck);
    EXPECT_EQ(engine.Getm_tlvdb(), c.tlvdb);
    EXPECT_EQ(engine.Getm_printPaserBufSize(), c.printPaserBufSize);
    EXPECT_EQ(engine.Getm_printrevpoolsize(), c.printrevpoolsize);
    if (c.content) {
        EXPECT_EQ((CLog::GetLogOutMask() & CLog::LOG_PaserbufSize) != 0, c.printPaserBufSize != 0);
        EXPECT_EQ(RevBufPools::GetLogFlag(), c.printrevpoolsize);
    }
    engine.Close();
    RevBufPools::SetLogFlag(0);
    CLog::SetLogOutMask(0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelvoInteractionIni,
    ::testing::Values(
        IniCase{"nofile", nullptr, 1, 0, 0, 0}, IniCase{"nokeys", "[TLV]\n", 0, 0, 0, 0},
        IniCase{"othersection", "[LOG]\nrevcheck=1\n", 0, 0, 0, 0},
        IniCase{"allon", "[tlv]\nREVCHECK=1\ntlvdb=yes\nprintPaserBufSize=true\nprintrevpoolsize=2\n", 1, 1, 1, 1},
        IniCase{"alloff", "[TLV]\nrevcheck=0\ntlvdb=0\nprintPaserBufSize=0\nprintrevpoolsize=0\n", 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the acknowledgement gate and the handlers --------------------------------------------------------

TEST_F(UdpEngine, RegistrationIsAcknowledgedAndAnsweredWithAHardwareQueryBeforeCallbackZero) {
    calls.drainOnRegister = &gateway;
    const size_t mark = LogMark();
    Send(Frame(0x10, kGatewayId, 5, RegisterBody()));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));
    const Calls::Call c = calls.Of(NETGATE_CB_REGISTER)[0];
    // What the gateway had received when callback 0 ran: the acknowledgement,
    // then the hardware query to every gateway.
    ASSERT_EQ(c.peerDatagrams.size(), 2u);
    EXPECT_EQ(c.peerDatagrams[0], (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x05, 0x00,
                                         0x02, 0x10, 0x00, 0x39, 0x00}));
    EXPECT_EQ(c.peerDatagrams[1],
              (Bytes{0x4C, 0x4A, 0x01, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x89, 0x08}));
    Bytes expected = {0x58, 0x14, 0x0B, 0x1C, 0x01, 0x00};  // serial in host order
    const Bytes body = RegisterBody();
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(c.data, expected);

    const RegisterBody_ reg = engine->GetRegisterInfo();
    EXPECT_EQ(0, std::memcmp(&reg, body.data(), sizeof reg));
    const TeshDevID_ id = engine->GetDevId();
    EXPECT_EQ(id.type, 0x58);
    EXPECT_EQ(id.serial, 1);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]收到网关注册请求,并回应网关!"), 1u);
    EXPECT_EQ(Count(log, "回应ResCmd=0x10,askSeqNo=5,StatusCode=0x00(无ExtendData)"), 1u);
    EXPECT_EQ(Count(log, "[信息]获取网关硬件信息(控制),发送成功!"), 1u);
}

TEST_F(UdpEngine, DataFramesAreAcknowledgedWithoutAHandler) {
    const size_t mark = LogMark();
    Send(Frame(0x00, kGatewayId, 9, {}));
    EXPECT_EQ(gateway.Receive(), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x09, 0x00,
                                        0x02, 0x00, 0x00, 0xE9, 0xCE}));
    EXPECT_EQ(Count(LogSince(mark), "[信息]收到TLV数据报文,并回应网关!"), 1u);
}

TEST_F(UdpEngine, HeartbeatsAreAnsweredWithTheCurrentInterval) {
    Send(Frame(0x11, kGatewayId, 7, {0xAA}));
    EXPECT_EQ(gateway.ReceiveCmd(0xFF), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x07,
                                               0x00, 0x03, 0x11, 0x00, 0x05, 0xB2, 0xAD}));
    engine->SetHeartIntervalSec(0x109);  // the low 8 bits
    Send(Frame(0x11, kGatewayId, 7, {}));
    EXPECT_EQ(gateway.ReceiveCmd(0xFF), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x07,
                                               0x00, 0x03, 0x11, 0x00, 0x09, 0x73, 0x21}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HEARTBEAT, 2));
    const auto beats = calls.Of(NETGATE_CB_HEARTBEAT);
    EXPECT_EQ(beats[0].address, kLoopback);
    EXPECT_EQ(beats[0].port, gateway.Port());
}

// The two heartbeat counters are process-wide, so their phase depends on the
// tests before: ten heartbeats in a row are logged exactly once and, while the
// hardware information is unread, ask for it exactly twice, five apart.
TEST_F(UdpEngine, EveryTenthHeartbeatIsLoggedAndEveryFifthAsksForUnreadHardwareInfo) {
    const size_t mark = LogMark();
    std::vector<int> queriesAfter;  // the heartbeat (1 to 10) whose handler sent each query
    int seen = 0;
    for (uint16_t k = 1; k <= 10; ++k) {
        Send(Frame(0x11, kGatewayId, static_cast<uint16_t>(100 + k), {}));
        // Callback 7 runs once the heartbeat's handler, and any query it
        // sent, is done.
        Send(Reply(0x23, 0x00, {}, k));
        ASSERT_TRUE(calls.WaitFor(NETGATE_CB_SET_IP_INFO, k));
        for (const Bytes& d : gateway.Drain()) {
            if (d.size() > 14 && d[3] == 0xFF && d[14] == 0x11) ++seen;
            if (d.size() > 3 && d[3] == 0x31) queriesAfter.push_back(k);
        }
    }
    // The hardware reply makes the information read: no query after it.
    Bytes info(27, 0);
    info[0] = 'G';
    Send(Reply(0x31, 0x00, info, 200));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, 1));
    int answered = static_cast<int>(calls.CountOf(NETGATE_CB_HEARTBEAT));
    EXPECT_EQ(seen, 10);
    ASSERT_EQ(queriesAfter.size(), 2u);
    EXPECT_EQ(queriesAfter[1] - queriesAfter[0], 5);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "心跳包触发获取硬件信息（网关）!"), 2u);
    const std::string line = "[信息]收到心跳请求报文,回应网关IP(127.0.0.1:" + std::to_string(gateway.Port()) + ")!";
    EXPECT_EQ(Count(log, line), 1u);

    // Read now: five more heartbeats ask for nothing.
    for (uint16_t s = 110; s < 115; ++s) {
        Send(Frame(0x11, kGatewayId, s, {}));
        ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HEARTBEAT, ++answered));
    }
    Barrier();
    for (const Bytes& d : gateway.Drain()) EXPECT_NE(d[3], 0x31);
}

TEST_F(UdpEngine, WithoutAHeartbeatCallbackHeartbeatsAskForNothing) {
    engine->ON_NETGATE_MESSAGE(&calls, NETGATE_CB_HEARTBEAT, nullptr);
    for (uint16_t s = 1; s <= 10; ++s) {
        Send(Frame(0x11, kGatewayId, s, {}));
        ASSERT_FALSE(gateway.ReceiveCmd(0xFF).empty());
    }
    // A registration acknowledgement that follows all the heartbeats' handlers.
    Send(Frame(0x10, kGatewayId, 77, RegisterBody()));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));
    int queries = 0;
    for (const Bytes& d : gateway.Drain()) queries += d[3] == 0x31;
    EXPECT_EQ(queries, 1) << "only the registration's";
    EXPECT_EQ(calls.CountOf(NETGATE_CB_HEARTBEAT), 0u);
}

TEST_F(UdpEngine, RepliesOfUnknownCodesAreLoggedAndRestartRepliesDropped) {
    const size_t mark = LogMark();
    Send(Reply(0x24, 0x00, {}));
    Send(Reply(0x22, 0x03, {}));
    Send(Frame(0x77, kGatewayId, 1, {1, 2, 3}));  // no handler, no acknowledgement
    Barrier();
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "ResCmd=0x24"), 0u);
    EXPECT_EQ(Count(log, "收到未知网关 ACK CMD 报文， ResCmd=0x22,StatusCode=0x03!"), 1u);
    EXPECT_EQ(Count(log, "ACK CMD"), 1u);
    EXPECT_EQ(calls.Total(), calls.CountOf(NETGATE_CB_HEARTBEAT));
    for (const Bytes& d : gateway.Drain()) EXPECT_NE(d[14], 0x77);
}

TEST_F(UdpEngine, AFrameWithABadCrcIsDumpedAndNothingElse) {
    Bytes bad = Frame(0x10, kGatewayId, 5, RegisterBody());
    bad.back() ^= 0x01;
    const size_t mark = LogMark();
    Send(bad);
    Barrier();
    const std::string log = LogSince(mark);
    ASSERT_EQ(Count(log, "[接收数据校验错误]:"), 1u);
    EXPECT_NE(log.find(Hex(bad)), std::string::npos) << "the whole frame, as received";
    EXPECT_EQ(calls.CountOf(NETGATE_CB_REGISTER), 0u);
    for (const Bytes& d : gateway.Drain()) EXPECT_FALSE(d[3] == 0xFF && d[14] == 0x10) << "no acknowledgement";
    EXPECT_EQ(Count(log, "收到网关注册请求"), 0u);
}

// Bodies shorter than what a handler reads are logged and dropped; the gate
// still acknowledges what it acknowledges.
struct ShortCase {
    const char* name;
    Bytes frame;
    const char* logged;
};

class UdpEngineShortBodies : public UdpEngine, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(UdpEngineShortBodies, AreLoggedAndDropped) {
    const ShortCase& c = GetParam();
    const HardwareInfoExtendData_ before = engine->GetHardwareInfo();
    const size_t mark = LogMark();
    Send(c.frame);
    Barrier();
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, c.logged), 1u) << log;
    EXPECT_EQ(calls.Total(), calls.CountOf(NETGATE_CB_HEARTBEAT)) << "no other callback ran";
    const HardwareInfoExtendData_ after = engine->GetHardwareInfo();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
    EXPECT_EQ(engine->GetDevId().type, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpEngineShortBodies,
    ::testing::Values(
        ShortCase{"register27", Frame(0x10, kGatewayId, 5, Bytes(27, 'x')), "ON_REGISTER,Cmd=0x10,SeqNo=5,长度27<28!"},
        ShortCase{"registerEmpty", Frame(0x10, kGatewayId, 6, {}), "ON_REGISTER,Cmd=0x10,SeqNo=6,长度0<28!"},
        ShortCase{"reply1", Frame(0xFF, kGatewayId, 7, {0x31}), "ON_ACK,Cmd=0xFF,SeqNo=7,长度1<2!"},
        ShortCase{"replyEmpty", Frame(0xFF, kGatewayId, 8, {}), "ON_ACK,Cmd=0xFF,SeqNo=8,长度0<2!"},
        ShortCase{"hardware28", Reply(0x31, 0x00, Bytes(26, 'h'), 9),
                  "ON_GET_HARDWARE_INFO,Cmd=0xFF,SeqNo=9,长度28<29!"},
        // A refusal as short is delivered (GatewayCmdTest); a success is not.
        ShortCase{"hardwareStatusOnly", Reply(0x31, 0x00, {}, 10), "ON_GET_HARDWARE_INFO,Cmd=0xFF,SeqNo=10,长度2<29!"},
        ShortCase{"ipFixedPart", Reply(0x30, 0x00, Bytes(23, 0), 11), "ON_GET_IP_INFO,Cmd=0xFF,SeqNo=11,长度25<26!"},
        ShortCase{"ipFrame", Frame(0x30, kGatewayId, 12, {0x30, 0x00}), "ON_GET_IP_INFO,Cmd=0x30,SeqNo=12,长度2<26!"},
        ShortCase{"ipAddressCut", Reply(0x30, 0x00, Bytes(27, 0), 13), "收到获取网关IP信息报文长度不够27<28,已丢弃!"},
        ShortCase{"ipNameCut",
                  Reply(
                      0x30, 0x00,
                      [] {
                          Bytes b(24 + 5, 0);
                          b[21] = 9;  // a name of 9 bytes, 5 sent
                          return b;
                      }(),
                      14),
                  "收到获取网关IP信息报文长度不够29<33,已丢弃!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpEngine, ARegistrationShorterThanItsBodyIsStillAcknowledged) {
    Send(Frame(0x10, kGatewayId, 5, Bytes(3, 0)));
    const Bytes ack = gateway.ReceiveCmd(0xFF);
    ASSERT_EQ(ack.size(), 18u);
    EXPECT_EQ(ack[14], 0x10);
    Barrier();
    EXPECT_EQ(calls.CountOf(NETGATE_CB_REGISTER), 0u);
}

TEST_F(UdpEngine, CallbackRegistrationReplacesAndANullFunctionRemoves) {
    Calls other;
    engine->ON_NETGATE_MESSAGE(&other, NETGATE_CB_REGISTER, NetgateCallback(&Calls::OnRegister));
    Send(Frame(0x10, kGatewayId, 5, RegisterBody()));
    ASSERT_TRUE(other.WaitFor(NETGATE_CB_REGISTER, 1));
    EXPECT_EQ(calls.CountOf(NETGATE_CB_REGISTER), 0u) << "the newer context only";

    engine->ON_NETGATE_MESSAGE(&other, NETGATE_CB_REGISTER, nullptr);
    Send(Frame(0x10, kGatewayId, 6, RegisterBody()));
    Barrier();
    EXPECT_EQ(other.CountOf(NETGATE_CB_REGISTER), 1u);
    EXPECT_EQ(engine->GetRegisterInfo().FeatureCode[0], 'F') << "the handler did its own work";
    engine->Close();  // `other` goes before the engine
}

// ---- the sender travels with its bytes ----------------------------------------------------------------------

TEST_F(UdpEngine, AcknowledgementsGoBackToTheGatewayThatSentTheFrame) {
    Peer second;  // another sender; not the send-to address
    const size_t mark = LogMark();
    second.SendTo(enginePort, Frame(0x00, kGatewayId, 9, {}));
    second.SendTo(enginePort, Frame(0x10, kGatewayId, 5, RegisterBody()));
    second.SendTo(enginePort, Frame(0x11, kGatewayId, 7, {}));
    gateway.SendTo(enginePort, Frame(0x00, kGatewayId, 10, {}));

    EXPECT_EQ(second.Receive(), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x09, 0x00,
                                       0x02, 0x00, 0x00, 0xE9, 0xCE}));
    EXPECT_EQ(second.Receive(), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x05, 0x00,
                                       0x02, 0x10, 0x00, 0x39, 0x00}));
    EXPECT_EQ(second.Receive(), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x07, 0x00,
                                       0x03, 0x11, 0x00, 0x05, 0xB2, 0xAD}));
    const Bytes own = gateway.ReceiveCmd(0xFF);
    ASSERT_EQ(own.size(), 18u);
    EXPECT_EQ(own[11], 10);
    Barrier();
    EXPECT_EQ(Count(LogSince(mark), "发送失败"), 0u);
}

// A frame whose bytes come from two senders counts as sent by the sender of
// its last byte.
TEST_F(UdpEngine, AFrameSplitOverTwoSendersBelongsToTheSenderOfItsLastByte) {
    Peer second;
    const Bytes f = Frame(0x00, kGatewayId, 9, {1, 2, 3, 4});
    gateway.SendTo(enginePort, Bytes(f.begin(), f.begin() + 10));
    second.SendTo(enginePort, Bytes(f.begin() + 10, f.end()));
    const Bytes ack = second.Receive();
    ASSERT_EQ(ack.size(), 18u);
    EXPECT_EQ(ack[11], 9);
}

// ---- send path ----------------------------------------------------------------------------------------------------

TEST_F(UdpEngine, HexTextIsSentAsBytes) {
    struct {
        const char* text;
        int length;
        Bytes sent;
    } cases[] = {{"4C 4A-01,ff", 11, {0x4C, 0x4A, 0x01, 0xFF}},
                 {"ABC", 3, {0xAB}},
                 {"A B\0CD", 6, {0xAB}},  // the text ends at its NUL
                 {"0102", 3, {0x01}}};
    for (const auto& c : cases) {
        EXPECT_EQ(engine->sndHexStr(c.text, c.length), 1) << c.text;
        EXPECT_EQ(gateway.Receive(), c.sent) << c.text;
    }
    EXPECT_EQ(engine->sndHexStr("zz", 2), 0) << "no byte";
    EXPECT_EQ(engine->sndBuf(reinterpret_cast<const unsigned char*>("\x01\x02"), 2), 1);
    EXPECT_EQ(gateway.Receive(), (Bytes{1, 2}));
}

TEST_F(UdpEngine, ABodyOverTheFrameBufferIsRefusedWithoutTakingASeqNo) {
    std::vector<unsigned char> body(1009, 0x55);
    const size_t mark = LogMark();
    EXPECT_EQ(engine->SendRequest(0x31, nullptr, body.data(), 1009, "大报文"), 0);
    EXPECT_EQ(Count(LogSince(mark), "大报文,报文体1009字节超出发送缓冲区(1024字节),未发送!"), 1u);
    EXPECT_EQ(engine->SendRequest(0x31, nullptr, body.data(), 1008, "大报文"), 2) << "SeqNo 2: 1009 took none";
    EXPECT_EQ(gateway.Receive().size(), 1024u);
    EXPECT_EQ(engine->SendRequest(0x31, nullptr, nullptr, 4, "空指针"), 0);
}

// Keypad commands are sent up to five times and stop at the first send that
// the transport refuses.
class KeypadRepeat : public RefusingEngine {};

TEST_F(KeypadRepeat, SendsFiveTimesOrUntilTheFirstRefusal) {
    const Bytes frame = Frame(0x41, kGatewayId, 42, {});
    struct {
        int refuseFrom;
        int successes;
    } cases[] = {{0, 5}, {3, 2}, {2, 1}, {1, 0}, {6, 5}};
    for (const auto& c : cases) {
        link->Arm(c.refuseFrom);
        EXPECT_EQ(engine.macSendRepeat(frame.data(), static_cast<int>(frame.size())), c.successes) << c.refuseFrom;
        EXPECT_EQ(link->Sends(), std::min(c.successes + 1, 5)) << "the refused send is the last one tried";
        for (int i = 0; i < c.successes; ++i) EXPECT_EQ(gateway.Receive(), frame);
        EXPECT_TRUE(gateway.Drain().empty());
    }
}

TEST_F(KeypadRepeat, AKeypadRequestWhoseSecondSendFailsIsASuccessCountingOneSend) {
    link->Arm(2);
    const size_t mark = LogMark();
    const unsigned short seq =
        engine.SendKeypadRequest(0x41, nullptr, nullptr, 0, "遥控关机", "遥控关机成功发送%d次!", "遥控关机发送失败!");
    EXPECT_EQ(seq, 2);
    EXPECT_EQ(Count(LogSince(mark), "[信息]遥控关机成功发送1次!"), 1u);

    link->Arm(1);
    EXPECT_EQ(
        engine.SendKeypadRequest(0x41, nullptr, nullptr, 0, "遥控关机", "遥控关机成功发送%d次!", "遥控关机发送失败!"),
        0);
    EXPECT_EQ(Count(LogSince(mark), "[错误]遥控关机发送失败!"), 1u);

    link->Arm(0);
    EXPECT_EQ(
        engine.SendKeypadRequest(0x41, nullptr, nullptr, 0, "遥控关机", "遥控关机成功发送%d次!", "遥控关机发送失败!"),
        4);
    EXPECT_EQ(Count(LogSince(mark), "[信息]遥控关机成功发送5次!"), 1u);
}

TEST_F(KeypadRepeat, ARefusedHeartbeatReplyReachesTheErrorCallback) {
    Calls calls;
    engine.ON_NETGATE_MESSAGE(&calls, NETGATE_CB_ERROR, NetgateCallback(&Calls::OnError));
    link->Arm(1);
    const size_t mark = LogMark();
    gateway.SendTo(enginePort, Frame(0x11, kGatewayId, 3, {}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_ERROR, 1));
    const auto c = calls.Of(NETGATE_CB_ERROR)[0];
    EXPECT_EQ(c.code, 1000);
    EXPECT_EQ(c.text, "回应心跳包发送失败!");
    EXPECT_TRUE(WaitUntil([&] { return Count(LogSince(mark), "[错误]回应心跳包,发送失败!") == 1; }));
    engine.Close();
}

// ---- receive path failures -----------------------------------------------------------------------------------

TEST_F(UdpEngine, AnOversizedDatagramReachesTheErrorCallbackAsANetworkReadError) {
    Send(Bytes(3000, 0x4C));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_ERROR, 1));
    const auto c = calls.Of(NETGATE_CB_ERROR)[0];
    EXPECT_EQ(c.code, 1002);
    EXPECT_EQ(c.text, "读取网络数据错误!");
}

TEST_F(UdpEngine, AnEmptyDatagramIsLogged) {
    const size_t mark = LogMark();
    Send({});
    Barrier();
    EXPECT_EQ(Count(LogSince(mark), "[cmsg_revdata]收到数据长度为0"), 1u);
}

TEST_F(UdpEngine, WithoutWorkItemsFramesAreDroppedButStillAcknowledged) {
    engine->failWorkItems = true;
    const size_t mark = LogMark();
    Send(Frame(0x10, kGatewayId, 5, RegisterBody()));
    EXPECT_EQ(gateway.ReceiveCmd(0xFF).size(), 18u);
    EXPECT_TRUE(WaitUntil([&] { return Count(LogSince(mark), "工作队列内存不足,丢弃报文 Cmd=0x10,SeqNo=5!") == 1; }));
    engine->failWorkItems = false;
    Barrier();
    EXPECT_EQ(calls.CountOf(NETGATE_CB_REGISTER), 0u);
}

struct DebugSink : IOutDebugInfo {
    std::mutex lock;
    Bytes seen;
    void OutPutRevData(const unsigned char* bytes, int length) override {
        std::lock_guard<std::mutex> g(lock);
        seen.insert(seen.end(), bytes, bytes + length);
    }
};

TEST_F(UdpEngine, TheDebugSinkSeesEveryChunkAndPrintPaserBufSizeLogsSizes) {
    DebugSink sink;
    engine->SetOutPutDebug(&sink);
    engine->Setm_printPaserBufSize(1);
    EXPECT_NE(CLog::GetLogOutMask() & CLog::LOG_PaserbufSize, 0u);
    const size_t mark = LogMark();
    const Bytes f = Frame(0x00, kGatewayId, 9, {1, 2, 3});
    Send(f);
    Barrier();
    engine->SetOutPutDebug(nullptr);
    engine->Setm_printPaserBufSize(0);
    EXPECT_EQ(CLog::GetLogOutMask() & CLog::LOG_PaserbufSize, 0u);
    CLog::SetLogOutMask(0xFFFFFFFFu);
    {
        std::lock_guard<std::mutex> g(sink.lock);
        EXPECT_EQ(Bytes(sink.seen.begin(), sink.seen.begin() + f.size()), f);
    }
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[cmsg_revdata]Rev TLV data size=" + std::to_string(f.size())), 1u);
    EXPECT_GE(Count(log, "[[PaserbufSize]]"), 1u);
    EXPECT_GE(Count(log, "[信息]Do TLV count ="), 2u);
}

// ---- closing ------------------------------------------------------------------------------------------------------

// A gateway that dies in mid-frame leaves the frame waiting; the engine keeps
// running, closes, and a new connection starts with a clean parser, so the
// first frame of the reopened connection is not lost. Within a connection the
// cut-off frame swallows the start of the next one, and the parser finds the
// frame after it.
TEST_F(UdpEngine, TheDeadGatewayAndTheCutOffFrame) {
    const Bytes reg = Frame(0x10, kGatewayId, 5, RegisterBody());
    Send(Bytes(reg.begin(), reg.begin() + 20));
    // Frame 30 and the start of 31 complete the cut-off frame's body and CRC,
    // which fails; the rest of 31 holds no sync pair; 32 is found.
    const size_t mark = LogMark();
    Send(Frame(0x00, kGatewayId, 30, {}));
    Send(Frame(0x00, kGatewayId, 31, Bytes(40, 0)));
    Send(Frame(0x00, kGatewayId, 32, {}));
    const Bytes ack = gateway.ReceiveCmd(0xFF);
    ASSERT_EQ(ack.size(), 18u);
    EXPECT_EQ(ack[11], 32);
    Barrier();
    EXPECT_EQ(Count(LogSince(mark), "[接收数据校验错误]:"), 1u);

    Send(Bytes(reg.begin(), reg.begin() + 20));  // and then the gateway dies
    EXPECT_EQ(engine->IsOpened(), 1);
    engine->Close();
    EXPECT_EQ(engine->IsOpened(), 0);
    ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
    ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty());
    Send(reg);
    EXPECT_EQ(gateway.ReceiveCmd(0xFF), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x05,
                                               0x00, 0x02, 0x10, 0x00, 0x39, 0x00}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));
}

TEST_F(UdpEngine, CloseClearsWhatIsKnownOfTheGateway) {
    Send(Frame(0x10, kGatewayId, 5, RegisterBody()));
    Bytes info(27, 'i');
    Send(Reply(0x31, 0x00, info));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, 1));
    EXPECT_EQ(engine->GetHardwareInfo().FeatureCode[0], 'i');
    engine->Close();
    const RegisterBody_ reg = engine->GetRegisterInfo();
    const HardwareInfoExtendData_ hw = engine->GetHardwareInfo();
    EXPECT_EQ(reg.FeatureCode[0], 0);
    EXPECT_EQ(engine->GetDevId().type, 0);
    EXPECT_EQ(hw.FeatureCode[0], 10);
    EXPECT_EQ(hw.DevName[0], 0);
}

// Open and close over and over while a gateway floods the engine with every
// kind of frame it acknowledges: no thread or descriptor is left behind.
TEST(DelvoInteractionClose, OpenAndCloseUnderTrafficLeaveNothingBehind) {
    Calls calls;
    Peer gateway;
    TestEngine engine;
    engine.SetIniPath(MissingIni());
    engine.SetSndToAddr(kLoopback, gateway.Port());
    calls.RegisterAll(engine);
    const int port = FreeUdpPort();
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        uint16_t s = 0;
        while (!stop.load()) {
            gateway.SendTo(port, Frame(0x00, kGatewayId, ++s, {1, 2}));
            gateway.SendTo(port, Frame(0x10, kGatewayId, ++s, RegisterBody()));
            gateway.SendTo(port, Frame(0x11, kGatewayId, ++s, {}));
            gateway.SendTo(port, Reply(0x31, 0, Bytes(27, 'x'), ++s));
            gateway.Drain();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(engine.OpenUdp(kLoopback, port), 1);
        WaitUntil([&] { return calls.CountOf(NETGATE_CB_HEARTBEAT) > static_cast<size_t>(i); }, 2s);
        engine.Close();
        EXPECT_EQ(engine.IsOpened(), 0);
    }
    stop = true;
    flood.join();
    EXPECT_GT(calls.Total(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; })) << ThreadCount() << " vs " << threads;
    EXPECT_EQ(DescriptorCount(), descriptors);
}

// A callback that does not return holds the work thread: Close lets it go
// after its wait, the engine can open again at once, and the let-go thread
// leaves without touching the closed transport.
TEST(DelvoInteractionClose, ACallbackThatHangsIsLetGoAndTheEngineStaysSafe) {
    Calls calls;
    Peer gateway;
    std::mutex gate;
    std::condition_variable released;
    bool release = false, entered = false;
    calls.onHeartbeat = [&] {
        std::unique_lock<std::mutex> g(gate);
        if (entered) return;
        entered = true;
        released.notify_all();
        released.wait(g, [&] { return release; });
    };
    {
        TestEngine engine;
        engine.SetIniPath(MissingIni());
        engine.SetSndToAddr(kLoopback, gateway.Port());
        calls.RegisterAll(engine);
        const int port = FreeUdpPort();
        ASSERT_EQ(engine.OpenUdp(kLoopback, port), 1);
        gateway.SendTo(port, Frame(0x11, kGatewayId, 1, {}));
        {
            std::unique_lock<std::mutex> g(gate);
            ASSERT_TRUE(released.wait_for(g, kDeadline, [&] { return entered; }));
        }
        const size_t mark = LogMark();
        engine.Close();  // waits its 5 s, then lets the thread go
        EXPECT_EQ(Count(LogSince(mark), "工作线程未在5000ms内结束,已放弃等待!"), 1u);
        EXPECT_EQ(engine.IsOpened(), 0);
        ASSERT_EQ(engine.OpenUdp(kLoopback, port), 1);
        engine.Close();
        {
            std::lock_guard<std::mutex> g(gate);
            release = true;
        }
        released.notify_all();
        // The destructor waits for the let-go thread to leave the engine.
    }
    EXPECT_EQ(calls.CountOf(NETGATE_CB_HEARTBEAT), 1u);
}

// The receive-queue thread held by an owner's callback (error 1000: the
// transport refused the heartbeat reply): Close lets it go after its wait, the
// next open does not wait for it and works while it is still held, and the
// frame it held, of the closed connection, is not handled by the next one.
TEST(DelvoInteractionClose, AHeldReceiveThreadIsLetGoAndTheNextOpenDoesNotWaitForIt) {
    Calls calls;
    Peer gateway;
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, release = false;
    calls.onError = [&](int code) {
        if (code != BromError::ERROR_HEART_REPLY_SEND) return;
        std::unique_lock<std::mutex> g(gate);
        entered = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
    };
    const int descriptors = DescriptorCount();
    {
        TestEngine engine;
        engine.SetIniPath(MissingIni());
        engine.SetSndToAddr(kLoopback, gateway.Port());
        calls.RegisterAll(engine);
        const int port = FreeUdpPort();
        auto link = std::make_shared<RefusingLink>();
        const UdpOpenParam param{kLoopback, port};
        ASSERT_EQ(engine.OpenTransport(link, &param), 1);
        ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty());
        link->Arm(1);  // the heartbeat reply is refused: error 1000
        gateway.SendTo(port, Frame(0x11, kGatewayId, 7, {}));
        {
            std::unique_lock<std::mutex> g(gate);
            ASSERT_TRUE(changed.wait_for(g, kDeadline, [&] { return entered; }));
        }
        const size_t mark = LogMark();
        engine.Close();  // waits its 5 s, then lets the thread go
        EXPECT_EQ(Count(LogSince(mark), "接收队列线程未在5000ms内结束,已放弃等待!"), 1u);

        auto opened = std::async(std::launch::async, [&] { return engine.OpenUdp(kLoopback, port); });
        ASSERT_EQ(opened.wait_for(kDeadline), std::future_status::ready) << "the open waits for the held thread";
        ASSERT_EQ(opened.get(), 1);
        ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty()) << "the new connection activates";
        gateway.SendTo(port, Frame(0x10, kGatewayId, 8, RegisterBody()));
        const Bytes ack = gateway.ReceiveCmd(0xFF);
        ASSERT_EQ(ack.size(), 18u) << "the new connection acknowledges the registration";
        EXPECT_EQ(ack[11], 8);
        ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));
        EXPECT_EQ(testsupport::ThreadsNamed("delvo-recv"), 2) << "the let-go thread is still held";

        {
            std::lock_guard<std::mutex> g(gate);
            release = true;
        }
        changed.notify_all();
        ASSERT_TRUE(WaitUntil([] { return testsupport::ThreadsNamed("delvo-recv") == 1; }));
        // The work queue keeps its order: once this registration is handled,
        // anything the let-go thread handed over would have been too.
        gateway.SendTo(port, Frame(0x10, kGatewayId, 9, RegisterBody()));
        ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 2));
        EXPECT_EQ(calls.CountOf(NETGATE_CB_HEARTBEAT), 0u) << "the closed connection's heartbeat was handled";
        EXPECT_EQ(calls.CountOf(NETGATE_CB_ERROR), 1u);
        engine.Close();
    }
    // No other part of the process starts named threads (one of an earlier
    // test may still be on its way out).
    EXPECT_TRUE(WaitUntil([] { return ThreadCount() == 0; })) << ThreadCount();
    EXPECT_EQ(DescriptorCount(), descriptors);
}

// Close called from a callback on the work thread does not wait for itself.
TEST(DelvoInteractionClose, CloseFromACallbackReturns) {
    Calls calls;
    Peer gateway;
    TestEngine engine;
    engine.SetIniPath(MissingIni());
    engine.SetSndToAddr(kLoopback, gateway.Port());
    calls.RegisterAll(engine);
    calls.onHeartbeat = [&] { engine.Close(); };
    const int port = FreeUdpPort();
    ASSERT_EQ(engine.OpenUdp(kLoopback, port), 1);
    gateway.SendTo(port, Frame(0x11, kGatewayId, 1, {}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HEARTBEAT, 1));
    EXPECT_TRUE(WaitUntil([&] { return engine.IsOpened() == 0; }));
}

// Owners read the stored gateway data while the work thread writes it: a
// reader sees one whole record or the other, never a mix.
TEST_F(UdpEngine, ReadersNeverSeeAHalfUpdatedHardwareRecord) {
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const HardwareInfoExtendData_ hw = engine->GetHardwareInfo();
            const auto* b = reinterpret_cast<const uint8_t*>(&hw);
            if (b[0] == 'a' || b[0] == 'b')
                for (size_t i = 1; i < sizeof hw; ++i)
                    if (b[i] != b[0]) ++mixed;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        Send(Reply(0x31, 0x00, Bytes(27, i % 2 ? 'a' : 'b'), static_cast<uint16_t>(i)));
        if (i % 20 == 19) {
            ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, i + 1));
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace

namespace {

using namespace enginetest;

// ---- owner callbacks that reenter the engine -------------------------------------------------------------

// Error callback 1000 runs on the receive-queue thread; an owner that closes
// and reopens the engine from there must not deadlock it, and the engine must
// stay usable (and closable, and destructible) afterwards.
TEST(DelvoInteractionReentry, CloseAndReopenFromErrorCallback1000) {
    Peer gateway;
    TestEngine engine;
    engine.SetIniPath(MissingIni());
    engine.SetSndToAddr(kLoopback, gateway.Port());
    const int port = FreeUdpPort();
    auto link = std::make_shared<RefusingLink>();
    struct Owner {
        TestEngine* engine;
        int port;
        std::atomic<int> reopened{-1};
    } owner{&engine, port};
    engine.ON_NETGATE_MESSAGE(&owner, NETGATE_CB_ERROR,
                              NetgateCallback(+[](void* ctx, BromError::ERRORcode code, const char*) {
                                  auto* o = static_cast<Owner*>(ctx);
                                  if (code != BromError::ERROR_HEART_REPLY_SEND || o->reopened.load() != -1) return;
                                  o->engine->Close();
                                  o->reopened = o->engine->OpenUdp(kLoopback, o->port);
                              }));
    const UdpOpenParam param{kLoopback, port};
    ASSERT_EQ(engine.OpenTransport(link, &param), 1);
    ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty());
    link->Arm(1);  // the heartbeat reply is refused: error 1000
    gateway.SendTo(port, Frame(0x11, kGatewayId, 7, {}));
    ASSERT_TRUE(WaitUntil([&] { return owner.reopened.load() != -1; })) << "the callback never returned";
    EXPECT_EQ(owner.reopened.load(), 1);
    ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty()) << "the reopened engine activates";
    gateway.SendTo(port, Frame(0x11, kGatewayId, 8, {}));
    const Bytes reply = gateway.ReceiveCmd(0xFF);
    ASSERT_EQ(reply.size(), 19u) << "the reopened engine answers heartbeats";
    auto closed = std::async(std::launch::async, [&] { engine.Close(); });
    ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready) << "Close hangs";
}

// A callback removed (null function) while a call to it runs on another
// thread: the removal returns only after that call, so the owner may free the
// context right after it. Removal from inside the callback itself returns.
TEST_F(UdpEngine, RemovingACallbackWaitsForACallInProgress) {
    struct Owner {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, release = false;
        std::atomic<bool> removed{false};
        std::atomic<bool> removedWhileInCall{false};
    } owner;
    auto onHardware = +[](void* ctx, const BPMessageHeader_*, const BPRbody_*, const HardwareInfoExtendData_*) {
        auto* o = static_cast<Owner*>(ctx);
        std::unique_lock<std::mutex> g(o->lock);
        o->entered = true;
        o->changed.notify_all();
        o->changed.wait(g, [&] { return o->release; });
        if (o->removed.load()) o->removedWhileInCall = true;
    };
    engine->ON_NETGATE_MESSAGE(&owner, NETGATE_CB_HARDWARE_INFO, NetgateCallback(onHardware));
    Send(Reply(0x31, 0x00, Bytes(27, 'x'), 50));
    {
        std::unique_lock<std::mutex> g(owner.lock);
        ASSERT_TRUE(owner.changed.wait_for(g, kDeadline, [&] { return owner.entered; }));
    }
    std::thread remover([&] {
        engine->ON_NETGATE_MESSAGE(nullptr, NETGATE_CB_HARDWARE_INFO, nullptr);
        owner.removed = true;
    });
    // A removal that does not wait returns while the call is held; one that
    // waits does not, and this look gives up after a while.
    WaitUntil([&] { return owner.removed.load(); }, std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> g(owner.lock);
        owner.release = true;
    }
    owner.changed.notify_all();
    remover.join();
    EXPECT_FALSE(owner.removedWhileInCall.load()) << "the removal returned while the callback still ran";

    // Removing itself from inside the call.
    struct Self {
        DelvoInteraction* engine;
        std::atomic<int> calls{0};
    } self{engine.get()};
    engine->ON_NETGATE_MESSAGE(
        &self, NETGATE_CB_HARDWARE_INFO,
        NetgateCallback(+[](void* ctx, const BPMessageHeader_*, const BPRbody_*, const HardwareInfoExtendData_*) {
            auto* s = static_cast<Self*>(ctx);
            s->engine->ON_NETGATE_MESSAGE(nullptr, NETGATE_CB_HARDWARE_INFO, nullptr);
            ++s->calls;
        }));
    Send(Reply(0x31, 0x00, Bytes(27, 'y'), 51));
    Send(Reply(0x31, 0x00, Bytes(27, 'z'), 52));
    Barrier();
    EXPECT_EQ(self.calls.load(), 1);
}

// A work thread let go by a Close (here: from the set-hardware callback, on
// that very thread) must not store the closed connection's gateway data into
// the next connection once the callback returns.
TEST_F(UdpEngine, ALetGoWorkThreadStoresNothingIntoTheNextConnection) {
    struct Owner {
        TestEngine* engine;
        int port;
        std::atomic<int> reopened{-1};
    } owner{engine.get(), enginePort};
    engine->ON_NETGATE_MESSAGE(&owner, NETGATE_CB_SET_HARDWARE_INFO,
                               NetgateCallback(+[](void* ctx, const BPRbody_*, const SetHardwareInfoExtendDataEx_*) {
                                   auto* o = static_cast<Owner*>(ctx);
                                   o->engine->Close();
                                   o->reopened = o->engine->OpenUdp(kLoopback, o->port);
                               }));
    Bytes ext = {0x58, 0x16, 0x02, 0x03, 0x12, 0x34};
    const Bytes info(27, 'n');
    ext.insert(ext.end(), info.begin(), info.end());
    Send(Reply(0x20, 0x00, ext, 60, {0x58, 0x16, 0x02, 0x03, 0x00, 0x07}));
    ASSERT_TRUE(WaitUntil([&] { return owner.reopened.load() != -1; }));
    ASSERT_EQ(owner.reopened.load(), 1);
    // The let-go thread has left once only the new connection's thread is there.
    ASSERT_TRUE(WaitUntil([] { return testsupport::ThreadsNamed("delvo-work") == 1; }));
    EXPECT_EQ(engine->GetHardwareInfo().FeatureCode[0], 10) << "still unread";
    EXPECT_EQ(engine->GetRegisterInfo().FeatureCode[0], 0);
    EXPECT_EQ(engine->GetDevId().type, 0);
}

// ---- receive path under pressure ------------------------------------------------------------------------

// A work-item pool that cannot grow throws std::bad_alloc on the
// receive-queue thread: the frame is dropped (still acknowledged), the
// process lives on.
TEST_F(UdpEngine, APoolThatCannotGrowDropsFramesInsteadOfEndingTheProcess) {
    engine->throwWorkItems = true;
    Send(Frame(0x10, kGatewayId, 91, RegisterBody()));
    const Bytes ack = gateway.ReceiveCmd(0xFF);
    ASSERT_EQ(ack.size(), 18u);
    EXPECT_EQ(ack[11], 91);
    engine->throwWorkItems = false;
    Barrier();
    EXPECT_EQ(calls.CountOf(NETGATE_CB_REGISTER), 0u);
}

// The parser's counters are read under its lock while the receive-queue
// thread parses (ThreadSanitizer checks the reads).
TEST_F(UdpEngine, ParserCountersAreReadSafelyWhileFramesArrive) {
    std::atomic<bool> stop{false};
    uint64_t lastFrames = 0;
    bool monotonic = true;
    std::thread reader([&] {
        while (!stop.load()) {
            const BPPaserStats s = engine->GetPaserStats();
            if (s.frames < lastFrames) monotonic = false;
            lastFrames = s.frames;
            (void)engine->GetPaserPendingSize();
        }
    });
    for (uint16_t i = 1; i <= 50; ++i) Send(Frame(0x21, kGatewayId, i, {0x21, 0x00}));
    EXPECT_TRUE(calls.WaitFor(NETGATE_CB_ACK, 50));
    stop = true;
    reader.join();
    EXPECT_TRUE(monotonic);
    EXPECT_GE(engine->GetPaserStats().frames, 50u);
}

// ---- the gap between the copies of a keypad request ------------------------------------------------------

// Copies of a keypad request go out ReMacSendSleeptime (80 ms) apart: each gap
// is at least that (less a little for the clock) and not far beyond it.
TEST(KeypadRepeatGap, CopiesGoOutAboutEightyMillisecondsApart) {
    Peer gateway;
    TestEngine engine;
    engine.SetIniPath(MissingIni());
    engine.SetSndToAddr(kLoopback, gateway.Port());
    auto link = std::make_shared<TimedLink>();
    const UdpOpenParam param{kLoopback, FreeUdpPort()};
    ASSERT_EQ(engine.OpenTransport(link, &param), 1);
    ASSERT_FALSE(gateway.ReceiveCmd(0x24).empty());
    link->Clear();
    ASSERT_NE(engine.SendKeypadRequest(0x41, nullptr, nullptr, 0, "遥控关机", "遥控关机成功发送%d次!", "失败!"), 0);
    const auto times = link->Times();
    ASSERT_EQ(times.size(), static_cast<size_t>(DelvoInteraction::ReMacSendMaxCount));
    // The protocol's 80 ms, written out: the constant itself is under test too.
    EXPECT_EQ(DelvoInteraction::ReMacSendSleeptime, 80);
    const auto lower = std::chrono::milliseconds(80) - std::chrono::milliseconds(2);
    const auto upper = std::chrono::milliseconds(80) + std::chrono::seconds(2);
    for (size_t i = 1; i < times.size(); ++i) {
        const auto gap = times[i] - times[i - 1];
        EXPECT_GE(gap, lower) << "copy " << i;
        EXPECT_LE(gap, upper) << "copy " << i;
    }
    engine.Close();
}

}  // namespace
