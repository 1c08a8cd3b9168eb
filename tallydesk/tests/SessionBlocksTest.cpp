// The session page's logic without widgets: flags byte, encoded-decimal
// limits, the parameter blocks and their checks, the result texts of every
// record type, the CSV and the answer tally.
#include <gtest/gtest.h>

#include <cstring>

#include "SessionBlocks.h"
#include "delvocore/TLVData.h"

namespace {

using namespace tallydesk::session;
using Bytes = std::vector<uint8_t>;

// Each choice sets its bit only when it is 1: the first sets 0x01, the third 0x02, the second 0x04
// and the fourth 0x08. A first choice of 2 sets nothing; the vote block carries it in a byte of
// its own.
TEST(FlagsByte, EachChoiceHasItsBit) {
    struct Case {
        Choices c;
        uint8_t flags;
    } cases[] = {
        {{0, 0, 0, 0}, 0x00}, {{1, 0, 0, 0}, 0x01}, {{0, 0, 1, 0}, 0x02}, {{0, 1, 0, 0}, 0x04},
        {{0, 0, 0, 1}, 0x08}, {{1, 1, 1, 1}, 0x0F}, {{2, 0, 1, 0}, 0x02},  // true/false is not a bit of its own
    };
    for (const Case& k : cases) EXPECT_EQ(FlagsByte(k.c), k.flags) << int(k.flags);
}

// An accepted limit is four bytes: first 0x80 for a minus sign plus the count of decimals, then
// the digits without the point as a big-endian 24-bit number. "+3.10" has two decimals and 310 = 1
// × 256 + 54, so it gives {0x02, 0, 1, 54}. "-0" drops its sign. 16777215 is the largest
// magnitude, so "1677721.6" fails because it becomes 16777216.
TEST(EncodeLimit, TypedTextsAndRefusals) {
    struct Case {
        const char* text;
        std::array<uint8_t, 4> bytes;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"12.5", {0x01, 0, 0, 125}, nullptr},
        {"-0.25", {0x82, 0, 0, 25}, nullptr},
        {"100", {0x00, 0, 0, 100}, nullptr},
        {"0", {0, 0, 0, 0}, nullptr},
        {" 7 ", {0, 0, 0, 7}, nullptr},
        {"+3.10", {0x02, 0, 1, 54}, nullptr},
        {".5", {0x01, 0, 0, 5}, nullptr},  // a point first still counts its digits
        {"-5", {0x80, 0, 0, 5}, nullptr},  // a negative integer keeps its sign
        {"-0", {0, 0, 0, 0}, nullptr},
        {"16777215", {0, 0xFF, 0xFF, 0xFF}, nullptr},
        {"1677721.5", {0x01, 0xFF, 0xFF, 0xFF}, nullptr},
        {"16777216", {}, "输入数据上限值超出范围(去掉小数点后不能大于16777215)"},
        {"1677721.6", {}, "输入数据上限值超出范围(去掉小数点后不能大于16777215)"},
        {"0.0000000000000001", {}, "输入数据上限值小数点后最多15位"},
        {"", {}, "输入数据上限值不是有效的数字"},
        {"-", {}, "输入数据上限值不是有效的数字"},
        {"1,5", {}, "输入数据上限值不是有效的数字"},
        {"1.2.3", {}, "输入数据上限值不是有效的数字"},
        {"abc", {}, "输入数据上限值不是有效的数字"},
    };
    for (const Case& k : cases) {
        std::string error;
        // The second argument is the field's label, and every refusal starts with it; the score
        // block's lower-limit refusal shows a different label.
        const auto got = EncodeLimit(k.text, "输入数据上限值", &error);
        if (k.error == nullptr) {
            ASSERT_TRUE(got.has_value()) << k.text << ": " << error;
            EXPECT_EQ(*got, k.bytes) << k.text;
        } else {
            EXPECT_FALSE(got.has_value()) << k.text;
            EXPECT_EQ(error, k.error) << k.text;
        }
    }
}

// The vote block is the flags, the maximum grade, then a byte that is 1 only when the first choice
// is 2. For example, {2, 0, 1, 0} with 10 gives 0x02 from the third choice, then 10, then 1.
TEST(Blocks, VoteTrueFalseAndGrades) {
    // "对/错." sends display bit 0 = 0 and byte 2 = 1.
    EXPECT_EQ(VoteBlock({2, 0, 1, 0}, 10).block, (Bytes{0x02, 10, 1}));
    EXPECT_EQ(VoteBlock({1, 0, 1, 0}, 4).block, (Bytes{0x03, 4, 0}));
    EXPECT_EQ(VoteBlock({0, 0, 0, 0}, 2).block, (Bytes{0x00, 2, 0}));
    for (int grade : {0, 1}) EXPECT_EQ(VoteBlock({}, grade).error, "投票可供选择的最大等级数不能小于2!");
    // The race block follows its flags with 1, 0; choices 1, 0, 1, 1 give 0x01 | 0x02 | 0x08 =
    // 0x0B.
    EXPECT_EQ(RaceBlock({1, 0, 1, 1}).block, (Bytes{0x0B, 1, 0}));
    EXPECT_EQ(IdleBlock({1, 1, 1, 1}).block, (Bytes{0x01}));
}

// An empty error expects a block, and a refusal expects an empty one. The cases fix which check
// wins: exam choice with 0, 0, 0 reports the option range, not the total. Counts are big-endian,
// so 300 questions go out as 1, 44. After the score flags comes 0x80 for signed plus the decimal
// count, then the upper and lower limits as EncodeLimit lays them out. The exam score defaults are
// two decimals, 100 and 0, then the total as 0, 100.
TEST(Blocks, ChecksInTheirOrder) {
    struct Case {
        BlockResult got;
        Bytes block;
        const char* error;
    } cases[] = {
        {MultiSelectBlock({1, 0, 1, 0}, 6, 6), {0x03, 6, 6}, ""},
        {MultiSelectBlock({}, 4, 5), {}, "最大可供选择的项目总数不能小于可选出的项目数"},
        {ExamElectionBlock({1, 0, 1, 0}, 300, 10), {0x03, 1, 44, 0, 10}, ""},
        {ExamElectionBlock({}, 0, 0), {}, "题目总数不能小于1"},
        {ExamElectionBlock({}, 5, 6), {}, "可选出的题目数范围：大于等于1小于等于题目总数！"},
        {ExamElectionBlock({}, 5, 0), {}, "可选出的题目数范围：大于等于1小于等于题目总数！"},
        {ExamElectionBlock({}, 65536, 1), {}, "题目总数不能大于65535"},
        {ExamChoiceBlock({1, 0, 1, 0}, 6, 6, 100), {0x03, 6, 6, 0, 100}, ""},
        {ExamChoiceBlock({}, 0, 0, 0), {}, "每个题目，最大可供选择的选项总数范围[1,16]"},
        {ExamChoiceBlock({}, 17, 1, 1), {}, "每个题目，最大可供选择的选项总数范围[1,16]"},
        {ExamChoiceBlock({}, 4, 5, 0), {}, "每个题目，可选出的选项数范围:大于等于1且小于等于最大可供选择的选项总数！"},
        {ExamChoiceBlock({}, 4, 0, 0), {}, "每个题目，可选出的选项数范围:大于等于1且小于等于最大可供选择的选项总数！"},
        {ExamChoiceBlock({}, 4, 4, 0), {}, "题目总数不能小于1"},
        {ScoreBlock({0, 0, 1, 0}, {2, true, "12.5", "-0.25"}), {0x02, 0x82, 0x01, 0, 0, 125, 0x82, 0, 0, 25}, ""},
        {ScoreBlock({}, {16, false, "100", "0"}), {}, "可输入的小数点后位数范围[0,15]"},
        {ScoreBlock({}, {2, false, "x", "0"}), {}, "输入数据上限值不是有效的数字"},
        {ScoreBlock({}, {2, false, "1", "99999999"}), {}, "输入数据下限值超出范围(去掉小数点后不能大于16777215)"},
        {ExamScoreBlock({0, 0, 1, 0}, {}, 100), {0x02, 2, 0, 0, 0, 100, 0, 0, 0, 0, 0, 100}, ""},
        {ExamScoreBlock({}, {}, 0), {}, "题目总数不能小于1"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.got.error, k.error);
        EXPECT_EQ(k.got.block, k.block) << k.error;
    }
}

// The block is flags, kind, press window, byte 3 and a big-endian total. Byte 3 holds 3 while
// resubmission is enabled and 10 when only the interval is. A disabled total goes out as 0, 0,
// while 1000 goes out as 0x03, 0xE8.
TEST(Blocks, CommTestByteThreeAndTotalFollowTheEnabledFields) {
    CommTestFields f;  // the kind never changed: all three fields enabled
    EXPECT_EQ(CommTestBlock({0, 0, 1, 0}, f).block, (Bytes{0x02, 0, 0, 3, 0, 100}));
    f.kind = 2;
    f.resubmitEnabled = false;
    f.pressWindow = 200;
    f.total = 1000;
    EXPECT_EQ(CommTestBlock({}, f).block, (Bytes{0x00, 2, 200, 10, 0x03, 0xE8}));
    f.kind = 1;
    f.resubmitEnabled = true;
    f.intervalEnabled = f.totalEnabled = false;
    EXPECT_EQ(CommTestBlock({}, f).block, (Bytes{0x00, 1, 200, 3, 0, 0}));
}

// Passes a value struct's raw bytes to ResultText as if they were read off the wire, so each
// struct's layout must match its record's value.
template <typename T>
std::string Text(uint16_t session, uint8_t type, const T& v) {
    return ResultText(session, type, reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

// Keypad ids print as the first byte in decimal, the next three as two digits each, then the last;
// {0x58, 20, 1, 2, 7} gives 88-200102-7.
const TeshDevID_ kKeypad{0x58, 20, 1, 2, 7};
// Status, remote, timer, vote, multi-select, election and choice texts end with 43 dashes, and the
// others with 47.
const std::string k43 = std::string(43, '-') + "\r\n";
const std::string k47 = std::string(47, '-') + "\r\n";

// Session 0 gives the query form: the query prefix and no SessionID line, except for the race,
// which keeps the line with 0. The battery byte holds 0x80 for charging and a value shown divided
// by 25, so 0x80 | 100 reads 4.00V charging and 50 reads 2.00V. Input state 5 shows no input line.
// Masks are two bytes, low byte first, with bit n meaning option n + 1, so {0x05, 0x80} gives
// options 1, 3 and 16. Score byte 0x81 means minus with one decimal, so 125 shows as -12.500000.
TEST(ResultText, EveryRecordTypeLiveAndQuery) {
    TLV_NORESULT_VALUE_ none{kKeypad, 3};
    TLV_DEVSTATUS_VALUE_ status{kKeypad, 2, 0x80 | 100, 200, 12};
    TLV_DEVSTATUS_VALUE_ status5{kKeypad, 5, 50, 7, 0};
    TLV_REMOTECTRL_VALUE_ remote{kKeypad, 4, 9};
    TLV_TIMER_VALUE_ timer{kKeypad, 600};
    TLV_VOTE_VALUE_ vote{kKeypad, 3};
    TLV_VOTE_VALUE_ voteNone{kKeypad, kNoKeyPressed};
    TLV_MSRESULT_VALUE_ multi{kKeypad, {0x05, 0x80}};  // options 1, 3, 16
    TLV_MSRESULT_VALUE_ multiNone{kKeypad, {0, 0}};
    TLV_PFRESULT_VALUE_ score{kKeypad, {0x81, {0, 0, 125}}};
    TLV_QIANGDA_VALUE_ race{kKeypad, 250};
    TLV_KSXUANJU_VALUE_ election{kKeypad, 2, 5};
    TLV_KSXUANZE_VALUE_ choice{kKeypad, {0x06, 0}, 8};
    TLV_KSPF_VALUE_ examScore{kKeypad, {0x00, {0, 0, 90}}, 9};
    const std::string id = "终端ID:88-200102-7\r\n";
    const std::string query = "获取终端结果信息,";
    struct Case {
        std::string got, want;
    } cases[] = {
        {Text(0, TLV_TYPE_NORESULT, none),
         query + "无效结果:" + std::string(40, '-') + "\r\n" + id + "题号:3\r\n用户未按键\r\n" + k47},
        {Text(9, TLV_TYPE_DEVSTATUS, status),
         "收到终端状态信息:---------------------------\r\n终端编号88-200102-7\r\n输入状态有输入，已经确认提交\r\n"
         "电池当前电压:4.00V\r\n是否充电:是\r\n射频接收信号强度:200dBm\r\n当前答题序号:12\r\n" +
             k43},
        {Text(9, TLV_TYPE_DEVSTATUS, status5),
         "收到终端状态信息:---------------------------\r\n终端编号88-200102-7\r\n"
         "电池当前电压:2.00V\r\n是否充电:否\r\n射频接收信号强度:7dBm\r\n当前答题序号:0\r\n" +
             k43},
        {Text(9, TLV_TYPE_REMOTECTRL, remote),
         "收到遥控信息信息:---------------------------\r\nSessionID:9\r\n终端编号88-200102-7\r\n控制请求序号:4\r\n"
         "控制按键值:9\r\n" +
             k43},
        {Text(9, TLV_TYPE_TIMER, timer),
         "收到计时改变:---------------------------\r\n终端编号88-200102-7\r\n当前计时值:600\r\n" + k43},
        {Text(9, TLV_TYPE_VOTE, vote),
         "投票（单选）结果:---------------------------\r\nSessionID:9\r\n" + id + "按键值：3\r\n" + k43},
        {Text(0, TLV_TYPE_VOTE, voteNone),
         query + "投票（单选）结果:---------------------------\r\n" + id + "按键值：无\r\n" + k43},
        {Text(9, TLV_TYPE_MSELECT, multi), "多选结果:" + std::string(46, '-') + "\r\nSessionID:9\r\n" + id +
                                               "按键值掩码:0x8005\r\n按键值:1,3,16\r\n" + k43},
        {Text(0, TLV_TYPE_MSELECT, multiNone),
         query + "多选结果:" + std::string(46, '-') + "\r\n" + id + "按键值掩码:0x0\r\n按键值:无\r\n" + k43},
        {Text(9, TLV_TYPE_PF, score),
         "评分结果:" + std::string(40, '-') + "\r\nSessionID:9\r\n" + id + "按键值：-12.500000\r\n" + k47},
        {Text(0, TLV_TYPE_PF, score),
         query + "评分结果:" + std::string(40, '-') + "\r\n" + id + "按键值：-12.500000\r\n" + k47},
        {Text(9, TLV_TYPE_QIANGDA, race),
         "抢答结果:" + std::string(40, '-') + "\r\nSessionID:9\r\n" + id + "抢答耗时：250\r\n" + k47},
        // The query form of a race still has its SessionID line, with 0.
        {Text(0, TLV_TYPE_QIANGDA, race),
         query + "抢答结果:" + std::string(40, '-') + "\r\nSessionID:0\r\n" + id + "抢答耗时：250\r\n" + k47},
        {Text(9, TLV_TYPE_KSXUANJU, election),
         "考试(选举)结果:---------------------------\r\nSessionID:9\r\n" + id + "题号:5\r\n按键值：2\r\n" + k43},
        {Text(0, TLV_TYPE_KSXUANJU, election),
         query + "考试(选举)结果:---------------------------\r\n" + id + "题号:5\r\n按键值：2\r\n" + k43},
        {Text(9, TLV_TYPE_KSXUANZE, choice), "考试(选择)结果:" + std::string(46, '-') + "\r\nSessionID:9\r\n" + id +
                                                 "题号:8\r\n按键值掩码:0x6\r\n按键值:2,3\r\n" + k43},
        {Text(9, TLV_TYPE_KSPF, examScore), "考试(评分)结果:" + std::string(40, '-') + "\r\nSessionID:9\r\n" + id +
                                                "题号:9\r\n按键值：90.000000\r\n" + k47},
    };
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
    // Unknown types and short values show nothing.
    EXPECT_EQ(Text(9, 0x40, vote), "");
    // A value one byte shorter than the struct is refused whole rather than read in part.
    EXPECT_EQ(ResultText(9, TLV_TYPE_VOTE, reinterpret_cast<const uint8_t*>(&vote), sizeof vote - 1), "");
    EXPECT_EQ(ResultText(9, TLV_TYPE_VOTE, nullptr, 0), "");
}

// Reply code 0 reads as success and 3 as failure; the sequence number prints in full.
TEST(ResultText, SessionReplies) {
    EXPECT_EQ(SessionReplyText(0, 17), "收到设置会话成功:SeqNo=17\r\n");
    EXPECT_EQ(SessionReplyText(3, 65535), "收到设置会话失败:SeqNo=65535\r\n");
}

// Decodes one record into a Row, failing the test if it cannot, then fixes session and time so the
// tallies and CSV compare exactly.
Row RowFor(uint8_t type, const void* v, size_t n, uint16_t session = 5) {
    auto r = RowOf(type, static_cast<const uint8_t*>(v), n);
    EXPECT_TRUE(r.has_value());
    r->session = session;
    r->time = "2026-12-13T08:00:00.000";
    return *r;
}

// Counts(n) puts key k in bin k − 1. Keypads 1 and 2 both end on key 3, so index 2 holds 2,
// because keypad 1's later answer replaces its 2. Without a size the vector ends at the highest
// key seen. The no-key vote fills no bin but counts as answered, and the status row counts
// nowhere.
TEST(Statistics, LatestAnswerPerKeypadAndQuestionCounts) {
    AnswerTally t;
    TLV_VOTE_VALUE_ a{{0x58, 1, 1, 1, 1}, 2}, a2{{0x58, 1, 1, 1, 1}, 3}, b{{0x58, 1, 1, 1, 2}, 3};
    TLV_VOTE_VALUE_ none{{0x58, 1, 1, 1, 4}, kNoKeyPressed};
    TLV_DEVSTATUS_VALUE_ status{{0x58, 1, 1, 1, 3}, 0, 0, 0, 0};
    t.Add(RowFor(TLV_TYPE_VOTE, &a, sizeof a));
    t.Add(RowFor(TLV_TYPE_VOTE, &b, sizeof b));
    t.Add(RowFor(TLV_TYPE_VOTE, &a2, sizeof a2));  // keypad 1 changes its mind
    t.Add(RowFor(TLV_TYPE_DEVSTATUS, &status, sizeof status));
    t.Add(RowFor(TLV_TYPE_VOTE, &none, sizeof none));
    EXPECT_EQ(t.Counts(4), (std::vector<int>{0, 0, 2, 0}));
    EXPECT_EQ(t.Counts(), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(t.KeypadsAnswered(), 3);  // a status report is no answer; "no key" is

    // Exam choice: one entry per question, each option of the mask counted.
    t.Clear();
    // One keypad answers two questions and both stay, since the tally keeps one entry per
    // question; masks 0x03 and 0x02 count option 1 once and option 2 twice.
    TLV_KSXUANZE_VALUE_ q1{{0x58, 1, 1, 1, 1}, {0x03, 0}, 1}, q2{{0x58, 1, 1, 1, 1}, {0x02, 0}, 2};
    t.Add(RowFor(TLV_TYPE_KSXUANZE, &q1, sizeof q1));
    t.Add(RowFor(TLV_TYPE_KSXUANZE, &q2, sizeof q2));
    EXPECT_EQ(t.Counts(), (std::vector<int>{1, 2}));
    EXPECT_EQ(t.KeypadsAnswered(), 1);
}

// Vote and race leave the question column empty. The multi-select mask 0x05 lists 1;3 with
// semicolons, so its values do not break columns. The exam score 0x82 with 25 prints -0.25. Every
// line ends in CRLF.
TEST(Statistics, CsvRows) {
    TLV_VOTE_VALUE_ v{{0x58, 20, 1, 2, 7}, 3};
    TLV_MSRESULT_VALUE_ m{{0x58, 20, 1, 2, 8}, {0x05, 0}};
    TLV_KSPF_VALUE_ s{{0x58, 20, 1, 2, 9}, {0x82, {0, 0, 25}}, 4};
    TLV_QIANGDA_VALUE_ r{{0x58, 20, 1, 2, 10}, 300};
    std::vector<Row> rows{RowFor(TLV_TYPE_VOTE, &v, sizeof v, 300), RowFor(TLV_TYPE_MSELECT, &m, sizeof m, 300),
                          RowFor(TLV_TYPE_KSPF, &s, sizeof s, 300), RowFor(TLV_TYPE_QIANGDA, &r, sizeof r, 300)};
    rows[1].time = "a,\"b\"";  // quoted as CSV requires
    EXPECT_EQ(RowsCsv(rows),
              "time,session,keypad,type,value,question\r\n"
              "2026-12-13T08:00:00.000,300,88-200102-7,vote,3,\r\n"
              "\"a,\"\"b\"\"\",300,88-200102-8,multi-select,1;3,\r\n"
              "2026-12-13T08:00:00.000,300,88-200102-9,exam-score,-0.25,4\r\n"
              "2026-12-13T08:00:00.000,300,88-200102-10,race,300,\r\n");
}

}  // namespace
