// Answer sessions: the kinds table, the set-session body, the frame of every
// kind, the session identifier rules that decide what the engine forgets, the
// unknown kind, a closed engine, a refused send and the gateway's reply.

#include <gtest/gtest.h>

#include <cstring>

#include "RecordTestSupport.h"
#include "delvocore/Session.h"

namespace {

using namespace enginetest;

// ---- the kinds and the body ------------------------------------------------------------------------

struct KindCase {
    int mode;
    int paramLength;
    const char* caption;
};

// The unknown kinds 0x05, 0x25 and 0x1FF have parameter length 0. The loops below use that 0 to
// skip them.
const KindCase kKindCases[] = {
    {0x00, 1, "设置空闲会话"},       {0x01, 3, "设置投票、抢答会话"},   {0x02, 3, "设置多选会话"},
    {0x03, 10, "设置评分会话"},      {0x10, 6, "设置自动通讯测试会话"}, {0x11, 1, "设置配对会话"},
    {0x20, 5, "设置考试(选举)会话"}, {0x21, 5, "设置考试(选择)会话"},   {0x22, 12, "设置考试(评分)会话"},
    {0x23, 5, "设置作业布置会话"},   {0x24, 1, "设置作业收集会话"},     {0x05, 0, "设置未知会话"},
    {0x25, 0, "设置未知会话"},       {0x1FF, 0, "设置未知会话"},
};

TEST(SessionKinds, ParameterLengthsAndCaptions) {
    for (const KindCase& c : kKindCases) {
        EXPECT_EQ(SessionParamLength(c.mode), c.paramLength) << c.mode;
        EXPECT_STREQ(SessionCaption(c.mode), c.caption) << c.mode;
    }
}

TEST(CSetSessionBody, WritesHeadAndRecordOfEveryKind) {
    for (const KindCase& c : kKindCases) {
        // Unknown kinds are skipped here because their init returns 0.
        if (c.paramLength == 0) continue;
        unsigned char body[32];
        // The 0xEE fill shows which bytes the writer touched.
        std::memset(body, 0xEE, sizeof body);
        CSetSessionBody writer(body, sizeof body);
        // The init returns the body length: two head bytes (session id and mode) plus the kind's
        // parameter length. For scoring that is 2 + 10 = 12.
        EXPECT_EQ(writer.ssbodyInit(0x07, c.mode), c.paramLength + 2) << c.mode;
        Bytes record(static_cast<size_t>(c.paramLength));
        // Record bytes 0xA0, 0xA1 and so on make a copy to the wrong place visible.
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0xA0 + i);
        EXPECT_EQ(writer.SetParam(record.data(), c.paramLength), 1);
        EXPECT_EQ(body[0], 0x07);
        EXPECT_EQ(body[1], c.mode);
        EXPECT_EQ(Bytes(body + 2, body + 2 + c.paramLength), record);
        EXPECT_EQ(body[2 + c.paramLength], 0xEE) << "nothing written behind the body";
        // Pasert points at the head at the start of the buffer, and ssbodyGetParam points two
        // bytes in.
        EXPECT_EQ(writer.Pasert(), reinterpret_cast<SetSessionBodyHead_*>(body));
        EXPECT_EQ(writer.ssbodyGetParam(), body + 2);
    }
}

// A record of the wrong length is not copied: its bytes go out as 0, not as
// whatever the buffer held.
TEST(CSetSessionBody, ARecordOfTheWrongLengthLeavesZeros) {
    unsigned char body[16];
    std::memset(body, 0xEE, sizeof body);
    CSetSessionBody writer(body, sizeof body);
    ASSERT_EQ(writer.ssbodyInit(1, SESSION_VOTE), 5);
    const unsigned char record[] = {1, 2, 3, 4};
    // SetParam returns 0 for every length other than the vote's 3: shorter, longer and zero.
    EXPECT_EQ(writer.SetParam(record, 2), 0);
    EXPECT_EQ(writer.SetParam(record, 4), 0);
    EXPECT_EQ(writer.SetParam(record, 0), 0);
    // The init zeroed the three parameter bytes after session id 1 and mode 1, and left the byte
    // behind the five-byte body as it was.
    EXPECT_EQ(Bytes(body, body + 6), (Bytes{1, 1, 0, 0, 0, 0xEE}));
}

TEST(CSetSessionBody, AnUnknownKindGetsItsHeadAndNoBody) {
    unsigned char body[16] = {};
    CSetSessionBody writer(body, sizeof body);
    const size_t mark = LogMark();
    // An unknown kind still gets its head written, but the init returns 0 and logs one error
    // naming the kind in hex.
    EXPECT_EQ(writer.ssbodyInit(9, 0x05), 0);
    EXPECT_EQ(body[0], 9);
    EXPECT_EQ(body[1], 5);
    EXPECT_EQ(writer.GetParamLength(), 0);
    const unsigned char one = 1;
    // With a parameter length of 0, every SetParam fails.
    EXPECT_EQ(writer.SetParam(&one, 1), 0);
    EXPECT_EQ(Count(LogSince(mark), "[错误]初始化设置会话Body类型无效,会话类型0x5"), 1u);
}

TEST(CSetSessionBody, NeedsABodyAreaThatHoldsTheKind) {
    unsigned char body[16] = {};
    CSetSessionBody small(body, 12);  // exam scoring needs 14, scoring 12
    // Exam scoring's 14 bytes do not fit in 12, so the init returns 0 and writes nothing.
    // Scoring's 12 bytes fit exactly.
    EXPECT_EQ(small.ssbodyInit(1, SESSION_KSPF), 0);
    EXPECT_EQ(body[1], 0) << "nothing written";
    EXPECT_EQ(small.ssbodyInit(1, SESSION_PF), 12);

    unsigned char frame[64];
    CBPMessage unformatted(frame, sizeof frame);
    // An unformatted message offers no body area, so the init fails and there is no parameter
    // pointer.
    CSetSessionBody none(&unformatted);
    EXPECT_EQ(none.ssbodyInit(1, SESSION_VOTE), 0);
    EXPECT_EQ(none.ssbodyGetParam(), nullptr);

    CBPMessage formatted(frame, sizeof frame);
    // Once FormatBPMessage has run, the body starts at byte 14 of the frame, so the session id and
    // mode land at bytes 14 and 15.
    ASSERT_EQ(formatted.FormatBPMessage(CMD_SET_SESSION, 1), 1);
    CSetSessionBody inFrame(&formatted);
    EXPECT_EQ(inFrame.ssbodyInit(3, SESSION_MSELECT), 5);
    EXPECT_EQ(frame[14], 3);
    EXPECT_EQ(frame[15], SESSION_MSELECT);
}

// ---- the frames ------------------------------------------------------------------------------------------

class SessionFrames : public RecordEngine {
protected:
    // The next SeqNo the engine hands out, taken and given back as the frame's.
    Bytes ExpectedFrame(uint16_t seq, const Bytes& body) { return Frame(0x01, kBroadcastId, seq, body); }
};

TEST_F(SessionFrames, MultipleSelectionGoldenFrame) {
    // GetSeqNoAuto itself takes a SeqNo. It returns 2 here, so the send below gets 3.
    EXPECT_EQ(engine->GetSeqNoAuto(), 2);
    const unsigned char record[] = {0x01, 0x05, 0x02};
    const size_t mark = LogMark();
    // sndSetSession returns the SeqNo its frame carries.
    EXPECT_EQ(engine->sndSetSession(SESSION_MSELECT, record, 3, 7), 3);
    // Bytes 10 and 11 carry SeqNo 3. The body from byte 14 is session id 7, mode 0x02, then the
    // three record bytes.
    const Bytes golden = {0x4C, 0x4A, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                          0x03, 0x00, 0x05, 0x07, 0x02, 0x01, 0x05, 0x02, 0xB9, 0x6B};
    EXPECT_EQ(gateway.ReceiveCmd(0x01), golden);
    EXPECT_TRUE(gateway.Drain().empty()) << "sent once";
    const std::string log = LogSince(mark);
    // The log holds the kind's caption in brackets, then the frame as hex.
    EXPECT_NE(log.find("[设置多选会话]:\r\n" + Hex(golden)), std::string::npos);
    EXPECT_EQ(Count(log, "失败"), 0u);
    // The send stores the mode and, for that mode, the 16-bit session id.
    EXPECT_EQ(engine->GetSessionMode(), SESSION_MSELECT);
    EXPECT_EQ(engine->GetSessionId(SESSION_MSELECT), 7);
}

TEST_F(SessionFrames, EveryKindSendsItsHeadAndRecord) {
    uint16_t seq = 2;
    for (const KindCase& c : kKindCases) {
        if (c.paramLength == 0) continue;
        Bytes record(static_cast<size_t>(c.paramLength));
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i + 1);
        const size_t mark = LogMark();
        // The id 0x0100 | mode differs per kind and has a high byte. The frame keeps only the low
        // byte, so the body's first byte equals the mode.
        ASSERT_EQ(engine->sndSetSession(c.mode, record.data(), c.paramLength, 0x0100 | c.mode), seq) << c.mode;
        Bytes body = {static_cast<uint8_t>(c.mode), static_cast<uint8_t>(c.mode)};
        body.insert(body.end(), record.begin(), record.end());
        const Bytes frame = ExpectedFrame(seq, body);
        EXPECT_EQ(gateway.ReceiveCmd(0x01), frame) << c.caption;
        EXPECT_NE(LogSince(mark).find(std::string("[") + c.caption + "]"), std::string::npos) << c.caption;
        EXPECT_EQ(engine->GetSessionId(c.mode), 0x0100 | c.mode) << "the table keeps all 16 bits";
        ++seq;
    }
}

TEST_F(SessionFrames, AShortRecordStillSendsTheKindsBodyLengthWithZeros) {
    const unsigned char record[] = {0x03, 0x04};
    // A 2-byte record for a vote is not copied, yet the frame still carries the vote's 3 parameter
    // bytes as zeros.
    EXPECT_EQ(engine->sndSetSession(SESSION_VOTE, record, 2, 1), 2);
    EXPECT_EQ(gateway.ReceiveCmd(0x01), ExpectedFrame(2, {0x01, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(SessionFrames, AnUnknownKindGoesOutWithAnEmptyBody) {
    const unsigned char record[] = {1, 2, 3};
    const uint16_t before = engine->GetSessionId(SESSION_MSELECT);
    const size_t mark = LogMark();
    EXPECT_EQ(engine->sndSetSession(0x05, record, 3, 7), 2);
    const Bytes frame = gateway.ReceiveCmd(0x01);
    EXPECT_EQ(frame, ExpectedFrame(2, {}));
    // 16 bytes is the framing alone, as the golden frame's 21 bytes less its 5 body bytes show;
    // the two head bytes are missing as well.
    EXPECT_EQ(frame.size(), 16u);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Count(log, "[错误]初始化设置会话Body类型无效,会话类型0x5"), 1u);
    EXPECT_NE(log.find("[设置未知会话]"), std::string::npos);
    // The mode is still stored as 5, but no id is kept for it, and the ids of other kinds stay.
    EXPECT_EQ(engine->GetSessionMode(), 5);
    EXPECT_EQ(engine->GetSessionId(0x05), 0) << "an unknown kind's identifier is not kept";
    EXPECT_EQ(engine->GetSessionId(SESSION_MSELECT), before);
}

TEST(SessionClosed, ReturnsZeroLogsNothingChangesNothing) {
    DelvoInteraction engine;
    const unsigned char record[] = {1, 5, 2};
    const size_t mark = LogMark();
    // An engine that was never opened returns 0 before logging, storing state or taking a SeqNo.
    EXPECT_EQ(engine.sndSetSession(SESSION_MSELECT, record, 3, 7), 0);
    EXPECT_EQ(LogSince(mark), "");
    EXPECT_EQ(engine.GetSessionMode(), 0);
    EXPECT_EQ(engine.GetSessionId(SESSION_MSELECT), 0);
    // GetSeqNoAuto takes one itself, so 1 means the send took none.
    EXPECT_EQ(engine.GetSeqNoAuto(), 1) << "no SeqNo taken";
}

class SessionRefused : public RefusingEngine {};

TEST_F(SessionRefused, LogsTheCaptionsFailureAndKeepsTheState) {
    link->Arm(1);
    const unsigned char record[] = {1, 5, 2};
    const size_t mark = LogMark();
    // The send fails after mode and id were stored, so the failure log is the only sign of it and
    // the state stays.
    EXPECT_EQ(engine.sndSetSession(SESSION_MSELECT, record, 3, 7), 0);
    EXPECT_EQ(Count(LogSince(mark), "[错误]设置多选会话发送失败!"), 1u);
    EXPECT_EQ(engine.GetSessionMode(), SESSION_MSELECT);
    EXPECT_EQ(engine.GetSessionId(SESSION_MSELECT), 7);
}

// ---- what a new session forgets ----------------------------------------------------------------------------

class SessionMemory : public RecordEngine {
protected:
    unsigned short Start(int mode, uint16_t id) {
        // The buffer has at least one byte, so data() points into it even for kinds of length 0;
        // the length passed is still the kind's.
        const Bytes record(static_cast<size_t>(std::max(SessionParamLength(mode), 1)), 1);
        const unsigned short seq = engine->sndSetSession(mode, record.data(), SessionParamLength(mode), id);
        EXPECT_NE(seq, 0);
        // Only the id's low byte travels in the set-session frame, so data frames use it as their
        // session id.
        wireId = static_cast<uint8_t>(id & 0xFF);
        return seq;
    }
    // One exam choice answer and one vote, as a keypad sends them in the
    // session last started.
    void Answer() { SendAndWait(DataFrame(wireId, {ExamChoice(1, 0x0005, 0), Vote(2, 3)})); }
    uint8_t wireId = 0;
};

TEST_F(SessionMemory, TheSameIdentifierContinuesANewOneStartsAfresh) {
    Start(SESSION_KSXUANZE, 9);
    Answer();
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(engine->GetAnswerCount(), 2u);

    // The same kind with the same id keeps the memory, so the repeated answers are suppressed.
    Start(SESSION_KSXUANZE, 9);
    EXPECT_EQ(engine->GetAnswerCount(), 2u) << "continued";
    Answer();
    EXPECT_TRUE(Records().empty()) << "repeats are recognised";

    // A different id clears the memory.
    Start(SESSION_KSXUANZE, 10);
    EXPECT_EQ(engine->GetAnswerCount(), 0u) << "a new identifier";
    Answer();
    EXPECT_EQ(Records().size(), 2u);
}

TEST_F(SessionMemory, AnotherKindInBetweenEmptiesTheMemory) {
    Start(SESSION_KSXUANZE, 9);
    Answer();
    // The idle session in between clears the memory, so restarting the earlier kind with the
    // earlier id counts as new.
    Start(SESSION_IDLE, 0);
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
    Answer();
    Start(SESSION_KSXUANZE, 9);
    EXPECT_EQ(engine->GetAnswerCount(), 0u) << "the mode changed";
    EXPECT_EQ(engine->GetSessionId(SESSION_KSXUANZE), 9);
}

TEST_F(SessionMemory, AVoteAlwaysStartsEmpty) {
    // Each vote start clears the memory, even with the same id.
    Start(SESSION_VOTE, 4);
    Answer();
    EXPECT_EQ(engine->GetAnswerCount(), 2u);
    Start(SESSION_VOTE, 4);
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
    Answer();
    // Records was not drained after the first Answer, so 4 is both rounds of 2 with nothing
    // suppressed.
    EXPECT_EQ(Records().size(), 4u) << "the vote is delivered again";
}

TEST_F(SessionMemory, OnlyTheLowByteTravelsButTheWholeIdentifierCounts) {
    Start(SESSION_KSXUANZE, 0x1234);
    // Byte 14 is the id's low byte, 0x34 both times.
    EXPECT_EQ(gateway.ReceiveCmd(0x01).at(14), 0x34);
    Answer();
    Start(SESSION_KSXUANZE, 0x0034);
    EXPECT_EQ(gateway.ReceiveCmd(0x01).at(14), 0x34);
    // The whole 16 bits are compared, so 0x1234 and 0x0034 differ and the memory is cleared.
    EXPECT_EQ(engine->GetAnswerCount(), 0u) << "0x0034 is a new identifier";
    EXPECT_EQ(engine->GetSessionId(SESSION_KSXUANZE), 0x0034);
}

TEST_F(SessionMemory, AnUnknownKindEmptiesTheMemory) {
    Start(SESSION_KSXUANZE, 9);
    Answer();
    const unsigned char record[] = {1};
    // An unknown kind clears the memory even with the same id 9.
    EXPECT_NE(engine->sndSetSession(0x05, record, 1, 9), 0);
    EXPECT_EQ(engine->GetAnswerCount(), 0u);
}

TEST_F(SessionMemory, ReopeningResetsModeAndIdentifiers) {
    Start(SESSION_KSXUANZE, 9);
    engine->Close();
    // Reopening after Close resets the mode to 0 and forgets the stored ids.
    ASSERT_EQ(engine->OpenUdp(kLoopback, enginePort), 1);
    EXPECT_EQ(engine->GetSessionMode(), 0);
    EXPECT_EQ(engine->GetSessionId(SESSION_KSXUANZE), 0);
}

// ---- the gateway's reply ----------------------------------------------------------------------------------

TEST_F(RecordEngine, SessionRepliesReachCallbackTen) {
    const size_t mark = LogMark();
    // One reply is built by Reply with status 0x05 and SeqNo 33. The other is a raw frame with
    // SeqNo 34 whose body is ResCmd 0x01 and StatusCode 0x00.
    Send(Reply(0x01, 0x05, {}, 33));
    Send(Frame(0x01, kGatewayId, 34, {0x01, 0x00}));
    ASSERT_TRUE(recorder.WaitFor(NETGATE_CB_SET_SESSION, 2));
    const auto got = recorder.Of(NETGATE_CB_SET_SESSION);
    EXPECT_EQ(got[0].seq, 33);
    EXPECT_EQ(got[0].reply, (Bytes{0x01, 0x05}));
    EXPECT_EQ(got[1].seq, 34);
    EXPECT_EQ(got[1].reply, (Bytes{0x01, 0x00}));
    // Each reply logs one line of its own.
    EXPECT_EQ(Count(LogSince(mark), "[信息]收到设置会话网关回应!"), 2u);
}

}  // namespace
