#pragma once

// The class roster of `tallyctl export`: a CSV file that gives each keypad a
// student's name. One line per keypad, two cells: the keypad (its serial
// number, "3", or any identifier form ParseKeypadId reads, "88-201128-3") and
// the name. An optional header line (the first line, when its first cell holds
// no digit), a UTF-8 byte order mark, CRLF, LF or CR line ends, blank lines and
// RFC 4180 quotes ("Smith, ""Jo""") are accepted. Everything else is refused
// with the line number: a wrong number of cells, a keypad that does not parse,
// an empty name, bytes that are not UTF-8, control characters, a line break
// inside quotes and a keypad named twice.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "delvocore/TeshDevID.h"

namespace tallyctl {

// The length of the UTF-8 character at `text[i]`, or 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8CharLength(std::string_view text, size_t i);

class Roster {
public:
    // The largest roster file read.
    static constexpr size_t kMaxBytes = 16u << 20;

    // Reads the roster from its bytes; false with "line N: why" otherwise (the
    // roster is then empty).
    bool Parse(std::string_view bytes, std::string& error);
    // Reads the file at `path`; false with the reason (the file's name in it).
    bool Load(const std::string& path, std::string& error);

    enum class Match { kNone, kFound, kAmbiguous };
    // The name of a keypad. `id` is its whole identifier, or null when only the
    // serial number is known (the local store keeps no more). A whole
    // identifier matches its own entry first, then an entry by serial number;
    // a serial alone matches an entry by serial number, else the one entry
    // with a whole identifier of that serial (kAmbiguous when several).
    Match Find(unsigned serial, const TeshDevID_* id, std::string& name) const;

    size_t Size() const { return m_entries.size(); }
    struct Entry {
        std::string keypad;  // as written in the file
        std::string name;
        int line = 0;
    };
    const std::vector<Entry>& Entries() const { return m_entries; }
    // The entry a Find matched (its index in Entries()), for counting who answered.
    int LastMatch() const { return m_lastMatch; }

private:
    std::vector<Entry> m_entries;
    std::map<std::string, size_t> m_byId;           // "88-201128-3" -> entry
    std::map<unsigned, size_t> m_bySerial;          // a bare serial -> entry
    std::multimap<unsigned, size_t> m_idsBySerial;  // whole identifiers by their serial
    mutable int m_lastMatch = -1;
};

}  // namespace tallyctl
