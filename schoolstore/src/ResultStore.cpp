#include "schoolstore/ResultStore.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "iportlink/Log.h"
#include "iportlink/QueueThread.h"
#include "schoolstore/RecordText.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace schoolstore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogTitle = "school-store";

const char* const kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS spool ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " record_uid TEXT NOT NULL UNIQUE,"
    " received_us INTEGER NOT NULL,"
    " room TEXT NOT NULL,"
    " gateway TEXT NOT NULL,"
    " session_id INTEGER NOT NULL,"
    " session_kind INTEGER NOT NULL,"
    " session_started_us INTEGER NOT NULL,"
    " keypad INTEGER NOT NULL,"
    " keypad_id TEXT NOT NULL,"
    " tlv_type INTEGER NOT NULL,"
    " value TEXT NOT NULL,"
    " question INTEGER)";

constexpr int kColumns = 12;
// Records the queue has room for from the start (a class answering at once).
constexpr size_t kQueueReserve = 4096;
// The store thread's niceness (the work and receive threads keep 0).
constexpr int kNiceness = 10;

// Text as PostgreSQL takes it: valid UTF-8 without NUL bytes. Anything else
// (a room name written in a legacy code page, say) would make the database
// refuse the whole batch again and again; such bytes become '?'.
std::string CleanText(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t len = 0;
        if (c >= 0x01 && c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            ok = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        } else if (ok && len == 4) {
            ok = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out.append(in, i, len);
        i += len;
    }
    return out;
}

// "2026-12-13 09:11:01.123456+00" for microseconds since 1970.
std::string TimestampText(int64_t us) {
    int64_t seconds = us / 1000000;
    int64_t fraction = us % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d+00", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(fraction));
    return text;
}

std::string Trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string ColumnText(sqlite3_stmt* st, int column) {
    const unsigned char* text = sqlite3_column_text(st, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// A spooled row ready for the database: its sequence number and the twelve
// parameters as text (question may be absent).
struct SpoolRow {
    int64_t seq = 0;
    std::array<std::string, kColumns> text;
    bool hasQuestion = false;
};

}  // namespace

std::string DefaultRoomName() {
    const std::string ini = GetDataFolder() + "/bromini/Open.ini";
    if (::access(ini.c_str(), R_OK) == 0) {
        const std::string room = CIni(ini.c_str()).GetString("TLV", "Room", "");
        if (!room.empty()) return room;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "unknown";
}

const char* SchoolSchemaSql() {
    return
#include "school_sql.inc"
        ;
}

struct ResultStore::State {
    StoreOptions options;
    std::string uidPrefix;
    std::atomic<uint64_t> uidCounter{0};

    // The thread's own (no lock): the spool and the connection.
    sqlite3* spool = nullptr;
    PGconn* conn = nullptr;
    bool schemaReady = false;
    std::vector<StoreRecord> unspooled;  // taken from the queue, not yet in the spool (count: unspooledCount)

    mutable std::mutex lock;  // guards what follows
    mutable std::condition_variable wake;
    mutable std::condition_variable changed;
    std::vector<StoreRecord> queue;  // keeps its capacity: swapped with the thread's, never freed
    bool stopping = false;
    Clock::time_point stopAt{};
    uint64_t spoolRows = 0;
    size_t unspooledCount = 0;  // records the thread took and has not spooled yet
    StoreStatus status;
    bool closed = false;
    bool threadEnded = false;

    LetGoThread thread;

    ~State() {
        if (conn != nullptr) PQfinish(conn);
        if (spool != nullptr) sqlite3_close_v2(spool);
    }

    void SetError(const std::string& text) {
        bool changedText = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            changedText = status.lastError != text;
            status.lastError = text;
            if (!text.empty()) status.connected = conn != nullptr && PQstatus(conn) == CONNECTION_OK;
        }
        if (changedText && !text.empty()) CLog::WriteLog(1, CLog::LOG_Errorinfo, kLogTitle, "%s", text.c_str());
        if (changedText && text.empty()) CLog::Writestr(1, CLog::LOG_general, kLogTitle, "the database is reachable");
    }

    bool Exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(spool, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        SetError(std::string("spool: ") + (message != nullptr ? message : sqlite3_errmsg(spool)));
        sqlite3_free(message);
        return false;
    }

    bool OpenSpool(std::string& why) {
        std::error_code ec;
        const std::filesystem::path path(options.spoolPath);
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        if (sqlite3_open_v2(options.spoolPath.c_str(), &spool,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
            why = "cannot open the spool " + options.spoolPath + ": " +
                  (spool != nullptr ? sqlite3_errmsg(spool) : "out of memory");
            return false;
        }
        sqlite3_busy_timeout(spool, 5000);
        char* message = nullptr;
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSpoolSchema}) {
            if (sqlite3_exec(spool, sql, nullptr, nullptr, &message) != SQLITE_OK) {
                why = "cannot use the spool " + options.spoolPath + ": " +
                      (message != nullptr ? message : sqlite3_errmsg(spool));
                sqlite3_free(message);
                return false;
            }
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(spool, "SELECT count(*) FROM spool", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            spoolRows = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
        status.spooled = spoolRows;
        return true;
    }

    // Writes what was taken from the queue into the spool in one transaction.
    void SpoolTaken() {
        if (unspooled.empty()) return;
        if (!Exec("BEGIN IMMEDIATE")) return;
        sqlite3_stmt* st = nullptr;
        const char* insert =
            "INSERT OR IGNORE INTO spool (record_uid, received_us, room, gateway, session_id, session_kind,"
            " session_started_us, keypad, keypad_id, tlv_type, value, question)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
        uint64_t added = 0;
        bool ok = sqlite3_prepare_v2(spool, insert, -1, &st, nullptr) == SQLITE_OK;
        for (size_t i = 0; ok && i < unspooled.size(); ++i) {
            const StoreRecord& r = unspooled[i];
            sqlite3_bind_text(st, 1, r.recordUid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, r.receivedUs);
            sqlite3_bind_text(st, 3, r.room.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, r.gateway.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, r.sessionId);
            sqlite3_bind_int(st, 6, r.sessionKind);
            sqlite3_bind_int64(st, 7, r.sessionStartedUs);
            sqlite3_bind_int64(st, 8, r.keypad);
            sqlite3_bind_text(st, 9, r.keypadId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 10, r.tlvType);
            sqlite3_bind_text(st, 11, r.value.c_str(), -1, SQLITE_TRANSIENT);
            if (r.question)
                sqlite3_bind_int(st, 12, *r.question);
            else
                sqlite3_bind_null(st, 12);
            ok = sqlite3_step(st) == SQLITE_DONE;
            added += static_cast<uint64_t>(sqlite3_changes(spool));
            sqlite3_reset(st);
        }
        if (!ok) SetError(std::string("spool: ") + sqlite3_errmsg(spool));
        sqlite3_finalize(st);
        if (!ok || !Exec("COMMIT")) {
            Exec("ROLLBACK");
            return;  // kept in `unspooled`, tried again on the next round
        }
        std::lock_guard<std::mutex> guard(lock);
        spoolRows += added;
        unspooled.clear();
        unspooledCount = 0;
        status.spooled = spoolRows + queue.size();
    }

    std::vector<SpoolRow> ReadBatch() {
        std::vector<SpoolRow> rows;
        sqlite3_stmt* st = nullptr;
        const char* select =
            "SELECT seq, record_uid, received_us, room, gateway, session_id, session_kind, session_started_us,"
            " keypad, keypad_id, tlv_type, value, question FROM spool ORDER BY seq LIMIT ?1";
        if (sqlite3_prepare_v2(spool, select, -1, &st, nullptr) != SQLITE_OK) {
            SetError(std::string("spool: ") + sqlite3_errmsg(spool));
            return rows;
        }
        sqlite3_bind_int(st, 1, std::max(1, options.batchRows));
        while (sqlite3_step(st) == SQLITE_ROW) {
            SpoolRow row;
            row.seq = sqlite3_column_int64(st, 0);
            row.text[0] = ColumnText(st, 1);
            row.text[1] = TimestampText(sqlite3_column_int64(st, 2));
            row.text[2] = ColumnText(st, 3);
            row.text[3] = ColumnText(st, 4);
            row.text[4] = std::to_string(sqlite3_column_int(st, 5));
            row.text[5] = std::to_string(sqlite3_column_int(st, 6));
            row.text[6] = TimestampText(sqlite3_column_int64(st, 7));
            row.text[7] = std::to_string(sqlite3_column_int64(st, 8));
            row.text[8] = ColumnText(st, 9);
            row.text[9] = std::to_string(sqlite3_column_int(st, 10));
            row.text[10] = ColumnText(st, 11);
            row.hasQuestion = sqlite3_column_type(st, 12) != SQLITE_NULL;
            if (row.hasQuestion) row.text[11] = std::to_string(sqlite3_column_int(st, 12));
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return rows;
    }

    bool StopForced() {
        std::lock_guard<std::mutex> guard(lock);
        return stopping && Clock::now() >= stopAt + options.closeWait * 3 / 4;
    }

    // Connects without blocking past the time-out or a forced stop.
    bool Connect() {
        if (conn != nullptr) PQfinish(conn);
        schemaReady = false;
        conn = PQconnectStart(options.uri.c_str());
        if (conn == nullptr) {
            SetError("out of memory for a database connection");
            return false;
        }
        const auto deadline = Clock::now() + options.connectTimeout;
        PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
        while (PQstatus(conn) != CONNECTION_BAD && poll != PGRES_POLLING_OK && poll != PGRES_POLLING_FAILED) {
            if (Clock::now() >= deadline || StopForced()) {
                PQfinish(conn);
                conn = nullptr;
                SetError("the database did not answer in time");
                return false;
            }
            pollfd p{PQsocket(conn), static_cast<short>(poll == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            if (p.fd < 0) break;
            if (::poll(&p, 1, 100) == 0) continue;
            poll = PQconnectPoll(conn);
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            SetError(Trimmed(PQerrorMessage(conn)));
            PQfinish(conn);
            conn = nullptr;
            return false;
        }
        // The server's notices ("relation ... already exists, skipping") are
        // no news for the owner.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        {
            std::lock_guard<std::mutex> guard(lock);
            status.connected = true;
        }
        return true;
    }

    void DropConnection(const std::string& why) {
        SetError(why);
        if (conn != nullptr) PQfinish(conn);
        conn = nullptr;
        schemaReady = false;
        std::lock_guard<std::mutex> guard(lock);
        status.connected = false;
    }

    // Sends one batch from the spool; false when the database failed.
    bool SendBatch() {
        if (!schemaReady) {
            PGresult* res = PQexec(conn, SchoolSchemaSql());
            const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
            const std::string error = ok ? "" : "creating the schema: " + Trimmed(PQresultErrorMessage(res));
            PQclear(res);
            if (!ok) {
                DropConnection(error);
                return false;
            }
            schemaReady = true;
        }
        std::vector<SpoolRow> rows = ReadBatch();
        if (rows.empty()) return true;
        std::string sql =
            "INSERT INTO tally_answer (record_uid, received_at, room, gateway, session_id, session_kind,"
            " session_started, keypad, keypad_id, tlv_type, value, question) VALUES ";
        std::vector<const char*> values;
        values.reserve(rows.size() * kColumns);
        int n = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            sql += i == 0 ? "(" : ",(";
            for (int c = 0; c < kColumns; ++c) {
                sql += (c == 0 ? "$" : ",$") + std::to_string(++n);
                const bool null = c == kColumns - 1 && !rows[i].hasQuestion;
                values.push_back(null ? nullptr : rows[i].text[static_cast<size_t>(c)].c_str());
            }
            sql += ")";
        }
        sql += " ON CONFLICT (record_uid) DO NOTHING";
        PGresult* res = PQexecParams(conn, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        const std::string error = ok ? "" : Trimmed(PQresultErrorMessage(res));
        PQclear(res);
        if (!ok) {
            DropConnection(error.empty() ? Trimmed(PQerrorMessage(conn)) : error);
            return false;
        }
        // Committed: the rows leave the spool. Should this fail they are sent
        // again later and the database ignores them.
        sqlite3_stmt* st = nullptr;
        uint64_t removed = 0;
        if (sqlite3_prepare_v2(spool, "DELETE FROM spool WHERE seq BETWEEN ?1 AND ?2", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, rows.front().seq);
            sqlite3_bind_int64(st, 2, rows.back().seq);
            if (sqlite3_step(st) == SQLITE_DONE) removed = static_cast<uint64_t>(sqlite3_changes(spool));
        }
        if (removed == 0) SetError(std::string("spool: ") + sqlite3_errmsg(spool));
        sqlite3_finalize(st);
        {
            std::lock_guard<std::mutex> guard(lock);
            spoolRows -= std::min(spoolRows, removed);
            status.filed += rows.size();
            status.spooled = spoolRows + queue.size() + unspooledCount;
            status.connected = true;
        }
        if (removed != 0) SetError("");
        changed.notify_all();
        return true;
    }

    // What the owner handed over, made ready for the spool on this thread:
    // the uid, the decoded value, text the database takes.
    StoreRecord Prepared(StoreRecord r) {
        if (r.recordUid.empty()) r.recordUid = uidPrefix + "-" + std::to_string(uidCounter.fetch_add(1) + 1);
        if (r.rawLength > 0) {
            const size_t length = std::min<size_t>(r.rawLength, r.raw.size());
            const recordtext::DecodedRecord d =
                recordtext::DecodeRecord(static_cast<uint8_t>(r.tlvType), r.raw.data(), length, false);
            r.value = d.text;
            r.keypad = d.keypad.serial;
            r.keypadId = recordtext::KeypadText(d.keypad);
            if (recordtext::HasQuestion(static_cast<uint8_t>(r.tlvType)))
                r.question = d.question;
            else
                r.question.reset();
        }
        r.room = CleanText(r.room);
        r.gateway = CleanText(r.gateway);
        r.keypadId = CleanText(r.keypadId);
        r.value = CleanText(r.value);
        return r;
    }

    void Run() {
        // Filing is background work: the radio side's threads come first.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
        std::vector<StoreRecord> taken;
        auto retry = options.retryMin;
        auto nextTry = Clock::now();
        for (;;) {
            bool stop = false;
            {
                std::unique_lock<std::mutex> guard(lock);
                const bool haveWork = spoolRows > 0 || !unspooled.empty();
                const bool canSend = spoolRows > 0 && (conn != nullptr || Clock::now() >= nextTry);
                if (queue.empty() && !stopping && !canSend) {
                    // Rows the spool did not take are tried again after the
                    // shortest pause; spooled rows when the next attempt is due.
                    const auto until = spoolRows > 0 ? nextTry : Clock::now() + options.retryMin;
                    if (haveWork)
                        wake.wait_until(guard, until, [this] { return !queue.empty() || stopping; });
                    else
                        wake.wait(guard, [this] { return !queue.empty() || stopping; });
                }
                // A burst goes in one spool transaction: the thread sleeps
                // through it instead of competing with the caller for a core.
                if (!queue.empty() && !stopping) wake.wait_for(guard, options.gatherDelay, [this] { return stopping; });
                taken.swap(queue);
                unspooledCount += taken.size();
                stop = stopping;
            }
            for (StoreRecord& r : taken) unspooled.push_back(Prepared(std::move(r)));
            taken.clear();
            SpoolTaken();
            changed.notify_all();
            uint64_t waiting = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                waiting = spoolRows;
            }
            if (stop && (waiting == 0 || StopForced())) break;
            if (waiting == 0) continue;
            if (conn == nullptr && (Clock::now() < nextTry && !stop)) continue;
            if (conn == nullptr && !Connect()) {
                if (stop) break;  // what is spooled stays spooled
                nextTry = Clock::now() + retry;
                retry = std::min(options.retryMax, retry * 2);
                continue;
            }
            if (!SendBatch()) {
                if (stop) break;
                nextTry = Clock::now() + retry;
                retry = std::min(options.retryMax, retry * 2);
                continue;
            }
            retry = options.retryMin;
        }
        if (conn != nullptr) PQfinish(conn);
        conn = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            threadEnded = true;
            status.connected = false;
        }
        changed.notify_all();
    }
};

ResultStore::ResultStore(std::shared_ptr<State> state) : m_state(std::move(state)) {}

ResultStore::~ResultStore() { Close(); }

std::string ResultStore::DefaultSpoolPath() { return GetDataFolder() + "/bromini/school-spool.db"; }

bool ResultStore::IsPostgresUri(const std::string& uri) {
    return uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0;
}

std::unique_ptr<ResultStore> ResultStore::Open(const StoreOptions& options, std::string& why) {
    if (!IsPostgresUri(options.uri)) {
        why = "not a PostgreSQL URI (postgresql://user:password@host:port/database)";
        return nullptr;
    }
    // libpq checks the URI's form before any connection.
    char* message = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(options.uri.c_str(), &message);
    if (parsed == nullptr) {
        why = "bad PostgreSQL URI: " + Trimmed(message);
        PQfreemem(message);
        return nullptr;
    }
    PQconninfoFree(parsed);
    auto state = std::make_shared<State>();
    state->options = options;
    if (state->options.spoolPath.empty()) state->options.spoolPath = DefaultSpoolPath();
    if (state->options.spoolLimit == 0) state->options.spoolLimit = 1;
    if (state->options.retryMin.count() <= 0) state->options.retryMin = std::chrono::milliseconds(1);
    if (state->options.retryMax < state->options.retryMin) state->options.retryMax = state->options.retryMin;
    if (!GetGuid(state->uidPrefix)) {
        why = "no random source for record identifiers";
        return nullptr;
    }
    if (!state->OpenSpool(why)) return nullptr;
    // Room for a burst, so that the hand-over does not grow the queue (both
    // vectors keep their capacity as they are swapped).
    state->queue.reserve(kQueueReserve);
    if (!state->thread.Start("school-store", [state] { state->Run(); })) {
        why = "no thread for the store";
        return nullptr;
    }
    if (state->spoolRows > 0)
        CLog::WriteLog(1, CLog::LOG_general, kLogTitle, "%llu records of an earlier run are spooled in %s",
                       static_cast<unsigned long long>(state->spoolRows), state->options.spoolPath.c_str());
    return std::unique_ptr<ResultStore>(new ResultStore(std::move(state)));
}

std::string ResultStore::NewUid() {
    return m_state->uidPrefix + "-" + std::to_string(m_state->uidCounter.fetch_add(1) + 1);
}

bool ResultStore::Add(StoreRecord&& record) {
    State& s = *m_state;
    uint64_t refused = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.closed) return false;
        if (s.spoolRows + s.queue.size() + s.unspooledCount >= s.options.spoolLimit) {
            refused = ++s.status.refused;
        } else {
            s.queue.push_back(std::move(record));
            ++s.status.handed;
            ++s.status.spooled;
            // The thread is woken by the first record only: it then gathers
            // for gatherDelay, so that a burst costs the caller no wake-ups.
            wake = s.queue.size() == 1;
        }
    }
    if (refused == 0) {
        if (wake) s.wake.notify_one();
        return true;
    }
    if (refused == 1 || refused % 1000 == 0)
        CLog::WriteLog(1, CLog::LOG_Errorinfo, kLogTitle,
                       "the spool is full (%zu records): %llu records refused so far and NOT filed",
                       s.options.spoolLimit, static_cast<unsigned long long>(refused));
    return false;
}

StoreStatus ResultStore::Status() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->status;
}

bool ResultStore::WaitIdle(std::chrono::milliseconds wait) const {
    State& s = *m_state;
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, wait, [&s] { return s.status.spooled == 0 || s.threadEnded; }) &&
           s.status.spooled == 0;
}

bool ResultStore::Close() {
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.closed) return true;
        s.closed = true;
        s.stopping = true;
        s.stopAt = Clock::now();
    }
    s.wake.notify_all();
    const bool ended = s.thread.Stop(s.options.closeWait);
    if (!ended) CLog::Writestr(1, CLog::LOG_Errorinfo, kLogTitle, "the store's thread did not end in time: let go");
    return ended;
}

const std::string& ResultStore::SpoolPath() const { return m_state->options.spoolPath; }

}  // namespace schoolstore
