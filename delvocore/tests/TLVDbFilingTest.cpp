// Exam choice answers filed in a real local result store (an SQLite file made
// for each test), and what a new session identifier deletes from it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <tuple>

#include "MakeDb.h"
#include "RecordTestSupport.h"

namespace {

using namespace enginetest;

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

using Row = std::tuple<int, int, int, int, int>;  // sessionmode, sessionid, devsn, tihao, MultiSelValueBit

// Reads the table with a connection of its own.
std::vector<Row> Rows(const std::string& path) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select sessionmode,sessionid,devsn,tihao,MultiSelValueBit from KS_XUANZE order by rowid",
                       -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2),
                          sqlite3_column_int(st, 3), sqlite3_column_int(st, 4));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// An engine open over UDP with the duplicate check and filing on, its store a
// fresh file of this test.
class Filing : public RecordEngine {
protected:
    void SetUp() override {
        static int n = 0;
        db = g_env->folder + "/filing-" + std::to_string(++n) + ".db";
        std::string error;
        ASSERT_EQ(mktlvdb::MakeDatabase(TALLY_TLVDB_SQL, db, error), 1) << error;
        ini = WriteIni("filing.ini", "[TLV]\r\nrevcheck=1\r\ntlvdb=1\r\n");
        RecordEngine::SetUp();
        if (HasFatalFailure()) return;
        engine->Close();
        engine->SetIniPath(ini);
        engine->SetTLVDbPath(db);
        ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
        ASSERT_EQ(engine->Getm_tlvdb(), 1);
        TakeShown();
    }
    void Start(int mode, uint16_t id) {
        const Bytes record(12, 1);
        ASSERT_NE(engine->sndSetSession(mode, record.data(), SessionParamLength(mode), id), 0);
    }
    std::string db;
    std::string ini;
};

TEST_F(Filing, ExamAnswersAreFiledRepeatsIncluded) {
    Start(SESSION_KSXUANZE, 9);
    const Bytes frame = DataFrame(7, {ExamChoice(1, 0x0001, 0), ExamChoice(1, 0x0102, 1)});
    SendAndWait(frame);
    SendAndWait(frame);
    EXPECT_EQ(Records().size(), 2u) << "the repeats are not delivered";
    EXPECT_EQ(Rows(db),
              (std::vector<Row>{
                  {0x21, 7, 1, 1, 0x0001}, {0x21, 7, 1, 2, 0x0102}, {0x21, 7, 1, 1, 0x0001}, {0x21, 7, 1, 2, 0x0102}}));
    EXPECT_TRUE(TakeShown().empty());
}

// Frames that arrive back to back may have their rows filed together; once
// the work thread has nothing more to do every row is in the file, also when
// the burst ends with a frame that is not a data frame.
TEST_F(Filing, ABurstOfFramesIsFiledCompletely) {
    Start(SESSION_KSXUANZE, 9);
    // One datagram of many frames: they reach the work queue together.
    constexpr int kFrames = 40;
    Bytes burst;
    for (int f = 0; f < kFrames; ++f) {
        const auto serial = static_cast<uint16_t>(f + 1);
        burst = Cat(burst, DataFrame(7, {ExamChoice(serial, 0x0001, 0), ExamChoice(serial, 0x0004, 1)}));
    }
    // A frame of another kind ends the burst: the last data frame still saw
    // it waiting.
    Send(Cat(burst, Frame(0x11, kGatewayId, 0xE000, {})));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_DATA, 2 * kFrames));
    EXPECT_TRUE(WaitUntil([&] { return Rows(db).size() == 2u * kFrames; })) << Rows(db).size();
}

TEST_F(Filing, AResultReplyIsFiledWithSessionIdZero) {
    Start(SESSION_KSXUANZE, 9);
    SendAndWait(Reply(0x52, 0x00, Cat({0x00}, ExamChoice(300, 0x0004, 2))));
    EXPECT_EQ(Rows(db), (std::vector<Row>{{0x21, 0, 300, 3, 0x0004}}));
}

TEST_F(Filing, ANewIdentifierDeletesEveryRowTheSameOneKeepsThem) {
    Start(SESSION_KSXUANZE, 9);
    SendAndWait(DataFrame(7, {ExamChoice(1, 1, 0)}));
    Start(SESSION_KSXUANZE, 9);
    EXPECT_EQ(Rows(db).size(), 1u) << "continued";
    Start(SESSION_IDLE, 3);
    Start(SESSION_ZUOYESHOUJI, 4);
    EXPECT_EQ(Rows(db).size(), 1u) << "idle and homework collection never clear";
    Start(SESSION_KSXUANZE, 9);
    EXPECT_EQ(Rows(db).size(), 1u) << "back to the old identifier after idle";
    SendAndWait(DataFrame(7, {ExamChoice(1, 1, 0)}));
    EXPECT_EQ(Rows(db).size(), 2u) << "the memory was emptied, the repeat filed as ever";
    Start(SESSION_KSXUANZE, 10);
    EXPECT_TRUE(Rows(db).empty());
}

TEST_F(Filing, WithTheSwitchOffNothingIsFiled) {
    engine->Setm_tlvdb(0);
    Start(SESSION_KSXUANZE, 9);
    SendAndWait(DataFrame(7, {ExamChoice(1, 1, 0)}));
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_TRUE(Rows(db).empty());
}

}  // namespace
