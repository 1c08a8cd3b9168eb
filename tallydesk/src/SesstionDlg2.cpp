/*
 * Runs the session page. The constructor builds twelve kind buttons, which BnTable binds to their
 * parameter pages, along with the four shared choice boxes and the statistics row, and then
 * selects the idle kind. SetSession asks the selected page to fill its parameter block, sends the
 * block with a fresh session identifier through the engine and, on success, restarts the
 * statistics for that session. ContinueExam resends the stored exam-choice block under its old
 * identifier. OnData logs each result record the bridge delivers and counts those of the current
 * session into m_rows and m_tally, which UpdateStatistics shows and ExportResults writes as CSV.
 */
#include "SesstionDlg2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cstring>

#include "AnswerChart.h"
#include "SessionPages.h"
#include "delvocore/Session.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

// Caption passed to every log call and message of this page.
const char* const kCaption = "信息";

// Longest parameter block of any kind.
constexpr int kMaxBlock = 12;

// Replaces the box's entries and stores each entry's value as item data, which CurrentChoices
// reads back through currentData, so the value, not the row index, is what reaches the parameter
// block.
void FillBox(QComboBox* box, std::initializer_list<std::pair<const char*, int>> entries) {
    box->clear();
    for (const auto& [text, value] : entries) box->addItem(QString::fromUtf8(text), value);
}

}  // namespace

SesstionDlg2::SesstionDlg2(DeskContext& ctx, QWidget* parent)
    : QWidget(parent),
      displayBox(new QComboBox),
      submitBox(new QComboBox),
      modifyBox(new QComboBox),
      secrecyBox(new QComboBox),
      setSessionButton(new QPushButton("设置会话")),
      exportButton(new QPushButton("导出结果")),
      chartSwitch(new QCheckBox("显示答题统计图")),
      answeredLabel(new QLabel),
      chart(new AnswerChart),
      m_ctx(ctx),
      m_table(new BnTable) {
    // The shared choice boxes, entry 0 selected.
    FillBox(displayBox, {{"显示数字1234.", 0}, {"显示字母ABCD.", 1}});
    FillBox(submitBox, {{"按提交或OK键才提交", 0}, {"延时自动提交", 1}});
    FillBox(modifyBox, {{"提交成功后不允许修改", 0}, {"提交成功后仍允许修改", 1}});
    FillBox(secrecyBox, {{"正常显示", 0}, {"保密显示", 1}});

    auto* buttons = new QVBoxLayout;
    static const char* const kCaptions[kKindCount] = {"空闲",     "投票",       "抢答",       "多选",
                                                      "评分",     "考试(选举)", "考试(选择)", "考试(评分)",
                                                      "作业布置", "作业收集",   "通讯测试",   "配对"};
    // The order must match kCaptions and the Kind enum, because BnTable indexes pages by binding
    // order and SelectKind, Page and SetSession treat that index as the kind. The idle page is the
    // base class itself, with mode 0 and a one-byte block.
    std::array<IdelSessionParamDlg*, kKindCount> pages = {
        new IdelSessionParamDlg(*this, 0, 1), new VoteQiangdaParamDlg(*this),  new QiangdaParamDlg(*this),
        new MultilSelectParamDlg(*this),      new PFengParamDlg(*this),        new KSxuanjuSessionDlg(*this),
        new KSxuanzeSessionDlg(*this),        new KSpingfenSessionDlg(*this),  new ZuoyebuzhiSessionDlg(*this),
        new ZuoyeshoujiSessionDlg(*this),     new AutoCommTestParamDlg(*this), new SessionPairParamDlg(*this)};
    for (int i = 0; i < kKindCount; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(kCaptions[i]));
        buttons->addWidget(button);
        m_table->Bind(button, pages[static_cast<size_t>(i)]);
    }
    buttons->addStretch();

    auto* boxes = new QFormLayout;
    boxes->addRow("液晶显示类型", displayBox);
    boxes->addRow("提交特性", submitBox);
    boxes->addRow("修改模式", modifyBox);
    boxes->addRow("保密显示模式", secrecyBox);

    auto* actions = new QHBoxLayout;
    actions->addWidget(setSessionButton);
    actions->addWidget(exportButton);
    actions->addStretch();
    setSessionButton->setShortcut(QKeySequence("Ctrl+Return"));

    auto* stats = new QHBoxLayout;
    stats->addWidget(chartSwitch);
    stats->addWidget(answeredLabel);
    stats->addStretch();
    chartSwitch->setChecked(true);

    auto* middle = new QVBoxLayout;
    middle->addLayout(boxes);
    m_table->setMinimumSize(360, 220);
    middle->addWidget(m_table, 1);
    middle->addLayout(actions);
    middle->addLayout(stats);
    middle->addWidget(chart);

    auto* top = new QHBoxLayout(this);
    top->addLayout(buttons);
    top->addLayout(middle, 1);

    connect(setSessionButton, &QPushButton::clicked, this, [this] { SetSession(); });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, "导出结果", "results.csv", "CSV (*.csv)");
        if (!path.isEmpty()) ExportResults(path);
    });
    connect(chartSwitch, &QCheckBox::toggled, chart, &QWidget::setVisible);
    // Result records and set-session replies arrive through the bridge's signals, and Qt delivers
    // them to OnData and OnSession on this page's thread.
    connect(&m_ctx.bridge, &EngineBridge::data, this, &SesstionDlg2::OnData);
    connect(&m_ctx.bridge, &EngineBridge::session, this, &SesstionDlg2::OnSession);

    // Runs before any session exists, so the label shows 0 and the chart has no bars. Selecting
    // idle last runs its page's OnShow after the boxes have been filled.
    UpdateStatistics();
    m_table->Select(kIdle);
}

SesstionDlg2::~SesstionDlg2() = default;

void SesstionDlg2::SelectKind(int kind) { m_table->Select(kind); }
int SesstionDlg2::SelectedKind() const { return m_table->Selected(); }
QPushButton* SesstionDlg2::KindButton(int kind) const { return m_table->Button(kind); }
IdelSessionParamDlg* SesstionDlg2::Page(int kind) const { return m_table->Page(kind); }

// display is a row index in the refilled box, and row 2 exists only when trueFalse added the third
// entry. A negative modify or secrecy keeps the current row, and the submit box is set to row 0
// without being refilled. Each box is enabled only when its bit is in enabled: for example,
// kDisplayBox|kSecrecyBox (9) leaves submit and modify disabled.
void SesstionDlg2::SetChoices(bool trueFalse, int display, int modify, int secrecy, int enabled) {
    displayBox->clear();
    displayBox->addItem("显示数字1234.", 0);
    displayBox->addItem("显示字母ABCD.", 1);
    if (trueFalse) displayBox->addItem("对/错.", 2);
    displayBox->setCurrentIndex(display);
    submitBox->setCurrentIndex(0);
    if (modify >= 0) modifyBox->setCurrentIndex(modify);
    if (secrecy >= 0) secrecyBox->setCurrentIndex(secrecy);
    displayBox->setEnabled(enabled & kDisplayBox);
    submitBox->setEnabled(enabled & kSubmitBox);
    modifyBox->setEnabled(enabled & kModifyBox);
    secrecyBox->setEnabled(enabled & kSecrecyBox);
}

void SesstionDlg2::SetRaceSubmitBox() {
    submitBox->clear();
    submitBox->addItem("按键将立即提交", 0);
}

// Each value is the item data set by FillBox, SetChoices or SetRaceSubmitBox, narrowed to a byte.
session::Choices SesstionDlg2::CurrentChoices() const {
    auto value = [](const QComboBox* box) { return static_cast<uint8_t>(box->currentData().toInt()); };
    return {value(displayBox), value(submitBox), value(modifyBox), value(secrecyBox)};
}

void SesstionDlg2::SetSession() {
    // The identifier is drawn before the page is checked, so a page that refuses still advances
    // the counter.
    const uint16_t id = m_ctx.NextSessionId();
    IdelSessionParamDlg* page = Page(SelectedKind());
    // Zeroed, so any bytes past the page's Length stay 0 when the block is copied for
    // ContinueExam.
    std::array<uint8_t, kMaxBlock> block{};
    const int length = page->Length();
    if (!page->Fill(block.data(), length)) return;
    const int mode = page->Mode();
    const bool examChoice = mode == SESSION_KSXUANZE;
    // The stored continuation is cleared before the send, so after a failed exam-choice send
    // ContinueExam refuses instead of resending an older exam.
    if (examChoice) {
        m_ctx.continueSessionId = 0;
        m_ctx.continueParams = {};
    }
    const unsigned short seqNo = m_ctx.engine.sndSetSession(mode, block.data(), length, id);
    // A returned SeqNo of 0 is treated as a failed send.
    if (seqNo != 0) {
        if (examChoice) {
            m_ctx.continueSessionId = id;
            // Only the first continueParams.size() bytes of the block are kept for ContinueExam.
            std::copy_n(block.begin(), m_ctx.continueParams.size(), m_ctx.continueParams.begin());
        }
        // m_mode is what the shown page's OnShow set through SetMode, so LastSessionWasPairing
        // reflects the page whose block was sent.
        m_lastMode = m_mode;
        StartStatistics(id, mode, block.data(), length);
        CLog::WriteLog(1, CLog::LOG_general, kCaption, "设置会话,发送成功!seqNO=%d,sessionID=%d\r\n", seqNo, id);
        ShowMessageBox(nullptr, "设置会话,发送成功!", MB_OK);
    } else {
        CLog::WriteLog(1, CLog::LOG_general, kCaption, "设置会话,发送失败!seqNO=%d,sessionID=%d\r\n", 0, id);
        ShowMessageBox(nullptr, "设置会话,发送失败!", MB_OK);
    }
}

// The counter advances even when the engine is closed and nothing is sent. Selecting the idle
// button then runs its page's OnShow.
void SesstionDlg2::SetIdleSession() {
    const uint16_t id = m_ctx.NextSessionId();
    if (m_ctx.engine.IsOpened() != 0) {
        const uint8_t block = 1;
        m_ctx.engine.sndSetSession(SESSION_IDLE, &block, 1, id);
    }
    SelectKind(kIdle);
}

void SesstionDlg2::ContinueExam() {
    if (m_ctx.continueSessionId == 0) {
        ShowMessageBox(nullptr, "还没有开始【考试(选择)】会话，请点【考试(选择)】按钮!", MB_OK);
        return;
    }
    const uint16_t id = m_ctx.continueSessionId;
    const auto params = m_ctx.continueParams;
    const unsigned short seqNo =
        m_ctx.engine.sndSetSession(SESSION_KSXUANZE, params.data(), static_cast<int>(params.size()), id);
    if (seqNo != 0) {
        // The same session goes on: its records so far stay.
        if (!m_haveCurrent || m_currentId != id) StartStatistics(id, SESSION_KSXUANZE, params.data(), 5);
        CLog::WriteLog(1, CLog::LOG_general, kCaption, "设置继续考试(选择)会话,发送成功!seqNO=%d,sessionID=%d\r\n",
                       seqNo, id);
        ShowMessageBox(nullptr, "设置继续考试(选择)会话,发送成功!", MB_OK);
    } else {
        CLog::WriteLog(1, CLog::LOG_general, kCaption, "设置继续考试(选择)会话,发送失败!seqNO=%d,sessionID=%d\r\n", 0,
                       m_ctx.sessionCounter);
        ShowMessageBox(nullptr, "设置继续考试(选择)会话,发送失败!", MB_OK);
    }
}

void SesstionDlg2::OnSession(const SessionEvent& e) {
    CLog::Writestring(1, CLog::LOG_NetgateResult, kCaption,
                      session::SessionReplyText(e.reply.StatusCode, e.header.SeqNo));
}

void SesstionDlg2::OnData(const DataEvent& e) {
    const auto* value = reinterpret_cast<const uint8_t*>(e.value.constData());
    const size_t length = static_cast<size_t>(e.value.size());
    // An empty text means the record is not shown, so nothing is logged, counted or signalled for
    // it.
    const std::string text = session::ResultText(e.seqNo, e.head.type, value, length);
    if (text.empty()) return;
    CLog::Writestring(1, CLog::LOG_NetgateResult, kCaption, text);
    auto row = session::RowOf(e.head.type, value, length);
    // Records carry only the low byte of the session identifier, so a record with seqNo 35 (0x23)
    // is counted for session 291 (0x123). A row is counted only when RowOf yields one and a
    // session was started from this page.
    if (row && m_haveCurrent && e.seqNo == m_currentWire) {
        row->time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
        row->session = m_currentId;
        m_tally.Add(*row);
        m_rows.push_back(std::move(*row));
        UpdateStatistics();
    }
    // The record's value starts with the keypad identifier, and the size check keeps the memcpy
    // within the received bytes. Timer records are logged but not signalled.
    if (e.head.type != TLV_TYPE_TIMER && e.value.size() >= static_cast<qsizetype>(sizeof(TeshDevID_))) {
        TeshDevID_ id;
        std::memcpy(&id, value, sizeof id);
        emit resultShown(id.serial);
    }
}

// Clears the kept records and derives the chart's bar count and labels from the block just sent.
// For voting, block[1]==1 with block[2]==0 is the race form and gets no bars, and block[2]==1
// gives two bars. Any other voting block gives block[1] bars: for example, {1,4,0} gives four bars
// labelled with letters, because bit 0 of block[0] is set. Multi-select, exam choice and homework
// hand-out use block[1], and every other mode gets no fixed bars.
void SesstionDlg2::StartStatistics(uint16_t sessionId, int mode, const uint8_t* block, int length) {
    m_haveCurrent = true;
    m_currentId = sessionId;
    m_currentWire = static_cast<uint8_t>(sessionId & 0xFF);
    m_rows.clear();
    m_tally.Clear();
    // Bars for every option the session offers, answered or not.
    m_chartOptions = 0;
    const bool race = mode == SESSION_VOTE && length >= 3 && block[1] == 1 && block[2] == 0;
    if (mode == SESSION_VOTE && !race) m_chartOptions = block[2] == 1 ? 2 : block[1];
    if (mode == SESSION_MSELECT || mode == SESSION_KSXUANZE || mode == SESSION_ZUOYEBUZHI) m_chartOptions = block[1];
    m_chartLetters = length >= 1 && (block[0] & 1) != 0 && !(mode == SESSION_VOTE && block[2] == 1);
    UpdateStatistics();
}

void SesstionDlg2::UpdateStatistics() {
    answeredLabel->setText(QString("已答题终端数: %1").arg(m_tally.KeypadsAnswered()));
    // The bar count is capped at 64 whatever the block held.
    chart->SetCounts(m_tally.Counts(std::min(m_chartOptions, 64)), m_chartLetters);
}

// QSaveFile writes to a temporary file and replaces path only on commit, so a failed open, short
// write or failed commit leaves any existing file as it was. The error is then logged and shown,
// and false is returned.
bool SesstionDlg2::ExportResults(const QString& path) {
    const std::string csv = session::RowsCsv(m_rows);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) || !file.commit()) {
        const QString message = QString("导出结果失败: %1\r\n%2").arg(path, file.errorString());
        CLog::Writestring(1, CLog::LOG_general, kCaption, message.toStdString());
        ShowMessageBox(nullptr, message.toUtf8().constData(), MB_ICONERROR);
        return false;
    }
    CLog::WriteLog(1, CLog::LOG_general, kCaption, "导出结果: %d条记录写入%s\r\n", static_cast<int>(m_rows.size()),
                   path.toUtf8().constData());
    return true;
}

}  // namespace tallydesk
