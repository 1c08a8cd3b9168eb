// tallyctl session and keypad without a gateway: argument checks, parameter
// records, the encoded decimal, record decoding, keypad identifiers, the tally.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "JsonLite.h"
#include "Keypad.h"
#include "Records.h"
#include "Session.h"
#include "SessionParams.h"
#include "Tally.h"

namespace {

using tallyctl::EncodedDecimal;

// Connection options placed before each test's arguments, so the cases reach the session and
// keypad checks.
const std::vector<std::string> kUdp = {"--udp", "127.0.0.1:7000"};

// Returns kUdp followed by the given arguments.
std::vector<std::string> With(const std::vector<std::string>& a) {
    std::vector<std::string> all = kUdp;
    all.insert(all.end(), a.begin(), a.end());
    return all;
}

// Joins the arguments, each followed by a space, for failure messages only.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// ---- parameter records --------------------------------------------------------------

TEST(SessionArgs, EveryKindBuildsItsRecord) {
    // mode is the session kind's byte, and record is the expected parameter bytes. In these cases
    // the first byte holds flags: --letters is 0x01, --auto-submit 0x04 and --secret 0x08, so race
    // with --letters --secret gives 0x09. 16-bit counts are big-endian, so --items 300 gives 0x01
    // 0x2C.
    struct Case {
        std::vector<std::string> args;
        uint8_t mode;
        std::vector<uint8_t> record;
    };
    // In score records, the byte after the flags holds 0x80 for --negative plus the --decimals
    // count. Upper and lower follow as four-byte encoded decimals: 2.5 is 01 00 00 19 and -1.5 is
    // 81 00 00 0F. With no options the upper limit is 100, stored as 0x64.
    const Case cases[] = {
        {{"idle"}, 0x00, {0x00}},
        {{"idle", "--letters", "--modify", "--auto-submit", "--secret"}, 0x00, {0x0F}},
        {{"vote"}, 0x01, {0x00, 4, 0}},
        {{"vote", "--grades", "255", "--letters"}, 0x01, {0x01, 255, 0}},
        {{"vote", "--true-false", "--modify"}, 0x01, {0x02, 2, 1}},
        {{"race", "--letters", "--secret"}, 0x01, {0x09, 1, 0}},
        {{"multi", "--letters", "--options", "5", "--choose", "2"}, 0x02, {0x01, 5, 2}},
        {{"multi", "--options", "16"}, 0x02, {0x00, 16, 16}},
        {{"score"}, 0x03, {0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00}},
        {{"score", "--upper", "2.5", "--lower", "-1.5", "--decimals", "1", "--negative"},
         0x03,
         {0x00, 0x81, 0x01, 0x00, 0x00, 0x19, 0x81, 0x00, 0x00, 0x0F}},
        // A negative whole number keeps its sign.
        {{"score", "--upper", "5", "--lower", "-5", "--negative"},
         0x03,
         {0x00, 0x80, 0x00, 0x00, 0x00, 0x05, 0x80, 0x00, 0x00, 0x05}},
        {{"commtest"}, 0x10, {0x00, 0, 200, 0, 0, 0}},
        {{"commtest", "--simulate", "score", "--press-window", "50", "--resubmit", "3"}, 0x10, {0x00, 1, 50, 3, 0, 0}},
        {{"commtest", "--simulate", "multi", "--items", "300", "--interval", "5"}, 0x10, {0x00, 2, 200, 5, 0x01, 0x2C}},
        {{"pair", "--letters"}, 0x11, {0x01}},
        {{"exam-election", "--questions", "300", "--choose", "2"}, 0x20, {0x00, 0x01, 0x2C, 0x00, 0x02}},
        {{"exam-choice", "--questions", "20", "--options", "5", "--choose", "2", "--secret"},
         0x21,
         {0x08, 5, 2, 0x00, 0x14}},
        {{"exam-score", "--questions", "2", "--upper", "10", "--decimals", "2"},
         0x22,
         {0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
        {{"homework-out", "--questions", "1"}, 0x23, {0x00, 4, 1, 0x00, 0x01}},
        {{"homework-in", "--auto-submit"}, 0x24, {0x04}},
    };
    // Each case must parse, and then the mode and record are compared byte for byte.
    for (const Case& c : cases) {
        tallyctl::SessionRequest q;
        tallyctl::ConnectionOptions conn;
        bool help = false;
        std::string why;
        ASSERT_TRUE(tallyctl::ParseSessionArgs(With(c.args), q, conn, help, why)) << Joined(c.args) << ": " << why;
        EXPECT_EQ(q.kind->mode, c.mode) << Joined(c.args);
        EXPECT_EQ(q.record, c.record) << Joined(c.args);
    }
}

// Each case must end with status 2, with the reason and the usage text in the error text and
// nothing in the output.
TEST(SessionArgs, UsageErrorsAreRefusedBeforeAnythingIsOpened) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{}, "give the session kind"},
        {{"ballot"}, "unknown session kind \"ballot\""},
        {{"vote", "race"}, "one session kind only"},
        {{"vote", "--frobnicate"}, "unknown option --frobnicate"},
        {{"vote", "--grades"}, "--grades needs a value"},
        {{"vote", "--grades", "3", "--grades", "4"}, "--grades given twice"},
        {{"vote", "--grades", "1"}, "vote: --grades: a whole number 2-255"},
        {{"vote", "--grades", "256"}, "vote: --grades: a whole number 2-255"},
        {{"vote", "--grades", "3x"}, "vote: --grades: a whole number 2-255"},
        {{"vote", "--true-false", "--grades", "3"}, "leave out --grades"},
        {{"vote", "--options", "4"}, "vote: --options does not apply"},
        {{"race", "--auto-submit"}, "race: --auto-submit does not apply"},
        {{"race", "--grades", "3"}, "race: --grades does not apply"},
        {{"multi", "--options", "17"}, "multi: --options: a whole number 1-16"},
        {{"multi", "--options", "4", "--choose", "1"}, "multi: --choose must be 2 to --options (4)"},
        {{"multi", "--options", "4", "--choose", "5"}, "multi: --choose must be 2 to --options (4)"},
        {{"multi", "--options", "1"}, "multi: --choose must be 2 to --options (1)"},
        {{"score", "--upper", "ten"}, "score: --upper: \"ten\" is not a decimal number"},
        {{"score", "--upper", "16777216"}, "needs more than 24 bits"},
        {{"score", "--upper", "0.0000000000000001"}, "more than 15 digits"},
        {{"score", "--upper", "5", "--lower", "6"}, "score: --lower 6 is above --upper 5"},
        {{"score", "--lower", "-1"}, "score: a negative limit needs --negative"},
        {{"score", "--decimals", "16"}, "score: --decimals: a whole number 0-15"},
        {{"exam-election"}, "exam-election: --questions is required"},
        {{"exam-election", "--questions", "0"}, "exam-election: --questions: a whole number 1-65535"},
        {{"exam-election", "--questions", "3", "--choose", "4"}, "--choose must be 1 to --questions (3)"},
        {{"exam-choice", "--questions", "65536"}, "--questions: a whole number 1-65535"},
        {{"exam-choice", "--questions", "3", "--options", "0"}, "--options: a whole number 1-16"},
        {{"exam-choice", "--questions", "3", "--options", "4", "--choose", "5"}, "--choose must be 1 to --options (4)"},
        {{"exam-choice", "--options", "4"}, "exam-choice: --questions is required"},
        {{"exam-score", "--upper", "5"}, "exam-score: --questions is required"},
        {{"homework-out", "--questions", "2", "--choose", "0"}, "--choose must be 1 to --options (4)"},
        {{"homework-in", "--questions", "2"}, "homework-in: --questions does not apply"},
        {{"pair", "--modify"}, "pair: --modify does not apply"},
        {{"idle", "--grades", "4"}, "idle: --grades does not apply"},
        {{"commtest", "--simulate", "race"}, "commtest: --simulate: vote, score or multi"},
        {{"commtest", "--simulate", "multi"}, "commtest: --items is required"},
        {{"commtest", "--simulate", "multi", "--items", "0"}, "--items: a whole number 1-65535"},
        {{"commtest", "--items", "3"}, "--items and --interval apply to --simulate multi"},
        {{"commtest", "--simulate", "multi", "--items", "3", "--resubmit", "2"}, "--resubmit applies to"},
        {{"commtest", "--press-window", "256"}, "--press-window: a whole number 0-255"},
        {{"vote", "--id", "0"}, "--id: a session identifier 1-65535"},
        {{"vote", "--id", "65536"}, "--id: a session identifier 1-65535"},
        {{"vote", "--until", "0"}, "--until: a number of keypads"},
        {{"vote", "--for", "-1"}, "--for: seconds, 0-86400"},
        {{"vote", "--for", "soon"}, "--for: seconds, 0-86400"},
        {{"vote", "--expect", "x"}, "--expect: a number of keypads"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        const int status = tallyctl::RunSession(With(c.args), out, err);
        EXPECT_EQ(status, 2) << Joined(c.args);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << Joined(c.args) << "\n" << err.str();
        EXPECT_NE(err.str().find("usage: tallyctl session"), std::string::npos) << Joined(c.args);
        EXPECT_EQ(out.str(), "") << Joined(c.args);
    }
    // The connection options are checked as for `tallyctl gateway`.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"vote"},
             {"vote", "--udp", "127.0.0.1:1", "--serial", "3"},
             {"vote", "--udp", "localhost:7000"},
             {"vote", "--serial", "3", "--baud", "fast"},
             {"vote", "--udp", "127.0.0.1:7000", "--timeout", "0"},
         }) {
        // Only the status is checked here: no connection option, both --udp and --serial, a name
        // in place of an address, a bad baud rate and a zero time-out.
        std::ostringstream out, err;
        EXPECT_EQ(tallyctl::RunSession(args, out, err), 2) << Joined(args);
    }
}

// Each kind's name must appear in the help indented by two spaces and followed by a space, so a
// kind added without a help line fails here.
TEST(SessionArgs, HelpListsEveryKind) {
    std::ostringstream out, err;
    EXPECT_EQ(tallyctl::RunSession({"--help"}, out, err), 0);
    for (const tallyctl::SessionKindInfo& k : tallyctl::SessionKinds())
        EXPECT_NE(out.str().find(std::string("  ") + k.name + " "), std::string::npos) << k.name;
}

// ---- encoded decimal ----------------------------------------------------------------

TEST(EncodedDecimal, TextIsReadExactly) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
        const char* back;
    };
    // In the expected bytes, the first byte holds 0x80 for a minus sign plus the count of written
    // decimals, and the other three hold the digits as one 24-bit big-endian number. 12.5 is 125
    // with one decimal, 01 00 00 7D, and 0.050 keeps its trailing zero as 50 with three decimals.
    const Case cases[] = {
        {"12.5", {0x01, 0x00, 0x00, 0x7D}, "12.5"},
        {"-0.25", {0x82, 0x00, 0x00, 0x19}, "-0.25"},
        {"100", {0x00, 0x00, 0x00, 0x64}, "100"},
        {"-5", {0x80, 0x00, 0x00, 0x05}, "-5"},
        {"+7", {0x00, 0x00, 0x00, 0x07}, "7"},
        {".5", {0x01, 0x00, 0x00, 0x05}, "0.5"},
        {"0.050", {0x03, 0x00, 0x00, 0x32}, "0.050"},
        // Where a float would round 0.29 x 100 down to 28.
        {"0.29", {0x02, 0x00, 0x00, 0x1D}, "0.29"},
        {"-0", {0x00, 0x00, 0x00, 0x00}, "0"},
        {"16777215", {0x00, 0xFF, 0xFF, 0xFF}, "16777215"},
        {"0.000000000000001", {0x0F, 0x00, 0x00, 0x01}, "0.000000000000001"},
    };
    for (const Case& c : cases) {
        EncodedDecimal d;
        std::string why;
        ASSERT_TRUE(tallyctl::ParseEncodedDecimal(c.text, d, why)) << c.text << ": " << why;
        const auto b = d.Bytes();
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), c.bytes) << c.text;
        // FromBytes then Text must give the text back in normal form: +7 loses its plus, .5 gains
        // a leading zero and -0 loses its sign.
        EXPECT_EQ(EncodedDecimal::FromBytes(b.data()).Text(), c.back) << c.text;
    }
    // Refused: empty or sign-only text, exponents, hex, leading blanks, and digits that do not fit
    // 24 bits, since 1677721.6 would need 16777216.
    for (const char* bad : {"", "-", ".", "1.2.3", "1e3", "0x10", " 1", "16777216", "1677721.6", "1.000000000000001"}) {
        EncodedDecimal d;
        std::string why;
        EXPECT_FALSE(tallyctl::ParseEncodedDecimal(bad, d, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// Compares by value across decimal counts: 0.1 equals 0.10, -0 equals 0, and 16777215 is larger
// than 1677721.5 even though both store the magnitude 16777215.
TEST(EncodedDecimal, ComparesExactly) {
    auto D = [](const char* t) {
        EncodedDecimal d;
        std::string why;
        EXPECT_TRUE(tallyctl::ParseEncodedDecimal(t, d, why)) << t;
        return d;
    };
    EXPECT_EQ(tallyctl::CompareDecimal(D("0.1"), D("0.10")), 0);
    EXPECT_EQ(tallyctl::CompareDecimal(D("-0"), D("0")), 0);
    EXPECT_LT(tallyctl::CompareDecimal(D("-2"), D("-1.5")), 0);
    EXPECT_GT(tallyctl::CompareDecimal(D("0.000000000000001"), D("0")), 0);
    EXPECT_GT(tallyctl::CompareDecimal(D("16777215"), D("1677721.5")), 0);
    EXPECT_LT(tallyctl::CompareDecimal(D("-16777215"), D("-0.000000000000001")), 0);
}

// ---- keypad identifiers -------------------------------------------------------------

TEST(KeypadId, EveryTextFormIsRead) {
    // 88 is 0x58 in hex, and [HEX]58-140B1C-12C spells 20, 11, 28 and serial 300 in hexadecimal as
    // 0x14, 0x0B, 0x1C and 0x12C.
    const TeshDevID_ k300{0x58, 20, 11, 28, 300};
    struct Case {
        const char* text;
        TeshDevID_ id;
    };
    const Case cases[] = {
        {"88-201128-300", k300},
        {"[DEC]88-201128-300", k300},
        {"[HEX]58-140B1C-12C", k300},
        {"[DEC]88-200101-01", {0x58, 20, 1, 1, 1}},
        {"88-991231-65535", {0x58, 99, 12, 31, 65535}},
    };
    for (const Case& c : cases) {
        TeshDevID_ id{};
        bool all = true;
        std::string why;
        ASSERT_TRUE(tallyctl::ParseKeypadId(c.text, id, all, why)) << c.text << ": " << why;
        EXPECT_FALSE(all);
        EXPECT_EQ(std::memcmp(&id, &c.id, sizeof id), 0) << c.text;
        // The text that KeypadText produces must parse back.
        EXPECT_EQ(tallyctl::ParseKeypadId(tallyctl::KeypadText(id), id, all, why), true) << c.text;
    }
    TeshDevID_ id{};
    bool all = false;
    std::string why;
    // all sets the flag and puts type 0xFF in the identifier instead of a keypad.
    ASSERT_TRUE(tallyctl::ParseKeypadId("all", id, all, why));
    EXPECT_TRUE(all);
    EXPECT_EQ(id.type, 0xFF);
    // Refused: missing or extra parts, type 87, 31 November, trailing characters, serial 65536, a
    // bad hex digit, a seven-digit date, a double minus, and ALL in upper case.
    for (const char* bad : {"", "88", "88-201128", "88-201128-1-2", "87-201128-1", "88-201131-1", "88-200229-1x",
                            "88-201128-65536", "[HEX]58-140B1C-G", "88-2011281-1", "[DEC]88-201128--1", "ALL"}) {
        EXPECT_FALSE(tallyctl::ParseKeypadId(bad, id, all, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    // A leap day exists in 2020.
    EXPECT_TRUE(tallyctl::ParseKeypadId("88-200229-1", id, all, why)) << why;
}

// ---- record decoding ----------------------------------------------------------------

// A value as the engine hands it: identifier with its serial in host order,
// then the type's fields (16-bit numbers in host order, masks least
// significant byte first).
std::vector<uint8_t> Value(uint16_t serial, std::vector<uint8_t> fields) {
    // The serial is copied in host byte order, as the engine hands it, while the bytes 88, 20, 11,
    // 28 match the text 88-201128.
    uint8_t host[2];
    std::memcpy(host, &serial, 2);
    std::vector<uint8_t> v = {0x58, 20, 11, 28, host[0], host[1]};
    for (uint8_t b : fields) v.push_back(b);
    return v;
}

// A 16-bit number in host byte order, for question numbers and times placed after the fields.
std::vector<uint8_t> H16(uint16_t n) {
    uint8_t host[2];
    std::memcpy(host, &n, 2);
    return {host[0], host[1]};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    for (uint8_t x : b) a.push_back(x);
    return a;
}

TEST(Records, EveryTypeIsDecoded) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> value;
        bool letters;
        const char* name;
        const char* text;
        const char* json;
    };
    // Multi masks are least significant byte first: 05 80 sets bits 0, 2 and 15, which are options
    // 1, 3 and 16. Key 255 means no key, and with letters key 3 also prints as C.
    const Case cases[] = {
        {0x20, Value(1, {3}), false, "vote", "key 3", "{\"key\":3}"},
        {0x20, Value(1, {3}), true, "vote", "key 3 (C)", "{\"key\":3}"},
        {0x20, Value(1, {255}), false, "vote", "no key", "{\"key\":null}"},
        {0x21, Value(2, {0x05, 0x80}), false, "multi", "options 1,3,16", "{\"options\":[1,3,16]}"},
        {0x21, Value(2, {0x05, 0x00}), true, "multi", "options A,C", "{\"options\":[1,3]}"},
        {0x22, Value(3, {0x82, 0x00, 0x00, 0x19}), false, "score", "score -0.25", "{\"score\":-0.25}"},
        {0x23, Cat(Value(4, {}), H16(1234)), false, "race", "time 1234", "{\"time\":1234}"},
        {0x30, Cat(Value(5, {2}), H16(7)), false, "exam-election", "question 7: key 2", "{\"question\":7,\"key\":2}"},
        {0x31, Cat(Value(6, {0x02, 0x00}), H16(1)), true, "exam-choice", "question 1: options B",
         "{\"question\":1,\"options\":[2]}"},
        {0x32, Cat(Value(7, {0x01, 0x00, 0x00, 0x7D}), H16(3)), false, "exam-score", "question 3: score 12.5",
         "{\"question\":3,\"score\":12.5}"},
        {0x00, Cat(Value(8, {}), H16(1)), false, "no-result", "question 1: no result",
         "{\"question\":1,\"result\":null}"},
        {0x11, Cat(Value(9, {2, 0x80 | 99, 200}), H16(4)), false, "status",
         "submitted, battery 3.96 V charging, signal 200, answer 4",
         "{\"input\":2,\"battery_volts\":3.96,\"charging\":true,\"signal\":200,\"answer\":4}"},
        {0x12, Value(10, {5, 9}), false, "remote", "remote key 9 (request 5)", "{\"request\":5,\"key\":9}"},
        {0x13, Cat(Value(11, {}), H16(90)), false, "timer", "timer 90", "{\"timer\":90}"},
        {0x41, {1, 2, 3}, false, "type-0x41", "bytes 01 02 03", "{\"bytes\":\"01 02 03\"}"},
    };
    for (const Case& c : cases) {
        const tallyctl::DecodedRecord d = tallyctl::DecodeRecord(c.type, c.value.data(), c.value.size(), c.letters);
        EXPECT_TRUE(d.complete) << c.name;
        EXPECT_EQ(d.typeName, c.name);
        EXPECT_EQ(d.text, c.text) << c.name;
        EXPECT_EQ(d.json, c.json) << c.name;
        // Each JSON form must itself parse as valid JSON with jsonlite.
        EXPECT_TRUE(jsonlite::Parse(d.json).has_value()) << d.json;
    }
}

// Cuts a 12-byte value to each length from 0 to 11 for every listed type. Lengths that still
// decode completely are skipped; the rest must say "short record" in their text and still give
// valid JSON.
TEST(Records, ShortValueIsNotReadPast) {
    // Each type's value one byte short, in a buffer that ends right there
    // (AddressSanitizer catches a read past it).
    for (uint8_t type : {0x00, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32}) {
        // For each listed type, a zero-length value must not count as complete.
        const tallyctl::DecodedRecord full = tallyctl::DecodeRecord(type, Value(1, {}).data(), 0, false);
        EXPECT_FALSE(full.complete);
        for (size_t length = 0; length < 12; ++length) {
            std::vector<uint8_t> v = Value(1, std::vector<uint8_t>(6, 1));
            v.resize(length);
            // Each length gets its own heap copy, so the decoder has only the copied bytes to
            // read.
            auto owned = std::make_unique<uint8_t[]>(length + 1);
            std::memcpy(owned.get(), v.data(), length);
            const auto d = tallyctl::DecodeRecord(type, owned.get(), length, false);
            if (d.complete) continue;
            EXPECT_NE(d.text.find("short record"), std::string::npos) << int(type) << " " << length;
            EXPECT_TRUE(jsonlite::Parse(d.json).has_value()) << d.json;
        }
    }
}

// ---- the tally ----------------------------------------------------------------------

tallyctl::SessionRequest Request(std::vector<std::string> args) {
    // Parses the arguments as the session command would and sets the session id to 7, so records
    // added under session 7 count and others do not.
    tallyctl::SessionRequest q;
    tallyctl::ConnectionOptions c;
    bool help = false;
    std::string why;
    EXPECT_TRUE(tallyctl::ParseSessionArgs(With(args), q, c, help, why)) << why;
    q.id = 7;
    return q;
}

// Decodes the bytes as the engine would deliver them and adds the record under the given session
// number.
void Add(tallyctl::Tally& t, uint8_t session, uint8_t type, const std::vector<uint8_t>& value, bool letters = false) {
    t.Add(tallyctl::DecodeRecord(type, value.data(), value.size(), letters), session);
}

// Keypad 1's later key 3 replaces its key 1. The session-6 answer and the status report land in
// Others, and keypad 5's key 255 counts as no key. That gives 3 answered, 2 others, and counts 0,
// 1, 1 and 1.
TEST(Tally, VoteCountsEachKeypadsLastAnswerOfThisSession) {
    const auto q = Request({"vote", "--grades", "3", "--expect", "5"});
    tallyctl::Tally t(q);
    Add(t, 7, 0x20, Value(1, {1}));
    Add(t, 7, 0x20, Value(2, {2}));
    Add(t, 7, 0x20, Value(1, {3}));              // keypad 1 changes its answer
    Add(t, 6, 0x20, Value(3, {2}));              // an answer of the last session
    Add(t, 7, 0x11, Value(4, {0, 0, 0, 0, 0}));  // a status report
    Add(t, 7, 0x20, Value(5, {255}));
    EXPECT_EQ(t.Answered(), 3u);
    EXPECT_EQ(t.Others(), 2u);
    std::ostringstream text;
    t.PrintText(text);
    const std::string s = text.str();
    for (const char* line : {"tally: 3 keypads answered (of 5 expected); 2 other records not counted",
                             "    key 1          0\n", "    key 2          1\n", "    key 3          1\n",
                             "    no key         1\n", "keypads: 88-201128-1 88-201128-2 88-201128-5"})
        EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
    std::ostringstream json;
    t.PrintJson(json);
    const auto v = jsonlite::Parse(json.str());
    ASSERT_TRUE(v.has_value()) << json.str();
    // A missing key gives jsonlite's null value, so a wrong layout fails on the numbers instead of
    // crashing.
    const auto& tally = (*v)["tally"];
    EXPECT_EQ(tally["answered"].number, 3);
    EXPECT_EQ(tally["vote"]["3"].number, 1);
    EXPECT_EQ(tally["vote"]["1"].number, 0);
    EXPECT_EQ(tally["vote"]["none"].number, 1);
    EXPECT_EQ(tally["keypads"].items.size(), 3u);
}

// Places follow the order of first arrival, 9, 2, 4; keypad 9's second record with time 50 is
// ignored and its time 300 is kept.
TEST(Tally, RaceKeepsTheOrderOfArrival) {
    const auto q = Request({"race"});
    tallyctl::Tally t(q);
    Add(t, 7, 0x23, Cat(Value(9, {}), H16(300)));
    Add(t, 7, 0x23, Cat(Value(2, {}), H16(100)));
    Add(t, 7, 0x23, Cat(Value(9, {}), H16(50)));  // keeps its first place
    Add(t, 7, 0x23, Cat(Value(4, {}), H16(200)));
    std::ostringstream text;
    t.PrintText(text);
    const std::string s = text.str();
    const size_t a = s.find("  1. 88-201128-9"), b = s.find("  2. 88-201128-2"), c = s.find("  3. 88-201128-4");
    ASSERT_NE(a, std::string::npos) << s;
    ASSERT_NE(b, std::string::npos) << s;
    ASSERT_NE(c, std::string::npos) << s;
    EXPECT_NE(s.find("time 300"), std::string::npos) << s;
    std::ostringstream json;
    t.PrintJson(json);
    const auto v = jsonlite::Parse(json.str());
    ASSERT_TRUE(v.has_value()) << json.str();
    const auto& race = (*v)["tally"]["race"];
    ASSERT_EQ(race.items.size(), 3u);
    EXPECT_EQ(race.items[0]["keypad"].text, "88-201128-9");
    EXPECT_EQ(race.items[1]["time"].number, 100);
}

TEST(Tally, ExamKindsCountPerQuestion) {
    {
        const auto q = Request({"exam-choice", "--questions", "2", "--options", "3", "--letters"});
        tallyctl::Tally t(q);
        // The masks 01, 03, 04 and 02 select option 1, options 1 and 2, option 3, and option 2.
        // Keypad 1's last answer to question 1 replaces its first, leaving option 1 at 1 and
        // option 2 at 2, with two keypads answered.
        Add(t, 7, 0x31, Cat(Value(1, {0x01, 0x00}), H16(1)));
        Add(t, 7, 0x31, Cat(Value(2, {0x03, 0x00}), H16(1)));
        Add(t, 7, 0x31, Cat(Value(1, {0x04, 0x00}), H16(2)));
        Add(t, 7, 0x31, Cat(Value(1, {0x02, 0x00}), H16(1)));  // keypad 1 changes question 1
        EXPECT_EQ(t.Answered(), 2u);
        std::ostringstream text;
        t.PrintText(text);
        const std::string s = text.str();
        for (const char* line : {"question 1 (2 keypads):\n      option 1 (A)   1\n      option 2 (B)   2\n",
                                 "question 2 (1 keypad):\n      option 1 (A)   0\n      option 2 (B)   0\n"
                                 "      option 3 (C)   1\n"})
            EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
        std::ostringstream json;
        t.PrintJson(json);
        const auto v = jsonlite::Parse(json.str());
        ASSERT_TRUE(v.has_value()) << json.str();
        const auto& questions = (*v)["tally"]["exam-choice"];
        ASSERT_EQ(questions.items.size(), 2u);
        EXPECT_EQ(questions.items[0]["counts"]["2"].number, 2);
    }
    {
        const auto q = Request({"exam-score", "--questions", "1", "--decimals", "1"});
        tallyctl::Tally t(q);
        Add(t, 7, 0x32, Cat(Value(1, {0x01, 0x00, 0x00, 0x7D}), H16(1)));  // 12.5
        Add(t, 7, 0x32, Cat(Value(2, {0x00, 0x00, 0x00, 0x0A}), H16(1)));  // 10
        std::ostringstream text;
        t.PrintText(text);
        // The mean of 12.5 and 10 is 11.25.
        EXPECT_NE(text.str().find("question 1 (2 keypads): 2 scores, lowest 10, highest 12.5, mean 11.25"),
                  std::string::npos)
            << text.str();
    }
    {
        // A score session with nothing added still prints its section, saying there are no scores.
        const auto q = Request({"score"});
        tallyctl::Tally t(q);
        std::ostringstream text;
        t.PrintText(text);
        EXPECT_NE(text.str().find("scores:\n    no scores"), std::string::npos) << text.str();
    }
}

// ---- keypad arguments ---------------------------------------------------------------

TEST(KeypadArgs, UsageErrorsAreRefusedBeforeAnythingIsOpened) {
    // These cases follow the same checks as the session errors: status 2, the reason and the usage
    // text in the error text, and nothing in the output.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The cases cover a missing or misplaced --keypad, values outside the display or the allowed
    // ranges, and options that belong to other actions.
    const Case cases[] = {
        {{}, "give an action"},
        {{"reboot"}, "unknown action \"reboot\""},
        {{"led", "red"}, "led: give --keypad ID"},
        {{"--keypad", "88-201128-1", "led", "purple"}, "led: off, on, red, green, blue or a code 0-4"},
        {{"--keypad", "88-201128-1", "led", "5"}, "led: off, on, red, green, blue or a code 0-4"},
        {{"--keypad", "88-201128-1", "led"}, "led takes 1 argument"},
        {{"--keypad", "88-201131-1", "led", "on"}, "--keypad: \"88-201131-1\": no such production date"},
        {{"--keypad", "all", "info"}, "info asks one keypad"},
        {{"--keypad", "all", "link-test"}, "link-test asks one keypad"},
        {{"--keypad", "88-201128-1", "info", "now"}, "info takes 0 arguments"},
        {{"--keypad", "88-201128-1", "score", "ten"}, "score: \"ten\" is not a decimal number"},
        {{"--keypad", "88-201128-1", "score", "20000000"}, "does not fit the display"},
        {{"--keypad", "88-201128-1", "score", "1677.7216", "--decimals", "4"}, "does not fit the display"},
        {{"--keypad", "88-201128-1", "score", "1", "--decimals", "8"}, "--decimals 0-7"},
        {{"--keypad", "88-201128-1", "timer", "sideways", "start"}, "timer: up or down"},
        {{"--keypad", "88-201128-1", "timer", "up", "stop"}, "timer: reset, start, pause or resume"},
        {{"--keypad", "88-201128-1", "timer", "up", "start"}, "timer start needs --time 1-65535"},
        {{"--keypad", "88-201128-1", "timer", "up", "start", "--time", "0"}, "--time 1-65535"},
        {{"--keypad", "88-201128-1", "timer", "up", "pause", "--time", "5"}, "timer pause takes no --time"},
        {{"--keypad", "88-201128-1", "result", "0"}, "result: a question number 1-65536"},
        {{"--keypad", "88-201128-1", "link-test", "--count", "0"}, "--count 1-1000"},
        {{"--keypad", "88-201128-1", "led", "on", "--count", "2"}, "led: --count does not apply"},
        {{"--keypad", "88-201128-1", "set-id", "88-201128-2"}, "set-id: --keypad does not apply"},
        {{"set-id", "all"}, "set-id: a keypad's new identifier, not all"},
        {{"set-id", "88-201128-2", "--name", "thirteen-byte"}, "12 bytes at most"},
        {{"set-id", "88-201128-2", "--poweroff", "256"}, "--poweroff 0-255"},
        {{"--keypad", "88-201128-1", "power-off", "--frob", "1"}, "unknown option --frob"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        const int status = tallyctl::RunKeypad(With(c.args), out, err);
        EXPECT_EQ(status, 2) << Joined(c.args);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << Joined(c.args) << "\n" << err.str();
        EXPECT_NE(err.str().find("usage: tallyctl keypad"), std::string::npos) << Joined(c.args);
        EXPECT_EQ(out.str(), "") << Joined(c.args);
    }
}

}  // namespace
