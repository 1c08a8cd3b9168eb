// `tallyctl export` run in-process: from a local result store filed by the
// engine's own TLVDb, and from a real PostgreSQL server whose tally_answer
// table is made by sql/school.sql; rosters, the CSV and JSON writers with
// hostile text, and the failures' exit statuses.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Export.h"
#include "MakeDb.h"
#include "PgServer.h"
#include "delvocore/TLVDb.h"

namespace {

using tallyctl::RunExport;

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome Export(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome r;
    r.status = RunExport(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<std::string> Lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t next; (next = text.find(end, pos)) != std::string::npos; pos = next + end.size())
        lines.push_back(text.substr(pos, next - pos));
    EXPECT_EQ(pos, text.size()) << "text after the last line end";
    return lines;
}

class TempFolder {
public:
    TempFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "tally-export-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
        return File(name);
    }
    std::string path;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The string value of `key` in one exported JSON line, unescaped; fails the
// test for a raw control character or an escape the writer must not make.
std::string JsonField(const std::string& line, const std::string& key) {
    const std::string mark = "\"" + key + "\":";
    const size_t at = line.find(mark);
    if (at == std::string::npos) return "<missing>";
    size_t i = at + mark.size();
    if (line.compare(i, 4, "null") == 0) return "<null>";
    if (line[i] != '"') return line.substr(i, line.find_first_of(",}", i) - i);  // a number
    std::string s;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        EXPECT_GE(c, 0x20) << "raw control character in " << line;
        if (c != '\\') {
            s += static_cast<char>(c);
            continue;
        }
        const char e = line[++i];
        if (e == 'u') {
            const unsigned v = static_cast<unsigned>(std::stoul(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
            if (v < 0x80) {
                s += static_cast<char>(v);
            } else if (v < 0x800) {
                s += static_cast<char>(0xC0 | (v >> 6));
                s += static_cast<char>(0x80 | (v & 0x3F));
            } else {
                s += static_cast<char>(0xE0 | (v >> 12));
                s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (v & 0x3F));
            }
        } else {
            const std::string from = "\"\\/nrtbf", to = "\"\\/\n\r\t\b\f";
            const size_t k = from.find(e);
            EXPECT_NE(k, std::string::npos) << "escape \\" << e;
            if (k != std::string::npos) s += to[k];
        }
    }
    return s;
}

// ---- the writers ---------------------------------------------------------------------------------------

TEST(ExportCells, CsvQuotesAndGuardsFormulas) {
    const struct {
        std::string in, csv;
    } kCases[] = {
        {"Ann", "Ann"},
        {"", ""},
        {"Lee, Bo", "\"Lee, Bo\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {" padded ", "\" padded \""},
        {"=1+1", "\"'=1+1\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"\r=x", "\"'\r=x\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"a=b", "a=b"},
        {"张伟", "张伟"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : kCases) EXPECT_EQ(tallyctl::CsvCell(c.in, true), c.csv) << c.in;
    EXPECT_EQ(tallyctl::CsvCell("-3", false), "-3");
}

TEST(ExportCells, JsonEscapesEverythingAJsonReaderNeeds) {
    const struct {
        std::string in, json;
    } kCases[] = {
        {"Ann", "\"Ann\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"a\nb\r\tc\b\f", "\"a\\nb\\r\\tc\\b\\f\""},
        {std::string("nul\0x\x01\x1F\x7F", 8), "\"nul\\u0000x\\u0001\\u001f\\u007f\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
        {"张伟 Zoë", "\"张伟 Zoë\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : kCases) EXPECT_EQ(tallyctl::JsonText(c.in), c.json);
}

// ---- the command line --------------------------------------------------------------------------------

TEST(ExportArgs, UsageErrorsAndHelp) {
    EXPECT_EQ(Export({"--help"}).status, 0);
    EXPECT_NE(Export({"--help"}).out.find("usage: tallyctl export"), std::string::npos);
    const std::vector<std::vector<std::string>> kBad = {
        {},
        {"--session"},
        {"--session", "65536"},
        {"--session", "-1"},
        {"--session", "x"},
        {"--session", "1", "--format", "xml"},
        {"--session", "1", "--bogus", "1"},
        {"--session", "1", "extra"},
        {"--session", "1", "--started", "2026-01-01"},  // local source: no start times
        {"--session", "1", "--roster", "/nonexistent/roster.csv"},
    };
    for (const auto& args : kBad) {
        const Outcome r = Export(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("tallyctl export: "), std::string::npos);
    }
}

// ---- the local store ---------------------------------------------------------------------------------

class LocalExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        store = folder.File("TLVDb.db");
        std::string error;
        ASSERT_EQ(mktlvdb::MakeDatabase(TALLY_TLVDB_SQL, store, error), 1) << error;
        TLVDb db;
        db.SetPath(store);
        ASSERT_EQ(db.InitTLVDb(0, 0), 1);
        db.InsertKSXuanze(0x21, 7, 1, 1, 0x0001);  // keypad 1, question 1: A
        db.InsertKSXuanze(0x21, 7, 1, 1, 0x0001);  // the gateway's repeat
        db.InsertKSXuanze(0x21, 7, 2, 1, 0x0005);  // A,C
        db.InsertKSXuanze(0x21, 8, 3, 1, 0x0002);  // another session
        db.InsertKSXuanze(0x21, 7, 1, 2, 0x0000);  // nothing chosen
        db.InsertKSXuanze(0x21, 7, 1, 1, 0x0002);  // keypad 1 changes its answer to B
        db.InsertKSXuanze(0x21, 7, 5, 1, 0x8000);  // a keypad not in the roster: P
        db.CloseTLVDb();
        roster = folder.Write("roster.csv",
                              "\xEF\xBB\xBFkeypad,name\r\n1,\"=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n"
                              "88-201128-2,\"Lee, Bo\"\r\n3,张伟\r\n");
    }
    TempFolder folder;
    std::string store, roster;
};

TEST_F(LocalExport, WritesTheSessionsAnswersAsCsvWithTheRoster) {
    const Outcome r = Export({"--session", "7", "--from", store, "--room", "Room 5", "--roster", roster});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {
        "time,room,session,started,kind,gateway,keypad,keypad_id,student,question,type,value",
        ",Room 5,7,,0x21,,1,,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",1,exam-choice,A",
        ",Room 5,7,,0x21,,2,,\"Lee, Bo\",1,exam-choice,\"A,C\"",
        ",Room 5,7,,0x21,,1,,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",2,exam-choice,none",
        ",Room 5,7,,0x21,,1,,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",1,exam-choice,B",
        ",Room 5,7,,0x21,,5,,,1,exam-choice,P",
    };
    EXPECT_EQ(Lines(r.out, "\r\n"), expected);
    EXPECT_NE(r.err.find("1 repeated rows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 keypads are not in the roster (their student cell stays empty): 5"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 keypads of the roster gave no answer"), std::string::npos) << r.err;  // 张伟
}

TEST_F(LocalExport, JsonLinesFromTheDataFolderAndTheLowByteOfTheSession) {
    ASSERT_EQ(::setenv("TALLY_HOME", folder.path.c_str(), 1), 0);
    const Outcome r = Export({"--session", "263", "--format", "jsonl", "--roster", roster});
    ::unsetenv("TALLY_HOME");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("low 8 bits: looking for 7"), std::string::npos) << r.err;
    const std::vector<std::string> lines = Lines(r.out, "\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1],
              "{\"time\":null,\"room\":null,\"session\":7,\"started\":null,\"kind\":33,\"gateway\":null,"
              "\"keypad\":2,\"keypad_id\":null,\"student\":\"Lee, Bo\",\"question\":1,\"type\":\"exam-choice\","
              "\"value\":\"A,C\"}");
    EXPECT_EQ(JsonField(lines[0], "student"), "=HYPERLINK(\"http://x\",\"y\")");
    EXPECT_EQ(JsonField(lines[4], "student"), "<null>");
}

TEST_F(LocalExport, OutputFileIsReplacedOnlyBySuccess) {
    const std::string output = folder.Write("out.csv", "earlier export\n");
    Outcome r = Export({"--session", "9", "--from", store, "--output", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no answers of session 9 in " + store), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(output), "earlier export\n");
    r = Export({"--session", "8", "--from", store, "--output", output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(ReadFile(output), "\r\n").size(), 2u);
    // No temporary file is left beside it, nor journal files beside the store.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "TLVDb.db" || name == "roster.csv" || name == "out.csv") << name;
    }
}

TEST_F(LocalExport, SourceFailures) {
    const std::string notDb = folder.Write("not-a-db.db", "hello, this is text\n");
    const std::string noTable = folder.File("empty.db");
    std::string error;
    {
        std::ofstream sql(folder.File("other.sql"));
        sql << "CREATE TABLE other (x INTEGER);\n";
    }
    ASSERT_EQ(mktlvdb::MakeDatabase(folder.File("other.sql"), noTable, error), 1) << error;
    const struct {
        std::string from, error;
    } kCases[] = {
        {folder.File("missing.db"), "no result store at " + folder.File("missing.db") + ": No such file"},
        {folder.path, "is no result store (not a file)"},
        {notDb, "is no result store: file is not a database"},
        {noTable, "is no result store: no such table: KS_XUANZE"},
    };
    for (const auto& c : kCases) {
        const Outcome r = Export({"--session", "7", "--from", c.from});
        EXPECT_EQ(r.status, 1) << c.from;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const std::string badRoster = folder.Write("bad.csv", "1,Ann\n2,Bob\n1,Cy\n");
    const Outcome r = Export({"--session", "7", "--from", store, "--roster", badRoster});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("roster " + badRoster + ", line 3: keypad 1 is named on line 1 too"), std::string::npos)
        << r.err;
}

// ---- PostgreSQL --------------------------------------------------------------------------------------

struct Answer {
    std::string uid, receivedAt, room;
    int session;
    std::string started;
    long long keypad;
    int type;
    std::string value;
    const char* question;  // null for none
};

class PostgresExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pg = new pgtest::PgServer();
        if (!pg->Ok()) return;
        std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(pg->ConnInfo().c_str()), PQfinish);
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
        std::ifstream in(TALLY_SCHOOL_SQL);
        std::stringstream sql;
        sql << in.rdbuf();
        ASSERT_FALSE(sql.str().empty());
        Exec(conn.get(), sql.str());
        Exec(conn.get(), "CREATE DATABASE nothing_filed");
        const std::string early = "2026-12-01 08:00:00.25+00", late = "2026-12-01 09:00:00+00";
        const std::vector<Answer> answers = {
            {"a1", "2026-12-01 08:01:00+00", "R1", 5, early, 1, 0x20, "key 1 (A)", nullptr},
            {"a2", "2026-12-01 08:01:01+00", "R1", 5, early, 2, 0x20, "key 2 (B)", nullptr},
            // The same session identifier again, later: the one chosen by default.
            {"b2", "2026-12-01 09:01:02+00", "R1", 5, late, 3, 0x31, "-2+3, \"quoted\"\nnext\x01 \xE2\x80\xA8 张伟",
             "2"},
            {"b1", "2026-12-01 09:01:01.5+00", "R1", 5, late, 1, 0x31, "question 1: options A,C", "1"},
            {"c1", "2026-12-01 10:00:00+00", "R2", 6, late, 1, 0x20, "key 1 (A)", nullptr},
            {"c2", "2026-12-01 10:00:00+00", "R3", 6, late, 1, 0x20, "key 1 (A)", nullptr},
        };
        for (const Answer& a : answers) {
            const std::string session = std::to_string(a.session), keypad = std::to_string(a.keypad),
                              type = std::to_string(a.type), id = "88-201128-" + keypad;
            const char* params[] = {
                a.uid.c_str(),     a.receivedAt.c_str(), a.room.c_str(), "88-201128-1000", session.c_str(), "33",
                a.started.c_str(), keypad.c_str(),       id.c_str(),     type.c_str(),     a.value.c_str(), a.question};
            std::unique_ptr<PGresult, void (*)(PGresult*)> res(
                PQexecParams(conn.get(),
                             "INSERT INTO tally_answer (record_uid, received_at, room, gateway, session_id, "
                             "session_kind, session_started, keypad, keypad_id, tlv_type, value, question) "
                             "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
                             12, nullptr, params, nullptr, nullptr, 0),
                PQclear);
            ASSERT_EQ(PQresultStatus(res.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(res.get());
        }
    }
    static void TearDownTestSuite() {
        delete pg;
        pg = nullptr;
    }
    void SetUp() override {
        if (!pg->Ok()) FAIL() << pg->Error();
    }
    static void Exec(PGconn* conn, const std::string& sql) {
        std::unique_ptr<PGresult, void (*)(PGresult*)> res(PQexec(conn, sql.c_str()), PQclear);
        ASSERT_EQ(PQresultStatus(res.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(res.get());
    }
    static pgtest::PgServer* pg;
    TempFolder folder;
};

pgtest::PgServer* PostgresExport::pg = nullptr;

TEST_F(PostgresExport, TheLatestOfTwoSessionsWithOneIdentifier) {
    const std::string roster = folder.Write("roster.csv", "88-201128-1,Ann\n3,\"@Bob, \"\"B\"\"\"\n");
    const Outcome r = Export({"--from", pg->Uri(), "--session", "5", "--roster", roster});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("session 5 of room \"R1\" was started 2 times: 2026-12-01T09:00:00.000000Z (2 answers), "
                         "2026-12-01T08:00:00.250000Z (2 answers)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exporting the latest, started 2026-12-01T09:00:00.000000Z"), std::string::npos) << r.err;
    const std::vector<std::string> expected = {
        "time,room,session,started,kind,gateway,keypad,keypad_id,student,question,type,value",
        "2026-12-01T09:01:01.500Z,R1,5,2026-12-01T09:00:00.000000Z,0x21,88-201128-1000,1,88-201128-1,Ann,1,"
        "exam-choice,\"question 1: options A,C\"",
        "2026-12-01T09:01:02.000Z,R1,5,2026-12-01T09:00:00.000000Z,0x21,88-201128-1000,3,88-201128-3,"
        "\"'@Bob, \"\"B\"\"\",2,exam-choice,\"'-2+3, \"\"quoted\"\"\nnext\x01 \xE2\x80\xA8 张伟\"",
    };
    EXPECT_EQ(Lines(r.out, "\r\n"), expected);
}

TEST_F(PostgresExport, StartedNamesAnEarlierSession) {
    for (const std::string started : {"2026-12-01 08:00:00", "2026-12-01T08:00:00.25Z", "2026-12-01 09:00:00.25+01"}) {
        const Outcome r = Export({"--from", pg->Uri(), "--session", "5", "--room", "R1", "--started", started});
        ASSERT_EQ(r.status, 0) << started << ": " << r.err;
        const std::vector<std::string> lines = Lines(r.out, "\r\n");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[1].find(",1,88-201128-1,,,vote,key 1 (A)"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find(",2,88-201128-2,,,vote,key 2 (B)"), std::string::npos) << lines[2];
        EXPECT_NE(r.err.find("started 2026-12-01T08:00:00.250000Z"), std::string::npos) << r.err;
    }
    Outcome r = Export({"--from", pg->Uri(), "--session", "5", "--started", "2026-12-01 08:00:01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no answers of session 5 started at 2026-12-01 08:00:01"), std::string::npos) << r.err;
    r = Export({"--from", pg->Uri(), "--session", "5", "--started", "yesterday-ish"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--started \"yesterday-ish\": ERROR:  invalid input syntax"), std::string::npos) << r.err;
}

TEST_F(PostgresExport, JsonLinesCarryHostileTextIntact) {
    const Outcome r = Export({"--from", pg->Uri(), "--session", "5", "--format", "jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out, "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JsonField(lines[1], "value"), "-2+3, \"quoted\"\nnext\x01 \xE2\x80\xA8 张伟");
    EXPECT_NE(lines[1].find("\\u2028"), std::string::npos);
    EXPECT_EQ(JsonField(lines[1], "question"), "2");
    EXPECT_EQ(JsonField(lines[1], "kind"), "33");
    EXPECT_EQ(JsonField(lines[1], "time"), "2026-12-01T09:01:02.000Z");
    EXPECT_EQ(JsonField(lines[1], "student"), "<null>");
}

TEST_F(PostgresExport, Failures) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
    } kCases[] = {
        {{"--from", pg->Uri("postgres", "wrong"), "--session", "5"},
         1,
         "cannot connect to postgresql://tally:***@127.0.0.1:"},
        {{"--from", pg->Uri("postgres", "wrong"), "--session", "5"}, 1, "password authentication failed"},
        {{"--from", pg->Uri(), "--session", "99"}, 1, "no answers of session 99 in postgresql://tally:***@"},
        {{"--from", pg->Uri(), "--session", "5", "--room", "R9"}, 1, "no answers of session 5 in room \"R9\""},
        {{"--from", pg->Uri(), "--session", "6"}, 2, "session 6 was run in several rooms (\"R2\", \"R3\")"},
        {{"--from", pg->Uri("nothing_filed"), "--session", "5"}, 1, "no table tally_answer in"},
    };
    for (const auto& c : kCases) {
        const Outcome r = Export(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(pgtest::PgServer::kPassword), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Outcome r = Export({"--from", pg->Uri(), "--session", "6", "--room", "R3"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
