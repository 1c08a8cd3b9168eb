#pragma once

// What the engine hands its owner: the registration body, the error codes and
// the callback registry's identifiers with the type of each callback.
//
// Threads: callback 1 (errors) runs on whichever thread found the error (the
// transport's receive thread for 1001 and 1002, the engine's receive-queue
// thread for 1000, the supervisor "delvo-watch" for 1003 and 1004, where the
// callback may close and reopen the engine); every other callback runs on the engine's work thread, one
// frame at a time in arrival order. Pointers handed to a callback are valid
// only during the call. A callback must not close the engine it is called by
// from the transport's receive thread (callback 1 with 1001 or 1002).

#include <cstdint>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoExport.h"
#include "delvocore/TeshDevID.h"

// Body of a registration request (command 0x10): 28 bytes, no byte-order
// conversion. Texts are zero-padded and not terminated when they fill their field.
#pragma pack(push, 1)
struct RegisterBody_ {
    char FeatureCode[12];
    uint8_t Version[4];  // firmware version, shown as "%d.%d.%d.%d" in byte order
    char Name[12];       // gateway name
};
#pragma pack(pop)
static_assert(sizeof(RegisterBody_) == 28, "registration body is 28 bytes");

namespace BromError {
enum ERRORcode : int {
    ERROR_HEART_REPLY_SEND = 1000,  // "回应心跳包发送失败!": the transport refused a heartbeat reply
    ERROR_SERIAL_READ = 1001,       // "读取串口数据错误!": the serial transport reported a read error
    ERROR_NET_READ = 1002,          // "读取网络数据错误!": the UDP transport reported a receive error
    // With the reconnection on (DelvoInteraction::SetAutoReconnect), from the
    // engine's supervisor thread "delvo-watch":
    ERROR_GATEWAY_LOST = 1003,  // "网关连接丢失,正在重新连接!": once per loss
    ERROR_GATEWAY_BACK = 1004,  // "网关已重新连接,会话已重新发送!": registered again, session sent again
};
}  // namespace BromError

// Callback identifiers of DelvoInteraction::ON_NETGATE_MESSAGE.
enum NetgateCallbackId : uint32_t {
    NETGATE_CB_REGISTER = 0,               // NetgateRegisterCallback
    NETGATE_CB_ERROR = 1,                  // NetgateErrorCallback
    NETGATE_CB_DEV_HARDWARE_INFO = 2,      // NetgateDevHardwareInfoCallback
    NETGATE_CB_LINK_TEST = 3,              // NetgateLinkTestCallback
    NETGATE_CB_DATA = 4,                   // NetgateDataCallback
    NETGATE_CB_SET_DEV_HARDWARE_INFO = 5,  // NetgateSetDevHardwareInfoCallback
    NETGATE_CB_SET_HARDWARE_INFO = 6,      // NetgateSetHardwareInfoCallback
    NETGATE_CB_SET_IP_INFO = 7,            // NetgateSetIpInfoCallback
    NETGATE_CB_GET_IP_INFO = 8,            // NetgateGetIpInfoCallback
    NETGATE_CB_LED = 9,                    // NetgateLedCallback
    NETGATE_CB_SET_SESSION = 10,           // NetgateSessionCallback
    NETGATE_CB_HEARTBEAT = 11,             // NetgateHeartbeatCallback
    NETGATE_CB_DISPLAY = 12,               // NetgateDisplayCallback
    NETGATE_CB_ACK = 13,                   // NetgateAckCallback
    NETGATE_CB_HARDWARE_INFO = 14,         // NetgateHardwareInfoCallback
};
inline constexpr uint32_t kNetgateCallbackCount = 15;

// Bodies that belong to the result records and the keypad commands; only
// pointers to them pass through the registry.
struct GetDevHardwareInfoBPRExtendData_;
struct LinkTestBPRBody_;
struct TLVHEAD_;
struct SetDevHardwareInfoExtendData_;
struct SetHardwareInfoExtendDataEx_;
struct NetGateIP_;
struct HardwareInfoExtendData_;

// Every callback takes the owner's context first. Addresses are IPv4 in
// network order, ports in host order.
using NetgateRegisterCallback = void (*)(void* context, const TeshDevID_* gateway, const RegisterBody_* body);
using NetgateErrorCallback = void (*)(void* context, BromError::ERRORcode code, const char* text);
using NetgateDevHardwareInfoCallback = void (*)(void* context, const BPRbody_* reply,
                                                const GetDevHardwareInfoBPRExtendData_* info);
using NetgateLinkTestCallback = void (*)(void* context, const BPMessageHeader_* header, const LinkTestBPRBody_* body);
using NetgateDataCallback = void (*)(void* context, unsigned short seqNo, const TLVHEAD_* head, const void* value);
using NetgateSetDevHardwareInfoCallback = void (*)(void* context, const BPRbody_* reply,
                                                   const SetDevHardwareInfoExtendData_* info);
// `info` is the 33-byte record the gateway now holds, its identifier's serial in host order.
using NetgateSetHardwareInfoCallback = void (*)(void* context, const BPRbody_* reply,
                                                const SetHardwareInfoExtendDataEx_* info);
using NetgateSetIpInfoCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply);
// `ip`: the five addresses and the server port in host order, the server field as
// received and always followed by a 0 byte (see NetGateIP_).
using NetgateGetIpInfoCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                          const NetGateIP_* ip);
using NetgateLedCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                    const TeshDevID_* keypad);
using NetgateSessionCallback = void (*)(void* context, uint32_t address, int port, const BPMessageHeader_* header,
                                        const BPRbody_* reply);
// `body` is the heartbeat's own body, header->BodyLen bytes (the engine does not read it).
using NetgateHeartbeatCallback = void (*)(void* context, uint32_t address, int port, const BPMessageHeader_* header,
                                          const BPRbody_* body);
using NetgateDisplayCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                        const TeshDevID_* keypad);
// Shared by the gateway control reply (ResCmd 0x21) and the keypad power-off reply (0x41).
using NetgateAckCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply);
using NetgateHardwareInfoCallback = void (*)(void* context, const BPMessageHeader_* header, const BPRbody_* reply,
                                             const HardwareInfoExtendData_* info);

// The registry stores every callback as this type; the engine converts it back
// to the type of its identifier before the call, so register each function
// under the identifier whose type it has (NetgateCallback below does the cast).
using NetgateCallbackFn = void (*)();

template <typename Fn>
inline NetgateCallbackFn NetgateCallback(Fn* fn) {
    return reinterpret_cast<NetgateCallbackFn>(fn);
}

// One registered callback: the owner's context and its function (null: none).
struct CON_NETGATE_MESSAGE {
    void* context = nullptr;
    NetgateCallbackFn function = nullptr;
};

// Builds the heartbeat reply (command 0xFF, `seqNo` and `device`, body ResCmd
// 0x11, StatusCode 0, one byte `interval` in seconds): 19 bytes. Returns the
// frame size, or 0 when `capacity` is under 19 or an argument is null.
DELVOCORE_API int FormatHeartBPRMessage(unsigned char* buffer, int capacity, const TeshDevID_* device,
                                        unsigned short seqNo, unsigned char interval);
inline constexpr int kHeartReplyFrameSize = 19;
