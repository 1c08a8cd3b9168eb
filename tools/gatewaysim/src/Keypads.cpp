/*
 * Simulates a class of keypads that answer a gateway. MakeKeypads builds them from a config, and
 * m_byId maps each wire identifier to its index; Find and the session calls rebuild that map
 * whenever its size differs from the keypad list. StartSession resets the per-session state and
 * plans answers, either from a caller's answer function or from seeded draws. TakeDue then emits
 * every planned answer that has fallen due, followed by a budgeted number of repeating auto-test
 * presses taken from a heap. NextDue reports when the next of these falls due. Handle answers
 * keypad commands with reply frames.
 */
#include "gatewaysim/Keypads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace gatewaysim {

namespace {

// splitmix64: a small generator whose sequence is the same on every platform,
// so a seed gives the same answers everywhere (the standard distributions do
// not promise that).
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        // Each call advances the state by one fixed increment and scrambles the result with two
        // xor-shift-multiply rounds, so the output depends only on the seed and the number of
        // calls made.
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n - 1 (0 for n 0).
    uint64_t Below(uint64_t n) { return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64); }
    // Exposes the raw state so a later Rng built from it resumes the same sequence; TakePresses
    // keeps one such state per press between calls.
    uint64_t State() const { return m_state; }

private:
    uint64_t m_state;
};

// Folds b into a and returns the first output of a generator seeded with the result, giving an
// independent stream per keypad or per session from one config seed.
uint64_t Mix(uint64_t a, uint64_t b) {
    Rng r(a ^ (b * 0xD6E8FEB86659FD93ull));
    return r.Next();
}

// Packs the six wire bytes big-endian into the low 48 bits, so identifiers with different wire
// forms get different keys.
uint64_t IdKey(const DeviceId& id) {
    const std::array<uint8_t, 6> w = id.ToWire();
    uint64_t k = 0;
    for (uint8_t b : w) k = (k << 8) | b;
    return k;
}

// Reads a big-endian 16-bit value; the caller must make sure both bytes exist.
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A mask of 1 to `choose` of the first `options` options.
std::optional<uint32_t> DrawMask(unsigned options, unsigned choose, Rng& rng) {
    // order holds only 16 entries, so at most the first 16 options can be drawn.
    options = std::min(options, 16u);
    if (options == 0) return std::nullopt;
    choose = std::clamp(choose, 1u, options);
    // The count of set bits is uniform in 1..choose; with 4 options and choose 2, for example,
    // either 1 or 2 bits are set.
    const unsigned picks = 1 + static_cast<unsigned>(rng.Below(choose));
    std::array<unsigned, 16> order{};
    std::iota(order.begin(), order.end(), 0u);
    uint32_t mask = 0;
    for (unsigned i = 0; i < picks; ++i) {
        // This is a partial Fisher-Yates shuffle, so every pick is a different option and the mask
        // gets exactly `picks` bits.
        const unsigned j = i + static_cast<unsigned>(rng.Below(options - i));
        std::swap(order[i], order[j]);
        mask |= 1u << order[i];
    }
    return mask;
}

// A score within the limits of a scoring record (flags, allowance, upper,
// lower), with at most the allowed digits, negative only when allowed.
std::optional<uint32_t> DrawScore(const uint8_t* p, Rng& rng) {
    // Bit 7 of the second byte allows negatives, and its low nibble gives the digits after the
    // point.
    const bool negatives = (p[1] & 0x80) != 0;
    const uint8_t digits = p[1] & 0x0F;
    // The upper limit is rounded down and the lower limit up at `digits` places, so the draw stays
    // inside both: an upper limit of 12.57 at one digit becomes 125, and a lower limit of 12.57
    // becomes 126.
    int64_t hi = Decimal::FromWire(p + 2).Scaled(digits, false);
    int64_t lo = Decimal::FromWire(p + 6).Scaled(digits, true);
    if (!negatives) lo = std::max<int64_t>(lo, 0);
    // The magnitude must fit the 24 bits that a Decimal carries on the wire.
    lo = std::max<int64_t>(lo, -0xFFFFFF);
    hi = std::min<int64_t>(hi, 0xFFFFFF);
    if (lo > hi) return std::nullopt;
    // The draw is uniform over every scaled value from lo to hi, both ends included.
    const int64_t v = lo + static_cast<int64_t>(rng.Below(static_cast<uint64_t>(hi - lo) + 1));
    Decimal d{v < 0, digits, static_cast<uint32_t>(v < 0 ? -v : v)};
    // For example, -1250 at two digits drops a trailing zero and ends as magnitude 125 at one
    // digit, a negative word.
    while (d.digits > 0 && d.magnitude % 10 == 0) {  // 12.50 is keyed as 12.5
        d.magnitude /= 10;
        --d.digits;
    }
    return d.Word();
}

// One seeded answer value of a session's record type.
std::optional<uint32_t> DrawValue(uint8_t type, const Bytes& p, const KeypadConfig& c, Rng& rng) {
    switch (type) {
        case tlv::kVote: {
            // When the third byte is 1, only two keys are offered; otherwise the second byte gives
            // the number of keys, and a count of 0 gives no answer.
            const unsigned grade = p[2] == 1 ? 2u : p[1];
            if (grade == 0) return std::nullopt;
            return 1 + static_cast<uint32_t>(rng.Below(grade));
        }
        case tlv::kExamElection:
            // An election offers the config's electionKeys keys, and offers nothing when that
            // count is 0.
            if (c.electionKeys == 0) return std::nullopt;
            return 1 + static_cast<uint32_t>(rng.Below(c.electionKeys));
        case tlv::kMultiSelect: return DrawMask(p[1], p[2], rng);
        case tlv::kExamChoice: return DrawMask(p[1], p[2], rng);
        case tlv::kScore:
        case tlv::kExamScore: return DrawScore(p.data(), rng);
        default: return std::nullopt;  // races take their time instead
    }
}

// The questions a seeded keypad answers: every question of an exam (up to
// kMaxSeededQuestions), for an election `choose` of them at random; question
// 0 alone for the kinds without questions.
std::vector<uint16_t> Questions(uint8_t type, const Bytes& p, Rng& rng) {
    // Kinds without questions answer once, at question 0.
    if (!IsExamType(type)) return {0};
    // Each exam kind keeps its big-endian question count at a different offset in the params. Each
    // offset is two bytes short of the fixed length that SessionParamLength gives for that mode.
    const size_t offset = type == tlv::kExamElection ? 1 : type == tlv::kExamChoice ? 3 : 10;
    const size_t count = std::min<size_t>(BE16(&p[offset]), kMaxSeededQuestions);
    std::vector<uint16_t> all(count);
    std::iota(all.begin(), all.end(), uint16_t{0});
    if (type != tlv::kExamElection) return all;
    // Choose is held to 1..count; with count 0 it becomes 0, and no question is answered.
    const size_t choose = std::min<size_t>(std::max<size_t>(BE16(&p[3]), 1), count);
    // The partial shuffle picks `choose` distinct questions, for example 3 out of 10. Sorting them
    // afterwards pairs them with the ascending times.
    for (size_t i = 0; i < choose; ++i) std::swap(all[i], all[i + rng.Below(count - i)]);
    all.resize(choose);
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<Answer> SeededAnswers(uint8_t type, const SessionRequest& s, const KeypadConfig& c, Rng& rng) {
    // A negative answer window counts as 0, so every answer then falls at the start of the
    // session.
    const uint64_t window = static_cast<uint64_t>(std::max<int64_t>(c.answerWindow.count(), 0));
    const std::vector<uint16_t> questions = Questions(type, s.params, rng);
    // Times drawn first and sorted, so that a keypad answers its questions in order.
    std::vector<uint64_t> times(questions.size());
    // Each time is uniform over 0..window in milliseconds, both ends included.
    for (uint64_t& t : times) t = rng.Below(window + 1);
    std::sort(times.begin(), times.end());
    std::vector<Answer> out;
    for (size_t i = 0; i < questions.size(); ++i) {
        Answer a;
        a.at = std::chrono::milliseconds(times[i]);
        a.question = questions[i];
        if (type == tlv::kRace) {
            // A race answers with its own elapsed time, saturated to 16 bits.
            a.value = static_cast<uint32_t>(std::min<uint64_t>(times[i], 0xFFFF));
        } else {
            const std::optional<uint32_t> v = DrawValue(type, s.params, c, rng);
            // When no value can be drawn, the question is skipped, and it gets no change either.
            if (!v) continue;
            a.value = *v;
        }
        out.push_back(a);
        // Below(100) gives 0..99, so a changePercent of 0 never changes an answer and 100 always
        // does.
        if (rng.Below(100) >= c.changePercent) continue;
        // Changed later in the window, to another value (none when the kind
        // offers no other).
        Answer changed = a;
        // The change falls between the first answer and the end of the window, both included.
        const uint64_t later = times[i] + rng.Below(window - times[i] + 1);
        changed.at = std::chrono::milliseconds(later);
        if (type == tlv::kRace) {
            changed.value = static_cast<uint32_t>(std::min<uint64_t>(later, 0xFFFF));
        } else {
            bool found = false;
            // Up to 16 draws look for a different value. A vote with only one key can never
            // differ, so it gets no change.
            for (int tries = 0; tries < 16 && !found; ++tries) {
                const std::optional<uint32_t> v = DrawValue(type, s.params, c, rng);
                found = v && *v != a.value;
                if (found) changed.value = *v;
            }
            if (!found) continue;
        }
        out.push_back(changed);
    }
    return out;
}

// lo .. hi without `last` (which lies in the range).
uint32_t Other(uint32_t last, uint32_t lo, uint32_t hi, Rng& rng) {
    // The draw covers hi - lo values, and the ones at or above `last` shift up by one. With lo 1,
    // hi 4 and last 2, the results are 1, 3 and 4. This needs hi > lo.
    uint32_t v = lo + static_cast<uint32_t>(rng.Below(hi - lo));
    if (v >= last) ++v;
    return v;
}

// A score in tenths as it is keyed: 40.0 as 40, 12.5 with one digit.
uint32_t TenthsWord(uint32_t tenths) {
    Decimal d{false, 1, tenths};
    // A whole number drops its digit: 400 tenths become 40 with no digits, while 125 stays as
    // 12.5.
    if (d.magnitude % 10 == 0) {
        d.magnitude /= 10;
        d.digits = 0;
    }
    return d.Word();
}

// The order of the press heap: the earliest due on top, ties by keypad.
constexpr auto kLaterPress = [](const auto& a, const auto& b) {
    // The standard heap keeps the largest element on top, so treating the later press as larger
    // keeps the earliest due press on top, and the lower keypad index on ties.
    return a.due != b.due ? a.due > b.due : a.keypad > b.keypad;
};

void PutText(std::array<uint8_t, 12>& field, const std::string& text) {
    // The field is zero-filled and the text truncated at 12 bytes. A text of 12 or more bytes
    // therefore leaves no terminating zero.
    field.fill(0);
    std::memcpy(field.data(), text.data(), std::min(field.size(), text.size()));
}

Bytes IdBytes(const DeviceId& id) {
    const std::array<uint8_t, 6> w = id.ToWire();
    return Bytes(w.begin(), w.end());
}

}  // namespace

// Copies the fixed-width fields into the flat KeypadInfo that Handle sends byte for byte.
KeypadInfo Keypad::Info() const {
    KeypadInfo info;
    const std::array<uint8_t, 6> w = id.ToWire();
    std::memcpy(info.id, w.data(), 6);
    std::memcpy(info.featureCode, featureCode.data(), 12);
    info.powerOffTime = powerOffTime;
    std::memcpy(info.name, name.data(), 12);
    std::memcpy(info.version, version.data(), 4);
    return info;
}

KeypadStatus Keypad::Status() const { return {id, inputState, battery, signal, answerSeq}; }

// secondLength is at least 1 ms. Without that, a repeating press with `every` above 0 would keep
// the same due time, and TakePresses would spend its whole budget on it.
KeypadClass::KeypadClass(const KeypadConfig& config, std::chrono::milliseconds secondLength)
    : m_config(config), m_secondLength(std::max(secondLength, std::chrono::milliseconds(1))) {}

std::vector<Keypad> KeypadClass::MakeKeypads(const KeypadConfig& c) {
    std::vector<Keypad> out(c.count);
    for (size_t i = 0; i < c.count; ++i) {
        Keypad& k = out[i];
        k.id = c.first;
        // Serials run on consecutively from the configured first one and wrap at 16 bits.
        k.id.serial = static_cast<uint16_t>(c.first.serial + i);
        PutText(k.featureCode, c.featureCode);
        char name[16];
        // The default name is the serial as four or more decimal digits, for example 0007.
        std::snprintf(name, sizeof name, "%04u", unsigned(k.id.serial));
        PutText(k.name, name);
        k.powerOffTime = c.powerOffTime;
        k.version = c.version;
        // Each keypad's seed depends only on the config seed and its index, so adding keypads
        // leaves the earlier keypads' values unchanged.
        Rng rng(Mix(c.seed, 0x4B455950ull + i));
        k.battery = static_cast<uint8_t>(95 + rng.Below(11));  // 3.80 V to 4.20 V
        // Both signal readings are uniform in 40..79.
        k.signal = static_cast<uint8_t>(40 + rng.Below(40));
        k.gatewaySignal = static_cast<uint8_t>(40 + rng.Below(40));
    }
    return out;
}

void KeypadClass::Reindex(const std::vector<Keypad>& keypads) {
    m_byId.clear();
    // With duplicate identifiers, emplace keeps the first index. The map then stays smaller than
    // the list, so Find scans the list instead.
    for (size_t i = 0; i < keypads.size(); ++i) m_byId.emplace(IdKey(keypads[i].id), i);
}

std::optional<size_t> KeypadClass::Find(const DeviceId& id, const std::vector<Keypad>& keypads) const {
    // A map whose size no longer matches the list is stale, so the list is scanned and the first
    // match wins.
    if (m_byId.size() != keypads.size()) {
        for (size_t i = 0; i < keypads.size(); ++i) {
            if (keypads[i].id == id) return i;
        }
        return std::nullopt;
    }
    const auto it = m_byId.find(IdKey(id));
    if (it == m_byId.end()) return std::nullopt;
    return it->second;
}

void KeypadClass::StartSession(const SessionRequest& s, Clock::time_point now, std::vector<Keypad>& keypads,
                               const AnswerFunction& answers) {
    // The index is rebuilt when stale before any lookup this session might need.
    if (m_byId.size() != keypads.size()) Reindex(keypads);
    // Restarting the same session id in the same mode keeps each keypad's results, input state and
    // answer count; any other session clears them.
    const bool continuing = m_session && m_session->sessionId == s.sessionId && m_session->mode == s.mode;
    m_session = s;
    m_plan.clear();
    m_next = 0;
    m_auto.reset();
    m_presses.clear();
    m_raced.clear();
    m_firstRound = 0;
    if (!continuing) {
        for (Keypad& k : keypads) {
            k.results.clear();
            k.inputState = 0;
            k.answerSeq = 0;
        }
    }
    const std::optional<uint8_t> type = AnswerRecordType(s);
    // Modes without an answer record type store the session but plan nothing. These are idle,
    // pairing, homework, and auto-tests with an unknown simulation.
    if (!type) return;
    m_recordType = *type;
    m_auto = DecodeAutoTest(s);
    m_start = now;
    // Holds one flag per keypad that Emit sets once that keypad's race record has been sent.
    if (m_auto) m_raced.assign(keypads.size(), 0);
    uint32_t order = 0;
    for (size_t i = 0; i < keypads.size(); ++i) {
        std::optional<std::vector<Answer>> list;
        // The answer function can supply a keypad's whole answer list; when it returns nothing,
        // seeded answers are used instead.
        if (answers) list = answers(s, i, keypads[i].id);
        if (!list) {
            // The seed combines the config seed, the session id and mode, and the keypad index, so
            // the same session replays the same answers.
            Rng rng(Mix(Mix(m_config.seed, (uint64_t{s.sessionId} << 8) | s.mode), i));
            if (m_auto) {
                // A single-choices test with no items gives the keypad no press at all.
                if (m_auto->simulation == autotest::kSingleChoices && m_auto->items == 0) continue;
                // The first press falls uniformly in 0..pressWindowMs after the start. The press
                // then starts at step 0 with a last value of 0 and carries on the generator's
                // stream.
                const std::chrono::milliseconds offset(rng.Below(uint64_t{m_auto->pressWindowMs} + 1));
                m_presses.push_back({now + offset, static_cast<uint32_t>(i), 0, 0, rng.State()});
                continue;
            }
            list = SeededAnswers(*type, s, m_config, rng);
        }
        for (const Answer& a : *list) {
            // Answers timed before 0 fall due at the start of the session.
            const auto at = std::max(a.at, std::chrono::milliseconds(0));
            // `order` numbers answers in the order they were listed, so the sort keeps that order
            // among answers that fall due together.
            m_plan.push_back({now + at, order++, static_cast<uint32_t>(i), a.question, a.value});
        }
    }
    std::sort(m_plan.begin(), m_plan.end(), [](const PlannedAnswer& a, const PlannedAnswer& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (m_auto) {
        const size_t perKeypad = m_auto->simulation == autotest::kSingleChoices ? m_auto->items : 1;
        // The first round holds `items` presses per keypad for single choices, and one per keypad
        // otherwise.
        m_firstRound = m_presses.size() * perKeypad;
        std::make_heap(m_presses.begin(), m_presses.end(), kLaterPress);
    }
}

void KeypadClass::Forget() {
    // Only the session state is cleared here; the keypads keep their results and counters.
    m_session.reset();
    m_plan.clear();
    m_next = 0;
    m_auto.reset();
    m_presses.clear();
    m_raced.clear();
    m_firstRound = 0;
}

void KeypadClass::Emit(Keypad& k, size_t index, uint32_t value, uint16_t question, Clock::time_point due,
                       std::vector<Bytes>& records) {
    // A powered-off keypad emits nothing and keeps its state.
    if (k.poweredOff) return;
    // Non-exam records always use question 0, so results[0] holds the keypad's latest answer.
    const uint16_t q = IsExamType(m_recordType) ? question : 0;
    Bytes record = EncodeAnswerRecord(m_recordType, k.id, value, q);
    // Only the latest record per question is kept, which is what kGetKeypadResult returns.
    k.results[q] = record;
    k.inputState = 2;
    ++k.answerSeq;
    records.push_back(std::move(record));
    // The first press of an automatic vote and race is the keypad's race
    // answer too; later ones would only be dropped as repeats of it.
    if (m_auto && m_auto->simulation == autotest::kVoteAndRace && index < m_raced.size() && m_raced[index] == 0) {
        m_raced[index] = 1;
        // The race time is measured from the session start to the press's due time, clamped to
        // 0..65535 ms.
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - m_start).count();
        records.push_back(
            EncodeAnswerRecord(tlv::kRace, k.id, static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, 0xFFFF))));
    }
}

void KeypadClass::TakeDue(Clock::time_point now, std::vector<Keypad>& keypads, std::vector<Bytes>& records,
                          size_t pressBudget) {
    // The plan is sorted by due time, so the loop stops at the first answer that is not yet due.
    while (m_next < m_plan.size() && m_plan[m_next].due <= now) {
        const PlannedAnswer& p = m_plan[m_next++];
        // Answers planned for keypads beyond the current list are skipped.
        if (p.keypad >= keypads.size()) continue;
        Emit(keypads[p.keypad], p.keypad, p.value, p.question, p.due, records);
    }
    // The plan is released once it has been fully consumed.
    if (m_next == m_plan.size() && !m_plan.empty()) {
        m_plan.clear();
        m_next = 0;
    }
    TakePresses(now, keypads, records, pressBudget);
}

void KeypadClass::TakePresses(Clock::time_point now, std::vector<Keypad>& keypads, std::vector<Bytes>& records,
                              size_t budget) {
    if (!m_auto) return;
    const AutoTestParams& a = *m_auto;
    // At most `budget` presses are taken per call. pop_heap moves the earliest one to the back,
    // where it is updated in place.
    for (size_t taken = 0; taken < budget && !m_presses.empty() && m_presses.front().due <= now; ++taken) {
        std::pop_heap(m_presses.begin(), m_presses.end(), kLaterPress);
        Press& p = m_presses.back();
        // The press resumes its own stream, so each keypad draws the same values however the
        // presses interleave.
        Rng rng(p.rng);
        uint32_t value = 0;
        uint16_t question = 0;
        switch (a.simulation) {
            case autotest::kVoteAndRace:
                // A resubmission is another key, so that the engine's
                // duplicate check lets every one through and the test counts
                // what crossed the radio.
                p.last = p.step == 0 ? 1 + static_cast<uint32_t>(rng.Below(kAutoTestKeys))
                                     : Other(p.last, 1, kAutoTestKeys, rng);
                value = p.last;
                break;
            case autotest::kScoring:
                // Scores are drawn in tenths from 0 to kAutoTestTopTenths, and each later press
                // draws a score different from the one before.
                p.last = p.step == 0 ? static_cast<uint32_t>(rng.Below(kAutoTestTopTenths + 1))
                                     : Other(p.last, 0, kAutoTestTopTenths, rng);
                value = TenthsWord(p.last);
                break;
            default:
                // Single choices press one key per item and use the step as the question number.
                value = 1 + static_cast<uint32_t>(rng.Below(kAutoTestKeys));
                question = static_cast<uint16_t>(p.step);
                break;
        }
        p.rng = rng.State();
        if (p.keypad < keypads.size()) Emit(keypads[p.keypad], p.keypad, value, question, p.due, records);
        ++p.step;
        bool again = false;
        if (a.simulation == autotest::kSingleChoices) {
            // Single choices repeat until every item is answered, spaced by `every` tenths of a
            // second. The other simulations repeat indefinitely while `every` is above 0, spaced
            // by `every` simulated seconds.
            again = p.step < a.items;
            p.due += a.every * std::chrono::milliseconds(100);
        } else {
            again = a.every > 0;
            p.due += a.every * m_secondLength;
        }
        if (again) {
            // push_heap puts the updated press back in order; a press that does not repeat is
            // dropped from the back.
            std::push_heap(m_presses.begin(), m_presses.end(), kLaterPress);
        } else {
            m_presses.pop_back();
        }
    }
}

std::optional<KeypadClass::Clock::time_point> KeypadClass::NextDue(bool presses) const {
    std::optional<Clock::time_point> out;
    if (m_next < m_plan.size()) out = m_plan[m_next].due;
    // Presses count only when the caller asks for them; otherwise only the plan decides the
    // result.
    if (presses && !m_presses.empty()) out = out ? std::min(*out, m_presses.front().due) : m_presses.front().due;
    return out;
}

std::vector<KeypadClass::Reply> KeypadClass::Handle(const KeypadRequest& r, std::vector<Keypad>& keypads) {
    if (m_byId.size() != keypads.size()) Reindex(keypads);
    std::vector<Reply> out;
    auto info = [](const Keypad& k) {
        const KeypadInfo i = k.Info();
        // Keypad info travels as the raw bytes of KeypadInfo, so that struct's size and layout set
        // the wire form.
        const auto* p = reinterpret_cast<const uint8_t*>(&i);
        return Bytes(p, p + sizeof i);
    };
    auto reply = [&out](uint8_t command, uint8_t resCmd, uint8_t statusCode, const Bytes& extend) {
        Reply rep;
        rep.command = command;
        rep.body = ReplyBody(resCmd, statusCode, extend);
        out.push_back(std::move(rep));
    };

    if (r.command == cmd::kSetKeypadInfo) {
        // The keypad that holds the identifier takes the rest; otherwise the
        // keypad in turn for numbering takes the identifier too.
        std::optional<size_t> who = Find(r.target, keypads);
        // When no keypad holds the target identifier, the request numbers the keypad whose turn it
        // is, m_numbering.
        const bool numbering = !who;
        if (numbering) who = m_numbering;
        // Nobody replies when there is no such keypad or when it is powered off.
        if (!who || *who >= keypads.size() || keypads[*who].poweredOff) return out;
        Keypad& k = keypads[*who];
        // An invalid body or an identifier of type 0xFF changes nothing. The keypad still replies
        // with a parameter error and its current info.
        const bool ok = r.valid && r.target.type != 0xFF;
        if (ok) {
            if (numbering) {
                k.id = r.target;
                // Numbering moves to the next keypad and stops after the last one.
                m_numbering = *who + 1 < keypads.size() ? std::optional<size_t>(*who + 1) : std::nullopt;
                // The identifier changed, so the index has to be rebuilt.
                Reindex(keypads);
            }
            std::memcpy(k.featureCode.data(), r.featureCode, 12);
            k.powerOffTime = r.powerOffTime;
            std::memcpy(k.name.data(), r.name, 12);
        }
        reply(cmd::kAck, r.command, ok ? status::kSuccess : status::kParamError, info(k));
        return out;
    }

    std::vector<size_t> targets;
    // A broadcast reaches every keypad; an unknown identifier reaches none and gets an empty reply
    // list.
    if (r.target.IsBroadcast()) {
        for (size_t i = 0; i < keypads.size(); ++i) targets.push_back(i);
    } else if (const std::optional<size_t> i = Find(r.target, keypads)) {
        targets.push_back(*i);
    }
    for (size_t i : targets) {
        Keypad& k = keypads[i];
        // Powered-off keypads stay silent even for a broadcast.
        if (k.poweredOff) continue;
        const uint8_t st = r.valid ? status::kSuccess : status::kParamError;
        switch (r.command) {
            case cmd::kKeypadPowerOff:
                reply(cmd::kAck, r.command, st, {});
                // The acknowledgement is queued first, because a keypad marked as powered off
                // would be skipped by later requests.
                if (r.valid) k.poweredOff = true;
                break;
            case cmd::kKeypadLed:
                if (r.valid) k.led = r.led;
                reply(cmd::kAck, r.command, st, IdBytes(k.id));
                break;
            case cmd::kKeypadDisplay:
                if (r.valid) {
                    k.display = {r.displayKind};
                    // Display kind 0 shows a four-byte score. Any other kind shows a timer action
                    // followed by its big-endian value.
                    if (r.displayKind == 0) {
                        const std::array<uint8_t, 4> w = r.score.ToWire();
                        k.display.insert(k.display.end(), w.begin(), w.end());
                    } else {
                        k.display.insert(k.display.end(), {r.timerAction, static_cast<uint8_t>(r.timerValue >> 8),
                                                           static_cast<uint8_t>(r.timerValue)});
                    }
                }
                // Display replies travel in a frame of their own code.
                reply(cmd::kKeypadDisplay, r.command, st, IdBytes(k.id));
                break;
            case cmd::kGetKeypadInfo: reply(cmd::kAck, r.command, st, info(k)); break;
            case cmd::kGetKeypadStatus: reply(cmd::kAck, r.command, st, EncodeStatusValue(k.Status())); break;
            case cmd::kGetKeypadResult: {
                if (!r.valid) {
                    reply(cmd::kAck, r.command, st, {});
                    break;
                }
                Bytes ext;
                const auto it = k.results.find(r.question);
                // A stored answer is sent as 0 followed by the record. A missing one is sent as 1,
                // the keypad identifier and the big-endian question.
                if (it != k.results.end()) {
                    ext.push_back(0);
                    ext.insert(ext.end(), it->second.begin(), it->second.end());
                } else {
                    const Bytes id = IdBytes(k.id);
                    ext.push_back(1);
                    ext.insert(ext.end(), id.begin(), id.end());
                    ext.push_back(static_cast<uint8_t>(r.question >> 8));
                    ext.push_back(static_cast<uint8_t>(r.question));
                }
                reply(cmd::kAck, r.command, st, ext);
                break;
            }
            case cmd::kLinkTest: {
                // Only valid link tests are counted, but every one is answered with the counters
                // and both signal readings.
                if (r.valid) ++k.linkTests;
                Bytes ext = IdBytes(k.id);
                ext.insert(ext.end(), {r.sendCounter, r.replyCounter, k.signal, k.gatewaySignal});
                reply(cmd::kAck, r.command, st, ext);
                break;
            }
            default: break;
        }
    }
    return out;
}

}  // namespace gatewaysim
