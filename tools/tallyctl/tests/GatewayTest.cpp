// tallyctl gateway against the simulated gateway, over UDP on 127.0.0.1 and
// over a pseudo-terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Gateway.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Gateway(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = tallyctl::RunGateway(args, out, err);
    return {status, out.str(), err.str()};
}

// A simulated gateway on UDP that answers whoever activates it.
class UdpGateway : public ::testing::Test {
protected:
    void SetUp() override {
        gatewaysim::Config c;
        c.followSender = true;
        c.registerAtStart = false;
        c.registerRepeat = 100ms;
        c.restartQuiet = 10ms;
        sim = std::make_unique<gatewaysim::Simulator>(c);
        ASSERT_TRUE(sim->Start()) << sim->Error();
    }
    void TearDown() override { sim->Stop(); }

    Result Run(std::vector<std::string> action) {
        std::vector<std::string> args = {
            "--udp", "127.0.0.1:" + std::to_string(sim->BoundPort()), "--local", "127.0.0.1:0", "--timeout", "5"};
        args.insert(args.end(), action.begin(), action.end());
        return Gateway(args);
    }

    std::unique_ptr<gatewaysim::Simulator> sim;
};

TEST_F(UdpGateway, InfoPrintsRegistrationHardwareAndNetwork) {
    const Result r = Run({});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"gateway        [HEX]58-140B1C-01  [DEC]88-201128-01", "feature code   GATEWAYSIM",
                             "firmware       1.0.0.0", "name           gatewaysim", "channel        1 (2402 MHz)",
                             "key beep       on", "status report  off", "StatusCode 0x00 成功"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("network settings"), std::string::npos) << r.out;
}

TEST_F(UdpGateway, SettingsChangeOnTheGateway) {
    struct Case {
        std::vector<std::string> action;
        std::string printed;
        std::function<bool(const gatewaysim::Settings&)> holds;
    };
    const Case cases[] = {
        {{"set-name", "room-101"},
         "device name    room-101",
         [](const gatewaysim::Settings& s) { return std::memcmp(s.hardware.deviceName, "room-101\0\0\0", 12) == 0; }},
        {{"set-channel", "31"},
         "channel        31 (2582 MHz)",
         [](const gatewaysim::Settings& s) { return s.hardware.channel == 31; }},
        {{"set-poweroff", "255"},
         "power-off      255 (never)",
         [](const gatewaysim::Settings& s) { return s.hardware.powerOffDelay == 255; }},
        {{"set-beep", "off"},
         "key beep       off",
         [](const gatewaysim::Settings& s) { return (s.hardware.flags & 1) == 0; }},
        {{"set-report", "on"},
         "status report  on",
         [](const gatewaysim::Settings& s) { return (s.hardware.flags & 2) != 0; }},
        {{"set-net", "--dhcp", "off", "--ip", "10.0.0.7", "--server", "votes.example", "--server-port", "9000"},
         "server         votes.example:9000",
         [](const gatewaysim::Settings& s) {
             return s.network.serverName == "votes.example" && s.network.serverPort == 9000 &&
                    s.network.ip == htonl(0x0A000007u);  // network order
         }},
        {{"update", "start"},
         "firmware update start sent",
         [](const gatewaysim::Settings& s) { return s.firmwareUpdating; }},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.action);
        EXPECT_EQ(r.status, 0) << c.action[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.action[0] << "\n" << r.out;
        EXPECT_TRUE(c.holds(sim->CurrentSettings())) << c.action[0];
    }
}

// A gateway may answer 0x23 and 0x30 with frames of those codes instead of
// 0xFF; the engine dispatches both, and the tool takes its replies from the
// engine's callbacks, so it sees both.
TEST(GatewayReplies, RepliesInTheRequestsOwnCodeAreSeen) {
    gatewaysim::Config c;
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    c.ownCodeReplies = {0x23, 0x30};
    gatewaysim::Simulator sim(c);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    const Result r = Gateway({"--udp", "127.0.0.1:" + std::to_string(sim.BoundPort()), "--local", "127.0.0.1:0",
                              "--timeout", "5", "set-net", "--server", "votes.example", "--server-port", "9000"});
    sim.Stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reply to set network settings"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server         votes.example:9000"), std::string::npos) << r.out;
}

// A gateway that refuses with a short reply (ResCmd and StatusCode only): the
// tool shows the refusal at once instead of waiting for a time-out.
TEST(GatewayReplies, AShortRefusalIsShownNotWaitedOut) {
    gatewaysim::Config c;
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    c.refuseStatus = 0x04;
    gatewaysim::Simulator sim(c);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    for (const char* action : {"info", "set-net"}) {
        const Result r = Gateway({"--udp", "127.0.0.1:" + std::to_string(sim.BoundPort()), "--local", "127.0.0.1:0",
                                  "--timeout", "30", action});
        EXPECT_EQ(r.status, 1) << action;
        EXPECT_NE(r.out.find("StatusCode 0x04"), std::string::npos) << action << "\n" << r.out;
        EXPECT_NE(r.err.find("the gateway refused"), std::string::npos) << action << "\n" << r.err;
        EXPECT_EQ(r.err.find("no reply"), std::string::npos) << action << "\n" << r.err;
    }
    sim.Stop();
}

TEST_F(UdpGateway, RestartAndActivationWaitForTheNewRegistration) {
    for (const char* action : {"restart", "activate"}) {
        const Result r = Run({action});
        EXPECT_EQ(r.status, 0) << action << ": " << r.err;
        EXPECT_NE(r.out.find("registered again"), std::string::npos) << r.out;
    }
}

TEST_F(UdpGateway, SilentGatewayIsATimeout) {
    sim->SetSilent(true);
    std::vector<std::string> args = {
        "--udp", "127.0.0.1:" + std::to_string(sim->BoundPort()), "--local", "127.0.0.1:0", "--timeout", "1"};
    const Result r = Gateway(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no registration from the gateway within 1000 ms"), std::string::npos) << r.err;
}

TEST(GatewayUsage, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--udp", "127.0.0.1:1", "--serial", "3"},
        {"--udp", "localhost:7000"},
        {"--udp", "127.0.0.1:0"},
        {"--udp", "127.0.0.1:7000", "set-channel", "32"},
        {"--udp", "127.0.0.1:7000", "set-name", "thirteen-byte"},
        {"--udp", "127.0.0.1:7000", "set-beep", "loud"},
        {"--udp", "127.0.0.1:7000", "set-net", "--ip", "10.0.0"},
        {"--udp", "127.0.0.1:7000", "set-net", "--gateway"},
        {"--udp", "127.0.0.1:7000", "update", "now"},
        {"--udp", "127.0.0.1:7000", "info", "extra"},
        {"--udp", "127.0.0.1:7000", "reboot"},
        {"--serial", "3", "--baud", "fast"},
    };
    for (const auto& args : cases) {
        const Result r = Gateway(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined;
        EXPECT_NE(r.err.find("usage: tallyctl gateway"), std::string::npos) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST(GatewaySerial, InfoOverAPseudoTerminalPath) {
    gatewaysim::Config c;
    c.transport = gatewaysim::Transport::kPty;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    gatewaysim::Simulator sim(c);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    const Result r = Gateway({"--serial", sim.SlavePath(), "--timeout", "5", "info"});
    sim.Stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name           gatewaysim"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("network settings"), std::string::npos) << r.out;
}

TEST(GatewaySerial, MissingDeviceIsAnOpenFailure) {
    const Result r = Gateway({"--serial", "/dev/does-not-exist", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open the serial port /dev/does-not-exist"), std::string::npos) << r.err;
}

}  // namespace
