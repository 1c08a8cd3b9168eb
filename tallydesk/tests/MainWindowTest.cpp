// The main window against the simulated gateway: opening and closing in both
// modes (UDP on 127.0.0.1, serial through a pseudo-terminal) with the refused
// inputs, the idle session on leaving the session page, the engine's errors,
// the replies the window logs, the log view and its boxes, settings, sounds,
// the message handler.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "AppShell.h"
#include "DeskTestSupport.h"
#include "EngineBridge.h"
#include "LogView.h"
#include "MainDlg2.h"
#include "RecordedMessages.h"
#include "SesstionDlg2.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace {

using namespace desktest;
using tallydesk::MainDlg2;
using testsupport::TakeShown;

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
    // Binding to port 0 makes the kernel pick an unused port; getsockname reads back which one,
    // and closing the socket releases it so the window can bind it next.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    // sin_port is held in network byte order, so ntohs turns it into the plain number that goes
    // into the server port field.
    return ntohs(a.sin_port);
}

// Linear search over the recorded message boxes for one whose text matches exactly. Used where a
// failure may show more than one box and only the presence of one matters.
bool WasShown(const std::vector<testsupport::Shown>& shown, const std::string& text) {
    for (const auto& s : shown) {
        if (s.text == text) return true;
    }
    return false;
}

class Desk : public ::testing::Test {
protected:
    // Remembered settings are wiped so the mode, addresses and size saved by an earlier test (see
    // ModeAddressesAndSizeAreRememberedBetweenRuns) cannot leak into this one. The recorded boxes
    // are drained so each test sees only its own.
    void SetUp() override {
        QSettings().clear();
        TakeShown();
    }
    // Objects are reset in the reverse order of construction. The window is built over the
    // context, the context over engine and bridge, and the bridge over the engine, so each goes
    // before what it was built from. The simulator is stopped only after the engine is gone.
    void TearDown() override {
        window.reset();
        bridge.reset();
        context.reset();
        engine.reset();
        if (sim) sim->Stop();
        TakeShown();
    }

    // Classroom builds the simulator setup for the given transport with two keypads by default.
    // The test aborts with the simulator's own error text if it fails to start.
    void StartSim(gs::Transport transport, size_t keypads = 2) {
        sim = std::make_unique<gs::Simulator>(Classroom(transport, keypads));
        ASSERT_TRUE(sim->Start()) << sim->Error();
    }
    // The window over a new engine; the shortcut's set-session is counted.
    void MakeWindow() {
        // The old window, bridge and context are dropped before the engine is replaced, because
        // they were built from the previous engine.
        window.reset();
        bridge.reset();
        context.reset();
        engine = std::make_unique<DelvoInteraction>();
        // A pseudo-terminal simulator has a slave path, so an ini naming it is written and the
        // serial port list can offer it. Otherwise the engine points at a file named none.ini in
        // the test folder.
        if (sim && !sim->SlavePath().empty())
            engine->SetIniPath(WriteIni(*sim, "desk"));
        else
            engine->SetIniPath(TestFolder() + "/none.ini");
        bridge = std::make_unique<tallydesk::EngineBridge>(*engine);
        context = std::make_unique<tallydesk::DeskContext>(tallydesk::DeskContext{*engine, *bridge});
        window =
            std::make_unique<MainDlg2>(*context, [this](tallydesk::DeskContext& ctx, MainDlg2& w, QWidget* parent) {
                tallydesk::DeskPages p = tallydesk::MakeDeskPages(ctx, w, parent);
                p.setSession = [this] { ++setSessionCalls; };
                return p;
            });
    }
    // Network mode on the loopback adapter towards the simulator.
    void FillNetwork() {
        // Index 1 is network mode, as the mode box items checked in the first test show.
        window->SetMode(1);
        QComboBox* adapters = window->AdapterBox();
        // The adapter is chosen by its data, kLoopback, rather than its text; a negative index
        // means the loopback adapter was not listed.
        const int lo = adapters->findData(QVariant(kLoopback));
        ASSERT_GE(lo, 0);
        adapters->setCurrentIndex(lo);
        // The server port is a freshly freed port and the gateway port is whatever the simulator
        // bound, so parallel runs do not collide on fixed numbers.
        window->ServerPortEdit()->setText(QString::number(FreeUdpPort()));
        window->GatewayIpEdit()->setText(QStringLiteral("127.0.0.1"));
        window->GatewayPortEdit()->setText(QString::number(sim->BoundPort()));
    }
    void Click() { QTest::mouseClick(window->OpenCloseButton(), Qt::LeftButton); }
    QString Caption() const { return window->OpenCloseButton()->text(); }
    // Waits at most kLimitMs for the simulator to report that the engine registered with it.
    bool WaitRegistered() {
        return sim->WaitFor([](const gs::Observed& o) { return o.registered; }, std::chrono::milliseconds(kLimitMs));
    }
    // Set-session frames the simulator received.
    size_t SessionsReceived() const { return sim->Snapshot().CountReceived(0x01); }
    // Succeeds once at least n set-session frames arrived; an exact count is checked separately
    // with SessionsReceived.
    bool WaitSessions(size_t n) {
        return sim->WaitFor([n](const gs::Observed& o) { return o.CountReceived(0x01) >= n; },
                            std::chrono::milliseconds(kLimitMs));
    }
    // Waits rather than reads once, since log records may reach the view only through later UI
    // events.
    bool LogShows(const QString& text) {
        return WaitUntil([&] { return window->Log()->toPlainText().contains(text); });
    }

    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<DelvoInteraction> engine;
    std::unique_ptr<tallydesk::EngineBridge> bridge;
    std::unique_ptr<tallydesk::DeskContext> context;
    std::unique_ptr<MainDlg2> window;
    // Incremented by the replaced setSession page hook instead of sending a session.
    int setSessionCalls = 0;
};

// ---- the window as it starts ---------------------------------------------------------------------------------

TEST_F(Desk, StartsClosedInSerialModeWithTheDefaultsAndTheFivePages) {
    MakeWindow();
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
    EXPECT_EQ(window->ModeBox()->count(), 2);
    EXPECT_EQ(window->ModeBox()->itemText(0), QStringLiteral("串口"));
    EXPECT_EQ(window->ModeBox()->itemText(1), QStringLiteral("网络"));
    EXPECT_EQ(window->ModeBox()->currentIndex(), 0);
    EXPECT_EQ(window->ServerPortEdit()->text(), QStringLiteral("6688"));
    EXPECT_EQ(window->BaudEdit()->text(), QStringLiteral("115200"));
    EXPECT_EQ(window->GatewayIpEdit()->text(), QStringLiteral("192.168.0.200"));
    EXPECT_EQ(window->GatewayPortEdit()->text(), QStringLiteral("27754"));
    const char* titles[] = {"会话管理", "网关管理", "终端管理", "批量设置终端编号", "计分屏批量测试"};
    ASSERT_EQ(window->Sheet()->PageCount(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(window->Sheet()->tabText(i), QString::fromUtf8(titles[i]));
    EXPECT_EQ(window->Sheet()->VisibleIndex(), 0);
    // "解析结果" on, and every box shows the mask it toggles.
    EXPECT_TRUE(window->LogCheckBox(5)->isChecked());
    EXPECT_NE(CLog::GetLogOutMask() & CLog::LOG_NetgateResult, 0u);
}

TEST_F(Desk, EachModeShowsItsControlsAndFillsItsListOnce) {
    MakeWindow();
    window->show();
    EXPECT_EQ(window->LabelOne()->text(), QStringLiteral("网关串口"));
    EXPECT_EQ(window->LabelTwo()->text(), QStringLiteral("波特率"));
    EXPECT_TRUE(window->PortBox()->isVisible());
    EXPECT_TRUE(window->BaudEdit()->isVisible());
    EXPECT_FALSE(window->AdapterBox()->isVisible());
    EXPECT_FALSE(window->ServerPortEdit()->isVisible());
    // In serial mode the gateway fields are disabled rather than hidden.
    EXPECT_FALSE(window->GatewayIpEdit()->isEnabled());
    EXPECT_FALSE(window->GatewayPortEdit()->isEnabled());

    window->SetMode(1);
    EXPECT_EQ(window->LabelOne()->text(), QStringLiteral("服务器网卡"));
    EXPECT_EQ(window->LabelTwo()->text(), QStringLiteral("服务器端口"));
    EXPECT_FALSE(window->PortBox()->isVisible());
    EXPECT_TRUE(window->AdapterBox()->isVisible());
    EXPECT_TRUE(window->ServerPortEdit()->isVisible());
    EXPECT_TRUE(window->GatewayIpEdit()->isEnabled());
    // The gateway port stays disabled in network mode as well; only the gateway IP becomes
    // editable.
    EXPECT_FALSE(window->GatewayPortEdit()->isEnabled());
    EXPECT_GE(window->AdapterBox()->findText(QStringLiteral("lo(127.0.0.1)")), 0);

    // Filled only the first time the mode is shown.
    while (window->AdapterBox()->count() > 1) window->AdapterBox()->removeItem(1);
    window->SetMode(0);
    window->SetMode(1);
    EXPECT_EQ(window->AdapterBox()->count(), 1);
}

// ---- network mode --------------------------------------------------------------------------------------------

TEST_F(Desk, NetworkOpenRegistersAndCloseDisconnects) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    Click();
    // No message box at all means none of the input checks refused the values FillNetwork entered.
    EXPECT_TRUE(TakeShown().empty());
    EXPECT_EQ(Caption(), QStringLiteral("关闭"));
    EXPECT_EQ(engine->IsOpened(), 1);
    ASSERT_TRUE(WaitRegistered());
    EXPECT_TRUE(LogShows(QStringLiteral("打开设备成功!")));
    // The network open sends no idle session.
    EXPECT_EQ(context->sessionCounter, 0);

    Click();
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
    EXPECT_EQ(engine->IsOpened(), 0);
    EXPECT_TRUE(LogShows(QStringLiteral("设备已断开!")));

    // Open again on the same window.
    window->ServerPortEdit()->setText(QString::number(FreeUdpPort()));
    Click();
    EXPECT_EQ(Caption(), QStringLiteral("关闭"));
    window->close();  // closing the window closes the engine
    EXPECT_EQ(engine->IsOpened(), 0);
}

// Each case changes one field from valid values and expects exactly one box with that field's
// prompt. For example, 70000 is above the largest UDP port 65535 and is refused like empty, 0,
// negative or non-numeric text.
TEST_F(Desk, NetworkOpenRefusesBadInputAndOpensNothing) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    struct Case {
        const char* serverPort;
        const char* gatewayIp;
        const char* gatewayPort;
        const char* message;
    };
    const Case cases[] = {
        {"", "127.0.0.1", "27754", "请输入服务器端口"},
        {"0", "127.0.0.1", "27754", "请输入服务器端口"},
        {"-5", "127.0.0.1", "27754", "请输入服务器端口"},
        {"abc", "127.0.0.1", "27754", "请输入服务器端口"},
        {"70000", "127.0.0.1", "27754", "请输入服务器端口"},
        {"6688", "0.0.0.0", "27754", "请输入网关IP"},
        {"6688", "", "27754", "请输入网关IP"},
        // Text that is no address is refused too (it is not sent to every host).
        {"6688", "not-an-address", "27754", "请输入网关IP"},
        {"6688", "127.0.0.1", "0", "请输入网关端口"},
        {"6688", "127.0.0.1", "", "请输入网关端口"},
    };
    // Filled once before the loop so the adapter stays on loopback; the loop then overwrites only
    // the three text fields.
    FillNetwork();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serverPort) + " " + c.gatewayIp + " " + c.gatewayPort);
        window->ServerPortEdit()->setText(QString::fromUtf8(c.serverPort));
        window->GatewayIpEdit()->setText(QString::fromUtf8(c.gatewayIp));
        window->GatewayPortEdit()->setText(QString::fromUtf8(c.gatewayPort));
        Click();
        const auto shown = TakeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_EQ(Caption(), QStringLiteral("打开"));
        EXPECT_EQ(engine->IsOpened(), 0);
    }
    // Across all ten refused attempts not a single frame reached the simulator, so refusal happens
    // before anything is opened.
    EXPECT_EQ(sim->Snapshot().framesReceived, 0u);
}

TEST_F(Desk, ANetworkOpenThatFailsSaysSoAndStaysClosed) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    // The server port is taken by another socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    window->ServerPortEdit()->setText(QString::number(ntohs(a.sin_port)));
    // The blocking socket is closed only after the click, so the port is still held while the
    // window tries to open.
    Click();
    ::close(fd);
    EXPECT_TRUE(WasShown(TakeShown(), "打开设备失败!"));
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
    EXPECT_EQ(engine->IsOpened(), 0);
    EXPECT_TRUE(LogShows(QStringLiteral("打开设备失败!")));
}

// ---- serial mode ---------------------------------------------------------------------------------------------

TEST_F(Desk, SerialOpenSendsTheIdleSessionAndCloseDisconnects) {
    StartSim(gs::Transport::kPty);
    MakeWindow();
    // kComNumber is matched against the port list's data; the ini written in MakeWindow is what
    // makes the pseudo-terminal appear.
    const int com = window->PortBox()->findData(QVariant(kComNumber));
    ASSERT_GE(com, 0) << "the pseudo-terminal named in the engine's configuration is listed";
    window->PortBox()->setCurrentIndex(com);
    Click();
    EXPECT_EQ(Caption(), QStringLiteral("关闭"));
    ASSERT_TRUE(WaitRegistered());
    // Opening a serial line sets the idle session: counter 1, mode 0, one byte 1.
    ASSERT_TRUE(WaitSessions(1));
    EXPECT_EQ(context->sessionCounter, 1);
    const auto frame = sim->Snapshot().LastReceived(0x01);
    ASSERT_TRUE(frame.has_value());
    // The first body byte is the session counter (1 here), then the mode 0, then the single byte
    // 1.
    EXPECT_EQ(frame->body, (gs::Bytes{1, 0x00, 0x01}));
    EXPECT_TRUE(LogShows(QStringLiteral("打开设备成功!")));

    Click();
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
    EXPECT_EQ(engine->IsOpened(), 0);
    EXPECT_TRUE(LogShows(QStringLiteral("设备已断开!")));
}

TEST_F(Desk, SerialOpenRefusesAMissingPortAndReportsABadBaudRate) {
    StartSim(gs::Transport::kPty);
    MakeWindow();
    const int com = window->PortBox()->findData(QVariant(kComNumber));
    ASSERT_GE(com, 0);
    window->PortBox()->setCurrentIndex(com);
    // Three baud rates the engine rejects. Each must give the failure box and leave both caption
    // and engine closed, and no idle session may be counted.
    for (const char* baud : {"abc", "0", "12345"}) {
        SCOPED_TRACE(baud);
        window->BaudEdit()->setText(QString::fromUtf8(baud));
        Click();
        EXPECT_TRUE(WasShown(TakeShown(), "打开设备失败!"));
        EXPECT_EQ(Caption(), QStringLiteral("打开"));
        EXPECT_EQ(engine->IsOpened(), 0);
    }
    EXPECT_EQ(context->sessionCounter, 0);

    // No port selected: nothing happens.
    window->PortBox()->setCurrentIndex(-1);
    window->BaudEdit()->setText(QStringLiteral("115200"));
    Click();
    EXPECT_TRUE(TakeShown().empty());
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
}

// ---- idle session on leaving the session page ----------------------------------------------------------------

TEST_F(Desk, LeavingTheSessionPageSetsTheIdleSessionOnlyFromPageZero) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    Click();
    ASSERT_TRUE(WaitRegistered());
    // The log line the window writes when it sends the idle session on leaving page 0.
    const QString idleLine = QStringLiteral("会话模式自动切换到”空闲模式“");

    window->Sheet()->setCurrentIndex(1);
    ASSERT_TRUE(WaitSessions(1));
    EXPECT_EQ(context->sessionCounter, 1);
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body, (gs::Bytes{1, 0x00, 0x01}));
    EXPECT_TRUE(LogShows(idleLine));

    // Between pages 1 to 4, and back to page 0: nothing.
    for (int page : {2, 3, 4, 1, 3, 0}) window->Sheet()->setCurrentIndex(page);
    EXPECT_EQ(context->sessionCounter, 1);
    // Leaving page 0 again sends the second; had anything gone in between,
    // it would have arrived before it.
    window->Sheet()->setCurrentIndex(4);
    ASSERT_TRUE(WaitSessions(2));
    EXPECT_EQ(context->sessionCounter, 2);
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body, (gs::Bytes{2, 0x00, 0x01}));
    EXPECT_EQ(SessionsReceived(), 2u);
}

TEST_F(Desk, LeavingTheSessionPageAfterPairingSendsAndWritesNothing) {
    using tallydesk::SesstionDlg2;
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    Click();
    ASSERT_TRUE(WaitRegistered());
    window->show();
    auto* session = window->findChild<SesstionDlg2*>();
    ASSERT_NE(session, nullptr);
    // A pairing session set on the session page, taken by the gateway.
    QTest::mouseClick(session->KindButton(SesstionDlg2::kPair), Qt::LeftButton);
    QTest::mouseClick(session->setSessionButton, Qt::LeftButton);
    ASSERT_TRUE(WaitSessions(1));
    // The session page records pairing only once the gateway took it, hence the wait before
    // leaving the page.
    ASSERT_TRUE(WaitUntil([session] { return session->LastSessionWasPairing(); }));
    const uint16_t counter = context->sessionCounter;
    // The log is cleared so the final count of idle-mode lines covers only what follows.
    window->Log()->ClearLog();
    window->Sheet()->setCurrentIndex(2);
    window->Sheet()->setCurrentIndex(0);
    // Leaving page 0 for page 2 while pairing left the counter unchanged, so no idle session was
    // counted.
    EXPECT_EQ(context->sessionCounter, counter);
    // A vote ends pairing; had leaving sent an idle session, it would have
    // arrived before the vote.
    QTest::mouseClick(session->KindButton(SesstionDlg2::kVote), Qt::LeftButton);
    QTest::mouseClick(session->setSessionButton, Qt::LeftButton);
    ASSERT_TRUE(WaitSessions(2));
    EXPECT_EQ(SessionsReceived(), 2u);
    // The vote carries counter + 1. Had leaving during pairing sent an idle session, that number
    // would have been used first and the count of received frames would be 3.
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body.at(0), static_cast<uint8_t>(counter + 1));
    ASSERT_TRUE(WaitUntil([session] { return !session->LastSessionWasPairing(); }));
    window->Sheet()->setCurrentIndex(1);
    ASSERT_TRUE(WaitSessions(3));
    EXPECT_EQ(SessionsReceived(), 3u) << "the one after pairing ended";
    // Once pairing is over, leaving page 0 sends the idle session again, numbered counter + 2.
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body, (gs::Bytes{static_cast<uint8_t>(counter + 2), 0x00, 0x01}));
    ASSERT_TRUE(LogShows(QStringLiteral("空闲模式")));
    // Exactly one idle-mode line since the clear, the one after pairing ended.
    EXPECT_EQ(window->Log()->toPlainText().count(QStringLiteral("空闲模式")), 1);
}

TEST_F(Desk, LeavingTheSessionPageWhileClosedCountsButSendsNothing) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    // Page 0 is left twice while the link is closed (to 1, then from 0 to 3), so the counter
    // reaches 2 without any frame sent, and the engine's session mode stays 0.
    window->Sheet()->setCurrentIndex(1);
    window->Sheet()->setCurrentIndex(0);
    window->Sheet()->setCurrentIndex(3);
    EXPECT_EQ(context->sessionCounter, 2);
    EXPECT_EQ(engine->GetSessionMode(), 0);
    // Opened afterwards, the next one carries the next number.
    FillNetwork();
    // The network open sends no idle session of its own, so the only frame received is the one
    // below.
    Click();
    ASSERT_TRUE(WaitRegistered());
    window->Sheet()->setCurrentIndex(0);
    window->Sheet()->setCurrentIndex(1);
    ASSERT_TRUE(WaitSessions(1));
    EXPECT_EQ(SessionsReceived(), 1u);
    // The counter kept counting while closed: leaving page 0 again makes it 3, and 3 is the first
    // body byte.
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body, (gs::Bytes{3, 0x00, 0x01}));
}

// ---- engine errors -------------------------------------------------------------------------------------------

TEST_F(Desk, AnEngineErrorWhileOpenIsShownAndClosesTheLink) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    Click();
    ASSERT_TRUE(WaitRegistered());
    // A datagram larger than the engine's receive buffer is a read error.
    sim->SendRaw(gs::Bytes(3000, 0x4C));
    ASSERT_TRUE(WaitUntil([&] { return Caption() == QStringLiteral("打开"); }));
    EXPECT_EQ(engine->IsOpened(), 0);
    // The shown text is the code after the prefix, a comma, CR LF, then the engine's message.
    EXPECT_TRUE(WasShown(TakeShown(), "错误码=1002,\r\n读取网络数据错误!"));
    EXPECT_TRUE(LogShows(QStringLiteral("设备已断开!")));
}

TEST_F(Desk, AnEngineErrorWhileClosedIsShownAndChangesNothing) {
    MakeWindow();
    tallydesk::ErrorEvent e;
    e.code = 1001;
    e.text = QStringLiteral("读取串口数据错误!");
    // The signal is emitted directly on the bridge, as the engine would report an error with
    // nothing open.
    emit bridge->engineError(e);
    const auto shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "错误码=1001,\r\n读取串口数据错误!");
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
    EXPECT_TRUE(LogShows(QStringLiteral("错误码=1001,")));
    // Nothing was open, so the window writes no disconnect line for this error.
    EXPECT_FALSE(window->Log()->toPlainText().contains(QStringLiteral("设备已断开!")));
}

// ---- replies the window logs ---------------------------------------------------------------------------------

TEST_F(Desk, ScoreDisplayAndControlInformationRepliesAreLogged) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    Click();
    ASSERT_TRUE(WaitRegistered());
    // In the expected log text the first field 0x58 appears as decimal 88, the next three as the
    // two-digit groups 20, 01, 01, and the last field as 1.
    TeshDevID_ keypad{0x58, 20, 1, 1, 1};
    ASSERT_NE(engine->sndSetDevDisplay_Scoure(nullptr, &keypad, 12.5f, 1), 0);
    EXPECT_TRUE(LogShows(QStringLiteral("设置终端[88-200101-1],显示成功")));

    // Control-information replies (ResCmd 0x21), as a gateway that still
    // knows the command sends them.
    sim->SendFrame(0xFF, gs::Bytes{0x21, 0x00});
    EXPECT_TRUE(LogShows(QStringLiteral("设置控制信息回应成功!")));
    sim->SendFrame(0xFF, gs::Bytes{0x21, 0x03});
    EXPECT_TRUE(LogShows(QStringLiteral("设置控制信息回应失败!错误码 = 3")));

    // A power-off reply shares the kind and is not the window's.
    ASSERT_NE(engine->sndSetDevPowOff(&keypad, nullptr), 0);
    // Two keypad replies means both the display and the power-off request were answered.
    ASSERT_TRUE(
        sim->WaitFor([](const gs::Observed& o) { return o.keypadReplies >= 2; }, std::chrono::milliseconds(kLimitMs)));
    // This display request is sent after the power-off reply arrived, so its log line appearing
    // means the earlier reply was already handled.
    ASSERT_NE(engine->sndSetDevDisplay_Scoure(nullptr, &keypad, 1.0f, 0), 0);  // a marker behind it
    ASSERT_TRUE(WaitUntil([&] { return window->Log()->toPlainText().count(QStringLiteral("显示")) >= 2; }));
    // Still only the two control-information lines from above, so the power-off reply wrote none.
    EXPECT_EQ(window->Log()->toPlainText().count(QStringLiteral("控制信息回应")), 2);
}

// ---- log view and boxes --------------------------------------------------------------------------------------

TEST_F(Desk, TheLogViewAppendsFromAnyThreadAndKeepsTheNewestLines) {
    MakeWindow();
    tallydesk::LogView* view = window->Log();
    view->ClearLog();
    // A record written on another thread reaches the view only through the
    // UI thread's events.
    std::thread writer([] { CLog::Writestr(1, CLog::LOG_general, "信息", "来自另一个线程"); });
    // The writer is joined before checking, so the record was written but is still only queued for
    // the UI thread. The immediate read must not find it.
    writer.join();
    EXPECT_FALSE(view->toPlainText().contains(QStringLiteral("来自另一个线程")));
    EXPECT_TRUE(LogShows(QStringLiteral("[信息]来自另一个线程")));
    // A record with line breaks keeps them, without empty lines.
    view->ClearLog();
    view->AppendRecord(QStringLiteral("a\r\nb\r\n"));
    // Line endings become block breaks; the trailing CR LF adds no empty last line.
    EXPECT_EQ(view->toPlainText(), QStringLiteral("a\nb"));

    view->ClearLog();
    const int total = tallydesk::LogView::kMaxLines + 100;
    for (int i = 0; i < total; ++i) view->AppendRecord(QStringLiteral("line %1\r\n").arg(i));
    EXPECT_EQ(view->document()->blockCount(), tallydesk::LogView::kMaxLines);
    EXPECT_EQ(view->document()->firstBlock().text(), QStringLiteral("line 100"));
    EXPECT_EQ(view->document()->lastBlock().text(), QStringLiteral("line %1").arg(total - 1));

    QTest::mouseClick(window->ClearLogButton(), Qt::LeftButton);
    EXPECT_TRUE(view->toPlainText().isEmpty());
}

TEST_F(Desk, EachBoxTogglesItsMaskOrEngineSwitch) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    // Masks in box order. The two zero entries are boxes whose effect is not a mask bit; for box 4
    // the switch is the engine's tlvdb, as the end of the test shows.
    const uint32_t masks[] = {8, 1, 2, 4, 0, 32, 0, 16, 256};
    const char* texts[] = {"输出心跳包", "协议二进制",    "错误二进制", "解析TLV",       "保存TLV DB",
                           "解析结果",   "待解析Buf大小", "更多",       "待处理消息个数"};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(texts[i]);
        QCheckBox* box = window->LogCheckBox(i);
        EXPECT_EQ(box->text(), QString::fromUtf8(texts[i]));
        box->setChecked(false);
        // A zero mask has no bit to check, so only the nonzero ones are verified after unchecking
        // and again after checking.
        if (masks[i] != 0) {
            EXPECT_EQ(CLog::GetLogOutMask() & masks[i], 0u);
        }
        box->setChecked(true);
        if (masks[i] != 0) {
            EXPECT_EQ(CLog::GetLogOutMask() & masks[i], masks[i]);
        }
    }
    // Every box ends checked, so both engine switches read 1.
    EXPECT_EQ(engine->Getm_tlvdb(), 1);
    EXPECT_EQ(engine->Getm_printPaserBufSize(), 1);
    // The open reads the engine's configuration; the boxes still win.
    FillNetwork();
    Click();
    ASSERT_EQ(Caption(), QStringLiteral("关闭"));
    // The open reads the configuration, yet the switches still hold the boxes' values.
    EXPECT_EQ(engine->Getm_tlvdb(), 1);
    EXPECT_EQ(engine->Getm_printPaserBufSize(), 1);
    window->LogCheckBox(4)->setChecked(false);
    EXPECT_EQ(engine->Getm_tlvdb(), 0);
    // The log mask is process-wide and SetUp does not reset it, so all bits are restored for later
    // tests.
    CLog::SetLogOutMask(0xFFFFFFFFu);
}

// ---- settings, shortcuts, about, sounds ----------------------------------------------------------------------

TEST_F(Desk, ModeAddressesAndSizeAreRememberedBetweenRuns) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    window->ServerPortEdit()->setText(QStringLiteral("7001"));
    window->GatewayIpEdit()->setText(QStringLiteral("127.0.0.9"));
    window->resize(900, 640);
    // Closing is what stores the mode, fields, adapter and size; the window is then destroyed so
    // the next one must read them back.
    window->close();
    window.reset();

    MakeWindow();
    EXPECT_EQ(window->ModeBox()->currentIndex(), 1);
    EXPECT_EQ(window->ServerPortEdit()->text(), QStringLiteral("7001"));
    EXPECT_EQ(window->GatewayIpEdit()->text(), QStringLiteral("127.0.0.9"));
    EXPECT_EQ(window->AdapterBox()->currentData().toUInt(), kLoopback);
    EXPECT_EQ(window->size(), QSize(900, 640));
}

TEST_F(Desk, ShortcutsOpenCloseAndSetTheSession) {
    StartSim(gs::Transport::kUdp);
    MakeWindow();
    FillNetwork();
    window->show();
    // Key shortcuts reach the window only while it is active, hence the activation and the wait.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(Caption(), QStringLiteral("关闭"));
    window->Sheet()->setCurrentIndex(2);
    QTest::keyClick(window.get(), Qt::Key_F5);
    // F5 calls the page hook once (the counter set up in MakeWindow) and switches the sheet to
    // page 0.
    EXPECT_EQ(setSessionCalls, 1);
    EXPECT_EQ(window->Sheet()->VisibleIndex(), 0) << "the session page is shown for it";
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(Caption(), QStringLiteral("打开"));
}

TEST_F(Desk, TheAboutBoxNamesTheProgramAndVersion) {
    MakeWindow();
    QWidget* about = window->ShowAbout();
    ASSERT_NE(about, nullptr);
    bool found = false;
    // Any label containing the version text is enough; there is no check of which label it is.
    for (QLabel* l : about->findChildren<QLabel*>()) found = found || l->text().contains(QStringLiteral("1.0"));
    EXPECT_TRUE(found);
    EXPECT_TRUE(about->windowTitle().contains(QStringLiteral("Tallydesk")));
    about->close();
}

TEST_F(Desk, KeypadSoundsComeFromTheSoundFolderAndAreSilentWhenMissing) {
    MakeWindow();
    const QString folder = QString::fromStdString(TestFolder()) + QStringLiteral("/syssound");
    QDir().mkpath(folder);
    window->SetSoundFolder(folder);
    // Numbers are zero-padded to four digits, so 7 gives 0007.wav. Longer numbers such as 12345
    // are kept whole.
    EXPECT_EQ(window->SoundFile(7), folder + QStringLiteral("/0007.wav"));
    EXPECT_EQ(window->SoundFile(12345), folder + QStringLiteral("/12345.wav"));
    // The folder exists but the file does not, so playing reports false instead of failing.
    EXPECT_FALSE(window->PlayKeypadSound(7));
    // A short silent WAV file: 8 kHz, 8 bits, mono, 80 samples.
    QByteArray wav("RIFF");
    auto le32 = [&wav](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.append(static_cast<char>(v >> (8 * i)));
    };
    auto le16 = [&wav](uint16_t v) {
        wav.append(static_cast<char>(v));
        wav.append(static_cast<char>(v >> 8));
    };
    // The RIFF size counts everything after its own field: 4 bytes for WAVE, 24 for the fmt chunk
    // and 8 for the data header, which is 36, plus 80 data bytes.
    le32(36 + 80);
    wav.append("WAVEfmt ");
    le32(16);
    // PCM format 1, one channel, 8000 samples per second, byte rate 8000 = 8000 × 1 channel × 1
    // byte, block align 1, 8 bits per sample.
    le16(1);
    le16(1);
    le32(8000);
    le32(8000);
    le16(1);
    le16(8);
    wav.append("data");
    le32(80);
    // In 8-bit PCM, samples are unsigned and 0x80 is the midpoint, so these 80 samples are
    // silence.
    wav.append(QByteArray(80, '\x80'));
    QFile f(window->SoundFile(7));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(wav);
    f.close();
    EXPECT_TRUE(window->PlayKeypadSound(7));
}

// ---- the message handler of the program ----------------------------------------------------------------------

TEST(MessageHandler, AnotherThreadGetsTheFirstButtonAtOnceAndTheBoxShowsOnTheUiThread) {
    std::atomic<int> answer{0};
    // Called off the UI thread, the function returns the first button of MB_YESNO (IDYES) at once.
    // The box itself is shown later on the UI thread, which is why it is searched for afterwards.
    std::thread other([&] { answer = tallydesk::ShowMessageBoxOnUiThread(nullptr, "标题", "来自引擎线程", MB_YESNO); });
    other.join();
    EXPECT_EQ(answer.load(), IDYES);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* b = qobject_cast<QMessageBox*>(w);
            if (b != nullptr && b->isVisible() && b->text() == QStringLiteral("来自引擎线程")) box = b;
        }
        return box != nullptr;
    }));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("标题"));
    box->close();
}

TEST(MessageHandler, TheUiThreadWaitsForTheButtonPressed) {
    // The zero-delay timer fires inside the modal loop that the call below runs, and presses No on
    // the active box.
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr) box->button(QMessageBox::No)->click();
    });
    // On the UI thread the call blocks until a button is pressed and returns that button, IDNO
    // here.
    EXPECT_EQ(tallydesk::ShowMessageBoxOnUiThread(nullptr, nullptr, "问题", MB_YESNO), IDNO);
    EXPECT_EQ(tallydesk::FirstButton(MB_OK), IDOK);
    // Icon flags do not affect the choice; only the button set decides the first button.
    EXPECT_EQ(tallydesk::FirstButton(MB_OKCANCEL | MB_ICONWARNING), IDOK);
    EXPECT_EQ(tallydesk::FirstButton(MB_YESNOCANCEL), IDYES);
}

}  // namespace
