// The simulated host's stream parser, which reads whatever its clients send.
// One byte stream goes to two parsers, one in arbitrary pieces and one whole:
// both must deliver the same packets and refusals; every packet must be as
// long as its header announces and within the limit, its parts inside it, and
// it must come out the same when encoded again (whole and split); the bytes
// held for an unfinished piece never exceed one header and the limit.
//
// Input: two bytes that seed the piece sizes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Chunker.h"
#include "hostsim/Frame.h"

#define FUZZ_CHECK(cond)                                                                                 \
    do {                                                                                                 \
        if (!(cond)) {                                                                                   \
            std::fprintf(stderr, "fuzz_hostsim: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                            \
        }                                                                                                \
    } while (0)

namespace {

using namespace hostsim;

// Small enough to keep the fuzzer fast, large enough for split packets.
constexpr uint32_t kLimit = 1u << 16;

bool Same(const Packet& a, const Packet& b) {
    const Header &x = a.header, &y = b.header;
    return a.payload == b.payload && x.command == y.command && x.commandValue == y.commandValue &&
           x.packetId == y.packetId && x.localAddr == y.localAddr && x.jsonLength == y.jsonLength &&
           x.binaryLength == y.binaryLength && x.totalLength == y.totalLength && x.version == y.version;
}

void CheckPacket(const Packet& p) {
    FUZZ_CHECK(p.payload.size() == p.header.totalLength);
    FUZZ_CHECK(p.payload.size() <= kLimit);
    FUZZ_CHECK(p.pieces >= 1 && p.pieces <= 1 + kMaxSubPackets);
    FUZZ_CHECK(p.Json().size() + p.Binary().size() <= p.payload.size());
    for (size_t chunk : {size_t{0}, size_t{7}}) {
        WireOptions o;
        o.chunk = chunk;
        o.groupMark = 3;
        StreamParser again(kLimit);
        std::vector<Packet> packets;
        std::vector<std::string> errors;
        again.Feed(EncodeWire(p, o), packets, errors);
        FUZZ_CHECK(errors.empty() && packets.size() == 1 && Same(packets[0], p));
        FUZZ_CHECK(again.Held() == 0 && !again.Assembling());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chunker pieces(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    const std::span<const uint8_t> stream(data + 2, size - 2);

    StreamParser chunked(kLimit);
    std::vector<Packet> chunkedPackets;
    std::vector<std::string> chunkedErrors;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(pieces.Next(), stream.size() - at);
        chunked.Feed(stream.subspan(at, n), chunkedPackets, chunkedErrors);
        FUZZ_CHECK(chunked.Held() < kHeaderSize + kLimit);
        at += n;
    }
    StreamParser whole(kLimit);
    std::vector<Packet> packets;
    std::vector<std::string> errors;
    whole.Feed(stream, packets, errors);

    FUZZ_CHECK(errors == chunkedErrors);
    FUZZ_CHECK(packets.size() == chunkedPackets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        FUZZ_CHECK(Same(packets[i], chunkedPackets[i]) && packets[i].pieces == chunkedPackets[i].pieces);
        CheckPacket(packets[i]);
    }
    FUZZ_CHECK(whole.Held() == chunked.Held());
    FUZZ_CHECK(whole.SkippedBytes() == chunked.SkippedBytes());
    FUZZ_CHECK(whole.SkippedBytes() + whole.Held() <= stream.size());
    return 0;
}
