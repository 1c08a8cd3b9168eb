#pragma once

// Result records: what keypads report (answers, states, key events) as typed
// records, a type byte, a length byte and a value (TLV). Gateways send several
// of them in one data frame (command 0x00):
//   0  1  session id (low 8 bits of the session's identifier)
//   1  1  count of records
//   2  .. the records back to back, each a TLVHEAD_ and its value
//
// Every value begins with the keypad's identifier. On the wire multi-byte
// numbers are big-endian except the option masks (least significant byte
// first); after TLV_DATA_tolitter the identifier's serial and the 16-bit
// numbers are in host order and question numbers count from 1 (the wire
// counts them from 0). The option masks are never converted.

#include <cstdint>

#include "delvocore/DelvoExport.h"
#include "delvocore/Session.h"
#include "delvocore/TeshDevID.h"

enum TLVType : uint8_t {
    TLV_TYPE_NORESULT = 0x00,    // the keypad holds no result for the question asked (reply to 0x52)
    TLV_TYPE_DEVSTATUS = 0x11,   // status report (also the reply to 0x51)
    TLV_TYPE_REMOTECTRL = 0x12,  // remote control key
    TLV_TYPE_TIMER = 0x13,       // timer value changed
    TLV_TYPE_VOTE = 0x20,        // vote (single choice)
    TLV_TYPE_MSELECT = 0x21,     // multiple selection
    TLV_TYPE_PF = 0x22,          // scoring
    TLV_TYPE_QIANGDA = 0x23,     // race to answer
    TLV_TYPE_KSXUANJU = 0x30,    // exam election
    TLV_TYPE_KSXUANZE = 0x31,    // exam choice
    TLV_TYPE_KSPF = 0x32,        // exam scoring
};

#pragma pack(push, 1)

struct TLVHEAD_ {
    uint8_t type;    // TLVType
    uint8_t length;  // value bytes behind the head
};
static_assert(sizeof(TLVHEAD_) == 2, "record head is 2 bytes");

struct TLV_NORESULT_VALUE_ {
    TeshDevID_ DevID;
    uint16_t Question;  // +1 on conversion
};
static_assert(sizeof(TLV_NORESULT_VALUE_) == 8);

// Battery: bits 0-6 the voltage in units of 0.04 V, bit 7 charging.
struct TLV_DEVSTATUS_VALUE_ {
    TeshDevID_ DevID;
    uint8_t InputState;  // KeypadInputState
    uint8_t Battery;
    uint8_t Signal;        // radio signal strength received, dBm, as sent
    uint16_t AnswerSeqNo;  // current answer sequence number (no +1)
};
static_assert(sizeof(TLV_DEVSTATUS_VALUE_) == 11);

enum KeypadInputState : uint8_t {
    KEYPAD_INPUT_NONE = 0,       // nothing keyed since the vote started
    KEYPAD_INPUT_PENDING = 1,    // keyed but not submitted (also a change after a submit)
    KEYPAD_INPUT_SUBMITTED = 2,  // submitted
};
inline constexpr uint8_t kBatteryCharging = 0x80;

struct TLV_REMOTECTRL_VALUE_ {
    TeshDevID_ DevID;
    uint8_t CtrlSeqNo;  // control request sequence number
    uint8_t CtrlKey;    // control key value
};
static_assert(sizeof(TLV_REMOTECTRL_VALUE_) == 8);

struct TLV_TIMER_VALUE_ {
    TeshDevID_ DevID;
    uint16_t Timer;  // unit set by the keypads
};
static_assert(sizeof(TLV_TIMER_VALUE_) == 8);

struct TLV_VOTE_VALUE_ {
    TeshDevID_ DevID;
    uint8_t Key;  // 1 to the highest grade; kNoKeyPressed: none
};
static_assert(sizeof(TLV_VOTE_VALUE_) == 7);
inline constexpr uint8_t kNoKeyPressed = 255;

// Multiple selection: bit i of the mask set = option i + 1 chosen. The mask is
// least significant byte first on the wire and stays so in memory; read it
// with TLV_MultiSelMask.
struct TLV_MSRESULT_VALUE_ {
    TeshDevID_ DevID;
    uint8_t MultiSelValueBit[2];
};
static_assert(sizeof(TLV_MSRESULT_VALUE_) == 8);

struct TLV_PFRESULT_VALUE_ {
    TeshDevID_ DevID;
    EncodedDecimal_ Score;  // see GetPingfenResulScore
};
static_assert(sizeof(TLV_PFRESULT_VALUE_) == 10);

struct TLV_QIANGDA_VALUE_ {
    TeshDevID_ DevID;
    uint16_t Time;  // time taken to answer, unit set by the keypads
};
static_assert(sizeof(TLV_QIANGDA_VALUE_) == 8);

struct TLV_KSXUANJU_VALUE_ {
    TeshDevID_ DevID;
    uint8_t Key;  // kNoKeyPressed: none
    uint16_t Question;
};
static_assert(sizeof(TLV_KSXUANJU_VALUE_) == 9);

// Starts as TLV_MSRESULT_VALUE_.
struct TLV_KSXUANZE_VALUE_ {
    TeshDevID_ DevID;
    uint8_t MultiSelValueBit[2];
    uint16_t Question;
};
static_assert(sizeof(TLV_KSXUANZE_VALUE_) == 10);

// Starts as TLV_PFRESULT_VALUE_.
struct TLV_KSPF_VALUE_ {
    TeshDevID_ DevID;
    EncodedDecimal_ Score;
    uint16_t Question;
};
static_assert(sizeof(TLV_KSPF_VALUE_) == 12);

#pragma pack(pop)

// The value length a type's layout needs: 0 for a type the engine does not
// know (its records pass unconverted, whatever their length).
DELVOCORE_API int TLV_ValueLength(uint8_t type);

// Nothing to convert (two single bytes); here so that every wire structure has
// its converter.
DELVOCORE_API void TLVHEAD_tolitter(TLVHEAD_* head);
// Converts a value of `type` in place to host order (see the file comment):
// 1 for the eleven known types, 0 (nothing converted) for any other. The
// value must hold TLV_ValueLength(type) bytes.
DELVOCORE_API int TLV_DATA_tolitter(unsigned char type, void* value);

// The score of a scoring record (also the first 10 bytes of an exam scoring
// record): the 24-bit magnitude divided by 10^digits, negated when bit 7 of
// the format byte is set (so 80 00 00 00 gives -0.0). Every digit count 0-15
// works. 0 for a null value.
DELVOCORE_API float GetPingfenResulScore(const TLV_PFRESULT_VALUE_* value);
// The option mask of a multiple selection record (also the first 8 bytes of
// an exam choice record).
DELVOCORE_API uint16_t TLV_MultiSelMask(const TLV_MSRESULT_VALUE_* value);
// The chosen options as numbers 1-16, ascending, into keys[0 .. capacity-1]
// (the rest of those set to 0); returns how many were written.
DELVOCORE_API unsigned char GetMulSelectResultKeys(const TLV_MSRESULT_VALUE_* value, unsigned char* keys,
                                                   unsigned char capacity);
// The same for a bare mask; only its low 16 bits are examined.
DELVOCORE_API unsigned char MultiSelValuesMaskToKeyValues(unsigned long mask, unsigned char* keys,
                                                          unsigned char capacity);
