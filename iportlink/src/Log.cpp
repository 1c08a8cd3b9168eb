#include "iportlink/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "iportlink/AppMempools.h"
#include "iportlink/MessageBox.h"

namespace CLog {
namespace {

// A file this large or larger is put aside (renamed) when the log is opened.
constexpr off_t kRotateSize = 0xA00000;  // 10 MiB
// WriteLog and DumpMem records, and records the pool cannot hold in one block
// of their own size, are built in one block of this size.
constexpr uint32_t kRecordBlockSize = 4096;
// Message that carries a record block to the delivery queue's handler.
constexpr unsigned kRecordMessage = 1124;

// ---------------------------------------------------------------------------
// Log state. The open flag and the mask are read on every call without the
// lock; the file, the sink and the broken-line mark only under g_lock.

std::atomic<int> g_open{0};
std::atomic<uint32_t> g_mask{0xFFFFFFFFu};

std::mutex g_lock;
int g_fd = -1;
// Set when a write left a record cut short in the file; the next record then
// starts with CR LF so that it still begins a line of its own.
bool g_lineOpen = false;
LogSink g_sink = nullptr;
void* g_sinkUser = nullptr;

// ---------------------------------------------------------------------------
// Delivery queue: what a hidden window with posted messages is elsewhere. It
// belongs to the thread that created it; messages may be posted from any
// thread and are handed to the handler by that thread's PumpLogRecords with
// the queue as handle, or by Destory with a null handle.

class IWinProcess {
public:
    virtual void winProc(void* queue, unsigned message, unsigned wParam, intptr_t lParam) = 0;

protected:
    ~IWinProcess() = default;
};

// Hands record blocks to the sink. A record arriving with a null queue handle
// was drained at shutdown: it is only freed.
class WinProcess final : public IWinProcess {
public:
    void winProc(void* queue, unsigned message, unsigned, intptr_t lParam) override {
        if (message != kRecordMessage) return;
        AutoAppMempoolsBlockPtr block(reinterpret_cast<char*>(lParam));
        if (queue == nullptr || block.IsNull()) return;
        LogSink sink;
        void* user;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            sink = g_sink;
            user = g_sinkUser;
        }
        if (sink) sink(user, block.GetDatabuf(), static_cast<int>(block.GetDataSize()));
    }
};

struct QueuedMessage {
    unsigned message;
    unsigned wParam;
    intptr_t lParam;
};

struct CWndProcess {
    std::thread::id owner;
    IWinProcess* handler;
    std::deque<QueuedMessage> messages;
};

WinProcess g_winProcess;
std::mutex g_queueLock;  // guards g_queue and everything in it
CWndProcess* g_queue = nullptr;
std::atomic<bool> g_queueExists{false};  // g_queue != null, for the writers

void CreateQueue() {
    std::lock_guard<std::mutex> lock(g_queueLock);
    if (g_queue != nullptr) return;
    g_queue = new CWndProcess{std::this_thread::get_id(), &g_winProcess, {}};
    g_queueExists.store(true, std::memory_order_release);
}

void DestroyQueue() {
    CWndProcess* queue;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        queue = g_queue;
        g_queue = nullptr;
        g_queueExists.store(false, std::memory_order_release);
    }
    if (queue == nullptr) return;
    // Nobody can post any more: detach the handler and give it what is left,
    // without a queue handle.
    IWinProcess* handler = queue->handler;
    queue->handler = nullptr;
    for (const QueuedMessage& m : queue->messages) {
        if (handler) handler->winProc(nullptr, m.message, m.wParam, m.lParam);
    }
    delete queue;
}

// ---------------------------------------------------------------------------
// Record assembly.

// "[YYYY-mm-dd HH:MM:SS]" of the current local time. Formatting it costs more
// than the rest of a record, so each thread keeps the stamp of the second it
// last used; a record in a new second formats its own.
struct Stamp {
    time_t second = -1;
    uint32_t length = 0;
    char text[64];
};
thread_local Stamp t_stamp;

const Stamp& CurrentStamp() {
    const time_t now = time(nullptr);
    Stamp& s = t_stamp;
    if (now != s.second) {
        struct tm tm {};
        localtime_r(&now, &tm);
        const int n = snprintf(s.text, sizeof s.text, "[%04d-%02d-%02d %02d:%02d:%02d]", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        s.length = n < 0 ? 0 : n >= static_cast<int>(sizeof s.text) ? sizeof s.text - 1 : static_cast<uint32_t>(n);
        s.second = now;
    }
    return s;
}

// The longest prefix of text[0, length) that does not end inside a UTF-8
// character, so that a cut record does not end in half a character. Bytes
// that are not UTF-8 are cut where they are.
size_t WholeCharacters(const char* text, size_t length) {
    size_t i = length;
    int trailing = 0;
    while (i > 0 && trailing < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++trailing;
    }
    if (i == 0) return length;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    const size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return length - (i - 1) < need ? i - 1 : length;
}

// Copies at most `room` bytes of text to `out`, cutting at a character
// boundary; returns the bytes copied.
size_t PutCut(char* out, size_t room, const char* text, size_t length) {
    if (length > room) length = WholeCharacters(text, room);
    if (length) memcpy(out, text, length);
    return length;
}

// Stamp, "[", title, "]" at the start of `data`, never beyond `limit` bytes
// (the title is cut first). `limit` leaves room for at least the stamp and
// the brackets in every block this is used on.
size_t PutHeading(char* data, size_t limit, const Stamp& stamp, const char* title, size_t titleLength) {
    size_t pos = stamp.length;
    memcpy(data, stamp.text, pos);
    data[pos++] = '[';
    pos += PutCut(data + pos, limit - pos - 1, title, titleLength);
    data[pos++] = ']';
    return pos;
}

bool Wanted(uint32_t mask) {
    return (mask & g_mask.load(std::memory_order_relaxed)) != 0 && g_open.load(std::memory_order_relaxed) != 0;
}

// Appends one record to the file; called under g_lock. One writev per record
// (a second one only when the kernel took part of it). A record the file does
// not take is lost: nothing is shown, since every thread writes records and a
// full disk would otherwise raise one message per record.
void WriteRecord(const char* data, size_t length) {
    static const char kLineEnd[2] = {'\r', '\n'};
    iovec parts[2];
    int count = 0;
    const size_t prefix = g_lineOpen ? 2 : 0;
    if (prefix) parts[count++] = {const_cast<char*>(kLineEnd), prefix};
    parts[count++] = {const_cast<char*>(data), length};

    const size_t total = prefix + length;
    size_t done = 0;
    iovec* next = parts;
    while (done < total) {
        const ssize_t n = writev(g_fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        // Skip what went out; a partly written part keeps its rest.
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    if (done == total) {
        g_lineOpen = false;
    } else if (done >= prefix) {
        g_lineOpen = done > prefix;  // part of this record made it: its line is open
    }
    // done < prefix: the line break before it is still owed.
}

// Writes the record held in `block`, passes it to the sink when asked, and
// frees the block in every case.
void Emit(int notify, char* block) {
    AutoAppMempoolsBlockPtr owned(block);
    const char* data = owned.GetDatabuf();
    const uint32_t length = owned.GetDataSize();
    LogSink sink;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_fd >= 0) WriteRecord(data, length);
        sink = g_sink;
        user = g_sinkUser;
    }
    if (notify && sink && g_open.load(std::memory_order_relaxed) && g_queueExists.load(std::memory_order_relaxed)) {
        sink(user, data, static_cast<int>(length));
    }
}

// A plain record: stamp, [title], text, CR LF. The block is sized to the
// record; when the pool cannot give one that large, the record is cut to a
// kRecordBlockSize block instead of being lost.
void WritePlain(int notify, const char* title, const char* text, size_t textLength) {
    const Stamp& stamp = CurrentStamp();
    const size_t titleLength = title ? strlen(title) : 0;
    const size_t size = stamp.length + titleLength + textLength + 4;
    char* block = size <= kAppMemMaxRequest ? AppMempools::Alloc(static_cast<int32_t>(size)) : nullptr;
    if (block == nullptr) block = AppMempools::Alloc(kRecordBlockSize);
    if (block == nullptr) return;
    char* data = reinterpret_cast<char*>(AppMempools::GetDatabuf(block));
    const size_t end = AppMempools::Getbufsize(block) - 2;  // CR LF always fits
    size_t pos = PutHeading(data, end, stamp, title, titleLength);
    pos += PutCut(data + pos, end - pos, text, textLength);
    data[pos++] = '\r';
    data[pos++] = '\n';
    AppMempools::SetbufDatasize(block, static_cast<uint32_t>(pos));
    Emit(notify, block);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string ErrorText(const char* format, int error, const std::string& path = {}) {
    std::string text(64 + path.size(), '\0');
    const int n = snprintf(text.data(), text.size() + 1, format, static_cast<unsigned>(error), path.c_str());
    text.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), text.size()));
    return text;
}

void ShowError(const std::string& text) { ShowMessageBox("错误", text.c_str(), MB_OK | MB_ICONERROR); }

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Opens the log file under g_lock; returns the message to show, if any, once
// the lock is released.
std::string OpenLocked(const char* directoryArg, const char* fileNameArg) {
    const std::string directory = directoryArg ? directoryArg : "";
    const std::string fileName = fileNameArg ? fileNameArg : "";

    // A directory the platform cannot name is refused as a directory that
    // could not be created.
    if (directory.size() > PATH_MAX - 1) return ErrorText("创建日志文件夹失败!Error=%u", ENAMETOOLONG);
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(directory.c_str(), 0777) != 0) return ErrorText("创建日志文件夹失败!Error=%u", errno);
    }

    const std::string path = JoinPath(directory, fileName);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return ErrorText("打开日志文件失败!Error=%u\r\n%s", errno, path);
    int createFlags = O_TRUNC;
    if (fd >= 0) {
        if (fstat(fd, &st) == 0 && st.st_size < kRotateSize) {
            g_fd = fd;
            return {};
        }
        close(fd);
        fd = -1;
        // Put the full file aside under the time it was retired.
        const time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char when[32];
        strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
        const std::string retired = JoinPath(directory, std::string(when) + "_" + fileName);
        // Should the rename fail, the old file is appended to rather than
        // emptied: it is not lost, and the next opening tries again.
        if (rename(path.c_str(), retired.c_str()) != 0) createFlags = 0;
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | createFlags, 0666);
    if (fd < 0) return ErrorText("创建日志文件失败!Error=%u\r\n%s", errno, path);
    g_fd = fd;
    return {};
}

}  // namespace

void AfxInitLog(const char* directory, const char* fileName) {
    CreateQueue();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_fd >= 0) return;
        failure = OpenLocked(directory, fileName);
        if (g_fd >= 0) {
            g_lineOpen = false;
            g_open.store(1, std::memory_order_relaxed);
        }
    }
    if (!failure.empty()) ShowError(failure);
}

void AfxUnInitLog() {
    g_open.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_fd >= 0) {
            close(g_fd);
            g_fd = -1;
        }
    }
    DestroyQueue();
}

void SetLogOut(void* user, LogSink sink) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_sink = sink;
    g_sinkUser = user;
}

void SetLogOutMask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }
void AddLogOutMask(LogMask mask) { g_mask.fetch_or(mask, std::memory_order_relaxed); }
void DelLogOutMask(LogMask mask) { g_mask.fetch_and(~static_cast<uint32_t>(mask), std::memory_order_relaxed); }
uint32_t GetLogOutMask() { return g_mask.load(std::memory_order_relaxed); }

void Writestr(int notify, uint32_t mask, const char* title, const char* text) {
    if (!Wanted(mask)) return;
    WritePlain(notify, title, text, text ? strlen(text) : 0);
}

void Writestring(int notify, uint32_t mask, const char* title, const std::string& text) {
    if (!Wanted(mask)) return;
    WritePlain(notify, title, text.data(), text.size());
}

void WriteLog(int notify, uint32_t mask, const char* title, const char* format, ...) {
    if (!Wanted(mask)) return;
    const Stamp& stamp = CurrentStamp();
    char* block = AppMempools::Alloc(kRecordBlockSize);
    if (block == nullptr) return;
    char* data = reinterpret_cast<char*>(AppMempools::GetDatabuf(block));
    // The text ends before the last three bytes: CR LF and a terminating zero.
    const size_t end = AppMempools::Getbufsize(block) - 3;
    size_t pos = PutHeading(data, end, stamp, title, title ? strlen(title) : 0);
    if (format) {
        const size_t room = end - pos;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(data + pos, room + 1, format, args);
        va_end(args);
        if (n > 0) {
            // A text longer than the block is cut at the block's end.
            pos += static_cast<size_t>(n) <= room ? static_cast<size_t>(n) : WholeCharacters(data + pos, room);
        }
    }
    data[pos++] = '\r';
    data[pos++] = '\n';
    data[pos] = '\0';
    AppMempools::SetbufDatasize(block, static_cast<uint32_t>(pos));
    Emit(notify, block);
}

void DumpMem(int notify, uint32_t mask, const char* title, const void* bytes, int count) {
    if (!Wanted(mask)) return;
    const bool hex = (g_mask.load(std::memory_order_relaxed) & (LOG_bin | LOG_binerror)) != 0;
    const Stamp& stamp = CurrentStamp();
    char* block = AppMempools::Alloc(kRecordBlockSize);
    if (block == nullptr) return;
    char* data = reinterpret_cast<char*>(AppMempools::GetDatabuf(block));
    // Heading, then (only with a hex bit in the output mask) the bytes and one
    // closing CR LF, which always fits: rows stop at the first byte that
    // does not.
    const size_t end = AppMempools::Getbufsize(block) - 2;
    size_t pos = PutHeading(data, end - 3, stamp, title, title ? strlen(title) : 0);
    memcpy(data + pos, ":\r\n", 3);
    pos += 3;
    if (hex && bytes != nullptr) {
        const unsigned char* p = static_cast<const unsigned char*>(bytes);
        for (int i = 0; i < count; ++i) {
            // The first row holds one byte, every later row 32.
            const bool rowEnds = i % 32 == 0;
            if (pos + 3 + (rowEnds ? 2 : 0) > end) break;
            data[pos++] = kHexDigits[p[i] >> 4];
            data[pos++] = kHexDigits[p[i] & 0x0F];
            data[pos++] = ' ';
            if (rowEnds) {
                data[pos++] = '\r';
                data[pos++] = '\n';
            }
        }
    }
    if (hex) {
        data[pos++] = '\r';
        data[pos++] = '\n';
    }
    AppMempools::SetbufDatasize(block, static_cast<uint32_t>(pos));
    Emit(notify, block);
}

void TRACE_BUF(const char*, const void*, int) {}

void TRACE_BUF_DLG(const char* title, const void* bytes, int count) {
    char head[64];
    std::string text = title ? title : "";
    snprintf(head, sizeof head, "(len=%d)", count);
    text += head;
    if (bytes != nullptr) {
        const unsigned char* p = static_cast<const unsigned char*>(bytes);
        for (int i = 0; i < count; ++i) {
            const char piece[3] = {kHexDigits[p[i] >> 4], kHexDigits[p[i] & 0x0F], ' '};
            text.append(piece, 3);
        }
    }
    ShowMessageBox(nullptr, text.c_str(), MB_OK);
}

int PostLogRecord(char* block) {
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        if (g_queue != nullptr) {
            g_queue->messages.push_back({kRecordMessage, 0, reinterpret_cast<intptr_t>(block)});
            return 1;
        }
    }
    if (block != nullptr) AppMempools::Free(block);
    return 0;
}

int PumpLogRecords() {
    std::deque<QueuedMessage> messages;
    IWinProcess* handler;
    void* handle;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        if (g_queue == nullptr || g_queue->owner != std::this_thread::get_id()) return 0;
        messages.swap(g_queue->messages);
        handler = g_queue->handler;
        handle = g_queue;
    }
    for (const QueuedMessage& m : messages) handler->winProc(handle, m.message, m.wParam, m.lParam);
    return static_cast<int>(messages.size());
}

}  // namespace CLog
