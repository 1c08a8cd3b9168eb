// SetBromResultStore end to end: the simulated gateway's keypads answer a vote
// over UDP on 127.0.0.1; every record reaches the host's callback 5 and is
// filed in a real PostgreSQL server under the room of Open.ini.

#include <libpq-fe.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "BromhubTestSupport.h"
#include "PgQuery.h"
#include "ScopedEnv.h"

namespace {

using namespace bhtest;

using pgtest::Query;

// Fixture that gives each test its own PostgreSQL server and a data folder whose Open.ini names
// the room "Physics 1"; the result store reads that folder through TALLY_HOME.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // database.
        if (!pg.Ok()) GTEST_FAIL() << pg.Error();
        // The room comes from Open.ini in the data folder; the spool goes beside it.
        home = pg.Folder() + "/home";
        std::filesystem::create_directories(home + "/bromini");
        std::ofstream(home + "/bromini/Open.ini") << "[TLV]\nRoom=Physics 1\n";
        // Set only after Open.ini is written; TearDown resets it so the variable does not leak
        // into later tests.
        homeEnv.emplace("TALLY_HOME", home);
    }
    void TearDown() override {
        if (handle != 0) DestoryBromServer(handle);
        if (sim) sim->Stop();
        g_calls.Clear();
        testsupport::TakeShown();
        homeEnv.reset();
        // The store's worker thread ends asynchronously after the server is destroyed, so the test
        // polls until no "school-store" thread is left.
        EXPECT_TRUE(Eventually([] { return testsupport::ThreadsNamed("school-store") == 0; }));
    }

    pgtest::PgServer pg;
    std::string home;
    std::optional<testsupport::ScopedEnv> homeEnv;
    std::unique_ptr<gs::Simulator> sim;
    uintptr_t handle = 0;
};

TEST_F(StoreTest, EveryDeliveredRecordReachesTheHostAndIsFiled) {
    gs::Config c;
    c.followSender = true;
    c.registerRepeat = 100ms;
    c.secondLength = 10ms;
    c.keypads.count = 20;
    c.keypads.first = {0x58, 20, 1, 1, 1};
    c.keypads.answerWindow = 200ms;
    sim = std::make_unique<gs::Simulator>(c);
    ASSERT_TRUE(sim->Start()) << sim->Error();
    handle = CreateBromServer(1);
    ASSERT_NE(handle, 0u);
    RegisterAll(handle);

    BromStoreStatus_ status{};
    // Before any store is set, the status call returns 0.
    EXPECT_EQ(GetBromResultStoreStatus(handle, &status), 0);  // none set yet
    // A MySQL URI is refused with 0, and so is a zero handle on the next line; only the PostgreSQL
    // URI gives 1.
    EXPECT_EQ(SetBromResultStore(handle, "mysql://tally@127.0.0.1/school"), 0);
    EXPECT_EQ(SetBromResultStore(0, pg.Uri().c_str()), 0);
    ASSERT_EQ(SetBromResultStore(handle, pg.Uri().c_str()), 1);

    ASSERT_EQ(OpenBromUDPServer(handle, "127.0.0.1", 0, "127.0.0.1", sim->BoundPort()), 1);
    // The vote is sent only after the gateway has registered.
    ASSERT_TRUE(g_calls.WaitCount(BROM_CB_REGISTER, 1));
    ASSERT_NE(SndSetSessionVote(handle, 300, 0, 4, nullptr), 0);
    // Every keypad's vote reaches the host.
    ASSERT_TRUE(Eventually([] {
        std::set<unsigned> keypads;
        for (const HostCall& r : g_calls.Of(BROM_CB_RESULT))
            if (r.tlvType == 0x20) keypads.insert(r.data[4] | (r.data[5] << 8));
        return keypads.size() == 20;
    }));
    const std::vector<HostCall> delivered = g_calls.Of(BROM_CB_RESULT);
    // ... and is filed.
    ASSERT_TRUE(Eventually([&] {
        // Filed may exceed the snapshot if more records arrived after it, but nothing may remain
        // spooled.
        return GetBromResultStoreStatus(handle, &status) == 1 && status.Spooled == 0 &&
               status.Filed >= delivered.size();
    })) << status.LastError;
    EXPECT_EQ(std::string(status.LastError), "");
    EXPECT_EQ(status.Refused, 0u);

    std::map<std::string, std::string> hostValues;  // keypad id -> "key N"
    for (const HostCall& r : delivered)
        if (r.tlvType == 0x20)
            hostValues["88-20" + std::string("0101-") + std::to_string(r.data[4] | (r.data[5] << 8))] =
                "key " + std::to_string(r.data[6]);
    const auto rows = Query(pg,
                            "SELECT room, gateway, session_id, session_kind, keypad_id, tlv_type, value, question"
                            " FROM tally_answer WHERE tlv_type = 32");
    ASSERT_EQ(rows.size(), hostValues.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row[4]);
        EXPECT_EQ(row[0], "Physics 1");
        EXPECT_EQ(row[1], "88-201128-1");
        EXPECT_EQ(row[2], "300");
        EXPECT_EQ(row[3], "1");
        EXPECT_EQ(row[6], hostValues[row[4]]);
        EXPECT_EQ(row[7], "<null>");
    }
    // Counts rows of every TLV type, so the store files exactly the records the host received.
    EXPECT_EQ(Query(pg, "SELECT count(*) FROM tally_answer")[0][0], std::to_string(delivered.size()));
    // Off: the status call has nothing to say any more.
    EXPECT_EQ(SetBromResultStore(handle, nullptr), 1);
    // A null URI turns the store off, after which the status call returns 0 again.
    EXPECT_EQ(GetBromResultStoreStatus(handle, &status), 0);
}

}  // namespace
