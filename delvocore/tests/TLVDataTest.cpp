// Result records: the decoders, the conversion of every record type, and the
// walk of data frames through the engine with its duplicate check (repeats,
// changed answers, races, exam questions), with the check switched off, and
// with frames whose counts and lengths do not hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "RecordTestSupport.h"
#include "delvocore/TLVData.h"

namespace {

using namespace enginetest;

// ---- decoders -------------------------------------------------------------------------------------------

TLV_PFRESULT_VALUE_ Score(const Bytes& fourBytes) {
    TLV_PFRESULT_VALUE_ v{};
    std::memcpy(&v.Score, fourBytes.data(), 4);
    return v;
}

TEST(GetPingfenResulScore, DecodesTheEncodedDecimal) {
    const struct {
        Bytes bytes;
        float expected;
    } cases[] = {
        {{0x01, 0x00, 0x00, 0x7D}, 12.5f},       {{0x82, 0x00, 0x00, 0x19}, -0.25f},
        {{0x00, 0xFF, 0xFF, 0xFF}, 16777215.0f}, {{0x00, 0x00, 0x00, 0x64}, 100.0f},
        {{0x02, 0x00, 0x27, 0x0F}, 99.99f},      {{0x70, 0x00, 0x00, 0x05}, 5.0f},  // bits 4-6 are not digits
    };
    for (const auto& c : cases) {
        const TLV_PFRESULT_VALUE_ v = Score(c.bytes);
        EXPECT_FLOAT_EQ(GetPingfenResulScore(&v), c.expected) << Hex(c.bytes);
    }
    const TLV_PFRESULT_VALUE_ negativeZero = Score({0x80, 0x00, 0x00, 0x00});
    EXPECT_EQ(GetPingfenResulScore(&negativeZero), 0.0f);
    EXPECT_TRUE(std::signbit(GetPingfenResulScore(&negativeZero)));
    EXPECT_EQ(GetPingfenResulScore(nullptr), 0.0f);
}

// 10^10 and more do not fit 32 bits; every digit count must still divide by
// the right power.
TEST(GetPingfenResulScore, TenOrMoreDigitsDoNotOverflow) {
    for (int digits = 9; digits <= 15; ++digits) {
        const TLV_PFRESULT_VALUE_ v = Score({static_cast<uint8_t>(digits), 0x98, 0x96, 0x80});  // 10,000,000
        const double expected = 1e7 / std::pow(10.0, digits);
        EXPECT_NEAR(GetPingfenResulScore(&v), expected, expected * 1e-6) << digits;
    }
}

TEST(MultiSelValuesMaskToKeyValues, ListsTheChosenOptions) {
    unsigned char keys[32];
    std::memset(keys, 0xEE, sizeof keys);
    EXPECT_EQ(MultiSelValuesMaskToKeyValues(0x00018001ul, keys, 32), 2);  // bits 0, 15, 16
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(keys[1], 16);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(keys[i], 0) << i;

    EXPECT_EQ(MultiSelValuesMaskToKeyValues(0x0005, keys, 32), 2);
    EXPECT_EQ(Bytes(keys, keys + 3), (Bytes{1, 3, 0}));
    EXPECT_EQ(MultiSelValuesMaskToKeyValues(0x0005, keys, 1), 1);
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(MultiSelValuesMaskToKeyValues(0xFFFF, keys, 0), 0);
    EXPECT_EQ(MultiSelValuesMaskToKeyValues(0xFFFF, nullptr, 4), 0);
}

TEST(GetMulSelectResultKeys, ReadsTheMaskLeastSignificantByteFirst) {
    TLV_MSRESULT_VALUE_ v{};
    v.MultiSelValueBit[0] = 0x05;
    v.MultiSelValueBit[1] = 0x80;
    unsigned char keys[16];
    EXPECT_EQ(GetMulSelectResultKeys(&v, keys, 16), 3);
    EXPECT_EQ(Bytes(keys, keys + 4), (Bytes{1, 3, 16, 0}));
    EXPECT_EQ(TLV_MultiSelMask(&v), 0x8005);
    EXPECT_EQ(GetMulSelectResultKeys(nullptr, keys, 16), 0);
    EXPECT_EQ(keys[0], 0);
}

// ---- conversion ---------------------------------------------------------------------------------------------

// Every known type: the value as on the wire and as delivered (host order,
// questions counted from 1). The serial is 0x0102 throughout.
struct TypeCase {
    uint8_t type;
    Bytes rest;       // after the identifier, as on the wire
    Bytes converted;  // after the identifier, as delivered
};

Bytes HostBytes(uint16_t v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

const TypeCase kTypeCases[] = {
    {0x00, {0x00, 0x04}, HostBytes(5)},                                                  // no result, question 4 -> 5
    {0x11, {0x02, 0x95, 0xC4, 0x01, 0x02}, Cat({0x02, 0x95, 0xC4}, HostBytes(0x0102))},  // status, no +1
    {0x12, {0x07, 0x41}, {0x07, 0x41}},                                                  // remote control
    {0x13, {0x12, 0x34}, HostBytes(0x1234)},                                             // timer
    {0x20, {0x03}, {0x03}},                                                              // vote
    {0x21, {0x05, 0x80}, {0x05, 0x80}},                                                  // mask not converted
    {0x22, {0x82, 0x00, 0x00, 0x19}, {0x82, 0x00, 0x00, 0x19}},                          // scoring
    {0x23, {0x01, 0x2C}, HostBytes(300)},                                                // race time
    {0x30, {0x02, 0x00, 0x09}, Cat({0x02}, HostBytes(10))},                              // exam election
    {0x31, {0x03, 0x00, 0x00, 0x00}, Cat({0x03, 0x00}, HostBytes(1))},                   // exam choice
    {0x32, {0x01, 0x00, 0x00, 0x7D, 0xFF, 0xFF}, Cat({0x01, 0x00, 0x00, 0x7D}, HostBytes(0))},  // wraps
};

Bytes HostId() { return Cat({0x58, 0x14, 0x0B, 0x1C}, HostBytes(0x0102)); }

TEST(TLV_DATA_tolitter, ConvertsEveryKnownType) {
    for (const TypeCase& c : kTypeCases) {
        Bytes v = Value(0x0102, c.rest);
        ASSERT_EQ(static_cast<int>(v.size()), TLV_ValueLength(c.type)) << int(c.type);
        EXPECT_EQ(TLV_DATA_tolitter(c.type, v.data()), 1) << int(c.type);
        EXPECT_EQ(v, Cat(HostId(), c.converted)) << int(c.type);
    }
}

TEST(TLV_DATA_tolitter, LeavesOtherTypesAlone) {
    for (uint8_t type : {0x01, 0x10, 0x24, 0x33, 0x40, 0xFF}) {
        Bytes v = Value(0x0102, {1, 2, 3, 4});
        const Bytes before = v;
        EXPECT_EQ(TLV_DATA_tolitter(type, v.data()), 0);
        EXPECT_EQ(v, before);
        EXPECT_EQ(TLV_ValueLength(type), 0);
    }
    TLVHEAD_ head{0x20, 7};
    TLVHEAD_tolitter(&head);
    EXPECT_EQ(head.type, 0x20);
    EXPECT_EQ(head.length, 7);
}

// ---- data frames through the engine ---------------------------------------------------------------------

TEST_F(RecordEngine, EveryTypeIsDeliveredConverted) {
    const unsigned char vote[] = {0, 4, 0};
    for (const TypeCase& c : kTypeCases) {
        // The answer memory is keyed by keypad alone: a vote starts it afresh.
        ASSERT_NE(engine->sndSetSession(SESSION_VOTE, vote, 3, 1), 0);
        SendAndWait(DataFrame(6, {Record(c.type, Value(0x0102, c.rest))}));
        const auto got = Records();
        ASSERT_EQ(got.size(), 1u) << int(c.type);
        EXPECT_EQ(got[0].sessionId, 6);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_EQ(got[0].value, Cat(HostId(), c.converted)) << int(c.type);
    }
    // An unknown type passes unconverted, whatever its length.
    SendAndWait(DataFrame(6, {Record(0x40, {0xAB, 0xCD, 0x01})}));
    const auto got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, (Bytes{0xAB, 0xCD, 0x01}));
}

TEST_F(RecordEngine, RepeatedVotesAreSuppressedChangedOnesDelivered) {
    const Bytes vote = {0x20, 0x07, 0x58, 0x14, 0x0B, 0x1C, 0x00, 0x01, 0x03};
    SendAndWait(Frame(0x00, kGatewayId, 9, DataBody(5, 2, {vote, vote})));
    auto got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sessionId, 5);
    EXPECT_EQ(got[0].value, (Bytes{0x58, 0x14, 0x0B, 0x1C, 0x01, 0x00, 0x03}));

    SendAndWait(DataFrame(5, {Vote(1, 4)}));
    EXPECT_EQ(Records().size(), 1u) << "a changed answer counts as new";
    SendAndWait(DataFrame(5, {Vote(1, 4), Vote(2, 4)}));
    got = Records();
    ASSERT_EQ(got.size(), 1u) << "only the other keypad";
    EXPECT_EQ(got[0].value[4], 2);
}

// A gateway resends what an earlier session's keypads answered when nobody
// acknowledged it (a closed connection): those late records must not hide the
// running session's equal answers, and their own repeats stay suppressed.
TEST_F(RecordEngine, LateRecordsOfAnEarlierSessionDoNotHideTheRunningSessionsAnswers) {
    // Before any session is set, every frame counts as the running session's.
    SendAndWait(DataFrame(7, {Vote(1, 3)}));
    SendAndWait(DataFrame(8, {Vote(1, 3)}));
    EXPECT_EQ(Records().size(), 1u);

    const unsigned char vote[] = {0, 4, 0};
    ASSERT_NE(engine->sndSetSession(SESSION_VOTE, vote, 3, 2), 0);
    SendAndWait(DataFrame(1, {Vote(1, 3), Vote(2, 4)}));  // the earlier vote, late
    SendAndWait(DataFrame(1, {Vote(1, 3)}));              // and again
    auto got = Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sessionId, 1);

    SendAndWait(DataFrame(2, {Vote(1, 3), Vote(2, 4), Vote(1, 3)}));
    got = Records();
    ASSERT_EQ(got.size(), 2u) << "both keypads' answers of the running vote, the repeat suppressed";
    EXPECT_EQ(got[0].sessionId, 2);
    EXPECT_EQ(got[1].sessionId, 2);
}

TEST_F(RecordEngine, OnlyAKeypadsFirstRaceAnswerGetsThrough) {
    SendAndWait(DataFrame(1, {Race(1, 100), Race(1, 50), Race(2, 70)}));
    SendAndWait(DataFrame(1, {Race(1, 100), Race(2, 10)}));
    const auto got = Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value[4], 1);
    EXPECT_EQ(got[1].value[4], 2);
}

TEST_F(RecordEngine, AnswersAreRememberedPerKindOfKey) {
    const Bytes pf1 = Record(0x22, Value(1, {0x01, 0x00, 0x00, 0x7D}));
    const Bytes pf2 = Record(0x22, Value(1, {0x01, 0x00, 0x00, 0x7E}));
    const Bytes ms = Record(0x21, Value(1, {0x03, 0x00}));
    const Bytes ms2 = Record(0x21, Value(1, {0x03, 0x01}));  // differs in the high byte only
    const Bytes elect0 = Record(0x30, Value(1, {0x02, 0x00, 0x00}));
    const Bytes elect1 = Record(0x30, Value(1, {0x02, 0x00, 0x01}));
    const Bytes kspf0 = Record(0x32, Value(1, {0x00, 0x00, 0x00, 0x05, 0x00, 0x00}));
    SendAndWait(DataFrame(1, {pf1, pf1, pf2, ms, ms, ms2, elect0, elect1, elect0, kspf0, kspf0}));
    const auto got = Records();
    std::vector<uint8_t> types;
    for (auto& d : got) types.push_back(d.type);
    EXPECT_EQ(types, (std::vector<uint8_t>{0x22, 0x22, 0x21, 0x21, 0x30, 0x30, 0x32}));
}

TEST_F(RecordEngine, ExamChoiceAnswersArePerQuestionAndLogged) {
    const size_t mark = LogMark();
    SendAndWait(DataFrame(3, {ExamChoice(1, 0x0001, 0), ExamChoice(1, 0x0002, 1)}));
    auto got = Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, Cat(Cat({0x58, 0x14, 0x0B, 0x1C}, HostBytes(1)), Cat({0x01, 0x00}, HostBytes(1))));
    EXPECT_EQ(got[1].value, Cat(Cat({0x58, 0x14, 0x0B, 0x1C}, HostBytes(1)), Cat({0x02, 0x00}, HostBytes(2))));
    SendAndWait(DataFrame(3, {ExamChoice(1, 0x0001, 0), ExamChoice(1, 0x0002, 1)}));
    EXPECT_TRUE(Records().empty());
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[信息]收到TLV_TYPE_KSXUANZE  sn=1,数据报文 第一次!"), 2u);
    EXPECT_EQ(Count(log, "[信息]收到TLV_TYPE_KSXUANZE  sn=1,数据报文 重复!"), 2u);
}

TEST_F(RecordEngine, StatusRecordsAreNeverSuppressed) {
    const Bytes status = Record(0x11, Value(3, {0x02, 0x95, 0xC4, 0x00, 0x07}));
    SendAndWait(DataFrame(1, {status, status}));
    SendAndWait(DataFrame(1, {status}));
    EXPECT_EQ(Records().size(), 3u);
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
}

TEST_F(RecordEngine, ACountLargerThanTheRecordsDeliversWhatIsThere) {
    SendAndWait(Frame(0x00, kGatewayId, 9, DataBody(1, 3, {Vote(1, 1), Vote(2, 2)})));
    EXPECT_EQ(Records().size(), 2u);
    // A lone type byte where the third record's head would be.
    SendAndWait(Frame(0x00, kGatewayId, 9, DataBody(1, 3, {Vote(3, 1), Vote(4, 2), {0x20}})));
    EXPECT_EQ(Records().size(), 2u);
    // A count smaller than the records: the rest stays unread.
    SendAndWait(Frame(0x00, kGatewayId, 9, DataBody(1, 1, {Vote(5, 1), Vote(6, 2)})));
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(RecordEngine, ARecordRunningPastTheBodyEndsTheWalk) {
    // A body of 50 bytes: session id and count, a vote, the long record's 30
    // bytes, another vote.
    Bytes longRecord = {0x20, 200};
    longRecord.resize(30, 0x00);
    SendAndWait(Frame(0x00, kGatewayId, 9, DataBody(1, 3, {Vote(1, 1), longRecord, Vote(2, 2)})));
    const auto got = Records();
    ASSERT_EQ(got.size(), 1u) << "nothing after it";
    EXPECT_EQ(got[0].value[4], 1);
}

// A record shorter than its type's layout is skipped, never read past its
// end; the walk goes on behind it.
TEST_F(RecordEngine, ARecordShorterThanItsLayoutIsSkipped) {
    const size_t mark = LogMark();
    const Bytes shortVote = Record(0x20, KeypadId(7));                     // 6 of 7 bytes
    const Bytes shortChoice = Record(0x31, Value(7, {0x01, 0x00, 0x00}));  // 9 of 10
    const Bytes empty = Record(0x22, {});
    SendAndWait(DataFrame(1, {shortVote, shortChoice, empty, Vote(8, 2)}));
    const auto got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value[4], 8);
    EXPECT_EQ(engine->GetAnswerCount(), 1u);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[错误]TLV数据长度不够,已跳过: 类型0x20,长度6<7!"), 1u);
    EXPECT_EQ(Count(log, "[错误]TLV数据长度不够,已跳过: 类型0x31,长度9<10!"), 1u);
    EXPECT_EQ(Count(log, "[错误]TLV数据长度不够,已跳过: 类型0x22,长度0<10!"), 1u);
    EXPECT_EQ(Count(log, "KSXUANZE"), 0u);
    // A longer record is fine: the layout is read, the rest ignored.
    SendAndWait(DataFrame(1, {Record(0x20, Value(9, {0x03, 0xAA, 0xBB}))}));
    EXPECT_EQ(Records().size(), 1u);
}

// Short records between answers: the check goes on around them (keypad
// serial 0 among the keypads), and each is logged once.
TEST_F(RecordEngine, ShortRecordsBetweenAnswersLeaveTheCheckWhole) {
    const size_t mark = LogMark();
    const Bytes shortVote = Record(0x20, KeypadId(7));
    const Bytes shortChoice = Record(0x31, Value(7, {0x01, 0x00, 0x00}));
    SendAndWait(DataFrame(1, {Vote(8, 2), shortVote, Vote(8, 2), Vote(0, 1), shortChoice, Vote(0, 1), Vote(0, 3),
                              shortVote, Race(4, 9), Race(4, 1)}));
    const auto got = Records();
    ASSERT_EQ(got.size(), 4u);
    const int expected[][2] = {{8, 2}, {0, 1}, {0, 3}, {4, -1}};  // serial, key (-1: a race)
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].value[4], expected[i][0]) << i;
        if (expected[i][1] >= 0) {
            EXPECT_EQ(got[i].value[6], expected[i][1]) << i;
        }
    }
    EXPECT_EQ(engine->GetAnswerCount(), 3u);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[错误]TLV数据长度不够,已跳过: 类型0x20,长度6<7!"), 2u);
    EXPECT_EQ(Count(log, "[错误]TLV数据长度不够,已跳过: 类型0x31,长度9<10!"), 1u);
}

TEST_F(UdpEngine, WithoutARecordCallbackNothingIsRemembered) {
    Send(DataFrame(1, {Vote(1, 1), ExamChoice(1, 1, 0)}));
    Barrier();
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
}

// ---- the record callback changing while frames arrive ------------------------------------------------

// An engine that handles every frame inline on the thread that feeds it.
class InlineEngine : public DelvoInteraction {
public:
    using DelvoInteraction::FeedReceivedBytes;

protected:
    void OnBPMessage(uint32_t addr, int port, const BPMessageHeader_* header, void* body) override {
        HandleFrameInline(addr, port, header, body);
    }
};

// The owner registers, replaces and removes the record callback while
// frames arrive: every delivery must reach a callback together with its own
// context.
struct CallbackOwner {
    std::atomic<int> calls{0};
    std::atomic<int> foreign{0};  // calls that came with another owner's context
};
CallbackOwner g_ownerA, g_ownerB;
template <CallbackOwner* Owner>
void OnRecordOf(void* context, unsigned short, const TLVHEAD_*, const void*) {
    if (context == Owner)
        Owner->calls++;
    else
        Owner->foreign++;
}

TEST(RecordCallback, ChangingItWhileFramesArriveNeverMixesOwners) {
    InlineEngine engine;
    const Bytes frame = DataFrame(1, {Record(0x11, Value(3, {0x02, 0x95, 0xC4, 0x00, 0x07}))});  // never suppressed
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 20000; ++i) {
            engine.ON_NETGATE_MESSAGE(&g_ownerA, NETGATE_CB_DATA, NetgateCallback(&OnRecordOf<&g_ownerA>));
            engine.ON_NETGATE_MESSAGE(&g_ownerB, NETGATE_CB_DATA, NetgateCallback(&OnRecordOf<&g_ownerB>));
            if (i % 7 == 0) engine.ON_NETGATE_MESSAGE(nullptr, NETGATE_CB_DATA, nullptr);
        }
        done = true;
    });
    int frames = 0;
    while (!done.load()) {
        engine.FeedReceivedBytes(0x0100007F, 9, frame.data(), static_cast<int>(frame.size()));
        ++frames;
    }
    changer.join();
    EXPECT_EQ(g_ownerA.foreign.load(), 0);
    EXPECT_EQ(g_ownerB.foreign.load(), 0);
    EXPECT_LE(g_ownerA.calls.load() + g_ownerB.calls.load(), frames);

    // Settled: the last registration is the one used.
    engine.ON_NETGATE_MESSAGE(&g_ownerB, NETGATE_CB_DATA, NetgateCallback(&OnRecordOf<&g_ownerB>));
    const int before = g_ownerB.calls.load();
    engine.FeedReceivedBytes(0x0100007F, 9, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(g_ownerB.calls.load(), before + 1);
    engine.ON_NETGATE_MESSAGE(nullptr, NETGATE_CB_DATA, nullptr);
    engine.FeedReceivedBytes(0x0100007F, 9, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(g_ownerB.calls.load(), before + 1);
}

// ---- the duplicate check switched off ------------------------------------------------------------------------

class NoRevCheck : public RecordEngine {
protected:
    void SetUp() override {
        ini = WriteIni("norevcheck.ini", "[TLV]\r\nrevcheck=0\r\n");
        RecordEngine::SetUp();
        if (HasFatalFailure()) return;
        // The fixture opened with no file; open again with this one.
        engine->Close();
        engine->SetIniPath(ini);
        ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
        ASSERT_EQ(engine->Getm_revcheck(), 0);
    }
    std::string ini;
};

TEST_F(NoRevCheck, EveryRecordIsDeliveredAndNothingLogged) {
    const size_t mark = LogMark();
    SendAndWait(
        DataFrame(1, {Vote(1, 1), Vote(1, 1), Race(1, 2), Race(1, 2), ExamChoice(1, 1, 0), ExamChoice(1, 1, 0)}));
    EXPECT_EQ(Records().size(), 6u);
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
    EXPECT_EQ(Count(LogSince(mark), "KSXUANZE"), 0u);
}

}  // namespace
