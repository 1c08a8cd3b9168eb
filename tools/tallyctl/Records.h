#pragma once

// Result records as the engine delivers them (value converted to host order,
// question numbers counted from 1), decoded for people and for JSON, and the
// keypad identifiers the tool reads and prints.

#include <cstdint>
#include <string>
#include <vector>

#include "SessionParams.h"
#include "delvocore/TeshDevID.h"

namespace tallyctl {

// "88-201128-3": type, year, month, day and serial in decimal, as the
// operator tool writes identifiers.
std::string KeypadText(const TeshDevID_& id);

// Reads a keypad identifier in any of the text forms: "88-201128-3" (decimal,
// as KeypadText writes it), "[DEC]88-201128-03" and "[HEX]58-140B1C-03" (as
// the engine's formatters write them, the latter in hexadecimal), or "all"
// for every keypad (the broadcast identifier, `all` set). False with the
// reason for anything else, for a date that does not exist and for a serial
// above 65535.
bool ParseKeypadId(const std::string& text, TeshDevID_& id, bool& all, std::string& why);

// One record, decoded.
struct DecodedRecord {
    uint8_t type = 0;
    bool complete = false;  // long enough for its type's layout
    TeshDevID_ keypad{};
    std::string typeName;  // "vote", "multi", "score", "race", "exam-election", ... "type-0x41"
    std::string text;      // "key 3 (C)", "question 2: options 1,3", ...
    std::string json;      // the value as a JSON object: {"key":3}

    // Fields the tally reads (those of the type; others stay as they are).
    int key = -1;           // vote, exam election (255: no key pressed)
    uint16_t mask = 0;      // multiple selection, exam choice: bit i = option i + 1
    EncodedDecimal score;   // scoring kinds
    int question = 0;       // exam kinds, no result: counted from 1
    unsigned raceTime = 0;  // race: time taken, in the keypads' unit
};

// Decodes the value of a record of `type` holding `length` bytes. A value
// shorter than its type's layout is reported as such (complete false, the
// bytes in hex), never read past. `letters` shows keys as A B C D as well.
DecodedRecord DecodeRecord(uint8_t type, const uint8_t* value, size_t length, bool letters);

// Options of a mask, ascending: "1,3" or, with letters, "A,C".
std::string MaskText(uint16_t mask, bool letters);
// "A" for key 1, ..., "P" for 16; empty beyond.
std::string KeyLetter(int key);

// Minimal JSON text helpers.
std::string JsonString(const std::string& text);

}  // namespace tallyctl
