// The gateway page and its network settings dialog: the texts and blocks it
// builds, and the real widgets driving an engine opened against the simulated
// gateway over UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "DeskContext.h"
#include "DeskTestSupport.h"
#include "EngineBridge.h"
#include "NetGageMagerDlg2.h"
#include "NetGateSetIp.h"
#include "RecordedMessages.h"
#include "delvocore/DelvoInteraction.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace tallydesk;
using namespace tallydesk::gatewaypage;
namespace gs = gatewaysim;

using desktest::WaitUntil;

// Takes the recorded message-box texts in the order they were shown. The recorder is emptied each
// time, so each call sees only what was shown since the previous call.
std::vector<std::string> ShownTexts() {
    std::vector<std::string> texts;
    for (const auto& s : testsupport::TakeShown()) texts.push_back(s.text);
    return texts;
}

// Arguments are in field order: type, two-digit year, month, day, serial.
TeshDevID_ Id(uint8_t type, uint8_t year, uint8_t month, uint8_t day, uint16_t serial) {
    return {type, year, month, day, serial};
}

// ---- what needs no widget ------------------------------------------------------

TEST(DeskGatewayTexts, PowerOffValueOfTheChoiceText) {
    const struct {
        const char* text;
        std::optional<uint8_t> value;
    } cases[] = {
        {"不自动关机", 255},
        {"使用设备缺省时间关机", 0},
        {"30", 30},
        {" 254 ", 254},
        {"1", 1},
        {"0", 0},
        {"255", 255},
        {"256", std::nullopt},
        {"300", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"3O", std::nullopt},
        {"1e2", std::nullopt},
    };
    // The two choice texts map to 255 and 0. Numbers, trimmed of spaces, are accepted from 0 to
    // 255. Anything else gives no value, including "256", the empty text, "-1", "3O" with a letter
    // O, and "1e2".
    for (const auto& c : cases) EXPECT_EQ(PowerOffValue(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(DeskGatewayTexts, HardwareBodyCutsTextsAtWholeCharacters) {
    // 11 bytes and a zero at most; a three-byte character that would reach
    // byte 12 is left out whole.
    const SetHardwareInfoBodyEx_ body = BuildHardwareBody(Id(0x58, 24, 3, 1, 7), QStringLiteral("abcdefghijklmn"),
                                                          QStringLiteral("教室一二三四"), 5, 30, 1, 1);
    // The 14-letter name keeps its first 11 bytes, and byte 12 is the zero.
    EXPECT_EQ(std::string(body.Info.DevName, 12), std::string("abcdefghijk\0", 12));
    EXPECT_EQ(std::string(body.Info.FeatureCode), "教室一");  // 9 bytes; a fourth would make 12
    EXPECT_EQ(body.Info.FeatureCode[9], 0);
    EXPECT_EQ(body.Info.Channel, 5);
    EXPECT_EQ(body.Info.PowOffDelay, 30);
    // The last two arguments become bits: (1,1) gives 3, (1,0) gives 1 and (0,1) gives 2. The
    // first argument sets the low bit and the second the next.
    EXPECT_EQ(body.Info.Flags, 3);
    EXPECT_EQ(body.DevID.serial, 7);
    EXPECT_EQ(BuildHardwareBody({}, {}, {}, 0, 0, 1, 0).Info.Flags, 1);
    EXPECT_EQ(BuildHardwareBody({}, {}, {}, 0, 0, 0, 1).Info.Flags, 2);
}

TEST(DeskGatewayTexts, HardwareReplyShowsFlagsAndPowerOff) {
    HardwareInfoEvent e;
    e.hasInfo = true;
    std::memcpy(e.info.DevName, "room-7", 6);
    // A feature code that fills all 12 bytes with no zero must still show whole, so the text is
    // cut at the field's length, not at a zero.
    std::memcpy(e.info.FeatureCode, "ABCDEFGHIJKL", 12);  // fills its field, no zero
    e.info.Channel = 3;
    e.info.PowOffDelay = 255;
    e.info.Flags = 3;
    const QString t = HardwareReplyText(e);
    // The channel is shown with its frequency in 6 MHz steps from 2396 MHz; channel 3 gives 2396 +
    // 18 = 2414. Power-off 255 and flags 3 pick the texts shown.
    EXPECT_EQ(t, QStringLiteral("获取网关硬件信息成功:-----------------------------\r\n"
                                "设备名称:room-7\r\n特征码:ABCDEFGHIJKL\r\n频道号:3 (2414MHz)\r\n"
                                "终端无按键动作后,延时自动关机时间:不自动关机\r\n"
                                "按键时蜂鸣器模式控制:按键时鸣叫\r\n状态报告模式控制:终端定时自动发送状态报告\r\n") +
                     QString(39, QLatin1Char('-')) + QStringLiteral("\r\n获取硬件信息成功!\r\n"));
    e.info.PowOffDelay = 0;
    e.info.Flags = 0;
    EXPECT_TRUE(HardwareReplyText(e).contains(QStringLiteral("延时自动关机时间:设备缺省时间关机\r\n")));
    EXPECT_TRUE(HardwareReplyText(e).contains(QStringLiteral("按键时蜂鸣器模式控制:无反应\r\n")));
    EXPECT_TRUE(HardwareReplyText(e).contains(QStringLiteral("状态报告模式控制:不自动发送状态报告\r\n")));
    e.info.PowOffDelay = 30;
    EXPECT_TRUE(HardwareReplyText(e).contains(QStringLiteral("延时自动关机时间:30\r\n")));
    e.reply.StatusCode = 4;
    // With a nonzero status only the failure line is built, whatever the information holds.
    EXPECT_EQ(HardwareReplyText(e), QStringLiteral("获取硬件信息失败!StatusCode=4"));
}

TEST(DeskGatewayTexts, GetIpReplyShowsAddressesMostSignificantFirst) {
    GetIpInfoEvent e;
    e.hasIp = true;
    // The address fields are read in host order, so 0xC0A800C8 prints as 192.168.0.200. The server
    // address alone is in network order, hence htonl on 0xC0A80064, giving 192.168.0.100.
    e.ip.IP = 0xC0A800C8;  // host order
    e.ip.Mask = 0xFFFFFF00;
    e.ip.Router = 0xC0A80001;
    e.ip.DNS1 = 0x0909090A;
    e.ip.DNS2 = 0x09090909;
    e.ip.DHCP = 1;
    e.ip.ServerPort = 6688;
    e.ip.ServerIP = htonl(0xC0A80064);  // network order
    const QString dashes = QString(39, QLatin1Char('-'));
    EXPECT_EQ(GetIpReplyText(e),
              QStringLiteral("网关IP信息-----------------------------\r\nIP:192.168.0.200\r\n子网掩码:255.255.255.0\r\n"
                             "(路由器)网关:192.168.0.1\r\n主DNS:9.9.9.10\r\n备DNS:9.9.9.9\r\n启用DHCP\r\n"
                             "服务器地址:192.168.0.100\r\n服务器端口:6688\r\n") +
                  dashes + QStringLiteral("\r\n获取网关IP信息成功!\r\n"));
    // A server name keeps the port on a line of its own.
    e.ip.DHCP = 0;
    // The name is cleared before it is copied in, so no earlier bytes follow the 13 that the
    // length names.
    std::memset(e.ip.ServerName, 0, sizeof e.ip.ServerName);
    std::memcpy(e.ip.ServerName, "class.example", 13);
    e.ip.ServerNameLen = 13;
    const QString named = GetIpReplyText(e);
    // With a server name the name replaces the server address. DHCP 0 shows the disabled text.
    EXPECT_TRUE(named.contains(QStringLiteral("禁用DHCP\r\n服务器地址:class.example\r\n服务器端口:6688\r\n")))
        << named.toStdString();
    e.reply.StatusCode = 2;
    EXPECT_EQ(GetIpReplyText(e), QStringLiteral("获取网关IP信息失败!StatusCode=2"));
}

TEST(DeskGatewayTexts, RegistrationAndSetRepliesAndSetIpFailure) {
    RegisterEvent r;
    r.gateway = Id(0x58, 20, 11, 28, 1);
    std::memcpy(r.body.FeatureCode, "kv", 2);
    const uint8_t version[4] = {1, 2, 3, 4};
    std::memcpy(r.body.Version, version, 4);
    std::memcpy(r.body.Name, "room-7", 6);
    // In the registration text the date is shown with a two-digit year (88-201128-1). In the set
    // reply below it has four digits (88-20240309-12). 0x58 is printed in decimal as 88.
    EXPECT_EQ(RegistrationText(r), QStringLiteral("网关注册请求信息:-------------------------------\r\n特征码:kv\r\n"
                                                  "版本:1.2.3.4\r\n网关名:room-7\r\n网关ID:88-201128-1\r\n") +
                                       QString(52, QLatin1Char('-')) + QStringLiteral("\r\n"));

    SetHardwareInfoEvent s;
    s.hasInfo = true;
    s.info.DevID = Id(0x58, 24, 3, 9, 12);
    std::memcpy(s.info.Info.DevName, "kva", 3);
    std::memcpy(s.info.Info.FeatureCode, "kv", 2);
    s.info.Info.Channel = 31;
    s.info.Info.PowOffDelay = 0;
    s.info.Info.Flags = 1;
    EXPECT_EQ(SetHardwareReplyText(s),
              QStringLiteral("设置网关硬件信息成功:----------------------------------\r\n88-20240309-12\r\n"
                             "设备名称:kva\r\n特征码:kv\r\n频道号:31\r\n"
                             "终端无按键动作后,延时自动关机时间:设备缺省时间关机\r\n"
                             "按键时蜂鸣器模式控制:按键时鸣叫\r\n状态报告模式控制:不自动发送状态报告\r\n") +
                  QString(39, QLatin1Char('-')) + QStringLiteral("\r\n"));
    s.reply.StatusCode = 4;
    EXPECT_EQ(SetHardwareReplyText(s), QStringLiteral("设置网关硬件信息失败!StatusCode=4"));

    SetIpInfoEvent ip;
    // A default-constructed event counts as success: status zero.
    EXPECT_EQ(SetIpReplyText(ip), QStringLiteral("设置网关IP信息成功!\r\n"));
    ip.reply.StatusCode = 3;
    EXPECT_EQ(SetIpReplyText(ip), QStringLiteral("设置网关IP信息失败!StatusCode=3\r\n"));
}

TEST(DeskGatewayTexts, DottedAddresses) {
    EXPECT_EQ(ParseDottedAddress(QStringLiteral("192.168.0.200")), 0xC0A800C8u);
    EXPECT_EQ(ParseDottedAddress(QStringLiteral(" 0.0.0.0 ")), 0u);
    // Fewer or more than four parts, a part above 255, an empty part, letters, a sign or trailing
    // text each give no value. Surrounding spaces are allowed.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.-4", "1.2.3.4 x"})
        EXPECT_FALSE(ParseDottedAddress(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_EQ(DottedAddress(0xC0A80001), QStringLiteral("192.168.0.1"));
}

// ---- the page against the simulated gateway ----------------------------------

const gs::DeviceId kSimId{0x58, 20, 11, 28, 1};

// The page runs on an engine desk whose Open.ini holds only a section header. The engine is not
// opened until a test calls Open, so tests that skip it see every send refused.
class DeskGatewayPage : public ::testing::Test {
protected:
    void SetUp() override {
        desk = std::make_unique<desktest::EngineDesk>("[TLV]\n");
        engine = &desk->engine;
        ctx = &desk->ctx;
        page = std::make_unique<NetGageMagerDlg2>(*ctx);
        page->show();
        // The spy keeps every reply text the page shows; ReplyWith reads them in order through
        // `seen`.
        replies = std::make_unique<QSignalSpy>(page.get(), &NetGageMagerDlg2::replyShown);
        // Replies reach the page on the user-interface thread only.
        QObject::connect(page.get(), &NetGageMagerDlg2::replyShown, page.get(), [this] {
            if (QThread::currentThread() != qApp->thread()) ++offThread;
        });
        // Messages shown while the page was built are discarded, so each test starts with none
        // recorded.
        testsupport::TakeShown();
    }
    // The engine is closed before the simulator stops. The spy goes before the page it watches,
    // and the page before the desk whose context it holds.
    void TearDown() override {
        EXPECT_EQ(offThread, 0);
        engine->Close();
        if (sim) sim->Stop();
        replies.reset();
        page.reset();
        desk.reset();
        testsupport::TakeShown();
    }

    // Starts the gateway and opens the engine on it; the gateway registers in
    // answer to the open's activation and the page shows it.
    void Open(gs::Config c = {}) {
        // The gateway follows wherever the engine sends from, and registers only when the open's
        // activation asks it to.
        c.followSender = true;
        c.registerAtStart = false;
        // One registration per activation: a repeat would meet a second
        // registration and hardware query from the engine.
        c.registerRepeat = 1h;
        c.secondLength = 10ms;
        c.restartQuiet = 20ms;
        c.id = kSimId;
        c.name = "room-7";
        c.featureCode = "CLASS7";
        sim = std::make_unique<gs::Simulator>(c);
        ASSERT_TRUE(sim->Start()) << sim->Error();
        ASSERT_TRUE(desk->OpenUdp(*sim));
        ASSERT_TRUE(WaitForReply(QStringLiteral("网关注册请求信息")));
        ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.registered; }, 10s));
        // The engine reads the hardware information of a gateway it does not
        // know yet; the page shows that reply too.
        ASSERT_TRUE(WaitForReply(QStringLiteral("硬件信息")));
        // Exactly one frame of this kind has reached the gateway by now. Later tests count from
        // it: two after one more hardware request, still one when every request is blocked.
        ASSERT_EQ(sim->Snapshot().CountReceived(0x31), 1u);
    }

    // Waits for a reply text holding `part`; returns it (empty when none came).
    QString ReplyWith(const QString& part) {
        QString found;
        WaitUntil([&] {
            // `seen` is kept across calls, so a reply is matched at most once and a later call
            // looks only at replies that came after it. The increment before returning is needed
            // because the loop's own step is skipped by the return.
            for (; seen < replies->size(); ++seen) {
                const QString t = replies->at(seen).at(0).toString();
                if (t.contains(part)) {
                    found = t;
                    ++seen;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool WaitForReply(const QString& part) { return !ReplyWith(part).isEmpty(); }

    template <typename W>
    W* Find(const char* name) {
        // A missing widget is recorded as a failure naming it, and null is returned.
        W* w = page->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void SetId(const char* prefix, const char* type, const char* date, const char* serial) {
        // Object names are the prefix joined to IdType, IdDate and IdSerial; "cur" gives
        // curIdType.
        Find<QLineEdit>((std::string(prefix) + "IdType").c_str())->setText(QString::fromUtf8(type));
        Find<QLineEdit>((std::string(prefix) + "IdDate").c_str())->setText(QString::fromUtf8(date));
        Find<QLineEdit>((std::string(prefix) + "IdSerial").c_str())->setText(QString::fromUtf8(serial));
    }
    void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
    // click() emits the button's signals even though the button is never shown. Click goes through
    // a mouse event on the widget instead.
    void ClickHidden(const char* name) { Find<QPushButton>(name)->click(); }

    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<desktest::EngineDesk> desk;
    DelvoInteraction* engine = nullptr;
    DeskContext* ctx = nullptr;
    std::unique_ptr<NetGageMagerDlg2> page;
    std::unique_ptr<QSignalSpy> replies;
    qsizetype seen = 0;
    int offThread = 0;
};

TEST_F(DeskGatewayPage, StartsWithTheDefaultsAndBroadcastDisablesTheAddressees) {
    EXPECT_EQ(Find<QLineEdit>("curIdType")->text(), "88");
    EXPECT_EQ(Find<QLineEdit>("curIdDate")->text(), "20200101");
    EXPECT_EQ(Find<QLineEdit>("curIdSerial")->text(), "0");
    EXPECT_EQ(Find<QLineEdit>("newIdSerial")->text(), "1");
    EXPECT_EQ(Find<QLineEdit>("infoIdSerial")->text(), "1");
    EXPECT_EQ(Find<QLineEdit>("devName")->text(), "kva");
    EXPECT_EQ(Find<QLineEdit>("featureCode")->text(), "kv");
    EXPECT_TRUE(Find<QRadioButton>("band24")->isChecked());
    // The 433 MHz band and the manual set exist but are kept hidden.
    EXPECT_FALSE(Find<QRadioButton>("band433")->isVisible());
    EXPECT_FALSE(Find<QPushButton>("manualSet")->isVisible());
    auto* channel = Find<QComboBox>("channel");
    ASSERT_EQ(channel->count(), 32);
    // There are 32 channels on the 2.4 GHz band, 6 MHz apart: 2396 + 6 × 31 = 2582 MHz.
    EXPECT_EQ(channel->itemText(0), QStringLiteral("0 (2396MHz)"));
    EXPECT_EQ(channel->itemText(31), QStringLiteral("31 (2582MHz)"));
    EXPECT_EQ(Find<QComboBox>("powerOff")->currentText(), QStringLiteral("使用设备缺省时间关机"));
    EXPECT_EQ(Find<QComboBox>("beeper")->currentText(), QStringLiteral("无反应"));
    EXPECT_EQ(Find<QComboBox>("statusReport")->currentText(), QStringLiteral("不自动发送状态报告"));
    EXPECT_EQ(Find<QSpinBox>("heartbeat")->value(), 5);

    auto* hw = Find<QCheckBox>("hwBroadcast");
    auto* info = Find<QCheckBox>("infoBroadcast");
    EXPECT_TRUE(hw->isChecked());
    EXPECT_TRUE(info->isChecked());
    // With broadcast checked the current and information identifiers are disabled. The new
    // identifier stays enabled, because a broadcast set still assigns it.
    EXPECT_FALSE(Find<QLineEdit>("curIdDate")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("infoIdDate")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>("newIdDate")->isEnabled());
    hw->click();
    EXPECT_TRUE(Find<QLineEdit>("curIdDate")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("infoIdDate")->isEnabled());
    info->click();
    EXPECT_TRUE(Find<QLineEdit>("infoIdSerial")->isEnabled());

    // Typing a new serial names the device and its feature code after it.
    auto* serial = Find<QLineEdit>("newIdSerial");
    serial->selectAll();
    // The edit first selects all its text, so typing replaces the serial; the name and feature
    // code follow every edit.
    QTest::keyClicks(serial, "42");
    EXPECT_EQ(Find<QLineEdit>("devName")->text(), "42");
    EXPECT_EQ(Find<QLineEdit>("featureCode")->text(), "42");

    // The 433 MHz band, never shown, would list channels 0 to 15.
    Find<QRadioButton>("band433")->setChecked(true);
    // On the hidden band the list is rebuilt with 16 plain numbers and no frequencies. Going back
    // restores the 32.
    ASSERT_EQ(channel->count(), 16);
    EXPECT_EQ(channel->itemText(15), "15");
    Find<QRadioButton>("band24")->setChecked(true);
    EXPECT_EQ(channel->count(), 32);
}

// Bad identifier fields stop the set before anything goes out.
TEST_F(DeskGatewayPage, BadIdentifiersStopTheHardwareSet) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const struct {
        bool broadcast;
        const char* cur[3];
        const char* neu[3];
        const char* message;
    } cases[] = {
        {true, {"88", "20200101", "0"}, {"87", "20200101", "1"}, "新设备ID第1字段输入错误!"},
        {true, {"88", "20200101", "0"}, {"88", "20200230", "1"}, "新设备ID第2字段输入错误!"},
        {true, {"88", "20200101", "0"}, {"88", "20200101", "65536"}, "新设备ID第3字段输入错误!"},
        {true, {"x", "bad", "-1"}, {"88", "2020010", "1"}, "新设备ID第2字段输入错误!"},  // current ID not looked at
        {false, {"88", "20201301", "0"}, {"88", "20200101", "1"}, "设置网关硬件信息原设备ID第2字段输入错误!"},
        {false, {"", "20200101", "0"}, {"88", "20200101", "1"}, "设置网关硬件信息原设备ID第1字段输入错误!"},
        {false, {"88", "20200101", "0"}, {"88", "20200101", "abc"}, "设置网关硬件信息新设备ID第3字段输入错误!"},
    };
    for (const auto& c : cases) {
        Find<QCheckBox>("hwBroadcast")->setChecked(c.broadcast);
        SetId("cur", c.cur[0], c.cur[1], c.cur[2]);
        SetId("new", c.neu[0], c.neu[1], c.neu[2]);
        Click("setHardware");
        EXPECT_EQ(ShownTexts(), std::vector<std::string>{c.message});
    }
    // An unusable power-off time stops it too.
    SetId("new", "88", "20200101", "1");
    // 300 is outside 0 to 255, so PowerOffValue gives nothing and the set stops with its own
    // message.
    Find<QComboBox>("powerOff")->setEditText(QStringLiteral("300"));
    Click("setHardware");
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"终端无按键动作后，延时自动关机时间输入错误!"});
    // None of the checks above sent a frame of the kind that later tests read back after a
    // hardware set.
    EXPECT_EQ(sim->Snapshot().CountReceived(0x20), 0u);
}

TEST_F(DeskGatewayPage, BroadcastSetReachesTheGatewayAndItsReplyIsShown) {
    ASSERT_NO_FATAL_FAILURE(Open());
    SetId("new", "88", "20240301", "5");
    Find<QLineEdit>("devName")->setText(QStringLiteral("room-9"));
    Find<QLineEdit>("featureCode")->setText(QStringLiteral("K9"));
    Find<QComboBox>("channel")->setCurrentIndex(7);
    Find<QComboBox>("powerOff")->setEditText(QStringLiteral("30"));
    Find<QComboBox>("beeper")->setCurrentIndex(1);
    Find<QComboBox>("statusReport")->setCurrentIndex(1);
    Click("setHardware");
    // A send the engine accepts shows a message box at once; the gateway's reply arrives later as
    // a reply text.
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关硬件信息广播发送设置成功!"});

    const QString reply = ReplyWith(QStringLiteral("设置网关硬件信息成功"));
    EXPECT_EQ(reply,
              QStringLiteral("设置网关硬件信息成功:----------------------------------\r\n88-20240301-5\r\n"
                             "设备名称:room-9\r\n特征码:K9\r\n频道号:7\r\n"
                             "终端无按键动作后,延时自动关机时间:30\r\n"
                             "按键时蜂鸣器模式控制:按键时鸣叫\r\n状态报告模式控制:终端定时自动发送状态报告\r\n") +
                  QString(39, QLatin1Char('-')) + QStringLiteral("\r\n"));
    const auto frame = sim->Snapshot().LastReceived(0x20);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->header.device.IsBroadcast());
    ASSERT_EQ(frame->body.size(), 33u);
    const gs::Settings s = sim->CurrentSettings();
    // The date 20240301 becomes year 24, month 3 and day 1. Beeper index 1 and status-report index
    // 1 together give flags 3.
    EXPECT_EQ(s.id, (gs::DeviceId{0x58, 24, 3, 1, 5}));
    EXPECT_EQ(gs::GetText(s.hardware.deviceName), "room-9");
    EXPECT_EQ(s.hardware.channel, 7);
    EXPECT_EQ(s.hardware.powerOffDelay, 30);
    EXPECT_EQ(s.hardware.flags, 3);

    // "不自动关机" sends 255.
    Find<QComboBox>("powerOff")->setCurrentIndex(0);
    Click("setHardware");
    EXPECT_TRUE(WaitForReply(QStringLiteral("延时自动关机时间:不自动关机")));
    EXPECT_EQ(sim->CurrentSettings().hardware.powerOffDelay, 255);
    // Discards the send's message box, so the refusal below starts with none recorded.
    ShownTexts();

    // A refusal is shown with its status and changes nothing on the page.
    SetId("new", "255", "20240301", "5");
    // The page accepts type 255, but the gateway refuses it with status 4. A failed reply leaves
    // the page's fields as they were.
    Click("setHardware");
    EXPECT_EQ(ReplyWith(QStringLiteral("失败")), QStringLiteral("设置网关硬件信息失败!StatusCode=4"));
    EXPECT_EQ(Find<QLineEdit>("devName")->text(), "room-9");
}

// A registration fills the current-ID fields, so a following addressed set
// goes to the gateway that registered.
TEST_F(DeskGatewayPage, RegistrationFillsTheCurrentIdForAnAddressedSet) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Find<QLineEdit>("curIdType")->text(), "88");
    // The registration's year 20 fills the date field as 2020, and its name and feature code fill
    // the hardware fields.
    EXPECT_EQ(Find<QLineEdit>("curIdDate")->text(), "20201128");
    EXPECT_EQ(Find<QLineEdit>("curIdSerial")->text(), "1");
    EXPECT_EQ(Find<QLineEdit>("devName")->text(), "room-7");
    EXPECT_EQ(Find<QLineEdit>("featureCode")->text(), "CLASS7");
    // Written to the log (and so to the log view) under the caption "信息".
    const std::string log = desktest::LogText();
    EXPECT_NE(log.find("信息"), std::string::npos);
    EXPECT_NE(log.find("网关名:room-7\r\n网关ID:88-201128-1\r\n"), std::string::npos);

    Find<QCheckBox>("hwBroadcast")->setChecked(false);
    SetId("new", "88", "20201128", "2");
    Click("setHardware");
    // Without broadcast the success message drops the broadcast wording, and the frame is
    // addressed to the registered gateway.
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关硬件信息发送设置成功!"});
    EXPECT_TRUE(WaitForReply(QStringLiteral("88-20201128-2\r\n设备名称:room-7\r\n特征码:CLASS7\r\n")));
    const auto frame = sim->Snapshot().LastReceived(0x20);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.device, kSimId);
    EXPECT_EQ(sim->CurrentSettings().id.serial, 2);
}

TEST_F(DeskGatewayPage, GatewayInformationRequestsAndTheirReplies) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Broadcast (the default): the hardware information.
    Click("getHardware");
    const QString hw = ReplyWith(QStringLiteral("获取网关硬件信息成功"));
    EXPECT_TRUE(hw.contains(QStringLiteral("设备名称:room-7\r\n特征码:CLASS7\r\n频道号:1 (2402MHz)\r\n")))
        << hw.toStdString();
    EXPECT_TRUE(hw.contains(QStringLiteral("按键时蜂鸣器模式控制:按键时鸣叫\r\n")));
    // This is the second frame of this kind: the engine's own after registration, then this one.
    EXPECT_EQ(sim->Snapshot().CountReceived(0x31), 2u);
    EXPECT_TRUE(sim->Snapshot().LastReceived(0x31)->header.device.IsBroadcast());

    // Addressed to the gateway's own identifier: its network settings.
    Find<QCheckBox>("infoBroadcast")->setChecked(false);
    SetId("info", "88", "20201128", "1");
    Click("getIp");
    const QString ip = ReplyWith(QStringLiteral("网关IP信息---"));
    EXPECT_TRUE(ip.endsWith(QStringLiteral("获取网关IP信息成功!\r\n"))) << ip.toStdString();
    EXPECT_EQ(sim->Snapshot().LastReceived(0x30)->header.device, kSimId);
    const gs::NetSettings net = sim->CurrentSettings().network;
    // The page prints the gateway's address most significant part first, matching the simulator's
    // network-order address after ntohl.
    EXPECT_TRUE(ip.contains(QStringLiteral("IP:") + DottedAddress(ntohl(net.ip)) + QStringLiteral("\r\n")));

    // Addressed elsewhere: the gateway does not answer, nothing is shown.
    SetId("info", "88", "20200101", "9");
    const size_t before = sim->Snapshot().ignoredRequests;
    Click("getHardware");
    // A request addressed to another identifier gets no answer. The test waits until the simulator
    // has ignored it, so no reply can come later.
    ASSERT_TRUE(sim->WaitFor([before](const gs::Observed& o) { return o.ignoredRequests > before; }, 10s));

    // The registration request: the gateway registers again.
    Find<QCheckBox>("infoBroadcast")->setChecked(true);
    Click("getRegistration");
    EXPECT_TRUE(WaitForReply(QStringLiteral("网关注册请求信息")));
    EXPECT_EQ(sim->Snapshot().LastReceived(0x24)->body, gs::Bytes{1});
    // A registration request that the engine accepts shows no message box.
    EXPECT_TRUE(ShownTexts().empty());
}

// With information broadcast checked the identifier is still checked first.
TEST_F(DeskGatewayPage, BadGatewayInformationIdBlocksEveryRequest) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const bool broadcast : {true, false}) {
        Find<QCheckBox>("infoBroadcast")->setChecked(broadcast);
        // 70000 does not fit the 16-bit serial. The information identifier is checked before each
        // of the four requests, even with broadcast checked.
        SetId("info", "88", "20201128", "70000");
        for (const char* button : {"getHardware", "getIp", "getRegistration", "setIp"}) {
            Click(button);
            EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关IP信息,设备第3字段输入错误!"}) << button;
        }
    }
    // The network settings dialog was never opened.
    EXPECT_EQ(page->SetIpDialog(), nullptr);
    // Heartbeat replies may have gone out meanwhile; no request did.
    const gs::Observed o = sim->Snapshot();
    EXPECT_EQ(o.CountReceived(0x31), 1u);  // the engine's own, after the registration
    EXPECT_EQ(o.CountReceived(0x30) + o.CountReceived(0x23), 0u);
    EXPECT_EQ(o.CountReceived(0x24), 1u);  // the open's activation
}

TEST_F(DeskGatewayPage, NetworkSettingsDialogChecksAndSends) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Click("setIp");
    NetGateSetIp* dlg = page->SetIpDialog();
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(dlg->isVisible());
    auto field = [dlg](const char* name) { return dlg->findChild<QLineEdit*>(QString::fromLatin1(name)); };
    // The dialog opens filled with the values the gateway reported. The port is a spin box, not a
    // line edit.
    EXPECT_EQ(field("ip")->text(), "192.168.0.200");
    EXPECT_EQ(field("mask")->text(), "255.255.255.0");
    EXPECT_EQ(field("router")->text(), "192.168.0.1");
    EXPECT_EQ(field("dns1")->text(), "9.9.9.10");
    EXPECT_EQ(field("dns2")->text(), "9.9.9.9");
    EXPECT_EQ(field("server")->text(), "192.168.0.100");
    EXPECT_EQ(dlg->findChild<QSpinBox*>("port")->value(), 6688);
    EXPECT_FALSE(dlg->findChild<QCheckBox*>("dhcp")->isChecked());
    auto* ok = dlg->findChild<QPushButton*>("ok");

    // Refused inputs keep the dialog open and send nothing.
    field("server")->setText(QStringLiteral("  "));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"请输入服务器地址!"});
    field("server")->setText(QStringLiteral("class.example"));
    field("router")->setText(QStringLiteral("192.168.0"));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"(路由器)网关输入错误!"});
    ASSERT_EQ(page->SetIpDialog(), dlg);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(sim->Snapshot().CountReceived(0x23), 0u);

    field("router")->setText(QStringLiteral("10.1.2.254"));
    field("ip")->setText(QStringLiteral("10.1.2.3"));
    field("mask")->setText(QStringLiteral("255.255.0.0"));
    dlg->findChild<QSpinBox*>("port")->setValue(7001);
    QTest::mouseClick(ok, Qt::LeftButton);
    // Valid inputs show no message box. The dialog closes once the send is made, and the page's
    // pointer to it becomes null.
    EXPECT_TRUE(ShownTexts().empty());
    EXPECT_EQ(ReplyWith(QStringLiteral("设置网关IP信息")), QStringLiteral("设置网关IP信息成功!\r\n"));
    ASSERT_TRUE(WaitUntil([this] { return page->SetIpDialog() == nullptr; }));
    const gs::NetSettings net = sim->CurrentSettings().network;
    // The simulator stores addresses in network order, so they are converted before comparing. The
    // first DNS was not edited and keeps its value.
    EXPECT_EQ(ntohl(net.ip), 0x0A010203u);
    EXPECT_EQ(ntohl(net.mask), 0xFFFF0000u);
    EXPECT_EQ(ntohl(net.router), 0x0A0102FEu);
    EXPECT_EQ(ntohl(net.dns1), 0x0909090Au);
    EXPECT_EQ(net.serverName, "class.example");
    EXPECT_EQ(net.serverPort, 7001);

    // Read back: the page shows what the gateway now holds.
    Click("getIp");
    const QString shown = ReplyWith(QStringLiteral("网关IP信息---"));
    EXPECT_TRUE(
        shown.contains(QStringLiteral("IP:10.1.2.3\r\n子网掩码:255.255.0.0\r\n(路由器)网关:10.1.2.254\r\n"
                                      "主DNS:9.9.9.10\r\n备DNS:9.9.9.9\r\n禁用DHCP\r\n"
                                      "服务器地址:class.example\r\n服务器端口:7001\r\n")))
        << shown.toStdString();

    // Cancel sends nothing.
    Click("setIp");
    ASSERT_NE(page->SetIpDialog(), nullptr);
    QTest::mouseClick(page->SetIpDialog()->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([this] { return page->SetIpDialog() == nullptr; }));
    // Cancel closes the dialog, and the count stays at the single set made above.
    EXPECT_EQ(sim->Snapshot().CountReceived(0x23), 1u);
}

TEST_F(DeskGatewayPage, FirmwareUpdateStartsAndStops) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Click("updateStart");
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"发送:启动网关固件升级命令成功"});
    ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.settings.firmwareUpdating; }, 10s));
    EXPECT_TRUE(sim->Snapshot().LastReceived(0x22)->header.device.IsBroadcast());
    Click("updateStop");
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"发送:停止网关固件升级命令成功"});
    ASSERT_TRUE(sim->WaitFor(
        [](const gs::Observed& o) { return o.CountReceived(0x22) == 2 && !o.settings.firmwareUpdating; }, 10s));
    // The stop command carries a body of one zero byte.
    EXPECT_EQ(sim->Snapshot().LastReceived(0x22)->body, gs::Bytes{0});
}

TEST_F(DeskGatewayPage, HeartbeatIntervalReachesTheGateway) {
    gs::Config c;
    c.heartbeatSeconds = 1;
    ASSERT_NO_FATAL_FAILURE(Open(c));
    auto* spin = Find<QSpinBox>("heartbeat");
    // The spin box clamps to 1..255, so 300 reads back as 255.
    spin->setValue(300);  // one byte on the wire: kept within 1..255
    EXPECT_EQ(spin->value(), 255);
    spin->setValue(9);
    Click("heartbeatSet");
    // The set takes effect in the engine at once and is also sent, so the gateway sees 9.
    EXPECT_EQ(engine->GetHeartIntervalSec(), 9);
    ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.lastHeartbeatInterval == 9; }, 10s));
}

// A gateway that refuses configuration: each refusal shown with its status,
// nothing on the page changed.
TEST_F(DeskGatewayPage, RefusedRequestsShowTheirStatus) {
    gs::Config c;
    c.refuseStatus = 3;
    ASSERT_NO_FATAL_FAILURE(Open(c));
    Click("getHardware");
    EXPECT_EQ(ReplyWith(QStringLiteral("获取硬件信息")), QStringLiteral("获取硬件信息失败!StatusCode=3"));
    Click("getIp");
    EXPECT_EQ(ReplyWith(QStringLiteral("获取网关IP信息")), QStringLiteral("获取网关IP信息失败!StatusCode=3"));
    Click("setIp");
    ASSERT_NE(page->SetIpDialog(), nullptr);
    // Accepting the dialog as it was filled sends the reported values back. The gateway refuses
    // with the configured status.
    page->SetIpDialog()->accept();
    EXPECT_EQ(ReplyWith(QStringLiteral("设置网关IP信息")), QStringLiteral("设置网关IP信息失败!StatusCode=3\r\n"));
    EXPECT_EQ(Find<QLineEdit>("devName")->text(), "room-7");
    // All three sends succeeded, so no message box was shown; only the replies failed.
    EXPECT_TRUE(ShownTexts().empty());
}

// The page may go while its dialog is open, or closed but not yet deleted.
TEST_F(DeskGatewayPage, PageGoesWithItsDialog) {
    Click("setIp");
    ASSERT_NE(page->SetIpDialog(), nullptr);
    // The spy is dropped before the page it watches. The engine is never opened in this test.
    replies.reset();
    page.reset();

    page = std::make_unique<NetGageMagerDlg2>(*ctx);
    Click("setIp");
    ASSERT_NE(page->SetIpDialog(), nullptr);
    // With the engine not open the send fails, a message is shown and the dialog's deletion is
    // left until later. The page is then destroyed before that deletion runs.
    page->SetIpDialog()->accept();  // not open: nothing sent, the dialog's deletion deferred
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关IP信息,发送失败!"});
    page.reset();
}

// Every request the engine refuses (here: not open) shows its failure.
TEST_F(DeskGatewayPage, SendFailuresShowTheirMessages) {
    const struct {
        const char* button;
        const char* message;
    } cases[] = {
        {"setHardware", "设置网关硬件信息广播发送设置失败!"},
        {"getIp", "获取网关IP信息,发送失败!"},
        {"getHardware", "获取硬件信息,发送失败!"},
        {"getRegistration", "获取网关注册信息,发送失败!"},
        {"updateStart", "发送:启动网关固件升级命令失败"},
        {"updateStop", "发送:停止网关固件升级命令失败"},
    };
    for (const auto& c : cases) {
        Click(c.button);
        EXPECT_EQ(ShownTexts(), std::vector<std::string>{c.message}) << c.button;
    }
    Find<QCheckBox>("hwBroadcast")->setChecked(false);
    // The addressed set fails with its own wording, without the broadcast part.
    Click("setHardware");
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关硬件信息发送设置失败!"});

    Click("setIp");
    ASSERT_NE(page->SetIpDialog(), nullptr);
    page->SetIpDialog()->accept();
    EXPECT_EQ(ShownTexts(), std::vector<std::string>{"设置网关IP信息,发送失败!"});

    // The hidden manual set: the engine refuses the withdrawn command.
    ClickHidden("manualSet");
    const std::vector<std::string> shown = ShownTexts();
    // The hidden set may show more than one message, so only the last one is checked.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "发送设置网关控制信息失败");
}

}  // namespace
