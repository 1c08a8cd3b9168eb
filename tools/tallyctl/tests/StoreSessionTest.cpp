// tallyctl session --store: the session's records filed in a real PostgreSQL
// server, and kept in the spool when the server refuses the login.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "PgQuery.h"
#include "ScopedEnv.h"
#include "Session.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::Answer;

using pgtest::Query;

class StoreSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pg.Ok()) GTEST_FAIL() << pg.Error();
        // The spool goes beside Open.ini in the data folder: one of the test's own.
        home = pg.Folder() + "/home";
        std::filesystem::create_directories(home);
        homeEnv.emplace("TALLY_HOME", home);
        gatewaysim::Config c;
        c.followSender = true;
        c.registerAtStart = false;
        c.registerRepeat = 100ms;
        c.keypads.count = 3;
        c.keypads.first = {0x58, 20, 1, 1, 1};
        c.keypads.collectDelay = 5ms;
        sim = std::make_unique<gatewaysim::Simulator>(c);
        ASSERT_TRUE(sim->Start()) << sim->Error();
        // Exam choice: every keypad answers question 2 (option masks 1, 2, 3).
        sim->SetAnswerFunction([](const gatewaysim::SessionRequest&, size_t index,
                                  const gatewaysim::DeviceId&) -> std::optional<std::vector<Answer>> {
            return std::vector<Answer>{{0ms, 1, static_cast<uint32_t>(index + 1)}};
        });
    }
    void TearDown() override {
        if (sim) sim->Stop();
        homeEnv.reset();
    }

    struct Result {
        int status;
        std::string out, err;
    };
    Result Session(std::vector<std::string> args) {
        std::vector<std::string> all = {
            "--udp", "127.0.0.1:" + std::to_string(sim->BoundPort()), "--local", "127.0.0.1:0", "--timeout", "5"};
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream out, err;
        const int status = tallyctl::RunSession(all, out, err);
        return {status, out.str(), err.str()};
    }
    std::vector<std::string> ExamChoice(const std::string& uri) {
        return {"exam-choice", "--questions", "2",       "--options", "4",       "--choose", "2",      "--id", "300",
                "--for",       "20",          "--until", "3",         "--store", uri,        "--room", "Lab 3"};
    }

    pgtest::PgServer pg;
    std::string home;
    std::optional<testsupport::ScopedEnv> homeEnv;
    std::unique_ptr<gatewaysim::Simulator> sim;
};

TEST_F(StoreSession, FilesTheSessionsRecords) {
    const Result r = Session(ExamChoice(pg.Uri()));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("store: 3 records filed, 0 still spooled in " + home + "/bromini/school-spool.db"),
              std::string::npos)
        << r.out;
    const auto rows = Query(pg,
                            "SELECT room, gateway, session_id, session_kind, keypad_id, tlv_type, value, question"
                            " FROM tally_answer ORDER BY keypad_id, question");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Lab 3", "88-201128-1", "300", "33", "88-200101-1", "49",
                                                 "question 2: options 1", "2"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"Lab 3", "88-201128-1", "300", "33", "88-200101-3", "49",
                                                 "question 2: options 1,2", "2"}));
}

TEST_F(StoreSession, AWrongPasswordKeepsTheRecordsSpooledForTheNextRun) {
    Result r = Session(ExamChoice(pg.Uri("postgres", "wrong")));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("store: 0 records filed, 3 still spooled"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    // The next run with the right URI sends them along with its own.
    r = Session(ExamChoice(pg.Uri()));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("store: 6 records filed, 0 still spooled"), std::string::npos) << r.out;
    EXPECT_EQ(Query(pg, "SELECT count(*) FROM tally_answer")[0][0], "6");
}

TEST_F(StoreSession, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"vote", "--store", "mysql://a@b/c"},
        {"vote", "--room", "Lab 3"},
        {"vote", "--store", pg.Uri(), "--room", ""},
    };
    for (const auto& args : cases) {
        const Result r = Session(args);
        EXPECT_EQ(r.status, 2) << args[1];
    }
}

}  // namespace
