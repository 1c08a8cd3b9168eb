#pragma once

// The school-wide result store: every delivered record filed in a PostgreSQL
// database (table tally_answer of sql/school.sql, created on first use) by one
// thread of its own, `school-store`, with a local spool in SQLite that keeps
// the records until the database has taken them.
//
//   auto store = schoolstore::ResultStore::Open({.uri = "postgresql://..."}, why);
//   store->Add(record);          // from any thread; never waits for the database
//   store->Status();             // counts and the last error, for the owner
//
// The path of a record: Add puts it in a queue in memory (bounded; O(1), a
// short lock); the thread writes what is queued into the spool (one SQLite
// transaction), takes up to `batchRows` spooled rows in order, inserts them in
// one PostgreSQL transaction (INSERT ... ON CONFLICT (record_uid) DO NOTHING)
// and deletes them from the spool only once that transaction committed. A row
// sent twice (the commit went through but its delete did not, or an earlier
// run's spool) is ignored by the database: nothing is filed twice. A store
// opened on a spool that holds rows sends them first.
//
// While the database cannot be reached (or refuses the login) the records stay
// spooled and the thread tries again after a pause that doubles from
// `retryMin` to `retryMax`; the reason is kept as the status's `lastError`
// (libpq's own words, such as `password authentication failed for user
// "tally"`) and written to the log once per change.
//
// The spool holds at most `spoolLimit` records (the queue in memory counts
// too). A record handed over at the bound is refused: Add returns false, the
// status counts it in `refused`, and the log says so at the first refusal and
// at every 1000th. The records already spooled are kept.
//
// Close (and the destructor) spools what is queued, sends what it can within
// `closeWait` and leaves the rest in the spool for the next run.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "schoolstore/SchoolstoreExport.h"

namespace schoolstore {

// One delivered record, as filed.
struct StoreRecord {
    int64_t receivedUs = 0;  // when the PC delivered it, microseconds since 1970 (UTC)
    std::string room;
    std::string gateway;  // the gateway's identifier as tallyctl writes it: "88-201128-1"
    int sessionId = 0;    // 0..65535
    int sessionKind = 0;  // the set-session mode
    int64_t sessionStartedUs = 0;
    int64_t keypad = 0;    // the keypad's serial number
    std::string keypadId;  // "88-201128-3"
    int tlvType = 0;
    std::string value;  // the decoded value (recordtext::DecodeRecord's text)
    std::optional<int> question;
    std::string recordUid;  // empty: the store's thread makes one before the record is spooled

    // Instead of value, keypad, keypadId and question: the record's value as
    // the engine delivers it (at most 16 bytes), decoded on the store's thread
    // (recordtext::DecodeRecord), so that the hand-over costs its caller no
    // decoding. Used when rawLength is not 0.
    std::array<uint8_t, 16> raw{};
    uint8_t rawLength = 0;
};

struct StoreOptions {
    // "postgresql://user:password@host:port/database" (or "postgres://"), as
    // libpq reads it.
    std::string uri;
    // The spool file; empty: DefaultSpoolPath().
    std::string spoolPath;
    size_t spoolLimit = 200000;
    // Rows per PostgreSQL transaction.
    int batchRows = 500;
    // How long the thread gathers once a record came (the caller wakes it for
    // the first record only): a burst goes into the spool in one transaction
    // and to the database in batches of batchRows. A record is filed within
    // about this long plus the round trips of the batches before it.
    std::chrono::milliseconds gatherDelay{50};
    std::chrono::milliseconds retryMin{500};
    std::chrono::milliseconds retryMax{30000};
    // How long Close waits for the thread to send what is spooled.
    std::chrono::milliseconds closeWait{3000};
    // How long one connection attempt may take.
    std::chrono::milliseconds connectTimeout{5000};
};

struct StoreStatus {
    uint64_t handed = 0;     // records accepted by Add
    uint64_t filed = 0;      // rows whose transaction committed (a resent row counts again)
    uint64_t refused = 0;    // records refused at the spool's bound
    uint64_t spooled = 0;    // records waiting: in the spool and in the queue in memory
    bool connected = false;  // the last attempt reached the database
    std::string lastError;   // empty while all is well
};

class SCHOOLSTORE_API ResultStore {
public:
    // The spool beside Open.ini: <GetDataFolder()>/bromini/school-spool.db
    // (the executable's folder, or TALLY_HOME when set).
    static std::string DefaultSpoolPath();
    // True for "postgresql://..." and "postgres://...".
    static bool IsPostgresUri(const std::string& uri);

    // Opens the spool and starts the thread. Null with the reason for a URI
    // that is not a PostgreSQL URI, a spool that cannot be opened or no thread.
    // The database need not be reachable yet.
    static std::unique_ptr<ResultStore> Open(const StoreOptions& options, std::string& why);

    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    // Hands one record over (any thread, never waits for the database or the
    // disk: a short lock and a queue). False when it was refused at the
    // spool's bound or after Close.
    bool Add(StoreRecord&& record);
    bool Add(const StoreRecord& record) { return Add(StoreRecord(record)); }
    // A new unique record uid: this store's random prefix (a GUID) and a counter.
    std::string NewUid();

    StoreStatus Status() const;
    // Waits until nothing is waiting (every record handed over so far was
    // filed) or `wait` passed; true when nothing is waiting.
    bool WaitIdle(std::chrono::milliseconds wait) const;
    // Stops the thread (see above). True when it ended in time.
    bool Close();

    const std::string& SpoolPath() const;

    struct State;

private:
    explicit ResultStore(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// The room records are filed under when the owner names none: [TLV] Room= of
// <GetDataFolder()>/bromini/Open.ini, else the host name.
SCHOOLSTORE_API std::string DefaultRoomName();

// The schema the store creates (sql/school.sql as built in).
SCHOOLSTORE_API const char* SchoolSchemaSql();

}  // namespace schoolstore
