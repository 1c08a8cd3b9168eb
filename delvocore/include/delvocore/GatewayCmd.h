#pragma once

// Bodies of the commands that configure and query a gateway (codes 0x20 to
// 0x31) and of their replies. Multi-byte numbers are big-endian on the wire;
// the structures hold what the comment of each field says. Texts of fixed
// width are zero-padded and not terminated when they fill their field.

#include <cstdint>

#include "delvocore/DelvoExport.h"
#include "delvocore/TeshDevID.h"

#pragma pack(push, 1)

// The gateway's hardware information: extend data of the reply to 0x31, and
// what the engine keeps of the gateway it talks to.
struct HardwareInfoExtendData_ {
    char DevName[12];
    char FeatureCode[12];  // the system feature code that gateway and keypads share
    uint8_t Channel;       // radio channel 0..31, see Get24Gmhz
    uint8_t PowOffDelay;   // keypad power-off delay: 0 the device's default, 255 never
    uint8_t Flags;         // HARDWARE_FLAG_*
};
static_assert(sizeof(HardwareInfoExtendData_) == 27, "hardware information is 27 bytes");

enum HardwareInfoFlags : uint8_t {
    HARDWARE_FLAG_KEY_BEEP = 0x01,       // keypads beep on a key press
    HARDWARE_FLAG_STATUS_REPORT = 0x02,  // keypads send status reports periodically
};

// FeatureCode[0] of the engine's stored copy while the gateway's hardware
// information has not been read since the last open or close (byte 12).
inline constexpr uint8_t kHardwareInfoUnread = 10;

// Body of command 0x20 as sndSetHardwareInfoEx sends it, and the extend data
// of its reply (the 33 bytes the gateway now holds). The identifier's serial
// is host order in memory.
struct SetHardwareInfoBodyEx_ {
    TeshDevID_ DevID;  // the gateway's (new) identifier
    HardwareInfoExtendData_ Info;
};
static_assert(sizeof(SetHardwareInfoBodyEx_) == 33, "set-hardware body is 33 bytes");

struct SetHardwareInfoExtendDataEx_ {
    TeshDevID_ DevID;
    HardwareInfoExtendData_ Info;
};
static_assert(sizeof(SetHardwareInfoExtendDataEx_) == 33, "set-hardware reply data is 33 bytes");

// The short form of command 0x20 (sndSetHardwareInfo): 30 bytes.
struct SetHardwareInfoBody_ {
    TeshDevID_ DevID;
    char DevName[12];
    char FeatureCode[12];
};
static_assert(sizeof(SetHardwareInfoBody_) == 30, "short set-hardware body is 30 bytes");

// Body of the withdrawn control command (0x21), no longer part of the protocol.
struct SetCtrlInfoBody_ {
    uint8_t Ctrl[3];
};
static_assert(sizeof(SetCtrlInfoBody_) == 3, "control body is 3 bytes");

// The gateway's network settings: body of command 0x23 and extend data of the
// reply to 0x30. On the wire the record ends with its server field: 4 bytes
// (an IPv4 address) when ServerNameLen is 0, else the name's n bytes and a 0
// byte, so it is 28 or 25 + n bytes long. In memory the server field has room
// for the longest name and its 0 byte.
struct NetGateIP_ {
    uint32_t IP;  // network order on the wire; as the Ip fields say in memory
    uint32_t Mask;
    uint32_t Router;  // the LAN's default gateway
    uint32_t DNS1;
    uint32_t DNS2;
    uint8_t DHCP;           // 1: the gateway takes its address by DHCP, 0: fixed
    uint8_t ServerNameLen;  // 0: ServerIP holds an address; else the length of ServerName
    uint16_t ServerPort;    // big-endian on the wire
    union {
        uint32_t ServerIP;  // network order
        char ServerName[256];
    };
};
static_assert(sizeof(NetGateIP_) == 280, "network settings record with the longest name");

#pragma pack(pop)

inline constexpr int kNetGateIPFixedSize = 24;        // everything before the server field
inline constexpr int kNetGateIPAddressBodySize = 28;  // with a server address
inline constexpr int kNetGateServerNameMax = 255;     // the width of ServerNameLen
// Body length of a set-hardware reply: ResCmd, StatusCode and the 33 bytes.
inline constexpr int kSetHardwareInfoReplyBodySize = 2 + static_cast<int>(sizeof(SetHardwareInfoExtendDataEx_));
// Frame size of the short set-hardware command.
inline constexpr int kSetHardwareInfoFrameSize = 16 + static_cast<int>(sizeof(SetHardwareInfoBody_));

// Builds the whole short-form 0x20 frame: device field `gateway` (null: the
// broadcast identifier), SeqNo, the new identifier (serial to wire order),
// then at most 12 bytes of each text (null: empty), zero-padded. Returns the
// frame size (46), or 0 when `capacity` is under 46 or `newId` is null.
DELVOCORE_API int FormatSetHardwareInfoBPMessage(unsigned char* buffer, int capacity, unsigned short seqNo,
                                                 const TeshDevID_* gateway, const TeshDevID_* newId,
                                                 const char* devName, const char* featureCode);

// The radio frequency of a channel in MHz: 2396 + 6 x channel for 0..31, else 0.
DELVOCORE_API uint32_t Get24Gmhz(int channel);
