#pragma once

// The bodies of answer sessions and keypads, as the simulator writes and reads
// them: the set-session body (command 0x01), the encoded decimal, the result
// records of a data frame (command 0x00) and the keypad command bodies
// (0x40-0x60). Multi-byte numbers are big-endian on the wire, except the
// option masks of records 0x21 and 0x31, which go least significant byte
// first; question numbers count from 0 on the wire.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gatewaysim/Wire.h"

namespace gatewaysim {

// Session kinds (the mode byte of a set-session body).
namespace mode {
inline constexpr uint8_t kIdle = 0x00;
inline constexpr uint8_t kVote = 0x01;  // also a race: highest grade 1, true/false 0
inline constexpr uint8_t kMultiSelect = 0x02;
inline constexpr uint8_t kScore = 0x03;
inline constexpr uint8_t kAutoTest = 0x10;
inline constexpr uint8_t kPair = 0x11;
inline constexpr uint8_t kExamElection = 0x20;
inline constexpr uint8_t kExamChoice = 0x21;
inline constexpr uint8_t kExamScore = 0x22;
inline constexpr uint8_t kHomeworkOut = 0x23;
inline constexpr uint8_t kHomeworkIn = 0x24;
}  // namespace mode

// Length of a kind's parameter record; nothing for an unknown kind.
std::optional<size_t> SessionParamLength(uint8_t mode);
// "vote", "exam-choice", ...; "0x05" for an unknown kind.
std::string SessionKindName(uint8_t mode);

// A set-session body: session id (low 8 bits of the engine's identifier),
// mode, parameter record.
struct SessionRequest {
    uint8_t sessionId = 0;
    uint8_t mode = 0;
    Bytes params;
};
enum class SessionDecode { kOk, kUnknownKind, kBadLength };
// kUnknownKind for an empty body (what the engine sends for a kind it does
// not know) and for a mode byte of no known kind; kBadLength for one byte, or
// a parameter record whose length is not the kind's. `out` is filled on kOk.
SessionDecode DecodeSetSession(std::span<const uint8_t> body, SessionRequest& out);
Bytes EncodeSetSession(const SessionRequest& request);

// The encoded decimal, 4 bytes: bits 0-3 of byte 0 the digits after the
// decimal point, bit 7 the sign; bytes 1-3 the magnitude (|value| x 10^digits).
struct Decimal {
    bool negative = false;
    uint8_t digits = 0;      // 0-15
    uint32_t magnitude = 0;  // 24 bits

    static Decimal FromWire(const uint8_t* four);
    std::array<uint8_t, 4> ToWire() const;
    // The four wire bytes as one number, byte 0 most significant: the form in
    // which answers carry a score (Answer::value).
    uint32_t Word() const;
    static Decimal FromWord(uint32_t word);
    double Value() const;
    // The value in units of 10^-digits, rounded toward minus infinity (up
    // false) or plus infinity (up true), saturated at +-2^40.
    int64_t Scaled(uint8_t toDigits, bool up) const;
    bool operator==(const Decimal&) const = default;
};

// Result record types.
namespace tlv {
inline constexpr uint8_t kNoResult = 0x00;
inline constexpr uint8_t kStatus = 0x11;
inline constexpr uint8_t kRemoteKey = 0x12;
inline constexpr uint8_t kTimer = 0x13;
inline constexpr uint8_t kVote = 0x20;
inline constexpr uint8_t kMultiSelect = 0x21;
inline constexpr uint8_t kScore = 0x22;
inline constexpr uint8_t kRace = 0x23;
inline constexpr uint8_t kExamElection = 0x30;
inline constexpr uint8_t kExamChoice = 0x31;
inline constexpr uint8_t kExamScore = 0x32;
}  // namespace tlv

// Value length of a record type (identifier included); 0 for an unknown type.
size_t RecordValueLength(uint8_t type);

// The parameter record of an automatic communication test (kind 0x10):
// flags, simulation (bits 0-3 of byte 1: 0 vote and race, 1 scoring, 2
// multiple single choices), press window in ms, then for simulations 0 and 1
// the resubmission period in seconds (0: once), for simulation 2 the interval
// between items in units of 100 ms, and the number of items (big-endian).
struct AutoTestParams {
    uint8_t flags = 0;
    uint8_t simulation = 0;
    uint8_t pressWindowMs = 0;
    uint8_t every = 0;
    uint16_t items = 0;
};
namespace autotest {
inline constexpr uint8_t kVoteAndRace = 0;
inline constexpr uint8_t kScoring = 1;
inline constexpr uint8_t kSingleChoices = 2;
}  // namespace autotest
// Nothing unless the session is an automatic test with its 6 parameter bytes.
std::optional<AutoTestParams> DecodeAutoTest(const SessionRequest& session);

// The record type that answers of a session kind produce (a vote session with
// highest grade 1 and true/false 0 is a race; an automatic test by its
// simulation: 0 vote, its first press followed by a race record, 1 scoring, 2
// exam election); nothing for the kinds whose keypads send no answers and for
// an automatic test of an unknown simulation.
std::optional<uint8_t> AnswerRecordType(const SessionRequest& session);
inline bool IsExamType(uint8_t type) {
    return type == tlv::kExamElection || type == tlv::kExamChoice || type == tlv::kExamScore;
}

// One answer record, head and value: identifier, then by type the key value
// (vote, election), the option mask least significant byte first (multiple
// selection, exam choice), the time (race, 16 bits), the score (`value` as
// Decimal::Word), and for the exam types the question number (from 0).
Bytes EncodeAnswerRecord(uint8_t type, const DeviceId& keypad, uint32_t value, uint16_t question = 0);
// The 11-byte value of a status record (type 0x11).
struct KeypadStatus {
    DeviceId id;
    uint8_t inputState = 0;  // 0 nothing keyed, 1 keyed but not submitted, 2 submitted
    uint8_t battery = 0;     // bits 0-6: 0.04 V units; bit 7: charging
    uint8_t signal = 0;      // received signal, dBm as an unsigned byte
    uint16_t answerSeq = 0;
};
Bytes EncodeStatusValue(const KeypadStatus& status);

// One record of a data body, as on the wire.
struct Record {
    uint8_t type = 0;
    Bytes value;
    DeviceId Keypad() const;  // zero identifier when the value is shorter than 6 bytes
    // Fields of the answer types, wire order undone; 0 when the value is too
    // short for them. Question numbers as on the wire (from 0).
    uint16_t Question() const;
    uint32_t AnswerValue() const;  // as EncodeAnswerRecord takes it
};
// A data body walked as a receiver must walk it: records while fewer than
// `count` were read and the next head lies inside the body; a record whose
// length runs past the body ends the walk (`overrun`).
struct DataBody {
    uint8_t sessionId = 0;
    uint8_t count = 0;
    std::vector<Record> records;
    bool overrun = false;
};
std::optional<DataBody> DecodeDataBody(std::span<const uint8_t> body);  // nothing under 2 bytes
// Session id, count, then the records (each head and value) back to back.
Bytes EncodeDataBody(uint8_t sessionId, const std::vector<Bytes>& records);

// Keypad hardware information, 35 bytes: extend data of the replies to 0x40
// and 0x50.
#pragma pack(push, 1)
struct KeypadInfo {
    uint8_t id[6];
    uint8_t featureCode[12];
    uint8_t powerOffTime;  // idle power-off time, units of 10 s
    uint8_t name[12];
    uint8_t version[4];
};
#pragma pack(pop)
static_assert(sizeof(KeypadInfo) == 35, "keypad hardware information is 35 bytes");

// A keypad command body. `target` is the addressed keypad (all 0xFF: every
// keypad); for 0x40 it is the identifier the keypad is to take.
struct KeypadRequest {
    uint8_t command = 0;
    DeviceId target;
    bool valid = false;  // length and fields as the command needs them
    // 0x40
    uint8_t featureCode[12]{};
    uint8_t powerOffTime = 0;
    uint8_t name[12]{};
    // 0x42: 0 all off, 1 all on, 2 red, 3 green, 4 blue
    uint8_t led = 0;
    // 0x43: kind 0 score; 1 count-up, 2 count-down timer with an action
    // (0 reset, 1 start, 2 pause, 3 resume) and a time
    uint8_t displayKind = 0;
    Decimal score;
    uint8_t timerAction = 0;
    uint16_t timerValue = 0;
    // 0x52, from 0
    uint16_t question = 0;
    // 0x60
    uint8_t sendCounter = 0;
    uint8_t replyCounter = 0;
    uint8_t signal = 0;
};
// Nothing when the body cannot name a keypad (under 6 bytes) or the command
// is no keypad command; `valid` false when the rest is not as the command
// needs (0x40: 31 bytes; 0x41, 0x50, 0x51: 6; 0x42: 7 with an LED code up to
// 4; 0x43: 11 for a score, 10 for a timer with an action up to 3; 0x52: 8;
// 0x60: 9).
std::optional<KeypadRequest> DecodeKeypadRequest(uint8_t command, std::span<const uint8_t> body);
bool IsKeypadCommand(uint8_t command);

}  // namespace gatewaysim
