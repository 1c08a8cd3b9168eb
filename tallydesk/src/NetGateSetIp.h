#pragma once

// The network settings dialog of the gateway page ("设置网关网络信息"): the
// gateway's own address, mask, router and two DNS servers, its DHCP switch and
// the server it reports to (an address or a host name, and a port). "确定"
// checks the fields and closes only when they are usable; the page reads
// Values() after accepted().

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace tallydesk {

// What the dialog hands on: addresses as 32-bit numbers in host order
// (192.168.0.1 is 0xC0A80001).
struct NetSettingsInput {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t router = 0;
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    bool dhcp = false;
    QString server;
    uint16_t port = 0;
};

// Dotted IPv4 text (four decimal octets, surrounding blanks ignored) to a
// host-order number; nothing for anything else.
std::optional<uint32_t> ParseDottedAddress(const QString& text);
// A host-order address as dotted text, most significant octet first.
QString DottedAddress(uint32_t hostOrder);

class NetGateSetIp : public QDialog {
    Q_OBJECT
public:
    explicit NetGateSetIp(QWidget* parent = nullptr);

    // The fields as last accepted (the defaults before that).
    NetSettingsInput Values() const { return m_values; }

    // Checks the fields: an empty server address shows "请输入服务器地址!",
    // an address field that holds no dotted IPv4 address names that field;
    // either keeps the dialog open.
    void accept() override;

private:
    QLineEdit* m_ip;
    QLineEdit* m_mask;
    QLineEdit* m_router;
    QLineEdit* m_dns1;
    QLineEdit* m_dns2;
    QCheckBox* m_dhcp;
    QLineEdit* m_server;
    QSpinBox* m_port;
    NetSettingsInput m_values;
};

}  // namespace tallydesk
