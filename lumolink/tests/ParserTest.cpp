// The packet parser on hand-built byte streams, fed whole and in every
// chunking that matters (one byte at a time, and split at each position).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LumoConfig.h"
#include "LumoTestSupport.h"
#include "PacketBlock.h"
#include "ProtocolAdapterEx.h"
#include "RecordedMessages.h"
#include "TestLog.h"
#include "iportlink/AppMempools.h"

using namespace lumotest;
using lumolink::PacketBlock;
using lumolink::ProtocolAdapterEx;

namespace {

// Each test takes a LogMark before parsing and reads LogSince(mark), so it sees only the log text
// its own packets produced.
testsupport::LogEnvironment* const g_log = testsupport::AddLogEnvironment("lumo-parser", testsupport::RecordMessage);

struct Delivered {
    uint16_t command;
    uint32_t total;
    uint32_t dataSize;
    std::string payload;
};

// The parser subclass is started at construction because a stopped parser takes no bytes. `limit`
// is the packet length the "over the limit" case exceeds with 1001 against 1000.
class Recorder : public ProtocolAdapterEx {
public:
    explicit Recorder(uint32_t limit) : ProtocolAdapterEx(limit) { SetRunning(true); }
    std::vector<Delivered> packets;
    bool heapBlockSeen = false;

protected:
    // The block holds the 64-byte header followed by the assembled payload, so the payload is
    // data+64 for size-64 bytes. The recorder owns each block and must free it, pool or heap.
    void OnPacketComplete(const LumoPacketHeader_& head, char* block) override {
        const unsigned char* data = AppMempools::GetDatabuf(block);
        const uint32_t size = AppMempools::GetbufDatasize(block);
        packets.push_back(
            {head.command, head.totalLength, size, std::string(reinterpret_cast<const char*>(data) + 64, size - 64)});
        heapBlockSeen |= PacketBlock::IsHeapBlock(block);
        PacketBlock::Free(block);
    }
};

// These stray bytes come before a real packet; the parser must skip them without delivering or
// logging an error.
Bytes Garbage() { return {0x00, 0xEF, 0x55, 0x42, 0x00, 0xFE, 0x12, 0xEF, 0xEF, 0x55}; }

// A repeating a–z pattern means a dropped or misplaced byte changes the text. For example, index
// 27 is 'b'.
Bytes Payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
    return b;
}
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Header fields are written exactly as given, not derived from the payload, so a header can
// misstate its own payload.
Bytes WithHead(Head h, const Bytes& payload) { return HeaderBytes(h) + payload; }

struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> expected;  // payloads delivered, in order
    std::vector<std::string> logged;    // texts that must be in the log
};

// main3 is sn 0 carrying 10 of 30 bytes in group 9. sub1–sub3 copy it and differ only in sn.
// `over` announces 1001 bytes against the recorder's limit of 1000. `tooLong` carries 8 bytes in a
// 4-byte packet. `orphan` is a sub-packet whose command has no main packet. Sending main3 then
// `good` shows a new sn-0 packet replacing an unfinished assembly. Three pieces of 10 complete 30
// bytes, so sub3 is never needed. The 900-byte payload split at 300 gives sn 0, 1 and 2.
std::vector<Case> Cases() {
    const Bytes big = Payload(900);
    Head bad;
    bad.command = 0x21;
    bad.headerCheck = 7;
    bad.total = 5;
    Head zero;
    zero.command = 0x30;
    Head main3;  // a main packet announcing 30 bytes in three pieces, group 9
    main3.command = 0x40;
    main3.groupMark = 9;
    main3.total = main3.json = 30;
    main3.payload = 10;
    Head sub1 = main3, sub2 = main3, sub3 = main3;
    sub1.sn = 1;
    sub2.sn = 2;
    sub3.sn = 3;
    Head wrongGroup = sub1;
    wrongGroup.groupMark = 8;
    Head over;
    over.command = 0x50;
    over.total = over.payload = 1001;  // the limit below is 1000
    Head payloadCheck;
    payloadCheck.command = 0x60;
    payloadCheck.total = payloadCheck.payload = 4;
    payloadCheck.payloadCheck = 1;
    Head tooLong;  // a piece longer than the packet it belongs to
    tooLong.command = 0x70;
    tooLong.total = 4;
    tooLong.payload = 8;
    Head orphan = sub1;
    orphan.command = 0x80;
    const Bytes ten = Payload(10);
    const Bytes good = JsonPacket(0x99, 1, "{\"ok\":1}");
    return {
        {"garbage before a header", Garbage() + good, {"{\"ok\":1}"}, {}},
        {"a magic right after a stray EF", Bytes{0xEF} + good, {"{\"ok\":1}"}, {}},
        {"non-zero header check, then a valid packet",
         HeaderBytes(bad) + good,
         {"{\"ok\":1}"},
         {"(Command=0x0021)包头校验错误[0!=5]失败"}},
        {"zero-length packet", HeaderBytes(zero), {""}, {}},
        {"main + two sub-packets delivered once",
         WithHead(main3, ten) + WithHead(sub1, ten) + WithHead(sub2, ten) + good,
         {Text(ten) + Text(ten) + Text(ten), "{\"ok\":1}"},
         {}},
        {"split by the sender's rules", SplitPacket(7, big, 300, 3), {Text(big)}, {}},
        {"sub 3 after 1",
         WithHead(main3, ten) + WithHead(sub1, ten) + WithHead(sub3, ten) + good,
         {"{\"ok\":1}"},
         {"(Command=0x0040)子包跳包了...sn(1-->3)"}},
        {"group mark mismatch",
         WithHead(main3, ten) + WithHead(wrongGroup, ten) + good,
         {"{\"ok\":1}"},
         {"(Command=0x0040)子包分组标志与主包分组标志不一致 GroupMark(8!=9),sn(1,0),mainHead[0]=fe4255ef"}},
        {"total length over the limit",
         WithHead(over, Payload(1001)) + good,
         {"{\"ok\":1}"},
         {"(Command=0x0050)包总长度[1001]超过上限[1000],丢弃该包,重置协议栈。"}},
        {"payload check",
         WithHead(payloadCheck, Payload(4)) + good,
         {"{\"ok\":1}"},
         {"(Command=0x0060)子包数据域校验失败（0!=1）。", "(Command=0x0060)分包数据域校验错误，重置协议栈（stack=5）"}},
        {"piece longer than its packet",
         WithHead(tooLong, Payload(8)) + good,
         {"{\"ok\":1}"},
         {"buf 装不下数据了，丢弃该包接收，重置协议栈。"}},
        {"sub-packet without a main packet", WithHead(orphan, ten) + good, {"{\"ok\":1}"}, {"子包没有主包"}},
        {"a new main packet drops a half-assembled one", WithHead(main3, ten) + good, {"{\"ok\":1}"}, {}},
    };
}

// The stream is cut into `chunk`-sized calls with a shorter last one; a chunk of 0 would never
// advance, hence the max(chunk, 1) at the call.
void Feed(Recorder& r, const Bytes& stream, size_t chunk) {
    for (size_t at = 0; at < stream.size(); at += chunk)
        r.Parse(stream.data() + at, static_cast<uint32_t>(std::min(chunk, stream.size() - at)));
}

TEST(ProtocolAdapterEx, CasesWholeAndInChunks) {
    for (const Case& c : Cases()) {
        // The chunk sizes cover the whole stream at once, single bytes, an odd size, exactly one
        // 64-byte header, and one byte past a header.
        for (size_t chunk : {c.stream.size(), size_t{1}, size_t{3}, size_t{64}, size_t{65}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const size_t mark = g_log->LogMark();
            Recorder r(1000);
            Feed(r, c.stream, std::max<size_t>(chunk, 1));
            std::vector<std::string> got;
            for (const Delivered& d : r.packets) {
                got.push_back(d.payload);
                // The block must hold the header plus the full assembled payload, not just the
                // last piece.
                EXPECT_EQ(d.dataSize, 64 + d.total);  // consistent with its header
            }
            EXPECT_EQ(got, c.expected);
            const std::string log = g_log->LogSince(mark);
            for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << log;
            // When no log text is expected, the log must not contain 错误 ("error").
            if (c.logged.empty()) {
                EXPECT_EQ(log.find("错误"), std::string::npos) << log;
            }
        }
    }
}

// Every cut point falls somewhere: in the garbage, in a header, or at a sub-packet edge. 200 bytes
// in 70-byte pieces gives three headers carrying 70, 70 and 60 bytes.
TEST(ProtocolAdapterEx, SplitAtEveryPosition) {
    const Bytes stream = Garbage() + SplitPacket(5, Payload(200), 70, 1) + JsonPacket(6, 0, "x");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        Recorder r(1000);
        r.Parse(stream.data(), static_cast<uint32_t>(cut));
        r.Parse(stream.data() + cut, static_cast<uint32_t>(stream.size() - cut));
        ASSERT_EQ(r.packets.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(r.packets[0].payload, Text(Payload(200)));
        EXPECT_EQ(r.packets[1].payload, "x");
    }
}

// 3 MiB + 5 bytes in 1 MiB pieces is four headers, the last carrying 5 bytes, fed 4096 bytes at a
// time. The assembled block is too large for a pool block, so a heap block must be used.
TEST(ProtocolAdapterEx, PacketsAboveThePoolsLargestBlockUseAHeapBlock) {
    const Bytes big = Payload(3 * 1024 * 1024 + 5);
    Recorder r(lumolink::kDefaultMaxPacketLength);
    Feed(r, SplitPacket(1, big, 1 << 20, 0), 4096);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].payload, Text(big));
    EXPECT_TRUE(r.heapBlockSeen);
}

TEST(ProtocolAdapterEx, StoppedParserTakesNothing) {
    Recorder r(1000);
    r.SetRunning(false);
    const Bytes good = JsonPacket(1, 0, "x");
    r.Parse(good.data(), static_cast<uint32_t>(good.size()));
    EXPECT_TRUE(r.packets.empty());
    // A stopped parser given a whole packet delivers nothing and stays in state 0.
    EXPECT_EQ(r.State(), 0);
}

// A 2 MiB heap block must behave like a pool block: capacity at least the request, empty at start,
// AddBytes appends, and data is 16-byte aligned. 100 bytes comes from the pool, while 0 and
// kMaxSize+1 are refused with null.
TEST(PacketBlock, HeapBlocksKeepThePoolsBlockContract) {
    char* block = PacketBlock::Alloc(2 * 1024 * 1024);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(PacketBlock::IsHeapBlock(block));
    EXPECT_GE(AppMempools::Getbufsize(block), 2u * 1024 * 1024);
    EXPECT_EQ(AppMempools::GetbufDatasize(block), 0u);
    const char text[] = "abc";
    EXPECT_EQ(AppMempools::AddBytes(block, text, 3), 3u);
    EXPECT_STREQ(AppMempools::ConvertToString(block, 3), "abc");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(AppMempools::GetDatabuf(block)) % 16, 0u);
    PacketBlock::Free(block);

    char* small = PacketBlock::Alloc(100);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(PacketBlock::IsHeapBlock(small));
    PacketBlock::Free(small);
    EXPECT_EQ(PacketBlock::Alloc(0), nullptr);
    EXPECT_EQ(PacketBlock::Alloc(PacketBlock::kMaxSize + 1), nullptr);
}

}  // namespace

namespace {

// Section LUMO of <TALLY_HOME>/bromini/Open.ini.
lumolink::LumoConfig ConfigFrom(const char* iniText) {
    // mkdtemp fills in the XXXXXX, and nullptr means no Open.ini at all. TALLY_HOME is set only
    // around Load and the directory is then removed, so Load must read everything it needs at
    // once.
    char name[] = "/tmp/lumo-config-XXXXXX";
    const std::string home = ::mkdtemp(name);
    if (iniText != nullptr) {
        std::filesystem::create_directories(home + "/bromini");
        std::ofstream(home + "/bromini/Open.ini") << iniText;
    }
    ::setenv("TALLY_HOME", home.c_str(), 1);
    const lumolink::LumoConfig config = lumolink::LumoConfig::Load();
    ::unsetenv("TALLY_HOME");
    std::filesystem::remove_all(home);
    return config;
}

TEST(LumoConfig, SectionLumoOfOpenIni) {
    struct Row {
        const char* ini;
        uint32_t maxPacketLength;
        int sendTimeoutMs;
        uint32_t receiveBufferSize;
    };
    // The defaults are 16 MiB, 5000 ms and 65536 bytes, and other sections are ignored. Section
    // and key names match in any case, and MaxPacketLength 0 is kept. Out-of-range values are
    // clamped: 4294967295 to 1<<30, -3 to 1, 1 to 64 and 99999999 to 1<<20.
    const Row rows[] = {
        {nullptr, 16u << 20, 5000, 65536},
        {"[OTHER]\nMaxPacketLength=5\n", 16u << 20, 5000, 65536},
        {"[LUMO]\nMaxPacketLength=1000\nSendTimeoutMs=250\nReceiveBufferSize=4096\n", 1000, 250, 4096},
        {"[lumo]\nmaxpacketlength=0\n", 0, 5000, 65536},
        {"[LUMO]\nMaxPacketLength=4294967295\nSendTimeoutMs=-3\nReceiveBufferSize=1\n", 1u << 30, 1, 64},
        {"[LUMO]\nReceiveBufferSize=99999999\n", 16u << 20, 5000, 1u << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ini ? row.ini : "(no file)");
        const lumolink::LumoConfig c = ConfigFrom(row.ini);
        EXPECT_EQ(c.maxPacketLength, row.maxPacketLength);
        EXPECT_EQ(c.sendTimeoutMs, row.sendTimeoutMs);
        EXPECT_EQ(c.receiveBufferSize, row.receiveBufferSize);
    }
}

}  // namespace
