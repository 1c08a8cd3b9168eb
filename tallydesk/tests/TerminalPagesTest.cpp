// The terminal, batch-numbering and score-display pages, driven offscreen
// against the simulated gateway over UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "CJFPtestDlg.h"
#include "DeskContext.h"
#include "DeskTestSupport.h"
#include "EngineBridge.h"
#include "RecordedMessages.h"
#include "TerminalCommon.h"
#include "TermonitorDlg2.h"
#include "TermonitorSetIdBatDlg.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace tallydesk;
namespace gs = gatewaysim;

// Upper bound in milliseconds for every QTest::qWaitFor poll below; a wait that runs out fails the
// assertion it guards instead of hanging the run.
constexpr int kLimitMs = 10000;

// Drains the message boxes recorded by testsupport::TakeShown and keeps only their texts, so each
// call sees only boxes shown since the previous call; Start and TearDown call it just to empty
// that record.
std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& s : testsupport::TakeShown()) out.push_back(s.text);
    return out;
}

// Matches a whole message text exactly, not a substring.
bool Has(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// ---- plain functions ----------------------------------------------------------------------------

TEST(KeypadIdParse, AnswersTheFirstBadField) {
    // Each case gives the three identifier fields and the index of the first field ParseKeypadId
    // should reject, 0 meaning none; rows with several bad fields check that the lowest index
    // wins, e.g. {"89", "20200230", "65536"} answers 1, and "20240229" is a valid leap day while
    // "20230229" is not.
    const struct {
        const char* type;
        const char* date;
        const char* serial;
        int bad;
    } cases[] = {
        {"88", "20200101", "1", 0},     {"255", "20240229", "65535", 0}, {"89", "20200101", "1", 1},
        {"", "20200101", "1", 1},       {"8x", "20200101", "1", 1},      {"88", "20200230", "1", 2},
        {"88", "20230229", "1", 2},     {"88", "2020011", "1", 2},       {"88", "202001011", "1", 2},
        {"88", "2020-1-1", "1", 2},     {"88", "20201301", "1", 2},      {"88", "20200100", "1", 2},
        {"88", "20200101", "65536", 3}, {"88", "20200101", "-1", 3},     {"88", "20200101", "", 3},
        {"88", "20200101", "1a", 3},    {"89", "20200230", "65536", 1},  {"88", "20200230", "65536", 2},
    };
    for (const auto& c : cases) {
        // The id starts non-zero, but the loop checks only the returned field index, not what is
        // written into it.
        TeshDevID_ id{1, 2, 3, 4, 5};
        EXPECT_EQ(ParseKeypadId(c.type, c.date, c.serial, &id), c.bad) << c.type << " " << c.date << " " << c.serial;
    }
    TeshDevID_ id{};
    // Leading and trailing spaces are accepted; 20240229 is stored as year 24, month 2, day 29,
    // and FormatKeypadId prints type, the six date digits and the serial in decimal, joined by
    // dashes.
    ASSERT_EQ(ParseKeypadId(" 88", "20240229", "513 ", &id), 0);
    EXPECT_EQ(id.type, 88);
    EXPECT_EQ(id.year, 24);
    EXPECT_EQ(id.month, 2);
    EXPECT_EQ(id.day, 29);
    EXPECT_EQ(id.serial, 513);
    EXPECT_EQ(FormatKeypadId(id).toStdString(), "88-240229-513");
}

TEST(TerminalTexts, PowerOffBoxStatusTextsAndFields) {
    // Numbers are clamped into 0..255 ("300" gives 255, "-4" gives 0), the no-auto-power-off entry
    // maps to 255, and non-numeric or empty text fails; v starts at 77 so a value left unwritten
    // would show.
    const struct {
        const char* text;
        bool ok;
        int value;
    } boxes[] = {{"30", true, 30},   {"不自动关机", true, 255}, {"0", true, 0},    {"255", true, 255},
                 {"300", true, 255}, {"-4", true, 0},           {"abc", false, 0}, {"", false, 0}};
    for (const auto& b : boxes) {
        uint8_t v = 77;
        EXPECT_EQ(ParsePowerOffTime(QString::fromUtf8(b.text), &v), b.ok) << b.text;
        if (b.ok) {
            EXPECT_EQ(v, b.value) << b.text;
        }
    }
    const char* statuses[] = {"成功", "系统忙", "设备未注册", "设备忙", "参数错误", "会话不存在", "未知", "未知"};
    // Status codes 0 to 5 each have their own text; s == 7 asks for code 200, so both 6 and 200
    // must give the same unknown text.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(ReplyStatusText(s == 7 ? 200 : s).toStdString(), statuses[s]);
    // 12 bytes at most, never half a character.
    EXPECT_EQ(Utf8Field(QStringLiteral("kv")), "kv");
    EXPECT_EQ(Utf8Field(QStringLiteral("abcdefghijklmn")), "abcdefghijkl");
    EXPECT_EQ(Utf8Field(QStringLiteral("终端终端终端")), "终端终端");    // 18 bytes: 4 characters fit
    // "ab" takes 2 bytes and each of these characters 3, so three of them reach 11 bytes; a fourth
    // would make 14, over the limit.
    EXPECT_EQ(Utf8Field(QStringLiteral("ab终端终端终端")), "ab终端终");  // 11 bytes, not 12 with a cut
}

TEST(TerminalTexts, ReplyLogTexts) {
    DevHardwareInfoEvent hw;
    hw.hasInfo = true;
    hw.info.DevID = {88, 20, 1, 1, 7};
    std::memcpy(hw.info.FeatureCode, "KEYPADSIM\0\0\0", 12);
    hw.info.PowOffTime = 15;
    std::memcpy(hw.info.DevName, "ABCDEFGHIJKL", 12);  // full: no terminating zero
    const uint8_t version[4] = {1, 2, 3, 4};
    std::memcpy(hw.info.Version, version, 4);
    // The text is checked piece by piece: a dashed header line, the feature code ending at its
    // first zero byte, the power-off time in decimal, then the 12-byte name read to its full
    // length, run straight into the dotted version bytes, and a closing rule of 55 dashes.
    const std::string t = DevHardwareInfoText(hw).toStdString();
    EXPECT_NE(t.find("获取终端硬件信息:-----------------------------------------\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("系统特征代码:KEYPADSIM\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("空闲自动关机时间:15\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("设备名称:ABCDEFGHIJKL设备嵌入式软件版本:1.2.3.4\r\n" + std::string(55, '-') + "\r\n"),
              std::string::npos)
        << t;

    SetDevHardwareInfoEvent set;
    set.hasInfo = true;
    set.reply.StatusCode = 3;
    set.info.DevID = {88, 20, 1, 1, 7};
    const std::string s = SetDevHardwareInfoText(set).toStdString();
    EXPECT_NE(s.find("状态：设备忙\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("设备嵌入式软件版本:0.0.0.0\r\n" + std::string(52, '-') + "\r\n"), std::string::npos) << s;

    LedEvent led;
    led.reply.StatusCode = 4;
    led.keypad = {88, 20, 1, 1, 7};
    // The LED reply line shows the numeric status, then its text: 4 followed by the
    // parameter-error text.
    EXPECT_NE(LedReplyText(led).toStdString().find(":LED指示4=参数错误\r\n"), std::string::npos);
}

TEST(TerminalTexts, LinkStatisticsPerKeypadAndAverages) {
    LinkStats stats;
    EXPECT_EQ(stats.DevSignalAverage(), 0.0);  // no reply: no division by zero
    // AddReply answers how many replies that keypad id has given so far, here 1, then 1 for id 2,
    // then 2 for id 1 again.
    EXPECT_EQ(stats.AddReply(1, 40, 60), 1);
    EXPECT_EQ(stats.AddReply(2, 50, 70), 1);
    EXPECT_EQ(stats.AddReply(1, 45, 62), 2);
    stats.CountRequest();
    EXPECT_EQ(stats.Replies(), 3);
    EXPECT_EQ(stats.Requests(), 1);
    EXPECT_EQ(stats.RepliesFrom(1), 2);
    EXPECT_EQ(stats.RepliesFrom(9), 0);
    // Averages run over every reply: device (40 + 50 + 45) / 3 = 45, gateway (60 + 70 + 62) / 3 =
    // 64.
    EXPECT_DOUBLE_EQ(stats.DevSignalAverage(), 45.0);
    EXPECT_DOUBLE_EQ(stats.GatewaySignalAverage(), 64.0);
    LinkTestBPRBody_ body{};
    body.DevID = {0x58, 20, 1, 1, 0x1A};
    body.TestCount = 3;
    body.DevSignal = 45;
    body.GatewaySignal = 62;
    // The identifier prints its fields in hex: 0x58 as 58, 20 as 14, the two 1s as 11 and 0x1A as
    // 1a. The receive count is the argument 2, not anything in stats. The body's DevSignal 45 and
    // GatewaySignal 62 print in that order, followed by the two averages from stats with two
    // decimals.
    const std::string t = LinkTestReplyText(body, 2, stats).toStdString();
    EXPECT_NE(
        t.find("终端ID：58-1411-1a\r\n发送次数：3\r\n接收次数：2\r\n网关接收信号强度：45\r\n终端接收信号强度：62\r\n"
               "网关信号平均值：45.00\r\n终端信号平均值：64.00"),
        std::string::npos)
        << t;
    // Reset clears the totals and the per-keypad counts alike.
    stats.Reset();
    EXPECT_EQ(stats.Replies(), 0);
    EXPECT_EQ(stats.RepliesFrom(1), 0);
}

TEST(KeypadSenderTest, RunsRequestsInOrderOffTheUiThreadAndReportsOnIt) {
    QObject receiver;
    std::vector<int> order;
    std::vector<std::string> threadNames;
    std::mutex m;
    int reported = 0;
    bool allOnUiThread = true;
    {
        // Each Post takes a function run on the sender's worker, which returns a sequence number,
        // and a callback that receives that number; order and threadNames are written from the
        // worker, hence the mutex.
        KeypadSender sender;
        for (int i = 0; i < 5; ++i) {
            sender.Post(
                &receiver,
                [&, i] {
                    char name[16] = {};
                    // Thread names are read into 16 bytes, terminator included, enough for the
                    // expected "desk-keypad".
                    pthread_getname_np(pthread_self(), name, sizeof name);
                    std::lock_guard<std::mutex> lock(m);
                    order.push_back(i);
                    threadNames.push_back(name);
                    return static_cast<unsigned short>(i + 1);
                },
                [&, i](unsigned short seq) {
                    // Every callback must run on the receiver's thread, here the test's own
                    // thread.
                    allOnUiThread = allOnUiThread && QThread::currentThread() == receiver.thread();
                    EXPECT_EQ(seq, i + 1);
                    ++reported;
                });
        }
        // qWaitFor spins the event loop, which is what delivers the queued callbacks; reported is
        // only touched on this thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return reported == 5; }, kLimitMs));
        EXPECT_EQ(sender.Pending(), 0);
    }
    EXPECT_TRUE(allOnUiThread);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& n : threadNames) EXPECT_EQ(n, "desk-keypad");

    // A sender going away drops what has not started and does not wait for it.
    std::atomic<int> ran{0};
    {
        KeypadSender sender;
        std::mutex gate;
        // The test holds the gate, so the first request blocks inside the worker until the lock is
        // released.
        std::unique_lock<std::mutex> hold(gate);
        sender.Post(&receiver, [&] {
            std::lock_guard<std::mutex> lock(gate);  // waits until the test lets go
            ++ran;
            return static_cast<unsigned short>(1);
        });
        for (int i = 0; i < 3; ++i)
            sender.Post(&receiver, [&] {
                ++ran;
                return static_cast<unsigned short>(1);
            });
        // Pending counts all four posted requests while the first is blocked, so every request is
        // queued before the sender is destroyed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sender.Pending() == 4; }, kLimitMs));
        hold.unlock();
        // The destructor runs here, perhaps before the first request has even
        // started: at most that one runs.
    }
    // Only the blocked first request may have run; the three queued behind it are dropped.
    EXPECT_LE(ran.load(), 1);
}

// ---- pages against the simulated gateway ---------------------------------------------------------

// One keypad request as the gateway received it.
struct Received {
    // Command byte of the frame header; Requests filters on it.
    uint8_t command;
    // Sequence number from the header; a frame whose number was already recorded is not recorded
    // again.
    uint16_t seqNo;
    // Device identifier in the frame header, checked for broadcast apart from the keypad named in
    // the body.
    gs::DeviceId header;
    gs::KeypadRequest request;
};

class TerminalPages : public ::testing::Test {
protected:
    // The simulator is set not to register at start, to register again only after an hour and to
    // use a heartbeat setting of 255, and gets `keypads` keypads starting at 0x58-20-1-1-1, whose
    // serials run 1, 2, 3 by the snapshot indices used below.
    void Start(size_t keypads) {
        gs::Config c;
        c.followSender = true;
        c.registerAtStart = false;
        c.registerRepeat = 1h;
        c.heartbeatSeconds = 255;
        c.keypads.count = keypads;
        c.keypads.first = {0x58, 20, 1, 1, 1};
        sim = std::make_unique<gs::Simulator>(c);
        // The hook runs on the simulator's worker; it records only keypad commands that decode, at
        // most once per sequence number, then returns what swallow decides, true meaning the
        // simulator does not answer.
        sim->SetRequestHook([this](const gs::Frame& f) {
            if (!gs::IsKeypadCommand(f.header.command)) return false;
            const auto r = gs::DecodeKeypadRequest(f.header.command, f.body);
            if (!r) return false;
            std::lock_guard<std::mutex> lock(mu);
            if (std::none_of(received.begin(), received.end(),
                             [&](const Received& x) { return x.seqNo == f.header.seqNo; }))
                received.push_back({f.header.command, f.header.seqNo, f.header.device, *r});
            // With no swallow set this is false and the simulator answers normally.
            return swallow && swallow(f, *r);
        });
        ASSERT_TRUE(sim->Start()) << sim->Error();
        desk = std::make_unique<desktest::EngineDesk>("[TLV]\nrevcheck=1\n");
        engine = &desk->engine;
        bridge = &desk->bridge;
        ctx = &desk->ctx;
        ASSERT_TRUE(desk->OpenUdp(*sim));
        // Discards any message boxes shown while the desk was opening.
        Messages();
    }

    void TearDown() override {
        {
            // The script may point at the test body's locals.
            std::lock_guard<std::mutex> lock(mu);
            swallow = nullptr;
        }
        // The pages are destroyed before the engine closes and the simulator stops, and desk goes
        // last because the pages were built on *ctx, which desk owns.
        terminal.reset();
        batch.reset();
        score.reset();
        if (engine) engine->Close();
        if (sim) sim->Stop();
        desk.reset();
        // Drops leftover messages so the next test starts from an empty record.
        Messages();
    }

    // Copies the matching entries under the lock, so callers can index the result while the
    // simulator's worker keeps appending.
    std::vector<Received> Requests(uint8_t command) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Received> out;
        for (const auto& r : received)
            if (r.command == command) out.push_back(r);
        return out;
    }
    size_t CountRequests(uint8_t command) { return Requests(command).size(); }

    template <typename W>
    W* Find(QWidget* page, const char* name) {
        // A child missing by that object name fails the current test with the name in the report.
        W* w = page->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // A real mouse click through QTest, so the button emits clicked just as it would from the
    // user.
    void Click(QWidget* page, const char* name) { QTest::mouseClick(Find<QPushButton>(page, name), Qt::LeftButton); }
    // setText emits textChanged, not textEdited, so any page reaction seen after this, such as the
    // name following the serial, hangs on textChanged.
    void Type(QWidget* page, const char* name, const QString& text) { Find<QLineEdit>(page, name)->setText(text); }

    // Waits for a message box with `text`; all messages shown so far are kept in `shown`.
    bool WaitMessage(const std::string& text) {
        // Messages drains the record, so texts seen in earlier polls are kept in shown; shown is
        // never cleared here, so waiting twice for the same text needs shown.clear() first.
        return QTest::qWaitFor(
            [&] {
                for (auto& m : Messages()) shown.push_back(m);
                return Has(shown, text);
            },
            kLimitMs);
    }

    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<desktest::EngineDesk> desk;
    // These point into desk and stay valid until desk.reset() in TearDown.
    DelvoInteraction* engine = nullptr;
    EngineBridge* bridge = nullptr;
    DeskContext* ctx = nullptr;
    std::unique_ptr<TermonitorDlg2> terminal;
    std::unique_ptr<TermonitorSetIdBatDlg> batch;
    std::unique_ptr<CJFPtestDlg> score;
    std::vector<std::string> shown;

    // Guards received and swallow, which the simulator's worker reads through the request hook.
    std::mutex mu;
    std::vector<Received> received;
    // Set before Start: true keeps the simulator from answering a request.
    std::function<bool(const gs::Frame&, const gs::KeypadRequest&)> swallow;
};

TEST_F(TerminalPages, BadIdentifierFieldsStopEveryButtonBeforeSending) {
    Start(1);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    // Each case names the button, the field spoiled for it, the bad value, and the only message
    // expected.
    const struct {
        const char* button;
        const char* field;
        const char* value;
        std::string message;
    } cases[] = {
        {"btnSetHw", "newType", "89", "设置终端硬件信息, 终端ID第1字段输入错误!"},
        {"btnSetHwNext", "newDate", "20200230", "设置终端硬件信息, 终端ID第2字段输入错误!"},
        {"btnPowOff", "targetSerial", "65536", "设置终端关机,目标终端ID第3字段输入错误!"},
        {"btnGetHw", "targetType", "89", "获取终端硬件信息,终端设备ID第1字段输入错误!"},
        {"btnGetStatus", "targetDate", "20200230", "获取终端状态信息,终端设备ID第2字段输入错误!"},
        {"btnGetResult", "targetSerial", "70000", "获取终端结果信息,终端设备ID第3字段输入错误!"},
        {"btnLed", "targetType", "1", "设置终端LED指示,终端设备ID第1字段输入错误!"},
        {"btnScore", "targetDate", "2020", "设置终端分数显示,终端设备ID第2字段输入错误!"},
        {"btnTimerReset", "targetSerial", "x", "计时复位,终端设备ID第3字段输入错误!"},
        {"btnTimerStart", "targetType", "0", "计时开始,终端设备ID第1字段输入错误!"},
        {"btnLinkTest", "targetDate", "19991332", "启动终端链路测试,终端设备ID第2字段输入错误!"},
        // Broadcast does not apply to the stored-result query.
        {"btnGetResult", "targetType", "89", "获取终端结果信息,终端设备ID第1字段输入错误!"},
    };
    for (const auto& c : cases) {
        // The field's value is saved and put back after the click, so each case spoils exactly one
        // field.
        const QString before = Find<QLineEdit>(terminal.get(), c.field)->text();
        // Broadcast is checked only for the result query, to show it still validates its
        // identifier; every other button runs with broadcast off so its target fields are read.
        Find<QCheckBox>(terminal.get(), "broadcast")->setChecked(std::string(c.button) == "btnGetResult");
        Type(terminal.get(), c.field, QString::fromUtf8(c.value));
        Click(terminal.get(), c.button);
        const auto m = Messages();
        // Exactly one message box and nothing else per click.
        EXPECT_EQ(m, std::vector<std::string>{c.message}) << c.button;
        Type(terminal.get(), c.field, before);
    }
    EXPECT_FALSE(terminal->LinkTestRunning());
    // The time check comes before anything goes out: 65536 has low 16 bits 0,
    // 65537 would have been cut to 1.
    for (const char* seconds : {"65536", "65537", "0", "abc"}) {
        Type(terminal.get(), "seconds", QString::fromLatin1(seconds));
        Click(terminal.get(), "btnTimerStart");
        EXPECT_EQ(Messages(), std::vector<std::string>{"计时时间必须大于0小于等于65535"}) << seconds;
    }
    for (const char* question : {"", "0", "-3", "65537"}) {
        // Empty, zero, negative and 65537 are all rejected as question numbers.
        Type(terminal.get(), "question", QString::fromLatin1(question));
        Click(terminal.get(), "btnGetResult");
        EXPECT_EQ(Messages(), std::vector<std::string>{"获取终端结果信息,题号输入错误!"}) << question;
    }
    // Text that is not a number fails ParsePowerOffTime, so setting hardware stops at the
    // power-off box.
    Find<QComboBox>(terminal.get(), "powerOff")->setEditText(QStringLiteral("soon"));
    Click(terminal.get(), "btnSetHw");
    EXPECT_EQ(Messages(), std::vector<std::string>{"设置终端硬件信息,空闲自动关机时间输入错误!"});
    // Nothing reached the gateway.
    EXPECT_TRUE(Requests(0x40).empty() && Requests(0x41).empty() && Requests(0x43).empty() && Requests(0x52).empty() &&
                Requests(0x60).empty());
}

TEST_F(TerminalPages, SetHardwareSendsThePowerOffBoxValueAndShowsTheReply) {
    Start(3);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    auto* powerOff = Find<QComboBox>(terminal.get(), "powerOff");
    auto* status = Find<QLabel>(terminal.get(), "statusLine");
    // Typing the serial names the keypad with four digits.
    Type(terminal.get(), "newSerial", QStringLiteral("2"));
    // The name follows the serial, zero-padded to four digits.
    EXPECT_EQ(Find<QLineEdit>(terminal.get(), "devName")->text(), QStringLiteral("0002"));
    powerOff->setEditText(QStringLiteral("30"));
    // LogMark records the log's current end, so LogSince reads only what was written after it.
    const size_t mark = desktest::LogMark();
    Click(terminal.get(), "btnSetHw");
    // The status line names the serial that was set, in brackets.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == QStringLiteral("【2】 ID 设置成功!"); }, kLimitMs));
    auto sets = Requests(0x40);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].request.powerOffTime, 30);
    EXPECT_EQ(sets[0].request.target, (gs::DeviceId{0x58, 20, 1, 1, 2}));
    // The header carries the broadcast identifier even though the body names a single keypad.
    EXPECT_TRUE(sets[0].header.IsBroadcast());
    // "kv" comes from the page's own feature code field, which this test never types into.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sets[0].request.featureCode), 2), "kv");
    // The name goes out as the four digits followed by a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sets[0].request.name), 5), std::string("0002\0", 5));
    // The log line comes after the status line, so it needs its own wait.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return desktest::LogSince(mark).find("【2】 ID 设置 发送成!") != std::string::npos; }, kLimitMs));
    const std::string log = desktest::LogSince(mark);
    EXPECT_NE(log.find("设置终端硬件信息结果"), std::string::npos);
    EXPECT_NE(log.find("状态：成功"), std::string::npos);
    EXPECT_NE(log.find("系统特征代码:kv"), std::string::npos);

    // "下一个" steps the serial (and the name) first; "不自动关机" sends 255.
    powerOff->setCurrentIndex(powerOff->findText(QStringLiteral("不自动关机")));
    Click(terminal.get(), "btnSetHwNext");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == QStringLiteral("【3】 ID 设置成功!"); }, kLimitMs));
    sets = Requests(0x40);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].request.powerOffTime, 255);
    EXPECT_EQ(sets[1].request.target.serial, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sets[1].request.name), 4), "0003");
    // Index 2 of the snapshot is serial 3, the keypad just set.
    EXPECT_EQ(sim->Snapshot().keypads[2].powerOffTime, 255);
    EXPECT_TRUE(Messages().empty());  // a successful set only logs

    // A refusal names no keypad: the status line says it failed.
    sim->RefuseKeypadNext(1, gs::status::kDeviceBusy);
    Click(terminal.get(), "btnSetHw");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == QStringLiteral("ID 设置失败!设备忙"); }, kLimitMs));
}

TEST_F(TerminalPages, KeypadRequestsCarryTheirArgumentsAndEndInAMessage) {
    Start(2);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    // Serial 2 is the second keypad, index 1 in the snapshot.
    Type(terminal.get(), "targetSerial", QStringLiteral("2"));

    const size_t mark = desktest::LogMark();
    Click(terminal.get(), "btnGetHw");
    ASSERT_TRUE(WaitMessage("发送获取终端硬件信息成功!"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return desktest::LogSince(mark).find("设备嵌入式软件版本:1.0.0.0") != std::string::npos; }, kLimitMs));
    EXPECT_NE(desktest::LogSince(mark).find("系统特征代码:KEYPADSIM\r\n"), std::string::npos);

    // Combo index 3 is the value the simulated keypad stores as its LED setting.
    Find<QComboBox>(terminal.get(), "led")->setCurrentIndex(3);
    Click(terminal.get(), "btnLed");
    // The success message ends with the target identifier: type 0x58 printed in decimal as 88,
    // then the date digits and the serial.
    ASSERT_TRUE(WaitMessage("设置终端LED指示,发送成功!88-200101-2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktest::LogSince(mark).find(":LED指示0=成功") != std::string::npos; },
                                kLimitMs));
    EXPECT_EQ(sim->Snapshot().keypads[1].led, 3);

    Type(terminal.get(), "question", QStringLiteral("3"));
    Click(terminal.get(), "btnGetResult");
    ASSERT_TRUE(WaitMessage("发送获取终端结果信息成功!"));
    ASSERT_EQ(CountRequests(0x52), 1u);
    // Question 3 typed on the page goes out as 2.
    EXPECT_EQ(Requests(0x52)[0].request.question, 2);

    Type(terminal.get(), "score", QStringLiteral("87.5"));
    Click(terminal.get(), "btnScore");
    ASSERT_TRUE(WaitMessage("发送终端分数显示成功!\r\n88-200101-2"));
    EXPECT_DOUBLE_EQ(Requests(0x43).back().request.score.Value(), 88.0);  // no digits after the point

    Find<QCheckBox>(terminal.get(), "countUp")->setChecked(true);
    Type(terminal.get(), "seconds", QStringLiteral("65535"));
    Click(terminal.get(), "btnTimerStart");
    ASSERT_TRUE(WaitMessage("发送成功!"));
    auto timer = Requests(0x43).back().request;
    // With count-up checked, starting sends display kind 1, timer action 1, and the typed seconds.
    EXPECT_EQ(timer.displayKind, 1);
    EXPECT_EQ(timer.timerAction, 1);
    EXPECT_EQ(timer.timerValue, 65535);
    // The same success text comes again next, so earlier sightings are cleared first.
    shown.clear();
    Find<QCheckBox>(terminal.get(), "countUp")->setChecked(false);
    Click(terminal.get(), "btnTimerPause");
    ASSERT_TRUE(WaitMessage("发送成功!"));
    timer = Requests(0x43).back().request;
    // Pause sends display kind 2 and action 2 with a zero timer value, whatever the seconds box
    // holds.
    EXPECT_EQ(timer.displayKind, 2);
    EXPECT_EQ(timer.timerAction, 2);
    EXPECT_EQ(timer.timerValue, 0);

    // Broadcast powers every keypad off; the request names the keypad
    // (here all of them) first.
    Find<QCheckBox>(terminal.get(), "broadcast")->setChecked(true);
    Click(terminal.get(), "btnPowOff");
    ASSERT_TRUE(WaitMessage("发送设置终端关机成功!"));
    EXPECT_TRUE(Requests(0x41).back().request.target.IsBroadcast());
    ASSERT_TRUE(
        sim->WaitFor([](const gs::Observed& o) { return o.keypads[0].poweredOff && o.keypads[1].poweredOff; }, 10s));

    // A closed engine refuses: the failure texts.
    engine->Close();
    // With the engine closed, each button reports its failure text instead of sending.
    Click(terminal.get(), "btnGetStatus");
    ASSERT_TRUE(WaitMessage("发送获取终端状态信息失败!"));
    Click(terminal.get(), "btnSetHw");
    ASSERT_TRUE(WaitMessage("设置终端硬件信息,发送设置失败"));
}

TEST_F(TerminalPages, LinkTestKeepsRunningStatistics) {
    Start(2);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    Type(terminal.get(), "targetSerial", QStringLiteral("2"));
    // The interval is in milliseconds between timer-driven sends.
    Type(terminal.get(), "linkInterval", QStringLiteral("100"));
    auto* button = Find<QPushButton>(terminal.get(), "btnLinkTest");
    Click(terminal.get(), "btnLinkTest");
    ASSERT_TRUE(WaitMessage("发送启动终端链路测试成功!"));
    EXPECT_TRUE(terminal->LinkTestRunning());
    EXPECT_EQ(button->text(), QStringLiteral("停止测试"));
    // Each reply of the target carries the exchange on at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->Stats().Replies() >= 20; }, kLimitMs));
    Click(terminal.get(), "btnLinkTest");
    EXPECT_FALSE(terminal->LinkTestRunning());
    EXPECT_EQ(button->text(), QStringLiteral("启动测试"));

    const LinkStats& stats = terminal->Stats();
    const gs::Keypad k = sim->Snapshot().keypads[1];
    // Every reply counted came from serial 2, the only keypad targeted.
    EXPECT_EQ(stats.RepliesFrom(2), stats.Replies());
    EXPECT_EQ(stats.RepliesFrom(1), 0);
    // The simulated keypad answers with fixed signal values, so each average equals them exactly.
    EXPECT_DOUBLE_EQ(stats.DevSignalAverage(), k.signal);
    EXPECT_DOUBLE_EQ(stats.GatewaySignalAverage(), k.gatewaySignal);
    // Requests count both timer sends and follow-ups, so they never fall behind replies.
    EXPECT_GE(stats.Requests(), stats.Replies());
    // The follow-ups name the gateway by the broadcast identifier, and carry
    // the counters on.
    const auto tests = Requests(0x60);
    ASSERT_GE(tests.size(), 20u);
    for (const auto& t : tests) {
        EXPECT_TRUE(t.header.IsBroadcast());
        EXPECT_EQ(t.request.target.serial, 2);
    }
    // The first request has no reply behind it: counter 1, signal 0; the second carries counter 2,
    // one reply, and the signal from that reply.
    EXPECT_EQ(tests[0].request.sendCounter, 1);
    EXPECT_EQ(tests[0].request.signal, 0);
    EXPECT_EQ(tests[1].request.sendCounter, 2);
    EXPECT_EQ(tests[1].request.replyCounter, 1);
    EXPECT_EQ(tests[1].request.signal, k.signal);
    // Stopped means stopped: a reply arriving later changes nothing.
    const int replies = stats.Replies();
    LinkTestEvent late{};
    late.body.DevID = {0x58, 20, 1, 1, 2};
    // A reply emitted straight on the bridge after stopping must leave the statistics as they are.
    emit bridge->linkTest(late);
    EXPECT_EQ(terminal->Stats().Replies(), replies);
    const std::string log = desktest::LogText();
    // Replies from earlier are logged with the identifier in hex: 20 as 14, 1 and 1 as 11, serial
    // 2 as 2.
    EXPECT_NE(log.find("终端ID：58-1411-2\r\n"), std::string::npos);
}

TEST_F(TerminalPages, LinkTestStopsWhenASendFails) {
    Start(1);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    Type(terminal.get(), "linkInterval", QStringLiteral("50"));
    auto* button = Find<QPushButton>(terminal.get(), "btnLinkTest");
    // A keypad that does not answer: only the timer sends.
    {
        std::lock_guard<std::mutex> lock(mu);
        // Swallowing every request means no reply ever drives the exchange, so only the timer
        // sends.
        swallow = [](const gs::Frame&, const gs::KeypadRequest&) { return true; };
    }
    Click(terminal.get(), "btnLinkTest");
    ASSERT_TRUE(WaitMessage("发送启动终端链路测试成功!"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->Stats().Requests() >= 3; }, kLimitMs));
    EXPECT_EQ(terminal->Stats().Replies(), 0);
    const size_t mark = desktest::LogMark();
    // Closing the engine makes the next timer send fail, which stops the test and logs the stop.
    engine->Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !terminal->LinkTestRunning(); }, kLimitMs));
    EXPECT_EQ(button->text(), QStringLiteral("启动测试"));
    EXPECT_NE(desktest::LogSince(mark).find("发送终端链路测试失败!测试停止!"), std::string::npos);
    // Starting on a closed engine fails and leaves the test stopped.
    Click(terminal.get(), "btnLinkTest");
    // Starting again on the closed engine fails at once and leaves the button ready to start.
    ASSERT_TRUE(WaitMessage("启动终端链路测试测试失败!"));
    EXPECT_FALSE(terminal->LinkTestRunning());
    EXPECT_EQ(button->text(), QStringLiteral("启动测试"));
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(TerminalPages, BatchNumbersTenKeypadsThroughALateAndASilentOne) {
    // Keypad 4 lets its first request go unanswered (it answers the repeat);
    // keypad 10 never answers.
    std::set<uint16_t> ignoredFor4;
    // The first request to keypad 4 is swallowed and its sequence number remembered, so a repeat
    // with the same number is swallowed too; a request with a new number gets through. Swallow is
    // set before Start, so no worker can read it yet and no lock is needed.
    swallow = [&ignoredFor4](const gs::Frame& f, const gs::KeypadRequest& r) {
        if (f.header.command != 0x40) return false;
        if (r.target.serial == 10) return true;
        if (r.target.serial == 4 && (ignoredFor4.empty() || ignoredFor4.count(f.header.seqNo))) {
            ignoredFor4.insert(f.header.seqNo);
            return true;
        }
        return false;
    };
    Start(10);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    batch = std::make_unique<TermonitorSetIdBatDlg>(*ctx);
    // The two pages know each other: a set reply goes to the batch while it is active, and to the
    // terminal page's status line otherwise.
    terminal->SetBatchPage(batch.get());
    batch->SetTerminalPage(terminal.get());
    // The tick sets how soon a row without a reply counts as timed out and is sent again.
    batch->SetTickInterval(200);
    auto* list = Find<QTableWidget>(batch.get(), "list");
    auto* start = Find<QPushButton>(batch.get(), "btnStart");

    Click(batch.get(), "btnStart");
    // No feature code typed: the run refuses before building the list.
    EXPECT_EQ(Messages(), std::vector<std::string>{"请输入特征码!"});
    Type(batch.get(), "featureCode", QStringLiteral("CLASS7"));
    // An end below the start: an empty list, nothing sent.
    Type(batch.get(), "startSerial", QStringLiteral("5"));
    Type(batch.get(), "endSerial", QStringLiteral("4"));
    Click(batch.get(), "btnStart");
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(batch->IsActive());
    Type(batch.get(), "startSerial", QStringLiteral("1"));
    Type(batch.get(), "endSerial", QStringLiteral("10"));
    Type(batch.get(), "startDate", QStringLiteral("20200230"));
    Click(batch.get(), "btnStart");
    EXPECT_EQ(Messages(), std::vector<std::string>{"终端起始ID第2字段输入错误!"});
    Type(batch.get(), "startDate", QStringLiteral("20200101"));
    // The end date follows the start date as it is typed.
    EXPECT_EQ(Find<QLineEdit>(batch.get(), "endDate")->text(), QStringLiteral("20200101"));
    Type(batch.get(), "endSerial", QStringLiteral("65536"));
    Click(batch.get(), "btnStart");
    EXPECT_EQ(Messages(), std::vector<std::string>{"终端结束ID第3字段输入错误!"});
    Type(batch.get(), "endSerial", QStringLiteral("10"));
    // None of the refused starts sent anything.
    EXPECT_EQ(CountRequests(0x40), 0u);

    const size_t mark = desktest::LogMark();
    Click(batch.get(), "btnStart");
    // One row per serial from 1 to 10; column 3 holds the name "D" plus the serial, column 1 the
    // serial.
    ASSERT_EQ(list->rowCount(), 10);
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(list->item(0, 3)->text(), QStringLiteral("D1"));
    EXPECT_EQ(list->item(9, 1)->text(), QStringLiteral("10"));
    // Rows 1 to 9 succeed; the last keeps being sent again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch->CurrentRow() >= 5; }, kLimitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch->CurrentRow() == 9; }, kLimitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch->Attempts() >= 2; }, kLimitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch->Attempts() >= 3; }, kLimitMs));
    Click(batch.get(), "btnStop");
    EXPECT_FALSE(batch->IsActive());
    EXPECT_TRUE(start->isEnabled());
    for (int r = 0; r < 9; ++r) {
        EXPECT_EQ(list->item(r, 4)->text(), QStringLiteral("完成")) << r;
        EXPECT_EQ(list->item(r, 5)->text(), QStringLiteral("成功")) << r;
        EXPECT_EQ(list->item(r, 0)->background().color(), TermonitorSetIdBatDlg::kDoneColor) << r;
    }
    // Row 9, keypad 10, is still being sent and has no result.
    EXPECT_TRUE(list->item(9, 4)->text().endsWith(QStringLiteral("Send..")));
    EXPECT_TRUE(list->item(9, 5)->text().isEmpty());
    EXPECT_EQ(list->item(9, 0)->background().color(), TermonitorSetIdBatDlg::kSendingColor);

    const gs::Observed o = sim->Snapshot();
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.keypads[k].featureCode.data()), 6), "CLASS7") << k;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.keypads[k].name.data())), "D" + std::to_string(k + 1));
        // No power-off time was typed, so each set carries 15.
        EXPECT_EQ(o.keypads[k].powerOffTime, 15);
    }
    EXPECT_NE(std::string(reinterpret_cast<const char*>(o.keypads[9].featureCode.data()), 6), "CLASS7");
    const std::string log = desktest::LogSince(mark);
    // Row 3, keypad 4, timed out once and was sent again, then succeeded.
    EXPECT_NE(log.find("批量设置终端编号，接收命令超时，准备发送[Row=3,次=1]!"), std::string::npos);
    EXPECT_NE(log.find("批量设置终端编号，[tid=4]成功!准备设置下一条!"), std::string::npos);
    EXPECT_NE(log.find("批量设置终端编号，接收命令超时，准备发送[Row=9,次=2]!"), std::string::npos);
    EXPECT_NE(log.find("批量设置终端编号，用户停止发送!!"), std::string::npos);
    // The run was stopped by the user, so the all-sent line never appears.
    EXPECT_EQ(log.find("全部发送完"), std::string::npos);
    // Keypad 10 was asked again after its time-out.
    std::set<uint16_t> seqFor10;
    for (const auto& r : Requests(0x40))
        if (r.request.target.serial == 10) seqFor10.insert(r.seqNo);
    // Each resend to keypad 10 used a new sequence number, which is why at least two distinct
    // numbers appear.
    EXPECT_GE(seqFor10.size(), 2u);
}

TEST_F(TerminalPages, BatchRunEndsAfterTheLastRowAndIgnoresOtherRowsReplies) {
    Start(3);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    batch = std::make_unique<TermonitorSetIdBatDlg>(*ctx);
    terminal->SetBatchPage(batch.get());
    batch->SetTerminalPage(terminal.get());
    auto* list = Find<QTableWidget>(batch.get(), "list");
    Type(batch.get(), "featureCode", QStringLiteral("kv"));
    Type(batch.get(), "endSerial", QStringLiteral("3"));
    Type(batch.get(), "powerOff", QStringLiteral("999"));  // clamped to 255
    // The current row's keypad is held back, so a reply for another row
    // arrives while the run waits on the current one.
    std::atomic<bool> hold{true};
    {
        // The lock is taken because the simulator's worker is already running and reads swallow
        // through the hook.
        std::lock_guard<std::mutex> lock(mu);  // the simulator's worker reads it
        swallow = [&hold](const gs::Frame&, const gs::KeypadRequest&) { return hold.load(); };
    }
    const size_t mark = desktest::LogMark();
    Click(batch.get(), "btnStart");
    ASSERT_TRUE(batch->IsActive());
    // OnSetReply takes the status and then the keypad serial; a success for serial 3 while row 0
    // is current is logged but leaves the row and row 2's result unchanged.
    batch->OnSetReply(0, 3);
    EXPECT_EQ(batch->CurrentRow(), 0);
    EXPECT_TRUE(list->item(2, 5)->text().isEmpty());
    EXPECT_NE(desktest::LogSince(mark).find("批量设置终端编号，[tid=3]成功!"), std::string::npos);
    // A failure status for the current row: "失败" and sent again at once.
    const int attempts = batch->Attempts();
    // A failure status for serial 1, the current row, marks it failed and sends it again at once,
    // one more attempt.
    batch->OnSetReply(4, 1);
    EXPECT_EQ(list->item(0, 5)->text(), QStringLiteral("失败"));
    EXPECT_EQ(batch->Attempts(), attempts + 1);
    // Releasing the hold lets the simulator answer, so the run finishes all three rows.
    hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !batch->IsActive(); }, kLimitMs));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(list->item(r, 5)->text(), QStringLiteral("成功")) << r;
    EXPECT_NE(desktest::LogSince(mark).find("批量设置终端编号，全部发送完,停止发送!!"), std::string::npos);
    // Index 2 is serial 3; the typed 999 arrived clamped to 255.
    EXPECT_EQ(sim->Snapshot().keypads[2].powerOffTime, 255);
    // Not active: a set reply goes to the terminal page's status line.
    Click(terminal.get(), "btnSetHw");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Find<QLabel>(terminal.get(), "statusLine")->text() == QStringLiteral("【1】 ID 设置成功!"); },
        kLimitMs));
}

TEST_F(TerminalPages, BatchRowRefusedByTheGatewayIsSentAgainAfterItsTimeOut) {
    Start(2);
    terminal = std::make_unique<TermonitorDlg2>(*ctx);
    batch = std::make_unique<TermonitorSetIdBatDlg>(*ctx);
    terminal->SetBatchPage(batch.get());
    batch->SetTerminalPage(terminal.get());
    batch->SetTickInterval(50);
    auto* list = Find<QTableWidget>(batch.get(), "list");
    Type(batch.get(), "featureCode", QStringLiteral("kv"));
    Type(batch.get(), "endSerial", QStringLiteral("2"));
    // The gateway refuses the first keypad request with system busy; the refusal names no keypad,
    // so row 0 is only sent again after its time-out.
    sim->RefuseKeypadNext(1, gs::status::kSystemBusy);
    const size_t mark = desktest::LogMark();
    Click(batch.get(), "btnStart");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !batch->IsActive(); }, kLimitMs));
    for (int r = 0; r < 2; ++r) EXPECT_EQ(list->item(r, 5)->text(), QStringLiteral("成功")) << r;
    const std::string log = desktest::LogSince(mark);
    EXPECT_NE(log.find("批量设置终端编号，接收命令超时，准备发送[Row=0,次=1]!"), std::string::npos);
    // The refusal named no keypad and was not taken for any row.
    EXPECT_EQ(log.find("[tid=0]"), std::string::npos);
    EXPECT_EQ(sim->Snapshot().keypadRefusals, 1u);
}

TEST_F(TerminalPages, BatchAndScorePagesNeedAnOpenEngine) {
    Start(1);
    engine->Close();
    batch = std::make_unique<TermonitorSetIdBatDlg>(*ctx);
    score = std::make_unique<CJFPtestDlg>(*ctx);
    Type(batch.get(), "featureCode", QStringLiteral("kv"));
    Click(batch.get(), "btnStart");
    Click(score.get(), "btnStart");
    // With the engine closed, both pages show the same connect message and neither starts.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"请连接设备 !", "请连接设备 !"}));
    EXPECT_FALSE(batch->IsActive());
    EXPECT_FALSE(score->Running());
}

TEST_F(TerminalPages, ScoreTestSendsRisingScoresToEachDisplayInTurn) {
    Start(3);
    score = std::make_unique<CJFPtestDlg>(*ctx);
    auto* list = Find<QTableWidget>(score.get(), "list");
    Type(score.get(), "endSerial", QStringLiteral("3"));
    // An interval of 49 ms is under the 50 ms minimum.
    Type(score.get(), "interval", QStringLiteral("49"));
    Click(score.get(), "btnStart");
    EXPECT_EQ(Messages(), std::vector<std::string>{"发送间隔不能小于50毫秒"});
    EXPECT_FALSE(score->Running());
    // Start serial 4 above end serial 3 leaves no score displays in the range.
    Type(score.get(), "startSerial", QStringLiteral("4"));
    Click(score.get(), "btnStart");
    EXPECT_EQ(Messages(), std::vector<std::string>{"地址范围内计分屏个数为0"});
    Type(score.get(), "startSerial", QStringLiteral("1"));
    Type(score.get(), "startType", QStringLiteral("89"));
    Click(score.get(), "btnStart");
    EXPECT_EQ(Messages(), std::vector<std::string>{"计分屏起始ID第1字段输入错误!"});
    Type(score.get(), "startType", QStringLiteral("88"));
    // None of the refused starts sent a score.
    EXPECT_EQ(CountRequests(0x43), 0u);

    Type(score.get(), "interval", QStringLiteral("50"));
    Click(score.get(), "btnStart");
    ASSERT_TRUE(score->Running());
    EXPECT_EQ(score->Interval(), 50);
    EXPECT_EQ(list->rowCount(), 3);
    EXPECT_FALSE(Find<QPushButton>(score.get(), "btnStart")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return CountRequests(0x43) >= 7; }, kLimitMs));
    Click(score.get(), "btnStop");
    EXPECT_FALSE(score->Running());
    EXPECT_TRUE(Find<QPushButton>(score.get(), "btnStart")->isEnabled());

    const auto frames = Requests(0x43);
    // The score rises by 10 after each full pass over the three displays: 0, 0, 0, then 10, 10,
    // 10, then 20.
    const double scores[] = {0, 0, 0, 10, 10, 10, 20};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(frames[i].request.displayKind, 0) << i;
        // The target cycles through serials 1, 2, 3, as 1 + i % 3 gives.
        EXPECT_EQ(frames[i].request.target, (gs::DeviceId{0x58, 20, 1, 1, static_cast<uint16_t>(1 + i % 3)})) << i;
        EXPECT_DOUBLE_EQ(frames[i].request.score.Value(), scores[i]) << i;
    }
    // The request on its way when the test stopped still reports.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->item(0, 1)->text() == QStringLiteral("20.000 OK"); }, kLimitMs));
    // Row 2 last received 10 before the run stopped.
    EXPECT_EQ(list->item(2, 1)->text(), QStringLiteral("10.000 OK"));
    const std::string log = desktest::LogText();
    EXPECT_NE(log.find("计分屏批量测试，用户启动!"), std::string::npos);
    // In this log line the serial is printed with two digits, 01.
    EXPECT_NE(log.find("自动发送终端[[DEC]88-200101-01]分数[0.000000]成功!"), std::string::npos);
    EXPECT_NE(log.find("计分屏批量测试，用户停止!"), std::string::npos);
}

}  // namespace
