// The simulator's session, record and keypad bodies against byte examples of
// the wire protocol.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "gatewaysim/Records.h"

namespace gatewaysim {
namespace {

using test::Of;

// Laid out as 58 14 0B 1C 00 01 in the golden records below: four single bytes, then the last
// field as two bytes, high byte first.
const DeviceId kKeypad{0x58, 20, 11, 28, 1};

// The cases fix the wire form. The first byte holds the sign in its top bit and the count of
// decimal digits below it. The next three bytes hold the magnitude, high byte first. So 82 00 00
// 19 is minus 25 with two digits, which is -0.25, and 01 00 00 7D is 125 with one digit, which is
// 12.5.
TEST(Decimal, WireFormAndScaling) {
    const struct {
        const char* wire;
        double value;
    } cases[] = {{"01 00 00 7D", 12.5}, {"82 00 00 19", -0.25}, {"00 00 00 64", 100}, {"00 FF FF FF", 16777215}};
    for (const auto& c : cases) {
        const Bytes w = Of(c.wire);
        const Decimal d = Decimal::FromWire(w.data());
        EXPECT_DOUBLE_EQ(d.Value(), c.value) << c.wire;
        EXPECT_EQ(Hex(d.ToWire()), c.wire);
        // Word packs the four wire bytes into one 32-bit value, high byte first, and FromWord must
        // give back an equal Decimal.
        EXPECT_EQ(Decimal::FromWord(d.Word()), d);
    }
    EXPECT_EQ(Decimal::FromWire(Of("01 00 00 7D").data()).Word(), 0x0100007Du);

    // Scaled to other digits, rounded down or up as asked, also below zero.
    const struct {
        Decimal d;
        // The target count of decimal digits. The result is the value times ten to that power, as
        // an integer.
        uint8_t to;
        int64_t down, up;
    } scaled[] = {
        {{false, 1, 125}, 0, 12, 13},   // 12.5
        {{true, 1, 125}, 0, -13, -12},  // -12.5
        {{false, 0, 7}, 2, 700, 700},   // 7 -> 7.00
        {{true, 2, 25}, 1, -3, -2},     // -0.25
        {{false, 0, 0xFFFFFF}, 15, int64_t{1} << 40, int64_t{1} << 40},
    };
    for (const auto& c : scaled) {
        // Down and up act as floor and ceiling, also below zero. At zero digits, -12.5 gives -13
        // down and -12 up. At one digit, -0.25 becomes -2.5, which gives -3 and -2.
        EXPECT_EQ(c.d.Scaled(c.to, false), c.down) << c.d.Value() << " to " << int(c.to);
        EXPECT_EQ(c.d.Scaled(c.to, true), c.up) << c.d.Value() << " to " << int(c.to);
    }
}

// A session body is an identifier byte, a kind byte, then parameters whose length is fixed by the
// kind.
TEST(SetSession, DecodesEveryKindAndRefusesTheRest) {
    // A multiple selection, identifier 7: letters, five options, choose two.
    SessionRequest r;
    ASSERT_EQ(DecodeSetSession(Of("07 02 01 05 02"), r), SessionDecode::kOk);
    EXPECT_EQ(r.sessionId, 7);
    EXPECT_EQ(r.mode, mode::kMultiSelect);
    EXPECT_EQ(Hex(r.params), "01 05 02");
    EXPECT_EQ(Hex(EncodeSetSession(r)), "07 02 01 05 02");

    const uint8_t kinds[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x24};
    // lengths[i] is the parameter count for kinds[i]. Each kind must decode at exactly that length
    // and give kBadLength at one byte more and at one byte fewer.
    const size_t lengths[] = {1, 3, 3, 10, 6, 1, 5, 5, 12, 5, 1};
    for (size_t i = 0; i < std::size(kinds); ++i) {
        // The parameters are left zero, since only their count is checked here.
        Bytes body(2 + lengths[i], 0);
        body[0] = 1;
        body[1] = kinds[i];
        EXPECT_EQ(DecodeSetSession(body, r), SessionDecode::kOk) << SessionKindName(kinds[i]);
        Bytes longer = body;
        longer.push_back(0);
        EXPECT_EQ(DecodeSetSession(longer, r), SessionDecode::kBadLength) << SessionKindName(kinds[i]);
        const Bytes shorter(body.begin(), body.end() - 1);
        EXPECT_EQ(DecodeSetSession(shorter, r), SessionDecode::kBadLength) << SessionKindName(kinds[i]);
    }
    // An empty body reports an unknown kind, while a lone identifier byte reports a bad length.
    // Kinds 05 and FF are outside the table.
    EXPECT_EQ(DecodeSetSession({}, r), SessionDecode::kUnknownKind);
    EXPECT_EQ(DecodeSetSession(Of("01"), r), SessionDecode::kBadLength);
    EXPECT_EQ(DecodeSetSession(Of("01 05 00 00 00"), r), SessionDecode::kUnknownKind);
    EXPECT_EQ(DecodeSetSession(Of("01 FF"), r), SessionDecode::kUnknownKind);

    // In a vote session the second parameter byte picks the answer record: 1 gives a race record
    // and 2 a vote record. A homework-out session gives no record type.
    SessionRequest race{1, mode::kVote, Of("00 01 00")};
    EXPECT_EQ(AnswerRecordType(race), tlv::kRace);
    race.params = Of("00 02 01");
    EXPECT_EQ(AnswerRecordType(race), tlv::kVote);
    EXPECT_FALSE(AnswerRecordType({1, mode::kHomeworkOut, Of("00 04 01 00 04")}));

    // Automatic tests: the simulation is the low half of byte 1.
    const struct {
        const char* params;
        std::optional<uint8_t> type;
    } autoTests[] = {
        {"00 00 C8 05 00 00", tlv::kVote},         {"00 01 C8 05 00 00", tlv::kScore},
        {"00 02 C8 05 01 2C", tlv::kExamElection}, {"00 F2 00 00 00 01", tlv::kExamElection},
        {"00 03 C8 05 00 00", std::nullopt},
    };
    // F2 still maps to an exam election because only its low half, 2, is read. A simulation of 3
    // maps to no record type.
    for (const auto& c : autoTests) {
        EXPECT_EQ(AnswerRecordType({1, mode::kAutoTest, Of(c.params)}), c.type) << c.params;
    }
    // Traced: flags 09, simulation 2 from the low half of 12, press window C8 = 200 ms, every 05,
    // and items 01 2C = 300, high byte first.
    const std::optional<AutoTestParams> a = DecodeAutoTest({1, mode::kAutoTest, Of("09 12 C8 05 01 2C")});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flags, 0x09);
    EXPECT_EQ(a->simulation, 2);
    EXPECT_EQ(a->pressWindowMs, 200);
    EXPECT_EQ(a->every, 5);
    EXPECT_EQ(a->items, 300);
    // Five parameter bytes instead of six, or a session that is not an automatic test, give no
    // parameters.
    EXPECT_FALSE(DecodeAutoTest({1, mode::kAutoTest, Of("00 02 C8 05 01")}));
    EXPECT_FALSE(DecodeAutoTest({1, mode::kVote, Of("00 02 C8 05 01 2C")}));
}

// A record is a type byte, a length byte counting what follows, the six keypad bytes, then the
// value. A vote's length of 07 is six id bytes plus one value byte.
TEST(AnswerRecords, GoldenBytesOfEveryAnswerType) {
    const struct {
        uint8_t type;
        uint32_t value;
        // Only the exam types carry a question, as two bytes high first after the value. The other
        // types encode without it.
        uint16_t question;
        const char* bytes;
    } cases[] = {
        {tlv::kVote, 3, 0, "20 07 58 14 0B 1C 00 01 03"},
        {tlv::kMultiSelect, 0x0105, 0, "21 08 58 14 0B 1C 00 01 05 01"},  // mask least significant byte first
        {tlv::kScore, 0x8200'0019, 0, "22 0A 58 14 0B 1C 00 01 82 00 00 19"},
        {tlv::kRace, 300, 0, "23 08 58 14 0B 1C 00 01 01 2C"},
        {tlv::kExamElection, 2, 0, "30 09 58 14 0B 1C 00 01 02 00 00"},  // the first question is 0
        {tlv::kExamChoice, 0x8001, 0x0102, "31 0A 58 14 0B 1C 00 01 01 80 01 02"},
        {tlv::kExamScore, 0x0100'007D, 9, "32 0C 58 14 0B 1C 00 01 01 00 00 7D 00 09"},
    };
    // Values are laid out per type. The race value 300 is 01 2C, high first, while the
    // multiple-selection mask goes low byte first. Score and exam score use the four Decimal wire
    // bytes, and exam choice's 0x8001 appears as 01 80.
    for (const auto& c : cases) {
        const Bytes r = EncodeAnswerRecord(c.type, kKeypad, c.value, c.question);
        EXPECT_EQ(Hex(r), c.bytes);
        // RecordValueLength counts everything after the type and length bytes, so the whole record
        // is two bytes longer.
        EXPECT_EQ(r.size(), 2 + RecordValueLength(c.type));
        // Read back through a data body.
        const std::optional<DataBody> d = DecodeDataBody(EncodeDataBody(5, {r}));
        ASSERT_TRUE(d);
        ASSERT_EQ(d->records.size(), 1u);
        EXPECT_EQ(d->records[0].Keypad(), kKeypad);
        EXPECT_EQ(d->records[0].AnswerValue(), c.value);
        // Non-exam records read back question 0, though they hold no question bytes.
        EXPECT_EQ(d->records[0].Question(), IsExamType(c.type) ? c.question : 0);
    }
    // The keypad id is followed by the remaining fields in order, with 0x0102 written as 01 02.
    const Bytes status = EncodeStatusValue({kKeypad, 2, 0x85, 0xC4, 0x0102});
    EXPECT_EQ(Hex(status), "58 14 0B 1C 00 01 02 85 C4 01 02");
}

// A data body is a session identifier, a record count, then the records. The count is only an
// upper bound, so fewer records than counted is no error.
TEST(DataBody, WalkedAsAReceiverWalksIt) {
    const Bytes vote = Of("20 07 58 14 0B 1C 00 01 03");
    const struct {
        const char* what;
        Bytes body;
        size_t records;
        bool overrun;
    } cases[] = {
        {"two records", Of("05 02 20 07 58 14 0B 1C 00 01 03 20 07 58 14 0B 1C 00 01 04"), 2, false},
        {"count 3, two records", Of("05 03 20 07 58 14 0B 1C 00 01 03 20 07 58 14 0B 1C 00 01 04"), 2, false},
        {"count 1, two records", Of("05 01 20 07 58 14 0B 1C 00 01 03 20 07 58 14 0B 1C 00 01 04"), 1, false},
        {"a record of length 200 in a body of 50 bytes",
         [] {
             // Declares a record of length C8 = 200 inside a body padded with zeros to 50 bytes.
             Bytes b = Of("05 02 20 C8");
             b.resize(50, 0);
             return b;
         }(),
         0, true},
        {"second record's length one past the end", Of("05 02 20 07 58 14 0B 1C 00 01 03 20 08 58 14 0B 1C 00 01 04"),
         1, true},
        {"a lone type byte at the end", Of("05 02 20 07 58 14 0B 1C 00 01 03 20"), 1, true},
        {"no records", Of("05 00"), 0, false},
    };
    for (const auto& c : cases) {
        const std::optional<DataBody> d = DecodeDataBody(c.body);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->sessionId, 5) << c.what;
        EXPECT_EQ(d->records.size(), c.records) << c.what;
        // overrun is set when a record's length byte, or a lone type byte, reaches past the end of
        // the body. Records decoded before that point are kept.
        EXPECT_EQ(d->overrun, c.overrun) << c.what;
    }
    // A single byte, an identifier with no count, fails outright.
    EXPECT_FALSE(DecodeDataBody(Of("05")));
    EXPECT_EQ(Hex(EncodeDataBody(5, {vote, vote})), "05 02 " + Hex(vote) + " " + Hex(vote));
}

// Every keypad request starts with the six-byte target id. The rest has a length and range per
// command, and a rest that breaks them gives a request marked invalid rather than no request.
TEST(KeypadRequest, LengthsAndFieldsPerCommand) {
    const Bytes id = Of("58 14 01 01 01 2C");
    auto with = [&](std::string_view rest) {
        Bytes b = id;
        const Bytes r = Of(rest);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    Bytes setInfo = id;
    // Set keypad info takes 31 bytes in all, 25 after the id, filled here with 41. One byte short
    // is invalid.
    setInfo.resize(31, 0x41);
    const struct {
        uint8_t command;
        Bytes body;
        bool valid;
    } cases[] = {
        {cmd::kSetKeypadInfo, setInfo, true},
        {cmd::kSetKeypadInfo, Bytes(setInfo.begin(), setInfo.end() - 1), false},
        {cmd::kKeypadPowerOff, id, true},
        {cmd::kKeypadPowerOff, with("00"), false},
        {cmd::kKeypadLed, with("04"), true},
        {cmd::kKeypadLed, with("05"), false},
        {cmd::kKeypadLed, id, false},
        {cmd::kKeypadDisplay, with("00 01 00 00 7D"), true},
        {cmd::kKeypadDisplay, with("00 01 00 00"), false},
        {cmd::kKeypadDisplay, with("02 01 01 2C"), true},
        {cmd::kKeypadDisplay, with("01 03 00 00"), true},
        {cmd::kKeypadDisplay, with("01 04 00 00"), false},
        {cmd::kKeypadDisplay, with("03 01 00 00"), false},
        {cmd::kKeypadDisplay, id, false},
        {cmd::kGetKeypadInfo, id, true},
        {cmd::kGetKeypadStatus, id, true},
        {cmd::kGetKeypadResult, with("00 00"), true},
        {cmd::kGetKeypadResult, with("00"), false},
        {cmd::kLinkTest, with("01 00 00"), true},
        {cmd::kLinkTest, with("01 00"), false},
    };
    for (const auto& c : cases) {
        const std::optional<KeypadRequest> r = DecodeKeypadRequest(c.command, c.body);
        ASSERT_TRUE(r) << CommandName(c.command) << " " << Hex(c.body);
        EXPECT_EQ(r->valid, c.valid) << CommandName(c.command) << " " << Hex(c.body);
        // The id's last two bytes, 01 2C, read as 300.
        EXPECT_EQ(r->target, (DeviceId{0x58, 20, 1, 1, 300}));
    }
    // No request at all comes back only for a body shorter than the id, or for a command that is
    // not a keypad request.
    EXPECT_FALSE(DecodeKeypadRequest(cmd::kKeypadLed, Of("58 14 01 01 01")));
    EXPECT_FALSE(DecodeKeypadRequest(cmd::kGetHardwareInfo, id));

    // Display kind 2 carries a timer action byte and a two-byte value, 01 2C = 300. Kind 1 accepts
    // a second byte up to 3, and kind 0 needs five bytes after the id.
    const std::optional<KeypadRequest> timer = DecodeKeypadRequest(cmd::kKeypadDisplay, with("02 01 01 2C"));
    EXPECT_EQ(timer->displayKind, 2);
    EXPECT_EQ(timer->timerAction, 1);
    EXPECT_EQ(timer->timerValue, 300);
    const std::optional<KeypadRequest> result = DecodeKeypadRequest(cmd::kGetKeypadResult, with("01 02"));
    EXPECT_EQ(result->question, 0x0102);
    // The three bytes after the id are, in order, the send counter, the reply counter and the
    // signal.
    const std::optional<KeypadRequest> link = DecodeKeypadRequest(cmd::kLinkTest, with("07 06 33"));
    EXPECT_EQ(link->sendCounter, 7);
    EXPECT_EQ(link->replyCounter, 6);
    EXPECT_EQ(link->signal, 0x33);
}

}  // namespace
}  // namespace gatewaysim
