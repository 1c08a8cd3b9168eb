/*
 * Exercises tallyctl's decode command in-process. ParseHexText is tested on its own, and RunDecode
 * is fed hex as arguments or on standard input. The tests check its exact output and its exit
 * status: 0 when every frame decodes, 1 when a frame is reported bad, and 2 for input errors,
 * which give one stderr line and no stdout. They also check that scanning continues past garbage
 * and bad frames.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Decode.h"

namespace {

// What one RunDecode call returned, and what it wrote to each of its two output streams.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Uses in-memory streams, so no process or terminal is involved; stdinText is only read as input
// by the tests that pass no arguments.
Result Decode(const std::vector<std::string>& args, const std::string& stdinText = "") {
    std::istringstream in(stdinText);
    std::ostringstream out, err;
    const int status = tallyctl::RunDecode(args, in, out, err);
    return {status, out.str(), err.str()};
}

// Two whole reply frames, reused across tests; the second has no spaces inside most byte groups,
// which shows that the parser only needs hex digits in pairs.
const char kRegisterReply[] = "4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 10 00 39 00";
const char kHeartbeatReply[] = "4C4A01FF58140B1C0001000700031100 05B2AD";

TEST(ParseHexText, AcceptsDumpsAndRejectsTheRest) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    // Any whitespace between byte pairs is accepted; empty text succeeds with zero bytes, leaving
    // RunDecode to report that there is no frame. Refusals: a non-hex digit, a lone trailing
    // digit, a 0x prefix and a comma separator.
    const Case cases[] = {
        {"4C 4A 01", true, {0x4C, 0x4A, 0x01}},
        {"4c4a01", true, {0x4C, 0x4A, 0x01}},
        {"  4C4A\r\n\t01 ", true, {0x4C, 0x4A, 0x01}},
        {"", true, {}},
        {"4C 4G", false, {}},
        {"4C 4", false, {}},
        {"0x4C", false, {}},
        {"4C,4A", false, {}},
    };
    // On success the bytes are compared; on failure only a non-empty error is required, and out is
    // not inspected.
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_EQ(tallyctl::ParseHexText(c.text, out, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(Decode, RegistrationReplyFromArguments) {
    // The two arguments form one byte stream: 8 bytes plus 10 bytes decode as a single 18-byte
    // frame split across them.
    const Result r = Decode({"4C 4A 01 FF 58 14 0B 1C", "00 01 00 05 00 02 10 00 39 00"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The whole output is compared, non-ASCII status text included, so any change to the decode
    // layout must be made here too.
    EXPECT_EQ(r.out,
              "frame 1: 18 bytes\n"
              "  version    0x01\n"
              "  command    0xFF ACK\n"
              "  device     [HEX]58-140B1C-01  [DEC]88-201128-01\n"
              "  SeqNo      5\n"
              "  body       2 bytes\n"
              "             10 00\n"
              "  CRC        ok 0x3900\n"
              "  ResCmd     0x10 REGISTER\n"
              "  StatusCode 0x00 成功\n");
}

TEST(Decode, SeveralFramesFromStandardInputWithGarbage) {
    // "00 11" before the frames and "FF" after them are skipped without an error. Frame numbers
    // count whole frames only: 1 and 2.
    const Result r = Decode({}, std::string("00 11\n") + kRegisterReply + "\n" + kHeartbeatReply + "\nFF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("frame 1: 18 bytes"), std::string::npos);
    EXPECT_NE(r.out.find("frame 2: 19 bytes"), std::string::npos);
    EXPECT_NE(r.out.find("ResCmd     0x11 HEARTBEAR"), std::string::npos);
}

TEST(Decode, BadCrcShowsTheExpectedValue) {
    // The registration reply with its last byte changed from 00 to 01 gives status 1. The CRC line
    // shows both the received and the computed value, and the fields before it still print.
    const Result r = Decode({"4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 10 00 39 01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("CRC        BAD 0x3901, expected 0x3900"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SeqNo      5"), std::string::npos) << r.out;
}

TEST(Decode, OversizedHeaderIsReportedAndScanningGoesOn) {
    // A header announcing a body over the limit is reported, and the scan resyncs on the good
    // reply that follows; the run still ends with status 1.
    const Result r = Decode({"4C4A 0100 FFFFFFFFFFFF 0000 FFFF", kRegisterReply});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("body length 65535 exceeds 2032"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("StatusCode 0x00 成功"), std::string::npos) << r.out;
}

TEST(Decode, ErrorsGiveOneLineAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        std::string error;
    };
    // Hex errors quote the offending token: the whole argument "ZZ", or the trailing "0" read from
    // stdin. Input with no complete frame reports its byte count: 3, 0 for no input, or 9 for a
    // cut-off header.
    const Case cases[] = {
        {{"4C", "ZZ"}, "", "tallyctl decode: not hex: \"ZZ\"\n"},
        {{}, "4C 4A 0", "tallyctl decode: odd number of hex digits in \"0\"\n"},
        {{"00 01 02"}, "", "tallyctl decode: no whole frame in 3 bytes of input\n"},
        {{}, "", "tallyctl decode: no whole frame in 0 bytes of input\n"},
        {{"4C 4A 01 FF 58 14 0B 1C 00"}, "", "tallyctl decode: no whole frame in 9 bytes of input\n"},
    };
    for (const Case& c : cases) {
        const Result r = Decode(c.args, c.stdinText);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Decode, UnfinishedFrameAtTheEndIsNoted) {
    // A partial frame after a good one keeps status 0; only a note with the leftover count (3
    // bytes) goes to stderr.
    const Result r = Decode({kRegisterReply, "4C 4A 01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tallyctl decode: 3 bytes at the end do not form a whole frame\n");
}

}  // namespace
