// The gateway commands: the bytes of every request frame, their log lines,
// the refusals, and every reply handler with its callback and what it stores.

#include <gtest/gtest.h>

#include <cstring>

#include "EngineTestSupport.h"

namespace {

using namespace enginetest;

// The gateway of kGatewayId as a host-side record: its serial 0x0001 goes on the wire as 0x00,
// 0x01, as the expected frames below show.
const TeshDevID_ kGw{0x58, 0x14, 0x0B, 0x1C, 0x0001};

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// The expected values rise by 6 MHz per channel from 2396 at channel 0, so channel 31 gives 2396 +
// 31 × 6 = 2582; 32, -1 and 1000 lie outside 0 to 31 and give 0.
TEST(Get24Gmhz, ChannelsToMegahertz) {
    const struct {
        int channel;
        uint32_t mhz;
    } cases[] = {{0, 2396}, {1, 2402}, {31, 2582}, {32, 0}, {-1, 0}, {1000, 0}};
    for (const auto& c : cases) EXPECT_EQ(Get24Gmhz(c.channel), c.mhz) << c.channel;
}

// The frame is 46 bytes: 16 of framing (4 header, 6 device, 2 SeqNo, 2 length, 2 CRC) and a
// 30-byte body of a 6-byte identifier and two 12-byte names. A 45-byte buffer or a null identifier
// yields 0, null names are accepted, and a null gateway fills the device field with 0xFF.
TEST(FormatSetHardwareInfoBPMessage, NeedsRoomAndANewIdentifier) {
    unsigned char buffer[64];
    const TeshDevID_ id{0x58, 20, 11, 28, 2};
    EXPECT_EQ(FormatSetHardwareInfoBPMessage(buffer, 45, 1, nullptr, &id, "a", "b"), 0);
    EXPECT_EQ(FormatSetHardwareInfoBPMessage(buffer, 46, 1, nullptr, nullptr, "a", "b"), 0);
    EXPECT_EQ(FormatSetHardwareInfoBPMessage(buffer, 46, 1, nullptr, &id, nullptr, nullptr), 46);
    EXPECT_EQ(buffer[4], 0xFF) << "broadcast device field";
}

// 19 bytes are 16 of framing and a 3-byte body led by 0x11, so an 18-byte buffer is one short and
// yields 0; the 7 lands in the SeqNo bytes as 00 07.
TEST(FormatHeartBPRMessage, BuildsTheNineteenByteReply) {
    unsigned char buffer[128];
    EXPECT_EQ(FormatHeartBPRMessage(buffer, 18, &kGw, 7, 5), 0);
    ASSERT_EQ(FormatHeartBPRMessage(buffer, sizeof buffer, &kGw, 7, 5), 19);
    EXPECT_EQ(Bytes(buffer, buffer + 19), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x07,
                                                 0x00, 0x03, 0x11, 0x00, 0x05, 0xB2, 0xAD}));
}

// ---- requests ------------------------------------------------------------------------------------------

struct RequestCase {
    const char* name;
    // Returns the SeqNo of the sent request, or 0 when nothing was sent.
    std::function<unsigned short(DelvoInteraction&)> send;
    Bytes frame;       // with SeqNo 2, the first after the activation
    const char* line;  // the log line of a sent request, or null
};

// Each case gets a fresh UdpEngine fixture, so its request is the first one after that engine's
// activation.
class GatewayRequests : public UdpEngine, public ::testing::WithParamInterface<RequestCase> {};

// A request passes only if it returns its SeqNo, reaches the peer as exactly the expected
// datagram, goes out once, logs its success line once when one is given, and appears in the log as
// a Hex dump.
TEST_P(GatewayRequests, SendTheirFrameOnceAndLog) {
    const RequestCase& c = GetParam();
    const size_t mark = LogMark();
    EXPECT_EQ(c.send(*engine), 2);
    EXPECT_EQ(gateway.Receive(), c.frame);
    // Drain does not block, so this catches any further copy already waiting at the socket.
    EXPECT_TRUE(gateway.Drain().empty()) << "sent once";
    const std::string log = LogSince(mark);
    if (c.line) {
        EXPECT_EQ(Count(log, c.line), 1u) << log;
    }
    // Every failure line checked in this file contains this word, so a count of 0 rules all of
    // them out.
    EXPECT_EQ(Count(log, "失败"), 0u);
    // Hex reproduces the dump layout, with a line break after bytes 0, 32, 64, so the frame must
    // be dumped whole and in exactly that format.
    EXPECT_NE(log.find(Hex(c.frame)), std::string::npos) << "the frame is dumped";
}

// A host-order record whose fields can be found in the expected frame: serial 2 as 00 02, both
// names padded with 0 to 12 bytes, then channel 5, delay 255 and flags 3 as the last body bytes 05
// FF 03 before the CRC.
SetHardwareInfoBodyEx_ ExBody() {
    SetHardwareInfoBodyEx_ b{};
    b.DevID = {0x58, 0x14, 0x0B, 0x1C, 0x0002};
    std::memcpy(b.Info.DevName, "NAME", 4);
    std::memcpy(b.Info.FeatureCode, "FC", 2);
    b.Info.Channel = 5;
    b.Info.PowOffDelay = 255;
    b.Info.Flags = 3;
    return b;
}

// sndRestartNetgate(1, nullptr) and ActiveNetgate expect byte-identical frames, command 0x24 with
// the single body byte 1, while sign 0 sends 0. The name lambda turns each case's name into its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Frames, GatewayRequests,
    ::testing::Values(
        RequestCase{"SetHardwareInfoCutsLongNames",
                    [](DelvoInteraction& e) {
                        // A null gateway puts 0xFF in all six device bytes; the serial 0x1234 goes
                        // out big-endian as 12 34, the 15-character first name is cut to its first
                        // 12 bytes and abc is padded with 0 to 12.
                        const TeshDevID_ id{0x58, 0x14, 0x0B, 0x1C, 0x1234};
                        return e.sndSetHardwareInfo(nullptr, &id, "ABCDEFGHIJKLMNO", "abc");
                    },
                    {0x4C, 0x4A, 0x01, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x1E, 0x58, 0x14,
                     0x0B, 0x1C, 0x12, 0x34, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C,
                     0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x56, 0x6B},
                    nullptr},
        RequestCase{"SetHardwareInfoPadsShortNames",
                    [](DelvoInteraction& e) {
                        const TeshDevID_ id{0x58, 0x14, 0x0B, 0x1C, 0x0002};
                        // FEATURE-CODE is exactly 12 characters, so it fills its field with no 0
                        // byte; the body length is 0x1E = 6 + 12 + 12.
                        return e.sndSetHardwareInfo(&kGw, &id, "abc", "FEATURE-CODE");
                    },
                    {0x4C, 0x4A, 0x01, 0x20, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x1E, 0x58, 0x14,
                     0x0B, 0x1C, 0x00, 0x02, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x46, 0x45, 0x41, 0x54, 0x55, 0x52, 0x45, 0x2D, 0x43, 0x4F, 0x44, 0x45, 0x35, 0xAF},
                    nullptr},
        RequestCase{
            "SetHardwareInfoEx",
            [](DelvoInteraction& e) {
                const SetHardwareInfoBodyEx_ body = ExBody();
                // Body length 0x21 = 33: the 6-byte identifier, two 12-byte text fields and the
                // three one-byte settings.
                const unsigned short seq = e.sndSetHardwareInfoEx(&kGw, &body);
                // The frame carries serial 2 swapped to 00 02 while the const record still reads
                // 2, so the swap has to happen on a copy.
                EXPECT_EQ(body.DevID.serial, 2) << "the caller's record stays in host order";
                return seq;
            },
            {0x4C, 0x4A, 0x01, 0x20, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x21, 0x58, 0x14, 0x0B,
             0x1C, 0x00, 0x02, 0x4E, 0x41, 0x4D, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x43,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x7C, 0x00},
            "[信息]设置硬件信息(网关),发送成功，返回SeqNo=2!"},
        RequestCase{
            "SetHardwareUpdate",
            [](DelvoInteraction& e) { return e.sndSetHardwareUpdate(nullptr, 1); },
            {0x4C, 0x4A, 0x01, 0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x01, 0xCA, 0x4A},
            nullptr},
        RequestCase{"DevNetIPWithDhcpAndAServerAddress",
                    [](DelvoInteraction& e) {
                        // With DHCP flag 1 the expected 28-byte body keeps mask and router but has
                        // zeros for the address and both DNS fields; byte 21, the name length, is
                        // 0, port 8000 is 1F 40, and the last four bytes are the server 10.0.0.5.
                        return e.sndDevNetIP(nullptr, Ip("192.168.1.9"), Ip("255.255.255.0"), Ip("192.168.1.1"),
                                             Ip("8.8.8.8"), Ip("8.8.4.4"), 1, "10.0.0.5", 8000);
                    },
                    {0x4C, 0x4A, 0x01, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x1C, 0x00,
                     0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x1F, 0x40, 0x0A, 0x00, 0x00, 0x05, 0xA3, 0xCE},
                    "[信息]设置网关IP信息(域名)发送成功!"},
        RequestCase{
            "DevNetIPFixedWithAServerName",
            [](DelvoInteraction& e) {
                // With flag 0 every address is kept and the server goes out as a name: byte 21
                // holds its length 9, and the body is 24 + 9 + 1 = 34 (0x22) including the name's
                // 0 byte.
                return e.sndDevNetIP(&kGw, Ip("192.168.1.9"), Ip("255.255.255.0"), Ip("192.168.1.1"), Ip("8.8.8.8"),
                                     Ip("8.8.4.4"), 0, "gw.school", 8000);
            },
            {0x4C, 0x4A, 0x01, 0x23, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0xC0, 0xA8, 0x01,
             0x09, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x04, 0x04,
             0x00, 0x09, 0x1F, 0x40, 0x67, 0x77, 0x2E, 0x73, 0x63, 0x68, 0x6F, 0x6F, 0x6C, 0x00, 0xC9, 0x4A},
            "[信息]设置网关IP信息(域名)发送成功!"},
        RequestCase{
            "RestartToRegisterAgain",
            [](DelvoInteraction& e) { return e.sndRestartNetgate(1, nullptr); },
            {0x4C, 0x4A, 0x01, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x01, 0x0C, 0x4A},
            "[信息]重启网管(resetSign=1)(0:硬件重启;1:触发网关重新发起注册)发送成功!"},
        RequestCase{
            "ActivateIsTheSameFrame",
            [](DelvoInteraction& e) { return e.ActiveNetgate(nullptr); },
            {0x4C, 0x4A, 0x01, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x01, 0x0C, 0x4A},
            "[信息]触发网关重新发起注册,激活网关,发送成功!"},
        RequestCase{
            "HardwareRestart",
            [](DelvoInteraction& e) { return e.sndRestartNetgate(0, &kGw); },
            {0x4C, 0x4A, 0x01, 0x24, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x20, 0x42},
            "[信息]重启网管(resetSign=0)(0:硬件重启;1:触发网关重新发起注册)发送成功!"},
        RequestCase{"DevGetNetIP",
                    [](DelvoInteraction& e) { return e.sndDevGetNetIP(nullptr); },
                    {0x4C, 0x4A, 0x01, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x99, 0x29},
                    "[信息]获取网关IP信息(域名),发送成功!"},
        RequestCase{"GetHardwareInfo",
                    [](DelvoInteraction& e) { return e.sndGetHardwareInfo(&kGw); },
                    {0x4C, 0x4A, 0x01, 0x31, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x50, 0xA5},
                    "[信息]获取网关硬件信息(控制),发送成功!"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 256-byte name is refused with its length in the log, an empty and a null name are both logged
// as length 0, and each refusal also logs the general failure line.
TEST_F(UdpEngine, ServerNamesOutsideOneTo255BytesAreRefused) {
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    const size_t mark = LogMark();
    EXPECT_EQ(engine->sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 1, tooLong.c_str(), 1), 0);
    EXPECT_EQ(engine->sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 1, "", 1), 0);
    EXPECT_EQ(engine->sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 1, nullptr, 1), 0);
    EXPECT_TRUE(gateway.Drain().empty());
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "服务器名称长度256字节,须为1到255字节!"), 1u);
    EXPECT_EQ(Count(log, "服务器名称长度0字节,须为1到255字节!"), 2u);
    EXPECT_EQ(Count(log, "[错误]设置网关IP信息(域名),发送失败!"), 3u);

    // A SeqNo of 2 shows that the three refusals took none.
    EXPECT_EQ(engine->sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 1, longest.c_str(), 1), 2);
    const Bytes f = gateway.Receive();
    // 16 bytes of framing, 24 fixed body bytes, 255 name bytes and the name's 0 byte; the length
    // 255 still fits the single length byte at body offset 21.
    ASSERT_EQ(f.size(), 16u + 25 + 255);
    EXPECT_EQ(f[14 + 21], 255);
    EXPECT_EQ(f[f.size() - 3], 0) << "the name's 0 byte";
}

TEST_F(UdpEngine, SetCtrlInfoIsWithdrawn) {
    // Clears messages recorded by earlier tests, so only this call's message is counted.
    TakeShown();
    SetCtrlInfoBody_ body{{1, 2, 3}};
    // The withdrawn command returns 0, shows one message and sends nothing.
    EXPECT_EQ(engine->sndSetCtrlInfo(nullptr, &body), 0);
    const auto shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "2020-11-28 弃用，协议不再支持[设置网关控制信息]命令");
    EXPECT_TRUE(gateway.Drain().empty());
    EXPECT_EQ(engine->GetSeqNoAuto(), 2) << "no SeqNo taken";
}

// Failures: no transport (only the extended set logs why), and a transport
// that refuses the frame.
TEST(GatewayRequestsClosed, ReturnZeroAndOnlySetHardwareInfoExSaysWhy) {
    // An engine that was never opened has no transport, so every request returns 0; only the
    // extended set logs the null-transport line, and no other failure line appears.
    DelvoInteraction engine;
    const SetHardwareInfoBodyEx_ body = ExBody();
    const size_t mark = LogMark();
    EXPECT_EQ(engine.sndSetHardwareInfo(nullptr, &kGw, "a", "b"), 0);
    EXPECT_EQ(engine.sndSetHardwareUpdate(nullptr, 1), 0);
    EXPECT_EQ(engine.sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 0, "1.2.3.4", 1), 0);
    EXPECT_EQ(engine.sndRestartNetgate(0, nullptr), 0);
    EXPECT_EQ(engine.ActiveNetgate(nullptr), 0);
    EXPECT_EQ(engine.sndDevGetNetIP(nullptr), 0);
    EXPECT_EQ(engine.sndGetHardwareInfo(nullptr), 0);
    EXPECT_EQ(engine.sndSetHardwareInfoEx(nullptr, &body), 0);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[错误]设置硬件信息(网关),发送失败(IPortLink==NULL)!"), 1u);
    EXPECT_EQ(Count(log, "失败"), 1u);
    // An open fixture engine reads 2 here after its activation, so 1 means these eight calls moved
    // nothing.
    EXPECT_EQ(engine.GetSeqNoAuto(), 1) << "no SeqNo taken";
}

// Arming only after the base SetUp lets the activation go out first, so it can be checked before
// refusals start.
class RefusedRequests : public RefusingEngine {
protected:
    void SetUp() override {
        RefusingEngine::SetUp();
        // Arm(1) resets the count, so the first later send is number 1, and it and every send
        // after it report 0 bytes.
        link->Arm(1);
    }
};

// Each request must return 0 and log its own failure line once; both sndSetHardwareInfo forms
// share a line distinct from the extended one, and ActiveNetgate logs a different line from
// sndRestartNetgate(1) although their frames match.
TEST_F(RefusedRequests, LogTheirFailureLines) {
    const SetHardwareInfoBodyEx_ body = ExBody();
    const struct {
        std::function<unsigned short()> send;
        const char* line;
    } cases[] = {
        {[&] { return engine.sndSetHardwareInfo(nullptr, &kGw, "a", "b"); }, "[错误]设置网关硬件信息,发送失败!"},
        {[&] { return engine.sndSetHardwareInfo(nullptr, nullptr, "a", "b"); }, "[错误]设置网关硬件信息,发送失败!"},
        {[&] { return engine.sndSetHardwareInfoEx(nullptr, &body); }, "[错误]设置硬件信息(网关),发送失败!"},
        {[&] { return engine.sndSetHardwareUpdate(nullptr, 0); }, "[错误]设置网关固件升级,发送失败!"},
        {[&] { return engine.sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 0, "a.b", 1); },
         "[错误]设置网关IP信息(域名),发送失败!"},
        {[&] { return engine.sndRestartNetgate(1, nullptr); },
         "[错误]重启网管(resetSign=1)(0:硬件重启;1:触发网关重新发起注册)发送失败!"},
        {[&] { return engine.ActiveNetgate(nullptr); }, "[错误]触发网关重新发起注册,激活网关,发送失败!"},
        {[&] { return engine.sndDevGetNetIP(nullptr); }, "[错误]获取网关IP信息(域名),发送失败!"},
        {[&] { return engine.sndGetHardwareInfo(nullptr); }, "[错误]获取网关硬件信息(控制),发送失败!"},
    };
    for (const auto& c : cases) {
        // A fresh mark for each case keeps the shared line of the first two cases from adding up.
        const size_t mark = LogMark();
        EXPECT_EQ(c.send(), 0) << c.line;
        EXPECT_EQ(Count(LogSince(mark), c.line), 1u) << c.line;
    }
    // RefusingLink returns before UDPServer::macSend, so no refused frame reaches the peer.
    EXPECT_TRUE(gateway.Drain().empty());
}

// ---- replies --------------------------------------------------------------------------------------------

Bytes HardwareExtend(char fill, uint8_t channel, uint8_t delay, uint8_t flags) {
    // 27 bytes in the hardware record's layout: 24 fill bytes for the two 12-byte text fields,
    // then channel, power-off delay and flags at 24, 25 and 26.
    Bytes b(27, static_cast<uint8_t>(fill));
    b[24] = channel;
    b[25] = delay;
    b[26] = flags;
    return b;
}

// A 0x31 reply with status 0 from a device other than kGatewayId: the callback gets its SeqNo,
// status and 27 extension bytes, and the engine stores both the record and the sender's
// identifier.
TEST_F(UdpEngine, AHardwareReplyWithStatusZeroIsStoredAndDelivered) {
    const Bytes ext = HardwareExtend('h', 7, 30, 0x03);
    const TeshDevID_ other{0x58, 0x15, 0x01, 0x02, 0x0203};
    // Reply puts ResCmd 0x31 and status 0 ahead of the extension in a command 0xFF frame; the
    // device bytes end in 02 03, which read back as serial 0x0203.
    Send(Reply(0x31, 0x00, ext, 44, {0x58, 0x15, 0x01, 0x02, 0x02, 0x03}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, 1));
    const auto c = calls.Of(NETGATE_CB_HARDWARE_INFO)[0];
    EXPECT_EQ(c.seq, 44);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.data, ext);
    const HardwareInfoExtendData_ hw = engine->GetHardwareInfo();
    // Reads the stored record as raw bytes, relying on its first 27 bytes being laid out like the
    // reply's extension.
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&hw), reinterpret_cast<const uint8_t*>(&hw) + 27), ext);
    const TeshDevID_ id = engine->GetDevId();
    EXPECT_EQ(0, std::memcmp(&id, &other, sizeof id));
}

TEST_F(UdpEngine, AHardwareReplyWithAnErrorStatusIsDeliveredAndStoresNothing) {
    // Status 4 is delivered as it is, but neither the record nor the identifier changes.
    Send(Reply(0x31, 0x04, HardwareExtend('e', 1, 1, 1)));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, 1));
    EXPECT_EQ(calls.Of(NETGATE_CB_HARDWARE_INFO)[0].status, 4);
    // 10 is the value these tests see in FeatureCode[0] before any hardware record is stored, and
    // the identifier's type stays 0.
    EXPECT_EQ(engine->GetHardwareInfo().FeatureCode[0], 10) << "still unread";
    EXPECT_EQ(engine->GetDevId().type, 0);
}

// The set-hardware reply: 35 body bytes, delivered with the identifier's serial
// in host order; stored only with status 0 and only while callback 6 is there.
TEST_F(UdpEngine, ASetHardwareReplyUpdatesTheStoredGatewayData) {
    // A registration comes first so there is register information to overwrite, then a hardware
    // reply that stores flags 0xFC.
    Send(Frame(0x10, kGatewayId, 5, RegisterBody("OLDFEATURE", "OLDNAME")));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));
    Send(Reply(0x31, 0x00, HardwareExtend('o', 9, 9, 0xFC)));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_HARDWARE_INFO, 1));

    Bytes ext = {0x58, 0x16, 0x02, 0x03, 0x12, 0x34};
    const Bytes info = HardwareExtend('n', 12, 200, 0x01);
    ext.insert(ext.end(), info.begin(), info.end());
    const size_t mark = LogMark();
    // The header's serial 0x0007 differs from the body's 0x1234, which shows which of the two the
    // stored identifier takes.
    Send(Reply(0x20, 0x00, ext, 60, {0x58, 0x16, 0x02, 0x03, 0x00, 0x07}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_SET_HARDWARE_INFO, 1));
    const auto c = calls.Of(NETGATE_CB_SET_HARDWARE_INFO)[0];
    EXPECT_EQ(c.resCmd, 0x20);
    Bytes delivered = ext;
    // Only the serial's two bytes are swapped for delivery; writing 0x34 first assumes a
    // little-endian host.
    delivered[4] = 0x34, delivered[5] = 0x12;  // host order
    EXPECT_EQ(c.data, delivered);
    // Waits until the work thread has handled everything sent earlier, so the log line and the
    // stored data are in place before they are read.
    Barrier();
    EXPECT_EQ(Count(LogSince(mark), "[信息]收到设置网关硬件信息报文并回应OK，修改服务器保存的网关注册及硬件信息!"), 1u);

    const HardwareInfoExtendData_ hw = engine->GetHardwareInfo();
    EXPECT_EQ(std::string(hw.DevName, 12), std::string(12, 'n'));
    EXPECT_EQ(std::string(hw.FeatureCode, 12), std::string(12, 'n'));
    EXPECT_EQ(hw.Channel, 12);
    EXPECT_EQ(hw.PowOffDelay, 200);
    // The kept bits 0xFC & ~0x03 = 0xFC merged with 0x01 & 0x03 = 0x01 give 0xFD.
    EXPECT_EQ(hw.Flags, 0xFD) << "bits 0 and 1 from the reply, the others kept";
    const RegisterBody_ reg = engine->GetRegisterInfo();
    EXPECT_EQ(std::string(reg.FeatureCode, 12), std::string(12, 'n'));
    EXPECT_EQ(std::string(reg.Name, 12), std::string(12, 'n'));
    // RegisterBody put 1, 2, 3, 4 at bytes 12 to 15, and the reply does not replace them.
    EXPECT_EQ(reg.Version[0], 1) << "the version stays";
    const TeshDevID_ id = engine->GetDevId();
    EXPECT_EQ(id.year, 0x16);
    // The year 0x16 is in both header and body, the serial 7 only in the header.
    EXPECT_EQ(id.serial, 7) << "from the reply's header";
}

TEST_F(UdpEngine, SetHardwareRepliesThatAreNotStored) {
    // 33 extension bytes plus ResCmd and status make the 35-byte body the handler requires; a
    // status 4 reply of that length is delivered but stores nothing.
    Bytes ext(33, 'z');
    // Status 4: delivered, not stored.
    Send(Reply(0x20, 0x04, ext));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_SET_HARDWARE_INFO, 1));
    // 34 body bytes: logged as too short, not delivered.
    const size_t mark = LogMark();
    // 32 and 34 extension bytes give bodies of 34 and 36; each is logged with its length and
    // neither is delivered.
    Send(Reply(0x20, 0x00, Bytes(32, 'z')));
    // 36 body bytes: not 35 either.
    Send(Reply(0x20, 0x00, Bytes(34, 'z')));
    Barrier();
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[错误]收到返回设置网关硬件信息长度不够34!=35"), 1u);
    EXPECT_EQ(Count(log, "[错误]收到返回设置网关硬件信息长度不够36!=35"), 1u);
    EXPECT_EQ(calls.CountOf(NETGATE_CB_SET_HARDWARE_INFO), 1u);
    // Without callback 6 nothing is stored even with status 0.
    engine->ON_NETGATE_MESSAGE(nullptr, NETGATE_CB_SET_HARDWARE_INFO, nullptr);
    Send(Reply(0x20, 0x00, ext));
    Barrier();
    EXPECT_EQ(engine->GetHardwareInfo().FeatureCode[0], 10);
    // No registration was received in this test, so the register information stays at 0.
    EXPECT_EQ(engine->GetRegisterInfo().FeatureCode[0], 0);
}

TEST_F(UdpEngine, NetworkSettingsAreDeliveredInHostOrder) {
    // 28 bytes in wire layout: address, mask, router, two DNS servers, the DHCP byte, the name
    // length 0 at offset 21, port 1F 40 and the server 10.0.0.5.
    const Bytes address = {0xC0, 0xA8, 0x01, 0x09, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x08, 0x08,
                           0x08, 0x08, 0x08, 0x08, 0x04, 0x04, 0x00, 0x00, 0x1F, 0x40, 0x0A, 0x00, 0x00, 0x05};
    Send(Reply(0x30, 0x00, address, 21));
    // The first 24 bytes with name length 4 and the name host appended without a terminator, yet
    // the delivered ServerName must still read as a terminated string.
    Bytes named(address.begin(), address.begin() + 24);
    named[21] = 4;
    for (char ch : std::string("host")) named.push_back(static_cast<uint8_t>(ch));  // its 0 byte left out
    // Sent under the request's own command 0x30 instead of 0xFF, which the handler accepts as the
    // same reply.
    Send(Frame(0x30, kGatewayId, 22, [&] {
        Bytes b = {0x30, 0x00};
        b.insert(b.end(), named.begin(), named.end());
        return b;
    }()));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_GET_IP_INFO, 2));
    const auto got = calls.Of(NETGATE_CB_GET_IP_INFO);
    for (const auto& c : got) {
        NetGateIP_ ip;
        std::memcpy(&ip, c.data.data(), sizeof ip);
        // The address fields are compared as integers, so the handler turns them from network to
        // host order; DNS2 0x08080404 is the wire bytes 08 08 04 04.
        EXPECT_EQ(ip.IP, 0xC0A80109u);
        EXPECT_EQ(ip.Mask, 0xFFFFFF00u);
        EXPECT_EQ(ip.Router, 0xC0A80101u);
        EXPECT_EQ(ip.DNS1, 0x08080808u);
        EXPECT_EQ(ip.DNS2, 0x08080404u);
        EXPECT_EQ(ip.ServerPort, 8000);
        if (c.seq == 21) {
            EXPECT_EQ(ip.ServerNameLen, 0);
            // Unlike the other addresses, ServerIP stays in network order, matching inet_addr.
            EXPECT_EQ(ip.ServerIP, inet_addr("10.0.0.5")) << "the server field as received";
        } else {
            EXPECT_EQ(ip.ServerNameLen, 4);
            EXPECT_STREQ(ip.ServerName, "host");
        }
    }
}

// 0x21 acknowledgements reach NETGATE_CB_ACK and 0x23 ones NETGATE_CB_SET_IP_INFO, both as a 0xFF
// reply and under their own command; a 0x20 frame whose body starts with 0 gets no callback.
TEST_F(UdpEngine, PlainAcknowledgementsReachCallbacksSevenAndThirteen) {
    const size_t mark = LogMark();
    Send(Reply(0x21, 0x00, {}, 31));
    Send(Frame(0x21, kGatewayId, 32, {0x21, 0x01}));
    Send(Reply(0x23, 0x02, {}, 33));
    Send(Frame(0x23, kGatewayId, 34, {0x23, 0x00}));
    Send(Frame(0x20, kGatewayId, 35, Bytes(30, 0)));  // not a reply: nothing
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_ACK, 2));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_SET_IP_INFO, 2));
    Barrier();
    const auto acks = calls.Of(NETGATE_CB_ACK);
    EXPECT_EQ(acks[0].seq, 31);
    EXPECT_EQ(acks[1].status, 1);
    const auto ips = calls.Of(NETGATE_CB_SET_IP_INFO);
    EXPECT_EQ(ips[0].status, 2);
    EXPECT_EQ(ips[1].seq, 34);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]收到设置网关控制信息报文应答!"), 2u);
    EXPECT_EQ(Count(log, "[信息]收到设置网关IP信息报文,回应!"), 2u);
    // Apart from the heartbeats of Barrier, exactly the four acknowledgements were delivered.
    EXPECT_EQ(calls.Total(), 4 + calls.CountOf(NETGATE_CB_HEARTBEAT));
    // Bytes 10 and 11 hold the SeqNo, so no datagram sent back may carry the low SeqNo byte 35 of
    // the 0x20 frame.
    for (const Bytes& d : gateway.Drain()) EXPECT_NE(d[11], 35) << "a 0x20 frame gets no answer";
}

// The server address goes out as the four decimal groups that the validation
// read, leading zeros included (a leading zero is not octal here).
TEST_F(UdpEngine, DottedServerAddressesWithLeadingZerosStayDecimal) {
    const struct {
        const char* server;
        Bytes address;
    } cases[] = {
        {"010.0.0.5", {10, 0, 0, 5}},
        {"08.1.1.1", {8, 1, 1, 1}},
        {"192.168.001.020", {192, 168, 1, 20}},
        {"255.255.255.255", {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // Flag 1 with a dotted string sends a 4-byte address, so the body is 28 bytes and the name
        // length is 0.
        ASSERT_NE(engine->sndDevNetIP(nullptr, 0, 0, 0, 0, 0, 1, c.server, 8000), 0);
        const Bytes f = gateway.ReceiveCmd(0x23);
        ASSERT_EQ(f.size(), 16u + 28u);
        EXPECT_EQ(f[14 + 21], 0) << "an address, not a name";
        // Body bytes 24 to 27: 010 reads as ten and 08 as eight, not as octal.
        EXPECT_EQ(Bytes(f.begin() + 14 + 24, f.begin() + 14 + 28), c.address);
    }
}

// A refusal that carries only ResCmd and a non-zero StatusCode reaches the
// owner (the missing record as zeros); a success that short is still dropped.
TEST_F(UdpEngine, ShortRefusalsOfQueriesAreDeliveredShortSuccessesDropped) {
    const size_t mark = LogMark();
    Send(Reply(0x31, 0x04, {}, 71));                        // hardware information refused
    Send(Reply(0x30, 0x02, {}, 72));                        // network settings refused
    Send(Frame(0x30, kGatewayId, 73, {0x30, 0x03}));        // refused, in the request's own code
    Send(Reply(0x30, 0x02, {0xC0, 0xA8, 0x01, 0x09}, 74));  // refused with a few bytes
    Send(Reply(0x31, 0x00, {}, 75));                        // success without information
    Send(Reply(0x30, 0x00, {}, 76));                        // success without settings
    // Three network callbacks come from 72, 73 and 74; Barrier then makes sure 75 and 76 were
    // handled before anything is counted.
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_GET_IP_INFO, 3));
    Barrier();

    const auto hw = calls.Of(NETGATE_CB_HARDWARE_INFO);
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].seq, 71);
    EXPECT_EQ(hw[0].status, 4);
    // The absent 27-byte record is delivered as zeros.
    EXPECT_EQ(hw[0].data, Bytes(27, 0));
    EXPECT_EQ(engine->GetHardwareInfo().FeatureCode[0], 10) << "a refusal stores nothing";

    const auto ip = calls.Of(NETGATE_CB_GET_IP_INFO);
    ASSERT_EQ(ip.size(), 3u);
    EXPECT_EQ(ip[0].seq, 72);
    EXPECT_EQ(ip[0].status, 2);
    // A whole NetGateIP_ of zeros stands in for the settings the refusal did not carry.
    EXPECT_EQ(ip[0].data, Bytes(sizeof(NetGateIP_), 0));
    EXPECT_EQ(ip[1].seq, 73);
    EXPECT_EQ(ip[1].status, 3);
    EXPECT_EQ(ip[2].seq, 74);
    NetGateIP_ partial;
    std::memcpy(&partial, ip[2].data.data(), sizeof partial);
    // The four bytes present are converted like those of a full reply, and the missing rest reads
    // 0.
    EXPECT_EQ(partial.IP, 0xC0A80109u);
    EXPECT_EQ(partial.Mask, 0u);

    const std::string log = LogSince(mark);
    // One drop line for each short success, 75 and 76.
    EXPECT_EQ(Count(log, "已丢弃"), 2u) << log;
}

// After a close, the counter stands at 0 and the next open's activation takes
// it: the activation went out, so it is logged as sent, not as failed.
TEST_F(UdpEngine, TheActivationWithSeqNoZeroIsReportedAsSent) {
    engine->Close();
    const size_t mark = LogMark();
    ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
    const Bytes a = gateway.ReceiveCmd(0x24);
    // 16 bytes of framing plus the single reset-sign byte.
    ASSERT_EQ(a.size(), 17u);
    // Bytes 10 and 11 are the big-endian SeqNo, as Frame writes them.
    EXPECT_EQ(a[10], 0);
    EXPECT_EQ(a[11], 0) << "SeqNo 0";
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]触发网关重新发起注册,激活网关,发送成功!"), 1u) << log;
    EXPECT_EQ(Count(log, "激活网关,发送失败"), 0u) << log;
}

}  // namespace
