#pragma once

// Bodies of the commands addressed to keypads (codes 0x40 to 0x60) and of
// their replies. Every request body starts with the target keypad's
// identifier (all 0xFF: every keypad). Multi-byte numbers are big-endian on
// the wire; in memory the structures hold host order once converted by their
// _tolitter function (and go back with _tobiger). Texts of fixed width are
// zero-padded and not terminated when they fill their field.

#include <cstdint>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoExport.h"
#include "delvocore/TeshDevID.h"

inline constexpr int kKeypadTextSize = 12;

enum KeypadLedCode : uint8_t {
    KEYPAD_LED_OFF = 0,    // every LED off
    KEYPAD_LED_ON = 1,     // every LED on
    KEYPAD_LED_RED = 2,    // red only
    KEYPAD_LED_GREEN = 3,  // green only
    KEYPAD_LED_BLUE = 4,   // blue only
};

enum KeypadDisplayKind : uint8_t {
    KEYPAD_DISPLAY_SCORE = 0,
    KEYPAD_DISPLAY_COUNT_UP = 1,
    KEYPAD_DISPLAY_COUNT_DOWN = 2,
};

enum KeypadTimerAction : uint8_t {
    KEYPAD_TIMER_RESET = 0,
    KEYPAD_TIMER_START = 1,
    KEYPAD_TIMER_PAUSE = 2,
    KEYPAD_TIMER_RESUME = 3,
};

// Kind byte of a result reply (0x52).
enum KeypadResultKind : uint8_t {
    KEYPAD_RESULT_RECORD = 0,  // a result record follows
    KEYPAD_RESULT_NONE = 1,    // the keypad has no result for the question
};

#pragma pack(push, 1)

// 0x40: gives the keypad that hears it a new identifier and its settings.
struct SetDevHardwareInfoBody_ {
    TeshDevID_ DevID;  // the identifier the keypad is to take
    char FeatureCode[kKeypadTextSize];
    uint8_t PowOffTime;  // idle power-off time, units of 10 s
    char DevName[kKeypadTextSize];
};
static_assert(sizeof(SetDevHardwareInfoBody_) == 31, "set-keypad body is 31 bytes");

// 0x41 power off, 0x50 read hardware information, 0x51 read state: the
// keypad alone.
struct DevTargetBody_ {
    TeshDevID_ DevID;
};
static_assert(sizeof(DevTargetBody_) == 6);

// 0x42.
struct SetDevLedBody_ {
    TeshDevID_ DevID;
    uint8_t LedCode;  // KeypadLedCode
};
static_assert(sizeof(SetDevLedBody_) == 7, "LED body is 7 bytes");

// The score on a keypad's display: the encoded decimal (bits 0-3 of byte 0
// the digits after the point, bit 7 the sign, bytes 1-3 the magnitude, most
// significant byte first). See FormatDevDisplayScore_tolitter.
struct DevDisplayScore_ {
    uint8_t Format;
    uint8_t Magnitude[3];
};
static_assert(sizeof(DevDisplayScore_) == 4, "display score is 4 bytes");

// 0x43, a score.
struct SetDevDisplayScoreBody_ {
    TeshDevID_ DevID;
    uint8_t Kind;  // KEYPAD_DISPLAY_SCORE
    DevDisplayScore_ Score;
};
static_assert(sizeof(SetDevDisplayScoreBody_) == 11);

// 0x43, a timer.
struct SetDevDisplayTimerBody_ {
    TeshDevID_ DevID;
    uint8_t Kind;    // KEYPAD_DISPLAY_COUNT_UP or KEYPAD_DISPLAY_COUNT_DOWN
    uint8_t Action;  // KeypadTimerAction
    uint16_t Time;
};
static_assert(sizeof(SetDevDisplayTimerBody_) == 10);

// 0x52.
struct GetDevResultBody_ {
    TeshDevID_ DevID;
    uint16_t Question;  // counted from 0
};
static_assert(sizeof(GetDevResultBody_) == 8);

// 0x60. The three bytes pass through unchanged.
struct LinkTestBody_ {
    TeshDevID_ DevID;
    uint8_t SendCount;   // counted up by the sender for every test frame
    uint8_t ReplyCount;  // replies received
    uint8_t Signal;      // the operator tool sends the gateway's signal strength of the last reply
};
static_assert(sizeof(LinkTestBody_) == 9);

// A keypad's hardware information: extend data of the replies to 0x40 and 0x50.
struct SetDevHardwareInfoExtendData_ {
    TeshDevID_ DevID;
    char FeatureCode[kKeypadTextSize];  // the system feature code
    uint8_t PowOffTime;
    char DevName[kKeypadTextSize];
    uint8_t Version[4];  // embedded software version a.b.c.d, shown as "%d.%d.%d.%d"
};
static_assert(sizeof(SetDevHardwareInfoExtendData_) == 35, "keypad information is 35 bytes");

struct GetDevHardwareInfoBPRExtendData_ {
    TeshDevID_ DevID;
    char FeatureCode[kKeypadTextSize];
    uint8_t PowOffTime;
    char DevName[kKeypadTextSize];
    uint8_t Version[4];
};
static_assert(sizeof(GetDevHardwareInfoBPRExtendData_) == 35, "keypad information is 35 bytes");

// Body of the LED and display replies.
struct SetDevLedBPRBody_ {
    uint8_t ResCmd;
    uint8_t StatusCode;
    TeshDevID_ DevID;
};
static_assert(sizeof(SetDevLedBPRBody_) == 8, "LED reply is 8 bytes");

// Body of the link test reply.
struct LinkTestBPRBody_ {
    uint8_t ResCmd;  // 0x60
    uint8_t StatusCode;
    TeshDevID_ DevID;
    uint8_t TestCount;      // shown as the number of tests sent
    uint8_t TestByte;       // a further test byte
    uint8_t DevSignal;      // the keypad's signal as the gateway received it
    uint8_t GatewaySignal;  // the gateway's signal as the keypad received it
};
static_assert(sizeof(LinkTestBPRBody_) == 12, "link test reply is 12 bytes");

#pragma pack(pop)

// Body lengths of the replies that carry data: ResCmd, StatusCode and the data.
inline constexpr int kDevHardwareInfoReplyBodySize = 2 + static_cast<int>(sizeof(SetDevHardwareInfoExtendData_));
inline constexpr int kDevStatusReplyBodySize = 2 + 11;  // the value of a TLV_TYPE_DEVSTATUS record
inline constexpr int kDevResultReplyMinBody = 3;        // ResCmd, StatusCode, result kind
inline constexpr int kDevNoResultReplyBodySize = 3 + 8;

// Converters between host and wire order: the identifier's serial and the
// 16-bit numbers.
DELVOCORE_API void SetDevHardwareInfoBody_tobiger(SetDevHardwareInfoBody_* body);
DELVOCORE_API void SetDevHardwareInfoBody_tolitter(SetDevHardwareInfoBody_* body);
DELVOCORE_API void DevTargetBody_tobiger(DevTargetBody_* body);
DELVOCORE_API void DevTargetBody_tolitter(DevTargetBody_* body);
DELVOCORE_API void SetDevLedBody_tobiger(SetDevLedBody_* body);
DELVOCORE_API void SetDevLedBody_tolitter(SetDevLedBody_* body);
DELVOCORE_API void SetDevDisplayScoreBody_tobiger(SetDevDisplayScoreBody_* body);
DELVOCORE_API void SetDevDisplayScoreBody_tolitter(SetDevDisplayScoreBody_* body);
DELVOCORE_API void SetDevDisplayTimerBody_tobiger(SetDevDisplayTimerBody_* body);
DELVOCORE_API void SetDevDisplayTimerBody_tolitter(SetDevDisplayTimerBody_* body);
DELVOCORE_API void GetDevResultBody_tobiger(GetDevResultBody_* body);
DELVOCORE_API void GetDevResultBody_tolitter(GetDevResultBody_* body);
DELVOCORE_API void LinkTestBody_tobiger(LinkTestBody_* body);
DELVOCORE_API void LinkTestBody_tolitter(LinkTestBody_* body);
DELVOCORE_API void SetDevHardwareInfoExtendData_tobiger(SetDevHardwareInfoExtendData_* data);
DELVOCORE_API void SetDevHardwareInfoExtendData_tolitter(SetDevHardwareInfoExtendData_* data);
DELVOCORE_API void GetDevHardwareInfoBPRExtendData_tobiger(GetDevHardwareInfoBPRExtendData_* data);
DELVOCORE_API void GetDevHardwareInfoBPRExtendData_tolitter(GetDevHardwareInfoBPRExtendData_* data);
DELVOCORE_API void SetDevLedBPRBody_tobiger(SetDevLedBPRBody_* body);
DELVOCORE_API void SetDevLedBPRBody_tolitter(SetDevLedBPRBody_* body);
DELVOCORE_API void LinkTestBPRBody_tobiger(LinkTestBPRBody_* body);
DELVOCORE_API void LinkTestBPRBody_tolitter(LinkTestBPRBody_* body);

// Encodes `score` for the keypad's display with at most `decimals` digits
// after the point (negative counts as 0): printed with that many digits,
// trailing zeros dropped, the magnitude rounded down after adding 0.1 (so
// 99.99 with 2 decimals gives 02 00 27 0F, 0.05 with 1 gives 01 00 00 01).
// Returns 1, or 0 with `out` all zero and the message "分数协议转换超出范围!"
// when the magnitude exceeds 24 bits, more than 15 digits remain after the
// point, or the score is not a finite number. 0 without `out`.
DELVOCORE_API int FormatDevDisplayScore_tolitter(float score, int decimals, DevDisplayScore_* out);
