// Cost of one log record, Writestr of an ordinary progress line, from one and
// two threads, next to a baseline that does the same work by hand: snprintf of
// the line with a localtime stamp and one write(2) under a std::mutex, to a
// file opened the same way (O_APPEND, O_CLOEXEC) in the same directory.
// Also the cost of a record whose kind the output mask excludes (goal: under
// 10 ns, read from the table's Time column).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchRatio.h"
#include "iportlink/Log.h"

namespace {

constexpr const char* kTitle = "信息";
constexpr const char* kText = "收到TLV数据报文,并回应网关!";

std::string g_dir;
std::string g_logPath;
int g_baselineFd = -1;
std::mutex g_baselineLock;
size_t g_recordLength = 0;  // the same for both: "[stamp][title]text\r\n"

// The baseline: format the whole line, then write it under a lock.
void BaselineRecord() {
    char line[256];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    const int n = snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d][%s]%s\r\n", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTitle, kText);
    std::lock_guard<std::mutex> lock(g_baselineLock);
    if (write(g_baselineFd, line, static_cast<size_t>(n)) != n) abort();
}

// Keeps the files from growing without end between runs; the writers
// append, so emptying them under their feet is harmless.
void EmptyFiles(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    if (truncate(g_logPath.c_str(), 0) != 0 || ftruncate(g_baselineFd, 0) != 0) state.SkipWithError("truncate");
}

void BM_LogWritestr(benchmark::State& state) {
    EmptyFiles(state);
    for (auto _ : state) CLog::Writestr(0, CLog::LOG_general, kTitle, kText);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_recordLength));
}
BENCHMARK(BM_LogWritestr)->Threads(1)->Threads(2)->UseRealTime();

void BM_SnprintfWrite(benchmark::State& state) {
    EmptyFiles(state);
    for (auto _ : state) BaselineRecord();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_recordLength));
}
BENCHMARK(BM_SnprintfWrite)->Threads(1)->Threads(2)->UseRealTime();

// The output mask holds LOG_general only: heartbeat records are dropped.
void BM_LogMaskedOut(benchmark::State& state) {
    for (auto _ : state) CLog::Writestr(0, CLog::LOG_HEART, kTitle, kText);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_recordLength));
}
BENCHMARK(BM_LogMaskedOut);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/bench_log.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = dir;
    g_logPath = g_dir + "/kvl.log";
    g_baselineFd = open((g_dir + "/baseline.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    CLog::SetLogOutMask(CLog::LOG_general);
    CLog::AfxInitLog(dir, "kvl.log");
    // One record of each, to learn the record's length and check that both
    // write the same bytes but for the stamp.
    CLog::Writestr(0, CLog::LOG_general, kTitle, kText);
    BaselineRecord();
    const uintmax_t logged = std::filesystem::file_size(g_logPath);
    const uintmax_t baseline = std::filesystem::file_size(g_dir + "/baseline.log");
    if (g_baselineFd < 0 || logged == 0 || logged != baseline) {
        fprintf(stderr, "bench_log: set-up failed (log %ju bytes, baseline %ju bytes)\n", logged, baseline);
        return 1;
    }
    g_recordLength = static_cast<size_t>(logged);

    const int result = benchratio::RunWithRatios(
        argc, argv,
        {
            .ratios =
                {
                    {"Writestr / snprintf+write, 1 thread", "BM_LogWritestr/real_time/threads:1",
                     "BM_SnprintfWrite/real_time/threads:1", 0.9, 0},
                    {"Writestr / snprintf+write, 2 threads", "BM_LogWritestr/real_time/threads:2",
                     "BM_SnprintfWrite/real_time/threads:2", 0.9, 0},
                },
            .baseline = "BM_SnprintfWrite/real_time/threads:1",
        });

    CLog::AfxUnInitLog();
    close(g_baselineFd);
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
    return result;
}
