#pragma once

// TLVDb: the local result store, an SQLite file with one table, KS_XUANZE, in
// which the engine files exam choice answers (one row per answer, repeats
// included). The engine never creates the file; the project ships the SQL that
// does (sql/TLVDb.sql) and the build puts a fresh TLVDb.db beside the programs.
//
// Every operation takes the store's own lock for its whole run, so the work
// thread's filing and an owner's clearing never meet in the database. Nothing
// here is called with another engine lock held.
//
// Failures. The file is in WAL mode with synchronous=NORMAL, and a frame's
// rows go in with one transaction. A file locked by another connection waits
// kBusyTimeoutMs at most; a read-only file, one that has vanished (deleted or
// replaced at its path while open: SQLite would go on writing to the deleted
// file), or any other failure gives up at once. The first failure of a streak
// is logged and shown; later ones are not, until a filing succeeds again. Rows
// that could not be filed are kept (the oldest dropped beyond kMaxPendingRows,
// logged) and filed, in order, with the next successful frame; the file is
// opened again when the failure was not a lock, so a file put back at the path
// is used. A clear that failed is owed: it is carried out first, in the same
// transaction as the next filing. Messages are shown and log lines written
// after the store's lock is released.

#include <cstddef>
#include <memory>
#include <string>

#include "delvocore/DelvoExport.h"

class CADO;

class DELVOCORE_API TLVDb {
public:
    TLVDb();
    ~TLVDb();
    TLVDb(const TLVDb&) = delete;
    TLVDb& operator=(const TLVDb&) = delete;

    // The database file. Empty, the default, means TLVDb.db in the folder of
    // the running program. Takes effect at the next InitTLVDb.
    void SetPath(const std::string& path);
    std::string GetPath() const;

    // Opens the file (closing what was open): 1 when open. A missing file shows
    // "TLVDb不存在", one that does not open "打开TLVDb失败!" (caption "错误").
    // With `clear` every row is deleted; when that fails and
    // `showClearFailure` is set, "初始化清空TLVDb失败" is shown.
    int InitTLVDb(int clear, int showClearFailure);
    // Deletes every row when `mode` is a session kind that files answers (the
    // store text of the kind is logged first); other kinds delete nothing.
    // Rows queued in an open frame are dropped too.
    void ClearTLVData(int mode);
    // Files one row. Between BeginFrame and EndFrame the row is queued and
    // filed with the others of the frame in one transaction at EndFrame.
    // Nothing happens while the store is not open.
    void InsertKSXuanze(int mode, unsigned short sessionId, unsigned short serial, unsigned short question, int mask);
    void BeginFrame();
    void EndFrame();
    void CloseTLVDb();
    int IsOpened() const;
    // Rows taken but not yet in the file: the rows of an open frame, and rows
    // whose filing failed (kept, at most kMaxPendingRows, for the next
    // successful filing).
    size_t PendingRows() const;

    static constexpr size_t kMaxPendingRows = 100000;
    // How long a filing waits for another connection's lock, in ms; once a
    // filing has failed, later tries do not wait at all until one succeeds.
    static constexpr int kBusyTimeoutMs = 100;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
