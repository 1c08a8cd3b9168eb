// The control connection's reply reader and the numbers read from replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FtpReply.h"

using lumoftp::ControlReader;
using lumoftp::PassiveAddress;
using lumoftp::PasvResult;
using lumoftp::Reply;

namespace {

// Hands out a text in pieces of a fixed size, then the end of the stream.
class PieceSource final : public lumoftp::ByteSource {
public:
    // The whole stream is held up front, and `piece` caps how many bytes any single Read hands
    // out.
    PieceSource(std::string bytes, size_t piece) : m_bytes(std::move(bytes)), m_piece(piece) {}
    // The error out-parameter is left untouched; once every byte is handed out, each later call
    // returns 0.
    long Read(char* buffer, size_t size, int&) override {
        // The count is the smallest of the caller's buffer, the piece size and the bytes left. For
        // example, "220 ready\r\n" (11 bytes) in pieces of 7 reads 7, then 4, then 0. `m_pos`
        // never passes the end, so the subtraction cannot wrap.
        const size_t n = std::min({size, m_piece, m_bytes.size() - m_pos});
        std::copy_n(m_bytes.data() + m_pos, n, buffer);
        m_pos += n;
        return static_cast<long>(n);
    }

private:
    std::string m_bytes;
    size_t m_piece;
    size_t m_pos = 0;
};

// One stream and the replies it must yield, each as class digit, code and text.
struct ReplyCase {
    const char* name;
    std::string stream;
    std::vector<Reply> replies;  // read in this order
    bool endsInFailure;          // the read after them fails (always true at the end of the stream)
};

std::vector<ReplyCase> ReplyCases() {
    // A 5000-byte line is longer than the reader's buffer, per the case name. In these cases only
    // a line starting with the same code followed by a space ends a reply; lines like "230x", "
    // 230", "231" or "230-" do not. Line ends become "\n" in the text and the final terminator is
    // dropped. A stream that stops mid-line or mid-reply yields nothing.
    const std::string longLine(5000, 'x');
    return {
        {"one line", "220 ready\r\n", {{2, 220, "220 ready"}}, true},
        {"bare LF and CR LF", "331 pw\n230 ok\r\n", {{3, 331, "331 pw"}, {2, 230, "230 ok"}}, true},
        {"several lines read to their end",
         "230-Welcome\r\n230x no\r\n 230 no\r\n231 no\r\n230-still\r\n230 Logged in.\r\n200 next\r\n",
         {{2, 230, "230-Welcome\n230x no\n 230 no\n231 no\n230-still\n230 Logged in."}, {2, 200, "200 next"}},
         true},
        {"lines without a code inside a reply", "220-a\r\nplain\r\n220 \r\n", {{2, 220, "220-a\nplain\n220 "}}, true},
        {"a line longer than the buffer", "550 " + longLine + "\r\n", {{5, 550, "550 " + longLine}}, true},
        {"first character no digit", "hello\r\n", {{0, 0, "hello"}}, true},
        {"short line", "2\r\n", {{2, 2, "2"}}, true},
        {"closed in the middle of a reply", "230-Welcome\r\n230-half a li", {}, true},
        {"closed in the middle of a line", "220 rea", {}, true},
    };
}

// Each case is read in pieces from 1 byte to more than the whole stream. Line ends, including a CR
// LF pair, therefore land inside a piece, across pieces, or all in one read.
TEST(FtpReplyReader, ReadsRepliesInAnyPieces) {
    for (const ReplyCase& c : ReplyCases()) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            PieceSource source(c.stream, piece);
            ControlReader reader(source);
            for (const Reply& want : c.replies) {
                Reply got;
                // ASSERT returns from the whole test, so one missing reply skips every remaining
                // case and piece size.
                ASSERT_TRUE(reader.ReadReply(got));
                EXPECT_EQ(got.klass, want.klass);
                EXPECT_EQ(got.code, want.code);
                EXPECT_EQ(got.text, want.text);
            }
            // After the expected replies, one more read must fail: either the stream has ended, or
            // only a truncated reply is left.
            Reply rest;
            EXPECT_FALSE(reader.ReadReply(rest));
        }
    }
}

// Lines of one reply run past twice kMaxReplyBytes before the final "230 end" line. The reader
// must give up before reaching it.
TEST(FtpReplyReader, RefusesAReplyThatNeverEnds) {
    // A peer that sends lines of a multi-line reply for ever: the reader stops
    // at its limit instead of holding every byte.
    std::string stream = "230-start\r\n";
    while (stream.size() <= 2 * ControlReader::kMaxReplyBytes) stream += "230-more and more\r\n";
    PieceSource source(stream + "230 end\r\n", 4096);
    ControlReader reader(source);
    Reply reply;
    EXPECT_FALSE(reader.ReadReply(reply));
    // Whatever text the failed read left in the reply is still bounded by the limit.
    EXPECT_LE(reply.text.size(), ControlReader::kMaxReplyBytes);
}

// Six comma-separated numbers inside parentheses give four address parts and a port of
// first*256+second. For example, 19*256+137 = 5001 and 255*256+255 = 65535. Spaces around numbers
// and text after ')' are accepted. A missing parenthesis is kNoParentheses. A part over 255, five
// or seven numbers, port 0, an empty field, a leading zero, a minus sign or empty parentheses is
// kBadNumbers.
TEST(FtpPassiveReply, ReadsAddressAndPort) {
    struct Case {
        const char* text;
        PasvResult result;
        const char* host;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,5,19,137)", PasvResult::kOk, "192.168.1.5", 5001},
        {"227 Entering Passive Mode (127,0,0,1,0,21).", PasvResult::kOk, "127.0.0.1", 21},
        {"227 =( 10, 0, 0, 9 , 255,255 )", PasvResult::kOk, "10.0.0.9", 65535},
        {"227 Entering Passive Mode 192,168,1,5,19,137", PasvResult::kNoParentheses, "", 0},
        {"227 Entering Passive Mode (192,168,1,5,19,137", PasvResult::kNoParentheses, "", 0},
        {"227 Entering Passive Mode 192,168,1,5,19,137)", PasvResult::kNoParentheses, "", 0},
        {"227 (192,168,1,256,19,137)", PasvResult::kBadNumbers, "", 0},
        {"227 (192,168,1,5,19)", PasvResult::kBadNumbers, "", 0},
        {"227 (192,168,1,5,19,137,1)", PasvResult::kBadNumbers, "", 0},
        {"227 (192,168,1,5,0,0)", PasvResult::kBadNumbers, "", 0},
        {"227 (192,168,,5,19,137)", PasvResult::kBadNumbers, "", 0},
        {"227 (0192,168,1,5,19,137)", PasvResult::kBadNumbers, "", 0},
        {"227 (-1,168,1,5,19,137)", PasvResult::kBadNumbers, "", 0},
        {"227 ()", PasvResult::kBadNumbers, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PassiveAddress address;
        EXPECT_EQ(lumoftp::ParsePassiveReply(c.text, address), c.result);
        // The address is checked only on kOk; these cases expect nothing of it after a failure.
        if (c.result == PasvResult::kOk) {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        }
    }
}

// The size is a number followed by "byte" or "bytes" inside parentheses. The result is -1 when
// there are no parentheses, when they hold a name, an address or a bare number, or when the digits
// overflow int64: 20 digits exceed the 19-digit maximum.
TEST(FtpAnnouncedSize, ReadsTheBytesInParentheses) {
    struct Case {
        const char* text;
        int64_t size;
    } cases[] = {
        {"150 Opening BINARY mode data connection for a.bin (1234 bytes).", 1234},
        {"150 Opening data connection (1 byte)", 1},
        {"150 Opening data connection (0 bytes)", 0},
        {"150 Opening data connection for a.bin.", -1},
        {"150 Opening data connection (a.bin)", -1},
        {"150 Opening data connection (127,0,0,1,4,1)", -1},
        {"150 Opening data connection (1234)", -1},
        {"150 (99999999999999999999 bytes)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lumoftp::ParseAnnouncedSize(c.text), c.size);
    }
}

}  // namespace
