// The presentation-host packet parser on arbitrary bytes in arbitrary chunks
// (sizes from fuzz/Chunker.h), with a small total length limit: it must never
// read past what it is given, never hold a block larger than the limit needs,
// and every packet it delivers must agree with its own header.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Chunker.h"
#include "PacketBlock.h"
#include "ProtocolAdapterEx.h"
#include "iportlink/AppMempools.h"

namespace {

constexpr uint32_t kLimit = 3000;
// What the parser may ask for: header, payload up to the limit, NUL pair,
// rounded up to the pools' class step (and one class more for odd sizes).
constexpr uint32_t kLargestBlock = (kLimit + 66 + 2 * kAppMemClassStep) / kAppMemClassStep * kAppMemClassStep;

class Checker : public lumolink::ProtocolAdapterEx {
public:
    Checker() : ProtocolAdapterEx(kLimit) { SetRunning(true); }

protected:
    void OnPacketComplete(const LumoPacketHeader_& head, char* block) override {
        const unsigned char* data = AppMempools::GetDatabuf(block);
        const uint32_t size = AppMempools::GetbufDatasize(block);
        if (head.magic != LUMO_PACKET_MAGIC || head.headerCheck != 0 || (head.subNumber & 0xFF) != 0) std::abort();
        if (head.totalLength > kLimit || size != 64 + head.totalLength) std::abort();
        if (AppMempools::Getbufsize(block) > kLargestBlock) std::abort();
        if (std::memcmp(data, &head, 64) != 0) std::abort();
        // Touch every payload byte: ASan reports a block shorter than it claims.
        unsigned sum = 0;
        for (uint32_t i = 64; i < size; ++i) sum += data[i];
        if (sum == 0xFFFFFFFFu) std::abort();
        lumolink::PacketBlock::Free(block);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chunker chunker(static_cast<uint16_t>(data[0] | data[1] << 8));
    data += 2;
    size -= 2;
    Checker parser;
    while (size > 0) {
        const size_t n = std::min(chunker.Next(), size);
        // Each chunk in a buffer of its own size, so that a read past it shows.
        unsigned char* chunk = static_cast<unsigned char*>(std::malloc(n));
        std::memcpy(chunk, data, n);
        parser.Parse(chunk, static_cast<uint32_t>(n));
        std::free(chunk);
        if (parser.HeldCapacity() > kLargestBlock) std::abort();
        data += n;
        size -= n;
    }
    return 0;
}
