/*
 * Tests the utilkit platform helpers: module folder lookup, folder creation and removal, message
 * text handed to a pluggable handler, dated log lines, GUID and mask text, and message pumping
 * over a window queue. Small helpers at the top read the executable's own path, read and write
 * whole files, and check text against a character form. The TempDir fixture gives each test a
 * fresh folder that TearDown removes, and Tree builds on it with files and symlinks that point
 * outside. The message tests install a recording handler and reset it to null before checking.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iportlink/MessageBox.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"
#include "winq/WndMsgQueue.h"

namespace fs = std::filesystem;

namespace {

// Reads the /proc/self/exe link; readlink adds no terminator, so the string is built from the
// returned length, and a failure gives an empty string.
std::string Executable() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Keeps everything before the last slash, so "/opt/app/run" gives "/opt/app"; a name with no slash
// comes back whole.
std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates, and binary mode keeps "\r\n" and multibyte text byte for byte.
void Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Whether `text` matches `form`, character by character: '9' a decimal
// digit, 'X' an upper-case hexadecimal digit, 'x' a lower-case one, '8' one
// of 8, 9, A, B; anything else stands for itself.
bool Matches(const std::string& text, const std::string& form) {
    // The length check comes first so every text[i] below is in range; for example Matches("4a",
    // "4x") is true and Matches("4A", "4x") is false.
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = text[i];
        bool ok;
        switch (form[i]) {
            case '9': ok = c >= '0' && c <= '9'; break;
            case 'X': ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); break;
            case 'x': ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); break;
            case '8': ok = c == '8' || c == '9' || c == 'A' || c == 'B'; break;
            default: ok = c == form[i]; break;
        }
        if (!ok) return false;
    }
    return true;
}

// The time stamp that starts a dated line.
constexpr const char* kStamp = "[9999-99-99 99:99:99]";

// A temporary folder, removed afterwards.
class TempDir : public testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the name of the folder it
    // created.
    void SetUp() override {
        char pattern[] = "/tmp/utilkit-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string m_dir;
};

// A global whose address lies in the executable's own data, not in any library.
int g_objectInTheExecutable = 0;

TEST(GetModulePath, NullAndAddressesInsideModulesNameTheirFolders) {
    const std::string exeFolder = FolderOf(Executable());
    ASSERT_FALSE(exeFolder.empty());
    EXPECT_EQ(GetModulePath(nullptr), exeFolder);
    EXPECT_EQ(GetModulePath(), exeFolder);
    EXPECT_EQ(GetModulePath(&g_objectInTheExecutable), exeFolder);

    // An address inside libutilkit.so names the library's folder, whatever the
    // executable's; a C library function names the C library's.
    Dl_info info{};
    // dladdr finds the file that holds StringToBool; realpath resolves that name, which may be
    // relative or a symlink, before it is compared.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&CIni::StringToBool), &info), 0);
    char* real = realpath(info.dli_fname, nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(GetModulePath(reinterpret_cast<void*>(&CIni::StringToBool)), FolderOf(real));
    free(real);
    // write comes from the C library, and the check at the end confirms that this really is a
    // different folder from the executable's.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&write), &info), 0);
    real = realpath(info.dli_fname, nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(GetModulePath(reinterpret_cast<void*>(&write)), FolderOf(real));
    EXPECT_NE(FolderOf(real), exeFolder);
    free(real);

    // Every folder returned is absolute and has no trailing slash.
    for (const std::string& folder : {GetModulePath(nullptr), GetModulePath(reinterpret_cast<void*>(&write))}) {
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.front(), '/');
        EXPECT_NE(folder.back(), '/');
    }

    // Memory of no module: the heap, the stack.
    int onTheStack = 0;
    auto onTheHeap = std::make_unique<int>(0);
    // Addresses on the stack or heap belong to no module and give an empty string.
    EXPECT_EQ(GetModulePath(&onTheStack), "");
    EXPECT_EQ(GetModulePath(onTheHeap.get()), "");
}

// ---------------------------------------------------------------------------
// Folders

TEST_F(TempDir, CreateDirMakesEveryMissingFolder) {
    // A regular file in the way must yield ENOTDIR and stay unchanged.
    Write(m_dir + "/file", "x");
    // The cases show that an existing folder, a trailing slash and doubled slashes all succeed,
    // while a file on the path or an empty path fails with the given errno.
    struct Case {
        std::string path;
        int result;
        int error;  // errno on failure
    } cases[] = {
        {m_dir + "/a/b/c", 1, 0}, {m_dir + "/a/b/c", 1, 0},      {m_dir + "/a/b/", 1, 0},
        {m_dir + "//d//e", 1, 0}, {m_dir + "/file", 0, ENOTDIR}, {m_dir + "/file/sub", 0, ENOTDIR},
        {"", 0, ENOENT},
    };
    for (const Case& c : cases) {
        // Cleared first so that a stale errno from an earlier case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(CreateDir(c.path.c_str()), c.result) << c.path;
        if (c.result) {
            EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
    EXPECT_EQ(CreateDir(nullptr), 0);
    EXPECT_EQ(Read(m_dir + "/file"), "x");
}

// A tree with files, folders and links that point out of it.
class Tree : public TempDir {
protected:
    // Builds tree/f1, tree/.hidden, tree/sub/f2, tree/sub/deeper/f3, an empty folder, a link from
    // tree/linkToFolder to outside and a link from tree/sub/linkToFile to outside/keep; outside
    // holds only keep.
    void SetUp() override {
        TempDir::SetUp();
        m_tree = m_dir + "/tree";
        m_outside = m_dir + "/outside";
        ASSERT_EQ(CreateDir((m_tree + "/sub/deeper").c_str()), 1);
        ASSERT_EQ(CreateDir((m_tree + "/empty").c_str()), 1);
        ASSERT_EQ(CreateDir(m_outside.c_str()), 1);
        Write(m_tree + "/f1", "1");
        Write(m_tree + "/.hidden", "h");
        Write(m_tree + "/sub/f2", "2");
        Write(m_tree + "/sub/deeper/f3", "3");
        Write(m_outside + "/keep", "k");
        ASSERT_EQ(symlink(m_outside.c_str(), (m_tree + "/linkToFolder").c_str()), 0);
        ASSERT_EQ(symlink((m_outside + "/keep").c_str(), (m_tree + "/sub/linkToFile").c_str()), 0);
    }
    // If removal had followed a link, keep would be gone or outside would no longer hold exactly
    // one entry.
    void ExpectOutsideIntact() const {
        EXPECT_EQ(Read(m_outside + "/keep"), "k");
        EXPECT_EQ(std::distance(fs::directory_iterator(m_outside), fs::directory_iterator()), 1);
    }

    std::string m_tree;
    std::string m_outside;
};

TEST_F(Tree, DeleteDirRemovesTheFolderButFollowsNoLink) {
    EXPECT_EQ(DeleteDir(m_tree.c_str()), 1);
    // symlink_status is used so that even a leftover link at that path would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree)));
    ExpectOutsideIntact();
    EXPECT_EQ(DeleteDir(m_tree.c_str()), 0);  // no longer there
}

TEST_F(Tree, ClearDirEmptiesTheFolderButFollowsNoLink) {
    // A trailing slash is accepted, and is_empty shows that dot files are removed too.
    EXPECT_EQ(ClearDir((m_tree + "/").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(m_tree));
    EXPECT_TRUE(fs::is_empty(m_tree));
    ExpectOutsideIntact();
    EXPECT_EQ(ClearDir(m_tree.c_str()), 1);  // already empty
}

TEST_F(Tree, RefusesWhatIsNotARealFolder) {
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(m_outside.c_str(), link.c_str()), 0);
    // An absent path, a regular file, a link to a folder with or without a trailing slash, and an
    // empty path are all refused by both calls.
    for (const std::string& path : {m_dir + "/absent", m_tree + "/f1", link, link + "/", std::string()}) {
        EXPECT_EQ(DeleteDir(path.c_str()), 0) << path;
        EXPECT_EQ(ClearDir(path.c_str()), 0) << path;
    }
    EXPECT_EQ(DeleteDir(nullptr), 0);
    EXPECT_EQ(ClearDir(nullptr), 0);
    EXPECT_EQ(Read(m_tree + "/f1"), "1");
    ExpectOutsideIntact();
    // The refused link itself is left in place.
    EXPECT_TRUE(fs::is_symlink(link));
}

// ---------------------------------------------------------------------------
// Messages

struct Shown {
    std::string caption;
    std::string text;
    unsigned type;
};

// Appends each call to the vector passed as user, records a null caption as "(null)" and a null
// text as "", and returns IDNO so the tests can see ShowMessage pass the handler's answer back.
int Record(void* user, const char* caption, const char* text, unsigned type) {
    static_cast<std::vector<Shown>*>(user)->push_back({caption ? caption : "(null)", text ? text : "", type});
    return IDNO;
}

TEST(ShowMessage, FormatsAndHandsTheTextToTheMessageHandler) {
    std::vector<Shown> shown;
    SetMessageBoxHandler(Record, &shown);
    EXPECT_EQ(ShowMessage(nullptr, "错误", MB_YESNO | MB_ICONQUESTION, "端口 %d 打开失败: %s", 3, "busy"), IDNO);
    // An arbitrary first argument shows that it plays no part in what reaches the handler.
    EXPECT_EQ(ShowMessage(reinterpret_cast<void*>(0x1234), nullptr, MB_OK, "%s", "plain"), IDNO);
    // Cut to 1023 bytes, never inside a character.
    const std::string long1 = "a" + [] {
        // 400 characters of three bytes each, so long1 is 1 + 1200 = 1201 bytes.
        std::string s;
        for (int i = 0; i < 400; ++i) s += "错";
        return s;
    }();
    ShowMessage(nullptr, "c", MB_OK, "%s", long1.c_str());
    const std::string long2(2000, 'x');
    ShowMessage(nullptr, "c", MB_OK, "%s", long2.c_str());
    // Reset so the handler no longer writes into this test's vector once it goes out of scope.
    SetMessageBoxHandler(nullptr, nullptr);

    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].caption, "错误");
    EXPECT_EQ(shown[0].text, "端口 3 打开失败: busy");
    EXPECT_EQ(shown[0].type, static_cast<unsigned>(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(shown[1].caption, "(null)");
    EXPECT_EQ(shown[1].text, "plain");
    // 1023 bytes would be the 'a', 340 whole characters (1021 bytes) and two bytes of the next, so
    // the cut falls back to 1 + 3 * 340 = 1021 bytes.
    EXPECT_EQ(shown[2].text, long1.substr(0, 1 + 3 * 340));
    EXPECT_EQ(shown[3].text, long2.substr(0, 1023));
}

TEST(ThrowMessageDeathTest, ShowsTheTextThenEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started copy of the test program,
    // which must exit with code 1 after writing "caption: text" to standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default handler writes the message to standard error.
    EXPECT_EXIT(ThrowMessage("系统", "无法继续: %d", 42), testing::ExitedWithCode(1), "系统: 无法继续: 42");
}

// ---------------------------------------------------------------------------
// Dated lines

TEST_F(TempDir, LogWritePathAppendsDatedLines) {
    const std::string file = m_dir + "/app.log";
    EXPECT_EQ(LogWritePath(file.c_str(), "first %d", 1), 1);
    EXPECT_EQ(LogWritePath(file.c_str(), "%s", "第二"), 1);
    const std::string content = Read(file);
    // Each line is a 21-byte stamp, the text and "\r\n"; "第二" is 6 bytes in UTF-8, so the total is
    // 42 + 9 + 8 = 59.
    ASSERT_EQ(content.size(), 2 * 21 + std::string("first 1\r\n第二\r\n").size());
    EXPECT_TRUE(Matches(content.substr(0, 21), kStamp)) << content;
    // The text follows its stamp at offset 21, the second stamp starts at 21 + 9 = 30, and its
    // text at 51.
    EXPECT_EQ(content.substr(21, 9), "first 1\r\n");
    EXPECT_TRUE(Matches(content.substr(30, 21), kStamp)) << content;
    EXPECT_EQ(content.substr(51), "第二\r\n");

    // A missing folder is not created, and the call returns 0.
    EXPECT_EQ(LogWritePath((m_dir + "/no/such/folder.log").c_str(), "x"), 0);
    EXPECT_EQ(LogWritePath(nullptr, "x"), 0);
}

TEST_F(TempDir, LogWritePathStartsALargeFileAnew) {
    const std::string file = m_dir + "/big.log";
    // A file of exactly 0x300000 bytes is kept and appended to, while one byte more is emptied
    // before the new line is written.
    struct Case {
        size_t size;
        bool emptied;
    } cases[] = {{0x300000, false}, {0x300001, true}};
    for (const Case& c : cases) {
        Write(file, std::string(c.size, 'z'));
        EXPECT_EQ(LogWritePath(file.c_str(), "new"), 1);
        const std::string content = Read(file);
        // A 21-byte stamp plus "new\r\n".
        const size_t lineSize = 21 + 5;
        EXPECT_EQ(content.size(), (c.emptied ? 0 : c.size) + lineSize) << c.size;
        EXPECT_EQ(content.substr(content.size() - 5), "new\r\n");
    }
}

TEST(LogWritePath, ARelativeNameIsInTheExecutablesFolder) {
    // The process id keeps the name apart from other runs that share the same folder.
    const std::string name = "utilkit-test-" + std::to_string(getpid()) + ".log";
    const std::string path = FolderOf(Executable()) + "/" + name;
    EXPECT_EQ(LogWritePath(name.c_str(), "here"), 1);
    EXPECT_EQ(Read(path).substr(21), "here\r\n");
    // Removing the file there also proves it was written next to the executable and not in the
    // working folder.
    EXPECT_EQ(unlink(path.c_str()), 0);
}

// ---------------------------------------------------------------------------
// GUIDs and the mask

TEST(GetGuid, RandomVersionFourTextWithALowerCaseThirdGroup) {
    // The third group starts with the version digit 4 and is lower case, the fourth starts with a
    // variant digit 8 to B, and the rest is upper case.
    const std::string form = "XXXXXXXX-XXXX-4xxx-8XXX-XXXXXXXXXXXX";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string guid;
        ASSERT_EQ(GetGuid(guid), 1);
        EXPECT_TRUE(Matches(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 50u);

    char buffer[40];
    memset(buffer, '#', sizeof buffer);
    // 37 bytes hold the 36 characters and the terminator, and the untouched byte 37 shows that
    // nothing is written beyond it.
    EXPECT_EQ(GetGuid(buffer, 37), 1);
    EXPECT_TRUE(Matches(buffer, form)) << buffer;
    EXPECT_EQ(buffer[37], '#');
    memset(buffer, '#', sizeof buffer);
    // One byte too small: the call fails and leaves only an empty string.
    EXPECT_EQ(GetGuid(buffer, 36), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(GetGuid(nullptr, 64), 0);
}

TEST(GetMask, AFixedSixDigitText) {
    // b starts out non-empty to show that GetMask replaces the text instead of appending, and that
    // both calls give the same value.
    std::string a, b = "old";
    GetMask(a);
    GetMask(b);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(Matches(a, "999999")) << a;
}

// ---------------------------------------------------------------------------
// Message pumping

struct Recorder : IWinProcess {
    // Records the window, message and wParam of each dispatch and ignores lParam.
    void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM) override {
        calls.push_back({hWnd, message, wParam});
    }
    struct Call {
        HWND hWnd;
        unsigned message;
        WPARAM wParam;
        // Defaulted equality lets whole vectors of calls be compared at once.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

TEST(DoApplicationMsg, DispatchesWhatIsWaitingAndStopsAtDestroyOrQuit) {
    // Run on a thread of its own, so that its queue starts empty and ends with it.
    std::thread([] {
        Recorder handler;
        CWndMsgQueue queue;
        // Every recorded call should carry the handle returned by GetSafeHwnd.
        ASSERT_EQ(queue.Create("pump", &handler), 1);
        const HWND w = queue.GetSafeHwnd();
        constexpr unsigned kMsg = WM_USER + 1;
        using Call = Recorder::Call;

        EXPECT_EQ(DoApplicationMsg(), 0);  // nothing waiting
        for (WPARAM i = 1; i <= 3; ++i) queue.PushMessage(kMsg, i, 0);
        // Everything waiting is dispatched in the order it was pushed, and 0 means no stop was
        // seen.
        EXPECT_EQ(DoApplicationMsg(), 0);
        EXPECT_EQ(handler.calls, (std::vector<Call>{{w, kMsg, 1}, {w, kMsg, 2}, {w, kMsg, 3}}));

        handler.calls.clear();
        queue.PushMessage(kMsg, 4, 0);
        queue.PushMessage(WM_DESTROY, 0, 0);
        queue.PushMessage(kMsg, 5, 0);
        // WM_DESTROY is itself dispatched and then stops the pump with 2, so message 5 waits for
        // the next call.
        EXPECT_EQ(DoApplicationMsg(), 2);
        EXPECT_EQ(handler.calls, (std::vector<Call>{{w, kMsg, 4}, {w, WM_DESTROY, 0}}));
        EXPECT_EQ(DoApplicationMsg(), 0);
        EXPECT_EQ(handler.calls.back(), (Call{w, kMsg, 5}));

        // A quit is not dispatched but stays for the message loop, with its code.
        handler.calls.clear();
        queue.PushMessage(kMsg, 6, 0);
        winq::PostQuitMessage(7);
        queue.PushMessage(kMsg, 8, 0);
        // The pump stops with 1 at the quit, before message 8; RunMessageLoop then dispatches 8
        // and returns the quit code 7.
        EXPECT_EQ(DoApplicationMsg(), 1);
        EXPECT_EQ(handler.calls, (std::vector<Call>{{w, kMsg, 6}}));
        EXPECT_EQ(winq::RunMessageLoop(), 7);
        EXPECT_EQ(handler.calls, (std::vector<Call>{{w, kMsg, 6}, {w, kMsg, 8}}));
        // The queue is torn down while its own thread is still running.
        queue.Destory();
    }).join();
}

}  // namespace
