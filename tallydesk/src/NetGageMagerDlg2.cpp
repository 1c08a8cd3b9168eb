/*
 * Drives the gateway-management page: a hardware-information form (sent by broadcast or to a
 * current ID), gateway-information requests addressed by an ID or by broadcast, the heartbeat
 * interval, and firmware-update start and stop. The free functions in gatewaypage check input,
 * pack fixed-width text and turn replies into log text. The button handlers call the engine's send
 * functions and report only send failures in message boxes; replies come back through EngineBridge
 * signals and go to Show, which logs them and emits replyShown. A registration reply also fills
 * the form's current ID, name and feature code, so the next addressed setting goes to that
 * gateway. The set-IP dialog is single and non-blocking, and its values are sent when it is
 * accepted.
 */
#include "NetGageMagerDlg2.h"

#include <arpa/inet.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstring>

#include "NetGateSetIp.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace gatewaypage {

namespace {

// Rules of 39 and 52 dashes that close the reply texts, and the CR LF that ends each of their
// lines.
const QString kDashes39 = QString(39, QLatin1Char('-'));
const QString kDashes52 = QString(52, QLatin1Char('-'));
const QString kEol = QStringLiteral("\r\n");

// 255 and 0 get their named texts, matching the combo's two items; any other value is printed as
// is, so 6 prints "6", counted in the unit the form's label gives.
QString PowerOffLine(uint8_t value) {
    if (value == 255) return QStringLiteral("终端无按键动作后,延时自动关机时间:不自动关机\r\n");
    if (value == 0) return QStringLiteral("终端无按键动作后,延时自动关机时间:设备缺省时间关机\r\n");
    return QStringLiteral("终端无按键动作后,延时自动关机时间:%1\r\n").arg(value);
}

QString FlagLines(uint8_t flags) {
    QString t;
    t += (flags & HARDWARE_FLAG_KEY_BEEP) ? QStringLiteral("按键时蜂鸣器模式控制:按键时鸣叫\r\n")
                                          : QStringLiteral("按键时蜂鸣器模式控制:无反应\r\n");
    t += (flags & HARDWARE_FLAG_STATUS_REPORT) ? QStringLiteral("状态报告模式控制:终端定时自动发送状态报告\r\n")
                                               : QStringLiteral("状态报告模式控制:不自动发送状态报告\r\n");
    return t;
}

}  // namespace

// The two named choices map to 255 and 0, the same data the combo items carry. Otherwise the text
// must be one to three ASCII digits with a value of at most 255: " 12 " gives 12, "0" gives 0,
// "256" and "1234" are refused, and so is "-1", because '-' is not a digit.
std::optional<uint8_t> PowerOffValue(const QString& text) {
    const QString t = text.trimmed();
    if (t == QString::fromUtf8(kPowerOffNever)) return 255;
    if (t == QString::fromUtf8(kPowerOffDefault)) return 0;
    if (t.isEmpty() || t.size() > 3) return std::nullopt;
    for (const QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const int value = t.toInt();
    if (value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

// Zeroes the whole field, then copies whole UTF-8 characters while keeping the last byte free, so
// the field always ends with a zero. Example: width 8 and "设备ab" copy 3+3 bytes, then 'a' (7 bytes
// used), and stop at 'b' because 8 > 7. An empty text leaves the field all zeros.
void PutFixedText(char* field, int width, const QString& text) {
    std::memset(field, 0, static_cast<size_t>(width));
    int used = 0;
    // Whole characters only, so that the gateway never holds half of one.
    for (int i = 0; i < text.size();) {
        // A surrogate pair is converted as one character, so a four-byte character is copied whole
        // or not at all; a high surrogate at the end is taken alone.
        const int n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray bytes = text.mid(i, n).toUtf8();
        if (used + bytes.size() > width - 1) break;
        std::memcpy(field + used, bytes.constData(), static_cast<size_t>(bytes.size()));
        used += static_cast<int>(bytes.size());
        i += n;
    }
}

// Stops at the first zero byte, or after `width` bytes when there is none, so a field with no
// terminator is still read within its bounds.
QString FixedText(const char* field, int width) {
    return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, static_cast<size_t>(width))));
}

// The ID and the two texts go into fixed fields through PutFixedText. The channel is cut to one
// byte. Beeper and status report are each reduced to their lowest bit and packed as bit 0 and bit
// 1: beeper 1 with status 1 gives 3, and beeper 0 with status 1 gives 2.
SetHardwareInfoBodyEx_ BuildHardwareBody(const TeshDevID_& newId, const QString& devName, const QString& featureCode,
                                         int channel, uint8_t powerOff, int beeper, int statusReport) {
    SetHardwareInfoBodyEx_ body{};
    body.DevID = newId;
    PutFixedText(body.Info.DevName, sizeof body.Info.DevName, devName);
    PutFixedText(body.Info.FeatureCode, sizeof body.Info.FeatureCode, featureCode);
    body.Info.Channel = static_cast<uint8_t>(channel);
    body.Info.PowOffDelay = powerOff;
    body.Info.Flags = static_cast<uint8_t>((beeper & 1) | ((statusReport & 1) << 1));
    return body;
}

// Example: channel 5 shows as "5 (" followed by Get24Gmhz(5) and "MHz)".
QString ChannelText24(int channel) { return QStringLiteral("%1 (%2MHz)").arg(channel).arg(Get24Gmhz(channel)); }

// The version's four bytes are printed with dots, and the gateway ID uses the two-digit stored
// year, as KeypadText does.
QString RegistrationText(const RegisterEvent& e) {
    const RegisterBody_& b = e.body;
    const TeshDevID_& id = e.gateway;
    QString t = QStringLiteral("网关注册请求信息:-------------------------------\r\n");
    t += QStringLiteral("特征码:%1\r\n").arg(FixedText(b.FeatureCode, sizeof b.FeatureCode));
    t += QStringLiteral("版本:%1.%2.%3.%4\r\n").arg(b.Version[0]).arg(b.Version[1]).arg(b.Version[2]).arg(b.Version[3]);
    t += QStringLiteral("网关名:%1\r\n").arg(FixedText(b.Name, sizeof b.Name));
    t += QString::asprintf("网关ID:%d-%02d%02d%02d-%d\r\n", id.type, id.year, id.month, id.day, id.serial);
    t += kDashes52 + kEol;
    return t;
}

QString SetIpReplyText(const SetIpInfoEvent& e) {
    if (e.reply.StatusCode == 0) return QStringLiteral("设置网关IP信息成功!\r\n");
    return QStringLiteral("设置网关IP信息失败!StatusCode=%1\r\n").arg(e.reply.StatusCode);
}

// A failure returns a single line with no CR LF. When ServerNameLen is nonzero, the server is
// shown by name, reading at most that many bytes; otherwise the address is shown, passed through
// ntohl first, unlike the five addresses above, which are passed as they arrive.
QString GetIpReplyText(const GetIpInfoEvent& e) {
    if (e.reply.StatusCode != 0) return QStringLiteral("获取网关IP信息失败!StatusCode=%1").arg(e.reply.StatusCode);
    const NetGateIP_& ip = e.ip;
    QString t = QStringLiteral("网关IP信息-----------------------------\r\n");
    t += QStringLiteral("IP:%1\r\n").arg(DottedAddress(ip.IP));
    t += QStringLiteral("子网掩码:%1\r\n").arg(DottedAddress(ip.Mask));
    t += QStringLiteral("(路由器)网关:%1\r\n").arg(DottedAddress(ip.Router));
    t += QStringLiteral("主DNS:%1\r\n").arg(DottedAddress(ip.DNS1));
    t += QStringLiteral("备DNS:%1\r\n").arg(DottedAddress(ip.DNS2));
    t += ip.DHCP ? QStringLiteral("启用DHCP\r\n") : QStringLiteral("禁用DHCP\r\n");
    if (ip.ServerNameLen != 0) {
        // The name is labelled and ends its line like the address does, so
        // that the port has a line of its own.
        t += QStringLiteral("服务器地址:%1\r\n").arg(FixedText(ip.ServerName, ip.ServerNameLen));
    } else {
        t += QStringLiteral("服务器地址:%1\r\n").arg(DottedAddress(ntohl(ip.ServerIP)));
    }
    t += QStringLiteral("服务器端口:%1\r\n").arg(ip.ServerPort);
    t += kDashes39 + kEol;
    t += QStringLiteral("获取网关IP信息成功!\r\n");
    return t;
}

// Unlike the set reply below, this one shows the channel with its 2.4 GHz frequency.
QString HardwareReplyText(const HardwareInfoEvent& e) {
    if (e.reply.StatusCode != 0) return QStringLiteral("获取硬件信息失败!StatusCode=%1").arg(e.reply.StatusCode);
    const HardwareInfoExtendData_& i = e.info;
    QString t = QStringLiteral("获取网关硬件信息成功:-----------------------------\r\n");
    t += QStringLiteral("设备名称:") + FixedText(i.DevName, sizeof i.DevName) + kEol;
    t += QStringLiteral("特征码:") + FixedText(i.FeatureCode, sizeof i.FeatureCode) + kEol;
    t += QStringLiteral("频道号:%1\r\n").arg(ChannelText24(i.Channel));
    t += PowerOffLine(i.PowOffDelay);
    t += FlagLines(i.Flags);
    t += kDashes39 + kEol;
    t += QStringLiteral("获取硬件信息成功!\r\n");
    return t;
}

// The ID's year is printed with four digits (stored year plus 2000), so 20 prints as 2020. The
// channel is printed as a bare number, and the text ends with the dash rule.
QString SetHardwareReplyText(const SetHardwareInfoEvent& e) {
    if (e.reply.StatusCode != 0) return QStringLiteral("设置网关硬件信息失败!StatusCode=%1").arg(e.reply.StatusCode);
    const SetHardwareInfoExtendDataEx_& d = e.info;
    QString t = QStringLiteral("设置网关硬件信息成功:----------------------------------\r\n");
    t += QString::asprintf("%d-%04d%02d%02d-%d\r\n", d.DevID.type, d.DevID.year + 2000, d.DevID.month, d.DevID.day,
                           d.DevID.serial);
    t += QStringLiteral("设备名称:") + FixedText(d.Info.DevName, sizeof d.Info.DevName) + kEol;
    t += QStringLiteral("特征码:") + FixedText(d.Info.FeatureCode, sizeof d.Info.FeatureCode) + kEol;
    t += QStringLiteral("频道号:%1\r\n").arg(d.Info.Channel);
    t += PowerOffLine(d.Info.PowOffDelay);
    t += FlagLines(d.Info.Flags);
    t += kDashes39 + kEol;
    return t;
}

}  // namespace gatewaypage

using namespace gatewaypage;

namespace {

void Message(const QString& text, unsigned type) {
    const QByteArray bytes = text.toUtf8();
    ShowMessageBox("信息", bytes.constData(), type);
}

// The object name makes the button findable by name through findChild, since the constructor keeps
// no member for most of its buttons.
QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

}  // namespace

// Three groups: the hardware form on the left (3 parts of the width), and on the right the
// information requests, the heartbeat and the firmware buttons (2 parts). The initial state is set
// before any signal is connected, so checking the band and broadcast boxes runs no handler;
// FillChannels and UpdateEnabled are called directly instead.
NetGageMagerDlg2::NetGageMagerDlg2(DeskContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    setObjectName(QStringLiteral("NetGageMagerDlg2"));

    // Hardware information.
    auto* hw = new QGroupBox(QStringLiteral("网关硬件信息"), this);
    auto* hwGrid = new QGridLayout(hw);
    int row = 0;
    m_hwBroadcast = new QCheckBox(QStringLiteral("广播"), hw);
    m_hwBroadcast->setObjectName(QStringLiteral("hwBroadcast"));
    hwGrid->addWidget(m_hwBroadcast, row++, 0, 1, 4);
    m_current = MakeIdFields("cur", 88, "20200101", 0);
    hwGrid->addWidget(new QLabel(QStringLiteral("原设备ID"), hw), row, 0);
    hwGrid->addWidget(m_current.type, row, 1);
    hwGrid->addWidget(m_current.date, row, 2);
    hwGrid->addWidget(m_current.serial, row++, 3);
    m_new = MakeIdFields("new", 88, "20200101", 1);
    hwGrid->addWidget(new QLabel(QStringLiteral("新设备ID"), hw), row, 0);
    hwGrid->addWidget(m_new.type, row, 1);
    hwGrid->addWidget(m_new.date, row, 2);
    hwGrid->addWidget(m_new.serial, row++, 3);
    m_devName = new QLineEdit(QStringLiteral("kva"), hw);
    m_devName->setObjectName(QStringLiteral("devName"));
    hwGrid->addWidget(new QLabel(QStringLiteral("设备名称"), hw), row, 0);
    hwGrid->addWidget(m_devName, row++, 1, 1, 3);
    m_featureCode = new QLineEdit(QStringLiteral("kv"), hw);
    m_featureCode->setObjectName(QStringLiteral("featureCode"));
    hwGrid->addWidget(new QLabel(QStringLiteral("系统特征代码"), hw), row, 0);
    hwGrid->addWidget(m_featureCode, row++, 1, 1, 3);

    m_band24 = new QRadioButton(QStringLiteral("2.4GHZ"), hw);
    m_band24->setObjectName(QStringLiteral("band24"));
    m_band433 = new QRadioButton(QStringLiteral("433MHZ"), hw);
    m_band433->setObjectName(QStringLiteral("band433"));
    // The 433 MHz choice and the manual-set button below are created but hidden, so only the 2.4
    // GHz band can be chosen from the page.
    m_band433->setVisible(false);
    auto* band = new QHBoxLayout;
    band->addWidget(new QLabel(QStringLiteral("工作频段"), hw));
    band->addWidget(m_band24);
    band->addWidget(m_band433);
    band->addStretch();
    hwGrid->addLayout(band, row++, 0, 1, 4);

    m_channel = new QComboBox(hw);
    m_channel->setObjectName(QStringLiteral("channel"));
    hwGrid->addWidget(new QLabel(QStringLiteral("工作频道号"), hw), row, 0);
    hwGrid->addWidget(m_channel, row++, 1, 1, 3);
    m_powerOff = new QComboBox(hw);
    m_powerOff->setObjectName(QStringLiteral("powerOff"));
    // Typed text is not added as an item; OnSetHardware reads currentText and parses it with
    // PowerOffValue. Index 1 selects the default-time choice, which is value 0.
    m_powerOff->setEditable(true);
    m_powerOff->setInsertPolicy(QComboBox::NoInsert);
    m_powerOff->addItem(QString::fromUtf8(kPowerOffNever), 255);
    m_powerOff->addItem(QString::fromUtf8(kPowerOffDefault), 0);
    m_powerOff->setCurrentIndex(1);
    hwGrid->addWidget(new QLabel(QStringLiteral("终端无按键动作后，延时自动关机时间[1-254]"), hw), row, 0);
    hwGrid->addWidget(m_powerOff, row, 1, 1, 2);
    hwGrid->addWidget(new QLabel(QStringLiteral("(单位:10秒)"), hw), row++, 3);
    m_beeper = new QComboBox(hw);
    m_beeper->setObjectName(QStringLiteral("beeper"));
    m_beeper->addItem(QStringLiteral("无反应"), 0);
    m_beeper->addItem(QStringLiteral("按键时鸣叫"), 1);
    hwGrid->addWidget(new QLabel(QStringLiteral("按键时蜂鸣器模式控制"), hw), row, 0);
    hwGrid->addWidget(m_beeper, row++, 1, 1, 3);
    m_statusReport = new QComboBox(hw);
    m_statusReport->setObjectName(QStringLiteral("statusReport"));
    m_statusReport->addItem(QStringLiteral("不自动发送状态报告"), 0);
    m_statusReport->addItem(QStringLiteral("自动发送状态报告"), 1);
    hwGrid->addWidget(new QLabel(QStringLiteral("状态报告模式控制"), hw), row, 0);
    hwGrid->addWidget(m_statusReport, row++, 1, 1, 3);

    auto* setHardware = Button("setHardware", "设置网关硬件信息", hw);
    auto* manualSet = Button("manualSet", "手动设置", hw);
    manualSet->setVisible(false);
    auto* hwButtons = new QHBoxLayout;
    hwButtons->addWidget(setHardware);
    hwButtons->addWidget(manualSet);
    hwButtons->addStretch();
    hwGrid->addLayout(hwButtons, row++, 0, 1, 4);

    // Gateway information: requests addressed by their own identifier.
    auto* info = new QGroupBox(QStringLiteral("网关信息"), this);
    auto* infoGrid = new QGridLayout(info);
    m_infoBroadcast = new QCheckBox(QStringLiteral("广播"), info);
    m_infoBroadcast->setObjectName(QStringLiteral("infoBroadcast"));
    m_info = MakeIdFields("info", 88, "20200101", 1);
    infoGrid->addWidget(m_infoBroadcast, 0, 0, 1, 4);
    infoGrid->addWidget(new QLabel(QStringLiteral("ID"), info), 1, 0);
    infoGrid->addWidget(m_info.type, 1, 1);
    infoGrid->addWidget(m_info.date, 1, 2);
    infoGrid->addWidget(m_info.serial, 1, 3);
    auto* infoButtons = new QGridLayout;
    auto* setIp = Button("setIp", "设置网关IP信息", info);
    auto* getIp = Button("getIp", "获取网关IP信息", info);
    auto* getHardware = Button("getHardware", "获取硬件信息", info);
    auto* getRegistration = Button("getRegistration", "获取网关注册信息", info);
    infoButtons->addWidget(setIp, 0, 0);
    infoButtons->addWidget(getIp, 0, 1);
    infoButtons->addWidget(getHardware, 1, 0);
    infoButtons->addWidget(getRegistration, 1, 1);
    infoGrid->addLayout(infoButtons, 2, 0, 1, 4);

    // Heartbeat and firmware update.
    auto* heart = new QGroupBox(QStringLiteral("心跳间隔(秒)"), this);
    auto* heartRow = new QHBoxLayout(heart);
    m_heartbeat = new QSpinBox(heart);
    m_heartbeat->setObjectName(QStringLiteral("heartbeat"));
    m_heartbeat->setRange(1, 255);  // one byte in the heartbeat reply; 0 would mean no pause
    m_heartbeat->setValue(5);
    auto* heartSet = Button("heartbeatSet", "设置", heart);
    heartRow->addWidget(m_heartbeat);
    heartRow->addWidget(heartSet);
    heartRow->addStretch();

    auto* firmware = new QGroupBox(QStringLiteral("网关固件升级"), this);
    auto* firmwareRow = new QHBoxLayout(firmware);
    auto* updateStart = Button("updateStart", "启动升级", firmware);
    auto* updateStop = Button("updateStop", "停止升级", firmware);
    firmwareRow->addWidget(updateStart);
    firmwareRow->addWidget(updateStop);
    firmwareRow->addStretch();

    auto* right = new QVBoxLayout;
    right->addWidget(info);
    right->addWidget(heart);
    right->addWidget(firmware);
    right->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(hw, 3);
    layout->addLayout(right, 2);

    // Initial state.
    m_band24->setChecked(true);
    FillChannels();
    m_hwBroadcast->setChecked(true);
    m_infoBroadcast->setChecked(true);
    UpdateEnabled();

    connect(m_hwBroadcast, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(m_infoBroadcast, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(m_band24, &QRadioButton::toggled, this, [this] { FillChannels(); });
    // Typing a new serial names the gateway after it.
    connect(m_new.serial, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_devName->setText(text);
        m_featureCode->setText(text);
    });
    connect(setHardware, &QPushButton::clicked, this, &NetGageMagerDlg2::OnSetHardware);
    connect(manualSet, &QPushButton::clicked, this, &NetGageMagerDlg2::OnManualSet);
    connect(heartSet, &QPushButton::clicked, this, &NetGageMagerDlg2::OnHeartbeat);
    connect(setIp, &QPushButton::clicked, this, &NetGageMagerDlg2::OnSetIp);
    connect(getIp, &QPushButton::clicked, this, &NetGageMagerDlg2::OnGetIp);
    connect(getHardware, &QPushButton::clicked, this, &NetGageMagerDlg2::OnGetHardware);
    connect(getRegistration, &QPushButton::clicked, this, &NetGageMagerDlg2::OnGetRegistration);
    connect(updateStart, &QPushButton::clicked, this, [this] { OnFirmware(true); });
    connect(updateStop, &QPushButton::clicked, this, [this] { OnFirmware(false); });

    EngineBridge* bridge = &m_ctx.bridge;
    connect(bridge, &EngineBridge::registration, this, &NetGageMagerDlg2::OnRegistration);
    // The set-hardware reply is logged under LOG_general; the other three replies are logged under
    // LOG_NetgateResult, which the main window turns on at start-up.
    connect(bridge, &EngineBridge::setHardwareInfo, this,
            [this](const SetHardwareInfoEvent& e) { Show(SetHardwareReplyText(e), CLog::LOG_general); });
    connect(bridge, &EngineBridge::setIpInfo, this,
            [this](const SetIpInfoEvent& e) { Show(SetIpReplyText(e), CLog::LOG_NetgateResult); });
    connect(bridge, &EngineBridge::getIpInfo, this,
            [this](const GetIpInfoEvent& e) { Show(GetIpReplyText(e), CLog::LOG_NetgateResult); });
    connect(bridge, &EngineBridge::hardwareInfo, this,
            [this](const HardwareInfoEvent& e) { Show(HardwareReplyText(e), CLog::LOG_NetgateResult); });
}

NetGageMagerDlg2::~NetGageMagerDlg2() {
    // A dialog closed but not yet deleted (deferred) or still open goes with
    // the page, before the page stops being one.
    delete m_setIpDialog.data();
}

// The fields are parented to the page and placed in a group's layout by the caller. The date is
// limited to eight characters, the YYYYMMDD form of the default "20200101".
NetGageMagerDlg2::IdFields NetGageMagerDlg2::MakeIdFields(const char* prefix, int type, const char* date, int serial) {
    IdFields f;
    f.type = new QLineEdit(QString::number(type), this);
    f.date = new QLineEdit(QString::fromLatin1(date), this);
    f.serial = new QLineEdit(QString::number(serial), this);
    f.type->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("IdType"));
    f.date->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("IdDate"));
    f.serial->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("IdSerial"));
    f.date->setMaxLength(8);
    return f;
}

// The result of TeshDevID_checkout is returned unchanged. The callers treat zero as a valid ID
// written to `out`, and any other value as the number of the wrong field in their message.
int NetGageMagerDlg2::CheckId(const IdFields& f, TeshDevID_* out) {
    // A field that holds no number is out of range for its check.
    bool ok = false;
    const int type = f.type->text().trimmed().toInt(&ok);
    const int checkedType = ok ? type : -1;
    const int serial = f.serial->text().trimmed().toInt(&ok);
    const int checkedSerial = ok ? serial : -1;
    const QByteArray date = f.date->text().trimmed().toLatin1();
    return TeshDevID_checkout(checkedType, date.constData(), checkedSerial, out);
}

// A checked broadcast box disables the ID fields it makes unused: the current ID for the hardware
// form, and the request ID for the information group.
void NetGageMagerDlg2::UpdateEnabled() {
    const bool cur = !m_hwBroadcast->isChecked();
    for (QLineEdit* e : {m_current.type, m_current.date, m_current.serial}) e->setEnabled(cur);
    const bool info = !m_infoBroadcast->isChecked();
    for (QLineEdit* e : {m_info.type, m_info.date, m_info.serial}) e->setEnabled(info);
}

// 32 channels for 2.4 GHz, 16 otherwise; each item's data equals its index, which lets
// OnSetHardware send currentIndex as the channel. The selection is reset to channel 0 on every
// refill.
void NetGageMagerDlg2::FillChannels() {
    m_channel->clear();
    if (m_band24->isChecked()) {
        for (int i = 0; i < 32; ++i) m_channel->addItem(ChannelText24(i), i);
    } else {
        for (int i = 0; i < 16; ++i) m_channel->addItem(QString::number(i), i);
    }
    m_channel->setCurrentIndex(0);
}

void NetGageMagerDlg2::OnSetHardware() {
    const std::optional<uint8_t> powerOff = PowerOffValue(m_powerOff->currentText());
    TeshDevID_ newId{};
    TeshDevID_ current{};
    const bool broadcast = m_hwBroadcast->isChecked();
    // For a broadcast, only the new ID is checked, and the current ID stays zeroed because it is
    // not sent. An addressed set checks the current ID first. Any ID error is reported before a
    // power-off error.
    if (broadcast) {
        if (const int bad = CheckId(m_new, &newId)) {
            Message(QStringLiteral("新设备ID第%1字段输入错误!").arg(bad), MB_ICONWARNING);
            return;
        }
    } else {
        if (const int bad = CheckId(m_current, &current)) {
            Message(QStringLiteral("设置网关硬件信息原设备ID第%1字段输入错误!").arg(bad), MB_ICONWARNING);
            return;
        }
        if (const int bad = CheckId(m_new, &newId)) {
            Message(QStringLiteral("设置网关硬件信息新设备ID第%1字段输入错误!").arg(bad), MB_ICONWARNING);
            return;
        }
    }
    // A power-off time that is no number, or does not fit its byte, is
    // refused rather than sent as some other time.
    if (!powerOff) {
        Message(QStringLiteral("终端无按键动作后，延时自动关机时间输入错误!"), MB_ICONWARNING);
        return;
    }
    const SetHardwareInfoBodyEx_ body =
        BuildHardwareBody(newId, m_devName->text(), m_featureCode->text(), m_channel->currentIndex(), *powerOff,
                          m_beeper->currentData().toInt(), m_statusReport->currentData().toInt());
    // A nonzero sequence number means the request was sent; a null addressee sends it by
    // broadcast.
    const unsigned short seq = m_ctx.engine.sndSetHardwareInfoEx(broadcast ? nullptr : &current, &body);
    if (broadcast) {
        Message(seq != 0 ? QStringLiteral("设置网关硬件信息广播发送设置成功!")
                         : QStringLiteral("设置网关硬件信息广播发送设置失败!"),
                seq != 0 ? MB_ICONINFORMATION : MB_ICONWARNING);
    } else {
        Message(seq != 0 ? QStringLiteral("设置网关硬件信息发送设置成功!")
                         : QStringLiteral("设置网关硬件信息发送设置失败!"),
                seq != 0 ? MB_ICONINFORMATION : MB_ICONWARNING);
    }
}

// Sends an all-zero control body by broadcast, and reports only a failed send.
void NetGageMagerDlg2::OnManualSet() {
    SetCtrlInfoBody_ body{};
    if (m_ctx.engine.sndSetCtrlInfo(nullptr, &body) == 0)
        Message(QStringLiteral("发送设置网关控制信息失败"), MB_ICONWARNING);
}

// The spin box keeps the value between 1 and 255.
void NetGageMagerDlg2::OnHeartbeat() { m_ctx.engine.SetHeartIntervalSec(m_heartbeat->value()); }

// The ID is checked even when broadcasting, so wrong ID fields block all four information
// requests. `to` points into the caller's `id`, which must outlive its use.
bool NetGageMagerDlg2::InfoAddressee(TeshDevID_& id, const TeshDevID_*& to) {
    if (const int bad = CheckId(m_info, &id)) {
        Message(QStringLiteral("设置网关IP信息,设备第%1字段输入错误!").arg(bad), MB_ICONWARNING);
        return false;
    }
    to = m_infoBroadcast->isChecked() ? nullptr : &id;
    return true;
}

void NetGageMagerDlg2::OnSetIp() {
    TeshDevID_ id{};
    const TeshDevID_* to = nullptr;
    if (!InfoAddressee(id, to)) return;
    // A second click while the dialog exists only raises it.
    if (m_setIpDialog != nullptr) {
        m_setIpDialog->raise();
        return;
    }
    // Window-modal and not blocking: the reply of another request may still
    // arrive and be shown while the dialog is open.
    m_setIpDialog = new NetGateSetIp(this);
    m_setIpDialog->setAttribute(Qt::WA_DeleteOnClose);
    // Sends only on acceptance; a rejected or closed dialog sends nothing.
    connect(m_setIpDialog, &QDialog::accepted, this, &NetGageMagerDlg2::SendSetIp);
    m_setIpDialog->open();
}

void NetGageMagerDlg2::SendSetIp() {
    // Returns when the dialog is already gone, so the values are read from a live dialog.
    if (m_setIpDialog == nullptr) return;
    const NetSettingsInput v = m_setIpDialog->Values();
    // The addressee as it is now: the fields may have changed while the
    // dialog was open.
    TeshDevID_ id{};
    const TeshDevID_* to = nullptr;
    if (!InfoAddressee(id, to)) return;
    // The dialog's numbers are host order; the engine puts what it is given
    // on the wire as it is, so it takes network order.
    const QByteArray server = v.server.toUtf8();
    // The server text's bytes stay alive until the call returns, and the port is passed as the
    // dialog gives it.
    if (m_ctx.engine.sndDevNetIP(to, htonl(v.ip), htonl(v.mask), htonl(v.router), htonl(v.dns1), htonl(v.dns2),
                                 v.dhcp ? 1 : 0, server.constData(), v.port) == 0)
        Message(QStringLiteral("设置网关IP信息,发送失败!"), MB_ICONWARNING);
}

void NetGageMagerDlg2::OnGetIp() {
    TeshDevID_ id{};
    const TeshDevID_* to = nullptr;
    if (!InfoAddressee(id, to)) return;
    if (m_ctx.engine.sndDevGetNetIP(to) == 0) Message(QStringLiteral("获取网关IP信息,发送失败!"), MB_ICONWARNING);
}

void NetGageMagerDlg2::OnGetHardware() {
    TeshDevID_ id{};
    const TeshDevID_* to = nullptr;
    if (!InfoAddressee(id, to)) return;
    if (m_ctx.engine.sndGetHardwareInfo(to) == 0) Message(QStringLiteral("获取硬件信息,发送失败!"), MB_ICONWARNING);
}

void NetGageMagerDlg2::OnGetRegistration() {
    TeshDevID_ id{};
    const TeshDevID_* to = nullptr;
    if (!InfoAddressee(id, to)) return;
    // Asking for the registration information is done through the restart request with argument 1;
    // the answer arrives as a registration event handled by OnRegistration.
    if (m_ctx.engine.sndRestartNetgate(1, to) == 0)
        Message(QStringLiteral("获取网关注册信息,发送失败!"), MB_ICONWARNING);
}

void NetGageMagerDlg2::OnFirmware(bool start) {
    // Firmware commands are always broadcast, with a null addressee, and both success and failure
    // are shown.
    const bool sent = m_ctx.engine.sndSetHardwareUpdate(nullptr, start ? 1 : 0) != 0;
    if (start) {
        Message(
            sent ? QStringLiteral("发送:启动网关固件升级命令成功") : QStringLiteral("发送:启动网关固件升级命令失败"),
            sent ? MB_ICONINFORMATION : MB_ICONWARNING);
    } else {
        Message(
            sent ? QStringLiteral("发送:停止网关固件升级命令成功") : QStringLiteral("发送:停止网关固件升级命令失败"),
            sent ? MB_ICONINFORMATION : MB_ICONWARNING);
    }
}

// The same text is written to the log under `mask` and emitted through replyShown.
void NetGageMagerDlg2::Show(const QString& text, uint32_t mask) {
    const QByteArray bytes = text.toUtf8();
    CLog::Writestr(1, mask, "信息", bytes.constData());
    emit replyShown(text);
}

// Besides logging, this copies the gateway's name, feature code and ID into the form's current-ID
// fields. The date is rebuilt as YYYYMMDD: year 20, month 1, day 1 gives "20200101". The broadcast
// box is left unchanged.
void NetGageMagerDlg2::OnRegistration(const RegisterEvent& e) {
    Show(RegistrationText(e), CLog::LOG_NetgateResult);
    const RegisterBody_& b = e.body;
    m_featureCode->setText(FixedText(b.FeatureCode, sizeof b.FeatureCode));
    m_devName->setText(FixedText(b.Name, sizeof b.Name));
    const TeshDevID_& id = e.gateway;
    m_current.type->setText(QString::number(id.type));
    m_current.date->setText(QString::asprintf("%04d%02d%02d", id.year + 2000, id.month, id.day));
    m_current.serial->setText(QString::number(id.serial));
}

}  // namespace tallydesk
