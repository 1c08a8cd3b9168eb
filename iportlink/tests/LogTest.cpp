/*
 * Exercises the process-wide CLog file logger through its static calls. It checks record layout
 * and output-mask filtering, the local-time stamp, and delivery of each written record to a sink
 * callback. It also checks the rename of a large file at opening, opening failures reported
 * through the message-box handler, cutting of overlong records, failing writes, concurrent writers
 * and openers, and the queue that hands memory-pool blocks to the sink. Every test runs in the
 * LogTest fixture, which gives it a fresh temporary directory and records message boxes. Its
 * TearDown closes the log, removes the sink and restores the full mask, since CLog's state would
 * otherwise carry into the next test. Written text is compared with every stamp replaced by "[T]",
 * and is split into records at stamps that begin a line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The tests run eight hours east of UTC (a POSIX zone needs no zone files), so
// a stamp taken in UTC instead of local time shows.
[[maybe_unused]] const bool kZoneSet = [] {
    // A POSIX zone string reverses the sign, so "CST-8" means UTC+8. tzset makes localtime use the
    // zone before any test runs.
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();

// Whether text[at...] matches `pattern`, where '9' stands for any digit.
bool Matches(const std::string& text, size_t at, const char* pattern) {
    // A pattern that would run past the end of the text never matches. For example, Matches("x12",
    // 1, "99") is true, while Matches("x1", 1, "99") is false.
    const size_t length = strlen(pattern);
    if (at + length > text.size()) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[at + i];
        if (pattern[i] == '9' ? !(c >= '0' && c <= '9') : c != pattern[i]) return false;
    }
    return true;
}

// A time stamp as the log writes it, compared loosely: digits, not values.
constexpr char kStamp[] = "[9999-99-99 99:99:99]";
// sizeof counts the terminating NUL, so the stamp length is 21.
constexpr size_t kStampLength = sizeof kStamp - 1;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The file is read in binary so "\r\n" and embedded NULs survive. A missing file yields an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every time stamp replaced by "[T]".
std::string Unstamp(const std::string& text) {
    // This scans left to right and replaces stamps anywhere in the text, not only at the start of
    // a line.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (Matches(text, i, kStamp)) {
            out += "[T]";
            i += kStampLength;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The records of a log file: each starts with a time stamp at the start of a
// line (dumps span several lines).
std::vector<std::string> SplitRecords(const std::string& text) {
    std::vector<std::string> records;
    size_t begin = std::string::npos;
    for (size_t at = 0; at < text.size(); ++at) {
        // A record starts only at offset 0 or right after "\r\n", and only where a stamp follows,
        // so stamp-like digits inside a body do not split it. Any text before the first stamp is
        // dropped.
        if (!((at == 0 || (at >= 2 && text[at - 2] == '\r' && text[at - 1] == '\n')) && Matches(text, at, kStamp)))
            continue;
        if (begin != std::string::npos) records.push_back(text.substr(begin, at - begin));
        begin = at;
    }
    // The last record runs to the end of the text, so a record cut short without a final "\r\n" is
    // still returned.
    if (begin != std::string::npos) records.push_back(text.substr(begin));
    return records;
}

struct Shown {
    std::string caption;
    std::string text;
    unsigned type;
};

struct MessageRecorder {
    std::mutex mutex;
    std::vector<Shown> shown;

    // The handler may be called from any thread, hence the lock. A null caption is stored as
    // "(none)" so it is told apart from an empty one. Every call answers IDOK.
    static int Record(void* user, const char* caption, const char* text, unsigned type) {
        auto* self = static_cast<MessageRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->shown.push_back({caption ? caption : "(none)", text ? text : "", type});
        return IDOK;
    }
    // The exchange returns everything recorded so far and leaves the list empty, so each Take sees
    // only the boxes shown since the last one.
    std::vector<Shown> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(shown, {});
    }
};

struct SinkRecorder {
    std::mutex mutex;
    std::vector<std::string> records;
    std::vector<std::thread::id> threads;

    // The text is taken by its length, so embedded NULs are kept. The calling thread is stored so
    // tests can check which thread delivers.
    static void Sink(void* user, const char* text, int length) {
        auto* self = static_cast<SinkRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.emplace_back(text, static_cast<size_t>(length));
        self->threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Records() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};

std::string MakeDir(const std::string& path) {
    fs::create_directories(path);
    return path;
}

class LogTest : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place. The full mask lets every kind through unless a test
    // narrows it.
    void SetUp() override {
        char name[] = "/tmp/logtest.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << strerror(errno);
        dir_ = name;
        SetMessageBoxHandler(&MessageRecorder::Record, &messages_);
        CLog::SetLogOutMask(0xFFFFFFFFu);
    }

    // Closing comes first, so no record is written to or delivered from the directory after it is
    // removed.
    void TearDown() override {
        CLog::AfxUnInitLog();
        CLog::SetLogOut(nullptr, nullptr);
        CLog::SetLogOutMask(0xFFFFFFFFu);
        SetMessageBoxHandler(nullptr, nullptr);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // CLog appends to the file rather than truncating it, so tests compare only the bytes added
    // after a recorded size.
    void Open() { CLog::AfxInitLog(dir_.c_str(), "kvl.log"); }
    std::string LogPath() const { return dir_ + "/kvl.log"; }
    std::string Contents() const { return ReadFile(LogPath()); }

    std::string dir_;
    MessageRecorder messages_;
};

// ---------------------------------------------------------------------------
// Record layouts

TEST_F(LogTest, RecordLayoutsFollowTheWriterAndTheMask) {
    // 0xAB, then 0x01 to 0x20, then FE FF. The zero padding is never dumped by any case.
    const unsigned char bytes[40] = {0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                     0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                     0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0xFE, 0xFF, 0,    0,    0,    0,    0};
    // The 32 bytes 0x01 to 0x20, each written as "%02X ".
    const std::string row32 =
        "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 ";
    struct Case {
        const char* name;
        uint32_t outputMask;
        std::function<void()> write;
        std::string expected;  // stamps as "[T]"
    };
    // Each case sets its output mask, writes, and compares only what it appended. Dumps put one
    // byte on the first row and break after every index i with i % 32 == 0, then end with one more
    // "\r\n". With 33 bytes, index 32 ends its row, and the closing "\r\n" leaves an empty line.
    // With 35, FE FF form the last row. The "s" literals keep the embedded NUL, giving length 3. A
    // kind is written when it shares any bit with the output mask. Dump rows appear only when the
    // output mask holds a bit such as LOG_binerror, whatever the kind.
    const Case cases[] = {
        {"plain record", 0xFFFFFFFFu,
         [] { CLog::Writestr(0, CLog::LOG_general, "信息", "收到TLV数据报文,并回应网关!"); },
         "[T][信息]收到TLV数据报文,并回应网关!\r\n"},
        {"null title", 0xFFFFFFFFu, [] { CLog::Writestr(0, CLog::LOG_general, nullptr, "text"); }, "[T][]text\r\n"},
        {"null text", 0xFFFFFFFFu, [] { CLog::Writestr(0, CLog::LOG_general, "系统", nullptr); }, "[T][系统]\r\n"},
        {"null title and text", 0xFFFFFFFFu, [] { CLog::Writestr(0, CLog::LOG_general, nullptr, nullptr); },
         "[T][]\r\n"},
        {"Writestring takes the string's length", 0xFFFFFFFFu,
         [] { CLog::Writestring(0, CLog::LOG_general, "信息", "a\0b"s); }, "[T][信息]a\0b\r\n"s},
        {"WriteLog formats", 0xFFFFFFFFu,
         [] { CLog::WriteLog(0, CLog::LOG_Errorinfo, "错误", "code=%d name=%s %02X", 7, "网关", 0x5A); },
         "[T][错误]code=7 name=网关 5A\r\n"},
        {"WriteLog without title", 0xFFFFFFFFu, [] { CLog::WriteLog(0, CLog::LOG_general, nullptr, "%s", "abc"); },
         "[T][]abc\r\n"},
        {"a kind sharing one bit with the mask", CLog::LOG_general,
         [] { CLog::Writestr(0, CLog::LOG_bin | CLog::LOG_general, "t", "x"); }, "[T][t]x\r\n"},
        {"a kind sharing no bit with the mask", CLog::LOG_general,
         [&] {
             // None of these four kinds shares a bit with LOG_general, so all four calls,
             // including the dump heading, write nothing.
             CLog::Writestr(0, CLog::LOG_Errorinfo, "t", "x");
             CLog::Writestring(0, CLog::LOG_bin, "t", "x");
             CLog::WriteLog(0, CLog::LOG_HEART, "t", "x");
             CLog::DumpMem(0, CLog::LOG_bin, "t", bytes, 4);
         },
         ""},
        {"mask 0 writes nothing", 0,
         [&] {
             // With an output mask of 0 even an all-ones kind writes nothing.
             CLog::Writestr(1, 0xFFFFFFFFu, "t", "x");
             CLog::Writestring(1, 0xFFFFFFFFu, "t", "x");
             CLog::WriteLog(1, 0xFFFFFFFFu, "t", "x");
             CLog::DumpMem(1, 0xFFFFFFFFu, "t", bytes, 4);
         },
         ""},
        {"dump of 33 bytes", 0xFFFFFFFFu, [&] { CLog::DumpMem(0, 0x11, "发送", bytes, 33); },
         "[T][发送]:\r\nAB \r\n" + row32 + "\r\n\r\n"},
        {"dump of 35 bytes", 0xFFFFFFFFu, [&] { CLog::DumpMem(0, 0x11, "收到", bytes, 35); },
         "[T][收到]:\r\nAB \r\n" + row32 + "\r\nFE FF \r\n"},
        {"dump of 1 byte", 0xFFFFFFFFu, [&] { CLog::DumpMem(0, 0x11, "t", bytes, 1); }, "[T][t]:\r\nAB \r\n\r\n"},
        {"dump of nothing", 0xFFFFFFFFu,
         [&] {
             // A zero count, a null buffer and a negative count each give the heading plus a
             // single "\r\n".
             CLog::DumpMem(0, 0x11, "t", bytes, 0);
             CLog::DumpMem(0, 0x11, "t", nullptr, 5);
             CLog::DumpMem(0, 0x11, "t", bytes, -1);
         },
         "[T][t]:\r\n\r\n[T][t]:\r\n\r\n[T][t]:\r\n\r\n"},
        {"dump without a hex bit in the mask is its heading", CLog::LOG_general,
         [&] { CLog::DumpMem(0, CLog::LOG_general, "t", bytes, 33); }, "[T][t]:\r\n"},
        {"the hex bit comes from the output mask, not the kind", CLog::LOG_general | CLog::LOG_binerror,
         [&] { CLog::DumpMem(0, CLog::LOG_general, "t", bytes, 2); }, "[T][t]:\r\nAB \r\n01 \r\n"},
        {"a dump with a null title", 0xFFFFFFFFu, [&] { CLog::DumpMem(0, 0x11, nullptr, bytes, 1); },
         "[T][]:\r\nAB \r\n\r\n"},
    };

    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Contents().size();
        CLog::SetLogOutMask(c.outputMask);
        c.write();
        const std::string written = Contents().substr(before);
        EXPECT_EQ(Unstamp(written), c.expected);
    }
    // None of these writes may show a message box.
    EXPECT_TRUE(messages_.Take().empty());
}

TEST_F(LogTest, MaskFunctionsSetAndClearBits) {
    // Setting LOG_general and adding LOG_bin gives 0x11. Deleting LOG_general leaves 0x01, so
    // LOG_bin is 0x01 and LOG_general is 0x10. Deleting an unset bit such as LOG_Errorinfo changes
    // nothing.
    CLog::SetLogOutMask(CLog::LOG_general);
    CLog::AddLogOutMask(CLog::LOG_bin);
    EXPECT_EQ(CLog::GetLogOutMask(), 0x11u);
    CLog::DelLogOutMask(CLog::LOG_general);
    CLog::DelLogOutMask(CLog::LOG_Errorinfo);
    EXPECT_EQ(CLog::GetLogOutMask(), 0x01u);
}

TEST_F(LogTest, StampIsTheLocalTimeOfTheRecord) {
    Open();
    const time_t before = time(nullptr);
    CLog::Writestr(0, CLog::LOG_general, "t", "x");
    const time_t after = time(nullptr);
    const std::string line = Contents();
    ASSERT_TRUE(Matches(line, 0, kStamp)) << line;
    ASSERT_EQ(line.substr(kStampLength), "[t]x\r\n");
    bool matched = false;
    // The write may cross a second boundary, so every second from before to after is tried. The
    // zone is UTC+8, so a stamp taken in UTC would be eight hours off and match none.
    for (time_t t = before; t <= after && !matched; ++t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char stamp[64];
        strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &tm);
        matched = line.compare(0, strlen(stamp), stamp) == 0;
    }
    EXPECT_TRUE(matched) << line;
}

// ---------------------------------------------------------------------------
// Sink

TEST_F(LogTest, SinkGetsExactlyTheRecordsThatAskForIt) {
    // The sink is set before opening, and it receives only the records written while the log is
    // open.
    SinkRecorder sink;
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    Open();
    const unsigned char bytes[3] = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<void(int notify)> write;
    };
    const Case cases[] = {
        {"Writestr", [](int n) { CLog::Writestr(n, CLog::LOG_general, "信息", "收到"); }},
        {"Writestring", [](int n) { CLog::Writestring(n, CLog::LOG_general, "信息", "a\0b"s); }},
        {"WriteLog", [](int n) { CLog::WriteLog(n, CLog::LOG_general, "错误", "%d", 42); }},
        {"DumpMem", [&](int n) { CLog::DumpMem(n, CLog::LOG_bin, "发送", bytes, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // notify 0 writes to the file but not to the sink. Both 1 and 2 deliver the exact bytes
        // written to the file, including the stamp and the embedded NUL.
        for (int notify : {0, 1, 2}) {
            const size_t before = Contents().size();
            const size_t delivered = sink.Records().size();
            c.write(notify);
            const std::string written = Contents().substr(before);
            EXPECT_FALSE(written.empty());
            const std::vector<std::string> got = sink.Records();
            if (notify == 0) {
                EXPECT_EQ(got.size(), delivered);
            } else {
                ASSERT_EQ(got.size(), delivered + 1);
                EXPECT_EQ(got.back(), written);  // the same bytes, the same length
            }
        }
    }
    // Direct writes are delivered on the writing thread itself, here the test's thread.
    for (std::thread::id id : sink.threads) EXPECT_EQ(id, std::this_thread::get_id());

    // No sink, or a closed log: nothing is delivered.
    const size_t delivered = sink.Records().size();
    // A null callback disables delivery even with a user pointer set.
    CLog::SetLogOut(&sink, nullptr);
    CLog::Writestr(1, CLog::LOG_general, "t", "no sink");
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    // After closing, a record is neither written nor delivered.
    CLog::AfxUnInitLog();
    CLog::Writestr(1, CLog::LOG_general, "t", "closed");
    EXPECT_EQ(sink.Records().size(), delivered);
    EXPECT_EQ(Unstamp(Contents()).find("closed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(LogTest, FileOfTenMebibytesIsRenamedAtOpening) {
    struct Case {
        off_t size;
        bool renamed;
    };
    // 10485760 is 10 * 1024 * 1024. A file one byte smaller is appended to, while one of exactly
    // that size is renamed at opening and a new file is started.
    for (const Case& c : {Case{10485759, false}, Case{10485760, true}}) {
        SCOPED_TRACE(c.size);
        const std::string dir = MakeDir(dir_ + "/" + std::to_string(c.size));
        const std::string path = dir + "/kvl.log";
        // ftruncate gives the file its size without writing data.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);

        CLog::AfxInitLog(dir.c_str(), "kvl.log");
        CLog::Writestr(0, CLog::LOG_general, "t", "new");
        CLog::AfxUnInitLog();

        std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
        if (!c.renamed) {
            ASSERT_EQ(entries.size(), 1u);
            const std::string text = ReadFile(path);
            ASSERT_GT(text.size(), static_cast<size_t>(c.size));
            EXPECT_EQ(Unstamp(text.substr(c.size)), "[T][t]new\r\n");
        } else {
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(Unstamp(ReadFile(path)), "[T][t]new\r\n");
            // Directory order is unspecified, so the renamed file is taken to be the entry not
            // named kvl.log. Its name is fourteen digits, "_", then the log's name, and it keeps
            // the old size.
            const fs::path old = entries[0].path().filename() == "kvl.log" ? entries[1].path() : entries[0].path();
            EXPECT_TRUE(old.filename().string().size() == 22 &&
                        Matches(old.filename().string(), 0, "99999999999999_kvl.log"))
                << old;
            EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(c.size));
        }
    }
    EXPECT_TRUE(messages_.Take().empty());
}

// While open, a second AfxInitLog is ignored. Its directory is not created, and records keep going
// to the first file. Between close and the next open, records are dropped.
TEST_F(LogTest, SecondOpeningChangesNothingUntilClosed) {
    Open();
    CLog::Writestr(0, CLog::LOG_general, "t", "one");
    const std::string other = dir_ + "/other";
    CLog::AfxInitLog(other.c_str(), "other.log");
    CLog::Writestr(0, CLog::LOG_general, "t", "two");
    // The second opening must not have created its directory, because it had no effect.
    EXPECT_FALSE(fs::exists(other));
    CLog::AfxUnInitLog();
    CLog::Writestr(0, CLog::LOG_general, "t", "dropped");

    // Open again elsewhere: the missing directory is created (one level).
    CLog::AfxInitLog(other.c_str(), "other.log");
    // The directory "other" lies directly under dir_, so only one missing level is created here.
    CLog::Writestr(0, CLog::LOG_general, "t", "three");
    CLog::AfxUnInitLog();
    EXPECT_EQ(Unstamp(Contents()), "[T][t]one\r\n[T][t]two\r\n");
    EXPECT_EQ(Unstamp(ReadFile(other + "/other.log")), "[T][t]three\r\n");

    // And back to the first file, which is appended to.
    Open();
    // Reopening the first file appends after "two" and does not rename or truncate, because the
    // file is far below the size limit.
    CLog::Writestr(0, CLog::LOG_general, "t", "four");
    EXPECT_EQ(Unstamp(Contents()), "[T][t]one\r\n[T][t]two\r\n[T][t]four\r\n");
    EXPECT_TRUE(messages_.Take().empty());
}

// A directory of exactly `length` characters below `base`, all of it made.
std::string NestedDirectory(const std::string& base, size_t length) {
    // Components are at most 200 characters, since a single name may not be much longer. The minus
    // one leaves room for the "/". For example, with base length 10 and length 215, the path grows
    // 10 → 211 → 215.
    std::string path = base;
    while (path.size() < length) {
        const size_t part = std::min<size_t>(200, length - path.size() - 1);
        path += "/" + std::string(part ? part : 1, 'd');
    }
    // If the path lands one short, a "/d" is added and the resize cuts the "d". The trailing "/"
    // then becomes "e", so the path still ends in a name of one character.
    path.resize(length);
    if (path.back() == '/') path.back() = 'e';
    fs::create_directories(path);
    return path;
}

// Each failure shows exactly one box with the caption "错误" and MB_OK | MB_ICONERROR. The text
// holds the failing step's message with the errno appended. Failures at the file add "\r\n" and
// the full path. The log stays closed afterwards, so the "lost" record goes nowhere.
TEST_F(LogTest, OpeningFailuresAreShownAndLeaveTheLogClosed) {
    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::string>()> target;  // directory, file name
        std::function<std::string(const std::string& path)> message;
    };
    const std::string base = dir_;
    const Case cases[] = {
        {"directory longer than the path limit",
         [&] {
             // The directory alone exceeds PATH_MAX, so the failure is at the directory step.
             return std::pair{base + "/" + std::string(PATH_MAX, 'd'), "kvl.log"s};
         },
         [](const std::string&) { return "创建日志文件夹失败!Error=36"s; }},
        {"directory at the path limit, file beyond it",
         [&] {
             // The directory of PATH_MAX - 1 characters exists, but adding "/kvl.log" exceeds the
             // limit, so the failure moves to opening the file.
             return std::pair{NestedDirectory(base + "/long", PATH_MAX - 1), "kvl.log"s};
         },
         [](const std::string& path) { return "打开日志文件失败!Error=36\r\n" + path; }},
        {"parent directory missing",
         [&] {
             return std::pair{base + "/a/b", "kvl.log"s};
         },
         [](const std::string&) { return "创建日志文件夹失败!Error=2"s; }},
        {"directory is a file",
         [&] {
             // A regular file sits where the directory should be.
             std::ofstream(base + "/plain") << "x";
             return std::pair{base + "/plain", "kvl.log"s};
         },
         [](const std::string&) { return "创建日志文件夹失败!Error=17"s; }},
        {"log file is a directory",
         [&] {
             MakeDir(base + "/d/kvl.log");
             return std::pair{base + "/d", "kvl.log"s};
         },
         [](const std::string& path) { return "打开日志文件失败!Error=21\r\n" + path; }},
        {"log file cannot be created",
         [&] {
             // The directory exists, but the file name includes a missing subdirectory, so
             // creating the file fails.
             return std::pair{base, "none/kvl.log"s};
         },
         [](const std::string& path) { return "创建日志文件失败!Error=2\r\n" + path; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [directory, fileName] = c.target();
        CLog::AfxInitLog(directory.c_str(), fileName.c_str());
        CLog::Writestr(0, CLog::LOG_general, "t", "lost");
        const std::vector<Shown> shown = messages_.Take();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "错误");
        EXPECT_EQ(shown[0].text, c.message(directory + "/" + fileName));
        EXPECT_EQ(shown[0].type, static_cast<unsigned>(MB_OK | MB_ICONERROR));

        // The log stayed closed: the next opening takes effect.
        const std::string good = dir_ + "/good" + std::to_string(n++);
        // That this opening takes effect proves the failed one left the log closed. n gives each
        // case its own directory.
        CLog::AfxInitLog(good.c_str(), "kvl.log");
        CLog::Writestr(0, CLog::LOG_general, "t", "kept");
        CLog::AfxUnInitLog();
        EXPECT_EQ(Unstamp(ReadFile(good + "/kvl.log")), "[T][t]kept\r\n");
    }
}

TEST_F(LogTest, TraceBufShowsOrWritesNothingAndTheDialogShowsTheBytes) {
    Open();
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    // TRACE_BUF neither shows a box nor writes to the file.
    CLog::TRACE_BUF("帧", bytes, 3);
    EXPECT_TRUE(messages_.Take().empty());
    // The dialog text is the title, "(len=N)", and each byte as "%02X ". A null title and buffer
    // give just "(len=0)". These calls write nothing to the file either.
    CLog::TRACE_BUF_DLG("帧", bytes, 3);
    CLog::TRACE_BUF_DLG(nullptr, nullptr, 0);
    const std::vector<Shown> shown = messages_.Take();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "帧(len=3)01 AB FF ");
    EXPECT_EQ(shown[0].type, static_cast<unsigned>(MB_OK));
    EXPECT_EQ(shown[1].text, "(len=0)");
    EXPECT_EQ(Contents(), "");
}

// ---------------------------------------------------------------------------
// Records too long for their block

TEST_F(LogTest, OverlongRecordsAreCutAndStillEndTheLine) {
    // The sink shows that a cut record is delivered exactly as written.
    SinkRecorder sink;
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    Open();
    const std::string ascii(5000, 'x');
    std::string wide;
    // 2000 three-byte characters make 6000 bytes, well past the 4095-byte record of WriteLog.
    for (int i = 0; i < 2000; ++i) wide += "错";  // three bytes each
    std::vector<unsigned char> bytes(2000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // The text is larger than any block, so Writestr must cut it too.
    const std::string huge(2 * 1024 * 1024 + 1, 'h');  // more than any block holds
    std::string hugeWide;
    while (hugeWide.size() < huge.size()) hugeWide += "错";

    struct Case {
        const char* name;
        std::function<void()> write;
        // A length of 0 is used where a cut at a UTF-8 character boundary makes the exact size
        // vary.
        size_t length;  // the record's exact length, or 0 for "at most maxLength"
        size_t maxLength;
        std::string textChar;  // the text is whole repetitions of this
    };
    // Formatted records are cut to 4095 bytes and Writestr records to 4096. Both still end with
    // "\r\n". UTF-8 text is cut only between whole characters, as the textChar check proves.
    const Case cases[] = {
        {"WriteLog ASCII text", [&] { CLog::WriteLog(1, CLog::LOG_general, "t", "%s", ascii.c_str()); }, 4095, 4095,
         "x"},
        {"WriteLog UTF-8 text", [&] { CLog::WriteLog(1, CLog::LOG_general, "t", "%s", wide.c_str()); }, 0, 4095, "错"},
        {"WriteLog title", [&] { CLog::WriteLog(1, CLog::LOG_general, ascii.c_str(), "text"); }, 4095, 4095, ""},
        {"Writestr text beyond any block", [&] { CLog::Writestr(1, CLog::LOG_general, "t", huge.c_str()); }, 4096, 4096,
         "h"},
        {"Writestr UTF-8 text beyond any block", [&] { CLog::Writestr(1, CLog::LOG_general, "t", hugeWide.c_str()); },
         0, 4096, "错"},
        {"DumpMem", [&] { CLog::DumpMem(1, CLog::LOG_bin, "t", bytes.data(), 2000); }, 0, 4096, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Contents().size();
        c.write();
        CLog::Writestr(1, CLog::LOG_general, "t", "after");
        const std::string written = Contents().substr(before);
        const std::vector<std::string> records = SplitRecords(written);
        // The "after" record must be a separate second record, so the cut record ended its line.
        ASSERT_EQ(records.size(), 2u);
        const std::string& record = records[0];
        if (c.length) {
            EXPECT_EQ(record.size(), c.length);
        }
        EXPECT_LE(record.size(), c.maxLength);
        // The record must reach within 39 bytes of the limit, so a cut far short of the block's
        // end fails.
        EXPECT_GT(record.size(), c.maxLength - 40);  // cut at the block's end, not much before
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record.substr(record.size() - 2), "\r\n");
        EXPECT_EQ(Unstamp(records[1]), "[T][t]after\r\n");
        // The second-to-last delivery is the cut record and the last is "after".
        EXPECT_EQ(sink.Records().at(sink.Records().size() - 2), record);
        if (!c.textChar.empty()) {
            // This skips "[T][t]" and drops the trailing "\r\n", leaving only the body.
            const std::string text = Unstamp(record).substr(strlen("[T][t]"));
            const std::string body = text.substr(0, text.size() - 2);
            ASSERT_EQ(body.size() % c.textChar.size(), 0u);
            for (size_t i = 0; i < body.size(); i += c.textChar.size()) {
                ASSERT_EQ(body.compare(i, c.textChar.size(), c.textChar), 0) << "at " << i;
            }
        }
    }

    // The dump holds the first bytes in order, one in the first row and 32 in
    // every later one.
    const std::vector<std::string> records = SplitRecords(Contents());
    // getline splits on "\n", so each row keeps its "\r". The closing empty line is just "\r",
    // which ends the loop.
    const std::string dump = Unstamp(records[records.size() - 2]);
    std::istringstream rows(dump);
    std::string row;
    std::getline(rows, row);
    EXPECT_EQ(row, "[T][t]:\r");
    size_t next = 0;
    for (int r = 0; std::getline(rows, row) && row != "\r"; ++r) {
        ASSERT_EQ(row.back(), '\r');
        // Each byte takes three characters, "%02X ", plus the "\r": e.g. a row of 33 characters
        // holds 10 bytes.
        const size_t count = (row.size() - 1) / 3;
        if (r == 0) {
            EXPECT_EQ(count, 1u);
        } else {
            EXPECT_LE(count, 32u);
        }
        for (size_t i = 0; i < count; ++i, ++next) {
            char piece[4];
            snprintf(piece, sizeof piece, "%02X ", bytes[next]);
            ASSERT_EQ(row.compare(i * 3, 3, piece), 0) << "byte " << next;
        }
    }
    // Three characters per byte in a block of about 4096 bytes fits roughly 1300 bytes, so the
    // dump is cut but is far from empty.
    EXPECT_GT(next, 1000u);
    EXPECT_LT(next, 2000u);
}

// ---------------------------------------------------------------------------
// Failed writes

TEST_F(LogTest, WritesToAFullDeviceLoseOnlyTheirRecords) {
    // Writes to /dev/full fail with ENOSPC. Each case covers one way of reaching it: the device
    // itself, or a symlink to it.
    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::string>()> target;
    };
    const std::string base = dir_;
    const Case cases[] = {
        {"/dev/full itself",
         [] {
             return std::pair{"/dev"s, "full"s};
         }},
        {"a link to /dev/full",
         [&] {
             const std::string dir = MakeDir(base + "/full");
             EXPECT_EQ(symlink("/dev/full", (dir + "/kvl.log").c_str()), 0);
             return std::pair{dir, "kvl.log"s};
         }},
    };
    // This skips where the device is missing or not writable.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    const unsigned char bytes[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkRecorder sink;
        CLog::SetLogOut(&sink, &SinkRecorder::Sink);
        const auto [directory, fileName] = c.target();
        CLog::AfxInitLog(directory.c_str(), fileName.c_str());
        for (int i = 0; i < 50; ++i) {
            CLog::Writestr(1, CLog::LOG_general, "t", "x");
            CLog::WriteLog(1, CLog::LOG_general, "t", "%d", i);
            CLog::DumpMem(1, CLog::LOG_bin, "t", bytes, 4);
        }
        CLog::AfxUnInitLog();
        // 50 rounds of three writes give 150 deliveries. Failed writes still reach the sink and
        // show no box.
        EXPECT_EQ(sink.Records().size(), 150u);  // the sink still sees them
        EXPECT_TRUE(messages_.Take().empty());   // and nobody is bothered
        // The sink lives only for this iteration, so it is removed before it is destroyed.
        CLog::SetLogOut(nullptr, nullptr);
    }
    // The log works as before on a file that takes its records.
    Open();
    CLog::Writestr(0, CLog::LOG_general, "t", "fine");
    EXPECT_EQ(Unstamp(Contents()), "[T][t]fine\r\n");
}

// Lowers the file size limit for the whole process while it lives.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. SIGXFSZ is ignored so that going past the limit makes write
    // fail or write short instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    // lifted_ makes a second call, including the one from the destructor, do nothing. The saved
    // limit and the previous SIGXFSZ disposition are restored together.
    void Lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
    bool ok_ = false;
    bool lifted_ = false;
};

TEST_F(LogTest, RecordCutShortByTheFileLimitLeavesTheNextOnItsOwnLine) {
    SinkRecorder sink;
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    Open();
    CLog::Writestr(1, CLog::LOG_general, "t", "first");
    const std::string first = Contents();
    {
        // The limit is 10 bytes past the first record, so the second record is written only in
        // part.
        FileSizeLimit limit(first.size() + 10);
        ASSERT_TRUE(limit.ok());
        CLog::Writestr(1, CLog::LOG_general, "t", "second, longer than ten bytes");
        CLog::Writestr(1, CLog::LOG_general, "t", "third, lost whole");
        // The limit is lifted before the fourth record so that it can be written in full.
        limit.Lift();
        CLog::Writestr(1, CLog::LOG_general, "t", "fourth");
    }
    const std::vector<std::string> delivered = sink.Records();
    ASSERT_EQ(delivered.size(), 4u);
    // The file holds the first record, the first 10 bytes of the second, and a "\r\n" added before
    // the fourth, so the fourth starts its own line. The third is lost whole, yet all four reach
    // the sink.
    EXPECT_EQ(Contents(), first + delivered[1].substr(0, 10) + "\r\n" + delivered[3]);
    EXPECT_TRUE(messages_.Take().empty());
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(LogTest, RecordsOfConcurrentWritersStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    std::atomic<int> delivered{0};
    // The counter is atomic because every writer thread delivers on its own.
    CLog::SetLogOut(&delivered, [](void* user, const char*, int) { ++*static_cast<std::atomic<int>*>(user); });
    Open();

    // Lengths vary from 0 to 199, and the letter marks the thread. For example, t = 1 and n = 2
    // give 45 "b"s.
    auto text = [](int t, int n) { return std::string(static_cast<size_t>((t * 31 + n * 7) % 200), 'a' + t); };
    auto dumped = [](int n) {
        // A dump of n % 70 bytes with values n + i, wrapping at 256.
        std::vector<unsigned char> v(static_cast<size_t>(n % 70));
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(n + i);
        return v;
    };
    // What record n of thread t looks like, stamp as "[T]".
    auto expected = [&](int t, int n) {
        // The expected text mirrors the writer's switch. Dumps break after index 0 and every 32nd,
        // then end with "\r\n".
        const std::string title = "w" + std::to_string(t) + " " + std::to_string(n);
        switch (n % 4) {
            case 0:
            case 1: return "[T][" + title + "]" + text(t, n) + "\r\n";
            case 2: return "[T][" + title + "]" + std::to_string(n) + ":" + text(t, n) + "\r\n";
            default: {
                std::string r = "[T][" + title + "]:\r\n";
                const std::vector<unsigned char> v = dumped(n);
                char piece[4];
                for (size_t i = 0; i < v.size(); ++i) {
                    snprintf(piece, sizeof piece, "%02X ", v[i]);
                    r += piece;
                    if (i % 32 == 0) r += "\r\n";
                }
                return r + "\r\n";
            }
        }
    };

    std::atomic<bool> stop{false};
    // Flipping LOG_HEART, a bit no writer uses, must neither drop nor split any record while the
    // mask changes.
    std::thread toggler([&] {
        while (!stop.load()) {
            CLog::AddLogOutMask(CLog::LOG_HEART);
            CLog::DelLogOutMask(CLog::LOG_HEART);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kRecords; ++n) {
                const std::string title = "w" + std::to_string(t) + " " + std::to_string(n);
                switch (n % 4) {
                    case 0: CLog::Writestr(1, CLog::LOG_general, title.c_str(), text(t, n).c_str()); break;
                    case 1: CLog::Writestring(1, CLog::LOG_general, title.c_str(), text(t, n)); break;
                    case 2: CLog::WriteLog(1, CLog::LOG_general, title.c_str(), "%d:%s", n, text(t, n).c_str()); break;
                    default: {
                        const std::vector<unsigned char> v = dumped(n);
                        CLog::DumpMem(1, CLog::LOG_bin, title.c_str(), v.data(), static_cast<int>(v.size()));
                    }
                }
            }
        });
    }
    for (std::thread& w : writers) w.join();
    stop = true;
    toggler.join();

    const std::vector<std::string> records = SplitRecords(Contents());
    // 4 × 300 = 1200 records, all whole, with none lost or merged.
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
    std::vector<int> next(kThreads, 0);
    for (const std::string& record : records) {
        int t = -1, n = -1;
        // The title carries the thread and the record number, so each record can be traced to its
        // writer.
        ASSERT_EQ(sscanf(Unstamp(record).c_str(), "[T][w%d %d]", &t, &n), 2) << record;
        ASSERT_TRUE(t >= 0 && t < kThreads) << record;
        // Each thread's records appear whole and in the order it wrote them.
        ASSERT_EQ(n, next[t]) << record;
        ASSERT_EQ(Unstamp(record), expected(t, n));
        ++next[t];
    }
    EXPECT_EQ(delivered.load(), kThreads * kRecords);
}

// Each of 40 cycles opens, waits for 20 more deliveries or the 60-second deadline, and closes.
// Records written while closed are dropped, but any that reach the file must be whole.
TEST_F(LogTest, OpeningAndClosingWhileOthersWriteKeepsRecordsWhole) {
    // Counts the records that reached the sink, that is, went out while open.
    std::atomic<long> delivered{0};
    CLog::SetLogOut(&delivered, [](void* user, const char*, int) { ++*static_cast<std::atomic<long>*>(user); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            for (long n = 0; !stop.load(); ++n) {
                // The body is "t n" followed by n % 100 "z"s, so each record carries its own
                // length check.
                CLog::WriteLog(1, CLog::LOG_general, "w", "%d %ld %s", t, n, std::string(n % 100, 'z').c_str());
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int cycle = 0; cycle < 40; ++cycle) {
        Open();
        // Let some records through before closing again.
        const long target = delivered.load() + 20;
        while (delivered.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        CLog::AfxUnInitLog();
    }
    stop = true;
    for (std::thread& w : writers) w.join();

    const std::vector<std::string> records = SplitRecords(Contents());
    EXPECT_GT(records.size(), 0u);
    for (const std::string& record : records) {
        // "[T][w]<thread> <number> <number % 100 times z>\r\n"
        int t = -1, used = 0;
        long n = -1;
        const std::string text = Unstamp(record);
        // %n stores how many characters were read, so the rest can be compared exactly.
        ASSERT_EQ(sscanf(text.c_str(), "[T][w]%d %ld%n", &t, &n, &used), 2) << record;
        ASSERT_TRUE((t == 0 || t == 1) && n >= 0) << record;
        EXPECT_EQ(text.substr(static_cast<size_t>(used)),
                  " " + std::string(static_cast<size_t>(n % 100), 'z') + "\r\n");
    }
}

// ---------------------------------------------------------------------------
// Delivery queue

char* RecordBlock(const std::string& text) {
    // A 64-byte pool block holding the text bytes, handed to PostLogRecord, which takes charge of
    // the block.
    char* block = AppMempools::Alloc(64);
    AppMempools::Memcpy(block, text.data(), static_cast<uint32_t>(text.size()));
    return block;
}

TEST_F(LogTest, QueuedRecordsReachTheSinkOnTheQueuesThreadOrAreFreedAtClosing) {
    SinkRecorder sink;
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    // Before any opening there is no queue, so pumping delivers nothing and returns 0.
    EXPECT_EQ(CLog::PumpLogRecords(), 0);  // no queue yet
    Open();
    // Enough free blocks of the class that the test takes none from a slab.
    std::vector<char*> warm;
    // Allocating and freeing eight blocks stocks the 64-byte free list, so the free count then
    // measures only the blocks this test posts.
    for (int i = 0; i < 8; ++i) warm.push_back(AppMempools::Alloc(64));
    for (char* block : warm) AppMempools::Free(block);
    const uint32_t freeBefore = AppMempools::GetClassFreeCount(64);

    // Posted from another thread, pumped on this one.
    std::thread poster([] {
        // Posting from another thread returns 1. Pumping from a thread other than the one that
        // opened the log returns 0 and delivers nothing.
        EXPECT_EQ(CLog::PostLogRecord(RecordBlock("one")), 1);
        EXPECT_EQ(CLog::PostLogRecord(RecordBlock("two")), 1);
        EXPECT_EQ(CLog::PumpLogRecords(), 0);  // not the queue's thread
    });
    poster.join();
    // Pumping on the thread that opened the log returns the count, delivers in post order on that
    // thread, and frees each block.
    EXPECT_EQ(CLog::PumpLogRecords(), 2);
    EXPECT_EQ(sink.Records(), (std::vector<std::string>{"one", "two"}));
    for (std::thread::id id : sink.threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(AppMempools::GetClassFreeCount(64), freeBefore);  // both blocks back

    // Without a sink the block is only freed.
    CLog::SetLogOut(nullptr, nullptr);
    // Without a sink, pumping still counts and frees the block.
    CLog::PostLogRecord(RecordBlock("three"));
    EXPECT_EQ(CLog::PumpLogRecords(), 1);
    EXPECT_EQ(AppMempools::GetClassFreeCount(64), freeBefore);

    // Closing frees what is still queued and delivers none of it.
    CLog::SetLogOut(&sink, &SinkRecorder::Sink);
    // Closing frees both queued blocks undelivered, so the sink keeps only its two records and a
    // later pump finds nothing.
    CLog::PostLogRecord(RecordBlock("four"));
    CLog::PostLogRecord(RecordBlock("five"));
    CLog::AfxUnInitLog();
    EXPECT_EQ(AppMempools::GetClassFreeCount(64), freeBefore);
    EXPECT_EQ(CLog::PumpLogRecords(), 0);
    EXPECT_EQ(sink.Records().size(), 2u);

    // No queue: a posted block is freed at once.
    EXPECT_EQ(CLog::PostLogRecord(RecordBlock("six")), 0);
    // Once closed, a posted block is freed at once and 0 is returned. A null block also gives 0.
    EXPECT_EQ(AppMempools::GetClassFreeCount(64), freeBefore);
    EXPECT_EQ(CLog::PostLogRecord(nullptr), 0);
}

}  // namespace
