#pragma once

// The simulated host's own packet framing, written apart from the client
// library's so that a fault in one is not mirrored in the other.
//
// On the wire a packet is a 64-byte header (every field little-endian)
// followed by its payload:
//   0 magic EF 55 42 FE      4 version            8 packet id
//  12 local address         16 group mark        20 total payload length
//  24 sub-packet number (2) 26 command (2)       28 command value
//  32 JSON part length      36 binary part length
//  40 payload bytes carried by this (sub-)packet 44 reserved (12)
//  56 payload check (0)     60 header check (0)
// The payload is the binary part followed by the JSON part. A picture's binary
// part is a 21-byte block followed by the picture's data; a single-part packet
// (as the Lumo_ side reads it) has its data as the "JSON" part.
//
// A long packet may go out as a main packet (sub-packet number 0, carrying the
// first piece and the whole payload's length) and sub-packets numbered 1, 2, ...
// with the main packet's group mark, each carrying the next piece. Only the low
// byte of the number counts, so one packet has at most 255 sub-packets: the
// splitter enlarges the pieces when the chosen size would need more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

inline constexpr size_t kHeaderSize = 64;
inline constexpr uint8_t kMagic[4] = {0xEF, 0x55, 0x42, 0xFE};
inline constexpr size_t kPictureBlockSize = 21;
inline constexpr size_t kMaxSubPackets = 255;
// Total payload length above which the parser refuses a header.
inline constexpr uint32_t kDefaultLengthLimit = 16u * 1024 * 1024;

struct Header {
    uint32_t version = 1;
    uint32_t packetId = 0;
    uint32_t localAddr = 0;
    uint32_t groupMark = 0;
    uint32_t totalLength = 0;
    uint16_t subNumber = 0;
    uint16_t command = 0;
    uint32_t commandValue = 0;
    uint32_t jsonLength = 0;
    uint32_t binaryLength = 0;
    uint32_t payloadLength = 0;
    std::array<uint8_t, 12> reserved{};
    uint32_t payloadCheck = 0;
    uint32_t headerCheck = 0;
};

// Writes the 64 header bytes (magic included).
void EncodeHeader(const Header& h, uint8_t* out);
// Reads the fields of 64 header bytes; the magic is not looked at.
Header DecodeHeader(const uint8_t* in);

// One whole packet: the main header's fields and the assembled payload.
struct Packet {
    Header header;
    std::vector<uint8_t> payload;
    // Sub-packets it arrived in, the main packet included (received packets).
    size_t pieces = 1;

    // The parts as the header locates them (binary first, then JSON), cut to
    // what the payload holds.
    std::string Json() const;
    std::vector<uint8_t> Binary() const;
    // A picture's 21-byte block and its data (empty when the binary part is
    // shorter than the block).
    std::vector<uint8_t> PictureBlock() const;
    std::vector<uint8_t> PictureData() const;
};

// Packets as the clients read them. Lengths and parts are filled in; the
// group mark, sub-packet number and payload length are the sender's business.
Packet MakeJsonPacket(uint16_t command, uint32_t value, std::string_view text, uint32_t packetId = 0,
                      uint32_t localAddr = 0);
Packet MakePicturePacket(uint16_t command, uint32_t value, std::span<const uint8_t> block21,
                         std::span<const uint8_t> data, uint32_t packetId = 0, uint32_t localAddr = 0);
Packet MakeSinglePartPacket(uint16_t command, uint32_t value, std::span<const uint8_t> data, uint32_t packetId = 0,
                            uint32_t localAddr = 0);

// Faults the sender can build into a packet.
enum class Fault {
    kNone,
    kGarbage,         // bytes before the header (the packet itself is sound)
    kBadHeaderCheck,  // a non-zero header check in the main header
    kSkipSubNumber,   // sub-packets numbered 1, 3, 4, ... (split into 3 pieces at least)
    kGroupMismatch,   // sub-packet 1 carries another group mark (split into 2 pieces at least)
    kCut,             // only the first half of the bytes, then the connection is cut
    kOverLimit,       // the main header announces an oversized total length
};
// "garbage", "bad-check", "skip-sub", "group-mismatch", "cut", "over-limit";
// kNone for an unknown name.
Fault FaultFromName(std::string_view name);
const char* FaultName(Fault f);
// Default bytes sent before a header for Fault::kGarbage: noise holding broken
// magic prefixes and ending in one ("... EF 55"), so that a parser that drops
// the byte breaking a match misses the header right behind.
std::vector<uint8_t> DefaultGarbage();

struct WireOptions {
    size_t chunk = 0;        // payload bytes per (sub-)packet; 0 = one piece
    uint32_t groupMark = 0;  // for a split packet (0 keeps the packet's own)
    Fault fault = Fault::kNone;
    std::vector<uint8_t> garbage = DefaultGarbage();
    uint32_t overLimitLength = 0xFFFFFFFFu;
};

// The bytes of `p` on the wire: main packet and sub-packets. For Fault::kCut
// these are all the bytes; the sender cuts them (CutLength).
std::vector<uint8_t> EncodeWire(const Packet& p, const WireOptions& options = {});
// How many bytes of `wireSize` a cut connection still carries: half, at least
// one and fewer than all.
size_t CutLength(size_t wireSize);

// The payload pieces a packet of `total` bytes is split into for `chunk`
// (0 = one piece); never more than 1 + kMaxSubPackets pieces.
std::vector<size_t> SplitSizes(size_t total, size_t chunk);

// A stream parser: bytes in any chunks, whole packets out. It finds the magic
// byte by byte, refuses a header with a non-zero header check, a total or
// piece length over its limit, a piece running past the total, a sub-packet
// without a main packet, with another group mark or with a number other than
// the last one + 1, and a non-zero payload check on a piece with payload; each
// refusal is one error text and the search for the next magic starts at the
// byte after the refused header's first byte. A main packet arriving while
// another is being assembled drops the unfinished one (an error too).
class StreamParser {
public:
    explicit StreamParser(uint32_t lengthLimit = kDefaultLengthLimit) : m_limit(lengthLimit) {}

    void Feed(std::span<const uint8_t> bytes, std::vector<Packet>& packets, std::vector<std::string>& errors);

    // Bytes passed over while looking for a magic.
    uint64_t SkippedBytes() const { return m_skipped; }
    // Bytes held: an unfinished header or piece.
    size_t Held() const { return m_buf.size(); }
    bool Assembling() const { return m_assembling; }

private:
    // Empty when `h` may be taken, else why not.
    std::string Check(const Header& h) const;
    void Take(const Header& h, const uint8_t* payload, std::vector<Packet>& packets);

    uint32_t m_limit;
    std::vector<uint8_t> m_buf;
    bool m_assembling = false;
    Packet m_current;
    uint8_t m_lastSub = 0;
    uint64_t m_skipped = 0;
};

}  // namespace hostsim
