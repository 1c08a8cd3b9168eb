// The simulator's own frame code against the byte examples of the wire
// protocol, and its stream decoder fed in pieces of every size.
#include <gtest/gtest.h>

#include <cstring>

#include "HexBytes.h"
#include "gatewaysim/Wire.h"

namespace gatewaysim {
namespace {

using test::Cat;
using test::Of;

const DeviceId kGateway{0x58, 20, 11, 28, 1};
// The golden frames are compared as hex text so that a mismatch prints readable bytes; the same
// three frames reappear whole inside the decoder stream below, where they must come out unchanged.
const Bytes kRegisterReply = Of("4C 4A 01 FF 58 14 0B 1C 00 01 00 05 00 02 10 00 39 00");
const Bytes kHeartbeatReply = Of("4C 4A 01 FF 58 14 0B 1C 00 01 00 07 00 03 11 00 05 B2 AD");
const Bytes kActivation = Of("4C 4A 01 24 FF FF FF FF FF FF 00 01 00 01 01 6F 4A");

// The length comes from strlen, so the empty case passes zero bytes and must give 0x0000.
TEST(Crc16, CheckValues) {
    const struct {
        const char* text;
        uint16_t crc;
    } cases[] = {{"123456789", 0x8F5B}, {"abc", 0x958F}, {"", 0x0000}};
    for (const auto& c : cases) {
        EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.crc) << c.text;
    }
}

// Each case builds a frame from EncodeFrame, with ReplyBody where it is a reply, and must match
// its reference bytes exactly; the activation case goes to the broadcast device with a one-byte
// body.
TEST(EncodeFrame, GoldenFrames) {
    const uint8_t heartbeatExtend[] = {5};
    const uint8_t activate[] = {1};
    const struct {
        const char* what;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"registration reply", EncodeFrame(cmd::kAck, kGateway, 5, ReplyBody(cmd::kRegister, status::kSuccess)),
         kRegisterReply},
        {"heartbeat reply", EncodeFrame(cmd::kAck, kGateway, 7, ReplyBody(cmd::kHeartbeat, 0, heartbeatExtend)),
         kHeartbeatReply},
        {"activation broadcast", EncodeFrame(cmd::kRestart, DeviceId::Broadcast(), 1, activate), kActivation},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(c.built), Hex(c.expected)) << c.what;
}

// The cases show the text rules: the first field may be decimal or 0x hex up to 255, the date part
// takes exactly six digits, the serial runs to 65535, and trailing text, even one space, is
// refused.
TEST(DeviceId, TextAndWireForms) {
    const struct {
        const char* text;
        std::optional<DeviceId> id;
    } cases[] = {
        {"88-201128-1", DeviceId{0x58, 20, 11, 28, 1}},
        {"0x58-991231-65535", DeviceId{0x58, 99, 12, 31, 0xFFFF}},
        {"88-201128-65536", std::nullopt},
        {"256-201128-1", std::nullopt},
        {"88-20112-1", std::nullopt},
        {"88-2011x8-1", std::nullopt},
        {"88-201128-", std::nullopt},
        {"88-201128", std::nullopt},
        {"88-201128-1 ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceId::Parse(c.text), c.id) << c.text;
    }
    // ToString prints the first field and the serial in decimal, so 0x58 gives 88 and 0x1234 gives
    // 4660.
    EXPECT_EQ(DeviceId({0x58, 20, 11, 28, 0x1234}).ToString(), "88-201128-4660");
    // The wire form is six bytes, the four one-byte fields and then the serial high byte first
    // (0x1234 gives 12 34); FromWire reads the same layout back.
    const std::array<uint8_t, 6> wire = DeviceId{0x58, 20, 11, 28, 0x1234}.ToWire();
    EXPECT_EQ(Hex(wire), "58 14 0B 1C 12 34");
    EXPECT_EQ(DeviceId::FromWire(wire.data()).serial, 0x1234);
}

// One event of the decoder, flattened for comparison.
struct Seen {
    int kind;  // 0 frame, else Rejected::Kind
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};

// Frames keep their raw bytes and rejections keep their kind and the bytes they covered, so whole
// event sequences compare with one ==.
std::vector<Seen> Flatten(const std::vector<StreamDecoder::Event>& events) {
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

// Slices are `chunk` bytes, the last one shorter (10 bytes in chunks of 3 go in as 3, 3, 3, 1);
// events collect in one vector across calls, so the result must not depend on where the cuts fall.
std::vector<Seen> DecodeInChunks(const Bytes& stream, size_t chunk, StreamDecoder& decoder) {
    std::vector<StreamDecoder::Event> events;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        decoder.Feed(stream.data() + at, std::min(chunk, stream.size() - at), events);
    }
    return Flatten(events);
}

TEST(StreamDecoder, FindsFramesBetweenGarbageInPiecesOfEverySize) {
    Bytes badCrc = kHeartbeatReply;
    // Flipping the lowest bit of the last byte spoils the CRC but keeps the length, so the whole
    // frame is reported as kBadCrc.
    badCrc.back() ^= 0x01;
    const Bytes emptyBody = EncodeFrame(cmd::kGetHardwareInfo, DeviceId::Broadcast(), 2, {});
    // A body of the largest allowed size, made entirely of sync bytes, must still come out as one
    // frame.
    const Bytes largest = EncodeFrame(cmd::kData, kGateway, 3, Bytes(kMaxBodySize, 0x4C));
    Bytes oversized = EncodeFrame(cmd::kData, kGateway, 4, {});
    // Only the header is kept, and its length field is then rewritten, so the decoder must refuse
    // it from the header alone.
    oversized.resize(kHeaderSize);
    oversized[12] = 0x07;  // announces 2,033 bytes
    oversized[13] = 0xF1;
    // A false sync pair right in front of a frame whose SeqNo, read as the
    // body length of the false header, is far too long.
    const Bytes hidden = EncodeFrame(cmd::kRegister, kGateway, 0x0900, Bytes(28, 0x41));

    // A trailing partial header, 4C 4A 01, stays pending at the end and yields no event.
    const Bytes stream = Cat({Of("00 11 4C 00 4C"), kRegisterReply, Of("4C 4C"), kHeartbeatReply, Of("FF"), badCrc,
                              emptyBody, Of("4C 4A"), hidden, oversized, largest, kActivation, Of("4C 4A 01")});
    Bytes hiddenHeader = Cat({Of("4C 4A"), hidden});
    hiddenHeader.resize(kHeaderSize);
    // The false header is rejected first, and the search then resumes inside it and still finds
    // `hidden` whole; rejections keep their place among the frames.
    const std::vector<Seen> expected = {
        {0, kRegisterReply},
        {0, kHeartbeatReply},
        {Rejected::kBadCrc, badCrc},
        {0, emptyBody},
        {Rejected::kBodyTooLong, hiddenHeader},
        {0, hidden},
        {Rejected::kBodyTooLong, oversized},
        {0, largest},
        {0, kActivation},
    };
    // Sizes run from single bytes through values around the 14-byte header up to the whole stream,
    // so headers and bodies get cut at many offsets.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(13), size_t(14), size_t(17), size_t(64),
                         size_t(2047), stream.size()}) {
        StreamDecoder decoder;
        EXPECT_EQ(DecodeInChunks(stream, chunk, decoder), expected) << "chunks of " << chunk;
        // The three pending bytes are the unfinished 4C 4A 01, whatever the chunk size.
        EXPECT_EQ(decoder.PendingBytes(), 3u) << "chunks of " << chunk;
        // Skipped: the five leading bytes, "4C 4C" (each a sync byte that
        // another sync byte follows), "FF", and the oversized header's last 12
        // bytes; the sync pairs of rejected headers are not counted.
        EXPECT_EQ(decoder.SkippedBytes(), 5u + 2 + 1 + 12) << "chunks of " << chunk;
    }
}

TEST(StreamDecoder, DeliversHeaderFieldsAndBody) {
    const uint8_t body[] = {0x31, 0x04, 0xAA};
    // The last argument sets the version byte, and ResCmd, StatusCode and Extend split the
    // three-byte body into its first byte, its second byte and the rest.
    const Bytes frame = EncodeFrame(cmd::kAck, DeviceId{0x58, 21, 1, 2, 0xBEEF}, 0xFFEE, body, 0x07);
    StreamDecoder decoder;
    std::vector<StreamDecoder::Event> events;
    decoder.Feed(frame, events);
    ASSERT_EQ(events.size(), 1u);
    const Frame& f = std::get<Frame>(events[0]);
    EXPECT_EQ(f.header.version, 0x07);  // not checked
    EXPECT_EQ(f.header.command, cmd::kAck);
    EXPECT_EQ(f.header.device, (DeviceId{0x58, 21, 1, 2, 0xBEEF}));
    EXPECT_EQ(f.header.seqNo, 0xFFEE);
    EXPECT_EQ(f.header.bodyLength, 3);
    EXPECT_EQ(f.ResCmd(), 0x31);
    EXPECT_EQ(f.StatusCode(), 0x04);
    EXPECT_EQ(Hex(f.Extend()), "AA");
    EXPECT_EQ(f.raw, frame);
}

// After Reset the nine pending bytes are gone, and the next frame decodes alone with no rejection
// for the lost half.
TEST(StreamDecoder, ResetForgetsHalfAFrame) {
    StreamDecoder decoder;
    std::vector<StreamDecoder::Event> events;
    decoder.Feed(kRegisterReply.data(), 9, events);
    EXPECT_EQ(decoder.PendingBytes(), 9u);
    decoder.Reset();
    decoder.Feed(kHeartbeatReply, events);
    EXPECT_EQ(Flatten(events), (std::vector<Seen>{{0, kHeartbeatReply}}));
}

// A longer text is cut to the 12-byte field with no zero left, while a shorter one is zero-padded;
// GetText stops at the first zero or at the field's end.
TEST(Texts, FixedFields) {
    uint8_t field[12];
    PutText(field, sizeof field, "a fifteen-byte!");
    EXPECT_EQ(Hex(field), Hex(Bytes{'a', ' ', 'f', 'i', 'f', 't', 'e', 'e', 'n', '-', 'b', 'y'}));
    EXPECT_EQ(GetText(field), "a fifteen-by");
    PutText(field, sizeof field, "abc");
    EXPECT_EQ(Hex(field), "61 62 63 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(GetText(field), "abc");
}

// The address form is 28 bytes: five addresses in network order, then the DHCP byte at 20, the
// name length at 21, the port high byte first at 22 (8000 is 1F 40), and the server address at 24.
TEST(NetSettings, WireLayouts) {
    NetSettings byAddress;
    byAddress.ip = *ParseIPv4("192.0.2.7");
    byAddress.mask = *ParseIPv4("255.255.255.0");
    byAddress.router = *ParseIPv4("192.0.2.1");
    byAddress.dns1 = *ParseIPv4("192.0.2.2");
    byAddress.dns2 = *ParseIPv4("192.0.2.3");
    byAddress.serverAddress = *ParseIPv4("10.0.0.5");
    byAddress.serverPort = 8000;
    const Bytes a = EncodeNetSettings(byAddress);
    EXPECT_EQ(Hex(a), "C0 00 02 07 FF FF FF 00 C0 00 02 01 C0 00 02 02 C0 00 02 03 00 00 1F 40 0A 00 00 05");
    EXPECT_EQ(DecodeNetSettings(a), byAddress);

    // In the name form the name and its zero replace the address from byte 24, so 9 characters
    // give 24 + 10 = 34 bytes.
    NetSettings byName = byAddress;
    byName.dhcp = 1;
    byName.serverName = "host.test";
    byName.serverAddress = 0;  // no address in the name form
    const Bytes n = EncodeNetSettings(byName);
    ASSERT_EQ(n.size(), 34u);
    EXPECT_EQ(n[20], 1);
    EXPECT_EQ(n[21], 9);
    EXPECT_EQ(Hex(std::span(n).subspan(24)), "68 6F 73 74 2E 74 65 73 74 00");
    EXPECT_EQ(DecodeNetSettings(n), byName);

    // The name is cut to 255 characters to fit its one-byte length field, which gives 24 + 255 + 1
    // = 280 bytes.
    NetSettings longest = byAddress;
    longest.serverName = std::string(300, 'x');
    const Bytes l = EncodeNetSettings(longest);
    EXPECT_EQ(l.size(), 25u + 255);
    EXPECT_EQ(DecodeNetSettings(l)->serverName, std::string(255, 'x'));
}

TEST(NetSettings, RefusesBodiesThatDoNotAddUp) {
    // `good` is the name form with "abc", 24 + 3 + 1 = 28 bytes, the same size as the address
    // form, so the length byte at 21 decides which form is read; each case below breaks one rule.
    const Bytes good = EncodeNetSettings([] {
        NetSettings s;
        s.serverName = "abc";
        return s;
    }());
    ASSERT_EQ(good.size(), 28u);
    ASSERT_TRUE(DecodeNetSettings(good));
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    const struct {
        const char* what;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"header only", Bytes(24, 0)},
        {"address form one byte short", Bytes(27, 0)},
        {"address form one byte long", Bytes(29, 0)},
        {"name longer than its length byte", with([](Bytes& b) { b.push_back(0); })},
        {"name shorter than its length byte", with([](Bytes& b) { b.pop_back(); })},
        {"name without its zero", with([](Bytes& b) { b[27] = 'd'; })},
        {"zero inside the name", with([](Bytes& b) { b[25] = 0; })},
        {"DHCP byte 2", with([](Bytes& b) { b[20] = 2; })},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodeNetSettings(c.body)) << c.what;
}

TEST(IPv4, TextForms) {
    EXPECT_EQ(FormatIPv4(*ParseIPv4("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(Hex(Bytes{0x7F, 0, 0, 1}), [] {
        const uint32_t a = *ParseIPv4("127.0.0.1");
        return Hex(std::span(reinterpret_cast<const uint8_t*>(&a), 4));
    }());
    // The refused inputs cover an empty text, too few parts or a trailing dot, a part over 255 or
    // with four digits, an empty part, letters and a trailing space.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", "256.0.0.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "1234.0.0.1"}) {
        EXPECT_FALSE(ParseIPv4(bad)) << bad;
    }
}

}  // namespace
}  // namespace gatewaysim
