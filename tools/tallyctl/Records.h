#pragma once

// Result records as the engine delivers them (value converted to host order,
// question numbers counted from 1), decoded for people and for JSON, and the
// keypad identifiers the tool reads and prints.

#include <cstdint>
#include <string>
#include <vector>

#include "SessionParams.h"
#include "delvocore/TeshDevID.h"
#include "schoolstore/RecordText.h"

namespace tallyctl {

// The decoder and the identifier text live in schoolstore (RecordText.h),
// which the school-wide store shares.
using recordtext::DecodedRecord;
using recordtext::DecodeRecord;
using recordtext::JsonString;
using recordtext::KeyLetter;
using recordtext::KeypadText;
using recordtext::MaskText;

// Reads a keypad identifier in any of the text forms: "88-201128-3" (decimal,
// as KeypadText writes it), "[DEC]88-201128-03" and "[HEX]58-140B1C-03" (as
// the engine's formatters write them, the latter in hexadecimal), or "all"
// for every keypad (the broadcast identifier, `all` set). False with the
// reason for anything else, for a date that does not exist and for a serial
// above 65535.
bool ParseKeypadId(const std::string& text, TeshDevID_& id, bool& all, std::string& why);

}  // namespace tallyctl
