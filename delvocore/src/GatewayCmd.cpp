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
    if (text == nullptr) return;
    std::memcpy(field, text, strnlen(text, width));
}

}  // namespace

uint32_t Get24Gmhz(int channel) {
    if (channel < 0 || channel > 31) return 0;
    return 2396u + 6u * static_cast<uint32_t>(channel);
}

int FormatSetHardwareInfoBPMessage(unsigned char* buffer, int capacity, unsigned short seqNo, const TeshDevID_* gateway,
                                   const TeshDevID_* newId, const char* devName, const char* featureCode) {
    if (buffer == nullptr || newId == nullptr || capacity < kSetHardwareInfoFrameSize) return 0;
    TeshDevID_ device;
    if (gateway != nullptr)
        device = *gateway;
    else
        SetDevidFF(&device);

    CBPMessage msg(buffer, capacity);
    unsigned char* out = nullptr;
    unsigned short room = 0;
    if (!msg.FormatBPMessage(CMD_SET_HARDWARE_INFO, seqNo) || !msg.GetBodyBuf(out, room)) return 0;
    SetHardwareInfoBody_ body{};
    body.DevID = *newId;
    BigDevSn(&body.DevID);
    CopyText(body.DevName, sizeof body.DevName, devName);
    CopyText(body.FeatureCode, sizeof body.FeatureCode, featureCode);
    std::memcpy(out, &body, sizeof body);
    msg.SetDevId(&device);
    if (!msg.SetBPMessageBodySize(sizeof body) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

// ---- requests ---------------------------------------------------------------------------------------

unsigned short DelvoInteraction::SendOnce(uint8_t cmd, const TeshDevID_* gateway, const void* body, int bodyLength,
                                          const char* title, const char* successText, const char* failureText) {
    if (!Link()) return 0;
    const unsigned short seqNo = SendRequest(cmd, gateway, body, bodyLength, title);
    if (seqNo == 0) {
        if (failureText != nullptr) Writestr(1, LOG_Errorinfo, "错误", failureText);
    } else if (successText != nullptr) {
        Writestr(1, LOG_general, "信息", successText);
    }
    return seqNo;
}

unsigned short DelvoInteraction::sndSetHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* newId,
                                                    const char* devName, const char* featureCode) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    unsigned char frame[kFrameBufferSize];
    unsigned short seqNo = 0;
    int size = 0;
    if (newId != nullptr) {
        seqNo = GetSeqNoAuto();
        size = FormatSetHardwareInfoBPMessage(frame, sizeof frame, seqNo, gateway, newId, devName, featureCode);
    }
    if (size > 0) {
        DumpMem(1, LOG_bin | LOG_general, "设置网关硬件信息", frame, size);
        if (link->macSend(frame, size, GetSndToAddr(), GetSndToPort()) == size) return seqNo;
    }
    Writestr(1, LOG_Errorinfo, "错误", "设置网关硬件信息,发送失败!");
    return 0;
}

unsigned short DelvoInteraction::sndSetHardwareInfoEx(const TeshDevID_* gateway, const SetHardwareInfoBodyEx_* body) {
    if (!Link()) {
        Writestr(1, LOG_Errorinfo, "错误", "设置硬件信息(网关),发送失败(IPortLink==NULL)!");
        return 0;
    }
    unsigned short seqNo = 0;
    if (body != nullptr) {
        SetHardwareInfoBodyEx_ wire = *body;  // the caller's record stays in host order
        BigDevSn(&wire.DevID);
        seqNo = SendRequest(CMD_SET_HARDWARE_INFO, gateway, &wire, sizeof wire, "设置硬件信息(网关)");
    }
    if (seqNo == 0) {
        Writestr(1, LOG_Errorinfo, "错误", "设置硬件信息(网关),发送失败!");
        return 0;
    }
    WriteLog(1, LOG_general, "信息", "设置硬件信息(网关),发送成功，返回SeqNo=%d!", seqNo);
    return seqNo;
}

unsigned short DelvoInteraction::sndSetHardwareUpdate(const TeshDevID_* gateway, unsigned char start) {
    return SendOnce(CMD_SET_HARDWARE_UPDATE, gateway, &start, 1, "设置网关固件升级", nullptr,
                    "设置网关固件升级,发送失败!");
}

unsigned short DelvoInteraction::sndSetCtrlInfo(const TeshDevID_*, const SetCtrlInfoBody_*) {
    ShowMessageBox(nullptr, "2020-11-28 弃用，协议不再支持[设置网关控制信息]命令", MB_OK);
    return 0;
}

unsigned short DelvoInteraction::sndDevNetIP(const TeshDevID_* gateway, uint32_t ip, uint32_t mask, uint32_t router,
                                             uint32_t dns1, uint32_t dns2, unsigned char dhcp, const char* server,
                                             unsigned short port) {
    if (!Link()) return 0;
    static const char kFailure[] = "设置网关IP信息(域名),发送失败!";

    NetGateIP_ body{};
    int bodyLength;
    if (IsValidIP(server)) {
        bodyLength = kNetGateIPAddressBodySize;
        body.ServerNameLen = 0;
        body.ServerIP = inet_addr(server);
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
        bodyLength = kNetGateIPFixedSize + static_cast<int>(n) + 1;  // the name's 0 byte comes from the clearing
        body.ServerNameLen = static_cast<uint8_t>(n);
        std::memcpy(body.ServerName, server, n);
    }
    body.Mask = mask;
    body.Router = router;
    body.DHCP = dhcp;
    if (dhcp == 0) {
        body.IP = ip;
        body.DNS1 = dns1;
        body.DNS2 = dns2;
    }
    body.ServerPort = htons(port);
    return SendOnce(CMD_SET_IP_INFO, gateway, &body, bodyLength, "设置网关IP信息(域名)",
                    "设置网关IP信息(域名)发送成功!", kFailure);
}

unsigned short DelvoInteraction::sndRestartNetgate(unsigned char resetSign, const TeshDevID_* gateway) {
    if (!Link()) return 0;
    char title[160];
    std::snprintf(title, sizeof title, "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)", resetSign);
    const unsigned short seqNo = SendRequest(CMD_RESTART_NETGATE, gateway, &resetSign, 1, title);
    if (seqNo != 0)
        WriteLog(1, LOG_general, "信息", "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)发送成功!",
                 resetSign);
    else
        WriteLog(1, LOG_Errorinfo, "错误", "重启网管(resetSign=%d)(0:硬件重启;1:触发网关重新发起注册)发送失败!",
                 resetSign);
    return seqNo;
}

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

void DelvoInteraction::ON_SET_HARDWARE_INFOEx(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关硬件信息报文应答!");
    CON_NETGATE_MESSAGE cb;
    if (!GetNetGateMessageCallback(NETGATE_CB_SET_HARDWARE_INFO, cb)) return;
    if (header->BodyLen != kSetHardwareInfoReplyBodySize) {
        char text[96];
        std::snprintf(text, sizeof text, "收到返回设置网关硬件信息长度不够%d!=%d", header->BodyLen,
                      kSetHardwareInfoReplyBodySize);
        Writestr(1, LOG_Errorinfo, "错误", text);
        return;
    }
    const auto* reply = static_cast<const BPRbody_*>(body);
    auto* info = reinterpret_cast<SetHardwareInfoExtendDataEx_*>(static_cast<unsigned char*>(body) + sizeof(BPRbody_));
    LitterDevSn(&info->DevID);
    reinterpret_cast<NetgateSetHardwareInfoCallback>(cb.function)(cb.context, reply, info);
    if (reply->StatusCode != STATUS_SUCCESS) return;

    Writestr(1, LOG_general, "信息", "收到设置网关硬件信息报文并回应OK，修改服务器保存的网关注册及硬件信息!");
    std::lock_guard<std::mutex> guard(m_infoLock);
    std::memcpy(m_registerInfo.FeatureCode, info->Info.FeatureCode, sizeof m_registerInfo.FeatureCode);
    std::memcpy(m_registerInfo.Name, info->Info.DevName, sizeof m_registerInfo.Name);
    m_devId = header->DevID;
    std::memcpy(m_hardwareInfo.DevName, info->Info.DevName, sizeof m_hardwareInfo.DevName);
    std::memcpy(m_hardwareInfo.FeatureCode, info->Info.FeatureCode, sizeof m_hardwareInfo.FeatureCode);
    m_hardwareInfo.Channel = info->Info.Channel;
    m_hardwareInfo.PowOffDelay = info->Info.PowOffDelay;
    constexpr uint8_t kSetFlags = HARDWARE_FLAG_KEY_BEEP | HARDWARE_FLAG_STATUS_REPORT;
    m_hardwareInfo.Flags = static_cast<uint8_t>((m_hardwareInfo.Flags & ~kSetFlags) | (info->Info.Flags & kSetFlags));
}

void DelvoInteraction::ON_SET_CTRL_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关控制信息报文应答!");
    CON_NETGATE_MESSAGE cb;
    if (GetNetGateMessageCallback(NETGATE_CB_ACK, cb))
        reinterpret_cast<NetgateAckCallback>(cb.function)(cb.context, header, static_cast<const BPRbody_*>(body));
}

void DelvoInteraction::ON_SET_IP_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置网关IP信息报文,回应!");
    CON_NETGATE_MESSAGE cb;
    if (GetNetGateMessageCallback(NETGATE_CB_SET_IP_INFO, cb))
        reinterpret_cast<NetgateSetIpInfoCallback>(cb.function)(cb.context, header, static_cast<const BPRbody_*>(body));
}

void DelvoInteraction::ON_GET_IP_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到获取网关IP信息报文,回应!");
    CON_NETGATE_MESSAGE cb;
    if (!GetNetGateMessageCallback(NETGATE_CB_GET_IP_INFO, cb)) return;

    const auto* ext = static_cast<const unsigned char*>(body) + sizeof(BPRbody_);
    const int extLength = header->BodyLen - static_cast<int>(sizeof(BPRbody_));
    // The server field: an address, or a name whose closing 0 byte the copy
    // below supplies when the gateway left it out.
    const int nameLength = ext[offsetof(NetGateIP_, ServerNameLen)];
    const int need = nameLength == 0 ? kNetGateIPAddressBodySize : kNetGateIPFixedSize + nameLength;
    if (extLength < need) {
        WriteLog(1, LOG_Errorinfo, "错误", "收到获取网关IP信息报文长度不够%d<%d,已丢弃!", extLength, need);
        return;
    }
    NetGateIP_ ip{};
    std::memcpy(&ip, ext, static_cast<size_t>(need));
    ip.IP = ntohl(ip.IP);
    ip.Mask = ntohl(ip.Mask);
    ip.Router = ntohl(ip.Router);
    ip.DNS1 = ntohl(ip.DNS1);
    ip.DNS2 = ntohl(ip.DNS2);
    ip.ServerPort = ntohs(ip.ServerPort);
    reinterpret_cast<NetgateGetIpInfoCallback>(cb.function)(cb.context, header, static_cast<const BPRbody_*>(body),
                                                            &ip);
}

void DelvoInteraction::ON_GET_HARDWARE_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "获取硬件信息报文,回应!");
    const auto* reply = static_cast<const BPRbody_*>(body);
    const auto* info = reinterpret_cast<const HardwareInfoExtendData_*>(reply->ExtendData());
    if (reply->StatusCode == STATUS_SUCCESS) {
        std::lock_guard<std::mutex> guard(m_infoLock);
        m_hardwareInfo = *info;
        m_devId = header->DevID;
    }
    CON_NETGATE_MESSAGE cb;
    if (GetNetGateMessageCallback(NETGATE_CB_HARDWARE_INFO, cb))
        reinterpret_cast<NetgateHardwareInfoCallback>(cb.function)(cb.context, header, reply, info);
}
