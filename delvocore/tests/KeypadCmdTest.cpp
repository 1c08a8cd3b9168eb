// Keypad commands: the score encoding of the display, the bytes and log lines
// of every request with the repeat rule (all sends taken, a refusal part way,
// none taken, a closed engine), and every reply handler with its length checks
// and refusals, including the two replies that become result records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "RecordTestSupport.h"
#include "delvocore/KeypadCmd.h"

namespace {

using namespace enginetest;

// The gateway identifier passed as the first argument of requests aimed at one gateway. Frames
// built from it carry kGatewayId in their device field, and frames built with a null gateway carry
// kBroadcastId.
const TeshDevID_ kGw{0x58, 0x14, 0x0B, 0x1C, 0x0001};
// Keypad with serial 300. The log names it by kPadText, CRLF included, inside the LED and score
// lines.
const TeshDevID_ kPad = Keypad(300);
const std::string kPadText = "DevID:[DEC]88-201128-300\r\n";

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}
// Copies v's two bytes in the machine's own order, so expectations hold on either endianness. For
// example, 300 is 0x012C: on a little-endian host this gives 0x2C,0x01, while the wire form in
// kPadWire is 0x01,0x2C.
Bytes HostBytes(uint16_t v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}
// The keypad's identifier with its serial in host order, as delivered.
Bytes HostId(uint16_t serial) { return Cat({0x58, 0x14, 0x0B, 0x1C}, HostBytes(serial)); }
// Fixed-width, zero-padded field that cuts text at width. "FEATURE-CODE-LONG" in 12 bytes becomes
// "FEATURE-CODE", as the SetDevHardwareInfo request expects.
Bytes Text(const char* s, size_t width) {
    Bytes b(width, 0);
    for (size_t i = 0; s[i] && i < width; ++i) b[i] = static_cast<uint8_t>(s[i]);
    return b;
}

// ---- the display's score -----------------------------------------------------------------------------------

TEST(FormatDevDisplayScore, RoundsAsTheKeypadsExpect) {
    // Byte 0 holds the decimal count, plus 0x80 for a negative score. Bytes 1 to 3 hold the scaled
    // magnitude, big-endian. The score is rounded half up at the requested decimals, and trailing
    // zero decimals are dropped. So 12.5 at 2 gives 1250, which becomes 125 with 1 decimal
    // (0x01,0x7D). 7.0 at 3 gives 7 with 0 decimals. 2.346 at 2 rounds to 235 (0xEB). 100 at 0
    // keeps 0x64 because no decimals remain to drop.
    const struct {
        float score;
        int decimals;
        Bytes bytes;
    } cases[] = {
        {12.5f, 2, {0x01, 0x00, 0x00, 0x7D}},       {-3.0f, 1, {0x80, 0x00, 0x00, 0x03}},
        {99.99f, 2, {0x02, 0x00, 0x27, 0x0F}},      {0.05f, 1, {0x01, 0x00, 0x00, 0x01}},
        {100.0f, 0, {0x00, 0x00, 0x00, 0x64}},      {-0.25f, 2, {0x82, 0x00, 0x00, 0x19}},
        {7.0f, 3, {0x00, 0x00, 0x00, 0x07}},        {2.346f, 2, {0x02, 0x00, 0x00, 0xEB}},
        {16777215.0f, 0, {0x00, 0xFF, 0xFF, 0xFF}}, {0.0f, 2, {0x00, 0x00, 0x00, 0x00}},
        {1.5f, -3, {0x00, 0x00, 0x00, 0x02}},  // a negative count prints no decimals
    };
    for (const auto& c : cases) {
        DevDisplayScore_ out;
        // Fill the output with 0xEE so any byte the function leaves unwritten fails the
        // comparison.
        std::memset(&out, 0xEE, sizeof out);
        // 1 means encoded. A successful encoding shows no message, as the check after the loop
        // confirms.
        EXPECT_EQ(FormatDevDisplayScore_tolitter(c.score, c.decimals, &out), 1) << c.score;
        EXPECT_EQ(Bytes(&out.Format, &out.Format + 4), c.bytes) << c.score << " " << c.decimals;
    }
    EXPECT_TRUE(TakeShown().empty());
}

TEST(FormatDevDisplayScore, OutOfRangeGivesZeroAndAMessage) {
    // Each case exceeds the 24-bit magnitude once scaled, or is not a finite number. For example,
    // 167772.16 at 2 decimals scales to 16777216, one past 0xFFFFFF.
    const struct {
        float score;
        int decimals;
    } cases[] = {
        {16777216.0f, 0},   {20000000.0f, 0}, {-16777216.0f, 0},
        {167772.16f, 2},    {1e-17f, 17},     {std::numeric_limits<float>::infinity(), 1},
        {std::nanf(""), 1},
    };
    for (const auto& c : cases) {
        DevDisplayScore_ out;
        std::memset(&out, 0xEE, sizeof out);
        EXPECT_EQ(FormatDevDisplayScore_tolitter(c.score, c.decimals, &out), 0) << c.score;
        // On failure the four bytes are zeroed, not left as they were.
        EXPECT_EQ(Bytes(&out.Format, &out.Format + 4), (Bytes{0, 0, 0, 0}));
        const auto shown = TakeShown();
        ASSERT_EQ(shown.size(), 1u) << c.score;
        EXPECT_EQ(shown[0].text, "分数协议转换超出范围!");
    }
    // A null output is refused with 0. Nothing is read from it.
    EXPECT_EQ(FormatDevDisplayScore_tolitter(1.0f, 1, nullptr), 0);
}

// ---- requests -------------------------------------------------------------------------------------------------

struct KeypadRequestCase {
    const char* name;
    // Makes the request on the engine and returns its SeqNo, or 0 when nothing was taken.
    std::function<unsigned short(DelvoInteraction&)> send;
    Bytes device;  // the frame header's device field
    uint8_t cmd;
    Bytes body;
    // Heading of the single hex dump of the frame in the log.
    const char* title;
    std::string success;  // with 5 sends
};

// UdpEngine supplies a connected engine and the gateway end that receives its datagrams.
class KeypadRequests : public UdpEngine, public ::testing::WithParamInterface<KeypadRequestCase> {};

TEST_P(KeypadRequests, SendTheirFrameFiveTimesAndLog) {
    const KeypadRequestCase& c = GetParam();
    const size_t mark = LogMark();
    // The 2 returned is the SeqNo in the frame. All five copies carry the same one, so the built
    // frame must match each datagram byte for byte.
    EXPECT_EQ(c.send(*engine), 2);
    const Bytes frame = Frame(c.cmd, c.device, 2, c.body);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gateway.ReceiveCmd(c.cmd), frame) << i;
    const std::string log = LogSince(mark);
    // The frame is dumped once, not once per send.
    EXPECT_EQ(Count(log, std::string("[") + c.title + "]:\r\n" + Hex(frame)), 1u) << "dumped once";
    EXPECT_EQ(Count(log, "[信息]" + c.success), 1u) << log;
    EXPECT_EQ(Count(log, "失败"), 0u);
}

// The keypad's identifier as sent: serial 300 big-endian, 0x01,0x2C, as the Led case spells out.
const Bytes kPadWire = KeypadId(300);

INSTANTIATE_TEST_SUITE_P(
    Frames, KeypadRequests,
    ::testing::Values(
        KeypadRequestCase{"SetDevHardwareInfo",
                          [](DelvoInteraction& e) {
                              // The feature code is cut to 12 bytes, the byte 30 follows, and the
                              // name is padded to 12.
                              return e.sndSetDevHardwareInfo(nullptr, &kPad, "FEATURE-CODE-LONG", 30, "name");
                          },
                          kBroadcastId, 0x40, Cat(Cat(Cat(kPadWire, Text("FEATURE-CODE", 12)), {30}), Text("name", 12)),
                          "设置终端硬件信息", "设置终端硬件信息发送成功5!"},
        KeypadRequestCase{"PowOffTakesTheKeypadFirst",
                          [](DelvoInteraction& e) { return e.sndSetDevPowOff(&kPad, &kGw); }, kGatewayId, 0x41,
                          kPadWire, "遥控关机", "遥控关机成功发送5次!"},
        KeypadRequestCase{"Led", [](DelvoInteraction& e) { return e.sndLed(nullptr, &kPad, KEYPAD_LED_RED); },
                          kBroadcastId, 0x42, {0x58, 0x14, 0x0B, 0x1C, 0x01, 0x2C, 0x02}, "设置LED",
                          "设置[" + kPadText + "]LED,发送成功5次!"},
        KeypadRequestCase{"DisplayScore",
                          [](DelvoInteraction& e) { return e.sndSetDevDisplay_Scoure(&kGw, &kPad, -12.5f, 2); },
                          kGatewayId, 0x43, Cat(kPadWire, {0x00, 0x81, 0x00, 0x00, 0x7D}), "设置终端分数显示",
                          "设置终端[" + kPadText + "]分数显示发送成功5次!"},
        KeypadRequestCase{"CountDown",
                          [](DelvoInteraction& e) {
                              // The byte after the keypad ID is the direction argument (2 here,
                              // titled as a countdown). Then the timer action (KEYPAD_TIMER_START
                              // as 0x01), then the seconds big-endian (300 as 0x01,0x2C). For a
                              // score, the same position holds 0x00.
                              return e.sndSetDevDisplay_JS(nullptr, &kPad, KEYPAD_TIMER_START, 2, 300);
                          },
                          kBroadcastId, 0x43, Cat(kPadWire, {0x02, 0x01, 0x01, 0x2C}), "设置终端倒计时",
                          "设置终端倒计时发送成功5次!"},
        KeypadRequestCase{"CountUp",
                          [](DelvoInteraction& e) {
                              return e.sndSetDevDisplay_JS(nullptr, &kPad, KEYPAD_TIMER_RESET, 1, 10);
                          },
                          kBroadcastId, 0x43, Cat(kPadWire, {0x01, 0x00, 0x00, 0x0A}), "设置终端正计时",
                          "设置终端正计时发送成功5次!"},
        KeypadRequestCase{"GetDevHardwareInfo",
                          [](DelvoInteraction& e) { return e.sndGetDevHardwareInfo(nullptr, &kPad); }, kBroadcastId,
                          0x50, kPadWire, "获取终端硬件信息", "获取终端硬件信息成功发送5次!"},
        KeypadRequestCase{"GetDevStatusInfo",
                          [](DelvoInteraction& e) { return e.sndGetDevStatusInfo(nullptr, &kPad); }, kBroadcastId,
                          0x51, kPadWire, "获取终端设备的当前状态信息", "获取终端设备的当前状态信息发送成功5次!"},
        KeypadRequestCase{"GetDevResult", [](DelvoInteraction& e) { return e.sndGetDevResult(&kGw, &kPad, 0x0102); },
                          kGatewayId, 0x52, Cat(kPadWire, {0x01, 0x02}), "获取终端结果信息",
                          "获取终端结果信息发送成功5次!"},
        KeypadRequestCase{"EveryKeypad",
                          [](DelvoInteraction& e) {
                              // SetDevidFF yields the identifier whose wire bytes equal
                              // kBroadcastId, so the body names every keypad. Question 0 goes out
                              // as 0x0000.
                              TeshDevID_ all;
                              SetDevidFF(&all);
                              return e.sndGetDevResult(nullptr, &all, 0);
                          },
                          kBroadcastId, 0x52, Cat(kBroadcastId, {0x00, 0x00}), "获取终端结果信息",
                          "获取终端结果信息发送成功5次!"},
        KeypadRequestCase{"LinkTestRepeated",
                          [](DelvoInteraction& e) { return e.sndLinkTest(nullptr, &kPad, 3, 2, 0xC8, 1); },
                          kBroadcastId, 0x60, Cat(kPadWire, {0x03, 0x02, 0xC8}), "信道测试", "信道测试成功发送5次!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpEngine, ALinkTestWithoutRepeatIsSentOnce) {
    const size_t mark = LogMark();
    // The last argument 0 sends the link test a single time, and the log says so with a count of
    // 1.
    EXPECT_EQ(engine->sndLinkTest(nullptr, &kPad, 1, 0, 0, 0), 2);
    EXPECT_EQ(gateway.ReceiveCmd(0x60), Frame(0x60, kBroadcastId, 2, Cat(kPadWire, {0x01, 0x00, 0x00})));
    Barrier();  // a heartbeat round trip: anything sent after the test frame has arrived by now
    // Byte 3 of each later datagram is compared with the link-test command. No second copy may
    // have followed.
    for (const Bytes& d : gateway.Drain()) EXPECT_NE(d.at(3), 0x60);
    EXPECT_EQ(Count(LogSince(mark), "[信息]信道测试成功发送1次!"), 1u);
}

TEST_F(UdpEngine, AScoreOutOfRangeIsSentAsZero) {
    TakeShown();
    // An unencodable score still sends the request, with five zero bytes after the ID and one
    // shown message.
    EXPECT_EQ(engine->sndSetDevDisplay_Scoure(nullptr, &kPad, 16777216.0f, 0), 2);
    EXPECT_EQ(gateway.ReceiveCmd(0x43), Frame(0x43, kBroadcastId, 2, Cat(kPadWire, {0x00, 0x00, 0x00, 0x00, 0x00})));
    const auto shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "分数协议转换超出范围!");
}

class RefusedKeypadRequests : public RefusingEngine {};

TEST_F(RefusedKeypadRequests, AThirdSendRefusedStillCountsAsSuccess) {
    // The link refuses the third send. Sending stops there, so two frames reach the gateway.
    link->Arm(3);
    const size_t mark = LogMark();
    EXPECT_EQ(engine.sndLed(nullptr, &kPad, 2), 2);
    EXPECT_EQ(link->Sends(), 3);
    const std::string log = LogSince(mark);
    // A refusal after some sends were taken is reported as success with the number that went out.
    EXPECT_EQ(Count(log, "[信息]设置[" + kPadText + "]LED,发送成功2次!"), 1u);
    EXPECT_EQ(Count(log, "失败"), 0u);
    // 23 bytes are the 14-byte header, the 7-byte LED body (ID plus colour) and the 2-byte check.
    EXPECT_EQ(gateway.ReceiveCmd(0x42).size(), 23u);
    EXPECT_EQ(gateway.ReceiveCmd(0x42).size(), 23u);
}

TEST_F(RefusedKeypadRequests, NoSendTakenLogsTheFailureLines) {
    // The refusal starts at the first send and holds for every case below, so each request returns
    // 0 and logs its failure line.
    link->Arm(1);
    const struct {
        std::function<unsigned short()> send;
        std::string line;
    } cases[] = {
        {[&] { return engine.sndSetDevHardwareInfo(nullptr, &kPad, "a", 1, "b"); }, "设置终端硬件信息,发送失败!"},
        {[&] { return engine.sndSetDevPowOff(&kPad, nullptr); }, "遥控关机,发送失败!"},
        {[&] { return engine.sndLed(nullptr, &kPad, 1); }, "设置[" + kPadText + "]LED,发送失败!"},
        {[&] { return engine.sndSetDevDisplay_Scoure(nullptr, &kPad, 1, 0); },
         "设置终端[" + kPadText + "]分数显示发送失败!"},
        {[&] { return engine.sndSetDevDisplay_JS(nullptr, &kPad, 1, 1, 5); }, "设置终端正计时发送失败!"},
        {[&] { return engine.sndSetDevDisplay_JS(nullptr, &kPad, 1, 2, 5); }, "设置终端倒计时发送失败!"},
        {[&] { return engine.sndGetDevHardwareInfo(nullptr, &kPad); }, "获取终端硬件信息,发送失败!"},
        {[&] { return engine.sndGetDevStatusInfo(nullptr, &kPad); }, "获取终端设备的当前状态信息发送失败!"},
        {[&] { return engine.sndGetDevResult(nullptr, &kPad, 0); }, "获取终端结果信息发送失败!"},
        {[&] { return engine.sndLinkTest(nullptr, &kPad, 0, 0, 0, 1); }, "信道测试,发送失败!"},
        {[&] { return engine.sndLinkTest(nullptr, &kPad, 0, 0, 0, 0); }, "信道测试,发送失败!"},
        // A request without a target is refused before anything is sent.
        {[&] { return engine.sndLed(nullptr, nullptr, 1); }, "设置[]LED,发送失败!"},
    };
    for (const auto& c : cases) {
        const size_t mark = LogMark();
        EXPECT_EQ(c.send(), 0) << c.line;
        EXPECT_EQ(Count(LogSince(mark), "[错误]" + c.line), 1u) << c.line;
    }
    // None of the refused requests reached the gateway.
    EXPECT_TRUE(gateway.Drain().empty());
}

TEST(KeypadRequestsClosed, ReturnZeroAndOnlyTheLedSaysWhy) {
    // A default-constructed engine has no connection.
    DelvoInteraction engine;
    const size_t mark = LogMark();
    EXPECT_EQ(engine.sndSetDevHardwareInfo(nullptr, &kPad, "a", 1, "b"), 0);
    EXPECT_EQ(engine.sndSetDevPowOff(&kPad, nullptr), 0);
    EXPECT_EQ(engine.sndLed(nullptr, &kPad, 1), 0);
    EXPECT_EQ(engine.sndSetDevDisplay_Scoure(nullptr, &kPad, 1e9f, 0), 0);
    EXPECT_EQ(engine.sndSetDevDisplay_JS(nullptr, &kPad, 1, 1, 1), 0);
    EXPECT_EQ(engine.sndGetDevHardwareInfo(nullptr, &kPad), 0);
    EXPECT_EQ(engine.sndGetDevStatusInfo(nullptr, &kPad), 0);
    EXPECT_EQ(engine.sndGetDevResult(nullptr, &kPad, 0), 0);
    EXPECT_EQ(engine.sndLinkTest(nullptr, &kPad, 0, 0, 0, 0), 0);
    EXPECT_EQ(engine.sndLinkTest(nullptr, &kPad, 0, 0, 0, 1), 0);
    const std::string log = LogSince(mark);
    // Of all the requests, only the LED request logs why it failed.
    EXPECT_EQ(Count(log, "[错误]设置[" + kPadText + "]LED,没有连接网关!"), 1u);
    EXPECT_EQ(Count(log, "[错误]"), 1u);
    EXPECT_EQ(Count(log, "[信息]"), 0u);
    // Even the 1e9 score, which would fail to encode, shows no message, because encoding happens
    // only after the connection check.
    EXPECT_TRUE(TakeShown().empty()) << "the score is not even encoded";
    // A refused request consumes no SeqNo, so the next one is still 1.
    EXPECT_EQ(engine.GetSeqNoAuto(), 1) << "no SeqNo taken";
}

// ---- replies ---------------------------------------------------------------------------------------------------

// A keypad's hardware information as the gateway sends it.
Bytes PadInfo() { return Cat(Cat(Cat(Cat(kPadWire, Text("FEATURE", 12)), {30}), Text("pad-300", 12)), {1, 2, 3, 4}); }
// The same information as the owner receives it: the keypad serial at offset 4 is converted to
// host order.
Bytes PadInfoDelivered() {
    Bytes b = PadInfo();
    std::memcpy(b.data() + 4, HostBytes(300).data(), 2);
    return b;
}

// Each command arrives once through Reply and once as its own command frame with ResCmd and
// StatusCode at the front. Both forms must reach the same callback. PadInfo is 35 bytes, 37 with
// ResCmd and StatusCode.
TEST_F(RecordEngine, KeypadInformationRepliesReachCallbacksFiveAndTwo) {
    const size_t mark = LogMark();
    Send(Reply(0x40, 0x00, PadInfo(), 20));
    Send(Frame(0x40, kGatewayId, 21, Cat({0x40, 0x00}, PadInfo())));
    Send(Reply(0x50, 0x00, PadInfo(), 22));
    Send(Frame(0x50, kGatewayId, 23, Cat({0x50, 0x00}, PadInfo())));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_SET_DEV_HARDWARE_INFO, 2));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_DEV_HARDWARE_INFO, 2));
    for (uint32_t id : {NETGATE_CB_SET_DEV_HARDWARE_INFO, NETGATE_CB_DEV_HARDWARE_INFO})
        for (const Delivered& d : recorder.Of(id)) {
            EXPECT_EQ(d.reply.at(1), 0x00);
            // The whole body is passed on, with only the serial converted.
            EXPECT_EQ(d.value, PadInfoDelivered());
        }
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]收到设置终端硬件信息报文应答!"), 2u);
    EXPECT_EQ(Count(log, "[信息]收到获取终端硬件信息报文应答!"), 2u);
}

TEST_F(RecordEngine, PlainRepliesReachTheirCallbacks) {
    const size_t mark = LogMark();
    // A power-off reply carries no body. It reaches the plain ACK callback with its sequence
    // number and the two reply bytes.
    Send(Reply(0x41, 0x00, {}, 30));
    Send(Reply(0x42, 0x00, kPadWire, 31));
    Send(Frame(0x43, kGatewayId, 32, Cat({0x43, 0x00}, kPadWire)));
    Send(Reply(0x60, 0x00, Cat(kPadWire, {0x05, 0x06, 0xC0, 0xB0}), 33));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_ACK, 1));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_LED, 1));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_DISPLAY, 1));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_LINK_TEST, 1));
    EXPECT_EQ(recorder.Of(NETGATE_CB_ACK)[0].seq, 30);
    EXPECT_EQ(recorder.Of(NETGATE_CB_ACK)[0].reply, (Bytes{0x41, 0x00}));
    // LED and display replies deliver just the keypad identifier, in host order.
    EXPECT_EQ(recorder.Of(NETGATE_CB_LED)[0].value, HostId(300));
    EXPECT_EQ(recorder.Of(NETGATE_CB_LED)[0].seq, 31);
    EXPECT_EQ(recorder.Of(NETGATE_CB_DISPLAY)[0].value, HostId(300));
    const Delivered link = recorder.Of(NETGATE_CB_LINK_TEST)[0];
    EXPECT_EQ(link.seq, 33);
    // A link-test value keeps ResCmd and StatusCode in front of the ID and the four result bytes.
    EXPECT_EQ(link.value, Cat(Cat({0x60, 0x00}, HostId(300)), {0x05, 0x06, 0xC0, 0xB0}));
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]收到设置终端关机报文应答!"), 1u);
    EXPECT_EQ(Count(log, "[信息]收到设置终端LED指示响应报文,回应!"), 1u);
    EXPECT_EQ(Count(log, "[信息]收到设置终端显示响应报文,回应!"), 1u);
    EXPECT_EQ(Count(log, "[信息]收到链路测试报文应答!"), 1u);
}

TEST_F(RecordEngine, DisplayRepliesAreKnownOnlyAsTheirOwnCommand) {
    const size_t mark = LogMark();
    // A display reply wrapped by Reply is not recognised. It is logged as an unknown ACK and
    // reaches no display callback; only its own 0x43 frame does.
    SendAndWait(Reply(0x43, 0x00, kPadWire, 40));
    EXPECT_EQ(recorder.Count(NETGATE_CB_DISPLAY), 0u);
    EXPECT_EQ(Count(LogSince(mark), "收到未知网关 ACK CMD 报文， ResCmd=0x43,StatusCode=0x00!"), 1u);
}

// Short replies with status 0 are dropped with their lines; a refusal that
// carries ResCmd and StatusCode alone reaches the owner with zeros for the
// rest, since its status is what it reports.
TEST_F(RecordEngine, ShortRepliesAreDroppedRefusalsDelivered) {
    // Required lengths count ResCmd and StatusCode. Hardware info needs 37, so 10 body bytes give
    // 12<37. A link test needs exactly 12 (2 + 6-byte ID + 4), so 9 body bytes give 11!=12.
    const struct {
        Bytes frame;
        uint32_t callback;
        const char* line;  // for a dropped reply
    } cases[] = {
        {Reply(0x40, 0x00, Bytes(10, 1)), NETGATE_CB_SET_DEV_HARDWARE_INFO, "[错误]返回设置终端硬件信息长度不够12<37"},
        {Reply(0x50, 0x00, Bytes(34, 1)), NETGATE_CB_DEV_HARDWARE_INFO, "[错误]获取终端硬件信息应答报文长度不够36<37"},
        {Reply(0x60, 0x00, Bytes(9, 1)), NETGATE_CB_LINK_TEST, "[错误]收到信道测试长度不够11!=12!"},
        {Reply(0x42, 0x00, {0x58}), NETGATE_CB_LED, "[错误]收到报文长度不够,已丢弃: ON_SET_DEV_LED_STATUS"},
        {Frame(0x43, kGatewayId, 3, {0x43, 0x00}), NETGATE_CB_DISPLAY,
         "[错误]收到报文长度不够,已丢弃: ON_CMD_SET_DEV_DISPLAY"},
        {Reply(0x40, 0x04, {}), NETGATE_CB_SET_DEV_HARDWARE_INFO, nullptr},
        {Reply(0x50, 0x02, {}), NETGATE_CB_DEV_HARDWARE_INFO, nullptr},
        {Reply(0x60, 0x03, {}), NETGATE_CB_LINK_TEST, nullptr},
        {Reply(0x42, 0x01, {}), NETGATE_CB_LED, nullptr},
        {Frame(0x43, kGatewayId, 3, {0x43, 0x05}), NETGATE_CB_DISPLAY, nullptr},
    };
    for (const auto& c : cases) {
        recorder.Take();
        const size_t mark = LogMark();
        SendAndWait(c.frame);
        const auto got = recorder.Of(c.callback);
        if (c.line != nullptr) {
            EXPECT_TRUE(got.empty()) << c.line;
            EXPECT_EQ(Count(LogSince(mark), c.line), 1u) << c.line;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << Hex(c.frame);
        // Bytes 14 and 15 of the frame are ResCmd and StatusCode, just past the 14-byte header.
        EXPECT_EQ(got[0].reply, (Bytes{c.frame[14], c.frame[15]}));
        size_t zeros = 0;
        // A byte equal to ResCmd or StatusCode is also accepted, since some values, such as the
        // link test's, begin with those two bytes.
        for (uint8_t b : got[0].value) zeros += b == 0 || b == c.frame[14] || b == c.frame[15];
        EXPECT_EQ(zeros, got[0].value.size()) << "the missing data is zero: " << Hex(got[0].value);
    }
}

TEST_F(RecordEngine, AStateReplyBecomesAStatusRecord) {
    // A state reply is the keypad ID followed by five bytes, of which the last two are a 16-bit
    // value.
    const Bytes state = Cat(kPadWire, {0x02, 0x95, 0xC4, 0x00, 0x07});
    const size_t mark = LogMark();
    SendAndWait(Reply(0x51, 0x00, state));
    SendAndWait(Reply(0x51, 0x00, state));
    auto got = Records();
    ASSERT_EQ(got.size(), 2u) << "no duplicate check";
    EXPECT_EQ(got[0].sessionId, 0);
    EXPECT_EQ(got[0].type, 0x11);
    // 11 is the 6-byte ID plus 3 bytes plus the 16-bit value, which is converted to host order:
    // 0x00,0x07 becomes 7.
    EXPECT_EQ(got[0].length, 11);
    EXPECT_EQ(got[0].value, Cat(HostId(300), Cat({0x02, 0x95, 0xC4}, HostBytes(7))));
    EXPECT_EQ(Count(LogSince(mark), "[信息]收到获取终端硬件信息报文应答!"), 2u);

    const size_t mark2 = LogMark();
    // One byte short makes 2 + 10 = 12 against the 13 required. The refusal has only its 2 bytes,
    // so it is logged as both too short and refused, and no record is made.
    SendAndWait(Reply(0x51, 0x00, Bytes(state.begin(), state.end() - 1)));
    SendAndWait(Reply(0x51, 0x02, {}));
    EXPECT_TRUE(Records().empty());
    const std::string log = LogSince(mark2);
    EXPECT_EQ(Count(log, "[错误]获取终端状态信息应答报文长度不够12<13"), 1u);
    EXPECT_EQ(Count(log, "[错误]获取终端状态信息应答报文长度不够2<13"), 1u);
    EXPECT_EQ(Count(log, "[错误]获取终端状态信息应答StatusCode=0x02"), 1u);
}

TEST_F(RecordEngine, AResultReplyWithoutAResultIsANoResultRecord) {
    // Result kind 0x01 carries the ID and a 16-bit question with no answer.
    SendAndWait(Reply(0x52, 0x00, Cat({0x01}, Cat(kPadWire, {0x00, 0x00}))));
    const auto got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sessionId, 0);
    EXPECT_EQ(got[0].type, 0x00);
    // 8 is the 6-byte ID plus the question in host order. Question 0 is reported as 1.
    EXPECT_EQ(got[0].length, 8);
    EXPECT_EQ(got[0].value, Cat(HostId(300), HostBytes(1))) << "question 0 is question 1";
}

// The owner asked for the result, so it gets it even when the answer was
// already delivered; the answer memory is consulted and updated all the same.
TEST_F(RecordEngine, AResultReplyIsDeliveredWhateverTheDuplicateCheckSays) {
    // A vote that arrives in a data frame first fills the answer memory.
    SendAndWait(DataFrame(1, {Vote(300, 3)}));
    ASSERT_EQ(Records().size(), 1u);
    SendAndWait(Reply(0x52, 0x00, Cat({0x00}, Vote(300, 3))));
    auto got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sessionId, 0);
    EXPECT_EQ(got[0].value, Cat(HostId(300), {0x03}));

    // A different answer from the same keypad is delivered and replaces the one remembered. The
    // later data frame with that answer is then dropped, and one answer remains counted.
    SendAndWait(Reply(0x52, 0x00, Cat({0x00}, Vote(300, 4))));
    EXPECT_EQ(Records().size(), 1u);
    SendAndWait(DataFrame(1, {Vote(300, 4)}));
    EXPECT_TRUE(Records().empty()) << "the reply updated the memory";
    EXPECT_EQ(engine->GetAnswerCount(), 1u);
}

TEST_F(RecordEngine, BrokenResultRepliesAreLoggedAndDropped) {
    // Each ext breaks one length rule. After kind 0x00 comes a type, a length and the data. A
    // length byte of 7 with a 6-byte ID totals 2 + 3 + 6 = 11 against 12, while a length of 6 for
    // type 0x20 is skipped as below its 7.
    const struct {
        Bytes ext;  // behind ResCmd and StatusCode
        const char* line;
    } cases[] = {
        {{}, "获取终端结果信息报文应答数据长度小于最小长度2<3"},
        {{0x00, 0x20}, "获取终端结果信息报文应答TLV数据长度不够4!=5"},
        {{0x00, 0x20, 0x00}, "获取终端结果信息报文应答:结果TLV==0！"},
        {Cat({0x00, 0x20, 0x07}, kPadWire), "获取终端结果信息报文应答TLV数据长度不够11!=12"},
        {Cat({0x00, 0x20, 0x06}, kPadWire), "TLV数据长度不够,已跳过: 类型0x20,长度6<7!"},
        {Cat({0x01}, Cat(kPadWire, {0x00})), "获取终端结果信息报文应答无效TLV数据长度不够10<11"},
    };
    for (const auto& c : cases) {
        const size_t mark = LogMark();
        SendAndWait(Reply(0x52, 0x00, c.ext));
        EXPECT_TRUE(Records().empty()) << c.line;
        EXPECT_EQ(Count(LogSince(mark), std::string("[错误]") + c.line), 1u) << c.line;
    }
    // Another result kind: nothing at all.
    const size_t mark = LogMark();
    // Kind 0x02 makes no record and logs no error.
    SendAndWait(Reply(0x52, 0x00, Cat({0x02}, Cat(kPadWire, {0x00, 0x00}))));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Count(LogSince(mark), "[错误]"), 0u);
}

}  // namespace
