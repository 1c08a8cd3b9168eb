/*
 * Counts one session's answers. Add keeps only complete answer records whose session byte equals
 * the low 8 bits of the request's id. It notes the keypad and stores the record per type under
 * (question, keypad number), so a later answer from the same keypad to the same question replaces
 * the earlier one. Race answers instead go to a list in arrival order, keeping each keypad's
 * first. TypesToReport, PerQuestion and the helpers below turn the stored records into key counts,
 * option counts or score statistics, which PrintText and PrintJson render. The Tally holds a
 * reference to the SessionRequest, which must outlive it.
 */
#include "Tally.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace tallyctl {
namespace {

// Only the seven answer types pass; status, remote, timer and no-result records go to the count of
// others in Add.
bool IsAnswerType(uint8_t type) {
    switch (type) {
        case kRecVote:
        case kRecMultiSelect:
        case kRecScore:
        case kRecRace:
        case kRecExamElection:
        case kRecExamChoice:
        case kRecExamScore: return true;
        default: return false;
    }
}

// The record type a kind's keypads answer with; 0 when it has none of its own.
uint8_t OwnType(const std::string& kind) {
    if (kind == "vote") return kRecVote;
    if (kind == "race") return kRecRace;
    if (kind == "multi") return kRecMultiSelect;
    if (kind == "score") return kRecScore;
    if (kind == "exam-election") return kRecExamElection;
    if (kind == "exam-choice") return kRecExamChoice;
    if (kind == "exam-score") return kRecExamScore;
    return 0;
}

// Ten significant digits in the default float format: a mean of 2.5 prints "2.5", one of 1/3
// prints "0.3333333333".
std::string Number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// min and max stay EncodedDecimal so they print as the keypads sent them; only the sum is a
// double, for the mean.
struct ScoreStats {
    size_t count = 0;
    double sum = 0;
    EncodedDecimal min, max;
};

// The first record sets both min and max through count == 0; later ones compare exactly with
// CompareDecimal. Scores 12.5, -5 and 0.25 give min -5, max 12.5, sum 7.75 and mean 2.583333333.
ScoreStats Stats(const std::vector<const DecodedRecord*>& records) {
    ScoreStats s;
    for (const DecodedRecord* r : records) {
        if (s.count == 0 || CompareDecimal(r->score, s.min) < 0) s.min = r->score;
        if (s.count == 0 || CompareDecimal(r->score, s.max) > 0) s.max = r->score;
        s.sum += r->score.Value();
        ++s.count;
    }
    return s;
}

// Keypads per key: keys 1 .. `grades` always, other keys when they arrived;
// 255 (no key pressed) last.
std::map<int, size_t> KeyCounts(const std::vector<const DecodedRecord*>& records, int grades) {
    // Keys 1 .. grades get zero rows so unpressed keys still show; std::map ordering puts 255
    // after every real key. With grades 4 and keys 2, 2 and 255 the result is {1:0, 2:2, 3:0, 4:0,
    // 255:1}; with grades 0 only the keys that arrived appear.
    std::map<int, size_t> counts;
    for (int k = 1; k <= grades; ++k) counts[k] = 0;
    for (const DecodedRecord* r : records) ++counts[r->key];
    return counts;
}

// Each set bit i of the 16-bit mask counts for option i + 1, so one keypad adds to several
// options. Mask 0x0005 counts options 1 and 3. A bit above `options` still creates its own row.
std::map<int, size_t> OptionCounts(const std::vector<const DecodedRecord*>& records, int options) {
    std::map<int, size_t> counts;
    for (int k = 1; k <= options; ++k) counts[k] = 0;
    for (const DecodedRecord* r : records)
        for (int i = 0; i < 16; ++i)
            if (r->mask & (1u << i)) ++counts[i + 1];
    return counts;
}

// Key 255 becomes "no key". With letters on, KeyLetter's text is appended in parentheses when it
// is not empty.
std::string KeyLabel(int key, bool letters, const char* word) {
    if (key == 255) return "no key";
    std::string s = std::string(word) + " " + std::to_string(key);
    if (letters && !KeyLetter(key).empty()) s += " (" + KeyLetter(key) + ")";
    return s;
}

// Keys become JSON strings and 255 becomes "none". A size above 1 means an entry is already
// written, so the comma goes before every entry but the first, e.g. {"1":0,"2":2,"none":1}.
std::string CountsJson(const std::map<int, size_t>& counts) {
    std::string s = "{";
    for (const auto& [key, n] : counts) {
        if (s.size() > 1) s += ",";
        s += (key == 255 ? std::string("\"none\"") : "\"" + std::to_string(key) + "\"") + ":" + std::to_string(n);
    }
    return s + "}";
}

// An empty set reports only its count, which avoids dividing by zero. min and max go in as Text()
// without quotes, as JSON numbers.
std::string StatsJson(const ScoreStats& s) {
    if (s.count == 0) return "{\"count\":0}";
    return "{\"count\":" + std::to_string(s.count) + ",\"min\":" + s.min.Text() + ",\"max\":" + s.max.Text() +
           ",\"mean\":" + Number(s.sum / static_cast<double>(s.count)) + "}";
}

std::string StatsText(const ScoreStats& s) {
    if (s.count == 0) return "no scores";
    return std::to_string(s.count) + (s.count == 1 ? " score" : " scores") + ", lowest " + s.min.Text() + ", highest " +
           s.max.Text() + ", mean " + Number(s.sum / static_cast<double>(s.count));
}

const char* TypeTitle(uint8_t type) {
    switch (type) {
        case kRecVote: return "vote";
        case kRecMultiSelect: return "multiple selection";
        case kRecScore: return "scores";
        case kRecRace: return "race order";
        case kRecExamElection: return "exam, election";
        case kRecExamChoice: return "exam, choice";
        case kRecExamScore: return "exam, scoring";
        default: return "";
    }
}

// These names match the kind names OwnType maps from, so a JSON key reads like the command line's
// kind.
const char* TypeJsonName(uint8_t type) {
    switch (type) {
        case kRecVote: return "vote";
        case kRecMultiSelect: return "multi";
        case kRecScore: return "score";
        case kRecRace: return "race";
        case kRecExamElection: return "exam-election";
        case kRecExamChoice: return "exam-choice";
        case kRecExamScore: return "exam-score";
        default: return "";
    }
}

}  // namespace

// Each field is widened to 64 bits before shifting. The maps keyed by this number therefore list
// keypads in the order the comment below gives.
Tally::KeypadKey Tally::KeyOf(const TeshDevID_& id) {
    // Ordered as people read identifiers: type, date, then serial.
    return (KeypadKey{id.type} << 40) | (KeypadKey{id.year} << 32) | (KeypadKey{id.month} << 24) |
           (KeypadKey{id.day} << 16) | id.serial;
}

// Comparing with the low byte of the 16-bit id means id 0x0105 accepts session byte 0x05.
bool Tally::Add(const DecodedRecord& r, uint8_t sessionByte) {
    if (!IsAnswerType(r.type) || !r.complete || sessionByte != static_cast<uint8_t>(m_q.id)) {
        ++m_others;
        return false;
    }
    const KeypadKey key = KeyOf(r.keypad);
    // Every counted answer, race included, records its keypad, so Answered counts each keypad once
    // however many answers it sent.
    m_keypads[key] = r.keypad;
    if (r.type == kRecRace) {
        // The engine passes only a keypad's first race answer of a session;
        // a later one from the same keypad (query replies) keeps its place.
        for (const RaceEntry& race : m_race)
            if (KeyOf(race.keypad) == key) return true;
        m_race.push_back({r.keypad, r.raceTime});
        return true;
    }
    // The (question, keypad) key makes a resent or changed answer overwrite the earlier one rather
    // than count twice.
    m_answers[r.type][{r.question, key}] = r;
    return true;
}

// The kind's own type comes first even without answers, so its empty rows still print. Other types
// follow in type-byte order, and race comes last unless it is the own type. For a vote with
// exam-choice and race answers the result is 0x20, 0x31, 0x23.
std::vector<uint8_t> Tally::TypesToReport() const {
    std::vector<uint8_t> types;
    const uint8_t own = OwnType(m_q.kind->name);
    if (own != 0) types.push_back(own);
    for (const auto& [type, answers] : m_answers)
        if (type != own && !answers.empty()) types.push_back(type);
    if (own != kRecRace && !m_race.empty()) types.push_back(kRecRace);
    return types;
}

// The pointers point into m_answers and stay valid only until the next Add. Within a question they
// come in keypad-identifier order.
std::map<int, std::vector<const DecodedRecord*>> Tally::PerQuestion(uint8_t type) const {
    std::map<int, std::vector<const DecodedRecord*>> q;
    const auto it = m_answers.find(type);
    if (it == m_answers.end()) return q;
    for (const auto& [where, record] : it->second) q[where.first].push_back(&record);
    return q;
}

std::vector<double> Tally::Scores(uint8_t type, int question) const {
    std::vector<double> scores;
    const auto answers = m_answers.find(type);
    if (answers == m_answers.end()) return scores;
    for (const auto& [key, record] : answers->second)
        if (key.first == question) scores.push_back(record.score.Value());
    return scores;
}

// A question with no answers still yields the fixed rows: keys 1 .. grades for vote, none for exam
// election, and options 1 .. options for the other types.
std::map<int, size_t> Tally::Counts(uint8_t type, int question) const {
    const auto questions = PerQuestion(type);
    const auto it = questions.find(question);
    const std::vector<const DecodedRecord*> none;
    const auto& records = it == questions.end() ? none : it->second;
    if (type == kRecVote || type == kRecExamElection) return KeyCounts(records, type == kRecVote ? m_q.grades : 0);
    return OptionCounts(records, m_q.options);
}

std::vector<TeshDevID_> Tally::Keypads() const {
    std::vector<TeshDevID_> ids;
    for (const auto& [key, id] : m_keypads) ids.push_back(id);
    return ids;
}

// snprintf into the 160-byte buffer cuts an overlong row short rather than overflowing.
void Tally::PrintText(std::ostream& out) const {
    out << "tally: " << Answered() << (Answered() == 1 ? " keypad" : " keypads") << " answered";
    if (m_q.expect > 0) out << " (of " << m_q.expect << " expected)";
    if (m_others > 0) out << "; " << m_others << " other record" << (m_others == 1 ? "" : "s") << " not counted";
    out << "\n";
    const bool letters = m_q.letters;
    char line[160];
    for (const uint8_t type : TypesToReport()) {
        out << "  " << TypeTitle(type) << ":\n";
        if (type == kRecRace) {
            int place = 0;
            for (const RaceEntry& r : m_race) {
                std::snprintf(line, sizeof line, "    %3d. %-16s time %u\n", ++place, KeypadText(r.keypad).c_str(),
                              r.time);
                out << line;
            }
            if (m_race.empty()) out << "    nobody\n";
            continue;
        }
        const auto questions = PerQuestion(type);
        const bool exam = type == kRecExamElection || type == kRecExamChoice || type == kRecExamScore;
        std::map<int, std::vector<const DecodedRecord*>> shown = questions;
        // A kind without questions that got no answers still prints its zero rows or "no scores";
        // the exam kinds print "no answers" instead.
        if (!exam && shown.empty()) shown[0] = {};
        if (exam && shown.empty()) out << "    no answers\n";
        for (const auto& [question, records] : shown) {
            std::string indent = "    ";
            if (exam) {
                out << "    question " << question << " (" << records.size()
                    << (records.size() == 1 ? " keypad" : " keypads") << "):";
                indent = "      ";
            }
            // For the exam kinds the statistics go on the question's heading line, after a single
            // blank.
            if (type == kRecScore || type == kRecExamScore) {
                out << (exam ? " " : indent) << StatsText(Stats(records)) << "\n";
                continue;
            }
            if (exam) out << "\n";
            const bool keys = type == kRecVote || type == kRecExamElection;
            const auto counts =
                keys ? KeyCounts(records, type == kRecVote ? m_q.grades : 0) : OptionCounts(records, m_q.options);
            for (const auto& [key, n] : counts) {
                std::snprintf(line, sizeof line, "%s%-14s %zu\n", indent.c_str(),
                              KeyLabel(key, letters, keys ? "key" : "option").c_str(), n);
                out << line;
            }
        }
    }
    if (!m_keypads.empty()) {
        out << "  keypads:";
        for (const auto& [key, id] : m_keypads) out << " " << KeypadText(id);
        out << "\n";
    }
}

// The session is printed as the low byte of the id, the same byte Add compares. Race becomes an
// array of {keypad,time}. Vote, multi and score become one value from question 0. The exam kinds
// become an array of {question,answered,counts} objects.
void Tally::PrintJson(std::ostream& out) const {
    out << "{\"tally\":{\"kind\":" << JsonString(m_q.kind->name) << ",\"session\":" << int(static_cast<uint8_t>(m_q.id))
        << ",\"answered\":" << Answered();
    if (m_q.expect > 0) out << ",\"expected\":" << m_q.expect;
    out << ",\"others\":" << m_others << ",\"keypads\":[";
    bool first = true;
    for (const auto& [key, id] : m_keypads) {
        out << (first ? "" : ",") << JsonString(KeypadText(id));
        first = false;
    }
    out << "]";
    for (const uint8_t type : TypesToReport()) {
        out << "," << JsonString(TypeJsonName(type)) << ":";
        if (type == kRecRace) {
            out << "[";
            for (size_t i = 0; i < m_race.size(); ++i)
                out << (i ? "," : "") << "{\"keypad\":" << JsonString(KeypadText(m_race[i].keypad))
                    << ",\"time\":" << m_race[i].time << "}";
            out << "]";
            continue;
        }
        const auto questions = PerQuestion(type);
        // The lambda picks the same statistics, key counts or option counts as PrintText, but
        // renders them as JSON.
        auto value = [&](const std::vector<const DecodedRecord*>& records) {
            if (type == kRecScore || type == kRecExamScore) return StatsJson(Stats(records));
            if (type == kRecVote || type == kRecExamElection)
                return CountsJson(KeyCounts(records, type == kRecVote ? m_q.grades : 0));
            return CountsJson(OptionCounts(records, m_q.options));
        };
        if (type == kRecVote || type == kRecMultiSelect || type == kRecScore) {
            const auto it = questions.find(0);
            out << value(it == questions.end() ? std::vector<const DecodedRecord*>{} : it->second);
            continue;
        }
        out << "[";
        first = true;
        for (const auto& [question, records] : questions) {
            out << (first ? "" : ",") << "{\"question\":" << question << ",\"answered\":" << records.size()
                << ",\"counts\":" << value(records) << "}";
            first = false;
        }
        out << "]";
    }
    out << "}}\n";
}

}  // namespace tallyctl
