#pragma once

#include <cstdint>
#include <string>

#include "delvocore/DelvoExport.h"

// Identifier of a gateway or keypad: 6 bytes, packed. The same layout is used in
// frame headers, in bodies and in memory; only the serial changes byte order
// (host order in memory, big-endian on the wire).
// bromhub.h declares the same structure for C hosts under the same guard, so
// the two headers can meet in one translation unit.
#ifndef TALLY_TESHDEVID_DEFINED
#define TALLY_TESHDEVID_DEFINED
#pragma pack(push, 1)
struct TeshDevID_ {
    uint8_t type;   // kTeshDevType for gateways and keypads, 0xFF in the broadcast identifier
    uint8_t year;   // production year modulo 100
    uint8_t month;  // 1..12
    uint8_t day;    // 1..31
    uint16_t serial;
};
#pragma pack(pop)
#endif
static_assert(sizeof(TeshDevID_) == 6, "TeshDevID_ is 6 bytes on the wire");

inline constexpr uint8_t kTeshDevType = 0x58;
inline constexpr uint8_t kTeshDevTypeBroadcast = 0xFF;

// Longest text of the buffer form of TeshDevID_formatstr ("[HEX]FF-FFFFFF-FFFF"),
// without the terminating zero.
inline constexpr int kTeshDevIDTextMax = 19;

class DELVOCORE_API CTeshDevIDEx {
public:
    // Type 0x58, date and serial 0.
    CTeshDevIDEx();
    explicit CTeshDevIDEx(const TeshDevID_& id) : m_DevID(id) {}
    CTeshDevIDEx(const CTeshDevIDEx&) = default;
    CTeshDevIDEx& operator=(const CTeshDevIDEx&) = default;
    ~CTeshDevIDEx() = default;

    TeshDevID_ m_DevID;
};

// All six bytes 0xFF: the broadcast identifier.
DELVOCORE_API void SetDevidFF(TeshDevID_* id);
// Serial from host order to wire order (big-endian), in place.
DELVOCORE_API void BigDevSn(TeshDevID_* id);
// Serial from wire order to host order, in place.
DELVOCORE_API void LitterDevSn(TeshDevID_* id);
// A 16-bit value from wire order to host order.
DELVOCORE_API unsigned short LitterDevSn(unsigned short value);

// Result codes of TeshDevID_checkout.
enum TeshDevIDCheckout : int {
    DEVID_CHECKOUT_OK = 0,
    DEVID_CHECKOUT_BAD_TYPE = 1,    // type is neither 0x58 nor 0xFF (or no output given)
    DEVID_CHECKOUT_BAD_DATE = 2,    // not an existing date written as YYYYMMDD
    DEVID_CHECKOUT_BAD_SERIAL = 3,  // serial outside 0..65535
};

// Builds an identifier from a type, a production date "YYYYMMDD" and a serial.
// Returns one of TeshDevIDCheckout. The type is written before the date is
// checked and the date before the serial, so a failure may leave `out` partly set.
DELVOCORE_API int TeshDevID_checkout(int type, const char* date, int serial, TeshDevID_* out);

// Appends "DevID:[HEX]58-140B1C-01\r\n" (serial as held in memory).
DELVOCORE_API void TeshDevID_formatstr(const TeshDevID_* id, std::string& out);
// Writes "[HEX]58-140B1C-01", zero-terminated and cut to fit `size` bytes;
// give at least kTeshDevIDTextMax + 1 bytes for the whole text.
DELVOCORE_API void TeshDevID_formatstr(const TeshDevID_* id, char* buffer, int size);
// Appends "DevID:[DEC]88-201128-01\r\n".
DELVOCORE_API void TeshDevID_formatstr_DEC(const TeshDevID_* id, std::string& out);
