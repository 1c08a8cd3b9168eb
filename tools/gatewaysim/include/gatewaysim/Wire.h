#pragma once

// The gateway's frame layer, written for the simulator on its own: constants,
// the frame CRC, an encoder, a stream decoder and the bodies a gateway sends
// and takes. Nothing here comes from the engine's frame code, so that a fault
// there is not mirrored here.
//
// A frame: 2 sync bytes 'L' 'J', version, command, 6-byte device identifier,
// SeqNo, body length, body, CRC over everything before it. Every multi-byte
// integer is big-endian on the wire; the structures below hold host order
// unless a field says "network order".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gatewaysim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSync0 = 0x4C;  // 'L'
inline constexpr uint8_t kSync1 = 0x4A;  // 'J'
inline constexpr uint8_t kVersion = 0x01;
inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kCrcSize = 2;
inline constexpr size_t kFrameOverhead = kHeaderSize + kCrcSize;
// The engine's receiver holds at most 2,048 bytes of one frame; the decoder
// here refuses the same bodies the engine would have to refuse.
inline constexpr size_t kMaxFrameSize = 2048;
inline constexpr size_t kMaxBodySize = kMaxFrameSize - kFrameOverhead;  // 2,032

// Command codes.
namespace cmd {
inline constexpr uint8_t kData = 0x00;             // gateway -> PC: keypad result records
inline constexpr uint8_t kSetSession = 0x01;       // PC -> gateway: answer session
inline constexpr uint8_t kRegister = 0x10;         // gateway -> PC: registration request
inline constexpr uint8_t kHeartbeat = 0x11;        // gateway -> PC: heartbeat
inline constexpr uint8_t kSetHardwareInfo = 0x20;  // PC -> gateway: identifier, names, radio
inline constexpr uint8_t kSetCtrlInfo = 0x21;      // PC -> gateway: withdrawn
inline constexpr uint8_t kFirmwareUpdate = 0x22;   // PC -> gateway: 1 start, 0 stop
inline constexpr uint8_t kSetNetwork = 0x23;       // PC -> gateway: network settings
inline constexpr uint8_t kRestart = 0x24;          // PC -> gateway: 0 restart, 1 register again
inline constexpr uint8_t kGetNetwork = 0x30;       // PC -> gateway: read network settings
inline constexpr uint8_t kGetHardwareInfo = 0x31;  // PC -> gateway: read hardware information
// PC -> keypad, through the gateway; the body starts with the keypad's identifier.
inline constexpr uint8_t kSetKeypadInfo = 0x40;    // identifier (the one to take), names, power-off time
inline constexpr uint8_t kKeypadPowerOff = 0x41;   // switch off
inline constexpr uint8_t kKeypadLed = 0x42;        // LED code
inline constexpr uint8_t kKeypadDisplay = 0x43;    // score, or a count-up / count-down timer
inline constexpr uint8_t kGetKeypadInfo = 0x50;    // read hardware information
inline constexpr uint8_t kGetKeypadStatus = 0x51;  // read state
inline constexpr uint8_t kGetKeypadResult = 0x52;  // read the stored result of a question
inline constexpr uint8_t kLinkTest = 0x60;         // radio link test
inline constexpr uint8_t kAck = 0xFF;              // reply: ResCmd, StatusCode, extend data
}  // namespace cmd

// Status codes of a reply.
namespace status {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kSystemBusy = 0x01;
inline constexpr uint8_t kNotRegistered = 0x02;
inline constexpr uint8_t kDeviceBusy = 0x03;
inline constexpr uint8_t kParamError = 0x04;
inline constexpr uint8_t kNoSession = 0x05;
}  // namespace status

// Short name of a command code ("REGISTER", "ACK", ...; "0x7E" for unknown).
std::string CommandName(uint8_t code);

// 6-byte identifier of a gateway or keypad. The serial is host order here and
// big-endian on the wire.
struct DeviceId {
    uint8_t type = 0x58;
    uint8_t year = 0;  // production year modulo 100
    uint8_t month = 0;
    uint8_t day = 0;
    uint16_t serial = 0;

    static constexpr DeviceId Broadcast() { return {0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF}; }
    bool IsBroadcast() const { return *this == Broadcast(); }
    std::array<uint8_t, 6> ToWire() const;
    static DeviceId FromWire(const uint8_t* six);
    // "88-201128-1": type, year, month, day, serial in decimal, as the
    // operator tool writes identifiers.
    std::string ToString() const;
    // Parses the form of ToString; the type may also be given as 0x58.
    static std::optional<DeviceId> Parse(std::string_view text);

    bool operator==(const DeviceId&) const = default;
};

// Frame CRC: a nibble-table CRC over polynomial 0x1021 with register 0 at the
// start, whose first step per byte indexes the table with the data's high
// nibble alone (so it is not CRC-16/XMODEM: "123456789" gives 0x8F5B).
uint16_t Crc16(const uint8_t* data, size_t size);
inline uint16_t Crc16(std::span<const uint8_t> data) { return Crc16(data.data(), data.size()); }

// Fields of a header, host order.
struct Header {
    uint8_t version = kVersion;
    uint8_t command = 0;
    DeviceId device;
    uint16_t seqNo = 0;
    uint16_t bodyLength = 0;
};

// One whole frame: sync, header, body, CRC. A body longer than 65,535 bytes
// cannot be described by the header and is cut to that length.
Bytes EncodeFrame(uint8_t command, const DeviceId& device, uint16_t seqNo, std::span<const uint8_t> body,
                  uint8_t version = kVersion);
// Body of a reply frame: ResCmd, StatusCode, extend data.
Bytes ReplyBody(uint8_t resCmd, uint8_t statusCode, std::span<const uint8_t> extend = {});

// A frame the decoder accepted.
struct Frame {
    Header header;
    Bytes body;
    Bytes raw;  // the frame as received, CRC included

    // Reply frames: ResCmd, StatusCode and extend data (0 / empty when the
    // body is too short to hold them).
    uint8_t ResCmd() const { return body.size() >= 1 ? body[0] : 0; }
    uint8_t StatusCode() const { return body.size() >= 2 ? body[1] : 0; }
    std::span<const uint8_t> Extend() const {
        return body.size() > 2 ? std::span<const uint8_t>(body).subspan(2) : std::span<const uint8_t>();
    }
};

// Bytes the decoder threw away as a unit.
struct Rejected {
    enum Kind { kBadCrc = 1, kBodyTooLong = 2 };
    Kind kind;
    Bytes bytes;  // bad CRC: the whole frame; body too long: its 14 header bytes
};

// Decodes a byte stream that arrives in pieces of any size. Bytes before a
// sync pair are skipped. A frame with a wrong CRC is rejected whole and the
// search goes on behind it; a header announcing a body over kMaxBodySize is
// rejected as soon as its 14 bytes are in and the search goes on from the
// byte behind its sync pair, so a real frame behind a false sync pair is found.
// The version byte is not checked. Holds at most one unfinished frame.
class StreamDecoder {
public:
    using Event = std::variant<Frame, Rejected>;

    // Consumes every byte; appends to `out` the frames and rejections that
    // the bytes complete, in stream order.
    void Feed(const uint8_t* data, size_t size, std::vector<Event>& out);
    void Feed(std::span<const uint8_t> data, std::vector<Event>& out) { Feed(data.data(), data.size(), out); }
    // Forgets the unfinished frame.
    void Reset() { m_pending.clear(); }

    // Bytes of the unfinished frame held, from its first sync byte on.
    size_t PendingBytes() const { return m_pending.size(); }
    // Bytes dropped outside frames (the sync pairs of rejected headers not
    // counted).
    uint64_t SkippedBytes() const { return m_skipped; }

private:
    Bytes m_pending;
    uint64_t m_skipped = 0;
};

// Registration body, 28 bytes, no byte-order conversion.
#pragma pack(push, 1)
struct RegisterBody {
    uint8_t featureCode[12];  // text, zero-padded, not terminated when full
    uint8_t firmware[4];      // shown as a.b.c.d in this order
    uint8_t name[12];         // text, as the feature code
};

// Hardware information, 27 bytes: the extend data of the reply to 0x31.
struct HardwareInfo {
    uint8_t deviceName[12];
    uint8_t featureCode[12];
    uint8_t channel;        // radio channel 0-31
    uint8_t powerOffDelay;  // keypads' power-off delay: 0 the device's default, 255 never
    uint8_t flags;          // bit 0 key beep, bit 1 periodic status reports; bits 2-7 zero
};

// Body of the long form of 0x20 and extend data of its reply, 33 bytes:
// identifier (serial big-endian) and hardware information.
struct SetHardwareInfoBody {
    uint8_t id[6];
    HardwareInfo info;
};
#pragma pack(pop)
static_assert(sizeof(RegisterBody) == 28, "registration body is 28 bytes");
static_assert(sizeof(HardwareInfo) == 27, "hardware information is 27 bytes");
static_assert(sizeof(SetHardwareInfoBody) == 33, "long set-hardware body is 33 bytes");
// Short form of 0x20: identifier, device name, feature code.
inline constexpr size_t kSetHardwareInfoShortSize = 30;
inline constexpr uint8_t kMaxChannel = 31;

// Copies text into a fixed field, zero-padded, cut at the field's width.
void PutText(uint8_t* field, size_t width, std::string_view text);
// Text of a fixed field up to its first zero byte.
std::string GetText(const uint8_t* field, size_t width);
template <size_t N>
std::string GetText(const uint8_t (&field)[N]) {
    return GetText(field, N);
}

// Network settings: body of 0x23 and extend data of the reply to 0x30.
// Addresses in network order, as on the wire.
struct NetSettings {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t router = 0;
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    uint8_t dhcp = 0;  // 1 address by DHCP, 0 fixed
    uint16_t serverPort = 0;
    uint32_t serverAddress = 0;  // used when serverName is empty (decoded as 0 otherwise)
    std::string serverName;      // at most 255 bytes

    bool operator==(const NetSettings&) const = default;
};
inline constexpr size_t kNetSettingsAddressSize = 28;
inline constexpr size_t kMaxServerName = 255;

// 28 bytes with a server address, 25 + n with a server name of n bytes
// (name, then one zero byte). A name over 255 bytes is cut to 255.
Bytes EncodeNetSettings(const NetSettings& settings);
// Refuses a body whose length does not match its server name length byte, a
// server name that holds a zero byte or lacks its closing zero, and a DHCP
// byte other than 0 and 1.
std::optional<NetSettings> DecodeNetSettings(std::span<const uint8_t> body);

// Dotted IPv4 text <-> network-order address.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t networkOrder);

// One line about a frame: command, SeqNo, device, body size, and for a reply
// ResCmd and StatusCode; for the frames the simulator knows, their fields.
std::string Describe(const Frame& frame);
// Bytes as "4C 4A 01 ..." (at most `limit` bytes, then "...").
std::string Hex(std::span<const uint8_t> bytes, size_t limit = SIZE_MAX);

}  // namespace gatewaysim
