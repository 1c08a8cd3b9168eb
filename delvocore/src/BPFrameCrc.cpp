// The frame CRC, computed eight bytes at a time.
//
// Byte by byte, with T the nibble table of the polynomial 0x1021 (T[i] is i
// times 0x1021 without carries) and b = hi:lo, the frame CRC does
//   c = (c << 4) ^ T[hi];  c = (c << 4) ^ T[(c >> 12) ^ lo]      (16-bit register)
// T is linear (T[x ^ y] = T[x] ^ T[y]), so one byte step is
//   step(c, b) = L(c) ^ A[b],  L(c) = step(c, 0),  A[b] = step(0, b)
// and eight steps are
//   c' = L^8(c) ^ L^7(A[b0]) ^ L^6(A[b1]) ^ ... ^ A[b7].
// L only reads the register's low 12 bits and L^8(c) splits into a table on
// each byte of c, so eight bytes cost ten independent table lookups.
#include <array>
#include <cstring>

#include "delvocore/BPMessage.h"

namespace {

constexpr uint16_t NibbleTable(unsigned i) {
    uint16_t r = 0;
    for (int bit = 0; bit < 4; ++bit)
        if (i & (1u << bit)) r ^= static_cast<uint16_t>(0x1021u << bit);
    return r;
}

constexpr uint16_t Step(uint16_t c, uint8_t b) {
    c = static_cast<uint16_t>((c << 4) ^ NibbleTable(b >> 4));
    c = static_cast<uint16_t>((c << 4) ^ NibbleTable((c >> 12) ^ (b & 0x0Fu)));
    return c;
}

constexpr uint16_t ApplyL(uint16_t c, int times) {
    for (int i = 0; i < times; ++i) c = Step(c, 0);
    return c;
}

struct Tables {
    // byteTab[j][b] = L^j(A[b]): the contribution of a byte followed by j more.
    std::array<std::array<uint16_t, 256>, 8> byteTab{};
    // L^8 of the register's low and high byte.
    std::array<uint16_t, 256> regLow{};
    std::array<uint16_t, 256> regHigh{};
};

constexpr Tables MakeTables() {
    Tables t;
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t v = Step(0, static_cast<uint8_t>(b));
        for (int j = 0; j < 8; ++j) {
            t.byteTab[j][b] = v;
            v = Step(v, 0);
        }
        t.regLow[b] = ApplyL(static_cast<uint16_t>(b), 8);
        t.regHigh[b] = ApplyL(static_cast<uint16_t>(b << 8), 8);
    }
    return t;
}

constexpr Tables kTables = MakeTables();

static_assert(NibbleTable(15) == 0xF1EF);

}  // namespace

uint16_t BPFrameCrc16(const void* data, size_t len, uint16_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = kTables.byteTab;
    while (len >= 8) {
        crc = static_cast<uint16_t>(kTables.regLow[crc & 0xFF] ^ kTables.regHigh[crc >> 8] ^ t[7][p[0]] ^ t[6][p[1]] ^
                                    t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        len -= 8;
    }
    while (len-- > 0) crc = static_cast<uint16_t>(Step(crc, 0) ^ t[0][*p++]);
    return crc;
}
