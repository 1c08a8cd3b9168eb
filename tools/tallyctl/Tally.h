#pragma once

// The tally of one session: each keypad's last answer (a changed answer
// replaces the earlier one), counted per key or option (per question for the
// exam kinds), score statistics, and the order in which race answers arrived.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Records.h"
#include "SessionParams.h"

namespace tallyctl {

class Tally {
public:
    explicit Tally(const SessionRequest& request) : m_q(request) {}

    // Takes one delivered record. True when it counts as an answer of this
    // session: an answer type, complete, carrying the session's identifier byte.
    bool Add(const DecodedRecord& record, uint8_t sessionByte);
    // Keypads that have answered.
    size_t Answered() const { return m_keypads.size(); }
    // Delivered records that did not count (other sessions, status reports, ...).
    size_t Others() const { return m_others; }

    // Keypads per key (vote, exam election: keys 1 .. grades, then any other
    // that arrived) or per option (multiple selection, exam choice: options
    // 1 .. options) among the answers of `type` to `question` (0 for the
    // kinds without questions).
    std::map<int, size_t> Counts(uint8_t type, int question = 0) const;
    // Each keypad's last score among the answers of `type` (score, exam
    // scoring) to `question`, in identifier order.
    std::vector<double> Scores(uint8_t type, int question = 0) const;
    struct RaceEntry {
        TeshDevID_ keypad;
        unsigned time;
    };
    // Race answers in order of arrival, each keypad once.
    const std::vector<RaceEntry>& RaceOrder() const { return m_race; }
    // Keypads that have answered, in identifier order.
    std::vector<TeshDevID_> Keypads() const;

    void PrintText(std::ostream& out) const;
    // One JSON object on one line: {"tally":{...}}.
    void PrintJson(std::ostream& out) const;

private:
    using KeypadKey = uint64_t;  // the identifier's bytes as one number
    // Last answer per (question, keypad); question 0 for the kinds without questions.
    using Answers = std::map<std::pair<int, KeypadKey>, DecodedRecord>;

    static KeypadKey KeyOf(const TeshDevID_& id);
    // The answer types to report: the kind's own, then any other that arrived.
    std::vector<uint8_t> TypesToReport() const;
    // Questions that have answers of `type`, with their answers.
    std::map<int, std::vector<const DecodedRecord*>> PerQuestion(uint8_t type) const;

    const SessionRequest& m_q;
    std::map<KeypadKey, TeshDevID_> m_keypads;
    std::map<uint8_t, Answers> m_answers;  // by record type
    std::vector<RaceEntry> m_race;         // in order of arrival
    size_t m_others = 0;
};

}  // namespace tallyctl
