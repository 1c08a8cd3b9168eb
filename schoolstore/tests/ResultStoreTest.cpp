// The school-wide store against a real PostgreSQL server: filing, a server
// that goes away and comes back, a refused login, the spool's bound and a
// spool left by an earlier run.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LeakCounts.h"
#include "PgQuery.h"
#include "schoolstore/RecordText.h"
#include "schoolstore/ResultStore.h"

namespace {

using namespace std::chrono_literals;
using schoolstore::ResultStore;
using schoolstore::StoreOptions;
using schoolstore::StoreRecord;

constexpr auto kDeadline = 10s;

// Polls condition every 5 ms and returns true once it holds. It returns false if the condition
// still fails after kDeadline, which lets callers ASSERT on it instead of hanging.
bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Rows of a query, every value as text ("<null>" for NULL); empty on error.
using pgtest::Query;

// Counts tally_answer rows matching where, which is pasted into the SQL as it stands. It returns
// -1 when the query yields no rows, so a failed query never equals an expected count.
long Count(const pgtest::PgServer& pg, const std::string& where = "true") {
    auto rows = Query(pg, "SELECT count(*) FROM tally_answer WHERE " + where);
    return rows.empty() ? -1 : std::stol(rows[0][0]);
}

// Counts the rows left in the SQLite spool, opened read-only so the store's own file is not
// changed. It returns -1 if opening, preparing or stepping fails. The handle and statement are
// released on every path, including a failed open.
long SpoolRows(const std::string& path) {
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM spool", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// Builds a keypad vote with every column set except question and recordUid. receivedUs is offset
// by the keypad number, so each keypad gets its own timestamp: keypad 1 files as 1765000000123457
// µs, which the first test reads back as 1765000000.123457 seconds.
StoreRecord Vote(int keypad, int key) {
    StoreRecord r;
    r.receivedUs = 1765000000123456LL + keypad;
    r.room = "Room 12";
    r.gateway = "88-201128-1";
    r.sessionId = 7;
    r.sessionKind = 0x01;
    r.sessionStartedUs = 1765000000000000LL;
    r.keypad = keypad;
    r.keypadId = "88-201128-" + std::to_string(keypad);
    r.tlvType = 0x20;
    r.value = "key " + std::to_string(key);
    return r;
}

// SetUp fails the test when the server did not come up. TearDown compares the number of threads
// named "school-store" with the count taken in SetUp, so a store whose worker thread outlives it
// fails the test.
class ResultStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pg.Ok()) GTEST_FAIL() << pg.Error();
        folder = pg.Folder() + "/pc";
        threadsBefore = testsupport::ThreadsNamed("school-store");
    }
    void TearDown() override { EXPECT_EQ(testsupport::ThreadsNamed("school-store"), threadsBefore); }

    // Retries start at 20 ms and stop growing at 200 ms. This keeps a reconnect after a restart
    // well inside kDeadline. The spool lives under the server's folder, so each fixture starts
    // with its own spool.
    StoreOptions Options(const std::string& uri) const {
        StoreOptions o;
        o.uri = uri;
        o.spoolPath = folder + "/bromini/school-spool.db";
        o.retryMin = 20ms;
        o.retryMax = 200ms;
        return o;
    }
    // Returns null on failure after reporting the reason through EXPECT. Callers then ASSERT on
    // the pointer.
    std::unique_ptr<ResultStore> OpenStore(const StoreOptions& o) {
        std::string why;
        auto store = ResultStore::Open(o, why);
        EXPECT_TRUE(store) << why;
        return store;
    }

    pgtest::PgServer pg;
    std::string folder;
    int threadsBefore = 0;
};

TEST_F(ResultStoreTest, FilesEveryColumnAndCreatesTheSchema) {
    auto store = OpenStore(Options(pg.Uri()));
    ASSERT_TRUE(store);
    StoreRecord exam = Vote(3, 2);
    exam.tlvType = 0x31;
    exam.sessionKind = 0x2A;
    exam.value = "question 2: options 1,3";
    exam.question = 2;
    exam.recordUid = "pc1-exam";
    // A room name in a legacy code page is not valid UTF-8: filed with '?'
    // instead of blocking the spool.
    StoreRecord legacy = Vote(4, 1);
    legacy.room = "Room \xC8\xFD";
    ASSERT_TRUE(store->Add(Vote(1, 3)));
    ASSERT_TRUE(store->Add(exam));
    ASSERT_TRUE(store->Add(legacy));
    ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    EXPECT_EQ(store->Status().filed, 3u);
    EXPECT_EQ(store->Status().lastError, "");

    auto rows = Query(pg,
                      "SELECT record_uid, extract(epoch from received_at)::numeric(20,6)::text, room, gateway,"
                      " session_id, session_kind, extract(epoch from session_started)::bigint, keypad, keypad_id,"
                      " tlv_type, value, question FROM tally_answer ORDER BY keypad");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0][0], "");
    EXPECT_EQ(rows[0][1], "1765000000.123457");
    EXPECT_EQ(rows[0][2], "Room 12");
    EXPECT_EQ(rows[0][3], "88-201128-1");
    EXPECT_EQ(rows[0][4], "7");
    EXPECT_EQ(rows[0][5], "1");
    EXPECT_EQ(rows[0][6], "1765000000");
    EXPECT_EQ(rows[0][7], "1");
    EXPECT_EQ(rows[0][8], "88-201128-1");
    // The hex codes read back in decimal: tlvType 0x20 is 32, 0x31 is 49, and sessionKind 0x2A is
    // 42.
    EXPECT_EQ(rows[0][9], "32");
    EXPECT_EQ(rows[0][10], "key 3");
    // Vote leaves question unset, so the store files NULL, which Query shows as "<null>".
    EXPECT_EQ(rows[0][11], "<null>");
    EXPECT_EQ(rows[1][0], "pc1-exam");
    EXPECT_EQ(rows[1][5], "42");
    EXPECT_EQ(rows[1][9], "49");
    EXPECT_EQ(rows[1][10], "question 2: options 1,3");
    EXPECT_EQ(rows[1][11], "2");
    EXPECT_EQ(rows[2][2], "Room ??");
    // The index of the shipped schema is there too.
    EXPECT_EQ(Query(pg, "SELECT 1 FROM pg_indexes WHERE indexname = 'tally_answer_session'").size(), 1u);
    EXPECT_TRUE(store->Close());
    // Every record was filed before Close, so nothing may remain in the spool.
    EXPECT_EQ(SpoolRows(store->SpoolPath()), 0);
}

// 200 records are filed while the server is up, and 300 more are added after it stops. After the
// restart exactly 500 rows with 500 distinct keypads must exist, so nothing is lost or filed
// twice.
TEST_F(ResultStoreTest, ServerStoppedMidSessionEveryRecordArrivesOnce) {
    auto store = OpenStore(Options(pg.Uri()));
    ASSERT_TRUE(store);
    for (int k = 1; k <= 200; ++k) ASSERT_TRUE(store->Add(Vote(k, 1)));
    ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    ASSERT_TRUE(pg.Stop());
    for (int k = 201; k <= 500; ++k) ASSERT_TRUE(store->Add(Vote(k, 2)));
    // The store reports an error only once it has tried the stopped server. The checks on
    // connected and spooled wait for that.
    ASSERT_TRUE(WaitFor([&] { return !store->Status().lastError.empty(); }));
    EXPECT_FALSE(store->Status().connected);
    EXPECT_EQ(store->Status().spooled, 300u);
    ASSERT_TRUE(pg.Start()) << pg.LogText();
    ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    EXPECT_TRUE(WaitFor([&] { return store->Status().lastError.empty(); }));
    EXPECT_EQ(Count(pg), 500);
    EXPECT_EQ(Query(pg, "SELECT count(DISTINCT keypad) FROM tally_answer")[0][0], "500");
    EXPECT_EQ(Count(pg, "value = 'key 2'"), 300);
}

// With a refused login nothing is filed and all 50 records stay spooled across Close. A new store
// with the right URI picks them up from the same spool file before filing starts.
TEST_F(ResultStoreTest, WrongPasswordKeepsTheRecordsUntilTheRightUri) {
    {
        auto store = OpenStore(Options(pg.Uri("postgres", "wrong")));
        ASSERT_TRUE(store);
        for (int k = 1; k <= 50; ++k) ASSERT_TRUE(store->Add(Vote(k, 1)));
        ASSERT_TRUE(WaitFor([&] {
            return store->Status().lastError.find("password authentication failed") != std::string::npos;
        })) << store->Status().lastError;
        EXPECT_EQ(store->Status().filed, 0u);
        EXPECT_EQ(store->Status().spooled, 50u);
        EXPECT_TRUE(store->Close());
        EXPECT_EQ(SpoolRows(store->SpoolPath()), 50);
    }
    auto store = OpenStore(Options(pg.Uri()));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Status().spooled, 50u);
    ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    EXPECT_EQ(Count(pg), 50);
    EXPECT_EQ(store->Status().filed, 50u);
}

// The server is stopped so nothing drains. With spoolLimit 10, Add refuses records 11 to 15 and
// counts them in refused. After Close, Add refuses everything.
TEST_F(ResultStoreTest, SpoolBoundRefusesAndCountsTheRest) {
    ASSERT_TRUE(pg.Stop());
    StoreOptions o = Options(pg.Uri());
    o.spoolLimit = 10;
    {
        auto store = OpenStore(o);
        ASSERT_TRUE(store);
        int accepted = 0;
        for (int k = 1; k <= 15; ++k) accepted += store->Add(Vote(k, 1)) ? 1 : 0;
        EXPECT_EQ(accepted, 10);
        EXPECT_EQ(store->Status().refused, 5u);
        EXPECT_EQ(store->Status().handed, 10u);
        EXPECT_TRUE(store->Close());
        EXPECT_FALSE(store->Add(Vote(99, 1)));  // closed
    }
    EXPECT_EQ(SpoolRows(o.spoolPath), 10);
    ASSERT_TRUE(pg.Start());
    auto store = OpenStore(o);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    EXPECT_EQ(Count(pg), 10);
    // The refused keypads 11 to 15 must never reach the table.
    EXPECT_EQ(Count(pg, "keypad > 10"), 0);
}

// Two separate stores send the same recordUid. The table must still hold a single row for it.
TEST_F(ResultStoreTest, ARecordSentAgainIsFiledOnce) {
    // As after a commit whose spool delete did not happen: the same uid again.
    for (int run = 0; run < 2; ++run) {
        auto store = OpenStore(Options(pg.Uri()));
        ASSERT_TRUE(store);
        StoreRecord r = Vote(5, 1);
        r.recordUid = "pc1-same";
        ASSERT_TRUE(store->Add(r));
        ASSERT_TRUE(store->WaitIdle(kDeadline)) << store->Status().lastError;
    }
    EXPECT_EQ(Count(pg, "record_uid = 'pc1-same'"), 1);
}

TEST_F(ResultStoreTest, RefusesWhatIsNoPostgresUri) {
    // Each of these texts must make Open fail with a non-empty reason: empty, another scheme, an
    // unterminated bracket, and http.
    for (const char* uri : {"", "mysql://a@b/c", "postgresql://[bad", "http://127.0.0.1/"}) {
        std::string why;
        StoreOptions o = Options(uri);
        EXPECT_FALSE(ResultStore::Open(o, why)) << uri;
        EXPECT_NE(why, "") << uri;
    }
}

// Decodes a raw record of type 0x31, the exam type used above. It checks the decoded value and
// keypad text against the strings the store files, and checks that only 0x31, not the vote type
// 0x20, carries a question.
TEST(RecordText, ValueTextAsTallyctlShowsIt) {
    const uint8_t exam[] = {0x58, 20, 11, 28, 3, 0, 0x05, 0x00, 2, 0};
    const auto d = recordtext::DecodeRecord(0x31, exam, sizeof exam, false);
    EXPECT_EQ(d.text, "question 2: options 1,3");
    EXPECT_EQ(recordtext::KeypadText(d.keypad), "88-201128-3");
    EXPECT_TRUE(recordtext::HasQuestion(0x31));
    EXPECT_FALSE(recordtext::HasQuestion(0x20));
}

}  // namespace
