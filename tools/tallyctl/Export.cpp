#include "Export.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "Records.h"
#include "Roster.h"
#include "utilkit/Platform.h"

namespace tallyctl {

const char* const kExportColumns[12] = {"time",   "room",      "session", "started",  "kind", "gateway",
                                        "keypad", "keypad_id", "student", "question", "type", "value"};

namespace {

const char kExportUsage[] =
    "usage: tallyctl export --session ID [--from local|PATH|postgresql://...] [--room NAME]\n"
    "                       [--started TIME] [--format csv|jsonl] [--roster FILE] [--output FILE]\n"
    "\n"
    "Writes the answers of one session, one row per answer, with the columns\n"
    "time, room, session, started, kind, gateway, keypad, keypad_id, student,\n"
    "question, type, value (docs/tallyctl.md tells each).\n"
    "\n"
    "  --session ID    the session's identifier, 0-65535. The local store keeps its\n"
    "                  low 8 bits only (ID 263 finds what session 7 filed).\n"
    "  --from SOURCE   \"local\" (the default): TLVDb.db in the data folder (TALLY_HOME,\n"
    "                  else the program's folder), the exam choice answers the engine\n"
    "                  filed; a PATH: that result store; postgresql://user:password@host/db:\n"
    "                  the school-wide store's table tally_answer.\n"
    "  --room NAME     PostgreSQL: the room (needed when several rooms used the ID);\n"
    "                  local: written into the room column.\n"
    "  --started TIME  PostgreSQL: the session of the ID that started at TIME (UTC unless\n"
    "                  a zone is given; to the second, or to the fraction written); by\n"
    "                  default the latest one.\n"
    "  --format F      csv (RFC 4180, CRLF, UTF-8; the default) or jsonl (one JSON\n"
    "                  object per line).\n"
    "  --roster FILE   CSV of keypad,name (serial number or identifier, a header line\n"
    "                  optional): fills the student column; keypads not in it keep an\n"
    "                  empty name (null in JSON) and are listed on standard error.\n"
    "  --output FILE   write there (replaced whole, only on success) instead of standard\n"
    "                  output.\n"
    "\n"
    "exit status: 0 written, 1 nothing found or the source cannot be read, 2 usage error.\n";

struct Options {
    int session = -1;
    std::string from = "local";
    std::string room;
    bool roomGiven = false;
    std::string started;
    std::string format = "csv";
    std::string roster;
    std::string output;
};

// A failure with its exit status.
struct Failure {
    int status = 0;
    std::string text;
};

std::string Chomp(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool IsPostgresUri(const std::string& from) {
    return from.rfind("postgresql://", 0) == 0 || from.rfind("postgres://", 0) == 0;
}

// The URI without its password, for messages.
std::string Redacted(const std::string& uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const size_t start = scheme + 3;
    const size_t end = uri.find_first_of("/?", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) return uri;
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, start + colon + 1) + "***" + uri.substr(start + at);
}

// Text with bytes that are not UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8CharLength(text, i);
        if (n == 0) {
            s += "\xEF\xBF\xBD";
            ++i;
        } else {
            s.append(text, i, n);
            i += n;
        }
    }
    return s;
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& why, bool& help) {
    help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        if (name == "--help" || name == "-h") {
            help = true;
            return true;
        }
        if (name.rfind("--", 0) != 0) return why = "unexpected argument \"" + name + "\"", false;
        bool inlineValue = false;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        static const std::set<std::string> kKnown = {"--session", "--from",   "--room",  "--started",
                                                     "--format",  "--roster", "--output"};
        if (!kKnown.count(name)) return why = "unknown option " + name, false;
        if (!inlineValue) {
            if (i + 1 >= args.size()) return why = name + " needs a value", false;
            value = args[++i];
        }
        if (name == "--session") {
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stol(value) > 65535)
                return why = "--session: \"" + value + "\" is no session identifier (0-65535)", false;
            o.session = static_cast<int>(std::stol(value));
        } else if (name == "--from") {
            if (value.empty()) return why = "--from needs local, a path or a postgresql:// URI", false;
            o.from = value;
        } else if (name == "--room") {
            o.room = value;
            o.roomGiven = true;
        } else if (name == "--started") {
            if (value.empty()) return why = "--started needs a time", false;
            o.started = value;
        } else if (name == "--format") {
            if (value != "csv" && value != "jsonl") return why = "--format is csv or jsonl", false;
            o.format = value;
        } else if (name == "--roster") {
            o.roster = value;
        } else if (name == "--output") {
            if (value.empty()) return why = "--output needs a file name", false;
            o.output = value;
        }
    }
    if (o.session < 0) return why = "--session ID is needed", false;
    if (!IsPostgresUri(o.from) && !o.started.empty())
        return why = "--started applies to a PostgreSQL source only (the local store keeps no start times)", false;
    return true;
}

// ---- the local store ----------------------------------------------------------------------------------

Failure ReadLocal(const Options& o, std::vector<ExportRow>& rows, std::ostream& err) {
    std::string path = o.from;
    if (path == "local") {
        path = GetDataFolder();
        if (path.empty() || path.back() != '/') path += '/';
        path += "TLVDb.db";
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {1, "no result store at " + path + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return {1, path + " is no result store (not a file)"};
    // Opened for writing when the file allows it, though only read (query_only):
    // the last connection to a WAL file then removes its -wal and -shm files
    // as it closes, where a read-only one would leave them beside the store.
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc == SQLITE_OK) sqlite3_exec(db.get(), "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return {1, "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
    // The engine may be filing at this moment: wait for its lock a while.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT sessionmode, sessionid, devsn, tihao, MultiSelValueBit FROM KS_XUANZE "
                           "WHERE sessionid = ? ORDER BY rowid",
                           -1, &rawStmt, nullptr) != SQLITE_OK)
        return {1, path + " is no result store: " + sqlite3_errmsg(db.get())};
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(rawStmt, sqlite3_finalize);
    const int stored = o.session & 0xFF;
    if (stored != o.session)
        err << "tallyctl export: the local store keeps the session's low 8 bits: looking for " << stored << "\n";
    sqlite3_bind_int(stmt.get(), 1, stored);
    // The store keeps every answer received, a gateway's repeats included: a
    // keypad's answer to a question is exported again only when it changed.
    std::map<std::pair<long long, int>, long long> last;
    size_t repeats = 0;
    int step;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ExportRow r;
        r.room = o.room;
        r.kind = sqlite3_column_int(stmt.get(), 0);
        r.session = sqlite3_column_int(stmt.get(), 1);
        r.keypad = sqlite3_column_int64(stmt.get(), 2);
        const int question = sqlite3_column_int(stmt.get(), 3);
        const long long mask = sqlite3_column_int64(stmt.get(), 4) & 0xFFFF;
        const auto key = std::make_pair(r.keypad, question);
        if (const auto it = last.find(key); it != last.end() && it->second == mask) {
            ++repeats;
            continue;
        }
        last[key] = mask;
        r.question = question;
        r.type = "exam-choice";
        r.value = MaskText(static_cast<uint16_t>(mask), true);
        rows.push_back(std::move(r));
    }
    if (step != SQLITE_DONE) return {1, "reading " + path + ": " + sqlite3_errmsg(db.get())};
    if (repeats > 0) err << "tallyctl export: " << repeats << " repeated rows (the same answer again) left out\n";
    if (rows.empty())
        return {1, "no answers of session " + std::to_string(stored) + " in " + path +
                       " (the engine files exam choice answers there when [TLV] tlvdb=1 in bromini/Open.ini)"};
    err << "tallyctl export: session " << stored << " from " << path << "\n";
    return {};
}

// ---- PostgreSQL ---------------------------------------------------------------------------------------

using PgResult = std::unique_ptr<PGresult, void (*)(PGresult*)>;

std::string ResultError(const PGresult* res) { return Chomp(PQresultErrorMessage(res)); }

std::string SqlState(const PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    return state ? state : "";
}

Failure ReadPostgres(const Options& o, std::vector<ExportRow>& rows, std::ostream& err) {
    // connect_timeout first: a value in the URI overrides it.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", o.from.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdbParams(keys, values, 1), PQfinish);
    if (!conn) return {1, "out of memory"};
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return {1, "cannot connect to " + Redacted(o.from) + ": " + Chomp(PQerrorMessage(conn.get()))};
    PQsetClientEncoding(conn.get(), "UTF8");
    PgResult zone(PQexec(conn.get(), "SET TIME ZONE 'UTC'"), PQclear);
    if (PQresultStatus(zone.get()) != PGRES_COMMAND_OK) return {1, ResultError(zone.get())};

    // The sessions of that identifier, the latest first.
    const std::string sessionText = std::to_string(o.session);
    std::string sql =
        "SELECT room, session_started::text, "
        "to_char(session_started, 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), count(*) FROM tally_answer "
        "WHERE session_id = $1::integer";
    std::vector<const char*> params = {sessionText.c_str()};
    if (o.roomGiven) {
        params.push_back(o.room.c_str());
        sql += " AND room = $" + std::to_string(params.size());
    }
    if (!o.started.empty()) {
        params.push_back(o.started.c_str());
        const std::string p = "$" + std::to_string(params.size()) + "::timestamptz";
        // To the fraction written, else to the second.
        sql += o.started.find('.') != std::string::npos
                   ? " AND session_started = " + p
                   : " AND date_trunc('second', session_started) = date_trunc('second', " + p + ")";
    }
    sql += " GROUP BY room, session_started ORDER BY session_started DESC, room";
    PgResult sessions(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                                   nullptr, nullptr, 0),
                      PQclear);
    if (PQresultStatus(sessions.get()) != PGRES_TUPLES_OK) {
        const std::string state = SqlState(sessions.get());
        if (state == "42P01") return {1, "no table tally_answer in " + Redacted(o.from) + " (nothing filed there yet)"};
        if (state.rfind("22", 0) == 0) return {2, "--started \"" + o.started + "\": " + ResultError(sessions.get())};
        return {1, ResultError(sessions.get())};
    }
    const int found = PQntuples(sessions.get());
    const std::string where = o.roomGiven ? " in room \"" + o.room + "\"" : "";
    if (found == 0)
        return {1, "no answers of session " + sessionText + where +
                       (o.started.empty() ? "" : " started at " + o.started) + " in " + Redacted(o.from)};
    std::set<std::string> rooms;
    for (int i = 0; i < found; ++i) rooms.insert(PQgetvalue(sessions.get(), i, 0));
    if (rooms.size() > 1) {
        std::string list;
        for (const std::string& r : rooms) list += (list.empty() ? "\"" : ", \"") + r + "\"";
        return {2, "session " + sessionText + " was run in several rooms (" + list + "): name one with --room"};
    }
    if (!o.started.empty() && found > 1) {
        std::string list;
        for (int i = 0; i < found; ++i) list += std::string(i ? ", " : "") + PQgetvalue(sessions.get(), i, 2);
        return {2, "--started \"" + o.started + "\" names several sessions (" + list + "): give the fraction too"};
    }
    const std::string room = PQgetvalue(sessions.get(), 0, 0);
    const std::string startedExact = PQgetvalue(sessions.get(), 0, 1);
    const std::string startedText = PQgetvalue(sessions.get(), 0, 2);
    if (found > 1) {
        err << "tallyctl export: session " << sessionText << " of room \"" << room << "\" was started " << found
            << " times:";
        for (int i = 0; i < found; ++i)
            err << (i ? ", " : " ") << PQgetvalue(sessions.get(), i, 2) << " (" << PQgetvalue(sessions.get(), i, 3)
                << " answers)";
        err << "\ntallyctl export: exporting the latest, started " << startedText << "; --started TIME names another\n";
    } else {
        err << "tallyctl export: session " << sessionText << " of room \"" << room << "\", started " << startedText
            << "\n";
    }

    const char* rowParams[] = {room.c_str(), sessionText.c_str(), startedExact.c_str()};
    PgResult res(PQexecParams(conn.get(),
                              "SELECT to_char(received_at, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), session_kind, "
                              "gateway, keypad, keypad_id, tlv_type, value, question FROM tally_answer "
                              "WHERE room = $1 AND session_id = $2::integer AND session_started = $3::timestamptz "
                              "ORDER BY received_at, record_uid",
                              3, nullptr, rowParams, nullptr, nullptr, 0),
                 PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return {1, ResultError(res.get())};
    static const uint8_t kNoBytes[1] = {0};
    for (int i = 0; i < PQntuples(res.get()); ++i) {
        ExportRow r;
        r.time = PQgetvalue(res.get(), i, 0);
        r.room = room;
        r.session = o.session;
        r.started = startedText;
        r.kind = std::atoi(PQgetvalue(res.get(), i, 1));
        r.gateway = PQgetvalue(res.get(), i, 2);
        r.keypad = std::atoll(PQgetvalue(res.get(), i, 3));
        r.keypadId = PQgetvalue(res.get(), i, 4);
        const int type = std::atoi(PQgetvalue(res.get(), i, 5));
        r.type = DecodeRecord(static_cast<uint8_t>(type), kNoBytes, 0, false).typeName;
        if (type < 0 || type > 255) r.type = "type-" + std::to_string(type);
        r.value = PQgetvalue(res.get(), i, 6);
        if (!PQgetisnull(res.get(), i, 7)) r.question = std::atoi(PQgetvalue(res.get(), i, 7));
        rows.push_back(std::move(r));
    }
    if (rows.empty()) return {1, "no answers of session " + sessionText + where};
    return {};
}

// ---- roster and output --------------------------------------------------------------------------------

void ApplyRoster(const Roster& roster, std::vector<ExportRow>& rows, std::ostream& err) {
    std::set<std::string> missing, ambiguous;
    std::vector<bool> answered(roster.Size(), false);
    for (ExportRow& r : rows) {
        TeshDevID_ id{};
        bool all = false;
        std::string why;
        const bool whole = !r.keypadId.empty() && ParseKeypadId(r.keypadId, id, all, why) && !all;
        const std::string label = whole ? r.keypadId : std::to_string(r.keypad);
        switch (roster.Find(static_cast<unsigned>(r.keypad), whole ? &id : nullptr, r.student)) {
            case Roster::Match::kFound: answered[static_cast<size_t>(roster.LastMatch())] = true; break;
            case Roster::Match::kNone: missing.insert(label); break;
            case Roster::Match::kAmbiguous: ambiguous.insert(label); break;
        }
    }
    const auto list = [](const std::set<std::string>& keys) {
        std::string s;
        size_t n = 0;
        for (const std::string& k : keys) {
            if (n++ == 20) return s + ", ...";
            s += (s.empty() ? "" : ", ") + k;
        }
        return s;
    };
    if (!missing.empty())
        err << "tallyctl export: " << missing.size() << " keypads are not in the roster (their student cell stays "
            << "empty): " << list(missing) << "\n";
    if (!ambiguous.empty())
        err << "tallyctl export: the roster names several keypads of the same serial number, and the source knows "
            << "only the serial (student cell left empty): " << list(ambiguous) << "\n";
    size_t silent = 0;
    for (bool a : answered) silent += a ? 0 : 1;
    if (silent > 0) err << "tallyctl export: " << silent << " keypads of the roster gave no answer\n";
}

// Writes `text` to `path` through a temporary file beside it, so that the
// file is either the whole export or left as it was.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string& why) {
    std::string temp = path + ".part-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return why = "cannot write " + path + ": " + std::strerror(errno), false;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string KindText(int kind) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", kind);
    return text;
}

}  // namespace

std::string CsvCell(const std::string& raw, bool guard) {
    std::string text = ValidUtf8(raw);
    bool quote = false;
    if (guard && !text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r')) {
        text.insert(0, 1, '\'');
        quote = true;
    }
    if (text.find_first_of(",\"\r\n") != std::string::npos) quote = true;
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) quote = true;
    if (!quote) return text;
    std::string s = "\"";
    for (char c : text) {
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

std::string JsonText(const std::string& raw) {
    const std::string text = ValidUtf8(raw);
    std::string s = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': s += "\\\""; continue;
            case '\\': s += "\\\\"; continue;
            case '\n': s += "\\n"; continue;
            case '\r': s += "\\r"; continue;
            case '\t': s += "\\t"; continue;
            case '\b': s += "\\b"; continue;
            case '\f': s += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char t[8];
            std::snprintf(t, sizeof t, "\\u%04x", c);
            s += t;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end lines in JavaScript.
            s += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

void WriteCsv(const std::vector<ExportRow>& rows, std::ostream& out) {
    for (size_t i = 0; i < 12; ++i) out << (i ? "," : "") << kExportColumns[i];
    out << "\r\n";
    for (const ExportRow& r : rows) {
        out << CsvCell(r.time, true) << ',' << CsvCell(r.room, true) << ',' << r.session << ','
            << CsvCell(r.started, true) << ',' << KindText(r.kind) << ',' << CsvCell(r.gateway, true) << ',' << r.keypad
            << ',' << CsvCell(r.keypadId, true) << ',' << CsvCell(r.student, true) << ','
            << (r.question ? std::to_string(*r.question) : "") << ',' << CsvCell(r.type, true) << ','
            << CsvCell(r.value, true) << "\r\n";
    }
}

void WriteJsonLines(const std::vector<ExportRow>& rows, std::ostream& out) {
    const auto text = [](const std::string& s) { return s.empty() ? std::string("null") : JsonText(s); };
    for (const ExportRow& r : rows) {
        out << "{\"time\":" << text(r.time) << ",\"room\":" << text(r.room) << ",\"session\":" << r.session
            << ",\"started\":" << text(r.started) << ",\"kind\":" << r.kind << ",\"gateway\":" << text(r.gateway)
            << ",\"keypad\":" << r.keypad << ",\"keypad_id\":" << text(r.keypadId) << ",\"student\":" << text(r.student)
            << ",\"question\":" << (r.question ? std::to_string(*r.question) : "null")
            << ",\"type\":" << JsonText(r.type) << ",\"value\":" << JsonText(r.value) << "}\n";
    }
}

int RunExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    std::string why;
    bool help = false;
    if (!ParseOptions(args, o, why, help)) {
        err << "tallyctl export: " << why << "\n" << kExportUsage;
        return 2;
    }
    if (help) {
        out << kExportUsage;
        return 0;
    }
    // The roster first: a bad one is found before any server is asked.
    Roster roster;
    if (!o.roster.empty() && !roster.Load(o.roster, why)) {
        err << "tallyctl export: roster " << why << "\n";
        return 2;
    }
    std::vector<ExportRow> rows;
    const Failure failure = IsPostgresUri(o.from) ? ReadPostgres(o, rows, err) : ReadLocal(o, rows, err);
    if (failure.status != 0) {
        err << "tallyctl export: " << failure.text << "\n";
        return failure.status;
    }
    if (!o.roster.empty()) ApplyRoster(roster, rows, err);
    std::ostringstream text;
    if (o.format == "csv")
        WriteCsv(rows, text);
    else
        WriteJsonLines(rows, text);
    if (o.output.empty()) {
        out << text.str();
        out.flush();
        if (!out) {
            err << "tallyctl export: cannot write to standard output\n";
            return 1;
        }
    } else if (!WriteFileWhole(o.output, text.str(), why)) {
        err << "tallyctl export: " << why << "\n";
        return 1;
    }
    err << "tallyctl export: " << rows.size() << " answers written to "
        << (o.output.empty() ? "standard output" : o.output) << "\n";
    return 0;
}

}  // namespace tallyctl
