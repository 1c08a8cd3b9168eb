// A class of 2,000 simulated keypads (gatewaysim, in-process) answers one vote
// within one second over UDP on 127.0.0.1, through a DelvoInteraction.
//
// Checked on every run, and printed at the end: every answer delivered exactly
// once, every data frame acknowledged, nothing lost. Measured: the time from
// the first data frame's arrival to the last record's delivery, and the delay
// from a frame's arrival (stamped where the transport hands the engine the
// datagram, through the engine's debug tap, on the receive thread) to the
// delivery of each of its records (stamped in the record callback).
//
// Baseline in the same run: the same class answered to a minimal loop that
// acknowledges every frame itself (no engine); its span runs from the first
// data frame to the last answer received. The ratio of the two answer rates
// shows what the engine costs on top of the class's own pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "BenchRatio.h"
#include "BenchSockets.h"
#include "benchmark/benchmark.h"
#include "delvocore/BPMessage.h"
#include "delvocore/DelvoInteraction.h"
#include "delvocore/ProtocolPaser.h"
#include "delvocore/Session.h"
#include "gatewaysim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Serials run from 1 to kKeypads. Every per-serial vector has kKeypads + 1 slots, so a serial
// indexes directly and slot 0 stays unused.
constexpr size_t kKeypads = 2000;
using benchsock::kLoopback;
// One deadline per run covers registration, every delivery and the final wait for
// acknowledgements.
constexpr auto kDeadline = 20s;  // a run that takes longer has failed
// Records of any other session are ignored in OnRecord.
constexpr uint8_t kSessionId = 5;
// The vote: flags 0, highest key 4, numbers.
const unsigned char kVoteRecord[3] = {0x00, 4, 0};

// These values are only ever subtracted from each other. Zero is reserved as the "not stamped yet"
// value in the atomics.
int64_t Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The engine run and the baseline share this configuration, so both face the same class and seed.
// Each adds only its own addressing: followSender and registration settings here, enginePort in
// the baseline.
gatewaysim::Config ClassConfig() {
    gatewaysim::Config c;
    c.keypads.count = kKeypads;
    c.keypads.first = {0x58, 20, 1, 1, 1};  // serials 1 .. kKeypads
    c.keypads.answerWindow = 1000ms;
    c.keypads.seed = 11;
    c.logLimit = 1000;
    return c;
}

using benchframe::ForEachRecordSerial;

// What the checks and figures of one run found.
struct RunResult {
    // ok becomes true only after every check passes. error always points at a string literal.
    bool ok = false;
    const char* error = "";
    size_t delivered = 0, duplicates = 0, missing = 0;
    uint64_t framesSent = 0, framesAcked = 0, framesResent = 0, framesGivenUp = 0, recordsSent = 0, recordsAcked = 0;
    double spanMs = 0;  // first frame's arrival to the last delivery
    // Copied out of the engine object, so the results outlive it.
    std::vector<double> delaysMs;
};

// Every run's result, for the summary printed after the benchmarks.
std::vector<RunResult> g_engineRuns;
// One span per successful baseline iteration. A failed run adds nothing.
std::vector<double> g_baselineSpansMs;

// ---- through the engine ---------------------------------------------------------------

class ClassThroughEngine : public IOutDebugInfo {
public:
    // The atomics are zeroed explicitly because zero means "none" in the compare-exchange stamps.
    // Registering this object as debug output routes every received datagram to OutPutRevData.
    // Both callbacks get this object as their context.
    ClassThroughEngine() : m_arrival(kKeypads + 1), m_deliveries(kKeypads + 1) {
        for (auto& a : m_arrival) a.store(0);
        for (auto& d : m_deliveries) d.store(0);
        m_engine.SetOutPutDebug(this);
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_REGISTER, NetgateCallback(&OnRegister));
        m_engine.ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnRecord));
    }
    // Closes the engine and detaches the tap before any member goes away. m_engine is also
    // declared last, so it is destroyed before the tap and the state its callbacks touch.
    ~ClassThroughEngine() override {
        m_engine.Close();
        m_engine.SetOutPutDebug(nullptr);
    }

    // Each call expects a fresh object, since the counters and stamps are never reset.
    RunResult Run() {
        RunResult r;
        gatewaysim::Config c = ClassConfig();
        c.followSender = true;
        c.registerAtStart = false;
        c.registerRepeat = 100ms;
        gatewaysim::Simulator sim(c);
        if (!sim.Start()) return r.error = "the simulated gateway did not start", r;
        // The engine sends to the simulator's port and receives on a port the system chooses.
        m_engine.SetSndToAddr(kLoopback, sim.BoundPort());
        // The early returns here and below leave the engine open. The destructor closes it.
        if (!m_engine.OpenUdp(kLoopback, 0)) return r.error = "the engine did not open", r;
        const auto deadline = Clock::now() + kDeadline;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Because the wait uses a predicate, a registration that arrived before this wait is
            // still seen.
            if (!m_changed.wait_until(lock, deadline, [&] { return m_registered; }))
                return r.error = "no registration", r;
        }
        // A result of 0 means the session was not sent.
        if (m_engine.sndSetSession(SESSION_VOTE, kVoteRecord, sizeof kVoteRecord, kSessionId) == 0)
            return r.error = "the session was not sent", r;
        bool all;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // all is false when the deadline passed. The run still goes on to gather figures, so a
            // failure reports partial counts.
            all = m_changed.wait_until(lock, deadline, [&] { return m_delivered >= kKeypads; });
        }
        // Wait for the last acknowledgements to reach the class, then for
        // nothing more to come (a duplicate would come now).
        sim.WaitFor([](const gatewaysim::Observed& o) { return o.dataFramesWaiting == 0; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // The snapshot is taken before the engine closes, and the engine closes before the
        // simulator stops. The tallies are read only after both.
        const gatewaysim::Observed o = sim.Snapshot();
        m_engine.Close();
        sim.Stop();

        r.framesSent = o.dataFramesSent;
        r.framesAcked = o.dataFramesAcked;
        r.framesResent = o.dataFramesResent;
        r.framesGivenUp = o.dataFramesGivenUp;
        r.recordsSent = o.recordsSent;
        r.recordsAcked = o.recordsAcked;
        // Each serial is counted once. For example, two deliveries give delivered 1 and duplicates
        // 1, and none gives missing 1.
        for (size_t s = 1; s <= kKeypads; ++s) {
            const int n = m_deliveries[s].load();
            r.delivered += n > 0 ? 1 : 0;
            r.duplicates += n > 1 ? static_cast<size_t>(n - 1) : 0;
            r.missing += n == 0 ? 1 : 0;
        }
        {
            // The lock covers the delay list and m_lastDelivery, which OnRecord writes. The
            // difference is in nanoseconds, so 1,234,000,000 ns becomes 1234 ms.
            std::lock_guard<std::mutex> lock(m_mutex);
            r.delaysMs = m_delaysMs;
            r.spanMs = static_cast<double>(m_lastDelivery - m_firstArrival.load()) / 1e6;
        }
        // The checks run in order, and the first one that fails names the error.
        if (!all) return r.error = "not every answer was delivered in time", r;
        if (r.duplicates || r.missing) return r.error = "answers delivered twice or not at all", r;
        // recordsSent must also equal kKeypads: one record per keypad, with nothing extra.
        if (r.framesAcked != r.framesSent || r.framesGivenUp || r.recordsAcked != kKeypads || r.recordsSent != kKeypads)
            return r.error = "data frames left unacknowledged", r;
        r.ok = true;
        return r;
    }

private:
    // Stamps each answer's first arrival, on the transport's receive thread.
    class Tap : public ProtocolPaser {
    public:
        explicit Tap(ClassThroughEngine& owner) : m_owner(owner) {}
        void Feed(const unsigned char* bytes, int length) { OnPaser(0, 0, bytes, length); }

    protected:
        // Only data frames are stamped. Compare-exchanging from 0 keeps the first time, both for
        // the first frame of the run and for each serial, so a resent frame never moves a stamp
        // and each delay counts from the first arrival.
        void OnBPMessage(uint32_t, int, const BPMessageHeader_* h, void* body) override {
            if (h->Cmd != CMD_DATA) return;
            const int64_t now = Ns(Clock::now());
            int64_t none = 0;
            m_owner.m_firstArrival.compare_exchange_strong(none, now);
            ForEachRecordSerial(static_cast<const unsigned char*>(body), h->BodyLen, [&](unsigned serial) {
                if (serial == 0 || serial > kKeypads) return;
                int64_t unset = 0;
                m_owner.m_arrival[serial].compare_exchange_strong(unset, now);
            });
        }
        // Parse errors are ignored here. The engine handles the same bytes on its own.
        void OnBPPaserError(uint32_t, int, int, const unsigned char*, unsigned short) override {}

    private:
        ClassThroughEngine& m_owner;
    };

    // The engine calls this with each received datagram, on its receive thread, before its own
    // processing finishes.
    void OutPutRevData(const unsigned char* bytes, int length) override { m_tap.Feed(bytes, length); }

    // The flag is set under the lock so the waiter in Run cannot miss it. The notify comes after
    // the lock is released.
    static void OnRegister(void* context, const TeshDevID_*, const RegisterBody_*) {
        auto* self = static_cast<ClassThroughEngine*>(context);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_registered = true;
        }
        self->m_changed.notify_all();
    }

    // On the engine's work thread.
    static void OnRecord(void* context, unsigned short sessionId, const TLVHEAD_* head, const void* value) {
        // The time is taken before any filtering or locking, so waiting for the mutex does not
        // inflate the delay.
        const int64_t now = Ns(Clock::now());
        auto* self = static_cast<ClassThroughEngine*>(context);
        const auto* h = reinterpret_cast<const uint8_t*>(head);
        // Records that fail the header checks, or belong to another session, are dropped without
        // being counted anywhere.
        if (h[0] != 0x20 || h[1] < 7 || sessionId != kSessionId) return;
        uint16_t serial;  // host order once delivered
        std::memcpy(&serial, static_cast<const uint8_t*>(value) + 4, sizeof serial);
        // An out-of-range serial is dropped before it can index past the per-serial vectors.
        if (serial == 0 || serial > kKeypads) return;
        self->m_deliveries[serial].fetch_add(1);
        const int64_t arrived = self->m_arrival[serial].load();
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // A record whose arrival was never stamped still counts as delivered, but adds no
            // delay sample.
            if (arrived != 0) self->m_delaysMs.push_back(static_cast<double>(now - arrived) / 1e6);
            self->m_lastDelivery = now;
            ++self->m_delivered;
        }
        self->m_changed.notify_all();
    }

    std::vector<std::atomic<int64_t>> m_arrival;  // by serial, ns
    std::vector<std::atomic<int>> m_deliveries;   // by serial
    std::atomic<int64_t> m_firstArrival{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_registered = false;
    size_t m_delivered = 0;
    int64_t m_lastDelivery = 0;
    std::vector<double> m_delaysMs;
    // Declared before m_engine, so the tap exists before the engine that feeds it and is destroyed
    // after it.
    Tap m_tap{*this};
    DelvoInteraction m_engine;
};

// A new ClassThroughEngine per iteration gives each run a fresh engine and fresh tallies. On
// failure the result is kept for the summary, and the loop exits after SkipWithError.
void BM_ClassVoteThroughEngine(benchmark::State& state) {
    for (auto _ : state) {
        ClassThroughEngine run;
        RunResult r = run.Run();
        g_engineRuns.push_back(r);
        if (!r.ok) {
            state.SkipWithError(r.error);
            return;
        }
        state.SetIterationTime(r.spanMs / 1000);
    }
    // Reporting answers as bytes makes bytes_per_second read as answers per second, which is what
    // the ratio uses. For example, 3 iterations totalling 3000 ms give 6000 / 3 s = 2000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeypads));  // "bytes": answers
    const RunResult& last = g_engineRuns.back();
    std::vector<double> d = last.delaysMs;
    std::sort(d.begin(), d.end());
    // The index is floor(0.99 × (n − 1)). For 2000 samples that is floor(1979.01) = 1979.
    state.counters["p99_delay_ms"] = d.empty() ? 0 : d[static_cast<size_t>(0.99 * static_cast<double>(d.size() - 1))];
    state.counters["frames"] = static_cast<double>(last.framesSent);
    state.counters["resends"] = static_cast<double>(last.framesResent);
}

// ---- baseline: a minimal loop that acknowledges every frame ---------------------------------

// One frame: header, body, CRC (big-endian fields).
std::vector<unsigned char> Frame(uint8_t cmd, const unsigned char* device, uint16_t seq,
                                 const std::vector<unsigned char>& body) {
    // The frame is a 14-byte header (fixed bytes, command, six device bytes, sequence, body
    // length), then the body, then a 2-byte CRC. A 5-byte body therefore makes a 21-byte frame,
    // matching the 16 reserved beyond the body.
    std::vector<unsigned char> f;
    f.reserve(16 + body.size());
    f.push_back(0x4C);
    f.push_back(0x4A);
    f.push_back(0x01);
    f.push_back(cmd);
    for (int i = 0; i < 6; ++i) f.push_back(device[i]);
    f.push_back(static_cast<unsigned char>(seq >> 8));
    f.push_back(static_cast<unsigned char>(seq));
    f.push_back(static_cast<unsigned char>(body.size() >> 8));
    f.push_back(static_cast<unsigned char>(body.size()));
    for (unsigned char b : body) f.push_back(b);
    // The CRC covers the header and body and is appended high byte first.
    const uint16_t crc = BPFrameCrc16(f.data(), f.size());
    f.push_back(static_cast<unsigned char>(crc >> 8));
    f.push_back(static_cast<unsigned char>(crc));
    return f;
}

bool BaselineRun(double& spanMs) {
    int port = 0;
    // The simulator is told to send to this socket's port, so every frame from the class arrives
    // here.
    const int fd = benchsock::BoundUdpSocket(port);

    gatewaysim::Config c = ClassConfig();
    c.enginePort = static_cast<uint16_t>(port);
    gatewaysim::Simulator sim(c);
    if (!sim.Start()) {
        ::close(fd);
        return false;
    }
    sockaddr_in to = benchsock::Loopback(sim.BoundPort());
    std::vector<bool> seen(kKeypads + 1, false);
    size_t answers = 0;
    bool sessionSent = false;
    Clock::time_point first{}, last{};
    const auto deadline = Clock::now() + kDeadline;
    unsigned char buf[4096];
    const unsigned char broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The 50 ms poll timeout lets the loop check the deadline even when nothing arrives.
    while (answers < kKeypads && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Anything shorter than a header plus CRC is dropped.
        if (n < 16) continue;
        const auto now = Clock::now();
        const uint8_t cmd = buf[3];
        // Acknowledgements from the gateway are not themselves acknowledged.
        if (cmd == CMD_ACK) continue;
        const uint16_t seq = static_cast<uint16_t>(buf[10] << 8 | buf[11]);
        const size_t bodyLen = static_cast<size_t>(buf[12] << 8 | buf[13]);
        // A frame whose stated body runs past the datagram is skipped and gets no acknowledgement.
        // The CRC is not checked.
        if (bodyLen + 16 > static_cast<size_t>(n)) continue;
        // The acknowledgement echoes the frame's device bytes (buf + 4) and sequence. Its body is
        // the acknowledged command followed by a status.
        const auto ack = Frame(CMD_ACK, buf + 4, seq, {cmd, STATUS_SUCCESS});
        ::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Only the first registration triggers the session, sent to the broadcast device with
        // sequence 1. Repeated registrations are only acknowledged.
        if (cmd == CMD_REGISTER && !sessionSent) {
            const auto session = Frame(CMD_SET_SESSION, broadcast, 1,
                                       {kSessionId, SESSION_VOTE, kVoteRecord[0], kVoteRecord[1], kVoteRecord[2]});
            ::sendto(fd, session.data(), session.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sessionSent = true;
        } else if (cmd == CMD_DATA) {
            // A default time_point serves as "no data frame yet".
            if (first == Clock::time_point{}) first = now;
            ForEachRecordSerial(buf + 14, bodyLen, [&](unsigned serial) {
                // seen discards serials from resent frames, so answers counts distinct keypads.
                // last is the arrival time of the frame that brought the newest answer.
                if (serial == 0 || serial > kKeypads || seen[serial]) return;
                seen[serial] = true;
                ++answers;
                last = now;
            });
        }
    }
    sim.Stop();
    ::close(fd);
    spanMs = std::chrono::duration<double, std::milli>(last - first).count();
    // Returns true only when every keypad's answer arrived before the deadline.
    return answers == kKeypads;
}

// Each iteration's manual time is its span. A failed run stops the benchmark with an error.
void BM_ClassVoteMinimalAckLoop(benchmark::State& state) {
    for (auto _ : state) {
        double spanMs = 0;
        if (!BaselineRun(spanMs)) {
            state.SkipWithError("the minimal loop did not receive every answer");
            return;
        }
        g_baselineSpansMs.push_back(spanMs);
        state.SetIterationTime(spanMs / 1000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeypads));
}

// The names these produce, with "/iterations:3/manual_time", are the ones main's ratio looks up.
BENCHMARK(BM_ClassVoteMinimalAckLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassVoteThroughEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints every engine run, including failed ones, with per-run delay quantiles computed the same
// way as the p99 counter.
void PrintSummary() {
    if (g_engineRuns.empty()) return;
    std::printf("\nclass of %zu keypads, one vote over UDP on 127.0.0.1, %zu run(s) through the engine\n", kKeypads,
                g_engineRuns.size());
    for (size_t i = 0; i < g_engineRuns.size(); ++i) {
        const RunResult& r = g_engineRuns[i];
        std::vector<double> d = r.delaysMs;
        std::sort(d.begin(), d.end());
        auto at = [&](double q) {
            return d.empty() ? 0.0 : d[static_cast<size_t>(q * static_cast<double>(d.size() - 1))];
        };
        std::printf("run %zu: %s\n", i + 1, r.ok ? "all checks passed" : r.error);
        std::printf("  every answer delivered exactly once : %s (%zu delivered, %zu twice, %zu missing)\n",
                    r.delivered == kKeypads && r.duplicates == 0 ? "yes" : "NO", r.delivered, r.duplicates, r.missing);
        std::printf("  every data frame acknowledged       : %s (%llu of %llu frames, %llu resends, %llu given up)\n",
                    r.framesAcked == r.framesSent && r.framesGivenUp == 0 ? "yes" : "NO",
                    static_cast<unsigned long long>(r.framesAcked), static_cast<unsigned long long>(r.framesSent),
                    static_cast<unsigned long long>(r.framesResent), static_cast<unsigned long long>(r.framesGivenUp));
        std::printf("  nothing lost                        : %s (%llu records sent, %llu acknowledged)\n",
                    r.missing == 0 && r.recordsAcked == kKeypads ? "yes" : "NO",
                    static_cast<unsigned long long>(r.recordsSent), static_cast<unsigned long long>(r.recordsAcked));
        std::printf("  first frame to last delivery        : %.1f ms\n", r.spanMs);
        std::printf("  frame arrival to record delivery    : p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", at(0.5),
                    at(0.99), d.empty() ? 0.0 : d.back());
    }
    // Lists each successful baseline span in run order.
    if (!g_baselineSpansMs.empty()) {
        std::printf("minimal acknowledging loop (no engine): first frame to last answer");
        for (double s : g_baselineSpansMs) std::printf(" %.1f ms", s);
        std::printf("\n");
    }
}

}  // namespace

// The engine must reach 0.95 of the minimal loop's answer rate, with 0.99 as the aim. Missing
// either only flags the line. The summary goes to stdout after the benchmark output.
int main(int argc, char** argv) {
    const int status =
        benchratio::RunWithRatios(argc, argv,
                                  {.ratios = {{"engine answers/s / minimal acknowledging loop",
                                               "BM_ClassVoteThroughEngine/iterations:3/manual_time",
                                               "BM_ClassVoteMinimalAckLoop/iterations:3/manual_time", 0.95, 0.99}},
                                   .baseline = ""});
    PrintSummary();
    return status;
}
