/*
 * Reads an optional sign and then the digits one by one into a single integer, skipping the point
 * and counting the digits on each side of it. It then packs the count of digits after the point
 * and the sign into byte 0 and the magnitude into bytes 1-3, most significant byte first.
 */
#include "LimitText.h"

#include <cstring>

namespace bromhub {

bool EncodeLimitText(const char* text, uint8_t out[4]) {
    std::memset(out, 0, 4);
    if (text == nullptr || *text == '\0') return true;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t magnitude = 0;
    int wholeDigits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (; *p != '\0'; ++p) {
        if (*p == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9') return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        // The limit is checked after each digit, so "16777216" fails on its last digit. The point
        // does not reset the magnitude, so "2.5" builds up to 25.
        if (magnitude > 0xFFFFFF) return false;
        if (point) {
            if (++fractionDigits > 15) return false;
        } else {
            ++wholeDigits;
        }
    }
    // A lone sign or point, such as "-" or ".", has no digits and fails here.
    if (wholeDigits + fractionDigits == 0) return false;
    uint8_t format = static_cast<uint8_t>(fractionDigits);
    if (point && negative && magnitude != 0) format |= 0x80;
    out[0] = format;
    out[1] = static_cast<uint8_t>(magnitude >> 16);
    out[2] = static_cast<uint8_t>(magnitude >> 8);
    out[3] = static_cast<uint8_t>(magnitude);
    return true;
}

}  // namespace bromhub
