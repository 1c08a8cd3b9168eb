// The engine over a serial line: a pseudo-terminal stands in for the gateway,
// reached through section "SERIAL" of the engine's Open.ini.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "EngineTestSupport.h"
#include "uartkit/SerialEx.h"

namespace {

using namespace enginetest;

constexpr int kPortNumber = 250;

class SerialEngine : public ::testing::Test {
protected:
    void SetUp() override {
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        const std::string path = ::ttyname(slave);
        ini = WriteIni("serial.ini", "[SERIAL]\nCOM" + std::to_string(kPortNumber) + "=" + path + "\n");
        engine.SetIniPath(ini);
        calls.RegisterAll(engine);
    }
    void TearDown() override {
        engine.Close();
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    // Exactly `n` bytes from the line within the deadline (fewer on time-out).
    Bytes Read(size_t n) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            uint8_t b[256];
            const ssize_t k = ::read(master, b, std::min(sizeof b, n - out.size()));
            if (k > 0) out.insert(out.end(), b, b + k);
        }
        return out;
    }
    void Write(const Bytes& b) { ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    int master = -1, slave = -1;
    std::string ini;
    Calls calls;
    TestEngine engine;
};

TEST_F(SerialEngine, OpensActivatesAndAcknowledgesARegistration) {
    ASSERT_EQ(engine.OpenComs(kPortNumber, 115200), 1);
    EXPECT_EQ(engine.IsOpened(), 1);
    EXPECT_EQ(Read(17), (Bytes{0x4C, 0x4A, 0x01, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x01,
                               0x6F, 0x4A}));
    const Bytes reg = Frame(0x10, kGatewayId, 5, RegisterBody());
    Write(Bytes(reg.begin(), reg.begin() + 7));  // in two pieces
    Write(Bytes(reg.begin() + 7, reg.end()));
    EXPECT_EQ(Read(18), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x05, 0x00, 0x02, 0x10,
                               0x00, 0x39, 0x00}));
    EXPECT_EQ(Read(16),
              (Bytes{0x4C, 0x4A, 0x01, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x89, 0x08}));
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_REGISTER, 1));

    // Over a serial line a heartbeat has no sender address: the reply goes out
    // on the line, and one in ten heartbeats is logged in the serial form.
    const size_t mark = LogMark();
    Write(Frame(0x11, kGatewayId, 7, {}));
    EXPECT_EQ(Read(19), (Bytes{0x4C, 0x4A, 0x01, 0xFF, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x00, 0x07, 0x00, 0x03, 0x11,
                               0x00, 0x05, 0xB2, 0xAD}));
    for (uint16_t s = 8; s < 17; ++s) {
        Write(Frame(0x11, kGatewayId, s, {}));
        ASSERT_EQ(Read(19).size(), 19u);
    }
    EXPECT_EQ(Count(LogSince(mark), "[信息]收到心跳请求报文,回应网关串口!"), 1u) << "one in ten, no send-to address";
}

TEST_F(SerialEngine, AHungUpLineReachesTheErrorCallback) {
    ASSERT_EQ(engine.OpenComs(kPortNumber, 9600), 1);
    ASSERT_EQ(Read(17).size(), 17u);
    ::close(master);
    master = -1;
    ASSERT_TRUE(calls.WaitFor(NETGATE_CB_ERROR, 1));
    const auto c = calls.Of(NETGATE_CB_ERROR)[0];
    EXPECT_EQ(c.code, 1001);
    EXPECT_EQ(c.text, "读取串口数据错误!");
    TakeShown();  // the transport shows its read error
}

TEST_F(SerialEngine, AFailedOpenIsLoggedWithTheTransportsReason) {
    const size_t mark = LogMark();
    const int threads = ThreadCount();
    EXPECT_EQ(engine.OpenComs(kPortNumber + 1, 115200), 0);  // no such device
    EXPECT_EQ(engine.IsOpened(), 0);
    EXPECT_EQ(Count(LogSince(mark), "[错误]串口打开失败!,错误信息："), 1u);
    EXPECT_EQ(ThreadCount(), threads);
}

// A serial receive thread stuck in a call into the engine (here the debug
// sink) is let go by Close after the transport's wait; the engine's destructor
// then waits for it to leave, so it never returns into a destroyed engine.
TEST_F(SerialEngine, TheDestructorWaitsForAReceiveThreadThatCloseLetGo) {
    struct Sink : IOutDebugInfo {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, release = false;
        void OutPutRevData(const unsigned char*, int) override {
            std::unique_lock<std::mutex> g(lock);
            if (entered) return;
            entered = true;
            changed.notify_all();
            changed.wait(g, [&] { return release; });
        }
    } sink;
    auto owner = std::make_unique<TestEngine>();
    owner->SetIniPath(ini);
    owner->SetOutPutDebug(&sink);
    auto serial = std::make_shared<SerialEx>();
    serial->SetConfigPath(ini);
    serial->SetStopWait(std::chrono::milliseconds(50));
    const SerialOpenParam param{kPortNumber, 115200};
    ASSERT_EQ(owner->OpenTransport(serial, &param), 1);
    serial.reset();
    ASSERT_EQ(Read(17).size(), 17u);
    Write({0x01, 0x02, 0x03});
    {
        std::unique_lock<std::mutex> g(sink.lock);
        ASSERT_TRUE(sink.changed.wait_for(g, kDeadline, [&] { return sink.entered; }));
    }
    owner->Close();  // lets the receive thread go after 50 ms
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        owner.reset();
        destroyed = true;
    });
    // A destructor that does not wait returns meanwhile; one that waits does
    // not, and this look gives up after a while.
    WaitUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(300));
    const bool early = destroyed.load();
    {
        std::lock_guard<std::mutex> g(sink.lock);
        sink.release = true;
    }
    sink.changed.notify_all();
    destroyer.join();
    EXPECT_FALSE(early) << "the engine was destroyed while its receive callback still ran";
}

}  // namespace
