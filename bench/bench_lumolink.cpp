// Packet throughput of the presentation-host client over TCP on 127.0.0.1:
// packets of 4 KiB JSON text (VentoSocket and LumoClient) and of 256 KiB
// pictures (VentoSocket) received up to the packet callback (run by
// Lumo_PumpMessages on the benchmark thread), beside a plain loop that
// receives the same bytes from the same sender into a 64 KiB buffer and
// counts them. BM_VentoJson4KRx4K runs the client with ReceiveBufferSize
// 4096 (section LUMO of Open.ini) instead of the default 65536 bytes, for
// comparison.
//
// The sender is the simulated presentation host (hostsim, in-process), which
// writes a pre-built batch of ~16 MiB of packets per iteration to its one
// client; an iteration ends when the receiver has taken the whole batch. bytes_per_second counts wire bytes (headers
// included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "hostsim/Frame.h"
#include "hostsim/Host.h"
#include "lumolink/lumolink.h"

namespace {

constexpr size_t kBatchBytes = 16u << 20;
constexpr uint32_t kJsonSize = 4096;
constexpr uint32_t kPictureSize = 256u << 10;

enum class Kind { Json, Picture };

// One encoded packet (hostsim's own framing) repeated to about kBatchBytes.
std::vector<uint8_t> BuildBatch(Kind kind, uint32_t payloadSize, int* packets) {
    hostsim::Packet p;
    if (kind == Kind::Json) {
        p = hostsim::MakeJsonPacket(0x10, 1, std::string(payloadSize, '7'));
    } else {
        const std::vector<uint8_t> block(hostsim::kPictureBlockSize, 0x21);
        const std::vector<uint8_t> data(payloadSize - hostsim::kPictureBlockSize, 0x37);
        p = hostsim::MakePicturePacket(0x10, 1, block, data);
    }
    const std::vector<uint8_t> packet = hostsim::EncodeWire(p);
    std::vector<uint8_t> batch;
    *packets = 0;
    while (batch.size() + packet.size() <= kBatchBytes) {
        batch.insert(batch.end(), packet.begin(), packet.end());
        ++*packets;
    }
    return batch;
}

// The simulated presentation host on 127.0.0.1, and a thread that has it send
// the batch to its one client once per Go() (the host writes on the caller's
// thread, which must not be the one running the client's messages).
class Sender {
public:
    explicit Sender(std::vector<uint8_t> batch) : m_batch(std::move(batch)) {
        m_host.Start();
        m_thread = std::thread([this] { Run(); });
    }
    ~Sender() {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        m_host.Stop();
    }
    unsigned short Port() const { return m_host.Port(); }
    // False when no client connected within 5 s.
    bool WaitForClient() { return m_host.WaitForConnections(1, std::chrono::seconds(5)); }
    void Go() {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            ++m_rounds;
        }
        m_cv.notify_all();
    }

private:
    void Run() {
        int done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mu);
                m_cv.wait(lock, [&] { return m_stop || m_rounds > done; });
                if (m_stop) break;
                ++done;
            }
            m_host.SendRaw(m_batch);
        }
    }

    std::vector<uint8_t> m_batch;
    hostsim::Host m_host;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_rounds = 0;
    bool m_stop = false;
};

int g_received = 0;
uint64_t g_checksum = 0;

void VentoProc(uintptr_t, uint32_t, uint16_t, uint32_t, const char* json, uint32_t jsonLength,
               const unsigned char* binary, uint32_t binaryLength) {
    ++g_received;
    g_checksum += jsonLength + binaryLength + (json ? json[0] : 0) + (binary ? binary[binaryLength - 1] : 0);
}

void LumoProc(uintptr_t, uint16_t, uint32_t, uint32_t, uint32_t, const unsigned char* data, uint32_t length) {
    ++g_received;
    g_checksum += length + (data ? data[0] : 0);
}

// Creates a client with ReceiveBufferSize from a temporary Open.ini (0: the
// library's default, no file).
uintptr_t CreateClient(bool vento, uint32_t receiveBufferSize) {
    std::string home;
    if (receiveBufferSize != 0) {
        char name[] = "/tmp/bench-lumo-XXXXXX";
        home = ::mkdtemp(name);
        std::filesystem::create_directories(home + "/bromini");
        std::ofstream(home + "/bromini/Open.ini") << "[LUMO]\nReceiveBufferSize=" << receiveBufferSize << "\n";
        ::setenv("TALLY_HOME", home.c_str(), 1);
    }
    const uintptr_t h = vento ? Vento_Create() : Lumo_Create();
    if (!home.empty()) {
        ::unsetenv("TALLY_HOME");
        std::filesystem::remove_all(home);
    }
    return h;
}

void RunClient(benchmark::State& state, bool vento, Kind kind, uint32_t payloadSize, uint32_t receiveBufferSize = 0) {
    int packets = 0;
    Sender sender(BuildBatch(kind, payloadSize, &packets));
    const uintptr_t h = CreateClient(vento, receiveBufferSize);
    if (vento)
        Vento_SetPackProc(h, VentoProc);
    else
        Lumo_SetPackProc(h, LumoProc);
    if (Vento_Connect(h, "127.0.0.1", sender.Port(), 5000) != 1 || !sender.WaitForClient()) {
        state.SkipWithError("connect failed");
        Vento_Destory(h);
        return;
    }
    const size_t batchBytes = static_cast<size_t>(packets) * (sizeof(LumoPacketHeader_) + payloadSize);
    for (auto _ : state) {
        g_received = 0;
        sender.Go();
        while (g_received < packets) Lumo_PumpMessages(100);
    }
    benchmark::DoNotOptimize(g_checksum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchBytes));
    Vento_Destory(h);
}

void RunPlain(benchmark::State& state, Kind kind, uint32_t payloadSize) {
    int packets = 0;
    std::vector<uint8_t> batch = BuildBatch(kind, payloadSize, &packets);
    const size_t batchBytes = batch.size();
    Sender sender(std::move(batch));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sender.Port());
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sender.WaitForClient()) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        sender.Go();
        size_t got = 0;
        while (got < batchBytes) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            g_checksum += static_cast<unsigned char>(buffer[0]);
        }
    }
    benchmark::DoNotOptimize(g_checksum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchBytes));
    ::close(fd);
}

void BM_VentoJson4K(benchmark::State& state) { RunClient(state, true, Kind::Json, kJsonSize); }
void BM_LumoJson4K(benchmark::State& state) { RunClient(state, false, Kind::Json, kJsonSize); }
void BM_VentoJson4KRx4K(benchmark::State& state) { RunClient(state, true, Kind::Json, kJsonSize, 4096); }
void BM_PlainLoop4K(benchmark::State& state) { RunPlain(state, Kind::Json, kJsonSize); }
void BM_VentoPicture256K(benchmark::State& state) { RunClient(state, true, Kind::Picture, kPictureSize); }
void BM_PlainLoop256K(benchmark::State& state) { RunPlain(state, Kind::Picture, kPictureSize); }

BENCHMARK(BM_VentoJson4K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoJson4K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VentoJson4KRx4K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop4K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VentoPicture256K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop256K)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::RunWithRatios(
        argc, argv,
        {.ratios = {{"Vento 4 KiB JSON / plain loop", "BM_VentoJson4K/real_time", "BM_PlainLoop4K/real_time", 0.5, 0},
                    {"Vento 4 KiB JSON, ReceiveBufferSize 4096 / plain loop (informative)",
                     "BM_VentoJson4KRx4K/real_time", "BM_PlainLoop4K/real_time", 0, 0},
                    {"Lumo 4 KiB JSON / plain loop", "BM_LumoJson4K/real_time", "BM_PlainLoop4K/real_time", 0.5, 0},
                    {"Vento 256 KiB picture / plain loop", "BM_VentoPicture256K/real_time",
                     "BM_PlainLoop256K/real_time", 0.8, 0}},
         .baseline = ""});
}
