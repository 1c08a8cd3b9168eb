/*
 * Tests the frame builder and its helpers against fixed expectations. The CRC is checked against a
 * nibble-at-a-time reference for every length up to 300 and for a run split in two, where the
 * first part's result seeds the second. Build drives CBPMessage in a fixed order: format, body
 * buffer, device id, body size, then CRC. Its output is compared byte for byte with hex frames.
 * Further tests cover buffer and capacity limits, refusal before formatting, copies sharing one
 * buffer, the reply body formatter, the header byte swap and the command and status names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "delvocore/BPMessage.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The frame CRC exactly as its definition reads, one nibble at a time.
uint16_t ReferenceCrc(const unsigned char* p, size_t n) {
    static const uint16_t T[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                                   0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};
    uint16_t c = 0;
    // Each byte is folded in two steps, high nibble first, each step shifting the register four
    // bits and XOR-ing in a table entry.
    for (size_t i = 0; i < n; ++i) {
        const unsigned b = p[i];
        c = static_cast<uint16_t>((c << 4) ^ T[b >> 4]);
        // The top nibble left after the first step, mixed with the byte's low nibble, picks the
        // second table entry.
        const unsigned k = c >> 12;
        c = static_cast<uint16_t>((c << 4) ^ T[k ^ (b & 0x0F)]);
    }
    return c;
}

Bytes Hex(const std::string& text) {
    Bytes out;
    // Two hex digits are read every three characters, so the text must be pairs separated by one
    // space. The i + 1 bound accepts a string with or without a trailing space: "4C 4A" and "4C 4A
    // " both give two bytes.
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds a frame in the documented calling order.
Bytes Build(unsigned char cmd, unsigned short seq, const TeshDevID_& dev, const Bytes& body) {
    unsigned char buf[1024];
    CBPMessage msg(buf, sizeof buf);
    EXPECT_TRUE(msg.FormatBPMessage(cmd, seq));
    unsigned char* b = nullptr;
    unsigned short cap = 0;
    EXPECT_TRUE(msg.GetBodyBuf(b, cap));
    // A formatted frame with an empty body already measures 16 bytes (see BufferLimits), so a
    // 1024-byte buffer leaves 1008 for the body.
    EXPECT_EQ(cap, 1008);
    std::memcpy(b, body.data(), body.size());
    msg.SetDevId(&dev);
    EXPECT_TRUE(msg.SetBPMessageBodySize(static_cast<int>(body.size())));
    EXPECT_TRUE(msg.Crc16BPMessage());
    // The copy takes the size the message reports, which counts header, body and the CRC written
    // last.
    return Bytes(buf, buf + msg.GetBPMessageSzie());
}

const TeshDevID_ kGateway{0x58, 20, 11, 28, 1};

TEST(BPFrameCrc, CheckValues) {
    EXPECT_EQ(BPFrameCrc16("123456789", 9), 0x8F5B);
    EXPECT_EQ(BPFrameCrc16("abc", 3), 0x958F);
    EXPECT_EQ(BPFrameCrc16("", 0), 0x0000);
    EXPECT_EQ(ReferenceCrc(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x8F5B);
}

TEST(BPFrameCrc, MatchesTheDefinitionForEveryLengthAndSplit) {
    std::mt19937 rng(12345);
    Bytes data(4096);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (size_t len = 0; len <= 300; ++len) {
        ASSERT_EQ(BPFrameCrc16(data.data(), len), ReferenceCrc(data.data(), len)) << len;
    }
    const uint16_t whole = ReferenceCrc(data.data(), data.size());
    EXPECT_EQ(BPFrameCrc16(data.data(), data.size()), whole);
    // The third argument continues a CRC from an earlier result, so every split point must
    // reproduce the whole-buffer value.
    for (size_t split : {1u, 7u, 8u, 9u, 1000u, 4095u}) {
        const uint16_t first = BPFrameCrc16(data.data(), split);
        EXPECT_EQ(BPFrameCrc16(data.data() + split, data.size() - split, first), whole) << split;
    }
}

TEST(CBPMessageGolden, ExamplesBuildByteForByte) {
    struct Case {
        const char* name;
        unsigned char cmd;
        unsigned short seq;
        TeshDevID_ dev;
        Bytes body;
        const char* frame;
    };
    // The broadcast device id is the one SetDevidFF fills in, not a literal.
    TeshDevID_ broadcast;
    SetDevidFF(&broadcast);
    unsigned char heartbeatBody[3];
    // FormatBPRBody writes the command byte, the status byte and then the extra bytes, returning
    // the count: 2 + 1 = 3 here.
    ASSERT_EQ(FormatBPRBody(heartbeatBody, sizeof heartbeatBody, CMD_HEARTBEAR, STATUS_SUCCESS,
                            reinterpret_cast<const unsigned char*>("\x05"), 1),
              3);
    unsigned char registerBody[2];
    ASSERT_EQ(FormatBPRBody(registerBody, sizeof registerBody, CMD_REGISTER, STATUS_SUCCESS, nullptr, 0), 2);

    const Case cases[] = {
        {"registration reply", CMD_ACK, 5, kGateway, Bytes(registerBody, registerBody + 2),
         "4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 10 00 39 00"},
        {"heartbeat reply", CMD_ACK, 7, kGateway, Bytes(heartbeatBody, heartbeatBody + 3),
         "4C 4A 01 FF 58 14 0B 1C 00 01 00 07 00 03 11 00 05 B2 AD"},
        {"gateway broadcast", CMD_RESTART_NETGATE, 1, broadcast, Bytes{0x01},
         "4C 4A 01 24 FF FF FF FF FF FF 00 01 00 01 01 6F 4A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Build(c.cmd, c.seq, c.dev, c.body), Hex(c.frame)) << c.name;
    }
}

TEST(CBPMessage, BufferLimits) {
    unsigned char buf[1024];
    std::memset(buf, 0xAA, sizeof buf);

    // A capacity of 15 is below the 16-byte minimum frame, so formatting fails and the buffer is
    // left untouched.
    CBPMessage tiny(buf, 15);
    EXPECT_EQ(tiny.FormatBPMessage(CMD_ACK, 1), 0);
    EXPECT_EQ(tiny.GetHeader(), nullptr);
    EXPECT_EQ(buf[0], 0xAA);  // nothing written

    CBPMessage exact(buf, 16);
    EXPECT_EQ(exact.FormatBPMessage(CMD_ACK, 1), 1);
    EXPECT_EQ(exact.GetBPMessageSzie(), 16);
    unsigned char* body = nullptr;
    unsigned short cap = 99;
    // With exactly 16 bytes there is no room for a body. The call fails and zeroes cap but does
    // not touch the out pointer.
    EXPECT_EQ(exact.GetBodyBuf(body, cap), 0);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(body, nullptr);  // out pointer untouched
    EXPECT_EQ(buf[4], 0xAA);   // device bytes left as they were

    CBPMessage full(buf, sizeof buf);
    ASSERT_TRUE(full.FormatBPMessage(CMD_DATA, 2));
    // 1009 is one past the 1008-byte room. It is refused, and the size stays at the empty frame's
    // 16.
    EXPECT_EQ(full.SetBPMessageBodySize(1009), 0);
    EXPECT_EQ(full.GetBPMessageSzie(), 16);
    EXPECT_EQ(full.SetBPMessageBodySize(-1), 0);
    EXPECT_EQ(full.SetBPMessageBodySize(1008), 1);
    EXPECT_EQ(full.GetBPMessageSzie(), 1024);
}

TEST(CBPMessage, UnformattedRefusesEverything) {
    unsigned char buf[64] = {};
    CBPMessage msg(buf, sizeof buf);
    unsigned char* body = nullptr;
    unsigned short cap = 0;
    EXPECT_EQ(msg.GetBodyBuf(body, cap), 0);
    EXPECT_EQ(msg.SetBPMessageBodySize(0), 0);
    EXPECT_EQ(msg.Crc16BPMessage(), 0);
    msg.SetDevId(&kGateway);
    EXPECT_EQ(msg.GetBPMessageSzie(), 0);
    for (unsigned char b : buf) EXPECT_EQ(b, 0);
}

TEST(CBPMessage, OutOfRangeCapacityIsClamped) {
    unsigned char buf[16];
    // A negative capacity must mean no room, not a large unsigned value.
    CBPMessage negative(buf, -1);  // must not become 65535
    EXPECT_EQ(negative.FormatBPMessage(CMD_ACK, 1), 0);

    std::vector<unsigned char> big(70000);
    CBPMessage huge(big.data(), static_cast<int>(big.size()));
    ASSERT_TRUE(huge.FormatBPMessage(CMD_ACK, 1));
    // The 70000-byte capacity is capped so the whole frame stays within 0xFFFF: body 0xFFFF - 16
    // fits, one more does not.
    EXPECT_EQ(huge.SetBPMessageBodySize(0xFFFF - 16), 1);
    EXPECT_EQ(huge.SetBPMessageBodySize(0xFFFF - 15), 0);
}

TEST(CBPMessage, CopiesShareTheBuffer) {
    unsigned char buf[32] = {};
    CBPMessage a(buf, sizeof buf);
    ASSERT_TRUE(a.FormatBPMessage(CMD_ACK, 9));
    // A copy points at the same buffer, so the body length set through b is read back through a.
    CBPMessage b = a;
    EXPECT_EQ(b.GetHeader(), reinterpret_cast<BPMessageHeader_*>(buf));
    ASSERT_TRUE(b.SetBPMessageBodySize(2));
    EXPECT_EQ(a.GetHeader()->BodyLen, 2);
}

TEST(FormatBPRBody, Capacities) {
    struct Case {
        int capacity;
        const unsigned char* ext;
        int extLen;
        int result;
    };
    const unsigned char ext[4] = {1, 2, 3, 4};
    // A call succeeds with 2 + extLen only when that fits the capacity. A negative length fails
    // even at capacity 0.
    const Case cases[] = {
        {2, nullptr, 0, 2}, {1, nullptr, 0, 0}, {6, ext, 4, 6},
        {5, ext, 4, 0},     {8, nullptr, 4, 6},  // a null pointer still counts its length
        {8, ext, 0, 2},     {8, ext, -2, 0},    {0, ext, -2, 0},
    };
    for (const Case& c : cases) {
        unsigned char buf[8];
        std::memset(buf, 0xEE, sizeof buf);
        const int r = FormatBPRBody(buf, c.capacity, CMD_SET_SESSION, STATUS_DEV_BUSY, c.ext, c.extLen);
        EXPECT_EQ(r, c.result) << c.capacity << "/" << c.extLen;
        if (r == 0) {
            EXPECT_EQ(buf[0], 0xEE);
        } else {
            EXPECT_EQ(buf[0], CMD_SET_SESSION);
            EXPECT_EQ(buf[1], STATUS_DEV_BUSY);
            // Extra bytes are compared only when a real pointer and positive length were given.
            if (c.ext != nullptr && c.extLen > 0) {
                EXPECT_EQ(std::memcmp(buf + 2, c.ext, c.extLen), 0);
            }
        }
    }
    // A null output buffer fails even with room to spare.
    EXPECT_EQ(FormatBPRBody(nullptr, 8, 0, 0, nullptr, 0), 0);
}

TEST(BPMessageHeader, ToLitterSwapsTheThreeFieldsOnly) {
    const Bytes wire = Hex("4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 ");
    BPMessageHeader_ h;
    std::memcpy(&h, wire.data(), sizeof h);
    // After one swap, serial, sequence number and body length read 1, 5 and 2, while the one-byte
    // Cmd and day keep their wire values.
    BPMessageHeader_tolitter(&h);
    EXPECT_EQ(h.Cmd, CMD_ACK);
    EXPECT_EQ(h.DevID.serial, 1);
    EXPECT_EQ(h.DevID.day, 28);
    EXPECT_EQ(h.SeqNo, 5);
    EXPECT_EQ(h.BodyLen, 2);
    // The swap is its own inverse: a second call restores the exact wire bytes.
    BPMessageHeader_tolitter(&h);
    EXPECT_EQ(std::memcmp(&h, wire.data(), sizeof h), 0);
}

TEST(BPCodes, NamesAndStatusWords) {
    EXPECT_STREQ(BPCmdName(CMD_ACK), "ACK");
    EXPECT_STREQ(BPCmdName(CMD_HEARTBEAR), "HEARTBEAR");
    // A code with no name gives a null pointer rather than a placeholder string.
    EXPECT_EQ(BPCmdName(0x77), nullptr);
    const char* words[] = {"成功", "系统忙", "设备未注册", "设备忙", "参数错误", "会话不存在", "未知"};
    for (int s = 0; s <= 6; ++s) EXPECT_STREQ(BPStatusWord(static_cast<uint8_t>(s)), words[s]);
    // Any status beyond the known range falls back to the same word as status 6.
    EXPECT_STREQ(BPStatusWord(0xFF), "未知");
}

}  // namespace
