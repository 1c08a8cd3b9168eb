// hostsim's framing: encoder and stream parser against each other, and the
// header's bytes against the layout written out by hand.
#include <gtest/gtest.h>

#include <numeric>

#include "hostsim/Frame.h"

namespace hostsim {
namespace {

// Deterministic test bytes v[i] = seed + 7i, wrapping at 256; with seed 1 they run 1, 8, 15, and
// so on.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Holds both outputs of StreamParser::Feed for one run.
struct Parsed {
    std::vector<Packet> packets;
    std::vector<std::string> errors;
};

// Feeds `wire` in pieces of `step` bytes (0: all at once).
Parsed Parse(const std::vector<uint8_t>& wire, size_t step = 0, uint32_t limit = kDefaultLengthLimit) {
    // A fresh parser on each call, so no half-read packet carries over from an earlier case.
    StreamParser parser(limit);
    Parsed out;
    // A step larger than the wire makes the loop feed everything in one call; an empty wire feeds
    // nothing.
    if (step == 0) step = wire.size() + 1;
    for (size_t i = 0; i < wire.size(); i += step)
        parser.Feed(std::span(wire).subspan(i, std::min(step, wire.size() - i)), out.packets, out.errors);
    return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Encodes a header with a distinct value in each field, compares it byte for byte, then decodes it
// back.
TEST(HostsimFrame, HeaderBytesFollowTheLayout) {
    Header h;
    h.version = 1;
    h.packetId = 0x11223344;
    h.localAddr = 0x01020003;
    h.groupMark = 7;
    h.totalLength = 300;
    h.subNumber = 2;
    h.command = 0xABCD;
    h.commandValue = 0xDEADBEEF;
    h.jsonLength = 100;
    h.binaryLength = 200;
    h.payloadLength = 50;
    uint8_t b[kHeaderSize];
    EncodeHeader(h, b);
    const std::vector<uint8_t> got(b, b + kHeaderSize);
    // Multi-byte fields are little-endian: packetId 0x11223344 appears as 44 33 22 11, and
    // totalLength 300 as 2C 01 00 00.
    std::vector<uint8_t> want = {0xEF, 0x55, 0x42, 0xFE, 1, 0,    0,   0, 0x44, 0x33, 0x22, 0x11, 3,    0,    2,
                                 1,    7,    0,    0,    0, 0x2C, 1,   0, 0,    2,    0,    0xCD, 0xAB, 0xEF, 0xBE,
                                 0xAD, 0xDE, 100,  0,    0, 0,    200, 0, 0,    0,    50,   0,    0,    0};
    // Padding with zeros requires every header byte after the listed ones to be zero.
    want.resize(kHeaderSize, 0);
    EXPECT_EQ(got, want);
    const Header back = DecodeHeader(b);
    EXPECT_EQ(back.packetId, h.packetId);
    EXPECT_EQ(back.subNumber, 2);
    EXPECT_EQ(back.command, 0xABCD);
    EXPECT_EQ(back.commandValue, 0xDEADBEEF);
    EXPECT_EQ(back.payloadLength, 50u);
}

TEST(HostsimFrame, PacketKindsPlaceTheirParts) {
    const Packet json = MakeJsonPacket(5, 6, "{\"a\":1}", 9, 0x01020003);
    EXPECT_EQ(json.header.jsonLength, 7u);
    EXPECT_EQ(json.header.binaryLength, 0u);
    // With no binary part, the total length is the JSON length alone.
    EXPECT_EQ(json.header.totalLength, 7u);
    EXPECT_EQ(json.Json(), "{\"a\":1}");

    const std::vector<uint8_t> block = Bytes(21, 100), data = Bytes(1000, 3);
    const Packet picture = MakePicturePacket(7, 8, block, data);
    EXPECT_EQ(picture.header.jsonLength, 0u);
    // 1021 = 21 block bytes + 1000 data bytes, all in the binary part; the JSON part is empty.
    EXPECT_EQ(picture.header.binaryLength, 1021u);
    EXPECT_EQ(picture.PictureBlock(), block);
    EXPECT_EQ(picture.PictureData(), data);
    EXPECT_EQ(picture.Json(), "");

    const Packet single = MakeSinglePartPacket(1, 2, Bytes(10));
    EXPECT_EQ(single.header.jsonLength, 10u);  // the Lumo_ side reads the length at offset 32
    EXPECT_EQ(single.header.binaryLength, 0u);
    EXPECT_EQ(single.payload, Bytes(10));
}

// SplitSizes(total, chunk) returns the payload length of each piece in order.
TEST(HostsimFrame, SplitSizesStayWithinTheSubPacketNumbers) {
    // An empty payload still yields one empty piece, so the packet is still sent.
    EXPECT_EQ(SplitSizes(0, 10), std::vector<size_t>{0});
    // A chunk of 0 means no splitting.
    EXPECT_EQ(SplitSizes(25, 0), std::vector<size_t>{25});
    // A remainder becomes a shorter last piece, for instance 25 in chunks of 10 gives 10, 10, 5.
    EXPECT_EQ(SplitSizes(25, 10), (std::vector<size_t>{10, 10, 5}));
    // An exact multiple gets no trailing empty piece.
    EXPECT_EQ(SplitSizes(20, 10), (std::vector<size_t>{10, 10}));
    // 1,000 pieces of 1 byte would need sub-packet numbers past 255.
    const std::vector<size_t> many = SplitSizes(1000, 1);
    // The piece count is capped at the main packet plus kMaxSubPackets, while the sizes still add
    // up to the whole payload, so each piece grows past the requested 1 byte.
    EXPECT_LE(many.size(), 1 + kMaxSubPackets);
    EXPECT_EQ(std::accumulate(many.begin(), many.end(), size_t{0}), 1000u);
}

// The encoder's whole and split packets come out of the parser whole, in
// pieces of any size fed in chunks of any size.
TEST(HostsimFrame, SplitPacketsReassembleWhateverTheChunks) {
    // The payload is 21 + 5000 = 5021 bytes.
    const Packet p = MakePicturePacket(0x21, 3, Bytes(21, 9), Bytes(5000), 77, 0x01020003);
    // 0 and 6000 give one piece, because 6000 is more than the payload; 4999 gives two pieces,
    // 4999 and 22 bytes.
    for (size_t chunk : {0, 1, 64, 1000, 4999, 6000}) {
        WireOptions o;
        o.chunk = chunk;
        o.groupMark = 42;
        const std::vector<uint8_t> wire = EncodeWire(p, o);
        // Feeding steps range from whole to byte by byte, so piece and header boundaries fall at
        // many positions inside a feed.
        for (size_t step : {0, 1, 63, 65, 4096}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", step " + std::to_string(step));
            const Parsed r = Parse(wire, step);
            ASSERT_EQ(r.errors, std::vector<std::string>{});
            ASSERT_EQ(r.packets.size(), 1u);
            EXPECT_EQ(r.packets[0].payload, p.payload);
            EXPECT_EQ(r.packets[0].header.command, 0x21);
            EXPECT_EQ(r.packets[0].header.localAddr, 0x01020003u);
            EXPECT_EQ(r.packets[0].header.packetId, 77u);
            // pieces counts the wire packets the parser joined, which must equal the encoder's
            // split.
            EXPECT_EQ(r.packets[0].pieces, SplitSizes(p.payload.size(), chunk).size());
        }
    }
}

TEST(HostsimFrame, SubPacketsCarryTheMainGroupMarkAndNumbers) {
    WireOptions o;
    o.chunk = 4;
    o.groupMark = 0x1234;
    const std::vector<uint8_t> wire = EncodeWire(MakeJsonPacket(1, 1, "abcdefghij"), o);
    // 10 bytes in chunks of 4 make pieces of 4, 4 and 2, each with its own header.
    ASSERT_EQ(wire.size(), 3 * kHeaderSize + 10);
    // Each header starts after the previous header and its piece: 0, H+4 and 2H+8, where H is
    // kHeaderSize.
    const size_t at[3] = {0, kHeaderSize + 4, 2 * kHeaderSize + 8};
    for (uint16_t i = 0; i < 3; ++i) {
        const Header h = DecodeHeader(wire.data() + at[i]);
        EXPECT_EQ(h.subNumber, i);
        EXPECT_EQ(h.groupMark, 0x1234u);
        EXPECT_EQ(h.totalLength, 10u);
        // Every piece repeats the whole total length of 10 and carries sub-numbers 0, 1 and 2.
        EXPECT_EQ(h.payloadLength, i == 2 ? 2u : 4u);
    }
}

TEST(HostsimFrame, EmptyPacketIsDelivered) {
    // A zero-length payload still comes out as one packet, matching SplitSizes(0, …) giving one
    // empty piece.
    const Parsed r = Parse(EncodeWire(MakeJsonPacket(3, 4, "")));
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_TRUE(r.packets[0].payload.empty());
    EXPECT_EQ(r.packets[0].header.command, 3);
}

// Each fault as the encoder builds it: what the parser delivers of the faulty
// packet followed by a sound one, and the refusal it reports.
TEST(HostsimFrame, FaultsAreRefusedAndTheNextPacketArrives) {
    struct Case {
        Fault fault;
        size_t delivered;   // packets of the two
        const char* error;  // part of the refusal, "" for none
    };
    const Case cases[] = {
        {Fault::kGarbage, 2, ""},
        {Fault::kBadHeaderCheck, 1, "header check 0x5A5A5A5A is not 0"},
        {Fault::kSkipSubNumber, 1, "sub-packet 3 follows 1"},
        {Fault::kGroupMismatch, 1, "group mark"},
        {Fault::kOverLimit, 1, "total length 4294967295 over the limit"},
    };
    const Packet faulty = MakeJsonPacket(0x10, 1, "a text long enough to be split in three");
    const Packet sound = MakeJsonPacket(0x11, 2, "next");
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultName(c.fault));
        WireOptions o;
        o.fault = c.fault;
        o.groupMark = 5;
        // The sound packet is encoded with default options right after the faulty one on the same
        // stream.
        const std::vector<uint8_t> wire = Concat({EncodeWire(faulty, o), EncodeWire(sound)});
        // Recovery has to work whatever the feeding step.
        for (size_t step : {0, 1, 7}) {
            const Parsed r = Parse(wire, step);
            ASSERT_EQ(r.packets.size(), c.delivered);
            // The last packet delivered is always the sound one, so the parser resynchronises
            // after each fault.
            EXPECT_EQ(r.packets.back().header.command, 0x11);
            EXPECT_EQ(r.packets.back().Json(), "next");
            // An empty error text in a case means no refusal may be reported.
            if (*c.error == '\0') {
                EXPECT_TRUE(r.errors.empty());
            } else {
                ASSERT_FALSE(r.errors.empty());
                EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
            }
        }
    }
}

// The garbage ends with "EF 55" right before the real magic: a parser that
// drops the byte breaking a match would lose the packet behind it.
TEST(HostsimFrame, GarbageEndsInABrokenMagicBeforeTheHeader) {
    WireOptions o;
    o.fault = Fault::kGarbage;
    const std::vector<uint8_t> wire = EncodeWire(MakeJsonPacket(1, 1, "x"), o);
    const std::vector<uint8_t> garbage = DefaultGarbage();
    ASSERT_GE(garbage.size(), 2u);
    EXPECT_EQ(garbage[garbage.size() - 2], 0xEF);
    EXPECT_EQ(garbage.back(), 0x55);
    // The wire starts with exactly the garbage, and the next byte is the first byte of the real
    // header.
    EXPECT_TRUE(std::equal(garbage.begin(), garbage.end(), wire.begin()));
    EXPECT_EQ(wire[garbage.size()], 0xEF);
    StreamParser parser;
    std::vector<Packet> packets;
    std::vector<std::string> errors;
    parser.Feed(wire, packets, errors);
    EXPECT_EQ(packets.size(), 1u);
    // Exactly the garbage is skipped, not one byte of the real header.
    EXPECT_EQ(parser.SkippedBytes(), garbage.size());
}

TEST(HostsimFrame, CutLengthIsNeverTheWholePacket) {
    // The examples give CutLength(n) = n / 2, rounded down, so a cut always leaves fewer bytes
    // than the packet: 64 gives 32, 2 gives 1 and 1 gives 0.
    EXPECT_EQ(CutLength(64), 32u);
    EXPECT_EQ(CutLength(2), 1u);
    EXPECT_EQ(CutLength(1), 0u);
    const std::vector<uint8_t> wire = EncodeWire(MakeJsonPacket(1, 1, "abc"));
    const std::vector<uint8_t> half(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(CutLength(wire.size())));
    StreamParser parser;
    Parsed r;
    parser.Feed(half, r.packets, r.errors);
    EXPECT_TRUE(r.packets.empty());
    // The partial packet is buffered, not refused.
    EXPECT_EQ(parser.Held(), half.size());  // waits for the rest
}

TEST(HostsimFrame, ParserRefusesInconsistentPieces) {
    // Builds one header followed by `piece` filler bytes of 0x20, with the given sub-number, total
    // length and group mark.
    auto header = [](uint16_t sub, uint32_t total, uint32_t piece, uint32_t mark) {
        Header h;
        h.command = 9;
        h.subNumber = sub;
        h.totalLength = total;
        h.payloadLength = piece;
        h.groupMark = mark;
        std::vector<uint8_t> b(kHeaderSize);
        EncodeHeader(h, b.data());
        b.resize(kHeaderSize + piece, 0x20);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        const char* error;
    };
    Header checked;
    // A 1-byte zero payload with a stored payload check of 3; the refusal quotes the stored value.
    checked.payloadLength = checked.totalLength = 1;
    checked.payloadCheck = 3;
    std::vector<uint8_t> withCheck(kHeaderSize + 1, 0);
    EncodeHeader(checked, withCheck.data());
    // Each wire is fed with a length limit of 1000, and only the first refusal's text is checked.
    const Case cases[] = {
        {"piece longer than the total", header(0, 4, 8, 1), "piece of 8 bytes in a packet of 4"},
        {"sub-packet alone", header(1, 4, 4, 1), "without a main packet"},
        {"sub-packet past the total", Concat({header(0, 6, 4, 1), header(1, 6, 4, 1)}), "runs past the total"},
        {"new main before the end", Concat({header(0, 8, 4, 1), header(0, 2, 2, 1)}), "unfinished packet"},
        {"payload check", withCheck, "payload check 0x00000003"},
        {"piece over the limit", header(0, 2000, 2000, 1), "over the limit of 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed r = Parse(c.wire, 0, 1000);
        ASSERT_FALSE(r.errors.empty());
        EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
    }
}

// Every fault name maps back to its fault, and an unknown name gives kNone.
TEST(HostsimFrame, FaultNamesRoundTrip) {
    for (Fault f : {Fault::kGarbage, Fault::kBadHeaderCheck, Fault::kSkipSubNumber, Fault::kGroupMismatch, Fault::kCut,
                    Fault::kOverLimit})
        EXPECT_EQ(FaultFromName(FaultName(f)), f);
    EXPECT_EQ(FaultFromName("bogus"), Fault::kNone);
}

}  // namespace
}  // namespace hostsim
