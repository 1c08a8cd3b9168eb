/*
 * Builds the byte blocks that set up each kind of answering session, and turns keypad result
 * records into log text, table rows and CSV. Each block builder checks its numbers first and
 * returns either the bytes or an empty block with the message to show. ResultText and RowOf switch
 * on the same record types. Each one copies the value bytes into the matching record struct only
 * when the length covers that struct; an unknown type or a short value gives an empty string or
 * nothing. AnswerTally keeps the latest keys each keypad gave for each question and counts how
 * often each key was chosen.
 */
#include "SessionBlocks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "delvocore/TLVData.h"

namespace tallydesk::session {

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer, so longer output is cut to 511 bytes; an encoding error
// (negative count) gives an empty string.
std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// An empty block paired with the message to show.
BlockResult Refuse(std::string message) { return {{}, std::move(message)}; }

// Appends the value high byte first, keeping only its low 16 bits: 300 gives 0x01, 0x2C.
void Put16(Block& b, int value) {
    b.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>(value & 0xFF));
}

const std::string kDash43(43, '-');
const std::string kDash47(47, '-');
// The prefix of the query form of a result record; Header uses it when the session id is 0.
const char* const kQuery = "获取终端结果信息,";

// Copies the first sizeof(T) bytes of the value and ignores any bytes after them. A null or
// shorter value leaves `out` unset and gives false.
template <typename T>
bool Read(const uint8_t* value, size_t length, T& out) {
    if (value == nullptr || length < sizeof(T)) return false;
    std::memcpy(&out, value, sizeof(T));
    return true;
}

// The no-key value prints "无" in place of a number.
std::string KeyLine(uint8_t key) { return key == kNoKeyPressed ? "按键值：无\r\n" : Format("按键值：%d\r\n", key); }

std::string KeyList(const TLV_MSRESULT_VALUE_& v) {
    unsigned char keys[32];
    // At most 32 keys are taken; when there are none the line reads "无".
    const int n = GetMulSelectResultKeys(&v, keys, sizeof keys);
    if (n == 0) return "按键值:无\r\n";
    std::string s = "按键值:" + Format("%d", keys[0]);
    for (int i = 1; i < n; ++i) s += Format(",%d", keys[i]);
    return s + "\r\n";
}

// Header of an answer record: the live form with its SessionID line, or the
// query form (which has none unless `idAlways`).
std::string Header(uint16_t sessionId, const std::string& title, bool idAlways = false) {
    // Session id 0 marks the query form: the prefix is added and the SessionID line is left out
    // unless `idAlways` is set.
    std::string s = (sessionId == 0 ? kQuery : "") + title + "\r\n";
    if (sessionId != 0 || idAlways) s += Format("SessionID:%d\r\n", sessionId);
    return s;
}

// Packs the identifier fields into one number: type from bit 40, year, month and day in the bytes
// below it, and serial ORed into the low bits. AnswerTally uses it to tell keypads apart.
uint64_t KeypadKeyOf(const TeshDevID_& id) {
    return (uint64_t(id.type) << 40) | (uint64_t(id.year) << 32) | (uint64_t(id.month) << 24) |
           (uint64_t(id.day) << 16) | id.serial;
}

}  // namespace

// Takes the low bit of each choice: display in bit 0, modify in bit 1, submit in bit 2, secrecy in
// bit 3. Display 1 and submit 1 give 0x05.
uint8_t FlagsByte(const Choices& c) {
    return static_cast<uint8_t>((c.display & 1) | ((c.modify & 1) << 1) | ((c.submit & 1) << 2) |
                                ((c.secrecy & 1) << 3));
}

// Encodes a decimal limit in 4 bytes. Byte 0 holds the count of digits after the point, plus 0x80
// for a negative nonzero value; bytes 1 to 3 hold all the digits as one 24-bit number, high byte
// first. "-12.5" gives digits "125" and one decimal, so the bytes are 0x81 0x00 0x00 0x7D. "-0"
// loses its sign, and "12." counts no decimals.
std::optional<std::array<uint8_t, 4>> EncodeLimit(std::string_view text, std::string_view what, std::string* error) {
    auto fail = [&](const std::string& message) -> std::optional<std::array<uint8_t, 4>> {
        if (error) *error = message;
        return std::nullopt;
    };
    // Blanks around the number are allowed.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const std::string name(what);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string digits;
    int after = -1;  // digits after the point; -1: no point
    for (char ch : text) {
        // Only the first point is taken; a second one reaches the else branch and fails as a
        // non-digit.
        if (ch == '.' && after < 0) {
            after = 0;
        } else if (ch >= '0' && ch <= '9') {
            digits += ch;
            if (after >= 0) ++after;
        } else {
            return fail(name + "不是有效的数字");
        }
    }
    if (digits.empty()) return fail(name + "不是有效的数字");
    if (after > 15) return fail(name + "小数点后最多15位");
    uint64_t magnitude = 0;
    for (char ch : digits) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(ch - '0');
        // Checked after each digit, so the value stops at 0xFFFFFF before it can overflow; leading
        // zeros add nothing to it.
        if (magnitude > 0xFFFFFF) return fail(name + "超出范围(去掉小数点后不能大于16777215)");
    }
    std::array<uint8_t, 4> out{};
    out[0] = static_cast<uint8_t>((after > 0 ? after : 0) | (negative && magnitude != 0 ? 0x80 : 0));
    out[1] = static_cast<uint8_t>(magnitude >> 16);
    out[2] = static_cast<uint8_t>(magnitude >> 8);
    out[3] = static_cast<uint8_t>(magnitude);
    return out;
}

// A single byte holding the low bit of display.
BlockResult IdleBlock(const Choices& c) { return {{static_cast<uint8_t>(c.display & 1)}, {}}; }

BlockResult VoteBlock(const Choices& c, int maxGrade) {
    if (maxGrade <= 1) return Refuse("投票可供选择的最大等级数不能小于2!");
    if (maxGrade > 255) return Refuse("投票可供选择的最大等级数不能大于255!");
    // A display value of 2 sets the third byte to 1; its low bit is 0, so the flags byte does not
    // show it.
    return {{FlagsByte(c), static_cast<uint8_t>(maxGrade), static_cast<uint8_t>(c.display == 2 ? 1 : 0)}, {}};
}

// The last two bytes are fixed at 1 and 0.
BlockResult RaceBlock(const Choices& c) { return {{FlagsByte(c), 1, 0}, {}}; }

// Only the order of the two counts is checked; each one is stored as one byte.
BlockResult MultiSelectBlock(const Choices& c, int maxItems, int choose) {
    if (maxItems < choose) return Refuse("最大可供选择的项目总数不能小于可选出的项目数");
    return {{FlagsByte(c), static_cast<uint8_t>(maxItems), static_cast<uint8_t>(choose)}, {}};
}

// Ten bytes: flags; decimals in the low nibble, with 0x80 when a sign may be typed; the upper
// limit; the lower limit. The upper limit is checked first, so when both are bad only its message
// is returned.
BlockResult ScoreBlock(const Choices& c, const ScoreFields& f) {
    if (f.decimals < 0 || f.decimals > 15) return Refuse("可输入的小数点后位数范围[0,15]");
    std::string error;
    const auto upper = EncodeLimit(f.upper, "输入数据上限值", &error);
    if (!upper) return Refuse(error);
    const auto lower = EncodeLimit(f.lower, "输入数据下限值", &error);
    if (!lower) return Refuse(error);
    Block b{FlagsByte(c), static_cast<uint8_t>((f.decimals & 0x0F) | (f.signAllowed ? 0x80 : 0))};
    b.insert(b.end(), upper->begin(), upper->end());
    b.insert(b.end(), lower->begin(), lower->end());
    return {std::move(b), {}};
}

// The total is checked before the score fields, and the 2-byte total is appended only when the
// score block succeeded, giving 12 bytes.
BlockResult ExamScoreBlock(const Choices& c, const ScoreFields& f, int total) {
    if (total <= 0) return Refuse("题目总数不能小于1");
    if (total > 65535) return Refuse("题目总数不能大于65535");
    BlockResult r = ScoreBlock(c, f);
    if (r.ok()) Put16(r.block, total);
    return r;
}

// Six bytes. The fourth is the resubmit value when that is enabled, otherwise the interval when
// that is enabled, otherwise 0. The last two bytes hold the total, or 0 when the total is
// disabled.
BlockResult CommTestBlock(const Choices& c, const CommTestFields& f) {
    Block b{FlagsByte(c), static_cast<uint8_t>(f.kind & 0x0F), static_cast<uint8_t>(f.pressWindow)};
    b.push_back(static_cast<uint8_t>(f.resubmitEnabled ? f.resubmit : f.intervalEnabled ? f.interval : 0));
    Put16(b, f.totalEnabled ? f.total : 0);
    return {std::move(b), {}};
}

BlockResult ExamElectionBlock(const Choices& c, int total, int choose) {
    if (total <= 0) return Refuse("题目总数不能小于1");
    // The range of `choose` is checked before the upper limit of `total`, so a total of 70000 with
    // a choice of 70001 gets the range message.
    if (choose > total || choose <= 0) return Refuse("可选出的题目数范围：大于等于1小于等于题目总数！");
    if (total > 65535) return Refuse("题目总数不能大于65535");
    Block b{FlagsByte(c)};
    Put16(b, total);
    Put16(b, choose);
    return {std::move(b), {}};
}

// Five bytes: flags, option count, choice count, then the 2-byte total.
BlockResult ExamChoiceBlock(const Choices& c, int options, int choose, int total) {
    if (options <= 0 || options > 16) return Refuse("每个题目，最大可供选择的选项总数范围[1,16]");
    if (choose <= 0 || choose > options)
        return Refuse("每个题目，可选出的选项数范围:大于等于1且小于等于最大可供选择的选项总数！");
    if (total <= 0) return Refuse("题目总数不能小于1");
    if (total > 65535) return Refuse("题目总数不能大于65535");
    Block b{FlagsByte(c), static_cast<uint8_t>(options), static_cast<uint8_t>(choose)};
    Put16(b, total);
    return {std::move(b), {}};
}

// Month and day are zero-padded to two digits, and so is the year: type 3, serial 42 and 1 in the
// other fields give "3-010101-42".
std::string KeypadText(const TeshDevID_& id) {
    return Format("%d-%02d%02d%02d-%d", id.type, id.year, id.month, id.day, id.serial);
}

// Status 0 reports success; any other status reports failure.
std::string SessionReplyText(uint8_t status, uint16_t seqNo) {
    return Format(status == 0 ? "收到设置会话成功:SeqNo=%d\r\n" : "收到设置会话失败:SeqNo=%d\r\n", seqNo);
}

std::string ResultText(uint16_t sessionId, uint8_t type, const uint8_t* value, size_t length) {
    static const char* const kInputState[] = {"投票开始后未输入", "有输入，但未提交（包括提交成功后的重新修改）",
                                              "有输入，已经确认提交"};
    const std::string close43 = kDash43 + "\r\n";
    const std::string close47 = kDash47 + "\r\n";
    switch (type) {
        case TLV_TYPE_NORESULT: {
            TLV_NORESULT_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return std::string(kQuery) + "无效结果:" + std::string(40, '-') + "\r\n" + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + Format("题号:%d\r\n", v.Question) + "用户未按键\r\n" + close47;
        }
        case TLV_TYPE_DEVSTATUS: {
            TLV_DEVSTATUS_VALUE_ v;
            if (!Read(value, length, v)) return {};
            std::string s =
                "收到终端状态信息:" + std::string(27, '-') + "\r\n" + "终端编号" + KeypadText(v.DevID) + "\r\n";
            // Input states above 2 have no text, so their line is left out.
            if (v.InputState <= 2) s += std::string("输入状态") + kInputState[v.InputState] + "\r\n";
            // The low 7 bits count 0.04 V steps: 0x5A is 90, which gives 3.60V. The charging flag
            // is tested on its own in the next line.
            s += Format("电池当前电压:%0.2fV\r\n", (v.Battery & 0x7F) * 0.04);
            s += (v.Battery & kBatteryCharging) ? "是否充电:是\r\n" : "是否充电:否\r\n";
            s += Format("射频接收信号强度:%ddBm\r\n", v.Signal);
            s += Format("当前答题序号:%d\r\n", v.AnswerSeqNo);
            return s + close43;
        }
        case TLV_TYPE_REMOTECTRL: {
            TLV_REMOTECTRL_VALUE_ v;
            if (!Read(value, length, v)) return {};
            // Unlike the other records, this one always prints its SessionID line, even when the
            // id is 0.
            return "收到遥控信息信息:" + std::string(27, '-') + "\r\n" + Format("SessionID:%d\r\n", sessionId) +
                   "终端编号" + KeypadText(v.DevID) + "\r\n" + Format("控制请求序号:%d\r\n", v.CtrlSeqNo) +
                   Format("控制按键值:%d\r\n", v.CtrlKey) + close43;
        }
        case TLV_TYPE_TIMER: {
            TLV_TIMER_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return "收到计时改变:" + std::string(27, '-') + "\r\n" + "终端编号" + KeypadText(v.DevID) + "\r\n" +
                   Format("当前计时值:%d\r\n", v.Timer) + close43;
        }
        case TLV_TYPE_VOTE: {
            TLV_VOTE_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return Header(sessionId, "投票（单选）结果:" + std::string(27, '-')) + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + KeyLine(v.Key) + close43;
        }
        case TLV_TYPE_MSELECT: {
            TLV_MSRESULT_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return Header(sessionId, "多选结果:" + std::string(46, '-')) + "终端ID:" + KeypadText(v.DevID) + "\r\n" +
                   Format("按键值掩码:0x%X\r\n", TLV_MultiSelMask(&v)) + KeyList(v) + close43;
        }
        case TLV_TYPE_PF: {
            TLV_PFRESULT_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return Header(sessionId, "评分结果:" + std::string(40, '-')) + "终端ID:" + KeypadText(v.DevID) + "\r\n" +
                   Format("按键值：%f\r\n", static_cast<double>(GetPingfenResulScore(&v))) + close47;
        }
        case TLV_TYPE_QIANGDA: {
            TLV_QIANGDA_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return Header(sessionId, "抢答结果:" + std::string(40, '-'), true) + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + Format("抢答耗时：%d\r\n", v.Time) + close47;
        }
        case TLV_TYPE_KSXUANJU: {
            TLV_KSXUANJU_VALUE_ v;
            if (!Read(value, length, v)) return {};
            return Header(sessionId, "考试(选举)结果:" + std::string(27, '-')) + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + Format("题号:%d\r\n", v.Question) + KeyLine(v.Key) + close43;
        }
        case TLV_TYPE_KSXUANZE: {
            TLV_KSXUANZE_VALUE_ v;
            if (!Read(value, length, v)) return {};
            // Copies the leading bytes of the exam-choice value into a multi-select value so that
            // the same mask and key helpers can read them.
            TLV_MSRESULT_VALUE_ ms;
            std::memcpy(&ms, &v, sizeof ms);
            return Header(sessionId, "考试(选择)结果:" + std::string(46, '-')) + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + Format("题号:%d\r\n", v.Question) + Format("按键值掩码:0x%X\r\n", TLV_MultiSelMask(&ms)) +
                   KeyList(ms) + close43;
        }
        case TLV_TYPE_KSPF: {
            TLV_KSPF_VALUE_ v;
            if (!Read(value, length, v)) return {};
            // Reuses the score helper in the same way, on the leading bytes of the exam-score
            // value.
            TLV_PFRESULT_VALUE_ pf;
            std::memcpy(&pf, &v, sizeof pf);
            return Header(sessionId, "考试(评分)结果:" + std::string(40, '-')) + "终端ID:" + KeypadText(v.DevID) +
                   "\r\n" + Format("题号:%d\r\n", v.Question) +
                   Format("按键值：%f\r\n", static_cast<double>(GetPingfenResulScore(&pf))) + close47;
        }
        default: return {};
    }
}

// Reads the same record types as ResultText but keeps just the fields a table needs: keypad,
// question, the keys, a score, or one other number such as input state, control key, timer or race
// time.
std::optional<Row> RowOf(uint8_t type, const uint8_t* value, size_t length) {
    Row r;
    r.type = type;
    auto keysOf = [&](const TLV_MSRESULT_VALUE_& v) {
        unsigned char keys[32];
        const int n = GetMulSelectResultKeys(&v, keys, sizeof keys);
        r.keys.assign(keys, keys + n);
    };
    switch (type) {
        case TLV_TYPE_NORESULT: {
            TLV_NORESULT_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.question = v.Question;
            return r;
        }
        case TLV_TYPE_DEVSTATUS: {
            TLV_DEVSTATUS_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.other = v.InputState;
            return r;
        }
        case TLV_TYPE_REMOTECTRL: {
            TLV_REMOTECTRL_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.other = v.CtrlKey;
            return r;
        }
        case TLV_TYPE_TIMER: {
            TLV_TIMER_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.other = v.Timer;
            return r;
        }
        case TLV_TYPE_VOTE: {
            TLV_VOTE_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            // A vote with no key pressed leaves the key list empty.
            if (v.Key != kNoKeyPressed) r.keys = {v.Key};
            return r;
        }
        case TLV_TYPE_MSELECT: {
            TLV_MSRESULT_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            keysOf(v);
            return r;
        }
        case TLV_TYPE_PF: {
            TLV_PFRESULT_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.hasScore = true;
            r.score = GetPingfenResulScore(&v);
            return r;
        }
        case TLV_TYPE_QIANGDA: {
            TLV_QIANGDA_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.other = v.Time;
            return r;
        }
        case TLV_TYPE_KSXUANJU: {
            TLV_KSXUANJU_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            r.keypad = v.DevID;
            r.question = v.Question;
            if (v.Key != kNoKeyPressed) r.keys = {v.Key};
            return r;
        }
        case TLV_TYPE_KSXUANZE: {
            TLV_KSXUANZE_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            TLV_MSRESULT_VALUE_ ms;
            std::memcpy(&ms, &v, sizeof ms);
            r.keypad = v.DevID;
            r.question = v.Question;
            keysOf(ms);
            return r;
        }
        case TLV_TYPE_KSPF: {
            TLV_KSPF_VALUE_ v;
            if (!Read(value, length, v)) return std::nullopt;
            TLV_PFRESULT_VALUE_ pf;
            std::memcpy(&pf, &v, sizeof pf);
            r.keypad = v.DevID;
            r.question = v.Question;
            r.hasScore = true;
            r.score = GetPingfenResulScore(&pf);
            return r;
        }
        default: return std::nullopt;
    }
}

std::string TypeName(uint8_t type) {
    switch (type) {
        case TLV_TYPE_NORESULT: return "no-result";
        case TLV_TYPE_DEVSTATUS: return "status";
        case TLV_TYPE_REMOTECTRL: return "remote-key";
        case TLV_TYPE_TIMER: return "timer";
        case TLV_TYPE_VOTE: return "vote";
        case TLV_TYPE_MSELECT: return "multi-select";
        case TLV_TYPE_PF: return "score";
        case TLV_TYPE_QIANGDA: return "race";
        case TLV_TYPE_KSXUANJU: return "exam-election";
        case TLV_TYPE_KSXUANZE: return "exam-choice";
        case TLV_TYPE_KSPF: return "exam-score";
        // Unknown types are shown in hex: 42 gives "0x2A".
        default: return Format("0x%02X", type);
    }
}

namespace {
std::string CsvField(const std::string& s) {
    // A field is quoted only when it holds a comma, a quote, CR or LF, and inner quotes are
    // doubled: a"b becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

// A score takes precedence. Key types join their keys with ';', so keys 1 and 3 give "1;3". Any
// other type gives `other` when it is not negative, and an empty field otherwise.
std::string ValueText(const Row& r) {
    if (r.hasScore) return Format("%g", static_cast<double>(r.score));
    if (r.type == TLV_TYPE_VOTE || r.type == TLV_TYPE_MSELECT || r.type == TLV_TYPE_KSXUANJU ||
        r.type == TLV_TYPE_KSXUANZE) {
        std::string s;
        for (size_t i = 0; i < r.keys.size(); ++i) s += (i ? ";" : "") + std::to_string(r.keys[i]);
        return s;
    }
    return r.other >= 0 ? std::to_string(r.other) : std::string();
}
}  // namespace

std::string RowsCsv(const std::vector<Row>& rows) {
    std::string out = "time,session,keypad,type,value,question\r\n";
    for (const Row& r : rows) {
        out += CsvField(r.time) + "," + std::to_string(r.session) + "," + KeypadText(r.keypad) + "," +
               TypeName(r.type) + "," + CsvField(ValueText(r)) + "," +
               (r.question >= 0 ? std::to_string(r.question) : std::string()) + "\r\n";
    }
    return out;
}

void AnswerTally::Clear() {
    m_latest.clear();
    m_keypads.clear();
}

void AnswerTally::Add(const Row& row) {
    // Only answer records are tallied; status, timer, remote-key and no-result records are
    // ignored.
    switch (row.type) {
        case TLV_TYPE_VOTE:
        case TLV_TYPE_MSELECT:
        case TLV_TYPE_PF:
        case TLV_TYPE_QIANGDA:
        case TLV_TYPE_KSXUANJU:
        case TLV_TYPE_KSXUANZE:
        case TLV_TYPE_KSPF: break;
        default: return;
    }
    const uint64_t id = KeypadKeyOf(row.keypad);
    // The keypad is recorded even when its answer holds no keys. Score and race rows carry no
    // keys, so they add to the keypad set but not to Counts.
    m_keypads.insert(id);
    // A later answer from the same keypad to the same question replaces the earlier keys.
    m_latest[{id, row.question}] = row.keys;
}

std::vector<int> AnswerTally::Counts(int minOptions) const {
    // The result has at least `minOptions` entries and grows to the largest key seen; key k is
    // counted at index k-1, and keys of 0 or less are skipped. With minOptions 4 and latest
    // answers {1,3}, {3} and {6}, the result is [1,0,2,0,0,1].
    std::vector<int> counts(static_cast<size_t>(minOptions > 0 ? minOptions : 0), 0);
    for (const auto& [key, keys] : m_latest) {
        for (int k : keys) {
            if (k <= 0) continue;
            if (static_cast<size_t>(k) > counts.size()) counts.resize(static_cast<size_t>(k), 0);
            ++counts[static_cast<size_t>(k) - 1];
        }
    }
    return counts;
}

}  // namespace tallydesk::session
