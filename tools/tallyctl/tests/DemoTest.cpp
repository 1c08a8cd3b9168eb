// tallyctl demo in-process: its options, the numbers of its JSON document, its
// plain and terminal output, and its errors (a gateway that never registers,
// a session the gateway refuses), each run leaving no thread or descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Demo.h"
#include "JsonLite.h"
#include "LeakCounts.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;

// The status from one RunDemo call, and the text written to out and err.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Calls the options overload directly; the default RunEnv is not a terminal and has no interrupt
// flag, as the plain-output test relies on.
Result Demo(const tallyctl::DemoOptions& o, const tallyctl::RunEnv& env = {}) {
    std::ostringstream out, err;
    const int status = tallyctl::RunDemo(o, out, err, env);
    return {status, out.str(), err.str()};
}

// Goes through the argument-list overload, so usage errors and the --help text appear exactly as a
// user would see them.
Result DemoArgs(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = tallyctl::RunDemo(args, out, err);
    return {status, out.str(), err.str()};
}

// A 300 ms answer window keeps each session short; every other option keeps its default.
tallyctl::DemoOptions Quick(int keypads) {
    tallyctl::DemoOptions o;
    o.keypads = keypads;
    o.window = 300ms;
    return o;
}

// Searches again from at + 1, so overlapping matches count: "aa" appears twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(DemoArgs, ReadsTheOptions) {
    tallyctl::DemoOptions o;
    bool help = false;
    std::string why;
    // With no arguments the defaults are 40 keypads, all four sessions in this order, plain text
    // and a 2000 ms window.
    ASSERT_TRUE(tallyctl::ParseDemoArgs({}, o, help, why)) << why;
    EXPECT_EQ(o.keypads, 40);
    EXPECT_EQ(o.sessions, (std::vector<std::string>{"vote", "race", "mselect", "exam"}));
    EXPECT_FALSE(o.json);
    EXPECT_EQ(o.window, 2000ms);

    // The options are reset to their defaults before each parse, so values from the previous check
    // do not carry over.
    o = {};
    ASSERT_TRUE(
        tallyctl::ParseDemoArgs({"--json", "--keypads", "2000", "--session", "race", "--window", "100"}, o, help, why))
        << why;
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.keypads, 2000);
    EXPECT_EQ(o.sessions, (std::vector<std::string>{"race"}));
    EXPECT_EQ(o.window, 100ms);

    o = {};
    ASSERT_TRUE(tallyctl::ParseDemoArgs({"--session", "all"}, o, help, why)) << why;
    EXPECT_EQ(o.sessions.size(), 4u);

    // --help after other options still sets help, and the parse still succeeds.
    ASSERT_TRUE(tallyctl::ParseDemoArgs({"--keypads", "4", "--help"}, o, help, why));
    EXPECT_TRUE(help);
}

TEST(DemoArgs, RefusesBadOptionsWithStatus2) {
    // Each refusal exits with status 2 and prints nothing on stdout. Keypads must be 1–2000, and a
    // non-number gets the same message as a value out of range; the window must be 100–60000.
    // Options may not repeat, and bare words are refused.
    const struct {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--keypads", "0"}, "--keypads: a number of keypads, 1-2000"},
        {{"--keypads", "2001"}, "--keypads: a number of keypads, 1-2000"},
        {{"--keypads", "ten"}, "--keypads: a number of keypads, 1-2000"},
        {{"--keypads"}, "--keypads needs a value"},
        {{"--keypads", "4", "--keypads", "5"}, "--keypads given twice"},
        {{"--session", "poll"}, "--session: vote, race, mselect, exam or all"},
        {{"--window", "99"}, "--window: milliseconds, 100-60000"},
        {{"--udp", "127.0.0.1:6000"}, "unknown option --udp"},
        {{"vote"}, "unexpected argument vote"},
    };
    for (const auto& c : cases) {
        const Result r = DemoArgs(c.args);
        EXPECT_EQ(r.status, 2) << c.why;
        // This searches rather than comparing whole text, since stderr may carry more than the one
        // "tallyctl demo: " line.
        EXPECT_NE(r.err.find(std::string("tallyctl demo: ") + c.why + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const Result help = DemoArgs({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind at position 0 is a prefix test: stdout must begin with the usage text.
    EXPECT_EQ(help.out.rfind("usage: tallyctl demo", 0), 0u) << help.out;
}

// Every keypad answers every session exactly once, and the counts add up.
TEST(Demo, JsonCountsEveryKeypadOncePerSession) {
    // Counts are taken before the run, so the end compares against this process's own baseline
    // rather than zero.
    const int threadsBefore = testsupport::ProjectThreadCount();
    const int descriptorsBefore = testsupport::OpenDescriptorCount();
    constexpr int kKeypads = 12;
    tallyctl::DemoOptions o = Quick(kKeypads);
    o.json = true;
    const Result r = Demo(o);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // Exactly one newline means the document is printed compactly on one line; that trailing
    // newline is dropped before parsing.
    EXPECT_EQ(Count(r.out, "\n"), 1u) << "one document on one line: " << r.out;
    const auto doc = jsonlite::Parse(r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(doc.has_value()) << r.out;
    EXPECT_EQ((*doc)["keypads"].number, kKeypads);
    EXPECT_EQ((*doc)["gateway"]["name"].text, "gatewaysim");
    // The same device id that decode prints for the registration reply in the decode tests.
    EXPECT_EQ((*doc)["gateway"]["id"].text, "[HEX]58-140B1C-01");

    const auto& sessions = (*doc)["sessions"].items;
    ASSERT_EQ(sessions.size(), 4u) << r.out;
    const char* names[] = {"vote", "race", "mselect", "exam"};
    for (size_t i = 0; i < 4; ++i) {
        const jsonlite::Value& s = sessions[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(s["name"].text, names[i]);
        EXPECT_GT(s["seqno"].number, 0);
        EXPECT_EQ(s["answered"].number, kKeypads);
        // Only the exam (index 3) has three questions, so with 12 keypads it expects 36 records
        // and the others expect 12.
        const int questions = i == 3 ? 3 : 1;
        EXPECT_EQ(s["expected_records"].number, kKeypads * questions);
        EXPECT_EQ(s["records"].number, kKeypads * questions) << "an answer missing or counted twice";
        EXPECT_TRUE(s["missing"].items.empty());
        std::set<std::string> keypads;
        for (const jsonlite::Value& k : s["answered_by"].items) keypads.insert(k.text);
        EXPECT_EQ(keypads.size(), static_cast<size_t>(kKeypads));
        // Finding both "88-200101-1" and "88-200101-12" shows that keypad numbers run from 1 to
        // kKeypads without padding.
        EXPECT_EQ(keypads.count("88-200101-1") + keypads.count("88-200101-12"), 2u);
    }
    // Adds up every option count in an object mapping option to count.
    auto sum = [](const jsonlite::Value& options) {
        double total = 0;
        for (const auto& [option, count] : options.fields) total += count.number;
        return total;
    };
    // Vote: one key per keypad.
    EXPECT_EQ(sessions[0]["options"].fields.size(), 4u);
    // Vote: four options whose counts sum to exactly one press per keypad.
    EXPECT_EQ(sum(sessions[0]["options"]), kKeypads);
    // Race: everybody once, in order, the first one the winner.
    const auto& order = sessions[1]["order"].items;
    ASSERT_EQ(order.size(), static_cast<size_t>(kKeypads));
    std::set<std::string> raced;
    for (const jsonlite::Value& place : order) raced.insert(place["keypad"].text);
    EXPECT_EQ(raced.size(), static_cast<size_t>(kKeypads));
    EXPECT_EQ(sessions[1]["winner"].text, order.front()["keypad"].text);
    // Multiple selection: one to three options per keypad.
    EXPECT_GE(sum(sessions[2]["options"]), kKeypads);
    EXPECT_LE(sum(sessions[2]["options"]), 3 * kKeypads);
    for (const auto& [option, count] : sessions[2]["options"].fields) EXPECT_LE(count.number, kKeypads) << option;
    // Exam: three questions, one answer per keypad each.
    const auto& questions = sessions[3]["questions"].items;
    ASSERT_EQ(questions.size(), 3u);
    for (size_t q = 0; q < 3; ++q) {
        // Questions are numbered from 1.
        EXPECT_EQ(questions[q]["question"].number, q + 1);
        EXPECT_EQ(questions[q]["answered"].number, kKeypads);
        EXPECT_EQ(sum(questions[q]["options"]), kKeypads);
    }

    EXPECT_EQ(testsupport::ProjectThreadCount(), threadsBefore);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptorsBefore);
}

TEST(Demo, PlainOutputHasALinePerAnswerAndATallyPerSession) {
    constexpr int kKeypads = 5;
    const Result r = Demo(Quick(kKeypads));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string& s = r.out;
    // With env.terminal false, not even one ESC byte may appear.
    EXPECT_EQ(s.find('\x1b'), std::string::npos) << "no terminal control when the output is no terminal";
    for (const char* part :
         {"Gateway registered (callback 2): gatewaysim", "== 1 of 4: Vote ==", "== 2 of 4: Race ==",
          "== 3 of 4: Multiple selection ==", "== 4 of 4: Exam ==", "SndSetSessionVote sent it as SeqNo",
          "SndSetSessionQiangda", "SndSetSessionMSelect", "SndSetSessionKSxuanze", "answers per option:\n  A       ",
          "Winner: 88-200101-", "Order:\n   1. 88-200101-", "Tally: 5 of 5 keypads answered (15 of 15 answers)",
          "All done: the server was closed (CloseBromServer) and destroyed (DestoryBromServer)."}) {
        EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
    }
    EXPECT_EQ(Count(s, "Did not answer: nobody.\n"), 4u) << s;
    // Each of the four sessions ends with its own tally line; for the exam the same line also
    // reports 15 of 15 answers.
    EXPECT_EQ(Count(s, "Tally: 5 of 5 keypads answered"), 4u) << s;
    // Timestamped lines: one per answer (the exam's per question).
    EXPECT_EQ(Count(s, "  answered "), kKeypads * 2 + kKeypads * 3u) << s;
    EXPECT_EQ(Count(s, "  pressed, "), static_cast<size_t>(kKeypads)) << s;
    EXPECT_NE(s.find("  pressed, 1st (after "), std::string::npos) << s;
}

TEST(Demo, TerminalOutputRedrawsBarsInsteadOfLines) {
    tallyctl::DemoOptions o = Quick(6);
    o.sessions = {"vote"};
    tallyctl::RunEnv env;
    // With a terminal, lines are erased with ESC[2K and redrawn as bars, and no per-answer lines
    // are printed.
    env.terminal = true;
    const Result r = Demo(o, env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("== 1 of 1: Vote =="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\x1b[2K  A       █"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\x1b[2K  answered: 6 of 6 keypads\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  answered A"), std::string::npos) << "no answer lines on a terminal";
    EXPECT_NE(r.out.find("Tally: 6 of 6 keypads answered"), std::string::npos) << r.out;
}

TEST(Demo, AGatewayThatNeverRegistersEndsWithStatus1) {
    const int threadsBefore = testsupport::ProjectThreadCount();
    const int descriptorsBefore = testsupport::OpenDescriptorCount();
    tallyctl::DemoOptions o = Quick(3);
    o.timeout = 300ms;
    // The hook runs once the simulator is up; making it silent means it never registers, so the
    // 300 ms timeout shows in the message as 0.3 s.
    o.gatewayStarted = [](gatewaysim::Simulator& sim) { sim.SetSilent(true); };
    const Result r = Demo(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tallyctl demo: the simulated gateway did not register within 0.3 s\n");
    EXPECT_EQ(testsupport::ProjectThreadCount(), threadsBefore);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptorsBefore);
}

TEST(Demo, ARefusedSessionEndsWithStatus1AndTheStatus) {
    tallyctl::DemoOptions o = Quick(3);
    // The gateway refuses every session (as busy), answering the rest itself.
    o.gatewayStarted = [](gatewaysim::Simulator& sim) {
        // Returning true marks a frame as handled here; any other command returns false and the
        // simulator answers it itself. The ACK echoes the request's seqNo and carries the command
        // and a busy status, which the demo reports in hex.
        sim.SetRequestHook([&sim](const gatewaysim::Frame& f) {
            if (f.header.command != gatewaysim::cmd::kSetSession) return false;
            const gatewaysim::Bytes body{gatewaysim::cmd::kSetSession, gatewaysim::status::kDeviceBusy};
            sim.SendFrameAs(gatewaysim::cmd::kAck, sim.CurrentSettings().id, f.header.seqNo, body);
            return true;
        });
    };
    const Result r = Demo(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tallyctl demo: the gateway refused the Vote (SndSetSessionVote: status 0x03)\n");
}

TEST(Demo, InterruptedBeforeTheRegistrationEndsWithStatus1) {
    // The flag is already set before RunDemo starts, so the run stops before the gateway registers
    // and exits with status 1.
    std::atomic<bool> interrupted{true};
    tallyctl::RunEnv env;
    env.interrupted = &interrupted;
    const Result r = Demo(Quick(2), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tallyctl demo: interrupted\n");
}

}  // namespace
