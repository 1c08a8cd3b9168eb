// What only the serial side has: a raw line, and an engine that closes and
// reopens the port while the gateway goes on.
#include "SimTestSupport.h"

namespace gatewaysim::test {
namespace {

class SimPty : public ::testing::Test, protected SimFixture {
protected:
    void TearDown() override { TearDownSim(); }
};

TEST_F(SimPty, LinePassesEveryByteValueUnchanged) {
    StartSim(QuietConfig(Transport::kPty));
    ASSERT_EQ(sim->SlavePath().rfind("/dev/pts/", 0), 0u) << sim->SlavePath();
    // CR, LF, XON, XOFF, ^C, ^D, DEL and the rest, both ways.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const uint16_t seq = sim->SendFrame(cmd::kData, all);
    const std::optional<Bytes> got = peer->ReadBytes(kFrameOverhead + all.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, EncodeFrame(cmd::kData, kSimId, seq, all));

    NetSettings net;
    net.serverName = "\r\n\x03\x04\x11\x13\x1a\x7f\xff host";
    const std::optional<Frame> reply = peer->Ask(cmd::kSetNetwork, EncodeNetSettings(net));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->StatusCode(), status::kSuccess);
    EXPECT_EQ(sim->CurrentSettings().network.serverName, net.serverName);
}

TEST_F(SimPty, EngineMayCloseAndReopenTheLine) {
    StartSim(FastConfig(Transport::kPty));
    Register();
    auto& pty = static_cast<PtyPeer&>(*peer);
    for (int round = 0; round < 3; ++round) {
        pty.Close();
        const uint16_t seq = sim->SendFrame(cmd::kData, Of("0A"));  // written while nobody reads
        pty.Open(sim->SlavePath());
        const std::optional<Frame> kept =
            peer->WaitFrame([seq](const Frame& f) { return f.header.command == cmd::kData && f.header.seqNo == seq; });
        EXPECT_TRUE(kept) << "round " << round;
        const std::optional<Frame> reply = peer->Ask(cmd::kGetHardwareInfo, {}, kSimId, static_cast<uint16_t>(round));
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(reply->StatusCode(), status::kSuccess);
    }
    EXPECT_TRUE(peer->WaitCommand(cmd::kHeartbeat));
    const Observed o = sim->Snapshot();
    EXPECT_TRUE(o.registered);
    EXPECT_EQ(o.writeErrors, 0u);
}

}  // namespace
}  // namespace gatewaysim::test
