#pragma once

// `tallyctl export`: the answers of one session, from the local result store
// (TLVDb.db) or the school-wide store in PostgreSQL, as CSV or JSON lines, one
// row per answer, with a roster's student names when one is given.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

// One answer as exported. Fields a source does not know stay empty (text) or
// unset (numbers): the local store keeps neither times nor whole keypad
// identifiers nor gateways.
struct ExportRow {
    std::string time;  // when the PC received it, UTC: "2026-12-13T09:11:01.123Z"
    std::string room;
    int session = 0;
    std::string started;  // when the session started, UTC, to the microsecond
    int kind = 0;         // the session's kind (set-session mode)
    std::string gateway;
    long long keypad = 0;  // serial number
    std::string keypadId;  // "88-201128-3"
    std::string student;
    std::optional<int> question;
    std::string type;   // "exam-choice", "vote", ...
    std::string value;  // as tallyctl shows it
};

// The column names, in order.
extern const char* const kExportColumns[12];

// One CSV cell (RFC 4180): quoted when it holds a comma, a quote, a line
// break or a leading or trailing blank; bytes that are not UTF-8 become
// U+FFFD. With `guard`, a text a spreadsheet would run as a formula (its first
// character = + - @, a tab or a carriage return) gets a leading apostrophe.
std::string CsvCell(const std::string& text, bool guard);
// A JSON string: quotes, backslashes and control characters escaped, U+2028
// and U+2029 as \u escapes, bytes that are not UTF-8 as \uFFFD.
std::string JsonText(const std::string& text);

// Writes the rows: CSV with a header line and CRLF line ends, or one JSON
// object per line (LF).
void WriteCsv(const std::vector<ExportRow>& rows, std::ostream& out);
void WriteJsonLines(const std::vector<ExportRow>& rows, std::ostream& out);

// Exit status 0 written, 1 nothing found or the source cannot be read, 2
// usage error.
int RunExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tallyctl
