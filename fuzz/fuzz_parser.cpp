// Feeds one byte stream to two parsers, one in arbitrary chunks and one in a
// single call, and checks that both report the same frames and errors and that
// every report is consistent with the input.
//
// Input: two bytes that seed the chunk sizes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Chunker.h"
#include "delvocore/BPMessage.h"
#include "delvocore/ProtocolPaser.h"

#define FUZZ_CHECK(cond)                                                                                \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            std::fprintf(stderr, "fuzz_parser: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                           \
        }                                                                                               \
    } while (0)

namespace {

constexpr uint32_t kAddr = 0x0A00A8C0;  // 192.168.0.10, network order
constexpr int kPort = 5000;

struct Event {
    int kind;                    // 0: a frame, else the BPPaserError kind
    std::vector<uint8_t> bytes;  // a frame as it is on the wire, or the rejected bytes

    bool operator==(const Event&) const = default;
};

void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

class RecordingPaser final : public ProtocolPaser {
public:
    void Feed(const uint8_t* bytes, size_t len) { OnPaser(kAddr, kPort, bytes, static_cast<int>(len)); }

    std::vector<Event> events;

protected:
    void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* h, void* body) override {
        FUZZ_CHECK(addr == kAddr && port == kPort);
        FUZZ_CHECK(h != nullptr && body != nullptr);
        FUZZ_CHECK(static_cast<const uint8_t*>(body) == reinterpret_cast<const uint8_t*>(h) + kBPHeaderSize);
        FUZZ_CHECK(h->Sync[0] == kBPSync0 && h->Sync[1] == kBPSync1);
        FUZZ_CHECK(h->BodyLen <= kBPMaxBodySize);

        // The frame as it was received: header back in wire order, body and
        // the frame CRC of both.
        Event e{0, {}};
        std::vector<uint8_t>& w = e.bytes;
        w.insert(w.end(), {h->Sync[0], h->Sync[1], h->Version, h->Cmd, h->DevID.type, h->DevID.year, h->DevID.month,
                           h->DevID.day});
        PutBE16(w, h->DevID.serial);
        PutBE16(w, h->SeqNo);
        PutBE16(w, h->BodyLen);
        const auto* b = static_cast<const uint8_t*>(body);
        w.insert(w.end(), b, b + h->BodyLen);
        PutBE16(w, BPFrameCrc16(w.data(), w.size()));

        // The same frame built again the way a sender builds it.
        std::vector<uint8_t> built(kBPFrameOverhead + h->BodyLen);
        CBPMessage msg(built.data(), static_cast<int>(built.size()));
        FUZZ_CHECK(msg.FormatBPMessage(h->Cmd, h->SeqNo));
        msg.GetHeader()->Version = h->Version;
        msg.SetDevId(&h->DevID);
        if (h->BodyLen > 0) {
            unsigned char* out = nullptr;
            unsigned short capacity = 0;
            FUZZ_CHECK(msg.GetBodyBuf(out, capacity));
            FUZZ_CHECK(capacity >= h->BodyLen);
            std::memcpy(out, b, h->BodyLen);
        }
        FUZZ_CHECK(msg.SetBPMessageBodySize(h->BodyLen));
        FUZZ_CHECK(msg.Crc16BPMessage());
        FUZZ_CHECK(msg.GetBPMessageSzie() == static_cast<int>(built.size()));
        FUZZ_CHECK(built == w);

        events.push_back(std::move(e));
    }

    void OnBPPaserError(uint32_t addr, int port, int kind, const unsigned char* frame, unsigned short size) override {
        FUZZ_CHECK(addr == kAddr && port == kPort);
        FUZZ_CHECK(frame != nullptr);
        FUZZ_CHECK(size >= kBPHeaderSize);
        FUZZ_CHECK(frame[0] == kBPSync0 && frame[1] == kBPSync1);
        const uint16_t bodyLen = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
        if (kind == BPPASER_ERROR_CRC) {
            FUZZ_CHECK(size >= kBPFrameOverhead);
            FUZZ_CHECK(size == kBPFrameOverhead + bodyLen);
            const uint16_t stored = static_cast<uint16_t>((frame[size - 2] << 8) | frame[size - 1]);
            FUZZ_CHECK(BPFrameCrc16(frame, size - kBPCrcSize) != stored);
        } else if (kind == BPPASER_ERROR_BODY_TOO_LONG) {
            FUZZ_CHECK(size == kBPHeaderSize);
            FUZZ_CHECK(bodyLen > kBPMaxBodySize);
        } else {
            FUZZ_CHECK(!"unknown error kind");
        }
        events.push_back({kind, std::vector<uint8_t>(frame, frame + size)});
    }
};

bool Contains(const uint8_t* hay, size_t hayLen, const std::vector<uint8_t>& needle) {
    return memmem(hay, hayLen, needle.data(), needle.size()) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chunker chunker(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    const uint8_t* stream = data + 2;
    const size_t len = size - 2;

    RecordingPaser chunked;
    for (size_t at = 0; at < len;) {
        const size_t n = std::min(chunker.Next(), len - at);
        chunked.Feed(stream + at, n);
        at += n;
    }
    RecordingPaser whole;
    whole.Feed(stream, len);

    FUZZ_CHECK(chunked.events == whole.events);
    uint64_t frames = 0, crcErrors = 0, oversized = 0;
    uint64_t reportedBytes = 0;  // bytes that left the parser in a frame or a CRC error
    for (const Event& e : whole.events) {
        // Frames and rejected bytes are each a contiguous piece of the stream.
        // A frame's bytes end in the CRC computed over them, so finding them
        // also shows the received CRC was right.
        FUZZ_CHECK(Contains(stream, len, e.bytes));
        frames += e.kind == 0;
        crcErrors += e.kind == BPPASER_ERROR_CRC;
        oversized += e.kind == BPPASER_ERROR_BODY_TOO_LONG;
        if (e.kind != BPPASER_ERROR_BODY_TOO_LONG) reportedBytes += e.bytes.size();
    }

    const BPPaserStats& as = chunked.GetPaserStats();
    const BPPaserStats& bs = whole.GetPaserStats();
    FUZZ_CHECK(bs.frames == frames && bs.crcErrors == crcErrors && bs.oversized == oversized);
    FUZZ_CHECK(as.frames == bs.frames && as.crcErrors == bs.crcErrors && as.oversized == bs.oversized);
    FUZZ_CHECK(as.skippedBytes == bs.skippedBytes);

    // Every byte is accounted for: skipped, in a frame or a CRC error, the sync
    // pair of an oversized header (its other twelve bytes are scanned again),
    // or part of the frame still being assembled, which is shorter than the
    // largest frame. Bytes the parser loses without a report break this.
    const int pending = whole.GetPaserPendingSize();
    FUZZ_CHECK(chunked.GetPaserPendingSize() == pending);
    FUZZ_CHECK(pending >= 0 && pending < kBPMaxFrameSize);
    FUZZ_CHECK(bs.skippedBytes + reportedBytes + 2 * oversized + static_cast<uint64_t>(pending) == len);
    return 0;
}
