// A class of 2,000 simulated keypads (gatewaysim, in-process) answers one vote
// within one second over UDP on 127.0.0.1, through the vote server C API
// (bromhub: CreateBromServer, callback 5, OpenBromUDPServer,
// SndSetSessionVote); beside it, in the same run, the same class through a
// DelvoInteraction driven directly (the engine the C API wraps).
//
// Measured, the same way for both: records delivered per second over the span
// from the first data frame (stamped where the simulated gateway sends it) to
// the last record's delivery (stamped in the record callback), and each
// record's delay from its data frame's first send to its delivery. The ratio
// of the two rates shows what the C API layer costs on top of the engine.
// With the class's answers spread over a second, both rates follow the
// class's pace; the burst pair (every keypad answers at once, records going
// out as fast as the gateway sends them) shows the layers' own pace. In a
// burst the gateway sends its frames before its frame hook runs, so there the
// span runs from the vote's sending to the last delivery instead, and the
// per-record delays are not shown.
//
// Checked on every run, and printed at the end: every keypad's answer
// delivered exactly once (counts of delivered, duplicated and missing), every
// data frame acknowledged, nothing lost.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BenchFrames.h"
#include "BenchRatio.h"
#include "benchmark/benchmark.h"
#include "bromhub/bromhub.h"
#include "delvocore/DelvoInteraction.h"
#include "delvocore/Session.h"
#include "gatewaysim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kKeypads = 2000;
constexpr auto kDeadline = 20s;  // a run that takes longer has failed
constexpr uint8_t kSessionId = 5;
// The vote: flags 0, highest key 4, numbers (what SndSetSessionVote(.., 0, 4, null) sends).
const unsigned char kVoteRecord[3] = {0x00, 4, 0};

gatewaysim::Config ClassConfig(std::chrono::milliseconds answerWindow) {
    gatewaysim::Config c;
    c.keypads.count = kKeypads;
    c.keypads.first = {0x58, 20, 1, 1, 1};  // serials 1 .. kKeypads
    c.keypads.answerWindow = answerWindow;
    c.keypads.seed = 11;
    c.logLimit = 1000;
    // The gateway learns the receiver's address from its first frame (the
    // activation of the open) and registers then.
    c.followSender = true;
    c.registerAtStart = false;
    c.registerRepeat = 100ms;
    return c;
}

// What the checks and figures of one run found.
struct RunResult {
    bool ok = false;
    const char* error = "";
    size_t delivered = 0, duplicates = 0, missing = 0, strays = 0;
    uint64_t framesSent = 0, framesAcked = 0, framesResent = 0, framesGivenUp = 0, recordsSent = 0, recordsAcked = 0;
    double spanMs = 0;                                      // first data frame sent to the last delivery
    double spanFromVoteMs = 0;                              // vote sent to the last delivery
    double delayP50Ms = 0, delayP99Ms = 0, delayMaxMs = 0;  // data frame sent to the record's delivery
    double RecordsPerSecond() const { return spanMs > 0 ? static_cast<double>(delivered) * 1000.0 / spanMs : 0; }
};

std::vector<RunResult> g_engineRuns, g_capiRuns, g_engineBurstRuns, g_capiBurstRuns;

using benchframe::ForEachRecordSerial;

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// The deliveries of one run, from whichever thread delivers.
class Tally {
public:
    Tally() : m_deliveries(kKeypads + 1), m_sentAt(kKeypads + 1) {
        for (auto& d : m_deliveries) d.store(0);
        for (auto& t : m_sentAt) t.store(0);
        m_delaysMs.reserve(kKeypads);
    }

    void Registered() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_registered = true;
        }
        m_changed.notify_all();
    }
    // One vote record of the session, by keypad serial (host order).
    void Delivered(uint16_t serial) {
        const auto now = Clock::now();
        if (serial == 0 || serial > kKeypads) {
            ++m_strays;
            return;
        }
        m_deliveries[serial].fetch_add(1);
        const int64_t sent = m_sentAt[serial].load();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (sent != 0) m_delaysMs.push_back(static_cast<double>(now.time_since_epoch().count() - sent) / 1e6);
            m_last = now;
            ++m_delivered;
        }
        m_changed.notify_all();
    }
    void Stray() { ++m_strays; }
    void VoteSent() { m_vote.store(Now()); }
    // Stamped by the gateway's frame hook: the frame and each of its records.
    void DataFrameSent(const gatewaysim::Bytes& frame) {
        const int64_t now = Now();
        int64_t none = 0;
        m_first.compare_exchange_strong(none, now);
        if (frame.size() < gatewaysim::kFrameOverhead) return;
        ForEachRecordSerial(frame.data() + gatewaysim::kHeaderSize, frame.size() - gatewaysim::kFrameOverhead,
                            [&](unsigned serial) {
                                if (serial == 0 || serial > kKeypads) return;
                                int64_t unset = 0;
                                m_sentAt[serial].compare_exchange_strong(unset, now);
                            });
    }

    bool WaitRegistered(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return m_registered; });
    }
    bool WaitAll(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return m_delivered >= kKeypads; });
    }

    void Fill(RunResult& r) {
        for (size_t s = 1; s <= kKeypads; ++s) {
            const int n = m_deliveries[s].load();
            r.delivered += n > 0 ? 1 : 0;
            r.duplicates += n > 1 ? static_cast<size_t>(n - 1) : 0;
            r.missing += n == 0 ? 1 : 0;
        }
        r.strays = m_strays.load();
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point first{Clock::duration(m_first.load())};
        r.spanMs = std::chrono::duration<double, std::milli>(m_last - first).count();
        const Clock::time_point vote{Clock::duration(m_vote.load())};
        r.spanFromVoteMs = std::chrono::duration<double, std::milli>(m_last - vote).count();
        std::vector<double> d = m_delaysMs;
        std::sort(d.begin(), d.end());
        if (!d.empty()) {
            r.delayP50Ms = d[d.size() / 2];
            r.delayP99Ms = d[static_cast<size_t>(0.99 * static_cast<double>(d.size() - 1))];
            r.delayMaxMs = d.back();
        }
    }

private:
    std::vector<std::atomic<int>> m_deliveries;  // by serial
    std::vector<std::atomic<int64_t>> m_sentAt;  // by serial: first send of its data frame, ns
    std::vector<double> m_delaysMs;
    std::atomic<size_t> m_strays{0};
    std::atomic<Clock::rep> m_first{0};
    std::atomic<Clock::rep> m_vote{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_registered = false;
    size_t m_delivered = 0;
    Clock::time_point m_last{};
};

// How a run reaches the class: open on the gateway's port, start the vote,
// close. Each returns false when it failed.
struct Receiver {
    std::function<bool(uint16_t gatewayPort)> open;
    std::function<bool()> vote;
    std::function<void()> close;
};

RunResult RunClass(Tally& tally, const Receiver& receiver, std::chrono::milliseconds answerWindow) {
    RunResult r;
    gatewaysim::Simulator sim(ClassConfig(answerWindow));
    sim.SetFrameHook([&tally](const gatewaysim::FrameRecord& f) {
        if (f.direction == gatewaysim::FrameRecord::Direction::kSent && f.command == gatewaysim::cmd::kData)
            tally.DataFrameSent(f.bytes);
    });
    if (!sim.Start()) return r.error = "the simulated gateway did not start", r;
    const auto deadline = Clock::now() + kDeadline;
    if (!receiver.open(sim.BoundPort())) return r.error = "the receiver did not open", r;
    if (!tally.WaitRegistered(deadline)) {
        receiver.close();
        return r.error = "no registration", r;
    }
    tally.VoteSent();
    if (!receiver.vote()) {
        receiver.close();
        return r.error = "the vote was not sent", r;
    }
    const bool all = tally.WaitAll(deadline);
    // Wait for the last acknowledgements to reach the gateway, so that a
    // duplicate would have come by now.
    sim.WaitFor([](const gatewaysim::Observed& o) { return o.dataFramesWaiting == 0; },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    const gatewaysim::Observed o = sim.Snapshot();
    receiver.close();
    sim.Stop();

    r.framesSent = o.dataFramesSent;
    r.framesAcked = o.dataFramesAcked;
    r.framesResent = o.dataFramesResent;
    r.framesGivenUp = o.dataFramesGivenUp;
    r.recordsSent = o.recordsSent;
    r.recordsAcked = o.recordsAcked;
    tally.Fill(r);
    if (!all) return r.error = "not every answer was delivered in time", r;
    if (r.duplicates || r.missing || r.strays) return r.error = "answers delivered twice, not at all or astray", r;
    if (r.framesAcked != r.framesSent || r.framesGivenUp || r.recordsAcked != kKeypads || r.recordsSent != kKeypads)
        return r.error = "data frames left unacknowledged", r;
    r.ok = true;
    return r;
}

// fromVote: the span from the vote's sending (bursts).
void Report(benchmark::State& state, std::vector<RunResult>& runs, const std::function<RunResult()>& run,
            bool fromVote = false) {
    for (auto _ : state) {
        RunResult r = run();
        runs.push_back(r);
        if (!r.ok) {
            state.SkipWithError(r.error);
            return;
        }
        state.SetIterationTime((fromVote ? r.spanFromVoteMs : r.spanMs) / 1000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeypads));  // "bytes": records
    const RunResult& last = runs.back();
    state.counters["frames"] = static_cast<double>(last.framesSent);
    state.counters["resends"] = static_cast<double>(last.framesResent);
    if (!fromVote) state.counters["p99_delay_ms"] = last.delayP99Ms;
}

// ---- through the engine -----------------------------------------------------------------

void EngineRegister(void* context, const TeshDevID_*, const RegisterBody_*) {
    static_cast<Tally*>(context)->Registered();
}
void EngineRecord(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
    auto* tally = static_cast<Tally*>(context);
    const auto* h = reinterpret_cast<const uint8_t*>(head);
    if (h[0] != BROM_TLV_VOTE || h[1] < 7 || sessionId != kSessionId) return tally->Stray();
    uint16_t serial;  // host order once delivered
    std::memcpy(&serial, static_cast<const uint8_t*>(value) + 4, sizeof serial);
    tally->Delivered(serial);
}

RunResult EngineRun(std::chrono::milliseconds answerWindow) {
    Tally tally;
    DelvoInteraction engine;
    engine.ON_NETGATE_MESSAGE(&tally, NETGATE_CB_REGISTER, NetgateCallback(&EngineRegister));
    engine.ON_NETGATE_MESSAGE(&tally, NETGATE_CB_DATA, NetgateCallback(&EngineRecord));
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    return RunClass(
        tally,
        {.open =
             [&](uint16_t port) {
                 engine.SetSndToAddr(loopback, port);
                 return engine.OpenUdp(loopback, 0) == 1;
             },
         .vote = [&] { return engine.sndSetSession(SESSION_VOTE, kVoteRecord, sizeof kVoteRecord, kSessionId) != 0; },
         .close = [&] { engine.Close(); }},
        answerWindow);
}

void BM_ClassVoteThroughEngine(benchmark::State& state) {
    Report(state, g_engineRuns, [] { return EngineRun(1000ms); });
}
void BM_BurstThroughEngine(benchmark::State& state) {
    Report(
        state, g_engineBurstRuns, [] { return EngineRun(0ms); }, true);
}

// ---- through the C API ----------------------------------------------------------------------

std::atomic<Tally*> g_capiTally{nullptr};

void CapiRegister(uintptr_t, const char*, const char*, const char*, const char*) { g_capiTally.load()->Registered(); }
void CapiResult(uintptr_t, unsigned short sessionId, unsigned char tlvType, const void* record16) {
    Tally* tally = g_capiTally.load();
    if (tlvType != BROM_TLV_VOTE || sessionId != kSessionId) return tally->Stray();
    BromVoteRecord_ vote;
    std::memcpy(&vote, record16, sizeof vote);
    tally->Delivered(vote.DevID.serial);
}

RunResult CapiRun(std::chrono::milliseconds answerWindow) {
    Tally tally;
    g_capiTally = &tally;
    const uintptr_t server = CreateBromServer(1);
    if (server == 0) return RunResult{.error = "CreateBromServer failed"};
    Registercallback(server, BROM_CB_REGISTER, reinterpret_cast<BromCallback>(&CapiRegister));
    Registercallback(server, BROM_CB_RESULT, reinterpret_cast<BromCallback>(&CapiResult));
    RunResult r = RunClass(
        tally,
        {.open = [&](uint16_t port) { return OpenBromUDPServer(server, "127.0.0.1", 0, "127.0.0.1", port) == 1; },
         .vote = [&] { return SndSetSessionVote(server, kSessionId, 0, 4, nullptr) != 0; },
         .close = [&] { CloseBromServer(server); }},
        answerWindow);
    DestoryBromServer(server);
    g_capiTally = nullptr;
    return r;
}

void BM_ClassVoteThroughCApi(benchmark::State& state) {
    Report(state, g_capiRuns, [] { return CapiRun(1000ms); });
}
void BM_BurstThroughCApi(benchmark::State& state) {
    Report(
        state, g_capiBurstRuns, [] { return CapiRun(0ms); }, true);
}

BENCHMARK(BM_ClassVoteThroughEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassVoteThroughCApi)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstThroughEngine)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstThroughCApi)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

bool Clean(const RunResult& r) {
    return r.delivered == kKeypads && r.duplicates == 0 && r.missing == 0 && r.strays == 0 &&
           r.framesAcked == r.framesSent && r.framesGivenUp == 0 && r.recordsAcked == kKeypads;
}

void PrintRuns(const char* title, const std::vector<RunResult>& runs) {
    std::printf("%s, %zu run(s)\n", title, runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        std::printf("run %zu: %s\n", i + 1, r.ok ? "all checks passed" : r.error);
        std::printf("  every keypad exactly once      : %s (%zu delivered, %zu twice, %zu missing, %zu astray)\n",
                    r.delivered == kKeypads && r.duplicates == 0 && r.strays == 0 ? "yes" : "NO", r.delivered,
                    r.duplicates, r.missing, r.strays);
        std::printf("  every data frame acknowledged  : %s (%llu of %llu frames, %llu resends, %llu given up)\n",
                    r.framesAcked == r.framesSent && r.framesGivenUp == 0 ? "yes" : "NO",
                    static_cast<unsigned long long>(r.framesAcked), static_cast<unsigned long long>(r.framesSent),
                    static_cast<unsigned long long>(r.framesResent), static_cast<unsigned long long>(r.framesGivenUp));
        std::printf("  nothing lost                   : %s (%llu records sent, %llu acknowledged)\n",
                    r.missing == 0 && r.recordsAcked == kKeypads ? "yes" : "NO",
                    static_cast<unsigned long long>(r.recordsSent), static_cast<unsigned long long>(r.recordsAcked));
        std::printf("  first data frame to last record: %.1f ms, %.0f records/s\n", r.spanMs, r.RecordsPerSecond());
        std::printf("  data frame sent to delivery    : p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", r.delayP50Ms,
                    r.delayP99Ms, r.delayMaxMs);
    }
}

// One line per burst run.
void PrintBursts(const char* title, const std::vector<RunResult>& runs) {
    size_t clean = 0, delivered = 0, duplicates = 0, missing = 0;
    std::vector<double> spans;
    for (const RunResult& r : runs) {
        clean += Clean(r) ? 1 : 0;
        delivered += r.delivered;
        duplicates += r.duplicates;
        missing += r.missing;
        spans.push_back(r.spanFromVoteMs);
    }
    std::sort(spans.begin(), spans.end());
    std::printf(
        "%s: %zu run(s), %zu with every check passed (%zu delivered, %zu twice, %zu missing in all); vote sent "
        "to last record min %.2f ms, median %.2f ms, max %.2f ms\n",
        title, runs.size(), clean, delivered, duplicates, missing, spans.empty() ? 0 : spans.front(),
        spans.empty() ? 0 : spans[spans.size() / 2], spans.empty() ? 0 : spans.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int status = benchratio::RunWithRatios(
        argc, argv,
        {.ratios = {{"C API records/s / engine records/s", "BM_ClassVoteThroughCApi/iterations:3/manual_time",
                     "BM_ClassVoteThroughEngine/iterations:3/manual_time", 0.90, 0.98},
                    {"C API records/s / engine records/s, burst (median of 5; informative)",
                     "BM_BurstThroughCApi/iterations:5/repeats:5/manual_time",
                     "BM_BurstThroughEngine/iterations:5/repeats:5/manual_time", 0, 0}},
         .baseline = ""});
    std::printf("\nclass of %zu keypads, one vote over UDP on 127.0.0.1, answered within one second\n", kKeypads);
    if (!g_engineRuns.empty()) PrintRuns("through DelvoInteraction", g_engineRuns);
    if (!g_capiRuns.empty()) PrintRuns("through the C API (callback 5)", g_capiRuns);
    std::printf("\nthe same class, every keypad answering at once\n");
    if (!g_engineBurstRuns.empty()) PrintBursts("through DelvoInteraction", g_engineBurstRuns);
    if (!g_capiBurstRuns.empty()) PrintBursts("through the C API (callback 5)", g_capiBurstRuns);
    return status;
}
