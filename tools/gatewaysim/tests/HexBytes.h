#pragma once

// Bytes written as the wire protocol's examples write them, for the
// simulator's tests.

#include <initializer_list>
#include <string>
#include <string_view>

#include "gatewaysim/Wire.h"

namespace gatewaysim::test {

// "4C 4A 01": hexadecimal digit pairs; spaces are ignored.
inline Bytes Of(std::string_view hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace gatewaysim::test
