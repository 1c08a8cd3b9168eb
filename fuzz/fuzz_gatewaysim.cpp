// The simulated gateway's stream decoder, which parses whatever the engine
// (or anything else on the line) sends it. One byte stream goes to two
// decoders, one in arbitrary pieces and one whole; both must report the same
// frames and rejections, every report must be a piece of the input, every
// byte must be accounted for, and every body decoder the simulator runs on a
// received frame (network settings, set-session, data and keypad bodies) must
// hold up.
//
// Input: two bytes that seed the piece sizes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Chunker.h"
#include "gatewaysim/Records.h"
#include "gatewaysim/Wire.h"

#define FUZZ_CHECK(cond)                                                                                    \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            std::fprintf(stderr, "fuzz_gatewaysim: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                               \
        }                                                                                                   \
    } while (0)

namespace {

using namespace gatewaysim;

struct Seen {
    int kind;  // 0: a frame, else Rejected::Kind
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> Observe(const std::vector<StreamDecoder::Event>& events) {
    std::vector<Seen> out;
    for (const StreamDecoder::Event& e : events) {
        if (const Frame* f = std::get_if<Frame>(&e)) {
            out.push_back({0, f->raw});
        } else {
            const Rejected& r = std::get<Rejected>(e);
            out.push_back({r.kind, r.bytes});
        }
    }
    return out;
}

void CheckFrame(const Frame& f) {
    FUZZ_CHECK(f.raw.size() == kFrameOverhead + f.body.size());
    FUZZ_CHECK(f.body.size() <= kMaxBodySize);
    FUZZ_CHECK(f.header.bodyLength == f.body.size());
    FUZZ_CHECK(f.raw[0] == kSync0 && f.raw[1] == kSync1);
    // Built again from its fields, the frame is the same bytes, so header
    // fields, body and CRC were all read right.
    FUZZ_CHECK(EncodeFrame(f.header.command, f.header.device, f.header.seqNo, f.body, f.header.version) == f.raw);

    // What the simulator does with a received body.
    (void)Describe(f);
    SessionRequest session;
    if (DecodeSetSession(f.body, session) == SessionDecode::kOk) {
        FUZZ_CHECK(session.params.size() == SessionParamLength(session.mode));
        FUZZ_CHECK(EncodeSetSession(session) == f.body);
        (void)AnswerRecordType(session);
    }
    if (const std::optional<DataBody> d = DecodeDataBody(f.body)) {
        FUZZ_CHECK(d->records.size() <= d->count);
        size_t bytes = 2;
        std::vector<Bytes> records;
        for (const Record& r : d->records) {
            bytes += 2 + r.value.size();
            (void)r.Keypad();
            (void)r.Question();
            (void)r.AnswerValue();
            Bytes whole{r.type, static_cast<uint8_t>(r.value.size())};
            whole.insert(whole.end(), r.value.begin(), r.value.end());
            records.push_back(std::move(whole));
        }
        FUZZ_CHECK(bytes <= f.body.size());
        // A walk that read every counted record without overrun covers a
        // prefix of the body, which the encoder builds again.
        if (!d->overrun && d->records.size() == d->count) {
            const Bytes again = EncodeDataBody(d->sessionId, records);
            FUZZ_CHECK(again.size() == bytes && std::equal(again.begin(), again.end(), f.body.begin()));
        }
    }
    if (const std::optional<KeypadRequest> r = DecodeKeypadRequest(f.header.command, f.body)) {
        FUZZ_CHECK(f.body.size() >= 6 && r->target == DeviceId::FromWire(f.body.data()));
        FUZZ_CHECK(!r->valid || r->command != cmd::kKeypadLed || r->led <= 4);
    }
    const std::span<const uint8_t> candidates[] = {f.body, f.Extend()};
    for (std::span<const uint8_t> body : candidates) {
        if (const std::optional<NetSettings> s = DecodeNetSettings(body)) {
            FUZZ_CHECK(s->serverName.size() <= kMaxServerName);
            const Bytes again = EncodeNetSettings(*s);
            FUZZ_CHECK(again.size() == body.size() && std::equal(again.begin(), again.end(), body.begin()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chunker pieces(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    const uint8_t* stream = data + 2;
    const size_t len = size - 2;

    StreamDecoder chunked;
    std::vector<StreamDecoder::Event> chunkedEvents;
    for (size_t at = 0; at < len;) {
        const size_t n = std::min(pieces.Next(), len - at);
        chunked.Feed(stream + at, n, chunkedEvents);
        at += n;
    }
    StreamDecoder whole;
    std::vector<StreamDecoder::Event> wholeEvents;
    whole.Feed(stream, len, wholeEvents);

    const std::vector<Seen> seen = Observe(wholeEvents);
    FUZZ_CHECK(Observe(chunkedEvents) == seen);
    FUZZ_CHECK(chunked.PendingBytes() == whole.PendingBytes());
    FUZZ_CHECK(chunked.SkippedBytes() == whole.SkippedBytes());

    uint64_t reported = 0, oversized = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        FUZZ_CHECK(memmem(stream, len, s.bytes.data(), s.bytes.size()) != nullptr);
        if (s.kind == 0) {
            CheckFrame(std::get<Frame>(wholeEvents[i]));
            reported += s.bytes.size();
        } else if (s.kind == Rejected::kBadCrc) {
            FUZZ_CHECK(s.bytes.size() >= kFrameOverhead);
            const size_t body = static_cast<size_t>((s.bytes[12] << 8) | s.bytes[13]);
            FUZZ_CHECK(s.bytes.size() == kFrameOverhead + body);
            const uint16_t stored = static_cast<uint16_t>((s.bytes[s.bytes.size() - 2] << 8) | s.bytes.back());
            FUZZ_CHECK(Crc16(s.bytes.data(), s.bytes.size() - kCrcSize) != stored);
            reported += s.bytes.size();
        } else {
            FUZZ_CHECK(s.kind == Rejected::kBodyTooLong);
            FUZZ_CHECK(s.bytes.size() == kHeaderSize);
            FUZZ_CHECK(((s.bytes[12] << 8) | s.bytes[13]) > static_cast<int>(kMaxBodySize));
            ++oversized;
        }
    }
    // Skipped, reported, the sync pair of each oversized header (its other 12
    // bytes are searched again), or held for the unfinished frame.
    FUZZ_CHECK(whole.PendingBytes() < kMaxFrameSize);
    FUZZ_CHECK(whole.SkippedBytes() + reported + 2 * oversized + whole.PendingBytes() == len);
    return 0;
}
