// The exports against a plain UDP socket on 127.0.0.1 that stands in for the
// gateway: the exact frames each session and device export sends, the
// refusals (their log lines, and nothing sent), handles that are not live,
// and the log set-up.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BromhubTestSupport.h"
#include "iportlink/Log.h"
#include "utilkit/Platform.h"

namespace bhtest {
namespace {

// Opens a server against a CaptureGateway socket and reads the frames each export sends, splitting
// each one into command, SeqNo, device field and body with the support helpers. CaptureTest
// consumes the open's activation frame in SetUp, so NextNew inside a test returns the frame that
// test caused. ExpectNothingSent shows that a refusal sent nothing, by sending a known request and
// finding it next. FrameCase and RefusalCase tables pair each call with its expected bytes and log
// line; the Handles tests run every export against handles that are not live, and the Log tests
// re-initialise the engine log and restore the test program's log when done.
const TeshDevID_ kKeypad{0x58, 20, 11, 28, 0x1234};
const std::string kKeypadWire = "58 14 0B 1C 12 34";
// All ones: the header's device field for every frame sent here, and the body's identifier when an
// export gets no keypad.
const std::string kBroadcast = "FF FF FF FF FF FF";

// The handle as decimal text, the way the log lines print it.
std::string H(uintptr_t handle) { return std::to_string(handle); }

// A server opened on 127.0.0.1 with the capture socket as its gateway.
class CaptureTest : public ::testing::Test {
protected:
    // TakeShown runs first to clear messages left by earlier tests, so the checks count only this
    // test's messages.
    void SetUp() override {
        testsupport::TakeShown();
        handle = CreateBromServer(42);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 1);
        // The open's activation: every gateway registers again.
        const Bytes activation = gateway.NextNew();
        ASSERT_EQ(CommandOf(activation), 0x24);
        // Body 01, the same as SndRestartNetgate with 1.
        EXPECT_EQ(Hex(BodyOf(activation)), "01");
    }
    // Each test leaves its server live, so the destroy must succeed.
    void TearDown() override {
        EXPECT_EQ(DestoryBromServer(handle), 1);
        g_calls.Clear();
        testsupport::TakeShown();
    }

    // Nothing went out since the last frame read: the next frame is the one
    // this sends (a gateway request, sent once).
    void ExpectNothingSent() {
        // Sends a register-again request; matching its SeqNo means a leftover 0x24 frame from
        // earlier cannot pass for it.
        const int seq = SndRestartNetgate(handle, 1);
        ASSERT_NE(seq, 0);
        const Bytes next = gateway.NextNew();
        EXPECT_EQ(CommandOf(next), 0x24) << Hex(next);
        EXPECT_EQ(SeqNoOf(next), static_cast<unsigned>(seq));
    }

    CaptureGateway gateway;
    uintptr_t handle = 0;
};

// command is checked only by DeviceExportsSendTheirFrames; in the session table it is the body's
// second byte instead.
struct FrameCase {
    const char* what;
    std::function<int(uintptr_t)> call;
    uint8_t command;
    std::string device;  // header device field
    std::string body;
    std::string logged;  // a line the call logs, with HANDLE for the handle ("" none)
};

// Replaces only the first HANDLE, and text without HANDLE comes back unchanged.
std::string WithHandle(std::string text, uintptr_t handle) {
    const size_t at = text.find("HANDLE");
    if (at != std::string::npos) text.replace(at, 6, H(handle));
    return text;
}

// Each case's body starts with the session id's low 8 bits followed by the table's command value:
// 0x1234 sends 34, 0x0113 sends 13.
TEST_F(CaptureTest, SessionExportsSendTheirRecords) {
    static const unsigned char kAll[4] = {1, 1, 1, 1};
    static const unsigned char kDisplay[4] = {1, 0, 0, 0};
    static const unsigned char kModify[4] = {0, 1, 0, 0};
    static const unsigned char kSecret[4] = {0, 0, 0, 1};
    // In the idle frame's last byte, flag i takes bit i: kAll gives 0F, kSecret 08, and these four
    // flags give 0,1,1,0, which is 06.
    static const unsigned char kHighBits[4] = {0xFE, 0xFF, 0x03, 0x02};  // bit 0 only: 0, 1, 1, 0
    const std::vector<FrameCase> cases = {
        {"idle, every flag", [](uintptr_t h) { return SndSetSessionIndle(h, 0x1234, kAll); }, 0x01, kBroadcast,
         "34 00 0F", "[信息]SndSetSessionIndle called  hbromserver =HANDLE"},
        {"idle, null flags", [](uintptr_t h) { return SndSetSessionIndle(h, 5, nullptr); }, 0x01, kBroadcast,
         "05 00 00", ""},
        {"idle, only bit 0 of each flag", [](uintptr_t h) { return SndSetSessionIndle(h, 5, kHighBits); }, 0x01,
         kBroadcast, "05 00 06", ""},
        {"vote true/false: the highest grade becomes 2",
         [](uintptr_t h) { return SndSetSessionVote(h, 3, 1, 7, kDisplay); }, 0x01, kBroadcast, "03 01 01 02 01",
         "[信息]SndSetSessionVote called  hbromserver =HANDLE"},
        {"vote of 4 grades", [](uintptr_t h) { return SndSetSessionVote(h, 3, 0, 4, kModify); }, 0x01, kBroadcast,
         "03 01 02 04 00", ""},
        {"race: submit mode always 0", [](uintptr_t h) { return SndSetSessionQiangda(h, 4, kAll); }, 0x01, kBroadcast,
         "04 01 0B 01 00", ""},
        {"multiple selection 16 of 16", [](uintptr_t h) { return SndSetSessionMSelect(h, 6, 16, 16, nullptr); }, 0x02,
         kBroadcast, "06 02 00 10 10", "[信息]SndSetSessionMSelect called  hbromserver =HANDLE"},
        {"scoring 2.5 / -1.5, 2 decimals, negative allowed",
         [](uintptr_t h) { return SndSetSessionPF(h, 7, 2, "2.5", "-1.5", 1, nullptr); }, 0x03, kBroadcast,
         "07 03 00 82 01 00 00 19 81 00 00 0F", "[信息]SndSetSessionPF called hbromserver=HANDLE"},
        {"scoring: null and empty limits read 0, decimals cut to 4 bits",
         [](uintptr_t h) { return SndSetSessionPF(h, 7, 0x1F, nullptr, "", 0, kSecret); }, 0x03, kBroadcast,
         "07 03 08 0F 00 00 00 00 00 00 00 00", ""},
        {"automatic test, vote simulation, 0 items sent as given",
         [](uintptr_t h) { return SndSetSessionAutoCommTest(h, 8, nullptr, 0, 5, 3, 0); }, 0x10, kBroadcast,
         "08 10 00 00 05 03 00 00", "[信息]SndSetSessionAutoCommTest called  hbromserver =HANDLE"},
        {"automatic test, exam simulation of 300 items",
         [](uintptr_t h) { return SndSetSessionAutoCommTest(h, 8, kDisplay, 2, 5, 3, 300); }, 0x10, kBroadcast,
         "08 10 01 02 05 03 01 2C", ""},
        {"exam election 2 of 300", [](uintptr_t h) { return SndSetSessionKSxuanju(h, 9, 300, 2, nullptr); }, 0x20,
         kBroadcast, "09 20 00 01 2C 00 02", "[信息]SndSetSessionKSxuanju called  hbromserver =HANDLE"},
        {"exam choice", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 10, 4, 2, 20, nullptr); }, 0x21, kBroadcast,
         "0A 21 00 04 02 00 14", "[信息]SndSetSessionKSxuanze called  hbromserver =HANDLE"},
        {"exam scoring 12.5 / -0.25, 40 questions",
         [](uintptr_t h) { return SndSetSessionKSPF(h, 11, 1, "12.5", "-0.25", 0, 40, nullptr); }, 0x22, kBroadcast,
         "0B 22 00 01 01 00 00 7D 82 00 00 19 00 28", "[信息]SndSetSessionKSPF called hbromserver=HANDLE"},
        {"homework hand-out", [](uintptr_t h) { return SndSetSessionZuoyebuzhi(h, 12, 16, 16, 1, nullptr); }, 0x23,
         kBroadcast, "0C 23 00 10 10 00 01", "[信息]SndSetSessionZuoyebuzhi called  hbromserver =HANDLE"},
        {"homework collection: the session id's low 8 bits",
         [](uintptr_t h) { return SndSetSessionZuoyeshouji(h, 0x0113, kSecret); }, 0x24, kBroadcast, "13 24 08",
         "[信息]SndSetSessionZuoyeshouji called  hbromserver =HANDLE"},
    };
    // Each call must produce exactly one frame, read before the next case runs, so the cases
    // cannot see each other's frames.
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = g_env->LogMark();
        const int seq = c.call(handle);
        ASSERT_NE(seq, 0);
        const Bytes frame = gateway.NextNew();
        // The frame command is always 0x01, whatever the session kind.
        EXPECT_EQ(CommandOf(frame), 0x01) << "every session goes out as a set-session frame";
        EXPECT_EQ(SeqNoOf(frame), static_cast<unsigned>(seq));
        EXPECT_EQ(Hex(DeviceOf(frame)), c.device);
        EXPECT_EQ(Hex(BodyOf(frame)), c.body);
        if (!c.logged.empty()) {
            EXPECT_NE(g_env->LogSince(mark).find(WithHandle(c.logged, handle)), std::string::npos);
        }
    }
}

// hw and kNewId are static because the case lambdas capture nothing and can reach only variables
// of static storage.
TEST_F(CaptureTest, DeviceExportsSendTheirFrames) {
    static BromHardwareInfo_ hw{};
    std::memcpy(hw.DevName, "room-7", 6);
    std::memcpy(hw.FeatureCode, "FEATURE-CODE", 12);
    hw.Channel = 9;
    hw.PowOffTime = 30;
    hw.KeyBeep = 1;
    hw.StatusReport = 3;  // bit 0 only
    static const TeshDevID_ kNewId{0x58, 21, 1, 2, 7};
    // Text fields are 12 bytes, zero-padded after the text.
    const std::string feature = "46 45 41 54 55 52 45 00 00 00 00 00";  // "FEATURE"
    const std::string desk = "64 65 73 6B 2D 31 00 00 00 00 00 00";     // "desk-1"
    // The header's device field is broadcast for every device frame, and the addressed keypad goes
    // in the body; a null keypad puts the broadcast identifier there.
    const std::vector<FrameCase> cases = {
        {"stored result of question 3", [](uintptr_t h) { return SndGetDevResult(h, &kKeypad, 3); }, 0x52, kBroadcast,
         kKeypadWire + " 00 03", "[信息]SndGetDevResult called  hbromserver =HANDLE"},
        {"LEDs of every keypad", [](uintptr_t h) { return SndLedColor(h, nullptr, 4); }, 0x42, kBroadcast,
         kBroadcast + " 04", "[信息]设置LedColr,Devid=255-255255255-65535,LedCtrl=4"},
        {"LEDs of one keypad", [](uintptr_t h) { return SndLedColor(h, &kKeypad, 0); }, 0x42, kBroadcast,
         kKeypadWire + " 00", "[信息]设置LedColr,Devid=88-201128-4660,LedCtrl=0"},
        {"score display", [](uintptr_t h) { return SndSetDevDisplayScoure(h, &kKeypad, 12.5f, 1); }, 0x43, kBroadcast,
         kKeypadWire + " 00 01 00 00 7D", "[设置屏幕]设置Led屏,Devid=88-201128-4660,scoure=12.500000,dotnum=1"},
        {"timer display of every keypad", [](uintptr_t h) { return SndSetDevDisplayJS(h, nullptr, 1, 2, 300); }, 0x43,
         kBroadcast, kBroadcast + " 02 01 01 2C", ""},
        {"power-off of one keypad", [](uintptr_t h) { return SndSetDevPowOff(h, &kKeypad); }, 0x41, kBroadcast,
         kKeypadWire, ""},
        {"keypad hardware information",
         [](uintptr_t h) { return SndSetDevHardwareInfo(h, &kKeypad, "FEATURE", 30, "desk-1"); }, 0x40, kBroadcast,
         kKeypadWire + " " + feature + " 1E " + desk, ""},
        {"gateway hardware information", [](uintptr_t h) { return SndSetNetgateHardwareInfo(h, &kNewId, &hw); }, 0x20,
         kBroadcast,
         "58 15 01 02 00 07 72 6F 6F 6D 2D 37 00 00 00 00 00 00 46 45 41 54 55 52 45 2D 43 4F 44 45 09 1E 03", ""},
        {"hardware restart", [](uintptr_t h) { return SndRestartNetgate(h, 0); }, 0x24, kBroadcast, "00", ""},
        {"register again", [](uintptr_t h) { return SndRestartNetgate(h, 1); }, 0x24, kBroadcast, "01", ""},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = g_env->LogMark();
        const int seq = c.call(handle);
        ASSERT_NE(seq, 0);
        const Bytes frame = gateway.NextNew();
        EXPECT_EQ(CommandOf(frame), c.command);
        EXPECT_EQ(SeqNoOf(frame), static_cast<unsigned>(seq));
        EXPECT_EQ(Hex(DeviceOf(frame)), c.device);
        EXPECT_EQ(Hex(BodyOf(frame)), c.body);
        if (!c.logged.empty()) {
            EXPECT_NE(g_env->LogSince(mark).find(WithHandle(c.logged, handle)), std::string::npos);
        }
    }
    // None of these calls shows a message, unlike a power-off with no keypad.
    EXPECT_TRUE(testsupport::TakeShown().empty());
}

// A null keypad shows a message and sends the broadcast identifier in the body.
TEST_F(CaptureTest, PowerOffWithoutAKeypadShowsItsMessageAndReachesEveryKeypad) {
    const int seq = SndSetDevPowOff(handle, nullptr);
    ASSERT_NE(seq, 0);
    const Bytes frame = gateway.NextNew();
    EXPECT_EQ(CommandOf(frame), 0x41);
    EXPECT_EQ(Hex(BodyOf(frame)), kBroadcast);
    const std::vector<testsupport::Shown> shown = testsupport::TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "nulllllllllll");
}

// The id is filled with 0xEE beforehand, so a call that returns 0 is seen to have left it
// untouched.
TEST_F(CaptureTest, GetBromHardwareInfoAsksTheGatewayWhileItKnowsNothing) {
    TeshDevID_ id;
    BromHardwareInfo_ hw;
    std::memset(&id, 0xEE, sizeof id);
    EXPECT_EQ(GetBromHardwareInfo(handle, &id, &hw), 0);
    const Bytes frame = gateway.NextNew();
    // The query is command 0x31 with an empty body.
    EXPECT_EQ(CommandOf(frame), 0x31);
    EXPECT_EQ(Hex(BodyOf(frame)), "");
    EXPECT_EQ(id.type, 0xEE) << "nothing filled in";
}

// A second open of a server that is already open returns 0 and changes nothing, for UDP and serial
// alike.
TEST_F(CaptureTest, ASecondOpenLeavesTheConnectionAlone) {
    CaptureGateway other;
    const size_t mark = g_env->LogMark();
    EXPECT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", other.Port()), 0);
    // The failure line names the local address and port that were asked for, not the ones in use.
    EXPECT_NE(g_env->LogSince(mark).find("[信息]打开IP:127.0.0.1,端口:0 失败!"), std::string::npos);
    EXPECT_EQ(OpenBromSerialServer(handle, 399, 9600), 0);
    // Requests still go to the first gateway.
    ExpectNothingSent();
    // 0 ms: the other socket must have nothing already waiting.
    EXPECT_TRUE(other.Next(0ms).empty());
    testsupport::TakeShown();
}

struct RefusalCase {
    const char* what;
    std::function<int(uintptr_t)> call;
    std::string logged;  // "[title]text", HANDLE for the handle; "" when the engine's own
};

// Each refusal returns 0, logs its line where one is given, and then ExpectNothingSent checks that
// no frame went out.
TEST_F(CaptureTest, RefusedArgumentsAreLoggedAndNothingIsSent) {
    static const TeshDevID_ kId{0x58, 21, 1, 2, 7};
    static const BromHardwareInfo_ kHw{};
    // Any content will do; the export is refused before it reads the array.
    static const uint8_t kCtrl[3] = {1, 2, 3};
    const std::string mselect = "[信息]SndSetSessionMSelect called  hbromserver =HANDLE,";
    const std::string xuanju = "[错误]SndSetSessionKSxuanju called  hbromserver =HANDLE,";
    const std::string xuanze = "[错误]SndSetSessionKSxuanze called  hbromserver =HANDLE,";
    const std::string buzhi = "[错误]SndSetSessionZuoyebuzhi called  hbromserver =HANDLE,";
    const std::string pf = "[错误]SndSetSessionPF called  hbromserver =HANDLE,";
    const std::string kspf = "[错误]SndSetSessionKSPF called  hbromserver =HANDLE,";
    // Cases with an empty logged line are checked only for the 0 return and for sending nothing.
    const std::vector<RefusalCase> cases = {
        {"vote of 1 grade", [](uintptr_t h) { return SndSetSessionVote(h, 1, 0, 1, nullptr); },
         "[错误]SndSetSessionVote 参数有误!"},
        {"vote in true/false mode 2", [](uintptr_t h) { return SndSetSessionVote(h, 1, 2, 4, nullptr); },
         "[错误]SndSetSessionVote 参数有误!"},
        {"17 options", [](uintptr_t h) { return SndSetSessionMSelect(h, 1, 17, 2, nullptr); },
         mselect + "OptionNum 参数错误!"},
        {"1 of 4 to choose", [](uintptr_t h) { return SndSetSessionMSelect(h, 1, 4, 1, nullptr); },
         mselect + "OptionalNum 参数错误!"},
        {"5 of 4 to choose", [](uintptr_t h) { return SndSetSessionMSelect(h, 1, 4, 5, nullptr); },
         mselect + "OptionalNum 参数错误!"},
        {"upper limit not a number", [](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "abc", "0", 0, nullptr); },
         pf + "UpperLimit 参数错误!"},
        {"lower limit with two points", [](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "10", "1.2.3", 0, nullptr); },
         pf + "LowerLimit 参数错误!"},
        {"limit with an exponent", [](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "1e999", "0", 0, nullptr); },
         pf + "UpperLimit 参数错误!"},
        {"limit above 24 bits", [](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "16777216", "0", 0, nullptr); },
         pf + "UpperLimit 参数错误!"},
        {"16 digits after the point",
         [](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "0.0000000000000001", "0", 0, nullptr); },
         pf + "UpperLimit 参数错误!"},
        {"automatic test of kind 3", [](uintptr_t h) { return SndSetSessionAutoCommTest(h, 1, nullptr, 3, 1, 1, 1); },
         "[错误]SndSetSessionAutoCommTest called Mode 参数不合法!"},
        {"automatic exam test of 0 items",
         [](uintptr_t h) { return SndSetSessionAutoCommTest(h, 1, nullptr, 2, 1, 1, 0); },
         "[错误]SndSetSessionAutoCommTest called  ItemTotal 参数不合法!"},
        {"election of 0 questions", [](uintptr_t h) { return SndSetSessionKSxuanju(h, 1, 0, 0, nullptr); },
         xuanju + "OptionNum 参数错误!"},
        {"election of 0 to choose", [](uintptr_t h) { return SndSetSessionKSxuanju(h, 1, 5, 0, nullptr); },
         xuanju + "OptionalTotal 参数错误!"},
        {"election of 6 of 5", [](uintptr_t h) { return SndSetSessionKSxuanju(h, 1, 5, 6, nullptr); },
         xuanju + "OptionalTotal 参数错误!"},
        {"exam choice of 0 options", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 0, 0, 0, nullptr); },
         xuanze + "OptionNum 参数错误!"},
        {"exam choice of 17 options", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 17, 2, 5, nullptr); },
         xuanze + "OptionNum 参数错误!"},
        {"exam choice of 0 to choose", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 4, 0, 5, nullptr); },
         xuanze + "OptionalNum 参数错误!"},
        {"exam choice of 5 of 4", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 4, 5, 5, nullptr); },
         xuanze + "OptionalNum 参数错误!"},
        {"exam choice of 0 questions", [](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 4, 2, 0, nullptr); },
         xuanze + "OptionNum 参数错误!"},
        {"hand-out of 0 options", [](uintptr_t h) { return SndSetSessionZuoyebuzhi(h, 1, 0, 2, 5, nullptr); },
         buzhi + "OptionNum 参数错误!"},
        {"hand-out of 3 of 2", [](uintptr_t h) { return SndSetSessionZuoyebuzhi(h, 1, 2, 3, 5, nullptr); },
         buzhi + "OptionalNum 参数错误!"},
        {"hand-out of 0 questions", [](uintptr_t h) { return SndSetSessionZuoyebuzhi(h, 1, 2, 2, 0, nullptr); },
         buzhi + "OptionNum 参数错误!"},
        {"exam scoring of 0 questions", [](uintptr_t h) { return SndSetSessionKSPF(h, 1, 1, "1", "0", 0, 0, nullptr); },
         kspf + "OptionNum 参数错误!"},
        {"exam scoring with a limit not a number",
         [](uintptr_t h) { return SndSetSessionKSPF(h, 1, 1, "1", "x", 0, 3, nullptr); },
         kspf + "LowerLimit 参数错误!"},
        {"LED control 5", [](uintptr_t h) { return SndLedColor(h, &kKeypad, 5); },
         "[信息]SndLedColor called Ctrl 参数错误！"},
        {"stored result without a keypad", [](uintptr_t h) { return SndGetDevResult(h, nullptr, 0); }, ""},
        {"keypad hardware without a keypad", [](uintptr_t h) { return SndSetDevHardwareInfo(h, nullptr, "F", 1, "N"); },
         ""},
        {"gateway hardware without an identifier",
         [](uintptr_t h) { return SndSetNetgateHardwareInfo(h, nullptr, &kHw); },
         "[错误]SndSetNetgateHardwareInfo 参数错误!"},
        {"gateway hardware without a record", [](uintptr_t h) { return SndSetNetgateHardwareInfo(h, &kId, nullptr); },
         "[错误]SndSetNetgateHardwareInfo 参数错误!"},
        {"hardware information into null pointers: not asked either",
         [](uintptr_t h) {
             // The null id is refused before anything is asked, so no 0x31 query goes out either.
             BromHardwareInfo_ info;
             return GetBromHardwareInfo(h, nullptr, &info);
         },
         "[错误]GetBromHardwareInfo 参数错误!"},
        {"registration into a null pointer", [](uintptr_t h) { return GetBromRegisterInfo(h, nullptr); }, ""},
        {"the withdrawn control command", [](uintptr_t h) { return SndSetNetgateCtrlInfo(h, kCtrl); },
         "[SndSetNetgateCtrlInfo]该函数停用，硬件协议不支持"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = g_env->LogMark();
        EXPECT_EQ(c.call(handle), 0);
        if (!c.logged.empty()) {
            EXPECT_NE(g_env->LogSince(mark).find(WithHandle(c.logged, handle)), std::string::npos);
        }
        ExpectNothingSent();
    }
    // The first check that fails decides: no OptionalNum line for 0 options.
    const size_t mark = g_env->LogMark();
    // Options, choices and questions are all 0, yet only the OptionNum line appears, because
    // checking stops at the first failure.
    EXPECT_EQ(SndSetSessionKSxuanze(handle, 1, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(g_env->LogSince(mark).find("OptionalNum"), std::string::npos);

    // Across all the cases, only the withdrawn export shows a message.
    const std::vector<testsupport::Shown> shown = testsupport::TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "[SndSetNetgateCtrlInfo]2020-11-28，停用，硬件协议不支持");
}

// ---- handles that are not live ------------------------------------------------------------------

TEST(Handles, AreNeverZeroNeverReusedAndCarryTheirUserData) {
    // Two live handles differ, and each one returns its own user data.
    const uintptr_t a = CreateBromServer(7);
    const uintptr_t b = CreateBromServer(8);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(GetBromServerUserData(a), 7u);
    EXPECT_EQ(GetBromServerUserData(b), 8u);
    EXPECT_EQ(DestoryBromServer(a), 1);
    // A handle created after a destroy does not reuse the destroyed value.
    const uintptr_t c = CreateBromServer(9);
    EXPECT_NE(c, a);
    // A destroyed handle returns user data 0.
    EXPECT_EQ(GetBromServerUserData(a), 0u);
    EXPECT_EQ(DestoryBromServer(a), 0) << "a second destroy";
    EXPECT_EQ(DestoryBromServer(b), 1);
    EXPECT_EQ(DestoryBromServer(c), 1);
}

TEST(Handles, CreateAndOpenAreLogged) {
    const size_t mark = g_env->LogMark();
    // None of these calls opens the server; each only has to leave its log line.
    const uintptr_t h = CreateBromServer(77);
    Registercallback(h, BROM_CB_HEARTBEAT, nullptr);
    CloseBromServer(h);
    // Port 0 and rate 0 are each refused with the same line, hence the count of 2.
    EXPECT_EQ(OpenBromSerialServer(h, 0, 9600), 0);
    EXPECT_EQ(OpenBromSerialServer(h, 1, 0), 0);
    EXPECT_EQ(DestoryBromServer(h), 1);
    const std::string log = g_env->LogSince(mark);
    for (const std::string& line :
         {"[信息]CreateBromServer called!,hbromserver=" + H(h) + ",userdata=77",
          "[信息]Registercallback called  hbromserver =" + H(h), "[信息]CloseBromServer called!,hbromserver=" + H(h),
          "[信息]DestoryBromServer called!,hbromserver=" + H(h)})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(testsupport::Count(log, "[错误]OpenBromSerialServer 参数错误!"), 2u);
}

// Every export with a handle that is not live: int exports 0, void exports
// nothing, and nothing dereferenced.
TEST(Handles, NullStaleAndMadeUpHandlesAreRefusedByEveryExport) {
    // Destroyed at once, so it is a handle that was once valid and now is not.
    const uintptr_t stale = CreateBromServer(5);
    ASSERT_EQ(DestoryBromServer(stale), 1);
    // Made-up handles are offset from this one, so a lookup that matched nearby values would reach
    // it.
    const uintptr_t live = CreateBromServer(6);  // a live server the others must not reach
    const std::vector<std::pair<const char*, uintptr_t>> handles = {
        {"null", 0},
        {"destroyed", stale},
        {"made up", live + 1000},
        {"an address", reinterpret_cast<uintptr_t>(&handles)},
        {"all ones", UINTPTR_MAX},
    };
    const unsigned char flags[4] = {1, 1, 1, 1};
    TeshDevID_ id{0x58, 20, 11, 28, 1};
    BromHardwareInfo_ hw{};
    BromRegisterInfo_ reg{};
    const std::vector<std::pair<const char*, std::function<int(uintptr_t)>>> exports = {
        {"DestoryBromServer", [](uintptr_t h) { return DestoryBromServer(h); }},
        {"CloseBromServer", [](uintptr_t h) { return CloseBromServer(h), 0; }},
        {"GetBromServerUserData", [](uintptr_t h) { return static_cast<int>(GetBromServerUserData(h)); }},
        {"OpenBromSerialServer", [](uintptr_t h) { return OpenBromSerialServer(h, 1, 9600); }},
        {"OpenBromUDPServer", [](uintptr_t h) { return OpenBromUDPServer(h, "127.0.0.1", 0, "127.0.0.1", 9); }},
        {"Registercallback",
         [](uintptr_t h) { return Registercallback(h, 1, reinterpret_cast<BromCallback>(&HostOnError)), 0; }},
        {"GetBromRegisterInfo", [&](uintptr_t h) { return GetBromRegisterInfo(h, &reg); }},
        {"GetBromHardwareInfo", [&](uintptr_t h) { return GetBromHardwareInfo(h, &id, &hw); }},
        {"SndSetSessionIndle", [&](uintptr_t h) { return SndSetSessionIndle(h, 1, flags); }},
        {"SndSetSessionVote", [&](uintptr_t h) { return SndSetSessionVote(h, 1, 0, 4, flags); }},
        {"SndSetSessionQiangda", [&](uintptr_t h) { return SndSetSessionQiangda(h, 1, flags); }},
        {"SndSetSessionMSelect", [&](uintptr_t h) { return SndSetSessionMSelect(h, 1, 4, 2, flags); }},
        {"SndSetSessionPF", [&](uintptr_t h) { return SndSetSessionPF(h, 1, 1, "10", "0", 0, flags); }},
        {"SndSetSessionAutoCommTest", [&](uintptr_t h) { return SndSetSessionAutoCommTest(h, 1, flags, 0, 1, 1, 1); }},
        {"SndSetSessionKSxuanju", [&](uintptr_t h) { return SndSetSessionKSxuanju(h, 1, 5, 2, flags); }},
        {"SndSetSessionKSxuanze", [&](uintptr_t h) { return SndSetSessionKSxuanze(h, 1, 4, 2, 5, flags); }},
        {"SndSetSessionKSPF", [&](uintptr_t h) { return SndSetSessionKSPF(h, 1, 1, "10", "0", 0, 5, flags); }},
        {"SndSetSessionZuoyebuzhi", [&](uintptr_t h) { return SndSetSessionZuoyebuzhi(h, 1, 4, 2, 5, flags); }},
        {"SndSetSessionZuoyeshouji", [&](uintptr_t h) { return SndSetSessionZuoyeshouji(h, 1, flags); }},
        {"SndGetDevResult", [&](uintptr_t h) { return SndGetDevResult(h, &id, 0); }},
        {"SndLedColor", [&](uintptr_t h) { return SndLedColor(h, &id, 1); }},
        {"SndSetDevDisplayScoure", [&](uintptr_t h) { return SndSetDevDisplayScoure(h, &id, 1.5f, 1); }},
        {"SndSetDevDisplayJS", [&](uintptr_t h) { return SndSetDevDisplayJS(h, &id, 1, 1, 10); }},
        {"SndSetDevPowOff", [&](uintptr_t h) { return SndSetDevPowOff(h, nullptr); }},
        {"SndSetDevHardwareInfo", [&](uintptr_t h) { return SndSetDevHardwareInfo(h, &id, "F", 1, "N"); }},
        {"SndSetNetgateHardwareInfo", [&](uintptr_t h) { return SndSetNetgateHardwareInfo(h, &id, &hw); }},
        {"SndRestartNetgate", [&](uintptr_t h) { return SndRestartNetgate(h, 1); }},
        {"SndSetNetgateCtrlInfo", [&](uintptr_t h) { return SndSetNetgateCtrlInfo(h, &hw); }},
    };
    // Every export is called with every kind of handle that is not live, and each must return 0.
    for (const auto& [handleName, handle] : handles) {
        for (const auto& [exportName, call] : exports) {
            EXPECT_EQ(call(handle), 0) << exportName << " with a " << handleName << " handle";
        }
    }
    // Nothing reached the live server, and it still works.
    EXPECT_EQ(GetBromServerUserData(live), 6u);
    // Still 0: the server was never opened, so nothing is known.
    EXPECT_EQ(GetBromHardwareInfo(live, &id, &hw), 0);
    EXPECT_EQ(DestoryBromServer(live), 1);
    // Only the withdrawn export shows its message, whatever the handle.
    const std::vector<testsupport::Shown> shown = testsupport::TakeShown();
    // One message per handle, all from the withdrawn export; the power-off message never appears,
    // so no refused call reached the power-off path.
    EXPECT_EQ(shown.size(), handles.size());
    for (const testsupport::Shown& s : shown) EXPECT_NE(s.text, "nulllllllllll");
}

// Handle 0, yet the Ctrl line is logged, so the control value is checked first.
TEST(Handles, LedControlIsCheckedBeforeTheHandle) {
    const size_t mark = g_env->LogMark();
    EXPECT_EQ(SndLedColor(0, nullptr, 5), 0);
    EXPECT_NE(g_env->LogSince(mark).find("[信息]SndLedColor called Ctrl 参数错误！"), std::string::npos);
}

// ---- open ---------------------------------------------------------------------------------------

TEST(Open, LocalAddressesThatDoNotConvertAreRefused) {
    const uintptr_t h = CreateBromServer(1);
    // Each address is refused and logged, and nothing is opened.
    for (const char* ip : {"256.1.1.1", "255.255.255.255", "not-an-ip", "1.2.3.4.5"}) {
        const size_t mark = g_env->LogMark();
        EXPECT_EQ(OpenBromUDPServer(h, ip, 0, "127.0.0.1", 9), 0) << ip;
        EXPECT_NE(g_env->LogSince(mark).find(std::string("[错误]无效网络IP(") + ip + ")地址!,无法打开网络服务器!"),
                  std::string::npos)
            << ip;
    }
    // A refused open leaves no engine thread behind.
    EXPECT_TRUE(NoEngineThreads());
    // A null or empty local address is every interface.
    for (const char* ip : {static_cast<const char*>(nullptr), ""}) {
        const size_t mark = g_env->LogMark();
        // Closed after each open, so the next open does not hit an open server.
        EXPECT_EQ(OpenBromUDPServer(h, ip, 0, "127.0.0.1", 9), 1);
        EXPECT_NE(g_env->LogSince(mark).find("[信息]打开IP:,端口:0 成功!"), std::string::npos);
        CloseBromServer(h);
    }
    const size_t mark = g_env->LogMark();
    // Handle 0 is refused with the export's own line.
    EXPECT_EQ(OpenBromUDPServer(0, "127.0.0.1", 0, "127.0.0.1", 9), 0);
    EXPECT_NE(g_env->LogSince(mark).find("[错误]OpenBromUDPServer 参数错误!"), std::string::npos);
    EXPECT_EQ(DestoryBromServer(h), 1);
    EXPECT_TRUE(Eventually(NoEngineThreads));
}

TEST(Open, ASerialPortWithoutADeviceFailsAndLeavesTheServerUsable) {
    const uintptr_t h = CreateBromServer(1);
    const size_t mark = g_env->LogMark();
    // COM 399 has no device under the fixed rule.
    EXPECT_EQ(OpenBromSerialServer(h, 399, 9600), 0);
    const std::string log = g_env->LogSince(mark);
    EXPECT_NE(log.find("[信息]OpenBromSerialServer called,hbromserver=" + H(h) + ",port=399,rate=9600"),
              std::string::npos);
    EXPECT_NE(log.find("[信息]准备打开串口399,波特率9600!"), std::string::npos);
    EXPECT_NE(log.find("[信息]打开串口399,波特率9600 失败!"), std::string::npos);
    CaptureGateway gateway;
    // The same server then opens over UDP normally.
    EXPECT_EQ(OpenBromUDPServer(h, "127.0.0.1", 0, "127.0.0.1", gateway.Port()), 1);
    EXPECT_EQ(CommandOf(gateway.Next()), 0x24);
    EXPECT_EQ(DestoryBromServer(h), 1);
    testsupport::TakeShown();
}

// ---- log ----------------------------------------------------------------------------------------

TEST(Log, InitWithoutOpenIniShowsTheMessageAndWritesNothing) {
    const std::string dir = GetModulePath(nullptr);
    struct stat st {};
    // Skipped where such a file exists beside the tests, since the test needs the file to be
    // missing.
    if (::stat((dir + "/bromini/Open.ini").c_str(), &st) == 0) GTEST_SKIP() << "an Open.ini beside the tests";
    // The process id in the name keeps runs that happen at the same time apart.
    const std::string name = "bromhub-initlog-" + std::to_string(::getpid()) + ".log";
    const std::string path = dir + "/" + name;
    // The test program's own log is closed first, so BromInitLog starts from nothing.
    CLog::AfxUnInitLog();  // the test program's own log
    testsupport::TakeShown();
    BromInitLog(name.c_str());
    const std::vector<testsupport::Shown> shown = testsupport::TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "\\bromini\\Open.ini 不存在!");
    // With no Open.ini the mask is 0, so the write just below is dropped.
    EXPECT_EQ(BromGetLogOutMask(), 0u);
    BromLogWrite(1, CLog::LOG_general, "信息", "not written");
    // Once the mask has LOG_general set, a write of that kind reaches the file.
    BromSetLogOutMask(CLog::LOG_general);
    EXPECT_EQ(BromGetLogOutMask(), static_cast<uint32_t>(CLog::LOG_general));
    BromLogWrite(1, CLog::LOG_general, "标题", "written");
    BromUnInitLog();
    // Read after BromUnInitLog, so everything written has reached the file.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    EXPECT_EQ(text.find("初始化日志完成!"), std::string::npos) << "its kind is not in the mask";
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("[标题]written\r\n"), std::string::npos);
    // The test program's log again.
    CLog::AfxInitLog(g_env->folder.c_str(), "engine.log");
    CLog::SetLogOutMask(0xFFFFFFFFu);
}

// The mask from bromini/Open.ini beside the executable: this test program is
// copied into a folder of its own with such a file and runs this test there
// (the child, marked by BROMHUB_INI_CHILD), so that no file appears beside the
// programs of the build.
TEST(Log, InitReadsTheMaskFromOpenIniBesideTheExecutable) {
    // Only the child copy sets this variable; it checks the mask and returns without starting
    // another child.
    if (std::getenv("BROMHUB_INI_CHILD") != nullptr) {
        CLog::AfxUnInitLog();
        testsupport::TakeShown();
        BromInitLog("child.log");
        EXPECT_TRUE(testsupport::TakeShown().empty());
        // The ini keys set to 1, true, yes or 7 are on; those set to 0, left empty, or set to no
        // are off.
        EXPECT_EQ(BromGetLogOutMask(), static_cast<uint32_t>(CLog::LOG_bin | CLog::LOG_HEART | CLog::LOG_general |
                                                             CLog::LOG_Errorinfo | CLog::LOG_DoTlvWorkCount));
        BromUnInitLog();
        CLog::AfxInitLog(g_env->folder.c_str(), "engine.log");
        CLog::SetLogOutMask(0xFFFFFFFFu);
        return;
    }
    // A fresh folder from mkdtemp, so runs cannot clash.
    char name[] = "/tmp/bromhub-ini-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path folder = name;
    // The running executable, read through /proc/self/exe, is copied so that Open.ini can sit
    // beside it.
    std::filesystem::copy_file("/proc/self/exe", folder / "bromhub_tests");
    std::filesystem::permissions(folder / "bromhub_tests", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(folder / "bromini");
    {
        std::ofstream ini(folder / "bromini" / "Open.ini");
        ini << "[TLV]\nrevcheck=1\n[LOG]\nLOG_bin=1\nLOG_binerror=0\nLOG_HEART=true\nLOG_general=yes\n"
               "LOG_NetgateResult=\nLOG_Errorinfo=1\nLOG_DoTlvWorkCount=7\nLOG_PaserbufSize=no\n";
    }
    // The filter runs only this test in the child, and its output goes to a file for the checks
    // below.
    const std::string command = "BROMHUB_INI_CHILD=1 " + (folder / "bromhub_tests").string() +
                                " --gtest_filter=Log.InitReadsTheMaskFromOpenIniBesideTheExecutable > " +
                                (folder / "child.out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream out(folder / "child.out");
    const std::string childOutput((std::istreambuf_iterator<char>(out)), {});
    EXPECT_EQ(status, 0) << childOutput;
    // The child must report exactly one passing test, showing that it ran its own branch.
    EXPECT_NE(childOutput.find("[  PASSED  ] 1 test."), std::string::npos) << childOutput;
    std::ifstream log(folder / "child.log", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // The child's log holds the initialisation line, written because its kind is in the mask read
    // from the ini.
    EXPECT_NE(text.find("[信息]初始化日志完成!\r\n"), std::string::npos) << "kind LOG_Errorinfo is in the mask";
    std::filesystem::remove_all(folder);
}

// TALLY_HOME names the folder of bromini/Open.ini for hosts whose executable
// sits in a shared folder (an interpreter); an absolute log name is used as it
// stands.
TEST(Log, TallyHomeHoldsOpenIniAndAnAbsoluteLogNameStands) {
    // One folder holds Open.ini and another the log, showing that the two paths are independent.
    char home[] = "/tmp/bromhub-home-XXXXXX";
    char elsewhere[] = "/tmp/bromhub-log-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    ASSERT_NE(::mkdtemp(elsewhere), nullptr);
    std::filesystem::create_directory(std::filesystem::path(home) / "bromini");
    {
        std::ofstream ini(std::filesystem::path(home) / "bromini" / "Open.ini");
        ini << "[LOG]\nLOG_general=1\nLOG_Errorinfo=1\n";
    }
    const std::string logPath = std::string(elsewhere) + "/host.log";
    ::setenv("TALLY_HOME", home, 1);
    CLog::AfxUnInitLog();
    testsupport::TakeShown();
    BromInitLog(logPath.c_str());
    ::unsetenv("TALLY_HOME");
    // No message means the Open.ini was found.
    EXPECT_TRUE(testsupport::TakeShown().empty()) << "Open.ini found under TALLY_HOME";
    // Only the two kinds the ini turns on are in the mask.
    EXPECT_EQ(BromGetLogOutMask(), static_cast<uint32_t>(CLog::LOG_general | CLog::LOG_Errorinfo));
    BromUnInitLog();
    std::ifstream log(logPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // The absolute path is used as it stands: the log appears there, not under the module's
    // folder.
    EXPECT_NE(text.find("[信息]初始化日志完成!\r\n"), std::string::npos);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(elsewhere);
    // Restores the test program's log and its full mask.
    CLog::AfxInitLog(g_env->folder.c_str(), "engine.log");
    CLog::SetLogOutMask(0xFFFFFFFFu);
}

}  // namespace
}  // namespace bhtest
