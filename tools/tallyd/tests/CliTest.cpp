// tallyd's command line: what it takes, what it refuses, and the rule that a
// non-loopback address needs a token.

#include <gtest/gtest.h>

#include <sstream>

#include "Cli.h"

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(TallydCommandLine, TakesGatewaysAndServerOptions) {
    tallyd::CommandLine cl;
    std::string why;
    ASSERT_TRUE(tallyd::ParseCommandLine(
        Words("--udp 127.0.0.1:5000 --local 127.0.0.1:6000 --serial COM3 --baud 9600 --http 127.0.0.1:0 --www /x"),
        "/default", cl, why))
        << why;
    ASSERT_EQ(cl.gateways.size(), 2u);
    EXPECT_EQ(cl.gateways[0].host, "127.0.0.1");
    EXPECT_EQ(cl.gateways[0].port, 5000);
    EXPECT_EQ(cl.gateways[0].localPort, 6000);
    EXPECT_TRUE(cl.gateways[1].serial);
    EXPECT_EQ(cl.gateways[1].serialPort, 3);
    EXPECT_EQ(cl.gateways[1].baud, 9600);
    EXPECT_EQ(cl.server.port, 0);
    EXPECT_EQ(cl.server.www, "/x");
    EXPECT_TRUE(cl.server.token.empty());

    ASSERT_TRUE(tallyd::ParseCommandLine(Words("--serial 2"), "/default", cl, why)) << why;
    EXPECT_EQ(cl.server.address, "127.0.0.1");
    EXPECT_EQ(cl.server.port, 8600);
    EXPECT_EQ(cl.server.www, "/default");
}

TEST(TallydCommandLine, RefusesWithAReason) {
    const struct {
        const char* args;
        const char* why;
    } cases[] = {
        {"", "give at least one gateway"},
        {"--udp 127.0.0.1", "--udp"},
        {"--udp 127.0.0.1:0", "cannot be 0"},
        {"--udp 127.0.0.1:70000", "0-65535"},
        {"--local 127.0.0.1:1", "--local follows a --udp"},
        {"--serial COM0", "1-255"},
        {"--serial /dev/ttyUSB0", "COMn or n"},
        {"--udp 127.0.0.1:9 --baud 9600", "--baud follows a --serial"},
        {"--udp 127.0.0.1:9 --http 0.0.0.0:8600", "give --token"},
        {"--udp 127.0.0.1:9 --http 192.168.1.5:8600 --token short", "at least 8"},
        {"--udp 127.0.0.1:9 --http", "needs a value"},
        {"--udp 127.0.0.1:9 --verbose", "unknown argument"},
        {"--udp 127.0.0.1:9 --http 127.0.0.1:1 --http 127.0.0.1:2", "twice"},
    };
    for (const auto& c : cases) {
        tallyd::CommandLine cl;
        std::string why;
        EXPECT_FALSE(tallyd::ParseCommandLine(Words(c.args), "", cl, why)) << c.args;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.args << " -> " << why;
    }
    tallyd::CommandLine cl;
    std::string why;
    EXPECT_TRUE(
        tallyd::ParseCommandLine(Words("--udp 127.0.0.1:9 --http 0.0.0.0:8600 --token abcdefgh12"), "", cl, why))
        << why;
}

}  // namespace
