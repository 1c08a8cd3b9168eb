// CADO over real SQLite files: connection strings, recordsets and moves,
// rows, Find, transactions, the typed readers and writers, keys, sharing
// between copies, and failures that must come back as 0 rather than throw.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "DbTestSupport.h"
#include "delvocore/ADO.h"

namespace {

using dbtest::Connection;
using dbtest::TempFolder;

// Descriptors of this process open on `file`.
int OpenDescriptorsOn(const std::string& file) {
    int n = 0;
    std::error_code ec;
    // Counts entries of /proc/self/fd whose link resolves to the canonical path of file; the
    // error_code overloads swallow every failure, so on a system without /proc the count is 0.
    const auto target = std::filesystem::weakly_canonical(file, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        // A descriptor whose link cannot be read yields an empty path and is not counted.
        if (std::filesystem::read_symlink(e.path(), ec2) == target) ++n;
    }
    return n;
}

class ADOFixture : public ::testing::Test {
protected:
    // Each test starts from a fresh file in its own temporary folder holding rows a, b and c (ids
    // 1 to 3, scores 1.5, 2.5, 3.5, flag defaulting to 7), which later tests count on.
    void SetUp() override {
        // An empty path means no temporary folder exists; a fatal assert in SetUp keeps the test
        // body from running.
        ASSERT_FALSE(folder.path.empty());
        file = folder.File("test.db");
        dbtest::MakeDatabaseWith(file,
                                 "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, "
                                 "flag INTEGER DEFAULT 7);"
                                 "INSERT INTO t (name, score) VALUES ('a', 1.5), ('b', 2.5), ('c', 3.5);");
    }
    // A bare file path serves as the connection string; the failure message carries CADO's last
    // error.
    void Open() { ASSERT_EQ(ado.OpenDatabase(file.c_str(), "", ""), 1) << ado.GetLastError(); }
    // The reader's result is ignored, so at BOF or EOF this returns whatever the reader leaves in
    // v, an empty string per AnEmptyRecordsetIsAtBothEnds.
    std::string Name() const {
        std::string v;
        ado.GetFieldValue("name", v);
        return v;
    }

    TempFolder folder;
    std::string file;
    CADO ado;
};

// ---- connection ---------------------------------------------------------------------------

TEST_F(ADOFixture, ConnectionStringForms) {
    // A ';' in the path makes the quoted Data Source form necessary, since an unquoted ';' would
    // end the value.
    const std::string quoted = folder.File("semi;colon.db");
    dbtest::MakeDatabaseWith(quoted, "CREATE TABLE x (a);");
    // Each case pairs a connection text with the expected result of both OpenDatabase and IsOpen.
    struct Case {
        std::string text;
        int opens;
    } cases[] = {
        {std::string(CADO::connAccess) + file + ";Persist Security Info=False;Jet OLEDB:Database Password=rv417", 1},
        {"Data Source=" + file, 1},
        {"  data source = " + file + " ; password=secret", 1},
        {"Provider=SQLite;Data Source=" + file, 1},
        {file, 1},
        {"Data Source=\"" + quoted + "\";Mode=ReadWrite", 1},
        {std::string(CADO::connSQL) + file, 0},
        {std::string(CADO::connDSN) + "votes", 0},
        {std::string(CADO::connUDL) + file, 0},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=", 0},
        {"Data Source=\"" + file, 0},  // quote never closed
        {"", 0},
        {folder.File("missing.db"), 0},
        {"Data Source=" + folder.File("missing.db"), 0},
    };
    // A fresh CADO per case: the Access-style string, bare paths, lower case and spacing variants,
    // a Provider=SQLite prefix and a quoted source open; the SQL Server, DSN and UDL prefixes, an
    // empty or unclosed source and a missing file do not.
    for (const Case& c : cases) {
        CADO db;
        EXPECT_EQ(db.OpenDatabase(c.text.c_str(), "admin", "pw"), c.opens) << c.text;
        EXPECT_EQ(db.IsOpen(), c.opens) << c.text;
    }
    // Both missing-file cases must fail without leaving a new file behind.
    EXPECT_FALSE(std::filesystem::exists(folder.File("missing.db"))) << "a missing file must never be created";
    CADO db;
    // Null arguments must give 0 instead of crashing.
    EXPECT_EQ(db.OpenDatabase(nullptr, nullptr, nullptr), 0);
}

TEST_F(ADOFixture, AFileThatIsNotADatabaseDoesNotOpen) {
    const std::string text = folder.File("notes.txt");
    std::ofstream(text) << "this is not an SQLite database, just some text that is long enough to be looked at";
    // A text file must be refused, leave IsOpen at 0 and set a message in GetLastError.
    EXPECT_EQ(ado.OpenDatabase(text.c_str(), "", ""), 0);
    EXPECT_EQ(ado.IsOpen(), 0);
    EXPECT_NE(ado.GetLastError(), "");
}

TEST_F(ADOFixture, OpeningTwiceClosesTheFirstConnection) {
    const std::string second = folder.File("second.db");
    dbtest::MakeDatabaseWith(second, "CREATE TABLE other (a);");
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t"), 1);
    // At least one descriptor shows that the counting sees the open file, so the zero below means
    // the file was really released.
    EXPECT_GE(OpenDescriptorsOn(file), 1);
    ASSERT_EQ(ado.OpenDatabase(second.c_str(), "", ""), 1);
    // Opening a second file must close the first: no descriptor left on test.db, the recordset
    // count back to 0, and writes going to second.db only, where table t does not exist.
    EXPECT_EQ(OpenDescriptorsOn(file), 0) << "the first file is still open";
    EXPECT_EQ(ado.GetDatabasePath(), second);
    EXPECT_EQ(ado.GetRecordCount(), 0) << "the old recordset belonged to the first connection";
    EXPECT_EQ(ado.Execute("INSERT INTO other VALUES (1)"), 1);
    EXPECT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('x')"), 0);
}

TEST_F(ADOFixture, NothingWorksBeforeOpenOrAfterClear) {
    // The first round checks an object never opened, the second the same object after clear(), so
    // clear must bring back the same refusing state.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ado.Execute("CREATE TABLE y (a)"), 0);
        EXPECT_EQ(ado.OpenRecordset("SELECT 1"), 0);
        EXPECT_EQ(ado.BeginTrans(), 0);
        EXPECT_EQ(ado.CommitTrans(), 0);
        EXPECT_EQ(ado.RollbackTrans(), 0);
        EXPECT_EQ(ado.RefreshJetEngineData(), 0);
        EXPECT_EQ(ado.PrepareCommand("SELECT 1"), 0);
        EXPECT_EQ(ado.MoveFirst(), 0);
        EXPECT_EQ(ado.GetRecordCount(), 0);
        EXPECT_EQ(ado.IsEOF(), 0);
        int v = 9;
        // A failed read also resets the output to 0 rather than leaving the 9.
        EXPECT_EQ(ado.GetFieldValue(short{0}, v), 0);
        EXPECT_EQ(v, 0);
        Open();
        // RefreshJetEngineData returns 1 once a connection exists and 0 before.
        EXPECT_EQ(ado.RefreshJetEngineData(), 1);
        ado.clear();
        EXPECT_EQ(ado.IsOpen(), 0);
    }
    Open();  // clear() leaves the object ready for a new open
}

TEST_F(ADOFixture, BrokenSqlGivesZeroAndNoException) {
    Open();
    // Each malformed or null input must return 0 without throwing; the insert afterwards shows
    // that a failed statement leaves the connection usable.
    EXPECT_NO_THROW({
        EXPECT_EQ(ado.Execute("SELEC nothing FROM"), 0);
        EXPECT_NE(ado.GetLastError(), "");
        EXPECT_EQ(ado.OpenRecordset("SELECT * FROM no_such_table"), 0);
        EXPECT_EQ(ado.OpenRecordset("   "), 0);
        EXPECT_EQ(ado.OpenRecordset(nullptr), 0);
        EXPECT_EQ(ado.Execute(nullptr), 0);
        EXPECT_EQ(ado.PrepareCommand("insert into nowhere values (?)"), 0);
        EXPECT_EQ(ado.Find("name = ", 0), 0);
        EXPECT_EQ(ado.GetRecordCount(), 0);
    });
    EXPECT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('d')"), 1) << "the connection still works";
}

TEST_F(ADOFixture, ModeReadOpensReadOnly) {
    // Mode=Read in the connection string opens read-only: reads still work, and a write fails with
    // SQLITE_READONLY, a code callers can tell apart from a lock.
    ASSERT_EQ(ado.OpenDatabase(("Data Source=" + file + ";Mode=Read").c_str(), "", ""), 1);
    EXPECT_EQ(ado.IsReadOnly(), 1);
    EXPECT_EQ(ado.OpenRecordset("SELECT * FROM t"), 1);
    EXPECT_EQ(ado.GetRecordCount(), 3);
    EXPECT_EQ(ado.Execute("DELETE FROM t"), 0);
    EXPECT_EQ(ado.GetLastErrorCode(), SQLITE_READONLY);
}

TEST_F(ADOFixture, AWriteProtectedFileOpensReadOnly) {
    dbtest::ReadOnlyFile readOnly(file);
    // ReadOnlyFile write-protects the file for this scope; when Ok() says it could not, the test
    // is skipped instead of failing.
    if (!readOnly.Ok()) GTEST_SKIP() << dbtest::ReadOnlyFile::kSkipReason;
    Open();
    // Without Mode=Read, the object must notice the protection itself and report read-only.
    EXPECT_EQ(ado.IsReadOnly(), 1);
    EXPECT_EQ(ado.OpenRecordset("SELECT * FROM t"), 1);
    EXPECT_EQ(ado.Execute("DELETE FROM t"), 0);
}

TEST_F(ADOFixture, ALockHeldElsewhereFailsAfterTheBusyTimeout) {
    Open();
    EXPECT_EQ(ado.GetBusyTimeout(), CADO::kDefaultBusyTimeout);
    // A timeout of 0 makes a held lock fail at once, so the test does not wait; a negative value
    // is refused.
    ASSERT_EQ(ado.SetBusyTimeout(0), 1);
    EXPECT_EQ(ado.SetBusyTimeout(-1), 0);
    Connection other(file);
    // BEGIN IMMEDIATE on a second connection takes the write lock, so the insert must fail with
    // SQLITE_BUSY; after that COMMIT the same insert succeeds, showing the failure broke nothing.
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('x')"), 0);
    EXPECT_EQ(ado.GetLastErrorCode(), SQLITE_BUSY);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('x')"), 1);
}

TEST_F(ADOFixture, HasDatabaseMovedAfterTheFileIsDeletedOrReplaced) {
    Open();
    // HasDatabaseMoved compares the open file with what lies at its path now: after unlink it
    // gives 1, a new database at the same path still gives 1 because it is another file, and an
    // object never opened gives 0.
    EXPECT_EQ(ado.HasDatabaseMoved(), 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(ado.HasDatabaseMoved(), 1);
    dbtest::MakeDatabaseWith(file, "CREATE TABLE t (a);");
    EXPECT_EQ(ado.HasDatabaseMoved(), 1) << "another file at the same path";
    CADO closed;
    EXPECT_EQ(closed.HasDatabaseMoved(), 0);
}

// ---- recordsets and moves ---------------------------------------------------------------------

TEST_F(ADOFixture, NavigationOverThreeRows) {
    Open();
    // Rows a, b, c in id order, with four columns: id, name, score and flag.
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t ORDER BY id"), 1);
    EXPECT_EQ(ado.GetRecordCount(), 3);
    EXPECT_EQ(ado.GetFieldsCount(), 4);
    // Each step gives the move, its distance for Move, the expected return and where the cursor
    // should land. From a, three MoveNext reach EOF and return 1, and a fourth returns 0 and
    // stays; MovePrev from EOF lands on c. Move past either end stops at EOF or BOF and returns 1,
    // but Move(1) at EOF and Move(0) at BOF return 0, while Move(0) on a row returns 1.
    enum Step { First, Last, Next, Prev, MoveBy };
    struct Case {
        Step step;
        long by;
        int result;
        const char* name;  // current row, or "BOF" / "EOF"
    } steps[] = {
        {Next, 0, 1, "b"},     {Next, 0, 1, "c"},    {Next, 0, 1, "EOF"},    {Next, 0, 0, "EOF"},
        {Prev, 0, 1, "c"},     {First, 0, 1, "a"},   {Prev, 0, 1, "BOF"},    {Prev, 0, 0, "BOF"},
        {Next, 0, 1, "a"},     {Last, 0, 1, "c"},    {MoveBy, -2, 1, "a"},   {MoveBy, 5, 1, "EOF"},
        {MoveBy, 1, 0, "EOF"}, {MoveBy, -1, 1, "c"}, {MoveBy, -9, 1, "BOF"}, {MoveBy, 0, 0, "BOF"},
        {MoveBy, 2, 1, "b"},   {MoveBy, 0, 1, "b"},
    };
    EXPECT_EQ(Name(), "a");
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Case& c = steps[i];
        int r = 0;
        switch (c.step) {
            case First: r = ado.MoveFirst(); break;
            case Last: r = ado.MoveLast(); break;
            case Next: r = ado.MoveNext(); break;
            case Prev: r = ado.MovePrev(); break;
            case MoveBy: r = ado.Move(c.by); break;
        }
        EXPECT_EQ(r, c.result) << "step " << i;
        // EOF is checked before BOF, so an empty recordset would read as EOF.
        const std::string where = ado.IsEOF() ? "EOF" : ado.IsBOF() ? "BOF" : Name();
        EXPECT_EQ(where, c.name) << "step " << i;
    }
}

TEST_F(ADOFixture, AnEmptyRecordsetIsAtBothEnds) {
    // An empty result is at BOF and EOF at once: every move returns 0, a field read returns 0 and
    // empties the output, and the column count still comes from the query.
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t WHERE id > 100"), 1);
    EXPECT_EQ(ado.GetRecordCount(), 0);
    EXPECT_EQ(ado.IsBOF(), 1);
    EXPECT_EQ(ado.IsEOF(), 1);
    EXPECT_EQ(ado.MoveFirst(), 0);
    EXPECT_EQ(ado.MoveLast(), 0);
    EXPECT_EQ(ado.MoveNext(), 0);
    EXPECT_EQ(ado.MovePrev(), 0);
    std::string v = "x";
    EXPECT_EQ(ado.GetFieldValue("name", v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(ado.GetFieldsCount(), 4);
}

TEST_F(ADOFixture, FieldsNamesAndSizes) {
    Open();
    // NULL AS empty gives a column with no declared type and a NULL value.
    ASSERT_EQ(ado.OpenRecordset("SELECT id, name AS Label, score, flag, NULL AS empty FROM t ORDER BY id"), 1)
        << ado.GetLastError();
    EXPECT_EQ(ado.GetFieldName(1), "Label");
    EXPECT_EQ(ado.GetFieldName(9), "");
    // Names are matched without regard to case, so "label" finds the alias Label, and declType is
    // that of the table column behind it.
    const ADOField f = ado.GetField("label");  // names are case-insensitive
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(f.index, 1);
    EXPECT_EQ(f.declType, "TEXT");
    EXPECT_EQ(f.value.type, ADOVariant::vtText);
    EXPECT_FALSE(ado.GetField("no_such").valid);
    EXPECT_FALSE(ado.GetField(short{-1}).valid);
    // Sizes are byte lengths of the current value: 'a' is 1, an integer 8, a NULL 0. An unknown
    // name also gives 0, so 0 alone cannot tell a missing field from a NULL.
    EXPECT_EQ(ado.GetFieldSize("label"), 1);
    EXPECT_EQ(ado.GetFieldSize(short{0}), 8);
    EXPECT_EQ(ado.GetFieldSize("empty"), 0);
    EXPECT_EQ(ado.GetFieldSize("no_such"), 0);
    const ADOFields all = ado.GetFields();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[4].name, "empty");
    EXPECT_EQ(all[4].value.type, ADOVariant::vtNull);
}

// ---- rows --------------------------------------------------------------------------------------

TEST_F(ADOFixture, AddNewUpdateWritesARowWithItsDefaults) {
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t"), 1);
    // AddNew counts the new row at once (4 rows). After Update the row holds what the table filled
    // in, flag's default 7 and the next id 4, and a second connection sees it in the file.
    ASSERT_EQ(ado.AddNew(), 1);
    EXPECT_EQ(ado.GetRecordCount(), 4);
    EXPECT_EQ(ado.SetFieldValue("name", std::string("new")), 1);
    EXPECT_EQ(ado.SetFieldValue("score", 9.25), 1);
    ASSERT_EQ(ado.Update(), 1) << ado.GetLastError();
    int flag = 0, id = 0;
    EXPECT_EQ(ado.GetFieldValue("flag", flag), 1);
    EXPECT_EQ(flag, 7) << "the default is read back";
    EXPECT_EQ(ado.GetFieldValue("id", id), 1);
    EXPECT_EQ(id, 4);
    Connection check(file);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t WHERE name = 'new' AND score = 9.25 AND flag = 7"), 1);

    // Append adds an empty row too; moving off it writes it.
    ASSERT_EQ(ado.Append(), 1);
    ASSERT_EQ(ado.SetFieldValue(short{1}, std::string("appended")), 1);
    // Moving off a changed row must write it without an explicit Update.
    ASSERT_EQ(ado.MoveFirst(), 1);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t WHERE name = 'appended'"), 1);
}

TEST_F(ADOFixture, ChangingARowAndMovingOffWritesIt) {
    Open();
    // Only name and score are selected, without id, yet the change must reach the row with id 2.
    ASSERT_EQ(ado.OpenRecordset("SELECT name, score FROM t WHERE id >= 2 ORDER BY id"), 1);
    ASSERT_EQ(ado.SetFieldValue("name", std::string("B")), 1);
    ASSERT_EQ(ado.SetFieldValue("score", 20), 1);  // an INTEGER into a REAL column
    ASSERT_EQ(ado.MoveNext(), 1);
    Connection check(file);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t WHERE id = 2 AND name = 'B' AND score = 20.0"), 1);
    ASSERT_EQ(ado.MovePrev(), 1);
    ADOField score = ado.GetField("score");
    EXPECT_EQ(score.value.type, ADOVariant::vtReal) << "the column's affinity decides what is stored";
}

TEST_F(ADOFixture, DeletingInALoopEmptiesTheTable) {
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t WHERE name <> 'b'"), 1);
    ASSERT_EQ(ado.GetRecordCount(), 2);
    int deleted = 0;
    // Each Delete removes the current row, which stays current but has no values, and a second
    // Delete on it returns 0. After both rows go, the recordset counts 0 and reports BOF, while
    // row b remains in the file.
    while (!ado.IsEOF()) {
        ASSERT_EQ(ado.Delete(), 1);
        ++deleted;
        std::string v = "x";
        EXPECT_EQ(ado.GetFieldValue("name", v), 0) << "a deleted row has no values";
        EXPECT_EQ(ado.Delete(), 0) << "deleted already";
        ASSERT_EQ(ado.MoveNext(), 1);
    }
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(ado.GetRecordCount(), 0);
    EXPECT_EQ(ado.IsBOF(), 1);
    Connection check(file);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t"), 1);
}

TEST_F(ADOFixture, OnlySingleTableSelectsCanChangeRows) {
    Open();
    // Execute runs several statements given in one text. The view and the WITHOUT ROWID table are
    // sources with no rowid to write back to.
    ASSERT_EQ(ado.Execute("CREATE VIEW v AS SELECT * FROM t; CREATE TABLE u (k INTEGER PRIMARY KEY, w TEXT) "
                          "WITHOUT ROWID; INSERT INTO u VALUES (1, 'w');"),
              1);
    // Each of these opens and reads, but AddNew, a field write and Delete must all return 0:
    // computed columns, DISTINCT, GROUP BY, a join, a union, the view, the WITHOUT ROWID table, an
    // aliased table and a select with no table.
    const char* readOnly[] = {
        "SELECT name, score * 2 FROM t",
        "SELECT DISTINCT name FROM t",
        "SELECT name, count(*) FROM t GROUP BY name",
        "SELECT t.name FROM t JOIN t AS t2 ON t.id = t2.id",
        "SELECT name FROM t UNION SELECT name FROM t",
        "SELECT * FROM v",
        "SELECT * FROM u",
        "SELECT * FROM t AS alias",
        "SELECT 1",
    };
    for (const char* sql : readOnly) {
        ASSERT_EQ(ado.OpenRecordset(sql), 1) << sql;
        EXPECT_EQ(ado.AddNew(), 0) << sql;
        EXPECT_EQ(ado.SetFieldValue(short{0}, 1), 0) << sql;
        EXPECT_EQ(ado.Delete(), 0) << sql;
    }
    // Single-table selects stay writable even with WHERE, ORDER BY, LIMIT, quoted names or a
    // subquery in WHERE; each sets name to z on its first row and Update must succeed.
    const char* updatable[] = {
        "SELECT * FROM t",
        "select name, score from t where score > 1 order by score desc limit 2",
        "SELECT \"name\" FROM \"t\" WHERE name IN (SELECT name FROM t)",
    };
    for (const char* sql : updatable) {
        ASSERT_EQ(ado.OpenRecordset(sql), 1) << sql;
        EXPECT_EQ(ado.SetFieldValue("name", std::string("z")), 1) << sql;
        EXPECT_EQ(ado.Update(), 1) << sql << ": " << ado.GetLastError();
    }
}

// ---- Find ---------------------------------------------------------------------------------------

TEST_F(ADOFixture, FindForwardAndBackward) {
    Open();
    // Adds a name holding a quote (doubled, as SQL requires) and a capitalised one, giving ids 1
    // to 5.
    ASSERT_EQ(ado.Execute("INSERT INTO t (name, score) VALUES ('it''s', 4.5), ('Alpha', 5)"), 1);
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t ORDER BY id"), 1);  // a b c it's Alpha
    // Each case starts at the first row for a forward search (direction 0) or at the last for a
    // backward one. Criteria accept [bracketed] names, '' escapes, * as well as % in LIKE, and
    // both <> and !=; LIKE is case-sensitive here. A search that finds nothing still returns 1 and
    // stops at EOF or BOF, while malformed criteria return 0 and leave the cursor on a.
    struct Case {
        const char* criteria;
        int direction;
        bool fromLast;
        int result;
        const char* found;  // name, "EOF", "BOF"
    } cases[] = {
        {"name = 'c'", 0, false, 1, "c"},
        {"score > 2", 0, false, 1, "b"},
        {"score >= 4.5", 0, false, 1, "it's"},
        {"[score] < 2", 1, true, 1, "a"},
        {"name = 'it''s'", 0, false, 1, "it's"},
        {"name LIKE 'A*'", 0, false, 1, "Alpha"},
        {"name like 'al%'", 0, false, 1, "EOF"},  // texts compare byte by byte
        {"name LIKE '_'", 1, true, 1, "c"},
        {"id <> 1", 0, false, 1, "b"},
        {"id != 5", 1, true, 1, "it's"},
        {"name = 'zzz'", 0, false, 1, "EOF"},
        {"name = 'zzz'", 1, true, 1, "BOF"},
        {"name = 3", 0, false, 1, "EOF"},  // a number never matches a text
        {"name", 0, false, 0, "a"},
        {"name == 'a'", 0, false, 0, "a"},
        {"name = 'open", 0, false, 0, "a"},
        {"nosuch = 1", 0, false, 0, "a"},
        {"score > x", 0, false, 0, "a"},
        {"name LIKE 3", 0, false, 0, "a"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.fromLast ? ado.MoveLast() : ado.MoveFirst(), 1);
        EXPECT_EQ(ado.Find(c.criteria, c.direction), c.result) << c.criteria;
        const std::string where = ado.IsEOF() ? "EOF" : ado.IsBOF() ? "BOF" : Name();
        EXPECT_EQ(where, c.found) << c.criteria;
    }
    // The current row counts: a second Find stays put, MoveNext then goes on.
    ASSERT_EQ(ado.MoveFirst(), 1);
    // The current row is tested first, so from a the match is a itself.
    ASSERT_EQ(ado.Find("score > 1", 0), 1);
    EXPECT_EQ(Name(), "a");
    ASSERT_EQ(ado.MoveNext(), 1);
    ASSERT_EQ(ado.Find("score > 1", 0), 1);
    EXPECT_EQ(Name(), "b");
}

// ---- transactions -------------------------------------------------------------------------------

TEST_F(ADOFixture, NestedTransactionsCommitAndRollBack) {
    Open();
    Connection check(file);
    // With no transaction open, commit and rollback both return 0.
    EXPECT_EQ(ado.CommitTrans(), 0);
    EXPECT_EQ(ado.RollbackTrans(), 0);
    ASSERT_EQ(ado.BeginTrans(), 1);
    ASSERT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('outer')"), 1);
    // BeginTrans returns the new nesting level; rolling back the inner level undoes only the
    // 'inner' insert.
    ASSERT_EQ(ado.BeginTrans(), 2);
    ASSERT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('inner')"), 1);
    EXPECT_EQ(ado.GetTransLevel(), 2);
    ASSERT_EQ(ado.RollbackTrans(), 1);  // the inner level only
    EXPECT_EQ(ado.GetTransLevel(), 1);
    // check is a separate connection, so it sees only the three original rows until the outer
    // level commits.
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t"), 3) << "nothing visible before the commit";
    ASSERT_EQ(ado.CommitTrans(), 1);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t WHERE name = 'outer'"), 1);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t WHERE name = 'inner'"), 0);

    ASSERT_EQ(ado.BeginTrans(), 1);
    ASSERT_EQ(ado.Execute("DELETE FROM t"), 1);
    ASSERT_EQ(ado.RollbackTrans(), 1);
    // Four rows remain, the three originals plus 'outer': the DELETE was undone.
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM t"), 4);
    EXPECT_EQ(ado.GetTransLevel(), 0);

    // A COMMIT run through Execute ends the level count too.
    ASSERT_EQ(ado.BeginTrans(), 1);
    // CADO notices a raw COMMIT and sets the level to 0, so a following CommitTrans has nothing to
    // end and returns 0.
    ASSERT_EQ(ado.Execute("COMMIT"), 1);
    EXPECT_EQ(ado.GetTransLevel(), 0);
    EXPECT_EQ(ado.CommitTrans(), 0);
}

TEST_F(ADOFixture, ACommitRefusedForALockKeepsTheTransaction) {
    Open();
    ASSERT_EQ(ado.SetBusyTimeout(0), 1);
    ASSERT_EQ(ado.BeginTrans(), 1);
    ASSERT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('x')"), 1);
    Connection reader(file);
    ASSERT_EQ(reader.Exec("BEGIN; SELECT count(*) FROM t;"), SQLITE_OK);  // a shared lock (rollback journal)
    // With a zero timeout, the commit cannot get its exclusive lock while the reader holds a
    // shared one, so it returns 0. The level stays 1, so the same transaction commits once the
    // reader has ended.
    EXPECT_EQ(ado.CommitTrans(), 0);
    EXPECT_EQ(ado.GetTransLevel(), 1);
    ASSERT_EQ(reader.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(ado.CommitTrans(), 1);
    EXPECT_EQ(reader.Scalar("SELECT count(*) FROM t WHERE name = 'x'"), 1);
}

TEST_F(ADOFixture, PreparedCommandRunsManyTimes) {
    Open();
    // Prepared once; each ExecuteCommand binds the array to the ? marks in order. Ids 10 to 19
    // with flag at twice the id sum to 2 × 145 = 290, and the three refused calls add nothing.
    ASSERT_EQ(ado.PrepareCommand("INSERT INTO t (id, flag) VALUES (?, ?)"), 1);
    for (long long i = 10; i < 20; ++i) {
        const long long values[] = {i, i * 2};
        ASSERT_EQ(ado.ExecuteCommand(values, 2), 1);
    }
    const long long one[] = {1};
    // A count other than the statement's parameter count, or a null array, is refused.
    EXPECT_EQ(ado.ExecuteCommand(one, 1), 0) << "wrong parameter count";
    EXPECT_EQ(ado.ExecuteCommand(nullptr, 2), 0);
    const long long duplicate[] = {10, 0};
    EXPECT_EQ(ado.ExecuteCommand(duplicate, 2), 0) << "primary key taken";
    EXPECT_EQ(ado.GetLastErrorCode(), SQLITE_CONSTRAINT);
    Connection check(file);
    EXPECT_EQ(check.Scalar("SELECT sum(flag) FROM t WHERE id >= 10"), 290);
}

// ---- typed readers and writers -------------------------------------------------------------------

TEST_F(ADOFixture, TypedReadersFollowWhatSQLiteStores) {
    Open();
    // Column x has no declared type, so each value keeps the storage class it was inserted with:
    // integer, real, text, blob or NULL.
    ASSERT_EQ(ado.Execute("CREATE TABLE v (k TEXT, x);"
                          "INSERT INTO v VALUES ('int', 42), ('neg', -5), ('big', 1099511627776), "
                          "('real', 2.5), ('text', 'abc'), ('digits', '12'), ('blob', x'00FF10'), ('null', NULL), "
                          "('whole', 100.0), ('short+', 40000), ('int+', 3000000000)"),
              1);
    // Expected results of every typed reader per stored value. An integer converts only when it
    // fits, else 0: 40000 exceeds short, 3000000000 exceeds int, 1099511627776 exceeds both, and
    // -5 gives 0 as unsigned long. A real reads as 0 through every integer reader, even 100.0, and
    // text (even '12'), blob and NULL read as 0 for every number.
    struct Case {
        const char* key;
        int asInt;
        long asLong;
        unsigned long asULong;
        short asShort;
        double asDouble;
        const char* asText;
    } cases[] = {
        {"int", 42, 42, 42, 42, 42, "42"},
        {"neg", -5, -5, 0, -5, -5, "-5"},
        {"big", 0, 1099511627776L, 1099511627776UL, 0, 1099511627776.0, "1099511627776"},
        {"real", 0, 0, 0, 0, 2.5, "2.5"},
        {"text", 0, 0, 0, 0, 0, "abc"},
        {"digits", 0, 0, 0, 0, 0, "12"},
        {"blob", 0, 0, 0, 0, 0, "(bytes)"},
        {"null", 0, 0, 0, 0, 0, ""},
        {"whole", 0, 0, 0, 0, 100, "100.0"},
        {"short+", 40000, 40000, 40000, 0, 40000, "40000"},
        {"int+", 0, 3000000000L, 3000000000UL, 0, 3000000000.0, "3000000000"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ado.OpenRecordset(("SELECT x FROM v WHERE k = '" + std::string(c.key) + "'").c_str()), 1);
        // Each output starts at a value the reader must overwrite, so a reader that returned 1 but
        // left it alone would show.
        int i = -1;
        long l = -1;
        unsigned long ul = 1;
        short s = -1;
        float f = -1;
        double d = -1;
        std::string text = "?";
        EXPECT_EQ(ado.GetFieldValue(short{0}, i), 1) << c.key;
        EXPECT_EQ(ado.GetFieldValue("x", l), 1) << c.key;
        EXPECT_EQ(ado.GetFieldValue(short{0}, ul), 1) << c.key;
        // The name lookup ignores case here too: "X" finds x.
        EXPECT_EQ(ado.GetFieldValue("X", s), 1) << c.key;
        EXPECT_EQ(ado.GetFieldValue(short{0}, f), 1) << c.key;
        EXPECT_EQ(ado.GetFieldValue(short{0}, d), 1) << c.key;
        EXPECT_EQ(ado.GetFieldValue(short{0}, text), 1) << c.key;
        EXPECT_EQ(i, c.asInt) << c.key;
        EXPECT_EQ(l, c.asLong) << c.key;
        EXPECT_EQ(ul, c.asULong) << c.key;
        EXPECT_EQ(s, c.asShort) << c.key;
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.asDouble)) << c.key;
        EXPECT_DOUBLE_EQ(d, c.asDouble) << c.key;
        // The blob's string form holds raw bytes and is checked on its own below.
        if (std::string(c.key) != "blob") {
            EXPECT_EQ(text, c.asText) << c.key;
        }
    }
    ASSERT_EQ(ado.OpenRecordset("SELECT x FROM v WHERE k = 'blob'"), 1);
    std::string blob;
    ASSERT_EQ(ado.GetFieldValue(short{0}, blob), 1);
    // Reading a blob into a string copies every byte, including the zero byte.
    EXPECT_EQ(blob, std::string("\x00\xFF\x10", 3));
    int i = 7;
    // Index 3 is past the single column, so the read fails and zeroes the output.
    EXPECT_EQ(ado.GetFieldValue(short{3}, i), 0) << "no such field";
    EXPECT_EQ(i, 0);
}

TEST_F(ADOFixture, CharBufferNeverOverflowsAndCutsWholeCharacters) {
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT 'ab' AS s, '考试' AS cn"), 1);
    // The size counts the ending zero. With 3, 'ab' fits and returns 1; with 2 only 'a' fits, the
    // result is 0 and the byte after the zero stays untouched. '考试' is 6 bytes of UTF-8, 3 per
    // character; with room for 5 the cut would fall inside the second character, so only '考' is
    // kept.
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(ado.GetFieldValue(short{0}, buffer, 3), 1);
    EXPECT_STREQ(buffer, "ab");
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(ado.GetFieldValue(short{0}, buffer, 2), 0);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(buffer[2], 'Z');
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(ado.GetFieldValue("cn", buffer, 6), 0);  // 6 bytes of text, room for 5
    EXPECT_STREQ(buffer, "考");
    EXPECT_EQ(ado.GetFieldValue("cn", buffer, 7), 1);
    EXPECT_STREQ(buffer, "考试");
    // A zero size or a null buffer returns 0.
    EXPECT_EQ(ado.GetFieldValue("cn", buffer, 0), 0);
    EXPECT_EQ(ado.GetFieldValue("cn", nullptr, 7), 0);
}

TEST_F(ADOFixture, BinaryReadsIntoABufferOfGivenLength) {
    Open();
    // On return, length holds the value's byte count. A 5-byte blob is copied into 8 bytes; into 4
    // it fails, reports the 5 it needs and copies nothing. Text is read as its bytes (3), while an
    // integer and a NULL return 1 with length 0.
    ASSERT_EQ(ado.OpenRecordset("SELECT x'0102030405' AS b, 'txt' AS t, 12 AS n, NULL AS z"), 1);
    unsigned char data[8] = {};
    long length = sizeof data;
    EXPECT_EQ(ado.GetFieldValue("b", data, length), 1);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(data[4], 5);
    length = 4;
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(ado.GetFieldValue("b", data, length), 0) << "too small";
    EXPECT_EQ(length, 5);
    EXPECT_EQ(data[0], 0xEE) << "nothing copied";
    length = sizeof data;
    EXPECT_EQ(ado.GetFieldValue("t", data, length), 1);
    EXPECT_EQ(length, 3);
    for (const char* name : {"n", "z"}) {
        length = sizeof data;
        EXPECT_EQ(ado.GetFieldValue(name, data, length), 1) << name;
        EXPECT_EQ(length, 0) << name;
    }
}

TEST_F(ADOFixture, DatesFromTextUnixSecondsAndJulianDays) {
    Open();
    // One row of date forms: ISO text with and without seconds or time and with a T separator, a
    // day that does not exist, a plain word, Unix seconds 0, Julian day 2440587.5, NULL, text with
    // fractional seconds, and Unix seconds before 1970.
    ASSERT_EQ(ado.OpenRecordset("SELECT '2024-02-29 13:45:10', '2024-02-29T13:45', '2024-02-29', "
                                "'2023-02-29', 'soon', 0, 2440587.5, NULL, '2024-01-02 03:04:05.678', "
                                "1709214310, -86400"),
              1);
    const ADODateTime valid(2024, 2, 29, 13, 45, 10);
    // Integers are read as Unix seconds, so 0 is 1970-01-01 and -86400 the day before; the real
    // 2440587.5 is the Julian day of that same midnight. The .678 fraction does not appear in the
    // expected value. For invalid dates only the status is compared.
    struct Case {
        short index;
        ADODateTime expected;
    } cases[] = {
        {0, valid},
        {1, ADODateTime(2024, 2, 29, 13, 45, 0)},
        {2, ADODateTime(2024, 2, 29)},
        {3, ADODateTime(2023, 2, 29)},  // no such day: invalid
        {4, ADODateTime(0, 0, 0)},      // invalid
        {5, ADODateTime(1970, 1, 1)},
        {6, ADODateTime(1970, 1, 1)},
        {7, ADODateTime::Null()},
        {8, ADODateTime(2024, 1, 2, 3, 4, 5)},
        {9, ADODateTime(2024, 2, 29, 13, 45, 10)},
        {10, ADODateTime(1969, 12, 31)},
    };
    for (const Case& c : cases) {
        ADODateTime got;
        EXPECT_EQ(ado.GetFieldValue(c.index, got), 1) << c.index;
        EXPECT_EQ(got.status, c.expected.status) << c.index;
        if (c.expected.IsValid()) {
            EXPECT_EQ(got, c.expected) << c.index;
        }
    }
}

TEST_F(ADOFixture, WritersStoreTheMatchingSQLiteTypes) {
    Open();
    // The columns of w have no declared type, so each value keeps the storage class its writer
    // chose, which typeof then reports.
    ASSERT_EQ(ado.Execute("CREATE TABLE w (a, b, c, d, e, f, g, h, i)"), 1);
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM w"), 1);
    ASSERT_EQ(ado.AddNew(), 1);
    const unsigned char bytes[] = {0, 1, 2};
    EXPECT_EQ(ado.SetFieldValue("a", 5), 1);
    EXPECT_EQ(ado.SetFieldValue("b", 6L), 1);
    EXPECT_EQ(ado.SetFieldValue("c", short{7}), 1);
    EXPECT_EQ(ado.SetFieldValue("d", std::string("text")), 1);
    EXPECT_EQ(ado.SetFieldValue("e", bytes, 3L), 1);
    EXPECT_EQ(ado.SetFieldValue("f", 1.5f), 1);
    EXPECT_EQ(ado.SetFieldValue("g", 2.25), 1);
    EXPECT_EQ(ado.SetFieldValue("h", ADODateTime(2021, 6, 7, 8, 9, 10)), 1);
    EXPECT_EQ(ado.SetFieldValue("i", ADODateTime::Null()), 1);
    // An invalid date (February 30), a null byte pointer and an unknown column are each refused
    // with 0; the final check still finds i NULL from the write before.
    EXPECT_EQ(ado.SetFieldValue("i", ADODateTime(2021, 2, 30)), 0) << "an invalid date is refused";
    EXPECT_EQ(ado.SetFieldValue("e", nullptr, 3L), 0);
    EXPECT_EQ(ado.SetFieldValue("nope", 1), 0);
    ASSERT_EQ(ado.Update(), 1);
    Connection check(file);
    EXPECT_EQ(check.Scalar("SELECT count(*) FROM w WHERE typeof(a)='integer' AND typeof(b)='integer' AND "
                           "typeof(c)='integer' AND d='text' AND typeof(e)='blob' AND length(e)=3 AND f=1.5 AND "
                           "g=2.25 AND h='2021-06-07 08:09:10' AND i IS NULL"),
              1);
}

TEST(ADOText, VariantToString) {
    ADODateTime bad(2021, 13, 1);
    struct Case {
        ADOVariant value;
        const char* text;
    } cases[] = {
        {ADOVariant(), ""},
        {ADOVariant::Null(), ""},
        {ADOVariant::Integer(-42), "-42"},
        {ADOVariant::Integer(std::numeric_limits<long long>::max()), "9223372036854775807"},
        {ADOVariant::Real(2.0 / 3.0), "0.66667"},
        {ADOVariant::Real(-1.5), "-1.50000"},
        {ADOVariant::Text("考试"), "考试"},
        {ADOVariant::Blob(std::string("\x01\x02", 2)), ""},
        {ADOVariant::Date(ADODateTime(2020, 11, 28, 9, 5, 0)), "2020-11-28 09:05:00"},
        {ADOVariant::Date(bad), "Invalid DateTime"},
        {ADOVariant::Date(ADODateTime::Null()), ""},
    };
    // Empty, NULL and blob values give empty text; reals print with five decimals (2/3 as
    // 0.66667); a valid date prints as YYYY-MM-DD hh:mm:ss, one with month 13 as "Invalid
    // DateTime", and a null date as empty text.
    for (const Case& c : cases) EXPECT_EQ(CADO::VariantToString(c.value), c.text);
    // Fixed notation of 1e300 has 301 digits, then the point and five decimals: 301 + 1 + 5 = 307
    // characters.
    EXPECT_EQ(CADO::VariantToString(ADOVariant::Real(1e300)).size(), 307u) << "a huge double is printed whole";
}

// ---- keys -----------------------------------------------------------------------------------

TEST(ADOKeys, IdPlusOne) {
    // Adds one to a decimal text of any length. Leading zeros are kept where no carry runs past
    // them (007 gives 008, 0099 gives 0100), 999 grows to 1000, and empty text counts as 0 and
    // gives 1. A sign, a space, a point or any other non-digit fails with 0 and an empty result.
    struct Case {
        std::string in;
        int result;
        std::string out;
    } cases[] = {
        {"", 1, "1"},
        {"0", 1, "1"},
        {"9", 1, "10"},
        {"199", 1, "200"},
        {"999", 1, "1000"},
        {"007", 1, "008"},
        {"0099", 1, "0100"},
        {"1234567890123456789", 1, "1234567890123456790"},      // 19 digits
        {"9999999999999999999", 1, "10000000000000000000"},     // 19 nines: 20 digits out
        {std::string(30, '9'), 1, "1" + std::string(30, '0')},  // any length works
        {"12a", 0, ""},
        {" 1", 0, ""},
        {"-1", 0, ""},
        {"1.5", 0, ""},
        {"+1", 0, ""},
    };
    // The string form and the buffer form run on every case and must agree.
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(CADO::IdPlusOne(out, c.in), c.result) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        char buffer[64];
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(CADO::IdPlusOne(buffer, sizeof buffer, c.in.c_str()), c.result) << c.in;
        EXPECT_STREQ(buffer, c.out.c_str()) << c.in;
    }
    char small[4];
    EXPECT_EQ(CADO::IdPlusOne(small, sizeof small, "998"), 1);
    EXPECT_STREQ(small, "999");
    // A buffer too small for the result ends up empty, not holding part of the number.
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(CADO::IdPlusOne(small, sizeof small, "999"), 0) << "\"1000\" and its zero need 5 bytes";
    EXPECT_STREQ(small, "");
    EXPECT_EQ(CADO::IdPlusOne(nullptr, 8, "1"), 0);
    EXPECT_EQ(CADO::IdPlusOne(small, 0, "1"), 0);
    // A null input is treated like empty text and gives "1".
    EXPECT_EQ(CADO::IdPlusOne(small, sizeof small, nullptr), 1);
    EXPECT_STREQ(small, "1");
}

// ---- sharing between copies ---------------------------------------------------------------------

TEST_F(ADOFixture, CopiesShareTheConnectionAndTheRecordset) {
    Open();
    ASSERT_EQ(ado.OpenRecordset("SELECT * FROM t ORDER BY id"), 1);
    {
        // A copy made by construction shares the connection and cursor, so moving it moves the
        // original; an assigned copy does the same.
        CADO copy(ado);
        EXPECT_EQ(copy.GetRecordCount(), 3);
        ASSERT_EQ(copy.MoveNext(), 1);
        EXPECT_EQ(Name(), "b") << "moving the copy moves the original";
        CADO assigned;
        assigned = ado;
        ASSERT_EQ(assigned.MoveNext(), 1);
        EXPECT_EQ(Name(), "c");
    }
    // The copies are gone; the original's connection stays open.
    EXPECT_EQ(ado.IsOpen(), 1);
    EXPECT_EQ(ado.Execute("INSERT INTO t (name) VALUES ('still')"), 1);
    // Destroying the copies left the connection open, but clear() on any sharer closes it for all
    // and releases every descriptor on the file.
    CADO other(ado);
    other.clear();  // an explicit clear closes for every sharer
    EXPECT_EQ(ado.IsOpen(), 0);
    EXPECT_EQ(OpenDescriptorsOn(file), 0);
}

TEST_F(ADOFixture, TheTextConstructorMakesAWorkingObject) {
    // The text argument has no effect on opening a file later.
    CADO db("ignored");
    ASSERT_EQ(db.OpenDatabase(file.c_str(), "", ""), 1);
    EXPECT_EQ(db.OpenRecordset("SELECT count(*) FROM t"), 1);
    long n = 0;
    EXPECT_EQ(db.GetFieldValue(short{0}, n), 1);
    EXPECT_EQ(n, 3);
    // trace_com_error records its two texts as "source: description" in the last error.
    db.trace_com_error("source", "description");
    EXPECT_EQ(db.GetLastError(), "source: description");
    // InitializeObject returns 1 and leaves nothing open, closing the connection opened above.
    EXPECT_EQ(db.InitializeObject(), 1);
    EXPECT_EQ(db.IsOpen(), 0) << "fresh objects, nothing open";
}

}  // namespace
