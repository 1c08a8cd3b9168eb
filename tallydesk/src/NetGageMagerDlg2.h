#pragma once

// The gateway page ("网关管理"): sets and reads a gateway's hardware
// information and network settings, asks for its registration, starts and
// stops its firmware update and sets the engine's heartbeat interval. Replies
// arrive through the engine bridge and are written to the log (and so to the
// log view); failures to send show a message box through the process-wide
// handler.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "DeskContext.h"
#include "EngineBridge.h"
#include "NetGateSetIp.h"
#include "delvocore/GatewayCmd.h"
#include "delvocore/TeshDevID.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace tallydesk {

namespace gatewaypage {

// Texts of the power-off choice and the values they stand for.
inline constexpr const char* kPowerOffNever = "不自动关机";              // 255
inline constexpr const char* kPowerOffDefault = "使用设备缺省时间关机";  // 0

// The power-off value of the choice box's text: the two named entries give
// 255 and 0, a typed decimal number 0 to 255 its value; anything else
// (no number, or one that does not fit the byte) gives nothing.
std::optional<uint8_t> PowerOffValue(const QString& text);

// Up to `width` - 1 bytes of `text` in UTF-8, never cutting a character, and
// zero padding: a text field of the set-hardware body.
void PutFixedText(char* field, int width, const QString& text);
// The text of a fixed field of `width` bytes, up to its first zero byte.
QString FixedText(const char* field, int width);

// The 33-byte set-hardware body.
SetHardwareInfoBodyEx_ BuildHardwareBody(const TeshDevID_& newId, const QString& devName, const QString& featureCode,
                                         int channel, uint8_t powerOff, int beeper, int statusReport);

// The channel choice's entries: "%d (%uMHz)" for 2.4 GHz channels 0..31,
// "%d" for 433 MHz channels 0..15.
QString ChannelText24(int channel);

// The texts the page writes for each reply.
QString RegistrationText(const RegisterEvent& e);
QString SetIpReplyText(const SetIpInfoEvent& e);
QString GetIpReplyText(const GetIpInfoEvent& e);
QString HardwareReplyText(const HardwareInfoEvent& e);
QString SetHardwareReplyText(const SetHardwareInfoEvent& e);

}  // namespace gatewaypage

class NetGageMagerDlg2 : public QWidget {
    Q_OBJECT
public:
    explicit NetGageMagerDlg2(DeskContext& ctx, QWidget* parent = nullptr);
    ~NetGageMagerDlg2() override;

    // The network settings dialog while it is open (else null).
    NetGateSetIp* SetIpDialog() const { return m_setIpDialog; }

signals:
    // A reply's text block, after it was written to the log.
    void replyShown(const QString& text);

private:
    struct IdFields {
        QLineEdit* type;
        QLineEdit* date;
        QLineEdit* serial;
    };

    IdFields MakeIdFields(const char* prefix, int type, const char* date, int serial);
    // TeshDevID_checkout over three fields: 0 and the identifier, or the
    // number of the first bad field.
    static int CheckId(const IdFields& f, TeshDevID_* out);
    void UpdateEnabled();
    void FillChannels();

    void OnSetHardware();
    void OnManualSet();
    void OnHeartbeat();
    // The gateway-information identifier checked; false (message shown) when a
    // field is bad. `to` is null with information broadcast checked.
    bool InfoAddressee(TeshDevID_& id, const TeshDevID_*& to);
    void OnSetIp();
    void SendSetIp();
    void OnGetIp();
    void OnGetHardware();
    void OnGetRegistration();
    void OnFirmware(bool start);

    void Show(const QString& text, uint32_t mask);
    void OnRegistration(const RegisterEvent& e);

    DeskContext& m_ctx;
    IdFields m_current{};
    IdFields m_new{};
    IdFields m_info{};
    QLineEdit* m_devName = nullptr;
    QLineEdit* m_featureCode = nullptr;
    QCheckBox* m_hwBroadcast = nullptr;
    QCheckBox* m_infoBroadcast = nullptr;
    QSpinBox* m_heartbeat = nullptr;
    QRadioButton* m_band24 = nullptr;
    QRadioButton* m_band433 = nullptr;
    QComboBox* m_channel = nullptr;
    QComboBox* m_powerOff = nullptr;
    QComboBox* m_beeper = nullptr;
    QComboBox* m_statusReport = nullptr;
    QPointer<NetGateSetIp> m_setIpDialog;  // null once it is deleted
};

}  // namespace tallydesk
