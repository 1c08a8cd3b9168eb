#pragma once

#include <cstddef>
#include <cstdint>

#include "delvocore/DelvoExport.h"
#include "delvocore/TeshDevID.h"

// A frame is a 14-byte header, a body of the length the header announces and a
// 16-bit CRC over header and body, stored high byte first. Every multi-byte
// integer is big-endian on the wire and host order in memory.

inline constexpr uint8_t kBPSync0 = 0x4C;  // 'L'
inline constexpr uint8_t kBPSync1 = 0x4A;  // 'J'
inline constexpr uint8_t kBPVersion = 0x01;
inline constexpr int kBPHeaderSize = 14;
inline constexpr int kBPCrcSize = 2;
// Header plus CRC: a frame is body length + kBPFrameOverhead bytes.
inline constexpr int kBPFrameOverhead = kBPHeaderSize + kBPCrcSize;
// The receiving parser holds at most this many bytes of one frame.
inline constexpr int kBPMaxFrameSize = 2048;
inline constexpr int kBPMaxBodySize = kBPMaxFrameSize - kBPFrameOverhead;  // 2,032

#pragma pack(push, 1)
struct BPMessageHeader_ {
    uint8_t Sync[2];   // kBPSync0, kBPSync1
    uint8_t Version;   // low 3 bits: version 1; high 5 bits 0. Not checked on receipt.
    uint8_t Cmd;       // command code, BPCmd
    TeshDevID_ DevID;  // addressed or sending device
    uint16_t SeqNo;    // a reply carries the SeqNo of the request it answers
    uint16_t BodyLen;  // body bytes; header and CRC not counted
};

// Body of a reply frame (command 0xFF): the answered command, the status and
// optional extend data (body length - 2 bytes) right behind these two bytes.
struct BPRbody_ {
    uint8_t ResCmd;
    uint8_t StatusCode;

    const uint8_t* ExtendData() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(BPRbody_); }
};
#pragma pack(pop)
static_assert(sizeof(BPMessageHeader_) == kBPHeaderSize, "frame header is 14 bytes");
static_assert(sizeof(BPRbody_) == 2, "reply body head is 2 bytes");

// Command codes. PC -> gateway requests are answered with CMD_ACK frames whose
// ResCmd repeats the code; gateway -> PC requests are answered by the PC.
enum BPCmd : uint8_t {
    CMD_DATA = 0x00,                   // gateway -> PC: keypad result records
    CMD_SET_SESSION = 0x01,            // PC -> gateway: start an answer session
    CMD_REGISTER = 0x10,               // gateway -> PC: registration request
    CMD_HEARTBEAR = 0x11,              // gateway -> PC: heartbeat
    CMD_SET_HARDWARE_INFO = 0x20,      // PC -> gateway: set hardware information
    CMD_SET_CTRL_INFO = 0x21,          // PC -> gateway: set control information
    CMD_SET_HARDWARE_UPDATE = 0x22,    // PC -> gateway: start or stop a firmware update
    CMD_SET_IP_INFO = 0x23,            // PC -> gateway: set network addresses
    CMD_RESTART_NETGATE = 0x24,        // PC -> gateway: restart, or register again
    CMD_GET_IP_INFO = 0x30,            // PC -> gateway: read network addresses
    CMD_GET_HARDWARE_INFO = 0x31,      // PC -> gateway: read hardware information
    CMD_SET_DEV_HARDWARE_INFO = 0x40,  // PC -> keypad: set identifier and hardware information
    CMD_SET_DEV_POW_OFF = 0x41,        // PC -> keypad: power off
    CMD_SET_DEV_LED_STATUS = 0x42,     // PC -> keypad: set the LED
    CMD_SET_DEV_DISPLAY = 0x43,        // PC -> keypad: show a score or a timer
    CMD_GET_DEV_HARDWARE_INFO = 0x50,  // PC -> keypad: read hardware information
    CMD_GET_DEV_STATUS_INFO = 0x51,    // PC -> keypad: read the current state
    CMD_GET_DEV_RESULT = 0x52,         // PC -> keypad: read the stored result
    CMD_LINK_TEST = 0x60,              // PC -> keypad: radio link test
    CMD_ACK = 0xFF,                    // both directions: reply frame, body BPRbody_
};

// Status codes of a reply. The PC itself only ever answers STATUS_SUCCESS.
enum BPStatus : uint8_t {
    STATUS_SUCCESS = 0x00,
    STATUS_SYSTEM_BUSY = 0x01,
    STATUS_DEV_NOT_REGISTERED = 0x02,
    STATUS_DEV_BUSY = 0x03,
    STATUS_PARAM_ERROR = 0x04,
    STATUS_SESSION_NOT_EXIST = 0x05,
};

// Name of a command code as written in BPCmd without its prefix ("SET_SESSION"),
// or null for a code that has no name.
DELVOCORE_API const char* BPCmdName(uint8_t cmd);
// The operator's word for a status code ("成功" ... "会话不存在"; "未知" for any other).
DELVOCORE_API const char* BPStatusWord(uint8_t status);

// The frame CRC: a nibble-table CRC over the polynomial 0x1021 whose first step
// of each byte indexes the table with the data's high nibble alone (the
// register's top nibble is dropped, not folded in). Register starts at 0.
// Check values: "123456789" -> 0x8F5B, "abc" -> 0x958F, "" -> 0x0000.
// `crc` continues a previous call, so a frame may be summed in pieces.
DELVOCORE_API uint16_t BPFrameCrc16(const void* data, size_t len, uint16_t crc = 0);

// Swaps the serial of the device field, SeqNo and the body length in place:
// wire order <-> host order (the same swap both ways on this host).
DELVOCORE_API void BPMessageHeader_tolitter(BPMessageHeader_* header);

// Writes a reply body: ResCmd, StatusCode, then `extLen` bytes of `ext` when
// `ext` is not null and `extLen` >= 1. Returns extLen + 2, or 0 with nothing
// written when that does not fit `capacity` (or an argument is invalid).
DELVOCORE_API int FormatBPRBody(unsigned char* buffer, int capacity, unsigned char resCmd, unsigned char statusCode,
                                const unsigned char* ext, int extLen);

// Builds one frame in a buffer that the caller owns; never allocates. Order of
// use: FormatBPMessage, GetBodyBuf, write the body (wire order), SetDevId,
// SetBPMessageBodySize, Crc16BPMessage (exactly once, last), GetBPMessageSzie.
// Results are non-zero on success. A copy writes into the same buffer.
class DELVOCORE_API CBPMessage {
public:
    // A capacity outside 0..65535 is clamped into that range.
    CBPMessage(unsigned char* buffer, int capacity);

    // Writes sync, version, command, SeqNo (host order) and body length 0; the
    // device bytes are left as they are. Fails on a buffer under 16 bytes.
    int FormatBPMessage(unsigned char cmd, unsigned short seqNo);
    // Copies the identifier (serial in host order) into the header, if formatted.
    void SetDevId(const TeshDevID_* id);
    // Body pointer (buffer + 14) and capacity (buffer capacity - 16). Fails when
    // not formatted, or (body left untouched) when the body capacity is 0.
    int GetBodyBuf(unsigned char*& body, unsigned short& capacity);
    // Fails when not formatted, for a negative length, or when the frame would
    // not fit the buffer.
    int SetBPMessageBodySize(int bodyLen);
    // Converts the header to wire order and stores the CRC behind the body.
    int Crc16BPMessage();
    int GetBPMessageSzie() const;

    // Header of the formatted frame, or null before FormatBPMessage.
    BPMessageHeader_* GetHeader() const { return m_header; }

private:
    unsigned char* m_buffer;
    uint16_t m_capacity;
    BPMessageHeader_* m_header;
    uint16_t m_frameSize;
};
