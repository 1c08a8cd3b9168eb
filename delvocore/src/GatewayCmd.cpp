// Requests that configure and query the gateway (codes 0x20 to 0x31) and the
// handlers of their replies.

#include "delvocore/GatewayCmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "delvocore/DelvoInteraction.h"
#include "dgramkit/IsValidIP.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

using namespace CLog;

namespace {

// Copies at most `width` bytes of `text` (null: none) into a zeroed field.
void CopyText(char* field, size_t width, const char* text) {
    // The field is expected to be zeroed already. A text of width bytes or more fills the field
    // and leaves no 0 byte in it.
    if (text == nullptr) return;
    std::memcpy(field, text, strnlen(text, width));
}

// The four decimal groups of a text that IsValidIP accepted, in network order.
// IsValidIP reads "010" as ten, so the conversion must too (inet_addr would
// take a leading zero for octal: 010.0.0.5 -> 8.0.0.5).
uint32_t DottedDecimal(const char* text) {
    uint8_t groups[4] = {};
    int g = 0;
    // Stops after the fourth group, so anything past a fourth dot is ignored.
    for (const char* p = text; *p != '\0' && g < 4; ++p) {
        if (*p == '.')
            ++g;
        else
            groups[g] = static_cast<uint8_t>(groups[g] * 10 + (*p - '0'));
    }
    uint32_t address;
    // The bytes are copied in group order, so the first group ends up in the lowest address, which
    // is network order.
    std::memcpy(&address, groups, sizeof address);
    return address;
}

}  // namespace

// Channels 0 to 31 map linearly, 6 apart from 2396: channel 5 gives 2396 + 30 = 2426 and channel
// 31 gives 2582. Any other channel gives 0.
uint32_t Get24Gmhz(int channel) {
    if (channel < 0 || channel > 31) return 0;
    return 2396u + 6u * static_cast<uint32_t>(channel);
}

// The short form of the set-hardware-information body, identifier in wire order.
SetHardwareInfoBody_ ShortSetHardwareInfoBody(const TeshDevID_& newId, const char* devName, const char* featureCode) {
    SetHardwareInfoBody_ body{};
    body.DevID = newId;
    // Only the copy in the body is converted; newId itself is left as it was.
    BigDevSn(&body.DevID);
    CopyText(body.DevName, sizeof body.DevName, devName);
    CopyText(body.FeatureCode, sizeof body.FeatureCode, featureCode);
    return body;
}

// Returns the frame length, or 0 when a pointer is null, the capacity is below
// kSetHardwareInfoFrameSize or a formatting step fails.
int FormatSetHardwareInfoBPMessage(unsigned char* buffer, int capacity, unsigned short seqNo, const TeshDevID_* gateway,
                                   const TeshDevID_* newId, const char* devName, const char* featureCode) {
    if (buffer == nullptr || newId == nullptr || capacity < kSetHardwareInfoFrameSize) return 0;
    TeshDevID_ device;
    // Without a gateway id, the header id is filled by SetDevidFF.
    if (gateway != nullptr)
        device = *gateway;
    else
        SetDevidFF(&device);

    CBPMessage msg(buffer, capacity);
    unsigned char* out = nullptr;
    unsigned short room = 0;
    if (!msg.FormatBPMessage(CMD_SET_HARDWARE_INFO, seqNo) || !msg.GetBodyBuf(out, room)) return 0;
    const SetHardwareInfoBody_ body = ShortSetHardwareInfoBody(*newId, devName, featureCode);
    std::memcpy(out, &body, sizeof body);
    msg.SetDevId(&device);
    // The body size and checksum are set after the id, so the checksum is computed over the
    // finished frame.
    if (!msg.SetBPMessageBodySize(sizeof body) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

// ---- requests ---------------------------------------------------------------------------------------

unsigned short DelvoInteraction::sndSetHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* newId,
                                                    const char* devName, const char* featureCode) {
    if (!Link()) return 0;
    SentRequest r;
    if (newId != nullptr) {
        const SetHardwareInfoBody_ body = ShortSetHardwareInfoBody(*newId, devName, featureCode);
        r = SendRequest(CMD_SET_HARDWARE_INFO, gateway, &body, sizeof body, "设置网关硬件信息");
    }
    if (!r.sent) {
        Writestr(1, LOG_Errorinfo, "错误", "设置网关硬件信息,发送失败!");
        return 0;
    }
    return r.seqNo;
}

unsigned short DelvoInteraction::sndSetHardwareInfoEx(const TeshDevID_* gateway, const SetHardwareInfoBodyEx_* body) {
    if (!Link()) {
        Writestr(1, LOG_Errorinfo, "错误", "设置硬件信息(网关),发送失败(IPortLink==NULL)!");
        return 0;
    }
    SentRequest r;
    if (body != nullptr) {
        // Converting a copy keeps the caller's record in host order.
        SetHardwareInfoBodyEx_ wire = *body;  // the caller's record stays in host order
        BigDevSn(&wire.DevID);
        r = SendRequest(CMD_SET_HARDWARE_INFO, gateway, &wire, sizeof wire, "设置硬件信息(网关)");
    }
    if (!r.sent) {
        Writestr(1, LOG_Errorinfo, "错误", "设置硬件信息(网关),发送失败!");
        return 0;
    }
    WriteLog(1, LOG_general, "信息", "设置硬件信息(网关),发送成功，返回SeqNo=%d!", r.seqNo);
    return r.seqNo;
}

unsigned short DelvoInteraction::sndSetHardwareUpdate(const TeshDevID_* gateway, unsigned char start) {
    return SendOnce(CMD_SET_HARDWARE_UPDATE, gateway, &start, 1, "设置网关固件升级", nullptr,
                    "设置网关固件升级,发送失败!");
}

// Sends nothing: it shows a message box and returns 0.
unsigned short DelvoInteraction::sndSetCtrlInfo(const TeshDevID_*, const SetCtrlInfoBody_*) {
    ShowMessageBox(nullptr, "2020-11-28 弃用，协议不再支持[设置网关控制信息]命令", MB_OK);
    return 0;
}

unsigned short DelvoInteraction::sndDevNetIP(const TeshDevID_* gateway, uint32_t ip, uint32_t mask, uint32_t router,
                                             uint32_t dns1, uint32_t dns2, unsigned char dhcp, const char* server,
                                             unsigned short port) {
    // In the address case the server is sent as its four groups (DottedDecimal), with
    // ServerNameLen 0.
    if (!Link()) return 0;
    static const char kFailure[] = "设置网关IP信息(域名),发送失败!";

    NetGateIP_ body{};
    int bodyLength;
    if (IsValidIP(server)) {
        bodyLength = kNetGateIPAddressBodySize;
        body.ServerNameLen = 0;
        body.ServerIP = DottedDecimal(server);
    } else {
        // The length field is one byte, and a name of 0 bytes would read as "an
        // address follows": both are refused rather than sent malformed.
        const size_t n = server == nullptr ? 0 : strnlen(server, kNetGateServerNameMax + 1);
        if (n == 0 || n > static_cast<size_t>(kNetGateServerNameMax)) {
            WriteLog(1, LOG_Errorinfo, "错误", "服务器名称长度%d字节,须为1到%d字节!", static_cast<int>(n),
                     kNetGateServerNameMax);
            Writestr(1, LOG_Errorinfo, "错误", kFailure);
            return 0;
        }
        // Example: a 12-byte name gives a body of kNetGateIPFixedSize + 13 bytes.
        bodyLength = kNetGateIPFixedSize + static_cast<int>(n) + 1;  // the name's 0 byte comes from the clearing
        body.ServerNameLen = static_cast<uint8_t>(n);
        std::memcpy(body.ServerName, server, n);
    }
    body.Mask = mask;
    body.Router = router;
    body.DHCP = dhcp;
    // With DHCP on, IP and both DNS fields stay zero from the clearing, while mask and router are
    // always sent.
    if (dhcp == 0) {
        body.IP = ip;
        body.DNS1 = dns1;
        body.DNS2 = dns2;
    }
    // Only the port is converted to network order here.
    body.ServerPort = htons(port);
    return SendOnce(CMD_SET_IP_INFO, gateway, &body, bodyLength, "设置网关IP信息(域名)",
                    "设置网关IP信息(域名)发送成功!", kFailure);
}

// The same restart code also serves ActiveNetgate; the reply table drops its replies silently.
unsigned short DelvoInteraction::sndRestartNetgate(unsigned char resetSign, const TeshDevID_* gateway) {
    if (!Link()) return 0;
    char title[160];
    std::snprintf(title, sizeof title, "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)", resetSign);
    const SentRequest r = SendRequest(CMD_RESTART_NETGATE, gateway, &resetSign, 1, title);
    if (r.sent)
        WriteLog(1, LOG_general, "信息", "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)发送成功!",
                 resetSign);
    else
        WriteLog(1, LOG_Errorinfo, "错误", "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)发送失败!",
                 resetSign);
    return r;
}

// Sends the restart request with resetSign 1, the value the restart log text describes as asking
// the gateway to register again.
unsigned short DelvoInteraction::ActiveNetgate(const TeshDevID_* gateway) {
    const unsigned char registerAgain = 1;
    return SendOnce(CMD_RESTART_NETGATE, gateway, &registerAgain, 1, "触发网关重新发起注册,激活网关命令",
                    "触发网关重新发起注册,激活网关,发送成功!", "触发网关重新发起注册,激活网关,发送失败!");
}

unsigned short DelvoInteraction::sndDevGetNetIP(const TeshDevID_* gateway) {
    return SendOnce(CMD_GET_IP_INFO, gateway, nullptr, 0, "获取网关IP信息(域名)", "获取网关IP信息(域名),发送成功!",
                    "获取网关IP信息(域名),发送失败!");
}

unsigned short DelvoInteraction::sndGetHardwareInfo(const TeshDevID_* gateway) {
    return SendOnce(CMD_GET_HARDWARE_INFO, gateway, nullptr, 0, "获取网关硬件信息(控制)",
                    "获取网关硬件信息(控制),发送成功!", "获取网关硬件信息(控制),发送失败!");
}

// ---- reply handlers (work thread) ----------------------------------------------------------------------
// The dispatch tables have checked each body against the shortest one the
// handler reads.

void DelvoInteraction::ON_SET_HARDWARE_INFO(uint32_t, int, const BPMessageHeader_*, void*) {}

// Takes only a body of exactly kSetHardwareInfoReplyBodySize, and only when a callback is
// registered. The stored gateway information changes only when StatusCode is success.
void DelvoInteraction::ON_SET_HARDWARE_INFOEx(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关硬件信息报文应答!");
    if (!HasCallback(NETGATE_CB_SET_HARDWARE_INFO)) return;
    if (header->BodyLen != kSetHardwareInfoReplyBodySize) {
        char text[96];
        std::snprintf(text, sizeof text, "收到返回设置网关硬件信息长度不够%d!=%d", header->BodyLen,
                      kSetHardwareInfoReplyBodySize);
        Writestr(1, LOG_Errorinfo, "错误", text);
        return;
    }
    const auto* reply = static_cast<const BPRbody_*>(body);
    auto* info = reinterpret_cast<SetHardwareInfoExtendDataEx_*>(static_cast<unsigned char*>(body) + sizeof(BPRbody_));
    // The id is converted in place in the work item, to host order, before the owner sees it.
    LitterDevSn(&info->DevID);
    CallOwner<NetgateSetHardwareInfoCallback>(NETGATE_CB_SET_HARDWARE_INFO, reply, info);
    if (reply->StatusCode != STATUS_SUCCESS) return;

    Writestr(1, LOG_general, "信息", "收到设置网关硬件信息报文并回应OK，修改服务器保存的网关注册及硬件信息!");
    UpdateGatewayInfo([&] {
        std::memcpy(m_registerInfo.FeatureCode, info->Info.FeatureCode, sizeof m_registerInfo.FeatureCode);
        std::memcpy(m_registerInfo.Name, info->Info.DevName, sizeof m_registerInfo.Name);
        m_devId = header->DevID;
        std::memcpy(m_hardwareInfo.DevName, info->Info.DevName, sizeof m_hardwareInfo.DevName);
        std::memcpy(m_hardwareInfo.FeatureCode, info->Info.FeatureCode, sizeof m_hardwareInfo.FeatureCode);
        m_hardwareInfo.Channel = info->Info.Channel;
        m_hardwareInfo.PowOffDelay = info->Info.PowOffDelay;
        // Only these two flag bits are taken from the reply; every other bit keeps its stored
        // value.
        constexpr uint8_t kSetFlags = HARDWARE_FLAG_KEY_BEEP | HARDWARE_FLAG_STATUS_REPORT;
        m_hardwareInfo.Flags =
            static_cast<uint8_t>((m_hardwareInfo.Flags & ~kSetFlags) | (info->Info.Flags & kSetFlags));
    });
}

void DelvoInteraction::ON_SET_CTRL_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关控制信息报文应答!");
    CallOwner<NetgateAckCallback>(NETGATE_CB_ACK, header, static_cast<const BPRbody_*>(body));
}

void DelvoInteraction::ON_SET_IP_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关IP信息报文,回应!");
    CallOwner<NetgateSetIpInfoCallback>(NETGATE_CB_SET_IP_INFO, header, static_cast<const BPRbody_*>(body));
}

void DelvoInteraction::ON_GET_IP_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到获取网关IP信息报文,回应!");
    // Without a registered callback, the reply is only logged.
    if (!HasCallback(NETGATE_CB_GET_IP_INFO)) return;

    const auto* reply = static_cast<const BPRbody_*>(body);
    const auto* ext = static_cast<const unsigned char*>(body) + sizeof(BPRbody_);
    const int extLength = header->BodyLen - static_cast<int>(sizeof(BPRbody_));
    // The server field: an address, or a name whose closing 0 byte the copy
    // below supplies when the gateway left it out.
    constexpr int kNameLengthAt = offsetof(NetGateIP_, ServerNameLen);
    // The name-length byte is read only when the extend data reaches past it. Otherwise the server
    // is taken as an address.
    const int nameLength = extLength > kNameLengthAt ? ext[kNameLengthAt] : 0;
    // Example: ServerNameLen 12 needs kNetGateIPFixedSize + 12 extend bytes, while 0 needs only
    // the address-form size.
    const int need = nameLength == 0 ? kNetGateIPAddressBodySize : kNetGateIPFixedSize + nameLength;
    // A refusal (StatusCode not 0) is delivered however little it carries,
    // the missing settings as zeros; a success must carry them all.
    if (extLength < need && reply->StatusCode == STATUS_SUCCESS) {
        if (extLength < kNetGateIPFixedSize)
            WriteLog(1, LOG_Errorinfo, "错误", "收到报文长度不够,已丢弃: %s,Cmd=0x%02X,SeqNo=%d,长度%d<%d!",
                     "ON_GET_IP_INFO", header->Cmd, header->SeqNo, header->BodyLen,
                     static_cast<int>(sizeof(BPRbody_)) + kNetGateIPFixedSize);
        else
            WriteLog(1, LOG_Errorinfo, "错误", "收到获取网关IP信息报文长度不够%d<%d,已丢弃!", extLength, need);
        return;
    }
    NetGateIP_ ip{};
    // Copies at most need bytes into the cleared record, so a refusal's missing fields and a
    // name's closing 0 byte stay zero.
    std::memcpy(&ip, ext, static_cast<size_t>(std::clamp(extLength, 0, need)));
    // The address fields and the port are turned to host order before the callback.
    ip.IP = ntohl(ip.IP);
    ip.Mask = ntohl(ip.Mask);
    ip.Router = ntohl(ip.Router);
    ip.DNS1 = ntohl(ip.DNS1);
    ip.DNS2 = ntohl(ip.DNS2);
    ip.ServerPort = ntohs(ip.ServerPort);
    CallOwner<NetgateGetIpInfoCallback>(NETGATE_CB_GET_IP_INFO, header, reply, &ip);
}

// The stored hardware information and id are replaced only on success, yet the callback is called
// for refusals too, with the zero-filled remainder.
void DelvoInteraction::ON_GET_HARDWARE_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "获取硬件信息报文,回应!");
    const auto* reply = static_cast<const BPRbody_*>(body);
    const int extLength = header->BodyLen - static_cast<int>(sizeof(BPRbody_));
    constexpr int kInfoSize = sizeof(HardwareInfoExtendData_);
    // As for the network settings: a refusal is delivered with the missing
    // information as zeros, a success must carry it all.
    if (extLength < kInfoSize && reply->StatusCode == STATUS_SUCCESS) {
        WriteLog(1, LOG_Errorinfo, "错误", "收到报文长度不够,已丢弃: %s,Cmd=0x%02X,SeqNo=%d,长度%d<%d!",
                 "ON_GET_HARDWARE_INFO", header->Cmd, header->SeqNo, header->BodyLen,
                 static_cast<int>(sizeof(BPRbody_)) + kInfoSize);
        return;
    }
    HardwareInfoExtendData_ info{};
    // Copies at most one record's worth, so anything longer is ignored and anything shorter leaves
    // zeros.
    std::memcpy(&info, reply->ExtendData(), static_cast<size_t>(std::clamp(extLength, 0, kInfoSize)));
    if (reply->StatusCode == STATUS_SUCCESS) {
        UpdateGatewayInfo([&] {
            m_hardwareInfo = info;
            m_devId = header->DevID;
        });
    }
    CallOwner<NetgateHardwareInfoCallback>(NETGATE_CB_HARDWARE_INFO, header, reply, &info);
}
