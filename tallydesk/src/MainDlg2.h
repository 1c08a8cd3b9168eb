#pragma once

// The main window of the operator tool: the connection panel (serial or
// network), the five-page sheet, the log view with its check boxes, the
// engine's error notification, the score-display and control-information
// replies in the log, keypad sounds and the about box.

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "CTabCtrlSheet.h"
#include "DeskContext.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class QSoundEffect;

namespace tallydesk {

class LogView;
class MainDlg2;
struct ErrorEvent;
struct DisplayEvent;
struct AckEvent;

// The five pages in tab order and what the main window asks of the session
// page, as plain hooks so that the window does not depend on the page classes.
struct DeskPages {
    std::array<QWidget*, 5> pages{};
    // The session page's "set idle session": counter + 1, idle sent only when
    // the engine is open, the idle button marked.
    std::function<void()> setIdleSession;
    // The last session the session page set successfully was pairing (mode 17).
    std::function<bool()> lastSessionWasPairing;
    // The session page's "设置会话" (the set-session shortcut); may be empty.
    std::function<void()> setSession;
};
// Makes the pages as children of `parent` (the sheet) and wires them to
// `window` (sounds). The default makes the real pages.
using PageFactory = std::function<DeskPages(DeskContext& ctx, MainDlg2& window, QWidget* parent)>;
DeskPages MakeDeskPages(DeskContext& ctx, MainDlg2& window, QWidget* parent);

// The tab titles, in order.
extern const std::array<const char*, 5> kPageTitles;

// One log check box: its text and the log mask it toggles (0 for the two
// engine switches, see LogSwitch).
struct LogSwitch {
    const char* text;
    uint32_t mask;
    enum Engine { kNone, kTlvDb, kPaserBufSize } engine;
};
extern const std::array<LogSwitch, 9> kLogSwitches;

// "%d-%02d%02d%02d-%d": type, year, month, day, serial.
QString KeypadText(const TeshDevID_& id);

class MainDlg2 : public QWidget, public TabCtrlSheetEvent {
    Q_OBJECT
public:
    explicit MainDlg2(DeskContext& ctx, const PageFactory& factory = &MakeDeskPages, QWidget* parent = nullptr);
    ~MainDlg2() override;

    // The open/close button: opens with the panel's values, or closes.
    void OnOpenClose();
    // The connection is open (the button reads "关闭").
    bool IsOpen() const;
    // Mode 0 "串口", 1 "网络"; applies the mode as a change of the choice does.
    void SetMode(int mode);

    // "%s/%04d.wav" in the sound folder.
    QString SoundFile(uint32_t keypadSerial) const;
    // Plays the keypad's sound without waiting; false (silent) when the file
    // is missing.
    bool PlayKeypadSound(uint32_t keypadSerial);
    void SetSoundFolder(const QString& folder) { m_soundFolder = folder; }
    // The about box (non-modal, deletes itself when closed).
    QWidget* ShowAbout();

    void OnTabPageChanged(CTabCtrlSheet* sheet, int oldIndex, int newIndex) override;

    // The controls, for tests and pictures.
    QComboBox* ModeBox() const { return m_mode; }
    QComboBox* PortBox() const { return m_ports; }
    QComboBox* AdapterBox() const { return m_adapters; }
    QLineEdit* BaudEdit() const { return m_baud; }
    QLineEdit* ServerPortEdit() const { return m_serverPort; }
    QLineEdit* GatewayIpEdit() const { return m_gatewayIp; }
    QLineEdit* GatewayPortEdit() const { return m_gatewayPort; }
    QPushButton* OpenCloseButton() const { return m_openClose; }
    QLabel* LabelOne() const { return m_label1; }
    QLabel* LabelTwo() const { return m_label2; }
    CTabCtrlSheet* Sheet() const { return m_sheet; }
    LogView* Log() const { return m_log; }
    QCheckBox* LogCheckBox(int index) const { return m_switches[index]; }
    QPushButton* ClearLogButton() const { return m_clearLog; }
    const DeskPages& Pages() const { return m_pages; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildUi();
    void ApplyMode();
    void FillAdapters();
    void FillPorts();
    void OpenNetwork();
    void OpenSerial();
    void DoClose();
    void OnEngineError(const ErrorEvent& e);
    void OnDisplay(const DisplayEvent& e);
    void OnAck(const AckEvent& e);
    void OnSwitch(int index, bool checked);
    void ApplyEngineSwitches();
    void LoadSettings();
    void SaveSettings();

    DeskContext& m_ctx;
    QComboBox* m_mode = nullptr;
    QComboBox* m_ports = nullptr;
    QComboBox* m_adapters = nullptr;
    QLineEdit* m_baud = nullptr;
    QLineEdit* m_serverPort = nullptr;
    QLineEdit* m_gatewayIp = nullptr;
    QLineEdit* m_gatewayPort = nullptr;
    QPushButton* m_openClose = nullptr;
    QLabel* m_label1 = nullptr;
    QLabel* m_label2 = nullptr;
    CTabCtrlSheet* m_sheet = nullptr;
    DeskPages m_pages;
    LogView* m_log = nullptr;
    std::array<QCheckBox*, 9> m_switches{};
    QPushButton* m_clearLog = nullptr;
    QShortcut* m_openShortcut = nullptr;
    QShortcut* m_sessionShortcut = nullptr;
    QString m_soundFolder;
    QSoundEffect* m_sound = nullptr;
};

}  // namespace tallydesk
