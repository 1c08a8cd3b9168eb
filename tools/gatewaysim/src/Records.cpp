/*
 * Encodes and decodes the simulator's wire formats. These are session-setting bodies with a fixed
 * parameter length per mode, answer records in type-length-value form, decimal scores packed into
 * four bytes, keypad status values, data bodies that carry a counted run of records, and keypad
 * command requests. The decoders check lengths against fixed tables and report bad input rather
 * than read past it. The record accessors read back the fields that EncodeAnswerRecord writes.
 */
#include "gatewaysim/Records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gatewaysim {

namespace {

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBE16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void PutId(Bytes& out, const DeviceId& id) {
    const std::array<uint8_t, 6> w = id.ToWire();
    out.insert(out.end(), w.begin(), w.end());
}

// Scaling stops multiplying once the magnitude reaches 2^40, so no scale factor can overflow
// int64.
constexpr int64_t kSaturate = int64_t{1} << 40;

}  // namespace

// Each known mode has an exact parameter length, and an unknown mode gets none.
std::optional<size_t> SessionParamLength(uint8_t m) {
    switch (m) {
        case mode::kIdle: return 1;
        case mode::kVote: return 3;
        case mode::kMultiSelect: return 3;
        case mode::kScore: return 10;
        case mode::kAutoTest: return 6;
        case mode::kPair: return 1;
        case mode::kExamElection: return 5;
        case mode::kExamChoice: return 5;
        case mode::kExamScore: return 12;
        case mode::kHomeworkOut: return 5;
        case mode::kHomeworkIn: return 1;
        default: return std::nullopt;
    }
}

std::string SessionKindName(uint8_t m) {
    switch (m) {
        case mode::kIdle: return "idle";
        case mode::kVote: return "vote";
        case mode::kMultiSelect: return "multiple-selection";
        case mode::kScore: return "scoring";
        case mode::kAutoTest: return "auto-test";
        case mode::kPair: return "pairing";
        case mode::kExamElection: return "exam-election";
        case mode::kExamChoice: return "exam-choice";
        case mode::kExamScore: return "exam-scoring";
        case mode::kHomeworkOut: return "homework-hand-out";
        case mode::kHomeworkIn: return "homework-collection";
        default: {
            char buf[8];
            // An unknown kind shows as its code in hex, such as 0x1F.
            std::snprintf(buf, sizeof buf, "0x%02X", m);
            return buf;
        }
    }
}

SessionDecode DecodeSetSession(std::span<const uint8_t> body, SessionRequest& out) {
    // An empty body counts as an unknown kind; a single byte counts as a bad length.
    if (body.empty()) return SessionDecode::kUnknownKind;
    if (body.size() < 2) return SessionDecode::kBadLength;
    const std::optional<size_t> length = SessionParamLength(body[1]);
    if (!length) return SessionDecode::kUnknownKind;
    // The length must match exactly, so a vote body is 2 + 3 = 5 bytes.
    if (body.size() != 2 + *length) return SessionDecode::kBadLength;
    out.sessionId = body[0];
    out.mode = body[1];
    out.params.assign(body.begin() + 2, body.end());
    return SessionDecode::kOk;
}

Bytes EncodeSetSession(const SessionRequest& r) {
    Bytes body{r.sessionId, r.mode};
    body.insert(body.end(), r.params.begin(), r.params.end());
    return body;
}

Decimal Decimal::FromWire(const uint8_t* four) {
    Decimal d;
    // Bit 7 of the first byte is the sign and its low nibble the digits; bits 4 to 6 are ignored.
    // The next three bytes are a big-endian 24-bit magnitude.
    d.negative = (four[0] & 0x80) != 0;
    d.digits = four[0] & 0x0F;
    d.magnitude = (uint32_t{four[1]} << 16) | (uint32_t{four[2]} << 8) | four[3];
    return d;
}

std::array<uint8_t, 4> Decimal::ToWire() const {
    // Digits above 15 lose their high bits, and magnitude bits above 24 are dropped.
    return {static_cast<uint8_t>((negative ? 0x80 : 0) | (digits & 0x0F)), static_cast<uint8_t>(magnitude >> 16),
            static_cast<uint8_t>(magnitude >> 8), static_cast<uint8_t>(magnitude)};
}

uint32_t Decimal::Word() const {
    const std::array<uint8_t, 4> w = ToWire();
    // The word is the four wire bytes in big-endian order, so FromWord(d.Word()) reads back the
    // same fields.
    return (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) | (uint32_t{w[2]} << 8) | w[3];
}

Decimal Decimal::FromWord(uint32_t word) {
    const uint8_t w[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    return FromWire(w);
}

double Decimal::Value() const {
    double v = magnitude;
    for (uint8_t i = 0; i < digits; ++i) v /= 10;
    return negative ? -v : v;
}

// Rescales to toDigits decimal places. Digits that are dropped round toward +inf when `up` is set
// and toward -inf otherwise.
int64_t Decimal::Scaled(uint8_t toDigits, bool up) const {
    // |value| x 10^toDigits = magnitude x 10^(toDigits - digits).
    int64_t m = magnitude;
    int64_t remainder = 0;
    if (toDigits >= digits) {
        // Adding places multiplies by 10 for each one and stops at kSaturate.
        for (int i = digits; i < toDigits && m < kSaturate; ++i) m *= 10;
        m = std::min(m, kSaturate);
    } else {
        int64_t div = 1;
        for (int i = toDigits; i < digits; ++i) div *= 10;
        // Removing places truncates the magnitude. For example, 12.57 taken to one place gives 125
        // with a remainder of 7.
        remainder = m % div;
        m /= div;
    }
    // Rounding of the magnitude depends on the sign: toward +inf on a negative
    // value is toward zero in magnitude.
    const bool awayFromZero = remainder != 0 && (up != negative);
    // Continuing the example, 12.57 rounded up gives 126 and -12.57 rounded down gives -126;
    // -12.57 rounded up stays at -125.
    if (awayFromZero) ++m;
    return negative ? -m : m;
}

// Gives the value length of each record type, and 0 for unknown types.
size_t RecordValueLength(uint8_t type) {
    switch (type) {
        case tlv::kNoResult: return 8;
        case tlv::kStatus: return 11;
        case tlv::kRemoteKey: return 8;
        case tlv::kTimer: return 8;
        case tlv::kVote: return 7;
        case tlv::kMultiSelect: return 8;
        case tlv::kScore: return 10;
        case tlv::kRace: return 8;
        case tlv::kExamElection: return 9;
        case tlv::kExamChoice: return 10;
        case tlv::kExamScore: return 12;
        default: return 0;
    }
}

std::optional<AutoTestParams> DecodeAutoTest(const SessionRequest& s) {
    // Only an auto-test with exactly six parameter bytes decodes. Those bytes are flags, the
    // simulation in the low nibble, the press window in ms, the repeat interval, and a big-endian
    // item count.
    if (s.mode != mode::kAutoTest || s.params.size() != 6) return std::nullopt;
    AutoTestParams a;
    a.flags = s.params[0];
    a.simulation = s.params[1] & 0x0F;
    a.pressWindowMs = s.params[2];
    a.every = s.params[3];
    a.items = BE16(&s.params[4]);
    return a;
}

std::optional<uint8_t> AnswerRecordType(const SessionRequest& s) {
    switch (s.mode) {
        case mode::kAutoTest: {
            const std::optional<AutoTestParams> a = DecodeAutoTest(s);
            if (!a) return std::nullopt;
            switch (a->simulation) {
                case autotest::kVoteAndRace: return tlv::kVote;
                case autotest::kScoring: return tlv::kScore;
                case autotest::kSingleChoices: return tlv::kExamElection;
                default: return std::nullopt;
            }
        }
        case mode::kVote:
            // A vote whose second and third parameter bytes are 1 and 0 answers as a race.
            if (s.params.size() >= 3 && s.params[1] == 1 && s.params[2] == 0) return tlv::kRace;
            return tlv::kVote;
        case mode::kMultiSelect: return tlv::kMultiSelect;
        case mode::kScore: return tlv::kScore;
        case mode::kExamElection: return tlv::kExamElection;
        case mode::kExamChoice: return tlv::kExamChoice;
        case mode::kExamScore: return tlv::kExamScore;
        default: return std::nullopt;
    }
}

Bytes EncodeAnswerRecord(uint8_t type, const DeviceId& keypad, uint32_t value, uint16_t question) {
    // The length byte is a placeholder here; it is set from the bytes actually written.
    Bytes r{type, static_cast<uint8_t>(RecordValueLength(type))};
    PutId(r, keypad);
    switch (type) {
        case tlv::kVote: r.push_back(static_cast<uint8_t>(value)); break;
        case tlv::kExamElection:
            r.push_back(static_cast<uint8_t>(value));
            PutBE16(r, question);
            break;
        case tlv::kMultiSelect:
        case tlv::kExamChoice:
            // The mask is written low byte first, while the question is big-endian.
            r.push_back(static_cast<uint8_t>(value));
            r.push_back(static_cast<uint8_t>(value >> 8));
            if (type == tlv::kExamChoice) PutBE16(r, question);
            break;
        case tlv::kRace: PutBE16(r, static_cast<uint16_t>(value)); break;
        case tlv::kScore:
        case tlv::kExamScore: {
            const std::array<uint8_t, 4> w = Decimal::FromWord(value).ToWire();
            r.insert(r.end(), w.begin(), w.end());
            if (type == tlv::kExamScore) PutBE16(r, question);
            break;
        }
        default: break;
    }
    // An unknown type carries only the identifier, and its length byte is 6.
    r[1] = static_cast<uint8_t>(r.size() - 2);
    return r;
}

Bytes EncodeStatusValue(const KeypadStatus& s) {
    Bytes v;
    PutId(v, s.id);
    v.push_back(s.inputState);
    v.push_back(s.battery);
    v.push_back(s.signal);
    // Identifier, state, battery, signal and a big-endian count add up to the 11 bytes listed for
    // kStatus.
    PutBE16(v, s.answerSeq);
    return v;
}

DeviceId Record::Keypad() const {
    // A value too short to hold an identifier yields an all-zero one.
    return value.size() >= 6 ? DeviceId::FromWire(value.data()) : DeviceId{0, 0, 0, 0, 0};
}

uint16_t Record::Question() const {
    switch (type) {
        // Each exam type keeps its big-endian question after the answer; a value too short for it
        // reads as question 0.
        case tlv::kNoResult: return value.size() >= 8 ? BE16(&value[6]) : 0;
        case tlv::kExamElection: return value.size() >= 9 ? BE16(&value[7]) : 0;
        case tlv::kExamChoice: return value.size() >= 10 ? BE16(&value[8]) : 0;
        case tlv::kExamScore: return value.size() >= 12 ? BE16(&value[10]) : 0;
        default: return 0;
    }
}

uint32_t Record::AnswerValue() const {
    switch (type) {
        case tlv::kVote:
        case tlv::kExamElection: return value.size() >= 7 ? value[6] : 0;
        case tlv::kMultiSelect:
        // This reads the two-byte mask low byte first, matching EncodeAnswerRecord.
        case tlv::kExamChoice: return value.size() >= 8 ? uint32_t(value[6] | (value[7] << 8)) : 0;
        case tlv::kRace: return value.size() >= 8 ? BE16(&value[6]) : 0;
        case tlv::kScore:
        case tlv::kExamScore: return value.size() >= 10 ? Decimal::FromWire(&value[6]).Word() : 0;
        default: return 0;
    }
}

std::optional<DataBody> DecodeDataBody(std::span<const uint8_t> body) {
    if (body.size() < 2) return std::nullopt;
    DataBody d;
    d.sessionId = body[0];
    d.count = body[1];
    size_t at = 2;
    // Up to `count` records are read. If the body ends cleanly early, reading stops without an
    // overrun, and bytes after the last record are ignored.
    for (unsigned i = 0; i < d.count && at < body.size(); ++i) {
        // A record header cut short by the end of the body is an overrun.
        if (body.size() - at < 2) {
            d.overrun = true;
            break;
        }
        const size_t length = body[at + 1];
        // So is a length byte that reaches past the end of the body.
        if (length > body.size() - at - 2) {
            d.overrun = true;
            break;
        }
        Record r;
        r.type = body[at];
        r.value.assign(body.begin() + static_cast<long>(at + 2), body.begin() + static_cast<long>(at + 2 + length));
        d.records.push_back(std::move(r));
        at += 2 + length;
    }
    return d;
}

Bytes EncodeDataBody(uint8_t sessionId, const std::vector<Bytes>& records) {
    // The count byte saturates at 255.
    Bytes body{sessionId, static_cast<uint8_t>(std::min<size_t>(records.size(), 255))};
    for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
    return body;
}

bool IsKeypadCommand(uint8_t c) {
    switch (c) {
        case cmd::kSetKeypadInfo:
        case cmd::kKeypadPowerOff:
        case cmd::kKeypadLed:
        case cmd::kKeypadDisplay:
        case cmd::kGetKeypadInfo:
        case cmd::kGetKeypadStatus:
        case cmd::kGetKeypadResult:
        case cmd::kLinkTest: return true;
        default: return false;
    }
}

std::optional<KeypadRequest> DecodeKeypadRequest(uint8_t command, std::span<const uint8_t> body) {
    // The result is empty only for a command that is not a keypad command or for a body shorter
    // than an identifier. Other malformed bodies decode with valid unset, so the caller can answer
    // them with a parameter error.
    if (!IsKeypadCommand(command) || body.size() < 6) return std::nullopt;
    KeypadRequest r;
    r.command = command;
    r.target = DeviceId::FromWire(body.data());
    const size_t n = body.size();
    switch (command) {
        case cmd::kSetKeypadInfo:
            // Setting info takes exactly 31 bytes: identifier, a 12-byte feature code, a power-off
            // time and a 12-byte name.
            r.valid = n == 31;
            if (r.valid) {
                std::memcpy(r.featureCode, &body[6], 12);
                r.powerOffTime = body[18];
                std::memcpy(r.name, &body[19], 12);
            }
            break;
        case cmd::kKeypadPowerOff:
        case cmd::kGetKeypadInfo:
        case cmd::kGetKeypadStatus: r.valid = n == 6; break;
        case cmd::kKeypadLed:
            // LED codes run from 0 to 4.
            r.valid = n == 7 && body[6] <= 4;
            if (n >= 7) r.led = body[6];
            break;
        case cmd::kKeypadDisplay:
            if (n >= 7) r.displayKind = body[6];
            // A score display needs 11 bytes. Kinds 1 and 2 need 10 bytes with a timer action of
            // 0..3; the action and value are kept whenever the length fits.
            if (r.displayKind == 0) {
                r.valid = n == 11;
                if (r.valid) r.score = Decimal::FromWire(&body[7]);
            } else if (r.displayKind <= 2) {
                r.valid = n == 10 && body[7] <= 3;
                if (n == 10) {
                    r.timerAction = body[7];
                    r.timerValue = BE16(&body[8]);
                }
            }
            break;
        case cmd::kGetKeypadResult:
            r.valid = n == 8;
            if (r.valid) r.question = BE16(&body[6]);
            break;
        case cmd::kLinkTest:
            // A link test takes exactly 9 bytes: identifier, send counter, reply counter and
            // signal.
            r.valid = n == 9;
            if (r.valid) {
                r.sendCounter = body[6];
                r.replyCounter = body[7];
                r.signal = body[8];
            }
            break;
        default: break;
    }
    return r;
}

}  // namespace gatewaysim
