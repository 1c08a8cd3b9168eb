// Delivered datagrams per second of a UDPServer on 127.0.0.1, counted in its
// receive callback, beside a plain blocking recvfrom() loop on a socket of the
// same kind, under the same traffic in the same run: sender threads blast
// datagrams of 64 or 200 bytes at the receiver as fast as they can (one
// sender already outruns either receiver on loopback: see "delivered").
//
// Both receivers keep the default receive buffer and see the same offered
// load; what the socket drops under overload is simply not counted, so the
// rates compare what each receiver really takes off the socket. Each
// iteration is a 20 ms window of wall time (manual time) over which the
// delivered count grows; bytes_per_second is delivered datagrams × size, and
// "delivered" the share of the sent datagrams that the receiver took.
//
// Scheduling noise on a busy machine is large, so unless the command line says
// otherwise each benchmark runs 5 times, randomly interleaved with the
// others, and the ratios are taken from the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "BenchSockets.h"
#include "dgramkit/UDPServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 1;
constexpr auto kWindow = std::chrono::milliseconds(20);
constexpr auto kWarmUp = std::chrono::milliseconds(50);

using benchsock::Loopback;

// Sender threads, each with its own connected socket, sending `size`-byte
// datagrams to 127.0.0.1:port until destroyed.
class Blast {
public:
    Blast(int port, int size) {
        for (int i = 0; i < kSenders; ++i) {
            m_threads.emplace_back([this, port, size] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                const sockaddr_in to = Loopback(port);
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::vector<char> datagram(static_cast<size_t>(size), 'd');
                while (!m_stop.load(std::memory_order_relaxed))
                    if (::send(fd, datagram.data(), datagram.size(), 0) >= 0)
                        m_sent.fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
            });
        }
    }
    ~Blast() {
        m_stop.store(true);
        for (std::thread& t : m_threads) t.join();
    }

    uint64_t Sent() const { return m_sent.load(); }

private:
    std::atomic<uint64_t> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Runs the measuring windows over a delivered-datagram counter.
void Measure(benchmark::State& state, const Blast& blast, const std::atomic<uint64_t>& delivered, int size) {
    const auto warm = Clock::now() + std::chrono::seconds(5);
    while (delivered.load() == 0 && Clock::now() < warm) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (delivered.load() == 0) {
        state.SkipWithError("nothing arrived");
        return;
    }
    std::this_thread::sleep_for(kWarmUp);

    uint64_t total = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        const uint64_t sentBefore = blast.Sent();
        const uint64_t before = delivered.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const uint64_t after = delivered.load();
        sent += blast.Sent() - sentBefore;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        total += after - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    // Share of the sent datagrams that the receiver took (the rest the socket dropped).
    state.counters["delivered"] = sent > 0 ? static_cast<double>(total) / static_cast<double>(sent) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(total) * size);
}

std::atomic<uint64_t> g_delivered{0};

void CountDatagram(void*, int event, uint32_t, int, uintptr_t, long) {
    if (event == PORTLINK_EVENT_DATA) g_delivered.fetch_add(1, std::memory_order_relaxed);
}

void BM_UdpServer(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    g_delivered.store(0);
    UDPServer server;
    server.macSetRev(nullptr, &CountDatagram);
    const int port = benchsock::FreeUdpPort();
    const UdpOpenParam param{htonl(INADDR_LOOPBACK), port};
    if (server.macOpen(&param) != 0) {
        state.SkipWithError("macOpen failed");
        return;
    }
    {
        Blast blast(port, size);
        Measure(state, blast, g_delivered, size);
    }
    server.macClose();
}

// The baseline: one thread in a blocking recvfrom() loop, also taking the
// sender's address, counting each datagram.
void BM_PlainRecvfrom(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = Loopback(0);
    socklen_t length = sizeof local;
    sockaddr_in bound{};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        state.SkipWithError("bind failed");
        ::close(fd);
        return;
    }
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        char buffer[kPortLinkMaxChunk];
        while (!stop.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) >= 0)
                delivered.fetch_add(1, std::memory_order_relaxed);
        }
    });
    {
        Blast blast(ntohs(bound.sin_port), size);
        Measure(state, blast, delivered, size);
    }
    stop.store(true);
    ::shutdown(fd, SHUT_RDWR);  // wakes the blocked recvfrom
    receiver.join();
    ::close(fd);
}

BENCHMARK(BM_PlainRecvfrom)->Arg(64)->Arg(200)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_UdpServer)->Arg(64)->Arg(200)->UseManualTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::RunWithRatios(
        argc, argv,
        {
            .ratios =
                {
                    {"UDPServer / recvfrom loop, 64 B", "BM_UdpServer/64/min_time:0.500/manual_time",
                     "BM_PlainRecvfrom/64/min_time:0.500/manual_time", 0.8, 0},
                    {"UDPServer / recvfrom loop, 200 B", "BM_UdpServer/200/min_time:0.500/manual_time",
                     "BM_PlainRecvfrom/200/min_time:0.500/manual_time", 0.8, 0},
                },
            .baseline = "",
        },
        {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
