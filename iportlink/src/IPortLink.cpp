#include "iportlink/IPortLink.h"

#include <cstdlib>
#include <cstring>

IPortLink::~IPortLink() = default;

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading blanks and a sign, then digits up to the first non-digit, as strtol
// reads them; the value wraps modulo 2^64 instead of saturating so that the
// low bits of an over-long number are still its low bits.
int64_t ParseDecimal(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    return static_cast<int64_t>(negative ? 0 - value : value);
}

}  // namespace

int HexStrToBinary(const char* text, std::vector<uint8_t>& out) {
    if (text == nullptr) return 0;
    int added = 0;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        const int v = HexValue(*p);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            ++added;
            high = -1;
        }
    }
    return added;
}

int DecStrToBinary_byte(const char* text, std::vector<uint8_t>& out) {
    if (text == nullptr || *text == '\0') return 0;
    out.push_back(static_cast<uint8_t>(ParseDecimal(text) & 0xFF));
    return 1;
}

int DecStrToBinary_long(const char* text, std::vector<uint8_t>& out) {
    if (text == nullptr || *text == '\0') return 0;
    const uint32_t v = static_cast<uint32_t>(ParseDecimal(text));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return 4;
}

int StrToBytes(const char* text, std::vector<uint8_t>& out) {
    if (text == nullptr) return 0;
    const size_t n = std::strlen(text);
    out.insert(out.end(), text, text + n);
    return static_cast<int>(n);
}
