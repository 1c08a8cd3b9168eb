// tallyd's command line: what it takes, what it refuses, and the rule that a
// non-loopback address needs a token.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Cli.h"
#include "ScopedEnv.h"

namespace {

// Splits on whitespace by stream extraction, so an empty line gives no words (the first refused
// case) and runs of spaces never give empty words.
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
    // The `--local` lands on the `--udp` before it and `--baud` on the `--serial` before it, so
    // the six options make two gateways; "COM3" gives serial port number 3.
    ASSERT_EQ(cl.gateways.size(), 2u);
    EXPECT_EQ(cl.gateways[0].host, "127.0.0.1");
    EXPECT_EQ(cl.gateways[0].port, 5000);
    EXPECT_EQ(cl.gateways[0].localPort, 6000);
    EXPECT_TRUE(cl.gateways[1].serial);
    EXPECT_EQ(cl.gateways[1].serialPort, 3);
    EXPECT_EQ(cl.gateways[1].baud, 9600);
    // Port 0 is accepted for `--http`, though "cannot be 0" refuses it for `--udp`.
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
        {"--serial COM0", "COMn or n"},
        {"--serial tty0", "or a device path"},
        {"--udp 127.0.0.1:9 --baud 9600", "--baud follows a --serial"},
        {"--udp 127.0.0.1:9 --http 0.0.0.0:8600", "give --token"},
        {"--udp 127.0.0.1:9 --http 192.168.1.5:8600 --token short", "at least 8"},
        {"--udp 127.0.0.1:9 --http", "needs a value"},
        {"--udp 127.0.0.1:9 --verbose", "unknown argument"},
        {"--udp 127.0.0.1:9 --http 127.0.0.1:1 --http 127.0.0.1:2", "twice"},
    };
    // Each reason is matched with find, so it only has to appear somewhere in `why`.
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

class TallydConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tallyd-config-XXXXXX";
        // mkdtemp fills the X's in place, so `folder` must be a writable array; the ASSERT in
        // SetUp stops the test before its body when no folder is made.
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    // remove_all also takes the bromini subfolder made by SerialPathOpensThroughItsNumber.
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_folder + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // whole when Write returns; binary mode keeps "\r\n" as written.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string m_folder;
};

TEST_F(TallydConfig, FileOptionsStandWhereConfigStands) {
    // Starts with a UTF-8 byte order mark and mixes CRLF and LF line ends, padding around "=", a
    // blank line and both "#" and ";" comments, all of which the parse must accept.
    const std::string file = Write("tallyd.conf",
                                   "\xEF\xBB\xBF# the lab's gateways\r\n"
                                   "udp = 127.0.0.1:5000\r\n"
                                   "  local=127.0.0.1:6000  \n"
                                   "\n"
                                   "; a comment\n"
                                   "serial = /dev/tally-gateway\n"
                                   "baud = 9600\n"
                                   "token = secret-of-the-lab\n");
    tallyd::CommandLine cl;
    std::string why;
    ASSERT_TRUE(tallyd::ParseCommandLine(Words("--config " + file + " --http 127.0.0.1:0 --udp 127.0.0.1:7000"),
                                         "/default", cl, why))
        << why;
    // The file's two gateways come before the `--udp` 7000 that follows `--config` on the command
    // line, giving 3 gateways in that order.
    ASSERT_EQ(cl.gateways.size(), 3u);
    EXPECT_EQ(cl.gateways[0].localPort, 6000);
    EXPECT_EQ(cl.gateways[1].serialPath, "/dev/tally-gateway");
    EXPECT_EQ(cl.gateways[1].baud, 9600);
    EXPECT_EQ(cl.gateways[2].port, 7000);
    EXPECT_EQ(cl.server.token, "secret-of-the-lab");
    EXPECT_EQ(cl.server.port, 0);
}

TEST_F(TallydConfig, RefusesWithTheLine) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"udp = 127.0.0.1:5000\nverbose = 1\n", "tallyd.conf:2: unknown setting \"verbose\""},
        {"udp 127.0.0.1:5000\n", "tallyd.conf:1: expected \"name = value\""},
        {"udp =\n", "tallyd.conf:1: udp needs a value"},
        {"config = other.conf\n", "unknown setting \"config\""},
        {"udp = 127.0.0.1:5000\nhttp = 127.0.0.1:1\nhttp = 127.0.0.1:2\n", "--http given twice"},
        {"udp = 127.0.0.1:0\n", "cannot be 0"},
        {"udp = 127.0.0.1:5000\nhttp = 10.1.2.3:8600\n", "give --token"},
    };
    for (const auto& c : cases) {
        const std::string file = Write("tallyd.conf", c.text);
        tallyd::CommandLine cl;
        std::string why;
        EXPECT_FALSE(tallyd::ParseCommandLine(Words("--config " + file), "", cl, why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
    // Three ways `--config` must fail: a missing file, a folder, and `--config` given twice.
    for (const std::string& args : {"--config " + m_folder + "/missing", "--config " + m_folder,
                                    "--config " + Write("a", "udp = 127.0.0.1:1\n") + " --config " + m_folder + "/a"}) {
        tallyd::CommandLine cl;
        std::string why;
        EXPECT_FALSE(tallyd::ParseCommandLine(Words(args), "", cl, why)) << args;
        EXPECT_NE(why.find("--config"), std::string::npos) << args << " -> " << why;
    }
    std::vector<std::string> args;
    std::string why;
    // A text one byte over 64 * 1024 is refused.
    EXPECT_FALSE(tallyd::ConfigArgs(std::string(64 * 1024 + 1, '#'), "big", args, why));
    EXPECT_NE(why.find("64 KiB"), std::string::npos) << why;
}

// A device path opens through the number that Open.ini's SERIAL section (or
// the numbering rule) gives it; a path no number opens is refused with the fix.
TEST_F(TallydConfig, SerialPathOpensThroughItsNumber) {
    // The Open.ini that changes the outcome of the second Open is written under this temp folder,
    // so TALLY_HOME is set to it for the test's scope.
    testsupport::ScopedEnv home("TALLY_HOME", m_folder);
    int master = -1, slave = -1;
    char name[128] = {};
    // A pseudo-terminal's name is outside the ttyS, ttyUSB and ttyACM families, so the numbering
    // rule gives it no port number.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Only the master end stays open, until the end of the test.
    close(slave);
    tallyd::GatewayLink link;
    link.serial = true;
    link.serialPath = name;
    {
        tallyd::Hub hub;
        std::string why;
        // Without Open.ini no number opens the path, and the reason must name the path and section
        // SERIAL.
        EXPECT_FALSE(hub.Open({link}, why));
        EXPECT_NE(why.find("no serial port number opens " + std::string(name)), std::string::npos) << why;
        EXPECT_NE(why.find("section SERIAL"), std::string::npos) << why;
    }
    std::filesystem::create_directories(m_folder + "/bromini");
    // The [TLV] section before [SERIAL] checks that only SERIAL keys count; COM77 maps to the pty.
    Write("bromini/Open.ini", "[TLV]\nrevcheck=1\n[SERIAL]\nCOM77=" + std::string(name) + "\n");
    {
        tallyd::Hub hub;
        std::string why;
        ASSERT_TRUE(hub.Open({link}, why)) << why;
        const auto gateways = hub.Gateways()["gateways"];
        ASSERT_EQ(gateways.size(), 1u);
        // No baud was set on `link`, so the gateway reports 115200.
        EXPECT_EQ(gateways[0]["link"], "serial " + std::string(name) + " at 115200");
        EXPECT_EQ(gateways[0]["open"], true);
    }
    // The master is closed only after both hubs have been destroyed in their blocks.
    close(master);
}

}  // namespace
