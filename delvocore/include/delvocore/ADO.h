#pragma once

// CADO: one database connection with one command and one current recordset,
// over SQLite 3. The local result store (TLVDb.h) uses it; the rest of the
// class is a general record-access API for host programs. No member throws:
// failures give 0, an empty text or a cleared output.
//
// Sharing and threads. A copy shares the connection, the command and the
// recordset with the original (moving in one moves the other; clear() or a
// new OpenDatabase on one closes them for both) and copies the record count.
// Destroying a copy only gives up its share: the connection closes when its
// last sharer is gone. One CADO, together with its copies, is used by one
// thread at a time; nothing inside is locked.
//
// ---- Connection strings (OpenDatabase) -------------------------------------
// Accepted, keys case-insensitive, pairs separated by ';', a value may be
// quoted with "..." or '...' (a quote inside doubled) when it holds ';':
//   "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<path>;..."  (connAccess)
//   "Provider=SQLite;Data Source=<path>"  or just  "Data Source=<path>"
//   "<path>"  (a bare path: a text that begins with '/' or '.', or holds
//              neither '=' nor ';')
// "Mode=Read" opens the file read-only (ADO's keyword); other Mode values
// open it for reading and writing. Passwords ("Jet OLEDB:Database Password",
// "Password", the user and password arguments) and every other key are
// accepted and ignored: SQLite files carry no password. Refused with 0:
// another provider (connSQL "Provider=SQL Server;..."), "DSN=" (connDSN),
// "FILE NAME=" (connUDL), an empty Data Source.
//
// The file is never created: a missing file gives 0, and so does a file that
// is not an SQLite database. A file the process may not write opens
// read-only (reads work, every write gives 0); IsReadOnly() tells. Every
// connection waits at most GetBusyTimeout() ms (default 1,000) for a lock
// another connection holds, then the operation fails with 0.
//
// ---- Recordsets ---------------------------------------------------------
// OpenRecordset runs the SQL text and keeps every row it gives (a client-side
// cursor): the record count is exact, every move is possible, and the
// recordset does not hold the database open for reading. Positions run from
// BOF (before the first row) to EOF (after the last); a fresh recordset stands
// on its first row, or on BOF and EOF at once when empty. MoveNext at EOF and
// MovePrev at BOF fail (0); moving off the last or first row reaches EOF or
// BOF; MoveFirst/MoveLast on an empty set fail; Move(n) stops at BOF or EOF,
// and Move(0) needs a current row.
//
// Rows. A recordset can change its table only when it comes from a
// single-table SELECT of the form
//   SELECT <columns> FROM <table> [WHERE ...] [ORDER BY ...] [LIMIT ...]
// (no DISTINCT, GROUP BY, HAVING, JOIN, compound SELECT) on a table with
// rowids, and every column is a column of that table (no expression). Rows are
// found again by rowid. AddNew and Append add an empty row (every field NULL)
// at the end and stand on it; SetFieldValue changes the current row's copy;
// Update writes a new row with INSERT (the fields set, defaults for the rest,
// then the row is read back) or a changed one with UPDATE by rowid. Moving off
// a changed row updates it first, as ADO does (a failure keeps the position
// and gives 0). Delete deletes the current row by rowid at once; the position
// stays on the deleted row (reading it gives 0) until the next move, which
// skips deleted rows, so "while (!IsEOF()) { Delete(); MoveNext(); }" empties
// the set. Other recordsets are read-only: AddNew, Append, Update, Delete and
// SetFieldValue give 0.
//
// Find(criteria, direction) searches from the current row (included):
// direction 1 backward, any other value forward. Not found: the position is
// BOF (backward) or EOF (forward), and the result is still 1. Criteria grammar:
//   <field> <op> <value>
//   field: a column name (case-insensitive), optionally in [brackets]
//   op:    =  <>  !=  <  <=  >  >=  LIKE   (LIKE is case-insensitive as a word)
//   value: a number (123, -4.5, 1e3) or a quoted text ('it''s')
//   LIKE:  a quoted text; '*' or '%' stand for any run, '_' or '?' for one byte
// Numbers compare with INTEGER and REAL fields by value; texts compare with
// TEXT fields byte by byte; any other pairing (NULL included) never matches.
// A criteria text outside the grammar, or an unknown field, gives 0 and the
// position does not change.
//
// ---- Field values -----------------------------------------------------------
// SQLite stores each value as NULL, INTEGER (64 bits), REAL (double), TEXT
// or BLOB. The readers return 1 when the field of the current row was read,
// whatever it held, and 0 (output cleared) without a recordset, a current row
// or such a field:
//   int, short:     INTEGER in the type's range: its value; anything else 0
//                   (an INTEGER out of range, REAL, TEXT, BLOB, NULL)
//   long:           INTEGER: its value; else 0
//   unsigned long:  INTEGER >= 0: its value; else 0
//   float, double:  INTEGER or REAL: the value; else 0
//   std::string:    SQLite's text form: INTEGER in decimal, REAL as SQLite
//                   prints it ("%!.15g", e.g. "2.5", "100.0"), TEXT and BLOB
//                   their bytes, NULL ""
//   char buffer:    the same text, cut at a UTF-8 character boundary to fit
//                   `capacity` with its terminating zero; a cut text gives 0
//   binary:         `length` in: the buffer's capacity; out: the value's byte
//                   count. TEXT and BLOB: their bytes; NULL, INTEGER, REAL: 0
//                   bytes. A buffer too small receives nothing and gives 0.
//   ADODateTime:    TEXT "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" (or 'T' as the
//                   separator): that time; INTEGER: Unix seconds (UTC, as
//                   SQLite's 'unixepoch'); REAL: a Julian day number (as
//                   SQLite's julianday()); NULL: status null; anything else:
//                   status invalid. All still give 1.
// The writers store: int, long, short as INTEGER; float, double as REAL; text
// as TEXT; binary as BLOB (a null pointer with length 0: an empty BLOB);
// a valid date as TEXT "YYYY-MM-DD HH:MM:SS", a null date as NULL (an invalid
// one is refused with 0).
//
// VariantToString: NULL and empty ""; INTEGER "%lld"; REAL "%.5f"; TEXT the
// text; BLOB "" (like any type without a text form); a date
// "%Y-%m-%d %H:%M:%S", "Invalid DateTime" when invalid, "" when null.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "delvocore/DelvoExport.h"

// A calendar date and time without a time zone, to the second.
struct DELVOCORE_API ADODateTime {
    enum Status { valid = 0, invalid = 1, null = 2 };
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
    Status status = valid;

    ADODateTime() = default;
    // Valid when every part is in range (year 100..9999, a day that exists).
    ADODateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);
    static ADODateTime Null();
    bool IsValid() const { return status == valid; }
    bool operator==(const ADODateTime&) const = default;
};

// One value as SQLite stores it, or a date handed in by a caller.
struct DELVOCORE_API ADOVariant {
    enum Type { vtEmpty, vtNull, vtInteger, vtReal, vtText, vtBlob, vtDate };
    Type type = vtEmpty;
    long long integer = 0;
    double real = 0;
    std::string bytes;  // vtText and vtBlob
    ADODateTime date;   // vtDate

    static ADOVariant Null();
    static ADOVariant Integer(long long v);
    static ADOVariant Real(double v);
    static ADOVariant Text(std::string v);
    static ADOVariant Blob(std::string v);
    static ADOVariant Date(const ADODateTime& v);
};

// One field of the open recordset. `valid` is false for a field that does not
// exist; `value` and `actualSize` are those of the current row (empty and 0
// without a current row).
struct ADOField {
    bool valid = false;
    short index = -1;
    std::string name;      // as the recordset names it
    std::string declType;  // the column's declared type ("" for an expression)
    ADOVariant value;      // the current row's value
    long actualSize = 0;   // GetFieldSize
};
using ADOFields = std::vector<ADOField>;

struct ADOConnection;
struct ADOCommand;
struct ADORecordset;
struct ADOParameter;

class DELVOCORE_API CADO {
public:
    // Prefixes for building connection strings (see above for what opens).
    static constexpr const char* connAccess = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=";
    static constexpr const char* connDSN = "DSN=";
    static constexpr const char* connSQL = "Provider=SQL Server;Data Source=";
    static constexpr const char* connUDL = "FILE NAME=";
    static constexpr int kDefaultBusyTimeout = 1000;  // ms

    // ---- life -----------------------------------------------------------------
    // Creates the connection, command, recordset and parameter objects (the
    // text form creates the first three and ignores the text).
    CADO();
    explicit CADO(const char* ignored);
    CADO(const CADO& other);
    CADO& operator=(const CADO& other);
    // Gives up this object's shares; whatever no other copy shares is closed.
    virtual ~CADO();
    // Creates fresh objects (the old shares are released). 1.
    int InitializeObject();
    // Closes and releases the recordset and the connection, releases the
    // command and the parameter, record count 0. The objects are made again
    // by the next OpenDatabase.
    void clear();

    // ---- connection ------------------------------------------------------------
    // Closes what was open, then opens the database that `connection` names.
    // 1 when open.
    int OpenDatabase(const char* connection, const char* user, const char* password);
    int IsOpen() const;
    int IsReadOnly() const;
    std::string GetDatabasePath() const;  // "" when not open
    // How long a statement waits for another connection's lock, in ms (0: not
    // at all). Applies now and to later connections. 1 when set.
    int SetBusyTimeout(int milliseconds);
    int GetBusyTimeout() const;
    // 1 when the open file has been deleted, renamed or replaced at its path
    // since it was opened (SQLite goes on writing to the old file then); 0 when
    // it is still in place; 0 without a connection.
    int HasDatabaseMoved() const;
    // The text of the last failure of this object ("" when none), and the
    // SQLite result code of its connection at that moment (SQLITE_BUSY 5,
    // SQLITE_READONLY 8, ...; 0 when no connection was involved).
    std::string GetLastError() const;
    int GetLastErrorCode() const;

    // ---- recordset --------------------------------------------------------------
    int OpenRecordset(const char* sql);
    long GetRecordCount() const;
    long GetFieldsCount() const;
    int IsEOF() const;
    int IsBOF() const;

    // ---- navigation -----------------------------------------------------------------
    int MoveFirst();
    int MoveLast();
    int MovePrev();
    int MoveNext();
    int Move(long records);

    // ---- rows ---------------------------------------------------------------------------
    int AddNew();
    int Append();
    int Update();
    int Delete();

    // ---- statements --------------------------------------------------------------
    // Runs the SQL text (one statement or several separated by ';') on the
    // open connection. 1 when every statement ran.
    int Execute(const char* sql);
    // A prepared command: the SQL text (one statement, '?' for parameters) is
    // compiled once and run many times with ExecuteCommand, which binds
    // `count` integers to the parameters in order. PrepareCommand 1 when
    // compiled; ExecuteCommand 1 when the statement ran. Reopening the
    // database drops the compiled command.
    int PrepareCommand(const char* sql);
    int ExecuteCommand(const long long* values, int count);

    // ---- search -------------------------------------------------------------------
    int Find(const char* criteria, int direction);

    // ---- transactions -------------------------------------------------------------
    // BeginTrans returns the new nesting level (1 for the outermost, which is a
    // transaction; inner levels are savepoints), 0 on failure. CommitTrans and
    // RollbackTrans end the innermost level: 1 on success, 0 without an open
    // level or when SQLite refuses (a commit refused for a lock leaves the
    // transaction open, so it can be committed or rolled back later).
    long BeginTrans();
    int CommitTrans();
    int RollbackTrans();
    long GetTransLevel() const;

    // ---- fields ------------------------------------------------------------------------
    ADOFields GetFields() const;
    ADOField GetField(short index) const;
    ADOField GetField(const std::string& name) const;
    std::string GetFieldName(short index) const;
    // The current value's size in bytes: TEXT and BLOB their length, INTEGER
    // and REAL 8, NULL 0; 0 also without such a field or a current row.
    long GetFieldSize(short index) const;
    long GetFieldSize(const std::string& name) const;

    // ---- read (see the conversion rules above) ------------------------------------
    int GetFieldValue(short index, std::string& value) const;
    int GetFieldValue(const std::string& name, std::string& value) const;
    int GetFieldValue(short index, char* buffer, size_t capacity) const;
    int GetFieldValue(const std::string& name, char* buffer, size_t capacity) const;
    int GetFieldValue(short index, int& value) const;
    int GetFieldValue(const std::string& name, int& value) const;
    int GetFieldValue(short index, long& value) const;
    int GetFieldValue(const std::string& name, long& value) const;
    int GetFieldValue(short index, unsigned long& value) const;
    int GetFieldValue(const std::string& name, unsigned long& value) const;
    int GetFieldValue(short index, short& value) const;
    int GetFieldValue(const std::string& name, short& value) const;
    int GetFieldValue(short index, float& value) const;
    int GetFieldValue(const std::string& name, float& value) const;
    int GetFieldValue(short index, double& value) const;
    int GetFieldValue(const std::string& name, double& value) const;
    int GetFieldValue(short index, unsigned char* data, long& length) const;
    int GetFieldValue(const std::string& name, unsigned char* data, long& length) const;
    int GetFieldValue(short index, ADODateTime& value) const;
    int GetFieldValue(const std::string& name, ADODateTime& value) const;

    // ---- write --------------------------------------------------------------------------
    int SetFieldValue(short index, int value);
    int SetFieldValue(const std::string& name, int value);
    int SetFieldValue(short index, long value);
    int SetFieldValue(const std::string& name, long value);
    int SetFieldValue(short index, short value);
    int SetFieldValue(const std::string& name, short value);
    int SetFieldValue(short index, const std::string& value);
    int SetFieldValue(const std::string& name, const std::string& value);
    int SetFieldValue(short index, const void* data, long length);
    int SetFieldValue(const std::string& name, const void* data, long length);
    int SetFieldValue(short index, float value);
    int SetFieldValue(const std::string& name, float value);
    int SetFieldValue(short index, double value);
    int SetFieldValue(const std::string& name, double value);
    int SetFieldValue(short index, const ADODateTime& value);
    int SetFieldValue(const std::string& name, const ADODateTime& value);

    // ---- text ----------------------------------------------------------------------------
    static std::string VariantToString(const ADOVariant& value);

    // ---- keys ----------------------------------------------------------------------------
    // Adds 1 to a decimal number held as text: "" gives "1", "199" "200",
    // "999" "1000", "007" "008" (the width is kept unless a carry adds a
    // digit). Any number of digits works. A text holding anything but ASCII
    // digits is refused: 0 and an empty output. The buffer form also gives 0
    // ("" when it has room) when the result and its zero do not fit.
    static int IdPlusOne(char* out, size_t capacity, const char* text);
    static int IdPlusOne(std::string& out, const std::string& text);

    // ---- engine ---------------------------------------------------------------------------
    // Nothing to refresh over SQLite (every connection sees committed data at
    // its next statement): 1 with an open connection, 0 without.
    int RefreshJetEngineData();

    // ---- errors ---------------------------------------------------------------------------
    // Where the wrapper would trace an error. Prints nothing; the text is kept
    // for GetLastError.
    void trace_com_error(const char* source, const char* description) const;

private:
    int ReadValue(short index, const ADOVariant*& value) const;
    short IndexOf(const std::string& name) const;
    int WriteValue(short index, ADOVariant value);
    int LeaveRow();

    std::shared_ptr<ADORecordset> m_recordset;
    std::shared_ptr<ADOCommand> m_command;
    std::shared_ptr<ADOConnection> m_connection;
    std::shared_ptr<ADOParameter> m_parameter;
    long m_recordCount = 0;
    mutable std::string m_lastError;
    mutable int m_lastErrorCode = 0;
};
