#pragma once

// "计分屏批量测试": sends increasing scores to a range of score displays, one
// display per tick of a fixed interval (at least 50 ms): 0.0 to each, then
// 10.0 to each, and so on until "停止".

#include <QWidget>

#include "DeskContext.h"
#include "TerminalCommon.h"

class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace tallydesk {

class CJFPtestDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinInterval = 50;
    static constexpr double kStep = 10.0;

    explicit CJFPtestDlg(DeskContext& ctx, QWidget* parent = nullptr);
    ~CJFPtestDlg() override;

    bool Running() const;
    int Interval() const;  // of the running timer
    // Ticks that found the previous display request still on its way.
    int SkippedTicks() const { return m_skipped; }

private:
    void BuildUi();
    void Start();
    void Stop();
    void Tick();

    DeskContext& m_ctx;
    QLineEdit* m_startType;
    QLineEdit* m_startDate;
    QLineEdit* m_startSerial;
    QLineEdit* m_endType;
    QLineEdit* m_endDate;
    QLineEdit* m_endSerial;
    QLineEdit* m_interval;
    QTableWidget* m_list;
    QPushButton* m_startButton;
    QTimer* m_timer;

    TeshDevID_ m_base{};
    int m_row = 0;
    double m_score = 0.0;
    bool m_inFlight = false;
    int m_skipped = 0;

    KeypadSender m_sender;  // last member: its thread ends first when the page goes
};

}  // namespace tallydesk
