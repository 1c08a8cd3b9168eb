#pragma once

// The command line of `tallyctl session`: the session kinds, their options
// and ranges, and the parameter record each kind sends.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Connection.h"
#include "schoolstore/RecordText.h"

namespace tallyctl {

// Bits of the flags byte, byte 0 of every parameter record.
enum SessionFlag : uint8_t {
    kFlagLetters = 0x01,     // keys shown as A B C D instead of 1 2 3 4
    kFlagModify = 0x02,      // an answer may be changed and submitted again
    kFlagAutoSubmit = 0x04,  // submitted after a delay instead of by the OK key
    kFlagSecret = 0x08,      // secret display
};

// What the keypads send back, by record type.
enum RecordType : uint8_t {
    kRecNoResult = 0x00,
    kRecStatus = 0x11,
    kRecRemote = 0x12,
    kRecTimer = 0x13,
    kRecVote = 0x20,
    kRecMultiSelect = 0x21,
    kRecScore = 0x22,
    kRecRace = 0x23,
    kRecExamElection = 0x30,
    kRecExamChoice = 0x31,
    kRecExamScore = 0x32,
};

struct SessionKindInfo {
    const char* name;         // on the command line
    uint8_t mode;             // the session kind on the wire
    int recordLength;         // length of its parameter record
    const char* description;  // in the usage text
};

// Every kind the command line offers ("vote" and "race" share mode 0x01).
const std::vector<SessionKindInfo>& SessionKinds();
const SessionKindInfo* FindSessionKind(const std::string& name);

// The scoring kinds' decimal numbers (schoolstore/RecordText.h).
using recordtext::EncodedDecimal;

// Reads a decimal number written as digits with an optional sign and point
// ("12.5", "-5", "0.25", ".5"), exactly, keeping the digits after the point
// as written. False with the reason for anything else, for more than 15
// digits after the point and for a magnitude beyond 24 bits.
bool ParseEncodedDecimal(const std::string& text, EncodedDecimal& out, std::string& why);
// -1, 0 or 1 as a is below, equal to or above b (exact).
int CompareDecimal(const EncodedDecimal& a, const EncodedDecimal& b);

// Everything `tallyctl session` was asked to do.
struct SessionRequest;

// The options of each kind beyond the run options (its flags and parameters),
// by kind name. tallyd reads its JSON fields through the same table.
const std::map<std::string, std::vector<std::string>>& KindOptions();
// Builds q.record for q.kind (set) from the kind's options as given (name
// with its dashes -> value, "" for a switch), with every range check of the
// command line; also sets letters, grades, options and questions. False with
// the reason ("vote: --grades: a whole number 2-255").
bool BuildSessionRecord(const std::map<std::string, std::string>& given, SessionRequest& q, std::string& why);

struct SessionRequest {
    const SessionKindInfo* kind = nullptr;
    std::vector<uint8_t> record;  // the parameter record, kind->recordLength bytes
    uint16_t id = 0;              // session identifier; its low 8 bits travel
    bool idGiven = false;

    // For decoding and the tally.
    bool letters = false;
    int grades = 0;     // vote: highest key
    int options = 0;    // multiple selection, exam choice, homework
    int questions = 0;  // exam kinds, homework

    bool json = false;
    int until = 0;   // end when this many keypads answered; 0: no such end
    int expect = 0;  // expected keypads, for the progress line and the tally; 0: unknown
    std::optional<std::chrono::milliseconds> duration;  // --for
    bool reconnect = false;  // --reconnect: a lost gateway is reopened and the session sent again

    // The school-wide store (--store, --room); empty: none.
    std::string storeUri;
    std::string room;
};

// Reads the arguments of `tallyctl session` (options anywhere, one KIND).
// False with a one-line reason in `why` for a usage error. `help` is set for
// --help (nothing else is checked then).
bool ParseSessionArgs(const std::vector<std::string>& args, SessionRequest& request, ConnectionOptions& connection,
                      bool& help, std::string& why);

extern const char kSessionUsage[];

}  // namespace tallyctl
