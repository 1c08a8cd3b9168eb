// SerialEx over pseudo-terminals: the receive thread's chunks, read errors
// when the other end goes away, closing while reading, repeated open and
// close without leaks, a second open, and callbacks that misbehave.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "RecordedMessages.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"
#include "uartkit/SerialEx.h"

namespace {

using namespace uarttest;
namespace fs = std::filesystem;

// What the transport shows the user, recorded instead of shown.
using testsupport::RecordMessage;
using testsupport::Shown;
using testsupport::TakeShown;

// The process-wide log goes to a file of our own; messages are recorded.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        char name[] = "/tmp/uartkit-log-XXXXXX";
        folder = mkdtemp(name);
        CLog::AfxInitLog(folder.c_str(), "uartkit.log");
        CLog::SetLogOutMask(0xFFFFFFFFu);
        SetMessageBoxHandler(RecordMessage, nullptr);
        // Threads that a sanitizer starts with the first thread of the
        // process are there before any test counts threads.
        std::thread([] {}).join();
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr, nullptr);
        CLog::AfxUnInitLog();
        fs::remove_all(folder);
    }
    std::string LogText() const {
        std::ifstream in(folder + "/uartkit.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string folder;
};
Environment* g_env = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

// One receive callback event, with a copy of its bytes.
struct Event {
    int event;
    uint32_t address;
    int port;
    uintptr_t param;
    long length;
    Bytes bytes;
};

// Records every callback; `hook` (when set) runs inside the callback, on the
// receive thread, after the event is recorded.
class Recorder {
public:
    static void Callback(void* user, int event, uint32_t address, int port, uintptr_t param, long length) {
        auto* self = static_cast<Recorder*>(user);
        Event e{event, address, port, param, length, {}};
        if (event == PORTLINK_EVENT_DATA) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(param);
            e.bytes.assign(bytes, bytes + length);
        }
        {
            // Notified under the lock: a test that reads the events after this
            // may destroy the recorder.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_events.push_back(std::move(e));
            self->m_threads.push_back(std::this_thread::get_id());
            self->m_signal.notify_all();
        }
        if (self->hook) self->hook(self->m_events.size());
    }

    // Waits until `done` holds for the events so far.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_signal.wait_for(lock, limit, [&] { return done(m_events); });
    }
    bool WaitBytes(size_t count) {
        return WaitFor([&](const std::vector<Event>& events) { return Join(events).size() >= count; });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads;
    }
    static Bytes Join(const std::vector<Event>& events) {
        Bytes all;
        for (const Event& e : events) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
        return all;
    }

    std::function<void(size_t)> hook;  // set before the transport opens

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::vector<Event> m_events;
    std::vector<std::thread::id> m_threads;
};

// A transport on a fresh pseudo-terminal, with its recorder.
class SerialExTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        TakeShown();
        baseThreads = ThreadCount();
        link.macSetRev(&recorder, Recorder::Callback);
    }
    void TearDown() override { link.macClose(); }

    void Open(int port = 5) {
        ASSERT_EQ(link.macOpenPath(pty.path().c_str(), port, 115200), 0) << link.macGetErrorInfo();
    }

    // The receive thread is gone (the process is back to its own threads).
    bool ThreadsBack() {
        return WaitUntil([&] { return ThreadCount() == baseThreads; });
    }

    PtyPair pty;
    Recorder recorder;
    SerialEx link;
    int baseThreads = 0;
};

TEST_F(SerialExTest, BytesBothWays) {
    EXPECT_EQ(link.macGetType(), ComSerial);
    EXPECT_EQ(link.macIsVisable(), 0);
    EXPECT_EQ(link.macSend("LJ", 2, 0, 0), 0);  // closed
    Open();
    EXPECT_NE(link.macIsVisable(), 0);
    EXPECT_EQ(ThreadCount(), baseThreads + 1);

    const Bytes in = AllByteValues(3000);
    ASSERT_TRUE(pty.Send(in));
    ASSERT_TRUE(recorder.WaitBytes(in.size()));
    const std::vector<Event> events = recorder.Events();
    EXPECT_EQ(Recorder::Join(events), in);
    for (const Event& e : events) {
        EXPECT_EQ(e.event, PORTLINK_EVENT_DATA);
        EXPECT_EQ(e.address, 0u);
        EXPECT_EQ(e.port, 0);
        EXPECT_GT(e.length, 0);
        EXPECT_LE(e.length, kPortLinkMaxChunk);
    }
    // Every callback ran on one thread, not this one.
    for (const std::thread::id id : recorder.Threads()) {
        EXPECT_EQ(id, recorder.Threads().front());
        EXPECT_NE(id, std::this_thread::get_id());
    }

    // Address and port mean nothing to a serial line.
    const Bytes out = AllByteValues(700);
    EXPECT_EQ(link.macSend(out.data(), static_cast<int>(out.size()), 0x0100007F, 9999), 700);
    EXPECT_EQ(pty.Receive(out.size()), out);

    link.macClose();
    EXPECT_EQ(link.macIsVisable(), 0);
    EXPECT_TRUE(ThreadsBack());
    EXPECT_EQ(link.macSend("LJ", 2, 0, 0), 0);
    link.macClose();  // closing twice is harmless
    EXPECT_TRUE(TakeShown().empty());
}

// Each read takes what is queued, at most 2,048 bytes. A first byte holds the
// receive thread in the callback while the test queues the bytes; after each
// chunk the callback waits until the tty has moved the next bytes into its
// queue (it does so on its own schedule), so the reads see what the case says.
TEST_F(SerialExTest, ReadsWhatIsQueuedInChunksOfAtMost2048) {
    struct Case {
        size_t queued;
        std::vector<long> chunks;
    };
    const Case cases[] = {
        {10, {10}},
        {5000, {2048, 2048, 904}},
        {2048, {2048}},
        {2049, {2048, 1}},
    };
    for (const Case& c : cases) {
        PtyPair pair;
        ASSERT_TRUE(pair.ok());
        Recorder rec;
        std::atomic<size_t> remaining{c.queued + 1};
        std::atomic<bool> queuedAll{false};
        rec.hook = [&](size_t) {
            const Event last = rec.Events().back();
            remaining -= static_cast<size_t>(last.length);
            const size_t next = std::min<size_t>(remaining, kPortLinkMaxChunk);
            WaitUntil([&] { return queuedAll && static_cast<size_t>(pair.SlaveQueued()) >= next; });
        };
        SerialEx serial;
        serial.macSetRev(&rec, Recorder::Callback);
        ASSERT_EQ(serial.macOpenPath(pair.path().c_str(), 1, 115200), 0);
        ASSERT_TRUE(pair.Send({0xAA}));
        ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return !e.empty(); }));
        const Bytes bytes = AllByteValues(c.queued);
        ASSERT_TRUE(pair.Send(bytes));
        queuedAll = true;
        ASSERT_TRUE(rec.WaitBytes(c.queued + 1)) << c.queued;
        serial.macClose();

        const std::vector<Event> events = rec.Events();
        std::vector<long> chunks;
        for (size_t i = 1; i < events.size(); ++i) chunks.push_back(events[i].length);
        EXPECT_EQ(events.front().bytes, Bytes{0xAA});
        EXPECT_EQ(chunks, c.chunks) << c.queued;
        Bytes all = Recorder::Join(events);
        all.erase(all.begin());
        EXPECT_EQ(all, bytes);
    }
}

// The gateway's end goes away while it is sending (a USB converter pulled
// out looks the same: the tty is hung up).
TEST_F(SerialExTest, PeerGoingAwayIsAReadError) {
    Open(12);
    const std::string logBefore = g_env->LogText();
    ASSERT_TRUE(pty.Send(AllByteValues(100)));
    ASSERT_TRUE(recorder.WaitBytes(100));
    ASSERT_TRUE(pty.Send(AllByteValues(500)));
    pty.CloseMaster();

    ASSERT_TRUE(recorder.WaitFor(
        [](const std::vector<Event>& e) { return !e.empty() && e.back().event == PORTLINK_EVENT_SERIAL_ERROR; }));
    // The thread ends after event 1: nothing follows it.
    EXPECT_TRUE(ThreadsBack());
    const std::vector<Event> events = recorder.Events();
    const Event& error = events.back();
    EXPECT_EQ(error.address, 0u);
    EXPECT_EQ(error.port, 12);
    EXPECT_EQ(error.param, static_cast<uintptr_t>(EIO));
    EXPECT_EQ(error.length, 0);
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].event, PORTLINK_EVENT_DATA);
    // What came before the end came whole and in order (the rest may be lost with the line).
    const Bytes got = Recorder::Join(events);
    Bytes sent = AllByteValues(100);
    const Bytes more = AllByteValues(500);
    sent.insert(sent.end(), more.begin(), more.end());
    ASSERT_GE(got.size(), 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));

    const std::vector<Shown> shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "错误");
    EXPECT_EQ(shown[0].text, "读取设备数据错误!Error=5");
    EXPECT_EQ(shown[0].type & 0xF0, static_cast<unsigned>(MB_ICONERROR));
    const std::string logged = g_env->LogText().substr(logBefore.size());
    EXPECT_NE(logged.find("[串口]***********读取设备数据错误!Error=5......\r\n"), std::string::npos) << logged;

    // The port stays open until closed; sending to a line that is gone fails.
    EXPECT_NE(link.macIsVisable(), 0);
    EXPECT_LE(link.macSend("LJ", 2, 0, 0), 0);
    link.macClose();
    EXPECT_EQ(link.macIsVisable(), 0);
}

// Closing never hangs: while idle, while bytes stream in, during the start delay.
TEST_F(SerialExTest, CloseWhileReading) {
    const int descriptors = DescriptorCount();
    for (const char* when : {"idle", "streaming", "at once"}) {
        Recorder rec;
        SerialEx serial;
        serial.macSetRev(&rec, Recorder::Callback);
        ASSERT_EQ(serial.macOpenPath(pty.path().c_str(), 1, 115200), 0) << when;
        std::atomic<bool> stop{false};
        std::thread writer;
        if (std::string(when) == "idle") {
            ASSERT_TRUE(pty.Send({1, 2, 3}));
            ASSERT_TRUE(rec.WaitBytes(3));
        } else if (std::string(when) == "streaming") {
            writer = std::thread([&] {
                const Bytes chunk = AllByteValues(512);
                while (!stop) {
                    if (write(pty.master(), chunk.data(), chunk.size()) < 0) {
                        pollfd p{pty.master(), POLLOUT, 0};
                        poll(&p, 1, 10);
                    }
                }
            });
            ASSERT_TRUE(rec.WaitBytes(4096));
        }
        serial.macClose();
        const size_t count = rec.Events().size();
        EXPECT_TRUE(ThreadsBack() || writer.joinable()) << when;
        stop = true;
        if (writer.joinable()) writer.join();
        EXPECT_TRUE(ThreadsBack()) << when;
        EXPECT_EQ(rec.Events().size(), count) << when << ": no callback after macClose";
        for (const Event& e : rec.Events()) EXPECT_EQ(e.event, PORTLINK_EVENT_DATA) << when;
        pty.Drain();
        tcflush(pty.slave(), TCIFLUSH);
    }
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_TRUE(TakeShown().empty());
}

// Many open/close cycles leave no descriptor and no thread behind.
TEST_F(SerialExTest, OpenCloseCyclesLeakNothing) {
    const int descriptors = DescriptorCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(link.macOpenPath(pty.path().c_str(), 1, 115200), 0) << i << ": " << link.macGetErrorInfo();
        if (i % 10 == 0) {
            ASSERT_TRUE(pty.Send({static_cast<uint8_t>(i)}));
            ASSERT_TRUE(recorder.WaitBytes(i / 10 + 1));
        }
        link.macClose();
        ASSERT_EQ(DescriptorCount(), descriptors) << i;
    }
    EXPECT_TRUE(ThreadsBack());
    // Failed opens leak nothing either.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(link.macOpenPath("/nonexistent/tty", 1, 115200), 1);
    EXPECT_EQ(DescriptorCount(), descriptors);
}

// A second macOpen on an open transport succeeds and changes nothing: one
// thread, each byte delivered once, the first port number kept.
TEST_F(SerialExTest, SecondOpenIsSuccessWithoutASecondThread) {
    Open(5);
    const int threads = ThreadCount();
    EXPECT_EQ(link.macOpenPath(pty.path().c_str(), 6, 9600), 0);
    const SerialOpenParam other{7, 9600};
    EXPECT_EQ(link.macOpen(&other), 0);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(link.PortNumber(), 5);
    EXPECT_EQ(link.BaudRate(), 115200);

    ASSERT_TRUE(pty.Send(AllByteValues(64)));
    ASSERT_TRUE(recorder.WaitBytes(64));
    // One more byte: had a second thread read too, the 64 would show twice by now.
    ASSERT_TRUE(pty.Send({0x55}));
    ASSERT_TRUE(recorder.WaitBytes(65));
    Bytes expected = AllByteValues(64);
    expected.push_back(0x55);
    EXPECT_EQ(Recorder::Join(recorder.Events()), expected);
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

TEST_F(SerialExTest, OpenFailuresReportOneAndTheText) {
    char name[] = "/tmp/uartkit-open-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string ini = std::string(name) + "/Open.ini";
    std::ofstream(ini) << "[SERIAL]\nCOM7=" << name << "/ttyUSB6\nCOM9=" << pty.path() << "\n";
    link.SetConfigPath(ini);

    const SerialOpenParam com7{7, 115200};
    EXPECT_EQ(link.macOpen(&com7), 1);
    EXPECT_STREQ(link.macGetErrorInfo(), "CreateFile  Error = 2||串口号是7");
    EXPECT_EQ(link.macIsVisable(), 0);
    EXPECT_EQ(ThreadCount(), baseThreads);
    EXPECT_EQ(link.macOpen(nullptr), 1);
    EXPECT_STREQ(link.macGetErrorInfo(), "CreateFile  Error = 2||串口号是0");

    // Held by another transport.
    SerialEx holder;
    ASSERT_EQ(holder.macOpenPath(pty.path().c_str(), 9, 115200), 0);
    const SerialOpenParam com9{9, 115200};
    EXPECT_EQ(link.macOpen(&com9), 1);
    EXPECT_STREQ(link.macGetErrorInfo(), "CreateFile  Error = 16||串口号是9");
    holder.macClose();

    // Free again: COM9 of the INI file opens the pseudo-terminal.
    ASSERT_EQ(link.macOpen(&com9), 0) << link.macGetErrorInfo();
    EXPECT_EQ(link.PortNumber(), 9);
    ASSERT_TRUE(pty.Send({0x4C, 0x4A}));
    EXPECT_TRUE(recorder.WaitBytes(2));
    fs::remove_all(name);
}

// A callback stuck longer than macClose waits: macClose gives up on the
// thread, the object can go, and the thread ends later without touching it.
TEST_F(SerialExTest, CallbackStuckPastTheStopWait) {
    std::mutex gate;
    std::condition_variable opened;
    bool release = false;
    bool left = false;
    std::atomic<bool> inside{false};
    Recorder rec;
    rec.hook = [&](size_t) {
        inside = true;
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return release; });
        left = true;
        opened.notify_all();
    };
    auto serial = std::make_unique<SerialEx>();
    serial->macSetRev(&rec, Recorder::Callback);
    ASSERT_EQ(serial->macOpenPath(pty.path().c_str(), 1, 115200), 0);
    ASSERT_TRUE(pty.Send({1}));
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));

    serial->macClose();  // returns after its bounded wait
    EXPECT_EQ(serial->macIsVisable(), 0);
    serial.reset();
    // The port is free for others although the thread still runs.
    SerialEx other;
    EXPECT_EQ(other.macOpenPath(pty.path().c_str(), 1, 115200), 0) << other.macGetErrorInfo();
    other.macClose();
    ASSERT_TRUE(pty.Send({2, 3}));  // not for the old thread any more
    {
        std::unique_lock<std::mutex> lock(gate);
        release = true;
        opened.notify_all();
        ASSERT_TRUE(opened.wait_for(lock, 10s, [&] { return left; }));
    }
    EXPECT_TRUE(ThreadsBack());
    EXPECT_EQ(rec.Events().size(), 1u);
}

// Against the rules, but it must not hang or crash: macClose from the callback.
TEST_F(SerialExTest, CloseFromTheCallbackDoesNotHang) {
    recorder.hook = [&](size_t) { link.macClose(); };
    Open();
    ASSERT_TRUE(pty.Send({9}));
    ASSERT_TRUE(recorder.WaitBytes(1));
    EXPECT_TRUE(WaitUntil([&] { return link.macIsVisable() == 0; }));
    EXPECT_TRUE(ThreadsBack());
    EXPECT_EQ(recorder.Events().size(), 1u);
    recorder.hook = nullptr;
    Open();  // and the object can be opened again
    ASSERT_TRUE(pty.Send({10}));
    EXPECT_TRUE(recorder.WaitBytes(2));
}

// Destroying an open transport (not closed first) neither aborts nor leaves
// its thread calling into an owner that is going away.
TEST_F(SerialExTest, DestroyedWhileOpen) {
    const int descriptors = DescriptorCount();
    {
        SerialEx serial;
        serial.macSetRev(&recorder, Recorder::Callback);
        ASSERT_EQ(serial.macOpenPath(pty.path().c_str(), 1, 115200), 0);
        ASSERT_TRUE(pty.Send({1}));
        ASSERT_TRUE(recorder.WaitBytes(1));
    }
    // Joined and released by the time the destructor returned.
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_TRUE(ThreadsBack());
}

}  // namespace
