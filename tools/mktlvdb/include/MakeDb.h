#pragma once

// Creates an SQLite database file from an SQL script. Used by the mktlvdb
// program (which the build runs to put TLVDb.db beside the programs) and by
// tests that need a store of their own.

#include <string>

namespace mktlvdb {

// Creates `dbPath` from the statements in the file `sqlPath`. The file is
// built under a temporary name beside `dbPath` and renamed into place, so a
// failure leaves nothing behind and a reader never sees half a file. An
// existing `dbPath` is never touched: the result is then 2. 1 when created;
// 0 on failure, with `error` telling why.
int MakeDatabase(const std::string& sqlPath, const std::string& dbPath, std::string& error);

}  // namespace mktlvdb
