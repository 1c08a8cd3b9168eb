/*
 * Provides process-level helpers on Linux: finding the folder of the executable, of a loaded
 * module or of the data, creating, emptying and deleting directory trees, showing formatted
 * message boxes, appending timestamped lines to size-limited logs, making random version-4 GUID
 * texts and draining the thread's message queue. All formatting goes through FormatV, and
 * MessageText caps its result for message boxes. Folder removal opens the top folder without
 * following links and walks it with descriptor-relative calls in RemoveContents. Relative log
 * names resolve against the executable's folder through GetModulePath.
 */
#include "utilkit/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "iportlink/MessageBox.h"
#include "winq/WndMsgQueue.h"

namespace {

// A log file larger than this is started anew.
constexpr off_t kLogLimit = 0x300000;  // 3 MiB
// Message texts are formatted into at most this many bytes, NUL included.
constexpr size_t kMessageSize = 1024;

// The folder part of an absolute file name, without a trailing '/'.
std::string FolderOf(const std::string& file) {
    // Examples: "/usr/bin/app" gives "/usr/bin", "/app" gives "/", and a name with no slash gives
    // "".
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string ExecutableFile() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no NUL, and a result that fills the whole buffer may be cut short, so it
    // counts as failure and gives "".
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
    return std::string(path, static_cast<size_t>(n));
}

// vsnprintf into a text of any length.
std::string FormatV(const char* format, va_list args) {
    if (!format) return "";
    va_list again;
    // The first vsnprintf uses up args, so a copy is kept for the second pass when the text does
    // not fit in 256 bytes.
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        // Example: a 300-character text gives n = 300, so the string is sized 301 for the NUL that
        // vsnprintf writes, then cut back to 300. A negative n (format error) or zero leaves out
        // empty.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// A message text: formatted, cut to kMessageSize - 1 bytes without splitting
// a UTF-8 character.
std::string MessageText(const char* format, va_list args) {
    std::string text = FormatV(format, args);
    if (text.size() >= kMessageSize) {
        size_t cut = kMessageSize - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

// Removes everything inside the open folder `dir`; true when all of it went.
bool RemoveContents(int dir) {
    std::vector<std::string> names;
    {
        // closedir closes the descriptor fdopendir took, so a duplicate is listed and `dir` stays
        // open for fstatat and unlinkat. The duplicate shares dir's offset, hence the rewind.
        const int listFd = ::dup(dir);
        if (listFd < 0) return false;
        DIR* list = ::fdopendir(listFd);
        if (!list) {
            ::close(listFd);
            return false;
        }
        ::rewinddir(list);
        while (const dirent* entry = ::readdir(list)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            names.emplace_back(entry->d_name);
        }
        ::closedir(list);
    }
    // Names are gathered before anything is removed, so the folder is not changed while it is
    // read.
    bool all = true;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry gone since the listing counts as removed. Other errors mark failure, but
            // the loop goes on and removes what it can.
            all = all && errno == ENOENT;  // gone meanwhile
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            all = (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) && all;
            continue;
        }
        // Links were already unlinked as non-folders above. O_NOFOLLOW stops a link swapped in
        // after fstatat from being entered.
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            all = false;
            continue;
        }
        // The contents go first, then the emptied folder. The recursion runs even when `all` is
        // already false.
        all = RemoveContents(sub) && all;
        ::close(sub);
        all = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

// The path without trailing slashes (a trailing slash would follow a link).
std::string WithoutTrailingSlashes(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

int OpenRealFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string GetModulePath(const void* module) {
    // A null module stands for the main executable.
    if (!module) return FolderOf(ExecutableFile());

    Dl_info info{};
    struct link_map* map = nullptr;
    // RTLD_DL_LINKMAP returns the link-map entry of the object that holds the address.
    if (::dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) return "";
    // The executable's own entry carries no file name.
    if (!map->l_name || !*map->l_name) return FolderOf(ExecutableFile());
    // Resolves relative names and links, so FolderOf gets an absolute name.
    char* real = ::realpath(map->l_name, nullptr);
    if (!real) return "";
    std::string file(real);
    std::free(real);
    return FolderOf(file);
}

std::string GetDataFolder() {
    const char* home = std::getenv("TALLY_HOME");
    // When unset or empty, the executable's folder is used. Otherwise the value is used as given,
    // without trailing slashes.
    if (!home || !*home) return GetModulePath(nullptr);
    std::string folder(home);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

int CreateDir(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return 0;
    }
    // The appended "/" makes the loop also create the last part, and searching from index 1 skips
    // a leading root slash. "a/b" creates "a" and then "a/b".
    const std::string p = std::string(path) + "/";
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        if (p[slash - 1] == '/') continue;  // "a//b"
        const std::string prefix = p.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int error = errno;
        struct stat st;
        // An existing folder is accepted and an existing non-folder reports ENOTDIR. The result is
        // 1 or 0, with errno set on 0.
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        errno = error == EEXIST ? ENOTDIR : error;
        return 0;
    }
    return 1;
}

int DeleteDir(const char* path) {
    if (!path || !*path) return 0;
    const std::string p = WithoutTrailingSlashes(path);
    // With O_NOFOLLOW, a link at the path fails rather than having its target emptied.
    const int dir = OpenRealFolder(p);
    if (dir < 0) return 0;
    const bool cleared = RemoveContents(dir);
    ::close(dir);
    // rmdir runs only when every entry went.
    return cleared && ::rmdir(p.c_str()) == 0 ? 1 : 0;
}

int ClearDir(const char* path) {
    if (!path || !*path) return 0;
    // Only the contents go; the folder stays.
    const int dir = OpenRealFolder(WithoutTrailingSlashes(path));
    if (dir < 0) return 0;
    const bool cleared = RemoveContents(dir);
    ::close(dir);
    return cleared ? 1 : 0;
}

int ShowMessage(void* /*window: the handler chooses the owner*/, const char* caption, unsigned type, const char* format,
                ...) {
    va_list args;
    va_start(args, format);
    const std::string text = MessageText(format, args);
    va_end(args);
    return ShowMessageBox(caption, text.c_str(), type);
}

void ThrowMessage(const char* caption, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = MessageText(format, args);
    va_end(args);
    ShowMessageBox(caption, text.c_str(), MB_OK | MB_ICONERROR);
    // Ends at once: other threads may still be running, so no exit handlers
    // or static destructors run under them.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

int LogWritePath(const char* fileName, const char* format, ...) {
    if (!fileName || !*fileName) return 0;
    std::string path = fileName;
    // Relative names go under the executable's folder; for the root folder the empty prefix avoids
    // "//".
    if (path[0] != '/') {
        const std::string folder = GetModulePath(nullptr);
        if (folder.empty()) return 0;
        path = (folder == "/" ? "" : folder) + "/" + path;
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    // If localtime_r fails, the stamp stays empty and the line begins with "[]".
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    va_list args;
    va_start(args, format);
    const std::string line = "[" + std::string(stamp) + "]" + FormatV(format, args) + "\r\n";
    va_end(args);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // Example: a file of 3 MiB plus one byte is truncated to zero before this line, and O_APPEND
    // then writes at the new end.
    if (ok && st.st_size > kLogLimit) ok = ::ftruncate(fd, 0) == 0;
    // One write, so that lines of several writers do not mix.
    size_t done = 0;
    while (ok && done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        // EINTR retries, a partial write continues from `done`, and a zero or negative count ends
        // with failure.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // A failing close also makes the result 0.
    ok = (::close(fd) == 0) && ok;
    return ok ? 1 : 0;
}

int GetGuid(char* buffer, unsigned long size) {
    constexpr unsigned long kGuidSize = 37;  // 36 characters and the NUL
    if (!buffer) return 0;
    // Too small a buffer gets an empty text when it has room for one byte.
    if (size < kGuidSize) {
        if (size > 0) buffer[0] = '\0';
        return 0;
    }
    unsigned char b[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so it loops until all 16 are filled.
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            buffer[0] = '\0';
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    // The fields as a GUID keeps them in memory: the first three little-endian.
    const uint32_t data1 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    const unsigned data2 = b[4] | b[5] << 8;
    unsigned data3 = b[6] | b[7] << 8;
    // Example: 0xABCD becomes 0x4BCD, and on the next line a b[8] of 0xFF becomes 0xBF.
    data3 = (data3 & 0x0FFFu) | 0x4000u;                        // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant
    std::snprintf(buffer, size, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, b[8], b[9],
                  b[10], b[11], b[12], b[13], b[14], b[15]);
    return 1;
}

int GetGuid(std::string& guid) {
    char buffer[37];
    // Exactly 37 bytes, the smallest size the overload above accepts.
    if (!GetGuid(buffer, sizeof buffer)) return 0;
    guid = buffer;
    return 1;
}

void GetMask(std::string& mask) { mask = "000000"; }

int DoApplicationMsg() {
    // winq::PumpWaitingMessages, written out so that a WM_QUIT taken here is
    // posted again with its own exit code: it belongs to the thread's message
    // loop, which must still end.
    winq::MSG msg;
    // Returns 1 when a quit was seen, 2 right after dispatching a WM_DESTROY, and 0 once no
    // message is waiting.
    while (winq::PeekMessage(&msg)) {
        if (msg.message == WM_QUIT) {
            winq::PostQuitMessage(static_cast<int>(msg.wParam));
            return 1;
        }
        winq::DispatchMessage(&msg);
        // The destroy message is dispatched before the loop stops, so its handler has already run.
        if (msg.message == WM_DESTROY) return 2;
    }
    return 0;
}
