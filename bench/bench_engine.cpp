// End to end over UDP on 127.0.0.1: a sender plays a gateway and sends data
// frames of 60 to 200 bytes, each of which the engine must acknowledge, keeping
// up to 32 frames in flight. Measured: acknowledged frames per second and the
// time from send to acknowledgement (p50, p99). Baseline in the same run: a
// minimal loop that receives each datagram and answers it with an 18-byte reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "BenchSockets.h"
#include "benchmark/benchmark.h"
#include "delvocore/BPMessage.h"
#include "delvocore/DelvoInteraction.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindow = 32;
constexpr int kFramesPerIteration = 4096;
using benchsock::kLoopback;

// Data frames (command 0x00) of 60 to 200 bytes, built once; the SeqNo bytes
// (10 and 11) and the CRC are rewritten per send.
struct FrameSet {
    std::vector<std::vector<unsigned char>> frames;
    FrameSet() {
        std::mt19937 rng(7);
        const TeshDevID_ gw{0x58, 20, 11, 28, 1};
        for (int i = 0; i < 256; ++i) {
            const int size = 60 + static_cast<int>(rng() % 141);
            std::vector<unsigned char> f(static_cast<size_t>(size));
            CBPMessage m(f.data(), size);
            m.FormatBPMessage(CMD_DATA, 1);
            unsigned char* body;
            unsigned short cap;
            m.GetBodyBuf(body, cap);
            for (int k = 0; k < size - 16; ++k) body[k] = static_cast<unsigned char>(rng());
            m.SetDevId(&gw);
            m.SetBPMessageBodySize(size - 16);
            m.Crc16BPMessage();
            frames.push_back(std::move(f));
        }
    }
};

void StampSeqNo(std::vector<unsigned char>& f, uint16_t seq) {
    f[10] = static_cast<unsigned char>(seq >> 8);
    f[11] = static_cast<unsigned char>(seq);
    const uint16_t crc = BPFrameCrc16(f.data(), f.size() - 2);
    f[f.size() - 2] = static_cast<unsigned char>(crc >> 8);
    f[f.size() - 1] = static_cast<unsigned char>(crc);
}

// Plays the gateway: sends frames with up to kWindow unacknowledged and
// collects each acknowledgement's delay. Returns false if acknowledgements stop.
struct Sender {
    int fd = -1;
    int port = 0;
    sockaddr_in to{};
    uint16_t nextSeq = 1;
    FrameSet set;
    std::array<Clock::time_point, 65536> sentAt{};
    std::vector<double> delaysUs;
    uint64_t bytesAcked = 0;
    uint64_t unacked = 0;

    explicit Sender(int targetPort) {
        fd = benchsock::BoundUdpSocket(port);
        to = benchsock::Loopback(targetPort);
    }
    ~Sender() { ::close(fd); }

    bool Run(int frames) {
        int sent = 0, acked = 0, inFlight = 0;
        std::array<int, 65536> sizeOf{};
        unsigned char reply[64];
        while (acked < frames) {
            while (inFlight < kWindow && sent < frames) {
                auto& f = set.frames[static_cast<size_t>(sent) % set.frames.size()];
                const uint16_t seq = nextSeq;
                nextSeq = nextSeq >= 0xFFEF ? 1 : static_cast<uint16_t>(nextSeq + 1);
                StampSeqNo(f, seq);
                sentAt[seq] = Clock::now();
                sizeOf[seq] = static_cast<int>(f.size());
                ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
                ++inFlight;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) {
                unacked += static_cast<uint64_t>(inFlight);
                return false;
            }
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            // An acknowledgement: 18 bytes, command 0xFF, ResCmd 0x00.
            if (n != 18 || reply[3] != CMD_ACK || reply[14] != CMD_DATA) continue;
            const uint16_t seq = static_cast<uint16_t>(reply[10] << 8 | reply[11]);
            if (sizeOf[seq] == 0) continue;
            delaysUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[seq]).count());
            bytesAcked += static_cast<uint64_t>(sizeOf[seq]);
            sizeOf[seq] = 0;
            ++acked;
            --inFlight;
        }
        return true;
    }
};

void Report(benchmark::State& state, Sender& s, bool ok) {
    if (!ok) {
        state.SkipWithError("frames left unacknowledged");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(s.bytesAcked));
    state.SetItemsProcessed(static_cast<int64_t>(s.delaysUs.size()));
    std::sort(s.delaysUs.begin(), s.delaysUs.end());
    auto at = [&](double q) { return s.delaysUs[static_cast<size_t>(q * static_cast<double>(s.delaysUs.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["unacked"] = static_cast<double>(s.unacked);
}

void BM_EngineAcknowledges(benchmark::State& state) {
    const int enginePort = benchsock::FreeUdpPort();
    Sender sender(enginePort);
    // The engine's activation goes to the send-to address: the sender's socket,
    // which ignores it.
    DelvoInteraction engine;
    engine.SetSndToAddr(kLoopback, sender.port);
    if (!engine.OpenUdp(kLoopback, enginePort)) {
        state.SkipWithError("engine did not open");
        return;
    }
    bool ok = true;
    for (auto _ : state) ok = ok && sender.Run(kFramesPerIteration);
    engine.Close();
    Report(state, sender, ok);
}

void BM_MinimalReplyLoop(benchmark::State& state) {
    int loopPort = 0;
    const int loopFd = benchsock::BoundUdpSocket(loopPort);
    std::atomic<bool> running{true};
    std::thread loop([&] {
        unsigned char buf[2048];
        while (running.load(std::memory_order_relaxed)) {
            pollfd p{loopFd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(loopFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 16) continue;
            // Reply: the request's header with command 0xFF, body ResCmd + status.
            unsigned char r[18];
            std::memcpy(r, buf, 14);
            r[3] = CMD_ACK;
            r[12] = 0;
            r[13] = 2;
            r[14] = buf[3];
            r[15] = STATUS_SUCCESS;
            const uint16_t crc = BPFrameCrc16(r, 16);
            r[16] = static_cast<unsigned char>(crc >> 8);
            r[17] = static_cast<unsigned char>(crc);
            ::sendto(loopFd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    Sender sender(loopPort);
    bool ok = true;
    for (auto _ : state) ok = ok && sender.Run(kFramesPerIteration);
    running = false;
    loop.join();
    ::close(loopFd);
    Report(state, sender, ok);
}

BENCHMARK(BM_MinimalReplyLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineAcknowledges)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::RunWithRatios(
        argc, argv,
        {.ratios = {{"engine acknowledged frames/s / minimal reply loop", "BM_EngineAcknowledges/real_time",
                     "BM_MinimalReplyLoop/real_time", 0.5, 0}},
         .baseline = ""});
}
