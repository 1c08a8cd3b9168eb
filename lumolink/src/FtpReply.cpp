/*
 * Turns control-connection bytes into lines and replies, and reads the numbers some replies carry.
 * ControlReader keeps a window m_begin..m_end over its fixed buffer: ReadLine takes a line from
 * that window when an LF is in it, or else appends all of it, empties the window and refills it
 * from the ByteSource. ReadReply is built on ReadLine, and LastError tells after a false result
 * whether the source failed. ParsePassiveReply writes its address only on success.
 */
#include "FtpReply.h"

#include <cstring>

namespace lumoftp {

bool ControlReader::ReadLine(std::string& line, size_t maxBytes) {
    line.clear();
    for (;;) {
        const char* begin = m_buffer + m_begin;
        const size_t available = m_end - m_begin;
        const void* lf = std::memchr(begin, '\n', available);
        const size_t take = lf ? static_cast<const char*>(lf) - begin : available;
        // The length is checked before appending, so an over-long line fails with m_error 0 and
        // never holds more than maxBytes.
        if (line.size() + take > maxBytes) {
            m_error = 0;
            return false;
        }
        line.append(begin, take);
        if (lf) {
            m_begin += take + 1;
            // The CR test comes after the append, so a CR that ended one buffer fill and an LF
            // that began the next still make one line end.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        m_begin = m_end = 0;
        int error = 0;
        const long n = m_source.Read(m_buffer, kBufferSize, error);
        if (n <= 0) {
            m_error = n == 0 ? 0 : error;
            return false;
        }
        // Clamped so a source that reports more than it was asked for cannot push the window past
        // the buffer.
        m_end = static_cast<size_t>(n) < kBufferSize ? static_cast<size_t>(n) : kBufferSize;
    }
}

int LeadingNumber(const std::string& line) {
    int value = 0;
    size_t i = 0;
    for (; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; ++i) value = value * 10 + (line[i] - '0');
    return i == 0 ? -1 : value;
}

bool ControlReader::ReadReply(Reply& reply) {
    reply = Reply{};
    std::string line;
    if (!ReadLine(line, kMaxReplyBytes)) return false;
    reply.text = line;
    reply.klass = !line.empty() && line[0] >= '0' && line[0] <= '9' ? line[0] - '0' : 0;
    const int leading = LeadingNumber(line);
    reply.code = leading < 0 ? 0 : leading;
    if (line.size() < 4 || line[3] != '-') return true;
    for (;;) {
        // Each later line may only use what is left of the limit; the added '\n' can bring the
        // total to the limit, which the check below then fails.
        if (!ReadLine(line, kMaxReplyBytes - reply.text.size())) return false;
        reply.text += '\n';
        reply.text += line;
        // Example: after "230-Welcome", the lines "230-more" and "231 x" continue the reply and
        // "230 Done" ends it.
        if (line.size() >= 4 && line[3] == ' ' && LeadingNumber(line) == leading) return true;
        if (reply.text.size() >= kMaxReplyBytes) {
            m_error = 0;
            return false;
        }
    }
}

namespace {

// Reads a number 0 to 255 with blanks around it from text[pos, end); moves pos.
bool ReadByteNumber(const std::string& text, size_t& pos, size_t end, int& value) {
    while (pos < end && text[pos] == ' ') ++pos;
    size_t digits = 0;
    value = 0;
    while (pos < end && text[pos] >= '0' && text[pos] <= '9') {
        if (++digits > 3) return false;
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    while (pos < end && text[pos] == ' ') ++pos;
    return digits > 0 && value <= 255;
}

}  // namespace

PasvResult ParsePassiveReply(const std::string& text, PassiveAddress& address) {
    const size_t open = text.find('(');
    if (open == std::string::npos) return PasvResult::kNoParentheses;
    const size_t close = text.find(')', open + 1);
    if (close == std::string::npos) return PasvResult::kNoParentheses;
    int n[6];
    size_t pos = open + 1;
    for (int i = 0; i < 6; ++i) {
        if (!ReadByteNumber(text, pos, close, n[i])) return PasvResult::kBadNumbers;
        if (i < 5) {
            if (pos >= close || text[pos] != ',') return PasvResult::kBadNumbers;
            ++pos;
        }
    }
    if (pos != close) return PasvResult::kBadNumbers;
    const int port = n[4] * 256 + n[5];
    if (port == 0) return PasvResult::kBadNumbers;
    address.host =
        std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." + std::to_string(n[3]);
    address.port = static_cast<uint16_t>(port);
    return PasvResult::kOk;
}

int64_t ParseAnnouncedSize(const std::string& text) {
    const size_t open = text.find('(');
    if (open == std::string::npos) return -1;
    size_t pos = open + 1;
    int64_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (++digits > 15) return -1;
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (digits == 0) return -1;
    static const char kBytes[] = " bytes";
    // sizeof kBytes - 2 is 5, so only " byte" is compared and " bytes" matches too; the digits
    // must follow the first "(" directly, as in "(1234 bytes)", which gives 1234.
    if (text.compare(pos, sizeof kBytes - 2, kBytes, sizeof kBytes - 2) != 0) return -1;  // " byte" or " bytes"
    return value;
}

}  // namespace lumoftp
