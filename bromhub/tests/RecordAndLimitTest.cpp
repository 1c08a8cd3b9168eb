// The two conversions of bytes from outside and from the host: the 16-byte
// result record of callback 5 from the engine's converted record, and the
// limit texts of the scoring sessions in the encoded decimal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LimitText.h"
#include "ResultRecord.h"
#include "delvocore/TLVData.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bromhub::EncodeLimitText;
using bromhub::FillBromResultRecord;

// The six-byte id that starts every engine value and every record, so each case only spells out
// the bytes after it.
const Bytes kId = {0x58, 20, 11, 28, 0x34, 0x12};  // serial 0x1234 in host (little-endian) order

Bytes WithId(Bytes tail) {
    Bytes v = kId;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Copies the host's own byte order, so the expected bytes match whatever the record holds
// natively; on a little-endian host 0x0102 becomes {0x02, 0x01}.
Bytes U16(uint16_t n) {
    Bytes b(2);
    std::memcpy(b.data(), &n, 2);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the expected float fields in the host's own representation, so the comparison is byte for
// byte.
Bytes F32(float f) {
    Bytes b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

// Fills a record from one engine value and returns its 16 bytes, failing the test if the fill
// refuses the value.
Bytes RecordOf(uint8_t type, const Bytes& value) {
    BromResultRecord_ r;
    // The 0xEE pattern makes any byte the fill leaves untouched show up, so expected zeros prove
    // the fill writes every unnamed byte.
    std::memset(&r, 0xEE, sizeof r);
    EXPECT_TRUE(FillBromResultRecord(type, value.data(), static_cast<int>(value.size()), &r)) << int(type);
    return Bytes(r.Bytes, r.Bytes + sizeof r.Bytes);
}

struct RecordCase {
    const char* what;
    uint8_t type;
    Bytes value;     // the engine's converted value
    Bytes expected;  // all 16 bytes
};

// In the first status case, 0x80|40 sets the top bit as the charging flag, and the low seven bits,
// 40, times 0.04 give 1.6 V. In score 12.5, 0x01 is one decimal and 0x7D is 125, and 0x82 adds the
// sign bit to two decimals.
TEST(ResultRecord, EachTypeAsTheLayoutSaysWithUnnamedBytesZero) {
    const std::vector<RecordCase> cases = {
        {"status: 1.6 V, charging, signal 0xC5, answer 0x0102; the input state is not passed", TLV_TYPE_DEVSTATUS,
         WithId(Cat({{2, 0x80 | 40, 0xC5}, U16(0x0102)})),
         Cat({kId, F32(static_cast<float>(40) * 0.04f), {1, 0xC5}, U16(0x0102), {0, 0}})},
        {"status: not charging", TLV_TYPE_DEVSTATUS, WithId(Cat({{0, 0x7F, 1}, U16(7)})),
         Cat({kId, F32(static_cast<float>(0x7F) * 0.04f), {0, 1}, U16(7), {0, 0}})},
        {"remote control", TLV_TYPE_REMOTECTRL, WithId({9, 0x21}), Cat({kId, {9, 0x21}, Bytes(8, 0)})},
        {"timer", TLV_TYPE_TIMER, WithId(U16(300)), Cat({kId, U16(300), Bytes(8, 0)})},
        {"vote key 8", TLV_TYPE_VOTE, WithId({8}), Cat({kId, {8}, Bytes(9, 0)})},
        {"vote key 9 is 0", TLV_TYPE_VOTE, WithId({9}), Cat({kId, Bytes(10, 0)})},
        {"vote no key (255) is 0", TLV_TYPE_VOTE, WithId({255}), Cat({kId, Bytes(10, 0)})},
        {"multiple selection: options 1 and 9 give 1", TLV_TYPE_MSELECT, WithId({0x01, 0x01}),
         Cat({kId, {1, 0, 0, 0}, Bytes(6, 0)})},
        {"multiple selection: options 1 to 8", TLV_TYPE_MSELECT, WithId({0xFF, 0xFF}),
         Cat({kId, {0xFF, 0, 0, 0}, Bytes(6, 0)})},
        {"score 12.5", TLV_TYPE_PF, WithId({0x01, 0, 0, 0x7D}), Cat({kId, F32(12.5f), Bytes(6, 0)})},
        {"score -0.25", TLV_TYPE_PF, WithId({0x82, 0, 0, 0x19}), Cat({kId, F32(-0.25f), Bytes(6, 0)})},
        {"race", TLV_TYPE_QIANGDA, WithId(U16(1234)), Cat({kId, U16(1234), Bytes(8, 0)})},
        {"exam election key 3, question 2", TLV_TYPE_KSXUANJU, WithId(Cat({{3}, U16(2)})),
         Cat({kId, {3}, U16(2), Bytes(7, 0)})},
        {"exam election no key", TLV_TYPE_KSXUANJU, WithId(Cat({{255}, U16(5)})), Cat({kId, {0}, U16(5), Bytes(7, 0)})},
        {"exam choice mask 0x0203, question 1", TLV_TYPE_KSXUANZE, WithId(Cat({{0x03, 0x02}, U16(1)})),
         Cat({kId, {3, 0, 0, 0}, U16(1), Bytes(4, 0)})},
        {"exam scoring 100, question 40", TLV_TYPE_KSPF, WithId(Cat({{0, 0, 0, 100}, U16(40)})),
         Cat({kId, F32(100.0f), U16(40), Bytes(4, 0)})},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: a wrongly sized expectation would otherwise fail with a
        // confusing byte diff.
        ASSERT_EQ(c.expected.size(), 16u);
        EXPECT_EQ(RecordOf(c.type, c.value), c.expected);
    }
}

// Runs every one of the 256 type codes. A value length of zero means the type is never passed to
// the host.
TEST(ResultRecord, TypesNotForTheHostAndShortValuesAreNotPassed) {
    const Bytes longValue(64, 0x11);
    for (int type = 0; type < 256; ++type) {
        const int needed = bromhub::BromResultValueLength(static_cast<uint8_t>(type));
        // Left uninitialized on purpose: the zero checks below only hold if a refusal clears the
        // whole record itself.
        BromResultRecord_ r;
        const bool passed = FillBromResultRecord(static_cast<uint8_t>(type), longValue.data(), 64, &r);
        EXPECT_EQ(passed, needed != 0) << type;
        if (needed == 0) {
            EXPECT_EQ(Bytes(r.Bytes, r.Bytes + 16), Bytes(16, 0)) << type;
            continue;
        }
        // For every passed type, the required length must equal the engine's own value length. One
        // byte short is refused and leaves the record zeroed.
        EXPECT_EQ(needed, TLV_ValueLength(static_cast<uint8_t>(type))) << type;
        EXPECT_FALSE(FillBromResultRecord(static_cast<uint8_t>(type), longValue.data(), needed - 1, &r)) << type;
        EXPECT_EQ(Bytes(r.Bytes, r.Bytes + 16), Bytes(16, 0)) << type;
    }
    BromResultRecord_ r;
    EXPECT_FALSE(FillBromResultRecord(TLV_TYPE_NORESULT, longValue.data(), 8, &r));
    // A null value is refused even when its stated length is enough for a vote.
    EXPECT_FALSE(FillBromResultRecord(TLV_TYPE_VOTE, nullptr, 7, &r));
}

struct LimitCase {
    const char* text;
    bool accepted;
    Bytes bytes;
};

// Byte 0 holds the count of digits after the point, with 0x80 as the sign. Bytes 1 to 3 hold the
// magnitude big-endian, so 16777.215 is {0x03, 0xFF, 0xFF, 0xFF}. Digits are read exactly, never
// through a float, and at most 15 may follow the point.
TEST(LimitText, EncodedDecimalsAndRefusals) {
    const std::vector<LimitCase> cases = {
        {"2.5", true, {0x01, 0, 0, 0x19}},
        {"-1.5", true, {0x81, 0, 0, 0x0F}},
        {"-5", true, {0x00, 0, 0, 0x05}},  // without a point the sign is not sent
        {"12.5", true, {0x01, 0, 0, 0x7D}},
        {"-0.25", true, {0x82, 0, 0, 0x19}},
        {"100", true, {0x00, 0, 0, 0x64}},
        {"-5.0", true, {0x81, 0, 0, 0x32}},
        {"5.", true, {0x00, 0, 0, 0x05}},
        {"+2.5", true, {0x01, 0, 0, 0x19}},
        {".5", true, {0x01, 0, 0, 0x05}},  // the point first: still five tenths
        {"-.5", true, {0x81, 0, 0, 0x05}},
        {"-0.0", true, {0x01, 0, 0, 0x00}},  // no sign on zero
        {"0.1", true, {0x01, 0, 0, 0x01}},
        {"0.53", true, {0x02, 0, 0, 53}},   // exact: 0.53 as a float times 100 truncates to 52
        {"2.10", true, {0x02, 0, 0, 210}},  // (209 through a float)
        {"16777.215", true, {0x03, 0xFF, 0xFF, 0xFF}},
        {"16777215", true, {0x00, 0xFF, 0xFF, 0xFF}},
        {"0.000000000000001", true, {0x0F, 0, 0, 0x01}},  // 15 digits after the point
        {"", true, {0, 0, 0, 0}},
        {"abc", false, {0, 0, 0, 0}},
        {"1.2.3", false, {0, 0, 0, 0}},
        {"1e999", false, {0, 0, 0, 0}},
        {"1e2", false, {0, 0, 0, 0}},
        {"0.0000000000000001", false, {0, 0, 0, 0}},  // 16 digits after the point
        {"16777216", false, {0, 0, 0, 0}},            // does not fit 24 bits
        {"99999999999999999999999", false, {0, 0, 0, 0}},
        {"-", false, {0, 0, 0, 0}},
        {".", false, {0, 0, 0, 0}},
        {" 2.5", false, {0, 0, 0, 0}},
        {"2.5 ", false, {0, 0, 0, 0}},
        {"--1", false, {0, 0, 0, 0}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Prefilled so that both refusals and the empty text can be seen to write all four bytes
        // as zero.
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(EncodeLimitText(c.text, out), c.accepted);
        EXPECT_EQ(Bytes(out, out + 4), c.bytes);
    }
    // A null text is accepted like the empty text and encodes as zero.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(EncodeLimitText(nullptr, out));
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0));
}

}  // namespace
