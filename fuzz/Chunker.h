#pragma once

// Piece sizes for feeding a fuzz input to a stream decoder in chunks, drawn
// from a 16-bit seed taken from the input itself: the top three bits pick the
// largest chunk (1 byte up to 70,000), the other thirteen seed a xorshift
// generator. The same input always gives the same chunks.

#include <cstddef>
#include <cstdint>

class Chunker {
public:
    explicit Chunker(uint16_t seed) : m_max(kMax[seed >> 13]), m_state(0x9E3779B9u ^ (seed & 0x1FFFu)) {}

    size_t Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return 1 + m_state % m_max;
    }

private:
    static constexpr uint32_t kMax[8] = {1, 2, 3, 15, 64, 300, 2100, 70000};
    uint32_t m_max;
    uint32_t m_state;
};
