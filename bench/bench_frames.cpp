// Throughput of the frame CRC and of the stream parser over one fixed stream
// of about 1 MiB of reply and data frames, next to two baselines: a plain
// memcpy and a byte-wise table CRC-16/XMODEM over the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "delvocore/BPMessage.h"
#include "delvocore/ProtocolPaser.h"

namespace {

// ---- The stream -------------------------------------------------------------

constexpr size_t kStreamTarget = size_t{1} << 20;
constexpr uint32_t kStreamSeed = 0x5EED1234;

struct Stream {
    std::vector<unsigned char> bytes;
    uint64_t frames = 0;
    uint64_t replies = 0;
    uint64_t bodyBytes = 0;  // sum of the body lengths of all frames
};

// Commands a gateway answers with a reply frame.
constexpr uint8_t kAnswered[] = {CMD_SET_SESSION,     CMD_SET_CTRL_INFO,       CMD_SET_DEV_LED_STATUS,
                                 CMD_SET_DEV_DISPLAY, CMD_GET_DEV_STATUS_INFO, CMD_GET_DEV_RESULT,
                                 CMD_LINK_TEST,       CMD_SET_HARDWARE_INFO};

Stream BuildStream() {
    std::mt19937 rng(kStreamSeed);
    Stream s;
    s.bytes.reserve(kStreamTarget + kBPMaxFrameSize);
    unsigned char frame[kBPMaxFrameSize];
    uint16_t seq = 1;
    while (s.bytes.size() < kStreamTarget) {
        CBPMessage msg(frame, sizeof frame);
        // About one frame in three is an 18-byte reply, the rest are data
        // frames of 50 to 200 bytes with random record bytes.
        const bool reply = rng() % 3 == 0;
        msg.FormatBPMessage(reply ? CMD_ACK : CMD_DATA, seq++);
        unsigned char* body = nullptr;
        unsigned short capacity = 0;
        msg.GetBodyBuf(body, capacity);
        int bodyLen;
        if (reply) {
            bodyLen =
                FormatBPRBody(body, capacity, kAnswered[rng() % std::size(kAnswered)], STATUS_SUCCESS, nullptr, 0);
        } else {
            bodyLen = static_cast<int>(50 + rng() % 151) - kBPFrameOverhead;
            for (int i = 0; i < bodyLen; ++i) body[i] = static_cast<unsigned char>(rng());
        }
        const TeshDevID_ dev{kTeshDevType, 20, 11, 28, static_cast<uint16_t>(1 + rng() % 500)};
        msg.SetDevId(&dev);
        msg.SetBPMessageBodySize(bodyLen);
        msg.Crc16BPMessage();
        const int size = msg.GetBPMessageSzie();
        s.bytes.insert(s.bytes.end(), frame, frame + size);
        ++s.frames;
        s.replies += reply ? 1 : 0;
        s.bodyBytes += static_cast<uint64_t>(bodyLen);
    }
    return s;
}

const Stream& TheStream() {
    static const Stream s = BuildStream();
    return s;
}

// Random chunk sizes 1..2048 that add up to exactly the stream's size.
const std::vector<int>& RandomChunks() {
    static const std::vector<int> chunks = [] {
        std::mt19937 rng(kStreamSeed + 1);
        std::vector<int> out;
        size_t left = TheStream().bytes.size();
        while (left > 0) {
            const size_t n = std::min<size_t>(left, 1 + rng() % 2048);
            out.push_back(static_cast<int>(n));
            left -= n;
        }
        return out;
    }();
    return chunks;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TheStream().bytes.size()));
}

// ---- Baselines --------------------------------------------------------------

constexpr std::array<uint16_t, 256> MakeXmodemTable() {
    std::array<uint16_t, 256> tab{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        tab[i] = c;
    }
    return tab;
}

constexpr std::array<uint16_t, 256> kXmodemTable = MakeXmodemTable();

// CRC-16/XMODEM: polynomial 0x1021, register starts at 0, no reflection, no
// final xor; one table lookup per byte.
template <typename Byte>
constexpr uint16_t Crc16Xmodem(const Byte* p, size_t n, uint16_t crc = 0) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kXmodemTable[(crc >> 8) ^ static_cast<uint8_t>(p[i])]);
    return crc;
}

static_assert(Crc16Xmodem("123456789", 9) == 0x31C3, "CRC-16/XMODEM check value");
static_assert(Crc16Xmodem("", 0) == 0x0000);

void BM_Memcpy(benchmark::State& state) {
    const std::vector<unsigned char>& src = TheStream().bytes;
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}

void BM_TableCrc16Xmodem(benchmark::State& state) {
    const std::vector<unsigned char>& src = TheStream().bytes;
    for (auto _ : state) {
        uint16_t crc = Crc16Xmodem(src.data(), src.size());
        benchmark::DoNotOptimize(crc);
    }
    SetBytes(state);
}

// ---- The code under test ----------------------------------------------------

void BM_FrameCrc16(benchmark::State& state) {
    const std::vector<unsigned char>& src = TheStream().bytes;
    for (auto _ : state) {
        uint16_t crc = BPFrameCrc16(src.data(), src.size());
        benchmark::DoNotOptimize(crc);
    }
    SetBytes(state);
}

class CountingPaser final : public ProtocolPaser {
public:
    void Feed(const unsigned char* bytes, int len) { OnPaser(0x0100007F, 5000, bytes, len); }

    uint64_t frames = 0;
    uint64_t bodyBytes = 0;
    uint64_t errors = 0;

protected:
    void OnBPMessage(uint32_t, int, const BPMessageHeader_* header, void*) override {
        ++frames;
        bodyBytes += header->BodyLen;
    }
    void OnBPPaserError(uint32_t, int, int, const unsigned char*, unsigned short) override { ++errors; }
};

// Feeds the whole stream once; `chunk` > 0 is a fixed chunk size, 0 takes the
// sizes from RandomChunks().
inline void FeedStream(CountingPaser& paser, int chunk) {
    const std::vector<unsigned char>& s = TheStream().bytes;
    const unsigned char* p = s.data();
    const int total = static_cast<int>(s.size());
    if (chunk > 0) {
        for (int at = 0; at < total; at += chunk) paser.Feed(p + at, std::min(chunk, total - at));
    } else {
        for (int n : RandomChunks()) {
            paser.Feed(p, n);
            p += n;
        }
    }
}

// True when `paser` delivered exactly the stream's frames `passes` times over
// and reported nothing else; otherwise marks the benchmark as failed.
bool DeliveredAll(benchmark::State& state, const CountingPaser& paser, uint64_t passes) {
    const Stream& s = TheStream();
    if (paser.frames == passes * s.frames && paser.bodyBytes == passes * s.bodyBytes && paser.errors == 0) return true;
    const std::string why = "parser delivered " + std::to_string(paser.frames) + " frames (" +
                            std::to_string(paser.bodyBytes) + " body bytes) and " + std::to_string(paser.errors) +
                            " errors; expected " + std::to_string(passes * s.frames) + " frames (" +
                            std::to_string(passes * s.bodyBytes) + " body bytes)";
    state.SkipWithError(why.c_str());
    return false;
}

void RunParser(benchmark::State& state, int chunk) {
    {
        CountingPaser check;
        FeedStream(check, chunk);
        if (!DeliveredAll(state, check, 1)) return;
    }
    // The stream ends on a frame boundary, so one parser takes it again and again.
    CountingPaser paser;
    for (auto _ : state) {
        FeedStream(paser, chunk);
        benchmark::ClobberMemory();
    }
    if (!DeliveredAll(state, paser, static_cast<uint64_t>(state.iterations()))) return;
    SetBytes(state);
}

void BM_Parser(benchmark::State& state) { RunParser(state, static_cast<int>(state.range(0))); }

void BM_ParserRandomChunks(benchmark::State& state) { RunParser(state, 0); }

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_TableCrc16Xmodem);
BENCHMARK(BM_FrameCrc16);
BENCHMARK(BM_Parser)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(2048);
BENCHMARK(BM_ParserRandomChunks);

}  // namespace

int main(int argc, char** argv) {
    const Stream& s = TheStream();
    benchmark::AddCustomContext("frame stream", std::to_string(s.bytes.size()) + " bytes, " + std::to_string(s.frames) +
                                                    " frames (" + std::to_string(s.replies) + " replies), seed " +
                                                    std::to_string(kStreamSeed));
    return benchratio::RunWithRatios(
        argc, argv,
        {
            .ratios =
                {
                    {"frame CRC / table CRC-16/XMODEM", "BM_FrameCrc16", "BM_TableCrc16Xmodem", 1.0, 2.0},
                    {"parser@2048 / table CRC-16/XMODEM", "BM_Parser/2048", "BM_TableCrc16Xmodem", 0.5, 0},
                },
            .baseline = "BM_Memcpy",
        });
}
