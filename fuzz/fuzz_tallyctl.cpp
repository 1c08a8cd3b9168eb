// tallyctl's readers of outside bytes and text: record values as the engine
// delivers them (decoded, then counted by the tally and printed as text and
// JSON), keypad identifiers and decimal numbers as typed.
//
// Input: byte 0 the record type, byte 1 the session byte, byte 2 bit 0 the
// letters flag; the rest is the value, and also the text for the two text
// readers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "Records.h"
#include "SessionParams.h"
#include "Tally.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t type = data[0];
    const uint8_t session = data[1];
    const bool letters = (data[2] & 1) != 0;
    const size_t length = size - 3;
    // A copy of exactly the value's length, so a read past it is caught.
    auto value = std::make_unique<uint8_t[]>(length ? length : 1);
    if (length) std::memcpy(value.get(), data + 3, length);

    static const char* const kKinds[] = {"vote", "race", "multi", "score", "exam-choice", "exam-score"};
    tallyctl::SessionRequest q;
    tallyctl::ConnectionOptions c;
    bool help = false;
    std::string why;
    tallyctl::ParseSessionArgs({kKinds[session % 6], "--udp", "127.0.0.1:1", "--questions", "3", "--id", "7"}, q, c,
                               help, why);
    q.letters = letters;
    tallyctl::Tally tally(q);
    const tallyctl::DecodedRecord d = tallyctl::DecodeRecord(type, value.get(), length, letters);
    tally.Add(d, session);
    tally.Add(d, 7);
    std::ostringstream out;
    tally.PrintText(out);
    tally.PrintJson(out);

    const std::string text(reinterpret_cast<const char*>(data + 3), length);
    TeshDevID_ id;
    bool all = false;
    tallyctl::ParseKeypadId(text, id, all, why);
    tallyctl::EncodedDecimal dec;
    if (tallyctl::ParseEncodedDecimal(text, dec, why)) {
        tallyctl::EncodedDecimal back;
        const auto bytes = dec.Bytes();
        // What was read is written back as the same number.
        if (!tallyctl::ParseEncodedDecimal(tallyctl::EncodedDecimal::FromBytes(bytes.data()).Text(), back, why) ||
            tallyctl::CompareDecimal(dec, back) != 0)
            __builtin_trap();
    }
    return 0;
}
