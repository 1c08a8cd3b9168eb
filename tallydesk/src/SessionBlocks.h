#pragma once

// The session page's logic that needs no widget: the parameter blocks of the
// twelve session kinds (with the flags byte and the encoded-decimal limits),
// the texts of the set-session replies and of every result record, and the
// per-session answer statistics behind the chart and the CSV export.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delvocore/TeshDevID.h"

namespace tallydesk::session {

// Values of the four shared choice boxes.
struct Choices {
    uint8_t display = 0;  // 0 digits, 1 letters, 2 true/false (vote only)
    uint8_t submit = 0;
    uint8_t modify = 0;
    uint8_t secrecy = 0;
};

// bit 0 display type (0 or 1), bit 1 modify, bit 2 submit, bit 3 secrecy.
uint8_t FlagsByte(const Choices& c);

using Block = std::vector<uint8_t>;

// A parameter block, or the message that refuses the fields.
struct BlockResult {
    Block block;
    std::string error;  // empty: block is valid
    bool ok() const { return error.empty(); }
};

// The encoded decimal limit of the scoring kinds: byte 0 = digits after the
// decimal point (bits 0-3) and sign (bit 7), bytes 1-3 the magnitude
// |value x 10^digits| (most significant first). Parsed exactly from the text;
// nothing (and `error` set) for a text that is no number, more than 15 digits
// after the point, or a magnitude beyond 24 bits. `what` names the field in
// the messages.
std::optional<std::array<uint8_t, 4>> EncodeLimit(std::string_view text, std::string_view what, std::string* error);

BlockResult IdleBlock(const Choices& c);  // also pairing and homework collection
BlockResult VoteBlock(const Choices& c, int maxGrade);
BlockResult RaceBlock(const Choices& c);
BlockResult MultiSelectBlock(const Choices& c, int maxItems, int choose);

struct ScoreFields {
    int decimals = 2;
    bool signAllowed = false;
    std::string upper = "100";
    std::string lower = "0";
};
BlockResult ScoreBlock(const Choices& c, const ScoreFields& f);                 // 10 bytes
BlockResult ExamScoreBlock(const Choices& c, const ScoreFields& f, int total);  // 12 bytes

struct CommTestFields {
    int kind = 0;  // 0 vote and race, 1 scoring, 2 exam election items
    int pressWindow = 0;
    bool resubmitEnabled = true;
    int resubmit = 3;
    bool intervalEnabled = true;
    int interval = 10;
    bool totalEnabled = true;
    int total = 100;
};
BlockResult CommTestBlock(const Choices& c, const CommTestFields& f);  // 6 bytes
BlockResult ExamElectionBlock(const Choices& c, int total, int choose);
// Exam choice and homework hand-out.
BlockResult ExamChoiceBlock(const Choices& c, int options, int choose, int total);

// "%d-%02d%02d%02d-%d": the four identifier bytes, then the serial.
std::string KeypadText(const TeshDevID_& id);

// The log line of a set-session reply (kind 10).
std::string SessionReplyText(uint8_t status, uint16_t seqNo);

// The text block of one result record (kind 4), its value converted to host
// order as the engine delivers it; session 0 = a reply to the stored-result
// query. Empty for a type the page does not show or a value too short for
// its type.
std::string ResultText(uint16_t sessionId, uint8_t type, const uint8_t* value, size_t length);

// One result record of the current session, as the page keeps it.
struct Row {
    std::string time;  // local time, ISO 8601 with milliseconds
    uint16_t session = 0;
    TeshDevID_ keypad{};
    uint8_t type = 0;
    std::vector<int> keys;  // chosen options (vote, multi-select, exam kinds)
    bool hasScore = false;
    float score = 0;
    int other = -1;  // race time, timer value, remote key, status input state
    int question = -1;
};

// Decodes a record into a row (nothing for a type the page ignores or a short
// value). `time` and `session` are left for the caller.
std::optional<Row> RowOf(uint8_t type, const uint8_t* value, size_t length);

// English name of a record type for the CSV ("vote", "multi-select", ...).
std::string TypeName(uint8_t type);

// The CSV of the rows: header "time,session,keypad,type,value,question", one
// line per row, fields quoted where they must be.
std::string RowsCsv(const std::vector<Row>& rows);

// Answers per option of one session: each keypad's latest answer per question
// counts once, so a keypad that changes its mind moves its vote.
class AnswerTally {
public:
    void Clear();
    // Records that carry no options (status, timer, ...) count nothing.
    void Add(const Row& row);
    // counts[i] = answers holding option i + 1; at least `minOptions` entries.
    std::vector<int> Counts(int minOptions = 0) const;
    // Distinct keypads that sent an answer record.
    int KeypadsAnswered() const { return static_cast<int>(m_keypads.size()); }

private:
    using KeypadKey = std::pair<uint64_t, int>;  // keypad, question
    std::map<KeypadKey, std::vector<int>> m_latest;
    std::set<uint64_t> m_keypads;
};

}  // namespace tallydesk::session
