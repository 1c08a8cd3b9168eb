// The local result store over real SQLite files, each test with its own store
// made from sql/TLVDb.sql: opening and its messages, clearing per session
// kind, filing per frame in one transaction, and a store that is locked by
// another connection, read-only or deleted while open, where nothing may
// block for long, crash, be reported more than once per streak or be lost.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DbTestSupport.h"
#include "RecordedMessages.h"
#include "TestLog.h"
#include "delvocore/TLVDb.h"
#include "utilkit/Platform.h"

namespace {

using dbtest::Connection;
using dbtest::TempFolder;
using testsupport::Count;
using testsupport::Shown;
using testsupport::TakeShown;

// Registers the log environment for the whole binary; fixture tests read only the log written
// after their own mark, and read shown messages through TakeShown.
testsupport::LogEnvironment* const g_env = testsupport::AddLogEnvironment("tlvdb-test", testsupport::RecordMessage);

// 0x21 is 33 in decimal, so rows that the SQL in these tests inserts with sessionmode 33 are of
// the same kind as the rows filed through the store.
constexpr int kExamChoice = 0x21;

// Reduces the shown messages to their texts, so that one EXPECT compares the whole list and a
// failure prints every text that came.
std::vector<std::string> Texts(const std::vector<Shown>& shown) {
    std::vector<std::string> out;
    for (const Shown& s : shown) out.push_back(s.text);
    return out;
}

// Each test gets a fresh store file in its own temporary folder and a TLVDb pointed at it but not
// yet open; each test calls InitTLVDb itself.
class TLVDbFixture : public ::testing::Test {
protected:
    // TakeShown drains messages left by earlier tests, and the mark makes Log() return only lines
    // written by this test.
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        file = folder.File("TLVDb.db");
        dbtest::MakeStore(file);
        store.SetPath(file);
        TakeShown();
        mark = g_env->LogMark();
    }
    // Closes the store, which files or logs what is still pending, while the file still exists.
    void TearDown() override { store.CloseTLVDb(); }

    std::string Log() const { return g_env->LogSince(mark); }
    // A new Connection on each call counts only rows the store has committed, not rows it still
    // holds pending; the default "1" makes the WHERE clause true for every row.
    long long Rows(const char* where = "1") {
        Connection c(file);
        return c.Scalar(("SELECT count(*) FROM KS_XUANZE WHERE " + std::string(where)).c_str());
    }
    // Files `rows` answers as one frame for session 5, with questions firstQuestion,
    // firstQuestion+1, … and bit 1<<i; e.g. Frame(5, 2) gives tihao 5 and 6 with bits 1 and 2.
    void Frame(unsigned short firstQuestion, int rows, unsigned short serial = 1) {
        store.BeginFrame();
        for (int i = 0; i < rows; ++i)
            store.InsertKSXuanze(kExamChoice, 5, serial, static_cast<unsigned short>(firstQuestion + i), 1 << i);
        store.EndFrame();
    }

    TempFolder folder;
    std::string file;
    TLVDb store;
    size_t mark = 0;
};

// ---- opening ------------------------------------------------------------------------------

TEST(TLVDbPath, DefaultsToTLVDbDbBesideTheProgram) {
    // With no path set, or after an empty one is set, the path is TLVDb.db in the program's own
    // folder.
    TLVDb store;
    EXPECT_EQ(store.GetPath(), GetModulePath(nullptr) + "/TLVDb.db");
    store.SetPath("/somewhere/else.db");
    EXPECT_EQ(store.GetPath(), "/somewhere/else.db");
    store.SetPath("");
    EXPECT_EQ(store.GetPath(), GetModulePath(nullptr) + "/TLVDb.db");
}

// A missing file makes InitTLVDb return 0 and show one error box, and the file is not created; the
// store stays closed, so the frame below leaves nothing pending.
TEST_F(TLVDbFixture, AMissingFileIsReportedAndNeverCreated) {
    const std::string missing = folder.File("missing.db");
    store.SetPath(missing);
    EXPECT_EQ(store.InitTLVDb(1, 1), 0);
    EXPECT_EQ(store.IsOpened(), 0);
    const std::vector<Shown> shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "错误");
    EXPECT_EQ(shown[0].text, "TLVDb不存在");
    EXPECT_EQ(shown[0].type, unsigned{MB_ICONERROR});
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Not open: filing does nothing, clearing complains in the log only.
    Frame(1, 2);
    store.ClearTLVData(kExamChoice);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Count(Log(), "[TLVDb]ClearTLVData 失败没有初始化!"), 1u);
    EXPECT_TRUE(TakeShown().empty());
}

TEST_F(TLVDbFixture, AFileThatDoesNotOpenIsReported) {
    const std::string text = folder.File("text.db");
    // The text is long enough for SQLite to read a header and reject it, so this case fails in
    // opening, with a message other than the one for a missing file.
    std::ofstream(text) << "not a database at all, but long enough for SQLite to look at its header";
    store.SetPath(text);
    EXPECT_EQ(store.InitTLVDb(1, 1), 0);
    const std::vector<Shown> shown = TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "错误");
    EXPECT_EQ(shown[0].text, "打开TLVDb失败!");
    EXPECT_EQ(shown[0].type, unsigned{MB_ICONERROR});
}

// The first argument of InitTLVDb asks for a clear: rows put in by another connection survive 0
// and are deleted by 1. WAL mode is checked from the other connection, because that journal mode
// is stored in the file itself.
TEST_F(TLVDbFixture, OpeningClearsWhenAskedAndSwitchesToWal) {
    Connection other(file);
    ASSERT_EQ(other.Exec("INSERT INTO KS_XUANZE VALUES (33, 1, 2, 3, 4), (33, 1, 2, 4, 8)"), SQLITE_OK);
    ASSERT_EQ(store.InitTLVDb(0, 1), 1);
    EXPECT_EQ(Rows(), 2) << "no clear asked";
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    EXPECT_EQ(store.IsOpened(), 1);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
    EXPECT_TRUE(TakeShown().empty());
    store.CloseTLVDb();
    EXPECT_EQ(store.IsOpened(), 0);
}

// ---- clearing ------------------------------------------------------------------------------

TEST_F(TLVDbFixture, ClearingPerSessionKind) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    struct Case {
        int mode;
        const char* text;  // null: nothing deleted, nothing logged
    } cases[] = {
        {0x01, "清空《抢答会话》TLV"},
        {0x02, "清空《多选会话》TLV"},
        {0x03, "清空《评分会话》TLV"},
        {0x10, "清空《自动测试会话》TLV"},
        {0x20, "清空《考试(选举)》TLV"},
        {0x21, "清空《考试(选择)会话》TLV"},
        {0x22, "清空《考试(评分)会话》TLV"},
        {0x23, "清空《作业布置会话》TLV"},
        {0x00, nullptr},
        {0x24, nullptr},
        {0x11, nullptr},
        {0x7F, nullptr},
    };
    // A listed mode leaves the table empty and an unlisted one is emptied by hand, so every case
    // starts from zero rows.
    for (const Case& c : cases) {
        // Rows of this session and of earlier ones, of other kinds too.
        Frame(1, 2);
        Connection other(file);
        ASSERT_EQ(other.Exec("INSERT INTO KS_XUANZE VALUES (32, 9, 7, 1, 1), (34, 200, 8, 2, 2)"), SQLITE_OK);
        const size_t at = g_env->LogMark();
        store.ClearTLVData(c.mode);
        const std::string log = g_env->LogSince(at);
        if (c.text != nullptr) {
            EXPECT_EQ(Rows(), 0) << c.mode;
            EXPECT_EQ(Count(log, std::string("[TLVDb]") + c.text), 1u) << c.mode;
        } else {
            // Four rows: the two of Frame plus the two inserted directly.
            EXPECT_EQ(Rows(), 4) << c.mode;
            EXPECT_EQ(log, "") << c.mode;
            ASSERT_EQ(other.Exec("DELETE FROM KS_XUANZE"), SQLITE_OK);
        }
    }
    EXPECT_TRUE(TakeShown().empty());
}

// A clear in the middle of an open frame also drops the row already taken for that frame, so
// EndFrame files only the row inserted after the clear.
TEST_F(TLVDbFixture, ClearingDropsTheRowsOfAnOpenFrame) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    store.BeginFrame();
    store.InsertKSXuanze(kExamChoice, 5, 1, 1, 1);
    store.ClearTLVData(kExamChoice);
    store.InsertKSXuanze(kExamChoice, 6, 1, 2, 2);
    store.EndFrame();
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Rows("sessionid = 6 AND tihao = 2"), 1);
}

// ---- filing --------------------------------------------------------------------------------

TEST_F(TLVDbFixture, TwoAnswersFiledTwiceGiveFourRows) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    for (int round = 0; round < 2; ++round) {
        store.BeginFrame();
        store.InsertKSXuanze(kExamChoice, 5, 1, 1, 0x0001);
        store.InsertKSXuanze(kExamChoice, 5, 1, 2, 0x8002);
        store.EndFrame();
    }
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Rows("sessionmode = 33 AND sessionid = 5 AND devsn = 1 AND tihao = 1 AND MultiSelValueBit = 1"), 2);
    EXPECT_EQ(Rows("sessionmode = 33 AND sessionid = 5 AND devsn = 1 AND tihao = 2 AND MultiSelValueBit = 32770"), 2);
    // Outside a frame a row is filed at once.
    store.InsertKSXuanze(kExamChoice, 0, 65535, 65535, 0xFFFF);
    EXPECT_EQ(Rows("devsn = 65535 AND tihao = 65535 AND MultiSelValueBit = 65535"), 1);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_TRUE(TakeShown().empty());
}

TEST_F(TLVDbFixture, AFrameIsFiledInOneTransaction) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Connection other(file);
    // Nothing of an open frame is in the file yet.
    store.BeginFrame();
    store.InsertKSXuanze(kExamChoice, 5, 1, 1, 1);
    store.InsertKSXuanze(kExamChoice, 5, 1, 2, 1);
    EXPECT_EQ(store.PendingRows(), 2u);
    // Rows of an open frame stay pending until EndFrame, so the other connection sees none.
    EXPECT_EQ(Rows(), 0);
    store.EndFrame();
    EXPECT_EQ(Rows(), 2);

    // A row the file refuses takes its whole frame with it, and the frame is
    // kept until it can be filed.
    ASSERT_EQ(other.Exec("CREATE TRIGGER refuse BEFORE INSERT ON KS_XUANZE WHEN NEW.tihao = 99 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    // The trigger refuses tihao 99, so the whole three-row frame is rolled back and kept pending,
    // and the failure is shown once.
    store.BeginFrame();
    store.InsertKSXuanze(kExamChoice, 5, 2, 3, 1);
    store.InsertKSXuanze(kExamChoice, 5, 2, 99, 1);
    store.InsertKSXuanze(kExamChoice, 5, 2, 4, 1);
    store.EndFrame();
    EXPECT_EQ(Rows(), 2) << "no row of the refused frame";
    EXPECT_EQ(store.PendingRows(), 3u);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"插入KSTLVDb失败"});
    // Still refused: 3 + 2 = 5 rows pending, and no new message while the streak goes on.
    Frame(5, 2);
    EXPECT_EQ(store.PendingRows(), 5u);
    EXPECT_TRUE(TakeShown().empty()) << "shown once per streak";

    ASSERT_EQ(other.Exec("DROP TRIGGER refuse"), SQLITE_OK);
    // With the trigger gone this frame files all 5 held rows plus its own row, 6 in all, which
    // brings the file to 2 + 6 = 8 rows, and the log reports the recovery of 6 rows.
    Frame(7, 1);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Rows(), 8);
    EXPECT_EQ(Rows("tihao = 99"), 1);
    EXPECT_EQ(Count(Log(), "[TLVDb]插入KSTLVDb失败"), 1u);
    EXPECT_EQ(Count(Log(), "[TLVDb]TLVDb恢复正常, 补存6行"), 1u);
}

// ---- a locked, read-only or vanished file --------------------------------------------------------

TEST_F(TLVDbFixture, ALockedFileDelaysFilingWithoutLosingRows) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Connection other(file);
    // BEGIN IMMEDIATE holds the write lock: 20 frames of 2 rows leave 40 rows pending, with one
    // message, one log line and SQLite's lock text logged once, not once per frame.
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    for (int frame = 0; frame < 20; ++frame) Frame(static_cast<unsigned short>(1 + 2 * frame), 2);
    EXPECT_EQ(store.PendingRows(), 40u);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"插入KSTLVDb失败"});
    EXPECT_EQ(Count(Log(), "插入KSTLVDb失败"), 1u);
    EXPECT_EQ(Count(Log(), "database is locked"), 1u);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);

    // The frames above used tihao 1 to 40 in turn and this one uses 41, so after the flush each
    // row's tihao equals its position by rowid, which the query below checks.
    Frame(41, 1);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Rows(), 41);
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM (SELECT tihao, rowid - (SELECT min(rowid) FROM KS_XUANZE) + 1 AS n "
                           "FROM KS_XUANZE) WHERE tihao = n"),
              41)
        << "filed in the order taken";
    EXPECT_EQ(Count(Log(), "TLVDb恢复正常, 补存41行"), 1u);

    // A new streak is reported again.
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    Frame(42, 1);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"插入KSTLVDb失败"});
    ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
}

// A clear refused by the lock is shown, logged and owed; the owed clear runs before any later rows
// are filed.
TEST_F(TLVDbFixture, AClearThatFailsIsOwedAndDoneBeforeTheNextRows) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Frame(1, 3);
    Connection other(file);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    store.ClearTLVData(kExamChoice);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"设置会话，清空TLVDb失败"});
    EXPECT_EQ(Count(Log(), "[TLVDb]设置会话，清空TLVDb失败"), 1u);
    Frame(10, 2);  // the new session's rows wait too
    store.ClearTLVData(kExamChoice);
    EXPECT_EQ(Count(Log(), "[TLVDb]设置会话，清空TLVDb失败"), 2u) << "every failed clear is logged";
    EXPECT_TRUE(TakeShown().empty()) << "but shown once per streak";
    // The second owed clear covers rows 10 and 11 too; after COMMIT the file keeps only tihao 20,
    // 21 and 30, which makes three rows.
    Frame(20, 2);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    Frame(30, 1);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(Rows("tihao >= 20"), 3);
}

// The second argument decides whether a failed clear at opening is shown: with 0 InitTLVDb still
// returns 1 and shows nothing, with 1 it shows the message. The owed clear then deletes the old
// row before tihao 1 is filed.
TEST_F(TLVDbFixture, AClearThatFailsAtOpeningIsShownOnlyWhenAsked) {
    Connection other(file);
    ASSERT_EQ(other.Exec("INSERT INTO KS_XUANZE VALUES (33, 1, 2, 3, 4)"), SQLITE_OK);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(store.InitTLVDb(1, 0), 1);
    EXPECT_TRUE(TakeShown().empty());
    EXPECT_EQ(store.InitTLVDb(1, 1), 1);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"初始化清空TLVDb失败"});
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    Frame(1, 1);
    EXPECT_EQ(Rows(), 1) << "the owed clear ran before the row";
    EXPECT_EQ(Rows("tihao = 1"), 1);
}

// Under the lock kMaxPendingRows + 5 rows are taken; the oldest five are dropped. Each row's bit
// equals its index i, so a minimum of 5 proves rows 0 to 4 are the ones gone; i % 60000 keeps
// tihao inside unsigned short.
TEST_F(TLVDbFixture, RowsBeyondTheLimitDropTheOldest) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Connection other(file);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    const size_t extra = 5;
    store.BeginFrame();
    for (size_t i = 0; i < TLVDb::kMaxPendingRows + extra; ++i)
        store.InsertKSXuanze(kExamChoice, 5, 1, static_cast<unsigned short>(i % 60000), static_cast<int>(i));
    store.EndFrame();
    EXPECT_EQ(store.PendingRows(), TLVDb::kMaxPendingRows);
    EXPECT_EQ(Count(Log(), "[TLVDb]TLVDb待存行超过100000行, 丢弃最早的行"), 1u);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    // An EndFrame with no open frame still files the pending rows once the lock is gone.
    store.EndFrame();
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Rows(), static_cast<long long>(TLVDb::kMaxPendingRows));
    EXPECT_EQ(other.Scalar("SELECT min(MultiSelValueBit) FROM KS_XUANZE"), static_cast<long long>(extra));
    EXPECT_EQ(Count(Log(), "共丢弃最早的5行"), 1u);
}

// The file cannot always be made read-only, so the test skips in that case. Five frames of two
// rows leave 10 pending, and after Undo one more frame files all 11.
TEST_F(TLVDbFixture, AReadOnlyFileKeepsTheRowsUntilItCanBeWritten) {
    dbtest::ReadOnlyFile readOnly(file);
    if (!readOnly.Ok()) GTEST_SKIP() << dbtest::ReadOnlyFile::kSkipReason;

    ASSERT_EQ(store.InitTLVDb(0, 1), 1) << "a read-only file opens (for reading)";
    EXPECT_TRUE(TakeShown().empty());
    for (int frame = 0; frame < 5; ++frame) Frame(static_cast<unsigned short>(1 + 2 * frame), 2);
    EXPECT_EQ(store.PendingRows(), 10u);
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"插入KSTLVDb失败"});
    EXPECT_EQ(Count(Log(), "插入KSTLVDb失败"), 1u);

    readOnly.Undo();
    Frame(11, 1);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Rows(), 11);
    EXPECT_TRUE(TakeShown().empty());
}

// After the unlink the store notices that its file was deleted and writes nothing: 2 + 1 rows stay
// pending, and the file is not made again. The fresh file gets those 3 rows plus 1; tihao 1 went
// with the deleted file.
TEST_F(TLVDbFixture, AFileDeletedWhileOpenIsNoticedAndAFreshOneIsUsed) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Frame(1, 1);
    ASSERT_EQ(Rows(), 1);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    Frame(2, 2);
    Frame(4, 1);
    EXPECT_EQ(store.PendingRows(), 3u) << "nothing written into the deleted file";
    EXPECT_EQ(Texts(TakeShown()), std::vector<std::string>{"插入KSTLVDb失败"});
    EXPECT_EQ(Count(Log(), "[TLVDb]插入KSTLVDb失败 (文件已被删除或替换"), 1u);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the store never creates the file";

    dbtest::MakeStore(file);
    Frame(5, 1);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Rows("tihao = 1"), 0);
    EXPECT_TRUE(TakeShown().empty());
}

// Closing after the lock is released files what is pending; closing while it is still held drops
// the rows, clears the count and logs how many were lost.
TEST_F(TLVDbFixture, ClosingFilesWhatIsPending) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    Connection other(file);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    Frame(1, 2);
    EXPECT_EQ(store.PendingRows(), 2u);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    store.CloseTLVDb();
    EXPECT_EQ(Rows(), 2);

    // Closing while the lock is still held: the rows are lost, and the log says so.
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    Frame(1, 3);
    store.CloseTLVDb();
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_EQ(Count(Log(), "TLVDb关闭, 3行未能存入"), 1u);
    ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
}

// ---- threads ---------------------------------------------------------------------------------

TEST_F(TLVDbFixture, FilingAndClearingFromTwoThreads) {
    ASSERT_EQ(store.InitTLVDb(1, 1), 1);
    std::atomic<bool> done{false};
    std::thread work([&] {
        for (int frame = 0; frame < 300; ++frame) Frame(static_cast<unsigned short>(frame), 3);
        done = true;
    });
    int clears = 0;
    while (!done) {
        store.ClearTLVData(kExamChoice);
        EXPECT_EQ(store.IsOpened(), 1);
        ++clears;
    }
    work.join();
    EXPECT_GT(clears, 0);
    EXPECT_EQ(store.PendingRows(), 0u);
    EXPECT_TRUE(TakeShown().empty());
    store.ClearTLVData(kExamChoice);
    Frame(1, 3);
    EXPECT_EQ(Rows(), 3);
}

}  // namespace
