/*
 * Builds an SQLite file from an SQL script under a mkstemp name beside the target, then hard-links
 * it into place and drops the temporary name. After mkstemp succeeds, every return path unlinks
 * the temporary name. Returns 2 when the target already exists, whether before the build or by the
 * time of the link.
 */
#include "MakeDb.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace mktlvdb {

int MakeDatabase(const std::string& sqlPath, const std::string& dbPath, std::string& error) {
    error.clear();
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link at dbPath counts as existing.
    if (::lstat(dbPath.c_str(), &st) == 0) return 2;

    std::ifstream in(sqlPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + sqlPath;
        return 0;
    }
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::string temp = dbPath + ".tmp-XXXXXX";
    // mkstemp replaces the six X characters in place, which needs the string's writable buffer.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + dbPath + ": " + std::strerror(errno);
        return 0;
    }
    ::close(fd);

    sqlite3* db = nullptr;
    // No create flag is passed: mkstemp already made the empty file, and SQLite opens an empty
    // file as a new database.
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The most specific text wins: the exec message, then the handle's own message, then the
    // generic text for the code.
    if (rc != SQLITE_OK) error = message ? message : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_free(message);
    // A close failure is reported only when nothing failed before it.
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
        rc = SQLITE_ERROR;
        error = "cannot close " + temp;
    }
    if (rc != SQLITE_OK) {
        ::unlink(temp.c_str());
        return 0;
    }
    ::chmod(temp.c_str(), 0644);  // mkstemp made it 0600
    // link() refuses to replace a file that appeared meanwhile, where rename()
    // would overwrite it.
    const int linked = ::link(temp.c_str(), dbPath.c_str());
    // errno is saved before unlink can overwrite it.
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (linkErrno == EEXIST) return 2;
        error = "cannot create " + dbPath + ": " + std::strerror(linkErrno);
        return 0;
    }
    return 1;
}

}  // namespace mktlvdb
