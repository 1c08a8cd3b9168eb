/*
 * Builds the dialog for a gateway's network settings and converts between dotted IPv4 text and
 * host-order numbers. The constructor gives every field a default text and fills the stored values
 * from those same texts, so Values() is usable before the dialog is ever accepted. accept() checks
 * the server address first, then the five address fields in form order. It stores the new values
 * and closes only when all of them pass; on the first failure it shows a warning through
 * ShowMessageBox, focuses that field and leaves the stored values as they were.
 */
#include "NetGateSetIp.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>

#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

// Public resolvers of one service, consecutive in their last octet; the
// primary is the higher one.
constexpr const char* kDefaultDns1 = "9.9.9.10";
constexpr const char* kDefaultDns2 = "9.9.9.9";

// Creates a line edit under `parent` that shows `text` and carries `name` as its object name.
QLineEdit* AddressField(const char* name, const char* text, QWidget* parent) {
    auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

}  // namespace

std::optional<uint32_t> ParseDottedAddress(const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    uint32_t value = 0;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        const int octet = part.toInt();
        if (octet > 255) return std::nullopt;
        value = (value << 8) | static_cast<uint32_t>(octet);
    }
    return value;
}

QString DottedAddress(uint32_t hostOrder) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(hostOrder >> 24)
        .arg((hostOrder >> 16) & 0xFF)
        .arg((hostOrder >> 8) & 0xFF)
        .arg(hostOrder & 0xFF);
}

NetGateSetIp::NetGateSetIp(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("设置网关网络信息"));
    setObjectName(QStringLiteral("NetGateSetIp"));

    auto* own = new QGroupBox(QStringLiteral("网关网络信息"), this);
    auto* ownForm = new QFormLayout(own);
    m_ip = AddressField("ip", "192.168.0.200", own);
    m_mask = AddressField("mask", "255.255.255.0", own);
    m_router = AddressField("router", "192.168.0.1", own);
    m_dns1 = AddressField("dns1", kDefaultDns1, own);
    m_dns2 = AddressField("dns2", kDefaultDns2, own);
    m_dhcp = new QCheckBox(QStringLiteral("设备DHCP使能标志"), own);
    m_dhcp->setObjectName(QStringLiteral("dhcp"));
    ownForm->addRow(QStringLiteral("IP"), m_ip);
    ownForm->addRow(QStringLiteral("子网掩码"), m_mask);
    ownForm->addRow(QStringLiteral("(路由器)网关"), m_router);
    ownForm->addRow(QStringLiteral("主DNS"), m_dns1);
    ownForm->addRow(QStringLiteral("备DNS"), m_dns2);
    ownForm->addRow(m_dhcp);

    auto* server = new QGroupBox(QStringLiteral("服务器"), this);
    auto* serverForm = new QFormLayout(server);
    m_server = new QLineEdit(QStringLiteral("192.168.0.100"), server);
    m_server->setObjectName(QStringLiteral("server"));
    m_port = new QSpinBox(server);
    m_port->setObjectName(QStringLiteral("port"));
    m_port->setRange(1, 65535);
    m_port->setValue(6688);
    serverForm->addRow(QStringLiteral("地址(IP或域名)"), m_server);
    serverForm->addRow(QStringLiteral("端口"), m_port);

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &NetGateSetIp::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &NetGateSetIp::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(own);
    layout->addWidget(server);
    layout->addWidget(buttons);

    // Each default text is a valid dotted address, so every parse here yields a value and the
    // stored defaults match what the fields show.
    m_values.ip = *ParseDottedAddress(m_ip->text());
    m_values.mask = *ParseDottedAddress(m_mask->text());
    m_values.router = *ParseDottedAddress(m_router->text());
    m_values.dns1 = *ParseDottedAddress(m_dns1->text());
    m_values.dns2 = *ParseDottedAddress(m_dns2->text());
    m_values.server = m_server->text();
    m_values.port = static_cast<uint16_t>(m_port->value());
}

void NetGateSetIp::accept() {
    NetSettingsInput v;
    // The server is checked before any address, so an empty server is the one reported even when
    // an address field is also bad; the stored text has its surrounding blanks removed.
    v.server = m_server->text().trimmed();
    if (v.server.isEmpty()) {
        ShowMessageBox("信息", "请输入服务器地址!", MB_ICONWARNING);
        m_server->setFocus();
        return;
    }
    const struct {
        QLineEdit* edit;
        const char* label;
        uint32_t* out;
    } fields[] = {{m_ip, "IP", &v.ip},
                  {m_mask, "子网掩码", &v.mask},
                  {m_router, "(路由器)网关", &v.router},
                  {m_dns1, "主DNS", &v.dns1},
                  {m_dns2, "备DNS", &v.dns2}};
    // Fields are checked in form order, and the first bad one ends the method, so only that
    // field's label appears in the warning.
    for (const auto& f : fields) {
        const std::optional<uint32_t> address = ParseDottedAddress(f.edit->text());
        if (!address) {
            const QByteArray text = QStringLiteral("%1输入错误!").arg(QString::fromUtf8(f.label)).toUtf8();
            ShowMessageBox("信息", text.constData(), MB_ICONWARNING);
            f.edit->setFocus();
            return;
        }
        *f.out = *address;
    }
    v.dhcp = m_dhcp->isChecked();
    // The spin box is limited to 1..65535, so the cast keeps the value.
    v.port = static_cast<uint16_t>(m_port->value());
    // m_values changes only here, after every check has passed, so a failed attempt or a cancel
    // leaves Values() as it was.
    m_values = v;
    QDialog::accept();
}

}  // namespace tallydesk
