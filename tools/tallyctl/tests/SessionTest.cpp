// tallyctl session and keypad against the simulated gateway with a few
// scripted keypads, over UDP on 127.0.0.1 and over a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonLite.h"
#include "Keypad.h"
#include "Session.h"
#include "gatewaysim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::Answer;

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Answers for each keypad (by index); a keypad without an entry does not answer.
using Script = std::vector<std::vector<Answer>>;

class Classroom : public ::testing::Test {
protected:
    // Builds a simulator with the given number of keypads and starts it. Each test must call this
    // before any other helper, since they all dereference sim. The ASSERT_TRUE returns only from
    // this helper on failure, so the calling test still goes on and fails at its first use of the
    // simulator.
    void Start(size_t keypads, gatewaysim::Transport transport = gatewaysim::Transport::kUdp) {
        gatewaysim::Config c;
        c.transport = transport;
        c.followSender = true;
        c.registerAtStart = false;
        c.registerRepeat = 100ms;
        c.keypads.count = keypads;
        c.keypads.first = {0x58, 20, 1, 1, 1};
        c.keypads.collectDelay = 5ms;
        sim = std::make_unique<gatewaysim::Simulator>(c);
        ASSERT_TRUE(sim->Start()) << sim->Error();
    }
    // Stops the simulator only if Start created it, so a test that fails before Start is still
    // torn down without a null dereference.
    void TearDown() override {
        if (sim) sim->Stop();
    }

    // Installs an answer function that looks up each keypad's answers by its index and ignores the
    // request and device id. The script is captured by value, so the caller's vector may go away.
    void Answers(Script script) {
        sim->SetAnswerFunction([script](const gatewaysim::SessionRequest&, size_t index,
                                        const gatewaysim::DeviceId&) -> std::optional<std::vector<Answer>> {
            // Indices past the script's end get an empty list, which is how a scripted keypad is
            // made to stay silent (keypad 4 in the vote test).
            if (index < script.size()) return script[index];
            return std::vector<Answer>{};
        });
    }

    // A pseudo-terminal run has a slave path and gets --serial; otherwise the UDP port the
    // simulator bound is used, and local port 0 lets the system pick a free one. Every run gets a
    // 5 s time-out.
    std::vector<std::string> Connection() const {
        if (!sim->SlavePath().empty()) return {"--serial", sim->SlavePath(), "--timeout", "5"};
        return {"--udp", "127.0.0.1:" + std::to_string(sim->BoundPort()), "--local", "127.0.0.1:0", "--timeout", "5"};
    }

    // Prepends the connection options, runs the session in-process and captures its exit status
    // and both streams. With the default RunEnv the output is treated as no terminal, so no
    // progress line is drawn.
    Result Session(const std::vector<std::string>& args, const tallyctl::RunEnv& env = {}) {
        std::vector<std::string> all = Connection();
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream out, err;
        const int status = tallyctl::RunSession(all, out, err, env);
        return {status, out.str(), err.str()};
    }

    Result Keypad(const std::vector<std::string>& args) {
        std::vector<std::string> all = Connection();
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream out, err;
        const int status = tallyctl::RunKeypad(all, out, err);
        return {status, out.str(), err.str()};
    }

    std::unique_ptr<gatewaysim::Simulator> sim;
};

// Traced tally: keypad 1 answers key 1 at 0 ms and key 2 at 20 ms, and only its last answer
// counts; keypad 2 gives key 2 and keypad 3 gives key 3. That yields key 1 = 0, key 2 = 2, key 3 =
// 1, with 3 of 4 expected answering. Both of keypad 1's answers are still printed as lines. The
// expected wire id 44 is 300 minus 256, the low byte of 300.
TEST_F(Classroom, VotePrintsEveryAnswerAndTheTally) {
    Start(4);
    // Keypad 1 changes its mind; keypad 4 never answers.
    Answers({{{0ms, 0, 1}, {20ms, 0, 2}}, {{40ms, 0, 2}}, {{60ms, 0, 3}}});
    const Result r =
        Session({"vote", "--grades", "3", "--letters", "--id", "300", "--until", "3", "--for", "20", "--expect", "4"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::string& s = r.out;
    for (const char* part :
         {"gateway 88-201128-1 registered (gatewaysim)",
          "session vote (mode 0x01, id 300, on the wire 44) sent as SeqNo", "the gateway answered 0x00 成功",
          "#44  88-200101-1     vote          key 1 (A)", "#44  88-200101-1     vote          key 2 (B)",
          "#44  88-200101-2     vote          key 2 (B)", "#44  88-200101-3     vote          key 3 (C)",
          "ended: 3 keypads answered", "tally: 3 keypads answered (of 4 expected)",
          "    key 1 (A)      0\n    key 2 (B)      2\n    key 3 (C)      1\n",
          "keypads: 88-200101-1 88-200101-2 88-200101-3"}) {
        EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
    }
    // No progress line when the output is no terminal.
    EXPECT_EQ(s.find('\r'), std::string::npos);
    // The session went out as built: id byte, mode, record.
    const auto frame = sim->Snapshot().LastReceived(0x01);
    ASSERT_TRUE(frame.has_value());
    // The first byte 44 is the wire id and the second the mode printed as 0x01. LastReceived(0x01)
    // picks the last frame of command 0x01, the session frame.
    EXPECT_EQ(frame->body, (gatewaysim::Bytes{44, 0x01, 0x01, 3, 0}));
}

// Arrival order follows each answer's delay: keypad 2 at 0 ms, keypad 3 at 30 ms, keypad 1 at 60
// ms. Both the record lines and the tally's race list must come out as keypads 2, 3, 1.
TEST_F(Classroom, RaceTalliesTheOrderOfArrivalInJson) {
    Start(3);
    Answers({{{60ms, 0, 600}}, {{0ms, 0, 100}}, {{30ms, 0, 300}}});
    const Result r = Session({"race", "--json", "--id", "9", "--until", "3", "--for", "20"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    std::vector<jsonlite::Value> records;
    std::optional<jsonlite::Value> tally, reply;
    // Every output line must be one JSON object. Lines are sorted by key: a tally key marks the
    // summary, a seqno key marks the gateway reply, and anything else is an answer record, kept in
    // printed order.
    for (const std::string& line : Lines(r.out)) {
        const auto v = jsonlite::Parse(line);
        ASSERT_TRUE(v.has_value()) << "not one JSON object: " << line;
        ASSERT_EQ(v->kind, jsonlite::Value::Kind::kObject) << line;
        if (v->Has("tally"))
            tally = v;
        else if (v->Has("seqno"))
            reply = v;
        else
            records.push_back(*v);
    }
    ASSERT_TRUE(reply.has_value()) << r.out;
    EXPECT_EQ((*reply)["status"].number, 0);
    EXPECT_EQ((*reply)["kind"].text, "race");
    ASSERT_EQ(records.size(), 3u) << r.out;
    const char* order[] = {"88-200101-2", "88-200101-3", "88-200101-1"};
    for (size_t i = 0; i < 3; ++i) {
        const jsonlite::Value& rec = records[i];
        EXPECT_EQ(rec["keypad"].text, order[i]);
        EXPECT_EQ(rec["type"].text, "race");
        EXPECT_EQ(rec["session"].number, 9);
        EXPECT_TRUE(rec["counted"].boolean);
        EXPECT_EQ(rec["time"].kind, jsonlite::Value::Kind::kString);
        // Only the length of the timestamp is checked, against a sample with milliseconds and a
        // UTC offset. Its value depends on the clock.
        EXPECT_EQ(rec["time"].text.size(), std::string("2024-05-01T12:00:01.234+02:00").size()) << rec["time"].text;
    }
    // The first record is keypad 2, whose scripted value was 100.
    EXPECT_EQ(records[0]["value"]["time"].number, 100);
    ASSERT_TRUE(tally.has_value()) << r.out;
    const jsonlite::Value& t = (*tally)["tally"];
    EXPECT_EQ(t["answered"].number, 3);
    EXPECT_EQ(t["end"].text, "until");
    ASSERT_EQ(t["race"].items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t["race"].items[i]["keypad"].text, order[i]);
}

TEST_F(Classroom, SessionOverAPseudoTerminal) {
    Start(2, gatewaysim::Transport::kPty);
    // Traced bits: 0x0005 has bits 0 and 2 set and is printed as options 1,3; 0x0002 prints as
    // option 2. Each option is therefore counted once across the two keypads.
    Answers({{{0ms, 0, 0x0005}}, {{10ms, 0, 0x0002}}});
    const Result r = Session({"multi", "--options", "3", "--choose", "2", "--until", "2", "--for", "20"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    for (const char* part : {"multi         options 1,3", "multi         options 2", "    option 1       1\n",
                             "    option 2       1\n", "    option 3       1\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(Classroom, TimeUpBeforeEnoughAnswersIsAFailure) {
    Start(2);
    Answers({{{0ms, 0, 1}}});
    // Only one of the two keypads answers, so --until 2 is never reached. The 0.5 s limit ends the
    // run, which gives exit status 1 while the tally of the single answer is still printed.
    const Result r = Session({"vote", "--until", "2", "--for", "0.5"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ended: time up after 0.5 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tally: 1 keypad answered"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("1 of 2 keypads answered in time"), std::string::npos) << r.err;
}

TEST_F(Classroom, ProgressLineOnATerminalAndInterruption) {
    Start(1);
    Answers({{{0ms, 0, 2}}});
    // The atomic flag is shared with the stopper thread and read by the session through
    // env.interrupted.
    std::atomic<bool> interrupted{false};
    tallyctl::RunEnv env;
    env.terminal = true;
    env.interrupted = &interrupted;
    // The interruption comes once the answer is in: the tool must end at once,
    // not after the 600 seconds asked for.
    std::thread stopper([&] {
        // Waits, for at most 10 s, until the simulator has acknowledged one answer record. Only
        // then is the flag set, so the answer is in the tally before the interruption.
        sim->WaitFor([](const gatewaysim::Observed& o) { return o.recordsAcked >= 1; }, 10s);
        interrupted = true;
    });
    const Result r = Session({"vote", "--expect", "3", "--for", "600"}, env);
    stopper.join();
    EXPECT_EQ(r.status, 0) << r.err;
    // "\r\x1b[K" is a carriage return followed by the erase-to-end-of-line escape, which redraws
    // the progress line in place. The first drawing shows 0 of 3 answered.
    EXPECT_NE(r.out.find("\r\x1b[Kanswered 0/3, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ended: interrupted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    key 2          1\n"), std::string::npos) << r.out;
}

TEST_F(Classroom, UnansweredSessionIsAFailure) {
    Start(1);
    // The gateway takes the session but never answers it.
    sim->SetRequestHook([](const gatewaysim::Frame& f) { return f.header.command == 0x01; });
    const Result r = Session({"vote", "--for", "600", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no reply to the session (SeqNo "), std::string::npos) << r.err;
}

// --reconnect: the gateway's pseudo-terminal vanishes mid-session and a new
// one comes (the link the tool opens is pointed at it); the tool says so and
// the collection goes on, each keypad counted once.
TEST_F(Classroom, ReconnectKeepsCollectingAcrossALostGateway) {
    Start(4, gatewaysim::Transport::kPty);
    // Keypads 1 and 2 answer at once; after the session came again, keypads 1
    // and 2 repeat themselves and 3 and 4 answer too.
    auto sessions = std::make_shared<std::atomic<int>>(0);
    // The counter sits behind a shared_ptr, so the copies of this lambda given to both simulators
    // count the same sendings. Only keypad index 0 increments it, once per sending of the session.
    auto script = [sessions](const gatewaysim::SessionRequest&, size_t index,
                             const gatewaysim::DeviceId&) -> std::optional<std::vector<Answer>> {
        const int seen = index == 0 ? ++*sessions : sessions->load();
        // Keypads at even indices answer key 1 and those at odd indices answer key 2. Over the
        // four keypads that gives key 1 = 2 and key 2 = 2. Indices 2 and 3 answer only once seen
        // reaches 2, that is, on the second sending.
        if (index < 2 || seen >= 2) return std::vector<Answer>{{0ms, 0, static_cast<uint32_t>(1 + index % 2)}};
        return std::vector<Answer>{};
    };
    sim->SetAnswerFunction(script);
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. A null result
    // means no folder was made.
    char pattern[] = "/tmp/tallyctl-reconnect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string link = folder + "/gateway";
    // The tool is given this link rather than the slave path, so that repointing the link sends it
    // to the second simulator.
    std::filesystem::create_symlink(sim->SlavePath(), link);

    gatewaysim::Config c;
    c.transport = gatewaysim::Transport::kPty;
    c.registerRepeat = 100ms;
    c.keypads.count = 4;
    c.keypads.first = {0x58, 20, 1, 1, 1};
    c.keypads.collectDelay = 5ms;
    gatewaysim::Simulator second(c);
    second.SetAnswerFunction(script);
    // Once two records are acknowledged (keypads 1 and 2), the first gateway is removed and
    // stopped, and a second one is started. The new link is made under a temporary name and
    // renamed into place, so the path appears only when complete. An ASSERT here ends only this
    // thread's lambda.
    std::thread unplug([&] {
        sim->WaitFor([](const gatewaysim::Observed& o) { return o.recordsAcked >= 2; }, 10s);
        std::filesystem::remove(link);
        sim->Stop();
        ASSERT_TRUE(second.Start()) << second.Error();
        std::filesystem::create_symlink(second.SlavePath(), link + ".new");
        std::filesystem::rename(link + ".new", link);
    });
    std::ostringstream out, err;
    const int status = tallyctl::RunSession(
        {"--serial", link, "--timeout", "5", "vote", "--grades", "2", "--until", "4", "--for", "20", "--reconnect"},
        out, err, {});
    // The thread is joined before the second simulator and the folder are removed, because it uses
    // both.
    unplug.join();
    second.Stop();
    std::filesystem::remove_all(folder);
    EXPECT_EQ(status, 0) << err.str() << out.str();
    const std::string s = out.str();
    for (const char* part : {"gateway lost: reconnecting\n", "gateway back: the session was sent again\n",
                             "ended: 4 keypads answered", "    key 1          2\n", "    key 2          2\n"})
        EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
    // One line per keypad: the repeats of keypads 1 and 2 were dropped.
    size_t answerLines = 0;
    // Each answer line holds "  vote  ". Four lines means keypads 1 and 2 were printed once, even
    // though they answered again after the reconnect.
    for (const std::string& line : Lines(s)) answerLines += line.find("  vote  ") != std::string::npos;
    EXPECT_EQ(answerLines, 4u) << s;
}

TEST_F(Classroom, SilentGatewayIsATimeout) {
    Start(1);
    sim->SetSilent(true);
    // Built by hand so that the only --timeout given is 1 s; the error reports that second as 1000
    // ms. The silent simulator never registers, so the run fails before any session is sent.
    std::vector<std::string> args = {
        "--udp", "127.0.0.1:" + std::to_string(sim->BoundPort()), "--local", "127.0.0.1:0", "--timeout", "1", "vote"};
    std::ostringstream out, err;
    EXPECT_EQ(tallyctl::RunSession(args, out, err), 1);
    EXPECT_NE(err.str().find("no registration from the gateway within 1000 ms"), std::string::npos) << err.str();
}

TEST_F(Classroom, OtherKindsAreAcceptedByTheGateway) {
    Start(2);
    Answers({{{0ms, 1, 0x0001}}, {{0ms, 0, 0x0002}}});
    // Each kind must exit with 0 and print the gateway's 0x00 reply. A failing kind is named by
    // its first argument.
    const auto accepted = [this](const std::vector<std::string>& k) {
        const Result r = Session(k);
        EXPECT_EQ(r.status, 0) << k[0] << ": " << r.err << r.out;
        EXPECT_NE(r.out.find("the gateway answered 0x00 成功"), std::string::npos) << k[0] << "\n" << r.out;
    };
    for (const auto& k : std::vector<std::vector<std::string>>{
             {"idle"},
             {"pair", "--letters"},
             {"homework-in", "--for", "0"},
             {"exam-choice", "--questions", "2", "--options", "4", "--until", "2", "--for", "20"},
         })
        accepted(k);
    // The exam's answers per question, questions counted from 1.
    const Result r = Session({"exam-choice", "--questions", "2", "--options", "4", "--until", "2", "--for", "20"});
    // Traced: the first keypad's answer has 1 in its second field and is shown under question 2,
    // while the second keypad's 0 is shown under question 1.
    EXPECT_NE(r.out.find("question 2: options 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("question 1: options 2"), std::string::npos) << r.out;
    // Last: the keypads answer an automatic test by themselves, and what they
    // send after this run ends would reach the runs above.
    accepted({"commtest", "--simulate", "multi", "--items", "3", "--for", "0"});
}

// ---- keypad commands ----------------------------------------------------------------

TEST_F(Classroom, KeypadCommandsPrintTheirReplies) {
    Start(3);
    // The args are appended after the connection options; printed lists the substrings expected on
    // stdout. holds, when set, checks the state of keypad index 1 after the command, and a null
    // holds skips that check.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> printed;
        std::function<bool(const gatewaysim::Keypad&)> holds;
    };
    const Case cases[] = {
        {{"--keypad", "88-200101-2", "led", "red"},
         {"reply to led (SeqNo ", "StatusCode 0x00 成功", "  keypad         88-200101-2"},
         [](const gatewaysim::Keypad& k) { return k.led == 2; }},
        {{"--keypad", "[HEX]58-140101-02", "score", "12.5"},
         {"reply to score"},
         [](const gatewaysim::Keypad& k) {
             return k.display == gatewaysim::Bytes{0, 0x01, 0x00, 0x00, 0x7D};
         }},
        {{"--keypad", "88-200101-2", "timer", "down", "start", "--time", "300"},
         {"reply to timer"},
         [](const gatewaysim::Keypad& k) {
             return k.display == gatewaysim::Bytes{2, 1, 0x01, 0x2C};
         }},
        {{"--keypad", "88-200101-2", "info"},
         {"identifier     88-200101-2", "feature code   KEYPADSIM", "power-off      15 (x 10 s)", "name           0002",
          "software       1.0.0.0"},
         nullptr},
        {{"--keypad", "88-200101-2", "status"}, {"reply to status", "  status         no input, battery"}, nullptr},
        {{"--keypad", "88-200101-2", "result", "1"}, {"  no-result      question 1: no result"}, nullptr},
        {{"--keypad", "88-200101-2", "link-test", "--count", "3"},
         {"test 1: counter 1", "test 3: counter 3", "link test: 3 of 3 replied"},
         [](const gatewaysim::Keypad& k) { return k.linkTests == 3; }},
        {{"--keypad", "88-200101-2", "power-off"},
         {"reply to power-off"},
         [](const gatewaysim::Keypad& k) { return k.poweredOff; }},
    };
    for (const Case& c : cases) {
        const Result r = Keypad(c.args);
        // The command name is the third argument, after --keypad and its id, so every case needs
        // at least three arguments.
        const std::string what = c.args[2];
        EXPECT_EQ(r.status, 0) << what << ": " << r.err << r.out;
        for (const std::string& p : c.printed) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
        if (c.holds) {
            // Index 1 is the second simulated keypad, the 88-200101-2 that the cases address. at()
            // throws if the snapshot holds fewer keypads.
            EXPECT_TRUE(c.holds(sim->Snapshot().keypads.at(1))) << what;
        }
    }
}

TEST_F(Classroom, KeypadResultAfterAVote) {
    Start(2);
    Answers({{{0ms, 0, 3}}});
    // The vote must succeed first, so that keypad 1 has a stored result for the result command to
    // read back.
    ASSERT_EQ(Session({"vote", "--until", "1", "--for", "20"}).status, 0);
    const Result r = Keypad({"--keypad", "88-200101-1", "result", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  vote           key 3"), std::string::npos) << r.out;
}

TEST_F(Classroom, KeypadSetIdNumbersTheKeypadInTurn) {
    Start(2);
    // No --keypad is given to set-id. The simulator is told to use keypad index 0 for numbering,
    // and the reply shows the new identifier, name and power-off value.
    sim->SetNumberingKeypad(0);
    const Result r = Keypad({"set-id", "88-201128-9", "--name", "room-7", "--poweroff", "30"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    for (const char* p : {"identifier     88-201128-9", "feature code   GATEWAYSIM", "power-off      30 (x 10 s)",
                          "name           room-7"})
        EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
}

TEST_F(Classroom, KeypadRefusalAndSilenceAreFailures) {
    Start(1);
    // The next keypad request is refused, so the gateway's StatusCode 0x03 is printed on stdout
    // while the failure goes to stderr with status 1.
    sim->RefuseKeypadNext(1);
    Result r = Keypad({"--keypad", "88-200101-1", "led", "on"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("StatusCode 0x03 设备忙"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the gateway refused the led request"), std::string::npos) << r.err;

    // A keypad that is not there does not answer: a time-out.
    std::vector<std::string> args = {"--udp",     "127.0.0.1:" + std::to_string(sim->BoundPort()),
                                     "--local",   "127.0.0.1:0",
                                     "--timeout", "1",
                                     "--keypad",  "88-200101-9",
                                     "info"};
    std::ostringstream out, err;
    EXPECT_EQ(tallyctl::RunKeypad(args, out, err), 1);
    EXPECT_NE(err.str().find("no reply to the info request"), std::string::npos) << err.str();
}

}  // namespace
