#pragma once

// The FTP control connection's text side: reading replies line by line from a
// byte source (a socket, or a test's bytes in pieces) and reading the numbers
// that some replies carry (the passive address of "227", the size that a
// "150" may announce). Nothing here touches a socket, so every piece can be
// fed bytes of any shape.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumoftp {

// Where the reply reader takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most `size` bytes into `buffer`: the number read (> 0), 0 at the
    // end of the stream, or -1 on a failure (a time limit, a reset), with the
    // errno value in `error`.
    virtual long Read(char* buffer, size_t size, int& error) = 0;
};

// One reply: the class (first digit 1 to 5; 0 when the first character is no
// digit), the code (the first line's leading number) and its lines.
struct Reply {
    int klass = 0;
    int code = 0;
    std::string text;  // every line without its CR LF, joined by '\n'
};

// The reading side of the control connection: a 4096-byte buffer over a byte
// source, handing out lines (ended by LF, a CR before it removed) and whole
// replies.
class ControlReader {
public:
    static constexpr size_t kBufferSize = 4096;
    // A reply longer than this (all lines together) is a read failure: a peer
    // that never ends its reply cannot make the client hold its bytes forever.
    static constexpr size_t kMaxReplyBytes = 1u << 20;

    explicit ControlReader(ByteSource& source) : m_source(source) {}

    // Reads one line into `line`. False when the stream ends (also in the
    // middle of a line), the source fails, or the line would pass `maxBytes`.
    bool ReadLine(std::string& line, size_t maxBytes);

    // Reads one reply: the first line gives class and code; a first line whose
    // fourth character is '-' opens a reply of several lines, which ends with
    // the line whose fourth character is a space and whose leading number is
    // the first line's code. False on any read failure (reply then holds what
    // was read).
    bool ReadReply(Reply& reply);

    // The errno of the last failure of the source (0 for an end of stream or
    // an over-long reply).
    int LastError() const { return m_error; }

private:
    ByteSource& m_source;
    char m_buffer[kBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    int m_error = 0;
};

// The leading decimal number of a line (at most nine digits); -1 when the
// line does not start with a digit.
int LeadingNumber(const std::string& line);

// The passive address of a "227" reply: six numbers 0 to 255 separated by
// commas between "(" and ")": h1,h2,h3,h4,p1,p2 for the address h1.h2.h3.h4
// and the port p1 * 256 + p2.
struct PassiveAddress {
    std::string host;  // dotted
    uint16_t port = 0;
};
enum class PasvResult {
    kOk,
    kNoParentheses,  // no "(" or no ")" after it
    kBadNumbers,     // not six numbers 0 to 255, or port 0
};
PasvResult ParsePassiveReply(const std::string& text, PassiveAddress& address);

// The size that a "150" reply announces as "(<digits> bytes)"; -1 when it
// announces none (or a number too large to be a size).
int64_t ParseAnnouncedSize(const std::string& text);

}  // namespace lumoftp
