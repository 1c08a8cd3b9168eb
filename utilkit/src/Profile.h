#pragma once

// The profile layer under CIni: reads and rewrites INI files.
//
// A file is a list of lines. "[name]" opens a section (the name is the text
// up to the first ']' or the end of the line, blanks around it removed); a
// line whose first non-blank character is ';' or '#' is a comment; a line
// with '=' is "key=value" (both trimmed); any other non-blank line inside a
// section is a line of that section without a key. Lines before the first
// section belong to none. A NUL byte ends the text of its line.
//
// Names compare without regard to ASCII letter case, blanks around them
// ignored. When a section name appears more than once, the first such
// section is the one that is read and written; deleting removes them all.
//
// Every write loads the whole file, changes it and writes it back whole: into
// a temporary file beside it that then replaces it (keeping its permissions),
// or in place when the folder cannot take a temporary file. Unchanged lines,
// comments, a byte-order mark and the file's line-ending style (CR LF or LF)
// are kept. A missing file reads as empty and is created by the first write;
// a file that exists but cannot be read is never written. All calls are
// serialised within the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utilkit::profile {

// Blanks that names, values and lines lose at both ends.
bool IsBlank(char c);
std::string_view Trim(std::string_view text);
bool EqualNoCase(std::string_view a, std::string_view b);

// Whether a text may be written as a section name, a key, a value or a line
// of a section without changing the structure of the file.
bool ValidSectionName(std::string_view section);
bool ValidKey(std::string_view key);
bool ValidValue(std::string_view value);
bool ValidSectionLine(std::string_view line);

// The value of a key; nullopt when the file, the section or the key is missing.
std::optional<std::string> ReadValue(const std::string& path, std::string_view section, std::string_view key);
// Every section name once (first spelling), empty names left out.
std::vector<std::string> SectionNames(const std::string& path);
// The lines of a section (keys with their values and lines without '=', each
// trimmed; comments and blank lines left out); nullopt when it is missing.
std::optional<std::vector<std::string>> SectionLines(const std::string& path, std::string_view section);

// Writes return false when the arguments are not valid or the file could not
// be read or written.
bool WriteValue(const std::string& path, std::string_view section, std::string_view key, std::string_view value);
// Replaces the content of a section by the lines given (later sections of the
// same name are removed), creating the section when it is missing. Blank
// lines in `lines` are skipped.
bool WriteSection(const std::string& path, std::string_view section, const std::vector<std::string>& lines);
// True when the key / section is absent afterwards.
bool DeleteKey(const std::string& path, std::string_view section, std::string_view key);
bool DeleteSection(const std::string& path, std::string_view section);

}  // namespace utilkit::profile
