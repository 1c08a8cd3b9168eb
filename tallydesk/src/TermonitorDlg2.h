#pragma once

// "终端管理": addresses one keypad (or all of them) at a time: identifier,
// names and idle power-off time, power-off, hardware/status/result queries,
// LEDs, score and timer display, and a radio link test with running
// statistics. Keypad requests run on the page's sender thread; their results
// and the engine's replies (through the bridge) arrive on the UI thread.

#include <QWidget>

#include "DeskContext.h"
#include "TerminalCommon.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tallydesk {

class TermonitorSetIdBatDlg;

class TermonitorDlg2 : public QWidget {
    Q_OBJECT
public:
    explicit TermonitorDlg2(DeskContext& ctx, QWidget* parent = nullptr);
    ~TermonitorDlg2() override;

    // The batch page that takes the set-hardware replies while its run is active.
    void SetBatchPage(TermonitorSetIdBatDlg* page) { m_batch = page; }

    bool LinkTestRunning() const { return m_linkRunning; }
    const LinkStats& Stats() const { return m_stats; }
    uint8_t SendCounter() const { return m_sendCounter; }

private slots:
    void OnDevHardwareInfo(const tallydesk::DevHardwareInfoEvent& e);
    void OnLinkTest(const tallydesk::LinkTestEvent& e);
    void OnSetDevHardwareInfo(const tallydesk::SetDevHardwareInfoEvent& e);
    void OnLed(const tallydesk::LedEvent& e);

private:
    void BuildUi();
    // The target identifier (all 0xFF when broadcast is checked); 0 or the
    // number of the bad field.
    int Target(TeshDevID_* out, bool allowBroadcast = true) const;
    void SetHardware(bool next);
    // Sends on the sender thread and shows `ok` or `failed` when it is done.
    void SendWithMessage(std::function<unsigned short(DelvoInteraction&)> request, QString ok, QString failed);
    // A request to the keypad the fields name (broadcast when checked), the
    // gateway all-FF; a bad field shows `badField` with its number instead.
    using TargetRequest = std::function<unsigned short(DelvoInteraction&, TeshDevID_* keypad, TeshDevID_* gateway)>;
    void SendToTarget(const QString& badField, TargetRequest request, QString ok, QString failed);
    void Timer(int action);
    void ToggleLinkTest();
    void StopLinkTest();
    void LinkTick();

    DeskContext& m_ctx;
    TermonitorSetIdBatDlg* m_batch = nullptr;

    QLineEdit* m_newType;
    QLineEdit* m_newDate;
    QLineEdit* m_newSerial;
    QLineEdit* m_featureCode;
    QLineEdit* m_devName;
    QComboBox* m_powerOff;
    QLineEdit* m_type;
    QLineEdit* m_date;
    QLineEdit* m_serial;
    QCheckBox* m_broadcast;
    QLineEdit* m_linkInterval;
    QComboBox* m_led;
    QLineEdit* m_score;
    QLineEdit* m_seconds;
    QCheckBox* m_countUp;
    QLineEdit* m_question;
    QPushButton* m_linkButton;
    QLabel* m_status;

    // Link test (UI thread only: replies reach the page through the bridge).
    TeshDevID_ m_linkTarget{};
    uint8_t m_sendCounter = 0;
    uint8_t m_replyCounter = 0;
    uint8_t m_lastDevSignal = 0;
    uint8_t m_lastGatewaySignal = 0;
    LinkStats m_stats;
    bool m_linkRunning = false;
    QTimer* m_linkTimer;

    KeypadSender m_sender;  // last member: its thread ends first when the page goes
};

}  // namespace tallydesk
