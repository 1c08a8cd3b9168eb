/*
 * Loads a roster of comma-separated lines that pair a keypad with a name; the keypad is written
 * either as a serial number or as a full identifier. Load reads the file and hands the bytes to
 * Parse. Parse splits lines with ReadLine, checks each cell with CellProblem, and skips blank
 * lines and one optional header. It fills m_entries and three indexes: identifiers, bare serials,
 * and identifiers by serial. Find looks keypads up in those indexes, and a failed Parse leaves all
 * four empty.
 */
#include "Roster.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Records.h"

namespace tallyctl {

// Returns the byte length of the well-formed UTF-8 character at i, which must be below s.size().
// It returns 0 for a stray continuation byte, a truncated sequence, an overlong form, a surrogate
// or a value past 0x10FFFF. For example, C3 A9 gives v = (0x03 << 6) | 0x29 = 0xE9, at least 0x80,
// so 2. C0 80 gives 0, under 0x80, so 0.
size_t Utf8CharLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned min;
    unsigned v;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, v = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return n;
}

namespace {

// Why a cell's text cannot be taken (empty when it can).
std::string CellProblem(std::string_view cell) {
    for (size_t i = 0; i < cell.size();) {
        const unsigned char c = static_cast<unsigned char>(cell[i]);
        // A tab counts as a control character here, so tabs are accepted only as blanks around
        // cells, which ReadLine strips.
        if (c < 0x20 || c == 0x7F) return "a control character (byte " + std::to_string(c) + ")";
        const size_t n = Utf8CharLength(cell, i);
        if (n == 0) return "bytes that are not UTF-8 (save the file as UTF-8)";
        i += n;
    }
    return "";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a])) ++a;
    while (b > a && IsBlank(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// Reads the cells of the line at `pos` and moves past its end. False with
// the reason for a malformed line.
bool ReadLine(std::string_view s, size_t& pos, std::vector<std::string>& cells, std::string& why) {
    cells.clear();
    for (;;) {
        size_t p = pos;
        while (p < s.size() && IsBlank(s[p])) ++p;
        std::string cell;
        // A quoted cell keeps its inner blanks, turns "" into one quote and must close on the same
        // line. Only blanks may follow it before the comma or the line end.
        if (p < s.size() && s[p] == '"') {
            ++p;
            for (;;) {
                if (p >= s.size()) return why = "a quote is not closed", false;
                const char c = s[p];
                if (c == '"') {
                    if (p + 1 < s.size() && s[p + 1] == '"') {
                        cell += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                if (c == '\r' || c == '\n') return why = "a line break inside quotes (a quote not closed?)", false;
                cell += c;
                ++p;
            }
            while (p < s.size() && IsBlank(s[p])) ++p;
            if (p < s.size() && s[p] != ',' && s[p] != '\r' && s[p] != '\n')
                return why = "text after a closing quote (a quote inside a name is written \"\")", false;
        } else {
            // An unquoted cell runs to the comma or the line end, may hold no quote, and loses its
            // blanks at both ends.
            const size_t start = p;
            while (p < s.size() && s[p] != ',' && s[p] != '\r' && s[p] != '\n') ++p;
            const std::string_view raw = s.substr(start, p - start);
            if (raw.find('"') != std::string_view::npos)
                return why = "a quote inside a cell without quotes (write the cell as \"...\" with \"\" inside)", false;
            cell = Trim(raw);
        }
        cells.push_back(std::move(cell));
        // A comma always starts another cell, so "a," gives two cells with the second one empty.
        // An empty line gives one empty cell.
        if (p < s.size() && s[p] == ',') {
            pos = p + 1;
            continue;
        }
        // The line's end: CRLF, LF or a lone CR.
        if (p < s.size() && s[p] == '\r') {
            ++p;
            if (p < s.size() && s[p] == '\n') ++p;
        } else if (p < s.size() && s[p] == '\n') {
            ++p;
        }
        pos = p;
        return true;
    }
}

bool HasDigit(const std::string& s) {
    for (char c : s)
        if (c >= '0' && c <= '9') return true;
    return false;
}

}  // namespace

bool Roster::Parse(std::string_view s, std::string& error) {
    m_entries.clear();
    m_byId.clear();
    m_bySerial.clear();
    m_idsBySerial.clear();
    if (s.size() > kMaxBytes) {
        error = "the roster is larger than " + std::to_string(kMaxBytes >> 20) + " MiB";
        return false;
    }
    if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    // Also clears every index, so a roster that fails to parse is left empty rather than half
    // filled.
    const auto fail = [&](int line, const std::string& why) {
        error = "line " + std::to_string(line) + ": " + why;
        m_entries.clear();
        m_byId.clear();
        m_bySerial.clear();
        m_idsBySerial.clear();
        return false;
    };
    size_t pos = 0;
    int line = 0;
    bool first = true;
    std::vector<std::string> cells;
    std::string why;
    while (pos < s.size()) {
        ++line;
        const size_t before = pos;
        if (!ReadLine(s, pos, cells, why)) return fail(line, why);
        if (pos == before) return fail(line, "no progress");  // cannot happen; never loop for ever
        if (cells.size() == 1 && cells[0].empty()) continue;  // a blank line
        // Only the first non-blank line can be a header, and only when its first cell is non-empty
        // and holds no digit. For example, "keypad,name" is skipped, while "88-201128-3,Ann" is
        // data. A header's cells are still checked for text problems but not counted.
        const bool header = first && !cells[0].empty() && !HasDigit(cells[0]);
        first = false;
        for (const std::string& cell : cells) {
            const std::string problem = CellProblem(cell);
            if (!problem.empty()) return fail(line, problem);
        }
        if (header) continue;
        if (cells.size() != 2) {
            if (cells.size() == 1 && cells[0].find(';') != std::string::npos)
                return fail(line, "cells are separated by commas, not semicolons");
            return fail(line, std::to_string(cells.size()) + (cells.size() == 1 ? " cell" : " cells") +
                                  ", expected two: keypad,name (a name holding a comma goes in quotes)");
        }
        const std::string& keypad = cells[0];
        const std::string& name = cells[1];
        if (keypad.empty()) return fail(line, "no keypad before the name");
        if (name.empty()) return fail(line, "no name for keypad " + keypad);
        unsigned serial = 0;
        std::string idText;  // the whole identifier, as KeypadText writes it
        // All digits means a bare serial. The length check runs before stoul, so a long digit
        // string fails with this message instead of an out-of-range exception.
        if (keypad.find_first_not_of("0123456789") == std::string::npos) {
            if (keypad.size() > 5 || std::stoul(keypad) > 65535)
                return fail(line, "\"" + keypad + "\": a serial number is 0-65535");
            serial = static_cast<unsigned>(std::stoul(keypad));
        } else {
            TeshDevID_ id{};
            bool all = false;
            std::string idWhy;
            if (!ParseKeypadId(keypad, id, all, idWhy) || all)
                return fail(line, all ? "\"all\" is no single keypad"
                                      : idWhy + " (a keypad is its serial number or identifier)");
            serial = id.serial;
            // The index key is KeypadText(id), not the text as typed, so spellings that KeypadText
            // writes alike collide. The entry keeps the keypad as it was typed.
            idText = KeypadText(id);
        }
        // A keypad named twice: the same identifier, the same serial number,
        // or a serial number and an identifier of that serial.
        int earlier = 0;
        // Line numbers start at 1, so earlier stays 0 when nothing clashes. Two identifiers that
        // share a serial but differ otherwise are allowed, and both go under that serial in
        // m_idsBySerial.
        if (!idText.empty()) {
            if (const auto it = m_byId.find(idText); it != m_byId.end()) earlier = m_entries[it->second].line;
            if (const auto it = m_bySerial.find(serial); it != m_bySerial.end()) earlier = m_entries[it->second].line;
        } else {
            if (const auto it = m_bySerial.find(serial); it != m_bySerial.end()) earlier = m_entries[it->second].line;
            if (const auto it = m_idsBySerial.find(serial); it != m_idsBySerial.end())
                earlier = m_entries[it->second].line;
        }
        if (earlier != 0)
            return fail(line, "keypad " + keypad + " is named on line " + std::to_string(earlier) + " too");
        const size_t index = m_entries.size();
        m_entries.push_back({keypad, name, line});
        if (idText.empty()) {
            m_bySerial.emplace(serial, index);
        } else {
            m_byId.emplace(idText, index);
            m_idsBySerial.emplace(serial, index);
        }
    }
    return true;
}

bool Roster::Load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    // Reads in 64 KiB pieces and stops once past kMaxBytes, so an oversized file is not read to
    // its end and Parse rejects it by size.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        if (bytes.size() > kMaxBytes) break;
    }
    if (in.bad()) {
        error = path + ": read error";
        return false;
    }
    if (!Parse(bytes, error)) {
        error = path + ", " + error;
        return false;
    }
    return true;
}

// With an identifier, it matches that exact identifier first, then a bare-serial entry with its
// serial. Identifier entries with the same serial but another identifier do not match. With only a
// serial, a bare-serial entry wins; otherwise identifier entries under that serial decide: none
// gives kNone, more than one gives kAmbiguous and one gives kFound. name and m_lastMatch change
// only on kFound, and m_lastMatch is -1 otherwise.
Roster::Match Roster::Find(unsigned serial, const TeshDevID_* id, std::string& name) const {
    m_lastMatch = -1;
    const auto found = [&](size_t index) {
        name = m_entries[index].name;
        m_lastMatch = static_cast<int>(index);
        return Match::kFound;
    };
    if (id != nullptr) {
        if (const auto it = m_byId.find(KeypadText(*id)); it != m_byId.end()) return found(it->second);
        if (const auto it = m_bySerial.find(id->serial); it != m_bySerial.end()) return found(it->second);
        return Match::kNone;
    }
    if (const auto it = m_bySerial.find(serial); it != m_bySerial.end()) return found(it->second);
    const auto range = m_idsBySerial.equal_range(serial);
    if (range.first == range.second) return Match::kNone;
    if (std::next(range.first) != range.second) return Match::kAmbiguous;
    return found(range.first->second);
}

}  // namespace tallyctl
