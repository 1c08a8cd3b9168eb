// Requests addressed to keypads (codes 0x40 to 0x60), the score encoding of the
// keypad display, the body converters and the handlers of the replies.

#include "delvocore/KeypadCmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delvocore/DelvoInteraction.h"
#include "delvocore/TLVData.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

using namespace CLog;

namespace {

// Copies at most `width` bytes of `text` (null: none) into a zeroed field.
void CopyText(char* field, size_t width, const char* text) {
    // A null text leaves the field as the caller zeroed it. strnlen stops at width, so text of
    // width bytes or more fills the whole field with no terminating zero, while shorter text ends
    // at a zero the field already holds.
    if (text == nullptr) return;
    std::memcpy(field, text, strnlen(text, width));
}

// `format` with its "%s" replaced by the keypad's identifier in the decimal
// text form; any "%d" stays for the count of sends. The identifier text holds
// no '%'.
std::string WithKeypad(const char* format, const TeshDevID_* keypad) {
    // Only the first "%s" is replaced. A format without one comes back unchanged, so the same
    // helper serves texts that name no keypad.
    std::string text = format;
    const size_t at = text.find("%s");
    if (at == std::string::npos) return text;
    std::string id;
    // A null keypad leaves id empty, so the "%s" is removed, not filled. SendToKeypad relies on
    // this to build its failure text before it checks for null.
    if (keypad != nullptr) TeshDevID_formatstr_DEC(keypad, id);
    text.replace(at, 2, id);
    return text;
}

// How a reply body compares with the bytes a handler hands over.
enum class ReplyFit {
    Whole,    // the body holds them all
    Refusal,  // too short, but a refusal (non-zero StatusCode): the rest is taken as 0
    Short,    // too short: dropped
};

// Copies a reply body into `out` (`size` bytes, zeroed first).
ReplyFit TakeReply(const BPMessageHeader_* header, const void* body, void* out, size_t size) {
    // Zeroing first is what makes a refusal's missing fields read as 0 for the owner.
    std::memset(out, 0, size);
    // Copying the smaller length never reads past the body or writes past out. A body longer than
    // size is cut to size and still counts as Whole.
    const size_t have = std::min<size_t>(header->BodyLen, size);
    std::memcpy(out, body, have);
    if (have == size) return ReplyFit::Whole;
    const auto* reply = static_cast<const BPRbody_*>(body);
    // A short body passes only if it holds a whole BPRbody_ whose StatusCode is non-zero. For
    // example, a body exactly sizeof(BPRbody_) long with a non-zero status is a Refusal, and the
    // same length with STATUS_SUCCESS is Short.
    return header->BodyLen >= sizeof(BPRbody_) && reply->StatusCode != STATUS_SUCCESS ? ReplyFit::Refusal
                                                                                      : ReplyFit::Short;
}

// Logs the handler name, command, sequence number and received body length against the length the
// handler needed.
void LogShortReply(const char* name, const BPMessageHeader_* header, size_t needed) {
    WriteLog(1, LOG_Errorinfo, "错误", "收到报文长度不够,已丢弃: %s,Cmd=0x%02X,SeqNo=%d,长度%d<%d!", name, header->Cmd,
             header->SeqNo, header->BodyLen, static_cast<int>(needed));
}

#pragma pack(push, 1)
// Packed so the extend data follows ResCmd and StatusCode with no gap between them. The
// static_assert stops compilation if either part changes size and kDevHardwareInfoReplyBodySize
// does not change with it.
struct DevHardwareInfoReply {
    BPRbody_ reply;
    SetDevHardwareInfoExtendData_ info;
};
#pragma pack(pop)
static_assert(sizeof(DevHardwareInfoReply) == kDevHardwareInfoReplyBodySize);

// A record built by the engine from a reply: its head and value together.
#pragma pack(push, 1)
template <typename Value>
struct BuiltRecord {
    // Packing keeps value directly behind head, so the data callback gets head and value laid out
    // back to back, as a record read from a frame is.
    TLVHEAD_ head;
    Value value;
};
#pragma pack(pop)

}  // namespace

// ---- converters ----------------------------------------------------------------------------------------

void SetDevHardwareInfoBody_tobiger(SetDevHardwareInfoBody_* b) { BigDevSn(&b->DevID); }
void SetDevHardwareInfoBody_tolitter(SetDevHardwareInfoBody_* b) { LitterDevSn(&b->DevID); }
void DevTargetBody_tobiger(DevTargetBody_* b) { BigDevSn(&b->DevID); }
void DevTargetBody_tolitter(DevTargetBody_* b) { LitterDevSn(&b->DevID); }
void SetDevLedBody_tobiger(SetDevLedBody_* b) { BigDevSn(&b->DevID); }
void SetDevLedBody_tolitter(SetDevLedBody_* b) { LitterDevSn(&b->DevID); }
void SetDevDisplayScoreBody_tobiger(SetDevDisplayScoreBody_* b) { BigDevSn(&b->DevID); }
void SetDevDisplayScoreBody_tolitter(SetDevDisplayScoreBody_* b) { LitterDevSn(&b->DevID); }
// Besides the identifier, Time is swapped with htons, and the tolitter partner below undoes it
// with ntohs. Each direction must be applied exactly once.
void SetDevDisplayTimerBody_tobiger(SetDevDisplayTimerBody_* b) {
    BigDevSn(&b->DevID);
    b->Time = htons(b->Time);
}
void SetDevDisplayTimerBody_tolitter(SetDevDisplayTimerBody_* b) {
    LitterDevSn(&b->DevID);
    b->Time = ntohs(b->Time);
}
void GetDevResultBody_tobiger(GetDevResultBody_* b) {
    BigDevSn(&b->DevID);
    b->Question = htons(b->Question);
}
void GetDevResultBody_tolitter(GetDevResultBody_* b) {
    LitterDevSn(&b->DevID);
    b->Question = ntohs(b->Question);
}
void LinkTestBody_tobiger(LinkTestBody_* b) { BigDevSn(&b->DevID); }
void LinkTestBody_tolitter(LinkTestBody_* b) { LitterDevSn(&b->DevID); }
void SetDevHardwareInfoExtendData_tobiger(SetDevHardwareInfoExtendData_* d) { BigDevSn(&d->DevID); }
void SetDevHardwareInfoExtendData_tolitter(SetDevHardwareInfoExtendData_* d) { LitterDevSn(&d->DevID); }
void GetDevHardwareInfoBPRExtendData_tobiger(GetDevHardwareInfoBPRExtendData_* d) { BigDevSn(&d->DevID); }
void GetDevHardwareInfoBPRExtendData_tolitter(GetDevHardwareInfoBPRExtendData_* d) { LitterDevSn(&d->DevID); }
void SetDevLedBPRBody_tobiger(SetDevLedBPRBody_* b) { BigDevSn(&b->DevID); }
void SetDevLedBPRBody_tolitter(SetDevLedBPRBody_* b) { LitterDevSn(&b->DevID); }
void LinkTestBPRBody_tobiger(LinkTestBPRBody_* b) { BigDevSn(&b->DevID); }
void LinkTestBPRBody_tolitter(LinkTestBPRBody_* b) { LitterDevSn(&b->DevID); }

// ---- the display's score ------------------------------------------------------------------------------------

int FormatDevDisplayScore_tolitter(float score, int decimals, DevDisplayScore_* out) {
    // Returns 1 with out filled. A null out returns 0 at once. A non-finite score, or one needing
    // more decimal digits or a larger magnitude than the format allows, returns 0 with out all
    // zeros and a message box shown.
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof *out);
    auto outOfRange = [out] {
        std::memset(out, 0, sizeof *out);
        ShowMessageBox(nullptr, "分数协议转换超出范围!", MB_OK);
        return 0;
    };
    if (!std::isfinite(score)) return outOfRange();
    uint8_t format = 0;
    // The sign becomes the kDecimalNegative flag, and the magnitude is encoded from the absolute
    // value.
    if (score < 0) {
        score = -score;
        format |= kDecimalNegative;
    }
    // A negative decimal count is treated as 0, which prints no point at all.
    if (decimals < 0) decimals = 0;

    // The largest float prints 39 digits before the point.
    char text[96];
    // The fraction is capped at 40 printed digits, so 39 integer digits, the point, 40 decimals
    // and the terminator fit in 96 bytes. A trimmed fraction longer than the mask allows is
    // rejected below.
    std::snprintf(text, sizeof text, "%.*f", decimals > 40 ? 40 : decimals, static_cast<double>(score));
    double magnitude;
    int digits = 0;
    // Trailing zeros are trimmed, so digits counts only the fraction digits that matter. For
    // example, 12.5 with decimals 2 prints "12.50" and trims to "12.5", giving digits 1, power 10
    // and magnitude 125.1. A whole 3.0 trims to "3.", giving digits 0 and magnitude 3.1.
    if (char* point = std::strchr(text, '.')) {
        size_t end = std::strlen(text);
        while (end > 0 && text[end - 1] == '0') text[--end] = '\0';
        digits = static_cast<int>(text + end - point - 1);
        const float value = std::strtof(text, nullptr);
        const float power = std::pow(10.0f, static_cast<float>(digits));
        // In double, as the protocol's rounding is defined: 0.1 is the
        // single-precision constant.
        magnitude = static_cast<double>(value) * static_cast<double>(power) + static_cast<double>(0.1f);
    } else {
        // With no point (decimals 0), printf's rounding already made the number whole, so 7.6
        // becomes 8 and digits stays 0.
        magnitude = static_cast<double>(std::strtof(text, nullptr));
    }
    // The format byte has four bits for the digits.
    if (digits > kDecimalDigitsMask || magnitude > kDecimalMagnitudeMax) return outOfRange();
    // Truncation drops the added 0.1. That 0.1 only keeps a product landing just under a whole
    // number, such as 2.9999, from truncating one too low; 125.1 becomes 125.
    const auto m = static_cast<uint32_t>(magnitude);
    out->Format = static_cast<uint8_t>(format | digits);
    // The magnitude goes out as three bytes, most significant first: 125 becomes 0x00, 0x00, 0x7D.
    out->Magnitude[0] = static_cast<uint8_t>(m >> 16);
    out->Magnitude[1] = static_cast<uint8_t>(m >> 8);
    out->Magnitude[2] = static_cast<uint8_t>(m);
    return 1;
}

// ---- requests ---------------------------------------------------------------------------------------------

unsigned short DelvoInteraction::SendToKeypad(uint8_t cmd, const TeshDevID_* gateway, const TeshDevID_* keypad,
                                              void* body, int bodyLength, const char* title, const char* successFormat,
                                              const char* failureFormat) {
    // Returns 0 with nothing logged when there is no link, and 0 with the failure text logged when
    // keypad is null. Otherwise it returns whatever SendKeypadRequest returns.
    if (!Link()) return 0;
    const std::string failure = WithKeypad(failureFormat, keypad);
    if (keypad == nullptr) {
        Writestr(1, LOG_Errorinfo, "错误", failure.c_str());
        return 0;
    }
    // The identifier is converted on a copy, so the caller's keypad stays in host order for the
    // texts below.
    TeshDevID_ target = *keypad;
    BigDevSn(&target);
    // Every body passed in must begin with the keypad identifier and be at least
    // sizeof(TeshDevID_) long, because those bytes are overwritten here whatever the body type.
    // Callers therefore leave DevID unset.
    std::memcpy(body, &target, sizeof target);
    // Here "%s" is filled, and "%d" is left for SendKeypadRequest to fill with the count of sends.
    const std::string success = WithKeypad(successFormat, keypad);
    return SendKeypadRequest(cmd, gateway, body, bodyLength, title, success.c_str(), failure.c_str());
}

unsigned short DelvoInteraction::sndSetDevHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* keypad,
                                                       const char* featureCode, unsigned char powOffTime,
                                                       const char* devName) {
    SetDevHardwareInfoBody_ body{};
    CopyText(body.FeatureCode, sizeof body.FeatureCode, featureCode);
    body.PowOffTime = powOffTime;
    CopyText(body.DevName, sizeof body.DevName, devName);
    return SendToKeypad(CMD_SET_DEV_HARDWARE_INFO, gateway, keypad, &body, sizeof body, "设置终端硬件信息",
                        "设置终端硬件信息发送成功%d!", "设置终端硬件信息,发送失败!");
}

// Unlike the other senders, this one takes the keypad first and the gateway second.
unsigned short DelvoInteraction::sndSetDevPowOff(const TeshDevID_* keypad, const TeshDevID_* gateway) {
    DevTargetBody_ body{};
    return SendToKeypad(CMD_SET_DEV_POW_OFF, gateway, keypad, &body, sizeof body, "遥控关机", "遥控关机成功发送%d次!",
                        "遥控关机,发送失败!");
}

unsigned short DelvoInteraction::sndLed(const TeshDevID_* gateway, const TeshDevID_* keypad, unsigned char ledCode) {
    // Checks the link itself, ahead of SendToKeypad's silent check, so that a missing link is
    // logged with the keypad named.
    if (!Link()) {
        const std::string text = WithKeypad("设置[%s]LED,没有连接网关!", keypad);
        Writestr(1, LOG_Errorinfo, "错误", text.c_str());
        return 0;
    }
    SetDevLedBody_ body{};
    body.LedCode = ledCode;
    return SendToKeypad(CMD_SET_DEV_LED_STATUS, gateway, keypad, &body, sizeof body, "设置LED",
                        "设置[%s]LED,发送成功%d次!", "设置[%s]LED,发送失败!");
}

unsigned short DelvoInteraction::sndSetDevDisplay_Scoure(const TeshDevID_* gateway, const TeshDevID_* keypad,
                                                         float score, unsigned char decimals) {
    // Checked before formatting, so with no link an out-of-range score shows no message box.
    if (!Link()) return 0;
    SetDevDisplayScoreBody_ body{};
    body.Kind = KEYPAD_DISPLAY_SCORE;
    // Out of range the score goes out as 0, after the message.
    FormatDevDisplayScore_tolitter(score, decimals, &body.Score);
    return SendToKeypad(CMD_SET_DEV_DISPLAY, gateway, keypad, &body, sizeof body, "设置终端分数显示",
                        "设置终端[%s]分数显示发送成功%d次!", "设置终端[%s]分数显示发送失败!");
}

unsigned short DelvoInteraction::sndSetDevDisplay_JS(const TeshDevID_* gateway, const TeshDevID_* keypad,
                                                     unsigned char action, unsigned char kind, unsigned short time) {
    SetDevDisplayTimerBody_ body{};
    body.Kind = kind;
    body.Action = action;
    // Time is put in network order here. SendToKeypad converts only the identifier, so the body's
    // tobiger converter is not used on this path.
    body.Time = htons(time);
    // Any kind other than KEYPAD_DISPLAY_COUNT_UP is logged with the countdown texts.
    const bool up = kind == KEYPAD_DISPLAY_COUNT_UP;
    return SendToKeypad(CMD_SET_DEV_DISPLAY, gateway, keypad, &body, sizeof body,
                        up ? "设置终端正计时" : "设置终端倒计时",
                        up ? "设置终端正计时发送成功%d次!" : "设置终端倒计时发送成功%d次!",
                        up ? "设置终端正计时发送失败!" : "设置终端倒计时发送失败!");
}

unsigned short DelvoInteraction::sndGetDevHardwareInfo(const TeshDevID_* gateway, const TeshDevID_* keypad) {
    DevTargetBody_ body{};
    return SendToKeypad(CMD_GET_DEV_HARDWARE_INFO, gateway, keypad, &body, sizeof body, "获取终端硬件信息",
                        "获取终端硬件信息成功发送%d次!", "获取终端硬件信息,发送失败!");
}

unsigned short DelvoInteraction::sndGetDevStatusInfo(const TeshDevID_* gateway, const TeshDevID_* keypad) {
    DevTargetBody_ body{};
    return SendToKeypad(CMD_GET_DEV_STATUS_INFO, gateway, keypad, &body, sizeof body, "获取终端设备的当前状态信息",
                        "获取终端设备的当前状态信息发送成功%d次!", "获取终端设备的当前状态信息发送失败!");
}

unsigned short DelvoInteraction::sndGetDevResult(const TeshDevID_* gateway, const TeshDevID_* keypad,
                                                 unsigned short question) {
    GetDevResultBody_ body{};
    // The question number goes out in network order; only the identifier is left to SendToKeypad.
    body.Question = htons(question);
    return SendToKeypad(CMD_GET_DEV_RESULT, gateway, keypad, &body, sizeof body, "获取终端结果信息",
                        "获取终端结果信息发送成功%d次!", "获取终端结果信息发送失败!");
}

unsigned short DelvoInteraction::sndLinkTest(const TeshDevID_* gateway, const TeshDevID_* keypad,
                                             unsigned char sendCount, unsigned char replyCount, unsigned char signal,
                                             int repeat) {
    static const char kTitle[] = "信道测试";
    static const char kSuccess[] = "信道测试成功发送%d次!";
    static const char kFailure[] = "信道测试,发送失败!";
    LinkTestBody_ body{};
    body.SendCount = sendCount;
    body.ReplyCount = replyCount;
    body.Signal = signal;
    // A non-zero repeat goes through SendToKeypad and SendKeypadRequest. Zero sends one frame
    // through SendRequest, logs a count of 1 and returns that frame's sequence number.
    if (repeat != 0)
        return SendToKeypad(CMD_LINK_TEST, gateway, keypad, &body, sizeof body, kTitle, kSuccess, kFailure);

    if (!Link()) return 0;
    SentRequest sent;
    if (keypad != nullptr) {
        // Here the body's own converter puts the identifier in wire order, doing what SendToKeypad
        // does with BigDevSn.
        body.DevID = *keypad;
        LinkTestBody_tobiger(&body);
        sent = SendRequest(CMD_LINK_TEST, gateway, &body, sizeof body, kTitle);
    }
    if (!sent.sent) {
        Writestr(1, LOG_Errorinfo, "错误", kFailure);
        return 0;
    }
    WriteLog(1, LOG_general, "信息", kSuccess, 1);
    return sent.seqNo;
}

// ---- reply handlers (work thread) --------------------------------------------------------------------------
// The dispatch tables have checked ResCmd and StatusCode are there; each
// handler checks the rest. A refusal that carries no data still reaches the
// owner, its data as zeros: the status is what it reports.

void DelvoInteraction::ON_SET_DEV_HARDWARE_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置终端硬件信息报文应答!");
    const OwnerCallback cb(*this, NETGATE_CB_SET_DEV_HARDWARE_INFO);
    // Without a registered callback the reply is not decoded, so even a short body goes unlogged.
    if (!cb) return;
    DevHardwareInfoReply r;
    // Whole and Refusal both go on, and a refusal reaches the owner with its hardware info all
    // zeros.
    if (TakeReply(header, body, &r, sizeof r) == ReplyFit::Short) {
        WriteLog(1, LOG_Errorinfo, "错误", "返回设置终端硬件信息长度不够%d<%d", header->BodyLen,
                 kDevHardwareInfoReplyBodySize);
        return;
    }
    SetDevHardwareInfoExtendData_tolitter(&r.info);
    cb.Call<NetgateSetDevHardwareInfoCallback>(&r.reply, &r.info);
}

void DelvoInteraction::ON_SET_DEV_POW_OFF(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置终端关机报文应答!");
    const OwnerCallback cb(*this, NETGATE_CB_ACK);
    if (!cb) return;
    // The body is handed over as it lies in the frame. The dispatch table's minimum of 2 bytes is
    // its only length check.
    cb.Call<NetgateAckCallback>(header, static_cast<const BPRbody_*>(body));
}

void DelvoInteraction::ON_SET_DEV_LED_STATUS(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置终端LED指示响应报文,回应!");
    const OwnerCallback cb(*this, NETGATE_CB_LED);
    if (!cb) return;
    SetDevLedBPRBody_ r;
    if (TakeReply(header, body, &r, sizeof r) == ReplyFit::Short) {
        LogShortReply("ON_SET_DEV_LED_STATUS", header, sizeof r);
        return;
    }
    SetDevLedBPRBody_tolitter(&r);
    // The copy's leading bytes go out as its BPRbody_ part, and its identifier, now in host order,
    // is passed separately.
    cb.Call<NetgateLedCallback>(header, reinterpret_cast<const BPRbody_*>(&r), &r.DevID);
}

void DelvoInteraction::ON_CMD_SET_DEV_DISPLAY(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置终端显示响应报文,回应!");
    const OwnerCallback cb(*this, NETGATE_CB_DISPLAY);
    if (!cb) return;
    // Display replies share the LED reply's layout, so that type and its converter are reused and
    // the owner gets the same arguments.
    SetDevLedBPRBody_ r;
    if (TakeReply(header, body, &r, sizeof r) == ReplyFit::Short) {
        LogShortReply("ON_CMD_SET_DEV_DISPLAY", header, sizeof r);
        return;
    }
    SetDevLedBPRBody_tolitter(&r);
    cb.Call<NetgateDisplayCallback>(header, reinterpret_cast<const BPRbody_*>(&r), &r.DevID);
}

void DelvoInteraction::ON_GET_DEV_HARDWARE_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到获取终端硬件信息报文应答!");
    const OwnerCallback cb(*this, NETGATE_CB_DEV_HARDWARE_INFO);
    if (!cb) return;
    // Read with the set reply's layout; both replies carry extend data of the same size, as the
    // assertion below requires.
    DevHardwareInfoReply r;
    if (TakeReply(header, body, &r, sizeof r) == ReplyFit::Short) {
        WriteLog(1, LOG_Errorinfo, "错误", "获取终端硬件信息应答报文长度不够%d<%d", header->BodyLen,
                 kDevHardwareInfoReplyBodySize);
        return;
    }
    static_assert(sizeof(GetDevHardwareInfoBPRExtendData_) == sizeof(SetDevHardwareInfoExtendData_));
    GetDevHardwareInfoBPRExtendData_ info;
    std::memcpy(&info, &r.info, sizeof info);
    GetDevHardwareInfoBPRExtendData_tolitter(&info);
    cb.Call<NetgateDevHardwareInfoCallback>(&r.reply, &info);
}

void DelvoInteraction::ON_LINK_TEST(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到链路测试报文应答!");
    const OwnerCallback cb(*this, NETGATE_CB_LINK_TEST);
    if (!cb) return;
    LinkTestBPRBody_ r;
    if (TakeReply(header, body, &r, sizeof r) == ReplyFit::Short) {
        WriteLog(1, LOG_Errorinfo, "错误", "收到信道测试长度不够%d!=%d!", header->BodyLen, static_cast<int>(sizeof r));
        return;
    }
    LinkTestBPRBody_tolitter(&r);
    cb.Call<NetgateLinkTestCallback>(header, &r);
}

void DelvoInteraction::ON_GET_DEV_STATUS_INFO(uint32_t, int, const BPMessageHeader_* header, void* body) {
    // The hardware reply's text, as the gateway's tools have always shown it.
    Writestr(1, LOG_general, "信息", "收到获取终端硬件信息报文应答!");
    const auto* reply = static_cast<const BPRbody_*>(body);
    // This handler does not use TakeReply: a body shorter than the full status reply is never
    // delivered, whether or not it is a refusal.
    if (header->BodyLen < kDevStatusReplyBodySize) {
        // A record has no status to carry, so a refusal is only logged.
        WriteLog(1, LOG_Errorinfo, "错误", "获取终端状态信息应答报文长度不够%d<%d", header->BodyLen,
                 kDevStatusReplyBodySize);
        // StatusCode lies within the body because the dispatch table already required 2 bytes.
        if (reply->StatusCode != STATUS_SUCCESS)
            WriteLog(1, LOG_Errorinfo, "错误", "获取终端状态信息应答StatusCode=0x%02X(%s)", reply->StatusCode,
                     BPStatusWord(reply->StatusCode));
        return;
    }
    // Built in local storage: the head is filled in host order, and only the value copied from the
    // body needs converting.
    BuiltRecord<TLV_DEVSTATUS_VALUE_> record;
    record.head = {TLV_TYPE_DEVSTATUS, sizeof(TLV_DEVSTATUS_VALUE_)};
    std::memcpy(&record.value, reply->ExtendData(), sizeof record.value);
    const OwnerCallback cb(*this, NETGATE_CB_DATA);
    if (!cb) return;
    // Converts the local copy, so the received body keeps its wire order.
    TLV_DATA_tolitter(record.head.type, &record.value);
    cb.Call<NetgateDataCallback>(0, &record.head, &record.value);
}

void DelvoInteraction::ON_GET_DEV_RESULT(uint32_t, int, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "获取终端结果信息报文应答!");
    const OwnerCallback cb(*this, NETGATE_CB_DATA);
    if (!cb) return;
    const int bodyLength = header->BodyLen;
    // A body shorter than the fixed part is dropped, refusal or not, since no record can be read
    // from it.
    if (bodyLength < kDevResultReplyMinBody) {
        WriteLog(1, LOG_Errorinfo, "错误", "获取终端结果信息报文应答数据长度小于最小长度%d<%d", bodyLength,
                 kDevResultReplyMinBody);
        return;
    }
    auto* bytes = static_cast<unsigned char*>(body);
    // The byte after ResCmd and StatusCode tells a result record from a no-result answer. Any
    // other value is dropped without a log.
    switch (bytes[2]) {
        case KEYPAD_RESULT_RECORD: {
            constexpr int kRecordAt = kDevResultReplyMinBody;
            constexpr int kHeadEnd = kRecordAt + static_cast<int>(sizeof(TLVHEAD_));
            if (bodyLength < kHeadEnd) {
                WriteLog(1, LOG_Errorinfo, "错误", "获取终端结果信息报文应答TLV数据长度不够%d!=%d", bodyLength,
                         kHeadEnd);
                return;
            }
            auto* head = reinterpret_cast<TLVHEAD_*>(bytes + kRecordAt);
            // Converted in place, so the received body itself is changed, and later reads of it
            // see host order.
            TLVHEAD_tolitter(head);
            if (head->length == 0) {
                Writestr(1, LOG_Errorinfo, "错误", "获取终端结果信息报文应答:结果TLV==0！");
                return;
            }
            // The record (head and value) must lie inside the body.
            if (bodyLength < kHeadEnd + head->length) {
                WriteLog(1, LOG_Errorinfo, "错误", "获取终端结果信息报文应答TLV数据长度不够%d!=%d", bodyLength,
                         kHeadEnd + head->length);
                return;
            }
            // TLV_ValueLength gives the size the type's converter reads. A shorter record is
            // refused so that TLV_DATA_tolitter stays inside the value. A longer record passes
            // with its extra bytes left untouched.
            const int layout = TLV_ValueLength(head->type);
            if (head->length < layout) {
                WriteLog(1, LOG_Errorinfo, "错误", "TLV数据长度不够,已跳过: 类型0x%02X,长度%d<%d!", head->type,
                         head->length, layout);
                return;
            }
            // The value lies directly behind the head and is also converted in place, so the check
            // and the owner read the same host-order bytes.
            void* value = head + 1;
            TLV_DATA_tolitter(head->type, value);
            // The check keeps the answer memory (and the store) up to date; the
            // owner asked for this result, so it gets it whatever the verdict.
            ON_DATA_Rev_Check_OnTLVData(0, head, value);
            cb.Call<NetgateDataCallback>(0, head, value);
            break;
        }
        case KEYPAD_RESULT_NONE: {
            if (bodyLength < kDevNoResultReplyBodySize) {
                WriteLog(1, LOG_Errorinfo, "错误", "获取终端结果信息报文应答无效TLV数据长度不够%d<%d", bodyLength,
                         kDevNoResultReplyBodySize);
                return;
            }
            // The no-result answer carries a bare value, so the engine supplies the head itself.
            BuiltRecord<TLV_NORESULT_VALUE_> record;
            record.head = {TLV_TYPE_NORESULT, sizeof(TLV_NORESULT_VALUE_)};
            std::memcpy(&record.value, bytes + kDevResultReplyMinBody, sizeof record.value);
            TLV_DATA_tolitter(record.head.type, &record.value);
            cb.Call<NetgateDataCallback>(0, &record.head, &record.value);
            break;
        }
        default: break;
    }
}
