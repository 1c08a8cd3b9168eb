// The keypads behind the simulated gateway, seen from a hand-written engine
// peer over UDP on 127.0.0.1 and over a pseudo-terminal: set-session replies,
// the records of every session kind, scripted answers, data frames and their
// resends, the keypad commands and the keypad-side fault switches.
#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "SimTestSupport.h"
#include "gatewaysim/Records.h"

namespace gatewaysim::test {
namespace {

// The identifier the first simulated keypad holds; the numbering test expects keypad 0 to still
// hold it after a refused broadcast identifier.
const DeviceId kFirstKeypad{0x58, 20, 1, 1, 1};
// Keypad n shares the first keypad's type and date fields and differs only in its serial, so a
// class of `count` keypads holds serials 1 to count.
DeviceId KeypadId(uint16_t serial) { return {0x58, 20, 1, 1, serial}; }
// Copies the wire form of an identifier into Bytes so that it can be joined with Cat into expected
// record and reply bodies; the wire form is six bytes, as the six FF bytes of the broadcast
// identifier show.
Bytes IdBytes(const DeviceId& id) {
    const auto w = id.ToWire();
    return Bytes(w.begin(), w.end());
}
// A set-session body is the session id byte, the kind byte, then the kind's parameters; for
// example Session(7, mode::kVote, Of("00 04 00")) is five bytes starting with 07.
Bytes Session(uint8_t id, uint8_t kind, Bytes params) { return Cat({Bytes{id, kind}, params}); }

// A decoded data frame as the peer received it.
struct DataFrame {
    // The whole frame is kept beside the decoded body so that tests can still check its SeqNo,
    // device and raw bytes.
    Frame frame;
    DataBody body;
};

// Each test runs once per transport, UDP and pseudo-terminal; SimFixture supplies the simulator
// `sim`, the engine peer `peer` and the start and tear-down calls.
class KeypadTest : public ::testing::TestWithParam<Transport>, protected SimFixture {
protected:
    // Tests that start several simulators in a loop tear each one down themselves; this catches
    // the last one, or the only one.
    void TearDown() override { TearDownSim(); }

    // GetParam is static in the parameter interface, so this static helper can read the transport;
    // the 30 ms answer window is the bound the race checks below compare race times against.
    static Config ClassConfig(size_t keypads) {
        Config c = QuietConfig(GetParam());
        c.keypads.count = keypads;
        c.keypads.answerWindow = 30ms;
        c.keypads.collectDelay = 5ms;
        return c;
    }

    // Sends a set-session request and returns the reply.
    std::optional<Frame> SetSession(const Bytes& body, uint16_t seq = 0x0321) {
        // Set-session goes to the broadcast identifier; callers pass their own SeqNo where each
        // request in a run needs its own.
        return peer->Ask(cmd::kSetSession, body, DeviceId::Broadcast(), seq);
    }

    // Data frames until `records` records arrived, each acknowledged at once
    // (unless `ack` is false); other frames are passed over.
    std::vector<DataFrame> Collect(size_t records, bool ack = true) {
        // Counts records, not frames: a frame can carry several records, so the loop can end with
        // more than `records` if the last frame overshoots.
        std::vector<DataFrame> out;
        size_t seen = 0;
        while (seen < records) {
            // Any frame that is not a data frame is left to WaitCommand; a missing frame within
            // its wait is reported as a failure, and whatever arrived is still returned.
            std::optional<Frame> f = peer->WaitCommand(cmd::kData);
            if (!f) {
                ADD_FAILURE() << "only " << seen << " of " << records << " records arrived";
                break;
            }
            // The acknowledgement goes out before the body is decoded, so the simulator stops
            // resending even when decoding fails; Collect does not drop resends, so a late
            // acknowledgement could bring the same records twice.
            if (ack) peer->Send(AckOf(*f));
            std::optional<DataBody> body = DecodeDataBody(f->body);
            if (!body) {
                ADD_FAILURE() << "data body of " << f->body.size() << " bytes";
                break;
            }
            // A frame whose count field disagrees with its records still advances `seen` only by
            // the records actually decoded.
            seen += body->records.size();
            out.push_back({std::move(*f), std::move(*body)});
        }
        return out;
    }
    // Records of data frames, each acknowledged at once, until `enough` holds
    // for what arrived; a resend (a SeqNo seen before) is passed over.
    std::vector<Record> CollectUntil(const std::function<bool(const std::vector<Record>&)>& enough) {
        // Checks `enough` before every wait, so a predicate that already holds for no records
        // returns at once without reading a frame.
        std::vector<Record> out;
        std::set<uint16_t> seqs;
        while (!enough(out)) {
            std::optional<Frame> f = peer->WaitCommand(cmd::kData);
            if (!f) {
                ADD_FAILURE() << "only " << out.size() << " records arrived";
                break;
            }
            // A resend is acknowledged as well before it is skipped, so every copy the simulator
            // sends gets an answer.
            peer->Send(AckOf(*f));
            // insert returns false for a SeqNo already seen; that frame is a resend of records
            // already taken, and taking it would count them twice.
            if (!seqs.insert(f->header.seqNo).second) continue;
            std::optional<DataBody> body = DecodeDataBody(f->body);
            if (!body) {
                ADD_FAILURE() << "data body of " << f->body.size() << " bytes";
                break;
            }
            out.insert(out.end(), body->records.begin(), body->records.end());
        }
        return out;
    }
    // Records by keypad serial, in the order they arrived.
    static std::map<uint16_t, std::vector<Record>> ByKeypad(const std::vector<Record>& records) {
        // std::map orders the keypads by serial, while each keypad's vector keeps arrival order;
        // the per-keypad checks rely on that order, such as the race record at index 1.
        std::map<uint16_t, std::vector<Record>> out;
        for (const Record& r : records) out[r.Keypad().serial].push_back(r);
        return out;
    }
    // Lets the simulator's own clock run: `beats` more heartbeats (the
    // simulator must be registered).
    void LetHeartbeatsPass(uint64_t beats) {
        // Reads the simulator's heartbeat counter and waits until it has grown by `beats`, so
        // simulated time has visibly passed before a test checks that nothing more was sent.
        const uint64_t until = sim->Snapshot().heartbeatsSent + beats;
        ASSERT_TRUE(sim->WaitFor([&](const Observed& o) { return o.heartbeatsSent >= until; }, kLimit));
    }

    // Flattens the records of the frames in frame order, dropping the frame headers.
    static std::vector<Record> Records(const std::vector<DataFrame>& frames) {
        std::vector<Record> out;
        for (const DataFrame& d : frames) out.insert(out.end(), d.body.records.begin(), d.body.records.end());
        return out;
    }

    // A request to a keypad and every reply frame to it with the request's
    // SeqNo, up to `replies`; a final hardware query of the gateway shows
    // that nothing else came (frames are answered in order).
    std::vector<Frame> AskKeypad(uint8_t command, const Bytes& body, size_t replies, uint16_t seq) {
        // Sends the request and then a gateway hardware query at SeqNo seq + 1; frames are
        // answered in order, so the query's acknowledgement marks the end of every reply to the
        // request. Callers step their SeqNo by 2 so that the query's number is never reused.
        peer->Send(EncodeFrame(command, DeviceId::Broadcast(), seq, body));
        peer->Send(EncodeFrame(cmd::kGetHardwareInfo, DeviceId::Broadcast(), static_cast<uint16_t>(seq + 1), {}));
        std::vector<Frame> out;
        for (;;) {
            // Every frame up to the query's acknowledgement is read, including the replies to
            // earlier repeats sent with the same SeqNo, so a repeat that was answered twice would
            // show up here.
            std::optional<Frame> f = peer->NextFrame();
            if (!f) {
                ADD_FAILURE() << "no reply to the gateway query";
                break;
            }
            // The end marker is the acknowledgement whose answered command is the hardware query
            // and whose SeqNo is the query's.
            if (f->header.command == cmd::kAck && f->ResCmd() == cmd::kGetHardwareInfo && f->header.seqNo == seq + 1) {
                break;
            }
            // Data frames are passed over because a running session can send records at any time;
            // frames with another SeqNo are not replies to this request.
            if (f->header.command != cmd::kData && f->header.seqNo == seq) out.push_back(std::move(*f));
        }
        // The count of replies is checked here, so a caller that expects silence passes 0 and
        // needs no check of its own.
        EXPECT_EQ(out.size(), replies);
        return out;
    }
};

// Gives the instantiated tests the suffix Udp or Pty.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::kUdp ? "Udp" : "Pty";
}

TEST_P(KeypadTest, SetSessionIsAnsweredAndRemembered) {
    const struct {
        const char* what;
        Bytes body;
        uint8_t status;
    } cases[] = {
        {"vote", Session(7, mode::kVote, Of("00 04 00")), status::kSuccess},
        {"idle", Session(1, mode::kIdle, Of("00")), status::kSuccess},
        {"exam scoring", Session(2, mode::kExamScore, Bytes(12, 0)), status::kSuccess},
        {"empty body (the engine's unknown kind)", {}, status::kNoSession},
        {"unknown kind 0x05", Session(3, 0x05, Of("00 00 00")), status::kNoSession},
        {"one byte", Of("07"), status::kParamError},
        {"vote with two parameter bytes", Session(7, mode::kVote, Of("00 04")), status::kParamError},
    };
    // The seven cases run against one simulator, so what each refused case leaves behind is
    // checked against the earlier accepted sessions.
    StartSim(ClassConfig(2));
    // Each case sends with its own SeqNo through ++seq, starting at 101.
    uint16_t seq = 100;
    uint64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Frame> reply = SetSession(c.body, ++seq);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.device, kSimId);
        EXPECT_EQ(Hex(reply->body), Hex(ReplyBody(cmd::kSetSession, c.status)));
        // Three cases are accepted (vote, idle, exam scoring), so after the last case sessionsSet
        // is 3 and the refusal count is 7 - 3 = 4.
        accepted += c.status == status::kSuccess ? 1 : 0;
        const Observed o = sim->Snapshot();
        EXPECT_EQ(o.sessionsSet, accepted);
        if (c.status == status::kSuccess) {
            ASSERT_TRUE(o.session);
            // Re-encoding the stored session must reproduce the request body byte for byte, so the
            // simulator keeps the whole request and not only its kind.
            EXPECT_EQ(Hex(EncodeSetSession(*o.session)), Hex(c.body));
        }
    }
    // A refused request leaves the last accepted session in place.
    EXPECT_EQ(sim->Snapshot().session->mode, mode::kExamScore);
    // The refusals are the empty body, the unknown kind 0x05, the one-byte body and the short
    // vote, four in all.
    EXPECT_EQ(sim->Snapshot().sessionsRefused, 4u);
}

// Every kind with answers: records of its type and length, in data frames with
// the session id, one per keypad (and question), values within the session's
// rules. The kinds without answers plan none.
TEST_P(KeypadTest, EachKindAnswersWithItsRecords) {
    // Six keypads, so the number of records expected is 6 times perKeypad; for the exam-choice
    // case that is 6 * 4 = 24.
    constexpr size_t kKeypads = 6;
    const struct {
        const char* what;
        Bytes params;
        uint8_t mode;
        uint8_t type;
        // Records per keypad: 1 for the kinds with one answer, and one per question for the exam
        // kinds.
        size_t perKeypad;
        std::function<void(const Record&)> check;
    } cases[] = {
        {"vote, grades 1-4", Of("00 04 00"), mode::kVote, tlv::kVote, 1,
         [](const Record& r) { EXPECT_TRUE(r.AnswerValue() >= 1 && r.AnswerValue() <= 4) << r.AnswerValue(); }},
        {"true/false", Of("00 02 01"), mode::kVote, tlv::kVote, 1,
         [](const Record& r) { EXPECT_TRUE(r.AnswerValue() == 1 || r.AnswerValue() == 2); }},
        {"race", Of("00 01 00"), mode::kVote, tlv::kRace, 1,
         [](const Record& r) { EXPECT_LE(r.AnswerValue(), 30u) << "time beyond the answer window"; }},
        {"multiple selection, 5 options, up to 2", Of("01 05 02"), mode::kMultiSelect, tlv::kMultiSelect, 1,
         [](const Record& r) {
             // The answer is a bit mask of the chosen options: nonzero, only within the five
             // option bits, and at most two bits set; for example 0b00101 = 5 passes.
             const uint32_t mask = r.AnswerValue();
             EXPECT_TRUE(mask != 0 && mask < (1u << 5) && std::popcount(mask) <= 2) << mask;
         }},
        {"scoring, -2.5 to 10 with one digit", Cat({Of("00 81"), Of("00 00 00 0A"), Of("81 00 00 19")}), mode::kScore,
         tlv::kScore, 1,
         [](const Record& r) {
             // FromWord splits the 32-bit answer into its sign, magnitude and decimal digits;
             // Value() gives the number they make.
             const Decimal d = Decimal::FromWord(r.AnswerValue());
             EXPECT_LE(d.digits, 1);
             EXPECT_TRUE(d.Value() >= -2.5 && d.Value() <= 10.0) << d.Value();
         }},
        {"exam election, 3 of 5", Of("00 00 05 00 03"), mode::kExamElection, tlv::kExamElection, 3,
         [](const Record& r) {
             EXPECT_LT(r.Question(), 5);
             EXPECT_TRUE(r.AnswerValue() >= 1 && r.AnswerValue() <= 4);
         }},
        {"exam choice, 4 questions of 4 options, up to 1", Of("00 04 01 00 04"), mode::kExamChoice, tlv::kExamChoice, 4,
         [](const Record& r) {
             EXPECT_LT(r.Question(), 4);
             // Exactly one bit set and below bit 4: one of the four options, since at most one may
             // be chosen.
             EXPECT_EQ(std::popcount(r.AnswerValue()), 1);
             EXPECT_LT(r.AnswerValue(), 1u << 4);
         }},
        {"exam scoring, 0 to 100, 2 questions", Cat({Of("00 00"), Of("00 00 00 64"), Of("00 00 00 00"), Of("00 02")}),
         mode::kExamScore, tlv::kExamScore, 2,
         [](const Record& r) {
             EXPECT_LT(r.Question(), 2);
             const Decimal d = Decimal::FromWord(r.AnswerValue());
             // A whole, non-negative score no larger than 100.
             EXPECT_EQ(d.digits, 0);
             EXPECT_FALSE(d.negative);
             EXPECT_LE(d.magnitude, 100u);
         }},
    };
    // Incremented before each case, so each case's frames must carry its own session id and cannot
    // be taken for another case's.
    uint8_t sessionId = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh simulator for each kind, so the counters and records of one case do not carry
        // into the next; the case ends with TearDownSim.
        StartSim(ClassConfig(kKeypads));
        ++sessionId;
        const std::optional<Frame> reply = SetSession(Session(sessionId, c.mode, c.params));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->StatusCode(), status::kSuccess);
        const std::vector<DataFrame> frames = Collect(kKeypads * c.perKeypad);
        // A repeated (serial, question) pair would mean that a keypad answered the same question
        // twice.
        std::set<std::pair<uint16_t, uint16_t>> seen;  // (serial, question)
        for (const DataFrame& f : frames) {
            EXPECT_EQ(f.body.sessionId, sessionId);
            // The body's count field must match the records decoded, and the walk must not have
            // run past the body.
            EXPECT_EQ(f.body.count, f.body.records.size());
            EXPECT_FALSE(f.body.overrun);
            EXPECT_EQ(f.frame.header.device, kSimId);
            for (const Record& r : f.body.records) {
                EXPECT_EQ(r.type, c.type);
                // Each record's value has the fixed length of its type.
                EXPECT_EQ(r.value.size(), RecordValueLength(c.type));
                const DeviceId id = r.Keypad();
                EXPECT_TRUE(id.type == 0x58 && id.year == 20 && id.serial >= 1 && id.serial <= kKeypads)
                    << id.ToString();
                EXPECT_TRUE(seen.insert({id.serial, r.Question()}).second) << "a second answer without changes";
                c.check(r);
            }
        }
        // Exactly kKeypads * perKeypad distinct pairs: every keypad answered every question once.
        EXPECT_EQ(seen.size(), kKeypads * c.perKeypad);
        // Collect sent the acknowledgements; waiting for recordsAcked shows that every one reached
        // the simulator before it is torn down.
        ASSERT_TRUE(sim->WaitFor([&](const Observed& o) { return o.recordsAcked == kKeypads * c.perKeypad; }, kLimit));
        TearDownSim();
    }

    // One simulator for all the kinds without answers; each set-session replaces the last, and
    // none of them may plan an answer.
    StartSim(ClassConfig(kKeypads));
    for (const auto& [kind, params] :
         std::vector<std::pair<uint8_t, Bytes>>{{mode::kIdle, Of("00")},
                                                {mode::kPair, Of("00")},
                                                {mode::kHomeworkIn, Of("00")},
                                                {mode::kHomeworkOut, Of("00 04 01 00 04")},
                                                {mode::kAutoTest, Of("00 03 00 00 00 00")}}) {
        SCOPED_TRACE(SessionKindName(kind));
        ASSERT_TRUE(SetSession(Session(1, kind, params)));
        EXPECT_EQ(sim->Snapshot().answersPlanned, 0u);
    }
    // The first data frame after them is the vote's.
    ASSERT_TRUE(SetSession(Session(2, mode::kVote, Of("00 03 00"))));
    const std::vector<DataFrame> frames = Collect(kKeypads);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().body.sessionId, 2);
}

// An automatic test without resubmission: every keypad presses once within
// the press window (simulation 2: every item, in order), with the records of
// its simulation, and then the keypads stop by themselves.
TEST_P(KeypadTest, AutoTestSimulationsSendTheirRecordsInOrder) {
    // Five keypads; `key` checks a vote key in the range 1 to 4.
    constexpr size_t kKeypads = 5;
    auto key = [](const Record& r) { EXPECT_TRUE(r.AnswerValue() >= 1 && r.AnswerValue() <= 4) << r.AnswerValue(); };
    const struct {
        const char* what;
        const char* params;
        // Records per keypad; simulation 0 gives two records from a single press, the vote and its
        // race time.
        size_t perKeypad;                                       // records
        std::function<void(const std::vector<Record>&)> check;  // one keypad's records in arrival order
    } cases[] = {
        {"simulation 0: a vote, then the race record of the same press", "00 00 1E 00 00 00", 2,
         [&](const std::vector<Record>& r) {
             EXPECT_EQ(r[0].type, tlv::kVote);
             key(r[0]);
             EXPECT_EQ(r[1].type, tlv::kRace);
             EXPECT_LE(r[1].AnswerValue(), 30u) << "a press after the window";
         }},
        {"simulation 1: one score", "08 01 1E 00 00 00", 1,
         [](const std::vector<Record>& r) {
             EXPECT_EQ(r[0].type, tlv::kScore);
             const Decimal d = Decimal::FromWord(r[0].AnswerValue());
             EXPECT_LE(d.digits, 1);
             EXPECT_FALSE(d.negative);
             EXPECT_TRUE(d.Value() >= 0 && d.Value() <= 100.0) << d.Value();
             // A score with one decimal digit must not end in 0: 7.5 is magnitude 75 with one
             // digit, while 7.0 must be keyed as magnitude 7 with no digits.
             EXPECT_TRUE(d.digits == 0 || d.magnitude % 10 != 0) << "keyed with the fewest digits";
         }},
        {"simulation 2: four items, questions 0 to 3 in order", "00 02 1E 01 00 04", 4,
         [&](const std::vector<Record>& r) {
             for (size_t i = 0; i < r.size(); ++i) {
                 EXPECT_EQ(r[i].type, tlv::kExamElection);
                 EXPECT_EQ(r[i].Question(), i);
                 key(r[i]);
             }
         }},
        {"simulation 2 without pause between the items", "00 02 00 00 00 06", 6,
         [](const std::vector<Record>& r) {
             for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Question(), i);
         }},
    };
    uint8_t sessionId = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartSim(ClassConfig(kKeypads));
        ++sessionId;
        const std::optional<Frame> reply = SetSession(Session(sessionId, mode::kAutoTest, Of(c.params)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->StatusCode(), status::kSuccess);
        // Presses per keypad: simulation 0 has 2 records from 1 press, the other cases one record
        // per press; for four items that is 4 presses, so answersPlanned is 5 * 4 = 20.
        const size_t presses = c.perKeypad == 2 ? 1 : c.perKeypad;
        EXPECT_EQ(sim->Snapshot().answersPlanned, kKeypads * presses);
        const std::vector<Record> records =
            CollectUntil([&](const std::vector<Record>& r) { return r.size() >= kKeypads * c.perKeypad; });
        // Without resubmission the keypads stop after their last press; keypadsPressing falling to
        // 0 shows it.
        ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.keypadsPressing == 0; }, kLimit));
        const auto byKeypad = ByKeypad(records);
        EXPECT_EQ(byKeypad.size(), kKeypads);
        for (const auto& [serial, list] : byKeypad) {
            SCOPED_TRACE(serial);
            EXPECT_TRUE(serial >= 1 && serial <= kKeypads);
            ASSERT_EQ(list.size(), c.perKeypad);
            for (const Record& r : list) EXPECT_EQ(r.value.size(), RecordValueLength(r.type));
            c.check(list);
        }
        const Observed o = sim->Snapshot();
        // recordsSent counts what the simulator sent, so equality with what was collected shows
        // that nothing followed the last press.
        EXPECT_EQ(o.recordsSent, kKeypads * c.perKeypad) << "nothing more once every keypad pressed";
        // answerSeq counts the presses each keypad made in this session.
        for (const Keypad& k : o.keypads) EXPECT_EQ(k.answerSeq, presses);
        TearDownSim();
    }
}

// Resubmission every N seconds (secondLength 10 ms here) while the session
// lasts, each time with another value so that the engine's duplicate check
// passes it; the race record goes with the first press only. A new session
// stops the test; with N = 0 the keypads press once.
TEST_P(KeypadTest, AutoTestResubmitsUntilANewSessionStopsIt) {
    constexpr size_t kKeypads = 4;
    const struct {
        const char* what;
        const char* params;
        uint8_t type;
        size_t presses;  // per keypad before the test is stopped
    } cases[] = {
        {"vote and race, every 2 s", "00 00 14 02 00 00", tlv::kVote, 5},
        {"scoring, every 1 s", "00 01 14 01 00 00", tlv::kScore, 5},
        {"vote and race, once", "00 00 14 00 00 00", tlv::kVote, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // FastConfig rather than ClassConfig, the configuration whose short simulated second makes
        // the resubmission intervals pass in milliseconds.
        Config config = FastConfig(GetParam());
        config.keypads.count = kKeypads;
        // With no collect delay, each press leaves in its own frame in the worker's turn, so the
        // stop checks below see every press that was made.
        config.keypads.collectDelay = 0ms;  // a press goes out in the turn it is made
        StartSim(config);
        // Registration is needed because LetHeartbeatsPass below waits for heartbeats, which the
        // simulator sends only once registered.
        Register();
        ASSERT_TRUE(SetSession(Session(0x41, mode::kAutoTest, Of(c.params))));
        // Counts only the records of the session's own type, leaving out the race record that goes
        // with a first vote.
        auto presses = [&](const std::vector<Record>& list) {
            return static_cast<size_t>(
                std::count_if(list.begin(), list.end(), [&](const Record& r) { return r.type == c.type; }));
        };
        // Waits until all four keypads have appeared and each has pressed at least c.presses
        // times.
        const std::vector<Record> records = CollectUntil([&](const std::vector<Record>& r) {
            const auto byKeypad = ByKeypad(r);
            return byKeypad.size() == kKeypads && std::all_of(byKeypad.begin(), byKeypad.end(), [&](const auto& k) {
                       return presses(k.second) >= c.presses;
                   });
        });
        // The once case: 4 keypads times one vote and one race record gives 8 records, and the
        // count must stay 8 across three heartbeats.
        if (c.presses == 1) {
            // Nothing left to press, and nothing comes while time passes.
            ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.keypadsPressing == 0; }, kLimit));
            EXPECT_EQ(sim->Snapshot().recordsSent, kKeypads * 2) << "one vote and one race record a keypad";
            LetHeartbeatsPass(3);
            EXPECT_EQ(sim->Snapshot().recordsSent, kKeypads * 2);
        } else {
            // With resubmission all four keypads are still pressing when the stop is sent.
            EXPECT_EQ(sim->Snapshot().keypadsPressing, kKeypads);
        }
        // A new session stops the test at once: what was pressed went out
        // before its reply, and nothing follows.
        ASSERT_TRUE(SetSession(Session(0x42, mode::kIdle, Of("00"))));
        // The snapshot is taken right after the set-session reply, so keypadsPressing being 0
        // shows that the stop took effect before the reply.
        Observed o = sim->Snapshot();
        EXPECT_EQ(o.keypadsPressing, 0u);
        // The total sent at the stop; three heartbeats later it must not have grown.
        const uint64_t sent = o.recordsSent;
        LetHeartbeatsPass(3);
        o = sim->Snapshot();
        EXPECT_EQ(o.recordsSent, sent);
        // The new session resets each keypad's press count, and the idle session makes no presses.
        for (const Keypad& k : o.keypads) EXPECT_EQ(k.answerSeq, 0) << "pressed in the idle session";
        // Each keypad's presses in order: values changing from one to the next.
        for (const auto& [serial, list] : ByKeypad(records)) {
            SCOPED_TRACE(serial);
            EXPECT_GE(presses(list), c.presses);
            size_t races = 0;
            // Starts empty, so the first press compares against no value and always passes; each
            // later press must differ from the one before.
            std::optional<uint32_t> last;
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].type == tlv::kRace) {
                    ++races;
                    // The race record must sit directly after the first vote, at index 1 of the
                    // keypad's list.
                    EXPECT_EQ(i, 1u) << "the race record follows the first vote";
                    continue;
                }
                EXPECT_EQ(list[i].type, c.type);
                EXPECT_NE(list[i].AnswerValue(), last) << "a resubmission repeats the value";
                last = list[i].AnswerValue();
            }
            // Only a vote session has the race record, once per keypad; a scoring session has
            // none.
            EXPECT_EQ(races, c.type == tlv::kVote ? 1u : 0u);
        }
        TearDownSim();
    }
}

// Scripted presses replace the automatic ones: exactly the list, no
// resubmission; the first press of simulation 0 carries its race time.
TEST_P(KeypadTest, AutoTestFollowsScriptedPresses) {
    // Three keypads, each answered by script: keypad 1 presses twice, keypad 2 never, keypad 3
    // once.
    StartSim(ClassConfig(3));
    // The answer function gets the session, the keypad's index from 0 and its identifier; each
    // Answer holds a delay, a question and a value, as the expected race time of 7 ms for the
    // first press shows.
    sim->SetAnswerFunction([](const SessionRequest& s, size_t index, const DeviceId&) {
        EXPECT_EQ(s.mode, mode::kAutoTest);
        switch (index) {
            case 0: return std::optional<std::vector<Answer>>(std::vector<Answer>{{7ms, 0, 3}, {9ms, 0, 3}});
            case 1: return std::optional<std::vector<Answer>>(std::vector<Answer>{});  // silent
            default: return std::optional<std::vector<Answer>>(std::vector<Answer>{{0ms, 0, 2}});
        }
    });
    ASSERT_TRUE(SetSession(Session(5, mode::kAutoTest, Of("00 00 FF 01 00 00"))));
    // Scripted keypads replace the automatic presses, so no keypad counts as pressing.
    EXPECT_EQ(sim->Snapshot().keypadsPressing, 0u) << "every keypad scripted";
    // Five records: keypad 1 gives a vote, its race time and a second vote, and keypad 3 gives a
    // vote and its race time.
    const std::vector<Record> records = CollectUntil([](const std::vector<Record>& r) { return r.size() >= 5; });
    const auto byKeypad = ByKeypad(records);
    // Keypad 2's empty script makes it silent, so only two serials appear.
    ASSERT_EQ(byKeypad.size(), 2u);
    // Rebuilds a record's wire form: the type byte, the length byte, then the value.
    auto wire = [](const Record& r) {
        return Hex(Cat({Bytes{r.type, static_cast<uint8_t>(r.value.size())}, r.value}));
    };
    const std::vector<Record>& first = byKeypad.at(1);
    ASSERT_EQ(first.size(), 3u);
    // A vote value is the six-byte identifier plus one key byte, so length 7; the race value is
    // the identifier plus two bytes of time, so length 8, here 00 07 for the press at 7 ms.
    EXPECT_EQ(wire(first[0]), Hex(Cat({Of("20 07"), IdBytes(KeypadId(1)), Of("03")})));
    EXPECT_EQ(wire(first[1]), Hex(Cat({Of("23 08"), IdBytes(KeypadId(1)), Of("00 07")})));
    // The second scripted press repeats key 3 with no race record, since only the first press
    // carries a race time.
    EXPECT_EQ(wire(first[2]), Hex(Cat({Of("20 07"), IdBytes(KeypadId(1)), Of("03")})));
    const std::vector<Record>& third = byKeypad.at(3);
    ASSERT_EQ(third.size(), 2u);
    // Keypad 3 pressed at 0 ms, so its race time is 00 00.
    EXPECT_EQ(wire(third[1]), Hex(Cat({Of("23 08"), IdBytes(KeypadId(3)), Of("00 00")})));
    // Keypad 1 made both of its scripted presses.
    EXPECT_EQ(sim->Snapshot().keypads[0].answerSeq, 2);
}

// The four scripted answers fall at 0, 1, 2 and 3 ms, and with no collect delay they leave in that
// order: keypad 1, keypad 2, then keypad 4 twice.
TEST_P(KeypadTest, ScriptedAnswersGoOutAsScripted) {
    Config config = ClassConfig(4);
    config.keypads.collectDelay = 0ms;
    StartSim(config);
    sim->SetAnswerFunction(
        [](const SessionRequest& s, size_t index, const DeviceId&) -> std::optional<std::vector<Answer>> {
            EXPECT_EQ(s.mode, mode::kVote);
            switch (index) {
                case 0: return std::vector<Answer>{{0ms, 0, 3}};
                case 1: return std::vector<Answer>{{1ms, 0, 4}};
                // An empty script means the keypad never answers; it does not fall back to an
                // automatic answer.
                case 2: return std::vector<Answer>{};                           // does not answer
                default: return std::vector<Answer>{{2ms, 0, 1}, {3ms, 0, 2}};  // changes its answer
            }
        });
    ASSERT_TRUE(SetSession(Session(9, mode::kVote, Of("00 05 00"))));
    const std::vector<Record> records = Records(Collect(4));
    ASSERT_EQ(records.size(), 4u);
    const Bytes expected[] = {
        Cat({Of("20 07"), IdBytes(KeypadId(1)), Of("03")}),
        Cat({Of("20 07"), IdBytes(KeypadId(2)), Of("04")}),
        Cat({Of("20 07"), IdBytes(KeypadId(4)), Of("01")}),
        Cat({Of("20 07"), IdBytes(KeypadId(4)), Of("02")}),
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Hex(Cat({Bytes{records[i].type, static_cast<uint8_t>(records[i].value.size())}, records[i].value})),
                  Hex(expected[i]))
            << i;
    }
    const Observed o = sim->Snapshot();
    // Keypad 3, index 2, never answered, so its input state stays 0.
    EXPECT_EQ(o.keypads[2].inputState, 0);
    // Keypad 4 changed its answer once, so it pressed twice, and entry 0 of its results holds the
    // later record with value 2.
    EXPECT_EQ(o.keypads[3].answerSeq, 2);
    EXPECT_EQ(Hex(o.keypads[3].results.at(0)), Hex(expected[3]));
}

TEST_P(KeypadTest, SeededChoicesRepeatWithTheSeedAndChangesComeLater) {
    // Starts one simulator per call, collects every planned record, and tears it down; the stable
    // sort by serial removes the arrival order across keypads but keeps each keypad's own order.
    auto run = [&](uint64_t seed, unsigned changes) {
        Config config = ClassConfig(20);
        config.keypads.seed = seed;
        config.keypads.changePercent = changes;
        StartSim(config);
        EXPECT_TRUE(SetSession(Session(4, mode::kVote, Of("00 09 00"))));
        const uint64_t planned = sim->Snapshot().answersPlanned;
        std::vector<std::pair<uint16_t, uint32_t>> answers;
        for (const Record& r : Records(Collect(planned))) answers.emplace_back(r.Keypad().serial, r.AnswerValue());
        TearDownSim();
        std::stable_sort(answers.begin(), answers.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return answers;
    };
    // The same seed must give the same answers, and another seed different ones.
    const auto first = run(5, 0);
    EXPECT_EQ(first, run(5, 0));
    EXPECT_NE(first, run(6, 0));
    // Every answer changed once: each keypad's second record holds another key.
    const auto changed = run(5, 100);
    ASSERT_EQ(changed.size(), 40u);
    // After the stable sort each keypad's two records are adjacent: the first answer, then the
    // changed one.
    for (size_t i = 0; i < changed.size(); i += 2) {
        EXPECT_EQ(changed[i].first, changed[i + 1].first);
        EXPECT_NE(changed[i].second, changed[i + 1].second) << "keypad " << changed[i].first;
    }
}

TEST_P(KeypadTest, DataFramesCarrySeveralRecordsAndFreshSeqNos) {
    // Ten answers at 0 ms with four records a frame: frames of 4, 4 and 2 records, so three
    // frames.
    Config config = ClassConfig(10);
    config.keypads.recordsPerFrame = 4;
    config.keypads.collectDelay = 10ms;
    StartSim(config);
    // Values 1 to 3 by keypad index, all valid keys for a vote of three options.
    sim->SetAnswerFunction([](const SessionRequest&, size_t index, const DeviceId&) {
        return std::optional<std::vector<Answer>>(std::vector<Answer>{{0ms, 0, static_cast<uint32_t>(1 + index % 3)}});
    });
    ASSERT_TRUE(SetSession(Session(0x34, mode::kVote, Of("00 03 00"))));
    const std::vector<DataFrame> frames = Collect(10);
    ASSERT_EQ(frames.size(), 3u);
    std::set<uint16_t> seqs;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].body.sessionId, 0x34);
        EXPECT_EQ(frames[i].body.records.size(), i < 2 ? 4u : 2u);
        seqs.insert(frames[i].frame.header.seqNo);
    }
    // Three distinct SeqNos: each new data frame takes a fresh number.
    EXPECT_EQ(seqs.size(), 3u);
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.recordsAcked == 10; }, kLimit));
    const Observed o = sim->Snapshot();
    EXPECT_EQ(o.dataFramesSent, 3u);
    EXPECT_EQ(o.dataFramesAcked, 3u);
    EXPECT_EQ(o.recordsSent, 10u);
    EXPECT_EQ(o.dataFramesResent, 0u);
    // Nothing was resent and nothing waits, because Collect acknowledged each frame at once.
    EXPECT_EQ(o.dataFramesWaiting, 0u);
}

TEST_P(KeypadTest, ResendsUntilAcknowledgedThenStops) {
    Config config = ClassConfig(1);
    config.keypads.resendAfter = 10ms;
    // 1000 tries at 10 ms never run out while the peer holds back its acknowledgement.
    config.keypads.tries = 1000;  // never given up before the acknowledgement arrives
    StartSim(config);
    ASSERT_TRUE(SetSession(Session(1, mode::kVote, Of("00 04 00"))));
    // The first two sends go unanswered; the third is acknowledged.
    std::vector<Frame> sends;
    // The peer reads three sends without acknowledging them; the first is the original and the
    // other two are resends.
    for (int i = 0; i < 3; ++i) {
        std::optional<Frame> f = peer->WaitCommand(cmd::kData);
        ASSERT_TRUE(f);
        sends.push_back(std::move(*f));
    }
    EXPECT_EQ(Hex(sends[1].raw), Hex(sends[0].raw)) << "a resend is the same frame, SeqNo and all";
    EXPECT_EQ(Hex(sends[2].raw), Hex(sends[0].raw));
    // Any of the sends can be acknowledged, since all carry the same SeqNo.
    peer->Send(AckOf(sends[2]));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.dataFramesAcked == 1; }, kLimit));
    Observed o = sim->Snapshot();
    // At least two resends; more may go out before the acknowledgement arrives, which is why the
    // data count is checked as resends plus the one original.
    EXPECT_GE(o.dataFramesResent, 2u);
    EXPECT_EQ(o.CountSent(cmd::kData), o.dataFramesResent + 1);
    EXPECT_EQ(o.dataFramesWaiting, 0u) << "nothing left to resend";
    EXPECT_EQ(o.recordsAcked, 1u);
    const uint64_t sent = o.CountSent(cmd::kData);
    // A late acknowledgement of the same SeqNo changes nothing, and no resend
    // goes out any more.
    peer->Send(AckOf(sends[0]));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.framesReceived == 3; }, kLimit));
    // A round trip after the late acknowledgement, so the snapshot below is taken after the
    // simulator has handled it.
    ASSERT_TRUE(peer->Ask(cmd::kGetNetwork, {}));
    o = sim->Snapshot();
    EXPECT_EQ(o.dataFramesAcked, 1u);
    EXPECT_EQ(o.recordsAcked, 1u);
    EXPECT_EQ(o.CountSent(cmd::kData), sent);
}

TEST_P(KeypadTest, GivesUpAfterItsTries) {
    Config config = ClassConfig(1);
    config.keypads.resendAfter = 5ms;
    // Three tries at 5 ms: the original and two resends, then the frame is given up.
    config.keypads.tries = 3;
    StartSim(config);
    ASSERT_TRUE(SetSession(Session(1, mode::kVote, Of("00 04 00"))));
    // Giving up clears the frame from the waiting list without any record being acknowledged.
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.dataFramesGivenUp == 1; }, kLimit));
    const Observed o = sim->Snapshot();
    EXPECT_EQ(o.CountSent(cmd::kData), 3u);
    EXPECT_EQ(o.dataFramesResent, 2u);
    EXPECT_EQ(o.dataFramesWaiting, 0u);
    EXPECT_EQ(o.recordsAcked, 0u);
    // The same frame three times, and an acknowledgement after giving up is ignored.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->WaitCommand(cmd::kData));
}

TEST_P(KeypadTest, KeypadCommandsAreAnsweredByTheirKeypad) {
    StartSim(ClassConfig(3));
    // Only keypad 1 answers, question 1 with mask 0x0005 (options 0 and 2); Collect(1) takes that
    // record so its stored result can be asked for.
    sim->SetAnswerFunction([](const SessionRequest&, size_t index, const DeviceId&) {
        return std::optional<std::vector<Answer>>(index == 0 ? std::vector<Answer>{{0ms, 1, 0x0005}}
                                                             : std::vector<Answer>{});
    });
    ASSERT_TRUE(SetSession(Session(3, mode::kExamChoice, Of("00 04 02 00 03"))));
    Collect(1);
    const Bytes k1 = IdBytes(KeypadId(1)), k2 = IdBytes(KeypadId(2));
    const Observed before = sim->Snapshot();
    // Copies the KeypadInfo struct's bytes as they lie in memory, so the check relies on that
    // layout matching the wire layout.
    auto info = [&](const Keypad& k) {
        const KeypadInfo i = k.Info();
        const auto* p = reinterpret_cast<const uint8_t*>(&i);
        return Bytes(p, p + sizeof i);
    };
    // The identifier, a 12-byte text, one byte, a 12-byte text and four bytes; the byte after the
    // first text is the power-off time, which the last case sets to 0x1E and the end of the test
    // reads back as 30.
    const Bytes info2 = Cat({k2, Text("KEYPADSIM", 12), Of("0F"), Text("0002", 12), Of("01 00 00 00")});
    EXPECT_EQ(Hex(info(before.keypads[1])), Hex(info2));

    const struct {
        const char* what;
        uint8_t command;
        Bytes body;
        uint8_t replyCommand;
        Bytes reply;
    } cases[] = {
        {"hardware information", cmd::kGetKeypadInfo, k2, cmd::kAck, Cat({Of("50 00"), info2})},
        {"status", cmd::kGetKeypadStatus, k1, cmd::kAck,
         Cat({Of("51 00"), k1, Of("02"), Bytes{before.keypads[0].battery, before.keypads[0].signal}, Of("00 01")})},
        {"stored result", cmd::kGetKeypadResult, Cat({k1, Of("00 01")}), cmd::kAck,
         Cat({Of("52 00 00 31 0A"), k1, Of("05 00 00 01")})},
        {"no result for the question", cmd::kGetKeypadResult, Cat({k1, Of("00 02")}), cmd::kAck,
         Cat({Of("52 00 01"), k1, Of("00 02")})},
        {"result request of 7 bytes", cmd::kGetKeypadResult, Cat({k1, Of("00")}), cmd::kAck, Of("52 04")},
        {"LED red", cmd::kKeypadLed, Cat({k2, Of("02")}), cmd::kAck, Cat({Of("42 00"), k2})},
        {"LED code 5", cmd::kKeypadLed, Cat({k2, Of("05")}), cmd::kAck, Cat({Of("42 04"), k2})},
        {"score display", cmd::kKeypadDisplay, Cat({k2, Of("00 01 00 00 7D")}), cmd::kKeypadDisplay,
         Cat({Of("43 00"), k2})},
        {"count-down timer", cmd::kKeypadDisplay, Cat({k2, Of("02 01 01 2C")}), cmd::kKeypadDisplay,
         Cat({Of("43 00"), k2})},
        {"timer action 4", cmd::kKeypadDisplay, Cat({k2, Of("01 04 00 00")}), cmd::kKeypadDisplay,
         Cat({Of("43 04"), k2})},
        {"link test", cmd::kLinkTest, Cat({k2, Of("07 06 33")}), cmd::kAck,
         Cat({Of("60 00"), k2, Of("07 06"), Bytes{before.keypads[1].signal, before.keypads[1].gatewaySignal}})},
        {"set hardware information of a keypad that holds the identifier", cmd::kSetKeypadInfo,
         Cat({k2, Text("NEWCODE", 12), Of("1E"), Text("desk 2", 12)}), cmd::kAck,
         Cat({Of("40 00"), k2, Text("NEWCODE", 12), Of("1E"), Text("desk 2", 12), Of("01 00 00 00")})},
    };
    // Stepped by 2 for each case because AskKeypad uses seq + 1 for its closing query.
    uint16_t seq = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seq = static_cast<uint16_t>(seq + 2);
        // Each command must get exactly one reply, from the keypad it names.
        const std::vector<Frame> replies = AskKeypad(c.command, c.body, 1, seq);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].header.command, c.replyCommand);
        EXPECT_EQ(replies[0].header.device, kSimId);
        EXPECT_EQ(Hex(replies[0].body), Hex(c.reply));
    }
    const Observed o = sim->Snapshot();
    // The LED holds red from the accepted case; code 5 was refused and changed nothing.
    EXPECT_EQ(o.keypads[1].led, 2);
    // The display keeps the count-down timer body, the last accepted display request; timer action
    // 4 was refused.
    EXPECT_EQ(Hex(o.keypads[1].display), "02 01 01 2C");
    EXPECT_EQ(o.keypads[1].linkTests, 1u);
    EXPECT_EQ(o.keypads[1].powerOffTime, 30);
}

TEST_P(KeypadTest, BroadcastUnknownPowerOffNumberingAndRepeats) {
    StartSim(ClassConfig(3));
    // Six FF bytes: the broadcast identifier, to which every keypad answers.
    const Bytes all = Of("FF FF FF FF FF FF");
    // Every keypad answers a broadcast, in keypad order.
    const std::vector<Frame> leds = AskKeypad(cmd::kKeypadLed, Cat({all, Of("01")}), 3, 0x10);
    for (size_t i = 0; i < leds.size(); ++i) {
        EXPECT_EQ(Hex(leds[i].body), Hex(Cat({Of("42 00"), IdBytes(KeypadId(static_cast<uint16_t>(i + 1)))})));
    }
    // An unknown keypad: radio silence.
    AskKeypad(cmd::kGetKeypadInfo, IdBytes(KeypadId(9)), 0, 0x20);
    EXPECT_EQ(sim->Snapshot().ignoredRequests, 1u);

    // The engine's repeats of one request (same SeqNo and body) are answered once.
    const Bytes status3 = IdBytes(KeypadId(3));
    // Four sends of one request with the same SeqNo and body, then a fifth by AskKeypad; AskKeypad
    // reads the replies to all five, and exactly one reply must come.
    for (int i = 0; i < 4; ++i) peer->Send(EncodeFrame(cmd::kGetKeypadStatus, DeviceId::Broadcast(), 0x30, status3));
    AskKeypad(cmd::kGetKeypadStatus, status3, 1, 0x30);
    // The four sends after the first are counted as repeats.
    EXPECT_EQ(sim->Snapshot().keypadRepeats, 4u);

    // Powered off, keypad 3 answers nothing, not even its answers in a session.
    ASSERT_EQ(AskKeypad(cmd::kKeypadPowerOff, status3, 1, 0x40)[0].body, Of("41 00"));
    AskKeypad(cmd::kGetKeypadInfo, status3, 0, 0x50);
    ASSERT_TRUE(SetSession(Session(1, mode::kVote, Of("00 04 00"))));
    // Only keypads 1 and 2 answer the vote, so Collect(2) reads both records and none may come
    // from serial 3.
    for (const Record& r : Records(Collect(2))) EXPECT_NE(r.Keypad().serial, 3);
    sim->PowerOnKeypads();
    AskKeypad(cmd::kGetKeypadInfo, status3, 1, 0x60);

    // Numbering: a new identifier goes to the keypad in turn, then to the next.
    sim->SetNumberingKeypad(1);
    const DeviceId fresh{0x58, 21, 6, 30, 500};
    for (uint16_t n = 0; n < 2; ++n) {
        const DeviceId id{fresh.type, fresh.year, fresh.month, fresh.day, static_cast<uint16_t>(fresh.serial + n)};
        const std::vector<Frame> r = AskKeypad(
            cmd::kSetKeypadInfo, Cat({IdBytes(id), Text("kv", 12), Of("0F"), Text("0500", 12)}), 1, 0x70 + 2 * n);
        ASSERT_EQ(r.size(), 1u);
        // Only the first 8 bytes are compared: the two-byte reply header and the new six-byte
        // identifier.
        EXPECT_EQ(Hex(Bytes(r[0].body.begin(), r[0].body.begin() + 8)), Hex(Cat({Of("40 00"), IdBytes(id)})));
    }
    const Observed o = sim->Snapshot();
    EXPECT_EQ(o.keypads[1].id, fresh);
    EXPECT_EQ(o.keypads[2].id.serial, 501);
    // The new identifier answers, the old one no longer does; with nobody in
    // turn an identifier nobody holds goes unanswered.
    AskKeypad(cmd::kGetKeypadInfo, IdBytes(fresh), 1, 0x80);
    // Keypad 2's old identifier no longer answers after numbering.
    AskKeypad(cmd::kGetKeypadInfo, IdBytes(KeypadId(2)), 0, 0x82);
    // With no keypad in turn, an identifier nobody holds gets no reply.
    AskKeypad(cmd::kSetKeypadInfo, Cat({IdBytes(KeypadId(77)), Text("kv", 12), Of("0F"), Text("x", 12)}), 0, 0x84);
    // A broadcast identifier is no identifier to take.
    sim->SetNumberingKeypad(0);
    const std::vector<Frame> bad =
        AskKeypad(cmd::kSetKeypadInfo, Cat({all, Text("kv", 12), Of("0F"), Text("x", 12)}), 1, 0x86);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].StatusCode(), status::kParamError);
    EXPECT_EQ(sim->Snapshot().keypads[0].id, kFirstKeypad);
}

TEST_P(KeypadTest, FaultSwitchesOfTheKeypadSide) {
    Config config = ClassConfig(3);
    // Three records a frame, so each vote session below puts all three keypads' records into a
    // single frame.
    config.keypads.recordsPerFrame = 3;
    StartSim(config);
    // Values 1, 2 and 3 by keypad index.
    sim->SetAnswerFunction([](const SessionRequest&, size_t index, const DeviceId&) {
        return std::optional<std::vector<Answer>>(std::vector<Answer>{{0ms, 0, static_cast<uint32_t>(index + 1)}});
    });

    // A record that runs past the body: the walk ends at it.
    sim->OverlongRecordNext(1);
    ASSERT_TRUE(SetSession(Session(1, mode::kVote, Of("00 04 00"))));
    std::optional<Frame> f = peer->WaitCommand(cmd::kData);
    ASSERT_TRUE(f);
    peer->Send(AckOf(*f));
    std::optional<DataBody> d = DecodeDataBody(f->body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count, 3);
    EXPECT_EQ(d->records.size(), 2u);
    EXPECT_TRUE(d->overrun);
    // The last record takes 9 bytes, type, length and 7 value bytes, so its length byte is 8 bytes
    // from the end; 0xFF is far more than the 7 bytes that remain.
    EXPECT_EQ(f->body[f->body.size() - 8], 0xFF) << "the last record's length byte";

    // A count larger than the records.
    sim->OvercountNext(1);
    ASSERT_TRUE(SetSession(Session(2, mode::kVote, Of("00 04 00"))));
    f = peer->WaitCommand(cmd::kData);
    ASSERT_TRUE(f);
    peer->Send(AckOf(*f));
    d = DecodeDataBody(f->body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count, 4);
    EXPECT_EQ(d->records.size(), 3u);
    EXPECT_FALSE(d->overrun);

    // Short refusals, as a reply frame and in the request's own code, then
    // the keypad answers again.
    const Bytes k1 = IdBytes(KeypadId(1));
    // One refusal, busy, sent as an acknowledgement frame whose body is the request's command byte
    // and the status.
    sim->RefuseKeypadNext(1, status::kDeviceBusy);
    std::vector<Frame> r = AskKeypad(cmd::kGetKeypadInfo, k1, 1, 0x10);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.command, cmd::kAck);
    EXPECT_EQ(Hex(r[0].body), "50 03");
    // Two refusals, sent this time in the request's own command code rather than as an
    // acknowledgement.
    sim->RefuseKeypadNext(2, status::kSystemBusy, true);
    for (uint8_t command : {cmd::kKeypadLed, cmd::kKeypadDisplay}) {
        const Bytes body = command == cmd::kKeypadLed ? Cat({k1, Of("01")}) : Cat({k1, Of("00 00 00 00 05")});
        // The SeqNo is 0x20 plus the command byte, so the two requests differ.
        r = AskKeypad(command, body, 1, static_cast<uint16_t>(0x20 + command));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].header.command, command);
        EXPECT_EQ(Hex(r[0].body), Hex(Bytes{command, status::kSystemBusy}));
    }
    // After its refusals run out, the keypad answers normally.
    r = AskKeypad(cmd::kKeypadLed, Cat({k1, Of("01")}), 1, 0x90);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].StatusCode(), status::kSuccess);
    // One refusal plus two gives three.
    EXPECT_EQ(sim->Snapshot().keypadRefusals, 3u);
}

TEST_P(KeypadTest, RestartForgetsTheSessionAndItsFrames) {
    Config config = ClassConfig(2);
    // An hour before any resend keeps the frame waiting until the restart.
    config.keypads.resendAfter = 1h;  // the frame waits for its acknowledgement
    // A zero answer window lets the answers go out at once.
    config.keypads.answerWindow = 0ms;
    StartSim(config);
    ASSERT_TRUE(SetSession(Session(1, mode::kVote, Of("00 04 00"))));
    ASSERT_TRUE(peer->WaitCommand(cmd::kData));
    // The one data frame waits for an acknowledgement the peer never sends.
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.dataFramesWaiting == 1; }, kLimit));
    ASSERT_TRUE(peer->Ask(cmd::kRestart, Of("00")));
    ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.restarts == 1; }, kLimit));
    const Observed o = sim->Snapshot();
    EXPECT_FALSE(o.session);
    EXPECT_EQ(o.dataFramesWaiting, 0u);
    // The restart drops the session and counts the waiting frame as given up.
    EXPECT_EQ(o.dataFramesGivenUp, 1u);
}

// Runs every KeypadTest case over UDP and over the pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(Transports, KeypadTest, ::testing::Values(Transport::kUdp, Transport::kPty), TransportName);

// A class of 2,000 keypads answering one vote within a second over UDP: every
// answer arrives, in frames of many records, without a thread per keypad.
TEST(KeypadScale, TwoThousandKeypadsVoteOverUdp) {
    // A local fixture class, because the fixture's start and tear-down calls are reached through
    // SimFixture and this test is not part of KeypadTest.
    class Scale : public SimFixture {
    public:
        void Run() {
            Config config = QuietConfig(Transport::kUdp);
            config.keypads.count = 2000;
            config.keypads.recordsPerFrame = 50;
            // logLimit caps the log output that 2,000 keypads would produce.
            config.logLimit = 1000;
            const int threads = testsupport::ProjectThreadCount();
            StartSim(config);
            ASSERT_TRUE(peer->Ask(cmd::kSetSession, Session(1, mode::kVote, Of("00 04 00"))));
            // Starting the simulator adds exactly one thread, whatever the number of keypads.
            EXPECT_EQ(testsupport::ProjectThreadCount(), threads + 1);
            std::set<uint16_t> serials, seqs;
            size_t records = 0;
            while (records < 2000) {
                std::optional<Frame> f = peer->WaitCommand(cmd::kData);
                ASSERT_TRUE(f) << records << " records arrived";
                peer->Send(AckOf(*f));
                // A frame may be resent before its acknowledgement arrives; its SeqNo has been
                // seen, so its records are skipped.
                if (!seqs.insert(f->header.seqNo).second) continue;  // resent before our acknowledgement came
                std::optional<DataBody> d = DecodeDataBody(f->body);
                ASSERT_TRUE(d);
                for (const Record& r : d->records) serials.insert(r.Keypad().serial);
                records += d->records.size();
            }
            EXPECT_EQ(records, 2000u);
            // 2,000 distinct serials: every keypad answered once.
            EXPECT_EQ(serials.size(), 2000u);
            ASSERT_TRUE(sim->WaitFor([](const Observed& o) { return o.recordsAcked == 2000; }, kLimit));
            // Many records a frame: far fewer frames than keypads.
            EXPECT_LE(sim->Snapshot().dataFramesSent, 400u);
            TearDownSim();
        }
    } scale;
    scale.Run();
}

// 2,000 keypads in an automatic vote and race resubmitted every 10 ms: each
// turn of the worker takes a bounded share of the presses, and every keypad
// keeps pressing, with no thread of its own.
TEST(KeypadScale, TwoThousandKeypadsInAnAutomaticTestOverUdp) {
    class Scale : public SimFixture {
    public:
        void Run() {
            Config config = QuietConfig(Transport::kUdp);
            config.keypads.count = 2000;
            // 100 records a frame, for a test that keeps every keypad pressing again and again.
            config.keypads.recordsPerFrame = 100;
            config.logLimit = 1000;
            const int threads = testsupport::ProjectThreadCount();
            StartSim(config);
            ASSERT_TRUE(peer->Ask(cmd::kSetSession, Session(1, mode::kAutoTest, Of("00 00 FF 01 00 00"))));
            EXPECT_EQ(testsupport::ProjectThreadCount(), threads + 1);
            // Indexed by serial 1 to 2000; entry 0 is unused.
            std::vector<uint32_t> votes(2001), races(2001);
            // Decremented only when a keypad's vote count reaches exactly 3, so each keypad is
            // counted once however many more votes it sends.
            size_t behind = 2000;  // keypads with fewer than three votes
            std::set<uint16_t> seqs;
            while (behind > 0) {
                std::optional<Frame> f = peer->WaitCommand(cmd::kData);
                ASSERT_TRUE(f) << behind << " keypads pressed fewer than three times";
                peer->Send(AckOf(*f));
                if (!seqs.insert(f->header.seqNo).second) continue;
                std::optional<DataBody> d = DecodeDataBody(f->body);
                ASSERT_TRUE(d);
                for (const Record& r : d->records) {
                    const uint16_t serial = r.Keypad().serial;
                    ASSERT_TRUE(serial >= 1 && serial <= 2000);
                    if (r.type == tlv::kRace) {
                        ++races[serial];
                    } else if (++votes[serial] == 3) {
                        --behind;
                    }
                }
            }
            // Exactly one race record per keypad: it goes with the first press only, whatever the
            // number of resubmissions.
            EXPECT_EQ(std::count(races.begin() + 1, races.end(), 1u), 2000);
            // An idle session stops the automatic test; keypadsPressing must be 0 once its reply
            // arrives.
            ASSERT_TRUE(peer->Ask(cmd::kSetSession, Session(2, mode::kIdle, Of("00")), DeviceId::Broadcast(), 0x7777));
            EXPECT_EQ(sim->Snapshot().keypadsPressing, 0u);
            TearDownSim();
        }
    } scale;
    scale.Run();
}

}  // namespace
}  // namespace gatewaysim::test
