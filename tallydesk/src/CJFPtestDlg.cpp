/*
 * Runs the score-display batch test. Start checks the engine connection, both keypad IDs and the
 * interval, then fills the table with one row per serial and starts a precise timer. Each Tick
 * hands the current score for the next row to m_sender: its first function calls the engine, and
 * its second receives the returned sequence number and updates the row. After the last row the
 * score rises by kStep. m_inFlight links Tick to that reply so only one request is outstanding at
 * a time. Stop halts only the timer.
 */
#include "CJFPtestDlg.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "TerminalWidgets.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

constexpr const char* kCaption = "信息";

// Every message on this page goes through the process-wide handler with a single OK button.
void Show(const QString& text) { ShowMessageBox(kCaption, text.toUtf8().constData(), MB_OK); }

}  // namespace

CJFPtestDlg::CJFPtestDlg(DeskContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    BuildUi();
    m_timer = new QTimer(this);
    // A precise timer keeps the tick spacing close to the interval typed in.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &CJFPtestDlg::Tick);
}

// Stops the timer in the body, before any member is destroyed; the timer itself is a child that
// QObject deletes later.
CJFPtestDlg::~CJFPtestDlg() { m_timer->stop(); }

bool CJFPtestDlg::Running() const { return m_timer->isActive(); }
int CJFPtestDlg::Interval() const { return m_timer->interval(); }

void CJFPtestDlg::BuildUi() {
    auto* g = new QGridLayout(this);
    const IdRangeFields ids = AddIdRangeRows(this, g, QStringLiteral("计分屏起始ID"), QStringLiteral("计分屏结束ID"));
    m_startType = ids.startType;
    m_startDate = ids.startDate;
    m_startSerial = ids.startSerial;
    m_endType = ids.endType;
    m_endDate = ids.endDate;
    m_endSerial = ids.endSerial;
    m_interval = NamedEdit(this, "interval", QStringLiteral("50"));

    g->addWidget(new QLabel(QStringLiteral("发送间隔毫秒:"), this), 2, 0);
    g->addWidget(m_interval, 2, 1);
    g->addWidget(new QLabel(QStringLiteral("(不小于50）"), this), 2, 2);

    const StartStopButtons buttons = AddStartStopButtons(this, g, 3);
    m_startButton = buttons.start;
    auto* stop = buttons.stop;

    m_list = new QTableWidget(0, 2, this);
    m_list->setObjectName(QStringLiteral("list"));
    m_list->setHorizontalHeaderLabels({QStringLiteral("SN"), QStringLiteral("值")});
    m_list->verticalHeader()->hide();
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setColumnWidth(0, 36);
    m_list->setColumnWidth(1, 300);
    g->addWidget(m_list, 4, 0, 1, 4);

    connect(m_startButton, &QPushButton::clicked, this, &CJFPtestDlg::Start);
    connect(stop, &QPushButton::clicked, this, &CJFPtestDlg::Stop);
}

void CJFPtestDlg::Start() {
    // A second Start while a run is going is ignored.
    if (m_timer->isActive()) return;
    if (!m_ctx.engine.IsOpened()) {
        Show(QStringLiteral("请连接设备 !"));
        return;
    }
    TeshDevID_ first, last;
    if (const int bad = ParseKeypadId(m_startType->text(), m_startDate->text(), m_startSerial->text(), &first);
        bad != 0) {
        Show(QStringLiteral("计分屏起始ID第%1字段输入错误!").arg(bad));
        return;
    }
    if (const int bad = ParseKeypadId(m_endType->text(), m_endDate->text(), m_endSerial->text(), &last); bad != 0) {
        Show(QStringLiteral("计分屏结束ID第%1字段输入错误!").arg(bad));
        return;
    }
    m_list->setRowCount(0);
    // Only the serial varies; the type and date of every sent ID come from the start ID. If
    // last.serial is below first.serial, no row is added and the check below refuses the range.
    for (int serial = first.serial; serial <= last.serial; ++serial) {
        const int row = m_list->rowCount();
        m_list->insertRow(row);
        m_list->setItem(row, 0, new QTableWidgetItem(QString::number(serial)));
        m_list->setItem(row, 1, new QTableWidgetItem(QStringLiteral("- - -")));
    }
    if (m_list->rowCount() == 0) {
        Show(QStringLiteral("地址范围内计分屏个数为0"));
        return;
    }
    bool ok = false;
    // Surrounding spaces are trimmed, so " 80 " passes; "30" or text that is not a number is
    // refused.
    const int interval = m_interval->text().trimmed().toInt(&ok);
    if (!ok || interval < kMinInterval) {
        Show(QStringLiteral("发送间隔不能小于50毫秒"));
        return;
    }
    // Counters are reset only after every check has passed, so the first tick sends score 0.0 to
    // row 0.
    m_base = first;
    m_row = 0;
    m_score = 0.0;
    m_skipped = 0;
    m_timer->start(interval);
    CLog::Writestr(1, CLog::LOG_general, kCaption, "计分屏批量测试，用户启动!");
    // Start stays disabled until Stop enables it again.
    m_startButton->setEnabled(false);
}

void CJFPtestDlg::Stop() {
    if (m_timer->isActive()) {
        CLog::Writestr(1, CLog::LOG_general, kCaption, "计分屏批量测试，用户停止!");
        m_timer->stop();
    }
    m_startButton->setEnabled(true);
}

void CJFPtestDlg::Tick() {
    // The engine sends each display request five times, 80 ms apart: while
    // one is on its way the tick passes, so requests never pile up behind a
    // short interval and every display still gets every score in turn.
    if (m_inFlight) {
        ++m_skipped;
        return;
    }
    // Wraps after the last row: with serials 5 to 7, ticks send 0.0 to 5, 6 and 7, then 10.0 to 5,
    // 6 and 7, and so on.
    if (m_row >= m_list->rowCount()) {
        m_row = 0;
        m_score += kStep;
    }
    const int row = m_row++;
    TeshDevID_ id = m_base;
    // The serial is read back from the row's first column; type and date stay those of m_base.
    id.serial = static_cast<uint16_t>(m_list->item(row, 0)->text().toInt());
    const double score = m_score;
    // Set before posting and cleared only by the reply, so any tick that comes earlier is counted
    // as skipped.
    m_inFlight = true;
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this,
        [&engine, id, score] {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndSetDevDisplay_Scoure(&ff, &id, static_cast<float>(score), 0);
        },
        [this, id, score, row](unsigned short seq) {
            // Cleared whatever the outcome; a nonzero seq is logged and shown as OK, and 0 as
            // FAILED.
            m_inFlight = false;
            const QByteArray text = FormatKeypadIdDec(id).toUtf8();
            if (seq != 0) {
                CLog::WriteLog(1, CLog::LOG_general, kCaption, "自动发送终端[%s]分数[%f]成功!", text.constData(),
                               score);
                // The row may be gone if Start refilled the table with fewer rows before this
                // reply came.
                if (row < m_list->rowCount()) m_list->item(row, 1)->setText(QString::asprintf("%0.3f OK", score));
            } else {
                CLog::WriteLog(1, CLog::LOG_general, kCaption, "自动发送终端[%s]分数[%f]失败!", text.constData(),
                               score);
                if (row < m_list->rowCount()) m_list->item(row, 1)->setText(QString::asprintf("%0.3f FAILED", score));
            }
        });
}

}  // namespace tallydesk
