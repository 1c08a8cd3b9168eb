#pragma once

// Score limits as the host gives them (decimal texts such as "2.5" or "-1.5")
// in the 4-byte encoded decimal of the scoring sessions: byte 0 the number of
// digits after the point (bits 0-3) and the sign (bit 7), bytes 1-3 the
// magnitude |value| x 10^digits, most significant byte first.

#include <cstdint>

namespace bromhub {

// Encodes `text` into `out`. Null or "" reads as 0 (00 00 00 00). A text is
// [+|-]digits[.digits] or [+|-].digits; the digits after the point give the
// digit count, and the sign is kept only with a point and a non-zero magnitude
// (so "-5" gives 00 00 00 05, "-5.0" 81 00 00 32). Returns false, `out` all
// zeros, for any other text, more than 15 digits after the point, or a
// magnitude above 0xFFFFFF.
bool EncodeLimitText(const char* text, uint8_t out[4]);

}  // namespace bromhub
