#pragma once

// "批量设置终端编号": gives a range of keypads consecutive identifiers, one
// row at a time, each confirmed by the keypad's set-hardware reply (handed
// over by the terminal page while the run is active), with a time-out and
// repeats without limit.

#include <QColor>
#include <QWidget>

#include "DeskContext.h"
#include "TerminalCommon.h"

class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace tallydesk {

class TermonitorDlg2;

class TermonitorSetIdBatDlg : public QWidget {
    Q_OBJECT
public:
    // Row colours: being sent (COLORREF 0x00FF893A) and done (0x00808000),
    // as row backgrounds.
    static const QColor kSendingColor;
    static const QColor kDoneColor;
    // Time-out: a row is sent again after more than this many ticks.
    static constexpr int kTimeoutTicks = 5;

    explicit TermonitorSetIdBatDlg(DeskContext& ctx, QWidget* parent = nullptr);
    ~TermonitorSetIdBatDlg() override;

    void SetTerminalPage(TermonitorDlg2* page) { m_terminal = page; }
    bool IsActive() const { return m_active; }
    // A set-hardware reply (status, keypad serial), on the UI thread.
    void OnSetReply(int status, int serial);

    // The tick of the time-out (1000 ms); tests shorten it.
    void SetTickInterval(int ms) { m_tickMs = ms; }
    int CurrentRow() const { return m_row; }
    int Attempts() const { return m_attempts; }

private:
    void BuildUi();
    void Start();
    void Stop();
    void SendRow();
    void Tick();

    DeskContext& m_ctx;
    TermonitorDlg2* m_terminal = nullptr;
    QLineEdit* m_startType;
    QLineEdit* m_startDate;
    QLineEdit* m_startSerial;
    QLineEdit* m_endType;
    QLineEdit* m_endDate;
    QLineEdit* m_endSerial;
    QLineEdit* m_featureCode;
    QLineEdit* m_namePrefix;
    QLineEdit* m_powerOff;
    QTableWidget* m_list;
    QPushButton* m_startButton;
    QTimer* m_timer;
    int m_tickMs = 1000;

    TeshDevID_ m_base{};  // type and date of the range
    std::string m_code;
    uint8_t m_powerOffTime = 0;
    int m_row = 0;
    int m_attempts = 0;
    int m_waited = 0;
    bool m_active = false;

    KeypadSender m_sender;  // last member: its thread ends first when the page goes
};

}  // namespace tallydesk
