// The hostsim program's options and packet lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "hostsim/Cli.h"

namespace hostsim {
namespace {

// Takes the arguments by value so that the tests can pass brace lists directly.
std::optional<Options> Parse(std::vector<std::string> args, std::string& error) { return ParseOptions(args, error); }

// A temporary folder with files of given sizes.
class TempFiles {
public:
    // mkdtemp rewrites the X's in place, so the pattern has to be a writable array rather than a
    // string literal.
    TempFiles() {
        char pattern[] = "/tmp/hostsim-cli-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    // Files are unlinked first because rmdir removes only an empty directory.
    ~TempFiles() {
        for (const auto& f : m_files) ::unlink(f.c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string Make(const std::string& name, size_t size) {
        const std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, 'b');
        m_files.push_back(path);
        return path;
    }

private:
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST(HostsimCli, OptionsBuildTheConfiguration) {
    std::string error;
    const auto o = Parse({"--port", "6100", "--split", "512", "--fault", "garbage", "--fault", "cut", "--send-json",
                          "0x21", "7", "{\"a\":1}", "--local-addr", "0x01020003", "--count", "3", "--quiet"},
                         error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->config.port, 6100);
    EXPECT_EQ(o->config.splitChunk, 512u);
    // Faults keep the order in which they were given on the command line.
    EXPECT_EQ(o->faults, (std::vector<Fault>{Fault::kGarbage, Fault::kCut}));
    ASSERT_EQ(o->config.onConnect.size(), 1u);
    EXPECT_EQ(o->config.onConnect[0].header.command, 0x21);
    EXPECT_EQ(o->config.onConnect[0].header.commandValue, 7u);
    EXPECT_EQ(o->config.onConnect[0].header.localAddr, 0x01020003u);  // whatever the order of the options
    EXPECT_EQ(o->config.onConnect[0].Json(), "{\"a\":1}");
    EXPECT_EQ(o->count, 3u);
    EXPECT_TRUE(o->quiet);

    // --reply takes a command, a command value and JSON text, and it switches the mode as well as
    // setting the reply packet.
    const auto reply = Parse({"--reply", "9", "1", "{}"}, error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->config.mode, Mode::kReply);
    EXPECT_EQ(reply->config.reply.header.command, 9);
}

TEST(HostsimCli, BadArgumentsAreRefusedWithAReason) {
    TempFiles files;
    const std::string block20 = files.Make("block20", 20), block21 = files.Make("block21", 21),
                      data = files.Make("data", 100);
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Each case must fail, and its error must contain the given text. The picture block file has
    // to hold exactly 21 bytes, and the data file is only opened once the block is accepted.
    const Case cases[] = {
        {{"--port", "70000"}, "is not a number up to 65535"},
        {{"--port"}, "--port needs 1 argument"},
        {{"--fault", "bogus"}, "unknown fault \"bogus\""},
        {{"--send-json", "65536", "0", "{}"}, "command \"65536\" is not a number"},
        {{"--send-json", "1", "-1", "{}"}, "command value \"-1\""},
        {{"--send-picture", "1", "1", block20, data}, "holds 20 bytes, not 21"},
        {{"--send-picture", "1", "1", block21, "/nonexistent/data"}, "cannot open /nonexistent/data"},
        {{"--listen"}, "unknown argument \"--listen\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string error;
        EXPECT_FALSE(Parse(c.args, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    const auto ok = Parse({"--send-picture", "1", "1", block21, data}, error);
    ASSERT_TRUE(ok) << error;
    // 121 binary bytes are the 21-byte block followed by the 100-byte data file.
    EXPECT_EQ(ok->config.onConnect.at(0).header.binaryLength, 121u);
}

// With no client connected, each command still answers, and packets reach 0 clients.
TEST(HostsimCli, RuntimeCommandsWithoutClients) {
    Host host;
    ASSERT_TRUE(host.Start()) << host.Error();
    bool quit = false;
    EXPECT_EQ(RunCommand(host, "json 5 1 {\"text\": \"with blanks\"}", 0, quit),
              "sent json packet (23 payload bytes) to 0 clients");
    EXPECT_EQ(RunCommand(host, "fault skip-sub 2", 0, quit), "fault skip-sub in the next 2 packets");
    EXPECT_EQ(host.PendingFaults(), 2u);  // a packet that goes to no client takes no fault
    EXPECT_EQ(RunCommand(host, "split 100", 0, quit), "pieces of 100 payload bytes");
    EXPECT_NE(RunCommand(host, "fault nope", 0, quit).find("unknown fault"), std::string::npos);
    EXPECT_NE(RunCommand(host, "picture 1 1 /nonexistent 1", 0, quit).find("error: cannot open"), std::string::npos);
    EXPECT_NE(RunCommand(host, "frobnicate", 0, quit).find("unknown command"), std::string::npos);
    EXPECT_NE(RunCommand(host, "status", 0, quit).find("0 connected"), std::string::npos);
    EXPECT_FALSE(quit);
    // The answer to quit is not checked; only the flag it sets is.
    RunCommand(host, "quit", 0, quit);
    EXPECT_TRUE(quit);
    host.Stop();
}

TEST(HostsimCli, PacketLineShowsFieldsAndEscapedText) {
    // Client 2 sends a 3-byte JSON text with a newline. The line shows the command as 4 hex digits
    // and the local address as 8 hex digits, one piece because the packet is unsplit, and the
    // newline escaped as \x0A.
    ReceivedPacket r{2, MakeJsonPacket(0x21, 7, "a\nb", 4, 0x01020003)};
    EXPECT_EQ(PacketLine(r),
              "client 2: command 0x0021 value 7 id 4 local 0x01020003 json 3 binary 0 (1 piece): a\\x0Ab");
}

}  // namespace
}  // namespace hostsim
