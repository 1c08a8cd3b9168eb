// Filing exam choice answers: the local result store (TLVDb) taking frames of
// ten rows, each frame in a transaction of its own, against the same rows
// inserted by plain SQLite with one prepared statement, once inside one
// transaction for the whole run and once with a transaction per frame of ten
// (which shows what the store itself adds). All files are in WAL mode with
// synchronous=NORMAL, in a temporary folder of their own. Throughput is in
// rows (20 bytes each for the ratio table).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "MakeDb.h"
#include "delvocore/TLVDb.h"

namespace {

constexpr int kRowsPerFrame = 10;
constexpr int64_t kRowBytes = 5 * 4;  // five integer columns

std::string TempFolder() {
    static const std::string folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "tally-bench-filing-XXXXXX").string();
        return ::mkdtemp(name.data()) ? name : std::string();
    }();
    return folder;
}

// A fresh store file for one benchmark run.
std::string FreshStore(const char* name) {
    const std::string file = TempFolder() + "/" + name;
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ec);
    std::string error;
    if (mktlvdb::MakeDatabase(TALLY_TLVDB_SQL, file, error) != 1) return {};
    return file;
}

void BM_TLVDbFrames(benchmark::State& state) {
    const std::string file = FreshStore("store.db");
    TLVDb store;
    store.SetPath(file);
    if (file.empty() || !store.InitTLVDb(1, 0)) {
        state.SkipWithError("no store");
        return;
    }
    unsigned short serial = 1;
    for (auto _ : state) {
        store.BeginFrame();
        for (int i = 0; i < kRowsPerFrame; ++i)
            store.InsertKSXuanze(0x21, 5, serial, static_cast<unsigned short>(i + 1), 1 << (i % 16));
        store.EndFrame();
        ++serial;
    }
    if (store.PendingRows() != 0) state.SkipWithError("rows left unfiled");
    store.CloseTLVDb();
    state.SetItemsProcessed(state.iterations() * kRowsPerFrame);
    state.SetBytesProcessed(state.iterations() * kRowsPerFrame * kRowBytes);
}

// Plain SQLite with a prepared statement; `perFrame`: a transaction per frame
// of ten rows (what the store does), else one for the whole run.
void PlainSQLite(benchmark::State& state, bool perFrame) {
    const std::string file = FreshStore(perFrame ? "plain-frames.db" : "plain.db");
    sqlite3* db = nullptr;
    if (file.empty() || sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        state.SkipWithError("no database");
        return;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    auto run = [&state](sqlite3_stmt* s) {
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        if (!ok) state.SkipWithError("BEGIN or COMMIT failed");
    };
    if (!perFrame) run(begin);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into KS_XUANZE(sessionmode,sessionid,devsn,tihao,MultiSelValueBit) VALUES "
                       "(?,?,?,?,?)",
                       -1, &insert, nullptr);
    unsigned short serial = 1;
    bool failed = false;
    for (auto _ : state) {
        if (perFrame) run(begin);
        for (int i = 0; i < kRowsPerFrame; ++i) {
            sqlite3_bind_int64(insert, 1, 0x21);
            sqlite3_bind_int64(insert, 2, 5);
            sqlite3_bind_int64(insert, 3, serial);
            sqlite3_bind_int64(insert, 4, i + 1);
            sqlite3_bind_int64(insert, 5, 1 << (i % 16));
            failed |= sqlite3_step(insert) != SQLITE_DONE;
            sqlite3_reset(insert);
        }
        if (perFrame) run(commit);
        ++serial;
    }
    if (!perFrame) run(commit);
    sqlite3_finalize(insert);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    if (failed) state.SkipWithError("insert failed");
    state.SetItemsProcessed(state.iterations() * kRowsPerFrame);
    state.SetBytesProcessed(state.iterations() * kRowsPerFrame * kRowBytes);
}

void BM_PlainSQLiteOneTransaction(benchmark::State& state) { PlainSQLite(state, false); }
void BM_PlainSQLiteFrameTransactions(benchmark::State& state) { PlainSQLite(state, true); }

BENCHMARK(BM_TLVDbFrames)->UseRealTime();
BENCHMARK(BM_PlainSQLiteOneTransaction)->UseRealTime();
BENCHMARK(BM_PlainSQLiteFrameTransactions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int result = benchratio::RunWithRatios(
        argc, argv,
        {.ratios = {{"TLVDb rows/s (frames of 10) / plain SQLite, one transaction", "BM_TLVDbFrames/real_time",
                     "BM_PlainSQLiteOneTransaction/real_time", 0.5, 0.8},
                    // What the store adds to the cost of a transaction per frame.
                    {"TLVDb rows/s / plain SQLite, a transaction per frame", "BM_TLVDbFrames/real_time",
                     "BM_PlainSQLiteFrameTransactions/real_time", 0.8, 0.9}},
         .baseline = ""});
    std::error_code ec;
    if (!TempFolder().empty()) std::filesystem::remove_all(TempFolder(), ec);
    return result;
}
