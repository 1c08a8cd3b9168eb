// The session page driven offscreen against the simulated gateway over UDP on
// 127.0.0.1: the set-session frames of every kind, the shared choice boxes,
// the checks of the parameter pages, continue exam, idle and pairing, the
// display of every result record, the chart, the count and the CSV export.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "AnswerChart.h"
#include "DeskContext.h"
#include "DeskTestSupport.h"
#include "EngineBridge.h"
#include "RecordedMessages.h"
#include "SessionPages.h"
#include "SesstionDlg2.h"
#include "gatewaysim/Records.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using tallydesk::SesstionDlg2;
namespace gs = gatewaysim;

using desktest::WaitUntil;

// Joins the texts of the messages shown since the last take, one per line. The take also empties
// the record, so a bare call discards what earlier steps showed.
std::string Shown() {
    std::string all;
    for (const auto& s : testsupport::TakeShown()) all += s.text + "\n";
    return all;
}

class SessionPage : public ::testing::Test {
protected:
    void SetUp() override {
        gs::Config c;
        c.followSender = true;
        c.registerRepeat = 100ms;
        // Four keypads numbered on from first; the chart test's CSV shows them as 88-200101-1 and
        // up.
        c.keypads.count = 4;
        c.keypads.first = {0x58, 20, 1, 1, 1};
        c.keypads.collectDelay = 5ms;
        sim = std::make_unique<gs::Simulator>(c);
        ASSERT_TRUE(sim->Start()) << sim->Error();
        // No keypad answers unless a test scripts it.
        sim->SetAnswerFunction([this](const gs::SessionRequest&, size_t index,
                                      const gs::DeviceId&) -> std::optional<std::vector<gs::Answer>> {
            // Script may replace the list while the simulator asks for answers, and the lock keeps
            // the two apart. An index past the script gets an empty list, meaning that keypad
            // gives no answer.
            std::lock_guard<std::mutex> lock(scriptLock);
            if (index < script.size()) return script[index];
            return std::vector<gs::Answer>{};
        });
        desk = std::make_unique<desktest::EngineDesk>("[TLV]\nrevcheck=0\n");
        engine = &desk->engine;
        ctx = &desk->ctx;
        // The page is built on the desk's context and shown so that isVisible checks and grab
        // work; messages from its construction are then discarded.
        page = std::make_unique<SesstionDlg2>(*ctx);
        page->resize(900, 700);
        page->show();
        testsupport::TakeShown();
    }
    // The engine closes before the simulator stops, and the page is destroyed before the desk
    // whose context it was built on. The last take keeps one test's messages out of the next.
    void TearDown() override {
        engine->Close();
        sim->Stop();
        page.reset();
        desk.reset();
        testsupport::TakeShown();
    }

    // Opens the engine over UDP to the simulator and waits up to 10 s for registration; tests that
    // skip it run with the engine closed, where sends fail.
    void Open() {
        ASSERT_TRUE(desk->OpenUdp(*sim));
        ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.registered; }, 10s));
    }
    // Counts the frames of type 0x01 the simulator has received; this count is what shows whether
    // a set-session went out.
    size_t SessionsReceived() const { return sim->Snapshot().CountReceived(0x01); }
    // Presses "设置会话" and waits for the gateway to take the frame; its body.
    gs::Bytes SetSessionAndReceive() {
        // Counting first makes the wait end on a new frame, not on one left from an earlier send.
        const size_t before = SessionsReceived();
        QTest::mouseClick(page->setSessionButton, Qt::LeftButton);
        EXPECT_TRUE(sim->WaitFor([before](const gs::Observed& o) { return o.CountReceived(0x01) > before; }, 10s));
        const auto f = sim->Snapshot().LastReceived(0x01);
        // Returns an empty body when no frame arrived, so the comparison fails instead of a null
        // frame being read.
        return f ? f->body : gs::Bytes{};
    }
    // A real mouse click, so the kind button's own handler runs.
    void Click(int kind) { QTest::mouseClick(page->KindButton(kind), Qt::LeftButton); }

    // Replaces the answers per keypad index; each inner list is what that keypad sends.
    void Script(std::vector<std::vector<gs::Answer>> answers) {
        std::lock_guard<std::mutex> lock(scriptLock);
        script = std::move(answers);
    }
    std::mutex scriptLock;
    std::vector<std::vector<gs::Answer>> script;  // answers per keypad (index)
    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<desktest::EngineDesk> desk;
    // These point into desk and stay valid only until TearDown resets it.
    DelvoInteraction* engine = nullptr;
    tallydesk::DeskContext* ctx = nullptr;
    std::unique_ptr<SesstionDlg2> page;
};

// The selected kind's button carries the leading check mark and loses it when another kind is
// chosen. The table then checks what selecting each kind does to the shared choice boxes.
TEST_F(SessionPage, ButtonsMarkTheSelectedKindAndSetTheChoiceBoxes) {
    EXPECT_EQ(page->SelectedKind(), SesstionDlg2::kIdle);
    EXPECT_EQ(page->KindButton(SesstionDlg2::kIdle)->text(), "√ 空闲");
    Click(SesstionDlg2::kVote);
    EXPECT_EQ(page->KindButton(SesstionDlg2::kIdle)->text(), "空闲");
    EXPECT_EQ(page->KindButton(SesstionDlg2::kVote)->text(), "√ 投票");
    Click(SesstionDlg2::kVote);  // already selected: nothing changes
    EXPECT_EQ(page->KindButton(SesstionDlg2::kVote)->text(), "√ 投票");

    // Mode, display entries, display / modify / secrecy selection (-1: as
    // before), the enabled boxes; each row after "空闲" with secrecy 1 and
    // modify 0 set by hand beforehand, to see what a page leaves alone.
    struct Row {
        // d, s, m and x are the enabled states of the display, submit, modify and secrecy boxes,
        // in the order the checks below read them.
        int kind, mode, displayEntries, display, modify, secrecy;
        bool d, s, m, x;
    } rows[] = {
        {SesstionDlg2::kIdle, 0, 2, 1, 0, 0, true, false, false, false},
        {SesstionDlg2::kVote, 1, 3, 1, 1, 1, true, true, true, true},
        {SesstionDlg2::kRace, 1, 2, 0, 0, 1, true, true, true, true},
        {SesstionDlg2::kMultiSelect, 2, 2, 1, 1, 0, true, true, true, true},
        {SesstionDlg2::kScore, 3, 2, 0, 1, 0, true, true, true, true},
        {SesstionDlg2::kCommTest, 16, 2, 0, 1, 0, false, false, false, false},
        {SesstionDlg2::kPair, 17, 2, 1, 1, 0, false, false, false, false},
        {SesstionDlg2::kExamElection, 32, 2, 1, 1, 0, true, true, true, false},
        {SesstionDlg2::kExamChoice, 33, 2, 1, 1, 0, true, true, true, false},
        {SesstionDlg2::kExamScore, 34, 2, 0, 1, 0, true, true, true, false},
        {SesstionDlg2::kHomeworkOut, 35, 2, 1, 1, 0, true, true, true, false},
        {SesstionDlg2::kHomeworkIn, 36, 2, 1, 0, 0, true, false, false, false},
    };
    for (const Row& r : rows) {
        // Another kind is selected first, because a click on the selected kind changes nothing.
        // Multi-select is the usual one, and idle is used when the row itself is multi-select.
        page->SelectKind(SesstionDlg2::kMultiSelect == r.kind ? SesstionDlg2::kIdle : SesstionDlg2::kMultiSelect);
        page->modifyBox->setCurrentIndex(0);
        page->secrecyBox->setCurrentIndex(1);
        // Submit starts on its last entry, so the expected 0 proves every kind resets it; modify
        // and secrecy show which pages overwrite them.
        page->submitBox->setCurrentIndex(page->submitBox->count() - 1);
        Click(r.kind);
        SCOPED_TRACE(page->KindButton(r.kind)->text().toStdString());
        // Mode is the byte each set-session frame carries after the session id, as the next test's
        // bodies show, e.g. 16 as 0x10 and 32 as 0x20.
        EXPECT_EQ(page->Mode(), r.mode);
        EXPECT_EQ(page->displayBox->count(), r.displayEntries);
        EXPECT_EQ(page->displayBox->currentIndex(), r.display);
        EXPECT_EQ(page->submitBox->currentIndex(), 0);
        EXPECT_EQ(page->modifyBox->currentIndex(), r.modify);
        EXPECT_EQ(page->secrecyBox->currentIndex(), r.secrecy);
        EXPECT_EQ(page->displayBox->isEnabled(), r.d);
        EXPECT_EQ(page->submitBox->isEnabled(), r.s);
        EXPECT_EQ(page->modifyBox->isEnabled(), r.m);
        EXPECT_EQ(page->secrecyBox->isEnabled(), r.x);
    }
    // The race page's submit box stays refilled; its entry 0 is 0 like the
    // other box's.
    Click(SesstionDlg2::kRace);
    ASSERT_EQ(page->submitBox->count(), 1);
    EXPECT_EQ(page->submitBox->itemText(0), "按键将立即提交");
    EXPECT_EQ(page->CurrentChoices().submit, 0);
}

// Each body is the session id's low byte, the kind's mode, then its block built from the page's
// default fields; the expected id is read from the counter each time.
TEST_F(SessionPage, EveryKindSendsItsDefaultBlock) {
    Open();
    struct Case {
        int kind;
        gs::Bytes body;  // mode, block (after the session id byte)
    } cases[] = {
        {SesstionDlg2::kIdle, {0x00, 0x01}},
        {SesstionDlg2::kVote, {0x01, 0x03, 10, 0}},
        {SesstionDlg2::kRace, {0x01, 0x00, 1, 0}},
        {SesstionDlg2::kMultiSelect, {0x02, 0x03, 6, 6}},
        {SesstionDlg2::kScore, {0x03, 0x02, 2, 0, 0, 0, 100, 0, 0, 0, 0}},
        {SesstionDlg2::kExamElection, {0x20, 0x03, 0, 100, 0, 10}},
        {SesstionDlg2::kExamChoice, {0x21, 0x03, 6, 6, 0, 100}},
        {SesstionDlg2::kExamScore, {0x22, 0x02, 2, 0, 0, 0, 100, 0, 0, 0, 0, 0, 100}},
        {SesstionDlg2::kHomeworkOut, {0x23, 0x03, 6, 6, 0, 100}},
        {SesstionDlg2::kHomeworkIn, {0x24, 0x01}},
        // Kind never changed: resubmit seconds 3 in byte 3, total 100.
        {SesstionDlg2::kCommTest, {0x10, 0x02, 0, 0, 3, 0, 100}},
        {SesstionDlg2::kPair, {0x11, 0x01}},
    };
    for (const Case& k : cases) {
        // A different kind first, so the click is a real change of kind.
        page->SelectKind(SesstionDlg2::kIdle == k.kind ? SesstionDlg2::kVote : SesstionDlg2::kIdle);
        Click(k.kind);
        // Pressing set-session adds one to the counter before sending, so the expected id is the
        // counter plus one.
        const uint16_t id = static_cast<uint16_t>(ctx->sessionCounter + 1);
        const size_t mark = desktest::LogMark();
        // Only the low byte of the 16-bit id goes on the wire.
        gs::Bytes want{static_cast<uint8_t>(id & 0xFF)};
        want.insert(want.end(), k.body.begin(), k.body.end());
        EXPECT_EQ(SetSessionAndReceive(), want) << page->KindButton(k.kind)->text().toStdString();
        EXPECT_EQ(ctx->sessionCounter, id);
        EXPECT_EQ(Shown(), "设置会话,发送成功!\n");
        // The gateway's reply is logged.
        EXPECT_TRUE(
            WaitUntil([&] { return desktest::LogSince(mark).find("收到设置会话成功:SeqNo=") != std::string::npos; }));
        EXPECT_NE(desktest::LogSince(mark).find("设置会话,发送成功!seqNO="), std::string::npos);
        EXPECT_NE(desktest::LogSince(mark).find(",sessionID=" + std::to_string(id)), std::string::npos);
    }
}

TEST_F(SessionPage, VoteTrueFalseAndScoringLimitsOnTheWire) {
    Open();
    Click(SesstionDlg2::kVote);
    page->displayBox->setCurrentIndex(2);  // "对/错."
    EXPECT_EQ(page->displayBox->currentText(), "对/错.");
    gs::Bytes body = SetSessionAndReceive();
    // With display entry 2 the body is id, mode, flags, grade and the extra byte: five bytes, with
    // flags bit 0 cleared and the last byte 1.
    ASSERT_EQ(body.size(), 5u);
    EXPECT_EQ(body[2] & 0x01, 0);  // display bit 0 off
    EXPECT_EQ(body[4], 1);

    Click(SesstionDlg2::kScore);
    auto* score = page->PageAs<tallydesk::PFengParamDlg>(SesstionDlg2::kScore);
    score->score.upper->setText("12.5");
    score->score.lower->setText("-0.25");
    // Signed with the default two decimals gives 0x82, then 12.5 as {0x01, 0, 0, 125} and -0.25 as
    // {0x82, 0, 0, 25}.
    score->score.sign->setChecked(true);
    body = SetSessionAndReceive();
    EXPECT_EQ(body, (gs::Bytes{static_cast<uint8_t>(ctx->sessionCounter), 0x03, 0x02, 0x82, 0x01, 0, 0, 125, 0x82, 0, 0,
                               25}));
    // Leaving and coming back restores the defaults.
    score->score.upper->setText("7");
    Click(SesstionDlg2::kMultiSelect);
    Click(SesstionDlg2::kScore);
    // Unlike the comm-test page, the score page sets its fields back to 100, 0 and unsigned each
    // time it is selected.
    EXPECT_EQ(score->score.upper->text(), "100");
    EXPECT_EQ(score->score.lower->text(), "0");
    EXPECT_FALSE(score->score.sign->isChecked());
}

TEST_F(SessionPage, CommTestFieldsFollowTheSimulationKind) {
    Open();
    Click(SesstionDlg2::kCommTest);
    auto* test = page->PageAs<tallydesk::AutoCommTestParamDlg>(SesstionDlg2::kCommTest);
    // The page keeps its fields when shown again.
    test->pressWindow->setValue(50);
    Click(SesstionDlg2::kVote);
    Click(SesstionDlg2::kCommTest);
    EXPECT_EQ(test->pressWindow->value(), 50);
    // The kind box decides which fields are enabled, and so what byte 3 and the total carry.
    test->kind->setCurrentIndex(2);  // items: interval and total, no resubmission
    EXPECT_FALSE(test->resubmit->isEnabled());
    test->total->setValue(300);
    gs::Bytes body = SetSessionAndReceive();
    // The body is id, mode 0x10, flags 0x02, kind 2, press window 50, byte 3 as the interval's 10,
    // then the total 300 as 0x01, 0x2C.
    EXPECT_EQ(body, (gs::Bytes{static_cast<uint8_t>(ctx->sessionCounter), 0x10, 0x02, 2, 50, 10, 0x01, 0x2C}));
    test->kind->setCurrentIndex(1);  // scoring: resubmission only
    EXPECT_FALSE(test->interval->isEnabled());
    EXPECT_FALSE(test->total->isEnabled());
    body = SetSessionAndReceive();
    // With interval and total disabled, byte 3 falls back to resubmission's 3 and the total to 0,
    // 0.
    EXPECT_EQ(body, (gs::Bytes{static_cast<uint8_t>(ctx->sessionCounter), 0x10, 0x02, 1, 50, 3, 0, 0}));
}

// Each edit breaks one check: multi-select choosing 7 of the default 6, an election choosing 101
// of the default 100, 17 options, or a zero count. Homework out is refused with the exam choice
// message.
TEST_F(SessionPage, RefusedFieldsShowTheirMessageAndSendNothing) {
    Open();
    struct Case {
        int kind;
        std::function<void()> edit;
        const char* message;
    } cases[] = {
        {SesstionDlg2::kVote,
         [&] { page->PageAs<tallydesk::VoteQiangdaParamDlg>(SesstionDlg2::kVote)->maxGrade->setValue(1); },
         "投票可供选择的最大等级数不能小于2!"},
        {SesstionDlg2::kMultiSelect,
         [&] { page->PageAs<tallydesk::MultilSelectParamDlg>(SesstionDlg2::kMultiSelect)->choose->setValue(7); },
         "最大可供选择的项目总数不能小于可选出的项目数"},
        {SesstionDlg2::kScore,
         [&] { page->PageAs<tallydesk::PFengParamDlg>(SesstionDlg2::kScore)->score.upper->setText("99999999"); },
         "输入数据上限值超出范围(去掉小数点后不能大于16777215)"},
        {SesstionDlg2::kExamElection,
         [&] { page->PageAs<tallydesk::KSxuanjuSessionDlg>(SesstionDlg2::kExamElection)->total->setValue(0); },
         "题目总数不能小于1"},
        {SesstionDlg2::kExamElection,
         [&] { page->PageAs<tallydesk::KSxuanjuSessionDlg>(SesstionDlg2::kExamElection)->choose->setValue(101); },
         "可选出的题目数范围：大于等于1小于等于题目总数！"},
        {SesstionDlg2::kExamChoice,
         [&] { page->PageAs<tallydesk::KSxuanzeSessionDlg>(SesstionDlg2::kExamChoice)->options->setValue(17); },
         "每个题目，最大可供选择的选项总数范围[1,16]"},
        {SesstionDlg2::kHomeworkOut,
         [&] { page->PageAs<tallydesk::ZuoyebuzhiSessionDlg>(SesstionDlg2::kHomeworkOut)->choose->setValue(0); },
         "每个题目，可选出的选项数范围:大于等于1且小于等于最大可供选择的选项总数！"},
        {SesstionDlg2::kExamScore,
         [&] { page->PageAs<tallydesk::KSpingfenSessionDlg>(SesstionDlg2::kExamScore)->total->setValue(0); },
         "题目总数不能小于1"},
    };
    for (const Case& k : cases) {
        // Idle first, so the click changes kind and the page starts from its defaults for the
        // edit.
        page->SelectKind(SesstionDlg2::kIdle);
        Click(k.kind);
        k.edit();
        const uint16_t before = ctx->sessionCounter;
        QTest::mouseClick(page->setSessionButton, Qt::LeftButton);
        EXPECT_EQ(Shown(), std::string(k.message) + "\n");
        EXPECT_EQ(ctx->sessionCounter, before + 1);  // counted before the check
    }
    // Nothing went out: one vote afterwards is the only set-session the gateway saw.
    page->SelectKind(SesstionDlg2::kVote);
    SetSessionAndReceive();
    // This test sent no set-session before the loop, so a count of 1 means none of the refused
    // presses sent a frame.
    EXPECT_EQ(SessionsReceived(), 1u);

    // The vote page's help.
    Shown();
    QTest::mouseClick(page->PageAs<tallydesk::VoteQiangdaParamDlg>(SesstionDlg2::kVote)->help, Qt::LeftButton);
    const auto help = testsupport::TakeShown();
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].caption, "帮助");
    EXPECT_EQ(help[0].type, unsigned(MB_ICONINFORMATION));
    EXPECT_EQ(help[0].text, "可供选择的最大等级数:\r\n即允许输入数字键的范围为2-255\r\n显示“对/错” 该值固定为2");
}

// ContinueExam resends the last exam choice session, which ctx remembers as its id and five
// parameter bytes.
TEST_F(SessionPage, ContinueExamAndItsMemory) {
    // Nothing set yet: the hint.
    page->ContinueExam();
    EXPECT_EQ(Shown(), "还没有开始【考试(选择)】会话，请点【考试(选择)】按钮!\n");

    Open();
    Click(SesstionDlg2::kExamChoice);
    page->PageAs<tallydesk::KSxuanzeSessionDlg>(SesstionDlg2::kExamChoice)->options->setValue(4);
    page->PageAs<tallydesk::KSxuanzeSessionDlg>(SesstionDlg2::kExamChoice)->choose->setValue(1);
    const gs::Bytes first = SetSessionAndReceive();
    Shown();
    const uint16_t id = ctx->sessionCounter;
    EXPECT_EQ(ctx->continueSessionId, id);
    // The stored parameters are flags 0x03, 4 options, 1 to choose, and the default total 100 as
    // 0, 100.
    EXPECT_EQ(ctx->continueParams, (std::array<uint8_t, 5>{0x03, 4, 1, 0, 100}));

    // Another kind in between; continue sends the stored block and identifier
    // without counting.
    Click(SesstionDlg2::kVote);
    SetSessionAndReceive();
    Shown();
    const uint16_t counter = ctx->sessionCounter;
    const size_t before = SessionsReceived();
    const size_t mark = desktest::LogMark();
    QTest::mouseClick(page->PageAs<tallydesk::KSxuanzeSessionDlg>(SesstionDlg2::kExamChoice)->continueExam,
                      Qt::LeftButton);
    ASSERT_TRUE(sim->WaitFor([before](const gs::Observed& o) { return o.CountReceived(0x01) > before; }, 10s));
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body, first);
    EXPECT_EQ(ctx->sessionCounter, counter);
    EXPECT_EQ(Shown(), "设置继续考试(选择)会话,发送成功!\n");
    // The log names the remembered id, not the counter's current value.
    EXPECT_NE(desktest::LogSince(mark).find(",sessionID=" + std::to_string(id)), std::string::npos);

    // An exam choice that fails clears the memory.
    engine->Close();
    Click(SesstionDlg2::kExamChoice);
    QTest::mouseClick(page->setSessionButton, Qt::LeftButton);
    EXPECT_EQ(Shown(), "设置会话,发送失败!\n");
    // The failed exam choice send sets the remembered id back to 0, which ContinueExam reads as
    // nothing set.
    EXPECT_EQ(ctx->continueSessionId, 0);
    page->ContinueExam();
    EXPECT_EQ(Shown(), "还没有开始【考试(选择)】会话，请点【考试(选择)】按钮!\n");
    // A failed continue (memory set, engine closed) names the failure.
    ctx->continueSessionId = 7;
    // A nonzero remembered id is enough for ContinueExam to try the send.
    page->ContinueExam();
    EXPECT_EQ(Shown(), "设置继续考试(选择)会话,发送失败!\n");
}

TEST_F(SessionPage, PairingIdleAndClosedEngine) {
    // Closed: the counter still moves, nothing is sent, the idle button is marked.
    Click(SesstionDlg2::kVote);
    page->SetIdleSession();
    // The fixture's fresh desk starts the counter at 0, so one attempt makes it 1 even with the
    // engine closed.
    EXPECT_EQ(ctx->sessionCounter, 1);
    EXPECT_EQ(page->KindButton(SesstionDlg2::kIdle)->text(), "√ 空闲");
    QTest::mouseClick(page->setSessionButton, Qt::LeftButton);
    EXPECT_EQ(Shown(), "设置会话,发送失败!\n");
    // Nothing has been sent yet, so the pairing flag is still false.
    EXPECT_FALSE(page->LastSessionWasPairing());

    Open();
    Click(SesstionDlg2::kPair);
    SetSessionAndReceive();
    EXPECT_TRUE(page->LastSessionWasPairing());
    // Idle sends mode 0 with the block 1 and leaves the last mode alone.
    const size_t before = SessionsReceived();
    page->SetIdleSession();
    ASSERT_TRUE(sim->WaitFor([before](const gs::Observed& o) { return o.CountReceived(0x01) > before; }, 10s));
    EXPECT_EQ(sim->Snapshot().LastReceived(0x01)->body,
              (gs::Bytes{static_cast<uint8_t>(ctx->sessionCounter), 0x00, 0x01}));
    EXPECT_EQ(page->SelectedKind(), SesstionDlg2::kIdle);
    EXPECT_TRUE(page->LastSessionWasPairing());
    Click(SesstionDlg2::kVote);
    SetSessionAndReceive();
    // Any other kind that is sent clears the flag again.
    EXPECT_FALSE(page->LastSessionWasPairing());
}

// Records of every type in data frames from the gateway, live (the running
// session's id) and as stored-result replies (session 0).
TEST_F(SessionPage, EveryRecordTypeIsShown) {
    Open();
    Click(SesstionDlg2::kVote);
    SetSessionAndReceive();
    // The live frame carries the session's low byte, as the set-session did.
    const uint8_t wire = static_cast<uint8_t>(ctx->sessionCounter);
    const gs::DeviceId k{0x58, 20, 1, 2, 7};
    // State 1, battery 0x80 | 25 (charging, shown as 1.00V), signal 180, answer sequence 3.
    gs::KeypadStatus status{k, 1, 0x80 | 25, 180, 3};
    // A record is its type, a one-byte length, then the value.
    auto record = [](uint8_t type, const gs::Bytes& value) {
        gs::Bytes r{type, static_cast<uint8_t>(value.size())};
        r.insert(r.end(), value.begin(), value.end());
        return r;
    };
    const gs::Bytes id{0x58, 20, 1, 2, 0, 7};
    // Hand-built values begin with the keypad's id bytes, and with() appends the remaining fields.
    auto with = [&](std::initializer_list<uint8_t> rest) {
        gs::Bytes v = id;
        v.insert(v.end(), rest);
        return v;
    };
    // The texts show each question one higher than the number handed over: election 4 as 题号:5,
    // choice 5 as 6, exam score 6 as 7, and the no-result record's 8 as 9.
    const std::vector<gs::Bytes> live{
        record(gs::tlv::kStatus, gs::EncodeStatusValue(status)),
        record(gs::tlv::kRemoteKey, with({5, 2})),
        record(gs::tlv::kTimer, with({0, 30})),
        gs::EncodeAnswerRecord(gs::tlv::kVote, k, 3),
        gs::EncodeAnswerRecord(gs::tlv::kMultiSelect, k, 0x0005),
        gs::EncodeAnswerRecord(gs::tlv::kScore, k, gs::Decimal{false, 1, 125}.Word()),
        gs::EncodeAnswerRecord(gs::tlv::kRace, k, 420),
        gs::EncodeAnswerRecord(gs::tlv::kExamElection, k, 2, 4),
        gs::EncodeAnswerRecord(gs::tlv::kExamChoice, k, 0x0006, 5),
        gs::EncodeAnswerRecord(gs::tlv::kExamScore, k, gs::Decimal{true, 2, 25}.Word(), 6),
    };
    // Replies to a stored-result query come in a frame of session 0; the vote key 255 shows as 无.
    const std::vector<gs::Bytes> query{
        record(gs::tlv::kNoResult, with({0, 8})),
        gs::EncodeAnswerRecord(gs::tlv::kVote, k, 255),
        gs::EncodeAnswerRecord(gs::tlv::kRace, k, 9),
    };
    QSignalSpy shown(page.get(), &SesstionDlg2::resultShown);
    const size_t mark = desktest::LogMark();
    sim->SendFrame(0x00, gs::EncodeDataBody(wire, live));
    sim->SendFrame(0x00, gs::EncodeDataBody(0, query));
    // Nine live records besides the timer's, three query replies.
    ASSERT_TRUE(WaitUntil([&] { return shown.count() >= 12; })) << shown.count();
    const std::string log = desktest::LogSince(mark);
    const std::string sid = "SessionID:" + std::to_string(wire) + "\r\n";
    for (const std::string& part : {
             std::string("收到终端状态信息:---------------------------\r\n终端编号88-200102-"
                         "7\r\n输入状态有输入，但未提交（包括提交成功后的重新修改）\r\n电池当前电压:1.00V\r\n是否充电:"
                         "是\r\n射频接收信号强度:180dBm\r\n当前答题序号:3\r\n"),
             "收到遥控信息信息:---------------------------\r\n" + sid +
                 "终端编号88-200102-7\r\n控制请求序号:5\r\n控制按键值:2\r\n",
             std::string("收到计时改变:---------------------------\r\n终端编号88-200102-7\r\n当前计时值:30\r\n"),
             "投票（单选）结果:---------------------------\r\n" + sid + "终端ID:88-200102-7\r\n按键值：3\r\n",
             "多选结果:" + std::string(46, '-') + "\r\n" + sid +
                 "终端ID:88-200102-7\r\n按键值掩码:0x5\r\n按键值:1,3\r\n",
             "评分结果:" + std::string(40, '-') + "\r\n" + sid + "终端ID:88-200102-7\r\n按键值：12.500000\r\n",
             "抢答结果:" + std::string(40, '-') + "\r\n" + sid + "终端ID:88-200102-7\r\n抢答耗时：420\r\n",
             "考试(选举)结果:---------------------------\r\n" + sid + "终端ID:88-200102-7\r\n题号:5\r\n按键值：2\r\n",
             "考试(选择)结果:" + std::string(46, '-') + "\r\n" + sid +
                 "终端ID:88-200102-7\r\n题号:6\r\n按键值掩码:0x6\r\n按键值:2,3\r\n",
             "考试(评分)结果:" + std::string(40, '-') + "\r\n" + sid +
                 "终端ID:88-200102-7\r\n题号:7\r\n按键值：-0.250000\r\n",
             "获取终端结果信息,无效结果:" + std::string(40, '-') + "\r\n终端ID:88-200102-7\r\n题号:9\r\n用户未按键\r\n",
             std::string("获取终端结果信息,投票（单选）结果:---------------------------\r\n终端ID:88-200102-"
                         "7\r\n按键值：无\r\n"),
             "获取终端结果信息,抢答结果:" + std::string(40, '-') +
                 "\r\nSessionID:0\r\n终端ID:88-200102-7\r\n抢答耗时：9\r\n",
         }) {
        // Each text is searched for in the log rather than compared whole, so the closing rules
        // and the order of records do not matter.
        EXPECT_NE(log.find(part), std::string::npos) << part;
    }
    // Every record but the timer's plays the keypad's sound.
    for (const auto& args : shown) EXPECT_EQ(args.at(0).value<uint32_t>(), 7u);
    // Exactly twelve, because the timer record emits nothing.
    EXPECT_EQ(shown.count(), 12);
    // Only the live records belong to the session.
    EXPECT_EQ(page->Rows().size(), live.size());
}

TEST_F(SessionPage, ChartCountAndCsvOfAVote) {
    Open();
    // Keypad 1 changes its mind from 1 to 2; 2 and 3 answer 2 and 3; 4 never answers.
    Script({{{0ms, 0, 1}, {30ms, 0, 2}}, {{10ms, 0, 2}}, {{20ms, 0, 3}}});
    Click(SesstionDlg2::kVote);
    page->PageAs<tallydesk::VoteQiangdaParamDlg>(SesstionDlg2::kVote)->maxGrade->setValue(4);
    SetSessionAndReceive();
    // Four rows: keypad 1 sends two answers, and keypads 2 and 3 send one each.
    ASSERT_TRUE(WaitUntil([&] { return page->Rows().size() == 4; })) << page->Rows().size();
    // The chart keeps only keypad 1's later key: key 2 twice at index 1 and key 3 once at index 2,
    // with four bins from the maximum grade of 4.
    EXPECT_EQ(page->chart->Counts(), (std::vector<int>{0, 2, 1, 0}));
    EXPECT_EQ(page->chart->Label(2), "B");  // letters by default
    EXPECT_EQ(page->answeredLabel->text(), "已答题终端数: 3");

    EXPECT_FALSE(page->chart->grab().isNull());  // paints its bars
    // The switch hides the chart from the class; counting goes on.
    EXPECT_TRUE(page->chart->isVisible());
    page->chartSwitch->setChecked(false);
    EXPECT_FALSE(page->chart->isVisible());

    QTemporaryDir dir;
    const QString path = dir.filePath("vote.csv");
    ASSERT_TRUE(page->ExportResults(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Splitting on CRLF and skipping empty parts keeps the trailing line end from adding a line.
    const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
    // The header plus four rows: the CSV keeps both of keypad 1's answers, though the chart counts
    // only the later one.
    ASSERT_EQ(lines.size(), 5) << lines.join("|").toStdString();
    EXPECT_EQ(lines[0], "time,session,keypad,type,value,question");
    const QString id = QString::number(ctx->sessionCounter);
    for (const char* row :
         {",88-200101-1,vote,1,", ",88-200101-1,vote,2,", ",88-200101-2,vote,2,", ",88-200101-3,vote,3,"}) {
        // Prefixing the session id ties each row to this session's column, and exactly one line
        // must match.
        EXPECT_TRUE(lines.filter("," + id + row).size() == 1) << row;
    }

    // A new session starts the statistics afresh.
    Script({});
    SetSessionAndReceive();
    // The chart keeps its four bins, all emptied.
    EXPECT_EQ(page->chart->Counts(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(page->answeredLabel->text(), "已答题终端数: 0");

    // A file that cannot be written is named in a message.
    Shown();
    // A path inside a folder that does not exist fails the export, which returns false.
    EXPECT_FALSE(page->ExportResults(dir.filePath("missing/vote.csv")));
    EXPECT_NE(Shown().find("导出结果失败: " + dir.filePath("missing/vote.csv").toStdString()), std::string::npos);
}

}  // namespace
