/*
 * Sets the identifier, feature code, name and idle power-off time on a range of keypads, one table
 * row at a time. Start checks the fields, fills one row per serial, starts the tick timer and
 * sends the first row. Each send runs on m_sender, but a row is finished only when TermonitorDlg2
 * forwards the keypad's reply to OnSetReply. A success moves to the next row, and a refusal or a
 * run of silent ticks sends the same row again. m_row, m_attempts and m_waited are shared by
 * SendRow, Tick and OnSetReply, and Stop or a failed send ends the run.
 */
#include "TermonitorSetIdBatDlg.h"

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

void Show(const QString& text) { ShowMessageBox(kCaption, text.toUtf8().constData(), MB_OK); }

// These are the table's column indexes, in the order of the header labels set in BuildUi.
enum Column { kNumber = 0, kSerial, kCode, kName, kProgress, kResult };

}  // namespace

// COLORREF is 0x00BBGGRR.
const QColor TermonitorSetIdBatDlg::kSendingColor(0x3A, 0x89, 0xFF);
const QColor TermonitorSetIdBatDlg::kDoneColor(0x00, 0x80, 0x80);

TermonitorSetIdBatDlg::TermonitorSetIdBatDlg(DeskContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    BuildUi();
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &TermonitorSetIdBatDlg::Tick);
}

TermonitorSetIdBatDlg::~TermonitorSetIdBatDlg() { m_timer->stop(); }

void TermonitorSetIdBatDlg::BuildUi() {
    auto* g = new QGridLayout(this);
    // Uses rows 0 and 1, which is why the other fields start at row 2.
    const IdRangeFields ids = AddIdRangeRows(this, g, QStringLiteral("终端起始ID"), QStringLiteral("终端结束ID"));
    m_startType = ids.startType;
    m_startDate = ids.startDate;
    m_startSerial = ids.startSerial;
    m_endType = ids.endType;
    m_endDate = ids.endDate;
    m_endSerial = ids.endSerial;
    m_featureCode = NamedEdit(this, "featureCode", QString());
    m_namePrefix = NamedEdit(this, "namePrefix", QStringLiteral("D"));
    m_powerOff = NamedEdit(this, "powerOff", QStringLiteral("15"));

    g->addWidget(new QLabel(QStringLiteral("系统特征代码(12字节)"), this), 2, 0);
    g->addWidget(m_featureCode, 2, 1, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("设备名称(12字节)"), this), 3, 0);
    g->addWidget(m_namePrefix, 3, 1, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("空闲自动关机时间[0,255]"), this), 4, 0);
    g->addWidget(m_powerOff, 4, 1, 1, 3);

    const StartStopButtons buttons = AddStartStopButtons(this, g, 5);
    m_startButton = buttons.start;
    auto* stop = buttons.stop;

    m_list = new QTableWidget(0, 6, this);
    m_list->setObjectName(QStringLiteral("list"));
    m_list->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("终端编号"), QStringLiteral("特征码"),
                                       QStringLiteral("终端名称"), QStringLiteral("进度状态"),
                                       QStringLiteral("执行结果")});
    m_list->verticalHeader()->hide();
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setColumnWidth(kNumber, 36);
    for (int c = kSerial; c <= kResult; ++c) m_list->setColumnWidth(c, 100);
    g->addWidget(m_list, 6, 0, 1, 4);

    connect(m_startButton, &QPushButton::clicked, this, &TermonitorSetIdBatDlg::Start);
    connect(stop, &QPushButton::clicked, this, [this] {
        CLog::Writestr(1, CLog::LOG_general, kCaption, "批量设置终端编号，用户停止发送!!");
        Stop();
    });
}

void TermonitorSetIdBatDlg::Start() {
    // A second Start during a run is ignored, so two runs never share m_row.
    if (m_active) return;
    if (!m_ctx.engine.IsOpened()) {
        Show(QStringLiteral("请连接设备 !"));
        return;
    }
    TeshDevID_ first, last;
    if (const int bad = ParseKeypadId(m_startType->text(), m_startDate->text(), m_startSerial->text(), &first);
        bad != 0) {
        Show(QStringLiteral("终端起始ID第%1字段输入错误!").arg(bad));
        return;
    }
    if (const int bad = ParseKeypadId(m_endType->text(), m_endDate->text(), m_endSerial->text(), &last); bad != 0) {
        Show(QStringLiteral("终端结束ID第%1字段输入错误!").arg(bad));
        return;
    }
    if (m_featureCode->text().isEmpty()) {
        Show(QStringLiteral("请输入特征码!"));
        return;
    }
    uint8_t powerOff = 0;
    if (!ParsePowerOffTime(m_powerOff->text(), &powerOff)) {
        Show(QStringLiteral("空闲自动关机时间输入错误!"));
        return;
    }
    // Type and date are taken from the start identifier only. Each row then gets its own serial in
    // SendRow.
    m_base = first;
    m_code = Utf8Field(m_featureCode->text());
    m_powerOffTime = powerOff;

    m_list->setRowCount(0);
    const QString code = m_featureCode->text();
    const QString prefix = m_namePrefix->text();
    // The range is inclusive: serials 5 to 8 give four rows numbered 1 to 4. An end below the
    // start gives no rows, and the run does not begin although the table has been cleared.
    for (int serial = first.serial; serial <= last.serial; ++serial) {
        const int row = m_list->rowCount();
        m_list->insertRow(row);
        const QString cells[] = {QString::number(row + 1),
                                 QString::number(serial),
                                 code,
                                 prefix + QString::number(serial),
                                 QString(),
                                 QString()};
        for (int c = 0; c < 6; ++c) m_list->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
    if (m_list->rowCount() == 0) return;

    m_startButton->setEnabled(false);
    m_row = 0;
    m_attempts = 0;
    m_waited = 0;
    m_active = true;
    // The timer is started before the first send, so the time-out count covers the first row too.
    m_timer->start(m_tickMs);
    SendRow();
}

void TermonitorSetIdBatDlg::Stop() {
    m_timer->stop();
    m_active = false;
    m_startButton->setEnabled(true);
}

void TermonitorSetIdBatDlg::SendRow() {
    // Counts the attempts on the current row, and clears the time-out count because a fresh wait
    // starts here. The third try shows "3Send..".
    ++m_attempts;
    m_waited = 0;
    const int row = m_row;
    const int attempts = m_attempts;
    m_list->item(row, kProgress)->setText(QStringLiteral("%1Send..").arg(attempts));
    for (int c = 0; c < 6; ++c) m_list->item(row, c)->setBackground(kSendingColor);

    TeshDevID_ id = m_base;
    // The serial is read back from the table cell, so the row, not a counter, decides which keypad
    // is addressed.
    const int serial = m_list->item(row, kSerial)->text().toInt();
    id.serial = static_cast<uint16_t>(serial);
    const std::string name = Utf8Field(m_list->item(row, kName)->text());
    const std::string code = m_code;
    const uint8_t powerOff = m_powerOffTime;
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this,
        [&engine, id, code, name, powerOff] {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndSetDevHardwareInfo(&ff, &id, code.c_str(), powerOff, name.c_str());
        },
        [this, serial, row, attempts](unsigned short seq) {
            if (seq != 0) {
                CLog::WriteLog(1, CLog::LOG_general, kCaption, "批量设置终端编号，【ID=%d,Row=%d,次=%d】发送成功!",
                               serial, row, attempts);
                return;
            }
            CLog::WriteLog(1, CLog::LOG_general, kCaption, "批量设置终端编号，【ID=%d,Row=%d,次=%d】发送失败!终止发送!",
                           serial, row, attempts);
            if (m_active) Stop();
        });
}

void TermonitorSetIdBatDlg::Tick() {
    // m_attempts is 0 only before a row's first send, so ticks in that gap do not time out.
    if (!m_active || m_attempts == 0) return;
    // The row is sent again on the (kTimeoutTicks + 1)th tick without a reply. Each resend raises
    // m_attempts and restarts the wait.
    if (++m_waited > kTimeoutTicks) {
        CLog::WriteLog(1, CLog::LOG_general, kCaption, "批量设置终端编号，接收命令超时，准备发送[Row=%d,次=%d]!", m_row,
                       m_attempts);
        SendRow();
    }
}

void TermonitorSetIdBatDlg::OnSetReply(int status, int serial) {
    int found = -1;
    // The reply is matched to a row by its serial, not by its position in the table.
    for (int r = 0; r < m_list->rowCount(); ++r) {
        if (m_list->item(r, kSerial)->text().toInt() == serial) {
            found = r;
            break;
        }
    }
    // A reply for any row other than the current one is logged, and the run is left as it is.
    if (found < 0 || found != m_row) {
        CLog::WriteLog(1, CLog::LOG_NetgateResult, kCaption, "批量设置终端编号，[tid=%d]成功!", serial);
        return;
    }
    m_list->item(m_row, kProgress)->setText(QStringLiteral("完成"));
    if (status != 0) {
        m_list->item(m_row, kResult)->setText(QStringLiteral("失败"));
        // A refusal sends the same row again while the run is active, so the attempt count goes on
        // rising.
        if (m_active) {
            CLog::WriteLog(1, CLog::LOG_NetgateResult, kCaption, "批量设置终端编号，[tid=%d,scode=%d]失败!,准备重发!",
                           serial, status);
            SendRow();
        } else {
            CLog::WriteLog(1, CLog::LOG_NetgateResult, kCaption,
                           "批量设置终端编号，[tid=%d,scode=%d]失败!,用户停止继续发送", serial, status);
        }
        return;
    }
    m_list->item(m_row, kResult)->setText(QStringLiteral("成功"));
    for (int c = 0; c < 6; ++c) m_list->item(m_row, c)->setBackground(kDoneColor);
    if (!m_active) {
        CLog::WriteLog(1, CLog::LOG_NetgateResult, kCaption, "批量设置终端编号，[tid=%d]成功!,用户停止继续发送!",
                       serial);
        return;
    }
    // m_attempts is reset to 0 so the next row's first send counts as attempt 1. After the last
    // row the run stops by itself.
    if (m_row + 1 < m_list->rowCount()) {
        ++m_row;
        m_attempts = 0;
        CLog::WriteLog(1, CLog::LOG_NetgateResult, kCaption, "批量设置终端编号，[tid=%d]成功!准备设置下一条!", serial);
        SendRow();
    } else {
        CLog::Writestr(1, CLog::LOG_NetgateResult, kCaption, "批量设置终端编号，全部发送完,停止发送!!");
        Stop();
    }
}

}  // namespace tallydesk
