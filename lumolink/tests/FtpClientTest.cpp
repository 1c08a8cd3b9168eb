// The FTP client against a real server (pyftpdlib, Debian's python3) and
// against small scripted servers for what a real server does not show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FtpClient.h"
#include "FtpServerProcess.h"
#include "LeakCounts.h"
#include "TestLog.h"
#include "lumolink/lumolink.h"

namespace {

// Hook for the log environment with a message-box-like signature. It shows nothing and returns 1.
int IgnoreMessageBox(void*, const char*, const char*, unsigned) { return 1; }
testsupport::LogEnvironment* const g_env = testsupport::AddLogEnvironment("lumolink-ftp-test", IgnoreMessageBox);

const char kPython[] = "/usr/bin/python3";
// FTP_TEST_DIR comes from the build and holds both Python server scripts.
const std::string kServerScript = std::string(FTP_TEST_DIR) + "/ftp_server.py";
const std::string kScriptServer = std::string(FTP_TEST_DIR) + "/ftp_script_server.py";
// What the scripted servers serve as file.bin: three copies of lines ending in CRLF and in a bare
// LF. A transfer that rewrote line ends would not match it.
const std::string kScriptContent = [] {
    std::string s;
    for (int i = 0; i < 3; ++i) s += "scripted content\r\nwith a second line\n";
    return s;
}();

std::string ReadFile(const std::string& path) {
    // A missing file gives an empty string, because the iterator of a failed stream is at its end
    // at once.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Repeatable content for a seed. Each mt19937 draw fills four bytes, low byte first, and the last
// draw is cut short. Size 6 takes two draws and uses only the low two bytes of the second.
std::string Bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t v = random();
        for (size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    return bytes;
}

std::string TempFolder(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    return ::mkdtemp(name.data());
}

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int ClosedPort() {
    // Binding to port 0 lets the kernel choose a free port. Closing the socket then leaves that
    // port with no listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Download {
    int result;
    std::string error;
};

// The export fills `text` with its error message, empty on success. `text` is read as a
// NUL-terminated string.
Download Get(int port, const std::string& local, const char* remote) {
    char text[1024];
    const int r =
        Lumo_DownFileftEx("127.0.0.1", static_cast<unsigned short>(port), local.c_str(), remote, text, sizeof text);
    return {r, text};
}

// The data folder of every test: empty (no Open.ini) unless a test writes one.
class DataFolder {
public:
    // Every fixture or test that holds one gets its own TALLY_HOME. Without an ini there, the
    // client keeps its built-in account.
    DataFolder() : m_folder(TempFolder("lumolink-ftp-home")) { ::setenv("TALLY_HOME", m_folder.c_str(), 1); }
    ~DataFolder() {
        ::unsetenv("TALLY_HOME");
        std::filesystem::remove_all(m_folder);
    }
    void WriteIni(const std::string& lumoSection) {
        std::filesystem::create_directories(m_folder + "/bromini");
        // The section is written with CRLF line ends and replaces any earlier ini.
        WriteFile(m_folder + "/bromini/Open.ini", "[LUMO]\r\n" + lumoSection);
    }

private:
    std::string m_folder;
};

// A pyftpdlib server with the client's account and a root of test files,
// shared by the tests of the suite.
class FtpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = TempFolder("lumolink-ftp-root");
        // The literal ends at its embedded \x00, so this keeps only the first line. push_back then
        // adds one zero byte at the end.
        s_small = "hello from the FTP server\r\n\x00\x01\xff binary too\n";
        s_small.push_back('\0');
        WriteFile(s_root + "/small.txt", s_small);
        WriteFile(s_root + "/empty.bin", "");
        // 8 MiB served with --cut-bytes 1048576. The cut.bin case expects the data connection to
        // close early.
        WriteFile(s_root + "/cut.bin", Bytes(8u << 20, 2));
        s_server = new ftptest::ServerProcess;
        std::string error;
        // A start failure is only recorded here. SetUp then fails each test with the reason.
        if (!s_server->Start({kPython, kServerScript, "--root", s_root, "--user", "mxdata", "--password", "vbnrty482",
                              "--cut-bytes", "1048576"},
                             error))
            s_startError = error;
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        std::filesystem::remove_all(s_root);
        s_big.clear();
        // shrink_to_fit releases the 50 MiB buffer, not just its contents.
        s_big.shrink_to_fit();
    }
    void SetUp() override {
        ASSERT_TRUE(s_startError.empty()) << s_startError;
        m_local = TempFolder("lumolink-ftp-local");
    }
    void TearDown() override { std::filesystem::remove_all(m_local); }

    static int Port() { return s_server->Port(); }
    // The 50 MiB file, made only for the tests that fetch it (ctest runs every
    // test in a process of its own).
    static void MakeBigFile() {
        // Built at most once per process, and only by tests that call it.
        if (!s_big.empty()) return;
        s_big = Bytes(50u << 20, 1);
        WriteFile(s_root + "/big.bin", s_big);
    }
    std::string Local(const char* name) const { return m_local + "/" + name; }

    static inline std::string s_root;
    static inline std::string s_small;
    static inline std::string s_big;
    static inline std::string s_startError;
    static inline ftptest::ServerProcess* s_server = nullptr;
    DataFolder m_home;
    std::string m_local;
};

TEST_F(FtpServerTest, DownloadsFilesByteForByte) {
    MakeBigFile();
    struct Case {
        const char* remote;
        const std::string* content;
    } cases[] = {{"small.txt", &s_small}, {"empty.bin", nullptr}, {"big.bin", &s_big}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        const std::string local = Local(c.remote);
        // Pre-filled, so a matching result shows the download replaced the old bytes instead of
        // appending.
        WriteFile(local, "old content that the download replaces");
        const Download d = Get(Port(), local, c.remote);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.error, "");
        const std::string got = ReadFile(local);
        const std::string want = c.content ? *c.content : std::string();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    // The plain export gives the same result.
    EXPECT_EQ(Lumo_DownFileft("127.0.0.1", static_cast<unsigned short>(Port()), Local("again").c_str(), "small.txt"),
              0);
    EXPECT_EQ(ReadFile(Local("again")), s_small);
}

TEST_F(FtpServerTest, FailuresGiveTheirResultAndText) {
    struct Case {
        const char* name;
        std::string local;
        const char* remote;
        int result;
        std::string error;
        // These locals are pre-written. A size of 0 afterwards shows the local file was opened and
        // truncated before the failure came.
        bool localEmpty;  // the local file exists afterwards and is empty
    } cases[] = {
        {"missing remote file (550)", Local("missing"), "missing.bin", 2,
         "missing.bin\r\n服务器打开文件失败,文件可能不存在 retcode=550", true},
        {"data connection closed early (426)", Local("cut"), "cut.bin", 2, "检查输结果信息失败", false},
        {"local folder missing", m_local + "/no/such/folder/x", "small.txt", 2, "创建本地文件失败", false},
        {"local disk full", "/dev/full", "small.txt", 2, "下载异常: No space left on device", false},
        {"line break in the remote name", Local("smuggled"), "small.txt\r\nDELE small.txt", 2,
         "下载命令失败 retcode=230", true},
        {"no remote name", Local("null-remote"), nullptr, 2, "下载命令失败 retcode=230", true},
    };
    // Transfer and local-file failures give 2. Connect and log-on failures give 1, as the next
    // test checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.localEmpty) WriteFile(c.local, "old content");
        const Download d = Get(Port(), c.local, c.remote);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.error, c.error);
        if (c.localEmpty) {
            struct stat st {};
            ASSERT_EQ(::stat(c.local.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
        }
    }
    // The smuggled DELE never reached the server.
    EXPECT_EQ(ReadFile(s_root + "/small.txt"), s_small);
}

TEST_F(FtpServerTest, ConnectionAndLogOnFailuresGiveOne) {
    Download d = Get(ClosedPort(), Local("x"), "small.txt");
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.error, "连接服务器失败");

    char text[64];
    EXPECT_EQ(Lumo_DownFileftEx("host.invalid", 21, Local("x").c_str(), "small.txt", text, sizeof text), 1);
    EXPECT_STREQ(text, "连接服务器失败");
    EXPECT_EQ(Lumo_DownFileftEx(nullptr, 21, Local("x").c_str(), "small.txt", text, sizeof text), 1);
    EXPECT_EQ(
        Lumo_DownFileftEx("127.0.0.1", static_cast<unsigned short>(Port()), nullptr, "small.txt", text, sizeof text),
        2);
    EXPECT_STREQ(text, "创建本地文件失败");

    // A wrong password (530 after PASS), through the account override.
    m_home.WriteIni("FtpPassword=wrong\r\n");
    d = Get(Port(), Local("x"), "small.txt");
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.error, "登录服务器失败 error=6");
    // A line break in the account would smuggle a command onto the connection.
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"mxdata", "vbnrty482\r\nDELE small.txt"},
                                         {"mxdata\nDELE small.txt", "vbnrty482"}}) {
        lumoftp::CFTPClient client;
        EXPECT_EQ(client.LogOnToServer("127.0.0.1", user, password, Port()), 0);
        EXPECT_EQ(client.GetLastErrorMsg(), "登录服务器失败 error=1");
    }
    EXPECT_EQ(ReadFile(s_root + "/small.txt"), s_small);

    // A failed log-on leaves the client free to try again.
    lumoftp::CFTPClient client;
    // The same object logs on after a failure, so a failed log-on leaves no half-open state
    // behind.
    EXPECT_EQ(client.LogOnToServer("127.0.0.1", "mxdata", "wrong", Port()), 0);
    EXPECT_EQ(client.GetLastErrorMsg(), "登录服务器失败 error=6");
    EXPECT_EQ(client.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", Port()), 1) << client.GetLastErrorMsg();
    EXPECT_EQ(client.TransferFile("small.txt", Local("retry"), true), 1) << client.GetLastErrorMsg();
}

TEST_F(FtpServerTest, ErrorTextIsCutAtACharacterBoundary) {
    char text[8];
    // Fills the buffer with 'z', so an unterminated result would show in the STREQ.
    std::memset(text, 'z', sizeof text);
    // "连接服务器失败" is seven characters of three bytes: 7 bytes take two.
    EXPECT_EQ(Lumo_DownFileftEx("127.0.0.1", static_cast<unsigned short>(ClosedPort()), Local("x").c_str(), "a", text,
                                sizeof text),
              1);
    EXPECT_STREQ(text, "连接");
    // A null buffer of size 0 is accepted. Only the result comes back.
    EXPECT_EQ(
        Lumo_DownFileftEx("127.0.0.1", static_cast<unsigned short>(ClosedPort()), Local("x").c_str(), "a", nullptr, 0),
        1);
}

TEST_F(FtpServerTest, UploadsAndChecksTheLocalFile) {
    lumoftp::CFTPClient client;
    ASSERT_EQ(client.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", Port()), 1) << client.GetLastErrorMsg();
    // A second log-on on a connected client fails and leaves its own error text.
    EXPECT_EQ(client.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", Port()), 0);
    EXPECT_EQ(client.GetLastErrorMsg(), "已经连接");

    // Three 4096-byte blocks plus a 17-byte tail, so the upload ends on a partial block.
    const std::string body = Bytes(3 * 4096 + 17, 3);
    WriteFile(Local("up.bin"), body);
    ASSERT_EQ(client.TransferFile("uploaded.bin", Local("up.bin"), false), 1) << client.GetLastErrorMsg();
    EXPECT_TRUE(ReadFile(s_root + "/uploaded.bin") == body);
    // The same client downloads it again: the control connection kept in step.
    ASSERT_EQ(client.TransferFile("uploaded.bin", Local("down.bin"), true), 1) << client.GetLastErrorMsg();
    EXPECT_TRUE(ReadFile(Local("down.bin")) == body);

    struct Case {
        std::string local;
        std::string error;
    } cases[] = {
        {Local("absent"), "打开本地[" + Local("absent") + "]文件不存在!"},
        {m_local, "打开本地[" + m_local + "]文件失败!,error=21"},
        {"/proc/self/mem", "上传异常: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        // A fresh client per case, so one failure cannot affect the next.
        lumoftp::CFTPClient other;
        ASSERT_EQ(other.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", Port()), 1);
        EXPECT_EQ(other.TransferFile("never.bin", c.local, false), 0);
        EXPECT_EQ(other.GetLastErrorMsg(), c.error);
    }
    // The server refuses to create a file in a folder that does not exist.
    lumoftp::CFTPClient third;
    ASSERT_EQ(third.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", Port()), 1);
    EXPECT_EQ(third.TransferFile("no/such/folder/x.bin", Local("up.bin"), false), 0);
    EXPECT_EQ(third.GetLastErrorMsg(), "no/such/folder/x.bin\r\n服务器创建文件失败,路径可能不存在 retcode=550");
}

TEST_F(FtpServerTest, NotLoggedOnTransfersNothing) {
    lumoftp::CFTPClient client;
    EXPECT_EQ(client.TransferFile("small.txt", Local("x"), true), 0);
    EXPECT_EQ(client.GetLastErrorMsg(), "下载异常: 没有连接服务器");
    // Without a log-on, commands and replies fail with 0.
    EXPECT_EQ(client.SendCommand("NOOP"), 0);
    EXPECT_EQ(client.ReadReply(), 0);
}

TEST_F(FtpServerTest, LeavesNoDescriptorOpen) {
    // Run once before counting, so descriptors opened on first use and kept are not counted as
    // leaks.
    Get(Port(), Local("warm"), "small.txt");  // the log file and the like, opened once
    const int before = testsupport::OpenDescriptorCount();
    for (const char* remote : {"small.txt", "missing.bin", "cut.bin"}) Get(Port(), Local("x"), remote);
    Get(ClosedPort(), Local("x"), "small.txt");
    Get(Port(), "/dev/full", "small.txt");
    // The count after every outcome — success, 550, cut data, refused connect, full disk — must
    // equal the count before.
    EXPECT_EQ(testsupport::OpenDescriptorCount(), before);
}

TEST_F(FtpServerTest, DownloadsOnSeveralThreadsAtOnce) {
    MakeBigFile();
    Download big{}, small{};
    // A 50 MiB and a small download at once must not disturb each other's result or bytes.
    std::thread a([&] { big = Get(Port(), Local("t-big"), "big.bin"); });
    std::thread b([&] { small = Get(Port(), Local("t-small"), "small.txt"); });
    a.join();
    b.join();
    EXPECT_EQ(big.result, 0) << big.error;
    EXPECT_EQ(small.result, 0) << small.error;
    EXPECT_TRUE(ReadFile(Local("t-big")) == s_big);
    EXPECT_EQ(ReadFile(Local("t-small")), s_small);
}

// Servers of their own: another account, a greeting of several lines.
TEST(FtpServerVariants, AccountOverrideAndMultiLineGreeting) {
    DataFolder home;
    const std::string root = TempFolder("lumolink-ftp-root2");
    WriteFile(root + "/a.txt", "teacher's file\n");
    const std::string local = root + "-a.txt";

    ftptest::ServerProcess teacher;
    std::string error;
    ASSERT_TRUE(
        teacher.Start({kPython, kServerScript, "--root", root, "--user", "teacher", "--password", "s3cret"}, error))
        << error;
    Download d = Get(teacher.Port(), local, "a.txt");
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.error, "登录服务器失败 error=6");
    home.WriteIni("FtpUser=teacher\r\nFtpPassword=s3cret\r\n");
    d = Get(teacher.Port(), local, "a.txt");
    EXPECT_EQ(d.result, 0) << d.error;
    EXPECT_EQ(ReadFile(local), "teacher's file\n");
    // An empty value keeps the fixed one.
    home.WriteIni("FtpUser=\r\nFtpPassword=s3cret\r\n");
    // An empty FtpUser keeps the built-in user, which this server does not accept, so the log-on
    // fails again.
    EXPECT_EQ(Get(teacher.Port(), local, "a.txt").result, 1);
    teacher.Stop();

    ftptest::ServerProcess greeter;
    ASSERT_TRUE(greeter.Start(
        {kPython, kServerScript, "--root", root, "--user", "mxdata", "--password", "vbnrty482", "--banner-lines", "4"},
        error))
        << error;
    lumoftp::CFTPClient client;
    ASSERT_EQ(client.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", greeter.Port()), 1) << client.GetLastErrorMsg();
    // A reply code of 200 shows the four-line greeting was read to its end before USER, so the
    // replies stay in step.
    ASSERT_EQ(client.Command("NOOP"), 1);  // the greeting was read to its end: this is NOOP's own reply
    EXPECT_EQ(client.GetReplyCode(), 200);
    ASSERT_EQ(client.TransferFile("a.txt", local, true), 1) << client.GetLastErrorMsg();
    EXPECT_EQ(ReadFile(local), "teacher's file\n");
    std::filesystem::remove_all(root);
    std::filesystem::remove(local);
}

// Scripted servers: one mode each (see ftp_script_server.py).
struct ScriptCase {
    const char* mode;
    int result;  // of Lumo_DownFileftEx
    const char* error;
};

// gtest prints the mode in test output instead of the struct's bytes.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.mode; }

class FtpScriptedTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(FtpScriptedTest, DownloadGivesResultAndText) {
    const ScriptCase& c = GetParam();
    DataFolder home;
    ftptest::ServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({kPython, kScriptServer, c.mode}, error)) << error;
    const std::string local = TempFolder("lumolink-ftp-script") + "/file";
    // The mark limits the log check below to this download.
    const size_t mark = g_env->LogMark();
    const Download d = Get(server.Port(), local, "file.bin");
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.error, c.error);
    if (c.result == 0) {
        EXPECT_EQ(ReadFile(local), kScriptContent);
    }
    if (std::string(c.mode) == "pasv-other-host") {
        EXPECT_NE(g_env->LogSince(mark).find("PASV gave the address 10.9.8.7"), std::string::npos);
    }
    std::filesystem::remove_all(std::filesystem::path(local).parent_path());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FtpScriptedTest,
    ::testing::Values(ScriptCase{"plain", 0, ""}, ScriptCase{"pasv-other-host", 0, ""},
                      ScriptCase{"multiline-230", 0, ""},
                      ScriptCase{"pasv-no-paren", 2, "建立被动传输失败,没有收到服务器数据端口"},
                      ScriptCase{"pasv-bad-numbers", 2, "建立被动传输失败,没有收到服务器数据端口"},
                      ScriptCase{"cut-greeting", 1, "获得连接服务器初始化信息失败"},
                      ScriptCase{"cut-pass-reply", 1, "登录服务器失败 error=5"},
                      ScriptCase{"size-mismatch", 2, "传输数据异常: 50 of 100 announced bytes received"},
                      ScriptCase{"retr-550-late", 2, "file.bin\r\n服务器打开文件失败,文件可能不存在 retcode=550"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) {
        // gtest allows only letters, digits and underscores in parameter names, so '-' becomes
        // '_'.
        std::string name = info.param.mode;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST(FtpScriptedLimits, SilentServersEndInTime) {
    lumoftp::FtpTimeLimits limits;
    limits.connectMs = 1000;
    // Short limits, so the silent servers fail within about a second instead of hanging the test.
    limits.replyMs = 100;
    limits.dataMs = 100;
    std::string error;
    const std::string folder = TempFolder("lumolink-ftp-limits");

    ftptest::ServerProcess silent;
    ASSERT_TRUE(silent.Start({kPython, kScriptServer, "silent"}, error)) << error;
    lumoftp::CFTPClient a;
    a.SetTimeLimits(limits);
    // The server sends no greeting, so the log-on fails once replyMs runs out.
    EXPECT_EQ(a.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", silent.Port()), 0);
    EXPECT_EQ(a.GetLastErrorMsg(), "获得连接服务器初始化信息失败");

    ftptest::ServerProcess dataSilent;
    ASSERT_TRUE(dataSilent.Start({kPython, kScriptServer, "data-silent"}, error)) << error;
    lumoftp::CFTPClient b;
    b.SetTimeLimits(limits);
    ASSERT_EQ(b.LogOnToServer("127.0.0.1", "mxdata", "vbnrty482", dataSilent.Port()), 1);
    // The log-on succeeds but no data arrives, so the transfer fails once dataMs runs out.
    EXPECT_EQ(b.TransferFile("file.bin", folder + "/file", true), 0);
    EXPECT_EQ(b.GetLastErrorMsg(), "传输数据异常: Connection timed out");
    std::filesystem::remove_all(folder);
}

TEST(FtpScriptedLimits, DataGoesToTheControlPeerWhatEverPasvSays) {
    ftptest::ServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({kPython, kScriptServer, "pasv-other-host"}, error)) << error;
    const std::string folder = TempFolder("lumolink-ftp-pasv");
    lumoftp::CFTPClient client;
    ASSERT_EQ(client.LogOnToServer("localhost", "mxdata", "vbnrty482", server.Port()), 1);
    ASSERT_EQ(client.TransferFile("file.bin", folder + "/file", true), 1) << client.GetLastErrorMsg();
    EXPECT_EQ(client.GetDataAddress().host, "127.0.0.1");
    EXPECT_EQ(ReadFile(folder + "/file"), kScriptContent);
    std::filesystem::remove_all(folder);
}

}  // namespace
