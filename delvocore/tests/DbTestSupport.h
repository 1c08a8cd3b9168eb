#pragma once

// Temporary folders with SQLite files for the database tests: each test has
// its own folder, removed at its end, and its own store made from the
// project's SQL (never the shared bin/TLVDb.db, as tests run in parallel).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MakeDb.h"

namespace dbtest {

class TempFolder {
public:
    TempFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "tally-db-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

// A store made from sql/TLVDb.sql at `file`.
inline void MakeStore(const std::string& file) {
    std::string error;
    ASSERT_EQ(mktlvdb::MakeDatabase(TALLY_TLVDB_SQL, file, error), 1) << error;
}

// A database file made by running `sql` (created when missing).
inline void MakeDatabaseWith(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A connection of the test's own, beside the code under test.
class Connection {
public:
    explicit Connection(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }
    ~Connection() { sqlite3_close(m_db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ok() const { return m_db != nullptr; }
    int Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    // The first column of the first row as an integer (-1 when none).
    long long Scalar(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }
    sqlite3* Handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// Makes a file impossible to write for this process while it lives: a mode
// without write permission, or, for a process that may write any file (root),
// the immutable attribute. Ok() is false when neither works here.
class ReadOnlyFile {
public:
    static constexpr const char* kSkipReason =
        "this process may write any file, and the immutable attribute cannot be set on this file system";

    explicit ReadOnlyFile(std::string file) : m_file(std::move(file)) {
        if (::chmod(m_file.c_str(), 0444) != 0) return;
        if (::access(m_file.c_str(), W_OK) != 0) {
            m_ok = true;
            return;
        }
        m_immutable = m_ok = SetImmutable(true);
    }
    ~ReadOnlyFile() { Undo(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool Ok() const { return m_ok; }
    void Undo() {
        if (m_immutable) SetImmutable(false);
        m_immutable = false;
        ::chmod(m_file.c_str(), 0644);
    }

private:
    bool SetImmutable(bool on) {
        const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::string m_file;
    bool m_ok = false;
    bool m_immutable = false;
};

}  // namespace dbtest
