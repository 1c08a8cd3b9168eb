// The school-wide store against a real PostgreSQL server (tests/support/PgServer.h,
// started by the program on 127.0.0.1).
//
// (a) Filing: 20,000 records handed to a ResultStore and waited for until the
//     database has taken them all (spool, batches of 500 in one INSERT each,
//     spool delete), beside the same rows inserted by a plain libpq loop: one
//     INSERT per row, one transaction per 500 rows. The "bytes" of the
//     throughput counters are rows. Goal: the store at least half as fast.
// (b) The work thread: a class of 2,000 simulated keypads (gatewaysim,
//     in-process) answers a vote all at once over UDP; records per second
//     from the vote's sending to the last record's delivery to the host's
//     callback 5, with SetBromResultStore on and off (runs alternating, see
//     MakePairs). Goal: within 10 %.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "PgServer.h"
#include "benchmark/benchmark.h"
#include "bromhub/bromhub.h"
#include "gatewaysim/Simulator.h"
#include "schoolstore/ResultStore.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRows = 20000;
constexpr int kRowsPerTransaction = 500;
constexpr size_t kKeypads = 2000;
constexpr auto kDeadline = 30s;

pgtest::PgServer* g_pg = nullptr;
std::string g_spoolFolder;

bool Exec(PGconn* conn, const char* sql) {
    PGresult* res = PQexec(conn, sql);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    return ok;
}

// An empty table before each run (the schema made by the store's own SQL).
bool ResetTable() {
    PGconn* conn = PQconnectdb(g_pg->ConnInfo().c_str());
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    const bool ok = PQstatus(conn) == CONNECTION_OK && Exec(conn, schoolstore::SchoolSchemaSql()) &&
                    Exec(conn, "TRUNCATE tally_answer");
    PQfinish(conn);
    return ok;
}

schoolstore::StoreRecord Row(int i) {
    schoolstore::StoreRecord r;
    r.receivedUs = 1765000000000000LL + i;
    r.room = "Room 12";
    r.gateway = "88-201128-1";
    r.sessionId = 300;
    r.sessionKind = 0x21;
    r.sessionStartedUs = 1765000000000000LL;
    r.keypad = i % 60000;
    r.keypadId = "88-200101-" + std::to_string(i % 60000);
    r.tlvType = 0x31;
    r.value = "question " + std::to_string(i / 60000 + 1) + ": options 1,3";
    r.question = i / 60000 + 1;
    return r;
}

void BM_FilingThroughTheStore(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!ResetTable()) return state.SkipWithError("cannot empty the table");
        schoolstore::StoreOptions options;
        options.uri = g_pg->Uri();
        options.spoolPath = g_spoolFolder + "/spool-" + std::to_string(run++) + ".db";
        std::string why;
        auto store = schoolstore::ResultStore::Open(options, why);
        if (!store) return state.SkipWithError(why.c_str());
        std::vector<schoolstore::StoreRecord> rows;
        rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i) rows.push_back(Row(i));
        state.ResumeTiming();
        for (auto& r : rows) store->Add(std::move(r));
        if (!store->WaitIdle(kDeadline)) return state.SkipWithError("the store did not finish in time");
        state.PauseTiming();
        if (store->Status().filed != static_cast<uint64_t>(kRows)) return state.SkipWithError("rows missing");
        store->Close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kRows);
}

void BM_FilingThroughAPlainLibpqLoop(benchmark::State& state) {
    const char* sql =
        "INSERT INTO tally_answer (record_uid, received_at, room, gateway, session_id, session_kind,"
        " session_started, keypad, keypad_id, tlv_type, value, question)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (record_uid) DO NOTHING";
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!ResetTable()) return state.SkipWithError("cannot empty the table");
        ++run;
        state.ResumeTiming();
        PGconn* conn = PQconnectdb(g_pg->ConnInfo().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            PQfinish(conn);
            return state.SkipWithError("no connection");
        }
        bool ok = true;
        for (int i = 0; ok && i < kRows; ++i) {
            if (i % kRowsPerTransaction == 0) ok = Exec(conn, "BEGIN");
            // The same text the store sends.
            const schoolstore::StoreRecord r = Row(i);
            const std::string uid = "loop-" + std::to_string(run) + "-" + std::to_string(i);
            const std::string received = "2025-12-06 05:46:40." + std::to_string(100000 + i % 900000) + "+00";
            const std::string sid = std::to_string(r.sessionId), kind = std::to_string(r.sessionKind),
                              keypad = std::to_string(r.keypad), type = std::to_string(r.tlvType),
                              question = std::to_string(*r.question);
            const char* values[12] = {uid.c_str(),        received.c_str(), r.room.c_str(),   r.gateway.c_str(),
                                      sid.c_str(),        kind.c_str(),     received.c_str(), keypad.c_str(),
                                      r.keypadId.c_str(), type.c_str(),     r.value.c_str(),  question.c_str()};
            PGresult* res = PQexecParams(conn, sql, 12, nullptr, values, nullptr, nullptr, 0);
            ok = PQresultStatus(res) == PGRES_COMMAND_OK;
            PQclear(res);
            if (ok && (i % kRowsPerTransaction == kRowsPerTransaction - 1 || i == kRows - 1)) ok = Exec(conn, "COMMIT");
        }
        PQfinish(conn);
        if (!ok) return state.SkipWithError("an insert failed");
    }
    state.SetBytesProcessed(state.iterations() * kRows);
}

// ---- (b) the work thread with the store on and off ------------------------------------------------

struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    bool registered = false;
    std::vector<bool> seen = std::vector<bool>(kKeypads + 1, false);
    size_t delivered = 0;
    Clock::time_point last{};
};
Tally* g_tally = nullptr;

void OnRegister(uintptr_t, const char*, const char*, const char*, const char*) {
    std::lock_guard<std::mutex> guard(g_tally->lock);
    g_tally->registered = true;
    g_tally->changed.notify_all();
}

void OnResult(uintptr_t, unsigned short, unsigned char type, const void* record16) {
    if (type != BROM_TLV_VOTE) return;
    BromVoteRecord_ vote;
    std::memcpy(&vote, record16, sizeof vote);
    std::lock_guard<std::mutex> guard(g_tally->lock);
    const unsigned serial = vote.DevID.serial;
    if (serial == 0 || serial > kKeypads || g_tally->seen[serial]) return;
    g_tally->seen[serial] = true;
    g_tally->last = Clock::now();
    if (++g_tally->delivered == kKeypads) g_tally->changed.notify_all();
}

// One burst: seconds from the vote to the last delivery; < 0 on failure.
double BurstRun(bool store) {
    gatewaysim::Config c;
    c.keypads.count = kKeypads;
    c.keypads.first = {0x58, 20, 1, 1, 1};
    c.keypads.answerWindow = 0ms;
    c.keypads.seed = 11;
    c.logLimit = 1000;
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    gatewaysim::Simulator sim(c);
    if (!sim.Start()) return -1;
    Tally tally;
    g_tally = &tally;
    const uintptr_t server = CreateBromServer(1);
    Registercallback(server, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&OnRegister));
    Registercallback(server, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&OnResult));
    double seconds = -1;
    if ((!store || SetBromResultStore(server, g_pg->Uri().c_str()) == 1) &&
        OpenBromUDPServer(server, "127.0.0.1", 0, "127.0.0.1", sim.BoundPort()) == 1) {
        std::unique_lock<std::mutex> guard(tally.lock);
        if (tally.changed.wait_for(guard, kDeadline, [&] { return tally.registered; })) {
            guard.unlock();
            const auto start = Clock::now();
            if (SndSetSessionVote(server, 5, 0, 4, nullptr) != 0) {
                guard.lock();
                if (tally.changed.wait_for(guard, kDeadline, [&] { return tally.delivered == kKeypads; }))
                    seconds = std::chrono::duration<double>(tally.last - start).count();
            }
        }
    }
    if (store) {
        // Filing goes on after the measured span; wait for it so that runs do not overlap.
        BromStoreStatus_ st{};
        const auto end = Clock::now() + kDeadline;
        while (GetBromResultStoreStatus(server, &st) == 1 && st.Spooled > 0 && Clock::now() < end)
            std::this_thread::sleep_for(10ms);
    }
    CloseBromServer(server);
    DestoryBromServer(server);
    sim.Stop();
    g_tally = nullptr;
    return seconds;
}

// The runs with the store off and on alternate (off, on, off, on, ...), made
// all at once when the first of the two benchmarks starts, so that a change
// of the machine's load during the program touches both alike. Each
// benchmark's iterations then report their side's runs in order.
constexpr int kPairs = 15;  // 3 iterations x 5 repetitions
std::vector<double> g_off, g_on;
bool g_pairsFailed = false;

void MakePairs() {
    if (!g_off.empty() || g_pairsFailed) return;
    for (int i = 0; i < kPairs && !g_pairsFailed; ++i) {
        const double off = BurstRun(false), on = BurstRun(true);
        g_pairsFailed = off <= 0 || on <= 0;
        g_off.push_back(off);
        g_on.push_back(on);
    }
}

void Burst(benchmark::State& state, bool store) {
    MakePairs();
    if (g_pairsFailed) return state.SkipWithError("the class did not finish");
    static size_t nextOff = 0, nextOn = 0;
    size_t& next = store ? nextOn : nextOff;
    const std::vector<double>& runs = store ? g_on : g_off;
    for (auto _ : state) state.SetIterationTime(runs[next++ % runs.size()]);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeypads));
}

void BM_WorkThreadStoreOff(benchmark::State& state) { Burst(state, false); }
void BM_WorkThreadStoreOn(benchmark::State& state) { Burst(state, true); }

BENCHMARK(BM_FilingThroughTheStore)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilingThroughAPlainLibpqLoop)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkThreadStoreOff)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkThreadStoreOn)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    pgtest::PgServer pg;
    if (!pg.Ok()) {
        std::fprintf(stderr, "bench_schoolstore: %s\n", pg.Error().c_str());
        return 1;
    }
    g_pg = &pg;
    g_spoolFolder = pg.Folder() + "/spools";
    std::filesystem::create_directories(g_spoolFolder);
    // The vote server's spool and Open.ini go to a folder of the run's own.
    setenv("TALLY_HOME", g_spoolFolder.c_str(), 1);
    const int status =
        benchratio::RunWithRatios(argc, argv,
                                  {.ratios = {{"store rows/s / plain libpq loop rows/s (500 rows per transaction)",
                                               "BM_FilingThroughTheStore/iterations:3/real_time",
                                               "BM_FilingThroughAPlainLibpqLoop/iterations:3/real_time", 0.50, 1.0},
                                              {"work thread records/s, store on / store off (median of 5)",
                                               "BM_WorkThreadStoreOn/iterations:3/repeats:5/manual_time",
                                               "BM_WorkThreadStoreOff/iterations:3/repeats:5/manual_time", 0.90, 1.0}},
                                   .baseline = ""});
    g_pg = nullptr;
    return status;
}
