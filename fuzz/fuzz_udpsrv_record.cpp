// Builds a UDPSrv record from a datagram of arbitrary bytes and length and
// checks it: a datagram of up to 64 bytes is held whole with its sender, a
// longer one (or a negative length) is refused with the record untouched. The
// record lives alone on the heap, so AddressSanitizer sees any write past it.
//
// Input: 4 bytes sender address, 2 bytes sender port (both as they stand in
// the socket address), 1 byte added to the length (so that lengths around 64
// and negative ones occur), then the datagram's bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dgramkit/UDPSrv.h"

#define FUZZ_CHECK(cond)                                                                                       \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "fuzz_udpsrv_record: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                                  \
        }                                                                                                      \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 7) return 0;
    uint32_t address = 0;
    uint16_t port = 0;
    std::memcpy(&address, input, 4);
    std::memcpy(&port, input + 4, 2);
    // The datagram in a buffer of its exact size; the length given may claim
    // a little more or less (up to 128 bytes either way), as a faulty caller would.
    const std::vector<char> datagram(input + 7, input + size);
    const int length = static_cast<int>(datagram.size()) + static_cast<int8_t>(input[6]);
    if (length > static_cast<int>(datagram.size())) return 0;  // would read past the datagram itself

    auto item = std::make_unique<UDPRevDataItem>();
    std::memset(item.get(), 0xA5, sizeof *item);
    UDPRevDataItem untouched;
    std::memcpy(&untouched, item.get(), sizeof untouched);

    const int filled = UDPSrv::FillRevDataItem(item.get(), datagram.data(), length, address, port);
    if (length < 0 || length > kUDPRevDataMax) {
        FUZZ_CHECK(filled == 0);
        FUZZ_CHECK(std::memcmp(item.get(), &untouched, sizeof untouched) == 0);
        return 0;
    }
    FUZZ_CHECK(filled == 1);
    FUZZ_CHECK(item->length == length);
    // (An empty datagram's vector may hold no buffer at all: nothing to compare.)
    FUZZ_CHECK(length == 0 || std::memcmp(item->data, datagram.data(), static_cast<size_t>(length)) == 0);
    FUZZ_CHECK(item->port == port);
    FUZZ_CHECK(std::memchr(item->ip, 0, sizeof item->ip) != nullptr);
    in_addr parsed{};
    FUZZ_CHECK(::inet_pton(AF_INET, item->ip, &parsed) == 1 && parsed.s_addr == address);
    return 0;
}
