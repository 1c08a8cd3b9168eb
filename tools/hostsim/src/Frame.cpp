/*
 * Defines the packet wire format and handles both directions of it. The Make helpers build Packets
 * whose payload holds an optional binary part followed by the JSON part. EncodeWire turns one
 * Packet into bytes, possibly split into a main piece and numbered sub-packets and possibly
 * carrying one injected fault. StreamParser::Feed does the reverse on a byte stream that may
 * arrive in any pieces: it resynchronises on the magic and reassembles pieces through Check and
 * Take. Between Feed calls StreamParser keeps its unconsumed bytes, the packet being assembled and
 * the last sub-number, while header fields are little-endian at fixed offsets.
 */
#include "hostsim/Frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hostsim {
namespace {

// Little-endian, with the low byte first, so 0x1234 is written as 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Formats into a 256-byte buffer, so longer messages are cut.
std::string Format(const char* fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

Packet MakePacket(uint16_t command, uint32_t value, uint32_t packetId, uint32_t localAddr) {
    Packet p;
    p.header.command = command;
    p.header.commandValue = value;
    p.header.packetId = packetId;
    p.header.localAddr = localAddr;
    return p;
}

// Marks the packet as whole: its only piece carries the entire payload, so totalLength and
// payloadLength are both the payload size.
void Finish(Packet& p, uint32_t jsonLength, uint32_t binaryLength) {
    p.header.jsonLength = jsonLength;
    p.header.binaryLength = binaryLength;
    p.header.totalLength = static_cast<uint32_t>(p.payload.size());
    p.header.payloadLength = p.header.totalLength;
}

}  // namespace

// Writes the header from offset 0 to 63 of out, starting with the four magic bytes, so out must
// have room for all of them. The check fields are written as given, not computed.
void EncodeHeader(const Header& h, uint8_t* out) {
    std::memcpy(out, kMagic, 4);
    Put32(out + 4, h.version);
    Put32(out + 8, h.packetId);
    Put32(out + 12, h.localAddr);
    Put32(out + 16, h.groupMark);
    Put32(out + 20, h.totalLength);
    Put16(out + 24, h.subNumber);
    Put16(out + 26, h.command);
    Put32(out + 28, h.commandValue);
    Put32(out + 32, h.jsonLength);
    Put32(out + 36, h.binaryLength);
    Put32(out + 40, h.payloadLength);
    std::memcpy(out + 44, h.reserved.data(), h.reserved.size());
    Put32(out + 56, h.payloadCheck);
    Put32(out + 60, h.headerCheck);
}

// Reads the same offsets back without checking the magic, which Feed matches before decoding. in
// must hold a full header.
Header DecodeHeader(const uint8_t* in) {
    Header h;
    h.version = Get32(in + 4);
    h.packetId = Get32(in + 8);
    h.localAddr = Get32(in + 12);
    h.groupMark = Get32(in + 16);
    h.totalLength = Get32(in + 20);
    h.subNumber = Get16(in + 24);
    h.command = Get16(in + 26);
    h.commandValue = Get32(in + 28);
    h.jsonLength = Get32(in + 32);
    h.binaryLength = Get32(in + 36);
    h.payloadLength = Get32(in + 40);
    std::memcpy(h.reserved.data(), in + 44, h.reserved.size());
    h.payloadCheck = Get32(in + 56);
    h.headerCheck = Get32(in + 60);
    return h;
}

// The JSON part follows the binary part, and both bounds are clamped to the payload so
// inconsistent lengths give a shorter string. For example, binaryLength 21, jsonLength 5 and 24
// payload bytes give the last 3 bytes.
std::string Packet::Json() const {
    const size_t start = std::min<size_t>(header.binaryLength, payload.size());
    const size_t length = std::min<size_t>(header.jsonLength, payload.size() - start);
    return std::string(reinterpret_cast<const char*>(payload.data()) + start, length);
}

// The binary part is the start of the payload, cut to the payload size.
std::vector<uint8_t> Packet::Binary() const {
    const size_t length = std::min<size_t>(header.binaryLength, payload.size());
    return std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
}

// Gives the first kPictureBlockSize bytes of the binary part, or nothing when the binary part is
// shorter.
std::vector<uint8_t> Packet::PictureBlock() const {
    std::vector<uint8_t> binary = Binary();
    if (binary.size() < kPictureBlockSize) return {};
    binary.resize(kPictureBlockSize);
    return binary;
}

// Gives what follows the block in the binary part, or nothing when the block itself is incomplete.
std::vector<uint8_t> Packet::PictureData() const {
    std::vector<uint8_t> binary = Binary();
    if (binary.size() < kPictureBlockSize) return {};
    return std::vector<uint8_t>(binary.begin() + kPictureBlockSize, binary.end());
}

// The text bytes form the whole payload and count as JSON, with no binary part.
Packet MakeJsonPacket(uint16_t command, uint32_t value, std::string_view text, uint32_t packetId, uint32_t localAddr) {
    Packet p = MakePacket(command, value, packetId, localAddr);
    p.payload.assign(text.begin(), text.end());
    Finish(p, static_cast<uint32_t>(text.size()), 0);
    return p;
}

Packet MakePicturePacket(uint16_t command, uint32_t value, std::span<const uint8_t> block21,
                         std::span<const uint8_t> data, uint32_t packetId, uint32_t localAddr) {
    Packet p = MakePacket(command, value, packetId, localAddr);
    p.payload.resize(kPictureBlockSize);  // a short block is padded with zeros
    std::copy_n(block21.begin(), std::min(block21.size(), kPictureBlockSize), p.payload.begin());
    // The picture data follows the block, and the whole payload, block included, counts as binary
    // with jsonLength 0.
    p.payload.insert(p.payload.end(), data.begin(), data.end());
    Finish(p, 0, static_cast<uint32_t>(p.payload.size()));
    return p;
}

// Uses the same layout as a JSON packet: the data length is recorded as the JSON length and the
// binary length is 0.
Packet MakeSinglePartPacket(uint16_t command, uint32_t value, std::span<const uint8_t> data, uint32_t packetId,
                            uint32_t localAddr) {
    Packet p = MakePacket(command, value, packetId, localAddr);
    p.payload.assign(data.begin(), data.end());
    Finish(p, static_cast<uint32_t>(data.size()), 0);
    return p;
}

namespace {
struct FaultEntry {
    Fault fault;
    const char* name;
};
constexpr FaultEntry kFaults[] = {
    {Fault::kGarbage, "garbage"},
    {Fault::kBadHeaderCheck, "bad-check"},
    {Fault::kSkipSubNumber, "skip-sub"},
    {Fault::kGroupMismatch, "group-mismatch"},
    {Fault::kCut, "cut"},
    {Fault::kOverLimit, "over-limit"},
};
}  // namespace

// Looks the name up in kFaults. An unknown name gives kNone, which both callers treat as an error.
Fault FaultFromName(std::string_view name) {
    for (const FaultEntry& e : kFaults)
        if (name == e.name) return e.fault;
    return Fault::kNone;
}

// kNone and any value not in the table give "none".
const char* FaultName(Fault f) {
    for (const FaultEntry& e : kFaults)
        if (f == e.fault) return e.name;
    return "none";
}

std::vector<uint8_t> DefaultGarbage() { return {0x00, 0x13, 0xEF, 0x55, 0x42, 0x00, 0xFE, 0xEF, 0x7F, 0xEF, 0x55}; }

// Returns one piece when chunk is 0 or the payload fits, an empty payload included. Otherwise the
// pieces are chunk bytes each with a shorter last one, so total 10 and chunk 3 give 3, 3, 3, 1.
// When that needs more than the main piece plus kMaxSubPackets, chunk grows to the smallest size
// that fits in that many pieces.
std::vector<size_t> SplitSizes(size_t total, size_t chunk) {
    if (chunk == 0 || total <= chunk) return {total};
    const size_t most = 1 + kMaxSubPackets;
    if ((total + chunk - 1) / chunk > most) chunk = (total + most - 1) / most;
    std::vector<size_t> sizes;
    for (size_t left = total; left > 0; left -= std::min(left, chunk)) sizes.push_back(std::min(left, chunk));
    return sizes;
}

// Gives half the wire size, at least 1, and 0 for 0 or 1 byte, so 100 bytes give 50 and 3 give 1.
size_t CutLength(size_t wireSize) { return wireSize <= 1 ? 0 : std::max<size_t>(1, wireSize / 2); }

std::vector<uint8_t> EncodeWire(const Packet& p, const WireOptions& o) {
    const size_t total = p.payload.size();
    size_t chunk = o.chunk;
    // A fault in the numbering or the group mark needs sub-packets to show.
    const size_t leastPieces = o.fault == Fault::kSkipSubNumber ? 3 : o.fault == Fault::kGroupMismatch ? 2 : 1;
    // When the chosen split gives too few pieces, chunk shrinks to force enough of them, so 10
    // payload bytes with chunk 0 and skip-sub give 4, 4, 2. A payload with fewer bytes than the
    // pieces needed is not forced.
    if (leastPieces > 1 && total >= leastPieces && SplitSizes(total, chunk).size() < leastPieces)
        chunk = (total + leastPieces - 1) / leastPieces;
    const std::vector<size_t> sizes = SplitSizes(total, chunk);

    std::vector<uint8_t> wire;
    // The garbage fault puts its bytes before the first header.
    if (o.fault == Fault::kGarbage) wire = o.garbage;
    wire.reserve(wire.size() + total + sizes.size() * kHeaderSize);
    Header h = p.header;
    h.totalLength = static_cast<uint32_t>(total);
    // A group mark is written only on split packets; a whole packet keeps the header's own mark.
    if (sizes.size() > 1 && o.groupMark != 0) h.groupMark = o.groupMark;
    // Over-limit replaces the announced total in every piece, while the payload sent stays the
    // same.
    if (o.fault == Fault::kOverLimit) h.totalLength = o.overLimitLength;
    size_t offset = 0;
    uint16_t number = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Header piece = h;
        piece.subNumber = number;
        piece.payloadLength = static_cast<uint32_t>(sizes[i]);
        // bad-check spoils the main piece, and group-mismatch alters the mark of the piece
        // numbered 1.
        if (i == 0 && o.fault == Fault::kBadHeaderCheck) piece.headerCheck = 0x5A5A5A5Au;
        if (i == 1 && o.fault == Fault::kGroupMismatch) piece.groupMark = h.groupMark ^ 0x00FF00FFu;
        uint8_t head[kHeaderSize];
        EncodeHeader(piece, head);
        wire.insert(wire.end(), head, head + kHeaderSize);
        wire.insert(wire.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(offset),
                    p.payload.begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
        offset += sizes[i];
        number = static_cast<uint16_t>(number + 1);
        // skip-sub leaves out one number after the first sub-packet, so the pieces are numbered 0,
        // 1, 3.
        if (i == 1 && o.fault == Fault::kSkipSubNumber) number = static_cast<uint16_t>(number + 1);
    }
    return wire;
}

// Returns the reason a header is refused, or an empty string when it is accepted. Both check
// fields must be 0 and the total must be within the limit, and a main piece must not exceed its
// total. A sub-packet must follow an unfinished main packet with the same group mark, carry the
// next number and fit in what is left, so 7 bytes when 4 of 10 are held are refused. Only the low
// 8 bits of subNumber count.
std::string StreamParser::Check(const Header& h) const {
    if (h.headerCheck != 0)
        return Format("command 0x%04X: header check 0x%08X is not 0", unsigned(h.command), unsigned(h.headerCheck));
    if (h.totalLength > m_limit)
        return Format("command 0x%04X: total length %u over the limit of %u", unsigned(h.command),
                      unsigned(h.totalLength), unsigned(m_limit));
    if (h.payloadLength > 0 && h.payloadCheck != 0)
        return Format("command 0x%04X: payload check 0x%08X is not 0", unsigned(h.command), unsigned(h.payloadCheck));
    const uint8_t number = static_cast<uint8_t>(h.subNumber);
    if (number == 0) {
        if (h.payloadLength > h.totalLength)
            return Format("command 0x%04X: piece of %u bytes in a packet of %u", unsigned(h.command),
                          unsigned(h.payloadLength), unsigned(h.totalLength));
        return {};
    }
    if (!m_assembling)
        return Format("command 0x%04X: sub-packet %u without a main packet", unsigned(h.command), unsigned(number));
    if (h.groupMark != m_current.header.groupMark)
        return Format("command 0x%04X: sub-packet %u group mark %u, main packet %u", unsigned(h.command),
                      unsigned(number), unsigned(h.groupMark), unsigned(m_current.header.groupMark));
    if (number != static_cast<uint8_t>(m_lastSub + 1))
        return Format("command 0x%04X: sub-packet %u follows %u", unsigned(h.command), unsigned(number),
                      unsigned(m_lastSub));
    if (h.payloadLength > m_current.header.totalLength - m_current.payload.size())
        return Format("command 0x%04X: sub-packet %u of %u bytes runs past the total of %u", unsigned(h.command),
                      unsigned(number), unsigned(h.payloadLength), unsigned(m_current.header.totalLength));
    return {};
}

// A main piece starts a new packet, and every piece appends its payload. When the held bytes reach
// totalLength, payloadLength is set to the whole size and the packet moves to packets. A main
// piece announcing a total of 0 completes at once.
void StreamParser::Take(const Header& h, const uint8_t* payload, std::vector<Packet>& packets) {
    if (static_cast<uint8_t>(h.subNumber) == 0) {
        m_current = Packet{};
        m_current.header = h;
        m_current.payload.reserve(h.totalLength);
        m_current.pieces = 0;
    }
    m_current.payload.insert(m_current.payload.end(), payload, payload + h.payloadLength);
    ++m_current.pieces;
    m_lastSub = static_cast<uint8_t>(h.subNumber);
    if (m_current.payload.size() == m_current.header.totalLength) {
        m_current.header.payloadLength = m_current.header.totalLength;
        packets.push_back(std::move(m_current));
        m_current = Packet{};
        m_assembling = false;
    } else {
        m_assembling = true;
    }
}

// Appends the bytes to the buffer and takes every complete piece in it, keeping a partial header
// or payload for the next call. Bytes before a magic count as skipped. A refused header skips only
// its first byte, so the scan can find a magic inside the refused bytes.
void StreamParser::Feed(std::span<const uint8_t> bytes, std::vector<Packet>& packets,
                        std::vector<std::string>& errors) {
    m_buf.insert(m_buf.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    const size_t size = m_buf.size();
    while (pos < size) {
        // The next magic, or the start of one cut by the end of the bytes.
        const uint8_t* base = m_buf.data();
        const void* hit = std::memchr(base + pos, kMagic[0], size - pos);
        if (hit == nullptr) {
            m_skipped += size - pos;
            pos = size;
            break;
        }
        const size_t start = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
        m_skipped += start - pos;
        pos = start;
        const size_t have = std::min<size_t>(4, size - start);
        // Near the end of the buffer fewer than 4 bytes are compared, so a tail that begins like
        // the magic is kept rather than skipped.
        if (std::memcmp(base + start, kMagic, have) != 0) {
            ++m_skipped;
            ++pos;
            continue;
        }
        if (size - start < kHeaderSize) break;  // wait for the rest of the header
        const Header h = DecodeHeader(base + start);
        const std::string why = Check(h);
        if (!why.empty()) {
            errors.push_back(why);
            // A main packet refused while another is unfinished ends that one too.
            if (static_cast<uint8_t>(h.subNumber) != 0 || m_assembling) {
                m_assembling = false;
                m_current = Packet{};
            }
            ++m_skipped;
            ++pos;
            continue;
        }
        // Until the payload is complete, the header is decoded and checked again on the next call.
        if (size - start - kHeaderSize < h.payloadLength) break;  // wait for the piece's payload
        // A new main piece while another is unfinished discards the unfinished one with an error,
        // and Take then starts afresh.
        if (static_cast<uint8_t>(h.subNumber) == 0 && m_assembling) {
            errors.push_back(Format("command 0x%04X: unfinished packet (%zu of %u bytes) dropped for a new one",
                                    unsigned(m_current.header.command), m_current.payload.size(),
                                    unsigned(m_current.header.totalLength)));
            m_assembling = false;
        }
        Take(h, base + start + kHeaderSize, packets);
        pos = start + kHeaderSize + h.payloadLength;
    }
    // pos stops at the start of an incomplete piece or at the end of the buffer, so only consumed
    // bytes are erased.
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace hostsim
