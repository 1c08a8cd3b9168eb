/*
 * Tests ProtocolPaser as a byte-stream splitter. RecordingPaser feeds bytes through OnPaser and
 * records each accepted frame (OnBPMessage) and each rejection (OnBPPaserError) as an Event. Frame
 * builds real frames through CBPMessage, so the expected events follow from the streams. The main
 * check is that every stream yields the same events whether it arrives whole, byte by byte or in
 * random chunks. Further tests cover frame timing, RsetInit, handler order, the stats counters,
 * empty input and random noise.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delvocore/ProtocolPaser.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Event {
    // Kinds seen here: 1 for a failed check, 2 for a header announcing too large a body.
    int kind;  // 0 = frame, else the error kind
    uint8_t cmd = 0;
    uint16_t seq = 0;
    Bytes bytes;  // the body of a frame, or the rejected bytes

    // Defaulted comparison (C++20), so event lists compare member by member.
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{kind " << e.kind << " cmd " << int(e.cmd) << " seq " << e.seq << " " << e.bytes.size() << " bytes}";
}

class RecordingPaser : public ProtocolPaser {
public:
    // A fixed address and port, which the handlers check to confirm the parser passes them
    // through.
    void Feed(const unsigned char* p, int n) { OnPaser(0x0100007F, 4321, p, n); }

    std::vector<Event> events;
    std::function<void()> onEvent;

protected:
    void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* h, void* body) override {
        EXPECT_EQ(addr, 0x0100007Fu);
        EXPECT_EQ(port, 4321);
        // The body starts right after the 14-byte header in the same buffer.
        EXPECT_EQ(static_cast<const unsigned char*>(body) - reinterpret_cast<const unsigned char*>(h), 14);
        const auto* b = static_cast<const unsigned char*>(body);
        // The body is copied now, because the buffer is reused for the next frame.
        events.push_back({0, h->Cmd, h->SeqNo, Bytes(b, b + h->BodyLen)});
        if (onEvent) onEvent();
    }
    void OnBPPaserError(uint32_t, int, int kind, const unsigned char* frame, unsigned short size) override {
        events.push_back({kind, 0, 0, Bytes(frame, frame + size)});
        if (onEvent) onEvent();
    }
};

Bytes Frame(uint8_t cmd, uint16_t seq, const Bytes& body) {
    // 16 spare bytes hold the 14-byte header and the 2-byte check.
    Bytes buf(body.size() + 16);
    CBPMessage msg(buf.data(), static_cast<int>(buf.size()));
    msg.FormatBPMessage(cmd, seq);
    unsigned char* b;
    unsigned short cap;
    if (!body.empty()) {
        msg.GetBodyBuf(b, cap);
        std::memcpy(b, body.data(), body.size());
    }
    const TeshDevID_ dev{0x58, 20, 11, 28, 1};
    msg.SetDevId(&dev);
    msg.SetBPMessageBodySize(static_cast<int>(body.size()));
    // Computed last, after the body, device ID and body size are in place, so the check covers the
    // final bytes.
    msg.Crc16BPMessage();
    return buf;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Filled(size_t n, unsigned char seed) {
    Bytes b(n);
    // A deterministic pattern, so the same seed and length always compare equal.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

Event Good(uint8_t cmd, uint16_t seq, const Bytes& body) { return {0, cmd, seq, body}; }

enum class Chunking { Whole, OneByte, Random };

std::vector<Event> Parse(const Bytes& stream, Chunking how, unsigned seed = 1) {
    RecordingPaser p;
    std::mt19937 rng(seed);
    size_t i = 0;
    while (i < stream.size()) {
        size_t n = stream.size() - i;
        if (how == Chunking::OneByte) n = 1;
        // Random pieces of 1 to 40 bytes split headers, bodies and checks at varied points.
        if (how == Chunking::Random) n = std::min(n, static_cast<size_t>(rng() % 40 + 1));
        p.Feed(stream.data() + i, static_cast<int>(n));
        i += n;
    }
    return p.events;
}

struct StreamCase {
    std::string name;
    Bytes stream;
    std::vector<Event> expected;
};

std::vector<StreamCase> StreamCases() {
    const Bytes a = Frame(CMD_ACK, 5, {0x10, 0x00});
    const Bytes b = Frame(CMD_DATA, 6, Filled(120, 3));
    const Bytes empty = Frame(CMD_HEARTBEAR, 7, {});
    const Bytes biggest = Frame(CMD_DATA, 8, Filled(kBPMaxBodySize, 9));
    Bytes badCrc = a;
    // Flipping one bit of the last byte breaks the check of an otherwise whole frame.
    badCrc.back() ^= 0x01;
    // A CRC-bad frame whose body holds a whole good frame: the rejected frame is
    // dropped whole and not searched again.
    Bytes wrapped = Frame(CMD_DATA, 9, a);
    wrapped[wrapped.size() - 2] ^= 0x80;
    // A false sync pair whose "header" ends inside the real frame behind it and
    // so announces 0xFF58 body bytes (the real frame's bytes 3 and 4).
    const Bytes falseSync = {0x4C, 0x4A, 0x01, 0x00, 0x58, 0x14, 0x0B, 0x1C, 0x00};
    // The rejected bytes are the 9 false bytes plus the real frame's first 5, filling the 14-byte
    // header that announced the body.
    const Bytes falseHeader = Cat({falseSync, Bytes(a.begin(), a.begin() + 5)});
    // Rejected as soon as its 14 header bytes are read, and only those bytes are reported.
    const Bytes oversized = {0x4C, 0x4A, 0x01, 0x00, 0x58, 1, 1, 1, 0, 1, 0, 1, 0x07, 0xF1};  // 2,033 bytes

    return {
        {"one reply", a, {Good(CMD_ACK, 5, {0x10, 0x00})}},
        {"two frames back to back", Cat({a, b}), {Good(CMD_ACK, 5, {0x10, 0x00}), Good(CMD_DATA, 6, Filled(120, 3))}},
        {"garbage, lone and repeated sync bytes",
         Cat({{0x00, 0xFF, 0x4A, 0x4C, 0x00, 0x4C}, a, {0x4C}, {0x4C, 0x4C}, b}),
         {Good(CMD_ACK, 5, {0x10, 0x00}), Good(CMD_DATA, 6, Filled(120, 3))}},
        {"bad CRC then a good frame", Cat({badCrc, b}), {Event{1, 0, 0, badCrc}, Good(CMD_DATA, 6, Filled(120, 3))}},
        {"bad CRC frame is not searched again",
         Cat({wrapped, empty}),
         {Event{1, 0, 0, wrapped}, Good(CMD_HEARTBEAR, 7, {})}},
        {"empty body", Cat({empty, empty}), {Good(CMD_HEARTBEAR, 7, {}), Good(CMD_HEARTBEAR, 7, {})}},
        {"largest frame",
         Cat({biggest, a}),
         {Good(CMD_DATA, 8, Filled(kBPMaxBodySize, 9)), Good(CMD_ACK, 5, {0x10, 0x00})}},
        {"oversized header, frame hidden behind its sync pair",
         Cat({falseSync, a}),
         {Event{2, 0, 0, falseHeader}, Good(CMD_ACK, 5, {0x10, 0x00})}},
        {"oversized by one byte, then a frame",
         Cat({oversized, b}),
         {Event{2, 0, 0, oversized}, Good(CMD_DATA, 6, Filled(120, 3))}},
        // A frame cut off after 12 bytes takes the next frame's sync pair as its
        // body length (0x4C4A): rejected at once, and the rescan finds that frame.
        {"a cut-off frame before a whole one",
         Cat({Bytes(a.begin(), a.begin() + 12), a, b}),
         {Event{2, 0, 0, Cat({Bytes(a.begin(), a.begin() + 12), Bytes(a.begin(), a.begin() + 2)})},
          Good(CMD_ACK, 5, {0x10, 0x00}), Good(CMD_DATA, 6, Filled(120, 3))}},
    };
}

TEST(ProtocolPaser, StreamsGiveTheSameEventsWhateverTheChunking) {
    for (const StreamCase& c : StreamCases()) {
        // Each stream is parsed whole, byte by byte and with five random chunkings, and all must
        // agree.
        EXPECT_EQ(Parse(c.stream, Chunking::Whole), c.expected) << c.name << " (whole)";
        EXPECT_EQ(Parse(c.stream, Chunking::OneByte), c.expected) << c.name << " (byte by byte)";
        for (unsigned seed = 1; seed <= 5; ++seed)
            EXPECT_EQ(Parse(c.stream, Chunking::Random, seed), c.expected)
                << c.name << " (random chunks, seed " << seed << ")";
    }
}

TEST(ProtocolPaser, FrameArrivesWithItsLastByte) {
    const Bytes a = Frame(CMD_ACK, 5, {0x10, 0x00});
    RecordingPaser p;
    for (size_t i = 0; i < a.size(); ++i) {
        p.Feed(&a[i], 1);
        // Nothing is delivered until the frame's final byte, which delivers it at once.
        EXPECT_EQ(p.events.size(), i + 1 == a.size() ? 1u : 0u) << "after byte " << i;
    }
}

TEST(ProtocolPaser, RsetInitDropsAPartialFrame) {
    const Bytes a = Frame(CMD_ACK, 5, {0x10, 0x00});
    RecordingPaser p;
    p.Feed(a.data(), 9);
    // Discards the 9 buffered bytes. Otherwise they would precede the full frame and break it.
    p.RsetInit();
    p.Feed(a.data(), static_cast<int>(a.size()));
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].kind, 0);
}

TEST(ProtocolPaser, HandlerSeesItsFrameBeforeTheNextIsRead) {
    // The header and body point into the parser's buffer; a handler that keeps
    // a frame must copy it. Here each handler checks its frame while it is valid.
    const Bytes a = Frame(CMD_ACK, 5, {0x10, 0x00});
    const Bytes b = Frame(CMD_DATA, 6, Filled(40, 1));
    RecordingPaser p;
    std::vector<uint16_t> seqs;
    p.onEvent = [&] { seqs.push_back(p.events.back().seq); };
    const Bytes both = Cat({a, b, a});
    p.Feed(both.data(), static_cast<int>(both.size()));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{5, 6, 5}));
}

TEST(ProtocolPaser, StatsCountWhatHappened) {
    const Bytes a = Frame(CMD_ACK, 5, {0x10, 0x00});
    Bytes bad = a;
    // Byte 15 lies in the body, so the frame fails its check.
    bad[15] ^= 0xFF;
    // The 0xFFFF body length is counted as oversized, while the leading three bytes and the 12
    // counted from the rejected header make up skippedBytes.
    const Bytes stream = Cat({{1, 2, 3}, a, bad, {0x4C, 0x4A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, a});
    RecordingPaser p;
    p.Feed(stream.data(), static_cast<int>(stream.size()));
    const BPPaserStats& s = p.GetPaserStats();
    EXPECT_EQ(s.frames, 2u);
    EXPECT_EQ(s.crcErrors, 1u);
    EXPECT_EQ(s.oversized, 1u);
    EXPECT_EQ(s.skippedBytes, 3u + 12u);
}

TEST(ProtocolPaser, IgnoresEmptyAndNullInput) {
    RecordingPaser p;
    // A null pointer, a zero length and a negative length are each ignored, with nothing counted
    // as skipped.
    p.Feed(nullptr, 10);
    const unsigned char x = 0x4C;
    p.Feed(&x, 0);
    p.Feed(&x, -5);
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(p.GetPaserStats().skippedBytes, 0u);
}

TEST(ProtocolPaser, RandomStreamsOfRealFramesAndNoise) {
    std::mt19937 rng(99);
    for (int round = 0; round < 50; ++round) {
        Bytes stream;
        std::vector<Event> expected;
        for (int f = 0; f < 20; ++f) {
            // Noise without 0x4C cannot start a false sync pair.
            for (unsigned n = rng() % 5; n > 0; --n) stream.push_back(static_cast<unsigned char>(rng() % 0x4C));
            Bytes body(rng() % 300);
            for (auto& x : body) x = static_cast<unsigned char>(rng());
            const uint16_t seq = static_cast<uint16_t>(rng());
            const Bytes f1 = Frame(CMD_DATA, seq, body);
            stream.insert(stream.end(), f1.begin(), f1.end());
            expected.push_back(Good(CMD_DATA, seq, body));
        }
        ASSERT_EQ(Parse(stream, Chunking::Random, round), expected) << "round " << round;
    }
}

}  // namespace
