#pragma once

// A class of simulated keypads behind the simulated gateway: what each keypad
// holds, the answers it gives in a session, and its replies to the keypad
// commands. No thread and no lock of its own: the simulator drives it from
// its worker under its lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gatewaysim/Records.h"

namespace gatewaysim {

struct KeypadConfig {
    size_t count = 0;  // keypads; serials consecutive from `first`
    DeviceId first{0x58, 20, 1, 1, 1};
    uint64_t seed = 1;  // every seeded choice follows from it
    // Keypads answer within this time after the set-session arrived, spread
    // evenly at random over it.
    std::chrono::milliseconds answerWindow{1000};
    // Share of answers (percent) that a keypad changes later in the window:
    // it sends the record again with another value.
    unsigned changePercent = 0;
    // Key values 1..electionKeys for exam election answers.
    uint8_t electionKeys = 4;
    // Data frames: at most this many records (and at most the body limit),
    // sent when full or `collectDelay` after the oldest record waiting.
    size_t recordsPerFrame = 20;
    std::chrono::milliseconds collectDelay{20};
    // A data frame not acknowledged within `resendAfter` goes again with its
    // SeqNo, `tries` sends in all; then it is given up.
    std::chrono::milliseconds resendAfter{200};
    unsigned tries = 5;
    // Copies of a keypad request (same command, SeqNo and body) within this
    // time are the engine's repeats: counted, not answered again.
    std::chrono::milliseconds repeatWindow{1000};
    std::string featureCode = "KEYPADSIM";
    std::array<uint8_t, 4> version{1, 0, 0, 0};
    uint8_t powerOffTime = 15;
};
// Records per data frame: one byte of count, and 145 records of the longest
// answer type (14 bytes) fill the 2,032-byte body limit.
inline constexpr size_t kMaxRecordsPerFrame = 145;
// A seeded keypad answers at most this many questions of an exam.
inline constexpr size_t kMaxSeededQuestions = 1000;
// Automatic test: the keys a keypad presses (1-4, the four answer keys) and
// the highest score it keys (100.0, with at most one digit after the point).
inline constexpr uint8_t kAutoTestKeys = 4;
inline constexpr uint32_t kAutoTestTopTenths = 1000;
// Automatic test presses taken in one call of TakeDue, so that the worker
// reads and sends between them however many keypads press at once.
inline constexpr size_t kMaxPressesPerTake = 512;
// While this many data frames wait for their acknowledgement, the automatic
// presses wait too (the gateway's radio queue is full).
inline constexpr size_t kPressFramesInFlight = 64;

struct Keypad {
    DeviceId id;
    std::array<uint8_t, 12> featureCode{};
    std::array<uint8_t, 12> name{};  // the serial as four digits at first
    uint8_t powerOffTime = 0;
    std::array<uint8_t, 4> version{};
    bool poweredOff = false;  // answers nothing until PowerOnKeypads
    uint8_t led = 0;
    Bytes display;  // the last display request from its kind byte on
    uint8_t battery = 0;
    uint8_t signal = 0;         // the keypad as the gateway hears it
    uint8_t gatewaySignal = 0;  // the gateway as the keypad hears it
    uint8_t inputState = 0;     // 2 once it answered in the session
    uint16_t answerSeq = 0;     // answers sent in the session
    // The last answer record sent per question (0 for the kinds without
    // questions), head and value.
    std::map<uint16_t, Bytes> results;
    uint32_t linkTests = 0;

    KeypadInfo Info() const;
    KeypadStatus Status() const;
};

// One answer of a keypad. `value` by kind: key value (vote, exam election),
// option mask, bit i = option i + 1 (multiple selection, exam choice), time
// in ms (race), Decimal::Word (scoring kinds).
struct Answer {
    std::chrono::milliseconds at{0};  // after the session started
    uint16_t question = 0;            // from 0; exam kinds only
    uint32_t value = 0;
};
// Asked for every keypad when a session with answers starts: the answers of
// keypad `index` (0-based), or nothing to let the keypad choose from the seed.
// An empty list: the keypad does not answer. In an automatic test a list
// replaces the keypad's automatic presses (no resubmission): `value` is the
// key (simulations 0 and 2) or Decimal::Word (1), `question` the item (2); in
// simulation 0 the first press also sends a race record with its time.
using AnswerFunction =
    std::function<std::optional<std::vector<Answer>>(const SessionRequest&, size_t index, const DeviceId& id)>;

class KeypadClass {
public:
    using Clock = std::chrono::steady_clock;

    // `secondLength`: the length of one second of an automatic test's
    // resubmission period (tests shorten it).
    explicit KeypadClass(const KeypadConfig& config,
                         std::chrono::milliseconds secondLength = std::chrono::milliseconds(1000));
    static std::vector<Keypad> MakeKeypads(const KeypadConfig& config);

    // A session starts now: forgets the plan of the last one (an automatic
    // test stops) and plans every keypad's answers. The same session id and
    // kind again continues: the stored results stay and the keypads answer
    // again (the seeded ones with the same choices; an automatic test starts
    // over).
    //
    // Automatic test (kind 0x10): every keypad without a scripted list
    // presses a random key at a seeded time within the press window, then
    //   simulation 0: a vote record (key 1-4), the first press followed by a
    //     race record (its time in ms); every `every` seconds a press with
    //     another key, while the session lasts (0: once);
    //   simulation 1: a scoring record (0 to 100.0, at most one digit after
    //     the point), resubmitted with another score in the same way;
    //   simulation 2: `items` exam election records (key 1-4, questions 0 to
    //     items - 1 in order), one every `every` x 100 ms from the first.
    // Presses are generated as they fall due (one heap entry per keypad), so
    // an endless test costs no memory beyond the keypads.
    void StartSession(const SessionRequest& session, Clock::time_point now, std::vector<Keypad>& keypads,
                      const AnswerFunction& answers);
    // Forgets the session and its plan (a restart).
    void Forget();
    const std::optional<SessionRequest>& Session() const { return m_session; }
    // Answers planned at the start; of an automatic test the first round
    // (one press per keypad, or every item), not the resubmissions.
    size_t Planned() const { return m_plan.size() + m_firstRound; }
    // Keypads whose automatic test presses are still to come.
    size_t Pressing() const { return m_presses.size(); }

    // The answers due by `now`, as records in time order; each updates its
    // keypad (stored result, input state, answer count). Powered-off keypads
    // send nothing (an automatic test goes on without their records). At
    // most `pressBudget` automatic test presses are taken; the rest stay due.
    void TakeDue(Clock::time_point now, std::vector<Keypad>& keypads, std::vector<Bytes>& records,
                 size_t pressBudget = kMaxPressesPerTake);
    // The next answer due; without `presses`, automatic presses left out.
    std::optional<Clock::time_point> NextDue(bool presses = true) const;

    struct Reply {
        uint8_t command = cmd::kAck;  // 0x43 replies carry their own code
        Bytes body;
    };
    // The replies to one keypad request, in keypad order; none when no
    // keypad is addressed (an unknown or powered-off one). The broadcast
    // identifier addresses every keypad that is on, and each replies.
    std::vector<Reply> Handle(const KeypadRequest& request, std::vector<Keypad>& keypads);

    // The keypad that takes the identifier of a 0x40 that no keypad holds yet;
    // after it took one, the next keypad is in turn (none after the last).
    void SetNumbering(std::optional<size_t> index) { m_numbering = index; }
    std::optional<size_t> Numbering() const { return m_numbering; }

private:
    struct PlannedAnswer {
        Clock::time_point due;
        uint32_t order;
        uint32_t keypad;
        uint16_t question;
        uint32_t value;
    };
    // The next automatic press of one keypad.
    struct Press {
        Clock::time_point due;
        uint32_t keypad;
        uint32_t step;  // presses made (simulations 0, 1) or the item (2)
        uint32_t last;  // key or score in tenths of the last press
        uint64_t rng;   // the keypad's generator state
    };
    std::optional<size_t> Find(const DeviceId& id, const std::vector<Keypad>& keypads) const;
    void Reindex(const std::vector<Keypad>& keypads);
    void Emit(Keypad& keypad, size_t index, uint32_t value, uint16_t question, Clock::time_point due,
              std::vector<Bytes>& records);
    void TakePresses(Clock::time_point now, std::vector<Keypad>& keypads, std::vector<Bytes>& records, size_t budget);

    KeypadConfig m_config;
    std::chrono::milliseconds m_secondLength;
    std::optional<SessionRequest> m_session;
    uint8_t m_recordType = 0;
    std::vector<PlannedAnswer> m_plan;
    size_t m_next = 0;
    // Automatic test: its parameters and start, a min-heap of presses by
    // (due, keypad), and per keypad whether its race record went out.
    std::optional<AutoTestParams> m_auto;
    Clock::time_point m_start{};
    std::vector<Press> m_presses;
    std::vector<uint8_t> m_raced;
    size_t m_firstRound = 0;
    std::optional<size_t> m_numbering;
    std::unordered_map<uint64_t, size_t> m_byId;
};

}  // namespace gatewaysim
