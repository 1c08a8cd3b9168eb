#pragma once

// Result records as the engine delivers them (value converted to host order,
// question numbers counted from 1), decoded for people and for JSON. Shared by
// tallyctl (what it prints) and the school-wide store (the value column), so
// that a record reads the same everywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "delvocore/TeshDevID.h"
#include "schoolstore/SchoolstoreExport.h"

namespace recordtext {

// "88-201128-3": type, year, month, day and serial in decimal, as the
// operator tool writes identifiers.
SCHOOLSTORE_API std::string KeypadText(const TeshDevID_& id);

// A decimal number as the scoring kinds carry it: sign and digits after the
// point in the first byte (0x80 negative, low four bits the digits), the
// magnitude in the next three, most significant first.
struct SCHOOLSTORE_API EncodedDecimal {
    bool negative = false;
    uint8_t digits = 0;      // 0-15
    uint32_t magnitude = 0;  // 0-0xFFFFFF

    std::array<uint8_t, 4> Bytes() const;
    static EncodedDecimal FromBytes(const uint8_t* bytes);
    // Exact decimal text: "12.5", "-0.25", "100", "0.050" keeps its three digits.
    std::string Text() const;
    double Value() const;
};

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
SCHOOLSTORE_API DecodedRecord DecodeRecord(uint8_t type, const uint8_t* value, size_t length, bool letters);

// True for the types whose value carries a question number (the exam kinds
// and "no result").
SCHOOLSTORE_API bool HasQuestion(uint8_t type);

// Options of a mask, ascending: "1,3" or, with letters, "A,C".
SCHOOLSTORE_API std::string MaskText(uint16_t mask, bool letters);
// "A" for key 1, ..., "P" for 16; empty beyond.
SCHOOLSTORE_API std::string KeyLetter(int key);

// Minimal JSON text helpers.
SCHOOLSTORE_API std::string JsonString(const std::string& text);

}  // namespace recordtext
