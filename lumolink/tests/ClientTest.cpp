// The Vento_ and Lumo_ exports over real TCP connections on 127.0.0.1, with a
// raw peer of the tests' own that sends hand-built bytes. Callbacks and
// notices run on the test thread from Lumo_PumpMessages.
//
// Open.ini (TALLY_HOME) of this program: MaxPacketLength 3000000, so that a
// packet above the pools' largest block still arrives and one just above the
// limit is refused; SendTimeoutMs 300 for the stalled-peer test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LeakCounts.h"
#include "LumoTestSupport.h"
#include "RecordedMessages.h"
#include "TestLog.h"
#include "lumolink/lumolink.h"
#include "winq/WndMsgQueue.h"

using namespace lumotest;

namespace {

class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer that ends
        // in those six characters; `name.data()` gives one.
        std::string name = "/tmp/lumo-home-XXXXXX";
        folder = ::mkdtemp(name.data());
        std::filesystem::create_directories(folder + "/bromini");
        // The section and keys go into bromini/Open.ini under the folder that TALLY_HOME names. A
        // packet limit of 3000000 is what the over-limit case in the receive test checks against,
        // and a 300 send timeout is what the stalled-peer case waits on.
        std::ofstream(folder + "/bromini/Open.ini") << "[LUMO]\nMaxPacketLength=3000000\nSendTimeoutMs=300\n";
        ::setenv("TALLY_HOME", folder.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TALLY_HOME");
        std::filesystem::remove_all(folder);
    }
    std::string folder;
};

// Tests take `LogMark()` before they act and read `LogSince(mark)`, so log lines from earlier
// tests never match.
testsupport::LogEnvironment* const g_log = testsupport::AddLogEnvironment("lumo-client", testsupport::RecordMessage);
// The variable only makes the registration run during static initialisation, so the folder exists
// before the first test. gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// ---- what the callbacks and the owner's window saw (test thread only) ----------

struct Packet {
    // Filled from either callback. `jsonNull` and `binaryNull` tell a null pointer apart from an
    // empty part. For Lumo packets `binaryNull` is always true and the data goes into `json`.
    uintptr_t handle;
    uint32_t localAddr;
    uint16_t command;
    uint32_t value;
    uint32_t version;
    bool jsonNull, binaryNull;
    std::string json;    // Vento: JSON part; Lumo: the data
    std::string binary;  // Vento: binary part
};
// Appended only by the callbacks, which run on the test thread inside Lumo_PumpMessages, so no
// lock guards it.
std::vector<Packet> g_packets;
std::function<void(uintptr_t)> g_onPacket;  // runs inside the callback

// Copies each part by its given length, because the parts need not end in a NUL. `version` is set
// to 0 because the Vento callback carries none.
void VentoProc(uintptr_t h, uint32_t addr, uint16_t cmd, uint32_t value, const char* json, uint32_t jsonLength,
               const unsigned char* binary, uint32_t binaryLength) {
    g_packets.push_back({h, addr, cmd, value, 0, json == nullptr, binary == nullptr,
                         json ? std::string(json, jsonLength) : "",
                         binary ? std::string(reinterpret_cast<const char*>(binary), binaryLength) : ""});
    // Runs after the packet is recorded, so a hook that destroys the client still leaves this
    // packet in `g_packets`.
    if (g_onPacket) g_onPacket(h);
}

// The Lumo callback takes its arguments in another order than VentoProc: command, value, version,
// then address.
void LumoProc(uintptr_t h, uint16_t cmd, uint32_t value, uint32_t version, uint32_t addr, const unsigned char* data,
              uint32_t length) {
    g_packets.push_back({h, addr, cmd, value, version, data == nullptr, true,
                         data ? std::string(reinterpret_cast<const char*>(data), length) : "", ""});
    if (g_onPacket) g_onPacket(h);
}

struct Notice {
    unsigned int message;
    WPARAM wParam;
    LPARAM lParam;
};

// Plays the host's window: a winq queue whose `winProc` records each message it receives, in
// order, in `notices`.
class OwnerWindow : public IWinProcess {
public:
    // Registers this object as the queue's IWinProcess, so messages posted to `queue` reach
    // `winProc` when they are pumped.
    OwnerWindow() { queue.Create("owner", this); }
    ~OwnerWindow() { queue.Destory(); }
    void winProc(HWND, unsigned int message, WPARAM wParam, LPARAM lParam) override {
        notices.push_back({message, wParam, lParam});
    }
    CWndMsgQueue queue;
    std::vector<Notice> notices;
};

// Registered as the loss notice in the tests. kMarkerMsg is only posted by Settle and by the pump
// test.
constexpr unsigned int kNoticeMsg = WM_USER + 77;
constexpr unsigned int kMarkerMsg = WM_USER + 78;

// Runs messages until `done` holds; false after 10 s.
bool PumpUntil(const std::function<bool()>& done) {
    // `done` is checked before each pump and before the deadline, so a condition that already
    // holds returns true even after the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Runs whatever is waiting, with a bounded wait, so callbacks and notices reach this
        // thread.
        Lumo_PumpMessages(50);
    }
    return true;
}

// Runs everything that is waiting now, and what that posts in turn.
void Settle(OwnerWindow& owner) {
    // The marker is posted behind everything already queued. Settle relies on messages being
    // handled in posting order, so seeing the marker means all of them have run.
    owner.queue.PushMessage(kMarkerMsg, 0, 0);
    ASSERT_TRUE(PumpUntil([&] {
        for (const Notice& n : owner.notices)
            if (n.message == kMarkerMsg) return true;
        return false;
    }));
    // A further pass with no wait runs what those messages posted while they ran.
    Lumo_PumpMessages(0);
}

size_t NoticesOf(const OwnerWindow& owner, unsigned int message) {
    size_t n = 0;
    // The bool adds as 0 or 1.
    for (const Notice& x : owner.notices) n += x.message == message;
    return n;
}

class LumoClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These globals outlive each test, so every test starts from an empty record and no hook.
        g_packets.clear();
        g_onPacket = nullptr;
        // Drains what earlier tests recorded as shown. TearDown then fails any test that recorded
        // more.
        testsupport::TakeShown();
    }
    void TearDown() override {
        g_onPacket = nullptr;
        // Runs anything still queued with the hook already cleared, before the shown-record check.
        Lumo_PumpMessages(0);
        EXPECT_TRUE(testsupport::TakeShown().empty());
    }

    // Uses EXPECT rather than ASSERT because it returns a value. Connect returns 1 on success, and
    // `peer.Accept()` finishes the peer's side.
    uintptr_t ConnectedVento(RawPeer& peer) {
        const uintptr_t h = Vento_Create();
        EXPECT_NE(h, 0u);
        Vento_SetPackProc(h, VentoProc);
        EXPECT_EQ(Vento_Connect(h, "127.0.0.1", peer.Port(), 5000), 1);
        EXPECT_TRUE(peer.Accept());
        return h;
    }
    uintptr_t ConnectedLumo(RawPeer& peer) {
        const uintptr_t h = Lumo_Create();
        EXPECT_NE(h, 0u);
        Lumo_SetPackProc(h, LumoProc);
        EXPECT_EQ(Lumo_Connect(h, "127.0.0.1", peer.Port(), 5000), 1);
        EXPECT_TRUE(peer.Accept());
        return h;
    }
};

// Cycles 26 values from `first`: n = 28 with 'a' gives 'a'…'z','a','b'.
Bytes Payload(size_t n, char first = 'a') {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i % 26);
    return b;
}

// ---- handles ---------------------------------------------------------------------

TEST_F(LumoClientTest, NullStaleAndMadeUpHandlesAreRefusedByEveryExport) {
    // Destroyed at once, so it is a stale handle. Handles are never reused, so it stays unknown to
    // every export.
    const uintptr_t destroyed = Vento_Create();
    Vento_Destory(destroyed);
    const uintptr_t lumo = Lumo_Create();
    const uintptr_t vento = Vento_Create();
    const unsigned char block[21] = {};
    // Zero, stale, arbitrary and all-ones. FindClient returns null for 0 before locking and
    // otherwise finds no entry.
    for (const uintptr_t h : {uintptr_t{0}, destroyed, uintptr_t{0xDEADBEEF}, ~uintptr_t{0}}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(Vento_Connect(h, "127.0.0.1", 1, 10), 0);
        EXPECT_EQ(Lumo_Connect(h, "127.0.0.1", 1, 10), 0);
        // The void exports must simply return for these handles.
        Vento_Disconn(h);
        Lumo_Disconn(h);
        EXPECT_EQ(Vento_Isconn(h), 0);
        EXPECT_EQ(Lumo_Isconn(h), 0);
        EXPECT_EQ(Vento_SendPackJson(h, 1, 2, 3, "x", 1), -1);
        EXPECT_EQ(Vento_SendPackJsonstr(h, 1, 2, 3, "x"), -1);
        EXPECT_EQ(Vento_SendPackBmp(h, 1, 2, 3, block, "x", 1), -1);
        EXPECT_EQ(Vento_Send(h, "x", 1), -1);
        EXPECT_EQ(Lumo_SendPack(h, 1, 2, 3, "x", 1), -1);
        EXPECT_EQ(Lumo_SendPackstr(h, 1, 2, 3, "x"), -1);
        EXPECT_EQ(Vento_SetPackProc(h, VentoProc), nullptr);
        EXPECT_EQ(Lumo_SetPackProc(h, LumoProc), nullptr);
        EXPECT_EQ(Vento_RegisterMsgEventWnd(h, 5), 0u);
        EXPECT_EQ(Lumo_RegisterMsgEventWnd(h, 5), 0u);
        Vento_RegisterMsgEvent(h, 0, 5);
        Lumo_RegisterMsgEvent(h, 0, 5);
        EXPECT_EQ(Vento_SetLocaladrr(h, 1, 2, 3), 0u);
        EXPECT_EQ(Lumo_SetLocaladrr(h, 1, 2, 3), 0u);
        EXPECT_EQ(Vento_GetLocaladdr(h), 0u);
        // Destroying an unknown handle finds nothing to take, so it does nothing.
        Vento_Destory(h);
        Lumo_Destory(h);
    }
    // Exports of one kind refuse the other kind's handle.
    EXPECT_EQ(Vento_SetPackProc(lumo, VentoProc), nullptr);
    EXPECT_EQ(Lumo_SetPackProc(vento, LumoProc), nullptr);
    EXPECT_EQ(Lumo_SetLocaladrr(vento, 1, 2, 3), 0u);
    EXPECT_EQ(Vento_SetLocaladrr(lumo, 1, 2, 3), 0u);
    EXPECT_EQ(Vento_SendPackBmp(lumo, 1, 2, 3, block, "x", 1), -1);
    // Shared entry points take either kind: not connected.
    EXPECT_EQ(Vento_SendPackJson(lumo, 1, 2, 3, "x", 1), -1);
    EXPECT_EQ(Lumo_SendPack(vento, 1, 2, 3, "x", 1), -1);
    // AddClient increments its counter for every client, so two live clients never share a handle.
    EXPECT_NE(vento, lumo);
    Lumo_Destory(lumo);
    Vento_Destory(vento);
}

TEST_F(LumoClientTest, LocalAddressSetters) {
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    // A setter returns the handle on success. Vento packs (1, 2, 3) as first byte, second byte,
    // low 16 bits: 0x01020003.
    EXPECT_EQ(Vento_SetLocaladrr(v, 1, 2, 3), v);
    EXPECT_EQ(Vento_GetLocaladdr(v), 0x01020003u);
    EXPECT_EQ(Vento_SendPackJsonstr(v, 1, 0, 0, ""), 0);
    // An empty JSON part gives a header-only packet, so the 64 bytes read are exactly the header.
    // Offset 12 holds the local address.
    EXPECT_EQ(Get32(peer.Receive(64).data() + 12), 0x01020003u);
    Vento_Destory(v);

    RawPeer peer2;
    const uintptr_t l = ConnectedLumo(peer2);
    EXPECT_EQ(Lumo_SetLocaladrr(l, 1, 2, 3), l);
    EXPECT_EQ(Lumo_SendPackstr(l, 1, 0, 0, ""), 0);
    // Lumo swaps the first two parts for the same arguments: (1, 2, 3) becomes 0x02010003.
    EXPECT_EQ(Get32(peer2.Receive(64).data() + 12), 0x02010003u);
    Lumo_Destory(l);
}

// ---- sending ---------------------------------------------------------------------

TEST_F(LumoClientTest, SentPacketsCarryTheDesignedHeader) {
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    Vento_SetLocaladrr(v, 9, 8, 7);
    struct Expect {
        std::function<int()> send;
        uint16_t command;
        uint32_t value, id, json, binary;
        std::string payload;
    };
    // 21 bytes with a marker at each end, sent as the binary part ahead of "PIX". That makes
    // binary length 24 and JSON length 0.
    const unsigned char block[21] = {'B', 'L', 'O', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Z'};
    const std::string blockText(reinterpret_cast<const char*>(block), 21);
    // The send arguments are command, value, then the id that lands at offset 8, e.g. 77 in the
    // first case.
    const std::vector<Expect> cases = {
        {[&] { return Vento_SendPackJson(v, 0x1234, 0xA0B0C0D0, 77, "{\"a\":1}", 7); }, 0x1234, 0xA0B0C0D0, 77, 7, 0,
         "{\"a\":1}"},
        {[&] { return Vento_SendPackJsonstr(v, 2, 3, 4, "hello"); }, 2, 3, 4, 5, 0, "hello"},
        {[&] { return Vento_SendPackBmp(v, 5, 6, 7, block, "PIX", 3); }, 5, 6, 7, 0, 24, blockText + "PIX"},
        {[&] { return Vento_SendPackJson(v, 8, 0, 0, nullptr, 0); }, 8, 0, 0, 0, 0, ""},
    };
    for (const Expect& e : cases) {
        ASSERT_EQ(e.send(), 0);
        const Bytes head = peer.Receive(64);
        ASSERT_EQ(head.size(), 64u);
        // The 64-byte header: magic, 1, id, local address, 0, total length, a 16-bit 0, command,
        // value, JSON length, binary length, payload length, then 20 zero bytes.
        EXPECT_EQ(Get32(&head[0]), LUMO_PACKET_MAGIC);
        EXPECT_EQ(Get32(&head[4]), 1u);
        EXPECT_EQ(Get32(&head[8]), e.id);
        EXPECT_EQ(Get32(&head[12]), 0x09080007u);
        EXPECT_EQ(Get32(&head[16]), 0u);
        EXPECT_EQ(Get32(&head[20]), e.payload.size());
        EXPECT_EQ(Get16(&head[24]), 0u);
        EXPECT_EQ(Get16(&head[26]), e.command);
        EXPECT_EQ(Get32(&head[28]), e.value);
        EXPECT_EQ(Get32(&head[32]), e.json);
        EXPECT_EQ(Get32(&head[36]), e.binary);
        EXPECT_EQ(Get32(&head[40]), e.payload.size());
        EXPECT_EQ(Bytes(head.begin() + 44, head.end()), Bytes(20, 0));
        const Bytes payload = peer.Receive(e.payload.size());
        EXPECT_EQ(std::string(payload.begin(), payload.end()), e.payload);
    }
    // Vento_Send writes the bytes with no header.
    EXPECT_EQ(Vento_Send(v, "raw", 3), 0);
    const Bytes raw = peer.Receive(3);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "raw");
    Vento_Destory(v);
}

TEST_F(LumoClientTest, VentoPacketSendsFromSeveralThreadsNeverInterleave) {
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    constexpr int kThreads = 4, kEach = 100;
    // Each packet is read as a header plus exactly kSize bytes of one letter. Any interleaving
    // breaks the magic, the length or the letter check.
    constexpr uint32_t kSize = 20000;  // larger than one write takes at times
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([v, t] {
            const std::string text(kSize, static_cast<char>('A' + t));
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(Vento_SendPackJsonstr(v, static_cast<uint16_t>(t), i, 0, text.c_str()), 0);
        });
    // Checked in a function of its own, so that a failed assertion still joins the senders.
    [&] {
        int seen[kThreads] = {};
        for (int n = 0; n < kThreads * kEach; ++n) {
            const Bytes head = peer.Receive(64);
            ASSERT_EQ(head.size(), 64u);
            ASSERT_EQ(Get32(&head[0]), LUMO_PACKET_MAGIC);
            const uint16_t t = Get16(&head[26]);
            ASSERT_LT(t, kThreads);
            ASSERT_EQ(Get32(&head[40]), kSize);
            const Bytes payload = peer.Receive(kSize);
            ASSERT_EQ(payload, Bytes(kSize, static_cast<unsigned char>('A' + t)));
            // Each thread sends its `i` as the value, so its packets must arrive as 0, 1, 2….
            EXPECT_EQ(Get32(&head[28]), static_cast<uint32_t>(seen[t]++));  // each thread's packets in its order
        }
    }();
    for (std::thread& s : senders) s.join();
    Vento_Destory(v);
}

TEST_F(LumoClientTest, SendOnAClosedOrStalledConnectionReportsFailure) {
    const uintptr_t v = Vento_Create();
    // Sends return 0 on success, -1 when there is no client or connection, and an errno value when
    // the write fails.
    EXPECT_EQ(Vento_SendPackJsonstr(v, 1, 0, 0, "x"), -1);  // never connected
    const Bytes big = Payload(8 * 1024 * 1024);

    {  // the peer reads nothing: the packet is only partly written when the time is up
        RawPeer peer;
        // With the peer's receive buffer small and nothing read, 8 MiB cannot all be written
        // within the 300 ms send timeout.
        peer.ShrinkReceiveBuffer();
        ASSERT_EQ(Vento_Connect(v, "127.0.0.1", peer.Port(), 5000), 1);
        ASSERT_TRUE(peer.Accept());
        EXPECT_EQ(Vento_SendPackJson(v, 1, 0, 0, big.data(), static_cast<uint32_t>(big.size())), ETIMEDOUT);
        Vento_Disconn(v);
    }
    {  // the peer resets the connection
        RawPeer peer;
        ASSERT_EQ(Vento_Connect(v, "127.0.0.1", peer.Port(), 5000), 1);
        ASSERT_TRUE(peer.Accept());
        peer.Close(true);
        // Waiting until the receive thread has seen the reset leaves the later send to fail in one
        // of the checked ways. Which one depends on whether the loss notice has run yet.
        ASSERT_TRUE(PumpUntil([&] { return Vento_Isconn(v) == 0; }));
        const int r = Vento_SendPackJson(v, 1, 0, 0, big.data(), static_cast<uint32_t>(big.size()));
        EXPECT_NE(r, 0);
        EXPECT_TRUE(r == -1 || r == EPIPE || r == ECONNRESET) << r;
    }
    // Once the loss notice has run, the client is disconnected.
    EXPECT_TRUE(PumpUntil([&] { return Vento_SendPackJsonstr(v, 1, 0, 0, "x") == -1; }));
    Vento_Destory(v);
}

// ---- receiving -------------------------------------------------------------------

TEST_F(LumoClientTest, VentoReceivesWhatTheDesignAsks) {
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    Head bad;
    bad.command = 0x21;
    bad.headerCheck = 1;
    Head pic;
    pic.command = 0x31;
    pic.localAddr = 0x01020304;
    pic.binary = 24;
    pic.json = 2;
    pic.total = pic.payload = 26;
    const Bytes huge = Payload(2500000, 'A');  // above the pools' largest block, below this program's limit
    Head over;
    over.command = 0x41;
    over.total = over.payload = 3000001;
    Head main3;
    main3.command = 0x51;
    main3.groupMark = 4;
    main3.total = main3.json = 6;
    main3.payload = 2;
    Head sub1 = main3, sub3 = main3;
    sub1.sn = 1;
    sub3.sn = 3;
    const size_t mark = g_log->LogMark();
    // The stream opens with five stray bytes, which the receiver must pass over. The `pic` packet
    // puts its 24 binary bytes before the 2-byte JSON part. `over` is followed by 100 bytes the
    // receiver must also get past. The `main3` group sends sn 0, 1, 3 with `groupMark` set.
    const Bytes stream = Bytes{1, 2, 3, 0xEF, 0x55} + JsonPacket(0x11, 5, "{\"g\":1}", 0x0A0B0C0D) + HeaderBytes(bad) +
                         JsonPacket(0x12, 0, "after-bad") + SplitPacket(0x13, Payload(10000), 3000, 6) +
                         HeaderBytes(Head{}) + HeaderBytes(pic) + Payload(24, 'p') + Bytes{'{', '}'} +
                         SplitPacket(0x14, huge, 1000000, 1) + HeaderBytes(over) + Payload(100) +
                         JsonPacket(0x15, 0, "after-over") + HeaderBytes(main3) + Bytes{'1', '1'} + HeaderBytes(sub1) +
                         Bytes{'2', '2'} + HeaderBytes(sub3) + Bytes{'3', '3'} + JsonPacket(0x16, 0, "after-skip");
    ASSERT_TRUE(peer.Send(stream));
    // Eight callbacks are expected: the first packet, after-bad, the split packet, the empty one,
    // pic, huge, after-over and after-skip. The bad header, the over-limit packet and the broken
    // group give none.
    ASSERT_TRUE(PumpUntil([] { return g_packets.size() >= 8; }));
    ASSERT_EQ(g_packets.size(), 8u);
    const Packet& g = g_packets[0];
    EXPECT_EQ(g.handle, v);
    EXPECT_EQ(g.localAddr, 0x0A0B0C0Du);
    EXPECT_EQ(g.command, 0x11);
    EXPECT_EQ(g.value, 5u);
    EXPECT_EQ(g.json, "{\"g\":1}");
    EXPECT_TRUE(g.binaryNull);
    EXPECT_EQ(g_packets[1].json, "after-bad");
    const Bytes tenK = Payload(10000);
    EXPECT_EQ(g_packets[2].json, std::string(tenK.begin(), tenK.end()));  // main + sub-packets, once
    EXPECT_TRUE(g_packets[3].jsonNull);                                   // zero-length packet: no parts
    EXPECT_TRUE(g_packets[3].binaryNull);
    const Bytes picture = Payload(24, 'p');
    EXPECT_EQ(g_packets[4].binary, std::string(picture.begin(), picture.end()));
    EXPECT_EQ(g_packets[4].json, "{}");
    EXPECT_EQ(g_packets[4].localAddr, 0x01020304u);
    EXPECT_EQ(g_packets[5].json.size(), huge.size());
    EXPECT_TRUE(g_packets[5].json == std::string(huge.begin(), huge.end()));
    EXPECT_EQ(g_packets[6].json, "after-over");
    EXPECT_EQ(g_packets[7].json, "after-skip");
    // Each refused packet leaves a log line naming its command, checked against the text expected
    // for each.
    const std::string log = g_log->LogSince(mark);
    EXPECT_NE(log.find("(Command=0x0021)包头校验错误[0!=0]失败"), std::string::npos) << log;
    EXPECT_NE(log.find("(Command=0x0041)包总长度[3000001]超过上限[3000000]"), std::string::npos) << log;
    EXPECT_NE(log.find("(Command=0x0051)子包跳包了...sn(1-->3)"), std::string::npos) << log;
    Vento_Destory(v);
}

TEST_F(LumoClientTest, LumoHandsOverTheDataPartWithVersionAndAddress) {
    RawPeer peer;
    const uintptr_t l = ConnectedLumo(peer);
    Head h;
    h.version = 7;
    h.command = 0x99;
    h.value = 42;
    h.localAddr = 0x11223344;
    h.json = 4;
    h.total = h.payload = 4;
    // The data is sent as a JSON-length part, and LumoClient hands it over as its data. The empty
    // packet after it shows that no data comes as a null pointer.
    ASSERT_TRUE(peer.Send(HeaderBytes(h) + Bytes{'d', 'a', 't', 'a'} + JsonPacket(1, 0, "")));
    ASSERT_TRUE(PumpUntil([] { return g_packets.size() >= 2; }));
    EXPECT_EQ(g_packets[0].handle, l);
    EXPECT_EQ(g_packets[0].command, 0x99);
    EXPECT_EQ(g_packets[0].value, 42u);
    EXPECT_EQ(g_packets[0].version, 7u);
    EXPECT_EQ(g_packets[0].localAddr, 0x11223344u);
    EXPECT_EQ(g_packets[0].json, "data");
    EXPECT_TRUE(g_packets[1].jsonNull);
    Lumo_Destory(l);
}

// ---- connection loss ------------------------------------------------------------

TEST_F(LumoClientTest, ConnectionLossReachesTheOwnerOncePerLoss) {
    OwnerWindow owner;
    const uintptr_t v = Vento_Create();
    EXPECT_EQ(Vento_RegisterMsgEventWnd(v, owner.queue.GetSafeHwnd()), owner.queue.GetSafeHwnd());
    Vento_RegisterMsgEvent(v, 0, kNoticeMsg);
    // Only kind 0 is posted in this test. The kind-1 message is counted at the end and must stay
    // at zero.
    Vento_RegisterMsgEvent(v, 1, kNoticeMsg + 5);  // other kinds are ignored
    for (int round = 0; round < 3; ++round) {
        RawPeer peer;
        ASSERT_EQ(Vento_Connect(v, "127.0.0.1", peer.Port(), 5000), 1);
        ASSERT_TRUE(peer.Accept());
        EXPECT_EQ(Vento_Isconn(v), 1);
        peer.Close();
        // Waits for this round's notice, then settles and recounts, so a second notice for the
        // same loss would show.
        ASSERT_TRUE(PumpUntil([&] { return NoticesOf(owner, kNoticeMsg) == size_t(round + 1); }));
        Settle(owner);
        EXPECT_EQ(NoticesOf(owner, kNoticeMsg), size_t(round + 1));
        EXPECT_EQ(owner.notices.front().wParam, v);
        EXPECT_EQ(owner.notices.front().lParam, 0);  // the peer's orderly close
        EXPECT_EQ(Vento_Isconn(v), 0);
    }
    EXPECT_EQ(NoticesOf(owner, kNoticeMsg + 5), 0u);

    // The owner's own disconnect of a live connection gives no notice.
    RawPeer peer;
    ASSERT_EQ(Vento_Connect(v, "127.0.0.1", peer.Port(), 5000), 1);
    ASSERT_TRUE(peer.Accept());
    Vento_Disconn(v);
    Settle(owner);
    EXPECT_EQ(NoticesOf(owner, kNoticeMsg), 3u);
    Vento_Destory(v);
}

TEST_F(LumoClientTest, ANoticeOfAnEarlierConnectionLeavesTheNewOneAlone) {
    OwnerWindow owner;
    const uintptr_t l = Lumo_Create();
    Lumo_SetPackProc(l, LumoProc);
    Lumo_RegisterMsgEventWnd(l, owner.queue.GetSafeHwnd());
    Lumo_RegisterMsgEvent(l, 0, kNoticeMsg);
    RawPeer first;
    ASSERT_EQ(Lumo_Connect(l, "127.0.0.1", first.Port(), 5000), 1);
    ASSERT_TRUE(first.Accept());
    // Close(true) resets the connection, unlike the orderly close of the previous test.
    first.Close(true);
    // The loss is seen (the receive thread has ended) but its notice not yet run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Lumo_Isconn(l) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(Lumo_Isconn(l), 0);
    Lumo_Disconn(l);
    RawPeer second;
    ASSERT_EQ(Lumo_Connect(l, "127.0.0.1", second.Port(), 5000), 1);
    ASSERT_TRUE(second.Accept());
    // The stale notice runs only here, after the new connection exists. The checks below show it
    // still counts once but leaves the new connection up and receiving.
    Settle(owner);
    EXPECT_EQ(NoticesOf(owner, kNoticeMsg), 1u);  // the first loss, after the owner's own Disconn
    for (const Notice& n : owner.notices) {
        if (n.message == kNoticeMsg) {
            EXPECT_EQ(n.wParam, l);
        }
    }
    EXPECT_EQ(Lumo_Isconn(l), 1);
    ASSERT_TRUE(second.Send(JsonPacket(3, 0, "still here")));
    ASSERT_TRUE(PumpUntil([] { return !g_packets.empty(); }));
    EXPECT_EQ(g_packets[0].json, "still here");
    Lumo_Destory(l);
}

TEST_F(LumoClientTest, ConnectFailures) {
    const uintptr_t v = Vento_Create();
    // The peer is destroyed so that nothing listens on its port any more.
    auto gone = std::make_unique<RawPeer>();
    const unsigned short port = gone->Port();
    gone.reset();  // nobody listens on `port` any more
    RawPeer closed;
    EXPECT_EQ(Vento_Connect(v, "127.0.0.1", port, 2000), 0);
    // The reserved .invalid name never resolves. A null host is refused too. Both fail with 0.
    EXPECT_EQ(Vento_Connect(v, "host.invalid", closed.Port(), 2000), 0);
    EXPECT_EQ(Vento_Connect(v, nullptr, closed.Port(), 2000), 0);
    EXPECT_EQ(Vento_Isconn(v), 0);
    // Succeeds after three failures, so a failed connect leaves the client usable.
    EXPECT_EQ(Vento_Connect(v, "localhost", closed.Port(), 5000), 1);  // a name, resolved
    EXPECT_EQ(Vento_Isconn(v), 1);
    Vento_Destory(v);
}

TEST_F(LumoClientTest, AFullQueueHoldsTheReceiverBackInsteadOfLosingPackets) {
    RawPeer peer;
    const uintptr_t l = ConnectedLumo(peer);
    const size_t mark = g_log->LogMark();
    // 2000 more header-only packets than the queue holds, so the receive thread must meet the full
    // queue.
    const int count = kWinqQueueLimit + 2000;
    Bytes stream;
    const Bytes empty = HeaderBytes(Head{});
    for (int i = 0; i < count; ++i) stream.insert(stream.end(), empty.begin(), empty.end());
    // The client stops reading while the queue is full, so a blocking send of this stream could
    // stall. It runs off the test thread.
    std::thread sender([&] { peer.Send(stream); });
    // Nothing is pumped until the receive thread has met the full queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the log without pumping, so nothing drains the queue before the receiver logs that it
    // has paused.
    while (g_log->LogSince(mark).find("消息队列已满,暂停接收") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(g_log->LogSince(mark).find("消息队列已满,暂停接收"), std::string::npos);
    EXPECT_TRUE(PumpUntil([&] { return g_packets.size() >= size_t(count); }));
    sender.join();
    // Exactly `count` callbacks and no log line with the other checked text: every packet arrived.
    EXPECT_EQ(g_packets.size(), size_t(count));
    EXPECT_EQ(g_log->LogSince(mark).find("丢弃"), std::string::npos);
    Lumo_Destory(l);
}

// ---- destroying ------------------------------------------------------------------

TEST_F(LumoClientTest, DestroyFromInsideACallback) {
    for (const bool vento : {true, false}) {
        SCOPED_TRACE(vento ? "Vento" : "Lumo");
        g_packets.clear();
        RawPeer peer;
        const uintptr_t h = vento ? ConnectedVento(peer) : ConnectedLumo(peer);
        // The hook destroys the client that is delivering. For Lumo, later calls from drained
        // packets are refused.
        g_onPacket = [vento](uintptr_t self) {
            if (vento)
                Vento_Destory(self);
            else
                Lumo_Destory(self);  // drained packets call again: refused
        };
        ASSERT_TRUE(peer.Send(JsonPacket(1, 0, "a") + JsonPacket(2, 0, "b") + JsonPacket(3, 0, "c")));
        ASSERT_TRUE(PumpUntil([] { return !g_packets.empty(); }));
        Lumo_PumpMessages(0);
        EXPECT_EQ(Vento_Isconn(h), 0);
        // VentoSocket gives drained packets no callback; LumoClient does.
        if (vento) {
            EXPECT_EQ(g_packets.size(), 1u);
        }
        // Every callback carries the destroyed handle, never another.
        for (const Packet& p : g_packets) EXPECT_EQ(p.handle, h);
        g_onPacket = nullptr;
    }
}

TEST_F(LumoClientTest, DestroyOnAnotherThreadWhileCallbacksRun) {
    const int threadsBefore = testsupport::ThreadsNamed("lumo-recv");
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    std::thread sender([&] {
        // The loop ends early once Send fails, which `peer.Shutdown()` below forces.
        const Bytes packet = JsonPacket(1, 0, std::string(300, 'x'));
        for (int i = 0; i < 2000 && peer.Send(packet); ++i) {
        }
    });
    ASSERT_TRUE(PumpUntil([] { return g_packets.size() >= 10; }));
    // Destroys while this thread is still pumping callbacks for the same client.
    std::thread destroyer([v] { Vento_Destory(v); });
    // Keeps running callbacks while the other thread destroys; the destroy
    // finishes here, on the client's own thread.
    ASSERT_TRUE(PumpUntil([&] { return Vento_Isconn(v) == 0; }));
    destroyer.join();
    Lumo_PumpMessages(0);
    peer.Shutdown();
    sender.join();
    // One more pump must add no callback: none runs after the destroy has finished.
    const size_t seen = g_packets.size();
    Lumo_PumpMessages(0);
    EXPECT_EQ(g_packets.size(), seen);
    // The count must return to what it was before this client, so its receive thread has ended.
    EXPECT_EQ(testsupport::ThreadsNamed("lumo-recv"), threadsBefore);
}

TEST_F(LumoClientTest, DestroyOnAnotherThreadWhileTheOwnerIsInsideACallback) {
    RawPeer peer;
    const uintptr_t v = ConnectedVento(peer);
    bool destroyed = false;
    g_onPacket = [&](uintptr_t self) {
        if (destroyed) return;
        destroyed = true;
        // The destroy returns while this callback still runs: no deadlock,
        // and the client outlives the callback.
        std::thread([self] { Vento_Destory(self); }).join();
        EXPECT_EQ(Vento_Isconn(self), 0);
    };
    ASSERT_TRUE(peer.Send(JsonPacket(1, 0, "a") + JsonPacket(2, 0, "b")));
    ASSERT_TRUE(PumpUntil([] { return !g_packets.empty(); }));
    Lumo_PumpMessages(0);  // runs the rest of the destroy here
    EXPECT_TRUE(destroyed);
    // The second packet, waiting when the destroy came, is only released.
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].handle, v);
    // Zero, not a count taken before, because no other client is alive at this point.
    EXPECT_EQ(testsupport::ThreadsNamed("lumo-recv"), 0);
}

TEST_F(LumoClientTest, NoThreadOrDescriptorOutlivesItsClient) {
    const int fds = testsupport::OpenDescriptorCount();
    for (int i = 0; i < 20; ++i) {
        RawPeer peer;
        // Odd i gives Vento, even gives Lumo. Vento_Destory is expected to end either kind's
        // thread and socket.
        const uintptr_t h = i % 2 ? ConnectedVento(peer) : ConnectedLumo(peer);
        ASSERT_TRUE(peer.Send(JsonPacket(1, 0, "x")));
        // Every third peer closes first, so both the already-lost and the live path are destroyed.
        if (i % 3 == 0) peer.Close();
        Vento_Destory(h);
    }
    Lumo_PumpMessages(0);
    EXPECT_EQ(testsupport::ThreadsNamed("lumo-recv"), 0);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
}

// ---- the message pump ------------------------------------------------------------

TEST_F(LumoClientTest, PumpMessagesCountsAndLeavesAQuitForTheHostsLoop) {
    OwnerWindow owner;
    // Returns the number of messages handled, 0 when none waited.
    EXPECT_EQ(Lumo_PumpMessages(1), 0);  // nothing waiting: the smallest wait
    owner.queue.PushMessage(kMarkerMsg, 0, 0);
    owner.queue.PushMessage(kMarkerMsg, 1, 0);
    EXPECT_EQ(Lumo_PumpMessages(0), 2);
    // The pump stops at the quit and posts it again, so the marker posted after it comes out first
    // below.
    winq::PostQuitMessage(4);
    owner.queue.PushMessage(kMarkerMsg, 2, 0);
    EXPECT_EQ(Lumo_PumpMessages(0), 0);
    winq::MSG msg;
    EXPECT_EQ(winq::GetMessage(&msg), 1);  // the marker, then the quit again
    EXPECT_EQ(winq::GetMessage(&msg), 0);
    // The re-posted quit keeps its exit code 4.
    EXPECT_EQ(msg.wParam, 4u);
}

}  // namespace
