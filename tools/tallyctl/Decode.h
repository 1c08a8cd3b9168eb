#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tallyctl {

// Hex text as the log's frame dumps print it ("4C 4A 01 ...") or without
// blanks ("4C4A01..."): tokens separated by white space, each an even number
// of hex digits. Appends the bytes to `out`; on failure returns false and a
// one-line reason in `error`.
bool ParseHexText(std::string_view text, std::vector<uint8_t>& out, std::string& error);

struct DecodeSummary {
    int good = 0;      // frames whose CRC matched
    int rejected = 0;  // frames with a bad CRC and headers with an impossible length
    int trailing = 0;  // bytes of an unfinished frame at the end of the input
};

// Runs `bytes` through the stream parser and describes every frame (and every
// rejected one) on `out`.
DecodeSummary DecodeFrames(const std::vector<uint8_t>& bytes, std::ostream& out);

// `tallyctl decode [HEX...]`: exit status 0 when every frame was good, 1 when
// some frame was rejected, 2 for input that is not hex or holds no whole frame.
int RunDecode(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tallyctl
