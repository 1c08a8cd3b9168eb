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
// An empty list: the keypad does not answer.
using AnswerFunction =
    std::function<std::optional<std::vector<Answer>>(const SessionRequest&, size_t index, const DeviceId& id)>;

class KeypadClass {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeypadClass(const KeypadConfig& config);
    static std::vector<Keypad> MakeKeypads(const KeypadConfig& config);

    // A session starts now: forgets the plan of the last one and plans every
    // keypad's answers. The same session id and kind again continues: the
    // stored results stay and the keypads answer again (the seeded ones with
    // the same choices).
    void StartSession(const SessionRequest& session, Clock::time_point now, std::vector<Keypad>& keypads,
                      const AnswerFunction& answers);
    // Forgets the session and its plan (a restart).
    void Forget();
    const std::optional<SessionRequest>& Session() const { return m_session; }
    size_t Planned() const { return m_plan.size(); }

    // The answers due by `now`, as records in time order; each updates its
    // keypad (stored result, input state, answer count). Powered-off keypads
    // send nothing.
    void TakeDue(Clock::time_point now, std::vector<Keypad>& keypads, std::vector<Bytes>& records);
    std::optional<Clock::time_point> NextDue() const;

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
    std::optional<size_t> Find(const DeviceId& id, const std::vector<Keypad>& keypads) const;
    void Reindex(const std::vector<Keypad>& keypads);

    KeypadConfig m_config;
    std::optional<SessionRequest> m_session;
    uint8_t m_recordType = 0;
    std::vector<PlannedAnswer> m_plan;
    size_t m_next = 0;
    std::optional<size_t> m_numbering;
    std::unordered_map<uint64_t, size_t> m_byId;
};

}  // namespace gatewaysim
