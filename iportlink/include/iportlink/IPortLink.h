#pragma once

// The link between the gateway engine and one physical connection (serial port
// or UDP socket). The engine registers one receive callback, opens the link
// with a small parameter record, sends whole frames and receives raw byte
// chunks (not frames) on the transport's own receive thread.

#include <cstdint>
#include <string>
#include <vector>

#include "iportlink/IPortLinkExport.h"

enum ComType : int {
    ComSerial = 0,  // SerialEx
    ComUdp = 1,     // UDPServer
};

// Receive callback events.
enum PortLinkEvent : int {
    // A serial read failed: address 0, port = the port number, parameter =
    // errno, length 0. The receive thread ends after this call.
    PORTLINK_EVENT_SERIAL_ERROR = 1,
    // A UDP receive failed: address and port = the bound local ones, parameter
    // = errno, length 1. Reception goes on.
    PORTLINK_EVENT_UDP_ERROR = 2,
    // Bytes received: address (IPv4, network order) and port (host order) of
    // the sender (both 0 for serial), parameter = pointer to the bytes (valid
    // during the call only), length = byte count (0 only for an empty datagram).
    PORTLINK_EVENT_DATA = 100,
};

// Largest chunk that one receive callback carries.
inline constexpr int kPortLinkMaxChunk = 2048;

using PortLinkRevCallback = void (*)(void* user, int event, uint32_t address, int port, uintptr_t param, long length);

// Open parameters, read once by macOpen.
struct SerialOpenParam {
    int port;      // the n of COMn, 1 or more
    int baudRate;  // bits per second
};

struct UdpOpenParam {
    uint32_t address;  // local IPv4 address to bind, network order; 0 = every interface
    int port;          // local port, host order
};

class IPORTLINK_API IPortLink {
public:
    virtual ComType macGetType() = 0;
    // 0 = opened; non-zero = failed.
    virtual int macOpen(const void* param) = 0;
    virtual void macClose() = 0;
    // Non-zero while the link is open.
    virtual int macIsVisable() = 0;
    // Sends one whole buffer, serialised by a lock inside the transport.
    // Bytes sent, or <= 0 on failure. The serial transport ignores address and port.
    virtual int macSend(const void* data, int length, uint32_t address, int port) = 0;
    // Called before macOpen.
    virtual void macSetRev(void* user, PortLinkRevCallback callback) = 0;
    // Text of the last error, or null when the transport keeps none.
    virtual const char* macGetErrorInfo() = 0;
    // Owners still close (macClose) before destroying.
    virtual ~IPortLink();
};

// Text-to-bytes conversions: each appends to `out` (never clears it) and
// returns the number of bytes appended.

// Hex digit pairs, first digit high; every other character is skipped wherever
// it stands, and a last lone digit is dropped ("1A 2b-3" -> 1A 2B, result 2).
IPORTLINK_API int HexStrToBinary(const char* text, std::vector<uint8_t>& out);
// The decimal value's low 8 bits (leading blanks and a sign accepted, parsing
// stops at the first non-digit); nothing for an empty text.
IPORTLINK_API int DecStrToBinary_byte(const char* text, std::vector<uint8_t>& out);
// The decimal value as a signed 32-bit number, least significant byte first;
// nothing for an empty text.
IPORTLINK_API int DecStrToBinary_long(const char* text, std::vector<uint8_t>& out);
// Every character as one byte, without the terminating zero.
IPORTLINK_API int StrToBytes(const char* text, std::vector<uint8_t>& out);
