// `tallyctl ftp-get` against a scripted FTP server (lumolink's test server).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FtpGet.h"
#include "FtpServerProcess.h"

namespace {

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

CommandRun FtpGet(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = tallyctl::RunFtpGet(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(FtpGet, PrintsResultAndErrorText) {
    std::string home = "/tmp/tallyctl-ftp-XXXXXX";
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    ::setenv("TALLY_HOME", home.c_str(), 1);
    ftptest::ServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({"/usr/bin/python3", std::string(FTP_TEST_DIR) + "/ftp_script_server.py", "plain"}, error))
        << error;
    const std::string where = "127.0.0.1:" + std::to_string(server.Port());

    CommandRun r = FtpGet({where, "file.bin", home + "/file"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "result: 0 (downloaded)\nerror: \n");
    std::ifstream in(home + "/file", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), 3u * 37u);

    r = FtpGet({where, "missing", home + "/missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "result: 2 (transfer failed)\nerror: missing\n       服务器打开文件失败,文件可能不存在 retcode=550\n");

    struct Usage {
        std::vector<std::string> args;
    } usages[] = {{{}},
                  {{where, "file.bin"}},
                  {{"127.0.0.1:0", "a", "b"}},
                  {{"127.0.0.1:70000", "a", "b"}},
                  {{":21", "a", "b"}},
                  {{"127.0.0.1:x", "a", "b"}}};
    for (const Usage& u : usages) {
        r = FtpGet(u.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
    }
    server.Stop();
    ::unsetenv("TALLY_HOME");
    std::filesystem::remove_all(home);
}

}  // namespace
