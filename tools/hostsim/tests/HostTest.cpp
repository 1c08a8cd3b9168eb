// The simulated host over real TCP on 127.0.0.1: its parser against its own
// sender, its modes, and each fault as it shows on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "LeakCounts.h"
#include "hostsim/Host.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;
// One deadline shared by every wait, so a broken host fails a test instead of hanging it.
constexpr auto kWait = 10s;
using Clock = std::chrono::steady_clock;

// A plain blocking client of our own for the test's side of the connection.
class TestClient {
public:
    // A socket that fails to open leaves m_fd at -1, so connect fails and Connected() reports
    // false.
    explicit TestClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TestClient() { Close(); }
    // Resetting m_fd makes a second Close, including the destructor's, do nothing.
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool Connected() const { return m_connected; }

    bool Send(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test; a short send counts as a failure.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Up to `n` bytes; fewer when the host closes or the deadline passes.
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> got;
        const auto deadline = Clock::now() + kWait;
        // Polls in 100 ms slices until `n` bytes, the deadline or end of stream; each recv asks
        // only for what is still missing.
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[65536];
            const ssize_t k = ::recv(m_fd, buf, std::min(sizeof buf, n - got.size()), 0);
            // A return of 0 (peer closed) or -1 (error) both mark the connection closed.
            if (k <= 0) {
                m_closed = true;
                break;
            }
            got.insert(got.end(), buf, buf + k);
        }
        return got;
    }
    // Everything until the host closes the connection.
    std::vector<uint8_t> ReadToEnd() { return Read(SIZE_MAX); }
    bool Closed() const { return m_closed; }
    // Reads and parses until `count` packets arrived.
    std::vector<Packet> ReadPackets(size_t count, std::vector<std::string>* errors = nullptr) {
        std::vector<Packet> packets;
        std::vector<std::string> refused;
        const auto deadline = Clock::now() + kWait;
        while (packets.size() < count && !m_closed && Clock::now() < deadline) {
            // One byte per round, so bytes of later packets stay in the socket for the next call;
            // the parser keeps any partial packet between calls.
            const std::vector<uint8_t> bytes = Read(1);
            m_parser.Feed(bytes, packets, refused);
        }
        if (errors) *errors = refused;
        return packets;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    StreamParser m_parser;
};

// v[i] = seed + 13i, wrapping at 256.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

class HostTest : public ::testing::Test {
protected:
    // A failed ASSERT here returns only from this helper, so tests call it as their first step.
    void StartHost(Config config = {}) {
        host = std::make_unique<Host>(std::move(config));
        ASSERT_TRUE(host->Start()) << host->Error();
        ASSERT_NE(host->Port(), 0);
    }
    std::unique_ptr<TestClient> Connect() {
        auto c = std::make_unique<TestClient>(host->Port());
        EXPECT_TRUE(c->Connected());
        return c;
    }
    std::unique_ptr<Host> host;
};

TEST_F(HostTest, RecordsWholeAndSplitPacketsFromAClient) {
    StartHost();
    auto client = Connect();
    WireOptions split;
    split.chunk = 1000;
    split.groupMark = 99;
    const Packet picture = MakePicturePacket(0x30, 7, Bytes(21, 5), Bytes(70000), 12, 0x01020003);
    ASSERT_TRUE(client->Send(EncodeWire(MakeJsonPacket(0x20, 1, "{\"slide\":3}", 11, 0x02010003))));
    ASSERT_TRUE(client->Send(EncodeWire(picture, split)));
    ASSERT_TRUE(host->WaitForPackets(2, kWait));
    const std::vector<ReceivedPacket> got = host->Received();
    ASSERT_EQ(got.size(), 2u);
    // Clients are numbered from 1.
    EXPECT_EQ(got[0].client, 1u);
    EXPECT_EQ(got[0].packet.header.command, 0x20);
    EXPECT_EQ(got[0].packet.header.localAddr, 0x02010003u);
    EXPECT_EQ(got[0].packet.header.packetId, 11u);
    EXPECT_EQ(got[0].packet.Json(), "{\"slide\":3}");
    EXPECT_EQ(got[1].packet.PictureData(), Bytes(70000));
    EXPECT_EQ(got[1].packet.PictureBlock(), Bytes(21, 5));
    // The payload is 21 + 70000 = 70021 bytes; in chunks of 1000 that is 70 full pieces and one of
    // 21, so 71 pieces.
    EXPECT_EQ(got[1].packet.pieces, 71u);
    EXPECT_TRUE(host->ParseErrors().empty());
}

TEST_F(HostTest, RefusedClientPacketsAreRecordedAndTheNextArrives) {
    StartHost();
    auto client = Connect();
    WireOptions bad;
    bad.fault = Fault::kBadHeaderCheck;
    ASSERT_TRUE(client->Send(EncodeWire(MakeJsonPacket(1, 1, "lost"), bad)));
    ASSERT_TRUE(client->Send(EncodeWire(MakeJsonPacket(2, 2, "kept"))));
    // Only the second packet is recorded; the first shows up as one parse error instead.
    ASSERT_TRUE(host->WaitForPackets(1, kWait));
    EXPECT_EQ(host->Received().at(0).packet.Json(), "kept");
    ASSERT_EQ(host->ParseErrors().size(), 1u);
    EXPECT_NE(host->ParseErrors()[0].find("header check"), std::string::npos);
}

TEST_F(HostTest, EchoAndReplyModes) {
    StartHost();
    auto client = Connect();
    host->SetMode(Mode::kEcho);
    const Packet sent = MakePicturePacket(0x41, 9, Bytes(21), Bytes(3000), 5, 0x01020003);
    ASSERT_TRUE(client->Send(EncodeWire(sent)));
    // In echo mode the host sends the client's packet back, with its command and local address.
    std::vector<Packet> back = client->ReadPackets(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].payload, sent.payload);
    EXPECT_EQ(back[0].header.command, 0x41);
    EXPECT_EQ(back[0].header.localAddr, 0x01020003u);

    // Reply mode answers the client's packet with the given packet instead of an echo.
    host->SetMode(Mode::kReply, MakeJsonPacket(0x99, 1, "{\"ok\":true}"));
    ASSERT_TRUE(client->Send(EncodeWire(MakeJsonPacket(0x42, 0, "{}"))));
    back = client->ReadPackets(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].header.command, 0x99);
    EXPECT_EQ(back[0].Json(), "{\"ok\":true}");
    // Both client packets are recorded whatever the mode answered.
    EXPECT_TRUE(host->WaitForPackets(2, kWait));
}

TEST_F(HostTest, SendsToEveryClientAndGreetsNewOnes) {
    Config config;
    // The onConnect packet is sent to each client as it connects.
    config.onConnect.push_back(MakeJsonPacket(1, 0, "hello"));
    StartHost(config);
    auto a = Connect();
    auto b = Connect();
    for (auto* c : {a.get(), b.get()}) {
        const auto hello = c->ReadPackets(1);
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0].Json(), "hello");
    }
    // Waiting for both connections first makes the send count both; SendSinglePart returns how
    // many clients it reached.
    ASSERT_TRUE(host->WaitForConnections(2, kWait));
    EXPECT_EQ(host->SendSinglePart(3, 4, Bytes(10)), 2u);
    for (auto* c : {a.get(), b.get()}) {
        const auto p = c->ReadPackets(1);
        ASSERT_EQ(p.size(), 1u);
        // A single-part packet carries its length in jsonLength.
        EXPECT_EQ(p[0].header.jsonLength, 10u);
        EXPECT_EQ(p[0].payload, Bytes(10));
    }
    a->Close();
    // Closing one client brings the connection count down to 1.
    EXPECT_TRUE(host->WaitForConnections(1, kWait));
}

TEST_F(HostTest, SplitSendsNumberedSubPacketsWithTheMainGroupMark) {
    StartHost();
    auto client = Connect();
    ASSERT_TRUE(host->WaitForConnections(1, kWait));
    host->SetSplit(1000);
    // 21 + 2979 = 3000 payload bytes in chunks of 1000 give exactly three full pieces.
    ASSERT_EQ(host->SendPicture(5, 6, Bytes(21), Bytes(2979)), 1u);  // 3,000 payload bytes: 3 pieces
    const std::vector<uint8_t> wire = client->Read(3 * kHeaderSize + 3000);
    ASSERT_EQ(wire.size(), 3 * kHeaderSize + 3000);
    const Header main = DecodeHeader(wire.data());
    // The host picks a nonzero group mark for a split packet, and every piece repeats it.
    EXPECT_NE(main.groupMark, 0u);
    EXPECT_EQ(main.totalLength, 3000u);
    for (uint16_t i = 0; i < 3; ++i) {
        // Piece i starts at i × (kHeaderSize + 1000).
        const Header h = DecodeHeader(wire.data() + i * (kHeaderSize + 1000));
        EXPECT_EQ(h.subNumber, i);
        EXPECT_EQ(h.groupMark, main.groupMark);
        EXPECT_EQ(h.payloadLength, 1000u);
    }
}

// Each fault on the wire: the bytes show it, the parser refuses it, and the
// packet after it arrives.
TEST_F(HostTest, FaultsShowOnTheWire) {
    struct Case {
        Fault fault;
        size_t faultyPackets;  // of the faulty packet that the parser still delivers
    };
    const Case cases[] = {{Fault::kGarbage, 1},
                          {Fault::kBadHeaderCheck, 0},
                          {Fault::kSkipSubNumber, 0},
                          {Fault::kGroupMismatch, 0},
                          {Fault::kOverLimit, 0}};
    StartHost();
    auto client = Connect();
    ASSERT_TRUE(host->WaitForConnections(1, kWait));
    // A 300-byte JSON text is long enough for the faults that need more than one piece.
    const Packet faulty = MakeJsonPacket(0x10, 1, std::string(300, 'x'));
    const Packet sound = MakeJsonPacket(0x11, 2, "next");
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultName(c.fault));
        // An injected fault applies to the next Send only; the PendingFaults check at the end
        // confirms that each one was used.
        host->InjectFault(c.fault);
        ASSERT_EQ(host->Send(faulty), 1u);
        ASSERT_EQ(host->Send(sound), 1u);
        WireOptions o;
        o.fault = c.fault;
        const size_t faultySize = EncodeWire(faulty, o).size();
        // Exactly the faulty packet as the encoder builds it with the same fault, then the sound
        // packet's header and its 4 bytes "next".
        const std::vector<uint8_t> wire = client->Read(faultySize + kHeaderSize + 4);
        ASSERT_EQ(wire.size(), faultySize + kHeaderSize + 4);
        const std::vector<uint8_t> garbage = DefaultGarbage();
        switch (c.fault) {
            case Fault::kGarbage: EXPECT_TRUE(std::equal(garbage.begin(), garbage.end(), wire.begin())); break;
            case Fault::kBadHeaderCheck: EXPECT_NE(DecodeHeader(wire.data()).headerCheck, 0u); break;
            case Fault::kSkipSubNumber: {
                // With this fault the pieces are 100 bytes each, so the second header sits at
                // H+100 with number 1 and the third at 2(H+100) with number 3.
                EXPECT_EQ(DecodeHeader(wire.data() + kHeaderSize + 100).subNumber, 1);
                EXPECT_EQ(DecodeHeader(wire.data() + 2 * (kHeaderSize + 100)).subNumber, 3);
                break;
            }
            case Fault::kGroupMismatch:
                // Here the main header's mark differs from that of the header after its 150-byte
                // first piece.
                EXPECT_NE(DecodeHeader(wire.data()).groupMark, DecodeHeader(wire.data() + kHeaderSize + 150).groupMark);
                break;
            case Fault::kOverLimit: EXPECT_EQ(DecodeHeader(wire.data()).totalLength, 0xFFFFFFFFu); break;
            default: break;
        }
        StreamParser parser;
        std::vector<Packet> packets;
        std::vector<std::string> errors;
        parser.Feed(wire, packets, errors);
        ASSERT_EQ(packets.size(), c.faultyPackets + 1);
        EXPECT_EQ(packets.back().Json(), "next");
        // Garbage brings no refusal; every other fault brings exactly one.
        EXPECT_EQ(errors.size(), c.faultyPackets == 1 ? 0u : 1u);
    }
    EXPECT_EQ(host->PendingFaults(), 0u);
}

TEST_F(HostTest, CutFaultSendsHalfAPacketAndClosesTheConnection) {
    StartHost();
    auto client = Connect();
    ASSERT_TRUE(host->WaitForConnections(1, kWait));
    host->InjectFault(Fault::kCut);
    const Packet p = MakeJsonPacket(1, 1, std::string(1000, 'c'));
    // The cut packet still counts as sent to the one client.
    EXPECT_EQ(host->Send(p), 1u);
    const std::vector<uint8_t> got = client->ReadToEnd();
    EXPECT_TRUE(client->Closed());
    // The unsplit packet is kHeaderSize + 1000 bytes, and the host sends exactly the cut length of
    // it before closing.
    EXPECT_EQ(got.size(), CutLength(kHeaderSize + 1000));
    EXPECT_TRUE(host->WaitForConnections(0, kWait));
    // The host takes the next client as usual.
    auto again = Connect();
    EXPECT_TRUE(host->WaitForConnections(1, kWait));
    // Accepted counts every connection since Start, the cut one included.
    EXPECT_EQ(host->Accepted(), 2u);
}

TEST_F(HostTest, ClientThatDoesNotReadIsCutAfterTheSendTimeout) {
    Config config;
    config.sendTimeout = 100ms;  // the smallest useful wait: the test only needs it to pass
    StartHost(config);
    auto client = Connect();
    ASSERT_TRUE(host->WaitForConnections(1, kWait));
    // 64 MiB that the client never reads, so the send cannot complete within 100 ms.
    const Packet big = MakeSinglePartPacket(1, 1, std::vector<uint8_t>(64u << 20, 0x33));
    // The timed-out send reaches no client, counts one failure, and the client is disconnected.
    EXPECT_EQ(host->Send(big), 0u);
    EXPECT_EQ(host->SendFailures(), 1u);
    EXPECT_TRUE(host->WaitForConnections(0, kWait));
}

TEST_F(HostTest, StopLeavesNoThreadOrDescriptor) {
    // Descriptors open before the host starts are the baseline for the check after Stop.
    const int fds = testsupport::OpenDescriptorCount();
    StartHost();
    // A running host has exactly one thread named hostsim.
    EXPECT_EQ(testsupport::ThreadsNamed("hostsim"), 1);
    {
        auto a = Connect();
        auto b = Connect();
        ASSERT_TRUE(host->WaitForConnections(2, kWait));
        host->Stop();
        // After Stop, each client sees the stream end without receiving any bytes.
        EXPECT_EQ(a->ReadToEnd().size(), 0u);
        EXPECT_TRUE(a->Closed());
    }
    // The clients' block has ended, so their descriptors are closed and only the host's could
    // change the count.
    EXPECT_EQ(testsupport::ThreadsNamed("hostsim"), 0);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
    host.reset();
}

// A second host bound to the first one's port fails to start, and its error names the bind
// address.
TEST_F(HostTest, PortInUseIsAClearError) {
    StartHost();
    Config config;
    config.port = host->Port();
    Host second(config);
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.Error().find("bind 127.0.0.1"), std::string::npos) << second.Error();
}

}  // namespace
}  // namespace hostsim
