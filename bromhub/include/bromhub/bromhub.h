/*
 * bromhub: the vote server C API for host applications.
 *
 * One server per gateway connection. A host creates a server, registers its
 * callbacks, opens a serial or UDP gateway, starts answer sessions and sends
 * device commands; the gateway's answers and the keypads' results come back
 * through the callbacks. Every export may be called from any host thread.
 *
 * Handles: CreateBromServer returns a non-zero handle (uintptr_t; print it
 * with PRIuPTR). Every export looks the handle up among the live servers
 * first: a null, destroyed or made-up handle is refused (0, or nothing done)
 * and never dereferenced. Handles are not reused within a process.
 *
 * Results: the session and device exports return the 16-bit SeqNo of the
 * frame sent (its answer carries the same SeqNo), 0 when nothing was sent;
 * the other int results are 1 for success and 0 for failure.
 *
 * Callbacks run on the server's engine threads (see docs/bromhub.md):
 * callback 1 on the thread that noticed the error, callbacks 2 to 8 on the
 * server's work thread, one at a time in the order the frames arrived.
 * Pointers handed to a callback are valid only during the call.
 *
 * Texts are UTF-8; the wire's text fields are passed through unchanged.
 */
#ifndef BROMHUB_BROMHUB_H
#define BROMHUB_BROMHUB_H

#include <stdint.h>

#if defined(__GNUC__)
#define BROMHUB_API __attribute__((visibility("default")))
#else
#define BROMHUB_API
#endif

#ifdef __cplusplus
#define BROMHUB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define BROMHUB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#pragma pack(push, 1)

/* Identifier of a gateway or keypad: type 0x58 (0xFF in the broadcast
 * identifier), production year modulo 100, month, day, and the serial in
 * host order. */
#ifndef TALLY_TESHDEVID_DEFINED
#define TALLY_TESHDEVID_DEFINED
typedef struct TeshDevID_ {
    uint8_t type;
    uint8_t year;
    uint8_t month;
    uint8_t day;
    uint16_t serial;
} TeshDevID_;
#endif

/* The gateway's registration (GetBromRegisterInfo): 28 bytes. Texts are
 * zero-padded and not terminated when they fill their field. */
typedef struct BromRegisterInfo_ {
    char FeatureCode[12];
    uint8_t Version[4]; /* shown lowest byte first as "%d.%d.%d.%d" */
    char Name[12];      /* gateway name */
} BromRegisterInfo_;

/* The gateway's hardware record (GetBromHardwareInfo fills it,
 * SndSetNetgateHardwareInfo sends it): 28 bytes. */
typedef struct BromHardwareInfo_ {
    char DevName[12];     /* device name */
    char FeatureCode[12]; /* system feature code shared by gateway and keypads */
    uint8_t Channel;      /* radio channel 0..31 */
    uint8_t PowOffTime;   /* keypad power-off time: 255 never, 0 the device's default */
    uint8_t KeyBeep;      /* 1: keypads beep on a key press */
    uint8_t StatusReport; /* 1: keypads report their status periodically */
} BromHardwareInfo_;

/* The 16-byte result record of callback 5, one layout per TLV type. Every
 * layout starts with the keypad's identifier; numbers are in host order,
 * floats 32-bit IEEE. Bytes that a layout does not name are 0. */
enum BromTlvType {
    BROM_TLV_DEVSTATUS = 0x11,  /* keypad status */
    BROM_TLV_REMOTECTRL = 0x12, /* remote control key */
    BROM_TLV_TIMER = 0x13,      /* timer value */
    BROM_TLV_VOTE = 0x20,       /* vote */
    BROM_TLV_MSELECT = 0x21,    /* multiple selection */
    BROM_TLV_PF = 0x22,         /* scoring */
    BROM_TLV_QIANGDA = 0x23,    /* race to answer */
    BROM_TLV_KSXUANJU = 0x30,   /* exam election */
    BROM_TLV_KSXUANZE = 0x31,   /* exam choice */
    BROM_TLV_KSPF = 0x32        /* exam scoring */
};

typedef struct BromDevStatusRecord_ {
    TeshDevID_ DevID;
    float Voltage;        /* battery voltage in volts */
    uint8_t Charging;     /* 0 or 1 */
    uint8_t Signal;       /* radio signal strength, as the keypad sent it */
    uint16_t AnswerSeqNo; /* current answer sequence number */
    uint8_t Unused[2];
} BromDevStatusRecord_;

typedef struct BromRemoteCtrlRecord_ {
    TeshDevID_ DevID;
    uint8_t CtrlSeqNo; /* control request sequence number */
    uint8_t CtrlKey;   /* control key value */
    uint8_t Unused[8];
} BromRemoteCtrlRecord_;

typedef struct BromTimerRecord_ {
    TeshDevID_ DevID;
    uint16_t Timer; /* unit set by the keypads */
    uint8_t Unused[8];
} BromTimerRecord_;

typedef struct BromVoteRecord_ {
    TeshDevID_ DevID;
    uint8_t Key; /* 1..8; 0 for no key or a key above 8 */
    uint8_t Unused[9];
} BromVoteRecord_;

typedef struct BromMSelectRecord_ {
    TeshDevID_ DevID;
    uint32_t Options; /* bit n-1 set: option n chosen; options 1 to 8 only */
    uint8_t Unused[6];
} BromMSelectRecord_;

typedef struct BromPFRecord_ {
    TeshDevID_ DevID;
    float Score;
    uint8_t Unused[6];
} BromPFRecord_;

typedef struct BromQiangdaRecord_ {
    TeshDevID_ DevID;
    uint16_t Time; /* time taken, as the keypad counted it */
    uint8_t Unused[8];
} BromQiangdaRecord_;

typedef struct BromKSxuanjuRecord_ {
    TeshDevID_ DevID;
    uint8_t Key;       /* 1..8; 0 for no key or a key above 8 */
    uint16_t Question; /* question number, from 1 */
    uint8_t Unused[7];
} BromKSxuanjuRecord_;

typedef struct BromKSxuanzeRecord_ {
    TeshDevID_ DevID;
    uint32_t Options;  /* options 1 to 8, as in BromMSelectRecord_ */
    uint16_t Question; /* question number, from 1 */
    uint8_t Unused[4];
} BromKSxuanzeRecord_;

typedef struct BromKSPFRecord_ {
    TeshDevID_ DevID;
    float Score;
    uint16_t Question; /* question number, from 1 */
    uint8_t Unused[4];
} BromKSPFRecord_;

typedef union BromResultRecord_ {
    uint8_t Bytes[16];
    TeshDevID_ DevID;
    BromDevStatusRecord_ DevStatus;
    BromRemoteCtrlRecord_ RemoteCtrl;
    BromTimerRecord_ Timer;
    BromVoteRecord_ Vote;
    BromMSelectRecord_ MSelect;
    BromPFRecord_ PF;
    BromQiangdaRecord_ Qiangda;
    BromKSxuanjuRecord_ KSxuanju;
    BromKSxuanzeRecord_ KSxuanze;
    BromKSPFRecord_ KSPF;
} BromResultRecord_;

#pragma pack(pop)

BROMHUB_STATIC_ASSERT(sizeof(TeshDevID_) == 6, "TeshDevID_ is 6 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromRegisterInfo_) == 28, "registration record is 28 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromHardwareInfo_) == 28, "hardware record is 28 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromDevStatusRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromRemoteCtrlRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromTimerRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromVoteRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromMSelectRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromPFRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromQiangdaRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromKSxuanjuRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromKSxuanzeRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromKSPFRecord_) == 16, "result records are 16 bytes");
BROMHUB_STATIC_ASSERT(sizeof(BromResultRecord_) == 16, "result records are 16 bytes");

/* ---- callbacks ---------------------------------------------------------------
 * Registercallback(handle, index, (BromCallback)function) with the index of
 * the callback's type below. */
typedef void (*BromCallback)(void);

enum BromCallbackIndex {
    BROM_CB_ERROR = 1,
    BROM_CB_REGISTER = 2,
    BROM_CB_HEARTBEAT = 3,
    BROM_CB_SESSION = 4,
    BROM_CB_RESULT = 5,
    BROM_CB_ACK = 6,
    BROM_CB_HARDWARE = 7,
    BROM_CB_SET_DEV_HARDWARE = 8
};

/* 1: an engine error (code 1000 heartbeat reply not sent, 1001 serial read
 * error, 1002 network read error) and its text. */
typedef void (*BromErrorCallback)(uintptr_t server, int code, const char* text);
/* 2: a gateway registered: feature code, version "a.b.c.d", name, and the
 * gateway's identifier as hexadecimal text ("[HEX]58-140B1C-01"). */
typedef void (*BromRegisterCallback)(uintptr_t server, const char* feature, const char* version, const char* name,
                                     const char* id);
/* 3: a heartbeat arrived. */
typedef void (*BromHeartbeatCallback)(uintptr_t server);
/* 4: the gateway answered a session command: the SeqNo the export returned,
 * and the status (0 success). */
typedef void (*BromSessionCallback)(uintptr_t server, unsigned short seq, unsigned char status);
/* 5: a keypad result: the session identifier that came with it (its low 8
 * bits; 0 for records of status replies), the TLV type (BromTlvType) and the
 * 16-byte record (BromResultRecord_). */
typedef void (*BromResultCallback)(uintptr_t server, unsigned short sessionId, unsigned char tlvType,
                                   const void* record16);
/* 6: the gateway acknowledged a control or power-off command: the identifier
 * in the reply's header, the SeqNo, the command answered and the status. */
typedef void (*BromAckCallback)(uintptr_t server, const TeshDevID_* device, unsigned short seq, unsigned char resCmd,
                                unsigned char status);
/* 7: the gateway answered a hardware-information request: kind 0 reading,
 * kind 1 setting; the status. */
typedef void (*BromHardwareCallback)(uintptr_t server, int kind, unsigned char status);
/* 8: a keypad answered the setting of its hardware information: the status,
 * the reply's 35 extend bytes, its feature code (bytes 6-17), power-off time
 * (byte 18), device name (bytes 19-30) and version "a.b.c.d" (bytes 31-34). */
typedef void (*BromSetDevHardwareCallback)(uintptr_t server, unsigned char status, const void* extend,
                                           const char* text1, unsigned char byte18, const char* text2,
                                           const char* version);

/* ---- server ------------------------------------------------------------------ */
BROMHUB_API uintptr_t CreateBromServer(uint32_t userData);
/* Closes and frees the server; 1, or 0 for a handle that is not live. */
BROMHUB_API int DestoryBromServer(uintptr_t server);
/* Closes the gateway link; the server can be opened again. */
BROMHUB_API void CloseBromServer(uintptr_t server);
/* The value given to CreateBromServer; 0 for a handle that is not live. */
BROMHUB_API uint32_t GetBromServerUserData(uintptr_t server);
/* Serial port number (see docs/serial-ports.md) and baud rate; 1 when open. */
BROMHUB_API int OpenBromSerialServer(uintptr_t server, int port, int rate);
/* Binds localIp:localPort (null or "" for every interface) and talks to the
 * gateway at gatewayIp:gatewayPort; 1 when open. */
BROMHUB_API int OpenBromUDPServer(uintptr_t server, const char* localIp, int localPort, const char* gatewayIp,
                                  int gatewayPort);
/* Stores callback `index` (1 to 8; other indexes are ignored); null removes it. */
BROMHUB_API void Registercallback(uintptr_t server, int index, BromCallback function);
BROMHUB_API int GetBromRegisterInfo(uintptr_t server, BromRegisterInfo_* info);
/* 1 with the gateway's identifier and hardware record; 0 while they are not
 * known yet, after asking the gateway (callback 7 with kind 0 follows). */
BROMHUB_API int GetBromHardwareInfo(uintptr_t server, TeshDevID_* gateway, BromHardwareInfo_* info);

/* ---- log (process-wide) ---------------------------------------------------------- */
BROMHUB_API void BromInitLog(const char* fileName);
BROMHUB_API void BromUnInitLog(void);
BROMHUB_API void BromLogWrite(int notify, int kind, const char* title, const char* text);
BROMHUB_API void BromSetLogOutMask(uint32_t mask);
BROMHUB_API uint32_t BromGetLogOutMask(void);

/* ---- sessions ----------------------------------------------------------------------
 * flags: 4 bytes (display type, modify mode, submit mode, secrecy; bit 0 of
 * each is used); null means all 0. Limit texts are decimal numbers ("2.5",
 * "-1.5"); null or "" reads as 0. */
BROMHUB_API int SndSetSessionIndle(uintptr_t server, unsigned short sessionId, const unsigned char* flags);
BROMHUB_API int SndSetSessionVote(uintptr_t server, unsigned short sessionId, unsigned char trueFalseMode,
                                  unsigned char highestGrade, const unsigned char* flags);
BROMHUB_API int SndSetSessionQiangda(uintptr_t server, unsigned short sessionId, const unsigned char* flags);
BROMHUB_API int SndSetSessionMSelect(uintptr_t server, unsigned short sessionId, unsigned char optionNum,
                                     unsigned char optionalNum, const unsigned char* flags);
BROMHUB_API int SndSetSessionPF(uintptr_t server, unsigned short sessionId, unsigned char decimals,
                                const char* upperLimit, const char* lowerLimit, int negativeAllowed,
                                const unsigned char* flags);
BROMHUB_API int SndSetSessionAutoCommTest(uintptr_t server, unsigned short sessionId, const unsigned char* flags,
                                          unsigned char simulation, unsigned char pressWindow, unsigned char value,
                                          unsigned short itemTotal);
BROMHUB_API int SndSetSessionKSxuanju(uintptr_t server, unsigned short sessionId, unsigned short questionNum,
                                      unsigned short optionalTotal, const unsigned char* flags);
BROMHUB_API int SndSetSessionKSxuanze(uintptr_t server, unsigned short sessionId, unsigned char optionNum,
                                      unsigned char optionalNum, unsigned short questionNum,
                                      const unsigned char* flags);
BROMHUB_API int SndSetSessionKSPF(uintptr_t server, unsigned short sessionId, unsigned char decimals,
                                  const char* upperLimit, const char* lowerLimit, int negativeAllowed,
                                  unsigned short questionNum, const unsigned char* flags);
BROMHUB_API int SndSetSessionZuoyebuzhi(uintptr_t server, unsigned short sessionId, unsigned char optionNum,
                                        unsigned char optionalNum, unsigned short questionNum,
                                        const unsigned char* flags);
BROMHUB_API int SndSetSessionZuoyeshouji(uintptr_t server, unsigned short sessionId, const unsigned char* flags);

/* ---- devices ------------------------------------------------------------------------
 * keypad: null means every keypad where noted. */
/* The keypad's stored result for `question` (from 0); arrives through callback 5. */
BROMHUB_API int SndGetDevResult(uintptr_t server, const TeshDevID_* keypad, unsigned short question);
/* LED control 0..4; keypad null: every keypad. */
BROMHUB_API int SndLedColor(uintptr_t server, const TeshDevID_* keypad, unsigned int ctrl);
BROMHUB_API int SndSetDevDisplayScoure(uintptr_t server, const TeshDevID_* keypad, float score, int decimals);
/* Timer display: action, kind (count up / down), time. */
BROMHUB_API int SndSetDevDisplayJS(uintptr_t server, const TeshDevID_* keypad, int action, int kind, int time);
BROMHUB_API int SndSetDevPowOff(uintptr_t server, const TeshDevID_* keypad);
/* Gives `keypad` its identifier, feature code, power-off time and device
 * name; the keypad's answer raises callback 8. */
BROMHUB_API int SndSetDevHardwareInfo(uintptr_t server, const TeshDevID_* keypad, const char* featureCode,
                                      unsigned char powOffTime, const char* devName);
/* Gives the gateway a new identifier and hardware record; callback 7 with kind 1 follows. */
BROMHUB_API int SndSetNetgateHardwareInfo(uintptr_t server, const TeshDevID_* newId, const BromHardwareInfo_* info);
/* action 0: hardware restart; 1: the gateway registers again. */
BROMHUB_API int SndRestartNetgate(uintptr_t server, int action);
/* Withdrawn: the gateways no longer support it. Always 0. */
BROMHUB_API int SndSetNetgateCtrlInfo(uintptr_t server, const void* info);

/* ---- field use ------------------------------------------------------------------------ */
/* on 1: when the gateway is lost (a serial port that fails or disappears, a UDP
 * gateway silent for three heartbeat intervals) the server reports it once
 * through callback 1, opens the same port again with growing pauses and, when
 * the gateway has registered again, sends the last session again with the same
 * identifier. on 0 (the default, unless [TLV] AutoReconnect=1): a lost gateway
 * stays lost. 1 when set, 0 for a bad handle. See docs/bromhub.md. */
BROMHUB_API int SetBromAutoReconnect(uintptr_t server, int on);
/* Files every record delivered through callback 5 in a school-wide PostgreSQL
 * database as well ("postgresql://user:password@host:port/database"), off the
 * work thread, keeping records in a local spool while the database cannot be
 * reached. uri null or empty: filing stops (what is spooled stays spooled).
 * 1 when set, 0 for a bad handle or a URI that is not a PostgreSQL URI. */
BROMHUB_API int SetBromResultStore(uintptr_t server, const char* uri);
/* What the school-wide store has done (see SetBromResultStore). */
typedef struct BromStoreStatus_ {
    uint64_t Handed;     /* records handed to the store */
    uint64_t Filed;      /* rows the database has taken */
    uint64_t Refused;    /* records refused because the spool was full: NOT filed */
    uint64_t Spooled;    /* records waiting in the local spool */
    int Connected;       /* 1 while the database is reachable */
    char LastError[256]; /* the last failure, as the database said it ("" while all is well) */
} BromStoreStatus_;
/* Fills `status`; 1 when the server files records, 0 for a bad handle, a null
 * `status` or no store set. */
BROMHUB_API int GetBromResultStoreStatus(uintptr_t server, BromStoreStatus_* status);

#ifdef __cplusplus
}
#endif

#endif /* BROMHUB_BROMHUB_H */
