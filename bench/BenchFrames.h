#pragma once

// Reading a data frame's records in the benchmark programs that stamp or count
// answers on their way between a gateway and the engine.

#include <cstddef>

namespace benchframe {

// The keypad serials (wire order) of the records of a data frame body.
template <typename Fn>
inline void ForEachRecordSerial(const unsigned char* body, size_t size, Fn fn) {
    if (size < 2) return;
    const unsigned count = body[1];
    size_t offset = 2;
    for (unsigned i = 0; i < count && offset + 2 <= size; ++i) {
        const size_t length = body[offset + 1];
        if (offset + 2 + length > size) return;
        if (length >= 6) fn(static_cast<unsigned>(body[offset + 6] << 8 | body[offset + 7]));
        offset += 2 + length;
    }
}

}  // namespace benchframe
