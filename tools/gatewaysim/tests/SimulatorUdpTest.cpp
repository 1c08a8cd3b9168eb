// What only the UDP side has: the bound address, following the sender, start
// failures; and for both transports, that Stop leaves nothing behind.
#include <arpa/inet.h>

#include "LeakCounts.h"
#include "SimTestSupport.h"

namespace gatewaysim::test {
namespace {

class SimUdp : public ::testing::Test, protected SimFixture {
protected:
    void TearDown() override { TearDownSim(); }
};

TEST_F(SimUdp, SendsFromItsBoundPortOnLoopback) {
    StartSim(FastConfig(Transport::kUdp));
    ASSERT_NE(sim->BoundPort(), 0);
    ASSERT_TRUE(peer->WaitCommand(cmd::kRegister));
    const sockaddr_in& from = static_cast<UdpPeer&>(*peer).LastSource();
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(from.sin_port), sim->BoundPort());
}

TEST_F(SimUdp, FollowsTheSenderOfTheLastFrame) {
    Config config = FastConfig(Transport::kUdp);
    config.followSender = true;
    StartSim(config);
    // Nobody to send to yet: the registrations are logged as such.
    ASSERT_TRUE(sim->WaitFor(
        [](const Observed& o) {
            return std::any_of(o.log.begin(), o.log.end(),
                               [](const FrameRecord& r) { return r.note == FrameRecord::Note::kNoPeer; });
        },
        kLimit));

    ASSERT_TRUE(peer->Ask(cmd::kGetHardwareInfo, {}));
    const std::optional<Frame> reg = peer->WaitCommand(cmd::kRegister);
    ASSERT_TRUE(reg);

    // Another engine speaks up: from then on frames go to it.
    UdpPeer other;
    other.SetTarget(sim->BoundPort());
    const std::optional<Frame> reply = other.Ask(cmd::kGetNetwork, {});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(other.WaitCommand(cmd::kRegister));
}

TEST_F(SimUdp, StartRefusesWhatCannotWork) {
    UdpPeer holder;  // a port that is taken
    const struct {
        const char* what;
        std::function<void(Config&)> change;
    } cases[] = {
        {"port taken", [&](Config& c) { c.bindPort = holder.Port(); }},
        {"bind address not dotted IPv4", [](Config& c) { c.bindAddress = "localhost"; }},
        {"no engine port", [](Config& c) { c.enginePort = 0; }},
        {"engine address not dotted IPv4", [](Config& c) { c.engineAddress = "1.2.3"; }},
    };
    const int descriptors = testsupport::OpenDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = FastConfig(Transport::kUdp);
        config.enginePort = holder.Port();
        c.change(config);
        Simulator s(config);
        EXPECT_FALSE(s.Start());
        EXPECT_FALSE(s.Error().empty());
        EXPECT_EQ(s.SendFrame(cmd::kData, {}), 0);
        s.Stop();
        EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptors);
    }
}

TEST_F(SimUdp, StopLeavesNoThreadOrDescriptorOnEitherTransport) {
    const int descriptors = testsupport::OpenDescriptorCount();
    const int threads = testsupport::ProjectThreadCount();
    for (Transport t : {Transport::kUdp, Transport::kPty, Transport::kUdp, Transport::kPty}) {
        StartSim(FastConfig(t));
        // Stop in the middle of traffic: registrations going out, a request
        // coming in.
        peer->Send(EncodeFrame(cmd::kGetHardwareInfo, DeviceId::Broadcast(), 1, {}));
        ASSERT_TRUE(peer->WaitCommand(cmd::kRegister));
        sim->Stop();
        sim->Stop();  // idempotent
        EXPECT_EQ(sim->SendFrame(cmd::kData, {}), 0);
        TearDownSim();
    }
    EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptors);
    EXPECT_TRUE(Eventually([&] { return testsupport::ProjectThreadCount() == threads; }));
}

}  // namespace
}  // namespace gatewaysim::test
