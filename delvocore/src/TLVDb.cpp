// The local result store over CADO (SQLite). TLVDb.h tells how failures are
// met; here every operation works under the store's mutex and collects what
// it has to log or show, which is written out after the mutex is released.

#include "delvocore/TLVDb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "delvocore/ADO.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"
#include "utilkit/Platform.h"

namespace {

constexpr const char* kTitle = "TLVDb";
constexpr const char* kPassword = "rv417";  // accepted and ignored by SQLite
constexpr const char* kInsertSql =
    "insert into KS_XUANZE(sessionmode,sessionid,devsn,tihao,MultiSelValueBit) VALUES (?,?,?,?,?)";
constexpr const char* kDeleteSql = "delete from KS_XUANZE";

constexpr const char* kInsertFailed = "插入KSTLVDb失败";
constexpr const char* kClearFailed = "设置会话，清空TLVDb失败";
constexpr const char* kInitClearFailed = "初始化清空TLVDb失败";

// The log text of a clear, per session kind; null for kinds that file nothing.
const char* StoreText(int mode) {
    switch (mode) {
        case 0x01: return "清空《抢答会话》TLV";
        case 0x02: return "清空《多选会话》TLV";
        case 0x03: return "清空《评分会话》TLV";
        case 0x10: return "清空《自动测试会话》TLV";
        case 0x20: return "清空《考试(选举)》TLV";
        case 0x21: return "清空《考试(选择)会话》TLV";
        case 0x22: return "清空《考试(评分)会话》TLV";
        case 0x23: return "清空《作业布置会话》TLV";
        default: return nullptr;
    }
}

struct Row {
    long long values[5];
};

// What an operation logs and shows, in order, once the mutex is released.
struct Notes {
    struct Note {
        bool message;
        const char* caption;
        unsigned type;
        std::string text;
    };
    std::vector<Note> notes;

    void Log(std::string text) { notes.push_back({false, nullptr, 0, std::move(text)}); }
    void Show(const char* caption, std::string text, unsigned type) {
        notes.push_back({true, caption, type, std::move(text)});
    }
    ~Notes() {
        for (const Note& n : notes) {
            if (n.message)
                ShowMessageBox(n.caption, n.text.c_str(), n.type);
            else
                CLog::Writestr(1, CLog::LOG_general, kTitle, n.text.c_str());
        }
    }
};

// The connection string of the store, the path quoted when it holds a ';'
// or a quote.
std::string ConnectionString(const std::string& path) {
    std::string source = path;
    if (path.find_first_of(";\"'") != std::string::npos) {
        source = "\"";
        for (char c : path) {
            source += c;
            if (c == '"') source += '"';
        }
        source += "\"";
    }
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + source +
           ";Persist Security Info=False;Jet OLEDB:Database Password=" + kPassword;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The identity of a file, to tell it from another one put at its path later.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;

    static FileId Of(const std::string& path) {
        struct stat st;
        FileId id;
        if (::stat(path.c_str(), &st) == 0) id = FileId{st.st_dev, st.st_ino, true};
        return id;
    }
    bool operator==(const FileId&) const = default;
};

}  // namespace

struct TLVDb::Impl {
    mutable std::mutex lock;
    std::string path;  // as set; "" for the default
    CADO db;
    int opened = 0;
    bool inFrame = false;
    bool deferred = false;  // EndFrame left rows for the next frames of a burst
    bool clearOwed = false;
    bool failing = false;  // in a failure streak
    size_t dropped = 0;    // rows dropped from the full queue in this streak
    std::deque<Row> pending;
    // The -wal and -shm files of the open database. SQLite leaves them behind
    // when the database file was deleted while open, and would replay that
    // old log into any new file put at the same path.
    FileId wal, shm;

    std::string Path() const {
        if (!path.empty()) return path;
        std::string folder = GetDataFolder();
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder + "TLVDb.db";
    }

    // Opens the file for filing: WAL, synchronous=NORMAL, the prepared insert.
    bool Connect(std::string& why) {
        if (db.IsOpen()) return true;
        const std::string file = Path();
        if (!FileExists(file)) {
            why = "文件不存在: " + file;
            return false;
        }
        db.SetBusyTimeout(failing ? 0 : kBusyTimeoutMs);
        if (!db.OpenDatabase(ConnectionString(file).c_str(), "", "")) {
            why = db.GetLastError();
            return false;
        }
        // Neither pragma matters for correctness: a read-only or locked file
        // keeps its journal mode, and filing then reports the real failure.
        db.Execute("PRAGMA journal_mode=WAL");
        db.Execute("PRAGMA synchronous=NORMAL");
        if (!db.PrepareCommand(kInsertSql)) {
            why = db.GetLastError();
            db.clear();
            return false;
        }
        NoteJournalFiles();
        return true;
    }

    void NoteJournalFiles() {
        const std::string file = Path();
        if (!wal.known) wal = FileId::Of(file + "-wal");
        if (!shm.known) shm = FileId::Of(file + "-shm");
    }

    // Closes a database whose file is gone or replaced, and deletes the -wal
    // and -shm files it leaves, but only when they are still the very files
    // it used (a new database at the path may have its own by now).
    void DropMovedDatabase() {
        db.clear();
        const std::string file = Path();
        for (const auto& [suffix, id] : {std::pair{"-wal", wal}, std::pair{"-shm", shm}}) {
            const std::string name = file + suffix;
            if (id.known && FileId::Of(name) == id) ::unlink(name.c_str());
        }
        wal = FileId();
        shm = FileId();
    }

    // Files the owed clear and every pending row in one transaction. On
    // failure everything stays owed and `why` says what went wrong.
    bool Flush(std::string& why) {
        if (pending.empty() && !clearOwed) return true;
        if (db.IsOpen() && db.HasDatabaseMoved()) {
            why = "文件已被删除或替换: " + Path();
            DropMovedDatabase();
            // Open what now lies at the path, if anything, at the next try.
            return false;
        }
        if (!Connect(why)) return false;
        db.SetBusyTimeout(failing ? 0 : kBusyTimeoutMs);
        bool ok = db.BeginTrans() == 1;
        if (ok && clearOwed) ok = db.Execute(kDeleteSql) == 1;
        for (auto it = pending.begin(); ok && it != pending.end(); ++it) ok = db.ExecuteCommand(it->values, 5) == 1;
        if (ok) ok = db.CommitTrans() == 1;
        if (!ok) {
            why = db.GetLastError();
            const int code = db.GetLastErrorCode();
            if (db.GetTransLevel() > 0) db.RollbackTrans();
            // A lock goes away by itself; anything else may need the file
            // opened again (made writable, put back, repaired).
            if (code != SQLITE_BUSY && code != SQLITE_LOCKED) CloseConnection();
            return false;
        }
        NoteJournalFiles();
        clearOwed = false;
        pending.clear();
        return true;
    }

    // The end of a successful filing: a streak ends with a line, and rows
    // dropped from the full queue are counted once.
    void Recovered(Notes& notes, size_t filed) {
        char line[160];
        if (failing) {
            failing = false;
            std::snprintf(line, sizeof line, "TLVDb恢复正常, 补存%zu行", filed);
            notes.Log(line);
        }
        if (dropped > 0) {
            std::snprintf(line, sizeof line, "TLVDb待存行超过%zu行, 共丢弃最早的%zu行", kMaxPendingRows, dropped);
            notes.Log(line);
            dropped = 0;
        }
    }

    // A failed filing: the first of a streak is logged and shown.
    void Failed(Notes& notes, const char* text, const std::string& why, bool show, bool alwaysLog) {
        const bool first = !failing;
        failing = true;
        if (first || alwaysLog) notes.Log(std::string(text) + (why.empty() ? "" : " (" + why + ")"));
        if (first && show) notes.Show(nullptr, text, MB_OK);
    }

    void FlushOrFail(Notes& notes, const char* text, bool alwaysLog) {
        std::string why;
        const size_t rows = pending.size();
        if (Flush(why))
            Recovered(notes, rows);
        else
            Failed(notes, text, why, true, alwaysLog);
    }

    void CloseConnection() {
        if (db.IsOpen() && db.HasDatabaseMoved()) {
            DropMovedDatabase();
            return;
        }
        db.clear();
        wal = FileId();
        shm = FileId();
    }

    // Closes, filing what is owed first (one try, with the usual wait).
    void Close(Notes& notes) {
        if (opened && (!pending.empty() || clearOwed)) {
            failing = false;
            std::string why;
            const size_t rows = pending.size();
            if (!Flush(why) && rows > 0) {
                char line[200];
                std::snprintf(line, sizeof line, "TLVDb关闭, %zu行未能存入 (%s)", rows, why.c_str());
                notes.Log(line);
            }
        }
        opened = 0;
        CloseConnection();
        pending.clear();
        inFrame = false;
        deferred = false;
        clearOwed = false;
        failing = false;
        dropped = 0;
    }
};

TLVDb::TLVDb() : m_impl(std::make_unique<Impl>()) {}

TLVDb::~TLVDb() {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->Close(notes);
}

void TLVDb::SetPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->path = path;
}

std::string TLVDb::GetPath() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->Path();
}

int TLVDb::InitTLVDb(int clear, int showClearFailure) {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& s = *m_impl;
    s.Close(notes);
    const std::string file = s.Path();
    if (!FileExists(file)) {
        notes.Show("错误", "TLVDb不存在", MB_OK | MB_ICONERROR);
        return 0;
    }
    std::string why;
    if (!s.Connect(why)) {
        notes.Log("打开TLVDb失败! (" + why + ")");
        notes.Show("错误", "打开TLVDb失败!", MB_OK | MB_ICONERROR);
        return 0;
    }
    s.opened = 1;
    if (clear) {
        s.clearOwed = true;
        if (!s.Flush(why)) s.Failed(notes, kInitClearFailed, why, showClearFailure != 0, true);
    }
    return 1;
}

void TLVDb::ClearTLVData(int mode) {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& s = *m_impl;
    if (!s.opened) {
        notes.Log("ClearTLVData 失败没有初始化!");
        return;
    }
    const char* text = StoreText(mode);
    if (text == nullptr) return;
    notes.Log(text);
    // Rows not yet filed belong to what is being cleared.
    s.pending.clear();
    s.clearOwed = true;
    s.FlushOrFail(notes, kClearFailed, true);
}

void TLVDb::InsertKSXuanze(int mode, unsigned short sessionId, unsigned short serial, unsigned short question,
                           int mask) {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& s = *m_impl;
    if (!s.opened) return;
    if (s.pending.size() >= kMaxPendingRows) {
        s.pending.pop_front();
        if (s.dropped++ == 0) {
            char line[160];
            std::snprintf(line, sizeof line, "TLVDb待存行超过%zu行, 丢弃最早的行", kMaxPendingRows);
            notes.Log(line);
        }
    }
    try {
        s.pending.push_back(Row{{mode, sessionId, serial, question, mask}});
    } catch (...) {
        return;  // out of memory: this row cannot be kept
    }
    if (!s.inFrame) s.FlushOrFail(notes, kInsertFailed, false);
}

void TLVDb::BeginFrame() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->inFrame = true;
}

void TLVDb::EndFrame(int morePending) {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& s = *m_impl;
    s.inFrame = false;
    s.deferred = morePending != 0 && !s.failing && !s.clearOwed && s.pending.size() < kGroupRows;
    if (s.opened && !s.deferred) s.FlushOrFail(notes, kInsertFailed, false);
}

void TLVDb::FileDeferred() {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& s = *m_impl;
    if (!s.deferred) return;
    s.deferred = false;
    if (s.opened && !s.inFrame) s.FlushOrFail(notes, kInsertFailed, false);
}

void TLVDb::CloseTLVDb() {
    Notes notes;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->Close(notes);
}

int TLVDb::IsOpened() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->opened;
}

size_t TLVDb::PendingRows() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->pending.size();
}
