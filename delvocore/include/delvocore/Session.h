#pragma once

// Answer sessions: the session kinds, the body of the set-session command
// (0x01) and CSetSessionBody, which writes that body into a frame being built.
//
// The body is a two-byte head (the low 8 bits of the caller's session
// identifier, the kind) followed by the kind's parameter record, whose length
// is fixed by the kind. The engine does not interpret the record; its callers
// build it (byte 0 is always the flags byte, SessionFlags below; 16-bit values
// most significant byte first; limits as encoded decimals).

#include <cstdint>

#include "delvocore/DelvoExport.h"

class CBPMessage;

// The session kinds, as they travel on the wire (one byte).
enum emSessionMode_ : int {
    SESSION_IDLE = 0x00,          // no question open
    SESSION_VOTE = 0x01,          // vote (single choice) or race to answer
    SESSION_MSELECT = 0x02,       // multiple selection
    SESSION_PF = 0x03,            // scoring
    SESSION_AUTOCOMMTEST = 0x10,  // automatic communication test
    SESSION_PAIR = 0x11,          // keypad pairing
    SESSION_KSXUANJU = 0x20,      // exam, election
    SESSION_KSXUANZE = 0x21,      // exam, choice
    SESSION_KSPF = 0x22,          // exam, scoring
    SESSION_ZUOYEBUZHI = 0x23,    // homework hand-out
    SESSION_ZUOYESHOUJI = 0x24,   // homework collection
};

// Bits of the flags byte, byte 0 of every parameter record.
enum SessionFlags : uint8_t {
    SESSION_FLAG_LETTERS = 0x01,      // keys shown as A B C D instead of 1 2 3 4
    SESSION_FLAG_MODIFY = 0x02,       // an answer may be changed and resubmitted
    SESSION_FLAG_AUTO_SUBMIT = 0x04,  // submitted after a delay instead of by the OK key
    SESSION_FLAG_SECRET = 0x08,       // secret display
};

// One row of the kinds table. `storeText` is what the local result store logs
// when it is emptied for the kind; null for the kinds that never empty it.
struct SessionModeInfo {
    int mode;
    int paramLength;
    const char* caption;
    const char* storeText;
};

inline constexpr int kSessionKindCount = 11;
// The eleven kinds in wire order.
DELVOCORE_API const SessionModeInfo* SessionModeTable();
// The row of `mode`, or null for an unknown kind.
DELVOCORE_API const SessionModeInfo* FindSessionMode(int mode);
// The parameter record length of `mode`; 0 for an unknown kind.
DELVOCORE_API int SessionParamLength(int mode);
// The title under which a set-session frame of `mode` is logged;
// "设置未知会话" for an unknown kind.
DELVOCORE_API const char* SessionCaption(int mode);

#pragma pack(push, 1)

// The head of a set-session body; the parameter record follows it.
struct SetSessionBodyHead_ {
    uint8_t SessionId;  // low 8 bits of the caller's 16-bit session identifier
    uint8_t Mode;       // emSessionMode_
};
static_assert(sizeof(SetSessionBodyHead_) == 2, "set-session head is 2 bytes");

// The encoded decimal of score limits, scores in result records and the
// keypad's score display: byte 0 holds the number of digits after the decimal
// point (bits 0-3) and the sign (bit 7); bytes 1-3 the magnitude
// |value| x 10^digits, most significant byte first. 12.5 is 01 00 00 7D.
struct EncodedDecimal_ {
    uint8_t Format;
    uint8_t Magnitude[3];
};
static_assert(sizeof(EncodedDecimal_) == 4, "encoded decimal is 4 bytes");

#pragma pack(pop)

inline constexpr uint8_t kDecimalDigitsMask = 0x0F;
inline constexpr uint8_t kDecimalNegative = 0x80;
inline constexpr uint32_t kDecimalMagnitudeMax = 0xFFFFFF;
inline constexpr int kSetSessionHeadSize = static_cast<int>(sizeof(SetSessionBodyHead_));
// The longest parameter record (exam scoring) and so the longest body.
inline constexpr int kSessionParamMax = 12;
inline constexpr int kSetSessionBodyMax = kSetSessionHeadSize + kSessionParamMax;

// Writes a set-session body into a frame's body area. Owns nothing: copies of
// it write into the same buffer.
class DELVOCORE_API CSetSessionBody {
public:
    // The body area of `message`, which must be formatted (else nothing is
    // ever written).
    explicit CSetSessionBody(CBPMessage* message);
    // A body area of `capacity` bytes (clamped to 0..65535).
    CSetSessionBody(unsigned char* body, int capacity);

    // Writes the head (`sessionId`, the low 8 bits of `mode`) and zeroes the
    // kind's parameter bytes, so that a record of the wrong length leaves them
    // 0 rather than whatever the buffer held. Returns the body length
    // (parameter length + 2). An unknown kind still gets its head, is logged
    // ("初始化设置会话Body类型无效,会话类型0x%0x") and gives 0; so does a body
    // area too small for the kind's body (nothing written then).
    int ssbodyInit(unsigned char sessionId, int mode);
    // Copies `record` behind the head: 1, or 0 (nothing copied) when `length`
    // is 0 or differs from the kind's parameter length, or before ssbodyInit.
    int SetParam(const unsigned char* record, int length);
    // The head, at the start of the body area (null without one).
    SetSessionBodyHead_* Pasert();
    // The parameter record, behind the head (null without a body area).
    void* ssbodyGetParam();

    int GetParamLength() const { return m_paramLength; }
    int GetBodyLength() const { return m_bodyLength; }

private:
    unsigned char* m_body = nullptr;
    uint16_t m_capacity = 0;
    SetSessionBodyHead_* m_head = nullptr;
    int m_paramLength = 0;
    int m_bodyLength = 0;
};
