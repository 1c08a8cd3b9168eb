// CSerial over pseudo-terminals: line settings, bytes both ways, the open
// errors with their texts, the exclusive hold on the port, timed writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "PtyPair.h"
#include "uartkit/Serial.h"

namespace {

using namespace uarttest;
namespace fs = std::filesystem;

// A CSerial that also offers the one-byte write.
class TestSerial : public CSerial {
public:
    using CSerial::WriteCommByte;
    using CSerial::WriteCommBytes;
};

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/uartkit-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(CSerial, OpenSetsRawEightNoneOneAtTheRate) {
    for (const int rate : {9600, 115200, 921600}) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        // The tty starts cooked (echo, line editing, CR/LF mapping).
        CSerial serial;
        ASSERT_EQ(serial.OpenPath(pty.path().c_str(), 3, rate, 0, 0), 1) << serial.GetErrorInfo();
        EXPECT_EQ(serial.IsOpened(), 1);
        EXPECT_STREQ(serial.GetErrorInfo(), "");

        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
        const speed_t expected = rate == 9600 ? B9600 : rate == 115200 ? B115200 : B921600;
        EXPECT_EQ(cfgetospeed(&tio), expected) << rate;
        EXPECT_EQ(cfgetispeed(&tio), expected) << rate;
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(serial.Close(), 1);
        EXPECT_EQ(serial.IsOpened(), 0);
    }
}

TEST(CSerial, BytesBothWaysUnchanged) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TestSerial serial;
    ASSERT_EQ(serial.OpenPath(pty.path().c_str(), 1, 115200, 0, 0), 1) << serial.GetErrorInfo();

    // Gateway to PC: every byte value arrives as sent, in order.
    const Bytes in = AllByteValues(1024);
    ASSERT_TRUE(pty.Send(in));
    Bytes got;
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t buffer[300];
        const int n = serial.ReadData(buffer, sizeof buffer, 0);
        got.insert(got.end(), buffer, buffer + n);
        return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    EXPECT_EQ(serial.ReadDataWaiting(), 0);

    // PC to gateway.
    const Bytes out = AllByteValues(2000);
    EXPECT_EQ(serial.SendData(out.data(), static_cast<int>(out.size())), 2000);
    EXPECT_EQ(serial.WriteCommByte(0x0D), 1);
    Bytes expected = out;
    expected.push_back(0x0D);
    EXPECT_EQ(pty.Receive(expected.size()), expected);
}

TEST(CSerial, ReadsAtMostWhatIsAskedAndQueued) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CSerial serial;
    ASSERT_EQ(serial.OpenPath(pty.path().c_str(), 1, 115200, 0, 0), 1);
    uint8_t buffer[16];
    EXPECT_EQ(serial.ReadData(buffer, sizeof buffer, 1000), 0);  // nothing queued: no wait

    ASSERT_TRUE(pty.Send(AllByteValues(10)));
    ASSERT_TRUE(WaitUntil([&] { return serial.ReadDataWaiting() == 10; }));
    EXPECT_EQ(serial.ReadData(buffer, 4, 0), 4);
    EXPECT_EQ(serial.ReadDataWaiting(), 6);
    EXPECT_EQ(serial.ReadData(buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(serial.ReadData(nullptr, 4, 0), 0);
}

TEST(CSerial, ClosedPortDoesNothing) {
    TestSerial serial;
    uint8_t byte = 1;
    EXPECT_EQ(serial.IsOpened(), 0);
    EXPECT_EQ(serial.SendData(&byte, 1), 0);
    EXPECT_EQ(serial.WriteCommByte(1), 0);
    EXPECT_EQ(serial.ReadDataWaiting(), 0);
    EXPECT_EQ(serial.ReadData(&byte, 1, 0), 0);
    EXPECT_EQ(serial.Close(), 1);
}

TEST(CSerial, OpenErrorsQuoteErrnoAndLeaveThePortClosed) {
    TempDir dir;
    const std::string file = (dir.path / "file").string();
    std::ofstream(file) << "not a tty";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    struct Case {
        const char* what;
        std::string path;
        int rate;
        std::string text;
    };
    const Case cases[] = {
        {"missing device", (dir.path / "ttyUSB9").string(), 115200, "CreateFile  Error = 2||串口号是7"},
        {"a folder", dir.path.string(), 115200, "CreateFile  Error = 21||串口号是7"},
        {"not a tty", file, 115200, "设置串口超时时间 Error = 25"},
        {"rate termios lacks", pty.path(), 12345, "设置串口状态DCB Error = 22"},
        {"empty path", "", 115200, "CreateFile  Error = 2||串口号是7"},
    };
    const int descriptors = DescriptorCount();
    for (const Case& c : cases) {
        CSerial serial;
        EXPECT_EQ(serial.OpenPath(c.path.c_str(), 7, c.rate, 0, 0), 0) << c.what;
        EXPECT_EQ(serial.GetErrorInfo(), c.text) << c.what;
        EXPECT_EQ(serial.IsOpened(), 0) << c.what;
        EXPECT_EQ(DescriptorCount(), descriptors) << c.what;
        serial.ClearErrorInfo();
        EXPECT_STREQ(serial.GetErrorInfo(), "");
    }
    // The failed opens left the pseudo-terminal free.
    CSerial serial;
    EXPECT_EQ(serial.OpenPath(pty.path().c_str(), 7, 115200, 0, 0), 1) << serial.GetErrorInfo();
    EXPECT_EQ(serial.OpenPath(pty.path().c_str(), 7, 115200, 0, 0), 1);  // already open
    EXPECT_EQ(serial.OpenPath(nullptr, 7, 115200, 0, 0), 1);
}

TEST(CSerial, NumberedOpenFollowsTheRuleAndTheIniFile) {
    TempDir dir;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string ini = (dir.path / "Open.ini").string();
    std::ofstream(ini) << "[LOG]\nCOM4=/dev/null\n[Serial]\ncom4=" << pty.path()
                       << "\nCOM5=" << (dir.path / "gone").string() << "\n";

    CSerial serial;
    serial.SetConfigPath(ini);
    EXPECT_EQ(serial.PortPath(4), pty.path());
    EXPECT_EQ(serial.PortPath(101), "/dev/ttyUSB0");
    EXPECT_EQ(serial.PortPath(999), "");

    EXPECT_EQ(serial.Open(999, 115200, 0, 0), 0);
    EXPECT_STREQ(serial.GetErrorInfo(), "CreateFile  Error = 2||串口号是999");
    EXPECT_EQ(serial.Open(5, 115200, 0, 0), 0);
    EXPECT_STREQ(serial.GetErrorInfo(), "CreateFile  Error = 2||串口号是5");
    ASSERT_EQ(serial.Open(4, 115200, 0, 0), 1) << serial.GetErrorInfo();
    EXPECT_EQ(serial.SendData("LJ", 2), 2);
    EXPECT_EQ(pty.Receive(2), (Bytes{'L', 'J'}));
}

// A second CSerial, in this process or another, cannot take a port that one holds.
TEST(CSerial, HoldsThePortExclusively) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CSerial first;
    ASSERT_EQ(first.OpenPath(pty.path().c_str(), 2, 115200, 0, 0), 1);

    CSerial second;
    EXPECT_EQ(second.OpenPath(pty.path().c_str(), 2, 115200, 0, 0), 0);
    EXPECT_STREQ(second.GetErrorInfo(), "CreateFile  Error = 16||串口号是2");

    // Any other program's plain open is refused too (TIOCEXCL), except
    // root's: as root, try it as nobody in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0) {
            chmod(pty.path().c_str(), 0666);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        }
        const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);

    // Closing gives the port back.
    first.Close();
    EXPECT_EQ(second.OpenPath(pty.path().c_str(), 2, 115200, 0, 0), 1) << second.GetErrorInfo();
}

// The gateway stops reading: the kernel's buffers fill, the write gives up
// at its limit with what went out and drops what the tty still held, and
// the port is usable again at once.
TEST(CSerial, WriteThatCannotFinishIsCutAtTheLimit) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TestSerial serial;
    ASSERT_EQ(serial.OpenPath(pty.path().c_str(), 1, 115200, 0, 0), 1);

    const Bytes big = AllByteValues(1 << 20);
    const int sent = serial.SendData(big.data(), static_cast<int>(big.size()));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));

    // The port is usable at once, and part of what the tty had taken was
    // dropped rather than delivered late: before the next bytes the gateway
    // gets a prefix of the big buffer shorter than what was reported taken.
    const Bytes next{0x4C, 0x4A, 0x01};  // never a run of the 0, 1, 2, ... pattern
    EXPECT_EQ(serial.SendData(next.data(), 3), 3);
    Bytes delivered;
    ASSERT_TRUE(WaitUntil([&] {
        const Bytes more = pty.Receive(1 << 16, 1ms);
        delivered.insert(delivered.end(), more.begin(), more.end());
        return delivered.size() >= 3 && std::equal(next.begin(), next.end(), delivered.end() - 3);
    }));
    delivered.resize(delivered.size() - 3);
    EXPECT_LT(delivered.size(), static_cast<size_t>(sent));
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), big.begin()));

    // A port whose own write limit is shorter than the call's gives up sooner;
    // the result is the same kind.
    TestSerial quick;
    PtyPair other;
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(quick.OpenPath(other.path().c_str(), 1, 115200, 0, 50), 1);
    const int part = quick.WriteCommBytes(big.data(), static_cast<int>(big.size()), 60000);
    EXPECT_GT(part, 0);
    EXPECT_LT(part, static_cast<int>(big.size()));
}

}  // namespace
