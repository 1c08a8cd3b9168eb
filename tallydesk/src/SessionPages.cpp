/*
 * Holds one parameter page per session kind and the button table that switches between them. Each
 * page builds its own form and shares the owning SesstionDlg2's four choice boxes. When BnTable
 * selects a page, it shows the page and calls OnShow, which sets the dialog's mode and choice
 * boxes and resets the page's own fields. Fill later reads those widgets and passes them to the
 * matching session:: block builder. It then hands the result to Accept, which either shows the
 * refusal text or copies the bytes into the caller's buffer.
 */
#include "SessionPages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstring>

#include "SesstionDlg2.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

// The box has no parent until a layout or WithHint adds it, and that parent then owns it.
QSpinBox* Spin(int low, int high) {
    auto* s = new QSpinBox;
    s->setRange(low, high);
    return s;
}

// A field with its hint to the right.
QWidget* WithHint(QWidget* field, const QString& hint) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    // Zero margins keep the wrapped field level with the unwrapped fields of the same form.
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(field);
    row->addWidget(new QLabel(hint));
    // The stretch keeps the field and its hint packed to the left as the row widens.
    row->addStretch();
    return box;
}

// The vote page's help button shows this text in an information box; the line breaks are
// Windows-style CR LF pairs.
const char* const kVoteHelp = "可供选择的最大等级数:\r\n即允许输入数字键的范围为2-255\r\n显示“对/错” 该值固定为2";

}  // namespace

// ---- base: idle -------------------------------------------------------------

IdelSessionParamDlg::IdelSessionParamDlg(SesstionDlg2& dlg, int mode, int length, QWidget* parent)
    : QWidget(parent), m_dlg(dlg), m_mode(mode), m_length(length) {}

// Runs only from BnTable::Select, after the page is shown; the idle page has no fields of its own
// to reset.
void IdelSessionParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 1, 0, 0, SesstionDlg2::kDisplayBox);
}

bool IdelSessionParamDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::IdleBlock(m_dlg.CurrentChoices()), buffer, length);
}

// `length` is the size of the caller's buffer, not m_length; a 10-byte ScoreBlock is copied only
// when 10 is passed. A refused block raises a message box and leaves the buffer untouched.
bool IdelSessionParamDlg::Accept(const session::BlockResult& r, uint8_t* buffer, int length) {
    if (!r.ok()) {
        ShowMessageBox(nullptr, r.error.c_str(), MB_OK);
        return false;
    }
    if (static_cast<int>(r.block.size()) != length) return false;  // a page/kind mismatch: nothing sent
    std::memcpy(buffer, r.block.data(), r.block.size());
    return true;
}

// The pairing page has no fields; it reuses the idle page's Fill, so it sends an IdleBlock under
// mode 17.
SessionPairParamDlg::SessionPairParamDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 17, 1, parent) {}

void SessionPairParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 1, 1, 0, 0);
}

// Homework collection works the same way: an idle block under mode 36, with only the display box
// offered.
ZuoyeshoujiSessionDlg::ZuoyeshoujiSessionDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 36, 1, parent) {}

void ZuoyeshoujiSessionDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 1, 0, 0, SesstionDlg2::kDisplayBox);
}

// ---- vote and race ----------------------------------------------------------

VoteQiangdaParamDlg::VoteQiangdaParamDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 1, 3, parent), maxGrade(Spin(0, 255)), help(new QPushButton("帮助")) {
    // The spin box allows 0 to 255; VoteBlock decides which values are refused, and Accept shows
    // its message.
    auto* form = new QFormLayout(this);
    form->addRow("可供选择的最大等级数:", WithHint(maxGrade, QString()));
    auto* hint = new QLabel("可供选择的最大等级数:即允许输入数字键的范围为2-255,显示“对/错” 该值固定为2");
    hint->setStyleSheet("color: red");
    hint->setWordWrap(true);
    form->addRow(hint);
    form->addRow(WithHint(help, QString()));
    // The lambda captures nothing; it uses only the file-level help text.
    connect(help, &QPushButton::clicked, this, [] { ShowMessageBox("帮助", kVoteHelp, MB_ICONINFORMATION); });
}

void VoteQiangdaParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(true, 1, 1, -1, SesstionDlg2::kAllBoxes);
    // The grade is reset to 10 each time the page is selected, so edits are lost when the user
    // switches pages and returns.
    maxGrade->setValue(10);
}

bool VoteQiangdaParamDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::VoteBlock(m_dlg.CurrentChoices(), maxGrade->value()), buffer, length);
}

// The race page shares mode 1 and block length 3 with the vote page. It differs only in the choice
// boxes it offers and in using RaceBlock.
QiangdaParamDlg::QiangdaParamDlg(SesstionDlg2& dlg, QWidget* parent) : IdelSessionParamDlg(dlg, 1, 3, parent) {}

void QiangdaParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    // The submit box is set up for racing before SetChoices applies the race defaults.
    m_dlg.SetRaceSubmitBox();
    m_dlg.SetChoices(false, 0, -1, -1, SesstionDlg2::kAllBoxes);
}

bool QiangdaParamDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::RaceBlock(m_dlg.CurrentChoices()), buffer, length);
}

// ---- multiple selection -----------------------------------------------------

MultilSelectParamDlg::MultilSelectParamDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 2, 3, parent), maxItems(Spin(0, 255)), choose(Spin(0, 255)) {
    // Both spin boxes accept 0 to 255, wider than the hinted ranges; any narrower check is left to
    // MultiSelectBlock.
    auto* form = new QFormLayout(this);
    form->addRow("最大可供选择的项目总数", WithHint(maxItems, "范围1-16"));
    form->addRow("可选出的项目数", WithHint(choose, "大于等于2,小于最大可供选择的项目总数"));
}

void MultilSelectParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 1, 1, 0, SesstionDlg2::kAllBoxes);
    // Both defaults are 6, so a default multi-select lets a keypad pick every one of the six
    // items.
    maxItems->setValue(6);
    choose->setValue(6);
}

bool MultilSelectParamDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::MultiSelectBlock(m_dlg.CurrentChoices(), maxItems->value(), choose->value()), buffer,
                  length);
}

// ---- scoring ----------------------------------------------------------------

void ScoreFieldWidgets::Build(QWidget*, QFormLayout* form) {
    // The QWidget argument is unused; the widgets get their parent when the form adds their rows.
    decimals = Spin(0, 255);
    sign = new QCheckBox("允许输入符号位，即评分值允许为负数");
    upper = new QLineEdit;
    lower = new QLineEdit;
    form->addRow("可输入的小数点后位数:", WithHint(decimals, "（0-16）"));
    form->addRow(sign);
    form->addRow("输入数据上限值:", upper);
    form->addRow("输入数据下限值:", lower);
}

// Called from the scoring pages' OnShow. The defaults match those of session::ScoreFields.
void ScoreFieldWidgets::Reset() {
    decimals->setValue(2);
    sign->setChecked(false);
    upper->setText("100");
    lower->setText("0");
}

// The limits stay as text so that EncodeLimit can parse them exactly, with no float rounding;
// toStdString yields UTF-8.
session::ScoreFields ScoreFieldWidgets::Values() const {
    session::ScoreFields f;
    f.decimals = decimals->value();
    f.signAllowed = sign->isChecked();
    f.upper = upper->text().toStdString();
    f.lower = lower->text().toStdString();
    return f;
}

// The page hands its own new form layout to the shared score widgets.
PFengParamDlg::PFengParamDlg(SesstionDlg2& dlg, QWidget* parent) : IdelSessionParamDlg(dlg, 3, 10, parent) {
    score.Build(this, new QFormLayout(this));
}

void PFengParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 0, 1, 0, SesstionDlg2::kAllBoxes);
    score.Reset();
}

bool PFengParamDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::ScoreBlock(m_dlg.CurrentChoices(), score.Values()), buffer, length);
}

// ---- automatic communication test ------------------------------------------

AutoCommTestParamDlg::AutoCommTestParamDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 16, 6, parent),
      kind(new QComboBox),
      pressWindow(Spin(0, 255)),
      resubmit(Spin(0, 255)),
      interval(Spin(0, 255)),
      total(Spin(1, 65535)) {
    kind->addItem("自动投票(单选)、抢答模拟", 0);
    kind->addItem("自动评分模拟", 1);
    kind->addItem("自动多项单选模拟", 2);
    auto* form = new QFormLayout(this);
    form->addRow("模式:", kind);
    form->addRow("启动后，多少毫秒内随机模拟按下按键:", WithHint(pressWindow, "[0,255]毫秒"));
    form->addRow("提交成功后，多少秒内再重新提交:", WithHint(resubmit, "[0,255]秒"));
    form->addRow("间隔多少个100毫秒提交下一项:", WithHint(interval, "[0,255]个"));
    form->addRow("题目总数:", WithHint(total, "[1,65535]"));
    // Defaults once, when the page is built; all three fields enabled until
    // the kind is first changed.
    pressWindow->setValue(0);
    resubmit->setValue(3);
    interval->setValue(10);
    total->setValue(100);
    // Choosing the exam-election items kind (data 2) turns off resubmit and turns on interval and
    // total. Every other kind does the reverse.
    connect(kind, &QComboBox::currentIndexChanged, this, [this](int index) {
        const bool items = kind->itemData(index).toInt() == 2;
        resubmit->setEnabled(!items);
        interval->setEnabled(items);
        total->setEnabled(items);
    });
}

// Unlike the other pages, this one resets no fields on show, so the values persist between visits.
void AutoCommTestParamDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 0, 1, 0, 0);
}

bool AutoCommTestParamDlg::Fill(uint8_t* buffer, int length) {
    session::CommTestFields f;
    f.kind = kind->currentData().toInt();
    f.pressWindow = pressWindow->value();
    // Fill sends each field's enabled state along with its value. Before the first kind change,
    // all three are reported as enabled, even for kind 0.
    f.resubmitEnabled = resubmit->isEnabled();
    f.resubmit = resubmit->value();
    f.intervalEnabled = interval->isEnabled();
    f.interval = interval->value();
    f.totalEnabled = total->isEnabled();
    f.total = total->value();
    return Accept(session::CommTestBlock(m_dlg.CurrentChoices(), f), buffer, length);
}

// ---- exam election ----------------------------------------------------------

KSxuanjuSessionDlg::KSxuanjuSessionDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 32, 5, parent), total(Spin(0, 65535)), choose(Spin(0, 65535)) {
    // Exam election uses mode 32 and a 5-byte block; both spin boxes allow up to 65535.
    auto* form = new QFormLayout(this);
    form->addRow("题目总数(0-65535):", total);
    form->addRow("可选出的题目数:", choose);
}

void KSxuanjuSessionDlg::OnShow() {
    m_dlg.SetMode(Mode());
    // All boxes except secrecy are offered.
    m_dlg.SetChoices(false, 1, 1, 0, SesstionDlg2::kAllBoxes & ~SesstionDlg2::kSecrecyBox);
    total->setValue(100);
    choose->setValue(10);
}

bool KSxuanjuSessionDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::ExamElectionBlock(m_dlg.CurrentChoices(), total->value(), choose->value()), buffer, length);
}

// ---- exam choice and homework hand-out -------------------------------------

KSxuanzeSessionDlg::KSxuanzeSessionDlg(SesstionDlg2& dlg, QWidget* parent, int mode)
    : IdelSessionParamDlg(dlg, mode, 5, parent), options(Spin(0, 255)), choose(Spin(0, 255)), total(Spin(0, 65535)) {
    auto* form = new QFormLayout(this);
    form->addRow("每个题目，最大可供选择的选项总数(1-16)", options);
    form->addRow("每个题目，可选出的选项数", choose);
    form->addRow("题目总数(1-65535)", total);
    // Only the exam-choice page (mode 33) gets the continue button. For other modes continueExam
    // is never created here.
    if (mode == 33) {
        continueExam = new QPushButton("继续 考试(选择)");
        form->addRow(continueExam);
        connect(continueExam, &QPushButton::clicked, this, [this] { m_dlg.ContinueExam(); });
    }
}

void KSxuanzeSessionDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 1, 1, 0, SesstionDlg2::kAllBoxes & ~SesstionDlg2::kSecrecyBox);
    options->setValue(6);
    choose->setValue(6);
    total->setValue(100);
}

bool KSxuanzeSessionDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::ExamChoiceBlock(m_dlg.CurrentChoices(), options->value(), choose->value(), total->value()),
                  buffer, length);
}

// Homework hand-out is the exam-choice page under mode 35, without the continue button.
ZuoyebuzhiSessionDlg::ZuoyebuzhiSessionDlg(SesstionDlg2& dlg, QWidget* parent) : KSxuanzeSessionDlg(dlg, parent, 35) {}

// ---- exam scoring -----------------------------------------------------------

KSpingfenSessionDlg::KSpingfenSessionDlg(SesstionDlg2& dlg, QWidget* parent)
    : IdelSessionParamDlg(dlg, 34, 12, parent), total(Spin(0, 65535)) {
    // The score fields come first and the total is added below them in the same form. The 12-byte
    // block appends the total to the scoring block.
    auto* form = new QFormLayout(this);
    score.Build(this, form);
    form->addRow("题目总数(1-65535)", total);
}

void KSpingfenSessionDlg::OnShow() {
    m_dlg.SetMode(Mode());
    m_dlg.SetChoices(false, 0, 1, 0, SesstionDlg2::kAllBoxes & ~SesstionDlg2::kSecrecyBox);
    score.Reset();
    total->setValue(100);
}

bool KSpingfenSessionDlg::Fill(uint8_t* buffer, int length) {
    return Accept(session::ExamScoreBlock(m_dlg.CurrentChoices(), score.Values(), total->value()), buffer, length);
}

// ---- the button table -------------------------------------------------------

BnTable::BnTable(QWidget* parent) : QWidget(parent) {}

// A page's index is its position at binding time. The click lambda captures that index by value,
// so the order of binding fixes which button selects which page.
void BnTable::Bind(QPushButton* button, IdelSessionParamDlg* page) {
    const int index = static_cast<int>(m_pages.size());
    m_buttons.push_back(button);
    m_pages.push_back(page);
    // The table becomes the page's parent and owner, and the page stays hidden until it is
    // selected.
    page->setParent(this);
    page->setGeometry(rect());
    page->hide();
    connect(button, &QPushButton::clicked, this, [this, index] { Select(index); });
}

void BnTable::Select(int index) {
    // Selecting the current page again does nothing, so OnShow does not rerun and the page's
    // fields are not reset.
    if (index < 0 || index >= Count() || index == m_selected) return;
    if (m_selected >= 0) {
        // The previous button gets back its unmarked caption before the new one is marked; for
        // example, going from page 0 to page 1 restores button 0's text.
        Button(m_selected)->setText(m_savedCaption);
        Page(m_selected)->hide();
    }
    m_selected = index;
    // The caption is saved before the "√ " prefix is added, so restoring it removes the mark.
    m_savedCaption = Button(index)->text();
    Button(index)->setText("√ " + m_savedCaption);
    Page(index)->setGeometry(rect());
    Page(index)->show();
    // OnShow runs last, after the page is visible, so the dialog's mode and choice boxes follow
    // the page now shown.
    Page(index)->OnShow();
}

void BnTable::resizeEvent(QResizeEvent* e) {
    // Every page, hidden or not, is resized to fill the table, so a page that is selected later
    // already has the right size.
    for (auto* page : m_pages) page->setGeometry(QRect(QPoint(0, 0), e->size()));
}

}  // namespace tallydesk
