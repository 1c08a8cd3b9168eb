// Result records through the engine: data frames of 10 vote records from
// distinct keypads, handled as the work thread handles them (the frame copied
// into a work item, dispatched to ON_DATA, every record converted, checked
// against the answer memory and delivered to a counting record callback).
// Measured: records per second. The keypads alternate between two answers
// from one pass to the next, so every record is a changed answer that the
// duplicate check lets through.
//
// Baseline in the same run: the same frames walked by a plain loop that copies
// each body and converts its records, nothing more.
//
// Both report their records as "bytes" (SetBytesProcessed), since the ratio
// table reads bytes_per_second; items_per_second shows the same number.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "delvocore/DelvoInteraction.h"

namespace {

constexpr int kRecordsPerFrame = 10;
constexpr int kKeypads = 500;  // a large hall
constexpr int kFrames = kKeypads / kRecordsPerFrame;

struct Parsed {
    BPMessageHeader_ header;  // host order, as the parser hands it over
    std::vector<unsigned char> body;
};

// Two passes' worth of frames: pass 0 every keypad answers 1, pass 1 answers 2.
std::vector<Parsed> BuildFrames(uint8_t key) {
    std::vector<Parsed> frames;
    uint16_t serial = 1;
    for (int f = 0; f < kFrames; ++f) {
        Parsed p{};
        p.header.Sync[0] = kBPSync0;
        p.header.Sync[1] = kBPSync1;
        p.header.Version = kBPVersion;
        p.header.Cmd = CMD_DATA;
        p.header.DevID = TeshDevID_{kTeshDevType, 20, 11, 28, 1};
        p.header.SeqNo = static_cast<uint16_t>(f + 1);
        p.body = {0x05, kRecordsPerFrame};
        for (int r = 0; r < kRecordsPerFrame; ++r, ++serial) {
            const unsigned char record[] = {TLV_TYPE_VOTE,
                                            sizeof(TLV_VOTE_VALUE_),
                                            kTeshDevType,
                                            20,
                                            11,
                                            28,
                                            static_cast<unsigned char>(serial >> 8),
                                            static_cast<unsigned char>(serial),
                                            key};
            p.body.insert(p.body.end(), std::begin(record), std::end(record));
        }
        p.header.BodyLen = static_cast<uint16_t>(p.body.size());
        frames.push_back(std::move(p));
    }
    return frames;
}

const std::vector<Parsed>& Frames(int pass) {
    static const std::vector<Parsed> frames[2] = {BuildFrames(1), BuildFrames(2)};
    return frames[pass & 1];
}

void SetRecords(benchmark::State& state, uint64_t records) {
    state.SetBytesProcessed(static_cast<int64_t>(records));
    state.SetItemsProcessed(static_cast<int64_t>(records));
}

// ---- baseline ---------------------------------------------------------------------------------------

void BM_PlainConvert(benchmark::State& state) {
    unsigned char scratch[kBPMaxBodySize];
    uint64_t records = 0;
    int pass = 0;
    for (auto _ : state) {
        for (const Parsed& p : Frames(pass)) {
            std::memcpy(scratch, p.body.data(), p.body.size());
            const int count = scratch[1];
            int offset = 2;
            for (int i = 0; i < count && offset + 2 <= p.header.BodyLen; ++i) {
                auto* head = reinterpret_cast<TLVHEAD_*>(scratch + offset);
                offset += head->length + 2;
                if (offset > p.header.BodyLen) break;
                records += TLV_DATA_tolitter(head->type, head + 1);
            }
            benchmark::DoNotOptimize(scratch);
        }
        ++pass;
    }
    if (records != static_cast<uint64_t>(state.iterations()) * kKeypads) state.SkipWithError("records lost");
    SetRecords(state, records);
}

// ---- the engine ---------------------------------------------------------------------------------------

// The engine without a transport, handling each frame inline on the caller's
// thread; the duplicate check is on (it is by default).
class InlineEngine : public DelvoInteraction {
public:
    InlineEngine() { ON_NETGATE_MESSAGE(this, NETGATE_CB_DATA, NetgateCallback(&OnRecord)); }
    void Handle(const Parsed& p) { HandleFrameInline(0, 0, &p.header, const_cast<unsigned char*>(p.body.data())); }
    uint64_t delivered = 0;

private:
    static void OnRecord(void* context, unsigned short, const TLVHEAD_*, const void*) {
        ++static_cast<InlineEngine*>(context)->delivered;
    }
};

void BM_EngineRecords(benchmark::State& state) {
    InlineEngine engine;
    if (engine.Getm_revcheck() == 0) {
        state.SkipWithError("duplicate check off");
        return;
    }
    int pass = 0;
    for (auto _ : state) {
        for (const Parsed& p : Frames(pass)) engine.Handle(p);
        ++pass;
    }
    if (engine.delivered != static_cast<uint64_t>(state.iterations()) * kKeypads ||
        engine.GetAnswerCount() != static_cast<size_t>(kKeypads))
        state.SkipWithError("records lost or not checked");
    SetRecords(state, engine.delivered);
}

BENCHMARK(BM_PlainConvert);
BENCHMARK(BM_EngineRecords);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("frames", std::to_string(kFrames) + " per pass, " + std::to_string(kRecordsPerFrame) +
                                              " vote records each, " + std::to_string(kKeypads) + " keypads");
    return benchratio::RunWithRatios(
        argc, argv,
        {
            .ratios = {{"engine records / plain conversion", "BM_EngineRecords", "BM_PlainConvert", 0.5, 0}},
            .baseline = "",
        });
}
