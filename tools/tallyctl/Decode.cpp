/*
 * Turns hex text into bytes and runs them through ProtocolPaser using a subclass whose callbacks
 * print each parsed or rejected frame and count it in a DecodeSummary. RunDecode reads hex from
 * its arguments, or from all of `in` when there are none, calls DecodeFrames, and turns the counts
 * into an exit status. Frames are numbered from 1 in the order the parser reports them, good and
 * rejected together.
 */
#include "Decode.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

#include "delvocore/ProtocolPaser.h"

namespace tallyctl {
namespace {

// Returns -1 for a non-hex character. ParseHexText checks every character before converting, so -1
// never reaches the shift.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The C locale's white-space set, checked without depending on the current locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the low byte is printed, so the result is always two digits, for example 0x1FF gives
// "0xFF".
std::string Hex8(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", v & 0xFFu);
    return t;
}

std::string Hex16(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%04X", v & 0xFFFFu);
    return t;
}

// BPCmdName gives null for a command it does not know.
std::string CmdText(uint8_t cmd) {
    const char* name = BPCmdName(cmd);
    return Hex8(cmd) + " " + (name ? name : "(unknown)");
}

// The two text forms of an identifier, without the "DevID:" prefix and line end.
std::string DevIdText(const TeshDevID_& id) {
    // One extra character for the terminator.
    char hex[kTeshDevIDTextMax + 1];
    TeshDevID_formatstr(&id, hex, sizeof hex);
    std::string dec;
    TeshDevID_formatstr_DEC(&id, dec);
    // Drops the six leading and two trailing characters of the decimal form.
    dec = dec.substr(6, dec.size() - 8);
    return std::string(hex) + "  " + dec;
}

// Prints 16 bytes per line, each line starting with `indent` and the bytes separated by single
// spaces. For example, 20 bytes give a line of 16 and a line of 4. The output always ends with a
// newline, so n == 0 prints just "\n".
void DumpBytes(std::ostream& out, const uint8_t* p, size_t n, const char* indent) {
    for (size_t i = 0; i < n; ++i) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X", p[i]);
        if (i % 16 == 0)
            out << (i ? "\n" : "") << indent;
        else
            out << ' ';
        out << t;
    }
    out << '\n';
}

class Decoder : public ProtocolPaser {
public:
    explicit Decoder(std::ostream& out) : m_out(out) {}

    // The whole input goes through one OnPaser call, and the callbacks fill m_summary during it.
    // Bytes the parser still holds afterwards are the unfinished tail.
    DecodeSummary Run(const std::vector<uint8_t>& bytes) {
        OnPaser(0, 0, bytes.data(), static_cast<int>(bytes.size()));
        m_summary.trailing = GetPaserPendingSize();
        return m_summary;
    }

protected:
    // Increments before Describe, so the frame number it prints counts this frame.
    void OnBPMessage(uint32_t, int, const BPMessageHeader_* h, void* body) override {
        ++m_summary.good;
        const auto* b = static_cast<const uint8_t*>(body);
        // The CRC is the two bytes right after the body, high byte first.
        const uint16_t crc = static_cast<uint16_t>((b[h->BodyLen] << 8) | b[h->BodyLen + 1]);
        Describe(*h, b, "ok " + Hex16(crc));
    }

    // The header is copied out of the frame and passed through BPMessageHeader_tolitter before its
    // fields are read.
    void OnBPPaserError(uint32_t, int, int kind, const unsigned char* frame, unsigned short size) override {
        ++m_summary.rejected;
        BPMessageHeader_ h;
        std::memcpy(&h, frame, sizeof h);
        BPMessageHeader_tolitter(&h);
        // With an impossible length, only the header is trusted; the frame's raw bytes are dumped
        // instead of a decoded body.
        if (kind == BPPASER_ERROR_BODY_TOO_LONG) {
            m_out << "rejected header " << (m_summary.good + m_summary.rejected) << ": body length " << h.BodyLen
                  << " exceeds " << kBPMaxBodySize << "; scanning resumes after its sync bytes\n";
            DumpBytes(m_out, frame, size, "  ");
            return;
        }
        // For a CRC mismatch, the received CRC is the last two bytes, and the expected one is
        // recomputed over everything before them.
        const uint16_t got = static_cast<uint16_t>((frame[size - 2] << 8) | frame[size - 1]);
        const uint16_t want = BPFrameCrc16(frame, size - kBPCrcSize);
        Describe(h, frame + kBPHeaderSize, "BAD " + Hex16(got) + ", expected " + Hex16(want));
    }

private:
    void Describe(const BPMessageHeader_& h, const uint8_t* body, const std::string& crcVerdict) {
        // The size shown is the body length plus the fixed overhead, kBPFrameOverhead.
        m_out << "frame " << (m_summary.good + m_summary.rejected) << ": " << (h.BodyLen + kBPFrameOverhead)
              << " bytes\n";
        m_out << "  version    " << Hex8(h.Version) << "\n";
        m_out << "  command    " << CmdText(h.Cmd) << "\n";
        m_out << "  device     " << DevIdText(h.DevID) << "\n";
        m_out << "  SeqNo      " << h.SeqNo << "\n";
        m_out << "  body       " << h.BodyLen << (h.BodyLen == 1 ? " byte\n" : " bytes\n");
        if (h.BodyLen > 0) DumpBytes(m_out, body, h.BodyLen, "             ");
        m_out << "  CRC        " << crcVerdict << "\n";
        // An ACK is decoded as a reply only when its body holds a whole BPRbody_.
        if (h.Cmd == CMD_ACK) {
            if (h.BodyLen < sizeof(BPRbody_)) {
                m_out << "  reply      body too short for ResCmd and StatusCode\n";
            } else {
                const auto* r = reinterpret_cast<const BPRbody_*>(body);
                m_out << "  ResCmd     " << CmdText(r->ResCmd) << "\n";
                m_out << "  StatusCode " << Hex8(r->StatusCode) << " " << BPStatusWord(r->StatusCode) << "\n";
            }
        }
    }

    std::ostream& m_out;
    DecodeSummary m_summary;
};

}  // namespace

// A token is a run of non-blank characters, and the whole token is checked before any byte is
// added. For example, "4C4A 01" gives 4C 4A 01, while "4C 4" fails with an odd number of digits.
// On failure, bytes from earlier tokens stay in `out`.
bool ParseHexText(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        for (char c : token) {
            if (HexDigit(c) < 0) {
                error = "not hex: \"" + std::string(token) + "\"";
                return false;
            }
        }
        if (token.size() % 2 != 0) {
            error = "odd number of hex digits in \"" + std::string(token) + "\"";
            return false;
        }
        for (size_t k = 0; k < token.size(); k += 2)
            out.push_back(static_cast<uint8_t>(HexDigit(token[k]) << 4 | HexDigit(token[k + 1])));
        i = end;
    }
    return true;
}

DecodeSummary DecodeFrames(const std::vector<uint8_t>& bytes, std::ostream& out) {
    Decoder decoder(out);
    return decoder.Run(bytes);
}

int RunDecode(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (args.empty()) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!ParseHexText(text, bytes, error)) {
            err << "tallyctl decode: " << error << "\n";
            return 2;
        }
    } else {
        // Every argument appends to the same buffer, so "4C" "4A" equals "4C4A".
        for (const std::string& a : args) {
            if (!ParseHexText(a, bytes, error)) {
                err << "tallyctl decode: " << error << "\n";
                return 2;
            }
        }
    }

    const DecodeSummary s = DecodeFrames(bytes, out);
    // Input with no whole frame at all is a usage-level error, exit status 2.
    if (s.good + s.rejected == 0) {
        err << "tallyctl decode: no whole frame in " << bytes.size() << " bytes of input\n";
        return 2;
    }
    // A leftover tail is only reported and does not change the exit status.
    if (s.trailing > 0) err << "tallyctl decode: " << s.trailing << " bytes at the end do not form a whole frame\n";
    return s.rejected > 0 ? 1 : 0;
}

}  // namespace tallyctl
