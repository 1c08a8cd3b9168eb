// CADO over SQLite 3. The connection string rules, the recordset model and
// the conversion rules are written down in ADO.h.

#include "delvocore/ADO.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

// ---- the shared objects ------------------------------------------------------------------

struct ADOConnection {
    // Null while closed; IsOpen and every statement method test this handle. Close sets it back to
    // null.
    sqlite3* db = nullptr;
    std::string path;
    bool readOnly = false;
    long level = 0;  // transaction nesting level as BeginTrans counted it
    // Close leaves this alone, so a timeout set with SetBusyTimeout carries over to the next
    // OpenDatabase, which applies it right after the file opens.
    int busyMs = CADO::kDefaultBusyTimeout;
    sqlite3_stmt* command = nullptr;  // PrepareCommand's statement
    // BEGIN, COMMIT and ROLLBACK of the outermost level, compiled once: a
    // store that commits every few rows would otherwise parse them each time.
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;

    ADOConnection() = default;
    ADOConnection(const ADOConnection&) = delete;
    ADOConnection& operator=(const ADOConnection&) = delete;
    ~ADOConnection() { Close(); }

    // Finalises the four statements before closing the handle, so sqlite3_close_v2 can free the
    // connection now rather than keep it until they are finalised. The busy timeout is the only
    // setting kept. Every CADO copy that shares this object sees the closed state.
    void Close() {
        for (sqlite3_stmt** s : {&command, &begin, &commit, &rollback}) {
            if (*s != nullptr) sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db != nullptr) sqlite3_close_v2(db);
        db = nullptr;
        path.clear();
        readOnly = false;
        level = 0;
    }
    // Runs one of the cached statements, compiling it the first time.
    int RunCached(sqlite3_stmt*& slot, const char* sql) {
        // The statement is compiled as persistent and reset after each run, so it holds no lock
        // between runs and can be run again. A failed compile leaves the slot null, so the next
        // call tries again. SQLITE_DONE is reported as SQLITE_OK, the value the sqlite3_exec paths
        // return, so the callers need only one test.
        if (slot == nullptr) {
            const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
            if (rc != SQLITE_OK) return rc;
        }
        int rc = sqlite3_step(slot);
        sqlite3_reset(slot);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    // SQLite ends a transaction by itself on some errors, and an Execute may
    // run COMMIT or ROLLBACK: outside any transaction the level is 0.
    void SyncLevel() {
        // In autocommit mode no transaction is open. Any level counted before then belongs to a
        // transaction that has already ended.
        if (db != nullptr && sqlite3_get_autocommit(db)) level = 0;
    }
};

// Holds the text of the last Execute or PrepareCommand. `active` is set to the connection by each
// successful OpenDatabase.
struct ADOCommand {
    std::string text;
    std::weak_ptr<ADOConnection> active;
};

struct ADOParameter {};

namespace {

// One row of a recordset held in memory, with values in column order. `dirty` marks the columns
// written since the last Update, which binds only those. `rowid` comes from the hidden first
// column and is set only for updatable recordsets. A deleted row stays in the vector, so the
// positions of the others do not shift. `isNew` marks a row from AddNew that is not in the table
// yet.
struct Row {
    std::vector<ADOVariant> values;
    std::vector<bool> dirty;
    long long rowid = 0;
    bool deleted = false;
    bool isNew = false;
};

}  // namespace

struct ADORecordset {
    bool open = false;
    std::vector<std::string> names;
    std::vector<std::string> declTypes;
    std::vector<std::string> origins;  // column names in `table` when updatable
    std::string table;
    bool updatable = false;
    // The whole result, read when the recordset is opened. Later changes in the table show up here
    // only through this recordset's own Update, which reads its row back.
    std::vector<Row> rows;
    long pos = -1;  // -1: BOF; rows.size(): EOF
    bool editing = false;
    std::weak_ptr<ADOConnection> connection;

    void Close() {
        open = false;
        names.clear();
        declTypes.clear();
        origins.clear();
        table.clear();
        updatable = false;
        rows.clear();
        pos = -1;
        editing = false;
        connection.reset();
    }
    long Size() const { return static_cast<long>(rows.size()); }
    long Live() const {
        return static_cast<long>(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.deleted; }));
    }
    // The first row at or after `from` that is not deleted. `from` is raised to 0 first, and the
    // result is Size() (EOF) when there is none. With rows [live, deleted, live], NextLive(1)
    // gives 2.
    long NextLive(long from) const {
        for (long i = std::max(from, 0L); i < Size(); ++i)
            if (!rows[i].deleted) return i;
        return Size();
    }
    // The mirror of NextLive: `from` is lowered to Size() - 1 first, and the result is -1 (BOF)
    // when no live row is at or before it.
    long PrevLive(long from) const {
        for (long i = std::min(from, Size() - 1); i >= 0; --i)
            if (!rows[i].deleted) return i;
        return -1;
    }
    // The only state in which values can be read or written: an open recordset standing on a row
    // that is not deleted.
    bool HasCurrent() const { return open && pos >= 0 && pos < Size() && !rows[pos].deleted; }
    // Standing on a row that was just deleted is neither end, even when it
    // was the last row: the next move decides.
    bool OnRow() const { return pos >= 0 && pos < Size(); }
    // With no live rows and no row under the cursor, a recordset is at BOF and EOF at once. For an
    // empty result pos is -1, so AtBOF holds by the first test and AtEOF by the second.
    bool AtBOF() const { return open && (pos < 0 || (Live() == 0 && !OnRow())); }
    bool AtEOF() const { return open && (pos >= Size() || (Live() == 0 && !OnRow())); }
};

namespace {

// ---- small helpers ------------------------------------------------------------------------

std::string Lower(std::string s) {
    // Each byte goes through unsigned char, so bytes of 0x80 and above reach tolower without a
    // negative value.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Wraps a name in double quotes and doubles any quote inside it, so a"b becomes "a""b". Table and
// column names can therefore be spliced into SQL text whatever they hold.
std::string QuoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Maps the storage class of the current row's column to a variant. Text is taken with its byte
// length, so embedded zero bytes are kept. A null text or blob pointer, as a zero-length blob
// gives, becomes an empty string.
ADOVariant ColumnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return ADOVariant::Integer(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return ADOVariant::Real(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return ADOVariant::Text(std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
        case SQLITE_BLOB: {
            const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            const int n = sqlite3_column_bytes(stmt, i);
            return ADOVariant::Blob(b ? std::string(b, static_cast<size_t>(n)) : std::string());
        }
        default: return ADOVariant::Null();
    }
}

// With SQLITE_TRANSIENT, SQLite copies text and blobs, so the variant may change or die once the
// bind returns. Empty and null variants bind NULL.
int BindValue(sqlite3_stmt* stmt, int i, const ADOVariant& v) {
    switch (v.type) {
        case ADOVariant::vtInteger: return sqlite3_bind_int64(stmt, i, v.integer);
        case ADOVariant::vtReal: return sqlite3_bind_double(stmt, i, v.real);
        case ADOVariant::vtText:
            return sqlite3_bind_text64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        case ADOVariant::vtBlob: return sqlite3_bind_blob64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        case ADOVariant::vtDate: {
            if (v.date.status == ADODateTime::null) return sqlite3_bind_null(stmt, i);
            const std::string t = CADO::VariantToString(v);
            return sqlite3_bind_text64(stmt, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        default: return sqlite3_bind_null(stmt, i);
    }
}

// SQLite's own text form of a value (what sqlite3_column_text gives).
std::string SqliteText(const ADOVariant& v) {
    // Integers use to_string. Reals use SQLite's own "%!.15g", which keeps a decimal point on
    // whole numbers (2.0 gives "2.0"). Text and blobs are returned as their raw bytes, and null as
    // an empty string.
    switch (v.type) {
        case ADOVariant::vtInteger: return std::to_string(v.integer);
        case ADOVariant::vtReal: {
            char* t = sqlite3_mprintf("%!.15g", v.real);
            std::string out = t ? t : "";
            sqlite3_free(t);
            return out;
        }
        case ADOVariant::vtText:
        case ADOVariant::vtBlob: return v.bytes;
        case ADOVariant::vtDate: return CADO::VariantToString(v);
        default: return {};
    }
}

// ---- dates --------------------------------------------------------------------------------

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m to be 1..12. PartsValid checks the month range before it calls this, and && stops at the
// first false test.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Accepts years 100 to 9999 and seconds 0 to 59, so a leap second is refused. Both the ADODateTime
// constructor and the date writers rely on these bounds.
bool PartsValid(int y, int mo, int d, int h, int mi, int s) {
    return y >= 100 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo) && h >= 0 && h < 24 &&
           mi >= 0 && mi < 60 && s >= 0 && s < 60;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, int& y, int& m, int& d) {
    // Counts from a day in March of year 0, so each leap day falls at the end of a counting year,
    // then splits the count into 400-year eras of 146097 days. For z = 0: era 4, doe 135080, yoe
    // 369, doy 306, mp 10. That gives d = 1 and m = 1, and y = 369 + 1600 + 1 = 1970 because the
    // month is January or February.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Floors the seconds, then splits them into days and seconds of the day. C++ division rounds
// toward zero, so a negative remainder is moved into the previous day. For -1 the split is days 0,
// rest -1, which becomes days -1 and rest 86399: 23:59:59 on the day before the epoch.
ADODateTime FromUnixSeconds(double seconds) {
    ADODateTime t;
    t.status = ADODateTime::invalid;
    // Outside years 100..9999 the date is invalid anyway; the bound keeps the
    // arithmetic in range.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 4.0e11) return t;
    const long long s = static_cast<long long>(std::floor(seconds));
    long long days = s / 86400, rest = s % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int y, m, d;
    CivilFromDays(days, y, m, d);
    ADODateTime out(y, m, d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                    static_cast<int>(rest % 60));
    return out;
}

// Reads exactly `count` digits from `at` and moves `at` past them. It fails on a short string or
// on any non-digit.
bool ReadDigits(const std::string& s, size_t& at, int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) return false;
        value = value * 10 + (s[at] - '0');
    }
    return true;
}

// Accepts "YYYY-MM-DD", then optionally a space or 'T' with "HH:MM", an optional ":SS" and an
// optional '.' followed by digits that are thrown away. Anything left over makes the result
// invalid. Range checks fall to the ADODateTime constructor, so day 30 of February parses but
// comes back invalid.
ADODateTime ParseDateText(const std::string& text) {
    ADODateTime bad;
    bad.status = ADODateTime::invalid;
    const std::string s = Trim(text);
    size_t at = 0;
    int y, mo, d, h = 0, mi = 0, sec = 0;
    if (!ReadDigits(s, at, 4, y) || at >= s.size() || s[at++] != '-' || !ReadDigits(s, at, 2, mo) || at >= s.size() ||
        s[at++] != '-' || !ReadDigits(s, at, 2, d))
        return bad;
    if (at < s.size()) {
        if (s[at] != ' ' && s[at] != 'T') return bad;
        ++at;
        if (!ReadDigits(s, at, 2, h) || at >= s.size() || s[at++] != ':' || !ReadDigits(s, at, 2, mi)) return bad;
        if (at < s.size()) {
            if (s[at++] != ':' || !ReadDigits(s, at, 2, sec)) return bad;
            if (at < s.size()) {
                if (s[at++] != '.' || at >= s.size()) return bad;
                while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
                if (at < s.size()) return bad;
            }
        }
    }
    return ADODateTime(y, mo, d, h, mi, sec);
}

// Text is parsed, and integers are read as Unix seconds. A real r becomes (r - 2440587.5) x 86400
// seconds, so r = 2440588.5 gives 86400, one day after the Unix epoch. Null and empty give a null
// date, and blobs give an invalid one.
ADODateTime ToDate(const ADOVariant& v) {
    switch (v.type) {
        case ADOVariant::vtNull:
        case ADOVariant::vtEmpty: return ADODateTime::Null();
        case ADOVariant::vtText: return ParseDateText(v.bytes);
        case ADOVariant::vtInteger: return FromUnixSeconds(static_cast<double>(v.integer));
        case ADOVariant::vtReal: return FromUnixSeconds((v.real - 2440587.5) * 86400.0);
        case ADOVariant::vtDate: return v.date;
        default: {
            ADODateTime bad;
            bad.status = ADODateTime::invalid;
            return bad;
        }
    }
}

// ---- connection strings -------------------------------------------------------------------

// The database path and the read-only wish of a connection string; false for
// a string that names no SQLite file.
bool ParseConnection(const std::string& text, std::string& path, bool& readOnly) {
    // A string that starts with '/' or '.', or holds neither '=' nor ';', is taken whole as the
    // path. Otherwise it is split into key=value parts at ';'. Keys are trimmed and
    // case-insensitive, and unknown keys are ignored. A value may be quoted with ' or " with the
    // quote doubled inside, and after the closing quote only spaces may come before the next ';'.
    // "Provider=sqlite;Data Source='a;b.db'" gives the path a;b.db.
    path.clear();
    readOnly = false;
    const std::string s = Trim(text);
    if (s.empty()) return false;
    if (s[0] == '/' || s[0] == '.' || (s.find('=') == std::string::npos && s.find(';') == std::string::npos)) {
        path = s;
        return true;
    }
    size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && (s[at] == ';' || std::isspace(static_cast<unsigned char>(s[at])))) ++at;
        if (at >= s.size()) break;
        const size_t eq = s.find('=', at);
        const size_t semi = s.find(';', at);
        // A part with no '=' before its ';' makes the whole string fail.
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) return false;
        const std::string key = Lower(Trim(s.substr(at, eq - at)));
        at = eq + 1;
        while (at < s.size() && s[at] == ' ') ++at;
        std::string value;
        if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
            const char q = s[at++];
            bool closed = false;
            while (at < s.size()) {
                if (s[at] == q) {
                    if (at + 1 < s.size() && s[at + 1] == q) {
                        value += q;
                        at += 2;
                        continue;
                    }
                    ++at;
                    closed = true;
                    break;
                }
                value += s[at++];
            }
            if (!closed) return false;
            while (at < s.size() && s[at] != ';') {
                if (!std::isspace(static_cast<unsigned char>(s[at]))) return false;
                ++at;
            }
        } else {
            const size_t end = s.find(';', at);
            value = Trim(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? s.size() : end;
        }
        if (key == "provider") {
            const std::string p = Lower(value);
            // Only the two provider names are accepted, compared in lower case. Naming any other
            // provider refuses the string.
            if (p != "microsoft.jet.oledb.4.0" && p != "sqlite") return false;
        } else if (key == "data source") {
            path = value;
        } else if (key == "dsn" || key == "file name") {
            return false;
        } else if (key == "mode") {
            // Only the value "read", in any case, asks for read-only; any other mode value leaves
            // the file writable.
            readOnly = Lower(value) == "read";
        }
    }
    return !path.empty();
}

// ---- recordset SQL --------------------------------------------------------------------------

struct Token {
    // Words are lower-cased. A quoted name holds the name as written, unquoted; a text literal
    // holds just "'".
    std::string text;  // lower case for words
    size_t begin = 0, end = 0;
    bool word = false;
    // An opening parenthesis is counted before its token and a closing one after, so both bracket
    // tokens carry the inner depth.
    int depth = 0;  // parenthesis depth at the token
};

// Splits SQL into words, quoted names, literals and single characters,
// outside comments. Enough to recognise the simple SELECT that can be
// changed through a recordset.
std::vector<Token> Tokenize(const std::string& s) {
    std::vector<Token> out;
    int depth = 0;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t e = s.find("*/", i + 2);
            i = e == std::string::npos ? s.size() : e + 2;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : static_cast<char>(c);
            size_t j = i + 1;
            std::string inner;
            while (j < s.size()) {
                if (s[j] == close) {
                    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
                        inner += close;
                        j += 2;
                        continue;
                    }
                    break;
                }
                inner += s[j++];
            }
            // A quoted name counts as a word holding the name; a text literal does not.
            out.push_back({c == '\'' ? std::string("'") : inner, i, std::min(j + 1, s.size()), c != '\'', depth});
            i = std::min(j + 1, s.size());
        } else if (std::isalnum(c) || c == '_' || c >= 0x80) {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                                    static_cast<unsigned char>(s[j]) >= 0x80 || s[j] == '$'))
                ++j;
            out.push_back({Lower(s.substr(i, j - i)), i, j, true, depth});
            i = j;
        } else {
            if (c == '(') ++depth;
            out.push_back({std::string(1, static_cast<char>(c)), i, i + 1, false, depth});
            if (c == ')') --depth;
            ++i;
        }
    }
    return out;
}

// For "SELECT <cols> FROM <table> [WHERE|ORDER|LIMIT ...]": the table name and
// the offset just after SELECT. Anything else: false.
bool SimpleSelect(const std::string& sql, std::string& table, size_t& afterSelect) {
    // Recognises only "SELECT cols FROM table" followed by nothing, ';', WHERE, ORDER or LIMIT.
    // The refused words count only at depth 0, so a subquery in parentheses does not block a
    // match. "FROM a, b" and "FROM t AS x" fail. For "SELECT id FROM t WHERE x=1" the table is "t"
    // and afterSelect is 6.
    const std::vector<Token> t = Tokenize(sql);
    if (t.size() < 4 || t[0].text != "select" || !t[0].word) return false;
    if (t[1].text == "distinct" || t[1].text == "all") return false;
    size_t from = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i].depth != 0) continue;
        static const char* const kRefused[] = {"group", "having", "union",  "intersect", "except",
                                               "join",  "window", "values", "with"};
        for (const char* r : kRefused)
            if (t[i].word && t[i].text == r && t[i].begin != 0 && sql[t[i].begin] != '"' && sql[t[i].begin] != '[' &&
                sql[t[i].begin] != '`')
                return false;
        // A "from" written in double quotes is a column name, not the keyword.
        if (from == 0 && t[i].word && t[i].text == "from" && sql[t[i].begin] != '"') from = i;
    }
    if (from == 0 || from + 1 >= t.size() || !t[from + 1].word) return false;
    size_t next = from + 2;
    // schema.table is not supported: the recordset writes to the main database.
    if (next < t.size()) {
        const std::string& w = t[next].text;
        if (!(t[next].word && (w == "where" || w == "order" || w == "limit")) && w != ";") return false;
    }
    // A quoted table name gives its inner text. A bare one is cut from the SQL as written, so it
    // keeps its case rather than the token's lower case.
    table = sql[t[from + 1].begin] == '"' || sql[t[from + 1].begin] == '[' || sql[t[from + 1].begin] == '`'
                ? t[from + 1].text
                : sql.substr(t[from + 1].begin, t[from + 1].end - t[from + 1].begin);
    afterSelect = t[0].end;
    return true;
}

// ---- Find -----------------------------------------------------------------------------------

enum class Op { eq, ne, lt, le, gt, ge, like };

// One Find condition: a field, an operator, and either a number or a text.
struct Criteria {
    std::string field;
    Op op = Op::eq;
    bool number = false;
    double num = 0;
    std::string text;
};

// Parses "field op value". The field is bare or in [brackets]. Two-character operators are tried
// before one-character ones, so "<=" is not read as "<". LIKE is matched in any case and needs a
// space, a quote or the end after it. A quoted value must end the string, and a bare value must
// parse whole as a finite number. "Score >= 12.5" gives field Score, ge and 12.5; a LIKE with an
// unquoted value fails.
bool ParseCriteria(const std::string& c, Criteria& out) {
    const std::string s = Trim(c);
    size_t at = 0;
    if (s.empty()) return false;
    if (s[0] == '[') {
        const size_t e = s.find(']');
        if (e == std::string::npos) return false;
        out.field = s.substr(1, e - 1);
        at = e + 1;
    } else {
        while (at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '_' ||
                                 static_cast<unsigned char>(s[at]) >= 0x80))
            ++at;
        out.field = s.substr(0, at);
    }
    if (out.field.empty()) return false;
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    auto starts = [&](const char* p) { return s.compare(at, std::strlen(p), p) == 0; };
    if (starts("<=")) {
        out.op = Op::le;
        at += 2;
    } else if (starts(">=")) {
        out.op = Op::ge;
        at += 2;
    } else if (starts("<>") || starts("!=")) {
        out.op = Op::ne;
        at += 2;
    } else if (starts("<")) {
        out.op = Op::lt;
        ++at;
    } else if (starts(">")) {
        out.op = Op::gt;
        ++at;
    } else if (starts("=")) {
        out.op = Op::eq;
        ++at;
    } else if (at + 4 <= s.size() && Lower(s.substr(at, 4)) == "like" &&
               (at + 4 == s.size() || std::isspace(static_cast<unsigned char>(s[at + 4])) || s[at + 4] == '\'')) {
        out.op = Op::like;
        at += 4;
    } else {
        return false;
    }
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at >= s.size()) return false;
    if (s[at] == '\'') {
        ++at;
        bool closed = false;
        while (at < s.size()) {
            if (s[at] == '\'') {
                if (at + 1 < s.size() && s[at + 1] == '\'') {
                    out.text += '\'';
                    at += 2;
                    continue;
                }
                ++at;
                closed = true;
                break;
            }
            out.text += s[at++];
        }
        if (!closed || at != s.size()) return false;
        out.number = false;
        return true;
    }
    if (out.op == Op::like) return false;
    const std::string rest = s.substr(at);
    char* end = nullptr;
    out.num = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str() || *end != '\0' || !std::isfinite(out.num)) return false;
    out.number = true;
    return true;
}

// '*' or '%' matches any run of bytes, including none; '_' or '?' matches one byte. All other
// bytes must match exactly, case included. After a run of stars the rest of the pattern is tried
// at every split point of the text, so "A*c" matches "Abbc".
bool Like(const char* p, const char* pe, const char* t, const char* te) {
    while (p < pe) {
        if (*p == '*' || *p == '%') {
            while (p < pe && (*p == '*' || *p == '%')) ++p;
            if (p == pe) return true;
            for (const char* k = t; k <= te; ++k)
                if (Like(p, pe, k, te)) return true;
            return false;
        }
        if (t == te) return false;
        if (*p != '_' && *p != '?' && *p != *t) return false;
        ++p;
        ++t;
    }
    return t == te;
}

// Shared by number and text comparisons. Like has no case here and gives false.
template <typename T>
bool Compare(Op op, const T& a, const T& b) {
    switch (op) {
        case Op::eq: return a == b;
        case Op::ne: return a != b;
        case Op::lt: return a < b;
        case Op::le: return a <= b;
        case Op::gt: return a > b;
        case Op::ge: return a >= b;
        default: return false;
    }
}

// Types must agree: a numeric condition matches only integer or real values, and a text one only
// text values. "x = 5" never matches the text '5'. Text is compared byte by byte as std::string
// does.
bool Matches(const Criteria& c, const ADOVariant& v) {
    if (c.number) {
        if (v.type == ADOVariant::vtInteger) return Compare(c.op, static_cast<double>(v.integer), c.num);
        if (v.type == ADOVariant::vtReal) return Compare(c.op, v.real, c.num);
        return false;
    }
    if (v.type != ADOVariant::vtText) return false;
    if (c.op == Op::like)
        return Like(c.text.data(), c.text.data() + c.text.size(), v.bytes.data(), v.bytes.data() + v.bytes.size());
    return Compare(c.op, v.bytes, c.text);
}

}  // namespace

// ---- value types ----------------------------------------------------------------------------

ADODateTime::ADODateTime(int y, int mo, int d, int h, int mi, int s)
    : year(y),
      month(mo),
      day(d),
      hour(h),
      minute(mi),
      second(s),
      status(PartsValid(y, mo, d, h, mi, s) ? valid : invalid) {}

ADODateTime ADODateTime::Null() {
    ADODateTime t;
    t.status = null;
    return t;
}

ADOVariant ADOVariant::Null() {
    ADOVariant v;
    v.type = vtNull;
    return v;
}
ADOVariant ADOVariant::Integer(long long x) {
    ADOVariant v;
    v.type = vtInteger;
    v.integer = x;
    return v;
}
ADOVariant ADOVariant::Real(double x) {
    ADOVariant v;
    v.type = vtReal;
    v.real = x;
    return v;
}
ADOVariant ADOVariant::Text(std::string x) {
    ADOVariant v;
    v.type = vtText;
    v.bytes = std::move(x);
    return v;
}
ADOVariant ADOVariant::Blob(std::string x) {
    ADOVariant v;
    v.type = vtBlob;
    v.bytes = std::move(x);
    return v;
}
ADOVariant ADOVariant::Date(const ADODateTime& x) {
    ADOVariant v;
    v.type = vtDate;
    v.date = x;
    return v;
}

// ---- life -----------------------------------------------------------------------------------

CADO::CADO() { InitializeObject(); }

// Builds the recordset, command and connection objects, but unlike the default constructor it
// creates no parameter object.
CADO::CADO(const char*)
    : m_recordset(std::make_shared<ADORecordset>()),
      m_command(std::make_shared<ADOCommand>()),
      m_connection(std::make_shared<ADOConnection>()) {}

// Copies share the connection, command and recordset objects, so all of them see one open file,
// one transaction level and one cursor. The last error text and code are not copied.
CADO::CADO(const CADO& other)
    : m_recordset(other.m_recordset),
      m_command(other.m_command),
      m_connection(other.m_connection),
      m_parameter(other.m_parameter),
      m_recordCount(other.m_recordCount) {}

CADO& CADO::operator=(const CADO& other) {
    if (this != &other) {
        m_recordset = other.m_recordset;
        m_command = other.m_command;
        m_connection = other.m_connection;
        m_parameter = other.m_parameter;
        m_recordCount = other.m_recordCount;
    }
    return *this;
}

CADO::~CADO() = default;

// Gives this object new shared parts. Copies made earlier keep the old ones.
int CADO::InitializeObject() {
    m_connection = std::make_shared<ADOConnection>();
    m_command = std::make_shared<ADOCommand>();
    m_recordset = std::make_shared<ADORecordset>();
    m_parameter = std::make_shared<ADOParameter>();
    return 1;
}

// Closes the shared recordset and connection first, which every copy sharing them sees, then drops
// this object's references. A later OpenDatabase builds new parts because m_connection is null.
void CADO::clear() {
    if (m_recordset) m_recordset->Close();
    if (m_connection) m_connection->Close();
    m_recordset.reset();
    m_connection.reset();
    m_command.reset();
    m_parameter.reset();
    m_recordCount = 0;
}

// The kept code is SQLite's primary code, the low 8 bits of the extended code, so an extended read
// I/O error reports as SQLITE_IOERR. It is 0 when no connection is open.
void CADO::trace_com_error(const char* source, const char* description) const {
    try {
        m_lastError = std::string(source ? source : "") + ": " + (description ? description : "");
    } catch (...) {
        m_lastError.clear();
    }
    m_lastErrorCode = IsOpen() ? sqlite3_errcode(m_connection->db) & 0xFF : 0;
}

std::string CADO::GetLastError() const {
    try {
        return m_lastError;
    } catch (...) {
        return {};
    }
}
int CADO::GetLastErrorCode() const { return m_lastErrorCode; }

// ---- connection -----------------------------------------------------------------------------

int CADO::OpenDatabase(const char* connection, const char* /*user*/, const char* /*password*/) {
    // user and password are ignored. The open recordset and connection are closed before the new
    // string is even checked, so a failed call still leaves the previous file closed.
    try {
        if (!m_connection && !InitializeObject()) return 0;
        if (m_recordset) m_recordset->Close();
        m_connection->Close();
        std::string path;
        bool readOnly = false;
        if (connection == nullptr || !ParseConnection(connection, path, readOnly)) {
            trace_com_error("OpenDatabase", "connection string names no SQLite file");
            return 0;
        }
        sqlite3* db = nullptr;
        // One thread at a time uses a CADO and its copies: SQLite's own
        // connection mutex is not needed.
        const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
        // Without SQLITE_OPEN_CREATE a missing file fails here rather than being created empty.
        int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, m_connection->busyMs);
            // SQLite reads the file only at the first statement: make sure it is
            // a database now. A lock held elsewhere does not say it is not.
            rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) rc = SQLITE_OK;
        }
        if (rc != SQLITE_OK) {
            trace_com_error("OpenDatabase", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            sqlite3_close_v2(db);
            return 0;
        }
        m_connection->db = db;
        m_connection->path = path;
        // Asks SQLite rather than trusting the string: a file opened read-write can still come
        // back read-only when it cannot be written.
        m_connection->readOnly = sqlite3_db_readonly(db, "main") == 1;
        if (!m_command) m_command = std::make_shared<ADOCommand>();
        m_command->active = m_connection;
        return 1;
    } catch (...) {
        trace_com_error("OpenDatabase", "out of memory");
        return 0;
    }
}

int CADO::IsOpen() const { return m_connection && m_connection->db ? 1 : 0; }
int CADO::IsReadOnly() const { return IsOpen() && m_connection->readOnly ? 1 : 0; }
std::string CADO::GetDatabasePath() const {
    try {
        return IsOpen() ? m_connection->path : std::string();
    } catch (...) {
        return {};
    }
}

// Refuses negative values. The value is stored even while closed and applied at the next open.
int CADO::SetBusyTimeout(int milliseconds) {
    if (milliseconds < 0) return 0;
    if (!m_connection) InitializeObject();
    m_connection->busyMs = milliseconds;
    if (m_connection->db) sqlite3_busy_timeout(m_connection->db, milliseconds);
    return 1;
}

int CADO::GetBusyTimeout() const { return m_connection ? m_connection->busyMs : kDefaultBusyTimeout; }

// Reports whether the open file was deleted or renamed since it was opened. It gives 0 when closed
// or when SQLite cannot tell.
int CADO::HasDatabaseMoved() const {
    if (!IsOpen()) return 0;
    int moved = 0;
    if (sqlite3_file_control(m_connection->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return 0;
    return moved ? 1 : 0;
}

// Nothing to flush: the result is just whether a connection is open.
int CADO::RefreshJetEngineData() { return IsOpen(); }

// ---- statements ---------------------------------------------------------------------------

int CADO::Execute(const char* sql) {
    // sqlite3_exec runs every statement in the text and stops at the first error; statements
    // before it stay applied. The level is synced afterwards because the text may begin or end a
    // transaction itself.
    if (!IsOpen() || sql == nullptr) return 0;
    try {
        if (m_command) m_command->text = sql;
        char* error = nullptr;
        const int rc = sqlite3_exec(m_connection->db, sql, nullptr, nullptr, &error);
        m_connection->SyncLevel();
        if (rc != SQLITE_OK) {
            trace_com_error("Execute", error ? error : sqlite3_errstr(rc));
            sqlite3_free(error);
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Compiles only the first statement of `sql` and replaces any earlier one. After a failure no
// command remains, so ExecuteCommand fails until a prepare succeeds.
int CADO::PrepareCommand(const char* sql) {
    if (!IsOpen() || sql == nullptr) return 0;
    ADOConnection& c = *m_connection;
    if (c.command != nullptr) sqlite3_finalize(c.command);
    c.command = nullptr;
    const int rc = sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &c.command, nullptr);
    if (rc != SQLITE_OK || c.command == nullptr) {
        trace_com_error("PrepareCommand", sqlite3_errmsg(c.db));
        if (c.command != nullptr) sqlite3_finalize(c.command);
        c.command = nullptr;
        return 0;
    }
    try {
        if (m_command) m_command->text = sql;
    } catch (...) {
    }
    return 1;
}

// Every parameter is bound as a 64-bit integer in order from 1, and `count` must equal the
// statement's parameter count, so each run rebinds all of them. Result rows are stepped through
// and thrown away. The reset before binding clears the last run, and the reset after leaves the
// statement holding no lock.
int CADO::ExecuteCommand(const long long* values, int count) {
    if (!IsOpen() || m_connection->command == nullptr || count < 0 || (count > 0 && values == nullptr)) return 0;
    ADOConnection& c = *m_connection;
    sqlite3_stmt* stmt = c.command;
    if (sqlite3_bind_parameter_count(stmt) != count) {
        trace_com_error("ExecuteCommand", "parameter count differs");
        return 0;
    }
    sqlite3_reset(stmt);
    for (int i = 0; i < count; ++i) sqlite3_bind_int64(stmt, i + 1, values[i]);
    int rc;
    do rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW);
    sqlite3_reset(stmt);
    c.SyncLevel();
    if (rc != SQLITE_DONE) {
        trace_com_error("ExecuteCommand", sqlite3_errmsg(c.db));
        return 0;
    }
    return 1;
}

// ---- transactions -------------------------------------------------------------------------

long CADO::BeginTrans() {
    // The outer level uses BEGIN, and deeper levels use savepoints named after the new level: from
    // level 1 the call runs "SAVEPOINT ado_level_2". The result is the new level, or 0 on failure.
    // Syncing first drops a level left over from a transaction SQLite ended by itself.
    if (!IsOpen()) return 0;
    ADOConnection& c = *m_connection;
    c.SyncLevel();
    char sql[48];
    if (c.level > 0) std::snprintf(sql, sizeof sql, "SAVEPOINT ado_level_%ld", c.level + 1);
    const int rc = c.level == 0 ? c.RunCached(c.begin, "BEGIN") : sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        trace_com_error("BeginTrans", sqlite3_errmsg(c.db));
        return 0;
    }
    return ++c.level;
}

// Level 1 commits the whole transaction; a higher level releases its own savepoint. When a commit
// fails, for instance on a busy file, and the transaction is still open, the level stays as it
// was.
int CADO::CommitTrans() {
    if (!IsOpen()) return 0;
    ADOConnection& c = *m_connection;
    c.SyncLevel();
    if (c.level == 0) return 0;
    char sql[48];
    if (c.level > 1) std::snprintf(sql, sizeof sql, "RELEASE ado_level_%ld", c.level);
    const int rc = c.level == 1 ? c.RunCached(c.commit, "COMMIT") : sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        trace_com_error("CommitTrans", sqlite3_errmsg(c.db));
        c.SyncLevel();
        return 0;
    }
    --c.level;
    return 1;
}

// ROLLBACK TO undoes the savepoint's work but keeps it on SQLite's stack, so the RELEASE that
// follows removes it and the count stays in step with SQLite.
int CADO::RollbackTrans() {
    if (!IsOpen()) return 0;
    ADOConnection& c = *m_connection;
    c.SyncLevel();
    if (c.level == 0) return 0;
    char sql[96];
    if (c.level > 1)
        std::snprintf(sql, sizeof sql, "ROLLBACK TO ado_level_%ld; RELEASE ado_level_%ld", c.level, c.level);
    const int rc =
        c.level == 1 ? c.RunCached(c.rollback, "ROLLBACK") : sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        trace_com_error("RollbackTrans", sqlite3_errmsg(c.db));
        c.SyncLevel();
        return 0;
    }
    --c.level;
    return 1;
}

long CADO::GetTransLevel() const {
    if (!IsOpen()) return 0;
    m_connection->SyncLevel();
    return m_connection->level;
}

// ---- recordset ------------------------------------------------------------------------------

int CADO::OpenRecordset(const char* sql) {
    // A simple SELECT is first tried with "_rowid_" added as a hidden first column: "SELECT a FROM
    // t" becomes "SELECT _rowid_ AS "ado rowid", a FROM t". The result is updatable only when
    // every column comes from that table in the main database. Otherwise the SQL runs as given and
    // the recordset is read-only. Every row is read before the call returns.
    if (!m_recordset) return 0;
    m_recordset->Close();
    m_recordCount = 0;
    if (!IsOpen() || sql == nullptr) return 0;
    ADORecordset& rs = *m_recordset;
    sqlite3* db = m_connection->db;
    sqlite3_stmt* stmt = nullptr;
    try {
        const std::string text = sql;
        std::string table;
        size_t afterSelect = 0;
        bool withRowid = false;
        if (SimpleSelect(text, table, afterSelect)) {
            const std::string rewritten =
                text.substr(0, afterSelect) + " _rowid_ AS \"ado rowid\"," + text.substr(afterSelect);
            if (sqlite3_prepare_v2(db, rewritten.c_str(), -1, &stmt, nullptr) == SQLITE_OK && stmt != nullptr) {
                withRowid = true;
                const int n = sqlite3_column_count(stmt);
                // Starts at 1 to skip the rowid. An expression column has no origin, so one
                // computed column makes the whole recordset read-only.
                for (int i = 1; i < n && withRowid; ++i) {
                    const char* t = sqlite3_column_table_name(stmt, i);
                    const char* o = sqlite3_column_origin_name(stmt, i);
                    const char* d = sqlite3_column_database_name(stmt, i);
                    withRowid = t && o && d && std::strcmp(d, "main") == 0 && EqualNoCase(t, table);
                }
                if (!withRowid) {
                    sqlite3_finalize(stmt);
                    stmt = nullptr;
                }
            } else {
                sqlite3_finalize(stmt);
                stmt = nullptr;
            }
        }
        // Empty SQL compiles to no statement with SQLITE_OK, hence the "no statement" text.
        if (stmt == nullptr && (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)) {
            trace_com_error("OpenRecordset", sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : "no statement");
            sqlite3_finalize(stmt);
            return 0;
        }
        const int first = withRowid ? 1 : 0;
        const int n = sqlite3_column_count(stmt);
        for (int i = first; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            const char* decl = sqlite3_column_decltype(stmt, i);
            rs.names.emplace_back(name ? name : "");
            rs.declTypes.emplace_back(decl ? decl : "");
            if (withRowid) rs.origins.emplace_back(sqlite3_column_origin_name(stmt, i));
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Row row;
            if (withRowid) row.rowid = sqlite3_column_int64(stmt, 0);
            row.values.reserve(static_cast<size_t>(n - first));
            for (int i = first; i < n; ++i) row.values.push_back(ColumnValue(stmt, i));
            row.dirty.assign(row.values.size(), false);
            rs.rows.push_back(std::move(row));
        }
        // An error part way through discards the rows already read: either the whole result is
        // read or the recordset stays closed.
        if (rc != SQLITE_DONE) {
            trace_com_error("OpenRecordset", sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
            rs.Close();
            return 0;
        }
        sqlite3_finalize(stmt);
        m_connection->SyncLevel();
        rs.open = true;
        rs.updatable = withRowid;
        rs.table = withRowid ? table : std::string();
        rs.pos = rs.rows.empty() ? -1 : 0;
        rs.connection = m_connection;
        // The count of rows at open; AddNew and Delete reset it to the number of live rows.
        m_recordCount = rs.Size();
        return 1;
    } catch (...) {
        sqlite3_finalize(stmt);
        rs.Close();
        return 0;
    }
}

// Counts only rows not deleted, including unsaved AddNew rows.
long CADO::GetRecordCount() const { return m_recordset && m_recordset->open ? m_recordset->Live() : 0; }
long CADO::GetFieldsCount() const {
    return m_recordset && m_recordset->open ? static_cast<long>(m_recordset->names.size()) : 0;
}
int CADO::IsEOF() const { return m_recordset && m_recordset->AtEOF() ? 1 : 0; }
int CADO::IsBOF() const { return m_recordset && m_recordset->AtBOF() ? 1 : 0; }

// ---- navigation -----------------------------------------------------------------------------

int CADO::LeaveRow() { return m_recordset->editing ? Update() : 1; }

// Every move first goes through LeaveRow, which writes pending edits with Update; an Update that
// fails blocks the move. LeaveRow reads m_recordset without a test, so each caller checks it
// before the call.
int CADO::MoveFirst() {
    if (!m_recordset || !m_recordset->open || m_recordset->Live() == 0 || !LeaveRow()) return 0;
    m_recordset->pos = m_recordset->NextLive(0);
    return 1;
}

int CADO::MoveLast() {
    if (!m_recordset || !m_recordset->open || m_recordset->Live() == 0 || !LeaveRow()) return 0;
    m_recordset->pos = m_recordset->PrevLive(m_recordset->Size() - 1);
    return 1;
}

// From BOF (pos -1) this goes to the first live row; from the last live row it goes to Size(),
// EOF.
int CADO::MoveNext() {
    if (!m_recordset || !m_recordset->open || m_recordset->AtEOF() || !LeaveRow()) return 0;
    m_recordset->pos = m_recordset->NextLive(m_recordset->pos + 1);
    return 1;
}

int CADO::MovePrev() {
    if (!m_recordset || !m_recordset->open || m_recordset->AtBOF() || !LeaveRow()) return 0;
    m_recordset->pos = m_recordset->PrevLive(m_recordset->pos - 1);
    return 1;
}

// Move(0) saves the edits and stays, and succeeds only on a current row. Other counts step over
// deleted rows and stop at EOF or BOF without an error. With rows [live, deleted, live, live] and
// pos 0, Move(2) goes to 2, then to 3.
int CADO::Move(long records) {
    if (!m_recordset || !m_recordset->open) return 0;
    ADORecordset& rs = *m_recordset;
    if (records == 0) return rs.HasCurrent() && LeaveRow() ? 1 : 0;
    if ((records > 0 && rs.AtEOF()) || (records < 0 && rs.AtBOF()) || !LeaveRow()) return 0;
    long pos = rs.pos;
    for (long left = records; left > 0 && pos < rs.Size(); --left) pos = rs.NextLive(pos + 1);
    for (long left = records; left < 0 && pos >= 0; ++left) pos = rs.PrevLive(pos - 1);
    rs.pos = pos;
    return 1;
}

// ---- rows -----------------------------------------------------------------------------------

int CADO::AddNew() {
    // Appends an in-memory row of nulls, stands on it and starts editing. Nothing reaches the
    // table until Update, either called directly or run by a move.
    if (!m_recordset || !m_recordset->open || !m_recordset->updatable || !IsOpen() || !LeaveRow()) return 0;
    try {
        ADORecordset& rs = *m_recordset;
        Row row;
        row.values.assign(rs.names.size(), ADOVariant::Null());
        row.dirty.assign(rs.names.size(), false);
        row.isNew = true;
        rs.rows.push_back(std::move(row));
        rs.pos = rs.Size() - 1;
        rs.editing = true;
        m_recordCount = rs.Live();
        return 1;
    } catch (...) {
        return 0;
    }
}

int CADO::Append() { return AddNew(); }

int CADO::Update() {
    // Does nothing and succeeds when no edit is pending. A new row is inserted with only its
    // written columns, or with DEFAULT VALUES when none were written. An existing row is updated
    // by rowid; when nothing is dirty no SQL runs.
    if (!m_recordset || !m_recordset->HasCurrent()) return 0;
    ADORecordset& rs = *m_recordset;
    if (!rs.editing) return 1;
    const std::shared_ptr<ADOConnection> conn = rs.connection.lock();
    if (!conn || conn->db == nullptr || !rs.updatable) return 0;
    Row& row = rs.rows[static_cast<size_t>(rs.pos)];
    sqlite3_stmt* stmt = nullptr;
    try {
        std::string sql;
        std::vector<size_t> bound;
        for (size_t i = 0; i < row.dirty.size(); ++i)
            if (row.dirty[i]) bound.push_back(i);
        if (row.isNew) {
            if (bound.empty()) {
                sql = "INSERT INTO " + QuoteIdent(rs.table) + " DEFAULT VALUES";
            } else {
                std::string cols, marks;
                for (size_t i : bound) {
                    cols += (cols.empty() ? "" : ",") + QuoteIdent(rs.origins[i]);
                    marks += marks.empty() ? "?" : ",?";
                }
                sql = "INSERT INTO " + QuoteIdent(rs.table) + " (" + cols + ") VALUES (" + marks + ")";
            }
        } else if (!bound.empty()) {
            std::string sets;
            for (size_t i : bound) sets += (sets.empty() ? "" : ",") + QuoteIdent(rs.origins[i]) + "=?";
            sql = "UPDATE " + QuoteIdent(rs.table) + " SET " + sets + " WHERE _rowid_=?";
        }
        if (!sql.empty()) {
            // throw 0 sends every failure to the one catch, which records the error and finalises
            // the statement.
            if (sqlite3_prepare_v2(conn->db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw 0;
            int at = 1;
            for (size_t i : bound) BindValue(stmt, at++, row.values[i]);
            if (!row.isNew) sqlite3_bind_int64(stmt, at, row.rowid);
            if (sqlite3_step(stmt) != SQLITE_DONE) throw 0;
            sqlite3_finalize(stmt);
            stmt = nullptr;
            if (row.isNew) row.rowid = sqlite3_last_insert_rowid(conn->db);
            // Read the row back: defaults and type affinity decide what is stored.
            std::string cols;
            for (const std::string& o : rs.origins) cols += (cols.empty() ? "" : ",") + QuoteIdent(o);
            const std::string reread = "SELECT " + cols + " FROM " + QuoteIdent(rs.table) + " WHERE _rowid_=?";
            // A failed re-read is ignored: the row keeps the values as they were written.
            if (sqlite3_prepare_v2(conn->db, reread.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(stmt, 1, row.rowid);
                if (sqlite3_step(stmt) == SQLITE_ROW)
                    for (size_t i = 0; i < row.values.size(); ++i)
                        row.values[i] = ColumnValue(stmt, static_cast<int>(i));
            }
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        conn->SyncLevel();
        row.isNew = false;
        row.dirty.assign(row.dirty.size(), false);
        rs.editing = false;
        return 1;
    } catch (...) {
        trace_com_error("Update", sqlite3_errmsg(conn->db));
        sqlite3_finalize(stmt);
        conn->SyncLevel();
        return 0;
    }
}

int CADO::Delete() {
    // A row from AddNew that was never saved is only marked deleted; no SQL runs. The cursor stays
    // on the deleted row, which is neither BOF nor EOF, and any pending edits are dropped.
    if (!m_recordset || !m_recordset->HasCurrent() || !m_recordset->updatable) return 0;
    ADORecordset& rs = *m_recordset;
    Row& row = rs.rows[static_cast<size_t>(rs.pos)];
    if (!row.isNew) {
        const std::shared_ptr<ADOConnection> conn = rs.connection.lock();
        if (!conn || conn->db == nullptr) return 0;
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "DELETE FROM " + QuoteIdent(rs.table) + " WHERE _rowid_=?";
        int rc = sqlite3_prepare_v2(conn->db, sql.c_str(), -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(stmt, 1, row.rowid);
            rc = sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
        conn->SyncLevel();
        if (rc != SQLITE_DONE) {
            trace_com_error("Delete", sqlite3_errmsg(conn->db));
            return 0;
        }
    }
    row.deleted = true;
    rs.editing = false;
    m_recordCount = rs.Live();
    return 1;
}

// ---- search ---------------------------------------------------------------------------------

int CADO::Find(const char* criteria, int direction) {
    // Direction 1 searches backward; any other value searches forward. The search starts at the
    // current row, which is included. Without a match pos ends at -1 or Size() and the call still
    // returns 1. A bad condition or unknown field returns 0 and leaves pos alone.
    if (!m_recordset || !m_recordset->open || criteria == nullptr) return 0;
    try {
        Criteria c;
        if (!ParseCriteria(criteria, c)) return 0;
        const short index = IndexOf(c.field);
        if (index < 0) return 0;
        ADORecordset& rs = *m_recordset;
        if (!LeaveRow()) return 0;
        const bool backward = direction == 1;
        long pos = rs.pos;
        if (backward) {
            // From EOF the backward search begins at the last row.
            for (pos = rs.PrevLive(std::min(pos, rs.Size() - 1)); pos >= 0; pos = rs.PrevLive(pos - 1))
                if (Matches(c, rs.rows[static_cast<size_t>(pos)].values[static_cast<size_t>(index)])) break;
        } else {
            for (pos = rs.NextLive(std::max(pos, 0L)); pos < rs.Size(); pos = rs.NextLive(pos + 1))
                if (Matches(c, rs.rows[static_cast<size_t>(pos)].values[static_cast<size_t>(index)])) break;
        }
        rs.pos = pos;
        return 1;
    } catch (...) {
        return 0;
    }
}

// ---- fields ---------------------------------------------------------------------------------

short CADO::IndexOf(const std::string& name) const {
    // Names are compared without case and the first match wins, so of two columns with one name
    // only the first can be reached by name. Returns -1 without an open recordset.
    if (!m_recordset || !m_recordset->open) return -1;
    try {
        const auto& names = m_recordset->names;
        for (size_t i = 0; i < names.size() && i <= static_cast<size_t>(std::numeric_limits<short>::max()); ++i)
            if (EqualNoCase(names[i], name)) return static_cast<short>(i);
    } catch (...) {
    }
    return -1;
}

namespace {

// 8 for integers and reals, the byte count for text and blobs, 0 for anything else.
long ValueSize(const ADOVariant& v) {
    switch (v.type) {
        case ADOVariant::vtInteger:
        case ADOVariant::vtReal: return 8;
        case ADOVariant::vtText:
        case ADOVariant::vtBlob: return static_cast<long>(v.bytes.size());
        default: return 0;
    }
}

}  // namespace

// Name and declared type come back even with no current row; value and size are filled only on a
// current row.
ADOField CADO::GetField(short index) const {
    ADOField f;
    try {
        if (!m_recordset || !m_recordset->open || index < 0 || static_cast<size_t>(index) >= m_recordset->names.size())
            return f;
        const ADORecordset& rs = *m_recordset;
        f.valid = true;
        f.index = index;
        f.name = rs.names[static_cast<size_t>(index)];
        f.declType = rs.declTypes[static_cast<size_t>(index)];
        if (rs.HasCurrent()) {
            f.value = rs.rows[static_cast<size_t>(rs.pos)].values[static_cast<size_t>(index)];
            f.actualSize = ValueSize(f.value);
        }
    } catch (...) {
        f = ADOField();
    }
    return f;
}

ADOField CADO::GetField(const std::string& name) const { return GetField(IndexOf(name)); }

ADOFields CADO::GetFields() const {
    ADOFields out;
    try {
        for (long i = 0; i < GetFieldsCount(); ++i) out.push_back(GetField(static_cast<short>(i)));
    } catch (...) {
        out.clear();
    }
    return out;
}

std::string CADO::GetFieldName(short index) const {
    try {
        return GetField(index).name;
    } catch (...) {
        return {};
    }
}

long CADO::GetFieldSize(short index) const {
    const ADOVariant* v = nullptr;
    return ReadValue(index, v) ? ValueSize(*v) : 0;
}
long CADO::GetFieldSize(const std::string& name) const { return GetFieldSize(IndexOf(name)); }

// Points into the row's storage. AddNew may move that storage, so the pointer is valid only until
// the rows change.
int CADO::ReadValue(short index, const ADOVariant*& value) const {
    value = nullptr;
    if (!m_recordset || !m_recordset->HasCurrent() || index < 0 ||
        static_cast<size_t>(index) >= m_recordset->names.size())
        return 0;
    value = &m_recordset->rows[static_cast<size_t>(m_recordset->pos)].values[static_cast<size_t>(index)];
    return 1;
}

// ---- read -----------------------------------------------------------------------------------

int CADO::GetFieldValue(short index, std::string& value) const {
    // Gives SQLite's text form: an integer 42 gives "42", and null gives "".
    value.clear();
    const ADOVariant* v = nullptr;
    if (!ReadValue(index, v)) return 0;
    try {
        value = SqliteText(*v);
        return 1;
    } catch (...) {
        value.clear();
        return 0;
    }
}

int CADO::GetFieldValue(short index, char* buffer, size_t capacity) const {
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = '\0';
    std::string text;
    if (!GetFieldValue(index, text)) return 0;
    // When the text is cut, n backs off past UTF-8 continuation bytes so no character is split.
    // For "aé" (61 C3 A9) and capacity 3, n goes from 2 to 1 and the buffer holds "a". The result
    // is 0 whenever the text was cut.
    size_t n = std::min(text.size(), capacity - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n == text.size() ? 1 : 0;
}

namespace {

template <typename T>
T IntegerIn(const ADOVariant& v) {
    if (v.type != ADOVariant::vtInteger) return 0;
    if (v.integer < static_cast<long long>(std::numeric_limits<T>::min()) ||
        (v.integer > 0 && static_cast<unsigned long long>(v.integer) > std::numeric_limits<T>::max()))
        return 0;
    return static_cast<T>(v.integer);
}

// Text is not parsed: "3.5" stored as text reads as 0.
double NumberIn(const ADOVariant& v) {
    if (v.type == ADOVariant::vtInteger) return static_cast<double>(v.integer);
    if (v.type == ADOVariant::vtReal) return v.real;
    return 0;
}

}  // namespace

// The result 1 says only that the row and column exist; a value of another type or out of range
// still reads as 0.
int CADO::GetFieldValue(short index, int& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = IntegerIn<int>(*v);
    return 1;
}

int CADO::GetFieldValue(short index, long& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = IntegerIn<long>(*v);
    return 1;
}

int CADO::GetFieldValue(short index, unsigned long& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = IntegerIn<unsigned long>(*v);
    return 1;
}

int CADO::GetFieldValue(short index, short& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = IntegerIn<short>(*v);
    return 1;
}

int CADO::GetFieldValue(short index, float& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = static_cast<float>(NumberIn(*v));
    return 1;
}

int CADO::GetFieldValue(short index, double& value) const {
    const ADOVariant* v = nullptr;
    value = 0;
    if (!ReadValue(index, v)) return 0;
    value = NumberIn(*v);
    return 1;
}

int CADO::GetFieldValue(short index, unsigned char* data, long& length) const {
    // On entry `length` is the buffer's capacity; on return it is the value's size. A buffer that
    // is too small gives 0 with `length` set to the size needed, so the caller can retry. Values
    // that are neither text nor blob give length 0 and 1.
    const long capacity = length;
    length = 0;
    const ADOVariant* v = nullptr;
    if (!ReadValue(index, v)) return 0;
    if (v->type != ADOVariant::vtText && v->type != ADOVariant::vtBlob) return 1;
    const long size = static_cast<long>(v->bytes.size());
    length = size;
    if (size == 0) return 1;
    if (data == nullptr || size > capacity) return 0;
    std::memcpy(data, v->bytes.data(), static_cast<size_t>(size));
    return 1;
}

int CADO::GetFieldValue(short index, ADODateTime& value) const {
    const ADOVariant* v = nullptr;
    // A stored null reads as a null date; unreadable text or a blob reads as an invalid date,
    // still with result 1.
    value = ADODateTime::Null();
    if (!ReadValue(index, v)) return 0;
    try {
        value = ToDate(*v);
    } catch (...) {
        value.status = ADODateTime::invalid;
    }
    return 1;
}

int CADO::GetFieldValue(const std::string& name, std::string& value) const {
    return GetFieldValue(IndexOf(name), value);
}
int CADO::GetFieldValue(const std::string& name, char* buffer, size_t capacity) const {
    return GetFieldValue(IndexOf(name), buffer, capacity);
}
int CADO::GetFieldValue(const std::string& name, int& value) const { return GetFieldValue(IndexOf(name), value); }
int CADO::GetFieldValue(const std::string& name, long& value) const { return GetFieldValue(IndexOf(name), value); }
int CADO::GetFieldValue(const std::string& name, unsigned long& value) const {
    return GetFieldValue(IndexOf(name), value);
}
int CADO::GetFieldValue(const std::string& name, short& value) const { return GetFieldValue(IndexOf(name), value); }
int CADO::GetFieldValue(const std::string& name, float& value) const { return GetFieldValue(IndexOf(name), value); }
int CADO::GetFieldValue(const std::string& name, double& value) const { return GetFieldValue(IndexOf(name), value); }
int CADO::GetFieldValue(const std::string& name, unsigned char* data, long& length) const {
    return GetFieldValue(IndexOf(name), data, length);
}
int CADO::GetFieldValue(const std::string& name, ADODateTime& value) const {
    return GetFieldValue(IndexOf(name), value);
}

// ---- write ----------------------------------------------------------------------------------

int CADO::WriteValue(short index, ADOVariant value) {
    // Changes only the in-memory row and marks the column dirty. Update, run directly or by the
    // next move, writes it. The recordset must be updatable and stand on a live row.
    if (!m_recordset || !m_recordset->HasCurrent() || !m_recordset->updatable || index < 0 ||
        static_cast<size_t>(index) >= m_recordset->names.size())
        return 0;
    Row& row = m_recordset->rows[static_cast<size_t>(m_recordset->pos)];
    row.values[static_cast<size_t>(index)] = std::move(value);
    row.dirty[static_cast<size_t>(index)] = true;
    m_recordset->editing = true;
    return 1;
}

int CADO::SetFieldValue(short index, int value) { return WriteValue(index, ADOVariant::Integer(value)); }
int CADO::SetFieldValue(short index, long value) { return WriteValue(index, ADOVariant::Integer(value)); }
int CADO::SetFieldValue(short index, short value) { return WriteValue(index, ADOVariant::Integer(value)); }
int CADO::SetFieldValue(short index, const std::string& value) {
    try {
        return WriteValue(index, ADOVariant::Text(value));
    } catch (...) {
        return 0;
    }
}
int CADO::SetFieldValue(short index, const void* data, long length) {
    // Null data with length 0 stores an empty blob.
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    try {
        return WriteValue(index, ADOVariant::Blob(std::string(static_cast<const char*>(data ? data : ""),
                                                              static_cast<size_t>(length))));
    } catch (...) {
        return 0;
    }
}
int CADO::SetFieldValue(short index, float value) { return WriteValue(index, ADOVariant::Real(value)); }
int CADO::SetFieldValue(short index, double value) { return WriteValue(index, ADOVariant::Real(value)); }
int CADO::SetFieldValue(short index, const ADODateTime& value) {
    // Refuses invalid dates, and valid ones whose fields were changed after construction. A null
    // date is written as NULL; a valid one as "YYYY-MM-DD HH:MM:SS" text, which ParseDateText
    // reads back.
    if (value.status == ADODateTime::invalid ||
        (value.status == ADODateTime::valid &&
         !PartsValid(value.year, value.month, value.day, value.hour, value.minute, value.second)))
        return 0;
    try {
        return WriteValue(index, value.status == ADODateTime::null
                                     ? ADOVariant::Null()
                                     : ADOVariant::Text(VariantToString(ADOVariant::Date(value))));
    } catch (...) {
        return 0;
    }
}

int CADO::SetFieldValue(const std::string& name, int value) { return SetFieldValue(IndexOf(name), value); }
int CADO::SetFieldValue(const std::string& name, long value) { return SetFieldValue(IndexOf(name), value); }
int CADO::SetFieldValue(const std::string& name, short value) { return SetFieldValue(IndexOf(name), value); }
int CADO::SetFieldValue(const std::string& name, const std::string& value) {
    return SetFieldValue(IndexOf(name), value);
}
int CADO::SetFieldValue(const std::string& name, const void* data, long length) {
    return SetFieldValue(IndexOf(name), data, length);
}
int CADO::SetFieldValue(const std::string& name, float value) { return SetFieldValue(IndexOf(name), value); }
int CADO::SetFieldValue(const std::string& name, double value) { return SetFieldValue(IndexOf(name), value); }
int CADO::SetFieldValue(const std::string& name, const ADODateTime& value) {
    return SetFieldValue(IndexOf(name), value);
}

// ---- text and keys --------------------------------------------------------------------------

std::string CADO::VariantToString(const ADOVariant& value) {
    // Reals use fixed "%.5f", so 2.5 gives "2.50000". Blobs and nulls give "", a null date gives
    // "", and a date failing PartsValid gives "Invalid DateTime".
    char out[64];
    try {
        switch (value.type) {
            case ADOVariant::vtInteger: std::snprintf(out, sizeof out, "%lld", value.integer); return out;
            case ADOVariant::vtReal: {
                // "%.5f" of a huge double needs more than a small buffer.
                const int n = std::snprintf(nullptr, 0, "%.5f", value.real);
                std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
                std::snprintf(s.data(), s.size() + 1, "%.5f", value.real);
                return s;
            }
            case ADOVariant::vtText: return value.bytes;
            case ADOVariant::vtDate: {
                const ADODateTime& d = value.date;
                if (d.status == ADODateTime::null) return {};
                if (d.status != ADODateTime::valid || !PartsValid(d.year, d.month, d.day, d.hour, d.minute, d.second))
                    return "Invalid DateTime";
                std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                              d.minute, d.second);
                return out;
            }
            default: return {};
        }
    } catch (...) {
        return {};
    }
}

// Adds one to a decimal digit string of any length. Empty gives "1", and any non-digit fails. The
// carry runs from the right, so "199" gives "200", "99" gives "100", and leading zeros stay: "009"
// gives "010".
int CADO::IdPlusOne(std::string& out, const std::string& text) {
    out.clear();
    try {
        if (text.empty()) {
            out = "1";
            return 1;
        }
        for (char c : text)
            if (c < '0' || c > '9') return 0;
        std::string digits = text;
        size_t i = digits.size();
        while (i > 0) {
            --i;
            if (digits[i] != '9') {
                ++digits[i];
                out = std::move(digits);
                return 1;
            }
            digits[i] = '0';
        }
        out = "1" + digits;
        return 1;
    } catch (...) {
        out.clear();
        return 0;
    }
}

// A null `text` counts as empty and gives "1". The call fails, leaving `out` empty, when the
// result and its terminator do not fit in `capacity`.
int CADO::IdPlusOne(char* out, size_t capacity, const char* text) {
    if (out == nullptr || capacity == 0) return 0;
    out[0] = '\0';
    std::string result;
    if (!IdPlusOne(result, text ? std::string(text) : std::string())) return 0;
    if (result.size() + 1 > capacity) return 0;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}
