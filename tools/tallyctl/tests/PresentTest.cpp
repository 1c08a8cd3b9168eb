// `tallyctl present` against the simulated host over TCP on 127.0.0.1, run
// in-process: what it sends arrives as the host reads it, what the host sends
// is printed, and the host's faults do not reach the output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Present.h"
#include "hostsim/Host.h"
#include "lumolink/lumolink.h"

namespace tallyctl {
namespace {

using namespace std::chrono_literals;
// How long WaitForPackets may wait for the host to receive what tallyctl sent.
constexpr auto kWait = 10s;

// Fixed filler where byte i is seed + 31*i modulo 256, so Bytes(3, 7) gives 7, 38, 69; different
// seeds keep the block and the data distinct.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

// Splits on newlines with getline, so a final newline adds no empty line: "a", newline, "b",
// newline gives two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Provides a private temporary directory for input files, an optional simulated host, and the
// captured output and error text of the last Run.
class PresentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tallyctl-present-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // rmdir succeeds only on an empty directory, so every file made through File is unlinked
    // first.
    void TearDown() override {
        for (const auto& f : m_files) ::unlink(f.c_str());
        ::rmdir(m_dir.c_str());
    }
    // Replacing host destroys any earlier host; address uses the port the host reports, so no test
    // needs a fixed port.
    void StartHost(hostsim::Config config = {}) {
        host = std::make_unique<hostsim::Host>(std::move(config));
        ASSERT_TRUE(host->Start()) << host->Error();
        address = "127.0.0.1:" + std::to_string(host->Port());
    }
    // Writes bytes to a file in the temporary directory, records it for TearDown and returns the
    // path to pass as an argument.
    std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        m_files.push_back(path);
        return path;
    }
    // Clears both streams first, so each check sees only this call's output; returns RunPresent's
    // exit status.
    int Run(std::vector<std::string> args, const std::atomic<bool>* interrupted = nullptr) {
        out.str("");
        err.str("");
        return RunPresent(args, out, err, interrupted);
    }
    std::unique_ptr<hostsim::Host> host;
    std::string address;
    std::ostringstream out, err;

private:
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(PresentTest, SendJsonArrivesWithItsFields) {
    StartHost();
    ASSERT_EQ(
        Run({"--host", address, "--local", "1.2.3", "--id", "77", "send-json", "0x21", "4000000000", "{\"slide\": 3}"}),
        0)
        << err.str();
    // The JSON text {"slide": 3} is 12 bytes with its space, and the value 4000000000 still fits
    // in 32 bits.
    EXPECT_EQ(out.str(), "sent json: command 0x0021 value 4000000000, 12 bytes\n");
    ASSERT_TRUE(host->WaitForPackets(1, kWait));
    const hostsim::Packet p = host->Received().at(0).packet;
    EXPECT_EQ(p.header.command, 0x21);
    EXPECT_EQ(p.header.commandValue, 4000000000u);
    EXPECT_EQ(p.header.packetId, 77u);
    EXPECT_EQ(p.header.localAddr, 0x01020003u);  // Vento_SetLocaladrr: byte 3 = a, byte 2 = b
    EXPECT_EQ(p.header.binaryLength, 0u);
    EXPECT_EQ(p.Json(), "{\"slide\": 3}");
    EXPECT_TRUE(host->ParseErrors().empty());
}

TEST_F(PresentTest, SendPictureCarriesBlockAndData) {
    StartHost();
    const std::vector<uint8_t> block = Bytes(21, 7), data = Bytes(300000, 3);
    ASSERT_EQ(Run({"--host", address, "send-picture", "5", "6", File("block", block), File("data", data)}), 0)
        << err.str();
    ASSERT_TRUE(host->WaitForPackets(1, kWait));
    const hostsim::Packet p = host->Received().at(0).packet;
    EXPECT_EQ(p.header.jsonLength, 0u);
    // The binary part is the 21-byte block followed by the 300000 data bytes, 300021 in all.
    EXPECT_EQ(p.header.binaryLength, 300021u);
    EXPECT_EQ(p.PictureBlock(), block);
    EXPECT_EQ(p.PictureData(), data);
}

// Each bad file must give status 1 and its message; Accepted() staying 0 shows that these checks
// run before any connection is made.
TEST_F(PresentTest, BadFilesAreRefusedBeforeConnecting) {
    StartHost();
    const std::string data = File("data", Bytes(10, 1));
    struct Case {
        std::string block;
        std::string data;
        const char* error;
    };
    const Case cases[] = {
        {File("short", Bytes(20, 1)), data, "holds 20 bytes; a picture's block is exactly 21 bytes"},
        {File("long", Bytes(22, 1)), data, "holds 22 bytes"},
        {File("empty", {}), data, "holds 0 bytes"},
        {"/nonexistent/block", data, "cannot open /nonexistent/block"},
        {File("block", Bytes(21, 1)), "/nonexistent/data", "cannot open /nonexistent/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Run({"--host", address, "send-picture", "1", "1", c.block, c.data}), 1);
        EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    }
    EXPECT_EQ(host->Accepted(), 0u);
}

// Status 2 marks a usage error; no host is started for these cases.
TEST_F(PresentTest, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"send-json", "1", "1", "x"}, "--host ADDR:PORT is missing"},
        {{"--host", "127.0.0.1", "listen"}, "--host: ADDR:PORT"},
        {{"--host", "127.0.0.1:0", "listen"}, "--host: ADDR:PORT"},
        {{"--host", "127.0.0.1:1", "send-json", "65536", "1", "x"}, "CMD \"65536\""},
        {{"--host", "127.0.0.1:1", "send-json", "1", "4294967296", "x"}, "VALUE \"4294967296\""},
        {{"--host", "127.0.0.1:1", "send-json", "1", "1"}, "send-json needs CMD VALUE TEXT"},
        {{"--host", "127.0.0.1:1", "send-picture", "1", "1", "b"}, "send-picture needs"},
        {{"--host", "127.0.0.1:1", "--count", "2", "send-json", "1", "1", "x"}, "belong to listen"},
        {{"--host", "127.0.0.1:1", "--local", "1.2", "listen"}, "--local: A.B.C"},
        {{"--host", "127.0.0.1:1", "--local", "256.1.1", "listen"}, "--local: A.B.C"},
        {{"--host", "127.0.0.1:1", "play"}, "unknown action \"play\""},
        {{"--host", "127.0.0.1:1", "--bogus", "1", "listen"}, "unknown option --bogus"},
        {{"--host", "127.0.0.1:1", "listen", "--count"}, "--count needs a value"},
        {{"--host", "127.0.0.1:1"}, "no action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Run(c.args), 2);
        EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    }
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out.str().find("usage: tallyctl present"), std::string::npos);
}

// A stopped host leaves its port refused, so the connection fails and the status is 1.
TEST_F(PresentTest, NoHostListeningIsExitStatusOne) {
    StartHost();
    host->Stop();  // the port is free again: nothing listens there
    EXPECT_EQ(Run({"--host", address, "--connect-timeout", "2000", "send-json", "1", "1", "x"}), 1);
    EXPECT_NE(err.str().find("cannot connect to 127.0.0.1:"), std::string::npos) << err.str();
}

// What the host sends in every shape (split into sub-packets, after garbage)
// is printed one line per packet.
TEST_F(PresentTest, ListenPrintsEveryPacketDecoded) {
    hostsim::Config config;
    // splitChunk 1000 is below the size of the 5021-byte picture part and of the 2500-byte JSON,
    // so these are the packets that arrive split.
    config.splitChunk = 1000;
    config.onConnect = {hostsim::MakeJsonPacket(0x21, 7, "{\"slide\":3}", 0, 0x01020003),
                        hostsim::MakePicturePacket(0x22, 8, Bytes(21, 1), Bytes(5000, 2), 0, 0x0A0B0001),
                        hostsim::MakeJsonPacket(0x23, 9, std::string(2500, 'j')),
                        hostsim::MakeJsonPacket(0x24, 10, "")};
    StartHost(config);
    host->InjectFault(hostsim::Fault::kGarbage);
    ASSERT_EQ(Run({"--host", address, "listen", "--count", "4", "--timeout", "10"}), 0) << err.str();
    const std::vector<std::string> lines = Lines(out.str());
    // One "connected to" line plus one line for each of the four greetings.
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_EQ(lines[0], "connected to " + address);
    EXPECT_EQ(lines[1], "command 0x0021 value 7 local 0x01020003 binary 0 json 11: {\"slide\":3}");
    // binary 5021 is the 21-byte block plus 5000 data bytes; the picture has no JSON part.
    EXPECT_EQ(lines[2], "command 0x0022 value 8 local 0x0A0B0001 binary 5021 json 0");
    EXPECT_EQ(lines[3], "command 0x0023 value 9 local 0x00000000 binary 0 json 2500: " + std::string(2500, 'j'));
    // An empty JSON text prints as json 0 with no colon after it.
    EXPECT_EQ(lines[4], "command 0x0024 value 10 local 0x00000000 binary 0 json 0");
}

// Each fault the host builds into a packet: the client drops that packet and
// prints the sound one behind it.
TEST_F(PresentTest, ListenSkipsFaultyPackets) {
    // StartHost inside the loop replaces the previous host, so each fault runs against a fresh
    // host and a fresh connection.
    for (hostsim::Fault fault : {hostsim::Fault::kBadHeaderCheck, hostsim::Fault::kSkipSubNumber,
                                 hostsim::Fault::kGroupMismatch, hostsim::Fault::kOverLimit}) {
        SCOPED_TRACE(hostsim::FaultName(fault));
        hostsim::Config config;
        config.onConnect = {hostsim::MakeJsonPacket(0x10, 1, std::string(600, 'f')),
                            hostsim::MakeJsonPacket(0x11, 2, "sound")};
        StartHost(config);
        host->InjectFault(fault);
        // --count 1 ends listen after the first sound packet, which has to be the second greeting
        // because the fault spoils the first.
        ASSERT_EQ(Run({"--host", address, "listen", "--count", "1", "--timeout", "10"}), 0) << err.str();
        const std::vector<std::string> lines = Lines(out.str());
        ASSERT_EQ(lines.size(), 2u) << out.str();
        EXPECT_EQ(lines[1], "command 0x0011 value 2 local 0x00000000 binary 0 json 5: sound");
    }
}

TEST_F(PresentTest, ListenEndsWithStatusOneWhenTheHostCutsTheConnection) {
    hostsim::Config config;
    config.onConnect = {hostsim::MakeJsonPacket(1, 1, "first"), hostsim::MakeJsonPacket(2, 2, "cut short")};
    StartHost(config);
    // The first greeting goes out whole (after garbage); the cut takes the second.
    host->InjectFault(hostsim::Fault::kGarbage);
    host->InjectFault(hostsim::Fault::kCut);
    // Without --count, listen runs until the connection ends, and the cut gives status 1.
    EXPECT_EQ(Run({"--host", address, "listen"}), 1);
    const std::vector<std::string> lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines[1], "command 0x0001 value 1 local 0x00000000 binary 0 json 5: first");
    EXPECT_NE(err.str().find("the host closed the connection after 1 packets"), std::string::npos) << err.str();
}

TEST_F(PresentTest, ListenTimeoutAndInterrupt) {
    StartHost();
    // The smallest time-out the command takes; nothing arrives.
    EXPECT_EQ(Run({"--host", address, "listen", "--count", "1", "--timeout", "1"}), 1);
    EXPECT_NE(err.str().find("0 of 1 packets within 1 s"), std::string::npos) << err.str();
    // A flag that is already set ends listen before any packet arrives, with status 0 instead of
    // the time-out's 1.
    const std::atomic<bool> interrupted{true};
    EXPECT_EQ(Run({"--host", address, "listen"}, &interrupted), 0);
    EXPECT_NE(err.str().find("interrupted after 0 packets"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace tallyctl
