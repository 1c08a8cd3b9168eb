/*
 * Encodes and decodes the gateway's binary frames and renders them as one-line text. EncodeFrame
 * builds a frame from a header, a body and a trailing CRC made with a nibble table.
 * StreamDecoder::Feed does the reverse over a byte stream that may arrive split at any point: it
 * keeps a partial frame in m_pending between calls and emits either parsed Frames or Rejected
 * events. Fixed-width text fields, network settings bodies, device ids and IPv4 addresses each
 * have an encode and decode pair here, which the frame bodies use. Describe turns a decoded Frame
 * into summary text, choosing a per-body helper by command code.
 */
#include "gatewaysim/Wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "gatewaysim/Records.h"

namespace gatewaysim {

namespace {

// T[i] = i times 0x1021 without carries: the nibble table of the polynomial.
constexpr std::array<uint16_t, 16> MakeNibbleTable() {
    std::array<uint16_t, 16> table{};
    for (unsigned i = 0; i < 16; ++i) {
        uint16_t product = 0;
        for (unsigned bit = 0; bit < 4; ++bit) {
            // Shifting the polynomial left by each set bit of i and XORing the results is
            // multiplication without carries: for i = 3 the entry is 0x1021 ^ 0x2042 = 0x3063.
            if (i & (1u << bit)) product ^= static_cast<uint16_t>(0x1021u << bit);
        }
        table[i] = product;
    }
    return table;
}
constexpr std::array<uint16_t, 16> kNibble = MakeNibbleTable();
// The assert fixes the table at compile time: entry 15 is 0x1021 ^ 0x2042 ^ 0x4084 ^ 0x8108 =
// 0xF1EF.
static_assert(kNibble[1] == 0x1021 && kNibble[15] == 0xF1EF, "nibble table of 0x1021");

// Multi-byte wire fields are big-endian, so SeqNo 7 is written as 00 07.
void PutBE16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}
uint16_t GetBE16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// Wraps text in double quotes for the frame lines. Control bytes, DEL, the quote and the backslash
// become \xHH so the text stays on one line and cannot end the quotes early; a tab prints as \x09.
// Bytes of 0x80 and above pass through unchanged.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Only the low byte is shown: 0x1FF prints as 0xFF.
std::string Hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

// Device name and feature code are fixed-width fields, read by GetText up to their first zero
// byte.
std::string DescribeHardwareInfo(const HardwareInfo& info) {
    return " name=" + Quoted(GetText(info.deviceName)) + " feature=" + Quoted(GetText(info.featureCode)) +
           " channel=" + std::to_string(info.channel) + " powerOffDelay=" + std::to_string(info.powerOffDelay) +
           " flags=" + Hex2(info.flags);
}

// A body that fails to decode yields a marker text rather than nothing, so a malformed settings
// body still shows in the line.
std::string DescribeNetSettings(std::span<const uint8_t> body) {
    const std::optional<NetSettings> s = DecodeNetSettings(body);
    if (!s) return " (malformed network settings)";
    std::string out = " ip=" + FormatIPv4(s->ip) + " mask=" + FormatIPv4(s->mask) + " router=" + FormatIPv4(s->router) +
                      " dns=" + FormatIPv4(s->dns1) + "," + FormatIPv4(s->dns2) + " dhcp=" + std::to_string(s->dhcp) +
                      " server=";
    // The body holds either a server name or an address: an empty name means the address form was
    // decoded.
    out += s->serverName.empty() ? FormatIPv4(s->serverAddress) : Quoted(s->serverName);
    return out + ":" + std::to_string(s->serverPort);
}

// Two body sizes are understood: the full SetHardwareInfoBody, and a short form that holds only
// the id and the two text fields. Any other size adds nothing to the line.
std::string DescribeSetHardware(std::span<const uint8_t> body) {
    if (body.size() == sizeof(SetHardwareInfoBody)) {
        SetHardwareInfoBody b;
        std::memcpy(&b, body.data(), sizeof b);
        return " id=" + DeviceId::FromWire(b.id).ToString() + DescribeHardwareInfo(b.info);
    }
    // Short form: the 6-byte device id at offset 0, a 12-byte name at 6 and a 12-byte feature code
    // at 18.
    if (body.size() == kSetHardwareInfoShortSize) {
        return " id=" + DeviceId::FromWire(body.data()).ToString() + " name=" + Quoted(GetText(body.data() + 6, 12)) +
               " feature=" + Quoted(GetText(body.data() + 18, 12));
    }
    return "";
}

// A reply in the request's own code starts with that code, a request with a
// keypad identifier (type 0x58 or 0xFF).
std::string DescribeKeypadFrame(uint8_t command, std::span<const uint8_t> body) {
    // A body that starts with the command's own code is read as a reply: code, status, then an
    // optional 6-byte keypad id from offset 2. That id is shown only when the body has at least 8
    // bytes.
    if (body.size() >= 2 && body[0] == command) {
        std::string out = " ResCmd=" + Hex2(body[0]) + " status=" + Hex2(body[1]);
        if (body.size() >= 8) out += " keypad=" + DeviceId::FromWire(&body[2]).ToString();
        return out;
    }
    // Otherwise the body is parsed as a keypad request. A body that DecodeKeypadRequest refuses
    // adds nothing; one it returns but marks invalid is still named with its target.
    const std::optional<KeypadRequest> r = DecodeKeypadRequest(command, body);
    if (!r) return "";
    return " keypad=" + (r->target.IsBroadcast() ? std::string("all") : r->target.ToString()) +
           (r->valid ? "" : " (malformed)");
}

}  // namespace

// Codes 0x40 to 0x60 are written as literals. Any code not listed falls back to its hex value.
std::string CommandName(uint8_t code) {
    switch (code) {
        case cmd::kData: return "DATA";
        case cmd::kSetSession: return "SET_SESSION";
        case cmd::kRegister: return "REGISTER";
        case cmd::kHeartbeat: return "HEARTBEAT";
        case cmd::kSetHardwareInfo: return "SET_HARDWARE_INFO";
        case cmd::kSetCtrlInfo: return "SET_CTRL_INFO";
        case cmd::kFirmwareUpdate: return "FIRMWARE_UPDATE";
        case cmd::kSetNetwork: return "SET_IP_INFO";
        case cmd::kRestart: return "RESTART";
        case cmd::kGetNetwork: return "GET_IP_INFO";
        case cmd::kGetHardwareInfo: return "GET_HARDWARE_INFO";
        case 0x40: return "SET_DEV_HARDWARE_INFO";
        case 0x41: return "SET_DEV_POW_OFF";
        case 0x42: return "SET_DEV_LED_STATUS";
        case 0x43: return "SET_DEV_DISPLAY";
        case 0x50: return "GET_DEV_HARDWARE_INFO";
        case 0x51: return "GET_DEV_STATUS_INFO";
        case 0x52: return "GET_DEV_RESULT";
        case 0x60: return "LINK_TEST";
        case cmd::kAck: return "ACK";
        default: return Hex2(code);
    }
}

// Six wire bytes: type, year, month, day, then the 16-bit serial big-endian, so serial 300 is 01
// 2C.
std::array<uint8_t, 6> DeviceId::ToWire() const {
    return {type, year, month, day, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
}

DeviceId DeviceId::FromWire(const uint8_t* six) { return {six[0], six[1], six[2], six[3], GetBE16(six + 4)}; }

// Type prints in decimal and the date as three two-digit fields, so {0x58, 20, 11, 28, 1} reads
// 88-201128-1; Parse accepts this form back.
std::string DeviceId::ToString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%u-%02u%02u%02u-%u", type, year, month, day, serial);
    return buf;
}

// Parses TYPE-YYMMDD-SERIAL, the inverse of ToString, and returns nullopt on any deviation.
std::optional<DeviceId> DeviceId::Parse(std::string_view text) {
    const size_t dash1 = text.find('-');
    // Text with fewer than two dashes fails here. A third dash ends up in the serial text and
    // fails the full-consumption check in number.
    const size_t dash2 = dash1 == std::string_view::npos ? dash1 : text.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos) return std::nullopt;
    const std::string_view typeText = text.substr(0, dash1);
    const std::string_view date = text.substr(dash1 + 1, dash2 - dash1 - 1);
    const std::string_view serialText = text.substr(dash2 + 1);

    // Accepts only a non-empty string that from_chars consumes completely and whose value is at
    // most limit. A sign or trailing text fails, so -1 and 1x are both refused.
    auto number = [](std::string_view t, int base, unsigned limit) -> std::optional<unsigned> {
        if (t.empty()) return std::nullopt;
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
        if (ec != std::errc() || end != t.data() + t.size() || v > limit) return std::nullopt;
        return v;
    };
    std::optional<unsigned> type;
    // The type may also be given in hex with a 0x or 0X prefix, so 0x58-201128-1 and 88-201128-1
    // parse to the same id.
    if (typeText.size() > 2 && typeText[0] == '0' && (typeText[1] == 'x' || typeText[1] == 'X')) {
        type = number(typeText.substr(2), 16, 0xFF);
    } else {
        type = number(typeText, 10, 0xFF);
    }
    // The date must be exactly six digits. Month and day are checked only for being digits, not
    // against a calendar.
    if (!type || date.size() != 6 ||
        !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const std::optional<unsigned> serial = number(serialText, 10, 0xFFFF);
    if (!serial) return std::nullopt;
    DeviceId id;
    id.type = static_cast<uint8_t>(*type);
    // Each pair of digits forms one byte: 201128 gives year 20, month 11 and day 28.
    id.year = static_cast<uint8_t>((date[0] - '0') * 10 + (date[1] - '0'));
    id.month = static_cast<uint8_t>((date[2] - '0') * 10 + (date[3] - '0'));
    id.day = static_cast<uint8_t>((date[4] - '0') * 10 + (date[5] - '0'));
    id.serial = static_cast<uint16_t>(*serial);
    return id;
}

// Folds in each byte as two nibbles, high then low. Each step shifts the 16-bit register left by
// four and XORs in a table entry. The register starts at zero and is returned without a final XOR.
// EncodeFrame stores the result after the body, and Feed compares against it.
uint16_t Crc16(const uint8_t* data, size_t size) {
    uint16_t c = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        // The high nibble of the data alone picks the first entry; the
        // register's own top nibble is shifted out unused.
        c = static_cast<uint16_t>((c << 4) ^ kNibble[b >> 4]);
        const unsigned top = c >> 12;
        // The low nibble's entry is chosen by the register's top nibble XOR the data nibble, so
        // the result of the first step feeds into this one.
        c = static_cast<uint16_t>((c << 4) ^ kNibble[top ^ (b & 0x0F)]);
    }
    return c;
}

// Layout: two sync bytes, version, command, the 6-byte device id at 4, SeqNo at 10 and body length
// at 12 (both big-endian), the body from kHeaderSize, then the CRC. The tests' ACK with a 3-byte
// body comes to 19 bytes.
Bytes EncodeFrame(uint8_t command, const DeviceId& device, uint16_t seqNo, std::span<const uint8_t> body,
                  uint8_t version) {
    // The length field has 16 bits, so a longer body is cut to its first 65535 bytes rather than
    // overflowing the field.
    const size_t bodyLength = std::min<size_t>(body.size(), 0xFFFF);
    Bytes frame(kFrameOverhead + bodyLength);
    frame[0] = kSync0;
    frame[1] = kSync1;
    frame[2] = version;
    frame[3] = command;
    const std::array<uint8_t, 6> id = device.ToWire();
    std::copy(id.begin(), id.end(), frame.begin() + 4);
    PutBE16(&frame[10], seqNo);
    PutBE16(&frame[12], static_cast<uint16_t>(bodyLength));
    if (bodyLength > 0) std::memcpy(&frame[kHeaderSize], body.data(), bodyLength);
    // The CRC covers the sync bytes and the header as well as the body, and is stored big-endian.
    PutBE16(&frame[kHeaderSize + bodyLength], Crc16(frame.data(), kHeaderSize + bodyLength));
    return frame;
}

// A reply body is ResCmd, then the status code, then extend: a HEARTBEAT reply with status 0 and
// extend {5} gives 11 00 05 in the tests.
Bytes ReplyBody(uint8_t resCmd, uint8_t statusCode, std::span<const uint8_t> extend) {
    Bytes body(2 + extend.size());
    body[0] = resCmd;
    body[1] = statusCode;
    if (!extend.empty()) std::memcpy(&body[2], extend.data(), extend.size());
    return body;
}

// Appends every event found in data to out. m_pending keeps the frame being assembled across
// calls, so a frame split over any number of Feed calls is rebuilt; m_skipped counts bytes that
// belonged to no frame. The size of m_pending picks the phase: empty means hunting for kSync0, one
// byte means checking for kSync1, fewer than kHeaderSize means reading the header, and beyond that
// means reading the body and CRC.
void StreamDecoder::Feed(const uint8_t* data, size_t size, std::vector<Event>& out) {
    size_t i = 0;
    while (i < size) {
        if (m_pending.empty()) {
            // memchr jumps to the next kSync0. Everything before it, or the whole rest of data
            // when there is none, counts as skipped.
            const uint8_t* sync = static_cast<const uint8_t*>(std::memchr(data + i, kSync0, size - i));
            const size_t at = sync == nullptr ? size : static_cast<size_t>(sync - data);
            m_skipped += at - i;
            i = at;
            if (i < size) m_pending.push_back(data[i++]);
            continue;
        }
        if (m_pending.size() == 1) {
            if (data[i] == kSync1) {
                m_pending.push_back(data[i++]);
            } else {
                // The held byte started no frame; look at this one afresh.
                ++m_skipped;
                // i is not advanced, so if this byte is itself kSync0 it becomes the new first
                // byte on the next pass.
                m_pending.clear();
            }
            continue;
        }
        if (m_pending.size() < kHeaderSize) {
            const size_t take = std::min(kHeaderSize - m_pending.size(), size - i);
            m_pending.insert(m_pending.end(), data + i, data + i + take);
            i += take;
            // The length is checked as soon as the header is complete, before any body is
            // buffered. A false length above kMaxBodySize is therefore rejected without waiting
            // for its body.
            if (m_pending.size() == kHeaderSize && GetBE16(&m_pending[12]) > kMaxBodySize) {
                Bytes header;
                header.swap(m_pending);
                // The Rejected event carries the whole header and is emitted before any event that
                // comes from scanning it again.
                out.emplace_back(Rejected{Rejected::kBodyTooLong, header});
                // Everything behind the false sync pair is searched again; it
                // is 12 bytes, too few to complete another header by itself.
                Feed(header.data() + 2, header.size() - 2, out);
            }
            continue;
        }
        // The total size is kFrameOverhead plus the body length from the header. Only complete
        // frames get past this point to the CRC check.
        const size_t frameSize = kFrameOverhead + GetBE16(&m_pending[12]);
        const size_t take = std::min(frameSize - m_pending.size(), size - i);
        m_pending.insert(m_pending.end(), data + i, data + i + take);
        i += take;
        if (m_pending.size() < frameSize) continue;

        Bytes raw;
        raw.swap(m_pending);
        const uint16_t stored = GetBE16(&raw[frameSize - kCrcSize]);
        if (Crc16(raw.data(), frameSize - kCrcSize) != stored) {
            // Unlike a header with a too-long length, a frame with a bad CRC is dropped whole: its
            // bytes are not searched again for a sync pair.
            out.emplace_back(Rejected{Rejected::kBadCrc, std::move(raw)});
            continue;
        }
        Frame f;
        f.header.version = raw[2];
        f.header.command = raw[3];
        f.header.device = DeviceId::FromWire(&raw[4]);
        f.header.seqNo = GetBE16(&raw[10]);
        f.header.bodyLength = GetBE16(&raw[12]);
        // body leaves out the header and CRC, while raw keeps the complete frame bytes.
        f.body.assign(raw.begin() + kHeaderSize, raw.end() - kCrcSize);
        f.raw = std::move(raw);
        out.emplace_back(std::move(f));
    }
}

// Writes text into a fixed-width field, truncated to width and zero-filled after it. When the text
// fills the field, no terminating zero remains. Writing "F1" into a 12-byte field leaves F, 1 and
// ten zero bytes.
void PutText(uint8_t* field, size_t width, std::string_view text) {
    const size_t n = std::min(width, text.size());
    std::memset(field, 0, width);
    if (n > 0) std::memcpy(field, text.data(), n);
}

// Reads up to the first zero byte, or the whole width when there is none. This matches both cases
// PutText produces.
std::string GetText(const uint8_t* field, size_t width) {
    const void* zero = std::memchr(field, 0, width);
    const size_t n = zero == nullptr ? width : static_cast<size_t>(static_cast<const uint8_t*>(zero) - field);
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Body layout: ip, mask, router, dns1 and dns2 at offsets 0 to 19, dhcp at 20, name length at 21,
// port big-endian at 22. Then comes either the 4-byte server address (when the length is 0) or the
// name followed by one zero byte.
Bytes EncodeNetSettings(const NetSettings& s) {
    const size_t nameLength = std::min(s.serverName.size(), kMaxServerName);
    // A name of n bytes needs 24 + n + 1 bytes, so a three-byte name gives 28. The name is first
    // cut to kMaxServerName.
    Bytes body(nameLength == 0 ? kNetSettingsAddressSize : 25 + nameLength, 0);
    // Addresses are already in network order: copied as they are.
    std::memcpy(&body[0], &s.ip, 4);
    std::memcpy(&body[4], &s.mask, 4);
    std::memcpy(&body[8], &s.router, 4);
    std::memcpy(&body[12], &s.dns1, 4);
    std::memcpy(&body[16], &s.dns2, 4);
    body[20] = s.dhcp;
    body[21] = static_cast<uint8_t>(nameLength);
    PutBE16(&body[22], s.serverPort);
    if (nameLength == 0) {
        std::memcpy(&body[24], &s.serverAddress, 4);
    } else {
        std::memcpy(&body[24], s.serverName.data(), nameLength);  // the zero behind it is already there
    }
    return body;
}

std::optional<NetSettings> DecodeNetSettings(std::span<const uint8_t> body) {
    // At least 24 bytes are needed before the name length at offset 21 can be read.
    if (body.size() < 24) return std::nullopt;
    const size_t nameLength = body[21];
    const size_t expected = nameLength == 0 ? kNetSettingsAddressSize : 25 + nameLength;
    // The size must match exactly what EncodeNetSettings produces for that name length, and dhcp
    // may only be 0 or 1.
    if (body.size() != expected || body[20] > 1) return std::nullopt;
    NetSettings s;
    std::memcpy(&s.ip, &body[0], 4);
    std::memcpy(&s.mask, &body[4], 4);
    std::memcpy(&s.router, &body[8], 4);
    std::memcpy(&s.dns1, &body[12], 4);
    std::memcpy(&s.dns2, &body[16], 4);
    s.dhcp = body[20];
    s.serverPort = GetBE16(&body[22]);
    if (nameLength == 0) {
        std::memcpy(&s.serverAddress, &body[24], 4);
    } else {
        const uint8_t* name = &body[24];
        // The name must be followed by exactly one zero at offset 24 + length and must contain no
        // zero itself, so its text is exactly the counted bytes.
        if (name[nameLength] != 0 || std::memchr(name, 0, nameLength) != nullptr) return std::nullopt;
        s.serverName.assign(reinterpret_cast<const char*>(name), nameLength);
    }
    return s;
}

// Turns dotted-quad text into a uint32_t whose bytes in memory are the four parts in order, and
// returns nullopt for anything else.
std::optional<uint32_t> ParseIPv4(std::string_view text) {
    uint8_t parts[4];
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t start = at;
        unsigned v = 0;
        // Each part takes at most three digits, so 1234 stops after 123 and then fails the dot or
        // end check. Leading zeros are accepted: 010 gives 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            v = v * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        if (at == start || v > 255) return std::nullopt;
        parts[k] = static_cast<uint8_t>(v);
    }
    if (at != text.size()) return std::nullopt;
    uint32_t address;
    std::memcpy(&address, parts, 4);  // network order: first part first
    return address;
}

// Prints the value's bytes in memory order, the inverse of ParseIPv4: bytes 0A 00 00 01 print as
// 10.0.0.1.
std::string FormatIPv4(uint32_t networkOrder) {
    uint8_t p[4];
    std::memcpy(p, &networkOrder, 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
}

// Prints up to limit bytes as uppercase hex pairs separated by single spaces, and appends " ..."
// when bytes were left out.
std::string Hex(std::span<const uint8_t> bytes, size_t limit) {
    std::string out;
    const size_t n = std::min(bytes.size(), limit);
    out.reserve(n * 3 + 3);
    for (size_t i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += b;
    }
    if (n < bytes.size()) out += " ...";
    return out;
}

// Builds the summary line: command name, SeqNo, device (the broadcast id prints as broadcast) and
// body size, then fields decoded for that command. A body of a size a case does not expect usually
// adds nothing, so the line still appears. The tests show lines such as RESTART seq=1
// dev=broadcast body=1 resetSign=1.
std::string Describe(const Frame& f) {
    const Header& h = f.header;
    std::string out = CommandName(h.command) + " seq=" + std::to_string(h.seqNo) +
                      " dev=" + (h.device.IsBroadcast() ? std::string("broadcast") : h.device.ToString()) +
                      " body=" + std::to_string(f.body.size());
    const std::span<const uint8_t> body(f.body);
    switch (h.command) {
        case cmd::kRegister:
            // Register details are printed only when the body is exactly one RegisterBody. The
            // firmware prints as four numbers joined by dots.
            if (body.size() == sizeof(RegisterBody)) {
                RegisterBody r;
                std::memcpy(&r, body.data(), sizeof r);
                char fw[32];
                std::snprintf(fw, sizeof fw, "%u.%u.%u.%u", r.firmware[0], r.firmware[1], r.firmware[2], r.firmware[3]);
                out += " feature=" + Quoted(GetText(r.featureCode)) + " firmware=" + fw +
                       " name=" + Quoted(GetText(r.name));
            }
            break;
        case cmd::kSetHardwareInfo: out += DescribeSetHardware(body); break;
        case cmd::kSetNetwork: out += DescribeNetSettings(body); break;
        case cmd::kRestart:
        case cmd::kFirmwareUpdate:
            // Restart and firmware-update both use a single-byte body; only the label differs.
            if (body.size() == 1)
                out += std::string(h.command == cmd::kRestart ? " resetSign=" : " start=") + std::to_string(body[0]);
            break;
        case cmd::kSetSession: {
            SessionRequest s;
            // DecodeSetSession tells an unknown kind apart from a wrong length. The tests show an
            // empty body reported as unknown kind.
            const SessionDecode d = DecodeSetSession(body, s);
            if (d == SessionDecode::kOk) {
                out += " session=" + std::to_string(s.sessionId) + " kind=" + SessionKindName(s.mode) +
                       " params=" + Hex(s.params);
            } else {
                out += d == SessionDecode::kUnknownKind ? " (unknown kind)" : " (bad length)";
            }
            break;
        }
        case cmd::kData:
            // count is the number the body declares and records the number actually decoded, so
            // the two can differ: in the tests count=2 yields records=1.
            if (const std::optional<DataBody> d = DecodeDataBody(body)) {
                out += " session=" + std::to_string(d->sessionId) + " count=" + std::to_string(d->count) +
                       " records=" + std::to_string(d->records.size());
                if (d->overrun) out += " (a record runs past the body)";
            }
            break;
        case cmd::kAck: {
            // An ACK body is ResCmd and status followed by an extension whose meaning depends on
            // ResCmd. Heartbeat and get-hardware extensions of the wrong size are left out.
            if (body.size() < 2) break;
            out += " ResCmd=" + Hex2(f.ResCmd()) + " " + CommandName(f.ResCmd()) + " status=" + Hex2(f.StatusCode());
            const std::span<const uint8_t> ext = f.Extend();
            if (f.ResCmd() == cmd::kHeartbeat && ext.size() == 1) {
                out += " interval=" + std::to_string(ext[0]) + "s";
            } else if (f.ResCmd() == cmd::kGetHardwareInfo && ext.size() == sizeof(HardwareInfo)) {
                HardwareInfo info;
                std::memcpy(&info, ext.data(), sizeof info);
                out += DescribeHardwareInfo(info);
            } else if (f.ResCmd() == cmd::kSetHardwareInfo) {
                out += DescribeSetHardware(ext);
            } else if (f.ResCmd() == cmd::kGetNetwork && !ext.empty()) {
                out += DescribeNetSettings(ext);
            }
            break;
        }
        default:
            // Other codes get details only if IsKeypadCommand accepts them. Any remaining code
            // shows only the common part of the line.
            if (IsKeypadCommand(h.command)) out += DescribeKeypadFrame(h.command, body);
            break;
    }
    return out;
}

}  // namespace gatewaysim
